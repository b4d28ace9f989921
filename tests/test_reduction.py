"""reduce_sum, dot and l2_norm against the plain Python policies, bit for bit."""

import math
import re

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _vandrel_native as vn
from reference_reduction import EXACT, NAIVE, NEUMAIER, PAIRWISE, POLICIES, l2_norm, reduce_terms, same_bits, sparse_dot
from support import MSG_POLICY, QUIET_NAN_BITS, bits, msg_sparse_canonical, msg_sparse_lengths

MAX = 1.7976931348623157e308
INF = math.inf
NAN = math.nan

# Values that stress every branch: signed zeros, subnormals, huge and tiny
# magnitudes, and near-cancelling pairs.
interesting = st.sampled_from(
    [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e-16, 0.1, 1.0, -1.0, 1e16, -1e16,
     1e100, -1e100, 1e300, 1e308, -1e308]
)
finite = st.floats(allow_nan=False, allow_infinity=False)
values = st.one_of(finite, interesting)
# Lengths that fall just below, on and just above multiples of the 128-term block.
block_lengths = st.sampled_from([0, 1, 2, 127, 128, 129, 255, 256, 257, 383, 384, 385, 512])


def arrays(elements=values):
    return st.one_of(
        st.lists(elements, max_size=40),
        block_lengths.flatmap(lambda n: st.lists(elements, min_size=n, max_size=n)),
    )


def assert_same(native, reference):
    assert same_bits(native, reference), (native, reference)


@settings(max_examples=300, deadline=None)
@given(arrays(), st.sampled_from(POLICIES))
def test_reduce_sum_matches_reference(xs, policy):
    assert_same(vn.reduce_sum(np.array(xs, dtype=np.float64), policy), reduce_terms(xs, policy))


@settings(max_examples=150, deadline=None)
@given(arrays(st.one_of(values, st.sampled_from([INF, -INF, NAN]))), st.sampled_from(POLICIES))
def test_reduce_sum_matches_reference_with_non_finite_terms(xs, policy):
    assert_same(vn.reduce_sum(np.array(xs, dtype=np.float64), policy), reduce_terms(xs, policy))


@settings(max_examples=200, deadline=None)
@given(arrays(st.floats(min_value=-1e300, max_value=1e300)))
def test_exact_is_fsum_when_nothing_overflows(xs):
    assert_same(vn.reduce_sum(np.array(xs, dtype=np.float64), EXACT), math.fsum(xs))


def test_exact_agrees_with_fsum_on_long_cancelling_input():
    rng = np.random.default_rng(7)
    xs = rng.standard_normal(20_000) * 10.0 ** rng.integers(-20, 20, 20_000)
    xs = np.concatenate([xs, -xs[:10_000]])
    rng.shuffle(xs)
    assert_same(vn.reduce_sum(xs, EXACT), math.fsum(xs))


@pytest.mark.parametrize(
    "terms, expected",
    [
        ([], (0.0, 0.0, 0.0, 0.0)),
        ([-0.0], (0.0, 0.0, 0.0, 0.0)),
        ([-0.0, -0.0, -0.0], (0.0, 0.0, 0.0, 0.0)),
        ([1.0, -1.0], (0.0, 0.0, 0.0, 0.0)),
        ([0.1] * 10, (0.9999999999999999, 1.0, 0.9999999999999999, 1.0)),
        ([0.1] * 256, (25.600000000000094, 25.6, 25.59999999999994, 25.6)),
        ([0.1] * 1000, (99.9999999999986, 100.0, 99.99999999999977, 100.0)),
        ([1.0] + [1e-16] * 200, (1.0, 1.00000000000002, 1.0000000000000073, 1.00000000000002)),
        ([1e-16, 1.0, 1e16], (1e16, 1e16, 1e16, 1.0000000000000002e16)),
        # The half-even correction of exact's final rounding, for a remainder
        # (1.0 or -1.0) half an ulp from hi with the partial below it of either
        # sign: it rounds away from hi only when both have the same sign.
        ([-1e-16, -1.0, -1e16], (-1e16, -1e16, -1e16, -1.0000000000000002e16)),
        ([-1e-16, 1.0, 1e16], (1e16, 1e16, 1e16, 1e16)),
        ([1e-16, -1.0, -1e16], (-1e16, -1e16, -1e16, -1e16)),
        ([-1e-16, -1.0, 1e16], (1e16, 1e16, 1e16, 9999999999999998.0)),
        ([1e-16, 1.0, -1e16], (-1e16, -1e16, -1e16, -9999999999999998.0)),
        ([1e100, 1.0, -1e100], (0.0, 1.0, 0.0, 1.0)),
        # Non-finite terms flow through the same arithmetic as any other term.
        ([INF], (INF, NAN, INF, INF)),
        ([-INF], (-INF, NAN, -INF, -INF)),
        ([INF, 1.0], (INF, NAN, INF, NAN)),
        ([1.0, INF], (INF, NAN, INF, NAN)),
        ([INF, 0.0], (INF, NAN, INF, NAN)),
        ([0.0, INF], (INF, NAN, INF, INF)),
        ([MAX, MAX], (INF, NAN, INF, NAN)),
        ([INF, -INF], (NAN, NAN, NAN, NAN)),
        ([1.0, NAN, 2.0], (NAN, NAN, NAN, NAN)),
    ],
)
def test_reduce_sum_known_values(terms, expected):
    for policy, want in zip(POLICIES, expected):
        assert_same(vn.reduce_sum(np.array(terms, dtype=np.float64), policy), want)


