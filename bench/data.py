"""Synthetic inputs of the benchmark suite.

Every generator is seeded and cached, so one run makes each input once and
shares it between the cases (and the memory subprocess, which calls the same
generators with the same sizes, gets the same data).
"""

import functools
import zlib
from dataclasses import dataclass

import numpy as np

SEED = 20240601


@dataclass(frozen=True)
class Sizes:
    reduce_n: int  # doubles summed by reduce_sum
    sparse_n: int  # entries of each sparse vector of dot and l2_norm
    docs: int  # corpus documents
    terms: int  # corpus vocabulary
    entries: int  # mean distinct terms per document
    query_terms: tuple  # query lengths scored
    rank_n: int  # documents ranked
    rank_m: tuple  # top_k sizes
    ties_n: int  # sorted scores of the tie diagnostics
    kendall_n: int  # shuffled identifiers of inversion_count and kendall_tau_distance
    fks_k: tuple  # list lengths of kendall_fks and compare_top_k


FULL = Sizes(
    reduce_n=10**7,
    sparse_n=10**6,
    docs=10**6,
    terms=10**5,
    entries=50,
    query_terms=(1, 5, 20, 100, 500),
    rank_n=10**6,
    rank_m=(10, 100, 1000),
    ties_n=10**6,
    kendall_n=10**6,
    fks_k=(10, 100, 1000, 10000),
)

QUICK = Sizes(
    reduce_n=10**6,
    sparse_n=10**5,
    docs=10**5,
    terms=10**4,
    entries=50,
    query_terms=(1, 5, 20, 100, 500),
    rank_n=10**5,
    rank_m=(10, 100, 1000),
    ties_n=10**5,
    kendall_n=10**5,
    fks_k=(10, 100, 1000),
)


def rng(tag):
    """A generator of its own per input, so adding one input changes no other."""
    return np.random.default_rng([SEED, zlib.crc32(tag.encode())])


@functools.cache
def doubles(n):
    """Normal doubles spread over twelve orders of magnitude, so the policies round differently."""
    g = rng("doubles")
    return g.standard_normal(n) * 10.0 ** g.uniform(-6, 6, n)


@functools.cache
def spread_doubles(n, decades):
    """Normal doubles spread over `decades` orders of magnitude (0: all in [1, 2))."""
    g = rng(f"spread{decades}")
    if decades == 0:
        return 1.0 + g.random(n)
    return g.standard_normal(n) * 10.0 ** g.uniform(-decades / 2, decades / 2, n)


@functools.cache
def sparse_pair(n):
    """Two canonical sparse vectors of n entries each over 2n dimensions (about n/2 shared)."""
    g = rng("sparse")
    dim = 2 * n
    a_idx = np.sort(g.choice(dim, n, replace=False)).astype(np.int32)
    b_idx = np.sort(g.choice(dim, n, replace=False)).astype(np.int32)
    a_val = g.standard_normal(n)
    b_val = g.standard_normal(n)
    return a_idx, a_val, b_idx, b_val, dim


def _zipf_terms(g, shape, n_terms):
    """Terms with P(t) close to 1 / (t + 1): the inverse transform of a log-uniform draw."""
    u = g.random(shape)
    t = (np.exp(u * np.log(n_terms + 1.0)) - 1.0).astype(np.int32)
    return np.minimum(t, n_terms - 1, out=t)


def _draws_for(entries, n_terms):
    """Draws per document whose expected number of distinct terms is `entries`."""
    t = np.arange(n_terms, dtype=np.float64)
    p = np.log((t + 2.0) / (t + 1.0)) / np.log(n_terms + 1.0)
    lo, hi = entries, 4 * entries
    while lo < hi:
        mid = (lo + hi) // 2
        if np.sum(1.0 - (1.0 - p) ** mid) >= entries:
            hi = mid
        else:
            lo = mid + 1
    return lo


