// Spill directory creation, naming, removal, the sort-run reader and the
// spilling group-by.
#include "exec/spill.h"

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "blockpool/large.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/eval_column.h"
#include "exec/group.h"
#include "exec/group_part.h"
#include "exec/keys.h"
#include "exec/map_stage.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "exec/rowtable.h"
#include "exec/spill_steps.h"
#include "io/native/append.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/reader.h"
#include "io/native/writer.h"
#include "kernels/concat.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool/pool.h"
#include "pool/reaper.h"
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

namespace {

// The runs read by row range, held open from their first range read until
// they are removed, by path.
struct OpenRuns {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const OpenNativeTable>> by_path;
};
OpenRuns& open_runs() {
    static OpenRuns* r = new OpenRuns();  // lives for the process
    return *r;
}

// Lets go of the open runs at the path or inside it.
void open_runs_forget(const std::string& path) {
    std::vector<std::shared_ptr<const OpenNativeTable>> dropped;
    OpenRuns& r = open_runs();
    std::lock_guard g(r.mu);
    if (r.by_path.empty()) return;
    const std::string prefix = path + "/";
    for (auto it = r.by_path.begin(); it != r.by_path.end();) {
        if (it->first == path || it->first.starts_with(prefix)) {
            dropped.push_back(std::move(it->second));
            it = r.by_path.erase(it);
        } else {
            ++it;
        }
    }
}

// The run at the path, opened on its first range read.
Result<std::shared_ptr<const OpenNativeTable>> open_run(const std::string& path) {
    OpenRuns& r = open_runs();
    {
        std::lock_guard g(r.mu);
        if (auto it = r.by_path.find(path); it != r.by_path.end()) return it->second;
    }
    std::shared_ptr<const OpenNativeTable> t = DV_TRY(open_native_table(path));
    std::lock_guard g(r.mu);
    return r.by_path.try_emplace(path, std::move(t)).first->second;
}

}  // namespace

