"""Wall-clock timings of the ranking comparison metrics.

Kendall tau distance on shuffled identifiers beside scipy.stats.kendalltau on the
same data, and compare_top_k at growing k. Run from any directory with the
module installed:

    python bench/metrics_timing.py [--n 1000000] [--repeat 5]

Not part of the test suite; prints the best of --repeat runs for each case.
"""

import argparse
import time

import numpy as np

import _vandrel_native as m


def best_of(repeat, f):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(20240601)

    a = rng.permutation(args.n).astype(np.int32)
    b = rng.permutation(args.n).astype(np.int32)
    print(f"kendall on {args.n:,} shuffled identifiers, best of {args.repeat}")
    t, d = best_of(args.repeat, lambda: m.kendall_tau_distance(a, b))
    print(f"  _vandrel_native.kendall_tau_distance  {t * 1e3:9.1f} ms   distance {d!r}")
    try:
        from scipy.stats import kendalltau
    except ImportError:
        print("  scipy.stats.kendalltau                 (scipy not installed)")
    else:
        # scipy pairs x[i] with y[i], so it gets each identifier's position in a and
        # in b; on distinct identifiers its tau is then 1 - 2 * distance.
        pos_a = np.argsort(a).astype(np.int32)
        pos_b = np.argsort(b).astype(np.int32)
        t, res = best_of(args.repeat, lambda: kendalltau(pos_a, pos_b))
        print(f"  scipy.stats.kendalltau                {t * 1e3:9.1f} ms   (1 - tau) / 2 = {(1 - res.statistic) / 2!r}")

    print(f"compare_top_k, best of {args.repeat}")
    print(f"  {'k':>6}  {'overlapping lists':>18}  {'disjoint lists':>15}")
    for k in (10, 100, 1_000, 10_000):
        # Two rankings of a 1.5k-document pool share about two thirds of their top k;
        # disjoint lists give the largest union (2k) and the slowest pair loop.
        pool = np.arange(3 * k // 2, dtype=np.int32)
        top_a = rng.permutation(pool)[:k]
        top_b = rng.permutation(pool)[:k]
        t_overlap, _ = best_of(args.repeat, lambda: m.compare_top_k(top_a, top_b, k))
        far = (top_b + np.int32(10 * k)).astype(np.int32)
        t_disjoint, _ = best_of(args.repeat, lambda: m.compare_top_k(top_a, far, k))
        print(f"  {k:>6}  {t_overlap * 1e3:15.3f} ms  {t_disjoint * 1e3:12.3f} ms")


if __name__ == "__main__":
    main()
