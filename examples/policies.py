#!/usr/bin/env python3
"""Cache placement policies compared over cache sizes, drawn as a paper's figure.

For every policy and cache size, velmora evaluates the flow file over many runs (new random paths
in each). Panel (a) shows the mean CF over the runs (each run's CF being the mean over its flows)
with its Student's t 95% confidence interval, as the program's summary gives it; panel (b) the
same mean relative to the uniform policy's at that cache size; panel (c) the mean end-to-end
delivery probability PEP over all flows and runs. One seed serves every point, so the policies
that draw nothing themselves are evaluated on the same paths and (b) compares them run for run;
the random policy draws its weights from the same sequence as the paths, and so walks others.

    examples/policies.py              # examples/flows.in, -cs 1, 40 runs: docs/policies.png
    examples/policies.py --cs 2 --runs 100 --out policies-cs2.pdf

Needs the velmora module (built by the project's CMake into build/python, or installed) and
matplotlib; the picture is drawn without a display.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The module as the project's build leaves it, when it is not installed.
sys.path.insert(1, os.path.join(HERE, "..", "build", "python"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402
import pandas as pd  # noqa: E402

import velmora  # noqa: E402

# The placement policies shown, by -cp value, with their legend label and marker.
POLICIES = {
    0: ("uniform", "o"),
    3: ("increasing", "^"),
    4: ("decreasing", "v"),
    5: ("U shape", "s"),
    6: ("inverted U", "D"),
    7: ("PER$^a$ · length$^b$", "P"),
    1: ("random", "x"),
}
SHARING = {0: "proportional slots", 1: "compartmented binomial", 2: "probabilistic"}


def evaluate(flows, caches, runs, sharing, iterations, seed):
    """One row per policy and cache size: the mean CF with its interval and the mean PEP."""
    rows = []
    for cp in POLICIES:
        for c in caches:
            res = velmora.run(flows, C=c, cp=cp, cs=sharing, r=runs, i=iterations, rs=seed, j=0)
            low, high = res.summary["CF_ci95"]
            rows.append({"cp": cp, "C": c, "CF": res.summary["CF_mean"], "ci_low": low,
                         "ci_high": high, "PEP": res.flows["PEP"].mean()})
    return pd.DataFrame(rows)


def draw(table, title, out):
    plt.rcParams.update({"font.family": "serif", "font.size": 8, "axes.titlesize": 8,
                         "legend.fontsize": 7, "axes.grid": True, "grid.alpha": 0.3})
    fig, (cf, rel, pep) = plt.subplots(1, 3, figsize=(7.2, 2.7), constrained_layout=True)
    uniform = table[table.cp == 0].set_index("C").CF
    for cp, (label, marker) in POLICIES.items():
        t = table[table.cp == cp]
        style = {"marker": marker, "markersize": 3.5, "linewidth": 0.9, "label": label}
        cf.errorbar(t.C, t.CF, yerr=[t.CF - t.ci_low, t.ci_high - t.CF], capsize=1.5, **style)
        rel.plot(t.C, 100 * (t.CF.values / uniform.loc[t.C].values - 1), **style)
        pep.plot(t.C, t.PEP, **style)
    cf.set_yscale("log")
    cf.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    cf.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    cf.set_yticks([100, 200, 300, 500])
    panels = ((cf, "(a) mean CF", "transmissions per packet"),
              (rel, "(b) mean CF against uniform", "difference (%)"),
              (pep, "(c) mean PEP", "delivery probability"))
    caches = sorted(table.C.unique())
    for ax, name, ylabel in panels:
        ax.set_xscale("symlog", base=2, linthresh=1)
        ax.set_xticks(caches)
        ax.set_xticklabels([str(c) for c in caches])
        ax.set_xlabel("cache size C (packets per node)")
        ax.set_ylabel(ylabel)
        ax.set_title(name, loc="left")
    pep.legend(title="cache policy", frameon=False, loc="lower right")
    fig.suptitle(title, fontsize=9)
    fig.savefig(out, dpi=160)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--flows", default=os.path.join(HERE, "flows.in"))
    parser.add_argument("--caches", default="0,1,2,4,8,16", help="cache sizes, comma-separated")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--cs", type=int, default=1, help="cache sharing model")
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "docs", "policies.png"))
    a = parser.parse_args()
    caches = [int(c) for c in a.caches.split(",")]
    table = evaluate(a.flows, caches, a.runs, a.cs, a.iterations, a.seed)
    print(table.to_string(index=False))
    title = (f"{os.path.basename(a.flows)}, {SHARING.get(a.cs, a.cs)} sharing, "
             f"{a.runs} runs per point, 95% intervals")
    draw(table, title, a.out)
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()
