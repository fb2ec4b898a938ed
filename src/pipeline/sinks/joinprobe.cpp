// The join-probe sink: level builds, the block probe, the push and the finish,
// and the fused pushes that feed the probe's rows into an aggregate.
#include "pipeline/sinks/joinprobe.h"

#include <algorithm>

#include "exec/join/keyruns.h"
#include "exec/join/keywords.h"
#include "kernels/slice.h"
#include "kernels/take.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/vector.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The raw kind byte is checked before the cast, so that an unknown value stops here and not in a
// later switch. Two runs of values pass: up to Table, and Date through Time.
Kind valid_kind(const Cell* c) {
    const uint8_t b = c->kind;
    if (b > uint8_t(Kind::Table) && (b < uint8_t(Kind::Date) || b > uint8_t(Kind::Time))) stop("valid kind");
    return Kind(b);
}

// Wraps the chosen build columns without preparing them for gathering; the probe makes each
// column's gather source on first use. An index out of range stops, while a Table column is an
// ordinary type error for the caller.
Result<std::vector<std::unique_ptr<BuildColumn>>> build_columns_of(std::span<const CellRef> cols,
                                                                   std::span<const uint64_t> output) {
    std::vector<std::unique_ptr<BuildColumn>> out;
    for (uint64_t i : output) {
        if (i >= cols.size()) stop("index out of bounds: join output column");
        if (valid_kind(cols[i].get()) == Kind::Table) return fail(EngineError::type());
        auto b = std::make_unique<BuildColumn>();
        b->cell = cols[i];
        out.push_back(std::move(b));
    }
    return out;
}

std::unique_ptr<JoinLevel> new_level(LevelTable table, uint64_t key_position, JoinKind kind) {
    auto l = std::make_unique<JoinLevel>();
    l->table = std::move(table);
    l->key_position = key_position;
    l->kind = kind;
    return l;
}

uint64_t workers() { return effective_worker_count(host_resources()); }

// The 64 one-word partition lists of key runs, in ascending row order.
std::vector<std::vector<RunsPartEntry<1>>> partition_runs(const KeyRuns& runs) {
    // Rows with a null key are left out, so no probe can match them. An entry keeps the row's
    // position in the whole column (leaf offset plus lane) in 32 bits, and its partition comes
    // from the key's hash; the probe must pick the partition with the same hash.
    std::vector<std::vector<RunsPartEntry<1>>> lists(JOIN_PARTITIONS);
    KeyDecodeScratch s;
    for (const Leaf& l : runs.leaves) {
        decode_key_runs(s, runs.kind, l, l.lanes);
        for (uint64_t j = 0; j < l.lanes; ++j) {
            if (!s.valid[j]) continue;
            const uint64_t w = s.words[j];
            lists[join_partition_of(join_key_hash(w))].push_back({uint32_t(l.offset + j), {w}});
        }
    }
    return lists;
}

// Builds the hash-partitioned level, with a Bloom filter when the caller insists or the entries
// are few enough. The filter reads the lists, so it has to be built before they are moved into the
// table build.
std::unique_ptr<JoinLevel> parts_level(std::vector<std::vector<RunsPartEntry<1>>> lists, uint64_t key_position,
                                       JoinKind kind, bool always_bloom) {
    uint64_t total = 0;
    for (const auto& l : lists) total += l.size();
    std::optional<JoinBloom> bloom;
    if (always_bloom || total <= BLOOM_MAX_ENTRIES) bloom = join_build_bloom(lists, total, workers());
    auto level = new_level(scoped_build_parts_u64(std::move(lists), workers()), key_position, kind);
    level->bloom = std::move(bloom);
    return level;
}

}  // namespace

