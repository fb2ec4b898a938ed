// The partitioned group-by: route choice, per-part workers (serial, radix
// and row-table paths), the key-identity merge of the parts' groups, and the
// radix-partitioned grouping of one large worker.
#include "exec/group_part.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/group_part_detail.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "kernels/concat.h"
#include "kernels/take.h"
#include "runtime/stop.h"

namespace dravik {

// ---- small shared pieces ----

uint8_t value_tag_of(Kind k) { return k == Kind::Float ? 1 : k == Kind::Bool ? 2 : 0; }

// Treats a column's blocks as one cell. Blocks without lanes are dropped; when nothing is left the
// result is an empty Plain cell, a single survivor is returned as it is, and several go under one
// directory cell with their lane total and a joint null flag. The kind comes from the first block
// even if that block is empty; kind_if_empty serves only a column with no blocks at all.
CellRef whole_column(std::span<const CellRef> blocks, Kind kind_if_empty) {
    std::vector<CellRef> kept;
    uint64_t lanes = 0;
    bool nulls = false;
    Kind kind = blocks.empty() ? kind_if_empty : blocks[0]->kind_enum();
    for (const CellRef& b : blocks) {
        if (b->lanes == 0) continue;
        lanes += b->lanes;
        nulls = nulls || (b->attrs & attrs::HAS_NULLS);
        kept.push_back(b);
    }
    if (kept.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    if (kept.size() == 1) return std::move(kept[0]);
    return directory_cell(kind, std::move(kept), lanes, nulls);
}

// Finds the kind of each key column when there are no rows: the key program runs over the null
// probe row, and taking an empty row list from its result leaves a zero-lane column of that kind.
KernelResult<std::vector<CellRef>> empty_key_columns(const std::vector<CellRef>& columns,
                                                     std::span<const GroupKey> keys) {
    std::vector<CellRef> probe = probe_columns(columns);
    std::vector<CellRef> out;
    for (const GroupKey& k : keys) {
        CellRef c = DV_TRY(prog_eval(k.second, probe));
        out.push_back(DV_TRY(take(c, std::span<const uint64_t>())));
    }
    return out;
}

namespace part_detail {

// The answer for an input that yields no groups: typed key columns without lanes, then per
// aggregate a builder of its result kind finished before anything is appended. Callers still get
// keys.size() + aggs.size() columns.
Result<std::vector<CellRef>> zero_row_output(const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                             std::span<const AggSpec> aggs) {
    auto k = empty_key_columns(columns, keys);
    if (!k) return fail(k.error().to_engine());
    std::vector<CellRef> out = std::move(*k);
    for (const AggSpec& a : aggs) out.push_back(builder_finish(builder_for_kind(a.kind)));
    return out;
}

// Stacks the partitions' results column by column, in partition order. No deduplication happens
// here, so the partitions must hold disjoint groups. Within a part the columns have equal lanes,
// so leaving out parts without lanes skips the same parts for each column and keeps output rows
// aligned.
Result<std::vector<CellRef>> assemble_partitions(std::vector<std::vector<CellRef>> parts,
                                                 const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                                 std::span<const AggSpec> aggs) {
    const uint64_t n_out = keys.size() + aggs.size();
    std::vector<CellRef> out(n_out);
    // Built at most once, on the first column that finds no piece, since it evaluates the key
    // programs.
    std::optional<std::vector<CellRef>> empties;
    for (uint64_t c = 0; c < n_out; ++c) {
        std::vector<CellRef> pieces;
        // A part may be an empty vector rather than a list of empty columns, as
        // merge_partition_groups returns for a unit with no entries; the size check has to come
        // before p[c] is read.
        for (auto& p : parts)
            if (c < p.size() && p[c]->lanes > 0) pieces.push_back(std::move(p[c]));
        if (pieces.size() == 1) {
            out[c] = std::move(pieces[0]);
        } else if (!pieces.empty()) {
            auto joined = kernels::concat(std::move(pieces));
            if (!joined) return fail(EngineError::shape());
            out[c] = std::move(*joined);
        } else {
            if (!empties) empties = DV_TRY(zero_row_output(columns, keys, aggs));
            out[c] = (*empties)[c];
        }
    }
    return out;
}

// Scatters one block's rows into the 64 partitions by key-identity hash.
template <uint32_t K>
KernelResult<void> scatter_block(const std::vector<CellRef>& block, uint64_t rows, std::span<const GroupKey> keys,
                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                 VmScratch& scratch, std::array<KeyIdList, K>& ids, uint64_t first_global_row,
                                 bool keep_rows, std::vector<ScatterPartition<K>>& parts) {
    // Keys are compared from here on by their ids, a word and a tag per row, so the grouping loops
    // need not look at the key columns again.
    for (uint32_t j = 0; j < K; ++j) {
        CellRef kc = DV_TRY(prog_eval(keys[j].second, block));
        column_key_ids(kc, scratch, ids[j]);
        DV_ASSERT_MSG(ids[j].size() >= rows, "every row has a key id");
    }
    // An aggregate beyond the end of input_kinds gets no value column; new_partitions applies the
    // same minimum, so index a is valid in both places.
    const uint64_t na = std::min<uint64_t>(aggs.size(), input_kinds.size());
    std::vector<Lanes<int64_t>> li(na);
    std::vector<Lanes<double>> lf(na);
    std::vector<Lanes<uint8_t>> lb(na);
    std::vector<uint8_t> tags(na);
    for (uint64_t a = 0; a < na; ++a) {
        CellRef col = DV_TRY(prog_eval(aggs[a].input, block));
        const uint8_t tag = value_tag_of(col->kind_enum());
        // A partition's value column has one tag, set from input_kinds before the first block. A
        // block evaluating to another tag would push into a different vector than the one
        // update_acc_row later reads.
        if (tag != value_tag_of(input_kinds[a])) stop_unreachable("aggregate input kind is fixed");
        tags[a] = tag;
        if (tag == 1) lf[a] = vector_into_float(col.get());
        else if (tag == 2) lb[a] = vector_into_bool(col.get());
        else li[a] = vector_into_int(col.get());
        const uint64_t have = tag == 1 ? lf[a].values.size() : tag == 2 ? lb[a].values.size() : li[a].values.size();
        DV_ASSERT_MSG(have >= rows, "every row has an input value");
    }
    // Remembers the partition chosen for each row, so the values can be scattered one aggregate at
    // a time below without hashing again.
    std::vector<uint8_t> part_of(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        // Word and tag of every key enter the hash in key order, so rows with equal key tuples get
        // equal hashes and land in the same partition. That is what lets each partition be grouped
        // on its own.
        uint64_t h = 0;
        std::array<KeyId, K> t;
        for (uint32_t j = 0; j < K; ++j) {
            t[j] = ids[j][r];
            h = row_mix(row_mix(h, t[j].word), t[j].tag);
        }
        // The top six of 64 bits pick the partition, giving 0 to 63: a finished hash starting with
        // the bits 000101 goes to partition 5.
        const uint8_t p = uint8_t(row_hash_finish(h) >> 58);
        part_of[r] = p;
        parts[p].keys.push_back(t);
        // Row numbers are kept only on request; without keep_rows the partition's rows list stays
        // empty and must not be indexed.
        if (keep_rows) parts[p].rows.push_back(first_global_row + r);
    }
    // Walks the rows in the same order as the key loop, so entry i of a partition's keys, rows and
    // each value column belongs to the same input row. A null lane pushes its value slot too, with
    // validity 0, because skipping it would shift all later entries.
    auto scatter_values = [&](uint64_t a, const auto& l, auto member) {
        for (uint64_t r = 0; r < rows; ++r) {
            ValueColumn& vc = parts[part_of[r]].values[a];
            (vc.*member).push_back(l.values[r]);
            vc.validity.push_back(l.validity[r]);
        }
    };
    for (uint64_t a = 0; a < na; ++a) {
        switch (tags[a]) {
            case 1: scatter_values(a, lf[a], &ValueColumn::floats); break;
            case 2: scatter_values(a, lb[a], &ValueColumn::bools); break;
            default: scatter_values(a, li[a], &ValueColumn::ints);
        }
    }
    return {};
}

// Creates the empty partitions with their value tags already set, so that scatter_block can append
// and update_acc_row can read without consulting the input kinds again.
template <uint32_t K>
std::vector<ScatterPartition<K>> new_partitions(std::span<const Kind> input_kinds, uint64_t na) {
    std::vector<ScatterPartition<K>> parts(SCATTER_PARTITIONS);
    for (auto& p : parts) {
        p.values.resize(std::min<uint64_t>(na, input_kinds.size()));
        for (uint64_t a = 0; a < p.values.size(); ++a) p.values[a].tag = value_tag_of(input_kinds[a]);
    }
    return parts;
}

// The template bodies are defined in this translation unit, so others can link only against the
// instances listed here. A wider key tuple needs its own instantiation of both templates.
template KernelResult<void> scatter_block<1>(const std::vector<CellRef>&, uint64_t, std::span<const GroupKey>,
                                             std::span<const AggSpec>, std::span<const Kind>, VmScratch&,
                                             std::array<KeyIdList, 1>&, uint64_t, bool,
                                             std::vector<ScatterPartition<1>>&);
template KernelResult<void> scatter_block<2>(const std::vector<CellRef>&, uint64_t, std::span<const GroupKey>,
                                             std::span<const AggSpec>, std::span<const Kind>, VmScratch&,
                                             std::array<KeyIdList, 2>&, uint64_t, bool,
                                             std::vector<ScatterPartition<2>>&);
template std::vector<ScatterPartition<1>> new_partitions<1>(std::span<const Kind>, uint64_t);
template std::vector<ScatterPartition<2>> new_partitions<2>(std::span<const Kind>, uint64_t);

// Feeds entry i of a partition's value column to an accumulator. The caller must have checked
// validity[i] first, since a null entry holds a placeholder slot that would otherwise be counted.
// Kinds other than Float and Bool travel as 64-bit integers.
void update_acc_row(Acc& acc, const ValueColumn& vc, uint64_t i) {
    switch (vc.tag) {
        case 1: acc.update_f64(vc.floats[i]); break;
        case 2: acc.update(Val{vc.bools[i] != 0}); break;
        default: acc.update_i64(vc.ints[i]);
    }
}

// Whether a part qualifies for radix_k. The scatter stores one value per aggregate and row, so
// aggregates with a second input are refused, as are input kinds the integer, float and bool lanes
// are not meant to carry. Zero keys pass this test; group_by_radix then sends them to the serial
// driver.
bool radix_admits(uint64_t rows, std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                  std::span<const Kind> input_kinds) {
    if (rows < RADIX_MIN_ROWS || keys.size() > 2) return false;
    for (const AggSpec& a : aggs)
        if (a.second) return false;
    for (Kind k : input_kinds)
        if (uint8_t(k) >= 3 && uint8_t(k) <= 15) return false;
    return true;
}

}  // namespace part_detail

using namespace part_detail;

// ---- radix-partitioned worker grouping ----

namespace {

// Groups one part in two passes: first all blocks are scattered into partitions, then each
// partition is grouped with a small map of its own. Groups are numbered partition after partition,
// so their order is first appearance within a partition, not within the part. Accumulators are
// group-major: aggs.size() of them in a row per group.
template <uint32_t K>
Result<SerialGroups> radix_k(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                             std::span<const AggSpec> aggs, std::span<const Kind> input_kinds, uint64_t first_row,
                             QueryCtx& ctx, MemBudget* budget) {
    reset_vm_scratch();
    VmScratchBorrow scratch;
    auto parts = new_partitions<K>(input_kinds, aggs.size());
    std::array<KeyIdList, K> ids;
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    std::vector<CellRef> block(blocks.size());
    uint64_t rows_before = 0;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t rows = aligned_block(blocks, b, block, ctx);
        // aligned_block has already counted an empty block as done, so add_blocks below must run
        // only for blocks with rows.
        if (rows == 0) continue;
        // Rows are numbered across the whole table: first_row is where this part begins and
        // rows_before counts the part's earlier blocks.
        auto r = scatter_block<K>(block, rows, keys, aggs, input_kinds, *scratch, ids, first_row + rows_before, true,
                                  parts);
        if (!r) return fail(r.error().to_engine());
        rows_before += rows;
        ctx.add_rows(rows);
        ctx.add_blocks(1);
    }
    SerialGroups out;
    out.accs.n_aggs = aggs.size();
    // For two keys and three aggregates this is 24 * 2 + 16 * 3 + 32 = 128 bytes.
    const uint64_t per_group = serial_group_bytes(K, aggs.size());
    for (auto& p : parts) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t n = p.keys.size();
        if (n == 0) continue;
        // Sized for the worst case, in which each row of the partition is its own group.
        IdMap<K> map(n);
        const uint64_t before_groups = out.groups;
        for (uint64_t i = 0; i < n; ++i) {
            auto [g, fresh] = map.find_or_insert(p.keys[i].data());
            if (fresh) {
                // Keeps the group count within 32 bits: the check runs before the group is added,
                // so 4,294,967,295 groups are the most a part can reach.
                if (out.groups >= 0xffffffffull) return fail(EngineError::memory());
                out.first_rows.push_back(p.rows[i]);
                for (uint64_t a = 0; a < aggs.size(); ++a)
                    out.accs.accs.push_back(Acc::make(agg_fn_code(aggs[a]),
                                                      a < input_kinds.size() ? input_kinds[a] : Kind::Int,
                                                      agg_fn_q(aggs[a])));
                ++out.groups;
            }
            // The map numbers groups from 0 within this partition, so the groups of earlier
            // partitions are added. With 100 groups before, g = 3 and two aggregates, the
            // accumulators are 206 and 207.
            const uint64_t base = (before_groups + g) * aggs.size();
            for (uint64_t a = 0; a < p.values.size(); ++a) {
                const ValueColumn& vc = p.values[a];
                if (!vc.validity[i]) continue;
                Acc& acc = out.accs.accs[base + a];
                // Tracks growth of the accumulator's own heap by difference. Should an update
                // shrink it, the unsigned subtraction wraps and the sum still comes out right.
                const uint64_t hb = acc.heap_bytes();
                update_acc_row(acc, vc, i);
                out.accs.heap_bytes += acc.heap_bytes() - hb;
            }
        }
        // Drops the partition's scattered rows once they are grouped, so that they do not stay
        // beside the accumulators while later partitions run.
        p = ScatterPartition<K>{};
        // Fixed bytes are charged partition by partition, so a part with too many groups stops
        // early. The accumulators' heap bytes are charged once, after the loop.
        if (budget) {
            budget->charge(int64_t((out.groups - before_groups) * per_group));
            if (budget->over()) return fail(EngineError::memory());
        }
    }
    if (budget) {
        budget->charge(int64_t(out.accs.heap_bytes));
        if (budget->over()) return fail(EngineError::memory());
    }
    return out;
}

}  // namespace

