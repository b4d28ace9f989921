"""The score diagnostics (sorted scores, margins, tie balls, chains and cliques)
against reference_ranking.py, bit for bit: an undefined result is the one quiet
NaN, signed zeros keep their order, and the argument checks come in their
documented order."""

import math
import struct
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vandrel_native as vn
import reference_ranking as ref
from support import MSG_FINITE, MSG_K_POSITIVE, MSG_RANK_INDEX, MSG_TAU, QUIET_NAN_BITS, bits, f64

MAX = sys.float_info.max
INF = math.inf
NAN = math.nan
TINY = 5e-324


def same_bits(a, b):
    """Tuples or floats equal item by item, floats compared by bit pattern (so
    NaN must be the quiet NaN and zeros must carry the same sign)."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return isinstance(b, float) and bits(a) == bits(b)
    return type(a) is type(b) and a == b


# A pool with many exact neighbour gaps of 0.5 and 1.0 (so gaps land exactly on
# tau), signed zeros, the finite extremes (their difference overflows) and
# subnormals.
SCORE_POOL = [0.0, -0.0, 0.5, 1.0, 1.5, 2.0, 3.0, -1.0, -1.5, MAX, -MAX, TINY, -TINY, 1e-308]
score_values = st.one_of(
    st.sampled_from(SCORE_POOL),
    st.sampled_from(SCORE_POOL),
    st.floats(-4.0, 4.0, allow_nan=False),
)
score_lists = st.lists(score_values, max_size=25)
taus = st.one_of(
    st.sampled_from([0.0, -0.0, INF, 0.5, 1.0, 1.5, TINY, MAX]),
    st.floats(0.0, 8.0),
)


@settings(max_examples=300, deadline=None)
@given(scores=score_lists)
def test_sorted_scores_desc_matches_the_reference(scores):
    got = vn.sorted_scores_desc(f64(scores))
    assert got.dtype == np.float64
    assert [bits(x) for x in got.tolist()] == [bits(x) for x in ref.sorted_scores_desc(scores)]


@settings(max_examples=300, deadline=None)
@given(scores=score_lists, tau=taus, sort_first=st.booleans())
def test_diagnostics_match_the_reference(scores, tau, sort_first):
    # Unsorted input is not checked: the results must still be what the
    # formulas give on it.
    s = ref.sorted_scores_desc(scores) if sort_first else scores
    a = f64(s)
    n = len(s)
    for k in range(1, n + 3):
        assert same_bits(vn.boundary_margin(a, k), ref.boundary_margin(s, k))
        assert same_bits(vn.min_adjacent_margin_top(a, k), ref.min_adjacent_margin_top(s, k))
    for j in range(n):
        ball = vn.tie_ball_interval(a, j, tau)
        assert same_bits(ball, ref.tie_ball_interval(s, j, tau))
        if sort_first:
            assert list(range(*ball)) == ref.tie_ball_by_scan(s, j, tau)
    chains = vn.tie_chains(a, tau)
    cliques = vn.tie_cliques(a, tau)
    assert chains.dtype == np.int32 and cliques.dtype == np.int32
    assert chains.tolist() == ref.flatten(ref.tie_chains(s, tau))
    assert cliques.tolist() == ref.flatten(ref.tie_cliques(s, tau))
    if sort_first:
        assert cliques.tolist() == ref.flatten(ref.tie_cliques_by_runs(s, tau))
    ratio = vn.chain_inflation_ratio(a, tau)
    assert same_bits(ratio, ref.chain_inflation_ratio(s, tau))
    if sort_first and n:
        assert ratio >= 1.0


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: vn.sorted_scores_desc(f64([1.0, 3.0, 2.0])).tolist(), [3.0, 2.0, 1.0]),
        (lambda: vn.boundary_margin(f64([3.0, 2.0, 1.0]), 2), (1.0, True, 2)),
        (lambda: vn.boundary_margin(f64([3.0, 2.0, 1.0]), 5), (NAN, False, 3)),
        (lambda: vn.boundary_margin(f64([]), 1), (NAN, False, 0)),
        (lambda: vn.boundary_margin(f64([MAX, -MAX]), 1), (INF, True, 1)),
        (lambda: vn.min_adjacent_margin_top(f64([5.0, 4.0, 2.0, 1.5]), 3), (1.0, True, 3)),
        (lambda: vn.min_adjacent_margin_top(f64([5.0, 4.0, 2.0, 1.5]), 10), (0.5, True, 4)),
        (lambda: vn.min_adjacent_margin_top(f64([5.0, 4.0, 2.0, 1.5]), 1), (NAN, False, 1)),
        (lambda: vn.min_adjacent_margin_top(f64([1.0, 2.0]), 2), (-1.0, True, 2)),
        (lambda: vn.tie_ball_interval(f64([5.0, 4.5, 4.0, 3.0, 1.0]), 2, 0.5), (1, 3)),
        (lambda: vn.tie_ball_interval(f64([2.0, 2.0, 2.0, 1.0]), 1, 0.0), (0, 3)),
        (lambda: vn.tie_ball_interval(f64([2.0, 2.0, 2.0, 1.0]), 3, INF), (0, 4)),
        (lambda: vn.tie_chains(f64([4.0, 3.5, 3.0, 1.0]), 0.5).tolist(), [0, 3, 3, 4]),
        (lambda: vn.tie_cliques(f64([4.0, 3.5, 3.0, 1.0]), 0.5).tolist(), [0, 2, 1, 3, 3, 4]),
        (lambda: vn.chain_inflation_ratio(f64([4.0, 3.5, 3.0, 1.0]), 0.5), 1.5),
        (lambda: vn.tie_cliques(f64([2.0, 0.0, -0.0]), -0.0).tolist(), [0, 1, 1, 3]),
        (lambda: vn.tie_chains(f64([]), INF).tolist(), []),
        (lambda: vn.chain_inflation_ratio(f64([]), 0.0), NAN),
        (lambda: vn.tie_cliques(f64([1.0, 2.0, 3.0]), 0.0).tolist(), [0, 3]),
    ],
)
def test_worked_examples(call, expected):
    assert same_bits(call(), expected)


def test_undefined_is_the_quiet_nan():
    for value in (
        vn.boundary_margin(f64([1.0]), 1)[0],
        vn.min_adjacent_margin_top(f64([1.0]), 4)[0],
        vn.chain_inflation_ratio(f64([]), 1.0),
    ):
        assert struct.pack("<d", value) == struct.pack("<Q", QUIET_NAN_BITS)


def test_signed_zeros_keep_their_input_order():
    for zeros in ([0.0, -0.0], [-0.0, 0.0]):
        got = vn.sorted_scores_desc(f64([1.0] + zeros + [-1.0]))
        assert [bits(x) for x in got] == [bits(x) for x in [1.0] + zeros + [-1.0]]


def test_results_are_new_arrays():
    scores = f64([2.0, 1.0])
    copy = vn.sorted_scores_desc(scores)
    copy[0] = 9.0
    assert scores.tolist() == [2.0, 1.0]
    assert copy.flags.writeable


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: vn.sorted_scores_desc(f64([1.0, NAN])), ValueError, MSG_FINITE),
        (lambda: vn.sorted_scores_desc(f64([-INF])), ValueError, MSG_FINITE),
        (lambda: vn.boundary_margin(f64([NAN]), 0), ValueError, MSG_K_POSITIVE),
        (lambda: vn.boundary_margin(f64([1.0]), -5), ValueError, MSG_K_POSITIVE),
        (lambda: vn.boundary_margin(f64([1.0, INF]), 1), ValueError, MSG_FINITE),
        (lambda: vn.min_adjacent_margin_top(f64([NAN]), 0), ValueError, MSG_K_POSITIVE),
        # The whole vector is scanned, not only the top k.
        (lambda: vn.min_adjacent_margin_top(f64([2.0, 1.0, NAN]), 1), ValueError, MSG_FINITE),
        (lambda: vn.tie_ball_interval(f64([1.0, 0.0]), 2, -1.0), IndexError, MSG_RANK_INDEX),
        (lambda: vn.tie_ball_interval(f64([NAN]), -1, NAN), IndexError, MSG_RANK_INDEX),
        (lambda: vn.tie_ball_interval(f64([]), 0, 0.0), IndexError, MSG_RANK_INDEX),
        (lambda: vn.tie_ball_interval(f64([NAN]), 0, -1.0), ValueError, MSG_TAU),
        (lambda: vn.tie_ball_interval(f64([NAN]), 0, NAN), ValueError, MSG_TAU),
        (lambda: vn.tie_ball_interval(f64([NAN]), 0, -0.0), ValueError, MSG_FINITE),
        (lambda: vn.tie_chains(f64([NAN]), -TINY), ValueError, MSG_TAU),
        (lambda: vn.tie_chains(f64([1.0, INF]), 0.0), ValueError, MSG_FINITE),
        (lambda: vn.tie_cliques(f64([NAN]), NAN), ValueError, MSG_TAU),
        (lambda: vn.tie_cliques(f64([1.0, -INF]), INF), ValueError, MSG_FINITE),
        (lambda: vn.chain_inflation_ratio(f64([INF]), -INF), ValueError, MSG_TAU),
        (lambda: vn.chain_inflation_ratio(f64([NAN]), -0.0), ValueError, MSG_FINITE),
    ],
)
def test_errors_in_order(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error
    assert str(e.value) == message


def test_keyword_arguments_and_docstrings():
    s = f64([3.0, 2.0, 2.0])
    assert vn.boundary_margin(sorted_scores=s, k=1) == (1.0, True, 1)
    assert vn.tie_ball_interval(sorted_scores=s, j=2, tau=0.0) == (1, 3)
    assert vn.tie_chains(sorted_scores=s, tau=0.0).tolist() == [0, 1, 1, 3]
    assert vn.chain_inflation_ratio(sorted_scores=s, tau=1.0) == 1.0
    assert vn.boundary_margin.__doc__.endswith(
        "-> tuple[float, bool, int]\n\nReturns (value, defined, k_effective); value is NaN when undefined."
    )
    assert vn.tie_chains.__doc__.endswith("\n\nFlattened [lo, hi) pairs.")
    assert vn.tie_cliques.__doc__.endswith("-> numpy.ndarray[dtype=int32]")
