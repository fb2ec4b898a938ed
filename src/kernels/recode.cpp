// Recode maps and the recode kernel: integer maps over decoded lanes, string
// maps leaf by leaf (constant once, Dict per entry, short strings per
// distinct symbol, anything else lane by lane through the string visitor).
#include "kernels/recode.h"

#include <cstring>

#include "blocks/layout.h"
#include "blocks/utf8.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/nunique.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

// Hashing a string_view lets str_to_str be searched by a borrowed slice of a block, with no
// std::string built for each lookup.
size_t RecodeMap::StrHash::operator()(std::string_view s) const { return size_t(str_hash(s)); }

namespace {

// The returned view points into buf, so the caller's buffer must outlive every use of the text.
// Its length is what unpack_sym8 returns, as buf is not null-terminated.
std::string_view symbol_text(uint64_t symbol, char buf[8]) { return {buf, unpack_sym8(symbol, buf)}; }

}  // namespace

// An explicit pair wins over the default, and the default over keeping the text. Presence of the
// default is tested, not its length, so an empty default string still replaces unmatched text. The
// result is an owned string, which lets callers pass text from a short-lived buffer.
std::string recode_str_lookup(const RecodeMap& map, std::string_view s) {
    auto it = map.str_to_str.find(s);
    if (it != map.str_to_str.end()) return it->second;
    if (map.str_default) return *map.str_default;
    return std::string(s);
}

// Appends one code per call and runs the map only on the first sight of a symbol; codes_of answers
// the repeats. Symbols A, B, A give codes 0, 1, 0 and a two-entry dictionary. Two symbols that map
// to the same text still get separate entries. Once give_up is set, later calls append nothing, so
// codes is shorter than the block and the state must not be built into a column.
void recode_lookup_closure(RecodeDictState& st, uint64_t symbol) {
    if (st.give_up) return;
    auto it = st.codes_of.find(symbol);
    if (it != st.codes_of.end()) {
        st.codes.push_back(it->second);
        return;
    }
    // Codes are one byte: the 256th distinct symbol gets code 255, and a 257th would wrap to 0 and
    // alias the first entry, so the pass stops here instead.
    if (st.dictionary.size() >= 256) {
        st.give_up = 1;
        return;
    }
    char buf[8];
    std::string_view text = symbol_text(symbol, buf);
    // The symbol pass does not look at the mask, so symbols lying under null lanes arrive here
    // too. One that is not valid UTF-8 ends the pass, and the leaf is then redone lane by lane.
    if (!utf8_valid(text)) {
        st.give_up = 1;
        return;
    }
    // Taken before the push, so the old size is the index of the new entry.
    const uint8_t code = uint8_t(st.dictionary.size());
    st.dictionary.push_back(recode_str_lookup(*st.map, text));
    st.codes_of.emplace(symbol, code);
    st.codes.push_back(code);
}

// The packed codes are offsets from the block's base, so the base is added back before the lookup:
// base 1000 and code 3 look up symbol 1003.
void unpack_each_recode_sym8(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, RecodeSym8Walk& walk) {
    RecodeDictState& st = *walk.state;
    const uint64_t base = walk.base;
    unpack_each(codes, len, w, n, [&](uint64_t code) { recode_lookup_closure(st, base + code); });
}

// Validity is tested before the symbol is unpacked, so whatever a null lane stores never reaches
// the map.
void gather_map_sym8_value(MapStrSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) {
        str_builder_push_null(*s.builder);
        return;
    }
    char buf[8];
    str_builder_push(*s.builder, recode_str_lookup(*s.map, symbol_text(symbol, buf)));
}

DV_RECODE_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

