// The column-wise record parser against the record parser: wherever it takes
// a range it must give exactly the record parser's columns, and it must
// decline every range the record parser refuses. Texts are built so quotes,
// delimiters and line ends fall on either side of the 64-byte strides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "decode/decode.h"
#include "io/csv/csv.h"
#include "kernels/table.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik::csv_columns_test {
namespace {

using test_util::under_each_isa;

Bytes bytes_of(std::string_view t) { return Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()); }

std::string dump(const std::vector<CellRef>& cols) {
    std::string out;
    for (const CellRef& c : cols) {
        out += kind_name(c->kind_enum());
        out += ":";
        switch (c->kind_enum()) {
            case Kind::Float: {
                auto l = vector_into_float(c.get());
                for (size_t i = 0; i < l.values.size(); ++i) {
                    uint64_t bits;
                    std::memcpy(&bits, &l.values[i], 8);
                    out += l.validity[i] ? std::to_string(bits) : "-";
                    out += ",";
                }
                break;
            }
            case Kind::Bool: {
                auto l = vector_into_bool(c.get());
                for (size_t i = 0; i < l.values.size(); ++i) out += l.validity[i] ? char('0' + l.values[i]) : '-';
                break;
            }
            case Kind::Str: {
                auto l = vector_into_str(c.get());
                for (size_t i = 0; i < l.values.size(); ++i)
                    out += l.validity[i] ? std::to_string(l.values[i].size()) + "'" + l.values[i] + "," : "-,";
                break;
            }
            default: {
                auto l = vector_into_int(c.get());
                for (size_t i = 0; i < l.values.size(); ++i)
                    out += l.validity[i] ? std::to_string(l.values[i]) + "," : "-,";
            }
        }
        out += ";";
    }
    return out;
}

struct Parsed {
    bool ok;
    std::string text;  // the columns, or the error
};

Parsed by_records(std::string_view t, bool is_last, uint8_t delim, const Schema& s,
                  const std::vector<uint64_t>& sel) {
    auto map = csv_column_map(s.size(), sel);
    auto p = CsvRecordParser::create(delim, s, sel, map);
    if (!p) return {false, p.error().display()};
    auto r = p->range(bytes_of(t), is_last, 1);
    if (!r) return {false, r.error().display()};
    auto cols = std::move(*p).finish();
    if (!cols) return {false, cols.error().display()};
    return {true, dump(*cols)};
}

// The column-wise result, in memory and streamed in small reads; nothing when declined.
std::optional<std::string> by_columns(std::string_view t, bool is_last, uint8_t delim, const Schema& s,
                                      const std::vector<uint64_t>& sel) {
    auto map = csv_column_map(s.size(), sel);
    auto cols = parse_csv_columns(bytes_of(t), is_last, delim, s, sel, map);
    CsvMemory in(t);
    for (uint64_t read : {uint64_t(1), uint64_t(63), uint64_t(200)}) {
        auto streamed = parse_csv_columns_stream(in, 0, t.size(), is_last, delim, s, sel, map, read);
        EXPECT_TRUE(streamed);
        EXPECT_EQ(streamed->has_value(), cols.has_value()) << read;
        if (cols && *streamed) EXPECT_EQ(dump(**streamed), dump(*cols)) << read;
    }
    if (!cols) return std::nullopt;
    return dump(*cols);
}


Schema strs(uint64_t n) {
    Schema s;
    for (uint64_t j = 0; j < n; ++j) s.push("c" + std::to_string(j), Kind::Str);
    return s;
}

// A well-formed field of about `len` bytes: plain, quoted with delimiters,
// carriage returns and doubled quotes inside, or empty.
std::string field(std::mt19937_64& rng, uint64_t len, char delim) {
    std::string f;
    switch (rng() % 5) {
        case 0: return "";
        case 1: return "\"\"";
        case 2:
            for (uint64_t i = 0; i < len; ++i) f += char('a' + rng() % 26);
            return f;
        default:
            f = "\"";
            for (uint64_t i = 0; i < len; ++i) {
                const uint64_t k = rng() % 8;
                f += k == 0 ? std::string(1, delim) : k == 1 ? "\"\"" : k == 2 ? "\r" : std::string(1, char('A' + k));
            }
            return f + "\"";
    }
}

