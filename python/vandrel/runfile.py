"""TREC run files: `qid Q0 docid rank score tag`, one line per retrieved document.

An evaluation writes one per policy (`--runs DIR`), ranked by the module's
strict order; `vandrel compare` and `--qrels` read them, from this system or any
other. Both sides hold a query's ranking as `Ranking`: (docid, score) pairs,
best first.

Reading follows the TREC tools where they agree, and says what it does where a
file leaves room: a file may be gzip-packed, columns are split at any white
space, the Q0 and rank columns are not used, and the order is by score,
descending, with equal scores in the order the file lists them, or, asked for,
in one of trec_eval's orders (`TIES`). What cannot be read is an error naming
the file and line; what can be read but may not mean what its writer meant is a
counted note.

A run of a million lines is read by Arrow's CSV reader, a block at a time, and
the document names of the files read together are numbered in one pass of
Arrow's hash table, so that no Python object is made per line. The reader
takes a file whose columns are split by one separator, spaces or tabs, one to a
gap; a file it would take otherwise than the line-by-line reader
(`_scanned_lines`, the definition) goes to the latter, which also names the
line of any error. Arrow's float parser rounds correctly, as float() does: a
score is the same double either way, and ties stay ties.
"""

from __future__ import annotations

import gzip
import hashlib
import os
import re
import zlib
from collections.abc import Collection, Iterable, Iterator, Mapping
from typing import IO, TypeVar, cast
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np

# Arrow's bundled allocator would start a thread of its own as the library
# loads, where the command keeps to its calling thread (a Ctrl-C then reaches
# the thread that waits for it); Arrow's memory comes from malloc in any case
# (_POOL below).
os.environ.setdefault("JE_ARROW_MALLOC_CONF", "background_thread:false")
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]
import pyarrow.csv as pa_csv  # type: ignore[import-untyped]

from vandrel import outputs
from vandrel.corpus import Document, FittedCorpus, readable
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
    or else its title, with white space (which would split a column), '%' and
    the bytes of a file's name that are not UTF-8 percent-encoded, and '#2',
    '#3' after a title's later occurrences (the library defines some functions
    twice, once per platform), so that every document has a name of its own."""
    seen: dict[str, int] = {}
    out = []
    for d in documents:
        own = d.title if d.docid is None else d.docid
        # '%' encoded first: the %XX of a byte that is not UTF-8 then tells from a name's own.
        name = readable(re.sub(r"[%\s]", lambda m: "".join(f"%{b:02X}" for b in m.group().encode()), own))
        seen[name] = seen.get(name, 0) + 1
        out.append(name if seen[name] == 1 else f"{name}#{seen[name]}")
    return out


def run_name(policy: str, algorithm: str) -> str:
    return f"{policy}-{algorithm}"


@dataclass(frozen=True)
class Unlisted:
    """The documents past a ranking's depth whose scores tie with its last
    document's: how many, and the names of those the qrels judge."""

    count: int
    judged: list[str]


