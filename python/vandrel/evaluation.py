"""One evaluation run: every query scored, ranked, diagnosed and compared across policies.

For each query the corpus is scored under all four reduction policies and both
traversals, so that the run can check term-at-a-time against
document-at-a-time bit for bit and measure how far each policy's top k lies
from the exact policy's. The chosen policy and algorithm give the scores that
are ranked and diagnosed.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn
from vandrel.corpus import Document, FittedCorpus, sha256_of
from vandrel.errors import CliError, InputError
from vandrel.queries import EncodedQuery

#: The policy every other policy's top k is compared against.
BASELINE = "exact"
#: What a score tie is broken by, in this order; see `tie_break_ranks`.
TIE_BREAKS = ("length", "group", "identifier")
#: What this run needs from the native module.
NATIVE_FEATURES = (
    "NativeIndex",
    "ALGORITHM",
    "NativeRanker",
    "SELECTION",
    "sorted_scores_desc",
    "boundary_margin",
    "min_adjacent_margin_top",
    "tie_chains",
    "tie_cliques",
    "chain_inflation_ratio",
    "compare_top_k",
)
_INT32_MAX = 2**31 - 1


def require_native_features() -> None:
    missing = [name for name in NATIVE_FEATURES if not hasattr(vn, name)]
    if missing:
        raise CliError(f"this build of _vandrel_native lacks {', '.join(missing)}; rebuild it from a newer source")


def policies() -> list[str]:
    return list(vn.REDUCTION)


# ---------------------------------------------------------------------------
# Settings.


def _name(kind: str, value: str, table: dict[str, int]) -> str:
    if value not in table:
        raise InputError(f"unknown {kind} {value!r} (choose from {', '.join(table)})")
    return value


@dataclass(frozen=True)
class Settings:
    policy: str
    algorithm: str
    k: int
    selection: str
    tau: float

    @classmethod
    def checked(cls, policy: str, algorithm: str, k: int, selection: str, tau: float) -> Settings:
        """Settings with every value tested; the first bad one raises InputError."""
        require_native_features()
        _name("policy", policy, vn.REDUCTION)
        _name("algorithm", algorithm, vn.ALGORITHM)
        if isinstance(k, bool) or not isinstance(k, int) or not 0 < k <= _INT32_MAX:
            raise InputError(f"k must be a positive integer (at most {_INT32_MAX}), got {k}")
        _name("selection strategy", selection, vn.SELECTION)
        if not isinstance(tau, (int, float)) or isinstance(tau, bool) or not tau >= 0.0:
            raise InputError(f"tau must be a non-negative number, got {tau}")
        return cls(policy, algorithm, k, selection, float(tau))


# ---------------------------------------------------------------------------
# Tie-breaks.


def _dense_ranks(keys: list[Any]) -> npt.NDArray[np.int32]:
    """Rank 0 for the smallest key; equal keys share a rank."""
    distinct = {key: rank for rank, key in enumerate(sorted(set(keys)))}
    return np.array([distinct[key] for key in keys], dtype=np.int32)


@dataclass(frozen=True)
class TieBreaks:
    ranks: npt.NDArray[np.int32]  #: attribute-major: length ranks, then group ranks
    id_ranks: npt.NDArray[np.int32]
    priority: npt.NDArray[np.int32]
    n_attrs: int


def tie_break_ranks(documents: list[Document]) -> TieBreaks:
    """Among equal scores: the shorter document first (it says the same in fewer
    words), then the module (or sub-folder) that sorts first, then the title
    that sorts first; two documents with one title go in corpus order."""
    length = _dense_ranks([len(d.text) for d in documents])
    group = _dense_ranks([d.group for d in documents])
    order = sorted(range(len(documents)), key=lambda i: (documents[i].title, i))
    id_ranks = np.empty(len(documents), dtype=np.int32)
    id_ranks[order] = np.arange(len(documents), dtype=np.int32)
    return TieBreaks(
        ranks=np.concatenate([length, group]).astype(np.int32),
        id_ranks=id_ranks,
        priority=np.array([0, 1], dtype=np.int32),
        n_attrs=2,
    )


# ---------------------------------------------------------------------------
# Results.


def pairs(flat: npt.NDArray[np.int32]) -> list[tuple[int, int]]:
    """[lo0, hi0, lo1, hi1, ...] as [(lo0, hi0), (lo1, hi1), ...]."""
    return [(int(flat[i]), int(flat[i + 1])) for i in range(0, len(flat), 2)]


def same_bits(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    return np.asarray(a.view(np.uint64) == b.view(np.uint64))


@dataclass(frozen=True)
class Margin:
    value: float
    defined: bool
    k_effective: int


@dataclass(frozen=True)
class Stability:
    top: npt.NDArray[np.int32]  #: this policy's top k
    k: int
    sets_differ: bool
    fks: float
    kendall_intersection: float
    intersection_size: int
    jaccard: float
    swapped: int
    identical: bool  #: the same documents in the same order as under the baseline
    scores_differing: int  #: documents whose score is not bit-identical to the baseline's


@dataclass(frozen=True)
class CrossCheck:
    mismatches_on_shared: int  #: must be 0: TAAT and DAAT differ on a document that shares a term
    differing_elsewhere: int  #: documents sharing no term where DAAT is not TAAT's 0.0 (NaN norms)


@dataclass(frozen=True)
class QueryResult:
    number: int
    query: EncodedQuery
    shared: int  #: documents that hold at least one of the query's terms
    scores: dict[str, dict[str, npt.NDArray[np.float64]]]  #: policy -> algorithm -> scores
    cross_check: dict[str, CrossCheck]
    sorted_scores: npt.NDArray[np.float64]
    top: npt.NDArray[np.int32]
    boundary: Margin
    min_gap: Margin
    chains: list[tuple[int, int]]
    cliques: list[tuple[int, int]]
    inflation: float
    stability: dict[str, Stability]

    @property
    def m(self) -> int:
        """The length of the top-k list: k, or the corpus size when that is smaller."""
        return len(self.top)

    def groups_in_top(self, groups: list[tuple[int, int]]) -> list[tuple[int, int]]:
        """The groups of two or more positions that reach into the top k."""
        return [(lo, hi) for lo, hi in groups if lo < self.m and hi - lo >= 2]

    def boundary_chain(self) -> tuple[int, int] | None:
        """The tie chain that holds both the last position of the top k and the
        next one, if any: top-k membership inside it is decided by tie-breaks."""
        m = self.m
        for lo, hi in self.chains:
            if lo < m < hi:
                return (lo, hi)
        return None


class Evaluator:
    """The native objects of one run, built once and used for every query."""

    def __init__(self, corpus: FittedCorpus, settings: Settings) -> None:
        self.corpus = corpus
        self.settings = settings
        self.indexes = {
            name: vn.NativeIndex(
                corpus.indptr, corpus.indices, corpus.values, corpus.n_documents, corpus.n_terms, policy
            )
            for name, policy in vn.REDUCTION.items()
        }
        tb = tie_break_ranks(corpus.documents)
        self.ranker = vn.NativeRanker(tb.ranks, tb.id_ranks, tb.priority, tb.n_attrs)

    def evaluate(self, number: int, query: EncodedQuery) -> QueryResult:
        s = self.settings
        selection = vn.SELECTION[s.selection]
        m = min(s.k, self.corpus.n_documents)
        shared = self.corpus.sharing_documents(query.indices)

        scores: dict[str, dict[str, npt.NDArray[np.float64]]] = {}
        cross_check: dict[str, CrossCheck] = {}
        for name, index in self.indexes.items():
            by_algorithm = {alg: index.score(query.indices, query.values, code) for alg, code in vn.ALGORITHM.items()}
            scores[name] = by_algorithm
            agree = same_bits(by_algorithm["taat"], by_algorithm["daat"])
            cross_check[name] = CrossCheck(
                mismatches_on_shared=int(np.count_nonzero(~agree & shared)),
                differing_elsewhere=int(np.count_nonzero(~agree & ~shared)),
            )

        chosen = scores[s.policy][s.algorithm]
        sorted_scores = vn.sorted_scores_desc(chosen)
        top = self.ranker.top_k(chosen, m, selection)

        stability: dict[str, Stability] = {}
        baseline_scores = scores[BASELINE][s.algorithm]
        baseline_top = self.ranker.top_k(baseline_scores, m, selection)
        for name in self.indexes:
            policy_scores = scores[name][s.algorithm]
            policy_top = self.ranker.top_k(policy_scores, m, selection)
            k, differ, fks, kendall, inter, jaccard, swapped = vn.compare_top_k(policy_top, baseline_top, s.k)
            stability[name] = Stability(
                top=policy_top,
                k=k,
                sets_differ=differ,
                fks=fks,
                kendall_intersection=kendall,
                intersection_size=inter,
                jaccard=jaccard,
                swapped=swapped,
                identical=bool(np.array_equal(policy_top, baseline_top)),
                scores_differing=int(np.count_nonzero(~same_bits(policy_scores, baseline_scores))),
            )

        return QueryResult(
            number=number,
            query=query,
            shared=int(np.count_nonzero(shared)),
            scores=scores,
            cross_check=cross_check,
            sorted_scores=sorted_scores,
            top=top,
            boundary=Margin(*vn.boundary_margin(sorted_scores, s.k)),
            min_gap=Margin(*vn.min_adjacent_margin_top(sorted_scores, s.k)),
            chains=pairs(vn.tie_chains(sorted_scores, s.tau)),
            cliques=pairs(vn.tie_cliques(sorted_scores, s.tau)),
            inflation=vn.chain_inflation_ratio(sorted_scores, s.tau),
            stability=stability,
        )


# ---------------------------------------------------------------------------
# The manifest's view of a result.


def jfloat(x: float) -> float | str:
    """A float for JSON: finite values as numbers, whose shortest repr reads back
    to the same double; NaN and the infinities, which JSON lacks, as strings."""
    x = float(x)
    if math.isfinite(x):
        return x
    return "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")


def _margin_json(margin: Margin) -> dict[str, Any]:
    return {"value": jfloat(margin.value), "defined": margin.defined, "k_effective": margin.k_effective}


def result_json(result: QueryResult, documents: list[Document]) -> dict[str, Any]:
    chosen_digests = {
        name: {alg: sha256_of(arr, "<f8") for alg, arr in by_alg.items()} for name, by_alg in result.scores.items()
    }
    return {
        "query": result.query.text,
        "terms": result.query.terms,
        "unknown_terms": result.query.unknown,
        "vector": {
            "indices": [int(i) for i in result.query.indices],
            "values": [jfloat(v) for v in result.query.values],
        },
        "documents_sharing_a_term": result.shared,
        "cross_check": {
            name: {"mismatches_on_shared": c.mismatches_on_shared, "differing_elsewhere": c.differing_elsewhere}
            for name, c in result.cross_check.items()
        },
        "top_k": [
            {"rank": r + 1, "doc": int(d), "title": documents[d].title, "score": jfloat(result.sorted_scores[r])}
            for r, d in enumerate(result.top)
        ],
        "boundary_margin": _margin_json(result.boundary),
        "min_adjacent_margin_top": _margin_json(result.min_gap),
        "ties": {
            "chains": len(result.chains),
            "cliques": len(result.cliques),
            "longest_chain": max((hi - lo for lo, hi in result.chains), default=0),
            "longest_clique": max((hi - lo for lo, hi in result.cliques), default=0),
            "chains_in_top_k": [list(g) for g in result.groups_in_top(result.chains)],
            "cliques_in_top_k": [list(g) for g in result.groups_in_top(result.cliques)],
            "boundary_chain": list(b) if (b := result.boundary_chain()) else None,
            "chain_inflation_ratio": jfloat(result.inflation),
        },
        "stability": {
            name: {
                "identical": st.identical,
                "sets_differ": st.sets_differ,
                "fks": jfloat(st.fks),
                "kendall_intersection": jfloat(st.kendall_intersection),
                "intersection_size": st.intersection_size,
                "jaccard": jfloat(st.jaccard),
                "swapped": st.swapped,
                "scores_differing": st.scores_differing,
            }
            for name, st in result.stability.items()
        },
        "digests": {
            "query_indices": sha256_of(result.query.indices, "<i4"),
            "query_values": sha256_of(result.query.values, "<f8"),
            "scores": chosen_digests,
            "sorted_scores": sha256_of(result.sorted_scores, "<f8"),
            "top_k": sha256_of(result.top, "<i4"),
            "tie_chains": sha256_of(np.array(result.chains, dtype=np.int32).ravel(), "<i4"),
            "tie_cliques": sha256_of(np.array(result.cliques, dtype=np.int32).ravel(), "<i4"),
            "policy_top_k": {name: sha256_of(st.top, "<i4") for name, st in result.stability.items()},
        },
    }


def summary_json(results: list[QueryResult], settings: Settings) -> dict[str, Any]:
    defined = [(r.boundary.value, r.number) for r in results if r.boundary.defined]
    smallest = min(defined, default=None)
    return {
        "queries": len(results),
        "queries_with_unknown_terms": sum(1 for r in results if r.query.unknown),
        "queries_without_known_terms": sum(1 for r in results if not r.query.terms),
        "cross_check_mismatches": sum(c.mismatches_on_shared for r in results for c in r.cross_check.values()),
        "top_k_identical_across_policies": sum(
            1 for r in results if all(st.identical for st in r.stability.values())
        ),
        "queries_with_scores_off_baseline": sum(
            1 for r in results if any(st.scores_differing for st in r.stability.values())
        ),
        "queries_with_ties_in_top_k": sum(1 for r in results if r.groups_in_top(r.chains)),
        "queries_with_boundary_ties": sum(1 for r in results if r.boundary_chain()),
        "smallest_boundary_margin": (
            None if smallest is None else {"value": jfloat(smallest[0]), "query": smallest[1]}
        ),
    }
