"""The failures that end a run with one line on stderr instead of a traceback."""

from __future__ import annotations


class CliError(Exception):
    """A run cannot go on; the message is shown as is, the exit status is `exit_code`."""

    exit_code = 1


class InputError(CliError):
    """Bad input from the command line or from a file it names."""

    exit_code = 2
