"""The queries of a run and their sparse vectors."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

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
#: A queries file that does not decode, and where to turn.
QUERIES_NOT_TEXT = "cannot read queries file {path}: not {encoding} text (--encoding NAME reads it in another encoding)"


class Queries(NamedTuple):
    ids: list[str]  #: as run files and qrels name them
    texts: list[str]


def numbered(count: int) -> list[str]:
    """The identifiers of queries that name none: their places, from 1."""
    return [str(n) for n in range(1, count + 1)]


def load_queries(path: Path, encoding: str = "utf-8") -> Queries:
    """One query per line; blank lines are skipped. A line `qid<TAB>text` names
    its query, as the topics files of TREC collections do; any other line is
    numbered by its place among the queries (1, 2, ...)."""
    try:
        text = path.read_text(encoding=encoding)
    except UnicodeDecodeError:
        raise InputError(QUERIES_NOT_TEXT.format(path=path, encoding=encoding)) from None
    except OSError as e:
        raise InputError(f"cannot read queries file {path}: {e.strerror or e}") from None
    # A byte-order mark (editors on Windows write one) is no part of the first query.
    text = text.removeprefix("\ufeff")
    ids: list[str] = []
    texts: list[str] = []
    line_of: dict[str, int] = {}
    for line, raw in enumerate(text.splitlines(), 1):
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
            qid, query = str(len(texts) + 1), raw.strip()
        if qid in line_of:
            raise InputError(QUERY_ID_TWICE.format(path=path, line=line, qid=qid, first=line_of[qid]))
        line_of[qid] = line
        ids.append(qid)
        texts.append(query)
    if not texts:
        raise InputError(f"queries file has no queries: {path}")
    return Queries(ids, texts)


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
