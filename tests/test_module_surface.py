"""The module's surface: attributes, registration order, docstrings, argument
conversion and the build record."""

import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import _vandrel_native as vn
from support import MSG_POLICY

F64 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
I32 = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"

# The surface in registration order; names a build does not have yet are skipped,
# but those it has must keep this relative order.
SURFACE = [
    "build_info", "fp_selftest", "fp_describe", "fp_restore_subnormals", "FP_FAILURE", "reduce_sum", "dot",
    "l2_norm", "NativeIndex", "REDUCTION", "ALGORITHM", "NativeRanker", "sorted_scores_desc", "boundary_margin",
    "min_adjacent_margin_top", "tie_ball_interval", "tie_chains", "tie_cliques", "chain_inflation_ratio",
    "inversion_count", "kendall_tau_distance", "fks_max", "kendall_fks", "top_k_disagreement", "jaccard_distance",
    "compare_top_k", "FKS_PENALTY", "SELECTION",
]


def test_registration_order():
    registered = [name for name in vars(vn) if name in SURFACE]
    assert registered == [name for name in SURFACE if name in registered]
    assert {"build_info", "fp_selftest", "reduce_sum", "dot", "l2_norm", "REDUCTION"} <= set(registered)


def test_module_attributes():
    assert vn.__doc__ == "Native (C++20) evaluator for the quorvane pipeline."
    assert vn.__version__ == "0.2.0"
    assert vn.__abi__ == "0.4.0"
    assert type(vn.REDUCTION) is dict and vn.REDUCTION == {"naive": 0, "neumaier": 1, "pairwise": 2, "exact": 3}
    assert list(vn.FP_FAILURE.items()) == [
        ("ok", 0), ("constant_folding", 1), ("reassociation", 2), ("fma_contraction", 4),
        ("rounding_mode", 8), ("flush_to_zero", 16), ("denormals_are_zero", 32),
    ]


def test_name_tables_are_only_for_reading():
    vn.REDUCTION["naive"] = 3
    try:
        assert vn.reduce_sum(np.array([0.1] * 10), 0) == 0.9999999999999999
    finally:
        vn.REDUCTION["naive"] = 0


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (vn.build_info, "build_info() -> dict[str, str | bool | None]",
         "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
         "into every run manifest so any published number is traceable to its build."),
        (vn.fp_selftest, "fp_selftest() -> int",
         "Probe the live floating-point environment. Returns a bitmask; 0 means ok."),
        (vn.fp_describe, "fp_describe(flags: int) -> str", "Human-readable rendering of an fp_selftest() bitmask."),
        (vn.fp_restore_subnormals, "fp_restore_subnormals() -> bool",
         "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed."),
        (vn.reduce_sum, f"reduce_sum(values: {F64}, policy: int) -> float",
         "Sum under the given reduction policy. Exposed so the Python and C++\n"
         "implementations of each policy can be compared bit for bit."),
        (vn.dot, f"dot(a_indices: {I32}, a_values: {F64}, b_indices: {I32}, b_values: {F64}, dim: int, policy: int) -> float",
         None),
        (vn.l2_norm, f"l2_norm(indices: {I32}, values: {F64}, dim: int, policy: int) -> float", None),
    ],
)
def test_signatures_and_docstrings(function, signature, doc):
    text = function.__doc__
    assert text.splitlines()[0] == signature
    assert text == signature if doc is None else text == f"{signature}\n\n{doc}"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# The conversion rules, shown on reduce_sum; every function shares them.
@pytest.mark.parametrize(
    "values, policy, expected",
    [
        (np.array([1, 2, 3], dtype=np.int64), 0, 6.0),  # cast by NumPy's astype
        (np.arange(6.0)[::2], 0, 6.0),  # strided: copied into a contiguous temporary
        (np.array([1.0, 2.0], dtype=np.float32), 0, 3.0),
        (np.array([], dtype=np.float64), 3, 0.0),
        (np.array([0.1] * 10), True, 1.0),  # True is the int 1: neumaier
        (np.array([0.1] * 10), np.int64(1), 1.0),
        (np.array([0.1] * 10), Index(2), 0.9999999999999999),
    ],
)
def test_accepted_arguments(values, policy, expected):
    assert vn.reduce_sum(values, policy) == expected


