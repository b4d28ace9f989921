"""Fuzz targets for every entry point of _vandrel_native and both classes.

Each target turns a byte string into one or a few calls (inputs.py makes the
arguments): mostly well-formed arguments, so that the calls reach the numerical
code, and a fair share of hostile ones, wrong types and wrong arity included.

Every call must return, or raise TypeError, ValueError, IndexError or
MemoryError; anything else escapes and is reported with its input. Beyond
that, each call is held to three oracles:

- conversion: an argument that the binding layer must refuse gives TypeError,
  and an argument that it converts gives exactly the outcome of the same call
  with the converted C-contiguous array or plain number; no argument is
  written to (oracles.py);
- a plain Python model of the function (the references in tests/ plus the
  argument checks in their documented order, models.py): the same bits, or
  the same exception type with the same message;
- the module's invariants, here: TAAT equals DAAT on every document that
  shares a query term, all five selection strategies agree, top_k(m) is the
  prefix of rank (also on corpora large enough for top_k to work on candidates
  only), kendall_fks is symmetric and equals the pair loop on either side of
  the penalties up to which it may be formed from counts, kendall_tau_distance
  is the same whether identifiers are paired by value or through a hash table,
  reduce_sum under exact equals math.fsum where that is finite, and an
  instance answers the same after failed calls as a fresh one.

A broken oracle raises Failure (an AssertionError).
"""

import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import _vandrel_native as vn  # noqa: E402
import reference_metrics as rmet  # noqa: E402
import reference_ranking as rrank  # noqa: E402
import reference_reduction as rred  # noqa: E402
from inputs import (SANITIZED, Source, array_arg, bool_arg, corpus, float_arg, float_list, float_value,  # noqa: E402
                    id_list, int_arg, length, query, rank_matrix, shuffle, sparse_indices)
from models import (all_finite, canonical_sparse, csr_error, margin_model, model_dot, model_fp_describe,  # noqa: E402
                    model_index, model_inversion_count, model_l2_norm, model_ranker, model_reduce_sum,
                    model_sorted_scores_desc, model_tie_ball, raising_model, rank_models, score_model, tie_model)
from oracles import (BOOL, F64, FLOAT, I32, I64, INT, UINT, Failure, agrees, call, classify_int, err,  # noqa: E402
                     expect, identical, lst, ok, require, same_outcome)
from reference_index import ReferenceIndex, shares_term  # noqa: E402
from support import INT32_MAX, INT32_MIN, MSG_TERM, QUIET_NAN_BITS, bits  # noqa: E402


BUILD_INFO_KEYS = ["version", "git_sha", "compiler_id", "compiler_ver", "build_type", "numeric_flags", "system",
                   "processor", "arch_tune", "fast_math", "reproducible"]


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
                   lambda t: ok(ref.df(t)) if 0 <= t < ref.n_terms else err(IndexError, MSG_TERM))
        else:
            instance_misuse(src, vn.NativeIndex, ix, vn.NativeRanker(np.array([], np.int32),
                                                                    np.array([0], np.int32),
                                                                    np.array([], np.int32), 0), canon)
    if last_query is not None:
        fresh = vn.NativeIndex(*canon)
        require(identical(ix.score(last_query[0], last_query[1], 0), fresh.score(last_query[0], last_query[1], 0)),
                "an index answers differently after earlier calls than a fresh one")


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
    for selection in (vn.SELECTION["stable_sort"], vn.SELECTION["bounded_heap"]):
        require(identical(ranker.rank(scores, selection), full), "strategy", selection, "ranks differently")
    for m in {1, src.below(n + 1), 1023, 1024, 1025, n // 4, n // 4 + 1, n}:
        for selection in (vn.SELECTION["partial_sort"], vn.SELECTION["nth_element"]):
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
        for selection in vn.SELECTION.values():
            require(identical(ranker.rank(sc[0], selection), full), "strategy", selection, "ranks differently")
        for m in {0, n, src.below(n + 1), min(1, n)}:
            for selection in vn.SELECTION.values():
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
    # Indices held by one vector only, in runs of varied length, for the dot that compares blocks of them.
    seed = src.below(2**16)
    keep_a, keep_b = (np.random.default_rng([seed, k]).random(n) < src.pick((0.1, 0.5, 0.9, 1.0)) for k in (0, 1))
    fast = paths.dot(idx[keep_a], x[keep_a], idx[keep_b], y[keep_b], policy, 0)
    plain = paths.dot(idx[keep_a], x[keep_a], idx[keep_b], y[keep_b], policy, 1)
    require(rred.same_bits(fast, plain), "dot of partly shared indices left its fallback's bits", policy, fast, plain)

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
        for algorithm in vn.ALGORITHM.values():
            fast = index.score(q_indices, q_values, algorithm, 0)
            plain = index.score(q_indices, q_values, algorithm, 1)
            require(fast.tobytes() == plain.tobytes(), "scores left their fallback's bits", policy, algorithm,
                    fast, plain)
        # Term-at-a-time's two ends share the walk: the merge join holds the walk
        # itself where it scores every document as a number (elsewhere a
        # document the walk never reaches keeps 0.0 where the join's is NaN).
        taat = index.score(q_indices, q_values, vn.ALGORITHM["taat"], 0)
        merge = index.score(q_indices, q_values, vn.ALGORITHM["daat"], 1)
        require(not np.isfinite(merge).all() or taat.tobytes() == merge.tobytes(),
                "term-at-a-time left the merge join's bits", policy, taat, merge)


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
