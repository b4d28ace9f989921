"""The plots of a run: one PNG per query, with the top k of every policy side by
side, and one summary of how many queries change their top k per policy."""

from __future__ import annotations

import io
import re
from pathlib import Path
from typing import Any

from vandrel import outputs, textfiles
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


def _save(plt: Any, fig: Any, path: Path) -> Path:
    fig.tight_layout()
    image = io.BytesIO()
    try:
        fig.savefig(image, format="png", metadata=dict([MARK]))
    finally:
        plt.close(fig)
    textfiles.write_bytes(path, image.getvalue(), "plot")
    return path


def plot_query(result: QueryResult, settings: Settings, folder: Path, titles: list[str]) -> Path:
    """The top scores of every policy side by side, rank by rank, on the rows of
    the baseline's documents; a bar whose document is not the baseline's at that
    rank is hatched and names its document. Tie chains of the run's policy shade
    their rows."""
    plt = _pyplot()
    path = folder / file_name(result)
    if not result.query.terms:
        fig, ax = plt.subplots(figsize=(9, 2.4), dpi=110)
        ax.axis("off")
        ax.set_title(_title(result), fontsize=11)
        ax.text(0.5, 0.45, "No term of this query is known to the corpus: every score is 0.0,\n"
                "and the order is the tie-breaks alone. Nothing to chart.", ha="center", va="center", fontsize=10)
        return _save(plt, fig, path)

    shown = min(result.m, MOST_RANKS)
    base = result.stability[BASELINE].top
    names = list(result.stability)
    height = 0.8 / len(names)
    fig, ax = plt.subplots(figsize=(10, 1.6 + 0.42 * shown), dpi=110)
    shaded = 0
    for lo, hi in result.groups_in_top(result.chains):
        ax.axhspan(lo - 0.5, min(hi, shown) - 0.5, color="tab:orange", alpha=0.15, lw=0,
                   label=f"tie chain ({settings.policy}, tau = {settings.tau:g})" if shaded == 0 else None)
        shaded += 1
    differ_label = True
    for j, name in enumerate(names):
        top = result.stability[name].top[:shown]
        scores = result.scores[name][settings.algorithm][top]
        y = [r - 0.4 + height * (j + 0.5) for r in range(len(top))]
        bars = ax.barh(y, scores, height=height * 0.9, label=name, color=_COLOURS[j % len(_COLOURS)])
        for r, (bar, doc) in enumerate(zip(bars, top)):
            if doc != base[r]:
                bar.set_hatch("///")
                bar.set_edgecolor("tab:red")
                ax.annotate(f"{name}: {titles[doc][:40]}", xy=(bar.get_width(), y[r]), xytext=(4, 0),
                            textcoords="offset points", va="center", fontsize=7, color="tab:red")
                if differ_label:
                    bar.set_label(f"not {BASELINE}'s document at this rank")
                    differ_label = False
    ax.set_yticks(range(shown))
    ax.set_yticklabels([f"{r + 1}. {titles[d][:48]}" for r, d in enumerate(base[:shown])], fontsize=8)
    ax.set_ylim(shown - 0.5, -0.5)
    ax.set_xlabel(f"cosine score ({settings.algorithm})")
    ax.set_ylabel(f"rank: {BASELINE}'s documents" + (f" (first {shown} of {result.m})" if shown < result.m else ""))
    ax.set_title(_title(result), fontsize=11)
    ax.grid(True, axis="x", alpha=0.3)
    ax.legend(loc="lower right", fontsize=7)
    return _save(plt, fig, path)


def plot_summary(results: list[QueryResult], settings: Settings, folder: Path) -> Path:
    """How many queries change their top k under each policy, against the
    baseline's, beside how many change a score in its last bits."""
    plt = _pyplot()
    names = list(results[0].stability) if results else []
    counts = {
        "scores not bit-identical": [sum(1 for r in results if r.stability[n].scores_differing) for n in names],
        "top k differs (order or documents)": [sum(1 for r in results if not r.stability[n].identical)
                                               for n in names],
        "top k holds other documents": [sum(1 for r in results if r.stability[n].sets_differ) for n in names],
    }
    fig, ax = plt.subplots(figsize=(8, 4.2), dpi=110)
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
    ax.set_title(f"What changes against {BASELINE}, per policy ({len(results)} queries, top {settings.k})", fontsize=11)
    ax.legend(loc="upper left", fontsize=8)
    return _save(plt, fig, folder / SUMMARY_FILE)


def require() -> None:
    """Fail before the run, where plotting would fail after it."""
    _pyplot()


def file_names(queries: list[str]) -> list[str]:
    """The files a run's plots are written to, in its --plot folder."""
    return [query_file_name(n, text) for n, text in enumerate(queries, 1)] + [SUMMARY_FILE]
