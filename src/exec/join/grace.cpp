// The grace join: both sides' row numbers spilled into 32 hash partitions
// (their key hashes taken block by block on the worker pool), the partitions
// joined in memory and their outputs put one after another in partition
// order. A partition is joined over its key columns and its rows' numbers
// alone, giving the input rows of each of its output rows; once every
// partition is joined the output columns are gathered from the inputs at
// those rows, on the pool, in whole 2048-row blocks but beside a partition's
// end: a left column kept encoded, where each partition's left rows ascend,
// in one walk over it for all the partitions, any other column kept encoded
// read in row order within each range. The
// partitions are joined in waves of as many as the workers (four at least),
// whose integer key words are gathered for the whole wave in one pass over
// each key column; with runs on disk and several workers a wave's
// partitions are joined side by side, one per worker at a time. What a join
// holds beyond the budget is a wave's rows and key words and one
// partition's join per worker (about a 32nd of each side's rows and its
// tables), the input rows of the output rows not yet gathered (8 bytes an
// output row), the answer, and the inputs' columns prepared once for the
// gathers.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "blockpool/large.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/join/driver.h"
#include "exec/join/runs_drivers.h"
#include "exec/join/tables.h"
#include "exec/join/thread_bodies.h"
#include "exec/join/workers.h"
#include "exec/mapops.h"
#include "exec/spill_steps.h"
#include "io/native/append.h"
#include "kernels/concat.h"
#include "kernels/gather.h"
#include "kernels/permute.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/raw_vector.h"

namespace dravik {

namespace {

// Blocks whose partitions are hashed in one pass on the pool.
constexpr uint64_t GRACE_SEGMENT_BLOCKS = 1024;
// Output bytes charged per gathered value; strings count their slot only.
constexpr uint64_t GRACE_OUTPUT_VALUE_BYTES = 8;

struct SideSpill {
    std::string path;
    // Row numbers not yet written, ascending; grown uninitialised, so that
    // a segment's scatter, not this thread, first writes its pages.
    RawVector<int64_t> pending;
    bool written = false;
    // The run being written on disk through the native store, finished once
    // the side is split.
    std::optional<ScratchTableAppender> run;
};

// The run table of ascending row numbers. Each block is encoded once, as it
// is stored: by the differences of its rows (an exact run as a Sequence, a
// lone row Plain), where the general encoder would weigh every encoding of
// it while the run is written.
CellRef idx_table(std::span<const int64_t> rows) {
    static const std::string idx_name = "idx";
    std::vector<CellRef> blocks;
    blocks.reserve((rows.size() + BLOCK_LANES - 1) / BLOCK_LANES);
    for (uint64_t s = 0; s < rows.size(); s += BLOCK_LANES) {
        const std::span<const int64_t> b = rows.subspan(s, std::min<uint64_t>(BLOCK_LANES, rows.size() - s));
        CellRef c = try_sequence_int_block(b, NO_MASK);
        if (!c) c = delta_int_block(b, NO_MASK);
        if (!c) c = plain_int_block(b, NO_MASK);
        blocks.push_back(std::move(c));
    }
    CellRef col = blocks.empty()       ? int_column_of_lanes(Kind::Int, nullptr, nullptr, 0, 1)
                  : blocks.size() == 1 ? std::move(blocks[0])
                                       : directory_cell(Kind::Int, std::move(blocks), rows.size(), false);
    auto table = table_from_columns(std::span<const std::string>(&idx_name, 1), {std::move(col)});
    if (!table) stop("internal error: entered unreachable code: a one-column idx table");
    return std::move(*table);
}

// Writes the partition's pending row numbers in whole batches of
// SPILL_FLUSH_ROWS (all of them when `last`, and then the run is finished).
// Through the native store the batches go straight to the end of the run's
// file, its manifest held until the run is finished; through any other, the
// first batch creates the run and the later batches of one call extend it
// with one append.
Result<void> write_spill_batches(SideSpill& part, const SpillRunIo& io, bool last) {
    const uint64_t ready = last ? part.pending.size() : part.pending.size() / SPILL_FLUSH_ROWS * SPILL_FLUSH_ROWS;
    std::span<const int64_t> rows(part.pending.data(), ready);
    if (&io == &native_spill_io()) {
        if (ready > 0 && part.run) DV_TRY_VOID(part.run->append(idx_table(rows).get()));
        else if (ready > 0) part.run.emplace(DV_TRY(ScratchTableAppender::create(part.path, idx_table(rows).get())));
        part.written = part.run.has_value();
        part.pending.erase(part.pending.begin(), part.pending.begin() + int64_t(ready));
        if (last && part.run) DV_TRY_VOID(part.run->finish());
        return {};
    }
    if (ready == 0) return {};
    if (!part.written) {
        const uint64_t first = std::min<uint64_t>(ready, SPILL_FLUSH_ROWS);
        DV_TRY_VOID(io.write(part.path, idx_table(rows.first(first))));
        part.written = true;
        rows = rows.subspan(first);
    }
    if (!rows.empty()) DV_TRY_VOID(io.append(part.path, idx_table(rows)));
    part.pending.erase(part.pending.begin(), part.pending.begin() + int64_t(ready));
    return {};
}

// Appends the rows of one segment (row `first` + i has partition part_of[i];
// block k holds rows block_start[k] up to block_start[k + 1] and counts[k]
// its rows per partition, found as its rows were hashed) to their
// partitions' pending row numbers, in row order: each block's rows are
// written at its offsets past the blocks before it, the blocks taken a few
// at a time by the workers.
void route_segment(std::span<const uint8_t> part_of, std::span<const uint64_t> block_start,
                   std::span<std::array<uint32_t, GRACE_PARTITIONS>> counts, int64_t first, uint64_t workers,
                   std::vector<SideSpill>& parts) {
    const uint64_t nb = counts.size();
    if (block_start.size() != nb + 1 || block_start[nb] != part_of.size()) stop("index out of range: grace segment");
    // counts[k][p] becomes block k's offset among the segment's rows of
    // partition p, which start at seg_base[p].
    std::array<int64_t*, GRACE_PARTITIONS> seg_base;
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) {
        uint64_t n = 0;
        for (uint64_t k = 0; k < nb; ++k) n += std::exchange(counts[k][p], uint32_t(n));
        const uint64_t old = parts[p].pending.size();
        parts[p].pending.resize(old + n);
        seg_base[p] = parts[p].pending.data() + old;
    }
    constexpr uint64_t BLOCKS_PER_TASK = 8;
    const uint64_t tasks = (nb + BLOCKS_PER_TASK - 1) / BLOCKS_PER_TASK;
    std::atomic<uint64_t> next{0};
    auto scatter = [&](uint64_t) {
        for (uint64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
            for (uint64_t k = t * BLOCKS_PER_TASK; k < std::min(nb, (t + 1) * BLOCKS_PER_TASK); ++k) {
                std::array<int64_t*, GRACE_PARTITIONS> out;
                for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) out[p] = seg_base[p] + counts[k][p];
                for (uint64_t i = block_start[k]; i < block_start[k + 1]; ++i)
                    *out[part_of[i] & (GRACE_PARTITIONS - 1)]++ = first + int64_t(i);
            }
        }
    };
    if (workers > 1 && tasks > 1) parallel_for(std::min(workers, tasks), scatter);
    else scatter(0);
}

// Runs fn(p) for every partition p: on the pool when `pooled`, else in
// partition order; the error of the lowest partition wins.
template <class Fn>
Result<void> each_partition(bool pooled, uint64_t workers, Fn&& fn) {
    if (!pooled) {
        for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) DV_TRY_VOID(fn(p));
        return {};
    }
    std::vector<std::optional<Result<void>>> results(GRACE_PARTITIONS);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < GRACE_PARTITIONS;) results[p] = fn(p);
    };
    parallel_for(std::min<uint64_t>(workers, GRACE_PARTITIONS), body);
    for (auto& r : results)
        if (r && !*r) return std::move(*r);
    return {};
}

// Columns prepared once for the gathers of every partition (read-only after,
// shared by the partitions' threads): a partition's rows are read from the
// blocks they fall in, and a column decoded whole for its gathers is decoded
// once per join rather than once per partition.
struct PreparedColumns {
    std::vector<CellRef> columns;
    std::vector<PreparedColumn> prepared;
};

