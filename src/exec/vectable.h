// The vectorised group table: a column-wise hash table that gives every
// distinct key a dense group id and keeps one column-shaped state per
// aggregate, updated a whole chunk at a time. Keys arrive in the lane form the
// block evaluator produced (`VecKeyCol`); a string hashes alike in every form.
// Three ways of finding a row's group: hashed slots (tag in the top 16 bits,
// entry + 1 below), a dense array for one numeric key of a known small range,
// and a direct code table while every key is dictionary-coded against the
// same dictionaries. Entries always keep their row hash, so the table can
// leave code mode and merges re-probe by stored hash.
#pragma once

#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "exec/lane_readers.h"
#include "exec/physical.h"
#include "exec/rowtable.h"
#include "kernels/agg.h"
#include "kernels/walk_instances.h"
#include "pipeline/vector.h"
#include "runtime/raw_vector.h"
#include "strviews/kernels.h"
#include "strviews/strviews.h"

namespace dravik {

// ---- hash constants ----

inline constexpr uint64_t VT_SEED = 0x9e3779b97f4a7c15ull;  // also the byte-hash multiplier
inline constexpr uint64_t VT_KEY_SALT = 0x2545f4914f6cdd1dull;
inline constexpr uint64_t VT_FINAL_MUL = 0xff51afd7ed558ccdull;
inline constexpr uint64_t VT_NULL_KEY_HASH = 0x9341ca22e4ac1dc6ull;  // the row hash of one null key
inline constexpr uint64_t VT_CODE_TABLE_MAX = 65536;
inline constexpr uint32_t VT_NO_ENTRY = ~uint32_t(0);
inline constexpr uint32_t VT_NO_AGG = ~uint32_t(0);

// The word of a string key.
uint64_t vectable_str_word(std::string_view s);
inline uint64_t vectable_num_word(uint64_t v) { return v ^ VT_KEY_SALT; }
inline uint64_t vectable_fold(uint64_t h, uint64_t w) {
    uint64_t x = h ^ w;
    x ^= x >> 33;
    x *= VT_FINAL_MUL;
    return x ^ (x >> 29);
}
// The word of a Sym8 symbol (the string of its bytes): the string word
// computed straight from the symbol, whose bytes are one chunk.
inline uint64_t vectable_sym8_word(uint64_t symbol) {
    const uint64_t c = symbol ? std::rotl(std::byteswap(symbol) * VT_SEED, 23) : 0;
    const uint64_t m = (c ^ (c >> 33)) * VT_FINAL_MUL;
    return m ^ (m >> 33) ^ VT_KEY_SALT;
}

// The word of a view's bytes; an inline view (at most 12 bytes) is read
// straight from the view, its bytes past the length masked off.
inline uint64_t vectable_view_word(const View& v) {
    if (!v.is_inline()) return vectable_str_word(v.bytes());
    const uint32_t n = v.len;
    if (n == 0) return VT_KEY_SALT;
    uint64_t a;
    std::memcpy(&a, v.data, 8);
    if (n < 8) a &= (uint64_t(1) << (8 * n)) - 1;
    uint64_t c = std::rotl(a * VT_SEED, 23);
    if (n > 8) {
        uint32_t b32;
        std::memcpy(&b32, v.data + 8, 4);
        uint64_t b = b32;
        if (n < 12) b &= (uint64_t(1) << (8 * (n - 8))) - 1;
        c = std::rotl((c ^ b) * VT_SEED, 23);
    }
    const uint64_t m = (c ^ (c >> 33)) * VT_FINAL_MUL;
    return m ^ (m >> 33) ^ VT_KEY_SALT;
}

// ---- key columns ----

// One key of one chunk, borrowing from the key's `Vector` and its resolver.
struct VecKeyCol {
    enum class Form : uint8_t {
        Values = 0, ConstValue, Sequence, ForCodes, BoolBits, IntDict, Delta, Runs,
        Views, ConstStr, DictCodes, Sym8Values, ConstSym8, Sym8Cell
    };
    Form form = Form::Values;
    const Vector* vector = nullptr;
    const uint8_t* validity = nullptr;  // one byte per row, bit 0 = present; null: every row present
    uint64_t validity_len = 0;
    uint64_t rows = 0;
    // ConstValue / ConstStr / ConstSym8
    bool present = false;
    uint64_t value = 0;        // ConstValue: the 64-bit pattern; ConstSym8: the symbol
    std::string_view text;     // ConstStr
    // DictCodes
    const Cell* dict = nullptr;                 // identity of the dictionary cell
    const StrViews* dict_views = nullptr;       // the dictionary's entries
    const uint64_t* words = nullptr;            // one word per dictionary entry
    const uint64_t* dict_syms = nullptr;        // one symbol per entry when every entry packs into one
    const uint32_t* codes = nullptr;
    // Values: one 64-bit pattern per row (the lanes themselves, or decoded
    // into the resolver's scratch; also every numeric form read Flat).
    // Sequence, ForCodes, BoolBits, IntDict, Delta and Runs are read in place.
    const int64_t* nums = nullptr;
    int64_t base = 0;                            // ForCodes: base + codes[r]
    const void* lane_codes = nullptr;            // ForCodes: codes of width code_width; BoolBits: the payload's
    uint8_t code_width = 0;                      // bits; IntDict: 8-bit codes into dict_values
    const int64_t* dict_values = nullptr;
    int64_t start = 0, step = 0;                 // Sequence
    const vec::Lanes::Delta* delta = nullptr;    // Delta: rows - 1 codes of width 0/1/2
    const void* delta_codes = nullptr;
    uint8_t delta_width = 0;
    const int64_t* run_values = nullptr;         // Runs: the runs taken
    const uint32_t* run_ends = nullptr;
    uint64_t runs = 0;
    // Where the last in-place read was (rows are mostly read in order).
    mutable uint64_t at = ~uint64_t(0);
    mutable int64_t at_value = 0, before_value = 0;
    // Views: the lanes' views. Sym8 forms: one symbol per row.
    const View* views = nullptr;
    const uint64_t* symbols = nullptr;
};

// A dictionary's derived key words, shared by every chunk coded against it.
struct VecDictWords {
    const Cell* dict = nullptr;
    CellRef hold;
    std::shared_ptr<const DictOpValue> shared;  // a GlobalDict's words from the process-wide cache
    std::vector<uint64_t> own;                  // a local dictionary's, or a shared table with null entries zeroed
    const uint64_t* words = nullptr;
    // The entries as Sym8 symbols, when every entry is a short string.
    std::shared_ptr<const DictOpValue> shared_syms;
    std::optional<std::vector<uint64_t>> own_syms;
    const uint64_t* syms = nullptr;
};

inline constexpr uint64_t VT_LOCAL_DICTS = 8;

// What a key's resolver keeps across chunks: the word tables of the last
// eight local dictionaries it met (least recently used first), the last
// GlobalDict's, and scratch for decoded lanes.
struct VecKeyResolver {
    std::vector<VecDictWords> local;
    VecDictWords global;
    uint64_t derived = 0;  // word tables computed by this resolver
    std::vector<int64_t> nums;
    std::vector<uint64_t> symbols;
};

// The key column of a key vector; the vector and resolver outlive its use.
// Sequence, ForCodes, BoolBits, IntDict, Delta and Runs keys are read in
// place when the caller reads keys only through the table and these
// functions (InPlace); Flat also decodes them into the resolver's scratch
// for callers that read `nums`.
enum class KeyColumnRead : uint8_t { Flat = 0, InPlace = 1 };
VecKeyCol key_input_from_vector(const Vector& v, VecKeyResolver& resolver, KeyColumnRead lanes = KeyColumnRead::Flat);

// hashes = one row hash per row: seed S folded with every key's word in order.
void vectable_hash_keys(std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint64_t>& hashes);

// Per-lane step of the Sym8 hashing walk.
struct VecSym8HashCtx {
    const uint8_t* validity = nullptr;
    uint64_t validity_len = 0;
    uint64_t last_symbol = 0;
    uint64_t last_word = VT_KEY_SALT;
    uint64_t* hashes = nullptr;
    uint64_t hashes_len = 0;
};
void hash_sym8_key(VecSym8HashCtx& ctx, uint64_t r, uint64_t symbol);
#define DV_VECTABLE_WALKS(X) X(unpack_each_vectable_keys_sym8, VecSym8HashCtx, hash_sym8_key)
#define DV_DECLARE_VECTABLE_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_VECTABLE_WALKS(DV_DECLARE_VECTABLE_WALK)
#undef DV_DECLARE_VECTABLE_WALK

// ---- aggregate kernels ----

using KernelPair = std::pair<AggKernel, uint8_t>;  // flag: 1 Min / First, 0 Max / Last

// The kernel of every aggregate, none when one has none (Median, NUnique,
// Quantile, an untyped pairing, or a First/Last/text kernel with extended clear).
std::optional<std::vector<KernelPair>> type_row_table_aggs(std::span<const AggSpec> aggs,
                                                           std::span<const Kind> input_kinds,
                                                           std::span<const Kind> second_kinds, bool extended);

// Median, Quantile and NUnique kernels hold their input: one value per row
// (the f64 bits of the value for the order statistics, the value's own bits
// for the distinct count) beside its entry.
inline bool is_held_kernel(AggKernel k) {
    return k == AggKernel::Median || k == AggKernel::Quantile || k == AggKernel::NUnique;
}

// Held values as they arrive, beside their entries, in chunks that never
// move (reused by the allocator from one query to the next): the first of
// VT_HELD_FIRST values, each next one twice as large up to VT_HELD_CHUNK.
inline constexpr uint64_t VT_HELD_FIRST = 4096;
inline constexpr uint64_t VT_HELD_CHUNK = 32768;
// Past this many entries, and past this many values (more than the caches
// keep), the values are laid out in two passes.
inline constexpr uint64_t VT_HELD_SPREAD = 4096;
inline constexpr uint64_t VT_HELD_SPREAD_VALUES = uint64_t(1) << 21;
struct VecHeldChunk {
    RawArray<uint64_t> values;
    RawArray<uint32_t> ids;
    uint64_t size = 0;
    uint64_t capacity = 0;
};

// Held values of a dense table, sorted as they arrive into bins of 2^shift
// consecutive dense positions (a position per entry: its dense slot; the
// one-key null entry before the slots; entries found outside the bounds
// after them, in bins of their own; at most 256 positions a bin). Each bin
// fills a record of two cache lines, 14 values beside their positions less
// the bin's first (a byte each) and the record's fill, and writes it out
// whole to the bin's chunks, so the values reach the finish grouped by bin,
// each entry's in arrival order, with no pass over all of them. A value and
// its position share the record's lines: the binning loop touches one
// record a value, and a record goes out as whole lines that bypass the
// cache, with no partial line of positions to read in first. A record
// written out adds its values to its positions' counts, in cache, for the
// finish to place each bin's values with.
inline constexpr uint64_t VT_BIN_LINE = 14;
inline constexpr uint64_t VT_BIN_MAX = 256;  // bins over the bounds
inline constexpr uint64_t VT_BIN_POSITIONS = uint64_t(1) << 16;  // bounds' positions binned at most
inline constexpr unsigned VT_BIN_SHIFT_MAX = 8;  // a bin's positions are held in a byte
struct alignas(64) VecBinRecord {
    uint64_t v[VT_BIN_LINE];
    uint8_t id[VT_BIN_LINE];
    uint8_t fill;  // values in the record being filled
    uint8_t spare;
};
static_assert(sizeof(VecBinRecord) == 128, "a record is two cache lines");
// A chunk's records, carved from its table's blocks.
struct VecBinChunk {
    VecBinRecord* records = nullptr;
    uint64_t capacity = 0;  // records
};
// Where a bin's next whole record goes: its newest chunk's next one.
struct VecBinCursor {
    VecBinRecord* at = nullptr;
    VecBinRecord* end = nullptr;
};
struct VecHeldBins {
    unsigned shift = 0;
    std::vector<std::vector<VecBinChunk>> chunks;  // per bin; all but the newest full
    std::vector<uint64_t> filled;                  // per bin: records of its full chunks
    RawVector<VecBinCursor> cursor;                // per bin
    RawVector<VecBinRecord> line;                  // per bin: the record being filled
    // Per position: values in written records, in 16 bits so that the
    // counts stay in cache beside the records being filled; before a bin's
    // newest chunk could carry its counts past `count_limit`, they are added
    // into `wide` and start again from zero (a chunk holds fewer values).
    std::vector<uint16_t> count;
    std::vector<uint64_t> wide;                    // per position, once a bin has spilled
    std::vector<uint64_t> counted_from;            // per bin: records before the counts' start
    uint64_t count_limit = UINT16_MAX;
    // The chunks' memory: blocks growing to a few MiB (reused from one query
    // to the next rather than faulted in afresh), carved in order.
    std::vector<RawArray<VecBinRecord>> blocks;
    uint64_t block_used = 0, block_lines = 0;  // of the newest block
    uint64_t bytes = 0;
    // Scratch of one chunk's positions, gathered ahead of the binning loop.
    RawVector<uint32_t> at_pos;
    // A table fed its input in units that lanes claim out of order ends
    // each unit (`vectable_end_unit`): its records being filled go out part
    // full (a record's fill 0 means full), and the unit's marks name its
    // records, so a merge can read every table's units in unit order.
    struct Unit {
        uint64_t number = 0;
        std::vector<uint64_t> records;  // per bin: records written by the unit's end
    };
    std::vector<Unit> units;
    // Once the last unit has ended: per bin, its records before each unit
    // and after the last (units + 1 marks a bin, bin by bin).
    std::vector<uint64_t> unit_marks;
    std::vector<uint64_t> short_of;   // per bin: value room left empty in part-full records
    uint64_t bins() const { return cursor.size(); }
};

// Values of one source's bins: all of them, or those of its unit `unit`
// (an index into its units).
inline constexpr uint64_t VT_ALL_UNITS = ~uint64_t(0);
struct VecBinPart {
    const VecHeldBins* bins = nullptr;
    uint64_t unit = VT_ALL_UNITS;
};
// A merged table's held values read straight from its sources' bins
// [first, first + count), in merge order (sources in order, or every
// source's units in unit order); entry[p - (first << shift)] is the merged
// entry at position p (VT_NO_ENTRY where none). `tables` names each
// source's bins once: their counts per position give the merged ones.
struct VecBinSource {
    unsigned shift = 0;
    uint64_t first = 0, count = 0;
    std::vector<VecBinPart> sources;
    std::vector<const VecHeldBins*> tables;
    std::vector<uint32_t> entry;
};

// A run of a merged source's grouped held values that belongs to entry `to`.
struct VecHeldPiece {
    const uint64_t* values;
    uint32_t count;
    uint32_t to;
};

// A text value as two words: a text of at most 15 bytes packed (bytes 0-7
// in lo, bytes 8-14 in hi, zero past the end, the length in hi's top byte);
// a longer one as the address of its bytes in lo and its length in hi, whose
// top byte is VT_PACKED_LONG. A null row is two zero words.
struct VecPackedText {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool operator==(const VecPackedText&) const = default;
};
inline constexpr uint64_t VT_PACKED_LONG = 0xFF;
inline constexpr VecPackedText VT_UNPACKED{0, ~uint64_t(0)};

// One group's state per aggregate, column-wise.
struct VecAggState {
    AggKernel kernel = AggKernel::Count;
    uint8_t flag = 0;
    double q = 0.0;  // Quantile
    std::vector<uint64_t> counts;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<View> texts;
    std::vector<uint8_t> seen;
    std::vector<Moments> moments;
    // Std / Var: the index of a Median or Quantile aggregate of the same
    // table fed the very same values (`vectable_fold_moments_from`), whose
    // held values are folded into `moments` when they are laid out, each
    // entry's in arrival order: the same recurrence over the same values in
    // the same order as a row-by-row fold, so bit for bit its moments.
    // VT_NO_AGG once folded (or when the moments are kept row by row).
    uint32_t moments_of = VT_NO_AGG;
    std::vector<CoMoments> co;
    // Held kernels: values in arrival order beside their entries, until
    // `vectable_group_held` lays them out entry by entry (entry e's in
    // held[held_starts[e], held_starts[e + 1])). A table merged from others
    // holds pieces of its sources' grouped values, which outlive it.
    std::vector<VecHeldChunk> arrivals;
    RawVector<uint64_t> held;
    std::vector<uint64_t> held_starts;
    bool held_grouped = false;
    std::vector<VecHeldPiece> pieces;
    // A dense table's numeric held values, binned as they arrive (in place
    // of `arrivals`); a merged table's, read from its sources' bins.
    std::optional<VecHeldBins> bins;
    std::optional<VecBinSource> bin_source;
    // Str distinct counts hold one word per text: a text of at most 7 bytes
    // as its bytes with its length in the top byte (top bit clear); a longer
    // one as VT_LONG_TEXT | its index among the table's distinct long texts
    // (bytes in the table's arena; found by byte hash and exact equality).
    std::vector<View> long_texts;
    std::vector<uint64_t> long_words;  // the byte hash of each
    std::vector<VecPackedText> long_heads;  // each packed, when at most 15 bytes (else VT_UNPACKED)
    std::vector<uint32_t> long_slots;  // 0 empty, else index + 1
};

inline constexpr uint64_t VT_LONG_TEXT = uint64_t(1) << 63;

// ---- the table ----

// One key's stored values, one element per entry. A Str key starts as an
// empty views store and, at the first chunk, becomes a sym8 store (chunks of
// short strings as symbols) or a code store (dictionary codes of one
// dictionary, pinned); a chunk in another form or of another dictionary
// demotes it to views, keeping every entry.
struct VecKeyStore {
    enum class Mode : uint8_t { Numeric = 0, Views, Codes, Sym8 };
    Mode mode = Mode::Numeric;
    std::vector<int64_t> values;  // numeric: the 64-bit pattern; codes: the code; sym8: the symbol
    std::vector<View> views;      // views: long bytes live in the table's arena
    std::vector<uint8_t> valid;
    // code store: the pinned dictionary (its text is read on the thread that
    // needs it; a lane's vectors never cross threads)
    const Cell* dict = nullptr;
    CellRef dict_hold;
    bool dict_global = false;
    bool text() const { return mode != Mode::Numeric; }
};

struct VecDense {
    int64_t min = 0;
    uint64_t range = 0;
    std::vector<uint32_t> slots;  // 0 empty, else entry + 1
    // Several keys over at most 2^16 slots: the slots again in 16 bits,
    // half the lines for the probe to keep in cache, while every slotted
    // entry + 1 fits them (emptied for good once one does not).
    std::vector<uint16_t> narrow;
    std::unordered_map<int64_t, uint32_t> overflow;
    uint32_t null_entry = VT_NO_ENTRY;
    // Several keys: a row's slot is sum over keys of strides[k] * c, c = 0
    // for a null key, else value - mins[k] + 1 (below spans[k]). A row with
    // a key outside its bounds is found through the hashed slots instead.
    std::vector<int64_t> mins;
    std::vector<uint64_t> spans;
    std::vector<uint64_t> strides;
    uint64_t outside = 0;  // entries made through the hashed slots
    // Each entry's position for the held bins: the slot (one key: the slot
    // + 1, 0 for the null entry), positions past `positions` for entries
    // found outside the bounds, in the order they were made.
    std::vector<uint32_t> pos;
    uint64_t positions = 0;
    uint64_t extras = 0;
    // A table over several keys whose held values are binned keeps the
    // positions its probe computed for the rows of the chunk it probed last
    // (row_pos[r] is the position of the entry out[r]), beside the ids it
    // wrote them with: binning that chunk's values reads them in place of
    // looking up each id's position.
    bool wants_row_pos = false;
    std::vector<uint32_t> row_pos;
    const uint32_t* row_pos_ids = nullptr;
    uint64_t row_pos_rows = 0;
};

// The largest slot array of a dense table over several keys.
inline constexpr uint64_t VT_DENSE_KEYS_SPAN = uint64_t(1) << 20;
// The most slots kept narrow as well.
inline constexpr uint64_t VT_DENSE_NARROW_SLOTS = uint64_t(1) << 16;

struct VecCodes {
    std::vector<const Cell*> dicts;
    std::vector<CellRef> holds;
    std::vector<uint64_t> strides;
    std::vector<uint32_t> table;  // 0 empty, else entry + 1
};

// Copies of long strings (over 12 bytes) in 64 KiB blocks; a longer string
// gets a block of its own. Views into it stay valid while it lives.
struct VecArena {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint64_t used = 0;      // bytes used in the last block
    uint64_t capacity = 0;  // size of the last block
    uint64_t bytes = 0;     // all blocks
    uint64_t copied = 0;    // bytes copied in
    uint64_t dead = 0;      // copied bytes no view refers to any more
    // The view itself when inline, else a view of a copy of its bytes.
    View copy(const View& v);
};

// The packed form of a text, long bytes copied into `arena`.
VecPackedText vectable_pack_text(const View& v, VecArena& arena);

struct VecTable {
    std::vector<uint8_t> text_keys;  // one byte per key: 1 for a Str key
    std::vector<VecKeyStore> keys;
    std::vector<uint64_t> hashes;   // per entry
    std::vector<uint64_t> slots;    // hashed index
    std::vector<VecAggState> aggs;
    std::optional<VecDense> dense;
    std::optional<VecCodes> codes;
    bool codes_refused = false;
    // Copies of long key strings and text aggregate values.
    VecArena arena;
    MemBudget* budget = nullptr;
    uint64_t charged = 0;

