"""Every routine of the ranking and the ranking comparison metrics held to the
SHA-256 of its outputs on fixed seeded inputs, as recorded from a build known
to be right.

The inputs reach every strategy and every m, heavy ties, signed zeros, the
extremes of the finite range, one to four tie-break attributes, repeated and
sparse identifiers, each penalty (among them the few whose pair sums stop
being exact after a handful of pairs) with and without normalising, and lists
of different sets. A digest that moves is a changed result: fix the code,
never the file. New cases are added with

    python tests/test_golden_ranking_metrics.py --record

which writes the digests of cases the file lacks and refuses to touch the
others.
"""

import functools
import hashlib
import json
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

import _vandrel_native as vn
from support import INT32_MAX, INT32_MIN, f64, i32

GOLDEN = Path(__file__).resolve().parent / "golden" / "ranking_metrics.json"

MASK = (1 << 64) - 1
MAX = sys.float_info.max
TINY = 5e-324
STRATEGIES = list(vn.SELECTION)


class Stream:
    """splitmix64: the inputs must not depend on any library's generator."""

    def __init__(self, seed):
        self.state = seed & MASK

    def u64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.u64() % n

    def pick(self, options):
        return options[self.below(len(options))]

    def unit(self):
        return (self.u64() >> 11) * 2.0**-53

    def permutation(self, n):
        items = list(range(n))
        for i in range(n - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
        return items


# ---------------------------------------------------------------------------
# Outcomes as bytes: every array with its dtype and shape, every float by its
# bits, every failure by its type and message.


def encode(value):
    if isinstance(value, np.ndarray):
        head = f"A{value.dtype.str}{value.shape}".encode()
        return head + np.ascontiguousarray(value).tobytes()
    if isinstance(value, bool):
        return b"B1" if value else b"B0"
    if isinstance(value, int):
        return f"I{value};".encode()
    if isinstance(value, float):
        return b"F" + struct.pack("<d", value)
    if isinstance(value, tuple):
        return f"T{len(value)}(".encode() + b"".join(encode(v) for v in value) + b")"
    if isinstance(value, BaseException):
        return f"E{type(value).__name__}:{value};".encode()
    raise TypeError(f"no encoding for {type(value).__name__}")


def outcome(call):
    try:
        return call()
    except (ValueError, IndexError) as e:
        return e


def digest(calls):
    h = hashlib.sha256()
    for call in calls:
        h.update(encode(outcome(call)))
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Ranking inputs.

SMALL, LARGE = 257, 20000
# Around the sizes where a selection might change its way of working, and the ends.
LARGE_MS = [0, 1, 2, 3, 10, 100, 1000, 1023, 1024, 1025, 4095, 4096, 4097, 4999, 5000, 5001, 10000, LARGE - 1, LARGE]

# name: (n, n_attrs, rank alphabet, priority)
CORPORA = {
    "one": (1, 0, None, []),
    "small-noattr": (SMALL, 0, None, []),
    "small-2attrs": (SMALL, 2, [0, 1, 2, 3], [1, 0]),
    "small-repeats": (SMALL, 3, [INT32_MIN, INT32_MAX, -1, 0, 1, 7], [2, 0, 2, 1]),
    "large-1attr": (LARGE, 1, [0, 1, 2], [0]),
    "large-2attrs": (LARGE, 2, [0, 1, 2, 3], [1, 0]),
    "large-4attrs": (LARGE, 4, [INT32_MIN, 0, 1, INT32_MAX], [3, 2, 1, 0]),
}
SCORE_KINDS = ["grid", "distinct", "ascending", "descending", "constant", "zeros", "special", "steps-ascending"]
SPECIAL = [0.0, -0.0, 1.0, -1.0, MAX, -MAX, TINY, -TINY, 2.2250738585072014e-308, 1e-300, 0.5]


@functools.cache
def corpus(name):
    n, n_attrs, alphabet, priority = CORPORA[name]
    rng = Stream(hash_name(name))
    ranks = [rng.pick(alphabet) for _ in range(n * n_attrs)] if n_attrs else []
    return i32(ranks), i32(rng.permutation(n)), i32(priority), n_attrs


def hash_name(name):
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "little")


