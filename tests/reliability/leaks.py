"""Calls every function, method and property of _vandrel_native many times, each
both in a way that succeeds and in ways that fail, and constructs and destroys
both classes many times (successfully and not), then checks three things:

- the reference counts of every argument (and of both classes) are what they
  were before the calls (sys.getrefcount);
- every result is owned by the caller alone: nothing else holds a reference to
  it, to its items or to the capsule that owns an array's memory;
- the resident set size of the process is flat, within noise.

    python tests/reliability/leaks.py                   # 10^5 calls, 10^4 constructions
    python tests/reliability/leaks.py --calls 1000 --constructions 100

tests/test_leaks.py runs the same cases with smaller counts.
"""

import argparse
import gc
import os
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _vandrel_native as vn

sys.path.append(str(Path(__file__).resolve().parent.parent))  # tests/, for the shared array makers
from support import f64, i32, i64  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
IMMORTAL = 1 << 29  # small ints, None, True and other immortal objects report a huge count


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@dataclass
class Case:
    name: str
    fn: object
    args: tuple = ()
    raises: type = None
    kind: str = "call"  # or "construct", which counts as a construction


class _ReentersInit:
    """An integer whose conversion first initialises the instance being built."""

    def __init__(self, instance, args):
        self.instance, self.args = instance, args

    def __index__(self):
        self.instance.__init__(*self.args)
        return 0


def reentered_init(cls, inner, outer):
    instance = cls.__new__(cls)
    instance.__init__(*outer, _ReentersInit(instance, inner))


