"""velmora in Python: the cost model's results as pandas tables and numpy arrays.

``velmora.run(flows, **options)`` evaluates a flow file as one invocation of the program does
and returns a :class:`Result`; ``velmora.sweep(points, **options)`` evaluates one invocation per
point and returns the flows of all points in one table. The options are the command line's, by
the names of the JSON ``options`` keys (``C=4, cs=1, r=10, ...``), with the same defaults and the
same checks: a value the program refuses raises :class:`Error`. Every number is the one that the
program writes to ``-json`` (and ``-csv``) for the same options, to the last bit.

    >>> import velmora
    >>> res = velmora.run("examples/flows.in", C=4, cs=1, r=3)
    >>> res.runs.CF.mean(), res.node_cost.shape
"""

from __future__ import annotations

import csv as csv_module
import inspect
import io
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple, Union

import numpy as np
import pandas as pd

from . import _core

__all__ = ["Error", "Result", "run", "runs", "sweep", "compare", "addresses", "legs",
           "p_table_text", "optimize", "OptimizeResult", "OPTIONS"]


class Error(ValueError):
    """Input that velmora refuses: an option value, a flow file, a file that cannot be opened.

    ``message`` is the program's one ``Error: `` line and ``status`` its exit status as the shell
    sees it (255 for -W, -M and an option without value, 254 for -C, 253 for -cp, -a, -b, -cs,
    252 for -fai, -r, -i, -rtx, -j, -sim; 2, 3 or 4 for the flow file).
    """

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.message = message
        self.status = status


# The program's option table, in the order of the JSON "options" record: key, option, value
# ("text", "int", "switch", "real"), default, meaning, low, high, status, sweep, output, captured.
_TABLE: Dict[str, Dict[str, Any]] = {o["key"]: o for o in _core.options()}

# The options, by their JSON "options" keys, in the order the program records them, with the
# command line's defaults and what they mean. The flow file is run()'s first argument, and the
# JSON Lines and CSV rows are what a call captures, so -f, -json and -csv are not among them.
OPTIONS: Dict[str, Tuple[Any, str]] = {
    key: (o["default"], o["meaning"]) for key, o in _TABLE.items()
    if key != "f" and not o["captured"]}

# The values an int field of the program holds; the program would hold a larger one at the
# nearest of these, so it is refused here.
_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1


class _KindError(Error, TypeError):
    """A value of a kind that the option does not take (a text for a number, a list, ...)."""


FlowsArg = Union[str, "os.PathLike[str]"]

# The values of the flow file set by address: {"flow2.leg1.per_data": 0.05, "*.per_nack*": 0.5}.
ValuesArg = Optional[Mapping[str, Any]]

# The status of a refused address or addressed value, as the program ends with it.
_ADDRESS_STATUS = 255


def _written_as_address(key: str) -> bool:
    """Whether the program reads key (an option without its dash, a points column) as an address
    of a flow file value, rather than as an option: "flow" and a digit, or "*." at its start."""
    return (key.startswith("flow") and key[4:5].isdigit()) or key.startswith("*.")


def _option_text(key: str, value: Any, where: str = "") -> str:
    """The command-line text of one option value, read back by the program as the same value.

    An option of the program's table takes what its field holds: an int option an integer (or a
    float of integral value) within an int, a real option a number, a text option a str or path
    without NUL bytes. Anything else raises Error (with the option's status), where the program
    would read some other value; where names a sweep's point in the message.
    """
    row = _TABLE.get(key)
    kind = row["value"] if row is not None else None
    status = row["status"] if row is not None else 255
    # An addressed value of the flow file is read as a real option's value is.
    if row is None and _written_as_address(key):
        kind = "real"
    shown = f"Error: {where}option {key}={value!r}"
    if isinstance(value, (bool, np.bool_)):
        if kind in ("int", "switch", "real", None):
            return "1" if value else "0"
        raise _KindError(f"{shown}: a text is wanted", status)
    if isinstance(value, (int, np.integer, float, np.floating)):
        if kind == "text":
            raise _KindError(f"{shown}: a text is wanted", status)
        if kind in ("int", "switch"):
            number = float(value) if isinstance(value, (float, np.floating)) else int(value)
            if isinstance(number, float):
                if not number.is_integer():
                    raise Error(f"{shown} is not an integer", status)
                number = int(number)
            if not _INT_MIN <= number <= _INT_MAX:
                raise Error(f"{shown} is not an integer from {_INT_MIN} to {_INT_MAX}", status)
            return str(number)
        if isinstance(value, (int, np.integer)):
            return str(int(value))
        # The shortest form that reads back to the same double.
        return repr(float(value))
    if isinstance(value, (str, os.PathLike)):
        text = os.fspath(value)
        if kind in ("int", "switch", "real"):
            raise _KindError(f"{shown}: a number is wanted, not a text", status)
        if isinstance(text, bytes) or "\0" in text:
            raise Error(f"{shown}: a text without NUL bytes is wanted", status)
        return text
    raise _KindError(f"{shown}: {type(value).__name__} is not a number or a text", status)


def _arguments(options: Mapping[str, Any]) -> List[str]:
    """The command line of the options as -key value pairs, in the order the program lists them.

    A value equal to its default is left out, as the program's own default is that value: so
    ``W=-1`` means each flow's own window, as leaving -W out does.
    """
    for key in options:
        if key not in OPTIONS:
            raise TypeError(f"unknown option {key!r}; the options are: {', '.join(OPTIONS)}")
    argv: List[str] = []
    for key, (default, _) in OPTIONS.items():
        if key not in options:
            continue
        value = options[key]
        if isinstance(value, str) == isinstance(default, str) and value == default:
            continue
        argv += ["-" + key, _option_text(key, value)]
    return argv


