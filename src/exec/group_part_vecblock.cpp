// The group-key hash, and the vector-block workers of the partitioned
// group-by with their merge: keys decoded block by block into plain lanes,
// hashed by value (never by encoding or interned id), probed into a slot
// table of 32-bit group numbers, and key values kept per group in key stores
// that become the worker's key columns.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/group_part.h"
#include "exec/group_part_detail.h"
#include "exec/mapops.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

// ---- group-key hash ----

void key_hash_sym8_value(GroupKeyHashSym8State& s, uint64_t lane, uint64_t symbol) {
    // Lanes count from the start of the leaf, so the leaf's offset turns them into rows of the
    // whole column: lane 3 of a leaf at offset 2048 is row 2051.
    const uint64_t row = s.offset + lane;
    if (row >= s.hashes_len) [[unlikely]]
        stop_index(s.hashes_len, row);
    uint64_t& h = s.hashes[row];
    // A null mixes in a lone 0, while a value mixes in 1 and then its content. Without that marker
    // a null and an empty string would leave the same hash.
    if (!s.validity.valid(lane)) {
        h = row_mix(h, 0);
        return;
    }
    // For an empty string this marker is the whole contribution, since a symbol of 0 adds no
    // further word.
    h = row_mix(h, 1);
    // The symbol's bytes sit most significant first; swapped, they are the
    // little-endian word of the string, zero past its end.
    if (symbol != 0) h = row_mix(h, __builtin_bswap64(symbol));
}

DV_GROUP_PART_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// Mixes a leaf's strings into the running row hashes. It follows the same null and value markers
// as the Sym8For route, so that a row's hash does not depend on which route its leaf took.
struct StrHashVisitor {
    uint64_t* hashes;
    uint64_t len;
    uint64_t offset;
    uint64_t& at(uint64_t lane) {
        const uint64_t row = offset + lane;
        if (row >= len) [[unlikely]]
            stop_index(len, row);
        return hashes[row];
    }
    void on_str(uint64_t lane, const uint8_t* p, uint32_t n) {
        uint64_t& h = at(lane);
        h = row_mix_bytes(row_mix(h, 1), p, n);
    }
    void on_null(uint64_t lane) {
        uint64_t& h = at(lane);
        h = row_mix(h, 0);
    }
};

// A Str key column folded leaf by leaf; Sym8For leaves through the walker.
void fold_str_column(const CellRef& c, std::vector<uint64_t>& out) {
    std::vector<Leaf> leaves;
    vector_leaves(c.get(), leaves);
    // Scratch shared by the leaves, so that each does not allocate its own.
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        // Only a whole Sym8For cell goes to the walker. Other leaves, whatever their encoding,
        // hand their strings to the visitor as bytes.
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            GroupKeyHashSym8State st{{}, out.data(), out.size(), leaf.offset};
            run_sym8for_walk(leaf.cell(), st, &unpack_each_group_key_hash_sym8, &key_hash_sym8_value);
            continue;
        }
        StrHashVisitor vis{out.data(), out.size(), leaf.offset};
        leaf_str_visit(leaf, leaf.lanes, mask, vis);
    }
}

// Mixes a decoded fixed-width column into the running hashes, with the word function turning a
// value into the 64 bits to mix. In the first key column an integer 5 gives row_mix(row_mix(0, 1),
// 5), and a null gives row_mix(0, 0).
template <class T, class W>
void fold_words(std::vector<uint64_t>& out, uint64_t rows, const std::vector<T>& values,
                const std::vector<uint8_t>& validity, W word) {
    // Stops at the shortest of the three lengths; rows beyond it keep the hash they had.
    const uint64_t n = std::min<uint64_t>({rows, values.size(), validity.size()});
    for (uint64_t r = 0; r < n; ++r)
        out[r] = validity[r] ? row_mix(row_mix(out[r], 1), word(values[r])) : row_mix(out[r], 0);
}

}  // namespace

