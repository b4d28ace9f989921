"""An index built by the package from a caller's CSR matrix: a matrix the module
refuses as not canonical is refused with the first row at fault and what to do."""

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import _vandrel_native as vn
from support import MSG_CSR
from vandrel.index import build_index, index_of_matrix

DOCS = ["apple pie", "pear tart with pears", "the apple cider and the pear juice", "diesel engine oil"]


def test_a_fit_left_unsorted_names_its_first_unsorted_row_and_sort_indices():
    X = TfidfVectorizer(norm=None).fit_transform(DOCS).tocsr()
    rows = [X.indices[X.indptr[r]:X.indptr[r + 1]] for r in range(X.shape[0])]
    first = next(r for r, cols in enumerate(rows) if np.any(np.diff(cols) <= 0))
    args = (X.indptr.astype(np.int64), X.indices, X.data, *X.shape, vn.REDUCTION["exact"])
    with pytest.raises(ValueError) as module_error:
        vn.NativeIndex(*args)
    assert str(module_error.value) == MSG_CSR  # the module's own word, as it stands

    with pytest.raises(ValueError, match=rf"^row {first} of the matrix is not canonical: column \d+ comes after "
                                         r"column \d+; call X.sort_indices\(\) before building the index"):
        index_of_matrix(X)
    X.sort_indices()
    index = index_of_matrix(X, "pairwise")
    assert index.norms.tobytes() == vn.NativeIndex(*args[:-1], vn.REDUCTION["pairwise"]).norms.tobytes()


# (indptr, indices, n_terms, message); every matrix has three documents.
FAULTS = [
    ([0, 2, 4, 5], [0, 1, 2, 2, 0], 3, "row 1 of the matrix is not canonical: column 2 is stored twice; "
                                       "call X.sum_duplicates()"),
    ([0, 1, 3, 4], [0, 1, 3, 2], 3, "row 1 of the matrix is not canonical: column 3 lies outside [0, 3); "
                                    "n_terms must exceed every column index"),
    ([0, 1, 2, 3], [0, 2, -1], 3, "row 2 of the matrix is not canonical: column -1 lies outside [0, 3)"),
    ([0, 2, 1, 3], [0, 1, 2], 3, MSG_CSR),  # indptr at fault, not a row: the module's message
]


@pytest.mark.parametrize("indptr, indices, n_terms, message", FAULTS)
def test_each_fault_of_form_is_named_with_its_row(indptr, indices, n_terms, message):
    values = np.ones(len(indices))
    with pytest.raises(ValueError) as error:
        build_index(np.array(indptr, np.int64), np.array(indices, np.int32), values, 3, n_terms)
    assert str(error.value).startswith(message)


def test_only_a_csr_matrix_is_taken():
    X = TfidfVectorizer().fit_transform(DOCS)
    with pytest.raises(TypeError, match=r"^X must be a CSR matrix \(documents as rows\); X.tocsr\(\) converts one"):
        index_of_matrix(X.tocsc())
    with pytest.raises(ValueError, match=r"^unknown reduction policy 'fast' \(choose from naive, neumaier"):
        index_of_matrix(X.tocsr(), "fast")