// Picks the cheapest table the key allows: a bitmap when only membership matters, an array indexed
// by key when the range is dense, and hash partitions otherwise. Each attempt that fails leaves
// `level` null, which leads to the partitioned table at the end. LevelNotEligible tells the caller
// that the key does not suit this route, which is different from an error.
LevelBuild joinprobe_build_k1(std::span<const CellRef> build_columns, uint64_t key_index,
                              std::span<const uint64_t> output, uint64_t probe_key_position, JoinKind kind) {
    if (key_index >= build_columns.size()) stop("index out of bounds: join build key");
    const CellRef& key = build_columns[key_index];
    if (!is_int_laned(valid_kind(key.get()))) return LevelNotEligible{};
    std::optional<KeyRuns> runs = collect_key_runs(key.get());
    if (!runs) return LevelNotEligible{};
    auto columns = build_columns_of(build_columns, output);
    if (!columns) return columns.error();
    const uint64_t rows = key->lanes;
    std::unique_ptr<JoinLevel> level;
    if (auto range = key_range_from_blocks(*runs)) {
        // The subtraction is done in 128 bits because the distance between two 64-bit values may
        // not fit in 64 signed bits: from INT64_MIN to INT64_MAX it is 2^64 - 1.
        const __int128 span = __int128(range->second) - __int128(range->first);
        if (dense_span(span, rows)) {
            const int64_t min = range->first;
            const bool membership = kind == JoinKind::Semi || kind == JoinKind::Anti;
            // Semi and anti joins, and inner joins that output no build column, try the bitmap
            // first, since they never need a build row's number. A left join goes straight to the
            // dense table even without output columns.
            bool dense_table = !membership && !(kind == JoinKind::Inner && output.empty());
            if (!dense_table) {
                // A bitmap needs block metadata that bounds the values; a
                // file whose zone maps lie gets the partitioned table.
                std::optional<KeyBitmap> bits = parallel_chunks(*runs, min, uint64_t(span));
                // For an inner join a bitmap is right only if the build keys are distinct. With
                // key 7 on two build rows, a probe row with 7 must come out twice, and one bit
                // cannot say so; duplicates therefore switch to the dense table, which keeps
                // chains.
                if (bits && (membership || bits->all_distinct))
                    level = new_level(LevelBitmap{std::move(bits->words), min}, probe_key_position, kind);
                else if (bits)
                    dense_table = true;
            }
            if (dense_table) {
                // `heads` has one slot per possible key and `next` one per build row. Keys from 10
                // to 14 give a span of 4 and so 5 slots, key 12 using slot 2.
                DenseKeyTable t;
                t.min = uint64_t(min);
                t.heads = join_fill_u32(uint64_t(span) + 1);
                t.next = join_fill_u32(rows);
                // The serial insert runs only when the pooled one reports failure. If both fail,
                // `t` is dropped and the partitioned table takes over.
                if (join_dense_insert_pooled(*runs, t) || join_dense_insert_serial(*runs, t))
                    level = new_level(std::move(t), probe_key_position, kind);
            }
        }
    }
    if (!level) level = parts_level(partition_runs(*runs), probe_key_position, kind, false);
    // A bitmap has no row numbers to gather with, so such a level carries no build columns.
    if (!level->is_bitmap()) level->build_columns = std::move(*columns);
    level->bloom_enabled = 1;
    return level;
}

