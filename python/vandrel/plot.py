"""The plots of a run: one PNG per query, with how far each policy's scores of
the top k lie from exact's beside the gaps between them, and one summary of how
many queries change their top k per policy.

A run draws a figure for each of its queries, hundreds of them on a test
collection, so the query figures are drawn straight onto an image with Pillow
(`QueryFigure`), in matplotlib's fonts, colours and proportions: matplotlib
lays out and renders its text glyph by glyph in Python, which made a query's
figure cost most of a second. The one summary figure is matplotlib's."""

from __future__ import annotations

import io
import math
import re
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn
from vandrel import outputs
from vandrel.errors import MissingExtra
from vandrel.evaluation import BASELINE, QueryResult, Settings


def _matplotlib() -> tuple[Any, Any]:
    """matplotlib's Figure and its Agg canvas, without pyplot, which a file
    written and forgotten has no use for."""
    try:
        # The package first: a submodule found loaded would not ask for it.
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingExtra("--plot", "matplotlib", "plot") from None
    return Figure, FigureCanvasAgg


def require() -> None:
    """Fail before the run, where plotting would fail after it."""
    _matplotlib()


# ---------------------------------------------------------------------------
# File names, titles and the files' mark.


def query_file_name(position: int, count: int, qid: str) -> str:
    """A query's file, named by its id after its place among the `count`
    queries, padded so that the files sort in the queries' order."""
    safe = re.sub(r"[^A-Za-z0-9_.-]+", "-", qid).strip("-.")[:48] or "query"
    return f"q{position:0{len(str(count))}d}-{safe}.png"


#: The file of the summary figure, beside the queries' files.
SUMMARY_FILE = "summary.png"


def file_names(ids: list[str]) -> list[str]:
    """The files a run's plots are written to, in its --plot folder."""
    return [query_file_name(n, len(ids), qid) for n, qid in enumerate(ids, 1)] + [SUMMARY_FILE]


def _title(qid: str, text: str) -> str:
    text = text if len(text) <= 70 else text[:69] + "…"
    return f"Query {qid}: {text}"


#: The PNG text chunk every plot carries: the mark by which a later run knows
#: the file as one it may replace.
MARK = ("Software", "vandrel")
KIND = outputs.Kind("plot", "a plot vandrel drew", outputs.png_text(*MARK))
#: zlib's level for the PNGs: the figures are flat colours, which the fastest
#: level packs nearly as well as the default one, in half its time.
PNG_COMPRESSION = 1
#: Dots per inch of every figure.
DPI = 110


def _png(image: Any) -> bytes:
    """The image as PNG bytes with the plots' mark, for the run to write where
    its claim on its outputs says."""
    from PIL import PngImagePlugin

    text = PngImagePlugin.PngInfo()
    text.add_text(*MARK)
    data = io.BytesIO()
    image.save(data, format="png", pnginfo=text, compress_level=PNG_COMPRESSION, dpi=(DPI, DPI))
    return data.getvalue()


def _save(fig: Any) -> bytes:
    """A matplotlib figure, drawn, as PNG bytes."""
    from PIL import Image

    fig.canvas.draw()
    # The figure is opaque: an alpha channel would only make the file larger.
    return _png(Image.fromarray(np.ascontiguousarray(np.asarray(fig.canvas.buffer_rgba())[..., :3])))


# ---------------------------------------------------------------------------
# What a query's figure shows.


#: The most ranks a query's figure shows; a longer top k is cut there.
MOST_RANKS = 30


@dataclass(frozen=True)
class UlpRows:
    """Rank by rank down the baseline's top, in units in the last place of the
    baseline's score at that rank: how far each other policy puts the same
    document from it, and the gap down to the next document's score, the
    margin such a difference has to cross to change the order."""

    offsets: dict[str, list[float]]  #: policy -> its score minus the baseline's, per rank
    gaps: list[float]  #: NaN at the last document of the corpus, which has no next one


