// The flat text-key join: the build table, the probe kernel reading probe
// strings where they lie, and the driver handing the ranges to the fused
// probe-and-gather stage.
#include "exec/join/text_flat.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitpack/walk.h"
#include "blocks/hash.h"
#include "blocks/layout.h"
#include "exec/join/runs_drivers.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The little-endian word of n <= 8 bytes at p, zero above them, reading only those bytes.
inline uint64_t load_short(const uint8_t* p, uint64_t n) {
    if (n >= 4) {
        const uint64_t lo = load_le<uint32_t>(p), hi = load_le<uint32_t>(p + n - 4);
        return lo | (hi << (8 * (n - 4)));
    }
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) w |= uint64_t(p[i]) << (8 * i);
    return w;
}

// text_key_hash's body, inlined into the probe's candidate pass.
[[gnu::always_inline]] inline uint64_t text_key_hash_body(const uint8_t* p, uint64_t n) {
    uint64_t a, b = 0;
    if (n <= 8) {
        a = load_short(p, n);
    } else if (n <= 16) {
        a = load_le<uint64_t>(p);
        b = load_le<uint64_t>(p + n - 8) >> (8 * (16 - n));
    } else {
        return hash_finish(str_hash({reinterpret_cast<const char*>(p), n}) ^ n);
    }
    return hash_finish((a * HASH_MUL) ^ std::rotl((b + n) * HASH_FINISH_MUL, 29));
}

}  // namespace

uint64_t text_key_hash(const uint8_t* p, uint64_t n) { return text_key_hash_body(p, n); }

uint32_t FlatTextTable::find(std::string_view s, uint64_t h) const {
    for (uint64_t j = h >> slot_shift;; j = (j + 1) & mask) {
        const Slot& sl = slots[j];
        if (sl.head == CHAIN_END) return CHAIN_END;
        if (sl.hash == h) {
            if (sl.key >= keys.size()) [[unlikely]]
                join_table_index_stop();
            if (keys[sl.key] == s) return sl.head;
        }
    }
}

std::optional<FlatTextTable> flat_text_table(const CellRef& build_key) {
    if (build_key->lanes > FLAT_MAX_ENTRIES) return std::nullopt;
    FlatTextTable t;
    t.build = build_str_views(build_key);
    const StrViews& v = t.build;
    const uint64_t n = std::min(v.views.size(), v.validity.size());
    if (n != build_key->lanes) stop_assert("a column's views cover its lanes");
    flat_table_shape(t, n);
    for (uint64_t r = 0; r < n; ++r) {
        if (!(v.validity[r] & 1)) continue;
        const View& view = v.views[r];
        if (!view.is_inline() && view.address() == nullptr) continue;  // read as null, as gathers do
        const std::string_view s = view.bytes();
        const uint64_t h = text_key_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        key_filter_add(t.filter, t.filter_shift, h);
        uint64_t j = h >> t.slot_shift;
        for (;; j = (j + 1) & t.mask) {
            const FlatTextTable::Slot& sl = t.slots[j];
            if (sl.head == CHAIN_END || (sl.hash == h && t.keys[sl.key] == s)) break;
        }
        FlatTextTable::Slot& sl = t.slots[j];
        if (sl.head == CHAIN_END) {
            sl.hash = h;
            sl.key = uint32_t(t.keys.size());
            t.keys.push_back(s);
        }
        t.prev.push_back(sl.head);
        sl.head = uint32_t(t.rows.size());
        t.rows.push_back(uint32_t(r));
    }
    return t;
}

namespace {

// Hashes a window's texts once and lists the valid rows whose hash the
// key filter (of word h >> fs) may hold, in row order; returns
// their count. One body, compiled for the baseline and with the BMI2 shifts
// (the hash's and the filter's shifts by a register are then one instruction
// instead of three).
[[gnu::always_inline]] inline uint64_t text_candidates_body(const uint64_t* __restrict filter, unsigned fs,
                                                            const std::string_view* s, const uint8_t* ok, uint64_t n,
                                                            uint64_t* __restrict hashes, uint32_t* __restrict cand) {
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t h = text_key_hash_body(reinterpret_cast<const uint8_t*>(s[i].data()), s[i].size());
        hashes[i] = h;
        cand[k] = uint32_t(i);
        k += key_filter_pass(filter, fs, h) & ok[i] & 1;
    }
    return k;
}

uint64_t text_candidates_base(const uint64_t* filter, unsigned fs, const std::string_view* s, const uint8_t* ok,
                              uint64_t n, uint64_t* hashes, uint32_t* cand) {
    return text_candidates_body(filter, fs, s, ok, n, hashes, cand);
}

