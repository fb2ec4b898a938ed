// The group-by entry, the serial driver, the block accumulation over Acc
// tables and row tables, and the group walker instances.
#include "exec/group.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/group_part.h"
#include "exec/keys.h"
#include "exec/mapops.h"
#include "exec/spill.h"
#include "kernels/cast.h"
#include "kernels/take.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"
#include "scratch/scratch.h"

namespace dravik {

uint64_t query_memory_budget(const QueryCtx& ctx) {
    uint64_t b = ctx.memory_budget.load(std::memory_order_relaxed);
    return b ? b : host_memory_budget(host_resources());
}

bool query_memory_budget_is_set(const QueryCtx& ctx) {
    return ctx.memory_budget.load(std::memory_order_relaxed) != 0 ||
           host_resources().budget_preset.load(std::memory_order_relaxed) != 0;
}

// ---- walker instances ----

void row_agg_value(RowAggState& s, uint64_t lane, uint64_t value) {
    if (lane >= s.rows_len) [[unlikely]]
        stop_index(s.rows_len, lane);
    rowtable_update_i64(*s.target.table, s.rows[lane], s.target.slot, int64_t(value));
}

void row_agg_masked_value(RowAggMaskedState& s, uint64_t lane, uint64_t value) {
    if ((lane >> 3) >= s.mask_len) [[unlikely]]
        stop_index(s.mask_len, lane >> 3);
    if (!((s.mask[lane >> 3] >> (lane & 7)) & 1)) return;
    if (lane >= s.rows_len) [[unlikely]]
        stop_index(s.rows_len, lane);
    rowtable_update_i64(*s.target.table, s.rows[lane], s.target.slot, int64_t(value));
}

void row_count_sym8_value(RowCountSym8State& s, uint64_t lane, uint64_t) {
    if (!s.validity.valid(lane)) return;
    if (lane >= s.rows_len) [[unlikely]]
        stop_index(s.rows_len, lane);
    rowtable_count_one(*s.target.table, s.rows[lane], s.target.slot);
}

void acc_update_sym8_value(GroupAggSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return;
    uint8_t b[8];
    const uint32_t len = sym8_bytes(symbol, b);
    const uint64_t row = s.offset + lane;
    if (row >= s.group_ids_len) [[unlikely]]
        stop_index(s.group_ids_len, row);
    const uint64_t at = uint64_t(s.group_ids[row]) * s.accs->n_aggs + s.agg;
    if (at >= s.accs->accs.size()) [[unlikely]]
        stop_index(s.accs->accs.size(), at);
    Acc& acc = s.accs->accs[at];
    const uint64_t before = acc.heap_bytes();
    acc.update_str({reinterpret_cast<const char*>(b), len});
    s.accs->heap_bytes += acc.heap_bytes() - before;
}

DV_GROUP_WALKS(DV_DEFINE_SYM8_WALK)

// ---- probes and kinds ----

std::vector<CellRef> probe_columns(const std::vector<CellRef>& columns) {
    std::vector<CellRef> probe;
    probe.reserve(columns.size());
    for (const CellRef& c : columns) probe.push_back(null_block(c->kind_enum(), 1));
    return probe;
}

KernelResult<std::vector<Kind>> probe_kinds(std::span<const Program* const> programs,
                                            const std::vector<CellRef>& probe) {
    std::vector<Kind> out;
    out.reserve(programs.size());
    for (const Program* p : programs) {
        CellRef r = DV_TRY(prog_eval(*p, probe));
        out.push_back(r->kind_enum());
    }
    return out;
}

// ---- values ----

std::vector<OptVal> column_to_vals(const CellRef& column) {
    const Cell* c = column.get();
    std::vector<OptVal> out;
    auto fill = [&](const auto& l, auto conv) {
        const size_t n = std::min(l.values.size(), l.validity.size());
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(l.validity[i] ? OptVal(conv(l.values[i])) : std::nullopt);
    };
    switch (c->kind_enum()) {
        case Kind::Bool: fill(vector_into_bool(c), [](uint8_t v) { return Val{v != 0}; }); break;
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: fill(vector_into_int(c), [](int64_t v) { return Val{v}; }); break;
        case Kind::Float: fill(vector_into_float(c), [](double v) { return Val{v}; }); break;
        case Kind::Str: {
            auto l = vector_into_str(c);
            const size_t n = std::min(l.values.size(), l.validity.size());
            out.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                if (l.validity[i]) out.emplace_back(std::in_place, std::in_place_type<std::string>, std::move(l.values[i]));
                else out.emplace_back(std::nullopt);
            }
            break;
        }
        default: stop("table columns never appear as an agg input");
    }
    return out;
}

// ---- block accumulation ----

namespace {

// Every valid string lane of a leaf into the accumulator of its row's group.
struct AccStrVisitor {
    AccTable* accs;
    uint64_t agg;
    std::span<const uint32_t> gids;
    uint64_t offset;
    void on_str(uint64_t lane, const uint8_t* p, uint32_t len) {
        const uint64_t row = offset + lane;
        if (row >= gids.size()) [[unlikely]]
            stop_index(gids.size(), row);
        const uint64_t at = uint64_t(gids[row]) * accs->n_aggs + agg;
        if (at >= accs->accs.size()) [[unlikely]]
            stop_index(accs->accs.size(), at);
        Acc& acc = accs->accs[at];
        const uint64_t before = acc.heap_bytes();
        acc.update_str({reinterpret_cast<const char*>(p), len});
        accs->heap_bytes += acc.heap_bytes() - before;
    }
    void on_null(uint64_t) {}
};

void accumulate_str(const CellRef& col, AccTable& accs, uint64_t a, std::span<const uint32_t> gids) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            GroupAggSym8State st{{}, &accs, a, gids.data(), gids.size(), leaf.offset};
            run_sym8for_walk(leaf.cell(), st, &unpack_each_group_agg_sym8, &acc_update_sym8_value);
            continue;
        }
        AccStrVisitor vis{&accs, a, gids, leaf.offset};
        leaf_str_visit(leaf, leaf.lanes, mask, vis);
    }
}

}  // namespace

