"""Golden digests of the summation kernels, the sparse kernels and the corpus index.

Every routine of the reduction, sparse and index code (reduce_sum, dot, l2_norm
under each policy; NativeIndex norms and df; score under each policy and both
algorithms) runs on fixed seeded inputs, and the SHA-256 of its outputs must
equal the digest recorded in golden/core_index.json. The inputs reach every
summation path the module has or falls back to: exponents spread over the
whole double range, subnormals, signed zeros, cancellation, non-finite terms,
partial sums that overflow, the half-even correction, long sums with many open
pairwise groups, rows longer than a block, and queries of 1 to 33,000 terms.

A digest that moves means the bits moved: that is the fault to fix. Digests for
keys the file does not hold yet are added, and existing ones never rewritten, by

    python tests/test_golden_core_index.py --add-new
"""

import hashlib
import math
import random
import struct
from pathlib import Path

import numpy as np

import _vandrel_native as vn
from golden_digests import golden_tests

GOLDEN = Path(__file__).parent / "golden" / "core_index.json"
POLICY_NAMES = {code: name for name, code in vn.REDUCTION.items()}
MAX = 1.7976931348623157e308
INF, NAN = math.inf, math.nan


# ---------------------------------------------------------------------------
# Seeded values, built from bits so that no library's generator can shift them.


def rng(tag):
    return random.Random(f"golden/{tag}")


