"""The `vandrel` command: one evaluation run, or the verification of an earlier one.

This module parses the command line, runs, and prints: `evaluation` computes,
`manifest` records, `report` renders. The exit statuses are `EXIT_STATUS`.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import asdict, dataclass, fields, replace
from pathlib import Path
from typing import Any

import _vandrel_native as vn
from vandrel import LOADED_AT, __version__, compare, effectiveness, manifest, plot, runfile, sharded, trec_report
from vandrel.corpus import CorpusFiles, CorpusSource, FittedCorpus, fit, text_encoding, vectorizer_class
from vandrel.effectiveness import Effectiveness, Qrels
from vandrel.errors import CliError, ClusterError, InputError
from vandrel.evaluation import BASELINE, Evaluator, QueryResult, RunRequest, Settings
from vandrel.options import Parser
from vandrel.queries import DEFAULT_QUERIES, encode, load_queries, numbered
from vandrel.report import Progress, corpus_label, header, legend, mismatches, query_table, summary

DEFAULT_SETTINGS = Settings()
DEFAULT_OUT = "vandrel-run.json"
EXIT_CHECK_FAILED = 1
EXIT_FP_ENVIRONMENT = 3
EXIT_INTERRUPTED = 130
#: What each exit status means, as --help tells it.
EXIT_STATUS = {
    0: "clean",
    EXIT_CHECK_FAILED: "a check failed (verification mismatch, TAAT/DAAT disagreement)",
    InputError.exit_code: "bad input (an option, a file, a manifest, a missing extra)",
    EXIT_FP_ENVIRONMENT: "the floating-point environment was not ok",
    ClusterError.exit_code: "a sharded run lost a shard more often than it may build one again",
    EXIT_INTERRUPTED: "interrupted",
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
    p.add_run_option("--corpus", metavar="DIR", type=Path,
                     help="a folder of text files, one document each (default: the docstrings "
                          "of the Python standard library)")
    p.add_run_option("--queries", metavar="FILE", type=Path,
                     help="queries, one per line (default: a built-in set of twelve)")
    p.add_run_option("--encoding", metavar="NAME",
                     help="the text encoding of the corpus files and the queries file (default: utf-8)")
    p.add_run_option("--policy", metavar="NAME",
                     help=f"reduction policy: {', '.join(vn.REDUCTION)} (default: {DEFAULT_SETTINGS.policy})")
    p.add_run_option("--algorithm", metavar="NAME",
                     help=f"scoring traversal: {', '.join(vn.ALGORITHM)} (default: {DEFAULT_SETTINGS.algorithm})")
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
                     help="let --out replace an existing file that is not a run manifest")
    p.add_run_option("--plot", metavar="DIR", type=Path,
                     help="write one PNG per query into DIR (needs matplotlib)")
    p.add_run_option("--runs", metavar="DIR", type=Path,
                     help=f"write one TREC run file per policy into DIR, the top {runfile.RUN_DEPTH} of each query")
    p.add_run_option("--runs-per-algorithm", action="store_true",
                     help="with --runs, one run file per policy and traversal, not only --algorithm's")
    effectiveness.add_qrels_options(p.add_run_option)
    sharded.add_options(p)
    p.add_argument("--repair-fp", action="store_true",
                   help="clear flush-to-zero / denormals-are-zero if something set them")
    p.add_argument("--verify", metavar="MANIFEST", type=Path,
                   help="re-run what MANIFEST describes and check every recorded value bit for bit")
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


@dataclass
class Outcome:
    request: RunRequest
    files: CorpusFiles
    corpus: FittedCorpus
    results: list[QueryResult]
    fp: dict[str, Any]
    shards: sharded.ShardedRun | None = None

    def record(self, timings: dict[str, float]) -> dict[str, Any]:
        record = manifest.assemble(self.request, self.files, self.corpus, self.results, self.fp, timings)
        return self.shards.record(record) if self.shards is not None else record


def execute(
    request: RunRequest, repair_fp: bool, progress: Progress, phases: Phases, plan: sharded.Plan | None = None
) -> Outcome:
    vectorizer_class()  # scikit-learn's import is start-up, not fit
    phases.end("startup")
    files = request.corpus.read(progress.tracker("corpus"))
    phases.end("corpus")
    progress.draw("fit", 0, 1)
    corpus = fit(files.documents)
    phases.end("fit")

    # Probed after the fit, right before the native arithmetic: anything loaded
    # on the way (a BLAS, say) has had its chance to change the environment.
    before, repaired, after_repair = manifest.fp_probe(repair_fp)

    track = progress.tracker("queries")
    shards = None
    if plan is not None and plan.on_cluster:
        queries = [encode(corpus, text) for text in request.queries]
        shards = sharded.run_on_cluster(plan, corpus, request.settings, queries, repair_fp, track)
        results = shards.results
    else:
        evaluator = Evaluator(corpus, request.settings)
        results = []
        for number, text in enumerate(request.queries, 1):
            results.append(evaluator.evaluate(number, encode(corpus, text)))
            track(number, len(request.queries))
        if plan is not None:
            shards = sharded.as_recorded(plan, corpus, request.settings, results)
    if shards is not None:
        fp = shards.fp(repair_fp, before, repaired, after_repair, vn.fp_selftest())
    else:
        fp = manifest.fp_section(before, vn.fp_selftest(), repair_fp, repaired, after_repair)
    phases.end("evaluation")
    progress.clear()
    return Outcome(request, files, corpus, results, fp, shards)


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


def _check_out(out: Path, inputs: dict[str, Path], force: bool) -> None:
    """Before the run: the manifest can be written, and writing it loses nothing
    the user did not ask to lose. An input is never replaced, nor is a folder of
    inputs written into (the manifest would join the next run's corpus)."""
    target = out.resolve()
    for what, path in inputs.items():
        if target == path.resolve():
            raise InputError(f"--out {out} is {what} of this run; write the manifest elsewhere")
        if path.resolve() in target.parents:
            raise InputError(f"--out {out} lies inside {what} of this run; write the manifest elsewhere")
    if out.is_dir():
        raise InputError(f"--out {out} is a folder; name the manifest file")
    if out.exists() and not force and not manifest.is_manifest(out):
        raise InputError(f"--out {out} exists and is not a vandrel run manifest; --force replaces it")
    manifest.check_writable(out)


def run(args: argparse.Namespace) -> int:
    phases = Phases(_clock_start())
    settings = _settings(args)
    encoding = text_encoding(args.encoding) if args.encoding is not None else "utf-8"
    queries_file = None
    if args.queries is not None:
        ids, queries = load_queries(args.queries, encoding)
        queries_file = str(args.queries.resolve())
    else:
        ids, queries = numbered(len(DEFAULT_QUERIES)), list(DEFAULT_QUERIES)
    source = CorpusSource.folder(args.corpus, encoding) if args.corpus is not None else CorpusSource.stdlib()
    out = args.out if args.out is not None else Path(DEFAULT_OUT)
    inputs = {"the queries file": args.queries, "the corpus folder": args.corpus}
    _check_out(out, {what: path for what, path in inputs.items() if path is not None}, args.force)
    plan = sharded.plan_of(args)
    if plan is not None:
        sharded.refuse_whole_vector_options(args)
    if args.plot is not None:
        plot.prepare(args.plot)
    qrels = _prepare_trec(args)

    request = RunRequest(source, queries, queries_file, settings, tuple(ids))
    outcome = execute(request, args.repair_fp, Progress(), phases, plan)
    if args.plot is not None:
        titles = [d.title for d in outcome.corpus.documents]
        for result in outcome.results:
            plot.plot_query(result, settings, args.plot, titles)
        plot.plot_summary(outcome.results, settings, args.plot)
        phases.end("plotting")
    sections, measured = _runs_and_effectiveness(args, outcome, qrels)
    if sections:
        phases.end("trec")
    record = outcome.record(phases.timings())
    record.update(sections)
    manifest.write(record, out)
    _warn_fp(record["fp_environment"])

    print(header(record, corpus_label(source)))
    if outcome.shards is not None:
        print(outcome.shards.describe())
    print(legend())
    shards = outcome.shards
    for qid, result in zip(request.ids(), outcome.results):
        print()
        print(query_table(result, outcome.corpus, settings, len(outcome.results), qid,
                          *((shards.over_all(result.number), shards.limit(result)) if shards else ())))
        if measured is not None:
            print(trec_report.query_effectiveness(measured, qid))
    print()
    print(summary(record, str(out), *(str(x) if x is not None else None for x in (args.plot, args.runs))))
    if measured is not None:
        print()
        print(trec_report.effectiveness_table(measured, "the policies"))

    if record["summary"]["cross_check_mismatches"]:
        return EXIT_CHECK_FAILED
    if not manifest.fp_ok(record["fp_environment"]):
        return EXIT_FP_ENVIRONMENT
    return 0


#: --ties orders what the measures see; an evaluation's run files keep the module's order.
TIES_WITHOUT_QRELS = "--ties orders the rankings that --qrels or --builtin-qrels measure; give one of them"


def _prepare_trec(args: argparse.Namespace) -> Qrels | None:
    """Check the run-file and qrels options and make the run folder, before the
    run; the judgements asked for."""
    if args.runs_per_algorithm and args.runs is None:
        raise InputError("--runs-per-algorithm needs --runs DIR")
    if args.runs is not None:
        runfile.prepare(args.runs)
    if args.builtin_qrels and (args.corpus is not None or args.queries is not None):
        raise InputError("--builtin-qrels judges the built-in queries over the default corpus; "
                         "drop --corpus and --queries, or give --qrels FILE")
    qrels = effectiveness.qrels_of(args)
    if args.ties is not None and qrels is None:
        raise InputError(TIES_WITHOUT_QRELS)
    return qrels


def _runs_and_effectiveness(
    args: argparse.Namespace, outcome: Outcome, qrels: Qrels | None
) -> tuple[dict[str, Any], Effectiveness | None]:
    """Write the run files and measure the policies' rankings, as asked; the
    manifest sections that record them, and the measures."""
    settings, ids = outcome.request.settings, outcome.request.ids()
    policies = [BASELINE, *(name for name in vn.REDUCTION if name != BASELINE)]
    algorithms = list(vn.ALGORITHM) if args.runs_per_algorithm else [settings.algorithm]
    wanted = [(policy, algorithm) for policy in policies for algorithm in algorithms
              if args.runs is not None or (qrels is not None and algorithm == settings.algorithm)]
    rankings = runfile.evaluation_rankings(outcome.corpus, outcome.results, ids, wanted) if wanted else {}
    sections: dict[str, Any] = {}
    if args.runs is not None:
        written = {
            name: {"file": f"{name}.run",
                   "sha256": runfile.write_run(args.runs / f"{name}.run", by_query, f"vandrel-{name}")}
            for name, by_query in rankings.items()
        }
        sections["runs"] = manifest.runs_section(args.runs, runfile.RUN_DEPTH, written)
    measured = None
    if qrels is not None:
        chosen = {policy: rankings[runfile.run_name(policy, settings.algorithm)] for policy in policies}
        measured = effectiveness.measure(qrels, chosen, ids, effectiveness.ties_of(args))
        sections["effectiveness"] = measured.to_json()
    return sections, measured


def verify(args: argparse.Namespace) -> int:
    phases = Phases(_clock_start())
    given = [option for dest, option in args.run_options.items() if getattr(args, dest) not in (None, False)]
    if given:
        raise InputError(f"--verify takes every parameter from the manifest; drop {', '.join(given)}")
    recorded = manifest.load(args.verify)
    request = manifest.request_of(recorded, args.verify)
    plan = sharded.plan_of(args, recorded, args.verify)

    print(f"verify: re-running {args.verify}: {len(request.queries)} queries over {corpus_label(request.corpus)}")
    rerun = execute(request, args.repair_fp, Progress(), phases, plan).record(phases.timings())
    _warn_fp(rerun["fp_environment"])

    for key in manifest.NOTED:
        old, new = recorded.get(key), rerun[key]
        if not isinstance(old, dict):
            continue  # a section this manifest's vandrel did not write yet
        changed = [f"{k}: {old.get(k)} -> {new.get(k)}" for k in new if old.get(k) != new.get(k)]
        if changed:
            print(f"note: {key.replace('_', ' ')} differs from the recorded run ({'; '.join(changed)})")

    left_out = sharded.incomparable(recorded, rerun)
    if left_out:
        print(f"note: {len(left_out)} values that runs of different shards do not share are not compared "
              "(the layout, each shard's own, those of the whole score vector)")
    diffs = manifest.differences(recorded, rerun, left_out)
    # Either side's values: one the record lacks is as much a difference as one it alters.
    values = manifest.compared_paths(recorded, rerun, left_out)
    digests = [path for path in values if manifest.is_digest(path)]
    bad_digests = [path for path, _, _ in diffs if manifest.is_digest(path)]
    if not diffs:
        print(f"verify: OK: all {len(digests)} digests match bit for bit, and all {len(values)} recorded values "
              "are reproduced")
        return 0 if manifest.fp_ok(rerun["fp_environment"]) else EXIT_FP_ENVIRONMENT
    print(mismatches(diffs, request.queries))
    print(f"verify: FAILED: {len(diffs)} of {len(values)} recorded values differ "
          f"({len(bad_digests)} of {len(digests)} digests)")
    return EXIT_CHECK_FAILED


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
        status = command.run(command.parser().parse_args(argv[1:] if word else argv))
        # A reader gone away shows here, not as Python's status 120 at exit.
        sys.stdout.flush()
        return status
    except CliError as e:
        print(f"vandrel: error: {e}", file=sys.stderr)
        return e.exit_code if command.trouble is None else command.trouble
    except KeyboardInterrupt:
        print("vandrel: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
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