def _value_arguments(values: ValuesArg) -> List[str]:
    """The command line of values of the flow file set by address: -address value pairs, in the
    mapping's order. An address that does not read raises Error with the program's message
    before the program could take it for an unknown option, and a value is a number (the program
    checks its range)."""
    if values is None:
        return []
    if not isinstance(values, Mapping):
        raise TypeError("values: a mapping of addresses (flow2.leg1.per_data, *.per_nack*, ...) "
                        "to numbers")
    argv: List[str] = []
    for key, value in values.items():
        if not isinstance(key, str):
            raise TypeError(f"values: the address {key!r} is not a str")
        refusal = "" if "\0" in key else _core.address_refusal(key)
        if "\0" in key or not _written_as_address(key) or refusal:
            raise Error(refusal or "Error: invalid address " + repr(key)[1:-1] + ": an address is "
                        "flowF.legL.KIND, *.KIND or *.KIND* (F and L counted from 0)",
                        _ADDRESS_STATUS)
        argv += ["-" + key, _option_text(key, value)]
    return argv


def _float_column(values: List[Any]) -> np.ndarray:
    # JSON writes a double that is not finite as null, which numpy reads as NaN.
    return np.array(values, dtype=np.float64)


# The columns of the per-position table: the report's tuple and the position's cost.
_PATH_FIELDS = ("per_data", "PE_data", "per_nack", "PE_nack", "rawWeight", "weight", "P", "cost")
_RUN_FIELDS = ("CF", "CF_stddev", "CF_max", "CF_min")
_FIGURE_FIELDS = ("analytical", "mean", "ciLow", "ciHigh", "z")
_CSV_INTS = ("run", "flow", "sender_x", "sender_y", "receiver_x", "receiver_y", "hops", "W", "M")
_CSV_FLOATS = ("CF", "PEP", "PACK")


def _provenance(obj: Optional[Dict[str, Any]]) -> Dict[str, Any]:
    """The provenance object of the JSON Lines (or of tables()) without its type: program,
    version, commit and modified (when built from a git checkout), evaluation, flow_files,
    points_file and command (a sweep's), host, started."""
    return {k: v for k, v in obj.items() if k != "type"} if obj else {}


class Result:
    """What one invocation reports, as tables.

    Attributes
    ----------
    flows : pandas.DataFrame
        One row per flow per run, every run (in minimum-only mode too): the CSV output's columns
        run, flow, sender_x, sender_y, receiver_x, receiver_y, hops, W, M, CF, PEP, PACK.
    path : pandas.DataFrame
        One row per path position of every reported run: run, flow, position, x, y, per_data,
        PE_data, per_nack, PE_nack, rawWeight, weight, P (the report's tuple) and cost (the
        transmissions the position spends per data packet, before -cc and without the final
        acknowledgement). With ``mo=1`` the reported runs are the two kept ones and a first
        column ``kept`` ("lowest", "highest") tells them apart.
    node_cost : numpy.ndarray
        Node cost of every reported run, shape (runs, 20, 20), ``node_cost[k, x, y]``.
    runs : pandas.DataFrame
        Per reported run: run, CF (mean over the flows), CF_stddev, CF_max, CF_min; with
        ``mo=1`` the two kept runs, lowest first, marked in a first column ``kept``.
    summary : dict
        The JSON summary: runs, flows, CF_mean, CF_stddev, CF_ci95 ([low, high]), lowest and
        highest ({"run", "CF"}); None where the program writes null.
    sim : pandas.DataFrame or None
        With ``sim=N``: one row per reported run, flow and quantity (CF, PEP, PACK): run, flow,
        packets, samples, quantity, analytical, mean, ciLow, ciHigh, z, agrees, compared (and
        ``kept`` with ``mo=1``). None without simulation.
    sens : pandas.DataFrame or None
        With ``sens=1``: one row per reported run, flow, path position and figure (CF, PEP,
        PACK): [kept,] run, flow, position, figure, then the derivatives of that figure with
        respect to the position's per_data, per_ear, per_nack, per_ack, per_MAC_ack and P.
        None without ``sens``.
    node_sens : numpy.ndarray or None
        With ``sens=1``: each node's marginal value of caching per reported run, shape
        (runs, 20, 20). None without ``sens``.
    options : dict
        Every option's value as the invocation saw it (the JSON ``options`` object), and with
        ``values=`` the addressed values of the flow file under ``values``.
    provenance : dict
        What produced the results (the JSON ``provenance`` object without its type): program,
        version, commit and modified (when the build was made from a git checkout), evaluation
        ("fast" or "literal"), flow_files (name and sha256 of each), host and started (UTC).
    """

    flows: pd.DataFrame
    path: pd.DataFrame
    node_cost: np.ndarray
    runs: pd.DataFrame
    summary: Dict[str, Any]
    sim: Optional[pd.DataFrame]
    sens: Optional[pd.DataFrame]
    node_sens: Optional[np.ndarray]
    options: Dict[str, Any]
    provenance: Dict[str, Any]

    def __init__(self, json_lines: Union[str, bytes], csv: Union[str, bytes]):
        # The tables of an invocation's -json and -csv text (as _core.invoke captures it). run()
        # takes them from the run itself instead (_from_tables), without that text.
        objects = [json.loads(line) for line in io.BytesIO(_bytes(json_lines)) if line.strip()]
        reported = [o for o in objects if o.get("type") == "run"]
        summaries = [o for o in objects if o.get("type") == "summary"]
        self.summary = {k: v for k, v in summaries[-1].items() if k != "type"} if summaries else {}
        self.options = dict(reported[0]["options"]) if reported else {}
        self.provenance = _provenance(
            next((o for o in objects if o.get("type") == "provenance"), None))
        kept = bool(reported) and "kept" in reported[0]
        self.flows = _flows_table(csv)
        self.runs = _runs_table(reported, kept)
        self.path = _path_table(reported, kept)
        self.node_cost = _float_column([o["node_cost"] for o in reported]).reshape(
            len(reported), 20, 20)
        self.sim = _sim_table(reported, kept) if any("sim" in o for o in reported) else None
        with_sens = bool(reported) and "node_sens" in reported[0]
        self.sens = _sens_table(reported, kept) if with_sens else None
        self.node_sens = _float_column([o["node_sens"] for o in reported]).reshape(
            len(reported), 20, 20) if with_sens else None

    @classmethod
    def _from_tables(cls, tables: Dict[str, Any]) -> "Result":
        """The Result of the tables that _core.tables() gathered from the run records: the same
        columns, dtypes and values as the JSON Lines and CSV text give, without that text."""
        self = cls.__new__(cls)
        kept_names = np.array(tables["kept_names"], dtype=object)
        figure_names = np.array(tables["figure_names"], dtype=object)
        runs = tables["runs"]
        kept = len(runs["run"]) > 0 and runs["kept"][0] != 0

        def frame(columns: Dict[str, np.ndarray], names: Mapping[str, np.ndarray]) -> pd.DataFrame:
            # The kept column only in minimum-only mode; code columns as the names they stand for.
            out: Dict[str, Any] = {}
            for key, column in columns.items():
                if key == "kept" and not kept:
                    continue
                out[key] = names[key][column] if key in names else column
            return pd.DataFrame(out)

        self.summary = dict(tables["summary"])
        # The options record is the one value that comes as text, the JSON object the run
        # objects hold (a few hundred bytes): its file names are text as the JSON writer forms
        # it, bytes that are not UTF-8 replaced.
        self.options = json.loads(tables["options"]) if len(runs["run"]) else {}
        # The tables take the place of the captured results (-json, -csv), which the options
        # record names as standard output, "-", as when their text was captured.
        for key in self.options:
            if _TABLE.get(key, {}).get("captured"):
                self.options[key] = "-"
        self.flows = pd.DataFrame(tables["flows"])
        self.runs = frame(runs, {"kept": kept_names})
        self.path = frame(tables["path"], {"kept": kept_names})
        self.node_cost = tables["node_cost"]
        sim = tables["sim"]
        if sim is None:
            self.sim = None
        elif len(sim["run"]) == 0:
            # As a table of no rows reads from the JSON.
            self.sim = pd.DataFrame([], columns=[k for k in sim if k != "kept" or kept])
        else:
            self.sim = frame(sim, {"kept": kept_names, "quantity": figure_names})
        sens = tables["sens"]
        self.sens = None if sens is None else frame(sens, {"kept": kept_names,
                                                           "figure": figure_names})
        self.node_sens = tables["node_sens"]
        return self

    def __repr__(self) -> str:
        return (f"<velmora.Result: {len(self.runs)} reported runs, {len(self.flows)} flow rows, "
                f"{len(self.path)} path positions, mean CF {self.summary.get('CF_mean')}>")


