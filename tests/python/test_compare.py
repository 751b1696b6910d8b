# Common random numbers: with the same seed, settings that leave the walk alone give every run
# the same paths, and compare() forms the paired difference of the runs' mean CF with the
# summary's interval.
import math

import numpy as np
import pytest
import scipy.stats

import velmora
from conftest import EXAMPLE_FLOWS

PATH = ["run", "flow", "position", "x", "y"]


def test_two_policies_on_the_same_paths_are_paired():
    uniform = velmora.run(EXAMPLE_FLOWS, C=2, cp=0, r=30, rs=5)
    weighted = velmora.run(EXAMPLE_FLOWS, C=2, cp=7, r=30, rs=5)
    assert uniform.path[PATH].equals(weighted.path[PATH])
    c = velmora.compare(uniform, weighted)
    d = weighted.runs.CF.to_numpy() - uniform.runs.CF.to_numpy()
    assert c["runs"] == 30 and c["same_paths"]
    assert c["CF_mean"] == pytest.approx(d.mean(), rel=1e-12)
    assert c["CF_stddev"] == pytest.approx(d.std(ddof=1), rel=1e-12)
    half = scipy.stats.t.ppf(0.975, 29) * d.std(ddof=1) / math.sqrt(30)
    low, high = c["CF_ci95"]
    assert (low + high) / 2 == pytest.approx(d.mean(), rel=1e-12)
    assert (high - low) / 2 == pytest.approx(half, rel=1e-6)
    # The pairing is what makes the difference sharp where the two policies' CFs move together
    # from run to run, as these two do on this flow file: the paired interval is narrower than
    # the one that two independent studies' intervals would give the difference.
    halves = [(r.summary["CF_ci95"][1] - r.summary["CF_ci95"][0]) / 2 for r in (uniform, weighted)]
    assert (high - low) / 2 < 0.7 * math.hypot(*halves)
    # The same interval as the program's summary forms for the runs' mean CF.
    mean, _, own_half = velmora._core.mean_interval(uniform.runs.CF.tolist())
    assert [mean - own_half, mean + own_half] == uniform.summary["CF_ci95"]
    assert mean == uniform.summary["CF_mean"]


def test_a_policy_that_draws_shifts_the_later_runs():
    # The random policy takes draws after the walks of each run: run 0 keeps its paths, the
    # later runs walk from a later point of the sequence. compare() still pairs run by run, but
    # says that the paths differ.
    uniform = velmora.run(EXAMPLE_FLOWS, C=2, cp=0, r=5, rs=5)
    drawing = velmora.run(EXAMPLE_FLOWS, C=2, cp=1, r=5, rs=5)
    first = uniform.path.run == 0
    assert uniform.path[first][PATH].equals(drawing.path[drawing.path.run == 0][PATH])
    assert not velmora.compare(uniform, drawing)["same_paths"]


def test_compare_refuses_what_it_cannot_pair():
    three = velmora.run(EXAMPLE_FLOWS, C=2, r=3)
    with pytest.raises(ValueError, match="3 runs against 4"):
        velmora.compare(three, velmora.run(EXAMPLE_FLOWS, C=2, r=4))
    with pytest.raises(ValueError, match="kept runs"):
        velmora.compare(three, velmora.run(EXAMPLE_FLOWS, C=2, r=3, mo=1))
    one = velmora.compare(velmora.run(EXAMPLE_FLOWS, r=1), velmora.run(EXAMPLE_FLOWS, C=1, r=1))
    assert one["CF_ci95"] is None and one["CF_stddev"] is None
    assert np.isfinite(one["CF_mean"])