TEST(CsvColumns, WellFormedTextsMatchTheRecordParser) {
    under_each_isa([] {
        std::mt19937_64 rng(7);
        for (int round = 0; round < 400; ++round) {
            const char delim = round % 3 == 0 ? ';' : ',';
            const uint64_t width = 1 + rng() % 4;
            const uint64_t rows = 1 + rng() % 40;
            std::string t;
            for (uint64_t r = 0; r < rows; ++r) {
                for (uint64_t j = 0; j < width; ++j) {
                    if (j) t += delim;
                    // Lengths about the stride width put quotes and delimiters on its edges.
                    const uint64_t len = rng() % 2 ? 60 + rng() % 8 : rng() % 130;
                    t += field(rng, len, delim);
                }
                if (r + 1 < rows || rng() % 2) t += rng() % 3 == 0 ? "\r\n" : "\n";
            }
            if (rng() % 4 == 0) t += "\n";
            Schema s = strs(width);
            std::vector<uint64_t> sel;
            for (uint64_t j = 0; j < width; ++j)
                if (rng() % 3) sel.push_back(j);
            if (sel.empty()) sel.push_back(0);
            for (bool is_last : {true, false}) {
                const Parsed want = by_records(t, is_last, uint8_t(delim), s, sel);
                const auto got = by_columns(t, is_last, uint8_t(delim), s, sel);
                if (!want.ok) {
                    // Only a trailing empty line kept as a record can miss the width.
                    EXPECT_FALSE(got) << t;
                    continue;
                }
                ASSERT_TRUE(got) << round << "\n" << t;
                EXPECT_EQ(*got, want.text) << round << "\n" << t;
            }
        }
    });
}

TEST(CsvColumns, NoiseIsTakenOnlyWhereTheRecordParserAgrees) {
    under_each_isa([] {
        // Bytes that make quoting go wrong in every way: stray and unclosed
        // quotes, text after a closing quote, quotes inside unquoted fields,
        // bare carriage returns, bytes that are not UTF-8.
        const char alphabet[] = {'a', 'b', ',', ',', '"', '"', '\n', '\r', ' ', '\xff', '\xc3', '\xa9'};
        std::mt19937_64 rng(11);
        uint64_t taken = 0, declined = 0;
        for (int round = 0; round < 4000; ++round) {
            std::string t;
            const uint64_t n = rng() % 90;
            for (uint64_t i = 0; i < n; ++i) t += alphabet[rng() % sizeof(alphabet)];
            // The first line's width, so that more texts are records at all.
            uint64_t width = 1;
            CsvLines lines{reinterpret_cast<const uint8_t*>(t.data()), t.size(), 0, false, false};
            CsvFieldList first;
            if (auto line = next_csv_line(lines); line && next_csv_field(*line, ',', 1, first))
                width = std::max<uint64_t>(first.size(), 1);
            Schema s = strs(width);
            std::vector<uint64_t> sel = {rng() % width};
            const bool is_last = rng() % 2;
            const Parsed want = by_records(t, is_last, ',', s, sel);
            const auto got = by_columns(t, is_last, ',', s, sel);
            if (got) {
                ++taken;
                ASSERT_TRUE(want.ok) << t;
                EXPECT_EQ(*got, want.text) << t;
            } else {
                ++declined;
            }
        }
        EXPECT_GT(taken, 100u);
        EXPECT_GT(declined, 100u);
    });
}

