"""Indexes of several policies over one set of postings (`with_reduction`): the
same bits as an index built under each policy on its own, a scratch of each
index's own, postings that outlive the index they came from, the policy check,
and evaluators that keep no other copy of the rows."""

import gc
import re
import weakref

import numpy as np
import pytest

import _vandrel_native as vn
from support import MSG_POLICY
from vandrel.evaluation import Evaluator, Settings, TieBreaks
from vandrel.shards import Layout, Shard, ShardRows, cut

TAAT, DAAT = vn.ALGORITHM["taat"], vn.ALGORITHM["daat"]
POLICIES = list(vn.REDUCTION.values())

# Weights of every kind the sums treat apart: subnormals, values that overflow
# when squared, huge and tiny magnitudes side by side, zeros, infinities, NaN.
ODD_WEIGHTS = np.array([5e-324, 2.2e-308, -1e-310, 1.5e154, 1e300, -1e-300, 0.0, -0.0, np.inf, -np.inf, np.nan])


def corpus(seed, n_docs=300, n_terms=40, odd=0.0):
    """A random canonical CSR matrix of 0 to 11 terms a row, `odd` of its weights
    drawn from ODD_WEIGHTS."""
    rng = np.random.default_rng(seed)
    keys = rng.random((n_docs, n_terms))
    held = np.zeros((n_docs, n_terms), dtype=bool)
    # Each row holds the terms of its smallest keys, as many as its length.
    lengths = rng.integers(0, 12, size=n_docs)
    np.put_along_axis(held, np.argsort(keys, axis=1), np.arange(n_terms) < lengths[:, None], axis=1)
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    np.cumsum(held.sum(axis=1), out=indptr[1:])
    indices = np.nonzero(held)[1].astype(np.int32)
    values = rng.lognormal(0.0, 3.0, size=len(indices)) * rng.choice([-1.0, 1.0], size=len(indices))
    swap = rng.random(len(values)) < odd
    values[swap] = rng.choice(ODD_WEIGHTS, size=int(swap.sum()))
    return indptr, indices, values, n_docs, n_terms


def queries(seed, n_terms, count=12):
    rng = np.random.default_rng(seed + 1000)
    for _ in range(count):
        terms = np.sort(rng.choice(n_terms, size=rng.integers(1, 8), replace=False)).astype(np.int32)
        yield terms, rng.lognormal(0.0, 2.0, size=len(terms))


@pytest.mark.parametrize("seed, odd", [(1, 0.0), (2, 0.0), (3, 0.05), (4, 0.3)])
def test_shared_indexes_score_as_indexes_built_apart(seed, odd):
    arrays = corpus(seed, odd=odd)
    apart = {p: vn.NativeIndex(*arrays, p) for p in POLICIES}
    for base in POLICIES:
        first = vn.NativeIndex(*arrays, base)
        shared = {p: first.with_reduction(p) for p in POLICIES}
        for p, index in shared.items():
            assert index.reduction == p
            assert (index.n_documents, index.n_features, index.nnz) == (first.n_documents, first.n_features, first.nnz)
            assert index.norms.tobytes() == apart[p].norms.tobytes()
        # Calls alternate between the indexes, so that any scratch or cache one
        # index left behind would reach the next one's results.
        for q_indices, q_values in queries(seed, arrays[4]):
            for algorithm in (TAAT, DAAT, TAAT):
                for p in POLICIES:
                    got = shared[p].score(q_indices, q_values, algorithm)
                    assert got.tobytes() == apart[p].score(q_indices, q_values, algorithm).tobytes(), (base, p)


def test_shared_index_answers_df_as_the_first():
    arrays = corpus(5)
    first = vn.NativeIndex(*arrays, vn.REDUCTION["naive"])
    other = first.with_reduction(vn.REDUCTION["exact"])
    assert [other.df(t) for t in range(arrays[4])] == [first.df(t) for t in range(arrays[4])]


def test_postings_outlive_the_index_they_came_from():
    # Large enough that the postings are mapped blocks, which a premature
    # release unmaps: a read after it would fault rather than find stale data.
    arrays = corpus(6, n_docs=150_000, odd=0.05)
    q_indices, q_values = next(queries(6, arrays[4]))
    apart = vn.NativeIndex(*arrays, vn.REDUCTION["exact"])
    expected = {algorithm: apart.score(q_indices, q_values, algorithm).tobytes() for algorithm in (TAAT, DAAT)}
    first = vn.NativeIndex(*arrays, vn.REDUCTION["naive"])
    second = first.with_reduction(vn.REDUCTION["pairwise"])
    third = second.with_reduction(vn.REDUCTION["exact"])
    del first, second
    gc.collect()
    del arrays
    gc.collect()
    for algorithm in (TAAT, DAAT):
        assert third.score(q_indices, q_values, algorithm).tobytes() == expected[algorithm]


@pytest.mark.parametrize("reduction", [4, -1, 2**31 - 1])
def test_with_reduction_checks_the_policy(reduction):
    index = vn.NativeIndex(*corpus(7), 0)
    with pytest.raises(ValueError, match=f"^{re.escape(MSG_POLICY)}$"):
        index.with_reduction(reduction)


@pytest.mark.parametrize("reduction", [None, 1.0, "exact", 2**31])
def test_with_reduction_refuses_what_is_no_int(reduction):
    index = vn.NativeIndex(*corpus(7), 0)
    with pytest.raises(TypeError):
        index.with_reduction(reduction)


def test_evaluators_keep_no_copy_of_the_rows_they_index():
    """Once built, the indexes hold the one copy of the rows: neither a whole
    corpus's evaluator nor a shard keeps the matrix it was given."""
    indptr, indices, values, n_docs, n_terms = corpus(8)
    rng = np.random.default_rng(8)
    tie_breaks = TieBreaks(rng.integers(0, 3, 2 * n_docs).astype(np.int32), rng.permutation(n_docs).astype(np.int32),
                           np.array([0, 1], np.int32), 2)
    shard = Shard(cut(indptr, indices, values, n_terms, tie_breaks, Layout.contiguous(n_docs, 2), 1))
    shard_values = weakref.ref(shard.data.values)
    shard.build(repair_fp=False)
    rows = ShardRows.of(cut(indptr, indices, values, n_terms, tie_breaks, Layout.of_bounds([0, n_docs]), 0))
    rows_values = weakref.ref(rows.values)
    evaluator = Evaluator(rows, Settings(), tie_breaks)
    del rows
    gc.collect()
    assert shard_values() is None and rows_values() is None
    assert evaluator.indexes["naive"].nnz == len(values)
