"""velmora.sweep against the program's own -sweep output, to the last bit, and against run() for
each point; refused points as velmora.Error; interrupts, which stop the sweep's process and its
workers and leave no file; the program that the package ships with, in a process of its own."""

import csv
import io
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import (EXAMPLE_FLOWS, ONE_HOP, SHARED, Program, assert_frames_same,
                      assert_same, command_line)

# An exception in a thread of a call (the ones that feed the sweep its points and collect its
# messages) fails the test.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")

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


# Point columns whose values the rows show in other forms: doubles at the ends of their range,
# -0.0, whole doubles (which the rows show as integers), infinity, integers of a real option.
EDGE_POINTS = [
    pd.DataFrame({"a": [5e-324, 1e300, -0.0, 0.1, 2.0 ** 60, 123456.0, 1 / 3],
                  "b": [1.0, 2.0, 1e16, 4.0, 1e15, 10000.0, 3.0],
                  "flow0.leg0.per_data": [0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0],
                  "C": [0, 1, 2, 3, 4, 5, 6]}),
    pd.DataFrame({"a": [float("inf"), 0.5], "b": [0.25, 7.0], "*.per_ack": [0, 1], "rs": [-3, 3]}),
]


def test_points_file_holds_each_doubles_shortest_form_and_each_integer():
    # Doubles of every kind of bit pattern (random ones, the ends, both zeros) and integers, as
    # the points file holds them: repr() of each double, each integer in decimal.
    rng = np.random.default_rng(11)
    doubles = rng.integers(0, 2 ** 64, size=4000, dtype=np.uint64).view(np.float64)
    doubles = np.concatenate([doubles[np.isfinite(doubles)][:3000],
                              [0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e16, 1e-5, 1e22,
                               float("inf"), -float("inf")]])
    table = pd.DataFrame({"a": doubles, "C": np.arange(len(doubles)) * 7919 - 2 ** 31,
                          "*.per_data": doubles[::-1].copy()})
    text = "\n".join(["a,C,*.per_data"] + [f"{a!r},{c},{p!r}" for a, c, p in zip(
        table.a.tolist(), table.C.tolist(), table["*.per_data"].tolist())]) + "\n"
    assert velmora._points_csv(table) == text.encode()


@pytest.mark.parametrize("points", EDGE_POINTS, ids=["edges", "infinity"])
def test_point_columns_read_as_the_programs_rows(points, tmp_path):
    # The table holds the point's columns as the program's rows read back hold them: the same
    # dtypes and the same doubles to the last bit, whether the sweep takes a column from the
    # points or from the rows.
    table = velmora.sweep(points, SHARED, i=10)
    (tmp_path / "shared.in").write_text(SHARED)
    write_points(tmp_path / "points.csv", points.to_dict("records"))
    program = Program(["-sweep", str(tmp_path / "points.csv"), "-f", str(tmp_path / "shared.in"),
                       "-i", "10"])
    assert program.status == 0, program.out
    rows = pd.read_csv(io.StringIO(program.csv), float_precision="round_trip")
    assert_frames_same(table[list(points.columns)], rows[list(points.columns)], "points")
    # Columns of Python objects are written value by value and read back from the rows.
    assert_frames_same(table, velmora.sweep(points.astype(object), SHARED, i=10), "by value")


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


def processes():
    """Every process on the machine: pid -> (state, parent pid, process group)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # After the command's name in parentheses: state, parent, process group, ...
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(entry)] = (fields[0], int(fields[1]), int(fields[2]))
    return found


def alive(pids):
    """Those of pids that still run (a zombie has ended; its parent has yet to reap it)."""
    now = processes()
    return [p for p in pids if p in now and now[p][0] != "Z"]


def sweep_and_workers(parent, workers, timeout=60):
    """The sweep's process (a child of parent) and its workers, once all of them have started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = processes()
        for pid, (_, ppid, _) in now.items():
            if ppid == parent:
                started = [w for w, (_, p, _) in now.items() if p == pid]
                if len(started) == workers:
                    return pid, started
        time.sleep(0.05)
    raise AssertionError(f"no sweep with {workers} workers under process {parent}")


# A sweep of about a minute per worker, on a flow file given as text (a scratch file while the
# call runs).
LONG_SWEEP = "velmora.sweep([{'rs': k} for k in range(400)], FLOWS, ref=1, i=200, C=2, j=2)"


def test_interrupt_stops_a_sweep_and_leaves_nothing(tmp_path, monkeypatch):
    # Interrupted as Ctrl-C would the interpreter alone: the interrupt reaches the waiting
    # interpreter, which stops the sweep's process (and so its workers) and raises
    # KeyboardInterrupt. The scratch folder and the working folder are left empty.
    scratch = tmp_path / "scratch"
    work = tmp_path / "work"
    scratch.mkdir()
    work.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.chdir(work)
    seen = {}

    def interrupt():
        seen["sweep"], seen["workers"] = sweep_and_workers(os.getpid(), 2)
        seen["scratch"] = os.listdir(scratch)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        # Compiled first: an interrupt out of eval() of a text would make the interpreter end
        # by SIGINT at its exit, whatever came after.
        eval(compile(LONG_SWEEP, "<sweep>", "eval"),
             {"velmora": velmora, "FLOWS": open(EXAMPLE_FLOWS).read()})
    timer.join()
    assert len(seen["scratch"]) == 1  # the flow file's text, while the sweep ran
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)
    deadline = time.monotonic() + 10
    while alive(seen["workers"]) and time.monotonic() < deadline:
        time.sleep(0.05)  # killed, on their way out
    assert alive([seen["sweep"]] + seen["workers"]) == []
    assert os.listdir(scratch) == []
    assert os.listdir(work) == []
    assert len(velmora.sweep([{"C": 2}], EXAMPLE_FLOWS)) == 6


