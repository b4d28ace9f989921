"""`vandrel compare A B`: two TREC runs of any system, query by query.

Each query's top k of the two runs goes through the module's `compare_top_k`
(FKS distance with the default penalty, Jaccard distance, Kendall tau distance
on the shared documents); the tie structure of each run comes from its
`tie_chains` at tau. Ties are where a run's order is decided by something other
than its scores, so this command looks for pairs of documents that tie in both
runs and that the two runs put in opposite orders: the same tie, broken
differently. Scores are compared bit for bit on every document both runs list.

The exit status is the verdict: 0 when the two runs list the same documents in
the same order at the depth compared for every query, 1 when they do not (a
query that one run lacks is a difference), and 2 for anything that keeps the
comparison from being made. Scores that differ while the order agrees are
reported, not a difference.

Queries are taken in their natural order (`runfile.natural_order`), whatever
order the files list them in, so that the figures and every mean are the same
for the same lines in any order.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable
from dataclasses import asdict, replace
from pathlib import Path
from typing import Any

import numpy as np

import _vandrel_native as vn
from vandrel import effectiveness, outputs, trec_report
from vandrel.comparison import FORMAT, Comparison, QueryComparison
from vandrel.errors import InputError, say
from vandrel.evaluation import Settings
from vandrel.measures import Measure
from vandrel.options import Parser
from vandrel.report import PER_QUERY_HELP
from vandrel.runfile import RunFile, natural_order, ordered, read_runs

EXIT_AGREE, EXIT_DIFFER = 0, 1
#: What each exit status means, as --help tells it.
EXIT_STATUS = {
    EXIT_AGREE: "the runs agree at the depth compared",
    EXIT_DIFFER: "they differ",
    InputError.exit_code: "bad input or anything else that kept them from being compared",
    **outputs.STOPPED_STATUS,
}
#: A comparison's JSON carries its format: an existing one may be replaced by the next.
JSON_KIND = outputs.Kind("JSON file", "a vandrel comparison", outputs.json_format(FORMAT))
#: What the figures of each query are, as --help and the README tell it.
DEFINITIONS = (
    "Per query, on each run's top k: fks is the Fagin-Kumar-Sivakumar distance with penalty p = 0.5 "
    "(a pair both runs rank in opposite orders counts 1, a pair one run ranks and the other holds one "
    "of, 1 when the held one comes second, a pair split between the runs 1, a pair only one run holds p), "
    "divided by its maximum for lists of that length, k^2 + p*k*(k - 1) with k the longer top k; "
    "kendall is the Kendall tau distance on the documents both top k hold: the pairs of them the runs "
    "order oppositely over all their pairs; jaccard is 1 - shared/union of the two top k."
)


def build_parser() -> argparse.ArgumentParser:
    defaults = Settings()
    p = Parser(
        prog="vandrel compare",
        allow_abbrev=False,
        description=(
            "Compare two TREC run files (qid Q0 docid rank score tag, gzip-packed or not), of any system, "
            "query by query: the top k of each through compare_top_k, the ties inside each run, the ties "
            "the two runs break differently, and the scores that differ. A run's order is by score, "
            "descending, and for equal scores the order in which the file lists them (--ties). "
            + DEFINITIONS
        ),
        exit_status=EXIT_STATUS,
    )
    p.add_argument("a", metavar="A", type=Path, help="a run file")
    p.add_argument("b", metavar="B", type=Path, help="the run file to compare it with")
    p.add_argument("-k", "--k", metavar="N", type=int, default=defaults.k,
                   help=f"the depth compared (default: {defaults.k})")
    p.add_argument("--tau", metavar="X", type=float, default=defaults.tau,
                   help=f"two scores at most this far apart tie (default: {defaults.tau:g})")
    p.add_argument("--json", metavar="FILE", type=Path,
                   help="write the per-query figures to FILE as JSON; '-' writes them to standard output, "
                        "and the report to standard error")
    p.add_argument("--force", action="store_true", help="let --json replace an existing file that is no comparison (never an input)")
    p.add_argument("--per-query", action="store_true", help=PER_QUERY_HELP)
    effectiveness.add_qrels_options(p.add_argument)
    p.add_argument("--depth", metavar="N", type=int, default=None,
                   help="measure each run's first N documents per query, in the order --ties names (trec_eval's "
                        "-M; default: every document it lists)")
    p.add_argument("--measure-queries", choices=list(MEASURE_QUERIES), default=None,
                   help="the queries the measures' means are over: " + "; ".join(
                       f"'{name}', {effectiveness.QUERIES_COUNTED[name]}" for name in MEASURE_QUERIES)
                   + f" (default: {MEASURE_QUERIES[0]})")
    return p


#: The choices of --measure-queries, the default first.
MEASURE_QUERIES = ("qrels", "runs")
DEPTH_NOT_POSITIVE = "--depth must be 1 or more, got {depth}"


def _chain_ids(scores: np.ndarray, tau: float) -> tuple[np.ndarray, np.ndarray]:
    """Each place's tie chain at tau, and each chain's [lo, hi) as rows."""
    flat = vn.tie_chains(scores, tau).astype(np.int64).reshape(-1, 2)
    return np.repeat(np.arange(len(flat)), flat[:, 1] - flat[:, 0]), flat


def compare_query(qid: str, a: RunFile, b: RunFile, span_a: tuple[int, int], span_b: tuple[int, int],
                  in_a: np.ndarray, in_b: np.ndarray, differ: list[tuple[str, float, float]], k: int,
                  tau: float) -> QueryComparison:
    """One query: A's documents a.docs[span_a[0]:span_a[1]], B's likewise (an
    empty span for a query a run lacks); in_b gives each of A's documents' place
    in B's arrays, -1 where B lacks it, and in_a the other way."""
    (lo_a, hi_a), (lo_b, hi_b) = span_a, span_b
    docs_a, docs_b = a.docs[lo_a:hi_a], b.docs[lo_b:hi_b]
    top_a, top_b = docs_a[:k], docs_b[:k]
    k_, sets_differ, fks, kendall, shared, jaccard, swapped = vn.compare_top_k(top_a, top_b, k)

    chain_a, rows_a = _chain_ids(a.scores[lo_a:hi_a], tau)
    chain_b, rows_b = _chain_ids(b.scores[lo_b:hi_b], tau)
    ties = tuple(int(np.count_nonzero((rows[:, 0] < k) & (rows[:, 1] - rows[:, 0] >= 2))) for rows in (rows_a, rows_b))
    place_b_of_a = np.where(in_b[lo_a:hi_a] >= 0, in_b[lo_a:hi_a] - lo_b, -1)
    # A pair that ties in both runs, one of them in either top k, ordered oppositely.
    candidates = {int(pa): int(place_b_of_a[pa]) for pa in range(len(top_a)) if place_b_of_a[pa] >= 0}
    for pb in range(len(top_b)):
        if in_a[lo_b + pb] >= 0:
            candidates.setdefault(int(in_a[lo_b + pb] - lo_a), pb)
    broken: set[tuple[int, int]] = set()
    for pa, pb in candidates.items():
        lo, hi = rows_a[chain_a[pa]]
        if hi - lo < 2 or rows_b[chain_b[pb], 1] - rows_b[chain_b[pb], 0] < 2:
            continue
        ya = np.arange(lo, hi)
        yb = place_b_of_a[lo:hi]
        same = (ya != pa) & (yb >= 0)
        same[same] = chain_b[yb[same]] == chain_b[pb]
        opposite = same & ((pa < ya) != (pb < yb))
        broken.update((min(pa, y), max(pa, y)) for y in ya[opposite].tolist())

    name = a.names.name
    ranks = [(r + 1, name(x) if x >= 0 else None, name(y) if y >= 0 else None)
             for r in range(min(k, max(len(docs_a), len(docs_b))))
             for x, y in [(int(top_a[r]) if r < len(top_a) else -1, int(top_b[r]) if r < len(top_b) else -1)]
             if x != y]
    return QueryComparison(
        qid=qid,
        depth=(len(top_a), len(top_b)),
        k=k_,
        sets_differ=sets_differ,
        fks=fks,
        kendall=kendall,
        shared=shared,
        jaccard=jaccard,
        swapped=swapped,
        identical=not ranks,
        ties=(ties[0], ties[1]),
        broken_differently=[(name(int(docs_a[x])), name(int(docs_a[y]))) for x, y in sorted(broken)],
        rank_differences=ranks,
        scores_differ=differ,
    )


