"""The terminal side of run files and qrels: the report of `vandrel compare`,
and the effectiveness tables of an evaluation and of a comparison. The layout
is the evaluation report's (`report`): every line within its width."""

from __future__ import annotations

import math

from vandrel.comparison import Comparison, QueryComparison
from vandrel.effectiveness import Effectiveness
from vandrel.report import LINES, WIDTH, _fit, _line, fit_apart, fit_middle, page, plural, shown_of


def _v(x: float) -> str:
    return "n/a" if math.isnan(x) else f"{x:.4g}"


def _signed(x: float) -> str:
    return f"{x:+.3g}"


# ---------------------------------------------------------------------------
# Effectiveness.


def effectiveness_table(eff: Effectiveness, against: str, changes: int | None = None) -> str:
    """The mean of every measure per system, and where a measure changes from
    the first system: the `changes` largest changes, or every one (None), in
    the queries' order."""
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
    if not changed:
        lines.append(_line("   ", f"no measure changes between {against} on any of the "
                           f"{len(eff.queries)} judged queries"))
        return "\n".join(lines)
    lines.extend(_change_table(eff, changes))
    for m in eff.measures:
        shifts = [d for qid in changed for d in eff.changes(qid).get(m, {}).values()]
        if shifts:
            lines.append(_line("   ", f"{m} changes on "
                               f"{plural(sum(1 for qid in changed if m in eff.changes(qid)), 'query', 'queries')}"
                               f", by at most {max(abs(d) for d in shifts):.3g}"))
    return "\n".join(lines)


def changes_of(eff: Effectiveness) -> list[tuple[str, str, str, float]]:
    """Every change of a measure against the first system, (query, measure,
    system, difference), in the queries' order."""
    return [(qid, m, s, d) for qid in eff.changed_queries() for m, by_system in eff.changes(qid).items()
            for s, d in by_system.items()]


#: What marks a difference that lies within a tie range.
WITHIN_TIES = "≈"


def _change_table(eff: Effectiveness, most: int | None) -> list[str]:
    """A row per query, measure and system that changes: the first system's
    value, the other's and their difference, each value with its range over
    the orders of its tied documents where that is not one value as printed."""
    base = eff.systems[0]
    every = changes_of(eff)
    shown = every if most is None else sorted(every, key=lambda change: -abs(change[3]))[:most]
    queries = len(eff.changed_queries())
    within = [eff.within_ties(qid, m, s) for qid, m, s, _ in shown]
    lines = [_line("   ", f"measures change against {base}: {plural(len(every), 'value')} on {queries} of "
                   f"{len(eff.queries)} judged queries{shown_of(len(shown), len(every), ', the largest,')}",
                   *([f"{WITHIN_TIES}: within a tie range, which a tie-break alone could cross"] if any(within) else []))]
    if not shown:
        return lines
    two = len(eff.systems) == 2
    other = eff.systems[1] if two else "policy"
    label = max(8, *(len(m) for m in eff.measures))
    lines.append(f"   {'query':<10} {'measure':<{label}} {base + ' (ties)':<25} "
                 + (f"{other + ' (ties)':<25} {other} − {base}" if two else
                    f"{other:<8} {'value (ties)':<25} − {base}"))
    for (qid, m, s, d), mark in zip(shown, within):
        lines.append(f"   {_fit(qid, 10):<10} {m:<{label}} {_value(eff, base, qid, m):<25} "
                     + ("" if two else f"{_fit(s, 8):<8} ")
                     + f"{_value(eff, s, qid, m):<25} {_signed(d)}{f' {WITHIN_TIES}' if mark else ''}")
    return lines


def _value(eff: Effectiveness, system: str, qid: str, measure: str, named: bool = False) -> str:
    """A system's value of a measure on a query, and its tie range where that
    is not one value as printed (`named`: said to be the ties')."""
    low, high = (f"{x:.4g}" for x in eff.tie_range(system, qid, measure))
    value = f"{eff.values[system][qid][measure]:.4g}"
    return value if low == high else f"{value} ({'ties ' if named else ''}{low}–{high})"


def _tie_lines(eff: Effectiveness, width: int, label: int) -> list[str]:
    """Each measure's mean over every order of the tied documents, where the
    ties leave room at the printed precision: expected, and least to greatest."""
    column = max(width, 15)
    lines = []
    for m in eff.measures:
        spans = [f"{eff.mean(s, m, 'min'):.4f}–{eff.mean(s, m, 'max'):.4f}" for s in eff.systems]
        if any(low != high for low, high in (span.split("–") for span in spans)):
            lines.append("   " + f"{m:<{label}}" + "".join(f"{eff.mean(s, m, 'expected'):>{column}.4f}"
                                                          for s in eff.systems))
            lines.append("   " + f"{'':<{label}}" + "".join(f"{span:>{column}}" for span in spans))
    if lines:
        lines.insert(0, _line("   ", f"over every order of the tied documents (the means above: {eff.ties} order), "
                              "expected and least–greatest:"))
    return lines