void spill_dir_remove(const std::string& dir) {
    if (dir.empty()) return;
    open_runs_forget(dir);
    // Cells still held elsewhere keep their mappings; the caches let go of them.
    native_caches_forget_dir(dir);
    (void)nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const SpillRunIo& native_spill_io() {
    static const SpillRunIo io{
        [](const std::string& path, const CellRef& table) -> Result<void> {
            // A run's path is new and private to its operator: the columns go
            // straight into a directory made for them.
            ScratchWriteScope scratch;
            if (::mkdir(path.c_str(), 0700) != 0) return fail(EngineError::io_os(errno));
            Result<void> w = write_columns(table_column_names(table.get()), table.get(), path, table->lanes);
            if (!w) spill_dir_remove(path);
            return w;
        },
        [](const std::string& path, const CellRef& table) -> Result<void> {
            ScratchWriteScope scratch;
            open_runs_forget(path);  // a run held open for range reads would not see the rows added
            return append_native_table(path, table.get());
        },
        [](const std::string& path) -> Result<CellRef> { return read_native_table(path); },
        [](const std::string& path) {
            spill_dir_remove(path);
            (void)::unlink((path + ".lock").c_str());  // an appended run's write lock file beside it
        },
        [](const std::string& path, uint64_t offset, uint64_t count) -> Result<CellRef> {
            // The manifest is read once per run, not once per range, and
            // the ranges' records are read into memory rather than mapped.
            std::shared_ptr<const OpenNativeTable> run = DV_TRY(open_run(path));
            return read_open_range(*run, offset, count);
        },
        [](const std::string& path, const std::vector<std::string>& names, uint64_t rows,
           const std::function<Result<CellRef>(size_t)>& column) -> Result<void> {
            ScratchWriteScope scratch;
            if (::mkdir(path.c_str(), 0700) != 0) return fail(EngineError::io_os(errno));
            Result<void> w = write_columns_streamed(names, rows, path, column);
            if (!w) spill_dir_remove(path);
            return w;
        }};
    return io;
}

namespace {

// A spill directory whose files nobody holds any more, removed by the
// release thread.
class RemovedSpillDir final : public Released {
public:
    explicit RemovedSpillDir(std::string dir) : dir_(std::move(dir)) {}
    ~RemovedSpillDir() override { (void)nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

private:
    std::string dir_;
};

}  // namespace

void spill_dir_remove_later(std::string dir) noexcept {
    if (dir.empty()) return;
    try {
        open_runs_forget(dir);
        native_caches_forget_dir(dir);
        std::unique_ptr<Released> item = std::make_unique<RemovedSpillDir>(dir);
        release_in_background(std::move(item));
        return;
    } catch (...) {
    }
    (void)nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Result<SpillDir> SpillDir::create(std::string_view tag, const std::atomic<uint8_t>* cancelled) {
    return SpillDir(DV_TRY(spill_dir(tag)), cancelled);
}

SpillDir::~SpillDir() {
    if (path_.empty()) return;
    if (cancelled_ && cancelled_->load(std::memory_order_relaxed) != 0) spill_dir_remove_later(std::move(path_));
    else spill_dir_remove(path_);
}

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
        // Each key block is read lane for lane beside the row numbers' block.
        if (b->lanes != r.index_blocks[r.block]->lanes) stop("spill run key and row number blocks differ in length");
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

// The trim runs on the large-mapping cache's idle thread while the caller's
// next phase starts, which frees little heap of its own: the pages are back
// long before that phase's memory peaks, and no lane waits for the walk.
void release_free_heap() noexcept { heap_trim_soon(); }

// ---- Spilling group-by ----

namespace {

// What the lanes of one phase came to: the first error that is not a cancel
// (a cancel on one lane may only follow another's failure), else a cancel,
// else a cancel of the query seen after them.
Result<void> lanes_outcome(std::vector<Result<void>>& done, const QueryCtx& ctx) {
    for (Result<void>& r : done)
        if (!r && r.error().variant() != EngineError::Variant::Cancelled) return fail(std::move(r).error());
    for (Result<void>& r : done)
        if (!r) return fail(std::move(r).error());
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return {};
}

// One column of a partition's rows not yet written, as plain lanes: Int-laned
// values, Float values, Bool bytes or text bytes back to back with each
// row's end, and one validity byte per row (1 valid).
struct SpillColumnBuffer {
    Kind kind = Kind::Int;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> bools;
    std::vector<char> bytes;
    std::vector<uint64_t> ends;
    std::vector<uint8_t> valid;

    // The rows `at` of one decoded block column; the bytes they add.
    uint64_t append(const DecodedKey& d, std::span<const uint64_t> at) {
        const uint64_t n = at.size();
        const uint64_t old = valid.size();
        valid.resize(old + n);
        uint8_t* v = valid.data() + old;
        return std::visit(
            [&](const auto& c) -> uint64_t {
                using D = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<D, DecodedKey::Str>) {
                    // The rows' ends first, then their bytes into room made
                    // once: a short text is copied as its view's 12 bytes,
                    // the bytes past it overwritten by the next or cut off.
                    const View* views = c.views.views.data();
                    const uint8_t* ok = c.views.validity.data();
                    const uint64_t before = bytes.size();
                    const uint64_t e0 = ends.size();
                    ends.resize(e0 + n);
                    uint64_t* end = ends.data() + e0;
                    uint64_t total = before;
                    for (uint64_t i = 0; i < n; ++i) {
                        const View& w = views[at[i]];
                        v[i] = ok[at[i]] != 0;
                        total += v[i] && (w.is_inline() || w.address()) ? w.len : 0;
                        end[i] = total;
                    }
                    bytes.resize(total + VIEW_INLINE);
                    char* to = bytes.data();
                    uint64_t from = before;
                    for (uint64_t i = 0; i < n; ++i) {
                        const View& w = views[at[i]];
                        if (w.is_inline()) std::memcpy(to + from, w.data, VIEW_INLINE);
                        else if (end[i] > from) std::memcpy(to + from, w.address(), end[i] - from);
                        from = end[i];
                    }
                    bytes.resize(total);
                    return total - before + 9 * n;
                } else {
                    auto gather = [&](auto& out) {
                        const uint64_t o = out.size();
                        out.resize(o + n);
                        auto* to = out.data() + o;
                        for (uint64_t i = 0; i < n; ++i) to[i] = c.values[at[i]];
                        for (uint64_t i = 0; i < n; ++i) v[i] = c.validity[at[i]];
                    };
                    if constexpr (std::is_same_v<D, DecodedKey::Float>) gather(floats);
                    else if constexpr (std::is_same_v<D, DecodedKey::Bool>) gather(bools);
                    else gather(ints);
                    return (sizeof(c.values[0]) + 1) * n;
                }
            },
            d.v);
    }

    // The buffered rows as one column of the buffer's kind, the buffer emptied.
    CellRef take_column() {
        SpillColumnBuffer* one = this;
        return take_columns(kind, std::span<SpillColumnBuffer* const>(&one, 1));
    }

    // The rows of the buffers (all of the kind) one after another as one
    // column, the buffers emptied. Each buffer's rows begin a block of their
    // own, so that a partition's range of a run is whole records, read back
    // with no block cut; full blocks of text are made from views into the
    // buffer's bytes, the rest pushed value by value.
    static CellRef take_columns(Kind kind, std::span<SpillColumnBuffer* const> bufs) {
        CellRef out;
        switch (kind) {
            case Kind::Float: {
                FloatBuilder b = float_builder_new();
                for (SpillColumnBuffer* c : bufs)
                    float_builder_extend(b, c->floats, ValidityIn(c->valid)), float_builder_flush(b);
                out = float_builder_finish(std::move(b));
                break;
            }
            case Kind::Bool: {
                BoolBuilder b = bool_builder_new();
                for (SpillColumnBuffer* c : bufs)
                    bool_builder_extend(b, c->bools, ValidityIn(c->valid)), bool_builder_flush(b);
                out = bool_builder_finish(std::move(b));
                break;
            }
            case Kind::Str: {
                StrBuilder b = str_builder_new();
                std::vector<std::string_view> lanes(BLOCK_LANES);
                for (SpillColumnBuffer* c : bufs) {
                    const uint64_t n = c->ends.size();
                    const uint64_t whole = n - n % BLOCK_LANES;
                    uint64_t from = 0;
                    for (uint64_t at = 0; at < whole; at += BLOCK_LANES) {
                        uint64_t long_bytes = 0;
                        bool nulls = false;
                        for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
                            const uint64_t end = c->ends[at + i];
                            lanes[i] = std::string_view(c->bytes.data() + from, end - from);
                            long_bytes += end - from > VIEW_INLINE ? end - from : 0;
                            nulls |= c->valid[at + i] == 0;
                            from = end;
                        }
                        str_builder_push_block(b, lanes, nulls ? c->valid.data() + at : nullptr, long_bytes);
                    }
                    for (uint64_t i = whole; i < n; ++i) {
                        if (c->valid[i]) str_builder_push(b, std::string_view(c->bytes.data() + from, c->ends[i] - from));
                        else str_builder_push_null(b);
                        from = c->ends[i];
                    }
                    str_builder_flush(b);
                }
                out = str_builder_finish(std::move(b));
                break;
            }
            default: {
                IntBuilder b = int_builder_new(kind);
                for (SpillColumnBuffer* c : bufs) int_builder_extend(b, c->ints, ValidityIn(c->valid)), int_builder_flush(b);
                out = int_builder_finish(std::move(b));
                break;
            }
        }
        // The lanes keep their room for the next run: freeing it on a worker
        // thread would hand it back to the system and take it again.
        for (SpillColumnBuffer* c : bufs)
            c->ints.clear(), c->floats.clear(), c->bools.clear(), c->bytes.clear(), c->ends.clear(), c->valid.clear();
        return out;
    }
};

// One run of the spilling group-by: its path, its rows, and how many
// partition ranges in it are still to be grouped or split; the last one done
// with removes the run.
struct SpillRunFile {
    std::string path;
    uint64_t rows = 0;
    std::atomic<uint64_t> users{0};
};

// A partition's rows in one run: the rows [offset, offset + count).
struct SpillRange {
    SpillRunFile* run = nullptr;
    uint64_t offset = 0;
    uint64_t count = 0;
};

// One partition of one worker: its ranges in the runs written so far, in
// input order, and per key and value column the rows not yet written.
struct SpillPartition {
    std::vector<SpillRange> runs;
    std::vector<SpillColumnBuffer> columns;  // keys, then value columns
    uint64_t buffered = 0;
    uint64_t buffered_bytes = 0;
    uint64_t total = 0;
};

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
    void append(OutputList&& o) {
        rows += o.rows;
        nulls |= o.nulls;
        for (CellRef& b : o.blocks) blocks.push_back(std::move(b));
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

// The partition a row is written to is the low 5 bits of its hash; a
// partition split again takes the next 1 to 5 bits above those already
// used, as many as its estimated groups need.
inline constexpr uint64_t SPILL_FIRST_BITS = 5;
inline constexpr uint64_t SPILL_SPLIT_MAX_BITS = 5;
static_assert(uint64_t(1) << SPILL_FIRST_BITS == GROUP_SPILL_PARTITIONS);

// The distinct hashes among a run set's rows, estimated from 1024 registers
// of leading-zero counts (the partition bits every row shares are mixed
// away first).
class DistinctSketch {
public:
    void add(uint64_t h) {
        const uint64_t x = row_hash_finish(h ^ 0x9e3779b97f4a7c15ull);
        const uint64_t reg = x >> (64 - BITS);
        const uint8_t rank = uint8_t(std::countl_zero((x << BITS) | (uint64_t(1) << (BITS - 1))) + 1);
        regs_[reg] = std::max(regs_[reg], rank);
    }
    double estimate() const {
        constexpr double m = double(uint64_t(1) << BITS);
        double sum = 0;
        uint64_t zeros = 0;
        for (uint8_t r : regs_) {
            sum += std::ldexp(1.0, -int(r));
            zeros += r == 0;
        }
        const double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
        if (e <= 2.5 * m && zeros) return m * std::log(m / double(zeros));
        return e;
    }
    void merge(const DistinctSketch& o) {
        for (uint64_t i = 0; i < regs_.size(); ++i) regs_[i] = std::max(regs_[i], o.regs_[i]);
    }

private:
    static constexpr uint64_t BITS = 10;
    std::array<uint8_t, uint64_t(1) << BITS> regs_{};
};

// What every worker of one spilling group-by shares.
struct SpillGroupJob {
    SpillGroupJob(const SpillRunIo& i, std::string d, QueryCtx& c) : io(i), dir(std::move(d)), ctx(c) {}
    const SpillRunIo& io;
    std::string dir;
    std::vector<std::string> names;  // k0.., then v0..
    std::vector<Kind> kinds;         // of those columns
    uint64_t n_keys = 0;
    std::span<const Kind> key_kinds;
    std::span<const Kind> input_kinds;
    std::span<const AggSpec> aggs;
    std::vector<GroupKey> run_keys;  // over a run's columns
    std::vector<AggSpec> run_aggs;
    uint64_t share_groups = 1;       // groups one worker may hold
    uint64_t share_bytes = 0;        // and its accumulators' bytes
    uint64_t buffer_bytes = 0;       // partition buffers one worker may hold
    bool few_text_keys = false;      // a text key of few texts: interned key identities group it
    QueryCtx& ctx;
    std::atomic<bool> failed{false};
    std::mutex runs_lock;
    std::deque<SpillRunFile> runs;  // every run written, at stable addresses

    // A new run's entry, its path the next in the directory.
    SpillRunFile& new_run() {
        std::lock_guard g(runs_lock);
        SpillRunFile& f = runs.emplace_back();
        f.path = spill_run_path(dir, runs.size() - 1);
        return f;
    }

    bool stopping() const { return failed.load(std::memory_order_relaxed) || ctx.is_cancelled(); }
    // Whether to stop, after the step just taken.
    bool stop_after(SpillStep s) const {
        return spill_step_cancelled(ctx, s) || failed.load(std::memory_order_relaxed);
    }
};

// Rows scattered into partitions by the hash bits from `shift` on (the 32
// partitions of the input on its low 5 bits, the parts of a partition split
// again on the bits above), each partition's rows taken from a block at
// once; once the worker's buffers are full, every part's buffered rows are
// written column-wise as one run, the parts in order, each part's range
// noted. Per partition a sketch of its distinct hashes.
class SpillScatter {
public:
    SpillScatter(SpillGroupJob& job, uint64_t n_parts, uint64_t shift)
        : job_(job), shift_(shift), mask_(n_parts - 1) {
        parts_.resize(n_parts);
        for (SpillPartition& p : parts_) {
            p.columns.resize(job.names.size());
            for (size_t c = 0; c < job.kinds.size(); ++c) p.columns[c].kind = job.kinds[c];
        }
        rows_of_.resize(n_parts);
        sketches_.resize(n_parts);
    }

    // One block's columns (keys, then values), decoded once for both the
    // hashes and the buffers: each row goes to the part its hash bits name,
    // and into that part's sketch.
    Result<void> add(std::span<const CellRef> columns, uint64_t rows) {
        decoded_ = decode_key_columns(std::vector<CellRef>(columns.begin(), columns.end()));
        spill_row_hashes(std::span<const DecodedKey>(decoded_).first(job_.n_keys), rows, true, hashes_);
        part_ids_.resize(rows);
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t p = (hashes_[r] >> shift_) & mask_;
            part_ids_[r] = uint8_t(p);
            sketches_[p].add(hashes_[r]);
        }
        return place(rows, part_ids_);
    }
    // One block's columns and each row's part, already known.
    Result<void> add_routed(std::span<const CellRef> columns, uint64_t rows, std::span<const uint8_t> part_of) {
        decoded_ = decode_key_columns(std::vector<CellRef>(columns.begin(), columns.end()));
        return place(rows, part_of);
    }
    // Writes every part's buffered rows.
    Result<void> finish() {
        if (job_.stop_after(SpillStep::Write)) return fail(EngineError::cancelled());
        return flush(false);
    }
    // Writes the buffered rows of the parts some of whose rows were written
    // already; the others stay in the buffers.
    Result<void> finish_written() {
        if (job_.stop_after(SpillStep::Write)) return fail(EngineError::cancelled());
        return flush(true);
    }
    const std::vector<SpillPartition>& parts() const { return parts_; }
    // Part q's rows, when none was written, as block-aligned columns (its
    // buffers emptied); none once any was.
    Result<std::optional<ChunkedTable>> take_unwritten(uint64_t q) {
        SpillPartition& part = parts_[q];
        if (!part.runs.empty() || part.buffered == 0) return std::optional<ChunkedTable>();
        std::vector<CellRef> cols;
        cols.reserve(part.columns.size());
        for (SpillColumnBuffer& c : part.columns) cols.push_back(c.take_column());
        buffered_bytes_ -= part.buffered_bytes;
        part.buffered = 0;
        part.buffered_bytes = 0;
        return std::optional<ChunkedTable>(align_column_blocks(cols));
    }
    const std::vector<DistinctSketch>& sketches() const { return sketches_; }
    // Splitting a partition of `rows` rows: once the buffers first fill,
    // the parts whose rows, at the rate seen so far, come to at most half a
    // buffer are kept in memory to the end and the rest are written each
    // time their buffered bytes reach the other half; so the kept parts are
    // grouped from the buffers, never written and read back, and the
    // buffers hold no more than before. Kept parts that outgrow their half
    // after all are written with the rest.
    void keep_parts_of(uint64_t rows) { keep_rows_ = rows; }

private:
    // The parts to keep, chosen at the first full buffers: the fewest
    // buffered bytes first while their projected bytes fit half a buffer.
    void choose_kept() {
        const uint64_t rows = std::exchange(keep_rows_, 0);
        if (rows <= seen_rows_ || seen_rows_ == 0) return;
        kept_.assign(parts_.size(), 0);
        const double scale = double(rows) / double(seen_rows_);
        std::vector<uint64_t> order(parts_.size());
        for (uint64_t q = 0; q < order.size(); ++q) order[q] = q;
        std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
            return parts_[a].buffered_bytes < parts_[b].buffered_bytes;
        });
        double projected = 0;
        bool any = false;
        for (uint64_t q : order) {
            projected += double(parts_[q].buffered_bytes) * scale;
            if (projected > double(job_.buffer_bytes / 2)) break;
            kept_[q] = 1, any = true;
        }
        if (!any) kept_.clear();  // none fits: every part is written as before
    }
    uint64_t kept_bytes() const {
        uint64_t b = 0;
        for (uint64_t q = 0; q < kept_.size(); ++q) b += kept_[q] ? parts_[q].buffered_bytes : 0;
        return b;
    }

    // The decoded block's rows put into their parts' buffers; once the
    // worker's buffers are full, written out.
    Result<void> place(uint64_t rows, std::span<const uint8_t> part_of) {
        for (auto& list : rows_of_) list.clear();
        for (uint64_t r = 0; r < rows; ++r) rows_of_[part_of[r] & mask_].push_back(r);
        for (uint64_t p = 0; p < parts_.size(); ++p) {
            const std::vector<uint64_t>& at = rows_of_[p];
            if (at.empty()) continue;
            SpillPartition& part = parts_[p];
            uint64_t added = 0;
            for (size_t c = 0; c < decoded_.size(); ++c) added += part.columns[c].append(decoded_[c], at);
            part.buffered_bytes += added;
            buffered_bytes_ += added;
            part.buffered += at.size();
            part.total += at.size();
        }
        seen_rows_ += rows;
        if (!kept_.empty()) {
            // Splitting with parts kept: the others are written once they
            // hold half a buffer; kept ones past the other half end the
            // keeping, every part written from then on.
            const uint64_t kept = kept_bytes();
            if (kept <= job_.buffer_bytes / 2 && buffered_bytes_ - kept < job_.buffer_bytes / 2) return {};
            if (kept > job_.buffer_bytes / 2) kept_.clear();
            if (job_.stop_after(SpillStep::Write)) return fail(EngineError::cancelled());
            return flush(false);
        }
        if (keep_rows_ != 0 && buffered_bytes_ >= job_.buffer_bytes) choose_kept();
        // One run per flush, whatever the number of parts: a file per part
        // would queue on the file system's locks at many workers. The parts
        // of a split partition none of whose rows was written by the end are
        // grouped from the buffers, with no second write.
        if (buffered_bytes_ >= job_.buffer_bytes) {
            if (job_.stop_after(SpillStep::Write)) return fail(EngineError::cancelled());
            DV_TRY_VOID(flush(false));
        }
        return {};
    }
    // The buffered rows of every part (of the written ones only, when
    // `written_only`) as one run, the parts in order, each its range noted.
    Result<void> flush(bool written_only) {
        std::vector<SpillPartition*> out;
        uint64_t rows = 0;
        for (uint64_t q = 0; q < parts_.size(); ++q) {
            SpillPartition& p = parts_[q];
            if (p.buffered > 0 && (!written_only || !p.runs.empty()) && (written_only || kept_.empty() || !kept_[q]))
                out.push_back(&p), rows += p.buffered;
        }
        if (out.empty()) return {};
        std::vector<SpillColumnBuffer*> bufs(out.size());
        // Column c of the run: every part's buffered rows of it in order.
        auto column = [&](size_t c) -> CellRef {
            for (size_t i = 0; i < out.size(); ++i) bufs[i] = &out[i]->columns[c];
            return SpillColumnBuffer::take_columns(job_.kinds[c], bufs);
        };
        CellRef table;
        if (!job_.io.write_columns) {
            std::vector<CellRef> cols;
            cols.reserve(job_.kinds.size());
            for (size_t c = 0; c < job_.kinds.size(); ++c) cols.push_back(column(c));
            table = DV_TRY_K(table_from_columns(job_.names, std::move(cols)));
        }
        SpillRunFile& run = job_.new_run();
        run.rows = rows;
        run.users.store(out.size(), std::memory_order_relaxed);
        uint64_t offset = 0;
        for (SpillPartition* p : out) {
            p->runs.push_back(SpillRange{&run, offset, p->buffered});
            offset += p->buffered;
            buffered_bytes_ -= p->buffered_bytes;
            p->buffered = 0;
            p->buffered_bytes = 0;
        }
        // A store that takes a column at a time is handed each column as
        // it is made, so the run is never whole in memory beside its image.
        if (job_.io.write_columns)
            return job_.io.write_columns(run.path, job_.names, rows,
                                         [&](size_t c) -> Result<CellRef> { return column(c); });
        return job_.io.write(run.path, table);
    }
    SpillGroupJob& job_;
    uint64_t shift_;
    uint64_t mask_;
    std::vector<SpillPartition> parts_;
    std::vector<std::vector<uint64_t>> rows_of_;
    std::vector<uint8_t> part_ids_;
    std::vector<uint64_t> hashes_;
    std::vector<DecodedKey> decoded_;
    std::vector<DistinctSketch> sketches_;
    uint64_t buffered_bytes_ = 0;  // over all parts
    uint64_t keep_rows_ = 0;       // the rows of the partition split, until the parts to keep are chosen
    uint64_t seen_rows_ = 0;
    std::vector<uint8_t> kept_;    // per part, while some are kept
};

