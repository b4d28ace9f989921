"""Eight threads share one NativeIndex and one NativeRanker, each scoring,
ranking and comparing its own inputs in a loop, and get exactly what a serial
run gets. The index's term-at-a-time scratch and the ranker's key buffer are
shared state; the interpreter lock keeps calls from overlapping."""

import sys
import threading

import numpy as np

import _vandrel_native as vn

N_THREADS, ROUNDS = 8, 40


def corpus(rng, n_docs=400, n_terms=60):
    rows = [np.sort(rng.choice(n_terms, rng.integers(0, 12), replace=False)) for _ in range(n_docs)]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    indices = np.concatenate(rows).astype(np.int32)
    values = rng.standard_normal(len(indices)) * 10.0 ** rng.integers(-8, 8, len(indices))
    return indptr, indices, values, n_docs, n_terms


def inputs_of(thread, n_docs, n_terms):
    """Each thread's own queries and score vectors; some arrive as other dtypes
    or strided, so that their conversion runs Python code in the middle of a call."""
    rng = np.random.default_rng(100 + thread)
    work = []
    for k in range(3):
        terms = np.sort(rng.choice(n_terms, rng.integers(1, 20), replace=False))
        q_values = rng.standard_normal(len(terms))
        if (thread + k) % 3 == 0:
            terms = terms.astype(np.int64)
        scores = np.round(rng.standard_normal(n_docs), 1)  # ties for the tie-breaks to settle
        if (thread + k) % 4 == 1:
            scores = np.repeat(scores, 2)[::2]
        work.append((terms, q_values, scores, int(rng.integers(1, n_docs))))
    return work


def run(index, ranker, work):
    """One round: every answer as bytes or plain values."""
    out = []
    for terms, q_values, scores, m in work:
        taat = index.score(terms, q_values, 0)
        daat = index.score(terms, q_values, 1)
        full = ranker.rank(scores, m % 5)
        top = ranker.top_k(scores, m, (m + 1) % 5)
        by_score = ranker.top_k(taat, 25)
        out += [taat.tobytes(), daat.tobytes(), full.tobytes(), top.tobytes(),
                vn.kendall_fks(top[:30], by_score), vn.compare_top_k(full, by_score, 25)]
    return out


def test_eight_threads_get_the_serial_results():
    rng = np.random.default_rng(7)
    indptr, indices, values, n_docs, n_terms = corpus(rng)
    index = vn.NativeIndex(indptr, indices, values, n_docs, n_terms, 3)
    ranks = rng.integers(0, 5, 2 * n_docs).astype(np.int32)
    ranker = vn.NativeRanker(ranks, rng.permutation(n_docs).astype(np.int32), np.array([1, 0], np.int32), 2)
    work = [inputs_of(t, n_docs, n_terms) for t in range(N_THREADS)]
    serial = [run(index, ranker, w) for w in work]

    results = [[] for _ in range(N_THREADS)]
    errors = []
    start = threading.Barrier(N_THREADS)

    def worker(t):
        try:
            start.wait()
            for _ in range(ROUNDS):
                results[t].append(run(index, ranker, work[t]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(N_THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)

    assert not errors
    for t in range(N_THREADS):
        assert len(results[t]) == ROUNDS
        for answers in results[t]:
            assert repr(answers) == repr(serial[t])