@pytest.mark.parametrize("n", [895, 896, 897, 1000, 1919, 1920, 1921, 3967, 3968, 3969])
def test_seeded_normal_sums_with_many_open_groups(n):
    # Three or more pairwise groups are open from 7 blocks (896 terms) on, and
    # only then does the order in which result() adds them show. Standard-normal
    # terms make any change of grouping or order visible in the last bits.
    xs = np.random.default_rng(1).standard_normal(n)
    for policy in POLICIES:
        assert_same(vn.reduce_sum(xs, policy), reduce_terms(xs, policy))
    if n == 896:
        assert_same(vn.reduce_sum(xs, PAIRWISE), -44.89821022203402)


def test_pairwise_equals_naive_below_one_block():
    xs = np.random.default_rng(3).standard_normal(127) * 1e10
    assert_same(vn.reduce_sum(xs, PAIRWISE), vn.reduce_sum(xs, NAIVE))


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.tuples(st.integers(0, 600), values), max_size=300),
    st.lists(st.tuples(st.integers(0, 600), values), max_size=300),
    st.sampled_from(POLICIES),
)
def test_dot_and_norm_match_reference(a, b, policy):
    a = sorted(dict(a).items())
    b = sorted(dict(b).items())
    ai = np.array([i for i, _ in a], dtype=np.int32)
    av = np.array([v for _, v in a], dtype=np.float64)
    bi = np.array([i for i, _ in b], dtype=np.int32)
    bv = np.array([v for _, v in b], dtype=np.float64)
    assert_same(vn.dot(ai, av, bi, bv, 601, policy), sparse_dot(ai, av, bi, bv, policy))
    assert_same(vn.l2_norm(ai, av, 601, policy), l2_norm(av, policy))


def test_dot_merges_many_shared_terms_in_ascending_order():
    # 300 shared terms, so pairwise closes two blocks and carries.
    idx = np.arange(0, 600, 2, dtype=np.int32)
    rng = np.random.default_rng(11)
    av, bv = rng.standard_normal(300) * 1e8, rng.standard_normal(300)
    other = np.arange(0, 600, 1, dtype=np.int32)
    ov = np.repeat(bv, 2)
    for policy in POLICIES:
        assert_same(vn.dot(idx, av, other, ov, 600, policy), sparse_dot(idx, av, other, ov, policy))


I32 = np.int32


@pytest.mark.parametrize("policy", POLICIES)
def test_sparse_known_values(policy):
    assert vn.dot(np.array([0, 2, 5], I32), np.array([1.0, 2.0, 3.0]), np.array([2, 5, 7], I32),
                  np.array([4.0, 5.0, 6.0]), 8, policy) == 23.0
    assert_same(vn.dot(np.array([0, 1], I32), np.array([1.0, 2.0]), np.array([2, 3], I32),
                       np.array([4.0, 5.0]), 8, policy), 0.0)
    assert_same(vn.dot(np.array([], I32), np.array([]), np.array([2], I32), np.array([4.0]), 8, policy), 0.0)
    assert vn.l2_norm(np.array([0, 3], I32), np.array([3.0, 4.0]), 4, policy) == 5.0
    assert_same(vn.l2_norm(np.array([], I32), np.array([]), 4, policy), 0.0)


def test_norm_overflow_follows_the_policy():
    idx, big = np.array([0, 1], I32), np.array([1e200, 1e200])
    assert vn.l2_norm(idx, big, 2, NAIVE) == INF
    assert vn.l2_norm(idx, big, 2, PAIRWISE) == INF
    assert math.isnan(vn.l2_norm(idx, big, 2, NEUMAIER))