KernelResult<PreparedColumns> prepare_columns(std::vector<CellRef> columns, std::vector<GatherSide> sides,
                                              uint64_t workers) {
    PreparedColumns g;
    g.columns = std::move(columns);
    for (const CellRef& c : g.columns)
        if (kind_from_byte(c->kind) == Kind::Table) return fail(KernelError::type());
    std::vector<std::optional<GatherSource>> sources(g.columns.size());
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < g.columns.size();)
            sources[i] = gather_source_new(g.columns[i]);
    };
    if (!g.columns.empty()) parallel_for(std::min<uint64_t>(workers, g.columns.size()), body);
    g.prepared.reserve(g.columns.size());
    for (size_t i = 0; i < sources.size(); ++i) g.prepared.push_back(PreparedColumn{std::move(*sources[i]), sides[i]});
    return g;
}

// Every prepared column at the listed rows (checked by the caller; Plain
// columns at `lists.plain`, Optional ones at `lists.optional`, both of n
// entries where used), ranges of GATHER_CHUNK_ROWS rows on `threads` threads.
KernelResult<std::vector<CellRef>> gather_prepared(const PreparedColumns& side, const GatherLists& lists, uint64_t n,
                                                   uint64_t threads) {
    std::vector<CellRef> out;
    out.reserve(side.columns.size());
    if (side.columns.empty()) return out;
    bool identity = lists.optional.empty();
    for (const CellRef& c : side.columns) identity = identity && c->lanes == n;
    for (uint64_t i = 0; i < n && identity; ++i) identity = lists.plain[i] == i;
    if (n == 0 || identity) {
        for (const CellRef& c : side.columns)
            out.push_back(n == 0 ? cell_new_ref(kind_from_byte(c->kind), Encoding::Plain, 0) : c);
        return out;
    }
    const uint64_t ranges = (n + GATHER_CHUNK_ROWS - 1) / GATHER_CHUNK_ROWS;
    std::vector<std::optional<KernelResult<std::vector<std::vector<CellRef>>>>> parts(ranges);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < ranges;)
            parts[r] = gather_columns_range(side.prepared, lists, r * GATHER_CHUNK_ROWS,
                                            std::min(n, (r + 1) * GATHER_CHUNK_ROWS));
    };
    if (threads > 1 && ranges > 1) parallel_for(std::min(threads, ranges), body);
    else body(0);
    for (size_t c = 0; c < side.columns.size(); ++c) {
        std::vector<CellRef> blocks;
        bool nulls = false;
        for (auto& part : parts) {
            if (!*part) return fail(part->error());
            for (CellRef& b : (**part)[c]) {
                nulls = nulls || (b->attrs & attrs::HAS_NULLS);
                blocks.push_back(std::move(b));
            }
        }
        if (blocks.size() == 1) out.push_back(std::move(blocks[0]));
        else out.push_back(directory_cell(side.prepared[c].source.kind(), std::move(blocks), n, nulls));
    }
    return out;
}

// Every prepared column at one output range but those `walked` marks (left
// empty): Plain columns at `left`,
// Optional ones at `right` where all its rows are present (then `optional`
// is empty), else at `optional`. A column kept encoded is read in row order
// through a row order made once per side for every such column, so that its
// blocks and pages are reached once for many rows rather than once per row.
KernelResult<std::vector<std::vector<CellRef>>> gather_range_in_row_order(std::span<const PreparedColumn> prepared,
                                                                          std::span<const uint8_t> walked,
                                                                          std::span<const uint64_t> left,
                                                                          std::span<const uint64_t> right,
                                                                          std::span<const OptIndex> optional) {
    std::vector<std::vector<CellRef>> out(prepared.size());
    RowOrderGather at[2] = {RowOrderGather(left), RowOrderGather(right)};
    for (size_t c = 0; c < prepared.size(); ++c) {
        const PreparedColumn& p = prepared[c];
        if (walked[c]) continue;
        if (p.side == GatherSide::Optional && !optional.empty())
            out[c] = DV_TRY(gather_rows(p.source, GatherIndices::of_optional(optional)));
        else
            out[c] = DV_TRY(at[p.side == GatherSide::Plain ? 0 : 1].gather(p.source));
    }
    return out;
}

// The left columns of the output read in one walk over each column for all
// the partitions at once, where the partitions' left rows each ascend, as a
// probe side's matches do: a partition's rows are about a 32nd of the side's,
// so a walk per partition would read each of the column's blocks 32 times.
// `lists` are the partitions' left rows in output order, `starts` where each
// starts in the output. The side's rows are cut into segments, the cut in
// each list moved up to where an output block starts, and the segments of
// every column walked side by side on the pool. Out: per column (those
// `walk` marks) its blocks in output order.
std::vector<std::vector<CellRef>> gather_left_in_one_walk(std::span<const PreparedColumn> prepared,
                                                          std::span<const uint8_t> walk,
                                                          std::span<const std::span<const uint32_t>> lists,
                                                          std::span<const uint64_t> starts, uint64_t side_rows,
                                                          uint64_t workers, QueryCtx& ctx) {
    // Segments of about this many side rows keep a cancel waiting for one
    // segment's walk at most.
    constexpr uint64_t WALK_SEGMENT_ROWS = uint64_t(1) << 20;
    std::vector<size_t> cols;
    for (size_t c = 0; c < prepared.size(); ++c)
        if (walk[c]) cols.push_back(c);
    const uint64_t per_worker = workers > 1 ? (2 * workers + cols.size() - 1) / cols.size() : 1;
    const uint64_t segs = std::clamp<uint64_t>(
        std::max<uint64_t>((side_rows + WALK_SEGMENT_ROWS - 1) / WALK_SEGMENT_ROWS, per_worker), 1, 1024);
    const size_t nl = lists.size();
    // cut[k * nl + q]: list q's first entry in segment k.
    std::vector<uint64_t> cut((segs + 1) * nl);
    for (size_t q = 0; q < nl; ++q) {
        const std::span<const uint32_t> l = lists[q];
        cut[segs * nl + q] = l.size();
        for (uint64_t k = 1; k < segs; ++k) {
            const uint64_t x = uint64_t((unsigned __int128)side_rows * k / segs);
            uint64_t i = uint64_t(std::lower_bound(l.begin(), l.end(), x) - l.begin());
            const uint64_t g = starts[q] + i;
            if (g % BLOCK_LANES) i = std::min<uint64_t>(l.size(), i + BLOCK_LANES - g % BLOCK_LANES);
            cut[k * nl + q] = std::max(i, cut[(k - 1) * nl + q]);
        }
    }
    const uint64_t tasks = cols.size() * segs;
    std::vector<std::vector<std::vector<CellRef>>> parts(tasks);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        std::vector<std::span<const uint32_t>> sub(nl);
        std::vector<uint64_t> at(nl);
        for (uint64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
            if (spill_step_cancelled(ctx, SpillStep::Output)) return;
            const uint64_t k = t % segs;
            for (size_t q = 0; q < nl; ++q) {
                const uint64_t a = cut[k * nl + q], b = cut[(k + 1) * nl + q];
                sub[q] = lists[q].subspan(a, b - a);
                at[q] = starts[q] + a;
            }
            parts[t] = gather_ascending_lists(prepared[cols[t / segs]].source, sub, at);
        }
    };
    if (workers > 1 && tasks > 1) parallel_for(std::min(workers, tasks), body);
    else body(0);
    std::vector<std::vector<CellRef>> out(prepared.size());
    if (ctx.is_cancelled()) return out;
    for (size_t i = 0; i < cols.size(); ++i) {
        std::vector<CellRef>& column = out[cols[i]];
        for (size_t q = 0; q < nl; ++q)
            for (uint64_t k = 0; k < segs; ++k)
                for (CellRef& b : parts[i * segs + k][q]) column.push_back(std::move(b));
    }
    return out;
}

// ---- a partition's key-words join, a cache-sized piece at a time ----

