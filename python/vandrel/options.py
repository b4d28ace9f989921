"""The parser every `vandrel` command builds its options on: below the commands,
so that each takes it without importing another."""

from __future__ import annotations

import argparse
from typing import Any, NoReturn

from vandrel.errors import InputError


class Parser(argparse.ArgumentParser):
    """Bad input ends the run as InputError: one line, exit status 2. --help
    ends with what each exit status means.

    Options added with `add_run_option` describe a run; --verify takes all of
    them from the manifest instead, and refuses them on the command line."""

    def __init__(self, exit_status: dict[int, str], **kwargs: Any) -> None:
        epilog = "exit status: " + "; ".join(f"{code} {meaning}" for code, meaning in exit_status.items())
        super().__init__(epilog=epilog, **kwargs)
        self.run_options: dict[str, str] = {}  #: dest -> the option's name
        self.set_defaults(run_options=self.run_options)

    def error(self, message: str) -> NoReturn:
        raise InputError(message)

    def add_run_option(self, *flags: str, **kwargs: Any) -> None:
        action = self.add_argument(*flags, **kwargs)
        self.run_options[action.dest] = action.option_strings[-1]
