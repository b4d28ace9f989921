"""What the module makes of a numeric array of another element type than the
declared one: the array of the declared type, when every value comes through
unchanged, or the position of the first value that would change.

Values are compared exactly, as fractions: a value survives when the declared
type holds the very same number (NaN and the infinities survive into float64
only; a complex value only when its imaginary part is zero).
"""

from fractions import Fraction

import numpy as np

NAN, POS_INF, NEG_INF = "nan", "+inf", "-inf"
RANGES = {np.dtype(np.int32): (-(2**31), 2**31 - 1), np.dtype(np.int64): (-(2**63), 2**63 - 1)}


def exact(x):
    """The exact value of one real NumPy scalar: a Fraction, NAN, POS_INF or NEG_INF."""
    if isinstance(x, (np.bool_, np.integer)):
        return Fraction(int(x))
    if np.isnan(x):
        return NAN
    if np.isinf(x):
        return POS_INF if x > 0 else NEG_INF
    return Fraction(*x.as_integer_ratio())


def survives(x, dtype):
    """True when the declared dtype holds the value of the NumPy scalar x unchanged."""
    dtype = np.dtype(dtype)
    if isinstance(x, np.complexfloating):
        if exact(x.imag) != 0:
            return False
        x = x.real
    value = exact(x)
    if dtype == np.float64:
        if not isinstance(value, Fraction):
            return True
        try:
            return Fraction(float(value)) == value  # float() of a Fraction rounds correctly
        except OverflowError:
            return False
    lo, hi = RANGES[np.dtype(dtype)]
    return isinstance(value, Fraction) and value.denominator == 1 and lo <= value <= hi


def convert(values, dtype):
    """(converted array, None), or (None, position of the first value that would change)."""
    for i, x in enumerate(values):
        if not survives(x, dtype):
            return None, i
    if values.dtype.kind == "c":
        values = values.real
    return np.ascontiguousarray(values.astype(dtype)), None
