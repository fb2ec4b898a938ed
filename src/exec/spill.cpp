// Spill directory creation, naming, removal, the sort-run reader and the
// spilling group-by.
#include "exec/spill.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode/decode.h"
#include "exec/eval_column.h"
#include "exec/group.h"
#include "exec/keys.h"
#include "exec/map_stage.h"
#include "exec/mapops.h"
#include "exec/rowtable.h"
#include "io/native/append.h"
#include "io/native/fileio.h"
#include "io/native/reader.h"
#include "io/native/writer.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "runtime/host.h"

namespace dravik {

std::string spill_base_dir() {
    HostResources& host = host_resources();
    {
        auto guard = host.spill_dir_lock.lock();
        if (host.spill_dir) return *host.spill_dir;
    }
    const char* t = getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

Result<std::string> spill_dir(std::string_view tag) {
    const uint64_t n = host_resources().spill_counter.fetch_add(1, std::memory_order_relaxed);
    std::string path = spill_base_dir();
    if (path.empty() || path.back() != '/') path += '/';
    path += SPILL_DIR_PREFIX;
    path += std::to_string(getpid());
    path += '-';
    path += tag;
    path += '-';
    path += std::to_string(n);
    path += "-XXXXXX";
    // mkdtemp makes a new directory of mode 0700 under a name nobody chose in
    // advance; an existing directory is never taken over.
    if (mkdtemp(path.data()) == nullptr) return fail(EngineError::io_os(errno));
    return path;
}

std::string spill_run_path(std::string_view dir, uint64_t run) {
    char name[32];
    std::snprintf(name, sizeof name, "run-%04llu", static_cast<unsigned long long>(run));
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);  // a link is removed itself, never what it points at
    return 0;
}
}  // namespace

