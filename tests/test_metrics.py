"""The ranking comparison metrics against the plain Python metrics of
reference_metrics.py, bit for bit: worked examples, generated lists, the edges
of the fast paths (close and spread identifiers, the penalties up to which
kendall_fks may sum counts), and the errors word for word."""

import math
import re
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vandrel_native as vn
import reference_metrics as ref
from support import INT32_MAX, INT32_MIN, MSG_K_NEGATIVE, MSG_KENDALL_SETS_DIFFER, MSG_PENALTY, i32

PENALTIES = [0.0, 0.1, 1 / 3, 0.5, 1.0]


def A(*values):
    """An identifier list, written short for the tables below."""
    return i32(values)


def same(x, y):
    """Equal in type and, for floats, in every bit (NaN included)."""
    if type(x) is not type(y):
        return False
    if isinstance(x, tuple):
        return len(x) == len(y) and all(same(p, q) for p, q in zip(x, y))
    if isinstance(x, float):
        return struct.pack("<d", x) == struct.pack("<d", y)
    return x == y


def outcome(f, *args):
    try:
        return ("value", f(*args))
    except ValueError as e:
        return ("ValueError", str(e))


def same_outcome(native, reference):
    return native[0] == reference[0] and same(native[1], reference[1])


# Small identifiers collide often (repeats, overlap between lists); the extremes
# catch sign and width mistakes; the full range gives mostly distinct values.
identifiers = st.one_of(
    st.integers(-4, 4),
    st.sampled_from([INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX - 1, INT32_MAX]),
    st.integers(INT32_MIN, INT32_MAX),
)
id_lists = st.lists(identifiers, max_size=24)
same_multiset = st.lists(identifiers, max_size=40).flatmap(lambda a: st.tuples(st.just(a), st.permutations(a)))


