// Distinct-count sink: the byte-key set, lane state, push and the
// partitioned finish on the worker pool.
#include "pipeline/sinks/distinct.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/group.h"
#include "exec/query.h"
#include "pipeline/eval.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/vector.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

// ---- the distinct hash ----

namespace {

// The multiply carries changes only upward, so the rotation by 23 brings the product's top bits
// down to the low end, where the next chunk's xor and multiply can spread them again.
inline uint64_t hash_chunk(uint64_t h, uint64_t chunk) { return std::rotl((h ^ chunk) * 0x9e3779b97f4a7c15ull, 23); }
inline uint64_t hash_close(uint64_t h) { return (h ^ (h >> 33)) * 0xff51afd7ed558ccdull; }

}  // namespace

// Hashes whole 8-byte chunks, then a zero-padded tail: 11 bytes make one chunk and a 3-byte tail.
// The length is not mixed in, so a text and the same text with a zero byte appended can share a
// hash; distinct_set_insert tells them apart by length. With n = 0 the result is 0 and p is never
// read.
uint64_t distinct_hash_bytes(const uint8_t* p, uint64_t n) {
    uint64_t h = 0;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t c;
        std::memcpy(&c, p + i, 8);
        h = hash_chunk(h, c);
    }
    if (i < n) {
        uint64_t c = 0;
        std::memcpy(&c, p + i, n - i);
        h = hash_chunk(h, c);
    }
    return hash_close(h);
}

// Gives the same hash as distinct_hash_bytes over the word's own eight bytes in memory.
uint64_t distinct_hash_word(uint64_t v) { return hash_close(hash_chunk(0, v)); }

// ---- the byte-key set ----

std::string_view DistinctSet::at(uint64_t i) const {
    if (i >= starts.size() || i >= lens.size())
        stop_index(starts.size(), i);
    const uint64_t s = starts[i], n = lens[i];
    if (s + n > bytes.size())
        stop_index(bytes.size(), s + n);
    return {reinterpret_cast<const char*>(bytes.data()) + s, size_t(n)};
}

// Open addressing with linear probing: a slot holds an entry number plus one, and 0 marks it free.
// True means the key is in the set, whether new or already there; false means a size limit was
// reached and the key was not added. Equal keys must come with equal hashes, or they are stored
// twice.
bool distinct_set_insert(DistinctSet& s, uint64_t hash, std::string_view key) {
    const uint64_t entries = s.starts.size();
    // Grows at three quarters full, before probing, so a free slot exists and the search below
    // ends. An empty set gets 16 slots; with 12 entries, 48 >= 48 doubles them to 32. This happens
    // even if the key turns out to be a duplicate.
    if (4 * entries >= 3 * s.slots.size()) {
        const uint64_t cap = std::max<uint64_t>(16, 2 * s.slots.size());
        if (cap > (uint64_t(1) << 33)) return false;
        s.slots.assign(cap, 0);
        // The capacity starts at 16 and doubles, so it stays a power of two and the mask can stand
        // in for a modulo.
        const uint64_t mask = cap - 1;
        // Entries keep their numbers and are placed again from their stored hashes. They are known
        // to differ, so no key bytes are compared.
        for (uint64_t i = 0; i < entries; ++i) {
            uint64_t j = s.hashes[i] & mask;
            while (s.slots[j]) j = (j + 1) & mask;
            s.slots[j] = uint32_t(i + 1);
        }
    }
    const uint64_t mask = s.slots.size() - 1;
    for (uint64_t j = hash & mask;; j = (j + 1) & mask) {
        const uint32_t e = s.slots[j];
        if (e == 0) {
            // Entry numbers + 1 and byte offsets live in 32 bits.
            if (entries >= UINT32_MAX - 1 || s.bytes.size() + key.size() > UINT32_MAX) return false;
            // The start offset must be taken before the key's bytes are appended, as it is the old
            // end of the byte store.
            s.starts.push_back(uint32_t(s.bytes.size()));
            s.lens.push_back(uint32_t(key.size()));
            s.hashes.push_back(hash);
            s.bytes.insert(s.bytes.end(), key.begin(), key.end());
            s.slots[j] = uint32_t(entries + 1);
            return true;
        }
        const uint64_t i = e - 1;
        // An empty key may come with no bytes behind it on either side.
        if (s.hashes[i] == hash && s.lens[i] == key.size() &&
            (key.empty() || std::memcmp(s.bytes.data() + s.starts[i], key.data(), key.size()) == 0))
            return true;
    }
}

