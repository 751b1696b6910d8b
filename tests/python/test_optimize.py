"""The optimiser of the caching probabilities: its gradient against differences of the program's
own evaluations, the optimum against enumeration of 0/1 placements, the KKT conditions at it, no
policy below it, and the policies' own P as its starts."""

import itertools

import numpy as np
import pytest

import velmora
from velmora.optimize import Placement, _solve, kkt
from conftest import SHARED

# One flow of three intermediate positions, and two flows that meet at (1, 0) and (2, 0), the
# first coming back to (1, 0) at its position 3 (which reads the entry of position 1).
ONE = "1\n0 2 1 1\n  40000 0.30 0.1 0.2 0.1 0.05 0.5\n"
REVISIT = ("2\n"
           "0 8 4 4\n 20000 0.1 0.1 0.1 0.1 0.05 0.5\n 10000 0.2 0.1 0.1 0.1 0.05 0.5\n"
           " 10001 0.1 0.1 0.1 0.1 0.05 0.5\n 10002 0.1 0.1 0.1 0.1 0.05 0.5\n"
           "10001 6 3 2\n 10000 0.15 0.1 0.1 0.1 0.05 0.7\n 30000 0.15 0.1 0.1 0.1 0.05 0.7\n")


@pytest.mark.parametrize("flows, options", [
    (REVISIT, dict(C=3, fai=2)),
    (SHARED, dict(C=4, r=2, rs=3, ear=1)),
    (REVISIT, dict(C=3, sharing="node")),
])
def test_the_gradient_is_the_difference_of_the_evaluations(flows, options):
    problem = Placement(flows, min_PEP=0.0, **options)
    z = np.random.default_rng(7).uniform(0.2, 0.8, problem.size)
    e = problem.evaluate(z)
    h = 1e-6
    for k in range(problem.size):
        step = np.zeros(problem.size)
        step[k] = h
        up, down = problem.evaluate(z + step), problem.evaluate(z - step)
        assert e["grad"][k] == pytest.approx((up["CF"] - down["CF"]) / (2 * h), rel=1e-5,
                                             abs=1e-7), k
        assert e["dPEP"][:, k] == pytest.approx((up["PEP"] - down["PEP"]) / (2 * h), rel=1e-5,
                                                abs=1e-9), k
    if "sharing" not in options:
        # Flow 0's position 3 is read nowhere: its own P changes no figure.
        unread = problem.positions.index[(problem.positions.flow == 0) &
                                         (problem.positions.position == 3)]
        assert flows != REVISIT or e["grad"][unread[0]] == 0


def enumerated(flows, C, total):
    """The best 0/1 placement within the budget, by evaluating every one."""
    problem = Placement(flows, C=C, total=total)
    positions, W = problem.positions, problem.positions.W.to_numpy(float)
    best = None
    for bits in itertools.product([0.0, 1.0], repeat=len(positions)):
        P = np.array(bits)
        loads = positions.assign(cached=W * P).groupby(["x", "y"]).cached.sum()
        if (total is not None and (W * P).sum() > total) or (loads > C).any():
            continue
        CF = problem.evaluate(P)["CF"]
        if best is None or CF < best[0]:
            best = (CF, P)
    return best


@pytest.mark.parametrize("flows, C, total, integral", [
    (ONE, 2, 4.0, True),    # two of the three positions cached, the same two
    (ONE, 2, 2.0, False),   # one window's worth, split between two positions, beats any one
    (REVISIT, 8, 16.0, False),  # nodes shared, a flow's window at the node of another
    (REVISIT, 6, None, False),  # a window of 8 at a cache of 6: only a fraction of it
])
def test_the_optimum_against_enumeration_of_0_1_placements(flows, C, total, integral):
    best_CF, best_P = enumerated(flows, C, total)
    o = velmora.optimize(flows, C=C, total=total, random_starts=2)
    assert o.CF <= best_CF * (1 + 1e-9)
    if integral is not None:
        assert o.integral == integral
    if o.integral:
        assert o.CF == pytest.approx(best_CF, rel=1e-9)
        assert np.array_equal(o.P.P.to_numpy().round(6), best_P)
    assert o.kkt["residual"] < 1e-6 and o.kkt["violation"] <= 1e-9


@pytest.mark.parametrize("options, floor", [
    (dict(C=4, cs=1), None),
    (dict(C=3, cs=2, total=34.0), None),  # a total that some policies exceed
    (dict(C=4, cs=0, min_PEP=0.81), ("PEP", 0.81)),  # above the PEP of the optimum without it
    (dict(C=4, cs=1, fai=3, min_PACK=0.19), ("PACK", 0.19)),
    (dict(C=4, cs=1, sharing="node"), None),
])
def test_kkt_at_the_optimum_and_no_policy_below_it(options, floor):
    o = velmora.optimize(SHARED, random_starts=2, **options)
    assert o.kkt["residual"] < 1e-6, o.kkt
    assert o.kkt["violation"] <= 1e-9, o.kkt
    assert o.found >= 1
    within = o.policies[o.policies.within]
    assert len(within) > 0
    assert (within.CF >= o.CF * (1 - 1e-12)).all(), o.policies
    assert (within.gap >= -1e-9 * o.CF).all()
    if "total" in options:
        assert not o.policies.within.all()
        assert o.P.cached.sum() <= options["total"] * (1 + 1e-9)
    # The budget holds at every node, and the floor where there is one, which binds.
    C, loads = options["C"], o.P.groupby(["x", "y"]).cached.sum()
    assert (loads <= C * (1 + 1e-9)).all()
    if floor is not None:
        figure, least = floor
        at = velmora.run(SHARED, C=C, fai=options.get("fai", 0), P=o.P[["flow", "position", "P"]])
        assert at.flows[figure].min() == pytest.approx(least, abs=1e-9)
        assert at.summary["CF_mean"] == pytest.approx(o.CF, rel=1e-12)


