"""Plain Python versions of the ranking comparison metrics.

Written the slow, obvious way (quadratic pair loops over lists and dicts), each
performs the same rounded binary64 operations in the same order as the native
code, so results must agree bit for bit.
"""

import math

from support import MSG_K_NEGATIVE, MSG_KENDALL_SETS_DIFFER, MSG_PENALTY

FKS_PENALTY = 0.5


def inversion_count(sequence):
    n = len(sequence)
    return sum(1 for i in range(n) for j in range(i + 1, n) if sequence[i] > sequence[j])


def kendall_tau_distance(a, b):
    """The k-th occurrence of an identifier in a is the same item as its k-th in b."""
    a, b = list(a), list(b)
    if len(a) != len(b) or sorted(a) != sorted(b):
        raise ValueError(MSG_KENDALL_SETS_DIFFER)
    n = len(a)
    if n < 2:
        return 0.0
    places_in_b = {}
    for position, x in enumerate(b):
        places_in_b.setdefault(x, []).append(position)
    taken = {}
    s = []
    for x in a:
        k = taken.get(x, 0)
        taken[x] = k + 1
        s.append(places_in_b[x][k])
    return float(inversion_count(s)) / float(n * (n - 1) // 2)


def check_penalty(p):
    if not (p >= 0.0 and p <= 1.0):
        raise ValueError(MSG_PENALTY)


def fks_max(k, p=FKS_PENALTY):
    check_penalty(p)
    if k <= 0:
        return 0.0
    return ((float(k) * p) * float(k - 1)) + float(k * k)


def last_positions(lst):
    return {x: i for i, x in enumerate(lst)}


def kendall_fks(a, b, p=FKS_PENALTY, normalise=True):
    check_penalty(p)
    a, b = list(a), list(b)
    union = []
    for x in a + b:
        if x not in union:
            union.append(x)
    pa, pb = last_positions(a), last_positions(b)
    t = 0.0
    m = len(union)
    for i in range(m - 1):
        for j in range(i + 1, m):
            x, y = union[i], union[j]
            xa, ya, xb, yb = x in pa, y in pa, x in pb, y in pb
            if xa and ya and xb and yb:
                if (pa[x] < pa[y]) != (pb[x] < pb[y]):
                    t = t + 1.0
            elif xa and ya and not xb and not yb:
                t = t + p
            elif xa and ya:
                lacking, holding = (y, x) if xb else (x, y)
                t = t + (1.0 if pa[lacking] < pa[holding] else 0.0)
            elif xb and yb and not xa and not ya:
                t = t + p
            elif xb and yb:
                lacking, holding = (y, x) if xa else (x, y)
                t = t + (1.0 if pb[lacking] < pb[holding] else 0.0)
            else:
                t = t + 1.0
    if not normalise:
        return t
    c = fks_max(max(len(a), len(b)), p)
    return t / c if c > 0 else 0.0


def fks_pair_kinds(a, b):
    """How many pairs add one to the FKS sum and how many add the penalty."""
    ones = kendall_fks(a, b, 0.0, False)
    return int(ones), int(kendall_fks(a, b, 1.0, False) - ones)


def penalties_at_exactness_boundary(ones, penalties):
    """Pairs of penalties odd * 2^-shift, p <= 1, on either side of the last for
    which ones * 2^shift + penalties * odd <= 2^53: up to there every partial
    FKS sum is exact, whatever the order of its terms, and equals
    ones + penalties * p; just past it, it need not be."""
    for shift in range(80):
        room = 2**53 - (ones << shift)
        if room < 0:
            break
        odd = room // penalties
        odd -= odd % 2 == 0
        if odd >= 1 and odd + 2 <= 2**shift:
            yield odd * 2.0**-shift, (odd + 2) * 2.0**-shift


def top_k_disagreement(a, b):
    return set(a) != set(b)


def jaccard_distance(a, b):
    sa, sb = set(a), set(b)
    union = sa | sb
    if not union:
        return 0.0
    n = len(sa & sb)
    return 1.0 - (float(n) / float(len(union)))


def compare_top_k(a, b, k):
    if k < 0:
        raise ValueError(MSG_K_NEGATIVE)
    a, b = list(a)[:k], list(b)[:k]
    sa, sb = set(a), set(b)
    shared = sa & sb
    kendall = math.nan
    if len(shared) >= 2:
        kendall = kendall_tau_distance([x for x in a if x in shared], [x for x in b if x in shared])
    return (
        k,
        sa != sb,
        kendall_fks(a, b, FKS_PENALTY, True),
        kendall,
        len(shared),
        jaccard_distance(a, b),
        max(len(sa), len(sb)) - len(shared),
    )
