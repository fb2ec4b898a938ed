// The streaming native writer: re-blocking of appended blocks, records
// written as they come, the finish with its dictionary passes, side extents,
// manifest and directory swap.
#include "io/native/stream_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <filesystem>
#include <optional>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "io/blockindex.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/reader.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/native/stream_dict.h"
#include "io/native/writer.h"
#include "io/native/writer_dict.h"
#include "io/sketch.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

bool is_integer_like(Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; }

// A block made ready for its column file away from the column: its stored
// record's bytes and lanes, and for a column with a block index its distinct
// valid values (when its kind is integer-laned). Its values have raised the
// registers the preparer was given.
struct PreparedBlock {
    std::vector<uint8_t> bytes;
    uint64_t lanes = 0;
    bool int_laned = false;
    std::vector<int64_t> distinct;
};

struct StreamColumn {
    ManifestColumn entry;
    int fd = -1;
    uint64_t offset = 0;  // bytes written so far
    std::vector<CellRef> pending;
    uint64_t pending_lanes = 0;
    SketchRegisters regs{};
    std::optional<BlockIndexBuilder> index;
    PreparedBlock prepared;  // the block being written on the column's own chain
    // A text column's intern pass, run over its stored blocks as they are
    // written (what the pass over the column read back would give); let go
    // once it overflows.
    std::optional<DictPass> interned;
    // The most strings a unit of the last parallel append held: the next
    // units' passes are sized for them.
    uint64_t unit_distinct = 0;
    // The bytes before this the device has been asked to start writing.
    uint64_t written_back = 0;
};

// The column's intern pass while it still runs.
DictPass* live_intern(StreamColumn& c) { return c.interned && !c.interned->overflow ? &*c.interned : nullptr; }

// An overflowed pass keeps its flag alone.
void let_go_if_overflowed(StreamColumn& c) {
    if (c.interned && c.interned->overflow && !c.interned->distinct.ends.empty()) {
        c.interned.emplace();
        c.interned->overflow = true;
    }
}

// The lanes of the parts in sealed blocks of 2048 lanes (the last shorter),
// never one long constant or sequence. Strings are copied leaf by leaf from
// their encoded blocks.
std::vector<CellRef> sealed_blocks(Kind kind, const std::vector<CellRef>& parts) {
    ColumnBuilder b = kind_builder(kind);
    for (const CellRef& v : parts) builder_extend_from_leaf(b, v.get());
    return std::visit(
        [](auto& bl) -> std::vector<CellRef> {
            using T = std::decay_t<decltype(bl)>;
            if constexpr (std::is_same_v<T, IntBuilder>) return int_builder_finish_blocks(std::move(bl));
            else if constexpr (std::is_same_v<T, FloatBuilder>) return float_builder_finish_blocks(std::move(bl));
            else if constexpr (std::is_same_v<T, BoolBuilder>) return bool_builder_finish_blocks(std::move(bl));
            else {
                str_builder_flush(bl);
                return std::move(bl.blocks);
            }
        },
        b);
}

}  // namespace

struct NativeWriter {
    std::string dir;
    std::string tmp;
    std::optional<TableWriteLock> lock;
    std::vector<StreamColumn> cols;
    uint64_t rows = 0;
    bool finished = false;
    bool scratch = false;  // opened under a scratch write scope: no syncs

    ~NativeWriter() {
        for (auto& c : cols)
            if (c.fd >= 0) ::close(c.fd);
        if (!finished && !tmp.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(tmp, ec);
        }
    }
};

void NativeWriterDeleter::operator()(NativeWriter* w) const { delete w; }

