"""The floating-point probe, exercised on a really altered environment: MXCSR
bits set through a tiny test-only library, rounding modes through libm."""

import ctypes
import ctypes.util
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import _vandrel_native as vn
from support import MSG_FP

FTZ, DAZ, RC = 0x8000, 0x0040, 0x6000
FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO = 0x000, 0x400, 0x800, 0xC00


@pytest.fixture(scope="module")
def mxcsr(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler for the MXCSR helper")
    lib = tmp_path_factory.mktemp("mxcsr") / "libmxcsr.so"
    source = Path(__file__).parent / "native" / "mxcsr.c"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(source)], check=True)
    handle = ctypes.CDLL(str(lib))
    handle.get_mxcsr.restype = ctypes.c_uint32
    handle.set_mxcsr.argtypes = [ctypes.c_uint32]
    return handle


@pytest.fixture
def fpenv(mxcsr):
    """Hands the test MXCSR and fesetround, and puts both back afterwards."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.fesetround.argtypes = [ctypes.c_int]
    saved = mxcsr.get_mxcsr()
    try:
        yield mxcsr, libm
    finally:
        libm.fesetround(FE_TONEAREST)
        mxcsr.set_mxcsr(saved)


def test_default_environment_is_clean():
    assert vn.fp_selftest() == 0
    assert vn.fp_describe(0) == "ok"


@pytest.mark.parametrize("bits, mask", [(FTZ, 16), (DAZ, 32), (FTZ | DAZ, 48)])
def test_subnormal_bits_are_reported_and_repaired(fpenv, bits, mask):
    mxcsr, _ = fpenv
    mxcsr.set_mxcsr(mxcsr.get_mxcsr() | bits)
    assert vn.fp_selftest() == mask
    assert vn.fp_restore_subnormals() is True
    assert vn.fp_selftest() == 0
    assert vn.fp_restore_subnormals() is False


def test_restore_keeps_every_other_mxcsr_field(fpenv):
    mxcsr, _ = fpenv
    # Rounding control toward zero, two exception masks cleared, sticky flags set.
    other = (mxcsr.get_mxcsr() | 0x6000 | 0x003F) & ~0x0180
    mxcsr.set_mxcsr(other | FTZ | DAZ)
    assert vn.fp_restore_subnormals() is True
    assert mxcsr.get_mxcsr() == other
    assert mxcsr.get_mxcsr() & (FTZ | DAZ) == 0


def test_restore_writes_nothing_when_clean(fpenv):
    mxcsr, _ = fpenv
    sticky = mxcsr.get_mxcsr() | 0x0001  # a raised invalid-operation flag must survive
    mxcsr.set_mxcsr(sticky)
    assert vn.fp_restore_subnormals() is False
    assert mxcsr.get_mxcsr() == sticky


@pytest.mark.parametrize("mode, mask", [(FE_TOWARDZERO, 8), (FE_DOWNWARD, 8), (FE_UPWARD, 12)])
def test_rounding_modes(fpenv, mode, mask):
    # Rounding upward also rounds the probe's product up, so r misses 2^-26.
    _, libm = fpenv
    assert libm.fesetround(mode) == 0
    got = vn.fp_selftest()
    libm.fesetround(FE_TONEAREST)
    assert got == mask


@pytest.mark.parametrize("rc, mask", [(0x6000, 8), (0x2000, 8), (0x4000, 12)])
def test_sse_rounding_control_alone_is_reported(fpenv, rc, mask):
    # fegetround reads the x87 control word, while every operation of the
    # module runs in SSE, which rounds as MXCSR's rounding control says.
    mxcsr, _ = fpenv
    nearest = mxcsr.get_mxcsr() & ~RC
    mxcsr.set_mxcsr(nearest | rc)
    got, tenth = vn.fp_selftest(), vn.reduce_sum(np.full(10, 0.1), 0)
    mxcsr.set_mxcsr(nearest | rc | FTZ)
    flagged, repaired, after = vn.fp_selftest(), vn.fp_restore_subnormals(), mxcsr.get_mxcsr()
    mxcsr.set_mxcsr(nearest)
    assert got == mask and flagged == mask | 16
    assert tenth != 0.9999999999999999  # the sum rounded otherwise: the failure is real
    assert repaired is True and after == nearest | rc  # the repair leaves rounding control alone


@pytest.mark.parametrize(
    "flags, message",
    [(0, "ok"), (4, "fma"), (12, "fma"), (48, "ftz"), (16, "ftz"), (32, "daz"), (40, "daz"), (3, "reassoc"),
     (2, "reassoc"), (9, "fold"), (1, "fold"), (8, "round"), (72, "round"), (64, "unknown"), (2**31, "unknown"),
     (2**32 - 1, "fma")],
)
def test_describe_names_the_first_failure(flags, message):
    assert vn.fp_describe(flags) == MSG_FP[message]


def test_probe_catches_a_contracting_build(tmp_path):
    """The same probe source, built the way a careless build would (contraction
    allowed, FMA instructions enabled), must report bit 4."""
    if "fma" not in Path("/proc/cpuinfo").read_text().split():
        pytest.skip("this processor has no fused multiply-add")
    cxx = next((shutil.which(c) for c in ("clang++-19", "clang++", "g++", "c++") if shutil.which(c)), None)
    if cxx is None:
        pytest.skip("no C++ compiler")
    src = Path(__file__).resolve().parent.parent / "src"
    main = tmp_path / "main.cpp"
    main.write_text('#include "core/fp_probe.h"\n#include <cstdio>\n'
                    'int main() { std::printf("%u", vandrel::probe_fp_environment()); }\n')
    exe = tmp_path / "probe"
    subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=fast", "-mfma", f"-I{src}", str(main),
                    str(src / "core" / "fp_probe.cpp"), "-o", str(exe)], check=True)
    assert int(subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout) == 4
