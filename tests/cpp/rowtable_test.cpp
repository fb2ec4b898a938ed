// The row table: layout offsets, handles and index growth, key packing from
// every lane form, slot updates, combine and the partition merge, key
// emission, the string arena and the memory budget.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "encode/encode.h"
#include "exec/rowtable.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// The kind stored here is the kind of the result. Input kinds travel in a separate list, matched
// to the aggregates by position, so a Median with a Float result can still read Int input.
AggSpec agg(AggFn::Code code, Kind out, double q = 0) {
    AggSpec a;
    a.agg = AggFn{code, q};
    a.kind = out;
    return a;
}
// A pair aggregate sits in the same field as a single-input one. Its slot is fed two values at a
// time through rowtable_update_pair.
AggSpec corr_spec() {
    AggSpec a;
    a.agg = PairAggFn::Corr;
    a.kind = Kind::Float;
    return a;
}

Vector vec_of(vec::Lanes lanes, Kind kind, std::optional<std::vector<uint8_t>> validity = std::nullopt) {
    Vector v;
    v.lanes = std::move(lanes);
    v.kind = kind;
    v.validity = std::move(validity);
    return v;
}

// The first character goes into the highest byte, so "abc" becomes 0x6162630000000000. This is the
// reverse of the little-endian words used for hashing. The text must have at most 8 bytes, because
// a ninth would make the shift count wrap.
uint64_t sym_of(std::string_view s) {
    uint64_t sym = 0;
    for (size_t j = 0; j < s.size(); ++j) sym |= uint64_t(uint8_t(s[j])) << (56 - 8 * j);
    return sym;
}

// Long strings are borrowed, not copied, so the caller must keep strs_in alive for as long as the
// vector is used. Temporaries are fine for short text such as "abc", whose bytes lie inside the
// view.
Vector views_vec(const std::vector<OS>& strs_in) {
    StrViews sv;
    for (const OS& s : strs_in) {
        sv.views.push_back(s ? View::of(*s) : View{});
        sv.validity.push_back(s ? 1 : 0);
    }
    return vec_of(vec::Lanes{vec::Lanes::Str{std::move(sv)}}, Kind::Str);
}

// Every lane form of the Int key 1 and the text key "abc".
std::vector<Vector> int_one_forms() {
    using L = vec::Lanes;
    std::vector<Vector> out;
    out.push_back(vec_of(L{L::I64{{1}}}, Kind::Int));
    // The fields are start, step and length, so with a single lane the step of 5 is never applied.
    out.push_back(vec_of(L{L::Seq{1, 5, 1}}, Kind::Int));
    out.push_back(vec_of(L{L::For{1, ForCodes{std::vector<uint8_t>{0}}}}, Kind::Int));
    // The first value is 1 and there are no codes, because one lane has no differences to store.
    out.push_back(vec_of(L{L::Delta{ForCodes{std::vector<uint8_t>{}}, {1}, 1, 0}}, Kind::Int));
    out.push_back(vec_of(L{L::Rle{RleRuns{{1}, {1}, 1}}}, Kind::Int));
    const int64_t one[1] = {1};
    CellRef dict = dict_int_block(one, NO_MASK);
    // The IntDict form below needs a dictionary block. This is an EXPECT because the ASSERT macros
    // can only be used in functions returning void.
    EXPECT_EQ(dict->enc(), Encoding::Dict);
    out.push_back(vec_of(L{L::IntDict{dict, {1}}}, Kind::Int));
    out.push_back(vec_of(L{L::Const{1, ConstValue::int_(1)}}, Kind::Int));
    return out;
}
std::vector<Vector> abc_forms() {
    using L = vec::Lanes;
    std::vector<Vector> out;
    out.push_back(views_vec({"abc"}));
    out.push_back(vec_of(L{L::Sym8{{sym_of("abc")}, {}}}, Kind::Str));
    L::DictText dt;
    // The wanted text sits at code 1 behind a decoy, so reading entry 0 whatever the code says
    // would pack "zz" and fail.
    dt.values = VectorRc::make(views_vec({"zz", "abc"}));
    dt.codes = {1};
    out.push_back(vec_of(L{std::move(dt)}, Kind::Str));
    out.push_back(vec_of(L{L::Const{1, ConstValue::str("abc")}}, Kind::Str));
    return out;
}

}  // namespace

