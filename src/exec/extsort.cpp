// Spill phase (sorted runs of keys and row numbers), read-back and the
// heap merge of the runs of the external sort, whose output rows are
// gathered from the resident table on the worker pool. With several workers
// the merge is cut into key ranges (every run cut where sampled rows fall),
// merged side by side.
#include "exec/extsort.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "builder/builder.h"
#include "exec/sortcodes.h"
#include "exec/spill.h"
#include "exec/spill_steps.h"
#include "kernels/gather.h"
#include "kernels/permute.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

uint64_t extsort_row_width(std::span<const CellRef> columns) {
    uint64_t w = 0;
    for (const CellRef& c : columns) {
        Kind k = kind_from_byte(c->kind);
        w += k == Kind::Bool ? 1 : k == Kind::Str ? 16 : 8;
    }
    return std::max<uint64_t>(w, 1);
}

uint64_t extsort_run_row_bytes(std::span<const CellRef> columns, uint64_t keys) {
    return std::max(extsort_row_width(columns), EXTSORT_RUN_ORDER_BYTES + EXTSORT_RUN_KEY_BYTES * keys);
}

Result<std::vector<SortKeyColumn>> run_sort_keys(std::span<const CellRef> columns,
                                                 std::span<const uint64_t> key_positions,
                                                 std::span<const uint64_t> rows) {
    std::vector<SortKeyColumn> keys;
    keys.reserve(key_positions.size());
    for (uint64_t pos : key_positions) {
        CellRef taken = DV_TRY_K(take(columns[pos], rows));
        keys.push_back(sort_key_encode(taken));
    }
    return keys;
}

int8_t extsort_compare_keys(const SortKeyColumn& a, uint64_t row_a, const SortKeyColumn& b, uint64_t row_b) {
    return compare_key_values(a, row_a, b, row_b);
}

