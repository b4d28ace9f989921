"""Fuzzer bytes turned into arguments: numbers, identifier lists, sparse
vectors, corpora and rank matrices, mostly well formed so that calls reach the
numerical code, and a fair share of the hostile things a caller could pass
instead (other dtypes, strides, read-only and unaligned arrays, the wrong rank,
objects that are no arrays at all; NaN, infinities, signed zeros, subnormals,
the largest doubles, int32 extremes, repeated and unsorted indices; integers at
and past the signed 32-bit range).
"""

import array
import math
import os
import struct
import warnings

import numpy as np

from support import INT32_MAX, INT32_MIN

# Casts of NaN or of out-of-range values warn; they are part of what is fuzzed.
warnings.simplefilter("ignore")

# Under the sanitizer a request that cannot be met ends the process instead of
# raising MemoryError, so there the targets ask for no more than they can get.
SANITIZED = os.environ.get("VANDREL_SANITIZED") == "1"

# ---------------------------------------------------------------------------
# From bytes to choices. Past the end of the data every choice is 0, and the
# first entry of every list of options is the ordinary case, so short inputs
# make ordinary calls.


class Source:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n):
        """An integer in [0, n)."""
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        v = 0
        for _ in range(4 if n <= 2**32 else 8):
            v = (v << 8) | self.byte()
        return v % n

    def chance(self, k):
        """True about once in k."""
        return self.below(k) == k - 1

    def pick(self, options):
        return options[self.below(len(options))]

    def raw_double(self):
        return struct.unpack("<d", bytes(self.byte() for _ in range(8)))[0]


def length(src, cap):
    mode = src.below(16)
    if mode < 10:
        return src.below(9)
    if mode < 14:
        return src.below(min(cap, 64) + 1)
    return src.below(cap + 1)


SPECIAL_FLOATS = (
    0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 2.0, 1e-16, 1e16, -1e16, 1e100, -1e100, 1e200, 1e300, 1e-300,
    5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
    -1.7976931348623157e308, 8.98846567431158e307, math.nan, -math.nan, math.inf, -math.inf,
    9007199254740992.0, 1.0 / 3.0, 0.7,
)


def float_value(src):
    mode = src.below(10)
    if mode < 4:
        return float(src.below(7) - 3)
    if mode < 7:
        return src.pick(SPECIAL_FLOATS)
    if mode < 9:
        return (src.below(1 << 16) - (1 << 15)) / 64.0
    return src.raw_double()


def float_list(src, n, finite=False):
    style = src.below(8)
    if style == 6:
        values = [float_value(src)] * n
    elif style == 7:
        palette = [float_value(src) for _ in range(1 + src.below(3))]
        values = [src.pick(palette) for _ in range(n)]
    else:
        values = [float_value(src) for _ in range(n)]
    if finite and not src.chance(8):
        values = [v if math.isfinite(v) else 0.0 for v in values]
    return values


INT32_EXTREMES = (INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, -1, 0, 1 << 16, 1 << 30)


def id_list(src, n):
    """Identifiers: a small alphabet (repeats), distinct ones, or int32 extremes."""
    style = src.below(4)
    if style == 0:
        return [src.below(6) for _ in range(n)]
    if style == 1:
        ids = list(range(n))
        shuffle(src, ids)
        return ids
    if style == 2:
        return [src.below(40) - 20 for _ in range(n)]
    return [src.pick(INT32_EXTREMES) for _ in range(n)]


def shuffle(src, items):
    for i in range(len(items) - 1, 0, -1):
        j = src.below(i + 1)
        items[i], items[j] = items[j], items[i]


# ---------------------------------------------------------------------------
# Arguments a caller could pass for each kind of parameter.


class Index:
    """An integer by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("no index")


class Float:
    """A float by __float__ only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float")


class HostileDLPack:
    """Claims the array interchange protocol and then misbehaves."""

    def __init__(self, mode):
        self.mode = mode

    def __dlpack__(self, *args, **kwargs):
        if self.mode == 0:
            raise RuntimeError("no export")
        if self.mode == 1:
            return 42
        return np.zeros(3)  # not a capsule

    def __dlpack_device__(self):
        return (1, 0)


