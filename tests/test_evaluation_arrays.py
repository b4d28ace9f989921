"""The tie groups of an evaluation read straight off the module's arrays, held
against the plain Python readings over lists of (lo, hi) pairs that the
manifest's fields and digests were first computed from: the same digests byte
for byte, the same longest group, groups in the top k, boundary chain and
inflation ratio, on scores made to tie in long runs."""

import hashlib

import numpy as np
import pytest

import _vandrel_native as vn
import reference_ranking as ref
from support import bits
from vandrel.evaluation import Ranges, inflation_ratio


def old_digest(groups):
    """The digest as first written: the pairs back into an int32 array, hashed."""
    return hashlib.sha256(np.ascontiguousarray(np.array(groups, dtype=np.int32).ravel(), dtype="<i4").tobytes()).hexdigest()


def old_in_top(groups, m):
    return [(lo, hi) for lo, hi in groups if lo < m and hi - lo >= 2]


def old_boundary(chains, m):
    return next(((lo, hi) for lo, hi in chains if lo < m < hi), None)


def sorted_scores(seed, n):
    """Descending scores on a coarse grid, so that ties run long and gaps vary."""
    rng = np.random.default_rng(seed)
    steps = rng.choice([0.0, 0.0, 1e-10, 5e-10, 2e-9, 1e-3], size=n)
    return vn.sorted_scores_desc(1.0 - np.cumsum(steps))


CASES = [(seed, n, tau) for seed, n in [(1, 0), (2, 1), (3, 2), (4, 40), (5, 400), (6, 3000)]
         for tau in (0.0, 1e-9, 3e-9, np.inf)]


@pytest.mark.parametrize("seed, n, tau", CASES)
def test_ranges_read_as_the_pairs_they_flatten(seed, n, tau):
    s = sorted_scores(seed, n)
    for flat, expected in [(vn.tie_chains(s, tau), ref.tie_chains(list(s), tau)),
                           (vn.tie_cliques(s, tau), ref.tie_cliques(list(s), tau))]:
        groups = Ranges(flat)
        assert list(groups) == expected and len(groups) == len(expected)
        assert groups.sha256() == old_digest(expected)
        # Code that still builds an array from the groups gets the same bytes as before.
        assert np.array(groups, dtype=np.int32).ravel().tobytes() == np.array(expected, dtype=np.int32).ravel().tobytes()
        assert groups.longest == max((hi - lo for lo, hi in expected), default=0)
        for m in sorted({0, 1, 2, 10, n // 2, n - 1, n, n + 1}):
            assert list(groups.starting_before(m, 2)) == old_in_top(expected, m)
    chains = Ranges(vn.tie_chains(s, tau))
    for m in range(n + 2) if n < 50 else sorted({0, 1, 10, n // 3, n - 1, n, n + 1}):
        assert chains.across(m) == old_boundary(list(chains), m)


@pytest.mark.parametrize("seed, n, tau", CASES)
def test_inflation_ratio_from_the_groups_found(seed, n, tau):
    s = sorted_scores(seed, n)
    chains, cliques = Ranges(vn.tie_chains(s, tau)), Ranges(vn.tie_cliques(s, tau))
    assert bits(inflation_ratio(chains, cliques)) == bits(vn.chain_inflation_ratio(s, tau))


def test_digest_hashes_the_module_array_in_place():
    flat = vn.tie_chains(sorted_scores(7, 50), 1e-9)
    assert Ranges(flat).sha256() == hashlib.sha256(flat.tobytes()).hexdigest()
    assert np.shares_memory(Ranges(flat).lo, flat)  # reading the groups copies nothing
