// Column fixtures shared by the decoder and kernel tests: every kind in every
// encoding it has, with and without nulls, as single blocks, Directories of
// uneven blocks, mixed-encoding Directories and whole-column cells, each with
// the values and validity it must decode to. `roundtrip_cases()` builds them
// through the engine's own encoders, so a kernel test can run a differential
// check (kernel result against decode-then-compute) over every case.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"

namespace dravik::fixtures {

// What a column must decode to. Only the array of the kind's lane type is
// filled; values under null lanes are unspecified and never compared.
struct Expected {
    // Chooses the decoder and the value array in expect_decodes_to. The generators overwrite it,
    // and the cases built by hand at the end of roundtrip_cases must set it too, or their lanes
    // would be read as Int.
    Kind kind = Kind::Int;
    // Lanes of Int, Date, Timestamp and Time alike; these kinds differ only in the tag, so retag
    // can change the kind without touching the values.
    std::vector<int64_t> ints;
    std::vector<double> floats;
    // One byte per lane holding 0 or 1, not packed bits.
    std::vector<uint8_t> bools;
    std::vector<std::string> strs;
    // One byte per lane, 1 for valid and 0 for null. It is filled for each kind, also when the
    // column has no nulls, and so its length is the lane count.
    std::vector<uint8_t> validity;
    // Counted from the validity because the value arrays of the other lane types stay empty.
    // directory_case passes this sum as the lane count of the whole column.
    uint64_t size() const { return validity.size(); }
};

// A column paired with what it must decode to. The name carries kind, encoding, null variant and
// shape, such as "Int_For_nulls_block37", so that a failure message points at one fixture.
struct RoundTripCase {
    std::string name;
    CellRef column;
    Expected expected;
};

// A xorshift generator: the same seed gives the same sequence, so a failing fixture can be rebuilt
// exactly. The state must not be zero, because shifts and xors of zero stay zero and each draw
// would then be 0; the block generators add a constant to their scaled seed for a non-zero start.
struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Draws from 0 to n - 1. n must not be zero, since the modulo would divide by it.
    uint64_t below(uint64_t n) { return next() % n; }
};

// Lane i of a "with nulls" block is null on this pattern (lane 0 always valid).
inline bool null_at(uint64_t i, uint64_t seed) { return i % 5 == (seed % 4) + 1; }

// With seed 3 the null residue is 3 % 4 + 1 = 4, so lanes 4, 9, 14 and so on are null. The residue
// stays within 1 to 4, which is why a one-lane block has no null lane even when nulls is true.
inline std::vector<uint8_t> validity_for(uint64_t n, bool nulls, uint64_t seed) {
    std::vector<uint8_t> v(n, 1);
    if (nulls)
        for (uint64_t i = 0; i < n; ++i) v[i] = null_at(i, seed) ? 0 : 1;
    return v;
}

// A 256-byte mask of the validity bytes (bits past n clear).
inline std::vector<uint8_t> mask_of(const std::vector<uint8_t>& validity) {
    // The mask has its full length whatever the lane count, so a short block leaves zero bits
    // behind its last lane. The validity may hold at most MASK_BYTES * 8 lanes; a longer one would
    // index past the end in the loop below.
    std::vector<uint8_t> m(MASK_BYTES, 0);
    // Bits are numbered from the low end of each byte: lane 10 sets bit 2 of byte 1.
    for (size_t i = 0; i < validity.size(); ++i)
        if (validity[i]) m[i >> 3] |= uint8_t(1u << (i & 7));
    return m;
}
// Without nulls the encoder receives NO_MASK rather than a mask of ones. Callers keep the mask in
// a local variable, so its bytes outlive the encoder call that reads them.
inline MaskIn mask_in(const std::vector<uint8_t>& mask, bool nulls) { return nulls ? MaskIn(mask) : NO_MASK; }

// The values as an encoder receives them: zero under null lanes.
template <class T>
std::vector<T> stored_lanes(const std::vector<T>& values, const std::vector<uint8_t>& validity) {
    // Works on a copy, so the expectation keeps the generated values even under null lanes. The
    // validity must be at least as long as the values.
    std::vector<T> stored = values;
    for (size_t i = 0; i < stored.size(); ++i)
        if (!validity[i]) stored[i] = T{};
    return stored;
}

