"""Timing, agreement checks and the result table of the benchmark suite."""

import gc
import math
import statistics
import time
from dataclasses import asdict, dataclass, field

import numpy as np


@dataclass
class Timing:
    median: float  # seconds per call
    spread: float  # (slowest - fastest) / median over the repetitions
    loops: int  # calls per repetition (fast calls are repeated to stay above the timer's noise)


@dataclass
class Row:
    case: str
    ours: str
    size: str
    elements: int  # what ns_per_element divides by
    ours_s: float
    ours_spread: float
    anchor: str = "-"
    anchor_s: float | None = None
    anchor_spread: float | None = None
    agrees: str = "n.a."
    note: str = ""

    @property
    def ratio(self):
        return None if self.anchor_s is None else self.anchor_s / self.ours_s

    @property
    def ns_per_element(self):
        return self.ours_s * 1e9 / self.elements

    def as_dict(self):
        d = asdict(self)
        d["ratio"] = self.ratio
        d["ns_per_element"] = self.ns_per_element
        return d


@dataclass
class Bench:
    """The context each case gets: its sizes, how long to measure, and where rows go."""

    sizes: object
    repeats: int  # repetitions of a cheap case
    heavy_repeats: int  # repetitions of a case whose single call takes a second or more
    min_sample: float  # seconds a repetition lasts at least
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)

    def time(self, fns, heavy=False, keep=lambda result: result):
        """Time the callables of `fns` side by side.

        Every callable runs once to warm up (its result, passed through `keep`,
        is returned for the agreement checks); then each repetition runs each
        callable in turn, so a change in the machine's load falls on all of
        them alike. Returns ({name: Timing}, {name: kept result}).
        """
        results, loops = {}, {}
        for name, fn in fns.items():
            start = time.perf_counter()
            results[name] = keep(fn())
            once = time.perf_counter() - start
            loops[name] = 1 if once >= self.min_sample else math.ceil(self.min_sample / max(once, 1e-7))
        samples = {name: [] for name in fns}
        repeats = self.heavy_repeats if heavy else self.repeats
        enabled = gc.isenabled()
        gc.disable()
        try:
            for _ in range(repeats):
                for name, fn in fns.items():
                    n = loops[name]
                    start = time.perf_counter()
                    for _ in range(n):
                        fn()
                    samples[name].append((time.perf_counter() - start) / n)
                gc.collect()
        finally:
            if enabled:
                gc.enable()
        timings = {}
        for name, s in samples.items():
            med = statistics.median(s)
            timings[name] = Timing(med, (max(s) - min(s)) / med if med > 0 else 0.0, loops[name])
        return timings, results

    def row(self, case, ours, size, elements, t_ours, anchor=None, t_anchor=None, agrees="n.a.", note=""):
        r = Row(case, ours, size, elements, t_ours.median, t_ours.spread, agrees=agrees, note=note)
        if anchor is not None:
            r.anchor = anchor
            if t_anchor is not None:
                r.anchor_s, r.anchor_spread = t_anchor.median, t_anchor.spread
        self.rows.append(r)
        return r


# Agreement. "yes"/"no" where both sides compute the same value (the same
# operations in the same order, or an exact result); where the anchor rounds
# differently, "n.a." as long as the two stay within rounding distance of each
# other, and "no" beyond it.


def ulps(x, y):
    """Distance of two finite doubles in units in the last place."""
    ix = np.array([x, y], dtype=np.float64).view(np.int64)
    # Map the sign-magnitude bit patterns onto a monotonic integer line.
    ix = np.where(ix < 0, np.int64(-(2**63)) - ix, ix)
    return abs(int(ix[0]) - int(ix[1]))


def same_bits(x, y):
    """Floats: the same dtype and bits (so -0.0 differs from 0.0); integers: the same values."""
    x, y = np.asarray(x), np.asarray(y)
    if x.shape != y.shape:
        return False
    if x.dtype.kind == "f" or y.dtype.kind == "f":
        return x.dtype == y.dtype and bool(np.array_equal(x.reshape(-1).view(np.uint8), y.reshape(-1).view(np.uint8)))
    return bool(np.array_equal(x, y))


