// Vectorised group sink, partition mode: push scatters rows to partition
// buffers, the finish replays each partition into its own table.
#include "pipeline/sinks/group_vec_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "exec/lane_readers.h"
#include "exec/parallel.h"
#include "pipeline/eval.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/group.h"
#include "pipeline/vector.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Partition mode spends memory to avoid merging lane tables: each lane evaluates and hashes a
// block, fits its text key forms to it, and scatters hashes, keys and aggregate inputs into
// growing segments per hash partition. Marks tie stretches of each partition's stream to the
// morsel they came from. At the finish threads claim partitions, replay every lane's stretches
// into one table in morsel order, and the emitted columns are joined in partition order. A key's
// rows all land in one partition number, so the lanes must share one partition count and one hash.
bool bufferable(AggKernel k) { return uint8_t(k) < uint8_t(AggKernel::Corr) || is_held_kernel(k); }

// Whether the kernel's buffered input is a float: floating accumulators,
// or the input's own kind for Mean, Std and Var.
bool float_store(AggKernel k, Kind input) {
    // Median and Quantile are held as floats whatever the input, while Mean, Std, Var and NUnique
    // keep an int input as ints. NUnique over text also answers false here, so callers test for
    // text before they pick the int list.
    switch (k) {
        case AggKernel::SumFloat:
        case AggKernel::MinMaxFloat:
        case AggKernel::Median:
        case AggKernel::Quantile: return true;
        case AggKernel::Mean:
        case AggKernel::Std:
        case AggKernel::Var:
        case AggKernel::NUnique: return input == Kind::Float;
        default: return false;
    }
}

// Counts every list a store may hold, not just the one its form uses, so it can be taken both
// before and after a demotion swaps one list for another.
uint64_t key_store_bytes(const PartKeyStore& k) {
    return k.values.bytes() + k.views.bytes() + k.codes.bytes() + k.valid.bytes();
}

// Bytes reserved by a segment's lists (fixed when it is made, changed only
// by a demotion).
uint64_t segment_bytes(const PartitionSegment& g) {
    // Text bytes copied to the lane's arena are not in this sum; the push adds them when it
    // charges the budget.
    uint64_t n = sizeof(PartitionSegment) + g.hashes.bytes();
    for (const PartKeyStore& k : g.keys) n += key_store_bytes(k);
    for (const PartAggStore& a : g.aggs) n += a.ints.bytes() + a.floats.bytes() + a.texts.bytes() + a.valid.bytes();
    return n;
}

// The segment that takes the next m rows of partition b: the last one while
// it has room, else a new one with every list reserved.
PartitionSegment& segment_for(PartitionBuffer& b, uint64_t m, const GroupVecSink& sink,
                              const std::vector<PartKeyForm>& forms, uint64_t& bytes) {
    // A chunk's rows for a partition are never split over two segments, because the scatter keeps
    // one base pointer per partition. With capacity 1000 and 900 rows filled, a chunk of 200 opens
    // a new segment and the last 100 places stay unused.
    if (!b.segments.empty() && b.segments.back().rows() + m <= b.segments.back().capacity) return b.segments.back();
    const uint64_t prev = b.segments.empty() ? 0 : b.segments.back().capacity;
    // Capacity doubles from the last segment's, held between PART_SEGMENT_FIRST and
    // PART_SEGMENT_ROWS, so small partitions stay small. A chunk that brings more rows than that
    // gets a segment of exactly its own size.
    const uint64_t cap = std::max(m, std::min(std::max(prev * 2, PART_SEGMENT_FIRST), PART_SEGMENT_ROWS));
    PartitionSegment& g = b.segments.emplace_back();
    g.capacity = cap;
    g.hashes.reset(cap);
    g.keys.resize(sink.keys.size());
    for (size_t i = 0; i < sink.keys.size(); ++i) {
        PartKeyStore& k = g.keys[i];
        k.valid.reset(cap);
        // Only the list the key's current form writes is reserved, so the forms must already be
        // aligned to the chunk when a segment is made.
        switch (forms.at(i).mode) {
            case VecKeyStore::Mode::Views: k.views.reset(cap); break;
            case VecKeyStore::Mode::Codes: k.codes.reset(cap); break;
            default: k.values.reset(cap);
        }
    }
    g.aggs.resize(sink.aggs.size());
    for (size_t i = 0; i < sink.aggs.size(); ++i) {
        PartAggStore& a = g.aggs[i];
        const AggKernel k = sink.kernels[i].first;
        a.is_float = float_store(k, sink.input_kinds[i]);
        a.is_text = k == AggKernel::NUnique && sink.input_kinds[i] == Kind::Str;
        a.valid.reset(cap);
        // A count needs presence alone, and an aggregate that folds from another's held values is
        // skipped by both push and replay, so neither gets a value list.
        if (k == AggKernel::Count || sink.moments_from.at(i) != VT_NO_AGG) continue;
        if (a.is_text) a.texts.reset(cap);
        else if (a.is_float) a.floats.reset(cap);
        else a.ints.reset(cap);
    }
    // Charged once at full capacity: filling the segment later changes nothing in this total.
    bytes += segment_bytes(g);
    return g;
}

