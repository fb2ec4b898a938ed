// Key identities and key runs: the per-thread scratch, the column and block
// id builders (with their Sym8For walker instances) and the parallel run pass
// over chunked columns.
#include "exec/keys.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <tuple>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "exec/parallel.h"
#include "io/native/writer_dict.h"
#include "io/sketch.h"
#include "kernels/nunique.h"
#include "mask.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

// ---- hasher ----

uint64_t byte_hash_state(std::string_view s) {
    return hash_chunk(bytes_chunk_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xff);
}
uint64_t byte_hash(std::string_view s) { return hash_finish(byte_hash_state(s)); }

// ---- scratch ----

size_t VmScratch::CellHash::operator()(const Cell* c) const {
    // The hash covers the cell's address, not its contents, so two dictionaries with the same
    // strings in different cells get separate cache entries.
    return size_t(hash_finish(hash_chunk(seed, uint64_t(reinterpret_cast<uintptr_t>(c)))));
}

// A string's intern number is its index in entries, and map leads from the string's hash to that
// number. Both must grow together: a code in map without its entry would make a probe read past
// the end.
struct KeyInternTable {
    DictMap map;
    DictEntries entries;
};

// Both caches hash with one random seed, drawn as two 32-bit halves. lookup_dict_ids copies the
// hasher out of dict_ids, so dict_ids must stay declared before it in the struct, as members are
// initialised in declaration order.
VmScratch::VmScratch()
    : strings(std::make_unique<KeyInternTable>()),
      dict_ids(16, CellHash{std::random_device{}() | (uint64_t(std::random_device{}()) << 32)}),
      lookup_dict_ids(16, dict_ids.hash_function()) {}
// The destructor and the move constructor are defined here because KeyInternTable is only declared
// in the header, and unique_ptr needs the complete type to destroy it.
VmScratch::~VmScratch() = default;
VmScratch::VmScratch(VmScratch&&) noexcept = default;

// The dictionary caches go together with the strings because their id lists hold intern numbers. A
// list kept over a reset would name whatever strings get those numbers next. The borrowed and
// lookup_only flags are left as they are.
void VmScratch::reset() {
    *strings = KeyInternTable{};
    dict_ids.clear();
    lookup_dict_ids.clear();
}

uint64_t VmScratch::interned() const { return strings->entries.size(); }
std::string_view VmScratch::interned_at(uint64_t id) const {
    if (id >= strings->entries.size())
        stop_index(strings->entries.size(), id);
    return strings->entries.at(id);
}

namespace {
thread_local VmScratch tls_scratch;
}

// The flag lives in the thread's scratch, so code that holds a borrow must not call another
// function that borrows on the same thread, such as column_key_ids_par, key_runs_at_most or
// reset_vm_scratch.
VmScratchBorrow::VmScratchBorrow() : s_(&tls_scratch) {
    DV_ASSERT_MSG(!s_->borrowed, "the key scratch is not borrowed twice");
    s_->borrowed = true;
}
VmScratchBorrow::~VmScratchBorrow() { s_->borrowed = false; }

void reset_vm_scratch() {
    VmScratchBorrow s;
    s->reset();
}

// ---- ids ----