namespace {

// With `intern`, the stored block's strings go through that intern pass;
// with `by_intern` too they are left to raise the registers from the hashes
// that pass keeps (its strings are those of the valid lanes).
void prepare_block(const Cell* block, bool indexed, PreparedBlock& p, SketchRegisters& regs, DictPass* intern,
                   bool by_intern) {
    p.bytes.clear();
    const CellRef replacement = encode_cell_for_storage(block);
    const Cell* stored = replacement ? replacement.get() : block;
    p.lanes = stored->lanes;
    serialize_record(stored, p.bytes);
    if (intern) dict_intern_column(*intern, stored);
    if (intern && by_intern) return;
    // The registers keep the largest rank of each value's hash, so the
    // block's distinct values raise them as all its lanes would: those the
    // index step finds, or the entries of a Dict block the storage chain has
    // just built from views or codes (the strings of its valid lanes, each
    // once; an arriving Dict block may hold others).
    const Encoding from = block->enc();
    if (indexed) {
        thread_local std::vector<uint64_t> bits;
        p.int_laned = block_distinct_values(block, p.distinct, bits);
        if (p.int_laned) {
            sketch_ints(p.distinct, regs);
            return;
        }
    }
    if (replacement && stored->enc() == Encoding::Dict && stored->kind_enum() == Kind::Str &&
        (from == Encoding::Views || from == Encoding::GlobalDict))
        ColumnSketch(stored->child_cell(), regs);
    else
        ColumnSketch(block, regs);
}

// Appends a prepared block's record to the column file, after those before
// it; the index takes the block's distinct values.
Result<void> commit_block(StreamColumn& c, PreparedBlock& p) {
    c.entry.records.push_back({c.offset, p.lanes});
    DV_TRY_VOID(write_all_fd(c.fd, p.bytes));
    c.offset += p.bytes.size();
    if (c.index) block_index_add_distinct(*c.index, p.int_laned, std::move(p.distinct));
    return {};
}

Result<void> write_block(StreamColumn& c, const Cell* block) {
    prepare_block(block, c.index.has_value(), c.prepared, c.regs, live_intern(c), false);
    let_go_if_overflowed(c);
    return commit_block(c, c.prepared);
}

// Moves every full 2048-lane block of the pending cells (all of them with
// `all`) to `out`, in order, keeping the rest pending.
void cut_pending(StreamColumn& c, bool all, std::vector<CellRef>& out) {
    if (c.pending.empty()) return;
    if (c.pending.size() == 1 && c.pending_lanes == BLOCK_LANES && c.pending[0]->enc() != Encoding::Directory) {
        out.push_back(std::move(c.pending[0]));
        c.pending.clear();
        c.pending_lanes = 0;
        return;
    }
    if (!all && c.pending_lanes < BLOCK_LANES) return;
    std::vector<CellRef> blocks = sealed_blocks(c.entry.kind, c.pending);
    c.pending.clear();
    c.pending_lanes = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i + 1 == blocks.size() && !all && blocks[i]->lanes < BLOCK_LANES) {
            c.pending_lanes = blocks[i]->lanes;
            c.pending.push_back(std::move(blocks[i]));
            break;
        }
        out.push_back(std::move(blocks[i]));
    }
}

// Takes the cell into the pending ones and moves the blocks now sealed to `out`.
void cut_cell(StreamColumn& c, const CellRef& cell, std::vector<CellRef>& out) {
    if (cell->lanes == 0) return;
    c.pending.push_back(cell);
    c.pending_lanes += cell->lanes;
    cut_pending(c, false, out);
}

// Writes every full 2048-lane block of the pending cells (all of them with
// `all`), keeping the rest pending.
Result<void> drain(StreamColumn& c, bool all) {
    std::vector<CellRef> blocks;
    cut_pending(c, all, blocks);
    for (const CellRef& b : blocks) DV_TRY_VOID(write_block(c, b.get()));
    return {};
}

// ---- dictionary passes and the global-dictionary scratch file ----

