"""Skips, under the sanitizer build, the tests it cannot run: those under an
address-space limit and those that go through pytrec_eval."""

import os

import pytest

# Set by scripts/test-sanitized.sh, whose build runs under AddressSanitizer.
SANITIZED = os.environ.get("VANDREL_SANITIZED") == "1"


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    # The sanitizer reserves terabytes of address space for its shadow memory,
    # so the process cannot start under a limit that makes ordinary requests fail.
    skip = pytest.mark.skip(reason="an address-space limit cannot be applied under AddressSanitizer")
    # Not ours to mend: the sanitizer stops the process at pytrec_eval's first evaluation.
    skip_pytrec_eval = pytest.mark.skip(
        reason="pytrec_eval (ir-measures' provider) frees with free() what it allocated with new[]")
    for item in items:
        if "address_space_limit" in item.keywords:
            item.add_marker(skip)
        if "pytrec_eval" in item.keywords:
            item.add_marker(skip_pytrec_eval)