// Turns the runtime key count into the template width. Other key counts take the serial driver
// with no group cap and its default unlimited budget, which is why an OverBudget result there is
// treated as a broken invariant.
Result<SerialGroups> group_by_radix(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                    std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                    uint64_t first_row, QueryCtx& ctx, MemBudget* budget) {
    if (keys.size() == 1) return radix_k<1>(blocks, keys, aggs, input_kinds, first_row, ctx, budget);
    if (keys.size() == 2) return radix_k<2>(blocks, keys, aggs, input_kinds, first_row, ctx, budget);
    auto r = group_by_serial(blocks, keys, aggs, input_kinds, ~uint64_t(0), first_row, ctx);
    if (!r) return fail(r.error().to_engine());
    if (std::holds_alternative<OverBudget>(*r)) stop("uncapped accumulation never bails");
    return std::get<SerialGroups>(std::move(*r));
}

// ---- workers ----

namespace {

// One worker's result on the row-table route: the table, and its rows listed per merge partition.
struct RowTableForm {
    RowTable table;
    std::vector<std::vector<uint64_t>> parts;
};
using WorkerGroups = std::variant<GroupsForm, std::unique_ptr<RowTableForm>>;

// One part's work order. The blocks are the task's own, while the spans, layout, context and
// budget are borrowed from group_by_partitioned and must outlive the worker. first_row is the
// number of table rows before this part, and the budget is shared by all parts.
struct GroupWorkerTask {
    ChunkedTable blocks;
    std::span<const GroupKey> keys;
    std::span<const AggSpec> aggs;
    QueryCtx* ctx;
    std::span<const Kind> input_kinds;
    const RowLayout* layout;
    uint64_t partitions;
    uint64_t first_row;
    bool text_keys;
    MemBudget* budget;
    bool radix = false;      // set by the worker, read for the trace
    uint64_t max_slots = 0;  // vector-block slot count, for the trace
};


// Whole-part grouping, then key columns at the groups' first rows and their hashes.
Result<WorkerGroups> serial_worker(GroupWorkerTask& task) {
    // Built before the blocks are cleared: the key columns are evaluated from these whole columns
    // after grouping.
    std::vector<CellRef> whole;
    whole.reserve(task.blocks.size());
    for (const auto& col : task.blocks) whole.push_back(whole_column(col, Kind::Int));
    const uint64_t rows = whole.empty() ? 0 : whole[0]->lanes;
    SerialGroups sg;
    if (radix_admits(rows, task.keys, task.aggs, task.input_kinds)) {
        task.radix = true;
        sg = DV_TRY(group_by_radix(task.blocks, task.keys, task.aggs, task.input_kinds, task.first_row, *task.ctx,
                                   task.budget));
    } else {
        // The serial driver measures its own accumulators against the full limit. What it used is
        // charged to the shared budget afterwards, whereas the radix path charges as it goes.
        const uint64_t limit = task.budget ? task.budget->limit : ~uint64_t(0);
        auto r = group_by_serial(task.blocks, task.keys, task.aggs, task.input_kinds, ~uint64_t(0), task.first_row,
                                 *task.ctx, limit);
        if (!r) return fail(r.error().to_engine());
        if (std::holds_alternative<OverBudget>(*r)) return fail(EngineError::memory());
        sg = std::get<SerialGroups>(std::move(*r));
        if (task.budget) {
            task.budget->charge(
                int64_t(sg.groups * serial_group_bytes(task.keys.size(), task.aggs.size()) + sg.accs.heap_bytes));
            if (task.budget->over()) return fail(EngineError::memory());
        }
    }
    task.blocks.clear();
    // Both drivers report first rows numbered across the table, but the whole columns begin at
    // this part. With first_row 1,000,000, a group first seen at row 1,000,042 becomes lane 42.
    for (uint64_t& r : sg.first_rows) r -= task.first_row;
    GroupsForm out;
    if (sg.groups > 0) {
        auto k = group_key_columns_at(whole, task.keys, sg.first_rows);
        if (!k) return fail(k.error().to_engine());
        out.key_columns = std::move(*k);
    }
    group_key_hashes(out.key_columns, sg.groups, out.hashes);
    out.accs = std::move(sg.accs);
    out.groups = sg.groups;
    return WorkerGroups{std::move(out)};
}

// Picks the worker path: row table when a layout exists, vector blocks for text keys without one,
// else serial or radix. Layout and text_keys are the same for all tasks of a query, so all workers
// return the same variant alternative, and the merge relies on that.
Result<WorkerGroups> group_by_vector_blocks(GroupWorkerTask& task) {
    if (task.layout) {
        RowTable t = DV_TRY(rowtable_accumulate_blocks(task.blocks, task.keys, task.aggs, *task.layout, *task.ctx,
                                                       task.budget));
        task.blocks.clear();
        auto form = std::make_unique<RowTableForm>(RowTableForm{std::move(t), {}});
        // Splits into task.partitions lists, which must equal the partition count handed to
        // group_partitions_on_threads; both are w.
        form->parts = rowtable_split_rows(form->table, task.partitions);
        return WorkerGroups{std::move(form)};
    }
    if (task.text_keys) {
        GroupsForm f = DV_TRY(vector_block_groups(task.blocks, task.keys, task.aggs, task.input_kinds, *task.ctx,
                                                  task.budget, task.max_slots));
        task.blocks.clear();
        return WorkerGroups{std::move(f)};
    }
    return serial_worker(task);
}

// ---- merge of the groups form ----

struct MergeUnit {
    // Entries are numbered worker by worker, then in the order of that worker's list. worker_keys
    // and group_lists have one element per worker, hashes one per entry, and accs one run of
    // aggs.size() per entry.
    std::vector<const std::vector<CellRef>*> worker_keys;
    std::vector<std::vector<uint64_t>> group_lists;
    std::vector<Acc> accs;
    std::vector<uint64_t> hashes;
};

// Merges the entries of one unit into distinct groups. If worker 0 lists groups 1 and 4 and worker
// 1 lists group 0, the entries are 0, 1 and 2 in that order, and with two aggregates entry 2 owns
// accs 4 and 5. The joined key columns must follow the same numbering, so pieces are taken in
// worker order.
Result<std::vector<CellRef>> merge_partition_groups(MergeUnit u, uint64_t n_keys, std::span<const AggSpec> aggs,
                                                    bool text_keys, MemBudget* budget) {
    uint64_t n = 0;
    for (const auto& l : u.group_lists) n += l.size();
    if (n == 0) return std::vector<CellRef>{};
    if (text_keys) return merge_decoded_groups(u.worker_keys, u.group_lists, u.accs, u.hashes, aggs);
    const uint64_t stride = aggs.size();
    // Key rows of every entry, one joined column per key.
    std::vector<CellRef> joined;
    for (uint64_t k = 0; k < n_keys; ++k) {
        std::vector<CellRef> pieces;
        for (uint64_t w = 0; w < u.group_lists.size(); ++w) {
            // A worker without groups has no key columns at all, so it must be passed over before
            // indexing them.
            if (u.group_lists[w].empty() || u.worker_keys[w]->size() <= k) continue;
            auto t = take((*u.worker_keys[w])[k], u.group_lists[w]);
            if (!t) return fail(t.error().to_engine());
            pieces.push_back(std::move(*t));
        }
        if (pieces.size() == 1) {
            joined.push_back(std::move(pieces[0]));
        } else {
            auto j = kernels::concat(std::move(pieces));
            if (!j) return fail(EngineError::shape());
            joined.push_back(std::move(*j));
        }
    }
    reset_vm_scratch();
    VmScratchBorrow scratch;
    std::vector<KeyIdList> ids(joined.size());
    // Ids are computed on the joined columns rather than per worker, so that entries from
    // different workers are compared on one footing.
    for (uint64_t k = 0; k < joined.size(); ++k) column_key_ids(joined[k], *scratch, ids[k]);
    std::vector<Acc> out_accs;
    std::vector<uint64_t> reps;
    const uint32_t kk = uint32_t(joined.size());
    DynIdMap map(kk, n, kk == 1 || kk == 2 ? false : true);
    std::vector<KeyId> tuple(kk);
    if (u.accs.size() < n * stride) stop("stride matches row count");
    for (uint64_t e = 0; e < n; ++e) {
        for (uint32_t k = 0; k < kk; ++k) tuple[k] = ids[k][e];
        // A fresh key takes the next group number, matching the run of accumulators just appended
        // to out_accs; a known key folds its states into run g. reps keeps the entry that opened
        // each group.
        auto [g, fresh] = map.find_or_insert(tuple.data());
        if (fresh) {
            reps.push_back(e);
            for (uint64_t j = 0; j < stride; ++j) out_accs.push_back(std::move(u.accs[e * stride + j]));
        } else {
            for (uint64_t j = 0; j < stride; ++j) out_accs[g * stride + j].merge(std::move(u.accs[e * stride + j]));
        }
    }
    u.accs.clear();
    (void)budget;
    // Keys are read back at the opening entries, so lane g of each key column matches run g of
    // out_accs. They go in before the aggregates because finish_accs_into appends.
    std::vector<CellRef> out;
    for (const CellRef& c : joined) {
        auto t = take(c, reps);
        if (!t) return fail(t.error().to_engine());
        out.push_back(std::move(*t));
    }
    finish_accs_into(out, out_accs, aggs);
    return out;
}

}  // namespace

