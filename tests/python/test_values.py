"""Values the module turns into command-line text: each option takes what its field in the
program holds (from the program's option table), and any other value raises velmora.Error
before the program could read it as something else (C=1e16 read as 1, a NaN cell as 0)."""

import math

import numpy as np
import pandas as pd
import pytest

import velmora
from conftest import EXAMPLE_FLOWS, ONE_HOP

INT_MAX = 2 ** 31 - 1

# (options, exit status of the refusal, a piece of its message, a TypeError too)
BAD = [
    ({"C": 1e16}, 254, "C=1e+16 is not an integer from -2147483648 to 2147483647", False),
    ({"r": 1e16}, 252, "r=1e+16 is not an integer", False),
    ({"C": 1e30}, 254, "C=1e+30 is not an integer", False),
    ({"C": math.inf}, 254, "C=inf is not an integer", False),
    ({"C": -math.inf}, 254, "C=-inf is not an integer", False),
    ({"C": math.nan}, 254, "C=nan is not an integer", False),
    ({"C": 2.5}, 254, "C=2.5 is not an integer", False),
    ({"C": INT_MAX + 1}, 254, "C=2147483648 is not an integer from", False),
    ({"rs": -2 ** 31 - 1}, 255, "rs=-2147483649 is not an integer from", False),
    ({"i": np.int64(2 ** 40)}, 252, "is not an integer from", False),
    ({"cp": np.float32(1.5)}, 253, "is not an integer", False),
    ({"r": "1e3"}, 252, "r='1e3': a number is wanted, not a text", True),
    ({"r": "many"}, 252, "r='many': a number is wanted, not a text", True),
    ({"mo": "1"}, 255, "mo='1': a number is wanted", True),
    ({"a": "2"}, 253, "a='2': a number is wanted", True),
    ({"C": [4]}, 254, "C=[4]: list is not a number or a text", True),
    ({"o": "out\0evil"}, 255, "a text without NUL bytes is wanted", False),
    ({"svg": 3}, 255, "svg=3: a text is wanted", True),
]


@pytest.mark.parametrize("options,status,message,type_error", BAD,
                         ids=[repr(c[0]) for c in BAD])
def test_a_value_the_program_would_misread_is_refused(options, status, message, type_error,
                                                      tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(velmora.Error) as raised:
        velmora.run(EXAMPLE_FLOWS, **options)
    assert raised.value.status == status
    assert raised.value.message.startswith("Error: option ")
    assert message in raised.value.message
    assert isinstance(raised.value, TypeError) == type_error
    # Nothing was run: no output file of that name or of its first part.
    assert list(tmp_path.iterdir()) == []


def test_values_that_are_what_the_field_holds_give_the_same_run():
    # Integral floats, numpy numbers and booleans are the integers they stand for; a real
    # option's value reads back as the same double.
    plain = velmora.run(ONE_HOP, C=4, cs=1, r=3, i=40, mo=1, a=0.1, cp=7)
    for other in (dict(C=4.0, cs=np.int8(1), r=np.float64(3), i=40, mo=True, a=0.1, cp=7.0),
                  dict(C=np.int64(4), cs=1.0, r=3, i=np.uint16(40), mo=1, a=np.float64(0.1),
                       cp=np.int32(7))):
        result = velmora.run(ONE_HOP, **other)
        assert result.options == plain.options
        assert result.flows.equals(plain.flows)
    # The largest int is taken as it is, not refused.
    assert velmora.run(ONE_HOP, rs=INT_MAX).options["rs"] == INT_MAX


def test_a_missing_or_misread_cell_of_a_sweep_is_refused_with_its_point_and_column():
    cases = [
        (pd.DataFrame({"C": [0, None, 4], "cs": [1, 1, 1]}), EXAMPLE_FLOWS, 3,
         "Error: point 1, column C: no value (NaN)"),
        (pd.DataFrame({"C": [0, 2], "a": [1.0, np.nan], "cp": [7, 7]}), EXAMPLE_FLOWS, 3,
         "Error: point 1, column a: no value (NaN)"),
        ([{"C": 0, "rs": 1}, {"C": "2", "rs": 1}], EXAMPLE_FLOWS, 254,
         "Error: point 1, option C='2': a number is wanted, not a text"),
        ([{"C": 1e16}], EXAMPLE_FLOWS, 254, "Error: point 0, option C=1e+16 is not an integer"),
        ([{"f": EXAMPLE_FLOWS + "\0x"}], None, 255, "Error: point 0, option f="),
    ]
    for points, flows, status, message in cases:
        with pytest.raises(velmora.Error) as raised:
            velmora.sweep(points, flows, i=10)
        assert raised.value.status == status, message
        assert raised.value.message.startswith(message), raised.value.message
    # A column of integers that pandas holds as floats (it held a NaN elsewhere) is read as the
    # integers: the same table as the integers themselves.
    as_floats = velmora.sweep(pd.DataFrame({"C": [0.0, 4.0], "cs": [1.0, 1.0]}), ONE_HOP, i=10)
    as_ints = velmora.sweep(pd.DataFrame({"C": [0, 4], "cs": [1, 1]}), ONE_HOP, i=10)
    assert as_floats.equals(as_ints)
    assert as_ints["C"].tolist() == [0, 4]