// Computes one hash per row by folding the key columns in the order given, each continuing from
// what the previous column left. The recipe must stay in step with fold_lanes, or hashes from the
// two would no longer agree for equal keys.
void group_key_hashes(const std::vector<CellRef>& key_columns, uint64_t rows, std::vector<uint64_t>& out) {
    out.assign(rows, 0);
    for (const CellRef& c : key_columns) {
        switch (c->kind_enum()) {
            case Kind::Str: fold_str_column(c, out); break;
            case Kind::Float: {
                auto l = vector_into_float(c.get());
                // The bit pattern is hashed, as lane_eq compares bit patterns too: 0.0 and -0.0
                // are different keys, while two NaNs with the same bits are one key.
                fold_words(out, rows, l.values, l.validity, [](double v) { return std::bit_cast<uint64_t>(v); });
                break;
            }
            case Kind::Bool: {
                auto l = vector_into_bool(c.get());
                fold_words(out, rows, l.values, l.validity, [](uint8_t v) { return uint64_t(v != 0); });
                break;
            }
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: {
                auto l = vector_into_int(c.get());
                fold_words(out, rows, l.values, l.validity, [](int64_t v) { return uint64_t(v); });
                break;
            }
            default: stop("valid kind");
        }
    }
    // Finishing comes after the last column, because the mixing steps carry on from the unfinished
    // value.
    for (uint64_t& h : out) h = row_hash_finish(h);
}

namespace part_detail {

namespace {

// ---- decoded key lanes ----

enum class KeyTag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3 };

// Borrowed lanes of one decoded key column (or of a key store).
struct KeyLanes {
    // Says which of the four value pointers below to read. Lanes made by key_lanes leave the other
    // three null.
    KeyTag tag = KeyTag::Int;
    const int64_t* ints = nullptr;
    const double* floats = nullptr;
    const uint8_t* bools = nullptr;
    const View* views = nullptr;
    const uint8_t* validity = nullptr;
    uint64_t n = 0;
};

// The result holds raw pointers into the decoded column, which must therefore outlive it and stay
// unmodified.
KeyLanes key_lanes(const DecodedKey& d) {
    KeyLanes k;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, DecodedKey::Str>) {
                k.tag = KeyTag::Str;
                k.views = x.views.views.data();
                k.validity = x.views.validity.data();
                // The shorter length bounds the lanes, so an index below n is in range for both
                // the views and the validity bytes.
                k.n = std::min(x.views.views.size(), x.views.validity.size());
            } else {
                if constexpr (std::is_same_v<T, DecodedKey::Int>) {
                    k.tag = KeyTag::Int;
                    k.ints = x.values.data();
                } else if constexpr (std::is_same_v<T, DecodedKey::Float>) {
                    k.tag = KeyTag::Float;
                    k.floats = x.values.data();
                } else {
                    k.tag = KeyTag::Bool;
                    k.bools = x.values.data();
                }
                k.validity = x.validity.data();
                k.n = std::min(x.values.size(), x.validity.size());
            }
        },
        d.v);
    return k;
}

[[noreturn]] void kind_changed() { stop_unreachable("key column kind is fixed across blocks"); }

// Lane i of a against lane j of b: same validity, two nulls match; values by
// bit pattern, strings by length, first four bytes, then all bytes.
inline bool lane_eq(const KeyLanes& a, uint64_t i, const KeyLanes& b, uint64_t j) {
    // Comparing lanes of different tags would read an array that does not belong to the tag, so
    // this stops.
    if (a.tag != b.tag) [[unlikely]]
        kind_changed();
    if (a.validity[i] != b.validity[j]) return false;
    // Two nulls are equal without a look at their values, which puts all null keys of a column
    // into one group.
    if (!a.validity[i]) return true;
    switch (a.tag) {
        case KeyTag::Int: return a.ints[i] == b.ints[j];
        case KeyTag::Float: return std::bit_cast<uint64_t>(a.floats[i]) == std::bit_cast<uint64_t>(b.floats[j]);
        case KeyTag::Bool: return a.bools[i] == b.bools[j];
        case KeyTag::Str: {
            const View& x = a.views[i];
            const View& y = b.views[j];
            // All four bytes are compared even when the string is shorter. For "ab" the two unused
            // bytes must therefore be filled alike in both views.
            if (x.len != y.len || std::memcmp(x.data, y.data, 4) != 0) return false;
            // The comparison above has already covered a string of up to four bytes.
            if (x.len <= 4) return true;
            return x.bytes() == y.bytes();
        }
    }
    return false;
}

