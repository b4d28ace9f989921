"""Effectiveness where scores tie: the measures over every order of each tie
group (expected, least, greatest) against an enumeration of the orders, the
measures in trec_eval's order against pytrec_eval, and the runs and qrels that
reach them (gzip, BEIR's qrels, the bulk reader against the line scan)."""

import gzip
import json
import math
import random
import re
from pathlib import Path

import numpy as np
import pytest

import reference_effectiveness as ref
from vandrel.cli import main
from vandrel.effectiveness import Qrels, measure, read_qrels
from vandrel.measures import DEFAULT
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
            assert all(f == 0.0 for m in DEFAULT for f in measured.tie_aware["R"][qid][m].values())
            continue
        expected = ref.tie_figures(rankings[qid], qrels.judgements[qid], DEFAULT)
        order = ref.measures([d for d, _ in rankings[qid]], qrels.judgements[qid], DEFAULT)
        for m in DEFAULT:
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
        for m in DEFAULT:
            assert measured.values["R"][qid][m] == theirs[qid][PYTREC_NAMES[m]], (qid, m)
    # The file's order is another order of the same ties: inside their range, never outside.
    in_file_order = measure(qrels, {"R": rankings}, list(rankings))
    for qid in measured.queries:
        for m in DEFAULT:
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
        assert [q.qid for q in comparison.queries] == sorted({*a, *b})  # q0 to q4: their natural order
        for q in comparison.queries:
            expected = reference_compare.compare_query(a.get(q.qid, []), b.get(q.qid, []), k, tau)
            got = {"ties": q.ties, "broken_differently": q.broken_differently, "scores_differ": q.scores_differ,
                   "rank_differences": q.rank_differences}
            assert got == expected, q.qid


# ---------------------------------------------------------------------------
# Reading: the bulk reader against the line scan, gzip, BEIR's qrels.


def run_text(seed):
    """A run file's text as other systems write them: queries interleaved or
    out of score order now and then, tabs, blank lines, CRLF, odd ranks, ties."""
    rng = random.Random(seed)
    lines = []
    for q in rng.sample(range(30), 6):
        docs = rng.sample(range(500), rng.randint(1, 40))
        for rank, d in enumerate(docs, 1):
            gap = rng.choice([" ", " ", "\t", "  "])
            score = rng.choice([repr(rng.random() * 10), "1", "2.5", "-0.0", "1e-3", "+.5", "3."])
            rank_text = str(rank) if rng.random() < 0.9 else rng.choice(["x", "0", "007"])
            lines.append(gap.join([f"q{q}", "Q0", f"doc-{d}", rank_text, score, rng.choice(["t", "t", "u"])]))
    if seed % 2:
        rng.shuffle(lines)
    ending = "\r\n" if seed % 3 == 0 else "\n"
    lines[rng.randrange(len(lines)):0] = ["", "   "]
    return ending.join(lines) + ending


def read_both_ways(tmp_path, text):
    from vandrel import runfile

    path = tmp_path / "r.run"
    path.write_text(text, newline="")
    bulk = read_run(path)
    try:
        original = runfile._bulk_lines
        runfile._bulk_lines = lambda *args: (_ for _ in ()).throw(runfile.Irregular)
        scanned = read_run(path)
    finally:
        runfile._bulk_lines = original
    return bulk, scanned


@pytest.mark.parametrize("seed", range(12))
def test_the_bulk_reader_reads_what_the_line_scan_reads(tmp_path, seed):
    bulk, scanned = read_both_ways(tmp_path, run_text(seed))
    assert bulk.rankings == scanned.rankings
    assert [s.hex() for r in bulk.rankings.values() for _, s in r] == \
        [s.hex() for r in scanned.rankings.values() for _, s in r]
    assert (bulk.qids, bulk.tags, bulk.notes) == (scanned.qids, scanned.tags, scanned.notes)


# (a line put into a valid run, what the error says: the line scan's message, its line number)
BAD_LINES = [
    ("q1 x 1 2.0 t", "a run line has 6 columns (qid Q0 docid rank score tag), this one has 5 (a run without Q0?)"),
    ("q1 Q0 x 1 2.0 t 7", "this one has 7"),
    ("q1 Q0 x 1 nan t", "score 'nan' is not a finite number"),
    ("q1 Q0 x 1 1_0 t", "score '1_0' is not a finite number"),
    ("q1 Q0 x 1 0x1p3 t", "score '0x1p3' is not a finite number"),
    ("q1 Q0 x 1 inf t", "score 'inf' is not a finite number"),
]


