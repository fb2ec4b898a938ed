// Whole-column materialisation: every lane of a vector as plain values plus
// one validity byte per lane, the broadcast of one-lane operands, and the
// compact string-key decodings (Sym8 keys, unified dictionary codes, shared
// GlobalDict codes, zone-map bounds) that spare joins and gathers owned strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/leaf.h"

namespace dravik {

struct StrBuilder;

// Lane values and validity bytes (1 valid, 0 null), both of the vector's length.
template <class T>
struct Lanes {
    std::vector<T> values;
    std::vector<uint8_t> validity;
};

Lanes<int64_t> vector_into_int(const Cell* vec);
Lanes<std::string> vector_into_str(const Cell* vec);
Lanes<uint8_t> vector_into_bool(const Cell* vec);
Lanes<double> vector_into_float(const Cell* vec);

// Every lane of a vector decoded by its kind: Int-like kinds into `ints`,
// Float, Bool and Str into their own lanes; the other lane lists stay empty.
struct KindLanes {
    Kind kind = Kind::Int;
    Lanes<int64_t> ints;
    Lanes<double> floats;
    Lanes<uint8_t> bools;
    Lanes<std::string> strs;
    const std::vector<uint8_t>& validity() const {
        switch (kind) {
            case Kind::Float: return floats.validity;
            case Kind::Bool: return bools.validity;
            case Kind::Str: return strs.validity;
            default: return ints.validity;
        }
    }
};
KindLanes vector_into_kind_lanes(const Cell* vec);

// The leaves of vec stretched to n lanes: vector_leaves when vec has n lanes,
// else vec must have one lane, repeated (its validity and value decoded).
void vector_leaves_broadcast(const Cell* vec, uint64_t n, std::vector<Leaf>& out);

// One Sym8 key per lane (0 for a null lane), or none when a block cannot give
// keys (a string of more than 8 bytes or with a zero byte, another encoding).
struct Sym8Keys {
    std::vector<uint64_t> keys;
    std::vector<uint8_t> validity;
};
std::optional<Sym8Keys> vector_into_sym8(const Cell* vec);
std::optional<Sym8Keys> str_vector_sym8_keys(const Cell* vec);

// Codes into a dictionary (a Str column): lane i is entry codes[i] when valid.
struct DictCodes {
    std::vector<uint32_t> codes;
    std::vector<uint8_t> validity;
    CellRef dict;
};

// Map of the dictionary unification: string -> code, dense in first-seen order.
struct UnifyMap {
    std::unordered_map<std::string, uint32_t> codes;
};
uint32_t intern_unified_string(UnifyMap& map, std::string_view s, StrBuilder& dict);

// Dict (and Constant) blocks recoded into one dictionary built on the fly.
std::optional<DictCodes> str_vector_unify_dict(const Cell* vec);
// The codes of a column whose blocks all share one GlobalDict dictionary cell.
std::optional<DictCodes> vector_global_dict_codes(const Cell* vec);
// Smallest and largest Sym8 key of a Str cell, from its metadata alone.
std::optional<std::pair<uint64_t, uint64_t>> str_vector_sym8_bounds(const Cell* cell);

// ---- walker instances over Sym8For blocks ----

struct DecodeSym8State {
    std::vector<uint64_t>* symbols;
    uint64_t base;
};
struct DecodeSym8MaskedState {
    std::vector<uint64_t>* symbols;
    uint64_t base;
    const std::vector<uint8_t>* validity;
    uint64_t start;  // index of the block's first validity byte
    uint64_t lane;   // lane counter, 0 before the call
};
void unpack_each_decode_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, DecodeSym8State& st);
void unpack_each_decode_sym8_masked(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                    DecodeSym8MaskedState& st);

}  // namespace dravik
