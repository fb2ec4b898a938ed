// Global-dictionary comparison through the dictionary-operation cache.
#include "kernels/compare_gdict.h"

#include <atomic>

#include "blocks/layout.h"
#include "kernels/chunks.h"
#include "kernels/compare_text.h"
#include "pipeline/dictops.h"
#include "runtime/host.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

// Compares a GlobalDict block with a constant string by testing each dictionary entry once and
// then only mapping codes to result bytes. cmp_global_dict checks both operands, gets the
// per-entry table from the cache or has dict_cmp_table build it, and hands it to
// global_dict_lookup, which picks the lookup by code width. dict_block_lookup does the same
// mapping for Dict blocks with a table its caller supplies. The state shared between calls here is
// one atomic counter of entry comparisons.
std::atomic<uint64_t> g_table_compares{0};

// The largest code is found first (a loop that vectorises), so the lookups
// run without a test per lane; a code beyond the table stops at the first one.
template <class T>
[[DV_ISA_VECTORISE]] std::vector<uint8_t> lookup_codes(std::span<const T> codes, std::span<const uint8_t> table) {
    const uint64_t n = table.size(), k = codes.size();
    const T* __restrict c = codes.data();
    T top = 0;
    for (uint64_t i = 0; i < k; ++i) top = c[i] > top ? c[i] : top;
    // The maximum only shows that some code is too large, so a second scan finds which one to
    // report: with 3 table entries and codes 1, 5, 7, top is 7 but the stop names 5.
    if (k && top >= n) [[unlikely]]
        for (uint64_t i = 0; i < k; ++i)
            if (c[i] >= n) stop_index(n, c[i]);
    std::vector<uint8_t> out(k);
    const uint8_t* __restrict t = table.data();
    uint8_t* __restrict o = out.data();
    for (uint64_t i = 0; i < k; ++i) o[i] = t[c[i]];
    return out;
}

}  // namespace

// The string goes last and unescaped, so a colon inside it cannot shift the fields before it. The
// dictionary is not part of the key; it is passed to the cache beside it.
std::string cmp_cache_key(CmpOp op, std::string_view s) {
    std::string key = "cmp:";
    key.append(cmp_op_name(op));
    key.push_back(':');
    key.append(s);
    return key;
}

uint64_t dict_cmp_table_compares() { return g_table_compares.load(std::memory_order_relaxed); }

DictOpValue dict_cmp_table(const Cell* dict, CmpOp op, std::string_view s) {
    StrViewsRc v = cached_str_views(dict);
    if (v->validity.size() != v->views.size()) stop_index(v->validity.size(), v->views.size());
    DictOpValue::Flags f;
    f.flags.resize(v->views.size());
    uint64_t compares = 0;
    for (size_t e = 0; e < f.flags.size(); ++e) {
        const View& view = v->views[e];
        // Skipped entries keep the 0 that resize gave them, for Ne as well, so a null entry never
        // counts as a match.
        if (!(v->validity[e] & 1) || (!view.is_inline() && view.address() == nullptr)) continue;
        f.flags[e] = bytes_cmp_op(op, view.bytes(), s);
        ++compares;
    }
    // One addition per table keeps the loop free of atomics; relaxed order is enough because no
    // other data depends on the count.
    g_table_compares.fetch_add(compares, std::memory_order_relaxed);
    return DictOpValue{std::move(f)};
}

std::vector<uint8_t> lookup_codes_u8(std::span<const uint8_t> codes, std::span<const uint8_t> table) {
    return lookup_codes(codes, table);
}
std::vector<uint8_t> lookup_codes_u16(std::span<const uint16_t> codes, std::span<const uint8_t> table) {
    return lookup_codes(codes, table);
}
std::vector<uint8_t> lookup_codes_u32(std::span<const uint32_t> codes, std::span<const uint8_t> table) {
    return lookup_codes(codes, table);
}

std::vector<uint8_t> global_dict_lookup(const Cell* block, uint64_t lanes, std::span<const uint8_t> table) {
    const uint32_t cw = global_dict_block_code_width(block);
    if (payload_body_len(block) < lanes * cw) stop_index(payload_body_len(block), lanes * cw);
    // Payloads are at least 64-byte aligned, so the codes can be read in place.
    switch (cw) {
        case 1: return lookup_codes_u8({block->payload, lanes}, table);
        case 2: return lookup_codes_u16({reinterpret_cast<const uint16_t*>(block->payload), lanes}, table);
        default: return lookup_codes_u32({reinterpret_cast<const uint32_t*>(block->payload), lanes}, table);
    }
}

void dict_block_lookup(const Cell* block, uint64_t lanes, std::span<const uint8_t> per_entry,
                       std::vector<uint8_t>& out) {
    const uint32_t cw = dict_code_width(block->child_cell()->lanes);
    if (payload_body_len(block) < lanes * cw) stop_index(payload_body_len(block), lanes * cw);
    out.resize(lanes);
    for (uint64_t j = 0; j < lanes; ++j) {
        const uint32_t code = load_code(block->payload, cw, j);
        // Null lanes are looked up too, so their codes must also lie within the table.
        if (code >= per_entry.size()) stop_index(per_entry.size(), code);
        out[j] = per_entry[code];
    }
}

CellRef cmp_global_dict(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes) {
    if (left.tag != LeafTag::Cell || encoding_from_byte(left.cell()->encoding) != Encoding::GlobalDict) return {};
    CmpOperand rhs = cmp_operand_constant(right);
    if (!rhs.is_constant()) return {};
    const Cell* block = left.cell();
    const Cell* dict = block->child_cell();
    if (!dict) return {};
    // The inner scope drops the table reference before the result is built; values holds its own
    // bytes.
    std::vector<uint8_t> values;
    {
        DictOpValueRc table = dict_cache_get_or_compute(dict, cmp_cache_key(op, rhs.bytes),
                                                        [&] { return dict_cmp_table(dict, op, rhs.bytes); });
        values = global_dict_lookup(block, lanes, expect_dict_bytes(*table));
    }
    ChunkList list(Kind::Bool);
    chunks_push_bool_block_mask(list, values, block);
    return chunks_finish(std::move(list));
}

}  // namespace dravik
