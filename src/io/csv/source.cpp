// The CSV source: a line-feed count at construction marks where every 2048th
// record ends; a morsel's load parses that byte range, in place in the file's
// mapping (or read into a buffer when there is none). The file stays open for
// the source's life and is checked for changes after every morsel, so
// truncating it under a running scan ends the query with an error.
#include "io/csv/source.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>

#include "exec/parallel.h"
#include "kernels/table.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Bytes read per call while line feeds are counted: a read this small is
// still in the core's cache when it is counted, where a 1 MiB one was fetched
// again from the shared cache.
constexpr uint64_t COUNT_READ_BYTES = 131072;

struct LineFeedScan {
    uint64_t count = 0;
    // The offset just past the line feed the scan stopped at, when it did.
    std::optional<uint64_t> stopped_after;
};

// Bit i set when byte i of the 64 at s is a line feed.
inline uint64_t feed_bits(const uint8_t* s) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i* p = reinterpret_cast<const __m128i*>(s);
    return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), lf)))) |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), lf)))) << 16 |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), lf)))) << 32 |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), lf)))) << 48;
}

struct FeedRun {
    uint64_t bytes, count;
};

// The whole 64-byte strides of d[0, len) passed while their line feeds stay
// below `room`, and those line feeds; the stride that would reach it is not
// passed. Compiled for the baseline and for AVX2 (whose copy counts bits with
// the popcount instruction, which the baseline lacks).
struct FeedCountBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* d, uint64_t len, uint64_t room, FeedRun* out) {
        uint64_t i = 0, c = 0;
        for (; i + 64 <= len; i += 64) {
            const uint64_t k = uint64_t(std::popcount(feed_bits(d + i)));
            if (k && c + k >= room) break;
            c += k;
        }
        *out = FeedRun{i, c};
    }
};

// Counts the line feeds of [start, end). The offset just past every
// `every`-th one (counted from `first_count`) is appended to `marks`. With
// `stop_at` the scan ends at that line feed, unless it is the last byte of the
// range (then the range runs out and the caller's end-of-input rules decide
// what the last line is).
Result<LineFeedScan> count_line_feeds(const CsvInput& in, uint64_t start, uint64_t end,
                                      std::optional<uint64_t> stop_at, std::vector<uint64_t>& marks,
                                      uint64_t first_count = 0, uint64_t every = BLOCK_LANES) {
    LineFeedScan scan;
    scan.count = first_count;
    // A mapped input is counted in place; any other is read a piece at a
    // time into a buffer.
    const uint8_t* const in_place = in.bytes();
    CsvBuffer buf;
    if (!in_place) buf.reserve(COUNT_READ_BYTES, 0);
    const uint64_t no_stop = ~uint64_t(0);
    auto next_event = [&] { return std::min((scan.count / every + 1) * every, stop_at.value_or(no_stop)); };
    uint64_t event = next_event();
    // One line feed at absolute offset q; true when the scan stops there.
    auto hit = [&](uint64_t q) {
        ++scan.count;
        if (scan.count % every == 0) marks.push_back(q + 1);
        if (stop_at && scan.count == *stop_at && q + 1 < end) {
            scan.stopped_after = q + 1;
            return true;
        }
        event = next_event();
        return false;
    };
    for (uint64_t pos = start; pos < end;) {
        const uint64_t len = std::min(COUNT_READ_BYTES, end - pos);
        const uint8_t* d = in_place ? in_place + pos : buf.data();
        if (!in_place) DV_TRY_VOID(in.read_at(pos, len, buf.data()));
        uint64_t i = 0;
        while (i + 64 <= len) {
            // Strides counted whole up to the one holding the next event,
            // whose line feeds are then taken one at a time.
            FeedRun run;
            run_narrow<FeedCountBody>(d + i, len - i, event > scan.count ? event - scan.count : 0, &run);
            scan.count += run.count;
            i += run.bytes;
            if (i + 64 > len) break;
            for (uint64_t m = feed_bits(d + i); m; m &= m - 1)
                if (hit(pos + i + uint64_t(__builtin_ctzll(m)))) return scan;
            i += 64;
        }
        for (; i < len; ++i)
            if (d[i] == '\n' && hit(pos + i)) return scan;
        pos += len;
    }
    return scan;
}

// Line feeds sampled while a part of a parallel count is counted: the offset
// just past every SAMPLE_FEEDS-th of the part's own, from which any of its
// line feeds is found again within SAMPLE_FEEDS lines.
constexpr uint64_t SAMPLE_FEEDS = 64;

// The offset just past the n-th line feed (n >= 1) at or after `from`, before
// `end`. The count found it there, so an input without it has changed.
Result<uint64_t> past_nth_feed(const CsvInput& in, uint64_t from, uint64_t end, uint64_t n) {
    constexpr uint64_t PIECE = 4096;
    uint8_t buf[PIECE];
    const uint8_t* const in_place = in.bytes();
    for (uint64_t pos = from; pos < end;) {
        const uint64_t len = std::min(PIECE, end - pos);
        const uint8_t* d = in_place ? in_place + pos : buf;
        if (!in_place) DV_TRY_VOID(in.read_at(pos, len, buf));
        for (uint64_t i = find_line_feed(d, 0, len); i < len; i = find_line_feed(d, i + 1, len))
            if (--n == 0) return pos + i + 1;
        pos += len;
    }
    return fail(in.changed());
}

