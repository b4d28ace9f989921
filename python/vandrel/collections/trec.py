"""TREC SGML: `<DOC>` blocks, each with a `<DOCNO>`; the text is that of its
headline and text elements, in document order, tags removed and character
entities decoded. One document is held at a time."""

from __future__ import annotations

import html
import re
from collections.abc import Iterator
from pathlib import Path

from vandrel.collections import Lines, Record, normalise
from vandrel.errors import InputError

#: The elements whose text is a document's; the first three are its title.
TITLE_ELEMENTS = ("HEADLINE", "TITLE", "HL")
TEXT_ELEMENTS = (*TITLE_ELEMENTS, "TEXT")

TREC_NO_DOCNO = "{path}:{line}: the <DOC> that begins here has no <DOCNO>"
TREC_NOT_CLOSED = "{path}:{line}: the <DOC> that begins here is never closed by </DOC>"
TREC_OUTSIDE = "{path}:{line}: text outside a <DOC> block"

_OPEN = re.compile(r"^\s*<DOC>", re.IGNORECASE)
_CLOSE = re.compile(r"</DOC>\s*$", re.IGNORECASE)
_DOCNO = re.compile(r"<DOCNO>(.*?)</DOCNO>", re.IGNORECASE | re.DOTALL)
_ELEMENT = re.compile(rf"<({'|'.join(TEXT_ELEMENTS)})\b[^>]*>(.*?)</\1\s*>", re.IGNORECASE | re.DOTALL)
_TAG = re.compile(r"<[^>]*>")


def plain(sgml: str) -> str:
    """An element's content as text: tags gone, entities decoded."""
    return html.unescape(_TAG.sub(" ", sgml))


def document(path: Path, line: int, block: str) -> Record:
    match = _DOCNO.search(block)
    docid = normalise(plain(match.group(1))) if match else ""
    if not docid:
        raise InputError(TREC_NO_DOCNO.format(path=path, line=line))
    parts = [(name.upper(), plain(content)) for name, content in _ELEMENT.findall(block)]
    title = next((text for name, text in parts if name in TITLE_ELEMENTS and text.strip()), "")
    body = " ".join(text for _, text in parts)
    # The headline is already the start of the body: the title is not joined to it again.
    return Record(docid, title, body, f"{path} DOCNO {docid}")


def documents(path: Path, lines: Lines) -> Iterator[Record]:
    block: list[str] | None = None
    start = 0
    for line, raw in lines:
        if block is None:
            if _OPEN.match(raw):
                block, start = [], line
                raw = _OPEN.sub("", raw, count=1)
            elif raw.strip():
                raise InputError(TREC_OUTSIDE.format(path=path, line=line))
            else:
                continue
        if _CLOSE.search(raw):
            block.append(_CLOSE.sub("", raw))
            yield document(path, start, "\n".join(block))
            block = None
        elif _OPEN.match(raw):
            raise InputError(TREC_NOT_CLOSED.format(path=path, line=start))
        else:
            block.append(raw)
    if block is not None:
        raise InputError(TREC_NOT_CLOSED.format(path=path, line=start))