TEST(RowLayout, OffsetsWidthsAndMissingForms) {
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, Kind::Int), agg(AggFn::Max, Kind::Str)};
    std::vector<Kind> keys = {Kind::Int, Kind::Str}, inputs = {Kind::Int, Kind::Str};
    auto l = row_layout_for_keys(keys, aggs, inputs);
    ASSERT_TRUE(l);
    // Eight bytes precede the keys. An Int key takes 8 value bytes and a validity byte, a Str key
    // 16 and one, so the keys start at 8 and 8 + 9 = 17 and end at 17 + 17 = 34.
    EXPECT_EQ(l->keys[0].offset, 8u);
    EXPECT_EQ(l->keys[1].offset, 17u);
    EXPECT_EQ(l->key_bytes, 26u);
    // Slots follow the keys without padding, so the Int sum starts at the unaligned offset 34 and
    // the text slot at 34 + 8 = 42.
    EXPECT_EQ(l->slots[0].offset, 34u);
    EXPECT_EQ(l->slots[1].offset, 42u);
    // The row is filled up to a multiple of 8, which handles rely on because they count in units
    // of 8 bytes.
    EXPECT_EQ(l->row_width, 64u);
    EXPECT_FALSE(l->fixed_keys);

    for (auto [fn, kind] : {std::pair{AggFn::Sum, Kind::Bool}, std::pair{AggFn::Min, Kind::Bool},
                            std::pair{AggFn::Mean, Kind::Date}}) {
        std::vector<AggSpec> one = {agg(fn, Kind::Int)};
        std::vector<Kind> in = {kind};
        EXPECT_FALSE(row_layout_for_keys(std::vector<Kind>{}, one, in)) << int(fn);
    }
    // Count accepts a Str input because it needs no value from it. With no keys the row is the 8
    // leading bytes plus an 8-byte counter, 16 in all.
    std::vector<AggSpec> count = {agg(AggFn::Count, Kind::Int)};
    std::vector<Kind> any = {Kind::Str};
    EXPECT_EQ(row_layout_for_keys(std::vector<Kind>{}, count, any)->row_width, 16u);
}

