"""The measures of effectiveness, named as the field writes them
(`nDCG@10,RR@10,R@100,AP(rel=2)`), and their arithmetic over all queries at once.

Each measure is trec_eval's where trec_eval has it, to the bit, and from its
definition where it has not (`RR@k`, `Judged@k`): relevant is a judged level at
or above the measure's relevance level (1 unless `(rel=N)`, trec_eval's -l N),
the gain of a document its judged level (none at or below 0), rank i
discounted by log2(i + 1), and a depth k counts the first k places (fewer
documents than k count as nonrelevant ones below them).

For every measure there are two computations, both vectorised over the
queries: its value for documents at given places with given levels (the
ranking's own order, and the orders that give its least and greatest value),
and its expected value over every order of each tie group, all equally likely,
from each group's counts. `KINDS` is the table they, the parser, its messages
and the trec_eval names are read from.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

# Why --measures (or a record's list of measures) cannot be read.
MEASURES_EMPTY = "--measures names no measure"
MEASURE_UNKNOWN = "unknown measure {name!r}; known: {known}"
MEASURE_NEEDS_DEPTH = "measure {name!r} needs a depth: {kind}@k"
MEASURE_NO_DEPTH = "measure {name!r} takes no depth (@k)"
MEASURE_NO_RELEVANCE = "measure {name!r} takes no relevance level: {kind} {why}"
MEASURE_NUMBER = "measure {name!r}: {what} must be a whole number from 1 up"
MEASURE_TWICE = "measure {name!r} is listed twice"

# How a kind of measure takes a depth.
NO_DEPTH, OPTIONAL_DEPTH, DEPTH = "none", "optional", "required"


@dataclass(frozen=True)
class Ranks:
    """The listed documents of every measured query, flat: query blocks in the
    order of the queries measured, each best first. What varies between the
    orders measured (the documents' levels and whether they are judged) is
    passed beside it."""

    n: int  #: queries measured
    query: np.ndarray  #: each document's query, non-decreasing
    place: np.ndarray  #: its 0-based rank in its query
    relevant: dict[int, np.ndarray] = field(default_factory=dict)  #: level -> per query, judgements at or above it
    ideal: dict[int | None, np.ndarray] = field(default_factory=dict)  #: depth -> per query, the best DCG there


@dataclass(frozen=True)
class Groups:
    """The tie groups of `Ranks` whose order can move a measure (those with a
    relevant member, and with a judged one where a measure counts those), and
    their listed places, group after group. A group's members past the listed
    documents (`size` - `listed`) take places of it that are never measured."""

    n: int  #: queries measured
    query: np.ndarray  #: per place: its query
    place: np.ndarray  #: per place: its 0-based rank
    offset: np.ndarray  #: per place: its place in its group
    of: np.ndarray  #: per place: its group, an index into the arrays below
    size: np.ndarray  #: per group: its members, listed or not (float64)
    start: np.ndarray  #: per group: the rank of its first place
    home: np.ndarray  #: per group: its query
    listed: np.ndarray  #: per group: its members listed
    judged: np.ndarray  #: per group: its judged members (float64)
    gain: np.ndarray  #: per group: its members' gains, added
    relevant: dict[int, np.ndarray] = field(default_factory=dict)  #: level -> per group, relevant members (float64)
    ahead: dict[int, np.ndarray] = field(default_factory=dict)  #: level -> per group, relevant documents before it


# ---------------------------------------------------------------------------
# The table of measures.


Value = Callable[["Measure", Ranks, np.ndarray, np.ndarray], np.ndarray]
Expected = Callable[["Measure", Ranks, Groups], np.ndarray]


@dataclass(frozen=True)
class Kind:
    name: str  #: as the field writes it
    depth: str  #: NO_DEPTH, OPTIONAL_DEPTH or DEPTH
    relevance: str | None  #: why it takes no relevance level; None when it takes one
    trec_eval: str | None  #: trec_eval's name without a depth, None where it has none
    trec_eval_at: str | None  #: with a depth (`name.k`), None where it has none
    value: Value
    expected: Expected
    means: str  #: one line of what it is, for --help and the README
    #: Whether its value moves with which documents are judged, at any level,
    #: rather than with their levels.
    by_judged: bool = False


@dataclass(frozen=True)
class Measure:
    kind: Kind
    k: int | None = None  #: the depth, None for the whole ranking
    rel: int = 1  #: the least relevant level

    @property
    def name(self) -> str:
        """As written in reports and records: the relevance level where it is not
        1, then the depth (ir_measures' order)."""
        return self.kind.name + (f"(rel={self.rel})" if self.rel != 1 else "") + (f"@{self.k}" if self.k else "")

    @property
    def trec_eval(self) -> str | None:
        """trec_eval's -m name (`ndcg_cut.10`), None where it has none."""
        if self.k is None:
            return self.kind.trec_eval
        return f"{self.kind.trec_eval_at}.{self.k}" if self.kind.trec_eval_at else None

    def value(self, ranks: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
        return self.kind.value(self, ranks, level, judged)

    def expected(self, ranks: Ranks, groups: Groups) -> np.ndarray:
        return self.kind.expected(self, ranks, groups)


# ---------------------------------------------------------------------------
# The arithmetic. Sums run in rank order, as trec_eval's loops run.

_discounts = np.zeros(0)


def discounts(n: int) -> np.ndarray:
    """log2(rank + 1) of ranks 1 to n (at least), from the C library's log2 as
    trec_eval takes it."""
    global _discounts
    if len(_discounts) < n:
        _discounts = np.array([math.log2(rank + 1) for rank in range(1, max(n, 2 * len(_discounts)) + 1)])
    return _discounts


def dcg(gains: list[int]) -> float:
    """Gains of ranks 1, 2, ... added in rank order, as trec_eval adds them."""
    total = 0.0
    for gain, discount in zip(gains, discounts(len(gains)).tolist()):
        if gain > 0:
            total += gain / discount
    return total


def _sequential_sums(query: np.ndarray, terms: np.ndarray, n: int) -> np.ndarray:
    """Each query's terms added one after the other in the order given:
    ufunc.at adds in index order, as a loop over the ranks would."""
    out = np.zeros(n)
    np.add.at(out, query, terms)
    return out


def _ratio(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    out: np.ndarray = np.divide(num, den, out=np.zeros(len(num)), where=den > 0)
    return out


def _within(m: Measure, place: np.ndarray) -> np.ndarray | slice:
    """The places inside the measure's depth: all of them without one."""
    return place < m.k if m.k is not None else slice(None)


def _count(m: Measure, r: Ranks, flag: np.ndarray) -> np.ndarray:
    """Per query, the documents flagged inside the measure's depth."""
    counted = flag & (r.place < m.k) if m.k is not None else flag
    return np.bincount(r.query[counted], minlength=r.n)


def _relevant(m: Measure, r: Ranks) -> np.ndarray:
    return r.relevant[m.rel].astype(np.float64)


def _ndcg(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    top = level > 0
    if m.k is not None:
        top &= r.place < m.k
    place = r.place[top]
    gains = _sequential_sums(r.query[top], level[top] / discounts(int(place.max(initial=0)) + 1)[place], r.n)
    return _ratio(gains, r.ideal[m.k])


def _precision(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    assert m.k is not None
    out: np.ndarray = _count(m, r, level >= m.rel) / float(m.k)
    return out


def _recall(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    return _ratio(_count(m, r, level >= m.rel), _relevant(m, r))


def _success(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    out: np.ndarray = (_count(m, r, level >= m.rel) > 0).astype(np.float64)
    return out


def _judged(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    assert m.k is not None
    out: np.ndarray = _count(m, r, judged) / float(m.k)
    return out


def _r_precision(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    relevant = r.relevant[m.rel]
    found = (level >= m.rel) & (r.place < relevant[r.query])
    return _ratio(np.bincount(r.query[found], minlength=r.n), _relevant(m, r))


def _first_places(m: Measure, r: Ranks, level: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The relevant documents inside the depth, their queries and places; the
    queries that have one, and where each one's first is in those arrays."""
    rel = level >= m.rel
    if m.k is not None:
        rel &= r.place < m.k
    q_rel, place_rel = r.query[rel], r.place[rel]
    blocks, first = np.unique(q_rel, return_index=True)
    return q_rel, place_rel, blocks, first


def _average_precision(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    q_rel, place_rel, _, first = _first_places(m, r, level)
    so_far = np.arange(len(q_rel)) - np.repeat(first, np.diff(np.append(first, len(q_rel)))) + 1
    return _ratio(_sequential_sums(q_rel, so_far / (place_rel + 1.0), r.n), _relevant(m, r))


def _reciprocal_rank(m: Measure, r: Ranks, level: np.ndarray, judged: np.ndarray) -> np.ndarray:
    _, place_rel, blocks, first = _first_places(m, r, level)
    rr = np.zeros(r.n)
    rr[blocks] = 1.0 / (place_rel[first] + 1.0)
    return rr


# Expected values. Every place of a group of n members, r of them relevant and
# gains adding to G, holds a relevant document with chance r/n and gains G/n on
# average; a relevant document at offset t of its group has, beside itself,
# t(r - 1)/(n - 1) relevant documents ahead of it in the group on average.


def _chance(m: Measure, g: Groups) -> np.ndarray:
    out: np.ndarray = g.relevant[m.rel][g.of] / g.size[g.of]
    return out


def _expected_count(m: Measure, g: Groups, chance: np.ndarray) -> np.ndarray:
    top = _within(m, g.place)
    return np.bincount(g.query[top], weights=chance[top], minlength=g.n)


def _expected_ndcg(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    top = _within(m, g.place)
    place = g.place[top]
    share = (g.gain[g.of] / g.size[g.of])[top] / discounts(int(place.max(initial=0)) + 1)[place]
    return _ratio(np.bincount(g.query[top], weights=share, minlength=g.n), r.ideal[m.k])


def _expected_precision(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    assert m.k is not None
    out: np.ndarray = _expected_count(m, g, _chance(m, g)) / float(m.k)
    return out


def _expected_recall(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    return _ratio(_expected_count(m, g, _chance(m, g)), _relevant(m, r))


def _expected_judged(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    assert m.k is not None
    out: np.ndarray = _expected_count(m, g, g.judged[g.of] / g.size[g.of]) / float(m.k)
    return out


def _expected_r_precision(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    top = g.place < r.relevant[m.rel][g.query]
    found = np.bincount(g.query[top], weights=_chance(m, g)[top], minlength=g.n)
    return _ratio(found, _relevant(m, r))


def _expected_average_precision(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    size, rel = g.size[g.of], g.relevant[m.rel][g.of]
    others = np.divide(rel - 1.0, size - 1.0, out=np.zeros(len(size)), where=size > 1)
    terms = rel / size * (g.ahead[m.rel][g.of] + 1.0 + g.offset * others) / (g.place + 1.0)
    top = _within(m, g.place)
    return _ratio(np.bincount(g.query[top], weights=terms[top], minlength=g.n), _relevant(m, r))


def _first_relevant(m: Measure, g: Groups) -> list[tuple[int, np.ndarray, int, int]]:
    """Per query with a relevant document, from the first group that holds one:
    the query; the chance that the first relevant document is at each offset j
    of the group (the j ahead of it not relevant); how many of the group's
    offsets the measure sees (listed, and inside its depth); and the rank of
    the group's first place."""
    relevant = g.relevant[m.rel]
    holding = np.flatnonzero(relevant > 0)
    _, first = np.unique(g.home[holding], return_index=True)
    out = []
    for k in holding[first].tolist():
        n, rk, start = int(g.size[k]), int(relevant[k]), int(g.start[k])
        end = start + int(g.listed[k]) if m.k is None else min(start + int(g.listed[k]), m.k)
        steps = np.arange(n - rk)
        chances = (rk / n) * np.concatenate(([1.0], np.cumprod((n - rk - steps) / (n - 1.0 - steps))))
        out.append((int(g.home[k]), chances, max(end - start, 0), start))
    return out


def _expected_reciprocal_rank(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    rr = np.zeros(g.n)
    for query, chances, seen, start in _first_relevant(m, g):
        rr[query] = float(np.sum((chances / (start + 1.0 + np.arange(len(chances))))[:seen]))
    return rr


def _expected_success(m: Measure, r: Ranks, g: Groups) -> np.ndarray:
    out = np.zeros(g.n)
    for query, chances, seen, _ in _first_relevant(m, g):
        # Seen to the last offset the first relevant document can take, it is certain.
        out[query] = 1.0 if seen >= len(chances) else float(np.sum(chances[:seen]))
    return out


_COUNTS_RELEVANT = None  # the measures that take (rel=N) say so with None
KINDS = {
    kind.name: kind
    for kind in (
        Kind("nDCG", OPTIONAL_DEPTH, "weighs each document by its judged level", "ndcg", "ndcg_cut", _ndcg,
             _expected_ndcg, "normalised discounted cumulative gain, gain the judged level"),
        Kind("P", DEPTH, _COUNTS_RELEVANT, None, "P", _precision, _expected_precision,
             "precision: relevant documents in the top k, over k"),
        Kind("R", DEPTH, _COUNTS_RELEVANT, None, "recall", _recall, _expected_recall,
             "recall: relevant documents in the top k, over the query's relevant judgements"),
        Kind("AP", OPTIONAL_DEPTH, _COUNTS_RELEVANT, "map", "map_cut", _average_precision,
             _expected_average_precision, "average precision (at k: trec_eval's map_cut.k)"),
        Kind("RR", OPTIONAL_DEPTH, _COUNTS_RELEVANT, "recip_rank", None, _reciprocal_rank, _expected_reciprocal_rank,
             "reciprocal rank of the first relevant document (at k: 0 when it is below k)"),
        Kind("Rprec", NO_DEPTH, _COUNTS_RELEVANT, "Rprec", None, _r_precision, _expected_r_precision,
             "precision at R, the query's relevant judgements"),
        Kind("Success", DEPTH, _COUNTS_RELEVANT, None, "success", _success, _expected_success,
             "1 when a relevant document is in the top k, else 0"),
        Kind("Judged", DEPTH, "counts the judged documents, at any level", None, None, _judged, _expected_judged,
             "judged documents in the top k, over k", by_judged=True),
    )
}
#: What vandrel measures unless told otherwise, and what every record before
#: --measures measured.
DEFAULT = ("nDCG@10", "P@10", "AP", "RR")


def spellings() -> str:
    """The measures as --measures takes them, for messages and --help."""
    forms = []
    for kind in KINDS.values():
        forms += [kind.name] if kind.depth != DEPTH else []
        forms += [f"{kind.name}@k"] if kind.depth != NO_DEPTH else []
    relevance = ", ".join(kind.name for kind in KINDS.values() if kind.relevance is None)
    return f"{', '.join(forms)}; (rel=N) before any @k for {relevance}"


_NOTATION = re.compile(r"(?P<name>[A-Za-z]+)(?:\(rel=(?P<rel>[^)]*)\))?(?:@(?P<k>.*))?")


def _number(text: str, name: str, what: str) -> int:
    if not (text.isascii() and text.isdecimal()) or int(text) < 1:
        raise ValueError(MEASURE_NUMBER.format(name=name, what=what))
    return int(text)


def parse(text: str) -> Measure:
    """One measure in the field's notation; ValueError with one line saying why not."""
    name = text.strip()
    match = _NOTATION.fullmatch(name)
    by_name = {kind.name.lower(): kind for kind in KINDS.values()}
    kind = by_name.get(match.group("name").lower()) if match else None
    if match is None or kind is None:
        raise ValueError(MEASURE_UNKNOWN.format(name=name, known=spellings()))
    k = None if match.group("k") is None else _number(match.group("k"), name, "the depth after @")
    rel = 1 if match.group("rel") is None else _number(match.group("rel"), name, "the relevance level")
    if k is None and kind.depth == DEPTH:
        raise ValueError(MEASURE_NEEDS_DEPTH.format(name=name, kind=kind.name))
    if k is not None and kind.depth == NO_DEPTH:
        raise ValueError(MEASURE_NO_DEPTH.format(name=name))
    if match.group("rel") is not None and kind.relevance is not None:
        raise ValueError(MEASURE_NO_RELEVANCE.format(name=name, kind=kind.name, why=kind.relevance))
    return Measure(kind, k, rel)


def parse_list(names: list[str]) -> list[Measure]:
    """Measures, each once; ValueError with one line saying why not."""
    measures = [parse(name) for name in names if name.strip()]
    if not measures:
        raise ValueError(MEASURES_EMPTY)
    seen: set[str] = set()
    for m in measures:
        if m.name in seen:
            raise ValueError(MEASURE_TWICE.format(name=m.name))
        seen.add(m.name)
    return measures