KernelResult<void> group_accumulate_block(std::span<const AggSpec> aggs, const std::vector<CellRef>& block,
                                          std::span<const uint32_t> gids, AccTable& accs, uint64_t rows) {
    if (gids.size() < rows) stop_index(gids.size(), rows - 1);
    for (uint64_t a = 0; a < aggs.size(); ++a) {
        const AggSpec& s = aggs[a];
        CellRef col = DV_TRY(prog_eval(s.input, block));
        if (s.second) {
            std::vector<OptVal> xs = column_to_vals(col);
            CellRef col2 = DV_TRY(prog_eval(*s.second, block));
            std::vector<OptVal> ys = column_to_vals(col2);
            const uint64_t n = std::min<uint64_t>({xs.size(), ys.size(), rows});
            for (uint64_t r = 0; r < n; ++r) {
                const uint64_t at = uint64_t(gids[r]) * accs.n_aggs + a;
                if (at >= accs.accs.size()) stop_index(accs.accs.size(), at);
                accs.accs[at].update_pair(xs[r], ys[r]);
            }
            continue;
        }
        const uint64_t n = std::min<uint64_t>(rows, col->lanes);
        switch (col->kind_enum()) {
            case Kind::Float: {
                auto l = vector_into_float(col.get());
                acc_table_update_f64(accs, a, gids.first(n), std::span<const double>(l.values).first(n), l.validity);
                break;
            }
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: {
                auto l = vector_into_int(col.get());
                acc_table_update_i64(accs, a, gids.first(n), std::span<const int64_t>(l.values).first(n), l.validity);
                break;
            }
            case Kind::Str: accumulate_str(col, accs, a, gids); break;
            case Kind::Bool: {
                std::vector<OptVal> vals = column_to_vals(col);
                for (uint64_t r = 0; r < std::min<uint64_t>(n, vals.size()); ++r) {
                    const uint64_t at = uint64_t(gids[r]) * accs.n_aggs + a;
                    if (at >= accs.accs.size()) stop_index(accs.accs.size(), at);
                    Acc& acc = accs.accs[at];
                    const uint64_t before = acc.heap_bytes();
                    acc.update(vals[r]);
                    accs.heap_bytes += acc.heap_bytes() - before;
                }
                break;
            }
            default: stop("table columns never appear as an agg input");
        }
    }
    return {};
}

// ---- the serial driver ----

namespace {

template <class T>
inline void key_fixed(uint8_t* f, uint64_t& h, T v, uint8_t ok) {
    uint64_t w = 0;
    if (ok) {
        if constexpr (std::is_same_v<T, double>) w = std::bit_cast<uint64_t>(v);
        else w = uint64_t(v);
    }
    std::memcpy(f, &w, 8);
    f[8] = ok ? 1 : 0;
    h = row_mix(row_mix(h, w), ok ? 1 : 0);
}

// One decoded key column of a block packed into key rows of kb bytes at
// `base` (a fixed key as its 8 value bytes and a valid byte, a text key as
// its view and a valid byte), each value folded into its row's hash, as the
// row table stores and finds them.
void pack_decoded_key(const DecodedKey& key, uint8_t* base, uint64_t kb, uint64_t rows, uint64_t* hashes) {
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, DecodedKey::Str>) {
                const uint64_t n = std::min<uint64_t>({rows, d.views.views.size(), d.views.validity.size()});
                for (uint64_t i = 0; i < n; ++i) {
                    uint64_t& h = hashes[i];
                    if (!d.views.validity[i]) {
                        h = row_mix(h, 0);
                        continue;
                    }
                    uint8_t* f = base + i * kb;
                    std::memcpy(f, &d.views.views[i], 16);
                    f[16] = 1;
                    std::string_view sv = d.views.views[i].bytes();
                    h = row_mix_bytes(row_mix(h, 1), reinterpret_cast<const uint8_t*>(sv.data()), sv.size());
                }
            } else {
                const uint64_t n = std::min<uint64_t>({rows, d.values.size(), d.validity.size()});
                for (uint64_t i = 0; i < n; ++i) key_fixed(base + i * kb, hashes[i], d.values[i], d.validity[i]);
            }
        },
        key.v);
}

// Key ids of one column packed as 16-byte identity fields.
void pack_key_ids(const KeyIdList& ids, uint8_t* base, uint64_t kb, uint64_t rows, uint64_t* hashes) {
    for (uint64_t i = 0; i < rows; ++i) {
        std::memcpy(base + i * kb, &ids[i].word, 8);
        std::memcpy(base + i * kb + 8, &ids[i].tag, 8);
        hashes[i] = row_mix(row_mix(hashes[i], ids[i].word), ids[i].tag);
    }
}

// Whether a text key block names its values through a small or shared
// dictionary, so its key ids cost a lookup per distinct value rather than
// per row: then the key is grouped by id, else by its bytes.
bool few_texts(const CellRef& c) {
    switch (c->enc()) {
        case Encoding::Constant:
        case Encoding::Sym8:
        case Encoding::Sym8For:
        case Encoding::GlobalDict: return true;
        case Encoding::Dict: return c->child_cell() && c->child_cell()->lanes * 8 <= c->lanes;
        default: return false;
    }
}

// Key tuples to group numbers in order of first appearance: a row table of
// the keys alone, each row holding its group number after the key fields.
class KeyGroups {
public:
    KeyGroups(std::span<const KeySpec> key_specs, uint64_t expected) : table_(table_for(key_specs, expected)) {
        gid_at_ = 8 + table_.layout.key_bytes;
    }
    const RowLayout& layout() const { return table_.layout; }
    // The groups of a block's packed keys; a new key takes the next number
    // and calls fresh(row) before it counts, which may refuse it (false).
    template <class Fresh>
    bool find_or_add(std::span<const uint64_t> hashes, const std::vector<uint8_t>& keybuf, uint32_t* gids,
                     Fresh&& fresh) {
        const uint64_t kb = table_.layout.key_bytes;
        const uint64_t n = hashes.size();
        // A table whose index fits in cache needs no look ahead.
        const bool ahead = table_.capacity() > CACHED_SLOTS;
        for (uint64_t i = 0; i < n; ++i) {
            if (ahead) rowtable_prefetch(table_, hashes, i);
            const uint64_t before = table_.rows;
            const uint64_t h = rowtable_find_or_insert(table_, hashes[i], keybuf.data() + i * kb);
            uint8_t* row = table_.row(h);
            uint32_t g;
            if (table_.rows != before) {
                if (!fresh(i)) return false;
                g = uint32_t(before);
                std::memcpy(row + gid_at_, &g, 4);
                rowtable_grow_if_full(table_);
            } else {
                std::memcpy(&g, row + gid_at_, 4);
            }
            gids[i] = g;
        }
        return true;
    }
    uint64_t groups() const { return table_.rows; }
    uint64_t bytes() const { return table_.bytes() + table_.capacity() * 8; }

private:
    static constexpr uint64_t CACHED_SLOTS = uint64_t(1) << 15;
    static RowTable table_for(std::span<const KeySpec> key_specs, uint64_t expected) {
        RowLayout l = *row_layout(key_specs, {}, {});
        l.row_width = (8 + l.key_bytes + 4 + 7) / 8 * 8;
        return rowtable_new(std::move(l), expected);
    }
    RowTable table_;
    uint64_t gid_at_ = 0;
};

}  // namespace
struct SerialGrouper::State {
    std::span<const GroupKey> keys;
    std::span<const AggSpec> aggs;
    std::span<const Kind> input_kinds;
    uint64_t max_groups;
    uint64_t budget;
    uint64_t expected;
    uint64_t per_group;
    std::optional<KeyGroups> map;
    SerialGroups out;
    std::vector<CellRef> key_cells;
    std::vector<KeySpec> key_specs;
    std::vector<uint8_t> keybuf;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> gids;
    KeyIdList ids;
    VmScratchBorrow scratch;
};

