"""Benchmarks of _vandrel_native beside the tools users would otherwise pick.

Times each operation of the module and its anchor on the same data, in the same
process, side by side; checks that the two agree where they compute the same
thing; measures the peak extra memory of index construction and scoring in a
subprocess; prints one table and writes it as JSON.

    python bench/run.py                 # full sizes, about 6 minutes on two cores
    python bench/run.py --quick         # small sizes, under a minute
    python bench/run.py --only rank,ties --json out.json
    python bench/run.py --only score,index_build --corpus 500000,50000,40 --no-memory

See bench/README.md for what each case compares and how to read the table.
"""

import argparse
import json
import os
import platform
import sys
import time
from dataclasses import asdict, replace
from importlib import metadata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import _vandrel_native as m  # noqa: E402
import cases  # noqa: E402
import data  # noqa: E402
import memory  # noqa: E402
import whole_run  # noqa: E402
from harness import Bench, table_lines  # noqa: E402


def versions():
    out = {"python": platform.python_version(), "_vandrel_native": m.__version__}
    for name in ("numpy", "scipy", "scikit-learn", "xsum"):
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            out[name] = None
    return out


def load():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def corpus_size(text):
    try:
        docs, terms, entries = (int(x) for x in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected DOCS,TERMS,ENTRIES, got {text!r}") from None
    return {"docs": docs, "terms": terms, "entries": entries}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repetitions (a smoke test)")
    parser.add_argument("--json", metavar="PATH", help="where to write the table as JSON (default: bench/results/)")
    parser.add_argument("--only", metavar="CASES", help="comma-separated cases to run: " + ", ".join(cases.CASES))
    parser.add_argument("--no-memory", action="store_true", help="skip the memory subprocess")
    parser.add_argument("--corpus", metavar="DOCS,TERMS,ENTRIES", type=corpus_size,
                        help="the corpus of index_build and score instead of the mode's: documents, vocabulary,"
                             " mean distinct terms per document (e.g. 500000,50000,40);"
                             " the memory subprocess keeps the mode's")
    args = parser.parse_args()

    selected = list(cases.CASES)
    if args.only:
        selected = [c.strip() for c in args.only.split(",")]
        unknown = [c for c in selected if c not in cases.CASES]
        if unknown:
            parser.error(f"unknown case(s) {', '.join(unknown)}; known: {', '.join(cases.CASES)}")

    sizes = data.QUICK if args.quick else data.FULL
    if args.corpus:
        sizes = replace(sizes, **args.corpus)
    if args.quick:
        bench = Bench(sizes, repeats=3, heavy_repeats=2, min_sample=0.005)
    else:
        bench = Bench(sizes, repeats=7, heavy_repeats=5, min_sample=0.02)

    started = time.perf_counter()
    load_before = load()
    info = m.build_info()
    print(f"_vandrel_native {m.__version__} ({info['compiler_id']} {info['compiler_ver']}, {info['build_type']}, "
          f"git {info['git_sha']}), {'quick' if args.quick else 'full'} run on {os.cpu_count()} cores, "
          f"load average {load_before}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions().items() if v))
    print("median of the repetitions; +- is (slowest - fastest) / median; ratio = anchor time / ours;")
    print("agrees: yes/no = the same value bit for bit or not; n.a. = the anchor rounds differently",
          "(and stays within rounding distance; beyond it: no)\n", flush=True)

    case_seconds = {}
    for name in selected:
        start = time.perf_counter()
        cases.CASES[name](bench)
        case_seconds[name] = time.perf_counter() - start
        print(f"  [{name}: {case_seconds[name]:.1f} s, load average {load()}]", flush=True)
    print()
    print("\n".join(table_lines(bench.rows)))
    print()

    mem_records, mem_error = [], None
    if not args.no_memory and any(c in selected for c in ("index_build", "score")):
        start = time.perf_counter()
        try:
            mem_records = memory.run(args.quick)
        except (RuntimeError, OSError, ValueError) as e:
            mem_error = str(e)
        case_seconds["memory"] = time.perf_counter() - start
        print("Peak extra memory (subprocess; peak resident set above the level just before the call; "
              "kept = what stays resident once the result is dropped, the index itself for a build;"
              " a score's peak includes its result array)")
        print("\n".join(memory.table_lines(mem_records)) if mem_records else f"  not measured: {mem_error}")
        print(f"  [memory: {case_seconds['memory']:.1f} s]\n")

    whole_rows, whole_error = [], None
    if args.quick and not args.only:
        start = time.perf_counter()
        print(f"The whole vandrel run on a TSV collection of {whole_run.QUICK_DOCS} documents "
              f"(bench/whole_run.py for the sizes that matter)")
        try:
            whole_rows, _, _ = whole_run.run(whole_run.QUICK_DOCS, [whole_run.QUICK_QUERIES])
        except (RuntimeError, OSError, ValueError) as e:
            whole_error = str(e)
        case_seconds["whole_run"] = time.perf_counter() - start
        print("\n".join(whole_run.report_lines(whole_rows)) if whole_rows else f"  not measured: {whole_error}")
        print(f"  [whole run: {case_seconds['whole_run']:.1f} s]\n")

    for note in bench.notes:
        print(f"note: {note}")
    total = time.perf_counter() - started
    load_after = load()
    print(f"total {total:.0f} s; load average before {load_before}, after {load_after}")

    path = args.json or os.path.join(
        HERE, "results", time.strftime("%Y%m%d-%H%M%S") + ("-quick" if args.quick else "") + ".json"
    )
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    report = {
        "mode": "quick" if args.quick else "full",
        "sizes": asdict(bench.sizes),
        "repeats": bench.repeats,
        "heavy_repeats": bench.heavy_repeats,
        "cpu_count": os.cpu_count(),
        "load_average_before": load_before,
        "load_average_after": load_after,
        "total_seconds": total,
        "case_seconds": case_seconds,
        "build_info": info,
        "versions": versions(),
        "rows": [r.as_dict() for r in bench.rows],
        "memory": mem_records,
        "memory_error": mem_error,
        "whole_run": whole_rows,
        "whole_run_error": whole_error,
        "notes": bench.notes,
    }
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    print(f"table written to {os.path.relpath(path)}")
    disagreements = [r for r in bench.rows if r.agrees == "no"]
    for r in disagreements:
        print(f"DISAGREEMENT: {r.case} {r.ours} vs {r.anchor}: {r.note}")
    return 1 if disagreements else 0


if __name__ == "__main__":
    np.seterr(all="ignore")
    sys.exit(main())