// One block generator: (lanes, nulls, seed) -> the block and its expected lanes.
// A generator may decline a size its encoding cannot hold (an empty CellRef).
struct Block {
    // Empty when the encoder declined the data; the expected lanes are filled in all the same, so
    // callers must test the cell before using either.
    CellRef cell;
    Expected expected;
};
using BlockGen = std::function<Block(uint64_t, bool, uint64_t)>;

// One row of the table that encodings_of returns. roundtrip_cases checks each single block against
// the encoding and skips the null variants where nulls_allowed is false; directory_case children
// may fall back to another encoding.
struct EncodingGen {
    const char* name;
    Encoding encoding;
    bool nulls_allowed;
    BlockGen gen;
    uint64_t min_lanes = 1;  // smallest single block the encoding holds
};

// ---- int-laned ----

inline Block int_block(Encoding enc, uint64_t n, bool nulls, uint64_t seed) {
    // The values are shaped first so that the wanted encoding applies to them, then they go to
    // that encoding's own builder. Equal arguments give an equal block, and a different seed moves
    // the values, so neighbouring blocks of a Directory differ.
    Rng rng{seed * 2654435761u + 17};
    Block b;
    b.expected.kind = Kind::Int;
    b.expected.validity = validity_for(n, nulls, seed);
    auto& v = b.expected.ints;
    v.resize(n);
    // Start of the Delta walk, for seed 3 at 2500. Each lane then moves by -100 to 199, so the
    // steps stay small while the values drift and can also fall.
    int64_t acc = int64_t(seed * 1000) - 500;
    for (uint64_t i = 0; i < n; ++i) {
        switch (enc) {
            case Encoding::Plain: v[i] = int64_t(rng.next()); break;
            // Seed 3 gives -39 in each lane and seed 4 gives -38, so a Directory of Constant
            // blocks is not itself constant.
            case Encoding::Constant: v[i] = -42 + int64_t(seed); break;
            // A fixed step of -7: seed 3 yields 300, 293, 286 and so on.
            case Encoding::Sequence: v[i] = int64_t(seed) * 100 - 7 * int64_t(i); break;
            case Encoding::For: v[i] = 1000 + int64_t(rng.below(50000)); break;
            case Encoding::Delta: acc += int64_t(rng.below(300)) - 100; v[i] = acc; break;
            // At most nine distinct values, 2^32 apart: -3, 4294967293 and so on up to
            // 34359738365. The wide gaps make a dictionary fit where a small offset from a base
            // would not.
            case Encoding::Dict: v[i] = int64_t(0x100000000ll) * int64_t(rng.below(9)) - 3; break;
            // Runs of 40 equal lanes: lanes 0 to 39 hold -5, lanes 40 to 79 hold 6. A block of 40
            // lanes or fewer is therefore a single run.
            case Encoding::Rle: v[i] = int64_t(i / 40) * 11 - 5; break;
            default: break;
        }
    }
    // Zeros now stand under the null lanes, so a Constant block with nulls no longer holds one
    // value throughout. The encoder has to consult the mask to see the constant, and
    // roundtrip_cases checks that it still yields Constant.
    std::vector<int64_t> stored = stored_lanes(v, b.expected.validity);
    auto mask = mask_of(b.expected.validity);
    MaskIn m = mask_in(mask, nulls);
    switch (enc) {
        case Encoding::Plain: b.cell = plain_int_block(stored, m); break;
        case Encoding::Constant: b.cell = try_constant_int_block(stored, m); break;
        case Encoding::Sequence: b.cell = try_sequence_int_block(stored, m); break;
        case Encoding::For: b.cell = for_int_block(stored, m); break;
        case Encoding::Delta: b.cell = delta_int_block(stored, m); break;
        case Encoding::Dict: b.cell = dict_int_block(stored, m); break;
        case Encoding::Rle: b.cell = rle_int_block(stored, m); break;
        // An encoding without an integer builder leaves the cell empty, which callers read as
        // declined.
        default: break;
    }
    return b;
}

// ---- floats and bools ----

