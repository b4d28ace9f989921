"""TREC run files and qrels: query identifiers, `--runs`, `vandrel compare` and
effectiveness through ir-measures. The hand-made run and qrels files are in
tests/trec/; base.run is the run every format case is compared with."""

import hashlib
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _vandrel_native as vn
from vandrel.cli import main
from vandrel.evaluation import NATIVE_FEATURES

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

HERE = Path(__file__).parent / "trec"
README = (Path(__file__).parents[1] / "README.md").read_text()
WORDS = [f"w{i}" for i in range(300)]


def _lines(path):
    return [line.split() for line in Path(path).read_text().splitlines()]


@pytest.fixture(scope="module")
def evaluated(tmp_path_factory):
    """An evaluation with run files, on a corpus whose documents are long enough
    for the policies to round differently, with two identical documents (an
    exact tie) and queries named by identifier, one plain line among them."""
    root = tmp_path_factory.mktemp("trec")
    rng = random.Random(7)
    corpus = root / "corpus"
    corpus.mkdir()
    for i in range(30):
        (corpus / f"d{i:02d}.txt").write_text(" ".join(rng.choice(WORDS) for _ in range(rng.randint(50, 400))))
    for twin in ("twin_a.txt", "twin_b.txt"):
        (corpus / twin).write_text("apple cider pressed from apples")
    long_query = " ".join(rng.choice(WORDS) for _ in range(40))
    (root / "queries.txt").write_text(f"401\t{long_query}\n\n402\tapple cider\nqqqq wwww\n")
    args = ["--corpus", corpus, "--queries", root / "queries.txt", "-k", "5", "--out", root / "run.json",
            "--runs", root / "runs"]
    assert main([str(a) for a in args]) == 0
    return root, json.loads((root / "run.json").read_text())


def test_query_identifiers_reach_the_manifest_and_the_run_files(evaluated):
    root, m = evaluated
    assert [q["id"] for q in m["queries"]] == ["401", "402", "3"]  # a plain line keeps its place as its number
    exact = _lines(root / "runs" / "exact-taat.run")
    assert list(dict.fromkeys(line[0] for line in exact)) == ["401", "402"]  # "3" has no known term: no line


