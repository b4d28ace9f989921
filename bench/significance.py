"""The paired significance tests at the field's size, beside what a researcher
would otherwise run.

Per-query values of a baseline and of runs on QUERIES queries, CELLS (run,
measure) cells: a third P@10's (tenths), a third nDCG-like (any value in
[0, 1]), a third RR's (1/rank); each run is the baseline with a small effect
of its own, so that the p-values spread from about 1 to far below 0.05. Times,
side by side, each callable in turn per repetition, the best CPU time over
the repetitions (the machine is shared: read the ratios):

- the randomization test, PERMUTATIONS sign vectors against every cell at
  once, beside the obvious NumPy loop (the same sign vectors, a query at a
  time into every lane, each lane's sum left to right; its p-values can differ
  from ours where sums tie within rounding) and SciPy's
  `permutation_test(..., permutation_type="samples")`, a cell at a time (its
  own generator, and two-sided as twice the smaller one-sided p-value: its
  p-values agree within the sampling error; it takes most of the run's time);
- the t-test beside `scipy.stats.ttest_rel` on every cell at once (p-values
  within 1e-12 relative), and Wilcoxon's beside `scipy.stats.wilcoxon` a cell
  at a time (the same p-values);
- `compared`, the tests with the cells' figures and the tie-robust verdict,
  beside the test alone: what the verdict adds (its test runs again on the
  significant cells).

    python bench/significance.py [--queries N] [--cells N] [--permutations N] [--repeat N] [--json PATH]
"""

import argparse
import json
import math
import os
import time

import numpy as np
import scipy.stats

from vandrel import significance as sg


def make_cells(queries, cells):
    rng = np.random.default_rng(20261218)
    kind = np.arange(cells) % 3
    effect = rng.uniform(-0.03, 0.06, cells)

    def measure(raw):
        tenths = np.round(np.clip(raw, 0, 1) * 10) / 10
        rr = 1.0 / np.maximum(1, np.round(1 / np.clip(raw, 1e-3, 1)))
        return np.where(kind == 0, tenths, np.where(kind == 1, np.clip(raw, 0, 1), rr))

    latent = rng.uniform(0, 1, (queries, 1))
    base = measure(latent + rng.normal(0, 0.1, (queries, cells)))
    run = measure(latent + effect + rng.normal(0, 0.1, (queries, cells)))
    # Tie ranges: narrow on most queries, wide on a few, so some verdicts hold and some do not.
    spread = np.where(rng.random((queries, cells)) < 0.03, 0.1, 0.002)
    figures = [sg.PerQuery(v, np.clip(v - spread, 0, None), v + spread) for v in (base, run)]
    return base, run, figures


def numpy_loop(base, run, permutations, seed):
    """The randomization test as NumPy makes it obvious: the same sign vectors,
    each lane's sum formed left to right over the queries in ascending order."""
    d = run - base
    ordered = np.take_along_axis(d, np.lexsort((d, d == 0.0), axis=0), axis=0)
    observed = np.abs(ordered.sum(axis=0))
    hits = np.zeros(d.shape[1])
    for signs in sg.sign_vectors(d.shape[0], permutations, seed):
        sums = np.zeros((d.shape[1], signs.shape[1]))
        for row, vector in zip(ordered, signs):
            sums += row[:, np.newaxis] * vector
        hits += (np.abs(sums) >= observed[:, np.newaxis]).sum(axis=1)
    return (1 + hits) / (1 + permutations)


def scipy_permutation(base, run, permutations):
    d = run - base
    return np.array([
        scipy.stats.permutation_test((d[:, j],), lambda x, axis: np.sum(x, axis=axis), vectorized=True,
                                     permutation_type="samples", n_resamples=permutations,
                                     random_state=np.random.default_rng(j)).pvalue
        for j in range(d.shape[1])])


def scipy_wilcoxon(base, run):
    d = run - base
    return np.array([scipy.stats.wilcoxon(d[:, j], zero_method="wilcox", correction=False).pvalue
                     if d[:, j].any() else 1.0 for j in range(d.shape[1])])