// "<column file>.gdict" while one column's dictionary attempt runs: closed
// and removed on every way out unless the attempt removes it itself.
struct ScratchFile {
    std::string path;
    int fd = -1;
    ScratchFile() = default;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) (void)::unlink(path.c_str());
    }
    Result<void> create(const std::string& p) {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return fail(EngineError::io_os(errno));
        path = p;
        return {};
    }
    void close_fd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Removes the file's name now, its blocks freed as its descriptor closes
    // on the release thread; a failure is the caller's error.
    Result<void> remove() {
        std::string p = std::exchange(path, std::string());
        if (::unlink(p.c_str()) != 0) {
            const int e = errno;
            close_fd();
            return fail(EngineError::io_os(e));
        }
        close_fds_later({std::exchange(fd, -1)});
        return {};
    }
};

// The coded form of the column as the scratch file holds it.
struct GlobalDictColumn {
    SideExtent extent;
    std::vector<RecordRef> records;
    uint64_t length = 0;  // bytes of the scratch file
};

// Leaves per run of the parallel coding pass: its records are held in memory
// until the runs before it are written.
constexpr uint64_t CODE_RUN_LEAVES = 64;

// The leaves cut into consecutive runs of about `per` leaves each, a cut
// falling only where the lanes before it make whole blocks (so every run but
// the last codes whole 2048-lane records); one run when no such cut exists.
std::vector<std::span<const Leaf>> leaf_runs(std::span<const Leaf> leaves, uint64_t per) {
    std::vector<std::span<const Leaf>> runs;
    uint64_t start = 0, lanes = 0;
    for (uint64_t i = 0; i < leaves.size(); ++i) {
        lanes += leaves[i].lanes;
        if (i + 1 - start >= per && lanes % BLOCK_LANES == 0 && i + 1 < leaves.size()) {
            runs.push_back(leaves.subspan(start, i + 1 - start));
            start = i + 1;
        }
    }
    runs.push_back(leaves.subspan(start));
    return runs;
}

// The codes of the part's strings that `dict` lacks, in the part's order:
// interned in that order after `dict`'s own, they give what interning the
// part's walk after `dict`'s would.
//
// The part's map keeps each of its strings' hashes by code. The strings are
// looked up a batch at a time, each one's first slot and entry loaded for all
// the batch first.
std::vector<uint32_t> missing_codes(const DictPass& dict, const DictPass& part) {
    constexpr uint64_t BATCH = 16;
    std::vector<uint32_t> out;
    const DictEntries& d = part.distinct;
    const std::vector<uint64_t>& hashes = part.map.hashes;
    uint32_t first[BATCH];
    for (uint64_t at = 0; at < d.size(); at += BATCH) {
        const uint64_t n = std::min<uint64_t>(BATCH, d.size() - at);
        for (uint64_t i = 0; i < n; ++i) dict.map.prefetch(hashes[at + i]);
        prefetch_first_entries(dict.map, dict.distinct, hashes.data() + at, n, first);
        for (uint64_t c = at; c < at + n; ++c)
            if (dict_find_hashed(dict.map, dict.distinct, d.at(c), hashes[c]) == UINT32_MAX) out.push_back(uint32_t(c));
    }
    return out;
}

// Interns the part's missing strings under the hashes its map keeps, a
// batch at a time, each one's first slot loaded for all the batch first.
void intern_missing(DictPass& dict, const DictPass& part, std::span<const uint32_t> missing) {
    constexpr uint64_t BATCH = 16;
    const std::vector<uint64_t>& hashes = part.map.hashes;
    for (uint64_t at = 0; at < missing.size() && !dict.overflow; at += BATCH) {
        const uint64_t end = std::min<uint64_t>(missing.size(), at + BATCH);
        for (uint64_t i = at; i < end; ++i) dict.map.prefetch(hashes[missing[i]]);
        for (uint64_t i = at; i < end && !dict.overflow; ++i) {
            const uint32_t m = missing[i];
            if (dict_intern_hashed(dict.map, dict.distinct, part.distinct.at(m), hashes[m], GDICT_MAX_DISTINCT) ==
                UINT32_MAX)
                dict.overflow = true;
        }
    }
}