// ---- template and lane state ----

DistinctSink distinct_sink_new(Program key, Kind kind, uint64_t budget_bytes) {
    DistinctSink s;
    s.key = std::move(key);
    s.kind = kind;
    // Mode 0 keeps keys as integer words, 1 as floating-point bit patterns, 2 as texts. It selects
    // the push routine, the container that is measured and the way partitions are merged.
    s.mode = uint8_t(kind == Kind::Float ? 1 : kind == Kind::Str ? 2 : 0);
    s.budget = std::make_shared<MemBudget>(budget_bytes);
    return s;
}

DistinctLaneState distinct_state_new(const DistinctSink& sink) {
    DistinctLaneState st;
    st.mode = sink.mode;
    // The state keeps a bare pointer that distinct_push follows, so the sink must stay in place
    // for as long as blocks are pushed.
    st.sink = &sink;
    return st;
}

// ---- push ----

namespace {

[[noreturn]] void foreign_layout(vec::Lanes::Tag tag, uint8_t mode) {
    // Indexed by the tag's numeric value, so the names must stay in the order of the tag
    // enumeration.
    static constexpr const char* names[] = {"I64",  "F64",   "Bool", "BoolBits", "IntDict", "Str", "Sym8",
                                            "DictText", "Const", "Seq",  "For",      "Delta",   "Rle"};
    stop("internal error: entered unreachable code: distinct key lanes of layout " +
         std::string(names[uint8_t(tag)]) + " under mode " + std::to_string(mode));
}

// The partition depends on the word's hash alone, so equal words land in the same partition in
// each lane's state. The finish relies on this to count partitions separately and add the results.
struct WordInsert {
    DistinctLaneState& st;
    void operator()(uint64_t w) const { st.words[distinct_partition(distinct_hash_word(w))].insert(w); }
};

struct TextInsert {
    DistinctLaneState& st;
    bool full = false;
    void operator()(std::string_view s) {
        const uint64_t f = distinct_hash_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        // Slots are chosen by the hash's low bits, and the fold mixes the bits from 33 up into
        // them. The folded value is what the set stores and what the finish passes on, so it must
        // be computed the same way for each text. A refused insert leaves `full` set for the rest
        // of the push.
        if (!distinct_set_insert(st.texts[distinct_partition(f)], f ^ (f >> 33), s)) full = true;
    }
};

// A null pointer means every lane is valid; otherwise only bit 0 of the lane's byte counts.
inline bool valid_at(const std::vector<uint8_t>* ok, uint64_t r) { return !ok || ((*ok)[r] & 1); }

template <class T, class F>
void each_valid(const T* values, uint64_t n, const std::vector<uint8_t>* ok, F&& f) {
    // Checked once up front so the loop can index freely; a validity longer than the lanes is
    // accepted.
    if (ok && ok->size() < n) stop("index out of bounds: validity shorter than the lanes");
    if (!ok) {
        for (uint64_t r = 0; r < n; ++r) f(values[r]);
        return;
    }
    for (uint64_t r = 0; r < n; ++r)
        if ((*ok)[r] & 1) f(values[r]);
}

// Signed values enter as their 64-bit patterns, which is a one-to-one mapping, so the number of
// distinct words equals the number of distinct values.
void push_words(DistinctLaneState& st, const Vector& v) {
    using L = vec::Lanes;
    const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
    WordInsert put{st};
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& a = std::get<L::I64>(v.lanes.v).values;
            each_valid(a.data(), a.size(), ok, [&](int64_t x) { put(uint64_t(x)); });
            return;
        }
        case L::Tag::Bool: {
            const auto& a = std::get<L::Bool>(v.lanes.v).values;
            // Any nonzero byte becomes 1, so bytes 1 and 2 count as the same value.
            each_valid(a.data(), a.size(), ok, [&](uint8_t b) { put(b ? 1 : 0); });
            return;
        }
        case L::Tag::BoolBits: {
            const Cell* c = std::get<L::BoolBits>(v.lanes.v).cell.get();
            // Lane bits are packed eight to a byte, rounded up: 9 lanes need 2 bytes, and lane 10
            // is bit 2 of byte 1.
            if (c->payload_len < (c->lanes + 7) / 8) stop("index out of bounds: bool bits past the payload");
            for (uint64_t r = 0; r < c->lanes; ++r)
                if (valid_at(ok, r)) put((c->payload[r >> 3] >> (r & 7)) & 1);
            return;
        }
        case L::Tag::IntDict: {
            const auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            if (c->payload_len < c->lanes) stop("index out of bounds: dictionary codes past the payload");
            for (uint64_t r = 0; r < c->lanes; ++r) {
                // Null lanes are skipped before their code is checked, so a null lane may carry a
                // code outside the dictionary.
                if (!valid_at(ok, r)) continue;
                const uint8_t code = c->payload[r];
                if (code >= a.values.size())
                    stop_index(a.values.size(), code);
                // The value is inserted rather than the code, so dictionary entries that repeat a
                // value count once.
                put(uint64_t(a.values[code]));
            }
            return;
        }
        case L::Tag::Const: {
            const auto& c = std::get<L::Const>(v.lanes.v);
            // One insert stands for all lanes, which is why a constant over zero lanes must be
            // left out here.
            if (c.value.tag == ConstValue::Tag::Null || c.lanes == 0) return;
            if (c.value.tag == ConstValue::Tag::Int) put(uint64_t(c.value.i));
            else if (c.value.tag == ConstValue::Tag::Bool) put(c.value.b ? 1 : 0);
            else foreign_layout(v.lanes.tag(), st.mode);
            return;
        }
        case L::Tag::Seq: {
            const auto& s = std::get<L::Seq>(v.lanes.v);
            // Unsigned arithmetic wraps where signed would overflow, and negative steps still
            // work: start 5 and step -2 give 5, 3, 1.
            for (uint64_t r = 0; r < s.lanes; ++r) put(uint64_t(s.start) + r * uint64_t(s.step));
            return;
        }
        case L::Tag::For: {
            const auto& a = std::get<L::For>(v.lanes.v);
            std::visit([&](const auto& codes) {
                // The sum wraps modulo 2^64, so a negative base comes out right: base -5 and code
                // 7 give 2.
                each_valid(codes.data(), codes.size(), ok, [&](auto c) { put(uint64_t(a.base) + uint64_t(c)); });
            }, a.codes.codes);
            return;
        }
        case L::Tag::Delta: {
            const auto& d = std::get<L::Delta>(v.lanes.v);
            uint64_t cur = uint64_t(d.first);
            // The first value has no code of its own, so n codes yield n + 1 values: first 10,
            // min_delta 2 and codes 0, 3 give 10, 12, 17.
            put(cur);
            std::visit([&](const auto& codes) {
                for (auto c : codes) put(cur += uint64_t(d.min_delta) + uint64_t(c));
            }, d.codes.codes);
            return;
        }
        case L::Tag::Rle: {
            const auto& r = std::get<L::Rle>(v.lanes.v).runs;
            if (ok && ok->size() < r.total) stop("index out of bounds: validity shorter than the lanes");
            uint64_t lane = 0;
            for (size_t j = 0; j < r.values.size(); ++j) {
                if (!ok) {
                    // Ends are exclusive lane positions, and without nulls one insert covers a
                    // run. The test drops empty runs: with ends 3, 3, 7 the second run holds no
                    // lane and its value must not count.
                    if (r.ends[j] > lane) put(uint64_t(r.values[j]));
                    lane = r.ends[j];
                    continue;
                }
                // With nulls, a run's value counts only if at least one of its lanes is valid;
                // repeated inserts change nothing.
                for (; lane < r.ends[j]; ++lane)
                    if ((*ok)[lane] & 1) put(uint64_t(r.values[j]));
            }
            return;
        }
        default: foreign_layout(v.lanes.tag(), st.mode);
    }
}

