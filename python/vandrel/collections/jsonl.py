"""JSON Lines, BEIR's layout: one object per line, `_id` (or `id`, `docid`),
an optional `title`, and `text`."""

from __future__ import annotations

import json
import re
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
JSONL_SURROGATE = "{path}:{line}: a string holds a lone surrogate ({escape}), which is no character"
#: Why a line that JSON's grammar allows is still not read.
TOO_DEEP = "nested too deep to read"
TOO_LONG_A_NUMBER = "a number too long to read"

# A surrogate can only come from an escape (\ud800): `read_lines` refuses text
# that decodes to one. Lines without such an escape, nearly all, are not walked.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")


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
        except RecursionError:
            raise InputError(JSONL_NOT_JSON.format(path=path, line=line, reason=TOO_DEEP)) from None
        except ValueError:  # more digits than Python turns into an int
            raise InputError(JSONL_NOT_JSON.format(path=path, line=line, reason=TOO_LONG_A_NUMBER)) from None
        if _SURROGATE_ESCAPE.search(raw) and (lone := _lone_surrogate(obj)) is not None:
            raise InputError(JSONL_SURROGATE.format(path=path, line=line, escape=f"\\u{ord(lone):04x}"))
        if not isinstance(obj, dict):
            raise InputError(JSONL_NOT_JSON.format(path=path, line=line, reason=f"a JSON {type(obj).__name__}"))
        name = next((name for name in ID_FIELDS if obj.get(name) not in (None, "")), None)
        if name is None:
            raise InputError(JSONL_NO_ID.format(path=path, line=line))
        yield line, obj, field(obj, name, path, line)


def _lone_surrogate(value: Any) -> str | None:
    """The first lone surrogate of any string in a parsed value, keys too; it
    could be written to no file. Walked without recursion: json.loads nests
    as deep as the interpreter lets it."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            stack.extend(item)
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, str):
            try:
                item.encode("utf-8")
            except UnicodeEncodeError as e:
                return item[e.start]
    return None


def documents(path: Path, lines: Lines) -> Iterator[Record]:
    for line, obj, docid in objects(path, lines):
        title = field(obj, "title", path, line, "")
        yield Record(docid, title, joined(title, field(obj, "text", path, line)), f"{path}:{line}")
