"""Effectiveness where scores tie: the measures over every order of each tie
group (expected, least, greatest) against an enumeration of the orders, the
measures in trec_eval's order against pytrec_eval, and the runs and qrels that
reach them (gzip, BEIR's qrels, the bulk reader against the line scan)."""

import gzip
import json
import math
import random
from pathlib import Path

import pytest

import reference_effectiveness as ref
from vandrel.cli import main
from vandrel.effectiveness import MEASURES, Qrels, measure, read_qrels
from vandrel.runfile import Names, Ranked, read_run

HERE = Path(__file__).parent / "trec"


def random_case(seed, queries=4, depth=14):
    """Rankings with several tie groups (scores drawn from a few values) and
    qrels that judge some retrieved documents, some not retrieved, at levels
    -1 to 3."""
    rng = random.Random(seed)
    rankings, judgements = {}, {}
    for q in range(queries):
        qid = f"q{q}"
        n = rng.randint(1, depth)
        docs = rng.sample(range(40), n)
        scores = sorted((rng.choice([0.5, 1.0, 1.5, 2.0, 3.0, 3.0]) for _ in docs), reverse=True)
        ranking = [(f"d{d:02}", s) for d, s in zip(docs, scores)]
        # Keep the enumeration small: at most a few thousand orders per query.
        while math.prod(math.factorial(len(list(g))) for _, g in
                        __import__("itertools").groupby(ranking, key=lambda e: e[1])) > 5000:
            ranking = ranking[:-1]
        rankings[qid] = ranking
        if q < queries - 1 or rng.random() < 0.5:  # now and then a query the qrels do not judge
            judged = rng.sample(range(40), rng.randint(1, 15))
            judgements[qid] = {f"d{d:02}": rng.choice([-1, 0, 0, 1, 1, 2, 3]) for d in judged}
    if rng.random() < 0.5:  # a judged query the run lacks, judged ahead of the others
        judgements = {"absent": {"d00": 1}, **judgements}
    return rankings, Qrels("generated", "", judgements)


@pytest.mark.parametrize("seed", range(40))
def test_tie_figures_equal_an_enumeration_of_every_order(seed):
    rankings, qrels = random_case(seed)
    measured = measure(qrels, {"R": rankings}, ["absent", *rankings])
    for qid in measured.queries:
        if qid not in rankings:
            assert all(f == 0.0 for m in MEASURES for f in measured.tie_aware["R"][qid][m].values())
            continue
        expected = ref.tie_figures(rankings[qid], qrels.judgements[qid])
        order = ref.measures([d for d, _ in rankings[qid]], qrels.judgements[qid])
        for m in MEASURES:
            got = measured.tie_aware["R"][qid][m]
            for figure in ("expected", "min", "max"):
                assert got[figure] == pytest.approx(expected[m][figure], rel=1e-12, abs=1e-15), (qid, m, figure)
            assert measured.values["R"][qid][m] == pytest.approx(order[m], rel=1e-12, abs=1e-15), (qid, m)


PYTREC_NAMES = {"nDCG@10": "ndcg_cut_10", "P@10": "P_10", "AP": "map", "RR": "recip_rank"}


@pytest.mark.pytrec_eval
@pytest.mark.parametrize("seed", range(20))
def test_measures_in_trec_evals_order_are_pytrec_evals_to_the_bit(seed):
    pytrec_eval = pytest.importorskip("pytrec_eval")
    rankings, qrels = random_case(seed, queries=6, depth=30)
    measured = measure(qrels, {"R": rankings}, list(rankings), ties="trec_eval")
    evaluator = pytrec_eval.RelevanceEvaluator(qrels.judgements, {"ndcg_cut.10", "P.10", "map", "recip_rank"})
    theirs = evaluator.evaluate({qid: dict(r) for qid, r in rankings.items() if qid in qrels.judgements})
    for qid in measured.queries:
        for m in MEASURES:
            assert measured.values["R"][qid][m] == theirs[qid][PYTREC_NAMES[m]], (qid, m)
    # The file's order is another order of the same ties: inside their range, never outside.
    in_file_order = measure(qrels, {"R": rankings}, list(rankings))
    for qid in measured.queries:
        for m in MEASURES:
            low, high = in_file_order.tie_range("R", qid, m)
            assert low <= in_file_order.values["R"][qid][m] <= high
            assert low <= measured.values["R"][qid][m] <= high


# ---------------------------------------------------------------------------
# The comparison, vectorised over all queries, against a plain one per query.


def random_pair(seed):
    """Two runs over mostly the same documents: B moves some, rescores some, drops
    and adds some, and ties are common in both; a query now and then in one run only."""
    rng = random.Random(seed)
    a, b = {}, {}
    for q in range(5):
        docs = [f"d{d}" for d in rng.sample(range(60), rng.randint(1, 25))]
        scores = sorted((rng.choice([1.0, 2.0, 2.0, 3.0, 3.5, 0.25]) for _ in docs), reverse=True)
        ranking = list(zip(docs, scores))
        if rng.random() < 0.8:
            a[f"q{q}"] = ranking
        other = [(d, s + (1e-12 if rng.random() < 0.2 else 0.0)) for d, s in ranking if rng.random() < 0.9]
        other += [(f"e{n}", rng.choice([1.0, 2.0, 3.0])) for n in range(rng.randint(0, 3))]
        rng.shuffle(other)
        other.sort(key=lambda e: -e[1])
        if rng.random() < 0.8 or f"q{q}" not in a:
            b[f"q{q}"] = other
    return a, b


def as_run(rankings, names=None):
    from vandrel.runfile import RunFile

    ranked = Ranked.of(rankings, names)
    return RunFile(ranked.qids, ranked.bounds, ranked.docs, ranked.scores, ranked.names, path="x")


@pytest.mark.parametrize("seed", range(30))
def test_the_vectorised_comparison_equals_one_made_query_by_query(seed):
    import reference_compare
    from vandrel.compare import compare_runs

    a, b = random_pair(seed)
    names = Names()
    for k, tau in [(10, 1e-9), (3, 0.6)]:
        comparison = compare_runs(as_run(a, names), as_run(b, names), k, tau, None)
        assert [q.qid for q in comparison.queries] == list(dict.fromkeys([*a, *b]))
        for q in comparison.queries:
            expected = reference_compare.compare_query(a.get(q.qid, []), b.get(q.qid, []), k, tau)
            got = {"ties": q.ties, "broken_differently": q.broken_differently, "scores_differ": q.scores_differ,
                   "rank_differences": q.rank_differences}
            assert got == expected, q.qid
