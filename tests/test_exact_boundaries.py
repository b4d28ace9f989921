"""The exact policy's integer fast paths at the edges where their bookkeeping
can slip: the rounding of a tie decided by bits far below the result, the
second of the superaccumulator's two tables, carries out of the subnormal
entry, and 128-bit sums whose products are subnormal.

Each sum here is long enough (1,024 terms or more) for the superaccumulator to
take it, and each index case lets the 128-bit sums be considered. Finite sums
are held against the exact rational sum rounded by hand (and math.fsum); the
rest against the policy's own rule, which differs from math.fsum for
infinities and overflow."""

import math

import numpy as np
import pytest

import _vandrel_native as vn
from reference_index import ReferenceIndex
from reference_reduction import EXACT, l2_norm, reduce_terms, same_bits, sparse_dot
from support import f64, i32, i64

INF, NAN = math.inf, math.nan
MAX = 1.7976931348623157e308
TINY = 5e-324  # the lowest subnormal bit
TOP_SUBNORMAL = float.fromhex("0x0.fffffffffffffp-1022")
TAAT, DAAT = vn.ALGORITHM["taat"], vn.ALGORITHM["daat"]
ALGORITHMS = [pytest.param(TAAT, id="taat"), pytest.param(DAAT, id="daat")]
# The superaccumulator takes sums of at least this many terms.
LONG = 1024