using F = VecKeyCol::Form;

// Whether every row of a key column has a packed symbol.
bool packs(const VecKeyCol& c) {
    // A dictionary column qualifies only when the dictionary comes with a symbol for its entries;
    // otherwise its text must go through codes or views.
    return c.form == F::Sym8Values || c.form == F::Sym8Cell || c.form == F::ConstSym8 ||
           (c.form == F::DictCodes && c.dict_syms);
}

// Every buffered row of key k rewritten as views.
void demote_key(GroupVecPartState& st, size_t k) {
    // The form belongs to the whole lane, so every segment of every partition has to be rewritten
    // together; a mix of coded and view segments would be misread at replay.
    PartKeyForm& f = st.forms[k];
    for (PartitionBuffer& b : st.parts)
        for (PartitionSegment& g : b.segments) {
            // The store's old size leaves the total before the rewrite and its new size enters
            // after it, since the rewrite both adds and frees lists.
            st.bytes -= key_store_bytes(g.keys.at(k));
            demote_text_store(g.keys[k], f, g.fill, st.arena);
            st.bytes += key_store_bytes(g.keys[k]);
        }
    // Reset only after the loop: the rewrite still reads the old mode and dictionary through f,
    // and this assignment drops the lane's hold on that dictionary.
    f = PartKeyForm{VecKeyStore::Mode::Views, CellRef(), false};
}

// Fits each text key's form to this chunk's column before any row of it is
// buffered: codes or symbols while the lane holds no row yet, back to views
// once a chunk does not fit them.
void align_forms(GroupVecPartState& st, std::span<const VecKeyCol> cols) {
    using M = VecKeyStore::Mode;
    // Works on a lane's forms one key at a time, so one text key may stay as codes while another
    // falls back to views.
    for (size_t k = 0; k < cols.size() && k < st.forms.size(); ++k) {
        PartKeyForm& f = st.forms[k];
        const VecKeyCol& c = cols[k];
        switch (f.mode) {
            case M::Numeric: break;
            case M::Views:
                // Once rows are buffered as views the key stays that way. A lane that has only
                // seen empty chunks still has zero rows and may choose again.
                if (st.rows != 0) break;
                if (c.form == F::DictCodes) {
                    const auto& d = std::get<vec::Lanes::DictText>(c.vector->lanes.v);
                    // The form keeps its own reference to the dictionary, global before local, and
                    // the flag records which it was so that the replay can rebuild the same kind
                    // of lanes.
                    f = PartKeyForm{M::Codes, d.global ? d.global : d.local, static_cast<bool>(d.global)};
                } else if (packs(c)) {
                    f.mode = M::Sym8;
                }
                break;
            case M::Codes:
                // Codes mean something only within their own dictionary, so the test is on
                // identity: another dictionary demotes the key even if its texts are equal.
                if (c.form != F::DictCodes || c.dict != f.dict.get()) demote_key(st, k);
                break;
            case M::Sym8:
                // Any form with packed symbols fits, so plain symbol chunks, constants and
                // dictionaries with symbols can follow one another without a demotion.
                if (!packs(c)) demote_key(st, k);
                break;
        }
    }
}

}  // namespace

// Rewrites the first `rows` entries as views and frees the coded list; validity is left as it was.
// The caller must pass the form the store was written in and switch the form itself afterwards.
void demote_text_store(PartKeyStore& s, const PartKeyForm& form, uint64_t rows, VecArena& arena) {
    using M = VecKeyStore::Mode;
    if (form.mode != M::Codes && form.mode != M::Sym8) stop_unreachable("demote is only called on a coded text store");
    // The validity list has the segment's full capacity, so the view list gets the same and later
    // chunks can go on filling this segment.
    const uint64_t cap = s.valid.size();
    if (rows > cap || (form.mode == M::Codes ? s.codes.size() : s.values.size()) < rows)
        stop_assert("partition buffers hold one key per row");
    s.views.reset(cap);
    if (form.mode == M::Sym8) {
        // A symbol becomes a view without going through the arena, unlike the dictionary text
        // below. Null rows get an empty view.
        for (uint64_t r = 0; r < rows; ++r) s.views.data()[r] = s.valid.data()[r] ? lane_read::sym_view(uint64_t(s.values.data()[r])) : View{};
        s.values.clear();
        return;
    }
    const VectorRc text = dict_values_vector(form.dict.get());
    const auto* str = text ? text->lanes.as<vec::Lanes::Str>() : nullptr;
    if (!str) stop("internal error: entered unreachable code: dictionaries hold text values in v9 scope");
    const StrViews& d = str->views;
    View* out = s.views.data();
    for (uint64_t r = 0; r < rows; ++r) {
        out[r] = View{};
        // Nulls must be skipped before the code is read: they were buffered with code 0, which an
        // empty dictionary would not have, and the bounds check below would stop on it.
        if (!s.valid.data()[r]) continue;
        const uint32_t code = s.codes.data()[r];
        if (code >= d.views.size()) stop_index(d.views.size(), code);
        // The text is copied because the key gives up its reference to the dictionary once the
        // demotion is done.
        out[r] = arena.copy(d.views[code]);
    }
    s.codes.clear();
}

