"""Plain Python versions of the four reduction policies.

Each performs the same rounded binary64 operations in the same order as the
native accumulators, so results must agree bit for bit. Python floats are IEEE
doubles and CPython evaluates each operation on its own, so nothing here can be
fused or reassociated.
"""

import math

# The policy codes as written down, not read from the module's REDUCTION: the
# tests pass these same codes to both sides, and a table taken from the module
# would hold it only to itself.
NAIVE, NEUMAIER, PAIRWISE, EXACT = 0, 1, 2, 3
POLICIES = (NAIVE, NEUMAIER, PAIRWISE, EXACT)
BLOCK = 128


class Naive:
    def __init__(self):
        self.sum = 0.0

    def add(self, x):
        self.sum = self.sum + x

    def result(self):
        return self.sum


class Neumaier:
    def __init__(self):
        self.sum = 0.0
        self.comp = 0.0

    def add(self, x):
        t = self.sum + x
        if abs(self.sum) >= abs(x):
            self.comp = self.comp + ((self.sum - t) + x)
        else:
            self.comp = self.comp + ((x - t) + self.sum)
        self.sum = t

    def result(self):
        return self.sum + self.comp


class Pairwise:
    def __init__(self):
        self.stack = []  # (group sum, block count), newest last
        self.block_sum = 0.0
        self.block_fill = 0

    def add(self, x):
        self.block_sum = x + self.block_sum
        self.block_fill += 1
        if self.block_fill < BLOCK:
            return
        v, b = self.block_sum, 1
        while self.stack and self.stack[-1][1] == b:
            v = v + self.stack.pop()[0]
            b *= 2
        self.stack.append((v, b))
        self.block_sum, self.block_fill = 0.0, 0

    def result(self):
        r = 0.0
        for s, _ in reversed(self.stack):
            r = r + s
        return r + self.block_sum


class Exact:
    def __init__(self):
        self.partials = []

    def add(self, x):
        i = 0
        for y in self.partials:
            if abs(y) > abs(x):
                large, small = y, x
            else:
                large, small = x, y
            hi = small + large
            lo = small - (hi - large)
            if lo != 0.0:  # true for NaN as well
                self.partials[i] = lo
                i += 1
            x = hi
        del self.partials[i:]
        if x != 0.0:
            self.partials.append(x)

    def result(self):
        p = self.partials
        if not p:
            return 0.0
        j = len(p) - 1
        hi = p[j]
        lo = 0.0
        while j > 0:
            j -= 1
            y = p[j]
            x = hi
            hi = x + y
            lo = y - (hi - x)
            if lo != 0.0:
                break
        if lo != 0.0 and j > 0 and ((lo < 0.0 and p[j - 1] < 0.0) or (lo > 0.0 and p[j - 1] > 0.0)):
            y = lo + lo
            x = hi + y
            if x - hi == y:
                hi = x
        return hi


ACCUMULATORS = {NAIVE: Naive, NEUMAIER: Neumaier, PAIRWISE: Pairwise, EXACT: Exact}


def accumulator(policy):
    return ACCUMULATORS[policy]()


def reduce_terms(terms, policy):
    acc = accumulator(policy)
    for x in terms:
        acc.add(float(x))
    return acc.result()


def sparse_dot(a_idx, a_val, b_idx, b_val, policy):
    acc = accumulator(policy)
    j = i = 0
    while j < len(a_idx) and i < len(b_idx):
        if a_idx[j] == b_idx[i]:
            acc.add(float(a_val[j]) * float(b_val[i]))
            j += 1
            i += 1
        elif a_idx[j] < b_idx[i]:
            j += 1
        else:
            i += 1
    return acc.result()


def l2_norm(values, policy):
    acc = accumulator(policy)
    for x in values:
        x = float(x)
        acc.add(x * x)
    return math.sqrt(acc.result())


def same_bits(x, y):
    """Equal as 64-bit patterns, with every NaN counted as one value."""
    if math.isnan(x) and math.isnan(y):
        return True
    return math.copysign(1.0, x) == math.copysign(1.0, y) and x == y
