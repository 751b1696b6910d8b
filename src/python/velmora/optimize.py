"""The best caching probabilities under a cache budget, and each placement policy's gap to them.

``velmora.optimize(flows, **options)`` minimises the mean CF of the flows over the caching
probability P of every intermediate path position (or of every node, shared by the flows through
it), each within [0, 1], subject to a budget of expected cached packets: at every node at most the
cache size C, and/or at most a total over the network; optionally with every flow's PEP (or
PACK) at least a given value. Each evaluation is the program's own, given the P as a P table (the
run's ``P`` option), and the gradients are the program's exact derivatives (``sens=1``): the
derivative of every flow's CF, PEP and PACK with respect to the caching probability that each of
its path positions reads.

The expected number of cached packets of a flow at a node is P x W: P is, under every sharing
model, the expected fraction of the flow's window that the node holds. The budget is therefore
linear in P, and it is the same bound that each sharing model keeps (the slots of a node's cache
divided among its flows, the compartments, or the expected counts scaled to C): every policy's P
lies within it, so the optimum is a lower bound on what any placement under that budget reaches.
The relaxation does not ask for whole slots: where the sharing model would hold a flow's share in
whole packets, the optimum may lie between them (``integral`` says whether it does).

The problem is not known to be convex, so it is solved from several starts: each of the eight
policies' own P and seeded random placements within the budget; the best is reported with the
number of starts that reached it. scipy.optimize solves it: L-BFGS-B where only bounds hold (a
node whose budget one position alone uses is a bound too), SLSQP with the budget's linear
constraints and the PEP or PACK floors.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

# The program's placement policies, -cp 0..7, as its picture names them.
POLICY_NAMES = ("uniform", "random", "from file", "increasing", "decreasing", "U shape",
                "inverted U", "PER^a x length^b")

# The options that optimize() sets itself on every evaluation.
_OWN_OPTIONS = ("P", "sens", "cp", "mo", "json", "csv", "o", "svg", "senscsv", "ci")


class Placement:
    """The problem on one flow file under one set of options: the variables, the budget, the
    floors, and the evaluation of the mean CF with its gradient.

    The variables are the intermediate path positions of every flow (``sharing="position"``) or
    the nodes that hold them (``sharing="node"``, one run only: a node's flows are a run's). A
    path has the same positions in every run, so with r > 1 a position's P holds in every run and
    the mean CF is the mean over the runs; the budget then holds in every run.
    """

    def __init__(self, flows: Any, *, sharing: str = "position", node_budget: bool = True,
                 total: Optional[float] = None, min_PEP: Optional[float] = None,
                 min_PACK: Optional[float] = None, **options: Any):
        from . import run  # the package's own evaluation
        self._run = run
        for key in _OWN_OPTIONS:
            if key in options:
                raise TypeError(f"optimize sets {key} itself")
        if sharing not in ("position", "node"):
            raise ValueError("sharing: 'position' or 'node'")
        if min_PACK is not None and not options.get("fai", 0):
            raise ValueError("min_PACK needs the final acknowledgement (fai > 0)")
        self.flows = flows
        self.options = options
        self.sharing = sharing
        self.min_PEP = min_PEP
        self.min_PACK = min_PACK
        base = run(flows, sens=1, **options)
        self.C = int(base.options["C"])
        path = base.path
        self.runs = int(len(base.runs))
        if sharing == "node" and self.runs != 1:
            raise ValueError("sharing='node' takes one run (r=1): the flows of a node are a run's")
        self.numFlows = int(len(base.flows) // max(self.runs, 1))
        W = base.flows[base.flows.run == base.flows.run.min()].set_index("flow").W
        last = path.groupby(["run", "flow"]).position.transform("max")
        inner = path[(path.position > 0) & (path.position < last)]
        # The positions: those of the first run, which every run shares.
        first = inner[inner.run == inner.run.min()]
        self.positions = first[["flow", "position", "x", "y"]].reset_index(drop=True)
        self.positions["W"] = W.loc[self.positions.flow].to_numpy()
        index = {(int(f), int(p)): k for k, (f, p) in
                 enumerate(zip(self.positions.flow, self.positions.position))}
        n = len(self.positions)
        self._index = index
        self._W = self.positions.W.to_numpy(dtype=float)
        # Per run, the variable that each sensitivity row's position reads: the first visit's
        # entry at its node (a path that comes back to a node reads its first entry there), -1
        # where none (the sender's own entry, which holds no P, or the final node).
        self._reads: List[Tuple[np.ndarray, np.ndarray, np.ndarray]] = []
        budget_rows: Dict[Tuple[int, ...], None] = {}
        for r, run_path in path.groupby("run", sort=True):
            keys: List[Tuple[int, int]] = []
            reads: List[int] = []
            at_node: Dict[Tuple[int, int], List[int]] = {}
            for flow, fp in run_path.groupby("flow", sort=True):
                fp = fp.sort_values("position")
                seen: Dict[Tuple[int, int], int] = {}
                end = int(fp.position.max())
                for p, x, y in zip(fp.position, fp.x, fp.y):
                    p = int(p)
                    node = (int(x), int(y))
                    k = index.get((int(flow), p)) if 0 < p < end else None
                    if node not in seen:
                        seen[node] = p
                    firstp = seen[node]
                    read = index.get((int(flow), firstp), -1) if 0 < firstp < end else -1
                    keys.append((int(flow), p))
                    reads.append(read)
                    if k is not None:
                        at_node.setdefault(node, []).append(k)
            pairs = np.array(keys, dtype=int).reshape(len(keys), 2)
            self._reads.append((pairs[:, 0], pairs[:, 1], np.array(reads, dtype=int)))
            if node_budget:
                for ks in at_node.values():
                    budget_rows[tuple(sorted(ks))] = None
        # The map from the solver's variables z to the positions' P = M z.
        if sharing == "node":
            nodes = sorted({(int(x), int(y)) for x, y in zip(self.positions.x, self.positions.y)})
            self.nodes = pd.DataFrame(nodes, columns=["x", "y"])
            column = {node: j for j, node in enumerate(nodes)}
            M = np.zeros((n, len(nodes)))
            for k, (x, y) in enumerate(zip(self.positions.x, self.positions.y)):
                M[k, column[(int(x), int(y))]] = 1
        else:
            self.nodes = None
            M = None
        # M is None for one variable per position (the identity), which costs nothing to apply.
        self.M = M
        # The budget: per node (and run) sum of W x P <= C, and the total, as rows on z.
        A: List[np.ndarray] = []
        b: List[float] = []
        for ks in budget_rows:
            row = np.zeros(n)
            for k in ks:
                row[k] += self._W[k]
            A.append(row)
            b.append(float(self.C))
        if total is not None:
            A.append(self._W.copy())
            b.append(float(total))
        self.total = total
        Az = self._on_z(np.array(A).reshape(len(A), n))
        bz = np.array(b, dtype=float)
        # A row of one variable is a bound; the others stay constraints.
        hi = np.ones(self.size)
        keep = []
        for i, row in enumerate(Az):
            nz = np.flatnonzero(row)
            if len(nz) == 1:
                hi[nz[0]] = min(hi[nz[0]], bz[i] / row[nz[0]])
            elif len(nz) > 1:
                keep.append(i)
        self.lower = np.zeros(self.size)
        self.upper = np.maximum(hi, 0.0)
        self.A = Az[keep]
        self.b = bz[keep]
        self._cache: Dict[bytes, Dict[str, Any]] = {}
        self.evaluations = 0

    @property
    def size(self) -> int:
        """The number of the solver's variables."""
        return len(self.positions) if self.M is None else self.M.shape[1]

    def _on_z(self, rows: np.ndarray) -> np.ndarray:
        """Rows over the positions (a gradient, a budget row) as rows over the variables."""
        return rows if self.M is None else rows @ self.M

    def P_of(self, z: np.ndarray) -> np.ndarray:
        """The positions' P of the variables z, within [0, 1]."""
        z = np.asarray(z, dtype=float)
        return np.clip(z if self.M is None else self.M @ z, 0.0, 1.0)

    def table(self, z: np.ndarray) -> pd.DataFrame:
        """The P table (flow, position, P) of the variables z."""
        return pd.DataFrame({"flow": self.positions.flow, "position": self.positions.position,
                             "P": self.P_of(z)})

    def evaluate(self, z: np.ndarray) -> Dict[str, Any]:
        """The mean CF at z with its gradient, and each flow's PEP and PACK with theirs (one
        evaluation of the program per distinct z)."""
        P = self.P_of(z)
        key = P.tobytes()
        if key in self._cache:
            return self._cache[key]
        self.evaluations += 1
        res = self._run(self.flows, sens=1, P=self.table(z), **self.options)
        n = len(P)
        out: Dict[str, Any] = {"result": res}
        out["CF"] = float(res.runs.CF.mean())
        sens = res.sens
        scale = 1.0 / (self.runs * self.numFlows)
        for figure in ("CF", "PEP", "PACK"):
            rows = sens[sens.figure == figure]
            grads = np.zeros((self.runs * self.numFlows, n)) if figure != "CF" else None
            g = np.zeros(n)
            for r, (_, part) in enumerate(rows.groupby("run", sort=True)):
                flows, positions, reads = self._reads[r]
                # The rows come flow by flow, position by position, as the path table's.
                if not (np.array_equal(part.flow.to_numpy(), flows) and
                        np.array_equal(part.position.to_numpy(), positions)):
                    raise RuntimeError("the sensitivities are not in the path table's order")
                dP = part.P.to_numpy()
                use = reads >= 0
                if figure == "CF":
                    np.add.at(g, reads[use], dP[use] * scale)
                else:
                    rowsf = r * self.numFlows + flows[use]
                    np.add.at(grads, (rowsf, reads[use]), dP[use])
            if figure == "CF":
                out["grad"] = self._on_z(g)
            else:
                values = res.flows[figure].to_numpy()
                out[figure] = values
                out["d" + figure] = self._on_z(grads)
        self._cache[key] = out
        if len(self._cache) > 64:
            self._cache.pop(next(iter(self._cache)))
        return out

    def floors(self) -> List[Tuple[str, float]]:
        """The floors asked for: (figure, least value)."""
        out = []
        if self.min_PEP is not None:
            out.append(("PEP", float(self.min_PEP)))
        if self.min_PACK is not None:
            out.append(("PACK", float(self.min_PACK)))
        return out

    def feasible_start(self, z: np.ndarray) -> np.ndarray:
        """z brought within the bounds and the budget: each budget row's variables scaled down
        together where the row is exceeded."""
        z = np.clip(np.asarray(z, dtype=float), self.lower, self.upper)
        factor = np.ones_like(z)
        for row, limit in zip(self.A, self.b):
            used = row @ z
            if used > limit:
                f = limit / used
                nz = row != 0
                factor[nz] = np.minimum(factor[nz], f)
        return z * factor

    def violation(self, z: np.ndarray) -> float:
        """The largest excess over the bounds, the budget and the floors at z."""
        v = max(0.0, float(np.max(self.lower - z, initial=0.0)),
                float(np.max(z - self.upper, initial=0.0)))
        if len(self.A):
            v = max(v, float(np.max(self.A @ z - self.b)))
        for figure, least in self.floors():
            v = max(v, float(np.max(least - self.evaluate(z)[figure], initial=0.0)))
        return v

    def z_of(self, P: np.ndarray) -> np.ndarray:
        """The variables closest to the positions' P (per node: their mean)."""
        P = np.asarray(P, dtype=float)
        if self.sharing == "position":
            return P.copy()
        counts = self.M.sum(axis=0)
        return (self.M.T @ P) / np.maximum(counts, 1)


