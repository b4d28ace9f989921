#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs the module's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -c '
import numpy as np, _vandrel_native as vn
print("build:", vn.build_info())
print("fp_selftest:", vn.fp_selftest(), "-", vn.fp_describe(vn.fp_selftest()))
xs = np.full(1000, 0.1)
for name, policy in vn.REDUCTION.items():
    print(f"sum of 1000 x 0.1 under {name:9s} = {vn.reduce_sum(xs, policy)!r}")
'