// The bytes that `head` makes, then the coding pass over the leaves, into
// the scratch file from target.offset: with several threads, runs of whole
// records are coded side by side into memory and written in run order, the
// same bytes as one walk writes, and the head is made beside the first runs;
// the device starts on each batch of runs once written (unless `scratch`).
Result<void> code_leaves(std::span<const Leaf> leaves, const DictPass& dict, CodeBlockTarget& target,
                         uint64_t threads, const std::function<std::vector<uint8_t>()>& head, bool scratch) {
    auto write_out = [&target](std::span<const uint8_t> bytes) -> Result<void> {
        DV_TRY_VOID(write_all_fd(target.fd, bytes));
        target.offset += bytes.size();
        return {};
    };
    std::vector<std::span<const Leaf>> runs = leaf_runs(leaves, CODE_RUN_LEAVES);
    if (threads < 2 || runs.size() < 2) {
        DV_TRY_VOID(write_out(head()));
        CodePass pass;
        pass.dict = &dict;
        pass.codes.reserve(BLOCK_LANES);
        pass.validity.reserve(BLOCK_LANES);
        pass.target = std::move(target);
        dict_code_leaves(pass, leaves);
        DV_TRY_VOID(pass.result);
        DV_TRY_VOID(flush_code_block_to_file(pass.target, pass.codes, pass.validity));
        target = std::move(pass.target);
        return {};
    }
    struct Coded {
        Result<void> result;
        std::vector<uint8_t> bytes;
        std::vector<RecordRef> records;
    };
    const uint64_t d = dict.distinct.size();
    auto code_run = [&dict, d](std::span<const Leaf> run) {
        Coded out;
        CodePass pass;
        pass.dict = &dict;
        pass.codes.reserve(BLOCK_LANES);
        pass.validity.reserve(BLOCK_LANES);
        pass.target = CodeBlockTarget{d, {}, 0, -1, &out.bytes};
        dict_code_leaves(pass, run);
        out.result = std::move(pass.result);
        if (out.result) out.result = flush_code_block_to_file(pass.target, pass.codes, pass.validity);
        out.records = std::move(pass.target.records);
        return out;
    };
    // A few runs per thread at a time bound the memory held. Task 0 of the
    // first batch makes the head, task i its run i - 1.
    const uint64_t batch = 4 * threads;
    for (uint64_t at = 0; at < runs.size(); at += batch) {
        const uint64_t first = at == 0 ? 0 : 1;
        std::vector<uint64_t> tasks;
        for (uint64_t i = at + first; i <= std::min(runs.size(), at + batch); ++i) tasks.push_back(i);
        std::vector<Coded> coded = scoped_map(std::move(tasks), threads, [&](uint64_t i) {
            if (i == 0) return Coded{{}, head(), {}};
            return code_run(runs[i - 1]);
        });
        const uint64_t from = target.offset;
        for (Coded& c : coded) {
            DV_TRY_VOID(c.result);
            for (RecordRef r : c.records) target.records.push_back({target.offset + r.offset, r.lanes});
            DV_TRY_VOID(write_out(c.bytes));
        }
        // The device starts on the batch now: the sync at finish finds less to write.
        if (!scratch && target.offset > from) start_writeback(target.fd, from, target.offset - from);
    }
    return {};
}

// When the intern pass the column ran as it was written kept at least one
// string without overflowing, reads the column back from its file and writes
// header, dictionary and the coding pass's GlobalDict records into the
// scratch file.
Result<std::optional<GlobalDictColumn>> code_into_scratch(const std::string& path, StreamColumn& c,
                                                          uint64_t rows, ScratchFile& g, bool scratch) {
    DictPass dict = c.interned ? std::move(*c.interned) : DictPass{};
    c.interned.reset();
    if (dict.overflow || dict.distinct.size() == 0) return std::optional<GlobalDictColumn>();
    CellRef col = DV_TRY(open_column_file(path, c.entry.records, Kind::Str, rows, nullptr));
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    const uint64_t threads = effective_worker_count(host_resources());

    GlobalDictColumn out;
    DV_TRY_VOID(g.create(path + ".gdict"));
    auto head = [&out, &dict, threads] {
        std::vector<uint8_t> buf;
        write_column_header(buf);
        out.extent = write_column_dictionary(dict.distinct, buf, threads);
        return buf;
    };
    CodeBlockTarget target{dict.distinct.size(), {}, 0, g.fd};
    DV_TRY_VOID(code_leaves(leaves, dict, target, threads, head, scratch));
    out.records = std::move(target.records);
    out.length = target.offset;
    return std::optional<GlobalDictColumn>(std::move(out));
}

