// In-place frame changes: upsert against a plain reference, failure atomicity
// of upsert, float keys, the shared-dictionary append and the key bytes.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "frame/frame.h"
#include "kernels/chunks.h"
#include "kernels/table.h"
#include "mutate/mutate.h"
#include "fixtures.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;
using fixtures::global_dictionary;
using fixtures::global_entry;

// Checks in-place frame changes by comparing whole columns with plain vectors, so a wrong row
// order fails just as a wrong value does. Frames are built from columns, changed through
// upsert_frame or append_frame, and read back afterwards. The randomized upsert tests keep one
// frame over several rounds and carry their reference vectors along with it, so an error in one
// round also shows in later ones. Fixed seeds give the same input on each run.
Frame make_frame(std::vector<std::string> names, std::vector<CellRef> cols) {
    auto t = table_from_columns(names, std::move(cols));
    EXPECT_TRUE(t.has_value());
    return Frame(std::move(*t));
}

// A null row comes back as an empty OI, so comparing the result with a vector checks nulls, values
// and row order at once.
std::vector<OI> column_ints(const Frame& f, std::string_view name) {
    return int_lanes(CellRef::retain(table_column(f.table.get(), name)));
}

// Upserts of random batches agree with a reference that applies the rule
// row by row: the last batch row of a key overwrites every frame row with
// that key, new keys append in order of their last batch occurrence.
TEST(Upsert, MatchesPlainReference) {
    std::mt19937_64 rng(42);
    std::vector<OI> keys, vals;
    // 3000 rows over 500 possible keys give about six rows per key, so one batch row usually has
    // to overwrite several frame rows.
    for (int i = 0; i < 3000; ++i) keys.push_back(int64_t(rng() % 500)), vals.push_back(int64_t(i));
    Frame f = make_frame({"k", "v"}, {ints(keys), ints(vals)});
    for (int round = 0; round < 4; ++round) {
        std::vector<OI> bk, bv;
        for (int i = 0; i < 400; ++i) {
            // Keys from 500 to 799 are absent from the starting frame, so the first batch mixes
            // overwrites with appends, and 400 draws from 800 keys also make repeats inside a
            // batch likely.
            bk.push_back(int64_t(rng() % 800));
            // Each round writes its own value range, 100000 upward and then 200000 upward, so a
            // stale value can't pass for a new one. About one value in nine is null, and a null
            // must overwrite too.
            bv.push_back(rng() % 9 == 0 ? OI() : OI(int64_t(100000 * (round + 1) + i)));
        }
        // Reference.
        std::map<int64_t, size_t> last;
        // A later row replaces the earlier index: a key at batch rows 3 and 10 ends up with 10.
        for (size_t b = 0; b < bk.size(); ++b) last[*bk[b]] = b;
        std::vector<size_t> fresh;
        for (auto& [k, b] : last) {
            bool found = false;
            for (size_t r = 0; r < keys.size(); ++r)
                if (keys[r] == OI(k)) vals[r] = bv[b], found = true;
            if (!found) fresh.push_back(b);
        }
        // The map is walked in key order, but appends follow batch order. If key 600 was last seen
        // at row 9 and key 700 at row 4, sorting the indexes puts 700 first.
        std::sort(fresh.begin(), fresh.end());
        for (size_t b : fresh) keys.push_back(bk[b]), vals.push_back(bv[b]);

        Frame batch = make_frame({"k", "v"}, {ints(bk), ints(bv)});
        ASSERT_TRUE(upsert_frame(f, batch, {"k"}).has_value());
        ASSERT_EQ(column_ints(f, "k"), keys) << "round " << round;
        ASSERT_EQ(column_ints(f, "v"), vals) << "round " << round;
    }
}

// A key over a text and an int column, with null text in frame keys (a null
// never equals a batch key), many rows per key, and an index that grows past
// its first table size over rounds that each add rows it must catch up on.
TEST(Upsert, TwoColumnKeyMatchesPlainReference) {
    std::mt19937_64 rng(7);
    // One value in seven or so becomes null, and the others fall on the texts t0 to t39.
    auto text = [&](uint64_t v) { return v % 7 == 0 ? OS() : OS("t" + std::to_string(v % 40)); };
    std::vector<OS> ks;
    std::vector<OI> ki, vals;
    for (int i = 0; i < 3000; ++i) ks.push_back(text(rng())), ki.push_back(int64_t(rng() % 30)), vals.push_back(i);
    Frame f = make_frame({"s", "k", "v"}, {strs(ks), ints(ki), ints(vals)});
    for (int round = 0; round < 3; ++round) {
        std::vector<OS> bs;
        std::vector<OI> bk, bv;
        for (int i = 0; i < 700; ++i) {
            // Batch texts are never null, which lets the reference dereference them freely. They
            // reach t49 and the ints reach 39, both past the frame's starting ranges, so new pairs
            // occur.
            bs.push_back(OS("t" + std::to_string(rng() % 50)));
            bk.push_back(int64_t(rng() % 40));
            bv.push_back(int64_t(100000 * (round + 1) + i));
        }
        std::map<std::pair<std::string, int64_t>, size_t> last;
        for (size_t b = 0; b < bk.size(); ++b) last[{*bs[b], *bk[b]}] = b;
        std::vector<size_t> fresh;
        for (auto& [key, b] : last) {
            bool found = false;
            for (size_t r = 0; r < ki.size(); ++r)
                if (ki[r] == key.second && ks[r] && *ks[r] == key.first) vals[r] = bv[b], found = true;
            if (!found) fresh.push_back(b);
        }
        std::sort(fresh.begin(), fresh.end());
        for (size_t b : fresh) ks.push_back(bs[b]), ki.push_back(bk[b]), vals.push_back(bv[b]);

        Frame batch = make_frame({"s", "k", "v"}, {strs(bs), ints(bk), ints(bv)});
        ASSERT_TRUE(upsert_frame(f, batch, {"s", "k"}).has_value());
        ASSERT_EQ(column_ints(f, "k"), ki) << "round " << round;
        ASSERT_EQ(column_ints(f, "v"), vals) << "round " << round;
        ASSERT_GT(f.upsert_index->table.size(), 1024u / 2) << "the index regrew";
    }
}

