"""Peak extra memory of one term-at-a-time score() call on a large synthetic index.

Builds a corpus of --docs documents (about --entries distinct terms each, drawn
from a Zipf-like distribution over --terms terms) in a fresh child process per
reduction policy, then scores a few queries and reports, for each call, how far
the resident set rose above its level just before the call. The peak is read
from VmHWM after resetting it through /proc/self/clear_refs, so the much larger
peak of building the index does not hide the call's own.

    python bench/taat_memory.py                       # all four policies
    python bench/taat_memory.py --policies pairwise   # one policy
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

import _vandrel_native as m
from memory import MALLOC_ENV, reset_peak, status_kb


def corpus(n_docs, n_terms, entries, seed):
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, n_terms + 1) ** 1.0
    cdf = np.cumsum(weights / weights.sum())
    draws = int(entries * 1.25)  # the most frequent terms repeat within a row and are merged
    terms = np.empty((n_docs, draws), dtype=np.int32)
    chunk = 100_000
    for lo in range(0, n_docs, chunk):
        hi = min(lo + chunk, n_docs)
        u = rng.random((hi - lo, draws))
        terms[lo:hi] = np.minimum(np.searchsorted(cdf, u), n_terms - 1)
    terms.sort(axis=1)
    keep = np.ones_like(terms, dtype=bool)
    keep[:, 1:] = terms[:, 1:] != terms[:, :-1]
    row_lengths = keep.sum(axis=1)
    indptr = np.zeros(n_docs + 1, dtype=np.int64)
    np.cumsum(row_lengths, out=indptr[1:])
    indices = terms[keep]
    del terms, keep
    values = rng.random(indices.size) + 0.05
    return indptr, indices, values, cdf


def queries(cdf, n_terms, seed):
    rng = np.random.default_rng(seed + 1)

    def zipf_terms(count):
        chosen = set()
        while len(chosen) < count:
            chosen.add(int(min(np.searchsorted(cdf, rng.random()), n_terms - 1)))
        return np.array(sorted(chosen), dtype=np.int32)

    rare = np.sort(rng.choice(np.arange(n_terms // 10, n_terms), 5, replace=False)).astype(np.int32)
    out = {"short, 5 rare terms": rare, "short, 5 Zipf terms": zipf_terms(5), "long, 500 Zipf terms": zipf_terms(500)}
    return {name: (t, rng.random(t.size) + 0.1) for name, t in out.items()}


def child(args):
    indptr, indices, values, cdf = corpus(args.docs, args.terms, args.entries, args.seed)
    nnz = int(values.size)
    qs = queries(cdf, args.terms, args.seed)
    rss_before_build = status_kb("VmRSS")
    index = m.NativeIndex(indptr, indices, values, args.docs, args.terms, m.REDUCTION[args.policy])
    del indptr, indices, values
    index_kb = status_kb("VmRSS") - rss_before_build + (nnz * 12 + (args.docs + 1) * 8) // 1024
    report = {"policy": args.policy, "nnz": nnz, "index_rss_mb": index_kb / 1024, "calls": []}

    # The first call sizes the index's scratch, which then stays for the life of the index.
    for name, (q_terms, q_values) in [("first call, 1 rare term", (qs["short, 5 rare terms"][0][:1], np.ones(1)))] + list(
        qs.items()
    ):
        reset_peak()
        base = status_kb("VmRSS")
        scores = index.score(q_terms, q_values, m.ALGORITHM["taat"])
        peak = status_kb("VmHWM")
        after = status_kb("VmRSS")
        reached = int(sum(index.df(int(t)) for t in q_terms))
        report["calls"].append(
            {
                "query": name,
                "postings": reached,
                "docs_scored_nonzero": int(np.count_nonzero(scores)),
                "peak_extra_mb": (peak - base) / 1024,
                "kept_after_mb": (after - base) / 1024 - scores.nbytes / 2**20,
            }
        )
        del scores
    print(json.dumps(report))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--terms", type=int, default=100_000)
    parser.add_argument("--entries", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--policies", nargs="+", default=list(m.REDUCTION), choices=list(m.REDUCTION))
    parser.add_argument("--policy", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.policy:
        return child(args)

    for policy in args.policies:
        cmd = [sys.executable, __file__, "--policy", policy, "--docs", str(args.docs), "--terms", str(args.terms)]
        cmd += ["--entries", str(args.entries), "--seed", str(args.seed)]
        env = dict(os.environ, **MALLOC_ENV)
        done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
        report = json.loads(done.stdout)
        print(
            f"{policy}: {args.docs} documents, {report['nnz']} entries, "
            f"index {report['index_rss_mb']:.0f} MB resident"
        )
        for call in report["calls"]:
            print(
                f"  {call['query']:<26} postings {call['postings']:>10}  nonzero scores "
                f"{call['docs_scored_nonzero']:>8}  peak extra {call['peak_extra_mb']:8.1f} MB  "
                f"kept {call['kept_after_mb']:6.1f} MB"
            )


if __name__ == "__main__":
    main()
