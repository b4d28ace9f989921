"""What the tests share: the module's error messages, word for word as callers
read them, and the array makers that give each argument its declared dtype.

Imported by name like the reference_*.py modules (pytest puts tests/ on the
path); the scripts beside the tests (tests/fuzz/, tests/reliability/) put it
there themselves.
"""

import struct

import numpy as np

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# The one NaN every undefined result must be, whatever NaN went in.
QUIET_NAN_BITS = 0x7FF8000000000000


def i32(values):
    return np.array(values, dtype=np.int32)


def i64(values):
    return np.array(values, dtype=np.int64)


def f64(values):
    return np.array(values, dtype=np.float64)


def bits(x):
    """The 64-bit pattern of a double, so that -0.0 and every NaN tell apart."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


# Summation and sparse vectors.
MSG_POLICY = "reduction policy out of range (expected 0..3)"


def msg_sparse_lengths(name):
    return f"{name} indices and values must be the same length"


def msg_sparse_canonical(name):
    return f"{name} is not canonical: indices must be strictly ascending and lie in [0, dim)"


# The corpus index.
MSG_SIZES = "n_docs and n_terms must be non-negative"
MSG_INDPTR = "indptr must have length n_docs + 1"
MSG_LENGTHS = "indices and values must be the same length"
MSG_CSR = ("the CSR matrix is not canonical: indices must be strictly ascending within each row "
           "and lie in [0, n_terms)")
MSG_QUERY_LENGTHS = "query indices and values must be the same length"
MSG_QUERY = "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)"
MSG_ALGORITHM = "scoring algorithm out of range"
MSG_TERM = "term identifier out of range"

# The ranker and the score diagnostics.
MSG_EMPTY = "cannot rank an empty corpus"
MSG_SHAPE = "the rank matrix is not n_attrs * n_docs"
MSG_SIZE = "the rank matrix does not match n_docs"
MSG_PRIORITY_LONG = "more attributes than the sort key can carry"
MSG_BIJECTION = ("identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key is not "
                 "injective and the ranking is not uniquely determined")
MSG_PRIORITY_ATTR = "priority names an attribute that does not exist"
MSG_COUNT = "score count does not match the ranker's document count"
MSG_FINITE = "scores must all be finite"
MSG_SELECTION = "selection strategy out of range"
MSG_M_NEG = "m must be non-negative"
MSG_M_BIG = "m exceeds the number of ranked documents"
MSG_K_POSITIVE = "k must be positive"
MSG_RANK_INDEX = "rank index out of range"
MSG_TAU = "tau must be non-negative"

# The ranking comparison metrics.
MSG_KENDALL_SETS_DIFFER = (
    "kendall_tau_distance requires two orderings of the same set, with the same multiplicities; "
    "for top-k lists that may differ in membership use kendall_fks (spec_addenda G2)"
)
MSG_PENALTY = "the case-4 penalty must lie in [0, 1]"
MSG_K_NEGATIVE = "k must be non-negative"

# What fp_describe says of each failure of the floating-point environment.
MSG_FP = {
    "ok": "ok",
    "fold": "constants are folded at extended precision",
    "reassoc": "the compiler is reassociating floating-point sums",
    "fma": "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)",
    "round": "the rounding mode is not round-to-nearest-even",
    "ftz": "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)",
    "daz": "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)",
    "unknown": "unknown floating-point environment failure",
}


def ctrl_c_as_at_a_terminal() -> None:
    """For a command the tests interrupt: a shell starts a background job with
    SIGINT ignored, and a process keeps an ignored SIGINT for good, so a suite
    run that way would hand the command a Ctrl-C it can never hear. At a
    terminal it hears one. (A `preexec_fn`, run in the child.)"""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)
