"""What the report and the figures show of a run, apart from running the command."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vandrel.report import fit_apart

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


@pytest.mark.parametrize("figure", ["summary", "query"])
def test_a_figures_legend_lies_above_its_axes_clear_of_every_bar(results, tmp_path, monkeypatch, figure):
    pytest.importorskip("matplotlib")
    from vandrel import plot

    drawn = []
    monkeypatch.setattr(plot, "_save", lambda plt, fig: drawn.append(fig))
    settings, evaluated = results
    if figure == "summary":
        plot.plot_summary(evaluated, settings)
    else:
        plot.plot_query(evaluated[0], settings, [f"d{i}" for i in range(5)])
    (fig,) = drawn
    fig.canvas.draw()
    (ax,) = fig.axes
    legend, box = ax.get_legend().get_window_extent(), ax.get_window_extent()
    assert legend.y0 >= box.y1
    assert legend.y1 <= fig.texts[0].get_window_extent().y0  # and below the title
