#!/usr/bin/env bash
# Sets up (scripts/setup.sh, with the plot extra) and runs the main job: one
# evaluation run on the default corpus, written to ./vandrel-run.json. Arguments
# are passed on to vandrel (try --help); the run takes place where this is
# called from, so relative paths, the manifest's among them, are the caller's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VANDREL_EXTRAS="${VANDREL_EXTRAS:-test,plot}" bash "$root/scripts/setup.sh"
# -P: the caller's folder stays off the module search path.
"$root/.venv/bin/python" -P -m vandrel "$@"