GroupVecPartState group_vec_new_partition_state(const GroupVecSink& sink) {
    GroupVecPartState st;
    // Kept as a plain pointer, so the sink must outlive every lane state made from it.
    st.sink = &sink;
    // Kernels that cannot be buffered stop the run here, which means the caller has to rule them
    // out before it picks this mode.
    for (const KernelPair& k : sink.kernels)
        if (!bufferable(k.first)) stop("order-dependent and pair kernels stay off the partition strategy");
    // At least one partition, since the partition of a hash is undefined for a count of zero.
    st.parts.resize(std::max<uint64_t>(sink.partitions, 1));
    for (uint8_t text : sink.text_keys)
        st.forms.push_back(PartKeyForm{text ? VecKeyStore::Mode::Views : VecKeyStore::Mode::Numeric, CellRef(), false});
    return st;
}

Result<void> group_vec_push_partitioned(GroupVecPartState& st, uint64_t morsel, Block block) {
    // Ascending order makes each lane's stream already sorted by morsel, which lets the replay
    // join runs and free segments as it goes. The same morsel may not be pushed twice: after
    // morsel 5 the lowest accepted is 6.
    if (morsel < st.next_morsel) stop_assert("a lane pushes its morsels in ascending order");
    st.next_morsel = morsel + 1;
    // After this, rows 0 to n - 1 are exactly the selected ones, so no later step has to look at a
    // selection.
    if (block.selection) block = DV_TRY(block_take(block.columns, *block.selection));
    const GroupVecSink& sink = *st.sink;
    const uint64_t n = block.rows;
    const uint64_t p = st.parts.size();
    OpCounts& counts = *sink.counts;
    std::vector<VectorRc> keys;
    for (const GroupKey& k : sink.keys) keys.push_back(DV_TRY(eval_out_slot(k.second, block.columns, n, counts)));
    // Made on the first block and kept, so each key's resolver carries over from chunk to chunk.
    if (st.resolvers.empty()) st.resolvers.resize(sink.keys.size());
    std::vector<VecKeyCol> cols;
    for (size_t i = 0; i < keys.size(); ++i) cols.push_back(key_input_from_vector(*keys[i], st.resolvers[i]));
    // Hashes come from the chunk's own column form and are stored beside the rows. A later
    // demotion does not recompute them, so equal text has to hash alike in every form.
    vectable_hash_keys(cols, n, st.hashes);
    // Must come before any segment is picked: it may rewrite old segments, and new ones reserve
    // their lists by the resulting forms.
    align_forms(st, cols);
    // Each list is written in one pass over the chunk's rows, row r going to
    // its place in its partition's current segment (whose lists were sized
    // when it was made): no per-row capacity test, no per-partition loop.
    st.part_ids.resize(n);
    uint32_t* pid = st.part_ids.data();
    std::vector<uint32_t>& counts_of = st.part_rows;
    counts_of.assign(p, 0);
    for (uint64_t r = 0; r < n; ++r) {
        // With 64 partitions the low 6 bits of the hash's upper half decide. An upper half of
        // 0x1234ABCD leaves 0xABCD after the mask, and its low 6 bits give partition 13.
        pid[r] = uint32_t(group_vec_partition_of(st.hashes[r], p));
        ++counts_of[pid[r]];
    }
    // Pointers from the previous push are dropped, so a null entry means that this chunk has no
    // row for the partition.
    st.segs.assign(p, nullptr);
    for (uint64_t q = 0; q < p; ++q)
        if (const uint64_t m = counts_of[q]) {
            st.segs[q] = &segment_for(st.parts[q], m, sink, st.forms, st.bytes);
            // The mark takes the stream position before this chunk's rows are added. Partitions
            // without rows get no mark, so each mark stands for at least one row.
            st.parts[q].marks.push_back(PartMark{morsel, st.parts[q].rows});
            st.parts[q].rows += m;
        }
    st.rows += n;
    // Row r's place in its partition's segment, worked out once for all lists.
    st.slots.resize(n);
    uint32_t* slot = st.slots.data();
    // The count array now serves as write cursors and is turned back into counts below. A
    // partition with fill 10 and 3 new rows starts at 10, hands out slots 10, 11 and 12, ends at
    // 13, and returns to 3.
    for (uint64_t q = 0; q < p; ++q) counts_of[q] = st.segs[q] ? uint32_t(st.segs[q]->fill) : 0;
    for (uint64_t r = 0; r < n; ++r) slot[r] = counts_of[pid[r]]++;
    for (uint64_t q = 0; q < p; ++q)
        if (st.segs[q]) counts_of[q] -= uint32_t(st.segs[q]->fill);
    st.cursors.resize(p);
    // Writes one list for the whole chunk: list_of picks the list in a segment, value gives row
    // r's entry. value runs once per row, which matters where it copies text to the arena. The
    // decltype operand is not evaluated, so a null first segment is no problem there.
    auto scatter = [&](auto&& list_of, auto&& value) {
        using T = std::remove_reference_t<decltype(*list_of(*st.segs[0]).data())>;
        T** base = reinterpret_cast<T**>(st.cursors.data());
        for (uint64_t q = 0; q < p; ++q) base[q] = st.segs[q] ? list_of(*st.segs[q]).data() : nullptr;
        // Base pointers of partitions without rows are null but are never indexed, because pid
        // only names partitions that were counted above.
        for (uint64_t r = 0; r < n; ++r) base[pid[r]][slot[r]] = value(uint32_t(r));
    };
    const uint64_t* hashes = st.hashes.data();
    scatter([](PartitionSegment& g) -> PartList<uint64_t>& { return g.hashes; },
            [&](uint32_t r) { return hashes[r]; });
    using M = VecKeyStore::Mode;
    for (size_t k = 0; k < cols.size(); ++k) {
        const VecKeyCol& c = cols[k];
        const M mode = st.forms[k].mode;
        // Each row's presence: the column's own validity bytes, or worked
        // out once per chunk for constants and dictionary codes (a null
        // dictionary entry is a null key).
        const uint8_t* cv = nullptr;
        if (c.form == F::ConstValue || c.form == F::ConstStr || c.form == F::ConstSym8) {
            st.key_valid.assign(n, c.present ? 1 : 0);
            cv = st.key_valid.data();
        } else if (c.form == F::DictCodes) {
            st.key_valid.resize(n);
            const std::vector<uint8_t>& ev = c.dict_views->validity;
            for (uint64_t r = 0; r < n; ++r) {
                const uint32_t code = c.codes[r];
                // A row is present when both its own validity bit and its dictionary entry's are
                // set. A code past the end of the entry validity counts as present, so an empty
                // list means no null entries.
                st.key_valid[r] = uint8_t((c.validity == nullptr || (c.validity[r] & 1)) &&
                                          (code >= ev.size() || ev[code] != 0));
            }
            cv = st.key_valid.data();
        } else if (c.validity) {
            if (c.validity_len < n) stop_index(c.validity_len, n - 1);
            cv = c.validity;
        }
        auto present = [cv](uint32_t r) -> bool { return !cv || (cv[r] & 1); };
        scatter([k](PartitionSegment& g) -> PartList<uint8_t>& { return g.keys[k].valid; },
                [&](uint32_t r) { return uint8_t(present(r) ? 1 : 0); });
        switch (mode) {
            case M::Views:
                if (c.form == F::Views) {
                    const View* views = c.views;
                    scatter([k](PartitionSegment& g) -> PartList<View>& { return g.keys[k].views; }, [&](uint32_t r) {
                        const View& v = views[r];
                        // Inline views carry their bytes with them, but longer ones point into the
                        // block's memory and must be copied to outlive this push.
                        return !present(r) ? View{} : v.is_inline() ? v : st.arena.copy(v);
                    });
                } else {
                    scatter([k](PartitionSegment& g) -> PartList<View>& { return g.keys[k].views; }, [&](uint32_t r) {
                        return present(r) ? st.arena.copy(vectable_key_view(c, r)) : View{};
                    });
                }
                break;
            case M::Codes: {
                if (c.form != F::DictCodes) stop("internal error: entered unreachable code: partitions align to one mode per chunk");
                const uint32_t* codes = c.codes;
                // A null row's code is replaced by 0 as a filler; only the validity list tells it
                // from a real code 0.
                scatter([k](PartitionSegment& g) -> PartList<uint32_t>& { return g.keys[k].codes; },
                        [&](uint32_t r) { return present(r) ? codes[r] : 0u; });
                break;
            }
            case M::Sym8: {
                auto list = [k](PartitionSegment& g) -> PartList<int64_t>& { return g.keys[k].values; };
                if (c.form == F::DictCodes) {
                    const uint64_t* syms = c.dict_syms;
                    const uint32_t* codes = c.codes;
                    if (!syms) stop("internal error: entered unreachable code: partitions align to one mode per chunk");
                    // The symbol is looked up only for present rows, so a null row's code is never
                    // used as an index.
                    scatter(list, [&](uint32_t r) { return present(r) ? int64_t(syms[codes[r]]) : int64_t(0); });
                } else if (c.form == F::ConstSym8) {
                    const int64_t v = c.present ? int64_t(c.value) : 0;
                    scatter(list, [&](uint32_t) { return v; });
                } else {
                    if (!c.symbols) stop("internal error: entered unreachable code: partitions align to one mode per chunk");
                    const uint64_t* syms = c.symbols;
                    scatter(list, [&](uint32_t r) { return present(r) ? int64_t(syms[r]) : int64_t(0); });
                }
                break;
            }
            case M::Numeric: {
                if (c.form != F::ConstValue && !c.nums) stop("key slot kinds are fixed at construction");
                const int64_t* nums = c.nums;
                const int64_t konst = int64_t(c.value);
                // A constant column has no number array, so its one value is repeated for each
                // present row.
                scatter([k](PartitionSegment& g) -> PartList<int64_t>& { return g.keys[k].values; },
                        [&](uint32_t r) { return !present(r) ? int64_t(0) : nums ? nums[r] : konst; });
                break;
            }
        }
    }
    // The key columns point into the evaluated vectors, so they go first, and both can go only now
    // that every key list is written.
    cols.clear();
    keys.clear();
    std::vector<int64_t>& ints = st.lane_ints;
    std::vector<double>& floats = st.lane_floats;
    std::vector<uint8_t>& valid = st.lane_valid;
    std::vector<VectorRc> inputs = DV_TRY(eval_agg_inputs(sink.inputs, block.columns, n, counts));
    if (st.text_resolvers.empty()) st.text_resolvers.resize(sink.aggs.size());
    for (uint64_t i = 0; i < sink.aggs.size(); ++i) {
        if (sink.moments_from.at(i) != VT_NO_AGG) continue;  // folded from the held values it shares
        const VectorRc& x = inputs.at(sink.inputs.refs.at(i).first);
        const AggKernel k = sink.kernels[i].first;
        if (k == AggKernel::NUnique && sink.input_kinds[i] == Kind::Str) {
            // Text: each row packed (bytes over 15 copied), its presence as
            // the key reader sees it (a null dictionary entry is null).
            const VecKeyCol c = key_input_from_vector(*x, st.text_resolvers[i]);
            if (c.validity && c.validity_len < n) stop_index(c.validity_len, n - 1);
            scatter([i](PartitionSegment& g) -> PartList<uint8_t>& { return g.aggs[i].valid; },
                    [&](uint32_t r) { return uint8_t(vectable_key_present(c, r) ? 1 : 0); });
            scatter([i](PartitionSegment& g) -> PartList<VecPackedText>& { return g.aggs[i].texts; }, [&](uint32_t r) {
                return vectable_key_present(c, r) ? vectable_pack_text(vectable_key_view(c, r), st.arena)
                                                  : VecPackedText{};
            });
            continue;
        }
        const bool fl = float_store(k, sink.input_kinds[i]);
        // Flat lanes of the stored type are read in place.
        const int64_t* flat_ints = nullptr;
        const double* flat_floats = nullptr;
        // Reading in place needs lanes that already have the stored type. An int input to Median
        // is stored as floats, fails the F64 test, and goes through the conversion further down.
        if (k != AggKernel::Count && fl) {
            if (const auto* a = x->lanes.as<vec::Lanes::F64>(); a && a->values.size() >= n) flat_floats = a->values.data();
        } else if (k != AggKernel::Count) {
            if (const auto* a = x->lanes.as<vec::Lanes::I64>(); a && a->values.size() >= n) flat_ints = a->values.data();
        }
        if (flat_ints || flat_floats) {
            const uint8_t* xv = x->validity ? x->validity->data() : nullptr;
            if (xv && x->validity->size() < n) stop_index(x->validity->size(), n - 1);
            if (xv) {
                scatter([i](PartitionSegment& g) -> PartList<uint8_t>& { return g.aggs[i].valid; },
                        [&](uint32_t r) { return uint8_t(xv[r] & 1); });
            } else {
                scatter([i](PartitionSegment& g) -> PartList<uint8_t>& { return g.aggs[i].valid; },
                        [](uint32_t) { return uint8_t(1); });
            }
            // Null rows are written as zero, so no stray lane value is carried into the buffers.
            if (flat_floats)
                scatter([i](PartitionSegment& g) -> PartList<double>& { return g.aggs[i].floats; },
                        [&](uint32_t r) { return !xv || (xv[r] & 1) ? flat_floats[r] : 0.0; });
            else
                scatter([i](PartitionSegment& g) -> PartList<int64_t>& { return g.aggs[i].ints; },
                        [&](uint32_t r) { return !xv || (xv[r] & 1) ? flat_ints[r] : int64_t(0); });
            continue;
        }
        // The other inputs are unpacked into the lane's scratch vectors, which are reused by later
        // aggregates and blocks. Their sizes are checked next because the scatter itself tests no
        // bounds.
        if (k == AggKernel::Count) vector_valid_lanes(*x, valid);
        else vector_numeric_lanes(*x, fl, ints, floats, valid);
        if (valid.size() < n || (k != AggKernel::Count && (fl ? floats.size() : ints.size()) < n))
            stop("scatter/input pairing is fixed at construction");
        const uint8_t* vb = valid.data();
        scatter([i](PartitionSegment& g) -> PartList<uint8_t>& { return g.aggs[i].valid; },
                [&](uint32_t r) { return vb[r]; });
        if (k == AggKernel::Count) continue;
        if (fl) {
            const double* f = floats.data();
            scatter([i](PartitionSegment& g) -> PartList<double>& { return g.aggs[i].floats; },
                    [&](uint32_t r) { return f[r]; });
        } else {
            const int64_t* v = ints.data();
            scatter([i](PartitionSegment& g) -> PartList<int64_t>& { return g.aggs[i].ints; },
                    [&](uint32_t r) { return v[r]; });
        }
    }
    // Fill moves only after the last list is written: the slots of every list in this push were
    // worked out from the old fill.
    for (uint64_t q = 0; q < p; ++q)
        if (st.segs[q]) st.segs[q]->fill += counts_of[q];
    if (sink.budget) {
        const uint64_t now = st.arena.bytes + st.bytes;
        // Only the change since the last charge is booked. Going from 10 MB to 12 MB charges 2 MB,
        // and the signed difference lets a shrinking total give memory back.
        sink.budget->charge(int64_t(now) - int64_t(st.charged));
        st.charged = now;
        if (sink.budget->over()) return fail(EngineError::memory());
    }
    return {};
}

