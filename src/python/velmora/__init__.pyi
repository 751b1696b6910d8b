"""velmora in Python: the cost model's results as pandas tables and numpy arrays."""

import os
from typing import Any, Dict, Iterable, Iterator, Mapping, Optional, Tuple, Union

import numpy as np
import pandas as pd

Flows = Union[str, bytes, os.PathLike[str]]
Points = Union[pd.DataFrame, Iterable[Mapping[str, Any]]]
Values = Mapping[str, float]
"""Values of the flow file by address: flow2.leg1.per_data, *.per_nack, *.per_nack* (a factor)."""

OPTIONS: Dict[str, Tuple[Any, str]]

class Error(ValueError):
    """Input that velmora refuses; the program's 'Error: ' line and its exit status."""

    message: str
    status: int
    def __init__(self, message: str, status: int) -> None: ...

class Result:
    """What one invocation reports, as tables."""

    flows: pd.DataFrame
    """One row per flow per run: run, flow, sender_x, sender_y, receiver_x, receiver_y, hops, W,
    M, CF, PEP, PACK (the CSV output's columns)."""
    path: pd.DataFrame
    """One row per path position of every reported run: [kept,] run, flow, position, x, y,
    per_data, PE_data, per_nack, PE_nack, rawWeight, weight, P, cost."""
    node_cost: np.ndarray
    """Node cost of every reported run, shape (runs, 20, 20)."""
    runs: pd.DataFrame
    """Per reported run: [kept,] run, CF, CF_stddev, CF_max, CF_min."""
    summary: Dict[str, Any]
    """runs, flows, CF_mean, CF_stddev, CF_ci95, lowest, highest."""
    sim: Optional[pd.DataFrame]
    """With sim=N: [kept,] run, flow, packets, samples, quantity, analytical, mean, ciLow,
    ciHigh, z, agrees, compared; else None."""
    sens: Optional[pd.DataFrame]
    """With sens=1: [kept,] run, flow, position, figure (CF, PEP, PACK), then the figure's
    derivatives with respect to per_data, per_ear, per_nack, per_ack, per_MAC_ack and P of the
    position; else None."""
    node_sens: Optional[np.ndarray]
    """With sens=1: each node's marginal value of caching per reported run, shape (runs, 20, 20);
    else None."""
    options: Dict[str, Any]
    """Every option's value as the invocation saw it."""
    provenance: Dict[str, Any]
    """What produced the results: program, version, commit and modified (from a git checkout),
    evaluation, flow_files (name, sha256), host, started."""
    def __init__(self, json_lines: Union[str, bytes], csv: Union[str, bytes]) -> None: ...

def run(
    flows: Flows,
    values: Optional[Values] = None,
    *,
    W: int = -1,
    M: int = -1,
    C: int = 0,
    cp: int = 0,
    a: float = 2.0,
    b: float = 2.0,
    cs: int = 0,
    mo: int = 0,
    fai: int = 0,
    ear: int = 0,
    nackcost: int = 1,
    ntos: int = 1,
    r: int = 1,
    i: int = 1000,
    cc: int = 0,
    rtx: int = 0,
    rs: int = 0,
    th: int = -1,
    o: Union[str, os.PathLike[str]] = "",
    ex: int = 0,
    j: int = 1,
    ref: int = 0,
    sim: int = 0,
    svg: Union[str, os.PathLike[str]] = "",
    sens: int = 0,
    senscsv: Union[str, os.PathLike[str]] = "",
    ci: float = 0.0,
    csvprov: int = 0,
    P: Union[str, os.PathLike[str], np.ndarray, pd.DataFrame] = "",
) -> Result:
    """Evaluates a flow file (its path, or its text) as one velmora invocation.

    W window size (-1: each flow's own); M source memory (-1: each flow's own); C cache size;
    cp cache policy 0..7; a, b exponents of policy 7; cs cache sharing 0..2; mo keep only the
    lowest-cost and highest-cost run; fai final acknowledgement attempts; ear EAR packets;
    nackcost NACKs in the cost; ntos NACKs on to the source; r runs; i iterations; cc divide CF
    by PEP; rtx MAC retransmissions; rs random seed; th target state; o output file; ex stored
    only; j threads (0: all cores); ref literal model; sim simulated packets per flow; svg
    picture file; sens derivatives (the sens and node_sens tables); senscsv their CSV file; ci
    the relative half-width of the mean CF's interval that ends the runs; P the caching
    probability of every intermediate path position: a P table file, or a frame (flow, position,
    P; a run's path table as it is) or an array of such rows. Raises Error on a value or flow
    file that the program refuses.
    """