inline Block float_block(Encoding enc, uint64_t n, bool nulls, uint64_t seed) {
    Rng rng{seed * 7919 + 3};
    Block b;
    b.expected.kind = Kind::Float;
    b.expected.validity = validity_for(n, nulls, seed);
    auto& v = b.expected.floats;
    v.resize(n);
    // Values that a careless copy or comparison would lose: the sign of zero, both infinities,
    // NaN, and a subnormal that flushing to zero would erase.
    static const double specials[] = {-0.0, INFINITY, -INFINITY, NAN, 1e-310};
    for (uint64_t i = 0; i < n; ++i) {
        if (enc == Encoding::Constant) v[i] = 2.5;
        else if (i % 97 == 3) v[i] = specials[(i / 97) % 5];
        else v[i] = double(int64_t(rng.below(2000000)) - 1000000) / 64.0;
    }
    std::vector<double> stored = stored_lanes(v, b.expected.validity);
    auto mask = mask_of(b.expected.validity);
    // Any encoding other than Constant ends up in the plain builder; encodings_of passes only
    // Plain and Constant here.
    b.cell = enc == Encoding::Constant ? try_constant_float_block(stored, mask_in(mask, nulls))
                                       : plain_float_block(stored, mask_in(mask, nulls));
    return b;
}

inline Block bool_block(Encoding enc, uint64_t n, bool nulls, uint64_t seed) {
    Rng rng{seed * 31 + 5};
    Block b;
    b.expected.kind = Kind::Bool;
    b.expected.validity = validity_for(n, nulls, seed);
    auto& v = b.expected.bools;
    v.resize(n);
    // The Constant block is all true, because zeros are also what stored_lanes writes under nulls
    // and an all-false block could not show whether the mask was respected.
    for (uint64_t i = 0; i < n; ++i) v[i] = enc == Encoding::Constant ? 1 : uint8_t(rng.below(2));
    std::vector<uint8_t> stored = stored_lanes(v, b.expected.validity);
    auto mask = mask_of(b.expected.validity);
    b.cell = enc == Encoding::Constant ? try_constant_bool_block(stored, mask_in(mask, nulls))
                                       : boolbits_block(stored, mask_in(mask, nulls));
    return b;
}

// ---- strings ----

inline std::string short_str(Rng& rng, uint64_t max_len) {
    // The length runs from 0 to max_len inclusive, so empty strings occur. The + 1 also keeps the
    // modulus above zero when max_len is 0.
    std::string s(rng.below(max_len + 1), 'a');
    for (auto& c : s) c = char('a' + rng.below(26));
    return s;
}

// The shared dictionary of the GlobalDict fixtures: 300 strings (2-byte codes),
// some inline, some long.
inline std::string global_entry(uint32_t code);
// Each GlobalDict block refers to this one dictionary, built on the first call; callers receive
// their own reference to it.
inline CellRef global_dictionary() {
    // Never destroyed: cells are not released from static destructors.
    static const CellRef* dict = [] {
        StrBuilder b = str_builder_new();
        // The push order defines the codes: entry i becomes lane i, and str_block relies on this
        // when it uses a code and global_entry(code) as the same string.
        for (uint32_t i = 0; i < 300; ++i) str_builder_push(b, global_entry(i));
        return new CellRef(str_builder_finish(std::move(b)));
    }();
    return *dict;
}
// A second shared dictionary of 40 strings (1-byte codes), entries in no
// order of their texts, so a comparison passes scattered codes.
inline std::string narrow_global_entry(uint32_t code) { return "n" + std::to_string((code * 7) % 40); }
// Multiplying by 7 modulo 40 visits each remainder once, so the 40 entries are distinct though
// shuffled: code 1 is "n7" and code 6 is "n2". As with the larger dictionary, the pointer is
// deliberately not deleted.
inline CellRef narrow_global_dictionary() {
    static const CellRef* dict = [] {
        StrBuilder b = str_builder_new();
        for (uint32_t i = 0; i < 40; ++i) str_builder_push(b, narrow_global_entry(i));
        return new CellRef(str_builder_finish(std::move(b)));
    }();
    return *dict;
}
// A pure function of the code, used both to fill the dictionary and to compute expected strings,
// so the two cannot drift apart. Code 3 gives "g3-a-longer-global-entry" and code 4 gives "g4".
inline std::string global_entry(uint32_t code) {
    std::string s = "g" + std::to_string(code);
    if (code % 3 == 0) s += "-a-longer-global-entry";
    return s;
}