def _shared_names(a: RunFile, b: RunFile) -> RunFile:
    """B with its documents numbered as A numbers them."""
    if b.names is a.names:
        return b
    return replace(b, docs=a.names.codes_of(b.names.of(b.docs)), names=a.names)


def compare_runs(a: RunFile, b: RunFile, k: int, tau: float, qrels: effectiveness.Qrels | None,
                 ties: str = "file", measures: list[Measure] | None = None, depth: int | None = None,
                 counted: str = MEASURE_QUERIES[0]) -> Comparison:
    """The two runs query by query and, with qrels, their `measures` (by
    default measures.DEFAULT) on the queries `counted` names (one of
    MEASURE_QUERIES), to their first `depth` documents."""
    a, b = ordered(a, ties), ordered(_shared_names(a, b), ties)
    qids = natural_order([*a.qids, *b.qids])
    queries = _compare_queries(a, b, qids, k, tau)  # its lookup arrays gone before the measures make theirs
    measured = None
    if qrels is not None:
        counted_queries = natural_order([*qids, *qrels.judgements]) if counted == "qrels" else qids
        measured = effectiveness.measure(qrels, {"A": a, "B": b}, counted_queries, ties, measures, depth=depth,
                                         counted=counted)
    return Comparison(a, b, k, tau, ties, queries, measured)