namespace {

// A stretch of one lane's rows of a partition: rows [start, end) of its
// stream, morsels in ascending order.
struct ReplayRun {
    uint64_t morsel = 0;
    uint32_t lane = 0;
    uint64_t start = 0, end = 0;
};

// Every lane's rows of partition q in morsel order: one run per pushed
// morsel, sorted, and neighbours that follow on in one lane's stream joined.
std::vector<ReplayRun> replay_runs(const std::vector<GroupVecPartState>& states, uint64_t q) {
    std::vector<ReplayRun> runs;
    for (uint32_t l = 0; l < states.size(); ++l) {
        const PartitionBuffer& pb = states[l].parts.at(q);
        for (size_t i = 0; i < pb.marks.size(); ++i) {
            // A mark stores only its start, so its end is the next mark's start or the partition's
            // row count. Starts 0 and 40 with 100 rows give [0, 40) and [40, 100).
            const uint64_t end = i + 1 < pb.marks.size() ? pb.marks[i + 1].start : pb.rows;
            runs.push_back(ReplayRun{pb.marks[i].morsel, l, pb.marks[i].start, end});
        }
    }
    // The order depends on the morsel numbers, not on which lane finished first. A lane has one
    // mark per morsel, so no two runs compare equal.
    std::sort(runs.begin(), runs.end(), [](const ReplayRun& a, const ReplayRun& b) {
        return a.morsel != b.morsel ? a.morsel < b.morsel : a.lane < b.lane;
    });
    size_t kept = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        // If lane 0 took morsels 0 and 1 as [0, 40) and [40, 100), they become one run [0, 100)
        // and are replayed in fewer, longer probes. The joined run keeps its first morsel number,
        // which is not needed after the sort.
        if (kept > 0 && runs[kept - 1].lane == runs[i].lane && runs[kept - 1].end == runs[i].start)
            runs[kept - 1].end = runs[i].end;
        else
            runs[kept++] = runs[i];
    }
    runs.resize(kept);
    return runs;
}