def test_read_only_input_is_read_in_place():
    a = np.arange(5.0)
    a.setflags(write=False)
    assert vn.reduce_sum(a, 0) == 10.0
    assert vn.reduce_sum(values=a, policy=2) == vn.reduce_sum(a, 2)


@pytest.mark.parametrize(
    "values, policy",
    [
        ([1.0, 2.0], 0),
        ((1.0, 2.0), 0),
        (np.ones((2, 2)), 0),
        (np.float64(1.0), 0),
        (np.ones(1), 2**31),
        (np.ones(1), -(2**31) - 1),
        (np.ones(1), 1.0),
        (np.ones(1), "1"),
        (np.ones(1), None),
        (None, 0),
    ],
)
def test_refused_arguments(values, policy):
    with pytest.raises(TypeError):
        vn.reduce_sum(values, policy)


def test_keyword_errors():
    with pytest.raises(TypeError):
        vn.reduce_sum(np.ones(1))
    with pytest.raises(TypeError):
        vn.reduce_sum(np.ones(1), 0, 1)
    with pytest.raises(TypeError):
        vn.reduce_sum(np.ones(1), policy=0, polcy=1)
    with pytest.raises(TypeError):
        vn.reduce_sum(np.ones(1), 0, policy=0)


def test_policy_range_is_checked_as_unsigned():
    for policy in (-1, 4, -(2**31), 2**31 - 1):
        with pytest.raises(ValueError, match=f"^{re.escape(MSG_POLICY)}$"):
            vn.reduce_sum(np.ones(1), policy)


def test_describe_takes_an_unsigned_mask():
    assert vn.fp_describe(2**32 - 1).startswith("FMA contraction")
    for flags in (-1, 2**32):
        with pytest.raises(TypeError):
            vn.fp_describe(flags)


BUILD_KEYS = ["version", "git_sha", "compiler_id", "compiler_ver", "build_type", "numeric_flags", "system",
              "processor", "arch_tune", "fast_math", "reproducible"]
NUMERIC_FLAGS = ("-ffp-contract=off -fno-fast-math -fno-associative-math -fno-reciprocal-math "
                 "-fno-unsafe-math-optimizations -fno-finite-math-only -fsigned-zeros "
                 "-fexcess-precision=standard -mfpmath=sse")


def test_build_info_record():
    info = vn.build_info()
    assert list(info) == BUILD_KEYS
    assert info["version"] == vn.__version__
    assert "0.4.0" not in info.values()
    assert info["numeric_flags"] == NUMERIC_FLAGS
    assert (info["arch_tune"], info["fast_math"], info["reproducible"]) == (False, False, True)
    assert info["build_type"] == "Release"
    assert (info["system"], info["processor"]) == ("Linux", "x86_64")
    assert all(type(info[k]) is str for k in BUILD_KEYS[2:8])
    assert info["git_sha"] is None or (len(info["git_sha"]) == 12 and set(info["git_sha"]) <= set("0123456789abcdef"))


def test_build_info_is_fresh_each_call():
    first, second = vn.build_info(), vn.build_info()
    assert first == second and first is not second
    del first["version"]
    assert list(vn.build_info()) == BUILD_KEYS


def test_build_info_names_the_checked_out_revision():
    root = Path(__file__).resolve().parent.parent
    if shutil.which("git") is None or not (root / ".git").exists():
        pytest.skip("not a git checkout")
    head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short=12", "HEAD"],
                          capture_output=True, text=True, check=True).stdout.strip()
    assert vn.build_info()["git_sha"] == head


def test_binary_has_no_fused_or_x87_arithmetic():
    """What the numeric flags promise, checked on the machine code itself."""
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", vn.__file__], capture_output=True, text=True,
                             check=True).stdout
    mnemonics = {line.split("\t")[1].split()[0] for line in listing.splitlines() if line.count("\t") >= 1
                 and line.split("\t")[1].strip()}
    fused = {m for m in mnemonics if m.startswith(("vfmadd", "vfmsub", "vfnmadd", "vfnmsub"))}
    x87 = {m for m in mnemonics if m in {"fld", "fldl", "fldt", "fadd", "faddp", "faddl", "fmul", "fmulp", "fmull",
                                         "fsub", "fsubp", "fsubl", "fdiv", "fdivp", "fdivl", "fstp", "fstpl", "fstpt"}}
    assert not fused and not x87