void spill_dir_remove(const std::string& dir) {
    if (dir.empty()) return;
    // Cells still held elsewhere keep their mappings; the caches let go of them.
    native_caches_forget_dir(dir);
    (void)nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const SpillRunIo& native_spill_io() {
    static const SpillRunIo io{
        [](const std::string& path, const CellRef& table) -> Result<void> {
            ScratchWriteScope scratch;
            return write_table_dir(table.get(), path);
        },
        [](const std::string& path, const CellRef& table) -> Result<void> {
            ScratchWriteScope scratch;
            return append_native_table(path, table.get());
        },
        [](const std::string& path) -> Result<CellRef> { return read_native_table(path); }};
    return io;
}

Result<SpillDir> SpillDir::create(std::string_view tag) { return SpillDir(DV_TRY(spill_dir(tag))); }

Result<SpillRunReader> spill_run_reader(const CellRef& run_table, uint64_t key_count) {
    SpillRunReader r;
    for (uint64_t i = 0; i < key_count; ++i) {
        std::string name = std::string(SORT_RUN_KEY_PREFIX) + std::to_string(i);
        Cell* c = table_column(run_table.get(), name);
        if (!c) return fail(EngineError::format("spill run missing key"));
        r.key_blocks.push_back(compact_column(CellRef::retain(c)));
    }
    Cell* idx = table_column(run_table.get(), SORT_RUN_ROW_INDEX);
    if (!idx) return fail(EngineError::format("spill run missing index"));
    r.index_blocks = compact_column(CellRef::retain(idx));
    r.total = idx->lanes;
    spill_run_load_block(r);
    return r;
}

void spill_run_load_block(SpillRunReader& r) {
    r.keys.clear();
    r.rows.clear();
    if (r.block >= r.index_blocks.size()) {
        r.block_size = 0;
        r.words.clear();
        r.valid.clear();
        return;
    }
    r.words.resize(r.key_blocks.size());
    r.valid.resize(r.key_blocks.size());
    for (size_t k = 0; k < r.key_blocks.size(); ++k) {
        const auto& blocks = r.key_blocks[k];
        if (r.block >= blocks.size())
            stop_index(blocks.size(), r.block);
        const CellRef& b = blocks[r.block];
        r.keys.push_back(sort_key_encode(b));
        r.words[k].clear();
        r.valid[k].clear();
        switch (kind_from_byte(b->kind)) {
            case Kind::Str:
            case Kind::Table: break;
            case Kind::Float: {
                Lanes<double> l = vector_into_float(b.get());
                r.words[k].resize(l.values.size());
                for (size_t i = 0; i < l.values.size(); ++i) {
                    const int64_t x = std::bit_cast<int64_t>(l.values[i]);
                    r.words[k][i] = x ^ int64_t(uint64_t(x >> 63) >> 1);
                }
                r.valid[k] = std::move(l.validity);
                break;
            }
            case Kind::Bool: {
                Lanes<uint8_t> l = vector_into_bool(b.get());
                r.words[k].assign(l.values.begin(), l.values.end());
                r.valid[k] = std::move(l.validity);
                break;
            }
            default: {
                Lanes<int64_t> l = vector_into_int(b.get());
                r.words[k] = std::move(l.values);
                r.valid[k] = std::move(l.validity);
                break;
            }
        }
    }
    const Cell* b = r.index_blocks[r.block].get();
    r.rows = vector_into_int(b).values;
    r.position = 0;
    r.block_size = b->lanes;
}

// ---- Spilling group-by ----

uint64_t siphash13(std::span<const uint8_t> bytes) {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        std::memcpy(&m, bytes.data() + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t b = uint64_t(n) << 56;
    for (size_t j = 0; i + j < n; ++j) b |= uint64_t(bytes[i + j]) << (8 * j);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

namespace {

void put64(std::vector<uint8_t>& s, uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    s.insert(s.end(), b, b + 8);
}

}  // namespace

void append_key_val_message(std::vector<uint8_t>& s, const KeyVal& v) {
    put64(s, v.index());
    switch (v.index()) {
        case 0: put64(s, uint64_t(std::get<0>(v))); break;
        case 1: put64(s, std::bit_cast<uint64_t>(std::get<1>(v))); break;
        case 2: s.push_back(std::get<2>(v) ? 1 : 0); break;
        case 3: {
            const std::string& t = std::get<3>(v);
            s.insert(s.end(), t.begin(), t.end());
            s.push_back(0xff);
            break;
        }
        default: break;
    }
}

uint64_t group_spill_partition(std::span<const KeyVal> key) {
    std::vector<uint8_t> s;
    s.reserve(16 + 17 * key.size());
    put64(s, 0);
    put64(s, key.size());
    for (const KeyVal& v : key) append_key_val_message(s, v);
    return siphash13(s) % GROUP_SPILL_PARTITIONS;
}

namespace {

// The decoded lanes of one evaluated key column of a block, for the
// partition hash.
using KeyLanes = KindLanes;

KeyLanes key_lanes(const CellRef& column) {
    if (kind_from_byte(column->kind) == Kind::Table) stop_unreachable("table columns never appear as group keys");
    return vector_into_kind_lanes(column.get());
}

// The partition hash message of row r, the same bytes group_spill_partition
// hashes for the row's key values.
void append_row_message(std::vector<uint8_t>& s, const KeyLanes& k, uint64_t r) {
    if (!k.validity()[r]) return put64(s, 4);
    switch (k.kind) {
        case Kind::Float:
            put64(s, 1);
            put64(s, std::bit_cast<uint64_t>(k.floats.values[r]));
            break;
        case Kind::Bool:
            put64(s, 2);
            s.push_back(k.bools.values[r] != 0 ? 1 : 0);
            break;
        case Kind::Str: {
            put64(s, 3);
            const std::string& t = k.strs.values[r];
            s.insert(s.end(), t.begin(), t.end());
            s.push_back(0xff);
            break;
        }
        default:
            put64(s, 0);
            put64(s, uint64_t(k.ints.values[r]));
            break;
    }
}

}  // namespace

void spill_row_hashes(std::span<const CellRef> keys, uint64_t rows, bool counted, std::vector<uint64_t>& hashes) {
    std::vector<KeyLanes> lanes;
    lanes.reserve(keys.size());
    for (const CellRef& k : keys) {
        if (k->lanes < rows) stop("a spill key has one value per row");
        lanes.push_back(key_lanes(k));
    }
    std::vector<uint8_t> message;
    hashes.resize(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        message.clear();
        if (counted) {
            put64(message, 0);
            put64(message, keys.size());
        }
        for (const KeyLanes& k : lanes) append_row_message(message, k, r);
        hashes[r] = siphash13(message);
    }
}

namespace {

// One partition's rows not yet written: per key and value column the pieces
// taken from the input blocks, in input order.
struct SpillPartition {
    std::string path;
    std::vector<std::vector<CellRef>> pieces;  // keys, then value columns
    uint64_t buffered = 0;
    uint64_t total = 0;
    bool written = false;
};

Result<void> group_spill_flush(SpillPartition& p, const std::vector<std::string>& names, const SpillRunIo& io) {
    if (p.buffered == 0) return {};
    std::vector<CellRef> cols;
    cols.reserve(p.pieces.size());
    for (std::vector<CellRef>& pieces : p.pieces) {
        std::vector<CellRef> taken = std::exchange(pieces, {});
        if (taken.size() == 1) {
            cols.push_back(std::move(taken[0]));
            continue;
        }
        auto joined = kernels::concat(std::move(taken));
        if (!joined) return fail(joined.error().to_engine());
        cols.push_back(std::move(*joined));
    }
    CellRef table = DV_TRY_K(table_from_columns(names, std::move(cols)));
    if (!p.written) {
        DV_TRY_VOID(io.write(p.path, table));
        p.written = true;
    } else {
        DV_TRY_VOID(io.append(p.path, table));
    }
    p.buffered = 0;
    return {};
}

struct OutputList {
    Kind kind;
    std::vector<CellRef> blocks;
    uint64_t rows = 0;
    bool nulls = false;
    void append(const CellRef& column) {
        for (CellRef& b : compact_column(column)) {
            rows += b->lanes;
            nulls |= b->has(attrs::HAS_NULLS);
            blocks.push_back(std::move(b));
        }
    }
    CellRef finish() && {
        if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
        if (blocks.size() == 1) return std::move(blocks[0]);
        return directory_cell(kind, std::move(blocks), rows, nulls);
    }
};

Program column_program(uint64_t index) {
    Program p;
    p.instrs.push_back(Instr(Instr::Col{0, index}));
    p.out = 0;
    p.n_slots = 1;
    return p;
}

}  // namespace

Result<std::vector<CellRef>> group_by_spilling(const std::vector<CellRef>& columns,
                                               std::span<const std::pair<std::string, Program>> keys,
                                               std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                               std::span<const Kind> input_kinds, uint64_t max_groups, QueryCtx& ctx,
                                               const SpillRunIo& io) {
    auto conv = [](const KernelError& e) { return e.to_engine(); };
    SpillDir dir = DV_TRY(SpillDir::create("group"));

    // Value columns: one per aggregate input, a pair aggregate's second right after.
    std::vector<CellRef> probe = probe_columns(columns);
    std::vector<Kind> value_kinds;
    std::vector<uint64_t> value_at;
    std::vector<const Program*> value_progs;
    for (const AggSpec& a : aggs) {
        value_at.push_back(value_kinds.size());
        for (const Program* prog : {&a.input, a.second ? &*a.second : nullptr}) {
            if (!prog) continue;
            auto c = prog_eval(*prog, probe);
            if (!c) return fail(conv(c.error()));
            value_kinds.push_back(kind_from_byte((*c)->kind));
            value_progs.push_back(prog);
        }
    }
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    for (size_t i = 0; i < keys.size(); ++i) names.push_back("k" + std::to_string(i)), kinds.push_back(key_kinds[i]);
    for (size_t j = 0; j < value_kinds.size(); ++j) names.push_back("v" + std::to_string(j)), kinds.push_back(value_kinds[j]);
    for (Kind k : kinds)
        if (k == Kind::Table) stop_unreachable("table columns never appear as a group key or agg output");

    std::vector<SpillPartition> parts(GROUP_SPILL_PARTITIONS);
    for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p) {
        parts[p].path = spill_run_path(dir.path(), p);
        parts[p].pieces.resize(kinds.size());
    }

    // Partitioning pass, a block at a time: every row's partition from its
    // key lanes, then each partition's rows of every column taken at once.
    std::vector<std::vector<CellRef>> blocks = align_column_blocks(columns);
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    std::vector<CellRef> block(columns.size());
    std::vector<CellRef> evaluated(kinds.size());
    std::vector<uint64_t> hashes;
    std::array<std::vector<uint64_t>, GROUP_SPILL_PARTITIONS> rows_of;
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        for (size_t c = 0; c < columns.size(); ++c) block[c] = blocks[c][b];
        const uint64_t rows = block[0]->lanes;
        if (rows == 0) continue;
        for (size_t j = 0; j < keys.size(); ++j) {
            auto c = prog_eval(keys[j].second, block);
            if (!c) return fail(conv(c.error()));
            if ((*c)->lanes != rows) stop("a group key has one value per row");
            evaluated[j] = std::move(*c);
        }
        for (size_t v = 0; v < value_progs.size(); ++v) {
            auto c = prog_eval(*value_progs[v], block);
            if (!c) return fail(conv(c.error()));
            if ((*c)->lanes != rows) stop("an aggregate input has one value per row");
            evaluated[keys.size() + v] = std::move(*c);
        }
        spill_row_hashes(std::span<const CellRef>(evaluated).first(keys.size()), rows, true, hashes);
        for (auto& list : rows_of) list.clear();
        for (uint64_t r = 0; r < rows; ++r) rows_of[hashes[r] % GROUP_SPILL_PARTITIONS].push_back(r);
        for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p) {
            const std::vector<uint64_t>& at = rows_of[p];
            if (at.empty()) continue;
            SpillPartition& part = parts[p];
            for (size_t c = 0; c < evaluated.size(); ++c) {
                if (at.size() == rows) {
                    part.pieces[c].push_back(evaluated[c]);
                    continue;
                }
                auto piece = take(evaluated[c], at);
                if (!piece) return fail(conv(piece.error()));
                part.pieces[c].push_back(std::move(*piece));
            }
            part.buffered += at.size();
            part.total += at.size();
            if (part.buffered >= GROUP_SPILL_FLUSH_ROWS) DV_TRY_VOID(group_spill_flush(part, names, io));
        }
    }
    for (SpillPartition& part : parts) DV_TRY_VOID(group_spill_flush(part, names, io));

    // Aggregation, one partition at a time, by the serial driver over the
    // run's columns: keys k0.. and the aggregates' inputs v0...
    std::vector<GroupKey> run_keys;
    for (size_t i = 0; i < keys.size(); ++i) run_keys.emplace_back(keys[i].first, column_program(i));
    std::vector<AggSpec> run_aggs;
    for (size_t a = 0; a < aggs.size(); ++a) {
        AggSpec s = aggs[a];
        s.input = column_program(keys.size() + value_at[a]);
        if (s.second) s.second = column_program(keys.size() + value_at[a] + 1);
        run_aggs.push_back(std::move(s));
    }
    std::vector<OutputList> outs;
    for (Kind k : key_kinds) outs.push_back(OutputList{k, {}});
    for (const AggSpec& a : aggs) outs.push_back(OutputList{a.kind, {}});
    for (SpillPartition& part : parts) {
        if (!part.written) continue;
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        CellRef table = DV_TRY(io.read(part.path));
        std::vector<CellRef> run_cols;
        for (size_t i = 0; i < names.size(); ++i) {
            Cell* c = table_column(table.get(), names[i]);
            if (!c) stop("spill val col");
            run_cols.push_back(CellRef::retain(c));
        }
        table = CellRef();
        auto outcome = group_by_serial(align_column_blocks(run_cols), run_keys, run_aggs, input_kinds, max_groups, 0, ctx);
        if (!outcome) return fail(conv(outcome.error()));
        if (std::holds_alternative<OverBudget>(*outcome)) return fail(EngineError::memory());
        SerialGroups& groups = std::get<SerialGroups>(*outcome);
        for (size_t i = 0; i < keys.size() && i < key_kinds.size(); ++i)
            outs[i].append(DV_TRY_K(take(run_cols[i], groups.first_rows)));
        std::vector<CellRef> agg_cols;
        finish_accs_into(agg_cols, groups.accs.accs, aggs);
        for (size_t a = 0; a < aggs.size(); ++a) outs[key_kinds.size() + a].append(agg_cols[a]);
    }
    std::vector<CellRef> result;
    result.reserve(outs.size());
    for (OutputList& o : outs) result.push_back(std::move(o).finish());
    return result;
}

}  // namespace dravik
