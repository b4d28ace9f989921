"""Effectiveness: nDCG@10, P@10, AP and RR of rankings against TREC qrels.

The measures are ir-measures' (the `eval` extra), through its pytrec_eval
provider, the trec_eval code: none is computed here. What this module decides
is what they are computed on:

- the order of each ranking as vandrel reads it (`runfile`), handed over as
  strictly falling scores, so that equal scores are not put back into
  trec_eval's own order (reverse document name);
- the queries the qrels judge among those of the rankings (the run's queries,
  or those of either run compared); a judged query that a ranking lacks scores
  0 there (as `trec_eval -c` counts it), and a query the qrels do not judge, or
  that no ranking was asked for, is left out and counted.

Several systems (an evaluation's policies, or the two runs of `compare`) are
measured on the same queries, and each is held against the first: the report
says where a measure changes and by how much.
"""

from __future__ import annotations

from dataclasses import dataclass
from importlib import metadata, resources
from pathlib import Path
from typing import Any

from vandrel import textfiles
from vandrel.errors import InputError, MissingExtra
from vandrel.runfile import Ranking

MEASURES = ("nDCG@10", "P@10", "AP", "RR")
#: The provider of ir-measures that computes them: trec_eval's code, so the
#: figures are those trec_eval prints for the same order.
PROVIDER = "pytrec_eval"
#: The judgements shipped for the built-in queries over the default corpus.
BUILTIN_QRELS = "stdlib.qrels"

# Why a qrels file cannot be read.
QRELS_COLUMNS = ("{path}:{line}: a qrels line has 4 columns (qid iteration docid relevance) or 3 "
                 "(query-id corpus-id score), this one has {n}")
QRELS_RELEVANCE = "{path}:{line}: relevance {value!r} is not an integer"
QRELS_TWICE = "{path}:{line}: document {docid} is judged twice for query {qid} (first at line {first})"
QRELS_EMPTY = "qrels file {path} has no judgements"


def _ir_measures(option: str) -> Any:
    try:
        import ir_measures
    except ImportError:
        raise MissingExtra(option, "ir-measures", "eval") from None
    if not ir_measures.providers.registry[PROVIDER].is_available():
        raise MissingExtra(option, f"ir-measures' {PROVIDER} provider", "eval")
    return ir_measures


def require(option: str) -> None:
    """Fail before the work starts, where measuring would fail after it."""
    _ir_measures(option)


@dataclass(frozen=True)
class Qrels:
    path: str
    sha256: str
    judgements: dict[str, dict[str, int]]  #: qid -> docid -> relevance, in file order
    builtin: bool = False  #: the judgements shipped with vandrel

    @property
    def label(self) -> str:
        return f"the built-in judgements ({BUILTIN_QRELS})" if self.builtin else self.path


def builtin_qrels_path() -> Path:
    return Path(str(resources.files("vandrel") / "data" / BUILTIN_QRELS))


def read_qrels(path: Path, builtin: bool = False) -> Qrels:
    """TREC qrels, `qid iteration docid relevance` (the iteration column is not
    used), or BEIR's `query-id corpus-id score`, whose first line may be that header."""
    text, sha256 = textfiles.read_text(path, "qrels file")
    judgements: dict[str, dict[str, int]] = {}
    first_line: dict[tuple[str, str], int] = {}
    for line, raw in enumerate(text.splitlines(), 1):
        columns = raw.split()
        if not columns:
            continue
        if len(columns) not in (3, 4):
            raise InputError(QRELS_COLUMNS.format(path=path, line=line, n=len(columns)))
        if len(columns) == 3 and not first_line and columns[2].lower() == "score":
            continue  # BEIR's header line
        qid, docid, relevance = columns[0], columns[-2], columns[-1]
        try:
            grade = int(relevance)
        except ValueError:
            raise InputError(QRELS_RELEVANCE.format(path=path, line=line, value=relevance)) from None
        if (qid, docid) in first_line:
            raise InputError(QRELS_TWICE.format(path=path, line=line, docid=docid, qid=qid,
                                                first=first_line[qid, docid]))
        first_line[qid, docid] = line
        judgements.setdefault(qid, {})[docid] = grade
    if not judgements:
        raise InputError(QRELS_EMPTY.format(path=path))
    return Qrels(str(path), sha256, judgements, builtin)