namespace {

// Rows of output gathered per pool lane: whole 2048-row chunks.
constexpr uint64_t EXTSORT_GATHER_ROWS = GATHER_CHUNK_ROWS;
// Chunks a thread takes, at the least, of the gather of a run's keys.
constexpr uint64_t EXTSORT_GATHER_CHUNKS_PER_THREAD = 4;
// The merge reads the cancel flag after this many rows of a batch.
constexpr uint64_t EXTSORT_MERGE_CANCEL_ROWS = 16384;

// One text key row of a run's current block: the first 16 bytes as two
// big-endian words (zero-padded) and the length, compared before the bytes.
struct TextHead {
    uint64_t w0 = 0, w1 = 0;
    uint32_t len = 0;
    uint32_t valid = 0;
};
// The text bytes a head holds.
constexpr uint32_t TEXT_HEAD_BYTES = 16;

// The order of two heads' rows under their key, 0 also when both texts are
// longer than the head holds and agree in it (then only their texts tell).
inline int8_t compare_text_heads(const TextHead& a, const TextHead& b) {
    if (a.valid != b.valid) return a.valid ? 1 : -1;
    if (!a.valid) return 0;
    if (a.w0 != b.w0) return a.w0 < b.w0 ? -1 : 1;
    if (a.w1 != b.w1) return a.w1 < b.w1 ? -1 : 1;
    if (a.len <= TEXT_HEAD_BYTES || b.len <= TEXT_HEAD_BYTES) return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
    return 0;
}
// Whether two heads equal under compare_text_heads may still differ in their texts.
inline bool text_heads_long(const TextHead& a, const TextHead& b) {
    return a.valid && a.len > TEXT_HEAD_BYTES && b.len > TEXT_HEAD_BYTES;
}

// A run being merged: its reader plus, per text key, the heads of the
// current block's rows (empty for keys with words).
struct MergeRun {
    SpillRunReader reader;
    std::vector<std::vector<TextHead>> text;
};

TextHead text_head(const KeyBlock& blk, const StrKeyBlock& acc, uint64_t lane) {
    if (!blk.valid(lane)) return TextHead{};
    // The key text lives in its KeyStr (a short one inline): held while read.
    const KeyStr s = key_str_at(acc, lane);
    const std::string_view v = s.view();
    return TextHead{text_word(v, 0), text_word(v, 8), uint32_t(std::min<size_t>(v.size(), 0xFFFFFFFFu)), 1};
}

void load_text_heads(MergeRun& run) {
    SpillRunReader& r = run.reader;
    run.text.resize(r.keys.size());
    for (size_t k = 0; k < r.keys.size(); ++k) {
        std::vector<TextHead>& heads = run.text[k];
        heads.clear();
        if (!(k < r.words.size() && r.words[k].empty()) || r.keys[k].kind != SortKeyKind::Str) continue;
        const SortKeyColumn& key = r.keys[k];
        const uint64_t rows = key.rows();
        heads.resize(rows);
        if (key.blocks.size() == 1) {
            // The key of one block (as a run's block is read): its lanes are the rows.
            const KeyBlock& blk = key.blocks[0];
            const StrKeyBlock& acc = *std::get_if<StrKeyBlock>(&blk.acc);
            for (uint64_t i = 0; i < rows; ++i) heads[i] = text_head(blk, acc, i);
            continue;
        }
        for (uint64_t i = 0; i < rows; ++i) {
            auto [b, lane] = locate_key_block(key, i);
            const KeyBlock& blk = key.blocks[b];
            heads[i] = text_head(blk, *std::get_if<StrKeyBlock>(&blk.acc), lane);
        }
    }
}

void advance_block(MergeRun& run) {
    ++run.reader.block;
    spill_run_load_block(run.reader);
    load_text_heads(run);
}

// The runs' current rows compared under the keys (validity first, then the
// decoded words or text heads, the key accessors only for two long texts
// with equal heads), descending keys reversed.
int8_t compare_runs(const MergeRun& xr, const MergeRun& yr, std::span<const uint8_t> descending) {
    const SpillRunReader &x = xr.reader, &y = yr.reader;
    for (size_t k = 0; k < x.keys.size(); ++k) {
        int8_t c;
        if (!x.words[k].empty() && !y.words[k].empty()) {
            const bool a = x.valid[k][x.position] != 0, b = y.valid[k][y.position] != 0;
            if (a != b) c = a ? 1 : -1;
            else if (!a) c = 0;
            else {
                const int64_t u = x.words[k][x.position], v = y.words[k][y.position];
                c = u < v ? -1 : u > v ? 1 : 0;
            }
        } else if (!xr.text[k].empty() && !yr.text[k].empty()) {
            const TextHead &a = xr.text[k][x.position], &b = yr.text[k][y.position];
            c = compare_text_heads(a, b);
            if (c == 0 && text_heads_long(a, b)) c = extsort_compare_keys(x.keys[k], x.position, y.keys[k], y.position);
        } else {
            c = extsort_compare_keys(x.keys[k], x.position, y.keys[k], y.position);
        }
        if (descending[k] & 1) c = int8_t(-c);
        if (c) return c;
    }
    return 0;
}

// The stable order of rows 0..m-1 of the taken key columns: radix codes
// where the keys have them (the same order as the row comparison, ties in
// input order), else the in-memory sort's wide keys (a text key by its first
// 16 bytes and length), else the stable comparison sort. None when cancelled.
std::optional<RawVector<uint64_t>> run_order(const std::vector<CellRef>& taken, std::span<const uint8_t> descending,
                                               uint64_t m, uint64_t threads, QueryCtx& ctx) {
    RawVector<uint64_t> local;
    std::vector<SortCodeKey> ck;
    for (size_t i = 0; i < taken.size(); ++i) ck.push_back(SortCodeKey{&taken[i], descending[i]});
    WideKeys wide;
    auto codes = taken.empty() ? std::nullopt : build_sort_codes(ck, m, threads, &wide, &ctx.cancelled);
    if (ctx.is_cancelled()) return std::nullopt;
    if (codes) {
        auto order = radix_sort_codes(std::move(codes->codes), codes->bits, ctx, threads);
        if (!order) return std::nullopt;
        return std::move(order->order);
    }
    if (wide.words > 0) {
        local.resize(m);
        if (!sort_wide_key_order(wide, m, ctx, threads, local.data())) return std::nullopt;
        return local;
    }
    std::vector<SortKeyColumn> keys;
    for (size_t i = 0; i < taken.size(); ++i) {
        keys.push_back(sort_key_encode(taken[i], threads));
        keys.back().descending = descending[i];
    }
    local.resize(m);
    for (uint64_t i = 0; i < m; ++i) local[i] = i;
    sort_row_indices(local, keys);
    return local;
}

// One run's table: its key columns gathered in the run's sorted order and
// its input row numbers; none when cancelled.
Result<std::optional<CellRef>> build_run(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                                         std::span<const uint8_t> descending, const std::vector<std::string>& names,
                                         uint64_t start, uint64_t m, uint64_t workers, QueryCtx& ctx) {
    const uint64_t threads = sort_phase_threads(m, workers);
    // The run's key columns share the table's blocks; the sorted keys are
    // gathered from them and the row numbers built on `threads` threads.
    std::vector<GatherDescriptor> keys;
    for (uint64_t pos : key_positions)
        keys.push_back(GatherDescriptor{GatherSide::Plain, slice_column(columns[pos], start, m)});
    RawVector<uint64_t> local;
    {
        std::vector<CellRef> taken;
        for (const GatherDescriptor& k : keys) taken.push_back(k.column);
        auto order = run_order(taken, descending, m, threads, ctx);
        if (!order) return std::optional<CellRef>();
        local = std::move(*order);
    }
    if (ctx.is_cancelled()) return std::optional<CellRef>();
    // Chunks of whole gather groups, at least EXTSORT_GATHER_CHUNKS_PER_THREAD
    // a thread where the run is long enough: a run of 700,000 rows made only
    // 11 chunks of the usual size for 15 threads.
    const uint64_t per = (m + EXTSORT_GATHER_CHUNKS_PER_THREAD * threads - 1) / (EXTSORT_GATHER_CHUNKS_PER_THREAD * threads);
    const uint64_t chunk = std::clamp<uint64_t>((per + GATHER_GROUP_ROWS - 1) / GATHER_GROUP_ROWS * GATHER_GROUP_ROWS,
                                                GATHER_GROUP_ROWS, GATHER_CHUNK_ROWS);
    std::vector<CellRef> cols = DV_TRY_K(gather_columns(keys, local, {}, threads, chunk));
    keys.clear();
    // A run already in order keeps the input's blocks, which start where
    // the run does: its columns are read back block by block beside the
    // row numbers, so they are cut at the same 2048-row edges.
    for (CellRef& c : cols) c = align_blocks(c, threads);
    RawVector<int64_t> rows(m);
    for (uint64_t i = 0; i < m; ++i) rows[i] = int64_t(start + local[i]);
    local = {};
    cols.push_back(int_column_of_lanes(Kind::Int, rows.data(), nullptr, m, threads));
    rows = {};
    return std::optional<CellRef>(DV_TRY_K(table_from_columns(names, std::move(cols))));
}

// Whether one run's table, and the image of its largest column that the
// writer makes, fit beside the next run's sort within the bytes a row is
// sized by: then each run is written on a pool lane while the next is sorted.
bool runs_overlap(std::span<const CellRef> columns, std::span<const uint64_t> key_positions) {
    uint64_t table = 8;  // the row number
    for (uint64_t pos : key_positions) table += extsort_row_width(std::span<const CellRef>(&columns[pos], 1));
    const uint64_t sorting = EXTSORT_RUN_ORDER_BYTES + EXTSORT_RUN_KEY_BYTES * key_positions.size();
    return 2 * table + sorting <= extsort_run_row_bytes(columns, key_positions.size());
}

// Sorts and writes the runs in row order. With several workers, and room in
// the budget for it, run r is written on a pool lane while run r + 1 is
// sorted and gathered on the others; a failed write ends the sort once the
// run being built beside it is done.
Result<void> spill_runs(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                        std::span<const uint8_t> descending, uint64_t n, uint64_t run_rows, uint64_t workers,
                        QueryCtx& ctx, const std::string& dir, const SpillRunIo& io, uint64_t& runs) {
    std::vector<std::string> names;
    for (size_t i = 0; i < key_positions.size(); ++i) names.push_back(std::string(SORT_RUN_KEY_PREFIX) + std::to_string(i));
    names.push_back(std::string(SORT_RUN_ROW_INDEX));
    const bool overlap = workers > 1 && runs_overlap(columns, key_positions);
    runs = 0;
    std::optional<CellRef> pending;  // the last run built, not yet written
    for (uint64_t start = 0;; start += run_rows) {
        const bool more = start < n;
        if (more && spill_step_cancelled(ctx, SpillStep::WriteRun)) return fail(EngineError::cancelled());
        if (!more && !pending) return {};
        const uint64_t m = more ? std::min(n - start, run_rows) : 0;
        std::optional<Result<std::optional<CellRef>>> built;
        std::optional<Result<void>> written;
        auto write = [&] {
            if (pending) written = io.write(spill_run_path(dir, runs), *pending);
            pending.reset();
        };
        auto build = [&] {
            if (more) built = build_run(columns, key_positions, descending, names, start, m, workers, ctx);
        };
        if (overlap && pending && more) {
            // The write takes lane 0, which a pool run keeps on its caller:
            // the writer's column images (tens of MiB of heap a run) come
            // from the one thread's heap, freed and used again run after run.
            // On whichever worker took the lane, each run's images stayed in
            // that worker's heap, which the system allocator keeps mapped.
            parallel_for(2, [&](uint64_t lane) {
                if (lane == 0) write();
                else build();
            });
        } else {
            write();
            build();
        }
        if (written) {
            DV_TRY_VOID(std::move(*written));
            ++runs;
        }
        if (!more) return {};
        std::optional<CellRef> table = DV_TRY(std::move(*built));
        if (!table || ctx.is_cancelled()) return fail(EngineError::cancelled());
        pending = std::move(table);
        if (!overlap) {
            write();
            DV_TRY_VOID(std::move(*written));
            ++runs;
        }
    }
}

// A run's current row as the heap holds it: the first key's head (a text
// key's, or another key's word made unsigned in w0), the row number and the
// run. Two heads that differ order their rows as the keys do; equal heads of
// a single key that the head holds whole order them by row, and otherwise the
// runs' whole keys are compared. So the heap's comparisons read its own
// array, not each run's block.
struct MergeHead {
    TextHead key;
    bool whole = true;  // false for a key of neither form: the runs' own comparison decides
    int64_t row = 0;
    uint32_t run = 0;
};

// The merge of the runs' heads through a binary heap, the next output row on
// top: a run precedes another by its head's keys, equal keys by input row
// (unique, so the order is total and equal keys keep input order across runs).
class RunMerge {
public:
    RunMerge(std::vector<MergeRun> runs, std::span<const uint8_t> descending, uint64_t n)
        : runs_(std::move(runs)), descending_(descending), n_(n) {
        for (const MergeRun& r : runs_) total_ += r.reader.total - std::min(r.reader.consumed, r.reader.total);
        heap_.reserve(runs_.size());
        for (uint32_t r = 0; r < runs_.size(); ++r)
            if (!runs_[r].reader.exhausted()) heap_.push_back(head_of(r));
        for (size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
    }
    uint64_t remaining() const { return total_; }

    // Appends the next up to `want` output rows; Format when a run names a
    // row outside the table, Cancelled when the flag is seen.
    Result<void> next(std::vector<uint64_t>& out, uint64_t want, const QueryCtx& ctx) {
        out.clear();
        want = std::min(want, total_);
        out.reserve(want);
        while (out.size() < want) {
            if (heap_.empty()) stop("remaining rows but every run exhausted");
            const int64_t row = heap_[0].row;
            if (row < 0 || uint64_t(row) >= n_) return fail(EngineError::format("spill run row out of range"));
            out.push_back(uint64_t(row));
            MergeRun& best = runs_[heap_[0].run];
            SpillRunReader& r = best.reader;
            ++r.position;
            ++r.consumed;
            if (r.position >= r.block_size && r.consumed < r.total) advance_block(best);
            if (r.exhausted()) {
                heap_[0] = heap_.back();
                heap_.pop_back();
            } else {
                heap_[0] = head_of(heap_[0].run);
            }
            if (!heap_.empty()) sift_down(0);
            if (out.size() % EXTSORT_MERGE_CANCEL_ROWS == 0 && spill_step_cancelled(ctx, SpillStep::Merge))
                return fail(EngineError::cancelled());
        }
        total_ -= want;
        return {};
    }

private:
    MergeHead head_of(uint32_t run) const {
        const MergeRun& m = runs_[run];
        const SpillRunReader& r = m.reader;
        MergeHead h;
        h.run = run;
        h.row = r.rows[r.position];
        if (!r.words.empty() && !r.words[0].empty()) {
            h.key.valid = r.valid[0][r.position] != 0;
            if (h.key.valid) h.key.w0 = uint64_t(r.words[0][r.position]) ^ (uint64_t(1) << 63);
        } else if (!m.text.empty() && !m.text[0].empty()) {
            h.key = m.text[0][r.position];
        } else {
            h.whole = false;
        }
        return h;
    }
    bool precedes(const MergeHead& x, const MergeHead& y) const {
        int8_t c = x.whole && y.whole ? compare_text_heads(x.key, y.key) : 0;
        if (c != 0) {
            if (descending_[0] & 1) c = int8_t(-c);
        } else if (descending_.size() > 1 || !x.whole || !y.whole || text_heads_long(x.key, y.key)) {
            c = compare_runs(runs_[x.run], runs_[y.run], descending_);
        }
        return c < 0 || (c == 0 && x.row < y.row);
    }
    void sift_down(size_t i) {
        const size_t m = heap_.size();
        const MergeHead item = heap_[i];
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            if (l >= m) break;
            size_t child = l;
            if (r < m && precedes(heap_[r], heap_[l])) child = r;
            if (!precedes(heap_[child], item)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = item;
    }

    std::vector<MergeRun> runs_;
    std::span<const uint8_t> descending_;
    uint64_t n_;
    uint64_t total_ = 0;
    std::vector<MergeHead> heap_;
};

// ---- The merge split by key ranges ----

// Merged rows from which the merge is split into key ranges merged side by
// side, and the rows a range holds about.
constexpr uint64_t EXTSORT_SPLIT_MIN_ROWS = uint64_t(1) << 18;
constexpr uint64_t EXTSORT_SPLIT_RANGE_ROWS = uint64_t(1) << 16;

// The first row of each of a run's blocks, and the row count past the last;
// none when its key and row-number blocks do not line up.
std::optional<std::vector<uint64_t>> run_block_starts(const SpillRunReader& r) {
    std::vector<uint64_t> starts{0};
    for (size_t b = 0; b < r.index_blocks.size(); ++b) {
        const uint64_t lanes = r.index_blocks[b]->lanes;
        for (const auto& k : r.key_blocks)
            if (b >= k.size() || k[b]->lanes != lanes) return std::nullopt;
        starts.push_back(starts.back() + lanes);
    }
    for (const auto& k : r.key_blocks)
        if (k.size() != r.index_blocks.size()) return std::nullopt;
    if (starts.back() != r.total) return std::nullopt;
    return starts;
}

// The run's reader from row `pos` up to row `end` (pos <= end <= its rows).
MergeRun run_from(const MergeRun& base, std::span<const uint64_t> starts, uint64_t pos, uint64_t end) {
    MergeRun r{base.reader, {}};
    SpillRunReader& rd = r.reader;
    rd.total = end;
    if (pos >= end) {
        rd.consumed = end;
        return r;
    }
    rd.block = uint64_t(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    spill_run_load_block(rd);
    load_text_heads(r);
    rd.position = pos - starts[rd.block];
    rd.consumed = pos;
    return r;
}

// Whether the current row of one reader comes before that of another in the
// merge's order: the heap's own comparison.
bool run_precedes(const MergeRun& x, const MergeRun& y, std::span<const uint8_t> descending) {
    const int8_t c = compare_runs(x, y, descending);
    return c < 0 || (c == 0 && x.reader.rows[x.reader.position] < y.reader.rows[y.reader.position]);
}

// One row of a run as a reader of its own: lane `lane` of every key block
// and of the row-number block `block` taken alone and loaded as a one-row
// block (its words, text head, row number and key), compared with the heap's
// own comparison. Nothing else of the block is decoded, so a search reads a
// few rows of each block it passes.
MergeRun row_reader(const SpillRunReader& base, uint64_t block, uint64_t lane) {
    MergeRun m;
    SpillRunReader& rd = m.reader;
    if (block >= base.index_blocks.size()) stop_index(base.index_blocks.size(), block);
    const uint64_t at[1] = {lane};
    for (const auto& blocks : base.key_blocks) {
        if (block >= blocks.size()) stop_index(blocks.size(), block);
        rd.key_blocks.push_back({take(blocks[block], at).value()});
    }
    rd.index_blocks.push_back(take(base.index_blocks[block], at).value());
    rd.total = 1;
    spill_run_load_block(rd);
    load_text_heads(m);
    return m;
}

// The splitting row at row `pos` of the run.
MergeRun split_row_at(const MergeRun& base, std::span<const uint64_t> starts, uint64_t pos) {
    const uint64_t block = uint64_t(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    return row_reader(base.reader, block, pos - starts[block]);
}

// Splitting rows searched for in a run by one lane, which keeps the blocks'
// first rows it has read and the last block it has loaded for them.
constexpr uint64_t EXTSORT_CUTS_PER_TASK = 8;

// The first row of the run that does not come before each splitting row:
// the blocks are searched by their first rows, each read once as a one-row
// reader, then the one block where the rows cross is loaded whole and
// searched in place.
void run_lower_bounds(const MergeRun& base, std::span<const uint64_t> starts, std::span<const MergeRun* const> split,
                      std::span<const uint8_t> descending, std::span<uint64_t> out) {
    const uint64_t nb = starts.size() - 1;
    std::vector<std::optional<MergeRun>> first(nb);
    std::optional<MergeRun> loaded;
    uint64_t loaded_block = nb;
    for (size_t j = 0; j < split.size(); ++j) {
        const MergeRun& s = *split[j];
        auto block_before = [&](uint64_t block) {
            if (!first[block]) first[block] = row_reader(base.reader, block, 0);
            return run_precedes(*first[block], s, descending);
        };
        // The blocks whose first row comes before it: [0, lo).
        uint64_t lo = 0, hi = nb;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (block_before(mid)) lo = mid + 1;
            else hi = mid;
        }
        if (lo == 0) {
            out[j] = 0;
            continue;
        }
        const uint64_t block = lo - 1;
        if (loaded_block != block) {
            loaded = run_from(base, starts, starts[block], starts[block + 1]);
            loaded_block = block;
        }
        SpillRunReader& rd = loaded->reader;
        uint64_t x = 1, y = starts[block + 1] - starts[block];
        while (x < y) {
            const uint64_t mid = x + (y - x) / 2;
            rd.position = mid;
            if (run_precedes(*loaded, s, descending)) x = mid + 1;
            else y = mid;
        }
        out[j] = starts[block] + x;
    }
}

// Where each run is cut for `ranges` key ranges: cut[j][r] is the first row
// of run r in range j (cut[0] all zero, cut[ranges] the runs' rows). The
// splitting rows are every run's rows at even steps, merged in order and
// taken at even steps, so a range holds about as many rows as any other.
std::vector<std::vector<uint64_t>> split_runs(const std::vector<MergeRun>& runs,
                                              const std::vector<std::vector<uint64_t>>& starts, uint64_t ranges,
                                              std::span<const uint8_t> descending, uint64_t workers) {
    const uint64_t nr = runs.size();
    std::vector<std::pair<uint64_t, uint64_t>> at;  // (run, row) of each sample
    for (uint64_t r = 0; r < nr; ++r) {
        const uint64_t rows = runs[r].reader.total;
        for (uint64_t j = 1; j < ranges; ++j)
            if (rows * j / ranges < rows) at.emplace_back(r, rows * j / ranges);
    }
    std::vector<MergeRun> samples(at.size());
    {
        std::atomic<uint64_t> next{0};
        auto body = [&](uint64_t) {
            for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < at.size();)
                samples[i] = split_row_at(runs[at[i].first], starts[at[i].first], at[i].second);
        };
        if (!at.empty()) parallel_for(std::min<uint64_t>(workers, at.size()), body);
    }
    auto before = [&](const MergeRun& a, const MergeRun& b) { return run_precedes(a, b, descending); };
    std::sort(samples.begin(), samples.end(), before);
    std::vector<const MergeRun*> split;
    for (uint64_t j = 1; j < ranges && !samples.empty(); ++j)
        split.push_back(&samples[std::min<uint64_t>(samples.size() - 1, samples.size() * j / ranges)]);
    std::vector<std::vector<uint64_t>> cut(split.size() + 2, std::vector<uint64_t>(nr, 0));
    for (uint64_t r = 0; r < nr; ++r) cut.back()[r] = runs[r].reader.total;
    // A task per run and group of consecutive splitting rows (in order).
    const uint64_t groups = (split.size() + EXTSORT_CUTS_PER_TASK - 1) / EXTSORT_CUTS_PER_TASK;
    const uint64_t tasks = groups * nr;
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        std::vector<uint64_t> found;
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
            const uint64_t g = i / nr, r = i % nr;
            const uint64_t j0 = g * EXTSORT_CUTS_PER_TASK, j1 = std::min<uint64_t>(split.size(), j0 + EXTSORT_CUTS_PER_TASK);
            found.resize(j1 - j0);
            run_lower_bounds(runs[r], starts[r], std::span<const MergeRun* const>(split).subspan(j0, j1 - j0),
                             descending, found);
            for (uint64_t j = j0; j < j1; ++j) cut[j + 1][r] = found[j - j0];
        }
    };
    if (tasks > 0) parallel_for(std::min<uint64_t>(workers, tasks), body);
    return cut;
}

// Every column prepared once for gathers from any thread (read-only after).
struct OutputGather {
    std::vector<CellRef> columns;
    std::vector<std::optional<GatherSource>> sources;  // none for a table column
};

OutputGather output_gather(std::span<const CellRef> columns, uint64_t workers) {
    OutputGather g;
    g.columns.assign(columns.begin(), columns.end());
    g.sources.resize(columns.size());
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < columns.size();)
            if (columns[i]->kind != uint8_t(Kind::Table)) g.sources[i] = gather_source_new(columns[i]);
    };
    parallel_for(std::min<uint64_t>(workers, columns.size()), body);
    return g;
}