// A Str column with few distinct strings, stored against a dictionary of its
// own when that form is smaller: the coded form is built in the scratch file,
// which is then renamed over the column file and written on through its own
// descriptor, the column's old one closed. Otherwise the column stays as
// streamed.
Result<void> try_global_dictionary(NativeWriter& w, StreamColumn& c, bool scratch) {
    const double e = sketch_estimate(c.regs);
    if (!(e > 0 && e <= GDICT_MAX_ESTIMATE)) return {};
    const std::string path = join_table_path(w.tmp, c.entry.file);
    (void)::unlink((path + ".gdict").c_str());
    ScratchFile g;
    auto coded = code_into_scratch(path, c, w.rows, g, scratch);
    // The read-back mapped the column file, which is about to be replaced.
    native_caches_forget_dir(w.tmp);
    if (!coded) return fail(std::move(coded).error());
    if (!*coded) return {};
    GlobalDictColumn& gd = **coded;
    if (gd.length >= c.offset) return g.remove();

    if (::rename(g.path.c_str(), path.c_str()) != 0) return fail(EngineError::io_os(errno));
    // The scratch file is the column file now: nothing is left to remove,
    // and its descriptor, at the end of the coded form, takes the tail. The
    // streamed form, nameless now, is freed as its descriptor closes on the
    // release thread.
    g.path.clear();
    close_fds_later({std::exchange(c.fd, std::exchange(g.fd, -1))});
    c.offset = gd.length;
    c.entry.records = std::move(gd.records);
    c.entry.extents.insert(c.entry.extents.begin(), std::move(gd.extent));
    return {};
}

}  // namespace

Result<NativeWriterPtr> native_writer_open(const std::string& dir_in, const std::vector<std::string>& names,
                                           const std::vector<Kind>& kinds) {
    NativeWriterPtr w(new NativeWriter);
    w->dir = normalize_table_dir(dir_in);
    w->scratch = scratch_writes_active();
    w->lock.emplace(DV_TRY(TableWriteLock::acquire(w->dir)));
    DV_TRY_VOID(check_replaceable(w->dir));
    DV_TRY_VOID(check_replaceable(w->dir + ".old"));
    w->tmp = DV_TRY(create_tmp_dir(w->dir, *w->lock));
    w->cols.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        StreamColumn& c = w->cols[i];
        c.entry = column_entry(names[i], kinds[i], i);
        c.fd = DV_TRY(create_column_file(join_table_path(w->tmp, c.entry.file)));
        c.offset = COLUMN_HEADER_BYTES;
        if (is_integer_like(kinds[i])) c.index.emplace();
        if (kinds[i] == Kind::Str) c.interned.emplace();
    }
    return w;
}

