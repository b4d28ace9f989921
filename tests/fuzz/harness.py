"""Fuzz targets for every entry point of _vandrel_native and both classes.

Each target turns a byte string into one or a few calls: mostly well-formed
arguments, so that the calls reach the numerical code, and a fair share of
hostile ones (other dtypes, strides, read-only and unaligned arrays, the wrong
rank, objects that are no arrays at all; NaN, infinities, signed zeros,
subnormals, the largest doubles, int32 extremes, repeated and unsorted indices;
integers at and past the signed 32-bit range; wrong types and wrong arity).

Every call must return, or raise TypeError, ValueError, IndexError or
MemoryError; anything else escapes and is reported with its input. Beyond
that, each call is held to three oracles:

- conversion: an argument that the binding layer must refuse gives TypeError,
  and an argument that it converts gives exactly the outcome of the same call
  with the converted C-contiguous array or plain number; no argument is written to;
- a plain Python model of the function (the references in tests/ plus the
  argument checks in their documented order): the same bits, or the same
  exception type with the same message;
- the module's invariants: TAAT equals DAAT on every document that shares a
  query term, all five selection strategies agree, top_k(m) is the prefix of
  rank (also on corpora large enough for top_k to work on candidates only),
  kendall_fks is symmetric and equals the pair loop on either side of the
  penalties up to which it may be formed from counts, kendall_tau_distance is
  the same whether identifiers are paired by value or through a hash table,
  reduce_sum under exact equals math.fsum where that is finite, and an
  instance answers the same after failed calls as a fresh one.

A broken oracle raises Failure (an AssertionError).
"""

import array
import math
import operator
import os
import struct
import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import _vandrel_native as vn  # noqa: E402
import reference_conversion as rconv  # noqa: E402
import reference_metrics as rmet  # noqa: E402
import reference_ranking as rrank  # noqa: E402
import reference_reduction as rred  # noqa: E402
from reference_index import ReferenceIndex, shares_term  # noqa: E402

# Casts of NaN or of out-of-range values warn; they are part of what is fuzzed.
warnings.simplefilter("ignore")

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Under the sanitizer a request that cannot be met ends the process instead of
# raising MemoryError, so there the targets ask for no more than they can get.
SANITIZED = os.environ.get("VANDREL_SANITIZED") == "1"
QUIET_NAN_BITS = 0x7FF8000000000000

# ---------------------------------------------------------------------------
# Messages, as the module documents them.

M_POLICY = "reduction policy out of range (expected 0..3)"
M_SIZES = "n_docs and n_terms must be non-negative"
M_INDPTR = "indptr must have length n_docs + 1"
M_CSR_LENGTHS = "indices and values must be the same length"
M_CSR = ("the CSR matrix is not canonical: indices must be strictly ascending within each row "
         "and lie in [0, n_terms)")
M_TERM = "term identifier out of range"
M_QUERY_LENGTHS = "query indices and values must be the same length"
M_QUERY = "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)"
M_ALGORITHM = "scoring algorithm out of range"
M_EMPTY = "cannot rank an empty corpus"
M_SHAPE = "the rank matrix is not n_attrs * n_docs"
M_SIZE = "the rank matrix does not match n_docs"
M_PRIORITY_LONG = "more attributes than the sort key can carry"
M_BIJECTION = ("identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key is not "
               "injective and the ranking is not uniquely determined")
M_PRIORITY_ATTR = "priority names an attribute that does not exist"
M_COUNT = "score count does not match the ranker's document count"
M_FINITE = "scores must all be finite"
M_SELECTION = "selection strategy out of range"
M_M_NEGATIVE = "m must be non-negative"
M_M_LARGE = "m exceeds the number of ranked documents"
M_K_POSITIVE = "k must be positive"
M_RANK_INDEX = "rank index out of range"
M_TAU = "tau must be non-negative"
M_KENDALL = rmet.MSG_KENDALL_SETS_DIFFER
M_PENALTY = rmet.MSG_PENALTY
M_K_NEGATIVE = rmet.MSG_K_NEGATIVE


def m_sparse_lengths(name):
    return f"{name} indices and values must be the same length"


def m_sparse_canonical(name):
    return f"{name} is not canonical: indices must be strictly ascending and lie in [0, dim)"


# The failure bits in the order in which fp_describe names the first one set.
FP_MESSAGES = (
    (4, "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"),
    (16, "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)"),
    (32, "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)"),
    (2, "the compiler is reassociating floating-point sums"),
    (1, "constants are folded at extended precision"),
    (8, "the rounding mode is not round-to-nearest-even"),
)
BUILD_INFO_KEYS = ["version", "git_sha", "compiler_id", "compiler_ver", "build_type", "numeric_flags", "system",
                   "processor", "arch_tune", "fast_math", "reproducible"]


class Failure(AssertionError):
    pass


def require(condition, *what):
    if not condition:
        raise Failure(" ".join(str(w) for w in what))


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
# Arguments, and what the binding layer must make of them.

ACCEPT, EITHER, REJECT = "accept", "either", "reject"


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


def classify_array(obj, dtype):
    """(status, the array the module must see); None when it has no conversion."""
    dt = np.dtype(dtype)
    if isinstance(obj, np.ma.MaskedArray):
        return REJECT, None
    if isinstance(obj, np.ndarray):
        if obj.ndim != 1:
            return REJECT, None
        plain = np.asarray(obj)  # a subclass's base
        if plain.dtype == dt:
            if type(obj) is np.ndarray and plain.flags.c_contiguous and plain.flags.aligned:
                return ACCEPT, obj
            return ACCEPT, np.ascontiguousarray(plain)
        if plain.dtype.kind not in "biufc":
            return REJECT, None
        converted, _ = rconv.convert(plain, dt)
        return (ACCEPT if converted is not None else REJECT), converted
    if isinstance(obj, (array.array, memoryview, bytes, bytearray)):
        # Read in place when it matches; never converted.
        try:
            plain = np.asarray(obj)
        except Exception:  # noqa: BLE001
            return REJECT, None
        return EITHER, (np.ascontiguousarray(plain) if plain.ndim == 1 and plain.dtype == dt else None)
    if hasattr(obj, "__dlpack__"):
        return EITHER, None
    return REJECT, None


