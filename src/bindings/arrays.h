// Arrays at the boundary between Python and the core: how an argument array
// becomes the std::span a core routine reads (in place, or converted when no
// value changes), and how a std::vector that a core routine returns becomes a
// NumPy array without copying its elements.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/conversion.h"

namespace vandrel::bindings {

namespace nb = nanobind;

// The arrays the core reads: read-only, one-dimensional, C-contiguous CPU
// arrays of T, the type nanobind renders in signatures and reads in place.
template <class T>
using Array = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <class T>
constexpr const char* numpy_dtype() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
}

// A parameter's name, carried in the type of its argument so that a refusal
// can name it (a caster is not told which parameter it converts).
template <std::size_t N>
struct ParameterName {
    char text[N];
    constexpr ParameterName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// An argument declared as In<T, "name">: an array of T for the parameter
// `name`, as the core reads it through view(). A matching array is read in
// place; anything else goes through convert_checked() below.
template <class T, ParameterName Parameter>
class In {
public:
    std::span<const T> view() const {
        if (copy_) return {copy_.get(), size_};
        return {array_.data(), array_.shape(0)};
    }

    // The caller's array, read in place. nanobind passes one whose data does
    // not sit on a multiple of alignof(T) (a NumPy view at an odd byte offset,
    // say), and reading a T from there is undefined behaviour: such an array
    // is copied into aligned memory first.
    void read_in_place(Array<T>&& array) {
        const std::size_t n = array.shape(0);
        // Held untyped: a misaligned T* is itself undefined, even only copied from.
        const void* data = array.data();
        if (n == 0 || reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            array_ = std::move(array);
            return;
        }
        std::memcpy(make_copy(n), data, n * sizeof(T));
    }

    // Room for a copy of n elements, left unfilled: the caller writes every one.
    T* make_copy(std::size_t n) {
        copy_ = std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(n, 1));
        size_ = n;
        return copy_.get();
    }

private:
    Array<T> array_;
    std::unique_ptr<T[]> copy_;  // set when the array was not read in place
    std::size_t size_ = 0;
};

template <class T, ParameterName Parameter>
std::span<const T> view(const In<T, Parameter>& a) {
    return a.view();
}

// Fills "{}" in pattern with args, in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t at = 0;;) {
        const std::size_t hole = pattern.find("{}", at);
        if (hole == std::string_view::npos || arg == args.end()) return out.append(pattern.substr(at));
        out.append(pattern.substr(at, hole - at)).append(*arg++);
        at = hole + 2;
    }
}

// A masked array would be read as its data, the masked entries included.
constexpr const char* kMaskedArray =
    "{}: a masked array is refused, since its mask would be ignored; pass its .filled(value) or .compressed()";

inline void refuse_masked_array(nb::handle src, const char* parameter) {
    // A masked array's class is written in Python, so a type defined in C (the
    // plain NumPy array, nearly every argument) is let through without a lookup.
    if (!PyType_HasFeature(Py_TYPE(src.ptr()), Py_TPFLAGS_HEAPTYPE)) return;
    // NumPy loads its masked-array module on first use; before that, no masked array exists.
    nb::object ma = nb::steal(PyImport_GetModule(nb::str("numpy.ma").ptr()));
    if (!ma.is_valid()) {
        if (PyErr_Occurred() != nullptr) throw nb::python_error();
        return;
    }
    const int masked = PyObject_IsInstance(src.ptr(), ma.attr("MaskedArray").ptr());
    if (masked < 0) throw nb::python_error();
    if (masked == 1) throw nb::type_error(fill(kMaskedArray, {parameter}).c_str());
}

