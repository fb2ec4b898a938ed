// The hash-scatter group-by: every part's rows move into 64 hash partitions
// by key identity, then every non-empty partition is grouped once as one
// unit (row-table mode when the aggregates have a row form, else
// accumulators with key columns rebuilt at the groups' first rows).
#include <algorithm>
#include <cstring>

#include "exec/eval_column.h"
#include "exec/group_part.h"
#include "exec/group_part_detail.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "runtime/stop.h"

namespace dravik {

using namespace part_detail;

namespace {

// All rows of one hash partition, with one piece per part in part order. A part that sent no rows
// here still has an empty piece. Equal keys hash to the same partition, so a unit's groups are
// final and need no merge with other units.
template <uint32_t K>
struct Unit {
    std::vector<ScatterPartition<K>> pieces;
};

// Read-only inputs shared by all unit tasks. The pointers and spans borrow from the caller's frame
// and must outlive the tasks. A null layout selects accumulator mode, and a null budget turns off
// the charging there.
struct UnitContext {
    const RowLayout* layout;
    std::span<const AggSpec> aggs;
    std::span<const Kind> input_kinds;
    std::span<const GroupKey> keys;
    const std::vector<CellRef>* columns;
    MemBudget* budget;
};

// Groups one unit and returns its key columns followed by its aggregate columns, one row per
// group. The unit is taken by value so that each piece can be released once it has been folded in.
template <uint32_t K>
Result<std::vector<CellRef>> aggregate_unit(const UnitContext& cx, Unit<K> unit) {
    // The row count is an upper bound on the groups. IdMap needs such a bound because it never
    // grows: 100 rows give 256 slots, the first power of two from 16 up that is at least 200.
    uint64_t total = 0;
    for (const auto& p : unit.pieces) total += p.keys.size();
    std::vector<CellRef> out;
    if (cx.layout) {
        RowTable t = rowtable_new(*cx.layout, total, cx.budget);
        const uint64_t kb = cx.layout->key_bytes;
        std::vector<uint8_t> keys;
        std::vector<uint64_t> hashes;
        for (auto& p : unit.pieces) {
            const uint64_t n = p.keys.size();
            // The buffer is zeroed again for each piece, so key bytes that the copies below leave
            // unwritten are equal in all rows.
            keys.assign(n * kb, 0);
            hashes.resize(n);
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t h = 0;
                uint8_t* key = keys.data() + i * kb;
                for (uint32_t j = 0; j < K; ++j) {
                    const KeyId& id = p.keys[i][j];
                    // Layout offsets run 8 bytes ahead of positions in this key buffer. A field at
                    // offset 24 puts its word in bytes 16 to 23 and its tag in bytes 24 to 31.
                    std::memcpy(key + (cx.layout->keys[j].offset - 8), &id.word, 8);
                    std::memcpy(key + (cx.layout->keys[j].offset - 8) + 8, &id.tag, 8);
                    // The same fold as DynIdMap::hash without the tuple length: word first, then
                    // tag, key by key.
                    h = row_mix(row_mix(h, id.word), id.tag);
                }
                hashes[i] = row_hash_finish(h);
            }
            for (uint64_t i = 0; i < n; ++i) {
                rowtable_prefetch(t, hashes, i);
                // The group is created before any input is looked at, so a key whose inputs are
                // all null still yields an output row.
                const uint64_t handle = rowtable_find_or_insert(t, hashes[i], keys.data() + i * kb);
                // Growth may happen between the insert and the updates, which go on using the same
                // handle, so growing must keep handles valid.
                rowtable_grow_if_full(t);
                for (uint64_t a = 0; a < p.values.size(); ++a) {
                    const ValueColumn& vc = p.values[a];
                    if (!vc.validity[i]) continue;
                    switch (vc.tag) {
                        case 1: rowtable_update_f64(t, handle, a, vc.floats[i]); break;
                        case 2: rowtable_update_bool(t, handle, a, vc.bools[i]); break;
                        default: rowtable_update_i64(t, handle, a, vc.ints[i]);
                    }
                }
            }
            // Frees the piece before the next one is read. The budget is tested once per piece, so
            // usage can pass the limit by what one piece adds.
            p = ScatterPartition<K>{};
            if (t.over_budget()) return fail(EngineError::memory());
        }
        rowtable_emit_key_columns(out, t);
        std::vector<CellRef> aggc = rowtable_emit_agg_columns(t, cx.aggs);
        for (CellRef& c : aggc) out.push_back(std::move(c));
        return out;
    }
    // Accumulator mode.
    IdMap<K> map(total);
    // Accumulators are group-major: aggregate a of group g sits at g * n_aggs + a.
    AccTable accs;
    accs.n_aggs = cx.aggs.size();
    // Entry g is the global row where group g was first met. The key columns are rebuilt from
    // these rows at the end.
    std::vector<uint64_t> first_rows;
    std::vector<uint32_t> gids;
    const uint64_t per_group = serial_group_bytes(K, cx.aggs.size());
    for (auto& p : unit.pieces) {
        gids.resize(p.keys.size());
        const uint64_t before = first_rows.size();
        for (uint64_t i = 0; i < p.keys.size(); ++i) {
            // Group numbers are dense and follow insertion order, so appending one first row and
            // n_aggs accumulators per fresh group keeps both vectors aligned with g.
            auto [g, fresh] = map.find_or_insert(p.keys[i].data());
            if (fresh) {
                // Group numbers must fit gids, and the map stores g + 1 in 32 bits, where 0 marks
                // an empty slot. Number 0xffffffff would wrap to that mark, so the unit fails here
                // before using it.
                if (g >= 0xffffffffull) return fail(EngineError::memory());
                first_rows.push_back(p.rows[i]);
                for (uint64_t a = 0; a < cx.aggs.size(); ++a)
                    accs.accs.push_back(Acc::make(agg_fn_code(cx.aggs[a]),
                                                  a < cx.input_kinds.size() ? cx.input_kinds[a] : Kind::Int,
                                                  agg_fn_q(cx.aggs[a])));
            }
            gids[i] = uint32_t(g);
        }
        // Taken before the updates so that only this piece's heap growth is charged. If the piece
        // takes the groups from 10 to 14, the charge is 4 * per_group plus that growth.
        const uint64_t heap_before = accs.heap_bytes;
        for (uint64_t a = 0; a < p.values.size(); ++a) {
            const ValueColumn& vc = p.values[a];
            if (vc.tag == 2) {
                // Bools are updated row by row, so the table's heap total is kept in step by
                // adding each accumulator's size change.
                for (uint64_t i = 0; i < gids.size(); ++i) {
                    if (!(vc.validity[i] & 1)) continue;
                    Acc& acc = accs.accs[uint64_t(gids[i]) * accs.n_aggs + a];
                    const uint64_t hb = acc.heap_bytes();
                    acc.update(Val{vc.bools[i] != 0});
                    accs.heap_bytes += acc.heap_bytes() - hb;
                }
            } else if (vc.tag == 1) {
                acc_table_update_f64(accs, a, gids, vc.floats, vc.validity);
            } else {
                acc_table_update_i64(accs, a, gids, vc.ints, vc.validity);
            }
        }
        if (cx.budget) {
            cx.budget->charge(int64_t((first_rows.size() - before) * per_group + (accs.heap_bytes - heap_before)));
            if (cx.budget->over()) return fail(EngineError::memory());
        }
        p = ScatterPartition<K>{};
    }
    // Reads the original columns at the groups' first rows, so first_rows must hold table-wide row
    // numbers, not positions within a part or block.
    auto k = group_key_columns_at(*cx.columns, cx.keys, first_rows);
    if (!k) return fail(k.error().to_engine());
    for (CellRef& c : *k) out.push_back(std::move(c));
    finish_accs_into(out, accs.accs, cx.aggs);
    return out;
}

template <uint32_t K>
Result<std::vector<CellRef>> group_by_scatter(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                              std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                              std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                              uint64_t w, QueryCtx& ctx, MemBudget* budget, GroupRouteTrace* trace,
                                              bool force_acc_mode) {
    // 1. Unit layout: Identity key fields.
    std::optional<RowLayout> layout;
    // A single text key rules out the row-table layout, and every unit then uses accumulators.
    const bool text = std::any_of(key_kinds.begin(), key_kinds.end(), [](Kind k) { return k == Kind::Str; });
    if (!text && !force_acc_mode) {
        std::vector<KeySpec> specs;
        for (Kind k : key_kinds) specs.push_back({KeyClass::Identity, k});
        layout = row_layout(specs, aggs, input_kinds);
    }
    // Only accumulator mode reads row numbers back; row tables emit keys from their own storage.
    const bool keep_rows = !layout;

    // 2. Parts.
    const uint64_t n_blocks = chunked.empty() ? 0 : chunked[0].size();
    std::vector<uint64_t> sizes = split_balanced(n_blocks, w);
    struct Part {
        ChunkedTable blocks;
        uint64_t first_row;
    };
    std::vector<Part> parts;
    uint64_t at = 0, first_row = 0;
    for (uint64_t s : sizes) {
        Part p{{}, first_row};
        for (const auto& col : chunked) {
            // The slice is clamped to the column's length, so a column with too few blocks gives a
            // short slice, which the alignment assertion in the scatter loop catches.
            const uint64_t end = std::min<uint64_t>(col.size(), at + s);
            p.blocks.emplace_back(col.begin() + std::min<uint64_t>(at, end), col.begin() + end);
        }
        // Moves the global row number past this part's lanes. After a first part with blocks of
        // 100 and 50 lanes, the next part starts at row 150.
        for (uint64_t b = at; b < at + s; ++b) first_row += chunked[0][b]->lanes;
        at += s;
        parts.push_back(std::move(p));
    }
    if (trace) {
        trace->parts = sizes.size();
        trace->part_blocks = sizes;
    }

    // 3. Scatter, one thread per part.
    auto scattered = scoped_map(std::move(parts), sizes.size(), [&](Part p) -> Result<std::vector<ScatterPartition<K>>> {
        VmScratchBorrow scratch;
        // Each part fills its own set of partitions, so the scatter threads share no output and
        // need no locks.
        auto out = new_partitions<K>(input_kinds, aggs.size());
        std::array<KeyIdList, K> ids;
        std::vector<CellRef> block(p.blocks.size());
        uint64_t rows_before = 0;
        const uint64_t nb = p.blocks.empty() ? 0 : p.blocks[0].size();
        for (uint64_t b = 0; b < nb; ++b) {
            // Cancellation is polled once per block, which bounds the delay to one block's work.
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
            for (uint64_t c = 0; c < p.blocks.size(); ++c) {
                DV_ASSERT_MSG(b < p.blocks[c].size(), "aligned block columns");
                block[c] = p.blocks[c][b];
            }
            const uint64_t rows = block[0]->lanes;
            // An empty block moves no row numbers but still counts as a finished block.
            if (rows == 0) {
                ctx.add_blocks(1);
                continue;
            }
            auto r = scatter_block<K>(block, rows, keys, aggs, input_kinds, *scratch, ids, p.first_row + rows_before,
                                      keep_rows, out);
            if (!r) return fail(r.error().to_engine());
            rows_before += rows;
            ctx.add_rows(rows);
            ctx.add_blocks(1);
        }
        return out;
    });
    if (!scattered) return fail(scattered.error());

    // 4-5. Units: partitions that received a row, pieces in part order.
    std::vector<Unit<K>> units;
    for (uint64_t p = 0; p < SCATTER_PARTITIONS; ++p) {
        Unit<K> u;
        uint64_t rows = 0;
        // Turns the part-by-partition results around: partition p of every part goes into one
        // unit.
        for (auto& part : *scattered) {
            rows += part[p].keys.size();
            u.pieces.push_back(std::move(part[p]));
        }
        if (rows) units.push_back(std::move(u));
    }
    scattered->clear();

    // 6. Unit aggregation.
    if (units.empty()) return zero_row_output(columns, keys, aggs);
    UnitContext cx{layout ? &*layout : nullptr, aggs, input_kinds, keys, &columns, budget};
    if (trace) {
        // Chunk size is units over threads, rounded up: 10 units on 4 workers give chunks of 3, 3,
        // 3 and 1. With 5 units the size is 2, so only three chunks result: 2, 2 and 1.
        const uint64_t u = units.size(), t = std::min(u, w), c = (u + t - 1) / t;
        trace->unit_chunks.clear();
        for (uint64_t i = 0; i < u; i += c) trace->unit_chunks.push_back(std::min(c, u - i));
    }
    auto tables = scoped_map(std::move(units), w, cx, aggregate_unit<K>);
    if (!tables) return fail(tables.error());
    // 7. Output: column j of every unit, joined.
    return assemble_partitions(std::move(*tables), columns, keys, aggs);
}

}  // namespace

// The key count is a template argument, so key ids are fixed-size arrays; the caller must pass
// exactly one key.
Result<std::vector<CellRef>> group_by_scatter_k1(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                 std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                                 uint64_t w, QueryCtx& ctx, MemBudget* budget, GroupRouteTrace* trace,
                                                 bool force_acc_mode) {
    return group_by_scatter<1>(columns, chunked, keys, key_kinds, aggs, input_kinds, w, ctx, budget, trace,
                               force_acc_mode);
}

// As above, for exactly two keys.
Result<std::vector<CellRef>> group_by_scatter_k2(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                 std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                                 uint64_t w, QueryCtx& ctx, MemBudget* budget, GroupRouteTrace* trace,
                                                 bool force_acc_mode) {
    return group_by_scatter<2>(columns, chunked, keys, key_kinds, aggs, input_kinds, w, ctx, budget, trace,
                               force_acc_mode);
}

}  // namespace dravik