TEST(CsvColumns, LineEndsAndQuotesOnStrideEdges) {
    under_each_isa([] {
        struct Case {
            std::string text;
            bool taken;
        };
        const std::string a63(63, 'a'), a62(62, 'a'), a64(64, 'a');
        const std::vector<Case> cases = {
            {a63 + ",b\n", true},                       // delimiter at byte 63
            {a64 + ",b\n", true},                       // delimiter at byte 64
            {std::string(60, 'a') + ",b\r\n" + std::string(61, 'a') + ",b\r\nx,y", true},  // CR/LF at 62/63, then at 127/128
            {"\"" + a62 + "\",b\n", true},              // closing quote at 63
            {"\"" + a62 + "\"\"" + a62 + "\",b\n", true},  // a doubled quote across the edge
            {a63 + ",\"x,y\"\n", true},                 // opening quote at 64
            {"\"" + a63 + "\n", false},                 // line ends inside quotes
            {"\"" + a62 + "\"x,b\n", false},            // text after the closing quote, across the edge
            {a63 + "\",b\n", false},                    // a quote inside an unquoted field at 63
            {"x,\"a\"\r", true},                         // last line without a line feed, one CR dropped
            {"\"a\"\r,b\n", false},                      // a CR after a closing quote, not before a line feed
            // A record too long whose extra field begins in a stride with a
            // quote and ends in a stride without one.
            {"\"x\",b," + a64 + "\n", false},
            {"\"x\",b," + a64 + ",c\n", false},
        };
        Schema s = strs(2);
        for (const Case& c : cases) {
            const Parsed want = by_records(c.text, true, ',', s, {0, 1});
            const auto got = by_columns(c.text, true, ',', s, {0, 1});
            EXPECT_EQ(got.has_value(), c.taken) << c.text;
            if (got) EXPECT_EQ(*got, want.text) << c.text;
        }
    });
}

TEST(CsvColumns, PlainRecordsMatchTheRecordParser) {
    under_each_isa([] {
        // Quote-free text of short fields, many records to a stride and more
        // than a batch of them, with CRLF ends, carriage returns inside and at
        // field ends, empty lines, and now and then a record one field short
        // or long, which the record parser refuses.
        const char alphabet[] = {'a', 'b', '7', '\r', ' '};
        std::mt19937_64 rng(13);
        uint64_t taken = 0, refused = 0;
        for (int round = 0; round < 160; ++round) {
            const char delim = round % 4 == 0 ? '\t' : ',';
            // Every width up to past the widest of the tokenizers made for
            // their width, each with and without faults.
            const uint64_t width = 1 + (round / 2) % 20;
            const uint64_t rows = round % 3 == 0 ? BLOCK_LANES + rng() % 300 : 1 + rng() % 200;
            const bool faulty = round % 2;
            std::string t;
            for (uint64_t r = 0; r < rows; ++r) {
                uint64_t w = width;
                if (faulty && rng() % 500 == 0) w = rng() % 2 ? w + 1 : w - 1;
                for (uint64_t j = 0; j < w; ++j) {
                    if (j) t += delim;
                    const uint64_t len = rng() % 7;
                    for (uint64_t i = 0; i < len; ++i) t += alphabet[rng() % sizeof(alphabet)];
                }
                if (r + 1 < rows || rng() % 2) t += rng() % 3 == 0 ? "\r\n" : "\n";
            }
            Schema s = strs(width);
            std::vector<uint64_t> sel;
            for (uint64_t j = 0; j < width; ++j)
                if (rng() % 3) sel.push_back(j);
            if (sel.empty()) sel.push_back(width - 1);
            const bool is_last = rng() % 2;
            const Parsed want = by_records(t, is_last, uint8_t(delim), s, sel);
            const auto got = by_columns(t, is_last, uint8_t(delim), s, sel);
            if (!want.ok) {
                ++refused;
                EXPECT_FALSE(got) << round;
                continue;
            }
            ++taken;
            ASSERT_TRUE(got) << round;
            EXPECT_EQ(*got, want.text) << round;
        }
        EXPECT_GT(taken, 40u);
        EXPECT_GT(refused, 10u);
    });
}