def in_ulps(scores: dict[str, npt.NDArray[np.float64]], top: npt.NDArray[np.int32]) -> UlpRows:
    """`UlpRows` of the documents `top` ranks, under `scores`: policy -> every document's score."""
    baseline = scores[BASELINE]
    descending = vn.sorted_scores_desc(baseline)
    units = [math.ulp(float(baseline[d])) for d in top]
    offsets = {
        name: [(float(policy[d]) - float(baseline[d])) / unit for d, unit in zip(top, units)]
        for name, policy in scores.items()
        if name != BASELINE
    }
    gaps = [
        (float(descending[r]) - float(descending[r + 1])) / unit if r + 1 < len(descending) else math.nan
        for r, unit in enumerate(units)
    ]
    return UlpRows(offsets, gaps)


def shown_ranks(result: QueryResult) -> int:
    return min(result.m, MOST_RANKS)


def query_rows(result: QueryResult, settings: Settings) -> UlpRows | None:
    """What a query's figure needs of every document's score, taken while the
    run has them: None for a query with no known term, whose figure is a note."""
    if not result.query.terms:
        return None
    base = result.stability[BASELINE].top[:shown_ranks(result)]
    return in_ulps({name: by_algorithm[settings.algorithm] for name, by_algorithm in result.scores.items()}, base)


# ---------------------------------------------------------------------------
# The ulps axis: a symmetric log scale, linear within one unit of 0 and
# logarithmic beyond, as matplotlib's "symlog" with linthresh = 1.

_LINEAR = 1 / (1 - 1 / 10)
#: The most decades the axis marks; more are marked every second, third, ... one.
_MOST_TICKS = 20


def _symlog(x: float) -> float:
    return x * _LINEAR if abs(x) <= 1 else math.copysign(_LINEAR + math.log10(abs(x)), x)


