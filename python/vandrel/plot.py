"""One PNG per query: the sorted scores, the top-k boundary and the tie chains."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

from vandrel.errors import InputError, MissingExtra
from vandrel.evaluation import QueryResult, Settings


def _pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise MissingExtra("--plot", "matplotlib", "plot") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def file_name(result: QueryResult) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", result.query.text.lower()).strip("-")[:48].rstrip("-")
    return f"q{result.number:02d}-{slug or 'query'}.png"


def plot_query(result: QueryResult, settings: Settings, folder: Path) -> Path:
    plt = _pyplot()
    scores = result.sorted_scores
    n = len(scores)
    # Enough ranks to see the boundary and what follows it, not the long tail.
    shown = min(n, max(4 * settings.k, 40))
    ranks = range(1, shown + 1)

    fig, ax = plt.subplots(figsize=(9, 4.8), dpi=110)
    shaded = 0
    for lo, hi in result.chains:
        if hi - lo >= 2 and lo < shown:
            # Two shades in turn, so that chains that touch stay apart.
            ax.axvspan(lo + 0.5, min(hi, shown) + 0.5, color="tab:orange", alpha=(0.25, 0.14)[shaded % 2],
                       lw=0, label=f"tie chain (tau = {settings.tau:g})" if shaded == 0 else None)
            shaded += 1
    ax.plot(ranks, scores[:shown], marker="o", ms=3.5, lw=1.2, color="tab:blue", label="score")
    if result.m < n:
        ax.axvline(result.m + 0.5, color="tab:red", ls="--", lw=1.2, label=f"top-{result.m} boundary")
        if result.boundary.defined:
            ax.annotate(
                f"margin {result.boundary.value:.3g}",
                xy=(result.m + 0.5, scores[result.m]),
                xytext=(8, 12),
                textcoords="offset points",
                color="tab:red",
                fontsize=8,
            )
    ax.set_xlim(0.5, shown + 0.5)
    ax.set_xlabel(f"rank (first {shown} of {n} documents)")
    ax.set_ylabel(f"cosine score ({settings.policy}, {settings.algorithm})")
    title = result.query.text if len(result.query.text) <= 70 else result.query.text[:69] + "…"
    ax.set_title(f"Query {result.number}: {title}", fontsize=11)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()

    path = folder / file_name(result)
    try:
        fig.savefig(path)
    except OSError as e:
        raise InputError(f"cannot write plot {path}: {e.strerror or e}") from None
    finally:
        plt.close(fig)
    return path


def prepare(folder: Path) -> None:
    _pyplot()
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise InputError(f"cannot create plot folder {folder}: {e.strerror or e}") from None
