// The index's large arrays: vectors whose elements are left uninitialised until
// written, and whose large blocks are mapped directly and backed by huge pages
// where the kernel grants them.
//
// Building an index writes hundreds of megabytes of fresh memory once. Zeroing
// it first would write it twice, and on this kind of machine the first touch
// of each 4 KB page, not the writing, is most of the cost; with 2 MB pages the
// same memory arrives several times faster.
//
// A score's result is written in full by every call, one per call: its block
// comes from the heap whatever its size, where malloc hands the block the
// caller has let go to the next call instead of fresh pages.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace vandrel {

template <class T, bool Mapped = true>
struct BulkAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BulkAllocator<U, Mapped>;
    };
    // Below this a block comes from the heap, as any vector's would.
    static constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U, Mapped>&) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (!Mapped || bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the block is still good
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (!Mapped || bytes < kMappedBytes) {
            ::operator delete(p);
        } else {
            munmap(p, bytes);
        }
    }
    // resize() leaves new elements as they come: the caller writes every one.
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }

    friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

template <class T>
using BulkArray = std::vector<T, BulkAllocator<T>>;

// Heap blocks only, whatever their size.
template <class T>
using ResultArray = std::vector<T, BulkAllocator<T, false>>;

}  // namespace vandrel
