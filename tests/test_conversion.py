"""Array arguments of another element type or layout: converted when every value
comes through unchanged, refused with TypeError naming the parameter and the
first value that would change otherwise; masked arrays refused."""

import re
import struct
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vandrel_native as vn
import reference_conversion as rconv

I32, I64, F64 = np.int32, np.int64, np.float64
LD = np.longdouble


def f64_echo(x):
    """The bits of each converted value, read back as 0.0 + x (-0.0 comes back as 0.0, any NaN as the NaN)."""
    return [struct.pack("<d", vn.reduce_sum(x[i : i + 1], 0)) for i in range(len(x))]


def i32_echo(x, expected):
    """Whether each converted value equals the expected int32, read back one by one."""
    return [vn.jaccard_distance(x[i : i + 1], expected[i : i + 1]) == 0.0 for i in range(len(x))]


def csr(indptr):
    ix = vn.NativeIndex(indptr, np.arange(3, dtype=I32), np.array([3.0, 4.0, 2.0]), 2, 3, 3)
    return ix.nnz, ix.norms.tobytes()


def fortran_row(values, dtype):
    """Row 0 of a Fortran-order matrix: a strided view."""
    return np.asfortranarray(np.array([values, values], dtype=dtype))[0]


# Arrays whose every value the declared type holds: they are converted.
SURVIVING_INT32 = [
    np.array([3, 1, 2**31 - 1, -(2**31)], I64),  # identifiers in range
    np.array([3, 1, 2**31 - 1], np.uint32),
    np.array([3, 1, 2], np.uint64),
    np.array([3.0, 1.0, -0.0, 2147483647.0, -2147483648.0]),  # integral floats
    np.array([3.0, 1.0], np.float32),
    np.array([3, 1], np.float16),
    np.array([True, False]),
    np.array([3, 1, 2], ">i4"),  # the other byte order
    np.array([3, 1, 2**31 - 1], ">i8"),
    np.array([3, 1, -(2**31)], LD),
    np.array([3 + 0j, 1 - 0j]),  # imaginary parts zero
    np.arange(6, dtype=I32)[::2],  # strided
    np.arange(6, dtype=I32)[::-1],
    fortran_row([3, 1, 2], I32),
    np.array([], I64),
]

SURVIVING_F64 = [
    np.array([0.1, 0.25, 3e38], np.float32),  # weights
    np.array([0.5, 65504.0, 6e-8, np.inf], np.float16),
    np.array([1, -(2**53), 2**60, -(2**63), 2**63 - 1024], I64),  # past 2^53, still exact
    np.array([2**64 - 2048], np.uint64),
    np.array([True, False]),
    np.array([0.1, np.nan, -np.inf, 5e-324], ">f8"),
    np.array([0.1, np.nan, -np.inf, 5e-324, 1.7976931348623157e308], LD),  # doubles, widened
    np.array([1 + 0j, -2.5 - 0j], np.complex64),
    np.array([0.1 + 0j, np.inf + 0j], np.clongdouble),
    np.arange(12.0).reshape(3, 4)[:, 1],  # a column of a C-order matrix
    fortran_row([0.1, 0.2], F64),
    np.array([], np.float32),
]

SURVIVING_INDPTR = [
    np.array([0, 2, 3], I32),  # scikit-learn's indptr of a small matrix
    np.array([0, 2, 3], np.uint64),
    np.array([0.0, 2.0, 3.0]),
    np.array([0, 2, 3], ">i8"),
    np.array([0, 2, 3], LD),
    np.array([0, 9, 2, 9, 3], I64)[::2],
]


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("x", SURVIVING_INT32, ids=lambda x: str(x.dtype))
def test_int32_values_that_survive_are_converted(x):
    expected = np.ascontiguousarray(x.real if x.dtype.kind == "c" else x).astype(I32)
    assert all(i32_echo(x, expected))
    assert vn.inversion_count(x) == vn.inversion_count(expected)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("x", SURVIVING_F64, ids=lambda x: str(x.dtype))
def test_float64_values_that_survive_are_converted(x):
    expected = np.ascontiguousarray(x.real if x.dtype.kind == "c" else x).astype(F64)
    assert f64_echo(x) == f64_echo(expected)


@pytest.mark.parametrize("x", SURVIVING_INDPTR, ids=lambda x: str(x.dtype))
def test_int64_values_that_survive_are_converted(x):
    assert csr(x) == csr(np.array([0, 2, 3], I64))


