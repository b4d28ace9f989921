"""NativeIndex against the plain Python index of reference_index.py, bit for bit:
row norms, df and both traversals under every policy, the rules for stored
zeros and untouched documents, a scratch that carries nothing between calls and
survives MemoryError, and the argument checks in their order."""

import math
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vandrel_native as vn
from reference_index import ReferenceIndex, shares_term
from reference_reduction import NAIVE, PAIRWISE, POLICIES, same_bits
from support import (MSG_ALGORITHM, MSG_CSR, MSG_INDPTR, MSG_LENGTHS, MSG_POLICY, MSG_QUERY, MSG_QUERY_LENGTHS,
                     MSG_SIZES, MSG_TERM, QUIET_NAN_BITS, f64, i32)

TAAT, DAAT = vn.ALGORITHM["taat"], vn.ALGORITHM["daat"]


def csr_arrays(rows):
    indptr = [0]
    for terms, _ in rows:
        indptr.append(indptr[-1] + len(terms))
    indices = [t for terms, _ in rows for t in terms]
    values = [v for _, vals in rows for v in vals]
    return np.asarray(indptr, dtype=np.int64), i32(indices), f64(values)


def build(rows, n_terms, policy):
    indptr, indices, values = csr_arrays(rows)
    native = vn.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    return native, ReferenceIndex(indptr, indices, values, len(rows), n_terms, policy)


def assert_same_bits(actual, expected):
    actual = [float(x) for x in actual]
    assert len(actual) == len(expected)
    bad = [(i, a, e) for i, (a, e) in enumerate(zip(actual, expected)) if not same_bits(a, e)]
    assert not bad, f"(index, native, reference): {bad[:5]}"


def check_query(native, ref, q_terms, q_vals):
    taat = native.score(i32(q_terms), f64(q_vals), TAAT)
    daat = native.score(i32(q_terms), f64(q_vals), DAAT)
    assert taat.dtype == np.float64 and taat.shape == (ref.n_docs,)
    assert_same_bits(taat, ref.taat(q_terms, q_vals))
    assert_same_bits(daat, ref.daat(q_terms, q_vals))
    for d in range(ref.n_docs):
        if shares_term(ref, d, q_terms):
            assert same_bits(float(taat[d]), float(daat[d])), d


# ---------------------------------------------------------------------------
# Differential tests against the plain reference.

FINITE = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.1, 3.0, 1e-300, 1e200]),
    st.floats(-1e6, 1e6),
    st.floats(allow_nan=False, allow_infinity=False),
)
NON_FINITE = st.one_of(FINITE, st.sampled_from([math.nan, math.inf, -math.inf]))


@st.composite
def corpora(draw):
    values = draw(st.sampled_from([FINITE, NON_FINITE]))
    n_terms = draw(st.integers(0, 12))
    n_docs = draw(st.integers(0, 8))

    def vector():
        terms = sorted(draw(st.sets(st.integers(0, n_terms - 1), max_size=n_terms))) if n_terms else []
        return terms, draw(st.lists(values, min_size=len(terms), max_size=len(terms)))

    rows = [vector() for _ in range(n_docs)]
    queries = [vector() for _ in range(draw(st.integers(1, 4)))]
    return n_terms, rows, queries


@settings(max_examples=300, deadline=None)
@given(corpus=corpora(), policy=st.sampled_from(POLICIES))
def test_small_corpora_match_reference(corpus, policy):
    n_terms, rows, queries = corpus
    native, ref = build(rows, n_terms, policy)
    assert_same_bits(native.norms, ref.norms)
    assert [native.df(t) for t in range(n_terms)] == [ref.df(t) for t in range(n_terms)]
    # Several queries in a row on one index, so each call starts from the
    # scratch that the one before left behind.
    for q_terms, q_vals in queries:
        check_query(native, ref, q_terms, q_vals)


def random_vector(rng, n_terms, size):
    terms = np.sort(rng.choice(n_terms, size=size, replace=False))
    # Signs and magnitudes spread wide, so that the grouping of the sum shows in its bits.
    values = rng.standard_normal(size) * 10.0 ** rng.integers(-8, 9, size)
    return terms.tolist(), values.tolist()


