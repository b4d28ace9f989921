"""Paired significance of runs against a baseline, and whether a verdict
survives the tie-breaks.

The figures are per query, in columns: each column is one cell, a (run,
measure) pair, its rows the queries, held against the baseline's values of the
same measure on the same queries. A query's difference is the run's value less
the baseline's, so a positive difference favours the run. Every test is
two-sided, and says which side it finds for: the side of the sum of the
differences for the t-test and the randomization test, that of the signed
ranks for Wilcoxon's, whose finding follows the ranks, not the mean.

Nothing here depends on the order of the queries. Every sum of differences is
their exact sum rounded once to the nearest double, the value `math.fsum`
gives, which no order of the terms changes; the t-test's mean and variance are
formed that way, and so is the randomization test's statistic. Where a test
gives each query a role of its own (a sign in the randomization test), the
queries are taken in ascending order of their differences.

The randomization test flips the signs of the differences. Its statistic is
the sum of the differences (not their mean: the same verdict without a
division). Only the queries whose difference is not zero are flipped, since a
zero flipped is the same zero: with n of them, when 2**n <= permutations every
one of the 2**n sign vectors is enumerated (the same fraction as enumerating
the zeros' flips too) and p is the fraction of them, the identity among them,
whose |T*| >= |T|; otherwise p = (1 + #{|T*| >= |T|}) / (1 + permutations)
over `permutations` sign vectors drawn from PCG64(seed) (SIGN_VECTORS says
how). Both |T*| and |T| are exact sums rounded once, and rounding to nearest
never reverses an order: every sign vector whose exact sum is at least as
large in magnitude as the observed one counts, the identity always among them,
and one whose exact sum falls short of it by less than a unit in the last
place of |T| may round to it and count too.

To be fast, the signed sums go through a matrix product, whose order of
addition NumPy's BLAS chooses, yet every addition in it is exact: the
differences are first split into parts, d = p0 + p1 + ..., each part a whole
multiple of its own power of two and small enough that any sum of n of them,
signed, is a whole multiple below 2**53 of it and so a double (see `_parts`).
Each part's sums are thus exact in any order, with or without fused
multiply-adds, and the sums of two parts rounded once are the exact sum rounded
once. More parts are added with `math.fsum`, lane by lane; where a part would
lie below the doubles' normal range (where a BLAS that flushes subnormals would
lose it), every signed sum is formed with `math.fsum` instead, the definition
itself.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from vandrel.errors import InputError

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

#: The generator the randomization test draws its sign vectors from, as the JSON names it.
GENERATOR = "PCG64"
#: How the sign vectors come from the generator, as the JSON tells it. From its raw
#: outputs: NumPy keeps a bit generator's stream the same from release to release,
#: not what its Generator's methods make of it.
SIGN_VECTORS = (
    "sign vector k = 0, 1, ... takes the raw 64-bit outputs kW to kW + W - 1 of numpy's PCG64(seed), "
    "W = ceil(queries / 64); bit b (least significant first) of output kW + w flips the non-zero difference "
    "at place 64w + b, from 0, in ascending order"
)

# Why a procedure or its figures are refused.
UNKNOWN = "unknown {kind} {value!r} (choose from {choices})"
SETTING = "{name} must be {expected}, got {value!r}"
SHAPES_DIFFER = "the baseline's figures have shape {baseline}, the run's {run}: one value per query and cell in each"
NOT_A_TABLE = ("per-query figures must be one value per query (a vector) or per query and cell (a matrix), "
               "got shape {shape}")
NO_QUERIES = "there are no queries to test"
NOT_FINITE = "a per-query value is not a finite number"
OUTSIDE_TIES = "a per-query value lies outside its least and greatest over the orders of tied documents"
TOO_LARGE = "differences as large as {top:g} over {queries} queries overflow their sum"

#: Bits in a double's significand.
_DIGITS = 53
#: The least exponent of a normal double: 2.0**-1022.
_LEAST_NORMAL = -1022
#: Signed sums are formed in blocks of sign vectors that hold about this many signs (8 MB of doubles).
_BLOCK_SIGNS = 1 << 20


# ---------------------------------------------------------------------------
# The procedure.


@dataclass(frozen=True)
class Outcome:
    """One test of several cells at once, one entry per cell."""

    statistic: FloatArray  #: t; the sum of the differences; Wilcoxon's W (NaN where no test could be made)
    p_value: FloatArray  #: two-sided
    direction: IntArray  #: 1 where the test finds for the run, -1 for the baseline, 0 for neither
    enumerated: BoolArray  #: every sign vector enumerated, not drawn (the randomization test only)


@dataclass(frozen=True)
class PairedTest:
    run: Callable[[FloatArray, Procedure], Outcome]  #: differences (queries x cells) -> the cells tested
    description: str


@dataclass(frozen=True)
class Procedure:
    """How cells are tested; the defaults are the command's."""

    test: str = "t"  #: one of TESTS
    correction: str = "holm"  #: one of CORRECTIONS
    alpha: float = 0.05  #: a corrected p-value at most this is significant
    permutations: int = 10_000  #: sign vectors of the randomization test
    seed: int = 0  #: of the randomization test's generator

    @classmethod
    def checked(cls, test: Any, correction: Any, alpha: Any, permutations: Any, seed: Any) -> Procedure:
        """A procedure with every value tested; the first bad one raises InputError."""
        for kind, value, table in (("test", test, TESTS), ("correction", correction, CORRECTIONS)):
            if not isinstance(value, str) or value not in table:
                raise InputError(UNKNOWN.format(kind=kind, value=value, choices=", ".join(table)))
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0.0 < alpha < 1.0:
            raise InputError(SETTING.format(name="alpha", expected="a number between 0 and 1", value=alpha))
        for name, value, least in (("permutations", permutations, 1), ("seed", seed, 0)):
            if isinstance(value, bool) or not isinstance(value, int) or value < least:
                expected = "a positive integer" if least else "a non-negative integer"
                raise InputError(SETTING.format(name=name, expected=expected, value=value))
        return cls(test, correction, float(alpha), permutations, seed)

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"test": self.test, "description": TESTS[self.test].description,
                               "correction": self.correction, "alpha": self.alpha}
        if self.test == "randomization":
            out.update(permutations=self.permutations, generator=GENERATOR, seed=self.seed,
                       sign_vectors=SIGN_VECTORS)
        return out