TEST(RowTable, HandlesPagesAndIndexGrowth) {
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, Kind::Int), agg(AggFn::Max, Kind::Str)};
    std::vector<Kind> keys = {Kind::Int, Kind::Str}, inputs = {Kind::Int, Kind::Str};
    RowTable t = rowtable_new(*row_layout_for_keys(keys, aggs, inputs), 0);
    EXPECT_EQ(t.capacity(), 16u);
    // Sizing up front leaves more room than the growth rule asks for: 9 gives 32 slots, though 16
    // slots hold 12 rows before growing.
    EXPECT_EQ(rowtable_new(t.layout, 9).capacity(), 32u);
    std::vector<uint64_t> handles;
    for (int64_t i = 0; i < 1024; ++i) {
        // Bytes 0 to 7 hold the Int, byte 8 marks it valid, and the zeroed rest is a null text
        // key.
        uint8_t key[26] = {};
        std::memcpy(key, &i, 8);
        key[8] = 1;
        // The table takes the hash from its caller. Any hash will do here as long as the lookup
        // loop below computes the same one for the same key.
        handles.push_back(rowtable_find_or_insert(t, row_hash_finish(uint64_t(i) * 7919), key));
        if (i == 11) EXPECT_EQ(t.capacity(), 16u) << "12 rows fit 16 slots";
        // Inserting does not grow the index by itself, so this call has to follow the inserts. The
        // handles collected so far must survive it, since they name places in row storage and not
        // index slots.
        rowtable_grow_if_full(t);
        if (i == 12) EXPECT_EQ(t.capacity(), 32u) << "the 13th row grows the index";
    }
    // A handle is a byte offset divided by 8. The first row starts at byte 8, so its handle is 1,
    // not 0.
    EXPECT_EQ(handles[0], 1u);
    EXPECT_EQ(handles[1022], (8 + 1022 * 64) / 8);
    // Row 1022 ends at byte 8 + 1023 * 64 = 65480. Another 64 bytes would pass 65536, so row 1023
    // starts at 65536 instead, and 65536 / 8 = 8192.
    EXPECT_EQ(handles[1023], 8192u);
    // Every key finds its own row again, after growth.
    for (int64_t i = 0; i < 1024; ++i) {
        uint8_t key[26] = {};
        std::memcpy(key, &i, 8);
        key[8] = 1;
        EXPECT_EQ(rowtable_find_or_insert(t, row_hash_finish(uint64_t(i) * 7919), key), handles[i]);
    }
    // An unchanged count shows that the second loop only found rows and inserted none.
    EXPECT_EQ(t.rows, 1024u);
    // With one partition the split returns all handles in insertion order.
    auto split = rowtable_split_rows(t, 1);
    EXPECT_EQ(split[0], handles);
}

