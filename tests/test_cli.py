"""The `vandrel` command end to end, run as a user runs it: in a subprocess."""

import hashlib
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _vandrel_native as vn
from vandrel import plot
from vandrel.evaluation import NATIVE_FEATURES

pytestmark = pytest.mark.skipif(
    not all(hasattr(vn, name) for name in NATIVE_FEATURES),
    reason="this build of _vandrel_native lacks the index, the ranker or the metrics",
)

DOCUMENTS = {
    "fruit/apple.txt": "An apple pie is baked from fresh apples, butter and sugar.",
    "fruit/pear.txt": "Pears ripen after picking; a pear tart needs firm pears.",
    # Two copies of one text: an exact score tie, broken by title (same length, same folder).
    "fruit/twin_b.txt": "Apple juice and apple cider are pressed from apples.",
    "fruit/twin_a.txt": "Apple juice and apple cider are pressed from apples.",
    "cars/engine.txt": "A diesel engine compresses air before the fuel is injected.",
    "cars/brakes.txt": "Disc brakes squeeze the rotor; drum brakes press shoes outward.",
    "notes.txt": "Shopping list: apples, pears, brake fluid and engine oil.",
    "blank.txt": "   \n\n",  # only white space: not a document
    ".hidden.txt": "apple apple apple",  # hidden: not a document
}
QUERIES = ["fresh apple pie", "apple cider zzzunknown", "qqqq wwww"]


def vandrel(*args, cwd, prefix=()):
    return subprocess.run(
        [sys.executable, *prefix, "-m", "vandrel", *map(str, args)],
        cwd=cwd, capture_output=True, text=True, timeout=300,
    )


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    root = tmp_path_factory.mktemp("tiny")
    corpus = root / "corpus"
    for name, text in DOCUMENTS.items():
        (corpus / name).parent.mkdir(parents=True, exist_ok=True)
        (corpus / name).write_text(text)
    (corpus / "cars" / "logo.bin").write_bytes(b"\x89PNG\0\0binary")  # not text: not a document
    (root / "queries.txt").write_text("\n".join(QUERIES[:2]) + "\n\n" + QUERIES[2] + "\n")
    return root


@pytest.fixture(scope="module")
def tiny_run(tiny):
    """One run on the tiny corpus, shared by the tests that read its output."""
    proc = vandrel("--corpus", "corpus", "--queries", "queries.txt", "--k", 3, "--out", "run.json",
                   "--plot", "plots", "--per-query", cwd=tiny)
    assert proc.returncode == 0, proc.stderr
    return proc, json.loads((tiny / "run.json").read_text())


def test_report(tiny_run):
    proc, _ = tiny_run
    out = proc.stdout
    assert proc.stderr == ""  # no progress bar without a terminal
    for n, q in enumerate(QUERIES, 1):
        assert f"Query {n} ({n}/3): “{q}”" in out
    assert "unknown, skipped: zzzunknown" in out
    assert "no known terms: every score is 0.0" in out
    assert "fruit/apple.txt" in out
    assert "stability of the top 3 against exact: naive = · neumaier = · pairwise = · exact =" in out
    assert "TAAT/DAAT cross-check: bit-identical" in out
    assert "floating-point environment: ok before and after the run" in out
    # The twins tie exactly: one chain, shown with the same mark on both rows.
    twin_rows = [line for line in out.splitlines() if "twin_" in line]
    assert len(twin_rows) >= 2 and {row.split()[2] for row in twin_rows[:2]} == {"a"}


