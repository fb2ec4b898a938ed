// CSV reading, inference and writing: the tokenizer's rules, value forms,
// chunk parsing, the reader's serial, limited and parallel paths (which must
// agree), change detection while a file is read, and the writer's quoting,
// number forms and atomic replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "builder/builder.h"
#include "decode/decode.h"
#include "io/csv/csv.h"
#include "io/csv/source.h"
#include "kernels/concat.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "pipeline/mod/ctx.h"
#include "runtime/host.h"
#include "temporal/temporal.h"
#include "test_util.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;

// Each test owns a fresh directory that lasts as long as this object. The destructor deletes the
// tree with everything the test put in it, so a path from file() must not be used after the object
// is gone.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so the template
        // has to be a writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/dravik-csv-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // The stream is a temporary, so it is flushed and closed at the end of that statement and the
    // content is on disk before the path is returned. A second call with the same name truncates
    // and rewrites the file under its old path, which the change-detection test uses.
    std::string file(const std::string& name, std::string_view content) const {
        std::string p = (path / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Reads the bytes exactly as stored, carriage returns included, so a test can compare a written
// file with a literal. An absent or empty file gives an empty string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A column's values as text, nulls as "null".
std::string dump_column(const Cell* col) {
    // The kind name leads the text, so columns with equal values but different kinds compare
    // unequal. A column of no values gives just the name and brackets, as in Int[].
    std::string out = std::string(kind_name(col->kind_enum())) + "[";
    auto sep = [&](uint64_t i) {
        if (i) out += ",";
    };
    switch (col->kind_enum()) {
        case Kind::Float: {
            auto l = vector_into_float(col);
            for (uint64_t i = 0; i < l.values.size(); ++i) {
                sep(i);
                // Floats pass through the writer's own formatter, so 2 shows as 2.0 and whatever
                // digits tell two doubles apart are kept. Comparing text also lets NaN equal NaN,
                // which a numeric comparison would refuse.
                if (!l.validity[i]) out += "null";
                else format_csv_float(l.values[i], out);
            }
            break;
        }
        case Kind::Bool: {
            auto l = vector_into_bool(col);
            for (uint64_t i = 0; i < l.values.size(); ++i) {
                sep(i);
                // Validity is tested first, so whatever value sits in a null slot does not reach
                // the text.
                out += !l.validity[i] ? "null" : l.values[i] ? "true" : "false";
            }
            break;
        }
        case Kind::Str: {
            auto l = vector_into_str(col);
            for (uint64_t i = 0; i < l.values.size(); ++i) {
                sep(i);
                // The single quotes tell the string 'null' from a missing value and an empty
                // string from both.
                out += !l.validity[i] ? "null" : "'" + l.values[i] + "'";
            }
            break;
        }
        // Int shares this branch with Date, Timestamp and Time, which are read through their
        // integer form. A date therefore shows as a day count: 2024-01-05 appears as 19727.
        default: {
            auto l = vector_into_int(col);
            for (uint64_t i = 0; i < l.values.size(); ++i) {
                sep(i);
                out += !l.validity[i] ? "null" : std::to_string(l.values[i]);
            }
        }
    }
    return out + "]";
}

// Joins name and column dump for each column in table order, as in a:Int[1,2];c:Float[2.5,null];.
// Two tables with the same text agree in column order, names, kinds, nulls and values, so the
// tests use string equality to compare whole tables.
std::string dump_table(const CellRef& t) {
    std::string out;
    auto names = table_column_names(t.get());
    auto cols = table_columns_range(t.get(), 0, names.size());
    for (size_t i = 0; i < names.size(); ++i) out += names[i] + ":" + dump_column(cols[i].get()) + ";";
    return out;
}

std::string err_text(const EngineError& e) { return e.display(); }

// The order of the list fixes the column indices, and those indices are what the selections passed
// to read_mem refer to.
Schema schema_of(std::initializer_list<std::pair<const char*, Kind>> cols) {
    Schema s;
    for (auto& [n, k] : cols) s.push(n, k);
    return s;
}

// Runs one complete read over text in memory and hands back the Result, so callers can check
// values or errors. sel holds schema indices, not names. The resulting table follows schema order
// and drops repeats: {2, 0, 2} gives columns a and c, once each.
Result<CellRef> read_mem(std::string_view text, const Schema& s, std::vector<uint64_t> sel,
                         std::optional<uint64_t> limit = std::nullopt, CsvReadTuning tuning = {},
                         bool header = true) {
    CsvMemory in(text);
    CsvOptions o;
    o.has_header = header;
    return read_csv_input(in, o, s, std::move(sel), limit, tuning);
}

// Small thresholds send tiny inputs down the parallel path.
CsvReadTuning parallel_tuning(uint64_t chunk = 64) { return CsvReadTuning{1, chunk, 4, 17}; }
// The first value is the size at which the parallel path starts. The largest uint64_t is out of
// reach for any input, so the read stays serial, while parallel_tuning puts 1 there to get the
// opposite.
CsvReadTuning serial_tuning() { return CsvReadTuning{~uint64_t(0), CSV_CHUNK_BYTES, 1, 17}; }

// ---- tokenizer --------------------------------------------------------------------

struct FieldCase {
    std::string line;
    std::vector<std::string> texts;  // text after unquoting
    // Holds 1 where the field opened with a quote and 0 otherwise, in step with texts. The flag
    // depends on the first byte of the field: a space before the quote, or a quote in the middle,
    // leaves it 0 and the quotes stay in the text.
    std::vector<int> quoted;
};

// A line with n delimiters outside quotes has n + 1 fields, so an empty line is one empty field
// and ",," is three. Inside quotes the delimiter is plain text and a doubled quote stands for one.
TEST(CsvTokenizer, SplitsFieldsWithQuoting) {
    const std::vector<FieldCase> cases = {
        {"a,b", {"a", "b"}, {0, 0}},
        {"a,", {"a", ""}, {0, 0}},
        {"", {""}, {0}},
        {",,", {"", "", ""}, {0, 0, 0}},
        {"\"a\"\"b\",c", {"a\"b", "c"}, {1, 0}},
        {"\"a,b\"", {"a,b"}, {1}},
        {"\"\",x", {"", "x"}, {1, 0}},
        {"\"x\",", {"x", ""}, {1, 0}},
        {"a\"b", {"a\"b"}, {0}},
        {" \"x\"", {" \"x\""}, {0}},
    };
    // One list and one scratch string serve all the cases. The size check would fail if
    // next_csv_field added to the fields of the previous line instead of starting afresh.
    CsvFieldList fields;
    std::string scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes line(reinterpret_cast<const uint8_t*>(c.line.data()), c.line.size());
        ASSERT_TRUE(next_csv_field(line, ',', 1, fields));
        ASSERT_EQ(fields.size(), c.texts.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].quoted, bool(c.quoted[i]));
            EXPECT_EQ(*csv_field_string(fields[i], 1, scratch), c.texts[i]);
        }
    }
}

TEST(CsvTokenizer, SplitErrorsNameTheLine) {
    // In the last case the two closing quotes read as one escaped quote, so the field is still
    // open when the line ends. That is why it reports an unterminated field and not a stray
    // character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"x\" ,1", "csv parse error at line 7: unexpected characters after closing quote"},
        {"\"abc", "csv parse error at line 7: unterminated quoted field"},
        {"\"ab\"\"", "csv parse error at line 7: unterminated quoted field"},
    };
    CsvFieldList fields;
    for (const auto& [text, want] : cases) {
        Bytes line(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        auto r = next_csv_field(line, ',', 7, fields);
        // The failure has to be asserted before error() is read, since a successful Result holds
        // no error to look at.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(err_text(r.error()), want);
    }
    // A 0xFF byte splits but its text is refused.
    std::string bad = "a\xff,b";
    // Splitting looks at delimiters and quotes, and the UTF-8 check waits until a field's text is
    // asked for. That split lets a column nobody selected hold arbitrary bytes, which the chunk
    // tests below depend on.
    Bytes line(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    ASSERT_TRUE(next_csv_field(line, ',', 3, fields));
    std::string scratch;
    auto t = csv_field_string(fields[0], 3, scratch);
    ASSERT_FALSE(t);
    EXPECT_EQ(err_text(t.error()), "csv parse error at line 3: field is not valid utf-8");
}

// A line far wider than the record's width: only the width is kept, every
// field is counted, and split errors past the width are still found.
TEST(CsvTokenizer, ALimitKeepsTheWidthAndCountsTheRest) {
    // Three leading fields plus 100000 copies of ",7" make the 100003 fields expected below. The
    // quoted field in the middle checks that the kept fields retain their flags and text.
    std::string wide = "p,\"q\",r";
    for (int i = 0; i < 100000; ++i) wide += ",7";
    CsvFieldList fields;
    // The limit belongs to the list and stays in force for the later splits in this test. size()
    // goes on counting past it, and kept_capacity() shows that the storage did not grow with the
    // line.
    fields.set_limit(3);
    auto bytes = [](const std::string& t) { return Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
    ASSERT_TRUE(next_csv_field(bytes(wide), ',', 1, fields));
    EXPECT_EQ(fields.size(), 100003u);
    EXPECT_LE(fields.kept_capacity(), 3u);
    std::string scratch;
    EXPECT_EQ(*csv_field_string(fields[0], 1, scratch), "p");
    EXPECT_TRUE(fields[1].quoted);
    EXPECT_EQ(*csv_field_string(fields[2], 1, scratch), "r");
    // The joined string is a temporary that dies with this statement. The list may then point at
    // freed memory, so its fields must not be read until the next split has refilled it; the error
    // can still be checked.
    auto late = next_csv_field(bytes(wide + ",\"open"), ',', 4, fields);
    ASSERT_FALSE(late);
    EXPECT_EQ(err_text(late.error()), "csv parse error at line 4: unterminated quoted field");
    const std::string narrow = "x,y";  // the fields point into it
    ASSERT_TRUE(next_csv_field(bytes(narrow), ',', 5, fields));
    // After a line of 100003 fields the count falls to 2, so the count as well as the kept fields
    // starts over with each split.
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(*csv_field_string(fields[1], 5, scratch), "y");
}

TEST(CsvTokenizer, Utf8CheckRefusesMalformedSequences) {
    // The last case puts its bad byte at index 8, after eight plain ASCII bytes, so a check that
    // steps over ASCII in groups must still examine what follows the group.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain ascii text!", true}, {"\xc3\xa9t\xc3\xa9", true}, {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},  {"\xc0\xaf", false},         {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},
        {"\x80", false},             {"abcdefgh\xff", false},
    };
    for (const auto& [s, ok] : cases)
        EXPECT_EQ(utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()), ok) << s;
    // Buffers of exactly a multiple of the 64-byte stride, with nothing after
    // them: the check stops at the end (the sanitizer build sees a read past it).
    for (uint64_t n : {64u, 128u, 72u}) {
        // The vector's allocation holds exactly n bytes. 64 and 128 are whole strides and 72
        // leaves eight bytes after one. The byte 0xFF cannot occur in UTF-8, so placing it last
        // proves that the final byte is examined in both situations.
        std::vector<uint8_t> text(n, 'a');
        EXPECT_TRUE(utf8_valid(text.data(), n)) << n;
        text.back() = 0xFF;
        EXPECT_FALSE(utf8_valid(text.data(), n)) << n;
    }
}

