"""Test collections as they come: one file of many documents (JSON Lines,
TSV, TREC SGML), gzipped or not, or a folder of TREC SGML files.

Each format has one reader (`jsonl`, `tsv`, `trec`) of one shape: it takes the
lines of a file and yields a `Record` per document, in file order. This module
opens the files, tells their format, and turns the records into the documents
of a run: ids checked, text normalised, every file's SHA-256 taken on the way.
The bytes of a file are read once, as a stream, never held whole.
"""

from __future__ import annotations

import codecs
import gzip
import hashlib
import io
import re
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, NamedTuple

from vandrel.errors import InputError


class Record(NamedTuple):
    """One document of a collection, as its file gives it."""

    id: str
    title: str  #: "" when the collection gives none
    text: str  #: the title and the body as the format joins them, not yet normalised
    where: str  #: what an error names it by: "file:line", or the file and DOCNO


#: A file's decoded lines, numbered from 1, without their line ends.
Lines = Iterator[tuple[int, str]]
#: Called as progress(done, total) as files are read.
Progress = Callable[[int, int], None]
#: A reader: a file's name (for errors) and its lines -> its documents.
Reader = Callable[[Path, Lines], Iterator[Record]]

#: The formats a collection file can have, by the name --corpus-format takes.
FORMATS = ("jsonl", "tsv", "trec")
#: The suffix that names a format, before any ".gz".
SUFFIXES = {".jsonl": "jsonl", ".tsv": "tsv"}
#: How a TREC SGML file begins.
TREC_START = "<DOC>"

COLLECTION_NOT_FOUND = "collection not found: {path}"
COLLECTION_UNREADABLE = "cannot read collection file {path}: {reason}"
COLLECTION_UNDECODABLE = "{path}:{line}: not {encoding} text"
COLLECTION_TRUNCATED = "{path}: the gzip stream is truncated or damaged ({reason})"
COLLECTION_EMPTY = "collection {path} has no documents"
COLLECTION_ID_TWICE = "{where}: document id {id} is that of an earlier document"
COLLECTION_UNKNOWN_FORMAT = (
    "corpus path is not a folder: {path}, nor a collection file (.jsonl, .tsv, either gzipped, or TREC SGML "
    "beginning with <DOC>); --corpus-format names the format of one"
)
COLLECTION_FOLDER_FORMAT = "--corpus-format {format} names the format of one file; {path} is a folder"
COLLECTION_NOT_TREC = "{path} does not begin with <DOC>, as every file of a TREC SGML folder must"


def normalise(text: str) -> str:
    """Every run of white space one space, none at the ends: the same text is
    the same string whichever format carried it."""
    return " ".join(text.split())


def joined(title: str, text: str) -> str:
    """A document's text: its title and its body, one space apart when it has a title."""
    return f"{title} {text}" if title else text


class _Hashed(io.RawIOBase):
    """A binary file read through, its SHA-256 taken as the bytes pass: each
    byte is hashed once, however the reader above buffers it."""

    def __init__(self, raw: BinaryIO) -> None:
        self.raw = raw
        self.sha = hashlib.sha256()

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        n = self.raw.readinto(buffer)  # type: ignore[attr-defined]
        self.sha.update(memoryview(buffer)[:n])
        return int(n)

    def drain(self) -> str:
        """The SHA-256 of the whole file, what is left of it read first."""
        while self.raw.read(1 << 20):
            pass
        return self.sha.hexdigest()


def _open(path: Path) -> tuple[_Hashed, io.BufferedIOBase]:
    """The file's byte stream, decompressed for a .gz, and what hashes it."""
    try:
        raw = path.open("rb")
    except OSError as e:
        raise InputError(COLLECTION_UNREADABLE.format(path=path, reason=e.strerror or e)) from None
    hashed = _Hashed(raw)
    buffered = io.BufferedReader(hashed, 1 << 16)
    if path.suffix == ".gz":
        return hashed, gzip.GzipFile(fileobj=buffered, mode="rb")
    return hashed, buffered


#: Bytes of a file decoded at a time.
_CHUNK = 1 << 16
#: What no text holds, though a few codecs decode to it (UTF-7, unicode_escape):
#: no file could be written with it.
_SURROGATE = re.compile("[\ud800-\udfff]")


def read_lines(path: Path, encoding: str, sha256: dict[str, str]) -> Lines:
    """The decoded lines of a file, one at a time; once the last is read, the
    SHA-256 of its bytes goes into `sha256` under its path. A line that does not
    decode, or a damaged gzip stream, is an error naming the file.

    Lines end at the decoded "\n" alone, never at a byte: in UTF-16 the byte
    0x0A is half of many a character, and in EBCDIC no line end at all."""
    hashed, stream = _open(path)
    try:
        with hashed.raw, stream:
            yield from _lines(path, stream, encoding)
            digest = hashed.drain()
    except (EOFError, gzip.BadGzipFile, zlib.error) as e:
        raise InputError(COLLECTION_TRUNCATED.format(path=path, reason=e)) from None
    except OSError as e:
        raise InputError(COLLECTION_UNREADABLE.format(path=path, reason=e.strerror or e)) from None
    sha256[str(path)] = digest