def sparse_args(a_len=(2, 2), b_len=(1, 1), a_idx=(0, 1), b_idx=(1,)):
    return (np.array(a_idx[: a_len[0]], I32), np.ones(a_len[1]), np.array(b_idx[: b_len[0]], I32), np.ones(b_len[1]))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vn.reduce_sum(np.ones(2), 4), MSG_POLICY),
        (lambda: vn.reduce_sum(np.ones(2), -1), MSG_POLICY),
        (lambda: vn.dot(*sparse_args(a_len=(2, 1)), 4, 0), msg_sparse_lengths("a")),
        (lambda: vn.dot(*sparse_args(b_len=(1, 2)), 4, 0), msg_sparse_lengths("b")),
        # The first vector's mismatch is reported first, and lengths before the policy.
        (lambda: vn.dot(*sparse_args(a_len=(2, 1), b_len=(1, 2)), 4, 9), msg_sparse_lengths("a")),
        (lambda: vn.dot(*sparse_args(b_len=(1, 2)), 4, 9), msg_sparse_lengths("b")),
        (lambda: vn.dot(*sparse_args(), 4, 4), MSG_POLICY),
        (lambda: vn.l2_norm(np.array([0], I32), np.ones(2), 4, 0), msg_sparse_lengths("vector")),
        (lambda: vn.l2_norm(np.array([0], I32), np.ones(2), 4, 7), msg_sparse_lengths("vector")),
        (lambda: vn.l2_norm(np.array([0], I32), np.ones(1), 4, -1), MSG_POLICY),
        # Vectors the merge cannot read correctly are refused, after the policy check.
        (lambda: vn.dot(*sparse_args(a_idx=(1, 0)), 4, 0), msg_sparse_canonical("a")),
        (lambda: vn.dot(*sparse_args(b_idx=(4,)), 4, 0), msg_sparse_canonical("b")),
        (lambda: vn.dot(*sparse_args(a_idx=(-1, 0)), 4, 9), MSG_POLICY),
        (lambda: vn.l2_norm(np.array([2, 2], I32), np.ones(2), 4, 0), msg_sparse_canonical("vector")),
    ],
)
def test_errors_in_order(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()


# Index vectors around every edge of the canonical form, long enough that the
# test's vectorised steps and its scalar tail both see the fault.
CANONICAL_EDGES = [
    ([], True), ([0], True), ([3], True), ([-1], False), ([4], False), ([0, 1, 2, 3], True),
    ([2, 2], False), ([1, 0], False), ([-1, 0, 1], False), ([0, 1, 4], False),
    (list(range(20)), True), (list(range(19)) + [18], False), ([-5] + list(range(19)), False),
    (list(range(9)) + [8] + list(range(10, 20)), False), (list(range(1, 21)), False),
    (list(range(20))[:7] + [21, 7] + list(range(8, 19)), False),
]


@pytest.mark.parametrize("policy", range(4))
@pytest.mark.parametrize("indices, canonical", CANONICAL_EDGES)
def test_l2_norm_refuses_exactly_the_vectors_that_are_not_canonical(indices, canonical, policy):
    dim = 20 if len(indices) > 4 else 4
    values = np.arange(1.0, len(indices) + 1.0)
    if canonical:
        assert vn.l2_norm(np.array(indices, I32), values, dim, policy) == l2_norm(list(values), policy)
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(msg_sparse_canonical('vector'))}$"):
            vn.l2_norm(np.array(indices, I32), values, dim, policy)


NEG_NAN = np.frombuffer(np.uint64(0xFFF8000000000000).tobytes(), dtype=np.float64)[0]
PAYLOAD_NAN = np.frombuffer(np.uint64(0x7FF8000000000123).tobytes(), dtype=np.float64)[0]


@pytest.mark.parametrize(
    "terms",
    [[INF, -INF, NAN], [NEG_NAN, NAN], [NAN, NEG_NAN], [PAYLOAD_NAN, 1.0], [1.0, NEG_NAN, INF], [MAX, MAX]],
)
def test_every_nan_result_is_the_one_quiet_nan(terms):
    # Which NaN an addition passes on depends on operand order, which the
    # compiler may swap, so results are canonicalised to 0x7ff8000000000000.
    xs = np.array(terms)
    idx = np.arange(len(terms), dtype=I32)
    for policy in POLICIES:
        for result in (vn.reduce_sum(xs, policy), vn.dot(idx, xs, idx, np.ones(len(terms)), len(terms), policy),
                       vn.l2_norm(idx, xs, len(terms), policy)):
            assert not math.isnan(result) or bits(result) == QUIET_NAN_BITS
    assert bits(vn.reduce_sum(np.array([NEG_NAN]), NAIVE)) == QUIET_NAN_BITS
