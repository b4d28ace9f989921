"""Term-at-a-time scoring on corpora of more documents than one band holds.

The walk takes the postings band by band (2^17 documents each, so that the sums
a band's postings land on stay in cache). Every document must still get the
sums, and so the scores, of one pass over each postings list in the query's
order: held to digests of the scores recorded before the walk was banded, and
to document-at-a-time's merge join on the same corpus and query.
"""

import hashlib
import math
import random

import numpy as np
import pytest

import _vandrel_native as vn
import kernel_paths
from reference_reduction import POLICIES

BAND = 1 << 17
N_DOCS = 2 * BAND + 3  # two whole bands and three documents more
N_TERMS = 400
QUERY_LENGTHS = (1, 5, 40, 300)


def log_uniform(r, lo, hi):
    x = math.ldexp(1.0 + r.getrandbits(52) / 2.0**52, r.randint(lo, hi))
    return -x if r.getrandbits(1) else x


def corpus(tag, signed):
    """Rows of 0 to 4 terms, low term identifiers the frequent ones; stored zeros among the values."""
    r = random.Random(f"bands/{tag}")
    indptr, indices = [0], []
    for _ in range(N_DOCS):
        row = sorted({min(N_TERMS - 1, int(N_TERMS ** r.random()) - 1) for _ in range(r.randrange(5))})
        indices += row
        indptr.append(len(indices))
    values = [log_uniform(r, -6, 2) if signed else abs(log_uniform(r, -6, 2)) for _ in indices]
    for i in range(0, len(values), 97):
        values[i] = 0.0
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32), np.array(values), N_DOCS, N_TERMS)


def queries(tag):
    r = random.Random(f"bands/queries/{tag}")
    out = []
    for n in QUERY_LENGTHS:
        idx = np.array(sorted(r.sample(range(N_TERMS), n)), dtype=np.int32)
        out.append((idx, np.array([log_uniform(r, -3, 3) for _ in range(n)])))
    return out


CORPORA = {"positive": False, "signed": True}

# SHA-256 of the term-at-a-time scores of every query, in order, by corpus and policy.
DIGESTS = {
    "positive/0": "02b3bb888b27062af7500effba1ab0825d45c148704a956bcc922eec06cef521",
    "positive/1": "450c4154fff8a20bf02ade4f8ccb035ceca84e3f4e94e98742532f08755dee7a",
    "positive/2": "c219f6700c9acbe09069f29a947de3c62c312f191cba4fbecab830658ec90a38",
    "positive/3": "450c4154fff8a20bf02ade4f8ccb035ceca84e3f4e94e98742532f08755dee7a",
    "signed/0": "9f45dcf00fdd5d6a160baff344ae407ccf8936650784366a6316cf2d09f39154",
    "signed/1": "56bcce05fe1947a0e094e302e73d101c42dae9d75534ecf549377f8ca75222a6",
    "signed/2": "9f45dcf00fdd5d6a160baff344ae407ccf8936650784366a6316cf2d09f39154",
    "signed/3": "56bcce05fe1947a0e094e302e73d101c42dae9d75534ecf549377f8ca75222a6",
}


@pytest.fixture(scope="module", params=sorted(CORPORA))
def banded(request):
    return request.param, corpus(request.param, CORPORA[request.param]), queries(request.param)


def taat_scores(data, qs, policy):
    ix = vn.NativeIndex(*data, policy)
    return np.concatenate([ix.score(*q, 0) for q in qs])


@pytest.mark.parametrize("policy", POLICIES)
def test_banded_walk_keeps_the_recorded_scores(banded, policy):
    name, data, qs = banded
    scores = taat_scores(data, qs, policy)
    assert hashlib.sha256(scores.tobytes()).hexdigest() == DIGESTS[f"{name}/{policy}"]


@pytest.mark.parametrize("policy", POLICIES)
def test_banded_walk_gives_the_merge_joins_scores(banded, policy):
    paths = kernel_paths.load()
    if paths is None:
        pytest.skip("no C++ compiler to build the kernels with a choice of path")
    _, data, qs = banded
    ix = paths.index(*data, policy)
    for q in qs:
        assert np.array_equal(ix.score(*q, 0, 0).view(np.uint64), ix.score(*q, 1, 1).view(np.uint64))


if __name__ == "__main__":
    # Prints the digests of the module at hand, for the table above.
    for name, signed in sorted(CORPORA.items()):
        data, qs = corpus(name, signed), queries(name)
        for policy in POLICIES:
            print(f'    "{name}/{policy}": "{hashlib.sha256(taat_scores(data, qs, policy).tobytes()).hexdigest()}",')


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("algorithm", sorted(vn.ALGORITHM))
def test_a_result_holds_nothing_of_the_array_before(policy, algorithm):
    # A result is not zeroed before the walk: every entry must be written by
    # the call, the documents it never reaches with 0.0, though the memory
    # comes back from the array of the call before, which scored every document.
    g = np.random.default_rng(5)
    n_docs, n_terms = 1000, 50
    rows = np.array([np.sort(g.choice(n_terms - 1, 2, replace=False)) for _ in range(n_docs)], dtype=np.int32)
    rows[-1, 1] = n_terms - 1  # the last document alone holds the rare term
    indptr = np.arange(0, 2 * n_docs + 1, 2, dtype=np.int64)
    index = vn.NativeIndex(indptr, rows.ravel(), g.random(2 * n_docs) + 0.5, n_docs, n_terms, policy)
    every, rare = np.arange(n_terms, dtype=np.int32), np.array([n_terms - 1], dtype=np.int32)
    for _ in range(3):
        full = index.score(every, np.ones(n_terms), vn.ALGORITHM[algorithm])
        assert np.all(full > 0.0)
        del full
        scores = index.score(rare, np.ones(1), vn.ALGORITHM[algorithm])
        assert np.count_nonzero(scores) == 1 and scores[-1] > 0.0
