// The whole-file CSV reader: the header check, then the records serially, up
// to a row limit, or in parallel chunks of neighbouring lines on scoped
// threads. A failing chunk is never reported: the serial pass runs again from
// the first record and reports the first bad record with its line.
#include <algorithm>

#include "exec/parallel.h"
#include "io/native/storage.h"
#include "io/csv/csv.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Bytes asked of the input per read while a chunk boundary is searched.
constexpr uint64_t BOUNDARY_READ_BYTES = 65536;

// The records of [start, end) into the parser, numbered from first_line; with
// is_last an empty last line is no record; at most `limit` records.
Result<void> parse_stream(const CsvInput& in, uint64_t start, uint64_t end, bool is_last, uint64_t first_line,
                          std::optional<uint64_t> limit, CsvRecordParser& p, uint64_t read_bytes) {
    CsvLineStream lines(in, start, end, read_bytes);
    uint64_t line_no = first_line, records = 0;
    for (;;) {
        // Tested before the next line is taken, so a limit of 0 ends the loop before the stream
        // has read a byte.
        if (limit && records >= *limit) break;
        bool last = false;
        auto line = DV_TRY(lines.next(last));
        if (!line) break;
        // The range "a\n\n" gives the line "a" and then an empty line with last set, which ends
        // the loop here. In a chunk that does not end the input, the same empty line goes to the
        // parser like any other.
        if (is_last && last && line->empty()) break;
        DV_TRY_VOID(p.record(*line, line_no));
        ++line_no, ++records;
    }
    return {};
}

// Offset of the first line feed at or after `from`, or none.
Result<std::optional<uint64_t>> next_line_feed_at(const CsvInput& in, uint64_t from, CsvBuffer& buf) {
    const uint64_t size = in.size();
    // Keeps no old bytes, since each read below starts at the front of the buffer. A caller that
    // passes the same buffer again finds it large enough and allocates nothing.
    buf.reserve(BOUNDARY_READ_BYTES, 0);
    while (from < size) {
        // Cut to what is left: read_at answers a range past the input's size with the error of a
        // changed input.
        uint64_t n = std::min(BOUNDARY_READ_BYTES, size - from);
        DV_TRY_VOID(in.read_at(from, n, buf.data()));
        uint64_t p = find_line_feed(buf.data(), 0, n);
        // The search returns n when the block has no line feed, so p is an offset in the block
        // only below n.
        if (p < n) return std::optional<uint64_t>(from + p);
        from += n;
    }
    return std::optional<uint64_t>();
}

struct Chunk {
    uint64_t start;  // input offsets
    uint64_t end;
    // Set for the chunk that ends the input; only there is an empty last line dropped.
    bool is_last;
};

// Cuts the data into chunks that begin just after a line feed. Bounds are counted from data_start.
// With n = 1000 and c = 3, q is 333 and the targets are 333 and 666: a line feed found at 340
// makes the bound 341, one found at 700 makes 701, and the chunks are [0, 341), [341, 701) and
// [701, 1000). Lines are split without regard to quotes, so each line feed is a valid place to
// cut.
Result<std::vector<Chunk>> plan_chunks(const CsvInput& in, uint64_t data_start, uint64_t workers,
                                       const CsvReadTuning& tuning) {
    const uint64_t n = in.size() - data_start;
    // The inner maximum keeps a chunk_bytes of 0 from dividing by zero.
    uint64_t c = std::min(n / std::max<uint64_t>(tuning.chunk_bytes, 1), CSV_CHUNKS_PER_WORKER * workers);
    c = std::max<uint64_t>(c, 2);
    const uint64_t q = n / c;
    std::vector<uint64_t> bounds{0};
    CsvBuffer buf;
    for (uint64_t g = 1; g < c; ++g) {
        uint64_t t = g * q;
        // A line longer than q can carry the last bound past this target; searching from it would
        // give a bound out of order or a repeated one.
        if (t <= bounds.back()) continue;
        if (t == n) break;
        auto lf = DV_TRY(next_line_feed_at(in, data_start + t, buf));
        // The rest is one unfinished line, so it stays with the chunk that holds its start.
        if (!lf) break;
        uint64_t cand = *lf + 1 - data_start;
        // The line feed found is the input's last byte; a bound behind it would add an empty
        // chunk.
        if (cand >= n) break;
        bounds.push_back(cand);
    }
    bounds.push_back(n);
    std::vector<Chunk> chunks;
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        chunks.push_back(Chunk{data_start + bounds[i], data_start + bounds[i + 1], i + 2 == bounds.size()});
    return chunks;
}