// Str encodings; the tag picks the data shape for the Dict variants.
enum class StrShape { Constant, Sym8, Sym8For, Views, DictShort, DictLong, DictWide, GlobalDict, GlobalDictNarrow };

// Builds one string per lane in a shape that suits the encoding, empties the null lanes, then
// hands the encoder views into the expected strings. The GlobalDict shapes instead pass codes and
// attach the shared dictionary.
inline Block str_block(StrShape shape, uint64_t n, bool nulls, uint64_t seed) {
    Rng rng{seed * 104729 + 11};
    Block b;
    b.expected.kind = Kind::Str;
    b.expected.validity = validity_for(n, nulls, seed);
    auto& v = b.expected.strs;
    v.resize(n);
    // Sized for all shapes but written only by the two GlobalDict ones. A null lane keeps the code
    // drawn for it, which is still a valid index into the dictionary.
    std::vector<uint32_t> gcodes(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        switch (shape) {
            case StrShape::Constant: v[i] = "constant-text-of-20b"; break;
            case StrShape::Sym8: v[i] = short_str(rng, 8); break;
            // Two to four letters behind a common prefix, which leaves only the tail to vary
            // between lanes.
            case StrShape::Sym8For: v[i] = "ke" + short_str(rng, 2); break;
            case StrShape::Views: {
                // Each eleventh lane is forced to 12 or 13 bytes in turn: lane 0 gets 12, lane 11
                // gets 13, lane 22 gets 12. The other lanes draw a length from 0 to 29, so the two
                // forced lengths do not depend on chance.
                uint64_t len = (i % 11 == 0) ? 12 + (i / 11) % 2 : rng.below(30);
                v[i] = std::string(len, 'x');
                for (auto& c : v[i]) c = char('A' + rng.below(26));
                break;
            }
            case StrShape::DictShort: v[i] = "d" + std::to_string(rng.below(5)); break;
            case StrShape::DictLong: v[i] = "a-long-dictionary-entry-" + std::to_string(rng.below(6)); break;
            // 300 distinct texts are more than the 256 values a one-byte code can tell apart. They
            // start to repeat at lane 300, which is why encodings_of asks for 600 lanes: each
            // entry then occurs twice.
            case StrShape::DictWide: v[i] = "wide-entry-number-" + std::to_string(i % 300); break;
            case StrShape::GlobalDict:
                // The code is drawn once and the expected string derived from it, so the code
                // given to the encoder and the text compared later agree.
                gcodes[i] = uint32_t(rng.below(300));
                v[i] = global_entry(gcodes[i]);
                break;
            case StrShape::GlobalDictNarrow:
                gcodes[i] = uint32_t(rng.below(40));
                v[i] = narrow_global_entry(gcodes[i]);
                break;
        }
    }
    // Plays the part of stored_lanes, but in place, because the views taken below point into these
    // same strings. Changing the expectation under null lanes is harmless, as those values are not
    // compared.
    for (uint64_t i = 0; i < n; ++i)
        if (!b.expected.validity[i]) v[i].clear();
    auto mask = mask_of(b.expected.validity);
    MaskIn m = mask_in(mask, nulls);
    // The views borrow from v, so no string may be changed or moved until the encoder has
    // returned.
    std::vector<std::string_view> sv(v.begin(), v.end());
    switch (shape) {
        case StrShape::Constant: b.cell = try_constant_str_block(sv, m); break;
        case StrShape::Sym8: b.cell = try_sym8_block(sv, m); break;
        case StrShape::Sym8For: {
            std::vector<uint64_t> syms(n, 0);
            // This builder takes packed symbols instead of text. The result of pack_sym8 is
            // dereferenced unchecked, which relies on the strings being short: at most four
            // letters, or empty under a null.
            for (uint64_t i = 0; i < n; ++i) syms[i] = *pack_sym8(v[i]);
            b.cell = sym8for_block(syms, m);
            break;
        }
        case StrShape::Views: b.cell = views_block(sv, m); break;
        // One builder serves all three shapes; the number and length of the distinct strings are
        // what set them apart.
        case StrShape::DictShort:
        case StrShape::DictLong:
        case StrShape::DictWide: b.cell = try_dict_str_block(sv, m); break;
        case StrShape::GlobalDict:
        case StrShape::GlobalDictNarrow: {
            CellRef dict = shape == StrShape::GlobalDict ? global_dictionary() : narrow_global_dictionary();
            // Only the lane count of the dictionary goes in here, 300 or 40, and the codes drawn
            // above stay below it. The dictionary itself is attached in the next step.
            b.cell = global_dict_cell(gcodes, m, dict->lanes);
            // A fresh copy of the reference is given up as a raw pointer, so the block holds its
            // own share of the dictionary and the local reference can go out of scope without
            // taking it away.
            b.cell.mut()->child = uint64_t(CellRef(dict).into_raw());
            break;
        }
    }
    return b;
}

