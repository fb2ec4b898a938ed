// Vector materialisation and string-key decoding. Plain blocks are copied in
// bulk; every other leaf goes through the leaf decoders into scratch buffers
// reused from leaf to leaf.
#include "decode/decode.h"

#include <bit>
#include <cstring>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "scratch/scratch.h"

namespace dravik {
namespace {

// The mask holds one bit per lane, while the output validity holds one byte per lane, appended
// after the lanes already there.
void append_mask_bits(const std::vector<uint8_t>& mask, uint64_t lanes, std::vector<uint8_t>& validity) {
    mask_to_bytes(mask.data(), mask.size(), lanes, validity);
}

// A cell without a mask has no null lanes, so its lanes are appended as 1. With a mask, the bits
// are widened to bytes, so callers get the same byte form either way.
void append_cell_validity(const Cell* c, uint64_t lanes, std::vector<uint8_t>& validity) {
    if (const uint8_t* m = block_mask(c)) mask_to_bytes(m, MASK_BYTES, lanes, validity);
    else validity.insert(validity.end(), lanes, 1);
}

// Plain blocks of 8-byte lanes are appended straight from the payload.
template <class T, class Decode>
Lanes<T> materialise_8byte(const Cell* vec, Decode&& decode) {
    // Leaves are walked in order, and each appends as many values as validity bytes, so index i
    // names the same lane in both vectors at every leaf boundary.
    Lanes<T> out;
    out.values.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    std::vector<Leaf> leaves;
    vector_leaves(vec, leaves);
    std::vector<T> scratch;
    std::vector<uint8_t> mask;
    for (const Leaf& l : leaves) {
        // Leaves that are not backed by a cell, such as the constant and null ones, have no
        // payload to copy. They get a null pointer here and fall through to the decoder.
        const Cell* c = l.tag == LeafTag::Cell ? l.cell() : nullptr;
        if (c && c->encoding == uint8_t(Encoding::Plain)) {
            // The payload must hold 8 bytes per lane before the bulk copy reads it: a leaf of 3
            // lanes needs 24 bytes, and a shorter payload stops here.
            if (c->payload_len < 8 * l.lanes) [[unlikely]]
                stop("range end index " + std::to_string(8 * l.lanes) + " out of range for slice of length " +
                     std::to_string(c->payload_len));
            size_t at = out.values.size();
            out.values.resize(at + l.lanes);
            // A leaf of zero lanes skips the copy, because memcpy requires valid pointers even for
            // a length of 0 and an empty vector's data may be null.
            if (l.lanes) std::memcpy(out.values.data() + at, c->payload, 8 * l.lanes);
            append_cell_validity(c, l.lanes, out.validity);
            continue;
        }
        // The decoder must leave exactly this leaf's lanes in the scratch vector, replacing what
        // the previous leaf left, since the whole of it is appended next.
        decode(l, l.lanes, scratch, mask);
        out.values.insert(out.values.end(), scratch.begin(), scratch.end());
        append_mask_bits(mask, l.lanes, out.validity);
    }
    return out;
}

// The blocks of a column: a Directory's children, or the column itself.
std::vector<const Cell*> blocks_of(const Cell* vec) {
    if (vec->encoding == uint8_t(Encoding::Directory)) {
        auto ch = vec->children();
        return std::vector<const Cell*>(ch.begin(), ch.end());
    }
    return {vec};
}

// For a Constant block, the child field carries the byte length of the string instead of a cell
// pointer. The returned view borrows the payload, so it must not outlive the cell.
std::string_view constant_bytes(const Cell* c) {
    if (c->payload_len < c->child) [[unlikely]]
        stop("range end index " + std::to_string(c->child) + " out of range for slice of length " +
             std::to_string(c->payload_len));
    return {reinterpret_cast<const char*>(c->payload), size_t(c->child)};
}

}  // namespace

// One member of the result is filled, the one matching kind; the others stay empty. Date,
// Timestamp and Time share the integer lanes through the default case, so readers must check kind
// before choosing a member.
KindLanes vector_into_kind_lanes(const Cell* vec) {
    KindLanes d;
    d.kind = vec->kind_enum();
    switch (d.kind) {
        case Kind::Float: d.floats = vector_into_float(vec); break;
        case Kind::Bool: d.bools = vector_into_bool(vec); break;
        case Kind::Str: d.strs = vector_into_str(vec); break;
        default: d.ints = vector_into_int(vec); break;
    }
    return d;
}

Lanes<int64_t> vector_into_int(const Cell* vec) {
    return materialise_8byte<int64_t>(vec, [](const Leaf& l, uint64_t n, auto& v, auto& m) {
        leaf_into_int(l, n, v, m);
    });
}

Lanes<double> vector_into_float(const Cell* vec) {
    return materialise_8byte<double>(vec, [](const Leaf& l, uint64_t n, auto& v, auto& m) {
        leaf_into_float(l, n, v, m);
    });
}

Lanes<uint8_t> vector_into_bool(const Cell* vec) {
    Lanes<uint8_t> out;
    out.values.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    std::vector<Leaf> leaves;
    vector_leaves(vec, leaves);
    std::vector<uint8_t> scratch, mask;
    for (const Leaf& l : leaves) {
        // Bool leaves go through the leaf decoder whatever their encoding, since the 8-byte bulk
        // copy of the int and float paths doesn't fit one-byte lanes.
        leaf_into_bool(l, l.lanes, scratch, mask);
        out.values.insert(out.values.end(), scratch.begin(), scratch.end());
        append_mask_bits(mask, l.lanes, out.validity);
    }
    return out;
}

Lanes<std::string> vector_into_str(const Cell* vec) {
    Lanes<std::string> out;
    out.values.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    std::vector<Leaf> leaves;
    vector_leaves(vec, leaves);
    std::vector<std::string> scratch;
    std::vector<uint8_t> mask;
    for (const Leaf& l : leaves) {
        leaf_into_str(l, l.lanes, scratch, mask);
        // Strings are moved out, which leaves the scratch entries in an unspecified state. The
        // next leaf must overwrite them before they are read.
        for (auto& s : scratch) out.values.push_back(std::move(s));
        append_mask_bits(mask, l.lanes, out.validity);
    }
    return out;
}

// Presents vec as n lanes: as it stands when it already has n, otherwise by repeating its single
// lane. Any other lane count fails the assertion. The equality test comes first, so a one-lane vec
// with n = 1 keeps its own leaves.
void vector_leaves_broadcast(const Cell* vec, uint64_t n, std::vector<Leaf>& out) {
    if (vec->lanes == n) {
        vector_leaves(vec, out);
        return;
    }
    DV_ASSERT_EQ(vec->lanes, uint64_t(1));
    out.clear();
    if (n == 0) return;
    Kind kind = vec->kind_enum();
    // One prototype leaf is built from the decoded lane, then copied once per block with its own
    // offset and lane count.
    Leaf proto;
    // The lane's validity comes from its decoder, whatever shape holds it.
    bool valid;
    switch (kind) {
        case Kind::Bool: {
            auto l = vector_into_bool(vec);
            valid = l.validity[0];
            proto.tag = LeafTag::BoolConst;
            proto.bool_value = l.values[0] ? 1 : 0;
            break;
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            auto l = vector_into_int(vec);
            valid = l.validity[0];
            proto.tag = LeafTag::IntConst;
            proto.value = uint64_t(l.values[0]);
            break;
        }
        case Kind::Float: {
            auto l = vector_into_float(vec);
            valid = l.validity[0];
            proto.tag = LeafTag::FloatConst;
            // The double's bit pattern is stored, not a converted number, so fractions, NaN
            // payloads and the sign of zero survive in the integer field.
            proto.value = std::bit_cast<uint64_t>(l.values[0]);
            break;
        }
        case Kind::Str: {
            auto l = vector_into_str(vec);
            valid = l.validity[0];
            proto.tag = LeafTag::StrConst;
            // The leaf stores the address of vec instead of the decoded string, which dies at the
            // end of this case. vec must therefore outlive the leaves in out.
            proto.value = uint64_t(vec);
            break;
        }
        case Kind::Table:
        default:
            stop_unreachable("broadcast of a table column");
    }
    if (!valid) proto = Leaf{};  // LeafTag::Null
    // Leaves are cut at BLOCK_LANES, with the remainder in the last one. For n = BLOCK_LANES + 5
    // this yields a full leaf at offset 0 and one of 5 lanes at offset BLOCK_LANES.
    for (uint64_t at = 0; at < n; at += BLOCK_LANES) {
        Leaf l = proto;
        l.offset = at;
        l.lanes = n - at < BLOCK_LANES ? n - at : BLOCK_LANES;
        out.push_back(l);
    }
}

// ---- Sym8 keys ----

void unpack_each_decode_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, DecodeSym8State& st) {
    // Keys are stored as distances from the block's base, so with base 100 a code of 3 yields key
    // 103. The results are appended to the caller's vector.
    std::vector<uint64_t>& out = *st.symbols;
    const uint64_t base = st.base;
    unpack_each(codes, byte_len, w, n, [&](uint64_t code) { out.push_back(base + code); });
}

