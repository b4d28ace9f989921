"""Paired significance: the t-test against scipy.stats.ttest_rel, Wilcoxon
against scipy.stats.wilcoxon, the randomization test against an enumeration
and a loop written here from its definition (the same generator, every sum by
math.fsum), the corrections against hand-worked examples, and the tie-robust
verdict on cells built to be fragile or robust."""

import itertools
import json
import math
import random
import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.stats

from vandrel import significance as sg
from vandrel.errors import InputError


def differences(rng, n, kind):
    """n differences of one kind: each reaches another way of forming the
    randomization test's sums (one exact part, two, more, none at all)."""
    draw = {
        "grid": lambda: rng.randint(-8, 8) / 8,  # sixteenths and coarser: one part
        "measure": lambda: rng.randint(0, 10) / 10 - rng.randint(0, 10) / 10,  # P@10's: inexact, many equal sums
        "uniform": lambda: rng.uniform(-1.0, 1.0),
        "wide": lambda: rng.uniform(-1.0, 1.0) * 10.0 ** -rng.randint(0, 40),  # bits over 170 binades
        "subnormal": lambda: rng.choice([1.0, -0.5, 3 * 5e-324, -7 * 5e-324, 0.25]),
    }[kind]
    return [draw() for _ in range(n)]


def plain_randomization(d, permutations, seed):
    """The test as its docstring defines it, one sign vector and one fsum at a time."""
    observed = abs(math.fsum(d))
    nonzero = sorted(x for x in d if x != 0.0)
    if 2 ** len(nonzero) <= permutations:
        # Every sign vector of every query, zeros too: the fraction is the same.
        signs = list(itertools.product((1.0, -1.0), repeat=len(d)))
        hits = sum(abs(math.fsum(s * x for s, x in zip(v, d))) >= observed for v in signs)
        return hits / len(signs)
    bits = np.random.PCG64(seed)
    words = -(-len(d) // 64)
    hits = 0
    for _ in range(permutations):
        raw = [int(w) for w in bits.random_raw(words)]
        flipped = [(raw[i // 64] >> (i % 64)) & 1 for i in range(len(nonzero))]
        hits += abs(math.fsum(-x if f else x for x, f in zip(nonzero, flipped))) >= observed
    return (1 + hits) / (1 + permutations)


def p_values(d, **procedure):
    d = np.asarray(d, dtype=np.float64)
    return sg.paired(np.zeros_like(d), d, sg.Procedure(**procedure)).p_value


# ---------------------------------------------------------------------------
# The t-test and Wilcoxon's, against SciPy.


def exact_t(d):
    """t from the exact mean and variance of the differences, rounded at the end."""
    d = [Fraction(x) for x in d]
    mean = sum(d) / len(d)
    squared = mean * mean / (sum((x - mean) ** 2 for x in d) / (len(d) - 1) / len(d))
    return math.copysign(math.sqrt(squared), mean)


@pytest.mark.parametrize("n", [2, 3, 12, 1000])
@pytest.mark.parametrize("scale", [1.0, 1e100, 1e-100])
def test_t_test_is_scipys_ttest_rel(n, scale):
    rng = random.Random(n)
    base = np.array([[rng.random() * scale for _ in range(8)] for _ in range(n)])
    # t from about 0 to 30: p-values from about 1 to far below 1e-100.
    effect = [0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 10.0, 30.0]
    run = base + np.array([[(rng.gauss(0.0, 1.0) + e / math.sqrt(n)) * scale * 0.1 for e in effect]
                           for _ in range(n)])
    ours = sg.paired(base, run)
    theirs = scipy.stats.ttest_rel(run, base)
    assert (ours.direction == np.sign(theirs.statistic)).all()
    # SciPy's own mean and variance are off by some 1e-15 of t, which the tail of the
    # distribution multiplies by about t**2: within 1e-12 up to t = 10.
    moderate = np.abs(theirs.statistic) <= 10.0
    np.testing.assert_allclose(ours.p_value[moderate], theirs.pvalue[moderate], rtol=1e-12, atol=0)
    # Everywhere: t from the exact figures, and SciPy's t distribution there.
    t = np.array([exact_t(column) for column in (run - base).T])
    np.testing.assert_allclose(ours.statistic, t, rtol=1e-15, atol=0)
    np.testing.assert_allclose(ours.p_value, 2.0 * scipy.stats.t.sf(np.abs(t), n - 1), rtol=1e-12, atol=0)


@pytest.mark.parametrize("n", [2, 3, 7, 1000])
def test_t_test_of_constant_differences_and_of_none(n):
    d = np.array([[0.1, -0.7, 1 / 3, 0.0]] * n)
    ours = sg.paired(np.zeros_like(d), d)
    assert list(ours.p_value) == [0.0, 0.0, 0.0, 1.0]
    assert list(ours.statistic) == [math.inf, -math.inf, math.inf, 0.0] and list(ours.direction) == [1, -1, 1, 0]
    # SciPy agrees where its mean comes out as the constant; elsewhere its rounding leaves a
    # variance (it warns of the precision lost) and a p-value far below any alpha, not 0.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        theirs = scipy.stats.ttest_rel(d[:, :3], np.zeros((n, 3)))
    assert (theirs.pvalue < 1e-30).all()


@pytest.mark.parametrize("power", [-1000, -60, 900])
def test_t_test_is_the_same_at_any_scale(power):
    """Where SciPy's squares would vanish or overflow too."""
    rng = random.Random(power)
    d = np.array([[rng.uniform(-0.5, 1.0) for _ in range(4)] for _ in range(50)])
    scaled = np.ldexp(d, power)
    a, b = sg.paired(np.zeros_like(d), d), sg.paired(np.zeros_like(d), scaled)
    assert a.statistic.tobytes() == b.statistic.tobytes() and a.p_value.tobytes() == b.p_value.tobytes()


@pytest.mark.parametrize("test", ["t", "randomization", "wilcoxon"])
def test_a_single_query_or_no_difference_gives_p_1(test):
    assert list(p_values([[0.5, 0.0]], test=test)) == [1.0, 1.0]
    assert list(p_values([[0.0], [0.0], [-0.0]], test=test)) == [1.0]


@pytest.mark.parametrize("n", [4, 12, 49, 51, 300])
def test_wilcoxon_is_scipys(n):
    rng = random.Random(n)
    # Zeros and tied magnitudes as well as distinct ones; columns leaning either way.
    d = np.array([[rng.choice([0.0, 0.1, -0.1, 0.2]) + lean * rng.random() for lean in (0.0, 0.5, -0.3, 1.0)]
                  for _ in range(n)])
    ours = sg.paired(np.zeros_like(d), d, sg.Procedure(test="wilcoxon"))
    for j in range(d.shape[1]):
        theirs = scipy.stats.wilcoxon(d[:, j], zero_method="wilcox", correction=False)
        assert ours.p_value[j] == theirs.pvalue and ours.statistic[j] == theirs.statistic
        ranks = scipy.stats.rankdata(np.abs(d[:, j][d[:, j] != 0]))
        gains = ranks[d[:, j][d[:, j] != 0] > 0].sum()
        assert ours.direction[j] == np.sign(gains - (ranks.sum() - gains))


# ---------------------------------------------------------------------------
# The randomization test.


@pytest.mark.parametrize("seed", range(6))
def test_randomization_enumerates_every_sign_vector_where_they_are_few(seed):
    rng = random.Random(seed)
    # Up to 12 queries, some of them zero: 2**n > 300 flips in all, but never more
    # than 2**8 once the zeros are left out.
    n = rng.randint(1, 12)
    d = np.array([differences(rng, n, "measure") for _ in range(5)]).T
    d[rng.sample(range(n), max(0, n - 8))] = 0.0
    ours = sg.paired(np.zeros_like(d), d, sg.Procedure(test="randomization", permutations=300))
    assert ours.enumerated.all()
    assert list(ours.p_value) == [plain_randomization(column.tolist(), 300, 0) for column in d.T]


def test_randomization_enumerates_in_blocks():
    # 17 differences, none zero, many equal in magnitude: 2**17 sign vectors, more than a block holds.
    rng = random.Random(17)
    d = [rng.randint(1, 4) / 10 * rng.choice([1, -1]) for _ in range(17)]
    assert list(p_values(d, test="randomization", permutations=2**17)) == [plain_randomization(d, 2**17, 0)]


@pytest.mark.parametrize("kind", ["grid", "measure", "uniform", "wide", "subnormal"])
def test_randomization_draws_its_sign_vectors_as_defined(kind):
    rng = random.Random(kind)
    # 70 differences among 20,000 queries: sign vectors of 313 words, in several blocks.
    d = np.zeros((20_000, 3))
    d[:70] = np.array([differences(rng, 70, kind) for _ in range(3)]).T
    d[:20, 0] = 0.0
    procedure = sg.Procedure(test="randomization", permutations=150, seed=rng.randint(0, 2**64 - 1))
    first = sg.paired(np.zeros_like(d), d, procedure)
    again = sg.paired(np.zeros_like(d), d, procedure)
    assert first.p_value.tobytes() == again.p_value.tobytes()
    assert not first.enumerated.any()
    assert list(first.p_value) == [plain_randomization(column.tolist(), 150, procedure.seed) for column in d.T]
    assert list(first.statistic) == [math.fsum(column.tolist()) for column in d.T]


def test_randomization_holds_its_p_values():
    """Seeded p-values (hits of 10,000 sign vectors): a change of how the sign
    vectors come from the generator, or of how their sums are formed, moves them."""
    rng = random.Random(2024)
    d = np.array([differences(rng, 1000, kind) for kind in ("measure", "uniform", "grid")]).T
    d += [0.01, 0.03, 0.03125]
    hits = p_values(d, test="randomization") * 10_001 - 1
    assert [round(h) for h in hits] == GOLDEN_HITS


GOLDEN_HITS = [6803, 51, 1096]  # each checked once against plain_randomization


# ---------------------------------------------------------------------------
# Nothing depends on the order of the queries.


@pytest.mark.parametrize("test", ["t", "randomization", "wilcoxon"])
def test_the_order_of_the_queries_changes_nothing(test):
    rng = random.Random(test)
    base = np.array([[rng.randint(0, 10) / 10 for _ in range(4)] for _ in range(200)])
    run = np.array([[rng.randint(0, 10) / 10 for _ in range(4)] for _ in range(200)])
    order = list(range(200))
    rng.shuffle(order)
    procedure = sg.Procedure(test=test)
    first, shuffled = sg.paired(base, run, procedure), sg.paired(base[order], run[order], procedure)
    for a, b in ((first.p_value, shuffled.p_value), (first.statistic, shuffled.statistic)):
        assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# Corrections.


@pytest.mark.parametrize("correction, expected", [
    # Sorted: 0.005 x 6 = 0.03, 0.01 x 5 = 0.05, 0.03 x 4 = 0.12, 0.035 x 3 = 0.105 -> 0.12 (never
    # below the one before), 0.5 x 2 = 1.0, 0.6 x 1 = 0.6 -> 1.0.
    ("holm", [0.05, 0.12, 0.12, 0.03, 1.0, 1.0]),
    ("bonferroni", [0.06, 0.21, 0.18, 0.03, 1.0, 1.0]),
    ("none", [0.01, 0.035, 0.03, 0.005, 0.5, 0.6]),
])
def test_corrections_by_hand(correction, expected):
    got = sg.corrected([0.01, 0.035, 0.03, 0.005, 0.5, 0.6], correction)
    assert list(got) == pytest.approx(expected, rel=1e-15)


# ---------------------------------------------------------------------------
# Cells and the tie-robust verdict.


def cells(rng, n=30):
    """Four cells: the run better, but tied documents could take away as much
    as it gains (fragile); better, narrow tie ranges (robust); worse, narrow
    ranges on the sides that decide it and wide on the others, which only the
    wrong extremes would reach (robust); no difference at all."""
    base = np.array([[rng.random() for _ in range(4)] for _ in range(n)])
    shift = np.array([[0.08 + rng.gauss(0, 0.05), 0.08 + rng.gauss(0, 0.05), -0.08 + rng.gauss(0, 0.05), 0.0]
                      for _ in range(n)])
    run = base + shift
    # How far each system's least lies below its value, and its greatest above, per cell.
    base_below, base_above = np.array([0.002, 0.002, 0.002, 0.2]), np.array([0.04, 0.002, 0.2, 0.2])
    run_below, run_above = np.array([0.04, 0.002, 0.2, 0.2]), np.array([0.002, 0.002, 0.002, 0.2])
    return (sg.PerQuery(base, base - base_below, base + base_above),
            sg.PerQuery(run, run - run_below, run + run_above))


@pytest.mark.parametrize("test", ["t", "randomization", "wilcoxon"])
def test_tie_robust_verdict(test):
    base, run = cells(random.Random(7))
    procedure = sg.Procedure(test=test)
    got = sg.compared(base, run, procedure)
    assert [c.significant for c in got] == [True, True, True, False]
    assert [c.direction for c in got[:3]] == [1, 1, -1]
    assert [c.verdict and c.verdict.tie_robust for c in got] == [False, True, True, None]
    assert got[0].verdict.corrected > 0.05  # not significant there, rather than significant the other way
    assert got[3].verdict is None and (got[3].wins, got[3].ties, got[3].losses) == (0, 30, 0)

    # The least favourable values, by hand: the side found for at its least, the other at its greatest.
    lf_base = np.where([True, True, False], base.greatest[:, :3], base.least[:, :3])
    lf_run = np.where([True, True, False], run.least[:, :3], run.greatest[:, :3])
    least = sg.paired(lf_base, lf_run, procedure).p_value
    file_order = [c.p_value for c in got]
    for j, cell in enumerate(got[:3]):
        assert cell.verdict.p_value == least[j]
        family = file_order.copy()
        family[j] = least[j]
        assert cell.verdict.corrected == sg.corrected(family, "holm")[j]
    assert [c.corrected for c in got] == list(sg.corrected(file_order, "holm"))
    json.dumps([c.to_json() for c in got], allow_nan=False)


def test_cell_figures():
    base = np.array([[0.5], [0.25], [0.0], [1.0]])
    run = np.array([[0.75], [0.25], [0.125], [0.5]])
    (cell,) = sg.compared(sg.PerQuery(base, base, base), sg.PerQuery(run, run, run))
    assert (cell.mean, cell.difference) == (1.625 / 4, -0.125 / 4)
    assert (cell.wins, cell.ties, cell.losses) == (2, 1, 1)


# ---------------------------------------------------------------------------
# What is refused.


@pytest.mark.parametrize("args, message", [
    (("z", "holm", 0.05, 10, 0), "unknown test 'z' (choose from t, randomization, wilcoxon)"),
    (("t", "sidak", 0.05, 10, 0), "unknown correction 'sidak' (choose from holm, bonferroni, none)"),
    (("t", "holm", 1.0, 10, 0), "alpha must be a number between 0 and 1, got 1.0"),
    (("t", "holm", True, 10, 0), "alpha must be a number between 0 and 1, got True"),
    (("t", "holm", 0.05, 0, 0), "permutations must be a positive integer, got 0"),
    (("t", "holm", 0.05, 10, -1), "seed must be a non-negative integer, got -1"),
])
def test_procedure_refuses(args, message):
    with pytest.raises(InputError) as raised:
        sg.Procedure.checked(*args)
    assert str(raised.value) == message


@pytest.mark.parametrize("base, run, message", [
    (np.zeros((3, 2)), np.zeros((3, 1)), sg.SHAPES_DIFFER.format(baseline=(3, 2), run=(3, 1))),
    (np.zeros((0, 2)), np.zeros((0, 2)), sg.NO_QUERIES),
    (np.zeros(3), np.array([0.0, math.nan, 1.0]), sg.NOT_FINITE),
    (np.zeros((2, 2, 2)), np.zeros((2, 2, 2)), sg.NOT_A_TABLE.format(shape=(2, 2, 2))),
])
def test_figures_refused(base, run, message):
    with pytest.raises(ValueError) as raised:
        sg.paired(base, run)
    assert str(raised.value) == message


def test_import_leaves_scipy_out():
    code = "import sys, vandrel.significance; sys.exit('scipy' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0
