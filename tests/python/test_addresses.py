"""Values of the flow file set by address from Python: run(), runs() and sweep() with values=
and address columns give, to the last bit, what a flow file written with the resulting values
gives; addresses() lists a file's values and legs() its leg records, with the path positions
each appends; an address or a value that does not read raises velmora.Error with the program's
message."""

import pandas as pd
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, assert_frames_same

# Two flows; leg 1 of flow 0 leads to the flow's current end and appends no hop, yet it counts.
LEGS = [
    ("0 4 2", [("30000", [0.1, 0.05, 0.05, 0.05, 0.05, 0.5]),
               ("30000", [0.3, 0.3, 0.3, 0.3, 0.3, 0.9]),
               ("30003", [0.2, 0.1, 0.1, 0.15, 0.05, 0.5])]),
    ("50005 8 4", [("50000", [0.15, 0.1, 0.1, 0.1, 0.1, 1.0])]),
]
FIELDS = ("per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "cache_weight")


def flow_text(changes=None):
    """The flow file of LEGS, with the values changes[(flow, leg, field)] in place of its own."""
    changes = changes or {}
    lines = [str(len(LEGS))]
    for f, (header, legs) in enumerate(LEGS):
        lines.append(f"{header} {len(legs)}")
        for k, (dest, values) in enumerate(legs):
            shown = [repr(changes.get((f, k, name), v)) for name, v in zip(FIELDS, values)]
            lines.append(" ".join([dest] + shown))
    return "\n".join(lines) + "\n"


FLOWS = flow_text()

# Every field takes part: the weights from the file, EAR packets, the final acknowledgement.
OPTIONS = dict(C=4, cp=2, cs=1, ear=1, fai=3, r=3, rs=7, sens=1)

# (values, the changed values of the written file)
CASES = [
    ({"flow0.leg2.per_data": 0.4}, {(0, 2, "per_data"): 0.4}),
    ({"*.per_nack": 0.2, "flow1.leg0.per_nack": 0.05},
     {(0, 0, "per_nack"): 0.2, (0, 1, "per_nack"): 0.2, (0, 2, "per_nack"): 0.2,
      (1, 0, "per_nack"): 0.05}),
    ({"*.per_data*": 1.5, "flow0.leg0.per_MAC_ack": 0.0},
     {(0, 0, "per_data"): 0.1 * 1.5, (0, 1, "per_data"): 0.3 * 1.5,
      (0, 2, "per_data"): 0.2 * 1.5, (1, 0, "per_data"): 0.15 * 1.5,
      (0, 0, "per_MAC_ack"): 0.0}),
    ({"flow0.leg0.cache_weight": 0.25, "*.cache_weight*": 3.0, "flow1.leg0.per_ack": 0.5},
     {(0, 0, "cache_weight"): 0.25 * 3, (0, 1, "cache_weight"): 0.9 * 3,
      (0, 2, "cache_weight"): 0.5 * 3, (1, 0, "cache_weight"): 1.0 * 3,
      (1, 0, "per_ack"): 0.5}),
]


def assert_results_same(a, b, what):
    for table in ("flows", "path", "runs", "sens"):
        assert_frames_same(getattr(a, table), getattr(b, table), f"{what}.{table}")


@pytest.mark.parametrize("values,changes", CASES, ids=[", ".join(c[0]) for c in CASES])
def test_values_give_what_the_written_file_gives(values, changes):
    written = velmora.run(flow_text(changes), **OPTIONS)
    addressed = velmora.run(FLOWS, values, **OPTIONS)
    assert_results_same(addressed, written, "run")
    assert addressed.options["values"] == values
    assert "values" not in written.options
    # The settings change what the file alone gives.
    assert not velmora.run(FLOWS, **OPTIONS).flows.CF.equals(written.flows.CF)
    streamed = list(velmora.runs(FLOWS, values=values, **OPTIONS))
    for k, result in enumerate(streamed):
        assert_frames_same(result.flows, written.flows[written.flows.run == k].reset_index(
            drop=True), f"runs() run {k}")
    # addresses() shows the values the settings make.
    listed = velmora.addresses(FLOWS, values).set_index("address").value
    for (f, k, name), v in changes.items():
        assert listed[f"flow{f}.leg{k}.{name}"] == v


def test_a_sweeps_address_columns_set_the_points_values():
    columns = ["C", "flow0.leg2.per_data", "*.per_nack*", "flow1.leg0.per_nack"]
    # The second point's factor applies to the value its leg column sets.
    points = pd.DataFrame([[4, 0.4, 1.0, 0.1], [4, 0.2, 2.0, 0.05]], columns=columns)
    changes = [{(0, 2, "per_data"): 0.4},
               {(0, 0, "per_nack"): 0.05 * 2, (0, 1, "per_nack"): 0.3 * 2,
                (0, 2, "per_nack"): 0.1 * 2, (1, 0, "per_nack"): 0.05 * 2}]
    options = {k: v for k, v in OPTIONS.items() if k not in ("C", "sens")}
    for j in (1, 2):
        table = velmora.sweep(points, FLOWS, j=j, **options)
        assert list(table.columns[:5]) == ["point"] + columns
        for point in range(2):
            written = velmora.run(flow_text(changes[point]), C=4, **options).flows
            rows = table[table.point == point][list(written.columns)].reset_index(drop=True)
            assert_frames_same(rows, written, f"point {point}, j={j}")
    # values= holds for every point, and a point's column takes precedence.
    both = velmora.sweep(pd.DataFrame({"flow0.leg2.per_data": [0.4]}), FLOWS,
                         values={"flow0.leg2.per_data": 0.3, "*.per_ear": 0.125}, **options)
    written = velmora.run(flow_text({(0, 2, "per_data"): 0.4, (0, 0, "per_ear"): 0.125,
                                     (0, 1, "per_ear"): 0.125, (0, 2, "per_ear"): 0.125,
                                     (1, 0, "per_ear"): 0.125}), **options).flows
    assert_frames_same(both[list(written.columns)], written, "values= with a column")


def test_addresses_lists_every_field_of_every_leg_then_the_factors():
    listed = velmora.addresses(FLOWS)
    assert list(listed.columns) == ["address", "value", "low", "high"]
    legs = [(f, k, name, v) for f, (_, records) in enumerate(LEGS)
            for k, (_, values) in enumerate(records) for name, v in zip(FIELDS, values)]
    assert listed.address.tolist() == [f"flow{f}.leg{k}.{n}" for f, k, n, _ in legs] + [
        f"*.{n}*" for n in FIELDS]
    assert listed.value.tolist() == [v for *_, v in legs] + [1.0] * len(FIELDS)
    rates = ~listed.address.str.contains("cache_weight")
    assert (listed.low == 0).all()
    assert (listed.high[rates & ~listed.address.str.startswith("*")] == 1).all()
    assert (listed.high[~rates] > 1e300).all()
    # The legs' walks: three hops, none (to the flow's current end), three; five.
    walked = velmora.legs(FLOWS)
    assert walked[["flow", "leg", "x", "y", "first", "hops"]].values.tolist() == [
        [0, 0, 3, 0, 1, 3], [0, 1, 3, 0, 4, 0], [0, 2, 3, 3, 4, 3], [1, 0, 5, 0, 1, 5]]
    # Every listed address reads back: setting each to its value changes nothing.
    same = velmora.run(FLOWS, dict(zip(listed.address, listed.value)), **OPTIONS)
    assert_results_same(same, velmora.run(FLOWS, **OPTIONS), "every address at its value")


# (values, status, message)
REFUSED = [
    ({"flow0.leg0.per_dat": 0.1}, 255, "Error: invalid address flow0.leg0.per_dat: its field is "
     "none of per_data, per_ear, per_nack, per_ack, per_MAC_ack or cache_weight"),
    ({"C": 4}, 255, "Error: invalid address C: an address is flowF.legL.KIND, *.KIND or *.KIND* "
     "(F and L counted from 0)"),
    ({"flow0.leg0.per_data\0": 0.1}, 255, "Error: invalid address flow0.leg0.per_data\\x00: an "
     "address is flowF.legL.KIND, *.KIND or *.KIND* (F and L counted from 0)"),
    ({"flow0.leg0.per_data": 1.5}, 255,
     "Error: invalid flow0.leg0.per_data value =1.500000: from 0 to 1"),
    ({"*.cache_weight": float("inf")}, 255,
     "Error: invalid *.cache_weight value =inf: a finite number >= 0"),
    ({"flow0.leg0.per_data": "0.1"}, 255,
     "Error: option flow0.leg0.per_data='0.1': a number is wanted, not a text"),
    ({"*.per_data*": 4}, 255, "Error: invalid *.per_data* value =4: it makes "
     "flow0.leg1.per_data 1.2, which is not from 0 to 1"),
    ({"flow0.leg3.per_data": 0.1}, 255,
     "Error: flow0.leg3.per_data names no value of <flow file text>: flow 0 has 3 legs"),
]


@pytest.mark.parametrize("values,status,message", REFUSED, ids=[repr(c[0]) for c in REFUSED])
def test_addresses_and_values_that_do_not_read_are_refused(values, status, message):
    for call in (lambda: velmora.run(FLOWS, values), lambda: velmora.addresses(FLOWS, values)):
        with pytest.raises(velmora.Error) as e:
            call()
        assert (e.value.status, e.value.message) == (status, message)
    # A sweep refuses it for the command line, or for its first point once the file is read.
    with pytest.raises(velmora.Error) as e:
        velmora.sweep([{"C": 0}], FLOWS, values=values)
    assert e.value.status == status
    assert e.value.message in (message, "Error: point 0 (line 2 of <points>): " + message[7:])
    with pytest.raises(TypeError):
        velmora.run(FLOWS, [("flow0.leg0.per_data", 0.1)])


def test_legs_give_each_path_position_the_leg_whose_values_it_reads():
    table = velmora.legs(EXAMPLE_FLOWS, {"*.per_data*": 0.5})
    listed = velmora.addresses(EXAMPLE_FLOWS, {"*.per_data*": 0.5}).set_index("address").value
    for row in table.itertuples():
        for name in FIELDS:
            assert getattr(row, name) == listed[f"flow{row.flow}.leg{row.leg}.{name}"]
    # Several runs, new paths each; flow 2 comes back to a node it has passed.
    result = velmora.run(EXAMPLE_FLOWS, {"*.per_data*": 0.5}, r=4, rs=3, sens=1)
    for (run, flow), path in result.path.groupby(["run", "flow"]):
        own = table[table.flow == flow]
        assert len(path) == 1 + own.hops.sum()
        appended = {}
        for row in own.itertuples():
            for position in range(row.first, row.first + row.hops):
                appended[position] = row
        first_visit = {}
        for p in path.itertuples():
            first_visit.setdefault((p.x, p.y), p.position)
            if p.position == 0:
                continue
            leg = appended[first_visit[(p.x, p.y)]]
            assert (p.per_data, p.per_nack) == (leg.per_data, leg.per_nack), (run, flow, p)
        # The walk ends each leg at its waypoint.
        for row in own[own.hops > 0].itertuples():
            end = path[path.position == row.first + row.hops - 1].iloc[0]
            assert (end.x, end.y) == (row.x, row.y)


def test_a_positions_derivative_summed_over_its_legs_positions_is_the_addresss():
    # The derivative of flow 2's CF with respect to one leg's data error rate, and to the factor
    # on every leg's, from sens=1 as the studies page sums it, against central differences of
    # runs with the addressed values.
    options = dict(C=2, cs=1, rs=5)
    result = velmora.run(EXAMPLE_FLOWS, sens=1, **options)
    table = velmora.legs(EXAMPLE_FLOWS)
    sens = result.sens[(result.sens.flow == 2) & (result.sens.figure == "CF")]
    path = result.path[result.path.flow == 2].set_index("position")
    first_visit = {}
    for p in path.itertuples():
        first_visit.setdefault((p.x, p.y), p.Index)
    leg = table[(table.flow == 2) & (table.leg == 1)].iloc[0]
    appended = range(int(leg["first"]), int(leg["first"] + leg["hops"]))
    reads_leg = [first_visit[(path.x[m], path.y[m])] in appended for m in sens.position]
    by_sens = {"flow2.leg1.per_data": sens.per_data[reads_leg].sum(),
               "*.per_data*": (sens.per_data * path.per_data[sens.position].to_numpy()).sum()}
    at = {"flow2.leg1.per_data": leg["per_data"], "*.per_data*": 1.0}
    h = 1e-6
    for address, derivative in by_sens.items():
        cf = [velmora.run(EXAMPLE_FLOWS, {address: at[address] + d}, **options).flows.CF[2]
              for d in (-h, h)]
        assert derivative == pytest.approx((cf[1] - cf[0]) / (2 * h), rel=1e-5), address
