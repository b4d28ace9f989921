"""A run that scores some of the policies and traversals: what it records and
reports of what it left out, what it refuses, and its verification."""

import json

import pytest

from vandrel.cli import main
from vandrel.evaluation import BASELINE_LEFT_OUT, CHOSEN_LEFT_OUT, UNKNOWN_NAME
from vandrel.report import CROSS_CHECK_NOT_RUN

DOCUMENTS = {
    "fruit/apple.txt": "apple pie with fresh apples and cinnamon",
    "fruit/apple-copy.txt": "apple pie with fresh apples and cinnamon",
    "fruit/pear.txt": "a ripe pear is sweet and fresh",
    "cars/engine.txt": "an engine turns fuel into motion",
}
RUN = ["--corpus", "corpus", "--queries", "queries.txt", "--k", "2", "--runs", "runs", "--runs-per-algorithm"]
ALL_POLICIES = ["naive", "neumaier", "pairwise", "exact"]


@pytest.fixture(scope="module")
def user(tmp_path_factory):
    root = tmp_path_factory.mktemp("subsets")
    for name, text in DOCUMENTS.items():
        (root / "corpus" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "corpus" / name).write_text(text)
    (root / "queries.txt").write_text("fresh apple pie\nengine pear\n")
    return root


@pytest.fixture(scope="module")
def full(user):
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(user)
        assert main([*RUN, "--out", "full.json"]) == 0
    return json.loads((user / "full.json").read_text())


SUBSETS = [
    # options, policies, algorithms
    ([], ALL_POLICIES, ["taat", "daat"]),
    (["--algorithms", "taat"], ALL_POLICIES, ["taat"]),
    (["--policies", "exact,naive", "--algorithms", "daat,taat"], ["naive", "exact"], ["taat", "daat"]),
    (["--policies", "exact", "--algorithms", "daat", "--algorithm", "daat"], ["exact"], ["daat"]),
    (["--policies", "pairwise,exact", "--policy", "pairwise"], ["pairwise", "exact"], ["taat", "daat"]),
]


@pytest.mark.parametrize("options, policies, algorithms", SUBSETS, ids=lambda v: ",".join(v) if v else "all")
def test_a_subset_records_what_it_computed_and_verifies(user, full, monkeypatch, capsys, options, policies,
                                                        algorithms):
    monkeypatch.chdir(user)
    capsys.readouterr()
    assert main([*RUN, *options, "--out", "subset.json"]) == 0
    out = capsys.readouterr().out
    m = json.loads((user / "subset.json").read_text())
    p = m["parameters"]
    assert (p["policies"], p["algorithms"]) == (policies, algorithms)
    one_traversal = len(algorithms) == 1
    for q, whole in zip(m["queries"], full["queries"]):
        assert {name: list(by) for name, by in q["digests"]["scores"].items()} == dict.fromkeys(policies, algorithms)
        assert list(q["stability"]) == policies
        assert (q["cross_check"] is None) == one_traversal
        # What is computed is what the whole run computes, bit for bit.
        for name in policies:
            for alg in algorithms:
                assert q["digests"]["scores"][name][alg] == whole["digests"]["scores"][name][alg]
            assert q["stability"][name] == whole["stability"][name]
    assert (m["summary"]["cross_check_mismatches"] is None) == one_traversal
    assert sorted(m["runs"]["files"]) == sorted(f"{p}-{a}" for p in policies for a in algorithms)
    assert (CROSS_CHECK_NOT_RUN in out) == one_traversal
    left_out = [n for n in [*ALL_POLICIES, "taat", "daat"] if n not in [*policies, *algorithms]]
    assert ("not computed: " + ", ".join(left_out) in " ".join(out.split())) == bool(left_out)
    assert main(["--verify", "subset.json"]) == 0
    assert "verify: OK" in capsys.readouterr().out


REFUSED = [
    (["--policies", "naive,pairwise"], BASELINE_LEFT_OUT.format(baseline="exact")),
    (["--policies", "exact", "--policy", "naive"], CHOSEN_LEFT_OUT.format(option="--policies", name="naive",
                                                                         kind="policy")),
    (["--algorithms", "daat"], CHOSEN_LEFT_OUT.format(option="--algorithms", name="taat", kind="algorithm")),
    (["--policies", "exact,kahan"], UNKNOWN_NAME.format(kind="policy", name="kahan", option="--policies",
                                                        choices=", ".join(ALL_POLICIES))),
    (["--algorithms", ""], UNKNOWN_NAME.format(kind="algorithm", name="", option="--algorithms",
                                               choices="taat, daat")),
]


@pytest.mark.parametrize("options, message", REFUSED, ids=[m[:30] for _, m in REFUSED])
def test_a_subset_that_leaves_out_what_the_run_needs_is_refused_before_anything_is_written(
        user, monkeypatch, capsys, options, message):
    monkeypatch.chdir(user)
    assert main([*RUN, *options, "--out", "refused.json"]) == 2
    assert capsys.readouterr().err == f"vandrel: error: {message}\n"
    assert not (user / "refused.json").exists()


@pytest.mark.parametrize("field, value, expected", [
    ("policies", ["naive"], "a list that holds exact"),
    ("algorithms", "taat", "a list of algorithm names"),
    ("algorithms", [], "a list of taat, daat"),
])
def test_a_recorded_subset_is_read_back_field_by_field(user, full, monkeypatch, capsys, field, value, expected):
    monkeypatch.chdir(user)
    m = json.loads(json.dumps(full))
    m["parameters"][field] = value
    (user / "edited.json").write_text(json.dumps(m))
    assert main(["--verify", "edited.json"]) == 2
    assert f'manifest field "parameters.{field}" must be {expected}' in capsys.readouterr().err