// Shared by the threads that parse chunks, and read-only to them. It borrows the input, the schema
// and both spans, which read_csv_body keeps alive until the threads are done.
struct ChunkCtx {
    const CsvInput* in;
    uint8_t delimiter;
    const Schema* schema;
    std::span<const uint64_t> selected;
    std::span<const uint64_t> column_map;
    uint64_t read_bytes;
};

// Parses one chunk into a cell per selected column, column-wise if the chunk allows it and
// otherwise record by record.
Result<std::vector<CellRef>> parse_chunk(const ChunkCtx& ctx, Chunk ch) {
    auto columns = DV_TRY(parse_csv_columns_stream(*ctx.in, ch.start, ch.end, ch.is_last, ctx.delimiter, *ctx.schema,
                                                   ctx.selected, ctx.column_map, ctx.read_bytes));
    if (columns) return std::move(*columns);
    CsvRecordParser p = DV_TRY(CsvRecordParser::create(ctx.delimiter, *ctx.schema, ctx.selected, ctx.column_map));
    // A chunk does not know how many lines come before it, so its records are numbered from 0. The
    // numbers reach no one: read_parallel drops the error along with its text.
    DV_TRY_VOID(parse_stream(*ctx.in, ch.start, ch.end, ch.is_last, 0, std::nullopt, p, ctx.read_bytes));
    return std::move(p).finish();
}

// The parallel path; nothing when any chunk (or a join) fails.
std::optional<std::vector<CellRef>> read_parallel(const ChunkCtx& ctx, uint64_t data_start, uint64_t workers,
                                                  const CsvReadTuning& tuning) {
    auto chunks = plan_chunks(*ctx.in, data_start, workers, tuning);
    if (!chunks) return std::nullopt;
    const uint64_t threads = tuning.chunks_inline ? 1 : std::min<uint64_t>(chunks->size(), workers);
    // The join below relies on the parts coming back in chunk order, as that is what keeps the
    // records in input order.
    auto parts = scoped_map(std::move(*chunks), threads, ctx, parse_chunk);
    if (!parts) return std::nullopt;
    std::vector<CellRef> out;
    for (uint64_t col = 0; col < ctx.selected.size(); ++col) {
        std::vector<CellRef> pieces;
        pieces.reserve(parts->size());
        for (auto& part : *parts) pieces.push_back(std::move(part[col]));
        auto joined = kernels::concat(std::move(pieces));
        if (!joined) return std::nullopt;
        out.push_back(std::move(*joined));
    }
    return out;
}

// A tuning value of 0 workers stands for the host's effective count.
uint64_t worker_count(const CsvReadTuning& tuning) {
    return tuning.workers ? tuning.workers : effective_worker_count(host_resources());
}

}  // namespace

Result<CsvDataStart> csv_data_start(const CsvInput& in, const CsvOptions& options, uint64_t columns) {
    if (!options.has_header) return CsvDataStart{0, 1};
    CsvLineStream lines(in, 0, in.size(), BOUNDARY_READ_BYTES);
    bool last = false;
    auto header = DV_TRY(lines.next(last));
    CsvFieldList fields;
    fields.set_limit(columns);
    // An input without any line counts as an empty header line here.
    DV_TRY_VOID(next_csv_field(header.value_or(Bytes()), options.delimiter, 1, fields));
    if (fields.size() != columns)
        return fail(EngineError::csv(
            "expected " + std::to_string(columns) + " fields, found " + std::to_string(fields.size()), 1));
    return CsvDataStart{lines.offset(), 2};
}

// Encodes a plain cell directly and a directory block by block. A null result of
// encode_cell_for_storage means the cell is kept as it is, so the caller may get its own column
// back.
CellRef encode_column_for_storage(CellRef column, uint64_t threads) {
    if (column->enc() != Encoding::Directory) {
        CellRef enc = encode_cell_for_storage(column.get());
        return enc ? enc : column;
    }
    std::span<Cell* const> blocks = column->children();
    const uint64_t n = blocks.size();
    std::vector<uint64_t> items(n);
    for (uint64_t i = 0; i < n; ++i) items[i] = i;
    // One thread per block at most: 3 blocks with 8 threads use 3, a single block uses 1.
    std::vector<CellRef> fresh = scoped_map(std::move(items), n >= 2 && threads >= 2 ? std::min(n, threads) : 1,
                                            [&](uint64_t i) { return encode_cell_for_storage(blocks[i]); });
    bool changed = false;
    for (const auto& f : fresh) changed |= bool(f);
    if (!changed) return column;
    std::vector<CellRef> children;
    children.reserve(n);
    // Blocks without a new encoding are shared with the old directory through a new reference, so
    // fresh and old blocks may stand side by side.
    for (uint64_t i = 0; i < n; ++i) children.push_back(fresh[i] ? std::move(fresh[i]) : CellRef::retain(blocks[i]));
    return directory_cell(column->kind_enum(), std::move(children), column->lanes, column->has(attrs::HAS_NULLS));
}