def test_a_long_double_integer_beyond_float64_survives_into_int64():
    # 2^62 + 1 has no double, but a long double holds it and so does int64: the
    # conversion passes, and the core then finds the lengths wrong.
    indptr = np.array([0, 2**62 + 1], LD)
    assert int(indptr[1]) == 2**62 + 1
    with pytest.raises(ValueError):
        vn.NativeIndex(indptr, np.array([], I32), np.array([]), 1, 1, 0)
    half_past = indptr + np.array([0, 0.5], LD)
    with pytest.raises(TypeError, match=rf"^indptr: element 1 is {re.escape(str(half_past[1]))}, which int64"):
        vn.NativeIndex(half_past, np.array([], I32), np.array([]), 1, 1, 0)


REFUSED = [
    # (call, parameter, source, position, the value as printed, declared type)
    (vn.inversion_count, "sequence", np.array([1, 2**32 + 5]), 1, "4294967301", "int32"),
    (vn.inversion_count, "sequence", np.array([2**31]), 0, "2147483648", "int32"),
    (vn.inversion_count, "sequence", np.array([0, -(2**31) - 1]), 1, "-2147483649", "int32"),
    (vn.inversion_count, "sequence", np.array([0, 2**31], np.uint32), 1, "2147483648", "int32"),
    (vn.inversion_count, "sequence", np.array([2**63], np.uint64), 0, "9223372036854775808", "int32"),
    (vn.inversion_count, "sequence", np.array([1, 2**40], ">i8"), 1, "1099511627776", "int32"),
    (vn.inversion_count, "sequence", np.array([1.0, 5.7]), 1, "5.7", "int32"),
    (vn.inversion_count, "sequence", np.array([0.5], np.float16), 0, "0.5", "int32"),
    (vn.inversion_count, "sequence", np.array([2.0**31]), 0, "2147483648.0", "int32"),
    (vn.inversion_count, "sequence", np.array([1.0, np.nan]), 1, "nan", "int32"),
    (vn.inversion_count, "sequence", np.array([np.inf]), 0, "inf", "int32"),
    (vn.inversion_count, "sequence", np.array([-np.inf], np.float32), 0, "-inf", "int32"),
    (vn.inversion_count, "sequence", np.array([2.5], LD), 0, "2.5", "int32"),
    (vn.inversion_count, "sequence", np.array([1 + 1j]), 0, "(1+1j)", "int32"),
    (vn.reduce_sum, "values", np.array([2**53 + 1]), 0, "9007199254740993", "float64"),
    (vn.reduce_sum, "values", np.array([2**63 - 1]), 0, "9223372036854775807", "float64"),
    (vn.reduce_sum, "values", np.array([1, 2**64 - 1], np.uint64), 1, "18446744073709551615", "float64"),
    (vn.reduce_sum, "values", np.array([1, 1]) / LD(3), 0, str(LD(1) / 3), "float64"),
    (vn.reduce_sum, "values", np.array(["1e4000"], LD), 0, "1e+4000", "float64"),  # beyond the doubles
    (vn.reduce_sum, "values", np.array(["1e-4000"], LD), 0, "1e-4000", "float64"),  # below them
    (vn.reduce_sum, "values", np.array([1, 1 + 2j]), 1, "(1+2j)", "float64"),
    (vn.reduce_sum, "values", np.array([complex(0, np.nan)], ">c16"), 0, "nanj", "float64"),
    (vn.NativeIndex, "indptr", np.array([0.0, 1.5, 3.0]), 1, "1.5", "int64"),
    (vn.NativeIndex, "indptr", np.array([0, 2**63], np.uint64), 1, "9223372036854775808", "int64"),
    (vn.NativeIndex, "indptr", np.array([0, 2.0**63]), 1, "9.223372036854776e+18", "int64"),
    (vn.NativeIndex, "indptr", np.array([0, np.nan]), 1, "nan", "int64"),
]
OTHER_ARGUMENTS = {vn.inversion_count: (), vn.reduce_sum: (0,),
                   vn.NativeIndex: (np.arange(3, dtype=I32), np.ones(3), 2, 3, 0)}


@pytest.mark.filterwarnings("error")  # and no RuntimeWarning from a cast on the way
@pytest.mark.parametrize("call, parameter, x, position, text, dtype", REFUSED,
                         ids=[f"{r[1]}-{r[2].dtype}-{r[4]}" for r in REFUSED])
