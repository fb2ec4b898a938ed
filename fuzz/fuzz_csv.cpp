// Fuzz target of CSV reading: the tokenizer over every line, schema inference,
// the chunk parser, and the reader serially and in parallel chunks (small
// thresholds), which must agree with each other and with the pipeline source:
// equal tables, or the same error at the same line. Byte 0 picks the options:
// bit 0 header, bits 1-2 the delimiter, bits 3-5 the rows sampled for
// inference, bits 6-7 the parallel chunk size. The rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "io/csv/csv.h"
#include "io/csv/source.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime/stop.h"

using namespace dravik;

namespace {

[[noreturn]] void finding(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "csv fuzz: %s\n  %s\n  %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// A column as comparable text (floats by their bits).
std::string column_text(const Cell* col) {
    std::string out(kind_name(col->kind_enum()));
    out += ":";
    switch (col->kind_enum()) {
        case Kind::Float: {
            auto l = vector_into_float(col);
            for (size_t i = 0; i < l.values.size(); ++i) {
                uint64_t bits;
                std::memcpy(&bits, &l.values[i], 8);
                out += l.validity[i] ? std::to_string(bits) : "-";
                out += ",";
            }
            break;
        }
        case Kind::Bool: {
            auto l = vector_into_bool(col);
            for (size_t i = 0; i < l.values.size(); ++i) out += l.validity[i] ? char('0' + l.values[i]) : '-';
            break;
        }
        case Kind::Str: {
            auto l = vector_into_str(col);
            for (size_t i = 0; i < l.values.size(); ++i) {
                out += l.validity[i] ? std::to_string(l.values[i].size()) + "'" + l.values[i] : "-";
                out += ",";
            }
            break;
        }
        default: {
            auto l = vector_into_int(col);
            for (size_t i = 0; i < l.values.size(); ++i) {
                out += l.validity[i] ? std::to_string(l.values[i]) : "-";
                out += ",";
            }
        }
    }
    return out;
}

std::string table_text(const Result<CellRef>& t) {
    if (!t) return "error " + t.error().display();
    std::string out;
    auto names = table_column_names(t->get());
    auto cols = table_columns_range(t->get(), 0, names.size());
    for (size_t i = 0; i < names.size(); ++i) out += names[i] + "=" + column_text(cols[i].get()) + ";";
    return out;
}

// Every morsel of the source, joined per column, as the same text.
std::string source_text(const CsvOptions& o, const Schema& s, const std::vector<uint64_t>& positions,
                        std::span<const uint8_t> data) {
    std::vector<std::string> names;
    for (uint64_t p : positions) names.push_back(s.entries[p].name);
    auto src = csv_source_from_input(std::make_unique<CsvMemory>(data), o, s, names, std::nullopt);
    if (!src) return "error " + src.error().display();
    std::vector<std::vector<CellRef>> cols(names.size());
    for (uint64_t i = 0; i < (*src)->morsel_count(); ++i) {
        auto b = (*src)->load_morsel(i);
        if (!b) return "error " + b.error().display();
        for (size_t c = 0; c < names.size(); ++c) cols[c].push_back((*b->columns[c].source())->cell());
    }
    std::vector<CellRef> joined;
    for (size_t c = 0; c < names.size(); ++c) {
        if (cols[c].empty()) {
            auto b = csv_builder_new(s.entries[positions[c]].kind);
            joined.push_back(csv_builder_finish(std::move(*b)));
        } else {
            auto j = kernels::concat(std::move(cols[c]));
            if (!j) return "concat failed";
            joined.push_back(std::move(*j));
        }
    }
    auto t = table_from_columns(names, std::move(joined));
    if (!t) return "error " + t.error().to_engine().display();
    return table_text(*t);
}

void tokenize_all(std::span<const uint8_t> data, uint8_t delimiter) {
    CsvFieldList fields;
    std::string scratch;
    for (bool skip : {false, true}) {
        CsvLines lines{data.data(), data.size(), 0, false, skip};
        uint64_t n = 0;
        while (auto line = next_csv_line(lines)) {
            if (!next_csv_field(*line, delimiter, ++n, fields)) continue;
            for (uint64_t i = 0; i < fields.size(); ++i) (void)csv_field_string(fields[i], n, scratch);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = raw[0];
    std::span<const uint8_t> data(raw + 1, size - 1);
    static constexpr uint8_t DELIMITERS[] = {',', ';', '\t', '"'};
    CsvOptions o;
    o.has_header = flags & 1;
    o.delimiter = DELIMITERS[(flags >> 1) & 3];
    o.infer_rows = (flags >> 3) & 7;
    static constexpr uint64_t CHUNKS[] = {1, 7, 64, 1000};
    const uint64_t chunk = CHUNKS[flags >> 6];
    try {
        tokenize_all(data, o.delimiter);
        CsvMemory in(data);
        auto schema = infer_csv_schema_input(in, o);
        if (!schema) return 0;
        // The first column of every name: what the source resolves names to.
        std::vector<uint64_t> all;
        for (uint64_t i = 0; i < schema->size(); ++i)
            if (*schema->index_of(schema->entries[i].name) == i) all.push_back(i);

        const std::string serial =
            table_text(read_csv_input(in, o, *schema, all, std::nullopt, CsvReadTuning{~uint64_t(0), chunk, 1, 5}));
        // Scoped threads for one input in eight; the others parse the same
        // chunks on this thread.
        const bool threads = (data.size() & 7) == 0;
        const std::string parallel = table_text(
            read_csv_input(in, o, *schema, all, std::nullopt, CsvReadTuning{1, chunk, 3, 3, !threads}));
        if (serial != parallel) finding("serial and parallel reads differ", serial, parallel);
        const std::string source = source_text(o, *schema, all, data);
        if (serial != source) finding("reader and source differ", serial, source);
        auto map = csv_column_map(schema->size(), all);
        (void)parse_csv_chunk(data, flags & 2, 1, o.delimiter, *schema, all, map);
        (void)read_csv_input(in, o, *schema, all, uint64_t(flags >> 4), CsvReadTuning{});
    } catch (const InternalStop& s) {
        std::fprintf(stderr, "internal stop on fuzz input: %s\n", s.what());
        std::abort();
    }
    return 0;
}