def paired(baseline: npt.ArrayLike, run: npt.ArrayLike, procedure: Procedure = Procedure()) -> Outcome:
    """The procedure's test of each cell: `baseline` and `run` hold a value per
    query (a vector, one cell) or per query and cell (a matrix)."""
    base, ran = _figures(baseline), _figures(run)
    _same_shape(base, ran)
    return TESTS[procedure.test].run(_differences(base, ran), procedure)


def _figures(values: npt.ArrayLike) -> FloatArray:
    table = np.asarray(values, dtype=np.float64)
    if table.ndim == 1:
        table = table[:, np.newaxis]
    if table.ndim != 2:
        raise ValueError(NOT_A_TABLE.format(shape=table.shape))
    if not table.shape[0]:
        raise ValueError(NO_QUERIES)
    if not np.isfinite(table).all():
        raise ValueError(NOT_FINITE)
    return table


def _same_shape(baseline: FloatArray, run: FloatArray) -> None:
    if baseline.shape != run.shape:
        raise ValueError(SHAPES_DIFFER.format(baseline=baseline.shape, run=run.shape))


def _differences(baseline: FloatArray, run: FloatArray) -> FloatArray:
    # + 0.0 makes -0.0 (run -0.0, baseline 0.0) the zero every other equal pair gives.
    out: FloatArray = (run - baseline) + 0.0
    return out


def _directions(sums: FloatArray) -> IntArray:
    return np.sign(sums).astype(np.int64)


# ---------------------------------------------------------------------------
# The tests.


