"""A run's manifest is written query by query and its scores do not outlive
their query: an interrupted run leaves nothing that reads as finished."""

import gc
import json
import weakref

import pytest

from vandrel import manifest, textfiles
from vandrel.cli import main
from vandrel.evaluation import Evaluator
from vandrel.report import query_table

DOCUMENTS = {
    "fruit/apple.txt": "apple pie with fresh apples and cinnamon",
    "fruit/pear.txt": "a ripe pear is sweet and fresh",
    "fruit/cider.txt": "cider is pressed from apples",
    "cars/engine.txt": "an engine turns fuel into motion",
    "cars/wheel.txt": "a wheel turns on its axle",
}
QUERIES = ["fresh apple pie", "turning wheel", "sweet pear cider", "engine fuel", "apples"]
RUN = ["--corpus", "corpus", "--queries", "queries.txt", "--k", "3", "--out", "run.json"]


@pytest.fixture
def user(tmp_path, monkeypatch):
    for name, text in DOCUMENTS.items():
        (tmp_path / "corpus" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "corpus" / name).write_text(text)
    (tmp_path / "queries.txt").write_text("\n".join(QUERIES) + "\n")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _interrupt_at(monkeypatch, number):
    evaluate = Evaluator.evaluate

    def interrupted(self, n, query):
        if n == number:
            raise KeyboardInterrupt
        return evaluate(self, n, query)

    monkeypatch.setattr(Evaluator, "evaluate", interrupted)


@pytest.mark.parametrize("earlier", [False, True], ids=["no-earlier-manifest", "over-an-earlier-manifest"])
def test_a_run_interrupted_after_two_of_five_queries_leaves_no_manifest_of_its_own(user, monkeypatch, capsys, earlier):
    if earlier:
        assert main(RUN) == 0
        before = (user / "run.json").read_bytes()
    written = []
    monkeypatch.setattr(manifest.Streamed, "query", lambda self, record, query=manifest.Streamed.query: (
        written.append(record["id"]), query(self, record)))
    _interrupt_at(monkeypatch, 3)
    capsys.readouterr()
    assert main(RUN) == 130
    assert written[-2:] == ["1", "2"]  # two records were on their way to the file
    assert sorted(p.name for p in user.iterdir()) == ["corpus", "queries.txt", *(["run.json"] if earlier else [])]
    if earlier:
        assert (user / "run.json").read_bytes() == before
        monkeypatch.undo()
        monkeypatch.chdir(user)
        assert main(["--verify", "run.json"]) == 0


def test_what_a_killed_run_leaves_does_not_verify(user, monkeypatch, capsys):
    """A process killed outright takes nothing away: what it leaves is the
    temporary file beside the manifest, which is not a manifest at all."""
    monkeypatch.setattr(textfiles.Replacement, "discard", lambda self: self._file.close())
    _interrupt_at(monkeypatch, 3)
    assert main(RUN) == 130
    (left,) = user.glob(".run.json.*.tmp")
    assert not (user / "run.json").exists()
    assert '"id": "2"' in left.read_text()
    capsys.readouterr()
    assert main(["--verify", str(left)]) == 2
    assert "is not a vandrel run manifest (not JSON" in capsys.readouterr().err


def test_no_query_scores_outlive_their_record(user, monkeypatch):
    """By the time a query is evaluated, every score vector of the queries
    before it is gone: the run's memory does not grow with its queries."""
    evaluate = Evaluator.evaluate
    scores = []
    alive_at = []

    def watched(self, n, query):
        gc.collect()
        alive_at.append(sum(ref() is not None for ref in scores))
        result = evaluate(self, n, query)
        scores.extend(weakref.ref(a) for by_alg in result.scores.values() for a in by_alg.values())
        scores.append(weakref.ref(result.sorted_scores))
        return result

    monkeypatch.setattr(Evaluator, "evaluate", watched)
    assert main(RUN) == 0
    assert len(scores) == 9 * len(QUERIES) and alive_at == [0] * len(QUERIES)