class EvaluationRankings:
    """Each query's retrieved documents under each (policy, algorithm) of `runs`,
    by `run_name`, in the module's strict order: the ranker's tie-breaks, the
    same as the run's top k. Taken from each query's result as it comes, the
    top RUN_DEPTH alone, so that no score vector outlives its query.

    Given the qrels' judged documents per query (`judged`), it also keeps what
    a ranking cut at RUN_DEPTH inside a tie group leaves out of that group
    (`unlisted`): their number and the judged ones, the equal scores being
    those of the order `ties` names."""

    def __init__(self, corpus: FittedCorpus | None, runs: list[tuple[str, str]],
                 judged: Mapping[str, Collection[str]] | None = None, ties: str = "file") -> None:
        self.runs = runs
        self.ranker = native_ranker(corpus) if corpus is not None and runs else None
        self.names = docids(corpus.documents) if corpus is not None and runs else []
        self.by_run: dict[str, dict[str, Ranking]] = {run_name(*run): {} for run in runs}
        self.unlisted: dict[str, dict[str, Unlisted]] = {run_name(*run): {} for run in runs}
        self.ties = ties
        self.judged: dict[str, np.ndarray] | None = None  #: qid -> the documents judged for it
        if judged is not None and self.names:
            qids = list(judged)
            listed = [name for qid in qids for name in judged[qid]]
            found = Names.distinct(self.names).lookup(listed)
            cuts = np.cumsum([len(judged[qid]) for qid in qids])[:-1]
            self.judged = {qid: part[part >= 0] for qid, part in zip(qids, np.split(found, cuts))}

    def add(self, qid: str, result: QueryResult) -> None:
        for policy, algorithm in self.runs:
            assert self.ranker is not None
            scores = result.scores[policy][algorithm]
            top = self.ranker.top_k(scores, min(RUN_DEPTH, int(np.count_nonzero(scores > 0.0))))
            self.by_run[run_name(policy, algorithm)][qid] = [(self.names[d], float(scores[d])) for d in top]
            if self.judged is not None and len(top) == RUN_DEPTH:
                self._past_depth(run_name(policy, algorithm), qid, scores, top)

    def _past_depth(self, run: str, qid: str, scores: np.ndarray, top: np.ndarray) -> None:
        """The tie group of the last document listed, past the depth: only
        documents that score above 0 are retrieved, and so are in it."""
        assert self.judged is not None
        last = scores[top[-1]]
        near = _rounding_to(scores, np.float32(last)) if self.ties == "trec_eval-float" else \
            np.flatnonzero(scores == last)
        tied = near[scores[near] > 0.0]
        beyond = np.setdiff1d(tied, top, assume_unique=True)
        if not len(beyond):
            return
        judged = self.judged.get(qid, np.zeros(0, dtype=np.int32))
        self.unlisted[run][qid] = Unlisted(len(beyond), [self.names[d] for d in np.intersect1d(beyond, judged)])


def _rounding_to(scores: np.ndarray, key: np.float32) -> np.ndarray:
    """The documents whose scores read as 32-bit floats are `key`: among those
    between its two neighbours, the only doubles that can round to it."""
    low, high = np.nextafter(key, np.float32(-np.inf)), np.nextafter(key, np.float32(np.inf))
    near = np.flatnonzero((scores >= float(low)) & (scores <= float(high)))
    out: np.ndarray = near[scores[near].astype(np.float32) == key]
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


def write_run(out: outputs.Claim, path: Path, rankings: dict[str, Ranking], name: str) -> str:
    """Write the run file of run `name` to `path`, through the run's claim on
    its outputs; returns the SHA-256 of its bytes."""
    text = run_text(rankings, run_tag(name))
    out.write(path, text.encode("utf-8"))
    return _sha256(text)


def run_sha256(rankings: dict[str, Ranking], name: str) -> str:
    """The SHA-256 of the bytes `write_run` would write, without writing them."""
    return _sha256(run_text(rankings, run_tag(name)))


# ---------------------------------------------------------------------------
# Reading any system's run.


#: The memory Arrow reads into: the C library's, which hands a large freed block
#: back at once, where Arrow's default pool keeps it for reuse (and the peak of
#: reading a run with it).
_POOL = pa.system_memory_pool()
#: Bytes of a file Arrow's reader parses at a time: a few blocks are held at once.
_BLOCK = 1 << 18

# Arrow and NumPy meet through the buffers alone: pyarrow's own conversions
# (pa.array, to_numpy) import pandas first, half a second or more of a comparison.


def _numpy(values: pa.Array | pa.ChunkedArray, dtype: type) -> np.ndarray:
    """A null-free Arrow array (or chunks) of fixed-width values, as NumPy's."""
    chunks = values.chunks if isinstance(values, pa.ChunkedArray) else [values]
    parts: list[np.ndarray] = [np.frombuffer(c.buffers()[1], dtype=dtype)[c.offset:c.offset + len(c)] for c in chunks]
    return parts[0] if len(parts) == 1 else np.concatenate(parts) if parts else np.empty(0, dtype=dtype)


def _arrow_ints(values: np.ndarray) -> pa.Array:
    values = np.ascontiguousarray(values, dtype=np.int64)
    return pa.Array.from_buffers(pa.int64(), len(values), [None, pa.py_buffer(values)])


