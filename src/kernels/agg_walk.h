// Bit-unpacking instances behind the aggregates: the Delta walk (lanes 1..n-1
// rebuilt from the packed codes, each handed to a member's step), the For code
// sum, and the distinct-string members of the Sym8For per-value walk. Each
// member is one line of a table; the loops come from the walker templates of
// bitpack/walk.h and kernels/walk_instances.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bitpack/walk.h"
#include "kernels/nunique.h"
#include "kernels/scan/steps.h"
#include "kernels/walk_instances.h"
#include "mask.h"

namespace dravik {

// ---- Delta walks -----------------------------------------------------------
//
// Every state starts with the running value (seeded by the caller with the
// block's first value, which the caller handles itself) and the minimum delta;
// the walk sets running = running + min_delta + code (wrapping) per code and
// then runs the state's step on the new running value.

// The running value lives in a register for a chunk and is stored back after
// it; the steps never read it.
template <class State>
inline void delta_walk(const uint8_t* codes, uint64_t codes_len, uint32_t width, uint64_t count, State& st) {
    const uint64_t d = uint64_t(st.min_delta);
    unpack_chunks(codes, codes_len, width, count, [&](std::span<const uint64_t> chunk) {
        uint64_t r = uint64_t(st.running);
        for (uint64_t c : chunk) {
            r = r + d + c;
            st.step(int64_t(r));
        }
        st.running = int64_t(r);
    });
}

// The mean's block sum: each lane converted to f64 and added in lane order.
struct DeltaMeanSumState {
    int64_t& running;
    const int64_t& min_delta;
    double& sum;
    void step(int64_t v) { sum += double(v); }
};

// The sum of a Delta block without a mask (wrapping).
struct DeltaBlockSumState {
    int64_t& running;
    const int64_t& min_delta;
    int64_t& sum;
    void step(int64_t v) { sum = int64_t(uint64_t(sum) + uint64_t(v)); }
};

// The sum of the valid lanes of a Delta block that carries a mask; `lane`
// starts at 1 and every lane moves the running value, valid or not.
struct DeltaMaskedSumState {
    int64_t& running;
    const int64_t& min_delta;
    std::span<const uint8_t> mask;
    uint64_t& lane;
    int64_t& sum;
    void step(int64_t v) {
        if (mask_bit(mask.data(), mask.size(), lane)) sum = int64_t(uint64_t(sum) + uint64_t(v));
        ++lane;
    }
};

// The offer step of `agg_first_last` over int-laned columns: a value is kept
// while nothing is kept yet, or always when the last value is wanted.
struct FirstLastOffer {
    struct Kept {
        uint64_t has_value = 0;
        int64_t value = 0;
    };
    Kept& kept;
    const uint8_t& take_first;  // bit 0 set for First
    void offer(int64_t v) {
        if (kept.has_value == 0 || !(take_first & 1)) kept = {1, v};
    }
};

struct DeltaFirstLastState {
    int64_t& running;
    const int64_t& min_delta;
    FirstLastOffer& offer;
    void step(int64_t v) { offer.offer(v); }
};

// Serial distinct count: every value into the column's set.
struct DeltaDistinctEnv {
    int64_t& running;
    const int64_t& min_delta;
    DistinctU64Set& set;
    void step(int64_t v) { set.insert(uint64_t(v)); }
};

// Partitioned distinct count: only values of the thread's partition.
struct DeltaDistinctPartState {
    int64_t& running;
    const int64_t& min_delta;
    NUniquePartition& partition;
    void step(int64_t v) { partition.offer(uint64_t(v)); }
};

// Value collection of the order statistics: each lane appended as f64.
struct DeltaCollectState {
    int64_t& running;
    const int64_t& min_delta;
    std::vector<double>& values;
    void step(int64_t v) { values.push_back(double(v)); }
};

// The members: (codes from payload byte 24, their byte length, width, n - 1, state).
#define DV_DELTA_WALK_MEMBERS(X)                                   \
    X(unpack_chunks_column_sum_delta, DeltaMeanSumState)           \
    X(unpack_chunks_block_sum_delta, DeltaBlockSumState)           \
    X(unpack_chunks_block_sum_delta_masked, DeltaMaskedSumState)   \
    X(unpack_chunks_first_last_delta, DeltaFirstLastState)         \
    X(unpack_chunks_distinct_delta, DeltaDistinctEnv)              \
    X(unpack_chunks_distinct_part_delta, DeltaDistinctPartState)   \
    X(unpack_chunks_collect_delta, DeltaCollectState)                       \
    X(unpack_chunks_cum_sum_delta, DeltaPushState<CumSumStep>)              \
    X(unpack_chunks_cum_min_delta, DeltaPushState<CumMinStep>)              \
    X(unpack_chunks_cum_max_delta, DeltaPushState<CumMaxStep>)              \
    X(unpack_chunks_shift_delta, DeltaPushState<ShiftStep>)                 \
    X(unpack_chunks_diff_delta, DeltaPushState<DiffStep>)                   \
    X(unpack_chunks_forward_fill_delta, DeltaPushState<FfillStep>)          \
    X(unpack_chunks_rolling_sum_delta, DeltaPushState<RollIntSumPush>)      \
    X(unpack_chunks_rolling_mean_delta, DeltaPushState<RollIntSumPush>)     \
    X(unpack_chunks_rolling_minmax_delta, DeltaPushState<RollMinMaxPush<int64_t>>) \
    X(unpack_chunks_rolling_var_delta, DeltaFloatPushState<RollMomentsPush>) \
    X(unpack_chunks_ewm_delta, DeltaFloatPushState<EwmPush>)

#define DV_DEFINE_DELTA_WALK(name, State)                                                           \
    inline void name(const uint8_t* codes, uint64_t codes_len, uint32_t width, uint64_t count, \
                     State st) {                                                                    \
        delta_walk(codes, codes_len, width, count, st);                                            \
    }
DV_DELTA_WALK_MEMBERS(DV_DEFINE_DELTA_WALK)
#undef DV_DEFINE_DELTA_WALK

// ---- For code sum ------------------------------------------------------------

namespace detail {

// Codes of up to 32 bits are decoded a block's worth at a time and added in
// one vector loop per batch. Codes of up to 24 bits are added in 32-bit
// totals (eight a step with AVX2): each of the eight totals a batch ends
// with gathers at most 2048 / 8 = 256 codes, which stays below 2^32.
inline constexpr uint64_t CODE_SUM_BATCH = 2048;
inline constexpr uint32_t CODE_SUM_NARROW_WIDTH = 24;

// The codes of a narrow batch go into four vectors of eight 32-bit totals,
// so the adds form four independent chains instead of one that waits on
// each add before it; wider codes are widened and added one by one.
template <bool NARROW>
struct CodeSumBody {
    template <Isa>
    [[gnu::always_inline]] static void run(const uint32_t* v, uint64_t n, uint64_t* out) {
        uint64_t s = 0, i = 0;
        if constexpr (NARROW) {
            typedef uint32_t U32x8 __attribute__((vector_size(32)));
            U32x8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
            for (; i + 32 <= n; i += 32) {
                U32x8 x0, x1, x2, x3;
                std::memcpy(&x0, v + i, sizeof x0);
                std::memcpy(&x1, v + i + 8, sizeof x1);
                std::memcpy(&x2, v + i + 16, sizeof x2);
                std::memcpy(&x3, v + i + 24, sizeof x3);
                a0 += x0;
                a1 += x1;
                a2 += x2;
                a3 += x3;
            }
            const U32x8 t = (a0 + a1) + (a2 + a3);
            for (int k = 0; k < 8; ++k) s += t[k];
        }
        for (; i < n; ++i) s += v[i];
        *out = s;
    }
};

}  // namespace detail

// Adds the n codes of a For block (payload from byte 16) to code_sum, wrapping.
inline void unpack_chunks_block_sum_for(const uint8_t* codes, uint64_t codes_len, uint32_t width, uint64_t count,
                                        uint64_t& code_sum) {
    if (width - 1 < 32) {
        const UnpackRange32 range = unpack_range32(width);
        alignas(64) uint32_t buf[detail::CODE_SUM_BATCH];
        const uint32_t* batch = buf;
        for (uint64_t i = 0; i < count; i += detail::CODE_SUM_BATCH) {
            const uint64_t k = count - i < detail::CODE_SUM_BATCH ? count - i : detail::CODE_SUM_BATCH;
            range(codes, codes_len, i, k, buf);
            uint64_t s;
            if (width <= detail::CODE_SUM_NARROW_WIDTH) run_narrow<detail::CodeSumBody<true>>(batch, k, &s);
            else run_narrow<detail::CodeSumBody<false>>(batch, k, &s);
            code_sum += s;
        }
        return;
    }
    unpack_chunks(codes, codes_len, width, count, [&](std::span<const uint64_t> chunk) {
        uint64_t s = 0;
        for (uint64_t c : chunk) s += c;
        code_sum += s;
    });
}

// ---- Distinct strings of Sym8For blocks ------------------------------------------

// The serial visitor: the string of a valid lane into the column's set.
struct NUniqueSym8State {
    Sym8LaneValidity validity;
    DistinctStrSet* set;
};

inline void nunique_insert_sym8_value(NUniqueSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return;
    char b[8];
    uint32_t len = unpack_sym8(symbol, b);
    s.set->insert(std::string_view(b, len));
}

// The partitioned visitor: the string of a valid lane to `partition_str_insert`.
struct NUniquePartSym8State {
    Sym8LaneValidity validity;
    NUniquePart* part;
};

inline void nunique_part_sym8_value(NUniquePartSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return;
    char b[8];
    uint32_t len = unpack_sym8(symbol, b);
    partition_str_insert(*s.part, std::string_view(b, len));
}

// Member table; the instances are defined in kernels/nunique.cpp.
#define DV_DISTINCT_SYM8_WALKS(X)                                                       \
    X(unpack_each_distinct_sym8, NUniqueSym8State, nunique_insert_sym8_value)           \
    X(unpack_each_distinct_part_sym8, NUniquePartSym8State, nunique_part_sym8_value)

#define DV_DECLARE_DISTINCT_SYM8_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_DISTINCT_SYM8_WALKS(DV_DECLARE_DISTINCT_SYM8_WALK)
#undef DV_DECLARE_DISTINCT_SYM8_WALK

}  // namespace dravik