def test_manifest(tiny, tiny_run):
    _, m = tiny_run
    assert m["format"] == "vandrel-run" and m["format_version"] == 1
    assert m["build_info"] == vn.build_info()
    assert m["fp_environment"]["before"] == {"mask": 0, "description": "ok"}
    assert m["fp_environment"]["after"] == {"mask": 0, "description": "ok"}
    p = m["parameters"]
    assert (p["policy"], p["algorithm"], p["k"], p["selection"], p["tau"]) == ("exact", "taat", 3, "nth_element", 1e-9)
    assert p["corpus"] == {"source": "folder", "path": str((tiny / "corpus").resolve())}
    assert [q["query"] for q in m["queries"]] == QUERIES
    assert m["corpus"]["n_documents"] == 7  # blank, hidden and binary files are not documents

    q1, q2, q3 = m["queries"]
    assert q2["unknown_terms"] == ["zzzunknown"] and q2["terms"] == ["apple", "cider"]
    assert q3["terms"] == [] and q3["vector"] == {"indices": [], "values": []}
    # The twins tie; the tie-break puts twin_a first, and the chain is reported.
    assert [e["title"] for e in q2["top_k"][:2]] == ["fruit/twin_a.txt", "fruit/twin_b.txt"]
    assert q2["top_k"][0]["score"] == q2["top_k"][1]["score"]
    assert q2["ties"]["chains_in_top_k"] == [[0, 2]]
    assert q2["min_adjacent_margin_top"] == {"value": 0.0, "defined": True, "k_effective": 3}
    for q in m["queries"]:
        assert set(q["stability"]) == set(vn.REDUCTION)
        assert all(c["mismatches_on_shared"] == 0 for c in q["cross_check"].values())
    assert m["summary"]["queries"] == 3 and m["summary"]["cross_check_mismatches"] == 0
    assert sorted(p.name for p in (tiny / "plots").iterdir()) == ["q1-1.png", "q2-2.png", "q3-3.png", "summary.png"]
    assert all(plot.KIND.recognise(png) for png in (tiny / "plots").iterdir())


def test_manifest_scores_are_the_modules_bits(tiny_run):
    """The recorded scores read back to the very doubles the index computes, and
    each score digest is the SHA-256 of that score vector."""
    from vandrel.corpus import fit, folder_documents
    from vandrel.queries import encode

    _, m = tiny_run
    corpus = fit(folder_documents(Path(m["parameters"]["corpus"]["path"])))
    assert corpus.fingerprint() == m["corpus"]
    q = encode(corpus, QUERIES[0])
    for name, policy in vn.REDUCTION.items():
        index = vn.NativeIndex(corpus.indptr, corpus.indices, corpus.values, corpus.n_documents, corpus.n_terms,
                               policy)
        for alg, code in vn.ALGORITHM.items():
            scores = index.score(q.indices, q.values, code)
            digest = hashlib.sha256(scores.astype("<f8").tobytes()).hexdigest()
            assert m["queries"][0]["digests"]["scores"][name][alg] == digest
            if (name, alg) == ("exact", "taat"):
                top = [e["doc"] for e in m["queries"][0]["top_k"]]
                recorded = np.array([e["score"] for e in m["queries"][0]["top_k"]])
                assert recorded.tobytes() == scores[top].tobytes()


