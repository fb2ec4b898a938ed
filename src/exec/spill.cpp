// Spill directory creation, naming, removal, the sort-run reader and the
// spilling group-by.
#include "exec/spill.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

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

std::vector<KeyVal> column_to_key_vals(const CellRef& column) {
    std::vector<KeyVal> out;
    Kind kind = kind_from_byte(column->kind);
    auto fill = [&out](const auto& lanes) {
        out.reserve(lanes.values.size());
        for (size_t i = 0; i < lanes.values.size(); ++i) {
            if (!lanes.validity[i]) out.emplace_back(std::monostate{});
            else out.emplace_back(lanes.values[i]);
        }
    };
    switch (kind) {
        case Kind::Table: stop_unreachable("table columns never appear as group keys");
        case Kind::Float: fill(vector_into_float(column.get())); break;
        case Kind::Str: fill(vector_into_str(column.get())); break;
        case Kind::Bool: {
            auto l = vector_into_bool(column.get());
            out.reserve(l.values.size());
            for (size_t i = 0; i < l.values.size(); ++i) {
                if (!l.validity[i]) out.emplace_back(std::monostate{});
                else out.emplace_back(l.values[i] != 0);
            }
            break;
        }
        default: fill(vector_into_int(column.get())); break;
    }
    return out;
}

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

struct KeyTupleHash {
    size_t operator()(const std::vector<KeyId>& t) const {
        uint64_t h = 0;
        auto fold = [&h](uint64_t w) { h = std::rotl((h ^ w) * 0x9e3779b97f4a7c15ull, 23); };
        fold(t.size());
        for (const KeyId& k : t) fold(k.word), fold(k.tag);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return size_t(h);
    }
};

struct SpillPartition {
    std::string path;
    std::vector<ColumnBuilder> builders;  // keys, then value columns
    uint64_t buffered = 0;
    uint64_t total = 0;
    bool written = false;
};