def _arrow_strings(names: list[str]) -> pa.Array:
    data = "".join(names).encode()
    # In ASCII a name's bytes are its characters.
    lengths = map(len, names) if len(data) == sum(map(len, names)) else (len(n.encode()) for n in names)
    offsets = np.zeros(len(names) + 1, dtype=np.int32)
    offsets[1:] = np.fromiter(lengths, dtype=np.int32, count=len(names))
    np.cumsum(offsets, out=offsets)
    return pa.StringArray.from_buffers(len(names), pa.py_buffer(offsets), pa.py_buffer(data))


class Names:
    """Document names as small integers, shared by the files read together
    (two runs and their qrels), so that a document is the same number in each.
    Held as one Arrow string array and numbered by Arrow's hash tables, so that
    a run of a million lines makes no Python string per line."""

    def __init__(self) -> None:
        self.text: pa.Array = _arrow_strings([])  #: every name, by its number

    def codes_of_each(self, columns: list[pa.Array | pa.ChunkedArray]) -> list[np.ndarray]:
        """The number of each name of each Arrow array, numbering new ones in the
        order met. The known names go first into one hash table, so that they
        keep their numbers; every name is hashed once, in one pass."""
        chunks = [self.text]
        for column in columns:
            chunks.extend(column.chunks if isinstance(column, pa.ChunkedArray) else [column])
        encoded = pc.dictionary_encode(pa.chunked_array(chunks, pa.string()), memory_pool=_POOL).chunks  # chunked anew
        codes = _numpy(pa.chunked_array([c.indices for c in encoded], pa.int32()), np.int32)
        ends = np.cumsum([len(self.text), *map(len, columns)])
        self.text = encoded[0].dictionary if encoded else self.text
        return np.split(codes, ends)[1:-1]

    def codes_of(self, names: pa.Array | pa.ChunkedArray) -> np.ndarray:
        """The number of each of an Arrow array of names, numbering new ones."""
        return self.codes_of_each([names])[0]

    def codes(self, names: list[str]) -> np.ndarray:
        return self.codes_of(_arrow_strings(names))

    def lookup(self, names: list[str]) -> np.ndarray:
        """The number of each name, -1 for a name not met. Few names (a qrels
        file's) against many: the few make the hash table, the many probe it."""
        wanted = pc.dictionary_encode(_arrow_strings(names))
        at = pc.index_in(self.text, value_set=wanted.dictionary)  # null for a name not wanted
        met = np.ones(len(at), dtype=bool) if at.buffers()[0] is None else np.unpackbits(
            np.frombuffer(at.buffers()[0], dtype=np.uint8), bitorder="little")[at.offset:at.offset + len(at)].view(bool)
        known = np.full(len(wanted.dictionary), -1, dtype=np.int32)
        known[_numpy(at, np.int32)[met]] = np.flatnonzero(met)
        out: np.ndarray = known[_numpy(wanted.indices, np.int32)]
        return out

    def name(self, code: int) -> str:
        return str(self.text[code].as_py())

    def names(self, codes: np.ndarray) -> list[str]:
        out: list[str] = self.of(codes).to_pylist()
        return out

    def of(self, codes: np.ndarray) -> pa.Array:
        """The names of `codes`, as an Arrow array another `Names` can number."""
        return self.text.take(_arrow_ints(codes))

    def byte_order(self, codes: np.ndarray) -> np.ndarray:
        """Where each of `codes` (distinct) comes when their names are sorted by
        their UTF-8 bytes: code-point order, strcmp's."""
        sort = _numpy(pc.array_sort_indices(self.of(codes)), np.uint64)
        place = np.empty(len(codes), dtype=np.int64)
        place[sort] = np.arange(len(codes))
        return place

    def __len__(self) -> int:
        return len(self.text)

    @classmethod
    def distinct(cls, names: list[str]) -> Names:
        """Names known to be distinct, numbered by their place: no hash table is made."""
        out = cls()
        out.text = _arrow_strings(names)
        return out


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
    #: qid -> what the ranking leaves out of its last tie group, where it holds
    #: every score; a ranking read from a file cannot see past its last line.
    unlisted: dict[str, Unlisted] | None = None

    @classmethod
    def of(cls, rankings: dict[str, Ranking], names: Names | None = None,
           unlisted: dict[str, Unlisted] | None = None) -> Ranked:
        names = Names() if names is None else names
        flat = [entry for ranking in rankings.values() for entry in ranking]
        bounds = np.cumsum([0, *(len(r) for r in rankings.values())], dtype=np.int64)
        return cls(list(rankings), bounds, names.codes([d for d, _ in flat]),
                   np.array([s for _, s in flat], dtype=np.float64), names, unlisted=unlisted)

    @property
    def rankings(self) -> dict[str, Ranking]:
        name = self.names.text.to_pylist()
        docs, scores = self.docs.tolist(), self.scores.tolist()
        return {qid: [(name[d], s) for d, s in zip(docs[lo:hi], scores[lo:hi])]
                for qid, lo, hi in zip(self.qids, self.bounds[:-1].tolist(), self.bounds[1:].tolist())}

    def query_index(self) -> np.ndarray:
        """The index into `qids` of every document's query."""
        return np.repeat(np.arange(len(self.qids), dtype=np.int32), np.diff(self.bounds))

    def in_trec_eval_order(self: R, ties: str) -> R:
        """Put in one of trec_eval's orders (`ties`): by score as it reads
        them, equal ones in reverse document-name order; code-point order is
        the byte order of UTF-8, strcmp's."""
        present = np.unique(self.docs)
        by_name = np.empty(len(self.names), dtype=np.int64)
        by_name[present] = self.names.byte_order(present)
        order = np.lexsort((-by_name[self.docs], -tie_scores(self.scores, ties), self.query_index()))
        return replace(self, docs=self.docs[order], scores=self.scores[order], ties=ties)

    def tie_scores(self) -> np.ndarray:
        """The scores as its order reads them: documents tie where these are equal."""
        return tie_scores(self.scores, self.ties)