// ---- the partitioned driver ----

namespace {

// Many distinct keys in the first 65,536 (or a few more) rows: at least one
// per eight rows.
KernelResult<bool> sample_many_keys(const ChunkedTable& chunked, std::span<const GroupKey> keys) {
    // Needs one or two keys: the tuple below has two slots, and the caller checks the key count
    // first.
    reset_vm_scratch();
    VmScratchBorrow scratch;
    const uint64_t n_blocks = chunked.empty() ? 0 : chunked[0].size();
    std::vector<KeyIdList> ids(keys.size());
    std::vector<KeyId> seen_ids;
    uint64_t s = 0;
    std::vector<CellRef> block(chunked.size());
    // Sampling goes by whole blocks and stops once the target is reached, so the last block can
    // overshoot it; the extra BLOCK_LANES leaves room for that.
    DynIdMap set(2, CARDINALITY_SAMPLE_ROWS + BLOCK_LANES, false);
    for (uint64_t b = 0; b < n_blocks && s < CARDINALITY_SAMPLE_ROWS; ++b) {
        for (uint64_t c = 0; c < chunked.size(); ++c) block[c] = chunked[c][b];
        const uint64_t rows = block[0]->lanes;
        if (rows == 0) continue;
        for (uint64_t j = 0; j < keys.size(); ++j) {
            CellRef kc = DV_TRY(prog_eval(keys[j].second, block));
            column_key_ids(kc, *scratch, ids[j]);
        }
        KeyId t[2];
        for (uint64_t r = 0; r < rows; ++r) {
            t[0] = ids[0][r];
            // With one key the second slot is the same default id for all rows, so it does not
            // affect which tuples are distinct.
            t[1] = keys.size() > 1 ? ids[1][r] : KeyId{};
            set.find_or_insert(t);
        }
        s += rows;
    }
    // The same as s <= 8 * distinct, with the zero test guarding the subtraction. For 65,536 rows,
    // 8,192 distinct keys pass (65,535 < 65,536) and 8,191 do not (65,535 against 65,528).
    return s != 0 && s - 1 < 8 * set.size();
}

}  // namespace

