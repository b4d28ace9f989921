"""Effectiveness: nDCG@10, P@10, AP and RR of rankings against TREC qrels.

The measures are trec_eval's, computed here over all queries at once and held
equal to pytrec_eval's in the tests: relevant is a judged level above 0, the
gain of a document its judged level (none below 0), the discount of rank i
log2(i + 1), AP's denominator every relevant judgement of the query. What this
module also decides is what they are computed on:

- the order of each ranking as vandrel reads it (`runfile`), equal scores in
  the file's order, or, asked for, in trec_eval's (reverse document name);
- the queries the qrels judge among those of the rankings (the run's queries,
  or those of either run compared); a judged query that a ranking lacks scores
  0 there (as `trec_eval -c` counts it), and a query the qrels do not judge, or
  that no ranking was asked for, is left out and counted.

An order is one of many where scores tie: each measure is also given over
every order of the documents whose scores are equal, as its expected value
(every order equally likely) and its least and greatest, from the counts of
each tie group, in time linear in the ranking's depth.

Several systems (an evaluation's policies, or the two runs of `compare`) are
measured on the same queries, and each is held against the first: the report
says where a measure changes and by how much.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from vandrel import __version__
from vandrel.errors import InputError
from vandrel.runfile import (TIES, Irregular, Names, Ranked, Ranking, chunked_columns, decoded, ordered, read_data,
                             separated_by)

MEASURES = ("nDCG@10", "P@10", "AP", "RR")
#: The depth of nDCG@10 and P@10.
CUTOFF = 10
#: What a measure is over the orders of tied documents.
TIE_FIGURES = ("expected", "min", "max")
#: The judgements shipped for the built-in queries over the default corpus.
BUILTIN_QRELS = "stdlib.qrels"

# Why a qrels file cannot be read.
QRELS_COLUMNS = ("{path}:{line}: a qrels line has 4 columns (qid iteration docid relevance) or 3 "
                 "(query-id corpus-id score), this one has {n}")
QRELS_RELEVANCE = "{path}:{line}: relevance {value!r} is not an integer"
QRELS_LEVEL = "{path}:{line}: relevance {value} is beyond the levels a judgement can have ({low} to {high})"
QRELS_TWICE = "{path}:{line}: document {docid} is judged twice for query {qid} (first at line {first})"
QRELS_EMPTY = "qrels file {path} has no judgements"
#: The levels a judgement can have: those trec_eval's int holds. The measures
#: hold each in an int32; one beyond would wrap round to another.
LEVELS = (-(2**31), 2**31 - 1)
#: What is said of a file of three columns that is not in BEIR's own form (a
#: header line, then columns separated by tabs): another format's file, the raw
#: Cranfield judgements, say, reads so too, and may not mean what it says as gains.
QRELS_READ_AS = ("qrels file {path} read as BEIR's query-id corpus-id score: {columns} columns separated by "
                 "{separators}, {header}; judged levels at or below 0 (not relevant): {low} of {count}")


@dataclass(frozen=True)
class Qrels:
    path: str
    sha256: str
    judgements: dict[str, dict[str, int]]  #: qid -> docid -> relevance, in file order
    builtin: bool = False  #: the judgements shipped with vandrel
    note: str | None = None  #: how a file of three columns was read (`QRELS_READ_AS`), to be said

    @property
    def label(self) -> str:
        return f"the built-in judgements ({BUILTIN_QRELS})" if self.builtin else self.path

    @property
    def notes(self) -> list[str]:
        return [self.note] if self.note else []


def builtin_qrels_path() -> Path:
    return Path(str(resources.files("vandrel") / "data" / BUILTIN_QRELS))


def _is_header(columns: list[str]) -> bool:
    """BEIR's first line, `query-id corpus-id score`."""
    return len(columns) == 3 and columns[2].lower() == "score"


class Layout(NamedTuple):
    """How a qrels file's lines were read."""

    widths: set[int]  #: the column counts of its judgements' lines
    separators: set[str]  #: what separates their columns (`runfile.separated_by`)
    header: bool  #: whether BEIR's header line came first