std::vector<std::string> lines_of(std::string_view text, bool skip_final_empty) {
    // The scan starts at offset 0 and the struct carries its own position, which next_csv_line
    // advances until it returns nothing. The last member chooses whether one empty line at the
    // very end is dropped.
    CsvLines s{reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, false, skip_final_empty};
    std::vector<std::string> out;
    while (auto l = next_csv_line(s)) out.emplace_back(reinterpret_cast<const char*>(l->data()), l->size());
    return out;
}

// The end of text after a line feed does not begin another line, so "a\n" is one line under either
// setting. The flag removes one further empty line: "a\n\n" gives just "a" with it and "a" plus an
// empty line without it.
TEST(CsvTokenizer, LinesDropOneCarriageReturnAndTheFinalEmptyLine) {
    using V = std::vector<std::string>;
    EXPECT_EQ(lines_of("a\r\nb\r\n", true), (V{"a", "b"}));
    // Just the carriage return at the end of a line is dropped, whether a line feed or the end of
    // text follows. The one inside "a\rb" is data.
    EXPECT_EQ(lines_of("a\rb\nc\r", true), (V{"a\rb", "c"}));
    EXPECT_EQ(lines_of("a\n\n", true), (V{"a"}));
    EXPECT_EQ(lines_of("a\n\n", false), (V{"a", ""}));
    EXPECT_EQ(lines_of("a\n", false), (V{"a"}));
    // A text that is a single line feed keeps its one empty line even with the flag set.
    EXPECT_EQ(lines_of("\n", true), (V{""}));
    // The last line here is a lone carriage return. It becomes empty once that is stripped and is
    // then dropped like any other final empty line, so the strip has to come before the emptiness
    // test.
    EXPECT_EQ(lines_of("a\n\r", true), (V{"a"}));
}

TEST(CsvTokenizer, LineFeedSearchAndLineStreamMatchPlainScans) {
    // The fixed seed gives the same texts on every run, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string text(rng() % 300, 'x');
        for (auto& c : text) {
            // About one byte in ten is a line feed and one in ten a carriage return, the rest
            // being the letters c to j. Short texts this dense give many empty lines, bare
            // carriage returns and CRLF pairs.
            uint64_t r = rng() % 10;
            c = r == 0 ? '\n' : r == 1 ? '\r' : char('a' + r);
        }
        const auto* d = reinterpret_cast<const uint8_t*>(text.data());
        // The start moves on by 1 to 7 bytes, so searches begin at many alignments. The loop
        // admits from equal to the text's length, where the search covers nothing and must return
        // the end.
        for (uint64_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
            uint64_t want = text.find('\n', from);
            // find_line_feed reports a miss by returning the end offset, so npos is mapped to the
            // length before comparing.
            if (want == std::string::npos) want = text.size();
            ASSERT_EQ(find_line_feed(d, from, text.size()), want);
        }
        // The stream over a tiny read size yields the in-memory lines, the
        // last one flagged.
        CsvMemory in(text);
        // With reads of 1 to 5 bytes most lines span several reads, and a CRLF pair can be cut
        // between two. The stream must join the pieces and still strip the carriage return.
        CsvLineStream stream(in, 0, text.size(), 1 + rng() % 5);
        std::vector<std::string> got;
        bool last = false, saw_last = false;
        while (auto l = *stream.next(last)) {
            // saw_last holds the flag of the line before, so this fails if any line arrives after
            // one that was marked last.
            ASSERT_FALSE(saw_last);
            saw_last = last;
            got.emplace_back(reinterpret_cast<const char*>(l->data()), l->size());
        }
        // The comparison keeps final empty lines, since the stream yields them and leaves dropping
        // them to its caller.
        ASSERT_EQ(got, lines_of(text, false));
        // An empty text yields no line, so there is nothing to carry the flag. In other cases the
        // last line must have had it.
        EXPECT_EQ(saw_last, !got.empty());
    }
}

// ---- values ----------------------------------------------------------------------