    uint64_t entries() const { return hashes.size(); }
};

// A fresh hashed table; slots for at least `capacity` entries. params[i],
// where given, is aggregate i's quantile level.
VecTable vectable_new(std::span<const uint8_t> text_keys, std::span<const KernelPair> kernels, uint64_t capacity,
                      MemBudget* budget = nullptr, std::span<const double> params = {});
// The slot count for n entries: the smallest power of two >= floor((8n + 8) / 7).
uint64_t vectable_slots_for(uint64_t n);
// Grows the slot index so `incoming` more entries stay under 7/8 load.
void vectable_reserve(VecTable& t, uint64_t incoming);
void vectable_set_dense(VecTable& t, int64_t min, int64_t max);
// Dense over 2 to 4 numeric keys of these bounds, whose product of spans
// (each max - min + 2, a null included) is at most VT_DENSE_KEYS_SPAN.
void vectable_set_dense_keys(VecTable& t, std::span<const std::pair<int64_t, int64_t>> bounds);

// Dictionary-code mode: whether this chunk is probed by its codes (may
// engage or leave the mode).
bool wants_dense_codes(VecTable& t, std::span<const VecKeyCol> keys);
void vectable_leave_codes(VecTable& t);

// group_ids = one group per row, new entries made as needed. Hashes are
// read only in hashed mode. MemoryError past the budget or 2^32 - 1 entries.
Result<void> vectable_probe_chunk(VecTable& t, std::span<const VecKeyCol> keys, std::span<const uint64_t> hashes,
                                  uint64_t rows, std::vector<uint32_t>& group_ids);
// Appends one entry copied from row r of the key columns.
uint32_t vectable_push_entry(VecTable& t, std::span<const VecKeyCol> keys, uint64_t r, uint64_t hash);

// Fits the key stores to this chunk's key forms (sym8 and code stores on
// the first chunk, demotion to views when a chunk no longer fits them).
void vectable_conform_keys(VecTable& t, std::span<const VecKeyCol> keys);
// Copies the live long strings into a fresh arena once dead bytes pass live ones.
void vectable_compact_arena(VecTable& t);

// Aggregate `agg` (Std or Var) takes its moments from the held values of
// aggregate `held` (Median or Quantile), which the caller feeds the same
// input in the same rows: its own updates then do nothing. Set on a fresh
// table before its first update; such a table is grouped before it is
// merged and is never merged into.
void vectable_fold_moments_from(VecTable& t, uint64_t agg, uint64_t held);

// Aggregate updates: row i goes to group group_ids[i]. One loop per state
// and input form (maskless and masked apart), chosen once per chunk.
void vectable_update_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> group_ids, const AggInput& input);
void vectable_update_pair_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> group_ids, const AggInput& x,
                               const AggInput& y);