def _scanned_qrels(text: str, path: Path) -> tuple[dict[str, dict[str, int]], Layout]:
    judgements: dict[str, dict[str, int]] = {}
    first_line: dict[tuple[str, str], int] = {}
    layout = Layout(set(), set(), False)
    for line, raw in enumerate(text.splitlines(), 1):
        columns = raw.split()
        if not columns:
            continue
        if len(columns) not in (3, 4):
            raise InputError(QRELS_COLUMNS.format(path=path, line=line, n=len(columns)))
        if not first_line and _is_header(columns):
            layout = layout._replace(header=True)
            continue
        qid, docid, relevance = columns[0], columns[-2], columns[-1]
        try:
            grade = int(relevance)
        except ValueError:
            raise InputError(QRELS_RELEVANCE.format(path=path, line=line, value=relevance)) from None
        if not LEVELS[0] <= grade <= LEVELS[1]:
            raise InputError(QRELS_LEVEL.format(path=path, line=line, value=relevance, low=LEVELS[0], high=LEVELS[1]))
        if (qid, docid) in first_line:
            raise InputError(QRELS_TWICE.format(path=path, line=line, docid=docid, qid=qid,
                                                first=first_line[qid, docid]))
        first_line[qid, docid] = line
        judgements.setdefault(qid, {})[docid] = grade
        layout.widths.add(len(columns))
        layout.separators.add(separated_by(raw))
    return judgements, layout


def _bulk_qrels(data: bytes, path: Path) -> tuple[dict[str, dict[str, int]], Layout]:
    """Every line as wide as the first (4 columns or 3) after BEIR's header line,
    if the file begins with it; anything else goes to the line scan."""
    first, _, rest = data.partition(b"\n")
    header = _is_header(first.decode("utf-8", "replace").split())
    if header:
        data = rest
    width = next((len(line.split()) for line in data[:1 << 16].splitlines() if line.split()), 4)
    if width not in (3, 4):
        raise Irregular
    judgements: dict[str, dict[str, int]] = {}
    count = 0
    separators: set[str] = set()
    for tokens, separated in chunked_columns(data, width, "qrels file", path):
        try:
            grades = list(map(int, tokens[width - 1::width]))
        except ValueError:
            raise Irregular from None
        if grades and not LEVELS[0] <= min(grades) <= max(grades) <= LEVELS[1]:
            raise Irregular  # the line scan names the line
        for qid, docid, grade in zip(tokens[0::width], tokens[width - 2::width], grades):
            judgements.setdefault(qid, {})[docid] = grade
        count += len(grades)
        separators.update(kind for kind, lines in separated.items() if lines)
    if sum(map(len, judgements.values())) != count:
        raise Irregular  # a document judged twice: the line scan names the line
    return judgements, Layout({width} if count else set(), separators, header)


def _read_as(path: Path, layout: Layout, judgements: dict[str, dict[str, int]]) -> str | None:
    """`QRELS_READ_AS` for a file with lines of three columns, not in BEIR's own form."""
    gaps = " and ".join(gap for gap in ("spaces", "tabs") if any(gap in kind for kind in layout.separators))
    if 3 not in layout.widths or (gaps == "tabs" and layout.header):
        return None
    levels = [level for by_doc in judgements.values() for level in by_doc.values()]
    return QRELS_READ_AS.format(path=path, columns=" and ".join(map(str, sorted(layout.widths))), separators=gaps,
                                header="after a header line" if layout.header else "no header line",
                                count=len(levels), low=sum(1 for level in levels if level <= 0))


def read_qrels(path: Path, builtin: bool = False) -> Qrels:
    """TREC qrels, `qid iteration docid relevance` (the iteration column is not
    used), or BEIR's `query-id corpus-id score`, whose first line may be that
    header; gzip-packed or not. A file of three columns not in BEIR's own form
    gets a note saying how it was read."""
    data, sha256 = read_data(path, "qrels file")
    try:
        judgements, layout = _bulk_qrels(data, path)
    except Irregular:
        judgements, layout = _scanned_qrels(decoded(data, path, "qrels file"), path)
    if not judgements:
        raise InputError(QRELS_EMPTY.format(path=path))
    # Where the file lies, not as typed: a verification may run from another folder.
    return Qrels(str(path.absolute()), sha256, judgements, builtin, _read_as(path, layout, judgements))