def classify_int(v, lo=INT32_MIN, hi=INT32_MAX):
    if isinstance(v, (int, np.integer)) and not isinstance(v, np.bool_):
        return (ACCEPT, int(v)) if lo <= int(v) <= hi else (REJECT, None)
    if isinstance(v, Index):
        return (ACCEPT, v.value) if lo <= v.value <= hi else (REJECT, None)
    if isinstance(v, (float, str, bytes, list, tuple, complex, np.floating, BadIndex, type(None))):
        return REJECT, None
    try:
        value = operator.index(v)
    except Exception:  # noqa: BLE001
        return REJECT, None
    return (EITHER, value) if lo <= value <= hi else (REJECT, None)


def classify_float(v):
    if isinstance(v, (str, bytes, list, tuple, complex, BadFloat, type(None))):
        return REJECT, None
    if isinstance(v, (float, int, np.floating, np.integer, Float)):
        try:
            return ACCEPT, float(v)
        except OverflowError:
            return REJECT, None
    if isinstance(v, Index):
        return ACCEPT, float(v.value)
    try:
        return EITHER, float(v)
    except Exception:  # noqa: BLE001
        return REJECT, None


def classify_bool(v):
    if v is True or v is False:
        return ACCEPT, v
    return REJECT, None


F64, I32, I64, INT, UINT, FLOAT, BOOL = "f64", "i32", "i64", "int", "uint", "float", "bool"
DTYPES = {F64: "float64", I32: "int32", I64: "int64"}


def classify(kind, v):
    if kind in DTYPES:
        return classify_array(v, DTYPES[kind])
    if kind == INT:
        return classify_int(v)
    if kind == UINT:
        return classify_int(v, 0, 2**32 - 1)
    if kind == FLOAT:
        return classify_float(v)
    return classify_bool(v)


# ---------------------------------------------------------------------------
# Calls and outcomes.

ALLOWED = (TypeError, ValueError, IndexError, MemoryError)


def ok(value):
    return ("ok", value)


def err(kind, message):
    return ("err", kind, message)


def call(fn, args, kwargs=None):
    try:
        return ok(fn(*args, **(kwargs or {})))
    except ALLOWED as e:
        return err(type(e), str(e))


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def identical(x, y):
    """The same type and the same bits, all the way down."""
    if type(x) is not type(y):
        return False
    if isinstance(x, np.ndarray):
        return x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes()
    if isinstance(x, float):
        return bits(x) == bits(y)
    if isinstance(x, tuple):
        return len(x) == len(y) and all(identical(a, b) for a, b in zip(x, y))
    if isinstance(x, (vn.NativeIndex, vn.NativeRanker)):
        return True  # two constructions; the targets compare what they answer
    return x == y


