"""A plain Python model of every entry point: the argument checks in their
documented order, then the reference computation (the reference_*.py modules
of tests/), giving the outcome the module must give: ok(value), or
err(exception type, message).

The models keep their own ranges of policies, algorithms and selection
strategies instead of reading the module's tables: a model built from the
module's own table would agree with the module by construction.
"""

import math

import numpy as np

import reference_metrics as rmet
import reference_ranking as rrank
import reference_reduction as rred
from oracles import err, lst, ok
from support import (MSG_ALGORITHM, MSG_BIJECTION, MSG_COUNT, MSG_CSR, MSG_EMPTY, MSG_FINITE, MSG_FP, MSG_INDPTR,
                     MSG_K_POSITIVE, MSG_LENGTHS, MSG_M_BIG, MSG_M_NEG, MSG_POLICY, MSG_PRIORITY_ATTR,
                     MSG_PRIORITY_LONG, MSG_QUERY, MSG_QUERY_LENGTHS, MSG_RANK_INDEX, MSG_SELECTION, MSG_SHAPE,
                     MSG_SIZE, MSG_SIZES, MSG_TAU, msg_sparse_canonical, msg_sparse_lengths)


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
        return err(ValueError, MSG_POLICY)
    return ok(rred.reduce_terms(lst(values), policy))


def model_dot(ai, av, bi, bv, dim, policy):
    if len(ai) != len(av):
        return err(ValueError, msg_sparse_lengths("a"))
    if len(bi) != len(bv):
        return err(ValueError, msg_sparse_lengths("b"))
    if not policy_ok(policy):
        return err(ValueError, MSG_POLICY)
    if not canonical_sparse(lst(ai), dim):
        return err(ValueError, msg_sparse_canonical("a"))
    if not canonical_sparse(lst(bi), dim):
        return err(ValueError, msg_sparse_canonical("b"))
    return ok(rred.sparse_dot(lst(ai), lst(av), lst(bi), lst(bv), policy))


def model_l2_norm(indices, values, dim, policy):
    if len(indices) != len(values):
        return err(ValueError, msg_sparse_lengths("vector"))
    if not policy_ok(policy):
        return err(ValueError, MSG_POLICY)
    if not canonical_sparse(lst(indices), dim):
        return err(ValueError, msg_sparse_canonical("vector"))
    return ok(rred.l2_norm(lst(values), policy))


def csr_error(indptr, indices, values, n_docs, n_terms, reduction):
    if not policy_ok(reduction):
        return MSG_POLICY
    if n_docs < 0 or n_terms < 0:
        return MSG_SIZES
    if len(indptr) != n_docs + 1:
        return MSG_INDPTR
    if len(indices) != len(values):
        return MSG_LENGTHS
    p = lst(indptr)
    if p[0] != 0 or p[n_docs] != len(values):
        return MSG_CSR
    if any(p[k] < p[k - 1] for k in range(1, n_docs + 1)):
        return MSG_CSR
    t = lst(indices)
    if any(not canonical_sparse(t[p[d]:p[d + 1]], n_terms) for d in range(n_docs)):
        return MSG_CSR
    return None


def model_index(indptr, indices, values, n_docs, n_terms, reduction):
    message = csr_error(indptr, indices, values, n_docs, n_terms, reduction)
    return err(ValueError, message) if message else ok(None)


def score_model(ref):
    def model(q_indices, q_values, algorithm):
        if len(q_indices) != len(q_values):
            return err(ValueError, MSG_QUERY_LENGTHS)
        if not canonical_sparse(lst(q_indices), ref.n_terms):
            return err(ValueError, MSG_QUERY)
        if algorithm not in (0, 1):
            return err(ValueError, MSG_ALGORITHM)
        run = ref.taat if algorithm == 0 else ref.daat
        return ok(run(lst(q_indices), lst(q_values)))
    return model


def ranker_error(ranks, id_ranks, priority, n_attrs):
    n = len(id_ranks)
    if n == 0:
        return MSG_EMPTY
    if n_attrs < 0:
        return MSG_SHAPE
    if n_attrs > 0 and len(ranks) % n_attrs:
        return MSG_SHAPE
    if n_attrs > 0 and len(ranks) != n_attrs * n:
        return MSG_SIZE
    if len(priority) > 4:
        return MSG_PRIORITY_LONG
    if sorted(lst(id_ranks)) != list(range(n)):
        return MSG_BIJECTION
    if any(not 0 <= a < n_attrs for a in lst(priority)):
        return MSG_PRIORITY_ATTR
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
            return err(ValueError, MSG_COUNT)
        if not all_finite(lst(scores)):
            return err(ValueError, MSG_FINITE)
        if not 0 <= selection <= 4:
            return err(ValueError, MSG_SELECTION)
        return ok(ranking(scores))

    def top_k(scores, m, selection=3):
        if len(scores) != n:
            return err(ValueError, MSG_COUNT)
        if not all_finite(lst(scores)):
            return err(ValueError, MSG_FINITE)
        if m < 0:
            return err(ValueError, MSG_M_NEG)
        if m > n:
            return err(ValueError, MSG_M_BIG)
        if not 0 <= selection <= 4:
            return err(ValueError, MSG_SELECTION)
        return ok(ranking(scores)[:m])

    return rank, top_k


def model_sorted_scores_desc(scores):
    s = lst(scores)
    if not all_finite(s):
        return err(ValueError, MSG_FINITE)
    return ok(rrank.sorted_scores_desc(s))


def margin_model(reference):
    def model(sorted_scores, k):
        if k <= 0:
            return err(ValueError, MSG_K_POSITIVE)
        s = lst(sorted_scores)
        if not all_finite(s):
            return err(ValueError, MSG_FINITE)
        return ok(reference(s, k))
    return model


def model_tie_ball(sorted_scores, j, tau):
    s = lst(sorted_scores)
    if j < 0 or j >= len(s):
        return err(IndexError, MSG_RANK_INDEX)
    if not tau >= 0.0:
        return err(ValueError, MSG_TAU)
    if not all_finite(s):
        return err(ValueError, MSG_FINITE)
    return ok(rrank.tie_ball_interval(s, j, tau))


def tie_model(reference):
    def model(sorted_scores, tau):
        if not tau >= 0.0:
            return err(ValueError, MSG_TAU)
        s = lst(sorted_scores)
        if not all_finite(s):
            return err(ValueError, MSG_FINITE)
        return ok(reference(s, tau))
    return model


# The failure bits in the order in which fp_describe names the first one set.
FP_MESSAGES = ((4, MSG_FP["fma"]), (16, MSG_FP["ftz"]), (32, MSG_FP["daz"]), (2, MSG_FP["reassoc"]),
               (1, MSG_FP["fold"]), (8, MSG_FP["round"]))


def model_fp_describe(flags):
    if flags == 0:
        return ok(MSG_FP["ok"])
    return ok(next((m for bit, m in FP_MESSAGES if flags & bit), MSG_FP["unknown"]))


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