// The blocks (2048 rows each, the last of the range shorter) of every column
// at the rows, a large column read in row order; Cancelled when the flag is
// seen before a column.
KernelResult<std::vector<std::vector<CellRef>>> gather_range(const OutputGather& g, std::span<const uint64_t> rows,
                                                             const QueryCtx& ctx) {
    std::vector<std::vector<CellRef>> out;
    out.reserve(g.columns.size());
    // The rows in row order, made once for every column kept encoded and
    // read in row order, and only when some column is.
    RowOrderGather at(rows);
    for (size_t i = 0; i < g.columns.size(); ++i) {
        if (spill_step_cancelled(ctx, SpillStep::Output)) return fail(KernelError::cancelled());
        if (g.sources[i]) {
            out.push_back(DV_TRY(at.gather(*g.sources[i])));
        } else {
            std::vector<CellRef> blocks;
            for (uint64_t s = 0; s < rows.size(); s += BLOCK_LANES)
                blocks.push_back(DV_TRY(take(g.columns[i], rows.subspan(s, std::min<uint64_t>(BLOCK_LANES, rows.size() - s)))));
            out.push_back(std::move(blocks));
        }
    }
    return out;
}

using GatheredRange = std::optional<KernelResult<std::vector<std::vector<CellRef>>>>;