TEST(CsvValues, FormsOfEveryKind) {
    struct Case {
        Kind kind;
        std::string text;
        // A leading '!' marks an expected error. The rest of the string is the message after the
        // line prefix, which the loop adds itself.
        std::string want;  // the value as dump_column shows it, or the error
    };
    // Integers out of range are errors, while floats saturate: 1e400 reads as inf and 1e-400 as
    // 0.0. Times count nanoseconds, so 10:20:30 is 37230 seconds times 10^9. A timestamp adds the
    // days since 1970: 19727 * 86400 + 37230 = 1704450030 seconds. An error quotes the text after
    // unquoting, as with 1,5.
    const std::vector<Case> cases = {
        {Kind::Int, "+5", "5"},
        {Kind::Int, "-0", "0"},
        {Kind::Int, "007", "7"},
        {Kind::Int, "9223372036854775807", "9223372036854775807"},
        {Kind::Int, "-9223372036854775808", "-9223372036854775808"},
        {Kind::Int, "9223372036854775808", "!invalid i64 value 9223372036854775808"},
        {Kind::Int, "12345678901234567890123", "!invalid i64 value 12345678901234567890123"},
        {Kind::Int, " 1", "!invalid i64 value  1"},
        {Kind::Int, "1.0", "!invalid i64 value 1.0"},
        {Kind::Int, "1_000", "!invalid i64 value 1_000"},
        {Kind::Int, "-", "!invalid i64 value -"},
        {Kind::Float, "1e400", "inf"},
        {Kind::Float, "-1e400", "-inf"},
        {Kind::Float, "1e-400", "0.0"},
        {Kind::Float, ".5", "0.5"},
        {Kind::Float, "5.", "5.0"},
        {Kind::Float, "+2.5E2", "250.0"},
        {Kind::Float, "NaN", "NaN"},
        {Kind::Float, "-inf", "-inf"},
        {Kind::Float, "Infinity", "inf"},
        {Kind::Float, "\"1,5\"", "!invalid f64 value 1,5"},
        {Kind::Float, "1 ", "!invalid f64 value 1 "},
        {Kind::Float, ".", "!invalid f64 value ."},
        {Kind::Float, "1e", "!invalid f64 value 1e"},
        {Kind::Float, "nan(1)", "!invalid f64 value nan(1)"},
        {Kind::Float, "0x10", "!invalid f64 value 0x10"},
        {Kind::Bool, "true", "true"},
        {Kind::Bool, "True", "!invalid bool value True"},
        {Kind::Bool, "1", "!invalid bool value 1"},
        {Kind::Date, "2024-01-05", "19727"},
        {Kind::Date, "2023-02-29", "!invalid date value 2023-02-29"},
        {Kind::Date, "2024-01-05 ", "!invalid date value 2024-01-05 "},
        {Kind::Timestamp, "2024-01-05T10:20:30", "1704450030000000000"},
        {Kind::Timestamp, "2024-01-05 10:20:30.5", "1704450030500000000"},
        {Kind::Timestamp, "2024-01-05", "!invalid timestamp value 2024-01-05"},
        {Kind::Time, "10:20:30", "37230000000000"},
        {Kind::Time, "25:00:00", "!invalid time value 25:00:00"},
        {Kind::Str, "\"q\"\"x\"", "'q\"x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Schema s;
        s.push("a", c.kind);
        std::string text = "a\n" + c.text + "\n";
        auto r = read_mem(text, s, {0});
        if (c.want[0] == '!') {
            ASSERT_FALSE(r);
            EXPECT_EQ(err_text(r.error()), "csv parse error at line 2: " + c.want.substr(1));
        } else {
            ASSERT_TRUE(r) << err_text(r.error());
            EXPECT_EQ(dump_table(*r), "a:" + std::string(kind_name(c.kind)) + "[" + c.want + "];");
        }
    }
}

// Quoting does not preserve an empty string: "" reads as null in a text column too. The unselected
// column b puts a comma in each record, so an empty field here cannot be mistaken for an empty
// line.
TEST(CsvValues, EmptyFieldAndTwoQuotesAreNullInEveryKind) {
    for (Kind k : {Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time}) {
        Schema s;
        s.push("a", k);
        s.push("b", Kind::Int);
        auto r = read_mem("a,b\n,1\n\"\",2\n", s, {0});
        ASSERT_TRUE(r);
        EXPECT_EQ(dump_table(*r), "a:" + std::string(kind_name(k)) + "[null,null];");
    }
}

// ---- chunks ----------------------------------------------------------------------

TEST(CsvChunk, EmptyLinesAndUnselectedColumns) {
    // The 10 is the line number of the range's first line, so errors count on from there. Cells
    // come back in the order of sel, one for each entry, so index 1 under {0, 2} is schema column
    // c.
    auto chunk = [](std::string_view text, bool is_last, const Schema& s, std::vector<uint64_t> sel) {
        auto map = csv_column_map(s.size(), sel);
        return parse_csv_chunk(Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()), is_last, 10, ',',
                               s, sel, map);
    };
    Schema one = schema_of({{"a", Kind::Int}});
    auto r = chunk("1\n\n2\n", true, one, {0});
    ASSERT_TRUE(r);
    // With a one-column schema an empty line in the middle is a valid record whose field is empty,
    // hence the null.
    EXPECT_EQ(dump_column((*r)[0].get()), "Int[1,null,2]");
    // With the is-last flag a range ending in two line feeds gains no row.
    EXPECT_EQ(dump_column((*chunk("1\n\n", true, one, {0}))[0].get()), "Int[1]");
    // A range that is not the last one must keep its final empty line, because more of the file
    // follows and the line is a record there.
    EXPECT_EQ(dump_column((*chunk("1\n\n", false, one, {0}))[0].get()), "Int[1,null]");

    Schema three = schema_of({{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Int}});
    auto bad = chunk("1,x,2\n\n", false, three, {0, 2});
    ASSERT_FALSE(bad);
    EXPECT_EQ(err_text(bad.error()), "csv parse error at line 11: expected 3 fields, found 1");
    // An unselected column may hold bytes that are not UTF-8.
    auto skip = chunk("1,\xff\xfe,2\n", true, three, {0, 2});
    ASSERT_TRUE(skip);
    EXPECT_EQ(dump_column((*skip)[1].get()), "Int[2]");
    Schema table = schema_of({{"t", Kind::Table}});
    // A Table column has no CSV form, so the chunk fails with a type error and not with a parse
    // error about the text.
    EXPECT_EQ(chunk("x\n", true, table, {0}).error(), EngineError::type());
}

// The record parser of the reader, the chunks and the source's morsels keeps
// no more fields than the schema's width, however wide a record is.
TEST(CsvChunk, AWideRecordCostsNoMoreThanTheWidth) {
    Schema three = schema_of({{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Int}});
    const std::vector<uint64_t> sel{0, 1, 2};
    const auto map = csv_column_map(3, sel);
    auto p = CsvRecordParser::create(',', three, sel, map);
    ASSERT_TRUE(p);
    std::string wide = "1";
    for (int i = 0; i < 200000; ++i) wide += ",2";
    // An ordinary record goes through first, so the wide one meets a parser already in use. Its 1
    // + 200000 fields are all counted for the message, though three at most are stored.
    ASSERT_TRUE(p->record(Bytes(reinterpret_cast<const uint8_t*>("1,x,2"), 5), 8));
    auto r = p->record(Bytes(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()), 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), "csv parse error at line 9: expected 3 fields, found 200001");
    EXPECT_LE(p->field_capacity(), 3u);
    // The whole-file reader, serial and in parallel chunks, reports it so.
    const std::string file = "a,b,c\n1,x,2\n" + wide + "\n3,y,4\n";
    for (const CsvReadTuning& t : {serial_tuning(), parallel_tuning()}) {
        auto whole = read_mem(file, three, {0, 2}, std::nullopt, t);
        ASSERT_FALSE(whole);
        EXPECT_EQ(err_text(whole.error()), "csv parse error at line 3: expected 3 fields, found 200001");
    }
}

// A selection this wide holds its first records and builds them column by
// column (or replays them into builders once more arrive). Every route must
// give what one narrow selection per column gives, and report the first bad
// record, and within it the first bad field, as a record-by-record read does.
TEST(CsvChunk, WideSelectionsAgreeWithNarrowOnes) {
    // Six columns above the holding threshold, so selecting them all takes the holding route,
    // while the single-column reads used as the reference stay below it.
    const uint64_t width = CSV_HOLD_MIN_COLUMNS + 6;
    const Kind kinds[] = {Kind::Int, Kind::Str, Kind::Float, Kind::Bool, Kind::Date};
    Schema s;
    // The kind repeats every five columns, which tells what a bad cell below will report: columns
    // 5, 10, 20, 50 and 60 are Int, 13 is Bool and 4 is Date.
    for (uint64_t j = 0; j < width; ++j) s.push("c" + std::to_string(j), kinds[j % 5]);
    auto value = [](uint64_t r, uint64_t j) -> std::string {
        // Since 7 and 11 share no factor, each column gets exactly one empty cell in any 11
        // consecutive records, at a different place from its neighbour's. Nulls therefore fall in
        // all the kinds.
        if ((r * 7 + j) % 11 == 0) return "";
        switch (j % 5) {
            case 0: return std::to_string(int64_t(r * 100 + j) - 50);
            case 1: return (r + j) % 3 == 0 ? "\"q\"\"" + std::to_string(r) + ",x\"" : "s" + std::to_string(r % 4);
            case 2: return std::to_string(r) + ".5";
            case 3: return (r + j) % 2 ? "true" : "false";
            default: return "2024-01-" + std::to_string(10 + r % 19);
        }
    };
    // Builds the text for a number of records. A cell named in edits replaces the generated value,
    // and short_record names one record that loses its last field. The base text is valid, so a
    // test's error can come just from what it changed.
    auto text_of = [&](uint64_t rows, const std::map<std::pair<uint64_t, uint64_t>, std::string>& edits,
                       std::optional<uint64_t> short_record = std::nullopt) {
        std::string t;
        for (uint64_t j = 0; j < width; ++j) t += (j ? "," : "") + s.entries[j].name;
        t += "\n";
        for (uint64_t r = 0; r < rows; ++r) {
            // An empty optional compares unequal to any record number, so without a short record
            // all of them get the full width.
            const uint64_t n = short_record == r ? width - 1 : width;
            for (uint64_t j = 0; j < n; ++j) {
                auto e = edits.find({r, j});
                t += (j ? "," : "") + (e != edits.end() ? e->second : value(r, j));
            }
            t += "\n";
        }
        return t;
    };
    std::vector<uint64_t> all(width);
    for (uint64_t j = 0; j < width; ++j) all[j] = j;
    // The counts cover no records, a few, exactly as many as are held, and one more, where the
    // held records have to be replayed into builders.
    for (uint64_t rows : {uint64_t(0), uint64_t(3), CSV_HELD_RECORDS, CSV_HELD_RECORDS + 1, uint64_t(700)}) {
        const std::string text = text_of(rows, {});
        std::vector<std::string> want;
        for (uint64_t j = 0; j < width; ++j) {
            // One column per read gives the reference, compared as text with the wide results.
            // Column names and positions play no part in it, which is why just the column is
            // dumped.
            auto one = read_mem(text, s, {j}, std::nullopt, serial_tuning());
            ASSERT_TRUE(one) << err_text(one.error());
            want.push_back(dump_column(table_columns_range(one->get(), 0, 1)[0].get()));
        }
        for (const CsvReadTuning& t : {serial_tuning(), parallel_tuning(4096)}) {
            auto whole = read_mem(text, s, all, std::nullopt, t);
            ASSERT_TRUE(whole) << err_text(whole.error());
            auto cols = table_columns_range(whole->get(), 0, width);
            for (uint64_t j = 0; j < width; ++j) EXPECT_EQ(dump_column(cols[j].get()), want[j]) << rows << " c" << j;
        }
        // The source's morsels: a range in memory, in a selection order of its own.
        const uint64_t body = text.find('\n') + 1;
        std::vector<uint64_t> reversed(all.rbegin(), all.rend());
        // parse_csv_chunk keeps the caller's order, unlike the whole-file reader. With the
        // selection reversed, cell 0 is the last column, so cell k is compared with
        // want[reversed[k]].
        auto cells = parse_csv_chunk(Bytes(reinterpret_cast<const uint8_t*>(text.data()) + body, text.size() - body),
                                     true, 2, ',', s, reversed, csv_column_map(width, reversed));
        ASSERT_TRUE(cells) << err_text(cells.error());
        for (uint64_t k = 0; k < width; ++k)
            EXPECT_EQ(dump_column((*cells)[k].get()), want[reversed[k]]) << rows << " c" << reversed[k];
    }
    // (edits, record one field short, the error) over 300 records; record r is on line r + 2.
    struct ErrorCase {
        std::map<std::pair<uint64_t, uint64_t>, std::string> edits;
        std::optional<uint64_t> short_record;
        std::string error;
    };
    const std::vector<ErrorCase> cases = {
        {{{{2, 50}, "x50"}, {{3, 10}, "x10"}}, std::nullopt, "line 4: invalid i64 value x50"},
        {{{{3, 10}, "x10"}, {{2, 60}, "x60"}}, std::nullopt, "line 4: invalid i64 value x60"},
        {{{{2, 62}, "y"}, {{2, 20}, "x20"}}, std::nullopt, "line 4: invalid i64 value x20"},
        {{{{2, 13}, "yes"}, {{5, 0}, "x"}}, std::nullopt, "line 4: invalid bool value yes"},
        {{{{4, 5}, "z"}}, 3, "line 5: expected 70 fields, found 69"},
        {{{{2, 5}, "z"}}, 3, "line 4: invalid i64 value z"},
        {{{{280, 0}, "late"}, {{100, 4}, "2024-13-01"}}, std::nullopt, "line 102: invalid date value 2024-13-01"},
        {{{{280, 0}, "late"}}, std::nullopt, "line 282: invalid i64 value late"},
    };
    // The cases above contain literal column numbers and the counts 70 and 69, so they hold for
    // this width alone. A new threshold stops the test here and does not let it fail in confusing
    // ways later.
    ASSERT_EQ(width, 70u);
    for (const ErrorCase& c : cases) {
        const std::string text = text_of(300, c.edits, c.short_record);
        for (const CsvReadTuning& t : {serial_tuning(), parallel_tuning(4096)}) {
            auto r = read_mem(text, s, all, std::nullopt, t);
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(err_text(r.error()), "csv parse error at " + c.error);
        }
        // Three records: all of them held.
        const std::string head = text_of(3, c.edits, c.short_record);
        auto r = read_mem(head, s, all, std::nullopt, serial_tuning());
        const bool in_head = c.error.starts_with("line 4:") || c.error.starts_with("line 3:");
        EXPECT_EQ(!r && err_text(r.error()) == "csv parse error at " + c.error, in_head) << c.error;
    }
}

