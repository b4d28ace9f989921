"""One evaluation run: every query scored, ranked, diagnosed and compared across policies.

For each query the corpus is scored under all four reduction policies and both
traversals, so that the run can check term-at-a-time against
document-at-a-time bit for bit and measure how far each policy's top k lies
from the exact policy's. The chosen policy and algorithm give the scores that
are ranked and diagnosed.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass, field, replace
from functools import cached_property
from typing import Any, ClassVar, Protocol

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn
from vandrel.corpus import CorpusSource, Document, FittedCorpus, holding_any, named_by_id, sha256_of
from vandrel.errors import CliError, InputError
from vandrel.index import build_index
from vandrel.queries import EncodedQuery, numbered

#: The policy every other policy's top k is compared against.
BASELINE = "exact"
#: What a score tie is broken by, in this order; see `tie_break_ranks`.
TIE_BREAKS = ("length", "group", "identifier")
#: The same in a collection with ids of its own: one file has no groups.
COLLECTION_TIE_BREAKS = ("length", "identifier")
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


#: Why a run's choice of what it computes is refused.
UNKNOWN_NAME = "unknown {kind} {name!r} in {option} (choose from {choices})"
BASELINE_LEFT_OUT = "--policies leaves out {baseline}, against which every policy's top k is compared; add it"
CHOSEN_LEFT_OUT = "{option} leaves out {name}, the --{kind} whose scores are ranked; add it or choose another --{kind}"


# ---------------------------------------------------------------------------
# Settings.


class InvalidSetting(InputError):
    """A setting out of its range. It keeps which setting, the value and what was
    expected, so that a manifest reader can name the field the value came from."""

    def __init__(self, name: str, value: Any, expected: str, message: str | None = None) -> None:
        super().__init__(message or f"{name} must be {expected}, got {value}")
        self.name, self.value, self.expected = name, value, expected


def _choice(name: str, kind: str, value: Any, table: dict[str, int]) -> None:
    if not isinstance(value, str) or value not in table:
        choices = ", ".join(table)
        raise InvalidSetting(name, value, f"one of {choices}", f"unknown {kind} {value!r} (choose from {choices})")


@dataclass(frozen=True)
class Settings:
    """How a run scores, ranks and diagnoses; the defaults are the command's."""

    policy: str = "exact"
    algorithm: str = "taat"
    k: int = 10
    selection: str = "nth_element"
    tau: float = 1e-9

    @classmethod
    def checked(cls, policy: Any, algorithm: Any, k: Any, selection: Any, tau: Any) -> Settings:
        """Settings with every value tested; the first bad one raises InvalidSetting."""
        require_native_features()
        _choice("policy", "policy", policy, vn.REDUCTION)
        _choice("algorithm", "algorithm", algorithm, vn.ALGORITHM)
        if isinstance(k, bool) or not isinstance(k, int) or not 0 < k <= _INT32_MAX:
            raise InvalidSetting("k", k, f"a positive integer (at most {_INT32_MAX})")
        _choice("selection", "selection strategy", selection, vn.SELECTION)
        if not isinstance(tau, (int, float)) or isinstance(tau, bool) or not tau >= 0.0:
            raise InvalidSetting("tau", tau, "a non-negative number")
        return cls(policy, algorithm, k, selection, float(tau))


def _subset(option: str, kind: str, value: Any, table: dict[str, int]) -> tuple[str, ...]:
    """The names a list option gives, in the module's order; a bad one raises InvalidSetting."""
    choices = ", ".join(table)
    field = option.removeprefix("--")
    if not isinstance(value, (list, tuple)) or not all(isinstance(name, str) for name in value):
        raise InvalidSetting(field, value, f"a list of {kind} names")
    for name in value:
        if name not in table:
            raise InvalidSetting(field, value, f"a list of {choices}",
                                 UNKNOWN_NAME.format(kind=kind, name=name, option=option, choices=choices))
    if not value:
        raise InvalidSetting(field, value, f"a list of {choices}")
    return tuple(name for name in table if name in value)


