"""The `vandrel` command: one evaluation run, or the verification of an earlier one.

This module parses the command line, runs, and prints: `evaluation` computes,
`manifest` records, `report` renders. The exit statuses are `EXIT_STATUS`.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import stat
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import asdict, dataclass, field, fields, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

import _vandrel_native as vn
from vandrel import (
    LOADED_AT,
    __version__,
    compare,
    effectiveness,
    manifest,
    memory,
    outputs,
    plot,
    runfile,
    shard_plan,
    textfiles,
    trec_report,
)
from vandrel.collections import FORMATS, dataset
from vandrel.collections.beir import DEFAULT_SPLIT, beir_folder
from vandrel.collections.tsv import KEEP_HEADER, SKIP_HEADER, TSV_HEADERS
from vandrel.corpus import (
    CorpusFiles,
    CorpusSource,
    Document,
    FittedCorpus,
    fit,
    stdlib_root,
    text_encoding,
    vectorizer_class,
)
from vandrel.effectiveness import Effectiveness, Qrels
from vandrel.errors import CliError, ClusterError, InputError, say
from vandrel.evaluation import BASELINE, Computed, Evaluator, QueryResult, RunRequest, Settings, needed_bytes
from vandrel.options import Parser
from vandrel.queries import DEFAULT_QUERIES, TOPIC_FIELDS, Queries, encode, load_queries, numbered
from vandrel.report import (
    PER_QUERY_HELP,
    Progress,
    corpus_label,
    depth,
    differing_queries,
    differs,
    header,
    legend,
    mismatches,
    page,
    query_table,
    summary,
)

if TYPE_CHECKING:
    # Loaded by a sharded run alone: it brings Dask's client and SciPy along.
    from vandrel.sharded import ShardedRun

DEFAULT_SETTINGS = Settings()
#: The policies whose rankings the run files and the effectiveness hold, in their order.
POLICIES = (BASELINE, *(name for name in vn.REDUCTION if name != BASELINE))
DEFAULT_OUT = "vandrel-run.json"
EXIT_CHECK_FAILED = 1
EXIT_FP_ENVIRONMENT = 3
#: What each exit status means, as --help tells it.
EXIT_STATUS = {
    0: "clean",
    EXIT_CHECK_FAILED: "a check failed (verification mismatch, TAAT/DAAT disagreement)",
    InputError.exit_code: "bad input (an option, a file, a manifest, a missing extra)",
    EXIT_FP_ENVIRONMENT: "the floating-point environment was not ok",
    ClusterError.exit_code: "a sharded run lost a shard more often than it may build one again",
    **outputs.STOPPED_STATUS,
}


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog="vandrel",
        allow_abbrev=False,
        description=(
            "Run one evaluation of the ranking pipeline through _vandrel_native: fit a corpus "
            "as TF-IDF, score, rank and diagnose every query, compare the four reduction "
            "policies, and write a run manifest that --verify can reproduce bit for bit. "
            "`vandrel compare A B` compares two TREC run files (vandrel compare --help)."
        ),
        exit_status=EXIT_STATUS,
    )
    p.add_run_option("--corpus", metavar="PATH", type=Path,
                     help="a folder of text files, one document each; or a collection: a .jsonl or .tsv "
                          "file, TREC SGML files (a file or a folder), any of them gzipped (default: the "
                          "docstrings of the Python standard library)")
    p.add_run_option("--corpus-format", metavar="NAME", choices=FORMATS,
                     help=f"the format of the --corpus collection: {', '.join(FORMATS)} (default: told "
                          "by the file's name, or by a leading <DOC>)")
    p.add_run_option("--tsv-header", metavar="WHAT", choices=TSV_HEADERS,
                     help=f"the first line of a TSV --corpus: '{SKIP_HEADER}' passes it by as a header naming "
                          f"the columns, '{KEEP_HEADER}' reads it as a document (default)")
    p.add_run_option("--queries", metavar="FILE", type=Path,
                     help="queries: one per line (qid<TAB>text or text), JSON Lines (_id, text), or TREC "
                          "topics (default: a built-in set of twelve)")
    p.add_run_option("--topic-field", metavar="NAME", choices=TOPIC_FIELDS,
                     help=f"the part of a TREC topic that is the query: {', '.join(TOPIC_FIELDS)} "
                          "(default: title)")
    p.add_run_option("--collection", metavar="DIR", type=Path,
                     help="a BEIR folder: its corpus, the queries its qrels split judges, and those qrels")
    p.add_run_option("--split", metavar="NAME",
                     help=f"with --collection, the qrels/NAME.tsv to run and measure (default: {DEFAULT_SPLIT})")
    p.add_run_option("--dataset", metavar="ID",
                     help="an ir_datasets dataset: its documents, queries and qrels (needs ir_datasets)")
    p.add_run_option("--encoding", metavar="NAME",
                     help="the text encoding of the corpus files and the queries file (default: utf-8)")
    p.add_run_option("--policy", metavar="NAME",
                     help=f"reduction policy: {', '.join(vn.REDUCTION)} (default: {DEFAULT_SETTINGS.policy})")
    p.add_run_option("--algorithm", metavar="NAME",
                     help=f"scoring traversal: {', '.join(vn.ALGORITHM)} (default: {DEFAULT_SETTINGS.algorithm})")
    p.add_run_option("--policies", metavar="LIST",
                     help=f"the reduction policies to score, comma-separated (default: all of "
                          f"{','.join(vn.REDUCTION)}); {BASELINE} and --policy among them")
    p.add_run_option("--algorithms", metavar="LIST",
                     help=f"the traversals to score, comma-separated (default: both, {','.join(vn.ALGORITHM)}, "
                          "which checks one against the other); --algorithm among them")
    p.add_run_option("-k", "--k", metavar="N", type=int,
                     help=f"size of the top-k list and of the margins (default: {DEFAULT_SETTINGS.k})")
    p.add_run_option("--selection", metavar="NAME",
                     help=f"top-k selection strategy: {', '.join(vn.SELECTION)} "
                          f"(default: {DEFAULT_SETTINGS.selection})")
    p.add_run_option("--tau", metavar="X", type=float,
                     help=f"two scores at most this far apart count as tied (default: {DEFAULT_SETTINGS.tau:g})")
    p.add_run_option("--out", metavar="FILE", type=Path,
                     help=f"where to write the run manifest (default: ./{DEFAULT_OUT}); never over an "
                          "input of the run, nor over a file that is not a manifest without --force")
    p.add_run_option("--force", action="store_true",
                     help="let --out, --runs and --plot replace existing files vandrel did not write "
                          "(never an input)")
    p.add_run_option("--plot", metavar="DIR", type=Path,
                     help="write one PNG per query into DIR (needs matplotlib)")
    p.add_run_option("--runs", metavar="DIR", type=Path,
                     help=f"write one TREC run file per policy into DIR, the top {runfile.RUN_DEPTH} of each query")
    p.add_run_option("--runs-per-algorithm", action="store_true",
                     help="with --runs, one run file per policy and traversal, not only --algorithm's")
    effectiveness.add_qrels_options(p.add_run_option)
    shard_plan.add_options(p)
    p.add_argument("--verbose", action="store_true",
                   help="name each corpus file that gave no document, under its reason, in the summary")
    p.add_argument("--per-query", action="store_true", help=PER_QUERY_HELP)
    p.add_argument("--repair-fp", action="store_true",
                   help="clear flush-to-zero / denormals-are-zero if something set them")
    p.add_argument("--verify", metavar="MANIFEST", type=Path,
                   help="re-run what MANIFEST describes and check every recorded value bit for bit; a section "
                        "it cannot compare fails the verification")
    p.add_argument("--verify-skip", metavar="SECTIONS",
                   help=f"with --verify, leave these sections uncompared, comma-separated: "
                        f"{', '.join(manifest.ON_REQUEST)}")
    p.add_argument("--version", action="version", version=f"vandrel {__version__}")
    return p


# ---------------------------------------------------------------------------
# One run, shared by a fresh run and a verification.


class Phases:
    """A run's time, phase by phase. Each phase ends where the next begins, so
    that the phases add up to the total."""

    def __init__(self, start: float) -> None:
        self.start = self._mark = start
        self.seconds: dict[str, float] = {}

    def end(self, phase: str) -> None:
        now = time.perf_counter()
        self.seconds[phase] = now - self._mark
        self._mark = now

    def timings(self) -> dict[str, float]:
        return {**self.seconds, "total": self._mark - self.start}


_loaded_at: float | None = LOADED_AT


def _clock_start() -> float:
    """The first run of a process counts its start-up from the package's import;
    a later one in the same process (a caller of main()) from its own call."""
    global _loaded_at
    start = _loaded_at if _loaded_at is not None else time.perf_counter()
    _loaded_at = None
    return start


class EachQuery:
    """What a run makes of each query's scores besides its record, while it
    has them: the rankings its run files and measures need, and what its plot
    shows of them (drawn once the evaluation is done, and written through the
    run's claim on its outputs). Given the judgements its measures count whole
    tie groups against (`judged`, qid -> documents), it keeps what the depth
    leaves out of them, the equal scores being those of the order `ties` names."""

    def __init__(self, settings: Settings, runs: list[tuple[str, str]], plots: bool = False,
                 judged: dict[str, dict[str, int]] | None = None, ties: str = runfile.DEFAULT_TIES) -> None:
        self.settings, self.runs, self.plots = settings, runs, plots
        self.judged, self.ties = judged, ties
        self.rankings = runfile.EvaluationRankings(None, [])
        self.titles: list[str] = []
        self.plotted: list[plot.UlpRows | None] = []

    def start(self, corpus: FittedCorpus) -> None:
        self.rankings = runfile.EvaluationRankings(corpus, self.runs, self.judged, self.ties)
        self.titles = [d.label for d in corpus.documents] if self.plots else []

    def __call__(self, qid: str, result: QueryResult) -> None:
        self.rankings.add(qid, result)
        if self.plots:
            self.plotted.append(plot.query_rows(result, self.settings))


#: Where a run's query records go as they are made: the manifest's file, or
#: the comparison of a verification.
Sink = manifest.Streamed | manifest.Comparison


class Recorder:
    """Each query's record on its way to the run's sink, as one process
    records it or, given the run's shards (`ShardedRun`), as a sharded
    run does; the sections before the queries first (`begin`)."""

    def __init__(self, sink: Sink, first: dict[str, Any], documents: list[Document], ids: list[str]) -> None:
        self.sink, self.first, self.documents, self.ids = sink, first, documents, ids

    def begin(self, run: ShardedRun | None) -> None:
        if run is not None:
            self.first = run.head(self.first)
        self.sink.begin(self.first)

    def query(self, run: ShardedRun | None, result: QueryResult,
              per_shard: list[dict[str, Any]] | None = None) -> None:
        record = manifest.query_json(result, self.documents, self.ids[result.number - 1])
        if run is not None and per_shard is not None:
            record = run.query_record(record, result, per_shard)
        self.sink.query(record)


@dataclass
class Outcome:
    request: RunRequest
    files: CorpusFiles
    corpus: FittedCorpus  #: without its matrix once indexed: the manifest's head holds its fingerprint
    first: dict[str, Any]  #: the manifest's sections before its queries
    results: list[QueryResult]  #: each released once its record is made
    fp: dict[str, Any]
    shards: ShardedRun | None = None

    def last(self, timings: dict[str, float], sections: dict[str, Any]) -> dict[str, Any]:
        """The manifest's sections that follow its queries, with those asked for (`sections`)."""
        last = {**manifest.tail(self.results, self.request.computed, self.fp, timings), **sections}
        return self.shards.tail(last) if self.shards is not None else last


def _released(corpus: FittedCorpus) -> FittedCorpus:
    """The corpus without its matrix, which the index holds a copy of; the
    transpose stays, for the documents that share a query's term."""
    # New empty arrays: an empty slice would be a view that keeps the whole array alive.
    return replace(corpus, indptr=np.empty(0, np.int64), indices=np.empty(0, np.int32), values=np.empty(0, np.float64))


#: What a run's memory estimate is of, as a refusal names it.
RUN_SIZE = "{documents} documents of {entries} stored entries, {policies} policies by {algorithms} traversals"


def execute(
    request: RunRequest,
    repair_fp: bool,
    progress: Progress,
    phases: Phases,
    plan: shard_plan.Plan | None,
    sink: Sink,
    each: EachQuery,
) -> Outcome:
    """The run: each query's record goes to `sink` and each result, with every
    score, to `each`, as the query is done."""
    vectorizer_class()  # scikit-learn's import is start-up, not fit
    phases.end("startup")
    files = request.corpus.read(progress.tracker("corpus"))
    phases.end("corpus")
    progress.draw("fit", 0, 1)
    corpus = fit(files.documents)
    # The fit took the documents read over, texts and all: its own, without texts, stand in for them.
    files = replace(files, documents=corpus.documents)
    recorder = Recorder(sink, manifest.head(request, files, corpus), corpus.documents, request.ids())
    each.start(corpus)
    phases.end("fit")

    # Probed after the fit, right before the native arithmetic: anything loaded
    # on the way (a BLAS, say) has had its chance to change the environment.
    before, repaired, after_repair = manifest.fp_probe(repair_fp)

    track = progress.tracker("queries")
    shards = None
    if plan is not None:
        # Only here, for a run on shards: the module brings Dask's client and SciPy along.
        from vandrel import sharded
    if plan is not None and plan.on_cluster:
        queries = [encode(corpus, text) for text in request.queries]
        shards = sharded.run_on_cluster(plan, corpus, request.settings, queries, repair_fp, track, recorder)
        results = shards.results
    else:
        results = []
        if plan is not None:
            # Shards in this process alone: each query's record of each shard is cut from its scores.
            layout = sharded.layout_of(plan, corpus.n_documents, 1)
            shards = sharded.ShardedRun(layout, plan.tie_cap, sharded.IN_THIS_PROCESS, [], results, [])
        computed = request.computed
        memory.require(needed_bytes(corpus.n_documents, corpus.n_terms, corpus.nnz, computed),
                       RUN_SIZE.format(documents=corpus.n_documents, entries=corpus.nnz,
                                       policies=len(computed.policies), algorithms=len(computed.algorithms)),
                       memory.left())
        evaluator = Evaluator(corpus, request.settings, computed=computed)
        recorder.begin(shards)
        corpus = _released(corpus)
        for number, (qid, text) in enumerate(zip(recorder.ids, request.queries), 1):
            result = evaluator.evaluate(number, encode(corpus, text))
            each(qid, result)
            per_shard = None
            if shards is not None:
                per_shard = sharded.per_shard_records(result, shards.layout, request.settings)
                shards.per_shard.append(sharded.kept(per_shard))
            recorder.query(shards, result, per_shard)
            results.append(result.released())
            del result, per_shard
            track(number, len(request.queries))
    if shards is not None:
        fp = shards.fp(repair_fp, before, repaired, after_repair, vn.fp_selftest())
    else:
        fp = manifest.fp_section(before, vn.fp_selftest(), repair_fp, repaired, after_repair)
    phases.end("evaluation")
    progress.clear()
    return Outcome(request, files, corpus, recorder.first, results, fp, shards)


def _warn_fp(fp: dict[str, Any]) -> None:
    """Loudly, on stderr: the results may not be the bits the module promises."""
    if manifest.fp_ok(fp):
        return
    bar = "!" * 72
    lines = [bar, "vandrel: the floating-point environment is NOT the one these results assume"]
    for when in manifest.FP_PROBES:
        if when in fp:
            state = fp[when]
            lines.append(f"  {when.replace('_', ' ')} the run: {state['description']} (fp_selftest() = {state['mask']})")
    if not fp["repair_requested"]:
        lines.append("  rerun with --repair-fp to clear flush-to-zero and denormals-are-zero")
    lines.append("  scores from this environment may differ from a clean run's")
    lines.append(bar)
    print("\n".join(lines), file=sys.stderr)


# ---------------------------------------------------------------------------
# The two commands.


def _settings(args: argparse.Namespace) -> Settings:
    given = {f.name: getattr(args, f.name) for f in fields(Settings) if getattr(args, f.name) is not None}
    return Settings.checked(**asdict(replace(DEFAULT_SETTINGS, **given)))


def _computed(args: argparse.Namespace, settings: Settings) -> Computed:
    every = Computed()
    policies = args.policies.split(",") if args.policies is not None else every.policies
    algorithms = args.algorithms.split(",") if args.algorithms is not None else every.algorithms
    return Computed.checked(list(policies), list(algorithms), settings)


def _policies(computed: Computed) -> list[str]:
    """The policies a run's files and measures hold, in their order: the baseline first."""
    return [policy for policy in POLICIES if policy in computed.policies]


def _run_names(args: argparse.Namespace, settings: Settings, computed: Computed) -> list[tuple[str, str]]:
    """The (policy, algorithm) of each run file --runs writes, in the order written."""
    algorithms = list(computed.algorithms) if args.runs_per_algorithm else [settings.algorithm]
    return [(policy, algorithm) for policy in _policies(computed) for algorithm in algorithms]


def _wanted_runs(
    args: argparse.Namespace, settings: Settings, computed: Computed, qrels: Qrels | None
) -> list[tuple[str, str]]:
    """The rankings a run keeps of each query: those its run files and its measures need."""
    return [(policy, algorithm) for policy, algorithm in _run_names(args, settings, computed)
            if args.runs is not None or (qrels is not None and algorithm == settings.algorithm)]


def _outputs(
    args: argparse.Namespace, out: Path, settings: Settings, computed: Computed, ids: list[str]
) -> list[outputs.Output]:
    """Every file the run will write, where it will write it."""
    written = [outputs.Output(out, "--out", manifest.KIND)]
    if args.runs is not None:
        written += [outputs.Output(args.runs / runfile.file_name(runfile.run_name(*run)), "--runs", runfile.KIND)
                    for run in _run_names(args, settings, computed)]
    if args.plot is not None:
        written += [outputs.Output(args.plot / name, "--plot", plot.KIND) for name in plot.file_names(ids)]
    return written


def _inputs(inputs: Inputs, qrels: Qrels | None) -> dict[str, Path | None]:
    """What the run reads from files, by what it is: no output may touch them."""
    judged = Path(qrels.path) if qrels is not None else None
    return {**inputs.paths, "the qrels file": judged if judged is not None and judged.is_file() else None}


#: Why the inputs a command line names cannot be read together.
INPUTS_CLASH = "{option} brings its own documents, queries and qrels; drop {clash}"
SPLIT_WITHOUT_COLLECTION = "--split names a qrels file of a --collection folder; give --collection DIR"
FORMAT_WITHOUT_CORPUS = "--corpus-format tells the format of --corpus; give --corpus PATH"
TSV_HEADER_WITHOUT_CORPUS = "--tsv-header tells how to read the first line of a TSV --corpus; give --corpus FILE"
TOPIC_FIELD_WITHOUT_QUERIES = "--topic-field chooses a field of the TREC topics --queries names; give --queries FILE"
SPLIT_JUDGES_NONE = "no query of {queries} is judged by {qrels}"
#: The folders the default corpus and --dataset read from, as a refusal of an output inside them names them.
STDLIB_FOLDER = "the standard library's folder (the default corpus)"
DATASETS_FOLDER = "ir_datasets' folder (its datasets' files)"


@dataclass(frozen=True)
class Inputs:
    """What a run reads: its documents, its queries, and the judgements a
    collection or dataset brings along."""

    source: CorpusSource
    queries: Queries
    queries_file: Path | None
    qrels: Qrels | None = None
    paths: dict[str, Path | None] = field(default_factory=dict)  #: what --out may not touch, by what it is
    notes: list[str] = field(default_factory=list)  #: what the inputs may not mean as given, to be said

    @classmethod
    def of(cls, args: argparse.Namespace, encoding: str) -> Inputs:
        for own, given in (("--collection", args.collection), ("--dataset", args.dataset)):
            if given is not None:
                clash = [option for option, value in (("--corpus", args.corpus), ("--queries", args.queries),
                                                      ("--qrels", args.qrels), ("--builtin-qrels", args.builtin_qrels),
                                                      ("--collection", args.collection)) if value and option != own]
                if clash:
                    raise InputError(INPUTS_CLASH.format(option=own, clash=", ".join(clash)))
        if args.split is not None and args.collection is None:
            raise InputError(SPLIT_WITHOUT_COLLECTION)
        if args.corpus_format is not None and args.corpus is None:
            raise InputError(FORMAT_WITHOUT_CORPUS)
        if args.tsv_header is not None and args.corpus is None:
            raise InputError(TSV_HEADER_WITHOUT_CORPUS)
        if args.topic_field is not None and args.queries is None:
            raise InputError(TOPIC_FIELD_WITHOUT_QUERIES)
        if args.collection is not None:
            return cls.beir(args.collection, args.split or DEFAULT_SPLIT, encoding)
        if args.dataset is not None:
            return cls.dataset(args.dataset)
        queries = (load_queries(args.queries, encoding, args.topic_field) if args.queries is not None
                   else Queries(numbered(len(DEFAULT_QUERIES)), list(DEFAULT_QUERIES)))
        if args.corpus is None:
            return cls(CorpusSource.stdlib(), queries, args.queries,
                       paths={"the queries file": args.queries, STDLIB_FOLDER: stdlib_root()})
        source = CorpusSource.given(args.corpus, encoding, args.corpus_format, args.tsv_header)
        corpus = "the corpus folder" if args.corpus.is_dir() else "the corpus file"
        return cls(source, queries, args.queries, paths={"the queries file": args.queries, corpus: args.corpus},
                   notes=source.notes())

    @classmethod
    def beir(cls, folder: Path, split: str, encoding: str) -> Inputs:
        """A BEIR folder: the queries run are those its split judges, in the queries file's order."""
        files = beir_folder(folder, split)
        every = load_queries(files.queries, encoding)
        qrels = effectiveness.read_qrels(files.qrels)
        judged = [(qid, text) for qid, text in zip(*every) if qid in qrels.judgements]
        if not judged:
            raise InputError(SPLIT_JUDGES_NONE.format(queries=files.queries, qrels=files.qrels))
        queries = Queries([qid for qid, _ in judged], [text for _, text in judged])
        source = CorpusSource.given(files.corpus, encoding, "jsonl")
        return cls(source, queries, files.queries, qrels, {"the collection folder": folder})

    @classmethod
    def dataset(cls, name: str) -> Inputs:
        queries = dataset.queries(name)
        judgements: dict[str, dict[str, int]] = {}
        for qid, docid, relevance in dataset.qrels(name):
            judgements.setdefault(qid, {})[docid] = relevance
        text = "".join(f"{qid} 0 {docid} {grade}\n" for qid, by_doc in judgements.items()
                       for docid, grade in by_doc.items())
        qrels = Qrels(f"ir_datasets:{name}", hashlib.sha256(text.encode()).hexdigest(), judgements)
        import ir_datasets.util  # loaded by now, or the dataset would have said it is missing

        return cls(CorpusSource("dataset", path=name), Queries([q for q, _ in queries], [t for _, t in queries]),
                   None, qrels, {DATASETS_FOLDER: Path(ir_datasets.util.home_path())})


def run(args: argparse.Namespace) -> int:
    phases = Phases(_clock_start())
    if args.verify_skip is not None:
        raise InputError(SKIP_WITHOUT_VERIFY)
    settings = _settings(args)
    computed = _computed(args, settings)
    encoding = text_encoding(args.encoding) if args.encoding is not None else "utf-8"
    inputs = Inputs.of(args, encoding)
    source, (ids, queries) = inputs.source, inputs.queries
    queries_file = str(inputs.queries_file.resolve()) if inputs.queries_file is not None else None
    out = args.out if args.out is not None else Path(DEFAULT_OUT)
    plan = shard_plan.plan_of(args)
    if plan is not None:
        shard_plan.refuse_whole_vector_options(args)
    if args.plot is not None:
        plot.require()
    qrels = _prepare_trec(args, inputs.qrels)
    claim = outputs.claim(_outputs(args, out, settings, computed, ids), _inputs(inputs, qrels), args.force)
    say([*inputs.notes, *(qrels.notes if qrels is not None else [])])

    request = RunRequest(source, queries, queries_file, settings, tuple(ids), computed)
    each = EachQuery(settings, _wanted_runs(args, settings, computed, qrels), args.plot is not None,
                     qrels.judgements if qrels is not None else None, effectiveness.ties_of(args))
    progress = Progress()
    # Every output is written aside and put in place at the end, all together: a run that does not
    # finish leaves every earlier file as it was.
    with claim:
        sink = manifest.Streamed(claim, out)
        outcome = execute(request, args.repair_fp, progress, phases, plan, sink, each)
        if args.plot is not None:
            plot.plot_queries(outcome.results, each.plotted, ids, settings, args.plot, each.titles,
                              progress.tracker("plotting"), claim)
            claim.write(args.plot / plot.SUMMARY_FILE, plot.plot_summary(outcome.results, settings))
            progress.clear()
            phases.end("plotting")
        sections, measured = _runs_and_effectiveness(args, claim, outcome, qrels, each.rankings)
        if sections:
            phases.end("trec")
        last = outcome.last(phases.timings(), sections)
        sink.finish(last)
        claim.commit()
    record = {**outcome.first, **last}  # but its queries
    _warn_fp(record["fp_environment"])
    print(_report(args, record, outcome, measured, out))

    if record["summary"]["cross_check_mismatches"]:
        return EXIT_CHECK_FAILED
    if not manifest.fp_ok(record["fp_environment"]):
        return EXIT_FP_ENVIRONMENT
    return 0


def _report(args: argparse.Namespace, record: dict[str, Any], outcome: Outcome, measured: Effectiveness | None,
            out: Path) -> str:
    """The run's report: by default within a page, the queries that differ
    most and the largest changes of a measure in what the rest leaves of it;
    with --per-query, every query's table."""
    ids, results, shards = outcome.request.ids(), outcome.results, outcome.shards
    head = [header(record, corpus_label(outcome.request.corpus)), *([shards.describe()] if shards else [])]
    plots, runs = (str(x) if x is not None else None for x in (args.plot, args.runs))
    tail = ["", summary(record, ids, str(out), plots, runs, verbose=args.verbose)]
    if args.per_query:
        tables = [legend()]
        for qid, result in zip(ids, results):
            tables += ["", query_table(result, outcome.corpus, outcome.request.settings, len(results), qid,
                                       *((shards.over_all(result.number), shards.limit(result)) if shards else ()))]
            if measured is not None:
                tables.append(trec_report.query_effectiveness(measured, qid))
        effect = ["", trec_report.effectiveness_table(measured, "the policies")] if measured is not None else []
        return "\n".join([*head, *tables, *tail, *effect])

    def lines(rows: list[int]) -> list[str]:
        effect = ["", trec_report.effectiveness_table(measured, "the policies", rows[1])] if measured is not None else []
        text = [*head, "", differing_queries(results, ids, depth(record), rows[0]), *tail, *effect]
        return "\n".join(text).split("\n")

    changes = len(trec_report.changes_of(measured)) if measured is not None else 0
    return "\n".join(lines(page(lines, [sum(1 for r in results if differs(r)), changes])))


#: --ties orders what the measures see; an evaluation's run files keep the module's order.
TIES_WITHOUT_QRELS = "--ties orders the rankings that --qrels or --builtin-qrels measure; give one of them"


def _prepare_trec(args: argparse.Namespace, brought: Qrels | None) -> Qrels | None:
    """Check the run-file and qrels options before the run; the judgements
    measured: those asked for, or those a collection or dataset brings (`brought`)."""
    if args.runs_per_algorithm and args.runs is None:
        raise InputError("--runs-per-algorithm needs --runs DIR")
    if args.builtin_qrels and (args.corpus is not None or args.queries is not None):
        raise InputError("--builtin-qrels judges the built-in queries over the default corpus; "
                         "drop --corpus and --queries, or give --qrels FILE")
    qrels = effectiveness.qrels_of(args) or brought
    if args.ties is not None and qrels is None:
        raise InputError(TIES_WITHOUT_QRELS)
    if args.measures is not None and qrels is None:
        raise InputError(effectiveness.WITHOUT_QRELS.format(option="--measures"))
    effectiveness.measures_of(args.measures)  # a name it does not know stops the run before it starts
    return qrels


def _runs_and_effectiveness(
    args: argparse.Namespace, claim: outputs.Claim, outcome: Outcome, qrels: Qrels | None,
    rankings: runfile.EvaluationRankings
) -> tuple[dict[str, Any], Effectiveness | None]:
    """Write the run files and measure the policies' rankings, as asked; the
    manifest sections that record them, and the measures."""
    sections: dict[str, Any] = {}
    if args.runs is not None:
        written = {
            name: {"file": runfile.file_name(name),
                   "sha256": runfile.write_run(claim, args.runs / runfile.file_name(name), by_query, name)}
            for name, by_query in rankings.by_run.items()
        }
        sections["runs"] = manifest.runs_section(args.runs, runfile.RUN_DEPTH, written)
    measured = None
    if qrels is not None:
        measured = _measure(qrels, outcome, rankings, effectiveness.ties_of(args), args.measures, "whole")
        sections["effectiveness"] = measured.to_json()
    return sections, measured


def _measure(qrels: Qrels, outcome: Outcome, rankings: runfile.EvaluationRankings, ties: str,
             measures: str | list[str] | None, tie_groups: str) -> Effectiveness:
    """Every policy's rankings under the run's algorithm, measured with equal
    scores in the order `ties` names, the baseline first; tie groups counted
    as `tie_groups` says (one of effectiveness.TIE_GROUPS)."""
    algorithm = outcome.request.settings.algorithm
    names = runfile.Names()
    chosen = {policy: runfile.Ranked.of(rankings.by_run[run], names, rankings.unlisted[run])
              for policy in _policies(outcome.request.computed)
              for run in [runfile.run_name(policy, algorithm)]}
    return effectiveness.measure(qrels, chosen, outcome.request.ids(), ties, effectiveness.measures_of(measures),
                                 tie_groups=tie_groups)


def verify(args: argparse.Namespace) -> int:
    phases = Phases(_clock_start())
    given = [option for dest, option in args.run_options.items()
             if dest not in VERIFY_TAKES and getattr(args, dest) not in (None, False)]
    if given:
        raise InputError(f"--verify takes every parameter from the manifest; drop {', '.join(given)}")
    skipped = _skipped(args.verify_skip)
    recorded = manifest.load(args.verify)
    request = manifest.request_of(recorded)
    plan = shard_plan.plan_of(args, recorded.sections, args.verify)

    asked = _asked(recorded.sections, args.verify, request, plan is not None and plan.on_cluster, skipped, args.qrels)
    print(f"verify: re-running {args.verify}: {len(request.queries)} queries over {corpus_label(request.corpus)}")
    each = EachQuery(request.settings, asked.wanted, False, asked.whole_groups(), asked.ties)
    # A section that could not be computed again is neither a match nor a difference: the verdict names it.
    not_reproduced = asked.not_reproduced
    comparison = manifest.Comparison(recorded, [*not_reproduced, *skipped], shard_plan.incomparable)
    outcome = execute(request, args.repair_fp, Progress(), phases, plan, comparison, each)
    on_request, disk_notes = _reproduce_on_request(recorded.sections, asked, outcome, each.rankings)
    last = outcome.last(phases.timings(), on_request)
    comparison.finish(last)
    rerun = {**outcome.first, **last}  # but its queries, compared one by one
    _warn_fp(rerun["fp_environment"])

    noted = [(key.replace("_", " "), recorded.sections.get(key), rerun[key]) for key in manifest.NOTED]
    if "effectiveness" in on_request and isinstance(recorded.sections["effectiveness"], dict):
        noted.append(("the measures' code", recorded.sections["effectiveness"].get("computed_by"),
                      on_request["effectiveness"]["computed_by"]))
    for what, old, new in noted:
        if not isinstance(old, dict):
            continue  # a section this manifest's vandrel did not write yet
        changed = [f"{k}: {old.get(k)} -> {new.get(k)}" for k in new if old.get(k) != new.get(k)]
        if changed:
            print(f"note: {what} differs from the recorded run ({'; '.join(changed)})")
    for line in disk_notes:
        print(f"note: {line}")

    if comparison.not_compared:
        print(f"note: {comparison.not_compared} values that runs of different shards do not share are not compared "
              "(the layout, each shard's own, those of the whole score vector)")
    diffs = comparison.diffs
    if diffs:
        print(mismatches(diffs, request.ids(), request.queries))
        print(f"verify: FAILED: {len(diffs)} of {comparison.compared} recorded values differ "
              f"({comparison.bad_digests} of {comparison.digests} digests)")
    elif not_reproduced:
        print(f"verify: all {comparison.digests} digests match bit for bit, and all {comparison.compared} values "
              "compared are reproduced")
    for section, reason in not_reproduced.items():
        print("verify: FAILED: " + NOT_COMPARED.format(section=section, reason=reason))
    if diffs or not_reproduced:
        return EXIT_CHECK_FAILED
    unchecked = f" ({', '.join(present)}: skipped, as asked)" if (
        present := [key for key in skipped if key in recorded.sections]) else ""
    print(f"verify: OK: all {comparison.digests} digests match bit for bit, and all {comparison.compared} "
          f"recorded values are reproduced{unchecked}")
    return 0 if manifest.fp_ok(rerun["fp_environment"]) else EXIT_FP_ENVIRONMENT


#: The run options --verify takes: --qrels gives the judgements a record was measured against.
VERIFY_TAKES = ("qrels",)
# Why --verify cannot compare a recorded section, what it says of that, and what it notes of the files on disk.
NOT_COMPARED = ("{section} cannot be compared, and the record is not verified: {reason}; "
                "or skip the section by name: --verify-skip {section}")
QRELS_UNREADABLE = "the qrels file {path} cannot be read ({reason}); --qrels FILE gives one with the bytes recorded"
QRELS_CHANGED = ("the qrels file {path} is not the one measured (the SHA-256 of its bytes differs); "
                 "--qrels FILE gives one with the bytes recorded")
SHARDS_HOLD_NO_RANKING = ("no process of a run on shards holds every score a ranking needs; a verification in one "
                          "process computes it")
QRELS_NOT_RECORDED = "--qrels gives the judgements a record was measured against, and {path} compares none; drop it"
QRELS_NOT_MEASURED = ("--qrels {given} is not the qrels file {path} was measured against (the SHA-256 of its bytes "
                      "differs)")
SKIP_UNKNOWN = "--verify-skip {name}: a verification skips only sections a run records on request ({sections})"
SKIP_WITHOUT_VERIFY = "--verify-skip names sections of the record --verify MANIFEST compares; give --verify"
#: The note on a recorded run file on disk, by what agrees with its bytes: (the
#: record's SHA-256, the re-run's), and whether those two agree.
RUN_FILE_ON_DISK = {
    (True, False, False): "the run file {path} holds the bytes recorded; the re-run gives others",
    (False, True, False): ("the run file {path} holds the bytes the re-run gives; the record gives another "
                           "SHA-256 for it"),
    (False, False, True): ("the run file {path} no longer holds the bytes recorded, which the re-run gives: "
                           "the file changed after the run"),
    (False, False, False): "the run file {path} holds neither the bytes recorded nor those the re-run gives",
}


def _skipped(sections: str | None) -> list[str]:
    """The sections --verify-skip names, each one a run records on request."""
    names = sections.split(",") if sections is not None else []
    for name in names:
        if name not in manifest.ON_REQUEST:
            raise InputError(SKIP_UNKNOWN.format(name=name, sections=", ".join(manifest.ON_REQUEST)))
    return names


@dataclass
class Asked:
    """What a record holds on request (its run files, its effectiveness) that a
    re-run can compute again, the rankings that takes, and what it cannot."""

    runs: tuple[Path, dict[str, tuple[str, str]]] | None = None
    effectiveness: manifest.RecordedEffectiveness | None = None
    qrels: Qrels | None = None  #: the judgements it was measured against, when they are at hand
    wanted: list[tuple[str, str]] = field(default_factory=list)
    not_reproduced: dict[str, str] = field(default_factory=dict)

    @property
    def ties(self) -> str:
        return self.effectiveness.ties if self.effectiveness is not None else runfile.DEFAULT_TIES

    def whole_groups(self) -> dict[str, dict[str, int]] | None:
        """The judgements to count whole tie groups against, where the record counted them so."""
        counted_whole = self.effectiveness is not None and self.effectiveness.tie_groups == "whole"
        return self.qrels.judgements if counted_whole and self.qrels is not None else None


def _asked(recorded: dict[str, Any], path: Path, request: RunRequest, on_cluster: bool, skipped: list[str],
           qrels: Path | None) -> Asked:
    """What to compute again of the sections a record holds on request, but
    those `skipped`; `qrels`, the judgements the record was measured against
    where its own path does not hold them."""
    runs = manifest.recorded_runs(recorded, path) if "runs" not in skipped else None
    judged = manifest.recorded_effectiveness(recorded, path) if "effectiveness" not in skipped else None
    if qrels is not None:
        if judged is None:
            raise InputError(QRELS_NOT_RECORDED.format(path=path))
        textfiles.require_regular(qrels, "qrels file")
        try:
            matches = _sha256_of_file(qrels) == judged.sha256
        except OSError as e:
            raise InputError(f"cannot read qrels file {qrels}: {e.strerror or e}") from None
        if not matches:
            raise InputError(QRELS_NOT_MEASURED.format(given=qrels, path=path))
    if on_cluster:
        given = [key for key, value in (("runs", runs), ("effectiveness", judged)) if value is not None]
        return Asked(not_reproduced=dict.fromkeys(given, SHARDS_HOLD_NO_RANKING))
    asked = Asked(runs=runs, effectiveness=judged)
    if judged is not None:
        asked.qrels, why = _qrels_at_hand(qrels or judged.file, judged.builtin and qrels is None, judged.sha256)
        if why is not None:
            asked.not_reproduced["effectiveness"] = why
    algorithm, computed = request.settings.algorithm, request.computed
    wanted = [*(runs[1].values() if runs is not None else ()),
              *((policy, algorithm) for policy in _policies(computed) if asked.qrels is not None)]
    # A run file of scores the record did not compute cannot be reproduced: the comparison says so.
    asked.wanted = [(p, a) for p, a in dict.fromkeys(wanted) if p in computed.policies and a in computed.algorithms]
    return asked


def _reproduce_on_request(
    recorded: dict[str, Any], asked: Asked, outcome: Outcome, rankings: runfile.EvaluationRankings
) -> tuple[dict[str, Any], list[str]]:
    """The sections a run records on request, computed again from the re-run's
    rankings without writing a file; and notes on recorded run files on disk
    whose bytes differ from the record's or the re-run's."""
    sections: dict[str, Any] = {}
    notes: list[str] = []
    if asked.runs is not None:
        folder, names = asked.runs
        files = {name: {"file": runfile.file_name(name),
                        "sha256": runfile.run_sha256(rankings.by_run.get(name, {}), name)}
                 for name in names}
        sections["runs"] = manifest.runs_section(folder, runfile.RUN_DEPTH, files)
        notes = _on_disk(folder, recorded["runs"]["files"], files)
    if asked.qrels is not None and asked.effectiveness is not None:
        done = asked.effectiveness
        sections["effectiveness"] = _measure(asked.qrels, outcome, rankings, done.ties, done.measures,
                                             done.tie_groups).to_json()
    return sections, notes


def _on_disk(folder: Path, recorded: dict[str, Any], rerun: dict[str, dict[str, str]]) -> list[str]:
    """Notes on the recorded run files that are on disk with bytes other than
    the record or the re-run gives them, saying which side differs. The record
    is verified by the re-run, not by them: they may have been moved, or
    replaced by a later run."""
    notes = []
    for name, entry in recorded.items():
        if not (isinstance(entry, dict) and isinstance(entry.get("file"), str)):
            continue  # the comparison with the re-run names it
        on_disk = folder / entry["file"]
        try:
            if not on_disk.is_file():
                continue
            sha256 = _sha256_of_file(on_disk)
        except OSError:
            continue
        record, again = entry.get("sha256"), rerun[name]["sha256"]
        agree = (sha256 == record, sha256 == again, record == again)
        if agree in RUN_FILE_ON_DISK:
            notes.append(RUN_FILE_ON_DISK[agree].format(path=on_disk))
    return notes


def _qrels_at_hand(file: Path, builtin: bool, sha256: str) -> tuple[Qrels | None, str | None]:
    """The judgements a record was measured against, if they are still the same
    bytes and can be measured with; else why not."""
    where = effectiveness.builtin_qrels_path() if builtin else file
    try:
        if not stat.S_ISREG(os.stat(where).st_mode):
            return None, QRELS_UNREADABLE.format(path=where, reason=textfiles.NOT_REGULAR)
        if _sha256_of_file(where) != sha256:
            return None, QRELS_CHANGED.format(path=where)
    except OSError as e:
        return None, QRELS_UNREADABLE.format(path=where, reason=e.strerror or e)
    return effectiveness.read_qrels(where, builtin), None


def _sha256_of_file(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _evaluation(args: argparse.Namespace) -> int:
    return verify(args) if args.verify is not None else run(args)


@dataclass(frozen=True)
class Command:
    parser: Callable[[], argparse.ArgumentParser]
    run: Callable[[argparse.Namespace], int]
    #: For a command whose exit statuses are its verdict (compare: 0 agree,
    #: 1 differ), the one status of everything else that goes wrong: an error,
    #: a reader gone away, a fault of this program. None: each its own.
    trouble: int | None = None


#: The commands, by the word that names one as the first argument. The
#: evaluation run needs no word (`vandrel --corpus DIR`); any other command is
#: added here with its word (`vandrel WORD ...`).
COMMANDS: dict[str | None, Command] = {
    None: Command(build_parser, _evaluation),
    "compare": Command(compare.build_parser, compare.run, trouble=InputError.exit_code),
}


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    word = argv[0] if argv and argv[0] in COMMANDS else None
    command = COMMANDS[word]
    try:
        # SIGTERM stops a command as Ctrl-C does; either waits while outputs are put in place or taken away.
        hearing = outputs.Hearing.start()
        try:
            status = command.run(command.parser().parse_args(argv[1:] if word else argv))
        finally:
            hearing.stop()
        # A reader gone away shows here, not as Python's status 120 at exit.
        sys.stdout.flush()
        return status
    except CliError as e:
        print(f"vandrel: error: {e}", file=sys.stderr)
        return e.exit_code if command.trouble is None else command.trouble
    except MemoryError:
        # Raised inside the run's claim on its outputs, which took away what it had written.
        print(f"vandrel: error: {memory.OUT_OF_MEMORY}", file=sys.stderr)
        return InputError.exit_code if command.trouble is None else command.trouble
    except KeyboardInterrupt as e:
        status, said = outputs.stopped(e)
        print(f"vandrel: {said}", file=sys.stderr)
        return status
    except BrokenPipeError:
        # The reader of our output went away (| head); say nothing more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_CHECK_FAILED if command.trouble is None else command.trouble
    except Exception:
        if command.trouble is None:
            raise
        # A fault of this program must not read as a verdict.
        traceback.print_exc()
        return command.trouble
