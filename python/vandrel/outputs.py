"""The files a command writes: the one rule for all of them, checked before any
work starts, how they are put in place, and what a command that does not
finish leaves behind.

The rule: an output is never an input of the command, nor inside a folder of
inputs, not even with --force; no two outputs of one command share a path; an
existing output that is not a regular file (a FIFO, a device) is never written
over; an existing file is replaced when it is of the output's own kind
(recognised by a mark the file itself carries: see `Kind`), any other only with
--force. A refusal is bad input, said before anything is written.

An input is known by what the command reads, as the file system holds it: each
file and folder the command line names, and every file and folder under such a
folder, through links (`_Read`).

A command claims its outputs (`claim`) and does its work inside the claim.
Each output is written aside, under a temporary name beside its target
(`Claim.open`), and all of them are moved into place together once the work is
done (`Claim.commit`), the earlier files kept until the last move is made. Until
then, and after any failure, every earlier file is as it was: a claim that ends
early (an error, Ctrl-C, SIGTERM) takes away what this process created, its
temporary files and the folders it made, and nothing else. The signals that stop
a command wait while files are moved or taken away (`uninterrupted`).
"""

from __future__ import annotations

import functools
import inspect
import json
import os
import re
import secrets
import signal
import stat
import struct
import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType, TracebackType
from typing import Any, ParamSpec, TypeVar

from vandrel import textfiles
from vandrel.errors import InputError

# Why an output is refused; {option} {path} name the file as the command line gives it.
IS_INPUT = "{option} {path} is {input} of this command: an input is never written over, not even with --force"
INSIDE_INPUT = ("{option} {path} lies inside {input} of this command: nothing is written among its inputs, "
                "not even with --force")
READ_AS = ("{option} {path} is read with {input} of this command, as {link}: an input is never written over, "
           "not even with --force")
INSIDE_READ = ("{option} {path} lies inside a folder read with {input} of this command, as {link}: nothing is "
               "written among its inputs, not even with --force")
TWICE = "{option} {path} is where {other} writes too: each output needs a path of its own"
A_FOLDER = "{option} {path} is a folder: an output needs the name of a file"
NOT_A_FOLDER = "{option} {path} cannot be written: {blocker} is a file, not a folder"
NOT_REGULAR = "{option} {path} is not a regular file ({what}): it is never written over, not even with --force"
FOREIGN = "{option} {path} exists and is not {kind}: only --force replaces another file"
CANNOT_CREATE = "{option} {path} cannot be written: cannot create folder {folder}: {reason}"

#: What a file that is not a regular one is, by the type bits of its mode.
NOT_REGULAR_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
                     stat.S_IFSOCK: "a socket"}

#: How much of an existing file is read to recognise it by a mark at its start.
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
# Marks. Each is read from a regular file only, and as far as it needs.


_JSON_SPACE = re.compile(r"[ \t\n\r]*")


def json_format(name: str) -> Callable[[Path], bool]:
    """A JSON object whose first member is "format": `name`, as vandrel writes
    it. Only the file's head is read: what follows is never parsed."""

    def recognise(path: Path) -> bool:
        try:
            with path.open("rb") as f:
                head = f.read(_HEAD).decode("utf-8", errors="replace").removeprefix("\ufeff")
            decoder = json.JSONDecoder()
            at = _JSON_SPACE.match(head).end()  # type: ignore[union-attr]
            if head[at : at + 1] != "{":
                return False
            key, at = decoder.raw_decode(head, _JSON_SPACE.match(head, at + 1).end())  # type: ignore[union-attr]
            at = _JSON_SPACE.match(head, at).end()  # type: ignore[union-attr]
            if key != "format" or head[at : at + 1] != ":":
                return False
            value, _ = decoder.raw_decode(head, _JSON_SPACE.match(head, at + 1).end())  # type: ignore[union-attr]
        except (OSError, ValueError, RecursionError):
            return False
        return bool(value == name)

    return recognise


