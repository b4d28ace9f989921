"""The measures in the field's notation, each against trec_eval's (through
pytrec-eval-terrier) or its definition, and over every order of the tied
documents against an enumeration of the orders; the groups that a depth cuts,
which queries count, trec_eval's two orders, and comparisons whose inputs list
their lines and queries in any order."""

import itertools
import json
import math
import random
import re

import numpy as np
import pytest

import reference_effectiveness as ref
from vandrel.cli import main
from vandrel.effectiveness import Figures, Qrels, measure, measures_of

#: Every kind of measure, at and without a depth, at relevance levels above 1.
ALL = ["nDCG", "nDCG@5", "nDCG@10", "P@5", "P(rel=2)@10", "R@10", "R(rel=2)@100", "AP", "AP(rel=2)", "AP@5",
       "AP(rel=3)@20", "RR", "RR(rel=2)", "RR@3", "Rprec", "Rprec(rel=2)", "Success@1", "Success(rel=2)@5",
       "Judged@5", "Judged@10"]
#: Those that trec_eval has.
TREC_EVAL = [m for m in measures_of(ALL) if m.trec_eval is not None]


def run_text(rankings, tag="t"):
    return "".join(f"{qid} Q0 {d} {rank} {s!r} {tag}\n" for qid, r in rankings.items()
                   for rank, (d, s) in enumerate(r, 1))


def qrels_text(judgements):
    return "".join(f"{qid} 0 {d} {g}\n" for qid, judged in judgements.items() for d, g in judged.items())


def ranked_case(seed, queries=4, docs=40, most=14, values=(0.5, 1.0, 1.5, 2.0, 3.0, 3.0), orders=3000):
    """Rankings with tie groups of every size (scores drawn from `values`,
    equal ones in the draw's order) and qrels at levels -1 to 4, with judged
    documents no ranking holds; each query's orders at most `orders`."""
    rng = random.Random(seed)
    rankings, judgements = {}, {}
    for q in range(queries):
        qid = f"q{q}"
        drawn = rng.sample(range(docs), rng.randint(1, most))
        scores = sorted((rng.choice(values) for _ in drawn), reverse=True)
        ranking = [(f"d{d:03}", s) for d, s in zip(drawn, scores)]
        while math.prod(math.factorial(len(list(g))) for _, g in itertools.groupby(ranking, key=lambda e: e[1])) \
                > orders:
            ranking = ranking[:-1]
        rankings[qid] = ranking
        judged = rng.sample(range(docs), rng.randint(1, min(docs, 3 * most)))
        judgements[qid] = {f"d{d:03}": rng.choice([-1, 0, 0, 1, 1, 2, 3, 4]) for d in judged}
    return rankings, judgements


# ---------------------------------------------------------------------------
# The notation.

# (as written, its name in reports and records, trec_eval's name)
NAMES = [
    ("nDCG@10", "nDCG@10", "ndcg_cut.10"),
    ("ndcg", "nDCG", "ndcg"),
    ("P@5", "P@5", "P.5"),
    ("p(rel=3)@20", "P(rel=3)@20", "P.20"),
    ("R@100", "R@100", "recall.100"),
    ("AP(rel=2)", "AP(rel=2)", "map"),
    ("AP(rel=1)@5", "AP@5", "map_cut.5"),
    ("RR", "RR", "recip_rank"),
    ("RR@10", "RR@10", None),
    (" Rprec(rel=2) ", "Rprec(rel=2)", "Rprec"),
    ("success@1", "Success@1", "success.1"),
    ("Judged@10", "Judged@10", None),
]


@pytest.mark.parametrize("written, name, trec_eval", NAMES, ids=[n[0] for n in NAMES])
def test_measures_are_read_in_the_fields_notation(written, name, trec_eval):
    (m,) = measures_of(written)
    assert (m.name, m.trec_eval) == (name, trec_eval)
    assert measures_of(m.name) == [m]


KNOWN = ("known: nDCG, nDCG@k, P@k, R@k, AP, AP@k, RR, RR@k, Rprec, Success@k, Judged@k; (rel=N) before any @k "
         "for P, R, AP, RR, Rprec, Success")
