// CSV schema inference: names from the header (or column0, column1, ...), and
// for every column the first kind of the ladder Int, Float, Bool, Date,
// Timestamp, Time that accepts every sampled non-empty value, else Str, unless
// a kind override names the column. Only the first line and the sampled
// records are read.
#include "io/csv/csv.h"
#include "temporal/temporal.h"

namespace dravik {

namespace {

// Candidate bits, in ladder order.
enum : uint8_t { C_INT = 1, C_FLOAT = 2, C_BOOL = 4, C_DATE = 8, C_TIMESTAMP = 16, C_TIME = 32, C_ALL = 63 };

struct InferState {
    uint8_t delimiter;
    uint64_t columns;
    std::vector<uint8_t> candidates;
    std::vector<uint8_t> seen;
    CsvFieldList fields;
    std::string scratch;
};

uint8_t refuse(uint8_t cand, std::string_view t) {
    if ((cand & C_INT) && !csv_parse_int(t)) cand &= ~C_INT;
    if ((cand & C_FLOAT) && !csv_parse_float(t)) cand &= ~C_FLOAT;
    if ((cand & C_BOOL) && !csv_parse_bool(t)) cand &= ~C_BOOL;
    if (cand & C_DATE) {
        auto d = parse_date(t);
        if (!d || !d->second.empty()) cand &= ~C_DATE;
    }
    if ((cand & C_TIMESTAMP) && !parse_timestamp(t)) cand &= ~C_TIMESTAMP;
    if ((cand & C_TIME) && !parse_time(t)) cand &= ~C_TIME;
    return cand;
}

Result<void> infer_csv_record(InferState& st, Bytes line, uint64_t line_no) {
    DV_TRY_VOID(next_csv_field(line, st.delimiter, line_no, st.fields));
    if (st.fields.size() != st.columns)
        return fail(EngineError::csv(
            "expected " + std::to_string(st.columns) + " fields, found " + std::to_string(st.fields.size()),
            line_no));
    for (uint64_t i = 0; i < st.columns; ++i) {
        const CsvField& f = st.fields[i];
        if (f.length == 0) continue;
        st.seen[i] = 1;
        std::string_view t = DV_TRY(csv_field_string(f, line_no, st.scratch));
        if (st.candidates[i]) st.candidates[i] = refuse(st.candidates[i], t);
    }
    return {};
}

Kind ladder_kind(uint8_t cand) {
    if (cand & C_INT) return Kind::Int;
    if (cand & C_FLOAT) return Kind::Float;
    if (cand & C_BOOL) return Kind::Bool;
    if (cand & C_DATE) return Kind::Date;
    if (cand & C_TIMESTAMP) return Kind::Timestamp;
    if (cand & C_TIME) return Kind::Time;
    return Kind::Str;
}

Result<Schema> infer_body(const CsvInput& in, const CsvOptions& options) {
    CsvLineStream lines(in, 0, in.size(), 65536);
    bool last = false;
    auto first_line = DV_TRY(lines.next(last));
    if (!first_line) return fail(EngineError::csv("empty file", 0));
    // Lines are views of the stream's buffer: keep the first one, and the one
    // looked at after an empty first line.
    const std::string first(reinterpret_cast<const char*>(first_line->data()), first_line->size());
    std::optional<std::string> pending;
    if (first.empty()) {
        // An empty first line with nothing after it but an empty last line is
        // an empty file.
        if (last) return fail(EngineError::csv("empty file", 0));
        auto next = DV_TRY(lines.next(last));
        if (!next || (next->empty() && last)) return fail(EngineError::csv("empty file", 0));
        pending.emplace(reinterpret_cast<const char*>(next->data()), next->size());
    }
    auto bytes = [](const std::string& t) { return Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
    InferState st{options.delimiter, 0, {}, {}, {}, {}};
    DV_TRY_VOID(next_csv_field(bytes(first), options.delimiter, 1, st.fields));
    st.columns = st.fields.size();
    st.candidates.assign(st.columns, C_ALL);
    // The first line sets the width; later records keep no more fields.
    st.fields.set_limit(st.columns);
    st.seen.assign(st.columns, 0);

    Schema schema;
    if (options.has_header) {
        for (uint64_t i = 0; i < st.columns; ++i) {
            std::string_view t = DV_TRY(csv_field_string(st.fields[i], 1, st.scratch));
            schema.push(std::string(t), Kind::Str);
        }
    } else {
        for (uint64_t i = 0; i < st.columns; ++i) schema.push("column" + std::to_string(i), Kind::Str);
    }

    uint64_t sampled = 0;
    if (!options.has_header && options.infer_rows > 0) {
        DV_TRY_VOID(infer_csv_record(st, bytes(first), 1));
        sampled = 1;
    }
    for (uint64_t line_no = 2; sampled < options.infer_rows; ++line_no, ++sampled) {
        Bytes line;
        if (pending) {
            line = bytes(*pending);
        } else {
            if (last) break;
            auto next = DV_TRY(lines.next(last));
            if (!next) break;
            line = *next;
        }
        if (last && line.empty()) break;
        DV_TRY_VOID(infer_csv_record(st, line, line_no));
        pending.reset();
    }
    DV_TRY_VOID(in.check_unchanged());

    for (uint64_t i = 0; i < st.columns; ++i) {
        SchemaEntry& e = schema.entries[i];
        const std::pair<std::string, Kind>* over = nullptr;
        for (const auto& o : options.kind_overrides)
            if (o.first == e.name) {
                over = &o;
                break;
            }
        if (over)
            e.kind = over->second;
        else if (!st.seen[i])
            e.kind = Kind::Str;
        else
            e.kind = ladder_kind(st.candidates[i]);
    }
    return schema;
}

}  // namespace

Result<Schema> infer_csv_schema_input(const CsvInput& in, const CsvOptions& options) {
    return DV_TRY_READ(in, infer_body(in, options));
}

Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options) {
    CsvFile file = DV_TRY(CsvFile::open(path));
    if (file.size() == 0) return fail(EngineError::csv("empty file", 0));
    return infer_csv_schema_input(file, options);
}

}  // namespace dravik
