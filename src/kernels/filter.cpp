// Filter by mask over every leaf kind, with the Sym8For string walk.
#include "kernels/filter.h"

#include <cstring>
#include <limits>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "kernels/slice.h"
#include "kernels/walk_instances.h"
#include "mask.h"
#include "runtime/host.h"
#include "scratch/leaf_str_visit.h"
#include "scratch/scratch.h"

namespace dravik {

// Passes one decoded lane on to filter_push_str_lane, which does the selecting. A null lane goes
// on as nullopt, so a selected null stays a null row in the output and is not dropped.
void filter_sym8_value(FilterSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) {
        filter_push_str_lane(*s.lanes, lane, std::nullopt);
        return;
    }
    // A symbol unpacks to at most 8 bytes. The view handed on points at this stack buffer, which
    // works because filter_push_str_lane copies the bytes before it returns.
    char buf[8];
    uint32_t len = unpack_sym8(symbol, buf);
    filter_push_str_lane(*s.lanes, lane, std::string_view(buf, len));
}

DV_DEFINE_SYM8_WALK(unpack_each_filter_sym8, FilterSym8State, filter_sym8_value)

void filter_push_str_lane(FilterStrLanes& s, uint64_t lane, std::optional<std::string_view> bytes) {
    // Testing the mask here lets both string routes hand over every lane of a leaf and still keep
    // only the selected ones.
    if (!s.selected(lane)) return;
    if (!bytes) {
        s.validity.push_back(0);
        // A null adds no bytes but still records an end, equal to the one before it, so `ends` and
        // `validity` stay the same length and the next string's start is still right.
        s.ends.push_back(uint32_t(s.bytes.size()));
        return;
    }
    // End offsets are 32-bit: cut the pending lanes into blocks early rather
    // than let the buffer pass 4 GiB.
    if (s.bytes.size() + bytes->size() > std::numeric_limits<uint32_t>::max()) {
        // `final` is needed here: without it up to 2047 lanes would stay pending and their bytes
        // would still fill the buffer. The price is that a block shorter than 2048 lanes can
        // appear in the middle of the output.
        filter_flush_str_blocks(s, true);
        // The flush has emptied the buffer, so only this one string still has to fit the offsets.
        DV_ASSERT_MSG(bytes->size() <= std::numeric_limits<uint32_t>::max(), "a kept string fits 32-bit offsets");
    }
    s.bytes.insert(s.bytes.end(), bytes->begin(), bytes->end());
    s.validity.push_back(1);
    s.ends.push_back(uint32_t(s.bytes.size()));
}

// Cuts from the front of the pending lanes. With 5000 pending and `final` false, two blocks of
// 2048 go out and 904 lanes stay; with `final` true a third block of 904 follows and nothing
// stays.
void filter_flush_str_blocks(FilterStrLanes& s, bool final) {
    const size_t pending = s.ends.size();
    size_t done = 0;
    uint32_t start_byte = 0;
    std::vector<std::string_view> strs;
    alignas(64) uint8_t mask[MASK_BYTES];
    while (pending - done >= BLOCK_LANES || (final && pending > done)) {
        size_t n = std::min<size_t>(BLOCK_LANES, pending - done);
        std::memset(mask, 0, sizeof mask);
        strs.clear();
        bool any_null = false;
        for (size_t i = 0; i < n; ++i) {
            uint32_t end = s.ends[done + i];
            if (s.validity[done + i]) {
                // These views borrow `s.bytes`, so the buffer must not change until
                // chunks_push_str has taken the block; the erasing therefore waits until after the
                // loop.
                strs.emplace_back(s.bytes.data() + start_byte, end - start_byte);
                mask[i >> 3] |= uint8_t(1u << (i & 7));
            } else {
                strs.emplace_back();
                any_null = true;
            }
            // Each lane starts where the one before it ended, across block cuts too, so after the
            // loop this is the number of bytes used up.
            start_byte = end;
        }
        chunks_push_str(*s.out, strs, any_null ? mask : nullptr);
        done += n;
    }
    if (done == 0) return;
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + start_byte);
    s.validity.erase(s.validity.begin(), s.validity.begin() + done);
    s.ends.erase(s.ends.begin(), s.ends.begin() + done);
    // The remaining ends counted from the old buffer start. If 5000 bytes were cut, an end of 5012
    // becomes 12.
    for (uint32_t& e : s.ends) e -= start_byte;
}

