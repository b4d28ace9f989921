"""Where a run computes: the options of a sharded run, and its plan, from the
command line or from a manifest.

Apart from the sharded run itself (`sharded`), which brings Dask's client and
SciPy along: a run of one process, `vandrel compare` and `--help` read these
options without loading either.
"""

from __future__ import annotations

import argparse
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from vandrel import manifest
from vandrel.errors import InputError

#: Sorted positions past rank k + 1 that the merge follows a tie group to.
DEFAULT_TIE_CAP = 100_000

#: Why a sharded run could not start.
NO_SHARD = "--shards must be at least 1, got {shards}"
WHOLE_VECTOR_OPTION = (
    "{option} needs every document's score, which a sharded run keeps on its workers; give it to a run on one process"
)
#: A sharded run scores every policy under both traversals.
EVERY_SCORING = "{option} chooses what one process scores; a sharded run scores every policy and traversal"
#: The run options that read every document's score, by their argparse dest.
WHOLE_VECTOR_OPTIONS = {"plot": "--plot", "runs": "--runs", "qrels": "--qrels", "builtin_qrels": "--builtin-qrels"}
MAP_LAYOUT = (
    "the manifest's shards were dealt by a map, which it does not hold; --verify re-creates only contiguous shards"
)


def add_options(parser: argparse.ArgumentParser) -> None:
    """The command's options of a sharded run. They say where a run computes, not
    what, so --verify takes them too."""
    parser.add_argument("--shards", metavar="N", type=int,
                        help="cut the corpus into N contiguous shards and evaluate them on a local Dask cluster of "
                             "N worker processes, one thread each (needs the distributed extra)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="evaluate the shards on the Dask cluster of this scheduler, one shard per worker "
                             "unless --shards says otherwise")


@dataclass(frozen=True)
class Plan:
    """How a run is sharded, and where it computes."""

    n_shards: int | None = None  #: contiguous shards; None: `bounds`, or one per worker
    bounds: tuple[int, ...] | None = None  #: a recorded layout
    scheduler: str | None = None  #: an existing cluster's scheduler
    workers: int | None = None  #: a local cluster of this many worker processes
    tie_cap: int = DEFAULT_TIE_CAP

    @property
    def on_cluster(self) -> bool:
        """False: this process alone computes, and records what the shards would."""
        return self.scheduler is not None or self.workers is not None


def refuse_whole_vector_options(args: argparse.Namespace) -> None:
    for dest, option in WHOLE_VECTOR_OPTIONS.items():
        if getattr(args, dest, None) not in (None, False):
            raise InputError(WHOLE_VECTOR_OPTION.format(option=option))
    for dest, option in (("policies", "--policies"), ("algorithms", "--algorithms")):
        if getattr(args, dest, None) is not None:
            raise InputError(EVERY_SCORING.format(option=option))


def plan_of(args: argparse.Namespace, recorded: dict[str, Any] | None = None, path: Path | None = None) -> Plan | None:
    """The plan the options ask for; with a recorded manifest, its layout and cap
    unless --shards gives another, and this process alone unless an option names
    a cluster. None: a run of one process, recorded as such."""
    if args.shards is not None and args.shards < 1:
        raise InputError(NO_SHARD.format(shards=args.shards))
    workers = args.shards if args.scheduler is None and args.shards is not None else None
    shards = recorded["parameters"].get("shards") if recorded is not None else None
    if shards is None:
        if args.shards is None and args.scheduler is None:
            return None
        return Plan(n_shards=args.shards, scheduler=args.scheduler, workers=workers)
    assert recorded is not None and path is not None
    f = manifest._Fields(path)
    f.get(recorded["parameters"], "parameters.shards", "an object", lambda v: isinstance(v, dict))
    kind = f.get(shards, "parameters.shards.layout", '"contiguous" or "map"', lambda v: v in ("contiguous", "map"))
    cap = f.get(shards, "parameters.shards.tie_cap", "a non-negative integer", _is_count)
    if args.shards is not None:
        return Plan(n_shards=args.shards, scheduler=args.scheduler, workers=workers, tie_cap=cap)
    if kind == "map":
        raise InputError(MAP_LAYOUT)
    bounds = f.get(shards, "parameters.shards.bounds", "an array of integers",
                   lambda v: isinstance(v, list) and len(v) >= 2 and all(_is_count(b) for b in v))
    return Plan(bounds=tuple(bounds), scheduler=args.scheduler, tie_cap=cap)


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def incomparable(recorded: dict[str, Any], rerun: dict[str, Any]) -> manifest.LeftOut:
    """The values that only one of two runs of different layouts computes: the
    layout itself, the per-shard and whole-vector fields, and the end of a tie
    group that one of them followed no further than its cap. Told from the
    sections before the queries (the parameters), then path by path."""
    if recorded["parameters"].get("shards") == rerun["parameters"].get("shards"):
        return manifest.nothing_left_out
    whole = "|".join(re.escape(f"{s}.{n}") for s, names in manifest.WHOLE_VECTOR.items() for n in names)
    one_sided = re.compile(rf"^(parameters\.shards(\.|$)|queries\[\d+\]\.(per_shard(\[|\.|$)|({whole})(\.|$)))")
    return lambda path, old, new: bool(one_sided.match(path)) or _open(old) or _open(new)


def _open(value: Any) -> bool:
    return isinstance(value, list) and None in value