// ---- the reader --------------------------------------------------------------------

TEST(CsvReader, SelectionsHeadersAndLimits) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Float}});
    const std::string text = "a,b,c\n1,x,2.5\n2,,\n3,z,bad\n";
    EXPECT_EQ(dump_table(*read_mem("a,b,c\n", s, {0, 1})), "a:Int[];b:Str[];");
    EXPECT_EQ(dump_table(*read_mem(text, s, {2, 0, 2}, 2)), "a:Int[1,2];c:Float[2.5,null];");
    EXPECT_EQ(dump_table(*read_mem(text, s, {0}, 0)), "a:Int[];");
    // A limit above the number of records is not an error; the read ends with the file.
    EXPECT_EQ(dump_table(*read_mem(text, s, {0}, 100)), "a:Int[1,2,3];");
    EXPECT_EQ(err_text(read_mem(text, s, {2}).error()), "csv parse error at line 4: invalid f64 value bad");
    // No column selected: records are still split and counted.
    auto none = read_mem("a,b,c\n1,2,3\n4,5\n", s, {});
    // An empty selection does not skip validation: the field count is still checked for each
    // record that is read.
    EXPECT_EQ(err_text(none.error()), "csv parse error at line 3: expected 3 fields, found 2");
    auto zero = read_mem("a,b,c\n1,2,3\n", s, {});
    ASSERT_TRUE(zero);
    EXPECT_EQ(table_column_count(zero->get()), 0u);
    EXPECT_EQ(err_text(read_mem("a,b\n", s, {0}).error()), "csv parse error at line 1: expected 3 fields, found 2");
    // Index 3 is one past the last of three columns. It is refused as a shape error and not as a
    // parse error, since the request is at fault and not the text.
    EXPECT_EQ(read_mem(text, s, {3}).error(), EngineError::shape());
    EXPECT_EQ(err_text(read_mem("", s, {0}).error()), "csv parse error at line 0: empty file");
    Schema dup = schema_of({{"a", Kind::Int}, {"a", Kind::Int}});
    // Two columns of the same name cannot both go into the result table, so the read fails
    // although each value is valid.
    EXPECT_FALSE(read_mem("a,a\n1,2\n", dup, {0, 1}));
    // Without a header the first line is line 1.
    auto nh = read_mem("1,x,2\n1,x\n", s, {0}, std::nullopt, {}, false);
    EXPECT_EQ(err_text(nh.error()), "csv parse error at line 2: expected 3 fields, found 2");
}

TEST(CsvReader, TrailingLinesOnEveryPath) {
    Schema one = schema_of({{"a", Kind::Int}});
    Schema two = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
    struct Case {
        std::string text;
        bool two_cols;
        std::string want;
    };
    // One empty line at the end is dropped and no more. A second one is a record: null in a
    // one-column table, but an error with two columns, as it has one field where two are expected.
    const std::vector<Case> cases = {
        {"a\n1\n2\n\n", false, "a:Int[1,2];"},
        {"a\n1\n2\n\n\n", false, "a:Int[1,2,null];"},
        {"a,b\n1,2\n\n\n", true, "!csv parse error at line 3: expected 2 fields, found 1"},
        {"a\r\n1\r\n2\r\n", false, "a:Int[1,2];"},
        {"a\n1\n2\r", false, "a:Int[1,2];"},
        {"a\n1\n2", false, "a:Int[1,2];"},
        {"a\n\n", false, "a:Int[];"},
        {"a", false, "a:Int[];"},
    };
    for (const auto& c : cases) {
        // Serial reading, a chunk target of one byte and the default tuning must agree. With such
        // a small target the final empty line can fall in a chunk apart from the records before
        // it, yet it must be treated as the file's end and not the chunk's.
        for (auto tuning : {serial_tuning(), parallel_tuning(1), CsvReadTuning{}}) {
            SCOPED_TRACE(c.text);
            auto r = read_mem(c.text, c.two_cols ? two : one, c.two_cols ? std::vector<uint64_t>{0, 1} : std::vector<uint64_t>{0},
                              std::nullopt, tuning);
            if (c.want[0] == '!') {
                ASSERT_FALSE(r);
                EXPECT_EQ(err_text(r.error()), c.want.substr(1));
            } else {
                ASSERT_TRUE(r) << err_text(r.error());
                EXPECT_EQ(dump_table(*r), c.want);
            }
        }
    }
}