# Beyond this many variables SLSQP's dense subproblem costs seconds per iteration (about 3 s at
# 1245): the constraints then go into an augmented Lagrangian around L-BFGS-B.
SLSQP_LIMIT = 400


class _Ended:
    """What a solve ended with, as scipy's result says it."""

    def __init__(self, x: np.ndarray, nit: int, success: bool, message: str):
        self.x, self.nit, self.success, self.message = x, nit, success, message


def _constraints(problem: Placement):
    """The constraints c(z) <= 0 with their Jacobian: the budget rows, then the floors."""
    def c(z):
        parts = [problem.A @ z - problem.b]
        e = problem.evaluate(z)
        parts += [least - e[figure] for figure, least in problem.floors()]
        return np.concatenate(parts)

    def jac(z):
        parts = [problem.A]
        e = problem.evaluate(z)
        parts += [-e["d" + figure] for figure, _ in problem.floors()]
        return np.vstack(parts)
    return c, jac


def _augmented(problem: Placement, z0: np.ndarray, maxiter: int, ftol: float,
               feasibility: float = 1e-9, stationarity: float = 1e-9) -> _Ended:
    """The constraints c(z) <= 0 by the augmented Lagrangian: L-BFGS-B minimises
    CF + sum(max(0, lambda + mu c)^2 - lambda^2) / (2 mu) within the bounds, then lambda moves to
    max(0, lambda + mu c), and mu grows tenfold while the excess does not fall by three quarters.
    It ends at a point within the constraints (to feasibility) whose KKT residual (kkt()) is at
    most stationarity."""
    from scipy.optimize import minimize
    bounds = list(zip(problem.lower, problem.upper))
    c, jac = _constraints(problem)
    z = z0.copy()
    lam = np.zeros(len(c(z)))
    mu = 10.0
    last = np.inf
    iterations = 0
    for _ in range(60):
        def L(v):
            e = problem.evaluate(v)
            s = np.maximum(0.0, lam + mu * c(v))
            return (e["CF"] + (s @ s - lam @ lam) / (2 * mu),
                    e["grad"] + jac(v).T @ s)
        sol = minimize(L, z, jac=True, method="L-BFGS-B", bounds=bounds,
                       options={"maxiter": 10 * maxiter, "maxfun": 20 * maxiter, "ftol": ftol,
                                "gtol": 1e-10})
        iterations += int(sol.nit)
        z = np.clip(sol.x, problem.lower, problem.upper)
        cz = c(z)
        excess = float(np.max(cz, initial=0.0))
        lam = np.maximum(0.0, lam + mu * cz)
        if excess <= feasibility and kkt(problem, z)["residual"] <= stationarity:
            return _Ended(z, iterations, True, "Optimization terminated successfully")
        if excess > feasibility and excess > 0.25 * last and mu < 1e12:
            mu *= 10
        last = excess
    return _Ended(z, iterations, False, "Iteration limit reached (augmented Lagrangian)")