NAN = math.nan
WORKED_EXAMPLES = [
    ("inversion_count([])", lambda: vn.inversion_count(A()), 0),
    ("inversion_count([7])", lambda: vn.inversion_count(A(7)), 0),
    ("inversion_count([5,5,5])", lambda: vn.inversion_count(A(5, 5, 5)), 0),
    ("inversion_count([3,1,2])", lambda: vn.inversion_count(A(3, 1, 2)), 2),
    ("inversion_count([2,2,1])", lambda: vn.inversion_count(A(2, 2, 1)), 2),
    ("inversion_count([4,3,2,1])", lambda: vn.inversion_count(A(4, 3, 2, 1)), 6),
    ("inversion_count(extremes)", lambda: vn.inversion_count(A(INT32_MAX, INT32_MIN)), 1),
    ("kendall([],[])", lambda: vn.kendall_tau_distance(A(), A()), 0.0),
    ("kendall([5],[5])", lambda: vn.kendall_tau_distance(A(5), A(5)), 0.0),
    ("kendall reversed", lambda: vn.kendall_tau_distance(A(1, 2, 3), A(3, 2, 1)), 1.0),
    ("kendall one swap", lambda: vn.kendall_tau_distance(A(1, 2, 3, 4), A(2, 1, 3, 4)), 1 / 6),
    ("kendall repeat vs itself", lambda: vn.kendall_tau_distance(A(1, 2, 1), A(1, 2, 1)), 0.0),
    ("kendall repeat paired in order", lambda: vn.kendall_tau_distance(A(1, 2, 1), A(1, 1, 2)), 1 / 3),
    ("fks_max(1)", lambda: vn.fks_max(1), 1.0),
    ("fks_max(1, 0.1)", lambda: vn.fks_max(1, 0.1), 1.0),
    ("fks_max(1, 1.0)", lambda: vn.fks_max(1, 1.0), 1.0),
    ("fks_max(0)", lambda: vn.fks_max(0), 0.0),
    ("fks_max(-3, 1.0)", lambda: vn.fks_max(-3, 1.0), 0.0),
    ("fks_max(2, 0.0)", lambda: vn.fks_max(2, 0.0), 4.0),
    ("fks_max(3)", lambda: vn.fks_max(3), 12.0),
    ("fks_max(10)", lambda: vn.fks_max(10), 145.0),
    ("fks_max(2, 0.1)", lambda: vn.fks_max(2, 0.1), 4.2),
    ("fks_max int penalty", lambda: vn.fks_max(3, 1), 15.0),
    ("fks_max(int32 max)", lambda: vn.fks_max(INT32_MAX, 0.0), float(INT32_MAX * INT32_MAX)),
    ("fks([],[])", lambda: vn.kendall_fks(A(), A()), 0.0),
    ("fks([1],[2])", lambda: vn.kendall_fks(A(1), A(2)), 1.0),
    ("fks disjoint", lambda: vn.kendall_fks(A(1, 2, 3), A(4, 5, 6)), 1.0),
    ("fks disjoint raw", lambda: vn.kendall_fks(A(1, 2, 3), A(4, 5, 6), normalise=False), 12.0),
    ("fks one empty", lambda: vn.kendall_fks(A(1, 2), A()), 0.1),
    ("fks reversed", lambda: vn.kendall_fks(A(1, 2, 3), A(3, 2, 1)), 0.25),
    ("fks split pair", lambda: vn.kendall_fks(A(1, 2, 3), A(1, 2, 4), normalise=False), 1.0),
    ("fks case 2 counts", lambda: vn.kendall_fks(A(1, 2), A(2), normalise=False), 1.0),
    ("fks case 2 free", lambda: vn.kendall_fks(A(1, 2), A(1), normalise=False), 0.0),
    ("fks last occurrence", lambda: vn.kendall_fks(A(1, 2, 1), A(1, 2), normalise=False), 1.0),
    ("fks last occurrence norm", lambda: vn.kendall_fks(A(1, 2, 1), A(1, 2)), 1 / 12),
    ("fks no pair", lambda: vn.kendall_fks(A(1, 1), A(1)), 0.0),
    ("fks added pair by pair", lambda: vn.kendall_fks(A(0, 1), A(100, 101), 0.1, False), 4.199999999999999),
    ("fks disjoint not 1.0", lambda: vn.kendall_fks(A(0, 1), A(100, 101), penalty=0.1), 0.9999999999999998),
    ("disagree permuted", lambda: vn.top_k_disagreement(A(1, 2), A(2, 1)), False),
    ("disagree repeats", lambda: vn.top_k_disagreement(A(1, 1, 2), A(2, 1)), False),
    ("disagree empty", lambda: vn.top_k_disagreement(A(), A()), False),
    ("disagree extra", lambda: vn.top_k_disagreement(A(1), A(1, 3)), True),
    ("jaccard empty", lambda: vn.jaccard_distance(A(), A()), 0.0),
    ("jaccard one empty", lambda: vn.jaccard_distance(A(1), A()), 1.0),
    ("jaccard repeats", lambda: vn.jaccard_distance(A(1, 1, 2), A(2)), 0.5),
    ("jaccard third", lambda: vn.jaccard_distance(A(1, 2), A(2, 3)), 0.6666666666666667),
    ("jaccard quotient first", lambda: vn.jaccard_distance(A(1, 2, 3), A(1, 2)), 0.33333333333333337),
    ("top-k empty", lambda: vn.compare_top_k(A(), A(), 0), (0, False, 0.0, NAN, 0, 0.0, 0)),
    ("top-k reversed", lambda: vn.compare_top_k(A(1, 2, 3), A(3, 2, 1), 3), (3, False, 0.25, 1.0, 3, 0.0, 0)),
    ("top-k truncates", lambda: vn.compare_top_k(A(1, 2, 3, 4), A(1, 5, 3, 6), 3), (3, True, 0.25, 0.0, 2, 0.5, 1)),
    ("top-k k as passed", lambda: vn.compare_top_k(A(1, 2, 3), A(4, 5, 6), 10), (10, True, 1.0, NAN, 0, 1.0, 3)),
    ("top-k one shared", lambda: vn.compare_top_k(A(1, 2), A(1, 3), 2), (2, True, 0.2, NAN, 1, 0.6666666666666667, 1)),
    ("top-k shorter b", lambda: vn.compare_top_k(A(1, 2, 3), A(1, 2), 5),
     (5, True, 0.0, 0.0, 2, 0.33333333333333337, 1)),
    ("top-k equal repeats", lambda: vn.compare_top_k(A(1, 2, 1), A(1, 2, 1), 3), (3, False, 0.0, 0.0, 2, 0.0, 0)),
]


@pytest.mark.parametrize("call, expected", [pytest.param(c, e, id=i) for i, c, e in WORKED_EXAMPLES])
def test_worked_examples(call, expected):
    result = call()
    assert same(result, expected), (result, expected)