// A piece holds at most this many right entries (1 << WORDS_PIECE_LOG) on
// average: its table of slots (two an entry, 16 bytes each), its keys and
// its chains stay in the second-level cache while it is built and probed.
constexpr unsigned WORDS_PIECE_LOG = 12;
// Even in cache, a piece's slots are asked for this many entries ahead.
constexpr uint64_t WORDS_PREFETCH_AHEAD = 16;
// The passes over a partition's rows (the key words, the cuts, the pairs)
// take a lane per this many rows at least, up to the partition's threads.
constexpr uint64_t WORDS_LANE_MIN_ROWS = uint64_t(1) << 13;

// The hash bits that pick the piece of a side of `entries` valid keys.
unsigned word_piece_bits(uint64_t entries) {
    return std::max(1u, unsigned(std::bit_width(entries >> WORDS_PIECE_LOG)));
}

uint64_t word_lanes(uint64_t n, uint64_t threads) {
    return std::clamp<uint64_t>(n / WORDS_LANE_MIN_ROWS, 1, std::max<uint64_t>(threads, 1));
}

// fn(lane, a, b) for each of `lanes` lanes, lane c over the rows a up to b
// of the c-th of `lanes` runs of n rows as equal as they come (c * n / lanes
// on), on the pool.
template <class Fn>
void over_lanes(uint64_t n, uint64_t lanes, Fn&& fn) {
    auto body = [&](uint64_t c) { fn(c, n * c / lanes, n * (c + 1) / lanes); };
    parallel_for(lanes, body);
}

// The words of an integer-laned key column at the partition's ascending
// rows, and their validity bytes, read in runs of rows side by side; the
// count of valid ones, or none for a source that has no plain words.
std::optional<uint64_t> key_words_at(const GatherSource& src, std::span<const uint64_t> rows, int64_t* words,
                                     uint8_t* valid, uint64_t threads) {
    const uint64_t lanes = word_lanes(rows.size(), threads);
    std::vector<uint64_t> valid_in(lanes, 0);
    std::vector<uint8_t> read(lanes, 0);
    over_lanes(rows.size(), lanes, [&](uint64_t c, uint64_t a, uint64_t b) {
        read[c] = gather_ascending_ints(src, rows.subspan(a, b - a), words + a, valid + a);
        if (!read[c]) return;
        uint64_t n = 0;
        for (uint64_t i = a; i < b; ++i) n += valid[i] & 1;
        valid_in[c] = n;
    });
    uint64_t n = 0;
    for (uint64_t c = 0; c < lanes; ++c) {
        if (!read[c]) return std::nullopt;
        n += valid_in[c];
    }
    return n;
}

// One side's key words at a partition's rows, gathered beside the other
// partitions of its wave, their validity bytes and the count of valid ones.
struct PartKeyWords {
    RawVector<int64_t> words;
    RawVector<uint8_t> valid;
    uint64_t entries = 0;
};

// Rows of a key column read for every partition of a wave before the next
// ones: a segment's blocks stay in the second-level cache while each
// partition reads its rows in them.
constexpr uint64_t WAVE_SEGMENT_ROWS = uint64_t(1) << 16;

// The words of an integer-laned key column at each list's ascending rows
// (checked by the caller to lie below `side_rows`), a segment of the column
// at a time for every list, the segments side by side on the pool: a
// partition's rows are about a 32nd of the side's, so reading each list in a
// walk of its own would bring every block of the column in once per list.
// None for a source without plain words.
std::optional<std::vector<PartKeyWords>> wave_key_words(const GatherSource& src,
                                                        std::span<const std::span<const uint64_t>> lists,
                                                        uint64_t side_rows, uint64_t workers, QueryCtx& ctx) {
    if (!gather_ascending_ints(src, {}, nullptr, nullptr)) return std::nullopt;
    const size_t nl = lists.size();
    std::vector<PartKeyWords> out(nl);
    for (size_t q = 0; q < nl; ++q) {
        out[q].words.resize(lists[q].size());
        out[q].valid.resize(lists[q].size());
    }
    const uint64_t segs = std::max<uint64_t>(1, (side_rows + WAVE_SEGMENT_ROWS - 1) / WAVE_SEGMENT_ROWS);
    // cut[k * nl + q]: list q's first entry at or past segment k's first row.
    std::vector<uint64_t> cut((segs + 1) * nl);
    for (size_t q = 0; q < nl; ++q) {
        const std::span<const uint64_t> l = lists[q];
        uint64_t i = 0;
        for (uint64_t k = 1; k < segs; ++k) {
            i = uint64_t(std::lower_bound(l.begin() + int64_t(i), l.end(), k * WAVE_SEGMENT_ROWS) - l.begin());
            cut[k * nl + q] = i;
        }
        cut[q] = 0;
        cut[segs * nl + q] = l.size();
    }
    std::vector<uint64_t> valid_in(segs * nl, 0);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < segs;) {
            if (ctx.is_cancelled()) return;
            for (size_t q = 0; q < nl; ++q) {
                const uint64_t a = cut[k * nl + q], b = cut[(k + 1) * nl + q];
                if (a == b) continue;
                PartKeyWords& w = out[q];
                if (!gather_ascending_ints(src, lists[q].subspan(a, b - a), w.words.data() + a, w.valid.data() + a))
                    stop("internal error: entered unreachable code: a wave's key words");
                uint64_t n = 0;
                for (uint64_t i = a; i < b; ++i) n += w.valid[i] & 1;
                valid_in[k * nl + q] = n;
            }
        }
    };
    if (workers > 1 && segs > 1) parallel_for(std::min(workers, segs), body);
    else body(0);
    for (size_t q = 0; q < nl; ++q)
        for (uint64_t k = 0; k < segs; ++k) out[q].entries += valid_in[k * nl + q];
    return out;
}

// One side's valid key words cut into 2^bits pieces on the top bits of their
// hash, each piece in row order: piece p's entries are start[p] up to
// start[p + 1], each with its key and its id (a build row on the right, a
// position among the partition's rows on the left).
struct WordPieces {
    unsigned bits = 1;
    std::vector<uint64_t> start;
    RawVector<uint64_t> keys;
    RawVector<uint32_t> ids;
};

// The cut in runs of rows side by side: each run counts its entries per
// piece, and writes them from where the runs before it end in each piece,
// so that a piece's entries keep the rows' order.
template <bool Masked, class IdOf>
WordPieces cut_word_pieces(std::span<const int64_t> keys, std::span<const uint8_t> valid, unsigned bits,
                           IdOf&& id_of, uint64_t threads) {
    WordPieces w;
    w.bits = bits;
    const uint64_t np = uint64_t(1) << bits;
    const unsigned shift = 64 - bits;
    const uint64_t lanes = word_lanes(keys.size(), threads);
    // at[c * np + p]: run c's entries of piece p, then where the first goes.
    std::vector<uint64_t> at(lanes * np, 0);
    over_lanes(keys.size(), lanes, [&](uint64_t c, uint64_t a, uint64_t b) {
        uint64_t* count = at.data() + c * np;
        for (uint64_t i = a; i < b; ++i)
            if (!Masked || (valid[i] & 1)) ++count[FlatKeyTable::hash(uint64_t(keys[i])) >> shift];
    });
    w.start.resize(np + 1);
    uint64_t sum = 0;
    for (uint64_t p = 0; p < np; ++p) {
        w.start[p] = sum;
        for (uint64_t c = 0; c < lanes; ++c) sum += std::exchange(at[c * np + p], sum);
    }
    w.start[np] = sum;
    w.keys.resize(sum);
    w.ids.resize(sum);
    over_lanes(keys.size(), lanes, [&](uint64_t c, uint64_t a, uint64_t b) {
        uint64_t* to = at.data() + c * np;
        for (uint64_t i = a; i < b; ++i) {
            if (Masked && !(valid[i] & 1)) continue;
            const uint64_t key = uint64_t(keys[i]);
            const uint64_t j = to[FlatKeyTable::hash(key) >> shift]++;
            w.keys[j] = key;
            w.ids[j] = id_of(i);
        }
    });
    return w;
}

template <class IdOf>
WordPieces word_pieces(std::span<const int64_t> keys, std::span<const uint8_t> valid, bool all_valid, unsigned bits,
                       IdOf&& id_of, uint64_t threads) {
    return all_valid ? cut_word_pieces<false>(keys, valid, bits, id_of, threads)
                     : cut_word_pieces<true>(keys, valid, bits, id_of, threads);
}