std::vector<OutputList> empty_outputs(std::span<const Kind> key_kinds, std::span<const AggSpec> aggs);

// A partition's range of one run read back as block-aligned columns (keys,
// then values): Format "spill run missing column" / "spill run column of
// another kind" / "spill run shorter than its rows" when what comes back is
// not what was written.
Result<ChunkedTable> read_run(SpillGroupJob& job, const SpillRange& range) {
    const bool cut = !job.io.read_range;
    CellRef run = cut ? DV_TRY(job.io.read(range.run->path))
                      : DV_TRY(job.io.read_range(range.run->path, range.offset, range.count));
    std::vector<CellRef> run_cols;
    for (size_t i = 0; i < job.names.size(); ++i) {
        Cell* c = table_column(run.get(), job.names[i]);
        if (!c) return fail(EngineError::format("spill run missing column"));
        if (kind_from_byte(c->kind) != job.kinds[i]) return fail(EngineError::format("spill run column of another kind"));
        const uint64_t want = cut ? range.run->rows : range.count;
        if (c->lanes != want) return fail(EngineError::format("spill run shorter than its rows"));
        CellRef col = CellRef::retain(c);
        run_cols.push_back(cut ? slice_column(col, range.offset, range.count) : std::move(col));
    }
    return align_column_blocks(run_cols);
}

