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


# Calls every function, method and property, and reads every attribute, as a
# user would; each result must have the precise type, so that strict code gets
# no "Returning Any" for a tuple or dict result.
USER_SCRIPT = """\
from typing import assert_type

import numpy as np
import numpy.typing as npt
import _vandrel_native as vn

I32 = npt.NDArray[np.int32]
F64 = npt.NDArray[np.float64]
ids = np.array([0, 2, 1], np.int32)
weights = np.array([0.5, 0.25, 0.125])

assert_type(vn.__version__, str)
assert_type(vn.__abi__, str)
assert_type(vn.build_info(), dict[str, str | bool | None])
assert_type(vn.fp_selftest(), int)
assert_type(vn.fp_describe(vn.FP_FAILURE["flush_to_zero"]), str)
assert_type(vn.fp_restore_subnormals(), bool)
assert_type(vn.FP_FAILURE, dict[str, int])
assert_type(vn.reduce_sum(weights, vn.REDUCTION["exact"]), float)
assert_type(vn.dot(ids, weights, ids, weights, 3, 0), float)
assert_type(vn.l2_norm(ids, weights, 3, 0), float)
index = vn.NativeIndex(np.array([0, 3], np.int64), np.array([0, 1, 2], np.int32), weights, 1, 3, 0)
assert_type(index.n_documents, int)
assert_type(index.n_features, int)
assert_type(index.nnz, int)
assert_type(index.reduction, int)
assert_type(index.norms, F64)
assert_type(index.df(0), int)
assert_type(index.score(ids, weights, vn.ALGORITHM["daat"]), F64)
assert_type(index.with_reduction(vn.REDUCTION["naive"]), vn.NativeIndex)
assert_type(vn.REDUCTION, dict[str, int])
assert_type(vn.ALGORITHM, dict[str, int])
ranker = vn.NativeRanker(ids, ids, np.array([0], np.int32), 1)
assert_type(ranker.n_documents, int)
assert_type(ranker.rank(weights), I32)
assert_type(ranker.top_k(weights, 2, vn.SELECTION["bounded_heap"]), I32)
s = vn.sorted_scores_desc(weights)
assert_type(s, F64)
assert_type(vn.boundary_margin(s, 2), tuple[float, bool, int])
assert_type(vn.min_adjacent_margin_top(s, 2), tuple[float, bool, int])
assert_type(vn.tie_ball_interval(s, 0, 0.1), tuple[int, int])
assert_type(vn.tie_chains(s, 0.1), I32)
assert_type(vn.tie_cliques(s, 0.1), I32)
assert_type(vn.chain_inflation_ratio(s, 0.1), float)
assert_type(vn.inversion_count(ids), int)
assert_type(vn.kendall_tau_distance(ids, ids), float)
assert_type(vn.fks_max(3), float)
assert_type(vn.kendall_fks(ids, ids, vn.FKS_PENALTY, False), float)
assert_type(vn.top_k_disagreement(ids, ids), bool)
assert_type(vn.jaccard_distance(ids, ids), float)
assert_type(vn.compare_top_k(ids, ids, 2), tuple[int, bool, float, float, int, float, int])
assert_type(vn.FKS_PENALTY, float)
assert_type(vn.SELECTION, dict[str, int])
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


def test_every_result_has_its_precise_type(request, tmp_path):
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT)
    proc = mypy(request, "--strict", str(script))
    assert proc.returncode == 0, proc.stdout


@pytest.mark.skipif(not all(hasattr(vn, name) for name in NATIVE_FEATURES),
                    reason="this build of _vandrel_native lacks the index, the ranker or the metrics")
def test_vandrel_package_checks_strictly(request):
    proc = mypy(request, "--config-file", str(PYPROJECT), "-p", "vandrel")
    assert proc.returncode == 0, proc.stdout