// Builds a level on two integer keys. If the ranges of both keys fit together in one word, each
// pair is packed and the one-word table and its Bloom filter serve; otherwise the table stores
// both words.
LevelBuild joinprobe_build_k2(std::span<const CellRef> build_columns, uint64_t key1, uint64_t key2,
                              std::span<const uint64_t> output, uint64_t probe_key1, uint64_t probe_key2,
                              JoinKind kind) {
    if (key1 >= build_columns.size() || key2 >= build_columns.size()) stop("index out of bounds: join build key");
    if (!is_int_laned(valid_kind(build_columns[key1].get())) || !is_int_laned(valid_kind(build_columns[key2].get())))
        return LevelNotEligible{};
    const uint64_t keys[2] = {key1, key2};
    std::optional<KeyWords64> kw = key_words_u64(build_columns, keys);
    if (!kw) return LevelNotEligible{};
    auto columns = build_columns_of(build_columns, output);
    if (!columns) return columns.error();
    const std::vector<uint64_t>& w1 = kw->cols[0];
    const std::vector<uint64_t>& w2 = kw->cols[1];
    const uint64_t n = kw->valid.size();
    bool any = false;
    // The bounds start reversed, so the first valid row sets both ends. They mean nothing until
    // `any` is true.
    int64_t min1 = INT64_MAX, max1 = INT64_MIN, min2 = INT64_MAX, max2 = INT64_MIN;
    for (uint64_t i = 0; i < n; ++i) {
        if (!kw->valid[i]) continue;
        any = true;
        min1 = std::min(min1, int64_t(w1[i])), max1 = std::max(max1, int64_t(w1[i]));
        min2 = std::min(min2, int64_t(w2[i])), max2 = std::max(max2, int64_t(w2[i]));
    }
    // With no valid build row there is no range to pack, so the two-word branch runs with empty
    // lists and gives a table in which no key is found.
    std::optional<KeyPacking> packing;
    if (any) packing = KeyPacking::of(min1, max1, min2, max2);
    std::unique_ptr<JoinLevel> level;
    if (packing) {
        std::vector<std::vector<RunsPartEntry<1>>> lists(JOIN_PARTITIONS);
        for (uint64_t i = 0; i < n; ++i) {
            if (!kw->valid[i]) continue;
            uint64_t p;
            // The packing was made from the ranges of these same rows, so a pair that does not fit
            // means a broken invariant, not bad input.
            if (!packing->pack(w1[i], w2[i], p)) stop("assertion failed: a build key inside its own range");
            lists[join_partition_of(join_key_hash(p))].push_back({uint32_t(i), {p}});
        }
        level = parts_level(std::move(lists), probe_key1, kind, true);
        level->bloom_enabled = 1;
    } else {
        std::vector<std::vector<RunsPartEntry<2>>> lists(JOIN_PARTITIONS);
        for (uint64_t i = 0; i < n; ++i) {
            if (!kw->valid[i]) continue;
            const std::array<uint64_t, 2> k{w1[i], w2[i]};
            lists[join_partition_of(join_key_hash(k))].push_back({uint32_t(i), k});
        }
        level = new_level(scoped_build_parts_u128(std::move(lists), workers()), probe_key1, kind);
        // No filter is built for two-word keys.
        level->bloom_enabled = 0;
    }
    // The probe has to pack with the ranges used here, so the packing travels with the level. An
    // empty packing tells it to compare both words.
    level->second_key = SecondKey{probe_key2, packing};
    level->build_columns = std::move(*columns);
    return level;
}

// ---- the block probe ----

namespace {

// A column of the probe block starts as `lazy`, in the block's own row numbering, and is turned
// into a cell only when a level or the output needs it. A gathered build column has no lazy side,
// so `aligned` is set from the start.
struct ProbeColumn {
    BlockColumn lazy;
    CellRef aligned;  // set once the column follows the current rows
};

// Joins gathered blocks into one column. A single block is returned as it is, and an empty list
// gives an empty plain cell of the right kind.
CellRef column_of_blocks(Kind kind, std::vector<CellRef> blocks) {
    if (blocks.size() == 1) return std::move(blocks[0]);
    uint64_t lanes = 0;
    bool nulls = false;
    for (const CellRef& b : blocks) lanes += b->lanes, nulls |= b->has(attrs::HAS_NULLS);
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    return directory_cell(kind, std::move(blocks), lanes, nulls);
}

Result<CellRef> take_rows(const CellRef& col, std::span<const uint32_t> rows) {
    std::vector<uint64_t> idx(rows.begin(), rows.end());
    return DV_TRY_K(take(col, idx));
}

// The column's cell over the current rows (or through the block's selection).
Result<CellRef> current_cell(ProbeColumn& c, const std::optional<std::vector<uint32_t>>& pending,
                             const std::optional<std::vector<uint32_t>>& sel) {
    if (c.aligned) return c.aligned;
    // `pending` maps each current row to its row in the original block: with {2, 5}, current row 1
    // is block row 5. The whole column is made first and then taken through that map.
    if (pending) {
        CellRef whole = DV_TRY(lane_source_to_cell(c.lazy, std::nullopt));
        c.aligned = DV_TRY(take_rows(whole, *pending));
        return c.aligned;
    }
    // This cell is not kept in `aligned`. It holds only the selected rows, while the level's
    // surviving rows are recorded as block positions, so taking from it later would read the wrong
    // rows.
    if (sel) return lane_source_to_cell(c.lazy, Selection(*sel));
    c.aligned = DV_TRY(lane_source_to_cell(c.lazy, std::nullopt));
    return c.aligned;
}

// The key words and validity of m input positions of an integer key column.
Result<void> probe_key_words(const CellRef& key, uint64_t m, std::vector<uint64_t>& words, std::vector<uint8_t>& valid,
                             bool first) {
    if (!is_int_laned(valid_kind(key.get()))) return fail(EngineError::type());
    std::optional<KeyRuns> runs = collect_key_runs(key.get());
    if (!runs) return fail(EngineError::type());
    KeyDecodeScratch s;
    std::vector<uint8_t> v;
    decode_key_rows(*runs, 0, m, s, words, v);
    if (words.size() != m) stop("index out of range: probe key column shorter than the block");
    // The first key sets the validity and the second is ANDed into it, so a row with a null in
    // either key matches nothing.
    if (first) valid = std::move(v);
    else
        for (uint64_t i = 0; i < m; ++i) valid[i] &= v[i];
    return {};
}

}  // namespace