SerialGrouper::SerialGrouper(std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                             std::span<const Kind> input_kinds, uint64_t max_groups, uint64_t budget,
                             uint64_t expected_rows, uint64_t expected_groups) {
    reset_vm_scratch();
    s_ = std::make_unique<State>();
    State& s = *s_;
    s.keys = keys;
    s.aggs = aggs;
    s.input_kinds = input_kinds;
    s.max_groups = max_groups;
    s.budget = budget;
    s.expected = expected_groups ? std::min(expected_groups, max_groups) : std::min<uint64_t>(expected_rows / 8, 8192);
    s.per_group = serial_group_bytes(keys.size(), aggs.size());
    s.out.accs.n_aggs = aggs.size();
    s.out.accs.accs.reserve(s.expected * aggs.size());
    s.out.first_rows.reserve(s.expected);
    s.key_cells.resize(keys.size());
    s.key_specs.resize(keys.size());
}

SerialGrouper::~SerialGrouper() = default;

SerialGroups& SerialGrouper::groups() { return s_->out; }

KernelResult<bool> SerialGrouper::add(const ChunkedTable& input, uint64_t row_offset, QueryCtx& ctx) {
    State& s = *s_;
    const uint64_t n_blocks = input.empty() ? 0 : input[0].size();
    const uint64_t k = s.keys.size();
    SerialGroups& out = s.out;
    std::vector<CellRef> block(input.size());
    uint64_t rows_before = 0;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(KernelError::cancelled());
        const uint64_t rows = aligned_block(input, b, block, ctx);
        if (rows == 0) continue;
        for (uint64_t j = 0; j < k; ++j) {
            s.key_cells[j] = DV_TRY(prog_eval(s.keys[j].second, block));
            DV_ASSERT_MSG(s.key_cells[j]->lanes >= rows, "every row has a key");
        }
        // The table's layout is fixed by the first block's key kinds.
        if (!s.map) {
            for (uint64_t j = 0; j < k; ++j) {
                const Kind kind = s.key_cells[j]->kind_enum();
                s.key_specs[j] = {kind != Kind::Str        ? KeyClass::Fixed
                                  : few_texts(s.key_cells[j]) ? KeyClass::Identity
                                                              : KeyClass::Text,
                                  kind};
            }
            s.map.emplace(s.key_specs, s.expected);
        }
        const RowLayout& layout = s.map->layout();
        const uint64_t kb = layout.key_bytes;
        s.keybuf.assign(rows * kb, 0);
        s.hashes.assign(rows, 0);
        for (uint64_t j = 0; j < k; ++j) {
            uint8_t* base = s.keybuf.data() + (layout.keys[j].offset - 8);
            if (layout.keys[j].cls == KeyClass::Identity) {
                column_key_ids(s.key_cells[j], *s.scratch, s.ids);
                DV_ASSERT_MSG(s.ids.size() >= rows, "every row has a key id");
                pack_key_ids(s.ids, base, kb, rows, s.hashes.data());
            } else {
                std::vector<DecodedKey> dk = decode_key_columns({s.key_cells[j]});
                pack_decoded_key(dk[0], base, kb, rows, s.hashes.data());
            }
        }
        for (uint64_t& h : s.hashes) h = row_hash_finish(h);
        s.gids.resize(rows);
        const bool fits = s.map->find_or_add(s.hashes, s.keybuf, s.gids.data(), [&](uint64_t r) {
            if (out.groups >= s.max_groups || out.groups >= 0xffffffffull) return false;
            out.first_rows.push_back(row_offset + rows_before + r);
            for (uint64_t i = 0; i < s.aggs.size(); ++i)
                out.accs.accs.push_back(Acc::make(agg_fn_code(s.aggs[i]),
                                                  i < s.input_kinds.size() ? s.input_kinds[i] : Kind::Int,
                                                  agg_fn_q(s.aggs[i])));
            ++out.groups;
            return true;
        });
        if (!fits) return false;
        DV_TRY_VOID(group_accumulate_block(s.aggs, block, s.gids, out.accs, rows));
        if (s.budget != ~uint64_t(0) && out.groups > 1 && out.groups * s.per_group + out.accs.heap_bytes > s.budget)
            return false;
        ctx.add_rows(rows);
        ctx.add_blocks(1);
        rows_before += rows;
    }
    return true;
}

KernelResult<SerialOutcome> group_by_serial(const ChunkedTable& input, std::span<const GroupKey> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                            uint64_t max_groups, uint64_t row_offset, QueryCtx& ctx,
                                            uint64_t budget) {
    uint64_t total = 0;
    if (!input.empty())
        for (const CellRef& b : input[0]) total += b->lanes;
    SerialGrouper grouper(keys, aggs, input_kinds, max_groups, budget, total);
    if (!DV_TRY(grouper.add(input, row_offset, ctx))) return SerialOutcome{OverBudget{}};
    return SerialOutcome{std::move(grouper.groups())};
}

uint64_t aligned_block(const ChunkedTable& columns, uint64_t b, std::vector<CellRef>& block, QueryCtx& ctx) {
    for (uint64_t c = 0; c < columns.size(); ++c) {
        DV_ASSERT_MSG(b < columns[c].size(), "aligned block columns");
        block[c] = columns[c][b];
    }
    const uint64_t rows = block.empty() ? 0 : block[0]->lanes;
    if (rows == 0) ctx.add_blocks(1);
    return rows;
}