#: Tie figures: system -> qid -> measure -> "expected"/"min"/"max" -> value.
TieFigures = dict[str, dict[str, dict[str, dict[str, float]]]]


@dataclass(frozen=True)
class Effectiveness:
    qrels: Qrels
    systems: list[str]  #: the first is the one the others are held against
    queries: list[str]  #: the judged queries measured, in the rankings' order
    unjudged: list[str]  #: queries of the rankings that the qrels do not judge
    unasked: list[str]  #: queries the qrels judge that are not among the rankings' queries
    values: dict[str, dict[str, dict[str, float]]]  #: system -> qid -> measure -> value
    ties: str  #: the order of equal scores measured: one of runfile.TIES
    tie_aware: TieFigures

    def mean(self, system: str, measure: str, figure: str | None = None) -> float:
        """A measure's mean over the queries; with `figure`, the mean of that tie figure."""
        per_query = [self.values[system][qid][measure] if figure is None else
                     self.tie_aware[system][qid][measure][figure] for qid in self.queries]
        return sum(per_query) / len(per_query) if per_query else 0.0

    def tie_range(self, system: str, qid: str, measure: str) -> tuple[float, float]:
        figures = self.tie_aware[system][qid][measure]
        return figures["min"], figures["max"]

    def changes(self, qid: str) -> dict[str, dict[str, float]]:
        """measure -> system -> its difference from the first system's value, for the
        measures of one query where any system's value is not the first's."""
        base = self.systems[0]
        out: dict[str, dict[str, float]] = {}
        for measure in MEASURES:
            ref = self.values[base][qid][measure]
            diff = {s: self.values[s][qid][measure] - ref for s in self.systems[1:]
                    if self.values[s][qid][measure] != ref}
            if diff:
                out[measure] = diff
        return out

    def within_ties(self, qid: str, measure: str, system: str) -> list[str]:
        """The systems, of the first and `system`, within whose tie range the
        other's value lies: a difference that a tie-break alone could make."""
        base = self.systems[0]
        out = []
        for own, other in ((base, system), (system, base)):
            low, high = self.tie_range(own, qid, measure)
            if low <= self.values[other][qid][measure] <= high:
                out.append(own)
        return out

    def changed_queries(self) -> list[str]:
        return [qid for qid in self.queries if self.changes(qid)]

    def to_json(self) -> dict[str, Any]:
        return {
            "qrels": {"path": self.qrels.path, "sha256": self.qrels.sha256, "builtin": self.qrels.builtin},
            "measures": list(MEASURES),
            "computed_by": {"implementation": f"vandrel {__version__}", "definitions": "trec_eval"},
            "ties": self.ties,
            "baseline": self.systems[0],
            "queries": self.queries,
            "unjudged_queries": self.unjudged,
            "judged_queries_not_asked": self.unasked,
            "mean": {s: {m: self.mean(s, m) for m in MEASURES} for s in self.systems},
            "per_query": {q: {s: self.values[s][q] for s in self.systems} for q in self.queries},
            "changed_queries": self.changed_queries(),
            "tie_aware": {
                "per_query": {q: {s: self.tie_aware[s][q] for s in self.systems} for q in self.queries},
                "mean": {s: {m: {f: self.mean(s, m, f) for f in TIE_FIGURES} for m in MEASURES}
                         for s in self.systems},
            },
        }


# The discount of each rank, from the C library's log2 as trec_eval takes it.
_DISCOUNTS = np.array([math.log2(rank + 1) for rank in range(1, CUTOFF + 1)])