// ---- assembling cases ----

inline void append_expected(Expected& into, const Expected& part) {
    // The parts must share one kind, since the last one wins. Only one of the value arrays is
    // filled for a kind, so appending all of them extends that one and leaves the rest empty.
    into.kind = part.kind;
    into.ints.insert(into.ints.end(), part.ints.begin(), part.ints.end());
    into.floats.insert(into.floats.end(), part.floats.begin(), part.floats.end());
    into.bools.insert(into.bools.end(), part.bools.begin(), part.bools.end());
    into.strs.insert(into.strs.end(), part.strs.begin(), part.strs.end());
    into.validity.insert(into.validity.end(), part.validity.begin(), part.validity.end());
}

// Turns an Int block into a Date, Timestamp or Time block by changing the tag on both the cell and
// the expectation. The cell must not be empty.
inline Block retag(Block b, Kind kind) {
    if (kind != b.expected.kind) {
        b.cell = set_cell_kind(std::move(b.cell), kind);
        b.expected.kind = kind;
    }
    return b;
}

// The order of the rows matters to the mixed Directory, which numbers its seeds and block sizes
// along it. A kind that no branch handles gets an empty list.
inline std::vector<EncodingGen> encodings_of(Kind kind) {
    std::vector<EncodingGen> out;
    if (is_int_laned(kind)) {
        struct { const char* name; Encoding e; bool nulls; } ints[] = {
            {"Plain", Encoding::Plain, true}, {"Constant", Encoding::Constant, true},
            {"Sequence", Encoding::Sequence, false}, {"For", Encoding::For, true},
            {"Delta", Encoding::Delta, false}, {"Dict", Encoding::Dict, true},
            {"Rle", Encoding::Rle, true},
        };
        for (auto& x : ints) {
            // Copied out because the generator outlives this local table: a lambda holding a
            // reference to x would dangle once the function returns. The names are string literals
            // and stay valid.
            Encoding e = x.e;
            out.push_back({x.name, e, x.nulls,
                           [e, kind](uint64_t n, bool nulls, uint64_t seed) {
                               Block b = int_block(e, n, nulls, seed);
                               // A declined block is passed through untouched, so that
                               // set_cell_kind is not given an empty cell and the caller can still
                               // see the refusal.
                               return b.cell ? retag(std::move(b), kind) : b;
                           },
                           e == Encoding::Sequence || e == Encoding::Delta ? 2u : 1u});
        }
    } else if (kind == Kind::Float) {
        for (Encoding e : {Encoding::Plain, Encoding::Constant})
            out.push_back({e == Encoding::Plain ? "Plain" : "Constant", e, true,
                           [e](uint64_t n, bool nulls, uint64_t seed) { return float_block(e, n, nulls, seed); }});
    } else if (kind == Kind::Bool) {
        for (Encoding e : {Encoding::BoolBits, Encoding::Constant})
            out.push_back({e == Encoding::BoolBits ? "BoolBits" : "Constant", e, true,
                           [e](uint64_t n, bool nulls, uint64_t seed) { return bool_block(e, n, nulls, seed); }});
    } else if (kind == Kind::Str) {
        // Three rows report Encoding::Dict and differ only in their data, so the name is what
        // tells them apart in a failure. GlobalDictNarrow has no row; a test that wants it calls
        // str_block directly.
        struct { const char* name; StrShape s; Encoding e; } strs[] = {
            {"Constant", StrShape::Constant, Encoding::Constant},
            {"Sym8", StrShape::Sym8, Encoding::Sym8},
            {"Sym8For", StrShape::Sym8For, Encoding::Sym8For},
            {"Views", StrShape::Views, Encoding::Views},
            {"DictSym8", StrShape::DictShort, Encoding::Dict},
            {"DictViews", StrShape::DictLong, Encoding::Dict},
            {"DictWide", StrShape::DictWide, Encoding::Dict},
            {"GlobalDict", StrShape::GlobalDict, Encoding::GlobalDict},
        };
        for (auto& x : strs) {
            StrShape s = x.s;
            out.push_back({x.name, x.e, true,
                           [s](uint64_t n, bool nulls, uint64_t seed) { return str_block(s, n, nulls, seed); },
                           s == StrShape::DictWide ? 600u : 1u});
        }
    }
    return out;
}

