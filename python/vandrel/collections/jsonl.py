"""JSON Lines, BEIR's layout: one object per line, `_id` (or `id`, `docid`),
an optional `title`, and `text`."""

from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from vandrel.collections import Lines, Record, joined
from vandrel.errors import InputError

#: Where an object's id may be, in the order looked for.
ID_FIELDS = ("_id", "id", "docid")

JSONL_NOT_JSON = "{path}:{line}: not a JSON object ({reason})"
JSONL_NO_ID = "{path}:{line}: the object has no id (_id, id or docid)"
JSONL_FIELD = "{path}:{line}: {field} must be a string, got {value}"


def field(obj: dict[str, Any], name: str, path: Path, line: int, default: str | None = None) -> str:
    """A string field of an object; a number id is read as its digits."""
    value = obj.get(name, default)
    if name in ID_FIELDS and isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    if not isinstance(value, str):
        raise InputError(JSONL_FIELD.format(path=path, line=line, field=name, value=json.dumps(value)[:40]))
    return value


def objects(path: Path, lines: Lines) -> Iterator[tuple[int, dict[str, Any], str]]:
    """Each non-blank line's object, its line number and its id."""
    for line, raw in lines:
        if not raw.strip():
            continue
        try:
            obj = json.loads(raw)
        except json.JSONDecodeError as e:
            raise InputError(JSONL_NOT_JSON.format(path=path, line=line, reason=e.msg)) from None
        if not isinstance(obj, dict):
            raise InputError(JSONL_NOT_JSON.format(path=path, line=line, reason=f"a JSON {type(obj).__name__}"))
        name = next((name for name in ID_FIELDS if obj.get(name) not in (None, "")), None)
        if name is None:
            raise InputError(JSONL_NO_ID.format(path=path, line=line))
        yield line, obj, field(obj, name, path, line)


def documents(path: Path, lines: Lines) -> Iterator[Record]:
    for line, obj, docid in objects(path, lines):
        title = field(obj, "title", path, line, "")
        yield Record(docid, title, joined(title, field(obj, "text", path, line)), f"{path}:{line}")
