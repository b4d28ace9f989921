"""How one fuzzed call is judged. The conversion rules of the binding layer:
an argument that it must refuse gives TypeError, and an argument that it
converts gives exactly the outcome of the same call with the converted
C-contiguous array or plain number; no argument is written to. Then the
outcome of the call with the converted arguments is held to the call's model
(models.py), bit for bit. A broken oracle raises Failure (an AssertionError).
"""

import array
import operator

import numpy as np

import _vandrel_native as vn
import reference_conversion as rconv
import reference_reduction as rred
from inputs import BadFloat, BadIndex, Float, Index
from support import INT32_MAX, INT32_MIN, bits


class Failure(AssertionError):
    pass


def require(condition, *what):
    if not condition:
        raise Failure(" ".join(str(w) for w in what))


# ---------------------------------------------------------------------------
# What the binding layer must make of an argument.

ACCEPT, EITHER, REJECT = "accept", "either", "reject"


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