@functools.cache
def scores(kind, n):
    rng = Stream(hash_name(f"{kind}/{n}"))
    if kind == "grid":
        # Six values, many exact ties, and -0.0 among the zeros.
        values = [rng.below(6) * 0.25 * (-1.0 if rng.below(10) == 0 else 1.0) for _ in range(n)]
    elif kind == "distinct":
        values = [rng.unit() * 2.0 - 1.0 for _ in range(n)]
    elif kind == "ascending":
        values = sorted(rng.unit() for _ in range(n))
    elif kind == "descending":
        values = sorted((rng.unit() for _ in range(n)), reverse=True)
    elif kind == "constant":
        values = [1.5] * n
    elif kind == "zeros":
        values = [rng.pick([0.0, -0.0]) for _ in range(n)]
    elif kind == "special":
        values = [rng.pick(SPECIAL) for _ in range(n)]
    elif kind == "steps-ascending":
        values = sorted(float(rng.below(10)) for _ in range(n))
    return f64(values)


@functools.cache
def ranker(name):
    return vn.NativeRanker(*corpus(name))


def rank_calls(name, kind, strategy):
    r, s, sel = ranker(name), scores(kind, CORPORA[name][0]), vn.SELECTION[strategy]
    return [lambda: r.rank(s, sel)]


def top_k_calls(name, kind, strategy):
    n = CORPORA[name][0]
    r, s, sel = ranker(name), scores(kind, n), vn.SELECTION[strategy]
    ms = range(n + 1) if n <= SMALL else LARGE_MS
    return [functools.partial(r.top_k, s, m, sel) for m in ms]


def ranking_error_calls():
    r = ranker("small-2attrs")
    good = scores("grid", SMALL)
    bad = good.copy()
    bad[7] = np.nan
    inf = good.copy()
    inf[0] = -np.inf
    return [
        lambda: r.rank(good[:-1], 0),
        lambda: r.rank(bad, 9),
        lambda: r.rank(inf, 0),
        lambda: r.rank(good, 5),
        lambda: r.top_k(bad, -1, 9),
        lambda: r.top_k(good, -1, 9),
        lambda: r.top_k(good, SMALL + 1, 2),
        lambda: r.top_k(good, 3, -1),
        lambda: r.top_k(inf, 3, 3),
        lambda: r.top_k(bad, 0, 2),
    ]


# ---------------------------------------------------------------------------
# Score diagnostics.

TAUS = [0.0, -0.0, 0.25, 0.5, 1e-300, 1.5e-2, float("inf")]
DIAGNOSTIC_KINDS = ["grid", "distinct", "special", "zeros", "steps-ascending"]


def sorted_calls(kind, n):
    return [lambda: vn.sorted_scores_desc(scores(kind, n))]


def margin_calls(kind, order):
    s = scores(kind, SMALL)
    s = vn.sorted_scores_desc(s) if order == "sorted" else s
    calls = []
    for k in range(-1, SMALL + 3):
        calls.append(functools.partial(vn.boundary_margin, s, k))
        calls.append(functools.partial(vn.min_adjacent_margin_top, s, k))
    for tau in TAUS + [-1.0]:
        for j in range(-1, SMALL + 1):
            calls.append(functools.partial(vn.tie_ball_interval, s, j, tau))
    return calls


def tie_calls(kind, n, order):
    s = scores(kind, n)
    s = vn.sorted_scores_desc(s) if order == "sorted" else s
    calls = []
    for tau in TAUS + [float("nan")]:
        calls.append(functools.partial(vn.tie_chains, s, tau))
        calls.append(functools.partial(vn.tie_cliques, s, tau))
        calls.append(functools.partial(vn.chain_inflation_ratio, s, tau))
    return calls