namespace {

// Packs a string of at most 8 bytes into one word that serves as its whole identity, or returns
// nullopt when the string has to be interned. Equal strings must take the same route everywhere,
// so each builder of ids from plain bytes decides through this function.
std::optional<uint64_t> inline_word(std::string_view s) {
    if (s.size() > KEY_INLINE_MAX) return std::nullopt;
    // An empty string may come with no bytes behind it at all (a Constant
    // block of "" has no payload): its id is word 0, without touching memory.
    if (s.empty()) return 0;
    // The word is padded with zero bytes, so a string holding a zero byte would be confused with a
    // shorter one: "a" and "a" followed by a zero would give the same word. Such strings are
    // interned instead.
    if (std::memchr(s.data(), 0, s.size())) return std::nullopt;
    uint8_t buf[8] = {};
    std::memcpy(buf, s.data(), s.size());
    uint64_t w;
    std::memcpy(&w, buf, 8);
    // On a little-endian machine the swap puts the first byte on top: "ab" is loaded as 0x6261 and
    // becomes 0x6162000000000000. Sym8 symbols are used as inline words unchanged, so this layout
    // must match theirs or equal strings would differ between encodings.
    return std::byteswap(w);
}

// Lane validity of a block: its mask bit, every lane valid without a mask.
// Lanes past a mask's 2048 bits (long whole-column constants) are valid.
struct BlockValidity {
    const uint8_t* mask;
    bool valid(uint64_t lane) const { return !mask || lane >= MASK_BYTES * 8 || mask_lane(mask, lane); }
};

const Cell* global_dict_child(const Cell* c) {
    const Cell* d = c->child_cell();
    if (!d) stop("a loaded GlobalDict cell has its child");
    return d;
}

// For a Constant block the child field is the byte length of the string, not a reference to
// another cell.
std::string_view constant_str(const Cell* c) {
    DV_ASSERT_MSG(c->payload_len >= c->child || c->child == 0, "constant bytes lie inside the payload");
    return {reinterpret_cast<const char*>(c->payload), size_t(c->child)};
}

// Maps each lane's code through entries, which holds one id per dictionary entry, so a string is
// hashed once per dictionary and not once per lane. Ids are appended, and a null lane still adds
// one to keep positions aligned with lanes.
void append_coded(const Cell* c, uint32_t cw, const KeyIdList& entries, KeyIdList& out) {
    BlockValidity v{block_mask(c)};
    DV_ASSERT_MSG(c->payload_len >= c->lanes * cw, "dictionary codes lie inside the payload");
    for (uint64_t i = 0; i < c->lanes; ++i) {
        uint32_t code = load_code(c->payload, cw, i);
        // The range check comes before the validity test, so even a null lane must carry a code
        // inside the dictionary. With 3 entries, code 3 stops.
        if (code >= entries.size())
            stop_index(entries.size(), code);
        out.push_back(v.valid(i) ? entries[code] : NULL_KEY);
    }
}

// A symbol already is the inline word of its string, so no scratch is needed and nothing is
// interned.
void append_sym8(const Cell* c, KeyIdList& out) {
    BlockValidity v{block_mask(c)};
    DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
    for (uint64_t i = 0; i < c->lanes; ++i)
        out.push_back(v.valid(i) ? KeyId{load_le<uint64_t>(c->payload + 8 * i), key_tag::INLINE} : NULL_KEY);
}

// The direct Sym8For path: symbols as inline ids through the given member.
void append_sym8for(const Cell* c, KeyIdList& out,
                    void (*walk)(const uint8_t*, uint64_t, uint32_t, uint64_t, Sym8WalkEnv<StrIdsEnv>&)) {
    DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
    ForView h = for_view(c);
    StrIdsEnv env{&out, &c};
    uint64_t lane = 0;
    // Width 0 means there are no packed codes to read: every lane holds the base symbol itself.
    if (h.width == 0) {
        for (; lane < c->lanes; ++lane) str_ids_value(env, lane, h.base);
        return;
    }
    uint64_t len = packed_len(c->lanes, h.width);
    if (h.width <= 64 && FOR_HEADER + len > c->payload_len) stop_assert("Sym8For codes lie inside the payload");
    // The walk environment points at the local lane counter and base, so it must not outlive this
    // call.
    Sym8WalkEnv<StrIdsEnv> we{&env, &lane, &h.base};
    walk(h.codes, len, h.width, c->lanes, we);
}

// Visitor of the generic string path: every valid lane's bytes interned.
struct InterningVisitor {
    VmScratch* scratch;
    KeyIdList* out;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        out->push_back(intern_key(*scratch, {reinterpret_cast<const char*>(p), len}));
    }
    void on_null(uint64_t) { out->push_back(NULL_KEY); }
};

// Flattens the cell into its leaves and appends their ids in leaf order. Sym8For leaves go through
// the interning walk, the others through leaf_str_visit; both end in intern_key, so a string gets
// the same id whichever leaf it comes from. The mask buffer is shared by the leaves to avoid an
// allocation for each.
void generic_str_ids(const Cell* cell, VmScratch& scratch, KeyIdList& out) {
    std::vector<Leaf> leaves;
    vector_leaves(cell, leaves);
    std::vector<uint8_t> mask;
    InterningVisitor vis{&scratch, &out};
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            const Cell* c = leaf.cell();
            const uint8_t* m = block_mask(c);
            if (m)
                mask.assign(m, m + MASK_BYTES);
            else
                mask.assign(MASK_BYTES, 0xff);
            StrIdsInterningState st{m != nullptr, &mask, &out, &scratch};
            DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
            ForView h = for_view(c);
            uint64_t lane = 0;
            if (h.width == 0) {
                for (; lane < c->lanes; ++lane) key_id_sym8_value(st, lane, h.base);
                continue;
            }
            uint64_t len = packed_len(c->lanes, h.width);
            if (h.width <= 64 && FOR_HEADER + len > c->payload_len) stop_assert("Sym8For codes lie inside the payload");
            Sym8WalkEnv<StrIdsInterningState> we{&st, &lane, &h.base};
            unpack_each_str_ids_interning(h.codes, len, h.width, c->lanes, we);
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, vis);
    }
}

}  // namespace

