"""The whole `vandrel` run on a synthetic collection of a size you name, phase by
phase, with its peak memory, beside the module's own scorings of the same index.

    python bench/whole_run.py --docs 1000000 --queries 5,20 [--keep-data DIR] [--out PATH]

The collection is one TSV file (`id<TAB>text`): each document is 40 words drawn
from a Zipf law over 10^5 words (P(rank r) proportional to 1/r), so about 30
distinct terms each. Words are two to four letters, the frequent ones short,
so the tokenizer keeps every one. Each query is 2 to 7 words drawn from the same
law; the file of n queries is the first n of the largest count asked for.

Each query count is one child process, which runs the command in-process,
exactly as `vandrel --corpus C --queries Q --out M` does (its report goes to
/dev/null), with timers wrapped around the package's own steps: the index
build, each query's encoding and evaluation, and the manifest's assembly and
writing. The run's peak resident set is read when the command returns. Then the
same child times the eight scorings of each query (every policy, both
traversals) on native indexes built from the same fitted matrix: the median of
three repetitions per query. `per query / 8 scorings` is the mean evaluation
of a query over the mean of its eight scorings; `on CPU` is the same ratio, with
its record, in the calling thread's CPU seconds, which a machine busy with other
work does not inflate as it does the clock's.

--policies and --algorithms are passed on to the command (which must take
them) and narrow the scorings to the same subset.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data  # noqa: E402
from harness import fmt_count  # noqa: E402
from memory import status_kb  # noqa: E402

VOCABULARY = 10**5
WORDS_PER_DOCUMENT = 40
QUERY_WORDS = (2, 7)
CHUNK = 100_000  # documents generated and written at a time
SCORING_REPEATS = 3
#: The size run.py --quick gives it: a smoke test of a few seconds.
QUICK_DOCS, QUICK_QUERIES = 10**4, 5
GIB = 2**30
#: Bumped when the generated files change, so that a kept folder is made again.
DATA_VERSION = 1


# ---------------------------------------------------------------------------
# The collection and the queries.


def word_table():
    """Every word followed by a space, left-aligned in rows of five bytes, and
    each word's length. Rank r is r + 26 spelled in base 26 with the letters:
    no leading 'a', so the spellings are distinct, two to four letters long."""
    r = np.arange(VOCABULARY, dtype=np.int64) + 26
    lengths = 2 + (r >= 26**2) + (r >= 26**3)
    table = np.full((VOCABULARY, 5), ord(" "), dtype=np.uint8)
    for j in range(4):
        digit = (ord("a") + (r // 26**j) % 26).astype(np.uint8)
        column = lengths - 1 - j  # the place of digit j, counted from the left
        has = column >= 0
        table[np.flatnonzero(has), column[has]] = digit[has]
    return table, lengths


def zipf_cdf():
    p = 1.0 / np.arange(1, VOCABULARY + 1)
    cdf = np.cumsum(p)
    return cdf / cdf[-1]


def zipf_words(g, cdf, shape):
    return np.minimum(np.searchsorted(cdf, g.random(shape), side="right"), VOCABULARY - 1)


def expected_distinct_terms():
    p = np.diff(zipf_cdf(), prepend=0.0)
    return float(np.sum(1.0 - (1.0 - p) ** WORDS_PER_DOCUMENT))


def lines_of(ids, words, table, lengths):
    """The bytes of the lines `id<TAB>w1 w2 ... w40\\n`: each line laid out in
    fixed-width slots (its id, then five bytes per word), the padding of the
    short words masked out."""
    n, per_line = words.shape
    slots = np.concatenate([ids, table[words].reshape(n, -1)], axis=1)
    used = np.ones(slots.shape, dtype=bool)
    width = table.shape[1]
    used[:, ids.shape[1]:] = (np.arange(width) <= lengths[words][..., None]).reshape(n, -1)
    slots[:, -width:][np.arange(width) == lengths[words[:, -1]][:, None]] = ord("\n")  # the last word's space
    return slots[used]


def write_collection(path, docs):
    g = data.rng("whole-run-collection")
    cdf = zipf_cdf()
    table, lengths = word_table()
    digits = len(str(max(docs - 1, 0)))
    with open(path, "wb") as f:
        for lo in range(0, docs, CHUNK):
            hi = min(lo + CHUNK, docs)
            numbers = np.arange(lo, hi, dtype=np.int64)
            ids = np.empty((hi - lo, digits + 2), dtype=np.uint8)
            ids[:, 0] = ord("d")
            for j in range(digits):
                ids[:, digits - j] = ord("0") + (numbers // 10**j) % 10
            ids[:, -1] = ord("\t")
            words = zipf_words(g, cdf, (hi - lo, WORDS_PER_DOCUMENT))
            f.write(lines_of(ids, words, table, lengths).tobytes())


def query_texts(n):
    g = data.rng("whole-run-queries")
    cdf = zipf_cdf()
    table, lengths = word_table()
    texts = []
    for _ in range(n):
        words = zipf_words(g, cdf, int(g.integers(QUERY_WORDS[0], QUERY_WORDS[1] + 1)))
        texts.append(" ".join(table[w, : lengths[w]].tobytes().decode() for w in words))
    return texts


def prepare(folder, docs, query_counts):
    """The collection (kept from an earlier run when it was made the same way)
    and one queries file per count."""
    folder.mkdir(parents=True, exist_ok=True)
    corpus = folder / f"collection-{docs}.tsv"
    stamp = folder / f"collection-{docs}.json"
    made = {"version": DATA_VERSION, "seed": data.SEED, "docs": docs, "vocabulary": VOCABULARY,
            "words_per_document": WORDS_PER_DOCUMENT}
    kept = corpus.is_file() and stamp.is_file() and json.loads(stamp.read_text()).get("made") == made
    seconds = 0.0
    if kept:
        made_in = json.loads(stamp.read_text())["seconds"]
    else:
        start = time.perf_counter()
        write_collection(corpus, docs)
        seconds = made_in = time.perf_counter() - start
        stamp.write_text(json.dumps({"made": made, "bytes": corpus.stat().st_size, "seconds": seconds}))
    texts = query_texts(max(query_counts))
    queries = {}
    for n in query_counts:
        queries[n] = folder / f"queries-{n}.tsv"
        queries[n].write_text("".join(f"q{i}\t{text}\n" for i, text in enumerate(texts[:n], 1)))
    return corpus, queries, {"kept": kept, "seconds": made_in, "bytes": corpus.stat().st_size}


# ---------------------------------------------------------------------------
# One run of the command, in a child process.


class Timers:
    """Wraps a function so that each call's seconds are kept under a name: on
    the clock, and on the calling thread's CPU, which a busy machine does not
    inflate (everything vandrel computes runs on that thread)."""

    def __init__(self):
        self.seconds, self.cpu_seconds = {}, {}

    def wrap(self, name, fn):
        spent, cpu = self.seconds.setdefault(name, []), self.cpu_seconds.setdefault(name, [])

        def timed(*args, **kwargs):
            start, start_cpu = time.perf_counter(), time.thread_time()
            try:
                return fn(*args, **kwargs)
            finally:
                spent.append(time.perf_counter() - start)
                cpu.append(time.thread_time() - start_cpu)

        return timed


def child(corpus, queries, out, policies, algorithms):
    start = time.perf_counter()
    # The package first: the run counts its start-up from its import.
    from vandrel import cli, manifest
    from vandrel.evaluation import Evaluator

    import _vandrel_native as vn

    timers, kept = Timers(), {}
    fit, encode = cli.fit, cli.encode

    # Only the counts of the fitted matrix: a reference to it would keep the
    # matrix the run lets go once indexed, and count it in the run's peak.
    def keep_fit(documents):
        corpus = fit(documents)
        kept["nnz"], kept["n_terms"] = corpus.nnz, corpus.n_terms
        return corpus

    # The scorings beside run on the run's own indexes, which share one copy
    # of the postings: separate copies would not fit beside it at scale.
    evaluator_init = Evaluator.__init__

    def keep_indexes(self, *args, **kwargs):
        evaluator_init(self, *args, **kwargs)
        kept["indexes"] = self.indexes

    def keep_encode(corpus, text):
        query = encode(corpus, text)
        kept.setdefault("queries", []).append(query)
        return query

    cli.fit = keep_fit
    cli.encode = timers.wrap("encode", keep_encode)
    Evaluator.__init__ = timers.wrap("index", keep_indexes)
    Evaluator.evaluate = timers.wrap("evaluate", Evaluator.evaluate)
    manifest.write = timers.wrap("manifest_write", manifest.write)
    # A streamed manifest makes and writes each query's record as the query is done.
    manifest.query_json = timers.wrap("manifest_assemble", manifest.query_json)
    manifest.Streamed.query = timers.wrap("manifest_write", manifest.Streamed.query)
    manifest.Streamed.finish = timers.wrap("manifest_write", manifest.Streamed.finish)

    argv = ["--corpus", str(corpus), "--queries", str(queries), "--out", str(out)]
    if policies:
        argv += ["--policies", policies]
    if algorithms:
        argv += ["--algorithms", algorithms]
    stdout = sys.stdout
    with open(os.devnull, "w") as sys.stdout:
        status = cli.main(argv)
    sys.stdout = stdout
    wall = time.perf_counter() - start
    peak_kb = status_kb("VmHWM")
    if status != 0:
        raise SystemExit(f"vandrel exited with status {status}")
    recorded = json.loads(Path(out).read_text())

    scorings = eight_scorings(vn, kept["indexes"], kept["queries"], algorithms)
    return {
        "status": status,
        "wall_seconds": wall,
        "phases": recorded.get("timings_seconds", {}),
        "steps": timers.seconds,
        "cpu_steps": timers.cpu_seconds,
        "scorings": scorings,
        "nnz": kept["nnz"],
        "n_terms": kept["n_terms"],
        "peak_rss_bytes": peak_kb * 1024,
        "manifest_bytes": Path(out).stat().st_size,
    }


def eight_scorings(vn, indexes, queries, algorithms):
    """Seconds of each query's scorings on the run's indexes, under every policy
    and traversal it computed (eight by default), each the median of
    SCORING_REPEATS."""
    traversals = algorithms.split(",") if algorithms else list(vn.ALGORITHM)
    seconds, cpu_seconds = [], []
    for q in queries:
        repeats, cpu_repeats = [], []
        for _ in range(SCORING_REPEATS):
            start, start_cpu = time.perf_counter(), time.thread_time()
            for index in indexes.values():
                for name in traversals:
                    index.score(q.indices, q.values, vn.ALGORITHM[name])
            repeats.append(time.perf_counter() - start)
            cpu_repeats.append(time.thread_time() - start_cpu)
        seconds.append(statistics.median(repeats))
        cpu_seconds.append(statistics.median(cpu_repeats))
    return {"policies": list(indexes), "algorithms": traversals, "per_query": seconds, "cpu_per_query": cpu_seconds}


def measure(corpus, queries, policies, algorithms, folder):
    """One child's record, with its peak resident set as the kernel counts it."""
    out = folder / f"manifest-{queries.stem}.json"
    out.unlink(missing_ok=True)
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", str(corpus), str(queries), str(out),
           policies or "", algorithms or ""]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    stdout = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"the run of {queries.name} failed (status {proc.returncode})")
    record = json.loads(stdout.strip().splitlines()[-1])
    record["child_peak_rss_bytes"] = usage.ru_maxrss * 1024
    return record