def timed(fns, repeat):
    """{name: (best CPU seconds, best wall seconds, result)}, each callable in turn per repetition."""
    cpu = {name: math.inf for name in fns}
    wall = dict(cpu)
    results = {}
    for _ in range(repeat):
        for name, fn in fns.items():
            c0, w0 = time.process_time(), time.perf_counter()
            results[name] = fn()
            cpu[name] = min(cpu[name], time.process_time() - c0)
            wall[name] = min(wall[name], time.perf_counter() - w0)
    return {name: (cpu[name], wall[name], results[name]) for name in fns}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--cells", type=int, default=30)
    p.add_argument("--permutations", type=int, default=10_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--json", metavar="PATH")
    args = p.parse_args()
    q, c, n_perm = args.queries, args.cells, args.permutations
    base, run, figures = make_cells(q, c)
    randomization = sg.Procedure(test="randomization", permutations=n_perm)
    rows = []

    def row(case, times, ours, anchor, agrees):
        cpu, wall, _ = times[ours]
        a_cpu, a_wall, _ = times[anchor]
        rows.append({"case": case, "ours": ours, "ours_cpu_s": cpu, "ours_wall_s": wall, "anchor": anchor,
                     "anchor_cpu_s": a_cpu, "anchor_wall_s": a_wall, "cpu_ratio": a_cpu / cpu, "agrees": agrees})

    t = timed({"randomization": lambda: sg.paired(base, run, randomization).p_value,
               "numpy loop": lambda: numpy_loop(base, run, n_perm, 0),
               "scipy permutation_test": lambda: scipy_permutation(base, run, n_perm)}, args.repeat)
    ours = t["randomization"][2]
    differ = int(np.count_nonzero(ours != t["numpy loop"][2]))
    row("randomization", t, "randomization", "numpy loop", f"{differ} of {c} p-values differ")
    # SciPy doubles the smaller one-sided p-value, an estimate of variance 2p(1 - p/2)/n; ours, of
    # p(1 - p)/n. Four standard errors of their difference, and a step of each.
    allowed = 4 * np.sqrt((ours * (1 - ours) + 2 * ours * (1 - ours / 2)) / n_perm) + 2 / n_perm
    worst = float(np.max(np.abs(ours - t["scipy permutation_test"][2]) - allowed))
    row("randomization", t, "randomization", "scipy permutation_test",
        "within sampling error" if worst <= 0 else f"beyond sampling error by {worst:.2g}")

    t = timed({"t": lambda: sg.paired(base, run).p_value,
               "scipy ttest_rel": lambda: scipy.stats.ttest_rel(run, base).pvalue,
               "wilcoxon": lambda: sg.paired(base, run, sg.Procedure(test="wilcoxon")).p_value,
               "scipy wilcoxon": lambda: scipy_wilcoxon(base, run)}, args.repeat)
    relative = float(np.max(np.abs(t["t"][2] - t["scipy ttest_rel"][2]) / t["scipy ttest_rel"][2]))
    row("t-test", t, "t", "scipy ttest_rel", f"largest relative difference {relative:.2g}")
    row("wilcoxon", t, "wilcoxon", "scipy wilcoxon",
        "yes" if (t["wilcoxon"][2] == t["scipy wilcoxon"][2]).all() else "no")

    for name, procedure in (("t", sg.Procedure()), ("randomization", randomization)):
        t = timed({"compared": lambda: sg.compared(*figures, procedure),
                   "test alone": lambda: sg.paired(base, run, procedure)}, args.repeat)
        verdicts = sum(cell.verdict is not None for cell in t["compared"][2])
        robust = sum(cell.verdict is not None and cell.verdict.tie_robust for cell in t["compared"][2])
        row(f"{name}: cells and verdict", t, "compared", "test alone",
            f"{verdicts} of {c} significant, {robust} tie-robust")

    print(f"{q} queries x {c} cells, {n_perm} sign vectors; load average {os.getloadavg()[0]:.1f}; "
          "best CPU (wall) seconds of each over the repetitions")
    for r in rows:
        print(f"{r['case']:<30} {r['ours']:<14} {r['ours_cpu_s']:8.4f} ({r['ours_wall_s']:.4f})  "
              f"{r['anchor']:<24} {r['anchor_cpu_s']:8.4f} ({r['anchor_wall_s']:.4f})  "
              f"x{r['cpu_ratio']:<7.2f} {r['agrees']}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"queries": q, "cells": c, "permutations": n_perm, "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