// The columns of a whole read through read_csv_input, as dump gives them.
std::string read_dump(std::string_view t, const Schema& s, const std::vector<uint64_t>& sel,
                      const CsvReadTuning& tuning) {
    CsvMemory in(t);
    CsvOptions o;
    o.has_header = false;
    auto r = read_csv_input(in, o, s, sel, std::nullopt, tuning);
    if (!r) return "!" + r.error().display();
    return dump(table_columns_range(r->get(), 0, sel.size()));
}

TEST(CsvColumns, CarriageReturnsAnywhereMatchTheRecordParser) {
    // Records of 16 bytes put record r's line feed at 16 r + 15, so a carriage
    // return before it lands at a stride's last byte (r = 3), at the last byte
    // of a run of strides (r = 63), just past one (r = 64), at a batch's last
    // and first records (2047, 2048) and on the input's last line. Text
    // without one is split by the tokenizer that never looks for one; the
    // first one met sends the batch to the one that does, which must keep
    // both the dropped carriage return before a line feed and a lone one.
    const uint64_t rows = 2 * BLOCK_LANES + 100;
    std::string plain;
    for (uint64_t r = 0; r < rows; ++r) {
        const std::string n = std::to_string(10000 + r % 90000);
        plain += n + "," + n.substr(1) + "," + n.substr(1) + "\n";
    }
    ASSERT_EQ(plain.size(), 16 * rows);
    // Where to put a carriage return: before record r's line feed, or lone,
    // at the end of its second field, just before a delimiter.
    struct Place {
        uint64_t record;
        bool lone;
    };
    const std::vector<std::vector<Place>> cases = {
        {},
        {{0, false}},
        {{3, false}},
        {{63, false}},
        {{64, false}},
        {{2047, false}},
        {{2048, false}},
        {{rows - 1, false}},
        {{0, true}},
        {{63, true}},
        {{2100, true}},
        {{rows - 1, true}},
        {{5, false}, {2060, true}},
    };
    Schema s;
    s.push("a", Kind::Int);
    s.push("b", Kind::Str);
    s.push("c", Kind::Str);
    auto place = [&](const std::vector<Place>& ps, bool all_crlf, bool drop_last_lf) {
        std::string t;
        for (uint64_t r = 0; r < rows; ++r) {
            std::string rec = plain.substr(16 * r, 15);
            for (const Place& p : ps)
                if (p.record == r) rec.insert(p.lone ? 10 : rec.size(), "\r");
            t += rec + (all_crlf ? "\r\n" : "\n");
        }
        if (drop_last_lf) t.pop_back();
        return t;
    };
    std::vector<std::string> texts;
    for (const auto& ps : cases)
        for (bool drop_last_lf : {false, true}) texts.push_back(place(ps, false, drop_last_lf));
    texts.push_back(place({}, true, false));
    texts.push_back(plain + "\r");
    texts.push_back(plain + "\r\n");
    under_each_isa([&] {
        for (uint64_t i = 0; i < texts.size(); ++i) {
            const std::string& t = texts[i];
            for (const std::vector<uint64_t>& sel : {std::vector<uint64_t>{0, 1, 2}, std::vector<uint64_t>{2}}) {
                const Parsed want = by_records(t, true, ',', s, sel);
                ASSERT_TRUE(want.ok) << i << ": " << want.text;
                const auto got = by_columns(t, true, ',', s, sel);
                ASSERT_TRUE(got) << i;
                EXPECT_EQ(*got, want.text) << i;
                // Serial and parallel reads, on one worker and on eight, in
                // chunks that cut batches at every size.
                for (const CsvReadTuning& tuning :
                     {CsvReadTuning{~uint64_t(0), CSV_CHUNK_BYTES, 1, 17}, CsvReadTuning{1, 1000, 8, 17},
                      CsvReadTuning{1, 20000, 8, 1000}, CsvReadTuning{1, 5000, 1, 17}})
                    EXPECT_EQ(read_dump(t, s, sel, tuning), want.text) << i << " " << tuning.workers;
            }
        }
    });
}