def test_a_released_result_reports_and_sums_up_as_the_whole_one(user):
    """What the report and the summary read of a result is kept when its
    score vectors go."""
    from vandrel.corpus import fit, folder_documents
    from vandrel.evaluation import Computed, Settings
    from vandrel.queries import encode

    corpus = fit(folder_documents(user / "corpus"))
    settings = Settings(k=2, tau=0.5)  # wide: ties and a chain across the boundary
    evaluator = Evaluator(corpus, settings)
    whole = [evaluator.evaluate(n, encode(corpus, q)) for n, q in enumerate(QUERIES, 1)]
    released = [r.released() for r in whole]
    assert any(r.boundary_chain() for r in whole) and any(len(r.groups_in_top(r.chains)) for r in whole)
    for a, b in zip(whole, released):
        assert query_table(a, corpus, settings, 5) == query_table(b, corpus, settings, 5)
        assert not b.scores and len(b.sorted_scores) == b.m
    assert manifest.summary_json(whole, Computed()) == manifest.summary_json(released, Computed())


@pytest.mark.parametrize("queries", [0, 1, 3])
def test_a_manifest_written_query_by_query_is_laid_out_as_json_dumps_would(tmp_path, queries):
    record = {
        "format": manifest.FORMAT, "format_version": 1, "parameters": {"k": 3, "tau": 1e-9, "names": ["a", "é"]},
        "queries": [{"id": str(i), "top_k": [{"rank": 1, "score": 0.5}], "empty": {}, "none": []}
                    for i in range(queries)],
        "summary": {"queries": queries, "smallest": None}, "timings_seconds": {"total": 1.0},
    }
    manifest.write(record, tmp_path / "m.json")
    text = (tmp_path / "m.json").read_text()
    assert text == json.dumps(record, indent=2, ensure_ascii=False) + "\n"


def test_the_corpus_matrix_is_let_go_once_indexed_and_fingerprinted(user, monkeypatch):
    """The index holds its own copy of the rows: by the first query, the fitted
    matrix is gone, and the manifest still has its fingerprint."""
    from vandrel import cli

    fit, evaluate = cli.fit, Evaluator.evaluate
    matrix, alive_at = [], []

    def fitted(documents):
        corpus = fit(documents)
        matrix.extend(weakref.ref(a) for a in (corpus.indptr, corpus.indices, corpus.values))
        return corpus

    def watched(self, n, query):
        gc.collect()
        alive_at.append(sum(ref() is not None for ref in matrix))
        return evaluate(self, n, query)

    monkeypatch.setattr(cli, "fit", fitted)
    monkeypatch.setattr(Evaluator, "evaluate", watched)
    assert main(RUN) == 0
    assert alive_at == [0] * len(QUERIES)
    assert json.loads((user / "run.json").read_text())["corpus"]["nnz"] > 0


# ---------------------------------------------------------------------------
# --verify reads a manifest the same way: its queries one at a time.


def _awkward_manifest(n_queries, seed):
    """A manifest-shaped value whose every kind of JSON token can fall across a
    read: escapes, non-ASCII text, long numbers, empty and nested containers."""
    import random

    rng = random.Random(seed)
    texts = ["plain", 'quote " and \\ slash', "tab\tnew\nline", "é ü ∑ 🍐", "\u2028", ""]
    return {
        "format": manifest.FORMAT, "format_version": 1,
        "parameters": {"k": 3, "tau": 1e-9, "corpus": {"source": "stdlib", "python": "3.13.0"}},
        "corpus": {"n_documents": 5, "nested": [[], {}, [[1, [2.5e-300]]]]},
        "queries": [{"id": str(i), "query": rng.choice(texts) * rng.randint(0, 40),
                     "values": [rng.random() * 10 ** rng.randint(-20, 20) for _ in range(rng.randint(0, 30))],
                     "big": rng.randint(-10**40, 10**40), "none": None, "flags": [True, False], "empty": {}}
                    for i in range(n_queries)],
        "summary": {"queries": n_queries, "smallest": None},
    }


@pytest.mark.parametrize("chunk", [1, 7, 64, 1 << 16])
@pytest.mark.parametrize("indent", [None, 2], ids=["compact", "indented"])
def test_the_streamed_reader_reads_what_json_loads_reads(tmp_path, monkeypatch, chunk, indent):
    monkeypatch.setattr(manifest._Text, "CHUNK", chunk)
    for n_queries, seed in [(0, 1), (1, 2), (25, 3)]:
        value = _awkward_manifest(n_queries, seed)
        path = tmp_path / f"m{n_queries}.json"
        path.write_text(json.dumps(value, indent=indent, ensure_ascii=indent is None))
        recorded = manifest.load(path)
        assert {k: v for k, v in recorded.sections.items() if k != "queries"} == {
            k: v for k, v in value.items() if k != "queries"}
        assert list(recorded.records()) == value["queries"]
        assert (recorded.queries, recorded.ids) == ([q["query"] for q in value["queries"]],
                                                    [q["id"] for q in value["queries"]])


