"""Effectiveness: measures of rankings against TREC qrels, in the field's
notation (`measures`), and each over every order of the documents whose scores
tie.

The measures are trec_eval's, computed here over all queries at once and held
equal to pytrec_eval's in the tests. What this module decides is what they are
computed on:

- the order of each ranking as vandrel reads it (`runfile`): equal scores in
  the file's order, or, asked for, in one of trec_eval's (`runfile.TIES`);
- how deep: every document a ranking lists, or its first `depth` (trec_eval's
  -M), in that order;
- which queries count (`QUERIES_COUNTED`): an evaluation's the queries it was
  asked, a comparison's by default every query the qrels judge, as `trec_eval
  -c` counts them; a counted query that a ranking lacks scores 0 there, and a
  query the qrels do not judge is left out and counted.

An order is one of many where scores tie: each measure is also given over
every order of the documents whose scores are equal, as its expected value
(every order equally likely) and its least and greatest, from the counts of
each tie group (`TIE_GROUPS`: a group cut by the depth counts whole where its
members past it are known), in time linear in the rankings' length. The
expected value is kept inside its own range: rounding can put it a few ulps
outside, and only such a value is moved, onto the end it passed.

Several systems (an evaluation's policies, or the two runs of `compare`) are
measured on the same queries, and each is held against the first: the report
says where a measure changes and by how much.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from vandrel import __version__
from vandrel.errors import InputError
from vandrel.measures import DEFAULT, Groups, Measure, Ranks, dcg, parse_list, spellings
from vandrel.runfile import (
    DEFAULT_TIES,
    TIES,
    Irregular,
    Names,
    Ranked,
    Ranking,
    Unlisted,
    chunked_columns,
    decoded,
    ordered,
    read_data,
    separated_by,
)

#: What a measure is over the orders of tied documents.
TIE_FIGURES = ("expected", "min", "max")
#: The judgements shipped for the built-in queries over the default corpus.
BUILTIN_QRELS = "stdlib.qrels"
#: How the tie group that a ranking's depth cuts is counted, as a record says.
TIE_GROUPS = {
    "whole": "a tie group cut by the depth counts whole, its members past the depth among its orders, where they "
             "are known (an evaluation holds every score; a run file is read to its last line)",
    "depth": "groups cut at the depth, and expected values as rounded (records written before tie_groups)",
}
#: A record without tie_groups counted them so.
RECORDED_TIE_GROUPS = "depth"
#: Which queries a measure's mean is over, as a record says.
QUERIES_COUNTED = {
    "asked": "the judged queries among those the run was asked",
    "qrels": "every query the qrels judge: one that no ranking holds scores 0 there, as trec_eval -c counts it",
    "runs": "the judged queries that either run holds",
}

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
class Figures:
    """One measure of one system on one query: its value in the order measured,
    and over every order of the tied documents its expected value and its
    least and greatest."""

    value: float
    expected: float
    least: float
    greatest: float


@dataclass(frozen=True)
class Effectiveness:
    """Every system's measures on the queries counted: per system, query and
    measure its value (`values`) and tie figures (`tie_aware`), one at a time
    through `figures`, as a column over the queries through `per_query`, and as
    a mean through `mean`."""

    qrels: Qrels
    systems: list[str]  #: the first is the one the others are held against
    queries: list[str]  #: the queries counted, in their order: every mean is over them
    unjudged: list[str]  #: queries of the rankings that the qrels do not judge
    unasked: list[str]  #: queries the qrels judge that are not counted
    unranked: list[str]  #: counted queries that no system's rankings hold: 0 for every measure
    values: dict[str, dict[str, dict[str, float]]]  #: system -> qid -> measure -> value
    ties: str  #: the order of equal scores measured: one of runfile.TIES
    tie_aware: TieFigures
    measures: list[str]  #: their names, in the order asked
    counted: str  #: which queries count: one of QUERIES_COUNTED
    tie_groups: str  #: how a group cut by the depth counts: one of TIE_GROUPS
    depth: int | None  #: how many documents of each ranking are measured; None: all it lists
    #: qid -> system -> True where a run file ends inside a tie group whose end
    #: it cannot show: the tie figures there are over the documents listed.
    #: None for rankings that hold every score (an evaluation's).
    cut: dict[str, dict[str, bool]] | None

    def figures(self, system: str, qid: str, measure: str) -> Figures:
        tied = self.tie_aware[system][qid][measure]
        return Figures(self.values[system][qid][measure], tied["expected"], tied["min"], tied["max"])

    def per_query(self, system: str, measure: str, figure: str | None = None) -> list[float]:
        """A measure's value on each counted query, in their order; with
        `figure`, that tie figure ("expected", "min", "max") instead."""
        return [self.values[system][qid][measure] if figure is None else
                self.tie_aware[system][qid][measure][figure] for qid in self.queries]

    def mean(self, system: str, measure: str, figure: str | None = None) -> float:
        """A measure's mean over the queries; with `figure`, the mean of that tie figure."""
        per_query = self.per_query(system, measure, figure)
        return sum(per_query) / len(per_query) if per_query else 0.0

    def tie_range(self, system: str, qid: str, measure: str) -> tuple[float, float]:
        figures = self.tie_aware[system][qid][measure]
        return figures["min"], figures["max"]

    def changes(self, qid: str) -> dict[str, dict[str, float]]:
        """measure -> system -> its difference from the first system's value, for the
        measures of one query where any system's value is not the first's."""
        base = self.systems[0]
        out: dict[str, dict[str, float]] = {}
        for measure in self.measures:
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

    def cut_queries(self, system: str) -> list[str]:
        """The counted queries whose ranking in `system`'s file ends inside a tie group."""
        return [qid for qid in self.queries if self.cut is not None and self.cut.get(qid, {}).get(system)]

    def to_json(self) -> dict[str, Any]:
        tie_aware: dict[str, Any] = {
            "per_query": {q: {s: self.tie_aware[s][q] for s in self.systems} for q in self.queries},
            "mean": {s: {m: {f: self.mean(s, m, f) for f in TIE_FIGURES} for m in self.measures}
                     for s in self.systems},
        }
        if self.cut is not None:
            tie_aware["cut"] = self.cut
        return {
            "qrels": {"path": self.qrels.path, "sha256": self.qrels.sha256, "builtin": self.qrels.builtin},
            "measures": self.measures,
            "computed_by": {"implementation": f"vandrel {__version__}", "definitions": "trec_eval"},
            "ties": self.ties,
            "tie_groups": self.tie_groups,
            "depth": self.depth,
            "queries_counted": self.counted,
            "baseline": self.systems[0],
            "queries": self.queries,
            "unjudged_queries": self.unjudged,
            "judged_queries_not_asked": self.unasked,
            "unranked_queries": self.unranked,
            "mean": {s: {m: self.mean(s, m) for m in self.measures} for s in self.systems},
            "per_query": {q: {s: self.values[s][q] for s in self.systems} for q in self.queries},
            "changed_queries": self.changed_queries(),
            "tie_aware": tie_aware,
        }