@dataclass(frozen=True)
class Computed:
    """What a run scores: its policies and traversals, by default all of them.
    Leaving a traversal out leaves out the TAAT/DAAT cross-check."""

    policies: tuple[str, ...] = tuple(vn.REDUCTION)
    algorithms: tuple[str, ...] = tuple(vn.ALGORITHM)

    @classmethod
    def checked(cls, policies: Any, algorithms: Any, settings: Settings) -> Computed:
        """The subset named, refused (InvalidSetting) where it leaves out what
        the run's ranking or its comparison with the baseline needs."""
        chosen = cls(_subset("--policies", "policy", policies, vn.REDUCTION),
                     _subset("--algorithms", "algorithm", algorithms, vn.ALGORITHM))
        if BASELINE not in chosen.policies:
            raise InvalidSetting("policies", list(policies), f"a list that holds {BASELINE}",
                                 BASELINE_LEFT_OUT.format(baseline=BASELINE))
        for option, kind, name, names in (("--policies", "policy", settings.policy, chosen.policies),
                                          ("--algorithms", "algorithm", settings.algorithm, chosen.algorithms)):
            if name not in names:
                raise InvalidSetting(option.removeprefix("--"), list(names), f"a list that holds {name}",
                                     CHOSEN_LEFT_OUT.format(option=option, name=name, kind=kind))
        return chosen

    @property
    def cross_checked(self) -> bool:
        return len(self.algorithms) == len(vn.ALGORITHM)

    @property
    def everything(self) -> bool:
        return self == Computed()


@dataclass(frozen=True)
class RunRequest:
    """Everything a run's results follow from: what --verify reads back from a manifest."""

    corpus: CorpusSource
    queries: list[str]
    queries_file: str | None  #: where the queries came from; recorded, never read again
    settings: Settings
    query_ids: tuple[str, ...] = ()  #: one per query; none given: numbered from 1
    computed: Computed = Computed()

    def ids(self) -> list[str]:
        return list(self.query_ids) if self.query_ids else numbered(len(self.queries))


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


def tie_breaks_of(documents: list[Document]) -> tuple[str, ...]:
    """The tie-breaks of a corpus: a collection's documents have ids and no groups."""
    return COLLECTION_TIE_BREAKS if named_by_id(documents) else TIE_BREAKS


def tie_break_ranks(corpus: FittedCorpus) -> TieBreaks:
    """Among equal scores: the shorter document first (it says the same in fewer
    words), then the module (or sub-folder) that sorts first, then the title
    that sorts first; two documents with one title go in corpus order. In a
    collection, the shorter document first, then the id that sorts first."""
    documents = corpus.documents
    length = np.unique(corpus.lengths, return_inverse=True)[1].astype(np.int32)
    collection = tie_breaks_of(documents) == COLLECTION_TIE_BREAKS
    attributes = [length] if collection else [length, _dense_ranks([d.group for d in documents])]
    # A stable sort of the names themselves, not of a key per document: no
    # object is made for each of millions of documents, at the run's peak.
    names = np.fromiter(((d.docid or "") if collection else d.title for d in documents),
                        dtype=object, count=len(documents))
    order = np.argsort(names, kind="stable")
    del names
    id_ranks = np.empty(len(documents), dtype=np.int32)
    id_ranks[order] = np.arange(len(documents), dtype=np.int32)
    return TieBreaks(
        ranks=np.concatenate(attributes).astype(np.int32),
        id_ranks=id_ranks,
        priority=np.arange(len(attributes), dtype=np.int32),
        n_attrs=len(attributes),
    )


def native_ranker(corpus: FittedCorpus) -> vn.NativeRanker:
    """The ranker of every ranking a run makes: scores, then `tie_break_ranks`."""
    return ranker_of(tie_break_ranks(corpus))


def ranker_of(tb: TieBreaks) -> vn.NativeRanker:
    return vn.NativeRanker(tb.ranks, tb.id_ranks, tb.priority, tb.n_attrs)


