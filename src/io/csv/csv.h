// CSV files: the byte inputs (a file mapped or read by positioned reads, or memory), the
// line and field tokenizer, typed column builders over records, the whole-file
// reader, schema inference and the writer. The pipeline's CSV source
// (io/csv/source.h) and the plan's CSV scan build on these.
//
// A file is read in place through a read-only mapping where one can be
// guarded (else with pread into buffers owned by the reader); a file that
// shrinks, grows or is rewritten while it is read fails with Io "{path}
// changed while it was read", never with a fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/utf8.h"
#include "blocks/kinds.h"
#include "builder/builder.h"
#include "plan/plan.h"
#include "plan/schema.h"

namespace dravik {

using Bytes = std::span<const uint8_t>;

inline constexpr uint64_t CSV_PARALLEL_MIN_BYTES = 4194304;
inline constexpr uint64_t CSV_CHUNK_BYTES = 1048576;
inline constexpr uint64_t CSV_CHUNKS_PER_WORKER = 4;
// Bytes asked of the input per read while lines are streamed.
inline constexpr uint64_t CSV_READ_BYTES = 1048576;
// The marker of an unselected column in a column map.
inline constexpr uint64_t CSV_NOT_SELECTED = ~uint64_t(0);
// A record parser with at least this many selected columns holds its first
// CSV_HELD_RECORDS records before it makes any builder.
inline constexpr uint64_t CSV_HOLD_MIN_COLUMNS = 64;
inline constexpr uint64_t CSV_HELD_RECORDS = 256;

// ---- inputs ---------------------------------------------------------------------

// Where CSV bytes come from: a file, or memory (tests and fuzzing).
class CsvInput {
public:
    virtual ~CsvInput() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly len bytes at offset into dst; anything less is an error.
    virtual Result<void> read_at(uint64_t offset, uint64_t len, uint8_t* dst) const = 0;
    // Fails when the input is no longer what it was when it was opened.
    virtual Result<void> check_unchanged() const = 0;
    // The error of an input found changed.
    virtual EngineError changed() const = 0;
    // All size() bytes in place, when the input has them so; null when they
    // can only be read with read_at. Bytes read here are only trusted once
    // check_unchanged has passed after the read.
    virtual const uint8_t* bytes() const { return nullptr; }
};

// A regular file, mapped read-only when a guard slot is free (else read with
// positioned reads). Its size, modification and change times are taken at
// open; a short read or a later stat that differs is the Io error "{path}
// changed while it was read". A page of the mapping that the file no longer
// covers reads as zeros instead of raising SIGBUS (the bus-error guard puts a
// zero page there and marks the mapping), and a marked mapping fails
// check_unchanged with the same error.
class CsvFile final : public CsvInput {
public:
    // Io on a path holding a NUL byte, or when open or fstat fails.
    static Result<CsvFile> open(std::string_view path);
    CsvFile(CsvFile&& o) noexcept;
    CsvFile& operator=(CsvFile&&) = delete;
    CsvFile(const CsvFile&) = delete;
    ~CsvFile() override;