def _bytes(text: Union[str, bytes]) -> bytes:
    return text.encode() if isinstance(text, str) else text


def _flows_table(csv: Union[str, bytes]) -> pd.DataFrame:
    # round_trip: the numbers are shortest round-trip forms, read back as exactly that double.
    table = pd.read_csv(io.BytesIO(_bytes(csv)), float_precision="round_trip")
    return table.astype({**{c: np.int64 for c in _CSV_INTS},
                         **{c: np.float64 for c in _CSV_FLOATS}})


def _runs_table(reported: List[dict], kept: bool) -> pd.DataFrame:
    columns: Dict[str, Any] = {}
    if kept:
        columns["kept"] = [o["kept"] for o in reported]
    columns["run"] = np.array([o["run"] for o in reported], dtype=np.int64)
    for field in _RUN_FIELDS:
        columns[field] = _float_column([o[field] for o in reported])
    return pd.DataFrame(columns)


def _path_table(reported: List[dict], kept: bool) -> pd.DataFrame:
    # Every position of every flow of every reported run, with its run and flow.
    positions = [(o, f, k, p)
                 for o in reported for f in o["flows"] for k, p in enumerate(f["path"])]
    columns: Dict[str, Any] = {}
    if kept:
        columns["kept"] = [o["kept"] for o, _, _, _ in positions]
    columns["run"] = np.array([o["run"] for o, _, _, _ in positions], dtype=np.int64)
    columns["flow"] = np.array([f["flow"] for _, f, _, _ in positions], dtype=np.int64)
    columns["position"] = np.array([k for _, _, k, _ in positions], dtype=np.int64)
    for field in ("x", "y"):
        columns[field] = np.array([p[field] for _, _, _, p in positions], dtype=np.int64)
    for field in _PATH_FIELDS:
        columns[field] = _float_column([p[field] for _, _, _, p in positions])
    return pd.DataFrame(columns)