// The same over an evaluated vector, viewed with the aggregate's kernel.
void vectable_update_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> group_ids, const Vector& input);
// A text distinct count fed packed texts (`texts[r]` counts where valid[r]
// bit 0 is set); a packed text of 8 to 15 bytes is found among the long
// texts by its two words, never by reading its bytes back.
void vectable_update_packed_texts(VecTable& t, uint64_t agg, std::span<const uint32_t> group_ids,
                                  const VecPackedText* texts, const uint8_t* valid, uint64_t n);
void vectable_update_pair_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> group_ids, const Vector& x,
                               const Vector& y);
// Lays out every held aggregate's values entry by entry (a counting pass).
// A table must be grouped before it is merged into another; with
// `keep_bins`, binned values stay in their bins (for `vectable_take_bins`),
// and so do the moments folded from them.
void vectable_group_held(VecTable& t, bool keep_bins = false);
// Ends unit `unit` of a dense table's binned values (units numbered in
// input order, each taken whole by one table): a merge then reads the
// values of all its sources unit by unit in that order.
void vectable_end_unit(VecTable& t, uint64_t unit);
// The bin shift of a dense table's held aggregate, none when not binned.
std::optional<unsigned> vectable_bin_shift(const VecTable& t, uint64_t agg);
// Aggregate `agg` of a fresh table takes the held values of bins [first,
// first + count) of every source (in order; by unit number where the
// sources ended units) for its entries: entry[j] is
// its entry at position (first << shift) + j. A Std / Var folded from it
// is tied with `vectable_fold_moments_from` first.
void vectable_take_bins(VecTable& t, uint64_t agg, std::span<const VecTable* const> sources, uint64_t first,
                        uint64_t count, std::vector<uint32_t> entry);
