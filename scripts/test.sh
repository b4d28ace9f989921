#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the whole test suite. The tests that hold
# each fast path to its fallback compile their own helper, with the compiler the
# module's build chooses; here they must, not skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VANDREL_KERNEL_PATHS=required .venv/bin/python -m pytest -q "$@"
