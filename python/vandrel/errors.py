"""The failures that end a run with one line on stderr instead of a traceback,
and the notes a run goes on after."""

from __future__ import annotations

import sys
from collections.abc import Iterable


class CliError(Exception):
    """A run cannot go on; the message is shown as is, the exit status is `exit_code`."""

    exit_code = 1


class InputError(CliError):
    """Bad input from the command line or from a file it names."""

    exit_code = 2


class MissingExtra(InputError):
    """An option needs a library that only an optional extra of the package installs."""

    def __init__(self, option: str, library: str, extra: str) -> None:
        # The command is the README's, which installs from the source folder.
        super().__init__(f"{option} needs {library}, which the {extra} extra installs: pip install '.[{extra}]'")


class ClusterError(CliError):
    """A sharded run lost a shard more often than it may build one again; nothing
    of the run was merged or written."""

    exit_code = 4


def say(notes: Iterable[str]) -> None:
    """Each note on stderr, in one line: what a command read may not be what
    was meant. Said once its inputs are read, so that a refusal of one of
    them stays the one line it is."""
    for note in notes:
        print(f"vandrel: note: {note}", file=sys.stderr)
