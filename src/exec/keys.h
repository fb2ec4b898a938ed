// Key identities: every key value reduced to a 16-byte `KeyId` (value bits,
// an inline short string, or a per-thread intern number), the per-thread key
// scratch that interns strings and caches dictionary ids, the per-column and
// per-block builders, composite row keys, and the runs of equal ids over a
// chunked column, built in parallel. Grouping, joins, windows and pivot
// compare rows through these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "kernels/walk_instances.h"

namespace dravik {

inline constexpr uint64_t KEY_INLINE_MAX = 8;

namespace key_tag {
inline constexpr uint64_t NUL = 0;
inline constexpr uint64_t INLINE = 1;
inline constexpr uint64_t INTERNED = 2;
inline constexpr uint64_t INT = 3;
inline constexpr uint64_t BOOL = 4;
inline constexpr uint64_t FLOAT = 5;
}  // namespace key_tag

struct KeyId {
    uint64_t word = 0;
    uint64_t tag = 0;
    bool operator==(const KeyId&) const = default;
};
static_assert(sizeof(KeyId) == 16);

inline constexpr KeyId NULL_KEY{0, key_tag::NUL};

// The engine byte hasher: 8-byte little-endian chunks (the last zero padded),
// one end chunk 0xff, then the finish. `byte_hash_state` is the state before
// the finish.
uint64_t byte_hash_state(std::string_view s);
uint64_t byte_hash(std::string_view s);

struct KeyIdHash {
    size_t operator()(const KeyId& k) const { return size_t((k.word * 0x9e3779b97f4a7c15ull) ^ (k.tag + (k.word >> 29))); }
};

using KeyIdList = std::vector<KeyId>;
using KeyIdListRc = std::shared_ptr<const KeyIdList>;

// Interned strings of a scratch: ids in first-seen order, found through a
// flat open-addressing table over one byte arena.
struct KeyInternTable;

// The per-thread key scratch. Ids are comparable only within one thread's
// scratch between two resets.
// The interned id of every string a lookup-only pass has not met before: no
// interned string has it, as the scratch holds at most 2^32 - 2 strings.
inline constexpr uint32_t KEY_ID_UNMATCHED = 0xFFFFFFFEu;

struct VmScratch {
    struct CellHash {
        uint64_t seed;
        size_t operator()(const Cell* c) const;
    };
    struct DictEntry {
        CellRef dict;  // keeps the cell (and so its address) alive while cached
        KeyIdListRc ids;
    };
    std::unique_ptr<KeyInternTable> strings;
    std::unordered_map<const Cell*, DictEntry, CellHash> dict_ids;
    bool borrowed = false;
    // While set, a string not interned yet is given KEY_ID_UNMATCHED instead
    // of a new id, and nothing is added to the interned strings: the side of
    // a join whose keys are looked up against the other side's. Dictionary
    // ids met meanwhile are cached apart, in `lookup_dict_ids`, which the
    // pass clears when it ends.
    bool lookup_only = false;
    std::unordered_map<const Cell*, DictEntry, CellHash> lookup_dict_ids;