void str_ids_value(StrIdsEnv& env, uint64_t lane, uint64_t symbol) {
    const Cell* c = *env.block;
    if (const uint8_t* m = block_mask(c)) {
        if (!mask_bit(m, MASK_BYTES, lane)) {
            env.ids->push_back(NULL_KEY);
            return;
        }
    }
    env.ids->push_back(KeyId{symbol, key_tag::INLINE});
}

// Turns the symbol back into its bytes and sends them through intern_key. A short string without
// zero bytes therefore comes out under the same inline id that the plain byte paths give it.
void key_id_sym8_value(StrIdsInterningState& st, uint64_t lane, uint64_t symbol) {
    if (st.has_mask && !mask_bit(st.validity->data(), st.validity->size(), lane)) {
        st.ids->push_back(NULL_KEY);
        return;
    }
    char b[8];
    uint32_t len = unpack_sym8(symbol, b);
    st.ids->push_back(intern_key(*st.scratch, {b, len}));
}

DV_KEY_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// Byte equality of two strings of one length, short ones by two words.
bool same_bytes(const char* a, const char* b, uint64_t n) {
    // For 8 to 16 bytes the first and the last 8 bytes cover the whole string, overlapping when it
    // is shorter than 16. With n = 11 the words span bytes 0 to 7 and 3 to 10. Below 8 the loads
    // would run past the string, and above 16 they would leave a gap in the middle.
    if (n < 8 || n > 16) return std::memcmp(a, b, n) == 0;
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The id of s under its hash h, adding it when new (KEY_ID_UNMATCHED instead
// when only looking up). Codes stay below the table's empty mark.
uint32_t intern_hashed(KeyInternTable& t, std::string_view s, uint64_t h, bool lookup_only) {
    const auto& slots = t.map.slots;
    if (!slots.empty()) {
        const uint64_t mask = slots.size() - 1;
        // Linear probing that wraps with the mask, so the slot count must be a power of two. The
        // loop ends only at a match or an empty slot and relies on the table keeping one free.
        // Equal hashes are not taken as equality: the bytes are compared as well.
        for (uint64_t i = t.map.first_slot(h);; i = (i + 1) & mask) {
            const DictMap::Slot& slot = slots[i];
            if (slot.code == UINT32_MAX) break;
            if (slot.hash != h) continue;
            const std::string_view e = t.entries.at(slot.code);
            if (e.size() == s.size() && same_bytes(e.data(), s.data(), s.size())) return slot.code;
        }
    }
    if (lookup_only) return KEY_ID_UNMATCHED;
    // The last code handed out is 0xFFFFFFFD. The next value, 0xFFFFFFFE, is KEY_ID_UNMATCHED, and
    // 0xFFFFFFFF marks an empty slot, so neither may ever become a string's number.
    if (t.entries.size() >= UINT32_MAX - 1) stop("the key scratch holds at most 2^32 - 2 strings");
    const uint32_t code = uint32_t(t.entries.size());
    t.entries.push(s);
    t.map.insert(h, code);
    return code;
}

// Prefetching is only a hint: it changes no id, and an empty table is skipped because it has no
// first slot.
void prefetch_slot(const KeyInternTable& t, uint64_t h) {
    if (!t.map.slots.empty()) __builtin_prefetch(&t.map.slots[t.map.first_slot(h)]);
}
// The bytes of the entry in h's first slot (read from a prefetched slot).
void prefetch_entry(const KeyInternTable& t, uint64_t h) {
    if (t.map.slots.empty()) return;
    const uint32_t code = t.map.slots[t.map.first_slot(h)].code;
    if (code == UINT32_MAX || code >= t.entries.ends.size()) return;
    // An entry starts where the one before it ends. With ends of 10 and 25, entry 1 starts at byte
    // 10 and entry 0 at byte 0.
    const uint64_t at = code == 0 ? 0 : t.entries.ends[code - 1];
    if (at < t.entries.bytes.size()) __builtin_prefetch(t.entries.bytes.data() + at);
}

// Interns the lanes of a Views block: the long strings' hashes first, then
// the probes, with the table slot and the entry bytes of later lanes
// prefetched so the misses of neighbouring lanes overlap.
void intern_views(const Cell* c, VmScratch& scratch, KeyIdList& out) {
    struct Pending {
        uint64_t lane;
        uint64_t hash;
    };
    // The list is kept per thread so that its memory is reused from block to block; it has to be
    // cleared on entry because the last block's lanes are still in it.
    thread_local std::vector<Pending> pending;
    pending.clear();
    BlockValidity v{block_mask(c)};
    const uint64_t base = out.size();
    // All lanes get their place up front because they are filled out of order: null and inline
    // lanes in the first pass, interned ones in the second. Pending lanes stay in lane order, so
    // new strings are still numbered by first appearance.
    out.resize(base + c->lanes);
    for (uint64_t i = 0; i < c->lanes; ++i) {
        if (!v.valid(i)) {
            out[base + i] = NULL_KEY;
            continue;
        }
        const std::string_view s = view_str(c, i);
        if (auto w = inline_word(s)) out[base + i] = KeyId{*w, key_tag::INLINE};
        else pending.push_back({i, dict_string_hash(s)});
    }
    KeyInternTable& t = *scratch.strings;
    // The slot is requested 32 pending strings ahead and the entry 12 ahead. Finding the entry
    // means reading the slot, so the slot's request has to come first; here it leads by 20
    // strings.
    constexpr uint64_t SLOT_AHEAD = 32, ENTRY_AHEAD = 12;
    const uint64_t m = pending.size();
    for (uint64_t j = 0; j < m; ++j) {
        if (j + SLOT_AHEAD < m) prefetch_slot(t, pending[j + SLOT_AHEAD].hash);
        if (j + ENTRY_AHEAD < m) prefetch_entry(t, pending[j + ENTRY_AHEAD].hash);
        const Pending& p = pending[j];
        out[base + p.lane] = KeyId{intern_hashed(t, view_str(c, p.lane), p.hash, scratch.lookup_only), key_tag::INTERNED};
    }
}

}  // namespace

// With lookup_only set, all long strings not met before come back with the same KEY_ID_UNMATCHED
// id. Such ids can be matched against interned ones, but two of them being equal does not mean
// that their strings are.
KeyId intern_key(VmScratch& scratch, std::string_view s) {
    if (auto w = inline_word(s)) return {*w, key_tag::INLINE};
    return {intern_hashed(*scratch.strings, s, dict_string_hash(s), scratch.lookup_only), key_tag::INTERNED};
}

// Reads the table without changing it, which lets several threads share one scratch. The strings
// must have been interned before those threads start. Inline strings need no such priming.
KeyId id_ro(const VmScratch& scratch, std::string_view s) {
    if (auto w = inline_word(s)) return {*w, key_tag::INLINE};
    const KeyInternTable& t = *scratch.strings;
    const uint32_t id = dict_find(t.map, t.entries, s);
    if (id == UINT32_MAX) stop("id_ro: string not primed before parallel scan");
    return {id, key_tag::INTERNED};
}

// Returns one id per dictionary entry, computed on the first request for this cell. The whole
// dictionary is interned, including entries no lane refers to, so the number of interned strings
// can exceed the number of distinct values in a column. A null entry maps to NULL_KEY.
KeyIdListRc prime_dict_ids(VmScratch& scratch, const Cell* dict) {
    // Ids of a lookup-only pass may be KEY_ID_UNMATCHED: they are kept apart.
    auto& cache = scratch.lookup_only ? scratch.lookup_dict_ids : scratch.dict_ids;
    auto it = cache.find(dict);
    if (it != cache.end()) return it->second.ids;
    Lanes<std::string> strs = vector_into_str(dict);
    auto ids = std::make_shared<KeyIdList>();
    ids->reserve(strs.values.size());
    for (size_t i = 0; i < strs.values.size(); ++i)
        ids->push_back(strs.validity[i] ? intern_key(scratch, strs.values[i]) : NULL_KEY);
    KeyIdListRc rc = std::move(ids);
    // The cache is keyed by address, so the entry must hold a reference to the cell. Otherwise a
    // freed dictionary's address could be reused by another one, which would then be given the
    // wrong ids.
    cache.insert_or_assign(dict, VmScratch::DictEntry{CellRef::retain(const_cast<Cell*>(dict)), rc});
    return rc;
}

// Only dict_ids is searched. A dictionary primed solely while lookup_only was set sits in the
// other cache and counts as not primed here.
KeyIdListRc cached_dict_ids(const VmScratch& scratch, const Cell* dict) {
    auto it = scratch.dict_ids.find(dict);
    if (it == scratch.dict_ids.end()) stop("cached_dict_ids: not primed before parallel scan");
    return it->second.ids;
}

void leaf_key_ids(const Cell* c, VmScratch& scratch, KeyIdList& out) {
    if (c->kind_enum() != Kind::Str) leaf_str_visit_failure("kind mismatch in leaf_str_visit", nullptr);
    if (c->lanes == 0) return;  // an empty column of any encoding has no lanes to visit
    switch (c->enc()) {
        case Encoding::Constant: {
            // One interning serves all lanes. It happens even when the mask makes each lane null.
            KeyId id = intern_key(scratch, constant_str(c));
            BlockValidity v{block_mask(c)};
            for (uint64_t i = 0; i < c->lanes; ++i) out.push_back(v.valid(i) ? id : NULL_KEY);
            return;
        }
        case Encoding::Dict: {
            const Cell* d = c->child_cell();
            DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
            KeyIdListRc ids = prime_dict_ids(scratch, d);
            // The code width of a Dict block follows from the number of entries in its dictionary,
            // while a GlobalDict block has its width worked out from the block.
            append_coded(c, dict_code_width(d->lanes), *ids, out);
            return;
        }
        case Encoding::GlobalDict: {
            KeyIdListRc ids = prime_dict_ids(scratch, global_dict_child(c));
            append_coded(c, global_dict_block_code_width(c), *ids, out);
            return;
        }
        case Encoding::Sym8: append_sym8(c, out); return;
        case Encoding::Sym8For: append_sym8for(c, out, &unpack_each_str_ids); return;
        case Encoding::Views: intern_views(c, scratch, out); return;
        case Encoding::Directory: generic_str_ids(c, scratch, out); return;
        default: leaf_str_visit_failure("not implemented: leaf_str_visit for ", c);
    }
}

namespace {

template <class T, class F>
void ids_from_lanes(const Lanes<T>& l, KeyIdList& out, F&& word_of, uint64_t tag) {
    for (size_t i = 0; i < l.values.size(); ++i)
        out.push_back(l.validity[i] ? KeyId{word_of(l.values[i]), tag} : NULL_KEY);
}

// Ids of the non-string kinds, appended.
bool scalar_key_ids(const Cell* c, KeyIdList& out) {
    switch (c->kind_enum()) {
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time:
            // Int, Date, Timestamp and Time share one tag, so an Int and a Date both stored as 5
            // get equal ids. Kinds that must not match have to be told apart by the caller.
            ids_from_lanes(vector_into_int(c), out, [](int64_t v) { return uint64_t(v); }, key_tag::INT);
            return true;
        case Kind::Float:
            // Floats are compared by their bits: decoded values of 0.0 and -0.0 get different ids,
            // and a NaN equals a NaN with the same bits, unlike under the language's own
            // comparison.
            ids_from_lanes(vector_into_float(c), out, [](double v) { return std::bit_cast<uint64_t>(v); },
                           key_tag::FLOAT);
            return true;
        case Kind::Bool:
            ids_from_lanes(vector_into_bool(c), out, [](uint8_t v) { return uint64_t(v != 0); }, key_tag::BOOL);
            return true;
        default: return false;
    }
}

}  // namespace

void column_key_ids(const CellRef& col, VmScratch& scratch, KeyIdList& out) {
    out.clear();
    const Cell* c = col.get();
    (void)c->enc();  // "valid encoding"
    if (scalar_key_ids(c, out)) return;
    if (c->kind_enum() != Kind::Str) stop_unreachable("table columns have no key ids");
    out.reserve(c->lanes);
    // Blocks are handled one at a time so that each takes the path made for its encoding. Passing
    // the Directory itself to leaf_key_ids would send all of it down the generic path.
    if (c->enc() == Encoding::Directory) {
        for (const Cell* b : c->children()) leaf_key_ids(b, scratch, out);
    } else {
        leaf_key_ids(c, scratch, out);
    }
}

RowKey row_key(const std::vector<KeyIdList>& columns, uint64_t row) {
    auto at = [&](size_t j) {
        DV_ASSERT_MSG(row < columns[j].size(), "row < key ids len");
        return columns[j][row];
    };
    if (columns.size() == 1) return RowKey{RowKey::One{at(0)}};
    if (columns.size() == 2) return RowKey{RowKey::Two{at(0), at(1)}};
    // One or two columns need no heap allocation; other counts land here. With zero columns the
    // list is empty, so all rows share one key.
    RowKey::Many m;
    m.ids.reserve(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) m.ids.push_back(at(j));
    return RowKey{std::move(m)};
}

size_t RowKeyHash::operator()(const RowKey& k) const {
    // The hash starts from the shape's index and mixes in the tag as well as the word, so an Int 1
    // and a Bool true, which share word 1, feed different input to the hash.
    uint64_t h = k.v.index();
    auto mix = [&](const KeyId& id) { h = hash_chunk(hash_chunk(h, id.word), id.tag); };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, RowKey::One>) mix(n.a);
            else if constexpr (std::is_same_v<T, RowKey::Two>) mix(n.a), mix(n.b);
            else for (const KeyId& id : n.ids) mix(id);
        },
        k.v);
    return size_t(hash_finish(h));
}

