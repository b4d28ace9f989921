"""TREC run files: `qid Q0 docid rank score tag`, one line per retrieved document.

An evaluation writes one per policy (`--runs DIR`), ranked by the module's
strict order; `vandrel compare` and `--qrels` read them, from this system or any
other. Both sides hold a query's ranking as `Ranking`: (docid, score) pairs,
best first.

Reading follows the TREC tools where they agree, and says what it does where a
file leaves room: columns are split at any white space, the Q0 and rank columns
are not used, and the order is by score, descending, with equal scores in the
order the file lists them (trec_eval instead puts equal scores in reverse
document-name order; `compare` reports such ties). What cannot be read is an
error naming the file and line; what can be read but may not mean what its
writer meant is a counted note.
"""

from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from vandrel import outputs, textfiles
from vandrel.corpus import Document, FittedCorpus
from vandrel.errors import InputError
from vandrel.evaluation import QueryResult, native_ranker

#: (docid, score) pairs of one query, best first.
Ranking = list[tuple[str, float]]

#: How many documents a written run lists per query at most: the depth of the
#: TREC ad hoc runs. A run lists only documents that score above 0 (that share
#: a term with the query); the rest tie at 0.0 and are not retrieved.
RUN_DEPTH = 1000

# Why a run file cannot be read.
RUN_COLUMNS = "{path}:{line}: a run line has 6 columns (qid Q0 docid rank score tag), this one has {n}"
RUN_SCORE = "{path}:{line}: score {value!r} is not a finite number"
RUN_TWICE = "{path}:{line}: document {docid} is listed twice for query {qid} (first at line {first})"
RUN_EMPTY = "run file {path} has no run lines"

#: What a counted note of a run file says, by kind; {n} is the count.
RUN_NOTES = {
    "unsorted": "{n} queries whose lines are not together in descending score order: read by score",
    "ranks": "{n} lines whose rank column is not their place in the order read: the column is not used",
    "separators": "columns separated by {detail}: all read as white space",
}

_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


# ---------------------------------------------------------------------------
# Writing an evaluation's rankings.


def docids(documents: list[Document]) -> list[str]:
    """The name of each document in run files and qrels: a collection's own id,
    or else its title, with white space (which would split a column) and '%'
    percent-encoded, and '#2', '#3' after a title's later occurrences (the
    library defines some functions twice, once per platform), so that every
    document has a name of its own."""
    seen: dict[str, int] = {}
    out = []
    for d in documents:
        own = d.title if d.docid is None else d.docid
        name = re.sub(r"[%\s]", lambda m: "".join(f"%{b:02X}" for b in m.group().encode()), own)
        seen[name] = seen.get(name, 0) + 1
        out.append(name if seen[name] == 1 else f"{name}#{seen[name]}")
    return out


def run_name(policy: str, algorithm: str) -> str:
    return f"{policy}-{algorithm}"


def evaluation_rankings(
    corpus: FittedCorpus, results: list[QueryResult], ids: list[str], runs: list[tuple[str, str]]
) -> dict[str, dict[str, Ranking]]:
    """Each query's retrieved documents under each (policy, algorithm) of `runs`,
    by `run_name`, in the module's strict order: the ranker's tie-breaks, the
    same as the run's top k."""
    ranker = native_ranker(corpus.documents)
    names = docids(corpus.documents)
    out: dict[str, dict[str, Ranking]] = {}
    for policy, algorithm in runs:
        by_query = out[run_name(policy, algorithm)] = {}
        for qid, result in zip(ids, results):
            scores = result.scores[policy][algorithm]
            top = ranker.top_k(scores, min(RUN_DEPTH, int(np.count_nonzero(scores > 0.0))))
            by_query[qid] = [(names[d], float(scores[d])) for d in top]
    return out


def run_text(rankings: dict[str, Ranking], tag: str) -> str:
    """A run file's text. repr() writes the shortest digits that read back to the
    same double, so the file holds the scores bit for bit."""
    return "".join(
        f"{qid} Q0 {docid} {rank} {score!r} {tag}\n"
        for qid, ranking in rankings.items()
        for rank, (docid, score) in enumerate(ranking, 1)
    )


