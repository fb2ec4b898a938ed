// Symbol tables: serialised form, lookup and coding, damaged streams, training.
#include <gtest/gtest.h>

#include "fsst/fsst.h"

using namespace dravik;

namespace {
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
std::vector<uint8_t> enc(const FsstTable& t, std::string_view s) {
    std::vector<uint8_t> out;
    fsst_encode(t, s, out);
    return out;
}
// Returns whatever was decoded even when decoding failed, so a test can check the prefix written
// before the damage as well as the verdict in ok.
std::string dec(const FsstTable& t, const std::vector<uint8_t>& codes, bool* ok = nullptr) {
    std::vector<uint8_t> out;
    bool r = fsst_decode(t, codes.data(), codes.size(), out);
    if (ok) *ok = r;
    return std::string(out.begin(), out.end());
}
std::vector<std::string> symbols_of(const FsstTable& t) {
    std::vector<std::string> s;
    // Symbols are listed in code order, so comparing two lists also compares which code each
    // symbol has.
    for (size_t c = 0; c < t.size(); ++c) s.push_back(t.symbol_bytes(c));
    return s;
}
}  // namespace

TEST(Fsst, ParseTable) {
    // The form is a count byte, then a length byte and the bytes of each symbol. Lengths 0 and 9
    // are refused, as is input that ends early, while bytes after the last symbol are ignored: 2,
    // 1, x, 2, y, z, 0xEE, 0xEE gives "x" and "yz". A nullopt marks input that must not parse.
    struct Case { std::vector<uint8_t> in; std::optional<std::vector<std::string>> symbols; };
    const Case cases[] = {
        {bytes({}), std::nullopt},
        {bytes({0}), std::vector<std::string>{}},
        {bytes({0, 9, 9}), std::vector<std::string>{}},
        {bytes({1}), std::nullopt},
        {bytes({1, 0}), std::nullopt},
        {bytes({1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}), std::nullopt},
        {bytes({1, 3, 'a', 'b'}), std::nullopt},
        {bytes({2, 1, 'x', 2, 'y', 'z', 0xEE, 0xEE}), std::vector<std::string>{"x", "yz"}},
    };
    for (const auto& c : cases) {
        auto t = fsst_table_parse(c.in.data(), c.in.size());
        ASSERT_EQ(t.has_value(), c.symbols.has_value());
        if (t) {
            EXPECT_EQ(symbols_of(*t), *c.symbols);
        }
    }
}

TEST(Fsst, WriteParseRoundTrip) {
    std::vector<std::string> syms = {"the", "a", "\xff\x00z", "12345678", "th", "e"};
    // The plain literal in the list ends at its zero byte when it becomes a string, so the entry
    // is set again with an explicit length of 3.
    syms[2] = std::string("\xff\x00z", 3);
    FsstTable t = fsst_table_build(syms);
    auto w = fsst_table_write(t);
    // One count byte plus a length byte and the bytes of each symbol: 1 + 4 + 2 + 4 + 9 + 3 + 2 =
    // 25.
    EXPECT_EQ(w.size(), 1 + (1 + 3) + (1 + 1) + (1 + 3) + (1 + 8) + (1 + 2) + (1 + 1));
    auto back = fsst_table_parse(w.data(), w.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(symbols_of(*back), syms);
    // Equal codes show that the lookup structures were rebuilt from the parsed bytes, which
    // comparing the symbols alone would not.
    EXPECT_EQ(enc(*back, "theatre"), enc(t, "theatre"));
}

TEST(Fsst, LongestMatchAndEscapes) {
    FsstTable t = fsst_table_build(std::vector<std::string>{"a", "ab", "abc"});
    // The longest match wins at each position: "abc" takes code 2, then the remaining "ab" takes
    // code 1.
    EXPECT_EQ(enc(t, "abcab"), bytes({2, 1}));
    // Code 255 is the escape: the byte after it stands for itself, which is how text without a
    // matching symbol is kept.
    EXPECT_EQ(enc(t, "xa"), bytes({255, 'x', 0}));
    EXPECT_EQ(dec(t, enc(t, "abcab-abx")), "abcab-abx");
    // Later one-byte duplicates win the single-byte slot; longer symbols keep code order on ties.
    FsstTable d = fsst_table_build(std::vector<std::string>{"q", "qq", "qr", "q"});
    EXPECT_EQ(enc(d, "q"), bytes({3}));
    EXPECT_EQ(enc(d, "qqqr"), bytes({1, 2}));
}

TEST(Fsst, DamagedStreamsFail) {
    FsstTable t = fsst_table_build(std::vector<std::string>{"ab", "c"});
    bool ok = true;
    // Codes 0 and 1 give "abc", then an escape with no byte after it fails the stream but leaves
    // the output written so far.
    EXPECT_EQ(dec(t, bytes({0, 1, 255}), &ok), "abc");
    EXPECT_FALSE(ok);
    // The table has only codes 0 and 1, so decoding ends at the 2 and the valid code behind it is
    // not used.
    EXPECT_EQ(dec(t, bytes({0, 2, 1}), &ok), "ab");
    EXPECT_FALSE(ok);
    // After an escape the 0 is a literal zero byte, not the code for "ab".
    EXPECT_EQ(dec(t, bytes({255, 0, 1}), &ok), std::string("\0c", 2));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dec(t, bytes({}), &ok), "");
    EXPECT_TRUE(ok);
}