void push_floats(DistinctLaneState& st, const Vector& v) {
    using L = vec::Lanes;
    const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
    WordInsert put{st};
    if (const auto* a = v.lanes.as<L::F64>()) {
        // Keys are compared by bit pattern, not by ==: 0.0 and -0.0 are two values, while NaNs
        // with identical bits are one.
        each_valid(a->values.data(), a->values.size(), ok, [&](double x) { put(std::bit_cast<uint64_t>(x)); });
        return;
    }
    if (const auto* c = v.lanes.as<L::Const>()) {
        if (c->value.tag == ConstValue::Tag::Null || c->lanes == 0) return;
        if (c->value.tag != ConstValue::Tag::Float) foreign_layout(v.lanes.tag(), st.mode);
        put(std::bit_cast<uint64_t>(c->value.f));
        return;
    }
    foreign_layout(v.lanes.tag(), st.mode);
}

// A packed short string's bytes, most significant byte first, without the
// trailing zero bytes.
inline std::string_view sym_text(uint64_t sym, uint8_t (&buf)[8]) {
    // The returned view points into `buf` and lasts only until the buffer is next filled.
    // push_texts can reuse one buffer for all lanes because the set copies the bytes of a new key.
    const uint32_t n = sym8_bytes(sym, buf);
    return {reinterpret_cast<const char*>(buf), n};
}