// Runs the block through the levels in order, the rows that leave one level being the input of the
// next. Columns are numbered with the probe block's first, then each level's build columns as they
// are added; key positions and the chain's output use that numbering, so a later level can key on
// a column an earlier one brought in. Columns no level has read are taken just once, at the end.
Result<ProbeOutput> joinprobe_probe(std::span<const std::unique_ptr<JoinLevel>> levels, Block block,
                                    ProbeScratch& sc) {
    std::optional<std::vector<uint32_t>> sel = std::move(block.selection);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    block.selection.reset();
    std::vector<ProbeColumn> cols;
    cols.reserve(block.columns.size());
    for (BlockColumn& c : block.columns) cols.push_back(ProbeColumn{c, CellRef()});
    std::optional<std::vector<uint32_t>> pending;
    uint64_t n = block.rows;
    for (const std::unique_ptr<JoinLevel>& lp : levels) {
        const JoinLevel& level = *lp;
        if (level.key_position >= cols.size()) stop("index out of bounds: probe key column");
        // The selection applies to the first level only; after it, the current rows are already
        // the surviving ones.
        const uint64_t m = sel ? sel->size() : n;
        sc.build_rows.clear(), sc.probe_rows.clear();
        CellRef k1 = DV_TRY(current_cell(cols[level.key_position], pending, sel));
        DV_TRY_VOID(probe_key_words(k1, m, sc.key_words1, sc.key_valid, true));
        if (level.second_key) {
            if (level.second_key->position >= cols.size()) stop("index out of bounds: probe key column");
            CellRef k2 = DV_TRY(current_cell(cols[level.second_key->position], pending, sel));
            DV_TRY_VOID(probe_key_words(k2, m, sc.key_words2, sc.key_valid, false));
            if (const auto& pk = level.second_key->packing) {
                for (uint64_t i = 0; i < m; ++i) {
                    uint64_t p;
                    // A pair outside the build's ranges cannot equal any build pair, so it is
                    // marked invalid. The row still reaches `emit` as not found, which an anti or
                    // left level keeps.
                    const bool inside = pk->pack(sc.key_words1[i], sc.key_words2[i], p);
                    sc.key_valid[i] = sc.key_valid[i] && inside;
                    sc.key_words1[i] = p;
                }
            }
        }
        sc.positions.resize(m);
        // Input row i is not block row i under a selection: with {3, 8}, input row 1 is recorded
        // as position 8.
        for (uint64_t i = 0; i < m; ++i) sc.positions[i] = sel ? (*sel)[i] : uint32_t(i);
        const bool membership = level.membership_only();
        const bool anti = level.kind == JoinKind::Anti, left = level.kind == JoinKind::Left;
        // Records the output of one input row. Semi keeps it when found and anti when not, once at
        // most and with no build row. Otherwise each build row of the chain gives one output row,
        // and a left join without a match gives one row with an absent build index. A null key
        // counts as not found, so anti keeps it.
        auto emit = [&](uint64_t i, bool found, auto&& chain) {
            if (membership) {
                if (found != anti) sc.probe_rows.push_back(sc.positions[i]);
                return;
            }
            if (found) {
                chain([&](uint32_t b) {
                    sc.probe_rows.push_back(sc.positions[i]);
                    sc.build_rows.push_back(OptIndex{1, b});
                });
            } else if (left) {
                sc.probe_rows.push_back(sc.positions[i]);
                sc.build_rows.push_back(OptIndex{0, 0});
            }
        };
        uint64_t tests = 0, rejections = 0;
        const bool use_bloom = level.bloom && level.bloom_enabled.load(std::memory_order_relaxed);
        for (uint64_t i = 0; i < m; ++i) {
            const bool ok = sc.key_valid[i];
            const uint64_t key = sc.key_words1[i];
            if (const auto* bm = std::get_if<LevelBitmap>(&level.table)) {
                // The offset is computed unsigned so that a wide range cannot overflow; the signed
                // comparison rejects keys below the minimum. With minimum 10, key 75 has offset
                // 65, which is bit 1 of word 1.
                const uint64_t off = key - uint64_t(bm->min);
                const bool found = ok && int64_t(key) >= bm->min && off / 64 < bm->words.size() &&
                                   ((bm->words[off / 64] >> (off % 64)) & 1);
                if (found && !membership) stop_unreachable("bitmap levels are membership-only");
                emit(i, found, [](auto&&) {});
            } else if (const auto* dt = std::get_if<DenseKeyTable>(&level.table)) {
                const uint64_t d = key - dt->min;
                // The range test comes before the array read, because an invalid row's word may be
                // anything.
                const uint32_t head = ok && int64_t(key) >= int64_t(dt->min) && d < dt->heads.size() ? dt->heads[d]
                                                                                                    : CHAIN_END;
                emit(i, head != CHAIN_END, [&](auto&& out) {
                    // With distinct keys the head is the only row, so the chain list is not read.
                    // Chain links here are build row numbers themselves.
                    if (dt->distinct) return out(head);
                    for (uint32_t r = head; r != CHAIN_END; r = dt->next.at(r)) out(r);
                });
            } else if (const auto* pt = std::get_if<std::vector<RunsPartTable<1>>>(&level.table)) {
                uint32_t hit = CHAIN_END;
                const RunsPartTable<1>* t = nullptr;
                if (ok) {
                    const uint64_t h = join_key_hash(key);
                    bool pass = true;
                    // The filter can only rule a key out; one that passes is still looked up. Only
                    // valid keys are counted, so nulls do not sway the rejection rate.
                    if (use_bloom) {
                        ++tests;
                        pass = join_bloom_test(*level.bloom, h);
                        rejections += !pass;
                    }
                    if (pass) {
                        t = &pt->at(join_partition_of(h));
                        hit = t->find({key}, h);
                    }
                }
                emit(i, hit != CHAIN_END, [&](auto&& out) {
                    // Links in a partition's chain are entry numbers local to that partition, and
                    // `rows` turns each into the build row.
                    for (uint32_t e = hit; e != CHAIN_END; e = t->prev.at(e)) out(t->rows.at(e));
                });
            } else {
                const auto& pp = std::get<std::vector<RunsPartTable<2>>>(level.table);
                uint32_t hit = CHAIN_END;
                const RunsPartTable<2>* t = nullptr;
                if (ok) {
                    const std::array<uint64_t, 2> k{key, sc.key_words2[i]};
                    const uint64_t h = join_key_hash(k);
                    t = &pp.at(join_partition_of(h));
                    hit = t->find(k, h);
                }
                emit(i, hit != CHAIN_END, [&](auto&& out) {
                    for (uint32_t e = hit; e != CHAIN_END; e = t->prev.at(e)) out(t->rows.at(e));
                });
            }
        }
        if (tests) {
            JoinLevel& mut = const_cast<JoinLevel&>(level);
            const uint64_t ct = mut.bloom_checks.fetch_add(tests, std::memory_order_relaxed) + tests;
            const uint64_t cr = mut.bloom_rejections.fetch_add(rejections, std::memory_order_relaxed) + rejections;
            // The filter is switched off once enough checks show that it rejects under a fifth of
            // the keys: 1999 rejections in 10000 checks fall short (9995 < 10000), 2000 do not.
            // Relaxed order is enough, since a probe that sees the old flag gets the same rows,
            // only with a different amount of work.
            if (ct > BLOOM_DISABLE_MIN_CHECKS && 5 * cr < ct) mut.bloom_enabled.store(0, std::memory_order_relaxed);
        }
        // No columns come with an empty result, so callers must test `rows` before indexing them.
        if (sc.probe_rows.empty()) return ProbeOutput{{}, 0};
        const uint64_t rows = sc.probe_rows.size();
        // When every input row survives once and in order, the cells already line up and no take
        // is needed. An equal count does not prove this: {0, 0, 2} also has three rows out of
        // three.
        bool identity = rows == m && !sel;
        for (uint64_t i = 0; identity && i < rows; ++i) identity = sc.probe_rows[i] == i;
        if (!identity) {
            for (ProbeColumn& c : cols)
                if (c.aligned) c.aligned = DV_TRY(take_rows(c.aligned, sc.probe_rows));
            if (!pending) {
                pending = sc.probe_rows;
            } else {
                std::vector<uint32_t> next(rows);
                // The two maps are composed so that `pending` still points into the original
                // block: {4, 7, 9} followed by surviving rows {0, 2, 2} gives {4, 9, 9}.
                for (uint64_t i = 0; i < rows; ++i) next[i] = pending->at(sc.probe_rows[i]);
                pending = std::move(next);
            }
        }
        // These columns are added after the realignment above because they are gathered in the new
        // row order already; added earlier, they would be taken twice. The gather source is made
        // by the first probe that needs it and reused afterwards.
        for (const std::unique_ptr<BuildColumn>& bc : level.build_columns) {
            call_once_building(bc->once, [&] { bc->source.emplace(gather_source_new(bc->cell)); });
            auto blocks = gather_rows(*bc->source, GatherIndices::of_optional(sc.build_rows));
            if (!blocks) return fail(blocks.error().to_engine());
            cols.push_back(ProbeColumn{BlockColumn{}, column_of_blocks(bc->cell->kind_enum(), std::move(*blocks))});
        }
        // The selection is now part of the surviving rows, and keeping it would apply it a second
        // time.
        sel.reset();
        n = rows;
    }
    // Each completed level clears the selection, so it is still set here only when the chain has
    // no levels. One as long as the block is treated as selecting everything.
    if (sel) {
        if (sel->size() < n) {
            for (ProbeColumn& c : cols)
                if (c.aligned) c.aligned = DV_TRY(take_rows(c.aligned, *sel));
            if (!pending) pending = *sel;
            else {
                std::vector<uint32_t> next(sel->size());
                for (size_t i = 0; i < sel->size(); ++i) next[i] = pending->at((*sel)[i]);
                pending = std::move(next);
            }
            n = sel->size();
        }
    }
    ProbeOutput out;
    out.rows = n;
    for (ProbeColumn& c : cols) {
        if (c.aligned) {
            out.columns.push_back(c.aligned);
        } else {
            CellRef whole = DV_TRY(lane_source_to_cell(c.lazy, std::nullopt));
            out.columns.push_back(pending ? DV_TRY(take_rows(whole, *pending)) : whole);
        }
    }
    return out;
}

