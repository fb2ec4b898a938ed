// The streaming writer's dictionary passes over a text column read back from
// its column file. The intern pass collects the column's distinct strings in
// first-seen order (giving up past GDICT_MAX_DISTINCT); the coding pass turns
// every lane into its string's code and writes one GlobalDict code record per
// 2048 lanes into the column's scratch file. Both walk the column leaf by
// leaf: Sym8For blocks through a walker instance of their own, which rebuilds
// each lane's short string from the packed code without decoding the block;
// every other leaf through the string-leaf walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/native/manifest.h"
#include "io/native/writer_dict.h"
#include "kernels/walk_instances.h"

namespace dravik {

inline constexpr uint64_t GDICT_MAX_DISTINCT = 1000000;

// Intern-pass state: the distinct non-null strings in first-seen order (a
// string's code is its index) and the map from their storage hash to codes.
struct DictPass {
    bool overflow = false;
    DictMap map;
    DictEntries distinct;
};

// Adds a string not met before; a null, or anything once overflowed, adds
// nothing. The string past GDICT_MAX_DISTINCT sets the overflow flag instead.
void dict_intern_visit(DictPass& pass, std::optional<std::string_view> s);

// Where the code records go: the dictionary size, the records written so far
// ((offset, lanes) in the scratch file), the scratch file's write offset and
// descriptor.
struct CodeBlockTarget {
    uint64_t d = 0;
    std::vector<RecordRef> records;
    uint64_t offset = 0;
    int fd = -1;
    // When set, records are appended here instead of written to fd.
    std::vector<uint8_t>* bytes = nullptr;
};

// Coding-pass state: the first error (later lanes then do nothing), the
// intern pass it codes against, the pending codes and validity bytes of the
// block being built, and the target.
struct CodePass {
    Result<void> result;
    const DictPass* dict = nullptr;
    std::vector<uint32_t> codes;
    std::vector<uint8_t> validity;
    CodeBlockTarget target;
};

// One lane: its string's code and validity 1, or code 0 and validity 0 for a
// null; 2048 pending codes are written out as one record.
void dict_code_push_file(CodePass& pass, std::optional<std::string_view> s);

// Writes the pending codes as one GlobalDict record (a mask only when a lane
// is null) and empties them; no pending code is a success without effect.
Result<void> flush_code_block_to_file(CodeBlockTarget& target, std::vector<uint32_t>& codes,
                                      std::vector<uint8_t>& validity);

// ---- Sym8For walker instances of the two passes ----

// Intern pass: each valid lane's symbol string goes to dict_intern_visit.
struct NativeDictSym8State {
    Sym8LaneValidity validity;
    DictPass* pass;
};
void dict_intern_sym8_value(NativeDictSym8State& s, uint64_t lane, uint64_t symbol);

// Coding pass: a valid lane's symbol string goes to dict_code_push_file, a
// null lane pushes code 0 with validity 0.
struct DictPassSym8State {
    Sym8LaneValidity validity;
    CodePass* pass;
};
void dict_pass_sym8_value(DictPassSym8State& s, uint64_t lane, uint64_t symbol);

#define DV_NATIVE_DICT_SYM8_WALKS(X)                                               \
    X(unpack_each_native_dict_sym8, NativeDictSym8State, dict_intern_sym8_value) \
    X(unpack_each_native_str_visit, DictPassSym8State, dict_pass_sym8_value)

#define DV_DECLARE_NATIVE_DICT_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_NATIVE_DICT_SYM8_WALKS(DV_DECLARE_NATIVE_DICT_WALK)
#undef DV_DECLARE_NATIVE_DICT_WALK

// The two passes over every lane of a Str column, in lane order.
void dict_intern_column(DictPass& pass, const Cell* column);
void dict_code_column(CodePass& pass, const Cell* column);
// The same over a run of a column's leaves, in lane order.
void dict_intern_leaves(DictPass& pass, std::span<const Leaf> leaves);
void dict_code_leaves(CodePass& pass, std::span<const Leaf> leaves);

}  // namespace dravik
