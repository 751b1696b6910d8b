"""Global sensitivity studies: the estimators against models whose indices are known in closed
form, the distributions and the checks of a problem, and studies of velmora itself."""

import math

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora.gsa import dgsm, morris, sobol

from conftest import EXAMPLE_FLOWS, SHARED

PI = math.pi


def ishigami_indices(a, b):
    """S1 and ST of Y = sin X1 + a sin^2 X2 + b X3^4 sin X1, every X uniform on [-pi, pi]."""
    v1 = 0.5 * (1 + b * PI ** 4 / 5) ** 2
    v2 = a ** 2 / 8
    v13 = b ** 2 * PI ** 8 * (1 / 18 - 1 / 50)
    v = v1 + v2 + v13
    return [v1 / v, v2 / v, 0.0], [(v1 + v13) / v, v2 / v, v13 / v]


def ishigami(x, a=7.0, b=0.1):
    return np.sin(x[:, 0]) + a * np.sin(x[:, 1]) ** 2 + b * x[:, 2] ** 4 * np.sin(x[:, 0])


CUBE = velmora.Problem({f"x{k}": velmora.Uniform(-PI, PI) for k in (1, 2, 3)})


def test_ishigami_indices_to_two_decimals():
    s1, st = ishigami_indices(7.0, 0.1)
    # The closed forms are the published values.
    assert np.round(s1, 4).tolist() == [0.3139, 0.4424, 0.0]
    assert np.round(st, 4).tolist() == [0.5576, 0.4424, 0.2437]
    for seed in (1, 2):
        table = sobol(CUBE, ishigami, N=2 ** 14, seed=seed, bootstrap=200)["y"]
        assert np.abs(table.S1 - s1).max() < 0.005, table
        assert np.abs(table.ST - st).max() < 0.005, table
        for measure, exact in (("S1", s1), ("ST", st)):
            assert (table[f"{measure}_low"] <= exact).all() and \
                (exact <= table[f"{measure}_high"]).all(), table


# A linear model Y = sum c_k X_k: Var E[Y | X_k] = c_k^2 Var X_k and no interactions, so
# S1 = ST = c_k^2 Var X_k / sum_j c_j^2 Var X_j; every elementary effect of X_k is the same.
LINEAR = velmora.Problem([("u", velmora.Uniform(0.0, 2.0)), ("w", velmora.Uniform(-1.0, 5.0)),
                          ("n", velmora.TruncNormal(1.0, 0.5, 0.0, 3.0)),
                          ("l", velmora.LogUniform(0.1, 10.0))])
SLOPES = np.array([3.0, -1.0, 4.0, 0.2])


def linear(x):
    return {"y": x @ SLOPES, "twice": 2 * (x @ SLOPES) + 7}


def linear_variances():
    from scipy.stats import loguniform, truncnorm
    return np.array([4 / 12, 36 / 12, truncnorm.var(-2, 4, loc=1, scale=0.5),
                     loguniform.var(0.1, 10.0)]) * SLOPES ** 2


def test_linear_model_sobol_indices():
    exact = linear_variances() / linear_variances().sum()
    result = sobol(LINEAR, linear, N=2 ** 13, seed=5, bootstrap=200)
    assert list(result) == ["y", "twice"]
    for output in result.values():
        assert np.abs(output.S1 - exact).max() < 0.01, output
        assert np.abs(output.ST - exact).max() < 0.01, output
        assert (output.ST_low <= exact).all() and (exact <= output.ST_high).all(), output
    # Indices are shares of the variance: an affine change of the output leaves them.
    pd.testing.assert_frame_equal(result["y"], result["twice"], rtol=1e-9)


