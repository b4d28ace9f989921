"""The measures from their definitions (trec_eval's where it has them), one
ranking at a time, and their tie figures by enumerating every order of every
tie group: slow and plain, to hold the vectorised measures against."""

import itertools
import math
import re


def parsed(name):
    """(kind, k, rel) of a measure written as the field writes it."""
    kind, rel, k = re.fullmatch(r"([A-Za-z]+)(?:\(rel=(\d+)\))?(?:@(\d+))?", name).groups()
    return kind, None if k is None else int(k), 1 if rel is None else int(rel)


def value(name, ranking, levels):
    """One measure of `ranking` (document names, best first) against `levels`
    (name -> judged level) of one query."""
    kind, k, rel = parsed(name)
    level = [levels.get(d, 0) for d in ranking]
    top = level if k is None else level[:k]
    relevant = sum(1 for g in levels.values() if g >= rel)
    if kind == "nDCG":
        dcg = sum(g / math.log2(i + 2) for i, g in enumerate(top) if g > 0)
        gains = sorted((g for g in levels.values() if g > 0), reverse=True)
        ideal = sum(g / math.log2(i + 2) for i, g in enumerate(gains if k is None else gains[:k]))
        return dcg / ideal if ideal else 0.0
    if kind == "P":
        return sum(1 for g in top if g >= rel) / k
    if kind == "R":
        return sum(1 for g in top if g >= rel) / relevant if relevant else 0.0
    if kind == "Success":
        return 1.0 if any(g >= rel for g in top) else 0.0
    if kind == "Judged":
        return sum(1 for d in ranking[:k] if d in levels) / k
    if kind == "Rprec":
        return sum(1 for g in level[:relevant] if g >= rel) / relevant if relevant else 0.0
    found, ap, rr = 0, 0.0, 0.0
    for i, g in enumerate(top):
        if g >= rel:
            found += 1
            ap += found / (i + 1)
            rr = rr or 1 / (i + 1)
    if kind == "AP":
        return ap / relevant if relevant else 0.0
    assert kind == "RR", name
    return rr


def measures(ranking, levels, names):
    return {name: value(name, ranking, levels) for name in names}


def every_order(ranking):
    """Every order of `ranking` ((name, score) pairs, best first) that only
    reorders documents of equal score."""
    groups = [list(group) for _, group in itertools.groupby(ranking, key=lambda e: e[1])]
    for choice in itertools.product(*(itertools.permutations(g) for g in groups)):
        yield [d for group in choice for d, _ in group]


def tie_figures(ranking, levels, names, depth=None):
    """measure -> {"expected", "min", "max"} over every order of the ties, each
    order measured to its first `depth` documents (all for None)."""
    seen = [measures(order[:depth], levels, names) for order in every_order(ranking)]
    return {m: {"expected": math.fsum(v[m] for v in seen) / len(seen), "min": min(v[m] for v in seen),
                "max": max(v[m] for v in seen)} for m in seen[0]}
