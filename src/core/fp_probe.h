// Probe and repair of the calling thread's floating-point environment: what the
// compiler did to a multiply-add, the rounding mode (x87 and SSE), and the MXCSR
// bits that flush subnormals (FTZ) or read them as zero (DAZ).
#pragma once

#include <cstdint>

#include "core/choices.h"

namespace vandrel {

// Bit values of the failure mask.
enum FpFailure : std::uint32_t {
    fp_ok = 0,
    fp_constant_folding = 1,
    fp_reassociation = 2,
    fp_fma_contraction = 4,
    fp_rounding_mode = 8,
    fp_flush_to_zero = 16,
    fp_denormals_are_zero = 32,
};

// The names Python reads the bits by.
inline constexpr auto kFpFailureNames = std::to_array<Choice<FpFailure>>({
    {"ok", fp_ok},
    {"constant_folding", fp_constant_folding},
    {"reassociation", fp_reassociation},
    {"fma_contraction", fp_fma_contraction},
    {"rounding_mode", fp_rounding_mode},
    {"flush_to_zero", fp_flush_to_zero},
    {"denormals_are_zero", fp_denormals_are_zero},
});

inline constexpr const char* kFpOk = "ok";
inline constexpr const char* kFpConstantFolding = "constants are folded at extended precision";
inline constexpr const char* kFpReassociation = "the compiler is reassociating floating-point sums";
inline constexpr const char* kFpFmaContraction =
    "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)";
inline constexpr const char* kFpRoundingMode = "the rounding mode is not round-to-nearest-even";
inline constexpr const char* kFpFlushToZero = "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)";
inline constexpr const char* kFpDenormalsAreZero = "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)";
inline constexpr const char* kFpUnknown = "unknown floating-point environment failure";

std::uint32_t probe_fp_environment() noexcept;
// One message of static storage: the first failure in the order of severity.
const char* describe_fp_failure(std::uint32_t mask) noexcept;
// Clears FTZ and DAZ, leaving every other MXCSR field alone; true if it changed anything.
bool restore_subnormals() noexcept;

}  // namespace vandrel