def _solve(problem: Placement, z0: np.ndarray, maxiter: int, ftol: float,
           method: str = "auto"):
    from scipy.optimize import minimize
    bounds = list(zip(problem.lower, problem.upper))
    constrained = len(problem.A) > 0 or len(problem.floors()) > 0
    if method == "auto":
        method = ("SLSQP" if problem.size <= SLSQP_LIMIT else "augmented") if constrained \
            else "L-BFGS-B"
    if method == "augmented":
        # Its inner solves end by the projected gradient alone: a relative reduction of the
        # penalised CF stalls long before the multipliers settle.
        return _augmented(problem, z0, maxiter, 0.0)

    def fun(z):
        return problem.evaluate(z)["CF"]

    def jac(z):
        return problem.evaluate(z)["grad"]

    constraints = []
    if len(problem.A):
        A, b = problem.A, problem.b
        constraints.append({"type": "ineq", "fun": lambda z: b - A @ z, "jac": lambda z: -A})
    for figure, least in problem.floors():
        constraints.append({
            "type": "ineq",
            "fun": lambda z, f=figure, m=least: problem.evaluate(z)[f] - m,
            "jac": lambda z, f=figure: problem.evaluate(z)["d" + f]})
    if method == "SLSQP":
        return minimize(fun, z0, jac=jac, method="SLSQP", bounds=bounds,
                        constraints=constraints, options={"maxiter": maxiter, "ftol": ftol})
    return minimize(fun, z0, jac=jac, method="L-BFGS-B", bounds=bounds,
                    options={"maxiter": maxiter, "ftol": ftol, "gtol": 1e-10})


