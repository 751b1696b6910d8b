"""The P table from Python: a run's own path table fed back as P gives that run's tables to the
bit, an array of rows is the same table, and a table that does not fit is refused as the program
refuses it, named as the table."""

import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, SHARED, assert_frames_same


@pytest.mark.parametrize("options", [
    dict(C=4, cs=1, cp=0),
    dict(C=6, cs=2, cp=1, rs=3, sens=1),
    dict(C=3, cs=0, cp=5, fai=2),
    dict(C=8, cs=2, cp=7, a=1.0, b=0.5, sens=1),
])
def test_a_runs_own_path_table_gives_its_results(options):
    own = velmora.run(EXAMPLE_FLOWS, **options)
    fed = velmora.run(EXAMPLE_FLOWS, P=own.path, **options)
    for name in ("flows", "path", "runs", "sens"):
        assert_frames_same(getattr(fed, name), getattr(own, name), name)
    assert np.array_equal(fed.node_cost, own.node_cost)
    assert fed.summary == own.summary
    assert fed.options.pop("P") == "<P table>"
    assert fed.options == own.options


def test_an_array_of_rows_is_the_same_table_and_changes_the_figures():
    own = velmora.run(SHARED, C=2)
    inner = own.path[(own.path.position > 0) &
                     (own.path.position < own.path.groupby("flow").position.transform("max"))]
    rows = np.column_stack([inner.flow, inner.position, np.linspace(0, 1, len(inner))])
    text = velmora.p_table_text(rows)
    assert text.splitlines()[0] == f"{rows[0, 0]:.0f} {rows[0, 1]:.0f} 0.0"
    by_array = velmora.run(SHARED, C=2, P=rows)
    frame = pd.DataFrame(rows, columns=["flow", "position", "P"])
    by_frame = velmora.run(SHARED, C=2, P=frame)
    assert_frames_same(by_array.path, by_frame.path, "path")
    # The reported P are the table's, and the cost moves with them.
    shown = by_array.path.merge(frame, on=["flow", "position"], suffixes=("", "_table"))
    assert (shown.P == shown.P_table).all() and len(shown) == len(rows)
    assert by_array.summary["CF_mean"] != own.summary["CF_mean"]


@pytest.mark.parametrize("table, message", [
    (np.array([[0, 1, 1.5]]), " line 1: invalid P value =1.500000"),
    (np.array([[9, 1, 0.5]]), " line 1: flow 9 is not in the flow file (0 to 1)"),
    (np.zeros((0, 3)), ": position 1 of flow 0 has no P"),
])
def test_a_table_that_does_not_fit_is_refused(table, message):
    with pytest.raises(velmora.Error) as e:
        velmora.run(SHARED, P=table)
    assert e.value.message == "Error: P table <P table>" + message
    assert e.value.status == 4


def test_tables_that_are_no_tables_are_refused_before_the_run():
    with pytest.raises(ValueError, match="lacks P"):
        velmora.run(SHARED, P=pd.DataFrame({"flow": [0], "position": [1]}))
    with pytest.raises(ValueError, match="one run"):
        velmora.run(SHARED, P=velmora.run(SHARED, r=2).path)
    with pytest.raises(ValueError, match="not an integer"):
        velmora.p_table_text(np.array([[0, 1.5, 0.5]]))