// Done with a range: the run goes once no range in it is left.
void drop_range(SpillGroupJob& job, const SpillRange& range) {
    if (range.run->users.fetch_sub(1, std::memory_order_acq_rel) == 1 && job.io.remove) job.io.remove(range.run->path);
}

// Groups a partition's runs read back one at a time, in order, under the
// worker's share: each run's new groups take their keys from it, so only
// one run is resident beside the groups. False, with nothing output, when
// the groups outgrow the share.
Result<bool> group_runs_streaming(SpillGroupJob& job, std::span<const SpillRange> paths, ChunkedTable* held,
                                  double estimate, std::vector<OutputList>& outs) {
    const uint64_t expected = uint64_t(std::min(estimate, 1e9)) * 8;
    // Fixed-size states group in a row table, the groups' keys and states
    // coming out of its rows at the end: no key is taken from a run.
    const std::span<const Kind> key_kinds = job.key_kinds.first(job.n_keys);
    std::unique_ptr<RowGrouper> rows;
    if (!job.few_text_keys)
        rows = RowGrouper::make(job.run_keys, key_kinds, job.run_aggs, job.input_kinds, job.share_groups,
                                job.share_bytes, expected);
    if (rows) {
        for (uint64_t i = 0; i < (held ? 1 : paths.size()); ++i) {
            if (job.stop_after(SpillStep::Read)) return fail(EngineError::cancelled());
            ChunkedTable table = held ? *held : DV_TRY(read_run(job, paths[i]));
            if (!DV_TRY(rows->add(table, job.ctx))) return false;
        }
        if (job.stop_after(SpillStep::Finish)) return fail(EngineError::cancelled());
        std::vector<CellRef> cols = rows->finish();
        for (size_t c = 0; c < cols.size() && c < outs.size(); ++c) outs[c].append(cols[c]);
        return true;
    }
    // The sketch's estimate is close: the grouper's room is made for it at once.
    SerialGrouper grouper(job.run_keys, job.run_aggs, job.input_kinds, job.share_groups, job.share_bytes, expected,
                          uint64_t(std::min(1.05 * estimate + 16, double(job.share_groups))));
    std::vector<OutputList> local = empty_outputs(job.key_kinds.first(job.n_keys), job.aggs);
    for (uint64_t i = 0; i < (held ? 1 : paths.size()); ++i) {
        if (job.stop_after(SpillStep::Read)) return fail(EngineError::cancelled());
        ChunkedTable table;
        if (held) table = *held;
        else table = DV_TRY(read_run(job, paths[i]));
        if (table.empty() || table[0].empty()) continue;
        
        const uint64_t before = grouper.groups().groups;
        auto fits = grouper.add(table, 0, job.ctx);
        if (!fits) return fail(fits.error().to_engine());
        if (!*fits) return false;
        const std::span<const uint64_t> fresh = std::span<const uint64_t>(grouper.groups().first_rows).subspan(before);
        if (fresh.empty()) continue;
        for (uint64_t i = 0; i < job.n_keys; ++i)
            local[i].append(DV_TRY_K(take(whole_column(table[i], job.key_kinds[i]), fresh)));
    }
    if (job.stop_after(SpillStep::Finish)) return fail(EngineError::cancelled());
    std::vector<CellRef> agg_cols;
    finish_accs_into(agg_cols, grouper.groups().accs.accs, job.aggs);
    for (size_t a = 0; a < job.aggs.size(); ++a) local[job.n_keys + a].append(agg_cols[a]);
    for (size_t c = 0; c < local.size(); ++c) outs[c].append(std::move(local[c]));
    return true;
}

// Where the groups of one partition, or of one part of a split partition,
// go: its groups, or (once it is split) one slot per part in part order.
struct GroupSlot {
    std::vector<OutputList> outs;
    std::vector<std::unique_ptr<GroupSlot>> parts;

    // The groups under the slot, the parts' in part order, onto `to`.
    void gather(std::vector<OutputList>& to) {
        for (size_t c = 0; c < outs.size() && c < to.size(); ++c) to[c].append(std::move(outs[c]));
        for (std::unique_ptr<GroupSlot>& p : parts) p->gather(to);
        parts.clear();
    }
};

// A partition or part to be grouped: its ranges in order, or its rows held
// in memory (none of them written); its estimated groups, the hash bits its
// rows share, and its slot.
struct GroupTask {
    std::vector<SpillRange> ranges;
    std::optional<ChunkedTable> held;
    double estimate = 0;
    uint64_t shift = 0;
    GroupSlot* slot = nullptr;
};