@dataclass(frozen=True)
class _Judgements:
    """The judgements of the counted queries, flat, the same for every system."""

    queries: list[str]  #: the counted queries that the qrels judge
    of: np.ndarray  #: the judged query of each
    docids: list[str]
    grades: np.ndarray
    relevant: dict[int, np.ndarray]  #: level -> per judged query, its judgements at that level or above
    ideal: dict[int | None, np.ndarray]  #: depth -> per judged query, the DCG of its judgements in the best order
    by_query: dict[str, dict[str, int]]  #: the qrels' own


def _judgements(qrels: Qrels, judged: list[str], measures: list[Measure]) -> _Judgements:
    levels_asked = sorted({m.rel for m in measures} | {1})
    depths = sorted({m.k for m in measures if m.kind.name == "nDCG"}, key=lambda k: -1 if k is None else k)
    relevant = {rel: np.zeros(len(judged), dtype=np.int64) for rel in levels_asked}
    ideal = {k: np.zeros(len(judged)) for k in depths}
    of: list[int] = []
    docids: list[str] = []
    grades_listed: list[int] = []
    for n, qid in enumerate(judged):
        levels = qrels.judgements[qid]
        of.extend([n] * len(levels))
        docids.extend(levels)
        grades_listed.extend(levels.values())
        gains = sorted((g for g in levels.values() if g > 0), reverse=True)
        for rel, counts in relevant.items():
            counts[n] = sum(1 for g in gains if g >= rel)
        for k, best in ideal.items():
            best[n] = dcg(gains if k is None else gains[:k])
    return _Judgements(judged, np.array(of, dtype=np.int64), docids, np.array(grades_listed, dtype=np.int64),
                       relevant, ideal, qrels.judgements)


