"""What an installation of the package in a virtual environment was made from.

scripts/setup.sh keeps the stamp of what it installed in the environment and
skips pip altogether while the stamp a request needs is the same, so that a
second run neither builds nor downloads anything. The stamp holds the extras
installed and a digest of every file that goes into the package (its sources,
its Python code, the build files and the metadata) and of everything else the
installation was asked for: the extras, the arguments handed to pip, the
interpreter, and the environment variables through which a build is told its
compiler or its CMake settings. It covers the checked-out revision as well,
which the module's build record names: after a commit the build recompiles the
one source that carries the record.

Extras accumulate: pip removes nothing that an earlier installation brought, so
a request for extras already installed (scripts/test.sh's after
scripts/evaluate.sh's) needs no new installation.

    python scripts/install_state.py STAMP EXTRAS [PIP_ARGUMENT ...]

prints the stamp that the request needs, given the one in the file STAMP.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Everything `pip install .` reads: CMakeLists.txt compiles src/, the wheel
# carries python/, and pyproject.toml takes its long description from README.md.
INPUTS = ("CMakeLists.txt", "pyproject.toml", "README.md", "build_backend", "src", "python")
# Read by the build backend, by scikit-build-core or by CMake.
ENVIRONMENT = ("CXX", "CXXFLAGS", "LDFLAGS", "CMAKE_ARGS", "CMAKE_GENERATOR", "SKBUILD_CMAKE_ARGS",
               "SKBUILD_CMAKE_DEFINE")


def input_files(root: Path) -> list[Path]:
    """The files that go into the package; caches the interpreter writes beside them do not."""
    files: list[Path] = []
    for name in INPUTS:
        path = root / name
        candidates = sorted(path.rglob("*")) if path.is_dir() else [path]
        files += [f for f in candidates
                  if f.is_file() and "__pycache__" not in f.relative_to(root).parts and f.suffix != ".pyc"]
    return files


def revision(root: Path) -> str:
    """The commit checked out, as CMake reads it for the build record; empty outside a git checkout."""
    try:
        return subprocess.run(["git", "-C", str(root), "rev-parse", "HEAD"], capture_output=True, text=True,
                              timeout=60).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def state(root: Path, extras: str, pip_args: list[str], environ: dict[str, str]) -> str:
    digest = hashlib.sha256()

    def add(text: str) -> None:
        # Each part with its length, so that no two lists of parts run together alike.
        data = text.encode("utf-8", "surrogateescape")
        digest.update(len(data).to_bytes(8, "little") + data)

    add(sys.executable)
    add(sys.version)
    add(extras)
    add(revision(root))
    add(repr(pip_args))
    for variable in ENVIRONMENT:
        add(f"{variable}={environ.get(variable, '')}")
    for path in input_files(root):
        add(path.relative_to(root).as_posix())
        add(hashlib.sha256(path.read_bytes()).hexdigest())
    return digest.hexdigest()


def stamp(root: Path, stamped: str, extras: str, pip_args: list[str], environ: dict[str, str]) -> str:
    """The stamp that an installation of the package with `extras` leaves, after the one stamped."""
    before = dict(line.split("=", 1) for line in stamped.splitlines() if "=" in line)
    names = {name.strip() for name in [*extras.split(","), *before.get("extras", "").split(",")]}
    union = ",".join(sorted(name for name in names if name))
    return f"extras={union}\nstate={state(root, union, pip_args, environ)}"


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(f"usage: {Path(sys.argv[0]).name} STAMP EXTRAS [PIP_ARGUMENT ...]", file=sys.stderr)
        return 2
    path = Path(argv[0])
    stamped = path.read_text() if path.is_file() else ""
    print(stamp(ROOT, stamped, argv[1], argv[2:], dict(os.environ)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
