"""The sets of choices the module names by integer (REDUCTION, ALGORITHM,
SELECTION): each name reaches the routine it names, every code the dict lists
is accepted, and every other code is refused with the choice's message, by
every entry point that takes one."""

import re

import numpy as np
import pytest

import _vandrel_native as vn
import reference_ranking
import reference_reduction as ref
from reference_index import ReferenceIndex
from support import INT32_MAX, INT32_MIN, MSG_ALGORITHM, MSG_POLICY, MSG_SELECTION, f64, i32

# Terms on which the four policies give four different sums, so that a name
# bound to another policy's code cannot pass: the pairwise blocks split at 128.
SPLITTING_TERMS = np.zeros(200)
SPLITTING_TERMS[[108, 139, 150, 152, 162, 163, 194]] = [2.0**60, 2.0**-60, 1.0, 2.0**-30, -1.0, -(2.0**60), 2.0**-60]

# What each name means, as the plain Python reference computes it.
REFERENCE_POLICY = {"naive": ref.NAIVE, "neumaier": ref.NEUMAIER, "pairwise": ref.PAIRWISE, "exact": ref.EXACT}

# A small corpus: two documents share no term with the query, two have equal scores.
INDPTR = np.array([0, 2, 3, 3, 5, 7], dtype=np.int64)
INDICES = i32([0, 2, 1, 0, 2, 0, 2])
VALUES = f64([0.5, 1.5, 2.0, 1.0, 3.0, 1.0, 3.0])
QUERY = (i32([0, 2]), f64([0.25, 0.75]))

# Scores with many ties, so that the tie-breaks decide much of the order.
RNG = np.random.default_rng(19)
N_RANKED = 300
SCORES = RNG.choice([0.0, -0.0, 0.5, 1.0, 2.0], N_RANKED)
ATTR_RANKS = RNG.integers(0, 7, N_RANKED).astype(np.int32)
ID_RANKS = RNG.permutation(N_RANKED).astype(np.int32)


def ranker():
    return vn.NativeRanker(ATTR_RANKS, ID_RANKS, i32([0]), 1)


def test_reduction_names_reach_their_policy():
    sums = {name: ref.reduce_terms(SPLITTING_TERMS, policy) for name, policy in REFERENCE_POLICY.items()}
    assert len(set(sums.values())) == len(sums), "the terms no longer tell the policies apart"
    assert set(vn.REDUCTION) == set(REFERENCE_POLICY)
    for name, code in vn.REDUCTION.items():
        assert ref.same_bits(vn.reduce_sum(SPLITTING_TERMS, code), sums[name]), name


@pytest.mark.parametrize("name", list(vn.ALGORITHM))
def test_algorithm_names_reach_their_traversal(name):
    for policy_name, policy in vn.REDUCTION.items():
        index = vn.NativeIndex(INDPTR, INDICES, VALUES, 5, 3, policy)
        expected = getattr(ReferenceIndex(INDPTR, INDICES, VALUES, 5, 3, REFERENCE_POLICY[policy_name]), name)(*QUERY)
        assert index.score(*QUERY, vn.ALGORITHM[name]).tobytes() == f64(expected).tobytes()


@pytest.mark.parametrize("name", list(vn.SELECTION))
def test_selection_names_rank_alike(name):
    expected = reference_ranking.rank(SCORES.tolist(), ATTR_RANKS.tolist(), ID_RANKS.tolist(), [0], 1)
    r = ranker()
    assert r.rank(SCORES, vn.SELECTION[name]).tolist() == expected
    for m in (0, 1, 37, N_RANKED):
        assert r.top_k(SCORES, m, vn.SELECTION[name]).tolist() == expected[:m]


# Each entry point that takes a choice: the dict that names its codes, the
# message that refuses any other code, and the call with that code.
ENTRY_POINTS = {
    "reduce_sum": (vn.REDUCTION, MSG_POLICY, lambda code: vn.reduce_sum(f64([1.0, 2.0]), code)),
    "dot": (vn.REDUCTION, MSG_POLICY, lambda code: vn.dot(i32([0, 1]), f64([1.0, 2.0]), i32([1]), f64([3.0]), 2, code)),
    "l2_norm": (vn.REDUCTION, MSG_POLICY, lambda code: vn.l2_norm(i32([0, 1]), f64([3.0, 4.0]), 2, code)),
    "NativeIndex": (vn.REDUCTION, MSG_POLICY, lambda code: vn.NativeIndex(INDPTR, INDICES, VALUES, 5, 3, code)),
    "score": (vn.ALGORITHM, MSG_ALGORITHM,
              lambda code: vn.NativeIndex(INDPTR, INDICES, VALUES, 5, 3, 0).score(*QUERY, code)),
    "rank": (vn.SELECTION, MSG_SELECTION, lambda code: ranker().rank(SCORES, code)),
    "top_k": (vn.SELECTION, MSG_SELECTION, lambda code: ranker().top_k(SCORES, 5, code)),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_accepted_codes_are_exactly_the_named_ones(entry):
    table, message, call = ENTRY_POINTS[entry]
    # The codes are numbered from 0 in the order the names are listed.
    assert list(table.values()) == list(range(len(table)))
    for code in [INT32_MIN, -2, -1, *range(len(table) + 3), INT32_MAX]:
        if code in table.values():
            call(code)
        else:
            with pytest.raises(ValueError) as refused:
                call(code)
            assert str(refused.value) == message, code


@pytest.mark.parametrize("name", ["REDUCTION", "ALGORITHM", "SELECTION"])
def test_name_dicts_are_copies(name):
    """Rebinding a name in the dict reaches no routine: the core keeps its own table."""
    table = getattr(vn, name)
    saved = dict(table)
    try:
        for key in table:
            table[key] = INT32_MAX
        table["added"] = 0
        entry = next(e for e in ENTRY_POINTS.values() if e[0] is table)
        for code in saved.values():
            entry[2](code)
        with pytest.raises(ValueError, match=re.escape(entry[1])):
            entry[2](len(saved))
    finally:
        table.clear()
        table.update(saved)
    assert getattr(vn, name) == saved
