"""Queries per second of one process against a sharded evaluation on a local
Dask cluster, the bytes a query sends over the network, and each worker's memory.

    python bench/sharded.py [--quick] [--docs N] [--workers N] [--queries N] [--dask-default-env] [--json PATH]

A query's time is its evaluation and what a manifest records of it (the
digests and the tie groups, which one process computes over the whole score
vector and each worker over its shard's). The corpus is data.py's seeded Zipf
corpus (10^6 documents, 10^5 terms, about 50 distinct terms each: 5*10^7
entries), the queries Zipf-drawn terms, the tie-break ranks seeded. Both sides run the same per-query evaluation (every policy, both
traversals, the ranking, the margins and the ties) and the merge is checked
against one process query by query, bit for bit, through the records a manifest
would hold.

Network bytes are the pickled payload of every actor call and answer (protocol
5, as Dask sends numpy arrays), counted per query; Dask's framing and the
scheduler's own messages are not in them. Shipping the shards to the workers
is counted once, apart. Memory is each process's resident set (VmRSS) and
its peak (VmHWM) once the evaluation is done; one process is measured in a
child process of its own, so that neither side's peak hides in the other's.
--dask-default-env runs the cluster again with Dask's own worker environment
(MALLOC_TRIM_THRESHOLD_=65536), to show what that setting costs.
"""

import argparse
import dataclasses
import json
import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data  # noqa: E402

from vandrel import manifest, shard_plan, sharded  # noqa: E402
from vandrel.evaluation import Evaluator, Settings, TieBreaks  # noqa: E402
from vandrel.queries import EncodedQuery  # noqa: E402
from vandrel.shards import Layout, ShardRows, cut  # noqa: E402

SETTINGS = Settings("exact", "taat", 10, "nth_element", 1e-9)


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def workload(docs, terms, entries, n_queries):
    indptr, indices, values = data.corpus(docs, terms, entries)
    g = data.rng("sharded")
    ranks = np.concatenate([g.integers(0, 200, docs), g.integers(0, 50, docs)]).astype(np.int32)
    tie_breaks = TieBreaks(ranks, g.permutation(docs).astype(np.int32), np.array([0, 1], np.int32), 2)
    queries = []
    for _ in range(n_queries):
        t = np.unique(data._zipf_terms(g, int(g.integers(2, 8)), terms)).astype(np.int32)
        queries.append(EncodedQuery("", [], [], [], t, g.random(t.size) + 0.1))
    return indptr, indices, values, terms, tie_breaks, queries


class Corpus:
    """The whole corpus as the evaluators read it."""

    def __init__(self, indptr, indices, values, n_terms, tie_breaks):
        self.indptr, self.indices, self.values, self.n_terms = indptr, indices, values, n_terms
        self.n_documents = len(indptr) - 1
        self.tie_breaks = tie_breaks


def records(results, layout):
    """What a manifest records of each query, but each shard's own fields; the
    top k as document numbers, as there are no titles here."""
    run = sharded.ShardedRun(layout, shard_plan.DEFAULT_TIE_CAP, "", [], results, [[] for _ in results])
    queries = []
    for result in results:
        record = manifest.query_json(dataclasses.replace(result, top=result.top[:0]), [], str(result.number))
        record["top"] = result.top.tolist()
        queries.append(record)
    return run.record({"parameters": {}, "queries": queries})["queries"]


def one_process(args):
    """Run in a child process: one process's evaluation of the workload."""
    indptr, indices, values, terms, tie_breaks, queries = workload(args.docs, args.terms, args.entries, args.queries)
    whole = cut(indptr, indices, values, terms, tie_breaks, Layout.contiguous(len(indptr) - 1, 1), 0)
    start = time.perf_counter()
    evaluator = Evaluator(ShardRows.of(whole), SETTINGS, whole.tie_breaks)
    built = time.perf_counter()
    results = [evaluator.evaluate(n, q) for n, q in enumerate(queries, 1)]
    recorded = records(results, Layout.contiguous(len(indptr) - 1, args.workers))
    done = time.perf_counter()
    return {
        "build_seconds": built - start,
        "seconds": done - built,
        "qps": len(queries) / (done - built),
        "rss_mb": status_mb("VmRSS"),
        "peak_mb": status_mb("VmHWM"),
        "records": recorded,
    }


class Counted(sharded._Actors):
    """The cluster's actors, with the pickled bytes of every call and answer counted."""

    sent = received = 0

    def call(self, j, method, *call_args):
        Counted.sent += len(pickle.dumps(call_args, protocol=5))
        return super().call(j, method, *call_args)

    def result(self, call):
        answer = super().result(call)
        Counted.received += len(pickle.dumps(answer, protocol=5))
        return answer