def _change_parts(eff: Effectiveness, qid: str) -> list[str]:
    """Each measure of a query that changes: every other system's value and its difference."""
    return [
        f"{m} " + ", ".join(f"{s} {_value(eff, s, qid, m, named=True)} ({_signed(d)}"
                            f"{', within a tie range' if eff.within_ties(qid, m, s) else ''})"
                            for s, d in by_system.items())
        for m, by_system in eff.changes(qid).items()
    ]


def query_effectiveness(eff: Effectiveness, qid: str) -> str:
    """One line for one query of an evaluation: its measures, and any change between policies."""
    if qid not in eff.queries:
        return "   effectiveness: not judged"
    base = eff.systems[0]
    figures = [f"{m} {_value(eff, base, qid, m, named=True)}" for m in eff.measures]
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
#: How many ids of the queries only one run holds the summary names.
MOST_IDS = 5


def comparison(c: Comparison, per_query: bool = False) -> str:
    """The report of `vandrel compare`: by default within `LINES` lines, the
    queries that differ most and the largest changes of a measure in what its
    other parts leave; `per_query`: every query's row, and the details of
    every query that differs."""
    differ = c.most_different()
    if per_query:
        return "\n".join(_comparison(c, c.queries, [q for q in c.queries if q.differs], None, per_query))
    changes = len(changes_of(c.effectiveness)) if c.effectiveness is not None else 0
    rows, most = page(lambda given: _comparison(c, differ[:given[0]], [], given[1], per_query),
                      [len(differ), changes])
    out = _comparison(c, differ[:rows], [], most, per_query)
    # The details of the queries that differ most, the first ones, as far as the lines left hold them whole.
    detailed: list[QueryComparison] = []
    left = LINES - len(out) - 1  # and a line between them and the rows
    for q in differ[:rows]:
        left -= len(_detail(q))
        if left < 0:
            break
        detailed.append(q)
    return "\n".join(_comparison(c, differ[:rows], detailed, most, per_query))


def _comparison(c: Comparison, rows: list[QueryComparison], detailed: list[QueryComparison], changes: int | None,
                per_query: bool) -> list[str]:
    out = [_line("vandrel compare · ", f"depth k={c.k}", f"ties at tau={c.tau:g}", indent=9),
           _run_line("A", c), _run_line("B", c),
           _line("   order: ", f"{c.order} (the rank column is not used)", indent=10)]
    for side, run in (("A", c.a), ("B", c.b)):
        for note in run.notes.values():
            out.append(_line(f"   note: {side}: ", note, indent=9))
    out.append("")
    n = len(c.queries)
    differ = sum(1 for q in c.queries if q.differs)
    if per_query:
        out.append(f"── Every query: {differ} of {n} differ")
    elif differ:
        out.append(f"── The queries that differ most: {differ} of {n}{shown_of(len(rows), differ)}")
    else:
        out.append(f"── No query differs: the same documents in the same order, the same ties and scores, in all {n}")
    if rows:
        out.append(f"   {'query':<10} {'depth':>7} {'shared':>6}  {'fks':<8} {'jaccard':<8} {'kendall':<8} "
                   f"{'ties A/B':>8} {'broken':>6} {'scores≠':>7}  top k")
        out.extend(_query_row(q) for q in rows)
    if detailed:
        out.append("")
    for q in detailed:
        out.extend(_detail(q))

    only_a, only_b = c.only_in(c.a), c.only_in(c.b)
    identical = sum(1 for q in c.queries if q.identical)
    broken = [q for q in c.queries if q.broken_differently]
    scores = [q for q in c.queries if q.scores_differ]
    out.append("")
    out.append("── Summary")
    out.append(_line("   ", f"{n - len(only_a) - len(only_b)} queries in both runs",
                     f"only in A: {_ids(only_a)}", f"only in B: {_ids(only_b)}"))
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
        out.extend(effectiveness_table(c.effectiveness, "A and B", changes).split("\n"))
    out.append("")
    verdict = (f"compare: AGREE: the same documents in the same order at depth {c.k} for every query"
               if c.agree else
               f"compare: DIFFER: {n - identical} of {n} queries differ at depth {c.k}")
    out.append(verdict)
    return "\n".join(out).split("\n")  # a part that wraps is one line of the list per line printed


def _ids(qids: list[str]) -> str:
    """Query ids, the first few of a long list."""
    if not qids:
        return "none"
    more = f" and {len(qids) - MOST_IDS} more" if len(qids) > MOST_IDS else ""
    return ", ".join(_fit(qid, 20) for qid in qids[:MOST_IDS]) + more
