"""The queries of a run and their sparse vectors."""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from vandrel.collections import jsonl, normalise, read_lines
from vandrel.corpus import FittedCorpus
from vandrel.errors import InputError

#: What someone looking for the right standard-library function might type.
#: "yaml" is not in the standard library, so one query shows an unknown term.
DEFAULT_QUERIES: tuple[str, ...] = (
    "parse a JSON document into Python objects",
    "read a text file line by line",
    "compress data with gzip",
    "send an HTTP request and read the response",
    "convert a datetime to another time zone",
    "run a subprocess and capture its output",
    "match a regular expression at the start of a string",
    "create a temporary directory that is removed afterwards",
    "sort a list with a key function",
    "serialize Python objects to bytes with pickle",
    "wait for a thread to finish with a timeout",
    "load settings from a YAML or INI configuration file",
)


#: A word as a reader sees one; the tokenizer keeps only some of them as terms.
_WORD = re.compile(r"(?u)\b\w+\b")


#: Why a line of a queries file is refused.
QUERY_ID_EMPTY = "{path}:{line}: the query identifier before the tab is empty"
QUERY_ID_NOT_A_WORD = "{path}:{line}: a query identifier is one word, got {qid!r}"
QUERY_WITHOUT_TEXT = "{path}:{line}: query {qid} has no text after the tab"
QUERY_ID_TWICE = "{path}:{line}: query identifier {qid} is already that of line {first}"
QUERY_JSON_NO_TEXT = "{path}:{line}: query {qid} has no text"
TOPIC_NO_NUMBER = "{path}:{line}: the topic that begins here has no <num>"
TOPIC_WITHOUT_FIELD = "{path}:{line}: topic {qid} has no {field}"
TOPIC_NOT_CLOSED = "{path}:{line}: the <top> that begins here is never closed by </top>"
QUERIES_EMPTY = "queries file has no queries: {path}"
TOPIC_FIELD_NOT_TOPICS = "--topic-field chooses a field of TREC topics; {path} does not begin with <top>"

#: What --topic-field takes: the part of a TREC topic that is the query.
TOPIC_FIELDS = ("title", "desc", "narr", "title+desc")
_TOPIC_TAG = re.compile(r"<(num|title|desc|narr)>(.*?)(?=</?(?:num|title|desc|narr|top)>|\Z)",
                        re.IGNORECASE | re.DOTALL)
# The words older topics put before a field's text.
_TOPIC_LABEL = re.compile(r"^\s*(Number|Topic|Description|Narrative)\s*:", re.IGNORECASE)
#: A queries file that does not decode, and where to turn.
QUERIES_NOT_TEXT = "cannot read queries file {path}: not {encoding} text (--encoding NAME reads it in another encoding)"


class Queries(NamedTuple):
    ids: list[str]  #: as run files and qrels name them
    texts: list[str]


def numbered(count: int) -> list[str]:
    """The identifiers of queries that name none: their places, from 1."""
    return [str(n) for n in range(1, count + 1)]


def queries_format(path: Path) -> str:
    """"jsonl" by the name (BEIR's queries.jsonl), "topics" by a leading <top>,
    else "lines"."""
    if path.name.endswith((".jsonl", ".jsonl.gz")):
        return "jsonl"
    try:
        with path.open("rb") as f:
            head = f.read(4096)
    except OSError:
        return "lines"  # load_lines says why it cannot be read
    return "topics" if head.lstrip(b"\xef\xbb\xbf \t\r\n").lower().startswith(b"<top>") else "lines"


def load_queries(path: Path, encoding: str = "utf-8", topic_field: str | None = None) -> Queries:
    """The queries of a file of any of the formats `queries_format` tells apart;
    of TREC topics, `topic_field` (the title unless given)."""
    fmt = queries_format(path)
    if topic_field is not None and fmt != "topics":
        raise InputError(TOPIC_FIELD_NOT_TOPICS.format(path=path))
    if fmt == "jsonl":
        return _checked(path, _json_queries(path, encoding))
    if fmt == "topics":
        return _checked(path, _topics(path, encoding, topic_field or "title"))
    return load_lines(path, encoding)


def _checked(path: Path, numbered_queries: Iterator[tuple[int, str, str]]) -> Queries:
    """(line, id, text) as queries, each id once."""
    ids: list[str] = []
    texts: list[str] = []
    line_of: dict[str, int] = {}
    for line, qid, query in numbered_queries:
        if len(qid.split()) != 1:
            raise InputError(QUERY_ID_NOT_A_WORD.format(path=path, line=line, qid=qid))
        if qid in line_of:
            raise InputError(QUERY_ID_TWICE.format(path=path, line=line, qid=qid, first=line_of[qid]))
        line_of[qid] = line
        ids.append(qid)
        texts.append(query)
    if not texts:
        raise InputError(QUERIES_EMPTY.format(path=path))
    return Queries(ids, texts)