TEST(CsvColumns, NumbersAgreeWithTheValueForms) {
    const char* ints[] = {"+5", "-0", "007", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                          "-9223372036854775809", "000000000000000000000042", "123456789012345678",
                          "-999999999999999999", "1234567890123456789", " 1", "1.0", "+", "-", "1_0", "0x1"};
    for (const char* v : ints) {
        const std::string t = std::string(v) + "\n";
        Schema s;
        s.push("a", Kind::Int);
        const Parsed want = by_records(t, true, ',', s, {0});
        const auto got = by_columns(t, true, ',', s, {0});
        EXPECT_EQ(got.has_value(), want.ok) << v;
        if (got) EXPECT_EQ(*got, want.text) << v;
    }
    // Floats: the column-wise route against strtod, which rounds correctly,
    // over random short and long decimals and the hard cases.
    std::vector<std::string> floats = {"0.1", "-0", "-0.0", ".5", "5.", "+.5", "9007199254740993", "9007199254740992.0",
                                       "9007199254740993.0000001", "1.7976931348623157e308", "4.9e-324",
                                       "2.4703282292062327e-324", "2.4703282292062328e-324", "1e400", "-1e400",
                                       "1e-400", "0.30000000000000004", "123456789012345678901234567890",
                                       "2.2250738585072011e-308", "0.0000000000000000000000001", "1E5", "1e+5",
                                       "12345678901234567890.5", "inf", "-Infinity", "NaN", "nan"};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3000; ++i) {
        std::string f = rng() % 4 == 0 ? "-" : "";
        const uint64_t digits = 1 + rng() % 20, point = rng() % (digits + 1);
        for (uint64_t k = 0; k < digits; ++k) {
            if (k == point && k) f += '.';
            f += char('0' + rng() % 10);
        }
        if (rng() % 5 == 0) f += "e" + std::to_string(int(rng() % 60) - 30);
        floats.push_back(f);
    }
    // Runs of unsigned decimals of at most 16 bytes, which whole groups of
    // four convert at once, with digits on both sides of 2^52 and 2^53.
    for (const char* v : {"4503599627370495", "4503599627370496", "4503599627370497", "9007199254740992",
                          "450359962737049.5", "900719925474099.2", "0.4503599627370496", "99999999999999.9"})
        floats.push_back(v);
    for (int i = 0; i < 2000; ++i) {
        std::string f;
        const uint64_t digits = 1 + rng() % 16, point = rng() % (digits + 1);
        for (uint64_t k = 0; k < digits; ++k) {
            if (k == point && k && digits < 16) f += '.';
            f += char('0' + rng() % 10);
        }
        floats.push_back(f);
    }
    std::string t;
    for (const auto& f : floats) t += f + "\n";
    Schema s;
    s.push("x", Kind::Float);
    auto map = csv_column_map(1, std::vector<uint64_t>{0});
    std::vector<uint64_t> sel = {0};
    under_each_isa([&] {
        auto cols = parse_csv_columns(bytes_of(t), true, ',', s, sel, map);
        ASSERT_TRUE(cols);
        auto l = vector_into_float((*cols)[0].get());
        ASSERT_EQ(l.values.size(), floats.size());
        for (size_t i = 0; i < floats.size(); ++i) {
            const double want = std::strtod(floats[i].c_str(), nullptr);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(l.values[i])) << floats[i];
                continue;
            }
            uint64_t a, b;
            std::memcpy(&a, &l.values[i], 8);
            std::memcpy(&b, &want, 8);
            EXPECT_EQ(a, b) << floats[i];
        }
    });
    // Each side of the point read as a word, with bytes after the field:
    // the record parser's value or its refusal.
    Schema fs;
    fs.push("x", Kind::Float);
    fs.push("y", Kind::Str);
    for (const char* v : {"12345678.12345678", "99999999.9", "0.00000001", "-0.5", "5.", ".5", "+.5", "-.", ".",
                          "1.2.3", "1..2", "1.2e", "12345678.123456789", "123456789.5", "1.-2", "+-1.5", "1.5 ",
                          "9007199254.740993", "90071992.54740993", "1:5", "1.5\xff", "00000000.00000000"}) {
        const std::string t = std::string(v) + ",padding text\n";
        const Parsed want = by_records(t, true, ',', fs, {0, 1});
        const auto got = by_columns(t, true, ',', fs, {0, 1});
        EXPECT_EQ(got.has_value(), want.ok) << v;
        if (got) EXPECT_EQ(*got, want.text) << v;
    }
    // A refused value declines the range, so the record parser reports it.
    Schema one;
    one.push("x", Kind::Float);
    EXPECT_FALSE(parse_csv_columns(bytes_of("1.5\n1 .5\n"), true, ',', one, sel, map));
}

