"""The effectiveness engine held to what it gave before it measured more than
four measures: the SHA-256 of its figures on seeded rankings (ties of every
size, signed zeros, unjudged and unranked queries, levels -1 to 3), and the
effectiveness sections of two evaluation runs, as recorded from that code.

A record written then has no `tie_groups` and is measured again as it was
(groups cut at the run's depth, expected values as computed); a new one counts
tie groups whole and keeps each expected value inside its own range, which
moves only the values that lay outside it. Both are held here. A digest that
moves is a changed result: fix the code, never the file. New cases are added
with

    python tests/test_golden_effectiveness.py --record

which writes the figures of cases the file lacks and refuses to touch the
others.
"""

import hashlib
import json
import random
import sys
from pathlib import Path

import pytest

GOLDEN = Path(__file__).resolve().parent / "golden" / "effectiveness.json"
#: The keys of an effectiveness section that records written before it counted
#: tie groups whole already had; the others are new.
OLD_KEYS = ("measures", "ties", "baseline", "queries", "unjudged_queries", "judged_queries_not_asked", "mean",
            "per_query", "changed_queries", "tie_aware")
SEEDS = range(40)
TIES = ("file", "trec_eval")


class Draw:
    """Draws from random.random() alone, whose sequence for a seed Python keeps
    from release to release (its sample and choice have changed before)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def below(self, n):
        return int(self.rng.random() * n)

    def pick(self, options):
        return options[self.below(len(options))]

    def sample(self, n, k):
        pool = list(range(n))
        return [pool.pop(self.below(len(pool))) for _ in range(k)]


def ranking_case(seed):
    """Two systems' rankings of up to six queries and the qrels judging them:
    one large tie group, several small ones, distinct scores or signed zeros
    per query; now and then an empty ranking, a query the qrels do not judge,
    a judged query no system ranks."""
    draw = Draw(seed)
    systems = {"R": {}, "S": {}}
    judgements = {}
    for q in range(1 + draw.below(6)):
        qid = f"q{q}"
        pool = draw.sample(90, 60)
        kind = draw.pick(["one", "few", "many", "distinct", "zeros"])
        for name, ranking in systems.items():
            depth = draw.pick([0, 1, 3, 9, 10, 11, 25, 40])
            docs = pool[:depth] if name == "R" else draw.sample(90, depth)
            if kind == "one":
                scores = [1.5] * depth
            elif kind == "few":
                scores = [draw.pick([1.0, 2.0]) for _ in docs]
            elif kind == "many":
                scores = [draw.pick([0.5, 1.0, 1.5, 2.0, 3.0, 3.0]) for _ in docs]
            elif kind == "distinct":
                scores = [1.0 + draw.below(10**6) / 7.0 for _ in docs]
            else:
                scores = [draw.pick([0.0, -0.0, 1.0]) for _ in docs]
            order = sorted(range(depth), key=lambda i: -scores[i])  # stable: equal scores keep the draw's order
            if depth or draw.below(2):
                ranking[qid] = [(f"d{docs[i]:02}", scores[i]) for i in order]
        if draw.below(5):
            judged = pool[:draw.below(30)] + draw.sample(90, draw.below(8))
            judgements[qid] = {f"d{d:02}": draw.pick([-1, 0, 0, 1, 1, 2, 3]) for d in dict.fromkeys(judged)}
            if not judgements[qid]:
                judgements[qid] = {"d00": 1}
    if draw.below(2):
        judgements = {"absent": {"d01": 2, "d02": 0}, **judgements}
    return systems, judgements


def measured(seed, ties, **options):
    from vandrel.effectiveness import Qrels, measure

    systems, judgements = ranking_case(seed)
    # In the rankings' order of queries: the code recorded crashed on any other.
    queries = sorted({*systems["R"], *systems["S"]}) + (["absent"] if seed % 3 else [])
    return measure(Qrels("generated", "", judgements), systems, queries, ties, **options).to_json()


def old_part(section):
    old = {key: section[key] for key in OLD_KEYS}
    old["tie_aware"] = {key: section["tie_aware"][key] for key in ("per_query", "mean")}
    return old


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()


def clamped(section):
    """The section with each expected value put inside its least..greatest
    range where it lay outside, and the means of the expected values taken
    again (in the queries' order, as every mean is)."""
    section = json.loads(json.dumps(section))
    tie_aware = section["tie_aware"]
    for by_system in tie_aware["per_query"].values():
        for by_measure in by_system.values():
            for figures in by_measure.values():
                figures["expected"] = min(max(figures["expected"], figures["min"]), figures["max"])
    for system, by_measure in tie_aware["mean"].items():
        for m, figures in by_measure.items():
            column = [tie_aware["per_query"][qid][system][m]["expected"] for qid in section["queries"]]
            figures["expected"] = sum(column) / len(column) if column else 0.0
    return section


# ---------------------------------------------------------------------------
# Evaluation runs: the default corpus with the built-in judgements, and a
# corpus where 1,005 documents tie across the run's depth of 1,000.


def tied_corpus(root):
    """1,005 documents `apple pie` that tie (d1002.txt, the relevant one, ranked
    1,003rd by the tie-breaks), three that score above them, and 500 others;
    query 1 finds the tie across the depth, query 2 ties in its top 10 alone."""
    corpus = root / "corpus"
    corpus.mkdir()
    for n in range(1005):
        (corpus / f"d{n:04}.txt").write_text("apple pie")
    for n in range(3):
        (corpus / f"top{n}.txt").write_text("apple apple apple pie" + " apple" * n)
    for n in range(500):
        (corpus / f"other{n:03}.txt").write_text(f"banana split {n}")
    (corpus / "plum_a.txt").write_text("plum cake")
    (corpus / "plum_b.txt").write_text("plum cake")
    (root / "queries.txt").write_text("1\tapple\n2\tplum\n")
    (root / "judged.qrels").write_text("1 0 d1002.txt 1\n1 0 top1.txt 0\n1 0 d0003.txt 2\n2 0 plum_b.txt 1\n")
    return ["--corpus", str(corpus), "--queries", str(root / "queries.txt"), "--qrels", str(root / "judged.qrels")]


RUNS = {
    "builtin": lambda root: ["--builtin-qrels"],
    "builtin-trec_eval": lambda root: ["--builtin-qrels", "--ties", "trec_eval"],
    "tied": tied_corpus,
}


def evaluated(name, root):
    from vandrel.cli import main

    root.mkdir(parents=True, exist_ok=True)
    out = root / "run.json"
    assert main([*RUNS[name](root), "--out", str(out)]) == 0
    return json.loads(out.read_text())


def section_without_circumstances(section):
    """An effectiveness section as recorded, but where the qrels lie and what
    computed it: those are not compared."""
    section = json.loads(json.dumps(section))
    section["qrels"].pop("path")
    section.pop("computed_by")
    return section


# ---------------------------------------------------------------------------
# The tests.

RECORDED = json.loads(GOLDEN.read_text()) if GOLDEN.exists() else {"measure": {}, "runs": {}}


@pytest.mark.parametrize("ties", TIES)
@pytest.mark.parametrize("seed", SEEDS)
def test_the_engine_gives_the_recorded_figures_and_keeps_each_expected_value_in_its_range(seed, ties):
    recorded = RECORDED["measure"][f"{seed}/{ties}"]
    assert digest(old_part(measured(seed, ties, tie_groups="depth"))) == recorded["recorded"]
    assert digest(old_part(measured(seed, ties))) == recorded["whole"]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each evaluation run made again, its manifest on disk and read."""
    root = tmp_path_factory.mktemp("golden")
    return {name: (root / name / "run.json", evaluated(name, root / name)) for name in ("builtin", "tied")}


def as_recorded_then(manifest, name):
    """The manifest with the effectiveness section its run wrote before
    tie_groups: the recorded one, where its qrels lie now."""
    old = json.loads(json.dumps(RECORDED["runs"][name]))
    old["qrels"]["path"] = manifest["effectiveness"]["qrels"]["path"]
    old["computed_by"] = manifest["effectiveness"]["computed_by"]
    return {**manifest, "effectiveness": old}


@pytest.mark.parametrize("name", ["builtin", "tied"])
def test_a_record_from_before_whole_tie_groups_verifies_and_a_new_one_too(runs, tmp_path, capsys, name):
    from vandrel.cli import main

    path, manifest = runs[name]
    (tmp_path / "then.json").write_text(json.dumps(as_recorded_then(manifest, name)))
    assert main(["--verify", str(tmp_path / "then.json")]) == 0
    assert main(["--verify", str(path)]) == 0
    assert "verify: OK" in capsys.readouterr().out


def test_new_records_move_only_the_tie_figures_of_a_group_across_the_depth(runs):
    """The default corpus has no tie across the run's depth and no expected
    value outside its range: its new record holds the recorded figures. The
    tied corpus's first query does: its tie figures alone move."""
    new = old_part(section_without_circumstances(runs["builtin"][1]["effectiveness"]))
    assert new == old_part(RECORDED["runs"]["builtin"])
    assert runs["builtin"][1]["effectiveness"]["tie_groups"] == "whole"
    tied, then = old_part(runs["tied"][1]["effectiveness"]), old_part(RECORDED["runs"]["tied"])
    assert tied["per_query"] == then["per_query"]
    moved = {q for q in tied["queries"] if tied["tie_aware"]["per_query"][q] != then["tie_aware"]["per_query"][q]}
    assert moved == {"1"}


def test_the_builtin_record_in_trec_evals_order_holds_the_recorded_figures(tmp_path):
    new = evaluated("builtin-trec_eval", tmp_path)["effectiveness"]
    assert old_part(section_without_circumstances(new)) == old_part(RECORDED["runs"]["builtin-trec_eval"])


# ---------------------------------------------------------------------------
# Recording.


def record():
    import tempfile

    golden = json.loads(GOLDEN.read_text()) if GOLDEN.exists() else {"measure": {}, "runs": {}}
    added = 0
    for seed in SEEDS:
        for ties in TIES:
            key = f"{seed}/{ties}"
            if key in golden["measure"]:
                continue
            section = old_part(measured(seed, ties))
            golden["measure"][key] = {"recorded": digest(section), "whole": digest(clamped(section))}
            added += 1
    with tempfile.TemporaryDirectory() as tmp:
        for name in RUNS:
            if name in golden["runs"]:
                continue
            golden["runs"][name] = section_without_circumstances(evaluated(name, Path(tmp) / name)["effectiveness"])
            added += 1
    GOLDEN.write_text(json.dumps(golden, indent=1, sort_keys=True) + "\n")
    print(f"{added} cases added to {GOLDEN}")


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit(__doc__)
    record()