// ---- runs ----

namespace {

std::vector<CellRef> column_blocks(const CellRef& col) {
    std::vector<CellRef> blocks;
    if (col->enc() == Encoding::Directory) {
        for (Cell* b : col->children()) blocks.push_back(CellRef::retain(b));
    } else {
        blocks.push_back(col);
    }
    return blocks;
}

struct RunList {
    std::vector<KeyRun> runs;
    void push(KeyId id, uint64_t start, uint64_t len) {
        if (len == 0) return;
        if (!runs.empty()) {
            KeyRun& last = runs.back();
            // A run is extended only when the id matches and the rows touch. After a run of id A
            // over rows 0 to 2, pushing A at row 3 with length 2 gives one run of 5 rows, while
            // pushing A at row 6 starts a new run.
            if (last.id == id && last.start + last.len == start) {
                last.len += len;
                return;
            }
        }
        runs.push_back({id, start, len});
    }
    // Positions in ids count from the block's first lane, and r is that lane's row in the column.
    // Ids A, A, B with r = 10 become A at row 10 with length 2 and B at row 12 with length 1.
    void push_stretches(const KeyIdList& ids, uint64_t r, uint64_t n) {
        size_t a = 0;
        while (a < n) {
            size_t b = a + 1;
            while (b < n && ids[b] == ids[a]) ++b;
            push(ids[a], r + a, b - a);
            a = b;
        }
    }
};

}  // namespace

