// Per-key sort codes, byte planning and packing, and the radix sort.
#include "exec/sortcodes.h"

#include <bit>
#include <cstring>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "pipeline/vector.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

constexpr uint64_t SIGN = 0x8000000000000000ull;

[[noreturn]] void slice_end_failure(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}

inline uint64_t float_code(double v) {
    uint64_t x = std::bit_cast<uint64_t>(v);
    return (x & SIGN) ? ~x : (x | SIGN);
}

// Shared tail of the Bool, Int-like and Float paths.
void finish_validity(KeyCodes& k) {
    bool all = true;
    for (uint8_t v : k.validity) all &= v != 0;
    if (all) {
        k.validity.clear();
        return;
    }
    for (size_t i = 0; i < k.codes.size(); ++i)
        if (!k.validity[i]) k.codes[i] = 0;
}

void append_mask_validity(const uint8_t* mask, uint64_t lanes, std::vector<uint8_t>& out) {
    if (mask) mask_to_bytes(mask, MASK_BYTES, lanes, out);
    else out.insert(out.end(), lanes, 1);
}

void int_codes(const CellRef& column, KeyCodes& k) {
    std::vector<Leaf> leaves;
    vector_leaves(column.get(), leaves);
    NarrowInts narrow;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        const Cell* c = leaf.tag == LeafTag::Cell ? leaf.cell() : nullptr;
        if (c) (void)encoding_from_byte(c->encoding);  // a corrupt encoding byte stops here
        if (c && c->enc() == Encoding::Rle) {
            RleRuns runs = rle_runs(c);
            uint64_t start = k.codes.size();
            for (size_t j = 0; j < runs.values.size(); ++j) {
                uint64_t until = start + runs.ends[j];
                uint64_t code = uint64_t(runs.values[j]) ^ SIGN;
                while (k.codes.size() < until) k.codes.push_back(code);
            }
            DV_ASSERT(k.codes.size() == start + leaf.lanes);
            append_mask_validity(block_mask(c), leaf.lanes, k.validity);
            continue;
        }
        if (c && c->enc() == Encoding::Delta) {
            if (c->payload_len < DELTA_HEADER) slice_end_failure(DELTA_HEADER, c->payload_len);
            DeltaView h = delta_view(c);
            k.codes.push_back(uint64_t(h.first) ^ SIGN);
            int64_t running = h.first;
            DeltaSortCodeState st{&running, &h.min_delta, &k.codes};
            unpack_chunks_sort_codes_delta(h.codes, h.codes_len, h.width, leaf.lanes - 1, st);
            k.validity.insert(k.validity.end(), leaf.lanes, 1);
            continue;
        }
        auto [width, nulls] = leaf_into_int_narrow(leaf, leaf.lanes, narrow, mask);
        const uint64_t base = uint64_t(narrow.base);
        auto push = [&](const auto& vals) {
            for (uint64_t i = 0; i < leaf.lanes; ++i) k.codes.push_back((base + uint64_t(vals[i])) ^ SIGN);
        };
        switch (width) {
            case NarrowWidth::U8: push(narrow.codes8); break;
            case NarrowWidth::U16: push(narrow.codes16); break;
            case NarrowWidth::U32: push(narrow.codes32); break;
            case NarrowWidth::I64: push(narrow.values64); break;
        }
        append_mask_validity(nulls ? mask.data() : nullptr, leaf.lanes, k.validity);
    }
}

