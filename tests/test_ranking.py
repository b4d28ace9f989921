"""NativeRanker against the plain Python ranking of reference_ranking.py: every
selection strategy gives the same permutation, top_k is the prefix of rank, ties
break by the attributes in priority order and then by identifier rank, and
construction and ranking refuse bad arguments with the module's words."""

import re
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vandrel_native as vn
import reference_ranking as ref
from support import (INT32_MAX, INT32_MIN, MSG_BIJECTION, MSG_COUNT, MSG_EMPTY, MSG_FINITE, MSG_M_BIG, MSG_M_NEG,
                     MSG_PRIORITY_ATTR, MSG_PRIORITY_LONG, MSG_SELECTION, MSG_SHAPE, MSG_SIZE, f64, i32)

MAX = sys.float_info.max
TINY = 5e-324  # smallest subnormal
# Every strategy is held to the one reference ranking, which has no strategies of
# its own, so they come from the module (test_selection_table pins its table).
STRATEGIES = list(vn.SELECTION.values())


def make_ranker(ranks=(), id_ranks=(0,), priority=(), n_attrs=0):
    return vn.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)


# Scores drawn mostly from a small pool so that exact ties, signed zeros, the
# extremes of the finite range and subnormals meet often.
SCORE_POOL = [0.0, -0.0, 1.0, -1.0, 0.5, 3.0, MAX, -MAX, TINY, -TINY, 2.2250738585072014e-308, 1e-300]
score_values = st.one_of(
    st.sampled_from(SCORE_POOL),
    st.sampled_from(SCORE_POOL),
    st.floats(allow_nan=False, allow_infinity=False),
)
# Attribute ranks are not validated: repeats, negatives and the 32-bit extremes.
rank_values = st.one_of(st.integers(-3, 3), st.sampled_from([INT32_MIN, INT32_MAX, -1, 0]))


@st.composite
def corpora(draw, max_docs=40):
    n = draw(st.integers(1, max_docs))
    n_attrs = draw(st.integers(0, 3))
    ranks = draw(st.lists(rank_values, min_size=n * n_attrs, max_size=n * n_attrs))
    id_ranks = draw(st.permutations(range(n)))
    if n_attrs == 0:
        priority = []
    else:
        priority = draw(st.lists(st.integers(0, n_attrs - 1), min_size=0, max_size=4))
    return n, ranks, list(id_ranks), priority, n_attrs