namespace {

// Hands each lane of a string leaf to the gathering state.
struct FilterStrVisitor {
    FilterStrLanes* lanes;
    void on_str(uint64_t lane, const uint8_t* bytes, uint32_t len) {
        filter_push_str_lane(*lanes, lane, std::string_view(reinterpret_cast<const char*>(bytes), len));
    }
    void on_null(uint64_t lane) { filter_push_str_lane(*lanes, lane, std::nullopt); }
};

// Per-call scratch for one leaf kind.
struct FilterScratch {
    std::vector<uint8_t> mask_values, mask_bits;
    std::vector<uint16_t> selected;  // lanes of the current leaf the mask keeps
    // Validity bitmap of the current column leaf, one bit per lane; read only when the decode
    // reported nulls.
    std::vector<uint8_t> col_mask;
    // Validity of the selected lanes, one byte each, in the order of `selected`.
    std::vector<uint8_t> out_valid;
};

// Lanes of the mask leaf that are valid and true; baseline and AVX2 copies.
struct SelectLanesBody {
    template <Isa>
    [[gnu::always_inline]] static void run(const uint8_t* values, const uint8_t* bits, uint64_t n, uint16_t* out,
                                           size_t* kept) {
        size_t k = 0;
        for (uint64_t i = 0; i < n; ++i) {
            // Writes the lane number every time but advances only past kept lanes, so the loop has
            // no branch. With values 1, 0, 1 and validity bits 1, 1, 0, slot 0 gets lane 0, slot 1
            // gets 1 and then 2, and k ends at 1. Lane numbers are stored in 16 bits, which bounds
            // the leaf length.
            out[k] = uint16_t(i);
            k += (values[i] & (bits[i >> 3] >> (i & 7))) & 1;
        }
        *kept = k;
    }
};
void select_lanes(const std::vector<uint8_t>& values, const std::vector<uint8_t>& bits, uint64_t n,
                  std::vector<uint16_t>& out) {
    // Sized for all n lanes first, because rejected lanes are written as well; cut to the kept
    // count afterwards.
    out.resize(n);
    size_t k = 0;
    run_narrow<SelectLanesBody, const uint8_t*, const uint8_t*, uint64_t, uint16_t*, size_t*>(values.data(), bits.data(),
                                                                                             n, out.data(), &k);
    out.resize(k);
}

// The selected lanes of narrow codes widened, the base added; baseline and AVX2 copies.
template <class Code>
struct GatherIntsBody {
    template <Isa>
    [[gnu::always_inline]] static void run(const Code* codes, int64_t base, const uint16_t* sel, size_t n,
                                           int64_t* out) {
        // The sum is unsigned so that it wraps instead of overflowing a signed type: base -5 with
        // code 7 gives 2.
        for (size_t i = 0; i < n; ++i) out[i] = int64_t(uint64_t(base) + uint64_t(codes[sel[i]]));
    }
};
template <class Code>
void gather_ints(const Code* codes, int64_t base, std::span<const uint16_t> sel, std::vector<int64_t>& out) {
    out.resize(sel.size());
    run_narrow<GatherIntsBody<Code>, const Code*, int64_t, const uint16_t*, size_t, int64_t*>(
        codes, base, sel.data(), sel.size(), out.data());
}

// Picks the selected lanes' bits out of a leaf bitmap as 0 or 1 bytes, lined up with the gathered
// values.
void gather_valid(const std::vector<uint8_t>& mask, std::span<const uint16_t> sel, std::vector<uint8_t>& out) {
    out.resize(sel.size());
    for (size_t i = 0; i < sel.size(); ++i) out[i] = (mask[sel[i] >> 3] >> (sel[i] & 7)) & 1;
}

KernelResult<CellRef> filter_general(const CellRef& column, const CellRef& mask);

}  // namespace

namespace kernels {

// Settles the cases that need no lane work and leaves the rest to filter_general. The length check
// comes before the empty case, so an empty column with a non-empty mask is a shape error.
KernelResult<CellRef> filter(const CellRef& column, const CellRef& mask) {
    if (kind_from_byte(mask->kind) != Kind::Bool) return fail(KernelError::type());
    Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Table) return fail(KernelError::type());
    if (column->lanes != mask->lanes) return fail(KernelError::shape());
    if (column->lanes == 0) return cell_new_ref(kind, Encoding::Plain, 0);
    if (mask->encoding == uint8_t(Encoding::Constant)) {
        const uint8_t* bits = block_mask(mask.get());
        if (!bits) {
            // A constant mask without a bitmap has one value for all lanes: true returns the input
            // column itself, shared and not rebuilt, and false selects nothing.
            if (mask->child & 0xff) return column;
            return cell_new_ref(kind, Encoding::Plain, 0);
        }
        // A constant mask with no valid lane selects nothing, whatever its value. If some lanes
        // are valid, the general path sorts them out.
        if (mask_count_valid(bits, std::min<uint64_t>(mask->lanes, BLOCK_LANES)) == 0)
            return cell_new_ref(kind, Encoding::Plain, 0);
    }
    return filter_general(column, mask);
}

}  // namespace kernels

