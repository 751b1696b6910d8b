"""velmora.runs(): one run's tables at a time, equal to run()'s tables when put together."""

import faulthandler
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, SHARED, assert_frames_same, assert_same

STREAMED = [
    {"C": 4, "cs": 1, "r": 5},
    {"C": 1, "r": 6, "j": 4, "W": 4, "M": 2},
    {"C": 4, "cs": 1, "r": 4, "j": 4, "sens": 1, "sim": 100, "fai": 2},
    {"C": 4, "cs": 1, "r": 200, "ci": 0.01},
    {"r": 2, "cc": 1, "i": 1, "fai": 1, "th": 3, "cp": 7, "b": 1e300, "sens": 1, "sim": 50},
]


@pytest.mark.parametrize("options", STREAMED, ids=lambda o: " ".join(f"{k}={v}" for k, v in o.items()))
def test_streamed_runs_put_together_equal_the_whole_run(options):
    whole = velmora.run(EXAMPLE_FLOWS, **options)
    parts = list(velmora.runs(EXAMPLE_FLOWS, **options))
    assert len(parts) == len(whole.runs)
    for k, part in enumerate(parts):
        # Each part holds its own run only.
        assert part.runs["run"].tolist() == [whole.runs["run"][k]]
        assert set(part.flows["run"]) == {whole.runs["run"][k]}
        last = k == len(parts) - 1
        if last or "ci" not in options:
            assert part.options == whole.options
        else:
            # With ci, the count of runs made is known at the end only: until then a part's
            # options hold the count asked for.
            assert part.options == {**whole.options, "r": options["r"]}
        if not last:
            assert part.summary == {}
    assert repr(parts[-1].summary) == repr(whole.summary)
    for name in ("flows", "runs", "path", "sim", "sens"):
        tables = [getattr(p, name) for p in parts]
        joined = None if tables[0] is None else pd.concat(tables, ignore_index=True)
        assert_frames_same(joined, getattr(whole, name), name)
    for name in ("node_cost", "node_sens"):
        grids = [getattr(p, name) for p in parts]
        expected = getattr(whole, name)
        if expected is None:
            assert all(g is None for g in grids), name
            continue
        joined = np.concatenate(grids)
        assert joined.shape == expected.shape, name
        assert_same(joined.ravel(), expected.ravel(), name)


def test_each_run_is_handed_on_before_the_next_is_gathered():
    # The writer keeps no earlier run: while the consumer holds run k, the tables it gets carry
    # run k alone, and a long job's parts stay one run's size.
    sizes = []
    for part in velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, r=300):
        sizes.append((len(part.runs), part.node_cost.shape[0], part.flows["run"].nunique()))
    assert len(sizes) == 300
    assert set(sizes) == {(1, 1, 1)}


def test_breaking_out_stops_the_invocation_and_the_next_call_works():
    before = threading.active_count()
    seen = []
    for part in velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, r=100000):
        seen.append(int(part.runs["run"][0]))
        if len(seen) == 2:
            break
    assert seen == [0, 1]
    assert threading.active_count() == before
    # The tables are at rest: a normal run and a stream give the right results.
    whole = velmora.run(SHARED, C=2, cs=1, r=3)
    fresh = velmora.run(SHARED, C=2, cs=1, r=3)
    assert_frames_same(whole.path, fresh.path, "path")
    streamed = list(velmora.runs(SHARED, C=2, cs=1, r=3))
    assert_frames_same(pd.concat([p.path for p in streamed], ignore_index=True), whole.path,
                       "path")


def test_a_consumer_exception_stops_the_invocation():
    with pytest.raises(ZeroDivisionError):
        for _ in velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, r=100000):
            raise ZeroDivisionError
    assert len(velmora.run(EXAMPLE_FLOWS, C=4, cs=1, r=2).runs) == 2


def test_a_call_from_the_loop_of_an_open_stream_is_refused_not_left_waiting():
    # The open generator holds the invocation: run() or runs() from its own loop would wait for
    # it forever, so they are refused; once it is closed they work again, and another thread's
    # call simply waits its turn.
    stream = velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, r=100000)
    next(stream)
    for call in (lambda: velmora.run(EXAMPLE_FLOWS, r=1),
                 lambda: next(velmora.runs(EXAMPLE_FLOWS, r=1))):
        with pytest.raises(velmora.Error) as e:
            call()
        assert "runs() generator open on this thread" in e.value.message
    other = []
    waiter = threading.Thread(
        target=lambda: other.append(len(velmora.run(EXAMPLE_FLOWS, r=2).runs)))
    waiter.start()
    stream.close()
    waiter.join(timeout=60)
    assert other == [2]
    assert len(velmora.run(EXAMPLE_FLOWS, r=3).runs) == 3


def test_refusals():
    with pytest.raises(velmora.Error) as e:
        next(velmora.runs(EXAMPLE_FLOWS, mo=1, r=3))
    assert "mo=1" in e.value.message
    # A refused flow file or option ends the stream with the program's message and status, as
    # run() does, the flow file given as text named as such.
    for flows, options in (("2\n0 8 4\n", {}), (EXAMPLE_FLOWS, {"r": -1})):
        with pytest.raises(velmora.Error) as whole:
            velmora.run(flows, **options)
        with pytest.raises(velmora.Error) as e:
            list(velmora.runs(flows, **options))
        assert (e.value.message, e.value.status) == (whole.value.message, whole.value.status)
        assert e.value.status != 0


@pytest.mark.parametrize("options", [{"r": 10 ** 9}, {"r": 1, "sim": 10 ** 9}],
                         ids=["runs", "simulation"])
def test_ctrl_c_stops_the_stream(options):
    before = velmora.run(EXAMPLE_FLOWS, C=4, cs=1, r=3).runs["CF"].tolist()
    timer = threading.Timer(0.5, signal.pthread_kill,
                            (threading.main_thread().ident, signal.SIGINT))
    # A stream that ignored the interrupt would run for hours: the watchdog ends the test.
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            for _ in velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, **options):
                pass
    finally:
        faulthandler.cancel_dump_traceback_later()
        timer.join()
    assert velmora.run(EXAMPLE_FLOWS, C=4, cs=1, r=3).runs["CF"].tolist() == before
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_stopping_a_stream_that_waits_for_another_threads_call_leaves_that_call_alone():
    # The stream's invocation waits for the one another thread runs: Ctrl-C on the main thread
    # stops the stream, and the other thread's call runs to its end with its answer.
    busy = {"C": 4, "cs": 1, "r": 6000}
    expected = velmora.run(EXAMPLE_FLOWS, **busy).runs
    got = {}

    def other():
        try:
            got["runs"] = velmora.run(EXAMPLE_FLOWS, **busy).runs
        except BaseException as e:  # pylint: disable=broad-except
            got["raised"] = e

    t = threading.Thread(target=other)
    t.start()
    time.sleep(0.1)  # the other call holds the invocation first
    timer = threading.Timer(0.4, signal.pthread_kill,
                            (threading.main_thread().ident, signal.SIGINT))
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            for _ in velmora.runs(EXAMPLE_FLOWS, C=4, cs=1, r=10 ** 9):
                pass
        t.join(120)
    finally:
        faulthandler.cancel_dump_traceback_later()
        timer.join()
    assert "raised" not in got, got.get("raised")
    assert got["runs"].equals(expected)