TEST(Fsst, TableKeepsAtMost255Symbols) {
    std::vector<std::string> syms;
    for (int i = 0; i < 300; ++i) syms.push_back("s" + std::to_string(i));
    // A code is one byte and 255 is taken by the escape, which leaves 0 to 254 for symbols.
    EXPECT_EQ(fsst_table_build(syms).size(), 255u);
}

TEST(Fsst, SamplingStride) {
    // The stride is the count divided by 8192, rounded down, and at least 1. For 16383 it is 1, so
    // the first 8192 indexes are taken; for 16384 it is 2 and the last index is 8191 * 2 = 16382.
    // Fewer strings than 8192 are all sampled.
    auto a = fsst_sample_indices(16383);
    ASSERT_EQ(a.size(), 8192u);
    EXPECT_EQ(a.back(), 8191u);
    auto b = fsst_sample_indices(16384);
    ASSERT_EQ(b.size(), 8192u);
    EXPECT_EQ(b[1], 2u);
    EXPECT_EQ(b.back(), 16382u);
    EXPECT_EQ(fsst_sample_indices(100).size(), 100u);
}

TEST(Fsst, TrainingPicksFrequentSymbolsAndRoundTrips) {
    FsstTrained empty = fsst_train(std::span<const std::string>{});
    EXPECT_EQ(empty.table.size(), 0u);
    EXPECT_TRUE(empty.codes.empty());
    EXPECT_TRUE(empty.ends.empty());

    std::vector<std::string> strings;
    for (int i = 0; i < 3000; ++i) strings.push_back("customer_" + std::to_string(i % 97) + "@example.org");
    FsstTrained r = fsst_train(strings);
    ASSERT_EQ(r.ends.size(), strings.size());
    // The ends are running offsets into one shared code buffer, so string i spans from the
    // previous end, or 0 for the first, up to its own end.
    uint32_t begin = 0;
    size_t raw = 0;
    for (size_t i = 0; i < strings.size(); ++i) {
        std::vector<uint8_t> codes(r.codes.begin() + begin, r.codes.begin() + r.ends[i]);
        bool ok = false;
        ASSERT_EQ(dec(r.table, codes, &ok), strings[i]);
        ASSERT_TRUE(ok);
        begin = r.ends[i];
        raw += strings[i].size();
    }
    EXPECT_LT(r.codes.size() * 3, raw);  // repeated text compresses well
    // Deterministic: the same input gives the same table.
    EXPECT_EQ(fsst_table_write(fsst_train(strings).table), fsst_table_write(r.table));
    // Code 0 is the highest-gain symbol of the last pass: a full 8-byte run of the common text.
    EXPECT_EQ(r.table.lengths[0], 8);
}

TEST(Fsst, ConstructFromOneStringRanksByGainThenBytes) {
    // "aaaa": pass 1 sees units a,a,a,a (gain 4 for "a", 2+2+2 for "aa").
    std::vector<std::string_view> sample = {"aaaa"};
    FsstTable t = fsst_construct(sample);
    ASSERT_GE(t.size(), 1u);
    // Nine letters are not a multiple of four, so the tail must come out right through a shorter
    // symbol or an escape.
    EXPECT_EQ(dec(t, enc(t, "aaaaaaaaa")), "aaaaaaaaa");
    EXPECT_EQ(t.symbol_bytes(0), "aaaa");
}