@pytest.mark.parametrize("options", [dict(C=3, cs=2, total=34.0), dict(C=4, min_PEP=0.81)])
def test_both_solvers_find_the_same_optimum(options):
    # SLSQP, and the augmented Lagrangian that takes its place on many variables, from the
    # uniform policy's P.
    problem = Placement(SHARED, **options)
    z0 = problem.feasible_start(np.full(problem.size, 0.2))
    ends = {}
    for method in ("SLSQP", "augmented"):
        sol = _solve(problem, z0, 200, 1e-12, method)
        assert sol.success, sol.message
        ends[method] = np.asarray(sol.x)
        assert kkt(problem, ends[method])["residual"] < 1e-6
        assert problem.violation(ends[method]) <= 1e-9
    CF = {m: problem.evaluate(z)["CF"] for m, z in ends.items()}
    assert CF["augmented"] == pytest.approx(CF["SLSQP"], rel=1e-8)
    assert np.allclose(ends["augmented"], ends["SLSQP"], atol=1e-4)


def test_kkt_sees_a_point_that_is_no_optimum():
    problem = Placement(SHARED, C=4, cs=1)
    uniform = velmora.run(SHARED, C=4, cs=1)
    P = problem.positions.merge(uniform.path, on=["flow", "position"]).P.to_numpy()
    assert kkt(problem, problem.z_of(P))["residual"] > 1e-3


def test_each_policys_start_is_its_own_P():
    # A policy's P fed back as the P table gives its own mean CF: each start begins there.
    o = velmora.optimize(SHARED, C=4, cs=1, random_starts=1)
    starts = o.starts[o.starts.kind.str.startswith("cp ")]
    assert list(starts.kind) == [f"cp {k}" for k in range(8)]
    assert np.array_equal(starts.CF_start.to_numpy(), o.policies.CF.to_numpy())
    assert list(o.starts.kind[8:]) == ["random"]
    assert o.found == o.starts.best.sum()
    assert np.array_equal(o.policies.gap, o.policies.CF - o.CF)
    # The starts side by side in forked processes end where they end one after the other.
    forked = velmora.optimize(SHARED, C=4, cs=1, random_starts=1, processes=2)
    assert np.array_equal(forked.starts.CF.to_numpy(), o.starts.CF.to_numpy())
    assert np.array_equal(forked.P.P.to_numpy(), o.P.P.to_numpy())
    # The pictures draw every policy and the grid.
    assert o.gap_svg().count("<rect") == 9 and o.map_svg().count("<rect") == 400


def test_the_options_that_the_optimiser_sets_are_refused():
    with pytest.raises(TypeError, match="sets P itself"):
        velmora.optimize(SHARED, C=2, P="table.P")
    with pytest.raises(ValueError, match="one run"):
        velmora.optimize(SHARED, C=2, r=2, sharing="node")


@pytest.mark.parametrize("options, command", [
    (dict(C=4, cs=1), ["-C", "4", "-cs", "1"]),
    (dict(C=2, total=150.0, min_PEP=0.5), ["-C", "2", "-opttotal", "150", "-minpep", "0.5"]),
    (dict(C=4, cs=2, sharing="node"), ["-C", "4", "-cs", "2", "-optnode", "1"]),
])
def test_the_command_line_optimiser_finds_the_same_optimum(options, command):
    """velmora -optimize 1 (NLopt's solvers) and velmora.optimize (scipy's) on the same problem:
    the same optimum within 1e-6 of the mean CF, which both evaluate with the program."""
    from conftest import EXAMPLE_FLOWS, velmora_bin
    import json
    import subprocess
    o = velmora.optimize(EXAMPLE_FLOWS, random_starts=1, **options)
    p = subprocess.run([velmora_bin(), "-f", EXAMPLE_FLOWS, "-optimize", "1", "-optstarts", "1",
                        "-json", "-"] + command, stdout=subprocess.PIPE, check=True)
    lines = [json.loads(line) for line in p.stdout.decode().splitlines()]
    optimum = next(line for line in lines if line["type"] == "optimum")
    assert optimum["CF"] == pytest.approx(o.CF, rel=1e-6)
    assert optimum["violation"] <= 1e-9 and o.kkt["violation"] <= 1e-9
    # The policies are the program's own runs in both.
    gaps = [line for line in lines if line["type"] == "policy"]
    assert [g["CF"] for g in gaps] == list(o.policies.CF)
    assert [g["within"] for g in gaps] == list(o.policies.within)