// The whole-range count of count_line_feeds (no stop) on up to `workers`
// threads, the file read once: each byte range is counted with a sample of
// its line feeds, and each BLOCK_LANES-th line feed of the whole is then found
// from the sample before it.
Result<LineFeedScan> count_line_feeds_parallel(const CsvInput& in, uint64_t start, uint64_t end, uint64_t workers,
                                               std::vector<uint64_t>& marks) {
    const uint64_t parts = std::min<uint64_t>(workers * CSV_CHUNKS_PER_WORKER, (end - start) / CSV_CHUNK_BYTES);
    if (workers < 2 || parts < 2) return count_line_feeds(in, start, end, std::nullopt, marks);
    struct Range {
        uint64_t start, end;
    };
    std::vector<Range> ranges;
    const uint64_t step = (end - start) / parts;
    for (uint64_t k = 0; k < parts; ++k) ranges.push_back(Range{start + k * step, k + 1 == parts ? end : start + (k + 1) * step});
    struct Counted {
        Range range;
        uint64_t count = 0, first_count = 0;
        std::vector<uint64_t> samples;
    };
    auto counted = DV_TRY(scoped_map(ranges, workers, [&in](Range r) -> Result<Counted> {
        Counted c;
        c.range = r;
        c.count = DV_TRY(count_line_feeds(in, r.start, r.end, std::nullopt, c.samples, 0, SAMPLE_FEEDS)).count;
        return c;
    }));
    uint64_t total = 0;
    for (auto& c : counted) c.first_count = total, total += c.count;
    auto part_marks = DV_TRY(scoped_map(std::move(counted), workers, [&in](const Counted& c) -> Result<std::vector<uint64_t>> {
        std::vector<uint64_t> m;
        // The part's line feeds that are the whole's BLOCK_LANES-th, by
        // their number within the part (from 1).
        for (uint64_t own = BLOCK_LANES - c.first_count % BLOCK_LANES; own <= c.count; own += BLOCK_LANES) {
            const uint64_t sampled = own / SAMPLE_FEEDS, rest = own % SAMPLE_FEEDS;
            if (rest == 0) {
                m.push_back(c.samples[sampled - 1]);
                continue;
            }
            const uint64_t from = sampled ? c.samples[sampled - 1] : c.range.start;
            m.push_back(DV_TRY(past_nth_feed(in, from, c.range.end, rest)));
        }
        return m;
    }));
    for (const auto& m : part_marks) marks.insert(marks.end(), m.begin(), m.end());
    LineFeedScan scan;
    scan.count = total;
    return scan;
}

// Whether the last line of the non-empty range [start, end) is empty once its
// line feed and one carriage return are dropped: such a line is no record.
Result<bool> last_line_empty(const CsvInput& in, uint64_t start, uint64_t end) {
    uint8_t tail[3] = {};
    const uint64_t from = end - std::min<uint64_t>(3, end - start);
    DV_TRY_VOID(in.read_at(from, end - from, tail + (3 - (end - from))));
    auto at = [&](uint64_t off) -> int { return off < start ? -1 : tail[off - end + 3]; };
    uint64_t q = end - 1;  // last byte
    if (at(q) == '\n') {
        if (q == start || at(q - 1) == '\n') return true;
        return at(q - 1) == '\r' && (q - 1 == start || at(q - 2) == '\n');
    }
    return at(q) == '\r' && (q == start || at(q - 1) == '\n');
}

}  // namespace

Result<std::unique_ptr<CsvSource>> csv_source_from_input(std::unique_ptr<CsvInput> input, const CsvOptions& options,
                                                         const Schema& schema,
                                                         const std::vector<std::string>& columns,
                                                         std::optional<uint64_t> limit) {
    auto src = DV_TRY_READ(*input, csv_source_build(*input, options, schema, columns, limit));
    src->input_ = std::move(input);
    return src;
}