@settings(max_examples=250, deadline=None)
@given(corpus=corpora(), data=st.data())
def test_every_strategy_matches_the_reference(corpus, data):
    n, ranks, id_ranks, priority, n_attrs = corpus
    ranker = vn.NativeRanker(i32(ranks), i32(id_ranks), i32(priority), n_attrs)
    # Several score vectors on one ranker: its key buffer is reused between calls.
    for _ in range(3):
        scores = data.draw(st.lists(score_values, min_size=n, max_size=n))
        expected = ref.rank(scores, ranks, id_ranks, priority, n_attrs)
        for strategy in STRATEGIES:
            got = ranker.rank(f64(scores), strategy)
            assert got.dtype == np.int32
            assert got.tolist() == expected, strategy
        for m in sorted({0, 1, n // 2, n - 1, n}):
            for strategy in STRATEGIES:
                got = ranker.top_k(f64(scores), m, strategy)
                assert got.dtype == np.int32
                assert got.tolist() == expected[:m], (m, strategy)


@pytest.mark.parametrize("seed", [0, 1])
def test_large_corpus_with_heavy_ties(seed):
    # Large enough for the sorts' recursive partitioning and merging, and for the
    # selection to cut through long runs of equal keys.
    rng = np.random.default_rng(seed)
    n = 5000
    ranks = rng.integers(0, 4, size=2 * n).astype(np.int32)
    id_ranks = rng.permutation(n).astype(np.int32)
    priority = i32([1, 0])
    scores = rng.integers(0, 6, size=n).astype(np.float64) * 0.25
    scores[rng.random(n) < 0.1] *= -1.0  # some -0.0 among the zeros
    ranker = vn.NativeRanker(ranks, id_ranks, priority, 2)
    expected = ref.rank(scores.tolist(), ranks.tolist(), id_ranks.tolist(), [1, 0], 2)
    for strategy in STRATEGIES:
        assert ranker.rank(scores, strategy).tolist() == expected
        for m in (0, 1, 100, 2500, n - 1, n):
            assert ranker.top_k(scores, m, strategy).tolist() == expected[:m]


@pytest.mark.parametrize("shape", ["ascending", "constant", "few values"])
def test_top_k_candidates_against_the_whole_ranking(shape):
    # top_k under partial_sort and nth_element keeps only the documents that
    # can still be among the first m, cutting them down again whenever they
    # fill their room: rising scores let every document in and force a cut
    # after every few, equal scores make the room grow to the whole corpus,
    # and a few distinct values leave long runs tied with the m-th score.
    rng = np.random.default_rng(3)
    n = 20000  # past the stretch the merge sort keeps in cache, too
    if shape == "ascending":
        scores = np.sort(rng.random(n))
    elif shape == "constant":
        scores = np.full(n, 0.5)
    else:
        scores = rng.integers(0, 4, size=n).astype(np.float64)
    ranks = rng.integers(0, 3, size=n).astype(np.int32)
    id_ranks = rng.permutation(n).astype(np.int32)
    ranker = vn.NativeRanker(ranks, id_ranks, i32([0]), 1)
    expected = ref.rank(scores.tolist(), ranks.tolist(), id_ranks.tolist(), [0], 1)
    for strategy in STRATEGIES:
        assert ranker.rank(scores, strategy).tolist() == expected, strategy
        for m in (1, 10, 1023, 1024, 1025, 4999, 5000, n):
            assert ranker.top_k(scores, m, strategy).tolist() == expected[:m], (m, strategy)


@pytest.mark.parametrize(
    "ranks, id_ranks, priority, n_attrs, scores, expected",
    [
        # Tie on score: identifier rank 0 beats 2.
        ([], [2, 0, 1], [], 0, [1.0, 1.0, 0.0], [1, 0, 2]),
        # The attribute decides before the identifier rank.
        ([5, 9, 0], [2, 0, 1], [0], 1, [1.0, 1.0, 0.0], [0, 1, 2]),
        # 0.0 and -0.0 tie.
        ([], [1, 0], [], 0, [-0.0, 0.0], [1, 0]),
        # Signed comparison of attribute ranks; the second priority slot decides.
        ([0, 0, 0, INT32_MAX, INT32_MIN, 0], [0, 1, 2], [0, 1], 2, [2.0, 2.0, 2.0], [1, 2, 0]),
        # A repeated priority entry changes nothing.
        ([3, 1, 2], [0, 1, 2], [0, 0, 0, 0], 1, [0.0, 0.0, 0.0], [1, 2, 0]),
        # The extremes of the finite range.
        ([], [0, 1, 2], [], 0, [-MAX, MAX, TINY], [1, 2, 0]),
    ],
)
def test_tie_breaks(ranks, id_ranks, priority, n_attrs, scores, expected):
    ranker = make_ranker(ranks, id_ranks, priority, n_attrs)
    for strategy in STRATEGIES:
        assert ranker.rank(f64(scores), strategy).tolist() == expected


def test_single_document():
    ranker = make_ranker()
    assert ranker.n_documents == 1
    assert ranker.rank(f64([-3.5])).tolist() == [0]
    assert ranker.top_k(f64([2.0]), 1).tolist() == [0]
    empty = ranker.top_k(f64([2.0]), 0)
    assert empty.dtype == np.int32 and empty.shape == (0,)


def test_keyword_arguments_and_defaults():
    ranker = vn.NativeRanker(ranks=i32([]), id_ranks=i32([1, 0]), priority=i32([]), n_attrs=0)
    scores = f64([1.0, 1.0])
    assert ranker.rank(scores=scores).tolist() == [1, 0]
    assert ranker.top_k(scores=scores, m=1).tolist() == [1]
    assert "selection: int = 0" in vn.NativeRanker.rank.__doc__
    assert "selection: int = 3" in vn.NativeRanker.top_k.__doc__


def test_ranker_keeps_its_own_copies_and_results_are_fresh():
    ranks, id_ranks, priority = i32([0, 1]), i32([0, 1]), i32([0])
    ranker = vn.NativeRanker(ranks, id_ranks, priority, 1)
    ranks[:] = [1, 0]
    id_ranks[:] = [1, 0]
    scores = f64([1.0, 1.0])
    first = ranker.rank(scores)
    assert first.tolist() == [0, 1]
    first[:] = 7
    assert ranker.rank(scores).tolist() == [0, 1]
    assert first.flags.writeable and first.flags.owndata is False


# Construction: every failure with its message, and the order of the tests.
@pytest.mark.parametrize(
    "ranks, id_ranks, priority, n_attrs, message",
    [
        ([0, 1], [], [], 2, MSG_EMPTY),
        ([], [], [9, 9, 9, 9, 9], -1, MSG_EMPTY),
        ([0] * 5, [0, 1, 2], [], 2, MSG_SHAPE),
        ([0] * 4, [0, 1, 2], [], 2, MSG_SIZE),
        ([0] * 6, [0, 1, 2], [], -1, MSG_SHAPE),
        ([], [0, 1, 2], [], -1, MSG_SHAPE),
        ([0] * 5, [0, 0, 0], [0] * 5, 2, MSG_SHAPE),
        ([0] * 4, [0, 0, 0], [0] * 5, 2, MSG_SIZE),
        ([0] * 30, [0, 1, 2], [0, 1, 2, 3, 4], 10, MSG_PRIORITY_LONG),
        ([0] * 30, [0, 1, 2], [0, 1, 2, 3, -1], 10, MSG_PRIORITY_LONG),
        ([0] * 3, [0, 0, 2], [0, 1, 2, 3, 4], 1, MSG_PRIORITY_LONG),
        ([], [0, 0, 2], [], 0, MSG_BIJECTION),
        ([], [0, 1, 3], [], 0, MSG_BIJECTION),
        ([], [-1, 0, 1], [], 0, MSG_BIJECTION),
        ([], [INT32_MIN], [], 0, MSG_BIJECTION),
        ([0] * 3, [0, 0, 2], [5], 1, MSG_BIJECTION),
        ([0] * 3, [0, 1, 2], [1], 1, MSG_PRIORITY_ATTR),
        ([0] * 3, [0, 1, 2], [0, -1], 1, MSG_PRIORITY_ATTR),
        ([], [0, 1, 2], [0], 0, MSG_PRIORITY_ATTR),
        ([7, 7, 7], [0, 1, 2], [0], 0, MSG_PRIORITY_ATTR),
    ],
)
def test_construction_errors(ranks, id_ranks, priority, n_attrs, message):
    with pytest.raises(ValueError) as e:
        make_ranker(ranks, id_ranks, priority, n_attrs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "ranks, id_ranks, priority, n_attrs",
    [
        ([], [0], [], 0),
        ([7, 7, 7], [0], [], 0),  # with no attributes the matrix length is not tested
        ([0] * 6, [1, 0, 2], [1, 1, 0, 1], 2),
        ([-4, 9, 9], [2, 1, 0], [0], 1),
    ],
)
def test_construction_accepts(ranks, id_ranks, priority, n_attrs):
    assert make_ranker(ranks, id_ranks, priority, n_attrs).n_documents == len(id_ranks)


def test_failed_construction_leaves_no_usable_instance():
    ranker = vn.NativeRanker.__new__(vn.NativeRanker)
    with pytest.raises(ValueError):
        ranker.__init__(i32([]), i32([]), i32([]), 0)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        ranker.rank(f64([]))


# Ranking: every failure with its message, and the order of the tests.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.rank(f64([1.0]), 0), MSG_COUNT),
        (lambda r: r.rank(f64([1.0, np.nan, 0.0, 0.0]), 5), MSG_COUNT),
        (lambda r: r.rank(f64([1.0, np.nan, 0.0]), 5), MSG_FINITE),
        (lambda r: r.rank(f64([1.0, np.inf, 0.0]), 0), MSG_FINITE),
        (lambda r: r.rank(f64([-np.inf, 0.0, 0.0]), 0), MSG_FINITE),
        (lambda r: r.rank(f64([1.0, 2.0, 3.0]), 5), MSG_SELECTION),
        (lambda r: r.rank(f64([1.0, 2.0, 3.0]), -1), MSG_SELECTION),
        (lambda r: r.rank(f64([1.0, 2.0, 3.0]), INT32_MIN), MSG_SELECTION),
        (lambda r: r.top_k(f64([1.0, 2.0]), -1, 9), MSG_COUNT),
        (lambda r: r.top_k(f64([1.0, 2.0, np.nan]), -1, 9), MSG_FINITE),
        (lambda r: r.top_k(f64([1.0, 2.0, 3.0]), -1, 9), MSG_M_NEG),
        (lambda r: r.top_k(f64([1.0, 2.0, 3.0]), 4, -1), MSG_M_BIG),
        (lambda r: r.top_k(f64([1.0, 2.0, 3.0]), 3, 5), MSG_SELECTION),
        (lambda r: r.top_k(f64([1.0, 2.0, 3.0]), 0, -1), MSG_SELECTION),
    ],
)
def test_ranking_errors(call, message):
    ranker = make_ranker([], [0, 1, 2], [], 0)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call(ranker)
    # A failed call leaves the ranker as usable as before.
    assert ranker.rank(f64([0.0, 1.0, 0.0])).tolist() == [1, 0, 2]


def test_selection_table():
    assert type(vn.SELECTION) is dict
    assert list(vn.SELECTION.items()) == [
        ("full_sort", 0),
        ("stable_sort", 1),
        ("partial_sort", 2),
        ("nth_element", 3),
        ("bounded_heap", 4),
    ]


def test_surface_order_and_docstrings():
    names = [
        "NativeRanker",
        "sorted_scores_desc",
        "boundary_margin",
        "min_adjacent_margin_top",
        "tie_ball_interval",
        "tie_chains",
        "tie_cliques",
        "chain_inflation_ratio",
    ]
    order = list(vars(vn))
    positions = [order.index(name) for name in names]
    assert positions == sorted(positions)
    assert order.index("SELECTION") > positions[-1]
    assert vn.NativeRanker.__doc__ == "A corpus's tie-break ranks plus one operator's priority."
    assert vn.NativeRanker.rank.__doc__.endswith("\n\nRank every document; returns the permutation.")
    assert vn.NativeRanker.top_k.__doc__.endswith("-> numpy.ndarray[dtype=int32]")
    with pytest.raises(AttributeError):
        make_ranker().n_documents = 2
