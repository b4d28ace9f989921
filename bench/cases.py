"""The cases of the benchmark suite: each operation of the module beside the anchor
a user would otherwise pick, on the same data, timed side by side."""

import functools
import importlib
import math

import numpy as np

import _vandrel_native as m
import data
from harness import agree_exact, agree_rounded, fmt_count, same_bits, sum_tolerance

POLICIES = dict(m.REDUCTION)
ALGORITHMS = dict(m.ALGORITHM)
SELECTIONS = dict(m.SELECTION)


def optional(name):
    """An anchor library, or None when it is not installed (its rows are then left out)."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


scipy_sparse = optional("scipy.sparse")
scipy_stats = optional("scipy.stats")
sklearn_pairwise = optional("sklearn.metrics.pairwise")
xsum = optional("xsum")


# reduce_sum


def xsum_sum(a):
    acc = xsum.xsum_large_accumulator()
    xsum.xsum_add(acc, a)
    return xsum.xsum_round(acc)


def xsum_check(a):
    """None when xsum agrees with math.fsum, else why it does not."""
    probes = [
        a,
        np.array([1e100, 1.0, -1e100]),
        np.array([1e-16, 1.0, 1e16]),  # needs the half-even correction
        np.array([0.1] * 10),
        np.array([1.0] + [1e-16] * 200),
        np.array([-0.0]),
        np.array([]),
    ]
    for p in probes:
        got, want = xsum_sum(p), math.fsum(p)
        if not same_bits(got, want):
            return f"xsum gives {got!r} where math.fsum gives {want!r} on {p[:4]!r}..."
    return None


def case_reduce_sum(b):
    n = b.sizes.reduce_n
    a = data.doubles(n)
    fns = {p: functools.partial(m.reduce_sum, a, v) for p, v in POLICIES.items()}
    anchors = {
        "numpy.sum": lambda: float(np.sum(a)),
        "numpy.cumsum(a)[-1]": lambda: float(np.cumsum(a)[-1]),
        "math.fsum": lambda: math.fsum(a),
    }
    if xsum is None:
        b.notes.append("xsum is not installed: its reduce_sum row is left out")
    else:
        why = xsum_check(a)
        if why is None:
            anchors["xsum"] = lambda: xsum_sum(a)
        else:
            b.notes.append(f"xsum disagrees with math.fsum and is left out: {why}")
    t, r = b.time({**fns, **anchors}, heavy=True)
    size = fmt_count(n)
    tol = sum_tolerance(a)
    # Every policy beside the sum a user would write first.
    for p in POLICIES:
        b.row("reduce_sum", p, size, n, t[p], "numpy.sum", t["numpy.sum"], *agree_rounded(r[p], r["numpy.sum"], tol))
    # And beside the anchors that compute the same value.
    b.row("reduce_sum", "naive", size, n, t["naive"], "numpy.cumsum(a)[-1]", t["numpy.cumsum(a)[-1]"],
          *agree_exact(r["naive"], r["numpy.cumsum(a)[-1]"]))
    agrees, note = agree_rounded(r["neumaier"], r["math.fsum"], tol)
    b.row("reduce_sum", "neumaier", size, n, t["neumaier"], "math.fsum", t["math.fsum"], agrees, note)
    b.row("reduce_sum", "exact", size, n, t["exact"], "math.fsum", t["math.fsum"], *agree_exact(r["exact"], r["math.fsum"]))
    if "xsum" in anchors:
        b.row("reduce_sum", "exact", size, n, t["exact"], "xsum", t["xsum"], *agree_exact(r["exact"], r["xsum"]))


def case_exact_spread(b):
    """exact beside naive on the same terms, from one exponent to most of the double range,
    and beside math.fsum at a tenth of the size."""
    n = b.sizes.reduce_n
    for decades in (0, 12, 100, 600):
        a = data.spread_doubles(n, decades)
        fns = {"exact": functools.partial(m.reduce_sum, a, POLICIES["exact"]),
               "naive": functools.partial(m.reduce_sum, a, POLICIES["naive"])}
        t, r = b.time(fns, heavy=True)
        b.row("reduce_sum", "exact", f"{fmt_count(n)}, {decades} decades", n, t["exact"], "naive (ours, same terms)",
              t["naive"], *agree_rounded(r["exact"], r["naive"], sum_tolerance(a)))
    a = data.spread_doubles(n // 10, 12)
    t, r = b.time({"exact": functools.partial(m.reduce_sum, a, POLICIES["exact"]), "math.fsum": lambda: math.fsum(a)})
    b.row("reduce_sum", "exact", f"{fmt_count(a.size)}, 12 decades", a.size, t["exact"], "math.fsum", t["math.fsum"],
          *agree_exact(r["exact"], r["math.fsum"]))


# l2_norm and dot


def bare_sums(b, case, size, n, terms, fns):
    """Rows of each policy beside reduce_sum of the same terms, already formed (the floor
    that folding the check and the products into the summing pass aims at)."""
    bare = {f"bare {p}": functools.partial(m.reduce_sum, terms, v) for p, v in POLICIES.items()}
    tb, rb = b.time({**fns, **bare})
    for p in POLICIES:
        b.row(case, p, size, n, tb[p], f"reduce_sum of the {fmt_count(len(terms))} same terms", tb[f"bare {p}"])


def case_l2_norm(b):
    a_idx, a_val, _, _, dim = data.sparse_pair(b.sizes.sparse_n)
    n = a_idx.size
    fns = {p: functools.partial(m.l2_norm, a_idx, a_val, dim, v) for p, v in POLICIES.items()}
    anchors = {
        "numpy.linalg.norm": lambda: float(np.linalg.norm(a_val)),
        "sqrt(cumsum(v*v)[-1])": lambda: math.sqrt(np.cumsum(a_val * a_val)[-1]),
        "sqrt(fsum(v*v))": lambda: math.sqrt(math.fsum(a_val * a_val)),
    }
    t, r = b.time({**fns, **anchors})
    size = fmt_count(n)
    for p in POLICIES:
        b.row("l2_norm", p, size, n, t[p], "numpy.linalg.norm", t["numpy.linalg.norm"],
              *agree_rounded(r[p], r["numpy.linalg.norm"]))
    b.row("l2_norm", "naive", size, n, t["naive"], "sqrt(cumsum(v*v)[-1])", t["sqrt(cumsum(v*v)[-1])"],
          *agree_exact(r["naive"], r["sqrt(cumsum(v*v)[-1])"]))
    b.row("l2_norm", "exact", size, n, t["exact"], "sqrt(fsum(v*v))", t["sqrt(fsum(v*v))"],
          *agree_exact(r["exact"], r["sqrt(fsum(v*v))"]))
    bare_sums(b, "l2_norm", size, n, a_val * a_val, fns)


def case_dot(b):
    a_idx, a_val, b_idx, b_val, dim = data.sparse_pair(b.sizes.sparse_n)
    n = a_idx.size + b_idx.size

    def shared():
        _, ia, ib = np.intersect1d(a_idx, b_idx, assume_unique=True, return_indices=True)
        return a_val[ia], b_val[ib]

    def products():
        x, y = shared()
        return x * y

    fns = {p: functools.partial(m.dot, a_idx, a_val, b_idx, b_val, dim, v) for p, v in POLICIES.items()}
    anchors = {
        "intersect1d + numpy.dot": lambda: float(np.dot(*shared())),
        "intersect1d + cumsum": lambda: float(np.cumsum(products())[-1]),
        "intersect1d + fsum": lambda: math.fsum(products()),
    }
    t, r = b.time({**fns, **anchors})
    size = f"2 x {fmt_count(a_idx.size)}"
    tol = sum_tolerance(products())
    for p in POLICIES:
        b.row("dot", p, size, n, t[p], "intersect1d + numpy.dot", t["intersect1d + numpy.dot"],
              *agree_rounded(r[p], r["intersect1d + numpy.dot"], tol))
    b.row("dot", "naive", size, n, t["naive"], "intersect1d + cumsum", t["intersect1d + cumsum"],
          *agree_exact(r["naive"], r["intersect1d + cumsum"]))
    b.row("dot", "exact", size, n, t["exact"], "intersect1d + fsum", t["intersect1d + fsum"],
          *agree_exact(r["exact"], r["intersect1d + fsum"]))
    bare_sums(b, "dot", size, n, products(), fns)


# NativeIndex construction and scoring


def corpus_args(s):
    indptr, indices, values = data.corpus(s.docs, s.terms, s.entries)
    return indptr, indices, values, s.docs, s.terms


def scipy_index(indptr, indices, values, n_docs, n_terms):
    """What a SciPy user builds: the CSR matrix, its CSC transpose, the row norms."""
    csr = scipy_sparse.csr_matrix((values, indices, indptr), shape=(n_docs, n_terms))
    csc = csr.tocsc()
    norms = np.sqrt(np.asarray(csr.multiply(csr).sum(axis=1)).ravel())
    return csr, csc, norms


def case_index_build(b):
    s = b.sizes
    args = corpus_args(s)
    nnz = args[2].size

    def summary(ix):
        # Only what the agreement check needs, so that no index outlives its call.
        if isinstance(ix, tuple):
            _, csc, norms = ix
            return norms, np.diff(csc.indptr)
        return ix.norms, np.array([ix.df(t) for t in range(s.terms)])

    fns = {p: functools.partial(m.NativeIndex, *args, v) for p, v in POLICIES.items()}
    if scipy_sparse is not None:
        fns["scipy tocsc + row norms"] = functools.partial(scipy_index, *args)
    t, r = b.time(fns, heavy=True, keep=summary)
    size = f"{fmt_count(s.docs)} docs, {fmt_count(nnz)} nnz"
    for p in POLICIES:
        if scipy_sparse is None:
            b.row("NativeIndex", p, size, nnz, t[p])
            continue
        norms, df = r[p]
        a_norms, a_df = r["scipy tocsc + row norms"]
        if not np.array_equal(df, a_df):
            agrees, note = "no", "document frequencies differ"
        else:
            agrees, note = agree_rounded(norms, a_norms)
            note = f"df equal; norms {note}"
        b.row("NativeIndex", p, size, nnz, t[p], "scipy tocsc + row norms", t["scipy tocsc + row norms"], agrees, note)


def case_score(b):
    s = b.sizes
    args = corpus_args(s)
    indptr, indices, values, n_docs, n_terms = args
    query_kinds = {
        "zipf": data.queries(n_terms, s.query_terms),
        "frequent": data.frequent_queries(s.docs, s.terms, s.entries, s.query_terms),
    }
    postings = np.bincount(indices, minlength=n_terms)  # per term
    csr = csc = a_norms = None
    if scipy_sparse is not None:
        csr, csc, a_norms = scipy_index(*args)

    def scipy_score(q_idx, q_val):
        return (csc[:, q_idx] @ q_val) / (a_norms * np.linalg.norm(q_val))

    def scipy_matvec(q_idx, q_val):
        # What a SciPy user writes for a document-at-a-time product: the query made dense.
        q = np.zeros(n_terms)
        q[q_idx] = q_val
        return (csr @ q) / (a_norms * np.linalg.norm(q_val))

    def sklearn_score(q_idx, q_val):
        q = scipy_sparse.csr_matrix((q_val, q_idx, np.array([0, q_idx.size])), shape=(1, n_terms))
        return sklearn_pairwise.cosine_similarity(csr, q).ravel()

    naive_index = None
    for p, v in POLICIES.items():
        index = m.NativeIndex(*args, v)
        for kind, length, (q_idx, q_val) in [(k, n, q) for k, qs in query_kinds.items() for n, q in qs.items()]:
            fns = {
                "taat": functools.partial(index.score, q_idx, q_val, ALGORITHMS["taat"]),
                "daat": functools.partial(index.score, q_idx, q_val, ALGORITHMS["daat"]),
            }
            if p == "exact":
                # The cost of exactness: the same walk under naive, side by side.
                fns["taat naive"] = functools.partial(naive_index.score, q_idx, q_val, ALGORITHMS["taat"])
            if csc is not None:
                fns["scipy"] = functools.partial(scipy_score, q_idx, q_val)
                fns["scipy csr"] = functools.partial(scipy_matvec, q_idx, q_val)
                # cosine_similarity normalises the whole corpus on every call: time it once, beside naive.
                if p == "naive" and sklearn_pairwise is not None:
                    fns["sklearn"] = functools.partial(sklearn_score, q_idx, q_val)
            t, r = b.time(fns, heavy=True)
            reached = int(postings[q_idx].sum())
            size = f"{fmt_count(n_docs)} docs, q={length} {kind}, {fmt_count(reached)} postings"
            same = same_bits(r["taat"], r["daat"])
            for algo in ("taat", "daat"):
                ours = f"{algo} {p}"
                if csc is None:
                    b.row("score", ours, size, n_docs, t[algo], agrees="n.a.", note=f"taat == daat: {'yes' if same else 'no'}")
                    continue
                agrees, note = agree_rounded(r[algo], r["scipy"])
                if not same:
                    agrees, note = "no", f"taat and daat differ; {note}"
                if p == "naive":
                    # SciPy's sparse product adds the same products in the same order as naive;
                    # divided by our norms, it must give our bits.
                    dots = csc[:, q_idx] @ q_val
                    mine = dots / (index.norms * m.l2_norm(q_idx, q_val, n_terms, POLICIES["naive"]))
                    note += f"; products bit-equal: {'yes' if same_bits(mine, r[algo]) else 'NO'}"
                b.row("score", ours, size, n_docs, t[algo], "scipy csc slice @ q / norms", t["scipy"], agrees, note)
                if algo == "daat":
                    b.row("score", ours, size, n_docs, t[algo], "scipy csr @ dense q / norms", t["scipy csr"],
                          *agree_rounded(r[algo], r["scipy csr"]))
                if algo == "taat" and "taat naive" in fns:
                    b.row("score", ours, size, n_docs, t[algo], "taat naive (ours)", t["taat naive"],
                          *agree_rounded(r[algo], r["taat naive"]))
                if "sklearn" in fns:
                    b.row("score", ours, size, n_docs, t[algo], "sklearn cosine_similarity", t["sklearn"],
                          *agree_rounded(r[algo], r["sklearn"]))
        if p == "naive":
            naive_index = index
        del index
    del naive_index


# Ranking


def case_rank(b):
    n = b.sizes.rank_n
    scores, ranks, id_ranks, priority = data.ranking(n)
    ranker = m.NativeRanker(ranks, id_ranks, priority, 2)
    first, second = ranks[n:], ranks[:n]  # the attributes in priority order [1, 0]

    def lexsort():
        return np.lexsort((id_ranks, second, first, -scores))

    def lexsort_top(k):
        candidates = np.argpartition(-scores, k - 1)[:k]
        # Widen to every document tied with the k-th score, then order the candidates.
        tied = np.flatnonzero(scores >= scores[candidates].min())
        order = np.lexsort((id_ranks[tied], second[tied], first[tied], -scores[tied]))
        return tied[order[:k]]

    size = f"{fmt_count(n)} docs"
    # Construction folds the tie-breaks into one rank per document: the work of
    # ordering the documents by them, which lexsort does here.
    ties_only = np.zeros(n)
    t, r = b.time({"NativeRanker": functools.partial(m.NativeRanker, ranks, id_ranks, priority, 2),
                   "numpy.lexsort": lambda: np.lexsort((id_ranks, second, first))},
                  keep=lambda x: x.rank(ties_only) if isinstance(x, m.NativeRanker) else x)
    b.row("NativeRanker", "construction", size, n, t["NativeRanker"], "numpy.lexsort of the tie-breaks",
          t["numpy.lexsort"], *agree_exact(r["NativeRanker"], r["numpy.lexsort"]))

    fns = {name: functools.partial(ranker.rank, scores, v) for name, v in SELECTIONS.items()}
    t, r = b.time({**fns, "numpy.lexsort": lexsort})
    for name in SELECTIONS:
        b.row("rank", name, size, n, t[name], "numpy.lexsort", t["numpy.lexsort"], *agree_exact(r[name], r["numpy.lexsort"]))
    for k in b.sizes.rank_m:
        fns = {name: functools.partial(ranker.top_k, scores, k, v) for name, v in SELECTIONS.items()}
        t, r = b.time({**fns, "argpartition + lexsort": functools.partial(lexsort_top, k)})
        for name in SELECTIONS:
            b.row(f"top_k m={k}", name, size, n, t[name], "argpartition + lexsort", t["argpartition + lexsort"],
                  *agree_exact(r[name], r["argpartition + lexsort"]))


# Score diagnostics


def case_ties(b):
    n = b.sizes.ties_n
    scores, tau = data.tie_scores(n)
    sorted_desc = m.sorted_scores_desc(scores)
    size = f"{fmt_count(n)} scores"

    def numpy_sorted():
        return -np.sort(-scores, kind="stable")

    def numpy_chains():
        breaks = np.flatnonzero(sorted_desc[:-1] - sorted_desc[1:] > tau) + 1
        bounds = np.concatenate(([0], breaks, [n])).astype(np.int32)
        return np.column_stack((bounds[:-1], bounds[1:])).ravel()

    def numpy_cliques():
        # End of the run from each start: the first position more than tau below it.
        ascending = -sorted_desc
        ends = np.searchsorted(ascending, ascending + tau, side="right").astype(np.int32)
        # A run is new when it reaches past the one before it.
        keep = np.ones(n, dtype=bool)
        keep[1:] = ends[1:] > ends[:-1]
        starts = np.flatnonzero(keep).astype(np.int32)
        return np.column_stack((starts, ends[keep])).ravel()

    with_tau = f"tau={tau:.2g}"
    cases = [
        ("sorted_scores_desc", "unsorted input", functools.partial(m.sorted_scores_desc, scores), "-sort(-s, stable)", numpy_sorted),
        ("tie_chains", with_tau, functools.partial(m.tie_chains, sorted_desc, tau), "diff > tau, flatnonzero", numpy_chains),
        ("tie_cliques", with_tau, functools.partial(m.tie_cliques, sorted_desc, tau), "searchsorted(s + tau)", numpy_cliques),
    ]
    for name, variant, ours, anchor, fn in cases:
        t, r = b.time({"ours": ours, "anchor": fn})
        agrees, why = agree_exact(r["ours"], r["anchor"])
        groups = f"{r['ours'].size // 2} groups" if name != "sorted_scores_desc" else ""
        b.row(name, variant, size, n, t["ours"], anchor, t["anchor"], agrees, "; ".join(x for x in (groups, why) if x))


# Ranking comparison metrics


def case_kendall(b):
    n = b.sizes.kendall_n
    a, bb = data.identifiers(n)
    pairs = n * (n - 1) // 2
    size = f"{fmt_count(n)} ids"

    def positions(order):
        pos = np.empty(n, dtype=np.int64)
        pos[order] = np.arange(n)
        return pos

    def scipy_inversions():
        tau = scipy_stats.kendalltau(np.arange(n), a).statistic
        return round((1.0 - tau) * pairs / 2)

    def scipy_distance():
        # kendalltau pairs x[i] with y[i]: give it each identifier's position in a and in b.
        return scipy_stats.kendalltau(positions(a), positions(bb)).statistic

    fns = {"inversion_count": functools.partial(m.inversion_count, a),
           "kendall_tau_distance": functools.partial(m.kendall_tau_distance, a, bb)}
    if scipy_stats is None:
        t, r = b.time(fns)
        for name in fns:
            b.row(name, "", size, n, t[name])
        return
    t, r = b.time({**fns, "scipy inversions": scipy_inversions, "scipy distance": scipy_distance})
    agrees = "yes" if r["inversion_count"] == r["scipy inversions"] else "no"
    b.row("inversion_count", "", size, n, t["inversion_count"], "scipy.stats.kendalltau", t["scipy inversions"], agrees,
          "count recovered from tau")
    # Both sides come down to the number of discordant pairs: compare those exactly.
    ours_d = round(r["kendall_tau_distance"] * pairs)
    theirs_d = round((1.0 - r["scipy distance"]) * pairs / 2)
    agrees = "yes" if ours_d == theirs_d else "no"
    b.row("kendall_tau_distance", "", size, n, t["kendall_tau_distance"], "scipy.stats.kendalltau", t["scipy distance"],
          agrees, f"discordant pairs {ours_d} vs {theirs_d}")


def case_top_k_metrics(b):
    """No anchor: the figure of interest is how the time grows with k. Under the
    default penalty the distance is formed from counts (O(k log k)); a penalty
    such as 0.1 keeps the pair loop, which is quadratic in the union."""
    variants = {
        ("kendall_fks", "2/3 shared"): lambda a, bb, far, k: functools.partial(m.kendall_fks, a, bb),
        ("kendall_fks", "2/3, p=0.1"): lambda a, bb, far, k: functools.partial(m.kendall_fks, a, bb, 0.1),
        ("compare_top_k", "2/3 shared"): lambda a, bb, far, k: functools.partial(m.compare_top_k, a, bb, k),
        ("compare_top_k", "disjoint"): lambda a, bb, far, k: functools.partial(m.compare_top_k, a, far, k),
    }
    measured = {key: [] for key in variants}
    for k in b.sizes.fks_k:
        a, bb, far = data.top_k_lists(k)
        t, _ = b.time({key: make(a, bb, far, k) for key, make in variants.items()})
        for key in variants:
            other = far if key[1] == "disjoint" else bb
            union = np.union1d(a, other).size
            measured[key].append((k, union * (union - 1) // 2, t[key]))
    for (case, ours), points in measured.items():
        for i, (k, pairs, timing) in enumerate(points):
            grow = ""
            if i:
                k0, _, t0 = points[i - 1]
                grow = f"x{timing.median / t0.median:.0f} time for x{k // k0} k"
            b.row(case, ours, f"k={fmt_count(k)}, {fmt_count(pairs)} pairs", pairs, timing, note=grow)


CASES = {
    "reduce_sum": case_reduce_sum,
    "exact_spread": case_exact_spread,
    "l2_norm": case_l2_norm,
    "dot": case_dot,
    "index_build": case_index_build,
    "score": case_score,
    "rank": case_rank,
    "ties": case_ties,
    "kendall": case_kendall,
    "top_k_metrics": case_top_k_metrics,
}
