"""Native indexes built from a caller's CSR matrix.

`NativeIndex` takes only canonical rows: column indices strictly ascending and
within [0, n_terms). scikit-learn's vectorizers leave each row's columns in the
order the terms were first met, so a matrix straight from a fit is refused,
with the module's one message for every fault of form. Here that refusal is
turned into what to do about it, naming the first row at fault; building a
good matrix costs nothing extra, as the rows are examined only after a refusal.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

import _vandrel_native as vn

#: Why the index refused a matrix, and how to mend it.
NOT_CANONICAL = "row {row} of the matrix is not canonical: {fault}; {remedy}"
UNSORTED = "column {after} comes after column {before}"
REPEATED = "column {column} is stored twice"
OUT_OF_RANGE = "column {column} lies outside [0, {n_terms})"
SORT = "call X.sort_indices() before building the index (scikit-learn's fits leave each row unsorted)"
SUM = "call X.sum_duplicates() before building the index (it sorts the rows too)"
WIDEN = "n_terms must exceed every column index (for a matrix X, n_terms is X.shape[1])"
UNKNOWN_POLICY = "unknown reduction policy {policy!r} (choose from {choices})"
NOT_CSR = "X must be a CSR matrix (documents as rows); X.tocsr() converts one, got {kind}"


def build_index(
    indptr: npt.NDArray[np.int64],
    indices: npt.NDArray[np.int32],
    values: npt.NDArray[np.float64],
    n_documents: int,
    n_terms: int,
    policy: str = "exact",
) -> vn.NativeIndex:
    """`NativeIndex` over CSR arrays under the named reduction policy."""
    if policy not in vn.REDUCTION:
        raise ValueError(UNKNOWN_POLICY.format(policy=policy, choices=", ".join(vn.REDUCTION)))
    try:
        return vn.NativeIndex(indptr, indices, values, n_documents, n_terms, vn.REDUCTION[policy])
    except ValueError as e:
        fault = _first_fault(indptr, indices, n_documents, n_terms)
        if fault is None:
            raise  # a fault of sizes or of indptr: the module's message says it
        raise ValueError(fault) from e


def index_of_matrix(X: Any, policy: str = "exact") -> vn.NativeIndex:
    """`NativeIndex` over a SciPy CSR matrix, one document per row."""
    if getattr(X, "format", None) != "csr":
        raise TypeError(NOT_CSR.format(kind=type(X).__name__))
    n_documents, n_terms = X.shape
    return build_index(X.indptr, X.indices, X.data, n_documents, n_terms, policy)


def _first_fault(indptr: npt.ArrayLike, indices: npt.ArrayLike, n_documents: int, n_terms: int) -> str | None:
    """What is wrong with the first row that is not canonical, if the rows are at fault."""
    ptr = np.asarray(indptr).astype(np.int64)
    cols = np.asarray(indices).astype(np.int64)
    if len(ptr) != n_documents + 1 or ptr[0] != 0 or ptr[-1] != len(cols) or np.any(np.diff(ptr) < 0):
        return None
    row_of = np.repeat(np.arange(n_documents), np.diff(ptr))  # the row of each stored entry
    outside = np.flatnonzero((cols < 0) | (cols >= n_terms))
    # Entry p + 1 does not come after entry p within one row.
    backwards = np.flatnonzero((row_of[1:] == row_of[:-1]) & (cols[1:] <= cols[:-1]))
    if not len(outside) and not len(backwards):
        return None
    # The first row at fault; within it, a column out of range first, as no sort mends it.
    if len(outside) and (not len(backwards) or row_of[outside[0]] <= row_of[backwards[0]]):
        p = outside[0]
        fault, remedy = OUT_OF_RANGE.format(column=cols[p], n_terms=n_terms), WIDEN
    else:
        p = backwards[0]
        if cols[p + 1] == cols[p]:
            fault, remedy = REPEATED.format(column=cols[p]), SUM
        else:
            fault, remedy = UNSORTED.format(after=cols[p + 1], before=cols[p]), SORT
    return NOT_CANONICAL.format(row=row_of[p], fault=fault, remedy=remedy)