TEST(KeyPacking, SameBytesAndHashFromEveryLaneForm) {
    for (const Vector& v : int_one_forms()) {
        uint8_t row[9] = {};
        uint64_t h = 0;
        // The arguments run from the row buffer and its size to the row stride, the column's
        // offset, the running hashes and the row count. The return value is the offset just past
        // this column.
        EXPECT_EQ(pack_key_column(row, 9, 9, 0, &h, 1, v, 0), 9u);
        // The exact value is pinned for all forms. If two forms hashed the same key differently,
        // equal keys would end up in separate groups.
        EXPECT_EQ(h, 0x447e076940e5386dull) << int(v.lanes.tag());
        const uint8_t want[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(std::memcmp(row, want, 9), 0);
    }
    for (const Vector& v : abc_forms()) {
        uint8_t row[17] = {};
        uint64_t h = 0;
        EXPECT_EQ(pack_key_column(row, 17, 17, 0, &h, 1, v, 0), 17u);
        EXPECT_EQ(h, 0xa3a4078590a5dae3ull) << int(v.lanes.tag());
        // The text field starts with its length, and short text lies inline from byte 4. Byte 16
        // is the validity byte.
        EXPECT_EQ(row[0], 3);
        EXPECT_EQ(std::string((char*)row + 4, 3), "abc");
        EXPECT_EQ(row[16], 1);
    }
    for (const Vector& a : int_one_forms()) {
        for (const Vector& b : abc_forms()) {
            uint8_t row[26] = {};
            uint64_t h = 0;
            // The returned offset, 9, is where the text column goes, and h carries on from the Int
            // column, so the final hash covers both keys in column order.
            uint32_t w = pack_key_column(row, 26, 26, 0, &h, 1, a, 0);
            pack_key_column(row, 26, 26, w, &h, 1, b, 0);
            EXPECT_EQ(h, 0xd1a13339a8637ab9ull);
        }
    }
    // Nulls fold to hash 0 and leave zero fields; a valid 0 differs.
    uint8_t rows[2 * 9] = {};
    uint64_t hs[2] = {0, 0};
    // Both lanes store 0 and only validity tells them apart. The second hash is not zero because
    // the validity flag is mixed in after the value.
    Vector ints = vec_of(vec::Lanes{vec::Lanes::I64{{0, 0}}}, Kind::Int, std::vector<uint8_t>{0, 1});
    pack_key_column(rows, 18, 9, 0, hs, 2, ints, 0);
    EXPECT_EQ(hs[0], 0u);
    EXPECT_NE(hs[1], 0u);
    EXPECT_EQ(rows[8], 0);
    EXPECT_EQ(rows[17], 1);
}

namespace {

// A one-Int-key table with the given aggregates (inputs Int unless said).
struct Fixture {
    // Must stay declared before table: members are initialised in declaration order, and the
    // table's layout is computed from this vector.
    std::vector<AggSpec> aggs;
    RowTable table;
    // The layout is dereferenced unchecked, so inputs must hold one kind per aggregate and every
    // pairing must be one the row table supports.
    Fixture(std::vector<AggSpec> a, std::vector<Kind> inputs, MemBudget* budget = nullptr)
        : aggs(std::move(a)),
          table(rowtable_new(*row_layout_for_keys(std::vector<Kind>{Kind::Int}, aggs, inputs), 0, budget)) {}
    // Finds or creates the group for a key and returns its handle. The bytes and the hash are
    // built by hand as pack_key_column would build them, value first and then the validity flag.
    // Every fixture hashes a key alike, which lets a merge match groups across tables.
    uint64_t row(int64_t key) {
        uint8_t k[9] = {};
        std::memcpy(k, &key, 8);
        k[8] = 1;
        uint64_t h = row_hash_finish(row_mix(row_mix(0, uint64_t(key)), 1));
        uint64_t r = rowtable_find_or_insert(table, h, k);
        rowtable_grow_if_full(table);
        return r;
    }
};

std::vector<CellRef> merge_all(std::vector<Fixture*> lanes, uint64_t p) {
    std::vector<std::vector<std::vector<uint64_t>>> splits;
    // All splits are stored before the next loop takes their addresses. Doing both in one loop
    // would leave dangling pointers when the vector reallocates.
    for (Fixture* f : lanes) splits.push_back(rowtable_split_rows(f->table, p));
    std::vector<PartitionSource> src;
    for (size_t i = 0; i < lanes.size(); ++i) src.push_back({&lanes[i]->table, &splits[i]});
    // The first lane's aggregates describe all the tables, so every fixture passed in must have
    // been built with the same list.
    auto merged = group_partitions_on_threads(src, p, lanes[0]->aggs, nullptr);
    EXPECT_TRUE(merged);
    std::vector<CellRef> cols;
    // A merge that yields no result gives an empty list, which the caller's check on the column
    // count catches.
    if (!*merged) return cols;
    for (auto& part : **merged)
        for (size_t c = 0; c < part.size(); ++c) {
            if (cols.size() <= c) cols.push_back(part[c]);
            else ADD_FAILURE() << "one partition expected";
        }
    return cols;
}

}  // namespace

TEST(RowTableMerge, LanesCombineLikeOneTable) {
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, Kind::Int), agg(AggFn::First, Kind::Int), agg(AggFn::Last, Kind::Int),
                                 agg(AggFn::Min, Kind::Float), agg(AggFn::Median, Kind::Float),
                                 agg(AggFn::Std, Kind::Float), agg(AggFn::NUnique, Kind::Int),
                                 agg(AggFn::Max, Kind::Str)};
    std::vector<Kind> inputs = {Kind::Int, Kind::Int, Kind::Int, Kind::Float, Kind::Int, Kind::Int, Kind::Str, Kind::Str};
    Fixture a(aggs, inputs), b(aggs, inputs);
    // The strings differ only in their last word, so picking the maximum has to compare the full
    // text: "two" beats "one".
    const std::string long1 = "a string longer than twelve bytes, one", long2 = "a string longer than twelve bytes, two";
    auto feed = [&](Fixture& f, int64_t sum, int64_t fl, double mn, std::vector<int64_t> med, const std::string& s) {
        uint64_t h = f.row(7);
        rowtable_update_i64(f.table, h, 0, sum);
        rowtable_update_i64(f.table, h, 1, fl);
        rowtable_update_i64(f.table, h, 2, fl);
        rowtable_update_f64(f.table, h, 3, mn);
        for (int64_t m : med) rowtable_update_i64(f.table, h, 4, m), rowtable_update_i64(f.table, h, 5, m);
        rowtable_update_str(f.table, h, 6, View::of("x"));
        rowtable_update_str(f.table, h, 7, View::of(s));
    };
    // NaN is skipped by Min, so the other lane's 2.0 wins. The medians pool to 1, 2, 3, 4, giving
    // 2.5, and the squared deviations add up to 5, giving a deviation of sqrt(5 / 3).
    feed(a, 3, 10, std::nan(""), {3, 1}, long1);
    feed(b, 4, 20, 2.0, {2, 4}, long2);
    b.row(8);  // a key only lane 1 saw comes after lane 0's keys
    auto cols = merge_all({&a, &b}, 1);
    ASSERT_EQ(cols.size(), 9u);
    EXPECT_EQ(int_lanes(cols[0]), (std::vector<OI>{7, 8}));
    // Key 8 never received a value. An untouched Sum or NUnique is 0, while First, Last, Min,
    // Median and Max are null.
    EXPECT_EQ(int_lanes(cols[1]), (std::vector<OI>{7, 0}));
    EXPECT_EQ(int_lanes(cols[2]), (std::vector<OI>{10, std::nullopt}));
    EXPECT_EQ(int_lanes(cols[3]), (std::vector<OI>{20, std::nullopt}));
    EXPECT_EQ(float_lanes(cols[4]), (std::vector<OF>{2.0, std::nullopt}));
    EXPECT_EQ(float_lanes(cols[5]), (std::vector<OF>{2.5, std::nullopt}));
    EXPECT_NEAR(*float_lanes(cols[6])[0], std::sqrt(5.0 / 3.0), 1e-12);
    // Both lanes saw "x", so distinct values are united across lanes; adding the two counts would
    // give 2.
    EXPECT_EQ(int_lanes(cols[7]), (std::vector<OI>{1, 0}));
    EXPECT_EQ(strings_of(cols[8].get()), (std::vector<OS>{long2, std::nullopt}));
}