def test_ctrl_c_at_the_terminal_stops_the_sweep_and_the_interpreter_goes_on(tmp_path):
    # Ctrl-C at a terminal interrupts the whole foreground process group: the interpreter, the
    # sweep's process and its workers. An interpreter in a session of its own stands for the
    # terminal's job here; it catches the KeyboardInterrupt and then runs a sweep again.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    script = (f"import velmora\nFLOWS = open({EXAMPLE_FLOWS!r}).read()\n"
              f"try:\n    {LONG_SWEEP}\nexcept KeyboardInterrupt:\n    print('interrupted')\n"
              "print(len(velmora.sweep([{'C': 2}], FLOWS)))\n")
    job = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                           env=dict(os.environ, TMPDIR=str(scratch)), start_new_session=True)
    try:
        sweep, workers = sweep_and_workers(job.pid, 2)
        os.killpg(job.pid, signal.SIGINT)
        out, _ = job.communicate(timeout=120)
    finally:
        if job.poll() is None:
            job.kill()
            job.wait()
    assert (job.returncode, out) == (0, b"interrupted\n6\n")
    deadline = time.monotonic() + 10
    while alive(workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert alive([sweep] + workers) == []
    assert os.listdir(scratch) == []


def test_point_refused_after_rows_were_sent(tmp_path, capfd):
    # The points before the refused one have sent more rows than a pipe holds by the time the
    # last point's flow file turns out unreadable: the call raises the program's message for that
    # point and returns no part of the table; in worker processes alike.
    bad = tmp_path / "bad.in"
    bad.write_text("2\n0 8 4 2\n  zz\n")
    points = [{"f": EXAMPLE_FLOWS, "rs": k} for k in range(150)] + [{"f": str(bad), "rs": 0}]
    for j in (1, 3):
        with pytest.raises(velmora.Error) as raised:
            velmora.sweep(points, r=2, i=10, j=j)
        assert raised.value.status == 4
        assert raised.value.message == (
            f"Error: point 150 (line 152 of <points>): reading file {bad} for flow 0")
    assert capfd.readouterr() == ("", "")


def test_points_and_rows_larger_than_a_pipe(tmp_path, capfd):
    # 400 points whose flow file names are long (near the longest the program takes): over 90 kB
    # of points, and as much again of rows, each point's name among its columns.
    flows = tmp_path / "one_hop.in"
    flows.write_text(ONE_HOP)
    name = str(tmp_path) + "/." * ((250 - len(str(flows))) // 2) + "/one_hop.in"
    assert len(name) > 240
    points = [{"f": name, "rs": k} for k in range(400)]
    table = velmora.sweep(points, i=2)
    assert table.point.tolist() == list(range(400))
    assert table.rs.tolist() == list(range(400))
    assert set(table.f) == {name}
    assert table.CF.tolist() == [1.875] * 400
    # Refused before the sweep reads its points: the points that it never reads change nothing.
    with pytest.raises(velmora.Error) as raised:
        velmora.sweep(points, r=0)
    assert (raised.value.status, raised.value.message) == (252, "Error: invalid numRuns value =0")
    assert capfd.readouterr() == ("", "")


def test_a_sweep_of_a_flow_file_by_path_makes_no_scratch_file(monkeypatch):
    expected = velmora.sweep(grid(C=[1, 3]), open(EXAMPLE_FLOWS).read(), cs=1, r=2)

    def refused(*_args, **_kwargs):
        raise AssertionError("a scratch file")

    for name in ("mkdtemp", "mkstemp", "NamedTemporaryFile", "TemporaryFile"):
        monkeypatch.setattr(tempfile, name, refused)
    assert velmora.sweep(grid(C=[1, 3]), EXAMPLE_FLOWS, cs=1, r=2, j=2).equals(expected)


def test_the_program_beside_the_module_runs_not_one_on_path(tmp_path, monkeypatch):
    expected = velmora.sweep([{"C": 2}], EXAMPLE_FLOWS, r=2)
    impostor = tmp_path / "velmora"
    impostor.write_text(f"#!/bin/sh\ntouch {tmp_path}/ran\nexit 3\n")
    impostor.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ.get('PATH', '')}")
    assert velmora.sweep([{"C": 2}], EXAMPLE_FLOWS, r=2).equals(expected)
    assert not (tmp_path / "ran").exists()


def test_a_package_without_its_program_says_so(tmp_path):
    # The package's files without the program beside the extension, in a fresh interpreter.
    package = tmp_path / "velmora"
    shutil.copytree(os.path.dirname(velmora.__file__), package,
                    ignore=shutil.ignore_patterns("velmora", "__pycache__"))
    script = ("import velmora\ntry:\n    velmora.sweep([{'C': 1}])\n"
              "except velmora.Error as e:\n    print(e.status, e.message)\n")
    p = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, check=True,
                       env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=tmp_path)
    assert p.stdout.decode() == (f"1 Error: unable to start the sweep's process {package}/velmora:"
                                 " No such file or directory\n")


def sweep_of_seed(seed):
    return velmora.sweep(grid(C=[1, 3], rs=[seed]), EXAMPLE_FLOWS, cs=1, r=2, i=100, j=2)


def test_sweeps_in_a_fork_based_pool():
    # The pool's processes are forks of this interpreter; each starts its sweep's process afresh.
    expected = [sweep_of_seed(seed) for seed in (1, 2, 3)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        tables = pool.map(sweep_of_seed, (1, 2, 3))
    for seed, got, want in zip((1, 2, 3), tables, expected):
        assert got.equals(want), f"seed {seed}"