// ---- output ----

KernelResult<std::vector<CellRef>> collect_input_columns(const std::vector<CellRef>& inputs,
                                                         std::span<const GroupKey> keys,
                                                         std::span<const uint64_t> rows) {
    std::vector<uint64_t> read;
    for (const GroupKey& k : keys)
        for (const Instr& ins : k.second.instrs)
            if (auto* c = ins.as<Instr::Col>()) read.push_back(c->index);
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    std::vector<CellRef> out;
    out.reserve(inputs.size());
    for (uint64_t i = 0; i < inputs.size(); ++i) {
        if (std::binary_search(read.begin(), read.end(), i)) {
            out.push_back(DV_TRY(take(inputs[i], rows)));
            continue;
        }
        const Kind kind = inputs[i]->kind_enum();
        std::vector<CellRef> blocks;
        for (uint64_t at = 0; at < rows.size(); at += BLOCK_LANES)
            blocks.push_back(null_block(kind, std::min<uint64_t>(BLOCK_LANES, rows.size() - at)));
        if (blocks.empty()) out.push_back(cell_new_ref(kind, Encoding::Plain, 0));
        else if (blocks.size() == 1) out.push_back(std::move(blocks[0]));
        else out.push_back(directory_cell(kind, std::move(blocks), rows.size(), true));
    }
    return out;
}

KernelResult<std::vector<CellRef>> group_key_columns_at(const std::vector<CellRef>& inputs,
                                                        std::span<const GroupKey> keys,
                                                        std::span<const uint64_t> rows) {
    std::vector<CellRef> out;
    if (keys.empty()) return out;
    std::vector<CellRef> gathered = DV_TRY(collect_input_columns(inputs, keys, rows));
    for (const GroupKey& k : keys) out.push_back(DV_TRY(prog_eval(k.second, gathered)));
    return out;
}

void finish_accs_into(std::vector<CellRef>& out, std::vector<Acc>& accs, std::span<const AggSpec> aggs) {
    std::vector<ColumnBuilder> bs;
    bs.reserve(aggs.size());
    for (const AggSpec& a : aggs) bs.push_back(builder_for_kind(a.kind));
    const uint64_t na = aggs.size();
    if (na) {
        for (uint64_t i = 0; i < accs.size(); ++i) {
            OptVal v = std::move(accs[i]).finish();
            if (v) builder_push_val(bs[i % na], *v);
            else builder_push_null(bs[i % na]);
        }
    }
    accs.clear();
    finish_builders_into(out, std::move(bs));
}

bool group_table_partitioned(uint64_t workers, uint64_t rows) { return workers >= 2 && rows >= PARALLEL_MIN_ROWS; }

Result<std::vector<CellRef>> group_table(const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                         std::span<const AggSpec> aggs, QueryCtx& ctx, uint64_t stage,
                                         uint64_t stages) {
    auto conv = [](const KernelError& e) { return e.to_engine(); };
    std::vector<CellRef> probe = probe_columns(columns);
    std::vector<const Program*> kp, ap;
    for (const GroupKey& k : keys) kp.push_back(&k.second);
    for (const AggSpec& a : aggs) ap.push_back(&a.input);
    auto key_kinds = probe_kinds(kp, probe);
    if (!key_kinds) return fail(conv(key_kinds.error()));
    auto input_kinds = probe_kinds(ap, probe);
    if (!input_kinds) return fail(conv(input_kinds.error()));

    ChunkedTable chunked = align_column_blocks(columns);
    ctx.start_phase(stage, stages, chunked.empty() ? 0 : chunked[0].size());

    // Large tables on several workers take the partitioned driver; elsewhere
    // the serial driver runs under a group cap from the budget. Whichever
    // driver outgrows the budget hands over to the spilling driver under that
    // cap, so the answer never depends on the worker count.
    const uint64_t budget = query_memory_budget(ctx);
    const uint64_t workers = effective_workers();
    const uint64_t n_rows = columns.empty() ? 0 : columns[0]->lanes;
    const uint64_t limit = std::max<uint64_t>(budget / serial_group_bytes(keys.size(), aggs.size()), 1);
    if (group_table_partitioned(workers, n_rows)) {
        Result<std::vector<CellRef>> out = [&] {
            MemBudget shared(budget);
            return group_by_partitioned(columns, chunked, keys, aggs, *input_kinds, workers, ctx, *key_kinds,
                                        &shared);
        }();
        if (out || out.error().variant() != EngineError::Variant::Memory) return out;
        return group_by_spilling(columns, keys, aggs, *key_kinds, *input_kinds, limit, ctx, native_spill_io(),
                                 workers);
    }
    // Fixed-size states group in a row table (as the streaming sinks do),
    // under the same cap and with the same groups in the same order.
    std::unique_ptr<RowGrouper> rows;
    if (RowGrouper::suits(chunked, keys, *key_kinds))
        rows = RowGrouper::make(keys, *key_kinds, aggs, *input_kinds, limit, budget, n_rows);
    if (rows) {
        if (!DV_TRY(rows->add(chunked, ctx))) {
            rows.reset();
            return group_by_spilling(columns, keys, aggs, *key_kinds, *input_kinds, limit, ctx, native_spill_io(),
                                     workers);
        }
        return rows->finish();
    }
    auto outcome = group_by_serial(chunked, keys, aggs, *input_kinds, limit, 0, ctx, budget);
    if (!outcome) return fail(conv(outcome.error()));
    // Past the group cap the spilling driver starts over with the same cap,
    // one hash partition of the groups in memory at a time.
    if (std::holds_alternative<OverBudget>(*outcome))
        return group_by_spilling(columns, keys, aggs, *key_kinds, *input_kinds, limit, ctx, native_spill_io(),
                                 workers);
    SerialGroups& groups = std::get<SerialGroups>(*outcome);

    std::vector<CellRef> out;
    if (groups.groups > 0) {
        auto k = group_key_columns_at(columns, keys, groups.first_rows);
        if (!k) return fail(conv(k.error()));
        out = std::move(*k);
    } else {
        for (const GroupKey& k : keys) {
            auto c = prog_eval(k.second, probe);
            if (!c) return fail(conv(c.error()));
            auto none = take(*c, std::span<const uint64_t>());
            if (!none) return fail(conv(none.error()));
            out.push_back(std::move(*none));
        }
    }
    finish_accs_into(out, groups.accs.accs, aggs);
    return out;
}

