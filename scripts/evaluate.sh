#!/usr/bin/env bash
# Sets up (scripts/setup.sh, with the plot extra) and runs the main job: one
# evaluation run on the default corpus, written to ./vandrel-run.json. Arguments
# are passed on to vandrel (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
VANDREL_EXTRAS="${VANDREL_EXTRAS:-test,plot}" bash scripts/setup.sh
.venv/bin/python -m vandrel "$@"
