// Membership sets and the membership kernel.
#include "kernels/isin.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "kernels/chunks.h"
#include "kernels/compare_gdict.h"
#include "kernels/isin_walk.h"
#include "pipeline/dictops.h"
#include "scratch/leaf_str_visit.h"
#include "strviews/strviews.h"

namespace dravik {

// Called once per unpacked lane of a Sym8For block. The answer is appended and the lane number
// ignored, so the output list must start empty and the lanes must arrive in order for position i
// to belong to lane i.
void is_in_symbol_value(IsInSymbolState& s, uint64_t, uint64_t symbol) {
    s.out->push_back(s.set->contains_symbol(symbol));
}

DV_ISIN_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

bool StrSet::contains_symbol(uint64_t v) const {
    // Short lists are scanned to the end without an early exit, which keeps the loop free of a
    // branch per member; longer ones go to the hash set. Both hold the same symbols, so the choice
    // affects only speed.
    if (symbols.size() <= IS_IN_INLINE_VALUES) {
        bool hit = false;
        for (uint64_t s : symbols) hit |= s == v;
        return hit;
    }
    return symbol_set.contains(v);
}

// Builds a key that depends on the distinct members alone: sorting and removing duplicates makes
// list order and repeats irrelevant. The length before each member keeps text containing '|' or
// ':' from imitating another set. For example, b, a, b gives "isin:2|1:a|1:b".
std::string is_in_cache_key(std::vector<std::string_view> members) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    std::string key = "isin:" + std::to_string(members.size());
    for (std::string_view m : members) {
        key.push_back('|');
        key += std::to_string(m.size());
        key.push_back(':');
        key.append(m);
    }
    return key;
}

// Searches for a multiplier that sends every member to its own slot, so a lookup needs a single
// probe. It tries 32 multipliers per table size, then doubles the table, up to 128 slots. Three
// members start at 8 slots (bit_width 2, plus 1); from 64 members on the first size is already too
// large and there is no table. The fixed seed makes the result repeatable for the same members in
// the same order.
std::optional<SmallIntTable> small_int_table(const uint64_t* members, uint64_t k) {
    if (k == 0) return std::nullopt;
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (uint32_t bits = uint32_t(std::bit_width(k)) + 1; bits <= 7; ++bits) {
        for (int attempt = 0; attempt < 32; ++attempt) {
            // splitmix64 steps: odd multipliers with well-mixed high bits.
            seed += 0x9e3779b97f4a7c15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            SmallIntTable t;
            t.mul = (z ^ (z >> 31)) | 1;
            t.shift = 64 - bits;
            bool taken[128] = {};
            bool clash = false;
            for (uint64_t j = 0; j < k && !clash; ++j) {
                const uint64_t h = t.slot_of(members[j]);
                // Only a different member in the same slot is a clash; a repeated member lands on
                // itself and is accepted.
                clash = taken[h] && t.slots[h] != members[j];
                taken[h] = true;
                t.slots[h] = members[j];
            }
            if (clash) continue;
            // Unused slots repeat a real member, so no slot ever holds a value outside the set.
            // With a placeholder such as 0, looking up 0 could match an unused slot although 0 is
            // not a member.
            const uint64_t filler = members[0];
            for (uint64_t h = 0; h < (uint64_t(1) << bits); ++h)
                if (!taken[h]) t.slots[h] = filler;
            return t;
        }
    }
    return std::nullopt;
}

