// The module definition of _vandrel_native: the whole Python surface, registered
// in a fixed order. Each function here converts its arguments, calls one core
// routine and converts the result; validation, messages and arithmetic live in
// the core. Core exceptions reach Python through nanobind's default translation
// (std::invalid_argument -> ValueError, std::out_of_range -> IndexError,
// std::bad_alloc -> MemoryError).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/variant.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/arrays.h"
#include "build_record.h"
#include "core/fp_probe.h"
#include "core/reduction.h"
#include "core/sparse.h"
#include "index/corpus_index.h"
#include "metrics/fks.h"
#include "metrics/kendall.h"
#include "metrics/overlap.h"
#include "ranking/margins.h"
#include "ranking/ranker.h"
#include "ranking/ties.h"

namespace nb = nanobind;
using namespace nb::literals;
using vandrel::bindings::In;
using vandrel::bindings::to_numpy;
using vandrel::bindings::view;

namespace {

// ---------------------------------------------------------------------------
// Build record.

nb::object text_or_none(const char* text) {
    // An empty build-record string (first character the terminator) becomes None, so Python can
    // tell "unknown" from a value. Any other text is copied into a new str. text must not be null,
    // since its first character is read unconditionally.
    if (text[0] == '\0') return nb::none();
    return nb::str(text);
}

// Result types are declared as precisely as Python's typing can say them, so
// that the generated stubs (and the signatures in the docstrings) say them too.
// build_info's values: a string, or None where the build could not tell, and
// the three switches.
using BuildInfo = nb::typed<nb::dict, nb::str, std::optional<std::variant<nb::str, nb::bool_>>>;

// Builds a new dict on every call, so a caller that edits the result changes nothing held here.
// Each text field except the version goes through text_or_none; the switches are stored as bools.
BuildInfo build_info() {
    namespace br = vandrel::build_record;
    BuildInfo info;
    // The version is written as a plain str without text_or_none, so this key never holds None,
    // even when the string is empty.
    info["version"] = nb::str(br::kVersion);
    info["git_sha"] = text_or_none(br::kGitSha);
    info["compiler_id"] = text_or_none(br::kCompilerId);
    info["compiler_ver"] = text_or_none(br::kCompilerVersion);
    info["build_type"] = text_or_none(br::kBuildType);
    info["numeric_flags"] = text_or_none(br::kNumericFlags);
    info["system"] = text_or_none(br::kSystem);
    info["processor"] = text_or_none(br::kProcessor);
    // The three switches fill the bool_ arm of BuildInfo's value type; they are never None.
    info["arch_tune"] = nb::bool_(br::kArchTune);
    info["fast_math"] = nb::bool_(br::kFastMath);
    info["reproducible"] = nb::bool_(br::kReproducible);
    return info;
}

// ---------------------------------------------------------------------------
// Name tables: plain dicts for Python code to name the integers the functions
// take, each a fresh copy of its core table, so that changing one changes no call.

template <class Enum, std::size_t N>
nb::dict name_table(const std::array<vandrel::Choice<Enum>, N>& choices) {
    // Each call returns a fresh dict built from the core table, so Python code that edits a module
    // attribute such as REDUCTION leaves the codes the functions accept unchanged.
    nb::dict table;
    // Keys are the choice names and values their integer codes from code_of. If two choices shared
    // a name, the later one would overwrite the earlier.
    for (const auto& [name, value] : choices) table[name] = nb::int_(vandrel::code_of(value));
    return table;
}

// ---------------------------------------------------------------------------
// NativeIndex: holds the fitted corpus by value; indexes made by with_reduction
// hold its postings in common.

// Converting an argument can run Python code (an __index__, an astype), and
// that code can call __init__ on this very instance first; constructing over
// the object it built would leak that object. nanobind checks the instance
// before it converts the arguments, so the constructors check it again after.
constexpr const char* kInitialisedMeanwhile =
    "__init__(): the instance was initialised while its arguments were being converted";

// Called as the first step inside each __init__ lambda, after nanobind has converted every
// argument; it returns the raw storage that the placement new then constructs into.
template <class T>
T* still_uninitialised(nb::pointer_and_handle<T> self) {
    // inst_ready is true once some constructor has finished on this instance. Throwing TypeError
    // here keeps the placement new from building over that object and leaking it.
    if (nb::inst_ready(self.h)) throw nb::type_error(kInitialisedMeanwhile);
    return self.p;
}

// The Python-visible index: nanobind stores one NativeIndex per instance and every method reaches
// the corpus through core.
struct NativeIndex {
    NativeIndex(const In<std::int64_t, "indptr">& indptr, const In<std::int32_t, "indices">& indices,
                const In<double, "values">& values, std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction)
        : core(view(indptr), view(indices), view(values), n_docs, n_terms, reduction) {}
    // Wraps an index that is already built (with_reduction's result), moving it in rather than
    // copying.
    explicit NativeIndex(vandrel::CorpusIndex index) : core(std::move(index)) {}