// Returns false once any text set has refused a key; the remaining lanes are still visited.
bool push_texts(DistinctLaneState& st, const Vector& v) {
    using L = vec::Lanes;
    const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
    TextInsert put{st};
    uint8_t buf[8];
    switch (v.lanes.tag()) {
        case L::Tag::Str: {
            const StrViews& sv = std::get<L::Str>(v.lanes.v).views;
            const uint64_t n = std::min<uint64_t>(sv.views.size(), sv.validity.size());
            // These views carry their own validity, and the shorter of the two arrays bounds the
            // walk.
            for (uint64_t r = 0; r < n; ++r)
                if (sv.validity[r]) put(sv.views[r].bytes());
            break;
        }
        case L::Tag::DictText: {
            const auto& a = std::get<L::DictText>(v.lanes.v);
            const L::Str* s = a.values ? a.values->lanes.as<L::Str>() : nullptr;
            if (!s) stop("internal error: entered unreachable code: dictionaries hold text values");
            const StrViews& dict = s->views;
            for (uint64_t r = 0; r < a.codes.size(); ++r) {
                // Nulls can come from two places: the lane's validity here and the dictionary
                // entry's own validity below.
                if (!valid_at(ok, r)) continue;
                const uint32_t c = a.codes[r];
                if (c >= dict.views.size() || c >= dict.validity.size())
                    stop_index(dict.views.size(), c);
                if (dict.validity[c]) put(dict.views[c].bytes());
            }
            break;
        }
        case L::Tag::Const: {
            const auto& c = std::get<L::Const>(v.lanes.v);
            if (c.value.tag == ConstValue::Tag::Null || c.lanes == 0) break;
            if (c.value.tag != ConstValue::Tag::Str) foreign_layout(v.lanes.tag(), st.mode);
            put(*c.value.s);
            break;
        }
        case L::Tag::Sym8: {
            const auto& a = std::get<L::Sym8>(v.lanes.v);
            // Without a cell the symbols are already unpacked in memory; with one they are read
            // from its payload, either as packed codes over a base or as plain 8-byte
            // little-endian words.
            if (!a.cell) {
                each_valid(a.symbols.data(), a.symbols.size(), ok, [&](uint64_t s) { put(sym_text(s, buf)); });
                break;
            }
            const Cell* c = a.cell.get();
            if (ok && ok->size() < c->lanes) stop("index out of bounds: validity shorter than the lanes");
            if (c->enc() == Encoding::Sym8For) {
                // The length must be known to cover the header before for_view reads the base and
                // width from it.
                if (c->payload_len < FOR_HEADER) stop("index out of bounds: Sym8For payload without its header");
                const ForView h = for_view(c);
                sym8for_each(h.base, h.width, h.codes, c->lanes, [&](uint64_t lane, uint64_t sym) {
                    // The walk hands over null lanes too, so validity is tested for each lane.
                    if (valid_at(ok, lane)) put(sym_text(sym, buf));
                });
            } else {
                if (c->payload_len < 8 * c->lanes) stop("index out of bounds: Sym8 symbols past the payload");
                for (uint64_t r = 0; r < c->lanes; ++r)
                    if (valid_at(ok, r)) put(sym_text(load_le<uint64_t>(c->payload + 8 * r), buf));
            }
            break;
        }
        default: foreign_layout(v.lanes.tag(), st.mode);
    }
    return !put.full;
}