@settings(max_examples=20, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), policy=st.sampled_from(POLICIES))
def test_long_queries_against_long_rows(seed, policy):
    rng = np.random.default_rng(seed)
    n_terms = 600
    rows = [random_vector(rng, n_terms, int(rng.integers(0, n_terms + 1))) for _ in range(5)]
    native, ref = build(rows, n_terms, policy)
    assert_same_bits(native.norms, ref.norms)
    for _ in range(2):
        check_query(native, ref, *random_vector(rng, n_terms, int(rng.integers(100, n_terms + 1))))


# The largest and smallest query of each stack depth that term-at-a-time
# pairwise sizes for a document (groups for fewer than 128 * 2^depth terms:
# depth 0, 1, 2, 4, 8, then 24), and lengths in between.
@pytest.mark.parametrize(
    "q_size",
    [127, 128, 255, 256, 383, 384, 511, 512, 1000, 1920, 1921, 2047, 2048, 2100, 3968, 4000, 32640, 32767, 32768,
     33000],
)
def test_pairwise_sums_of_every_length(q_size):
    # Documents that share 1/1, 1/2 and 1/3 of a long query take that many
    # terms into their pairwise sums, across every stack depth. The first
    # holds every term, so it fills the deepest stack the query allows.
    rng = np.random.default_rng(q_size)
    n_terms = q_size + 5
    q_terms, q_vals = random_vector(rng, n_terms, q_size)
    rows = [random_vector(rng, n_terms, n_terms), random_vector(rng, n_terms, n_terms // 2)]
    rows.append((q_terms[::3], q_vals[::3]))
    native, ref = build(rows, n_terms, PAIRWISE)
    check_query(native, ref, q_terms, q_vals)
    if q_size >= 1000:
        # The query is long enough that blocks really merge: pairwise differs from naive.
        naive = ReferenceIndex(*csr_arrays(rows), len(rows), n_terms, NAIVE)
        assert naive.taat(q_terms, q_vals) != ref.taat(q_terms, q_vals)


# ---------------------------------------------------------------------------
# Worked examples and edge cases.

EXAMPLE = dict(indptr=[0, 2, 3], indices=[0, 2, 1], values=[3.0, 4.0, 2.0], n_docs=2, n_terms=3)


def example(reduction=0, **changes):
    args = dict(EXAMPLE, reduction=reduction, **changes)
    return vn.NativeIndex(
        np.asarray(args["indptr"], dtype=np.int64),
        i32(args["indices"]),
        f64(args["values"]),
        args["n_docs"],
        args["n_terms"],
        args["reduction"],
    )


@pytest.mark.parametrize("policy", POLICIES)
def test_two_document_example(policy):
    ix = example(policy)
    assert (ix.n_documents, ix.n_features, ix.nnz, ix.reduction) == (2, 3, 3, policy)
    assert ix.norms.tolist() == [5.0, 2.0]
    assert [ix.df(t) for t in range(3)] == [1, 1, 1]
    for algorithm in (TAAT, DAAT):
        assert ix.score(i32([0, 2]), f64([1.0, 1.0]), algorithm).tolist() == [0.9899494936611665, 0.0]
    # Keywords, and TAAT by default.
    assert ix.score(q_values=f64([1.0, 1.0]), q_indices=i32([0, 2])).tolist() == [0.9899494936611665, 0.0]


def test_empty_corpus():
    ix = vn.NativeIndex(np.zeros(1, dtype=np.int64), i32([]), f64([]), 0, 0, 0)
    assert (ix.n_documents, ix.n_features, ix.nnz) == (0, 0, 0)
    assert ix.norms.shape == (0,)
    assert ix.score(i32([]), f64([])).shape == (0,)
    no_docs = vn.NativeIndex(np.zeros(1, dtype=np.int64), i32([]), f64([]), 0, 4, 2)
    for algorithm in (TAAT, DAAT):
        assert no_docs.score(i32([1, 3]), f64([1.0, 2.0]), algorithm).shape == (0,)


@pytest.mark.parametrize("policy", POLICIES)
def test_empty_rows_and_stored_zeros(policy):
    # Row 1 is empty and row 2 stores only a 0.0; both count where they should
    # and score 0.0. Rows need not be ordered relative to each other.
    ix = example(policy, indptr=[0, 2, 2, 3, 4], indices=[1, 2, 0, 0], values=[3.0, 4.0, 0.0, 2.0], n_docs=4)
    assert ix.nnz == 4
    assert ix.norms.tolist() == [5.0, 0.0, 0.0, 2.0]
    assert [ix.df(t) for t in range(3)] == [2, 1, 1]
    for algorithm in (TAAT, DAAT):
        assert ix.score(i32([0, 1]), f64([1.0, 1.0]), algorithm).tolist() == [
            3.0 / (5.0 * math.sqrt(2.0)),
            0.0,
            0.0,
            2.0 / (2.0 * math.sqrt(2.0)),
        ]


def nan_row_index(policy):
    # Document 1 holds a NaN weight on term 2 and shares nothing with queries on terms 0 and 1.
    return example(policy, indptr=[0, 2, 3], indices=[0, 1, 2], values=[3.0, 4.0, math.nan])


@pytest.mark.parametrize("policy", POLICIES)
def test_zero_rules_differ_only_for_untouched_documents(policy):
    ix = nan_row_index(policy)
    taat = ix.score(i32([0, 1]), f64([1.0, 1.0]), TAAT).tolist()
    daat = ix.score(i32([0, 1]), f64([1.0, 1.0]), DAAT).tolist()
    assert taat[0] == daat[0] == 7.0 / (5.0 * math.sqrt(2.0))
    assert taat[1] == 0.0 and math.isnan(daat[1])
    # A query of zeros (norm 0.0) and an empty query stop before any document is scored.
    for q_terms, q_vals in (([0, 2], [0.0, -0.0]), ([], [])):
        for algorithm in (TAAT, DAAT):
            result = ix.score(i32(q_terms), f64(q_vals), algorithm)
            assert result.tolist() == [0.0, 0.0] and not np.signbit(result).any()
    # A NaN query norm: TAAT leaves unreached documents at 0.0, DAAT gives NaN everywhere.
    taat = ix.score(i32([0, 1]), f64([math.nan, 1.0]), TAAT).tolist()
    daat = ix.score(i32([0, 1]), f64([math.nan, 1.0]), DAAT).tolist()
    assert math.isnan(taat[0]) and taat[1] == 0.0
    assert math.isnan(daat[0]) and math.isnan(daat[1])


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("elsewhere", [math.nan, math.inf])
def test_a_document_reached_only_through_a_stored_zero(policy, elsewhere):
    # Document 0 meets the query only through a stored 0.0, so its one product
    # is 0.0; its norm is NaN (or +inf, NaN under neumaier). Term-at-a-time must
    # still reach it and divide, as the reference does: skipping zero products
    # would leave it at 0.0.
    native, ref = build([([0, 1], [0.0, elsewhere]), ([0], [2.0])], 2, policy)
    taat = native.score(i32([0]), f64([1.0]), TAAT)
    assert_same_bits(taat, ref.taat([0], [1.0]))
    if math.isnan(ref.norms[0]):
        assert math.isnan(taat[0])


@pytest.mark.parametrize("policy", POLICIES)
def test_nan_scores_are_bit_identical_across_traversals(policy):
    # Two NaNs meet in one addition: which one survives depends on operand order,
    # so without canonical NaN results TAAT and DAAT would differ in the sign bit.
    neg_nan = np.frombuffer(np.uint64(0xFFF8000000000001).tobytes(), dtype=np.float64)[0]
    ix = vn.NativeIndex(np.array([0, 2], np.int64), i32([0, 1]), f64([math.inf, math.nan]), 1, 2, policy)
    for q_vals in ([0.0, 1.0], [neg_nan, 1.0], [1.0, neg_nan]):
        taat, daat = ix.score(i32([0, 1]), f64(q_vals), TAAT), ix.score(i32([0, 1]), f64(q_vals), DAAT)
        assert taat.tobytes() == daat.tobytes()
        assert taat.view(np.uint64).tolist() == [QUIET_NAN_BITS]
    assert ix.norms.view(np.uint64).tolist() == [QUIET_NAN_BITS]


@pytest.mark.parametrize("policy", POLICIES)
def test_scratch_leaves_no_trace_between_calls(policy):
    rng = np.random.default_rng(11)
    n_terms = 40
    rows = [random_vector(rng, n_terms, int(rng.integers(0, 25))) for _ in range(60)]
    indptr, indices, values = csr_arrays(rows)
    ix = vn.NativeIndex(indptr, indices, values, len(rows), n_terms, policy)
    short = tuple(map(np.asarray, random_vector(rng, n_terms, 3)))
    long = tuple(map(np.asarray, random_vector(rng, n_terms, 30)))

    runs = [ix.score(*short, TAAT), ix.score(*short, DAAT), ix.score(*short, TAAT)]
    with pytest.raises(ValueError, match=re.escape(MSG_ALGORITHM)):
        ix.score(*long, 2)
    ix.score(*long, TAAT)  # reaches documents the short query never touches
    runs.append(ix.score(*short, TAAT))
    runs.append(vn.NativeIndex(indptr, indices, values, len(rows), n_terms, policy).score(*short, TAAT))
    for run in runs[1:]:
        assert run.tobytes() == runs[0].tobytes()


@pytest.mark.address_space_limit
def test_scratch_survives_memory_errors():
    # Every document holds every term with magnitudes far apart, so the exact
    # partials of each document keep growing through the walk. Under an
    # address-space limit raised a little at a time, term-at-a-time calls fail
    # with MemoryError at ever later points of the walk until one completes;
    # after each failure the index must still score correctly.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import _vandrel_native as vn

        n, k = 50_000, 24
        indptr = np.arange(0, n * k + 1, k, dtype=np.int64)
        indices = np.tile(np.arange(k, dtype=np.int32), n)
        scale = 2.0 ** (40.0 * np.arange(k) - 480.0)
        values = ((1.0 + np.arange(n) / n)[:, None] * scale[None, :]).ravel()
        ix = vn.NativeIndex(indptr, indices, values, n, k, 3)
        fresh = vn.NativeIndex(indptr, indices, values, n, k, 3)
        big = (np.arange(k, dtype=np.int32), np.ones(k))
        small = (np.array([3], dtype=np.int32), np.array([2.0]))
        want_small = fresh.score(*small).tobytes()
        assert ix.score(*small).tobytes() == want_small

        def vm_bytes():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        unlimited = resource.getrlimit(resource.RLIMIT_AS)
        failures = 0
        for step in range(400):
            base = vm_bytes()
            try:
                resource.setrlimit(resource.RLIMIT_AS, (base + step * 2**18, unlimited[1]))
                ix.score(*big)
                break
            except MemoryError:
                failures += 1
            finally:
                resource.setrlimit(resource.RLIMIT_AS, unlimited)
            assert ix.score(*small).tobytes() == want_small
        assert ix.score(*big).tobytes() == fresh.score(*big).tobytes()
        assert ix.score(*small).tobytes() == want_small
        print(failures)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=Path(__file__).parent
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 5


# ---------------------------------------------------------------------------
# Failures: exact type, message and order of the tests.


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(reduction=4, n_docs=-1), MSG_POLICY),  # the policy comes before everything else
        (dict(reduction=-1), MSG_POLICY),
        (dict(n_docs=-1), MSG_SIZES),  # indptr has the wrong length as well
        (dict(n_terms=-1), MSG_SIZES),
        (dict(n_docs=1, indptr=[0]), MSG_INDPTR),
        (dict(n_docs=3, values=[3.0]), MSG_INDPTR),
        (dict(values=[3.0, 4.0], indptr=[1, 2, 3]), MSG_LENGTHS),
        (dict(indptr=[1, 2, 3]), MSG_CSR),
        (dict(indptr=[0, 2, 2]), MSG_CSR),  # does not end at nnz
        (dict(indptr=[0, 4, 3]), MSG_CSR),  # decreasing, and row 0 would run past the end
        (dict(indptr=[0, 3, 3]), MSG_CSR),  # row 0 = [0, 2, 1] descends
        (dict(indices=[0, 0, 1]), MSG_CSR),
        (dict(indices=[2, 0, 1]), MSG_CSR),
        (dict(indices=[0, 3, 1]), MSG_CSR),
        (dict(indices=[-1, 2, 1]), MSG_CSR),
        (dict(indices=[0, 2, 3]), MSG_CSR),  # the last row is tested too
    ],
)
def test_constructor_errors(changes, message):
    with pytest.raises(ValueError) as error:
        example(**changes)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "q_terms, q_vals, algorithm, error, message",
    [
        ([0, 1], [1.0], 2, ValueError, MSG_QUERY_LENGTHS),
        ([0], [1.0, 2.0], 0, ValueError, MSG_QUERY_LENGTHS),
        ([1, 0], [1.0, 1.0], 0, ValueError, MSG_QUERY),
        ([0, 0], [1.0, 1.0], 2, ValueError, MSG_QUERY),  # canonical form before the algorithm
        ([3], [1.0], 1, ValueError, MSG_QUERY),
        ([-1], [1.0], 1, ValueError, MSG_QUERY),
        ([0], [1.0], 2, ValueError, MSG_ALGORITHM),
        ([0], [1.0], -1, ValueError, MSG_ALGORITHM),
        ([], [], 2, ValueError, MSG_ALGORITHM),
        ([0], [0.0], 2, ValueError, MSG_ALGORITHM),
    ],
)
def test_score_errors(q_terms, q_vals, algorithm, error, message):
    with pytest.raises(error) as raised:
        example().score(i32(q_terms), f64(q_vals), algorithm)
    assert str(raised.value) == message