namespace {
// Ids numbered by a range's own table before they are mapped.
constexpr uint64_t LOCAL_TAG = 0x80;
}  // namespace

std::vector<KeyRun> key_runs_of_blocks(std::span<const CellRef> blocks, std::span<const BlockPlan> plans,
                                       const VmScratch& scratch, uint64_t first_row, VmScratch* local) {
    RunList out;
    KeyIdList ids;
    uint64_t r = first_row;
    const size_t n = std::min(blocks.size(), plans.size());
    for (size_t k = 0; k < n; ++k) {
        const Cell* b = blocks[k].get();
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, BlockPlan::Constant>) {
                    out.push(p.id, r, p.lanes);
                } else if constexpr (std::is_same_v<T, BlockPlan::Scan>) {
                    ids.clear();
                    block_ids_ro(b, scratch, ids);
                    DV_ASSERT_MSG(ids.size() >= b->lanes, "every lane has a key id");
                    out.push_stretches(ids, r, b->lanes);
                } else if constexpr (std::is_same_v<T, BlockPlan::Local>) {
                    if (!local) stop_unreachable("a Local block plan comes with the range's own table");
                    column_key_ids(blocks[k], *local, ids);
                    DV_ASSERT_MSG(ids.size() >= b->lanes, "every lane has a key id");
                    // Numbers from the range's own table and from the column's scratch both start
                    // at 0. Without the separate tag, local string 0 next to scratch string 0
                    // would merge into one run. Inline and null ids mean the same in every table
                    // and keep their tags.
                    for (KeyId& id : ids)
                        if (id.tag == key_tag::INTERNED) id.tag = LOCAL_TAG;
                    out.push_stretches(ids, r, b->lanes);
                } else {
                    DV_ASSERT_MSG(p.ids->size() >= b->lanes, "every lane has a key id");
                    out.push_stretches(*p.ids, r, b->lanes);
                }
            },
            plans[k].v);
        // The row moves on by the block's full lane count whatever its plan was, since later runs
        // take their start from it.
        r += b->lanes;
    }
    return std::move(out.runs);
}

