// The string-leaf walk: every string visitor of the engine (string views,
// column kernels, key builders, native writers, group-by) runs one instance
// of `leaf_str_visit` with its own visitor, which offers
//   on_str(lane, const uint8_t* bytes, uint32_t len)  for each valid lane and
//   on_null(lane)                                    for each null lane,
// called in lane order. The Sym8For arm hands the visitor stack copies of the
// symbols' bytes through the shared per-value step of bitpack/walk.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "scratch/scratch.h"
#include "strviews/strviews.h"
#include "runtime/stop.h"

namespace dravik {

// Call sites pass the cell when its encoding has no arm and null when the leaf's tag is wrong, so
// the definition has to accept a null `c`.
[[noreturn]] void leaf_str_visit_failure(const char* what, const Cell* c);

namespace detail {

// Fills `mask` with the cell's mask (or all ones); returns the has-nulls flag.
inline uint8_t visit_mask(const Cell* c, std::vector<uint8_t>& mask) { return mask_from_cell(c, mask) ? 1 : 0; }

// Validity is one bit per lane, lowest bit first: lane 13 reads byte 1, bit 5. The bounds check
// stops the walk when the mask is too short for the lane.
inline bool visit_lane_valid(const std::vector<uint8_t>& mask, uint64_t lane) {
    uint64_t b = lane >> 3;
    if (b >= mask.size()) [[unlikely]]
        stop_index(mask.size(), b);
    return (mask[b] >> (lane & 7)) & 1;
}

// Valid lanes all receive the same pointer and length, so nothing is copied per lane. The mask is
// read only when `masked` is set.
template <class V>
void visit_repeat(std::string_view s, uint64_t lanes, const std::vector<uint8_t>& mask, bool masked, V& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (uint64_t i = 0; i < lanes; ++i) {
        if (masked && !visit_lane_valid(mask, i)) v.on_null(i);
        else v.on_str(i, p, uint32_t(s.size()));
    }
}

}  // namespace detail

// `mask` is the caller's scratch array: it holds the leaf's 256-byte mask
// while the leaf is visited.
template <class V>
void leaf_str_visit(const Leaf& leaf, uint64_t lanes, std::vector<uint8_t>& mask, V& v) {
    switch (leaf.tag) {
        case LeafTag::Null:
            // This arm does not read the mask, but zeroing it leaves the caller's array agreeing
            // with the nulls reported.
            mask.assign(MASK_BYTES, 0);
            for (uint64_t i = 0; i < lanes; ++i) v.on_null(i);
            return;
        case LeafTag::StrConst: {
            // The values and validity of a repeated string come from the leaf
            // decoder, which also covers a broadcast lane of any encoding.
            std::vector<std::string> one;
            // The decoder fills `one` with `lanes` equal strings, so the first one stands for all;
            // which lanes are null is still decided by the mask.
            bool masked = leaf_into_str(leaf, lanes, one, mask);
            // With no lanes `one` is empty, so `one[0]` below must not be reached.
            if (lanes == 0) return;
            detail::visit_repeat(one[0], lanes, mask, masked, v);
            return;
        }
        case LeafTag::Cell:
            break;
        default:
            leaf_str_visit_failure("kind mismatch in leaf_str_visit", nullptr);
    }
    const Cell* c = leaf.cell();
    const uint8_t has_nulls = detail::visit_mask(c, mask);
    const bool masked = has_nulls & 1;
    switch (c->enc()) {
        case Encoding::Constant: {
            // For a Constant string, `child` is the byte length and the payload holds the bytes.
            if (c->payload_len < c->child) [[unlikely]]
                stop_index(c->payload_len, c->child);
            detail::visit_repeat({reinterpret_cast<const char*>(c->payload), size_t(c->child)}, lanes, mask, masked,
                                 v);
            return;
        }
        case Encoding::Dict: {
            // The dictionary is decoded once per leaf. The visitor gets pointers into these local
            // strings, which die on return, so a visitor that keeps the bytes must copy them.
            std::vector<std::string> entries = dict_str_entries(c);
            // The code width follows from the dictionary's lane count, not from this block's: 100
            // lanes of 2-byte codes need 200 payload bytes.
            uint32_t cw = dict_code_width(c->child_cell()->lanes);
            if (c->payload_len < lanes * cw) [[unlikely]]
                stop_index(c->payload_len, lanes * cw);
            for (uint64_t i = 0; i < lanes; ++i) {
                uint32_t code = load_code(c->payload, cw, i);
                // The range check comes before the null test, so even a null lane must hold a code
                // that names an entry.
                if (code >= entries.size()) [[unlikely]]
                    stop_index(entries.size(), code);
                if (masked && !detail::visit_lane_valid(mask, i)) v.on_null(i);
                else v.on_str(i, reinterpret_cast<const uint8_t*>(entries[code].data()), uint32_t(entries[code].size()));
            }
            return;
        }
        case Encoding::Sym8: {
            // Null lanes keep their 8-byte slot, which is why lane i can be read at 8 * i without
            // counting the valid ones.
            if (c->payload_len < 8 * lanes) [[unlikely]]
                stop_index(c->payload_len, 8 * lanes);
            for (uint64_t i = 0; i < lanes; ++i) {
                if (masked && !detail::visit_lane_valid(mask, i)) {
                    v.on_null(i);
                    continue;
                }
                // The buffer is reused from lane to lane, so the pointer is good only for the
                // duration of the `on_str` call.
                uint8_t b[8];
                uint32_t len = sym8_bytes(load_le<uint64_t>(c->payload + 8 * i), b);
                v.on_str(i, b, len);
            }
            return;
        }
        case Encoding::Views: {
            // The views come first and the string heap, `child` bytes long, follows them. `lanes`
            // therefore fixes where the heap begins and must match the count the cell was laid out
            // with.
            uint64_t heap_at = VIEW_BYTES * lanes;
            if (c->payload_len < heap_at + c->child) [[unlikely]]
                stop_index(c->payload_len, heap_at + c->child);
            for (uint64_t i = 0; i < lanes; ++i) {
                if (masked && !detail::visit_lane_valid(mask, i)) {
                    v.on_null(i);
                    continue;
                }
                const uint8_t* view = c->payload + VIEW_BYTES * i;
                uint32_t len = load_le<uint32_t>(view);
                // A short string sits in the view itself, right after its 4-byte length. A longer
                // one has a heap offset at byte 8.
                if (len <= VIEW_INLINE) {
                    v.on_str(i, view + 4, len);
                } else {
                    uint64_t off = load_le<uint64_t>(view + 8);
                    // Subtracting instead of adding keeps a huge offset from wrapping past the
                    // check. With a 100-byte heap, offset 90 and length 20, 20 > 10 stops.
                    if (off > c->child || len > c->child - off) [[unlikely]]
                        stop_index(c->child, off + len);
                    v.on_str(i, c->payload + heap_at + off, len);
                }
            }
            return;
        }
        case Encoding::GlobalDict: {
            const Cell* dict = c->child_cell();
            if (!dict) stop("a loaded GlobalDict cell has its child");
            StrViewsRc dv = cached_str_views(dict);
            uint32_t cw = global_dict_block_code_width(c);
            if (c->payload_len < lanes * cw) [[unlikely]]
                stop_index(c->payload_len, lanes * cw);
            for (uint64_t i = 0; i < lanes; ++i) {
                uint32_t code = load_code(c->payload, cw, i);
                // The code indexes both arrays below, so it is checked against both sizes.
                if (code >= dv->views.size() || code >= dv->validity.size()) [[unlikely]]
                    stop_index(dv->views.size(), code);
                const View& view = dv->views[code];
                // A lane is null if the block's mask says so, if its dictionary entry is invalid,
                // or if the entry's view is not inline and has no address.
                bool null = (masked && !detail::visit_lane_valid(mask, i)) || !(dv->validity[code] & 1) ||
                            (!view.is_inline() && view.address() == nullptr);
                if (null) {
                    v.on_null(i);
                } else {
                    std::string_view s = view.bytes();
                    v.on_str(i, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
                }
            }
            return;
        }
        case Encoding::Sym8For: {
            if (c->payload_len < FOR_HEADER) [[unlikely]]
                stop_index(c->payload_len, FOR_HEADER);
            // The header has to be present before it is read, and its width is needed to size the
            // second check.
            ForView h = for_view(c);
            if (c->payload_len < FOR_HEADER + packed_len(c->lanes, h.width)) [[unlikely]]
                stop_index(c->payload_len, FOR_HEADER + packed_len(c->lanes, h.width));
            Sym8ArmEnv env{has_nulls, mask.data(), mask.size()};
            // The walk covers the cell's own lane count, the one used for the payload check. Null
            // handling is left to the shared step, which gets the mask through `env`.
            sym8for_each(h.base, h.width, h.codes, c->lanes,
                         [&](uint64_t lane, uint64_t sym) { sym8_arm_step(env, v, lane, sym); });
            return;
        }
        default:
            leaf_str_visit_failure("not implemented: leaf_str_visit for ", c);
    }
}

}  // namespace dravik
