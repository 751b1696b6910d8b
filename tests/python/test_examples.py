"""examples/policies.py runs on the module and draws its figure from the program's figures."""

import io
import os
import subprocess
import sys

import pandas as pd

import velmora
from conftest import EXAMPLE_FLOWS, SOURCE_DIR


def test_policies_example_draws_the_programs_figures(tmp_path):
    out = tmp_path / "policies.png"
    p = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "examples", "policies.py"),
                        "--runs", "3", "--caches", "0,4", "--iterations", "50", "--out", str(out)],
                       stdout=subprocess.PIPE, check=True)
    with open(out, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    text = p.stdout.decode()
    table = pd.read_csv(io.StringIO(text[:text.index("wrote ")]), sep=r"\s+")
    assert sorted(table.cp.unique()) == [0, 1, 3, 4, 5, 6, 7]
    assert sorted(table.C.unique()) == [0, 4]
    for row in table.itertuples():
        res = velmora.run(EXAMPLE_FLOWS, C=row.C, cp=row.cp, cs=1, r=3, i=50, rs=1)
        # The table prints six decimals.
        assert abs(row.CF - res.summary["CF_mean"]) < 5e-7 * max(1, abs(row.CF))
        assert abs(row.PEP - res.flows["PEP"].mean()) < 5e-7