// Folds one decoded column into the rows' running hashes (unfinished).
void fold_lanes(const KeyLanes& k, uint64_t rows, uint64_t* h) {
    // Reads the lanes without a bounds check, so the caller must make sure that k.n is at least
    // rows. The hash is left unfinished for the next key column to continue.
    switch (k.tag) {
        case KeyTag::Int:
            for (uint64_t r = 0; r < rows; ++r)
                h[r] = k.validity[r] ? row_mix(row_mix(h[r], 1), uint64_t(k.ints[r])) : row_mix(h[r], 0);
            return;
        case KeyTag::Float:
            for (uint64_t r = 0; r < rows; ++r)
                h[r] = k.validity[r] ? row_mix(row_mix(h[r], 1), std::bit_cast<uint64_t>(k.floats[r]))
                                     : row_mix(h[r], 0);
            return;
        case KeyTag::Bool:
            for (uint64_t r = 0; r < rows; ++r)
                h[r] = k.validity[r] ? row_mix(row_mix(h[r], 1), uint64_t(k.bools[r] != 0)) : row_mix(h[r], 0);
            return;
        case KeyTag::Str:
            for (uint64_t r = 0; r < rows; ++r) {
                if (!k.validity[r]) {
                    h[r] = row_mix(h[r], 0);
                    continue;
                }
                // Hashing the content rather than the view keeps equal strings in different
                // buffers on the same hash.
                std::string_view s = k.views[r].bytes();
                h[r] = row_mix_bytes(row_mix(h[r], 1), reinterpret_cast<const uint8_t*>(s.data()), s.size());
            }
            return;
    }
}

// ---- key stores ----

// The key values of one key column's groups, in group order. Long views
// point into buffers the owner keeps alive until the columns are built.
struct KeyStore {
    KeyTag tag = KeyTag::Int;
    // Keeps what the tag loses: Int, Date, Timestamp and Time share one tag, and the finished
    // column needs its own kind back.
    Kind kind = Kind::Int;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> bools;
    std::vector<View> views;
    // Gets one entry per push whatever the tag, so its size is the number of groups held.
    std::vector<uint8_t> validity;

    // Appends lane i as the next group's key. The position in the store is the group number, so
    // each key column's store needs exactly one push per new group.
    void push(const KeyLanes& k, uint64_t i) {
        if (k.tag != tag) [[unlikely]]
            kind_changed();
        validity.push_back(k.validity[i]);
        switch (tag) {
            case KeyTag::Int: ints.push_back(k.ints[i]); break;
            case KeyTag::Float: floats.push_back(k.floats[i]); break;
            case KeyTag::Bool: bools.push_back(k.bools[i]); break;
            // A null stores an empty view, so the store never keeps a pointer taken from a null
            // lane. The other tags copy whatever value lies under the null, just to keep positions
            // aligned.
            case KeyTag::Str: views.push_back(k.validity[i] ? k.views[i] : View{}); break;
        }
    }
    // The pointers are good only until the next push, which may reallocate the vectors.
    KeyLanes lanes() const {
        KeyLanes k;
        k.tag = tag;
        k.ints = ints.data();
        k.floats = floats.data();
        k.bools = bools.data();
        k.views = views.data();
        k.validity = validity.data();
        k.n = validity.size();
        return k;
    }
};

KeyStore key_store_for(Kind kind) {
    KeyStore s;
    s.kind = kind;
    switch (kind) {
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: s.tag = KeyTag::Int; break;
        case Kind::Float: s.tag = KeyTag::Float; break;
        case Kind::Bool: s.tag = KeyTag::Bool; break;
        case Kind::Str: s.tag = KeyTag::Str; break;
        default: stop("valid kind");
    }
    return s;
}