// Hands the gathered ranges' blocks to the sink in order, a chunk of every
// column at a time, each range let go once handed on; the first failed range
// stops it, and so does the cancel flag between chunks.
Result<void> append_gathered(std::vector<GatheredRange>& parts, const QueryCtx& ctx, SortOutputSink& sink) {
    for (GatheredRange& p : parts) {
        if (!*p) return fail(p->error().to_engine());
        std::vector<std::vector<CellRef>>& cols = **p;
        const size_t blocks = cols.empty() ? 0 : cols[0].size();
        std::vector<CellRef> chunk(cols.size());
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t c = 0; c < cols.size(); ++c) chunk[c] = std::move(cols[c][b]);
            DV_TRY_VOID(sink.append_block(chunk));
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        }
        p.reset();
    }
    return {};
}

// The merge cut into key ranges (`cut`, from split_runs), the range merges
// and the gathers of the merged rows taken by the pool's lanes as they come
// free, with no wave any lane waits out: a lane takes the next 65,536-row
// gather range once every range its rows fall in is merged, else merges the
// next key range while fewer than 2 x workers merged ranges are held (or the
// next gather needs it). Each range's place in the output is known from its
// cuts, so the gather ranges are those of one merge; the caller's lane hands
// them to the sink in order, and a key range is let go once the gathers of
// its rows have copied them. A stop raised by one lane's work lets every
// other lane go before it passes on (the pool run raises it again once all
// have finished), so no lane waits for work the stopped one had taken.
Result<void> merge_by_ranges(const std::vector<MergeRun>& runs, const std::vector<std::vector<uint64_t>>& starts,
                             const std::vector<std::vector<uint64_t>>& cut, std::span<const uint8_t> descending,
                             uint64_t n, const OutputGather& gather, uint64_t workers, const QueryCtx& ctx,
                             SortOutputSink& sink) {
    if (spill_step_cancelled(ctx, SpillStep::Merge)) return fail(EngineError::cancelled());
    const uint64_t ranges = cut.size() - 1;
    // at[j]: the output row range j starts at.
    std::vector<uint64_t> at(ranges + 1, 0);
    for (uint64_t j = 0; j < ranges; ++j) {
        at[j + 1] = at[j];
        for (size_t r = 0; r < runs.size(); ++r) at[j + 1] += cut[j + 1][r] - std::min(cut[j + 1][r], cut[j][r]);
    }
    const uint64_t total = at[ranges];
    const uint64_t chunks = (total + EXTSORT_GATHER_ROWS - 1) / EXTSORT_GATHER_ROWS;
    auto chunk_end = [&](uint64_t i) { return std::min<uint64_t>(total, (i + 1) * EXTSORT_GATHER_ROWS); };
    const uint64_t window = 2 * workers;

    std::vector<std::vector<uint64_t>> merged(ranges);
    std::vector<uint8_t> range_done(ranges, 0);
    std::vector<GatheredRange> parts(chunks);
    std::vector<uint8_t> copied(chunks, 0);
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next_range = 0;    // next range to merge
    uint64_t merged_front = 0;  // ranges 0..merged_front-1 are merged
    uint64_t freed_front = 0;   // ranges 0..freed_front-1 are let go
    uint64_t next_chunk = 0;    // next gather range to take
    uint64_t copied_front = 0;  // gather ranges 0..copied_front-1 hold their rows
    uint64_t appended = 0;      // gather ranges handed to the sink
    std::optional<EngineError> failure;
    bool stopped = false;  // a lane's work raised a stop

    auto merge_range = [&](uint64_t j) -> Result<void> {
        std::vector<MergeRun> part;
        for (size_t r = 0; r < runs.size(); ++r)
            if (cut[j][r] < cut[j + 1][r]) part.push_back(run_from(runs[r], starts[r], cut[j][r], cut[j + 1][r]));
        RunMerge m(std::move(part), descending, n);
        std::vector<uint64_t> rows;
        DV_TRY_VOID(m.next(rows, at[j + 1] - at[j], ctx));
        std::lock_guard g(mu);
        merged[j] = std::move(rows);
        range_done[j] = 1;
        while (merged_front < ranges && range_done[merged_front]) ++merged_front;
        return {};
    };
    // The rows of gather range i, copied out of the merged ranges they fall
    // in (merged, and held until every gather of their rows has copied them).
    auto gather_chunk = [&](uint64_t i) {
        const uint64_t lo = i * EXTSORT_GATHER_ROWS, hi = chunk_end(i);
        std::vector<uint64_t> rows;
        rows.reserve(hi - lo);
        for (uint64_t j = uint64_t(std::upper_bound(at.begin(), at.end(), lo) - at.begin()) - 1;
             j < ranges && at[j] < hi; ++j) {
            const uint64_t from = std::max(lo, at[j]), to = std::min(hi, at[j + 1]);
            rows.insert(rows.end(), merged[j].begin() + int64_t(from - at[j]), merged[j].begin() + int64_t(to - at[j]));
        }
        {
            // A merged range goes once every gather range its rows fall in has copied them.
            std::lock_guard g(mu);
            copied[i] = 1;
            while (copied_front < chunks && copied[copied_front]) ++copied_front;
            const uint64_t done = std::min<uint64_t>(total, copied_front * EXTSORT_GATHER_ROWS);
            while (freed_front < merged_front && at[freed_front + 1] <= done) merged[freed_front++] = {};
            cv.notify_all();
        }
        GatheredRange got = gather_range(gather, rows, ctx);
        std::lock_guard g(mu);
        parts[i] = std::move(got);
    };
    // Runs work with the lock let go, and takes it again.
    auto unlocked = [&](std::unique_lock<std::mutex>& g, auto&& work) {
        g.unlock();
        try {
            work();
        } catch (...) {
            g.lock();
            stopped = true;
            cv.notify_all();
            throw;
        }
        g.lock();
    };
    auto lane = [&](uint64_t l) {
        std::unique_lock g(mu);
        for (;;) {
            if (failure || stopped) return;
            if (l == 0 && appended < chunks && parts[appended]) {
                // Only the caller's lane hands ranges to the sink, in order.
                GatheredRange p = std::move(parts[appended]);
                parts[appended].reset();
                Result<void> ok;
                unlocked(g, [&] {
                    std::vector<GatheredRange> one;
                    one.push_back(std::move(p));
                    ok = append_gathered(one, ctx, sink);
                });
                if (!ok) {
                    failure = std::move(ok).error();
                    cv.notify_all();
                    return;
                }
                ++appended;
                cv.notify_all();
                continue;
            }
            if (l == 0 && appended == chunks) return;
            if (ctx.is_cancelled()) {
                failure = EngineError::cancelled();
                cv.notify_all();
                return;
            }
            const bool gather_ready = next_chunk < chunks && at[merged_front] >= chunk_end(next_chunk);
            const bool merge_needed = next_chunk < chunks && at[next_range] < chunk_end(next_chunk);
            if (gather_ready) {
                const uint64_t i = next_chunk++;
                unlocked(g, [&] { gather_chunk(i); });
                cv.notify_all();
                continue;
            }
            if (next_range < ranges && (next_range < freed_front + window || merge_needed)) {
                const uint64_t j = next_range++;
                Result<void> ok;
                unlocked(g, [&] { ok = merge_range(j); });
                if (!ok && !failure) failure = std::move(ok).error();
                cv.notify_all();
                continue;
            }
            if (l != 0 && next_chunk == chunks && next_range == ranges) return;
            cv.wait(g);
        }
    };
    parallel_for(std::max<uint64_t>(1, std::min(workers, ranges + chunks)), lane);
    if (failure) return fail(std::move(*failure));
    return {};
}

}  // namespace