namespace {

// The column's sketch and, where it prunes well, its block index written
// after its records.
Result<void> write_column_tail(StreamColumn& c) {
    std::vector<uint8_t> tail;
    auto pad = [&] {
        while ((c.offset + tail.size()) % 8) tail.push_back(0);
    };
    pad();
    std::vector<uint8_t> blob = encode_sketch_blob(c.regs);
    SideExtent se;
    se.tag = uint16_t(ExtentTag::Sketch);
    se.pieces.push_back({c.offset + tail.size(), blob.size()});
    tail.insert(tail.end(), blob.begin(), blob.end());
    c.entry.extents.push_back(std::move(se));
    bool full = true;
    for (size_t r = 0; r + 1 < c.entry.records.size(); ++r) full &= c.entry.records[r].lanes == BLOCK_LANES;
    if (c.index && full && c.entry.records.size() >= 64 &&
        sketch_estimate(c.regs) >= 4.0 * double(c.entry.records.size())) {
        if (std::optional<BlockIndex> idx = block_index_finish(std::move(*c.index))) {
            std::vector<uint8_t> bytes = encode_block_index(*idx);
            if (bytes.size() < c.offset + tail.size()) {
                pad();
                SideExtent be;
                be.tag = uint16_t(ExtentTag::BlockIndex);
                be.pieces.push_back({c.offset + tail.size(), bytes.size()});
                tail.insert(tail.end(), bytes.begin(), bytes.end());
                c.entry.extents.push_back(std::move(be));
            }
        }
    }
    c.index.reset();
    return write_all_fd(c.fd, tail);
}

// step(column) for every column, the columns side by side on up to `threads`
// workers; the first failing column in column order gives the error.
template <class Step>
Result<void> each_column(NativeWriter& w, uint64_t threads, Step step) {
    std::vector<uint64_t> cols(w.cols.size());
    for (uint64_t i = 0; i < cols.size(); ++i) cols[i] = i;
    auto done = scoped_map(std::move(cols), threads, [&](uint64_t i) -> Result<uint8_t> {
        DV_TRY_VOID(step(w.cols[i]));
        return uint8_t(1);
    });
    if (!done) return fail(std::move(done).error());
    return {};
}

// The lanes of a block whose columns match the writer's: equal lane counts
// and the columns' kinds.
Result<uint64_t> checked_lanes(const NativeWriter& w, std::span<const CellRef> columns) {
    if (columns.size() != w.cols.size()) return fail(EngineError::shape());
    if (columns.empty()) return uint64_t(0);
    const uint64_t lanes = columns[0]->lanes;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i]->lanes != lanes || columns[i]->kind_enum() != w.cols[i].entry.kind)
            return fail(EngineError::shape());
    return lanes;
}

Result<void> append_column(StreamColumn& c, const CellRef& cell) {
    std::vector<CellRef> blocks;
    cut_cell(c, cell, blocks);
    for (const CellRef& b : blocks) DV_TRY_VOID(write_block(c, b.get()));
    return {};
}

// Blocks of one column prepared per task of the parallel append.
constexpr uint64_t PREPARE_UNIT_BLOCKS = 4;
// A unit's own intern pass never overflows, so it keeps every string's hash.
static_assert(PREPARE_UNIT_BLOCKS * BLOCK_LANES < GDICT_MAX_DISTINCT);

// One column's share of a parallel append: the sealed blocks to write, their
// prepared forms, the registers of each unit of blocks, for a text column
// whose intern pass runs each unit's own pass and the codes of its strings
// the column's pass lacked when the append began, and the claims.
struct ColumnRun {
    std::vector<CellRef> blocks;
    std::vector<PreparedBlock> prepared;
    std::vector<SketchRegisters> regs;
    std::vector<DictPass> interns;
    std::vector<std::vector<uint32_t>> missing;
    uint64_t unit_room = 0;
    uint64_t units = 0;
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> left{0};
    Result<void> done;
};

// A text column whose intern pass still runs and whose distinct estimate
// still admits a dictionary attempt: its streamed form is likely to be
// replaced by the coded one at finish, and the device is better spent on the
// other columns' bytes than on a file about to lose its name.
bool likely_replaced(const StreamColumn& c) {
    return c.interned && !c.interned->overflow && sketch_estimate(c.regs) <= GDICT_MAX_ESTIMATE;
}