@pytest.mark.parametrize("bad, says", BAD_LINES, ids=[b for b, _ in BAD_LINES])
def test_a_bad_line_in_a_large_run_is_named_by_its_number(tmp_path, capsys, bad, says):
    lines = [f"q{n // 100} Q0 d{n} {n % 100 + 1} {1000 - n % 100} t" for n in range(5000)]
    lines.insert(3456, bad)
    (tmp_path / "big.run").write_text("\n".join(lines) + "\n")
    assert main(["compare", str(tmp_path / "big.run"), str(tmp_path / "big.run")]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert "big.run:3457: " in err and says in err


def test_a_document_listed_twice_in_a_large_run_names_both_lines(tmp_path, capsys):
    lines = [f"q{n // 100} Q0 d{n} {n % 100 + 1} {1000 - n % 100} t" for n in range(5000)]
    lines.insert(4000, "q12 Q0 d1234 9 0.5 t")
    (tmp_path / "big.run").write_text("\n".join(lines) + "\n")
    assert main(["compare", str(tmp_path / "big.run"), str(tmp_path / "big.run")]) == 2
    assert "big.run:4001: document d1234 is listed twice for query q12 (first at line 1235)" in capsys.readouterr().err


def test_names_shared_by_two_files_are_one_number_and_new_ones_are_numbered_apart(tmp_path):
    text = run_text(5)
    honest = read_run(_write(tmp_path / "r.run", text))
    names = Names()
    colliding = read_run(_write(tmp_path / "r.run", text), names)
    assert colliding.rankings == honest.rankings and colliding.qids == honest.qids
    other = read_run(_write(tmp_path / "s.run", text.replace("doc-1", "doc-X")), names)
    assert [d for r in other.rankings.values() for d, _ in r] == \
        [d.replace("doc-1", "doc-X") for r in honest.rankings.values() for d, _ in r]


def _write(path, text):
    path.write_text(text)
    return path


def test_gzipped_runs_and_qrels_read_as_their_text(tmp_path, capsys):
    for name in ("base.run", "tie.run", "tiny.qrels"):
        (tmp_path / f"{name}.gz").write_bytes(gzip.compress((HERE / name).read_bytes()))
    plain = main(["compare", str(HERE / "base.run"), str(HERE / "tie.run"), "--qrels", str(HERE / "tiny.qrels"),
                  "--json", str(tmp_path / "plain.json")])
    packed = main(["compare", str(tmp_path / "base.run.gz"), str(tmp_path / "tie.run.gz"), "--qrels",
                   str(tmp_path / "tiny.qrels.gz"), "--json", str(tmp_path / "packed.json")])
    assert plain == packed == 1
    a, b = (json.loads((tmp_path / f"{n}.json").read_text()) for n in ("plain", "packed"))
    assert a["queries"] == b["queries"] and a["effectiveness"]["per_query"] == b["effectiveness"]["per_query"]
    assert b["runs"]["a"]["sha256"] != a["runs"]["a"]["sha256"]  # the bytes stored, as the user has them
    (tmp_path / "cut.run.gz").write_bytes(gzip.compress((HERE / "base.run").read_bytes())[:-12])
    capsys.readouterr()
    assert main(["compare", str(tmp_path / "cut.run.gz"), str(HERE / "base.run")]) == 2
    err = capsys.readouterr().err
    assert "cannot read run file" in err and "cut.run.gz: not a readable gzip file" in err and err.count("\n") == 1


BEIR = [
    ("query-id\tcorpus-id\tscore\n1\td1\t2\n1\td2\t0\n1\td3\t1\n1\td9\t1\n2\td4\t0\n2\td1\t1\n3\td7\t1\n", None),
    ("1\td1\t2\n1\td2\t0\n1\td3\t1\n1\td9\t1\n2\td4\t0\n2\td1\t1\n3\td7\t1\n", None),
    ("query-id\tcorpus-id\tscore\n1\td1\t2\n1\td2\n", "q.tsv:3: a qrels line has 4 columns (qid iteration docid "
                                                     "relevance) or 3 (query-id corpus-id score), this one has 2"),
    ("query-id\tcorpus-id\tscore\n1\td1\t2\n1\td1\t1\n", "q.tsv:3: document d1 is judged twice for query 1 "
                                                         "(first at line 2)"),
    ("1 0 d1\n", "q.tsv:1: relevance 'd1' is not an integer"),
]


@pytest.mark.parametrize("text, error", BEIR)
def test_beir_qrels_read_as_the_trec_ones(tmp_path, text, error):
    from vandrel.errors import InputError

    (tmp_path / "q.tsv").write_text(text)
    if error is not None:
        with pytest.raises(InputError, match=re.escape(error)):
            read_qrels(tmp_path / "q.tsv")
        return
    assert read_qrels(tmp_path / "q.tsv").judgements == read_qrels(HERE / "tiny.qrels").judgements


@pytest.mark.parametrize("seed", range(6))
def test_the_bulk_qrels_reader_reads_what_the_line_scan_reads(tmp_path, seed):
    from vandrel import effectiveness

    rng = random.Random(seed)
    beir = seed % 2
    lines = ["query-id\tcorpus-id\tscore"] if beir and seed % 3 else []
    for n in rng.sample(range(10**6), 3000):
        q, d, g = f"q{rng.randrange(40)}", f"doc{n}", rng.choice(["0", "1", "2", "-1"])
        lines.append("\t".join([q, d, g]) if beir else " ".join([q, "0", d, g]))
    lines.insert(rng.randrange(len(lines)) + 1, "")
    (tmp_path / "q").write_text("\n".join(lines) + "\n")
    # The judgements, and what each reader saw of the layout that a note on the file tells.
    data = (tmp_path / "q").read_bytes()
    bulk = effectiveness._bulk_qrels(data, tmp_path / "q")
    assert bulk == effectiveness._scanned_qrels(data.decode(), tmp_path / "q")
    assert sum(map(len, bulk[0].values())) > 2900


# ---------------------------------------------------------------------------
# The command: --ties, the report and the JSON.


@pytest.mark.pytrec_eval
def test_compare_in_trec_evals_order_reports_pytrec_evals_measures(tmp_path, capsys):
    pytrec_eval = pytest.importorskip("pytrec_eval")
    rankings, qrels = random_case(3, queries=8, depth=30)
    other, _ = random_case(4, queries=8, depth=30)
    for name, run in (("a", rankings), ("b", other)):
        (tmp_path / f"{name}.run").write_text("".join(
            f"{qid} Q0 {d} {rank} {s!r} x\n" for qid, r in run.items() for rank, (d, s) in enumerate(r, 1)))
    (tmp_path / "q.qrels").write_text("".join(
        f"{qid} 0 {d} {g}\n" for qid, judged in qrels.judgements.items() for d, g in judged.items()))
    main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run"), "--qrels", str(tmp_path / "q.qrels"),
          "--ties", "trec_eval", "--json", str(tmp_path / "c.json")])
    out = capsys.readouterr().out
    assert "order: by score, descending; equal scores in reverse document-name order, as trec_eval ranks them" in out
    saved = json.loads((tmp_path / "c.json").read_text())
    assert saved["ties"] == saved["effectiveness"]["ties"] == "trec_eval"
    evaluator = pytrec_eval.RelevanceEvaluator(qrels.judgements, {"ndcg_cut.10", "P.10", "map", "recip_rank"})
    for side, run in (("A", rankings), ("B", other)):
        theirs = evaluator.evaluate({qid: dict(r) for qid, r in run.items() if qid in qrels.judgements})
        for qid, by_measure in theirs.items():
            for m in DEFAULT:
                assert saved["effectiveness"]["per_query"][qid][side][m] == by_measure[PYTREC_NAMES[m]]
    tie_aware = saved["effectiveness"]["tie_aware"]
    assert set(tie_aware) == {"per_query", "mean", "cut"}
    for side in ("A", "B"):
        for m in DEFAULT:
            per_query = [tie_aware["per_query"][q][side][m]["expected"] for q in saved["effectiveness"]["queries"]]
            assert tie_aware["mean"][side][m]["expected"] == pytest.approx(sum(per_query) / len(per_query))