std::vector<BlockPlan> plan_blocks(const std::vector<CellRef>& blocks, VmScratch& scratch) {
    std::vector<BlockPlan> plans;
    plans.reserve(blocks.size());
    for (const CellRef& bref : blocks) {
        const Cell* b = bref.get();
        Kind kind = b->kind_enum();
        Encoding enc = b->enc();
        if (kind != Kind::Str) {
            plans.push_back({BlockPlan::Scan{}});
            continue;
        }
        switch (enc) {
            case Encoding::Constant: {
                // The string is interned even if the block has a mask: that block is planned as a
                // Scan, and block_ids_ro will look the string up with id_ro, which stops when it
                // is absent.
                KeyId id = intern_key(scratch, constant_str(b));
                if (block_mask(b))
                    plans.push_back({BlockPlan::Scan{}});
                else
                    plans.push_back({BlockPlan::Constant{b->lanes, id}});
                break;
            }
            case Encoding::Dict:
                DV_ASSERT_MSG(b->child_cell() != nullptr, "a Dict cell has its dictionary");
                prime_dict_ids(scratch, b->child_cell());
                plans.push_back({BlockPlan::Scan{}});
                break;
            case Encoding::GlobalDict:
                prime_dict_ids(scratch, global_dict_child(b));
                plans.push_back({BlockPlan::Scan{}});
                break;
            case Encoding::Sym8:
            case Encoding::Sym8For: plans.push_back({BlockPlan::Scan{}}); break;
            // The remaining text encodings, Views among them, may hold strings not yet in the
            // scratch, which a parallel range must not add to it.
            default: plans.push_back({BlockPlan::Local{}});
        }
    }
    return plans;
}