// Groups one partition (its runs in order; `estimate` its distinct keys;
// its rows share the hash bits below `shift`). A partition whose estimate
// fits the worker's share is grouped run by run; a larger one, or one whose
// groups outgrow the share after all, is split on the next hash bits (as
// many, up to 5, as parts of about half the share need) into runs of its
// own, and each part is handed to `spawn` as a task of its own, its slot one
// of the partition's in part order.
Result<void> group_partition(SpillGroupJob& job, std::span<const SpillRange> paths, ChunkedTable* held,
                             double estimate, uint64_t shift, GroupSlot& slot,
                             const std::function<void(GroupTask)>& spawn) {
    if (job.stopping()) return fail(EngineError::cancelled());
    const double share = double(job.share_groups);
    const bool fits = estimate <= 0.9 * share || std::round(estimate) <= share;
    // Ranges grouped or split are read no more: a run goes as soon as every
    // range in it is done with, so the directory left to remove at the end
    // stays small.
    if (fits && DV_TRY(group_runs_streaming(job, paths, held, estimate, slot.outs))) {
        for (const SpillRange& r : paths) drop_range(job, r);
        return {};
    }
    if (shift >= 64) return fail(EngineError::memory());
    const double wanted = 2 * estimate / share;
    uint64_t bits = 1;
    while (bits < SPILL_SPLIT_MAX_BITS && double(uint64_t(1) << bits) < wanted) ++bits;
    bits = std::min<uint64_t>(bits, 64 - shift);
    SpillScatter parts(job, uint64_t(1) << bits, shift);
    // A partition held in memory fits the buffers already; one read from
    // its runs may keep some of its parts.
    uint64_t split_rows = 0;
    for (const SpillRange& r : paths) split_rows += r.count;
    if (!held) parts.keep_parts_of(split_rows);
    std::vector<CellRef> block(job.names.size());
    for (uint64_t i = 0; i < (held ? 1 : paths.size()); ++i) {
        ChunkedTable table = held ? std::exchange(*held, {}) : DV_TRY(read_run(job, paths[i]));
        const uint64_t n_blocks = table.empty() ? 0 : table[0].size();
        for (uint64_t b = 0; b < n_blocks; ++b) {
            if (job.stop_after(SpillStep::Split)) return fail(EngineError::cancelled());
            for (size_t c = 0; c < block.size(); ++c) block[c] = table[c][b];
            const uint64_t rows = block[0]->lanes;
            if (rows == 0) continue;
            DV_TRY_VOID(parts.add(block, rows));
        }
        table.clear();
        if (!held) drop_range(job, paths[i]);
    }
    // A part none of whose rows was written (the partition's rows fit the
    // worker's buffers) is grouped from its buffers; the others' last rows
    // are written out as one run and they are grouped from their runs.
    DV_TRY_VOID(parts.finish_written());
    for (uint64_t q = 0; q < parts.parts().size(); ++q) {
        GroupTask task;
        task.estimate = parts.sketches()[q].estimate();
        task.shift = shift + bits;
        task.held = DV_TRY(parts.take_unwritten(q));
        if (!task.held) {
            if (parts.parts()[q].runs.empty()) continue;
            task.ranges = parts.parts()[q].runs;
        }
        GroupSlot& part = *slot.parts.emplace_back(std::make_unique<GroupSlot>());
        part.outs = empty_outputs(job.key_kinds.first(job.n_keys), job.aggs);
        task.slot = &part;
        spawn(std::move(task));
    }
    return {};
}

std::vector<OutputList> empty_outputs(std::span<const Kind> key_kinds, std::span<const AggSpec> aggs) {
    std::vector<OutputList> outs;
    for (Kind k : key_kinds) outs.push_back(OutputList{k, {}});
    for (const AggSpec& a : aggs) outs.push_back(OutputList{a.kind, {}});
    return outs;
}

// Removes the runs still in a spill directory on up to `lanes` workers, when
// the operator ends with runs left behind (a cancel or an error between the
// writes and the grouping), so that removing them one after another on the
// calling thread does not hold up its return; the directory itself goes with
// its owner. Nothing is raised: whatever is left is removed by the owner.
void spill_runs_remove_parallel(const std::string& dir, uint64_t lanes) noexcept {
    try {
        std::vector<std::string> entries;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string_view name(e->d_name);
                if (name != "." && name != "..") entries.push_back(dir + "/" + e->d_name);
            }
            ::closedir(d);
        }
        if (entries.size() < 2) return;
        std::atomic<uint64_t> next{0};
        parallel_for(std::min<uint64_t>(lanes, entries.size()), [&](uint64_t) {
            for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < entries.size();
                 i = next.fetch_add(1, std::memory_order_relaxed))
                spill_dir_remove(entries[i]);
        });
    } catch (...) {
    }
}

// The output columns: every partition's outputs in partition order.
std::vector<CellRef> partition_outputs(std::vector<std::vector<OutputList>>& part_outs, std::span<const Kind> key_kinds,
                                       std::span<const AggSpec> aggs) {
    std::vector<OutputList> outs = empty_outputs(key_kinds, aggs);
    for (std::vector<OutputList>& part : part_outs)
        for (size_t c = 0; c < part.size(); ++c) outs[c].append(std::move(part[c]));
    std::vector<CellRef> result;
    result.reserve(outs.size());
    for (OutputList& o : outs) result.push_back(std::move(o).finish());
    return result;
}

}  // namespace

