"""Files the command reads and writes: written in place whole, or not at all."""

from __future__ import annotations

import hashlib
import os
import tempfile
from pathlib import Path

from vandrel.errors import InputError


def _cannot_write(path: Path, what: str, e: OSError) -> InputError:
    return InputError(f"cannot write {what} {path}: {e.strerror or e}")


def _create_beside(path: Path, what: str) -> tuple[int, str]:
    """A new temporary file in the target's folder: the rename that puts it in
    place then never crosses file systems."""
    folder = path.parent if str(path.parent) else Path(".")
    try:
        return tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
    except OSError as e:
        raise _cannot_write(path, what, e) from None


def check_writable(path: Path, what: str) -> None:
    """Fail now, before the run, where `write_text` would fail after it."""
    fd, tmp = _create_beside(path, what)
    os.close(fd)
    os.unlink(tmp)


def write_text(path: Path, text: str, what: str) -> None:
    """Write atomically, so that a failed run never leaves half a file behind.
    `what` names the file in the error ("manifest", "run file")."""
    write_bytes(path, text.encode("utf-8"), what)


def write_bytes(path: Path, data: bytes, what: str) -> None:
    """`write_text` for bytes: the file is whole, or as it was."""
    with Replacement(path, what) as f:
        f.write(data)
        f.commit()


class Replacement:
    """A file written piece by piece beside `path`, put in place whole by
    `commit`. Until then `path` is as it was; used as a context, an exception
    inside (Ctrl-C too) takes the temporary file away."""

    def __init__(self, path: Path, what: str) -> None:
        self.path, self.what = path, what
        fd, self._tmp = _create_beside(path, what)
        try:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)  # as open() would have made it, not mkstemp's 0600
            self._file = os.fdopen(fd, "wb")
        except OSError as e:
            os.close(fd)
            self.discard()
            raise _cannot_write(path, what, e) from None

    def write(self, data: bytes) -> None:
        try:
            self._file.write(data)
        except OSError as e:
            self.discard()
            raise _cannot_write(self.path, self.what, e) from None

    def commit(self) -> None:
        try:
            self._file.close()
            os.replace(self._tmp, self.path)
        except OSError as e:
            self.discard()
            raise _cannot_write(self.path, self.what, e) from None

    def discard(self) -> None:
        """The temporary file taken away; `path` as it was."""
        try:
            self._file.close()
        except (OSError, AttributeError):
            pass
        Path(self._tmp).unlink(missing_ok=True)

    def __enter__(self) -> Replacement:
        return self

    def __exit__(self, kind: type[BaseException] | None, *_: object) -> None:
        if kind is not None:
            self.discard()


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