namespace {
// Called once per code in lane order. The lane counter advances for null lanes too, which keeps
// codes and validity in step: with start 10, the third code checks validity[12]. A null lane
// yields key 0 whatever its code. The block's validity bytes must be appended before the first
// call.
inline void decode_sym8_masked_value(DecodeSym8MaskedState& st, uint64_t code) {
    uint64_t i = st.start + st.lane;
    if (i >= st.validity->size()) [[unlikely]]
        stop_index(st.validity->size(), i);
    st.symbols->push_back((*st.validity)[i] ? st.base + code : 0);
    ++st.lane;
}
}  // namespace

void unpack_each_decode_sym8_masked(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                    DecodeSym8MaskedState& st) {
    unpack_each(codes, byte_len, w, n, [&](uint64_t code) { decode_sym8_masked_value(st, code); });
}

// All or nothing: a block of another encoding, or a constant that pack_sym8 can't pack, gives
// nullopt for the whole column and drops the keys gathered so far. Null lanes get key 0, but it is
// the validity byte that marks them as null.
std::optional<Sym8Keys> vector_into_sym8(const Cell* vec) {
    Sym8Keys out;
    out.keys.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    for (const Cell* b : blocks_of(vec)) {
        const uint64_t n = b->lanes;
        const uint8_t* mask = block_mask(b);
        switch (b->enc()) {
            case Encoding::Constant: {
                auto key = pack_sym8(constant_bytes(b));
                if (!key) return std::nullopt;
                if (!mask) {
                    out.keys.insert(out.keys.end(), n, *key);
                    out.validity.insert(out.validity.end(), n, 1);
                } else {
                    // The offset is taken before the mask is appended, so at + i is lane i of this
                    // block and not of the whole column.
                    size_t at = out.validity.size();
                    mask_to_bytes(mask, MASK_BYTES, n, out.validity);
                    for (uint64_t i = 0; i < n; ++i) out.keys.push_back(out.validity[at + i] ? *key : 0);
                }
                break;
            }
            case Encoding::Sym8: {
                if (b->payload_len < 8 * n) [[unlikely]]
                    stop_index(b->payload_len, 8 * n);
                // The same offset indexes keys and validity below. That holds because each earlier
                // block appended n entries to both vectors.
                size_t at = out.keys.size();
                out.keys.resize(at + n);
                if (n) std::memcpy(out.keys.data() + at, b->payload, 8 * n);
                if (!mask) {
                    out.validity.insert(out.validity.end(), n, 1);
                } else {
                    mask_to_bytes(mask, MASK_BYTES, n, out.validity);
                    // The payload was copied whole, so the slots of null lanes are cleared here to
                    // match the 0 that the other encodings give them.
                    for (uint64_t i = 0; i < n; ++i)
                        if (!out.validity[at + i]) out.keys[at + i] = 0;
                }
                break;
            }
            case Encoding::Sym8For: {
                // The header has to fit before for_view reads base and width from it. The check on
                // the packed codes comes second because their length depends on that width.
                if (b->payload_len < FOR_HEADER) [[unlikely]]
                    stop_index(b->payload_len, FOR_HEADER);
                ForView h = for_view(b);
                uint64_t code_bytes = packed_len(n, h.width);
                if (b->payload_len < FOR_HEADER + code_bytes) [[unlikely]]
                    stop_index(b->payload_len, FOR_HEADER + code_bytes);
                if (!mask) {
                    // At width 0 the lanes carry no codes and all equal the base, so the bit
                    // unpacker is bypassed.
                    if (h.width == 0) {
                        out.keys.insert(out.keys.end(), n, h.base);
                    } else {
                        DecodeSym8State st{&out.keys, h.base};
                        unpack_each_decode_sym8(h.codes, code_bytes, h.width, n, st);
                    }
                    out.validity.insert(out.validity.end(), n, 1);
                } else {
                    // Validity is appended before the keys here, because the masked decoder looks
                    // up each lane's validity byte as it goes.
                    uint64_t start = out.validity.size();
                    mask_to_bytes(mask, MASK_BYTES, n, out.validity);
                    DecodeSym8MaskedState st{&out.keys, h.base, &out.validity, start, 0};
                    if (h.width == 0) {
                        // With no codes to unpack, a code of 0 is fed in per lane, so valid lanes
                        // get the base and null lanes get 0.
                        for (uint64_t i = 0; i < n; ++i) decode_sym8_masked_value(st, 0);
                    } else {
                        unpack_each_decode_sym8_masked(h.codes, code_bytes, h.width, n, st);
                    }
                }
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::optional<Sym8Keys> str_vector_sym8_keys(const Cell* vec) { return vector_into_sym8(vec); }

// ---- dictionary unification ----

uint32_t intern_unified_string(UnifyMap& map, std::string_view s, StrBuilder& dict) {
    // A string's code is its lane number in dict, so the map and the builder must start empty
    // together and grow together. Interning "a", "b", "a" returns 0, 1, 0 and pushes two lanes.
    // The code is read from the map's size before the new entry goes in.
    auto it = map.codes.find(std::string(s));
    if (it != map.codes.end()) return it->second;
    uint32_t code = uint32_t(map.codes.size());
    str_builder_push(dict, s);
    map.codes.emplace(std::string(s), code);
    return code;
}

// Rewrites per-block dictionaries into one shared dictionary. The first pass decides whether the
// column qualifies, before anything is decoded: it must be a Str column of Dict and Constant
// blocks, with at least one Dict.
std::optional<DictCodes> str_vector_unify_dict(const Cell* vec) {
    if (vec->kind_enum() != Kind::Str) return std::nullopt;
    auto blocks = blocks_of(vec);
    bool any_dict = false;
    for (const Cell* b : blocks) {
        Encoding e = b->enc();
        if (e == Encoding::Dict) any_dict = true;
        else if (e != Encoding::Constant) return std::nullopt;
    }
    if (!any_dict) return std::nullopt;

    UnifyMap map;
    StrBuilder dict = str_builder_new();
    DictCodes out;
    out.codes.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    for (const Cell* b : blocks) {
        const uint64_t n = b->lanes;
        if (b->enc() == Encoding::Constant) {
            auto lanes = vector_into_str(b);
            bool any_valid = false;
            for (uint8_t v : lanes.validity) any_valid |= v != 0;
            // A constant block with no valid lane interns nothing, so it adds no entry to the
            // shared dictionary.
            uint32_t code = any_valid ? intern_unified_string(map, lanes.values[0], dict) : 0;
            for (uint64_t i = 0; i < n; ++i) {
                out.codes.push_back(lanes.validity[i] ? code : 0);
                out.validity.push_back(lanes.validity[i] ? 1 : 0);
            }
            continue;
        }
        const Cell* d = b->child_cell();
        DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
        auto entries = vector_into_str(d);
        // Maps this block's codes to shared ones. If the first block's entries are a, b and the
        // second's are b, c, the second remap is 1, 2, and its code 1 becomes 2. Valid entries are
        // interned even if no lane uses them, while null entries keep the placeholder 0.
        std::vector<uint32_t> remap(entries.values.size(), 0);
        for (size_t e = 0; e < entries.values.size(); ++e)
            if (entries.validity[e]) remap[e] = intern_unified_string(map, entries.values[e], dict);
        const uint8_t* mask = block_mask(b);
        // The width of a stored code follows from the dictionary's lane count, so it can differ
        // between blocks and is worked out for each one.
        uint32_t cw = dict_code_width(d->lanes);
        if (b->payload_len < n * cw) [[unlikely]]
            stop_index(b->payload_len, n * cw);
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t idx = load_code(b->payload, cw, i);
            // This one check covers both remap and entries.validity, which have equal length. It
            // runs before validity is consulted, so even a null lane must hold a code within
            // range.
            if (idx >= remap.size()) [[unlikely]]
                stop_index(remap.size(), idx);
            // A lane can be null in two ways: its code points at a null dictionary entry, or its
            // bit in the block mask is clear.
            bool valid = entries.validity[idx] && (!mask || mask_lane(mask, i));
            out.codes.push_back(remap[idx]);
            out.validity.push_back(valid ? 1 : 0);
        }
    }
    // No valid string was found in any block, so there is no shared dictionary to offer.
    if (map.codes.empty()) return std::nullopt;
    out.dict = str_builder_finish(std::move(dict));
    return out;
}

// Succeeds only if each block is a GlobalDict and they share one dictionary cell. Dictionaries are
// compared by address, so equal contents in separate cells don't qualify. With a single
// dictionary, the codes are widened to 32 bits without remapping.
std::optional<DictCodes> vector_global_dict_codes(const Cell* vec) {
    auto blocks = blocks_of(vec);
    if (blocks.empty()) return std::nullopt;
    const Cell* dict = nullptr;
    for (const Cell* b : blocks) {
        if (b->enc() != Encoding::GlobalDict || !b->child_cell()) return std::nullopt;
        if (dict && b->child_cell() != dict) return std::nullopt;
        dict = b->child_cell();
    }
    DictCodes out;
    out.codes.reserve(vec->lanes);
    out.validity.reserve(vec->lanes);
    for (const Cell* b : blocks) {
        // Code width is asked of each block, so blocks that share the dictionary may still store
        // their codes at different widths.
        uint32_t cw = global_dict_block_code_width(b);
        if (b->payload_len < b->lanes * cw) [[unlikely]]
            stop_index(b->payload_len, b->lanes * cw);
        for (uint64_t i = 0; i < b->lanes; ++i) out.codes.push_back(load_code(b->payload, cw, i));
        append_cell_validity(b, b->lanes, out.validity);
    }
    // The result refers to the column's own dictionary cell instead of a rebuilt copy. The loop
    // above has proved it non-null, as there is at least one block and each has a child.
    out.dict = CellRef::retain(const_cast<Cell*>(dict));
    return out;
}

// Gives a lower and upper key without decoding lanes. It looks at a single cell, so a Directory
// falls to the default and gives nullopt, as does any case without usable bounds.
std::optional<std::pair<uint64_t, uint64_t>> str_vector_sym8_bounds(const Cell* cell) {
    if (cell->kind_enum() != Kind::Str) return std::nullopt;
    switch (cell->enc()) {
        case Encoding::Constant: {
            auto key = pack_sym8(constant_bytes(cell));
            if (!key) return std::nullopt;
            return std::pair{*key, *key};
        }
        case Encoding::Dict: {
            const Cell* d = cell->child_cell();
            if (!d) return std::nullopt;
            Encoding de = d->enc();
            // The bounds are those of the dictionary, so they can be wider than the range of
            // entries the lanes really use. min and max are read only when HAS_ZONEMAP is set.
            if ((de == Encoding::Sym8 || de == Encoding::Sym8For) && d->has(attrs::HAS_ZONEMAP))
                return std::pair{d->min, d->max};
            return std::nullopt;
        }
        case Encoding::Sym8:
        case Encoding::Sym8For:
            if (cell->has(attrs::HAS_ZONEMAP)) return std::pair{cell->min, cell->max};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace dravik
