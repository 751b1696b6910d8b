"""Global sensitivity of velmora's figures: which uncertain input matters over its whole range.

A study names its uncertain inputs and their distributions (a :class:`Problem`), draws points
from them, evaluates the model at every point and turns the values into indices, each with a
bootstrap confidence interval:

- Sobol indices (``sobol``): the first-order index S1 (the share of the output's variance that
  the input explains alone) and the total index ST (its share with all its interactions), by
  Saltelli's sampling scheme and Jansen's estimators, N * (d + 2) evaluations for d inputs.
- Morris elementary effects (``morris``): mu* (mean absolute effect of moving one input by half
  its range, in quantiles) and sigma (their spread: interactions or curvature), for screening,
  N * (d + 1) evaluations for N trajectories.
- Derivative-based measures (``dgsm``): nu, the mean squared derivative over the inputs'
  distribution, and from it an upper bound on the total index, ST <= C * nu / Var, where C is
  the distribution's Poincare constant: (high - low)^2 / pi^2 for a uniform input, sd^2 for a
  (truncated) normal one. N evaluations, each with its exact gradient.

``sobol``, ``morris`` and ``dgsm`` take any model, a function of an (n, d) array of input values;
``gsa`` runs them on velmora, every point of a study being one invocation of one sweep.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

__all__ = ["Uniform", "LogUniform", "TruncNormal", "Integer", "Problem", "GsaResult", "sobol",
           "morris", "dgsm", "gsa", "plot_gsa"]


def _number(what: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                     np.floating)):
        raise TypeError(f"{what} must be a number, not {value!r}")
    return float(value)


def _finite(what: str, value: Any) -> float:
    number = _number(what, value)
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, not {number!r}")
    return number


class Distribution:
    """The distribution of one input: ``ppf`` maps quantiles in (0, 1) to values.

    ``low`` and ``high`` bound the values; ``poincare`` is the constant C of the distribution's
    Poincare inequality (Var g <= C E[g'^2] for every smooth g), which turns a mean squared
    derivative into a bound on a total index, or None where none is given; ``integer`` says
    whether the values are whole numbers.
    """

    low: float
    high: float
    poincare: Optional[float] = None
    integer = False

    def ppf(self, u: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def _check_within(self, name: str, low: float, high: float) -> None:
        if self.low < low or self.high > high:
            raise ValueError(f"{name}: {self!r} reaches beyond the valid range "
                             f"[{low:g}, {high:g}]")


class Uniform(Distribution):
    """Uniform over [low, high]."""

    def __init__(self, low: float, high: float):
        self.low, self.high = _finite("Uniform low", low), _finite("Uniform high", high)
        if not self.low < self.high:
            raise ValueError(f"Uniform({low!r}, {high!r}): low must be below high")
        # The first nontrivial eigenvalue of -d^2/dx^2 with Neumann ends on an interval of
        # length L is (pi / L)^2, hence the constant L^2 / pi^2 (Sobol' and Kucherenko's bound).
        self.poincare = (self.high - self.low) ** 2 / math.pi ** 2

    def ppf(self, u: np.ndarray) -> np.ndarray:
        return self.low + u * (self.high - self.low)

    def __repr__(self) -> str:
        return f"Uniform({self.low!r}, {self.high!r})"


class LogUniform(Distribution):
    """Log-uniform over [low, high], 0 < low: every factor of ten as likely as the next."""

    def __init__(self, low: float, high: float):
        self.low, self.high = _finite("LogUniform low", low), _finite("LogUniform high", high)
        if not 0 < self.low < self.high:
            raise ValueError(f"LogUniform({low!r}, {high!r}): 0 < low < high is required")

    def ppf(self, u: np.ndarray) -> np.ndarray:
        return np.exp(math.log(self.low) + u * (math.log(self.high) - math.log(self.low)))

    def __repr__(self) -> str:
        return f"LogUniform({self.low!r}, {self.high!r})"


class TruncNormal(Distribution):
    """Normal with mean and sd, truncated to [low, high] (either end may be infinite; for a
    velmora input an end left out is the end of the input's valid range)."""

    def __init__(self, mean: float, sd: float, low: Optional[float] = None,
                 high: Optional[float] = None):
        self.mean, self.sd = _finite("TruncNormal mean", mean), _finite("TruncNormal sd", sd)
        if not self.sd > 0:
            raise ValueError(f"TruncNormal sd must be above 0, not {sd!r}")
        self._given = (low, high)
        self.low = -math.inf if low is None else _number("TruncNormal low", low)
        self.high = math.inf if high is None else _number("TruncNormal high", high)
        if math.isnan(self.low) or math.isnan(self.high) or not self.low < self.high:
            raise ValueError(f"TruncNormal low ({low!r}) must be below high ({high!r})")
        self._mass()
        # A density exp(-V) with V'' >= 1 / sd^2 on an interval has a Poincare constant of at
        # most sd^2 (Brascamp and Lieb), truncated or not.
        self.poincare = self.sd ** 2

    def _mass(self) -> None:
        from scipy.stats import norm
        a, b = (self.low - self.mean) / self.sd, (self.high - self.mean) / self.sd
        self._cdf_low, self._cdf_high = float(norm.cdf(a)), float(norm.cdf(b))
        if not self._cdf_high - self._cdf_low > 1e-12:
            raise ValueError(f"{self!r}: the interval [{self.low:g}, {self.high:g}] holds no "
                             "probability of the normal distribution")

    def within(self, low: float, high: float) -> "TruncNormal":
        """The same normal truncated to the valid range [low, high] where no end was given."""
        given_low, given_high = self._given
        return TruncNormal(self.mean, self.sd, low if given_low is None else given_low,
                           high if given_high is None else given_high)

    def ppf(self, u: np.ndarray) -> np.ndarray:
        from scipy.stats import norm
        values = self.mean + self.sd * norm.ppf(self._cdf_low + u * (self._cdf_high
                                                                      - self._cdf_low))
        return np.clip(values, self.low, self.high)

    def __repr__(self) -> str:
        return f"TruncNormal({self.mean!r}, {self.sd!r}, {self.low!r}, {self.high!r})"


class Integer(Distribution):
    """Every whole number from low to high equally likely (an integer option such as C, or a
    choice such as cp)."""

    integer = True

    def __init__(self, low: int, high: int):
        for what, value in (("low", low), ("high", high)):
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
                raise TypeError(f"Integer {what} must be an int, not {value!r}")
        self.low, self.high = int(low), int(high)
        if not self.low < self.high:
            raise ValueError(f"Integer({low!r}, {high!r}): low must be below high")

    def ppf(self, u: np.ndarray) -> np.ndarray:
        return np.minimum(self.low + np.floor(u * (self.high - self.low + 1)), self.high)

    def __repr__(self) -> str:
        return f"Integer({self.low!r}, {self.high!r})"


class Problem:
    """The uncertain inputs of a study: names and their distributions, independent of each
    other. Given as a mapping (or pairs) of name to Distribution."""

    def __init__(self, inputs: Union[Mapping[str, Distribution],
                                     Iterable[Tuple[str, Distribution]]]):
        pairs = list(inputs.items() if isinstance(inputs, Mapping) else inputs)
        if not pairs:
            raise ValueError("a problem needs at least one input")
        names: List[str] = []
        for pair in pairs:
            if not (isinstance(pair, tuple) and len(pair) == 2):
                raise TypeError(f"an input is a (name, distribution) pair, not {pair!r}")
            name, distribution = pair
            if not isinstance(name, str) or not name:
                raise TypeError(f"an input's name is a non-empty str, not {name!r}")
            if name in names:
                raise ValueError(f"input {name} is named twice")
            if not isinstance(distribution, Distribution):
                raise TypeError(f"{name}: {distribution!r} is not a distribution (Uniform, "
                                "LogUniform, TruncNormal or Integer)")
            names.append(name)
        self.names = names
        self.distributions = [d for _, d in pairs]

    @property
    def d(self) -> int:
        return len(self.names)

    def values(self, u: np.ndarray) -> np.ndarray:
        """The input values at the quantiles u, shape (n, d)."""
        return np.column_stack([dist.ppf(u[:, k]) for k, dist in enumerate(self.distributions)])

    def __repr__(self) -> str:
        inner = ", ".join(f"{n!r}: {d!r}" for n, d in zip(self.names, self.distributions))
        return f"Problem({{{inner}}})"


def _problem(problem: Union[Problem, Mapping[str, Distribution]]) -> Problem:
    return problem if isinstance(problem, Problem) else Problem(problem)


class GsaResult(dict):
    """A study's indices: one DataFrame per output (``result["CF"]``), indexed by the inputs,
    each index with the low and high ends of its bootstrap confidence interval.

    ``method``, ``N``, ``seed``, ``confidence`` say how it was made; ``samples`` holds the input
    values of every evaluated point and ``outputs`` the outputs there (with ``dgsm``,
    ``gradients`` the derivatives: output -> DataFrame of the inputs).
    """

    method: str
    N: int
    seed: Any
    confidence: float
    samples: pd.DataFrame
    outputs: pd.DataFrame
    gradients: Optional[Dict[str, pd.DataFrame]] = None

    # The indices of each method that a table, its print and its chart show.
    MEASURES = {"sobol": ("S1", "ST"), "morris": ("mu_star", "sigma"),
                "dgsm": ("nu", "ST_bound")}

    def __str__(self) -> str:
        text = [f"{self.method}, N = {self.N}, {len(self.samples)} evaluations, "
                f"{self.confidence:.0%} intervals (width = high - low)"]
        for output, table in self.items():
            shown = pd.DataFrame(index=table.index)
            for measure in self.MEASURES[self.method]:
                shown[measure] = table[measure]
                shown[f"{measure}_width"] = table[f"{measure}_high"] - table[f"{measure}_low"]
            text.append(f"{output}:\n{shown.to_string(float_format=lambda v: f'{v:.4g}')}")
        return "\n".join(text)


def _outputs(values: Any, n: int) -> Dict[str, np.ndarray]:
    """A model's values as output name -> array of n; a plain array is the output "y"."""
    if isinstance(values, pd.DataFrame):
        values = {str(c): values[c].to_numpy() for c in values.columns}
    elif not isinstance(values, Mapping):
        values = {"y": values}
    outputs = {}
    for name, column in values.items():
        array = np.asarray(column, dtype=np.float64).reshape(-1)
        if array.shape != (n,):
            raise ValueError(f"the model gave {array.size} values of {name} for {n} points")
        outputs[str(name)] = array
    return outputs


def _bootstrap(estimate: Callable[[np.ndarray], np.ndarray], n: int, resamples: int,
               confidence: float, seed: np.random.SeedSequence,
               width: int = 1) -> Tuple[np.ndarray, np.ndarray]:
    """The percentile interval of the estimate over resamples of the n samples drawn with
    replacement; estimate maps a (k, n) array of sample indices to (k, ...) estimates, taking
    about width numbers of each sample. The resamples come from seed alone, so every output of
    a study is resampled alike."""
    if not 0 < confidence < 1:
        raise ValueError(f"confidence must be between 0 and 1, not {confidence!r}")
    if resamples < 2:
        raise ValueError(f"bootstrap needs at least 2 resamples, not {resamples!r}")
    rng = np.random.default_rng(seed)
    estimates = []
    # About four million numbers at a time, so that a large study's resamples fit in memory.
    chunk = max(1, 4_000_000 // (max(n, 1) * max(width, 1)))
    for start in range(0, resamples, chunk):
        k = min(chunk, resamples - start)
        estimates.append(estimate(rng.integers(0, n, size=(k, n))))
    tail = (1 - confidence) / 2
    with warnings.catch_warnings():
        # An output of no variance has no index in any resample: its interval is NaN too.
        warnings.simplefilter("ignore", RuntimeWarning)
        low, high = np.nanquantile(np.concatenate(estimates), [tail, 1 - tail], axis=0)
    return low, high


def _table(problem: Problem, measures: Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray]],
           extra: Optional[Dict[str, np.ndarray]] = None) -> pd.DataFrame:
    columns: Dict[str, np.ndarray] = {}
    for measure, (value, low, high) in measures.items():
        columns[measure], columns[f"{measure}_low"], columns[f"{measure}_high"] = value, low, high
    columns.update(extra or {})
    return pd.DataFrame(columns, index=pd.Index(problem.names, name="input"))


def _result(method: str, problem: Problem, N: int, seed: Any, confidence: float,
            u: np.ndarray, outputs: Dict[str, np.ndarray]) -> GsaResult:
    result = GsaResult()
    result.method, result.N, result.seed, result.confidence = method, N, seed, confidence
    result.samples = pd.DataFrame(problem.values(u), columns=problem.names)
    result.outputs = pd.DataFrame(outputs)
    return result


def _streams(seed: Any) -> Tuple[np.random.Generator, np.random.SeedSequence]:
    """Two independent streams from one seed: a generator that scrambles the points, and the
    seed of the bootstrap's resamples."""
    points, resampling = np.random.SeedSequence(seed).spawn(2)
    return np.random.default_rng(points), resampling


def _sobol_points(d: int, N: int, rng: np.random.Generator) -> np.ndarray:
    """N scrambled Sobol' points in (0, 1)^d; N must be a power of two, where the sequence's
    balance properties hold."""
    from scipy.stats import qmc
    if isinstance(N, bool) or not isinstance(N, (int, np.integer)) or N < 2 or N & (N - 1):
        raise ValueError(f"N must be a power of two (2, 4, ..., 1024, ...), not {N!r}")
    return qmc.Sobol(d=d, scramble=True, seed=rng).random(int(N))


def saltelli_points(problem: Problem, N: int, rng: np.random.Generator) -> np.ndarray:
    """Saltelli's scheme: N quasi-random rows A and B (the two halves of a 2d-dimensional
    Sobol' point) and, for every input i, A with column i taken from B: quantiles of shape
    (N * (d + 2), d), in the blocks A, B, AB_1, ..., AB_d."""
    d = problem.d
    base = _sobol_points(2 * d, N, rng)
    a, b = base[:, :d], base[:, d:]
    blocks = [a, b]
    for i in range(d):
        ab = a.copy()
        ab[:, i] = b[:, i]
        blocks.append(ab)
    return np.concatenate(blocks)


def jansen(f_a: np.ndarray, f_b: np.ndarray, f_ab: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """First-order and total indices from the values at A, B and AB_i (shape (..., N) and
    (..., N, d)), by Jansen's estimators: f(A) and f(AB_i) share every input but i, so half
    their mean squared difference is E[Var(Y | X_~i)] = ST_i Var Y; f(B) and f(AB_i) share
    input i only, so half theirs is Var Y - Var E[Y | X_i] = (1 - S1_i) Var Y. The variance is
    that of A's and B's values together."""
    variance = np.var(np.concatenate([f_a, f_b], axis=-1), axis=-1)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        first = 1 - np.mean((f_b[..., None] - f_ab) ** 2, axis=-2) / (2 * variance)
        total = np.mean((f_a[..., None] - f_ab) ** 2, axis=-2) / (2 * variance)
    return first, total


def sobol(problem: Union[Problem, Mapping[str, Distribution]], model: Callable[[np.ndarray], Any],
          N: int = 1024, seed: Any = None, bootstrap: int = 1000,
          confidence: float = 0.95) -> GsaResult:
    """First-order (S1) and total (ST) Sobol indices of every output of model.

    model maps an (n, d) array of input values (columns in the problem's order) to an array of
    n values, or to a mapping (or DataFrame) of output name to n values; it is called once, with
    all N * (d + 2) points. N is a power of two. The intervals are bootstrap percentile
    intervals over the N rows; the same seed gives the same points and the same intervals.
    An output of no variance has NaN indices.
    """
    problem = _problem(problem)
    points_rng, resampling = _streams(seed)
    u = saltelli_points(problem, N, points_rng)
    d = problem.d
    outputs = _outputs(model(problem.values(u)), len(u))
    result = _result("sobol", problem, N, seed, confidence, u, outputs)
    for name, values in outputs.items():
        f_a, f_b = values[:N], values[N:2 * N]
        f_ab = values[2 * N:].reshape(d, N).T
        first, total = jansen(f_a, f_b, f_ab)

        def resampled(idx: np.ndarray) -> np.ndarray:
            s1, st = jansen(f_a[idx], f_b[idx], f_ab[idx])
            return np.concatenate([s1, st], axis=-1)

        low, high = _bootstrap(resampled, N, bootstrap, confidence, resampling, d + 2)
        result[name] = _table(problem, {"S1": (first, low[:d], high[:d]),
                                        "ST": (total, low[d:], high[d:])})
    return result


def morris_points(problem: Problem, N: int, levels: int,
                  rng: np.random.Generator) -> Tuple[np.ndarray, np.ndarray, float]:
    """N Morris trajectories of d + 1 points each on a grid of levels quantiles per input (the
    midpoints of levels equal cells, so that no point lies on an unbounded end). Each step moves
    one input, in a random order, by half the levels, up or down: quantiles of shape
    (N * (d + 1), d), the input moved at each step (N, d) and the step in quantiles."""
    if isinstance(levels, bool) or not isinstance(levels, (int, np.integer)) or levels < 2 \
            or levels % 2:
        raise ValueError(f"levels must be an even number of at least 2, not {levels!r}")
    if isinstance(N, bool) or not isinstance(N, (int, np.integer)) or N < 2:
        raise ValueError(f"N (trajectories) must be an integer of at least 2, not {N!r}")
    d, jump = problem.d, levels // 2
    start = rng.integers(0, jump, size=(N, d)) + jump * rng.integers(0, 2, size=(N, d))
    order = np.argsort(rng.random((N, d)), axis=1)
    grid = np.empty((N, d + 1, d), dtype=np.int64)
    grid[:, 0] = start
    for step in range(d):
        grid[:, step + 1] = grid[:, step]
        moved = order[:, step]
        rows = np.arange(N)
        current = grid[rows, step + 1, moved]
        grid[rows, step + 1, moved] = np.where(current < jump, current + jump, current - jump)
    u = (grid.reshape(-1, d) + 0.5) / levels
    return u, order, jump / levels


def morris(problem: Union[Problem, Mapping[str, Distribution]], model: Callable[[np.ndarray], Any],
           N: int = 20, levels: int = 4, seed: Any = None, bootstrap: int = 1000,
           confidence: float = 0.95) -> GsaResult:
    """Morris elementary effects of every output of model over N trajectories: mu_star (the
    mean absolute effect), sigma (the effects' standard deviation) and mu (their mean).

    An effect is the change of the output when one input moves by half its range in quantiles
    (between quantiles of a grid of levels cells), divided by that step: for a uniform input it
    is the slope times the input's range. model is as for sobol, called once with all
    N * (d + 1) points. The intervals resample the trajectories.
    """
    problem = _problem(problem)
    points_rng, resampling = _streams(seed)
    u, order, step = morris_points(problem, N, levels, points_rng)
    d = problem.d
    outputs = _outputs(model(problem.values(u)), len(u))
    result = _result("morris", problem, N, seed, confidence, u, outputs)
    rows = np.arange(N)[:, None]
    for name, values in outputs.items():
        trajectory = values.reshape(N, d + 1)
        qs = u.reshape(N, d + 1, d)
        effects = np.empty((N, d))
        # The effect of the input moved at each step, signed by the direction of its move.
        sign = np.sign(qs[rows, np.arange(1, d + 1)[None, :], order]
                       - qs[rows, np.arange(d)[None, :], order])
        effects[rows, order] = np.diff(trajectory, axis=1) * sign / step

        def measures(e: np.ndarray) -> np.ndarray:
            return np.concatenate([np.mean(np.abs(e), axis=-2), np.std(e, axis=-2, ddof=1)],
                                  axis=-1)

        low, high = _bootstrap(lambda idx: measures(effects[idx]), N, bootstrap, confidence,
                               resampling, d)
        value = measures(effects)
        result[name] = _table(problem, {"mu_star": (value[:d], low[:d], high[:d]),
                                        "sigma": (value[d:], low[d:], high[d:])},
                              {"mu": np.mean(effects, axis=0)})
    return result


def dgsm(problem: Union[Problem, Mapping[str, Distribution]],
         model: Callable[[np.ndarray], Tuple[Any, Any]], N: int = 256, seed: Any = None,
         bootstrap: int = 1000, confidence: float = 0.95) -> GsaResult:
    """Derivative-based measures of every output of model: nu, the mean squared derivative
    with respect to each input over N quasi-random points, and ST_bound = C * nu / Var, the
    upper bound on the total Sobol index that the input's Poincare constant C gives (NaN for
    an input whose distribution has none here: LogUniform, Integer).

    model maps an (n, d) array of input values to (values, gradients): values as for sobol,
    gradients an (n, d) array (or a mapping of output name to one) of the exact derivatives of
    each output with respect to each input at the points. N is a power of two. The intervals
    resample the points, nu and the variance together.
    """
    problem = _problem(problem)
    points_rng, resampling = _streams(seed)
    u = _sobol_points(problem.d, N, points_rng)
    x = problem.values(u)
    values, gradients = model(x)
    outputs = _outputs(values, N)
    if not isinstance(gradients, Mapping):
        gradients = {name: gradients for name in outputs}
    result = _result("dgsm", problem, N, seed, confidence, u, outputs)
    result.gradients = {}
    constant = np.array([np.nan if dist.poincare is None else dist.poincare
                         for dist in problem.distributions])
    d = problem.d
    for name, y in outputs.items():
        if name not in gradients:
            raise ValueError(f"the model gave no gradients of {name}")
        g = np.asarray(gradients[name], dtype=np.float64)
        if g.shape != (N, d):
            raise ValueError(f"the model gave gradients of {name} of shape {g.shape}, "
                             f"not ({N}, {d})")
        result.gradients[name] = pd.DataFrame(g, columns=problem.names)

        def measures(idx: Any) -> np.ndarray:
            nu = np.mean(g[idx] ** 2, axis=-2)
            with np.errstate(divide="ignore", invalid="ignore"):
                bound = constant * nu / np.var(y[idx], axis=-1)[..., None]
            return np.concatenate([nu, bound], axis=-1)

        low, high = _bootstrap(measures, N, bootstrap, confidence, resampling, d + 1)
        value = measures(slice(None))
        result[name] = _table(problem, {"nu": (value[:d], low[:d], high[:d]),
                                        "ST_bound": (value[d:], low[d:], high[d:])})
    return result


# The fields of a flow file's leg record, in its order: the five error rates, which -sens 1
# differentiates, and the cache weight, which it does not.
_RATES = ("per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack")
_LEG_FIELDS = _RATES + ("cache_weight",)


class _Address:
    """A flow file value named by its address: flowF.legL.KIND (one leg's), *.KIND (every
    leg's) or *.KIND* (a factor of every leg's)."""

    def __init__(self, name: str):
        self.name = name
        self.flow = self.leg = -1
        if name.startswith("*."):
            self.scope = "scale" if name.endswith("*") else "all"
            self.kind = name[2:-1] if self.scope == "scale" else name[2:]
        else:
            parts = name.split(".")
            if len(parts) != 3 or not parts[0].startswith("flow") \
                    or not parts[1].startswith("leg") \
                    or not parts[0][4:].isdigit() or not parts[1][3:].isdigit():
                raise ValueError(f"{name} is not an address of a flow file value "
                                 "(flowF.legL.KIND, *.KIND or *.KIND*)")
            self.scope, self.kind = "leg", parts[2]
            self.flow, self.leg = int(parts[0][4:]), int(parts[1][3:])
        if self.kind not in _LEG_FIELDS:
            raise ValueError(f"{name}: {self.kind} is not a field of a leg record; the fields "
                             f"are {', '.join(_LEG_FIELDS)}")


def _is_address(name: str) -> bool:
    """Whether the name is written as an address ("flow" and a digit, or "*.", at its start),
    as the program tells an address from an option."""
    return name.startswith("*.") or (name.startswith("flow") and name[4:5].isdigit())


# Every flow's legs in the file's order, as the program's reader takes them (velmora.legs): the
# path positions each appends, first to first + hops - 1, and its six values.
FileLegs = Dict[int, List[Tuple[int, int, List[float]]]]


def _legs_by_flow(listed: Sequence[Any]) -> FileLegs:
    """The leg records (flow, leg, x, y, first, hops, six values) by flow."""
    flows: FileLegs = {}
    for flow, _, _, _, first, hops, *values in listed:
        flows.setdefault(flow, []).append((first, hops, list(values)))
    return flows


def _file_legs(flows: Any, values: Optional[Mapping[str, float]] = None) -> FileLegs:
    """Every flow of a flow file (its path or its text, as velmora.run takes it) that has legs,
    as the program's reader takes them, the settings of values applied."""
    from . import _legs
    return _legs_by_flow(_legs(flows, values)[0])


def _owners(legs: Sequence[Tuple[int, int, Any]], xy: np.ndarray) -> np.ndarray:
    """The leg whose values each hop of a path reads (-1: none): a leg appends the positions
    first to first + hops - 1, and a hop takes its rates from the flow's first entry at its
    node, so a node visited again reads the leg of its first visit (or the sender's entry,
    which no leg sets)."""
    walked = np.full(len(xy), -1, dtype=np.int64)
    if 1 + sum(hops for _, hops, _ in legs) != len(xy):
        raise ValueError(f"a path of {len(xy)} nodes for legs that walk "
                         f"{1 + sum(hops for _, hops, _ in legs)}")
    for leg, (first, hops, _) in enumerate(legs):
        walked[first:first + hops] = leg
    first_visit: Dict[Tuple[int, int], int] = {}
    owner = [walked[first_visit.setdefault((int(px), int(py)), p)]
             for p, (px, py) in enumerate(xy)]
    return np.array(owner, dtype=np.int64)


def _leg_values(file_legs: FileLegs, values: Mapping[str, float]) -> Dict[int, np.ndarray]:
    """Every leg's six values by flow as the invocation reads them with the addressed values
    set: the listed ones (the file's, or with a study's fixed values applied, which values
    holds again), replaced by *.KIND, then by flowF.legL.KIND (the factors *.KIND* not
    applied)."""
    table = {flow: np.array([v for _, _, v in legs], dtype=np.float64).reshape(len(legs), 6)
             for flow, legs in file_legs.items()}
    for scope in ("all", "leg"):
        for name, value in values.items():
            address = _Address(name)
            if address.scope != scope:
                continue
            column = _LEG_FIELDS.index(address.kind)
            if scope == "all":
                for legs in table.values():
                    legs[:, column] = value
            elif address.flow in table and address.leg < len(table[address.flow]):
                table[address.flow][address.leg, column] = value
    return table


def _address_gradients(result: Any, file_legs: FileLegs,
                       addresses: Sequence[_Address], values: Mapping[str, float],
                       figures: Sequence[str]) -> Dict[str, np.ndarray]:
    """The derivatives of the mean CF, PEP, PACK of an invocation's Result (over its flows and
    runs) with respect to each addressed value (_gradients)."""
    return _gradients({c: result.path[c].to_numpy() for c in result.path.columns},
                      {c: result.sens[c].to_numpy() for c in result.sens.columns},
                      len(result.flows), file_legs, addresses, values, figures)


def _gradients(path: Mapping[str, np.ndarray], sens: Mapping[str, np.ndarray], count: int,
               file_legs: FileLegs, addresses: Sequence[_Address], values: Mapping[str, float],
               figures: Sequence[str]) -> Dict[str, np.ndarray]:
    """The derivatives of an invocation's mean CF, PEP, PACK (over its count flow rows) with
    respect to each addressed value, from its exact derivatives by hop (-sens 1; path and sens
    are the columns of Result.path and Result.sens, the figure by name): a leg's value is read
    by the hops that it owns (_owners), so its derivative is the sum of theirs; *.KIND sums over
    every owned hop, and the factor of *.KIND* weighs each hop's by its leg's value before the
    factor (d value / d factor)."""
    run, flow, position = path["run"], path["flow"], path["position"]
    xy = np.column_stack([path["x"], path["y"]])
    owner = np.empty(len(run), dtype=np.int64)
    # The rows of each run's flow, and the row of each of its positions.
    at: Dict[Tuple[int, int, int], int] = {}
    groups: Dict[Tuple[int, int], List[int]] = {}
    for row, key in enumerate(zip(run.tolist(), flow.tolist())):
        groups.setdefault(key, []).append(row)
    for (r, f), rows in groups.items():
        # A flow without legs is its sender alone, whose entry no leg sets.
        owner[rows] = _owners(file_legs.get(f, []), xy[rows])
        for row in rows:
            at[(r, f, int(position[row]))] = row
    # Each derivative's hop as the path has it (-1: a position the path does not hold).
    hop = np.array([at.get(key, -1) for key in zip(sens["run"].tolist(), sens["flow"].tolist(),
                                                   sens["position"].tolist())], dtype=np.int64)
    hop_owner = np.where(hop >= 0, owner[hop], -1)
    base = _leg_values(file_legs, values)
    gradients = {}
    for figure in figures:
        chosen = (sens["figure"] == figure) & (hop_owner >= 0)
        flows, leg = sens["flow"][chosen], hop_owner[chosen]
        gradient = np.empty(len(addresses))
        for k, address in enumerate(addresses):
            if address.kind not in _RATES:
                raise ValueError(f"{address.name} has no exact derivative: -sens 1 "
                                 "differentiates the error rates only")
            by_hop = sens[address.kind][chosen]
            if address.scope == "leg":
                by_hop = by_hop * ((flows == address.flow) & (leg == address.leg))
            elif address.scope == "scale":
                column = _RATES.index(address.kind)
                by_hop = by_hop * np.array([base[f][l, column] for f, l in zip(flows, leg)])
            gradient[k] = by_hop.sum() / count
        gradients[figure] = gradient
    return gradients


# Options that say how a study is evaluated or reported rather than what the model is given:
# they cannot be uncertain inputs.
_NOT_INPUTS = {"f", "mo", "sim", "sens", "ci", "ref", "ex", "j"}
# The figures a study reads from every point: each point's mean over its flows and runs.
_FIGURES = ("CF", "PEP", "PACK")


def _study_inputs(problem: Problem, listed_values: Callable[[], pd.DataFrame]) -> Problem:
    """The problem with every input checked: an option (a numeric option that a sweep point may
    set, an Integer for an integer option) or an address of a value of the flow file (as
    velmora.addresses lists them, with the values fixed applied: listed_values() gives that
    table), its distribution within the
    input's valid range, a factor's such that the values it makes stay in theirs; a TruncNormal
    without ends is truncated to the valid range."""
    from . import _TABLE
    listed: Optional[Dict[str, Tuple[float, float, float]]] = None
    checked = []
    for name, dist in zip(problem.names, problem.distributions):
        if _is_address(name):
            address = _Address(name)
            if listed is None:
                listed = {r.address: (r.low, r.high, r.value)
                          for r in listed_values().itertuples()}
            legs = [v for a, v in listed.items()
                    if a.startswith("flow") and a.endswith("." + address.kind)]
            if address.scope == "leg" and name not in listed:
                raise ValueError(f"{name} names no value of the flow file (flows and legs count "
                                 "from 0, in decimal without leading zeros)")
            if address.scope == "leg":
                low, high, _ = listed[name]
            elif address.scope == "all":
                low, high = (legs[0][0], legs[0][1]) if legs else (0.0, math.inf)
            else:
                low, high, _ = listed[name]
                # The factor may make no leg's value leave its field's range.
                largest = max((v for _, _, v in legs), default=0.0)
                if legs and largest > 0:
                    high = min(high, legs[0][1] / largest)
            what = name
        else:
            row = _TABLE.get(name)
            if row is None:
                raise ValueError(f"{name} is not an option of velmora nor the address of a flow "
                                 "file value (flowF.legL.KIND, *.KIND, *.KIND*); the options that "
                                 "can be inputs are: " + ", ".join(
                                     k for k, r in _TABLE.items()
                                     if r["value"] in ("int", "real", "switch")
                                     and r["sweep"] == "point" and k not in _NOT_INPUTS))
            if row["value"] not in ("int", "real", "switch") or row["sweep"] != "point" \
                    or name in _NOT_INPUTS:
                raise ValueError(f"option {name} cannot be an input of a study: it says how the "
                                 "study is evaluated, not what the model is given")
            if row["value"] in ("int", "switch") and not dist.integer:
                raise ValueError(f"option {name} takes whole numbers: give it an "
                                 f"Integer(low, high) distribution, not {dist!r}")
            low, high, what = row["low"], row["high"], f"option {name}"
        if isinstance(dist, TruncNormal):
            dist = dist.within(low, high)
        dist._check_within(what, low, high)
        checked.append((name, dist))
    return Problem(checked)


def _point_table(problem: Problem, x: np.ndarray) -> pd.DataFrame:
    """The sweep points of the input values x: one column per input, integers as integers."""
    columns = {}
    for k, (name, dist) in enumerate(zip(problem.names, problem.distributions)):
        columns[name] = x[:, k].astype(np.int64) if dist.integer else x[:, k]
    return pd.DataFrame(columns)


def _figures(flows_table: pd.DataFrame, n: int, figures: Sequence[str]) -> Dict[str, np.ndarray]:
    """Every point's mean of each figure over its flows and runs (its mean CF, PEP, PACK)."""
    means = flows_table.groupby("point")[list(figures)].mean().reindex(range(n))
    return {figure: means[figure].to_numpy() for figure in figures}


def gsa(problem: Union[Problem, Mapping[str, Distribution]], flows: Any,
        N: Optional[int] = None, method: str = "sobol", seed: Any = 0, bootstrap: int = 1000,
        confidence: float = 0.95, levels: int = 4, **options: Any) -> GsaResult:
    """A global sensitivity study of velmora: the indices of every point's mean CF, PEP and
    (with fai) PACK, over its flows and runs, with respect to the problem's inputs.

    The inputs are options by their JSON names (C, cp, a, b, W, M, i, rtx, ...: an integer
    option takes an Integer distribution) and values of the flow file by address
    (flow1.leg0.per_data, *.per_nack, the factor *.per_data*; flows and legs count from 0).
    flows is the flow file as for velmora.run; the keyword options hold for every point, and
    values= (a dict of address to value, as for velmora.run) fixes flow file values for every
    point.

    method is "sobol" (N rows, a power of two, default 1024: N * (d + 2) points), "morris" (N
    trajectories, default 20: N * (d + 1) points, on a grid of levels quantiles), both
    evaluated in one velmora.sweep (j, its workers, is 0 by default: every core); or "dgsm" (N
    points, a power of two, default 256, each in this process the invocation that velmora.run
    makes with sens=1), which needs the exact derivative of every input: error rates by address
    have one, options and cache weights none. seed fixes the points and the bootstrap resamples, so the same call gives the same
    result; the model's own seed is the option rs, the same for every point unless it is an
    input, so every point has the same paths.
    """
    from . import (_FlowFile, _arguments, _legs, _refuse_within_stream, _value_arguments,
                   sweep)
    problem = _problem(problem)
    fixed = dict(options.pop("values", None) or {})
    for name in problem.names:
        if name in options or name in fixed:
            raise ValueError(f"{name} is an input of the study and cannot also be an option")
    # The flow file is read once, by the program's reader, and only for a study of its values:
    # the legs of each flow and the values that addresses set, the values fixed applied (which
    # a leg's values then take again from the settings of each point).
    read: List[Tuple[List[Any], List[Any]]] = []

    def listing() -> Tuple[List[Any], List[Any]]:
        if not read:
            read.append(_legs(flows, fixed or None))
        return read[0]

    def listed_values() -> pd.DataFrame:
        return pd.DataFrame(listing()[1], columns=["address", "value", "low", "high"]).astype(
            {"value": np.float64, "low": np.float64, "high": np.float64})

    problem = _study_inputs(problem, listed_values)
    file_legs = _legs_by_flow(listing()[0]) if any(map(_is_address, problem.names)) else None
    if method not in ("sobol", "morris", "dgsm"):
        raise ValueError(f"method must be 'sobol', 'morris' or 'dgsm', not {method!r}")
    # A study reads every run of every point, and asks for the derivatives where it needs them.
    for key, why in (("mo", "reports only the two kept runs"), ("sens", "is the study's own")):
        if options.get(key, 0):
            raise ValueError(f"option {key} {why}: a study cannot take it")
    with_pack = "fai" in problem.names or options.get("fai", 0) != 0
    figures = _FIGURES if with_pack else _FIGURES[:2]

    if method == "dgsm":
        addresses = []
        for name in problem.names:
            if not _is_address(name):
                raise ValueError(f"dgsm needs the exact derivative of every input, and {name} "
                                 "is an option, which -sens 1 does not differentiate (it gives "
                                 "the derivatives with respect to a flow's error rates and "
                                 "caching probabilities); use method='sobol' or 'morris'")
            address = _Address(name)
            if address.kind not in _RATES:
                raise ValueError(f"dgsm needs the exact derivative of every input, and {name} "
                                 "is a cache weight, which -sens 1 does not differentiate (it "
                                 "acts on the caching probabilities through the cache policy); "
                                 "use method='sobol' or 'morris'")
            addresses.append(address)

        def with_gradients(x: np.ndarray) -> Tuple[Dict[str, np.ndarray],
                                                   Dict[str, np.ndarray]]:
            values = {f: np.empty(len(x)) for f in figures}
            gradients = {f: np.empty((len(x), problem.d)) for f in figures}
            argv = _arguments({**options, "sens": 1})
            # Each point is the invocation that run(flows, values=settings, sens=1) makes, its
            # tables read as the columns of Result.flows, path and sens, without forming the
            # Result; a flow file given as text is written once for all points.
            with _FlowFile(flows) as flow_file:
                for k, point in enumerate(x):
                    settings = {**fixed, **dict(zip(problem.names, map(float, point)))}
                    _refuse_within_stream()
                    tables = flow_file.tables(argv + _value_arguments(settings))
                    means = pd.DataFrame({f: tables["flows"][f] for f in figures}).mean()
                    sens = dict(tables["sens"])
                    sens["figure"] = np.array(tables["figure_names"], dtype=object)[
                        sens["figure"]]
                    by_figure = _gradients(tables["path"], sens, len(tables["flows"]["run"]),
                                           file_legs, addresses, settings, figures)
                    for f in figures:
                        values[f][k] = means[f]
                        gradients[f][k] = by_figure[f]
            return values, gradients

        return dgsm(problem, with_gradients, N=256 if N is None else N, seed=seed,
                    bootstrap=bootstrap, confidence=confidence)

    options.setdefault("j", 0)

    def model(x: np.ndarray) -> Dict[str, np.ndarray]:
        table = sweep(_point_table(problem, x), flows, values=fixed or None, **options)
        return _figures(table, len(x), figures)

    if method == "sobol":
        return sobol(problem, model, N=1024 if N is None else N, seed=seed, bootstrap=bootstrap,
                     confidence=confidence)
    return morris(problem, model, N=20 if N is None else N, levels=levels, seed=seed,
                  bootstrap=bootstrap, confidence=confidence)


def plot_gsa(result: GsaResult, outputs: Optional[Sequence[str]] = None, ax: Any = None) -> Any:
    """A bar chart of a study's indices with their confidence intervals as error bars, one
    panel per output (or the one axes ax for one output); returns the matplotlib Figure."""
    import matplotlib.pyplot as plt
    outputs = list(result) if outputs is None else list(outputs)
    for output in outputs:
        if output not in result:
            raise ValueError(f"the result has no output {output!r}; it has {', '.join(result)}")
    if ax is not None and len(outputs) != 1:
        raise ValueError("ax holds the chart of one output: name it in outputs")
    if ax is None:
        figure, axes = plt.subplots(1, len(outputs), figsize=(4.5 * len(outputs), 3.6),
                                    squeeze=False)
        axes = list(axes[0])
    else:
        figure, axes = ax.figure, [ax]
    measures = GsaResult.MEASURES[result.method]
    if result.method == "dgsm":
        measures = ("ST_bound",)
    for output, axis in zip(outputs, axes):
        table = result[output]
        width = 0.8 / len(measures)
        where = np.arange(len(table))
        for k, measure in enumerate(measures):
            at = where + (k - (len(measures) - 1) / 2) * width
            axis.bar(at, table[measure].to_numpy(), width, label=measure)
            # The interval as a line from its low to its high end (a percentile interval need
            # not hold the estimate in its middle, nor at all).
            axis.vlines(at, table[f"{measure}_low"].to_numpy(),
                        table[f"{measure}_high"].to_numpy(), color="black", linewidth=1.2)
        axis.set_xticks(where)
        axis.set_xticklabels(table.index, rotation=30, ha="right")
        axis.set_title(f"{output} ({result.method}, {result.confidence:.0%} intervals)")
        axis.axhline(0, color="black", linewidth=0.6)
        axis.legend()
    figure.tight_layout()
    return figure