// The first literal fixes the variant and every later one must agree with it, or the call fails
// with Type; int-like literals may be mixed with each other. An empty list becomes an empty Str
// set, which is_in_kernel accepts for every column kind except Table.
KernelResult<IsInSetRc> is_in_set_new(std::span<const Literal> literals) {
    auto set = std::make_shared<IsInSet>();
    if (literals.empty()) {
        set->variant = IsInSet::Variant::Str;
        set->str.cache_key = is_in_cache_key({});
        return IsInSetRc(std::move(set));
    }
    using Tag = Literal::Tag;
    const Tag first = literals[0].tag();
    if (literals[0].is_int_like()) {
        set->variant = IsInSet::Variant::Int;
        for (const Literal& l : literals) {
            if (!l.is_int_like()) return fail(KernelError::type());
            set->values.insert(uint64_t(l.as_int()));
        }
        // The size is taken after insertion, so duplicates don't count against the limit. The
        // member list is filled even when no table can be found for it.
        if (set->values.size() <= SMALL_SET_SCAN) {
            set->values.for_each_value([&](uint64_t m) { set->small_members.push_back(m); });
            set->small_table = small_int_table(set->small_members.data(), set->small_members.size());
        }
    } else if (first == Tag::Float) {
        set->variant = IsInSet::Variant::Float;
        for (const Literal& l : literals) {
            if (l.tag() != Tag::Float) return fail(KernelError::type());
            // Floats are stored by bit pattern, under which 0.0 and -0.0 differ although they
            // compare equal. The kernel casts column values in the same way, and the two sides
            // must stay in step.
            set->values.insert(std::bit_cast<uint64_t>(l.as_float()));
        }
    } else if (first == Tag::Str) {
        set->variant = IsInSet::Variant::Str;
        StrSet& s = set->str;
        std::vector<std::string_view> members;
        for (const Literal& l : literals) {
            if (l.tag() != Tag::Str) return fail(KernelError::type());
            std::string_view text = l.as_str();
            // Text that does not pack into a symbol is kept in `strings` only, so the lookups on
            // symbol blocks never see it.
            if (auto sym = pack_sym8(text)) s.symbol_set.insert(*sym);
            if (!s.strings.contains(text)) {
                s.strings.insert(text);
                members.push_back(text);
            }
        }
        for (std::string_view m : members)
            if (auto sym = pack_sym8(m)) s.symbols.push_back(*sym);
        // Sorted and free of duplicates, so the size that contains_symbol checks counts distinct
        // symbols.
        std::sort(s.symbols.begin(), s.symbols.end());
        s.symbols.erase(std::unique(s.symbols.begin(), s.symbols.end()), s.symbols.end());
        s.cache_key = is_in_cache_key(std::move(members));
    } else {
        return fail(KernelError::type());
    }
    return IsInSetRc(std::move(set));
}

// Cuts flat value and validity bytes into blocks of BLOCK_LANES lanes, the last possibly shorter.
// Only bit 0 of a validity byte counts.
CellRef bool_column_from_bytes(std::span<const uint8_t> values, std::span<const uint8_t> validity) {
    ChunkList list(Kind::Bool);
    const uint64_t n = values.size();
    const uint64_t blocks = std::min((validity.size() + BLOCK_LANES - 1) / BLOCK_LANES, (n + BLOCK_LANES - 1) / BLOCK_LANES);
    alignas(64) uint8_t mask[MASK_BYTES];
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t start = k * BLOCK_LANES;
        const uint64_t end = std::min(n, start + BLOCK_LANES);
        bool all_valid = true;
        // A lane without a validity byte counts as null, here and when the mask is built below.
        for (uint64_t i = start; i < end; ++i) all_valid &= (i < validity.size() && (validity[i] & 1));
        std::span<const uint8_t> part = values.subspan(start, end - start);
        if (all_valid) {
            chunks_push_bool(list, part, nullptr);
            continue;
        }
        // The buffer is reused from block to block, so bits of an earlier block must be cleared
        // first. Lane 10 of a block then sets bit 2 of byte 1.
        std::memset(mask, 0, MASK_BYTES);
        for (uint64_t i = start; i < end; ++i)
            if (i < validity.size() && (validity[i] & 1)) mask[(i - start) >> 3] |= uint8_t(1u << ((i - start) & 7));
        chunks_push_bool(list, part, mask);
    }
    return chunks_finish(std::move(list));
}