TEST(CsvColumns, IntegersReadAsWordsAgreeWithTheValueForms) {
    // Up to eight digits are read as one word when enough bytes follow the
    // field; each text is tried with bytes after it and at the very end.
    std::vector<std::string> ints = {"0", "7", "-7", "+7", "12345678", "-12345678", "99999999", "00000000",
                                     "123456789", "1234567", "-", "+", "--1", "1-", "12:4", "12/4", "1 2", "1.0",
                                     "\xff", "1\xb1", "+00000001", "-0000000"};
    std::mt19937_64 rng(3);
    const char bad[] = {'/', ':', ' ', '.', 'a', '\xb0', '\xf9', '\x06'};
    for (int i = 0; i < 2000; ++i) {
        std::string v = rng() % 5 == 0 ? "-" : "";
        const uint64_t digits = 1 + rng() % 10;
        for (uint64_t k = 0; k < digits; ++k) v += char('0' + rng() % 10);
        if (rng() % 4 == 0) v[rng() % v.size()] = bad[rng() % sizeof(bad)];
        ints.push_back(v);
    }
    Schema s;
    s.push("a", Kind::Int);
    s.push("b", Kind::Str);
    for (const std::string& v : ints) {
        for (const std::string& t : {v + ",padding text\n", "x," + v + "\n"}) {
            Schema one = s;
            if (t[0] == 'x') std::swap(one.entries[0].kind, one.entries[1].kind);
            const Parsed want = by_records(t, true, ',', one, {0, 1});
            const auto got = by_columns(t, true, ',', one, {0, 1});
            EXPECT_EQ(got.has_value(), want.ok) << v;
            if (got) EXPECT_EQ(*got, want.text) << v;
        }
    }
}

// Many records per read, so the integers go four fields at a time where the
// processor has the vector copy: groups of short digit fields beside groups
// with one signed, long, empty, quoted or faulty field, and fields ending
// within eight bytes of the text's end. Each copy gives the record parser's
// values, or refuses where it refuses.
TEST(CsvColumns, IntegerGroupsAgreeWithTheRecordParser) {
    const std::vector<std::string> odd = {"-5", "+5", "123456789", "1234567890123", "", "\"42\"", "4a", "1 ",
                                          "9223372036854775807", "-9223372036854775808", "00000000042", "9:"};
    std::mt19937_64 rng(11);
    auto digits = [&](uint64_t k) {
        std::string v;
        for (uint64_t i = 0; i < k; ++i) v += char('0' + rng() % 10);
        return v;
    };
    Schema s;
    s.push("a", Kind::Int);
    s.push("b", Kind::Int);
    under_each_isa([&] {
        for (uint64_t rows : {uint64_t(3), uint64_t(4), uint64_t(9), uint64_t(2048), uint64_t(2053)})
            for (int faults : {0, 1, 2}) {
                // faults 0: digits only; 1: odd fields that parse; 2: also some that refuse.
                std::string t;
                for (uint64_t r = 0; r < rows; ++r) {
                    std::string a = digits(1 + rng() % 8), b = digits(1 + rng() % 8);
                    if (faults && rng() % 7 == 0) {
                        const std::string& o = odd[rng() % (faults == 1 ? 6 : odd.size())];
                        (rng() % 2 ? a : b) = o;
                    }
                    t += a + "," + b + "\n";
                }
                // The last field ends at the text's end, without a line feed.
                t += digits(1 + rng() % 8) + "," + digits(1 + rng() % 3);
                const Parsed want = by_records(t, true, ',', s, {0, 1});
                const auto got = by_columns(t, true, ',', s, {0, 1});
                SCOPED_TRACE("rows " + std::to_string(rows) + " faults " + std::to_string(faults));
                EXPECT_EQ(got.has_value(), want.ok);
                if (faults == 0) EXPECT_TRUE(got.has_value());
                if (got) EXPECT_EQ(*got, want.text);
            }
    });
}