def test_the_queries_of_one_run_only_come_first_among_those_that_differ_most(tmp_path, capsys):
    a = "".join(f"{q} Q0 d{n} {n} {10 - n} x\n" for q in ("1", "2", "3") for n in range(1, 4))
    b = "1 Q0 d3 1 9 x\n1 Q0 d2 2 8 x\n1 Q0 d1 3 7 x\n3 Q0 d1 1 9 x\n3 Q0 d2 2 8 x\n3 Q0 d3 3 7 x\n"
    (tmp_path / "a.run").write_text(a)
    (tmp_path / "b.run").write_text(b)
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run")]) == 1
    out = capsys.readouterr().out
    most = out[out.index("── The queries that differ most"):out.index("── Summary")]
    # Query 1 is reversed (FKS 0.33) and query 2 is only in A (FKS 0.25): the missing one first.
    assert most.index("query 2:") < most.index("query 1:")


def test_ties_without_judgements_in_an_evaluation_is_bad_input(capsys):
    assert main(["--ties", "trec_eval", "--out", "x.json"]) == 2
    assert "--ties orders the rankings that --qrels or --builtin-qrels measure" in capsys.readouterr().err


# ---------------------------------------------------------------------------
# The bulk reader on the files it takes: its scores and columns are the line scan's.


