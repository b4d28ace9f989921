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
"""

from __future__ import annotations

import argparse
import json
import math
from dataclasses import asdict, dataclass, replace
from pathlib import Path
from typing import Any

import numpy as np

import _vandrel_native as vn
from vandrel import effectiveness, outputs, textfiles, trec_report
from vandrel.effectiveness import Effectiveness
from vandrel.errors import InputError
from vandrel.evaluation import Settings
from vandrel.runfile import Ranking, RunFile, read_run

EXIT_AGREE, EXIT_DIFFER = 0, 1
#: What each exit status means, as --help tells it.
EXIT_STATUS = {
    EXIT_AGREE: "the runs agree at the depth compared",
    EXIT_DIFFER: "they differ",
    InputError.exit_code: "bad input or anything else that kept them from being compared",
}
#: How many of the queries that differ most the report details.
MOST = 5
FORMAT = "vandrel-compare"
#: A comparison's JSON carries its format: an existing one may be replaced by the next.
JSON_KIND = outputs.Kind("JSON file", "a vandrel comparison", outputs.json_format(FORMAT))


def build_parser() -> argparse.ArgumentParser:
    from vandrel.cli import _Parser  # the command's parser: bad input ends as InputError

    defaults = Settings()
    p = _Parser(
        prog="vandrel compare",
        allow_abbrev=False,
        description=(
            "Compare two TREC run files (qid Q0 docid rank score tag), of any system, query by query: "
            "the top k of each through compare_top_k, the ties inside each run, the ties the two "
            "runs break differently, and the scores that differ. A run's order is by score, "
            "descending, and for equal scores the order in which the file lists them."
        ),
        exit_status=EXIT_STATUS,
    )
    p.add_argument("a", metavar="A", type=Path, help="a run file")
    p.add_argument("b", metavar="B", type=Path, help="the run file to compare it with")
    p.add_argument("-k", "--k", metavar="N", type=int, default=defaults.k,
                   help=f"the depth compared (default: {defaults.k})")
    p.add_argument("--tau", metavar="X", type=float, default=defaults.tau,
                   help=f"two scores at most this far apart tie (default: {defaults.tau:g})")
    p.add_argument("--json", metavar="FILE", type=Path, help="write the per-query figures to FILE as JSON")
    p.add_argument("--force", action="store_true", help="let --json replace an existing file that is no comparison (never an input)")
    effectiveness.add_qrels_options(p.add_argument)
    return p


@dataclass(frozen=True)
class QueryComparison:
    qid: str
    depth: tuple[int, int]  #: documents compared from A and from B: k, or fewer where a run lists fewer
    k: int
    sets_differ: bool
    fks: float
    kendall: float  #: on the shared documents; NaN when fewer than two are shared
    shared: int
    jaccard: float
    swapped: int
    identical: bool  #: the same documents in the same order at the depth compared
    ties: tuple[int, int]  #: tie groups of two or more in each run's top k
    broken_differently: list[tuple[str, str]]  #: (x, y): tied in both runs, A ranks x first and B ranks y first
    rank_differences: list[tuple[int, str | None, str | None]]  #: (rank, A's document, B's) where they differ
    scores_differ: list[tuple[str, float, float]]  #: documents both runs list whose scores differ, A's order

    @property
    def differs(self) -> bool:
        return bool(not self.identical or self.broken_differently or self.scores_differ)

    def to_json(self) -> dict[str, Any]:
        return {
            "id": self.qid,
            "depth": {"a": self.depth[0], "b": self.depth[1]},
            "identical": self.identical,
            "sets_differ": self.sets_differ,
            "fks": self.fks,
            "jaccard": self.jaccard,
            "kendall_intersection": None if math.isnan(self.kendall) else self.kendall,
            "intersection_size": self.shared,
            "swapped": self.swapped,
            "tie_groups_in_top_k": {"a": self.ties[0], "b": self.ties[1]},
            "ties_broken_differently": [list(pair) for pair in self.broken_differently],
            "rank_differences": [{"rank": r, "a": x, "b": y} for r, x, y in self.rank_differences],
            "scores_differ": [{"doc": d, "a": x, "b": y} for d, x, y in self.scores_differ],
        }


def _chains(ranking: Ranking, tau: float) -> list[tuple[int, int]]:
    flat = vn.tie_chains(np.array([score for _, score in ranking], dtype=np.float64), tau)
    return [(int(flat[i]), int(flat[i + 1])) for i in range(0, len(flat), 2)]


def _chain_of(ranking: Ranking, chains: list[tuple[int, int]]) -> dict[str, int]:
    return {ranking[p][0]: n for n, (lo, hi) in enumerate(chains) for p in range(lo, hi)}


def compare_query(qid: str, a: Ranking, b: Ranking, k: int, tau: float) -> QueryComparison:
    number = {docid: n for n, docid in enumerate(dict.fromkeys(d for d, _ in [*a, *b]))}
    top_a = np.array([number[d] for d, _ in a[:k]], dtype=np.int32)
    top_b = np.array([number[d] for d, _ in b[:k]], dtype=np.int32)
    k_, sets_differ, fks, kendall, shared, jaccard, swapped = vn.compare_top_k(top_a, top_b, k)

    chains_a, chains_b = _chains(a, tau), _chains(b, tau)
    ties = tuple(sum(1 for lo, hi in chains if lo < k and hi - lo >= 2) for chains in (chains_a, chains_b))
    chain_a, chain_b = _chain_of(a, chains_a), _chain_of(b, chains_b)
    place_a = {d: p for p, (d, _) in enumerate(a)}
    place_b = {d: p for p, (d, _) in enumerate(b)}
    members_a: dict[int, list[str]] = {}
    for d, c in chain_a.items():
        members_a.setdefault(c, []).append(d)
    # A pair that ties in both runs, one of them in either top k, ordered oppositely.
    broken = set()
    for x in dict.fromkeys(d for d, _ in [*a[:k], *b[:k]]):
        if x not in place_a or x not in place_b:
            continue
        for y in members_a[chain_a[x]]:
            if y != x and y in place_b and chain_b[y] == chain_b[x] and (
                    (place_a[x] < place_a[y]) != (place_b[x] < place_b[y])):
                broken.add((x, y) if place_a[x] < place_a[y] else (y, x))
    scores_b = dict(b)
    differ = [(d, s, scores_b[d]) for d, s in a
              if d in scores_b and np.float64(s).view(np.uint64) != np.float64(scores_b[d]).view(np.uint64)]
    ranks = [(r + 1, a[r][0] if r < len(a) else None, b[r][0] if r < len(b) else None)
             for r in range(min(k, max(len(a), len(b))))
             if (a[r][0] if r < len(a) else None) != (b[r][0] if r < len(b) else None)]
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
        broken_differently=sorted(broken, key=lambda pair: (place_a[pair[0]], place_a[pair[1]])),
        rank_differences=ranks,
        scores_differ=differ,
    )


@dataclass(frozen=True)
class Comparison:
    a: RunFile
    b: RunFile
    k: int
    tau: float
    queries: list[QueryComparison]  #: every query of either run: A's order, then those only B has
    effectiveness: Effectiveness | None

    @property
    def agree(self) -> bool:
        return all(q.identical for q in self.queries)

    def only_in(self, run: RunFile) -> list[str]:
        other = self.b if run is self.a else self.a
        return [qid for qid in run.rankings if qid not in other.rankings]

    def most_different(self) -> list[QueryComparison]:
        """The queries that differ, the most first: by their top k (FKS, then
        Jaccard), then by the ties broken differently and the scores that differ."""
        differ = [q for q in self.queries if q.differs]
        differ.sort(key=lambda q: (-q.fks, -q.jaccard, -len(q.rank_differences), -len(q.broken_differently),
                                   -len(q.scores_differ)))
        return differ[:MOST]

    def to_json(self) -> dict[str, Any]:
        return {
            "format": FORMAT,
            "format_version": 1,
            "order": "by score, descending; equal scores in the order the file lists them",
            "runs": {
                side: {"path": run.path, "sha256": run.sha256, "tags": run.tags, "queries": len(run.rankings),
                       "only_here": self.only_in(run), "notes": run.notes}
                for side, run in (("a", self.a), ("b", self.b))
            },
            "k": self.k,
            "tau": self.tau,
            "agree": self.agree,
            "queries": [q.to_json() for q in self.queries],
            "effectiveness": None if self.effectiveness is None else self.effectiveness.to_json(),
        }


def compare_runs(a: RunFile, b: RunFile, k: int, tau: float, qrels: effectiveness.Qrels | None) -> Comparison:
    qids = list(dict.fromkeys([*a.rankings, *b.rankings]))
    queries = [compare_query(qid, a.rankings.get(qid, []), b.rankings.get(qid, []), k, tau) for qid in qids]
    measured = None
    if qrels is not None:
        measured = effectiveness.measure(qrels, {"A": a.rankings, "B": b.rankings}, qids)
    return Comparison(a, b, k, tau, queries, measured)


def run(args: argparse.Namespace) -> int:
    settings = Settings.checked(**asdict(replace(Settings(), k=args.k, tau=args.tau)))
    qrels = effectiveness.qrels_of(args)
    written = [outputs.Output(args.json, "--json", JSON_KIND)] if args.json is not None else []
    inputs = {"run A": args.a, "run B": args.b, "the qrels file": Path(qrels.path) if qrels is not None else None}
    with outputs.claim(written, inputs, args.force):
        a, b = read_run(args.a), read_run(args.b)
        comparison = compare_runs(a, b, settings.k, settings.tau, qrels)
        if args.json is not None:
            text = json.dumps(comparison.to_json(), indent=2, ensure_ascii=False, allow_nan=False) + "\n"
            textfiles.write_text(args.json, text, "JSON file")
    print(trec_report.comparison(comparison))
    return EXIT_AGREE if comparison.agree else EXIT_DIFFER