[[gnu::target("bmi2")]] uint64_t text_candidates_bmi2(const uint64_t* filter, unsigned fs, const std::string_view* s,
                                                       const uint8_t* ok, uint64_t n, uint64_t* hashes,
                                                       uint32_t* cand) {
    return text_candidates_body(filter, fs, s, ok, n, hashes, cand);
}

// The BMI2 copy runs with the AVX2 copies (so the baseline test switch
// reaches it) on processors that have BMI2.
uint64_t text_candidates(const FlatTextTable& t, const std::string_view* s, const uint8_t* ok, uint64_t n,
                         uint64_t* hashes, uint32_t* cand) {
    static const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (n > BLOCK_LANES) [[unlikely]]
        join_table_index_stop();
    check_hash_filter(t.filter, t.filter_shift);
    if (bmi2 && active_isa() != Isa::Base)
        return text_candidates_bmi2(t.filter.data(), t.filter_shift, s, ok, n, hashes, cand);
    return text_candidates_base(t.filter.data(), t.filter_shift, s, ok, n, hashes, cand);
}

// The inline text hash of a view of n <= VIEW_INLINE bytes, from the view's
// own sixteen bytes: text_key_hash_body's value, whatever bytes pad the view.
[[gnu::always_inline]] inline uint64_t inline_view_hash(const uint8_t* sv, uint64_t n) {
    const uint64_t ma = n >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
    const uint64_t mb = (uint64_t(1) << (8 * (n > 8 ? n - 8 : 0))) - 1;
    const uint64_t a = load_le<uint64_t>(sv + 4) & ma, b = uint64_t(load_le<uint32_t>(sv + 12)) & mb;
    return hash_finish((a * HASH_MUL) ^ std::rotl((b + n) * HASH_FINISH_MUL, 29));
}

// A Views block's lanes i0..i0+m read where they lie.
struct ViewsLanes {
    const uint8_t* payload = nullptr;
    uint64_t payload_len = 0, heap_at = 0;
    const uint8_t* mask = nullptr;  // null: every lane valid
    uint64_t i0 = 0, m = 0;
    // The bytes of a lane of more than VIEW_INLINE bytes, checked against the payload.
    const uint8_t* heap_bytes(const uint8_t* sv, uint64_t n) const {
        const uint64_t at = heap_at + load_le<uint64_t>(sv + 8);
        if (at < heap_at || at > payload_len || n > payload_len - at) [[unlikely]]
            join_table_index_stop();
        return payload + at;
    }
    std::string_view bytes(uint64_t i) const {
        const uint8_t* sv = payload + VIEW_BYTES * (i0 + i);
        const uint32_t n = load_le<uint32_t>(sv);
        const uint8_t* p = n <= VIEW_INLINE ? sv + 4 : heap_bytes(sv, n);
        return {reinterpret_cast<const char*>(p), n};
    }
};

// text_candidates over a Views block's lanes without their string views:
// each lane is hashed from its view (inline bytes) or its heap bytes, and
// the candidates' hashes go to ch[0..k).
template <bool Masked>
[[gnu::always_inline]] inline uint64_t views_candidates_body(const uint64_t* __restrict filter, unsigned fs,
                                                             const ViewsLanes& v, uint32_t* __restrict cand,
                                                             uint64_t* __restrict ch) {
    const uint8_t* sv0 = v.payload + VIEW_BYTES * v.i0;
    uint64_t k = 0;
    for (uint64_t i = 0; i < v.m; ++i) {
        const uint8_t* sv = sv0 + VIEW_BYTES * i;
        const uint64_t n = load_le<uint32_t>(sv);
        const uint64_t ok = Masked ? uint64_t(mask_lane(v.mask, v.i0 + i)) : 1;
        uint64_t h;
        if (n <= VIEW_INLINE) [[likely]] {
            h = inline_view_hash(sv, n);
        } else {
            if (!ok) continue;
            h = text_key_hash_body(v.heap_bytes(sv, n), n);
        }
        cand[k] = uint32_t(i);
        ch[k] = h;
        k += key_filter_pass(filter, fs, h) & ok;
    }
    return k;
}

uint64_t views_candidates_base(const uint64_t* filter, unsigned fs, const ViewsLanes& v, uint32_t* cand,
                               uint64_t* ch) {
    return v.mask ? views_candidates_body<true>(filter, fs, v, cand, ch)
                  : views_candidates_body<false>(filter, fs, v, cand, ch);
}