def kkt(problem: Placement, z: np.ndarray, active: float = 1e-7) -> Dict[str, float]:
    """How far z is from a KKT point: the gradient of the mean CF against non-negative
    multipliers of the active bounds, budget rows and floors, found by non-negative least
    squares. Returns residual (the largest component of the gradient that no active constraint
    balances, relative to the gradient's largest), violation (the largest excess over a
    constraint) and active (the number of active constraints)."""
    from scipy.optimize import nnls
    z = np.asarray(z, dtype=float)
    e = problem.evaluate(z)
    g = e["grad"]
    columns: List[np.ndarray] = []
    n = len(z)
    scale_b = np.maximum(1.0, np.abs(problem.b)) if len(problem.b) else problem.b
    # Constraint c(z) <= 0 with its gradient a: g + sum(lambda a) = 0, lambda >= 0.
    for k in range(n):
        if z[k] - problem.lower[k] <= active:
            col = np.zeros(n)
            col[k] = -1.0
            columns.append(col)
        if problem.upper[k] - z[k] <= active:
            col = np.zeros(n)
            col[k] = 1.0
            columns.append(col)
    for row, limit, s in zip(problem.A, problem.b, scale_b):
        if limit - row @ z <= active * s:
            columns.append(row)
    for figure, least in problem.floors():
        values = e[figure]
        for i in np.flatnonzero(values - least <= active):
            columns.append(-e["d" + figure][i])
    gmax = max(float(np.max(np.abs(g), initial=0.0)), 1e-300)
    if columns:
        Mat = np.array(columns).T
        norms = np.maximum(np.linalg.norm(Mat, axis=0), 1e-300)
        lam, _ = nnls(Mat / norms, -g, maxiter=50 * Mat.shape[1])
        residual = g + (Mat / norms) @ lam
    else:
        residual = g
    return {"residual": float(np.max(np.abs(residual), initial=0.0)) / gmax,
            "violation": problem.violation(z), "active": len(columns)}


