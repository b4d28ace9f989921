"""Every fast summation path against the plain code it falls back to, on the same inputs.

The exact policy's superaccumulator and 128-bit sums, pairwise's side-by-side
blocks, the bounded pairwise stacks of the index, document-at-a-time's term
table: each must give the bits of the plain code (one add() per term, the
partials, the merge join) wherever it is taken, and fall back where it cannot.
The inputs crowd the guards' edges: exponents that just fit and just do not,
the largest significands of one sign, overflow, subnormals, non-finite terms.
"""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _vandrel_native as vn
import kernel_paths
import reference_reduction as reference
from reference_reduction import EXACT, NAIVE, NEUMAIER, PAIRWISE, POLICIES, same_bits

paths = kernel_paths.load()
pytestmark = pytest.mark.skipif(paths is None, reason="no C++ compiler to build the kernels with a choice of path")

TAAT, DAAT = vn.ALGORITHM["taat"], vn.ALGORITHM["daat"]
MAX = 1.7976931348623157e308
ALL_ONES = 2.0 - 2.0**-52  # the largest significand


def terms(seed, n, lo, hi, special=0.0, ones=False, sign=0):
    """n doubles, binary exponents uniform in [lo, hi]; `ones` gives every one the
    largest significand, `sign` > 0 or < 0 one sign for all; `special` is the
    share of zeros, subnormals, infinities and NaNs mixed in."""
    g = np.random.default_rng(seed)
    mant = np.full(n, ALL_ONES) if ones else 1.0 + g.random(n)
    signs = np.where(g.random(n) < 0.5, -1.0, 1.0) if sign == 0 else np.full(n, float(sign))
    x = signs * np.ldexp(mant, g.integers(lo, hi + 1, n))
    pick = g.random(n) < special
    x[pick] = g.choice([0.0, -0.0, 5e-324, -2.5e-310, math.inf, -math.inf, math.nan, MAX], pick.sum())
    return x


def same(a, b):
    assert same_bits(a, b), (a, b)


spans = st.sampled_from([(-3, 3), (-20, 20), (-300, 300), (-1074, -1000), (-1022, 1023), (900, 1023), (1010, 1023)])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("share_a, share_b", [(0.5, 0.5), (0.9, 0.1), (0.02, 0.98), (1.0, 1.0), (1.0, 0.3)])
def test_dot_in_blocks_pairs_every_shared_index_once_in_order(policy, share_a, share_b):
    # The fast dot compares four indices of each vector at a time: shared
    # indices anywhere within and across the blocks, runs of one vector's
    # indices between two of the other's, lengths that leave a few to the merge.
    g = np.random.default_rng(int(1000 * share_a + 10 * share_b) + policy)
    dim = 600
    for trial in range(40):
        a_idx = np.flatnonzero(g.random(dim) < share_a).astype(np.int32)[: dim - trial]
        b_idx = np.flatnonzero(g.random(dim) < share_b).astype(np.int32)[trial:]
        a_val = terms(trial, a_idx.size, -40, 40)
        b_val = terms(trial + 1, b_idx.size, -40, 40)
        fast = paths.dot(a_idx, a_val, b_idx, b_val, policy, 0)
        same(fast, paths.dot(a_idx, a_val, b_idx, b_val, policy, 1))
        same(fast, reference.sparse_dot(a_idx.tolist(), a_val.tolist(), b_idx.tolist(), b_val.tolist(), policy))


@settings(max_examples=60, deadline=None)
@given(seed=st.integers(0, 2**32), n=st.sampled_from([1, 127, 1023, 1024, 1025, 2048, 5000, 20_011]), span=spans,
       special=st.sampled_from([0.0, 0.0, 0.001, 0.3]), ones=st.booleans(), sign=st.sampled_from([0, 1, -1]))
def test_sums_take_the_plain_codes_bits(seed, n, span, special, ones, sign):
    x = terms(seed, n, *span, special, ones, sign)
    idx = np.arange(n, dtype=np.int32)
    for policy in POLICIES:
        fast = paths.reduce(x, policy, 0)
        same(fast, paths.reduce(x, policy, 1))
        same(fast, vn.reduce_sum(x, policy))
        same(paths.l2_norm(x, policy, 0), paths.l2_norm(x, policy, 1))
        same(paths.row_norm(x, policy, 0), paths.row_norm(x, policy, 1))
        same(paths.dot(idx, x, idx, x[::-1].copy(), policy, 0), paths.dot(idx, x, idx, x[::-1].copy(), policy, 1))


