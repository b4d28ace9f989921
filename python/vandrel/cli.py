"""The `vandrel` command: one evaluation run, or the verification of an earlier one.

Exit status: 0 when the run (or the verification) is clean; 1 when a check
fails (a verification mismatch, TAAT and DAAT disagreeing); 2 for bad input;
3 when the floating-point environment was not the one the results assume.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, NoReturn

import _vandrel_native as vn
from vandrel import __version__
from vandrel.corpus import TFIDF_PARAMETERS, FittedCorpus, fit, folder_documents, stdlib_documents
from vandrel.errors import CliError, InputError
from vandrel.evaluation import (
    BASELINE,
    TIE_BREAKS,
    Evaluator,
    QueryResult,
    Settings,
    jfloat,
    result_json,
    summary_json,
)
from vandrel.manifest import FORMAT, FORMAT_VERSION, differences, digest_paths, environment, load, write
from vandrel.queries import DEFAULT_QUERIES, encode, load_queries
from vandrel.report import Progress, header, query_table, summary

DEFAULTS: dict[str, Any] = {
    "policy": "exact",
    "algorithm": "taat",
    "k": 10,
    "selection": "nth_element",
    "tau": 1e-9,
    "out": "vandrel-run.json",
}
EXIT_CHECK_FAILED = 1
EXIT_FP_ENVIRONMENT = 3


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise InputError(message)


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="vandrel",
        allow_abbrev=False,
        description=(
            "Run one evaluation of the ranking pipeline through _vandrel_native: fit a corpus "
            "as TF-IDF, score, rank and diagnose every query, compare the four reduction "
            "policies, and write a run manifest that --verify can reproduce bit for bit."
        ),
        epilog=(
            "exit status: 0 clean; 1 a check failed (verification mismatch, TAAT/DAAT "
            "disagreement); 2 bad input; 3 the floating-point environment was not ok"
        ),
    )
    p.add_argument("--corpus", metavar="DIR", type=Path,
                   help="a folder of text files, one document each (default: the docstrings "
                        "of the Python standard library)")
    p.add_argument("--queries", metavar="FILE", type=Path,
                   help="queries, one per line (default: a built-in set of twelve)")
    p.add_argument("--policy", metavar="NAME",
                   help=f"reduction policy: {', '.join(vn.REDUCTION)} (default: {DEFAULTS['policy']})")
    p.add_argument("--algorithm", metavar="NAME",
                   help=f"scoring traversal: taat or daat (default: {DEFAULTS['algorithm']})")
    p.add_argument("-k", "--k", metavar="N", type=int,
                   help=f"size of the top-k list and of the margins (default: {DEFAULTS['k']})")
    p.add_argument("--selection", metavar="NAME",
                   help="top-k selection strategy: full_sort, stable_sort, partial_sort, nth_element "
                        f"or bounded_heap (default: {DEFAULTS['selection']})")
    p.add_argument("--tau", metavar="X", type=float,
                   help=f"two scores at most this far apart count as tied (default: {DEFAULTS['tau']:g})")
    p.add_argument("--out", metavar="FILE", type=Path,
                   help=f"where to write the run manifest (default: ./{DEFAULTS['out']})")
    p.add_argument("--plot", metavar="DIR", type=Path,
                   help="write one PNG per query into DIR (needs matplotlib)")
    p.add_argument("--repair-fp", action="store_true",
                   help="clear flush-to-zero / denormals-are-zero if something set them")
    p.add_argument("--verify", metavar="MANIFEST", type=Path,
                   help="re-run what MANIFEST describes and check every digest bit for bit")
    p.add_argument("--version", action="version", version=f"vandrel {__version__}")
    return p


# ---------------------------------------------------------------------------
# One run, shared by a fresh run and a verification.


@dataclass
class Outcome:
    manifest: dict[str, Any]
    corpus: FittedCorpus
    results: list[QueryResult]
    corpus_label: str


def _probe() -> dict[str, Any]:
    mask = vn.fp_selftest()
    return {"mask": mask, "description": vn.fp_describe(mask)}


def _corpus_label(corpus_source: dict[str, Any]) -> str:
    if corpus_source["source"] == "stdlib":
        return f"Python {corpus_source['python']} standard library docstrings"
    return f"text files under {corpus_source['path']}"


def execute(
    corpus_spec: dict[str, Any],
    queries: list[str],
    queries_file: str | None,
    settings: Settings,
    repair_fp: bool,
    progress: Progress,
) -> Outcome:
    t0 = time.perf_counter()
    if corpus_spec["source"] == "stdlib":
        documents = stdlib_documents(progress.tracker("corpus"))
    else:
        documents = folder_documents(Path(corpus_spec["path"]), progress.tracker("corpus"))
    t1 = time.perf_counter()
    progress.draw("fit", 0, 1)
    corpus = fit(documents)
    t2 = time.perf_counter()

    # Probed after the fit, right before the native arithmetic: anything loaded
    # on the way (a BLAS, say) has had its chance to change the environment.
    fp: dict[str, Any] = {"before": _probe(), "repair_requested": repair_fp, "repaired": False}
    if repair_fp and fp["before"]["mask"]:
        fp["repaired"] = vn.fp_restore_subnormals()
        fp["after_repair"] = _probe()

    evaluator = Evaluator(corpus, settings)
    track = progress.tracker("queries")
    results = []
    for number, text in enumerate(queries, 1):
        results.append(evaluator.evaluate(number, encode(corpus, text)))
        track(number, len(queries))
    fp["after"] = _probe()
    t3 = time.perf_counter()
    progress.clear()

    manifest: dict[str, Any] = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "created": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "build_info": vn.build_info(),
        "environment": environment(),
        "fp_environment": fp,
        "parameters": {
            "corpus": corpus_spec,
            "queries_file": queries_file,
            "policy": settings.policy,
            "algorithm": settings.algorithm,
            "k": settings.k,
            "selection": settings.selection,
            "tau": jfloat(settings.tau),
            "baseline": BASELINE,
            "tie_breaks": list(TIE_BREAKS),
            "tfidf": TFIDF_PARAMETERS,
        },
        "corpus": corpus.fingerprint(),
        "queries": [result_json(r, corpus.documents) for r in results],
        "summary": summary_json(results, settings),
        "timings_seconds": {
            "corpus": round(t1 - t0, 3),
            "fit": round(t2 - t1, 3),
            "evaluation": round(t3 - t2, 3),
            "total": round(t3 - t0, 3),
        },
    }
    # Through JSON and back, so that it compares like a manifest read from disk.
    manifest = json.loads(json.dumps(manifest, allow_nan=False))
    return Outcome(manifest, corpus, results, _corpus_label(corpus_spec))


def _fp_ok(fp: dict[str, Any]) -> bool:
    during = fp.get("after_repair", fp["before"])
    return bool(during["mask"] == 0 and fp["after"]["mask"] == 0)


def _warn_fp(fp: dict[str, Any]) -> None:
    """Loudly, on stderr: the results may not be the bits the module promises."""
    if _fp_ok(fp):
        return
    bar = "!" * 72
    lines = [bar, "vandrel: the floating-point environment is NOT the one these results assume"]
    for when in ("before", "after_repair", "after"):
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
    value = {key: getattr(args, key) if getattr(args, key) is not None else DEFAULTS[key] for key in DEFAULTS}
    return Settings.checked(value["policy"], value["algorithm"], value["k"], value["selection"], value["tau"])


def run(args: argparse.Namespace) -> int:
    settings = _settings(args)
    queries_file = None
    if args.queries is not None:
        queries = load_queries(args.queries)
        queries_file = str(args.queries.resolve())
    else:
        queries = list(DEFAULT_QUERIES)
    if args.corpus is not None:
        corpus_spec: dict[str, Any] = {"source": "folder", "path": str(args.corpus.resolve())}
        if not args.corpus.is_dir():
            folder_documents(args.corpus)  # raises the precise error before any work
    else:
        corpus_spec = {"source": "stdlib", "python": platform.python_version()}
    if args.plot is not None:
        from vandrel import plot

        plot.prepare(args.plot)
    out = args.out if args.out is not None else Path(DEFAULTS["out"])

    outcome = execute(corpus_spec, queries, queries_file, settings, args.repair_fp, Progress())
    manifest = outcome.manifest
    write(manifest, out)
    _warn_fp(manifest["fp_environment"])

    print(header(manifest, outcome.corpus_label))
    for result in outcome.results:
        print()
        print(query_table(result, outcome.corpus, settings, len(outcome.results)))
    if args.plot is not None:
        from vandrel import plot

        for result in outcome.results:
            plot.plot_query(result, settings, args.plot)
    print()
    print(summary(manifest, str(out), str(args.plot) if args.plot is not None else None))

    if manifest["summary"]["cross_check_mismatches"]:
        return EXIT_CHECK_FAILED
    if not _fp_ok(manifest["fp_environment"]):
        return EXIT_FP_ENVIRONMENT
    return 0


def _short(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 80 else text[:77] + "..."


def verify(args: argparse.Namespace) -> int:
    given = [f"--{key}" for key in (*DEFAULTS, "corpus", "queries", "plot") if getattr(args, key) is not None]
    if given:
        raise InputError(f"--verify takes every parameter from the manifest; drop {', '.join(given)}")
    recorded = load(args.verify)
    try:
        p = recorded["parameters"]
        corpus_spec = dict(p["corpus"])
        if corpus_spec.get("source") not in ("stdlib", "folder"):
            raise KeyError("corpus")
        settings = Settings.checked(p["policy"], p["algorithm"], p["k"], p["selection"], float(p["tau"]))
        queries = [str(q["query"]) for q in recorded["queries"]]
        queries_file = p.get("queries_file")
    except (KeyError, TypeError, ValueError) as e:
        raise InputError(f"{args.verify} is not a complete vandrel run manifest (bad parameters: {e})") from None
    if corpus_spec["source"] == "stdlib":
        # The run below reads this Python's library; a different Python shows up as a difference.
        corpus_spec["python"] = platform.python_version()

    print(f"verify: re-running {args.verify}: {len(queries)} queries over {_corpus_label(corpus_spec)}")
    outcome = execute(corpus_spec, queries, queries_file, settings, args.repair_fp, Progress())
    rerun = outcome.manifest
    _warn_fp(rerun["fp_environment"])

    for key in ("build_info", "environment"):
        old, new = recorded.get(key) or {}, rerun[key]
        changed = [f"{k}: {old.get(k)} -> {new.get(k)}" for k in new if old.get(k) != new.get(k)]
        if changed:
            print(f"note: {key.replace('_', ' ')} differs from the recorded run ({'; '.join(changed)})")

    diffs = differences(recorded, rerun)
    # Either side's digests: one the record lacks is as much a difference as one it alters.
    digests = list(dict.fromkeys(digest_paths(recorded) + digest_paths(rerun)))
    bad_digests = [path for path, _, _ in diffs if path in digests]
    if not diffs:
        print(f"verify: OK: all {len(digests)} digests match bit for bit, and every recorded value is reproduced")
        return 0 if _fp_ok(rerun["fp_environment"]) else EXIT_FP_ENVIRONMENT
    print(f"verify: MISMATCH in {len(diffs)} place(s):")
    for path, old_value, new_value in diffs:
        context = ""
        if path.startswith("queries["):
            i = int(path[len("queries[") : path.index("]")])
            if i < len(queries):
                context = f"  (query {i + 1}: “{queries[i]}”)"
        print(f"  {path}{context}")
        print(f"      recorded: {_short(old_value)}")
        print(f"      re-run:   {_short(new_value)}")
    print(f"verify: FAILED: {len(bad_digests)} of {len(digests)} digests differ")
    return EXIT_CHECK_FAILED


def main(argv: list[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
        if args.verify is not None:
            return verify(args)
        return run(args)
    except CliError as e:
        print(f"vandrel: error: {e}", file=sys.stderr)
        return e.exit_code
    except KeyboardInterrupt:
        print("vandrel: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (| head); say nothing more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_CHECK_FAILED
