"""Files the command reads and writes: an output is written under a temporary
name beside its target, and put in place by the claim on the command's
outputs (`outputs.Claim`) once the whole run is done."""

from __future__ import annotations

import hashlib
import os
import stat
import tempfile
from pathlib import Path

from vandrel.errors import InputError


def cannot_write(path: Path, what: str, e: OSError) -> InputError:
    """`what` names the file ("manifest", "run file")."""
    return InputError(f"cannot write {what} {path}: {e.strerror or e}")


def _create_beside(path: Path, what: str) -> tuple[int, str]:
    """A new temporary file in the target's folder: the rename that puts it in
    place then never crosses file systems."""
    folder = path.parent if str(path.parent) else Path(".")
    try:
        return tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
    except OSError as e:
        raise cannot_write(path, what, e) from None


def check_writable(path: Path, what: str) -> None:
    """Fail now, before the run, where writing `path` would fail after it."""
    fd, tmp = _create_beside(path, what)
    os.close(fd)
    os.unlink(tmp)


def is_regular(path: Path) -> bool:
    """Whether `path` is, through any link, a regular file: one that reading
    neither blocks on (a FIFO) nor finds endless (/dev/zero). Nothing is opened."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


#: Why a file that is there is not read.
NOT_REGULAR = "not a regular file"


def require_regular(path: Path, what: str) -> None:
    """Refuse to read `path` unless it is a regular file; where nothing is
    there, the reader says so itself."""
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return
    if not regular:
        raise InputError(f"cannot read {what} {path}: {NOT_REGULAR}")


class Replacement:
    """A file written piece by piece under a temporary name beside `path`, to
    be put in place whole (`name`, moved onto `path`) or taken away (`discard`).
    Until then `path` is as it was."""

    def __init__(self, path: Path, what: str) -> None:
        self.path, self.what = path, what
        fd, self.name = _create_beside(path, what)
        try:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)  # as open() would have made it, not mkstemp's 0600
            st = os.fstat(fd)
            self.identity = (st.st_dev, st.st_ino)  #: what this process created, known after any rename
            self._file = os.fdopen(fd, "wb")
        except OSError as e:
            os.close(fd)
            Path(self.name).unlink(missing_ok=True)
            raise cannot_write(path, what, e) from None

    def write(self, data: bytes) -> None:
        try:
            self._file.write(data)
        except OSError as e:
            raise cannot_write(self.path, self.what, e) from None

    def close(self) -> None:
        """The file whole on disk, under its temporary name; a write that fails
        only now (a full disk) fails here."""
        try:
            self._file.close()
        except OSError as e:
            raise cannot_write(self.path, self.what, e) from None

    def discard(self) -> None:
        """The temporary file taken away; `path` as it was."""
        try:
            self._file.close()
        except OSError:
            pass
        Path(self.name).unlink(missing_ok=True)


def read_text(path: Path, what: str) -> tuple[str, str]:
    """A UTF-8 file's text, without a byte-order mark, and the SHA-256 of its
    bytes. `what` names the file in the error ("run file", "qrels file")."""
    try:
        data = path.read_bytes()
        text = data.decode("utf-8").removeprefix("\ufeff")
    except UnicodeDecodeError:
        raise InputError(f"cannot read {what} {path}: not UTF-8 text") from None
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror or e}") from None
    return text, hashlib.sha256(data).hexdigest()