TEST(Upsert, FailedAppendLeavesTheTableCellUnchanged) {
    Frame f = make_frame({"k", "v"}, {ints({1, 2, 3}), ints({10, 20, 30})});
    Cell* before = f.table.get();
    // Key 2 exists and key 9 is new, so this batch needs both an overwrite and an append. With the
    // append made to fail, a 200 in column v would reveal a half-applied upsert.
    Frame batch = make_frame({"k", "v"}, {ints({2, 9}), ints({200, 900})});
    mutate_testing::fail_next_append();
    auto r = upsert_frame(f, batch, {"k"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::shape());
    EXPECT_EQ(f.table.get(), before);
    EXPECT_EQ(column_ints(f, "v"), (std::vector<OI>{10, 20, 30}));
    // The same upsert succeeds afterwards: overwrite and append together.
    ASSERT_TRUE(upsert_frame(f, batch, {"k"}).has_value());
    EXPECT_EQ(column_ints(f, "v"), (std::vector<OI>{10, 200, 30, 900}));
}

TEST(Upsert, FloatKeysMatchByBitPattern) {
    Frame f = make_frame({"k", "v"}, {floats({0.0, 1.5}), ints({1, 2})});
    // 0.0 and -0.0 compare equal as numbers but differ in the sign bit, so -0.0 is appended as a
    // new row with 7, while 1.5 matches and its value 2 becomes 8.
    Frame batch = make_frame({"k", "v"}, {floats({-0.0, 1.5}), ints({7, 8})});
    ASSERT_TRUE(upsert_frame(f, batch, {"k"}).has_value());
    EXPECT_EQ(column_ints(f, "v"), (std::vector<OI>{1, 8, 7}));
}

TEST(RowKeyBytes, LayoutPerKind) {
    Frame f = make_frame({"b", "i", "s"}, {bools({true, std::nullopt}), ints({-1, 2}), strs({"ab", "c"})});
    auto keys = row_key_bytes(f.table, {"b", "i", "s"}, 0, false);
    ASSERT_TRUE(keys.has_value());
    // Each field starts with a 1 byte for a valid value. Then comes one byte for the bool, eight
    // for the int (-1 is all 0xff), and for the text a four-byte length, low byte first, before
    // its characters. The explicit lengths passed to std::string keep the embedded zero bytes.
    std::string want0 = std::string("\1\1", 2) + "\1" + std::string(8, '\xff') + "\1" + std::string("\2\0\0\0", 4) + "ab";
    EXPECT_EQ((*keys)[0], want0);
    EXPECT_EQ((*keys)[1].substr(0, 1), std::string(1, '\0'));
    EXPECT_EQ(row_key_bytes(f.table, {"b"}, 0, true).error(), EngineError::type());
    EXPECT_EQ(row_key_bytes(f.table, {"zz"}, 0, false).error(), EngineError::type());
    // The number is the first row to encode, so starting at row 1 of two yields one key.
    EXPECT_EQ(row_key_bytes(f.table, {"i"}, 1, false)->size(), 1u);
}

TEST(Append, SharedGlobalDictionaryStaysCoded) {
    CellRef dict = global_dictionary();
    std::vector<uint32_t> codes(3000);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 300);
    std::vector<uint8_t> valid(3000, 1);
    auto column = [&](size_t at, size_t n) {
        std::vector<CellRef> blocks;
        for (size_t s = at; s < at + n; s += BLOCK_LANES) {
            size_t k = std::min<size_t>(BLOCK_LANES, at + n - s);
            blocks.push_back(codes_block(std::span(codes).subspan(s, k), std::span(valid).subspan(s, k), dict));
        }
        return blocks.size() == 1 ? blocks[0] : dir(Kind::Str, std::move(blocks));
    };
    // 2100 rows fill one block of 2048 and leave 52 in the next. Appending 900 must top up that
    // tail to 952 instead of starting a third block.
    Frame f = make_frame({"s"}, {column(0, 2100)});
    Frame other = make_frame({"s"}, {column(2100, 900)});
    ASSERT_TRUE(append_frame(f, other).has_value());
    CellRef s = CellRef::retain(table_column(f.table.get(), "s"));
    auto blocks = column_blocks(s);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->lanes, 2048u);
    EXPECT_EQ(blocks[1]->lanes, 952u);
    for (const CellRef& b : blocks) EXPECT_EQ(b->enc(), Encoding::GlobalDict);
    auto got = strings_of(s.get());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], OS(global_entry(uint32_t(i % 300))));
}

}  // namespace
}  // namespace dravik