def agree_exact(ours, anchor):
    """Bit-for-bit comparison; the note gives the distance of two scalars that differ."""
    if same_bits(ours, anchor):
        return "yes", ""
    if np.ndim(ours) == 0 and np.ndim(anchor) == 0:
        return "no", f"{ulps(float(ours), float(anchor))} ulp apart"
    return "no", f"max abs diff {max_abs_diff(ours, anchor):.1e}"


def max_abs_diff(ours, anchor):
    return float(np.max(np.abs(np.asarray(ours, dtype=np.float64) - np.asarray(anchor, dtype=np.float64)), initial=0.0))


def agree_rounded(ours, anchor, tol=None):
    """Same quantity, different rounding: n.a. while the two lie within tol of each other.

    tol defaults to 1e-12 of the largest magnitude, enough for sums of terms of
    one sign; a sum with cancellation passes its own bound (see sum_tolerance).
    """
    ours, anchor = np.asarray(ours, dtype=np.float64), np.asarray(anchor, dtype=np.float64)
    if ours.shape != anchor.shape:
        return "no", f"shapes {ours.shape} and {anchor.shape}"
    if same_bits(ours, anchor):
        return "n.a.", "same bits"
    if tol is None:
        tol = 1e-12 * float(np.max(np.abs(anchor), initial=0.0))
    diff = max_abs_diff(ours, anchor)
    if ours.ndim == 0:
        text = f"{ulps(float(ours), float(anchor))} ulp apart"
    else:
        scale = max(float(np.max(np.abs(anchor), initial=0.0)), 1e-300)
        text = f"max rel diff {diff / scale:.1e}"
    return ("n.a." if diff <= tol else "no"), text


def sum_tolerance(terms):
    """The worst-case error bound of summing `terms` in any order: n * eps * sum |terms|."""
    terms = np.asarray(terms, dtype=np.float64)
    return terms.size * np.finfo(np.float64).eps * float(np.sum(np.abs(terms)))


# The table.


def fmt_count(n):
    for div, suffix in ((10**9, "G"), (10**6, "M"), (10**3, "k")):
        if n >= div and n % (div // 10) == 0 and n // div < 1000:
            return f"{n / div:g}{suffix}"
    if n >= 10**4:
        return f"{n:.2g}".replace("e+0", "e")
    return str(n)


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1.0:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.1f} ms"
    return f"{s * 1e6:.1f} us"


def fmt_ns(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}" if x >= 10 else f"{x:.2f}"


def fmt_spread(x):
    return "-" if x is None else f"{100 * x:.0f}%"


def table_lines(rows):
    head = ["case", "ours", "size", "ours time", "+-", "anchor", "anchor time", "+-", "ratio", "ns/el", "agrees", "note"]
    body = []
    for r in rows:
        body.append(
            [
                r.case,
                r.ours,
                r.size,
                fmt_time(r.ours_s),
                fmt_spread(r.ours_spread),
                r.anchor,
                fmt_time(r.anchor_s),
                fmt_spread(r.anchor_spread),
                "-" if r.ratio is None else f"{r.ratio:.2f}",
                fmt_ns(r.ns_per_element),
                r.agrees,
                r.note,
            ]
        )
    right = {3, 4, 6, 7, 8, 9}
    widths = [max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(head)]

    def line(cells):
        out = []
        for i, c in enumerate(cells):
            if i == len(cells) - 1:
                out.append(c)
            else:
                out.append(c.rjust(widths[i]) if i in right else c.ljust(widths[i]))
        return "  ".join(out).rstrip()

    lines = [line(head), line(["-" * w for w in widths[:-1]] + ["-" * len(head[-1])])]
    previous = None
    for r, b in zip(rows, body):
        if previous is not None and r.case != previous:
            lines.append("")
        previous = r.case
        lines.append(line(b))
    return lines