    // The only state; read-only properties read it, while score takes the instance as non-const,
    // since scoring may write the index's own scratch.
    vandrel::CorpusIndex core;
};

constexpr const char* kNativeIndexDoc = "An immutable fitted corpus: CSR, inverted index and row norms.";
constexpr const char* kScoreDoc = "Score one query against every document. algorithm: 0 = TAAT, 1 = DAAT.";
constexpr const char* kWithReductionDoc =
    "The same corpus under another reduction policy: a new index that shares\n"
    "this one's CSR and inverted index, with its own row norms and scratch.\n"
    "Its scores are those of an index constructed under that policy.";

constexpr const char* kModuleDoc = "Native (C++20) evaluator for the quorvane pipeline.";
constexpr const char* kBuildInfoDoc =
    "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
    "into every run manifest so any published number is traceable to its build.";
// Per its docstring, fp_selftest returns 0 when the probe finds nothing wrong; fp_describe turns a
// non-zero mask into text.
constexpr const char* kFpSelftestDoc = "Probe the live floating-point environment. Returns a bitmask; 0 means ok.";
constexpr const char* kFpDescribeDoc = "Human-readable rendering of an fp_selftest() bitmask.";
constexpr const char* kFpRestoreDoc = "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed.";
constexpr const char* kReduceSumDoc =
    "Sum under the given reduction policy. Exposed so the Python and C++\n"
    "implementations of each policy can be compared bit for bit.";

// The Python face of a ranker: it owns the core object and nothing else.
struct NativeRanker {
    // Constructed in place by the __init__ below, through aggregate initialisation from a Ranker
    // built from the argument spans.
    vandrel::Ranker core;
};

constexpr const char* kNativeRankerDoc = "A corpus's tie-break ranks plus one operator's priority.";
constexpr const char* kRankDoc = "Rank every document; returns the permutation.";
constexpr const char* kBoundaryMarginDoc = "Returns (value, defined, k_effective); value is NaN when undefined.";
constexpr const char* kTieChainsDoc = "Flattened [lo, hi) pairs.";

// Field order here is the tuple order that kBoundaryMarginDoc promises: value first, then defined,
// then k_effective. nanobind's tuple caster returns it as a Python tuple.
std::tuple<double, bool, std::int32_t> margin_tuple(const vandrel::MarginResult& r) {
    return {r.value, r.defined, r.k_effective};
}

}  // namespace