HOSTILE_INTS = (
    -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**32, 2**32 - 1, 2**63, -(2**63), 10**30, True, False,
    np.int32(2), np.int64(2**40), np.int64(-5), np.uint64(2**63), np.uint8(7), 1.0, 2.5, math.nan, "1", b"1",
    None, [1], (1,), 1 + 0j, np.float64(2.0), np.array(3), np.array([3]), Index(3), Index(2**31), BadIndex(),
    np.True_, 0,
)


HOSTILE_FLOATS = (
    math.nan, math.inf, -math.inf, -0.0, 10**400, True, "0.5", None, np.float32(0.1), np.float64(0.25),
    Float(0.3), BadFloat(), Index(1), 1 + 0j, [0.5], np.array(0.5), np.array([0.5]), 5e-324, -1.0, 2,
)


HOSTILE_BOOLS = (0, 1, np.True_, None, "True", 1.0, [True])


def int_arg(src, good, hostile_one_in=6):
    if src.chance(hostile_one_in):
        return src.pick(HOSTILE_INTS)
    return good


def float_arg(src, good, hostile_one_in=6):
    if src.chance(hostile_one_in):
        return src.pick(HOSTILE_FLOATS)
    return good


def bool_arg(src, good, hostile_one_in=8):
    if src.chance(hostile_one_in):
        return src.pick(HOSTILE_BOOLS)
    return good


OTHER_DTYPES = ("int64", "int32", "int16", "int8", "uint8", "uint32", "uint64", "float64", "float32", "float16",
                "bool", "complex128", "longdouble", "object", ">f8", ">i4", ">i8", "<U12", "datetime64[s]")


def array_arg(src, values, dtype):
    """The object passed for an array parameter: half the time the plain array
    of the declared dtype, otherwise one of the many other things a caller
    could pass (some of which hold other values, or none)."""
    base = np.array(values, dtype=dtype)
    mode = src.below(32)
    if mode < 16:
        return base
    if mode < 18:
        base.setflags(write=False)
        return base
    if mode < 21:
        other = src.pick(OTHER_DTYPES)
        try:
            if other == "object":
                return np.array(values, dtype=object)
            if other == "<U12":
                return np.array([repr(v) for v in values], dtype="<U12")
            return base.astype(other)
        except (TypeError, ValueError, OverflowError):
            return base
    if mode < 24:
        step = src.pick((2, 3, -1, -2))
        view = np.zeros(max(len(base), 1) * abs(step), dtype=dtype)[::step][: len(base)]
        view[...] = base
        if src.chance(2):
            view.setflags(write=False)
        return view
    if mode == 24:
        shape = src.pick(((1, -1), (-1, 1), (), (1, 1, -1)))
        if shape == ():
            return np.array(values[0] if values else 0, dtype=dtype)
        return base.reshape(shape)
    if mode == 25:
        return list(values) if src.chance(2) else tuple(values)
    if mode == 26:
        code = src.pick(("d", "i", "q", "f", "b"))
        convert = int if code in "iqb" else float
        try:
            return array.array(code, [convert(v) for v in values])
        except (OverflowError, ValueError, TypeError):
            return memoryview(base)
    if mode == 27:
        return memoryview(base) if src.chance(2) else base.tobytes()
    if mode == 28:
        unaligned = np.frombuffer(bytearray(base.nbytes + 1), dtype=dtype, count=len(base), offset=1)
        unaligned[...] = base
        return unaligned
    if mode == 29:
        return np.broadcast_to(base[:1], (len(base),)) if len(base) else base
    if mode == 30:
        if src.chance(2):
            return np.ma.masked_array(base, mask=[src.chance(2) for _ in range(len(base))])
        return np.asfortranarray(base)
    return src.pick((None, 3, 2.5, "abc", HostileDLPack(0), HostileDLPack(1), HostileDLPack(2), object(),
                     np.matrix(values if values else [[]], dtype=dtype)))


# ---------------------------------------------------------------------------
# Sparse vectors, corpora, queries and rank matrices, mostly well formed.


def sparse_indices(src, n, dim):
    """Mostly canonical (strictly ascending in [0, dim)); sometimes not."""
    if src.chance(5):
        return [src.pick((src.below(max(dim, 1) + 2) - 1, src.pick(INT32_EXTREMES))) for _ in range(n)]
    if dim <= 0:
        return []
    return sorted({src.below(dim) for _ in range(n)})


