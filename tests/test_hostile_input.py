"""Faults that hostile input exposed, each pinned by the input that showed it.

The fuzz harness in tests/fuzz/ finds them; the cases here keep them found.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vandrel_native as vn


def aligned(values, dtype):
    return np.array(values, dtype=dtype)


def unaligned(values, dtype):
    """The same values one byte past an aligned address: a legal NumPy array
    of the declared dtype, C-contiguous, which nanobind hands over in place."""
    a = np.asarray(values, dtype=dtype)
    out = np.frombuffer(bytearray(a.nbytes + 1), dtype=dtype, count=a.size, offset=1)
    out[...] = a
    assert not out.flags.aligned
    return out


def index(arr):
    return vn.NativeIndex(arr([0, 2, 3], np.int64), arr([0, 2, 1], np.int32), arr([3.0, 4.0, 2.0], np.float64),
                          2, 3, 3)


def ranker(arr):
    return vn.NativeRanker(arr([5, 9, 0], np.int32), arr([2, 0, 1], np.int32), arr([0], np.int32), 1)


def f64(arr, values):
    return arr(values, np.float64)


def i32(arr, values):
    return arr(values, np.int32)


SCORES = [0.5, -0.0, 0.5]
CALLS = {
    "reduce_sum": lambda arr: vn.reduce_sum(f64(arr, [1e100, 1.0, -1e100]), 3),
    "dot": lambda arr: vn.dot(i32(arr, [0, 2]), f64(arr, [1.0, 2.0]), i32(arr, [2, 5]), f64(arr, [4.0, 5.0]), 8, 1),
    "l2_norm": lambda arr: vn.l2_norm(i32(arr, [0, 3]), f64(arr, [3.0, 4.0]), 4, 2),
    "NativeIndex": lambda arr: index(arr).norms,
    "score": lambda arr: index(aligned).score(i32(arr, [0, 2]), f64(arr, [1.0, 1.0]), 1),
    "NativeRanker": lambda arr: ranker(arr).rank(f64(aligned, SCORES)),
    "rank": lambda arr: ranker(aligned).rank(f64(arr, SCORES), 4),
    "top_k": lambda arr: ranker(aligned).top_k(f64(arr, SCORES), 2, 2),
    "sorted_scores_desc": lambda arr: vn.sorted_scores_desc(f64(arr, [1.0, 3.0, -0.0, 2.0])),
    "boundary_margin": lambda arr: vn.boundary_margin(f64(arr, [3.0, 2.0, 1.0]), 1),
    "min_adjacent_margin_top": lambda arr: vn.min_adjacent_margin_top(f64(arr, [5.0, 4.0, 2.0, 1.5]), 3),
    "tie_ball_interval": lambda arr: vn.tie_ball_interval(f64(arr, [5.0, 4.5, 4.0, 3.0, 1.0]), 2, 0.5),
    "tie_chains": lambda arr: vn.tie_chains(f64(arr, [4.0, 3.5, 3.0, 1.0]), 0.5),
    "tie_cliques": lambda arr: vn.tie_cliques(f64(arr, [4.0, 3.5, 3.0, 1.0]), 0.5),
    "chain_inflation_ratio": lambda arr: vn.chain_inflation_ratio(f64(arr, [4.0, 3.5, 3.0, 1.0]), 0.5),
    "inversion_count": lambda arr: vn.inversion_count(i32(arr, [4, 3, 2, 1])),
    "kendall_tau_distance": lambda arr: vn.kendall_tau_distance(i32(arr, [1, 2, 3, 4]), i32(arr, [2, 1, 3, 4])),
    "kendall_fks": lambda arr: vn.kendall_fks(i32(arr, [1, 2, 1]), i32(arr, [1, 2])),
    "top_k_disagreement": lambda arr: vn.top_k_disagreement(i32(arr, [1, 1, 2]), i32(arr, [2, 1])),
    "jaccard_distance": lambda arr: vn.jaccard_distance(i32(arr, [1, 2, 3]), i32(arr, [1, 2])),
    "compare_top_k": lambda arr: vn.compare_top_k(i32(arr, [1, 2, 3, 4]), i32(arr, [1, 5, 3, 6]), 3),
}


def same(x, y):
    if isinstance(x, np.ndarray):
        return x.dtype == y.dtype and x.tobytes() == y.tobytes()
    return repr(x) == repr(y)


@pytest.mark.parametrize("name", CALLS)
def test_unaligned_arrays_read_like_aligned_ones(name):
    # Read in place, an unaligned array is undefined behaviour in the core
    # (the sanitizer build reports a misaligned load); it is copied first.
    assert same(CALLS[name](unaligned), CALLS[name](aligned))


INITIALISED_MEANWHILE = "__init__(): the instance was initialised while its arguments were being converted"


class ReentersInit:
    """An integer whose conversion first initialises the instance being built."""

    def __init__(self, instance, args):
        self.instance, self.args = instance, args

    def __index__(self):
        self.instance.__init__(*self.args)
        return 0


@pytest.mark.parametrize("cls, inner, outer", [
    (vn.NativeIndex, (aligned([0, 2, 3], np.int64), aligned([0, 2, 1], np.int32), aligned([3.0, 4.0, 2.0], np.float64),
                      2, 3, 3),
     (aligned([0], np.int64), aligned([], np.int32), aligned([], np.float64), 0, 0)),
    (vn.NativeRanker, (aligned([], np.int32), aligned([1, 0, 2], np.int32), aligned([], np.int32), 0),
     (aligned([], np.int32), aligned([0], np.int32), aligned([], np.int32))),
])
def test_init_reentered_by_an_argument_keeps_the_inner_instance(cls, inner, outer):
    # The outer call used to construct over the instance the inner one built,
    # leaking it; now it refuses, and the inner instance stands.
    instance = cls.__new__(cls)
    with pytest.raises(TypeError) as e:
        instance.__init__(*outer, ReentersInit(instance, inner))
    assert str(e.value) == INITIALISED_MEANWHILE
    assert instance.n_documents == (2 if cls is vn.NativeIndex else 3)


def test_exact_sums_after_a_nan_take_no_more_than_a_pass():
    # Under exact, every term after a NaN (or after an infinity or an overflow
    # met another partial) used to meet the NaN partial, keep it and push one
    # more, so the partials grew by one per term: a NaN ahead of a million
    # terms took about twenty minutes. The sum is NaN whatever follows, and it
    # now costs one pass. A hang is the failure here, hence the generous limit.
    script = textwrap.dedent(
        """
        import math
        import numpy as np
        import _vandrel_native as vn

        n = 1_000_000
        terms = np.ones(n)
        for bad in (np.nan, np.inf, 1.7976931348623157e308):
            terms[:2] = bad
            assert math.isnan(vn.reduce_sum(terms, 3))
        assert math.isnan(vn.l2_norm(np.arange(n, dtype=np.int32), terms, n, 3))
        index = vn.NativeIndex(np.array([0, n]), np.arange(n, dtype=np.int32), terms, 1, n, 3)
        assert math.isnan(index.norms[0])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