    VmScratch();
    ~VmScratch();
    VmScratch(VmScratch&&) noexcept;
    void reset();
    // How many strings are interned.
    uint64_t interned() const;
    // The string of an interned id number.
    std::string_view interned_at(uint64_t id) const;
};

// Exclusive use of the calling thread's scratch; a second borrow on the same
// thread while one is held is an invariant violation.
class VmScratchBorrow {
public:
    VmScratchBorrow();
    ~VmScratchBorrow();
    VmScratchBorrow(const VmScratchBorrow&) = delete;
    VmScratchBorrow& operator=(const VmScratchBorrow&) = delete;
    VmScratch& operator*() const { return *s_; }
    VmScratch* operator->() const { return s_; }

private:
    VmScratch* s_;
};

// Clears the calling thread's scratch (numbering restarts at 0).
void reset_vm_scratch();

KeyId intern_key(VmScratch& scratch, std::string_view s);
// The id of s without inserting; a string not yet interned stops with
// "id_ro: string not primed before parallel scan".
KeyId id_ro(const VmScratch& scratch, std::string_view s);

// Replaces out with one id per lane of the column.
void column_key_ids(const CellRef& col, VmScratch& scratch, KeyIdList& out);
// Appends one id per lane of a string cell: a block, a whole-column Constant,
// or a Directory walked leaf by leaf on the generic string path.
void leaf_key_ids(const Cell* cell, VmScratch& scratch, KeyIdList& out);
KeyIdListRc prime_dict_ids(VmScratch& scratch, const Cell* dict);
KeyIdListRc cached_dict_ids(const VmScratch& scratch, const Cell* dict);

// The composite key of one row.
struct RowKey {
    struct One {
        KeyId a;
        bool operator==(const One&) const = default;
    };
    struct Two {
        KeyId a, b;
        bool operator==(const Two&) const = default;
    };
    struct Many {
        std::vector<KeyId> ids;
        bool operator==(const Many&) const = default;
    };
    std::variant<One, Two, Many> v;
    bool operator==(const RowKey&) const = default;
};
struct RowKeyHash {
    size_t operator()(const RowKey& k) const;
};
RowKey row_key(const std::vector<KeyIdList>& columns, uint64_t row);

// ---- runs of equal ids ----

struct KeyRun {
    KeyId id;
    uint64_t start;
    uint64_t len;
    bool operator==(const KeyRun&) const = default;
};

struct BlockPlan {
    struct Constant {
        uint64_t lanes;
        KeyId id;
    };
    struct Scan {};
    struct Precomputed {
        KeyIdListRc ids;
    };
    // Text interned by the range's own table, mapped to the column's ids
    // once per distinct string after the ranges finish.
    struct Local {};
    std::variant<Constant, Scan, Precomputed, Local> v;
};

// The runs of the column's ids, the blocks split across scoped threads by
// the effective worker count. Uses (and borrows) the calling thread's scratch.
std::vector<KeyRun> column_key_ids_par(const CellRef& col);
// Serial priming: how each block's ids will be found (constants and
// dictionaries are interned here; other text is left to the ranges).
std::vector<BlockPlan> plan_blocks(const std::vector<CellRef>& blocks, VmScratch& scratch);
// The runs of one range of blocks whose first lane is row first_row (the
// per-range pass of column_key_ids_par); the smaller of the block and plan
// counts is processed. Blocks planned Local intern their text into `local`
// and carry its numbers under a tag of their own until the caller maps them
// with `map_local_runs`. Neighbouring runs never share an id and touch.
std::vector<KeyRun> key_runs_of_blocks(std::span<const CellRef> blocks, std::span<const BlockPlan> plans,
                                       const VmScratch& scratch, uint64_t first_row, VmScratch* local = nullptr);
// Replaces the local ids of `runs` by the scratch's ids of the same strings,
// interning each of local's strings once.
void map_local_runs(std::vector<KeyRun>& runs, const VmScratch& local, VmScratch& scratch);
// Appends one id per lane of the block without inserting into the scratch.
void block_ids_ro(const Cell* block, const VmScratch& scratch, KeyIdList& out);
// Whether the column's ids form at most n runs.
bool key_runs_at_most(const CellRef& col, uint64_t n);
// True when the column surely has more than n runs: the key changes between
// neighbouring lanes inside its blocks at least n times, counted in ranges
// of blocks on `threads` scoped threads (from PARALLEL_MIN_ROWS rows) that
// stop once the count passes n. False says nothing.
bool key_runs_surely_more(const CellRef& col, uint64_t n, uint64_t threads);

// ---- walker instances over Sym8For blocks ----

// Environment of the key-id steps: the id list to append to and the block.
struct StrIdsEnv {
    KeyIdList* ids;
    const Cell* const* block;
};
// Per-lane state of the interning step of the generic string path.
struct StrIdsInterningState {
    bool has_mask;
    std::vector<uint8_t>* validity;  // 256 bytes: the leaf's mask or all ones
    KeyIdList* ids;
    VmScratch* scratch;
};

// Members: (name, per-lane state, per-lane step) over Sym8For codes of width 1..64.
void str_ids_value(StrIdsEnv& env, uint64_t lane, uint64_t symbol);
void key_id_sym8_value(StrIdsInterningState& st, uint64_t lane, uint64_t symbol);
#define DV_KEY_SYM8_WALKS(X)                                  \
    X(unpack_each_str_ids, StrIdsEnv, str_ids_value)        \
    X(unpack_each_str_ids_ro, StrIdsEnv, str_ids_value)     \
    X(unpack_each_str_ids_interning, StrIdsInterningState, key_id_sym8_value)
#define DV_DECLARE_KEY_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_KEY_SYM8_WALKS(DV_DECLARE_KEY_WALK)
#undef DV_DECLARE_KEY_WALK

}  // namespace dravik
