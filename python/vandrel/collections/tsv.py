"""Tab-separated values: `id text`, `id title text`, or the large document
collection's `id url title text`. Without a header: a first line that looks
like one (`id\ttitle\ttext`) is read as a document, with a note that says so,
unless it is asked to be skipped (`TSV_HEADERS`)."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

from vandrel.collections import Lines, Record, joined, read_lines
from vandrel.errors import InputError

TSV_COLUMNS = ("{path}:{line}: a collection line has 2, 3 or 4 tab-separated columns (id [url] [title] text), "
               "this one has {n}")
TSV_NO_ID = "{path}:{line}: the document id in the first column is empty"

#: What --tsv-header does with a TSV collection's first line: "keep" reads it
#: as a document, as every line (the default: a file without a header loses
#: nothing), "skip" passes it by as the header naming the columns.
KEEP_HEADER, SKIP_HEADER = "keep", "skip"
TSV_HEADERS = (KEEP_HEADER, SKIP_HEADER)
#: What a header names the first column, the document id.
ID_HEADINGS = ("id", "_id", "docid", "doc_id", "doc-id", "did", "pid", "corpus-id", "document_id")
TSV_HEADER_NOTE = ("the first line of {path}, {line!r}, looks like a header: it is read as document {id}; "
                   "--tsv-header skip skips it")


def looks_like_header(line: str) -> bool:
    """A first column that names the ids, and a word naming each other column."""
    first, *others = [column.strip() for column in line.split("\t")]
    return (first.lower() in ID_HEADINGS and 1 <= len(others) <= 3
            and all(column.replace("-", "_").isidentifier() for column in others))


def header_note(path: Path, encoding: str) -> str | None:
    """`TSV_HEADER_NOTE` when the file's first line looks like a header, else None."""
    try:
        first = next((raw for _, raw in read_lines(path, encoding, {}) if raw), "")
    except InputError:
        return None  # reading the collection says why it cannot be read
    if not looks_like_header(first):
        return None
    return TSV_HEADER_NOTE.format(path=path, line=first, id=first.split("\t")[0].strip())


def after_header(lines: Lines) -> Lines:
    """The lines after the first that is not empty: the one a header stands on."""
    skipped = False
    for number, raw in lines:
        if skipped or not raw:
            yield number, raw
        else:
            skipped = True


def documents(path: Path, lines: Lines) -> Iterator[Record]:
    for line, raw in lines:
        if not raw:
            continue
        columns = raw.split("\t")
        if len(columns) not in (2, 3, 4):
            raise InputError(TSV_COLUMNS.format(path=path, line=line, n=len(columns)))
        docid = columns[0].strip()
        if not docid:
            raise InputError(TSV_NO_ID.format(path=path, line=line))
        title = columns[-2] if len(columns) > 2 else ""
        yield Record(docid, title, joined(title, columns[-1]), f"{path}:{line}")
