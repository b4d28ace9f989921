"""The memory a run's guard estimates beside what the run then takes: the
estimate must be at least the peak the run's memory grows by past the guard,
so that a run the guard lets through does not meet a failed allocation later.

    python bench/run_estimate.py [--docs 100000,1000000] [--queries 5] [--keep-data DIR]

On the synthetic collection of whole_run.py (40 Zipf-drawn words per document),
each size and each choice of what the run computes is one child process,
which runs the command in-process as `vandrel --corpus C --queries Q --out M`
does. Where the guard looks (once the corpus is fitted, before the index is
built), the child records the estimate, resets the peak resident set
(/proc/self/clear_refs) and notes the resident set; when the command returns,
the peak growth is VmHWM minus that. The run exits with status 1 if any
estimate falls short of its growth.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import whole_run  # noqa: E402
from harness import fmt_count  # noqa: E402
from memory import status_kb  # noqa: E402

#: What the run computes: (--policies, --algorithms), None for all.
CHOICES = ((None, None), (None, "taat"), ("exact", "taat"))
MIB = 2**20


def child(corpus, queries, out, policies, algorithms):
    from vandrel import cli, memory

    seen = {}
    require = memory.require

    def watched(needed, what, room):
        require(needed, what, room)
        # The peak from here on; the heap is not trimmed first, so that memory
        # the process holds and reuses is not counted as growth.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        seen["needed"], seen["rss_kb"] = needed, status_kb("VmRSS")

    memory.require = watched
    argv = ["--corpus", corpus, "--queries", queries, "--out", out]
    argv += ["--policies", policies] if policies else []
    argv += ["--algorithms", algorithms] if algorithms else []
    stdout = sys.stdout
    with open(os.devnull, "w") as sys.stdout:
        status = cli.main(argv)
    sys.stdout = stdout
    if status != 0:
        raise SystemExit(f"vandrel exited with status {status}")
    return {"needed": seen["needed"], "growth": (status_kb("VmHWM") - seen["rss_kb"]) * 1024}


def measure(corpus, queries, folder, policies, algorithms):
    out = folder / "manifest.json"
    out.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", str(corpus), str(queries),
                           str(out), policies or "", algorithms or ""], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the run failed (status {done.returncode}): {done.stderr.strip()[-500:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", default="100000,1000000", help="comma-separated collection sizes")
    parser.add_argument("--queries", type=int, default=5, help="queries per run (default: 5)")
    parser.add_argument("--keep-data", metavar="DIR", help="make the collections here, or reuse those made here")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return 0

    print(f"run estimate: load average {'{:.2f} {:.2f} {:.2f}'.format(*os.getloadavg())}", flush=True)
    print(f"{'docs':>10} {'policies':>9} {'algorithms':>10} {'estimate MiB':>13} {'growth MiB':>11} {'ratio':>6}")
    short = []
    with tempfile.TemporaryDirectory(prefix="vandrel-run-estimate-") as scratch:
        folder = Path(args.keep_data) if args.keep_data else Path(scratch)
        for docs in (int(n) for n in args.docs.split(",")):
            start = time.perf_counter()
            corpus, queries, _ = whole_run.prepare(folder, docs, [args.queries])
            for policies, algorithms in CHOICES:
                got = measure(corpus, queries[args.queries], Path(scratch), policies, algorithms)
                ratio = got["needed"] / got["growth"]
                print(f"{fmt_count(docs):>10} {policies or 'all':>9} {algorithms or 'both':>10} "
                      f"{got['needed'] / MIB:>13.1f} {got['growth'] / MIB:>11.1f} {ratio:>6.2f}", flush=True)
                if ratio < 1:
                    short.append((docs, policies, algorithms))
            print(f"  ({time.perf_counter() - start:.0f} s)", flush=True)
    if short:
        print(f"run estimate: the estimate falls short of the growth for {short}")
        return 1
    print("run estimate: every estimate is at least the run's peak growth past the guard")
    return 0


if __name__ == "__main__":
    sys.exit(main())