// Text keys: Constant (short, no zero byte), Sym8 and Sym8For blocks only.
bool str_codes(const CellRef& column, KeyCodes& k) {
    std::vector<const Cell*> blocks;
    if (column->enc() == Encoding::Directory)
        for (const Cell* b : column->children()) blocks.push_back(b);
    else if (column->lanes > 0)
        blocks.push_back(column.get());
    bool have_validity = false;
    for (const Cell* b : blocks) {
        CellRef hold = CellRef::retain(const_cast<Cell*>(b));
        const uint64_t lanes = b->lanes;
        const uint64_t at = k.codes.size();
        switch (encoding_from_byte(b->encoding)) {
            case Encoding::Constant: {
                if (b->payload_len < b->child) slice_end_failure(b->child, b->payload_len);
                auto sym = pack_sym8({reinterpret_cast<const char*>(b->payload), size_t(b->child)});
                if (!sym) return false;
                k.codes.insert(k.codes.end(), lanes, *sym);
                break;
            }
            case Encoding::Sym8:
                if (b->payload_len < 8 * lanes) slice_end_failure(8 * lanes, b->payload_len);
                k.codes.resize(at + lanes);
                std::memcpy(k.codes.data() + at, b->payload, 8 * lanes);
                break;
            case Encoding::Sym8For: {
                if (b->payload_len < FOR_HEADER) slice_end_failure(FOR_HEADER, b->payload_len);
                ForView h = for_view(b);
                if (h.width == 0) {
                    k.codes.insert(k.codes.end(), lanes, h.base);
                } else {
                    uint64_t len = packed_len(lanes, h.width);
                    if (h.width <= 64 && FOR_HEADER + len > b->payload_len) slice_end_failure(FOR_HEADER + len, b->payload_len);
                    Sym8SortCodeEnv env{&k.codes, &h.base};
                    unpack_each_sort_codes(h.codes, len, h.width, lanes, env);
                }
                break;
            }
            default: return false;
        }
        const uint8_t* mask = block_mask(b);
        if (mask && !have_validity) {
            have_validity = true;
            k.validity.assign(at, 1);
        }
        if (have_validity) {
            append_mask_validity(mask, lanes, k.validity);
            for (uint64_t i = at; i < at + lanes; ++i) k.codes[i] &= uint64_t(0) - uint64_t(k.validity[i] != 0);
        }
    }
    return true;
}

}  // namespace

std::optional<KeyCodes> encode_key_codes(const CellRef& column, uint64_t n) {
    KeyCodes k;
    Kind kind = kind_from_byte(column->kind);
    switch (kind) {
        case Kind::Table: return std::nullopt;
        case Kind::Bool: {
            auto lanes = vector_into_bool(column.get());
            k.codes.reserve(lanes.values.size());
            for (uint8_t v : lanes.values) k.codes.push_back(v ? 1 : 0);
            k.validity = std::move(lanes.validity);
            finish_validity(k);
            break;
        }
        case Kind::Float: {
            auto lanes = vector_into_float(column.get());
            k.codes.reserve(lanes.values.size());
            for (double v : lanes.values) k.codes.push_back(float_code(v));
            k.validity = std::move(lanes.validity);
            finish_validity(k);
            break;
        }
        case Kind::Str:
            k.codes.reserve(n);
            if (!str_codes(column, k)) return std::nullopt;
            break;
        default:
            k.codes.reserve(n);
            k.validity.reserve(n);
            int_codes(column, k);
            finish_validity(k);
            break;
    }
    return k;
}

std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t n) {
    // Row numbers of the radix pairs are 32-bit: larger tables take the comparison sort.
    if (keys.empty() || n == 0 || n >= (uint64_t(1) << 32)) return std::nullopt;
    struct Planned {
        KeyCodes codes;
        std::vector<CodeByte> bytes;
        uint32_t width = 0;
        bool descending = false;
    };
    std::vector<Planned> plan;
    plan.reserve(keys.size());
    uint32_t total = 0;
    for (const SortCodeKey& key : keys) {
        auto codes = encode_key_codes(*key.column, n);
        if (!codes) return std::nullopt;
        Planned p;
        p.codes = std::move(*codes);
        p.descending = (key.descending & 1) != 0;
        if (p.codes.codes.size() < n || (!p.codes.validity.empty() && p.codes.validity.size() < n))
            stop("index out of bounds: the len is " + std::to_string(p.codes.codes.size()) + " but the index is " +
                 std::to_string(n - 1));
        // Which byte values occur at each position, all positions in one read.
        const uint64_t* c = p.codes.codes.data();
        uint64_t seen[8][4] = {};
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t x = c[i];
            for (int pos = 0; pos < 8; ++pos) {
                const uint32_t v = uint32_t(x >> (8 * pos)) & 0xFF;
                seen[pos][v >> 6] |= uint64_t(1) << (v & 63);
            }
        }
        for (int pos = 7; pos >= 0; --pos) {
            uint32_t count = 0;
            CodeByte cb;
            cb.index = uint32_t(pos);
            for (int v = 0; v < 256; ++v)
                if ((seen[pos][v >> 6] >> (v & 63)) & 1) cb.rank[v] = uint8_t(count++);
            if (count <= 1) continue;
            cb.bits = 32 - uint32_t(std::countl_zero(count - 1));
            p.width += cb.bits;
            p.bytes.push_back(cb);
        }
        if (!p.codes.validity.empty()) p.width += 1;
        total += p.width;
        if (total > 64) return std::nullopt;
        plan.push_back(std::move(p));
    }
    if (total == 0) return std::nullopt;
    SortCodes out;
    out.bits = total;
    out.codes.assign(n, 0);
    uint32_t remaining = total;
    for (const Planned& p : plan) {
        const uint32_t B = p.width;
        const uint32_t shift = remaining - B;
        remaining -= B;
        if (B == 0) continue;
        const uint64_t field_mask = width_mask(B);
        const uint64_t* c = p.codes.codes.data();
        const uint8_t* valid = p.codes.validity.empty() ? nullptr : p.codes.validity.data();
        for (uint64_t g = 0; g < n; ++g) {
            uint64_t j = valid ? uint64_t(valid[g] != 0) : 0;
            for (const CodeByte& cb : p.bytes) j = (j << cb.bits) | cb.rank[(c[g] >> (8 * cb.index)) & 0xFF];
            if (p.descending) j = ~j & field_mask;
            out.codes[g] |= j << shift;
        }
    }
    return out;
}

