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
    for item in items:
        if "address_space_limit" in item.keywords:
            item.add_marker(skip)