// Each left position's right rows, newest first: the left rows and the
// right rows of the pairs, a left row without a match (`keeps_misses`)
// paired with CHAIN_END.
struct WordPairs {
    std::vector<uint32_t> left, right;
};

// The join of the pieces of both sides (cut on the same bits), piece by
// piece: the right piece's entries are entered in a table of its own, in
// row order (a key's entries chain newest first through `prev`, numbered as
// the pieces list them), then the left piece's probed, each position's
// newest match (or CHAIN_END) written at `match` (its positions without a
// key set to CHAIN_END already) and, for a key of several rows, its next
// one kept aside. Pieces go to up to `threads` lanes, each with a table of
// its own, the flag read before each piece. The pairs are then written in
// place, in the order of the left positions, `lrows` giving their rows: the
// positions cut into runs side by side, each run's pairs counted, then
// written from where the runs before it end.
Result<WordPairs> join_word_pieces(const WordPieces& right, const WordPieces& left, RawVector<uint32_t>& match,
                                   std::span<const uint64_t> lrows, bool keeps_misses, uint64_t threads,
                                   QueryCtx& ctx) {
    if (right.bits != left.bits || match.size() != lrows.size()) stop("index out of range: key-word pieces");
    const unsigned bits = right.bits;
    const uint64_t np = uint64_t(1) << bits;
    RawVector<uint32_t> prev(right.keys.size());
    struct More {
        uint32_t pos, second, older;  // a left position, its second-newest entry, the count of its older ones
    };
    struct Lane {
        FlatKeyTable table;
        std::vector<More> more;
        uint64_t hits = 0, pairs = 0;
    };
    const uint64_t lanes = std::clamp<uint64_t>(threads, 1, np);
    std::vector<Lane> lane(lanes);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t k) {
        Lane& me = lane[k];
        FlatKeyTable& t = me.table;
        for (uint64_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < np;) {
            if (spill_step_cancelled(ctx, SpillStep::Probe)) return;
            const uint64_t a = right.start[p], b = right.start[p + 1];
            const uint64_t la = left.start[p], lb = left.start[p + 1];
            flat_slots_reset(t, b - a);
            // A piece's hashes share their top bits: the slot is read from the bits below.
            auto piece_hash = [bits](uint64_t key) { return FlatKeyTable::hash(key) << bits; };
            auto fetch = [&](uint64_t key) { __builtin_prefetch(&t.slots[piece_hash(key) >> t.slot_shift]); };
            for (uint64_t e = a; e < b; ++e) {
                if (e + WORDS_PREFETCH_AHEAD < b) fetch(right.keys[e + WORDS_PREFETCH_AHEAD]);
                const uint64_t key = right.keys[e];
                prev[e] = flat_key_claim(t, key, piece_hash(key), uint32_t(e), right.ids[e]);
            }
            for (uint64_t j = la; j < lb; ++j) {
                if (j + WORDS_PREFETCH_AHEAD < lb) fetch(left.keys[j + WORDS_PREFETCH_AHEAD]);
                const uint64_t key = left.keys[j];
                const uint32_t pos = left.ids[j];
                const FlatKeyTable::Slot& s = t.find_slot(key, piece_hash(key));
                if (s.head == CHAIN_END) {
                    match[pos] = CHAIN_END;
                    continue;
                }
                match[pos] = s.row;
                ++me.hits;
                ++me.pairs;
                if (t.distinct || prev[s.head] == CHAIN_END) continue;
                uint32_t older = 0;
                for (uint32_t e = prev[s.head]; e != CHAIN_END; e = prev[e]) ++older;
                me.more.push_back({pos, prev[s.head], older});
                me.pairs += older;
            }
        }
    };
    if (lanes > 1) parallel_for(lanes, body);
    else body(0);
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    uint64_t hits = 0, pairs = 0;
    bool more = false;
    for (const Lane& l : lane) hits += l.hits, pairs += l.pairs, more = more || !l.more.empty();
    const uint64_t n = lrows.size();
    // Runs of `run` positions, the last one shorter.
    const uint64_t runs = word_lanes(n, threads);
    const uint64_t run = (n + runs - 1) / runs, nruns = n == 0 ? 0 : (n + run - 1) / run;
    auto over_runs = [&](auto&& fn) {
        auto body = [&](uint64_t c) { fn(c, c * run, std::min(n, (c + 1) * run)); };
        parallel_for(nruns, body);
    };
    // The second-newest entry of each left position with several, the older
    // ones reached from it; a run's count of those older entries.
    RawVector<uint32_t> second(more ? n : 0);
    std::vector<uint64_t> pairs_in(nruns + 1, 0), last(nruns, 0);
    if (more) {
        over_runs([&](uint64_t, uint64_t a, uint64_t b) {
            std::fill(second.begin() + int64_t(a), second.begin() + int64_t(b), CHAIN_END);
        });
        for (Lane& l : lane) {
            for (const More& m : l.more) second[m.pos] = m.second, pairs_in[m.pos / run] += m.older;
            l.more = {};
        }
    }
    // Each run's pairs (and misses kept) and, for an inner join, its
    // position past its last match, where its writes end. One run writes
    // from 0 to the end, an inner join's miss past its last pair in one
    // spare entry.
    uint64_t total = pairs + (keeps_misses ? n - hits : 0);
    const bool one_run = nruns <= 1;
    if (one_run) {
        std::fill(pairs_in.begin(), pairs_in.end(), 0);
        std::fill(last.begin(), last.end(), n);
    } else {
        over_runs([&](uint64_t c, uint64_t a, uint64_t b) {
            uint64_t hits = 0, end = a;
            for (uint64_t i = a; i < b; ++i) {
                const bool hit = match[i] != CHAIN_END;
                hits += hit;
                end = hit ? i + 1 : end;
            }
            pairs_in[c] += keeps_misses ? b - a : hits;
            last[c] = end;
        });
        uint64_t at = 0;
        for (uint64_t c = 0; c <= nruns; ++c) at += std::exchange(pairs_in[c], at);
        if (at != total) stop_assert("a partition's runs count the pairs its probe found");
    }
    const uint64_t spare = one_run && !more && !keeps_misses;
    WordPairs out;
    out.left.resize(total + spare), out.right.resize(total + spare);
    uint32_t *L = out.left.data(), *R = out.right.data();
    over_runs([&](uint64_t c, uint64_t a, uint64_t b) {
        uint64_t k = pairs_in[c];
        if (!more && keeps_misses) {
            for (uint64_t i = a; i < b; ++i) L[k + i - a] = uint32_t(lrows[i]), R[k + i - a] = match[i];
        } else if (!more) {
            // Each position is written at k and kept on a match; up to the
            // run's last match, so that a miss never writes past the run
            // (but into the spare entry of a lone run).
            for (uint64_t i = a; i < last[c]; ++i) {
                L[k] = uint32_t(lrows[i]), R[k] = match[i];
                k += match[i] != CHAIN_END;
            }
        } else {
            for (uint64_t i = a; i < b; ++i) {
                const uint32_t row = uint32_t(lrows[i]);
                if (match[i] == CHAIN_END) {
                    if (keeps_misses) L[k] = row, R[k] = CHAIN_END, ++k;
                    continue;
                }
                L[k] = row, R[k] = match[i], ++k;
                for (uint32_t e = second[i]; e != CHAIN_END; e = prev[e]) L[k] = row, R[k] = right.ids[e], ++k;
            }
        }
    });
    out.left.resize(total), out.right.resize(total);
    return out;
}

std::atomic<bool> g_grace_pairs{true};
std::atomic<bool> g_grace_words{true};

// A column name that neither side has, from `base`.
std::string unused_name(std::span<const std::string> a, std::span<const std::string> b, std::string base) {
    auto taken = [&](const std::string& s) {
        return std::find(a.begin(), a.end(), s) != a.end() || std::find(b.begin(), b.end(), s) != b.end();
    };
    while (taken(base)) base += '_';
    return base;
}

}  // namespace