def test_linear_model_morris_effects():
    result = morris(LINEAR, linear, N=30, levels=6, seed=2, bootstrap=100)
    table = result["y"]
    assert len(result.samples) == 30 * 5
    # Uniform inputs: a move of half the quantiles is half the range, so every effect is the
    # slope times the range, and sigma is 0.
    for k, name in enumerate(["u", "w"]):
        span = LINEAR.distributions[k].high - LINEAR.distributions[k].low
        assert table.mu[name] == pytest.approx(SLOPES[k] * span, rel=1e-9)
        assert table.mu_star[name] == pytest.approx(abs(SLOPES[k]) * span, rel=1e-9)
        assert table.sigma[name] == pytest.approx(0, abs=1e-9)
    # Every trajectory moves every input once, by half its levels up or down.
    moved = np.abs(np.diff(result.samples.to_numpy().reshape(30, 5, 4), axis=1)) > 0
    assert (moved.sum(axis=2) == 1).all() and (moved.sum(axis=1) == 1).all()
    # The other inputs' effects are positive multiples of their slopes, and they spread.
    assert (np.sign(table.mu[["n", "l"]]) == np.sign(SLOPES[2:])).all()
    assert (table.sigma[["l"]] > 0).all()


def test_linear_model_dgsm_bound():
    def with_gradient(x):
        return x @ SLOPES, np.tile(SLOPES, (len(x), 1))

    table = dgsm(LINEAR, with_gradient, N=2 ** 12, seed=0, bootstrap=200)["y"]
    variances = linear_variances()
    exact = variances / variances.sum()
    np.testing.assert_allclose(table.nu, SLOPES ** 2, rtol=1e-12)
    # For a linear function of a uniform input the bound is 12 / pi^2 times the total index;
    # of a truncated normal one sd^2 / Var X times it, Var X being below sd^2.
    truncated = variances[2] / SLOPES[2] ** 2
    assert truncated < 0.5 ** 2
    np.testing.assert_allclose(table.ST_bound[:3],
                               [12 / PI ** 2 * exact[0], 12 / PI ** 2 * exact[1],
                                0.5 ** 2 / truncated * exact[2]], rtol=0.01)
    assert (table.ST_bound_low[:3] <= table.ST_bound[:3]).all()
    assert (table.ST_bound[:3] <= table.ST_bound_high[:3]).all()
    # A log-uniform input has no bound here.
    assert np.isnan(table.ST_bound["l"]) and table.nu["l"] == pytest.approx(SLOPES[3] ** 2)


def test_dgsm_bounds_the_total_indices_of_ishigami():
    def with_gradient(x):
        g = np.column_stack([np.cos(x[:, 0]) * (1 + 0.1 * x[:, 2] ** 4),
                             14 * np.sin(x[:, 1]) * np.cos(x[:, 1]),
                             0.4 * x[:, 2] ** 3 * np.sin(x[:, 0])])
        return ishigami(x), g

    table = dgsm(CUBE, with_gradient, N=2 ** 12, seed=3, bootstrap=200)["y"]
    _, st = ishigami_indices(7.0, 0.1)
    assert (table.ST_bound_low > st).all(), table
    # The derivative with respect to X2 is 7 sin 2 X2, whose mean square is 49 / 2.
    assert table.nu["x2"] == pytest.approx(24.5, rel=0.02)


def test_distributions():
    u = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
    cases = [
        (velmora.Uniform(2.0, 6.0), [2.0, 3.0, 4.0, 5.0, 6.0]),
        (velmora.LogUniform(0.01, 1.0), [0.01, 0.1 ** 1.5, 0.1, 0.1 ** 0.5, 1.0]),
        (velmora.Integer(0, 3), [0, 1, 2, 3, 3]),
    ]
    for dist, expected in cases:
        np.testing.assert_allclose(dist.ppf(u), expected, rtol=1e-12, err_msg=repr(dist))
    # A normal truncated on both sides: quantiles within its ends, the median its mean when the
    # truncation is symmetric, an end as likely as scipy's truncated normal says.
    from scipy.stats import truncnorm
    dist = velmora.TruncNormal(0.3, 0.2, 0.0, 0.6)
    assert dist.ppf(np.array([0.5]))[0] == pytest.approx(0.3)
    np.testing.assert_allclose(dist.ppf(np.array([0.0, 1.0])), [0.0, 0.6], atol=1e-12)
    spread = dist.ppf(np.linspace(0, 1, 101))
    assert ((spread >= 0) & (spread <= 0.6)).all()
    q = np.array([0.1, 0.9])
    np.testing.assert_allclose(dist.ppf(q), truncnorm.ppf(q, -1.5, 1.5, loc=0.3, scale=0.2))
    assert velmora.Uniform(0, PI).poincare == pytest.approx(1.0)
    assert velmora.LogUniform(1, 2).poincare is None


