"""What an installation of the package in a virtual environment was made from.

scripts/setup.sh keeps the state it installed in a stamp file in the environment
and skips pip altogether while the state is unchanged, so that a second run
neither builds nor downloads anything. The state covers every file that goes
into the package (its sources, its Python code, the build files and the
metadata) and everything else the installation was asked for: the extras, the
arguments handed to pip, the interpreter, and the environment variables through
which a build is told its compiler or its CMake settings.

    python scripts/install_state.py EXTRAS [PIP_ARGUMENT ...]

prints the state's digest.
"""

from __future__ import annotations

import hashlib
import os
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


def state(root: Path, extras: str, pip_args: list[str], environ: dict[str, str]) -> str:
    digest = hashlib.sha256()

    def add(text: str) -> None:
        # Each part with its length, so that no two lists of parts run together alike.
        data = text.encode("utf-8", "surrogateescape")
        digest.update(len(data).to_bytes(8, "little") + data)

    add(sys.executable)
    add(sys.version)
    add(extras)
    add(repr(pip_args))
    for variable in ENVIRONMENT:
        add(f"{variable}={environ.get(variable, '')}")
    for path in input_files(root):
        add(path.relative_to(root).as_posix())
        add(hashlib.sha256(path.read_bytes()).hexdigest())
    return digest.hexdigest()


def main(argv: list[str]) -> int:
    if not argv:
        print(f"usage: {Path(sys.argv[0]).name} EXTRAS [PIP_ARGUMENT ...]", file=sys.stderr)
        return 2
    print(state(ROOT, argv[0], argv[1:], dict(os.environ)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
