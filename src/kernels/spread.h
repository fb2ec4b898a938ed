// A streaming spread of records to buckets' places in output arrays, one
// cache line at a time. Each bucket's records gather in a buffer of one
// cache line of the first array (the line its next record goes to) and go
// out a whole line at a time, with stores that neither read the line first
// nor keep it in the cache; the other arrays' parts of the line are copied
// beside it. A bucket's first and last lines, which it may share with the
// buckets beside it, go out record by record.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/raw_vector.h"

namespace dravik {

// One cache line (64 bytes, both ends 16-byte aligned) out with stores that
// neither read the line first nor keep it in the cache.
[[gnu::always_inline]] inline void stream_line(void* dst, const void* src) {
    auto* d = static_cast<__m128i*>(dst);
    const auto* s = static_cast<const __m128i*>(src);
    _mm_stream_si128(d, _mm_load_si128(s));
    _mm_stream_si128(d + 1, _mm_load_si128(s + 1));
    _mm_stream_si128(d + 2, _mm_load_si128(s + 2));
    _mm_stream_si128(d + 3, _mm_load_si128(s + 3));
}

template <class Head, class... Tail>
class LineSpread {
    static_assert(64 % sizeof(Head) == 0 && sizeof(Head) <= 64, "whole records fill a cache line");
    static_assert(std::is_trivially_copyable_v<Head> && (std::is_trivially_copyable_v<Tail> && ...));

public:
    static constexpr uint64_t W = 64 / sizeof(Head);  // records per line

    // at[b]: bucket b's first place in every array.
    LineSpread(uint64_t buckets, const uint64_t* at, Head* head, Tail*... tail)
        : head_(head), tail_(tail...), lines_(buckets), base_(buckets), fill_(buckets), skip_(buckets),
          aligned_((reinterpret_cast<uintptr_t>(head) & 15) == 0) {
        for (uint64_t b = 0; b < buckets; ++b) {
            const uint64_t off = aligned_ ? (reinterpret_cast<uintptr_t>(head + at[b]) & 63) / sizeof(Head) : 0;
            base_[b] = at[b] - off;  // may precede the array's first record: only places from skip on are written
            fill_[b] = skip_[b] = uint8_t(off);
        }
    }

    [[gnu::always_inline]] void put(uint64_t b, const Head& h, const Tail&... t) {
        Line& l = lines_[b];
        const uint32_t f = fill_[b];
        l.head[f] = h;
        put_tail(l, f, std::index_sequence_for<Tail...>{}, t...);
        if (f + 1 < W) {
            fill_[b] = uint8_t(f + 1);
            return;
        }
        if (aligned_ && !skip_[b]) {
            stream_line(head_ + base_[b], l.head);
            copy_tail(l, base_[b], std::index_sequence_for<Tail...>{});
        } else {
            out_by_record(b, W);
        }
        base_[b] += W;
        fill_[b] = 0;
    }

    // The records still buffered go out; at[b] becomes bucket b's place past its last.
    void finish(uint64_t* at) {
        _mm_sfence();
        for (uint64_t b = 0; b < lines_.size(); ++b) {
            out_by_record(b, fill_[b]);
            at[b] = base_[b] + fill_[b];
        }
    }

private:
    struct alignas(64) Line {
        Head head[W];
        std::tuple<std::array<Tail, W>...> tail;
    };

    template <size_t... I>
    [[gnu::always_inline]] void put_tail(Line& l, [[maybe_unused]] uint32_t f, std::index_sequence<I...>, const Tail&... t) {
        ((std::get<I>(l.tail)[f] = t), ...);
    }
    template <size_t... I>
    [[gnu::always_inline]] void copy_tail(const Line& l, [[maybe_unused]] uint64_t at, std::index_sequence<I...>) {
        ((std::memcpy(std::get<I>(tail_) + at, std::get<I>(l.tail).data(), sizeof(std::get<I>(l.tail)))), ...);
    }
    template <size_t... I>
    void record_tail(const Line& l, [[maybe_unused]] uint64_t k, [[maybe_unused]] uint64_t at,
                     std::index_sequence<I...>) {
        ((std::get<I>(tail_)[at] = std::get<I>(l.tail)[k]), ...);
    }
    void out_by_record(uint64_t b, uint64_t upto) {
        const Line& l = lines_[b];
        for (uint64_t k = skip_[b]; k < upto; ++k) {
            head_[base_[b] + k] = l.head[k];
            record_tail(l, k, base_[b] + k, std::index_sequence_for<Tail...>{});
        }
        skip_[b] = 0;
    }

    Head* head_;
    std::tuple<Tail*...> tail_;
    RawVector<Line> lines_;
    RawVector<uint64_t> base_;  // the buffered line's first place
    RawVector<uint8_t> fill_;   // places of the buffered line taken or not the bucket's
    RawVector<uint8_t> skip_;   // places of the buffered line not the bucket's (its first line only)
    bool aligned_;
};

}  // namespace dravik