def _json_queries(path: Path, encoding: str) -> Iterator[tuple[int, str, str]]:
    """JSON Lines, BEIR's: `_id` and `text` (other fields are not read)."""
    for line, obj, qid in jsonl.objects(path, read_lines(path, encoding, {})):
        query = normalise(jsonl.field(obj, "text", path, line, ""))
        if not query:
            raise InputError(QUERY_JSON_NO_TEXT.format(path=path, line=line, qid=qid))
        yield line, qid, query


def _topics(path: Path, encoding: str, topic_field: str) -> Iterator[tuple[int, str, str]]:
    """TREC topics: `<top>` blocks of `<num>`, `<title>`, `<desc>` and `<narr>`,
    closed or not; the query is `topic_field`, its label ("Description:") left out."""
    block: list[str] | None = None
    start = 0
    for line, raw in read_lines(path, encoding, {}):
        lowered = raw.lower()
        if "<top>" in lowered:
            if block is not None:
                raise InputError(TOPIC_NOT_CLOSED.format(path=path, line=start))
            block, start = [], line
        if block is not None:
            block.append(raw)
        if "</top>" in lowered and block is not None:
            yield _topic(path, start, "\n".join(block), topic_field)
            block = None
    if block is not None:
        raise InputError(TOPIC_NOT_CLOSED.format(path=path, line=start))


def _topic(path: Path, line: int, block: str, topic_field: str) -> tuple[int, str, str]:
    fields: dict[str, str] = {}
    for tag, content in _TOPIC_TAG.findall(block):
        fields.setdefault(tag.lower(), normalise(_TOPIC_LABEL.sub("", content, count=1)))
    qid = fields.get("num", "")
    if not qid:
        raise InputError(TOPIC_NO_NUMBER.format(path=path, line=line))
    parts = []
    for name in topic_field.split("+"):
        if not fields.get(name):
            raise InputError(TOPIC_WITHOUT_FIELD.format(path=path, line=line, qid=qid, field=f"<{name}>"))
        parts.append(fields[name])
    return line, qid, " ".join(parts)


def load_lines(path: Path, encoding: str = "utf-8") -> Queries:
    """One query per line; blank lines are skipped. A line `qid<TAB>text` names
    its query, as the topics files of TREC collections do; any other line is
    numbered by its place among the queries (1, 2, ...)."""
    try:
        # Lines end at "\n" alone, as a collection's do: a U+2028, a form feed
        # or a carriage return inside a query is part of it.
        with path.open(encoding=encoding, newline="") as f:
            text = f.read()
        text.encode("utf-8")  # what UTF-7 or unicode_escape decode to a lone surrogate is no text
    except (UnicodeDecodeError, UnicodeEncodeError):
        raise InputError(QUERIES_NOT_TEXT.format(path=path, encoding=encoding)) from None
    except OSError as e:
        raise InputError(f"cannot read queries file {path}: {e.strerror or e}") from None
    # A byte-order mark (editors on Windows write one) is no part of the first query.
    return _checked(path, _lines(path, text.removeprefix("\ufeff")))


def _lines(path: Path, text: str) -> Iterator[tuple[int, str, str]]:
    count = 0
    for line, raw in enumerate(text.split("\n"), 1):
        if not raw.strip():
            continue
        qid, tab, rest = raw.partition("\t")
        if tab:
            qid, query = qid.strip(), rest.strip()
            if not qid:
                raise InputError(QUERY_ID_EMPTY.format(path=path, line=line))
            if len(qid.split()) > 1:
                raise InputError(QUERY_ID_NOT_A_WORD.format(path=path, line=line, qid=qid))
            if not query:
                raise InputError(QUERY_WITHOUT_TEXT.format(path=path, line=line, qid=qid))
        else:
            qid, query = str(count + 1), raw.strip()
        count += 1
        yield line, qid, query


@dataclass(frozen=True)
class EncodedQuery:
    text: str
    terms: list[str]  #: the distinct terms the corpus knows, in query order
    unknown: list[str]  #: the distinct terms it does not know, in query order; skipped
    dropped: list[str]  #: the distinct words the tokenizer drops (one letter long), in query order
    indices: npt.NDArray[np.int32]  #: ascending term identifiers
    values: npt.NDArray[np.float64]  #: their TF-IDF weights


def encode(corpus: FittedCorpus, text: str) -> EncodedQuery:
    """The query's TF-IDF vector under the corpus's fit, in canonical (ascending) form."""
    vocabulary = corpus.vectorizer.vocabulary_
    tokens = corpus.vectorizer.build_analyzer()(text)
    terms = [t for t in dict.fromkeys(tokens) if t in vocabulary]
    unknown = [t for t in dict.fromkeys(tokens) if t not in vocabulary]
    kept = set(tokens)
    words = _WORD.findall(corpus.vectorizer.build_preprocessor()(text))
    dropped = [w for w in dict.fromkeys(words) if w not in kept]
    row = corpus.vectorizer.transform([text]).tocsr()
    row.sort_indices()
    return EncodedQuery(
        text=text,
        terms=terms,
        unknown=unknown,
        dropped=dropped,
        indices=np.ascontiguousarray(row.indices, dtype=np.int32),
        values=np.ascontiguousarray(row.data, dtype=np.float64),
    )