// Probes one block and keeps just the chain's output columns as an entry tagged with its morsel. A
// block without surviving rows leaves no entry, so the finish has to cope with having none.
Result<void> joinprobe_push(JoinProbeState& state, uint64_t morsel, Block block) {
    ProbeOutput p = DV_TRY(joinprobe_probe(state.chain->levels, std::move(block), state.scratch));
    if (p.rows == 0) return {};
    JoinProbeEntry e{morsel, p.rows, {}};
    for (uint64_t i : state.chain->output) {
        if (i >= p.columns.size()) stop("index out of bounds: join output column");
        // The finish splices the pieces into a Directory of blocks: a cell
        // longer than a block (a source's morsels may be) is cut into blocks.
        const CellRef& c = p.columns[i];
        if (c->enc() != Encoding::Directory && c->lanes > BLOCK_LANES)
            e.cells.push_back(rechunk(c, chunk_lengths(c.get())));
        else
            e.cells.push_back(c);
    }
    state.entries.push_back(std::move(e));
    return {};
}

// Puts the lanes' entries back into morsel order and joins each output column's pieces without
// copying values.
Result<std::vector<CellRef>> joinprobe_finish(const JoinChain& chain, std::vector<JoinProbeState> states) {
    std::vector<JoinProbeEntry> all;
    for (JoinProbeState& s : states) {
        for (JoinProbeEntry& e : s.entries) all.push_back(std::move(e));
        s.scratch = ProbeScratch{};
    }
    // The stable sort keeps several entries of one morsel in the order they were pushed.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.morsel < b.morsel; });
    uint64_t total = 0;
    for (const auto& e : all) total += e.rows;
    std::vector<CellRef> out;
    for (size_t i = 0; i < chain.output_kinds.size(); ++i) {
        const Kind kind = chain.output_kinds[i];
        std::vector<CellRef> pieces;
        bool nulls = false;
        for (const JoinProbeEntry& e : all) {
            if (i >= e.cells.size()) stop("assertion failed: one cell per output column");
            const CellRef& c = e.cells[i];
            if (c->enc() == Encoding::Directory) {
                // A directory's blocks are added one by one, so the result is never a directory of
                // directories. Each block gets a reference of its own, as the entry still owns the
                // directory.
                for (Cell* b : c->children()) pieces.push_back(CellRef::retain(b)), nulls |= b->has(attrs::HAS_NULLS);
            } else if (c->lanes > 0) {
                pieces.push_back(c), nulls |= c->has(attrs::HAS_NULLS);
            }
        }
        if (pieces.empty()) out.push_back(cell_new_ref(kind, Encoding::Plain, 0));
        else if (pieces.size() == 1) out.push_back(std::move(pieces[0]));
        else out.push_back(directory_cell(kind, std::move(pieces), total, nulls));
    }
    return out;
}