# (--measures, the one line that refuses it)
REFUSED = [
    ("nDCG@10,MRR", f"unknown measure 'MRR'; {KNOWN}"),
    ("P@10@5", "measure 'P@10@5': the depth after @ must be a whole number from 1 up"),
    ("P", "measure 'P' needs a depth: P@k"),
    ("Rprec@10", "measure 'Rprec@10' takes no depth (@k)"),
    ("nDCG(rel=2)", "measure 'nDCG(rel=2)' takes no relevance level: nDCG weighs each document by its judged level"),
    ("Judged(rel=2)@5",
     "measure 'Judged(rel=2)@5' takes no relevance level: Judged counts the judged documents, at any level"),
    ("P@0", "measure 'P@0': the depth after @ must be a whole number from 1 up"),
    ("AP(rel=x)", "measure 'AP(rel=x)': the relevance level must be a whole number from 1 up"),
    ("AP,AP(rel=1)", "measure 'AP' is listed twice"),
    (",", "--measures names no measure"),
]


@pytest.mark.parametrize("given, says", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_measure_it_cannot_read_is_one_line_naming_it_and_what_is_known(tmp_path, capsys, given, says):
    (tmp_path / "a.run").write_text("1 Q0 a 1 1 t\n")
    (tmp_path / "q.qrels").write_text("1 0 a 1\n")
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "a.run"), "--qrels", str(tmp_path / "q.qrels"),
                 "--measures", given]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == f"vandrel: error: {says}\n"


def test_the_readme_tables_name_every_measure_and_every_order_of_ties():
    from pathlib import Path

    from vandrel.measures import KINDS
    from vandrel.runfile import TIES

    readme = (Path(__file__).parents[1] / "README.md").read_text()
    assert all(re.search(rf"^\| `{kind}[`@]", readme, re.M) for kind in KINDS)
    assert all(f"| `{ties}`" in readme for ties in TIES)


@pytest.mark.parametrize("args, says", [
    (["--measures", "P@10"], "--measures applies to the measures of --qrels or --builtin-qrels; give one of them"),
    (["--builtin-qrels", "--measures", "MAP"], "unknown measure 'MAP'"),
])
def test_an_evaluation_refuses_its_measures_before_it_runs(tmp_path, monkeypatch, capsys, args, says):
    monkeypatch.chdir(tmp_path)
    assert main([*args, "--out", "run.json"]) == 2
    assert says in capsys.readouterr().err and not (tmp_path / "run.json").exists()


# ---------------------------------------------------------------------------
# The measures against trec_eval's and their definitions.


def trec_eval_order(ranking, depth=None):
    """trec_eval's ranking of (name, score) pairs: by score, equal ones in
    reverse name order; its -M keeps the first `depth`."""
    return sorted(ranking, key=lambda e: (-e[1], [-b for b in e[0].encode()]))[:depth]


@pytest.mark.pytrec_eval
@pytest.mark.parametrize("depth", [None, 7])
@pytest.mark.parametrize("seed", range(8))
def test_every_measure_trec_eval_has_is_its_value_to_the_bit(seed, depth):
    """Scores a float holds exactly: trec_eval's two orders agree on them."""
    pytrec_eval = pytest.importorskip("pytrec_eval")
    rankings, judgements = ranked_case(seed, queries=6, docs=200, most=60, values=(0.25, 0.5, 1.0, 2.0, 7.0),
                                       orders=math.inf)
    measured = measure(Qrels("q", "", judgements), {"R": rankings}, list(rankings), "trec_eval", TREC_EVAL,
                       depth=depth)
    run = {qid: dict(trec_eval_order(r, depth)) for qid, r in rankings.items()}
    for rel in {m.rel for m in TREC_EVAL}:
        chosen = [m for m in TREC_EVAL if m.rel == rel]
        theirs = pytrec_eval.RelevanceEvaluator(judgements, {m.trec_eval for m in chosen},
                                                relevance_level=rel).evaluate(run)
        for qid in rankings:
            for m in chosen:
                assert measured.values["R"][qid][m.name] == theirs[qid][m.trec_eval.replace(".", "_")], (qid, m.name)