// Partition q of every lane replayed into one table in morsel order: each
// run's keys are probed in their buffered form under the row hashes the
// push kept. Codes of one dictionary in every lane compare as codes; the
// table turns its store to text as soon as a lane brings another form or
// dictionary. Each partition belongs to one thread, which frees each
// segment once its last row is replayed (a lane's runs come in stream order).
Result<std::vector<CellRef>> partition_replay_body(const GroupVecSink& sink, std::vector<GroupVecPartState>& states,
                                                    uint64_t q, const QueryCtx& ctx) {
    using M = VecKeyStore::Mode;
    uint64_t rows = 0;
    for (const GroupVecPartState& s : states) rows += s.parts.at(q).rows;
    // A partition without rows gives an empty column list and costs no table.
    if (rows == 0) return std::vector<CellRef>{};
    VecTable t = vectable_new(sink.text_keys, sink.kernels, 1024, sink.budget.get(), sink.params);
    group_vec_fold_moments(sink, t);
    std::vector<uint32_t> ids;
    std::vector<VecKeyCol> cols(sink.keys.size());
    // Per lane: a coded key's dictionary (read on this thread), and where
    // each segment starts in the lane's stream of this partition.
    std::vector<std::vector<Vector>> dicts(states.size());
    std::vector<std::vector<uint64_t>> seg_starts(states.size());
    for (size_t l = 0; l < states.size(); ++l) {
        GroupVecPartState& s = states[l];
        PartitionBuffer& pb = s.parts.at(q);
        if (pb.rows == 0) continue;
        if (s.forms.size() < cols.size()) stop_assert("partition buffers hold one key per row");
        // Sized once before the replay, since key columns hold pointers to these vectors while
        // they are probed.
        dicts[l].resize(cols.size());
        for (size_t k = 0; k < cols.size(); ++k) {
            const PartKeyForm& f = s.forms[k];
            if (f.mode != M::Codes) continue;
            dicts[l][k].kind = Kind::Str;
            VectorRc text = dict_values_vector(f.dict.get());
            if (!text || !text->lanes.as<vec::Lanes::Str>())
                stop("internal error: entered unreachable code: dictionaries hold text values in v9 scope");
            // Codes are left empty in the rebuilt vector; the replay points the key column
            // straight at each segment's code list instead.
            dicts[l][k].lanes.v = vec::Lanes::DictText{f.global ? f.dict : CellRef(), f.global ? CellRef() : f.dict,
                                                       std::move(text), {}};
        }
        uint64_t at = 0;
        for (const PartitionSegment& g : pb.segments) {
            // Segments of 100, 50 and 50 rows start at 0, 100 and 150. These starts are fixed
            // here, before the replay begins to empty segments.
            seg_starts[l].push_back(at);
            at += g.rows();
        }
        if (at != pb.rows) stop_assert("a partition's segments hold its rows");
    }
    // Rows [off, off + n) of segment b of lane s.
    auto replay = [&](GroupVecPartState& s, size_t l, PartitionSegment& b, uint64_t off, uint64_t n) -> Result<void> {
        for (size_t k = 0; k < b.keys.size() && k < cols.size(); ++k) {
            const PartKeyStore& ks = b.keys[k];
            VecKeyCol& c = cols[k];
            // Cleared for every piece, because the previous one may have come from another lane
            // with another form and left its pointers set.
            c = VecKeyCol{};
            c.rows = n;
            if (ks.valid.size() < off + n) stop_assert("partition buffers hold one key per row");
            c.validity = ks.valid.data() + off;
            c.validity_len = n;
            switch (s.forms[k].mode) {
                case M::Views:
                    if (ks.views.size() < off + n) stop_assert("partition buffers hold one key per row");
                    c.form = F::Views;
                    c.views = ks.views.data() + off;
                    break;
                case M::Codes: {
                    if (ks.codes.size() < off + n) stop_assert("partition buffers hold one key per row");
                    const auto& d = std::get<vec::Lanes::DictText>(dicts[l][k].lanes.v);
                    c.form = F::DictCodes;
                    c.vector = &dicts[l][k];
                    c.dict = s.forms[k].dict.get();
                    c.dict_views = &d.values->lanes.as<vec::Lanes::Str>()->views;
                    c.codes = ks.codes.data() + off;
                    break;
                }
                case M::Sym8:
                    if (ks.values.size() < off + n) stop_assert("partition buffers hold one key per row");
                    c.form = F::Sym8Values;
                    c.symbols = reinterpret_cast<const uint64_t*>(ks.values.data() + off);
                    break;
                case M::Numeric:
                    if (ks.values.size() < off + n) stop_assert("partition buffers hold one key per row");
                    c.form = F::Values;
                    c.nums = ks.values.data() + off;
                    break;
            }
        }
        // Yields one group id per row in ids, which every aggregate update below reads, so the
        // inputs must cover the same rows in the same order as the keys.
        DV_TRY_VOID(vectable_probe_chunk(t, cols, std::span<const uint64_t>(b.hashes.data() + off, n), n, ids));
        for (uint64_t i = 0; i < b.aggs.size() && i < sink.kernels.size(); ++i) {
            if (sink.moments_from.at(i) != VT_NO_AGG) continue;  // buffered as the held values
            const PartAggStore& a = b.aggs[i];
            const bool count = sink.kernels[i].first == AggKernel::Count;
            const uint64_t held = a.is_text ? a.texts.size() : a.is_float ? a.floats.size() : a.ints.size();
            // A count has no value list to check, only its validity.
            if (a.valid.size() < off + n || (!count && held < off + n))
                stop_assert("partition buffers hold one input per row");
            if (a.is_text) {
                vectable_update_packed_texts(t, i, ids, a.texts.data() + off, a.valid.data() + off, n);
                continue;
            }
            AggInput in;
            in.rows = n;
            in.validity = a.valid.data() + off;
            in.validity_len = n;
            if (count) {
                in.form = AggInput::Form::ValidCount;
            } else if (a.is_float) {
                in.form = AggInput::Form::Floats;
                in.floats = a.floats.data() + off;
            } else {
                in.form = AggInput::Form::Ints;
                in.ints = a.ints.data() + off;
            }
            vectable_update_aggs(t, i, ids, in);
        }
        return {};
    };
    for (const ReplayRun& run : replay_runs(states, q)) {
        // Cancellation is looked at between runs, so a long joined run is finished before the
        // partition stops.
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        GroupVecPartState& s = states[run.lane];
        PartitionBuffer& pb = s.parts[q];
        const std::vector<uint64_t>& starts = seg_starts[run.lane];
        // Finds the last segment that starts at or before the run. With starts 0, 100 and 150, a
        // run from 120 gives upper bound 2 and so segment 1. No segment is empty, so the starts
        // never repeat.
        size_t g = size_t(std::upper_bound(starts.begin(), starts.end(), run.start) - starts.begin()) - 1;
        for (uint64_t at = run.start; at < run.end; ++g) {
            if (g >= pb.segments.size()) stop_assert("a partition's marks lie within its rows");
            PartitionSegment& b = pb.segments[g];
            const uint64_t seg_end = starts[g] + b.rows();
            // A run may cross segments: [90, 160) over segments ending at 100, 150 and 200 is
            // replayed as 10, 50 and 10 rows.
            const uint64_t n = std::min(run.end, seg_end) - at;
            if (n > 0) DV_TRY_VOID(replay(s, run.lane, b, at - starts[g], n));
            at += n;
            // Safe to empty at this point because seg_end was taken beforehand and longer key text
            // lives in the lane's arena, not in the segment.
            if (at == seg_end) b = PartitionSegment{};
            if (at == run.end) break;
        }
    }
    // Touches only entry q of each lane, so threads working on other partitions are not disturbed.
    for (GroupVecPartState& s : states) s.parts[q] = PartitionBuffer{};
    return vectable_emit_columns(t, sink.key_kinds, sink.agg_kinds);
}

}  // namespace

