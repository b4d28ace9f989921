"""A dataset of the `ir_datasets` package (the `datasets` extra), by its id:
documents, queries and judgements as that package gives them."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from vandrel.collections import Record, joined, normalise, unique
from vandrel.errors import InputError, MissingExtra

DATASET_UNKNOWN = "unknown dataset {name!r} ({reason})"
DATASET_LACKS = "dataset {name} has no {what}"
#: The fields that hold a document's or a query's body, in the order looked for.
BODY_FIELDS = ("text", "body", "title")


def load(name: str) -> Any:
    try:
        import ir_datasets
    except ImportError:
        raise MissingExtra("--dataset", "ir_datasets", "datasets") from None
    try:
        return ir_datasets.load(name)
    except KeyError as e:
        raise InputError(DATASET_UNKNOWN.format(name=name, reason=e)) from None


def _body(item: Any) -> str:
    return next((str(getattr(item, f)) for f in BODY_FIELDS if getattr(item, f, None)), "")


def _require(dataset: Any, name: str, what: str) -> None:
    if not getattr(dataset, f"has_{what}")():
        raise InputError(DATASET_LACKS.format(name=name, what=what))


def documents(name: str) -> Iterator[tuple[str, str, str]]:
    """(id, title, normalised text) of each document."""
    dataset = load(name)
    _require(dataset, name, "docs")

    def records() -> Iterator[Record]:
        for place, doc in enumerate(dataset.docs_iter(), 1):
            title = str(getattr(doc, "title", "") or "")
            body = str(getattr(doc, "text", None) or getattr(doc, "body", None) or "")
            yield Record(str(doc.doc_id), title, joined(title, body), f"{name} document {place}")

    count = 0
    for record in unique(records()):
        count += 1
        yield record.id, normalise(record.title), normalise(record.text)
    if not count:
        raise InputError(DATASET_LACKS.format(name=name, what="documents"))


def queries(name: str) -> list[tuple[str, str]]:
    """(id, text) of each query."""
    dataset = load(name)
    _require(dataset, name, "queries")
    return [(str(q.query_id), normalise(_body(q))) for q in dataset.queries_iter()]


def qrels(name: str) -> list[tuple[str, str, int]]:
    """(query id, document id, relevance) of each judgement."""
    dataset = load(name)
    _require(dataset, name, "qrels")
    return [(str(q.query_id), str(q.doc_id), int(q.relevance)) for q in dataset.qrels_iter()]