@pytest.mark.parametrize("depth", [None, 3, 6])
@pytest.mark.parametrize("seed", range(25))
def test_every_measure_and_its_tie_figures_equal_the_definition_over_every_order(seed, depth):
    """Each order of every tie group measured to the depth: a group the depth
    cuts counts whole. The expected value lies in its range, and is the one
    value where the range is one."""
    rankings, judgements = ranked_case(seed)
    measured = measure(Qrels("q", "", judgements), {"R": rankings}, list(rankings), "file", measures_of(ALL),
                       depth=depth)
    for qid, ranking in rankings.items():
        figures = ref.tie_figures(ranking, judgements[qid], ALL, depth)
        values = ref.measures([d for d, _ in ranking][:depth], judgements[qid], ALL)
        for m in ALL:
            got = measured.figures("R", qid, m)
            assert got.value == pytest.approx(values[m], rel=1e-12, abs=1e-15), (qid, m)
            for figure, mine in (("expected", got.expected), ("min", got.least), ("max", got.greatest)):
                assert mine == pytest.approx(figures[m][figure], rel=1e-12, abs=1e-15), (qid, m, figure)
            assert got.least <= got.expected <= got.greatest and got.least <= got.value <= got.greatest
            assert got.least < got.greatest or got.expected == got.least


def test_an_expected_value_rounding_puts_outside_its_range_is_put_on_its_end():
    """Seven documents tie in the top 10, three of them relevant: the expected
    P@10 adds 3/7 seven times, 2.9999999999999996, where every order gives 0.3."""
    ranking = [(f"d{n}", 1.0) for n in range(7)]
    judgements = {"q": {"d0": 1, "d3": 1, "d6": 1}}
    got = measure(Qrels("q", "", judgements), {"R": {"q": ranking}}, ["q"]).figures("R", "q", "P@10")
    assert got.least == got.expected == got.greatest == 0.3


def test_the_figures_are_given_per_query_and_as_means_over_the_queries_counted():
    judgements = {"1": {"a": 1}, "2": {"b": 2}, "3": {"c": 1}}
    rankings = {"1": [("a", 2.0), ("x", 2.0)], "2": [("y", 1.0), ("b", 0.5)]}
    eff = measure(Qrels("q", "", judgements), {"R": rankings}, ["1", "2", "3"], measures=measures_of("RR,P@1"))
    assert eff.queries == ["1", "2", "3"] and eff.unranked == ["3"] and eff.measures == ["RR", "P@1"]
    assert eff.figures("R", "1", "RR") == Figures(value=1.0, expected=0.75, least=0.5, greatest=1.0)
    assert eff.per_query("R", "RR") == [1.0, 0.5, 0.0]
    assert eff.per_query("R", "RR", "expected") == [0.75, 0.5, 0.0]
    assert eff.mean("R", "P@1") == 1 / 3


# ---------------------------------------------------------------------------
# trec_eval's two orders.


def float_case(seed):
    """Scores that differ beyond a float's precision now and then."""
    rng = random.Random(seed)
    rankings, judgements = {}, {}
    for q in range(5):
        qid = f"q{q}"
        drawn = rng.sample(range(100), rng.randint(1, 30))
        base = rng.choice([0.7071067811865476, 1.0, 12.5, 3.3e-3])
        scores = sorted((base * (1 + rng.choice([0, 1e-9, -1e-9, 3e-8, 1e-12, 0.25])) for _ in drawn), reverse=True)
        rankings[qid] = [(f"d{d:03}", s) for d, s in zip(drawn, scores)]
        judgements[qid] = {f"d{d:03}": rng.choice([0, 0, 1, 1, 2]) for d in rng.sample(range(100), 40)}
    return rankings, judgements


@pytest.mark.pytrec_eval
def test_pytrec_eval_terrier_reads_scores_as_floats():
    """The premise of trec_eval-float: two scores that only a double tells apart
    tie, and the later name ranks first."""
    pytrec_eval = pytest.importorskip("pytrec_eval")
    evaluator = pytrec_eval.RelevanceEvaluator({"1": {"b": 1, "a": 0}}, {"recip_rank"})
    assert evaluator.evaluate({"1": {"b": 1.0, "a": 1.0 + 1e-12}})["1"]["recip_rank"] == 1.0


