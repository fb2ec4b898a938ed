// Vectors whose growth leaves trivially constructible elements unset, for the
// large per-row buffers that parallel passes fill: a resize makes no serial
// zeroing pass over the rows, each page is first touched by the thread that
// writes it, and a buffer of several huge pages asks for them, so that its
// first touch and its release cost one fault and one unmap per 2 MiB. Vector
// buffers of a MiB and more come from the large-mapping cache, which keeps a
// freed one (pages in place) for the next buffer of its size. Every element
// must be written before it is read. `raw_array` is the same for a fixed
// array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "blockpool/large.h"
#include "blockpool/slab.h"

namespace dravik {

// Buffers from this size on are advised onto huge pages.
inline constexpr uint64_t RAW_HUGE_MIN_BYTES = 4 * SLAB_BYTES;

inline void advise_raw_buffer(void* p, uint64_t bytes) {
    if (bytes >= RAW_HUGE_MIN_BYTES) advise_huge_pages(p, bytes);
}

template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // From a MiB on, buffers are mappings of the large-mapping cache, so a
    // buffer freed by one pass lends its pages to the next one of its size.
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const uint64_t bytes = uint64_t(n) * sizeof(T);
        if (bytes >= LARGE_MIN_BYTES && alignof(T) <= 4096) {
            void* p = large_alloc(bytes).p;
            if (!p) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        const uint64_t bytes = uint64_t(n) * sizeof(T);
        if (bytes >= LARGE_MIN_BYTES && alignof(T) <= 4096) large_free(p, bytes);
        else std::allocator<T>::deallocate(p, n);
    }
    // Value-initialisation (resize, the sized constructor) becomes default-initialisation.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

template <class T>
using RawVector = std::vector<T, UninitAllocator<T>>;

// Frees a raw_array: from a MiB on (elements that need no construction or
// destruction) the array is a mapping of the large-mapping cache, so the
// pages one pass freed serve the next array of its size; smaller ones are
// ordinary heap arrays.
template <class T>
struct RawArrayFree {
    static constexpr bool cacheable = std::is_trivially_default_constructible_v<T> &&
                                      std::is_trivially_destructible_v<T> && alignof(T) <= 4096;
    uint64_t bytes = 0;
    void operator()(T* p) const noexcept {
        if (cacheable && bytes >= LARGE_MIN_BYTES) large_free(p, bytes);
        else delete[] p;
    }
};
template <class T>
using RawArray = std::unique_ptr<T[], RawArrayFree<T>>;

// An array of n (at least one) unset elements.
template <class T>
RawArray<T> raw_array(uint64_t n) {
    const uint64_t count = n ? n : 1;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const uint64_t bytes = count * sizeof(T);
    if (RawArrayFree<T>::cacheable && bytes >= LARGE_MIN_BYTES) {
        void* p = large_alloc(bytes).p;
        if (!p) throw std::bad_alloc();
        return RawArray<T>(static_cast<T*>(p), RawArrayFree<T>{bytes});
    }
    RawArray<T> p(new T[count], RawArrayFree<T>{bytes});
    advise_raw_buffer(p.get(), bytes);
    return p;
}

}  // namespace dravik