// The seed fixes the text, so two calls with the same arguments agree. Names mix empty, quoted and
// plain forms, about one score in seven is missing, and line endings switch between CRLF and LF.
// Scores are eighths, which std::to_string's six decimals hold exactly.
std::string generated_csv(uint64_t rows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out = "id,name,score,flag,day\n";
    for (uint64_t i = 0; i < rows; ++i) {
        out += std::to_string(int64_t(rng() % 100000) - 50000) + ",";
        uint64_t k = rng() % 6;
        out += k == 0 ? "" : k == 1 ? "\"a,\"\"b\"" : "n" + std::to_string(rng() % 50);
        out += ",";
        if (rng() % 7) out += std::to_string(double(rng() % 100000) / 8);
        out += ",";
        out += rng() % 2 ? "true" : "false";
        out += ",2024-01-" + std::to_string(10 + rng() % 18);
        out += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    return out;
}

TEST(CsvReader, ParallelChunksEqualTheSerialRead) {
    Schema s = schema_of({{"id", Kind::Int}, {"name", Kind::Str}, {"score", Kind::Float}, {"flag", Kind::Bool},
                          {"day", Kind::Date}});
    const std::string text = generated_csv(9000, 3);
    auto serial = read_mem(text, s, {0, 1, 2, 3, 4}, std::nullopt, serial_tuning());
    ASSERT_TRUE(serial) << err_text(serial.error());
    // The targets run from one byte to 1 MiB. Records stay under 50 bytes, so 9000 of them take
    // less than 450000 bytes and the last target covers the whole text in one chunk.
    for (uint64_t chunk : {1ull, 1000ull, 50000ull, 1ull << 20}) {
        auto par = read_mem(text, s, {0, 1, 2, 3, 4}, std::nullopt, parallel_tuning(chunk));
        ASSERT_TRUE(par);
        EXPECT_EQ(dump_table(*par), dump_table(*serial)) << chunk;
    }
    // A bad value near the end is reported at its own line by both paths.
    std::string bad = text;
    // The search starts before the final line feed, so it finds the one that ends the last record
    // but one. The bad record goes in just after it, ahead of the last record.
    auto pos = bad.rfind("\n", bad.size() - 2);
    bad.insert(pos + 1, "1,x,oops,true,2024-01-01\n");
    const uint64_t line = uint64_t(std::count(bad.begin(), bad.begin() + long(pos) + 1, '\n')) + 1;
    const std::string want = "csv parse error at line " + std::to_string(line) + ": invalid f64 value oops";
    EXPECT_EQ(err_text(read_mem(bad, s, {2}, std::nullopt, serial_tuning()).error()), want);
    // A chunk sees just its own range, so the line it reports has to take in the lines of the
    // chunks before it to match the serial number.
    EXPECT_EQ(err_text(read_mem(bad, s, {2}, std::nullopt, parallel_tuning(100)).error()), want);
    // One long line and no line feed after the first target: one chunk.
    std::string wide = "a\n" + std::string(5000, '7');
    // The column is read as text because 5000 digits do not fit an Int. The target of 10 bytes
    // falls inside the line, and the chunk must stretch to its end without splitting the value.
    auto w = read_mem(wide, schema_of({{"a", Kind::Str}}), {0}, std::nullopt, parallel_tuning(10));
    ASSERT_TRUE(w);
    EXPECT_EQ(dump_table(*w), "a:Str['" + std::string(5000, '7') + "'];");
}

// The guard answers only the bus errors of its own mappings: a read past the
// end of another mapping of a truncated file still ends the process, killed
// by the signal or, under a sanitizer whose handler was there before the
// guard, by that handler's report (exit status 1; the child itself exits 0,
// 3 or with the byte it read).
TEST(CsvFileDeathTest, ABusErrorOutsideAGuardedMappingStillEndsTheProcess) {
    // In this style googletest runs the test binary again for the child instead of only forking.
    // The child therefore starts without the parent's threads and repeats the test from its top,
    // making its own directory and file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const uint64_t size = 1 << 20;
    std::string p = dir.file("t.csv", std::string(size, 'x'));
    auto f = CsvFile::open(p);
    ASSERT_TRUE(f);
    // A null here would mean the file was not mapped, and the test would then say nothing about
    // guarded mappings.
    ASSERT_NE(f->bytes(), nullptr);
    // The child makes its own mapping, which the guard does not know, and cuts the file to
    // nothing. The pages then lie past the end of the file, so reading the middle one raises
    // SIGBUS. Exit status 3 means that the mapping or the truncation failed.
    EXPECT_EXIT(
        {
            const int fd = ::open(p.c_str(), O_RDONLY);
            auto* m = static_cast<const volatile uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
            if (m == MAP_FAILED || ::truncate(p.c_str(), 0) != 0) std::_Exit(3);
            std::_Exit(m[size / 2]);
        },
        [](int status) {
            // Neither other ending is accepted: status 3 is a failed setup, and a read that
            // succeeded would exit with the code of 'x', 120.
            return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
        },
        "");
}

// A mapping large enough to have its pages dropped on the pool before it is
// unmapped: every byte read in place is the file's, and the file opens and
// reads the same again after the first is closed.
TEST(CsvReader, ALargeMappingReadsWholeAndClosesOnThePool) {
    TempDir dir;
    std::string text(uint64_t(72) << 20, 'a');
    // The step of 4093 is below 4096, so each 4 KiB page gets at least one digit, and the digit
    // depends on the offset. Pages are thus not all alike, and one mapped to the wrong place can
    // be noticed.
    for (uint64_t i = 0; i < text.size(); i += 4093) text[i] = char('0' + i % 10);
    const std::string p = dir.file("big.csv", text);
    // The file object dies at the end of each round, so the second round opens the path after the
    // first mapping has been given up.
    for (int round = 0; round < 2; ++round) {
        auto f = CsvFile::open(p);
        ASSERT_TRUE(f);
        ASSERT_NE(f->bytes(), nullptr);
        ASSERT_EQ(f->size(), text.size());
        EXPECT_EQ(std::memcmp(f->bytes(), text.data(), text.size()), 0) << "round " << round;
        EXPECT_TRUE(f->check_unchanged());
    }
}

TEST(CsvReader, FileChangedWhileReadIsAnIoError) {
    TempDir dir;
    const std::string text = generated_csv(2000, 5);
    std::string p = dir.file("t.csv", text);
    auto f = CsvFile::open(p);
    ASSERT_TRUE(f);
    // Read in place: the pages the truncation takes fault, and the guard
    // turns the fault into the error.
    ASSERT_NE(f->bytes(), nullptr);
    // The file is cut after it was opened, so the reader still works with the old size and runs
    // into pages that no longer exist.
    ASSERT_EQ(::truncate(p.c_str(), off_t(text.size() / 2)), 0);
    Schema s = schema_of({{"id", Kind::Int}, {"name", Kind::Str}, {"score", Kind::Float}, {"flag", Kind::Bool},
                          {"day", Kind::Date}});
    // Both reads share the same open file. The second must fail as well, so the change is not
    // forgotten once it has been reported.
    for (auto tuning : {serial_tuning(), parallel_tuning(1000)}) {
        auto r = read_csv_input(*f, CsvOptions{}, s, {0}, std::nullopt, tuning);
        ASSERT_FALSE(r);
        EXPECT_EQ(err_text(r.error()), "io error: " + p + " changed while it was read");
    }
    // A one-column sample that runs into the lost part reads a line of
    // zeros there, which a text column would take: the inference fails.
    std::string ints = "a\n";
    for (int i = 0; i < 1500; ++i) ints += std::to_string(1000 + i) + "\n";
    std::string pi = dir.file("i.csv", ints);
    auto fi = CsvFile::open(pi);
    ASSERT_TRUE(fi);
    // The text is 2 + 1500 * 5 = 7502 bytes and 1875 remain. A sample of 1024 records needs 5122
    // bytes, so it has to run past the cut.
    ASSERT_EQ(::truncate(pi.c_str(), off_t(ints.size() / 4)), 0);
    auto inferred = infer_csv_schema_input(*fi, CsvOptions{});
    ASSERT_FALSE(inferred);
    EXPECT_EQ(err_text(inferred.error()), "io error: " + pi + " changed while it was read");
    // A rewrite of the same size is caught by the stat check at the end.
    std::string q = dir.file("u.csv", "a\n1\n");
    auto g = CsvFile::open(q);
    ASSERT_TRUE(g);
    // The size is the same before and after the rewrite, so the timestamps have to show it. The
    // pause keeps the second write from landing on the same clock tick as the first.
    usleep(10000);
    dir.file("u.csv", "a\n2\n");
    auto r = read_csv_input(*g, CsvOptions{}, schema_of({{"a", Kind::Int}}), {0}, std::nullopt);
    EXPECT_EQ(err_text(r.error()), "io error: " + q + " changed while it was read");
    EXPECT_EQ(read_csv(dir.path.string() + "/missing.csv", CsvOptions{}, s, {0}, std::nullopt).error().variant(),
              EngineError::Variant::Io);
    EXPECT_EQ(err_text(read_csv(dir.file("e.csv", ""), CsvOptions{}, s, {0}, std::nullopt).error()),
              "csv parse error at line 0: empty file");
}

// Writes name:Kind and a space for each entry, the last included, so the expected strings end in a
// space.
std::string kinds_of(const Schema& s) {
    std::string out;
    for (const auto& e : s.entries) out += e.name + ":" + std::string(kind_name(e.kind)) + " ";
    return out;
}

// ---- the source --------------------------------------------------------------------

// Memory input owning its text, for sources that outlive the caller's string.
class OwnedMemory final : public CsvInput {
public:
    // The view is made from the member text_ and not from the parameter, which has been moved
    // from. It points into this object, so the object must stay where it was built; make_unique
    // sees to that.
    explicit OwnedMemory(std::string text) : text_(std::move(text)), mem_(std::string_view(text_)) {}
    uint64_t size() const override { return mem_.size(); }
    // The text is offered through read_at, with no override that exposes the bytes directly, so a
    // source over this input goes through reads. The parallel count test contrasts it with
    // CsvMemory for that reason.
    Result<void> read_at(uint64_t o, uint64_t n, uint8_t* d) const override { return mem_.read_at(o, n, d); }
    Result<void> check_unchanged() const override { return {}; }
    EngineError changed() const override { return mem_.changed(); }

private:
    // text_ must stay declared before mem_. Members are initialized in declaration order, and the
    // other way round the view would be taken from a string not yet built.
    std::string text_;
    CsvMemory mem_;
};

// Columns are requested by name here, whereas read_mem takes indices. On failure the test is
// marked failed and a null pointer returned, so a caller that goes on to use the source relies on
// its text being valid.
std::unique_ptr<CsvSource> source_of(const std::string& text, const Schema& s, std::vector<std::string> cols,
                                     std::optional<uint64_t> limit = std::nullopt, bool header = true) {
    CsvOptions o;
    o.has_header = header;
    auto r = csv_source_from_input(std::make_unique<OwnedMemory>(text), o, s, cols, limit);
    EXPECT_TRUE(r) << err_text(r.error());
    return r ? std::move(*r) : nullptr;
}

// Every morsel loaded and each column joined, as a table.
Result<CellRef> drain(CsvSource& src, const std::vector<std::string>& names) {
    std::vector<std::vector<CellRef>> cols(names.size());
    uint64_t rows = 0;
    for (uint64_t i = 0; i < src.morsel_count(); ++i) {
        // Morsels are loaded in order, which keeps the rows in file order when they are joined.
        // The first error leaves the function at once, so it belongs to the earliest bad morsel.
        Block b = DV_TRY(src.load_morsel(i));
        rows += b.rows;
        for (size_t c = 0; c < names.size(); ++c) cols[c].push_back((*b.columns[c].source())->cell());
    }
    // The source fixed its row count before any value was parsed. The rows delivered by the
    // morsels must add up to it.
    EXPECT_EQ(rows, src.rows());
    std::vector<CellRef> joined;
    for (size_t c = 0; c < names.size(); ++c) {
        // Without morsels there is no cell to join or to take a kind from, so an empty column is
        // built from the kind the source states.
        if (cols[c].empty()) {
            auto b = csv_builder_new(src.kinds()[c]);
            joined.push_back(csv_builder_finish(std::move(*b)));
        } else {
            joined.push_back(*kernels::concat(std::move(cols[c])));
        }
    }
    return DV_TRY_K(table_from_columns(names, std::move(joined)));
}

// Column a holds the record's own number, so record i is on line i + 2 and a value shows at once
// which row it came from. end applies to the records; the header keeps a plain line feed.
std::string int_rows(uint64_t n, const std::string& end = "\n") {
    std::string out = "a,b\n";
    for (uint64_t i = 0; i < n; ++i) out += std::to_string(i) + ",x" + end;
    return out;
}

TEST(CsvSourceTest, MorselsOf2048Records) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
    auto empty = source_of("a,b\n", s, {"a"});
    EXPECT_EQ(empty->morsel_count(), 0u);
    // offsets() has one more entry than there are morsels, each morsel lying between two
    // neighbours. With none, just the start of the records is left: byte 4, after "a,b\n".
    EXPECT_EQ(empty->offsets(), std::vector<uint64_t>{4});
    auto exact = source_of(int_rows(2048), s, {"a"});
    EXPECT_EQ(exact->morsel_count(), 1u);
    EXPECT_EQ(exact->offsets().size(), 2u);
    // 2049 records are one too many for a single morsel, so the second holds just the value 2048.
    // The names are given as b, a, which makes a the column at index 1.
    auto two = source_of(int_rows(2049), s, {"b", "a"});
    ASSERT_EQ(two->morsel_count(), 2u);
    auto m1 = two->load_morsel(1);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->rows, 1u);
    EXPECT_EQ(dump_column((*m1->columns[1].source())->cell().get()), "Int[2048]");
    // Trailing empty lines, CRLF and a missing last line feed.
    for (const std::string& text : {int_rows(4096) + "\n", int_rows(4096, "\r\n"), int_rows(4097) + "\n\n",
                                    int_rows(2047) + "5,y", int_rows(2048) + "\n\n", int_rows(3) + "\r"}) {
        // The whole-file read serves as the reference for values and errors alike. The texts
        // ending in two extra line feeds must fail on both sides: one empty line is dropped and
        // the other is a record with one field of two.
        auto src = source_of(text, s, {"a", "b"});
        auto got = drain(*src, {"a", "b"});
        auto want = read_mem(text, s, {0, 1});
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) EXPECT_EQ(dump_table(*got), dump_table(*want));
        else EXPECT_EQ(got.error(), want.error());
    }
    // A column requested twice, and a repeated header name (the first wins).
    auto twice = source_of(int_rows(3), s, {"a", "b", "a"});
    auto blk = twice->load_morsel(0);
    ASSERT_TRUE(blk);
    EXPECT_EQ(dump_column((*blk->columns[2].source())->cell().get()), "Int[0,1,2]");
    Schema dup = schema_of({{"x", Kind::Int}, {"x", Kind::Str}});
    // A name is looked up from the left, so both requests get the Int column. The source accepts
    // the repeated name that the table-building reader refuses, as it hands out columns without
    // making a table.
    auto both = source_of("x,x\n1,a\n", dup, {"x", "x"});
    auto dblk = both->load_morsel(0);
    ASSERT_TRUE(dblk);
    EXPECT_EQ(dump_column((*dblk->columns[1].source())->cell().get()), "Int[1]");
    // With no requested column the rows are still counted and checked.
    auto none = source_of(int_rows(3000), s, {});
    EXPECT_EQ(none->morsel_count(), 2u);
    // 3000 records fill one morsel of 2048 and leave 952 for the second. The row count has to come
    // from the records, as there is no column to take it from.
    EXPECT_EQ(none->load_morsel(1)->rows, 952u);
}