// Writes the prepared blocks in order and raises the column's registers;
// the device starts on the bytes written since it last did (unless they are
// scratch, or the column's streamed form is likely to be replaced), so that
// the sync at finish finds little left to write.
Result<void> commit_run(StreamColumn& c, ColumnRun& run, bool scratch) {
    for (const SketchRegisters& r : run.regs)
        for (size_t i = 0; i < r.size(); ++i) c.regs[i] = std::max(c.regs[i], r[i]);
    // The units' strings new to the column, in unit order: a string an
    // earlier unit of this append has just added is found, not added again.
    if (!run.interns.empty()) c.unit_distinct = 0;
    for (const DictPass& p : run.interns) c.unit_distinct = std::max<uint64_t>(c.unit_distinct, p.distinct.size());
    if (DictPass* p = live_intern(c)) {
        // Room for every string the units lack (up to the pass's limit), so
        // that the column's pass grows at most once here.
        uint64_t more = 0, bytes = 0;
        for (uint64_t u = 0; u < run.missing.size(); ++u)
            for (uint32_t m : run.missing[u]) {
                ++more;
                bytes += run.interns[u].distinct.at(m).size();
            }
        const uint64_t room = std::min<uint64_t>(p->distinct.size() + more, GDICT_MAX_DISTINCT);
        p->map.make_room(room);
        p->distinct.ends.reserve(room);
        p->distinct.bytes.reserve(p->distinct.bytes.size() + bytes);
    }
    for (uint64_t u = 0; u < run.interns.size() && live_intern(c); ++u) {
        if (run.interns[u].overflow) c.interned->overflow = true;
        else intern_missing(*c.interned, run.interns[u], run.missing[u]);
    }
    let_go_if_overflowed(c);
    for (PreparedBlock& p : run.prepared) DV_TRY_VOID(commit_block(c, p));
    if (!scratch && c.offset > c.written_back && !likely_replaced(c)) {
        start_writeback(c.fd, c.written_back, c.offset - c.written_back);
        c.written_back = c.offset;
    }
    return {};
}

}  // namespace

Result<void> native_writer_append_block(NativeWriter& w, std::span<const CellRef> columns) {
    const uint64_t lanes = DV_TRY(checked_lanes(w, columns));
    for (size_t i = 0; i < columns.size(); ++i) DV_TRY_VOID(append_column(w.cols[i], columns[i]));
    w.rows += lanes;
    return {};
}

