#!/usr/bin/env bash
# Sets up everything this project needs and is safe to run again: a Python
# 3.13+ virtual environment in .venv, and the package built and installed in it
# with the extras named in $VANDREL_EXTRAS (default: test). The build picks a
# system C++ compiler that takes the numeric flags, or else fetches zig's clang
# from PyPI (build_backend/README.md): it needs no root.
#
# $VANDREL_VENV names another environment instead of .venv, and $VANDREL_PIP_ARGS
# adds arguments to the package's installation (scripts/test-sanitized.sh uses
# both to build an instrumented module beside the normal one).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

venv=${VANDREL_VENV:-.venv}
make_venv "$venv"
# shellcheck disable=SC2086  # the extra arguments are meant to be split
"$venv/bin/python" -m pip install -q ${VANDREL_PIP_ARGS:-} ".[${VANDREL_EXTRAS:-test}]"