@pytest.mark.parametrize("term", [-1, 3])
def test_df_out_of_range(term):
    with pytest.raises(IndexError) as error:
        example().df(term)
    assert str(error.value) == MSG_TERM


def test_instance_lifecycle():
    ix = vn.NativeIndex.__new__(vn.NativeIndex)
    with pytest.raises(ValueError):
        ix.__init__(np.zeros(1, dtype=np.int64), i32([]), f64([]), 0, 0, 4)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        ix.df(0)
    built = example()
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        built.__init__(np.zeros(1, dtype=np.int64), i32([]), f64([]), 0, 0, 0)
    for name in ("n_documents", "n_features", "nnz", "reduction", "norms"):
        with pytest.raises(AttributeError):
            setattr(built, name, 1)


# ---------------------------------------------------------------------------
# Ownership of the data.


def test_norms_are_fresh_copies():
    ix = example()
    first, second = ix.norms, ix.norms
    assert first is not second and not np.shares_memory(first, second)
    first[:] = -1.0
    assert ix.norms.tolist() == [5.0, 2.0]


def test_index_does_not_depend_on_callers_arrays():
    indptr, indices, values = np.array([0, 2, 3]), i32([0, 2, 1]), f64([3.0, 4.0, 2.0])
    ix = vn.NativeIndex(indptr, indices, values, 2, 3, 2)
    indptr[:], indices[:], values[:] = 0, 7, math.nan
    del indptr, indices, values
    assert ix.norms.tolist() == [5.0, 2.0]
    assert [ix.df(t) for t in range(3)] == [1, 1, 1]
    for algorithm in (TAAT, DAAT):
        assert ix.score(i32([0, 2]), f64([1.0, 1.0]), algorithm).tolist() == [0.9899494936611665, 0.0]


