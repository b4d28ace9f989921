"""Prints one SHA-256 per entry point of the installed _vandrel_native, over its
outputs on seeded inputs, as JSON. Two builds of the module (say, the zig-built
wheel and a build with the system compiler) must print the same lines:

    python scripts/output_digests.py > a.json; other/python scripts/output_digests.py | diff a.json -

The inputs reach every policy, algorithm and selection strategy, and mix
ordinary values with wide exponent ranges, cancellation, signed zeros,
subnormals, infinities, NaN, ties and overflow; a refused call is recorded by
its exception type and message. build_info() is left out: it names the build.
"""

import hashlib
import json
import sys

import numpy as np

import _vandrel_native as vn

SEED = 20240917
POLICIES = sorted(vn.REDUCTION.values())
ALGORITHMS = sorted(vn.ALGORITHM.values())
SELECTIONS = sorted(vn.SELECTION.values())
SPECIAL = np.array([0.0, -0.0, 5e-324, -2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
                    np.inf, -np.inf, np.nan, 1e-300, 1e300, 1.0, -1.0, 0.1])


def canonical(value):
    """A byte string that tells apart every bit pattern a result can take."""
    if isinstance(value, np.ndarray):
        return value.dtype.str.encode() + repr(value.shape).encode() + value.tobytes()
    if isinstance(value, float):
        return b"f" + np.float64(value).tobytes()
    if isinstance(value, (tuple, list)):
        return b"(" + b",".join(canonical(v) for v in value) + b")"
    if isinstance(value, dict):
        return canonical(sorted(value.items()))
    return repr(value).encode()


def outcome(function, *args):
    try:
        return canonical(function(*args))
    except Exception as error:  # a refusal is an output too: its type and message must match
        return f"{type(error).__name__}: {error}".encode()


def value_sets(rng):
    """Vectors for the sums: each stresses a different part of the policies."""
    sets = [np.zeros(0), np.array([-0.0, -0.0]), SPECIAL, SPECIAL[:6], rng.permutation(SPECIAL[:8])]
    for n in (1, 2, 3, 7, 8, 9, 31, 32, 33, 100, 1000, 4097, 100_000):
        sets.append(rng.standard_normal(n))
        sets.append(rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n))
        big = rng.standard_normal(n) * 1e16
        sets.append(np.concatenate([big, -big, rng.standard_normal(n)]))  # cancellation
        sets.append(rng.choice(SPECIAL, n))
        sets.append(np.full(n, 1.7976931348623157e308 / 3))  # overflow part-way
        sets.append(rng.standard_normal(n) * 1e-310)  # subnormals
    return sets


def sparse_vector(rng, dim, nnz, scale=1.0):
    indices = np.sort(rng.choice(dim, size=nnz, replace=False)).astype(np.int32)
    return indices, rng.standard_normal(nnz) * scale


def corpus(rng, n_docs, n_terms, density, exponents):
    indptr, indices, values = [0], [], []
    for _ in range(n_docs):
        nnz = rng.binomial(n_terms, density)
        cols, vals = sparse_vector(rng, n_terms, nnz)
        vals = np.abs(vals) * 10.0 ** rng.integers(-exponents, exponents + 1, nnz)
        indices.extend(cols)
        values.extend(vals)
        indptr.append(len(indices))
    return np.array(indptr, np.int64), np.array(indices, np.int32), np.array(values)