_SENS_INPUTS = ("per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "P")


def _sens_table(reported: List[dict], kept: bool) -> pd.DataFrame:
    # Every figure's derivatives at every position of every flow of every reported run.
    rows = [(o, f, figure, k)
            for o in reported for f in o["flows"] for figure in ("CF", "PEP", "PACK")
            if figure in f["sens"] for k in range(len(f["path"]))]
    columns: Dict[str, Any] = {}
    if kept:
        columns["kept"] = [o["kept"] for o, _, _, _ in rows]
    columns["run"] = np.array([o["run"] for o, _, _, _ in rows], dtype=np.int64)
    columns["flow"] = np.array([f["flow"] for _, f, _, _ in rows], dtype=np.int64)
    columns["position"] = np.array([k for _, _, _, k in rows], dtype=np.int64)
    columns["figure"] = [figure for _, _, figure, _ in rows]
    for field in _SENS_INPUTS:
        columns[field] = _float_column([f["sens"][figure][field][k] for _, f, figure, k in rows])
    return pd.DataFrame(columns)


def _sim_table(reported: List[dict], kept: bool) -> pd.DataFrame:
    rows: List[Dict[str, Any]] = []
    for o in reported:
        s = o.get("sim")
        if s is None:
            continue
        for f in s["flows"]:
            for quantity in ("CF", "PEP", "PACK"):
                q = f[quantity]
                row: Dict[str, Any] = {"kept": o["kept"]} if kept else {}
                row.update(run=s["run"], flow=f["flow"], packets=s["packets"],
                           samples=f["samples"], quantity=quantity)
                for field in _FIGURE_FIELDS:
                    row[field] = np.nan if q[field] is None else float(q[field])
                row.update(agrees=bool(q["agrees"]), compared=bool(q["compared"]))
                rows.append(row)
    columns = (["kept"] if kept else []) + ["run", "flow", "packets", "samples", "quantity",
                                            *_FIGURE_FIELDS, "agrees", "compared"]
    return pd.DataFrame(rows, columns=columns)


class _ScratchFile:
    """An input file of the program that the caller gave as its contents: written to a scratch
    folder while in use (a context manager), and named TEXT_NAME in messages in place of that
    scratch file. path is the file the program reads (None: none given)."""

    # How a message names the file given as its contents.
    TEXT_NAME = ""

    def __init__(self) -> None:
        self._dir: Optional[tempfile.TemporaryDirectory] = None
        self.path: Optional[str] = None

    def _write(self, name: str, data: bytes) -> None:
        self._dir = tempfile.TemporaryDirectory(prefix="velmora-")
        self.path = os.path.join(self._dir.name, name)
        with open(self.path, "wb") as f:
            f.write(data)

    def named(self, message: str) -> str:
        """message with a file given as its contents named as such."""
        return message if self._dir is None else message.replace(self.path, self.TEXT_NAME)

    def __enter__(self) -> "_ScratchFile":
        return self

    def __exit__(self, *_exc: Any) -> None:
        if self._dir is not None:
            self._dir.cleanup()


class _FlowFile(_ScratchFile):
    """The -f argument of a flow file given by path or as text (a scratch file while in use)."""

    TEXT_NAME = "<flow file text>"

    def __init__(self, flows: Union[FlowsArg, bytes, None]):
        super().__init__()
        if flows is None:
            return  # the program's own default
        if isinstance(flows, bytes) or (isinstance(flows, str) and "\n" in flows):
            self._write("flows.in", _bytes(flows))
        elif isinstance(flows, (str, os.PathLike)):
            self.path = os.fspath(flows)
        else:
            raise TypeError("flows: a flow file's path or its text")

    def argv(self, argv: List[str]) -> List[str]:
        """The command line of an invocation on this flow file with the further arguments argv."""
        return (["-f", self.path] if self.path is not None else []) + argv

    def error(self, status: int, message: str) -> "Error":
        """The Error of an invocation on this flow file that ended with status and message."""
        return Error(self.named(message or f"Error: the invocation ended with status "
                                f"{status & 0xFF}"), status & 0xFF)

    def result(self, tables: Dict[str, Any]) -> "Result":
        """The Result of tables of an invocation on this flow file, the file named as given."""
        result = Result._from_tables(tables)
        if "f" in result.options:
            result.options["f"] = self.named(result.options["f"])
        # A run streamed by runs() comes without it.
        result.provenance = _provenance(json.loads(tables["provenance"])
                                        if "provenance" in tables else None)
        for f in result.provenance.get("flow_files", []):
            f["name"] = self.named(f["name"])
        return result

    def tables(self, argv: List[str]) -> Dict[str, Any]:
        """Runs one invocation on this flow file with the further arguments argv; its tables."""
        status, message, tables = _core.tables(self.argv(argv))
        if status != 0:
            raise self.error(status, message)
        return tables


def p_table_text(table: Any) -> str:
    """The text of a P table (-P) from a table: a DataFrame with the columns flow, position and
    P (other columns are left out), or an array of rows (flow, position, P).

    A frame that holds a flow's position 0 holds the ends of its path, as a Result's path table
    does: that flow's position 0 and last position are left out, so that the path table of a run
    (one run: a frame of several raises ValueError) is a P table as it is. Each P is written in
    the shortest form that reads back as the same double.
    """
    if isinstance(table, pd.DataFrame):
        missing = [c for c in ("flow", "position", "P") if c not in table.columns]
        if missing:
            raise ValueError(f"P table: a frame with the columns flow, position and P; it lacks "
                             f"{', '.join(missing)}")
        if "run" in table.columns and table["run"].nunique() > 1:
            raise ValueError("P table: the path table of one run, not of several")
        frame = table[["flow", "position", "P"]]
        if len(frame):
            by_flow = frame.groupby("flow")["position"]
            whole = by_flow.transform("min") == 0
            end = (frame["position"] == 0) | (frame["position"] == by_flow.transform("max"))
            frame = frame[~(whole & end)]
        rows = frame.to_numpy(dtype=object)
    else:
        rows = np.asarray(table, dtype=object)
        if rows.size == 0:
            rows = rows.reshape(0, 3)
        if rows.ndim != 2 or rows.shape[1] != 3:
            raise ValueError("P table: an array of rows (flow, position, P)")
    lines = []
    for flow, position, P in rows:
        for name, value in (("flow", flow), ("position", position)):
            if float(value) != int(float(value)):
                raise ValueError(f"P table: {name} {value!r} is not an integer")
        lines.append(f"{int(float(flow))} {int(float(position))} {float(P)!r}\n")
    return "".join(lines)


class _PTable(_ScratchFile):
    """The -P option of run() and runs(): a table given as a frame or an array goes to the
    program as a scratch file while in use, named "<P table>" in messages and in the options."""

    TEXT_NAME = "<P table>"

    def __init__(self, options: Mapping[str, Any]):
        super().__init__()
        self.options = dict(options)
        table = self.options.get("P")
        if table is None or isinstance(table, (str, bytes, os.PathLike)):
            return
        self._write("table.P", p_table_text(table).encode())
        self.options["P"] = self.path

    def named_error(self, error: Exception) -> Exception:
        """error with the scratch file named as the table."""
        if self._dir is None or not isinstance(error, Error):
            return error
        return Error(self.named(error.message), error.status)

    def result(self, result: "Result") -> "Result":
        if self._dir is not None and "P" in result.options:
            result.options["P"] = self.TEXT_NAME
        return result


# The threads that consume an open runs() generator, each with the number it has open. Such a
# generator holds the process's invocation until it is exhausted or closed, so another run() or
# runs() from the same thread would wait for it forever: it is refused instead.
_open_streams: Dict[int, int] = {}
_open_streams_lock = threading.Lock()


def _refuse_within_stream() -> None:
    if _open_streams.get(threading.get_ident()):
        raise Error("Error: a runs() generator open on this thread holds the invocation; "
                    "close it (or let it end) before another run() or runs()", 1)


def run(flows: Union[FlowsArg, bytes], values: ValuesArg = None, **options: Any) -> Result:
    _refuse_within_stream()
    with _FlowFile(flows) as flow_file, _PTable(options) as p_table:
        argv = _arguments(p_table.options) + _value_arguments(values)
        try:
            return p_table.result(flow_file.result(flow_file.tables(argv)))
        except Error as e:
            raise p_table.named_error(e) from None


# The fields of a leg record, in the file's order, as addresses name them.
_LEG_FIELDS = ("per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "cache_weight")


def _legs(flows: Union[FlowsArg, bytes], values: ValuesArg) -> Tuple[list, list]:
    """The leg records and the address rows of a flow file, as _core.legs reads them."""
    _refuse_within_stream()
    argv = _value_arguments(values)
    with _FlowFile(flows) as flow_file:
        status, message, legs, rows = _core.legs(flow_file.argv(argv))
        if status != 0:
            raise flow_file.error(status, message)
    return legs, rows


def addresses(flows: Union[FlowsArg, bytes], values: ValuesArg = None) -> pd.DataFrame:
    """Every value of a flow file that an address sets, with its value and range.

    flows is the flow file's path or its text, as for run(). Returns one row per field of every
    leg record, leg after leg in the file's order (address flowF.legL.KIND, flow and leg counted
    from 0, as run()'s flow column and the file's leg records count them), then one row per
    factor *.KIND* (value 1.0): the columns address, value (the file's, or what the settings of
    values make of it), low and high (the values the address accepts, inclusive). *.KIND, which
    sets one value for every leg, has no row. A flow file or a value that the program refuses
    raises Error as run() does.
    """
    _, rows = _legs(flows, values)
    return pd.DataFrame(rows, columns=["address", "value", "low", "high"]).astype(
        {"value": np.float64, "low": np.float64, "high": np.float64})


def legs(flows: Union[FlowsArg, bytes], values: ValuesArg = None) -> pd.DataFrame:
    """The leg records of a flow file, one row each in the file's order, as run() reads them.

    Columns: flow and leg (counted from 0, as addresses count them), x and y (the leg's
    waypoint), first and hops (the leg's walk appends the path positions first to
    first + hops - 1 of its flow, the same in every run, since each walk is a shortest one; hops
    is 0 for a leg to the flow's current end), then per_data, per_ear, per_nack, per_ack,
    per_MAC_ack and cache_weight (after the settings of values). A position of Result.path and
    Result.sens reads the values of the leg that appended its flow's first visit to its node:
    the first position of the flow with the same x and y. Raises Error as run() does.
    """
    rows, _ = _legs(flows, values)
    columns = ["flow", "leg", "x", "y", "first", "hops", *_LEG_FIELDS]
    return pd.DataFrame(rows, columns=columns).astype(
        {**{c: np.int64 for c in columns[:6]}, **{c: np.float64 for c in _LEG_FIELDS}})


def runs(flows: Union[FlowsArg, bytes], values: ValuesArg = None,
         **options: Any) -> Iterator[Result]:
    """Runs velmora as run() does, yielding one Result per run as the run is done.

    The invocation runs in a thread of its own and waits while a run is not yet taken, so a
    job of many runs holds one run at a time. Each Result's summary is empty except the last
    one's, which is the invocation's summary. mo=1 (only the two kept runs, reported at the
    end) is refused. Closing the generator early (a break out of the loop) or Ctrl-C stops the
    invocation before its next run. Until the generator is exhausted or closed it holds the
    process's invocation: another call (run, runs) or a fork waits for it; from the loop's own
    thread, where it would wait forever, run() and runs() are refused with velmora.Error.
    """
    _refuse_within_stream()
    if options.get("mo", 0):
        raise Error("Error: runs() reports every run; mo=1 needs run()", _TABLE["mo"]["status"])
    p_table = _PTable(options)
    argv = _arguments(p_table.options) + _value_arguments(values)
    handed: "queue.Queue[Tuple[str, Any]]" = queue.Queue(maxsize=1)
    stop = threading.Event()
    token = _core.StreamStop()

    def put(item: Tuple[str, Any]) -> bool:
        while not stop.is_set():
            try:
                handed.put(item, timeout=0.05)
                return True
            except queue.Full:
                pass
        return False

    def handler(tables: Dict[str, Any]) -> bool:
        return put(("run", tables))

    with _FlowFile(flows) as flow_file, p_table:
        def invoke() -> None:
            try:
                status, message = _core.stream(flow_file.argv(argv), handler, token)
                put(("end", (status, message)))
            except BaseException as e:  # pylint: disable=broad-except
                put(("raise", e))

        worker = threading.Thread(target=invoke, name="velmora.runs", daemon=True)
        consumer = threading.get_ident()
        with _open_streams_lock:
            _open_streams[consumer] = _open_streams.get(consumer, 0) + 1
        worker.start()
        try:
            while True:
                kind, value = handed.get()
                if kind == "run":
                    yield p_table.result(flow_file.result(value))
                elif kind == "raise":
                    raise p_table.named_error(value)
                else:
                    status, message = value
                    if status != 0:
                        raise p_table.named_error(flow_file.error(status, message))
                    return
        finally:
            # The evaluation stops at its next check (within a long run too), and the handler
            # refuses any further run.
            stop.set()
            if worker.is_alive():
                _core.stop(token)
            worker.join()
            with _open_streams_lock:
                _open_streams[consumer] -= 1
                if not _open_streams[consumer]:
                    del _open_streams[consumer]


def compare(baseline: Result, other: Result) -> Dict[str, Any]:
    """The paired difference of the mean CF of two invocations, run by run: other minus baseline.

    Run r of one is paired with run r of the other. With the same ``rs`` and the same flows, two
    settings that do not change the walk (cache size, a policy that draws nothing, the sharing
    model, the rates, ...) give every run the same paths, so each difference is the setting's
    effect on the same network and the interval is far narrower than that of two independent
    studies; ``same_paths`` says whether they did. Returns runs, CF_mean (the mean difference),
    CF_stddev and CF_ci95 ([low, high], Student's t on the per-run differences, as the summary's
    CF_ci95 is formed; None below two runs) and same_paths. Both must report every run (not
    ``mo=1``) and the same number of them; else raises ValueError.
    """
    for which, result in (("baseline", baseline), ("other", other)):
        if "kept" in result.runs.columns:
            raise ValueError(f"compare: {which} reports only its kept runs (mo=1)")
    if len(baseline.runs) != len(other.runs):
        raise ValueError(f"compare: {len(baseline.runs)} runs against {len(other.runs)}")
    differences = (other.runs.CF.to_numpy() - baseline.runs.CF.to_numpy()).tolist()
    mean, stddev, half = _core.mean_interval(differences)
    where = ["run", "flow", "position", "x", "y"]
    same_paths = baseline.path[where].equals(other.path[where])
    return {"runs": len(differences), "CF_mean": mean, "CF_stddev": stddev,
            "CF_ci95": None if half is None else [mean - half, mean + half],
            "same_paths": bool(same_paths)}


def _signature(first: str, *more: Tuple[str, Any]) -> inspect.Signature:
    params = [inspect.Parameter(first, inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, default in more:
        params.append(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                        default=default))
    params += [inspect.Parameter(k, inspect.Parameter.KEYWORD_ONLY, default=d)
               for k, (d, _) in OPTIONS.items()]
    return inspect.Signature(params)


def _options_doc() -> str:
    return "\n".join(f"    {k:<9} {doc} [default {d!r}]" for k, (d, doc) in OPTIONS.items())


run.__signature__ = _signature("flows", ("values", None))  # type: ignore[attr-defined]
run.__doc__ = f"""Evaluates a flow file as one velmora invocation and returns its Result.

flows is the flow file's path (a str or os.PathLike) or its text (a str holding a line end, or
bytes). The options are the command line's by their JSON names, with its defaults:

{_options_doc()}

P, the P table, is a file's name, or a table that goes to the program as a scratch file (named
"<P table>" in messages and in Result.options): a DataFrame with the columns flow, position and
P, such as a one-run Result's path table as it is, or an array of rows (flow, position, P); see
p_table_text().

A value equal to its default is left out of the command line; any other value is passed to the
program as its -key value pair and checked there, so a refused value raises velmora.Error with
the program's message and exit status, as does a flow file the program refuses (one given as
text is named "<flow file text>" in the message). An unknown option raises TypeError.

values sets values of the flow file by address, as if the file held them, without a flow file
written for them: {{"flow2.leg1.per_data": 0.05}} (leg 1 of flow 2, both counted from 0),
{{"*.per_nack": 0.1}} (every leg), {{"*.per_nack*": 0.5}} (every leg's, times the factor); KIND is a
field of the leg record (per_data, per_ear, per_nack, per_ack, per_MAC_ack, cache_weight).
addresses(flows) lists them with their values and ranges. An address that does not read or a
value out of range raises velmora.Error (status 255) with the program's message. The call
never ends the process and prints nothing. Calls from several threads are safe: the model's tables
are process-wide, so the evaluations run one at a time, without holding the interpreter lock.
"""


def _points_table(points: Union[pd.DataFrame, Iterable[Mapping[str, Any]]]) -> pd.DataFrame:
    """The points as a table, one column per option or address; a list of dicts must give the
    same keys in every point."""
    if isinstance(points, pd.DataFrame):
        return points
    points = list(points)
    for k, point in enumerate(points):
        if set(point) != set(points[0]):
            raise Error(f"Error: point {k} gives the options {', '.join(map(str, point))}, "
                        f"point 0 {', '.join(map(str, points[0]))}: every point gives the "
                        "same ones", 3)
    return pd.DataFrame(points)


def _column_kind(key: str) -> Optional[str]:
    """The value form ("text", "int", "switch", "real") that a points column's key takes: an
    option's, "real" for an address of a flow file value, None for a key of neither."""
    row = _TABLE.get(key)
    if row is not None:
        return row["value"]
    return "real" if _written_as_address(key) else None


def _column_numbers(key: str, column: pd.Series) -> Optional[np.ndarray]:
    """A points column that is written as numbers at once, as _cell_text writes each value: its
    doubles (float64, of a real option or an address: none NaN, each in its shortest form that
    reads back as the same double) or its integers (int64, within an int for an int option);
    None for any other column, written value by value."""
    kind = _column_kind(key)
    values = column.to_numpy()
    if values.dtype == np.float64 and kind in ("real", None) and not np.isnan(values).any():
        return np.ascontiguousarray(values)
    if values.dtype.kind == "i" and kind in ("int", "switch", "real", None) and (
            kind in ("real", None) or len(values) == 0
            or (_INT_MIN <= values.min() and values.max() <= _INT_MAX)):
        return np.ascontiguousarray(values, dtype=np.int64)
    return None


def _column_cells(key: str, column: pd.Series, numbers: Optional[np.ndarray]) -> List[str]:
    """Every value of one points column as the points file holds it: its numbers (as
    _column_numbers gives them) in their forms, or each value as _cell_text writes it. Raises
    Error when a value is refused (the caller names the first refused one of the table)."""
    if numbers is None:
        return [_cell_text(k, key, v) for k, v in enumerate(column)]
    if numbers.dtype == np.float64:
        return list(map(float.__repr__, numbers.tolist()))
    return list(map(int.__str__, numbers.tolist()))


def _points_csv(table: pd.DataFrame) -> bytes:
    """The points as the program's points file: a header of option keys, one row per point."""
    text = io.StringIO(newline="")
    out = csv_module.writer(text, lineterminator="\n")
    keys = [str(k) for k in table.columns]
    out.writerow(keys)
    columns = [table.iloc[:, j] for j in range(len(keys))]
    numbers = [_column_numbers(key, column) for key, column in zip(keys, columns)]
    rows = b""
    if keys and all(n is not None for n in numbers):
        # Numbers alone, which need no quoting: the rows formed at once.
        rows = _core.number_rows(numbers)
    else:
        try:
            # Column by column; a table of no columns has a row of no values per point.
            cells = [_column_cells(key, column, n)
                     for key, column, n in zip(keys, columns, numbers)] or None
        except Error:
            cells = None
        if cells is None:
            # Row by row, which raises the Error of the first refused value of the first point
            # that holds one.
            for k, row in enumerate(table.itertuples(index=False)):
                out.writerow([_cell_text(k, key, v) for key, v in zip(keys, row)])
        else:
            out.writerows(zip(*cells))
    # As a file name is written: a flow file's name in the f column reaches the program as the
    # bytes it stands for.
    return text.getvalue().encode(sys.getfilesystemencoding(), "surrogateescape") + rows


# The sweep's own columns, after the point's: its index and the columns of Result.flows.
_SWEEP_COLUMNS = frozenset(("point",) + _CSV_INTS + _CSV_FLOATS)


def _echoed_columns(table: pd.DataFrame) -> Dict[str, np.ndarray]:
    """The points columns whose values the sweep's rows echo exactly as the parser would read
    them back, so that they are taken from the points rather than read: a column of doubles of
    a real option or an address, finite and not all whole numbers (the program writes each as
    its shortest round-trip form, which then holds a point or an exponent and reads back as
    that double), and a column of int64 values of an int option (written as the integer). A
    column that the rows could show otherwise (whole doubles, which read back as integers; text;
    a key that a sweep column also has) is read from the rows."""
    echoed: Dict[str, np.ndarray] = {}
    keys = [str(k) for k in table.columns]
    for j, key in enumerate(keys):
        if key in _SWEEP_COLUMNS or keys.count(key) != 1:
            continue
        kind, values = _column_kind(key), table.iloc[:, j].to_numpy()
        if values.dtype == np.float64 and kind == "real" and np.isfinite(values).all() and (
                values != np.floor(values)).any():
            echoed[key] = values
        elif values.dtype == np.int64 and kind in ("int", "switch"):
            echoed[key] = values
    return echoed


def _cell_text(point: int, key: str, value: Any) -> str:
    """A point's value as the points file holds it; a missing one (NaN, None) is refused."""
    if value is None or (isinstance(value, (float, np.floating)) and np.isnan(value)):
        raise Error(f"Error: point {point}, column {key}: no value (NaN)", 3)
    return _option_text(key, value, f"point {point}, ")


def _program() -> str:
    """The program that the package ships with: velmora beside the extension velmora._core.

    The sweep runs this file by its absolute path, never a velmora found on PATH, so that the
    caller's environment cannot put another program in its place.
    """
    return os.path.join(os.path.dirname(os.path.abspath(_core.__file__)), "velmora")


# The points reach the sweep on its standard input, read as its points file, and the sweep's
# CSV comes back on its standard output; its messages go to its standard error, since -csv -
# holds standard output.
_POINTS_FILE = "/dev/stdin"
# How a message names the points of a sweep, in place of the file the program read them from.
_POINTS_NAME = "<points>"


def _points_named(message: str) -> str:
    """message with the points file (the sweep's standard input) named as the points."""
    return (message.replace(f"points file {_POINTS_FILE}", f"points file {_POINTS_NAME}")
            .replace(f" of {_POINTS_FILE}): ", f" of {_POINTS_NAME}): "))


class _Stream:
    """The sweep's standard output as the CSV parser reads it. An exception in a read (an
    interrupt while the parser waits for the sweep) is kept and the stream ends, so that the
    caller raises it as it was rather than as the parser's failure."""

    def __init__(self, raw: Any):
        self._raw = raw
        self.error: Optional[BaseException] = None
        # The first line, once header() has read it, until a read hands it on.
        self._ahead = b""

    def header(self) -> bytes:
        """The first line, read ahead: the next read or readline returns it again."""
        self._ahead = self.readline()
        return self._ahead

    def _kept(self, read: Any, size: int) -> bytes:
        if self.error is not None:
            return b""
        try:
            return read(size)
        except BaseException as e:  # KeyboardInterrupt above all
            self.error = e
            return b""

    def _handed(self) -> bytes:
        ahead, self._ahead = self._ahead, b""
        return ahead

    def read(self, size: int = -1) -> bytes:
        return self._handed() or self._kept(self._raw.read, size)

    def readline(self, size: int = -1) -> bytes:
        return self._handed() or self._kept(self._raw.readline, size)

    # Iterable by lines, as pandas expects of a file-like object (its C parser calls read alone).
    def __iter__(self) -> "_Stream":
        return self

    def __next__(self) -> bytes:
        line = self.readline()
        if not line:
            raise StopIteration
        return line


def _stop(process: subprocess.Popen) -> None:
    """Stops a sweep that is still running: SIGTERM, on which it stops its workers and ends, or
    SIGKILL (its workers die with it) should it not end in a few seconds (SIGTERM ignored)."""
    process.terminate()
    try:
        process.wait(timeout=5)
    except (subprocess.TimeoutExpired, KeyboardInterrupt):
        process.kill()


def _read_rows(stream: "_Stream", echoed: Mapping[str, np.ndarray]) -> pd.DataFrame:
    """The sweep's CSV as a table, as the parser reads all of it; the columns of echoed (points
    columns that the rows echo exactly, _echoed_columns) are taken from the points, each row's
    value that of its point, rather than parsed.

    round_trip: the numbers are shortest round-trip forms, read back as exactly that double.
    """
    if not echoed:
        return pd.read_csv(stream, float_precision="round_trip")
    head = stream.header()
    names = next(csv_module.reader([head.decode(errors="replace")]), [])
    taken = {j for j, name in enumerate(names) if name in echoed and names.count(name) == 1}
    if not names or names[0] != "point" or not taken:
        return pd.read_csv(stream, float_precision="round_trip")
    read = [j for j in range(len(names)) if j not in taken]
    table = pd.read_csv(stream, usecols=read, float_precision="round_trip")
    if len(table) == 0:
        # A header alone reads as columns of no type.
        return pd.read_csv(io.BytesIO(head))
    point = table.iloc[:, 0].to_numpy(dtype=np.int64)
    # In the header's order; a parsed column by the parser's name (it numbers a repeated one).
    columns: Dict[str, Any] = {}
    parsed = iter(range(len(read)))
    for j, name in enumerate(names):
        if j in taken:
            columns[name] = echoed[name][point]
        else:
            k = next(parsed)
            columns[table.columns[k]] = table.iloc[:, k]
    return pd.DataFrame(columns)


def _run_sweep(argv: List[str], points_csv: bytes,
               echoed: Optional[Mapping[str, np.ndarray]] = None
               ) -> Tuple[int, str, Optional[pd.DataFrame]]:
    """Runs the program's sweep with the arguments argv (after -sweep and before -csv -) on the
    points points_csv; its exit status as the shell sees it, its last "Error: " line and its CSV
    as a table (None where there was none to read), the columns of echoed taken from the points
    (_read_rows).

    The sweep is a process of its own, started afresh from the program's file (never a copy of
    the interpreter, whose other threads may hold locks), which in turn forks its workers. An
    interrupt while it runs stops it: it is sent SIGTERM, on which it stops its workers, and it
    is waited for before the interrupt is raised.
    """
    program = _program()
    try:
        process = subprocess.Popen(["velmora", "-sweep", _POINTS_FILE] + argv +
                                   ["-csvprov", "1", "-csv", "-"],
                                   executable=program, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        raise Error(f"Error: unable to start the sweep's process {program}: {e.strerror}",
                    1) from None
    errors: List[bytes] = []

    def feed() -> None:
        # A sweep that ends before it read all points (a refused option) says why in its status.
        for step in (lambda: process.stdin.write(points_csv), process.stdin.close):
            try:
                step()
            except (OSError, ValueError):
                pass

    def collect() -> None:
        errors.append(process.stderr.read())

    helpers = [threading.Thread(target=feed, daemon=True),
               threading.Thread(target=collect, daemon=True)]
    table: Optional[pd.DataFrame] = None
    try:
        for helper in helpers:
            helper.start()
        stream = _Stream(process.stdout)
        try:
            # The CSV starts with its provenance line (-csvprov 1): "# " and a JSON object.
            first = stream.readline()
            provenance = _provenance(json.loads(first[2:])) if first.startswith(b"# {") else {}
            table = _read_rows(stream, echoed or {})
            table.attrs["provenance"] = provenance
        except Exception as e:
            # No CSV (a refused sweep writes none) or a part of one, which the status explains;
            # anything else is raised once the sweep has ended well.
            parse_error: Optional[Exception] = e
        else:
            parse_error = None
        if stream.error is not None:
            raise stream.error
        # What the parser left unread, so that the sweep never waits on a full pipe.
        while process.stdout.read(65536):
            pass
        status = process.wait()
    finally:
        if process.returncode is None:
            _stop(process)
        # The sweep's workers end with it, and with them the other ends of the helpers' pipes.
        # A second interrupt meanwhile is the one being raised.
        for wait in [process.wait] + [helper.join for helper in helpers if helper.ident]:
            while True:
                try:
                    wait()
                    break
                except KeyboardInterrupt:
                    continue
        for pipe in (process.stdin, process.stdout, process.stderr):
            try:
                pipe.close()
            except OSError:
                pass
    if status < 0:
        return 1, f"Error: the sweep's process was ended by signal {-status}", None
    lines = [line for line in b"".join(errors).decode(errors="replace").splitlines()
             if line.startswith("Error: ")]
    if status != 0:
        return status, lines[-1] if lines else f"Error: the sweep ended with status {status}", None
    if parse_error is not None:
        raise parse_error
    return 0, "", table


def sweep(points: Union[pd.DataFrame, Iterable[Mapping[str, Any]]],
          flows: Union[FlowsArg, bytes, None] = None, values: ValuesArg = None,
          **options: Any) -> pd.DataFrame:
    points = _points_table(points)
    points_csv = _points_csv(points)
    with _FlowFile(flows) as flow_file, _PTable(options) as p_table:
        argv = _arguments(p_table.options) + _value_arguments(values)
        if flow_file.path is not None:
            argv = ["-f", flow_file.path] + argv
        status, message, table = _run_sweep(argv, points_csv, _echoed_columns(points))
        if status != 0 or table is None:
            raise p_table.named_error(Error(flow_file.named(_points_named(message)), status))
        provenance = table.attrs.get("provenance", {})
        for f in provenance.get("flow_files", []):
            f["name"] = flow_file.named(f["name"])
        provenance["command"] = [flow_file.named(w) for w in provenance.get("command", [])]
    table = table.astype({**{c: np.int64 for c in ("point",) + _CSV_INTS},
                          **{c: np.float64 for c in _CSV_FLOATS}})
    table.attrs["provenance"] = provenance
    return table


sweep.__signature__ = _signature("points", ("flows", None),  # type: ignore[attr-defined]
                                 ("values", None))
sweep.__doc__ = f"""One invocation per point, as the program's -sweep runs them; returns the flows.

points is a DataFrame (or a list of dicts) whose columns are options by their JSON names, one
row per point, as the header and rows of the program's points file (f, the flow file, may be one
of them; o, svg, j, json and csv may not; a column may also be the address of a value of the
flow file, flow2.leg1.per_data, *.per_nack or *.per_nack*, as for run()'s values, which the
point then sets). flows is the flow file of every point, its path or
its text as for run(); without it the points' f column or the program's default flows.in. The
options below (and values, as for run()) hold for every point, and a point's own values take
precedence; every point's
value goes to the program as it is (the program refuses W=-1 in a point, for example), and a
point that the program refuses raises velmora.Error naming the point (its line in the points
file, "<points>"). j=N spreads the points over N worker processes, j=0 over one per core; each
point runs on one thread.

The sweep runs in a process of its own, the program velmora that the package ships beside its
extension, started afresh; the points reach it on a pipe and its rows come back on another.
Ctrl-C (KeyboardInterrupt) stops it and its workers. Calls from several threads run side by
side, each in its own process.

The table is the program's -sweep CSV: point (the point's index), the point's columns in their
order, then the columns of Result.flows (run, flow, sender_x, ..., CF, PEP, PACK), the points in
their order and every run of each, the numbers to the last bit. table.attrs["provenance"] is the
sweep's provenance, as Result.provenance is a run's, with the points_file and the command.

{_options_doc()}
"""

# Global sensitivity studies (velmora.gsa, velmora.plot_gsa and their distributions), built on
# sweep() and run() above.
from .gsa import (GsaResult, Integer, LogUniform, Problem, TruncNormal, Uniform, gsa,  # noqa: E402
                  plot_gsa)

__all__ += ["Problem", "Uniform", "LogUniform", "TruncNormal", "Integer", "GsaResult", "gsa",
            "plot_gsa"]

# The optimiser of the caching probabilities, over run() (scipy is imported when it runs).
from .optimize import OptimizeResult, optimize  # noqa: E402  pylint: disable=wrong-import-position
