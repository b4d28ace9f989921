"""The terminal side of run files and qrels: the report of `vandrel compare`,
and the effectiveness tables of an evaluation and of a comparison. The layout
is the evaluation report's (`report`): every line within its width."""

from __future__ import annotations

import math

from vandrel.comparison import Comparison, QueryComparison
from vandrel.effectiveness import Effectiveness
from vandrel.report import WIDTH, _fit, _line, fit_apart, fit_middle


def _v(x: float) -> str:
    return "n/a" if math.isnan(x) else f"{x:.4g}"


def _signed(x: float) -> str:
    return f"{x:+.3g}"


# ---------------------------------------------------------------------------
# Effectiveness.


def effectiveness_table(eff: Effectiveness, against: str) -> str:
    """The mean of every measure per system, and where any changes from the first system."""
    q = eff.qrels
    lines = [_line(f"── Effectiveness against {q.label}: ", f"{len(eff.queries)} judged queries measured",
                   *([f"{len(eff.unranked)} of them in no ranking, 0 there (as trec_eval -c counts them)"]
                     if eff.unranked else []),
                   *([f"{len(eff.unjudged)} not judged, left out"] if eff.unjudged else []),
                   *([f"{len(eff.unasked)} judged but in no ranking, left out"] if eff.unasked else []),
                   f"equal scores in {eff.ties} order")]
    label = max(10, *(len(m) + 1 for m in eff.measures))
    width = max(10, *(len(s) + 2 for s in eff.systems))
    lines.append("   " + f"{'mean':<{label}}" + "".join(f"{s:>{width}}" for s in eff.systems))
    for m in eff.measures:
        lines.append("   " + f"{m:<{label}}" + "".join(f"{eff.mean(s, m):>{width}.4f}" for s in eff.systems))
    lines.extend(_tie_lines(eff, width, label))
    for s in eff.systems:
        cut = eff.cut_queries(s)
        if cut:
            lines.append(_line("   ", f"{s}'s file ends inside a tie group on {len(cut)} queries "
                               f"({', '.join(cut[:5])}{', ...' if len(cut) > 5 else ''}): their tie figures are "
                               "over the documents it lists"))
    changed = eff.changed_queries()
    base = eff.systems[0]
    if not changed:
        lines.append(_line("   ", f"no measure changes between {against} on any of the "
                           f"{len(eff.queries)} judged queries"))
        return "\n".join(lines)
    lines.append(_line("   ", f"measures change against {base} on {len(changed)} of {len(eff.queries)} judged "
                       "queries:"))
    for qid in changed:
        lines.append(_line(f"      query {_fit(qid, 12)}: ", *_change_parts(eff, qid), indent=9))
    for m in eff.measures:
        shifts = [d for qid in changed for d in eff.changes(qid).get(m, {}).values()]
        if shifts:
            lines.append(_line("   ", f"{m} changes on {sum(1 for qid in changed if m in eff.changes(qid))} "
                               f"queries, by at most {max(abs(d) for d in shifts):.3g}"))
    return "\n".join(lines)


def _tie_lines(eff: Effectiveness, width: int, label: int) -> list[str]:
    """Each measure's mean over every order of the tied documents, where the
    ties leave room: expected, and least to greatest."""
    column = max(width, 15)
    lines = []
    for m in eff.measures:
        lows = [eff.mean(s, m, "min") for s in eff.systems]
        highs = [eff.mean(s, m, "max") for s in eff.systems]
        if lows != highs:
            lines.append("   " + f"{m:<{label}}" + "".join(f"{eff.mean(s, m, 'expected'):>{column}.4f}"
                                                          for s in eff.systems))
            lines.append("   " + f"{'':<{label}}" + "".join(f"{f'{lo:.4f}–{hi:.4f}':>{column}}"
                                                           for lo, hi in zip(lows, highs)))
    if lines:
        lines.insert(0, _line("   ", f"over every order of the tied documents (the means above: {eff.ties} order), "
                              "expected and least–greatest:"))
    return lines


def _change_parts(eff: Effectiveness, qid: str) -> list[str]:
    base = eff.systems[0]
    return [
        f"{m} {base} {eff.values[base][qid][m]:.4g}{_tie_span(eff, base, qid, m)}, "
        + ", ".join(f"{s} {_signed(d)}{_tie_span(eff, s, qid, m)}{_within(eff, qid, m, s)}"
                    for s, d in by_system.items())
        for m, by_system in eff.changes(qid).items()
    ]


def _tie_span(eff: Effectiveness, system: str, qid: str, measure: str) -> str:
    low, high = eff.tie_range(system, qid, measure)
    return "" if low == high else f" (ties {low:.4g}–{high:.4g})"


def _within(eff: Effectiveness, qid: str, measure: str, system: str) -> str:
    runs = eff.within_ties(qid, measure, system)
    return f", within the tie range of {' and '.join(runs)}" if runs else ""


def query_effectiveness(eff: Effectiveness, qid: str) -> str:
    """One line for one query of an evaluation: its measures, and any change between policies."""
    if qid not in eff.queries:
        return "   effectiveness: not judged"
    base = eff.systems[0]
    figures = [f"{m} {eff.values[base][qid][m]:.4g}{_tie_span(eff, base, qid, m)}" for m in eff.measures]
    changes = _change_parts(eff, qid)
    verdict = ["the same under every policy"] if not changes else [f"changes: {'; '.join(changes)}"]
    return _line(f"   effectiveness ({base}): ", *figures, *verdict)


