"""What `vandrel compare` finds in one query, from two rankings ((name, score)
pairs, best first) with dicts and loops: the plain reading of its definitions,
to hold the vectorised comparison against."""

import struct


def _chains(scores, tau):
    """Groups of places whose neighbouring scores lie at most tau apart."""
    out, start = [], 0
    for p in range(1, len(scores) + 1):
        if p == len(scores) or scores[p - 1] - scores[p] > tau:
            out.append((start, p))
            start = p
    return out


def _bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def compare_query(a, b, k, tau):
    chains_a, chains_b = _chains([s for _, s in a], tau), _chains([s for _, s in b], tau)
    chain_a = {a[p][0]: n for n, (lo, hi) in enumerate(chains_a) for p in range(lo, hi)}
    chain_b = {b[p][0]: n for n, (lo, hi) in enumerate(chains_b) for p in range(lo, hi)}
    place_a = {d: p for p, (d, _) in enumerate(a)}
    place_b = {d: p for p, (d, _) in enumerate(b)}
    broken = set()
    for x in dict.fromkeys(d for d, _ in [*a[:k], *b[:k]]):
        if x not in place_a or x not in place_b:
            continue
        for y in place_a:
            if y != x and y in place_b and chain_a[y] == chain_a[x] and chain_b[y] == chain_b[x] and (
                    (place_a[x] < place_a[y]) != (place_b[x] < place_b[y])):
                broken.add((x, y) if place_a[x] < place_a[y] else (y, x))
    scores_b = dict(b)
    return {
        "ties": tuple(sum(1 for lo, hi in chains if lo < k and hi - lo >= 2) for chains in (chains_a, chains_b)),
        "broken_differently": sorted(broken, key=lambda pair: (place_a[pair[0]], place_a[pair[1]])),
        "scores_differ": [(d, s, scores_b[d]) for d, s in a if d in scores_b and _bits(s) != _bits(scores_b[d])],
        "rank_differences": [(r + 1, x, y) for r in range(min(k, max(len(a), len(b))))
                             for x, y in [(a[r][0] if r < len(a) else None, b[r][0] if r < len(b) else None)]
                             if x != y],
    }
