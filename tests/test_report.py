"""What the report and the figures show of a run: its tables and figures, the
queries it names, how it keeps to a page, and what it loads and spends beside
its work."""

import json
import math
import random
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vandrel.report import LINES, fit_apart

# ---------------------------------------------------------------------------
# Two titles shortened side by side.

FITTED_APART = [
    # The ends cut, the two read alike; the common front gives way instead, from a separator.
    ("xml.dom.expatbuilder.ExpatBuilder.parseFile", "xml.dom.expatbuilder.ExpatBuilder.parseString", 38,
     ("…ExpatBuilder.parseFile", "…ExpatBuilder.parseString")),
    ("xml.dom.expatbuilder.ExpatBuilder.parseFile", "xml.dom.expatbuilder.ExpatBuilder.parseString", 12,
     ("…parseFile", "…parseString")),
    ("docs/very/long/folder/name/report-2020.txt", "docs/very/long/folder/name/report-2021.txt", 30,
     ("…folder/name/report-2020.txt", "…folder/name/report-2021.txt")),
    # No separator near enough: cut inside the common word.
    ("a" * 50, "a" * 50 + "b", 20, ("…" + "a" * 17, "…" + "a" * 17 + "b")),
    # A difference the plain cut leaves in view is cut at the end as before.
    ("json.decoder.JSONDecoder.raw_decode", "json.encoder.JSONEncoder.iterencode", 20,
     ("json.decoder.JSONDe…", "json.encoder.JSONEn…")),
    ("json.tool", "json.scanner", 20, ("json.tool", "json.scanner")),
]


@pytest.mark.parametrize("a, b, width, shown", FITTED_APART)
def test_two_titles_cut_to_a_width_keep_their_difference_in_view(a, b, width, shown):
    assert fit_apart(a, b, width) == shown


@given(st.text("ab./ x", max_size=60), st.text("ab./ ", max_size=12), st.text("ab./ ", max_size=12),
       st.integers(4, 40))
def test_two_different_titles_never_read_alike(common, tail_a, tail_b, width):
    a, b = common + tail_a, common + tail_b
    shown = fit_apart(a, b, width)
    assert all(len(s) <= width for s in shown)
    assert (shown[0] == shown[1]) == (a == b)


def test_compare_names_two_long_titles_so_that_they_tell_apart(tmp_path, capsys):
    from vandrel.cli import main

    titles = ["xml.dom.expatbuilder.ExpatBuilder.parseFile", "xml.dom.expatbuilder.ExpatBuilder.parseString"]
    for name, order in (("a", titles), ("b", titles[::-1])):
        (tmp_path / f"{name}.run").write_text("".join(f"1 Q0 {t} {r} {0.9 - r / 10} {name}\n"
                                                      for r, t in enumerate(order, 1)))
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run")]) == 1
    out = capsys.readouterr().out
    assert "      rank 1: …ExpatBuilder.parseFile (B: …ExpatBuilder.parseString)\n" in out
    # Listed one under the other, each keeps its end.
    assert "         xml.dom.expa…er.ExpatBuilder.parseFile  A 0.8 " in out
    assert "         xml.dom.expa….ExpatBuilder.parseString  A 0.7" in out


# ---------------------------------------------------------------------------
# The figures.


def test_a_figure_draws_each_policys_distance_from_exact_and_the_gap_in_exacts_ulps():
    from vandrel.plot import in_ulps

    exact = np.array([0.5, 0.25, 0.75, 0.0])
    naive = exact.copy()
    naive[2] = 0.75 + 2 * math.ulp(0.75)
    naive[0] = 0.5 - math.ulp(0.5)  # two ulps of the binade below, one of exact's 0.5
    scores = {"naive": naive, "pairwise": exact.copy(), "exact": exact}

    rows = in_ulps(scores, np.array([2, 0], dtype=np.int32))  # the top 2 of exact's order 2, 0, 1, 3
    assert rows.offsets == {"naive": [2.0, -1.0], "pairwise": [0.0, 0.0]}
    # The gap at rank 2 reaches document 1, outside the top shown.
    assert rows.gaps == [0.25 / math.ulp(0.75), 0.25 / math.ulp(0.5)]
    whole = in_ulps(scores, np.array([2, 0, 1, 3], dtype=np.int32))
    assert whole.gaps[2] == 2.0**52 and math.isnan(whole.gaps[3])  # the last document has no next one
    assert whole.offsets["naive"][2:] == [0.0, 0.0]


