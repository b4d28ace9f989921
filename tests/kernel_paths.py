"""The kernels with a choice of path, for holding each fast path to its fallback.

Builds tests/native/kernel_paths.cpp with the module's reduction, sparse and
index sources and its numeric flags into build/kernel_paths/ (once per state of
those sources) and loads it, with the compiler the module's build would choose:
a system compiler that takes the numeric flags, else zig's clang when the
`ziglang` package is installed (scripts/setup.sh installs it with the module
when the build needs it). Every call takes `fallback`: 0 for the paths the
module takes, 1 for the plain code that each fast path falls back to.

Where no compiler is at hand (the wheel's test environment) the tests that use
it skip, unless VANDREL_KERNEL_PATHS=required, which scripts/test.sh sets: a
source build always has the compiler that built the module.
"""

import ctypes
import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import _vandrel_native as vn

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build_backend"))
import compiler_choice  # noqa: E402

SOURCES = [ROOT / "tests" / "native" / "kernel_paths.cpp"] + [
    ROOT / "src" / folder / f"{name}.cpp"
    for folder, names in (("core", ("reduction", "sparse", "superaccumulator")),
                          ("index", ("csr", "scoring", "corpus_index")))
    for name in names
]
REQUIRED = os.environ.get("VANDREL_KERNEL_PATHS") == "required"
NO_COMPILER = "no C++ compiler to build the kernels with a choice of path"

F64P = ctypes.POINTER(ctypes.c_double)
I32P = ctypes.POINTER(ctypes.c_int32)
I64P = ctypes.POINTER(ctypes.c_int64)
SIZE = ctypes.c_size_t


def compiler():
    """The command that compiles the library, or None."""
    command = compiler_choice.system_compiler()
    if command is None:
        try:
            command = compiler_choice.zig_command("c++")
        except ImportError:  # no ziglang
            return None
    return command


def build():
    """The path of the built library, or None when no compiler is at hand."""
    cxx = compiler()
    if cxx is None:
        return None
    flags = ["-O2", "-std=c++20", "-shared", "-fPIC", f"-I{ROOT / 'src'}"] + vn.build_info()["numeric_flags"].split()
    digest = hashlib.sha256()
    for part in [*cxx, *flags]:
        digest.update(part.encode())
    for source in sorted(SOURCES + list((ROOT / "src" / "core").glob("*.h")) + list((ROOT / "src" / "index").glob("*.h"))):
        digest.update(source.read_bytes())
    out = ROOT / "build" / "kernel_paths" / digest.hexdigest()[:16] / "libkernel_paths.so"
    if not out.exists():
        out.parent.mkdir(parents=True, exist_ok=True)
        partial = out.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([*cxx, *flags, "-o", str(partial), *map(str, SOURCES)], check=True)
        os.replace(partial, out)  # whole or not at all, when two processes build at once
    return out


def _ptr(a, kind):
    return a.ctypes.data_as(kind)


class KernelPaths:
    def __init__(self, path):
        lib = ctypes.CDLL(str(path))
        for name, args in (("kp_reduce", [F64P, SIZE, ctypes.c_int, ctypes.c_int]),
                           ("kp_dot", [I32P, F64P, SIZE, I32P, F64P, SIZE, ctypes.c_int, ctypes.c_int]),
                           ("kp_l2_norm", [F64P, SIZE, ctypes.c_int, ctypes.c_int]),
                           ("kp_row_norm", [F64P, SIZE, ctypes.c_int, ctypes.c_int])):
            getattr(lib, name).argtypes = args
            getattr(lib, name).restype = ctypes.c_double
        lib.kp_index_new.argtypes = [I64P, SIZE, I32P, F64P, SIZE, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.kp_index_new.restype = ctypes.c_void_p
        lib.kp_index_free.argtypes = [ctypes.c_void_p]
        lib.kp_index_score.argtypes = [ctypes.c_void_p, I32P, F64P, SIZE, ctypes.c_int, ctypes.c_int, F64P]
        lib.kp_index_score.restype = ctypes.c_int
        self.lib = lib

    def reduce(self, values, policy, fallback):
        v = np.ascontiguousarray(values, dtype=np.float64)
        return self.lib.kp_reduce(_ptr(v, F64P), v.size, policy, fallback)

    def dot(self, ai, av, bi, bv, policy, fallback):
        ai, bi = (np.ascontiguousarray(x, dtype=np.int32) for x in (ai, bi))
        av, bv = (np.ascontiguousarray(x, dtype=np.float64) for x in (av, bv))
        return self.lib.kp_dot(_ptr(ai, I32P), _ptr(av, F64P), ai.size, _ptr(bi, I32P), _ptr(bv, F64P), bi.size,
                               policy, fallback)

    def l2_norm(self, values, policy, fallback):
        v = np.ascontiguousarray(values, dtype=np.float64)
        return self.lib.kp_l2_norm(_ptr(v, F64P), v.size, policy, fallback)

    def row_norm(self, values, policy, fallback):
        v = np.ascontiguousarray(values, dtype=np.float64)
        return self.lib.kp_row_norm(_ptr(v, F64P), v.size, policy, fallback)

    def index(self, indptr, indices, values, n_docs, n_terms, policy):
        """An index whose score(q_indices, q_values, algorithm, fallback) gives an array, or None when refused."""
        return Index(self, indptr, indices, values, n_docs, n_terms, policy)


class Index:
    def __init__(self, paths, indptr, indices, values, n_docs, n_terms, policy):
        self.lib = paths.lib
        self.n_docs = n_docs
        p = np.ascontiguousarray(indptr, dtype=np.int64)
        i = np.ascontiguousarray(indices, dtype=np.int32)
        v = np.ascontiguousarray(values, dtype=np.float64)
        self.handle = self.lib.kp_index_new(_ptr(p, I64P), p.size, _ptr(i, I32P), _ptr(v, F64P), v.size, n_docs,
                                            n_terms, policy)

    def __del__(self):
        if getattr(self, "handle", None):
            self.lib.kp_index_free(self.handle)

    def score(self, q_indices, q_values, algorithm, fallback):
        qi = np.ascontiguousarray(q_indices, dtype=np.int32)
        qv = np.ascontiguousarray(q_values, dtype=np.float64)
        out = np.empty(max(self.n_docs, 0), dtype=np.float64)
        status = self.lib.kp_index_score(self.handle, _ptr(qi, I32P), _ptr(qv, F64P), qi.size, algorithm, fallback,
                                         _ptr(out, F64P))
        return out if status == 0 else None


_loaded = None


def load():
    """The library, built on first use; None without a C++ compiler."""
    global _loaded
    if _loaded is None:
        path = build()
        if path is None and REQUIRED:
            raise RuntimeError(f"{NO_COMPILER}, and VANDREL_KERNEL_PATHS=required")
        _loaded = KernelPaths(path) if path else False
    return _loaded or None