class OptimizeResult:
    """What optimize() found.

    Attributes
    ----------
    P : pandas.DataFrame
        The optimal P per intermediate path position: flow, position, x, y (the node there in
        the first run), W, P, cached (W x P, the expected cached packets of the position) and
        state: "0" or "1", "full" where the position's node (or the network's total) has spent
        its budget, "between" otherwise.
    nodes : numpy.ndarray
        The expected cached packets per node at the optimum in the first run, shape (20, 20).
    CF : float
        The optimum's mean CF.
    policies : pandas.DataFrame
        Per policy (-cp 0..7) at the same options: policy, name, CF (its own mean CF), gap (CF
        minus the optimum's), gap_percent, cached (its expected cached packets over the network,
        mean over the runs), load (its largest expected cached packets at a node), within (its P
        within the budget and the floors, to 1e-9).
    starts : pandas.DataFrame
        Per start: start, kind ("cp N" or "random"), CF_start, CF (where it ended), iterations,
        success, message, best (within the tolerance of the best).
    found : int
        How many starts reached the best within the tolerance.
    integral : bool
        Whether every optimal P is 0 or 1 (within 1e-6); fractional counts those that are not.
    kkt : dict
        kkt() at the optimum.
    evaluations : int
        The program's evaluations spent.
    """

    P: pd.DataFrame
    nodes: np.ndarray
    CF: float
    policies: pd.DataFrame
    starts: pd.DataFrame
    found: int
    integral: bool
    fractional: int
    kkt: Dict[str, float]
    evaluations: int
    problem: Placement
    z: np.ndarray

    def gap_svg(self) -> str:
        """A bar chart (SVG text) of every policy's mean CF beside the optimum's."""
        return _bar_chart(self)

    def map_svg(self) -> str:
        """A heat map (SVG text) of the grid: each node's expected cached packets at the
        optimum in the first run, with the paths' nodes outlined."""
        return _heat_map(self)

    def __repr__(self) -> str:
        return (f"<velmora.OptimizeResult: mean CF {self.CF:.6g}, found by {self.found} of "
                f"{len(self.starts)} starts, {'integral' if self.integral else 'fractional'}>")


