#!/usr/bin/env python3
"""Compares the derivatives of two JSON Lines files of the same job with -sens 1.

Usage: bench/sens_compare.py A.json B.json

Per figure (CF, PEP, PACK) of every flow, each derivative of B is compared with A's: the deviation
is taken relative to the flow's scale for that figure, the larger of the figure and of its largest
derivative in A (a derivative that cancels to nearly 0 carries the rounding of terms of that size),
as the test suite compares two ways of forming the same derivatives. Prints the number of
derivatives compared, how many differ in any bit, the largest relative deviation and where, and
whether node_sens is the same. Exits 1 if the files hold different runs or flows.
"""
import json
import math
import sys


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    a, b = load(sys.argv[1]), load(sys.argv[2])
    runs_a = [r for r in a if r.get("type") == "run"]
    runs_b = [r for r in b if r.get("type") == "run"]
    if len(runs_a) != len(runs_b):
        sys.exit("different runs")
    compared = differ = 0
    worst, where = 0.0, ""
    node_same = True
    for ra, rb in zip(runs_a, runs_b):
        if len(ra["flows"]) != len(rb["flows"]):
            sys.exit("different flows")
        node_same = node_same and ra.get("node_sens") == rb.get("node_sens")
        for fa, fb in zip(ra["flows"], rb["flows"]):
            sa, sb = fa.get("sens", {}), fb.get("sens", {})
            for fig in ("CF", "PEP", "PACK"):
                if fig not in sa:
                    continue
                value = fa.get(fig)
                scale = abs(value) if isinstance(value, float) and math.isfinite(value) else 0.0
                for column in sa[fig].values():
                    for x in column:
                        if x is not None:
                            scale = max(scale, abs(x))
                for name, column in sa[fig].items():
                    for h, (x, y) in enumerate(zip(column, sb[fig][name])):
                        compared += 1
                        if x == y:
                            continue
                        differ += 1
                        if x is None or y is None:
                            dev = math.inf
                        else:
                            dev = abs(x - y) / scale if scale > 0 else math.inf
                        if dev > worst:
                            worst = dev
                            where = "run %d flow %d d%s/d%s at %d: %r vs %r" % (
                                ra["run"], fa["flow"], fig, name, h, x, y)
    print("derivatives compared %d, differing %d, largest deviation %.3g of the scale%s" %
          (compared, differ, worst, " (" + where + ")" if where else ""))
    print("node_sens %s" % ("the same" if node_same else "differs"))


if __name__ == "__main__":
    main()