// ---- fused pushes ----

namespace {

// Probe, post-join Map stages, then the inner sink's push. A probe or map
// error leaves the inner state untouched.
template <class State, class InnerPush>
Result<void> fused_push(State& st, Block block, InnerPush&& inner_push) {
    // The joined rows go straight on to the aggregate, so nothing is stored per morsel.
    const JoinChain& chain = *st.chain;
    ProbeOutput p = DV_TRY(joinprobe_probe(chain.levels, std::move(block), st.probe));
    if (p.rows == 0) return {};
    Block joined;
    joined.rows = p.rows;
    joined.columns.reserve(chain.output.size());
    for (uint64_t i : chain.output) {
        if (i >= p.columns.size()) stop("index out of bounds: join output column");
        joined.columns.push_back(BlockColumn::of(VectorRc::make(vector_from_cell(p.columns[i].get()))));
    }
    p.columns.clear();
    // The chain is const here, so every push begins with its own copy of the names and hands it
    // from one Map stage to the next.
    std::vector<std::string> names = chain.post_names;
    for (const std::vector<MapStep>& steps : chain.post_maps) {
        joined = DV_TRY(eval_projection(std::move(joined), steps, names, true, *chain.post_counts));
        // A stage may drop rows through the selection while the row count stays above zero, so
        // both are tested before the inner sink is called.
        if (joined.rows == 0 || (joined.selection && joined.selection->empty())) return {};
    }
    return inner_push(std::move(joined));
}

}  // namespace

// Feeds the joined rows to the table mode of the vectorised group sink; its errors are returned
// unchanged.
Result<void> joinprobe_group_vec_push(GroupVecJoinState& state, Block block) {
    return fused_push(state, std::move(block), [&](Block b) { return group_vec_push_table(state.group, std::move(b)); });
}

// The same route into an aggregate without groups. A block that joins to nothing never reaches
// `globalagg_push`.
Result<void> joinprobe_globalagg_push(GlobalAggJoinState& state, Block block) {
    return fused_push(state, std::move(block), [&](Block b) { return globalagg_push(state.agg, std::move(b)); });
}

}  // namespace dravik