[[gnu::target("bmi2")]] uint64_t views_candidates_bmi2(const uint64_t* filter, unsigned fs, const ViewsLanes& v,
                                                        uint32_t* cand, uint64_t* ch) {
    return v.mask ? views_candidates_body<true>(filter, fs, v, cand, ch)
                  : views_candidates_body<false>(filter, fs, v, cand, ch);
}

uint64_t views_candidates(const FlatTextTable& t, const ViewsLanes& v, uint32_t* cand, uint64_t* ch) {
    static const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (v.m > BLOCK_LANES) [[unlikely]]
        join_table_index_stop();
    check_hash_filter(t.filter, t.filter_shift);
    if (bmi2 && active_isa() != Isa::Base) return views_candidates_bmi2(t.filter.data(), t.filter_shift, v, cand, ch);
    return views_candidates_base(t.filter.data(), t.filter_shift, v, cand, ch);
}

// Calls f(r0, n, k, cand, hashes, bytes) over windows of probe rows [start,
// end), no window crossing a leaf: cand[0..k) are the window's rows (from
// r0) whose text is valid and may be held by the table's filter, in row
// order, hashes[j] and bytes[j] the hash and text of row cand[j]. Texts are
// read where they lie in a Sym8 or Views block, else from the leaf's
// decoded views.
template <class F>
void for_each_text_candidates(const FlatTextTable& t, std::span<const Leaf> leaves, uint64_t start, uint64_t end,
                              F&& f) {
    auto it = std::upper_bound(leaves.begin(), leaves.end(), start,
                               [](uint64_t s, const Leaf& l) { return s < l.offset + l.lanes; });
    std::string_view bytes[BLOCK_LANES];
    uint8_t valid[BLOCK_LANES];
    uint64_t syms[BLOCK_LANES];
    uint64_t hashes[BLOCK_LANES];
    uint32_t cand[BLOCK_LANES];
    // The candidates of the window's texts in bytes/valid; their hashes and
    // texts are moved down to the candidates' places (cand[j] >= j).
    auto listed = [&](uint64_t a, uint64_t m) {
        const uint64_t k = text_candidates(t, bytes, valid, m, hashes, cand);
        for (uint64_t j = 0; j < k; ++j) hashes[j] = hashes[cand[j]], bytes[j] = bytes[cand[j]];
        f(a, m, k, cand, hashes, bytes);
    };
    for (size_t li = size_t(it - leaves.begin()); li < leaves.size() && leaves[li].offset < end; ++li) {
        const Leaf& l = leaves[li];
        if (l.lanes > BLOCK_LANES) [[unlikely]]
            join_table_index_stop();
        const uint64_t a = std::max(start, l.offset), b = std::min(end, l.offset + l.lanes);
        if (a >= b) continue;
        const uint64_t i0 = a - l.offset, m = b - a;
        const Cell* c = l.tag == LeafTag::Cell ? l.cell() : nullptr;
        const Encoding e = c ? c->enc() : Encoding::Plain;
        if (c && l.lanes <= c->lanes && e == Encoding::Sym8 && c->payload_len >= 8 * c->lanes) {
            const uint8_t* mask = block_mask(c);
            for (uint64_t i = 0; i < m; ++i) {
                const uint64_t sym = load_le<uint64_t>(c->payload + 8 * (i0 + i));
                syms[i] = __builtin_bswap64(sym);
                bytes[i] = {reinterpret_cast<const char*>(&syms[i]), sym8_len(sym)};
                valid[i] = mask ? uint8_t(mask_lane(mask, i0 + i)) : 1;
            }
            listed(a, m);
        } else if (c && l.lanes <= c->lanes && e == Encoding::Views && c->payload_len >= VIEW_BYTES * c->lanes) {
            const ViewsLanes v{c->payload, c->payload_len, VIEW_BYTES * c->lanes, block_mask(c), i0, m};
            const uint64_t k = views_candidates(t, v, cand, hashes);
            for (uint64_t j = 0; j < k; ++j) bytes[j] = v.bytes(cand[j]);
            f(a, m, k, cand, hashes, bytes);
        } else {
            const StrViews v = leaf_into_str_views(l, l.lanes);
            if (v.views.size() < l.lanes || v.validity.size() < l.lanes) [[unlikely]]
                join_table_index_stop();
            for (uint64_t i = 0; i < m; ++i) {
                const View& view = v.views[i0 + i];
                valid[i] = uint8_t((v.validity[i0 + i] & 1) && (view.is_inline() || view.address() != nullptr));
                bytes[i] = valid[i] ? view.bytes() : std::string_view();
            }
            listed(a, m);  // before the decoded views go
        }
    }
}

}  // namespace