def hard_scores(seed):
    """Decimal strings where a parser that is not correctly rounded errs: 17 and
    25 significant digits of random doubles, exact halfway points between two
    neighbours, subnormals, signed zeros, exponents at either end of the range."""
    from decimal import Decimal, getcontext

    getcontext().prec = 1200
    rng = random.Random(seed)
    texts = ["-0", "-0.0", "0e999", "1e-400", "4.9406564584124654e-324", "2.4703282292062327e-324",
             "2.4703282292062328e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
             "1.7976931348623157e308", "1.7976931348623158e308", "9007199254740993", "+.5", "3.", "1E5",
             "0.1000000000000000055511151231257827", "7.2057594037927933e16"]
    while len(texts) < 3000:
        x = np.frombuffer(rng.getrandbits(64).to_bytes(8, "little"), dtype=np.float64)[0]
        if not np.isfinite(x):
            continue
        up = np.nextafter(x, np.inf)
        texts += [repr(float(x)), f"{x:.17e}", f"{x:.25g}"]
        if np.isfinite(up):
            texts.append(format((Decimal(float(x)) + Decimal(float(up))) / 2, "e"))
    return texts


def bulk_only(monkeypatch):
    from vandrel import runfile

    monkeypatch.setattr(runfile, "_scanned_lines", lambda *args: pytest.fail("the line scan read the file"))


@pytest.mark.parametrize("seed", range(2))
def test_the_bulk_reader_parses_every_score_to_the_double_float_gives(tmp_path, monkeypatch, seed):
    texts = hard_scores(seed)
    path = _write(tmp_path / "r.run", "".join(f"q{n} Q0 d 1 {t} x\n" for n, t in enumerate(texts)))
    bulk_only(monkeypatch)
    run = read_run(path)
    assert run.scores.tobytes() == np.array([float(t) for t in texts]).tobytes()


@pytest.mark.parametrize("separator", [" ", "\t"])
@pytest.mark.parametrize("seed", range(6))
def test_a_run_with_one_separator_is_read_in_bulk_as_the_line_scan_reads_it(tmp_path, monkeypatch, seed, separator):
    text = re.sub(r"(?m)^[ \t]+(?=\r?$)", "", run_text(seed))  # blank lines stay, empty
    text = re.sub(r"[ \t]+", separator, text)
    bulk_only(monkeypatch)
    bulk = read_run(_write(tmp_path / "r.run", text))
    monkeypatch.undo()
    _, scanned = read_both_ways(tmp_path, text)
    assert bulk.rankings == scanned.rankings
    assert bulk.scores.tobytes() == scanned.scores.tobytes()
    assert (bulk.qids, bulk.tags, bulk.notes) == (scanned.qids, scanned.tags, scanned.notes)


@pytest.mark.parametrize("seed", range(3))
def test_the_json_written_a_query_at_a_time_is_the_json_of_the_whole(seed):
    from vandrel.compare import _write_json, compare_runs

    a, b = random_pair(seed)
    names = Names()
    run_a, run_b = as_run(a, names), as_run(b, names)
    run_a.tags, run_b.tags = ["ünïcode \"tag\"\n"], ["\0queries\0"]  # text a splice could trip on
    qrels = Qrels("q.qrels", "0" * 64, {qid: {d: 1 for d, _ in ranking[:3]} for qid, ranking in a.items()})
    comparison = compare_runs(run_a, run_b, 10, 1e-9, qrels if seed else None)
    written = []
    _write_json(written.append, comparison)
    whole = json.dumps(comparison.to_json(), indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    assert b"".join(written) == whole.encode("utf-8")


@pytest.mark.parametrize("bad", ["q1 Q0 x  2.0 t", " q1 Q0 x 2.0 t", "q1\tQ0\tx\t\t2.0\tt"])
def test_a_line_one_column_short_but_with_a_separator_too_many_is_named(tmp_path, capsys, bad):
    """Six fields to a CSV reader, five to str.split(): the line scan's count is the rule."""
    gap = "\t" if "\t" in bad else " "
    lines = [gap.join(["q0", "Q0", f"d{n}", str(n + 1), str(1000 - n), "t"]) for n in range(3000)]
    lines.insert(1234, bad)
    (tmp_path / "big.run").write_text("\n".join(lines) + "\n")
    assert main(["compare", str(tmp_path / "big.run"), str(tmp_path / "big.run")]) == 2
    assert "big.run:1235: a run line has 6 columns" in capsys.readouterr().err