// A block of the generator's encoding, or of the kind's plain fallback when the
// encoding cannot hold this size (a one-lane Delta, a short Rle).
inline Block block_or_fallback(const EncodingGen& g, Kind kind, uint64_t n, bool nulls, uint64_t seed) {
    // The fallback reuses the same size, null flag and seed, so the null pattern is unchanged and
    // only the values take another shape.
    Block b = g.gen(n, nulls, seed);
    if (b.cell) return b;
    auto fallback = encodings_of(kind);
    for (const auto& f : fallback) {
        // Bool has no Plain generator and Str none either, hence BoolBits and Views as their plain
        // forms.
        if (f.encoding == (kind == Kind::Bool ? Encoding::BoolBits : kind == Kind::Str ? Encoding::Views : Encoding::Plain)) {
            Block p = f.gen(n, nulls, seed);
            if (p.cell) return p;
        }
    }
    ADD_FAILURE() << "no block for " << g.name << " of " << n << " lanes";
    return b;
}

// Joins blocks of one kind into a Directory, with the expectation being their lanes in the same
// order. The blocks are taken by value because their cells are moved into the column.
inline RoundTripCase directory_case(std::string name, Kind kind, std::vector<Block> blocks) {
    RoundTripCase c;
    c.name = std::move(name);
    c.expected.kind = kind;
    std::vector<CellRef> children;
    bool nulls = false;
    for (auto& b : blocks) {
        append_expected(c.expected, b.expected);
        // The flag has to be read before the cell is moved away on the next line. One child with
        // nulls is enough to mark the whole Directory.
        nulls |= b.cell->has(attrs::HAS_NULLS);
        children.push_back(std::move(b.cell));
    }
    c.column = directory_cell(kind, std::move(children), c.expected.size(), nulls);
    return c;
}

inline const char* kind_label(Kind k) {
    switch (k) {
        case Kind::Bool: return "Bool";
        case Kind::Int: return "Int";
        case Kind::Float: return "Float";
        case Kind::Str: return "Str";
        case Kind::Date: return "Date";
        case Kind::Timestamp: return "Timestamp";
        case Kind::Time: return "Time";
        default: return "?";
    }
}