def units(x):
    """x as a whole number of the lowest subnormal unit, 2^-1074."""
    n, d = x.as_integer_ratio()
    return n * (2**1074 // d)


def nearest_even(n):
    """The double nearest to n * 2^-1074, ties to even (finite results only)."""
    mag = abs(n)
    shift = max(mag.bit_length() - 53, 0)
    q, rest = divmod(mag, 1 << shift)
    half = (1 << shift) >> 1
    if shift and (rest > half or (rest == half and q % 2 == 1)):
        q += 1
    r = math.ldexp(q, shift - 1074)
    return -r if n < 0 else r


def exact_sum(terms):
    return nearest_even(sum(units(float(x)) for x in terms))


def spread(terms, n=LONG):
    """terms among zeros, n in all, at an odd stride so that both of the
    superaccumulator's tables receive some."""
    step = max(1, n // len(terms)) | 1
    assert (len(terms) - 1) * step < n
    xs = np.zeros(n)
    xs[: len(terms) * step : step] = terms
    return xs


def assert_same(native, expected):
    assert same_bits(native, expected), (float(native).hex(), float(expected).hex())


# ---------------------------------------------------------------------------
# Ties: the sum sits half an ulp above a double, or just off it, and only a
# bit far below the result's last place (the sticky bit) decides the rounding.
# With the leading bit at 2^0 the 64-bit window read for rounding starts at
# 2^-63 and its 32-bit digit at 2^-82; at 2^13 the window starts a digit.

TIES = [
    pytest.param([1.0, 2**-53, 2**-64], 1 + 2**-52, id="sticky-just-below-window"),
    pytest.param([1.0, 2**-53, 2**-82], 1 + 2**-52, id="sticky-at-foot-of-window-digit"),
    pytest.param([1.0, 2**-53, 2**-100], 1 + 2**-52, id="sticky-in-digit-below"),
    pytest.param([8192.0, 2**-40, 2**-51], 8192 + 2**-39, id="window-starts-a-digit"),
    pytest.param([1.0, 2**-53, TINY], 1 + 2**-52, id="sticky-at-lowest-subnormal-bit"),
    pytest.param([1.0, 2**-53] + [TINY] * (LONG - 2), 1 + 2**-52, id="sticky-from-many-subnormals"),
    pytest.param([2**-1000, 2**-1053, TINY], 2**-1000 + 2**-1052, id="tie-within-lowest-digit"),
    pytest.param([1.0, 2**-53, -(2**-100)], 1.0, id="borrow-just-under-tie"),
    pytest.param([1 + 2**-52, 2**-53, 2**-100], 1 + 2**-51, id="odd-last-place-and-sticky"),
    pytest.param([1.0, 2**-53], 1.0, id="bare-tie-to-even-down"),
    pytest.param([1 + 2**-52, 2**-53], 1 + 2**-51, id="bare-tie-to-even-up"),
]


@pytest.mark.parametrize("sign", [1.0, -1.0])
@pytest.mark.parametrize("terms, expected", TIES)
def test_exact_sum_rounds_ties_by_the_bits_far_below(terms, expected, sign):
    xs = sign * spread(terms)
    assert exact_sum(xs) == math.fsum(xs) == sign * expected
    assert_same(vn.reduce_sum(xs, EXACT), sign * expected)


# ---------------------------------------------------------------------------
# Non-finite and huge terms at odd and even positions: terms go to the two
# tables alternately, and each must be seen.

NON_FINITE = [
    pytest.param(1.0, {1023: INF}, NAN, id="inf-at-odd-among-ones"),
    pytest.param(1.0, {512: INF}, NAN, id="inf-at-even-among-ones"),
    pytest.param(1.0, {1: -INF}, NAN, id="minus-inf-at-odd"),
    pytest.param(1.0, {3: NAN}, NAN, id="nan-at-odd"),
    pytest.param(0.0, {1023: INF}, INF, id="lone-inf-last-at-odd-after-zeros"),
    pytest.param(0.0, {1024: -INF}, -INF, id="lone-inf-last-at-even-after-zeros"),
    pytest.param(0.0, {1: INF}, NAN, id="inf-then-zeros"),
    pytest.param(1.0, {1: MAX, 3: MAX}, NAN, id="overflow-at-odd"),
    pytest.param(1.0, {0: MAX, 2: MAX}, NAN, id="overflow-at-even"),
    pytest.param(1.0, {1: MAX, 3: MAX, 5: -MAX, 7: -MAX}, NAN, id="cancelled-overflow-at-odd"),
    pytest.param(1.0, {1: MAX, 2: MAX, 5: -MAX, 6: -MAX}, NAN, id="cancelled-overflow-across-tables"),
    pytest.param(1.0, {1: MAX, 3: -MAX}, 1022.0, id="huge-pair-cancels-at-odd"),
    pytest.param(1.0, {1: 2.0**1021, 3: 2.0**1021}, 2.0**1022, id="huge-below-overflow-at-odd"),
]


@pytest.mark.parametrize("fill, placed, expected", NON_FINITE)
def test_exact_sum_follows_the_policy_for_non_finite_and_huge_terms(fill, placed, expected):
    xs = np.full(max(LONG, max(placed) + 1), fill)
    for i, x in placed.items():
        xs[i] = x
    assert same_bits(reduce_terms(xs, EXACT), expected)
    assert_same(vn.reduce_sum(xs, EXACT), expected)


# ---------------------------------------------------------------------------
# Long runs of one value at the top of its significand, so that the entries
# carry into the exponents above: out of the subnormal entry (whose unit is
# that of the first normal binade), out of that first binade, and out of the
# top exponents into the entries beyond the finite ones.

RUNS = [
    pytest.param([TOP_SUBNORMAL], 4096, id="top-subnormal"),
    pytest.param([TOP_SUBNORMAL], 4097, id="top-subnormal-odd-count"),
    pytest.param([-TOP_SUBNORMAL], 4096, id="negative-top-subnormal"),
    pytest.param([TOP_SUBNORMAL, TOP_SUBNORMAL, 2.0**-1022], 4098, id="top-subnormal-with-least-normal"),
    pytest.param([float.fromhex("0x1.fffffffffffffp-1022")], 4096, id="top-of-first-normal-binade"),
    pytest.param([float.fromhex("0x1.fffffffffffffp+0")], 4096, id="top-near-one"),
    pytest.param([float.fromhex("0x1.fffffffffffffp+1000")], 4096, id="top-near-the-largest-exponents"),
]


@pytest.mark.parametrize("pattern, n", RUNS)
def test_exact_sum_of_long_runs_at_the_top_significand(pattern, n):
    xs = np.resize(f64(pattern), n)
    expected = exact_sum(xs)
    assert expected == math.fsum(xs)
    assert_same(vn.reduce_sum(xs, EXACT), expected)


def test_run_of_top_subnormals_known_value():
    assert_same(vn.reduce_sum(np.full(4096, TOP_SUBNORMAL), EXACT), float.fromhex("0x1.ffffffffffffep-1011"))


# ---------------------------------------------------------------------------
# Products and squares in [2^-1023, 2^-1022): subnormal, their exponent just
# one below the least normal one. A 128-bit sum in units of the least product's
# last place would need a unit of 2^-1075 there, finer than the 2^-1074 that a
# subnormal's significand counts in, so these sums must not be taken in 128 bits.

LOW = float.fromhex("0x1.8p-1023")  # 1.5 * 2^-1023, a subnormal


def index_pair(rows, n_terms):
    """The native index and the plain reference over rows of {term: weight}."""
    indptr = np.cumsum([0] + [len(row) for row in rows])
    indices = [t for row in rows for t in sorted(row)]
    values = [row[t] for row in rows for t in sorted(row)]
    args = (i64(indptr), i32(indices), f64(values), len(rows), n_terms, EXACT)
    return vn.NativeIndex(*args), ReferenceIndex(*args)


# (rows, query): every document also holds term 1 at weight 1.0, so that its
# norm is 1 and its score is its sum over the query's norm. Every product stays
# within the span a 128-bit sum could hold.
SUBNORMAL_PRODUCTS = [
    pytest.param([{0: LOW, 1: 1.0}], {0: 1.0}, id="subnormal-weight"),
    pytest.param([{0: 1.5 * 2.0**-423, 1: 1.0}], {0: 2.0**-600, 2: 1.0}, id="normal-weight-and-query"),
    pytest.param(
        [{0: 2.0**-1023, 1: 1.0}, {0: -TOP_SUBNORMAL, 1: 1.0}, {0: LOW, 1: 1.0, 2: 2.0**-1000},
         {1: 1.0, 2: 3 * 2.0**-1000}],
        {0: 1.0, 2: 1.0},
        id="binade-ends-and-mixed-with-larger",
    ),
    pytest.param([{0: LOW, 1: 1.0, 2: 2.0**-980}], {0: -1.0, 2: 2.0**-40}, id="negative-beside-larger"),
]
# A 128-bit sum wider than 64 bits whose tie only its lowest product decides.
WIDE_TIE = pytest.param([{0: 1.0, 1: 2.0**-53, 2: 2.0**-66}], {0: 1.0, 1: 1.0, 2: 1.0}, id="tie-below-64-bits")


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("rows, query", [*SUBNORMAL_PRODUCTS, WIDE_TIE])
def test_exact_scores_at_the_edges_of_128_bit_sums_match_reference(rows, query, algorithm):
    native, ref = index_pair(rows, 3)
    q_terms, q_vals = sorted(query), [query[t] for t in sorted(query)]
    scores = native.score(i32(q_terms), f64(q_vals), algorithm)
    expected = (ref.taat if algorithm == TAAT else ref.daat)(q_terms, q_vals)
    for actual, want in zip(scores.tolist(), expected, strict=True):
        assert_same(actual, want)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_subnormal_product_known_score(algorithm):
    native, _ = index_pair([{0: LOW, 1: 1.0}], 2)
    assert_same(native.score(i32([0]), f64([1.0]), algorithm)[0], LOW)


LOW_SQUARE_ROOT = 1.5 * 2.0**-512  # squares to 1.125 * 2^-1023


@pytest.mark.parametrize(
    "row",
    [
        pytest.param([LOW_SQUARE_ROOT], id="one-square"),
        pytest.param([LOW_SQUARE_ROOT, -1.4 * 2.0**-512, 2.0**-500], id="mixed-squares"),
        pytest.param([LOW_SQUARE_ROOT, 1.0], id="beside-one"),
    ],
)
def test_exact_row_norms_with_squares_in_the_binade_below_normal(row):
    native, ref = index_pair([dict(enumerate(row))], len(row))
    assert_same(native.norms[0], ref.norms[0])


def test_long_exact_dot_and_norm_of_subnormal_products():
    # Enough subnormal products for the superaccumulator's subnormal entry to carry.
    n = 4096
    idx = i32(range(n))
    a = np.resize(f64([LOW_SQUARE_ROOT, 1.4 * 2.0**-512, -(2.0**-512)]), n)
    b = np.resize(f64([LOW_SQUARE_ROOT, 1.3 * 2.0**-512]), n)
    assert_same(vn.dot(idx, a, idx, b, n, EXACT), sparse_dot(idx, a, idx, b, EXACT))
    assert_same(vn.l2_norm(idx, a, n, EXACT), l2_norm(a, EXACT))