@dataclass(frozen=True)
class _Placed:
    """One system's ranked documents on the judged queries, flat: query blocks
    in the ranking's order, each best first."""

    query: np.ndarray  #: index into the judged queries
    place: np.ndarray  #: 0-based rank in its query
    level: np.ndarray  #: judged level, 0 where not judged
    group: np.ndarray  #: tie group: documents of one query with equal scores
    relevant: np.ndarray  #: per judged query, its judgements above 0
    ideal: np.ndarray  #: per judged query, the DCG@10 of its judgements in the best order


@dataclass(frozen=True)
class _Judgements:
    """The judgements of the judged queries, flat, the same for every system."""

    queries: list[str]  #: the judged queries
    of: np.ndarray  #: the judged query of each
    docids: list[str]
    grades: np.ndarray
    relevant: np.ndarray  #: per judged query, its judgements above 0
    ideal: np.ndarray  #: per judged query, the DCG@10 of its judgements in the best order


def _judgements(qrels: Qrels, judged: list[str]) -> _Judgements:
    relevant = np.zeros(len(judged), dtype=np.int64)
    ideal = np.zeros(len(judged))
    of: list[int] = []
    docids: list[str] = []
    grades_listed: list[int] = []
    for n, qid in enumerate(judged):
        levels = qrels.judgements[qid]
        of.extend([n] * len(levels))
        docids.extend(levels)
        grades_listed.extend(levels.values())
        gains = sorted((g for g in levels.values() if g > 0), reverse=True)
        relevant[n] = len(gains)
        ideal[n] = _dcg(np.array(gains[:CUTOFF], dtype=np.float64))
    return _Judgements(judged, np.array(of, dtype=np.int64), docids, np.array(grades_listed, dtype=np.int64),
                       relevant, ideal)


def _placed(ranked: Ranked, judgements: _Judgements, codes: np.ndarray) -> _Placed:
    """`codes`: the number of each judged document among the ranking's names, -1 where not named."""
    index = {qid: n for n, qid in enumerate(judgements.queries)}
    of_query = np.array([index.get(qid, -1) for qid in ranked.qids], dtype=np.int32)
    query = of_query[ranked.query_index()]
    docs, scores = ranked.docs, ranked.scores
    if not (query >= 0).all():  # queries the qrels do not judge
        keep = np.flatnonzero(query >= 0)
        query, docs, scores = query[keep], docs[keep], scores[keep]
        del keep
    starts = np.flatnonzero(np.concatenate(([True], query[1:] != query[:-1])))
    place = np.arange(len(query), dtype=np.int32)
    place -= np.repeat(starts.astype(np.int32), np.diff(np.append(starts, len(query))))

    met = codes >= 0
    keys = judgements.of[met] << 32 | codes[met]
    sort = np.argsort(keys)
    keys, grades = keys[sort], judgements.grades[met][sort]
    wanted = query.astype(np.int64) << 32 | docs
    level = np.zeros(len(wanted), dtype=np.int32)
    if len(keys):
        # Most documents a run lists are judged for no query: look up only those that are.
        judged_somewhere = np.zeros(len(ranked.names), dtype=bool)
        judged_somewhere[codes[met]] = True
        maybe = np.flatnonzero(judged_somewhere[docs])
        at = np.minimum(np.searchsorted(keys, wanted[maybe]), len(keys) - 1)
        level[maybe] = np.where(keys[at] == wanted[maybe], grades[at], 0)
    del wanted, docs
    # Equal scores in sort's sense, so that 0.0 and -0.0 tie as every sort ties them.
    new = (place == 0) | np.concatenate(([True], scores[1:] != scores[:-1]))
    group = np.cumsum(new, dtype=np.int32)
    group -= 1
    return _Placed(query, place, level, group, judgements.relevant, judgements.ideal)


def _dcg(gains: np.ndarray) -> float:
    """Gains of ranks 1, 2, ... added in rank order, as trec_eval adds them."""
    total = 0.0
    for gain, discount in zip(gains.tolist(), _DISCOUNTS.tolist()):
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


