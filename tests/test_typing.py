"""mypy sees the installed module's generated stubs, and the vandrel package checks strictly."""

import subprocess
import sys
from pathlib import Path

import pytest

import _vandrel_native as vn
from vandrel.evaluation import NATIVE_FEATURES

pytest.importorskip("mypy")
if not Path(vn.__file__).with_name("_vandrel_native.pyi").exists():
    pytest.skip("this build of the module has no generated stubs (sanitized builds go without)", allow_module_level=True)

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"

PROBE = """\
import numpy as np
import _vandrel_native as vn

total: float = vn.reduce_sum(np.zeros(3), vn.REDUCTION["exact"])
reveal_type(vn.l2_norm)
wrong: str = vn.reduce_sum(np.zeros(3), 0)
vn.dot(np.zeros(1, np.int32), np.zeros(1), np.zeros(1, np.int32), np.zeros(1), 1)
"""


def mypy(request, *args):
    cache = request.config.cache.mkdir("mypy")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args],
        capture_output=True, text=True, timeout=600,
    )


def test_stubs_are_seen(request, tmp_path):
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE)
    out = mypy(request, "--strict", str(probe)).stdout
    assert "import-not-found" not in out and "import-untyped" not in out
    assert 'Revealed type is "def (indices: numpy.ndarray' in out
    assert "dim: int, policy: int) -> float" in out
    assert 'probe.py:6: error: Incompatible types in assignment (expression has type "float", variable has type "str")' in out
    assert 'probe.py:7: error: Missing positional argument "policy" in call to "dot"' in out
    assert out.count("error:") == 2


@pytest.mark.skipif(not all(hasattr(vn, name) for name in NATIVE_FEATURES),
                    reason="this build of _vandrel_native lacks the index, the ranker or the metrics")
def test_vandrel_package_checks_strictly(request):
    proc = mypy(request, "--config-file", str(PYPROJECT), "-p", "vandrel")
    assert proc.returncode == 0, proc.stdout