def test_run_files_hold_the_modules_order_and_its_scores_bit_for_bit(evaluated):
    from vandrel.corpus import fit, folder_documents
    from vandrel.evaluation import native_ranker
    from vandrel.queries import encode
    from vandrel.runfile import docids

    root, m = evaluated
    corpus = fit(folder_documents(root / "corpus"))
    names = docids(corpus.documents)
    ranker = native_ranker(corpus)
    runs = m["runs"]
    assert runs["depth"] == 1000 and sorted(runs["files"]) == sorted(f"{p}-taat" for p in vn.REDUCTION)
    for name, policy in vn.REDUCTION.items():
        path = root / "runs" / f"{name}-taat.run"
        assert runs["files"][f"{name}-taat"]["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest()
        lines = _lines(path)
        index = vn.NativeIndex(corpus.indptr, corpus.indices, corpus.values, corpus.n_documents,
                               corpus.n_terms, policy)
        for entry in m["queries"][:2]:
            q = encode(corpus, entry["query"])
            scores = index.score(q.indices, q.values, vn.ALGORITHM["taat"])
            retrieved = int(np.count_nonzero(scores > 0))
            expected = [names[d] for d in ranker.top_k(scores, retrieved)]
            mine = [line for line in lines if line[0] == entry["id"]]
            assert [line[2] for line in mine] == expected
            assert [line[3] for line in mine] == [str(r) for r in range(1, retrieved + 1)]
            assert all(line[1] == "Q0" and line[5] == f"vandrel-{name}-taat" for line in mine)
            read_back = np.array([float(line[4]) for line in mine])
            assert read_back.tobytes() == scores[ranker.top_k(scores, retrieved)].tobytes()
    # The twins tie exactly; the module's tie-break, not the document name, orders them.
    twins = [line[2] for line in _lines(root / "runs" / "exact-taat.run") if line[0] == "402"][:2]
    assert twins == ["twin_a.txt", "twin_b.txt"]


def test_compare_of_a_run_with_itself_agrees_and_with_a_swapped_tie_differs(evaluated, capsys, tmp_path):
    root, _ = evaluated
    exact = root / "runs" / "exact-taat.run"
    assert main(["compare", str(exact), str(exact)]) == 0
    assert "compare: AGREE: the same documents in the same order at depth 10 for every query" in capsys.readouterr().out

    lines = exact.read_text().splitlines(keepends=True)
    a = next(i for i, line in enumerate(lines) if " twin_a.txt " in line)
    b = next(i for i, line in enumerate(lines) if " twin_b.txt " in line)
    lines[a], lines[b] = lines[b], lines[a]  # the same scores, the other order: the tie broken the other way
    swapped = tmp_path / "swapped.run"
    swapped.write_text("".join(lines))
    assert main(["compare", str(exact), str(swapped), "--json", str(tmp_path / "cmp.json")]) == 1
    out = capsys.readouterr().out
    assert "compare: DIFFER: 1 of 2 queries differ at depth 10" in out
    assert "   query 402: " in out and "rank 1: twin_a.txt (B: twin_b.txt)" in out
    assert "tie broken differently: A ranks twin_a.txt first · B ranks twin_b.txt first" in out
    figures = {q["id"]: q for q in json.loads((tmp_path / "cmp.json").read_text())["queries"]}
    assert figures["401"]["identical"] and not figures["402"]["identical"]
    assert figures["402"]["ties_broken_differently"] == [["twin_a.txt", "twin_b.txt"]]
    assert figures["402"]["tie_groups_in_top_k"] == {"a": 1, "b": 1} and figures["402"]["fks"] > 0


def test_compare_of_two_policies_names_exactly_the_documents_whose_scores_differ(evaluated, capsys, tmp_path):
    from vandrel.corpus import fit, folder_documents
    from vandrel.queries import encode
    from vandrel.runfile import docids

    root, m = evaluated
    corpus = fit(folder_documents(root / "corpus"))
    names = docids(corpus.documents)
    runs = root / "runs"
    status = main(["compare", str(runs / "exact-taat.run"), str(runs / "naive-taat.run"), "-k", "5",
                   "--json", str(tmp_path / "policies.json")])
    report = json.loads((tmp_path / "policies.json").read_text())
    assert [q["id"] for q in report["queries"]] == ["401", "402"]
    for entry, figures in zip(m["queries"], report["queries"]):
        q = encode(corpus, entry["query"])
        exact, naive = (vn.NativeIndex(corpus.indptr, corpus.indices, corpus.values, corpus.n_documents,
                                       corpus.n_terms, vn.REDUCTION[p]).score(q.indices, q.values, vn.ALGORITHM["taat"])
                        for p in ("exact", "naive"))
        differ = np.flatnonzero(exact.view(np.uint64) != naive.view(np.uint64))
        assert sorted((e["doc"], e["a"], e["b"]) for e in figures["scores_differ"]) == sorted(
            (names[d], float(exact[d]), float(naive[d])) for d in differ)
    assert report["queries"][0]["scores_differ"]  # the corpus is made for the policies to round differently
    assert status == (0 if report["agree"] else 1)
    n = len(report["queries"][0]["scores_differ"])
    assert f"scores differ on {n} document(s)" in capsys.readouterr().out


def test_runs_per_algorithm_write_one_file_per_policy_and_traversal(evaluated, tmp_path):
    root, m = evaluated
    args = ["--corpus", root / "corpus", "--queries", root / "queries.txt", "--out", tmp_path / "run.json",
            "--runs", tmp_path / "runs", "--runs-per-algorithm"]
    assert main([str(a) for a in args]) == 0
    written = sorted(p.name for p in (tmp_path / "runs").iterdir())
    assert written == sorted(f"{p}-{a}.run" for p in vn.REDUCTION for a in vn.ALGORITHM)
    # The traversals score every retrieved document alike: the files differ in their tags alone.
    for p in vn.REDUCTION:
        taat, daat = (_lines(tmp_path / "runs" / f"{p}-{a}.run") for a in ("taat", "daat"))
        assert [line[:5] for line in taat] == [line[:5] for line in daat]


def test_document_names_are_one_column_each_and_unique():
    from vandrel.corpus import Document
    from vandrel.runfile import docids

    titles = ["a b.txt", "x", "x", "50%", "tab\there", "x"]
    assert docids([Document(t, ".", "text") for t in titles]) == ["a%20b.txt", "x", "x#2", "50%25", "tab%09here",
                                                                    "x#3"]


# (B's file, exit status, what the report or the error says)
FORMAT_CASES = [
    ("base.run", 0, "compare: AGREE"),
    ("unsorted.run", 0, "note: B: 2 queries whose lines are not together in descending score order: read by score"),
    ("mixed_whitespace.run", 0,
     "note: B: columns separated by spaces on 3 lines, tabs on 2 lines: all read as white space"),
    ("ranks_unused.run", 0, "note: B: 5 lines whose rank column is not their place in the order read"),
    ("missing_query.run", 1, "1 queries in both runs · only in A: 2 · only in B: none"),
    ("duplicate.run", 2, "duplicate.run:3: document d2 is listed twice for query 1 (first at line 2)"),
    ("bad_score.run", 2, "bad_score.run:2: score 'high' is not a finite number"),
    ("nan_score.run", 2, "nan_score.run:2: score 'nan' is not a finite number"),
    ("columns.run", 2, "columns.run:2: a run line has 6 columns (qid Q0 docid rank score tag), this one has 5"),
    ("empty.run", 2, "empty.run has no run lines"),
    ("nowhere.run", 2, "cannot read run file"),
]


@pytest.mark.parametrize("b, status, says", FORMAT_CASES, ids=[case[0] for case in FORMAT_CASES])
def test_compare_reads_the_format_cases_as_the_trec_tools_users_expect(capsys, b, status, says):
    assert main(["compare", str(HERE / "base.run"), str(HERE / b)]) == status
    out, err = capsys.readouterr()
    assert says in (out if status < 2 else err)
    if status == 2:
        assert out == "" and err.count("\n") == 1


@pytest.mark.parametrize("fault", ["broken pipe", "program fault", "error of status 1"])
def test_compare_exits_2_for_anything_but_its_verdict(monkeypatch, fault):
    """1 means the runs differ; whatever else goes wrong must not read as that."""
    from vandrel import compare
    from vandrel.errors import CliError

    raised = {"broken pipe": BrokenPipeError(), "program fault": RuntimeError("a bug"),
              "error of status 1": CliError("this build of _vandrel_native lacks compare_top_k")}[fault]

    def fail(*args):
        raise raised

    monkeypatch.setattr(compare, "compare_runs", fail)
    monkeypatch.setattr("os.dup2", lambda *args: None)  # the broken pipe's stdout is pytest's
    assert main(["compare", str(HERE / "base.run"), str(HERE / "base.run")]) == 2


def test_compare_exits_2_when_its_reader_goes_away():
    # Buffered, as a user's shell runs it: the pipe's loss then shows only when the report is flushed.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    proc = subprocess.Popen([sys.executable, "-m", "vandrel", "compare", str(HERE / "base.run"),
                             str(HERE / "missing_query.run")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    proc.stdout.close()
    assert proc.wait(timeout=120) == 2, proc.stderr.read()


# ---------------------------------------------------------------------------
# Effectiveness.

# base.run against tiny.qrels, by hand (gain = relevance, discount 1/log2(rank + 1)):
#   query 1 ranks d1 (2), d2 (0), d3 (1); d9 (1) is relevant and not retrieved: R = 3.
#     P@10 = 2/10; RR = 1; AP = (1/1 + 2/3) / 3;
#     nDCG@10 = (2 + 1/log2(4)) / (2 + 1/log2(3) + 1/log2(4)).
#   query 2 ranks d4 (0), d1 (1): P@10 = 1/10; RR = 1/2; AP = 1/2; nDCG@10 = (1/log2(3)) / 1.
#   query 3 is judged and in no run: 0 for every measure, as trec_eval -c counts it.
BY_HAND = {
    "1": {"nDCG@10": 2.5 / (2 + 1 / np.log2(3) + 0.5), "P@10": 0.2, "AP": (1 + 2 / 3) / 3, "RR": 1.0},
    "2": {"nDCG@10": 1 / np.log2(3), "P@10": 0.1, "AP": 0.5, "RR": 0.5},
    "3": {"nDCG@10": 0.0, "P@10": 0.0, "AP": 0.0, "RR": 0.0},
}


@pytest.mark.pytrec_eval
def test_effectiveness_is_ir_measures_on_a_case_computed_by_hand():
    ir_measures = pytest.importorskip("ir_measures")
    from vandrel.effectiveness import measure, read_qrels
    from vandrel.measures import DEFAULT
    from vandrel.runfile import read_run

    run = read_run(HERE / "base.run")
    measured = measure(read_qrels(HERE / "tiny.qrels"), {"A": run.rankings}, ["1", "2", "3"])
    assert measured.queries == ["1", "2", "3"]
    for qid, expected in BY_HAND.items():
        assert measured.values["A"][qid] == pytest.approx(expected, rel=1e-12)
    assert measured.mean("A", "AP") == pytest.approx((5 / 9 + 0.5) / 3, rel=1e-12)
    # ir-measures itself, on the files, where no scores tie.
    direct = ir_measures.iter_calc([ir_measures.nDCG @ 10, ir_measures.P @ 10, ir_measures.AP, ir_measures.RR],
                                   ir_measures.read_trec_qrels(str(HERE / "tiny.qrels")),
                                   ir_measures.read_trec_run(str(HERE / "base.run")))
    assert {(r.query_id, str(r.measure)): r.value for r in direct} == {
        (qid, m): measured.values["A"][qid][m] for qid in ("1", "2", "3") for m in DEFAULT}


@pytest.mark.pytrec_eval
def test_equal_scores_are_measured_in_the_order_the_file_gives():
    """tie.run lists d1 before d4 at one score; trec_eval would rank d4 first
    (reverse document name) and find the relevant d1 second."""
    ir_measures = pytest.importorskip("ir_measures")
    from vandrel.effectiveness import measure, read_qrels
    from vandrel.runfile import read_run

    measured = measure(read_qrels(HERE / "tiny.qrels"), {"T": read_run(HERE / "tie.run").rankings}, ["2"])
    assert measured.values["T"]["2"]["RR"] == 1.0
    direct = ir_measures.iter_calc([ir_measures.RR], ir_measures.read_trec_qrels(str(HERE / "tiny.qrels")),
                                   ir_measures.read_trec_run(str(HERE / "tie.run")))
    assert {r.query_id: r.value for r in direct}["2"] == 0.5


@pytest.mark.pytrec_eval
def test_compare_with_qrels_reports_what_changes_between_the_runs(capsys, tmp_path):
    pytest.importorskip("ir_measures")
    status = main(["compare", str(HERE / "base.run"), str(HERE / "missing_query.run"), "--qrels",
                   str(HERE / "tiny.qrels"), "--json", str(tmp_path / "c.json")])
    assert status == 1
    out = capsys.readouterr().out
    # B lacks query 2: every measure there drops to 0. Query 3 is in neither run: 0 in both, as trec_eval -c counts it.
    assert ": 3 judged queries measured" in out and "1 of them in no ranking, 0 there (as trec_eval -c counts them)" in out
    assert "measures change against A: 4 values on 1 of 3 judged queries\n" in out
    # A's value, B's and the difference, each in its labelled column, the largest change first.
    assert ("   query      measure  A (ties)                  B (ties)                  B − A\n"
            "   2          nDCG@10  0.6309                    0                         -0.631\n"
            "   2          AP       0.5                       0                         -0.5\n") in out
    eff = json.loads((tmp_path / "c.json").read_text())["effectiveness"]
    assert eff["changed_queries"] == ["2"] and eff["per_query"]["2"]["B"]["AP"] == 0.0


BAD_QRELS = [
    ("twice.qrels", "twice.qrels:2: document d1 is judged twice for query 1 (first at line 1)"),
    ("relevance.qrels", "relevance.qrels:1: relevance 'yes' is not an integer"),
    # Three columns are BEIR's form (query-id corpus-id score): "d1" is its relevance.
    ("columns.qrels", "columns.qrels:1: relevance 'd1' is not an integer"),
]


@pytest.mark.parametrize("qrels, message", BAD_QRELS, ids=[q for q, _ in BAD_QRELS])
def test_bad_qrels_are_bad_input(capsys, qrels, message):
    pytest.importorskip("ir_measures")
    assert main(["compare", str(HERE / "base.run"), str(HERE / "base.run"), "--qrels", str(HERE / qrels)]) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("level", ["2147483648", "-2147483649", "123456789012345678901234567890"])
@pytest.mark.parametrize("line", ["1 0 d9 {level}", "1 d9 {level}", "1 0\td9 {level}"], ids=["trec", "beir", "mixed"])
def test_a_level_that_the_measures_cannot_hold_is_refused_naming_its_line(tmp_path, capsys, level, line):
    """An int32 holds each level; one beyond wrapped round (2147483648 gave nDCG@10 2.9e-10)."""
    qrels = tmp_path / "j.qrels"
    first = line.replace("d9", "d1").format(level=1)
    qrels.write_text(f"{first}\n{first.replace('d1', 'd2')}\n{line.format(level=level)}\n")
    assert main(["compare", str(HERE / "base.run"), str(HERE / "base.run"), "--qrels", str(qrels)]) == 2
    assert capsys.readouterr().err.endswith(
        f"error: {qrels}:3: relevance {level} is beyond the levels a judgement can have (-2147483648 to 2147483647)\n")


def test_the_greatest_and_least_levels_are_measured_as_their_definitions_say(tmp_path):
    import reference_effectiveness
    from vandrel.effectiveness import measure, read_qrels
    from vandrel.runfile import read_run

    levels = {"d1": 2**31 - 1, "d2": -(2**31), "d3": 1}
    qrels = tmp_path / "j.qrels"
    qrels.write_text("".join(f"1 0 {d} {level}\n" for d, level in levels.items()))
    run = read_run(HERE / "base.run")
    measured = measure(read_qrels(qrels), {"A": run.rankings}, ["1"])
    assert measured.values["A"]["1"] == reference_effectiveness.measures([d for d, _ in run.rankings["1"]], levels,
                                                                         list(measured.measures))


@pytest.mark.parametrize("command", [["--builtin-qrels", "--out", "x.json"],
                                     ["compare", str(HERE / "base.run"), str(HERE / "base.run"), "--qrels",
                                      str(HERE / "tiny.qrels")]])
def test_qrels_are_measured_without_ir_measures(monkeypatch, capsys, tmp_path, command):
    """The measures are vandrel's own: an installation without the eval extra measures too."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "ir_measures", None)  # what an installation without the extra gives
    monkeypatch.setitem(sys.modules, "pytrec_eval", None)
    assert main(command) == 0
    assert "── Effectiveness against " in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Query identifiers.

BAD_QUERIES = [
    ("\tfresh apples\n", "q.txt:1: the query identifier before the tab is empty"),
    ("a b\tfresh apples\n", "q.txt:1: a query identifier is one word, got 'a b'"),
    ("7\t  \n", "q.txt:1: query 7 has no text after the tab"),
    ("2\tfresh apples\nripe pears\n", "q.txt:2: query identifier 2 is already that of line 1"),
    ("x\tfresh apples\n\nx\tripe pears\n", "q.txt:3: query identifier x is already that of line 1"),
]


@pytest.mark.parametrize("text, message", BAD_QUERIES, ids=[m.split(": ", 1)[1] for _, m in BAD_QUERIES])
def test_a_queries_file_with_a_bad_identifier_is_bad_input(monkeypatch, tmp_path, text, message):
    from vandrel.errors import InputError
    from vandrel.queries import load_queries

    monkeypatch.chdir(tmp_path)
    Path("q.txt").write_text(text)
    with pytest.raises(InputError) as e:
        load_queries(Path("q.txt"))
    assert str(e.value) == message


def test_verify_reproduces_identifiers_and_reads_a_manifest_written_before_them(evaluated, capsys, tmp_path):
    root, m = evaluated
    assert main(["--verify", str(root / "run.json")]) == 0
    older = json.loads(json.dumps(m))
    for q in older["queries"]:
        del q["id"]
    del older["runs"]  # came with the identifiers: their run files would name the queries by them
    (tmp_path / "older.json").write_text(json.dumps(older))
    assert main(["--verify", str(tmp_path / "older.json")]) == 0
    assert "verify: OK: all" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# The built-in judgements on the default corpus.


@pytest.mark.pytrec_eval
def test_builtin_judgements_name_documents_of_the_default_corpus_and_measure_every_policy(tmp_path):
    pytest.importorskip("ir_measures")
    from vandrel.corpus import read_stdlib
    from vandrel.effectiveness import builtin_qrels_path, read_qrels
    from vandrel.runfile import docids

    qrels = read_qrels(builtin_qrels_path())
    names = set(docids(read_stdlib().documents))
    assert sorted(qrels.judgements, key=int) == [str(n) for n in range(1, 13)]
    for qid, judged in qrels.judgements.items():
        assert set(judged) <= names, qid
        assert 6 <= len(judged) <= 10 and max(judged.values()) >= 1 and set(judged.values()) <= {0, 1, 2}

    proc = subprocess.run([sys.executable, "-m", "vandrel", "--builtin-qrels", "--runs", "runs", "--out", "run.json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert "── Effectiveness against the built-in judgements (stdlib.qrels): 12 judged queries measured" in proc.stdout
    eff = json.loads((tmp_path / "run.json").read_text())["effectiveness"]
    assert list(eff["mean"]) == ["exact", "naive", "neumaier", "pairwise"]
    assert (eff["queries_counted"], eff["tie_groups"], eff["depth"]) == ("asked", "whole", None)
    assert 0 < eff["mean"]["exact"]["nDCG@10"] < 1
    assert main(["--builtin-qrels", "--corpus", str(tmp_path / "runs"), "--out", str(tmp_path / "x.json")]) == 2


@pytest.mark.pytrec_eval
def test_an_evaluation_measures_in_trec_evals_order_when_asked_and_records_the_tie_figures(tmp_path):
    """--ties applies to the evaluation's --qrels as to compare: its measures are then
    trec_eval's on the run files it writes, and the manifest holds the tie figures."""
    pytrec_eval = pytest.importorskip("pytrec_eval")
    from vandrel.effectiveness import builtin_qrels_path, read_qrels
    from vandrel.measures import DEFAULT

    assert main(["--builtin-qrels", "--ties", "trec_eval", "--runs", str(tmp_path / "runs"),
                 "--out", str(tmp_path / "run.json")]) == 0
    eff = json.loads((tmp_path / "run.json").read_text())["effectiveness"]
    assert eff["ties"] == "trec_eval" and eff["computed_by"]["definitions"] == "trec_eval"
    run = {}
    for qid, _, docid, _, score, _ in _lines(tmp_path / "runs" / "exact-taat.run"):
        run.setdefault(qid, {})[docid] = float(score)
    qrels = read_qrels(builtin_qrels_path()).judgements
    theirs = pytrec_eval.RelevanceEvaluator(qrels, {"ndcg_cut.10", "P.10", "map", "recip_rank"}).evaluate(run)
    names = {"nDCG@10": "ndcg_cut_10", "P@10": "P_10", "AP": "map", "RR": "recip_rank"}
    for qid in eff["queries"]:
        for m in DEFAULT:
            assert eff["per_query"][qid]["exact"][m] == theirs.get(qid, {}).get(names[m], 0.0)
            figures = eff["tie_aware"]["per_query"][qid]["exact"][m]
            assert figures["min"] <= figures["expected"] <= figures["max"]
            assert figures["min"] <= eff["per_query"][qid]["exact"][m] <= figures["max"]