// ---- row-table accumulation over blocks ----

std::vector<DecodedKey> decode_key_columns(const std::vector<CellRef>& keys) {
    std::vector<DecodedKey> out;
    out.reserve(keys.size());
    for (const CellRef& c : keys) {
        switch (c->kind_enum()) {
            case Kind::Float: {
                auto l = vector_into_float(c.get());
                out.push_back({DecodedKey::Float{std::move(l.values), std::move(l.validity)}});
                break;
            }
            case Kind::Bool: {
                auto l = vector_into_bool(c.get());
                out.push_back({DecodedKey::Bool{std::move(l.values), std::move(l.validity)}});
                break;
            }
            case Kind::Str: out.push_back({DecodedKey::Str{build_str_views(c)}}); break;
            default: {
                auto l = vector_into_int(c.get());
                out.push_back({DecodedKey::Int{std::move(l.values), std::move(l.validity)}});
            }
        }
    }
    return out;
}

void rowtable_prefetch(const RowTable& t, std::span<const uint64_t> hashes, uint64_t i) {
    // The index slot of a row some way ahead, and the stored row that a
    // nearer row's slot points to, so the probe of row i finds both cached.
    constexpr uint64_t AHEAD = 16;
    const uint64_t mask = t.index.size() - 1;
    if (i + AHEAD < hashes.size()) __builtin_prefetch(t.index.data() + ((hashes[i + AHEAD] >> 16) & mask));
    if (i + AHEAD / 2 < hashes.size()) {
        const uint64_t e = t.index[(hashes[i + AHEAD / 2] >> 16) & mask];
        if (e) __builtin_prefetch(t.row(e & ROW_HANDLE_MASK));
    }
}

namespace {

// Every lane of narrowed ints (past `mask`, when given, its valid lanes
// only) handed to `on(lane, value)` in lane order.
template <class On>
void narrow_rows_as(const uint8_t* mask, uint64_t m, auto value, On&& on) {
    if (mask) {
        for (uint64_t i = 0; i < m; ++i)
            if (mask_lane(mask, i)) on(i, value(i));
    } else {
        for (uint64_t i = 0; i < m; ++i) on(i, value(i));
    }
}
template <class On>
void narrow_rows(const NarrowInts& n, NarrowWidth w, const uint8_t* mask, uint64_t m, On&& on) {
    const uint64_t base = uint64_t(n.base);
    switch (w) {
        case NarrowWidth::U8:
            return narrow_rows_as(mask, m, [&](uint64_t i) { return int64_t(base + n.codes8[i]); }, on);
        case NarrowWidth::U16:
            return narrow_rows_as(mask, m, [&](uint64_t i) { return int64_t(base + n.codes16[i]); }, on);
        case NarrowWidth::U32:
            return narrow_rows_as(mask, m, [&](uint64_t i) { return int64_t(base + n.codes32[i]); }, on);
        default: return narrow_rows_as(mask, m, [&](uint64_t i) { return n.values64[i]; }, on);
    }
}

// One integer aggregate input into the rows: For cells from their codes,
// every other leaf narrowed first.
void accumulate_int_rows(RowTable& t, uint64_t slot, const CellRef& col, std::span<const uint64_t> handles) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    NarrowInts narrow;
    std::vector<uint8_t> mask;
    const uint64_t rows = handles.size();
    for (const Leaf& leaf : leaves) {
        const uint64_t start = leaf.offset;
        if (start >= rows) continue;
        const uint64_t m = std::min<uint64_t>(leaf.lanes, rows - start);
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::For) {
            const Cell* c = leaf.cell();
            if (c->payload_len < FOR_HEADER)
                stop("range end index 16 out of range for slice of length " + std::to_string(c->payload_len));
            ForView h = for_view(c);
            const uint8_t* bm = block_mask(c);
            const uint64_t* hrows = handles.data() + start;
            uint64_t lane = 0;
            if (h.width == 0) {
                for (; lane < m; ++lane) {
                    if (bm && !mask_lane(bm, lane)) continue;
                    rowtable_update_i64(t, hrows[lane], slot, int64_t(h.base));
                }
                continue;
            }
            if (bm) {
                RowAggMaskedState st{{&t, slot}, bm, MASK_BYTES, hrows, m};
                Sym8WalkEnv<RowAggMaskedState> env{&st, &lane, &h.base};
                unpack_each_row_agg_masked(h.codes, h.codes_len, h.width, m, env);
            } else {
                RowAggState st{{&t, slot}, hrows, m};
                Sym8WalkEnv<RowAggState> env{&st, &lane, &h.base};
                unpack_each_row_agg(h.codes, h.codes_len, h.width, m, env);
            }
            continue;
        }
        auto [w, masked] = leaf_into_int_narrow(leaf, m, narrow, mask);
        const uint64_t* hrows = handles.data() + start;
        const uint8_t* lanes_mask = masked ? mask.data() : nullptr;
        // A sum adds into its slot straight, the slot's kind and the codes'
        // width settled once for the leaf rather than once a row.
        if (const SlotDesc& d = t.layout.slots.at(slot); d.kind == SlotKind::SumInt) {
            const uint64_t off = d.offset;
            narrow_rows(narrow, w, lanes_mask, m, [&](uint64_t i, int64_t v) {
                uint8_t* p = t.row(hrows[i]) + off;
                uint64_t s;
                std::memcpy(&s, p, 8);
                s += uint64_t(v);
                std::memcpy(p, &s, 8);
            });
        } else {
            narrow_rows(narrow, w, lanes_mask, m,
                        [&](uint64_t i, int64_t v) { rowtable_update_i64(t, hrows[i], slot, v); });
        }
    }
}

struct CountVisitor {
    RowTable* t;
    uint64_t slot;
    const uint64_t* rows;
    uint64_t rows_len;
    void on_str(uint64_t lane, const uint8_t*, uint32_t) {
        if (lane >= rows_len) stop_index(rows_len, lane);
        rowtable_count_one(*t, rows[lane], slot);
    }
    void on_null(uint64_t) {}
};