# ---------------------------------------------------------------------------
# Results.


@dataclass(frozen=True, eq=False)
class Ranges:
    """Groups of positions [lo, hi), kept as the module returns them: one int32
    array lo0, hi0, lo1, hi1, ... Both kinds of group the module finds, chains
    and cliques, come in ascending order of lo, which the searches here rely on.
    A query can have hundreds of thousands of them, so they are read with NumPy
    and become Python tuples only where few are asked for."""

    flat: npt.NDArray[np.int32]
    DTYPE: ClassVar[str] = "<i4"  #: of the digest: the bytes it is taken over

    @property
    def lo(self) -> npt.NDArray[np.int32]:
        return self.flat[0::2]

    @property
    def hi(self) -> npt.NDArray[np.int32]:
        return self.flat[1::2]

    def __len__(self) -> int:
        return len(self.flat) // 2

    def __iter__(self) -> Iterator[tuple[int, int]]:
        return zip(self.lo.tolist(), self.hi.tolist())

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The groups as rows (lo, hi)."""
        rows = self.flat.reshape(-1, 2)
        if dtype is not None:
            rows = rows.astype(dtype, copy=False)
        return rows.copy() if copy else rows

    @cached_property
    def longest(self) -> int:
        """The most positions a group holds; 0 without groups."""
        return int((self.hi - self.lo).max()) if len(self) else 0

    def sha256(self) -> str:
        """SHA-256 of lo0, hi0, lo1, hi1, ... as little-endian int32, read off the array itself."""
        return sha256_of(self.flat, self.DTYPE)

    def starting_before(self, m: int, at_least: int) -> Ranges:
        """The groups of `at_least` positions or more that start before position m."""
        head = self.flat[: 2 * int(np.searchsorted(self.lo, m))].reshape(-1, 2)
        return Ranges(head[head[:, 1] - head[:, 0] >= at_least].ravel())

    def head(self, m: int) -> Ranges:
        """The groups that start before position m, which is all a top k of m
        reads of them (`starting_before`, `across`), knowing still the longest
        of all: what a query's report needs once its scores are gone."""
        head = Ranges(self.flat[: 2 * int(np.searchsorted(self.lo, m))].copy())
        head.__dict__["longest"] = self.longest  # the cached_property's own slot
        return head

    def across(self, m: int) -> tuple[int, int] | None:
        """Of groups that partition the positions, as chains do: the one that
        holds both position m - 1 and position m, if any."""
        i = int(np.searchsorted(self.lo, m)) - 1  # the last group that starts before m
        if i < 0 or m >= self.flat[2 * i + 1]:
            return None
        return int(self.flat[2 * i]), int(self.flat[2 * i + 1])


def pairs(flat: npt.NDArray[np.int32]) -> Ranges:
    """The module's flattened [lo, hi) pairs as `Ranges`, over the same array."""
    return Ranges(flat)


def inflation_ratio(chains: Ranges, cliques: Ranges) -> float:
    """`chain_inflation_ratio` of the scores whose chains and cliques these are:
    the longest chain over the longest clique, each converted to a double before
    the one division; NaN without groups."""
    if not len(chains) or not len(cliques):
        return math.nan
    return float(chains.longest) / float(cliques.longest)


