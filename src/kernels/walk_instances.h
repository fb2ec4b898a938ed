// The per-value walker instances of the row-moving kernels over Sym8For
// blocks. One template (`sym8_walk`) wraps the generic walker `unpack_each`
// with the per-code step - lane from the kernel's counter, symbol = base +
// code, per-lane operation, counter + 1 - and the member table below makes one
// named instance per kernel step. `run_sym8for_walk` sets a walk up over one
// Sym8For block cell, width 0 included (which the walker does not take).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "alloc/cell.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"

namespace dravik {

struct StrBuilder;
struct FilterStrLanes;

// The walk environment: the per-lane state, the kernel's lane counter (0
// before every block) and the block's base symbol.
template <class State>
struct Sym8WalkEnv {
    State* state;
    uint64_t* counter;
    const uint64_t* base;
};

template <class State, void (*Step)(State&, uint64_t, uint64_t)>
inline void sym8_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env) {
    State& state = *env.state;
    uint64_t& counter = *env.counter;
    const uint64_t base = *env.base;
    unpack_each(codes, len, w, n, [&](uint64_t code) {
        Step(state, counter, base + code);
        ++counter;
    });
}

// Lane validity every string walk shares: the block's mask copied into the
// kernel's scratch when the block has one (has_mask 1), else every lane valid.
struct Sym8LaneValidity {
    uint8_t has_mask = 0;
    const uint8_t* mask = nullptr;

    bool valid(uint64_t lane) const { return !has_mask || ((mask[lane >> 3] >> (lane & 7)) & 1); }
};

// Concat walk: pushes the lanes whose position offset + lane lies in the
// window [start_local, end_local) of the input being visited.
struct ConcatSym8State {
    Sym8LaneValidity validity;
    uint64_t start_local;
    uint64_t end_local;
    uint64_t offset;
    StrBuilder* builder;
};
void concat_sym8_value(ConcatSym8State& s, uint64_t lane, uint64_t symbol);

// Filter walk: hands the lanes that the mask keeps to the filter's gathering state.
struct FilterSym8State {
    Sym8LaneValidity validity;
    FilterStrLanes* lanes;
};
void filter_sym8_value(FilterSym8State& s, uint64_t lane, uint64_t symbol);

// Member table: (instance name, per-lane state, per-lane operation).
#define DV_ROW_MOVING_SYM8_WALKS(X)                                   \
    X(unpack_each_concat_sym8, ConcatSym8State, concat_sym8_value) \
    X(unpack_each_filter_sym8, FilterSym8State, filter_sym8_value)

#define DV_DECLARE_SYM8_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_ROW_MOVING_SYM8_WALKS(DV_DECLARE_SYM8_WALK)
#undef DV_DECLARE_SYM8_WALK

// Defines one member in the kernel file that owns its step, so the step is
// compiled into the walk's width bodies.
#define DV_DEFINE_SYM8_WALK(name, State, step)                                                  \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env) { \
        sym8_walk<State, &step>(codes, len, w, n, env);                                          \
    }

// Runs one instance over a Sym8For block cell: reads base and width, sets the
// counter to 0, walks ceil(lanes * w / 8) code bytes, or at width 0 performs the
// step itself with the base on every lane. The state's validity reads the
// block's own mask (a block without one has every lane valid).
template <class State>
inline void run_sym8for_walk(const Cell* block, State& state,
                             void (*walk)(const uint8_t*, uint64_t, uint32_t, uint64_t, Sym8WalkEnv<State>&),
                             void (*step)(State&, uint64_t, uint64_t)) {
    const uint8_t* mask = block_mask(block);
    state.validity.has_mask = mask ? 1 : 0;
    state.validity.mask = mask;
    DV_ASSERT_MSG(block->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
    ForView h = for_view(block);
    uint64_t counter = 0;
    const uint64_t n = block->lanes;
    if (h.width == 0) {
        for (; counter < n; ++counter) step(state, counter, h.base);
        return;
    }
    // A width past 64 is the walker's stop; below it the codes must lie inside the payload.
    uint64_t len = packed_len(n, h.width);
    if (h.width <= 64 && FOR_HEADER + len > block->payload_len) stop_assert("Sym8For codes lie inside the payload");
    Sym8WalkEnv<State> env{&state, &counter, &h.base};
    walk(h.codes, len, h.width, n, env);
}

}  // namespace dravik