void count_str_rows(RowTable& t, uint64_t slot, const CellRef& col, std::span<const uint64_t> handles) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        if (leaf.offset >= handles.size()) continue;
        const uint64_t* hrows = handles.data() + leaf.offset;
        const uint64_t len = handles.size() - leaf.offset;
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            RowCountSym8State st{{}, {&t, slot}, hrows, len};
            run_sym8for_walk(leaf.cell(), st, &unpack_each_row_agg_sym8, &row_count_sym8_value);
            continue;
        }
        CountVisitor vis{&t, slot, hrows, len};
        leaf_str_visit(leaf, leaf.lanes, mask, vis);
    }
}

}  // namespace

namespace {

// The per-block working lists of a row-table grouping.
struct ViewMemo {
    uint64_t w[2] = {0, 0};
    uint64_t handle = 0;  // 0: empty
};
// An int key's rows over a window of values: the handle of the row of each
// value from `lo` on, 0 for none. The values seen so far lie in
// [seen_lo, seen_hi]; the slots past them are room to grow into.
struct ValueMemo {
    int64_t lo = 0;
    int64_t seen_lo = 0, seen_hi = 0;
    std::vector<uint64_t> slots;
    bool off = false;  // the key's values spread past the window
};
struct RowBlockLists {
    std::vector<ViewMemo> view_memo;
    std::vector<uint16_t> view_memo_used;  // the entries a block filled
    ValueMemo value_memo;
    std::vector<uint8_t> keybuf;
    std::vector<uint64_t> hashes;
    std::vector<uint64_t> handles;
    std::vector<CellRef> key_cells;
};

// One row's key packed by `pack(key, hash)` into the zeroed buffer `key`,
// then found in the table or inserted: the probe every row takes when its
// block does not find it through a memo.
template <class Pack>
uint64_t probe_one_row(RowTable& t, std::vector<uint8_t>& key, Pack&& pack) {
    std::fill(key.begin(), key.end(), 0);
    uint64_t h = 0;
    pack(key.data(), h);
    const uint64_t handle = rowtable_find_or_insert(t, row_hash_finish(h), key.data());
    rowtable_grow_if_full(t);
    return handle;
}

// Index slots, and rows, of a table small enough to stay in cache.
inline constexpr uint64_t ROWTABLE_NEAR_SLOTS = 4096;
inline constexpr uint64_t ROWTABLE_NEAR_ROWS = 8192;
// Groups a table may hold for its rows to be found through a block's views.
inline constexpr uint64_t VIEW_MEMO_GROUPS = 512;
inline constexpr uint64_t VIEW_MEMO_BITS = 10;

// One text key over a table of few groups: each row's handle is found
// through a small memo of the block's views (a view's 16 bytes name its text
// for as long as the block lives), so only the first row of each text in the
// block is packed, hashed and probed, exactly as every row is otherwise: the
// rows, their order and their hashes are the same. False when the block does
// not take this path.
bool few_groups_by_view(RowTable& t, const std::vector<DecodedKey>& dk, uint64_t rows, RowBlockLists& lists) {
    if (dk.size() != 1 || t.rows > VIEW_MEMO_GROUPS) return false;
    const auto* str = std::get_if<DecodedKey::Str>(&dk[0].v);
    if (!str || str->views.views.size() < rows || str->views.validity.size() < rows) return false;
    const RowLayout& layout = t.layout;
    const uint64_t kb = layout.key_bytes;
    const uint64_t at = layout.keys[0].offset - 8;
    // The memo names views of the last block only: the entries it filled
    // are emptied, not the whole memo.
    std::vector<ViewMemo>& memo = lists.view_memo;
    std::vector<uint16_t>& used = lists.view_memo_used;
    if (memo.empty()) memo.resize(uint64_t(1) << VIEW_MEMO_BITS);
    for (const uint16_t e : used) memo[e].handle = 0;
    used.clear();
    std::vector<uint8_t>& key = lists.keybuf;
    key.assign(kb, 0);
    const View* views = str->views.views.data();
    const uint8_t* valid = str->views.validity.data();
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t w[2];
        std::memcpy(w, &views[i], 16);
        ViewMemo* m = nullptr;
        if (valid[i]) {
            m = &memo[((w[0] * 0x9e3779b97f4a7c15ull) ^ (w[1] * 0xc2b2ae3d27d4eb4full)) >> (64 - VIEW_MEMO_BITS)];
            if (m->handle != 0 && m->w[0] == w[0] && m->w[1] == w[1]) {
                lists.handles[i] = m->handle;
                continue;
            }
        }
        const uint64_t handle = probe_one_row(t, key, [&](uint8_t* k, uint64_t& h) {
            if (valid[i]) {
                std::memcpy(k + at, &views[i], 16);
                k[at + 16] = 1;
                const std::string_view sv = views[i].bytes();
                h = row_mix_bytes(row_mix(h, 1), reinterpret_cast<const uint8_t*>(sv.data()), sv.size());
            } else {
                h = row_mix(h, 0);
            }
        });
        lists.handles[i] = handle;
        if (m) {
            if (m->handle == 0) used.push_back(uint16_t(m - memo.data()));
            *m = ViewMemo{{w[0], w[1]}, handle};
        }
    }
    return true;
}

// Values an int key's memo may span.
inline constexpr uint64_t VALUE_MEMO_SLOTS = uint64_t(1) << 17;