#: Every run file vandrel writes carries a tag that begins so, on every line:
#: the mark by which a later run knows the file as one it may replace.
TAG_PREFIX = "vandrel-"
KIND = outputs.Kind("run file", "a run file vandrel wrote", outputs.trec_run_tagged(TAG_PREFIX))


def file_name(name: str) -> str:
    """The file of run `name` in the --runs folder."""
    return f"{name}.run"


def run_tag(name: str) -> str:
    return TAG_PREFIX + name


def _sha256(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def write_run(path: Path, rankings: dict[str, Ranking], name: str) -> str:
    """Write the run file of run `name`; returns the SHA-256 of its bytes."""
    text = run_text(rankings, run_tag(name))
    textfiles.write_text(path, text, "run file")
    return _sha256(text)


def run_sha256(rankings: dict[str, Ranking], name: str) -> str:
    """The SHA-256 of the bytes `write_run` would write, without writing them."""
    return _sha256(run_text(rankings, run_tag(name)))


# ---------------------------------------------------------------------------
# Reading any system's run.


@dataclass
class RunFile:
    path: str
    sha256: str
    rankings: dict[str, Ranking]  #: by query, in the order the file first names them
    tags: list[str]  #: distinct, in the order met
    notes: dict[str, str] = field(default_factory=dict)  #: kind -> what RUN_NOTES says


def _score(text: str, path: Path, line: int) -> float:
    # Python's float() would also take "nan", "inf" and "1_0"; a run's order needs a number.
    value = float(text) if _NUMBER.fullmatch(text) else float("nan")
    if not np.isfinite(value):
        raise InputError(RUN_SCORE.format(path=path, line=line, value=text))
    return value


def read_run(path: Path) -> RunFile:
    text, sha256 = textfiles.read_text(path, "run file")

    # qid -> (docid, score, rank column, place among the file's run lines)
    entries: dict[str, list[tuple[str, float, str, int]]] = {}
    first_line: dict[tuple[str, str], int] = {}
    tags: dict[str, None] = {}
    separators: dict[str, int] = {}
    for line, raw in enumerate(text.splitlines(), 1):
        columns = raw.split()
        if not columns:
            continue
        if len(columns) != 6:
            raise InputError(RUN_COLUMNS.format(path=path, line=line, n=len(columns)))
        qid, _, docid, rank, score, tag = columns
        value = _score(score, path, line)
        if (qid, docid) in first_line:
            raise InputError(RUN_TWICE.format(path=path, line=line, docid=docid, qid=qid,
                                              first=first_line[qid, docid]))
        first_line[qid, docid] = line
        entries.setdefault(qid, []).append((docid, value, rank, len(first_line)))
        tags[tag] = None
        gaps = set(re.findall(r"[ \t]", raw.strip()))
        kind = " and ".join(sorted({"\t": "tabs", " ": "spaces"}[g] for g in gaps)) or "spaces"
        separators[kind] = separators.get(kind, 0) + 1
    if not entries:
        raise InputError(RUN_EMPTY.format(path=path))

    rankings: dict[str, Ranking] = {}
    unsorted = misranked = 0
    for qid, listed in entries.items():
        ordered = sorted(listed, key=lambda e: -e[1])  # stable: equal scores keep the file's order
        rankings[qid] = [(docid, score) for docid, score, _, _ in ordered]
        together = listed[-1][3] - listed[0][3] == len(listed) - 1
        unsorted += ordered != listed or not together
        misranked += sum(1 for place, e in enumerate(ordered, 1) if not (e[2].isdigit() and int(e[2]) == place))
    notes = {}
    if unsorted:
        notes["unsorted"] = RUN_NOTES["unsorted"].format(n=unsorted)
    if misranked:
        notes["ranks"] = RUN_NOTES["ranks"].format(n=misranked)
    if len(separators) > 1:
        detail = ", ".join(f"{kind} on {n} lines" for kind, n in sorted(separators.items()))
        notes["separators"] = RUN_NOTES["separators"].format(detail=detail)
    return RunFile(str(path), sha256, rankings, list(tags), notes)