KernelResult<RecodeMapRc> recode_map_new(std::span<const LiteralPair> pairs, const OptLiteral& default_value) {
    using Tag = Literal::Tag;
    auto map = std::make_shared<RecodeMap>();
    const Literal* def = default_value ? &*default_value : nullptr;
    if (pairs.empty()) {
        // With neither pairs nor a default this yields an empty StrToStr map, which recode_kernel
        // treats as the identity for a column of any kind.
        if (!def || def->tag() == Tag::Str) {
            map->variant = RecodeMap::Variant::StrToStr;
            if (def) map->str_default = std::string(def->as_str());
        } else if (def->is_int_like()) {
            map->variant = RecodeMap::Variant::IntToInt;
            map->int_default = def->as_int();
        } else {
            return fail(KernelError::type());
        }
        return RecodeMapRc(std::move(map));
    }
    // The first pair, and for Int to Str the default as well, picks the variant; each loop below
    // then checks every pair against it, so a mixed list fails with a type error.
    const Tag k0 = pairs[0].first.tag(), v0 = pairs[0].second.tag();
    if (k0 == Tag::Str) {
        map->variant = RecodeMap::Variant::StrToStr;
        if (def && def->tag() != Tag::Str) return fail(KernelError::type());
        if (def) map->str_default = std::string(def->as_str());
        for (const auto& [k, v] : pairs) {
            if (k.tag() != Tag::Str || v.tag() != Tag::Str) return fail(KernelError::type());
            // A repeated key keeps its last value, here and in the integer maps below.
            map->str_to_str.insert_or_assign(std::string(k.as_str()), std::string(v.as_str()));
        }
    } else if (k0 == Tag::Int && v0 == Tag::Str && def && def->tag() == Tag::Str) {
        // Int keys with Str values reach this branch only with a Str default. Without one they
        // fall to the integer branch, whose value check rejects them. Unlike that branch, this one
        // takes no temporal keys.
        map->variant = RecodeMap::Variant::IntToStr;
        map->str_default = std::string(def->as_str());
        for (const auto& [k, v] : pairs) {
            if (k.tag() != Tag::Int || v.tag() != Tag::Str) return fail(KernelError::type());
            map->int_to_str.insert_or_assign(k.as_int(), std::string(v.as_str()));
        }
    } else if (pairs[0].first.is_int_like()) {
        // Temporal literals key the map by their raw counts, as Int ones do.
        map->variant = RecodeMap::Variant::IntToInt;
        if (def && !def->is_int_like()) return fail(KernelError::type());
        if (def) map->int_default = def->as_int();
        for (const auto& [k, v] : pairs) {
            if (!k.is_int_like() || !v.is_int_like()) return fail(KernelError::type());
            map->int_to_int.insert_or_assign(k.as_int(), v.as_int());
        }
    } else {
        return fail(KernelError::type());
    }
    return RecodeMapRc(std::move(map));
}

namespace {

struct RecodeVisitor {
    const RecodeMap& map;
    StrBuilder& builder;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        str_builder_push(builder, recode_str_lookup(map, {reinterpret_cast<const char*>(p), len}));
    }
    void on_null(uint64_t) { str_builder_push_null(builder); }
};

// Lane by lane: null stays null, every string through the map.
CellRef recode_str_leaf(const Leaf& leaf, const RecodeMap& map, std::vector<uint8_t>& scratch) {
    StrBuilder b = str_builder_new();
    // Sym8For leaves are walked as symbols; every other form, plain Sym8 included, goes through
    // the visitor.
    if (leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::Sym8For)) {
        MapStrSym8State st{{}, &b, &map};
        run_sym8for_walk<MapStrSym8State>(leaf.cell(), st, &unpack_each_map_str_sym8, &gather_map_sym8_value);
    } else {
        RecodeVisitor v{map, b};
        leaf_str_visit(leaf, leaf.lanes, scratch, v);
    }
    return str_builder_finish(std::move(b));
}

MaskIn block_mask_in(const Cell* c) {
    const uint8_t* m = block_mask(c);
    return m ? MaskIn(m, MASK_BYTES) : NO_MASK;
}

// The symbol pass over a Sym8 / Sym8For block; empty when it gave up.
CellRef recode_symbols(const Cell* c, const RecodeMap& map) {
    RecodeDictState st;
    st.map = &map;
    const uint64_t n = c->lanes;
    st.codes.reserve(n);
    if (c->encoding == uint8_t(Encoding::Sym8)) {
        DV_ASSERT(payload_body_len(c) >= 8 * n);
        for (uint64_t i = 0; i < n; ++i) recode_lookup_closure(st, load_le<uint64_t>(c->payload + 8 * i));
    } else {
        DV_ASSERT(c->payload_len >= FOR_HEADER);
        ForView h = for_view(c);
        if (h.width == 0) {
            // At width 0 every lane equals the base, yet the loop still runs n times because each
            // lane needs its own code: the first call adds the entry, the rest find it.
            for (uint64_t i = 0; i < n; ++i) recode_lookup_closure(st, h.base);
        } else {
            const uint64_t len = packed_len(n, h.width);
            DV_ASSERT_MSG(h.width > 64 || len <= h.codes_len, "Sym8For codes lie inside the payload");
            RecodeSym8Walk walk{&st, h.base};
            unpack_each_recode_sym8(h.codes, len, h.width, n, walk);
        }
    }
    // Must come before the block is built, since codes is incomplete after giving up. The empty
    // CellRef sends recode_leaf on to its lane-by-lane route.
    if (st.give_up) return {};
    std::vector<std::string_view> entries(st.dictionary.begin(), st.dictionary.end());
    // The source mask is carried over, so null lanes stay null although they were given codes too.
    return dict_str_block(entries, st.codes, block_mask_in(c));
}