# ---------------------------------------------------------------------------
# The table.


def per_query_seconds(steps, n_queries):
    """Seconds per query of the run's steps: the steps, the manifest's, a query's
    evaluation, and that with its share of the manifest."""
    spent = {name: sum(seconds) for name, seconds in steps.items()}
    manifest = spent.get("manifest_assemble", 0.0) + spent.get("manifest_write", 0.0)
    per_query = (spent.get("encode", 0.0) + spent.get("evaluate", 0.0)) / n_queries
    # Most of what a manifest holds of a query (its digests, its tie groups) is
    # computed as the manifest is assembled: a query's share of that is its cost too.
    return spent, manifest, per_query, per_query + manifest / n_queries


def summarise(docs, n_queries, r):
    phases = r["phases"]
    spent, manifest, per_query, recorded = per_query_seconds(r["steps"], n_queries)
    *_, recorded_cpu = per_query_seconds(r["cpu_steps"], n_queries)
    eight = statistics.fmean(r["scorings"]["per_query"])
    eight_cpu = statistics.fmean(r["scorings"]["cpu_per_query"])
    peak = r["peak_rss_bytes"]
    return {
        "docs": docs,
        "queries": n_queries,
        "nnz": r["nnz"],
        "startup": phases.get("startup"),
        "read": phases.get("corpus"),
        "fit": phases.get("fit"),
        "index": spent.get("index"),
        "per_query": per_query,
        "eight_scorings": eight,
        "ratio": per_query / eight,
        "manifest": manifest,
        "per_query_recorded": recorded,
        "ratio_recorded": recorded / eight,
        "ratio_recorded_cpu": recorded_cpu / eight_cpu,
        "wall": r["wall_seconds"],
        "peak_rss_gib": peak / GIB,
        "bytes_per_entry": peak / r["nnz"],
        "bytes_per_entry_over_1gib": (peak - GIB) / r["nnz"],
    }