def wide_row(src, n_terms):
    """Every first, second or third term from a small offset on."""
    return list(range(src.below(8), n_terms, 1 + src.below(3)))


def corpus(src):
    """A CSR matrix, mostly valid, with the sizes it claims. Now and then a
    wide one, whose rows and queries hold hundreds of terms, so that a
    document's pairwise sum spans several blocks of 128; rarely a very wide
    one, tens of thousands of terms, for the deeper stacks of term-at-a-time's
    bounded pairwise sums (under that policy only). The models' exact sums take
    the square of the terms once they meet a NaN, so under exact wide stays
    narrower."""
    policy = src.pick((0, 1, 2, 3, 0, 1, 2, 3, -1, 4, INT32_MAX))
    wide = src.chance(8)
    very_wide = wide and src.chance(125)
    n_docs = 1 + src.below(3) if wide else src.below(7)
    if very_wide:
        n_terms = (4096 << src.below(4)) + src.below(2000)
        policy = 2
    elif wide:
        n_terms = 129 + src.below(200 if policy == 3 else 600)
    else:
        n_terms = src.below(9)
    indptr, indices = [0], []
    for _ in range(n_docs):
        if wide:
            row = wide_row(src, n_terms)
        else:
            row = list(range(n_terms))
            shuffle(src, row)
            row = sorted(row[: src.below(n_terms + 1)])
        indices += row
        indptr.append(len(indices))
    values = float_list(src, len(indices), finite=True)
    damage = src.below(24)
    if damage == 1 and indices:
        indices[src.below(len(indices))] = src.pick((-1, n_terms, INT32_MAX, INT32_MIN, 0))
    elif damage == 2 and len(indices) > 1:
        k = src.below(len(indices) - 1)
        indices[k], indices[k + 1] = indices[k + 1], indices[k]
    elif damage == 3 and len(indptr) > 1:
        indptr[src.below(len(indptr))] += src.pick((1, -1, 2**40, -(2**40)))
    elif damage == 4:
        values = values[:-1] if values else [1.0]
    elif damage == 5:
        indptr = indptr[:-1] if src.chance(2) else indptr + [len(indices)]
    claimed_docs = n_docs if not src.chance(16) else src.pick((n_docs + 1, n_docs - 1, -1, INT32_MAX, INT32_MIN))
    claimed_terms = n_terms
    if src.chance(10):
        # 2**31 - 1 terms need 16 GB of postings pointers: a request that fails.
        claimed_terms = src.pick((65537, INT32_MAX, INT32_MAX, -1, 0, n_terms + 1))
        if SANITIZED and claimed_terms == INT32_MAX:
            claimed_terms = 65537
    return indptr, indices, values, claimed_docs, claimed_terms, policy


def query(src, n_terms, policy):
    # Wide only within a wide corpus, and very wide only under the pairwise
    # policy (see corpus).
    if n_terms > 128 and (n_terms < 1000 or policy == 2) and src.below(2) == 0:
        terms = wide_row(src, n_terms)
    else:
        n = min(length(src, 12), max(n_terms, 0)) if not src.chance(12) else length(src, 12)
        terms = sparse_indices(src, n, n_terms)
    values = float_list(src, len(terms) + (src.below(3) - 1 if src.chance(12) else 0), finite=not src.chance(6))
    return terms, values


def rank_matrix(src):
    n = 1 + src.below(8) if not src.chance(8) else src.below(70)
    n_attrs = src.below(4)
    style = src.below(3)
    ranks = [src.below(3) if style else src.pick(INT32_EXTREMES) for _ in range(n * n_attrs)]
    id_ranks = list(range(n))
    shuffle(src, id_ranks)
    if src.chance(10) and id_ranks:
        id_ranks[src.below(n)] = src.pick((0, n, -1, INT32_MAX, INT32_MIN))
    priority = [src.below(n_attrs) for _ in range(src.below(5))] if n_attrs else []
    if src.chance(10):
        priority = [src.pick((0, 1, n_attrs, -1, INT32_MAX)) for _ in range(src.below(6))]
    if src.chance(12):
        ranks = ranks[: len(ranks) - 1] if ranks else [0]
    claimed_attrs = n_attrs if not src.chance(10) else src.pick((n_attrs + 1, -1, 0, INT32_MAX, INT32_MIN))
    return ranks, id_ranks, priority, claimed_attrs