@pytest.mark.parametrize("make, error, fragment", [
    (lambda: velmora.Uniform(1, 1), ValueError, "low must be below high"),
    (lambda: velmora.Uniform(0, math.inf), ValueError, "must be finite"),
    (lambda: velmora.Uniform("0", 1), TypeError, "must be a number"),
    (lambda: velmora.LogUniform(0, 1), ValueError, "0 < low < high"),
    (lambda: velmora.TruncNormal(0, 0), ValueError, "sd must be above 0"),
    (lambda: velmora.TruncNormal(0, 1, 40, 50), ValueError, "holds no probability"),
    (lambda: velmora.Integer(0, 2.5), TypeError, "must be an int"),
    (lambda: velmora.Problem({}), ValueError, "at least one input"),
    (lambda: velmora.Problem([("a", velmora.Uniform(0, 1)), ("a", velmora.Uniform(0, 1))]),
     ValueError, "named twice"),
    (lambda: velmora.Problem({"a": (0, 1)}), TypeError, "is not a distribution"),
    (lambda: sobol(CUBE, ishigami, N=1000), ValueError, "power of two"),
    (lambda: morris(CUBE, ishigami, levels=3), ValueError, "even number"),
    (lambda: sobol(CUBE, lambda x: x[:3, 0]), ValueError, "values of y"),
    (lambda: sobol(CUBE, ishigami, confidence=1.5), ValueError, "confidence"),
])
def test_refused_definitions(make, error, fragment):
    with pytest.raises(error, match=fragment):
        make()


def test_seed_reproduces_the_estimators():
    first = sobol(CUBE, ishigami, N=64, seed=11, bootstrap=50)
    again = sobol(CUBE, ishigami, N=64, seed=11, bootstrap=50)
    other = sobol(CUBE, ishigami, N=64, seed=12, bootstrap=50)
    pd.testing.assert_frame_equal(first["y"], again["y"], check_exact=True)
    pd.testing.assert_frame_equal(first.samples, again.samples, check_exact=True)
    assert not first.samples.equals(other.samples)
    assert not first["y"].equals(other["y"])


def test_zero_variance_gives_no_index():
    table = sobol(CUBE, lambda x: np.full(len(x), 2.0), N=16, bootstrap=20)["y"]
    assert table.isna().all().all()


# Studies of velmora: options as inputs, every point one invocation of one sweep.
OPTION_PROBLEM = velmora.Problem({"C": velmora.Integer(0, 6), "a": velmora.Uniform(0.0, 4.0),
                                  "cs": velmora.Integer(0, 2)})


def test_study_outputs_are_each_points_means():
    result = velmora.gsa(OPTION_PROBLEM, EXAMPLE_FLOWS, N=4, seed=1, bootstrap=20, cp=7, i=50,
                         r=2)
    assert list(result) == ["CF", "PEP"]
    assert len(result.samples) == 4 * 5 and list(result.samples.columns) == ["C", "a", "cs"]
    for k in (0, 7, 19):
        point = result.samples.iloc[k]
        res = velmora.run(EXAMPLE_FLOWS, C=int(point.C), a=float(point.a), cs=int(point.cs),
                          cp=7, i=50, r=2)
        assert result.outputs.CF[k] == pytest.approx(res.flows.CF.mean(), rel=1e-12)
        assert result.outputs.PEP[k] == pytest.approx(res.flows.PEP.mean(), rel=1e-12)
    # With final acknowledgements PACK is an output too.
    assert list(velmora.gsa({"C": velmora.Integer(0, 3)}, SHARED, N=2, bootstrap=10, fai=3,
                            i=20)) == ["CF", "PEP", "PACK"]