namespace {

Result<CellRef> read_csv_body(const CsvInput& in, const CsvOptions& options, const Schema& schema,
                              std::vector<uint64_t> selected, std::optional<uint64_t> limit,
                              const CsvReadTuning& tuning) {
    if (in.size() == 0) return fail(EngineError::csv("empty file", 0));
    // A selection of {3, 1, 3} becomes {1, 3}: duplicates give one column, and the result follows
    // schema order, not the caller's. Sorting also puts the largest index last, so one comparison
    // below checks the whole selection.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (!selected.empty() && selected.back() >= schema.size()) return fail(EngineError::shape());
    const std::vector<uint64_t> column_map = csv_column_map(schema.size(), selected);
    // Created before the header is read, so a column kind that has no builder is refused ahead of
    // any header error. It goes unused when a faster path succeeds.
    CsvRecordParser serial = DV_TRY(CsvRecordParser::create(options.delimiter, schema, selected, column_map));
    const CsvDataStart data = DV_TRY(csv_data_start(in, options, schema.size()));
    const uint64_t n = in.size() - data.offset;
    const uint64_t workers = worker_count(tuning);

    std::optional<std::vector<CellRef>> columns;
    // A limit needs the records counted in order, which chunks cannot do. An empty selection also
    // takes the serial pass, which still splits each line and checks its field count.
    if (!limit && !selected.empty() && n >= tuning.parallel_min_bytes && workers >= 2) {
        ChunkCtx ctx{&in, options.delimiter, &schema, selected, column_map, tuning.read_bytes};
        columns = read_parallel(ctx, data.offset, workers, tuning);
    } else if (!limit && !selected.empty()) {
        // Column-wise first; a range it declines is read again record by
        // record, which numbers any error.
        columns = DV_TRY(parse_csv_columns_stream(in, data.offset, in.size(), true, options.delimiter, schema,
                                                  selected, column_map, tuning.read_bytes));
    }
    // Starts over from data.offset; nothing of a failed attempt is kept.
    if (!columns) {
        DV_TRY_VOID(parse_stream(in, data.offset, in.size(), true, data.first_line, limit, serial,
                                 tuning.read_bytes));
        columns = DV_TRY(std::move(serial).finish());
    }
    // Must come after the last read of the input and before the table is built, since the columns
    // could otherwise mix two states of the file.
    DV_TRY_VOID(in.check_unchanged());

    std::vector<std::string> names;
    for (uint64_t s : selected) names.push_back(schema.entries[s].name);
    // At least a column per worker: the columns are spread over the workers
    // (threads started per column would cost more than a short column's
    // encoding); fewer columns spread their blocks instead.
    const uint64_t encoders = effective_worker_count(host_resources());
    if (columns->size() >= 2 && columns->size() >= encoders)
        *columns = scoped_map(std::move(*columns), encoders,
                              [](CellRef c) { return encode_column_for_storage(std::move(c), 1); });
    else
        for (auto& c : *columns) c = encode_column_for_storage(std::move(c), encoders);
    return DV_TRY_K(table_from_columns(names, std::move(*columns)));
}

}  // namespace

Result<CellRef> read_csv_input(const CsvInput& in, const CsvOptions& options, const Schema& schema,
                               std::vector<uint64_t> selected, std::optional<uint64_t> limit,
                               const CsvReadTuning& tuning) {
    return DV_TRY_READ(in, read_csv_body(in, options, schema, std::move(selected), limit, tuning));
}

Result<CellRef> read_csv(std::string_view path, const CsvOptions& options, const Schema& schema,
                         std::vector<uint64_t> selected, std::optional<uint64_t> limit, const CsvReadTuning& tuning) {
    // Has to outlive the read, which borrows it: its destructor unmaps the bytes being parsed.
    CsvFile file = DV_TRY(CsvFile::open(path));
    return read_csv_input(file, options, schema, std::move(selected), limit, tuning);
}

}  // namespace dravik