Result<void> group_spill_flush(SpillPartition& p, const std::vector<std::string>& names, const std::vector<Kind>& kinds,
                               const SpillRunIo& io) {
    if (p.buffered == 0) return {};
    std::vector<CellRef> cols;
    cols.reserve(p.builders.size());
    for (size_t i = 0; i < p.builders.size(); ++i) {
        ColumnBuilder old = std::exchange(p.builders[i], kind_builder(kinds[i]));
        cols.push_back(builder_finish(std::move(old)));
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

void push_key_val(ColumnBuilder& b, KeyVal&& v) {
    if (v.index() == 4) return builder_push_null(b);
    if (v.index() != b.index()) stop("key builder kind mismatches the key value's kind");
    switch (v.index()) {
        case 0: return builder_push_val(b, Val(std::get<0>(v)));
        case 1: return builder_push_val(b, Val(std::get<1>(v)));
        case 2: return builder_push_val(b, Val(std::get<2>(v)));
        default: return builder_push_val(b, Val(std::move(std::get<3>(v))));
    }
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
    for (const AggSpec& a : aggs) {
        value_at.push_back(value_kinds.size());
        for (const Program* prog : {&a.input, a.second ? &*a.second : nullptr}) {
            if (!prog) continue;
            auto c = prog_eval(*prog, probe);
            if (!c) return fail(conv(c.error()));
            value_kinds.push_back(kind_from_byte((*c)->kind));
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
        for (Kind k : kinds) parts[p].builders.push_back(kind_builder(k));
    }

    // Partitioning pass.
    std::vector<std::vector<CellRef>> blocks = align_column_blocks(columns);
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    std::vector<CellRef> block(columns.size());
    std::vector<std::vector<KeyVal>> kv(keys.size());
    std::vector<std::vector<OptVal>> vals(value_kinds.size());
    std::vector<KeyVal> tuple(keys.size());
    for (uint64_t b = 0; b < n_blocks; ++b) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        for (size_t c = 0; c < columns.size(); ++c) block[c] = blocks[c][b];
        const uint64_t rows = block[0]->lanes;
        if (rows == 0) continue;
        for (size_t j = 0; j < keys.size(); ++j) {
            auto c = prog_eval(keys[j].second, block);
            if (!c) return fail(conv(c.error()));
            kv[j] = column_to_key_vals(*c);
        }
        for (size_t a = 0; a < aggs.size(); ++a) {
            auto c = prog_eval(aggs[a].input, block);
            if (!c) return fail(conv(c.error()));
            vals[value_at[a]] = column_to_vals(*c);
            if (aggs[a].second) {
                auto d = prog_eval(*aggs[a].second, block);
                if (!d) return fail(conv(d.error()));
                vals[value_at[a] + 1] = column_to_vals(*d);
            }
        }
        for (uint64_t r = 0; r < rows; ++r) {
            for (size_t j = 0; j < keys.size(); ++j) tuple[j] = kv[j][r];
            SpillPartition& part = parts[group_spill_partition(tuple)];
            for (size_t j = 0; j < keys.size(); ++j) push_key_val(part.builders[j], std::move(tuple[j]));
            for (size_t v = 0; v < vals.size(); ++v) {
                ColumnBuilder& bl = part.builders[keys.size() + v];
                if (vals[v][r]) builder_push_val(bl, *vals[v][r]);
                else builder_push_null(bl);
            }
            ++part.buffered;
            ++part.total;
            if (part.buffered == GROUP_SPILL_FLUSH_ROWS) DV_TRY_VOID(group_spill_flush(part, names, kinds, io));
        }
    }
    for (SpillPartition& part : parts) DV_TRY_VOID(group_spill_flush(part, names, kinds, io));

    // Aggregation, one partition at a time.
    std::vector<OutputList> outs;
    for (Kind k : key_kinds) outs.push_back(OutputList{k, {}});
    for (const AggSpec& a : aggs) outs.push_back(OutputList{a.kind, {}});
    for (SpillPartition& part : parts) {
        if (!part.written) continue;
        CellRef table = DV_TRY(io.read(part.path));
        std::vector<CellRef> key_cols;
        for (size_t i = 0;; ++i) {
            Cell* c = table_column(table.get(), "k" + std::to_string(i));
            if (!c) break;
            key_cols.push_back(CellRef::retain(c));
        }
        std::vector<std::vector<OptVal>> values;
        for (size_t j = 0; j < value_kinds.size(); ++j) {
            Cell* c = table_column(table.get(), "v" + std::to_string(j));
            if (!c) stop("spill val col");
            values.push_back(column_to_vals(CellRef::retain(c)));
        }
        reset_vm_scratch();
        std::vector<KeyIdList> ids(key_cols.size());
        {
            VmScratchBorrow scratch;
            for (size_t i = 0; i < key_cols.size(); ++i) column_key_ids(key_cols[i], *scratch, ids[i]);
        }
        const uint64_t rows = table_column_count(table.get()) ? table->children()[1]->lanes : 0;
        std::unordered_map<std::vector<KeyId>, uint32_t, KeyTupleHash> groups;
        std::vector<uint64_t> first_rows;
        std::vector<Acc> accs;
        std::vector<KeyId> t(key_cols.size());
        for (uint64_t r = 0; r < rows; ++r) {
            if (r % GROUP_SPILL_FLUSH_ROWS == 0 && ctx.is_cancelled()) return fail(EngineError::cancelled());
            for (size_t i = 0; i < key_cols.size(); ++i) t[i] = ids[i][r];
            auto it = groups.find(t);
            uint64_t g;
            if (it == groups.end()) {
                if (first_rows.size() >= max_groups) return fail(EngineError::memory());
                g = first_rows.size();
                groups.emplace(t, uint32_t(g));
                first_rows.push_back(r);
                for (size_t a = 0; a < aggs.size(); ++a)
                    accs.push_back(Acc::make(agg_fn_code(aggs[a]), input_kinds[a], agg_fn_q(aggs[a])));
            } else {
                g = it->second;
            }
            for (size_t a = 0; a < aggs.size(); ++a) {
                Acc& acc = accs[g * aggs.size() + a];
                const uint64_t j = value_at[a];
                if (aggs[a].second) acc.update_pair(values[j][r], values[j + 1][r]);
                else acc.update(values[j][r]);
            }
        }
        for (size_t i = 0; i < key_cols.size() && i < key_kinds.size(); ++i)
            outs[i].append(DV_TRY_K(take(key_cols[i], first_rows)));
        for (size_t a = 0; a < aggs.size(); ++a) {
            ColumnBuilder b = builder_for_kind(aggs[a].kind);
            for (uint64_t g = 0; g < first_rows.size(); ++g) {
                OptVal v = std::move(accs[g * aggs.size() + a]).finish();
                if (v) builder_push_val(b, *v);
                else builder_push_null(b);
            }
            outs[key_kinds.size() + a].append(builder_finish(std::move(b)));
        }
    }
    std::vector<CellRef> result;
    result.reserve(outs.size());
    for (OutputList& o : outs) result.push_back(std::move(o).finish());
    return result;
}

}  // namespace dravik