// A text key's hash mixes it as little-endian words, the last one
// zero-padded: every length up to three words and every tail byte value
// (high bits set included) against a plain word-by-word reference.
TEST(KeyPacking, TextHashMixesZeroPaddedWords) {
    // Nine bytes make two words, the second holding one byte, and zero bytes leave the hash
    // unchanged. The length is not mixed in, so "a" and "a" followed by a zero byte hash alike
    // here.
    auto reference = [](uint64_t h, const uint8_t* p, uint64_t n) {
        for (uint64_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            for (uint64_t j = 0; j < 8 && i + j < n; ++j) w |= uint64_t(p[i + j]) << (8 * j);
            h = row_mix(h, w);
        }
        return h;
    };
    // The longest read starts at 3 and covers 24 bytes, ending at 27, so real data follows every
    // tested range and shows up in the hash if it is wrongly mixed in.
    uint8_t bytes[24 + 8];
    for (uint64_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(0x9d * i + 0x41);
    for (uint64_t n = 0; n <= 24; ++n)
        for (uint64_t at : {uint64_t(0), uint64_t(3)})
            EXPECT_EQ(row_mix_bytes(7, bytes + at, n), reference(7, bytes + at, n)) << n << " at " << at;
    for (uint32_t v = 0; v < 256; ++v)
        for (uint64_t n = 1; n <= 7; ++n) {
            uint8_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            t[n - 1] = uint8_t(v);
            // For lengths 1 and 2 this overwrites the byte set just above. The tail byte still
            // runs through all 256 values, only in reverse.
            t[n / 2] = uint8_t(255 - v);
            // ASSERT stops at the first mismatch instead of reporting up to 1792 of them.
            ASSERT_EQ(row_mix_bytes(0, t, n), reference(0, t, n)) << n << " " << v;
        }
}

TEST(RowTableUpdates, EdgeRules) {
    std::vector<AggSpec> aggs = {agg(AggFn::Min, Kind::Float), agg(AggFn::Sum, Kind::Float), agg(AggFn::Count, Kind::Int),
                                 agg(AggFn::Sum, Kind::Int), agg(AggFn::First, Kind::Bool), agg(AggFn::Last, Kind::Bool),
                                 agg(AggFn::Mean, Kind::Float), corr_spec()};
    std::vector<Kind> inputs = {Kind::Float, Kind::Float, Kind::Float, Kind::Int, Kind::Bool, Kind::Bool, Kind::Float, Kind::Float};
    Fixture f(aggs, inputs);
    uint64_t h = f.row(1);
    // One NaN goes to three slots with three outcomes: Min ignores it and stays null, Sum becomes
    // NaN, and Count counts it as a value.
    rowtable_update_f64(f.table, h, 0, std::nan(""));
    rowtable_update_f64(f.table, h, 1, std::nan(""));
    rowtable_update_f64(f.table, h, 2, std::nan(""));
    rowtable_update_i64(f.table, h, 3, std::numeric_limits<int64_t>::max());
    // Integer sums wrap around on overflow, so the largest value plus 1 comes out as the smallest.
    rowtable_update_i64(f.table, h, 3, 1);
    rowtable_update_bool(f.table, h, 4, 0);
    rowtable_update_bool(f.table, h, 4, 1);
    rowtable_update_bool(f.table, h, 5, 0);
    rowtable_update_bool(f.table, h, 5, 1);
    // Listing the handle twice feeds the group twice, so the mean is 5.0 / 2 = 2.5. The empty list
    // after it reaches no group, and its 100.0 leaves the mean alone.
    std::vector<uint64_t> hh = {h, h};
    rowtable_broadcast_f64(f.table, 6, hh, 2.5);
    rowtable_broadcast_f64(f.table, 6, std::vector<uint64_t>{}, 100.0);
    rowtable_update_pair(f.table, h, 7, 1.0, 2.0);
    auto cols = rowtable_emit_agg_columns(f.table, aggs);
    EXPECT_EQ(float_lanes(cols[0]), (std::vector<OF>{std::nullopt}));
    EXPECT_TRUE(std::isnan(*float_lanes(cols[1])[0]));
    EXPECT_EQ(int_lanes(cols[2]), (std::vector<OI>{1}));
    EXPECT_EQ(int_lanes(cols[3]), (std::vector<OI>{std::numeric_limits<int64_t>::min()}));
    EXPECT_EQ(bool_lanes(cols[4]), (std::vector<OB>{false}));
    EXPECT_EQ(bool_lanes(cols[5]), (std::vector<OB>{true}));
    EXPECT_EQ(float_lanes(cols[6]), (std::vector<OF>{2.5}));
    EXPECT_TRUE(std::isnan(*float_lanes(cols[7])[0]));  // one pair

    // Slot 2 is a Count, which takes no pairs, and slot 1 below is a Float sum given an integer.
    // Both mismatches stop with a message. They run after the columns were emitted, so they cannot
    // affect the values above.
    EXPECT_EQ(stop_text([&] { rowtable_update_pair(f.table, h, 2, 1, 1); }),
              "internal error: entered unreachable code: pair updates only reach the pair state");
    EXPECT_EQ(stop_text([&] { rowtable_update_i64(f.table, h, 1, 1); }),
              "internal error: entered unreachable code: aggregate input kind is fixed by the descriptor");
}

TEST(RowTableUpdates, VectorFormsFeedTheSameStates) {
    using L = vec::Lanes;
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, Kind::Int), agg(AggFn::Max, Kind::Int), agg(AggFn::Count, Kind::Int)};
    std::vector<Kind> inputs = {Kind::Int, Kind::Int, Kind::Int};
    // Seq 10, 7, 4, 1 and Delta 5, 7, 10 as inputs of one group.
    for (auto [v, sum, mx] : {std::tuple{vec_of(L{L::Seq{10, -3, 4}}, Kind::Int), 22, 10},
                              std::tuple{vec_of(L{L::Delta{ForCodes{std::vector<uint8_t>{0, 1}}, {5}, 5, 2}}, Kind::Int), 22, 10}}) {
        Fixture f(aggs, inputs);
        uint64_t h = f.row(1);
        // Updates take one handle per lane. Repeating the same handle sends the whole vector to
        // one group.
        std::vector<uint64_t> hs(v.size(), h);
        for (uint64_t s = 0; s < 3; ++s) rowtable_update_vector(f.table, s, v, hs, false);
        auto cols = rowtable_emit_agg_columns(f.table, aggs);
        EXPECT_EQ(int_lanes(cols[0])[0], sum);
        EXPECT_EQ(int_lanes(cols[1])[0], mx);
        EXPECT_EQ(int_lanes(cols[2])[0], int64_t(v.size()));
    }
    // A half-null count, and a null constant that changes nothing.
    Fixture f({agg(AggFn::Count, Kind::Int)}, {Kind::Int});
    uint64_t h = f.row(1);
    std::vector<uint64_t> hs(4, h);
    rowtable_update_vector(f.table, 0, vec_of(L{L::I64{{1, 2, 3, 4}}}, Kind::Int, std::vector<uint8_t>{1, 0, 1, 0}), hs, false);
    rowtable_update_vector(f.table, 0, vec_of(L{L::Const{4, ConstValue::null()}}, Kind::Int), hs, false);
    EXPECT_EQ(int_lanes(rowtable_emit_agg_columns(f.table, f.aggs)[0])[0], 2);
}

