"""The plots of a run: one PNG per query, with how far each policy's scores of
the top k lie from exact's beside the gaps between them, and one summary of how
many queries change their top k per policy."""

from __future__ import annotations

import io
import math
import re
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn
from vandrel import outputs
from vandrel.errors import MissingExtra
from vandrel.evaluation import BASELINE, QueryResult, Settings


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise MissingExtra("--plot", "matplotlib", "plot") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def file_name(result: QueryResult) -> str:
    return query_file_name(result.number, result.query.text)


def query_file_name(number: int, text: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")[:48].rstrip("-")
    return f"q{number:02d}-{slug or 'query'}.png"


#: The most ranks a query's figure shows; a longer top k is cut there.
MOST_RANKS = 30
#: One per policy; red is kept for the bars whose document differs from the baseline's.
_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:purple")
#: The file of the summary figure, beside the queries' files.
SUMMARY_FILE = "summary.png"


def _title(result: QueryResult) -> str:
    text = result.query.text if len(result.query.text) <= 70 else result.query.text[:69] + "…"
    return f"Query {result.number}: {text}"


#: The PNG text chunk every plot carries: the mark by which a later run knows
#: the file as one it may replace.
MARK = ("Software", "vandrel")
KIND = outputs.Kind("plot", "a plot vandrel drew", outputs.png_text(*MARK))


def _save(plt: Any, fig: Any) -> bytes:
    """The figure as PNG bytes, for the run to write where its claim on its outputs says."""
    image = io.BytesIO()
    try:
        fig.savefig(image, format="png", metadata=dict([MARK]))
    finally:
        plt.close(fig)
    return image.getvalue()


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


#: The colour of the gap bars, apart from the policies'.
_GAP_COLOUR = "0.7"


def plot_query(result: QueryResult, settings: Settings, titles: list[str]) -> bytes:
    """Rank by rank down the baseline's top: how far each other policy puts
    the document's score from the baseline's, beside the gap to the next
    document, both in units in the last place of the baseline's score (`in_ulps`).
    A rank where a policy ranks another document names it. Tie chains of the
    run's policy shade their rows. The PNG's bytes, for the file `file_name` names."""
    plt = _pyplot()
    if not result.query.terms:
        fig, ax = plt.subplots(figsize=(9, 2.4), dpi=110, layout="constrained")
        ax.axis("off")
        ax.set_title(_title(result), fontsize=11)
        ax.text(0.5, 0.45, "No term of this query is known to the corpus: every score is 0.0,\n"
                "and the order is the tie-breaks alone. Nothing to chart.", ha="center", va="center", fontsize=10)
        return _save(plt, fig)

    shown = min(result.m, MOST_RANKS)
    base = result.stability[BASELINE].top[:shown]
    rows = in_ulps({name: by_algorithm[settings.algorithm] for name, by_algorithm in result.scores.items()}, base)
    slots = len(rows.offsets) + 1  # a bar per other policy, and the gap's below them
    height = 0.8 / slots

    def bar_ys(slot: int) -> list[float]:
        return [r - 0.4 + height * (slot + 0.5) for r in range(shown)]

    fig, ax = plt.subplots(figsize=(10, 2.2 + 0.42 * shown), dpi=110, layout="constrained")
    for i, (lo, hi) in enumerate(result.groups_in_top(result.chains)):
        ax.axhspan(lo - 0.5, min(hi, shown) - 0.5, color="tab:orange", alpha=0.15, lw=0,
                   label=f"tie chain ({settings.policy}, tau = {settings.tau:g})" if i == 0 else None)
    named = False
    for j, (name, offsets) in enumerate(rows.offsets.items()):
        y = bar_ys(j)
        drawn = ax.barh(y, offsets, height=height * 0.9, label=f"{name} − {BASELINE}",
                        color=_COLOURS[j % len(_COLOURS)])
        ax.bar_label(drawn, [f"{v:+g}" if v else "0" for v in offsets], padding=2, fontsize=6)
        top = result.stability[name].top
        for r, bar in enumerate(drawn):
            if r < len(top) and top[r] != base[r]:
                bar.set_hatch("///")
                bar.set_edgecolor("tab:red")
                ax.annotate(f"{name} ranks {titles[top[r]][:40]}", xy=(0, y[r]), xytext=(24, 0),
                            textcoords="offset points", va="center", fontsize=7, color="tab:red")
                if not named:
                    bar.set_label(f"{name}: not {BASELINE}'s document at this rank")
                    named = True
    gaps = ax.barh(bar_ys(slots - 1), np.nan_to_num(rows.gaps), height=height * 0.9, color=_GAP_COLOUR,
                   label=f"gap to the next document ({BASELINE})")
    ax.bar_label(gaps, [f"{v:.3g}" if v == v else "last" for v in rows.gaps], padding=2, fontsize=6)
    ax.axvline(0, color="black", lw=0.8)
    ax.set_xscale("symlog", linthresh=1)
    # A decade's room beyond the longest bar each way, for its figure; and
    # the left edge at 0 when no policy lies below exact.
    drawn_values = [v for values in (*rows.offsets.values(), rows.gaps) for v in values if v == v]
    lowest, highest = min(drawn_values, default=0.0), max(drawn_values, default=1.0)
    ax.set_xlim(10 * lowest if lowest < 0 else 0, 10 * max(highest, 1.0))
    ax.set_yticks(range(shown))
    ax.set_yticklabels([f"{r + 1}. {titles[d][:48]}" for r, d in enumerate(base)], fontsize=8)
    ax.set_ylim(shown - 0.5, -0.5)
    ax.set_xlabel(f"units in the last place of {BASELINE}'s score ({settings.algorithm}; symmetric log scale)")
    ax.set_ylabel(f"rank: {BASELINE}'s documents" + (f" (first {shown} of {result.m})" if shown < result.m else ""))
    fig.suptitle(_title(result), fontsize=11)
    ax.grid(True, axis="x", alpha=0.3)
    ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncols=3, fontsize=7, frameon=False)
    return _save(plt, fig)


def plot_summary(results: list[QueryResult], settings: Settings) -> bytes:
    """How many queries change their top k under each policy, against the
    baseline's, beside how many change a score in its last bits. The PNG's
    bytes, for the file `SUMMARY_FILE`."""
    plt = _pyplot()
    names = list(results[0].stability) if results else []
    counts = {
        "scores not bit-identical": [sum(1 for r in results if r.stability[n].scores_differing) for n in names],
        "top k differs (order or documents)": [sum(1 for r in results if not r.stability[n].identical)
                                               for n in names],
        "top k holds other documents": [sum(1 for r in results if r.stability[n].sets_differ) for n in names],
    }
    fig, ax = plt.subplots(figsize=(8, 4.6), dpi=110, layout="constrained")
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
    return _save(plt, fig)


def require() -> None:
    """Fail before the run, where plotting would fail after it."""
    _pyplot()


def file_names(queries: list[str]) -> list[str]:
    """The files a run's plots are written to, in its --plot folder."""
    return [query_file_name(n, text) for n, text in enumerate(queries, 1)] + [SUMMARY_FILE]
