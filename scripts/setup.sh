#!/usr/bin/env bash
# Sets up everything this project needs on a fresh Debian x86-64 machine and is
# safe to run again: a C++ compiler that honours the module's numeric flags,
# a Python 3.13+ virtual environment in .venv, and the package installed in it
# with the extras named in $VANDREL_EXTRAS (default: test).
#
# $VANDREL_VENV names another environment instead of .venv, and $VANDREL_PIP_ARGS
# adds arguments to the package's installation (scripts/test-sanitized.sh uses
# both to build an instrumented module beside the normal one).
set -euo pipefail
cd "$(dirname "$0")/.."

flags="-ffp-contract=off -fno-fast-math -fno-associative-math -fno-reciprocal-math -fno-unsafe-math-optimizations -fno-finite-math-only -fsigned-zeros -fexcess-precision=standard -mfpmath=sse"

compiler_ok() {
  command -v "$1" >/dev/null 2>&1 &&
    "$1" $flags -Werror -std=c++20 -x c++ -fsyntax-only - </dev/null >/dev/null 2>&1
}

# $VANDREL_CLANG_ONLY keeps to clang, whose sanitizer runtime an instrumented
# build preloads, and hands the compiler found to the build through CXX.
if [ -n "${VANDREL_CLANG_ONLY:-}" ]; then
  candidates="clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16 clang++"
else
  candidates="${CXX:-c++} clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16 g++-15 g++-14 g++-13 clang++"
fi

have_compiler() {
  for cxx in $candidates; do
    if compiler_ok "$cxx"; then chosen=$cxx; return 0; fi
  done
  return 1
}

if ! have_compiler; then
  echo "setup: installing clang-19 (the system C++ compiler rejects the numeric flags)" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root, or install clang 16+ / GCC 13+ yourself" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 >/dev/null
  have_compiler
fi
if [ -n "${VANDREL_CLANG_ONLY:-}" ]; then
  CXX=$(command -v "$chosen")
  export CXX
fi

python_ok() {
  "$1" -c 'import sys; sys.exit(sys.version_info < (3, 13))' >/dev/null 2>&1
}

find_python() {
  local candidate
  for candidate in python3.14 python3.13 python3; do
    if python_ok "$candidate"; then command -v "$candidate"; return 0; fi
  done
  # pyenv's shim does not select a version it has installed, so look there directly.
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -V -r); do
    if python_ok "$candidate/bin/python3"; then echo "$candidate/bin/python3"; return 0; fi
  done
  return 1
}

venv=${VANDREL_VENV:-.venv}
if [ ! -x "$venv/bin/python" ] || ! python_ok "$venv/bin/python"; then
  python=$(find_python) || { echo "setup: no Python 3.13 or newer found" >&2; exit 1; }
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi

"$venv/bin/python" -m pip install -q --upgrade pip
# shellcheck disable=SC2086  # the extra arguments are meant to be split
"$venv/bin/python" -m pip install -q ${VANDREL_PIP_ARGS:-} ".[${VANDREL_EXTRAS:-test}]"