// The store's entries as one column of blocks of BLOCK_LANES lanes, each
// encoded by the narrowest encoder that fits; a mask only for blocks with nulls.
CellRef key_store_finish(const KeyStore& s) {
    const uint64_t n = s.validity.size();
    std::vector<CellRef> blocks;
    bool nulls = false;
    std::vector<uint8_t> mask(MASK_BYTES);
    std::vector<std::string_view> strs;
    for (uint64_t at = 0; at < n; at += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - at);
        std::fill(mask.begin(), mask.end(), 0);
        bool block_nulls = false;
        for (uint64_t i = 0; i < m; ++i) {
            // Bits run from the lowest upward within each byte: lane 10 sets bit 2 of byte 1.
            if (s.validity[at + i]) mask[i >> 3] |= uint8_t(1u << (i & 7));
            else block_nulls = true;
        }
        nulls = nulls || block_nulls;
        const MaskIn mk = block_nulls ? MaskIn(mask) : NO_MASK;
        CellRef c;
        switch (s.tag) {
            case KeyTag::Int: {
                std::span<const int64_t> v(s.ints.data() + at, m);
                // Encoders are tried from the most compact on. The try_ calls may yield an empty
                // cell, and the plain encoder takes what they turn down.
                c = try_constant_int_block(v, mk);
                if (!c) c = try_sequence_int_block(v, mk);
                if (!c) c = plain_int_block(v, mk);
                // The integer encoders are not told the kind, so dates and times are stamped on
                // afterwards.
                if (s.kind != Kind::Int) c = set_cell_kind(std::move(c), s.kind);
                break;
            }
            case KeyTag::Float: {
                std::span<const double> v(s.floats.data() + at, m);
                c = try_constant_float_block(v, mk);
                if (!c) c = plain_float_block(v, mk);
                break;
            }
            case KeyTag::Bool: {
                std::span<const uint8_t> v(s.bools.data() + at, m);
                c = try_constant_bool_block(v, mk);
                if (!c) c = boolbits_block(v, mk);
                break;
            }
            case KeyTag::Str: {
                strs.clear();
                // These are borrowed bytes. For long strings the buffers behind the views must
                // still be alive here.
                for (uint64_t i = 0; i < m; ++i) strs.push_back(s.validity[at + i] ? s.views[at + i].bytes() : "");
                c = try_sym8_block(strs, mk);
                if (!c) c = views_block(strs, mk);
                break;
            }
        }
        blocks.push_back(std::move(c));
    }
    // No groups still gives a column of the right kind, with zero lanes.
    if (blocks.empty()) return cell_new_ref(s.kind, Encoding::Plain, 0);
    if (blocks.size() == 1) return std::move(blocks[0]);
    return directory_cell(s.kind, std::move(blocks), n, nulls);
}

// Moves the string buffers out of the decoded columns, so that views copied into the key stores
// outlive the block they came from. Columns of other types hold their values directly and need
// nothing retained.
void retain_owners(std::vector<DecodedKey>& dk, std::vector<ViewOwner>& retained) {
    for (DecodedKey& d : dk)
        if (auto* s = std::get_if<DecodedKey::Str>(&d.v))
            for (ViewOwner& o : s->views.owners) retained.push_back(std::move(o));
}

}  // namespace

// ---- vector-block worker ----

