"""What `vandrel compare` finds in two runs, query by query: below the command
(`compare`) that computes it and the report (`trec_report`) that renders it."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from vandrel.effectiveness import Effectiveness
from vandrel.runfile import TIES, RunFile

FORMAT = "vandrel-compare"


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

    @property
    def in_one_run(self) -> bool:
        return 0 in self.depth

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


@dataclass(frozen=True)
class Comparison:
    a: RunFile
    b: RunFile
    k: int
    tau: float
    ties: str  #: the order of equal scores: one of runfile.TIES
    queries: list[QueryComparison]  #: every query of either run, in their natural order
    effectiveness: Effectiveness | None

    @property
    def agree(self) -> bool:
        return all(q.identical for q in self.queries)

    @property
    def order(self) -> str:
        """How each run is ordered, as the report and the JSON say it."""
        return TIES[self.ties]

    def only_in(self, run: RunFile) -> list[str]:
        own, other = set(run.qids), set((self.b if run is self.a else self.a).qids)
        return [q.qid for q in self.queries if q.qid in own and q.qid not in other]

    def most_different(self) -> list[QueryComparison]:
        """The queries that differ, the most first: those of one run only, then by
        their top k (FKS, then Jaccard), then by the ties broken differently and
        the scores that differ; among equals, in the queries' order."""
        differ = [q for q in self.queries if q.differs]
        differ.sort(key=lambda q: (not q.in_one_run, -q.fks, -q.jaccard, -len(q.rank_differences),
                                   -len(q.broken_differently), -len(q.scores_differ)))
        return differ

    def to_json(self, queries: Any = None) -> dict[str, Any]:
        """`queries`: what stands for the queries' figures, if not they (a writer
        that puts them in one at a time)."""
        return {
            "format": FORMAT,
            "format_version": 1,
            "order": self.order,
            "ties": self.ties,
            "runs": {
                side: {"path": run.path, "sha256": run.sha256, "tags": run.tags, "queries": len(run.qids),
                       "only_here": self.only_in(run), "notes": run.notes}
                for side, run in (("a", self.a), ("b", self.b))
            },
            "k": self.k,
            "tau": self.tau,
            "agree": self.agree,
            "queries": [q.to_json() for q in self.queries] if queries is None else queries,
            "effectiveness": None if self.effectiveness is None else self.effectiveness.to_json(),
        }