// Tests each dictionary entry once, giving one flag per entry that blocks can look up by code.
// Entries that are skipped keep the 0 from the resize and so read as non-members.
DictOpValue dict_isin_table(const Cell* dict, const StrSet& set) {
    StrViewsRc v = cached_str_views(dict);
    DictOpValue::Flags f;
    f.flags.resize(v->views.size());
    const uint64_t n = std::min(v->views.size(), v->validity.size());
    for (uint64_t e = 0; e < n; ++e) {
        const View& view = v->views[e];
        // An entry that is null, or whose text lies outside the view but has no address, is passed
        // over before its bytes are read.
        if (!(v->validity[e] & 1) || (!view.is_inline() && view.address() == nullptr)) continue;
        f.flags[e] = set.contains_str(view.bytes());
    }
    return DictOpValue{std::move(f)};
}

namespace {

// Collects answers for leaves visited lane by lane. The caller must supply `values` already sized
// and zeroed and a mask of all ones: a null lane only clears its mask bit and leaves its value at
// 0.
struct IsInVisitor {
    const StrSet& set;
    std::vector<uint8_t>& values;
    uint8_t* mask;
    bool nulls = false;
    void on_str(uint64_t lane, const uint8_t* p, uint32_t len) {
        values[lane] = set.contains_str({reinterpret_cast<const char*>(p), len});
    }
    void on_null(uint64_t lane) {
        mask[lane >> 3] &= uint8_t(~(1u << (lane & 7)));
        nulls = true;
    }
};

// Appends one leaf's answers to `list`, doing as little string work as the encoding allows:
// dictionary blocks test entries rather than lanes, symbol blocks compare packed words, and
// everything else is visited as text. `values` and `scratch` are buffers shared between leaves, so
// `values` is cleared first.
void str_leaf(const Leaf& leaf, const StrSet& set, std::vector<uint8_t>& values, std::vector<uint8_t>& scratch,
              ChunkList& list) {
    const uint64_t n = leaf.lanes;
    values.clear();
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        switch (encoding_from_byte(c->encoding)) {
            case Encoding::GlobalDict: {
                const Cell* dict = c->child_cell();
                if (!dict) break;  // the visitor reports the missing child
                // The table is cached for the dictionary under the set's key, so blocks sharing a
                // dictionary, and equal sets built separately, can reuse it.
                DictOpValueRc table =
                    dict_cache_get_or_compute(dict, set.cache_key, [&] { return dict_isin_table(dict, set); });
                values = global_dict_lookup(c, n, expect_dict_bytes(*table));
                chunks_push_bool_block_mask(list, values, c);
                return;
            }
            case Encoding::Dict: {
                const Cell* dict = c->child_cell();
                DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
                Lanes<std::string> entries = vector_into_str(dict);
                const uint64_t ne = std::min(entries.values.size(), entries.validity.size());
                // A null entry gets 0 here. Unlike the GlobalDict case, this table is rebuilt for
                // each block.
                std::vector<uint8_t> member(ne);
                for (uint64_t i = 0; i < ne; ++i)
                    member[i] = (entries.validity[i] & 1) && set.contains_str(entries.values[i]);
                dict_block_lookup(c, n, member, values);
                chunks_push_bool_block_mask(list, values, c);
                return;
            }
            case Encoding::Sym8: {
                // Each lane takes 8 bytes, so the payload length is checked before the loop reads
                // it. Null lanes are tested as well; the block's own mask decides which answers
                // count.
                if (payload_body_len(c) < 8 * n) stop_index(payload_body_len(c), 8 * n);
                values.resize(n);
                for (uint64_t j = 0; j < n; ++j) values[j] = set.contains_symbol(load_le<uint64_t>(c->payload + 8 * j));
                chunks_push_bool_block_mask(list, values, c);
                return;
            }
            case Encoding::Sym8For: {
                if (c->payload_len < FOR_HEADER) stop_index(c->payload_len, FOR_HEADER);
                ForView h = for_view(c);
                values.reserve(n);
                // At width 0 no codes are stored and every lane equals the base, so one test
                // answers the whole block.
                if (h.width == 0) {
                    values.assign(n, set.contains_symbol(h.base));
                } else {
                    const uint64_t len = packed_len(n, h.width);
                    if (h.width <= 64 && len > h.codes_len) stop_index(h.codes_len, len);
                    // The walk appends through is_in_symbol_value, which is why `values` was only
                    // reserved above; resizing it would put n zeros ahead of the answers.
                    IsInSymbolState st{&values, &set};
                    uint64_t counter = 0;
                    Sym8WalkEnv<IsInSymbolState> env{&st, &counter, &h.base};
                    unpack_each_is_in_symbol(h.codes, len, h.width, n, env);
                }
                chunks_push_bool_block_mask(list, values, c);
                return;
            }
            default: break;
        }
    }
    // Reached by leaves that are not cells, by the remaining encodings, and by a GlobalDict cell
    // without a child.
    values.assign(n, 0);
    alignas(64) uint8_t mask[MASK_BYTES];
    std::memset(mask, 0xFF, MASK_BYTES);
    IsInVisitor v{set, values, mask};
    leaf_str_visit(leaf, n, scratch, v);
    chunks_push_bool(list, values, v.nulls ? mask : nullptr);
}

}  // namespace