// The line-feed count that marks every 2048th record, under each
// instruction-set copy: lines of 1 to 150 bytes (so 64-byte strides hold from
// none to dozens of line feeds), whole and with limits that stop on, just
// before and just after a mark; the marks are where the 2048th line feeds are.
TEST(CsvSourceTest, RecordMarksUnderEachCopy) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
    std::mt19937_64 rng(17);
    std::string text = "a,b\n";
    std::vector<uint64_t> ends;  // offset past each record's line feed
    for (int r = 0; r < 9000; ++r) {
        // The first 100 of every 500 records have no padding and take three bytes, so a 64-byte
        // stride holds about 21 line feeds. Others reach 150 bytes, longer than two strides, so
        // some strides have none.
        const uint64_t pad = r % 500 < 100 ? 0 : rng() % 148;
        text += std::to_string(r % 10) + "," + std::string(pad, 'p') + "\n";
        ends.push_back(text.size());
    }
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(1),
                                          std::optional<uint64_t>(2047), std::optional<uint64_t>(2048),
                                          std::optional<uint64_t>(2049), std::optional<uint64_t>(8999)}) {
        for (Isa isa : test_util::runnable_isas()) {
            // The cap is process-wide state and decides which copy the count runs. Just the sets
            // this machine can run are tried.
            force_isa_cap(isa);
            SCOPED_TRACE("isa " + std::to_string(int(isa)) + " limit " + std::to_string(limit.value_or(0)));
            auto src = source_of(text, s, {"a"}, limit);
            ASSERT_TRUE(src);
            const uint64_t rows = limit.value_or(ends.size());
            EXPECT_EQ(src->rows(), rows);
            const std::vector<uint64_t>& off = src->offsets();
            // One offset per started group of 2048 records, plus the end: 2048 rows give 2
            // offsets, 2049 give 3 and 8999 give 6.
            ASSERT_EQ(off.size(), (rows + 2047) / 2048 + 1);
            EXPECT_EQ(off.front(), 4u);
            // ends[n - 1] is the offset after record n, so the start of morsel k is ends[2048 * k
            // - 1]. The first and last offsets are checked separately, since the first is the
            // header's end and the last depends on the limit.
            for (size_t k = 1; k + 1 < off.size(); ++k) EXPECT_EQ(off[k], ends[2048 * k - 1]) << k;
            // With a limit the last offset is the end of the last record wanted, not the end of
            // the file.
            EXPECT_EQ(off.back(), ends[rows - 1]);
        }
        // Lifts the cap again, so the tests that run after this one are not held to the last set
        // tried.
        force_isa_cap(Isa::Avx512);
    }
}

// The count spread over workers (a few MiB of records of every length) finds
// the same marks as the one-thread count, in place and through reads.
TEST(CsvSourceTest, RecordMarksOfAParallelCount) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
    std::mt19937_64 rng(23);
    std::string text = "a,b\n";
    std::vector<uint64_t> ends;
    while (text.size() < (5u << 20)) {
        const uint64_t pad = rng() % 4 == 0 ? 0 : rng() % 160;
        text += std::to_string(ends.size() % 10) + "," + std::string(pad, 'p') + "\n";
        ends.push_back(text.size());
    }
    CsvOptions o;
    for (uint64_t w : {1, 2, 5}) {
        // The worker count is shared by the whole process, so it is set before the source is
        // built, when the records are counted, and put back to 0 after the loop.
        set_workers(w);
        for (bool in_place : {true, false}) {
            SCOPED_TRACE("workers " + std::to_string(w) + (in_place ? " in place" : " read"));
            std::unique_ptr<CsvInput> in;
            if (in_place)
                in = std::make_unique<CsvMemory>(std::string_view(text));
            else
                in = std::make_unique<OwnedMemory>(text);
            auto src = csv_source_from_input(std::move(in), o, s, {"a"}, std::nullopt);
            ASSERT_TRUE(src);
            EXPECT_EQ((*src)->rows(), ends.size());
            const std::vector<uint64_t>& off = (*src)->offsets();
            ASSERT_EQ(off.size(), (ends.size() + 2047) / 2048 + 1);
            for (size_t k = 1; k + 1 < off.size(); ++k) ASSERT_EQ(off[k], ends[2048 * k - 1]) << k;
            EXPECT_EQ(off.back(), ends.back());
        }
    }
    set_workers(0);
}