MALFORMED = [
    '{"format": "vandrel-run", "queries": [{}]]}', '{"queries": []]}', '{"a": 1}}', '{"queries": [] }  x',
    '{"queries": [{},]}', '{"a": 1,}', '{"queries": [{} {}]}', '{"a" 1}', '{,}', '{"queries": [{}',
    '\n\n{"queries":\n[\n{"x": [1,\n2,]}]}', '{"queries": [{"a": 1},\n\n]}', '{"a": [1, 2}',
]


@pytest.mark.parametrize("chunk", [1, 1 << 16])
def test_what_json_refuses_the_streamed_reader_refuses_with_its_words(tmp_path, monkeypatch, chunk):
    monkeypatch.setattr(manifest._Text, "CHUNK", chunk)
    for text in MALFORMED:
        (tmp_path / "bad.json").write_text(text)
        with pytest.raises(json.JSONDecodeError) as whole:
            json.loads(text)
        said = f"not JSON: {whole.value.msg} at line {whole.value.lineno}"
        with pytest.raises(manifest.InputError) as streamed:
            manifest.load(tmp_path / "bad.json")
        assert str(streamed.value) == f"{tmp_path / 'bad.json'} is not a vandrel run manifest ({said})", text


def test_verify_holds_a_query_or_two_of_text_however_many_queries(user, monkeypatch, capsys):
    """Verifying 400 queries: what the reader holds of the file at any time is
    a record or two long, never the file."""
    (user / "queries.txt").write_text("\n".join(QUERIES * 80) + "\n")
    assert main(RUN) == 0
    monkeypatch.setattr(manifest._Text, "CHUNK", 1024)
    more, held = manifest._Text._more, []

    def watched(self):
        got = more(self)
        held.append(len(self.text))
        return got

    monkeypatch.setattr(manifest._Text, "_more", watched)
    capsys.readouterr()
    assert main(["--verify", "run.json"]) == 0
    assert "verify: OK: all" in capsys.readouterr().out
    longest = max(len(json.dumps(q, indent=4)) for q in json.loads((user / "run.json").read_text())["queries"])
    assert max(held) <= 2 * longest + 2 * 1024 < (user / "run.json").stat().st_size // 50


@pytest.mark.parametrize("cut", ["inside a record", "after a record", "after the queries", "before the end"])
def test_a_manifest_cut_short_anywhere_never_verifies(user, capsys, cut):
    """A manifest copied or written only in part: whatever whole records it
    holds, it is refused as what it is, not compared as far as it goes."""
    assert main(RUN) == 0
    text = (user / "run.json").read_text()
    at = {"inside a record": text.index('"top_k"', text.index('"id": "2"')),
          "after a record": text.index('\n    {\n      "id": "3"') - 1,
          "after the queries": text.index("\n  ],") + 4,
          "before the end": text.rindex("}")}[cut]
    (user / "cut.json").write_text(text[:at])
    capsys.readouterr()
    assert main(["--verify", "cut.json"]) == 2
    with pytest.raises(json.JSONDecodeError) as whole:
        json.loads(text[:at])
    said = f"not JSON: {whole.value.msg} at line {whole.value.lineno}"  # as a reader of the whole file says
    assert capsys.readouterr() == ("", f"vandrel: error: cut.json is not a vandrel run manifest ({said})\n")


def test_records_are_read_one_at_a_time(tmp_path):
    """The records before a fault are given before the fault is met: the file
    is not read whole first."""
    text = json.dumps(_awkward_manifest(3, 4), indent=2)
    cut = text.index('"id": "2"')
    (tmp_path / "m.json").write_text(text[:cut] + "garbage" * 100_000)
    records = manifest.Recorded(tmp_path / "m.json", {}).records()
    assert [next(records)["id"], next(records)["id"]] == ["0", "1"]
    with pytest.raises(manifest.InputError, match="not JSON: Expecting property name enclosed in double quotes"):
        next(records)