def empty_diagnostic_calls():
    e = f64([])
    return [lambda: vn.sorted_scores_desc(e), lambda: vn.boundary_margin(e, 1),
            lambda: vn.min_adjacent_margin_top(e, 1), lambda: vn.tie_ball_interval(e, 0, 0.0),
            lambda: vn.tie_chains(e, 0.0), lambda: vn.tie_cliques(e, 0.0),
            lambda: vn.chain_inflation_ratio(e, 0.0)]


# ---------------------------------------------------------------------------
# Ranking comparison metrics.


@functools.cache
def sequence(kind):
    rng = Stream(hash_name(f"sequence/{kind}"))
    if kind == "permutation":
        return i32(rng.permutation(LARGE))
    if kind == "reversed":
        return i32(range(5000, 0, -1))
    if kind == "sorted":
        return i32(range(-2500, 2500))
    if kind == "ties":
        return i32([rng.below(10) for _ in range(LARGE)])
    if kind == "extremes":
        return i32([rng.pick([INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX]) for _ in range(5000)])
    if kind == "full-range":
        return i32([rng.below(1 << 32) - (1 << 31) for _ in range(LARGE)])
    if kind == "empty":
        return i32([])
    if kind == "one":
        return i32([42])
    if kind == "small":
        return i32([3, 1, 2, 2, 1, 0, 7, 7, -4])
    if kind == "permutation-large":
        return i32(rng.permutation(HUGE))
    if kind == "ties-large":
        return i32([rng.below(10) for _ in range(HUGE)])
    raise KeyError(kind)


# Beyond the stretch a merge count might keep in cache.
HUGE = 100000
SEQUENCES = ["permutation", "reversed", "sorted", "ties", "extremes", "full-range", "empty", "one", "small",
             "permutation-large", "ties-large"]


def permuted(rng, values):
    order = rng.permutation(len(values))
    return [values[i] for i in order]


@functools.cache
def kendall_pair(kind):
    """Two orderings of one multiset, or (for the failures) of two."""
    rng = Stream(hash_name(f"kendall/{kind}"))
    if kind == "dense":
        a = rng.permutation(LARGE)
    elif kind == "dense-offset":
        a = [x - 7000 for x in rng.permutation(LARGE)]
    elif kind == "sparse":
        a = list({rng.below(1 << 32) - (1 << 31): None for _ in range(LARGE)})
    elif kind == "repeats":
        a = [rng.below(50) for _ in range(3000)]
    elif kind == "repeats-sparse":
        a = [rng.pick([INT32_MIN, -1, 0, 5, 1 << 30, INT32_MAX]) for _ in range(3000)]
    elif kind == "mostly-dense":
        a = rng.permutation(5000) + [INT32_MAX, INT32_MIN]
    elif kind == "two":
        a = [9, -9]
    elif kind == "one":
        a = [5]
    elif kind == "empty":
        a = []
    elif kind == "dense-large":
        a = rng.permutation(HUGE)
    elif kind == "repeats-large":
        a = [rng.below(1000) for _ in range(HUGE)]
    else:
        raise KeyError(kind)
    return i32(a), i32(permuted(rng, a))


KENDALL_KINDS = ["dense", "dense-offset", "sparse", "repeats", "repeats-sparse", "mostly-dense", "two", "one", "empty",
                 "dense-large", "repeats-large"]


def kendall_calls(kind):
    a, b = kendall_pair(kind)
    return [lambda: vn.kendall_tau_distance(a, b), lambda: vn.kendall_tau_distance(b, a),
            lambda: vn.kendall_tau_distance(a, a), lambda: vn.kendall_tau_distance(a, a[::-1].copy())]


def kendall_error_calls():
    a, b = kendall_pair("repeats")
    other = b.copy()
    other[0] = 1000
    short = b[:-1].copy()
    return [lambda: vn.kendall_tau_distance(a, other), lambda: vn.kendall_tau_distance(a, short),
            lambda: vn.kendall_tau_distance(i32([1, 1, 2]), i32([1, 2, 2])),
            lambda: vn.kendall_tau_distance(i32([1]), i32([2]))]


