"""A TREC SGML document's id, title and text as the reader first took them:
each pattern tried at every position of the block. Quadratic on a tag never
closed, and plain: the definition the linear reader is held to. Where the
reader refuses an element opened outside every other and never closed, this
reads on, leaving it out; `unclosed` says where such an element opens."""

import html
import re

TITLE_ELEMENTS = ("HEADLINE", "TITLE", "HL")
TEXT_ELEMENTS = (*TITLE_ELEMENTS, "TEXT")

_DOCNO = re.compile(r"<DOCNO>(.*?)</DOCNO>", re.IGNORECASE | re.DOTALL)
_ELEMENT = re.compile(rf"<({'|'.join(TEXT_ELEMENTS)})\b[^>]*>(.*?)</\1\s*>", re.IGNORECASE | re.DOTALL)
_OPENING = re.compile(rf"<({'|'.join(TEXT_ELEMENTS)})\b[^>]*>", re.IGNORECASE)
_TAG = re.compile(r"<[^>]*>")


def plain(sgml):
    return html.unescape(_TAG.sub(" ", sgml))


def document(block):
    """(id, title, text), the id "" where the block has no <DOCNO>."""
    match = _DOCNO.search(block)
    docid = " ".join(plain(match.group(1)).split()) if match else ""
    parts = [(name.upper(), plain(content)) for name, content in _ELEMENT.findall(block)]
    title = next((text for name, text in parts if name in TITLE_ELEMENTS and text.strip()), "")
    return docid, title, " ".join(text for _, text in parts)


def unclosed(block):
    """Where the first opening tag of a text element outside every element
    lies, and the element's name as written; None where there is none."""
    inside = set()
    for match in _ELEMENT.finditer(block):
        inside.update(range(match.start(), match.end()))
    at = next((at for at in range(len(block)) if at not in inside and _OPENING.match(block, at)), None)
    return None if at is None else (at, _OPENING.match(block, at).group(1))