// For each kind it makes single blocks and an uneven Directory per encoding and null variant, then
// a mixed Directory and an empty column; whole-column cells follow at the end. The checks inside
// record failures without stopping, so call it from a running test.
inline std::vector<RoundTripCase> roundtrip_cases() {
    std::vector<RoundTripCase> cases;
    const Kind kinds[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
    // The children start at lanes 0, 700, 2748 and 2749 of 4049, so finding a lane by dividing by
    // a fixed block size lands in the wrong child. The single-lane child also forces the fallback
    // for encodings that need two lanes or more.
    const uint64_t uneven[] = {700, 2048, 1, 1300};
    for (Kind kind : kinds) {
        const std::string k = kind_label(kind);
        auto gens = encodings_of(kind);
        for (const auto& g : gens) {
            for (bool nulls : {false, true}) {
                if (nulls && !g.nulls_allowed) continue;
                const std::string tag = k + "_" + g.name + (nulls ? "_nulls" : "");
                // 37 lanes end inside a mask byte, with five bits used in the last one, and a full
                // block leaves no spare lanes. DictWide starts at 600 instead of 37.
                for (uint64_t n : {std::max<uint64_t>(37, g.min_lanes), BLOCK_LANES}) {
                    Block b = g.gen(n, nulls, n);
                    // No fallback here: the single blocks exist to cover their own encoding, so a
                    // refusal is a failure rather than a reason to substitute.
                    if (!b.cell) {
                        ADD_FAILURE() << tag << " declined " << n << " lanes";
                        continue;
                    }
                    // An encoder that quietly picked another form would still decode correctly and
                    // leave this encoding untested; comparing the tag rules that out.
                    EXPECT_EQ(b.cell->encoding, uint8_t(g.encoding)) << tag;
                    EXPECT_EQ(b.cell->has(attrs::HAS_NULLS), nulls) << tag;
                    cases.push_back({tag + "_block" + std::to_string(n), std::move(b.cell), std::move(b.expected)});
                }
                std::vector<Block> blocks;
                uint64_t seed = 3;
                // Seeds 3 to 6 give the four children the null residues 4, 1, 2 and 3, so the null
                // pattern shifts from child to child.
                for (uint64_t n : uneven) blocks.push_back(block_or_fallback(g, kind, n, nulls, seed++));
                cases.push_back(directory_case(tag + "_dir", kind, std::move(blocks)));
            }
        }
        // One Directory mixing every encoding of the kind, nulls where allowed.
        std::vector<Block> mixed;
        uint64_t seed = 11;
        for (const auto& g : gens) {
            // Sizes grow with the seed: 1367 lanes for the first encoding, 1464 for the second,
            // and 2046 for the eighth of Str. A ninth would need 2143 lanes, more than the 2048
            // bits of a 256-byte mask.
            mixed.push_back(block_or_fallback(g, kind, 300 + 97 * seed, g.nulls_allowed, seed));
            ++seed;
        }
        cases.push_back(directory_case(k + "_mixed_dir", kind, std::move(mixed)));
        // The empty column.
        RoundTripCase empty{k + "_empty", cell_new_ref(kind, Encoding::Plain, 0), {}};
        // The default kind is Int, so without this line an empty Str or Float column would be sent
        // to the integer decoder.
        empty.expected.kind = kind;
        cases.push_back(std::move(empty));
    }

    // Whole-column cells longer than a block.
    const uint64_t L = 5000;
    {
        RoundTripCase c{"Int_constant_vector", int_constant_vector(-9, L), {}};
        c.expected.kind = Kind::Int;
        c.expected.ints.assign(L, -9);
        c.expected.validity.assign(L, 1);
        cases.push_back(std::move(c));
    }
    {
        RoundTripCase c{"Timestamp_sequence_vector", set_cell_kind(int_sequence_vector(-10, 3, L), Kind::Timestamp), {}};
        c.expected.kind = Kind::Timestamp;
        // The same start and step as the vector above: -10, -7, -4 and so on up to 14987. The
        // integer sequence is only retagged, so the values stay plain int64 lanes.
        for (uint64_t i = 0; i < L; ++i) c.expected.ints.push_back(-10 + 3 * int64_t(i));
        c.expected.validity.assign(L, 1);
        cases.push_back(std::move(c));
    }
    {
        RoundTripCase c{"Float_constant_vector", float_constant_vector(L, -1.25), {}};
        c.expected.kind = Kind::Float;
        c.expected.floats.assign(L, -1.25);
        c.expected.validity.assign(L, 1);
        cases.push_back(std::move(c));
    }
    {
        RoundTripCase c{"Bool_constant_vector", bool_constant_vector(true, L), {}};
        c.expected.kind = Kind::Bool;
        c.expected.bools.assign(L, 1);
        c.expected.validity.assign(L, 1);
        cases.push_back(std::move(c));
    }
    {
        // There is no direct constructor in this case: the builder gets 5000 equal strings and
        // must itself settle on Constant, which the check below confirms.
        StrBuilder b = str_builder_new();
        for (uint64_t i = 0; i < L; ++i) str_builder_push(b, "repeated-long-string");
        RoundTripCase c{"Str_constant_vector", str_builder_finish(std::move(b)), {}};
        EXPECT_EQ(c.column->encoding, uint8_t(Encoding::Constant));
        c.expected.kind = Kind::Str;
        c.expected.strs.assign(L, "repeated-long-string");
        c.expected.validity.assign(L, 1);
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---- comparison helpers ----

// Decoded lanes equal the expectation: validity everywhere, values on valid lanes.
template <class T>
void expect_lanes(const std::string& name, const std::vector<T>& want, const std::vector<T>& got,
                  const std::vector<uint8_t>& want_valid, const std::vector<uint8_t>& got_valid, uint64_t offset = 0) {
    // The decoded lanes may be a window of the expectation: with offset 2048, got[0] is compared
    // with want[2048]. A failed ASSERT leaves only this function, so the caller carries on.
    ASSERT_EQ(got.size(), got_valid.size()) << name;
    ASSERT_LE(offset + got.size(), want.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got_valid[i], want_valid[offset + i]) << name << " validity of lane " << offset + i;
        // Placed after the validity check, so a lane wrongly decoded as null or valid is caught
        // before its value is skipped.
        if (!want_valid[offset + i]) continue;
        if constexpr (std::is_same_v<T, double>) {
            // Comparing bits keeps -0.0 apart from 0.0 and lets a stored NaN match itself, which
            // == would reject. The NaN must come back with the same bits.
            ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[offset + i]))
                << name << " lane " << offset + i;
        } else {
            ASSERT_EQ(got[i], want[offset + i]) << name << " lane " << offset + i;
        }
    }
}