uint64_t lane_bytes(const DistinctLaneState& st) {
    uint64_t b = 0;
    if (st.mode == 2)
        for (const DistinctSet& s : st.texts) b += s.heap_bytes();
    else
        for (const U64Set& s : st.words) b += s.bytes();
    return b;
}

}  // namespace

Result<void> distinct_push(DistinctLaneState& st, Block block) {
    if (block.rows == 0) return {};
    // The selection is applied first, so the key is evaluated on the selected rows only and `rows`
    // below is the reduced count.
    if (block.selection) block = DV_TRY(block_take(block.columns, *block.selection));
    const DistinctSink& sink = *st.sink;
    VectorRc v = DV_TRY(eval_out_slot(sink.key, block.columns, block.rows, *sink.counts));
    if (st.mode == 2) {
        if (!push_texts(st, *v)) return fail(EngineError::memory());
    } else if (st.mode == 1) {
        push_floats(st, *v);
    } else {
        push_words(st, *v);
    }
    const uint64_t now = lane_bytes(st);
    if (now != st.charged) {
        // Only the change since the last charge is booked: with 4096 charged and 6144 held now,
        // 2048 is added. The signed difference also lets a smaller total give bytes back.
        sink.budget->charge(int64_t(now) - int64_t(st.charged));
        st.charged = now;
    }
    // The budget belongs to the sink, so growth in other states of the same sink can make this
    // push fail even if its own sets did not grow.
    if (sink.budget->over()) return fail(EngineError::memory());
    return {};
}

// ---- finish ----