// Each column's encoding and the encodings and null marks of its blocks.
std::string blocks_of(const std::vector<CellRef>& cols) {
    std::string out;
    for (const CellRef& c : cols) {
        out += std::to_string(int(c->encoding)) + "[";
        if (c->enc() == Encoding::Directory)
            for (const Cell* b : c->children())
                out += std::to_string(int(b->encoding)) + (b->has(attrs::HAS_NULLS) ? "n" : "") +
                       (b->has(attrs::HAS_ZONEMAP)
                            ? "z" + std::to_string(b->min) + ":" + std::to_string(b->max) + (b->has(attrs::SORTED) ? "s" : "")
                            : "") +
                       ",";
        out += "];";
    }
    return out;
}

// The column-wise columns of t against the record parser's: their values,
// and the encodings, null marks and zone maps of their blocks.
void expect_the_builders_blocks(const std::string& t, const Schema& s, const std::vector<uint64_t>& sel,
                                uint64_t label) {
    auto map = csv_column_map(s.size(), sel);
    auto got = parse_csv_columns(bytes_of(t), true, ',', s, sel, map);
    ASSERT_TRUE(got) << label;
    auto p = CsvRecordParser::create(',', s, sel, map);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->range(bytes_of(t), true, 1));
    auto want = std::move(*p).finish();
    ASSERT_TRUE(want);
    EXPECT_EQ(dump(*got), dump(*want)) << label;
    EXPECT_EQ(blocks_of(*got), blocks_of(*want)) << label;
}

