"""Tab-separated values without a header: `id text`, `id title text`, or the
large document collection's `id url title text`."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

from vandrel.collections import Lines, Record, joined
from vandrel.errors import InputError

TSV_COLUMNS = ("{path}:{line}: a collection line has 2, 3 or 4 tab-separated columns (id [url] [title] text), "
               "this one has {n}")
TSV_NO_ID = "{path}:{line}: the document id in the first column is empty"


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