def test_values_that_would_change_are_refused(call, parameter, x, position, text, dtype):
    # A NativeIndex whose indptr converted would fail in the core with
    # ValueError; the refusal comes first.
    with pytest.raises(TypeError) as e:
        call(x, *OTHER_ARGUMENTS[call])
    assert str(e.value) == f"{parameter}: element {position} is {text}, which {dtype} cannot hold unchanged"


def valid_calls():
    """One valid call of every function and method that takes arrays."""
    i32, f64 = np.array([0, 2, 1], I32), np.array([0.5, 0.25, 0.125])
    index = vn.NativeIndex(np.array([0, 2, 3], I64), np.array([0, 2, 1], I32), np.array([3.0, 4.0, 2.0]), 2, 3, 3)
    ranker = vn.NativeRanker(np.array([5, 9, 0], I32), np.array([2, 0, 1], I32), np.array([0], I32), 1)
    return {
        "reduce_sum": (vn.reduce_sum, [f64, 0]),
        "dot": (vn.dot, [np.array([0, 2], I32), f64[:2], np.array([2, 5], I32), f64[:2], 8, 1]),
        "l2_norm": (vn.l2_norm, [np.array([0, 3], I32), f64[:2], 4, 2]),
        "NativeIndex": (vn.NativeIndex, [np.array([0, 2, 3], I64), np.array([0, 2, 1], I32), f64, 2, 3, 3]),
        "score": (index.score, [np.array([0, 2], I32), f64[:2], 1]),
        "NativeRanker": (vn.NativeRanker, [np.array([5, 9, 0], I32), np.array([2, 0, 1], I32), np.array([0], I32), 1]),
        "rank": (ranker.rank, [f64]),
        "top_k": (ranker.top_k, [f64, 2]),
        **{name: (getattr(vn, name), [f64[::-1].copy(), 1]) for name in ("boundary_margin", "min_adjacent_margin_top")},
        "sorted_scores_desc": (vn.sorted_scores_desc, [f64]),
        "tie_ball_interval": (vn.tie_ball_interval, [f64[::-1].copy(), 1, 0.1]),
        **{name: (getattr(vn, name), [f64[::-1].copy(), 0.1])
           for name in ("tie_chains", "tie_cliques", "chain_inflation_ratio")},
        "inversion_count": (vn.inversion_count, [i32]),
        **{name: (getattr(vn, name), [i32, i32[::-1].copy()])
           for name in ("kendall_tau_distance", "kendall_fks", "top_k_disagreement", "jaccard_distance")},
        "compare_top_k": (vn.compare_top_k, [i32, i32[::-1].copy(), 2]),
    }


def array_parameters(function):
    """(position, name, dtype) of each array parameter, read from the rendered signature."""
    doc = (function.__init__ if isinstance(function, type) else function).__doc__
    params = doc.splitlines()[0].split("(", 1)[1].removeprefix("self, ").split(", ")
    params = [p for p in params if "=" not in p.split(":")[0]]
    return [(i, m[1], m[2]) for i, p in enumerate(params) if (m := re.match(r"(\w+): ndarray\[dtype=(\w+)", p))]


POISON = {"int32": (np.array([2**40] * 3), "1099511627776"), "int64": (np.array([0.5] * 3), "0.5"),
          "float64": (np.array([2**53 + 1] * 3), "9007199254740993")}
CASES = [(name, *p) for name, (fn, _) in valid_calls().items() for p in array_parameters(fn)]


def test_every_function_with_arrays_is_covered():
    with_arrays = {name for name in dir(vn) if callable(getattr(vn, name)) and "ndarray[dtype" in str(
        (getattr(vn, name).__init__ if isinstance(getattr(vn, name), type) else getattr(vn, name)).__doc__)}
    with_arrays |= {"score", "rank", "top_k"}
    assert with_arrays == set(valid_calls()) == {case[0] for case in CASES}