@pytest.mark.pytrec_eval
@pytest.mark.parametrize("seed", range(6))
def test_trec_eval_float_is_pytrec_eval_terrier_to_the_bit_and_trec_eval_ranks_the_doubles(seed):
    pytrec_eval = pytest.importorskip("pytrec_eval")
    rankings, judgements = float_case(seed)
    chosen = measures_of("nDCG,nDCG@10,P@5,AP,RR,Rprec,Success@1")
    theirs = pytrec_eval.RelevanceEvaluator(judgements, {m.trec_eval for m in chosen}).evaluate(
        {qid: dict(r) for qid, r in rankings.items()})
    qrels = Qrels("q", "", judgements)
    as_floats = measure(qrels, {"R": rankings}, list(rankings), "trec_eval-float", chosen)
    as_doubles = measure(qrels, {"R": rankings}, list(rankings), "trec_eval", chosen)
    differ = 0
    for qid, ranking in rankings.items():
        by_double = ref.measures([d for d, _ in trec_eval_order(ranking)], judgements[qid], [m.name for m in chosen])
        for m in chosen:
            assert as_floats.values["R"][qid][m.name] == theirs[qid][m.trec_eval.replace(".", "_")], (qid, m.name)
            assert as_doubles.values["R"][qid][m.name] == pytest.approx(by_double[m.name], rel=1e-12, abs=1e-15)
            low, high = as_floats.tie_range("R", qid, m.name)
            assert low <= as_floats.values["R"][qid][m.name] <= high
            differ += as_floats.values["R"][qid][m.name] != as_doubles.values["R"][qid][m.name]
    assert differ  # the cases reach scores that only a double tells apart


def test_scores_that_read_as_one_float_are_found_among_any_doubles():
    from vandrel.runfile import _rounding_to

    rng = np.random.default_rng(5)
    for key in np.array([0.7071067811865476, 1.0, 3.3e-3, 1e-30, 3e38], dtype=np.float32):
        step = float(np.spacing(key))
        scores = float(key) + step * rng.uniform(-1.5, 1.5, 4000)
        scores[:4] = [float(key) + step / 2, float(key) - step / 2, np.nextafter(float(key) + step / 2, 0),
                      np.nextafter(float(key) - step / 2, 9)]  # halfway, and the doubles next to it
        assert _rounding_to(scores, key).tolist() == np.flatnonzero(scores.astype(np.float32) == key).tolist()


# ---------------------------------------------------------------------------
# A comparison's inputs in any order.


def comparison_json(tmp_path, a, b, qrels, *options):
    for name, text in (("a.run", a), ("b.run", b), ("q.qrels", qrels)):
        (tmp_path / name).write_text(text)
    out = tmp_path / "c.json"
    out.unlink(missing_ok=True)
    status = main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run"), "--qrels", str(tmp_path / "q.qrels"),
                   "--json", str(out), *options])
    assert status in (0, 1)
    saved = json.loads(out.read_text())
    for side in saved["runs"].values():  # what the files' bytes and line order alone decide
        del side["sha256"], side["notes"]
    del saved["effectiveness"]["qrels"]
    return saved


# (A's lines, B's lines, the qrels): B lists the judged queries in another order than A.
ORDERS = {
    "lines swapped": ("1 Q0 a 1 1 t\n2 Q0 b 1 1 t\n", "2 Q0 b 1 1 t\n1 Q0 a 1 1 t\n", "1 0 a 1\n2 0 b 1\n"),
    "as numbers and as text": ("".join(f"{q} Q0 d{q} 1 1 t\n" for q in (1, 2, 10, 100)),
                               "".join(f"{q} Q0 d{q} 1 1 t\n" for q in (1, 10, 100, 2)),
                               "".join(f"{q} 0 d{q} 1\n" for q in (100, 10, 2, 1))),
    "a query only B holds first": ("1 Q0 a 1 1 t\n2 Q0 b 1 1 t\n", "3 Q0 c 1 1 t\n1 Q0 a 1 1 t\n2 Q0 b 1 1 t\n",
                                   "1 0 a 1\n2 0 b 1\n3 0 c 1\n"),
    "a query that returned nothing": ("2 Q0 b 1 2 t\n2 Q0 a 2 1 t\n", "1 Q0 a 1 1 t\n2 Q0 a 1 2 t\n2 Q0 b 2 1 t\n",
                                      "1 0 a 1\n2 0 b 1\n"),
}


@pytest.mark.parametrize("case", ORDERS)
def test_a_comparison_whose_runs_list_the_queries_in_other_orders_is_measured(tmp_path, case):
    a, b, qrels = ORDERS[case]
    lines = sorted(b.splitlines(keepends=True), key=lambda line: (int(line.split()[0]), -float(line.split()[4])))
    assert comparison_json(tmp_path, a, b, qrels) == comparison_json(tmp_path, a, "".join(lines), qrels)