Result<GroupsForm> vector_block_groups(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                       std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                       QueryCtx& ctx, MemBudget* budget, uint64_t& max_slots) {
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    const uint64_t nk = keys.size();
    const uint64_t na = aggs.size();
    // Each slot holds a group number plus one, with 0 meaning free. The size must be a power of
    // two, since positions are taken with a mask.
    std::vector<uint32_t> slots(KEY_SLOTS_INITIAL, 0);
    GroupsForm out;
    out.accs.n_aggs = na;
    std::vector<KeyStore> stores;
    std::vector<ViewOwner> retained;
    std::vector<uint64_t> rh;
    std::vector<uint32_t> gids;
    std::vector<CellRef> block(blocks.size()), kcells(nk);
    std::vector<KeyLanes> kl(nk), sl(nk);
    const uint64_t per_group = serial_group_bytes(nk, na);
    std::vector<Acc> fresh_accs;
    // One ready-made accumulator per aggregate, copied for each new group. An aggregate without an
    // input kind is treated as Int.
    for (uint64_t a = 0; a < na; ++a)
        fresh_accs.push_back(Acc::make(agg_fn_code(aggs[a]), a < input_kinds.size() ? input_kinds[a] : Kind::Int,
                                       agg_fn_q(aggs[a])));
    bool started = false;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t rows = aligned_block(blocks, b, block, ctx);
        if (rows == 0) continue;
        for (uint64_t j = 0; j < nk; ++j) {
            auto c = prog_eval(keys[j].second, block);
            if (!c) return fail(c.error().to_engine());
            kcells[j] = std::move(*c);
        }
        std::vector<DecodedKey> dk = decode_key_columns(kcells);
        // The stores take their kinds from the first block that has rows; a later block with a
        // different tag stops in push or lane_eq.
        if (!started) {
            for (const CellRef& c : kcells) stores.push_back(key_store_for(c->kind_enum()));
            started = true;
        }
        for (uint64_t j = 0; j < nk; ++j) {
            kl[j] = key_lanes(dk[j]);
            // fold_lanes and the probe index the lanes by row unchecked and rely on this.
            DV_ASSERT_MSG(kl[j].n >= rows, "every row has a key");
            sl[j] = stores[j].lanes();
        }
        // Hash pass, then probe pass.
        rh.assign(rows, 0);
        for (uint64_t j = 0; j < nk; ++j) fold_lanes(kl[j], rows, rh.data());
        for (uint64_t& h : rh) h = row_hash_finish(h);
        gids.resize(rows);
        uint64_t mask = slots.size() - 1;
        const uint64_t groups_before = out.groups;
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t h = rh[r];
            uint64_t pos = h & mask;
            uint32_t g;
            // Linear probing: step on until the key's group or a free slot turns up. Growth keeps
            // some slots free, so the loop ends.
            for (;;) {
                const uint32_t e = slots[pos];
                if (e == 0) {
                    // The slot stores the number plus one in 32 bits, so the last usable group
                    // number is 0xfffffffe.
                    if (out.groups >= 0xffffffffull) return fail(EngineError::memory());
                    g = uint32_t(out.groups);
                    for (uint64_t j = 0; j < nk; ++j) {
                        stores[j].push(kl[j], r);
                        // The push may have moved the store's vectors, and later rows of this
                        // block compare against them.
                        sl[j] = stores[j].lanes();
                    }
                    out.hashes.push_back(h);
                    // Accumulators lie group after group, so those of group g start at g * na.
                    out.accs.accs.insert(out.accs.accs.end(), fresh_accs.begin(), fresh_accs.end());
                    ++out.groups;
                    slots[pos] = g + 1;
                    // Grows once more than three quarters of the slots are taken: with 1024 slots,
                    // 768 groups still fit and the 769th doubles the table.
                    if (slots.size() * 3 < out.groups * 4) {
                        std::vector<uint32_t> grown(slots.size() * 2, 0);
                        mask = grown.size() - 1;
                        // Known groups are distinct, so the saved hashes suffice to place them
                        // again without comparing keys.
                        for (uint64_t x = 0; x < out.groups; ++x) {
                            uint64_t p = out.hashes[x] & mask;
                            while (grown[p]) p = (p + 1) & mask;
                            grown[p] = uint32_t(x + 1);
                        }
                        slots = std::move(grown);
                    }
                    break;
                }
                g = e - 1;
                // Different hashes can share a slot, so the full hash is checked first and the
                // keys are compared only when it matches.
                if (out.hashes[g] == h) {
                    bool eq = true;
                    // With no key columns the flag stays true, and all rows fall into one group.
                    for (uint64_t j = 0; j < nk && eq; ++j) eq = lane_eq(sl[j], g, kl[j], r);
                    if (eq) break;
                }
                pos = (pos + 1) & mask;
            }
            gids[r] = g;
        }
        // This has to precede the clear below, as the stores' long views point into these buffers.
        retain_owners(dk, retained);
        dk.clear();
        // Runs after the probe pass, when each number in gids already has its accumulators.
        auto acc = group_accumulate_block(aggs, block, gids, out.accs, rows);
        if (!acc) return fail(acc.error().to_engine());
        if (budget) {
            // Charges only the groups this block added: going from 100 to 130 charges 30 times
            // per_group.
            budget->charge(int64_t((out.groups - groups_before) * per_group));
            if (budget->over()) return fail(EngineError::memory());
        }
        ctx.add_rows(rows);
        ctx.add_blocks(1);
    }
    // If no block had rows there are no stores, and the result carries no key columns. The merge
    // skips such workers when decoding.
    for (const KeyStore& s : stores) out.key_columns.push_back(key_store_finish(s));
    if (budget) {
        budget->charge(int64_t(out.accs.heap_bytes));
        if (budget->over()) return fail(EngineError::memory());
    }
    // The table never shrinks, so its final size is also its largest.
    max_slots = slots.size();
    return out;
}

// ---- merge of vector-block groups ----

