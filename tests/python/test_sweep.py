"""velmora.sweep against the program's own -sweep output, to the last bit, and against run() for
each point; refused points as velmora.Error; the interpreter's interrupt handling afterwards."""

import csv
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, SHARED, Program, assert_same, command_line

INTS = ("point", "run", "flow", "sender_x", "sender_y", "receiver_x", "receiver_y", "hops", "W",
        "M")
FLOATS = ("CF", "PEP", "PACK")


def grid(**axes):
    """Every combination of the axes' values, the first axis slowest."""
    points = [{}]
    for key, values in axes.items():
        points = [dict(p, **{key: v}) for p in points for v in values]
    return points


def write_points(path, points):
    keys = list(points[0])
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(keys)
        for p in points:
            out.writerow([repr(p[k]) if isinstance(p[k], float) else str(p[k]) for k in keys])


# (points, flow file: None for the example, "shared" for a second file, options)
CASES = [
    (grid(C=[0, 2, 4], cp=[0, 3, 7]), None, {"cs": 1, "r": 2, "i": 100}),
    (grid(C=[0, 2, 4], cp=[0, 3, 7]), None, {"cs": 1, "r": 2, "i": 100, "j": 0}),
    (grid(cp=[7], a=[0.5, 1.25], b=[2.0, 0.1], rs=[1, 2]), None, {"C": 3, "cs": 2, "j": 3}),
    (grid(f=["example", "shared"], mo=[0, 1], fai=[0, 4]), None, {"C": 2, "r": 3, "j": 2}),
    (grid(C=[1, 2], ear=[0, 1]), "shared", {"cc": 1, "rtx": 1}),
]


def case_id(case):
    points, flows, options = case
    return f"{len(points)} points of {','.join(points[0])}" + "".join(
        f" {k}={v}" for k, v in options.items())


def program_sweep(tmp_path, points, flows, options):
    """The program's -sweep CSV rows for the same points and options."""
    points_path = str(tmp_path / "points.csv")
    write_points(points_path, points)
    argv = ["-sweep", points_path] + (["-f", flows] if flows else []) + command_line(options)
    program = Program(argv)
    assert program.status == 0, program.out
    return list(csv.reader(program.csv.splitlines()))


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_sweep_equals_program_sweep_and_runs(case, tmp_path):
    points, flows, options = case
    shared = tmp_path / "shared.in"
    shared.write_text(SHARED)
    names = {"example": EXAMPLE_FLOWS, "shared": str(shared), None: EXAMPLE_FLOWS}
    points = [dict(p, f=names[p["f"]]) if "f" in p else p for p in points]
    flows = None if "f" in points[0] else names[flows]
    table = velmora.sweep(pd.DataFrame(points), flows, **options)

    rows = program_sweep(tmp_path, points, flows, options)
    header, rows = rows[0], rows[1:]
    assert list(table.columns) == header
    assert header[:len(points[0]) + 1] == ["point"] + list(points[0])
    assert len(table) == len(rows)
    for k, column in enumerate(header):
        if column in FLOATS or column in ("a", "b"):
            assert_same(table[column], [float(r[k]) for r in rows], column)
        elif column in INTS or column != "f":
            assert table[column].dtype == np.int64, column
            assert table[column].tolist() == [int(r[k]) for r in rows], column
        else:
            assert table[column].tolist() == [r[k] for r in rows], column

    # Each point is one ordinary invocation of the options and the point's values.
    for k, point in enumerate(points):
        settings = dict(options, **{key: v for key, v in point.items() if key != "f"})
        settings.pop("j", None)
        alone = velmora.run(point.get("f", flows), **settings).flows
        part = table[table.point == k].drop(columns=["point"] + list(point))
        assert part.reset_index(drop=True).equals(alone), f"point {k}"


def test_list_of_dicts_and_dataframe_give_the_same_table():
    points = grid(C=[0, 4], cs=[1, 2])
    by_list = velmora.sweep(points, EXAMPLE_FLOWS, i=50)
    by_frame = velmora.sweep(pd.DataFrame(points), EXAMPLE_FLOWS, i=50)
    by_text = velmora.sweep(points, open(EXAMPLE_FLOWS).read(), i=50, j=0)
    assert by_list.equals(by_frame)
    assert by_list.equals(by_text)


# (name, points, options, exit status, what the message says)
ERRORS = [
    ("bad value in a point", [{"C": 2}, {"C": -1}], {},
     254, "Error: point 1 (line 3 of <points>): -C: invalid C value =-1"),
    ("column that names no option", [{"Q": 1}], {},
     3, "Error: points file <points>, column 1: 'Q' names no option"),
    ("output file in a sweep", [{"C": 1}], {"o": "out.txt"},
     255, "Error: a sweep writes no output file (-o): its results go to -csv and -json"),
    ("bad option for every point", [{"C": 1}], {"r": 0}, 252, "Error: invalid numRuns value =0"),
    ("points that give other options", [{"C": 1}, {"cp": 3}], {},
     3, "Error: point 1 gives the options cp, point 0 C: every point gives the same ones"),
]


@pytest.mark.parametrize("name,points,options,status,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_refused_sweep_raises_and_the_next_is_good(name, points, options, status, message, capfd):
    expected = velmora.sweep([{"C": 2}], EXAMPLE_FLOWS, r=2)
    capfd.readouterr()
    with pytest.raises(velmora.Error) as raised:
        velmora.sweep(points, EXAMPLE_FLOWS, **options)
    assert capfd.readouterr() == ("", "")
    assert raised.value.status == status
    assert raised.value.message == message
    assert velmora.sweep([{"C": 2}], EXAMPLE_FLOWS, r=2).equals(expected)


def test_interrupts_stay_the_interpreters():
    # The sweep's own handling of interrupts lives in its process: afterwards an interrupt is
    # the interpreter's KeyboardInterrupt again.
    velmora.sweep(grid(C=[0, 2]), EXAMPLE_FLOWS, i=20, j=2)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        signal.sigtimedwait([], 0)  # gives the handler its chance to run


def test_interrupt_stops_a_sweep_and_leaves_no_process():
    # A sweep of about a minute per worker, interrupted as Ctrl-C would: the interrupt reaches the
    # waiting interpreter, which stops the sweep's process and raises KeyboardInterrupt.
    main = threading.main_thread().ident
    timer = threading.Timer(1.0, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        velmora.sweep(grid(rs=range(400)), EXAMPLE_FLOWS, ref=1, i=200, C=2, j=2)
    timer.join()
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)
    assert len(velmora.sweep([{"C": 2}], EXAMPLE_FLOWS)) == 6