    uint64_t size() const override { return size_; }
    Result<void> read_at(uint64_t offset, uint64_t len, uint8_t* dst) const override;
    Result<void> check_unchanged() const override;
    EngineError changed() const override;
    const uint8_t* bytes() const override { return map_; }
    const std::string& path() const { return path_; }

private:
    CsvFile() = default;
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    int64_t mtime_s_ = 0, mtime_ns_ = 0, ctime_s_ = 0, ctime_ns_ = 0;
    uint64_t ino_ = 0, dev_ = 0;
    // The mapping of all size_ bytes and its guard slot, when mapped.
    const uint8_t* map_ = nullptr;
    int guard_slot_ = -1;
};

// A failure found while an input was read; when the input changed meanwhile,
// the change is reported instead (the bytes that failed may be its artefact).
EngineError csv_read_failure(const CsvInput& in, EngineError e);
// DV_TRY for reads of a CsvInput `in`, through csv_read_failure.
#define DV_TRY_READ(in, expr)                                                     \
    ({                                                                            \
        auto&& dv_try_r_ = (expr);                                                \
        if (!dv_try_r_) [[unlikely]]                                              \
            return std::unexpected(csv_read_failure((in), std::move(dv_try_r_).error())); \
        std::move(*dv_try_r_);                                                    \
    })

// Bytes held in memory (borrowed), never changing.
class CsvMemory final : public CsvInput {
public:
    explicit CsvMemory(Bytes bytes) : bytes_(bytes) {}
    explicit CsvMemory(std::string_view text)
        : bytes_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
    uint64_t size() const override { return bytes_.size(); }
    Result<void> read_at(uint64_t offset, uint64_t len, uint8_t* dst) const override;
    Result<void> check_unchanged() const override { return {}; }
    EngineError changed() const override { return EngineError::io_msg("memory input changed while it was read"); }
    const uint8_t* bytes() const override { return bytes_.data(); }

private:
    Bytes bytes_;
};

// A growable byte buffer from the block pool.
class CsvBuffer {
public:
    CsvBuffer() = default;
    CsvBuffer(CsvBuffer&& o) noexcept;
    CsvBuffer& operator=(CsvBuffer&& o) noexcept;
    CsvBuffer(const CsvBuffer&) = delete;
    ~CsvBuffer();
    // Makes room for at least n bytes, keeping the first `keep` bytes.
    void reserve(uint64_t n, uint64_t keep);
    uint8_t* data() const { return p_; }
    uint64_t capacity() const { return cap_; }

private:
    uint8_t* p_ = nullptr;
    uint64_t cap_ = 0;
};

// Index of the first line feed in [from, to) of data, or `to` when none.
uint64_t find_line_feed(const uint8_t* data, uint64_t from, uint64_t to);

// Lines of a byte range [start, end) of an input, streamed through a buffer of
// its own. The line rules are those of next_csv_line: one carriage return
// before the line feed (or at the very end) is dropped. A line stays valid
// until the next call.
class CsvLineStream {
public:
    CsvLineStream(const CsvInput& in, uint64_t start, uint64_t end, uint64_t read_bytes = CSV_READ_BYTES);
    // The next line, or nothing at the end of the range. `last` is set when the
    // line is the range's last one (nothing follows its line feed, or it has none).
    Result<std::optional<Bytes>> next(bool& last);
    // Input offset of the first byte not yet returned.
    uint64_t offset() const { return base_ + cur_; }

private:
    Result<bool> refill();
    const CsvInput& in_;
    uint64_t next_read_;  // input offset of the next read
    uint64_t end_;
    uint64_t read_bytes_;
    CsvBuffer buf_;
    uint64_t base_ = 0;    // input offset of buffer byte 0
    uint64_t cur_ = 0;     // buffer index of the next line
    uint64_t filled_ = 0;  // buffer bytes holding data
    bool done_ = false;
};

// ---- lines and fields -------------------------------------------------------------

struct CsvField {
    bool quoted = false;
    bool escaped = false;
    const uint8_t* text = nullptr;
    uint64_t length = 0;
};

// The fields of one line, reused from line to line: once it has grown, a line
// costs no allocation. With a limit (a record's expected width) at most that
// many fields are kept and the rest of a longer line is only counted, so a
// line of millions of fields costs no more than a well-formed one.
class CsvFieldList {
public:
    // Every field found on the line, kept or only counted.
    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Field i of the kept ones: i < size() and i < the limit.
    const CsvField& operator[](uint64_t i) const { return buf_[i]; }
    void clear() { count_ = 0; }
    void set_limit(uint64_t limit) { limit_ = limit; }
    uint64_t kept_capacity() const { return buf_.size(); }
    void push(CsvField f) {
        if (count_ == buf_.size() && count_ < limit_) [[unlikely]]
            buf_.resize(std::min<uint64_t>(buf_.empty() ? 16 : buf_.size() * 2, limit_));
        if (count_ < limit_) buf_[count_] = f;
        ++count_;
    }

private:
    std::vector<CsvField> buf_;
    uint64_t count_ = 0;
    uint64_t limit_ = ~uint64_t(0);
};

struct CsvLines {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;
    bool yielded = false;
    bool skip_final_empty = false;
};

// The next line of the range without its line feed and one carriage return
// before it, or nothing at the end.
std::optional<Bytes> next_csv_line(CsvLines& s);
// Splits one whole line into all its fields (the list is emptied first).
Result<void> next_csv_field(Bytes line, uint8_t delimiter, uint64_t line_no, CsvFieldList& fields);
// The field's text, checked as UTF-8: a view of the line, or of `scratch` when
// doubled quotes had to be reduced.
Result<std::string_view> csv_field_string(const CsvField& f, uint64_t line_no, std::string& scratch);

// ---- typed values ----------------------------------------------------------------

// The value forms of the column kinds, shared by parsing and inference.
std::optional<int64_t> csv_parse_int(std::string_view t);
std::optional<double> csv_parse_float(std::string_view t);
std::optional<bool> csv_parse_bool(std::string_view t);

enum class CsvBuilderTag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, Date = 4, Timestamp = 5, Time = 6 };