def _lines(path: Path, stream: io.BufferedIOBase, encoding: str) -> Lines:
    decoder = codecs.getincrementaldecoder(encoding)()
    number = 0
    head: list[str] = []  #: the pieces of the line not yet ended
    while True:
        chunk = stream.read(_CHUNK)
        state = decoder.getstate()
        try:
            text = decoder.decode(chunk, final=not chunk)
        except UnicodeDecodeError:
            decoder.setstate(state)
            at = number + 1 + _lines_before_fault(decoder, chunk)
            raise InputError(COLLECTION_UNDECODABLE.format(path=path, line=at, encoding=encoding)) from None
        if lone := _SURROGATE.search(text):
            at = number + 1 + text.count("\n", 0, lone.start())
            raise InputError(COLLECTION_UNDECODABLE.format(path=path, line=at, encoding=encoding))
        pieces = text.split("\n")
        head.append(pieces[0])
        if len(pieces) > 1:
            pieces[0] = "".join(head)
            head = [pieces.pop()]
            yield from _numbered(number, pieces)
            number += len(pieces)
        if not chunk:
            break
    if last := "".join(head):
        yield from _numbered(number, [last])


def _numbered(before: int, lines: list[str]) -> Lines:
    """Lines after the first `before`, numbered, without their ends; a
    byte-order mark is no part of the first line's content."""
    if not before:
        lines[0] = lines[0].removeprefix("\ufeff")
    return zip(range(before + 1, before + 1 + len(lines)), [line.rstrip("\r\n") for line in lines])


def _lines_before_fault(decoder: codecs.IncrementalDecoder, chunk: bytes) -> int:
    """How many line ends `chunk` holds before the bytes that do not decode:
    fed a byte at a time, from the decoder's state before it."""
    ends = 0
    try:
        for at in range(len(chunk)):
            ends += decoder.decode(chunk[at:at + 1]).count("\n")
    except UnicodeDecodeError:
        pass
    return ends


def begins_like_trec(path: Path, encoding: str) -> bool:
    """Whether a file (decompressed, for a .gz) begins with <DOC>, after any
    white space or byte-order mark."""
    hashed, stream = _open(path)
    try:
        with hashed.raw, stream:
            head = stream.read(4096)
        # Not final: the head may end inside a character.
        text = codecs.getincrementaldecoder(encoding)().decode(head)
    except (EOFError, gzip.BadGzipFile, zlib.error, OSError, UnicodeDecodeError):
        return False
    return text.lstrip("\ufeff \t\r\n").upper().startswith(TREC_START)


def named_format(path: Path) -> str | None:
    """The format a file's name gives it, if any: "corpus.jsonl.gz" is JSON Lines."""
    return SUFFIXES.get((path.with_suffix("") if path.suffix == ".gz" else path).suffix)


def file_format(path: Path, encoding: str) -> str | None:
    """A file's format by its name, or by a leading <DOC>; None if neither tells."""
    return named_format(path) or ("trec" if begins_like_trec(path, encoding) else None)


def _folder_files(folder: Path) -> list[Path]:
    found = sorted(p for p in folder.rglob("*") if p.is_file())
    return [p for p in found if not any(part.startswith(".") for part in p.relative_to(folder).parts)]


def is_trec_folder(folder: Path, encoding: str) -> bool:
    """A folder is a TREC SGML collection when one of its files is; a folder of
    plain text files (none begins with <DOC>) is read one document per file."""
    return any(begins_like_trec(p, encoding) for p in _folder_files(folder))


def collection_files(path: Path, fmt: str | None, encoding: str) -> tuple[str, list[Path]]:
    """The format of the collection at `path` (`fmt` if given) and its files, in reading order."""
    if not path.exists():
        raise InputError(COLLECTION_NOT_FOUND.format(path=path))
    if path.is_dir():
        if fmt not in (None, "trec"):
            raise InputError(COLLECTION_FOLDER_FORMAT.format(format=fmt, path=path))
        files = _folder_files(path)
        for file in files:
            if not begins_like_trec(file, encoding):
                raise InputError(COLLECTION_NOT_TREC.format(path=file))
        return "trec", files
    found = fmt or file_format(path, encoding)
    if found is None:
        raise InputError(COLLECTION_UNKNOWN_FORMAT.format(path=path))
    return found, [path]


def readers() -> dict[str, Reader]:
    from vandrel.collections import jsonl, trec, tsv

    return {"jsonl": jsonl.documents, "tsv": tsv.documents, "trec": trec.documents}


def unique(items: Iterator[Record]) -> Iterator[Record]:
    """The records, each id checked against those before it. Only the ids are
    kept for that, not where each came from: a collection of millions of
    documents would hold as many places again."""
    seen: set[str] = set()
    for record in items:
        if record.id in seen:
            raise InputError(COLLECTION_ID_TWICE.format(where=record.where, id=record.id))
        seen.add(record.id)
        yield record


@dataclass(frozen=True)
class Opened:
    """A collection's documents and the files they came from."""

    format: str
    documents: list[tuple[str, str, str]]  #: (id, title, text), title and text normalised
    files: dict[str, str]  #: path -> SHA-256 of its bytes, in reading order


def read_collection(path: Path, fmt: str | None, encoding: str, progress: Progress | None = None,
                    skip_header: bool = False) -> Opened:
    """Every document of the collection at `path`, in file order; with
    `skip_header`, a TSV file's first line passed by."""
    from vandrel.collections.tsv import after_header

    found, files = collection_files(path, fmt, encoding)
    read = readers()[found]
    sha256: dict[str, str] = {}

    def every() -> Iterator[Record]:
        for done, file in enumerate(files, 1):
            lines = read_lines(file, encoding, sha256)
            yield from read(file, after_header(lines) if skip_header else lines)
            if progress:
                progress(done, len(files))

    documents = [(r.id, normalise(r.title), normalise(r.text)) for r in unique(every())]
    if not documents:
        raise InputError(COLLECTION_EMPTY.format(path=path))
    return Opened(found, documents, sha256)