COLUMNS = (
    ("docs", "docs", fmt_count),
    ("queries", "q", str),
    ("nnz", "entries", fmt_count),
    ("startup", "startup s", "{:.2f}".format),
    ("read", "read s", "{:.2f}".format),
    ("fit", "fit s", "{:.2f}".format),
    ("index", "index s", "{:.2f}".format),
    ("per_query", "per query s", "{:.3f}".format),
    ("eight_scorings", "8 scorings s", "{:.3f}".format),
    ("ratio", "ratio", "{:.2f}".format),
    ("manifest", "manifest s", "{:.2f}".format),
    ("per_query_recorded", "+ its record s", "{:.3f}".format),
    ("ratio_recorded", "ratio", "{:.2f}".format),
    ("ratio_recorded_cpu", "on CPU", "{:.2f}".format),
    ("wall", "run s", "{:.1f}".format),
    ("peak_rss_gib", "peak GiB", "{:.2f}".format),
    ("bytes_per_entry", "B/entry", "{:.0f}".format),
    ("bytes_per_entry_over_1gib", "(B-1GiB)/entry", "{:.0f}".format),
)


def table_lines(rows):
    cells = [[fmt(row[key]) if row[key] is not None else "-" for key, _, fmt in COLUMNS] for row in rows]
    heads = [head for _, head, _ in COLUMNS]
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(heads)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(heads, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in cells]
    return lines


