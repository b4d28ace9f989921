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