Result<std::unique_ptr<CsvSource>> csv_source_build(const CsvInput& in, const CsvOptions& options,
                                                    const Schema& schema, const std::vector<std::string>& columns,
                                                    std::optional<uint64_t> limit) {
    if (in.size() == 0) return fail(EngineError::csv("empty file", 0));
    const CsvDataStart data = DV_TRY(csv_data_start(in, options, schema.size()));
    auto src = std::unique_ptr<CsvSource>(new CsvSource());
    // Each schema column is parsed once, however often it is requested.
    src->column_map_.assign(schema.size(), CSV_NOT_SELECTED);
    for (const auto& name : columns) {
        auto pos = schema.index_of(name);
        if (!pos) return fail(EngineError::type());
        if (src->column_map_[*pos] == CSV_NOT_SELECTED) {
            src->column_map_[*pos] = src->projection_.size();
            src->projection_.push_back(*pos);
        }
        src->outputs_.push_back(src->column_map_[*pos]);
        src->kinds_.push_back(schema.entries[*pos].kind);
    }
    // Builders of every requested kind can be made (Type for a table column).
    (void)DV_TRY(CsvRecordParser::create(options.delimiter, schema, src->projection_, src->column_map_));

    const uint64_t start = data.offset, end = in.size();
    std::vector<uint64_t> marks;
    uint64_t records = 0, data_end = end;
    if (limit && *limit == 0) {
        src->reached_end_ = start >= end;
    } else {
        LineFeedScan scan =
            limit ? DV_TRY(count_line_feeds(in, start, end, limit, marks))
                  : DV_TRY(count_line_feeds_parallel(in, start, end, effective_worker_count(host_resources()), marks));
        if (scan.stopped_after) {
            records = *limit;
            data_end = *scan.stopped_after;
            src->reached_end_ = false;
        } else if (start < end) {
            bool ends_in_lf = false;
            uint8_t lastb = 0;
            DV_TRY_VOID(in.read_at(end - 1, 1, &lastb));
            ends_in_lf = lastb == '\n';
            const uint64_t lines = scan.count + (ends_in_lf ? 0 : 1);
            records = lines - (DV_TRY(last_line_empty(in, start, end)) ? 1 : 0);
        }
    }
    DV_TRY_VOID(in.check_unchanged());
    const uint64_t morsels = (records + BLOCK_LANES - 1) / BLOCK_LANES;
    src->offsets_.push_back(start);
    for (uint64_t m : marks) src->offsets_.push_back(m);
    src->offsets_.resize(std::min<uint64_t>(src->offsets_.size(), morsels + 1));
    while (src->offsets_.size() < morsels + 1) src->offsets_.push_back(data_end);
    src->rows_ = records;
    src->first_line_ = data.first_line;
    src->options_ = options;
    src->schema_ = schema;
    return src;
}

Result<std::unique_ptr<CsvSource>> csv_source_new(std::string_view path, const CsvOptions& options,
                                                  const Schema& schema, const std::vector<std::string>& columns,
                                                  std::optional<uint64_t> limit) {
    auto file = std::make_unique<CsvFile>(DV_TRY(CsvFile::open(path)));
    return csv_source_from_input(std::move(file), options, schema, columns, limit);
}

Result<Block> CsvSource::load_morsel(uint64_t i) {
    if (i >= morsel_count())
        stop_index(morsel_count(), i);
    const uint64_t a = offsets_[i], b = offsets_[i + 1];
    DV_ASSERT(a <= b && b <= input_->size());
    // A mapped input is parsed in place, any other from a copy of the range.
    const uint8_t* d = input_->bytes();
    CsvBuffer buf;
    if (d) {
        d += a;
    } else {
        buf.reserve(std::max<uint64_t>(b - a, 1), 0);
        DV_TRY_VOID(input_->read_at(a, b - a, buf.data()));
        d = buf.data();
    }
    const bool is_last = reached_end_ && i + 1 == morsel_count();
    auto cells = DV_TRY_READ(*input_, parse_csv_chunk(Bytes(d, b - a), is_last, i * BLOCK_LANES + first_line_,
                                        options_.delimiter, schema_, projection_, column_map_));
    DV_TRY_VOID(input_->check_unchanged());
    const uint64_t rows = std::min<uint64_t>(rows_ - i * BLOCK_LANES, BLOCK_LANES);
    for (const auto& c : cells)
        if (c->lanes != rows) return fail(input_->changed());
    std::vector<CellRef> out;
    out.reserve(outputs_.size());
    for (uint64_t k : outputs_) out.push_back(cells[k]);
    Block block = block_of_cells(out);
    block.rows = rows;
    return block;
}

Result<CellRef> materialize_csv_scan(const SourceKind::Csv& csv, const std::vector<std::string>& columns) {
    std::vector<uint64_t> wanted;
    for (const auto& name : columns) {
        auto pos = csv.schema.index_of(name);
        if (!pos) return fail(EngineError::type());
        wanted.push_back(*pos);
    }
    CellRef table = DV_TRY(read_csv(csv.path, csv.options, csv.schema, wanted, csv.limit));
    // read_csv gives the distinct columns in schema order; put them in the
    // requested order.
    std::vector<uint64_t> sorted = wanted;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<CellRef> have = table_columns_range(table.get(), 0, sorted.size());
    std::vector<CellRef> out;
    for (uint64_t w : wanted) out.push_back(have[uint64_t(std::lower_bound(sorted.begin(), sorted.end(), w) - sorted.begin())]);
    return DV_TRY_K(table_from_columns(columns, std::move(out)));
}

Result<std::unique_ptr<Source>> csv_scan_source(const SourceKind::Csv& csv, const std::vector<std::string>& columns) {
    return DV_TRY(csv_source_new(csv.path, csv.options, csv.schema, columns, csv.limit));
}

}  // namespace dravik