def runs(
    flows: Flows,
    values: Optional[Values] = None,
    *,
    W: int = -1,
    M: int = -1,
    C: int = 0,
    cp: int = 0,
    a: float = 2.0,
    b: float = 2.0,
    cs: int = 0,
    mo: int = 0,
    fai: int = 0,
    ear: int = 0,
    nackcost: int = 1,
    ntos: int = 1,
    r: int = 1,
    i: int = 1000,
    cc: int = 0,
    rtx: int = 0,
    rs: int = 0,
    th: int = -1,
    o: Union[str, os.PathLike[str]] = "",
    ex: int = 0,
    j: int = 1,
    ref: int = 0,
    sim: int = 0,
    svg: Union[str, os.PathLike[str]] = "",
    sens: int = 0,
    senscsv: Union[str, os.PathLike[str]] = "",
    ci: float = 0.0,
    csvprov: int = 0,
    P: Union[str, os.PathLike[str], np.ndarray, pd.DataFrame] = "",
) -> Iterator[Result]:
    """Evaluates a flow file as run() does, yielding one Result per run as the run is done.

    The job holds one run's tables at a time. Each Result's summary is {} except the last
    one's, which is the invocation's summary; with ci, the options' r is the count asked for
    until the last Result, which has the count of runs made. mo=1 is refused (Error): it
    reports only the two kept runs at the end, for which run() serves. Closing the generator
    (a break out of the loop), an exception in the loop or Ctrl-C stops the invocation before
    its next run; the next call starts afresh.
    Until it is exhausted or closed it holds the invocation: another call (run, runs) or a fork
    waits for it; from the loop's own thread run() and runs() are refused with velmora.Error.
    """

def sweep(
    points: Points,
    flows: Optional[Flows] = None,
    values: Optional[Values] = None,
    *,
    W: int = -1,
    M: int = -1,
    C: int = 0,
    cp: int = 0,
    a: float = 2.0,
    b: float = 2.0,
    cs: int = 0,
    mo: int = 0,
    fai: int = 0,
    ear: int = 0,
    nackcost: int = 1,
    ntos: int = 1,
    r: int = 1,
    i: int = 1000,
    cc: int = 0,
    rtx: int = 0,
    rs: int = 0,
    th: int = -1,
    o: Union[str, os.PathLike[str]] = "",
    ex: int = 0,
    j: int = 1,
    ref: int = 0,
    sim: int = 0,
    svg: Union[str, os.PathLike[str]] = "",
    sens: int = 0,
    senscsv: Union[str, os.PathLike[str]] = "",
    ci: float = 0.0,
    csvprov: int = 0,
    P: Union[str, os.PathLike[str], np.ndarray, pd.DataFrame] = "",
) -> pd.DataFrame:
    """Evaluates one invocation per point (a row of options), as the program's -sweep does, over
    the flow file (or the points' f column); returns the program's sweep CSV as a table: point,
    the point's columns, then the flows table's columns. j=N spreads the points over N worker
    processes, j=0 over one per core. Raises Error on a point the program refuses."""

def addresses(flows: Flows, values: Optional[Values] = None) -> pd.DataFrame:
    """Every value of the flow file that an address sets: address, value, low, high."""

def legs(flows: Flows, values: Optional[Values] = None) -> pd.DataFrame:
    """The leg records of the flow file: flow, leg, x, y, first, hops, per_data, per_ear,
    per_nack, per_ack, per_MAC_ack, cache_weight."""

def compare(baseline: Result, other: Result) -> Dict[str, Any]:
    """The paired difference of the mean CF of two invocations, run by run (other minus
    baseline): runs, CF_mean, CF_stddev, CF_ci95 ([low, high] or None) and same_paths."""

def p_table_text(table: Union[pd.DataFrame, np.ndarray]) -> str:
    """The text of a P table file (-P) from a frame with the columns flow, position and P (a
    run's path table as it is: its ends left out) or an array of rows (flow, position, P)."""

# Global sensitivity studies: the module velmora/gsa.py, typed in its own source.
from .gsa import GsaResult as GsaResult
from .gsa import Integer as Integer
from .gsa import LogUniform as LogUniform
from .gsa import Problem as Problem
from .gsa import TruncNormal as TruncNormal
from .gsa import Uniform as Uniform
from .gsa import gsa as gsa
from .gsa import plot_gsa as plot_gsa

# The optimiser of the caching probabilities: the module velmora/optimize.py, typed in its own
# source.
from .optimize import OptimizeResult as OptimizeResult
from .optimize import optimize as optimize