JoinIndices text_flat_probe_chunk(const TextProbeCtx& c, uint64_t start, uint64_t end) {
    JoinIndices out;
    if (!c.table) join_table_index_stop();
    const FlatTextTable& t = *c.table;
    const bool left = c.kind == 1;
    if (left) out.probe.reserve(end - start), out.build.reserve(end - start);
    const uint64_t nentries = t.rows.size();
    auto emit_key = [&](uint64_t p, uint32_t e) {
        for (; e != CHAIN_END; e = t.prev[e]) {
            if (e >= nentries) [[unlikely]]
                join_table_index_stop();
            out.emit(p, t.rows[e]);
        }
    };
    uint32_t found[BLOCK_LANES];
    for_each_text_candidates(t, c.leaves, start, end,
                             [&](uint64_t r0, uint64_t n, uint64_t k, const uint32_t* cand, const uint64_t* h,
                                 const std::string_view* s) {
                                 if (!left) {
                                     for (uint64_t j = 0; j < k; ++j) emit_key(r0 + cand[j], t.find(s[j], h[j]));
                                     return;
                                 }
                                 for (uint64_t j = 0; j < k; ++j) found[j] = t.find(s[j], h[j]);
                                 if (left_window_in_place(out, r0, n, cand, found, k, t.rows, t.prev)) return;
                                 // The rows between candidates are absent, appended a run at a time.
                                 uint64_t from = 0;
                                 for (uint64_t j = 0; j < k; ++j) {
                                     const uint64_t i = cand[j];
                                     out.emit_absent_run(r0 + from, i - from);
                                     if (found[j] == CHAIN_END) out.emit_absent(r0 + i);
                                     else emit_key(r0 + i, found[j]);
                                     from = i + 1;
                                 }
                                 out.emit_absent_run(r0 + from, n - from);
                             });
    return out;
}

std::vector<uint64_t> text_flat_kept_chunk(const TextProbeCtx& c, uint64_t start, uint64_t end, bool semi) {
    if (!c.table) join_table_index_stop();
    const FlatTextTable& t = *c.table;
    std::vector<uint64_t> out;
    for_each_text_candidates(t, c.leaves, start, end,
                             [&](uint64_t r0, uint64_t n, uint64_t k, const uint32_t* cand, const uint64_t* h,
                                 const std::string_view* s) {
                                 // Only the candidates are visited: a semi join keeps the ones
                                 // found, an anti join the runs between them and the ones not found.
                                 uint64_t from = 0;
                                 for (uint64_t j = 0; j < k; ++j) {
                                     const uint64_t i = cand[j];
                                     const bool hit = t.find(s[j], h[j]) != CHAIN_END;
                                     if (!semi)
                                         for (uint64_t x = from; x < i; ++x) out.push_back(r0 + x);
                                     if (hit == semi) out.push_back(r0 + i);
                                     from = i + 1;
                                 }
                                 if (!semi)
                                     for (uint64_t x = from; x < n; ++x) out.push_back(r0 + x);
                             });
    return out;
}

std::vector<Leaf> text_probe_leaves(const CellRef& key) {
    std::vector<Leaf> leaves;
    vector_leaves(key.get(), leaves);
    uint64_t covered = 0;
    for (const Leaf& l : leaves) {
        if (l.offset != covered) stop_assert("a column's leaves hold its lanes in order");
        covered += l.lanes;
    }
    if (covered != key->lanes) stop_assert("a column's leaves hold its lanes in order");
    return leaves;
}

std::optional<Result<std::vector<CellRef>>> join_text_flat(const CellRef& left_key, const CellRef& right_key,
                                                           JoinKind kind, std::span<const GatherDescriptor> out_cols,
                                                           QueryCtx& ctx, JoinMemory& mem) {
    if (kind != JoinKind::Inner && kind != JoinKind::Left) return std::nullopt;
    if (left_key->kind != uint8_t(Kind::Str) || right_key->kind != uint8_t(Kind::Str)) return std::nullopt;
    const uint64_t lrows = left_key->lanes, rrows = right_key->lanes;
    if (rrows > FLAT_MAX_ENTRIES || join_runs_swapped(kind, lrows, rrows)) return std::nullopt;
    std::optional<FlatTextTable> t = flat_text_table(right_key);
    if (!t) return std::nullopt;
    if (ctx.is_cancelled()) return Result<std::vector<CellRef>>(fail(EngineError::cancelled()));
    const std::vector<Leaf> leaves = text_probe_leaves(left_key);
    const TextProbeCtx pc{leaves, &*t, uint8_t(kind)};
    return fused_probe_gather_text_flat(out_cols, lrows, ctx, pc, mem);
}

}  // namespace dravik
