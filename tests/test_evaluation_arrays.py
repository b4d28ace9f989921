"""The tie groups of an evaluation read straight off the module's arrays, held
against the plain Python readings over lists of (lo, hi) pairs that the
manifest's fields and digests were first computed from: the same digests byte
for byte, the same longest group, groups in the top k, boundary chain and
inflation ratio, on scores made to tie in long runs. And whole records of an
evaluation on a corpus that ties, held to digests of the records written
before."""

import hashlib
import json
from types import SimpleNamespace

import numpy as np
import pytest

import _vandrel_native as vn
import reference_ranking as ref
from support import bits
from vandrel import evaluation, manifest
from vandrel.corpus import Document
from vandrel.queries import EncodedQuery


def old_digest(groups):
    """The digest as first written: the pairs back into an int32 array, hashed."""
    flat = np.ascontiguousarray(np.array(groups, dtype=np.int32).ravel(), dtype="<i4")
    return hashlib.sha256(flat.tobytes()).hexdigest()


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
        groups = evaluation.Ranges(flat)
        assert list(groups) == expected and len(groups) == len(expected)
        assert groups.sha256() == old_digest(expected)
        # Code that still builds an array from the groups gets the same bytes as before.
        as_rows = np.array(groups, dtype=np.int32).ravel()
        assert as_rows.tobytes() == np.array(expected, dtype=np.int32).ravel().tobytes()
        assert groups.longest == max((hi - lo for lo, hi in expected), default=0)
        for m in sorted({0, 1, 2, 10, n // 2, n - 1, n, n + 1}):
            assert list(groups.starting_before(m, 2)) == old_in_top(expected, m)
    chains = evaluation.Ranges(vn.tie_chains(s, tau))
    for m in range(n + 2) if n < 50 else sorted({0, 1, 10, n // 3, n - 1, n, n + 1}):
        assert chains.across(m) == old_boundary(list(chains), m)


@pytest.mark.parametrize("seed, n, tau", CASES)
def test_inflation_ratio_from_the_groups_found(seed, n, tau):
    s = sorted_scores(seed, n)
    chains, cliques = evaluation.Ranges(vn.tie_chains(s, tau)), evaluation.Ranges(vn.tie_cliques(s, tau))
    assert bits(evaluation.inflation_ratio(chains, cliques)) == bits(vn.chain_inflation_ratio(s, tau))


def test_digest_hashes_the_module_array_in_place():
    flat = vn.tie_chains(sorted_scores(7, 50), 1e-9)
    assert evaluation.Ranges(flat).sha256() == hashlib.sha256(flat.tobytes()).hexdigest()
    assert np.shares_memory(evaluation.Ranges(flat).lo, flat)  # reading the groups copies nothing


def tied_corpus(n_docs=3000, n_terms=200):
    """Rows of 1 to 8 terms whose weights come from a few values or a wide
    spread, so that scores tie in long runs and the policies part here and there;
    with their transpose, and tie-breaks of their own."""
    rng = np.random.default_rng(25)
    rows = [np.sort(rng.choice(n_terms, size=rng.integers(1, 9), replace=False)) for _ in range(n_docs)]
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    indices = np.concatenate(rows).astype(np.int32)
    coarse = rng.choice([0.5, 1.0, 1.5, 2.0], size=len(indices))
    values = np.where(rng.random(len(indices)) < 0.5, coarse, rng.lognormal(0.0, 4.0, size=len(indices)))
    by_term = np.argsort(indices, kind="stable")
    term_ptr = np.zeros(n_terms + 1, dtype=np.int64)
    np.cumsum(np.bincount(indices, minlength=n_terms), out=term_ptr[1:])
    term_docs = np.repeat(np.arange(n_docs, dtype=np.int32), np.diff(indptr))[by_term]
    corpus = SimpleNamespace(indptr=indptr, indices=indices, values=values, n_documents=n_docs, n_terms=n_terms,
                             term_ptr=term_ptr, term_docs=term_docs)
    tie_breaks = evaluation.TieBreaks(rng.integers(0, 3, 2 * n_docs).astype(np.int32),
                                      rng.permutation(n_docs).astype(np.int32), np.array([0, 1], np.int32), 2)
    return corpus, tie_breaks


def tied_records(settings):
    """The ties and digests of the manifest's record of six queries on `tied_corpus`."""
    corpus, tie_breaks = tied_corpus()
    evaluator = evaluation.Evaluator(corpus, settings, tie_breaks)
    documents = [Document(str(d), "", "") for d in range(corpus.n_documents)]
    rng = np.random.default_rng(52)
    records = []
    for number in range(1, 7):
        terms = np.sort(rng.choice(corpus.n_terms, size=number, replace=False)).astype(np.int32)
        query = EncodedQuery("", [], [], [], terms, rng.choice([1.0, 2.0, 0.1], size=number))
        record = manifest.query_json(evaluator.evaluate(number, query), documents, str(number))
        records.append({section: record[section] for section in ("ties", "digests", "stability", "top_k")})
    return hashlib.sha256(json.dumps(records, sort_keys=True).encode()).hexdigest()


# Written by the evaluation as it stood before its tie groups became arrays and
# its indexes came to share their postings; never to be regenerated.
GOLDEN_RECORDS = {
    ("exact", "taat", 1e-9): "17a69553f731ee671c6d17dd890e7310c9de78b24931cae9c983ee2de498a9e4",
    ("naive", "daat", 1e-9): "8d4a5e58c5df496fa9f000245679746489ed13f6f1b84c8cc371c077194d0f11",
    ("pairwise", "taat", 0.01): "04b8c50dc675623628368fb08b0ff29e283b32387ab0aa38205abf4085f67a8a",
}


@pytest.mark.parametrize("policy, algorithm, tau", list(GOLDEN_RECORDS))
def test_records_of_a_tied_corpus_hold_their_digest(policy, algorithm, tau):
    settings = evaluation.Settings(policy=policy, algorithm=algorithm, k=10, tau=tau)
    assert tied_records(settings) == GOLDEN_RECORDS[policy, algorithm, tau]


@pytest.mark.parametrize("policy, algorithm", [("exact", "taat"), ("naive", "daat")])
def test_a_vector_hashed_once_for_its_twins_has_the_digest_of_its_own_bytes(policy, algorithm):
    """The record hashes a score vector once for all that the run's checks
    found bit-identical to it; each digest is still that of its own vector."""
    corpus, tie_breaks = tied_corpus()
    evaluator = evaluation.Evaluator(corpus, evaluation.Settings(policy=policy, algorithm=algorithm), tie_breaks)
    rng = np.random.default_rng(53)
    shared_digests = 0
    for number in range(1, 6):
        terms = np.sort(rng.choice(corpus.n_terms, size=number, replace=False)).astype(np.int32)
        result = evaluator.evaluate(number, EncodedQuery("", [], [], [], terms, rng.random(number)))
        digests = manifest.whole_vector_json(result)["digests"]["scores"]
        for (name, alg), (twin_name, twin_alg) in result.twins.items():
            assert result.scores[name][alg].tobytes() == result.scores[twin_name][twin_alg].tobytes()
        for name, by_alg in result.scores.items():
            for alg, scores in by_alg.items():
                assert digests[name][alg] == hashlib.sha256(scores.astype("<f8").tobytes()).hexdigest()
        shared_digests += len(result.twins)
    assert shared_digests >= 5 * 4, "taat and daat agree: each policy's pair at least"


def test_twins_join_through_any_pair_and_point_to_the_first():
    order = [(p, a) for p in "abcd" for a in ("taat", "daat")]
    pairs = [(("c", "daat"), ("d", "daat")), (("a", "daat"), ("c", "daat")), (("b", "taat"), ("b", "daat"))]
    assert evaluation.twins_of(pairs, order) == {("c", "daat"): ("a", "daat"), ("d", "daat"): ("a", "daat"),
                                                 ("b", "daat"): ("b", "taat")}
