"""The terminal side of a run: the report on stdout and the progress bar on stderr."""

from __future__ import annotations

import shutil
import sys
import time
from collections.abc import Callable
from typing import Any, TextIO

from vandrel.corpus import SKIPPED, CorpusSource, FittedCorpus
from vandrel.evaluation import BASELINE, Margin, QueryResult, Settings
from vandrel.manifest import FP_PROBES, fp_ok


class Progress:
    """A one-line progress bar, drawn only when the stream is a terminal."""

    def __init__(self, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self._drawn = 0
        self._label = ""
        self._last = 0.0

    def tracker(self, label: str) -> Callable[[int, int], None]:
        return lambda done, total: self.draw(label, done, total)

    def draw(self, label: str, done: int, total: int) -> None:
        now = time.monotonic()
        if not self.enabled or (label == self._label and done < total and now - self._last < 0.05):
            return
        self._label, self._last = label, now
        width = 30
        filled = width * done // max(total, 1)
        line = f"{label:<10} [{'#' * filled}{'-' * (width - filled)}] {done}/{total}"
        self.stream.write("\r" + line.ljust(self._drawn))
        self.stream.flush()
        self._drawn = len(line)

    def clear(self) -> None:
        if self.enabled and self._drawn:
            self.stream.write("\r" + " " * self._drawn + "\r")
            self.stream.flush()
            self._drawn = 0


def _columns() -> int:
    return max(60, shutil.get_terminal_size((100, 24)).columns)


def _fit(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(1, width - 1)] + "…"


def _g(x: float) -> str:
    return "0 (a tie)" if x == 0.0 else f"{x:.6g}"


def _margin(m: Margin, what: str) -> str:
    return _g(m.value) if m.defined else f"undefined ({what})"


def _fp(state: dict[str, Any]) -> str:
    return "ok" if state["mask"] == 0 else f"{state['description']} (fp_selftest() = {state['mask']})"


def corpus_label(source: CorpusSource) -> str:
    if source.kind == "stdlib":
        return f"Python {source.python} standard library docstrings"
    return f"text files under {source.path}"


def _fp_verdict(fp: dict[str, Any]) -> str:
    states = "; ".join(f"{when.replace('_', ' ')}: {_fp(fp[when])}" for when in FP_PROBES if when in fp)
    if not fp_ok(fp):
        return f"NOT OK ({states})"
    if "after_repair" in fp:
        return f"ok after --repair-fp ({states})"
    return "ok before and after the run"


def header(manifest: dict[str, Any], corpus_label: str) -> str:
    b = manifest["build_info"]
    env = manifest["environment"]
    c = manifest["corpus"]
    p = manifest["parameters"]
    fp = manifest["fp_environment"]
    build = ", ".join(str(x) for x in (b.get("git_sha"), b.get("compiler_id"), b.get("compiler_ver"), b.get("build_type")) if x)
    lines = [
        f"vandrel · _vandrel_native {b.get('version')} ({build}) · Python {env['python']}",
        f"corpus   {corpus_label}: {c['n_documents']} documents, {c['n_terms']} terms, "
        f"{c['nnz']} weights · sha256 {c['sha256'][:16]}",
        f"run      policy {p['policy']} · algorithm {p['algorithm']} · k {p['k']} · selection {p['selection']}"
        f" · tau {float(p['tau']):g} · ties broken by {', '.join(p['tie_breaks'])}",
        f"fp       before: {_fp(fp['before'])} · after: {_fp(fp['after'])}"
        + (" · repaired with fp_restore_subnormals()" if fp["repaired"] else ""),
    ]
    return "\n".join(lines)


def query_table(result: QueryResult, corpus: FittedCorpus, settings: Settings, total: int) -> str:
    width = _columns()
    q = result.query
    out = [f"── Query {result.number}/{total}: “{q.text}”"]
    known = " ".join(q.terms) if q.terms else "(none)"
    line = f"   terms: {known}"
    if q.unknown:
        line += f" · unknown, skipped: {' '.join(q.unknown)}"
    if q.dropped:
        line += f" · dropped by the tokenizer: {' '.join(q.dropped)}"
    out.append(line)

    failed = {name: c for name, c in result.cross_check.items() if c.mismatches_on_shared}
    if failed:
        detail = ", ".join(f"{name} {c.mismatches_on_shared}" for name, c in failed.items())
        out.append(f"   CROSS-CHECK FAILED: TAAT and DAAT differ on documents sharing a term ({detail})")
    elif q.terms:
        out.append(
            f"   {result.shared} documents share a term; TAAT and DAAT agree on them bit for bit under every policy"
        )
    else:
        out.append("   no known terms: every score is 0.0 and the order is the tie-breaks alone")
    elsewhere = {name: c.differing_elsewhere for name, c in result.cross_check.items() if c.differing_elsewhere}
    if elsewhere:
        out.append(
            "   DAAT differs from TAAT's 0.0 on documents sharing no term (a NaN norm): "
            + ", ".join(f"{n} {v}" for n, v in elsewhere.items())
        )

    # Tie chains of two or more that reach into the top k get a letter; '+' marks
    # the one that runs on past the boundary.
    labels: dict[int, str] = {}
    boundary = result.boundary_chain()
    for i, (lo, hi) in enumerate(result.groups_in_top(result.chains)):
        mark = chr(ord("a") + i % 26) + ("+" if (lo, hi) == boundary else "")
        for pos in range(lo, min(hi, result.m)):
            labels[pos] = mark
    out.append("")
    out.append(f"   {'rank':>5}  {'score':<23} {'tie':<4} title")
    for r, d in enumerate(result.top):
        title = _fit(corpus.documents[d].title, width - 40)
        out.append(f"   {r + 1:>5}  {float(result.sorted_scores[r])!r:<23} {labels.get(r, ''):<4} {title}")
    out.append("")

    k = settings.k
    out.append(
        f"   boundary margin at k={k}: {_margin(result.boundary, 'no score below the top k')}"
        f" · smallest gap inside the top {result.min_gap.k_effective}: "
        f"{_margin(result.min_gap, 'fewer than two documents')}"
    )
    in_top = result.groups_in_top(result.chains)
    ties = f"   ties at tau={settings.tau:g}: "
    if in_top:
        ties += f"{len(in_top)} chain(s) of two or more in the top {result.m}"
    else:
        ties += f"no ties in the top {result.m}"
    longest_chain = max((hi - lo for lo, hi in result.chains), default=0)
    longest_clique = max((hi - lo for lo, hi in result.cliques), default=0)
    ties += (
        f" · over all scores: longest chain {longest_chain}, longest clique {longest_clique},"
        f" inflation {result.inflation:.3g}"
    )
    unscored = len(result.sorted_scores) - result.shared
    if unscored >= 2:
        ties += f" ({unscored} documents share no term and tie at 0.0)"
    out.append(ties)
    if boundary:
        lo, hi = boundary
        out.append(
            f"   ranks {lo + 1}-{hi} tie across the boundary: which of them make the top {k} "
            "is decided by the tie-breaks"
        )

    parts = []
    for name, st in result.stability.items():
        if st.identical:
            parts.append(f"{name} =")
        else:
            kendall = "n/a" if st.kendall_intersection != st.kendall_intersection else f"{st.kendall_intersection:.3g}"
            parts.append(
                f"{name} ≠ (fks {st.fks:.3g}, jaccard {st.jaccard:.3g}, swapped {st.swapped}, kendall {kendall})"
            )
    out.append(f"   stability of the top {result.m} against {BASELINE}: " + " · ".join(parts))
    off = {name: st.scores_differing for name, st in result.stability.items() if st.scores_differing}
    if off:
        out.append(
            f"   scores not bit-identical to {BASELINE}'s: "
            + ", ".join(f"{name} {n} document(s)" for name, n in off.items())
        )
    return "\n".join(out)


def _files(manifest: dict[str, Any]) -> str:
    found, skipped = manifest["corpus_files"]["found"], manifest["corpus_files"]["skipped"]
    if not skipped:
        return f"{found} files, none skipped"
    encoding = manifest["parameters"]["corpus"].get("encoding", "utf-8")
    reasons = ", ".join(f"{n} {SKIPPED[why].format(encoding=encoding)}" for why, n in skipped.items())
    return f"{found} files, {sum(skipped.values())} skipped ({reasons})"


def summary(manifest: dict[str, Any], out_path: str, plots: str | None) -> str:
    s = manifest["summary"]
    p = manifest["parameters"]
    t = manifest["timings_seconds"]
    n = s["queries"]
    k = p["k"]
    lines = ["── Summary"]
    lines.append(
        f"   {n} queries · {s['queries_with_unknown_terms']} with unknown terms (skipped)"
        + (f" · {s['queries_without_known_terms']} with no known term" if s["queries_without_known_terms"] else "")
    )
    lines.append(f"   corpus: {_files(manifest)}")
    if s["cross_check_mismatches"]:
        lines.append(
            f"   TAAT/DAAT cross-check FAILED: {s['cross_check_mismatches']} document scores differ "
            "on documents sharing a term"
        )
    else:
        lines.append("   TAAT/DAAT cross-check: bit-identical on every document sharing a term, every query and policy")
    lines.append(
        f"   top {k} identical under all four policies: {s['top_k_identical_across_policies']}/{n} queries"
        f" · scores off {BASELINE}'s in the last bits: {s['queries_with_scores_off_baseline']}/{n} queries"
    )
    lines.append(
        f"   ties at tau={float(p['tau']):g}: in the top {k} for {s['queries_with_ties_in_top_k']}/{n} queries,"
        f" across the boundary for {s['queries_with_boundary_ties']}/{n}"
    )
    sm = s["smallest_boundary_margin"]
    if sm is not None:
        lines.append(f"   smallest boundary margin: {_g(float(sm['value']))} (query {sm['query']})")
    lines.append(f"   floating-point environment: {_fp_verdict(manifest['fp_environment'])}")
    lines.append(
        f"   time: {t['total']:.1f} s (corpus {t['corpus']:.1f} s, fit {t['fit']:.1f} s, "
        f"evaluation {t['evaluation']:.1f} s)"
    )
    lines.append(f"   manifest: {out_path}" + (f" · plots: {plots}" if plots else ""))
    return "\n".join(lines)