def _t_test(d: FloatArray, procedure: Procedure) -> Outcome:
    """Paired Student's t on n - 1 degrees of freedom, as `scipy.stats.ttest_rel`
    computes it, its mean and sum of squares formed exactly and rounded once.
    Differences all zero give t = 0 and p = 1; all equal and not zero, a variance
    of exactly 0, t infinite and p = 0; a single query, no variance to test
    against: t is NaN and p = 1."""
    from scipy import special

    n = d.shape[0]
    t = np.zeros(d.shape[1])
    for j, column in enumerate(d.T):
        if not column.any():
            continue
        if n < 2:
            t[j] = math.nan
            continue
        # t is the same at any scale; brought near 1 by a power of two (exact, the same t),
        # no square overflows or vanishes.
        column = np.ldexp(column, -math.frexp(float(np.abs(column).max()))[1])
        mean = math.fsum(column.tolist()) / n
        # Equal differences have no variance, though their mean, rounded, may not be one of them.
        variance = 0.0 if (column == column[0]).all() else math.fsum(((column - mean) ** 2).tolist()) / (n - 1)
        spread = math.sqrt(variance / n)
        t[j] = mean / spread if spread else math.copysign(math.inf, mean)
    tested = d.any(axis=0) & (n >= 2)
    p = np.ones(len(t))
    p[tested] = 2.0 * special.stdtr(n - 1, -np.abs(t[tested]))
    return Outcome(t, p, _directions(np.where(tested, t, 0.0)), np.zeros(len(t), dtype=bool))


def _wilcoxon(d: FloatArray, procedure: Procedure) -> Outcome:
    """`scipy.stats.wilcoxon(d, zero_method="wilcox", correction=False)`, given
    the differences in ascending order; no difference other than zero gives
    W = 0 and p = 1. The direction is that of the ranks: the run's when its
    gains' ranks add up to more than its losses'."""
    from scipy import stats

    statistic, p = np.zeros(d.shape[1]), np.ones(d.shape[1])
    direction = np.zeros(d.shape[1], dtype=np.int64)
    for j, column in enumerate(d.T):
        column = np.sort(column[column != 0.0])
        if not len(column):
            continue
        result = stats.wilcoxon(column, zero_method="wilcox", correction=False)
        statistic[j], p[j] = float(result.statistic), float(result.pvalue)
        # Ranks are multiples of 1/2: their signed sum is exact.
        direction[j] = int(np.sign(np.sum(np.sign(column) * stats.rankdata(np.abs(column)))))
    return Outcome(statistic, p, direction, np.zeros(d.shape[1], dtype=bool))


def _randomization(d: FloatArray, procedure: Procedure) -> Outcome:
    """Fisher's paired randomization test by sign flips (see the module's
    docstring): exact where 2**n <= permutations for the n differences that are
    not zero, drawn elsewhere, every cell drawn against the same sign vectors."""
    from threadpoolctl import threadpool_limits

    queries, cells = d.shape
    top = float(np.abs(d).max(initial=0.0))
    if top and math.frexp(top)[1] + queries.bit_length() > 1023:
        raise ValueError(TOO_LARGE.format(top=top, queries=queries))
    observed = np.array([math.fsum(column.tolist()) for column in d.T])
    nonzero = np.count_nonzero(d, axis=0)
    # Each column's differences that are not zero in ascending order, then its zeros.
    ordered = np.take_along_axis(d, np.lexsort((d, d == 0.0), axis=0), axis=0)
    enumerated = 2.0 ** nonzero <= procedure.permutations
    p = np.ones(cells)
    # BLAS on the calling thread alone: the sums are the same on any number of threads.
    with threadpool_limits(limits=1, user_api="blas"):
        for n in np.unique(nonzero[enumerated]).tolist():
            at = np.flatnonzero(enumerated & (nonzero == n))
            hits = _hits(ordered[:n, at], observed[at], _all_sign_vectors(n))
            p[at] = hits / 2.0 ** n
        drawn = np.flatnonzero(~enumerated)
        if len(drawn):
            rows = int(nonzero[drawn].max())
            vectors = sign_vectors(queries, procedure.permutations, procedure.seed)
            hits = _hits(ordered[:rows, drawn], observed[drawn], (v[:rows] for v in vectors))
            p[drawn] = (1.0 + hits) / (1.0 + procedure.permutations)
    return Outcome(observed, p, _directions(observed), enumerated)