// A buffer-protocol view of an object, released with it.
class Buffer {
public:
    explicit Buffer(nb::handle obj) { ok_ = PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) == 0; }
    ~Buffer() {
        if (ok_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const Py_buffer* get() const { return ok_ ? &view_ : nullptr; }

private:
    Py_buffer view_{};
    bool ok_ = false;
};

// A value that the conversion would change.
constexpr const char* kValueWouldChange = "{}: element {} is {}, which {} cannot hold unchanged";

// Converts an array that cannot be read in place into a copy that `into`
// owns, when every value comes through unchanged (conversion.h). Only arrays of an array library
// (objects with __dlpack__) are converted, as NumPy arrays are read: through
// the buffer protocol, which also describes the other byte order and long
// double. Returns false, leaving nanobind to refuse the argument, for
// anything else: lists and tuples, bytes and memoryviews of another type,
// arrays of another rank, arrays of objects, strings or dates.
template <class T, ParameterName Parameter>
bool convert_checked(nb::handle src, In<T, Parameter>& into) {
    if (!nb::hasattr(src, "__dlpack__")) return false;
    nb::object array = nb::borrow(src);
    if (PyObject_CheckBuffer(src.ptr()) == 0) {
        try {
            array = nb::module_::import_("numpy").attr("from_dlpack")(src);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_MemoryError)) throw;
            return false;
        }
    }
    const Buffer buffer(array);
    const Py_buffer* b = buffer.get();
    if (b == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    if (b->ndim != 1) return false;
    const std::optional<ElementFormat> format = parse_format(b->format, static_cast<std::size_t>(b->itemsize));
    if (!format) return false;
    const Source source{static_cast<const std::byte*>(b->buf), static_cast<std::size_t>(b->shape[0]),
                        b->strides[0], *format};
    if (const std::optional<std::size_t> at = convert_elements(source, into.make_copy(source.size))) {
        const nb::object item = array[nb::int_(*at)];
        const nb::str value(nb::handle{item});
        throw nb::type_error(
            fill(kValueWouldChange, {Parameter.text, std::to_string(*at), value.c_str(), numpy_dtype<T>()}).c_str());
    }
    return true;
}

}  // namespace vandrel::bindings

namespace nanobind::detail {

// Arguments of the declared type and layout are read in place by nanobind,
// with nothing added but the test for a masked array. For everything else
// nanobind's own conversion, the array's astype(), is not used: it changes
// values without a word (2^32 + 5 becomes 5, 5.7 becomes 5, NaN becomes 0).
// The declared type, and so the signature, is Array<T>'s.
template <class T, vandrel::bindings::ParameterName Parameter>
struct type_caster<vandrel::bindings::In<T, Parameter>> {
    using In = vandrel::bindings::In<T, Parameter>;
    using Base = make_caster<vandrel::bindings::Array<T>>;
    NB_TYPE_CASTER(In, Base::Name)

    bool from_python(handle src, auto flags, cleanup_list* cleanup) {
        using Flags = decltype(flags);
        const auto convert = static_cast<Flags>(cast_flags::convert);
        vandrel::bindings::refuse_masked_array(src, Parameter.text);
        Base base;
        if (base.from_python(src, static_cast<Flags>(flags & ~convert), cleanup)) {
            value.read_in_place(std::move(base.value));
            return true;
        }
        if ((flags & convert) == 0) return false;
        return vandrel::bindings::convert_checked(src, value);
    }
};

}  // namespace nanobind::detail

namespace vandrel::bindings {

// A result is a std::vector that the core filled. It is moved, not copied, into
// a heap block owned by a capsule, and NumPy wraps that block: the array's base
// holds the only reference to the capsule, so the memory lives as long as the
// array does.
template <class T>
using Out = nb::ndarray<nb::numpy, T>;

template <class T, class Allocator>
Out<T> to_numpy(std::vector<T, Allocator>&& values) {
    using Block = std::vector<T, Allocator>;
    auto block = std::make_unique<Block>(std::move(values));
    T* data = block->data();
    const std::size_t shape[1] = {block->size()};
    nb::capsule owner(block.get(), [](void* p) noexcept { delete static_cast<Block*>(p); });
    block.release();  // the capsule owns it from here on
    return Out<T>(data, 1, shape, owner);
}

}  // namespace vandrel::bindings
