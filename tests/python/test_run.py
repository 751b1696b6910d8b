"""velmora.run against the program's own -json and -csv output, to the last bit, over a table of
option sets; the result tables' shapes and columns; the options' defaults and signature."""

import ast
import inspect
import os

import numpy as np
import pytest

import velmora
from conftest import (EXAMPLE_FLOWS, ONE_HOP, SHARED, Program, assert_frames_same, assert_same,
                      command_line, SOURCE_DIR)

# (flow file text or None for the example file, options)
CASES = [
    (None, {}),
    (None, {"C": 4, "cs": 1, "r": 3}),
    (None, {"C": 2, "cs": 2, "cp": 1, "r": 2, "rs": 7}),
    (None, {"C": 3, "cp": 7, "a": 1.5, "b": 0.25, "cs": 1}),
    (None, {"C": 4, "cp": 5, "fai": 5, "ear": 1, "cc": 1, "rtx": 2, "i": 200}),
    (None, {"C": 4, "cp": 3, "th": 3, "nackcost": 0, "ntos": 0}),
    (None, {"C": 4, "cs": 1, "mo": 1, "r": 5, "rs": 3}),
    (None, {"C": 1, "r": 6, "j": 4, "W": 4, "M": 2}),
    (None, {"C": 2, "cs": 1, "sim": 300, "r": 2, "fai": 3}),
    (None, {"C": 2, "mo": 1, "r": 3, "sim": 200}),
    (SHARED, {"C": 2, "cs": 1, "ref": 1, "i": 40, "fai": 2}),
    (ONE_HOP, {"i": 2, "r": 2}),
    ("0\n", {"r": 2}),
    (None, {"C": 4, "cs": 1, "sens": 1, "fai": 3, "r": 2}),
    (None, {"C": 2, "cs": 2, "sens": 1, "mo": 1, "r": 3}),
    # -ci: the runs end where the interval is tight, and the options record the runs made.
    (None, {"C": 4, "cs": 1, "r": 200, "ci": 0.01}),
    (None, {"C": 4, "cs": 1, "r": 200, "ci": 0.01, "mo": 1}),
    # Several threads with every table: derivatives, simulation and the kept runs.
    (None, {"C": 4, "cs": 1, "r": 4, "j": 4, "sens": 1, "sim": 100, "mo": 1, "fai": 2}),
    # Vanishing delivery probabilities: figures that are not finite (nan in the CSV, null in the
    # JSON, NaN in the tables) and a summary without a mean or extremes; with a huge b, infinite
    # path costs as well.
    (None, {"r": 2, "cc": 1, "i": 1, "fai": 1, "th": 3, "cp": 7, "a": 1e300, "sens": 1,
            "sim": 50}),
    (None, {"r": 2, "cc": 1, "i": 1, "fai": 1, "th": 3, "cp": 7, "b": 1e300, "sens": 1,
            "sim": 50}),
]


def case_id(case):
    text, options = case
    name = "example" if text is None else f"{text.count(chr(10))}-line file"
    return name + "".join(f" {k}={v}" for k, v in options.items())


@pytest.fixture(params=CASES, ids=[case_id(c) for c in CASES])
def case(request, tmp_path):
    text, options = request.param
    if text is None:
        path = EXAMPLE_FLOWS
    else:
        path = str(tmp_path / "flows.in")
        with open(path, "w") as f:
            f.write(text)
    return path, options