TEST(CsvColumns, WholeTextBlocksAreTheBuildersBlocks) {
    // Blocks of 2048 text lanes are made straight from the batch: values and
    // block encodings must be those of the builder fed lane by lane.
    const uint64_t rows = 2 * BLOCK_LANES + 300;
    const std::vector<std::function<std::string(uint64_t)>> shapes = {
        [](uint64_t) { return std::string("same"); },                                        // one constant
        [](uint64_t r) { return "s" + std::to_string(r % 50); },                             // symbols
        [](uint64_t r) { return r == 3000 ? std::string() : "s" + std::to_string(r % 7); },  // a null in block 2
        [](uint64_t r) { return "a longer text value " + std::to_string(r); },               // views
        [](uint64_t r) { return r < BLOCK_LANES ? std::string("same") : "x" + std::to_string(r); },
        [](uint64_t r) { return r % 3 ? "caf\xc3\xa9" + std::to_string(r % 4) : std::string(); },  // UTF-8 and nulls
        [](uint64_t r) { return r == 100 ? std::string("\"a\"\"b\"") : "q" + std::to_string(r % 5); },  // doubled quotes
        // whole blocks differ, the short tail repeats the first value
        [](uint64_t r) { return r < 2 * BLOCK_LANES ? "s" + std::to_string(r % 50) : std::string("s0"); },
        // eight bytes, then one of nine late in the first block
        [](uint64_t r) { return (r == 1500 ? "abcdefgh" : "abcdefg") + std::to_string(r % 10); },
        // nulls beside one valid value: a constant block with a mask
        [](uint64_t r) { return r % 5 ? std::string("k") : std::string(); },
        // a zero byte inside a short text, and rising symbols (a sorted zone)
        [](uint64_t r) { return r == 2100 ? std::string("a\0b", 3) : "r" + std::to_string(1000 + r); },
        // views of 12 bytes (inline) and 13 (in the heap) by turns
        [](uint64_t r) { return (r % 2 ? "t" : "tt") + std::to_string(10000000000 + r); },
    };
    // Through the baseline and the widest copies of the symbol pass.
    under_each_isa([&] {
        for (uint64_t a = 0; a < shapes.size(); ++a) {
            const uint64_t b = (a + 3) % shapes.size();
            std::string t;
            for (uint64_t r = 0; r < rows; ++r) t += shapes[a](r) + "," + shapes[b](r) + "\n";
            expect_the_builders_blocks(t, strs(2), {0, 1}, a);
        }
        // One whole block whose last line has no line feed: its last fields are
        // read from the very end of the bytes.
        {
            std::string t;
            for (uint64_t r = 0; r < BLOCK_LANES; ++r) t += (r ? "\n" : "") + std::to_string(r % 9) + ",x" + std::to_string(r % 3);
            expect_the_builders_blocks(t, strs(2), {0, 1}, 0);
        }
    });
    // A field that is not UTF-8 inside a whole block declines the range.
    std::string bad;
    for (uint64_t r = 0; r < BLOCK_LANES; ++r) bad += r == 5 ? "\xff\n" : "ok\n";
    auto map = csv_column_map(1, std::vector<uint64_t>{0});
    EXPECT_FALSE(parse_csv_columns(bytes_of(bad), true, ',', strs(1), std::vector<uint64_t>{0}, map));
}

TEST(CsvColumns, WholeNumberBlocksAreTheBuildersBlocks) {
    // Full batches of number fields are converted into the lanes of their
    // Plain blocks: values, block encodings and zone maps, and the column's
    // own encoding, must be those of the builder fed value by value.
    const uint64_t rows = 2 * BLOCK_LANES + 300;
    const std::vector<std::function<std::string(uint64_t)>> ints = {
        [](uint64_t) { return std::string("7"); },                                          // one constant
        [](uint64_t r) { return std::to_string(5 + 3 * r); },                               // one whole run
        [](uint64_t r) { return std::to_string(r < BLOCK_LANES ? 4 : r); },                 // constant, then a run
        [](uint64_t r) { return std::to_string(int64_t((r * 7919) % 1000) - 500); },        // plain, signs
        [](uint64_t r) { return r == 3000 ? std::string() : std::to_string(r % 13); },      // a null in block 2
        [](uint64_t r) { return r == 100 ? std::string("-9223372036854775808") : std::to_string(r % 3); },
    };
    const std::vector<std::function<std::string(uint64_t)>> floats = {
        [](uint64_t) { return std::string("2.5"); },
        [](uint64_t r) { return std::to_string(r % 97) + "." + std::to_string(r % 10); },
        [](uint64_t r) { return r == 10 ? std::string() : std::to_string(r) + ".25"; },
        [](uint64_t r) { return r % 2 ? std::string("-0.0") : std::string("0.0"); },
        [](uint64_t r) { return r == 2500 ? std::string("1e300") : std::to_string(r % 5); },
    };
    Schema s;
    s.push("i", Kind::Int);
    s.push("f", Kind::Float);
    s.push("d", Kind::Date);
    under_each_isa([&] {
        for (uint64_t a = 0; a < ints.size(); ++a) {
            const uint64_t b = a % floats.size();
            std::string t;
            for (uint64_t r = 0; r < rows; ++r)
                t += ints[a](r) + "," + floats[b](r) + ",2024-01-" + std::to_string(10 + (a ? r % 20 : 0)) + "\n";
            expect_the_builders_blocks(t, s, {0, 1, 2}, a);
        }
    });
}

}  // namespace
}  // namespace dravik::csv_columns_test
