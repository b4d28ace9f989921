"""TREC run files: `qid Q0 docid rank score tag`, one line per retrieved document.

An evaluation writes one per policy (`--runs DIR`), ranked by the module's
strict order; `vandrel compare` and `--qrels` read them, from this system or any
other. Both sides hold a query's ranking as `Ranking`: (docid, score) pairs,
best first.

Reading follows the TREC tools where they agree, and says what it does where a
file leaves room: a file may be gzip-packed, columns are split at any white
space, the Q0 and rank columns are not used, and the order is by score,
descending, with equal scores in the order the file lists them, or, asked for
(`TIES`), in trec_eval's reverse document-name order. What cannot be read is an
error naming the file and line; what can be read but may not mean what its
writer meant is a counted note.

A run of a million lines is read by NumPy's C reader a slice at a time, its
document names kept as byte strings and numbered through their hashes, so that
no Python object is made per line; a file that reader would take otherwise than
the line-by-line reader (`_scanned_lines`, the definition) goes to the latter,
which also names the line of any error.
"""

from __future__ import annotations

import gzip
import hashlib
import re
import zlib
from collections.abc import Iterator
from typing import IO, TypeVar, cast
from dataclasses import dataclass, field, replace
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
#: Added to RUN_COLUMNS for a line one column short: the commonest such file.
RUN_WITHOUT_Q0 = " (a run without Q0?)"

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


class EvaluationRankings:
    """Each query's retrieved documents under each (policy, algorithm) of `runs`,
    by `run_name`, in the module's strict order: the ranker's tie-breaks, the
    same as the run's top k. Taken from each query's result as it comes, the
    top RUN_DEPTH alone, so that no score vector outlives its query."""

    def __init__(self, corpus: FittedCorpus | None, runs: list[tuple[str, str]]) -> None:
        self.runs = runs
        self.ranker = native_ranker(corpus) if corpus is not None and runs else None
        self.names = docids(corpus.documents) if corpus is not None and runs else []
        self.by_run: dict[str, dict[str, Ranking]] = {run_name(*run): {} for run in runs}

    def add(self, qid: str, result: QueryResult) -> None:
        for policy, algorithm in self.runs:
            assert self.ranker is not None
            scores = result.scores[policy][algorithm]
            top = self.ranker.top_k(scores, min(RUN_DEPTH, int(np.count_nonzero(scores > 0.0))))
            self.by_run[run_name(policy, algorithm)][qid] = [(self.names[d], float(scores[d])) for d in top]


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