def _order_measures(p: _Placed, level: np.ndarray) -> dict[str, np.ndarray]:
    """The four measures of every judged query, documents at their places with
    `level` judged."""
    n = len(p.relevant)
    rel = level > 0
    top = rel & (p.place < CUTOFF)
    precision = np.bincount(p.query[top], minlength=n) / float(CUTOFF)
    dcg = _sequential_sums(p.query[top], level[top] / _DISCOUNTS[p.place[top]], n)
    q_rel, place_rel = p.query[rel], p.place[rel]
    blocks, first = np.unique(q_rel, return_index=True)
    rr = np.zeros(n)
    rr[blocks] = 1.0 / (place_rel[first] + 1.0)
    so_far = np.arange(len(q_rel)) - np.repeat(first, np.diff(np.append(first, len(q_rel)))) + 1
    ap = _sequential_sums(q_rel, so_far / (place_rel + 1.0), n)
    return {"nDCG@10": _ratio(dcg, p.ideal), "P@10": precision, "AP": _ratio(ap, p.relevant.astype(np.float64)),
            "RR": rr}


@dataclass(frozen=True)
class _Hot:
    """The tie groups that hold a relevant document, the only ones whose order
    moves a measure, and their places (a flat list, group after group)."""

    start: np.ndarray  #: each group's first place, in the flat list of all places
    size: np.ndarray
    relevant: np.ndarray  #: relevant documents in the group
    gain: np.ndarray  #: the group's gains, added
    ahead: np.ndarray  #: relevant documents of the query ranked before the group
    places: np.ndarray  #: the groups' places, in the flat list of all places
    of: np.ndarray  #: each of `places`' group, as an index into the arrays above


def _hot(p: _Placed) -> _Hot:
    at = np.flatnonzero(p.level > 0)
    groups = np.unique(p.group[at])
    start = np.searchsorted(p.group, groups)
    size = np.searchsorted(p.group, groups, side="right") - start
    before = np.searchsorted(at, start)
    relevant = np.searchsorted(at, start + size) - before
    gains = np.concatenate(([0], np.cumsum(p.level[at], dtype=np.int64)))
    of = np.repeat(np.arange(len(groups)), size)
    places = np.arange(len(of)) + np.repeat(start - np.concatenate(([0], np.cumsum(size)[:-1])), size)
    return _Hot(start, size, relevant, gains[before + relevant] - gains[before],
                before - np.searchsorted(at, start - p.place[start]), places, of)


def _expected_measures(p: _Placed, h: _Hot) -> dict[str, np.ndarray]:
    """Each measure's mean over every order of each tie group, all orders equally
    likely. Every place of a group of n documents, r of them relevant and gains
    adding to G, holds a relevant document with chance r/n and gains G/n on
    average; a relevant document at offset t of its group has, beside itself,
    t(r - 1)/(n - 1) relevant documents ahead of it in the group on average."""
    n_q = len(p.relevant)
    size, r = h.size[h.of].astype(np.float64), h.relevant[h.of].astype(np.float64)
    place, query = p.place[h.places], p.query[h.places]
    chance = r / size
    top = place < CUTOFF
    precision = np.bincount(query[top], weights=chance[top], minlength=n_q) / float(CUTOFF)
    dcg = np.bincount(query[top], weights=(h.gain[h.of] / size)[top] / _DISCOUNTS[place[top]], minlength=n_q)
    offset = h.places - h.start[h.of]
    others = np.divide(r - 1.0, size - 1.0, out=np.zeros(len(size)), where=size > 1)
    ap = np.bincount(query, weights=chance * (h.ahead[h.of] + 1.0 + offset * others) / (place + 1.0), minlength=n_q)

    # RR: the first tie group of a query with a relevant document decides it.
    _, first = np.unique(p.query[h.start], return_index=True)
    rr = np.zeros(n_q)
    for k in first.tolist():
        n, rk, a = int(h.size[k]), int(h.relevant[k]), int(p.place[h.start[k]])
        # The first relevant document at offset j: the j ahead of it not relevant.
        steps = np.arange(n - rk)
        chances = (rk / n) * np.concatenate(([1.0], np.cumprod((n - rk - steps) / (n - 1.0 - steps))))
        rr[p.query[h.start[k]]] = float(np.sum(chances / (a + 1.0 + np.arange(n - rk + 1))))
    return {"nDCG@10": _ratio(dcg, p.ideal), "P@10": precision, "AP": _ratio(ap, p.relevant.astype(np.float64)),
            "RR": rr}


