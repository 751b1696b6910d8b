"""Several Python threads calling velmora.run and velmora.sweep at once get the answers of the
same calls made one by one."""

import faulthandler
import os
import threading

import numpy as np

import velmora
from conftest import EXAMPLE_FLOWS, ONE_HOP, SHARED

CALLS = [
    (EXAMPLE_FLOWS, {"C": 4, "cs": 1, "r": 4, "rs": 1}),
    (EXAMPLE_FLOWS, {"C": 2, "cp": 1, "cs": 2, "r": 3, "rs": 2}),
    (SHARED, {"C": 2, "fai": 4, "ear": 1, "r": 5}),
    (EXAMPLE_FLOWS, {"C": 4, "mo": 1, "r": 8, "j": 2}),
    (EXAMPLE_FLOWS, {"C": -1}),  # refused, amid the others
    (SHARED, {"C": 3, "cp": 7, "sim": 100, "r": 2}),
    # A sweep is a process of its own, started while the other threads evaluate and allocate.
    ("sweep", {"C": 2, "r": 2, "j": 2}),
    ("sweep", {"C": 1, "cs": 2, "r": 1}),
]


def outcome(flows, options):
    if flows == "sweep":
        points = [{"cp": cp, "rs": rs} for cp in (0, 3, 7) for rs in (1, 2)]
        return (velmora.sweep(points, EXAMPLE_FLOWS, **options),)
    try:
        res = velmora.run(flows, **options)
    except velmora.Error as e:
        return ("error", e.message, e.status)
    return (res.flows, res.path, res.runs, res.node_cost, res.summary, res.sim)


def same(a, b):
    if isinstance(a[0], str) or isinstance(b[0], str):
        return a == b
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray):
            if not np.array_equal(x, y):
                return False
        elif x is None or y is None:
            if x is not y:
                return False
        elif isinstance(x, dict):
            if x != y:
                return False
        elif not x.equals(y):
            return False
    return True


def test_threads_get_the_answers_of_calls_one_by_one():
    expected = [outcome(f, o) for f, o in CALLS]
    rounds = 3
    results = {}
    barrier = threading.Barrier(len(CALLS) * rounds)

    def worker(k, n):
        barrier.wait()
        results[(k, n)] = outcome(*CALLS[k])

    threads = [threading.Thread(target=worker, args=(k, n))
               for n in range(rounds) for k in range(len(CALLS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == len(threads)
    for (k, n), got in results.items():
        assert same(got, expected[k]), f"call {k} in round {n}"


def test_the_interpreter_runs_on_while_a_call_evaluates(tmp_path):
    # The flow file is a named pipe that this thread fills while the other thread's call reads
    # it: were the interpreter lock held during the call, neither thread could go on (and the
    # watchdog would end the test).
    fifo = str(tmp_path / "flows.fifo")
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.update(res=velmora.run(fifo, i=2)))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        reader.start()
        with open(fifo, "w") as f:
            f.write(ONE_HOP)
        reader.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert got["res"].flows["CF"].tolist() == [1.875]