// A column decodes, through the vector decoder of its kind, to the
// expectation's values and validity.
inline void expect_decodes_to(const std::string& name, const Cell* column, const Expected& e) {
    // The expectation's kind picks the decoder, not the column's tag. The default branch takes
    // Int, Date, Timestamp and Time, which share the ints array.
    switch (e.kind) {
        case Kind::Bool: {
            auto l = vector_into_bool(column);
            expect_lanes(name, e.bools, l.values, e.validity, l.validity);
            break;
        }
        case Kind::Float: {
            auto l = vector_into_float(column);
            expect_lanes(name, e.floats, l.values, e.validity, l.validity);
            break;
        }
        case Kind::Str: {
            auto l = vector_into_str(column);
            expect_lanes(name, e.strs, l.values, e.validity, l.validity);
            break;
        }
        default: {
            auto l = vector_into_int(column);
            expect_lanes(name, e.ints, l.values, e.validity, l.validity);
        }
    }
}

// Lane-by-lane equality of two columns of any kind: kind, length and validity
// everywhere, values on valid lanes (floats by bit pattern, any NaN matching
// any NaN).
inline void expect_same_column(const std::string& what, const CellRef& want, const CellRef& got) {
    // Once the kinds agree, one decoder fits both sides, so the two columns may use entirely
    // different encodings and still compare equal.
    ASSERT_EQ(got->kind, want->kind) << what;
    ASSERT_EQ(got->lanes, want->lanes) << what;
    Kind k = want->kind_enum();
    // Generic over the decoder's result type, with the value comparison passed in so that floats
    // can have their own. Its ASSERTs return from the lambda only.
    auto check = [&](const auto& a, const auto& b, auto eq) {
        ASSERT_EQ(a.validity, b.validity) << what;
        for (size_t i = 0; i < a.values.size(); ++i)
            if (a.validity[i]) {
                ASSERT_TRUE(eq(a.values[i], b.values[i])) << what << " lane " << i;
            }
    };
    auto same = [](const auto& x, const auto& y) { return x == y; };
    if (k == Kind::Bool) check(vector_into_bool(want.get()), vector_into_bool(got.get()), same);
    else if (k == Kind::Float)
        check(vector_into_float(want.get()), vector_into_float(got.get()), [](double x, double y) {
            // Looser than expect_lanes: computed NaNs may differ in sign or payload, so any two
            // match, while -0.0 and 0.0 remain different.
            return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y) || (std::isnan(x) && std::isnan(y));
        });
    else if (k == Kind::Str) check(vector_into_str(want.get()), vector_into_str(got.get()), same);
    else check(vector_into_int(want.get()), vector_into_int(got.get()), same);
}

// The inverse of mask_of for the first n lanes: a first byte of 5 gives 1, 0, 1, 0 and so on. The
// mask must hold at least n bits.
inline std::vector<uint8_t> mask_bits(const std::vector<uint8_t>& mask, uint64_t n) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = (mask[i >> 3] >> (i & 7)) & 1;
    return v;
}

}  // namespace dravik::fixtures