def test_study_is_reproducible_and_the_cache_dominates():
    kwargs = dict(N=16, seed=4, bootstrap=100, cp=7, i=50)
    first = velmora.gsa(OPTION_PROBLEM, EXAMPLE_FLOWS, **kwargs)
    again = velmora.gsa(OPTION_PROBLEM, EXAMPLE_FLOWS, j=1, **kwargs)
    for output in first:
        pd.testing.assert_frame_equal(first[output], again[output], check_exact=True)
    pd.testing.assert_frame_equal(first.outputs, again.outputs, check_exact=True)
    # The cache size C moves the mean CF most; a, policy 7's exponent, far less.
    table = first["CF"]
    assert table.ST_low["C"] > table.ST_high["a"], table
    morris_table = velmora.gsa(OPTION_PROBLEM, EXAMPLE_FLOWS, method="morris", N=8, seed=4,
                               bootstrap=50, cp=7, i=50)["CF"]
    assert morris_table.mu_star["C"] > morris_table.mu_star["a"], morris_table


@pytest.mark.parametrize("problem, options, fragment", [
    ({"X": velmora.Uniform(0, 1)}, {}, "X is not an option of velmora"),
    ({"o": velmora.Uniform(0, 1)}, {}, "option o cannot be an input"),
    ({"sens": velmora.Integer(0, 1)}, {}, "option sens cannot be an input"),
    ({"C": velmora.Uniform(0, 4)}, {}, "option C takes whole numbers"),
    ({"a": velmora.Uniform(-1, 2)}, {}, "beyond the valid range"),
    ({"cp": velmora.Integer(0, 8)}, {}, "beyond the valid range"),
    ({"C": velmora.Integer(0, 4)}, {"C": 2}, "cannot also be an option"),
    ({"a": velmora.Uniform(0, 2)}, {"method": "dgsm"}, "a is an option, which -sens 1"),
    ({"a": velmora.Uniform(0, 2)}, {"method": "fast"}, "method must be"),
    ({"a": velmora.Uniform(0, 2)}, {"mo": 1}, "option mo reports only the two kept runs"),
    ({"a": velmora.Uniform(0, 2)}, {"sens": 1}, "option sens is the study's own"),
])
def test_refused_studies(problem, options, fragment):
    with pytest.raises(ValueError, match=fragment):
        velmora.gsa(problem, SHARED, N=2, **options)


def test_truncated_normal_option_takes_the_valid_range():
    result = velmora.gsa({"b": velmora.TruncNormal(0.5, 2.0)}, SHARED, N=32, bootstrap=10, cp=7,
                         C=2, i=20)
    assert result.samples.b.min() >= 0.0 and result.samples.b.max() > 2.0


def test_plot_draws_every_index_with_its_interval():
    result = sobol(CUBE, ishigami, N=256, seed=1, bootstrap=50)
    figure = velmora.plot_gsa(result)
    (axis,) = figure.axes
    heights = [bar.get_height() for bar in axis.patches]
    np.testing.assert_allclose(heights, result["y"].S1.tolist() + result["y"].ST.tolist())
    # One line per index, from its interval's low to its high end.
    ends = np.array([[s[0][1], s[1][1]] for c in axis.collections for s in c.get_segments()])
    table = result["y"]
    np.testing.assert_allclose(ends[:, 0], table.S1_low.tolist() + table.ST_low.tolist())
    np.testing.assert_allclose(ends[:, 1], table.S1_high.tolist() + table.ST_high.tolist())
    with pytest.raises(ValueError, match="no output 'CF'"):
        velmora.plot_gsa(result, outputs=["CF"])