def _compare_queries(a: RunFile, b: RunFile, qids: list[str], k: int, tau: float) -> list[QueryComparison]:
    number = {qid: n for n, qid in enumerate(qids)}

    def keys(run: RunFile) -> np.ndarray:
        query = np.array([number[qid] for qid in run.qids], dtype=np.int64)[run.query_index()]
        out: np.ndarray = query << 32 | run.docs.astype(np.int64)
        return out

    # Every document both runs list, found once for all queries: B's looked up
    # among A's, sorted (half the memory of sorting both together).
    sorted_a = keys(a)
    order = np.argsort(sorted_a)
    sorted_a = sorted_a[order]
    wanted = keys(b)
    at = np.searchsorted(sorted_a, wanted)
    at[at == len(sorted_a)] = 0
    found = sorted_a[at] == wanted if len(sorted_a) else np.zeros(len(wanted), dtype=bool)
    del sorted_a, wanted
    in_a = np.full(len(b.docs), -1, dtype=np.int32)
    in_a[found] = order[at[found]]
    del order, at
    in_b = np.full(len(a.docs), -1, dtype=np.int32)
    in_b[in_a[found]] = np.flatnonzero(found)
    both_a = np.flatnonzero(in_b >= 0)
    unequal = both_a[a.scores[both_a].view(np.uint64) != b.scores[in_b[both_a]].view(np.uint64)]
    del found, both_a
    names = a.names.names(a.docs[unequal])
    entries = list(zip(names, a.scores[unequal].tolist(), b.scores[in_b[unequal]].tolist()))
    query_of = a.query_index()[unequal]
    cuts = np.flatnonzero(np.diff(query_of)) + 1
    differ = {int(query_of[lo]): entries[lo:hi] for lo, hi in zip([0, *cuts.tolist()], [*cuts.tolist(), len(entries)])
              if hi > lo}

    spans_a = {qid: (int(a.bounds[n]), int(a.bounds[n + 1])) for n, qid in enumerate(a.qids)}
    spans_b = {qid: (int(b.bounds[n]), int(b.bounds[n + 1])) for n, qid in enumerate(b.qids)}
    a_index = {qid: n for n, qid in enumerate(a.qids)}
    return [compare_query(qid, a, b, spans_a.get(qid, (0, 0)), spans_b.get(qid, (0, 0)), in_a, in_b,
                          differ.get(a_index.get(qid, -1), []), k, tau) for qid in qids]


#: What stands for the queries' figures in the JSON text until they are written.
_QUERIES = "\0queries\0"


def _json(value: Any) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False, allow_nan=False)


def _write_json(write: Callable[[bytes], object], comparison: Comparison) -> None:
    """The comparison's JSON, to `write`, each query's figures encoded apart
    and written as they come: two runs of a million lines make megabytes of
    it, never held whole. The bytes are those of the whole encoded at once: a
    query is an item of a list two levels down, each of its lines indented four
    spaces more."""
    # A key at the top level is the only place a line starts so: a string in the
    # JSON holds no line break.
    before, after = _json(comparison.to_json(queries=_QUERIES)).split(f'\n  "queries": {_json(_QUERIES)}')
    write(f'{before}\n  "queries": '.encode("utf-8"))
    for n, query in enumerate(comparison.queries):
        write(("[\n    " if n == 0 else ",\n    ").encode("utf-8"))
        write(_json(query.to_json()).replace("\n", "\n    ").encode("utf-8"))
    write(b"\n  ]" if comparison.queries else b"[]")
    write(f"{after}\n".encode("utf-8"))


#: What --json names for standard output, where the report then gives way to the JSON.
STDOUT = Path("-")


def run(args: argparse.Namespace) -> int:
    settings = Settings.checked(**asdict(replace(Settings(), k=args.k, tau=args.tau)))
    qrels = effectiveness.qrels_of(args)
    for option, given in (("--measures", args.measures), ("--depth", args.depth),
                          ("--measure-queries", args.measure_queries)):
        if given is not None and qrels is None:
            raise InputError(effectiveness.WITHOUT_QRELS.format(option=option))
    if args.depth is not None and args.depth < 1:
        raise InputError(DEPTH_NOT_POSITIVE.format(depth=args.depth))
    measures = effectiveness.measures_of(args.measures)
    to_file = args.json is not None and args.json != STDOUT
    written = [outputs.Output(args.json, "--json", JSON_KIND)] if to_file else []
    inputs = {"run A": args.a, "run B": args.b, "the qrels file": Path(qrels.path) if qrels is not None else None}
    with outputs.claim(written, inputs, args.force) as out:
        a, b = read_runs([args.a, args.b])
        comparison = compare_runs(a, b, settings.k, settings.tau, qrels, effectiveness.ties_of(args), measures,
                                  args.depth, args.measure_queries or MEASURE_QUERIES[0])
        say(qrels.notes if qrels is not None else [])
        if to_file:
            file = out.open(args.json)
            _write_json(file.write, comparison)
            file.close()
            out.commit()
    if args.json == STDOUT:
        _write_json(sys.stdout.buffer.write, comparison)
    print(trec_report.comparison(comparison, args.per_query), file=sys.stderr if args.json == STDOUT else sys.stdout)
    return EXIT_AGREE if comparison.agree else EXIT_DIFFER
