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
TREC_ELEMENT_NOT_CLOSED = "{path}:{line}: the <{name}> that begins here is never closed by </{name}>"

_OPEN = re.compile(r"^\s*<DOC>", re.IGNORECASE)
_CLOSE = re.compile(r"</DOC>\s*$", re.IGNORECASE)
# Each pattern is tried only where it can match, so that a block is read in
# time linear in its length: the lazy element and DOCNO patterns only where
# their opening tag stands (`_elements`, `_docno`), the tag pattern only up to
# the last '>' (`plain`). Tried everywhere, a tag never closed made each of
# them scan the rest of the block again from every later position.
_DOCNO_OPEN = re.compile(r"<DOCNO>", re.IGNORECASE)
_DOCNO = re.compile(r"<DOCNO>(.*?)</DOCNO>", re.IGNORECASE | re.DOTALL)
_ELEMENT_OPEN = re.compile(rf"<({'|'.join(TEXT_ELEMENTS)})\b[^>]*>", re.IGNORECASE)
_ELEMENT = re.compile(rf"<({'|'.join(TEXT_ELEMENTS)})\b[^>]*>(.*?)</\1\s*>", re.IGNORECASE | re.DOTALL)
_TAG = re.compile(r"<[^>]*>")


def plain(sgml: str) -> str:
    """An element's content as text: tags gone, entities decoded."""
    end = sgml.rfind(">") + 1
    if sgml.rfind("<") >= end:  # after the last '>' no '<' opens a tag
        return html.unescape(_TAG.sub(" ", sgml[:end]) + sgml[end:])
    return html.unescape(_TAG.sub(" ", sgml))


def _docno(block: str) -> str | None:
    """The content of the first <DOCNO> element. Where the first <DOCNO> is
    never closed, no later one is."""
    opening = _DOCNO_OPEN.search(block)
    match = _DOCNO.match(block, opening.start()) if opening else None
    return match.group(1) if match else None


def _elements(path: Path, line: int, block: str) -> list[tuple[str, str]]:
    """(name, content) of each text element, in block order; one opened
    outside every other and never closed is an error naming its line. An
    element ends at the first closing tag of its name: elements of that name
    inside it are part of its content."""
    found = []
    at, end = 0, block.rfind(">") + 1  # an opening tag ends in '>'
    while opening := _ELEMENT_OPEN.search(block, at, end):
        match = _ELEMENT.match(block, opening.start())
        if match is None:
            raise InputError(TREC_ELEMENT_NOT_CLOSED.format(
                path=path, line=line + block.count("\n", 0, opening.start()), name=opening.group(1)))
        found.append((match.group(1), match.group(2)))
        at = match.end()
    return found


def document(path: Path, line: int, block: str) -> Record:
    content = _docno(block)
    docid = normalise(plain(content)) if content is not None else ""
    if not docid:
        raise InputError(TREC_NO_DOCNO.format(path=path, line=line))
    parts = [(name.upper(), plain(content)) for name, content in _elements(path, line, block)]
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
