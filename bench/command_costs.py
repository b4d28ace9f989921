"""What the commands a user starts cost beside their work: `--plot` per query,
and the start-up of `vandrel compare` and `vandrel --help`.

    python bench/command_costs.py [--docs 1400] [--queries 100] [--repeat 3] [--before SRC] [--json PATH]

Every figure is one command started as a user starts it (`python -m vandrel
...`), in a process of its own, and its CPU time is that of the whole process
tree (user + system of the children reaped, from getrusage), which a busy
machine does not inflate as it does the clock's. The commands run in turn,
`--repeat` times each, and the median is taken.

- `--plot`: an evaluation of QUERIES queries over a collection of DOCS
  documents (the size of a small test collection: Cranfield has 1,400
  abstracts and 225 queries; made as whole_run.py makes its collections), with
  and without `--plot DIR`: (CPU with - CPU without) / QUERIES is what the
  plots cost per query. The manifest's `timings_seconds` tell where the run
  booked that time.
- start-up: `vandrel compare A B` of two runs of ten lines, and `vandrel
  --help`: wall and CPU time, and whether the command imported scikit-learn or
  SciPy.

`--before SRC` runs every command a second time with the `vandrel` package of
SRC first on the path (a folder holding `vandrel/`, say the `python/` folder of
an earlier commit: `git archive REV python/vandrel | tar -x -C DIR`), beside the
installed one, in the same run: the native module is the installed one for
both, so what differs is the Python.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import whole_run  # noqa: E402

#: The libraries a command that fits nothing should not load.
HEAVY = ("sklearn", "scipy")


def command(argv, source, cwd):
    """One command in a child process: its wall and CPU seconds (the whole
    process tree), and its exit status."""
    env = dict(os.environ)
    if source is not None:
        env["PYTHONPATH"] = str(source)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "vandrel", *argv], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, proc


def imported(argv, source, cwd):
    """The libraries of HEAVY that the command loads."""
    env = dict(os.environ)
    if source is not None:
        env["PYTHONPATH"] = str(source)
    probe = ("import sys, runpy\n"
             f"sys.argv = ['vandrel', *{argv!r}]\n"
             "try:\n    runpy.run_module('vandrel', run_name='__main__')\n"
             "except SystemExit:\n    pass\n"
             f"print('loaded:', ', '.join(m for m in {HEAVY!r} if m in sys.modules))\n")
    proc = subprocess.run([sys.executable, "-c", probe], cwd=cwd, env=env, capture_output=True, text=True)
    return proc.stdout.rsplit("loaded:", 1)[-1].strip()


def median_of(runs, argv, source, cwd, prepare=lambda: None):
    walls, cpus = [], []
    for _ in range(runs):
        prepare()
        wall, cpu, proc = command(argv, source, cwd)
        if proc.returncode not in (0, 1):
            raise SystemExit(f"vandrel {' '.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
        walls.append(wall)
        cpus.append(cpu)
    return statistics.median(walls), statistics.median(cpus)


def plots(folder, docs, queries, repeat, sources):
    corpus, files, _ = whole_run.prepare(folder, docs, [queries])
    rows = []
    for name, source in sources.items():
        manifest, plotted = folder / f"run-{name}.json", folder / f"plots-{name}"
        base = ["--corpus", str(corpus), "--queries", str(files[queries]), "--out", str(manifest), "--force"]

        def fresh():
            for png in plotted.glob("*.png"):
                png.unlink()

        cpu = {}
        timings = {}
        for mode, extra in (("without", []), ("with", ["--plot", str(plotted)])):
            _, cpu[mode] = median_of(repeat, base + extra, source, folder, fresh)
            timings[mode] = json.loads(manifest.read_text())["timings_seconds"]
        rows.append({"vandrel": name, "cpu_without": cpu["without"], "cpu_with": cpu["with"],
                     "plot_cpu_per_query": (cpu["with"] - cpu["without"]) / queries,
                     "booked_with_plot": timings["with"]})
    return rows


def startup(folder, repeat, sources):
    for side, tag in (("a", "one"), ("b", "two")):
        (folder / f"{side}.run").write_text("".join(f"{q} Q0 d{d} {d} {1 - d / 10} {tag}\n"
                                                    for q in (1, 2) for d in range(1, 6)))
    commands = {"compare": ["compare", "a.run", "b.run"], "--help": ["--help"]}
    rows = []
    for name, source in sources.items():
        for what, argv in commands.items():
            wall, cpu = median_of(repeat, argv, source, folder)
            rows.append({"vandrel": name, "command": what, "wall": wall, "cpu": cpu,
                         "imports": imported(argv, source, folder) or "neither"})
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=1400)
    p.add_argument("--queries", type=int, default=100)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--before", type=Path, help="a folder holding an earlier vandrel package, measured beside this one")
    p.add_argument("--json", type=Path, help="write the figures here")
    args = p.parse_args()
    sources = {"installed": None, **({"before": args.before.resolve()} if args.before else {})}
    print(f"load average {os.getloadavg()[0]:.1f}; medians of {args.repeat}")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        plot_rows = plots(folder, args.docs, args.queries, args.repeat, sources)
        print(f"\n--plot on {args.docs} documents and {args.queries} queries (CPU seconds, whole process tree)")
        print(f"  {'vandrel':<10} {'without':>8} {'with':>8} {'per query':>10}  booked as (with --plot)")
        for r in plot_rows:
            booked = ", ".join(f"{k} {v:.1f}" for k, v in r["booked_with_plot"].items() if k != "total")
            print(f"  {r['vandrel']:<10} {r['cpu_without']:>8.2f} {r['cpu_with']:>8.2f} "
                  f"{r['plot_cpu_per_query']:>10.3f}  {booked}")
        start_rows = startup(folder, args.repeat, sources)
        print("\nstart-up (seconds)")
        print(f"  {'vandrel':<10} {'command':<10} {'wall':>6} {'CPU':>6}  imports of {', '.join(HEAVY)}")
        for r in start_rows:
            print(f"  {r['vandrel']:<10} {r['command']:<10} {r['wall']:>6.2f} {r['cpu']:>6.2f}  {r['imports']}")
    print(f"load average {os.getloadavg()[0]:.1f}")
    if args.json is not None:
        args.json.write_text(json.dumps({"plots": plot_rows, "startup": start_rows}, indent=2))


if __name__ == "__main__":
    main()