def optimize(flows: Any, *, sharing: str = "position", node_budget: bool = True,
             total: Optional[float] = None, min_PEP: Optional[float] = None,
             min_PACK: Optional[float] = None, random_starts: int = 4, seed: int = 1,
             tolerance: float = 1e-6, maxiter: int = 200, method: str = "auto",
             processes: int = 1, **options: Any) -> OptimizeResult:
    """The P that minimises the mean CF of flows under the options (run()'s, C the cache size
    of every node) within the budget, from the eight policies' P and random_starts seeded
    random placements.

    sharing "position" takes one P per intermediate path position, "node" one per node, shared
    by the flows through it (r=1). node_budget keeps every node's expected cached packets at most
    C; total (None: none) bounds them over the network. min_PEP (min_PACK, with fai) is the
    least PEP (PACK) of every flow in every run. tolerance is the relative distance of a start's
    end from the best within which it counts as found. method "auto" takes L-BFGS-B where only
    bounds hold, SLSQP with constraints up to SLSQP_LIMIT variables and the augmented
    Lagrangian around L-BFGS-B beyond ("L-BFGS-B", "SLSQP", "augmented" choose one). processes
    > 1 solves the starts side by side in that many forked processes. Returns an
    OptimizeResult.
    """
    problem = Placement(flows, sharing=sharing, node_budget=node_budget, total=total,
                        min_PEP=min_PEP, min_PACK=min_PACK, **options)
    from . import run
    rng = np.random.default_rng(seed)
    starts: List[Tuple[str, np.ndarray]] = []
    policy_rows = []
    floors = problem.floors()
    for cp in range(len(POLICY_NAMES)):
        res = run(flows, cp=cp, **options)
        inner = res.path.merge(problem.positions[["flow", "position"]].assign(k=np.arange(
            len(problem.positions))), on=["flow", "position"])
        inner = inner.merge(res.flows[["run", "flow", "W"]], on=["run", "flow"])
        # The policy's P per position: its mean over the runs (one run: its own P).
        P = inner.groupby("k").P.mean().reindex(range(len(problem.positions))).to_numpy()
        cached = inner.P * inner.W
        per_node = cached.groupby([inner.run, inner.x, inner.y]).sum()
        z = problem.z_of(P)
        ok = bool(np.all(per_node <= problem.C * (1 + 1e-9) + 1e-12)) if node_budget else True
        if total is not None:
            ok = ok and bool(cached.groupby(inner.run).sum().max() <= total * (1 + 1e-9) + 1e-12)
        for figure, least in floors:
            ok = ok and bool(res.flows[figure].min() >= least)
        policy_rows.append({"policy": cp, "name": POLICY_NAMES[cp],
                            "CF": float(res.runs.CF.mean()),
                            "cached": float(cached.groupby(inner.run).sum().mean()),
                            "load": float(per_node.max()) if len(per_node) else 0.0,
                            "within": ok})
        starts.append((f"cp {cp}", z))
    for _ in range(random_starts):
        starts.append(("random", problem.lower + rng.random(problem.size) *
                       (problem.upper - problem.lower)))
    global _forked
    jobs = [(number, kind, z0, maxiter, method) for number, (kind, z0) in enumerate(starts)]
    if processes > 1:
        # The starts in worker processes forked from this one, each with its own copy of the
        # problem (and of the program's tables).
        import multiprocessing
        _forked = problem
        try:
            with multiprocessing.get_context("fork").Pool(processes) as pool:
                ends = pool.map(_forked_start, jobs)
        finally:
            _forked = None
        problem.evaluations += sum(e.pop("evaluations") for e in ends)
    else:
        ends = [_start(problem, *job) for job in jobs]
        for e in ends:
            e.pop("evaluations")
    feasible = [e for e in ends if e["feasible"]] or ends
    best = min(feasible, key=lambda e: e["CF"])
    for e in ends:
        e["best"] = bool(e["feasible"] and
                         abs(e["CF"] - best["CF"]) <= tolerance * max(1.0, abs(best["CF"])))
    out = OptimizeResult()
    out.problem = problem
    out.z = best["z"]
    P = problem.P_of(out.z)
    table = problem.positions.copy()
    table["P"] = P
    table["cached"] = table.W * P
    table["state"] = _states(problem, out.z, P)
    out.P = table
    nodes = np.zeros((20, 20))
    np.add.at(nodes, (table.x.to_numpy(), table.y.to_numpy()), table.cached.to_numpy())
    out.nodes = nodes
    out.CF = best["CF"]
    out.policies = pd.DataFrame(policy_rows)
    out.policies["gap"] = out.policies.CF - out.CF
    out.policies["gap_percent"] = 100 * out.policies.gap / out.CF
    out.policies = out.policies[["policy", "name", "CF", "gap", "gap_percent", "cached", "load",
                                 "within"]]
    out.starts = pd.DataFrame([{k: v for k, v in e.items() if k != "z"} for e in ends])
    out.found = int(out.starts.best.sum())
    fractional = (P > 1e-6) & (P < 1 - 1e-6)
    out.fractional = int(fractional.sum())
    out.integral = out.fractional == 0
    out.kkt = kkt(problem, out.z)
    out.evaluations = problem.evaluations
    return out