ERRORS = [
    ("kendall lengths", lambda: vn.kendall_tau_distance(A(1, 2), A(1, 2, 3)), MSG_KENDALL_SETS_DIFFER),
    ("kendall members", lambda: vn.kendall_tau_distance(A(1, 2), A(1, 3)), MSG_KENDALL_SETS_DIFFER),
    ("kendall multiplicities", lambda: vn.kendall_tau_distance(A(1, 1, 2), A(1, 2, 2)), MSG_KENDALL_SETS_DIFFER),
    ("kendall before n < 2", lambda: vn.kendall_tau_distance(A(1), A(2)), MSG_KENDALL_SETS_DIFFER),
    ("fks_max above 1", lambda: vn.fks_max(1, 1.5), MSG_PENALTY),
    ("fks_max negative, k = 0", lambda: vn.fks_max(0, -0.1), MSG_PENALTY),
    ("fks_max nan, k = 0", lambda: vn.fks_max(0, math.nan), MSG_PENALTY),
    ("fks_max inf, k < 0", lambda: vn.fks_max(-3, math.inf), MSG_PENALTY),
    ("fks empty lists", lambda: vn.kendall_fks(A(), A(), penalty=2.0), MSG_PENALTY),
    ("fks nan raw", lambda: vn.kendall_fks(A(1, 2), A(3), math.nan, False), MSG_PENALTY),
    ("fks just below 0", lambda: vn.kendall_fks(A(1), A(1), -5e-324), MSG_PENALTY),
    ("top-k negative k", lambda: vn.compare_top_k(A(1), A(1), -1), MSG_K_NEGATIVE),
    ("top-k k checked first", lambda: vn.compare_top_k(A(1, 1, 2), A(1, 2, 2), -1), MSG_K_NEGATIVE),
    ("top-k kendall message", lambda: vn.compare_top_k(A(1, 1, 2), A(1, 2, 2), 3), MSG_KENDALL_SETS_DIFFER),
    ("top-k kendall after truncation",
     lambda: vn.compare_top_k(A(1, 1, 2, 2), A(2, 1, 2, 3), 3), MSG_KENDALL_SETS_DIFFER),
]