def _tie_figures(p: _Placed) -> dict[str, dict[str, np.ndarray]]:
    """expected/min/max -> measure -> per judged query. The least puts each tie
    group's lowest judged levels first, the greatest its highest."""
    h = _hot(p)
    level = p.level[h.places]
    worst, best = p.level.copy(), p.level.copy()
    worst[h.places] = level[np.lexsort((level, h.of))]
    best[h.places] = level[np.lexsort((-level, h.of))]
    return {"expected": _expected_measures(p, h), "min": _order_measures(p, worst), "max": _order_measures(p, best)}


def measure(qrels: Qrels, systems: Mapping[str, Ranked | dict[str, Ranking]], queries: list[str],
            ties: str = "file") -> Effectiveness:
    """Every system's measures on the judged queries among `queries`, its
    equal scores in the order `ties` names."""
    judged = [qid for qid in queries if qid in qrels.judgements]
    values: dict[str, dict[str, dict[str, float]]] = {}
    tie_aware: TieFigures = {}
    judgements = _judgements(qrels, judged)
    looked_up: list[tuple[Names, np.ndarray]] = []  # systems read together share their names: looked up once
    for name, given in systems.items():
        ranked = ordered(given if isinstance(given, Ranked) else Ranked.of(given), ties)
        if not any(names is ranked.names for names, _ in looked_up):
            looked_up.append((ranked.names, ranked.names.lookup(judgements.docids)))
        codes = next(codes for names, codes in looked_up if names is ranked.names)
        placed = _placed(ranked, judgements, codes)
        order = {m: v.tolist() for m, v in _order_measures(placed, placed.level).items()}
        values[name] = {qid: {m: order[m][n] for m in MEASURES} for n, qid in enumerate(judged)}
        figures = {f: {m: v.tolist() for m, v in by_measure.items()} for f, by_measure in _tie_figures(placed).items()}
        tie_aware[name] = {qid: {m: {f: figures[f][m][n] for f in TIE_FIGURES} for m in MEASURES}
                           for n, qid in enumerate(judged)}
        del placed  # before the next system's
    asked = set(queries)
    return Effectiveness(qrels, list(systems), judged, [qid for qid in queries if qid not in qrels.judgements],
                         [qid for qid in qrels.judgements if qid not in asked], values, ties, tie_aware)


# ---------------------------------------------------------------------------
# The command line.


def add_qrels_options(add: Any) -> None:
    """--qrels, --builtin-qrels and --ties, added by `add` (a parser's
    add_argument or add_run_option)."""
    add("--qrels", metavar="FILE", type=Path,
        help="TREC qrels (or BEIR's tab-separated ones): measure nDCG@10, P@10, AP and RR of every ranking, "
             "in its order and over every order of its tied documents")
    add("--builtin-qrels", action="store_true",
        help="the qrels shipped for the built-in queries over the default corpus")
    add("--ties", choices=TIES, default=None,
        help="the order of equal scores: 'file', the order the file lists them (default), or 'trec_eval', "
             "reverse document name, as trec_eval ranks them")


def qrels_of(args: Any) -> Qrels | None:
    """The judgements the command line names, read; None when it names none."""
    if args.qrels is not None and args.builtin_qrels:
        raise InputError("--qrels and --builtin-qrels name two sets of judgements; give one")
    if args.qrels is None and not args.builtin_qrels:
        return None
    if args.qrels is not None:
        return read_qrels(args.qrels)
    return read_qrels(builtin_qrels_path(), builtin=True)


def ties_of(args: Any) -> str:
    return str(args.ties) if args.ties is not None else TIES[0]