@functools.cache
def corpus(n_docs, n_terms, entries):
    """A canonical CSR corpus: Zipf-like terms, about `entries` distinct ones per row."""
    g = rng("corpus")
    draws = _draws_for(entries, n_terms)
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    parts = []
    chunk = 100_000
    for lo in range(0, n_docs, chunk):
        hi = min(lo + chunk, n_docs)
        terms = _zipf_terms(g, (hi - lo, draws), n_terms)
        terms.sort(axis=1)
        keep = np.ones(terms.shape, dtype=bool)
        keep[:, 1:] = terms[:, 1:] != terms[:, :-1]
        np.cumsum(keep.sum(axis=1), out=indptr[lo + 1 : hi + 1])
        indptr[lo + 1 : hi + 1] += indptr[lo]
        parts.append(terms[keep])
    indices = np.concatenate(parts)
    values = g.random(indices.size) + 0.05
    return indptr, indices, values


@functools.cache
def queries(n_terms, lengths):
    """One query per length: distinct Zipf-like terms, ascending, with positive weights."""
    g = rng("queries")
    out = {}
    for length in lengths:
        chosen = {}  # the first `length` distinct terms in draw order
        while len(chosen) < length:
            for t in _zipf_terms(g, length, n_terms).tolist():
                if len(chosen) < length:
                    chosen.setdefault(t, None)
        terms = np.array(sorted(chosen), dtype=np.int32)
        out[length] = (terms, g.random(terms.size) + 0.1)
    return out


# Real queries share most of their terms with many documents: the frequent-term
# queries draw theirs from this many of the corpus's most frequent terms.
FREQUENT_TERMS = 2000


@functools.cache
def frequent_queries(n_docs, n_terms, entries, lengths):
    """One query per length: distinct terms drawn uniformly from the corpus's FREQUENT_TERMS
    most frequent, ascending, with positive weights."""
    _, indices, _ = corpus(n_docs, n_terms, entries)
    postings = np.bincount(indices, minlength=n_terms)
    frequent = np.argsort(-postings, kind="stable")[: min(FREQUENT_TERMS, n_terms)]
    g = rng("frequent queries")
    out = {}
    for length in lengths:
        terms = np.sort(g.choice(frequent, min(length, frequent.size), replace=False)).astype(np.int32)
        out[length] = (terms, g.random(terms.size) + 0.1)
    return out


@functools.cache
def ranking(n):
    """Heavily tied scores (1,000 distinct values), two tie-break attributes, identifier ranks."""
    g = rng("ranking")
    scores = g.integers(0, 1000, size=n).astype(np.float64) / 1000.0
    ranks = g.integers(0, 50, size=2 * n).astype(np.int32)
    id_ranks = g.permutation(n).astype(np.int32)
    priority = np.array([1, 0], dtype=np.int32)
    return scores, ranks, id_ranks, priority


@functools.cache
def tie_scores(n):
    """Scores on a grid of 1/n (so about a third of them tie), unsorted, and a tolerance of 1.5 steps.

    The tolerance lies between two grid steps, so no comparison of a rounded
    difference with it sits on a rounding boundary.
    """
    g = rng("ties")
    scores = np.round(g.random(n) * n) / n
    return scores, 1.5 / n


@functools.cache
def identifiers(n):
    """Two independent shuffles of 0..n-1."""
    g = rng("identifiers")
    return g.permutation(n).astype(np.int32), g.permutation(n).astype(np.int32)


@functools.cache
def top_k_lists(k):
    """Two top-k lists drawn from a pool of 1.5k identifiers (about two thirds shared),
    and a list disjoint from the first, which makes the largest union."""
    g = rng(f"topk{k}")
    pool = np.arange(3 * k // 2, dtype=np.int32)
    a = g.permutation(pool)[:k]
    b = g.permutation(pool)[:k]
    far = (b + np.int32(10 * k)).astype(np.int32)
    return a, b, far