void map_local_runs(std::vector<KeyRun>& runs, const VmScratch& local, VmScratch& scratch) {
    const uint64_t n = local.interned();
    if (n == 0) return;
    std::vector<uint64_t> to(n);
    // Strings in the local table were refused by inline_word, so they are refused again here and
    // the word is an intern number. Going through them in local order numbers new ones in the
    // order the range first met them.
    for (uint64_t i = 0; i < n; ++i) to[i] = intern_key(scratch, local.interned_at(i)).word;
    for (KeyRun& r : runs) {
        if (r.id.tag != LOCAL_TAG) continue;
        if (r.id.word >= n) stop_unreachable("local ids come from the range's table");
        r.id = KeyId{to[r.id.word], key_tag::INTERNED};
    }
}

void block_ids_ro(const Cell* b, const VmScratch& scratch, KeyIdList& out) {
    if (b->kind_enum() != Kind::Str) {
        DV_ASSERT(scalar_key_ids(b, out));
        return;
    }
    if (b->lanes == 0) return;
    switch (b->enc()) {
        case Encoding::Constant: {
            KeyId id = id_ro(scratch, constant_str(b));
            BlockValidity v{block_mask(b)};
            for (uint64_t i = 0; i < b->lanes; ++i) out.push_back(v.valid(i) ? id : NULL_KEY);
            return;
        }
        case Encoding::Dict: {
            const Cell* d = b->child_cell();
            DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
            KeyIdListRc ids = cached_dict_ids(scratch, d);
            append_coded(b, dict_code_width(d->lanes), *ids, out);
            return;
        }
        case Encoding::GlobalDict: {
            KeyIdListRc ids = cached_dict_ids(scratch, global_dict_child(b));
            uint32_t cw = global_dict_block_code_width(b);
            // With a mask the shared helper tests each lane. Without one that test is dropped, and
            // the code width is chosen once, outside the loop.
            if (block_mask(b)) {
                append_coded(b, cw, *ids, out);
                return;
            }
            // Without nulls the ids come straight from the list, one loop per code width.
            DV_ASSERT_MSG(b->payload_len >= b->lanes * cw, "dictionary codes lie inside the payload");
            const KeyIdList& e = *ids;
            auto run = [&](auto load) {
                for (uint64_t i = 0; i < b->lanes; ++i) {
                    uint32_t code = load(i);
                    if (code >= e.size())
                        stop_index(e.size(), code);
                    out.push_back(e[code]);
                }
            };
            if (cw == 1) run([&](uint64_t i) { return uint32_t(b->payload[i]); });
            else if (cw == 2) run([&](uint64_t i) { return uint32_t(load_le<uint16_t>(b->payload + 2 * i)); });
            else run([&](uint64_t i) { return load_le<uint32_t>(b->payload + 4 * i); });
            return;
        }
        case Encoding::Sym8: append_sym8(b, out); return;
        case Encoding::Sym8For: append_sym8for(b, out, &unpack_each_str_ids_ro); return;
        default:
            stop_unreachable("block_ids_ro reached a block plan_blocks should have routed to BlockPlan::Local");
    }
}

std::vector<KeyRun> column_key_ids_par(const CellRef& col) {
    VmScratchBorrow scratch;
    std::vector<CellRef> blocks = column_blocks(col);
    // Planning must finish before the ranges start: it puts into the scratch each string and
    // dictionary the threads will look up, and after it they only read.
    std::vector<BlockPlan> plans = plan_blocks(blocks, *scratch);
    const uint64_t threads = effective_workers();
    struct Part {
        size_t lo, hi;
        uint64_t first_row;
    };
    std::vector<Part> parts;
    if (threads < 2 || blocks.size() < 2) {
        parts.push_back({0, blocks.size(), 0});
    } else {
        uint64_t total = 0;
        for (const CellRef& b : blocks) total += b->lanes;
        // The division rounds up: 10 lanes on 4 threads give a target of 3. The lower bound of 1
        // covers a column whose blocks are all empty.
        const uint64_t target = std::max<uint64_t>((total + threads - 1) / threads, 1);
        size_t lo = 0;
        uint64_t sum = 0, row = 0, part_row = 0;
        for (size_t k = 0; k < blocks.size(); ++k) {
            sum += blocks[k]->lanes;
            row += blocks[k]->lanes;
            // Cuts fall only between blocks, and not after the last one, so the part pushed after
            // the loop has at least one block. Four blocks of 4 lanes on 2 threads have a target
            // of 8 and give blocks 0 to 1 from row 0 and blocks 2 to 3 from row 8.
            if (sum >= target && k + 1 < blocks.size()) {
                parts.push_back({lo, k + 1, part_row});
                lo = k + 1;
                part_row = row;
                sum = 0;
            }
        }
        parts.push_back({lo, blocks.size(), part_row});
    }

    // Each range interns its plain text into a table of its own; the ranges'
    // strings are then numbered in the column's scratch in range order, which
    // gives every string the number a serial pass would.
    std::vector<std::vector<KeyRun>> results(parts.size());
    // Each range writes only its own element of results and locals, and both vectors have their
    // full size before the threads start, so no lock is needed.
    std::vector<VmScratch> locals(parts.size());
    const VmScratch& ro = *scratch;
    auto body = [&](uint64_t k) {
        const size_t len = parts[k].hi - parts[k].lo;
        results[k] = key_runs_of_blocks(std::span<const CellRef>(blocks).subspan(parts[k].lo, len),
                                        std::span<const BlockPlan>(plans).subspan(parts[k].lo, len), ro,
                                        parts[k].first_row, &locals[k]);
    };
    if (parts.size() == 1) body(0);
    else detail::run_chunk_threads(parts.size(), body);

    // Ranges are merged in order, one at a time, because mapping adds strings to the scratch.
    // Pushing the runs through a RunList again joins a run that was split at a range border, which
    // is possible only once its local ids have been mapped.
    RunList merged;
    for (uint64_t k = 0; k < parts.size(); ++k) {
        map_local_runs(results[k], locals[k], *scratch);
        for (const KeyRun& r : results[k]) merged.push(r.id, r.start, r.len);
    }
    return std::move(merged.runs);
}