bool grace_pairs_route_enabled() { return g_grace_pairs.load(std::memory_order_relaxed); }
void set_grace_pairs_route(bool on) { g_grace_pairs.store(on, std::memory_order_relaxed); }
bool grace_words_route_enabled() { return g_grace_words.load(std::memory_order_relaxed); }
void set_grace_words_route(bool on) { g_grace_words.store(on, std::memory_order_relaxed); }

Result<std::vector<std::optional<std::string>>> spill_join_side(std::span<const CellRef> columns,
                                                                std::span<const uint64_t> key_cols,
                                                                const std::string& dir, uint64_t first_run,
                                                                QueryCtx& ctx, const SpillRunIo& io) {
    std::vector<SideSpill> parts(GRACE_PARTITIONS);
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) parts[p].path = spill_run_path(dir, first_run + p);
    std::vector<CellRef> keys;
    for (uint64_t k : key_cols) {
        if (k >= columns.size()) stop("index out of range: join spill key column");
        keys.push_back(columns[k]);
    }
    std::vector<std::vector<CellRef>> blocks = align_column_blocks(keys);
    const uint64_t nblocks = blocks.empty() ? 0 : blocks[0].size();
    for (size_t j = 0; j < keys.size(); ++j)
        if (blocks[j].size() < nblocks) stop("index out of range: join spill block");
    const uint64_t workers = std::max<uint64_t>(1, effective_worker_count(host_resources()));
    // Runs on disk take their partitions' batches from several lanes at once;
    // a store of the caller's own is called from this thread only.
    const bool pooled = workers > 1 && &io == &native_spill_io();
    // Segments of whole blocks: their rows' partitions are hashed and
    // counted block by block on the pool, then routed in row order.
    std::vector<uint8_t> part_of;
    std::vector<uint64_t> block_start;
    std::vector<std::array<uint32_t, GRACE_PARTITIONS>> counts;  // per block of the segment
    int64_t row = 0;
    for (uint64_t seg = 0; seg < nblocks; seg += GRACE_SEGMENT_BLOCKS) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t end = std::min(nblocks, seg + GRACE_SEGMENT_BLOCKS);
        block_start.assign(1, 0);
        for (uint64_t b = seg; b < end; ++b) block_start.push_back(block_start.back() + blocks[0][b]->lanes);
        part_of.resize(block_start.back());
        counts.assign(end - seg, {});
        std::atomic<uint64_t> next{seg};
        auto hash_blocks = [&](uint64_t) {
            std::vector<CellRef> block(keys.size());
            std::vector<uint64_t> hashes;
            for (uint64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < end;) {
                if (spill_step_cancelled(ctx, SpillStep::Partition)) return;
                for (size_t j = 0; j < keys.size(); ++j) block[j] = blocks[j][b];
                const uint64_t lanes = block.empty() ? 0 : block[0]->lanes;
                spill_row_hashes(block, lanes, false, hashes);
                uint8_t* out = part_of.data() + block_start[b - seg];
                std::array<uint32_t, GRACE_PARTITIONS>& c = counts[b - seg];
                for (uint64_t i = 0; i < lanes; ++i) {
                    const uint8_t p = uint8_t(hashes[i] & (GRACE_PARTITIONS - 1));
                    out[i] = p;
                    ++c[p];
                }
            }
        };
        parallel_for(std::min<uint64_t>(workers, end - seg), hash_blocks);
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        route_segment(part_of, block_start, counts, row, workers, parts);
        row += int64_t(part_of.size());
        DV_TRY_VOID(each_partition(pooled, workers, [&](uint64_t p) -> Result<void> {
            if (spill_step_cancelled(ctx, SpillStep::WriteRun)) return fail(EngineError::cancelled());
            return write_spill_batches(parts[p], io, false);
        }));
    }
    DV_TRY_VOID(each_partition(pooled, workers, [&](uint64_t p) -> Result<void> {
        if (spill_step_cancelled(ctx, SpillStep::WriteRun)) return fail(EngineError::cancelled());
        return write_spill_batches(parts[p], io, true);
    }));
    std::vector<std::optional<std::string>> out(GRACE_PARTITIONS);
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p)
        if (parts[p].written) out[p] = parts[p].path;
    return out;
}

Result<std::vector<int64_t>> read_join_spill(const std::string& path, const SpillRunIo& io) {
    CellRef table = DV_TRY(io.read(path));
    Cell* idx = table_column(table.get(), "idx");
    if (!idx) return fail(EngineError::format("join spill missing idx"));
    return vector_into_int(idx).values;
}

KernelResult<std::vector<CellRef>> empty_columns_like(std::span<const CellRef> columns) {
    std::vector<CellRef> out;
    out.reserve(columns.size());
    for (const CellRef& c : columns) out.push_back(DV_TRY(take(c, {})));
    return out;
}

KernelResult<std::vector<CellRef>> concat_join_spill_results(std::vector<std::vector<CellRef>> pieces) {
    std::vector<CellRef> out;
    out.reserve(pieces.size());
    for (auto& p : pieces) out.push_back(DV_TRY(kernels::concat(std::move(p))));
    return out;
}

