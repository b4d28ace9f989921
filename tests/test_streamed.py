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
