// Leaf decoders: one leaf of a column into caller-owned scratch buffers of
// plain values plus the leaf's 256-byte validity mask. Every encoding is read
// back lane by lane here; whole-column materialisation, kernels, readers and
// writers decode through these. Also the walker instances they call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/leaf.h"

namespace dravik {

enum class NarrowWidth : uint8_t { U8 = 0, U16 = 1, U32 = 2, I64 = 3 };

// Integers as unsigned offsets from `base` in the narrowest array that holds
// them; only the array named by the returned NarrowWidth is filled (lane i =
// base + element i, wrapping; with I64 base is 0 and the elements are values).
struct NarrowInts {
    std::vector<uint8_t> codes8;
    std::vector<uint16_t> codes16;
    std::vector<uint32_t> codes32;
    std::vector<int64_t> values64;
    int64_t base = 0;
};

// Each decoder leaves exactly n values and MASK_BYTES mask bytes (bit i set =
// lane i valid) and returns the may-have-nulls flag: true when the mask came
// from a cell or the leaf is all null.
bool leaf_into_int(const Leaf& leaf, uint64_t n, std::vector<int64_t>& values, std::vector<uint8_t>& mask);
bool leaf_into_str(const Leaf& leaf, uint64_t n, std::vector<std::string>& values, std::vector<uint8_t>& mask);
bool leaf_into_bool(const Leaf& leaf, uint64_t n, std::vector<uint8_t>& values, std::vector<uint8_t>& mask);
bool leaf_into_float(const Leaf& leaf, uint64_t n, std::vector<double>& values, std::vector<uint8_t>& mask);
// The decoded entries of a string Dict cell's dictionary (code c names entry c).
std::vector<std::string> dict_str_entries(const Cell* c);
std::pair<NarrowWidth, bool> leaf_into_int_narrow(const Leaf& leaf, uint64_t n, NarrowInts& narrow,
                                                  std::vector<uint8_t>& mask);
// start + step * i for i < n in the narrowest form.
NarrowWidth narrow_sequence(int64_t start, int64_t step, uint64_t n, NarrowInts& narrow);
// Empties out and appends base + element i of the selected array.
void narrow_ints_widen(const NarrowInts& narrow, NarrowWidth width, std::vector<int64_t>& out);

// The mask rule shared by the decoders: the cell's own mask when it carries
// one, else all ones. Returns whether the mask came from the cell.
bool mask_from_cell(const Cell* cell, std::vector<uint8_t>& mask);

// ---- walker instances of the decoders ----

// Frame-of-reference codes appended to narrow arrays (the code's low bits), or
// as full values base + code for the 64-bit member. Widths 0..64.
void unpack_chunks_codes_u8(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, std::vector<uint8_t>& out);
void unpack_chunks_codes_u16(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                             std::vector<uint16_t>& out);
void unpack_chunks_codes_u32(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                             std::vector<uint32_t>& out);
void unpack_chunks_codes_u64(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, int64_t base,
                             std::vector<int64_t>& out);

// State of the per-value step that turns Sym8For symbols into owned strings.
struct LeafStrSym8Step {
    std::vector<std::string>* out;
    uint64_t base;
};
// Appends the string of base + code for each of n codes of width 1..64.
void unpack_each_sym8_bytes(const uint8_t* codes, uint64_t code_bytes, uint32_t w, uint64_t n, LeafStrSym8Step& step);

}  // namespace dravik