#: The orders a run's equal scores can be taken in, and what each is: the
#: file's (or, for an evaluation's rankings, the module's), or trec_eval's.
#: trec_eval 9.0.8 made its scores doubles; up to 9.0.7 it read them as 32-bit
#: floats, so that scores which differ beyond a float's precision tie there,
#: as they do in pytrec-eval-terrier (0.5.x, which ir-measures installs).
TIES = {
    "file": "by score, descending; equal scores in the order the file lists them",
    "trec_eval": "by score, descending; equal scores in reverse document-name order, as trec_eval ranks them "
                 "since 9.0.8 (scores read as doubles)",
    "trec_eval-float": "by score read as a 32-bit float, descending; equal ones in reverse document-name order, "
                       "as trec_eval up to 9.0.7 and pytrec-eval-terrier 0.5 rank them",
}
#: The order taken unless another is asked for.
DEFAULT_TIES = "file"

R = TypeVar("R", bound=Ranked)


def tie_scores(scores: np.ndarray, ties: str) -> np.ndarray:
    """`scores` as the order `ties` reads them."""
    return scores.astype(np.float32) if ties == "trec_eval-float" else scores


def ordered(ranked: R, ties: str) -> R:
    if ties == ranked.ties:
        return ranked
    if ties == "file":
        raise ValueError(f"rankings in {ranked.ties} order cannot be put back in {ties} order")
    return ranked.in_trec_eval_order(ties)


def natural_order(qids: Iterable[str]) -> list[str]:
    """Query identifiers in the order people number them, whatever order an
    input gives them in: runs of digits by their value (2 before 10), the rest
    by code point, and identifiers that read alike (07, 7) by code point."""
    def key(qid: str) -> tuple[list[tuple[int, int, str]], str]:
        parts = re.split(r"([0-9]+)", qid)
        return [(0, int(part), "") if n % 2 else (1, 0, part) for n, part in enumerate(parts)], qid
    return sorted(set(qids), key=key)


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
    plain: bool  #: ASCII whose only white space is spaces, tabs and line ends, not blank, no \r alone
    tabs: bool
    spaces: bool
    size: int  #: bytes of the text, unpacked