# ---------------------------------------------------------------------------
# Interoperation with the Python side's sparse matrices.


@pytest.mark.parametrize("policy", POLICIES)
def test_scipy_csr_arrays_go_straight_in(policy):
    sparse = pytest.importorskip("scipy.sparse")
    matrix = sparse.random(60, 30, density=0.2, format="csr", random_state=5, dtype=np.float64)
    assert matrix.indptr.dtype == np.int32  # converted to int64 on the way in
    native = vn.NativeIndex(matrix.indptr, matrix.indices, matrix.data, 60, 30, policy)
    ref = ReferenceIndex(matrix.indptr, matrix.indices, matrix.data, 60, 30, policy)
    assert_same_bits(native.norms, ref.norms)
    check_query(native, ref, [1, 4, 9, 16, 25], [0.5, -1.0, 2.0, 0.25, 1.0])


def test_tfidf_matrices_need_their_indices_sorted():
    text = pytest.importorskip("sklearn.feature_extraction.text")
    docs = ["the quick brown fox", "a lazy dog and a fox", "", "zebra apple quick zebra"]
    vectorizer = text.TfidfVectorizer()
    matrix = vectorizer.fit_transform(docs)
    n_docs, n_terms = matrix.shape
    # The vectorizer leaves each row's columns in the order it met the words.
    with pytest.raises(ValueError, match=re.escape(MSG_CSR)):
        vn.NativeIndex(matrix.indptr, matrix.indices, matrix.data, n_docs, n_terms, 1)
    matrix.sort_indices()
    native = vn.NativeIndex(matrix.indptr, matrix.indices, matrix.data, n_docs, n_terms, 1)
    ref = ReferenceIndex(matrix.indptr, matrix.indices, matrix.data, n_docs, n_terms, 1)
    assert_same_bits(native.norms, ref.norms)
    query = vectorizer.transform(["quick zebra fox"])
    query.sort_indices()
    check_query(native, ref, query.indices.tolist(), query.data.tolist())


def test_algorithm_table():
    assert vn.ALGORITHM == {"taat": 0, "daat": 1} and type(vn.ALGORITHM) is dict
    names = list(vars(vn))
    assert names.index("NativeIndex") < names.index("REDUCTION") < names.index("ALGORITHM")