namespace {

KernelResult<CellRef> filter_general(const CellRef& column, const CellRef& mask) {
    // The leaves are paired by index below, and lane numbers within a leaf are used for both
    // sides, so leaf i of the column and of the mask must cover the same rows. Where align_chunks
    // returns a realigned pair, the work restarts on that.
    if (auto aligned = align_chunks(column, mask)) return filter_general(aligned->first, aligned->second);
    const Kind kind = kind_from_byte(column->kind);
    std::vector<Leaf> col_leaves, mask_leaves;
    vector_leaves(column.get(), col_leaves);
    vector_leaves(mask.get(), mask_leaves);
    const size_t pairs = std::min(col_leaves.size(), mask_leaves.size());
    FilterScratch sc;

    // Leaves the mask leaf's values, bitmap and selected lanes in `sc` before calling `body`,
    // which reads them from there. They are overwritten for the next leaf.
    auto for_each_selected_leaf = [&](auto&& body) {
        for (size_t li = 0; li < pairs; ++li) {
            const Leaf& ml = mask_leaves[li];
            leaf_into_bool(ml, ml.lanes, sc.mask_values, sc.mask_bits);
            select_lanes(sc.mask_values, sc.mask_bits, ml.lanes, sc.selected);
            if (sc.selected.empty()) continue;
            body(col_leaves[li]);
        }
    };

    switch (kind) {
        case Kind::Bool: {
            BoolBuilder b = bool_builder_new();
            std::vector<uint8_t> vals, out;
            for_each_selected_leaf([&](const Leaf& cl) {
                bool nulls = leaf_into_bool(cl, cl.lanes, vals, sc.col_mask);
                out.resize(sc.selected.size());
                for (size_t i = 0; i < sc.selected.size(); ++i) out[i] = vals[sc.selected[i]];
                if (nulls) gather_valid(sc.col_mask, sc.selected, sc.out_valid);
                // `out_valid` is refilled only for leaves with nulls; otherwise it still holds an
                // earlier leaf's lanes, so it must not be passed on.
                bool_builder_extend(b, out, nulls ? ValidityIn(sc.out_valid) : ValidityIn{});
            });
            return bool_builder_finish(std::move(b));
        }
        case Kind::Float: {
            FloatBuilder b = float_builder_new();
            std::vector<double> vals, out;
            for_each_selected_leaf([&](const Leaf& cl) {
                bool nulls = leaf_into_float(cl, cl.lanes, vals, sc.col_mask);
                out.resize(sc.selected.size());
                for (size_t i = 0; i < sc.selected.size(); ++i) out[i] = vals[sc.selected[i]];
                if (nulls) gather_valid(sc.col_mask, sc.selected, sc.out_valid);
                float_builder_extend(b, out, nulls ? ValidityIn(sc.out_valid) : ValidityIn{});
            });
            return float_builder_finish(std::move(b));
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            IntBuilder b = int_builder_new(kind);
            NarrowInts narrow;
            std::vector<int64_t> out;
            for_each_selected_leaf([&](const Leaf& cl) {
                // The decode picks the code width leaf by leaf. Narrow codes are offsets from
                // `narrow.base`, while the 64-bit case holds whole values and so is gathered with
                // base 0.
                auto [width, nulls] = leaf_into_int_narrow(cl, cl.lanes, narrow, sc.col_mask);
                switch (width) {
                    case NarrowWidth::U8: gather_ints(narrow.codes8.data(), narrow.base, sc.selected, out); break;
                    case NarrowWidth::U16: gather_ints(narrow.codes16.data(), narrow.base, sc.selected, out); break;
                    case NarrowWidth::U32: gather_ints(narrow.codes32.data(), narrow.base, sc.selected, out); break;
                    default: gather_ints(narrow.values64.data(), 0, sc.selected, out); break;
                }
                if (nulls) gather_valid(sc.col_mask, sc.selected, sc.out_valid);
                int_builder_extend(b, out, nulls ? ValidityIn(sc.out_valid) : ValidityIn{});
            });
            return int_builder_finish(std::move(b));
        }
        case Kind::Str: {
            ChunkList list(Kind::Str);
            FilterStrLanes lanes;
            lanes.out = &list;
            FilterStrVisitor visitor{&lanes};
            for_each_selected_leaf([&](const Leaf& cl) {
                // Set again for each leaf, since refilling the scratch vectors may move their
                // storage.
                lanes.mask_validity = sc.mask_bits.data();
                lanes.mask_values = sc.mask_values.data();
                if (cl.tag == LeafTag::Cell && cl.cell()->encoding == uint8_t(Encoding::Sym8For)) {
                    FilterSym8State st{{}, &lanes};
                    run_sym8for_walk(cl.cell(), st, &unpack_each_filter_sym8, &filter_sym8_value);
                } else {
                    leaf_str_visit(cl, cl.lanes, sc.col_mask, visitor);
                }
                // Flushing after each leaf leaves fewer than 2048 lanes pending, which keeps the
                // buffer small.
                filter_flush_str_blocks(lanes, false);
            });
            // Writes out the last partial block, which the flushes inside the loop hold back.
            filter_flush_str_blocks(lanes, true);
            return chunks_finish(std::move(list));
        }
        case Kind::Table: break;
    }
    stop_unreachable("rejected by filter's entry guard");
}

}  // namespace

}  // namespace dravik