def _start(problem: Placement, number: int, kind: str, z0: np.ndarray, maxiter: int,
           method: str) -> Dict[str, Any]:
    """One start: the solver from z0 brought within the budget, and where it ended."""
    before = problem.evaluations
    z0 = problem.feasible_start(z0)
    start_CF = problem.evaluate(z0)["CF"]
    start_ok = problem.violation(z0) <= 1e-9
    sol = _solve(problem, z0, maxiter, 1e-12, method)
    z = problem.feasible_start(sol.x)
    end_CF = problem.evaluate(z)["CF"]
    # A feasible start that the solver left worse than it found it is an end in itself.
    if start_ok and (not problem.violation(z) <= 1e-9 or start_CF < end_CF):
        z, end_CF = z0, start_CF
    return {"start": number, "kind": kind, "CF_start": start_CF, "CF": end_CF,
            "iterations": int(getattr(sol, "nit", 0)), "success": bool(sol.success),
            "message": str(sol.message), "z": z, "feasible": problem.violation(z) <= 1e-9,
            "evaluations": problem.evaluations - before}


# The problem that forked workers of optimize(processes=N) solve.
_forked: Optional[Placement] = None


def _forked_start(job: Tuple[Any, ...]) -> Dict[str, Any]:
    assert _forked is not None
    return _start(_forked, *job)


def _states(problem: Placement, z: np.ndarray, P: np.ndarray, tol: float = 1e-6) -> List[str]:
    """Where each position's P stands: "0" or "1", "full" where the budget of its node (or the
    total) is spent, "between" otherwise."""
    full = np.zeros(problem.size, dtype=bool)
    full |= problem.upper - z <= tol
    for row, limit in zip(problem.A, problem.b):
        if limit - row @ z <= tol * max(1.0, abs(limit)):
            full |= row != 0
    full_P = full if problem.M is None else (problem.M @ full.astype(float)) > 0
    return ["0" if p <= tol else "1" if p >= 1 - tol else "full" if f else "between"
            for p, f in zip(P, full_P)]


def _bar_chart(result: OptimizeResult) -> str:
    rows = [("optimum", result.CF)] + [(f"{r.policy} {r.name}", r.CF)
                                       for r in result.policies.itertuples()]
    top = max(v for _, v in rows if math.isfinite(v)) or 1.0
    width, bar, left = 640, 22, 170
    height = 40 + len(rows) * (bar + 6) + 20
    s = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
         f'font-family="sans-serif" font-size="12">',
         f'<text x="10" y="20" font-size="14" font-weight="bold">mean CF: the optimum and each '
         f'policy at the same budget</text>']
    for i, (name, value) in enumerate(rows):
        y = 36 + i * (bar + 6)
        w = 0 if not math.isfinite(value) else (width - left - 90) * value / top
        colour = "#2a9d8f" if i == 0 else "#8d99ae"
        s.append(f'<text x="{left - 6}" y="{y + 15}" text-anchor="end">{_escape(name)}</text>')
        s.append(f'<rect x="{left}" y="{y}" width="{w:.2f}" height="{bar}" fill="{colour}"/>')
        gap = "" if i == 0 else f" (+{100 * (value - result.CF) / result.CF:.1f}%)"
        s.append(f'<text x="{left + w + 4:.2f}" y="{y + 15}">{value:.4g}{gap}</text>')
    s.append("</svg>\n")
    return "\n".join(s)


def _heat_map(result: OptimizeResult) -> str:
    cell, left, top = 24, 40, 50
    peak = float(result.nodes.max()) or 1.0
    used = {(int(x), int(y)) for x, y in zip(result.problem.positions.x,
                                              result.problem.positions.y)}
    size = 20 * cell
    s = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + size + 20}" '
         f'height="{top + size + 40}" font-family="sans-serif" font-size="11">',
         f'<text x="{left}" y="20" font-size="14" font-weight="bold">expected cached packets '
         f'per node at the optimum (mean CF {result.CF:.6g})</text>',
         f'<text x="{left}" y="38">darkest: {peak:.4g} packets; outlined: nodes that hold '
         f'intermediate positions</text>']
    for x in range(20):
        for y in range(20):
            t = result.nodes[x, y] / peak
            shade = int(round(255 * (1 - t)))
            colour = f"rgb({shade},{int(round(255 - 120 * t))},{255})"
            stroke = ' stroke="#333"' if (x, y) in used else ' stroke="#eee"'
            s.append(f'<rect x="{left + x * cell}" y="{top + (19 - y) * cell}" width="{cell}" '
                     f'height="{cell}" fill="{colour}"{stroke}><title>({x}, {y}): '
                     f'{result.nodes[x, y]:.6g}</title></rect>')
    s.append("</svg>\n")
    return "\n".join(s)


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