Result<JoinOutput> grace_join(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                              QueryCtx& ctx, JoinMemory& mem, const SpillRunIo& io) {
    std::vector<uint64_t> lk, rk;
    for (const NamePair& p : on) {
        auto it = std::find(left.names.begin(), left.names.end(), p.first);
        if (it == left.names.end()) return fail(EngineError::type());
        lk.push_back(uint64_t(it - left.names.begin()));
    }
    for (const NamePair& p : on) {
        auto it = std::find(right.names.begin(), right.names.end(), p.second);
        if (it == right.names.end()) return fail(EngineError::type());
        rk.push_back(uint64_t(it - right.names.begin()));
    }
    const uint64_t workers = std::max<uint64_t>(1, effective_worker_count(host_resources()));
    // The join of zero-row columns: the output's names and kinds, and the
    // answer when no partition has left rows.
    std::vector<CellRef> lempty = DV_TRY_K(empty_columns_like(left.columns));
    std::vector<CellRef> rempty = DV_TRY_K(empty_columns_like(right.columns));
    JoinOutput shape = DV_TRY(join_in_memory(JoinSide{lempty, left.names}, JoinSide{rempty, right.names}, on, kind,
                                             std::nullopt, ctx, mem));
    SpillDir dir = DV_TRY(SpillDir::create("join", &ctx.cancelled));
    auto lparts = DV_TRY(spill_join_side(left.columns, lk, dir.path(), 0, ctx, io));
    auto rparts = DV_TRY(spill_join_side(right.columns, rk, dir.path(), GRACE_PARTITIONS, ctx, io));
    if (spill_step_cancelled(ctx, SpillStep::JoinPartition)) return fail(EngineError::cancelled());

    // A partition is joined over its key columns and a column of each side's
    // row numbers only; the other columns are gathered from the inputs at the
    // row numbers its output carries, once. `lkey`/`rkey` are the distinct key
    // columns, `lname`/`rname` the names the reduced sides give them.
    std::vector<uint64_t> lkey, rkey;
    for (uint64_t c : lk)
        if (std::find(lkey.begin(), lkey.end(), c) == lkey.end()) lkey.push_back(c);
    for (uint64_t c : rk)
        if (std::find(rkey.begin(), rkey.end(), c) == rkey.end()) rkey.push_back(c);
    const std::string lrow_name = unused_name(left.names, right.names, "__grace_left_row");
    const std::string rrow_name = unused_name(left.names, right.names, "__grace_right_row");
    std::vector<std::string> lname, rname;
    std::vector<CellRef> lkc, rkc;
    for (uint64_t c : lkey) lname.push_back(left.names[c]), lkc.push_back(left.columns[c]);
    for (uint64_t c : rkey) rname.push_back(right.names[c]), rkc.push_back(right.columns[c]);
    lname.push_back(lrow_name);
    rname.push_back(rrow_name);
    const bool keeps_right = kind == JoinKind::Inner || kind == JoinKind::Left;
    // The output's columns, all gathered at the rows the partitions' outputs
    // name: every left column, then (Inner, Left) the right non-key columns.
    std::vector<CellRef> gcols(left.columns.begin(), left.columns.end());
    std::vector<GatherSide> gsides(gcols.size(), GatherSide::Plain);
    if (keeps_right) {
        const std::vector<NamePair> pairs(on.begin(), on.end());
        const KeySet right_keys = join_right_key_set(pairs);
        const size_t nright = std::min(right.names.size(), right.columns.size());
        for (size_t i = 0; i < nright; ++i) {
            if (right_keys.contains(right.names[i])) continue;
            gcols.push_back(right.columns[i]);
            gsides.push_back(GatherSide::Optional);
        }
    }
    if (gcols.size() != shape.columns.size()) stop("internal error: entered unreachable code: grace output columns");
    for (const CellRef& c : right.columns)
        if (kind_from_byte(c->kind) == Kind::Table) return fail(EngineError::type());
    const PreparedColumns lkeys = DV_TRY_K(prepare_columns(lkc, std::vector(lkc.size(), GatherSide::Plain), workers));
    const PreparedColumns rkeys = DV_TRY_K(prepare_columns(rkc, std::vector(rkc.size(), GatherSide::Plain), workers));
    const PreparedColumns rest = DV_TRY_K(prepare_columns(gcols, gsides, workers));

    // The reduced join over some rows of each side (ascending, checked): the
    // input rows of each output row, in the output's order. They wait for the
    // output's gather beside every other partition's, so they are held in 32
    // bits a row each where the side's rows allow (on the right the top
    // value marks a row without a match), and widened a gather range at a
    // time.
    const bool narrow_left = left.rows() <= uint64_t(UINT32_MAX) + 1;
    const bool narrow_right = right.rows() < uint64_t(UINT32_MAX);
    constexpr uint32_t NO_RIGHT_ROW = UINT32_MAX;
    struct Pairs {
        std::vector<uint32_t> left;
        std::vector<uint64_t> left_wide;
        std::vector<uint32_t> right;
        std::vector<OptIndex> right_wide;
        uint64_t size() const { return left.empty() ? left_wide.size() : left.size(); }
    };
    // The input row at position v of a side's partition rows.
    auto row_at = [](std::span<const uint64_t> rows, uint64_t v) {
        if (v >= rows.size()) stop("index out of range: grace partition row");
        return rows[v];
    };
    // The input rows of a partition's pairs, given as positions in its rows
    // (the right ones, Inner and Left only, one per left position), a list at
    // a time, each released once read.
    auto pairs_at = [&](std::span<JoinIndices> parts, std::span<const uint64_t> lrows, std::span<const uint64_t> rrows) {
        uint64_t n = 0;
        for (const JoinIndices& j : parts) n += j.size();
        Pairs out;
        if (narrow_left) out.left.resize(n);
        else out.left_wide.resize(n);
        if (keeps_right && narrow_right) out.right.resize(n);
        else if (keeps_right) out.right_wide.resize(n);
        uint64_t at = 0;
        for (JoinIndices& j : parts) {
            const uint64_t m = j.size();
            const uint64_t* lpos = j.probe.data();
            if (narrow_left)
                for (uint64_t i = 0; i < m; ++i) out.left[at + i] = uint32_t(row_at(lrows, lpos[i]));
            else
                for (uint64_t i = 0; i < m; ++i) out.left_wide[at + i] = row_at(lrows, lpos[i]);
            if (keeps_right) {
                if (j.build.size() != m) stop("index out of range: grace partition pairs");
                const OptIndex* rpos = j.build.data();
                if (narrow_right)
                    for (uint64_t i = 0; i < m; ++i)
                        out.right[at + i] = rpos[i].present & 1 ? uint32_t(row_at(rrows, rpos[i].row)) : NO_RIGHT_ROW;
                else
                    for (uint64_t i = 0; i < m; ++i)
                        out.right_wide[at + i] =
                            rpos[i].present & 1 ? OptIndex{1, row_at(rrows, rpos[i].row)} : OptIndex{0, 0};
            }
            at += m;
            j = JoinIndices();
        }
        return out;
    };
    // One key that the key-runs drivers take (a text key goes to the text
    // table) in an inner or left join: the partitions' pairs come from the
    // probe itself (`join_runs_k1_pairs`) on the route join_in_memory takes.
    const bool pairs_route = grace_pairs_route_enabled() && keeps_right && on.size() == 1 &&
                             left.columns[lkey[0]]->kind != uint8_t(Kind::Str) && right.rows() < (uint64_t(1) << 32);
    // Of those, an integer-laned key on both sides whose sides the key-runs
    // drivers would not swap: the partition's keys are gathered as plain
    // words and both sides cut on their hash into pieces that fit in cache,
    // each right piece entered in a table of its own in row order and the
    // left piece probed against it, each pair written as the input rows it
    // joins.
    // The pairs are the key-runs probe's, in its order: the left rows
    // ascending, each with its matches newest first (or its miss).
    const Kind lkey_kind = kind_from_byte(left.columns[lkey[0]]->kind);
    const bool words_route = pairs_route && grace_words_route_enabled() && narrow_left && narrow_right &&
                             is_int_laned(lkey_kind) && right.columns[rkey[0]]->kind == left.columns[lkey[0]]->kind;
    // The key words come gathered with the partition's wave (`lpre`,
    // `rpre`, which go once cut) or are gathered here.
    auto words_join = [&](std::span<const uint64_t> lrows, std::span<const uint64_t> rrows, uint64_t threads,
                          std::optional<PartKeyWords>& lpre,
                          std::optional<PartKeyWords>& rpre) -> std::optional<Result<Pairs>> {
        static_assert(NO_RIGHT_ROW == CHAIN_END);
        // One side's key words at its rows: the wave's, else gathered into
        // `own`; the count of valid ones, none for a source without words.
        auto side_words = [&](const PreparedColumns& keys, std::span<const uint64_t> rows,
                              std::optional<PartKeyWords>& pre,
                              PartKeyWords& own) -> std::pair<PartKeyWords&, std::optional<uint64_t>> {
            if (pre) {
                if (pre->words.size() != rows.size()) stop("index out of range: a partition's key words");
                return {*pre, pre->entries};
            }
            own.words.resize(rows.size());
            own.valid.resize(rows.size());
            return {own, key_words_at(keys.prepared[0].source, rows, own.words.data(), own.valid.data(), threads)};
        };
        std::optional<WordPieces> right_pieces;
        {
            PartKeyWords own;
            const auto [r, entries] = side_words(rkeys, rrows, rpre, own);
            const RawVector<int64_t>& rw = r.words;
            const RawVector<uint8_t>& rv = r.valid;
            if (!entries || *entries > FLAT_MAX_ENTRIES_ONE_THREAD) return std::nullopt;
            right_pieces = word_pieces(rw, rv, *entries == rv.size(), word_piece_bits(*entries),
                                       [&](size_t i) { return uint32_t(rrows[i]); }, threads);
            rpre.reset();
        }
        if (spill_step_cancelled(ctx, SpillStep::Probe)) return Result<Pairs>(fail(EngineError::cancelled()));
        // Each left position's newest match, set by the probe where its key is valid.
        RawVector<uint32_t> match(lrows.size());
        std::optional<WordPieces> left_pieces;
        {
            PartKeyWords own;
            const auto [l, entries] = side_words(lkeys, lrows, lpre, own);
            const RawVector<int64_t>& lw = l.words;
            const RawVector<uint8_t>& lv = l.valid;
            if (!entries) return std::nullopt;
            const bool all_valid = *entries == lv.size();
            if (!all_valid)
                over_lanes(lv.size(), word_lanes(lv.size(), threads), [&](uint64_t, uint64_t a, uint64_t b) {
                    for (uint64_t i = a; i < b; ++i)
                        if (!(lv[i] & 1)) match[i] = CHAIN_END;
                });
            left_pieces = word_pieces(lw, lv, all_valid, right_pieces->bits, [](size_t i) { return uint32_t(i); },
                                      threads);
            lpre.reset();
        }
        Result<WordPairs> joined =
            join_word_pieces(*right_pieces, *left_pieces, match, lrows, kind == JoinKind::Left, threads, ctx);
        if (!joined) return Result<Pairs>(fail(std::move(joined.error())));
        WordPairs& pairs = *joined;
        const uint64_t total = pairs.left.size();
        if (!mem.charge(total * 2 * sizeof(uint32_t))) return Result<Pairs>(fail(EngineError::memory()));
        ctx.add_rows(total);
        Pairs out;
        out.left = std::move(pairs.left);
        out.right = std::move(pairs.right);
        return Result<Pairs>(std::move(out));
    };
    // Whether a partition of so many rows a side joins its key words.
    auto joins_words = [&](uint64_t nl, uint64_t nr) {
        return words_route && nl + nr >= JOIN_PARALLEL_MIN_ROWS && !join_runs_swapped(kind, nl, nr);
    };
    auto reduced_join = [&](std::span<const uint64_t> lrows, std::span<const uint64_t> rrows, uint64_t threads,
                            std::optional<PartKeyWords>& lpre, std::optional<PartKeyWords>& rpre) -> Result<Pairs> {
        if (joins_words(lrows.size(), rrows.size())) {
            if (std::optional<Result<Pairs>> r = words_join(lrows, rrows, threads, lpre, rpre)) return std::move(*r);
        }
        lpre.reset(), rpre.reset();
        std::vector<CellRef> lcols = DV_TRY_K(gather_prepared(lkeys, GatherLists{lrows, {}}, lrows.size(), threads));
        std::vector<CellRef> rcols = DV_TRY_K(gather_prepared(rkeys, GatherLists{rrows, {}}, rrows.size(), threads));
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        // The partition's row pairs straight from the key-runs probe, where
        // the in-memory join would gather its output columns from them.
        if (pairs_route && lrows.size() + rrows.size() >= JOIN_PARALLEL_MIN_ROWS) {
            if (std::optional<Result<std::vector<JoinIndices>>> r =
                    join_runs_k1_pairs(lcols[0], rcols[0], kind, ctx, mem)) {
                std::vector<JoinIndices> parts = DV_TRY(std::move(*r));
                return pairs_at(parts, lrows, rrows);
            }
        }
        // Else each side's row column numbers its rows within the partition
        // (a Sequence, which the join's gathers compute rather than read); the
        // positions the output carries are turned into input rows below.
        for (auto [cols, n] : {std::pair{&lcols, lrows.size()}, std::pair{&rcols, rrows.size()}})
            cols->push_back(n == 0 ? int_column_of_lanes(Kind::Int, nullptr, nullptr, 0, 1)
                                   : int_sequence_vector(0, 1, n));
        JoinOutput joined = DV_TRY(join_in_memory(JoinSide{lcols, lname}, JoinSide{rcols, rname}, on, kind,
                                                  std::nullopt, ctx, mem));
        if (joined.columns.size() != lkey.size() + 1 + (keeps_right ? 1 : 0))
            stop("internal error: entered unreachable code: grace partition columns");
        const uint64_t n = joined.columns[lkey.size()]->lanes;
        JoinIndices j;
        {
            const Lanes<int64_t> l = vector_into_int(joined.columns[lkey.size()].get());
            j.probe.assign(l.values.begin(), l.values.end());
        }
        if (keeps_right) {
            const Lanes<int64_t> r = vector_into_int(joined.columns[lkey.size() + 1].get());
            j.build.resize(n);
            for (uint64_t i = 0; i < n && i < r.values.size(); ++i)
                if (r.validity[i] & 1) j.build[i] = OptIndex{1, uint64_t(r.values[i])};
        }
        return pairs_at(std::span(&j, 1), lrows, rrows);
    };
    // The run's rows as read, then read as unsigned rows in place (a
    // negative row is past the side as an unsigned one), where a copy would
    // write every row again.
    auto as_rows = [](const std::vector<int64_t>& rows) {
        return std::span<const uint64_t>(reinterpret_cast<const uint64_t*>(rows.data()), rows.size());
    };
    auto rows_of = [&](const std::string& path, uint64_t side_rows) -> Result<std::vector<int64_t>> {
        std::vector<int64_t> rows = DV_TRY(read_join_spill(path, io));
        if (!rows_ascend_below(as_rows(rows), 0, rows.size(), side_rows))
            return fail(EngineError::format("join spill row out of range"));
        return rows;
    };
    // A partition's rows read back and, where its wave gathered them, its key words.
    struct PartInput {
        std::vector<int64_t> lrows, rrows;
        std::optional<PartKeyWords> lwords, rwords;
    };
    auto read_partition = [&](uint64_t p) -> Result<PartInput> {
        if (spill_step_cancelled(ctx, SpillStep::JoinPartition)) return fail(EngineError::cancelled());
        PartInput in;
        in.lrows = DV_TRY(rows_of(*lparts[p], left.rows()));
        if (rparts[p]) {
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
            in.rrows = DV_TRY(rows_of(*rparts[p], right.rows()));
        }
        return in;
    };
    auto join_partition = [&](PartInput& in, uint64_t threads) -> Result<Pairs> {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        Pairs pairs = DV_TRY(reduced_join(as_rows(in.lrows), as_rows(in.rrows), threads, in.lwords, in.rwords));
        in = PartInput();
        if (!mem.charge(pairs.size() * GRACE_OUTPUT_VALUE_BYTES * std::max<uint64_t>(gcols.size(), 1)))
            return fail(EngineError::memory());
        return pairs;
    };
    std::vector<std::optional<Result<Pairs>>> results(GRACE_PARTITIONS);
    std::vector<uint64_t> todo;
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p)
        if (lparts[p]) todo.push_back(p);
    // The partitions go in waves, as many as the workers (GRACE_WAVE_MIN at
    // least): a wave's runs are read, the key words of its partitions that
    // join them gathered in one pass over each side's key column for the
    // whole wave, and its partitions joined. With runs on disk and several
    // workers the runs are read side by side and the partitions joined side
    // by side, one per worker at a time, each on its worker alone but for the
    // last ones: once fewer partitions of the wave are left than workers, the
    // workers that find none left would idle, so each of those partitions'
    // joins runs on its share of them. After a failure no further partition
    // starts.
    constexpr uint64_t GRACE_WAVE_MIN = 4;
    const bool side_by_side = workers > 1 && &io == &native_spill_io();
    const uint64_t wave = std::clamp<uint64_t>(workers, GRACE_WAVE_MIN, GRACE_PARTITIONS);
    std::vector<std::optional<Result<PartInput>>> inputs(GRACE_PARTITIONS);
    bool failed = false;
    // one(i) for i below n, each claimed by the next free worker; after one
    // returns false no further i starts.
    auto each_side_by_side = [&](uint64_t n, auto&& one) {
        std::atomic<uint64_t> next{0};
        std::atomic<bool> bad{false};
        parallel_for(std::min<uint64_t>(workers, n), [&](uint64_t) {
            for (uint64_t i; !bad.load(std::memory_order_relaxed) &&
                             (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
                if (!one(i)) bad.store(true, std::memory_order_relaxed);
        });
    };
    for (uint64_t w0 = 0; w0 < todo.size() && !failed; w0 += wave) {
        const std::span<const uint64_t> parts = std::span(todo).subspan(w0, std::min(wave, todo.size() - w0));
        if (side_by_side && parts.size() > 1) {
            each_side_by_side(parts.size(), [&](uint64_t i) {
                inputs[parts[i]] = read_partition(parts[i]);
                return bool(*inputs[parts[i]]);
            });
        } else {
            for (uint64_t p : parts) {
                inputs[p] = read_partition(p);
                if (!*inputs[p]) break;
            }
        }
        for (uint64_t p : parts) {
            if (inputs[p] && !*inputs[p]) results[p] = fail(std::move(inputs[p]->error()));
            failed = failed || !inputs[p] || !*inputs[p];
        }
        if (failed) break;
        std::vector<uint64_t> worded;
        std::vector<std::span<const uint64_t>> lists[2];
        for (uint64_t p : parts) {
            PartInput& in = **inputs[p];
            if (!joins_words(in.lrows.size(), in.rrows.size())) continue;
            worded.push_back(p);
            lists[0].push_back(as_rows(in.lrows));
            lists[1].push_back(as_rows(in.rrows));
        }
        // A partition alone in its wave reads its own key words on its threads.
        if (worded.size() > 1) {
            std::optional<std::vector<PartKeyWords>> lw =
                wave_key_words(lkeys.prepared[0].source, lists[0], left.rows(), workers, ctx);
            std::optional<std::vector<PartKeyWords>> rw =
                lw ? wave_key_words(rkeys.prepared[0].source, lists[1], right.rows(), workers, ctx) : std::nullopt;
            if (ctx.is_cancelled()) {
                results[worded[0]] = fail(EngineError::cancelled());
                break;
            }
            for (size_t i = 0; lw && rw && i < worded.size(); ++i) {
                PartInput& in = **inputs[worded[i]];
                in.lwords = std::move((*lw)[i]);
                in.rwords = std::move((*rw)[i]);
            }
        }
        if (side_by_side && parts.size() > 1) {
            each_side_by_side(parts.size(), [&](uint64_t i) {
                const uint64_t threads = std::max<uint64_t>(1, workers / std::min(workers, parts.size() - i));
                JoinWorkerCap cap(threads);
                auto& slot = results[parts[i]];
                slot = join_partition(**inputs[parts[i]], threads);
                inputs[parts[i]].reset();
                return bool(*slot);
            });
        } else {
            for (uint64_t p : parts) {
                results[p] = join_partition(**inputs[p], workers);
                inputs[p].reset();
                if (!*results[p]) break;
            }
        }
        for (uint64_t p : parts) failed = failed || !results[p] || !*results[p];
    }
    // The partitions' rows in partition order; the lowest partition's error wins.
    std::vector<Pairs> joined;
    for (uint64_t p : todo) {
        if (!results[p]) continue;
        if (!*results[p]) return fail(std::move(results[p]->error()));
        joined.push_back(std::move(**results[p]));
        results[p].reset();
    }
    if (joined.empty()) {
        dir.finished();
        return shape;
    }
    // The partitions' tables, reload buffers and join outputs are gone but
    // for their row lists, their pages left in the workers' arenas, which
    // the answer's blocks do not take: handed back, they are not resident
    // beside the whole answer. The partitions' flat tables long enough for a
    // slab stay in the large-mapping cache, which cuts the answer's from them.
    release_free_heap();
    large_cache_release_shorter(LARGE_ALIGN_MIN_BYTES);
    // The output gathered in ranges of one partition's rows, cut where the
    // output's 2048-row blocks start (at most GATHER_CHUNK_ROWS rows), so that
    // every block but those beside a partition's end is a whole block in place.
    struct Range {
        uint64_t part, start, end;
    };
    std::vector<Range> ranges;
    uint64_t total = 0;
    for (uint64_t q = 0; q < joined.size(); ++q) {
        const uint64_t n = joined[q].size();
        for (uint64_t a = 0; a < n;) {
            const uint64_t g = total + a;
            const uint64_t step = a == 0 && g % BLOCK_LANES ? BLOCK_LANES - g % BLOCK_LANES
                                                            : GATHER_CHUNK_ROWS - g % GATHER_CHUNK_ROWS;
            const uint64_t b = std::min(n, a + step);
            ranges.push_back({q, a, b});
            a = b;
        }
        total += n;
    }
    // The left columns in one walk each where every partition's left rows
    // ascend; the partitions' left rows go once they are read.
    std::vector<uint8_t> walked(gcols.size(), 0);
    bool walkable = narrow_left;
    for (const Pairs& q : joined) walkable = walkable && std::is_sorted(q.left.begin(), q.left.end());
    for (size_t c = 0; c < gcols.size() && walkable; ++c)
        walked[c] = rest.prepared[c].side == GatherSide::Plain && gathers_ascending_lists(rest.prepared[c].source);
    std::vector<std::vector<CellRef>> walked_blocks;
    bool left_rest = false;
    for (size_t c = 0; c < gcols.size(); ++c)
        left_rest = left_rest || (!walked[c] && rest.prepared[c].side == GatherSide::Plain);
    if (std::find(walked.begin(), walked.end(), 1) != walked.end()) {
        if (spill_step_cancelled(ctx, SpillStep::Output)) return fail(EngineError::cancelled());
        std::vector<std::span<const uint32_t>> lists;
        std::vector<uint64_t> starts;
        for (uint64_t q = 0, at = 0; q < joined.size(); at += joined[q].size(), ++q) {
            lists.push_back(joined[q].left);
            starts.push_back(at);
        }
        walked_blocks = gather_left_in_one_walk(rest.prepared, walked, lists, starts, left.rows(), workers, ctx);
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        if (!left_rest)
            for (Pairs& q : joined) q.left = std::vector<uint32_t>();
    }
    std::vector<std::optional<KernelResult<std::vector<std::vector<CellRef>>>>> blocks(ranges.size());
    {
        // A partition's rows go once its last range is gathered, so the rows
        // of the partitions not yet gathered and the answer so far are held
        // at once, rather than all the rows beside the whole answer.
        std::vector<std::atomic<uint64_t>> left_to_do(joined.size());
        for (const Range& r : ranges) left_to_do[r.part].fetch_add(1, std::memory_order_relaxed);
        std::atomic<uint64_t> next{0};
        auto body = [&](uint64_t) {
            std::vector<uint64_t> lrows, rplain;
            std::vector<OptIndex> rrows;
            for (uint64_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < ranges.size();) {
                if (ctx.is_cancelled()) return;
                Pairs& q = joined[ranges[r].part];
                const uint64_t a = ranges[r].start, m = ranges[r].end - a;
                if (!left_rest) lrows.clear();
                else if (q.left.empty())
                    lrows.assign(q.left_wide.begin() + int64_t(a), q.left_wide.begin() + int64_t(a + m));
                else lrows.assign(q.left.begin() + int64_t(a), q.left.begin() + int64_t(a + m));
                // The right rows as a plain list where every one is present
                // (an inner join's, or a left join's range without a miss).
                bool all_right = true;
                rplain.clear();
                if (!q.right_wide.empty()) {
                    rrows.assign(q.right_wide.begin() + int64_t(a), q.right_wide.begin() + int64_t(a + m));
                    for (uint64_t i = 0; i < m && all_right; ++i) all_right = rrows[i].present & 1;
                    if (all_right)
                        for (const OptIndex& o : rrows) rplain.push_back(o.row);
                } else if (!q.right.empty()) {
                    const uint32_t* rr = q.right.data() + a;
                    for (uint64_t i = 0; i < m && all_right; ++i) all_right = rr[i] != NO_RIGHT_ROW;
                    if (all_right) {
                        rplain.assign(rr, rr + m);
                    } else {
                        rrows.resize(m);
                        for (uint64_t i = 0; i < m; ++i)
                            rrows[i] = rr[i] == NO_RIGHT_ROW ? OptIndex{0, 0} : OptIndex{1, uint64_t(rr[i])};
                    }
                }
                const std::span<const OptIndex> missing = all_right ? std::span<const OptIndex>() : rrows;
                blocks[r] = gather_range_in_row_order(rest.prepared, walked, lrows, rplain, missing);
                if (left_to_do[ranges[r].part].fetch_sub(1, std::memory_order_acq_rel) == 1) q = Pairs();
            }
        };
        if (workers > 1 && ranges.size() > 1) parallel_for(std::min<uint64_t>(workers, ranges.size()), body);
        else body(0);
    }
    joined = {};
    // One output column assembled at a time, the flag read before each.
    JoinOutput out;
    out.columns.reserve(gcols.size());
    for (size_t c = 0; c < gcols.size(); ++c) {
        if (spill_step_cancelled(ctx, SpillStep::Output)) return fail(EngineError::cancelled());
        std::vector<CellRef> column;
        bool nulls = false;
        for (auto& r : blocks) {
            if (!r) return fail(EngineError::cancelled());
            if (!*r) return std::unexpected(r->error().to_engine());
            if (!walked[c])
                for (CellRef& b : (**r)[c]) column.push_back(std::move(b));
        }
        if (walked[c]) column = std::move(walked_blocks[c]);
        for (const CellRef& b : column) nulls = nulls || (b->attrs & attrs::HAS_NULLS);
        if (total == 0) out.columns.push_back(shape.columns[c]);
        else if (column.size() == 1) out.columns.push_back(std::move(column[0]));
        else out.columns.push_back(directory_cell(rest.prepared[c].source.kind(), std::move(column), total, nulls));
    }
    out.names = std::move(shape.names);
    dir.finished();
    return out;
}

}  // namespace dravik