TEST(RowTableEmit, KeyColumnsInBlocksOf2048) {
    Fixture f({agg(AggFn::Count, Kind::Int)}, {Kind::Int});
    // Keys arrive in rising order and are emitted in insertion order, so each block is an even run
    // and can be stored as a sequence. Emitting in hash order would break that.
    for (int64_t i = 1; i <= 5000; ++i) f.row(i);
    std::vector<CellRef> keys;
    rowtable_emit_key_columns(keys, f.table);
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0]->enc(), Encoding::Directory);
    std::vector<uint64_t> lanes;
    for (Cell* b : keys[0]->children()) {
        lanes.push_back(b->lanes);
        EXPECT_EQ(b->enc(), Encoding::Sequence);
    }
    EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 2048, 904}));
}

TEST(RowTableKeys, EqualityRules) {
    // Keys Str: a null and "" differ; equal 20-byte strings from two buffers are one.
    std::vector<AggSpec> aggs = {agg(AggFn::Count, Kind::Int)};
    std::vector<Kind> inputs = {Kind::Int};
    RowTable t = rowtable_new(*row_layout_for_keys(std::vector<Kind>{Kind::Str}, aggs, inputs), 0);
    // Two separate buffers with equal text, too long to lie inside a view. The keys match only if
    // the text itself is compared and not its address.
    std::string a(20, 'q'), b(20, 'q');
    const std::vector<OS> first = {a, std::nullopt, ""}, second = {b, ""};  // views point into these
    for (const Vector& v : {views_vec(first), views_vec(second)}) {
        std::vector<uint8_t> rows(17 * v.size(), 0);
        std::vector<uint64_t> hs(v.size(), 0);
        pack_key_column(rows.data(), rows.size(), 17, 0, hs.data(), v.size(), v, 0);
        // The first vector creates three rows. The second adds none, because both of its keys
        // already exist.
        for (size_t i = 0; i < v.size(); ++i) rowtable_find_or_insert(t, row_hash_finish(hs[i]), rows.data() + 17 * i);
    }
    EXPECT_EQ(t.rows, 3u);
    std::vector<CellRef> keys;
    rowtable_emit_key_columns(keys, t);
    EXPECT_EQ(strings_of(keys[0].get()), (std::vector<OS>{a, std::nullopt, ""}));

    // Float keys 0.0 and -0.0 differ; one NaN pattern is one key.
    RowTable ft = rowtable_new(*row_layout_for_keys(std::vector<Kind>{Kind::Float}, aggs, inputs), 0);
    Vector fv = vec_of(vec::Lanes{vec::Lanes::F64{{0.0, -0.0, std::nan(""), std::nan("")}}}, Kind::Float);
    uint8_t rows[4 * 9] = {};
    uint64_t hs[4] = {};
    pack_key_column(rows, sizeof rows, 9, 0, hs, 4, fv, 0);
    for (int i = 0; i < 4; ++i) rowtable_find_or_insert(ft, row_hash_finish(hs[i]), rows + 9 * i);
    // Keys are compared by bit pattern. Comparing by value would join 0.0 with -0.0 and would
    // never match a NaN with itself.
    EXPECT_EQ(ft.rows, 3u);
}