def test_run_equals_program_output(case):
    path, options = case
    res = velmora.run(path, **options)
    program = Program(["-f", path] + command_line(options))
    assert program.status == 0 and not program.errors
    reported = program.reported
    kept = options.get("mo", 0) != 0

    # flows: the CSV rows, every column, every value.
    lines = program.csv.splitlines()
    header = lines[0].split(",")
    rows = [l.split(",") for l in lines[1:]]
    assert list(res.flows.columns) == header
    assert len(res.flows) == len(rows)
    for k, column in enumerate(header):
        expected = [float(r[k]) if column in ("CF", "PEP", "PACK") else int(r[k]) for r in rows]
        if column in ("CF", "PEP", "PACK"):
            assert res.flows[column].dtype == np.float64
            assert_same(res.flows[column], expected, column)
        else:
            assert res.flows[column].dtype == np.int64
            assert res.flows[column].tolist() == expected, column

    # runs: one row per reported run, the kept runs marked in minimum-only mode.
    assert len(res.runs) == len(reported)
    assert ("kept" in res.runs.columns) == kept
    if kept:
        assert res.runs["kept"].tolist() == [o["kept"] for o in reported] == ["lowest", "highest"]
    assert res.runs["run"].tolist() == [o["run"] for o in reported]
    for field in ("CF", "CF_stddev", "CF_max", "CF_min"):
        assert_same(res.runs[field], [o[field] for o in reported], field)

    # path: one row per position of every flow of every reported run, in that order.
    positions = [(o, f, k, p)
                 for o in reported for f in o["flows"] for k, p in enumerate(f["path"])]
    assert len(res.path) == len(positions)
    expected_columns = (["kept"] if kept else []) + [
        "run", "flow", "position", "x", "y", "per_data", "PE_data", "per_nack", "PE_nack",
        "rawWeight", "weight", "P", "cost"]
    assert list(res.path.columns) == expected_columns
    if kept:
        assert res.path["kept"].tolist() == [o["kept"] for o, _, _, _ in positions]
    assert res.path["run"].tolist() == [o["run"] for o, _, _, _ in positions]
    assert res.path["flow"].tolist() == [f["flow"] for _, f, _, _ in positions]
    assert res.path["position"].tolist() == [k for _, _, k, _ in positions]
    for field in ("x", "y"):
        assert res.path[field].tolist() == [p[field] for _, _, _, p in positions]
    for field in expected_columns[expected_columns.index("per_data"):]:
        assert_same(res.path[field], [p[field] for _, _, _, p in positions], field)

    # node_cost: the reported runs' matrices.
    assert res.node_cost.shape == (len(reported), 20, 20)
    assert res.node_cost.dtype == np.float64
    assert_same(res.node_cost.ravel(),
                [v for o in reported for row in o["node_cost"] for v in row], "node_cost")

    # summary and options as the program writes them.
    summary = {k: v for k, v in program.summary.items() if k != "type"}
    assert list(res.summary) == list(summary)
    for key, value in summary.items():
        if isinstance(value, list):
            assert_same(res.summary[key], value, key)
        elif isinstance(value, dict):
            assert res.summary[key].keys() == value.keys()
            assert_same(res.summary[key].values(), value.values(), key)
        elif isinstance(value, float) or value is None:
            assert_same([res.summary[key]], [value], key)
        else:
            assert res.summary[key] == value, key
    for key, value in reported[0]["options"].items() if reported else ():
        if key not in ("f", "json", "csv"):
            assert res.options[key] == value, key

    # sens and node_sens: every derivative of every position, figure and reported run.
    if options.get("sens", 0) == 0:
        assert res.sens is None and res.node_sens is None
    else:
        inputs = ["per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "P"]
        rows = [(o, f, figure, k) for o in reported for f in o["flows"]
                for figure in ("CF", "PEP", "PACK") if figure in f["sens"]
                for k in range(len(f["path"]))]
        assert len(rows) > 0 and len(res.sens) == len(rows)
        assert list(res.sens.columns) == (["kept"] if kept else []) + [
            "run", "flow", "position", "figure"] + inputs
        assert res.sens["figure"].tolist() == [figure for _, _, figure, _ in rows]
        assert res.sens["position"].tolist() == [k for _, _, _, k in rows]
        for field in inputs:
            assert_same(res.sens[field], [f["sens"][figure][field][k] for _, f, figure, k in rows],
                        field)
        assert res.node_sens.shape == (len(reported), 20, 20)
        assert_same(res.node_sens.ravel(),
                    [v for o in reported for row in o["node_sens"] for v in row], "node_sens")

    # sim: every figure of every flow of every simulated run.
    if options.get("sim", 0) == 0:
        assert res.sim is None
        return
    figures = [(o, s, q)
               for o in reported for s in o["sim"]["flows"] for q in ("CF", "PEP", "PACK")]
    assert len(res.sim) == len(figures)
    if kept:
        assert res.sim["kept"].tolist() == [o["kept"] for o, _, _ in figures]
    assert res.sim["run"].tolist() == [o["sim"]["run"] for o, _, _ in figures]
    assert res.sim["packets"].tolist() == [o["sim"]["packets"] for o, _, _ in figures]
    assert res.sim["flow"].tolist() == [s["flow"] for _, s, _ in figures]
    assert res.sim["samples"].tolist() == [s["samples"] for _, s, _ in figures]
    assert res.sim["quantity"].tolist() == [q for _, _, q in figures]
    for field in ("analytical", "mean", "ciLow", "ciHigh", "z"):
        assert_same(res.sim[field], [s[q][field] for _, s, q in figures], field)
    for field in ("agrees", "compared"):
        assert res.sim[field].tolist() == [s[q][field] for _, s, q in figures], field


def test_tables_equal_the_result_of_the_captured_text():
    # Result(json_lines, csv) reads the captured text; run() takes the tables straight from the
    # run. Both give the same columns, dtypes and bits.
    for options in ({"C": 2, "cs": 2, "sens": 1, "mo": 1, "r": 3, "sim": 40},
                    {"C": 4, "cs": 1, "r": 3, "sens": 1, "fai": 2},
                    {"r": 2, "cc": 1, "i": 1, "fai": 1, "th": 3, "cp": 7, "b": 1e300}):
        direct = velmora.run(EXAMPLE_FLOWS, **options)
        status, _, json_lines, csv = velmora._core.invoke(
            ["-f", EXAMPLE_FLOWS] + command_line(options))
        assert status == 0
        text = velmora.Result(json_lines, csv)
        for name in ("flows", "runs", "path", "sim", "sens"):
            assert_frames_same(getattr(direct, name), getattr(text, name), name)
        for name in ("node_cost", "node_sens"):
            a, b = getattr(direct, name), getattr(text, name)
            assert (a is None) == (b is None), name
            if a is not None:
                assert a.shape == b.shape and a.dtype == b.dtype, name
                assert_same(a.ravel(), b.ravel(), name)
        assert repr(direct.summary) == repr(text.summary)
        assert direct.options == text.options


def test_a_results_arrays_outlive_the_call_and_later_calls():
    # The arrays own what the call gathered: neither freed nor written over by the next calls.
    first = velmora.run(EXAMPLE_FLOWS, C=4, cs=1, r=3, sens=1)
    node_cost, node_sens = first.node_cost.copy(), first.node_sens.copy()
    path = first.path.copy()
    for _ in range(3):
        other = velmora.run(SHARED, C=2, cs=2, r=5, sens=1, mo=1)
    assert not np.array_equal(other.node_cost[0], node_cost[0])
    assert_same(first.node_cost.ravel(), node_cost.ravel(), "node_cost")
    assert_same(first.node_sens.ravel(), node_sens.ravel(), "node_sens")
    assert first.path.equals(path)


def test_flow_file_text_and_path_give_the_same_tables(tmp_path):
    path = tmp_path / "shared.in"
    path.write_text(SHARED)
    by_path = velmora.run(path, C=2, cs=1, r=2)
    by_text = velmora.run(SHARED, C=2, cs=1, r=2)
    by_bytes = velmora.run(SHARED.encode(), C=2, cs=1, r=2)
    assert by_path.options["f"] == str(path)
    for other in (by_text, by_bytes):
        assert other.options["f"] == "<flow file text>"
        assert by_path.flows.equals(other.flows)
        assert by_path.path.equals(other.path)
        assert np.array_equal(by_path.node_cost, other.node_cost)
        assert by_path.runs.equals(other.runs)


def test_defaults_are_the_programs():
    # The options the program reports for a run without options are the module's defaults, and
    # run() shows them in its signature and its help text.
    program = Program(["-f", EXAMPLE_FLOWS])
    reported = program.reported[0]["options"]
    signature = inspect.signature(velmora.run).parameters
    assert list(signature)[0] == "flows"
    for key, (default, _) in velmora.OPTIONS.items():
        # ci, csvprov and P are in the program's record only when they are given, so that a
        # record without them stays as it was.
        if key in ("ci", "csvprov", "P"):
            assert key not in reported
        else:
            assert reported[key] == default, key
        assert signature[key].default == default, key
        assert f"    {key} " in velmora.run.__doc__
    assert set(reported) - set(velmora.OPTIONS) == {"f", "json", "csv"}
    assert velmora.run(EXAMPLE_FLOWS, ci=0.5, r=12).options["ci"] == 0.5


def test_type_stub_lists_the_options_with_their_defaults():
    # The stub is written by hand; the program's option table is the reference. A row added to
    # the table (src/args.cpp) needs its keyword in run(), runs() and sweep() of the stub, in the
    # table's order, with the type and default given here.
    stub = os.path.join(SOURCE_DIR, "src", "python", "velmora", "__init__.pyi")
    tree = ast.parse(open(stub).read())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    table = {o["key"]: o for o in velmora._core.options()}
    types = {"int": "int", "switch": "int", "real": "float",
             "text": "Union[str, os.PathLike[str]]"}
    # The P table is a file or a table of positions.
    own = {"P": "Union[str, os.PathLike[str], np.ndarray, pd.DataFrame]"}
    wanted = [f"{k}: {own.get(k, types[table[k]['value']])} = {d!r}"
              for k, (d, _) in velmora.OPTIONS.items()]
    for name in ("run", "runs", "sweep"):
        args = functions[name].args
        listed = [f"{a.arg}: {ast.unparse(a.annotation)} = {ast.unparse(d)}"
                  for a, d in zip(args.kwonlyargs, args.kw_defaults)]
        missing = [w for w in wanted if w not in listed]
        assert not missing, f"__init__.pyi: {name}() lacks {', '.join(missing)}"
        assert listed == wanted, f"__init__.pyi: {name}() lists the options out of order"
        assert ast.get_docstring(functions[name])


def test_the_options_are_the_programs_table():
    # Every option of an invocation is a keyword of run() unless run() gives it otherwise (f is
    # its first argument, json and csv are what it captures); the defaults and meanings are the
    # program's, and the order is the JSON options record's.
    table = velmora._core.options()
    program = Program(["-f", EXAMPLE_FLOWS])
    # ci, csvprov and P are recorded only when they are given.
    given = ("ci", "csvprov", "P")
    assert [o["key"] for o in table if o["key"] not in given] == list(
        program.reported[0]["options"])
    with_ci = Program(["-f", EXAMPLE_FLOWS, "-ci", "0.5", "-r", "3", "-csvprov", "1"])
    assert [o["key"] for o in table if o["key"] != "P"] == list(with_ci.reported[0]["options"])
    assert list(velmora.OPTIONS) == [o["key"] for o in table
                                     if o["key"] != "f" and not o["captured"]]
    assert {o["key"] for o in table if o["captured"]} == {"json", "csv"}
    for o in table:
        assert o["option"] == "-" + o["key"]
        assert o["value"] in ("text", "int", "switch", "real"), o
        assert o["meaning"], o
        if o["key"] in velmora.OPTIONS:
            assert velmora.OPTIONS[o["key"]] == (o["default"], o["meaning"])


def test_unknown_option_is_a_type_error():
    with pytest.raises(TypeError, match="unknown option 'Cx'"):
        velmora.run(EXAMPLE_FLOWS, Cx=4)
    with pytest.raises(TypeError):
        velmora.run(EXAMPLE_FLOWS, C=[4])


def test_provenance_names_the_build_the_evaluation_and_the_flow_files_digest(tmp_path):
    # The flow file's SHA-256 is that of its bytes (a byte changed changes it), the evaluation
    # follows ref, and the rest is the program's own, as its -json file records it.
    import hashlib
    flows = tmp_path / "flows.in"
    text = open(EXAMPLE_FLOWS, "rb").read()
    for content, ref, evaluation in ((text, 0, "fast"), (text.replace(b"0.1", b"0.2", 1), 1,
                                                          "literal")):
        flows.write_bytes(content)
        p = velmora.run(str(flows), ref=ref, i=20).provenance
        assert p["evaluation"] == evaluation
        assert p["flow_files"] == [{"name": str(flows),
                                    "sha256": hashlib.sha256(content).hexdigest()}]
        program = Program(["-f", str(flows), "-ref", str(ref), "-i", "20"])
        recorded = next(o for o in program.objects if o["type"] == "provenance")
        assert {k: v for k, v in recorded.items() if k not in ("type", "started")} == \
            {k: v for k, v in p.items() if k != "started"}
    # A flow file given as text is named as such.
    named = velmora.run(ONE_HOP).provenance["flow_files"]
    assert [f["name"] for f in named] == [velmora._FlowFile.TEXT_NAME]
    assert named[0]["sha256"] == hashlib.sha256(ONE_HOP.encode()).hexdigest()
    # A sweep's table carries the sweep's, with the points file's digest and the command.
    points = [{"C": 0}, {"C": 2}]
    sweep = velmora.sweep(points, EXAMPLE_FLOWS, i=20).attrs["provenance"]
    assert sweep["flow_files"][0]["sha256"] == hashlib.sha256(text).hexdigest()
    assert sweep["points_file"]["sha256"] == \
        hashlib.sha256(velmora._points_csv(velmora._points_table(points))).hexdigest()
    assert sweep["command"][-2:] == ["-csv", "-"]
