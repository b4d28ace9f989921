// The summation kernels and the corpus index behind a C interface, with the
// choice of path that the module always makes for itself: the fast paths, or
// the plain code that each of them falls back to. tests/kernel_paths.py builds
// this with the module's sources and flags and loads it, so that tests and
// fuzz targets can hold each fast path to its fallback on the same inputs.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "core/reduction.h"
#include "core/sparse.h"
#include "index/corpus_index.h"
#include "index/csr.h"

using namespace vandrel;

namespace {

Path path_of(int fallback) { return fallback != 0 ? Path::fallback : Path::fast; }

template <class T>
std::span<const T> in(const T* p, std::size_t n) {
    return {p, n};
}

}  // namespace

extern "C" {

double kp_reduce(const double* x, std::size_t n, int policy, int fallback) {
    return canonical_nan(reduce_terms(in(x, n), static_cast<ReductionPolicy>(policy), path_of(fallback)));
}

double kp_dot(const std::int32_t* ai, const double* av, std::size_t na, const std::int32_t* bi, const double* bv,
              std::size_t nb, int policy, int fallback) {
    const SparseVectorView a{in(ai, na), in(av, na), 0};
    const SparseVectorView b{in(bi, nb), in(bv, nb), 0};
    return canonical_nan(sparse_dot(a, b, static_cast<ReductionPolicy>(policy), path_of(fallback)));
}

double kp_l2_norm(const double* v, std::size_t n, int policy, int fallback) {
    const SparseVectorView view{{}, in(v, n), 0};
    return canonical_nan(l2_norm(view, static_cast<ReductionPolicy>(policy), path_of(fallback)));
}

double kp_row_norm(const double* v, std::size_t n, int policy, int fallback) {
    return canonical_nan(row_norm(in(v, n), static_cast<ReductionPolicy>(policy), path_of(fallback)));
}

// Null when the constructor refuses the arguments.
void* kp_index_new(const std::int64_t* indptr, std::size_t n_indptr, const std::int32_t* indices,
                   const double* values, std::size_t nnz, int n_docs, int n_terms, int policy) {
    try {
        return new CorpusIndex(in(indptr, n_indptr), in(indices, nnz), in(values, nnz), n_docs, n_terms, policy);
    } catch (const std::exception&) {
        return nullptr;
    }
}

void kp_index_free(void* index) { delete static_cast<CorpusIndex*>(index); }

// Writes n_docs scores to out; 0 on success, 1 when score refuses the arguments.
int kp_index_score(void* index, const std::int32_t* qi, const double* qv, std::size_t nq, int algorithm,
                   int fallback, double* out) {
    try {
        const auto scores =
            static_cast<CorpusIndex*>(index)->score(in(qi, nq), in(qv, nq), algorithm, path_of(fallback));
        for (std::size_t d = 0; d < scores.size(); ++d) out[d] = scores[d];
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
}