# A flow whose second leg comes back over its first leg's nodes to its sender, and a second flow:
# a hop takes its rates from the flow's first entry at its node, so leg 1 of flow 0 is read by
# no hop (its nodes were reached first by leg 0, or are the sender's).
RETURNING = ("2\n"
             "0 4 2 3\n  20000 0.1 0.05 0.05 0.05 0.05 0.5\n  0 0.3 0.1 0.1 0.1 0.1 0.5\n"
             "  20002 0.2 0.1 0.1 0.1 0.1 0.5\n"
             "10002 4 2 2\n  40002 0.05 0.05 0.05 0.05 0.05 1.0\n"
             "  10006 0.30 0.20 0.20 0.20 0.10 0.3\n")
LEG_FIELDS = ["per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "cache_weight"]


def rewritten(text, change):
    """The flow file text with every leg value v replaced by change(flow, leg, field, v)."""
    tokens, at = text.split(), 1
    out = [tokens[0]]
    for flow in range(int(tokens[0])):
        out += tokens[at:at + 4]
        legs, at = int(tokens[at + 3]), at + 4
        for leg in range(legs):
            out.append(tokens[at])
            out += [repr(change(flow, leg, LEG_FIELDS[k], float(tokens[at + 1 + k])))
                    for k in range(6)]
            at += 7
    return " ".join(out) + "\n"


def nudged(address, step):
    """The change of a flow file that moves the addressed value by step (a factor by 1 + step)."""
    def change(flow, leg, field, value):
        if field != address.kind:
            return value
        if address.scope == "scale":
            return value * (1 + step)
        return value + step if address.scope == "all" or (flow, leg) == (address.flow,
                                                                          address.leg) else value
    return change


@pytest.mark.parametrize("text, options", [(RETURNING, dict(i=30, C=2, cs=1, r=2)),
                                           (RETURNING, dict(i=30, C=2, cs=2, fai=3, cc=1)),
                                           (None, dict(i=50, C=4, cs=1, rs=3, ear=1))])
def test_address_derivatives_match_differences_of_written_files(text, options):
    gsa_module = __import__("sys").modules["velmora.gsa"]
    text = text or open(EXAMPLE_FLOWS).read()
    names = ["flow0.leg0.per_data", "flow0.leg1.per_data", "flow0.leg1.per_nack",
             "flow1.leg1.per_data", "flow1.leg0.per_ear", "*.per_data", "*.per_nack*"]
    addresses = [gsa_module._Address(name) for name in names]
    result = velmora.run(text, sens=1, **options)
    figures = ["CF", "PEP", "PACK"] if options.get("fai") else ["CF", "PEP"]
    gradients = gsa_module._address_gradients(result, gsa_module._file_legs(text), addresses,
                                              {}, figures)
    if text == RETURNING:
        assert gradients["CF"][1] == 0 and gradients["CF"][2] == 0
    step = 1e-6
    for k, address in enumerate(addresses):
        up, down = (velmora.run(rewritten(text, nudged(address, s)), **options).flows
                    for s in (step, -step))
        for figure in figures:
            difference = (up[figure].mean() - down[figure].mean()) / (2 * step)
            assert gradients[figure][k] == pytest.approx(difference, rel=1e-6, abs=1e-8), \
                (address.name, figure)


# The legs' data error rates of the two-flow file, each over a range around the file's value.
RATE_PROBLEM = velmora.Problem({"flow0.leg0.per_data": velmora.Uniform(0.02, 0.3),
                                "flow0.leg1.per_data": velmora.Uniform(0.1, 0.3),
                                "flow1.leg1.per_data": velmora.Uniform(0.1, 0.5),
                                "*.per_nack*": velmora.Uniform(0.5, 1.5)})
RATE_OPTIONS = dict(C=2, cs=1, i=20)


def test_dgsm_bound_holds_over_the_total_indices_of_velmora():
    totals = velmora.gsa(RATE_PROBLEM, SHARED, N=256, seed=2, bootstrap=200, **RATE_OPTIONS)
    bounds = velmora.gsa(RATE_PROBLEM, SHARED, N=64, method="dgsm", seed=2, bootstrap=200,
                         **RATE_OPTIONS)
    for output in ("CF", "PEP"):
        st, bound = totals[output], bounds[output]
        assert (bound.ST_bound_high >= st.ST_low).all(), (output, st, bound)
        assert (bound.ST_bound > 0).all(), bound
        # These rates act nearly linearly, where the bound is 12 / pi^2 times the index: it is
        # no vacuous bound.
        assert (bound.ST_bound_low <= 2 * st.ST_high).all(), (output, st, bound)
    # The derivative study's points evaluated as a sweep give its values to the last bit.
    swept = velmora.sweep(bounds.samples, SHARED, **RATE_OPTIONS)
    means = swept.groupby("point")[["CF", "PEP"]].mean()
    assert means.CF.tolist() == bounds.outputs.CF.tolist()
    assert means.PEP.tolist() == bounds.outputs.PEP.tolist()


@pytest.mark.parametrize("problem, method, fragment", [
    ({"flow0.leg0.cache_weight": velmora.Uniform(0, 2)}, "dgsm", "is a cache weight"),
    ({"C": velmora.Integer(0, 2), "flow0.leg0.per_data": velmora.Uniform(0, 1)}, "dgsm",
     "C is an option"),
    ({"flow0.leg2.per_data": velmora.Uniform(0, 1)}, "sobol", "names no value of the flow"),
    ({"flow01.leg0.per_data": velmora.Uniform(0, 1)}, "sobol", "names no value of the flow"),
    ({"flow0.leg0.per_dat": velmora.Uniform(0, 1)}, "sobol", "per_dat is not a field"),
    ({"flow0.leg0.per_data": velmora.Uniform(0, 2)}, "sobol", "beyond the valid range"),
    ({"*.per_data*": velmora.Uniform(-1, 2)}, "sobol", "beyond the valid range"),
    # The largest data error rate of the file is 0.3: a factor above 1 / 0.3 makes it above 1.
    ({"*.per_data*": velmora.Uniform(0.5, 3.4)}, "sobol", "beyond the valid range"),
])
def test_refused_address_inputs(problem, method, fragment):
    with pytest.raises(ValueError, match=fragment):
        velmora.gsa(problem, SHARED, N=2, method=method)


def test_fixed_values_hold_for_every_point():
    fixed = {"*.per_nack*": 0.5, "flow0.leg0.per_data": 0.2}
    problem = {"flow1.leg0.per_data": velmora.Uniform(0.01, 0.1)}
    result = velmora.gsa(problem, SHARED, N=4, bootstrap=10, values=fixed, **RATE_OPTIONS)
    plain = velmora.gsa(problem, SHARED, N=4, bootstrap=10, **RATE_OPTIONS)
    assert result.samples.equals(plain.samples)
    for k in (0, 5):
        settings = {**fixed, "flow1.leg0.per_data": result.samples.iloc[k, 0]}
        res = velmora.run(SHARED, values=settings, **RATE_OPTIONS)
        assert result.outputs.CF[k] == res.flows.CF.mean()
        assert result.outputs.CF[k] != plain.outputs.CF[k]
    bounds = velmora.gsa(problem, SHARED, N=4, method="dgsm", bootstrap=10, values=fixed,
                         **RATE_OPTIONS)
    settings = {**fixed, "flow1.leg0.per_data": bounds.samples.iloc[1, 0]}
    res = velmora.run(SHARED, values=settings, **RATE_OPTIONS)
    assert bounds.outputs.CF[1] == res.flows.CF.mean()
    with pytest.raises(ValueError, match="cannot also be an option"):
        velmora.gsa(problem, SHARED, N=2, values={"flow1.leg0.per_data": 0.1})