# ---------------------------------------------------------------------------
# vandrel compare.


def _run_line(side: str, c: Comparison) -> str:
    run = c.a if side == "A" else c.b
    tags = ", ".join(run.tags[:3]) + (f" and {len(run.tags) - 3} more" if len(run.tags) > 3 else "")
    return _line(f"   {side}: ", _fit(run.path, WIDTH - 8), f"{len(run.qids)} queries", f"{len(run.docs)} lines",
                 f"tag {tags}", f"sha256 {run.sha256[:16]}", indent=6)


def _query_row(q: QueryComparison) -> str:
    depth = str(q.depth[0]) if q.depth[0] == q.depth[1] else f"{q.depth[0]}/{q.depth[1]}"
    return (f"   {_fit(q.qid, 10):<10} {depth:>7} {q.shared:>6}  {_v(q.fks):<8} {_v(q.jaccard):<8} "
            f"{_v(q.kendall):<8} {f'{q.ties[0]}/{q.ties[1]}':>8} {len(q.broken_differently):>6} "
            f"{len(q.scores_differ):>7}  {'=' if q.identical else '≠'}")


def _detail(q: QueryComparison) -> list[str]:
    room = (WIDTH - 24) // 2
    kendall = f"kendall {_v(q.kendall)} on {q.shared} shared"
    out = [_line(f"   query {_fit(q.qid, 20)}: ", f"fks {_v(q.fks)}", f"jaccard {_v(q.jaccard)}", kendall,
                 f"{q.swapped} document(s) in one top {q.k} only")]
    for rank, x, y in q.rank_differences:
        shown_a, shown_b = fit_apart(x or "(none)", y or "(none)", room)
        out.append(f"      rank {rank}: {shown_a} (B: {shown_b})")
    for x, y in q.broken_differently:
        shown_a, shown_b = fit_apart(x, y, room)
        out.append(_line("      tie broken differently: ", f"A ranks {shown_a} first", f"B ranks {shown_b} first",
                         indent=9))
    if q.scores_differ:
        more = len(q.scores_differ) - MOST_SCORES
        out.append(f"      scores differ on {len(q.scores_differ)} document(s)"
                   + (f", the first {MOST_SCORES} in A's order (--json lists every one):" if more > 0 else ":"))
        for d, a, b in q.scores_differ[:MOST_SCORES]:
            out.append(f"         {fit_middle(d, WIDTH - 62):<{WIDTH - 62}}  A {a!r:<23}  B {b!r}")
    return out


#: How many documents whose scores differ a query's detail names.
MOST_SCORES = 3


def comparison(c: Comparison) -> str:
    out = [_line("vandrel compare · ", f"depth k={c.k}", f"ties at tau={c.tau:g}", indent=9),
           _run_line("A", c), _run_line("B", c),
           _line("   order: ", f"{c.order} (the rank column is not used)", indent=10)]
    for side, run in (("A", c.a), ("B", c.b)):
        for note in run.notes.values():
            out.append(_line(f"   note: {side}: ", note, indent=9))
    out.append("")
    out.append(f"   {'query':<10} {'depth':>7} {'shared':>6}  {'fks':<8} {'jaccard':<8} {'kendall':<8} "
               f"{'ties A/B':>8} {'broken':>6} {'scores≠':>7}  top k")
    out.extend(_query_row(q) for q in c.queries)

    most = c.most_different()
    if most:
        out.append("")
        out.append("── The queries that differ most")
        for q in most:
            out.extend(_detail(q))

    n = len(c.queries)
    only_a, only_b = c.only_in(c.a), c.only_in(c.b)
    identical = sum(1 for q in c.queries if q.identical)
    broken = [q for q in c.queries if q.broken_differently]
    scores = [q for q in c.queries if q.scores_differ]
    out.append("")
    out.append("── Summary")
    out.append(_line("   ", f"{n - len(only_a) - len(only_b)} queries in both runs",
                     f"only in A: {', '.join(only_a) if only_a else 'none'}",
                     f"only in B: {', '.join(only_b) if only_b else 'none'}"))
    out.append(_line("   ", f"top {c.k} the same documents in the same order: {identical}/{n} queries"))
    out.append(_line(f"   ties at tau={c.tau:g}: ",
                     f"groups of two or more in the top {c.k}: A {sum(q.ties[0] for q in c.queries)}, "
                     f"B {sum(q.ties[1] for q in c.queries)}",
                     f"broken differently by the two runs: {sum(len(q.broken_differently) for q in broken)} "
                     f"pair(s) in {len(broken)} queries"))
    out.append(_line("   ", f"scores not bit-identical: {sum(len(q.scores_differ) for q in scores)} documents "
                     f"in {len(scores)} queries"))
    if c.effectiveness is not None:
        out.append("")
        out.append(effectiveness_table(c.effectiveness, "A and B"))
    out.append("")
    verdict = (f"compare: AGREE: the same documents in the same order at depth {c.k} for every query"
               if c.agree else
               f"compare: DIFFER: {n - identical} of {n} queries differ at depth {c.k}")
    out.append(verdict)
    return "\n".join(out)
