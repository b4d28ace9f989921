// Converting an argument array that cannot be read in place (another element
// type, a stride, the other byte order) into the declared element type. The
// conversion is made only when every value comes through it unchanged; the
// first value that would change is reported instead, and the caller refuses
// the argument. No Python code runs here: the source is a buffer that the
// caller has acquired, described by its format string.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

namespace vandrel::bindings {

// What one element of the source holds. For a complex element, width is the
// size of each of its two parts.
enum class ElementKind { boolean, signed_int, unsigned_int, real, complex };

struct ElementFormat {
    ElementKind kind;
    std::size_t width;  // bytes
    bool swapped;       // stored in the other byte order than this machine's
};

// The element's format from a buffer-protocol format string and item size, or
// nothing for what is not a number (objects, strings, records) and for sizes
// that have no reading here.
inline std::optional<ElementFormat> parse_format(const char* format, std::size_t itemsize) {
    if (format == nullptr) format = "B";
    bool swapped = false;
    if (*format == '>' || *format == '!') {
        swapped = true;
        ++format;
    } else if (*format == '<' || *format == '=' || *format == '@') {
        ++format;
    }
    const bool complex = *format == 'Z';
    if (complex) ++format;
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    const char code = format[0];
    const std::size_t width = complex ? itemsize / 2 : itemsize;
    const auto one_of = [width](std::initializer_list<std::size_t> widths) {
        return std::find(widths.begin(), widths.end(), width) != widths.end();
    };
    if (std::strchr("efdg", code) != nullptr) {
        // 16 bytes hold x86-64's long double, the x87 80-bit format.
        if (!one_of({2, 4, 8, 16}) || (complex && itemsize % 2 != 0)) return std::nullopt;
        return ElementFormat{complex ? ElementKind::complex : ElementKind::real, width, swapped};
    }
    if (complex) return std::nullopt;
    if (code == '?' && width == 1) return ElementFormat{ElementKind::boolean, width, swapped};
    if (!one_of({1, 2, 4, 8})) return std::nullopt;
    if (std::strchr("bhilqn", code) != nullptr) return ElementFormat{ElementKind::signed_int, width, swapped};
    if (std::strchr("BHILQN", code) != nullptr) return ElementFormat{ElementKind::unsigned_int, width, swapped};
    return std::nullopt;
}

// Reading one part of an element, whatever its address's alignment and byte order.
template <class S>
S load(const std::byte* p, bool swapped) {
    std::array<std::byte, sizeof(S)> raw;
    std::memcpy(raw.data(), p, sizeof(S));
    if (swapped) std::reverse(raw.begin(), raw.end());
    return std::bit_cast<S>(raw);
}

// IEEE binary16: every value, NaN payloads included, has an exact double.
inline double half_to_double(std::uint16_t h) {
    const std::uint64_t sign = std::uint64_t{h} >> 15 << 63;
    const unsigned exponent = (h >> 10) & 0x1F;
    const std::uint64_t fraction = h & 0x3FF;
    if (exponent == 0x1F) return std::bit_cast<double>(sign | 0x7FF0000000000000u | fraction << 42);
    const double magnitude = exponent == 0 ? static_cast<double>(fraction) * 0x1p-24
                                           : std::bit_cast<double>((exponent + 1008ull) << 52 | fraction << 42);
    return sign != 0 ? -magnitude : magnitude;
}

// The x87 80-bit extended format, which is what a long double holds here. It
// is decoded with integer operations only: the module's machine code has no
// x87 instructions, and reading a long double would bring them in.
// Unsupported are the encodings that the processor refuses as operands
// (pseudo-infinities, pseudo-NaNs, unnormals).
struct Extended {
    enum Class { finite, infinite, nan, unsupported } cls;
    bool negative;
    std::uint64_t significand;  // finite: the value is significand * 2^exponent, the significand odd or 0
    int exponent;
};

inline Extended decode_extended(const std::byte* p, std::size_t width, bool swapped) {
    std::array<std::byte, 16> raw{};
    std::memcpy(raw.data(), p, width);
    if (swapped) std::reverse(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(width));
    std::uint64_t m;
    std::uint16_t sign_exponent;
    std::memcpy(&m, raw.data(), 8);
    std::memcpy(&sign_exponent, raw.data() + 8, 2);
    const bool negative = (sign_exponent >> 15) != 0;
    const int biased = sign_exponent & 0x7FFF;
    const bool integer_bit = (m >> 63) != 0;
    if (biased == 0x7FFF) {
        if (!integer_bit) return {Extended::unsupported, negative, 0, 0};  // pseudo-infinity, pseudo-NaN
        if ((m << 1) == 0) return {Extended::infinite, negative, 0, 0};
        return {Extended::nan, negative, m << 1, 0};  // the fraction, left-aligned
    }
    if (biased != 0 && !integer_bit) return {Extended::unsupported, negative, 0, 0};  // unnormal
    if (m == 0) return {Extended::finite, negative, 0, 0};
    const int shift = std::countr_zero(m);
    return {Extended::finite, negative, m >> shift, (biased == 0 ? 1 : biased) - 16383 - 63 + shift};
}

// The conversions of one value into the declared type D, each exact or nothing.
template <class D>
concept Target = std::same_as<D, double> || std::same_as<D, std::int32_t> || std::same_as<D, std::int64_t>;

template <Target D, std::integral S>
std::optional<D> exact_cast(S v) {
    if constexpr (std::same_as<D, double>) {
        if constexpr (std::numeric_limits<S>::digits <= std::numeric_limits<double>::digits) {
            return static_cast<double>(v);
        } else {
            constexpr S kExact = S{1} << std::numeric_limits<double>::digits;  // every integer up to here
            if (v <= kExact && (std::is_unsigned_v<S> || v >= -kExact)) return static_cast<double>(v);
            // A value near S's maximum can round up to 2^63 (2^64), which S
            // cannot hold: rule that out before converting back.
            const double d = static_cast<double>(v);
            if (d >= static_cast<double>(std::numeric_limits<S>::max())) return std::nullopt;
            if (static_cast<S>(d) != v) return std::nullopt;
            return d;
        }
    } else {
        if (!std::in_range<D>(v)) return std::nullopt;
        return static_cast<D>(v);
    }
}

template <Target D>
std::optional<D> exact_cast(double v) {
    if constexpr (std::same_as<D, double>) {
        return v;
    } else {
        constexpr double bound = static_cast<double>(std::uint64_t{1} << std::numeric_limits<D>::digits);
        if (!(v >= -bound && v < bound)) return std::nullopt;  // NaN too
        const D r = static_cast<D>(v);
        if (static_cast<double>(r) != v) return std::nullopt;  // a fraction
        return r;
    }
}

template <Target D>
std::optional<D> exact_cast(const Extended& x) {
    if constexpr (std::same_as<D, double>) {
        // NaNs and encodings that are no number convert as the processor's own
        // conversion (and so NumPy's) converts them: a NaN keeps the leading
        // bits of its fraction, made quiet; the others become the default NaN.
        if (x.cls == Extended::unsupported) return std::bit_cast<double>(0xFFF8000000000000u);
        const std::uint64_t sign = std::uint64_t{x.negative} << 63;
        if (x.cls == Extended::infinite) return std::bit_cast<double>(sign | 0x7FF0000000000000u);
        if (x.cls == Extended::nan) return std::bit_cast<double>(sign | 0x7FF8000000000000u | x.significand >> 12);
        if (x.significand == 0) return x.negative ? -0.0 : 0.0;
        const int bits = std::bit_width(x.significand);
        if (bits > 53 || x.exponent < -1074 || x.exponent + bits - 1 > 1023) return std::nullopt;
        const double magnitude = std::ldexp(static_cast<double>(x.significand), x.exponent);
        return x.negative ? -magnitude : magnitude;
    } else {
        if (x.cls != Extended::finite) return std::nullopt;
        if (x.significand == 0) return D{0};
        if (x.exponent < 0) return std::nullopt;  // an odd significand times 2^-k is a fraction
        const int bits = std::bit_width(x.significand) + x.exponent;
        constexpr int digits = std::numeric_limits<D>::digits;  // 31 or 63
        if (bits > digits + 1) return std::nullopt;
        const std::uint64_t magnitude = x.significand << x.exponent;
        if (bits == digits + 1 && !(x.negative && magnitude == std::uint64_t{1} << digits)) return std::nullopt;
        return static_cast<D>(x.negative ? std::uint64_t{0} - magnitude : magnitude);
    }
}

// One part of an element (the whole of a real one), read as the value that
// exact_cast takes.
template <class S>
struct IntegerPart {
    static S read(const std::byte* p, std::size_t, bool swapped) { return load<S>(p, swapped); }
};
struct BoolPart {
    static std::uint8_t read(const std::byte* p, std::size_t, bool) { return load<std::uint8_t>(p, false) != 0; }
};
struct HalfPart {
    static double read(const std::byte* p, std::size_t, bool swapped) {
        return half_to_double(load<std::uint16_t>(p, swapped));
    }
};
struct FloatPart {
    static double read(const std::byte* p, std::size_t, bool swapped) { return load<float>(p, swapped); }
};
struct DoublePart {
    static double read(const std::byte* p, std::size_t, bool swapped) { return load<double>(p, swapped); }
};
struct ExtendedPart {
    static Extended read(const std::byte* p, std::size_t width, bool swapped) {
        return decode_extended(p, width, swapped);
    }
};

inline bool is_zero(double v) { return v == 0.0; }
inline bool is_zero(const Extended& x) { return x.cls == Extended::finite && x.significand == 0; }

// A one-dimensional source: its first element, count, stride in bytes (which
// may be negative) and element format.
struct Source {
    const std::byte* data;
    std::size_t size;
    std::ptrdiff_t stride;
    ElementFormat format;
};

template <Target D, class Part, bool Complex, bool Swapped>
std::optional<std::size_t> convert_each(const Source& s, D* out) {
    const std::byte* p = s.data;
    for (std::size_t i = 0; i < s.size; ++i, p += s.stride) {
        if constexpr (Complex) {
            if (!is_zero(Part::read(p + s.format.width, s.format.width, Swapped))) return i;
        }
        const std::optional<D> v = exact_cast<D>(Part::read(p, s.format.width, Swapped));
        if (!v) return i;
        out[i] = *v;
    }
    return std::nullopt;
}

// The byte order is fixed per loop, so that the common one tests nothing per element.
template <Target D, class Part, bool Complex>
std::optional<std::size_t> convert_with(const Source& s, D* out) {
    if (s.format.swapped) return convert_each<D, Part, Complex, true>(s, out);
    return convert_each<D, Part, Complex, false>(s, out);
}

template <Target D, bool Complex>
std::optional<std::size_t> convert_real(const Source& s, D* out) {
    switch (s.format.width) {
        case 2: return convert_with<D, HalfPart, Complex>(s, out);
        case 4: return convert_with<D, FloatPart, Complex>(s, out);
        case 8: return convert_with<D, DoublePart, Complex>(s, out);
        default: return convert_with<D, ExtendedPart, Complex>(s, out);
    }
}

template <Target D, class S8, class S16, class S32, class S64>
std::optional<std::size_t> convert_integer(const Source& s, D* out) {
    switch (s.format.width) {
        case 1: return convert_with<D, IntegerPart<S8>, false>(s, out);
        case 2: return convert_with<D, IntegerPart<S16>, false>(s, out);
        case 4: return convert_with<D, IntegerPart<S32>, false>(s, out);
        default: return convert_with<D, IntegerPart<S64>, false>(s, out);
    }
}

// Converts every element of s, whose format parse_format gave, into
// out[0, s.size). Returns nothing, or the position of the first value that
// would change (out is then partly filled).
template <Target D>
std::optional<std::size_t> convert_elements(const Source& s, D* out) {
    switch (s.format.kind) {
        case ElementKind::boolean: return convert_with<D, BoolPart, false>(s, out);
        case ElementKind::signed_int:
            return convert_integer<D, std::int8_t, std::int16_t, std::int32_t, std::int64_t>(s, out);
        case ElementKind::unsigned_int:
            return convert_integer<D, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(s, out);
        case ElementKind::real: return convert_real<D, false>(s, out);
        case ElementKind::complex: break;
    }
    return convert_real<D, true>(s, out);
}

}  // namespace vandrel::bindings
