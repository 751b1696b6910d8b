"""Shared helpers of the Python module's tests: the built program as a process, and comparison
of tables to the last bit. CTest sets VELMORA_BIN (the program), VELMORA_SOURCE_DIR and
PYTHONPATH (the package in the build tree)."""

import json
import math
import os
import struct
import subprocess
import tempfile

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_FLOWS = os.path.join(SOURCE_DIR, "examples", "flows.in")

# A one-hop flow and a two-flow file whose paths share nodes, small enough for the literal model.
ONE_HOP = "1  0 2 1 1  10000 0.5 0 0.5 0 0 0.5\n"
SHARED = ("2\n"
          "0 8 4 2\n  30000 0.10 0.05 0.05 0.05 0.05 0.5\n  30004 0.20 0.10 0.10 0.10 0.05 0.5\n"
          "10002 4 2 2\n  40002 0.05 0.05 0.05 0.05 0.05 1.0\n"
          "  10006 0.30 0.20 0.20 0.20 0.10 0.3\n")


def velmora_bin():
    path = os.environ.get("VELMORA_BIN")
    if not path:
        pytest.skip("VELMORA_BIN not set (the tests run from CTest)")
    return path


class Program:
    """One run of the program as a process with -json - and -csv: its JSON objects, CSV rows,
    standard output and status."""

    def __init__(self, arguments):
        with tempfile.TemporaryDirectory() as d:
            csv = os.path.join(d, "rows.csv")
            p = subprocess.run([velmora_bin()] + arguments + ["-json", "-", "-csv", csv],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
            self.status = p.returncode
            self.out = p.stdout.decode()
            self.err = p.stderr.decode()
            self.csv = open(csv).read() if os.path.exists(csv) else ""
        lines = [l for l in self.out.splitlines() if l.startswith("{")]
        self.objects = [json.loads(l) for l in lines]
        # With -json -, the program's messages are JSON objects among the results.
        self.errors = [o["message"] for o in self.objects if o["type"] == "error"]
        self.reported = [o for o in self.objects if o["type"] == "run"]
        self.summary = next((o for o in self.objects if o["type"] == "summary"), None)


def command_line(options):
    """The -key value pairs of options, written out independently of the module."""
    argv = []
    for key, value in options.items():
        argv += ["-" + key, repr(value) if isinstance(value, float) else str(value)]
    return argv


def bits(value):
    """A double's bit pattern, so that 0.0 and -0.0 differ; every NaN as one pattern."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "nan"
    return struct.pack("<d", float(value)).hex()


def assert_same(actual, expected, what):
    """Two sequences of numbers equal to the last bit."""
    actual, expected = list(actual), list(expected)
    assert len(actual) == len(expected), f"{what}: {len(actual)} values, expected {len(expected)}"
    for k, (a, e) in enumerate(zip(actual, expected)):
        assert bits(a) == bits(e), f"{what}[{k}]: {a!r} != {e!r}"


def assert_frames_same(a, b, what):
    """Two tables (or both None) with the same columns, dtypes and values to the last bit."""
    assert (a is None) == (b is None), what
    if a is None:
        return
    assert list(a.columns) == list(b.columns), what
    assert a.dtypes.tolist() == b.dtypes.tolist(), what
    assert len(a) == len(b), what
    for column in a.columns:
        if a[column].dtype == np.float64:
            assert_same(a[column], b[column], f"{what}.{column}")
        else:
            assert a[column].tolist() == b[column].tolist(), f"{what}.{column}"