def growth_lines(rows):
    """Peak memory from the fewest queries to the most, per collection size."""
    lines = []
    for docs in dict.fromkeys(r["docs"] for r in rows):
        runs = sorted((r for r in rows if r["docs"] == docs), key=lambda r: r["queries"])
        if len(runs) > 1:
            grown = (runs[-1]["peak_rss_gib"] - runs[0]["peak_rss_gib"]) * 1024
            lines.append(f"{fmt_count(docs)} docs: peak from {runs[0]['queries']} to {runs[-1]['queries']} "
                         f"queries grows {grown:+.0f} MiB (goal <= 150)")
    return lines


def run(docs, query_counts, keep_data=None, policies=None, algorithms=None, progress=print):
    """Generate (or reuse) the inputs, run one child per query count; the rows
    of the table and what making the data took."""
    with tempfile.TemporaryDirectory(prefix="vandrel-whole-run-") as scratch:
        folder = Path(keep_data) if keep_data else Path(scratch)
        corpus, queries, made = prepare(folder, docs, query_counts)
        progress(f"  collection {corpus.name}: {made['bytes'] / 1e6:.0f} MB, "
                 f"{'kept' if made['kept'] else 'made'} ({made['seconds']:.1f} s to make)")
        rows, records = [], []
        for n in query_counts:
            record = measure(corpus, queries[n], policies, algorithms, Path(scratch))
            records.append(record)
            rows.append(summarise(docs, n, record))
            progress(f"  {fmt_count(docs)} docs, {n} queries: {record['wall_seconds']:.1f} s")
    return rows, records, made


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def report_lines(rows):
    return [*table_lines(rows), *growth_lines(rows),
            f"expected distinct terms per document {expected_distinct_terms():.1f}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=10**6, help="documents in the collection (default: 10^6)")
    parser.add_argument("--queries", default="5,20",
                        help="comma-separated query counts, one run each (default: 5,20)")
    parser.add_argument("--policies", help="passed on to the command as --policies; narrows the scorings")
    parser.add_argument("--algorithms", help="passed on to the command as --algorithms; narrows the scorings")
    parser.add_argument("--keep-data", metavar="DIR",
                        help="make the collection here, or reuse the one an earlier run made here")
    parser.add_argument("--out", metavar="PATH", help="the results as JSON (default: bench/results/)")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        corpus, queries, out, policies, algorithms = args.child
        print(json.dumps(child(corpus, queries, out, policies, algorithms)))
        return 0

    counts = sorted({int(n) for n in args.queries.split(",")})
    if args.docs < 1 or counts[0] < 1:
        parser.error("--docs and every count of --queries must be at least 1")
    before = load()
    print(f"whole run: {fmt_count(args.docs)} documents, queries {counts}, load average {before}", flush=True)
    try:
        rows, records, made = run(args.docs, counts, args.keep_data, args.policies, args.algorithms,
                                  lambda line: print(line, flush=True))
    except RuntimeError as e:
        print(f"whole run: {e}", file=sys.stderr)
        return 1
    after = load()
    print()
    print("\n".join(report_lines(rows)))
    print(f"load average before {before}, after {after}")
    path = Path(args.out) if args.out else HERE / "results" / f"whole-run-{time.strftime('%Y%m%d-%H%M%S')}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"rows": rows, "records": records, "data": made, "load_average_before": before,
                                "load_average_after": after, "cpu_count": os.cpu_count()}, indent=1))
    print(f"results written to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
