"""A few hundred seeded inputs per fuzz target, so that the harness and its
oracles keep working; the real runs are tests/fuzz/run.py's."""

import subprocess
import sys
from pathlib import Path


def test_every_target_survives_a_short_run(tmp_path):
    run = Path(__file__).resolve().parent / "run.py"
    done = subprocess.run([sys.executable, str(run), "--target", "all", "--runs", "200", "--engine", "random",
                           "--seed", "7", "--work", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(" ok") == 11, done.stdout