def shuffled(text, rng, keep_each_query=False):
    """The lines in another order; with `keep_each_query`, each query's lines
    keep theirs (the file order of equal scores)."""
    lines = text.splitlines(keepends=True)
    if not keep_each_query:
        return "".join(rng.sample(lines, len(lines)))
    by_query = {}
    for line in lines:
        by_query.setdefault(line.split()[0], []).append(line)
    queues = [q for q, mine in by_query.items() for _ in mine]
    rng.shuffle(queues)
    return "".join(by_query[q].pop(0) for q in queues)


@pytest.mark.parametrize("ties", ["file", "trec_eval", "trec_eval-float"])
@pytest.mark.parametrize("seed", range(4))
def test_a_comparison_is_the_same_whatever_the_order_of_its_lines_and_queries(tmp_path, seed, ties):
    rng = random.Random(seed)
    a, judgements = ranked_case(seed, queries=12, docs=60, most=25, orders=math.inf)
    b, _ = ranked_case(seed + 100, queries=12, docs=60, most=25, orders=math.inf)
    del a["q3"], b["q5"]  # a query one run lacks; q11 and q10 come after q1 only as numbers
    judgements["q99"] = {"d001": 1}  # judged, in neither run
    texts = run_text(a), run_text(b), qrels_text(judgements)
    options = ["--ties", ties, "--measures", "nDCG@10,AP,RR@5,Rprec,Judged@10", "--depth", "20"]
    first = comparison_json(tmp_path, *texts, *options)
    again = comparison_json(tmp_path, shuffled(texts[0], rng, ties == "file"), shuffled(texts[1], rng, ties == "file"),
                            shuffled(texts[2], rng), *options)
    assert again == first
    assert first["effectiveness"]["queries"][-3:] == ["q10", "q11", "q99"]


# ---------------------------------------------------------------------------
# Which queries count.

# (options, what counts, the queries measured, mean AP of A): A holds query 1
# in the best order; query 2 is judged and in no run.
COUNTED = [
    ([], "qrels", ["1", "2"], 0.5),
    (["--measure-queries", "qrels"], "qrels", ["1", "2"], 0.5),
    (["--measure-queries", "runs"], "runs", ["1"], 1.0),
]


@pytest.mark.parametrize("options, counted, queries, mean", COUNTED, ids=["default", "qrels", "runs"])
def test_a_comparison_counts_every_judged_query_as_trec_eval_c_does_unless_told(tmp_path, options, counted, queries,
                                                                               mean):
    saved = comparison_json(tmp_path, "1 Q0 a 1 1 t\n", "1 Q0 a 1 1 t\n", "1 0 a 1\n2 0 b 1\n", *options)
    eff = saved["effectiveness"]
    assert (eff["queries_counted"], eff["queries"], eff["mean"]["A"]["AP"]) == (counted, queries, mean)
    assert eff["unranked_queries"] == queries[1:] and eff["judged_queries_not_asked"] == ["2"][:2 - len(queries)]


# ---------------------------------------------------------------------------
# Tie groups that the depth cuts.


def test_an_evaluation_counts_the_tie_group_across_its_depth_whole(tmp_path):
    """1,005 documents tie; the relevant one is ranked 1,003rd by the tie-breaks,
    past the depth of 1,000. Over every order it is at each of the 1,005
    places alike, and measured at the first 1,000."""
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for n in range(1005):
        (corpus / f"d{n:04}.txt").write_text("apple pie")
    for n in range(200):
        (corpus / f"other{n:03}.txt").write_text("banana split")
    (tmp_path / "q.txt").write_text("1\tapple\n")
    (tmp_path / "j.qrels").write_text("1 0 d1002.txt 1\n")
    assert main(["--corpus", str(corpus), "--queries", str(tmp_path / "q.txt"), "--qrels", str(tmp_path / "j.qrels"),
                 "--out", str(tmp_path / "run.json")]) == 0
    eff = json.loads((tmp_path / "run.json").read_text())["effectiveness"]
    assert eff["tie_groups"] == "whole" and "cut" not in eff["tie_aware"]
    every_place = math.fsum(1 / (p + 1) for p in range(1000)) / 1005
    figures = eff["tie_aware"]["per_query"]["1"]["exact"]
    for m, expected, greatest in [("RR", every_place, 1.0), ("AP", every_place, 1.0), ("P@10", 1 / 1005, 0.1)]:
        assert eff["per_query"]["1"]["exact"][m] == 0.0 and figures[m]["min"] == 0.0
        assert figures[m]["max"] == greatest and figures[m]["expected"] == pytest.approx(expected, rel=1e-13)


