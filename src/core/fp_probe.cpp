#include "core/fp_probe.h"

#include <cfenv>

namespace vandrel {
namespace {

constexpr std::uint32_t kMxcsrFtz = 0x8000;
constexpr std::uint32_t kMxcsrDaz = 0x0040;
constexpr std::uint32_t kMxcsrRoundingControl = 0x6000;  // 0 is round to nearest

std::uint32_t read_mxcsr() noexcept {
    std::uint32_t csr = 0;
    asm volatile("stmxcsr %0" : "=m"(csr));
    return csr;
}

void write_mxcsr(std::uint32_t csr) noexcept { asm volatile("ldmxcsr %0" : : "m"(csr)); }

}  // namespace

std::uint32_t probe_fp_environment() noexcept {
    std::uint32_t mask = fp_ok;

    // (1 + 2^-27)^2 - 1: rounded on its own the product drops its 2^-54 term and
    // the sum is exactly 2^-26; a fused multiply-add keeps the term. Volatile
    // operands stop the compiler from folding the expression at compile time.
    volatile double a = 1.0000000074505806;  // 0x3FF0000002000000
    volatile double b = 1.0000000074505806;
    volatile double c = -1.0;
    const double r = a * b + c;
    if (!(r == 1.4901161193847656e-08)) mask |= fp_fma_contraction;  // 2^-26; NaN fails too

    // fegetround reads the x87 control word here, but the module computes in
    // SSE, which rounds as MXCSR says; the two can be set apart.
    const std::uint32_t csr = read_mxcsr();
    if (std::fegetround() != FE_TONEAREST || (csr & kMxcsrRoundingControl) != 0) mask |= fp_rounding_mode;

    if (csr & kMxcsrFtz) mask |= fp_flush_to_zero;
    if (csr & kMxcsrDaz) mask |= fp_denormals_are_zero;
    return mask;
}

const char* describe_fp_failure(std::uint32_t mask) noexcept {
    if (mask == 0) return kFpOk;
    if (mask & fp_fma_contraction) return kFpFmaContraction;
    if (mask & fp_flush_to_zero) return kFpFlushToZero;
    if (mask & fp_denormals_are_zero) return kFpDenormalsAreZero;
    if (mask & fp_reassociation) return kFpReassociation;
    if (mask & fp_constant_folding) return kFpConstantFolding;
    if (mask & fp_rounding_mode) return kFpRoundingMode;
    return kFpUnknown;
}

bool restore_subnormals() noexcept {
    const std::uint32_t csr = read_mxcsr();
    if ((csr & (kMxcsrFtz | kMxcsrDaz)) == 0) return false;
    write_mxcsr(csr & 0xFFFF7FBFu);
    return true;
}

}  // namespace vandrel