# Among them, penalties whose pair sums stop being exact after a few pairs: a
# handful of ones next to a tiny penalty, or a penalty with a long odd significand.
PENALTIES = [0.0, 0.1, 0.5, 1.0, 1 / 3, 0.75, 2.0**-50, 3 * 2.0**-51, 1 - 2.0**-53, TINY, 2.0**-1022]
FKS_MAX_KS = list(range(-3, 51)) + [100, 1000, 3000, 46340, 46341, 1 << 20, 94906265, 94906266, INT32_MAX]


@functools.cache
def list_pair(kind):
    rng = Stream(hash_name(f"lists/{kind}"))
    if kind == "disjoint":
        return i32(rng.permutation(300)), i32([x + 1000 for x in rng.permutation(300)])
    if kind == "same-set":
        a = rng.permutation(300)
        return i32(a), i32(permuted(rng, a))
    if kind == "reversed":
        a = rng.permutation(500)
        return i32(a), i32(a[::-1])
    if kind == "two-thirds":
        pool = rng.permutation(1500)
        return i32(permuted(rng, pool[:1000])), i32(permuted(rng, pool[500:]))
    if kind == "different-lengths":
        pool = [rng.below(1 << 32) - (1 << 31) for _ in range(500)]
        return i32(pool[:50]), i32(permuted(rng, pool[20:420]))
    if kind == "repeats":
        return i32([rng.below(40) for _ in range(200)]), i32([rng.below(40) + 20 for _ in range(150)])
    if kind == "extremes":
        pool = [INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX]
        return i32([rng.pick(pool) for _ in range(9)]), i32([rng.pick(pool) for _ in range(6)])
    if kind == "one-empty":
        return i32(rng.permutation(40)), i32([])
    if kind == "both-empty":
        return i32([]), i32([])
    if kind == "few-ones":
        # Seven to nine pairs that count one, beside pairs that only one list holds.
        return i32([1, 2, 3, 10, 11]), i32([3, 2, 1, 20, 21])
    if kind == "few-ones-over":
        # Eight discordant pairs come first, then three pairs only a holds: with
        # p = 2^-50 each of those is lost to rounding, which a sum of counts keeps.
        return i32([1, 2, 3, 4, 5, 10, 11, 12]), i32([4, 5, 3, 1, 2])
    if kind == "tiny":
        return i32([0, 1]), i32([100, 101])
    raise KeyError(kind)


LIST_KINDS = ["disjoint", "same-set", "reversed", "two-thirds", "different-lengths", "repeats", "extremes",
              "one-empty", "both-empty", "few-ones", "few-ones-over", "tiny"]
TOP_K_KS = [-1, 0, 1, 2, 3, 5, 10, 50, 100, 400, 1000, INT32_MAX]


def fks_max_calls(penalty):
    return [functools.partial(vn.fks_max, k, penalty) for k in FKS_MAX_KS]


def fks_calls(kind, penalty):
    a, b = list_pair(kind)
    return [functools.partial(vn.kendall_fks, x, y, penalty, normalise)
            for x, y in ((a, b), (b, a)) for normalise in (True, False)]


def overlap_calls(kind):
    a, b = list_pair(kind)
    return [lambda: vn.top_k_disagreement(a, b), lambda: vn.jaccard_distance(a, b),
            lambda: vn.jaccard_distance(b, a)] + [functools.partial(vn.compare_top_k, a, b, k)
                                                       for k in TOP_K_KS]


def compare_top_k_error_calls():
    return [lambda: vn.compare_top_k(i32([1, 1, 2]), i32([1, 2, 2]), 3),
            lambda: vn.compare_top_k(i32([1, 1, 2, 2]), i32([2, 1, 2, 3]), 3),
            lambda: vn.compare_top_k(i32([1, 1, 2]), i32([1, 2, 2]), -1),
            lambda: vn.compare_top_k(i32([1, 2, 1]), i32([1, 2, 1]), 3),
            lambda: vn.kendall_fks(i32([1]), i32([2]), 1.5, True),
            lambda: vn.fks_max(0, float("nan"))]