// Long string winners live in the table's own arena, which compaction keeps
// near its live size however many rows pass through.
TEST(RowTableArena, WinnersOfDistinctLongStringsStayBounded) {
    std::vector<AggSpec> aggs = {agg(AggFn::Max, Kind::Str), agg(AggFn::Last, Kind::Str)};
    Fixture f(aggs, {Kind::Str, Kind::Str});
    auto arena_after = [&](int from, int to) {
        char buf[41];
        for (int i = from; i < to; ++i) {
            // Zero-padding to 40 digits makes text order follow number order, so each string beats
            // all earlier ones. Every update therefore replaces the winner in both slots and
            // leaves the old bytes dead.
            std::snprintf(buf, sizeof buf, "%040d", i);
            uint64_t h = f.row(i % 10);
            // The view points into buf, which the next turn overwrites, so the table has to copy
            // the text during the update.
            View v = View::of(std::string_view(buf, 40));
            rowtable_update_str(f.table, h, 0, v);
            rowtable_update_str(f.table, h, 1, v);
        }
        return f.table.arena.bytes();
    };
    const uint64_t small = arena_after(0, 10000);
    // Continues the same numbering up to a hundred times as many rows. The live text stays at 10
    // groups * 2 slots * 40 bytes = 800 bytes throughout.
    const uint64_t large = arena_after(10000, 1000000);
    EXPECT_LE(large, 2 * small);
    auto cols = rowtable_emit_agg_columns(f.table, aggs);
    char want[41];
    std::snprintf(want, sizeof want, "%040d", 999999);
    // Groups were created in the order 0 to 9, and 999999 % 10 = 9, so the last string belongs to
    // the group at position 9.
    EXPECT_EQ(strings_of(cols[0].get())[9], std::string(want, 40));
    EXPECT_EQ(strings_of(cols[1].get())[9], std::string(want, 40));
}

TEST(RowTableBudget, CrossingTheBudgetIsSeenAndReleased) {
    // Declared outside the inner block so that it outlives the table, whose destruction must hand
    // back everything it charged before the final check.
    MemBudget budget(1 << 20);
    {
        Fixture f({agg(AggFn::Sum, Kind::Int)}, {Kind::Int}, &budget);
        // The loop asks the table after each row whether the limit is passed. Its own cap on i
        // ends the test even if the table never reports it.
        int64_t i = 0;
        while (!f.table.over_budget() && i < 10000000) f.row(i++);
        EXPECT_TRUE(f.table.over_budget());
        // A row takes 8 + 9 + 8 = 25 bytes, filled up to 32, so about 32768 rows alone amount to
        // the 1 MiB limit, well below this bound.
        EXPECT_LT(i, 100000);
    }
    EXPECT_EQ(budget.used.load(), 0u);
}
