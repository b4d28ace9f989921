"""A file of golden digests, key -> SHA-256 of a case's outputs: the tests that
hold every case to it, and the command that records the cases it lacks.
Imported by name like the reference_*.py modules; each test_golden_*.py that
uses it runs the command as its own script (`--add-new`)."""

import json
import sys
from pathlib import Path

import pytest


def golden_tests(golden, cases, doc):
    """The tests of the cases `cases()` gives ((key, thunk) pairs, a thunk
    giving the digest) against the file `golden`, and the command's main();
    `doc` is what it prints when asked anything but --add-new. The cases are
    asked for each time, never kept: what a thunk holds (a native index, say)
    goes with its module's globals as the interpreter ends, not after the
    module that made it."""

    def load():
        return json.loads(golden.read_text()) if golden.exists() else {}

    @pytest.mark.parametrize("key", [key for key, _ in cases()])
    def test_digest_is_unchanged(key):
        recorded = load()
        assert key in recorded, f"no digest recorded for {key}; add it with: python {Path(sys.argv[0]).name} --add-new"
        assert dict(cases())[key]() == recorded[key], f"{key}: the outputs' bits moved"

    def test_every_recorded_key_is_still_computed():
        assert set(load()) <= {key for key, _ in cases()}

    def main():
        if sys.argv[1:] != ["--add-new"]:
            sys.exit(doc)
        recorded = load()
        added = {key: thunk() for key, thunk in cases() if key not in recorded}
        golden.parent.mkdir(exist_ok=True)
        golden.write_text(json.dumps(dict(sorted({**recorded, **added}.items())), indent=1) + "\n")
        print(f"{len(added)} new digests; {len(recorded)} kept as they were")

    return test_digest_is_unchanged, test_every_recorded_key_is_still_computed, main