def sign_vectors(queries: int, permutations: int, seed: int) -> Iterator[FloatArray]:
    """The randomization test's sign vectors for `queries` positions, as
    columns of +1.0 and -1.0 (queries x vectors), a block of them at a time:
    see SIGN_VECTORS."""
    bits = np.random.PCG64(seed)
    words = -(-queries // 64)
    for count in _blocks(queries, permutations):
        raw = bits.random_raw(count * words).astype("<u8", copy=False).reshape(count, words)
        flips = np.unpackbits(raw.view(np.uint8), axis=1, bitorder="little")[:, :queries]
        signs = flips.T.astype(np.float64)
        signs *= -2.0
        signs += 1.0
        yield signs


def _all_sign_vectors(n: int) -> Iterator[FloatArray]:
    """Every sign vector of n positions, as `sign_vectors` gives them: vector k
    flips position i where bit i of k is set."""
    start = 0
    for count in _blocks(n, 2**n):
        flips = (np.arange(start, start + count)[np.newaxis, :] >> np.arange(n)[:, np.newaxis]) & 1
        signs: FloatArray = 1.0 - 2.0 * flips.astype(np.float64)
        yield signs
        start += count


def _blocks(positions: int, vectors: int) -> Iterator[int]:
    """How many sign vectors each block holds: about _BLOCK_SIGNS signs."""
    per_block = max(1, _BLOCK_SIGNS // max(1, positions))
    for start in range(0, vectors, per_block):
        yield min(per_block, vectors - start)


def _hits(d: FloatArray, observed: FloatArray, blocks: Iterable[FloatArray]) -> FloatArray:
    """Per column of `d`, how many sign vectors give a signed sum at least as
    large in magnitude as `observed`."""
    parts = _parts(d)
    bound = np.abs(observed)[:, np.newaxis]
    hits = np.zeros(d.shape[1], dtype=np.int64)
    for signs in blocks:
        sums = _plain_signed_sums(d, signs) if parts is None else _signed_sums(parts, signs, d.shape[1])
        hits += np.count_nonzero(np.abs(sums) >= bound, axis=1)
    return hits.astype(np.float64)


def _parts(d: FloatArray) -> list[FloatArray] | None:
    """`d` as parts whose sum is `d`, each a whole multiple of its own power of
    two u below 2**width u, so that any signed sum of a column of a part (n
    terms: every partial sum is a whole multiple of u below n 2**width u <=
    2**53 u) is a double, in any order; None where a u would be below the
    normal range. Each part keeps the sign of its difference."""
    n = d.shape[0]
    width = _DIGITS - n.bit_length()
    rest, sign = np.abs(d), np.sign(d)
    top = float(rest.max()) if rest.size else 0.0
    exponent = math.frexp(top)[1]  # every |d| < 2**exponent
    parts = []
    while rest.any():
        exponent -= width
        if exponent < _LEAST_NORMAL:
            return None
        unit = math.ldexp(1.0, exponent)
        # rest < 2**width units: the quotient is exact, its floor a whole number of units
        # below 2**width, at least half of rest where it is not 0, so the subtraction is exact.
        part = np.floor(rest / unit) * unit
        rest -= part
        parts.append(part * sign)
    return parts


def _signed_sums(parts: list[FloatArray], signs: FloatArray, cells: int) -> FloatArray:
    """Per cell (rows) and sign vector (columns of `signs`), the exact sum of
    the signed differences rounded once."""
    sums = [part.T @ signs for part in parts]  # exact in any order: see _parts
    if not sums:
        return np.zeros((cells, signs.shape[1]))
    if len(sums) == 1:
        return sums[0]
    if len(sums) == 2:
        out: FloatArray = sums[0] + sums[1]  # one rounding of their exact sum
        return out
    lanes = np.stack(sums, axis=-1)
    flat = [math.fsum(lane) for lane in lanes.reshape(-1, len(sums)).tolist()]
    return np.array(flat).reshape(lanes.shape[:2])


def _plain_signed_sums(d: FloatArray, signs: FloatArray) -> FloatArray:
    """What `_signed_sums` gives, lane by lane through `math.fsum`: the
    definition, for differences too small for the parts."""
    out = np.empty((d.shape[1], signs.shape[1]))
    for k, vector in enumerate(signs.T):
        for j, terms in enumerate((d * vector[:, np.newaxis]).T.tolist()):
            out[j, k] = math.fsum(terms)
    return out


#: The tests, by the name the option takes.
TESTS: dict[str, PairedTest] = {
    "t": PairedTest(_t_test, "paired Student's t"),
    "randomization": PairedTest(_randomization, "Fisher's paired randomization test by sign flips"),
    "wilcoxon": PairedTest(_wilcoxon, "Wilcoxon's signed-rank test, zero differences dropped, no continuity "
                                    "correction"),
}


# ---------------------------------------------------------------------------
# Corrections for the number of cells tested.


def _holm(p: FloatArray) -> FloatArray:
    """Holm's step-down: the i-th smallest of m p-values times m - i + 1, none
    below the one before it, capped at 1."""
    order = np.argsort(p, kind="stable")
    factors = np.arange(len(p), 0, -1, dtype=np.float64)
    out = np.empty(len(p))
    out[order] = np.minimum(1.0, np.maximum.accumulate(factors * p[order]))
    return out


def _bonferroni(p: FloatArray) -> FloatArray:
    out: FloatArray = np.minimum(1.0, len(p) * p)
    return out


def _uncorrected(p: FloatArray) -> FloatArray:
    return p.copy()


#: The corrections over every cell tested together, by the name the option takes.
CORRECTIONS: dict[str, Callable[[FloatArray], FloatArray]] = {
    "holm": _holm,
    "bonferroni": _bonferroni,
    "none": _uncorrected,
}


def corrected(p_values: npt.ArrayLike, correction: str) -> FloatArray:
    """The p-values of every cell tested together, corrected for their number."""
    return CORRECTIONS[correction](np.asarray(p_values, dtype=np.float64))


# ---------------------------------------------------------------------------
# Cells, and the verdict at the least favourable order of tied documents.



@dataclass(frozen=True)
class PerQuery:
    """One system's values of each cell on each query (queries x cells): in
    the order its file gives, and the least and greatest over every order of
    its tied documents."""

    value: npt.ArrayLike
    least: npt.ArrayLike
    greatest: npt.ArrayLike


@dataclass(frozen=True)
class Verdict:
    """A significant cell's test again, at the values least favourable to what it found."""

    p_value: float
    corrected: float
    tie_robust: bool  #: still significant, the same way


@dataclass(frozen=True)
class Cell:
    """One run's figures on one measure against the baseline's."""

    mean: float  #: the run's mean value, summed exactly and rounded once
    difference: float  #: the mean of its differences from the baseline, the same way
    statistic: float
    p_value: float
    corrected: float
    significant: bool  #: corrected p-value <= alpha, and the test finds for one side
    direction: int  #: 1 the run, -1 the baseline, 0 neither
    wins: int  #: queries on which the run's value is above the baseline's
    ties: int
    losses: int
    enumerated: bool  #: every sign vector enumerated (the randomization test only)
    verdict: Verdict | None  #: significant cells only

    def to_json(self) -> dict[str, Any]:
        return {
            "mean": self.mean,
            "difference": self.difference,
            # null where not finite: NaN, no test made; infinite, t of differences all equal.
            "statistic": self.statistic if math.isfinite(self.statistic) else None,
            "p_value": self.p_value,
            "p_value_corrected": self.corrected,
            "significant": self.significant,
            "direction": self.direction,
            "wins": self.wins,
            "ties": self.ties,
            "losses": self.losses,
            "enumerated": self.enumerated,
            "least_favourable": None if self.verdict is None else {
                "p_value": self.verdict.p_value,
                "p_value_corrected": self.verdict.corrected,
                "tie_robust": self.verdict.tie_robust,
            },
        }


def compared(baseline: PerQuery, run: PerQuery, procedure: Procedure = Procedure()) -> list[Cell]:
    """Every cell (a column of `run`, against the same column of `baseline`)
    tested, the p-values corrected over all of them, and each significant cell's
    verdict at its least favourable tie orders.

    A significant cell is tie-robust when the same test, on the values least
    favourable to what it found, still finds it the same way: where it found
    for the run, the run at its least on every query and the baseline at its
    greatest; where for the baseline, the reverse. Tie orders are independent
    per query and per system, so those values are attainable together; they
    are the least favourable case for the differences, not a bound on every
    p-value.

    The least favourable p-value is corrected as the cell's own was: the same
    correction over the same cells, this cell's p-value replaced by it and
    every other as its file order gives it. Left uncorrected it would make the
    verdict easier to pass than significance itself. The other cells are not
    moved to their own least favourable values: those of two cells are in
    general not attainable together (the baseline cannot be at its least for
    one run and at its greatest for another)."""
    base, ran = (_Figures.of(system) for system in (baseline, run))
    _same_shape(base.value, ran.value)
    queries = base.value.shape[0]
    d = _differences(base.value, ran.value)
    tested = TESTS[procedure.test].run(d, procedure)
    p_corrected = corrected(tested.p_value, procedure.correction)
    significant = (p_corrected <= procedure.alpha) & (tested.direction != 0)
    verdicts = _verdicts(base, ran, tested, np.flatnonzero(significant), procedure)
    return [
        Cell(
            mean=math.fsum(ran.value[:, j].tolist()) / queries,
            difference=math.fsum(column.tolist()) / queries,
            statistic=float(tested.statistic[j]),
            p_value=float(tested.p_value[j]),
            corrected=float(p_corrected[j]),
            significant=bool(significant[j]),
            direction=int(tested.direction[j]),
            wins=int(np.count_nonzero(column > 0.0)),
            ties=int(np.count_nonzero(column == 0.0)),
            losses=int(np.count_nonzero(column < 0.0)),
            enumerated=bool(tested.enumerated[j]),
            verdict=verdicts.get(j),
        )
        for j, column in enumerate(d.T)
    ]


def _verdicts(base: _Figures, run: _Figures, tested: Outcome, at: IntArray,
              procedure: Procedure) -> dict[int, Verdict]:
    """The verdicts of the cells `at`, by column."""
    if not len(at):
        return {}
    for_run = tested.direction[at] > 0
    least = TESTS[procedure.test].run(
        _differences(np.where(for_run, base.greatest[:, at], base.least[:, at]),
                     np.where(for_run, run.least[:, at], run.greatest[:, at])), procedure)
    out = {}
    for i, j in enumerate(at.tolist()):
        family = tested.p_value.copy()
        family[j] = least.p_value[i]
        again = float(corrected(family, procedure.correction)[j])
        same_way = least.direction[i] == tested.direction[j]
        out[j] = Verdict(float(least.p_value[i]), again, bool(again <= procedure.alpha and same_way))
    return out


@dataclass(frozen=True)
class _Figures:
    value: FloatArray
    least: FloatArray
    greatest: FloatArray

    @classmethod
    def of(cls, system: PerQuery) -> _Figures:
        value, least, greatest = (_figures(a) for a in (system.value, system.least, system.greatest))
        _same_shape(value, least)
        _same_shape(value, greatest)
        if not ((least <= value) & (value <= greatest)).all():
            raise ValueError(OUTSIDE_TIES)
        return cls(value, least, greatest)