bool key_runs_at_most(const CellRef& col, uint64_t n) {
    VmScratchBorrow scratch;
    std::vector<CellRef> blocks = column_blocks(col);
    RunList runs;
    KeyIdList ids;
    uint64_t r = 0;
    for (const CellRef& bref : blocks) {
        const Cell* b = bref.get();
        // An unmasked constant is a single run, so it is pushed whole without building an id for
        // each lane.
        if (b->kind_enum() == Kind::Str && b->enc() == Encoding::Constant && !block_mask(b)) {
            runs.push(intern_key(*scratch, constant_str(b)), r, b->lanes);
        } else {
            column_key_ids(bref, *scratch, ids);
            // Stretch by stretch, so a long unclustered block answers early.
            size_t a = 0;
            while (a < ids.size()) {
                size_t e = a + 1;
                while (e < ids.size() && ids[e] == ids[a]) ++e;
                runs.push(ids[a], r + a, e - a);
                // Pushing can lengthen the last run or add one but never removes any, so once the
                // count exceeds n the answer is final. With n = 2 and ids A, B, C, the third push
                // settles it.
                if (runs.runs.size() > n) return false;
                a = e;
            }
        }
        if (runs.runs.size() > n) return false;
        r += b->lanes;
    }
    return true;
}

bool key_runs_surely_more(const CellRef& col, uint64_t n, uint64_t threads) {
    // A small column or a single thread gives up with false, which callers must read as undecided
    // and not as few runs.
    const uint64_t parts = threads > 1 && col->lanes >= PARALLEL_MIN_ROWS ? threads : 1;
    if (parts < 2) return false;
    std::vector<CellRef> blocks = column_blocks(col);
    // A column has at least one run more than the changes inside its blocks.
    std::atomic<uint64_t> changes{0};
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> ranges;
    uint64_t at = 0;
    // split_balanced yields the number of blocks per range; at turns those sizes into half-open
    // block ranges, so sizes 3 and 2 become 0 to 3 and 3 to 5.
    for (uint64_t s : split_balanced(blocks.size(), parts)) ranges.emplace_back(ranges.size(), at, at + s), at += s;
    (void)scoped_map(std::move(ranges), parts, [&](std::tuple<uint64_t, uint64_t, uint64_t> r) {
        // Each range may number strings on its own because ids are compared only between
        // neighbouring lanes of one block, never across ranges.
        VmScratch local;
        KeyIdList ids;
        for (uint64_t i = std::get<1>(r); i < std::get<2>(r); ++i) {
            if (changes.load(std::memory_order_relaxed) >= n) break;
            const Cell* b = blocks[i].get();
            // An unmasked constant has no change inside it. Changes at block borders are not
            // counted at all, so the total can fall short of the real number but not exceed it.
            if (b->kind_enum() == Kind::Str && b->enc() == Encoding::Constant && !block_mask(b)) continue;
            column_key_ids(blocks[i], local, ids);
            uint64_t c = 0;
            for (size_t j = 1; j < ids.size(); ++j) c += !(ids[j] == ids[j - 1]);
            // Relaxed order is enough because the counter guards no other data. A range that reads
            // an old value merely scans another block before it stops.
            changes.fetch_add(c, std::memory_order_relaxed);
        }
        return uint8_t(0);
    });
    // Changes c inside the blocks mean at least c + 1 runs, so reaching n already proves more than
    // n: with n = 3, three changes make at least four runs.
    return changes.load(std::memory_order_relaxed) >= n;
}

}  // namespace dravik
