"""How much more memory this process can have: what a run checks its estimate
against before the phases that need most of it.

Four things bound it, each where the system says so: the memory the kernel
reports available (with free swap), the address-space and data-segment limits
of the process (RLIMIT_AS, RLIMIT_DATA), and the memory limit of its control
group. What cannot be read bounds nothing: a machine that tells nothing is
never refused a run.
"""

from __future__ import annotations

import resource
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from vandrel.errors import InputError

#: Why a run that cannot fit does not start; sizes as `shown` writes them.
CANNOT_FIT = ("the run needs about {needed} more memory ({what}), and {source} leaves {left}: "
              "it cannot fit, and nothing was written")
#: What a run says when memory ran out where no estimate foresaw it.
OUT_OF_MEMORY = "out of memory: the run needs more than this machine or its limits give; nothing was written"

_UNLIMITED = 1 << 60  #: a cgroup's limit this high is no limit
_PROC = Path("/proc")
_CGROUP = Path("/sys/fs/cgroup")


@dataclass(frozen=True)
class Left:
    """The most memory this process can still have, and what bounds it."""

    bytes: int
    source: str


def shown(n: float) -> str:
    """A size in bytes as a reader takes it in: 1.2 GiB, 350 MiB, 12 KiB."""
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{int(n)} B"


def _fields(path: Path) -> dict[str, int]:
    """`Name: value kB` lines (/proc/meminfo, /proc/self/status) in bytes."""
    out: dict[str, int] = {}
    try:
        for line in path.read_text().splitlines():
            name, _, rest = line.partition(":")
            words = rest.split()
            if len(words) == 2 and words[1] == "kB" and words[0].isdigit():
                out[name] = int(words[0]) * 1024
    except OSError:
        pass
    return out


def _number(path: Path) -> int | None:
    try:
        text = path.read_text().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _cgroup_left(proc: Path, root: Path) -> int | None:
    """The least room any control group of this process leaves under its
    memory limit, its ancestors' too (v2: memory.max; v1: memory.limit_in_bytes)."""
    try:
        lines = (proc / "self" / "cgroup").read_text().splitlines()
    except OSError:
        return None
    folders: list[tuple[Path, str, str]] = []
    for line in lines:
        _, controllers, where = line.split(":", 2)
        if controllers == "":
            folders.append((root / where.lstrip("/"), "memory.max", "memory.current"))
        elif "memory" in controllers.split(","):
            folders.append((root / "memory" / where.lstrip("/"), "memory.limit_in_bytes", "memory.usage_in_bytes"))
    left = []
    for folder, limit_file, usage_file in folders:
        for at in (folder, *folder.parents):
            limit, usage = _number(at / limit_file), _number(at / usage_file)
            if limit is not None and usage is not None and limit < _UNLIMITED:
                left.append(max(limit - usage, 0))
            if at == root:
                break
    return min(left, default=None)


def left(proc: Path = _PROC, cgroup: Path = _CGROUP,
         limit: Callable[[int], tuple[int, int]] = resource.getrlimit) -> Left | None:
    """The most memory this process can still have, or None where nothing says."""
    bounds: list[Left] = []
    meminfo = _fields(proc / "meminfo")
    if "MemAvailable" in meminfo:
        bounds.append(Left(meminfo["MemAvailable"] + meminfo.get("SwapFree", 0), "the machine's available memory"))
    status = _fields(proc / "self" / "status")
    for name, kind, used in (("RLIMIT_AS", resource.RLIMIT_AS, "VmSize"),
                             ("RLIMIT_DATA", resource.RLIMIT_DATA, "VmData")):
        soft = limit(kind)[0]
        if soft != resource.RLIM_INFINITY and used in status:
            bounds.append(Left(max(soft - status[used], 0), f"this process's {name} limit"))
    in_group = _cgroup_left(proc, cgroup)
    if in_group is not None:
        bounds.append(Left(in_group, "its control group's memory limit"))
    return min(bounds, key=lambda b: b.bytes, default=None)


def require(needed: int, what: str, room: Left | None) -> None:
    """Refuse, before it starts, a phase that needs more than `room`. The
    estimate counts the worst case of every buffer (bench/run_estimate.py holds
    it to the peak a run's memory grows by): a phase that passes fits, rather
    than meeting a failed allocation half-way."""
    if room is not None and needed > room.bytes:
        raise InputError(CANNOT_FIT.format(needed=shown(needed), what=what, source=room.source,
                                           left=shown(room.bytes)))
