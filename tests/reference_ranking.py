"""Plain Python versions of the ranking and the score diagnostics.

Python floats are IEEE doubles and every subtraction and comparison below is a
single rounded operation, so the native results must agree bit for bit.
Where a native routine defines its result by an algorithm that does not check
its input's order (the tie ball, the cliques), the algorithm is transcribed
here as well, next to an independent description of what it yields on
descending input.
"""

import math

UNDEFINED = math.nan


def rank(scores, ranks, id_ranks, priority, n_attrs):
    """Document indices, best first: higher score, then lower attribute ranks in
    priority order, then lower identifier rank."""
    n = len(id_ranks)

    def key(d):
        attrs = tuple(ranks[a * n + d] for a in priority)
        # Python's == treats 0.0 and -0.0 as equal, as the native order does.
        return (-scores[d], attrs, id_ranks[d])

    return sorted(range(n), key=key)


def sorted_scores_desc(scores):
    # sorted() is stable, and with reverse=False a key of -x puts strictly
    # greater values first while equal values keep their order.
    return sorted(scores, key=lambda x: -x)


def boundary_margin(s, k):
    n = len(s)
    if k < n:
        return (s[k - 1] - s[k], True, min(k, n))
    return (UNDEFINED, False, min(k, n))


def min_adjacent_margin_top(s, k):
    top = min(k, len(s))
    if top < 2:
        return (UNDEFINED, False, top)
    return (min(s[i] - s[i + 1] for i in range(top - 1)), True, top)


def tie_ball_interval(s, j, tau):
    """The two binary searches, exactly as the native code runs them."""
    v = s[j]
    lo, hi = 0, j
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if s[mid] - v <= tau:
            hi = mid
        else:
            lo = mid + 1
    lower = lo
    lo, hi = j, len(s)
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if v - s[mid] > tau:
            hi = mid
        else:
            lo = mid + 1
    return (lower, lo)


def tie_ball_by_scan(s, j, tau):
    """On descending input: every position whose score lies within tau of s[j]."""
    return [i for i in range(len(s)) if (s[i] - s[j] if i < j else s[j] - s[i]) <= tau]


def tie_chains(s, tau):
    if not s:
        return []
    groups, lo = [], 0
    for i in range(1, len(s)):
        if s[i - 1] - s[i] > tau:
            groups.append((lo, i))
            lo = i
    groups.append((lo, len(s)))
    return groups


def tie_cliques(s, tau):
    """The linear scan, exactly as the native code runs it."""
    groups, last, reach = [], -1, 0
    for j in range(len(s)):
        i = max(reach, j) + 1
        while i < len(s) and s[j] - s[i] <= tau:
            i += 1
        reach = i - 1
        if reach > last:
            groups.append((j, i))
            last = reach
    return groups


def tie_cliques_by_runs(s, tau):
    """On descending input: every run whose first score minus last score is at
    most tau and that no other such run contains, by brute force."""
    n = len(s)
    runs = [(a, b) for a in range(n) for b in range(a + 1, n + 1) if s[a] - s[b - 1] <= tau]
    maximal = [r for r in runs if not any(o != r and o[0] <= r[0] and r[1] <= o[1] for o in runs)]
    return sorted(maximal)


def chain_inflation_ratio(s, tau):
    chains, cliques = tie_chains(s, tau), tie_cliques(s, tau)
    if not chains or not cliques:
        return UNDEFINED
    return float(max(hi - lo for lo, hi in chains)) / float(max(hi - lo for lo, hi in cliques))


def flatten(groups):
    return [x for group in groups for x in group]