// Combines state entry `from` of src's aggregate into entry `to` of dst's.
void vectable_merge_state(VecTable& dst, uint64_t agg, uint32_t to, const VecTable& src, uint32_t from);
// The same for entry lists: src entry from[j] into dst entry to[j].
void vectable_merge_states(VecTable& dst, uint64_t agg, std::span<const uint32_t> to, const VecTable& src,
                           std::span<const uint32_t> from);

// Key columns in key order, then one column per aggregate, in group order.
std::vector<CellRef> vectable_emit_columns(const VecTable& t, std::span<const Kind> key_kinds,
                                           std::span<const Kind> agg_kinds);

// Key columns reading a table's stored keys at the listed entries (for merges).
struct VecGathered {
    std::vector<Vector> vectors;
};
VecGathered vectable_gather_keys(const VecTable& t, std::span<const uint32_t> entries);

// Row r of a key column: present, its 64-bit pattern (numeric keys), its
// view (text keys; borrowed from the column's vector).
bool vectable_key_present(const VecKeyCol& k, uint64_t r);
int64_t vectable_key_num(const VecKeyCol& k, uint64_t r);
// A numeric key column's values as one flat array (decoded into the
// resolver's scratch when the column walks its lanes in place).
void vectable_key_flatten(VecKeyCol& k, VecKeyResolver& resolver);
View vectable_key_view(const VecKeyCol& k, uint64_t r);

// A numeric input's lanes as flat arrays: values (as floats when as_float)
// and one validity byte per lane; a null constant gives every lane invalid.
void vector_numeric_lanes(const Vector& v, bool as_float, std::vector<int64_t>& ints, std::vector<double>& floats,
                          std::vector<uint8_t>& valid);
// One validity byte per lane of any input (dictionary rows of a null entry invalid).
void vector_valid_lanes(const Vector& v, std::vector<uint8_t>& valid);

// Bytes the table holds, for the budget.
uint64_t vectable_bytes(const VecTable& t);

}  // namespace dravik