namespace {

struct DistinctFinish {
    // Next partition to claim. Tasks take partitions one at a time, so a lane that finishes early
    // picks up more of them.
    std::atomic<uint64_t> next{0};
    std::atomic<bool> full{false};
    // A view of the states held by distinct_finish_parallel, which must outlive all tasks; the
    // tasks only read them.
    std::span<const DistinctLaneState> states;
    std::vector<uint64_t> sums;  // one per pool lane, written by that lane only
    const QueryCtx* ctx = nullptr;  // looked at before every partition
    std::atomic<bool> cancelled{false};
};

// Equal keys share a partition across all states, so each partition is merged and counted alone,
// and the counts add up with no key counted twice.
void distinct_finish_task(DistinctFinish& f, uint64_t lane) {
    if (f.states.empty()) stop("index out of bounds: the len is 0 but the index is 0");
    const uint8_t mode = f.states[0].mode;
    uint64_t sum = 0;
    for (;;) {
        // Relaxed order is enough: the counter only has to give each partition number to one task,
        // and it publishes no other data.
        const uint64_t p = f.next.fetch_add(1, std::memory_order_relaxed);
        if (p >= DISTINCT_PARTITIONS) break;
        if (f.ctx && f.ctx->is_cancelled()) {
            f.cancelled.store(true, std::memory_order_relaxed);
            // The claimed partition stays uncounted and the sum is partial, which is harmless
            // because the caller discards the sums once `cancelled` is set.
            break;
        }
        if (mode == 2) {
            DistinctSet merged;
            for (const DistinctLaneState& s : f.states) {
                if (s.mode != 2) continue;
                const DistinctSet& part = s.texts[p];
                // The stored hashes are reused, so no text is hashed again. After a refused insert
                // the loop goes on, but `full` makes the caller drop the count.
                for (uint64_t i = 0; i < part.size(); ++i)
                    if (!distinct_set_insert(merged, part.hashes.at(i), part.at(i)))
                        f.full.store(true, std::memory_order_relaxed);
            }
            sum += merged.size();
        } else {
            // The largest lane's set takes the others' words.
            const U64Set* big = nullptr;
            for (const DistinctLaneState& s : f.states)
                if (s.mode == mode && (!big || s.words[p].size() > big->size())) big = &s.words[p];
            // Copied, because the states are read-only here. Starting from the largest set saves
            // inserts: with sets of 1000, 30 and 20 words only 50 are inserted.
            U64Set merged = big ? *big : U64Set{};
            for (const DistinctLaneState& s : f.states)
                if (s.mode == mode && &s.words[p] != big) s.words[p].for_each([&](uint64_t w) { merged.insert(w); });
            sum += merged.size();
        }
    }
    if (lane >= f.sums.size())
        stop_index(f.sums.size(), lane);
    f.sums[lane] = sum;
}

}  // namespace

Result<std::vector<CellRef>> distinct_finish_parallel(std::vector<DistinctLaneState> states, const QueryCtx* ctx) {
    uint64_t total = 0;
    // With no states the count stays 0, and distinct_finish_task, which stops on an empty list, is
    // not run.
    if (!states.empty()) {
        // More tasks than partitions would find nothing to claim, and at least one is needed to do
        // the work.
        const uint64_t n = std::clamp<uint64_t>(effective_workers(), 1, DISTINCT_PARTITIONS);
        DistinctFinish f;
        f.states = states;
        f.sums.assign(n, 0);
        f.ctx = ctx;
        parallel_for(n, [&](uint64_t lane) { distinct_finish_task(f, lane); });
        // The flags are read only after parallel_for is done, and cancellation takes precedence
        // over running out of room.
        if (f.cancelled.load()) return fail(EngineError::cancelled());
        if (f.full.load()) return fail(EngineError::memory());
        for (uint64_t s : f.sums) total += s;
    }
    std::vector<CellRef> out;
    out.push_back(int_constant_vector(int64_t(total), 1));
    return out;
}

// ---- the segment ----

Result<SegmentOutput> distinct_segment(SegmentRun& run, const std::vector<AggSpec>& aggs,
                                       const std::optional<std::vector<std::pair<std::string, Program>>>& post) {
    if (aggs.size() != 1) stop("assertion failed: aggs.len() == 1");
    std::vector<CellRef> probe;
    // A single null row per column gives probe_kinds the column kinds it needs to work out the
    // key's kind before real data is read.
    for (Kind k : run.out.kinds) probe.push_back(null_block(k, 1));
    const Program* key = &aggs[0].input;
    auto kinds = probe_kinds(std::span<const Program* const>(&key, 1), probe);
    if (!kinds) return fail(kinds.error().to_engine());
    DistinctSink spec = distinct_sink_new(aggs[0].input, (*kinds)[0], query_memory_budget(run.ctx));
    auto cols = DV_TRY(parallel_run<DistinctSinkKind>(run.source, run.stages, spec, run.workers, run.ctx));
    // Key evaluation counts its operations into the sink during the pushes, so they are added to
    // the usage only after the run.
    add_op_counts(*spec.counts, run.usage);
    // The lone count column takes the aggregate's name first, and the optional later programs are
    // then applied to it.
    NamedColumns out = DV_TRY(apply_map_stage(std::move(cols), {aggs[0].name}, post));
    return SegmentOutput{std::move(out.columns), std::move(out.names)};
}

}  // namespace dravik
