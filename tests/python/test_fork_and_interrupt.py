"""A process forked while another thread evaluates, and Ctrl-C during an evaluation: the forked
child's calls work and give the answers of a fresh process, an interrupt raises
KeyboardInterrupt while the evaluation is still under way, and the next call gives the same
answers as before it. Every wait is bounded, so that a deadlock fails the test instead of
hanging the suite."""

import faulthandler
import multiprocessing
import os
import signal
import threading
import time

import pytest

import velmora
from conftest import EXAMPLE_FLOWS

# A job of a few seconds, long enough to be under way when the main thread forks or is
# interrupted, and two that would take hours: many runs, and one run's long simulation.
BUSY = {"r": 4000, "C": 4, "cs": 1}
ENDLESS = [{"r": 10**8, "C": 4, "cs": 1}, {"r": 1, "sim": 10**9, "j": 1}]
LIMIT = 120  # seconds after which a wait counts as a deadlock


def cf_of(seed):
    return velmora.run(EXAMPLE_FLOWS, r=2, C=4, cs=1, rs=seed).flows.CF.tolist()


def busy_thread():
    """A thread under way in velmora.run once this returns."""
    t = threading.Thread(target=lambda: velmora.run(EXAMPLE_FLOWS, **BUSY))
    t.start()
    time.sleep(0.3)
    return t


def wait_or_kill(pid):
    """The child's exit status, or None when it is still running after LIMIT seconds (it is then
    killed)."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_a_child_forked_while_another_thread_evaluates_evaluates():
    expected = repr(cf_of(3))
    t = busy_thread()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read)
            os.write(write, repr(cf_of(3)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    status = wait_or_kill(pid)
    got = os.read(read, 1 << 16).decode()
    os.close(read)
    t.join()
    assert status == 0, "the forked child's velmora.run did not return"
    assert got == expected


def test_a_fork_pool_maps_run_while_a_thread_evaluates():
    seeds = [1, 2, 3, 4]
    expected = [cf_of(s) for s in seeds]
    t = busy_thread()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map_async(cf_of, seeds).get(timeout=LIMIT)
    t.join()
    assert got == expected


@pytest.mark.parametrize("options", ENDLESS, ids=["runs", "simulation"])
def test_ctrl_c_raises_keyboard_interrupt_while_the_evaluation_runs(options):
    before = cf_of(5)
    main = threading.main_thread().ident
    timer = threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT))
    # A call that ignored the interrupt would run for hours: the watchdog ends the test instead.
    faulthandler.dump_traceback_later(LIMIT, exit=True)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            velmora.run(EXAMPLE_FLOWS, **options)
    finally:
        faulthandler.cancel_dump_traceback_later()
        timer.join()
    # The tables are at rest: the next calls give the answers of the ones before.
    assert cf_of(5) == before
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_an_interrupt_of_the_main_thread_leaves_another_threads_call_alone():
    # Signals are the main thread's: a call on another thread runs to its end and gives its
    # answer, and the main thread gets the KeyboardInterrupt.
    expected = velmora.run(EXAMPLE_FLOWS, **BUSY).runs
    got = {}
    t = threading.Thread(target=lambda: got.update(runs=velmora.run(EXAMPLE_FLOWS, **BUSY).runs))
    t.start()
    time.sleep(0.3)
    with pytest.raises(KeyboardInterrupt):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        signal.sigtimedwait([], 0)  # gives the handler its chance to run
    t.join(LIMIT)
    assert got["runs"].equals(expected)
