"""Peak extra memory of the operations that allocate: index construction and scoring.

Runs in a process of its own (run.py starts it), so that nothing the timing
cases left behind is counted. Each measured call starts from a reset peak:
/proc/self/clear_refs brings VmHWM down to the current resident set, the call
runs, and its peak extra memory is VmHWM minus the resident set just before it.
Large blocks are mapped and unmapped directly (MALLOC_MMAP_THRESHOLD_), so
memory freed by one call goes back to the system and cannot hide the next
call's peak. "kept" is what stays resident after the call once its result is
dropped: the index itself after construction, the scratch after scoring.

    python bench/memory.py [--quick] [--json]
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys

import numpy as np

import data
from harness import fmt_count

MALLOC_ENV = {"MALLOC_MMAP_THRESHOLD_": "65536", "MALLOC_TRIM_THRESHOLD_": "0", "MALLOC_TOP_PAD_": "0"}


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measured(records, case, variant, size, fn):
    """Run fn with a fresh peak; record the peak and what stays after its result is dropped."""
    reset_peak()
    base = status_kb("VmRSS")
    result = fn()
    peak = status_kb("VmHWM")
    keep = result if case == "build" else None  # an index is what construction is for
    del result
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    after = status_kb("VmRSS")
    records.append(
        {
            "case": case,
            "variant": variant,
            "size": size,
            "peak_extra_mb": (peak - base) / 1024,
            "kept_mb": (after - base) / 1024,
        }
    )
    return keep


def child(quick):
    import _vandrel_native as m

    s = data.QUICK if quick else data.FULL
    indptr, indices, values = data.corpus(s.docs, s.terms, s.entries)
    args = (indptr, indices, values, s.docs, s.terms)
    lengths = (s.query_terms[1], s.query_terms[-1])
    qs = data.queries(s.terms, s.query_terms)
    records = []
    size = f"{fmt_count(s.docs)} docs, {fmt_count(values.size)} nnz"
    for policy, value in m.REDUCTION.items():
        index = measured(records, "build", f"NativeIndex {policy}", size, lambda: m.NativeIndex(*args, value))
        for algo, code in m.ALGORITHM.items():
            for length in lengths:
                q_idx, q_val = qs[length]
                measured(records, "score", f"{algo} {policy}", f"{fmt_count(s.docs)} docs, q={length}",
                         lambda: index.score(q_idx, q_val, code))
        del index
    try:
        import scipy.sparse as sp
        from sklearn.metrics.pairwise import cosine_similarity
    except ImportError:
        print(json.dumps(records))
        return

    def scipy_build():
        csr = sp.csr_matrix((values, indices, indptr), shape=(s.docs, s.terms))
        return csr, csr.tocsc(), np.sqrt(np.asarray(csr.multiply(csr).sum(axis=1)).ravel())

    csr, csc, norms = measured(records, "build", "scipy tocsc + row norms", size, scipy_build)
    for length in lengths:
        q_idx, q_val = qs[length]
        measured(records, "score", "scipy csc slice @ q / norms", f"{fmt_count(s.docs)} docs, q={length}",
                 lambda: (csc[:, q_idx] @ q_val) / (norms * np.linalg.norm(q_val)))
        q = sp.csr_matrix((q_val, q_idx, np.array([0, q_idx.size])), shape=(1, s.terms))
        measured(records, "score", "sklearn cosine_similarity", f"{fmt_count(s.docs)} docs, q={length}",
                 lambda: cosine_similarity(csr, q))
    print(json.dumps(records))


def run(quick):
    """Measure in a child process; returns the records, or raises with the child's error."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + (["--quick"] if quick else [])
    done = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **MALLOC_ENV))
    if done.returncode != 0:
        raise RuntimeError(f"memory subprocess failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def table_lines(records):
    head = f"{'case':<6}  {'variant':<28}  {'size':<20}  {'peak extra':>10}  {'kept':>8}"
    lines = [head, "-" * len(head)]
    for r in records:
        lines.append(
            f"{r['case']:<6}  {r['variant']:<28}  {r['size']:<20}  {r['peak_extra_mb']:>7.1f} MB  {r['kept_mb']:>6.1f} MB"
        )
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the smaller sizes of the quick mode")
    parser.add_argument("--json", action="store_true", help="print the records as JSON instead of a table")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.quick)
    records = run(args.quick)
    print(json.dumps(records, indent=1) if args.json else "\n".join(table_lines(records)))


if __name__ == "__main__":
    main()