@pytest.mark.parametrize("call, message", [pytest.param(c, msg, id=i) for i, c, msg in ERRORS])
def test_errors(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()


TYPE_ERRORS = [
    ("normalise int", lambda: vn.kendall_fks(A(1), A(2), 0.5, 1)),
    ("normalise numpy bool", lambda: vn.kendall_fks(A(1), A(2), normalise=np.bool_(True))),
    ("penalty str", lambda: vn.fks_max(2, "0.5")),
    ("k beyond int32", lambda: vn.fks_max(2**31)),
    ("top-k k beyond int32", lambda: vn.compare_top_k(A(1), A(1), 2**31)),
    ("top-k k float", lambda: vn.compare_top_k(A(1), A(1), 1.0)),
    ("top-k k None", lambda: vn.compare_top_k(A(1), A(1), None)),
    ("list argument", lambda: vn.inversion_count([3, 1, 2])),
    ("2-D array", lambda: vn.jaccard_distance(np.zeros((2, 2), np.int32), A(1))),
]


@pytest.mark.parametrize("call", [pytest.param(c, id=i) for i, c in TYPE_ERRORS])
def test_conversion_refusals(call):
    with pytest.raises(TypeError):
        call()


def test_mismatched_arrays_are_cast():
    assert vn.kendall_tau_distance(np.array([1, 2, 3]), np.array([3, 2, 1])) == 1.0
    assert vn.inversion_count(np.array([3.0, 1.0, 2.0])) == 2


def test_rebinding_fks_penalty_changes_nothing(monkeypatch):
    assert type(vn.FKS_PENALTY) is float and vn.FKS_PENALTY == 0.5
    # (1, 2) is a pair only a holds, so the penalty shows in every result.
    a, b = A(1, 2, 3), A(3, 4)
    before = (vn.fks_max(3), vn.kendall_fks(a, b), vn.compare_top_k(a, b, 3))
    monkeypatch.setattr(vn, "FKS_PENALTY", 0.1)
    after = (vn.fks_max(3), vn.kendall_fks(a, b), vn.compare_top_k(a, b, 3))
    assert same(before, after)
    assert same(before[1], vn.kendall_fks(a, b, 0.5, True))
    assert same(before[1], ref.kendall_fks([1, 2, 3], [3, 4], 0.5, True))


def test_inversion_count_of_long_reversed_sequence():
    n = 200_000
    assert vn.inversion_count(np.arange(n, 0, -1, dtype=np.int32)) == n * (n - 1) // 2


def test_inversion_count_deep_merges_with_ties():
    seq = np.random.default_rng(7).integers(-50, 50, size=3000, dtype=np.int32)
    expected = sum(int(np.count_nonzero(seq[i + 1 :] < seq[i])) for i in range(len(seq)))
    assert vn.inversion_count(seq) == expected


@settings(max_examples=200, deadline=None)
@given(st.lists(identifiers, max_size=60))
def test_inversion_count_matches_reference(seq):
    arr = i32(seq)
    arr.flags.writeable = False
    assert vn.inversion_count(arr) == ref.inversion_count(seq)
    assert arr.tolist() == seq


@settings(max_examples=200, deadline=None)
@given(same_multiset)
def test_kendall_matches_reference(lists):
    a, b = lists
    assert same(vn.kendall_tau_distance(A(*a), A(*b)), ref.kendall_tau_distance(a, b))


@settings(max_examples=150, deadline=None)
@given(st.lists(identifiers, max_size=40))
def test_kendall_of_list_with_itself_is_zero(a):
    assert same(vn.kendall_tau_distance(A(*a), A(*a)), 0.0)


@settings(max_examples=200, deadline=None)
@given(id_lists, id_lists)
def test_kendall_membership_matches_reference(a, b):
    assert same_outcome(outcome(vn.kendall_tau_distance, A(*a), A(*b)), outcome(ref.kendall_tau_distance, a, b))


@settings(max_examples=300, deadline=None)
@given(id_lists, id_lists, st.sampled_from(PENALTIES), st.booleans())
def test_fks_matches_reference(a, b, penalty, normalise):
    assert same(vn.kendall_fks(A(*a), A(*b), penalty, normalise), ref.kendall_fks(a, b, penalty, normalise))


def test_fks_sum_of_counts_at_its_exactness_boundary():
    # Up to the boundary the distance may be formed from the counts of each
    # kind of pair; past it, and far past it (a penalty with 53 significant
    # bits), only the pair loop gives the right bits.
    rng = np.random.default_rng(8)
    at_boundary = rounded_differently = 0
    for _ in range(60):
        a = rng.choice(16, size=rng.integers(0, 9), replace=False).tolist()
        b = rng.choice(16, size=rng.integers(0, 9), replace=False).tolist()
        ones, penalties = ref.fks_pair_kinds(a, b)
        if penalties == 0:
            continue
        far = (2 * int(rng.integers(2**51, 2**52)) + 1) * 2.0**-53
        cases = [(p, p == inside) for inside, beyond in ref.penalties_at_exactness_boundary(ones, penalties)
                 for p in (inside, beyond)]
        for p, exact in cases + [(far, False)]:
            for normalise in (False, True):
                assert same(vn.kendall_fks(A(*a), A(*b), p, normalise), ref.kendall_fks(a, b, p, normalise)), (
                    a, b, p, normalise)
            by_counts = float(ones) + float(penalties) * p
            if exact:
                assert ref.kendall_fks(a, b, p, False) == by_counts
                at_boundary += 1
            else:
                rounded_differently += ref.kendall_fks(a, b, p, False) != by_counts
    assert at_boundary > 50 and rounded_differently > 0, (at_boundary, rounded_differently)


def relabelled(values):
    """The same identifiers renamed one to one (an odd multiplier is a bijection
    modulo 2^32), now spread over the whole int32 range."""
    return [(x * 40503) % 2**32 - 2**31 for x in values]


@pytest.mark.parametrize("kind", ["permutation", "repeats", "negative"])
def test_kendall_of_close_and_of_spread_identifiers(kind):
    # Identifiers that lie close together are paired through arrays indexed by
    # value, spread ones through a hash table: renaming must change nothing.
    rng = np.random.default_rng(5)
    if kind == "permutation":
        a = rng.permutation(1000)
    elif kind == "repeats":
        a = rng.integers(0, 40, size=1000)
    else:
        a = rng.permutation(1000) - 5000
    a = a.tolist()
    b = rng.permutation(a).tolist()
    close = vn.kendall_tau_distance(A(*a), A(*b))
    assert same(close, vn.kendall_tau_distance(A(*relabelled(a)), A(*relabelled(b))))
    assert same(close, ref.kendall_tau_distance(a, b))
    with pytest.raises(ValueError, match=re.escape(MSG_KENDALL_SETS_DIFFER)):
        vn.kendall_tau_distance(A(*relabelled(a)), A(*relabelled(b[:-1] + [b[0]])))


@settings(max_examples=200, deadline=None)
@given(st.integers(-5, 3000), st.sampled_from(PENALTIES))
def test_fks_max_matches_reference(k, penalty):
    assert same(vn.fks_max(k, penalty), ref.fks_max(k, penalty))


@settings(max_examples=200, deadline=None)
@given(id_lists, id_lists)
def test_set_overlap_matches_reference(a, b):
    assert vn.top_k_disagreement(A(*a), A(*b)) is ref.top_k_disagreement(a, b)
    assert same(vn.jaccard_distance(A(*a), A(*b)), ref.jaccard_distance(a, b))


@settings(max_examples=300, deadline=None)
@given(id_lists, id_lists, st.integers(0, 30))
def test_compare_top_k_matches_reference(a, b, k):
    assert same_outcome(outcome(vn.compare_top_k, A(*a), A(*b), k), outcome(ref.compare_top_k, a, b, k))


def test_compare_top_k_of_overlapping_rankings():
    rng = np.random.default_rng(11)
    a = rng.permutation(60).astype(np.int32)
    b = rng.permutation(60).astype(np.int32)
    for k in (0, 1, 2, 17, 40, 60):
        native = vn.compare_top_k(a, b, k)
        assert same(native, ref.compare_top_k(a.tolist(), b.tolist(), k)), k