def trec_run_tagged(prefix: str) -> Callable[[Path], bool]:
    """A TREC run as vandrel writes it, every line of the whole file: six
    columns one space apart, the last a tag that begins with `prefix`. An empty
    file is such a run: one whose queries retrieved nothing."""
    line = re.compile(rb"(?:\S+ \S+ \S+ \S+ \S+ " + re.escape(prefix.encode("utf-8")) + rb"\S*\n)*")

    def recognise(path: Path) -> bool:
        rest = b""
        try:
            with path.open("rb") as f:
                while block := f.read(1 << 20):
                    lines = rest + block
                    cut = lines.rfind(b"\n") + 1  # whole lines only: the last may go on in the next block
                    if line.fullmatch(lines, 0, cut) is None:
                        return False
                    lines[:cut].decode("utf-8")
                    rest = lines[cut:]
        except (OSError, UnicodeDecodeError):
            return False
        return not rest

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
# What a command reads.


def _same_file(a: Path, b: Path) -> bool:
    """The same file: one path, one through a link, or hard links of one file."""
    try:
        return a.samefile(b)
    except OSError:
        return a.resolve() == b.resolve()


def _identity(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


@dataclass
class _Read:
    """Where a command reads, beyond the paths it names: every folder under a
    folder it names, by its resolved path, and every file under one that it
    reaches through a link or that shares an existing output's identity (a
    hard link). Each is kept with what it is read as: (the input, the path as
    the input's folder holds it)."""

    folders: dict[str, tuple[str, str]] = field(default_factory=dict)
    files: dict[str, tuple[str, str]] = field(default_factory=dict)  #: by resolved path
    shared: dict[tuple[int, int], tuple[str, str]] = field(default_factory=dict)  #: by identity

    @classmethod
    def of(cls, folders: Mapping[str, Path], outputs: set[tuple[int, int]]) -> _Read:
        """Walk each folder, through links: a file is looked at only when it is a
        link, or when `outputs` (the identities of outputs that have another
        name too) is not empty; a cycle of links is walked once."""
        read = cls()
        for what, root in folders.items():
            stack = [str(root)]
            while stack:
                folder = stack.pop()
                real = os.path.realpath(folder)
                if real in read.folders:
                    continue
                read.folders[real] = (what, folder)
                try:
                    with os.scandir(folder) as entries:
                        for entry in entries:
                            read._note(entry, what, outputs, stack)
                except OSError:
                    continue  # what the command cannot read it does not read: its reader says so
        return read

    def _note(self, entry: os.DirEntry[str], what: str, outputs: set[tuple[int, int]], stack: list[str]) -> None:
        try:
            if entry.is_dir():
                stack.append(entry.path)
            elif entry.is_symlink():
                self.files[os.path.realpath(entry.path)] = (what, entry.path)
            if outputs and entry.is_file() and (identity := _identity(entry.stat())) in outputs:
                self.shared[identity] = (what, entry.path)
        except OSError:
            pass  # gone meanwhile, or unreadable: not read

    def refusal(self, out: Output, target: Path) -> str | None:
        """Why `out`, at its resolved path `target`, would write over what is read; None if it would not."""
        names = {"option": out.option, "path": out.path}
        for folder in target.parents:
            if str(folder) in self.folders:
                what, found = self.folders[str(folder)]
                return INSIDE_READ.format(**names, input=what, link=found)
        found_as = self.files.get(str(target))
        try:
            found_as = found_as or self.shared.get(_identity(os.stat(out.path)))
        except OSError:
            pass
        return READ_AS.format(**names, input=found_as[0], link=found_as[1]) if found_as else None


def check(outputs: list[Output], inputs: Mapping[str, Path | None], force: bool) -> None:
    """Refuse, as bad input, an output that would lose a file (see the module's rule)."""
    given = {what: path for what, path in inputs.items() if path is not None}
    folders = {what: path for what, path in given.items() if path.is_dir()}
    linked = set()
    for out in outputs:
        try:
            st = os.stat(out.path)
        except OSError:
            continue
        if st.st_nlink > 1 and stat.S_ISREG(st.st_mode):
            linked.add(_identity(st))
    read = _Read.of(folders, linked)
    seen: dict[Path, Output] = {}
    for out in outputs:
        names = {"option": out.option, "path": out.path}
        target = out.path.resolve()
        for what, path in given.items():
            if _same_file(out.path, path):
                raise InputError(IS_INPUT.format(**names, input=what))
            if what in folders and path.resolve() in target.parents:
                raise InputError(INSIDE_INPUT.format(**names, input=what))
        refused = read.refusal(out, target)
        if refused is not None:
            raise InputError(refused)
        if target in seen:
            raise InputError(TWICE.format(**names, other=seen[target].option))
        seen[target] = out
        if out.path.is_dir():
            raise InputError(A_FOLDER.format(**names))
        blocker = next((p for p in out.path.parents if p.exists() or p.is_symlink()), None)
        if blocker is not None and not blocker.is_dir():
            raise InputError(NOT_A_FOLDER.format(**names, blocker=blocker))
        try:
            mode = os.stat(out.path).st_mode
        except OSError:
            continue  # nothing there yet, or a link to nothing: the output takes its place
        if not stat.S_ISREG(mode):
            raise InputError(NOT_REGULAR.format(**names, what=NOT_REGULAR_KINDS.get(stat.S_IFMT(mode), "not a file")))
        if not force and not out.kind.recognise(out.path):
            raise InputError(FOREIGN.format(**names, kind=out.kind.described))


# ---------------------------------------------------------------------------
# The signals that stop a command.


class Terminated(KeyboardInterrupt):
    """SIGTERM, as `timeout`, `kill` and a container's stop send it: the
    command stops as at a Ctrl-C, where it is."""


#: The signals that stop a command: what each raises where the command is, and
#: the word the command ends with. It exits with 128 + the signal's number, as
#: a shell reports a process the signal ended.
STOPPING: dict[int, tuple[type[KeyboardInterrupt], str]] = {
    signal.SIGINT: (KeyboardInterrupt, "interrupted"),
    signal.SIGTERM: (Terminated, "terminated"),
}


#: What each exit status of a stopped command means, as --help tells it.
STOPPED_STATUS = {128 + signum: f"{word} ({signal.Signals(signum).name})" for signum, (_, word) in STOPPING.items()}


def stopped(error: KeyboardInterrupt) -> tuple[int, str]:
    """The exit status and the word of a command that `error` stopped."""
    signum = signal.SIGTERM if isinstance(error, Terminated) else signal.SIGINT
    return 128 + signum, STOPPING[signum][1]


#: The stopping signals heard while an `uninterrupted` call ran, to be raised
#: once it is done; the first is the one raised.
_waiting: list[int] = []
#: The code of `uninterrupted`'s wrapper, which every such call runs in.
_UNINTERRUPTED: set[Any] = set()

P = ParamSpec("P")
R = TypeVar("R")


def uninterrupted(fn: Callable[P, R]) -> Callable[P, R]:
    """`fn` runs to its end whatever signal comes: a stopping signal heard
    anywhere inside it, from its first instruction on, waits until the
    outermost such call returns, and is raised there."""

    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return fn(*args, **kwargs)
        finally:
            frame = inspect.currentframe()
            if frame is not None and not _inside_uninterrupted(frame.f_back):
                _raise_waiting()

    _UNINTERRUPTED.add(call.__code__)
    return functools.wraps(fn)(call)


def _inside_uninterrupted(frame: FrameType | None) -> bool:
    while frame is not None:
        if frame.f_code in _UNINTERRUPTED:
            return True
        frame = frame.f_back
    return False


def _heard(signum: int, frame: FrameType | None) -> None:
    if _inside_uninterrupted(frame):
        _waiting.append(signum)
        return
    raise STOPPING[signum][0]()


def _raise_waiting() -> None:
    """Raise the first stopping signal that waited, if one did."""
    if _waiting:
        signum = _waiting[0]
        _waiting.clear()
        raise STOPPING[signum][0]()


@dataclass
class Hearing:
    """The command's handlers of the stopping signals, while it runs; what was
    there before is put back by `stop`. A signal the command was started
    ignoring (SIGINT in a shell's background job) stays ignored."""

    before: dict[int, Any] = field(default_factory=dict)

    @classmethod
    def start(cls) -> Hearing:
        hearing = cls()
        if threading.current_thread() is threading.main_thread():  # only it may set a handler
            _waiting.clear()
            for signum in STOPPING:
                if signal.getsignal(signum) is not signal.SIG_IGN:
                    hearing.before[signum] = signal.signal(signum, _heard)
        return hearing

    @uninterrupted
    def stop(self) -> None:
        for signum, handler in self.before.items():
            signal.signal(signum, handler)


# ---------------------------------------------------------------------------
# The claim.


def _kept(path: Path) -> Path | None:
    """The file at `path`, if any, kept under a second name beside it while the
    outputs are moved into place, so that a move that fails can put it back:
    a hard link, which leaves `path` in place meanwhile; where the file system
    has none, the file moved."""
    if not os.path.lexists(path):
        return None
    while True:
        kept = path.with_name(f".{path.name}.{secrets.token_hex(4)}.old")
        try:
            os.link(path, kept, follow_symlinks=False)
            return kept
        except FileExistsError:
            continue
        except OSError:
            if os.path.lexists(kept):
                continue
            os.rename(path, kept)
            return kept


@dataclass
class Claim:
    """A command's outputs, checked, with the folders they need made. Used as a
    context: work that ends with an exception is `undo`ne."""

    outputs: list[Output]
    created: list[Path] = field(default_factory=list)  #: folders this process made, parents first
    written: dict[Path, textfiles.Replacement] = field(default_factory=dict)  #: each output, as written aside

    def __enter__(self) -> Claim:
        return self

    @uninterrupted
    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if kind is not None:
            self.undo()

    def open(self, path: Path) -> textfiles.Replacement:
        """A new file for the output at `path`, written aside until `commit`."""
        (out,) = [out for out in self.outputs if out.path == path]
        earlier = self.written.pop(path, None)
        if earlier is not None:
            earlier.discard()
        self.written[path] = textfiles.Replacement(path, out.kind.what)
        return self.written[path]

    def write(self, path: Path, data: bytes) -> None:
        """The output at `path`, written aside whole."""
        file = self.open(path)
        file.write(data)
        file.close()

    @uninterrupted
    def commit(self) -> None:
        """Every output written, moved into place together, in the reverse of
        the order claimed (a run's manifest, claimed first, comes last, once
        the files it names are in place). A move that fails puts back every
        file moved before it; the earlier files kept aside go once all are in
        place. The claim is then done: nothing is taken away any more."""
        order = [out.path for out in reversed(self.outputs) if out.path in self.written]
        for path in order:
            self.written[path].close()
        moved: list[tuple[Path, Path | None]] = []  #: each output moved, and the earlier file kept aside
        try:
            for path in order:
                kept = _kept(path)
                moved.append((path, kept))
                os.replace(self.written[path].name, path)
        except BaseException as e:
            for done, kept in reversed(moved):
                self._put_back(done, kept)
            if isinstance(e, OSError):
                raise textfiles.cannot_write(path, self.written[path].what, e) from None
            raise
        self.written.clear()
        self.created.clear()
        for _, kept in moved:
            if kept is not None:
                kept.unlink(missing_ok=True)

    def _put_back(self, path: Path, kept: Path | None) -> None:
        """The file at `path` as it was before the commit: the earlier one kept
        aside, or none where there was none (ours is taken away, never another's)."""
        try:
            if kept is not None and os.path.lexists(path) and _identity(os.lstat(path)) == _identity(os.lstat(kept)):
                os.unlink(kept)  # not moved over yet: a rename between two links of one file would do nothing
            elif kept is not None:
                os.replace(kept, path)
            elif _identity(os.lstat(path)) == self.written[path].identity:
                os.unlink(path)
        except OSError:
            pass  # as much as can be put back is: the file at `path` is then the run's whole one

    @uninterrupted
    def undo(self) -> None:
        """Take away what this process created for its outputs: every file
        written aside, and the folders made for them, where they are empty."""
        for file in self.written.values():
            file.discard()
        self.written.clear()
        for folder in reversed(self.created):
            try:
                folder.rmdir()
            except OSError:
                pass  # something else was put there meanwhile: it stays, and so does its folder
        self.created.clear()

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
    taken = Claim(outputs)
    with taken:
        taken.make_folders()
        for out in outputs:
            textfiles.check_writable(out.path, out.kind.what)
    return taken