def open_text(path: Path, packed: bool) -> IO[bytes]:
    return cast(IO[bytes], gzip.open(path, "rb")) if packed else open(path, "rb")


#: Bytes that str.split() or str.splitlines() take as white space or a line
#: break and a CSV reader takes as text (and NUL): a file with any goes line by line.
_ODD_BYTES = b"\0\v\f\x1c\x1d\x1e\x1f"


def survey(path: Path, what: str) -> Survey:
    """Read a file once in pieces (a packed one twice: as stored, and unpacked),
    without holding it whole."""
    digest = hashlib.sha256()
    plain, tabs, spaces, solid = True, False, False, False
    size = 0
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
                plain = plain and piece.isascii() and len(piece.translate(None, _ODD_BYTES)) == len(piece)
                tabs = tabs or b"\t" in piece
                spaces = spaces or b" " in piece
                solid = solid or bool(piece.strip())
                if last_cr and not piece.startswith(b"\n"):
                    lone_cr += 1
                if b"\r" in piece:
                    lone_cr += piece.count(b"\r") - piece.count(b"\r\n") - piece.endswith(b"\r")
                last_cr = piece.endswith(b"\r")
                size += len(piece)
            lone_cr += last_cr
    except (EOFError, zlib.error, gzip.BadGzipFile) as e:
        raise InputError(NOT_GZIP.format(what=what, path=path, reason=e)) from None
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror or e}") from None
    return Survey(digest.hexdigest(), packed, plain and solid and not lone_cr, tabs, spaces, size)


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


def separated_by(line: str) -> str:
    """What separates a line's columns, as `chunked_columns` counts it: "spaces",
    "tabs", or "spaces and tabs"."""
    gaps = {g for g in line.strip() if g in " \t"}
    return " and ".join(sorted({"\t": "tabs", " ": "spaces"}[g] for g in gaps)) or "spaces"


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
    docids: pa.Array | pa.ChunkedArray  #: not yet numbered: the files read together are numbered at once
    scores: np.ndarray
    ranks: np.ndarray  #: the rank column's integer, -1 where it is not one
    tags: list[str]
    separators: dict[str, int]  #: "spaces", "tabs", "spaces and tabs" -> lines


_RUN_COLUMNS = ("qid", "q0", "docid", "rank", "score", "tag")
#: Six columns of a byte each, their five separators and the line's end.
_SHORTEST_LINE = 12
#: A rank column longer than this is no place in any run that fits in memory
#: (and the ranks fit in an int32).
_RANK_DIGITS = 9


def _batches(path: Path, found: Survey, delimiter: str) -> Iterator[pa.RecordBatch]:
    """The file as Arrow's CSV reader takes it, a block at a time (so that the
    text columns of a million lines are never held all at once): every column
    text but the score, no quoting, no value read as missing, on this thread
    alone."""
    types = {name: pa.float64() if name == "score" else pa.string() for name in _RUN_COLUMNS}
    try:
        with pa.input_stream(str(path), compression="gzip" if found.packed else None) as source:
            yield from pa_csv.open_csv(
                source,
                read_options=pa_csv.ReadOptions(column_names=list(_RUN_COLUMNS), use_threads=False, block_size=_BLOCK),
                parse_options=pa_csv.ParseOptions(delimiter=delimiter, quote_char=False, ignore_empty_lines=True),
                convert_options=pa_csv.ConvertOptions(column_types=types, null_values=[], strings_can_be_null=False,
                                                      quoted_strings_can_be_null=False),
                memory_pool=_POOL,
            )
    except pa.ArrowInvalid:
        raise Irregular from None  # a line of another width, or a score that is not a number


def _has_empty(text: pa.Array) -> bool:
    """Whether a string column holds an empty string: two of its offsets equal."""
    offsets = np.frombuffer(text.buffers()[1], dtype=np.int32)[text.offset:text.offset + len(text) + 1]
    return bool((offsets[1:] == offsets[:-1]).any())