struct CsvBuilder {
    CsvBuilderTag tag;
    std::variant<IntBuilder, FloatBuilder, BoolBuilder, StrBuilder> b;
};

// Type for the kind Table.
Result<CsvBuilder> csv_builder_new(Kind kind);
Result<void> parse_csv_value(CsvBuilder& b, const CsvField& f, uint64_t line_no, std::string& scratch);
CellRef csv_builder_finish(CsvBuilder&& b);

// Column map of a selection: the builder index of every schema column, or
// CSV_NOT_SELECTED.
std::vector<uint64_t> csv_column_map(uint64_t columns, std::span<const uint64_t> selected);

// Records into builders: one builder per selected column, fields split once
// per line into a reused list.
//
// A builder holds a full pending block, so a wide selection would cost a block
// per column before the first value. With many columns selected, the first
// records are therefore held (their bytes and the places of their selected
// fields) instead: an input that ends within them is built one column at a
// time, with one builder alive at once; a longer one makes the builders and
// replays the held records into them.
class CsvRecordParser {
public:
    static Result<CsvRecordParser> create(uint8_t delimiter, const Schema& schema, std::span<const uint64_t> selected,
                                          std::span<const uint64_t> column_map);
    // One record at its line number.
    Result<void> record(Bytes line, uint64_t line_no);
    // Every line of an in-memory range, numbered from `first_line`; with
    // `is_last` an empty last line is no record.
    Result<void> range(Bytes bytes, bool is_last, uint64_t first_line);
    // The columns, in selection order. A value of a held record fails here,
    // with the error of the first bad record (and its first bad field).
    Result<std::vector<CellRef>> finish() &&;
    // Fields the reused list can hold (tests: it never passes the width).
    uint64_t field_capacity() const { return fields_.kept_capacity(); }
    // Records held and not yet in builders (tests).
    uint64_t held_records() const { return held_lines_.size(); }

private:
    // A selected field of a held record: its offset in the record's bytes and
    // its length, the top bit of `length` marking doubled quotes inside.
    struct HeldField {
        uint32_t offset;
        uint32_t length;
    };
    Result<void> hold(Bytes line, uint64_t line_no);
    Result<void> start_builders();
    Result<std::vector<CellRef>> build_held();

    uint8_t delimiter_ = ',';
    uint64_t expected_ = 0;
    std::span<const uint64_t> column_map_;
    std::vector<Kind> kinds_;        // of every builder index
    std::vector<CsvBuilder> builders_;
    bool building_ = false;          // records go straight into builders_
    // Held records: bytes back to back, where each starts, its line number,
    // and its selected fields in field order (kinds_.size() per record).
    std::vector<uint8_t> held_bytes_;
    std::vector<uint64_t> held_starts_;
    std::vector<uint64_t> held_lines_;
    std::vector<HeldField> held_fields_;
    CsvFieldList fields_;
    std::string scratch_;
};

// A byte range of records into one finished column per selected column.
Result<std::vector<CellRef>> parse_csv_chunk(Bytes bytes, bool is_last, uint64_t first_line, uint8_t delimiter,
                                             const Schema& schema, std::span<const uint64_t> selected,
                                             std::span<const uint64_t> column_map);

// Records parsed column-wise: a batch of lines split with vector masks of the
// structural bytes, then each selected column converted in a loop of its
// kind. It declines (and the caller turns to the record parser, which gives
// the same columns or the error with its line) whatever it cannot settle
// alone: malformed quoting, a quote inside an unquoted field, a wrong field
// count, a refused value, or a selection wide enough for the record parser
// to hold its first records.
class CsvColumnParser {
public:
    CsvColumnParser(uint8_t delimiter, const Schema& schema, std::span<const uint64_t> selected,
                    std::span<const uint64_t> column_map);
    bool usable() const { return usable_; }
    // The records of d[pos, n), whose first byte begins a line. Without
    // `complete` only lines ended by a line feed are taken, and pos is left
    // where the first line not taken begins; with it d[pos, n) is the rest of
    // the range (and with `is_last` an empty last line is no record). False
    // when the parser declines.
    bool feed(const uint8_t* d, uint64_t n, bool complete, bool is_last, uint64_t& pos);
    std::vector<CellRef> finish() &&;

private:
    // Carriage: the tokenizer made for text without carriage returns met
    // one; the batch is tokenized again by the one that looks at them.
    enum class Step { Batch, More, Decline, Carriage };
    // Records of up to this many fields are split by a tokenizer made for
    // their width.
    static constexpr uint64_t UNROLLED_COLUMNS = 16;
    Step tokenize(const uint8_t* d, uint64_t n, bool complete, uint64_t& pos, uint64_t& rows);
    // The tokenizer for records of C fields (0: of any width); with CR it
    // drops a carriage return before a line feed, without it it stops at the
    // first carriage return it meets.
    template <uint64_t C, bool CR>
    Step tokenize_as(const uint8_t* d, uint64_t n, bool complete, uint64_t& pos, uint64_t& rows);
    bool convert(const uint8_t* d, uint64_t n, uint64_t rows);
    bool str_block(const uint8_t* d, const uint64_t* fields, StrBuilder& b);
    static void trim_empty_last_line(const uint8_t* d, uint64_t& n);