def same_outcome(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "err":
        return a[1] is b[1] and a[2] == b[2]
    return identical(a[1], b[1])


def agrees(native, model):
    """Native result against a model value: lists stand for arrays, and any NaN
    matches any NaN (Python and C need not make the same NaN)."""
    if isinstance(native, np.ndarray):
        items = native.tolist()
        return len(items) == len(model) and all(agrees(a, b) for a, b in zip(items, model))
    if isinstance(native, float):
        return isinstance(model, float) and rred.same_bits(native, model)
    if isinstance(native, tuple):
        return isinstance(model, tuple) and len(native) == len(model) and all(
            agrees(a, b) for a, b in zip(native, model))
    if isinstance(native, (vn.NativeIndex, vn.NativeRanker)):
        return model is None  # constructed; the targets go on to hold it to its model
    return type(native) is type(model) and native == model


def describe(args):
    out = []
    for a in args:
        if isinstance(a, np.ndarray):
            out.append(f"ndarray({a.dtype}, {a.tolist()!r}, strides={a.strides}, writeable={a.flags.writeable})")
        else:
            out.append(repr(a))
    return "(" + ", ".join(out) + ")"


def split_args(src, names, raw):
    """Positional first, then keywords; once in a while a wrong arity."""
    n_positional = len(names) - src.below(len(names) + 1)
    args = list(raw[:n_positional])
    kwargs = dict(zip(names[n_positional:], raw[n_positional:]))
    broken = False
    if src.chance(40):
        mode = src.below(3)
        if mode == 0:
            args = list(raw) + [0, 0, 0]  # more than any signature takes
            kwargs = {}
        elif mode == 1:
            kwargs["no_such_parameter"] = 1
        elif raw:
            args, kwargs = list(raw[:-1]), {}
        broken = True
    return args, kwargs, broken


def expect(src, fn, names, kinds, raw, model, optional=0, memory_ok=False):
    """Calls fn with raw arguments and holds the outcome to the conversion
    rules and to the model. Returns the outcome of the canonical call and the
    canonical arguments, or (None, None) when the call was refused.

    optional: how many trailing parameters have defaults (a short call then
    is a valid call, not a wrong arity)."""
    classes = [classify(k, v) for k, v in zip(kinds, raw)]
    statuses = [c[0] for c in classes]
    canon = [c[1] for c in classes]
    args, kwargs, broken = split_args(src, names, raw)
    if broken and not kwargs and len(args) == len(raw) - 1 and optional > 0:
        broken = False  # leaving out a parameter with a default is fine
        canon = None
    snapshots = [(a, a.copy()) for a in raw if isinstance(a, np.ndarray)]
    outcome = call(fn, args, kwargs)
    for a, before in snapshots:
        require(a.tobytes() == before.tobytes(), fn.__name__, "wrote to its argument", describe(raw))
    where = f"{getattr(fn, '__name__', fn)}{describe(raw)} -> {outcome!r}"
    if canon is None:  # a default filled in; nothing further to hold it to
        return None, None
    if broken:
        require(outcome[0] == "err" and outcome[1] is TypeError, "wrong arity not refused:", where)
        return None, None
    if REJECT in statuses:
        require(outcome[0] == "err" and outcome[1] is TypeError, "accepted what must be refused:", where)
        return None, None
    if any(c is None for c in canon):
        require(outcome[0] == "err" and outcome[1] is TypeError, "accepted an argument with no conversion:", where)
        return None, None
    if all(c is r for c, r in zip(canon, raw)):
        canon_outcome = outcome
    else:
        canon_outcome = call(fn, canon)
        if not (outcome[0] == "err" and outcome[1] is TypeError and EITHER in statuses):
            require(same_outcome(outcome, canon_outcome), "conversion changed the outcome:", where,
                    "canonical:", canon_outcome)
    require(not (canon_outcome[0] == "err" and canon_outcome[1] is TypeError),
            "refused canonical arguments:", where)
    expected = model(*canon)
    if canon_outcome[0] == "err" and canon_outcome[1] is MemoryError and memory_ok and expected[0] == "ok":
        return canon_outcome, canon
    if expected[0] == "err":
        require(canon_outcome[0] == "err" and canon_outcome[1:] == expected[1:],
                "expected", expected, "got", canon_outcome, "for", where)
    else:
        require(canon_outcome[0] == "ok" and agrees(canon_outcome[1], expected[1]),
                "model gives", expected, "module gives", canon_outcome, "for", where)
    return canon_outcome, canon


def lst(a):
    return a.tolist()


# ---------------------------------------------------------------------------
# Models: the reference computations behind the documented argument checks.


def policy_ok(p):
    return 0 <= p <= 3


def canonical_sparse(indices, dim):
    prev = -1
    for t in indices:
        if t <= prev or t >= dim:
            return False
        prev = t
    return True


def model_reduce_sum(values, policy):
    if not policy_ok(policy):
        return err(ValueError, M_POLICY)
    return ok(rred.reduce_terms(lst(values), policy))


def model_dot(ai, av, bi, bv, dim, policy):
    if len(ai) != len(av):
        return err(ValueError, m_sparse_lengths("a"))
    if len(bi) != len(bv):
        return err(ValueError, m_sparse_lengths("b"))
    if not policy_ok(policy):
        return err(ValueError, M_POLICY)
    if not canonical_sparse(lst(ai), dim):
        return err(ValueError, m_sparse_canonical("a"))
    if not canonical_sparse(lst(bi), dim):
        return err(ValueError, m_sparse_canonical("b"))
    return ok(rred.sparse_dot(lst(ai), lst(av), lst(bi), lst(bv), policy))


def model_l2_norm(indices, values, dim, policy):
    if len(indices) != len(values):
        return err(ValueError, m_sparse_lengths("vector"))
    if not policy_ok(policy):
        return err(ValueError, M_POLICY)
    if not canonical_sparse(lst(indices), dim):
        return err(ValueError, m_sparse_canonical("vector"))
    return ok(rred.l2_norm(lst(values), policy))


def csr_error(indptr, indices, values, n_docs, n_terms, reduction):
    if not policy_ok(reduction):
        return M_POLICY
    if n_docs < 0 or n_terms < 0:
        return M_SIZES
    if len(indptr) != n_docs + 1:
        return M_INDPTR
    if len(indices) != len(values):
        return M_CSR_LENGTHS
    p = lst(indptr)
    if p[0] != 0 or p[n_docs] != len(values):
        return M_CSR
    if any(p[k] < p[k - 1] for k in range(1, n_docs + 1)):
        return M_CSR
    t = lst(indices)
    if any(not canonical_sparse(t[p[d]:p[d + 1]], n_terms) for d in range(n_docs)):
        return M_CSR
    return None


def model_index(indptr, indices, values, n_docs, n_terms, reduction):
    message = csr_error(indptr, indices, values, n_docs, n_terms, reduction)
    return err(ValueError, message) if message else ok(None)


def score_model(ref):
    def model(q_indices, q_values, algorithm):
        if len(q_indices) != len(q_values):
            return err(ValueError, M_QUERY_LENGTHS)
        if not canonical_sparse(lst(q_indices), ref.n_terms):
            return err(ValueError, M_QUERY)
        if algorithm not in (0, 1):
            return err(ValueError, M_ALGORITHM)
        run = ref.taat if algorithm == 0 else ref.daat
        return ok(run(lst(q_indices), lst(q_values)))
    return model


def ranker_error(ranks, id_ranks, priority, n_attrs):
    n = len(id_ranks)
    if n == 0:
        return M_EMPTY
    if n_attrs < 0:
        return M_SHAPE
    if n_attrs > 0 and len(ranks) % n_attrs:
        return M_SHAPE
    if n_attrs > 0 and len(ranks) != n_attrs * n:
        return M_SIZE
    if len(priority) > 4:
        return M_PRIORITY_LONG
    if sorted(lst(id_ranks)) != list(range(n)):
        return M_BIJECTION
    if any(not 0 <= a < n_attrs for a in lst(priority)):
        return M_PRIORITY_ATTR
    return None


def model_ranker(ranks, id_ranks, priority, n_attrs):
    message = ranker_error(ranks, id_ranks, priority, n_attrs)
    return err(ValueError, message) if message else ok(None)


def all_finite(values):
    return all(math.isfinite(v) for v in values)


def rank_models(ranks, id_ranks, priority, n_attrs):
    n = len(id_ranks)

    def ranking(scores):
        return rrank.rank(lst(scores), lst(ranks), lst(id_ranks), lst(priority), n_attrs)

    def rank(scores, selection=0):
        if len(scores) != n:
            return err(ValueError, M_COUNT)
        if not all_finite(lst(scores)):
            return err(ValueError, M_FINITE)
        if not 0 <= selection <= 4:
            return err(ValueError, M_SELECTION)
        return ok(ranking(scores))

    def top_k(scores, m, selection=3):
        if len(scores) != n:
            return err(ValueError, M_COUNT)
        if not all_finite(lst(scores)):
            return err(ValueError, M_FINITE)
        if m < 0:
            return err(ValueError, M_M_NEGATIVE)
        if m > n:
            return err(ValueError, M_M_LARGE)
        if not 0 <= selection <= 4:
            return err(ValueError, M_SELECTION)
        return ok(ranking(scores)[:m])

    return rank, top_k


def model_sorted_scores_desc(scores):
    s = lst(scores)
    if not all_finite(s):
        return err(ValueError, M_FINITE)
    return ok(rrank.sorted_scores_desc(s))


def margin_model(reference):
    def model(sorted_scores, k):
        if k <= 0:
            return err(ValueError, M_K_POSITIVE)
        s = lst(sorted_scores)
        if not all_finite(s):
            return err(ValueError, M_FINITE)
        return ok(reference(s, k))
    return model


def model_tie_ball(sorted_scores, j, tau):
    s = lst(sorted_scores)
    if j < 0 or j >= len(s):
        return err(IndexError, M_RANK_INDEX)
    if not tau >= 0.0:
        return err(ValueError, M_TAU)
    if not all_finite(s):
        return err(ValueError, M_FINITE)
    return ok(rrank.tie_ball_interval(s, j, tau))


def tie_model(reference):
    def model(sorted_scores, tau):
        if not tau >= 0.0:
            return err(ValueError, M_TAU)
        s = lst(sorted_scores)
        if not all_finite(s):
            return err(ValueError, M_FINITE)
        return ok(reference(s, tau))
    return model


def model_fp_describe(flags):
    if flags == 0:
        return ok("ok")
    return ok(next((m for bit, m in FP_MESSAGES if flags & bit), "unknown floating-point environment failure"))


def model_inversion_count(sequence):
    return ok(rmet.inversion_count(lst(sequence)))


def raising_model(reference):
    def model(*args):
        plain = [lst(a) if isinstance(a, np.ndarray) else a for a in args]
        try:
            return ok(reference(*plain))
        except ValueError as e:
            return err(ValueError, str(e))
    return model


# ---------------------------------------------------------------------------
# Targets.


def target_reduce(src):
    values = float_list(src, length(src, 600))
    policy = src.pick((0, 1, 2, 3, 0, 3, -1, 4, INT32_MAX, INT32_MIN))
    raw = [array_arg(src, values, "float64"), int_arg(src, policy)]
    outcome, canon = expect(src, vn.reduce_sum, ("values", "policy"), (F64, INT), raw, model_reduce_sum)
    if outcome is None or outcome[0] != "ok":
        return
    terms, policy = lst(canon[0]), canon[1]
    if policy == 3 and all_finite(terms):
        try:
            fsum = math.fsum(terms)
        except OverflowError:
            return
        if math.isfinite(fsum):
            require(bits(outcome[1]) == bits(fsum + 0.0), "exact sum", outcome[1], "but fsum", fsum, terms)
    if not terms or all(t == 0.0 for t in terms):
        require(bits(outcome[1]) == 0, "an empty or all-zero sum must be +0.0, got", outcome[1])


def sparse_indices(src, n, dim):
    """Mostly canonical (strictly ascending in [0, dim)); sometimes not."""
    if src.chance(5):
        return [src.pick((src.below(max(dim, 1) + 2) - 1, src.pick(INT32_EXTREMES))) for _ in range(n)]
    if dim <= 0:
        return []
    return sorted({src.below(dim) for _ in range(n)})


def target_sparse(src):
    dim = src.pick((8, 3, 1, 0, 16, 200, INT32_MAX, -1))
    policy = src.pick((0, 1, 2, 3, 0, 1, 2, 3, -1, 4))
    if src.below(2) == 0:
        ai = sparse_indices(src, length(src, 40), dim)
        bi = sparse_indices(src, length(src, 40), dim)
        av = float_list(src, len(ai) + (src.below(3) - 1 if src.chance(10) else 0))
        bv = float_list(src, len(bi) + (src.below(3) - 1 if src.chance(10) else 0))
        raw = [array_arg(src, ai, "int32"), array_arg(src, av, "float64"), array_arg(src, bi, "int32"),
               array_arg(src, bv, "float64"), int_arg(src, dim), int_arg(src, policy)]
        outcome, canon = expect(src, vn.dot, ("a_indices", "a_values", "b_indices", "b_values", "dim", "policy"),
                                (I32, F64, I32, F64, INT, INT), raw, model_dot)
        if outcome is not None and outcome[0] == "ok":
            # The same products (x * y == y * x) in the same order.
            swapped = vn.dot(canon[2], canon[3], canon[0], canon[1], canon[4], canon[5])
            require(rred.same_bits(swapped, outcome[1]), "dot is not symmetric", swapped, outcome)
    else:
        idx = sparse_indices(src, length(src, 300), dim)
        vals = float_list(src, len(idx) + (src.below(3) - 1 if src.chance(10) else 0))
        raw = [array_arg(src, idx, "int32"), array_arg(src, vals, "float64"), int_arg(src, dim),
               int_arg(src, policy)]
        outcome, canon = expect(src, vn.l2_norm, ("indices", "values", "dim", "policy"), (I32, F64, INT, INT), raw,
                                model_l2_norm)
        if outcome is not None and outcome[0] == "ok":
            require(not (outcome[1] < 0.0) and math.copysign(1.0, outcome[1]) == 1.0 or math.isnan(outcome[1]),
                    "a norm below zero", outcome)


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


def same_scores_where_shared(ref, q_indices, taat, daat):
    for d in range(ref.n_docs):
        if shares_term(ref, d, q_indices):
            # Bit for bit; only a NaN's payload may depend on the operand order.
            require(rred.same_bits(taat[d], daat[d]), "TAAT and DAAT differ on document", d, taat, daat)
        else:
            require(bits(taat[d]) == 0, "TAAT reached a document that shares no term", d, taat)


def instance_misuse(src, cls, instance, other, init_args):
    """What Python code may do wrong with an instance: all refused, all harmless."""
    mode = src.below(5)
    if mode == 0:
        outcome = call(instance.__init__, init_args)
        require(outcome[0] == "err" and outcome[1] is TypeError, "a second __init__ was not refused", outcome)
    elif mode == 1:
        bare = cls.__new__(cls)
        for use in (lambda: bare.n_documents, lambda: bare.df(0) if cls is vn.NativeIndex else bare.rank(
                np.zeros(1))):
            outcome = call(use, [])
            require(outcome[0] == "err" and outcome[1] is TypeError, "an uninitialised instance answered", outcome)
    elif mode == 2:
        method = cls.df if cls is vn.NativeIndex else cls.rank
        outcome = call(method, [other, 0])
        require(outcome[0] == "err" and outcome[1] is TypeError, "a method took the wrong self", outcome)
    elif mode == 3:
        try:
            instance.n_documents = 5
        except AttributeError:
            pass
        else:
            raise Failure("a read-only property took a value")
    else:
        try:
            instance.anything = 1
        except AttributeError:
            pass
        else:
            raise Failure("an instance took a new attribute")


def target_index(src):
    indptr, indices, values, n_docs, n_terms, policy = corpus(src)
    raw = [array_arg(src, indptr, "int64"), array_arg(src, indices, "int32"), array_arg(src, values, "float64"),
           int_arg(src, n_docs, 16), int_arg(src, n_terms, 16), int_arg(src, policy, 16)]
    if SANITIZED and (classify_int(raw[4])[1] or 0) > 65537:
        raw[4] = 65537
    names = ("indptr", "indices", "values", "n_docs", "n_terms", "reduction")
    outcome, canon = expect(src, vn.NativeIndex, names, (I64, I32, F64, INT, INT, INT), raw, model_index,
                            memory_ok=True)
    if outcome is None or outcome[0] != "ok":
        return
    ix = outcome[1]
    ref = ReferenceIndex(*canon)
    require((ix.n_documents, ix.n_features, ix.nnz, ix.reduction) == (ref.n_docs, ref.n_terms, len(canon[2]),
                                                                     ref.policy), "properties")
    norms = ix.norms
    require(agrees(norms, ref.norms), "norms", norms, ref.norms)
    norms[...] = 7.0 if norms.size else 0.0
    require(agrees(ix.norms, ref.norms), "writing into norms changed the index")
    last_query = None
    for _ in range(1 + src.below(5)):
        action = src.below(10)
        if action < 6:
            q_indices, q_values = query(src, ref.n_terms, ref.policy)
            algorithm = src.pick((0, 1, 0, 1, 2, -1, INT32_MAX))
            raw = [array_arg(src, q_indices, "int32"), array_arg(src, q_values, "float64"),
                   int_arg(src, algorithm, 12)]
            result, qc = expect(src, ix.score, ("q_indices", "q_values", "algorithm"), (I32, F64, INT), raw,
                                score_model(ref), optional=1)
            if result is None or result[0] != "ok":
                continue
            taat = ix.score(qc[0], qc[1], 0)
            daat = ix.score(qc[0], qc[1], 1)
            same_scores_where_shared(ref, lst(qc[0]), taat, daat)
            require(identical(ix.score(qc[0], qc[1], 0), taat), "TAAT changed between calls")
            last_query = qc
        elif action < 8:
            term = src.pick((0, 1, ref.n_terms - 1, ref.n_terms, -1, src.below(ref.n_terms + 2) - 1))
            expect(src, ix.df, ("term",), (INT,), [int_arg(src, term)],
                   lambda t: ok(ref.df(t)) if 0 <= t < ref.n_terms else err(IndexError, M_TERM))
        else:
            instance_misuse(src, vn.NativeIndex, ix, vn.NativeRanker(np.array([], np.int32),
                                                                    np.array([0], np.int32),
                                                                    np.array([], np.int32), 0), canon)
    if last_query is not None:
        fresh = vn.NativeIndex(*canon)
        require(identical(ix.score(last_query[0], last_query[1], 0), fresh.score(last_query[0], last_query[1], 0)),
                "an index answers differently after earlier calls than a fresh one")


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


def large_corpus_invariants(src):
    """A corpus past the size where top_k under partial_sort and nth_element
    works on the candidates one pass keeps: those two against the whole sort."""
    rng = np.random.default_rng([src.byte(), src.byte(), src.byte()])
    n = 1025 + src.below(4000)
    style = src.below(4)
    if style == 0:
        scores = np.sort(rng.random(n))  # every document enters, the candidates are cut again and again
    elif style == 1:
        scores = np.full(n, float_value(src) if src.below(2) else 0.0)  # all tied: the room grows to n
    elif style == 2:
        scores = rng.integers(0, 1 + src.below(6), size=n) * 0.5 * src.pick((1.0, -1.0))  # signed zeros
    else:
        scores = rng.standard_normal(n)
    if not all_finite(scores.tolist()):
        return
    n_attrs = src.below(3)
    ranks = rng.integers(-2, 3, size=n * n_attrs).astype(np.int32)
    priority = np.array([src.below(n_attrs) for _ in range(src.below(5))] if n_attrs else [], dtype=np.int32)
    ranker = vn.NativeRanker(ranks, rng.permutation(n).astype(np.int32), priority, n_attrs)
    full = ranker.rank(scores, 0)
    for selection in (1, 4):
        require(identical(ranker.rank(scores, selection), full), "strategy", selection, "ranks differently")
    for m in {1, src.below(n + 1), 1023, 1024, 1025, n // 4, n // 4 + 1, n}:
        for selection in (2, 3):
            require(identical(ranker.top_k(scores, m, selection), full[:m]), "top_k", m, "under strategy",
                    selection, "is not the prefix of the whole sort")


def target_ranker(src):
    if src.chance(8):
        large_corpus_invariants(src)
        return
    ranks, id_ranks, priority, n_attrs = rank_matrix(src)
    raw = [array_arg(src, ranks, "int32"), array_arg(src, id_ranks, "int32"), array_arg(src, priority, "int32"),
           int_arg(src, n_attrs, 16)]
    names = ("ranks", "id_ranks", "priority", "n_attrs")
    outcome, canon = expect(src, vn.NativeRanker, names, (I32, I32, I32, INT), raw, model_ranker)
    if outcome is None or outcome[0] != "ok":
        return
    ranker = outcome[1]
    n = len(canon[1])
    require(ranker.n_documents == n, "n_documents")
    rank_model, top_k_model = rank_models(*canon)
    for _ in range(1 + src.below(4)):
        action = src.below(8)
        count = n if not src.chance(10) else src.pick((n + 1, n - 1, 0))
        scores = float_list(src, count, finite=True)
        if action < 3:
            selection = src.pick((0, 1, 2, 3, 4, 5, -1, INT32_MIN))
            result, sc = expect(src, ranker.rank, ("scores", "selection"), (F64, INT),
                                [array_arg(src, scores, "float64"), int_arg(src, selection)], rank_model,
                                optional=1)
        elif action < 6:
            m = src.pick((0, n, 1, src.below(n + 1), n + 1, -1, INT32_MAX, INT32_MIN))
            selection = src.pick((3, 0, 1, 2, 4, 5, -1))
            result, sc = expect(src, ranker.top_k, ("scores", "m", "selection"), (F64, INT, INT),
                                [array_arg(src, scores, "float64"), int_arg(src, m), int_arg(src, selection)],
                                top_k_model, optional=1)
        elif action < 7:
            instance_misuse(src, vn.NativeRanker, ranker, vn.NativeIndex(np.zeros(1, np.int64),
                                                                       np.array([], np.int32),
                                                                       np.array([], np.float64), 0, 0, 0), canon)
            continue
        else:  # straight to the invariants
            result, sc = ok(None), [np.array(scores, dtype=np.float64)]
        if result is None or result[0] != "ok" or len(sc[0]) != n or not all_finite(lst(sc[0])):
            continue
        # Every strategy ranks alike, and every top m is the prefix of the ranking.
        full = ranker.rank(sc[0], 0)
        require(sorted(lst(full)) == list(range(n)), "rank is not a permutation", full)
        for selection in range(5):
            require(identical(ranker.rank(sc[0], selection), full), "strategy", selection, "ranks differently")
        for m in {0, n, src.below(n + 1), min(1, n)}:
            for selection in range(5):
                require(identical(ranker.top_k(sc[0], m, selection), full[:m]), "top_k", m, "under strategy",
                        selection, "is not the prefix of rank")


def score_vector(src):
    values = float_list(src, length(src, 80), finite=True)
    if src.below(3):
        values = rrank.sorted_scores_desc(values) if all_finite(values) else values
    return values


def target_margins(src):
    s = score_vector(src)
    n = len(s)
    which = src.below(4)
    scores = array_arg(src, s, "float64")
    if which == 0:
        expect(src, vn.sorted_scores_desc, ("scores",), (F64,), [scores], model_sorted_scores_desc)
        return
    if which < 3:
        k = int_arg(src, src.pick((1, n, n + 1, 2, src.below(n + 2), 0, -1, INT32_MAX, INT32_MIN)))
        fn, ref = ((vn.boundary_margin, rrank.boundary_margin) if which == 1 else
                   (vn.min_adjacent_margin_top, rrank.min_adjacent_margin_top))
        outcome, _ = expect(src, fn, ("sorted_scores", "k"), (F64, INT), [scores, k], margin_model(ref))
        if outcome is not None and outcome[0] == "ok":
            value, defined, _ = outcome[1]
            require(defined or bits(value) == QUIET_NAN_BITS, "an undefined margin must be the quiet NaN", value)
        return
    j = int_arg(src, src.pick((0, n - 1, src.below(n + 1), n, -1, INT32_MAX, INT32_MIN)))
    tau = float_arg(src, src.pick((0.0, 0.5, 1.0, math.inf, -0.0, 1e-300, abs(float_value(src)))))
    expect(src, vn.tie_ball_interval, ("sorted_scores", "j", "tau"), (F64, INT, FLOAT), [scores, j, tau],
           model_tie_ball)


def target_ties(src):
    s = score_vector(src)
    which = src.below(3)
    scores = array_arg(src, s, "float64")
    tau = float_arg(src, src.pick((0.0, 0.5, 1.0, math.inf, -0.0, 1e-300, 5e-324, 1e300, abs(float_value(src)),
                                   float_value(src))))
    if which == 0:
        expect(src, vn.tie_chains, ("sorted_scores", "tau"), (F64, FLOAT), [scores, tau],
               tie_model(lambda s, t: rrank.flatten(rrank.tie_chains(s, t))))
    elif which == 1:
        expect(src, vn.tie_cliques, ("sorted_scores", "tau"), (F64, FLOAT), [scores, tau],
               tie_model(lambda s, t: rrank.flatten(rrank.tie_cliques(s, t))))
    else:
        outcome, _ = expect(src, vn.chain_inflation_ratio, ("sorted_scores", "tau"), (F64, FLOAT), [scores, tau],
                            tie_model(rrank.chain_inflation_ratio))
        if outcome is not None and outcome[0] == "ok" and math.isnan(outcome[1]):
            require(bits(outcome[1]) == QUIET_NAN_BITS, "the undefined ratio must be the quiet NaN")


def target_kendall(src):
    if src.below(2) == 0:
        seq = id_list(src, length(src, 120))
        expect(src, vn.inversion_count, ("sequence",), (I32,), [array_arg(src, seq, "int32")], model_inversion_count)
        return
    a = id_list(src, length(src, 60))
    b = list(a)
    shuffle(src, b)
    if src.chance(4) and b:
        b[src.below(len(b))] = src.pick((0, 1, INT32_MAX, INT32_MIN, 7))
    if src.chance(8):
        b = b + [src.below(5)]
    outcome, canon = expect(src, vn.kendall_tau_distance, ("a", "b"), (I32, I32),
                            [array_arg(src, a, "int32"), array_arg(src, b, "int32")],
                            raising_model(rmet.kendall_tau_distance))
    if outcome is not None and outcome[0] == "ok":
        require(identical(vn.kendall_tau_distance(canon[1], canon[0]), outcome[1]), "kendall tau is not symmetric")
        require(identical(vn.kendall_tau_distance(canon[0], canon[0]), 0.0), "a list is not at distance 0 from itself")
    if outcome is not None:
        # Close identifiers are paired through arrays indexed by value, spread
        # ones through a hash table: renamed one to one either way, the lists
        # must give the same outcome.
        a, b = lst(canon[0]), lst(canon[1])
        close = {x: i for i, x in enumerate(sorted(set(a) | set(b)))}
        for rename in (lambda x: close[x], lambda x: (x * 40503) % 2**32 - 2**31):
            renamed = call(vn.kendall_tau_distance, [np.array([rename(x) for x in a], dtype=np.int32),
                                                     np.array([rename(x) for x in b], dtype=np.int32)])
            require(same_outcome(renamed, outcome), "renaming the identifiers changed kendall tau", a, b, outcome,
                    renamed)


PENALTIES = (0.5, 0.0, 1.0, 0.1, 0.25, 0.75, 1.5, -0.1, -0.0, math.nan, math.inf, 5e-324)


def fks_at_exactness_boundary(src):
    """Penalties where the sum of counts of each kind of pair stops being the
    pair loop's sum: the last one before, the first after, one far past."""
    a = id_list(src, length(src, 24))
    b = id_list(src, length(src, 24))
    ones, penalties = rmet.fks_pair_kinds(a, b)
    if penalties == 0:
        return
    candidates = [p for pair in rmet.penalties_at_exactness_boundary(ones, penalties) for p in pair]
    candidates.append((2 * (src.below(2**52 - 2**51) + 2**51) + 1) * 2.0**-53)
    p = src.pick(candidates)
    for normalise in (True, False):
        got = vn.kendall_fks(np.array(a, dtype=np.int32), np.array(b, dtype=np.int32), p, normalise)
        want = rmet.kendall_fks(a, b, p, normalise)
        require(identical(got, want), "kendall_fks at the exactness boundary", a, b, p, normalise, got, want)


def target_fks(src):
    if src.chance(6):
        fks_at_exactness_boundary(src)
        return
    if src.below(4) == 0:
        k = int_arg(src, src.pick((1, 0, 2, 3, 10, -3, 1000, 46341, INT32_MAX, INT32_MIN)))
        p = float_arg(src, src.pick(PENALTIES))
        if src.chance(3):
            expect(src, vn.fks_max, ("k",), (INT,), [k], raising_model(rmet.fks_max))
        else:
            expect(src, vn.fks_max, ("k", "penalty"), (INT, FLOAT), [k, p], raising_model(rmet.fks_max), optional=1)
        return
    a = id_list(src, length(src, 40))
    b = id_list(src, length(src, 40)) if src.below(3) else list(reversed(a))
    p = float_arg(src, src.pick(PENALTIES) if src.below(2) else float_value(src))
    normalise = bool_arg(src, src.pick((True, False)))
    outcome, canon = expect(src, vn.kendall_fks, ("a", "b", "penalty", "normalise"), (I32, I32, FLOAT, BOOL),
                            [array_arg(src, a, "int32"), array_arg(src, b, "int32"), p, normalise],
                            raising_model(rmet.kendall_fks), optional=2)
    if outcome is None or outcome[0] != "ok":
        return
    a, b, p, normalise = canon
    mirrored = vn.kendall_fks(b, a, p, normalise)
    if p in (0.0, 0.5, 1.0):
        # Every contribution is a multiple of 1/2, so the total is exact in
        # any order: the distance is symmetric to the last bit.
        require(identical(mirrored, outcome[1]), "kendall_fks is not symmetric", lst(a), lst(b), p, outcome,
                mirrored)
    else:
        # The pairs are added in another order, so the last bits may differ.
        require(math.isclose(mirrored, outcome[1], rel_tol=1e-12, abs_tol=1e-300), "kendall_fks is not symmetric",
                lst(a), lst(b), p, outcome, mirrored)
    if normalise and (len(a) or len(b)):
        require(0.0 <= outcome[1] <= 1.0 + 1e-12, "normalised FKS outside [0, 1]", outcome)


def target_overlap(src):
    a = id_list(src, length(src, 40))
    b = id_list(src, length(src, 40)) if src.below(3) else [x for x in reversed(a)]
    which = src.below(3)
    raw = [array_arg(src, a, "int32"), array_arg(src, b, "int32")]
    if which == 0:
        outcome, canon = expect(src, vn.top_k_disagreement, ("a", "b"), (I32, I32), raw,
                                raising_model(rmet.top_k_disagreement))
    elif which == 1:
        outcome, canon = expect(src, vn.jaccard_distance, ("a", "b"), (I32, I32), raw,
                                raising_model(rmet.jaccard_distance))
    else:
        k = int_arg(src, src.pick((len(a), 0, 1, 3, src.below(50), -1, INT32_MAX, INT32_MIN)))
        outcome, canon = expect(src, vn.compare_top_k, ("a", "b", "k"), (I32, I32, INT), raw + [k],
                                raising_model(rmet.compare_top_k))
        if outcome is not None and outcome[0] == "ok" and math.isnan(outcome[1][3]):
            require(bits(outcome[1][3]) == QUIET_NAN_BITS, "kendall_intersection must be the quiet NaN")
    if outcome is not None and outcome[0] == "ok" and which < 2:
        mirrored = (vn.top_k_disagreement if which == 0 else vn.jaccard_distance)(canon[1], canon[0])
        require(identical(mirrored, outcome[1]), "set comparison is not symmetric")


def target_misc(src):
    which = src.below(5)
    if which == 0:
        info = vn.build_info()
        require(list(info) == BUILD_INFO_KEYS and info["version"] == vn.__version__, "build_info", info)
        require(all(type(info[k]) is bool for k in BUILD_INFO_KEYS[8:]), "build_info switches", info)
    elif which == 1:
        flags = int_arg(src, src.pick((0, 4, 12, 48, 64, 72, 2**31, 2**32 - 1, src.below(2**32), 2**32, -1)), 4)
        expect(src, vn.fp_describe, ("flags",), (UINT,), [flags], model_fp_describe)
    elif which == 2:
        require(vn.fp_selftest() == 0, "the floating-point environment changed")
    elif which == 3:
        require(vn.fp_restore_subnormals() is False, "subnormal handling was switched off")
    else:
        for fn in (vn.build_info, vn.fp_selftest, vn.fp_restore_subnormals):
            outcome = call(fn, [src.pick((0, None, "x"))])
            require(outcome[0] == "err" and outcome[1] is TypeError, fn.__name__, "took an argument")


def target_paths(src):
    """Each fast summation path against the plain code it falls back to: the
    same terms through both, the same bits out (see tests/test_kernel_paths.py)."""
    import kernel_paths

    paths = kernel_paths.load()
    if paths is None:
        return
    policy = src.below(4)
    # Long now and then, so that exact sums reach the superaccumulator.
    n = length(src, 300) if not src.chance(4) else 1000 + src.below(3000)
    values = float_list(src, n, finite=src.chance(2))
    if src.chance(3):  # one exponent for most terms: long carries
        values = [math.ldexp(abs(v) % 1.0 + 1.0, src.below(2046) - 1022) if v == v else v for v in values[:1]] * n
    x = np.array(values, dtype=np.float64)
    for fast, plain in ((paths.reduce(x, policy, 0), paths.reduce(x, policy, 1)),
                        (paths.l2_norm(x, policy, 0), paths.l2_norm(x, policy, 1)),
                        (paths.row_norm(x, policy, 0), paths.row_norm(x, policy, 1))):
        require(rred.same_bits(fast, plain), "a fast path left its fallback's bits", policy, fast, plain, values)
    idx = np.arange(n, dtype=np.int32)
    y = np.array(float_list(src, n), dtype=np.float64)
    fast, plain = paths.dot(idx, x, idx, y, policy, 0), paths.dot(idx, x, idx, y, policy, 1)
    require(rred.same_bits(fast, plain), "dot left its fallback's bits", policy, fast, plain)

    indptr, indices, values, n_docs, n_terms, _ = corpus(src)
    indptr, indices, values = (np.array(a, dtype=t) for a, t in ((indptr, np.int64), (indices, np.int32),
                                                                    (values, np.float64)))
    if n_terms > 65537 or csr_error(indptr, indices, values, n_docs, n_terms, policy) is not None:
        return
    index = paths.index(indptr, indices, values, n_docs, n_terms, policy)
    if not index.handle:
        return
    for _ in range(1 + src.below(3)):
        q_indices, q_values = query(src, n_terms, policy)
        if len(q_indices) != len(q_values) or not canonical_sparse(q_indices, n_terms):
            continue
        for algorithm in (0, 1):
            fast = index.score(q_indices, q_values, algorithm, 0)
            plain = index.score(q_indices, q_values, algorithm, 1)
            require(fast.tobytes() == plain.tobytes(), "scores left their fallback's bits", policy, algorithm,
                    fast, plain)


TARGETS = {
    "reduce": target_reduce,
    "sparse": target_sparse,
    "index": target_index,
    "ranker": target_ranker,
    "margins": target_margins,
    "ties": target_ties,
    "kendall": target_kendall,
    "fks": target_fks,
    "overlap": target_overlap,
    "misc": target_misc,
    "paths": target_paths,
}


def run_one(target, data):
    TARGETS[target](Source(data))
