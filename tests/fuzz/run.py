"""Runs the fuzz targets of targets.py, each in a process of its own.

    python tests/fuzz/run.py --target all --seconds 60     # a minute in all
    python tests/fuzz/run.py --target index --runs 1000000
    python tests/fuzz/run.py --target all --runs 300 --engine random
    python tests/fuzz/run.py --target ranker --replay build/fuzz/artifacts/crash-...

The atheris engine (libFuzzer, guided by the coverage of the harness and of the
Python references) is used when atheris is installed; the random engine feeds
seeded random bytes and needs nothing. A target's process runs under an
address-space limit, so that a request the machine could not meet fails with
MemoryError instead of exhausting it; under the sanitizer build, which cannot
take such a limit, the sanitizer's largest allocation does that job
(scripts/test-sanitized.sh sets it).

Failing inputs are written to build/fuzz/artifacts, each target's log to
build/fuzz/logs, and the atheris corpus grows in build/fuzz/corpus (--work
names another folder).
"""

import argparse
import faulthandler
import hashlib
import os
import random
import re
import resource
import signal
import subprocess
import sys
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
WORK = ROOT / "build" / "fuzz"  # --work replaces it
TARGETS = ("reduce", "sparse", "index", "ranker", "margins", "ties", "kendall", "fks", "overlap", "misc", "paths")
REFERENCES = ["targets", "inputs", "oracles", "models", "reference_reduction", "reference_metrics", "reference_ranking",
              "reference_index"]
ADDRESS_SPACE_HEADROOM = 3 << 30
INPUT_TIMEOUT = 60  # seconds; the atheris engine's -timeout as well


def limit_address_space():
    if os.environ.get("VANDREL_SANITIZED") == "1":
        return
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (size + ADDRESS_SPACE_HEADROOM, hard))


def save_failure(target, data):
    path = WORK / "artifacts" / f"crash-{target}-{hashlib.sha1(data).hexdigest()}"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


class Hang(Exception):
    pass


def hang(signum, frame):
    raise Hang(f"an input ran for more than {INPUT_TIMEOUT} s")


def worker_random(target, seconds, runs, seed):
    sys.path.insert(0, str(HERE))
    import targets

    limit_address_space()
    # A hang is a failure too: past INPUT_TIMEOUT the input is reported, and if
    # it is stuck where Python cannot interrupt it, the process is ended with
    # the stacks of its threads.
    signal.signal(signal.SIGALRM, hang)
    rng = random.Random(seed)
    start = last_report = time.monotonic()
    done = 0
    while (runs < 0 or done < runs) and (seconds <= 0 or time.monotonic() - start < seconds):
        if done % 1000 == 0 and time.monotonic() - last_report > 60:
            last_report = time.monotonic()
            print(f"#{done} inputs, {done / (last_report - start):.0f}/s", file=sys.stderr, flush=True)
        data = rng.randbytes(rng.choice((8, 32, 128, 512, 2048)))
        signal.alarm(INPUT_TIMEOUT)
        faulthandler.dump_traceback_later(2 * INPUT_TIMEOUT, exit=True)
        try:
            targets.run_one(target, data)
        except BaseException:
            traceback.print_exc()
            print(f"failing input written to {save_failure(target, data)}", file=sys.stderr)
            print(f"stat::number_of_executed_units: {done + 1}", file=sys.stderr)
            return 1
        finally:
            signal.alarm(0)
            faulthandler.cancel_dump_traceback_later()
        done += 1
    print(f"stat::number_of_executed_units: {done}", file=sys.stderr)
    return 0


def worker_atheris(target, seconds, runs, seed):
    import atheris

    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(HERE.parent))
    with atheris.instrument_imports(include=REFERENCES):
        import targets

    limit_address_space()
    corpus = WORK / "corpus" / target
    corpus.mkdir(parents=True, exist_ok=True)
    (WORK / "artifacts").mkdir(parents=True, exist_ok=True)
    args = [
        sys.argv[0], str(corpus), f"-seed={seed}", f"-runs={runs}", "-print_final_stats=1",
        f"-artifact_prefix={WORK / 'artifacts'}/crash-{target}-", "-max_len=4096", f"-timeout={INPUT_TIMEOUT}",
        # The interpreter keeps memory across inputs; leaks are the sanitizer's
        # business at exit, and a request beyond the limit is a MemoryError.
        "-detect_leaks=0", "-rss_limit_mb=8192", "-malloc_limit_mb=65536",
    ]
    if seconds > 0:
        args.append(f"-max_total_time={seconds}")
    atheris.Setup(args, lambda data: targets.run_one(target, data))
    atheris.Fuzz()
    return 0


