"""The leak check of tests/reliability/leaks.py with small counts: every entry
point, succeeding and failing, leaves the reference counts of its arguments as
they were, hands back results that only the caller holds, and keeps the
resident set flat."""

import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from conftest import SANITIZED

sys.path.insert(0, str(Path(__file__).resolve().parent / "reliability"))
import leaks  # noqa: E402

# Only the names outlive collection: instances still alive when the
# interpreter exits make nanobind report them as leaked.
NAMES = [case.name for case in leaks.make_cases()]


@pytest.fixture(scope="module")
def cases():
    built = {case.name: case for case in leaks.make_cases()}
    yield built
    built.clear()


@pytest.mark.parametrize("name", NAMES)
def test_no_leak(cases, name):
    case = cases[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # uninitialised instances warn on every call
        before, after, owned, rss_before, rss_after = leaks.run_case(
            case, 300 if case.kind == "construct" else 2000)
    assert before == after, "reference counts of the arguments changed"
    assert owned, "something besides the caller holds the result"
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        assert rss_after - rss_before < 2 << 20


def test_the_check_sees_a_kept_reference():
    kept = []
    argument = np.zeros(3)
    before, after, owned, _, _ = leaks.run_case(leaks.Case("keeps", kept.append, (argument,)), 10)
    assert after[0] == before[0] + 10
    result = np.zeros(3)
    kept.append(result)
    assert not leaks.owned_by_caller((lambda: result)())