// Tries the routes that run the map once per distinct value first. Each case that cannot finish
// breaks out of the switch to recode_str_leaf, which handles any leaf.
CellRef recode_leaf(const Leaf& leaf, const RecodeMap& map, std::vector<uint8_t>& scratch) {
    if (leaf.tag == LeafTag::StrConst ||
        (leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::Constant) &&
         !block_mask(leaf.cell()))) {
        // One lookup for the whole leaf; a broadcast of a masked or non-Constant
        // one-lane column goes lane by lane below.
        const Cell* c = leaf.cell();
        if (c->encoding == uint8_t(Encoding::Constant) && !block_mask(c)) {
            DV_ASSERT(c->child <= c->payload_len);
            std::string mapped =
                recode_str_lookup(map, {reinterpret_cast<const char*>(c->payload), size_t(c->child)});
            StrBuilder b = str_builder_new();
            // Counts the leaf's lanes, not the cell's, because a one-lane cell may be broadcast
            // over many rows.
            for (uint64_t i = 0; i < leaf.lanes; ++i) str_builder_push(b, mapped);
            return str_builder_finish(std::move(b));
        }
    }
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        switch (encoding_from_byte(c->encoding)) {
            case Encoding::Dict: {
                const Cell* dict = c->child_cell();
                DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
                // One-byte codes reach at most 256 entries; larger or empty dictionaries go lane
                // by lane.
                if (dict->lanes > 256 || dict->lanes == 0) break;
                Lanes<std::string> entries = vector_into_str(dict);
                std::vector<std::string> mapped;
                mapped.reserve(entries.values.size());
                for (const std::string& e : entries.values) mapped.push_back(recode_str_lookup(map, e));
                std::vector<std::string_view> views(mapped.begin(), mapped.end());
                DV_ASSERT(payload_body_len(c) >= c->lanes);
                std::span<const uint8_t> codes(c->payload, c->lanes);
                // Entries keep their positions, so the old codes still fit. Dictionary {a, b, c}
                // with a and b both mapped to x becomes {x, x, c}, and codes 0, 1, 2 read x, x, c.
                return dict_str_block(views, codes, block_mask_in(c));
            }
            case Encoding::Sym8:
            case Encoding::Sym8For:
                if (CellRef r = recode_symbols(c, map)) return r;
                break;
            default: break;
        }
    }
    return recode_str_leaf(leaf, map, scratch);
}

}  // namespace

KernelResult<CellRef> recode_kernel(const CellRef& column, const RecodeMap& map) {
    const Kind kind = kind_from_byte(column->kind);
    using V = RecodeMap::Variant;
    // No pairs and no default: no value has a key, so every value is kept,
    // whatever the column's kind.
    if (map.variant == V::StrToStr && map.str_to_str.empty() && !map.str_default) return column;
    // Temporal columns accept only integer maps, Int columns integer or text results, and Str
    // columns text maps; any other pairing is a type error.
    const bool ok = (kind == Kind::Str && map.variant == V::StrToStr) ||
                    (kind == Kind::Int && map.variant != V::StrToStr) ||
                    (is_temporal(kind) && map.variant == V::IntToInt);
    if (!ok) return fail(KernelError::type());
    if (map.variant == V::IntToInt) {
        Lanes<int64_t> lanes = vector_into_int(column.get());
        // The builder takes the column's own kind, so a recoded temporal column stays temporal and
        // mapped values are its raw counts.
        IntBuilder b = int_builder_new(kind);
        for (size_t i = 0; i < lanes.values.size(); ++i) {
            if (!(lanes.validity[i] & 1)) {
                int_builder_push_null(b);
                continue;
            }
            const int64_t v = lanes.values[i];
            auto it = map.int_to_int.find(v);
            // Pair first, then default, then the value itself. With the pair 1 to 10 and default
            // 0, 1 gives 10 and 2 gives 0; without the default, 2 stays 2.
            int_builder_push(b, it != map.int_to_int.end() ? it->second : map.int_default ? *map.int_default : v);
        }
        return int_builder_finish(std::move(b));
    }
    if (map.variant == V::IntToStr) {
        Lanes<int64_t> lanes = vector_into_int(column.get());
        StrBuilder b = str_builder_new();
        for (size_t i = 0; i < lanes.values.size(); ++i) {
            if (!(lanes.validity[i] & 1)) {
                str_builder_push_null(b);
                continue;
            }
            auto it = map.int_to_str.find(lanes.values[i]);
            if (it != map.int_to_str.end()) str_builder_push(b, it->second);
            else if (map.str_default) str_builder_push(b, *map.str_default);
            else str_builder_push(b, std::to_string(lanes.values[i]));
        }
        return str_builder_finish(std::move(b));
    }
    std::vector<Leaf> leaves;
    vector_leaves(column.get(), leaves);
    ChunkList list(Kind::Str);
    std::vector<uint8_t> scratch;
    // Leaves are recoded and pushed in column order, which keeps the rows in place, and each picks
    // its own route, so the output may mix block forms. The scratch buffer is shared across them.
    for (const Leaf& leaf : leaves) chunks_push_cell(list, recode_leaf(leaf, map, scratch));
    return chunks_finish(std::move(list));
}

KernelResult<CellRef> recode_literal(const CellRef& column, std::span<const LiteralPair> pairs,
                                     const OptLiteral& default_value) {
    // A bad pair list fails here, before the column is looked at; a map that does not suit the
    // column's kind fails in recode_kernel.
    auto map = recode_map_new(pairs, default_value);
    if (!map) return fail(map.error());
    return recode_kernel(column, **map);
}

}  // namespace dravik