def replay(target, files):
    sys.path.insert(0, str(HERE))
    import targets

    limit_address_space()
    for name in files:
        print(f"replaying {name}")
        targets.run_one(target, Path(name).read_bytes())
    print("no failure")
    return 0


def run_target(target, options):
    command = [sys.executable, str(Path(__file__).resolve()), "--worker", target, "--engine", options.engine,
               "--seconds", str(options.seconds_each), "--runs", str(options.runs), "--seed", str(options.seed),
               "--work", str(WORK)]
    log = WORK / "logs" / f"{target}.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    with open(log, "w") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, cwd=ROOT).returncode
    elapsed = time.monotonic() - start
    text = log.read_text(errors="replace")
    found = re.findall(r"stat::number_of_executed_units: (\d+)", text)
    inputs = int(found[-1]) if found else 0
    return target, status, inputs, elapsed, log, text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", default="all", help="one of %s, or all" % ", ".join(TARGETS))
    parser.add_argument("--seconds", type=float, default=0, help="time for all targets together (0: no limit)")
    parser.add_argument("--runs", type=int, default=-1, help="inputs per target (-1: no limit)")
    parser.add_argument("--engine", choices=("atheris", "random"), default=None)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=1, help="targets fuzzed at the same time")
    parser.add_argument("--replay", nargs="+", metavar="FILE", help="run these inputs once, in this process")
    parser.add_argument("--work", type=Path, help="folder for logs, failing inputs and corpus (build/fuzz)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.work:
        global WORK
        WORK = options.work.resolve()

    if options.engine is None:
        options.engine = "random"
        # The preloaded sanitizer runtime defines the coverage hooks that
        # atheris's libFuzzer would define, and wins: atheris then runs blind,
        # so the sanitizer build uses the plain, reproducible random engine.
        if os.environ.get("VANDREL_SANITIZED") != "1":
            try:
                import atheris  # noqa: F401

                options.engine = "atheris"
            except ImportError:
                pass
    if options.worker:
        run = worker_atheris if options.engine == "atheris" else worker_random
        return run(options.worker, int(options.seconds), options.runs, options.seed)
    chosen = TARGETS if options.target == "all" else tuple(options.target.split(","))
    unknown = [t for t in chosen if t not in TARGETS]
    if unknown:
        parser.error(f"unknown target {unknown[0]}")
    if options.replay:
        return replay(chosen[0], options.replay)
    if options.seconds <= 0 and options.runs < 0:
        parser.error("give --seconds or --runs, or both")
    options.seconds_each = max(1, round(options.seconds * options.jobs / len(chosen))) if options.seconds else 0

    if "paths" in chosen:
        # Built here, once, so that no worker spends its first input's time compiling.
        sys.path.insert(0, str(HERE.parent))
        import kernel_paths

        kernel_paths.build()
    print(f"fuzzing {', '.join(chosen)} with {options.engine}"
          + (f", {options.seconds_each} s each" if options.seconds else "")
          + (f", {options.runs} inputs each" if options.runs >= 0 else ""), flush=True)
    failed = []
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for target, status, inputs, elapsed, log, text in pool.map(lambda t: run_target(t, options), chosen):
            verdict = "ok" if status == 0 else f"FAILED (exit {status})"
            print(f"{target:8s} {inputs:>10d} inputs {elapsed:8.1f} s {inputs / max(elapsed, 1e-9):9.0f}/s  "
                  f"{verdict}", flush=True)
            if status != 0:
                failed.append(target)
                print("\n".join(text.splitlines()[-60:]), f"\n(full log: {log})", file=sys.stderr, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