def from_bits(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def log_uniform(r, lo, hi):
    """A double of random sign and mantissa, its binary exponent uniform in [lo, hi]."""
    e = r.randint(lo, hi)
    x = math.ldexp(1.0 + r.getrandbits(52) / 2.0**52, e)
    return -x if r.getrandbits(1) else x


def subnormal(r):
    return from_bits((r.getrandbits(1) << 63) | (r.getrandbits(52) or 1))


def family(name, n, r):
    """n terms of one kind."""
    if name == "narrow":
        return [log_uniform(r, -3, 3) for _ in range(n)]
    if name == "mid":  # products and squares of these fit a 128-bit fixed-point sum
        return [log_uniform(r, -8, 8) for _ in range(n)]
    if name == "half_wide":  # wide, yet no product or square overflows
        return [log_uniform(r, -250, 250) for _ in range(n)]
    if name == "spread12":  # twelve decades, as the benchmark sums
        return [log_uniform(r, -20, 20) for _ in range(n)]
    if name == "positive":  # one sign, few exponents: large carries in any fixed-point sum
        return [abs(log_uniform(r, 0, 1)) for _ in range(n)]
    if name == "wide":  # most of the exponent range, far from overflow
        return [log_uniform(r, -1000, 900) for _ in range(n)]
    if name == "full":  # every finite exponent, overflow of the partials included
        return [log_uniform(r, -1022, 1023) if r.random() < 0.9 else subnormal(r) for _ in range(n)]
    if name == "near_max":
        return [log_uniform(r, 1016, 1023) for _ in range(n)]
    if name == "subnormal":
        return [subnormal(r) for _ in range(n)]
    if name == "tiny_mix":  # subnormals beside the smallest normals
        return [subnormal(r) if r.random() < 0.5 else log_uniform(r, -1022, -1015) for _ in range(n)]
    if name == "zeros":
        return [r.choice((0.0, -0.0, -0.0)) if r.random() < 0.9 else log_uniform(r, -5, 5) for _ in range(n)]
    if name == "cancel":  # pairs that cancel exactly, shuffled, with a few small residues
        half = [log_uniform(r, -40, 40) for _ in range(n // 2)]
        xs = half + [-x for x in half] + [log_uniform(r, -80, -60) for _ in range(n - 2 * len(half))]
        r.shuffle(xs)
        return xs
    if name == "integers":
        return [float(r.randint(-1000, 1000)) for _ in range(n)]
    if name == "halfway":  # remainders half an ulp from the sum, either sign below them
        xs = []
        while len(xs) < n:
            k = r.randint(-900, 900)
            s = r.choice((1.0, -1.0))
            xs += [s * math.ldexp(1.0, k + 53), s * r.choice((1.0, -1.0)) * math.ldexp(1.0, k),
                   r.choice((1.0, -1.0)) * math.ldexp(1.0, k - r.randint(1, 60))]
        return xs[:n]
    if name == "nonfinite":  # a few infinities and NaNs among ordinary terms
        xs = [log_uniform(r, -10, 10) for _ in range(n)]
        for _ in range(1 + n // 50):
            if xs:
                xs[r.randrange(n)] = r.choice((INF, -INF, NAN))
        return xs
    raise ValueError(name)


FAMILIES = ["narrow", "mid", "half_wide", "spread12", "positive", "wide", "full", "near_max", "subnormal", "tiny_mix", "zeros",
            "cancel", "integers", "halfway", "nonfinite"]
LENGTHS = [0, 1, 2, 3, 7, 64, 127, 128, 129, 255, 256, 257, 383, 513, 896, 1000, 1024, 1025, 2049, 4097, 10007]
LONG = {"narrow": 60_003, "spread12": 60_003, "positive": 30_001, "wide": 20_001, "cancel": 20_000,
        "integers": 30_000, "zeros": 10_000}

# Hand-made sums: the non-finite rows, partials that overflow, the half-even correction.
SPECIAL_SUMS = [
    [INF], [-INF], [INF, 1.0], [1.0, INF], [INF, 0.0], [0.0, INF], [MAX, MAX], [INF, -INF], [1.0, NAN, 2.0],
    [MAX, MAX, -MAX], [MAX, -MAX, MAX], [-MAX, -MAX, MAX], [MAX] * 3 + [-MAX] * 3, [MAX, 1.0, -MAX],
    [math.ldexp(1.0, 1023), math.ldexp(1.0, 1023), -math.ldexp(1.0, 1023)], [1e308] * 10 + [-1e308] * 10,
    [1e-16, 1.0, 1e16], [-1e-16, -1.0, -1e16], [-1e-16, 1.0, 1e16], [1e100, 1.0, -1e100], [0.1] * 10,
    [0.1] * 256, [0.1] * 1000, [1.0] + [1e-16] * 200, [-0.0], [-0.0, -0.0], [5e-324, -5e-324],
    [MAX, 5e-324, -MAX], [math.ldexp(1.0, -1022), -5e-324],
]


def digest(values):
    return hashlib.sha256(np.asarray(values, dtype=np.float64).tobytes()).hexdigest()


def digest_ints(values):
    return hashlib.sha256(np.asarray(values, dtype=np.int64).tobytes()).hexdigest()


# ---------------------------------------------------------------------------
# The cases, as (key, thunk giving the digest).


def sum_cases():
    arrays = {}
    for name in FAMILIES:
        r = rng(f"sum/{name}")
        lengths = LENGTHS + ([LONG[name]] if name in LONG else [])
        arrays[name] = [np.array(family(name, n, r), dtype=np.float64) for n in lengths]
    arrays["special"] = [np.array(xs, dtype=np.float64) for xs in SPECIAL_SUMS]
    for name, group in arrays.items():
        for policy, pname in POLICY_NAMES.items():
            yield f"reduce_sum/{name}/{pname}", lambda g=group, p=policy: digest([vn.reduce_sum(a, p) for a in g])


def sparse_vector(r, name, n, dim):
    idx = np.array(sorted(r.sample(range(dim), n)), dtype=np.int32)
    return idx, np.array(family(name, n, r), dtype=np.float64)


def sparse_cases():
    for name in FAMILIES:
        r = rng(f"sparse/{name}")
        pairs = []
        for n in (0, 1, 5, 100, 127, 300, 1000, 3000):
            for dim in (n + 1, 2 * n + 2, 4 * n + 4):
                pairs.append((*sparse_vector(r, name, n, dim), *sparse_vector(r, name, min(n + 40, dim), dim), dim))
        for policy, pname in POLICY_NAMES.items():
            def dots(policy=policy, pairs=pairs):
                out = []
                for ai, av, bi, bv, dim in pairs:
                    out += [vn.dot(ai, av, bi, bv, dim, policy), vn.dot(bi, bv, ai, av, dim, policy)]
                return digest(out)

            def norms(policy=policy, pairs=pairs):
                return digest([vn.l2_norm(ai, av, dim, policy) for ai, av, _, _, dim in pairs])

            yield f"dot/{name}/{pname}", dots
            yield f"l2_norm/{name}/{pname}", norms


def corpus(tag, n_docs, n_terms, row_lengths, values, stored_zero=0.0, empty=0.0):
    """A canonical CSR corpus: rows of the given lengths (drawn), values of a family."""
    r = rng(f"corpus/{tag}")
    indptr, indices = [0], []
    for _ in range(n_docs):
        k = 0 if r.random() < empty else min(n_terms, r.choice(row_lengths))
        if k == n_terms:
            row = list(range(n_terms))
        else:
            # Low term identifiers are frequent, as in text.
            row = sorted(set(min(n_terms - 1, int(n_terms ** r.random()) - 1) for _ in range(k)) | set(
                r.sample(range(n_terms), k // 3)))
        indices += row
        indptr.append(len(indices))
    vals = family(values, len(indices), r)
    for i in range(len(vals)):
        if r.random() < stored_zero:
            vals[i] = r.choice((0.0, -0.0))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32), np.array(vals, dtype=np.float64),
            n_docs, n_terms)


def queries(tag, n_terms, lengths, values):
    r = rng(f"queries/{tag}")
    out = []
    for n in lengths:
        n = min(n, n_terms)
        idx = np.array(sorted(r.sample(range(n_terms), n)), dtype=np.int32)
        out.append((idx, np.array(family(values, n, r), dtype=np.float64)))
    # A query of zeros, one with a zero among its values, and the empty query.
    out.append((np.array([0, 1], dtype=np.int32), np.array([0.0, -0.0])))
    out.append((np.array([0, 2, 3], dtype=np.int32), np.array([1.5, 0.0, -2.0])))
    out.append((np.array([], dtype=np.int32), np.array([])))
    return out


SHORT = (1, 2, 3, 5, 20, 100, 200, 500)
# Every stack size that term-at-a-time pairwise picks: fewer than 128 terms
# per document, then up to 256, 512, 2048, 32768 and beyond.
DEEP = (100, 200, 400, 1000, 3000, 33000)

CORPORA = {
    # name: (corpus arguments, query lengths, query values)
    "text": (dict(n_docs=300, n_terms=2000, row_lengths=(0, 1, 3, 10, 40, 130, 400), values="positive",
                  stored_zero=0.01, empty=0.05), SHORT, "positive"),
    "signed": (dict(n_docs=200, n_terms=1500, row_lengths=(5, 60, 200, 700), values="narrow"), SHORT, "narrow"),
    "spread": (dict(n_docs=200, n_terms=1500, row_lengths=(5, 60, 200, 700), values="spread12"), SHORT, "spread12"),
    "mid": (dict(n_docs=200, n_terms=1500, row_lengths=(5, 60, 200, 700), values="mid"), SHORT, "mid"),
    "wide": (dict(n_docs=150, n_terms=1000, row_lengths=(5, 60, 300), values="half_wide"), SHORT, "half_wide"),
    "overflow": (dict(n_docs=150, n_terms=1000, row_lengths=(5, 60, 300), values="wide"), SHORT, "wide"),
    "tiny": (dict(n_docs=100, n_terms=800, row_lengths=(5, 60, 300), values="tiny_mix"), SHORT, "narrow"),
    "huge": (dict(n_docs=100, n_terms=800, row_lengths=(5, 60, 300), values="near_max"), SHORT, "narrow"),
    "nonfinite": (dict(n_docs=150, n_terms=800, row_lengths=(0, 5, 60, 300), values="nonfinite", stored_zero=0.02,
                       empty=0.1), SHORT, "narrow"),
    "cancel": (dict(n_docs=150, n_terms=800, row_lengths=(5, 60, 300), values="cancel"), SHORT, "integers"),
    "deep": (dict(n_docs=4, n_terms=34000, row_lengths=(34000, 34000, 17000, 11000, 300), values="spread12"), DEEP,
             "narrow"),
}


def index_cases():
    for name, (args, lengths, qvalues) in CORPORA.items():
        data = corpus(name, **args)
        qs = queries(name, args["n_terms"], lengths, qvalues)
        for policy, pname in POLICY_NAMES.items():
            def build(data=data, policy=policy, cache={}):
                if policy not in cache:
                    cache.clear()
                    cache[policy] = vn.NativeIndex(*data, policy)
                return cache[policy]

            def scores(algorithm, build=build, qs=qs):
                ix = build()
                out = []
                # TAAT, DAAT and TAAT again, so that each call starts from the scratch the last one left.
                for q in qs:
                    out.append(ix.score(*q, algorithm))
                    out.append(ix.score(*q, 1 - algorithm))
                return digest(np.concatenate(out) if out else [])

            yield f"index/{name}/{pname}/norms", lambda b=build: digest(b().norms)
            yield f"index/{name}/{pname}/df", lambda b=build, n=args["n_terms"]: digest_ints(
                [b().df(t) for t in range(n)])
            yield f"index/{name}/{pname}/taat", lambda s=scores: s(0)
            yield f"index/{name}/{pname}/daat", lambda s=scores: s(1)


def all_cases():
    yield from sum_cases()
    yield from sparse_cases()
    yield from index_cases()


CASES = list(all_cases())
test_digest_is_unchanged, test_every_recorded_key_is_still_computed, main = golden_tests(
    GOLDEN, lambda: CASES, __doc__)


if __name__ == "__main__":
    main()