// Groups a table on w workers. Text-free tables with many distinct keys go to the scatter drivers.
// Otherwise contiguous runs of blocks are grouped independently, then the parts' groups are
// divided by key hash and each division is merged on its own. Equal keys hash alike, so a group
// found by several workers meets in one division.
Result<std::vector<CellRef>> group_by_partitioned(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                  std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                                                  std::span<const Kind> input_kinds, uint64_t w, QueryCtx& ctx,
                                                  std::span<const Kind> key_kinds, MemBudget* budget,
                                                  GroupRouteTrace* trace) {
    const bool text_keys = std::any_of(key_kinds.begin(), key_kinds.end(), [](Kind k) { return k == Kind::Str; });
    const uint64_t n_blocks = chunked.empty() ? 0 : chunked[0].size();
    uint64_t n_rows = 0;
    // Column 0 stands for all columns here, which holds because they are cut at the same
    // boundaries.
    for (uint64_t b = 0; b < n_blocks; ++b) n_rows += chunked[0][b]->lanes;

    // Route choice.
    bool scatter = !text_keys && n_rows >= SCATTER_MIN_ROWS &&
                   std::none_of(aggs.begin(), aggs.end(), [](const AggSpec& a) { return bool(a.second); }) &&
                   std::all_of(input_kinds.begin(), input_kinds.end(),
                               [](Kind k) { return !(uint8_t(k) >= 3 && uint8_t(k) <= 15); }) &&
                   (keys.size() == 1 || keys.size() == 2);
    // The sample evaluates key programs, so it runs only after the cheaper tests have passed. With
    // few distinct keys the general route is taken, since its parts then shrink to few groups
    // before the merge.
    if (scatter) {
        auto many = sample_many_keys(chunked, keys);
        if (!many) return fail(many.error().to_engine());
        scatter = *many;
    }
    // The scatter holds every row's key ids, row number and inputs at once:
    // past the budget, the caller's spilling driver takes over before it starts.
    if (scatter && budget &&
        n_rows * (sizeof(KeyId) * keys.size() + 8 + 9 * aggs.size()) > budget->limit)
        return fail(EngineError::memory());
    if (scatter) {
        if (trace) trace->scatter = true;
        if (keys.size() == 1)
            return group_by_scatter_k1(columns, chunked, keys, key_kinds, aggs, input_kinds, w, ctx, budget, trace);
        return group_by_scatter_k2(columns, chunked, keys, key_kinds, aggs, input_kinds, w, ctx, budget, trace);
    }

    // General route: parts of whole blocks.
    std::vector<uint64_t> sizes = split_balanced(n_blocks, w);
    if (sizes.empty()) return zero_row_output(columns, keys, aggs);
    std::optional<RowLayout> layout;
    // Row tables are considered only for text keys. When row_layout gives no layout, text keys
    // fall back to vector blocks.
    if (text_keys) {
        std::vector<KeySpec> specs;
        for (Kind k : key_kinds) specs.push_back({k == Kind::Str ? KeyClass::Text : KeyClass::Fixed, k});
        layout = row_layout(specs, aggs, input_kinds);
    }
    std::vector<GroupWorkerTask> tasks;
    uint64_t at = 0, first_row = 0;
    for (uint64_t s : sizes) {
        // Tasks hold a pointer into the local layout, so it must not be reassigned until the
        // workers are done.
        GroupWorkerTask t{{}, keys, aggs, &ctx, input_kinds, layout ? &*layout : nullptr, w, first_row, text_keys,
                          budget};
        for (const auto& col : chunked) {
            if (col.size() < at + s) stop("block partition produced fewer cells than expected");
            t.blocks.emplace_back(col.begin() + at, col.begin() + at + s);
        }
        // Advances after the task took its value, so parts of 100 and 80 rows start at rows 0 and
        // 100.
        for (uint64_t b = at; b < at + s; ++b) first_row += chunked[0][b]->lanes;
        at += s;
        tasks.push_back(std::move(t));
    }
    if (trace) {
        trace->parts = sizes.size();
        trace->part_blocks = sizes;
        trace->row_tables = layout.has_value();
        trace->vector_blocks = !layout && text_keys;
    }
    struct Done {
        WorkerGroups groups;
        bool radix;
        uint64_t max_slots;
    };
    // The worker owns its task by value, so the trace fields it sets would vanish with it; they
    // are copied into Done on return.
    auto results = scoped_map(std::move(tasks), sizes.size(), [](GroupWorkerTask t) -> Result<Done> {
        auto r = group_by_vector_blocks(t);
        if (!r) return fail(r.error());
        return Done{std::move(*r), t.radix, t.max_slots};
    });
    if (!results) return fail(results.error());
    // Workers charge one shared budget at different times, so the total is checked again once all
    // have finished.
    if (budget && budget->over()) return fail(EngineError::memory());
    std::vector<Done>& done = *results;
    if (trace) {
        for (const Done& d : done) {
            if (layout) continue;
            if (text_keys) trace->max_slots = std::max(trace->max_slots, d.max_slots);
            else if (d.radix) ++trace->radix_workers;
            else ++trace->serial_workers;
        }
    }

    // The sources point into the tables owned by done, which therefore has to stay alive and
    // unmoved until the merge returns.
    if (layout) {
        std::vector<PartitionSource> sources;
        for (const Done& d : done) {
            auto* f = std::get_if<std::unique_ptr<RowTableForm>>(&d.groups);
            if (!f) stop("worker path is fixed by the descriptor");
            sources.push_back({&(*f)->table, &(*f)->parts});
        }
        auto merged = DV_TRY(group_partitions_on_threads(sources, w, aggs, budget, &ctx.cancelled));
        if (!merged) return zero_row_output(columns, keys, aggs);
        return assemble_partitions(std::move(*merged), columns, keys, aggs);
    }

    // Counts groups before merging, so a key seen by three workers counts three times.
    uint64_t g_total = 0;
    for (const Done& d : done) {
        auto* f = std::get_if<GroupsForm>(&d.groups);
        if (!f) stop("worker path is fixed by the descriptor");
        g_total += f->groups;
    }
    if (g_total == 0) return zero_row_output(columns, keys, aggs);
    // No more units than groups, and at least one because zero groups returned above, so the
    // modulo below has a nonzero divisor. Five groups on eight workers give five units.
    const uint64_t p_count = std::min(g_total, w);
    if (trace) trace->merge_partitions = p_count;
    const uint64_t stride = aggs.size();
    std::vector<MergeUnit> units(p_count);
    // Every unit gets a list per worker, even if it stays empty, so index wi means the same worker
    // in group_lists and worker_keys.
    for (MergeUnit& u : units) u.group_lists.resize(done.size());
    for (uint64_t wi = 0; wi < done.size(); ++wi) {
        GroupsForm& f = std::get<GroupsForm>(done[wi].groups);
        if (f.accs.accs.size() < f.groups * stride || f.hashes.size() < f.groups) stop("stride matches hash count");
        for (MergeUnit& u : units) u.worker_keys.push_back(&f.key_columns);
        for (uint64_t g = 0; g < f.groups; ++g) {
            // The hash alone decides the unit: with four units, hash 13 goes to unit 1 whichever
            // worker produced it. Group number, accumulators and hash are then appended together,
            // which keeps the unit's entry numbering in step.
            MergeUnit& u = units[f.hashes[g] % p_count];
            u.group_lists[wi].push_back(g);
            for (uint64_t j = 0; j < stride; ++j) u.accs.push_back(std::move(f.accs.accs[g * stride + j]));
            u.hashes.push_back(f.hashes[g]);
        }
        f.accs.accs.clear();
    }
    const uint64_t n_keys = keys.size();
    // Units own their accumulators but share the workers' key columns through const pointers into
    // done, so done must not change while they run.
    auto merged = scoped_map(std::move(units), p_count, [&](MergeUnit u) {
        return merge_partition_groups(std::move(u), n_keys, aggs, text_keys, budget);
    });
    if (!merged) return fail(merged.error());
    return assemble_partitions(std::move(*merged), columns, keys, aggs);
}

}  // namespace dravik