Result<std::vector<CellRef>> merge_decoded_groups(const std::vector<const std::vector<CellRef>*>& worker_keys,
                                                  const std::vector<std::vector<uint64_t>>& lists,
                                                  std::vector<Acc>& accs, const std::vector<uint64_t>& hashes,
                                                  std::span<const AggSpec> aggs) {
    uint64_t n = 0;
    for (const auto& l : lists) n += l.size();
    if (n == 0) return std::vector<CellRef>{};
    const uint64_t stride = aggs.size();
    const uint64_t nw = lists.size();
    // Owns the buffers that the lanes in kl point into, so it must live until the key columns are
    // built.
    std::vector<std::vector<DecodedKey>> decoded(nw);
    std::vector<std::vector<KeyLanes>> kl(nw);
    uint64_t nk = 0;
    int64_t first_keyed = -1;
    for (uint64_t w = 0; w < nw; ++w) {
        // A worker with no listed groups or no key columns keeps an empty kl entry and is not
        // decoded.
        if (lists[w].empty() || worker_keys[w]->empty()) continue;
        decoded[w] = decode_key_columns(*worker_keys[w]);
        for (const DecodedKey& d : decoded[w]) kl[w].push_back(key_lanes(d));
        // The first worker decoded here sets the number of key columns, and later their kinds.
        if (first_keyed < 0) {
            first_keyed = int64_t(w);
            nk = kl[w].size();
        }
    }
    // At least twice the number of incoming groups, so the table stays at most half full and never
    // needs to grow: 20 groups give 64 slots.
    uint64_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    std::vector<uint32_t> slots(cap, 0);
    const uint64_t mask = cap - 1;
    std::vector<std::pair<uint64_t, uint64_t>> reps;  // (worker, local group)
    std::vector<uint64_t> rep_hash;
    std::vector<Acc> out_accs;
    // Position of the current group in the lists laid end to end, which is also how hashes and
    // accs must be ordered. With lists {3, 7} and {2}, e = 2 is group 2 of the second worker, and
    // its accumulators start at 2 * stride.
    uint64_t e = 0;
    if (accs.size() < n * stride || hashes.size() < n) stop("stride matches row count");
    for (uint64_t w = 0; w < nw; ++w) {
        for (uint64_t l : lists[w]) {
            const uint64_t h = hashes[e];
            for (uint64_t pos = h & mask;; pos = (pos + 1) & mask) {
                const uint32_t s = slots[pos];
                if (s == 0) {
                    slots[pos] = uint32_t(reps.size() + 1);
                    reps.push_back({w, l});
                    rep_hash.push_back(h);
                    // The first worker to bring a key hands over its accumulators. They land at
                    // the group's index in reps times stride, where later merges look for them.
                    for (uint64_t j = 0; j < stride; ++j) out_accs.push_back(std::move(accs[e * stride + j]));
                    break;
                }
                const uint64_t g = s - 1;
                // Moves on to the next slot through the loop's own step, as does a failed key
                // comparison.
                if (rep_hash[g] != h) continue;
                const auto [rw, rl] = reps[g];
                bool eq = true;
                for (uint64_t k = 0; k < nk && eq; ++k) {
                    if (k >= kl[rw].size() || k >= kl[w].size()) [[unlikely]]
                        stop_unreachable("key column kind is fixed across workers");
                    if (kl[rw][k].tag != kl[w][k].tag) [[unlikely]]
                        stop_unreachable("key column kind is fixed across workers");
                    eq = lane_eq(kl[rw][k], rl, kl[w][k], l);
                }
                if (!eq) continue;
                // A key seen before adds no group; its accumulators are folded into those of the
                // first occurrence.
                for (uint64_t j = 0; j < stride; ++j) out_accs[g * stride + j].merge(std::move(accs[e * stride + j]));
                break;
            }
            ++e;
        }
    }
    accs.clear();
    std::vector<CellRef> out;
    for (uint64_t k = 0; k < nk; ++k) {
        KeyStore store = key_store_for((*worker_keys[uint64_t(first_keyed)])[k]->kind_enum());
        // Keys are copied in the order of reps, which matches out_accs, so row g of each column
        // belongs to the same group as its aggregates.
        for (const auto& [w, l] : reps) {
            if (l >= kl[w][k].n) [[unlikely]]
                stop_index(kl[w][k].n, l);
            store.push(kl[w][k], l);
        }
        out.push_back(key_store_finish(store));
    }
    finish_accs_into(out, out_accs, aggs);
    return out;
}

}  // namespace part_detail

}  // namespace dravik