    uint8_t delimiter_;
    uint64_t columns_;
    bool usable_ = true;
    bool ascii_ = true;               // the batch's bytes are all below 0x80
    bool carriage_ = false;           // a carriage return was met: tokenize with CR
    std::vector<CsvBuilder> builders_;
    // The batch's selected fields, a stride of words per builder: where each
    // text begins, and above it its length, whose top bit marks doubled
    // quotes inside.
    std::unique_ptr<uint64_t[]> fields_;
    // Where each field position's words go: its builder's stride, or the
    // spare one after them for a position not selected.
    std::vector<uint64_t*> field_rows_;
    std::string scratch_;
};

// An in-memory range column-wise; nothing when the parser declines.
std::optional<std::vector<CellRef>> parse_csv_columns(Bytes bytes, bool is_last, uint8_t delimiter,
                                                      const Schema& schema, std::span<const uint64_t> selected,
                                                      std::span<const uint64_t> column_map);
// A range [start, end) of an input column-wise, read `read_bytes` at a time;
// nothing when the parser declines.
Result<std::optional<std::vector<CellRef>>> parse_csv_columns_stream(const CsvInput& in, uint64_t start,
                                                                      uint64_t end, bool is_last, uint8_t delimiter,
                                                                      const Schema& schema,
                                                                      std::span<const uint64_t> selected,
                                                                      std::span<const uint64_t> column_map,
                                                                      uint64_t read_bytes);

// ---- the reader --------------------------------------------------------------------

// The thresholds of the parallel path; tests send small inputs down it.
struct CsvReadTuning {
    uint64_t parallel_min_bytes = CSV_PARALLEL_MIN_BYTES;
    uint64_t chunk_bytes = CSV_CHUNK_BYTES;
    uint64_t workers = 0;  // 0: the process's effective worker count
    uint64_t read_bytes = CSV_READ_BYTES;
    // Parse the chunks of a parallel read one after another on the calling
    // thread (fuzzing), with the same chunks, joins and fallback.
    bool chunks_inline = false;
};

// Where the data begins after the optional header (whose field count must be
// the schema's), and the line number of its first line.
struct CsvDataStart {
    uint64_t offset = 0;
    uint64_t first_line = 1;
};
Result<CsvDataStart> csv_data_start(const CsvInput& in, const CsvOptions& options, uint64_t columns);

Result<CellRef> read_csv(std::string_view path, const CsvOptions& options, const Schema& schema,
                         std::vector<uint64_t> selected, std::optional<uint64_t> limit,
                         const CsvReadTuning& tuning = {});
Result<CellRef> read_csv_input(const CsvInput& in, const CsvOptions& options, const Schema& schema,
                               std::vector<uint64_t> selected, std::optional<uint64_t> limit,
                               const CsvReadTuning& tuning = {});
// Every block re-encoded by the storage encoder (when one is available), the
// blocks of a Directory spread over up to `threads` scoped threads.
CellRef encode_column_for_storage(CellRef column, uint64_t threads);

// ---- inference -------------------------------------------------------------------

Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options);
Result<Schema> infer_csv_schema_input(const CsvInput& in, const CsvOptions& options);

// ---- conversion -------------------------------------------------------------------

struct QueryCtx;
// Scans the CSV file and streams it into a native table at dst.
Result<void> convert_csv_to_native(std::string_view src, const std::string& dst, const CsvOptions& options,
                                   QueryCtx& ctx);

// ---- the writer --------------------------------------------------------------------

// Writes the table as CSV: into a new temporary beside the target, synced and
// renamed over it, so a failure leaves the old file as it was.
Result<void> write_csv(const Cell* table, std::string_view path);
// Appends the text as one field, quoted where needed; Csv at the line for a
// text holding a line feed.
Result<void> write_csv_field(std::string_view text, std::string& line, uint64_t line_no);
// The shortest text that reads back as the same double, always with a point or
// an exponent.
void format_csv_float(double v, std::string& out);

}  // namespace dravik
