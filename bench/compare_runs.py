"""`vandrel compare` on runs of the field's size beside what a researcher would
otherwise run: a plain reader (str.split per line into dicts) plus pytrec_eval
for the four measures alone, and ranx when it is installed.

Makes two runs of QUERIES x DEPTH lines (B is A with a tenth of each query's
scores nudged and some ties broken the other way; scores rounded so that ties
are common) and qrels, then times, each in a process of its own so that every
figure starts from a freshly loaded interpreter:

- ours: `vandrel compare A B --qrels Q --json OUT` end to end, in-process
  (reading, the per-query comparison, the measures and their tie figures,
  the report and the JSON);
- plain: the str.split reader into {qid: {docid: score}} and pytrec_eval's
  measures of both runs (by default nDCG@10, P@10, AP and RR; `--measures`
  names others, each as both take it);
- ranx: its own reader and evaluate() of the default four, when importable.

Each process reports its wall time and its peak resident memory over the
resident set once its libraries are imported (VmHWM, reset through
/proc/self/clear_refs). The ratio is plain time / ours: at or above 1 vandrel is
no slower.

    python bench/compare_runs.py [--queries N] [--depth N] [--repeat N] [--gzip] [--measures LIST]
"""

import argparse
import gzip
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path



def make_files(folder, queries, depth, packed):
    rng = random.Random(20261217)
    open_ = (lambda p: gzip.open(p, "wt", compresslevel=1)) if packed else (lambda p: open(p, "w"))
    suffix = ".gz" if packed else ""
    a_path, b_path, q_path = (folder / f"a.run{suffix}", folder / f"b.run{suffix}", folder / "judged.qrels")
    with open_(a_path) as a, open_(b_path) as b, open(q_path, "w") as q:
        for n in range(queries):
            qid = str(401 + n)
            docs = rng.sample(range(5_000_000), depth)
            scores = sorted((round(rng.expovariate(1.0) * 10, 2) for _ in docs), reverse=True)
            for rank, (d, s) in enumerate(zip(docs, scores), 1):
                a.write(f"{qid} Q0 DOC-{d:07d} {rank} {s!r} runA\n")
            nudged = [(d, s + (0.001 if rng.random() < 0.1 else 0.0)) for d, s in zip(docs, scores)]
            nudged.sort(key=lambda e: -e[1])
            for rank, (d, s) in enumerate(nudged, 1):
                b.write(f"{qid} Q0 DOC-{d:07d} {rank} {s!r} runB\n")
            judged = rng.sample(docs[:300], 60) + rng.sample(range(5_000_000), 40)
            for d in dict.fromkeys(judged):
                q.write(f"{qid} 0 DOC-{d:07d} {rng.choice([0, 0, 0, 1, 1, 2, 3])}\n")
    return a_path, b_path, q_path


CHILD = r"""
import json, os, sys, time

def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

def reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

what, a, b, q, out, measures = sys.argv[1:7]
if what == "ours":
    from vandrel.cli import main
    import vandrel.compare, vandrel.effectiveness, vandrel.trec_report
    def work():
        devnull = open(os.devnull, "w")
        saved, sys.stdout = sys.stdout, devnull
        try:
            main(["compare", a, b, "--qrels", q, "--json", out, "--measures", measures])
        finally:
            sys.stdout = saved
elif what == "plain":
    import pytrec_eval
    from vandrel.effectiveness import measures_of
    trec_eval_names = [m.trec_eval for m in measures_of(measures)]
    def read(path):
        run = {}
        with open(path) as f:
            for line in f:
                qid, _, docid, _, score, _ = line.split()
                run.setdefault(qid, {})[docid] = float(score)
        return run
    def work():
        qrels = {}
        with open(q) as f:
            for line in f:
                qid, _, docid, rel = line.split()
                qrels.setdefault(qid, {})[docid] = int(rel)
        evaluator = pytrec_eval.RelevanceEvaluator(qrels, set(trec_eval_names))
        for path in (a, b):
            evaluator.evaluate(read(path))
else:
    import ranx
    def work():
        qrels = ranx.Qrels.from_file(q, kind="trec")
        for path in (a, b):
            ranx.evaluate(qrels, ranx.Run.from_file(path, kind="trec"), ["ndcg@10", "precision@10", "map", "mrr"])
reset()
before = hwm_kb()
start, cpu = time.perf_counter(), time.process_time()
work()
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": (hwm_kb() - before) / 1024}))
"""


def measure(what, files, out, measures):
    out.unlink(missing_ok=True)  # each repetition writes its JSON anew: replacing one reads it first
    proc = subprocess.run([sys.executable, "-c", CHILD, what, *map(str, files), str(out), measures],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--depth", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--gzip", action="store_true", help="pack the runs with gzip (the plain reader is then left out)")
    parser.add_argument("--measures", default="nDCG@10,P@10,AP,RR",
                        help="the measures, as --measures takes them; each must be one trec_eval has "
                             "(ranx is left out unless they are the default four)")
    args = parser.parse_args()
    try:
        import ranx  # noqa: F401
        contenders = ["ours", "plain", "ranx"]
    except ImportError:
        contenders = ["ours", "plain"]
    if args.gzip:
        contenders = ["ours"]
    if args.measures != parser.get_default("measures"):
        contenders = [c for c in contenders if c != "ranx"]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        files = make_files(folder, args.queries, args.depth, args.gzip)
        size_mb = sum(os.path.getsize(f) for f in files) / 2**20
        print(f"two runs of {args.queries} x {args.depth} lines and qrels: {size_mb:.1f} MB on disk; "
              f"measures {args.measures}; load average {os.getloadavg()[0]:.2f}")
        results = {w: [] for w in contenders}
        for _ in range(args.repeat):
            for what in contenders:  # in turn, so that a change of load falls on each
                results[what].append(measure(what, files, folder / "out.json", args.measures))
        best = {w: min(r["seconds"] for r in rs) for w, rs in results.items()}
        cpu = {w: min(r["cpu"] for r in rs) for w, rs in results.items()}
        for what, rs in results.items():
            peak = max(r["peak_mb"] for r in rs)
            ratio = (f"   ratio (this / ours) {best[what] / best['ours']:.2f}, in CPU time {cpu[what] / cpu['ours']:.2f}"
                     if what != "ours" else "")
            print(f"{what:<6} best of {len(rs)}: {best[what]:7.2f} s ({cpu[what]:.2f} s CPU)   peak extra memory "
                  f"{peak:7.1f} MB ({peak / size_mb:.2f} x the files){ratio}")


if __name__ == "__main__":
    main()