// Answers true or false per valid lane and null per null lane. The empty-set case has to come
// before the variant checks, since its Str variant would otherwise fail with Type on an Int or
// Float column. An empty set on a Str column takes the ordinary leaf path, and a Table column
// always ends in Type.
KernelResult<CellRef> is_in_kernel(const CellRef& column, const IsInSet& set) {
    const Kind kind = kind_from_byte(column->kind);
    // The set of an empty list holds nothing of any kind: false on valid
    // lanes, null on null lanes, without probing.
    if (kind != Kind::Str && kind != Kind::Table && set.variant == IsInSet::Variant::Str && set.str.strings.size() == 0) {
        // The column is decoded for its validity alone; the values are dropped and replaced by
        // zeros.
        std::vector<uint8_t> validity = kind == Kind::Bool    ? vector_into_bool(column.get()).validity
                                        : kind == Kind::Float ? vector_into_float(column.get()).validity
                                                              : vector_into_int(column.get()).validity;
        return bool_column_from_bytes(std::vector<uint8_t>(validity.size(), 0), validity);
    }
    if (kind == Kind::Str) {
        if (set.variant != IsInSet::Variant::Str) return fail(KernelError::type());
        std::vector<Leaf> leaves;
        vector_leaves(column.get(), leaves);
        ChunkList list(Kind::Bool);
        std::vector<uint8_t> values, scratch;
        for (const Leaf& leaf : leaves) str_leaf(leaf, set.str, values, scratch, list);
        return chunks_finish(std::move(list));
    }
    if (is_int_laned(kind)) {
        if (set.variant != IsInSet::Variant::Int) return fail(KernelError::type());
        Lanes<int64_t> lanes = vector_into_int(column.get());
        std::vector<uint8_t> out(lanes.values.size(), 0);
        if (set.values.size() != 0)
            for (size_t i = 0; i < out.size(); ++i) out[i] = set.contains_int(lanes.values[i]);
        return bool_column_from_bytes(out, lanes.validity);
    }
    if (kind == Kind::Float) {
        if (set.variant != IsInSet::Variant::Float) return fail(KernelError::type());
        Lanes<double> lanes = vector_into_float(column.get());
        std::vector<uint8_t> out(lanes.values.size(), 0);
        if (set.values.size() != 0)
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = set.contains_float_bits(std::bit_cast<uint64_t>(lanes.values[i]));
        return bool_column_from_bytes(out, lanes.validity);
    }
    return fail(KernelError::type());
}

// Builds the set anew on each call, so a caller testing several columns against one list can build
// it once and use is_in_kernel. A mixed list such as 1 and "a" fails with Type before the column
// is looked at.
KernelResult<CellRef> is_in_literal(const CellRef& column, std::span<const Literal> literals) {
    auto set = is_in_set_new(literals);
    if (!set) return fail(set.error());
    return is_in_kernel(column, **set);
}

}  // namespace dravik