def differing_bits(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Where two score vectors are not bit-identical (0.0 and -0.0, two NaNs told apart)."""
    return np.asarray(a.view(np.uint64) != b.view(np.uint64))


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


def stability_of(
    top: npt.NDArray[np.int32], baseline_top: npt.NDArray[np.int32], k: int, scores_differing: int
) -> Stability:
    """How a policy's top k compares with the baseline's."""
    k_used, differ, fks, kendall, inter, jaccard, swapped = vn.compare_top_k(top, baseline_top, k)
    return Stability(
        top=top,
        k=k_used,
        sets_differ=differ,
        fks=fks,
        kendall_intersection=kendall,
        intersection_size=inter,
        jaccard=jaccard,
        swapped=swapped,
        identical=bool(np.array_equal(top, baseline_top)),
        scores_differing=scores_differing,
    )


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
    cross_check: dict[str, CrossCheck]  #: empty when the run computed one traversal only
    sorted_scores: npt.NDArray[np.float64]
    top: npt.NDArray[np.int32]
    boundary: Margin
    min_gap: Margin
    chains: Ranges
    cliques: Ranges
    inflation: float
    stability: dict[str, Stability]
    #: (policy, algorithm) -> the first score vector, in `scores` order, that the
    #: run's checks found bit-identical to it: the digest of one is the other's.
    twins: dict[tuple[str, str], tuple[str, str]] = field(default_factory=dict)

    @property
    def m(self) -> int:
        """The length of the top-k list: k, or the corpus size when that is smaller."""
        return len(self.top)

    def groups_in_top(self, groups: Ranges) -> Ranges:
        """The groups of two or more positions that reach into the top k."""
        return groups.starting_before(self.m, 2)

    def boundary_chain(self) -> tuple[int, int] | None:
        """The tie chain that holds both the last position of the top k and the
        next one, if any: top-k membership inside it is decided by tie-breaks."""
        return self.chains.across(self.m)

    def released(self) -> QueryResult:
        """This result without the score vectors of every document, once its
        record is written: what the report and the summary read of it is kept,
        so that a run's memory does not grow with its queries."""
        m = self.m
        return replace(self, scores={}, sorted_scores=self.sorted_scores[:m].copy(),
                       chains=self.chains.head(m), cliques=self.cliques.head(m))


def twins_of(
    identical: list[tuple[tuple[str, str], tuple[str, str]]], order: list[tuple[str, str]]
) -> dict[tuple[str, str], tuple[str, str]]:
    """Of score vectors known bit-identical in pairs, each one's first twin in
    `order` (itself left out): identity is transitive, so a pair's groups join."""
    first = {key: key for key in order}

    def root(key: tuple[str, str]) -> tuple[str, str]:
        while first[key] != key:
            key = first[key]
        return key

    for a, b in identical:
        ra, rb = sorted((root(a), root(b)), key=order.index)
        first[rb] = ra
    return {key: root(key) for key in order if root(key) != key}


class Rows(Protocol):
    """The documents an evaluator scores: rows of a CSR matrix over the corpus's
    terms, and their transpose without weights, which says which of them hold a
    term. A fitted corpus is one; a shard of it (`vandrel.shards`) is another."""

    @property
    def indptr(self) -> npt.NDArray[np.int64]: ...
    @property
    def indices(self) -> npt.NDArray[np.int32]: ...
    @property
    def values(self) -> npt.NDArray[np.float64]: ...
    @property
    def n_documents(self) -> int: ...
    @property
    def n_terms(self) -> int: ...
    @property
    def term_ptr(self) -> npt.NDArray[np.int64]: ...
    @property
    def term_docs(self) -> npt.NDArray[np.int32]: ...


def needed_bytes(n_documents: int, n_terms: int, nnz: int, computed: Computed) -> int:
    """What an `Evaluator` over a fitted corpus, and one query's results at a
    time, take beyond the corpus: at most, not as a rule.

    The postings once (a copy of the rows, and their transpose with weights:
    an index and a weight per entry each); each policy's norms and, for
    term-at-a-time, its scratch (a 128-bit sum, a slot and a bit per
    document at most); and per query, a score vector per policy and traversal,
    the sorted scores with their sort's buffer, the chains and cliques at their
    most (a group per position, as the module returns them and flattened),
    the ranker's keys, and the masks of shared terms and differing bits."""
    postings = 2 * 12 * nnz + 8 * (n_documents + 1) + 16 * (n_terms + 1)
    per_policy = 8 + (29 if "taat" in computed.algorithms else 0)
    per_query = 8 * len(computed.policies) * len(computed.algorithms) + 16 + 32 + 16 + 2
    return postings + (per_policy * len(computed.policies) + per_query) * n_documents


class Evaluator:
    """The native objects of one run, built once and used for every query.

    The indexes of every policy share one copy of the rows, and the evaluator
    keeps no other: once it is built, the caller's matrix is the caller's to
    drop. The tie-break ranks are the corpus's own (`tie_break_ranks`) unless
    given: a shard is given those of its documents within the whole corpus."""

    def __init__(
        self, corpus: Rows, settings: Settings, tie_breaks: TieBreaks | None = None, computed: Computed = Computed()
    ) -> None:
        self.settings, self.computed = settings, computed
        first = build_index(corpus.indptr, corpus.indices, corpus.values, corpus.n_documents, corpus.n_terms, BASELINE)
        self.indexes = {
            name: first if name == BASELINE else first.with_reduction(vn.REDUCTION[name])
            for name in computed.policies
        }
        self.n_documents = corpus.n_documents
        self.term_ptr, self.term_docs = corpus.term_ptr, corpus.term_docs
        if tie_breaks is None:
            assert isinstance(corpus, FittedCorpus), "only a fitted corpus has the documents that break its ties"
            tie_breaks = tie_break_ranks(corpus)
        self.ranker = ranker_of(tie_breaks)

    def evaluate(self, number: int, query: EncodedQuery) -> QueryResult:
        s = self.settings
        selection = vn.SELECTION[s.selection]
        m = min(s.k, self.n_documents)
        shared = holding_any(self.term_ptr, self.term_docs, self.n_documents, query.indices)

        scores: dict[str, dict[str, npt.NDArray[np.float64]]] = {}
        cross_check: dict[str, CrossCheck] = {}
        identical: list[tuple[tuple[str, str], tuple[str, str]]] = []
        for name, index in self.indexes.items():
            by_algorithm = {alg: index.score(query.indices, query.values, vn.ALGORITHM[alg])
                            for alg in self.computed.algorithms}
            scores[name] = by_algorithm
            if self.computed.cross_checked:
                disagree = differing_bits(by_algorithm["taat"], by_algorithm["daat"])
                differing = int(np.count_nonzero(disagree))
                on_shared = int(np.count_nonzero(disagree & shared)) if differing else 0
                cross_check[name] = CrossCheck(mismatches_on_shared=on_shared, differing_elsewhere=differing - on_shared)
                if not differing:
                    identical.append(((name, "taat"), (name, "daat")))

        chosen = scores[s.policy][s.algorithm]
        sorted_scores = vn.sorted_scores_desc(chosen)
        tops = {name: self.ranker.top_k(scores[name][s.algorithm], m, selection) for name in self.indexes}

        stability: dict[str, Stability] = {}
        baseline_scores = scores[BASELINE][s.algorithm]
        for name in self.indexes:
            differing = 0 if name == BASELINE else int(
                np.count_nonzero(differing_bits(scores[name][s.algorithm], baseline_scores)))
            stability[name] = stability_of(tops[name], tops[BASELINE], s.k, differing)
            if name != BASELINE and not differing:
                identical.append(((BASELINE, s.algorithm), (name, s.algorithm)))

        chains = Ranges(vn.tie_chains(sorted_scores, s.tau))
        cliques = Ranges(vn.tie_cliques(sorted_scores, s.tau))
        return QueryResult(
            number=number,
            query=query,
            shared=int(np.count_nonzero(shared)),
            scores=scores,
            cross_check=cross_check,
            sorted_scores=sorted_scores,
            top=tops[s.policy],
            boundary=Margin(*vn.boundary_margin(sorted_scores, s.k)),
            min_gap=Margin(*vn.min_adjacent_margin_top(sorted_scores, s.k)),
            chains=chains,
            cliques=cliques,
            inflation=inflation_ratio(chains, cliques),
            stability=stability,
            twins=twins_of(identical, [(name, alg) for name, by_alg in scores.items() for alg in by_alg]),
        )