TEST(CsvSourceTest, LimitsErrorsAndLineNumbers) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
    auto limited = source_of(int_rows(5000), s, {"a"}, 10);
    EXPECT_EQ(limited->rows(), 10u);
    EXPECT_EQ(limited->morsel_count(), 1u);
    // The count stopped at the limit with text still ahead. Below, a limit of 6 over five records
    // and an empty line finds the end first, so that source reports five rows and the end reached.
    EXPECT_FALSE(limited->reached_end());
    EXPECT_EQ(dump_column((*limited->load_morsel(0)->columns[0].source())->cell().get()),
              "Int[0,1,2,3,4,5,6,7,8,9]");
    auto zero = source_of(int_rows(5), s, {"a"}, 0);
    EXPECT_EQ(zero->morsel_count(), 0u);
    auto all = source_of(int_rows(5) + "\n", s, {"a"}, 6);
    EXPECT_EQ(all->rows(), 5u);
    EXPECT_TRUE(all->reached_end());

    std::string bad = int_rows(4000);
    bad.replace(bad.find("\n2048,x\n"), 8, "\nz,x\n");
    auto src = source_of(bad, s, {"a"});
    EXPECT_TRUE(src->load_morsel(0));
    EXPECT_EQ(err_text(src->load_morsel(1).error()), "csv parse error at line 2050: invalid i64 value z");
    auto nh = source_of("1,x\n2\n", s, {"a"}, std::nullopt, false);
    EXPECT_EQ(err_text(nh->load_morsel(0).error()), "csv parse error at line 2: expected 2 fields, found 1");

    CsvOptions o;
    Schema three = schema_of({{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Int}});
    // The header's width and the requested names are checked when the source is made, so these
    // errors come before any morsel is asked for.
    auto hdr = csv_source_from_input(std::make_unique<CsvMemory>(std::string_view("a,b\n1,2\n")), o, three, {"a"},
                                     std::nullopt);
    EXPECT_EQ(err_text(hdr.error()), "csv parse error at line 1: expected 3 fields, found 2");
    auto missing = csv_source_from_input(std::make_unique<CsvMemory>(std::string_view("a,b\n1,2\n")), o, s, {"zz"},
                                         std::nullopt);
    EXPECT_EQ(missing.error(), EngineError::type());
    EXPECT_EQ(err_text(csv_source_from_input(std::make_unique<CsvMemory>(std::string_view("")), o, s, {"a"},
                                             std::nullopt)
                           .error()),
              "csv parse error at line 0: empty file");
}

TEST(CsvSourceTest, TruncationDuringTheScanIsAnIoError) {
    TempDir dir;
    const std::string text = int_rows(10000);
    std::string p = dir.file("t.csv", text);
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
    auto src = csv_source_new(p, CsvOptions{}, s, {"a"}, std::nullopt);
    ASSERT_TRUE(src);
    EXPECT_TRUE((*src)->load_morsel(0));
    // 22964 of the file's 68894 bytes remain. Morsel 4, the last of five, starts at record 8192,
    // far past the cut.
    ASSERT_EQ(::truncate(p.c_str(), off_t(text.size() / 3)), 0);
    auto r = (*src)->load_morsel(4);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), "io error: " + p + " changed while it was read");
    // The first 2048 records end at byte 13230, so their bytes are still in the file. The load
    // fails all the same, because results from a file that has changed are refused as a whole.
    auto again = (*src)->load_morsel(0);
    EXPECT_EQ(err_text(again.error()), "io error: " + p + " changed while it was read");
}

TEST(CsvSourceTest, ScansRunThroughTheDriverAtAnyWorkerCount) {
    TempDir dir;
    const std::string text = generated_csv(7000, 11);
    std::string p = dir.file("g.csv", text);
    auto plan = Plan::scan_csv(p, CsvOptions{});
    ASSERT_FALSE(plan.is_error());
    // The reference points into the plan, so plan must outlive all uses of s.
    const Schema& s = plan.plan().as<Plan::Scan>()->schema;
    EXPECT_EQ(kinds_of(s), "id:Int name:Str score:Float flag:Bool day:Date ");
    auto want = read_csv(p, CsvOptions{}, s, {0, 1, 2, 3, 4}, std::nullopt);
    ASSERT_TRUE(want);
    for (uint64_t w : {1, 4}) {
        set_workers(w);
        QueryCtx ctx;
        // The result must equal the direct read in row order too, since the text comparison would
        // show morsels joined in the order in which the workers finished them.
        auto got = run_query(plan.plan(), ctx);
        ASSERT_TRUE(got) << err_text(got.error());
        EXPECT_EQ(dump_table(*got), dump_table(*want));
    }
    // A bad value late in the file is reported at its line whatever the lanes.
    std::string bad = text;
    auto pos = bad.rfind("\n", bad.size() - 2);
    bad.insert(pos + 1, "1,x,oops,true,2024-01-01\n");
    const uint64_t line = uint64_t(std::count(bad.begin(), bad.begin() + long(pos) + 1, '\n')) + 1;
    std::string q = dir.file("bad.csv", bad);
    for (uint64_t w : {1, 4}) {
        set_workers(w);
        QueryCtx ctx;
        // The bad value lies far beyond the sampled records, so inference still makes score a
        // Float and the plan is built. The error appears when the query runs, and must name the
        // same line with one worker or four.
        auto got = run_query(Plan::scan_csv(q, CsvOptions{}).plan(), ctx);
        ASSERT_FALSE(got);
        EXPECT_EQ(err_text(got.error()),
                  "csv parse error at line " + std::to_string(line) + ": invalid f64 value oops");
    }
    set_workers(0);
    EXPECT_EQ(Plan::scan_csv(dir.path.string() + "/none.csv", CsvOptions{}).error().variant(),
              EngineError::Variant::Io);
}

// ---- inference ---------------------------------------------------------------------

TEST(CsvInference, LadderOfKinds) {
    // A kind must fit all the sampled values: 1 and 2.5 make a Float, and adding x makes text.
    // Empty fields do not count against a kind, but a column with nothing else, or with no
    // records, becomes Str. TRUE is not a Bool form, so that column is Str as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b,c\n1,1,1\n2,2.5,true\n3,,x\n", "a:Int b:Float c:Str "},
        {"a,b,c\nTRUE,007,1e3\nfalse,1,NaN\n", "a:Str b:Int c:Float "},
        {"a,b\ntrue,\nfalse,\n", "a:Bool b:Str "},
        {"d,ts,t\n2024-01-05,2024-01-05T10:20:30,10:20:30\n", "d:Date ts:Timestamp t:Time "},
        {"a,b\n", "a:Str b:Str "},
        {"\n\n1\n", ":Int "},
        {"\n1\n", ":Int "},
        {"\"x\"\"y\",b\n1,2\n", "x\"y:Int b:Int "},
    };
    for (const auto& [text, want] : cases) {
        CsvMemory in(text);
        auto s = infer_csv_schema_input(in, CsvOptions{});
        ASSERT_TRUE(s) << text << err_text(s.error());
        EXPECT_EQ(kinds_of(*s), want) << text;
    }
}

TEST(CsvInference, OptionsAndErrors) {
    CsvOptions o;
    o.has_header = false;
    CsvMemory in("1,2.5,x\n2,3,y\n");
    EXPECT_EQ(kinds_of(*infer_csv_schema_input(in, o)), "column0:Int column1:Float column2:Str ");
    // With nothing sampled there is no evidence for a kind, so all the columns fall back to Str.
    o.infer_rows = 0;
    EXPECT_EQ(kinds_of(*infer_csv_schema_input(in, o)), "column0:Str column1:Str column2:Str ");
    CsvOptions ov;
    // A name the file lacks is ignored, and of two entries for one column the first wins. An
    // override is taken without checking the data: b becomes Int although its one value is x.
    ov.kind_overrides = {{"zz", Kind::Int}, {"a", Kind::Str}, {"a", Kind::Float}, {"b", Kind::Int}};
    CsvMemory in2("a,b\n1,x\n");
    EXPECT_EQ(kinds_of(*infer_csv_schema_input(in2, ov)), "a:Str b:Int ");
    CsvOptions tab;
    tab.delimiter = '\t';
    CsvMemory in3("a\tb\n1\t2\n");
    EXPECT_EQ(kinds_of(*infer_csv_schema_input(in3, tab)), "a:Int b:Int ");

    // Only infer_rows records are sampled; the 1025th fails at reading.
    std::string big = "a\n";
    for (int i = 0; i < 1024; ++i) big += std::to_string(i) + "\n";
    big += "2.5\n";
    CsvMemory in4(big);
    auto s = infer_csv_schema_input(in4, CsvOptions{});
    EXPECT_EQ(kinds_of(*s), "a:Int ");
    EXPECT_EQ(err_text(read_csv_input(in4, CsvOptions{}, *s, {0}, std::nullopt).error()),
              "csv parse error at line 1026: invalid i64 value 2.5");

    // A text of nothing but line ends counts as an empty file, even though an empty header line is
    // accepted when a value follows it. Header names and sampled fields are both checked for
    // UTF-8.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"\n", "csv parse error at line 0: empty file"},
        {"\n\n", "csv parse error at line 0: empty file"},
        {"\r\n\r\n", "csv parse error at line 0: empty file"},
        {"a,b\n1\n", "csv parse error at line 2: expected 2 fields, found 1"},
        {"a\n\"x\n", "csv parse error at line 2: unterminated quoted field"},
        {"\xff\n1\n", "csv parse error at line 1: field is not valid utf-8"},
        {"a\n\xff\n", "csv parse error at line 2: field is not valid utf-8"},
    };
    for (const auto& [text, want] : errors) {
        CsvMemory m(text);
        auto r = infer_csv_schema_input(m, CsvOptions{});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(err_text(r.error()), want);
    }
    TempDir dir;
    EXPECT_EQ(err_text(infer_csv_schema(dir.file("e.csv", ""), CsvOptions{}).error()),
              "csv parse error at line 0: empty file");
}