def _rank(text: str) -> int:
    """The rank column's integer, -1 where it is not digits only (or too long to
    be any place)."""
    return int(text) if text.isascii() and text.isdecimal() and len(text) <= _RANK_DIGITS else -1


def _ranks(rank_text: pa.Array) -> np.ndarray:
    """`_rank` of each, by Arrow's integer parser where every one is digits only."""
    if (pc.all(pc.ascii_is_decimal(rank_text, memory_pool=_POOL)).as_py()
            and pc.max(pc.binary_length(rank_text, memory_pool=_POOL)).as_py() <= _RANK_DIGITS):
        return _numpy(pc.cast(rank_text, pa.int32(), memory_pool=_POOL), np.int32)
    return np.array([_rank(text) for text in rank_text.to_pylist()], dtype=np.int32)


def _bulk_lines(path: Path, found: Survey) -> _Lines:
    """Arrow's C++ reader, on files whose columns it splits as str.split() does:
    one separator, spaces or tabs, one to a gap. Anything it would read
    otherwise than the line scan goes to the line scan."""
    if not found.plain or (found.tabs and found.spaces):
        raise Irregular  # beyond ASCII, a \r alone, both separators: the line scan's white space and lines are the rule
    qcode: dict[str, int] = {}
    tags: dict[str, None] = {}
    # Filled in place, a block at a time: no copy of a column at the end, and
    # no lasting holes in the heap where the blocks' pieces were. Sized for the
    # most lines the text can hold, then cut to the lines read, in place.
    most = (found.size + 1) // _SHORTEST_LINE
    query = np.empty(most, dtype=np.int32)
    scores = np.empty(most, dtype=np.float64)
    ranks = np.empty(most, dtype=np.int32)
    docids: list[pa.Array] = []
    n = 0
    for batch in _batches(path, found, "\t" if found.tabs else " "):
        if any(_has_empty(batch.column(name)) for name in _RUN_COLUMNS if name != "score"):
            raise Irregular  # two separators in a row, or one at either end of a line: str.split() counts otherwise
        at = slice(n, n + batch.num_rows)
        scores[at] = _numpy(batch.column("score"), np.float64)
        if not np.isfinite(scores[at]).all():
            raise Irregular  # "nan" or "inf": the line scan names the line
        queries = pc.dictionary_encode(batch.column("qid"), memory_pool=_POOL)
        for qid in queries.dictionary.to_pylist():
            qcode.setdefault(qid, len(qcode))
        query[at] = np.array([qcode[q] for q in queries.dictionary.to_pylist()], dtype=np.int32)[
            _numpy(queries.indices, np.int32)]
        tags.update(dict.fromkeys(pc.unique(batch.column("tag"), memory_pool=_POOL).to_pylist()))
        ranks[at] = _ranks(batch.column("rank"))
        docids.append(batch.column("docid"))
        n += batch.num_rows
    if not n:
        raise Irregular  # no run line: the line scan says so
    for column in (query, scores, ranks):
        column.resize(n, refcheck=False)  # no view of them is left
    separators = {"tabs" if found.tabs else "spaces": n}
    names = pa.concat_arrays(docids, memory_pool=_POOL)
    return _Lines(list(qcode), query, names, scores, ranks, list(tags), separators)


def _scanned_lines(text: str, path: Path) -> _Lines:
    """Line by line: where the bulk reader stops, this says which line is wrong."""
    qcode: dict[str, int] = {}
    query: list[int] = []
    docids: list[str] = []
    scores: list[float] = []
    ranks: list[int] = []
    first_line: dict[tuple[str, str], int] = {}
    tags: dict[str, None] = {}
    separators: dict[str, int] = {}
    for line, raw in enumerate(text.split("\n"), 1):  # lines as the bulk reader takes them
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
        ranks.append(_rank(rank))
        tags[tag] = None
        kind = separated_by(raw)
        separators[kind] = separators.get(kind, 0) + 1
    return _Lines(list(qcode), np.array(query, dtype=np.int32), _arrow_strings(docids),
                  np.array(scores, dtype=np.float64), np.array(ranks, dtype=np.int32), list(tags), separators)


