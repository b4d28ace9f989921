"""Run manifests: what a run was given, what it found, and the digests that pin it down."""

from __future__ import annotations

import json
import os
import platform
import sys
import tempfile
from importlib import metadata
from pathlib import Path
from typing import Any

from vandrel.errors import InputError

FORMAT = "vandrel-run"
FORMAT_VERSION = 1

#: The sections a re-run must reproduce exactly. The others describe the
#: machine, the build and the clock, and may differ from run to run.
REPRODUCED = ("parameters", "corpus", "queries", "summary")


def _version(distribution: str) -> str | None:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def environment() -> dict[str, Any]:
    return {
        "python": platform.python_version(),
        "implementation": sys.implementation.name,
        "platform": platform.platform(),
        "machine": platform.machine(),
        "vandrel_native": _version("vandrel-native"),
        "numpy": _version("numpy"),
        "scikit_learn": _version("scikit-learn"),
        "scipy": _version("scipy"),
    }


def write(manifest: dict[str, Any], path: Path) -> None:
    """Write atomically, so that a failed run never leaves half a manifest behind."""
    text = json.dumps(manifest, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    folder = path.parent if str(path.parent) else Path(".")
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # as open() would have made it, not mkstemp's 0600
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except OSError as e:
        raise InputError(f"cannot write manifest {path}: {e.strerror or e}") from None


def load(path: Path) -> dict[str, Any]:
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{path} is not a vandrel run manifest (not UTF-8 text)") from None
    except OSError as e:
        raise InputError(f"cannot read manifest {path}: {e.strerror or e}") from None
    try:
        manifest = json.loads(text)
    except json.JSONDecodeError as e:
        raise InputError(f"{path} is not a vandrel run manifest (not JSON: {e.msg} at line {e.lineno})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise InputError(f"{path} is not a vandrel run manifest (no \"format\": \"{FORMAT}\")")
    if manifest.get("format_version") != FORMAT_VERSION:
        raise InputError(
            f"{path} is a vandrel run manifest of format version {manifest.get('format_version')!r}; "
            f"this vandrel reads version {FORMAT_VERSION}"
        )
    missing = [key for key in REPRODUCED if not isinstance(manifest.get(key), (dict, list))]
    if missing:
        raise InputError(f"{path} is not a complete vandrel run manifest (missing {', '.join(missing)})")
    return manifest


# ---------------------------------------------------------------------------
# Comparing a manifest with a re-run.


def flatten(value: Any, path: str = "") -> dict[str, Any]:
    """{'queries[0].digests.top_k': '...', ...}: every leaf under its path."""
    if isinstance(value, dict):
        out: dict[str, Any] = {}
        for key, item in value.items():
            out.update(flatten(item, f"{path}.{key}" if path else str(key)))
        return out if out or not path else {path: {}}
    if isinstance(value, list) and any(isinstance(item, (dict, list)) for item in value):
        out = {}
        for i, item in enumerate(value):
            out.update(flatten(item, f"{path}[{i}]"))
        return out if out else {path: []}
    return {path: value}


def differences(recorded: dict[str, Any], rerun: dict[str, Any]) -> list[tuple[str, Any, Any]]:
    """(path, recorded value, re-run value) for every leaf of the reproduced
    sections that is not the same in both, in the recorded manifest's order."""
    old = flatten({key: recorded.get(key) for key in REPRODUCED})
    new = flatten({key: rerun.get(key) for key in REPRODUCED})
    out = [(p, v, new.get(p)) for p, v in old.items() if p not in new or not _same(new[p], v)]
    out += [(p, None, v) for p, v in new.items() if p not in old]
    return out


def _same(a: Any, b: Any) -> bool:
    # As JSON text, so that 0.0 and -0.0, 1 and 1.0, 1 and true all differ.
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


def digest_paths(manifest: dict[str, Any]) -> list[str]:
    flat = flatten({key: manifest.get(key) for key in REPRODUCED})
    return [p for p in flat if p.endswith("sha256") or ".digests." in p]
