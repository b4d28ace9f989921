"""The terminal side of a run: the report on stdout and the progress bar on stderr."""

from __future__ import annotations

import os
import sys
import textwrap
import time
from collections.abc import Callable
from typing import Any, TextIO

import _vandrel_native as vn
from vandrel.corpus import SKIPPED, CorpusSource, Document, FittedCorpus
from vandrel.evaluation import BASELINE, Margin, QueryResult, Settings
from vandrel.manifest import FP_PROBES, fp_ok, shown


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


#: The widest line the report writes. The layout does not follow the
#: terminal, so that two runs print the same report wherever they run.
WIDTH = 100


def _fit(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(1, width - 1)] + "…"


def fit_middle(text: str, width: int) -> str:
    """`text` at most `width` long, its middle given way to "…": the end of a
    title, which tells it from its neighbours in a list, stays in view."""
    if len(text) <= width or width < 4:
        return _fit(text, width)
    head = (width - 1) // 3
    return text[:head] + "…" + text[len(text) - (width - 1 - head):]


#: Where a title may be cut short at its front: after a module's or a folder's name.
_TITLE_SEPARATORS = "./:\\ "


def fit_apart(a: str, b: str, width: int) -> tuple[str, str]:
    """`a` and `b`, each at most `width` long, shortened so that two different
    titles still read differently: when cutting their ends would leave only
    what they share, their common front gives way to "…" instead, from a
    separator where one is near enough, keeping the start of their difference
    and a little of it in view."""
    if a == b or width < 4 or (len(a) <= width and len(b) <= width):
        return _fit(a, width), _fit(b, width)
    common = len(os.path.commonprefix([a, b]))
    difference = min(max(len(a), len(b)) - common, max(1, width // 3))
    # "…" + s[start:] cut to width shows width - 2 characters of s from start.
    least = common + difference + 2 - width
    if least <= 0:
        return _fit(a, width), _fit(b, width)
    start = min((i + 1 for i in range(least - 1, common) if a[i] in _TITLE_SEPARATORS), default=least)
    return _fit("…" + a[start:], width), _fit("…" + b[start:], width)


#: A space `_line` never breaks at: it holds a figure and its unit together.
GLUE = "\xa0"


def _line(lead: str, *parts: str, indent: int | None = None) -> str:
    """`lead` and `parts` joined by " · ", broken between two parts where the
    line would run past the width; a part too long by itself is wrapped at its
    spaces, other than `GLUE`'s. Continuation lines start at column `indent`
    (by default three columns in from the lead)."""
    pad = " " * (indent if indent is not None else len(lead) - len(lead.lstrip()) + 3)
    lines = [lead + parts[0]]
    for part in parts[1:]:
        if len(lines[-1]) + 3 + len(part) <= WIDTH:
            lines[-1] += " · " + part
        else:
            lines.append(pad + part)
    return "\n".join(
        wrapped
        for line in lines
        for wrapped in textwrap.wrap(line, WIDTH, subsequent_indent=pad, break_on_hyphens=False) or [line]
    ).replace(GLUE, " ")


def plural(n: int, noun: str, nouns: str | None = None) -> str:
    """`n` and `noun`, or its plural unless n is one (`nouns`, by default an s added)."""
    return f"{n} {noun}" if n == 1 else f"{n} {nouns or noun + 's'}"


def _g(x: float) -> str:
    return "0 (a tie)" if x == 0.0 else f"{x:.6g}"


def _margin(m: Margin, what: str) -> str:
    return _g(m.value) if m.defined else f"undefined ({what})"


def _fp(state: dict[str, Any]) -> str:
    return "ok" if state["mask"] == 0 else f"{state['description']} (fp_selftest() = {state['mask']})"


def corpus_label(source: CorpusSource) -> str:
    if source.kind == "stdlib":
        return f"Python {source.python} standard library docstrings"
    if source.kind == "dataset":
        return f"the ir_datasets dataset {source.path}"
    if source.kind == "collection":
        return f"the {source.format} collection {source.path}"
    return f"text files under {source.path}"


def _fp_verdict(fp: dict[str, Any]) -> str:
    states = "; ".join(f"{when.replace('_', ' ')}: {_fp(fp[when])}" for when in FP_PROBES if when in fp)
    if not fp_ok(fp):
        return f"NOT OK ({states})"
    if "after_repair" in fp:
        return f"ok after --repair-fp ({states})"
    return "ok before and after the run"


def depth(manifest: dict[str, Any]) -> int:
    """How deep each query is ranked: k, or every document when k asks for more."""
    return min(int(manifest["parameters"]["k"]), int(manifest["corpus"]["n_documents"]))


def _k(manifest: dict[str, Any]) -> str:
    k, n = manifest["parameters"]["k"], manifest["corpus"]["n_documents"]
    return f"k {k}" if k <= n else f"k {k}, more than the {n} documents: each query ranks all {n}"


def header(manifest: dict[str, Any], corpus_label: str) -> str:
    b = manifest["build_info"]
    env = manifest["environment"]
    c = manifest["corpus"]
    p = manifest["parameters"]
    fp = manifest["fp_environment"]
    build = ", ".join(str(x) for x in (b.get("git_sha"), b.get("compiler_id"), b.get("compiler_ver"), b.get("build_type")) if x)
    repaired = ["repaired with fp_restore_subnormals()"] if fp["repaired"] else []
    return "\n".join([
        _line("vandrel · ", f"_vandrel_native {b.get('version')} ({build})", f"Python {env['python']}", indent=9),
        _line(f"corpus   {corpus_label}: ", f"{c['n_documents']} documents, {c['n_terms']} terms, {c['nnz']} weights",
              f"sha256 {c['sha256'][:16]}", indent=9),
        _line("run      ", f"policy {p['policy']}", f"algorithm {p['algorithm']}", _k(manifest),
              f"selection {p['selection']}", f"tau {float(p['tau']):g}",
              f"ties broken by {', '.join(p['tie_breaks'])}", indent=9),
        *_computed(p),
        _line("fp       ", f"before: {_fp(fp['before'])}", f"after: {_fp(fp['after'])}", *repaired, indent=9),
    ])


#: What the report says where a run scored one traversal only.
CROSS_CHECK_NOT_RUN = "not run (one traversal computed)"


def _computed(parameters: dict[str, Any]) -> list[str]:
    """The header's line on a run that computed less than everything, if it did."""
    left_out = [name for key, table in (("policies", vn.REDUCTION), ("algorithms", vn.ALGORITHM))
                for name in table if name not in parameters.get(key, table)]
    if not left_out:
        return []
    return [_line("computed ", f"policies {', '.join(parameters['policies'])}",
                  f"algorithms {', '.join(parameters['algorithms'])}", f"not computed: {', '.join(left_out)}",
                  indent=9)]


def _all_policies(parameters: dict[str, Any]) -> str:
    computed = parameters.get("policies", list(vn.REDUCTION))
    return "all four policies" if len(computed) == len(vn.REDUCTION) else f"the policies {', '.join(computed)}"


#: The marks of the query tables, and what they mean.
LEGEND = {
    "=, ≠": f"a policy's top k has (=) or has not (≠) {BASELINE}'s documents in {BASELINE}'s order",
    "a, b": "tie chains of two or more in the top k: each score within tau of the next one",
    "a+": "a chain that runs past rank k: tie-breaks decide which of its documents are in",
    "inflation": "longest tie chain / longest tie clique (all scores within tau of each other)",
    "swapped": f"how many documents of {BASELINE}'s top k a policy's top k lacks (a ≠ line's count)",
}


def legend() -> str:
    return "\n".join(
        _line(f"{'legend' if i == 0 else '':<9}{mark:<11}", text, indent=20) for i, (mark, text) in enumerate(LEGEND.items())
    )


def _rank_differences(result: QueryResult, name: str, documents: list[Document]) -> list[str]:
    """One line per rank where a policy's top k and the baseline's hold different documents."""
    top, base = result.stability[name].top, result.stability[BASELINE].top
    room = (WIDTH - 30) // 2
    lines = []
    for r in range(min(len(top), len(base))):
        if top[r] != base[r]:
            ours, theirs = fit_apart(documents[top[r]].label, documents[base[r]].label, room)
            lines.append(f"      rank {r + 1}: {ours} ({BASELINE}: {theirs})")
    return lines


def query_table(
    result: QueryResult,
    corpus: FittedCorpus,
    settings: Settings,
    total: int,
    qid: str | None = None,
    over_all: str | None = None,
    followed_to: int | None = None,
) -> str:
    """One query's table. A sharded run, which holds no score vector of the whole
    corpus, says what it knows `over_all` the scores instead, and follows a tie
    group only so far: one that reaches `followed_to` runs on past it."""
    q = result.query
    documents = corpus.documents  # a title is looked up only for the few documents shown
    named = qid if qid is not None else str(result.number)
    out = [_line(f"── Query {named} ({result.number}/{total}): ", f"“{q.text}”")]
    words = [f"terms: {' '.join(q.terms) if q.terms else '(none)'}"]
    if q.unknown:
        words.append(f"unknown, skipped: {' '.join(q.unknown)}")
    if q.dropped:
        words.append(f"dropped by the tokenizer: {' '.join(q.dropped)}")
    out.append(_line("   ", *words))

    failed = {name: c for name, c in result.cross_check.items() if c.mismatches_on_shared}
    if failed:
        detail = ", ".join(f"{name} {c.mismatches_on_shared}" for name, c in failed.items())
        out.append(_line("   ", f"CROSS-CHECK FAILED: TAAT and DAAT differ on documents sharing a term ({detail})"))
    elif q.terms and not result.cross_check:
        out.append(_line("   ", f"{plural(result.shared, 'document')} share a term; "
                         f"TAAT/DAAT cross-check: {CROSS_CHECK_NOT_RUN}"))
    elif q.terms:
        out.append(_line("   ", f"{result.shared} documents share a term; TAAT and DAAT agree on them bit for bit "
                         "under every policy"))
    else:
        out.append("   no known terms: every score is 0.0 and the order is the tie-breaks alone")
    elsewhere = {name: c.differing_elsewhere for name, c in result.cross_check.items() if c.differing_elsewhere}
    if elsewhere:
        out.append(_line("   ", "DAAT differs from TAAT's 0.0 on documents sharing no term (a NaN norm): "
                         + ", ".join(f"{n} {v}" for n, v in elsewhere.items())))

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
        title = _fit(documents[d].label, WIDTH - 40)
        out.append(f"   {r + 1:>5}  {float(result.sorted_scores[r])!r:<23} {labels.get(r, ''):<4} {title}")
    out.append("")

    k = settings.k
    out.append(_line(
        "   ",
        f"boundary margin at k={k}: {_margin(result.boundary, 'no score below the top k')}",
        f"smallest gap inside the top {result.min_gap.k_effective}: "
        f"{_margin(result.min_gap, 'fewer than two documents')}",
    ))
    in_top = result.groups_in_top(result.chains)
    in_top_text = f"{len(in_top)} chain(s) of two or more in the top {result.m}" if in_top else (
        f"no ties in the top {result.m}")
    if over_all is None:
        over_all = (f"over all scores: longest chain {result.chains.longest}, longest clique {result.cliques.longest},"
                    f" inflation {result.inflation:.3g}")
    unscored = corpus.n_documents - result.shared
    if unscored >= 2:
        over_all += f" ({unscored} documents share no term and tie at 0.0)"
    out.append(_line(f"   ties at tau={settings.tau:g}: ", in_top_text, over_all))
    if boundary:
        lo, hi = boundary
        ranks = f"ranks {lo + 1}-{hi}"
        if followed_to is not None and hi >= followed_to:
            ranks = (f"ranks {lo + 1}-{followed_to} and on (a chain longer than {followed_to - lo - 1}: "
                     "the merge of the shards follows it no further)")
        out.append(_line("   ", f"{ranks} tie across the boundary: which of them make the top {k} "
                         "is decided by the tie-breaks"))

    marks = [f"{name} {'=' if st.identical else '≠'}" for name, st in result.stability.items()]
    out.append(_line(f"   stability of the top {result.m} against {BASELINE}: ", *marks))
    for name, st in result.stability.items():
        if not st.identical:
            kendall = "n/a" if st.kendall_intersection != st.kendall_intersection else f"{st.kendall_intersection:.3g}"
            out.append(_line(f"   {name} ≠ {BASELINE}: ", f"fks {st.fks:.3g}", f"jaccard {st.jaccard:.3g}",
                             f"swapped {st.swapped}", f"kendall {kendall}"))
            out.extend(_rank_differences(result, name, documents))
    off = {name: st.scores_differing for name, st in result.stability.items() if st.scores_differing}
    if off:
        out.append(_line(f"   scores not bit-identical to {BASELINE}'s: ",
                         ", ".join(f"{name} {n} document(s)" for name, n in off.items())))
    return "\n".join(out)


# ---------------------------------------------------------------------------
# A report of any number of queries within a page.

#: The most lines a report prints by default, whatever the number of queries:
#: the rows of the queries that differ most fill what its other parts leave.
LINES = 60
#: The most rows of one list of queries a report prints by default.
MOST_ROWS = 10
PER_QUERY_HELP = (f"print every query, as trec_eval's -q does (default: at most {LINES} lines, the summary and "
                  "the queries that differ most)")


def shown_of(shown: int, total: int, which: str = "") -> str:
    """What a report says after a list it cuts short: how many of it are shown."""
    return "" if shown == total else f" ({shown}{which} shown; --per-query: every query)"


def shares(room: int, wanted: list[int]) -> list[int]:
    """`room` lines dealt to lists that want `wanted` rows: each gets what it
    wants while that fits, and a list that wants more than an even share of
    what is left gets that share."""
    given = [0] * len(wanted)
    left = max(room, 0)
    for i in sorted(range(len(wanted)), key=lambda i: wanted[i]):
        waiting = sum(1 for j in range(len(wanted)) if wanted[j] >= wanted[i] and given[j] == 0)
        given[i] = min(wanted[i], left // max(waiting, 1))
        left -= given[i]
    return given


def page(render: Callable[[list[int]], list[str]], wanted: list[int]) -> list[int]:
    """How many rows of each list a report prints by default (`wanted`: at
    most, each list with a line of column heads above its rows), so that
    `render`, given those counts, stays within `LINES` lines."""
    wanted = [min(w, MOST_ROWS) for w in wanted]
    room = LINES - len(render([0] * len(wanted))) - sum(1 for w in wanted if w)
    given = shares(room, wanted)
    while len(render(given)) > LINES and any(given):  # a line that wraps where a count took it
        given[given.index(max(given))] -= 1
    return given


def differs(result: QueryResult) -> bool:
    """Whether a query's top k or scores differ between the policies, the tie-breaks
    decide its top k, or its cross-check failed."""
    return bool(any(c.mismatches_on_shared for c in result.cross_check.values())
                or any(not st.identical or st.scores_differing for st in result.stability.values())
                or result.boundary_chain())


def _most_different(result: QueryResult) -> tuple[float, ...]:
    """How much a query differs, figure by figure, the first deciding."""
    policies = result.stability.values()
    return (any(c.mismatches_on_shared for c in result.cross_check.values()),
            max(st.fks for st in policies), max(st.swapped for st in policies), bool(result.boundary_chain()),
            max(st.scores_differing for st in policies))


def differing_queries(results: list[QueryResult], ids: list[str], k: int, rows: int) -> str:
    """One row for each of the first `rows` queries whose top k or scores
    differ between the policies, whose top k the tie-breaks decide, or whose
    cross-check failed: the most first (a failed cross-check, then the largest
    FKS distance, the most documents swapped, a tie across the boundary, the
    most scores off the baseline's bits); queries that tie, in their order."""
    differ = [(result, qid) for result, qid in zip(results, ids) if differs(result)]
    if not differ:
        return (f"── No query differs: every policy gives {BASELINE}'s scores bit for bit, and no tie reaches across "
                f"rank {k}")
    # Each figure negated, not the sort reversed: among equals the queries keep their order.
    differ.sort(key=lambda pair: tuple(-x for x in _most_different(pair[0])))
    shown = differ[:rows]
    out = [f"── The queries that differ most: {len(differ)} of {len(results)}{shown_of(len(shown), len(differ))}"]
    if shown:
        out.append(f"   {'query':<10} {f'top {k} against ' + BASELINE:<27} {'fks':>6} {'swapped':>7} {'scores≠':>7} "
                   f"{'margin':>9} {'tie at k':<13} {'check'}")
    for result, qid in shown:
        out.append(_difference_row(result, qid))
    return "\n".join(out)


def _difference_row(result: QueryResult, qid: str) -> str:
    # The baseline's own row is all nought: the figures of a run of it alone.
    policies = {name: st for name, st in result.stability.items() if name != BASELINE} or result.stability
    moved = [name for name, st in policies.items() if not st.identical]
    top = f"≠ {', '.join(moved)}" if moved else "="
    failed = any(c.mismatches_on_shared for c in result.cross_check.values())
    check = "FAILED" if failed else "ok" if result.cross_check else "–"
    boundary = result.boundary_chain()
    tie = f"ranks {boundary[0] + 1}-{boundary[1]}" if boundary else ""
    margin = f"{result.boundary.value:.3g}" if result.boundary.defined else "–"
    return (f"   {_fit(qid, 10):<10} {_fit(top, 27):<27} {max(st.fks for st in policies.values()):>6.3g} "
            f"{max(st.swapped for st in policies.values()):>7} "
            f"{max(st.scores_differing for st in policies.values()):>7} {margin:>9} {tie:<13} {check}")


def _reason(manifest: dict[str, Any], why: str) -> str:
    return SKIPPED[why].format(encoding=manifest["parameters"]["corpus"].get("encoding", "utf-8"))


def _files(manifest: dict[str, Any], verbose: bool) -> list[str]:
    """The corpus's files; `verbose`: and each skipped one by name, under its reason."""
    found, skipped = manifest["corpus_files"]["found"], manifest["corpus_files"]["skipped"]
    if not skipped:
        return [_line("   corpus: ", f"{plural(found, 'file')}, none skipped")]
    reasons = ", ".join(f"{n} {_reason(manifest, why)}" for why, n in skipped.items())
    lines = [_line("   corpus: ", f"{plural(found, 'file')}, {sum(skipped.values())} skipped ({reasons})")]
    if verbose:
        for why, names in manifest["corpus_files"].get("skipped_files", {}).items():
            lines.append(_line(f"      {_reason(manifest, why)}: ", *names, indent=9))
    return lines


#: The report's name of each phase of a run's time.
PHASES = {"startup": "start-up", "corpus": "corpus", "fit": "fit", "evaluation": "evaluation", "plotting": "plotting",
          "trec": "run files and qrels"}


def summary(
    manifest: dict[str, Any], ids: list[str], out_path: str, plots: str | None, runs: str | None = None,
    verbose: bool = False,
) -> str:
    """The run's summary; `ids`: its queries' ids, in their order."""
    s = manifest["summary"]
    p = manifest["parameters"]
    t = manifest["timings_seconds"]
    n = s["queries"]
    k = depth(manifest)
    lines = ["── Summary"]
    without = s["queries_without_known_terms"]
    lines.append(_line("   ", f"{n} queries", f"{s['queries_with_unknown_terms']} with unknown terms (skipped)",
                       *([f"{without} with no known term"] if without else [])))
    lines.extend(_files(manifest, verbose))
    if s["cross_check_mismatches"] is None:
        lines.append(_line("   ", f"TAAT/DAAT cross-check: {CROSS_CHECK_NOT_RUN}"))
    elif s["cross_check_mismatches"]:
        lines.append(_line("   ", f"TAAT/DAAT cross-check FAILED: {s['cross_check_mismatches']} document scores "
                           "differ on documents sharing a term"))
    else:
        lines.append("   TAAT/DAAT cross-check: bit-identical on every document sharing a term, every query and policy")
    lines.append(_line(
        "   ",
        f"top {k} identical under {_all_policies(p)}: {s['top_k_identical_across_policies']}/{n} queries",
        f"scores off {BASELINE}'s in the last bits: {s['queries_with_scores_off_baseline']}/{n} queries",
    ))
    lines.append(_line(
        f"   ties at tau={float(p['tau']):g}: ",
        f"in the top {k} for {s['queries_with_ties_in_top_k']}/{n} queries,"
        f" across the boundary for {s['queries_with_boundary_ties']}/{n}",
    ))
    sm = s["smallest_boundary_margin"]
    if sm is not None:
        lines.append(f"   smallest boundary margin: {_g(float(sm['value']))} (query {ids[sm['query'] - 1]})")
    lines.append(_line("   floating-point environment: ", _fp_verdict(manifest["fp_environment"])))
    phases = ", ".join(f"{PHASES[phase]}{GLUE}{seconds:.1f}{GLUE}s" for phase, seconds in t.items() if phase in PHASES)
    lines.append(_line("   time: ", f"{t['total']:.1f}{GLUE}s ({phases})"))
    lines.append(_line("   ", f"manifest: {out_path}", *([f"plots: {plots}"] if plots else []),
                       *([f"run files: {runs}"] if runs else [])))
    return "\n".join(lines)


def mismatches(diffs: list[tuple[str, Any, Any]], ids: list[str], queries: list[str]) -> str:
    """Every place where a re-run differs from its record, with both values;
    a query's by its id (`ids`) and its text (`queries`)."""
    lines = [f"verify: MISMATCH in {len(diffs)} place(s):"]
    for path, recorded, rerun in diffs:
        context = ""
        if path.startswith("queries["):
            i = int(path[len("queries[") : path.index("]")])
            if i < len(queries):
                lead = f"  {path}  (query {ids[i]}: “"
                context = f"  (query {ids[i]}: “{_fit(queries[i], WIDTH - len(lead) - 2)}”)"
        lines.append(f"  {path}{context}")
        lines.append(f"      recorded: {shown(recorded)}")
        lines.append(f"      re-run:   {shown(rerun)}")
    return "\n".join(lines)