Result<void> extsort(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                     std::span<const uint8_t> descending, uint64_t n, QueryCtx& ctx, SortOutputSink& sink,
                     const SpillRunIo& io) {
    uint64_t budget = ctx.memory_budget.load(std::memory_order_relaxed);
    if (budget == 0) budget = host_memory_budget(host_resources());
    // Runs of whole 2048-row blocks start where the table's blocks do, so a
    // run's keys are gathered from those blocks where they lie (a run cut
    // inside a block had its text key decoded whole on one thread).
    const uint64_t fit = budget / extsort_run_row_bytes(columns, key_positions.size());
    const uint64_t run_rows = fit >= BLOCK_LANES ? fit / BLOCK_LANES * BLOCK_LANES : std::max<uint64_t>(1, fit);
    const uint64_t workers = std::max<uint64_t>(1, effective_worker_count(host_resources()));
    // The directory goes away on every way out of this function.
    SpillDir dir = DV_TRY(SpillDir::create("sort", &ctx.cancelled));

    uint64_t run_count = 0;
    DV_TRY_VOID(spill_runs(columns, key_positions, descending, n, run_rows, workers, ctx, dir.path(), io, run_count));

    std::vector<MergeRun> runs;
    runs.reserve(run_count);
    uint64_t total = 0;
    for (uint64_t r = 0; r < run_count; ++r) {
        if (spill_step_cancelled(ctx, SpillStep::ReadRun)) return fail(EngineError::cancelled());
        CellRef table = DV_TRY(io.read(spill_run_path(dir.path(), r)));
        MergeRun run{DV_TRY(spill_run_reader(table, key_positions.size())), {}};
        load_text_heads(run);
        total += run.reader.total;
        runs.push_back(std::move(run));
    }
    if (total == 0) {
        dir.finished();
        return {};
    }
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());

    const OutputGather gather = output_gather(columns, workers);
    if (workers > 1 && total >= EXTSORT_SPLIT_MIN_ROWS && runs.size() > 1) {
        // Key ranges merged side by side, when every run's blocks line up.
        std::vector<std::vector<uint64_t>> starts;
        for (const MergeRun& r : runs) {
            std::optional<std::vector<uint64_t>> s = run_block_starts(r.reader);
            if (!s) break;
            starts.push_back(std::move(*s));
        }
        if (starts.size() == runs.size()) {
            const uint64_t ranges = std::clamp<uint64_t>(total / EXTSORT_SPLIT_RANGE_ROWS, workers, 4 * workers);
            const auto cut = split_runs(runs, starts, ranges, descending, workers);
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
            return dir.ended(merge_by_ranges(runs, starts, cut, descending, n, gather, workers, ctx, sink));
        }
    }
    RunMerge merge(std::move(runs), descending, n);
    // Batches of whole gather ranges: while the pool gathers one batch's
    // ranges, the calling thread merges the next.
    const uint64_t batch_rows = EXTSORT_GATHER_ROWS * workers;
    std::vector<uint64_t> current, upcoming;
    DV_TRY_VOID(merge.next(current, batch_rows, ctx));
    while (!current.empty()) {
        const uint64_t ranges = (current.size() + EXTSORT_GATHER_ROWS - 1) / EXTSORT_GATHER_ROWS;
        std::vector<GatheredRange> parts(ranges);
        std::optional<Result<void>> merged;
        auto gather_one = [&](uint64_t i) {
            const uint64_t lo = i * EXTSORT_GATHER_ROWS, hi = std::min<uint64_t>(current.size(), lo + EXTSORT_GATHER_ROWS);
            parts[i] = gather_range(gather, std::span<const uint64_t>(current).subspan(lo, hi - lo), ctx);
        };
        if (workers == 1) {
            for (uint64_t i = 0; i < ranges; ++i) gather_one(i);
            merged = merge.next(upcoming, batch_rows, ctx);
        } else {
            auto lane = [&](uint64_t l) {
                if (l == 0) merged = merge.next(upcoming, batch_rows, ctx);
                else gather_one(l - 1);
            };
            parallel_for(ranges + 1, lane);
        }
        DV_TRY_VOID(append_gathered(parts, ctx, sink));
        DV_TRY_VOID(std::move(*merged));
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        std::swap(current, upcoming);
    }
    dir.finished();
    return {};
}

}  // namespace dravik
