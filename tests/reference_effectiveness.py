"""The four measures from their trec_eval definitions, one ranking at a time,
and their tie figures by enumerating every order of every tie group: slow and
plain, to hold the vectorised measures against."""

import itertools
import math


def measures(ranking, levels):
    """nDCG@10, P@10, AP and RR of `ranking` (document names, best first) against
    `levels` (name -> judged level) of one query."""
    level = [levels.get(d, 0) for d in ranking]
    judged_relevant = sum(1 for g in levels.values() if g > 0)
    dcg = sum(g / math.log2(i + 2) for i, g in enumerate(level[:10]) if g > 0)
    ideal_gains = sorted((g for g in levels.values() if g > 0), reverse=True)[:10]
    ideal = sum(g / math.log2(i + 2) for i, g in enumerate(ideal_gains))
    found, ap, rr = 0, 0.0, 0.0
    for i, g in enumerate(level):
        if g > 0:
            found += 1
            ap += found / (i + 1)
            rr = rr or 1 / (i + 1)
    return {"nDCG@10": dcg / ideal if ideal else 0.0, "P@10": sum(1 for g in level[:10] if g > 0) / 10,
            "AP": ap / judged_relevant if judged_relevant else 0.0, "RR": rr}


def every_order(ranking):
    """Every order of `ranking` ((name, score) pairs, best first) that only
    reorders documents of equal score."""
    groups = [list(group) for _, group in itertools.groupby(ranking, key=lambda e: e[1])]
    for choice in itertools.product(*(itertools.permutations(g) for g in groups)):
        yield [d for group in choice for d, _ in group]


def tie_figures(ranking, levels):
    """measure -> {"expected", "min", "max"} over every order of the ties."""
    seen = [measures(order, levels) for order in every_order(ranking)]
    return {m: {"expected": math.fsum(v[m] for v in seen) / len(seen), "min": min(v[m] for v in seen),
                "max": max(v[m] for v in seen)} for m in seen[0]}
