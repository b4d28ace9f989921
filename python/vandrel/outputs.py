"""The files a command writes: the one rule for all of them, checked before any
work starts, and what a command that does not finish leaves behind.

The rule: an output is never an input of the command, nor inside a folder of
inputs, not even with --force; no two outputs of one command share a path; an
existing file is replaced when it is of the output's own kind (recognised by a
mark the file itself carries: see `Kind`), any other only with --force. A
refusal is bad input, said before anything is written.

A command claims its outputs (`claim`) and does its work inside the claim: if
the work ends early (an error, Ctrl-C), every file it wrote and every folder it
made is taken away again, so that nothing left reads as a finished run.
"""

from __future__ import annotations

import json
import os
import struct
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType

from vandrel import textfiles
from vandrel.errors import InputError

# Why an output is refused; {option} {path} name the file as the command line gives it.
IS_INPUT = "{option} {path} is {input} of this command: an input is never written over, not even with --force"
INSIDE_INPUT = ("{option} {path} lies inside {input} of this command: nothing is written among its inputs, "
                "not even with --force")
TWICE = "{option} {path} is where {other} writes too: each output needs a path of its own"
A_FOLDER = "{option} {path} is a folder: an output needs the name of a file"
NOT_A_FOLDER = "{option} {path} cannot be written: {blocker} is a file, not a folder"
FOREIGN = "{option} {path} exists and is not {kind}: only --force replaces another file"
CANNOT_CREATE = "{option} {path} cannot be written: cannot create folder {folder}: {reason}"

#: How much of an existing file is read to recognise it: its mark is at its start.
_HEAD = 64 * 1024
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@dataclass(frozen=True)
class Kind:
    """What a command writes, and how to tell a file it wrote before."""

    what: str  #: names the file in a write error ("manifest", "run file")
    described: str  #: names the kind in a refusal ("a vandrel run manifest")
    recognise: Callable[[Path], bool]  #: the file carries this kind's mark


@dataclass(frozen=True)
class Output:
    path: Path
    option: str  #: the option that names the file or its folder
    kind: Kind


# ---------------------------------------------------------------------------
# Marks.


def json_format(name: str) -> Callable[[Path], bool]:
    """A JSON object whose "format" is `name`."""

    def recognise(path: Path) -> bool:
        try:
            with path.open("rb") as f:
                if not f.read(_HEAD).lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{"):
                    return False  # no JSON object: not read further, however large
                f.seek(0)
                value = json.loads(f.read().decode("utf-8-sig"))
        except (OSError, ValueError, RecursionError):
            return False
        return isinstance(value, dict) and value.get("format") == name

    return recognise


def trec_run_tagged(prefix: str) -> Callable[[Path], bool]:
    """A TREC run whose lines, as far as they are read, all carry a tag that
    begins with `prefix`. An empty file is such a run: one whose queries
    retrieved nothing."""

    def recognise(path: Path) -> bool:
        try:
            with path.open("rb") as f:
                head = f.read(_HEAD)
                whole = not f.read(1)
            text = head.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            return False
        lines = text.splitlines(keepends=True)
        if not whole:
            lines = [line for line in lines if line.endswith("\n")]  # the last may be cut
            if not lines:
                return False
        for line in lines:
            columns = line.split()
            if len(columns) != 6 or not columns[5].startswith(prefix):
                return False
        return True

    return recognise


def png_text(keyword: str, prefix: str) -> Callable[[Path], bool]:
    """A PNG image with a tEXt chunk `keyword` whose text begins with `prefix`."""
    key, start = keyword.encode("latin-1"), prefix.encode("latin-1")

    def recognise(path: Path) -> bool:
        try:
            with path.open("rb") as f:
                if f.read(8) != _PNG_SIGNATURE:
                    return False
                while len(head := f.read(8)) == 8:
                    length, chunk = struct.unpack(">I4s", head)
                    if chunk == b"IEND":
                        return False
                    if chunk == b"tEXt" and length <= _HEAD:
                        name, _, text = f.read(length).partition(b"\0")
                        if name == key and text.startswith(start):
                            return True
                        f.seek(4, os.SEEK_CUR)  # the CRC
                    else:
                        f.seek(length + 4, os.SEEK_CUR)
        except OSError:
            return False
        return False

    return recognise


# ---------------------------------------------------------------------------
# The claim.


def _same_file(a: Path, b: Path) -> bool:
    """The same file: one path, one through a link, or hard links of one file."""
    try:
        return a.samefile(b)
    except OSError:
        return a.resolve() == b.resolve()


def _identity(path: Path) -> tuple[int, int] | None:
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def check(outputs: list[Output], inputs: Mapping[str, Path | None], force: bool) -> None:
    """Refuse, as bad input, an output that would lose a file (see the module's rule)."""
    given = {what: path for what, path in inputs.items() if path is not None}
    seen: dict[Path, Output] = {}
    for out in outputs:
        names = {"option": out.option, "path": out.path}
        target = out.path.resolve()
        for what, path in given.items():
            if _same_file(out.path, path):
                raise InputError(IS_INPUT.format(**names, input=what))
            if path.is_dir() and path.resolve() in target.parents:
                raise InputError(INSIDE_INPUT.format(**names, input=what))
        if target in seen:
            raise InputError(TWICE.format(**names, other=seen[target].option))
        seen[target] = out
        if out.path.is_dir():
            raise InputError(A_FOLDER.format(**names))
        blocker = next((p for p in out.path.parents if p.exists() or p.is_symlink()), None)
        if blocker is not None and not blocker.is_dir():
            raise InputError(NOT_A_FOLDER.format(**names, blocker=blocker))
        if out.path.exists() and not force and not out.kind.recognise(out.path):
            raise InputError(FOREIGN.format(**names, kind=out.kind.described))


@dataclass
class Claim:
    """A command's outputs, checked, with the folders they need made. Used as a
    context: when the work inside ends with an exception, `undo`."""

    outputs: list[Output]
    before: dict[Path, tuple[int, int] | None]  #: each output's file as it was, or None
    created: list[Path] = field(default_factory=list)  #: folders made, parents first

    def __enter__(self) -> Claim:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if kind is not None:
            self.undo()

    def undo(self) -> None:
        """Take away every output file written since the claim (a file is
        written whole under a new identity) and the folders made for them."""
        for out in self.outputs:
            now = _identity(out.path)
            if now is not None and now != self.before[out.path]:
                out.path.unlink(missing_ok=True)
        for folder in reversed(self.created):
            try:
                folder.rmdir()
            except OSError:
                pass  # something else was put there meanwhile: it stays, and so does its folder

    def make_folders(self) -> None:
        for out in self.outputs:
            missing = [p for p in out.path.parents if not p.exists()]
            for folder in reversed(missing):
                try:
                    folder.mkdir()
                except FileExistsError:
                    continue
                except OSError as e:
                    raise InputError(CANNOT_CREATE.format(option=out.option, path=out.path, folder=folder,
                                                          reason=e.strerror or e)) from None
                self.created.append(folder)


def claim(outputs: list[Output], inputs: Mapping[str, Path | None], force: bool) -> Claim:
    """Check the outputs, make the folders they need and make sure each can be
    written there; before any work starts, and undone if any of it fails."""
    check(outputs, inputs, force)
    taken = Claim(outputs, {out.path: _identity(out.path) for out in outputs})
    with taken:
        taken.make_folders()
        for out in outputs:
            textfiles.check_writable(out.path, out.kind.what)
    return taken