@dataclass(frozen=True)
class _Placed:
    """One system's ranked documents on the judged queries, flat: query blocks
    in the judged queries' order, each best first; the documents listed to the
    depth measured, and the members of their tie groups past it that are known
    (`extra_*`) or only counted (`past`)."""

    ranks: Ranks
    level: np.ndarray  #: judged level, 0 where not judged
    judged: np.ndarray  #: whether the qrels judge it (at any level)
    group: np.ndarray  #: tie group: documents of one query with equal scores, numbered in order
    past: dict[int, int]  #: group -> its members past the depth, for the few groups that have any
    extra_group: np.ndarray  #: the known ones: their group, level, and whether they are judged
    extra_level: np.ndarray
    extra_judged: np.ndarray
    cut: np.ndarray  #: per judged query: its ranking ends inside a tie group whose end the file does not show


def _looked_up(query: np.ndarray, docs: np.ndarray, judgements: _Judgements, codes: np.ndarray,
               n_names: int) -> tuple[np.ndarray, np.ndarray]:
    """Each document's judged level for its query (0 where not judged), and
    whether it is judged."""
    met = codes >= 0
    keys = judgements.of[met] << 32 | codes[met]
    sort = np.argsort(keys)
    keys, grades = keys[sort], judgements.grades[met][sort]
    level = np.zeros(len(docs), dtype=np.int32)
    judged = np.zeros(len(docs), dtype=bool)
    if len(keys):
        # Most documents a run lists are judged for no query: look up only those that are.
        judged_somewhere = np.zeros(n_names, dtype=bool)
        judged_somewhere[codes[met]] = True
        maybe = np.flatnonzero(judged_somewhere[docs])
        wanted = query[maybe].astype(np.int64) << 32 | docs[maybe]
        at = np.minimum(np.searchsorted(keys, wanted), len(keys) - 1)
        found = keys[at] == wanted
        level[maybe] = np.where(found, grades[at], 0)
        judged[maybe] = found
    return level, judged


def _placed(ranked: Ranked, judgements: _Judgements, codes: np.ndarray, depth: int | None,
            whole: bool) -> _Placed:
    """`codes`: the number of each judged document among the ranking's names, -1 where not named."""
    index = {qid: n for n, qid in enumerate(judgements.queries)}
    of_query = np.array([index.get(qid, -1) for qid in ranked.qids], dtype=np.int32)
    query = of_query[ranked.query_index()]
    docs, scores = ranked.docs, ranked.tie_scores()
    judged_query = query >= 0  # queries the qrels do not judge go
    everyone = bool(judged_query.all())
    moved = bool((np.diff(query if everyone else query[judged_query]) < 0).any())
    if moved or not everyone:
        keep = np.flatnonzero(judged_query)
        if moved:
            # Query blocks in the judged queries' order, whatever order the
            # ranking gives them in; a stable sort keeps each block's order.
            keep = keep[np.argsort(query[keep], kind="stable")]
        query, docs, scores = query[keep], docs[keep], scores[keep]
        del keep
    del judged_query
    starts = np.flatnonzero(np.concatenate(([True], query[1:] != query[:-1])))
    lengths = np.diff(np.append(starts, len(query)))
    place = np.arange(len(query), dtype=np.int32)
    place -= np.repeat(starts.astype(np.int32), lengths)
    level, judged = _looked_up(query, docs, judgements, codes, len(ranked.names))
    del docs
    # Equal scores in sort's sense, so that 0.0 and -0.0 tie as every sort ties them.
    new = (place == 0) | np.concatenate(([True], scores[1:] != scores[:-1]))
    group = np.cumsum(new, dtype=np.int32)
    group -= 1
    del scores, new

    n = len(judgements.queries)
    cut = np.zeros(n, dtype=bool)
    if ranked.unlisted is None and len(query):
        # A file's query that lists as many documents as its longest, and whose
        # last two tie: its writer stopped inside a group. It matters where
        # that group reaches into the documents measured.
        ends = starts + lengths - 1
        measured_end = ends if depth is None else np.minimum(ends, starts + depth - 1)
        cut[query[starts]] = ((lengths == int(np.diff(ranked.bounds).max(initial=0))) & (lengths > 1)
                              & (group[ends] == group[np.maximum(ends - 1, starts)])
                              & (group[ends] == group[measured_end]))

    extra = np.zeros(0, dtype=np.int64)
    if depth is not None and len(query) and (place >= depth).any():
        beyond = np.flatnonzero(place >= depth)
        anchor = beyond - (place[beyond] - (depth - 1))  # the last listed place of the same query
        extra = beyond[group[beyond] == group[anchor]] if whole else extra
        listed = place < depth
        extra_group, extra_level, extra_judged = group[extra], level[extra], judged[extra]
        query, place, level, judged, group = query[listed], place[listed], level[listed], judged[listed], group[listed]
    else:
        extra_group, extra_level, extra_judged = (np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int32),
                                                  np.zeros(0, dtype=bool))
    past = dict(zip(*(part.tolist() for part in np.unique(extra_group, return_counts=True))))
    if whole and ranked.unlisted:
        extra_group, extra_level, extra_judged = _known_unlisted(
            ranked, judgements, query, group, past, (extra_group, extra_level, extra_judged))
    ranks = Ranks(n, query, place, judgements.relevant, judgements.ideal)
    return _Placed(ranks, level, judged, group, past, extra_group, extra_level, extra_judged, cut)