def on_cluster(args, dask_default_env):
    import dask
    from distributed import Client, LocalCluster

    indptr, indices, values, terms, tie_breaks, queries = workload(args.docs, args.terms, args.entries, args.queries)
    corpus = Corpus(indptr, indices, values, terms, tie_breaks)
    layout = Layout.contiguous(corpus.n_documents, args.workers)
    shipped = sum(len(pickle.dumps(cut(indptr, indices, values, terms, tie_breaks, layout, j), protocol=5))
                  for j in range(layout.n_shards))
    config = {} if dask_default_env else sharded.LOCAL_WORKERS
    with dask.config.set(config):
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = Client(cluster, direct_to_workers=True)
    try:
        start = time.perf_counter()
        original = sharded._Actors
        sharded._Actors = Counted
        try:
            evaluator = sharded.ShardedEvaluator(client, corpus, tie_breaks, layout)
        finally:
            sharded._Actors = original
        built = time.perf_counter()
        Counted.sent = Counted.received = 0
        run = evaluator.evaluate(SETTINGS, queries)
        recorded = records(run.results, layout)
        done = time.perf_counter()
        memory = client.run(lambda: {"rss_mb": status_mb("VmRSS"), "peak_mb": status_mb("VmHWM"),
                                     "trim": os.environ.get("MALLOC_TRIM_THRESHOLD_")})
        evaluator.close()
    finally:
        client.close()
        cluster.close()
    return {
        "build_seconds": built - start,
        "seconds": done - built,
        "qps": len(queries) / (done - built),
        "bytes_sent_per_query": Counted.sent / len(queries),
        "bytes_received_per_query": Counted.received / len(queries),
        "bytes_shipped_once": shipped,
        "workers": memory,
        "client_rss_mb": status_mb("VmRSS"),
        "records": recorded,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="10^5 documents, 10^4 terms")
    p.add_argument("--docs", type=int)
    p.add_argument("--terms", type=int)
    p.add_argument("--entries", type=int, default=50)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--queries", type=int, default=16)
    p.add_argument("--dask-default-env", action="store_true",
                   help="also run the cluster with Dask's default worker environment")
    p.add_argument("--json", type=Path)
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.docs = args.docs or (10**5 if args.quick else 10**6)
    args.terms = args.terms or (10**4 if args.quick else 10**5)
    if args.child:
        json.dump(one_process(args), sys.stdout)
        return 0

    print(f"load average {os.getloadavg()}; {args.docs} documents, {args.terms} terms, {args.entries} entries, "
          f"{args.queries} queries, {SETTINGS}", flush=True)
    child = subprocess.run([sys.executable, __file__, "--child", *sys.argv[1:]], capture_output=True, text=True,
                           check=True)
    single = json.loads(child.stdout)
    runs = {"one process": single, f"{args.workers} workers": on_cluster(args, False)}
    if args.dask_default_env:
        runs[f"{args.workers} workers, Dask's worker env"] = on_cluster(args, True)
    ok = all(run["records"] == single["records"] for run in runs.values())

    print(f"{'':<32} {'q/s':>8} {'s/query':>8} {'build s':>8} {'sent B/q':>10} {'recv B/q':>10}  memory MB (rss/peak)")
    for name, run in runs.items():
        mem = (f"{run['rss_mb']:.0f}/{run['peak_mb']:.0f}" if "rss_mb" in run else
               " ".join(f"{m['rss_mb']:.0f}/{m['peak_mb']:.0f}" for m in run["workers"].values())
               + f" (client {run['client_rss_mb']:.0f})")
        sent = f"{run.get('bytes_sent_per_query', 0):>10.0f}" if "workers" in run else f"{'-':>10}"
        recv = f"{run.get('bytes_received_per_query', 0):>10.0f}" if "workers" in run else f"{'-':>10}"
        print(f"{name:<32} {run['qps']:>8.3f} {run['seconds'] / args.queries:>8.3f} {run['build_seconds']:>8.1f} "
              f"{sent} {recv}  {mem}")
    shipped = runs[f"{args.workers} workers"]["bytes_shipped_once"]
    print(f"shards shipped once: {shipped / 2**20:.0f} MiB; merge identical to one process: {'yes' if ok else 'NO'}")
    print(f"load average {os.getloadavg()}")
    if args.json:
        for run in runs.values():
            run.pop("records")
        args.json.write_text(json.dumps(runs, indent=1) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