@pytest.fixture(scope="module")
def results():
    from vandrel.corpus import Document, fit
    from vandrel.evaluation import Evaluator, Settings
    from vandrel.queries import encode

    texts = ["apple pie with apples", "pear tart", "apple cider and apple juice", "diesel engine", "apple pear"]
    corpus = fit([Document(f"d{i}", ".", text) for i, text in enumerate(texts)])
    settings = Settings(k=3)
    evaluator = Evaluator(corpus, settings)
    return settings, [evaluator.evaluate(n, encode(corpus, q)) for n, q in enumerate(["apple", "pear tart"], 1)]


def test_a_figures_legend_lies_above_its_axes_clear_of_every_bar(results, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from vandrel import plot

    drawn = []
    monkeypatch.setattr(plot, "_save", lambda fig: drawn.append(fig))
    settings, evaluated = results
    plot.plot_summary(evaluated, settings)
    (fig,) = drawn
    fig.canvas.draw()
    (ax,) = fig.axes
    legend, box = ax.get_legend().get_window_extent(), ax.get_window_extent()
    assert legend.y0 >= box.y1
    assert legend.y1 <= fig.texts[0].get_window_extent().y0  # and below the title

    # A query's figure, with two rows of legend under the title; the rank
    # labels are the widest the figure gives room for.
    figure = plot.QueryFigure(3, ["naive", "neumaier", "pairwise"], settings, 3)
    layout = figure.layout([f"{r}. " + "W" * 48 for r in (1, 2, 3)], 2)
    assert layout.title.bottom <= layout.legend.top < layout.legend.bottom <= layout.axes.top
    assert 0 < layout.axes.left < layout.axes.right < figure.size[0]
    assert layout.axes.bottom < figure.size[1]


# ---------------------------------------------------------------------------
# Runs of many queries, named by their ids.

WORDS = ["apple", "pear", "tart", "cider", "engine", "diesel", "juice", "recipe", "green", "plum"]


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    """A TSV collection of one file, and queries whose ids are not their places."""
    root = tmp_path_factory.mktemp("collection")
    rng = random.Random(33)
    (root / "c.tsv").write_text("".join(f"d{i}\t{' '.join(rng.choices(WORDS, k=rng.randint(3, 12)))}\n"
                                        for i in range(9)))
    return root


def _queries(root, name, ids):
    rng = random.Random(len(ids))
    (root / name).write_text("".join(f"{qid}\t{' '.join(rng.choices(WORDS + ['zzz'], k=3))}\n" for qid in ids))
    return name


def _main(root, monkeypatch, capsys, *args):
    from vandrel.cli import main

    monkeypatch.chdir(root)
    status = main([*map(str, args)])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    return captured


@pytest.mark.parametrize("position, count, qid, name", [
    (1, 9, "79", "q1-79.png"),
    (7, 225, "PLAIN-1234", "q007-PLAIN-1234.png"),
    (100, 225, "a/b c", "q100-a-b-c.png"),
    (3, 12, "../..", "q03-query.png"),  # nothing of it is safe in a name
])
def test_a_query_plots_file_is_named_by_its_id_after_its_place(position, count, qid, name):
    from vandrel.plot import query_file_name

    assert query_file_name(position, count, qid) == name


def test_the_report_the_plots_and_verify_name_each_query_by_its_id(collection, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    from vandrel import plot

    ids = [str(100 + 7 * n) for n in range(11)] + ["x/y:z"]
    queries = _queries(collection, "named.tsv", ids)
    out = _main(collection, monkeypatch, capsys, "--corpus", "c.tsv", "--queries", queries, "-k", 3,
                "--out", "named.json", "--plot", "named", "--per-query").out
    assert sorted(p.name for p in (collection / "named").iterdir()) == sorted(
        [f"q{n:02d}-{qid}.png" for n, qid in enumerate(ids[:-1], 1)] + ["q12-x-y-z.png", "summary.png"])
    assert all(plot.KIND.recognise(png) for png in (collection / "named").iterdir())
    assert "── Query 107 (2/12): “" in out and "── Query x/y:z (12/12): “" in out
    m = json.loads((collection / "named.json").read_text())
    smallest = m["summary"]["smallest_boundary_margin"]
    assert f" (query {ids[smallest['query'] - 1]})\n" in out  # the record keeps its place
    # The default report's rows name them too.
    rows = _main(collection, monkeypatch, capsys, "--corpus", "c.tsv", "--queries", queries, "-k", 3,
                 "--out", "named.json").out
    listed = rows[rows.index("── The queries that differ most"):rows.index("── Summary")].splitlines()[2:-1]
    assert listed and all(row.split()[0] in ids for row in listed)

    m["queries"][1]["top_k"][0]["score"] = 0.5
    (collection / "edited.json").write_text(json.dumps(m))
    from vandrel.cli import main

    assert main(["--verify", "edited.json"]) == 1
    assert "  queries[1].top_k[0].score  (query 107: “" in capsys.readouterr().out


def test_plots_are_drawn_after_the_evaluation_as_their_own_phase(collection, monkeypatch, capsys):
    """Their time is booked as plotting, and the progress bar shows them."""
    pytest.importorskip("matplotlib")
    import io
    import time

    from vandrel import plot

    written = plot._png

    def slow(image):
        time.sleep(0.5)
        return written(image)

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(plot, "_png", slow)
    monkeypatch.setattr(sys, "stderr", Terminal())
    queries = _queries(collection, "three.tsv", ["a", "b", "c"])
    _main(collection, monkeypatch, capsys, "--corpus", "c.tsv", "--queries", queries, "--out", "three.json",
          "--plot", "three")
    bar = sys.stderr.getvalue()
    t = json.loads((collection / "three.json").read_text())["timings_seconds"]
    assert t["plotting"] >= 2.0 > t["evaluation"]  # three queries' figures and the summary's
    assert "plotting   [##########----" in bar and "plotting   [##############################] 3/3" in bar


def _runs(folder, queries):
    """Two runs of many queries that differ in ranks, ties and scores, A's rank
    column not its ranks (a note), and qrels under which their measures change."""
    rng = random.Random(10)
    a, b, qrels = [], [], []
    for q in range(1, queries + 1):
        docs = [f"doc-{q}-{d}" for d in range(20)]
        scores = sorted((round(rng.random(), 2) for _ in docs), reverse=True)
        a += [f"{q} Q0 {d} 0 {s} runA\n" for d, s in zip(docs, scores)]
        qrels += [f"{q} 0 {d} {rng.choice([0, 1, 2])}\n" for d in rng.sample(docs, 6)]
        if q % 3:
            i, j = rng.randrange(10), rng.randrange(10, 20)
            docs[i], docs[j] = docs[j], docs[i]
        b += [f"{q} Q0 {d} {r} {s + (1e-9 if q % 4 == 0 else 0)} runB\n" for r, (d, s) in enumerate(zip(docs, scores), 1)]
    for name, lines in (("a.run", a), ("b.run", b), ("judged.qrels", qrels)):
        (folder / name).write_text("".join(lines))


@pytest.mark.parametrize("command", ["evaluation", "compare"])
def test_a_report_of_many_queries_keeps_to_a_page_and_per_query_prints_every_one(collection, monkeypatch, capsys,
                                                                                command):
    from vandrel.cli import main

    many = 120
    _runs(collection, many)
    if command == "evaluation":
        (collection / "many.qrels").write_text("".join(f"{q} 0 d{q % 9} {q % 3}\n" for q in range(1, many + 1)))
        args = ["--corpus", "c.tsv", "--queries", _queries(collection, "many.tsv", [str(q) for q in range(1, many + 1)]),
                "--out", "many.json", "--runs", "many", "--qrels", "many.qrels", "-k", 3]
        every = "── Query "
    else:
        args = ["compare", "a.run", "b.run", "--qrels", "judged.qrels"]
        every = "   "  # a row under the table's heads begins with the query's id
    monkeypatch.chdir(collection)
    assert main([*map(str, args)]) in (0, 1)
    page = capsys.readouterr().out.splitlines()
    assert len(page) <= LINES and max(map(len, page)) <= 100
    assert main([*map(str, args), "--per-query", "--force"]) in (0, 1)
    lines = capsys.readouterr().out.splitlines()
    if command == "evaluation":
        assert sum(line.startswith(every) for line in lines) == many
    else:
        table = lines[lines.index(next(line for line in lines if line.startswith("   query "))) + 1:]
        assert [row.split()[0] for row in table[:many]] == [str(q) for q in range(1, many + 1)]
    assert max(map(len, lines)) <= 100


def test_compare_shows_a_b_and_the_difference_with_a_tie_range_only_where_it_shows(tmp_path, capsys):
    """Query 1: A ranks its relevant document last of a tie at ranks 20000 and
    20001, whose reciprocal ranks print alike; B ranks it first. Query 2: B ties
    it with another, which its order puts first."""
    from vandrel.cli import main

    a = [f"1 Q0 d{i} {i} {1 - i * 1e-5} a\n" for i in range(19999)] + ["1 Q0 tie 0 0.0001 a\n",
                                                                          "1 Q0 rel 0 0.0001 a\n"]
    b = ["1 Q0 rel 1 2 b\n"] + [line.replace(" a\n", " b\n") for line in a[:-1]]
    a += ["2 Q0 rel 1 0.9 a\n", "2 Q0 other 2 0.5 a\n"]
    b += ["2 Q0 other 1 0.5 b\n", "2 Q0 rel 2 0.5 b\n"]
    for name, lines in (("a.run", a), ("b.run", b), ("q.qrels", ["1 0 rel 1\n", "2 0 rel 1\n"])):
        (tmp_path / name).write_text("".join(lines))
    assert main(["compare", str(tmp_path / "a.run"), str(tmp_path / "b.run"), "--qrels", str(tmp_path / "q.qrels")]) == 1
    out = capsys.readouterr().out
    assert ("   query      measure  A (ties)                  B (ties)                  B − A\n"
            "   1          nDCG@10  0                         1                         +1\n") in out
    assert "   1          RR       5e-05                     1                         +1\n" in out
    assert "   2          RR       1                         0.5 (0.5–1)               -0.5 ≈\n" in out


# ---------------------------------------------------------------------------
# What a command loads, and how the summary words it.

PROBE = """
import contextlib, io, sys
from vandrel.cli import main
with contextlib.redirect_stdout(io.StringIO()):
    try:
        main(sys.argv[1:])
    except SystemExit:
        pass
print(" ".join(sorted(name for name in sys.modules if name.split(".")[0] in ("sklearn", "scipy", "distributed")
                      or name in ("vandrel.sharded", "vandrel.shards"))))
"""


@pytest.mark.parametrize("args, loads", [
    (["--help"], ""),
    (["compare", "a.run", "b.run"], ""),
    # An evaluation fits with scikit-learn, which brings SciPy: not the cluster's modules.
    (["--corpus", "c.tsv", "--queries", "three.tsv", "--out", "probe.json"], "sklearn"),
])
def test_a_command_loads_only_what_it_needs(collection, args, loads):
    _runs(collection, 3)
    _queries(collection, "three.tsv", ["a", "b", "c"])
    proc = subprocess.run([sys.executable, "-c", PROBE, *args], cwd=collection, capture_output=True, text=True,
                          timeout=300)
    loaded = proc.stdout.split()
    assert not any(name.startswith(("vandrel.shard", "distributed")) for name in loaded), loaded
    assert any(name.startswith("sklearn") for name in loaded) == (loads == "sklearn")
    assert (any(name.startswith("scipy") for name in loaded)) == (loads == "sklearn")


def test_the_summary_counts_one_file_and_says_once_that_the_cross_check_is_not_run(collection, monkeypatch, capsys):
    queries = _queries(collection, "three.tsv", ["a", "b", "c"])
    out = _main(collection, monkeypatch, capsys, "--corpus", "c.tsv", "--queries", queries, "--out", "one.json",
                "--algorithms", "taat").out
    assert "   corpus: 1 file, none skipped\n" in out
    assert "   TAAT/DAAT cross-check: not run (one traversal computed)\n" in out