# (A's lines of query 1, --depth, whether the tie figures are cut): query 2 lists 4 documents in each file.
CUT = [
    ("d1 3, d2 2, d3 2, d4 2", None, True),  # ends in a tie, as long as the longest query
    ("d1 3, d2 2, d3 1, d4 0.5", None, False),  # ends in no tie
    ("d1 3, d2 2, d3 2", None, False),  # ends in a tie, shorter than the depth the file lists to
    ("d1 3, d2 2, d3 2, d4 2", 2, True),  # the group across the depth reaches the file's end
    ("d1 3, d2 2, d3 2, d4 1", 2, False),  # the group across the depth ends inside the file
]


@pytest.mark.parametrize("listed, depth, cut", CUT)
def test_a_file_that_ends_inside_a_tie_group_says_so_per_query(tmp_path, capsys, listed, depth, cut):
    a = [(d, float(s)) for d, s in (entry.split() for entry in listed.split(", "))]
    text = run_text({"1": a, "2": [("d1", 4.0), ("d2", 3.0), ("d3", 2.0), ("d4", 1.0)]})
    saved = comparison_json(tmp_path, text, run_text({"1": [("d1", 1.0)]}), "1 0 d3 1\n2 0 d1 1\n",
                            *(["--depth", str(depth)] if depth else []))
    assert saved["effectiveness"]["tie_aware"]["cut"] == ({"1": {"A": True}} if cut else {})
    said = "A's file ends inside a tie group on 1 queries (1)"
    assert (said in capsys.readouterr().out) == cut


def test_a_depth_that_is_no_count_of_documents_is_refused(tmp_path, capsys):
    (tmp_path / "a.run").write_text("1 Q0 a 1 1 t\n")
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "a.run"), "--depth", "0", "--builtin-qrels"]) == 2
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "a.run"), "--depth", "5"]) == 2
    err = capsys.readouterr().err
    assert "--depth must be 1 or more, got 0" in err
    assert "--depth applies to the measures of --qrels or --builtin-qrels; give one of them" in err


# ---------------------------------------------------------------------------
# What a record measured, measured again.


def test_verify_measures_what_the_record_lists_and_refuses_a_list_it_cannot_read(tmp_path, capsys):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    words = ["apple", "pear", "plum", "fig", "kiwi"]
    for n in range(40):
        (corpus / f"d{n:02}.txt").write_text(" ".join(words[(n + i) % 5] for i in range(n % 4 + 1)))
    (tmp_path / "q.txt").write_text("1\tapple pear\n2\tplum\n")
    (tmp_path / "j.qrels").write_text("1 0 d01.txt 2\n1 0 d05.txt 1\n2 0 d02.txt 1\n2 0 d07.txt 0\n")
    run = ["--corpus", str(corpus), "--queries", str(tmp_path / "q.txt"), "--qrels", str(tmp_path / "j.qrels"),
           "--measures", "Rprec,R(rel=2)@20,nDCG,Judged@5", "--ties", "trec_eval-float",
           "--out", str(tmp_path / "run.json")]
    assert main(run) == 0
    recorded = json.loads((tmp_path / "run.json").read_text())
    assert recorded["effectiveness"]["measures"] == ["Rprec", "R(rel=2)@20", "nDCG", "Judged@5"]
    assert list(recorded["effectiveness"]["mean"]["exact"]) == recorded["effectiveness"]["measures"]
    assert main(["--verify", str(tmp_path / "run.json")]) == 0
    assert "verify: OK" in capsys.readouterr().out
    recorded["effectiveness"]["measures"][1] = "R@twenty"
    (tmp_path / "bad.json").write_text(json.dumps(recorded))
    assert main(["--verify", str(tmp_path / "bad.json")]) == 2
    assert re.search(r"effectiveness\.measures.*a list of measures vandrel knows", capsys.readouterr().err)