def digests():
    rng = np.random.default_rng(SEED)
    out = {}

    def record(name, parts):
        out[name] = hashlib.sha256(b"\0".join(parts)).hexdigest()

    sets = value_sets(rng)
    record("reduce_sum", [outcome(vn.reduce_sum, v, p) for v in sets for p in POLICIES]
           + [outcome(vn.reduce_sum, sets[2], p) for p in (4, -1)])

    dot_parts, norm_parts = [], []
    for dim, nnz, scale in ((1, 1, 1.0), (10, 3, 1.0), (1000, 200, 1e150), (1000, 500, 1e-160), (50_000, 5000, 1.0)):
        a, b = sparse_vector(rng, dim, nnz, scale), sparse_vector(rng, dim, nnz, scale)
        for p in POLICIES:
            dot_parts.append(outcome(vn.dot, *a, *b, dim, p))
            norm_parts.append(outcome(vn.l2_norm, *a, dim, p))
    special = (np.arange(SPECIAL.size, dtype=np.int32), SPECIAL)
    for p in POLICIES:
        dot_parts.append(outcome(vn.dot, *special, *special, SPECIAL.size, p))
        norm_parts.append(outcome(vn.l2_norm, *special, SPECIAL.size, p))
        norm_parts.append(outcome(vn.l2_norm, np.array([0, 1], np.int32), np.array([1e200, 1e200]), 2, p))
    record("dot", dot_parts)
    record("l2_norm", norm_parts)

    index_parts, all_scores = [], []
    for n_docs, n_terms, density, exponents in ((1, 1, 1.0, 0), (300, 200, 0.05, 2), (2000, 800, 0.01, 150)):
        arrays = corpus(rng, n_docs, n_terms, density, exponents)
        queries = [sparse_vector(rng, n_terms, min(n_terms, k)) for k in (1, 3, 12)]
        for p in POLICIES:
            index = vn.NativeIndex(*arrays, n_docs, n_terms, p)
            index_parts += [canonical(index.norms), canonical([index.df(t) for t in range(n_terms)])]
            for q in queries:
                for algorithm in ALGORITHMS:
                    scores = index.score(*q, algorithm)
                    index_parts.append(canonical(scores))
                    all_scores.append(scores)
    record("NativeIndex", index_parts)

    # Scores with ties and special values, for the ranker and the diagnostics.
    tied = np.round(rng.standard_normal(400), 1)
    all_scores += [tied, np.concatenate([tied, [np.nan, -np.inf, np.inf, -0.0, 0.0]]), np.zeros(0)]
    rank_parts = []
    for scores in all_scores[-6:-1]:  # the last is empty, which no ranker takes
        n = scores.size
        ranks = rng.integers(0, 5, (2, n)).astype(np.int32).ravel()
        ranker = vn.NativeRanker(ranks, rng.permutation(n).astype(np.int32), np.array([1, 0], np.int32), 2)
        for s in SELECTIONS:
            rank_parts.append(outcome(ranker.rank, scores, s))
            for m in (0, 1, 5, n // 2, n, n + 3):
                rank_parts.append(outcome(ranker.top_k, scores, m, s))
    record("NativeRanker", rank_parts)

    diagnostics = {name: [] for name in ("sorted_scores_desc", "boundary_margin", "min_adjacent_margin_top",
                                         "tie_ball_interval", "tie_chains", "tie_cliques", "chain_inflation_ratio")}
    for scores in all_scores:
        diagnostics["sorted_scores_desc"].append(outcome(vn.sorted_scores_desc, scores))
        if not np.isfinite(scores).all():
            continue  # refused above
        ordered = vn.sorted_scores_desc(scores)
        for k in (0, 1, 2, 10, ordered.size):
            diagnostics["boundary_margin"].append(outcome(vn.boundary_margin, ordered, k))
            diagnostics["min_adjacent_margin_top"].append(outcome(vn.min_adjacent_margin_top, ordered, k))
        for tau in (0.0, 1e-12, 1e-3, 0.1, 1.0):
            for j in {0, ordered.size // 2, max(ordered.size - 1, 0)}:
                diagnostics["tie_ball_interval"].append(outcome(vn.tie_ball_interval, ordered, j, tau))
            for name in ("tie_chains", "tie_cliques", "chain_inflation_ratio"):
                diagnostics[name].append(outcome(getattr(vn, name), ordered, tau))
    for name, parts in diagnostics.items():
        record(name, parts)

    metrics = {name: [] for name in ("inversion_count", "kendall_tau_distance", "fks_max", "kendall_fks",
                                     "top_k_disagreement", "jaccard_distance", "compare_top_k")}
    for n in (0, 1, 2, 5, 50, 1000):
        a = rng.permutation(n).astype(np.int32)
        b = a.copy()
        swaps = rng.integers(0, max(n, 1), (n // 3, 2))
        for i, j in swaps:
            b[i], b[j] = b[j], b[i]
        other = rng.choice(3 * n + 1, size=n, replace=False).astype(np.int32)
        metrics["inversion_count"].append(outcome(vn.inversion_count, a))
        metrics["kendall_tau_distance"] += [outcome(vn.kendall_tau_distance, a, b), outcome(vn.kendall_tau_distance, a, other)]
        metrics["fks_max"] += [outcome(vn.fks_max, n, p) for p in (0.0, 0.5, 1.0)]
        for x, y in ((a, b), (a, other), (other, a)):
            metrics["kendall_fks"] += [outcome(vn.kendall_fks, x, y, p, norm) for p in (0.0, 0.5, 1.0) for norm in (True, False)]
            metrics["top_k_disagreement"].append(outcome(vn.top_k_disagreement, x, y))
            metrics["jaccard_distance"].append(outcome(vn.jaccard_distance, x, y))
            metrics["compare_top_k"] += [outcome(vn.compare_top_k, x, y, k) for k in (0, 1, n // 2, n)]
    for name, parts in metrics.items():
        record(name, parts)

    record("fp", [outcome(vn.fp_selftest), outcome(vn.fp_restore_subnormals)]
           + [outcome(vn.fp_describe, 1 << bit) for bit in range(32)] + [outcome(vn.fp_describe, 0)])
    return out


if __name__ == "__main__":
    json.dump(digests(), sys.stdout, indent=1, sort_keys=True)
    print()