def _known_unlisted(ranked: Ranked, judgements: _Judgements, query: np.ndarray, group: np.ndarray,
                    past_depth: dict[int, int], extra: tuple[np.ndarray, np.ndarray, np.ndarray]
                    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The members of each ranking's last tie group that its evaluation
    counted past the depth: added to `past`, the judged ones to `extra`."""
    assert ranked.unlisted is not None
    ends = np.flatnonzero(np.append(query[1:] != query[:-1], True)) if len(query) else np.zeros(0, dtype=np.int64)
    last_group = dict(zip(query[ends].tolist(), group[ends].tolist()))
    groups, levels, judged = [extra[0]], [extra[1]], [extra[2]]
    for n, qid in enumerate(judgements.queries):
        beyond: Unlisted | None = ranked.unlisted.get(qid)
        if beyond is None or n not in last_group:
            continue
        g, own = last_group[n], judgements.by_query[qid]
        past_depth[g] = past_depth.get(g, 0) + beyond.count
        groups.append(np.full(len(beyond.judged), g, dtype=np.int32))
        levels.append(np.array([own.get(name, 0) for name in beyond.judged], dtype=np.int32))
        judged.append(np.array([name in own for name in beyond.judged], dtype=bool))
    return np.concatenate(groups), np.concatenate(levels), np.concatenate(judged)


def _groups(p: _Placed, levels: list[int], by_judged: bool) -> tuple[Groups, np.ndarray]:
    """The tie groups with a relevant member (or, `by_judged`, a judged one),
    listed or past the depth: the only ones whose order moves a measure; and
    their listed places, in the flat list of all places. Arrays of the judged
    documents' length, not of the groups': most groups of a long ranking hold
    no judged document."""
    r = p.ranks
    at = np.flatnonzero(p.judged)
    moving, extra_moving = (p.judged, p.extra_judged) if by_judged else (p.level > 0, p.extra_level > 0)
    hot = np.union1d(p.group[moving], p.extra_group[extra_moving])
    start = np.searchsorted(p.group, hot)
    shown = np.searchsorted(p.group, hot, side="right") - start
    before, after = np.searchsorted(at, start), np.searchsorted(at, start + shown)
    query_first = np.searchsorted(at, start - r.place[start])  # the first judged place of the group's query
    # The known members past the depth in those groups (one without a judged member counts nothing).
    extra = np.minimum(np.searchsorted(hot, p.extra_group), max(len(hot) - 1, 0))
    extra_in = np.flatnonzero(hot[extra] == p.extra_group) if len(hot) else np.zeros(0, dtype=np.int64)

    def per_group(listed_flags: np.ndarray, extra_weights: np.ndarray) -> np.ndarray:
        """A count (or sum) over the listed judged places, and over the known members past the depth."""
        cumulated = np.concatenate(([0], np.cumsum(listed_flags, dtype=np.int64)))
        out: np.ndarray = cumulated[after] - cumulated[before]
        weights = extra_weights[extra_in].astype(np.float64)
        return out + np.bincount(extra[extra_in], weights=weights, minlength=len(hot)).astype(np.int64)

    level_at = p.level[at]
    relevant, ahead = {}, {}
    for rel in levels:
        relevant[rel] = per_group(level_at >= rel, p.extra_level >= rel).astype(np.float64)
        cumulated = np.concatenate(([0], np.cumsum(level_at >= rel, dtype=np.int64)))
        ahead[rel] = cumulated[before] - cumulated[query_first]
    size = shown.astype(np.int64)
    for g, count in p.past.items():
        k = int(np.searchsorted(hot, g))
        if k < len(hot) and hot[k] == g:
            size[k] += count
    of = np.repeat(np.arange(len(hot)), shown)
    places = np.arange(len(of)) + np.repeat(start - (np.cumsum(shown) - shown), shown)
    groups = Groups(r.n, r.query[places], r.place[places], places - start[of], of, size.astype(np.float64),
                    r.place[start], r.query[start], shown, per_group(np.ones(len(at), dtype=bool),
                                                                     p.extra_judged).astype(np.float64),
                    per_group(np.maximum(level_at, 0), np.maximum(p.extra_level, 0)), relevant, ahead)
    return groups, places


def _extremes(p: _Placed, g: Groups, places: np.ndarray,
              by_judged: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The levels and the judged flags in the orders that give each measure its
    least and its greatest value: each tie group's lowest levels first and its
    unjudged documents first, or its highest and its judged ones (the flags as
    they are unless `by_judged`)."""
    level = p.level[places]
    worst, best = p.level.copy(), p.level.copy()
    worst[places] = level[np.lexsort((level, g.of))]
    best[places] = level[np.lexsort((-level, g.of))]
    judged_last, judged_first = p.judged, p.judged
    if by_judged:
        judged = p.judged[places]
        judged_last, judged_first = p.judged.copy(), p.judged.copy()
        judged_last[places] = judged[np.lexsort((judged, g.of))]
        judged_first[places] = judged[np.lexsort((~judged, g.of))]
    # A group with members past the depth: its listed places hold the lowest
    # (or highest) of all its members, the rest falls past the depth.
    for k in np.flatnonzero(g.size > g.listed).tolist():
        at = places[np.searchsorted(g.of, k):][:int(g.listed[k])]
        known = p.extra_group == p.group[at[0]]
        unknown = int(g.size[k]) - len(at) - int(np.count_nonzero(known))
        levels = np.sort(np.concatenate((p.level[at], p.extra_level[known], np.zeros(unknown, dtype=np.int32))))
        worst[at], best[at] = levels[:len(at)], levels[::-1][:len(at)]
        if by_judged:
            flags = np.sort(np.concatenate((p.judged[at], p.extra_judged[known], np.zeros(unknown, dtype=bool))))
            judged_last[at], judged_first[at] = flags[:len(at)], flags[::-1][:len(at)]
    return worst, best, judged_last, judged_first


def measure(qrels: Qrels, systems: Mapping[str, Ranked | dict[str, Ranking]], queries: list[str],
            ties: str = "file", measures: Sequence[Measure] | None = None, *, depth: int | None = None,
            tie_groups: str = "whole", counted: str = "asked") -> Effectiveness:
    """Every system's measures (by default `measures.DEFAULT`) on the judged
    queries among `queries`, in their order, its equal scores in the order
    `ties` names, each ranking to its first `depth` documents (all it lists
    for None); tie groups counted as `tie_groups` says, and `counted` saying
    which queries `queries` are (one of QUERIES_COUNTED)."""
    chosen = list(measures) if measures is not None else parse_list(list(DEFAULT))
    names = [m.name for m in chosen]
    whole = tie_groups == "whole"
    judged = [qid for qid in queries if qid in qrels.judgements]
    judgements = _judgements(qrels, judged, chosen)
    levels = sorted({m.rel for m in chosen} | {1})
    by_judged = any(m.kind.by_judged for m in chosen)
    values: dict[str, dict[str, dict[str, float]]] = {}
    tie_aware: TieFigures = {}
    cut: dict[str, dict[str, bool]] | None = None
    looked_up: list[tuple[Names, np.ndarray]] = []  # systems read together share their names: looked up once
    ranked_somewhere: set[str] = set()
    for name, given in systems.items():
        ranked = ordered(given if isinstance(given, Ranked) else Ranked.of(given), ties)
        ranked_somewhere.update(ranked.qids)
        if not any(known is ranked.names for known, _ in looked_up):
            looked_up.append((ranked.names, ranked.names.lookup(judgements.docids)))
        codes = next(codes for known, codes in looked_up if known is ranked.names)
        placed = _placed(ranked, judgements, codes, depth, whole)
        ranks = placed.ranks
        order = {m.name: m.value(ranks, placed.level, placed.judged).tolist() for m in chosen}
        groups, places = _groups(placed, levels, by_judged)
        worst, best, judged_last, judged_first = _extremes(placed, groups, places, by_judged)
        least = {m.name: m.value(ranks, worst, judged_last) for m in chosen}
        greatest = {m.name: m.value(ranks, best, judged_first) for m in chosen}
        expected = {m.name: m.expected(ranks, groups) for m in chosen}
        if whole:  # rounding may put it outside its range: onto the end it passed, and nothing else moves
            expected = {m: np.minimum(np.maximum(e, least[m]), greatest[m]) for m, e in expected.items()}
        figures = {"expected": {m: v.tolist() for m, v in expected.items()},
                   "min": {m: v.tolist() for m, v in least.items()},
                   "max": {m: v.tolist() for m, v in greatest.items()}}
        values[name] = {qid: {m: order[m][n] for m in names} for n, qid in enumerate(judged)}
        tie_aware[name] = {qid: {m: {f: figures[f][m][n] for f in TIE_FIGURES} for m in names}
                           for n, qid in enumerate(judged)}
        if ranked.unlisted is None:
            cut = {} if cut is None else cut
            for n in np.flatnonzero(placed.cut).tolist():
                cut.setdefault(judged[n], {})[name] = True
        del placed, groups, places  # before the next system's
    asked = set(queries)
    return Effectiveness(qrels, list(systems), judged, [qid for qid in queries if qid not in qrels.judgements],
                         [qid for qid in qrels.judgements if qid not in asked],
                         [qid for qid in judged if qid not in ranked_somewhere], values, ties, tie_aware, names,
                         counted, tie_groups, depth, None if cut is None else {q: cut[q] for q in judged if q in cut})


# ---------------------------------------------------------------------------
# The command line.

#: Options that say how to measure, without judgements to measure against.
WITHOUT_QRELS = "{option} applies to the measures of --qrels or --builtin-qrels; give one of them"


def add_qrels_options(add: Any) -> None:
    """--qrels, --builtin-qrels, --measures and --ties, added by `add` (a
    parser's add_argument or add_run_option)."""
    add("--qrels", metavar="FILE", type=Path,
        help="TREC qrels (or BEIR's tab-separated ones): measure every ranking, in its order and over every "
             "order of its tied documents")
    add("--builtin-qrels", action="store_true",
        help="the qrels shipped for the built-in queries over the default corpus")
    add("--measures", metavar="LIST", default=None,
        help=f"the measures, comma-separated, as the field writes them (default: {','.join(DEFAULT)}): "
             f"{spellings()}")
    add("--ties", choices=list(TIES), default=None,
        help="the order of equal scores: " + "; ".join(f"'{name}', {what}" for name, what in TIES.items())
             + f" (default: {DEFAULT_TIES})")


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
    return str(args.ties) if args.ties is not None else DEFAULT_TIES


def measures_of(names: str | list[str] | None) -> list[Measure]:
    """The measures --measures (comma-separated) or a record (a list) names;
    the default for None."""
    listed = list(DEFAULT) if names is None else names.split(",") if isinstance(names, str) else names
    try:
        return parse_list(listed)
    except ValueError as e:
        raise InputError(str(e)) from None