Result<std::vector<CellRef>> group_vec_finish_partitioned(const GroupVecSink& sink,
                                                          std::vector<GroupVecPartState> states, QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    if (sink.budget && sink.budget->over()) return fail(EngineError::memory());
    // Push scratch is released before the partition tables start to grow. Forms, partition buffers
    // and arenas stay, as the replay still reads them.
    for (GroupVecPartState& s : states) {
        s.resolvers = {};
        s.text_resolvers = {};
        s.hashes = {};
        s.part_ids = {};
        s.lane_ints = {}, s.lane_floats = {}, s.lane_valid = {};
    }
    if (states.empty()) return group_vec_empty_columns(sink);
    // Read from the first lane alone, which holds because every state is sized from the same sink.
    const uint64_t p = states[0].parts.size();
    const uint64_t workers = std::max<uint64_t>(effective_workers(), 1);
    return group_vec_merge_parts(sink, p, workers,
                                 [&](uint64_t q) { return partition_replay_body(sink, states, q, ctx); });
}

Result<SegmentOutput> group_vec_part_segment(SegmentRun& run, const Breaker::GroupAgg& group, uint64_t p) {
    GroupKinds kinds = DV_TRY(group_kinds_for(run.out.kinds, group.keys, group.aggs));
    auto spec = group_vec_sink_new(group.keys, group.aggs, kinds, false, query_memory_budget(run.ctx));
    bool ok = spec.has_value();
    // Checked here because making a lane state stops outright on such a kernel. Either failure
    // falls back to table mode without dense bounds.
    if (ok)
        for (const KernelPair& k : spec->kernels) ok = ok && bufferable(k.first);
    if (!ok) return group_vec_table_segment(run, group, std::nullopt);
    // Set before the run starts, since each lane state sizes its partition list from it when it is
    // made.
    spec->partitions = p;
    auto cols = DV_TRY(parallel_run<GroupVecPartSinkKind>(run.source, run.stages, *spec, run.workers, run.ctx));
    add_op_counts(*spec->counts, run.usage);
    return SegmentOutput{std::move(cols), group_output_names(group.keys, group.aggs)};
}

}  // namespace dravik