def _score(text: str, path: Path, line: int) -> float:
    # Python's float() would also take "nan", "inf" and "1_0"; a run's order needs a number.
    value = float(text) if _NUMBER.fullmatch(text) else float("nan")
    if not np.isfinite(value):
        raise InputError(RUN_SCORE.format(path=path, line=line, value=text))
    return value


def _scanned(path: Path) -> _Lines:
    return _scanned_lines(decoded(read_data(path, "run file")[0], path, "run file"), path)


def _lines(path: Path) -> tuple[Survey, _Lines]:
    found = survey(path, "run file")
    try:
        lines = _bulk_lines(path, found)
    except Irregular:
        lines = _scanned(path)
    if not lines.qids:
        raise InputError(RUN_EMPTY.format(path=path))
    return found, lines


@dataclass
class _Ranked:
    """A run file read and put in its order, its names not yet numbered."""

    found: Survey
    qids: list[str]
    bounds: np.ndarray
    order: np.ndarray | None  #: the line of each place, in file order; None for a file already in order
    scores: np.ndarray  #: by place
    docids: pa.Array | pa.ChunkedArray  #: in file order
    tags: list[str]
    notes: dict[str, str]


def _ranked(path: Path) -> _Ranked:
    """A run file in its order, its rank column and query numbers gone before
    the names of the files read together are numbered."""
    found, lines = _lines(path)
    # Stable: equal scores keep the file's order. A file in order needs no sort, nor a copy.
    query, scores, ranks = lines.query, lines.scores, lines.ranks
    in_order = bool((np.diff(query) >= 0).all() and ((scores[1:] <= scores[:-1]) | (query[1:] != query[:-1])).all())
    order = None if in_order else np.lexsort((-scores, query))
    if order is not None:
        query, scores, ranks = query[order], scores[order], ranks[order]
    bounds = np.searchsorted(query, np.arange(len(lines.qids) + 1))
    unsorted = 0
    if order is not None:
        same = query[1:] == query[:-1]
        moved = np.zeros(len(lines.qids), dtype=bool)
        moved[query[1:][same & (order[1:] < order[:-1])]] = True
        apart = order[bounds[1:] - 1] - order[bounds[:-1]] != np.diff(bounds) - 1
        unsorted = int(np.count_nonzero(moved | apart))
    place = np.arange(1, len(query) + 1)
    place -= bounds[query]
    misranked = int(np.count_nonzero(ranks != place))
    notes = {}
    if unsorted:
        notes["unsorted"] = RUN_NOTES["unsorted"].format(n=unsorted)
    if misranked:
        notes["ranks"] = RUN_NOTES["ranks"].format(n=misranked)
    if len(lines.separators) > 1:
        detail = ", ".join(f"{kind} on {n} lines" for kind, n in sorted(lines.separators.items()))
        notes["separators"] = RUN_NOTES["separators"].format(detail=detail)
    return _Ranked(found, lines.qids, bounds.astype(np.int64), order, scores, lines.docids, lines.tags, notes)


def read_run(path: Path, names: Names | None = None) -> RunFile:
    return read_runs([path], names)[0]


def read_runs(paths: list[Path], names: Names | None = None) -> list[RunFile]:
    """Run files, gzip-packed or not, their document names numbered together,
    each with its queries in the order the file first names them, each ranked
    by score, descending, equal scores in file order."""
    names = Names() if names is None else names
    read = [_ranked(path) for path in paths]
    numbered = names.codes_of_each([r.docids for r in read])
    runs = []
    for path, r, codes in zip(paths, read, numbered):
        docs = codes if r.order is None else codes[r.order]
        query = np.repeat(np.arange(len(r.qids), dtype=np.int64), np.diff(r.bounds))
        key = np.sort(query << 32 | docs)
        if (key[1:] == key[:-1]).any():
            _scanned(path)  # a document listed twice: the line scan names the line
        del query, key
        runs.append(RunFile(r.qids, r.bounds, docs, r.scores, names, path=str(path), sha256=r.found.sha256,
                            tags=r.tags, notes=r.notes))
    return runs