def test_verify_accepts_its_own_manifest_and_names_an_altered_digest(tiny, tiny_run, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    assert main(["--verify", "run.json"]) == 0
    assert "verify: OK: all" in capsys.readouterr().out

    m = json.loads((tiny / "run.json").read_text())
    m["queries"][1]["digests"]["scores"]["pairwise"]["daat"] = "0" * 64
    (tiny / "altered.json").write_text(json.dumps(m))
    assert main(["--verify", "altered.json"]) == 1
    out = capsys.readouterr().out
    assert "queries[1].digests.scores.pairwise.daat  (query 2: “apple cider zzzunknown”)" in out
    assert "verify: FAILED: 1 of" in out


@pytest.mark.parametrize(
    "alter, path",
    [
        # The corpus's combined digest is a digest like any other: counted, and named.
        (lambda m: m["corpus"].__setitem__("sha256", "0" * 64), "corpus.sha256"),
        # A digest the re-run computes but the record lacks is a difference too.
        (lambda m: m["queries"][0]["digests"].pop("top_k"), "queries[0].digests.top_k"),
    ],
)
def test_verify_counts_and_names_every_digest(tiny, tiny_run, monkeypatch, capsys, alter, path):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    m = json.loads((tiny / "run.json").read_text())
    alter(m)
    (tiny / "altered.json").write_text(json.dumps(m))
    assert main(["--verify", "altered.json"]) == 1
    out = capsys.readouterr().out
    assert f"\n  {path}" in out
    assert re.search(r"verify: FAILED: 1 of \d+ recorded values differ \(1 of \d+ digests\)", out)


def test_verify_counts_and_names_a_value_that_is_not_a_digest(tiny, tiny_run, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    m = json.loads((tiny / "run.json").read_text())
    score = m["queries"][0]["top_k"][0]["score"]
    m["queries"][0]["top_k"][0]["score"] = float(np.nextafter(score, 2.0))  # the last digit
    (tiny / "altered.json").write_text(json.dumps(m))
    assert main(["--verify", "altered.json"]) == 1
    out = capsys.readouterr().out
    assert f"\n  queries[0].top_k[0].score  (query 1: “{QUERIES[0]}”)\n" in out
    assert re.search(r"verify: FAILED: 1 of \d+ recorded values differ \(0 of \d+ digests\)", out)


def test_k_beyond_the_corpus_and_infinite_tau(tiny, monkeypatch, capsys):
    """The top k is the whole corpus, the boundary margin is undefined (NaN, which
    the manifest writes as "nan"), and with tau = inf everything is one tie."""
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    args = ["--corpus", "corpus", "--queries", "queries.txt", "-k", "50", "--tau", "inf", "--policy", "naive",
            "--algorithm", "daat", "--selection", "bounded_heap", "--out", "wide.json", "--per-query"]
    assert main(args) == 0
    assert "boundary margin at k=50: undefined" in capsys.readouterr().out
    m = json.loads((tiny / "wide.json").read_text())
    assert m["parameters"]["tau"] == "inf"
    q = m["queries"][0]
    assert len(q["top_k"]) == 7
    assert q["boundary_margin"] == {"value": "nan", "defined": False, "k_effective": 7}
    assert q["ties"]["chains_in_top_k"] == [[0, 7]] and q["ties"]["chain_inflation_ratio"] == 1.0
    assert all(st["identical"] for st in q["stability"].values())


def _fp_driver(tmp_path):
    """A `python -c` prefix that sets FTZ and DAZ, as a stray library might, before vandrel runs."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler for the MXCSR helper")
    lib = tmp_path / "libmxcsr.so"
    source = Path(__file__).parent / "native" / "mxcsr.c"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(source)], check=True)
    return (
        "import ctypes, runpy, sys;"
        f"h = ctypes.CDLL({str(lib)!r}); h.get_mxcsr.restype = ctypes.c_uint32;"
        "h.set_mxcsr.argtypes = [ctypes.c_uint32]; h.set_mxcsr(h.get_mxcsr() | 0x8040);"
        "sys.argv[0] = 'vandrel'; runpy.run_module('vandrel', run_name='__main__')"
    )


def test_a_failed_probe_is_loud_and_repair_clears_it(tiny, tmp_path):
    driver = _fp_driver(tmp_path)
    common = ["--corpus", "corpus", "--queries", "queries.txt", "--k", 3]
    run = lambda *extra: subprocess.run(  # noqa: E731
        [sys.executable, "-c", driver, *map(str, common), *extra], cwd=tiny, capture_output=True, text=True)

    proc = run("--out", tmp_path / "dirty.json")
    assert proc.returncode == 3
    assert "NOT the one these results assume" in proc.stderr and "--repair-fp" in proc.stderr
    fp = json.loads((tmp_path / "dirty.json").read_text())["fp_environment"]
    assert fp["before"]["mask"] == 48 and fp["repaired"] is False
    assert "floating-point environment: NOT OK (before: " in proc.stdout

    proc = run("--out", tmp_path / "repaired.json", "--repair-fp")
    assert proc.returncode == 0, proc.stderr
    fp = json.loads((tmp_path / "repaired.json").read_text())["fp_environment"]
    assert fp["before"]["mask"] == 48 and fp["repaired"] is True
    assert fp["after_repair"]["mask"] == 0 and fp["after"]["mask"] == 0
    # The exit status and the summary follow one rule: a repaired run is ok.
    assert "floating-point environment: ok after --repair-fp (before: " in proc.stdout
    assert "NOT OK" not in proc.stdout


BAD_INPUT = [
    (["--corpus", "nowhere"], "corpus folder not found: nowhere"),
    (["--corpus", "{empty}"], "corpus folder has no text documents: {empty}"),
    (["--corpus", "queries.txt"], "corpus path is not a folder: queries.txt"),
    (["--queries", "nowhere.txt"], "cannot read queries file nowhere.txt: No such file or directory"),
    (["--queries", "{blank}"], "queries file has no queries: {blank}"),
    (["--policy", "fast"], "unknown policy 'fast' (choose from naive, neumaier, pairwise, exact)"),
    (["--algorithm", "bfs"], "unknown algorithm 'bfs' (choose from taat, daat)"),
    (["--selection", "quick"], "unknown selection strategy 'quick'"),
    (["--k", "0"], "k must be a positive integer"),
    (["--k", "-2"], "k must be a positive integer"),
    (["--k", "ten"], "argument -k/--k: invalid int value: 'ten'"),
    (["--tau", "-0.5"], "tau must be a non-negative number, got -0.5"),
    (["--tau", "nan"], "tau must be a non-negative number, got nan"),
    (["--verify", "queries.txt"], "queries.txt is not a vandrel run manifest (not JSON"),
    (["--verify", "{other_json}"], "is not a vandrel run manifest (no \"format\": \"vandrel-run\")"),
    (["--verify", "nowhere.json"], "cannot read manifest nowhere.json"),
    (["--verify", "run.json", "--k", "5"], "--verify takes every parameter from the manifest; drop --k"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate"),
]


@pytest.mark.parametrize("args, message", BAD_INPUT, ids=[" ".join(a) for a, _ in BAD_INPUT])
def test_bad_input_is_one_line_and_exit_2(tiny, monkeypatch, capsys, args, message):
    # In-process for speed: main() is what the console script and -m call, and
    # any exception escaping it would fail the test just as a traceback would.
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    (tiny / "empty").mkdir(exist_ok=True)
    (tiny / "blank.txt").write_text("\n  \n")
    (tiny / "other.json").write_text('{"hello": "world"}')
    names = {"empty": str(tiny / "empty"), "blank": "blank.txt", "other_json": "other.json"}
    assert main([a.format(**names) for a in args]) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("vandrel: error: ")
    assert message.format(**names) in err


def test_bad_input_from_the_command_line(tiny):
    proc = vandrel("--k", "0", cwd=tiny)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "vandrel: error: k must be a positive integer (at most 2147483647), got 0\n"


def test_default_corpus_builds_and_two_runs_agree(tmp_path):
    first = vandrel("--out", "first.json", cwd=tmp_path)
    second = vandrel("--out", "second.json", cwd=tmp_path)
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    assert "standard library docstrings" in first.stdout
    a, b = (json.loads((tmp_path / name).read_text()) for name in ("first.json", "second.json"))
    assert a["corpus"]["n_documents"] > 1000 and a["corpus"]["n_terms"] > 1000
    assert a["corpus"] == b["corpus"]
    assert len(a["queries"]) == 12
    assert [q["digests"] for q in a["queries"]] == [q["digests"] for q in b["queries"]]
    assert a["queries"] == b["queries"] and a["summary"] == b["summary"]



ABSENT = object()
# (the path to a field, the value written there or ABSENT, what the error says)
HAND_EDITS = [
    (["format_version"], "1", 'field "format_version" must be the integer 1, got "1"'),
    (["format_version"], True, 'field "format_version" must be the integer 1, got true'),
    (["summary"], [], 'field "summary" must be an object, got []'),
    (["parameters", "k"], "5", 'field "parameters.k" must be a positive integer (at most 2147483647), got "5"'),
    (["parameters", "policy"], "fast",
     'field "parameters.policy" must be one of naive, neumaier, pairwise, exact, got "fast"'),
    (["parameters", "tau"], ABSENT, 'field "parameters.tau" is missing (expected a non-negative number)'),
    (["parameters", "corpus", "source"], "web", 'field "parameters.corpus.source" must be one of stdlib, folder, collection, dataset, got "web"'),
    (["parameters", "corpus", "path"], 7, 'field "parameters.corpus.path" must be a string, got 7'),
    (["parameters", "corpus", "encoding"], "klingon",
     'field "parameters.corpus.encoding" must be the name of a text encoding, got "klingon"'),
    (["queries", 1, "query"], ["apple"], 'field "queries[1].query" must be a string, got ["apple"]'),
]


@pytest.mark.parametrize("path, value, message", HAND_EDITS, ids=[m.split('"')[1] for _, _, m in HAND_EDITS])
def test_a_hand_edited_manifest_names_the_field_and_its_type(tiny, tiny_run, monkeypatch, capsys, path, value, message):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    m = json.loads((tiny / "run.json").read_text())
    parent = m
    for key in path[:-1]:
        parent = parent[key]
    if value is ABSENT:
        del parent[path[-1]]
    else:
        parent[path[-1]] = value
    (tiny / "edited.json").write_text(json.dumps(m))
    assert main(["--verify", "edited.json"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == f"vandrel: error: edited.json: manifest {message}\n"


def test_plot_without_matplotlib_is_bad_input_with_the_readmes_command(tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # what an installation without the extra gives
    assert main(["--corpus", "corpus", "--queries", "queries.txt", "--plot", "plots", "--out", "plotless.json"]) == 2
    out, err = capsys.readouterr()
    command = "pip install '.[plot]'"
    assert out == "" and err == f"vandrel: error: --plot needs matplotlib, which the plot extra installs: {command}\n"
    assert f"`{command}`" in (Path(__file__).parents[1] / "README.md").read_text()
    assert not (tiny / "plotless.json").exists()


@pytest.fixture
def own_tiny(tiny, tmp_path):
    """A copy of the tiny corpus and queries that a test may lose."""
    shutil.copytree(tiny / "corpus", tmp_path / "corpus")
    shutil.copy(tiny / "queries.txt", tmp_path)
    (tmp_path / "notes.txt").write_text("not a manifest\n")
    return tmp_path


UNSAFE_OUT = [
    ("queries.txt", "--out queries.txt is the queries file of this command: an input is never written over"),
    ("corpus/run.json", "--out corpus/run.json lies inside the corpus folder of this command"),
    ("corpus/notes.txt", "--out corpus/notes.txt lies inside the corpus folder of this command"),
    ("notes.txt", "--out notes.txt exists and is not a vandrel run manifest: only --force replaces another file"),
    ("corpus", "--out corpus is the corpus folder of this command"),
    ("notes.txt/run.json", "--out notes.txt/run.json cannot be written: notes.txt is a file, not a folder"),
]


@pytest.mark.parametrize("out, message", UNSAFE_OUT, ids=[out for out, _ in UNSAFE_OUT])
def test_out_is_refused_before_the_run_when_it_would_lose_a_file(own_tiny, monkeypatch, capsys, out, message):
    from vandrel import cli

    def no_run(*args):
        raise AssertionError("the run started before --out was checked")

    monkeypatch.setattr(cli, "execute", no_run)
    monkeypatch.chdir(own_tiny)
    before = {p: p.read_bytes() for p in own_tiny.rglob("*") if p.is_file()}
    assert cli.main(["--corpus", "corpus", "--queries", "queries.txt", "--out", out]) == 2
    stdout, err = capsys.readouterr()
    assert stdout == "" and err.startswith(f"vandrel: error: {message}")
    assert {p: p.read_bytes() for p in own_tiny.rglob("*") if p.is_file()} == before


def test_out_replaces_a_manifest_and_with_force_any_other_file(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    common = ["--corpus", "corpus", "--queries", "queries.txt", "--k", "2"]
    assert main([*common, "--out", "notes.txt", "--force"]) == 0
    assert main([*common, "--out", "notes.txt"]) == 0  # a manifest now: replaced without --force
    assert json.loads((own_tiny / "notes.txt").read_text())["parameters"]["k"] == 2
    assert main(["--verify", "notes.txt", "--force"]) == 2
    assert "drop --force" in capsys.readouterr().err


def test_skipped_corpus_files_are_counted_with_their_reason(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    (own_tiny / "corpus" / "cars" / "nul.txt").write_text("engine\0oil")
    (own_tiny / "corpus" / "latin.txt").write_bytes("crème brûlée with apples".encode("latin-1"))
    common = ["--corpus", "corpus", "--queries", "queries.txt"]

    assert main([*common, "--out", "utf8.json"]) == 0
    assert ("   corpus: 12 files, 5 skipped (1 hidden, 2 not utf-8 text, 1 binary (NUL bytes), 1 only white\n"
            "      space)\n") in capsys.readouterr().out
    m = json.loads((own_tiny / "utf8.json").read_text())
    assert m["corpus_files"] == {
        "found": 12,
        "skipped": {"hidden": 1, "undecodable": 2, "binary": 1, "blank": 1},
        "skipped_files": {"hidden": [".hidden.txt"], "undecodable": ["cars/logo.bin", "latin.txt"],
                          "binary": ["cars/nul.txt"], "blank": ["blank.txt"]},
    }
    assert m["corpus"]["n_documents"] == 7

    # Read as Latin-1, the French text is a document; the PNG is still binary.
    assert main([*common, "--encoding", "latin-1", "--out", "latin1.json"]) == 0
    assert "12 files, 4 skipped (1 hidden, 2 binary (NUL bytes), 1 only white space)" in capsys.readouterr().out
    m = json.loads((own_tiny / "latin1.json").read_text())
    assert m["parameters"]["corpus"]["encoding"] == "iso8859-1"
    assert m["corpus"]["n_documents"] == 8
    assert main(["--verify", "latin1.json"]) == 0
    # A file that gives no document changes no result: a note, not a failure.
    (own_tiny / "corpus" / "cars" / "more.bin").write_bytes(b"\0\0")
    assert main(["--verify", "latin1.json"]) == 0
    assert "note: corpus files differs from the recorded run (found: 12 -> 13; skipped:" in capsys.readouterr().out
    assert main([*common, "--encoding", "base64"]) == 2
    assert "unknown text encoding 'base64'" in capsys.readouterr().err


def test_dropped_query_words_are_listed_and_a_byte_order_mark_is_no_part_of_a_query(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    (own_tiny / "bom.txt").write_bytes("\ufefffresh apple pie\nI want a pear, x-ray and zzz\n".encode())
    assert main(["--corpus", "corpus", "--queries", "bom.txt", "--out", "bom.json", "--per-query"]) == 0
    assert "terms: pear and · unknown, skipped: want ray zzz · dropped by the tokenizer: i a x\n" in capsys.readouterr().out
    first, second = json.loads((own_tiny / "bom.json").read_text())["queries"]
    assert first["query"] == "fresh apple pie" and first["dropped_words"] == []
    assert second["dropped_words"] == ["i", "a", "x"]


def test_verify_accepts_a_manifest_written_before_a_field_was_added(tiny, tiny_run, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(tiny)
    m = json.loads((tiny / "run.json").read_text())
    for q in m["queries"]:
        del q["dropped_words"]
    del m["parameters"]["policies"], m["parameters"]["algorithms"]  # a run of every policy and traversal
    (tiny / "older.json").write_text(json.dumps(m))
    assert main(["--verify", "older.json"]) == 0
    assert "verify: OK: all" in capsys.readouterr().out


def test_time_is_told_in_phases_that_add_up_and_the_marks_have_a_legend(tiny_run):
    proc, m = tiny_run
    t = m["timings_seconds"]
    assert list(t) == ["startup", "corpus", "fit", "evaluation", "plotting", "total"]
    assert sum(t.values()) - t["total"] == pytest.approx(t["total"], abs=0.01)
    words = " ".join(proc.stdout.split())  # as read, whatever the terminal's width
    assert re.search(r" time: [\d.]+ s \(start-up [\d.]+ s, corpus [\d.]+ s, fit [\d.]+ s, evaluation [\d.]+ s, "
                     r"plotting [\d.]+ s\) ", words)
    assert "legend =, ≠ a policy's top k has (=) or has not (≠) exact's documents in exact's order a, b tie" in words
    assert " a+ a chain that runs past rank k" in words and " inflation longest tie chain / longest tie clique" in words


@pytest.mark.parametrize("every", [[], ["--per-query"]])
def test_every_line_of_the_report_fits_in_100_columns(own_tiny, monkeypatch, capsys, every):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    monkeypatch.setenv("COLUMNS", "250")  # however wide the terminal
    (own_tiny / "corpus" / ("a_very_long_title_" * 8 + ".txt")).write_text("apple " * 30)
    (own_tiny / "long.txt").write_text(" ".join(["apple pie with fresh apples"] * 12) + " zzz" * 40 + "\n")
    assert main(["--corpus", "corpus", "--queries", "long.txt", "--out", "long.json", "--k", "8", *every]) == 0
    out = capsys.readouterr().out
    assert ("a_very_long_title_" in out and "zzz zzz" in out) == bool(every)  # the query's table shows them
    assert max(len(line) for line in out.splitlines()) <= 100


def test_a_top_k_that_differs_from_exacts_lists_the_ranks_that_differ():
    """No corpus small enough to read makes the policies disagree on a top k, so
    one query's result is altered as if naive had swapped the tied twins."""
    import dataclasses

    from vandrel.corpus import Document, fit
    from vandrel.evaluation import Evaluator, Settings
    from vandrel.queries import encode
    from vandrel.report import query_table

    corpus = fit([Document(t, ".", text) for t, text in DOCUMENTS.items() if text.strip() and not t.startswith(".")])
    settings = Settings(k=3)
    result = Evaluator(corpus, settings).evaluate(1, encode(corpus, "apple cider"))
    exact = result.stability["exact"]
    swapped = dataclasses.replace(exact, top=exact.top[[1, 0, 2]], identical=False, swapped=1)
    result = dataclasses.replace(result, stability={**result.stability, "naive": swapped})
    titles = [corpus.documents[d].title for d in exact.top]

    table = query_table(result, corpus, settings, 1)
    assert "stability of the top 3 against exact: naive ≠ · neumaier = · pairwise = · exact =" in table
    assert "   naive ≠ exact: fks 0 · jaccard 0 · swapped 1 · kendall 0\n" in table
    assert f"      rank 1: {titles[1]} (exact: {titles[0]})\n      rank 2: {titles[0]} (exact: {titles[1]})" in table
    assert "rank 3" not in table


def test_verbose_names_each_skipped_corpus_file_under_its_reason(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    (own_tiny / "corpus" / "cars" / "nul.txt").write_text("engine\0oil")
    (own_tiny / "corpus" / "latin.txt").write_bytes("crème brûlée with apples".encode("latin-1"))
    run = ["--corpus", "corpus", "--queries", "queries.txt", "--out", "named.json"]
    assert main(run) == 0
    assert "      hidden: " not in capsys.readouterr().out  # counted only, as before
    assert main([*run, "--verbose"]) == 0
    assert ("   corpus: 12 files, 5 skipped (1 hidden, 2 not utf-8 text, 1 binary (NUL bytes), 1 only white\n"
            "      space)\n"
            "      hidden: .hidden.txt\n"
            "      not utf-8 text: cars/logo.bin · latin.txt\n"
            "      binary (NUL bytes): cars/nul.txt\n"
            "      only white space: blank.txt\n") in capsys.readouterr().out

    # A manifest written before the names were recorded still verifies.
    m = json.loads((own_tiny / "named.json").read_text())
    del m["corpus_files"]["skipped_files"]
    (own_tiny / "older.json").write_text(json.dumps(m))
    assert main(["--verify", "older.json"]) == 0
    assert "verify: OK: all" in capsys.readouterr().out


def test_a_queries_file_in_another_encoding_points_to_encoding(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    (own_tiny / "latin.txt").write_bytes("crème brûlée with apples\n".encode("latin-1"))
    assert main(["--corpus", "corpus", "--queries", "latin.txt", "--out", "latin.json"]) == 2
    assert capsys.readouterr().err == ("vandrel: error: cannot read queries file latin.txt: not utf-8 text "
                                       "(--encoding NAME reads it in another encoding)\n")
    assert main(["--corpus", "corpus", "--queries", "latin.txt", "--encoding", "latin-1", "--out", "latin.json"]) == 0


def test_a_k_beyond_the_corpus_is_said_once_and_the_depth_ranked_is_reported(own_tiny, monkeypatch, capsys):
    from vandrel.cli import main

    monkeypatch.chdir(own_tiny)
    assert main(["--corpus", "corpus", "--queries", "queries.txt", "-k", "10000000", "--out", "wide.json",
                 "--per-query"]) == 0
    out = capsys.readouterr().out
    words = " ".join(out.split())
    assert out.count("more than the 7 documents") == 1
    assert "k 10000000, more than the 7 documents: each query ranks all 7 ·" in words
    assert "top 7 identical under all four policies: 3/3 queries" in words
    assert "ties at tau=1e-09: in the top 7 for" in words and "top 10000000" not in words
    # The count of a ≠ line is defined where the other marks are.
    assert " swapped how many documents of exact's top k a policy's top k lacks" in words


@pytest.mark.parametrize("timings", [
    {"startup": 0.1, "corpus": 0.1, "fit": 0.1, "evaluation": 0.1, "trec": 0.1, "total": 0.5},
    {"startup": 12.3, "corpus": 123.4, "fit": 123.4, "evaluation": 123.4, "plotting": 123.4, "total": 505.9},
])
def test_the_time_line_wraps_between_words_never_between_a_figure_and_its_unit(tiny_run, timings):
    from vandrel.report import summary

    _, m = tiny_run
    text = summary({**m, "timings_seconds": timings}, [q["id"] for q in m["queries"]], "run.json", None)
    time_lines = text[text.index("   time: "):text.index("   manifest: ")].splitlines()
    assert len(time_lines) == 2  # the line is as long as the width, and broken once
    assert not any(re.match(r"\s*s\b", line) for line in time_lines[1:])
    assert all(re.search(r"\d s\b", line) for line in time_lines)  # every line's figures keep their unit