Result<std::vector<CellRef>> group_by_spilling(const std::vector<CellRef>& columns,
                                               std::span<const std::pair<std::string, Program>> keys,
                                               std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                               std::span<const Kind> input_kinds, uint64_t max_groups, QueryCtx& ctx,
                                               const SpillRunIo& io, uint64_t workers, SpillGroupRoute route) {
    auto conv = [](const KernelError& e) { return e.to_engine(); };
    SpillDir dir = DV_TRY(SpillDir::create("group", &ctx.cancelled));
    if (key_kinds.size() < keys.size()) stop("a group key has one kind");
    release_free_heap();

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
    SpillGroupJob job(io, dir.path(), ctx);
    // Runs left behind by an error are removed on the workers; after a
    // cancel the whole directory goes to the release thread with its owner.
    struct LeftRuns {
        const std::string& dir;
        const QueryCtx& ctx;
        uint64_t lanes = 1;
        ~LeftRuns() {
            if (!ctx.is_cancelled()) spill_runs_remove_parallel(dir, lanes);
        }
    } left_runs{dir.path(), ctx};
    job.n_keys = keys.size();
    job.key_kinds = key_kinds;
    job.input_kinds = input_kinds;
    job.aggs = aggs;
    std::vector<Kind> kinds;
    for (size_t i = 0; i < keys.size(); ++i) job.names.push_back("k" + std::to_string(i)), kinds.push_back(key_kinds[i]);
    for (size_t j = 0; j < value_kinds.size(); ++j)
        job.names.push_back("v" + std::to_string(j)), kinds.push_back(value_kinds[j]);
    for (Kind k : kinds)
        if (k == Kind::Table) stop_unreachable("table columns never appear as a group key or agg output");
    job.kinds = kinds;
    for (size_t i = 0; i < keys.size(); ++i) job.run_keys.emplace_back(keys[i].first, column_program(i));
    for (size_t a = 0; a < aggs.size(); ++a) {
        AggSpec s = aggs[a];
        s.input = column_program(keys.size() + value_at[a]);
        if (s.second) s.second = column_program(keys.size() + value_at[a] + 1);
        job.run_aggs.push_back(std::move(s));
    }

    // Every worker groups one partition at a time under its share of the
    // group cap; its partition buffers may hold as many bytes as its share
    // of the budget the cap stands for, at least a block's worth.
    std::vector<std::vector<CellRef>> blocks = align_column_blocks(columns);
    const uint64_t n_blocks = blocks.empty() ? 0 : blocks[0].size();
    const uint64_t w = std::max<uint64_t>(1, std::min<uint64_t>(workers, std::max<uint64_t>(n_blocks, 1)));
    job.few_text_keys = !RowGrouper::suits(blocks, keys, key_kinds.first(keys.size()));
    left_runs.lanes = w;
    const uint64_t per_group = serial_group_bytes(keys.size(), aggs.size());
    job.share_groups = std::max<uint64_t>(1, max_groups / w);
    job.share_bytes = job.share_groups > ~uint64_t(0) / per_group ? ~uint64_t(0) : job.share_groups * per_group;
    job.buffer_bytes = std::max<uint64_t>(job.share_bytes, spill_buffer_min_bytes.load(std::memory_order_relaxed));
    const uint64_t budget_bytes = max_groups > ~uint64_t(0) / per_group ? ~uint64_t(0) : max_groups * per_group;
    std::vector<uint64_t> block_start(n_blocks + 1, 0);
    for (uint64_t b = 0; b < n_blocks; ++b) block_start[b + 1] = block_start[b] + blocks[0][b]->lanes;
    const uint64_t n_rows = block_start[n_blocks];

    // Block b's key columns, and its value columns when `values`, into
    // `evaluated` (keys, then values); its row count.
    auto evaluate = [&](uint64_t b, std::vector<CellRef>& block, std::vector<CellRef>& evaluated,
                        bool values) -> Result<uint64_t> {
        for (size_t c = 0; c < columns.size(); ++c) block[c] = blocks[c][b];
        const uint64_t rows = block[0]->lanes;
        if (rows == 0) return rows;
        for (size_t j = 0; j < keys.size(); ++j) {
            auto c = prog_eval(keys[j].second, block);
            if (!c) return fail(conv(c.error()));
            if ((*c)->lanes != rows) stop("a group key has one value per row");
            evaluated[j] = std::move(*c);
        }
        for (size_t v = 0; values && v < value_progs.size(); ++v) {
            auto c = prog_eval(*value_progs[v], block);
            if (!c) return fail(conv(c.error()));
            if ((*c)->lanes != rows) stop("an aggregate input has one value per row");
            evaluated[keys.size() + v] = std::move(*c);
        }
        return rows;
    };
    // Runs lane(l) for l < n on the pool; the first error that is not a
    // cancel, else a cancel.
    auto on_lanes = [&](uint64_t n, auto&& lane) -> Result<void> {
        std::vector<Result<void>> done(n);
        parallel_for(n, [&](uint64_t l) {
            done[l] = lane(l);
            if (!done[l]) job.failed.store(true, std::memory_order_relaxed);
        });
        return lanes_outcome(done, ctx);
    };

    // Routing, when a byte per row fits well inside the budget: every row's
    // partition and a sketch of each partition's distinct keys.
    const bool routed =
        route == SpillGroupRoute::InPlace || (route == SpillGroupRoute::Any && n_rows <= budget_bytes / 2);
    std::vector<uint8_t> part_of;
    std::vector<DistinctSketch> part_sketches(GROUP_SPILL_PARTITIONS);

    // Groups every partition straight from the input blocks, each worker
    // its share of the partitions (every lanes-th of them) with one table.
    // The blocks go by in windows of a few blocks a worker: first every
    // block of the window is evaluated and decoded once, on any worker, and
    // its rows cut into one piece per worker (that worker's partitions one
    // after another, each in row order); then every worker groups its pieces
    // of the window in block order, each new group noted with its
    // partition. The groups are sorted out by partition at the end, so the
    // groups, their first rows and their order are those of the partition's
    // runs. Every partition's groups are held at once, which the estimate has
    // found to fit the cap. None once the groups of all partitions pass the cap.
    auto group_in_place = [&]() -> Result<std::optional<std::vector<CellRef>>> {
        std::vector<uint64_t> todo;
        for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p)
            if (part_sketches[p].estimate() > 0) todo.push_back(p);
        std::vector<std::vector<OutputList>> part_outs(GROUP_SPILL_PARTITIONS);
        std::atomic<uint64_t> held{0};
        std::atomic<bool> over{false};
        const uint64_t n_lanes = std::min<uint64_t>(w, todo.size());
        if (n_lanes == 0)
            return std::optional<std::vector<CellRef>>(partition_outputs(part_outs, key_kinds.first(keys.size()), aggs));
        // A worker's partitions: per partition its groups and (on the
        // serial grouper) their keys, and its place in the cut of a block.
        struct Mine {
            uint64_t p;
            uint64_t rank;
            std::vector<uint64_t> groups;
            std::vector<std::vector<CellRef>> key_pieces;
        };
        struct Lane {
            std::vector<Mine> mine;
            std::unique_ptr<RowGrouper> row_grouper;
            std::optional<SerialGrouper> serial;
            std::vector<uint64_t> row_firsts;
            ChunkedTable piece;
            uint64_t expected = 0;
        };
        // The cut orders rows by worker, then by the worker's partitions.
        constexpr uint8_t NOT_MINE = 0xff;
        std::array<uint8_t, GROUP_SPILL_PARTITIONS> rank_of;
        rank_of.fill(NOT_MINE);
        std::vector<uint64_t> lane_first_rank(n_lanes + 1, 0);
        std::vector<Lane> lane_state(n_lanes);
        for (uint64_t l = 0, rank = 0; l < n_lanes; ++l) {
            Lane& ln = lane_state[l];
            lane_first_rank[l] = rank;
            double est = 0;
            for (uint64_t i = l; i < todo.size(); i += n_lanes, ++rank) {
                rank_of[todo[i]] = uint8_t(rank);
                est += part_sketches[todo[i]].estimate();
                ln.mine.push_back(Mine{todo[i], rank, {}, std::vector<std::vector<CellRef>>(keys.size())});
            }
            lane_first_rank[l + 1] = rank;
            // Fixed-size states group in a row table, whose rows give every
            // group's keys and states at the end; else the serial grouper,
            // each new group's keys taken from the block.
            const uint64_t expected = uint64_t(std::min(est, 1e9)) * 8;
            ln.expected = expected;
            if (!job.few_text_keys)
                ln.row_grouper = RowGrouper::make(job.run_keys, key_kinds.first(keys.size()), job.run_aggs,
                                                  input_kinds, max_groups, ~uint64_t(0), expected);
            ln.piece.assign(kinds.size(), std::vector<CellRef>(1));
        }
        const bool serial = !lane_state[0].row_grouper;
        const uint64_t n_ranks = lane_first_rank[n_lanes];

        // One block of a window cut: per worker its piece's columns, and the
        // rows of every partition (by rank).
        struct Cut {
            std::vector<std::vector<CellRef>> cols;
            std::array<uint32_t, GROUP_SPILL_PARTITIONS> counts{};
        };
        const uint64_t window = 4 * n_lanes;
        std::vector<Cut> cuts;
        if (!serial) cuts.resize(std::min<uint64_t>(window, n_blocks));
        // Block b cut for every worker, or for worker `only_lane` alone.
        constexpr uint64_t ALL_LANES = ~uint64_t(0);
        auto cut_block = [&](uint64_t b, Cut& cut, uint64_t only_lane) -> Result<void> {
            cut.counts.fill(0);
            cut.cols.assign(n_lanes, {});
            // A block after a stop is not a step taken.
            if (job.stopping() || job.stop_after(SpillStep::InPlace)) return fail(EngineError::cancelled());
            const uint64_t start = block_start[b], rows = block_start[b + 1] - start;
            const uint8_t* from = part_of.data() + start;
            for (uint64_t r = 0; r < rows; ++r)
                if (const uint8_t k = rank_of[from[r]]; k != NOT_MINE) ++cut.counts[k];
            uint64_t taken = 0, ranks_in = 0, only = 0;
            for (uint64_t k = 0; k < n_ranks; ++k)
                if (cut.counts[k]) taken += cut.counts[k], ++ranks_in, only = k;
            if (taken == 0) return {};
            std::vector<CellRef> block(columns.size());
            std::vector<CellRef> evaluated(kinds.size());
            DV_TRY(evaluate(b, block, evaluated, true));
            // Every row of the block in one partition: the block is its piece.
            if (ranks_in == 1 && taken == rows) {
                const uint64_t l = uint64_t(std::upper_bound(lane_first_rank.begin(), lane_first_rank.end(), only) -
                                            lane_first_rank.begin()) - 1;
                cut.cols[l] = std::move(evaluated);
                return {};
            }
            std::array<uint64_t, GROUP_SPILL_PARTITIONS + 1> pos{};
            for (uint64_t k = 0; k < n_ranks; ++k) pos[k + 1] = pos[k] + cut.counts[k];
            std::vector<uint64_t> at(pos[n_ranks]);
            for (uint64_t r = 0; r < rows; ++r)
                if (const uint8_t k = rank_of[from[r]]; k != NOT_MINE) at[pos[k]++] = r;
            // The decoded block, each worker's rows gathered into plain lanes.
            std::vector<DecodedKey> decoded;
            if (only_lane == ALL_LANES) decoded = decode_key_columns(evaluated);
            SpillColumnBuffer buf;
            for (uint64_t l = 0, lo = 0, n = 0; l < n_lanes; ++l, lo += n) {
                n = 0;
                for (uint64_t k = lane_first_rank[l]; k < lane_first_rank[l + 1]; ++k) n += cut.counts[k];
                if (n == 0 || (only_lane != ALL_LANES && l != only_lane)) continue;
                cut.cols[l].resize(kinds.size());
                const std::span<const uint64_t> mine_at = std::span<const uint64_t>(at).subspan(lo, n);
                if (only_lane != ALL_LANES) {
                    for (size_t c = 0; c < kinds.size(); ++c) cut.cols[l][c] = DV_TRY_K(take(evaluated[c], mine_at));
                    continue;
                }
                for (size_t c = 0; c < kinds.size(); ++c) {
                    buf.kind = kinds[c];
                    buf.append(decoded[c], mine_at);
                    cut.cols[l][c] = buf.take_column();
                }
            }
            return {};
        };
        // A worker's piece of a cut block grouped.
        auto group_cut = [&](Lane& ln, uint64_t l, Cut& cut) -> Result<bool> {
            if (job.stopping() || job.stop_after(SpillStep::InPlace)) return fail(EngineError::cancelled());
            if (over.load(std::memory_order_relaxed)) return false;
            if (cut.cols[l].empty()) return true;
            for (size_t c = 0; c < kinds.size(); ++c) ln.piece[c][0] = std::move(cut.cols[l][c]);
            cut.cols[l].clear();
            uint64_t before = 0;
            bool fits;
            std::span<const uint64_t> firsts;
            if (ln.row_grouper) {
                before = ln.row_grouper->groups();
                ln.row_firsts.clear();
                fits = DV_TRY(ln.row_grouper->add(ln.piece, ctx, &ln.row_firsts));
                firsts = ln.row_firsts;
            } else {
                before = ln.serial->groups().groups;
                auto added = ln.serial->add(ln.piece, 0, ctx);
                if (!added) return fail(added.error().to_engine());
                fits = *added;
                firsts = std::span<const uint64_t>(ln.serial->groups().first_rows).subspan(before);
            }
            const uint64_t fresh = firsts.size();
            if (!fits || held.fetch_add(fresh, std::memory_order_relaxed) + fresh > max_groups) {
                over.store(true, std::memory_order_relaxed);
                return false;
            }
            // A new group's partition is its first row's (on the serial
            // grouper its keys are that row's, taken from the piece); the
            // first rows come in piece order, so each partition's new groups
            // are a run.
            uint64_t end = 0, g = 0;
            for (Mine& m : ln.mine) {
                end += cut.counts[m.rank];
                const uint64_t g0 = g;
                while (g < fresh && firsts[g] < end) m.groups.push_back(before + g++);
                if (g == g0 || ln.row_grouper) continue;
                const std::span<const uint64_t> own = firsts.subspan(g0, g - g0);
                for (uint64_t k = 0; k < keys.size(); ++k)
                    m.key_pieces[k].push_back(own.size() == ln.piece[k][0]->lanes ? ln.piece[k][0] : DV_TRY_K(take(ln.piece[k][0], own)));
            }
            return true;
        };
        // A worker's groups handed to its partitions' outputs.
        auto finish_lane = [&](uint64_t l) -> Result<void> {
            Lane& ln = lane_state[l];
            if (ln.row_grouper) {
                // The table's rows are the groups of every partition of this
                // worker in order of first appearance: each partition takes its own.
                if (job.stop_after(SpillStep::Finish)) return fail(EngineError::cancelled());
                const uint64_t total = ln.row_grouper->groups();
                std::vector<CellRef> cols = ln.row_grouper->finish();
                ln.row_grouper.reset();
                for (Mine& m : ln.mine) {
                    std::vector<OutputList>& outs = part_outs[m.p];
                    outs = empty_outputs(key_kinds.first(keys.size()), aggs);
                    if (m.groups.empty()) continue;
                    for (size_t c = 0; c < cols.size() && c < outs.size(); ++c)
                        outs[c].append(m.groups.size() == total ? cols[c] : DV_TRY_K(take(cols[c], m.groups)));
                }
                return {};
            }
            std::vector<Acc>& accs = ln.serial->groups().accs.accs;
            const uint64_t stride = aggs.size();
            for (Mine& m : ln.mine) {
                std::vector<OutputList>& outs = part_outs[m.p];
                outs = empty_outputs(key_kinds.first(keys.size()), aggs);
                if (m.groups.empty()) continue;
                if (job.stop_after(SpillStep::Finish)) return fail(EngineError::cancelled());
                for (uint64_t k = 0; k < keys.size(); ++k) {
                    std::vector<CellRef> pieces = std::exchange(m.key_pieces[k], {});
                    outs[k].append(pieces.size() == 1 ? pieces[0] : DV_TRY_K(kernels::concat(std::move(pieces))));
                }
                std::vector<Acc> own;
                own.reserve(m.groups.size() * stride);
                for (uint64_t g : m.groups)
                    for (uint64_t j = 0; j < stride; ++j) own.push_back(std::move(accs[g * stride + j]));
                std::vector<CellRef> agg_cols;
                finish_accs_into(agg_cols, own, aggs);
                for (size_t a = 0; a < aggs.size(); ++a) outs[keys.size() + a].append(agg_cols[a]);
            }
            return {};
        };
        if (serial) {
            // The serial grouper interns text keys in its thread's scratch,
            // so it lives on one worker from start to finish, and that
            // worker goes through every block itself, cutting out its own rows.
            DV_TRY_VOID(on_lanes(n_lanes, [&](uint64_t l) -> Result<void> {
                Lane& ln = lane_state[l];
                ln.serial.emplace(job.run_keys, job.run_aggs, input_kinds, max_groups, ~uint64_t(0), ln.expected);
                struct Release {
                    Lane& ln;
                    ~Release() { ln.serial.reset(); }
                } release{ln};
                Cut cut;
                for (uint64_t b = 0; b < n_blocks; ++b) {
                    DV_TRY_VOID(cut_block(b, cut, l));
                    if (!DV_TRY(group_cut(ln, l, cut))) return {};
                }
                return finish_lane(l);
            }));
            if (over.load()) return std::optional<std::vector<CellRef>>();
        } else {
            for (uint64_t b0 = 0; b0 < n_blocks && !over.load(); b0 += window) {
                const uint64_t nb = std::min<uint64_t>(window, n_blocks - b0);
                // Cut on the query's workers, no more: block i on worker i % n_lanes.
                DV_TRY_VOID(on_lanes(std::min(nb, n_lanes), [&](uint64_t l) -> Result<void> {
                    for (uint64_t i = l; i < nb; i += n_lanes) DV_TRY_VOID(cut_block(b0 + i, cuts[i], ALL_LANES));
                    return {};
                }));
                DV_TRY_VOID(on_lanes(n_lanes, [&](uint64_t l) -> Result<void> {
                    for (uint64_t i = 0; i < nb; ++i)
                        if (!DV_TRY(group_cut(lane_state[l], l, cuts[i]))) break;
                    return {};
                }));
            }
            cuts.clear();
            if (over.load()) return std::optional<std::vector<CellRef>>();
            DV_TRY_VOID(on_lanes(n_lanes, finish_lane));
        }
        return std::optional<std::vector<CellRef>>(partition_outputs(part_outs, key_kinds.first(keys.size()), aggs));
    };

    std::vector<uint64_t> sizes = split_balanced(n_blocks, w);
    const uint64_t lanes = sizes.size();
    std::vector<uint64_t> starts(lanes, 0);
    for (uint64_t l = 1; l < lanes; ++l) starts[l] = starts[l - 1] + sizes[l - 1];

    // The routing pass hashes every row once.
    if (routed) {

        part_of.resize(n_rows);
        std::vector<std::vector<DistinctSketch>> lane_sketches(lanes);
        DV_TRY_VOID(on_lanes(lanes, [&](uint64_t l) -> Result<void> {
            std::vector<DistinctSketch>& sk = lane_sketches[l];
            sk.resize(GROUP_SPILL_PARTITIONS);
            std::vector<CellRef> block(columns.size());
            std::vector<CellRef> evaluated(kinds.size());
            std::vector<uint64_t> hashes;
            for (uint64_t b = starts[l]; b < starts[l] + sizes[l]; ++b) {
                if (job.stop_after(SpillStep::Route)) return fail(EngineError::cancelled());
                const uint64_t rows = DV_TRY(evaluate(b, block, evaluated, false));
                if (rows == 0) continue;
                spill_row_hashes(std::span<const CellRef>(evaluated).first(keys.size()), rows, true, hashes);
                uint8_t* to = part_of.data() + block_start[b];
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint64_t p = hashes[r] % GROUP_SPILL_PARTITIONS;
                    to[r] = uint8_t(p);
                    sk[p].add(hashes[r]);
                }
            }
            return {};
        }));
        for (const std::vector<DistinctSketch>& sk : lane_sketches)
            for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p) part_sketches[p].merge(sk[p]);
        // When every partition's groups fit the budget at once, beside the
        // routing bytes, the partitions are grouped from the input where it
        // lies, with no run written; the groups come out as the runs would
        // give them. Past the cap after all, the rows are spilled.
        double total = 0;
        for (const DistinctSketch& sk : part_sketches) total += sk.estimate();
        if (route == SpillGroupRoute::InPlace ||
            (1.1 * total + 1) * double(per_group) + double(n_rows) <= double(budget_bytes)) {
            std::optional<std::vector<CellRef>> in_place = DV_TRY(group_in_place());
            if (in_place) return std::move(*in_place);
        }
    }

    // Partitioning pass: each worker scatters a contiguous range of blocks
    // into partition runs of its own, so a partition's runs taken in worker
    // order, each worker's in the order written, hold its rows in input order.
    std::vector<std::optional<SpillScatter>> scatters(lanes);
    {
    DV_TRY_VOID(on_lanes(lanes, [&](uint64_t l) -> Result<void> {
        SpillScatter& scatter = scatters[l].emplace(job, GROUP_SPILL_PARTITIONS, 0);
        std::vector<CellRef> block(columns.size());
        std::vector<CellRef> evaluated(kinds.size());
        for (uint64_t b = starts[l]; b < starts[l] + sizes[l]; ++b) {
            if (job.stop_after(SpillStep::Scatter)) return fail(EngineError::cancelled());
            const uint64_t rows = DV_TRY(evaluate(b, block, evaluated, true));
            if (rows == 0) continue;
            if (routed) {
                DV_TRY_VOID(
                    scatter.add_routed(evaluated, rows, std::span<const uint8_t>(part_of).subspan(block_start[b], rows)));
                continue;
            }
            DV_TRY_VOID(scatter.add(evaluated, rows));
        }
        return scatter.finish();
    }));}
    blocks.clear();
    part_of = {};

    // Aggregation: workers take partitions in turn, each partition's runs
    // in worker order; outputs are put together in partition order.
    std::vector<std::vector<SpillRange>> part_paths(GROUP_SPILL_PARTITIONS);
    for (uint64_t l = 0; l < lanes; ++l)
        for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p) {
            for (const SpillRange& run : scatters[l]->parts()[p].runs) part_paths[p].push_back(run);
            if (!routed) part_sketches[p].merge(scatters[l]->sketches()[p]);
        }
    scatters.clear();
    release_free_heap();
    std::vector<uint64_t> todo;
    for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p)
        if (!part_paths[p].empty()) todo.push_back(p);
    // Every partition, and every part of a split one, is a task on one
    // shared queue, so that while some workers split partitions the others
    // group the parts already made; a split's parts go to the queue's front,
    // so its runs are read back and let go of soon. Each task's groups go to
    // its slot, and the slots are put together in partition and part order.
    std::vector<GroupSlot> slots(GROUP_SPILL_PARTITIONS);
    struct Queue {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<GroupTask> tasks;
        uint64_t running = 0;
        std::vector<Result<void>> failures;
    } queue;
    for (uint64_t p : todo) {
        slots[p].outs = empty_outputs(key_kinds.first(keys.size()), aggs);
        queue.tasks.push_back(GroupTask{std::move(part_paths[p]), std::nullopt, part_sketches[p].estimate(),
                                        SPILL_FIRST_BITS, &slots[p]});
    }
    const std::function<void(GroupTask)> spawn = [&](GroupTask t) {
        std::lock_guard g(queue.lock);
        queue.tasks.push_front(std::move(t));
        queue.changed.notify_one();
    };
    const uint64_t agg_lanes = std::min<uint64_t>(w, todo.size());
    parallel_for(agg_lanes, [&](uint64_t) {
        for (;;) {
            GroupTask task;
            {
                std::unique_lock g(queue.lock);
                // A worker with nothing to take waits while a running task
                // may yet split into parts.
                queue.changed.wait(g, [&] { return !queue.tasks.empty() || queue.running == 0 || job.stopping(); });
                if (queue.tasks.empty() || job.stopping()) return;
                task = std::move(queue.tasks.front());
                queue.tasks.pop_front();
                ++queue.running;
            }
            // The task counts as running until it is done, also when it
            // stops by an exception: else the workers waiting on it would
            // never wake.
            struct Finish {
                Queue& q;
                ~Finish() {
                    std::lock_guard g(q.lock);
                    --q.running;
                    q.changed.notify_all();
                }
            } finish{queue};
            Result<void> done = group_partition(job, task.ranges, task.held ? &*task.held : nullptr, task.estimate,
                                                task.shift, *task.slot, spawn);
            task = GroupTask();
            if (!done) {
                job.failed.store(true, std::memory_order_relaxed);
                std::lock_guard g(queue.lock);
                queue.failures.push_back(std::move(done));
            }
        }
    });
    DV_TRY_VOID(lanes_outcome(queue.failures, ctx));
    std::vector<std::vector<OutputList>> part_outs(GROUP_SPILL_PARTITIONS);
    for (uint64_t p = 0; p < GROUP_SPILL_PARTITIONS; ++p) {
        part_outs[p] = empty_outputs(key_kinds.first(keys.size()), aggs);
        slots[p].gather(part_outs[p]);
    }
    dir.finished();
    return partition_outputs(part_outs, key_kinds.first(keys.size()), aggs);
}

}  // namespace dravik
