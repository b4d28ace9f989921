// Arrays at the boundary between Python and the core: how an argument array
// becomes the std::span a core routine reads, and how a std::vector that a core
// routine returns becomes a NumPy array without copying its elements.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vandrel::bindings {

namespace nb = nanobind;

// An argument declared as In<T> is a read-only, one-dimensional, C-contiguous
// CPU array of T. nanobind reads a matching NumPy array in place; any other
// array is converted by its own astype() into a temporary that lives for the
// call. The core sees only a std::span over the elements (view() below).
template <class T>
using Array = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Array<T> under a name of its own, so that it can have the caster below.
template <class T>
struct In : Array<T> {
    In() = default;
    explicit In(Array<T>&& a) : Array<T>(std::move(a)) {}
};

template <class T>
constexpr const char* numpy_dtype() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
}

}  // namespace vandrel::bindings

namespace nanobind::detail {

// nanobind takes any failure of astype() for a mismatch of types, so a
// conversion that runs out of memory made the call raise TypeError
// ("incompatible function arguments") although the argument was fine. When
// nanobind refuses a one-dimensional array in its converting pass, this
// caster repeats the conversion: a MemoryError is raised as itself, anything
// else stays a refusal. The declared type, and so the signature, is Array<T>'s.
template <class T>
struct type_caster<vandrel::bindings::In<T>> {
    using In = vandrel::bindings::In<T>;
    using Base = make_caster<vandrel::bindings::Array<T>>;
    NB_TYPE_CASTER(In, Base::Name)

    bool from_python(handle src, auto flags, cleanup_list* cleanup) {
        Base base;
        if (base.from_python(src, flags, cleanup)) {
            value = In(std::move(base.value));
            return true;
        }
        if ((flags & static_cast<decltype(flags)>(cast_flags::convert)) != 0) raise_memory_error(src);
        return false;
    }

private:
    static void raise_memory_error(handle src) {
        try {
            if (!hasattr(src, "astype") || !src.attr("ndim").equal(int_(1))) return;
            src.attr("astype")(str(vandrel::bindings::numpy_dtype<T>()), str("C"));
        } catch (python_error& e) {
            if (e.matches(PyExc_MemoryError)) throw;
        }
    }
};

}  // namespace nanobind::detail

namespace vandrel::bindings {

// nanobind reads a matching array in place even when its data does not sit on
// a multiple of alignof(T) (a NumPy view at an odd byte offset, say), and
// reading a T from there is undefined behaviour. Such an array is copied into
// aligned memory first, as a mismatched one is converted; the copy lives in
// the View, that is to the end of the full expression of the call.
template <class T>
class View {
public:
    explicit View(const In<T>& a) : size_(a.shape(0)) {
        const void* data = a.data();
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            data_ = static_cast<const T*>(data);
        } else if (size_ > 0) {
            copy_.resize(size_);
            std::memcpy(copy_.data(), data, size_ * sizeof(T));
            data_ = copy_.data();
        }
    }

    operator std::span<const T>() const { return {data_, size_}; }

private:
    std::vector<T> copy_;
    const T* data_ = nullptr;
    std::size_t size_;
};

template <class T>
View<T> view(const In<T>& a) {
    return View<T>(a);
}

// A result is a std::vector that the core filled. It is moved, not copied, into
// a heap block owned by a capsule, and NumPy wraps that block: the array's base
// holds the only reference to the capsule, so the memory lives as long as the
// array does.
template <class T>
using Out = nb::ndarray<nb::numpy, T>;

template <class T>
Out<T> to_numpy(std::vector<T>&& values) {
    auto block = std::make_unique<std::vector<T>>(std::move(values));
    T* data = block->data();
    const std::size_t shape[1] = {block->size()};
    nb::capsule owner(block.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    block.release();  // the capsule owns it from here on
    return Out<T>(data, 1, shape, owner);
}

}  // namespace vandrel::bindings