// One int key whose values keep within a window of VALUE_MEMO_SLOTS: each
// row's handle is found in a memo indexed by the value, kept with the table
// from block to block, so only the first row of each value is packed, hashed
// and probed, exactly as every row is otherwise (null keys always are): the
// rows, their order and their hashes are the same. False when the block does
// not take this path; once the values spread past the window, none does.
bool int_key_by_value(RowTable& t, const std::vector<DecodedKey>& dk, uint64_t rows, RowBlockLists& lists) {
    ValueMemo& m = lists.value_memo;
    if (dk.size() != 1 || m.off) return false;
    const auto* ik = std::get_if<DecodedKey::Int>(&dk[0].v);
    if (!ik || ik->values.size() < rows || ik->validity.size() < rows) return false;
    const int64_t* values = ik->values.data();
    const uint8_t* valid = ik->validity.data();
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (uint64_t i = 0; i < rows; ++i)
        if (valid[i]) lo = std::min(lo, values[i]), hi = std::max(hi, values[i]);
    if (lo > hi) return false;
    const bool grew_down = !m.slots.empty() && lo < m.seen_lo;
    if (!m.slots.empty()) lo = std::min(lo, m.seen_lo), hi = std::max(hi, m.seen_hi);
    // The window bounds the values seen, not the room the memo took to grow
    // into: room taken on one side never turns the memo off when the values
    // later spread on the other.
    if (__int128(hi) - __int128(lo) >= __int128(VALUE_MEMO_SLOTS)) {
        m.off = true;
        m.slots = {};
        return false;
    }
    m.seen_lo = lo, m.seen_hi = hi;
    const __int128 top = __int128(m.lo) + __int128(m.slots.size()) - 1;
    if (m.slots.empty() || __int128(lo) < __int128(m.lo) || __int128(hi) > top) {
        // A memo that widens at least doubles (within the window), its room
        // on the side its values grew past: values drifting a little per
        // block copy it a few times, not once a block.
        const uint64_t need = uint64_t(hi) - uint64_t(lo) + 1;
        const uint64_t size = m.slots.empty() ? need : std::max(need, std::min(2 * m.slots.size(), VALUE_MEMO_SLOTS));
        const __int128 room = __int128(size - need);
        __int128 from = grew_down ? __int128(lo) - room : __int128(lo);
        from = std::clamp<__int128>(from, __int128(INT64_MIN), __int128(INT64_MAX) - __int128(size) + 1);
        std::vector<uint64_t> wider(size, 0);
        // Every filled slot holds a value seen, inside the new extent.
        if (!m.slots.empty()) {
            const __int128 a = std::max<__int128>(from, m.lo), b = std::min<__int128>(from + size - 1, top);
            if (a <= b)
                std::copy(m.slots.begin() + uint64_t(a - __int128(m.lo)), m.slots.begin() + uint64_t(b - __int128(m.lo)) + 1,
                          wider.begin() + uint64_t(a - from));
        }
        m.slots = std::move(wider);
        m.lo = int64_t(from);
    }
    lo = m.lo;
    const uint64_t kb = t.layout.key_bytes;
    const uint64_t at = t.layout.keys[0].offset - 8;
    std::vector<uint8_t>& key = lists.keybuf;
    key.assign(kb, 0);
    uint64_t* slots = m.slots.data();
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t* slot = valid[i] ? slots + (uint64_t(values[i]) - uint64_t(lo)) : nullptr;
        if (slot && *slot) {
            lists.handles[i] = *slot;
            continue;
        }
        const uint64_t handle = probe_one_row(
            t, key, [&](uint8_t* k, uint64_t& h) { key_fixed(k + at, h, valid[i] ? values[i] : 0, valid[i]); });
        lists.handles[i] = handle;
        if (slot) *slot = handle;
    }
    return true;
}

// One block's rows into the table: key bytes and row hashes column by column
// (one loop per key kind), one probe per row, then every aggregate's input
// folded into the rows found.
Result<void> rowtable_accumulate_block(RowTable& t, std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                                       const std::vector<CellRef>& block, uint64_t rows, RowBlockLists& lists) {
    const RowLayout& layout = t.layout;
    const uint64_t kb = layout.key_bytes;
    std::vector<uint8_t>& keybuf = lists.keybuf;
    std::vector<uint64_t>& hashes = lists.hashes;
    std::vector<uint64_t>& handles = lists.handles;
    std::vector<CellRef>& key_cells = lists.key_cells;
    key_cells.resize(keys.size());
    auto conv = [](const KernelError& e) { return fail(e.to_engine()); };
    for (uint64_t j = 0; j < keys.size(); ++j) {
        auto kc = prog_eval(keys[j].second, block);
        if (!kc) return conv(kc.error());
        if ((*kc)->lanes < rows) stop("a group key has one value per row");
        key_cells[j] = std::move(*kc);
    }
    std::vector<DecodedKey> dk = decode_key_columns(key_cells);
    handles.resize(rows);
    if (few_groups_by_view(t, dk, rows, lists) || int_key_by_value(t, dk, rows, lists)) {
        // Rows found through a memo were not touched on the way: a table past
        // the cache has the block's rows fetched at once, so the updates
        // below find them near rather than waiting on each in turn.
        if (t.rows > ROWTABLE_NEAR_ROWS) {
            const uint64_t last = layout.row_width - 1;
            for (uint64_t i = 0; i < rows; ++i) {
                const uint8_t* r = t.row(handles[i]);
                __builtin_prefetch(r, 1);
                __builtin_prefetch(r + last, 1);
            }
        }
    } else {
        keybuf.assign(rows * kb, 0);
        hashes.assign(rows, 0);
        for (uint64_t j = 0; j < dk.size(); ++j)
            pack_decoded_key(dk[j], keybuf.data() + (layout.keys[j].offset - 8), kb, rows, hashes.data());
        for (uint64_t& h : hashes) h = row_hash_finish(h);
        // A table whose index is cache-resident gains nothing from prefetches.
        const bool far = t.index.size() > ROWTABLE_NEAR_SLOTS;
        for (uint64_t i = 0; i < rows; ++i) {
            if (far) rowtable_prefetch(t, hashes, i);
            handles[i] = rowtable_find_or_insert(t, hashes[i], keybuf.data() + i * kb);
            rowtable_grow_if_full(t);
        }
    }
    dk.clear();
    for (uint64_t a = 0; a < aggs.size(); ++a) {
        const AggSpec& s = aggs[a];
        auto col = prog_eval(s.input, block);
        if (!col) return conv(col.error());
        if (s.second) {
            auto col2 = prog_eval(*s.second, block);
            if (!col2) return conv(col2.error());
            auto x = cast_kernel(*col, uint8_t(Kind::Float));
            auto y = cast_kernel(*col2, uint8_t(Kind::Float));
            if (!x) return conv(x.error());
            if (!y) return conv(y.error());
            auto xs = vector_into_float(x->get()), ys = vector_into_float(y->get());
            const uint64_t n = std::min<uint64_t>({rows, xs.values.size(), ys.values.size()});
            for (uint64_t r = 0; r < n; ++r)
                if (xs.validity[r] && ys.validity[r]) rowtable_update_pair(t, handles[r], a, xs.values[r], ys.values[r]);
            continue;
        }
        const CellRef& c = *col;
        switch (c->kind_enum()) {
            case Kind::Bool: {
                auto l = vector_into_bool(c.get());
                for (uint64_t r = 0; r < std::min<uint64_t>(rows, l.values.size()); ++r)
                    if (l.validity[r]) rowtable_update_bool(t, handles[r], a, l.values[r]);
                break;
            }
            case Kind::Float: {
                auto l = vector_into_float(c.get());
                const uint64_t n = std::min<uint64_t>({rows, l.values.size(), l.validity.size()});
                if (std::find(l.validity.begin(), l.validity.begin() + n, 0) == l.validity.begin() + n) {
                    for (uint64_t r = 0; r < n; ++r) rowtable_update_f64(t, handles[r], a, l.values[r]);
                } else {
                    for (uint64_t r = 0; r < n; ++r)
                        if (l.validity[r]) rowtable_update_f64(t, handles[r], a, l.values[r]);
                }
                break;
            }
            case Kind::Str: {
                const SlotKind sk = layout.slots.at(a).kind;
                if (is_text_slot(sk)) {
                    StrViews v = build_str_views(c);
                    for (uint64_t r = 0; r < std::min<uint64_t>(rows, v.views.size()); ++r)
                        if (v.validity[r]) rowtable_update_str(t, handles[r], a, v.views[r]);
                } else {
                    if (sk != SlotKind::Count)
                        stop("internal error: entered unreachable code: aggregate input kind is fixed by the descriptor");
                    count_str_rows(t, a, c, handles);
                }
                break;
            }
            case Kind::Table: stop("internal error: entered unreachable code: table columns never feed aggregates");
            default: accumulate_int_rows(t, a, c, handles);
        }
    }
    return {};
}

}  // namespace