KernelResult<RadixOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryCtx& ctx) {
    struct Pair {
        uint64_t code;
        uint32_t row;
    };
    const uint64_t n = codes.size();
    DV_ASSERT(n < (uint64_t(1) << 32));
    std::vector<Pair> cur(n), next;
    for (uint64_t i = 0; i < n; ++i) cur[i] = Pair{codes[i], uint32_t(i)};
    const uint32_t passes = (bits + 7) / 8;
    if (passes > 0) {
        // Byte counts do not depend on the order, so all passes count in one read.
        std::vector<uint64_t> counts(256 * passes, 0);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t c = codes[i];
            for (uint32_t o = 0; o < passes; ++o) ++counts[256 * o + ((c >> (8 * o)) & 0xFF)];
        }
        next.resize(n);
        for (uint32_t o = 0; o < passes; ++o) {
            if (ctx.is_cancelled()) return fail(KernelError::cancelled());
            uint64_t* cnt = counts.data() + 256 * o;
            bool trivial = false;
            for (int v = 0; v < 256; ++v) trivial |= cnt[v] == n;
            if (trivial) continue;
            uint64_t sum = 0;
            for (int v = 0; v < 256; ++v) {
                uint64_t t = cnt[v];
                cnt[v] = sum;
                sum += t;
            }
            const uint32_t shift = 8 * o;
            for (uint64_t i = 0; i < n; ++i) next[cnt[(cur[i].code >> shift) & 0xFF]++] = cur[i];
            cur.swap(next);
        }
    }
    RadixOrder out;
    out.distinct = n == 0 ? 0 : 1;
    for (uint64_t i = 1; i < n; ++i) out.distinct += cur[i].code != cur[i - 1].code;
    out.order.resize(n);
    for (uint64_t i = 0; i < n; ++i) out.order[i] = cur[i].row;
    return out;
}

// ---- walker instances ----

void unpack_chunks_sort_codes_delta(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                    DeltaSortCodeState& st) {
    if (w > 64) walk_width_failure();
    int64_t& running = *st.running;
    const uint64_t md = uint64_t(*st.min_delta);
    std::vector<uint64_t>& out = *st.codes;
    unpack_chunks(codes, byte_len, w, n, [&](std::span<const uint64_t> chunk) {
        uint64_t r = uint64_t(running);
        for (uint64_t c : chunk) {
            r += md + c;
            out.push_back(r ^ SIGN);
        }
        running = int64_t(r);
    });
}

void unpack_each_sort_codes(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t lanes, Sym8SortCodeEnv& env) {
    std::vector<uint64_t>& out = *env.values;
    const uint64_t base = *env.base;
    unpack_each(codes, byte_len, w, lanes, [&](uint64_t code) { out.push_back(base + code); });
}

}  // namespace dravik