Result<void> native_writer_append_blocks(NativeWriter& w, std::span<const std::vector<CellRef>> blocks,
                                         uint64_t threads, const WriterSideTasks& side) {
    uint64_t rows = 0;
    Result<void> checked;
    for (const auto& b : blocks) {
        Result<uint64_t> lanes = checked_lanes(w, b);
        if (!lanes) {
            checked = fail(std::move(lanes).error());
            break;
        }
        rows += *lanes;
    }
    // Each column first cuts its blocks into sealed ones (in order, one task
    // a column); its blocks are then encoded, serialized and sketched in
    // units of a few blocks on any worker, and the worker that ends its last
    // unit writes them all in record order, so the file's bytes are those of
    // one walk. Cuts come first, then units of columns already cut, then the
    // side tasks; a worker finding none of these claimable stops.
    const uint64_t cols = checked ? w.cols.size() : 0;
    std::vector<ColumnRun> runs(cols);
    std::atomic<uint64_t> next_cut{0}, next_side{0};
    auto finish_unit = [&](uint64_t t) {
        if (runs[t].left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            runs[t].done = commit_run(w.cols[t], runs[t], w.scratch);
    };
    auto claim_unit = [&](uint64_t from) {
        for (uint64_t k = 0; k < cols; ++k) {
            const uint64_t t = (from + k) % cols;
            ColumnRun& run = runs[t];
            if (!run.ready.load(std::memory_order_acquire)) continue;
            const uint64_t u = run.next.fetch_add(1, std::memory_order_relaxed);
            if (u >= run.units) continue;
            StreamColumn& c = w.cols[t];
            const bool indexed = c.index.has_value();
            DictPass* intern = run.interns.empty() ? nullptr : &run.interns[u];
            if (intern) {
                intern->map.reserve(run.unit_room);
                intern->distinct.ends.reserve(run.unit_room);
            }
            const uint64_t end = std::min<uint64_t>(run.blocks.size(), (u + 1) * PREPARE_UNIT_BLOCKS);
            for (uint64_t i = u * PREPARE_UNIT_BLOCKS; i < end; ++i)
                prepare_block(run.blocks[i].get(), indexed, run.prepared[i], run.regs[u], intern, true);
            // The unit's strings hashed once, for the intern pass and the sketch.
            if (intern)
                for (uint64_t h : intern->map.hashes) sketch_add_hash(run.regs[u], h);
            // The column's pass changes only once every unit has ended.
            if (intern && !intern->overflow) run.missing[u] = missing_codes(*c.interned, *intern);
            finish_unit(t);
            return true;
        }
        return false;
    };
    auto lane = [&](uint64_t k) {
        for (;;) {
            if (const uint64_t t = next_cut.fetch_add(1, std::memory_order_relaxed); t < cols) {
                ColumnRun& run = runs[t];
                for (const auto& b : blocks) cut_cell(w.cols[t], b[t], run.blocks);
                run.units = (run.blocks.size() + PREPARE_UNIT_BLOCKS - 1) / PREPARE_UNIT_BLOCKS;
                run.prepared.resize(run.blocks.size());
                run.regs.assign(run.units, SketchRegisters{});
                if (live_intern(w.cols[t])) {
                    run.interns.resize(run.units);
                    run.missing.resize(run.units);
                    run.unit_room = w.cols[t].unit_distinct;
                }
                // One count more than the units, let go here, so the write
                // waits for the cut even when no block was sealed.
                run.left.store(run.units + 1, std::memory_order_relaxed);
                run.ready.store(true, std::memory_order_release);
                finish_unit(t);
                continue;
            }
            if (claim_unit(k)) continue;
            if (const uint64_t s = next_side.fetch_add(1, std::memory_order_relaxed); s < side.count) {
                side.run(s);
                continue;
            }
            // Units of a column still being cut are left to its cutter.
            if (!claim_unit(k)) return;
        }
    };
    const uint64_t lanes = std::max<uint64_t>(1, std::min(threads, std::max<uint64_t>(cols, 1) * 4 + side.count));
    detail::run_chunk_threads(lanes, lane);
    DV_TRY_VOID(checked);
    for (ColumnRun& r : runs) DV_TRY_VOID(r.done);
    w.rows += rows;
    return {};
}

Result<void> native_writer_finish(NativeWriterPtr w) {
    const uint64_t threads = effective_worker_count(host_resources());
    // Each column's last records, its dictionary attempt (a text column),
    // tail and sync run as one chain, the chains side by side: the columns
    // that need no dictionary write their tails and sync while the attempts
    // run, each attempt still running its passes on every worker, so one
    // column's serial steps (read-back, merge, dictionary write) overlap the
    // others' parallel passes. Each chain touches its own column and files
    // alone. Every column file is synced before the manifest is written.
    const bool scratch = w->scratch || scratch_writes_active();
    DV_TRY_VOID(each_column(*w, threads, [&w, scratch](StreamColumn& c) -> Result<void> {
        DV_TRY_VOID(drain(c, true));
        if (c.entry.kind == Kind::Str) DV_TRY_VOID(try_global_dictionary(*w, c, scratch));
        DV_TRY_VOID(write_column_tail(c));
        // The sync is skipped as the calling thread's scratch writes skip it.
        return scratch ? Result<void>() : full_sync_fd(c.fd);
    }));
    Manifest m;
    m.total_rows = w->rows;
    for (StreamColumn& c : w->cols) m.columns.push_back(std::move(c.entry));
    for (StreamColumn& c : w->cols) {
        ::close(c.fd);
        c.fd = -1;
    }
    DV_TRY_VOID(write_new_file(join_table_path(w->tmp, MANIFEST_FILE), encode_manifest(m)));
    Result<void> r = swap_table_dir(w->tmp, w->dir);
    // A failed swap leaves both directories where they stand.
    w->finished = true;
    return r;
}

}  // namespace dravik