def make_cases():
    """Every entry point, with arguments big enough that a result or a buffer
    left behind on each call shows in the resident set."""
    rng = np.random.default_rng(3)

    values = f64(rng.standard_normal(4000) * 10.0 ** rng.integers(-30, 30, 4000))
    as_int64 = i64(np.arange(4000))  # converted to float64 for every call
    matrix = f64(np.ones((3, 3)))
    a_idx, a_val = i32(np.arange(0, 4000, 2)), f64(rng.standard_normal(2000))
    b_idx, b_val = i32(np.arange(0, 4000, 3)), f64(rng.standard_normal(1334))

    n_docs, per_row, n_terms = 400, 8, 64
    indptr = i64(np.arange(0, n_docs * per_row + 1, per_row))
    indices = i32(np.concatenate([np.sort(rng.choice(n_terms, per_row, replace=False)) for _ in range(n_docs)]))
    weights = f64(rng.random(n_docs * per_row))
    bad_indices = indices.copy()
    bad_indices[5] = n_terms  # fails the canonical test, after the arrays are copied
    index = vn.NativeIndex(indptr, indices, weights, n_docs, n_terms, 3)
    bare_index = vn.NativeIndex.__new__(vn.NativeIndex)
    query = (i32([1, 5, 9, 33]), f64([0.5, 1.0, -2.0, 0.25]))

    n = 1000
    ranks, id_ranks, priority = i32(rng.integers(0, 4, 2 * n)), i32(rng.permutation(n)), i32([1, 0])
    bad_ids = id_ranks.copy()
    bad_ids[0] = bad_ids[1]  # fails the bijection test, after the arrays are copied
    ranker = vn.NativeRanker(ranks, id_ranks, priority, 2)
    scores = f64(np.round(rng.standard_normal(n), 1))
    nan_scores = scores.copy()
    nan_scores[-1] = np.nan
    desc = f64(np.sort(scores)[::-1])

    list_a = i32(rng.permutation(60))
    list_b = i32(rng.permutation(60))
    list_c = i32(np.concatenate([rng.permutation(40), rng.permutation(40) + 20]))
    repeats_a, repeats_b = i32([1, 1, 2]), i32([1, 2, 2])

    C = Case
    return [
        C("build_info", vn.build_info),
        C("build_info(arg)", vn.build_info, (1,), TypeError),
        C("fp_selftest", vn.fp_selftest),
        C("fp_describe", vn.fp_describe, (48,)),
        C("fp_describe(-1)", vn.fp_describe, (-1,), TypeError),
        C("fp_restore_subnormals", vn.fp_restore_subnormals),
        C("reduce_sum", vn.reduce_sum, (values, 3)),
        C("reduce_sum(int64)", vn.reduce_sum, (as_int64, 2)),
        C("reduce_sum(policy 9)", vn.reduce_sum, (values, 9), ValueError),
        C("reduce_sum(int64, policy 2**31)", vn.reduce_sum, (as_int64, 2**31), TypeError),
        C("reduce_sum(matrix)", vn.reduce_sum, (matrix, 0), TypeError),
        C("dot", vn.dot, (a_idx, a_val, b_idx, b_val, 4000, 3)),
        C("dot(lengths)", vn.dot, (a_idx, b_val, b_idx, b_val, 4000, 3), ValueError),
        C("l2_norm", vn.l2_norm, (a_idx, a_val, 4000, 3)),
        C("l2_norm(not canonical)", vn.l2_norm, (a_idx, a_val, 10, 3), ValueError),
        C("NativeIndex", vn.NativeIndex, (indptr, indices, weights, n_docs, n_terms, 2), kind="construct"),
        C("NativeIndex(not canonical)", vn.NativeIndex, (indptr, bad_indices, weights, n_docs, n_terms, 2),
          ValueError, kind="construct"),
        C("NativeIndex(converted, lengths)", vn.NativeIndex, (indptr, indices, as_int64, n_docs, n_terms, 1),
          ValueError, kind="construct"),
        C("NativeIndex(None)", vn.NativeIndex, (indptr, indices, None, n_docs, n_terms, 1), TypeError,
          kind="construct"),
        C("NativeIndex.__init__(re-entered)", reentered_init,
          (vn.NativeIndex, (indptr, indices, weights, n_docs, n_terms, 2),
           (indptr[:1], indices[:0], weights[:0], 0, 0)), TypeError, kind="construct"),
        C("NativeIndex.n_documents", lambda ix: ix.n_documents, (index,)),
        C("NativeIndex.n_features", lambda ix: ix.n_features, (index,)),
        C("NativeIndex.nnz", lambda ix: ix.nnz, (index,)),
        C("NativeIndex.reduction", lambda ix: ix.reduction, (index,)),
        C("NativeIndex.norms", lambda ix: ix.norms, (index,)),
        C("NativeIndex.df", vn.NativeIndex.df, (index, 5)),
        C("NativeIndex.df(out of range)", vn.NativeIndex.df, (index, n_terms), IndexError),
        C("NativeIndex.score(taat)", vn.NativeIndex.score, (index, *query, 0)),
        C("NativeIndex.score(daat)", vn.NativeIndex.score, (index, *query, 1)),
        C("NativeIndex.score(algorithm 2)", vn.NativeIndex.score, (index, *query, 2), ValueError),
        C("NativeIndex.score(list)", vn.NativeIndex.score, (index, [1, 5], query[1], 0), TypeError),
        C("NativeIndex.with_reduction", vn.NativeIndex.with_reduction, (index, 1)),
        C("NativeIndex.with_reduction(policy 4)", vn.NativeIndex.with_reduction, (index, 4), ValueError),
        C("NativeIndex.df(uninitialised)", vn.NativeIndex.df, (bare_index, 0), TypeError),
        C("NativeIndex.__init__(again)", vn.NativeIndex.__init__, (index, indptr, indices, weights, n_docs, n_terms,
                                                                   0), TypeError),
        C("NativeRanker", vn.NativeRanker, (ranks, id_ranks, priority, 2), kind="construct"),
        C("NativeRanker(not a bijection)", vn.NativeRanker, (ranks, bad_ids, priority, 2), ValueError,
          kind="construct"),
        C("NativeRanker(n_attrs 2**31)", vn.NativeRanker, (ranks, id_ranks, priority, 2**31), TypeError,
          kind="construct"),
        C("NativeRanker.__init__(re-entered)", reentered_init,
          (vn.NativeRanker, (ranks, id_ranks, priority, 2), (ranks[:0], id_ranks[:1] * 0, priority[:0])),
          TypeError, kind="construct"),
        C("NativeRanker.n_documents", lambda r: r.n_documents, (ranker,)),
        C("NativeRanker.rank", vn.NativeRanker.rank, (ranker, scores, 1)),
        C("NativeRanker.rank(NaN)", vn.NativeRanker.rank, (ranker, nan_scores, 1), ValueError),
        C("NativeRanker.top_k", vn.NativeRanker.top_k, (ranker, scores, 100, 3)),
        C("NativeRanker.top_k(m too large)", vn.NativeRanker.top_k, (ranker, scores, n + 1, 3), ValueError),
        C("sorted_scores_desc", vn.sorted_scores_desc, (scores,)),
        C("sorted_scores_desc(NaN)", vn.sorted_scores_desc, (nan_scores,), ValueError),
        C("boundary_margin", vn.boundary_margin, (desc, 10)),
        C("boundary_margin(k 0)", vn.boundary_margin, (desc, 0), ValueError),
        C("min_adjacent_margin_top", vn.min_adjacent_margin_top, (desc, 500)),
        C("min_adjacent_margin_top(NaN)", vn.min_adjacent_margin_top, (nan_scores, 5), ValueError),
        C("tie_ball_interval", vn.tie_ball_interval, (desc, 400, 0.5)),
        C("tie_ball_interval(j)", vn.tie_ball_interval, (desc, n, 0.5), IndexError),
        C("tie_ball_interval(tau)", vn.tie_ball_interval, (desc, 4, -1.0), ValueError),
        C("tie_chains", vn.tie_chains, (desc, 0.05)),
        C("tie_chains(NaN)", vn.tie_chains, (nan_scores, 0.05), ValueError),
        C("tie_cliques", vn.tie_cliques, (desc, 0.15)),
        C("tie_cliques(tau)", vn.tie_cliques, (desc, float("nan")), ValueError),
        C("chain_inflation_ratio", vn.chain_inflation_ratio, (desc, 0.15)),
        C("chain_inflation_ratio(NaN)", vn.chain_inflation_ratio, (nan_scores, 0.15), ValueError),
        C("inversion_count", vn.inversion_count, (list_c,)),
        C("inversion_count(str)", vn.inversion_count, ("abc",), TypeError),
        C("kendall_tau_distance", vn.kendall_tau_distance, (list_a, list_b)),
        C("kendall_tau_distance(sets differ)", vn.kendall_tau_distance, (list_a, list_c), ValueError),
        C("fks_max", vn.fks_max, (1000, 0.25)),
        C("fks_max(penalty)", vn.fks_max, (1000, 1.5), ValueError),
        C("kendall_fks", vn.kendall_fks, (list_a, list_c, 0.1, True)),
        C("kendall_fks(penalty)", vn.kendall_fks, (list_a, list_c, float("nan"), True), ValueError),
        C("kendall_fks(normalise 1)", vn.kendall_fks, (list_a, list_c, 0.5, 1), TypeError),
        C("top_k_disagreement", vn.top_k_disagreement, (list_a, list_c)),
        C("jaccard_distance", vn.jaccard_distance, (list_a, list_c)),
        C("compare_top_k", vn.compare_top_k, (list_a, list_b, 50)),
        C("compare_top_k(k -1)", vn.compare_top_k, (list_a, list_c, -1), ValueError),
        C("compare_top_k(multiplicities)", vn.compare_top_k, (repeats_a, repeats_b, 3), ValueError),
    ]


