"""Wall-clock time of NativeRanker.rank and .top_k beside NumPy on the same keys.

One corpus of 1,000,000 documents with two attributes in the priority and
heavily tied scores (1,000 distinct values). Each figure is the median of
several repetitions, all in the same process. NumPy's full ranking is one
lexsort over (score descending, attribute 1, attribute 0, identifier rank);
its top m is argpartition on the score, widened to every document tied with
the m-th score, then a lexsort of those candidates. Every result is checked
against the lexsort before any timing is reported.

    python bench/ranking_timing.py [--docs N] [--m M] [--repeats R]
"""

import argparse
import statistics
import time

import numpy as np

import _vandrel_native as native


def median_seconds(fn, repeats):
    fn()  # warm-up: the ranker's key buffer is allocated on the first call
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()
    n, m = args.docs, args.m

    rng = np.random.default_rng(args.seed)
    scores = rng.integers(0, 1000, size=n).astype(np.float64) / 1000.0
    ranks = rng.integers(0, 50, size=2 * n).astype(np.int32)
    id_ranks = rng.permutation(n).astype(np.int32)
    priority = np.array([1, 0], dtype=np.int32)
    ranker = native.NativeRanker(ranks, id_ranks, priority, 2)
    first_attr, second_attr = ranks[n:], ranks[:n]  # priority [1, 0]

    def numpy_rank():
        return np.lexsort((id_ranks, second_attr, first_attr, -scores))

    def numpy_top_k():
        candidates = np.argpartition(-scores, m - 1)[:m]
        threshold = scores[candidates].min()
        tied = np.flatnonzero(scores >= threshold)
        order = np.lexsort((id_ranks[tied], second_attr[tied], first_attr[tied], -scores[tied]))
        return tied[order[:m]]

    expected = numpy_rank()
    assert np.array_equal(numpy_top_k(), expected[:m])
    for name, value in native.SELECTION.items():
        assert np.array_equal(ranker.rank(scores, value), expected), name
        assert np.array_equal(ranker.top_k(scores, m, value), expected[:m]), name

    print(f"documents {n}, distinct scores {np.unique(scores).size}, priority [1, 0], "
          f"median of {args.repeats}")
    print(f"{'rank':<28}{'ms':>10}")
    print(f"  {'numpy.lexsort':<26}{1e3 * median_seconds(numpy_rank, args.repeats):>10.1f}")
    for name, value in native.SELECTION.items():
        t = median_seconds(lambda: ranker.rank(scores, value), args.repeats)
        print(f"  {name:<26}{1e3 * t:>10.1f}")
    print(f"{f'top_k (m = {m})':<28}{'ms':>10}")
    print(f"  {'argpartition + lexsort':<26}{1e3 * median_seconds(numpy_top_k, args.repeats):>10.1f}")
    for name, value in native.SELECTION.items():
        t = median_seconds(lambda: ranker.top_k(scores, m, value), args.repeats)
        print(f"  {name:<26}{1e3 * t:>10.1f}")


if __name__ == "__main__":
    main()