// ---- the writer --------------------------------------------------------------------

CellRef one_column_table(const char* name, CellRef col) {
    std::vector<std::string> names{name};
    std::vector<CellRef> cols{std::move(col)};
    return *table_from_columns(names, std::move(cols));
}

CellRef str_column(const std::vector<std::optional<std::string>>& v) {
    // An absent optional becomes a null and an empty string stays a valid value, so the writer can
    // be given both and its output for each compared.
    StrBuilder b = str_builder_new();
    for (const auto& s : v)
        if (s) str_builder_push(b, *s);
        else str_builder_push_null(b);
    return str_builder_finish(std::move(b));
}

TEST(CsvWriter, FloatTexts) {
    // Plain notation covers 1e-4 up to but not including 1e16; outside it an exponent is written.
    // Whole numbers keep a trailing .0, so that a column of them reads back as Float and not as
    // Int.
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3.0"},       {1e16, "1e16"},       {0.0001, "0.0001"},     {1e-5, "1e-5"},
        {NAN, "NaN"},       {-INFINITY, "-inf"},  {INFINITY, "inf"},      {-0.0, "-0.0"},
        {0.25, "0.25"},     {123456.789, "123456.789"}, {1.5e-7, "1.5e-7"},
        {1.2345678901234567e19, "1.2345678901234567e19"}, {9999999999999998.0, "9999999999999998.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {1e300, "1e300"}, {5e-324, "5e-324"},
    };
    for (const auto& [v, want] : cases) {
        std::string out;
        format_csv_float(v, out);
        EXPECT_EQ(out, want);
        // NaN is left out because it is unequal to itself. The others must read back to the same
        // double, though -0.0 equals 0.0, so its sign is checked by the text alone.
        if (!std::isnan(v)) {
            EXPECT_EQ(*csv_parse_float(out), v);
        }
    }
}

// A positive finite double's text built from its shortest scientific digits
// by hand, placed about the point or before the exponent: the reference the
// writer's texts must match.
std::string float_text_reference(double v) {
    char buf[40];
    // Without a precision, to_chars gives the fewest digits that read back to the same double.
    // That takes at most 24 characters, so the buffer is large enough.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, size_t(r.ptr - buf));
    const size_t e_pos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so the plus that to_chars writes for
    // exponents of zero or more is stepped over.
    std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+'), s.data() + s.size(), exp);
    std::string out;
    // For 1.5e-7 the digits are 15 and the exponent is -7, which gives 1.5e-7. A single digit gets
    // no point, so 1e16 stays 1e16.
    if (v >= 1e16 || v < 1e-4) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exp);
    }
    if (exp >= 0) {
        // The integer part has exp + 1 digits. For 123456.789 the exponent is 5, so six digits go
        // before the point. Where the digits run out, zeros fill the gap and .0 follows.
        const size_t int_len = size_t(exp) + 1;
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        // The first digit stands at decimal place -exp, so -exp - 1 zeros come before it: none for
        // 0.25 and three for 0.0001.
        out = "0." + std::string(size_t(-exp - 1), '0') + digits;
    }
    return out;
}

TEST(CsvWriter, FloatTextsMatchTheirShortestDigits) {
    std::mt19937_64 rng(7);
    std::vector<double> values;
    // Random bit patterns (half of them in the plain range), the edges of
    // every decade and of the plain range, whole numbers about 2^53 and short
    // decimals.
    while (values.size() < 200000) {
        // The mask clears the sign bit, since the reference takes positive values; the checking
        // loop adds the negative ones itself.
        double v = std::bit_cast<double>(rng() & 0x7fffffffffffffffull);
        // Random bits spread over the whole range of exponents, and few fall where plain notation
        // is used. At each odd size the loop waits for one that does, so half of the values test
        // that form.
        if (std::isfinite(v) && v != 0 && (values.size() % 2 == 0 || (v >= 1e-4 && v < 1e16))) values.push_back(v);
    }
    for (double p = 1e-30; p < 1e30; p *= 10)
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)}) values.push_back(v);
    for (double v : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308}) values.push_back(v);
    // Around 2^53 the gap between doubles goes from 1 to 2, so odd numbers above it round to a
    // neighbour. These values have 16 digits and lie below 1e16, so they are written in full.
    for (int64_t k = -3000; k <= 3000; ++k) values.push_back(double((int64_t(1) << 53) + k));
    for (int k = 1; k < 100000; ++k) values.push_back(k / 1000.0);
    values.push_back(std::nextafter(1e16, 0.0));
    for (double v : values) {
        for (double x : {v, -v}) {
            std::string out;
            format_csv_float(x, out);
            // Zero is not among the values, so x < 0 is enough to tell when the sign is due.
            const std::string want = (x < 0 ? "-" : "") + float_text_reference(v);
            ASSERT_EQ(out, want) << std::hexfloat << x;
        }
    }
}

TEST(CsvWriter, QuotingNullsAndKinds) {
    TempDir dir;
    std::string p = (dir.path / "out.csv").string();
    // A comma, a quote or a carriage return makes the writer add quotes; spaces at the ends do
    // not. The empty string and the null both come out as "", and both would read back as null. A
    // bare empty line in their place could be dropped at the end of a file.
    auto texts = str_column({"a,b", "say \"hi\"", "", std::nullopt, " pad ", "cr\rx"});
    ASSERT_TRUE(write_csv(one_column_table("s", texts).get(), p));
    EXPECT_EQ(slurp(p), "s\n\"a,b\"\n\"say \"\"hi\"\"\"\n\"\"\n\"\"\n pad \n\"cr\rx\"\n");

    IntBuilder d = int_builder_new(Kind::Date);
    int_builder_push(d, 19727);
    int_builder_push_null(d);
    IntBuilder i = int_builder_new(Kind::Int);
    int_builder_push(i, -5);
    int_builder_push(i, 7);
    BoolBuilder b = bool_builder_new();
    bool_builder_push_null(b);
    bool_builder_push(b, 1);
    FloatBuilder f = float_builder_new();
    float_builder_push(f, 3.0);
    float_builder_push_null(f);
    std::vector<std::string> names{"d", "i", "b", "f"};
    std::vector<CellRef> cols{int_builder_finish(std::move(d)), int_builder_finish(std::move(i)),
                              bool_builder_finish(std::move(b)), float_builder_finish(std::move(f))};
    auto t = *table_from_columns(names, std::move(cols));
    ASSERT_TRUE(write_csv(t.get(), p));
    // Here the nulls are plain empty fields between the commas, and the date is written in its
    // text form and not as the stored day count.
    EXPECT_EQ(slurp(p), "d,i,b,f\n2024-01-05,-5,,3.0\n,7,true,\n");

    // Read back with inference: the kinds come back.
    auto s = infer_csv_schema(p, CsvOptions{});
    ASSERT_TRUE(s);
    EXPECT_EQ(kinds_of(*s), "d:Date i:Int b:Bool f:Float ");
    auto back = read_csv(p, CsvOptions{}, *s, {0, 1, 2, 3}, std::nullopt);
    // The dump includes kinds and nulls, so this checks that a write, an inference and a read
    // together give back the same table.
    EXPECT_EQ(dump_table(*back), dump_table(t));
}

TEST(CsvWriter, FailuresLeaveTheOldFileAndNoTemporary) {
    TempDir dir;
    std::string p = dir.file("out.csv", "old contents\n");
    auto bad = one_column_table("s", str_column({"line\nfeed", "x"}));
    auto r = write_csv(bad.get(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()),
              "csv parse error at line 2: string contains a newline, which csv cannot represent");
    auto bad_name = one_column_table("a\nb", str_column({"x"}));
    EXPECT_EQ(err_text(write_csv(bad_name.get(), p).error()),
              "csv parse error at line 1: string contains a newline, which csv cannot represent");
    // Both failed writes had the path of an existing file. Its old content must be intact, so the
    // new text may not go into the file before all of it is known to be good.
    EXPECT_EQ(slurp(p), "old contents\n");
    // Counts what is left in the directory. A count of one means just out.csv is there, so a
    // failed write cleans up the file it was building.
    uint64_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path)) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    auto ok = one_column_table("s", str_column({"x"}));
    EXPECT_EQ(write_csv(ok.get(), (dir.path / "missing" / "x.csv").string()).error().variant(),
              EngineError::Variant::Io);

    // A symbolic link keeps pointing at the file, which is replaced.
    std::string real = dir.file("real.csv", "old\n");
    std::string link = (dir.path / "link.csv").string();
    // The link's target is relative, so it is resolved from the directory of the link and not from
    // the process's working directory.
    ASSERT_EQ(::symlink("real.csv", link.c_str()), 0);
    ASSERT_TRUE(write_csv(ok.get(), link));
    // Replacing the path as given would have turned the link into a regular file and left real.csv
    // with its old content. The write has to follow the link and replace the file it names.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "s\nx\n");
}

}  // namespace
}  // namespace dravik
