"""Refused input raises velmora.Error with the program's message and status, prints nothing,
leaves the process running and the module usable: each failing call is followed by a good one
that gives the same tables as a call in a fresh state."""

import os

import numpy as np
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, ONE_HOP, Program, command_line

# (name, flow file text or path, options, exit status as the shell sees it)
CASES = [
    ("missing file", "/nonexistent/flows.in", {}, 2),
    ("file without a count", "x\n", {}, 3),
    ("node outside the grid", "1  0 2 1 1  140000 0.5 0 0.5 0 0 0.5\n", {}, 4),
    ("flow W below 1", "1  0 0 1 1  10000 0.5 0 0.5 0 0 0.5\n", {}, 255),
    ("W 0", EXAMPLE_FLOWS, {"W": 0}, 255),
    ("M negative", EXAMPLE_FLOWS, {"M": -3}, 255),
    ("C negative", EXAMPLE_FLOWS, {"C": -1}, 254),
    ("cache policy 8", EXAMPLE_FLOWS, {"cp": 8}, 253),
    ("a negative", EXAMPLE_FLOWS, {"a": -0.5}, 253),
    ("cache sharing 3", EXAMPLE_FLOWS, {"cs": 3}, 253),
    ("no runs", EXAMPLE_FLOWS, {"r": 0}, 252),
    ("iterations beyond the tables", EXAMPLE_FLOWS, {"i": 10000}, 252),
    ("threads negative", EXAMPLE_FLOWS, {"j": -1}, 252),
    ("a not a number", EXAMPLE_FLOWS, {"a": float("nan")}, 253),
    ("output file in a missing folder", EXAMPLE_FLOWS, {"o": "/nonexistent/out.txt"}, 5),
]

GOOD = {"C": 4, "cs": 1, "r": 2, "rs": 5}


@pytest.mark.parametrize("name,flows,options,status", CASES, ids=[c[0] for c in CASES])
def test_refused_input_raises_and_the_next_call_is_good(name, flows, options, status, capfd,
                                                        tmp_path):
    expected = velmora.run(EXAMPLE_FLOWS, **GOOD)
    capfd.readouterr()
    with pytest.raises(velmora.Error) as raised:
        velmora.run(flows, **options)
    # Nothing reaches the process's standard output or error, not even the message.
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    error = raised.value
    assert isinstance(error, ValueError)
    assert error.status == status
    assert error.message.startswith("Error: ") and "\n" not in error.message
    assert str(error) == error.message

    # The program as a process refuses the same input with the same line and status.
    # A flow file given as text is named as such in the message.
    path = flows
    if "\n" in flows:
        path = str(tmp_path / "flows.in")
        with open(path, "w") as f:
            f.write(flows)
    program = Program(["-f", path] + command_line(options))
    assert program.status == status
    assert program.errors[-1].replace(path, "<flow file text>" if path != flows else path) == \
        error.message

    good = velmora.run(EXAMPLE_FLOWS, **GOOD)
    assert good.flows.equals(expected.flows)
    assert good.path.equals(expected.path)
    assert good.runs.equals(expected.runs)
    assert np.array_equal(good.node_cost, expected.node_cost)
    assert good.summary == expected.summary


def test_text_flow_file_error_names_no_scratch_file():
    # A flow file given as text lives in a scratch file during the call only; the message names
    # the text, not that file.
    with pytest.raises(velmora.Error) as raised:
        velmora.run("x\n")
    assert raised.value.status == 3
    assert raised.value.message == "Error: reading beginning of file <flow file text>"
    good = velmora.run(ONE_HOP, i=2)
    assert good.flows["CF"].tolist() == [1.875]