def _words(text: np.ndarray, width: int = 0) -> np.ndarray:
    """Byte strings as rows of 64-bit words, NUL-padded to a multiple of eight
    bytes (and to `width` at least)."""
    width = -(-max(text.dtype.itemsize, width, 1) // 8) * 8
    return np.ascontiguousarray(text, dtype=f"S{width}").view(np.uint64).reshape(len(text), width // 8)


def _hashes(words: np.ndarray) -> np.ndarray:
    """A 64-bit hash of each row of `_words`. A word of padding NULs leaves it
    unchanged (a name holds no NUL), so that a name hashes alike at any width."""
    out = np.full(len(words), 0xCBF29CE484222325, dtype=np.uint64)
    for column in words.T:
        mixed = (out ^ column) * np.uint64(0x100000001B3)
        mixed ^= mixed >> np.uint64(29)
        out = np.where(column != 0, mixed, out)
    return out


def _same(a: np.ndarray, b: np.ndarray) -> bool:
    width = max(a.dtype.itemsize, b.dtype.itemsize)
    return bool(np.array_equal(_words(a, width), _words(b, width)))


def distinct(text: np.ndarray, words: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
    """The distinct strings of a byte-string array in the order first met, as
    indices of their first occurrence, and each string's index among them.
    A run of one string (a run file's query and tag columns) costs one: only
    the strings that start a run are sorted. `words`: the strings' `_words`,
    if at hand."""
    if not len(text):
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
    words = _words(text) if words is None else words
    changes = np.flatnonzero(np.concatenate(([True], (words[1:] != words[:-1]).any(axis=1))))
    _, first, group = np.unique(text[changes], return_index=True, return_inverse=True)
    met = np.argsort(first)
    rank = np.empty_like(met)
    rank[met] = np.arange(len(met))
    return changes[first[met]], np.repeat(rank[group.ravel()], np.diff(np.append(changes, len(text))))


def _groups(text: np.ndarray, words: np.ndarray, keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """As `distinct`, in no particular order: one index of each distinct string,
    and each string's index among them; `words` and `keys` are the strings'
    `_words` and `_hashes`. The distinct strings come in the order of their
    hashes: keys[first] is sorted."""
    if not len(text):
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
    order = np.argsort(keys)
    sorted_keys = keys[order]
    new = np.concatenate(([True], sorted_keys[1:] != sorted_keys[:-1]))
    del sorted_keys  # a run's million names: each copy held is eight megabytes more at the peak
    number = np.cumsum(new)
    number -= 1
    group = np.empty(len(keys), dtype=np.int64)
    group[order] = number
    del number
    first = order[new]
    again = order[~new]  # a string met before, by its hash: is it the same string?
    del order
    if not _rows_equal(words, again, first[group[again]]):  # two strings share a hash: compare the strings
        return distinct(text, words)
    return first, group


def _rows_equal(words: np.ndarray, rows: np.ndarray, others: np.ndarray) -> bool:
    """Whether each row of `words` that `rows` names equals the one `others` names."""
    return all(bool((column[rows] == column[others]).all()) for column in words.T)


class Names:
    """Document names as small integers, shared by the files read together
    (two runs and their qrels), so that a document is the same number in each.
    Held as UTF-8 byte strings and found by their hashes, so that a run of a
    million lines makes no Python string per line."""

    def __init__(self) -> None:
        self.text = np.empty(0, dtype="S1")  #: every name, by its number
        self._hashes = np.empty(0, dtype=np.uint64)  #: sorted
        self._by_hash = np.empty(0, dtype=np.int64)  #: the number of each of _hashes

    def _find(self, text: np.ndarray, hashes: np.ndarray | None = None) -> np.ndarray:
        """The number of each name, -1 for one not met; `hashes` their `_hashes`, if known."""
        if not len(self.text) or not len(text):
            return np.full(len(text), -1, dtype=np.int64)
        hashes = _hashes(_words(text)) if hashes is None else hashes
        at = np.minimum(np.searchsorted(self._hashes, hashes), len(self._hashes) - 1)
        codes = np.where(self._hashes[at] == hashes, self._by_hash[at], -1)
        met = codes >= 0
        if not _same(self.text[codes[met]], text[met]):
            # Two names share a hash: find them by the names themselves.
            known = dict(zip(self.text.tolist(), range(len(self.text))))
            codes = np.fromiter((known.get(t, -1) for t in text.tolist()), dtype=np.int64, count=len(text))
        return codes

    def codes_of(self, text: np.ndarray, words: np.ndarray | None = None) -> np.ndarray:
        """The number of each name of a byte-string array, numbering new ones;
        `words`: the names' `_words`, if at hand."""
        words = _words(text) if words is None else words
        keys = _hashes(words)
        first, which = _groups(text, words, keys)
        fresh, fresh_keys = text[first], keys[first]
        del keys
        codes = self._find(fresh, fresh_keys)
        new = codes < 0
        if new.any():
            codes[new] = np.arange(len(self.text), len(self.text) + int(np.count_nonzero(new)))
            added = fresh if new.all() else fresh[new]
            self.text = np.concatenate((self.text, added)) if len(self.text) else added
            # Both sorted: merged in place of a sort.
            at = np.searchsorted(self._hashes, fresh_keys[new])
            self._hashes = np.insert(self._hashes, at, fresh_keys[new])
            self._by_hash = np.insert(self._by_hash, at, codes[new])
        out: np.ndarray = codes.astype(np.int32)[which]
        return out

    def codes(self, names: list[str]) -> np.ndarray:
        return self.codes_of(_encoded(names))

    def lookup(self, names: list[str]) -> np.ndarray:
        """The number of each name, -1 for a name not met."""
        return self._find(_encoded(names))

    def name(self, code: int) -> str:
        return bytes(self.text[code]).decode()

    def __len__(self) -> int:
        return len(self.text)


def _encoded(names: list[str]) -> np.ndarray:
    return np.array([n.encode() for n in names], dtype=np.bytes_) if names else np.empty(0, dtype="S1")


@dataclass
class Ranked:
    """Many queries' rankings as columns: query i's documents, best first, are
    docs[bounds[i]:bounds[i + 1]], with their scores alongside."""

    qids: list[str]
    bounds: np.ndarray  #: int64, len(qids) + 1
    docs: np.ndarray  #: int32 codes of `names`
    scores: np.ndarray  #: float64
    names: Names
    ties: str = "file"  #: the order of equal scores: one of TIES

    @classmethod
    def of(cls, rankings: dict[str, Ranking], names: Names | None = None) -> Ranked:
        names = Names() if names is None else names
        flat = [entry for ranking in rankings.values() for entry in ranking]
        bounds = np.cumsum([0, *(len(r) for r in rankings.values())], dtype=np.int64)
        return cls(list(rankings), bounds, names.codes([d for d, _ in flat]),
                   np.array([s for _, s in flat], dtype=np.float64), names)

    @property
    def rankings(self) -> dict[str, Ranking]:
        name = [t.decode() for t in self.names.text.tolist()]
        docs, scores = self.docs.tolist(), self.scores.tolist()
        return {qid: [(name[d], s) for d, s in zip(docs[lo:hi], scores[lo:hi])]
                for qid, lo, hi in zip(self.qids, self.bounds[:-1].tolist(), self.bounds[1:].tolist())}

    def query_index(self) -> np.ndarray:
        """The index into `qids` of every document's query."""
        return np.repeat(np.arange(len(self.qids), dtype=np.int32), np.diff(self.bounds))

    def in_trec_eval_order(self: R) -> R:
        """Equal scores put in reverse document-name order, as trec_eval ranks
        them; code-point order is the byte order of UTF-8, strcmp's."""
        present = np.unique(self.docs)
        by_name = np.empty(len(self.names), dtype=np.int64)
        by_name[present[np.argsort(self.names.text[present], kind="stable")]] = np.arange(len(present))
        order = np.lexsort((-by_name[self.docs], -self.scores, self.query_index()))
        return replace(self, docs=self.docs[order], scores=self.scores[order], ties="trec_eval")


#: The orders a run's equal scores can be taken in: the file's (or, for an
#: evaluation's rankings, the module's), or trec_eval's.
TIES = ("file", "trec_eval")

R = TypeVar("R", bound=Ranked)


def ordered(ranked: R, ties: str) -> R:
    if ties == ranked.ties:
        return ranked
    if ties != "trec_eval":
        raise ValueError(f"rankings in {ranked.ties} order cannot be put back in {ties} order")
    return ranked.in_trec_eval_order()


@dataclass
class RunFile(Ranked):
    path: str = ""
    sha256: str = ""
    tags: list[str] = field(default_factory=list)  #: distinct, in the order met
    notes: dict[str, str] = field(default_factory=dict)  #: kind -> what RUN_NOTES says


GZIP_MAGIC = b"\x1f\x8b"
NOT_GZIP = "cannot read {what} {path}: not a readable gzip file ({reason})"
NOT_UTF8 = "cannot read {what} {path}: not UTF-8 text"


def read_data(path: Path, what: str) -> tuple[bytes, str]:
    """A file's bytes, unpacked when gzip packed them (the extension does not
    matter), and the SHA-256 of the bytes as stored."""
    try:
        data = path.read_bytes()
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror or e}") from None
    sha256 = hashlib.sha256(data).hexdigest()
    if data.startswith(GZIP_MAGIC):
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as e:
            raise InputError(NOT_GZIP.format(what=what, path=path, reason=e)) from None
    return data.removeprefix(b"\xef\xbb\xbf"), sha256


@dataclass(frozen=True)
class Survey:
    """What one streaming pass over a file finds, before anything is parsed."""

    sha256: str  #: of the bytes as stored
    packed: bool  #: gzip
    head: bytes  #: the first bytes of the text, unpacked
    plain: bool  #: ASCII without NUL or a \r alone, not blank, no byte-order mark: NumPy's reader takes it
    tabs: bool


def open_text(path: Path, packed: bool) -> IO[bytes]:
    return cast(IO[bytes], gzip.open(path, "rb")) if packed else open(path, "rb")


def survey(path: Path, what: str) -> Survey:
    """Read a file once in pieces (a packed one twice: as stored, and unpacked),
    without holding it whole."""
    digest = hashlib.sha256()
    head, plain, tabs, solid = b"", True, False, False
    lone_cr = 0  # a \r without its \n; a piece's last \r is judged by the next piece
    last_cr = False
    try:
        with open(path, "rb") as f:
            packed = f.read(2) == GZIP_MAGIC
        if packed:
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(_CHUNK), b""):
                    digest.update(piece)
        with open_text(path, packed) as text:
            for piece in iter(lambda: text.read(_CHUNK), b""):
                if not packed:
                    digest.update(piece)
                head = head or piece[:1 << 16]
                plain = plain and piece.isascii() and b"\0" not in piece
                tabs = tabs or b"\t" in piece
                solid = solid or bool(piece.strip())
                if last_cr and not piece.startswith(b"\n"):
                    lone_cr += 1
                if b"\r" in piece:
                    lone_cr += piece.count(b"\r") - piece.count(b"\r\n") - piece.endswith(b"\r")
                last_cr = piece.endswith(b"\r")
            lone_cr += last_cr
    except (EOFError, zlib.error, gzip.BadGzipFile) as e:
        raise InputError(NOT_GZIP.format(what=what, path=path, reason=e)) from None
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror or e}") from None
    bulk = plain and solid and not lone_cr and not head.startswith(b"\xef\xbb\xbf")
    return Survey(digest.hexdigest(), packed, head, bulk, tabs)


def decoded(data: bytes, path: Path, what: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(NOT_UTF8.format(what=what, path=path)) from None


class Irregular(Exception):
    """The bulk reader met something it leaves to the line-by-line reader: an
    error to be located, or a line break or space that only str.splitlines and
    str.split know."""


# ASCII white space as str.split() knows it; the other code points it splits at
# show as a column count that differs from the bytes' count, and go line by line.
_SPACE = np.zeros(256, dtype=bool)
_SPACE[[9, 10, 11, 12, 13, 28, 29, 30, 31, 32]] = True
# Line breaks of str.splitlines() other than \n and \r\n.
_OTHER_BREAKS = (b"\v", b"\f", b"\x1c", b"\x1d", b"\x1e", b"\xc2\x85", b"\xe2\x80\xa8", b"\xe2\x80\xa9")
_CHUNK = 1 << 20


def chunked_columns(data: bytes, width: int, what: str, path: Path) -> Iterator[tuple[list[str], dict[str, int]]]:
    """The columns of every non-blank line, `width` to a line, a chunk of lines at
    a time: the chunk's tokens, line after line, and how many of its lines
    separate their columns by spaces, tabs, or both. Raises Irregular for
    anything else."""
    start = 0
    while start < len(data):
        end = data.find(b"\n", start + _CHUNK)
        end = len(data) if end < 0 else end + 1
        chunk = data[start:end]
        start = end
        if any(b in chunk for b in _OTHER_BREAKS) or chunk.count(b"\r") != chunk.count(b"\r\n"):
            raise Irregular
        tokens = decoded(chunk, path, what).split()
        raw = np.frombuffer(chunk, dtype=np.uint8)
        space = _SPACE[raw]
        first = np.flatnonzero(~space & np.concatenate(([True], space[:-1])))
        if len(first) != len(tokens) or len(tokens) % width:
            raise Irregular
        line = np.searchsorted(np.flatnonzero(raw == 10), first)
        if np.any(np.diff(line[::width]) <= 0) or np.any(line[width - 1::width] != line[::width]):
            raise Irregular  # a line of another width
        lines = len(tokens) // width
        if b"\t" not in chunk:
            yield tokens, {"spaces": lines}
            continue
        starts, lasts = first[::width], first[width - 1::width]

        def between(byte: int) -> np.ndarray:
            at = np.flatnonzero(raw == byte)
            line_at = np.searchsorted(starts, at, side="right") - 1
            inside = (line_at >= 0) & (at < lasts[np.maximum(line_at, 0)])
            found = np.zeros(lines, dtype=bool)
            found[line_at[inside]] = True
            return found

        tabbed, spaced = between(9), between(32)
        both = int(np.count_nonzero(tabbed & spaced))
        yield tokens, {"spaces": lines - int(np.count_nonzero(tabbed)), "tabs": int(np.count_nonzero(tabbed)) - both,
                       "spaces and tabs": both}


@dataclass
class _Lines:
    """A run file's lines, in file order."""

    qids: list[str]
    query: np.ndarray  #: index into qids
    docs: np.ndarray
    scores: np.ndarray
    ranks: np.ndarray  #: the rank column's integer, -1 where it is not one
    tags: list[str]
    separators: dict[str, int]  #: "spaces", "tabs", "spaces and tabs" -> lines


_RUN_COLUMNS = ("qid", "q0", "docid", "rank", "score", "tag")


def _fixed_widths(head: bytes) -> dict[str, int]:
    """Widths for the text columns, from the first lines, with room to spare and
    in whole 64-bit words (see `_words`); a column found full to its width is
    read again wider."""
    widths = dict.fromkeys(_RUN_COLUMNS, 8)
    for line in head.splitlines()[:1000]:
        for name, column in zip(_RUN_COLUMNS, line.split()):
            widths[name] = max(widths[name], -(-2 * len(column) // 8) * 8)
    return widths


def _field_words(table: np.ndarray, name: str) -> np.ndarray:
    """A text field of the table, as the rows of 64-bit words `_words` makes, in place."""
    fields = table.dtype.fields
    assert fields is not None
    offset, width = fields[name][1], table.dtype[name].itemsize
    words: np.ndarray = table.view(np.uint64).reshape(len(table), -1)[:, offset // 8:(offset + width) // 8]
    return words


#: Lines NumPy's reader parses at a time: a slice of the file, so that a run of
#: millions of lines is never held as text nor as one table.
ROWS = 1 << 18


def _table_rows(path: Path, found: Survey, widths: dict[str, int]) -> Iterator[np.ndarray]:
    dtype = [(name, np.float64 if name == "score" else f"S{widths[name]}") for name in _RUN_COLUMNS]
    with open_text(path, found.packed) as text:
        while True:
            try:
                table = np.loadtxt(text, dtype=dtype, comments=None, ndmin=1, max_rows=ROWS)
            except ValueError:
                raise Irregular from None  # a line of another width, or a score that is not a number
            if len(table):
                yield table
            if len(table) < ROWS:
                return


def _ranks(rank_text: np.ndarray) -> np.ndarray:
    """The rank column's integers, -1 where one is not digits only (or too long for
    an int64: no place anyway); read a digit column at a time."""
    digits = rank_text.view(np.uint8).reshape(len(rank_text), rank_text.dtype.itemsize)
    ranks = np.zeros(len(rank_text), dtype=np.int64)
    numeric = digits[:, 0] != 0
    for column in digits.T[:18]:
        present = column != 0
        numeric &= ~present | ((column >= 48) & (column <= 57))
        ranks = np.where(present, ranks * 10 + (column.astype(np.int64) - 48), ranks)
    numeric &= (digits[:, 18:] == 0).all(axis=1)
    return np.where(numeric, ranks, -1)


def _bulk_lines(path: Path, found: Survey, names: Names) -> _Lines:
    """NumPy's C reader, a slice of the file at a time: no Python object per
    line. Anything it would read otherwise than the line scan goes to the line
    scan."""
    if not found.plain:
        raise Irregular  # beyond ASCII, NUL, a \r alone: the line scan's white space and lines are the rule
    widths = _fixed_widths(found.head)
    while True:
        qcode: dict[str, int] = {}
        tags: dict[str, None] = {}
        parts: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = []
        full: list[str] = []
        for table in _table_rows(path, found, widths):
            full = [name for name in _RUN_COLUMNS if name not in ("q0", "score")
                    and (_field_words(table, name)[:, -1] >> np.uint64(56)).any()]  # the last byte, little-endian
            if full:
                break
            scores = np.ascontiguousarray(table["score"])
            if not np.isfinite(scores).all():
                raise Irregular  # "nan" or "inf": the line scan names the line
            first, query = distinct(table["qid"], _field_words(table, "qid"))
            for qid in table["qid"][first].tolist():
                qcode.setdefault(qid.decode(), len(qcode))
            global_code = np.array([qcode[q.decode()] for q in table["qid"][first].tolist()], dtype=np.int64)
            first_tag, _ = distinct(table["tag"], _field_words(table, "tag"))
            tags.update(dict.fromkeys(t.decode() for t in table["tag"][first_tag].tolist()))
            docs = names.codes_of(table["docid"], _field_words(table, "docid"))
            parts.append((global_code[query], docs, scores, _ranks(np.ascontiguousarray(table["rank"]))))
            del table
        if not full:
            break
        widths.update({name: 4 * widths[name] for name in full})
    if not parts:
        raise Irregular  # no run line: the line scan says so
    query, docs, scores, ranks = (np.concatenate(column) for column in zip(*parts))
    del parts
    separators = _separators(read_data(path, "run file")[0], len(scores)) if found.tabs else {"spaces": len(scores)}
    return _Lines(list(qcode), query, docs, scores, ranks, list(tags), separators)


def _separators(data: bytes, lines: int) -> dict[str, int]:
    """How many lines separate their columns by spaces, tabs, or both."""
    kinds: dict[str, int] = {}
    for _, counted in chunked_columns(data, 6, "run file", Path()):
        for kind, n in counted.items():
            kinds[kind] = kinds.get(kind, 0) + n
    return {kind: n for kind, n in kinds.items() if n}


def _scanned_lines(text: str, path: Path, names: Names) -> _Lines:
    """Line by line: where the bulk reader stops, this says which line is wrong."""
    qcode: dict[str, int] = {}
    query: list[int] = []
    docids: list[str] = []
    scores: list[float] = []
    ranks: list[int] = []
    first_line: dict[tuple[str, str], int] = {}
    tags: dict[str, None] = {}
    separators: dict[str, int] = {}
    for line, raw in enumerate(text.split("\n"), 1):  # lines as NumPy's reader takes them
        columns = raw.split()
        if not columns:
            continue
        if len(columns) != 6:
            raise InputError(RUN_COLUMNS.format(path=path, line=line, n=len(columns))
                             + (RUN_WITHOUT_Q0 if len(columns) == 5 else ""))
        qid, _, docid, rank, score, tag = columns
        value = _score(score, path, line)
        if (qid, docid) in first_line:
            raise InputError(RUN_TWICE.format(path=path, line=line, docid=docid, qid=qid,
                                              first=first_line[qid, docid]))
        first_line[qid, docid] = line
        query.append(qcode.setdefault(qid, len(qcode)))
        docids.append(docid)
        scores.append(value)
        ranks.append(int(rank) if rank.isascii() and rank.isdecimal() else -1)
        tags[tag] = None
        gaps = {g for g in raw.strip() if g in " \t"}
        kind = " and ".join(sorted({"\t": "tabs", " ": "spaces"}[g] for g in gaps)) or "spaces"
        separators[kind] = separators.get(kind, 0) + 1
    return _Lines(list(qcode), np.array(query, dtype=np.int64), names.codes(docids),
                  np.array(scores, dtype=np.float64), np.array(ranks, dtype=np.int64), list(tags), separators)


def _score(text: str, path: Path, line: int) -> float:
    # Python's float() would also take "nan", "inf" and "1_0"; a run's order needs a number.
    value = float(text) if _NUMBER.fullmatch(text) else float("nan")
    if not np.isfinite(value):
        raise InputError(RUN_SCORE.format(path=path, line=line, value=text))
    return value


def read_run(path: Path, names: Names | None = None) -> RunFile:
    """A run file, gzip-packed or not, its queries in the order the file first
    names them, each ranked by score, descending, equal scores in file order."""
    names = Names() if names is None else names
    found = survey(path, "run file")
    try:
        lines = _bulk_lines(path, found, names)
        key = np.sort(lines.query << 32 | lines.docs)
        if (key[1:] == key[:-1]).any():
            raise Irregular  # a document listed twice: the line scan names the line
    except Irregular:
        lines = _scanned_lines(decoded(read_data(path, "run file")[0], path, "run file"), path, names)
    if not lines.qids:
        raise InputError(RUN_EMPTY.format(path=path))

    # Stable: equal scores keep the file's order. A file in order needs no sort.
    in_order = (np.diff(lines.query) >= 0).all() and (
        (lines.scores[1:] <= lines.scores[:-1]) | (lines.query[1:] != lines.query[:-1])).all()
    order = np.arange(len(lines.query)) if in_order else np.lexsort((-lines.scores, lines.query))
    query = lines.query[order]
    bounds = np.searchsorted(query, np.arange(len(lines.qids) + 1))
    place = np.arange(len(order)) - bounds[query] + 1
    same = query[1:] == query[:-1]
    moved = np.zeros(len(lines.qids), dtype=bool)
    moved[query[1:][same & (order[1:] < order[:-1])]] = True
    apart = order[bounds[1:] - 1] - order[bounds[:-1]] != np.diff(bounds) - 1
    unsorted = int(np.count_nonzero(moved | apart))
    misranked = int(np.count_nonzero(lines.ranks[order] != place))
    notes = {}
    if unsorted:
        notes["unsorted"] = RUN_NOTES["unsorted"].format(n=unsorted)
    if misranked:
        notes["ranks"] = RUN_NOTES["ranks"].format(n=misranked)
    if len(lines.separators) > 1:
        detail = ", ".join(f"{kind} on {n} lines" for kind, n in sorted(lines.separators.items()))
        notes["separators"] = RUN_NOTES["separators"].format(detail=detail)
    docs, scores = (lines.docs, lines.scores) if in_order else (lines.docs[order], lines.scores[order])
    return RunFile(lines.qids, bounds.astype(np.int64), docs, scores, names,
                   path=str(path), sha256=found.sha256, tags=lines.tags, notes=notes)