@pytest.mark.parametrize("count", [1, 2, 3, 511, 512, 513, 1024, 4096, 65_536])
@pytest.mark.parametrize("sign", [1, -1])
def test_exact_sums_at_the_top_of_the_range(count, sign):
    # Terms of one sign and the largest significand, with exponents where the
    # superaccumulator's guard lets them through and just past it: the
    # partials overflow to NaN beyond, and the guard must see that coming.
    for top in range(1005, 1024):
        x = np.full(count, sign * math.ldexp(ALL_ONES, top))
        same(paths.reduce(x, EXACT, 0), paths.reduce(x, EXACT, 1))
        mixed = np.concatenate([x, -x[: count // 2], [sign * MAX]])
        same(paths.reduce(mixed, EXACT, 0), paths.reduce(mixed, EXACT, 1))


@pytest.mark.parametrize("count", [1, 2, 17, 128, 1000, 10_000])
def test_128_bit_sums_at_the_edge_of_their_span(count):
    # A row of the largest significands of one sign, its exponents as far
    # apart as a 128-bit sum allows, and one further: the squares' sum must
    # keep the partials' bits either side of the guard.
    carries = int(count).bit_length()
    for extra in (-1, 0, 1, 2):
        width = (126 - 53 - 3 - carries) // 2 + extra
        for base in (-511, -300, 0, 400, 500 - width):
            # One term sets the lowest exponent; all the others sit at the highest.
            row = np.array([math.ldexp(ALL_ONES, base + (width if k else 0)) for k in range(count)])
            same(paths.row_norm(row, EXACT, 0), paths.row_norm(row, EXACT, 1))


def corpus(seed, n_docs, n_terms, lo, hi, special, ones, per_row):
    g = np.random.default_rng(seed)
    rows = [np.sort(g.choice(n_terms, min(n_terms, int(g.integers(0, per_row + 1))), replace=False))
            for _ in range(n_docs)]
    indptr = np.concatenate([[0], np.cumsum([r.size for r in rows])]).astype(np.int64)
    indices = (np.concatenate(rows) if rows else np.array([])).astype(np.int32)
    values = terms(seed + 1, indices.size, lo, hi, special, ones, 1 if ones else 0)
    return indptr, indices, values


@settings(max_examples=40, deadline=None)
@given(seed=st.integers(0, 2**32), span=st.sampled_from([(-2, 2), (-10, 10), (-30, 30), (-200, 200), (-530, -480),
                                                          (480, 520)]),
       q_span=st.sampled_from([(-2, 2), (-12, 12), (-40, 0)]), special=st.sampled_from([0.0, 0.0, 0.01]),
       ones=st.booleans(), q_len=st.sampled_from([1, 3, 40, 129, 300, 600]), policy=st.sampled_from(POLICIES))
def test_scores_take_the_plain_codes_bits(seed, span, q_span, special, ones, q_len, policy):
    n_docs, n_terms = 40, 700
    indptr, indices, values = corpus(seed, n_docs, n_terms, *span, special, ones, per_row=650)
    index = paths.index(indptr, indices, values, n_docs, n_terms, policy)
    module = vn.NativeIndex(indptr, indices, values, n_docs, n_terms, policy)
    for row in range(n_docs):
        lo, hi = indptr[row], indptr[row + 1]
        same(paths.row_norm(values[lo:hi], policy, 1), float(module.norms[row]))
    g = np.random.default_rng(seed + 2)
    for length in (q_len, 2):
        q_idx = np.sort(g.choice(n_terms, length, replace=False)).astype(np.int32)
        q_val = terms(seed + 3 + length, length, *q_span, special, ones, 1 if ones else 0)
        for algorithm in vn.ALGORITHM.values():
            fast = index.score(q_idx, q_val, algorithm, 0)
            assert fast.tobytes() == index.score(q_idx, q_val, algorithm, 1).tobytes()
            assert fast.tobytes() == module.score(q_idx, q_val, algorithm).tobytes()
        # Both ends of term-at-a-time share its walk; the merge join holds the
        # walk itself where it scores every document as a number (elsewhere a
        # document the walk never reaches keeps 0.0 where the join's is NaN).
        merge = index.score(q_idx, q_val, DAAT, 1)
        if np.isfinite(merge).all():
            assert index.score(q_idx, q_val, TAAT, 0).tobytes() == merge.tobytes()


def test_document_at_a_time_stops_at_the_last_query_term():
    # Rows run past the query's last term and hold terms below its first; the
    # table walk must add exactly the merge's products, under every policy.
    indptr = np.array([0, 5, 5, 9], dtype=np.int64)
    indices = np.array([0, 3, 4, 8, 9, 1, 2, 3, 9], dtype=np.int32)
    values = np.array([1e16, 1.0, -1e16, 3.0, 5.0, 2.0, 7.0, 1e-300, 4.0])
    for policy in POLICIES:
        index = paths.index(indptr, indices, values, 3, 10, policy)
        for q_idx in ([3, 4], [0, 3, 4, 8], [2, 9], [9]):
            q_val = np.linspace(0.5, 2.0, len(q_idx))
            q_idx = np.array(q_idx, dtype=np.int32)
            assert index.score(q_idx, q_val, DAAT, 0).tobytes() == index.score(q_idx, q_val, DAAT, 1).tobytes()


@pytest.mark.parametrize("policy", [NAIVE, PAIRWISE, EXACT])
def test_a_document_whose_sum_returns_to_zero_is_scored_once_more(policy):
    # Term-at-a-time lists a document again when its sum is exactly zero before
    # the next product (naive, and the 128-bit sums alike); its score must not change.
    indptr = np.array([0, 3, 4], dtype=np.int64)
    indices = np.array([0, 1, 2, 1], dtype=np.int32)
    values = np.array([1.5, -1.5, 4.0, 2.0])
    index = paths.index(indptr, indices, values, 2, 3, policy)
    for q_val in ([1.0, 1.0, 1.0], [2.0, 2.0, 0.0], [1.0, 1.0, -0.0]):
        q_idx = np.array([0, 1, 2], dtype=np.int32)
        assert index.score(q_idx, q_val, TAAT, 0).tobytes() == index.score(q_idx, q_val, TAAT, 1).tobytes()


def zipf_corpus(seed, n_docs, n_terms, per_row):
    """Rows whose low term identifiers are the frequent ones, so that one query reaches few documents and another most."""
    g = np.random.default_rng(seed)
    rows = [np.unique(np.minimum((n_terms ** g.random(per_row)).astype(np.int64) - 1, n_terms - 1))
            for _ in range(n_docs)]
    indptr = np.concatenate([[0], np.cumsum([r.size for r in rows])]).astype(np.int64)
    return indptr, np.concatenate(rows).astype(np.int32), g.random(int(indptr[-1])) + 0.05


@pytest.mark.parametrize("policy", POLICIES)
def test_term_at_a_time_ends_alike_whatever_the_call_before(policy):
    # The walk ends by the list of reached documents or by a pass over all of
    # them, by how many the query may reach; each leaves the scratch for the
    # next call, whichever way that one ends. Every score must be the one a
    # fresh index gives by the list.
    n_docs, n_terms = 300, 200
    indptr, indices, values = zipf_corpus(11, n_docs, n_terms, per_row=6)
    index = paths.index(indptr, indices, values, n_docs, n_terms, policy)
    rare, frequent, every = [n_terms - 1], [0, 1, 3], list(range(n_terms))
    for q in (frequent, rare, every, rare, frequent, every, frequent):
        q_idx = np.array(q, dtype=np.int32)
        q_val = np.linspace(0.25, 3.0, q_idx.size)
        fresh = paths.index(indptr, indices, values, n_docs, n_terms, policy)
        assert index.score(q_idx, q_val, TAAT, 0).tobytes() == fresh.score(q_idx, q_val, TAAT, 1).tobytes()


@pytest.mark.parametrize("policy", POLICIES)
def test_a_document_never_reached_keeps_zero_where_a_zero_sum_would_be_nan(policy):
    # Over a NaN norm a zero sum scores NaN: so it must for the document the
    # query reaches with a zero weight, while the one it never reaches keeps
    # 0.0, however the walk ends. The query's norm overflows to inf, which
    # sends every finite-normed document's zero sum to 0.0 alike (and is NaN
    # under neumaier, every reached document with it).
    nan = math.nan
    indptr = np.array([0, 2, 3, 4, 4, 5], dtype=np.int64)
    indices = np.array([0, 1, 1, 0, 2], dtype=np.int32)
    values = np.array([0.0, nan, nan, 2.0, 5.0])
    index = paths.index(indptr, indices, values, 5, 3, policy)
    overflowed = [nan, 0.0, nan if policy == NEUMAIER else 0.0, 0.0, 0.0]
    for q_val, want in (([1.0], [nan, 0.0, 1.0, 0.0, 0.0]), ([1e200], overflowed)):
        q_idx = np.array([0], dtype=np.int32)
        fast = index.score(q_idx, np.array(q_val), TAAT, 0)
        assert fast.tobytes() == index.score(q_idx, np.array(q_val), TAAT, 1).tobytes()
        assert fast.tobytes() == np.array(want).tobytes()