// Registration follows the row numbers in the comments. The name tables are set as plain module
// attributes, so each is built once at import.
NB_MODULE(_vandrel_native, m) {
    // Rows 1-3: module attributes.
    m.attr("__doc__") = kModuleDoc;
    // Both strings come from the build record; __version__ and build_info()["version"] are the
    // same kVersion.
    m.attr("__version__") = vandrel::build_record::kVersion;
    m.attr("__abi__") = vandrel::build_record::kAbi;

    // Row 4: the build record.
    m.def("build_info", &build_info, kBuildInfoDoc);

    // Rows 5-8: the floating-point environment.
    m.def("fp_selftest", [] { return vandrel::probe_fp_environment(); }, kFpSelftestDoc);
    // flags is a std::uint32_t, so nanobind's integer conversion refuses a negative int or one
    // above 2^32 - 1 before describe_fp_failure is reached.
    m.def("fp_describe", [](std::uint32_t flags) { return vandrel::describe_fp_failure(flags); }, "flags"_a,
          kFpDescribeDoc);
    m.def("fp_restore_subnormals", [] { return vandrel::restore_subnormals(); }, kFpRestoreDoc);
    // A fresh dict of failure names to codes, made by name_table like the other tables.
    m.attr("FP_FAILURE") = name_table(vandrel::kFpFailureNames);

    // Rows 9-11: reductions and sparse kernels.
    m.def(
        "reduce_sum",
        [](const In<double, "values">& values, std::int32_t policy) {
            // view() gives a span over the caller's buffer or over the In's converted copy. The
            // span is valid only while this call runs, as the In is destroyed when the call
            // returns.
            return vandrel::reduce_sum(view(values), policy);
        },
        "values"_a, "policy"_a, kReduceSumDoc);
    m.def(
        "dot",
        [](const In<std::int32_t, "a_indices">& a_indices, const In<double, "a_values">& a_values,
           const In<std::int32_t, "b_indices">& b_indices, const In<double, "b_values">& b_values, std::int32_t dim,
           std::int32_t policy) {
            // Each of the four arrays is converted on its own. A refused one is named through its
            // In's parameter name, e.g. "b_values: element 3 is 2.5, which int32 cannot hold
            // unchanged".
            return vandrel::dot(view(a_indices), view(a_values), view(b_indices), view(b_values), dim, policy);
        },
        "a_indices"_a, "a_values"_a, "b_indices"_a, "b_values"_a, "dim"_a, "policy"_a);
    m.def(
        "l2_norm",
        [](const In<std::int32_t, "indices">& indices, const In<double, "values">& values, std::int32_t dim,
           std::int32_t policy) {
            // checked_l2_norm gets the same index/value/dim/policy shape as dot, for a single
            // vector.
            return vandrel::checked_l2_norm(view(indices), view(values), dim, policy);
        },
        "indices"_a, "values"_a, "dim"_a, "policy"_a);

    // Row 12: NativeIndex.
    nb::class_<NativeIndex>(m, "NativeIndex", kNativeIndexDoc)
        .def(
            "__init__",
            [](nb::pointer_and_handle<NativeIndex> self, const In<std::int64_t, "indptr">& indptr,
               const In<std::int32_t, "indices">& indices, const In<double, "values">& values, std::int32_t n_docs,
               std::int32_t n_terms, std::int32_t reduction) {
                // If the NativeIndex constructor throws, nothing has been constructed in the
                // storage, the instance stays uninitialised, and the core exception reaches Python
                // through the default translation.
                new (still_uninitialised(self)) NativeIndex(indptr, indices, values, n_docs, n_terms, reduction);
            },
            "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a)
        .def_prop_ro("n_documents", [](const NativeIndex& self) { return self.core.n_documents(); })
        .def_prop_ro("n_features", [](const NativeIndex& self) { return self.core.n_features(); })
        .def_prop_ro("nnz", [](const NativeIndex& self) { return self.core.nnz(); })
        .def_prop_ro("reduction", [](const NativeIndex& self) { return self.core.reduction(); })
        // A property getter defaults to reference_internal, which would tie the
        // array to the instance; the copy already owns its memory.
        .def_prop_ro(
            "norms", [](const NativeIndex& self) { return to_numpy(self.core.norms()); },
            nb::rv_policy::automatic)
        .def("df", [](const NativeIndex& self, std::int32_t term) { return self.core.df(term); }, "term"_a)
        .def(
            "score",
            [](NativeIndex& self, const In<std::int32_t, "q_indices">& q_indices,
               const In<double, "q_values">& q_values, std::int32_t algorithm) {
                // The score vector is moved into a capsule-owned block by to_numpy, so the array
                // wraps the core's buffer without copying elements. The algorithm default is the
                // integer code of ScoringAlgorithm::taat.
                return to_numpy(self.core.score(view(q_indices), view(q_values), algorithm));
            },
            "q_indices"_a, "q_values"_a, "algorithm"_a = vandrel::code_of(vandrel::ScoringAlgorithm::taat), kScoreDoc)
        .def(
            "with_reduction",
            [](const NativeIndex& self, std::int32_t reduction) {
                // Returned by value, so nanobind moves the new NativeIndex into a fresh Python
                // instance; the second constructor above is what makes that possible.
                return NativeIndex(self.core.with_reduction(reduction));
            },
            "reduction"_a, kWithReductionDoc);

    // Row 13: REDUCTION.
    m.attr("REDUCTION") = name_table(vandrel::kReductionPolicies);

    // Row 14: ALGORITHM.
    m.attr("ALGORITHM") = name_table(vandrel::kScoringAlgorithms);

    // Rows 15-22: NativeRanker and the score diagnostics.
    nb::class_<NativeRanker>(m, "NativeRanker", kNativeRankerDoc)
        .def(
            "__init__",
            [](nb::pointer_and_handle<NativeRanker> self, const In<std::int32_t, "ranks">& ranks,
               const In<std::int32_t, "id_ranks">& id_ranks, const In<std::int32_t, "priority">& priority,
               std::int32_t n_attrs) {
                // Same guard as NativeIndex. The three arrays are read as spans only during this
                // call.
                new (still_uninitialised(self))
                    NativeRanker{vandrel::Ranker(view(ranks), view(id_ranks), view(priority), n_attrs)};
            },
            "ranks"_a, "id_ranks"_a, "priority"_a, "n_attrs"_a)
        .def_prop_ro("n_documents", [](const NativeRanker& r) { return r.core.n_documents(); })
        .def(
            "rank",
            [](NativeRanker& r, const In<double, "scores">& scores, std::int32_t selection) {
                // The selection default is the code of full_sort, while top_k below defaults to
                // nth_element; each caller can override it by integer.
                return to_numpy(r.core.rank(view(scores), selection));
            },
            "scores"_a, "selection"_a = vandrel::code_of(vandrel::SelectionStrategy::full_sort), kRankDoc)
        .def(
            "top_k",
            [](NativeRanker& r, const In<double, "scores">& scores, std::int32_t m, std::int32_t selection) {
                // m here is the lambda's own parameter, the number of results wanted; it shadows
                // the module handle m of NB_MODULE inside this lambda only.
                return to_numpy(r.core.top_k(view(scores), m, selection));
            },
            "scores"_a, "m"_a, "selection"_a = vandrel::code_of(vandrel::SelectionStrategy::nth_element));
    // Returns a new NumPy array from the core's vector; the input array is only read.
    m.def(
        "sorted_scores_desc",
        [](const In<double, "scores">& scores) { return to_numpy(vandrel::sorted_scores_desc(view(scores))); },
        "scores"_a);
    m.def(
        "boundary_margin",
        [](const In<double, "sorted_scores">& sorted_scores, std::int32_t k) {
            // sorted_scores is passed as given. Whether it really is sorted is left to the core
            // routine.
            return margin_tuple(vandrel::boundary_margin(view(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a, kBoundaryMarginDoc);
    m.def(
        "min_adjacent_margin_top",
        [](const In<double, "sorted_scores">& sorted_scores, std::int32_t k) {
            // Returns the same (value, defined, k_effective) tuple layout as boundary_margin, via
            // margin_tuple.
            return margin_tuple(vandrel::min_adjacent_margin_top(view(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a);
    m.def(
        "tie_ball_interval",
        [](const In<double, "sorted_scores">& sorted_scores, std::int32_t j, double tau) {
            // The PositionRange's lo and hi are returned as a plain 2-tuple of its two bounds.
            const vandrel::PositionRange ball = vandrel::tie_ball_interval(view(sorted_scores), j, tau);
            return std::tuple{ball.lo, ball.hi};
        },
        "sorted_scores"_a, "j"_a, "tau"_a);
    m.def(
        "tie_chains",
        [](const In<double, "sorted_scores">& sorted_scores, double tau) {
            // The chains are flattened into one array; per kTieChainsDoc, consecutive elements are
            // the [lo, hi) bounds of successive ranges.
            return to_numpy(vandrel::flatten_ranges(vandrel::tie_chains(view(sorted_scores), tau)));
        },
        "sorted_scores"_a, "tau"_a, kTieChainsDoc);
    m.def(
        "tie_cliques",
        [](const In<double, "sorted_scores">& sorted_scores, double tau) {
            // Same flattened [lo, hi) layout as tie_chains, built from tie_cliques.
            return to_numpy(vandrel::flatten_ranges(vandrel::tie_cliques(view(sorted_scores), tau)));
        },
        "sorted_scores"_a, "tau"_a);
    m.def(
        "chain_inflation_ratio",
        [](const In<double, "sorted_scores">& sorted_scores, double tau) {
            // Returns the core's ratio as a Python float; no array is produced.
            return vandrel::chain_inflation_ratio(view(sorted_scores), tau);
        },
        "sorted_scores"_a, "tau"_a);

    // Rows 23-30: ranking comparison metrics and FKS_PENALTY.
    static constexpr const char* kInversionCountDoc = "Pairs i < j with sequence[i] > sequence[j], by merge sort.";
    // These docstrings are function-local statics, so their pointers stay valid for as long as
    // nanobind keeps them.
    static constexpr const char* kKendallTauDoc =
        "Normalised Kendall tau between two orderings of the same set.\n"
        "Raises ValueError when the sets differ -- that is the signal that\n"
        "kendall_fks is the function wanted (spec_addenda G2).";
    static constexpr const char* kFksMaxDoc =
        "The FKS ceiling k^2 + p*k*(k-1), attained by disjoint lists. 1.0 at k = 1.";
    static constexpr const char* kKendallFksDoc =
        "Generalised Kendall distance between two top-k lists that may rank\n"
        "different sets. A near-metric, not a metric (spec_addenda G2).";
    static constexpr const char* kCompareTopKDoc =
        "Returns (k, sets_differ, fks, kendall_intersection, intersection_size,\n"
        "jaccard, swapped). kendall_intersection is NaN -- undefined, never a\n"
        "value -- when fewer than two elements are shared.";
    // The sequence is read as int32; an int64 array is accepted only when every element fits, else
    // it is refused with the element's position.
    m.def(
        "inversion_count",
        [](const In<std::int32_t, "sequence">& sequence) { return vandrel::inversion_count(view(sequence)); },
        "sequence"_a, kInversionCountDoc);
    m.def(
        "kendall_tau_distance",
        [](const In<std::int32_t, "a">& a, const In<std::int32_t, "b">& b) {
            // A ValueError raised by the core here comes from std::invalid_argument through
            // nanobind's default translation.
            return vandrel::kendall_tau_distance(view(a), view(b));
        },
        "a"_a, "b"_a, kKendallTauDoc);
    // Each "penalty"_a = ... makes its own float object, so FKS_PENALTY below is
    // a third one and rebinding it reaches no default.
    m.def(
        "fks_max", [](std::int32_t k, double penalty) { return vandrel::fks_max(k, penalty); }, "k"_a,
        "penalty"_a = vandrel::kFksPenalty, kFksMaxDoc);
    // penalty defaults to kFksPenalty and normalise to true; as the comment above notes, these
    // defaults are objects separate from FKS_PENALTY.
    m.def(
        "kendall_fks",
        [](const In<std::int32_t, "a">& a, const In<std::int32_t, "b">& b, double penalty, bool normalise) {
            return vandrel::kendall_fks(view(a), view(b), penalty, normalise);
        },
        "a"_a, "b"_a, "penalty"_a = vandrel::kFksPenalty, "normalise"_a = true, kKendallFksDoc);
    m.def(
        "top_k_disagreement",
        [](const In<std::int32_t, "a">& a, const In<std::int32_t, "b">& b) {
            // Both lists are read as int32 spans and handed to the core unchanged.
            return vandrel::top_k_disagreement(view(a), view(b));
        },
        "a"_a, "b"_a);
    m.def(
        "jaccard_distance",
        [](const In<std::int32_t, "a">& a, const In<std::int32_t, "b">& b) {
            // Same argument handling as top_k_disagreement; only the core routine differs.
            return vandrel::jaccard_distance(view(a), view(b));
        },
        "a"_a, "b"_a);
    m.def(
        "compare_top_k",
        [](const In<std::int32_t, "a">& a, const In<std::int32_t, "b">& b, std::int32_t k) {
            // The seven fields are returned in the order kCompareTopKDoc lists them;
            // kendall_intersection passes through as a float, NaN included.
            const vandrel::TopKComparison r = vandrel::compare_top_k(view(a), view(b), k);
            return std::tuple{r.k, r.sets_differ, r.fks, r.kendall_intersection, r.intersection_size, r.jaccard,
                              r.swapped};
        },
        "a"_a, "b"_a, "k"_a, kCompareTopKDoc);
    // A new float object built from the core constant. Rebinding this attribute from Python leaves
    // the penalty defaults registered above unchanged.
    m.attr("FKS_PENALTY") = nb::float_(vandrel::kFksPenalty);

    // Row 31: SELECTION.
    m.attr("SELECTION") = name_table(vandrel::kSelectionStrategies);
}