@dataclass(frozen=True)
class Effectiveness:
    qrels: Qrels
    systems: list[str]  #: the first is the one the others are held against
    queries: list[str]  #: the judged queries measured, in the rankings' order
    unjudged: list[str]  #: queries of the rankings that the qrels do not judge
    unasked: list[str]  #: queries the qrels judge that are not among the rankings' queries
    values: dict[str, dict[str, dict[str, float]]]  #: system -> qid -> measure -> value

    def mean(self, system: str, measure: str) -> float:
        per_query = [self.values[system][qid][measure] for qid in self.queries]
        return sum(per_query) / len(per_query) if per_query else 0.0

    def changes(self, qid: str) -> dict[str, dict[str, float]]:
        """measure -> system -> its difference from the first system's value, for the
        measures of one query where any system's value is not the first's."""
        base = self.systems[0]
        out: dict[str, dict[str, float]] = {}
        for measure in MEASURES:
            ref = self.values[base][qid][measure]
            diff = {s: self.values[s][qid][measure] - ref for s in self.systems[1:]
                    if self.values[s][qid][measure] != ref}
            if diff:
                out[measure] = diff
        return out

    def changed_queries(self) -> list[str]:
        return [qid for qid in self.queries if self.changes(qid)]

    def to_json(self) -> dict[str, Any]:
        return {
            "qrels": {"path": self.qrels.path, "sha256": self.qrels.sha256, "builtin": self.qrels.builtin},
            "measures": list(MEASURES),
            "computed_by": {"ir_measures": _version("ir-measures"), "provider": PROVIDER,
                            "pytrec_eval": _version("pytrec-eval-terrier")},
            "baseline": self.systems[0],
            "queries": self.queries,
            "unjudged_queries": self.unjudged,
            "judged_queries_not_asked": self.unasked,
            "mean": {s: {m: self.mean(s, m) for m in MEASURES} for s in self.systems},
            "per_query": {q: {s: self.values[s][q] for s in self.systems} for q in self.queries},
            "changed_queries": self.changed_queries(),
        }


def _version(distribution: str) -> str | None:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def measure(qrels: Qrels, systems: dict[str, dict[str, Ranking]], queries: list[str]) -> Effectiveness:
    """Every system's measures on the judged queries among `queries`."""
    irm = _ir_measures("--qrels")
    provider = irm.providers.registry[PROVIDER]
    measures = [irm.nDCG @ 10, irm.P @ 10, irm.AP, irm.RR]  # MEASURES, as ir-measures names them
    assert [str(m) for m in measures] == list(MEASURES)
    judged = [qid for qid in queries if qid in qrels.judgements]
    judgements = [irm.Qrel(qid, docid, grade) for qid in judged for docid, grade in qrels.judgements[qid].items()]
    values: dict[str, dict[str, dict[str, float]]] = {}
    for name, rankings in systems.items():
        # The place as the score: the order is the one read, ties and all.
        run = [irm.ScoredDoc(qid, docid, float(len(rankings[qid]) - place))
               for qid in judged if qid in rankings for place, (docid, _) in enumerate(rankings[qid])]
        per_query = {qid: dict.fromkeys(MEASURES, 0.0) for qid in judged}
        for metric in provider.iter_calc(measures, judgements, run):
            per_query[metric.query_id][str(metric.measure)] = float(metric.value)
        values[name] = per_query
    asked = set(queries)
    return Effectiveness(qrels, list(systems), judged, [qid for qid in queries if qid not in qrels.judgements],
                         [qid for qid in qrels.judgements if qid not in asked], values)


# ---------------------------------------------------------------------------
# The command line.


def add_qrels_options(add: Any) -> None:
    """--qrels and --builtin-qrels, added by `add` (a parser's add_argument or
    add_run_option)."""
    add("--qrels", metavar="FILE", type=Path,
        help="TREC qrels: measure nDCG@10, P@10, AP and RR of every ranking (needs ir-measures)")
    add("--builtin-qrels", action="store_true",
        help="the qrels shipped for the built-in queries over the default corpus (needs ir-measures)")


def qrels_of(args: Any) -> Qrels | None:
    """The judgements the command line names, read; None when it names none."""
    if args.qrels is not None and args.builtin_qrels:
        raise InputError("--qrels and --builtin-qrels name two sets of judgements; give one")
    if args.qrels is None and not args.builtin_qrels:
        return None
    option = "--qrels" if args.qrels is not None else "--builtin-qrels"
    require(option)
    if args.qrels is not None:
        return read_qrels(args.qrels)
    return read_qrels(builtin_qrels_path(), builtin=True)