# ---------------------------------------------------------------------------
# The table: family -> {key: calls}.


def cases():
    table = {"rank": {}, "top_k": {}, "diagnostics": {}, "kendall": {}, "fks": {}, "overlap": {}}
    for name in CORPORA:
        for kind in SCORE_KINDS:
            for strategy in STRATEGIES:
                table["rank"][f"rank/{name}/{kind}/{strategy}"] = functools.partial(rank_calls, name, kind, strategy)
                table["top_k"][f"top_k/{name}/{kind}/{strategy}"] = functools.partial(top_k_calls, name, kind,
                                                                                     strategy)
    table["rank"]["rank/errors"] = ranking_error_calls
    d = table["diagnostics"]
    for kind in SCORE_KINDS:
        for n in (SMALL, LARGE):
            d[f"sorted_scores_desc/{kind}/{n}"] = functools.partial(sorted_calls, kind, n)
    for kind in DIAGNOSTIC_KINDS:
        for order in ("sorted", "unsorted"):
            d[f"margins/{kind}/{order}"] = functools.partial(margin_calls, kind, order)
            for n in (SMALL, LARGE):
                d[f"ties/{kind}/{n}/{order}"] = functools.partial(tie_calls, kind, n, order)
    d["diagnostics/empty"] = empty_diagnostic_calls
    k = table["kendall"]
    for kind in SEQUENCES:
        k[f"inversion_count/{kind}"] = functools.partial(lambda s: [lambda: vn.inversion_count(sequence(s))],
                                                         kind)
    for kind in KENDALL_KINDS:
        k[f"kendall_tau_distance/{kind}"] = functools.partial(kendall_calls, kind)
    k["kendall_tau_distance/errors"] = kendall_error_calls
    f = table["fks"]
    for penalty in PENALTIES:
        f[f"fks_max/{penalty!r}"] = functools.partial(fks_max_calls, penalty)
        for kind in LIST_KINDS:
            f[f"kendall_fks/{kind}/{penalty!r}"] = functools.partial(fks_calls, kind, penalty)
    o = table["overlap"]
    for kind in LIST_KINDS:
        o[f"overlap/{kind}"] = functools.partial(overlap_calls, kind)
    o["overlap/errors"] = compare_top_k_error_calls
    return table


CASES = cases()


def recorded():
    return json.loads(GOLDEN.read_text()) if GOLDEN.exists() else {}


def test_every_case_is_recorded():
    known = recorded()
    missing = [key for family in CASES.values() for key in family if key not in known]
    assert not missing, f"{len(missing)} cases have no digest; record them (see the docstring): {missing[:5]}"


@pytest.mark.parametrize("family", list(CASES))
def test_outputs_keep_their_digests(family):
    known = recorded()
    moved = [key for key, calls in CASES[family].items() if key in known and digest(calls()) != known[key]]
    assert not moved, f"{len(moved)} of {len(CASES[family])} outputs changed: {moved[:10]}"


def record():
    known = recorded()
    moved, added = [], 0
    for family in CASES.values():
        for key, calls in family.items():
            value = digest(calls())
            if key not in known:
                known[key] = value
                added += 1
            elif known[key] != value:
                moved.append(key)
    if moved:
        print(f"refusing to record: {len(moved)} recorded digests moved, e.g. {moved[:5]}", file=sys.stderr)
        return 1
    GOLDEN.parent.mkdir(exist_ok=True)
    GOLDEN.write_text(json.dumps(dict(sorted(known.items())), indent=0) + "\n")
    print(f"{added} digests added, {len(known)} in all")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] != ["--record"]:
        sys.exit(__doc__)
    sys.exit(record())