def _decade(x: float) -> str:
    """A tick's mark: a power of ten with superscript digits, as matplotlib
    writes them."""
    if x == 0:
        return "0"
    superscript = str(round(math.log10(abs(x)))).translate(str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹"))
    return f"{'−' if x < 0 else ''}10{superscript}"


def _ticks(low: float, high: float) -> list[float]:
    """0 and the powers of ten, either sign, from `low` to `high`."""
    below = math.floor(math.log10(-low)) + 1 if low <= -1 else 0
    above = math.floor(math.log10(high)) + 1 if high >= 1 else 0
    stride = max((below + above + 1) // (_MOST_TICKS - 1), 1)
    return ([-(10.0**e) for e in range(below - 1, -1, -stride)] + [0.0]
            + [10.0**e for e in range(0, above, stride)])


# ---------------------------------------------------------------------------
# A query's figure, drawn with Pillow.

#: matplotlib's colours: one per policy, red for a bar whose document is not
#: the baseline's, grey for the gaps, and the light shades of the grid and of
#: a tie chain (orange at 15 % over white).
_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd")
_RED, _GAP, _GRID, _CHAIN, _INK = "#d62728", "#b3b3b3", "#e7e7e7", "#ffecdb", "black"
#: The columns of the legend.
_LEGEND_COLUMNS = 3


def _px(points: float) -> int:
    return round(points * DPI / 72)


@dataclass(frozen=True)
class Box:
    left: int
    top: int
    right: int
    bottom: int


@dataclass(frozen=True)
class Layout:
    """Where a query figure's parts lie, in pixels from the top left."""

    title: Box
    legend: Box
    axes: Box


class QueryFigure:
    """The figure of every query with known terms, for a run's `shown` ranks
    and its policies: a bar per other policy and rank for its distance from
    the baseline's score, and one for the gap to the next document."""

    def __init__(self, shown: int, policies: list[str], settings: Settings, ranked: int) -> None:
        from matplotlib import font_manager
        from PIL import ImageFont

        def font(points: float) -> Any:
            return ImageFont.truetype(font_manager.findfont("DejaVu Sans"), _px(points))

        self.fonts = {"title": font(11), "axis": font(10), "legend": font(7), "rank": font(8), "bar": font(6),
                      "note": font(7)}
        self.shown, self.policies, self.settings = shown, policies, settings
        self.size = (10 * DPI, round((2.2 + 0.42 * shown) * DPI))
        self.x_label = f"units in the last place of {BASELINE}'s score ({settings.algorithm}; symmetric log scale)"
        self.y_label = f"rank: {BASELINE}'s documents" + (f" (first {shown} of {ranked})" if shown < ranked else "")
        self.swatches = [(f"{name} − {BASELINE}", _COLOURS[j % len(_COLOURS)], False)
                         for j, name in enumerate(policies)] + [(f"gap to the next document ({BASELINE})", _GAP, False)]

    def layout(self, rank_labels: list[str], legend_rows: int) -> Layout:
        """The title at the top, the legend under it, and the axes as wide as
        the rank labels leave room for."""
        width, height = self.size
        title_height = self._height("title")
        title = Box(0, _px(6), width, _px(6) + title_height)
        row = round(self._height("legend") * 1.5)
        legend_top = title.bottom + _px(8)
        legend = Box(0, legend_top, width, legend_top + legend_rows * row)
        labels = max((self.fonts["rank"].getlength(label) for label in rank_labels), default=0.0)
        left = round(_px(6) + self._height("axis") + _px(4) + labels + _px(3.5 + 3.5))
        bottom = height - (_px(6) + self._height("axis") + _px(4) + self._height("axis") + _px(3.5 + 3.5))
        return Layout(title, legend, Box(left, legend.bottom + _px(6), width - _px(9), bottom))

    def _height(self, font: str) -> int:
        ascent, descent = self.fonts[font].getmetrics()
        return int(ascent + descent)

    def draw(self, result: QueryResult, rows: UlpRows, qid: str, titles: list[str]) -> Any:
        from PIL import Image, ImageDraw

        shown = self.shown
        base = result.stability[BASELINE].top[:shown]
        chains = [(lo, min(hi, shown)) for lo, hi in result.groups_in_top(result.chains)]
        others = [(slot, r, f"{name} ranks {titles[top[r]][:40]}")
                  for slot, name in enumerate(self.policies)
                  for top in [result.stability[name].top] for r in range(shown) if r < len(top) and top[r] != base[r]]
        swatches = [*([(f"tie chain ({self.settings.policy}, tau = {self.settings.tau:g})", _CHAIN, False)]
                      if chains else []), *self.swatches]
        if others:
            first = self.policies[others[0][0]]
            swatches.append((f"{first}: not {BASELINE}'s document at this rank",
                             _COLOURS[others[0][0] % len(_COLOURS)], True))
        rank_labels = [f"{r + 1}. {titles[d][:48]}" for r, d in enumerate(base)]
        layout = self.layout(rank_labels, math.ceil(len(swatches) / _LEGEND_COLUMNS))
        box = layout.axes

        image = Image.new("RGB", self.size, "white")
        pen = ImageDraw.Draw(image)
        # A decade's room beyond the longest bar each way, for its figure; and
        # the left edge at 0 when no policy lies below exact.
        drawn = [v for values in (*rows.offsets.values(), rows.gaps) for v in values if v == v]
        lowest, highest = min(drawn, default=0.0), max(drawn, default=1.0)
        low, high = _symlog(10 * lowest if lowest < 0 else 0), _symlog(10 * max(highest, 1.0))

        def x(value: float) -> float:
            return box.left + (_symlog(value) - low) / (high - low) * (box.right - box.left)

        def y(rank: float) -> float:  # rank 0 at the middle of the top row
            return box.top + (rank + 0.5) * (box.bottom - box.top) / shown

        for lo, hi in chains:
            pen.rectangle((box.left, y(lo - 0.5), box.right, y(hi - 0.5)), fill=_CHAIN)
        ticks = _ticks(10 * lowest if lowest < 0 else 0, 10 * max(highest, 1.0))
        for tick in ticks:
            pen.line((x(tick), box.top, x(tick), box.bottom), fill=_GRID, width=_px(0.8))

        slots = len(self.policies) + 1
        thick = 0.8 / slots
        # (slot, rank, length, its figure): the policies' bars, then the gaps'.
        bars = [(slot, r, value, f"{value:+g}" if value else "0")
                for slot, name in enumerate(self.policies) for r, value in enumerate(rows.offsets[name])]
        bars += [(slots - 1, r, 0.0, "last") if gap != gap else (slots - 1, r, gap, f"{gap:.3g}")
                 for r, gap in enumerate(rows.gaps)]
        hatched = {(slot, r) for slot, r, _ in others}
        for slot, r, value, label in bars:
            middle = y(r - 0.4 + thick * (slot + 0.5))
            half = thick * 0.45 * (box.bottom - box.top) / shown
            colour = _GAP if slot == slots - 1 else _COLOURS[slot % len(_COLOURS)]
            end = x(value)
            bar = (min(x(0), end), middle - half, max(x(0), end), middle + half)
            pen.rectangle(bar, fill=colour)
            if (slot, r) in hatched:
                self._hatch(image, bar)
            pen.text((end + (-_px(2) if value < 0 else _px(2)), middle), label, font=self.fonts["bar"], fill=_INK,
                     anchor="rm" if value < 0 else "lm")
        for slot, r, note in others:
            middle = y(r - 0.4 + thick * (slot + 0.5))
            pen.text((x(0) + _px(24), middle), note, font=self.fonts["note"], fill=_RED, anchor="lm")
        pen.line((x(0), box.top, x(0), box.bottom), fill=_INK, width=_px(0.8))
        pen.rectangle((box.left, box.top, box.right, box.bottom), outline=_INK, width=_px(0.8))

        tick = _px(3.5)
        for value in ticks:
            pen.line((x(value), box.bottom, x(value), box.bottom + tick), fill=_INK, width=_px(0.8))
            pen.text((x(value), box.bottom + 2 * tick), _decade(value), font=self.fonts["axis"], fill=_INK, anchor="ma")
        for r, label in enumerate(rank_labels):
            pen.line((box.left - tick, y(r), box.left, y(r)), fill=_INK, width=_px(0.8))
            pen.text((box.left - 2 * tick, y(r)), label, font=self.fonts["rank"], fill=_INK, anchor="rm")
        pen.text(((box.left + box.right) / 2, self.size[1] - _px(6)), self.x_label, font=self.fonts["axis"],
                 fill=_INK, anchor="md")
        self._y_label(image, (box.top + box.bottom) / 2)
        pen.text((self.size[0] / 2, layout.title.top), _title(qid, result.query.text), font=self.fonts["title"],
                 fill=_INK, anchor="ma")
        self._legend(pen, image, swatches, layout)
        return image

    def _hatch(self, image: Any, bar: tuple[float, float, float, float]) -> None:
        """matplotlib's "///" in red over a bar, and a red edge."""
        from PIL import Image, ImageColor, ImageDraw

        left, top, right, bottom = (round(v) for v in bar)
        width, height = right - left + 1, bottom - top + 1
        mask = Image.new("L", (width, height), 0)
        lines = ImageDraw.Draw(mask)
        step = _px(5)
        for start in range(-height, width + height, step):
            lines.line((start, height, start + height, 0), fill=255, width=1)
        lines.rectangle((0, 0, width - 1, height - 1), outline=255, width=1)
        image.paste(ImageColor.getrgb(_RED), (left, top), mask)

    def _y_label(self, image: Any, middle: float) -> None:
        """The rank axis's label, on its side at the left edge."""
        from PIL import Image, ImageDraw

        font = self.fonts["axis"]
        width, height = round(font.getlength(self.y_label)) + 2, self._height("axis")
        label = Image.new("L", (width, height), 0)
        ImageDraw.Draw(label).text((0, 0), self.y_label, font=font, fill=255)
        upright = label.rotate(90, expand=True)
        image.paste((0, 0, 0), (_px(6), round(middle - upright.size[1] / 2)), upright)

    def _legend(self, pen: Any, image: Any, swatches: list[tuple[str, str, bool]], layout: Layout) -> None:
        """The legend in columns filled one after the other, as matplotlib's
        with ncols, centred over the axes."""
        font, em = self.fonts["legend"], _px(7)
        rows = math.ceil(len(swatches) / _LEGEND_COLUMNS)
        # The first columns take one entry more, as NumPy's array_split deals them.
        ends = np.cumsum([len(part) for part in np.array_split(np.arange(len(swatches)), _LEGEND_COLUMNS)])
        columns = [swatches[lo:hi] for lo, hi in zip([0, *ends[:-1]], ends) if hi > lo]
        handle, pad, spacing = 2 * em, round(0.8 * em), 2 * em
        widths = [handle + pad + round(max(font.getlength(name) for name, _, _ in column)) for column in columns]
        left = round((layout.axes.left + layout.axes.right - sum(widths) - spacing * (len(columns) - 1)) / 2)
        row = (layout.legend.bottom - layout.legend.top) / rows
        for column, width in zip(columns, widths):
            for i, (name, colour, hatched) in enumerate(column):
                middle = layout.legend.top + (i + 0.5) * row
                swatch = (left, middle - 0.35 * em, left + handle, middle + 0.35 * em)
                pen.rectangle(swatch, fill=colour)
                if hatched:
                    self._hatch(image, swatch)
                pen.text((left + handle + pad, middle), name, font=font, fill=_INK, anchor="lm")
            left += width + spacing


def _no_terms_figure(qid: str, text: str) -> Any:
    """The note of a query with no known term."""
    from matplotlib import font_manager
    from PIL import Image, ImageDraw, ImageFont

    font = font_manager.findfont("DejaVu Sans")
    image = Image.new("RGB", (9 * DPI, round(2.4 * DPI)), "white")
    pen = ImageDraw.Draw(image)
    pen.text((image.size[0] / 2, _px(6)), _title(qid, text), font=ImageFont.truetype(font, _px(11)), fill=_INK,
             anchor="ma")
    pen.multiline_text((image.size[0] / 2, image.size[1] * 0.55), "No term of this query is known to the corpus: "
                       "every score is 0.0,\nand the order is the tie-breaks alone. Nothing to chart.",
                       font=ImageFont.truetype(font, _px(10)), fill=_INK, anchor="mm", align="center")
    return image


def plot_queries(
    results: list[QueryResult],
    rows: list[UlpRows | None],
    ids: list[str],
    settings: Settings,
    folder: Path,
    titles: list[str],
    track: Callable[[int, int], None],
    out: outputs.Claim,
) -> None:
    """Each query's figure (`query_rows` gave its `rows`), written in `folder`
    through the run's claim on its outputs (`out`), rank by rank down
    the baseline's top: how far each other policy puts the document's score
    from the baseline's, beside the gap to the next document, both in units in
    the last place of the baseline's score (`in_ulps`). A rank where a policy
    ranks another document names it. Tie chains of the run's policy shade
    their rows."""
    figures: dict[int, QueryFigure] = {}
    for n, (result, its_rows, qid) in enumerate(zip(results, rows, ids), 1):
        path = folder / query_file_name(n, len(ids), qid)
        if its_rows is None:
            out.write(path, _png(_no_terms_figure(qid, result.query.text)))
        else:
            shown = shown_ranks(result)
            if shown not in figures:
                figures[shown] = QueryFigure(shown, list(its_rows.offsets), settings, result.m)
            out.write(path, _png(figures[shown].draw(result, its_rows, qid, titles)))
        track(n, len(results))


def plot_summary(results: list[QueryResult], settings: Settings) -> bytes:
    """How many queries change their top k under each policy, against the
    baseline's, beside how many change a score in its last bits. The PNG's
    bytes, for the file `SUMMARY_FILE`."""
    Figure, Canvas = _matplotlib()
    names = list(results[0].stability) if results else []
    counts = {
        "scores not bit-identical": [sum(1 for r in results if r.stability[n].scores_differing) for n in names],
        "top k differs (order or documents)": [sum(1 for r in results if not r.stability[n].identical)
                                               for n in names],
        "top k holds other documents": [sum(1 for r in results if r.stability[n].sets_differ) for n in names],
    }
    fig = Figure(figsize=(8, 4.6), dpi=DPI, layout="constrained")
    Canvas(fig)
    ax = fig.add_subplot()
    x = range(len(names))
    for j, (label, values) in enumerate(counts.items()):
        bars = ax.bar([i + 0.27 * (j - 1) for i in x], values, width=0.27, label=label, color=_COLOURS[j])
        ax.bar_label(bars, fontsize=8)
    ax.set_xticks(list(x))
    ax.set_xticklabels(names)
    ax.set_xlabel("reduction policy")
    ax.set_ylabel("queries")
    ax.set_ylim(0, max(len(results), 1) * 1.15)
    ax.yaxis.get_major_locator().set_params(integer=True)
    depth = results[0].m if results else settings.k
    fig.suptitle(f"What changes against {BASELINE}, per policy ({len(results)} queries, top {depth})", fontsize=11)
    # Above the axes, where no bar or count can lie under it.
    ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncols=len(counts), fontsize=8, frameon=False)
    return _save(fig)