def _count_in_callee(x):
    return sys.getrefcount(x)


# What a fresh object, held by nobody else, counts when handed over like a result.
FRESH = _count_in_callee(object())


def owned_by_caller(result):
    """Nothing but the caller holds the result, its items, or an array's memory
    owner. Called as owned_by_caller(f(...)); an item or a base counts the
    container's reference and getrefcount's own argument, hence the 2."""
    count = sys.getrefcount(result)
    if count > IMMORTAL:
        return True
    if count != FRESH:
        return False
    if isinstance(result, tuple):
        return all(sys.getrefcount(result[i]) == 2 or sys.getrefcount(result[i]) > IMMORTAL
                   for i in range(len(result)))
    if isinstance(result, np.ndarray):
        return result.base is not None and sys.getrefcount(result.base) == 2
    return True


def call_once(case):
    if case.raises is None:
        return case.fn(*case.args)
    try:
        case.fn(*case.args)
    except case.raises:
        return None
    raise AssertionError(f"{case.name} did not raise {case.raises.__name__}")


def counts(case):
    # For a construction fn is the class, which every live instance holds.
    return [sys.getrefcount(x) for x in (*case.args, case.fn)]


def run_case(case, n):
    """Returns (reference counts before, after, result owned, RSS before, RSS after)."""
    owned = owned_by_caller(case.fn(*case.args)) if case.raises is None else True
    for _ in range(min(n, 200)):  # let caches and free lists settle
        call_once(case)
    gc.collect()
    before, rss_before = counts(case), rss_bytes()
    for _ in range(n):
        call_once(case)
    gc.collect()
    return before, counts(case), owned, rss_before, rss_bytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--constructions", type=int, default=10_000)
    parser.add_argument("--rss-tolerance-kb", type=int, default=1024)
    options = parser.parse_args()
    warnings.simplefilter("ignore")  # the uninitialised-instance warnings

    failures = 0
    start = rss_bytes()
    print(f"{'case':36s} {'calls':>7s} {'refcounts':>10s} {'owned':>6s} {'RSS before':>11s} {'after':>9s} "
          f"{'delta':>9s}")
    for case in make_cases():
        n = options.constructions if case.kind == "construct" else options.calls
        before, after, owned, rss0, rss1 = run_case(case, n)
        delta = rss1 - rss0
        ok = before == after and owned and delta <= options.rss_tolerance_kb * 1024
        failures += not ok
        print(f"{case.name:36s} {n:7d} {'same' if before == after else 'CHANGED':>10s} {str(owned):>6s} "
              f"{rss0 / 2**20:9.1f}MB {rss1 / 2**20:7.1f}MB {delta / 1024:+7.0f}KB{'' if ok else '  LEAK'}")
    print(f"resident set: {start / 2**20:.1f} MB at the first case, {rss_bytes() / 2**20:.1f} MB at the end; "
          f"{failures} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