struct RowGrouper::State {
    std::span<const GroupKey> keys;
    std::span<const AggSpec> aggs;
    uint64_t max_groups;
    uint64_t budget;
    uint64_t per_group;
    RowTable table;
    RowBlockLists lists;
    std::vector<CellRef> block;
    uint64_t top = 0;  // the largest row handle seen by a call given `firsts`
};

RowGrouper::RowGrouper(std::unique_ptr<State> s) : s_(std::move(s)) {}
RowGrouper::~RowGrouper() = default;

std::unique_ptr<RowGrouper> RowGrouper::make(std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                             std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                             uint64_t max_groups, uint64_t budget, uint64_t expected_rows) {
    if (key_kinds.size() != keys.size() || input_kinds.size() < aggs.size()) return nullptr;
    std::optional<RowLayout> layout = row_layout_for_keys(key_kinds, aggs, input_kinds);
    if (!layout) return nullptr;
    // The states the serial driver's accumulators hold without heap bytes:
    // the cap then counts groups alone on both.
    for (const SlotDesc& d : layout->slots)
        if (uint8_t(d.kind) < uint8_t(SlotKind::Count) || is_text_slot(d.kind)) return nullptr;
    const uint64_t per_group = serial_group_bytes(keys.size(), aggs.size());
    const uint64_t expected = std::min<uint64_t>(expected_rows / 8, 8192);
    RowTable table = rowtable_new(std::move(*layout), std::max<uint64_t>(expected, 1024));
    return std::unique_ptr<RowGrouper>(new RowGrouper(std::make_unique<State>(
        State{keys, aggs, max_groups, budget, per_group, std::move(table), {}, {}, 0})));
}

bool RowGrouper::suits(const ChunkedTable& input, std::span<const GroupKey> keys, std::span<const Kind> key_kinds) {
    if (std::find(key_kinds.begin(), key_kinds.end(), Kind::Str) == key_kinds.end()) return true;
    const uint64_t n_blocks = input.empty() ? 0 : input[0].size();
    std::vector<CellRef> block(input.size());
    for (uint64_t b = 0; b < n_blocks; ++b) {
        for (uint64_t c = 0; c < input.size(); ++c) block[c] = input[c].at(b);
        if (block.empty() || block[0]->lanes == 0) continue;
        for (uint64_t j = 0; j < keys.size() && j < key_kinds.size(); ++j) {
            if (key_kinds[j] != Kind::Str) continue;
            auto c = prog_eval(keys[j].second, block);
            if (!c || few_texts(*c)) return false;
        }
        return true;
    }
    return true;
}

uint64_t RowGrouper::groups() const { return s_->table.rows; }

bool RowGrouper::values_memoised() const {
    const ValueMemo& m = s_->lists.value_memo;
    return !m.off && !m.slots.empty();
}

Result<bool> RowGrouper::add(const ChunkedTable& input, QueryCtx& ctx, std::vector<uint64_t>* firsts) {
    State& s = *s_;
    const uint64_t n_blocks = input.empty() ? 0 : input[0].size();
    s.block.resize(input.size());
    uint64_t rows_before = 0;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t rows = aligned_block(input, b, s.block, ctx);
        if (rows == 0) continue;
        DV_TRY_VOID(rowtable_accumulate_block(s.table, s.keys, s.aggs, s.block, rows, s.lists));
        // Rows are appended in order of first appearance, so a handle past
        // every one seen before is a new group's first row.
        if (firsts)
            for (uint64_t i = 0; i < rows; ++i)
                if (const uint64_t h = s.lists.handles[i]; h > s.top) firsts->push_back(rows_before + i), s.top = h;
        rows_before += rows;
        // The serial driver's tests, on the groups after the block: past the
        // cap, past 32-bit group numbers, or past the budget at its bytes a group.
        const uint64_t g = s.table.rows;
        if (g > s.max_groups || g > 0xffffffffull || s.table.over_budget()) return false;
        if (s.budget != ~uint64_t(0) && g > 1 && g * s.per_group > s.budget) return false;
        ctx.add_rows(rows);
        ctx.add_blocks(1);
    }
    for (CellRef& c : s.block) c = CellRef();
    return true;
}

std::vector<CellRef> RowGrouper::finish() {
    State& s = *s_;
    std::vector<CellRef> out;
    rowtable_emit_key_columns(out, s.table);
    for (CellRef& c : rowtable_emit_agg_columns(s.table, s.aggs)) out.push_back(std::move(c));
    return out;
}

Result<RowTable> rowtable_accumulate_blocks(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                            std::span<const AggSpec> aggs, const RowLayout& layout, QueryCtx& ctx,
                                            MemBudget* budget) {
    RowTable t = rowtable_new(layout, 2048, budget);
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    std::vector<CellRef> block(blocks.size());
    RowBlockLists lists;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t rows = aligned_block(blocks, b, block, ctx);
        if (rows == 0) continue;
        DV_TRY_VOID(rowtable_accumulate_block(t, keys, aggs, block, rows, lists));
        if (t.over_budget()) return fail(EngineError::memory());
        ctx.add_rows(rows);
        ctx.add_blocks(1);
    }
    return t;
}

}  // namespace dravik