@pytest.mark.parametrize("name, position, parameter, dtype", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_every_array_parameter_names_itself(name, position, parameter, dtype):
    fn, args = valid_calls()[name]
    fn(*args)
    poison, text = POISON[dtype]
    n = len(args[position])
    bad = list(args)
    bad[position] = poison[:n]
    with pytest.raises(TypeError) as e:
        fn(*bad)
    assert str(e.value) == f"{parameter}: element 0 is {text}, which {dtype} cannot hold unchanged"
    # Masked, the array would be read as its data, masked entries and all.
    bad[position] = np.ma.array(args[position], mask=[True] + [False] * (n - 1))
    with pytest.raises(TypeError) as e:
        fn(*bad)
    assert str(e.value) == (f"{parameter}: a masked array is refused, since its mask would be ignored; "
                            "pass its .filled(value) or .compressed()")


@pytest.mark.parametrize("x", [np.ma.array([1.0, 2.0, 100.0], mask=[0, 0, 1]), np.ma.array([1.0, 2.0]),
                               np.ma.array([1, 2, 100], mask=[0, 0, 1])])
def test_masked_arrays_are_refused(x):
    # reduce_sum used to read the data under the mask: 103.0.
    with pytest.raises(TypeError, match=r"^values: a masked array is refused"):
        vn.reduce_sum(x, 0)
    assert vn.reduce_sum(x.filled(0.0), 0) == x.filled(0.0).sum()
    assert vn.reduce_sum(x.compressed(), 0) == x.sum()


def test_what_has_no_conversion_is_still_refused_as_before():
    # Not numbers, or not arrays of an array library: nanobind's own refusal.
    for x in ([1.0, 2.0], np.array(["1", "2"]), np.array([1.0], object), np.array(["2020-01-01"], "datetime64[D]"),
              memoryview(np.array([1, 2], I64)), b"\x01\x02", np.ones((2, 2), I64)):
        with pytest.raises(TypeError, match=r"incompatible function arguments"):
            vn.reduce_sum(x, 0)


class DLPackOnly:
    """An array of another library: it offers DLPack and no buffer."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, **kwargs):
        return self.array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


def test_arrays_of_other_libraries_follow_the_same_rule():
    assert vn.inversion_count(DLPackOnly(np.array([3, 1, 2], I32))) == 2  # read in place
    assert vn.inversion_count(DLPackOnly(np.array([3, 1, 2], I64))) == 2  # converted
    with pytest.raises(TypeError, match=r"^sequence: element 0 is 1099511627776, which int32"):
        vn.inversion_count(DLPackOnly(np.array([2**40, 1], I64)))


# Every element type a caller may hold, in both byte orders where they differ.
DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32",
          "float64", "longdouble", "complex64", "complex128", "clongdouble", ">i2", ">u4", ">i8", ">u8", ">f4", ">f8",
          ">c16"]
EDGES = [0, -0.0, 1, -1, 0.5, -2.5, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**53, 2**53 + 1, 2**63 - 1,
         2**63, -(2**63), 2**64 - 1, float("nan"), float("inf"), -float("inf"), 5e-324, 1e300, 1 + 1j, 2j]


@st.composite
def arrays(draw):
    dt = np.dtype(draw(st.sampled_from(DTYPES)))
    n = draw(st.integers(0, 6))
    # Random bytes make mostly encodings that are no long double: those start from doubles.
    source = {np.dtype(LD): np.dtype(F64), np.dtype(np.clongdouble): np.dtype(np.complex128)}.get(dt, dt)
    raw = draw(st.binary(min_size=n * source.itemsize, max_size=n * source.itemsize))
    x = np.frombuffer(raw, np.uint8 if dt.kind == "b" else source).astype(dt)
    if source != dt:
        x = x * draw(st.sampled_from([LD(1), LD(1) + LD(2) ** -60]))
    for i in draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=n)):
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            try:
                x[i] = draw(st.sampled_from(EDGES))
            except (OverflowError, ValueError, TypeError):
                pass
    return x


@settings(max_examples=400, deadline=None)
@given(x=arrays(), target=st.sampled_from(["int32", "float64"]))
def test_conversion_matches_the_exact_reference(x, target):
    expected, bad = rconv.convert(x, target)
    call = vn.reduce_sum if target == "float64" else vn.inversion_count
    args = (0,) if target == "float64" else ()
    if bad is not None:
        with pytest.raises(TypeError) as e:
            call(x, *args)
        assert str(e.value).startswith(f"{'values' if target == 'float64' else 'sequence'}: element {bad} is ")
    elif target == "float64":
        assert f64_echo(x) == f64_echo(expected)
    else:
        assert all(i32_echo(x, expected))
