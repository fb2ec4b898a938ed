// Key identities and key runs: the id forms, interning, dictionary caching,
// the Sym8For walker paths and runs across blocks, serial and parallel.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/keys.h"
#include "kernels/nunique.h"
#include "test_util.h"
#include "fixtures.h"
#include "runtime/host.h"

namespace dravik {
namespace {

// Interned strings are numbered from 0 in the order they are first seen, so tests that expect an
// exact id such as {0, 2} need an empty scratch. Resetting on both sides also keeps a test's
// strings from the next one.
struct ScratchTest : ::testing::Test {
    void SetUp() override { reset_vm_scratch(); }
    void TearDown() override { reset_vm_scratch(); }
};

// An empty valid means no nulls; otherwise it needs an entry for each string, with 0 marking a
// null. Strings arrive as C strings, so one with an interior zero byte cannot be built here.
CellRef strs(std::initializer_list<const char*> v, std::vector<uint8_t> valid = {}) {
    StrBuilder b = str_builder_new();
    size_t i = 0;
    for (const char* s : v) {
        if (!valid.empty() && !valid[i]) str_builder_push_null(b);
        else str_builder_push(b, s);
        ++i;
    }
    return str_builder_finish(std::move(b));
}

// Does not reset the scratch itself; a test that expects numbers to start at 0 must do so before
// the call.
KeyIdList ids_of(const CellRef& c) {
    VmScratchBorrow s;
    KeyIdList out;
    column_key_ids(c, *s, out);
    return out;
}

using KeyIds = ScratchTest;

TEST_F(KeyIds, InlineAndInternedStrings) {
    VmScratchBorrow s;
    // Up to eight bytes are kept in the id itself under tag 1, first byte highest and zero padded:
    // "abc" is 0x616263 followed by five zero bytes. The empty string is thus {0, 1}, which must
    // differ from NULL_KEY.
    EXPECT_EQ(intern_key(*s, "abc"), (KeyId{0x6162630000000000ull, 1}));
    EXPECT_EQ(intern_key(*s, ""), (KeyId{0, 1}));
    EXPECT_NE(intern_key(*s, ""), NULL_KEY);
    EXPECT_EQ(intern_key(*s, "abcdefgh").tag, 1u);
    // Nine bytes do not fit, so the string is interned under tag 2 and the id carries its number,
    // here the first, 0.
    EXPECT_EQ(intern_key(*s, "abcdefghi"), (KeyId{0, 2}));
    // Zero padding would make this two-byte string look like "a", so it is interned despite its
    // length and takes the next number, 1.
    EXPECT_EQ(intern_key(*s, std::string_view("a\0", 2)), (KeyId{1, 2}));
    EXPECT_EQ(intern_key(*s, "abcdefghi"), (KeyId{0, 2}));
    EXPECT_EQ(id_ro(*s, "abcdefghi"), (KeyId{0, 2}));
    s->reset();
    EXPECT_EQ(intern_key(*s, "zzzzzzzzzz"), (KeyId{0, 2}));
}

TEST(KeyHash, ByteHasherMatchesItsDefinition) {
    EXPECT_EQ(byte_hash_state(""), 0xe2e598cc75cca11full);
    // Manual fold of "abcdefghij": two chunks (the second zero padded), the end chunk, the finish.
    auto step = [](uint64_t h, uint64_t w) { return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ull, 23); };
    // The words are read with the first byte lowest, so "abcdefgh" is 0x6867666564636261, the
    // reverse of the byte order in inline ids.
    uint64_t h = step(step(step(0, 0x6867666564636261ull), 0x6a69ull), 0xff);
    uint64_t x = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
    EXPECT_EQ(byte_hash("abcdefghij"), x ^ (x >> 33));
}

TEST_F(KeyIds, ScalarKindsCarryTheirBits) {
    FloatBuilder fb = float_builder_new();
    // Float ids compare bit patterns, not values: 0.0 and -0.0 are equal as numbers but get
    // different ids, while two NaNs of the same bits share one although NaN != NaN.
    for (double v : {0.0, -0.0, double(NAN), double(NAN)}) float_builder_push(fb, v);
    float_builder_push_null(fb);
    KeyIdList f = ids_of(float_builder_finish(std::move(fb)));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_NE(f[0], f[1]);
    EXPECT_EQ(f[2], f[3]);
    EXPECT_EQ(f[1], (KeyId{std::bit_cast<uint64_t>(-0.0), 5}));
    EXPECT_EQ(f[4], NULL_KEY);

    IntBuilder ib = int_builder_new(Kind::Int);
    int_builder_push(ib, -1);
    int_builder_push_null(ib);
    KeyIdList i = ids_of(int_builder_finish(std::move(ib)));
    // The id holds the 64-bit two's complement pattern, so -1 becomes all ones. The tag keeps
    // kinds apart: the Int 1 is {1, 3} and the Bool 1 is {1, 4}.
    EXPECT_EQ(i, (KeyIdList{{~0ull, 3}, NULL_KEY}));

    BoolBuilder bb = bool_builder_new();
    bool_builder_push(bb, 1);
    bool_builder_push(bb, 0);
    EXPECT_EQ(ids_of(bool_builder_finish(std::move(bb))), (KeyIdList{{1, 4}, {0, 4}}));
}

TEST_F(KeyIds, StringIdsDoNotDependOnTheEncoding) {
    // Every Str fixture (every encoding, with nulls, Directories) against interning its expected strings.
    for (const auto& c : fixtures::roundtrip_cases()) {
        if (c.expected.kind != Kind::Str) continue;
        reset_vm_scratch();
        KeyIdList got = ids_of(c.column);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        // No reset comes between ids_of and this borrow, so a string the column walk interned must
        // answer with the same number, whatever order the encoding visited its strings in.
        VmScratchBorrow s;
        for (size_t i = 0; i < got.size(); ++i) {
            KeyId want = c.expected.validity[i] ? intern_key(*s, c.expected.strs[i]) : NULL_KEY;
            ASSERT_EQ(got[i], want) << c.name << " lane " << i;
        }
    }
}

TEST_F(KeyIds, ConstantWithMaskAndSharedDictionaries) {
    std::vector<uint8_t> valid(2048, 1);
    for (int i = 0; i < 10; ++i) valid[i] = 0;
    auto mask = fixtures::mask_of(valid);
    std::vector<std::string_view> vals(2048, "a long constant value");
    CellRef cst = try_constant_str_block(vals, MaskIn(mask));
    ASSERT_EQ(cst->enc(), Encoding::Constant);
    KeyIdList ids = ids_of(cst);
    EXPECT_EQ(ids[9], NULL_KEY);
    // The value is longer than eight bytes, so it is interned once as number 0, and the lanes
    // outside the mask all carry that id.
    EXPECT_EQ(ids[10], (KeyId{0, 2}));
    EXPECT_EQ(ids[2047], (KeyId{0, 2}));

    // Two Dict blocks sharing one dictionary: it is interned once and then cached.
    std::vector<std::string_view> d = {"first long entry", "second long entry"};
    CellRef b1 = dict_str_block(d, std::vector<uint8_t>{0, 1, 1}, NO_MASK);
    Cell* dict = b1->child_cell();
    reset_vm_scratch();
    // A second Dict block over the same dictionary cell (it holds its own count).
    const uint8_t codes2[2] = {1, 0};
    CellRef b2 = cell_with_payload(Kind::Str, Encoding::Dict, 2, codes2, 2, NO_MASK);
    // b2 takes a count of its own before it stores the raw pointer; without it both blocks would
    // release b1's single count when they are dropped.
    cell_retain(dict);
    b2->child = uint64_t(dict);
    VmScratchBorrow s;
    KeyIdListRc e = prime_dict_ids(*s, dict);
    ASSERT_EQ(e->size(), 2u);
    EXPECT_EQ(s->interned(), 2u);
    // Equal pointers show that the second call hands back the cached list instead of building
    // another.
    EXPECT_EQ(prime_dict_ids(*s, dict).get(), e.get());
    EXPECT_EQ(cached_dict_ids(*s, dict).get(), e.get());
    KeyIdList out;
    leaf_key_ids(b1.get(), *s, out);
    leaf_key_ids(b2.get(), *s, out);
    // leaf_key_ids appends to out: codes 0, 1, 1 of the first block are followed by 1, 0 of the
    // second, both mapped through the one cached list.
    EXPECT_EQ(out, (KeyIdList{{0, 2}, {1, 2}, {1, 2}, {1, 2}, {0, 2}}));
    EXPECT_EQ(s->interned(), 2u);
}

TEST_F(KeyIds, Sym8ForPathsAgree) {
    // Symbols including 0 (the empty string) and one with an interior zero byte.
    std::vector<uint64_t> syms;
    // i lands in the fifth byte, so the symbols are "abcd" followed by one byte that varies; for i
    // = 0 that byte is zero and the string is just "abcd".
    for (uint64_t i = 0; i < 100; ++i) syms.push_back(0x6162636400000000ull + (i << 24));
    syms[1] = 0;  // the empty string
    syms[3] = 0x6100620000000000ull;  // "a\0b": interned on the generic path
    std::vector<uint8_t> valid(100, 1);
    valid[5] = 0;
    auto mask = fixtures::mask_of(valid);
    CellRef blk = sym8for_block(syms, MaskIn(mask));
    ASSERT_EQ(blk->enc(), Encoding::Sym8For);
    VmScratchBorrow s;
    KeyIdList direct, ro, generic;
    leaf_key_ids(blk.get(), *s, direct);
    block_ids_ro(blk.get(), *s, ro);
    EXPECT_EQ(direct, ro);
    ASSERT_EQ(direct.size(), 100u);
    EXPECT_EQ(direct[5], NULL_KEY);
    // Walked as a single leaf, the symbol with the interior zero keeps its raw bits under tag 1,
    // while the Directory walk below gives it tag 2. Ids of such strings from the two walks must
    // not be compared with each other.
    EXPECT_EQ(direct[3], (KeyId{0x6100620000000000ull, 1}));
    EXPECT_EQ(direct[7], (KeyId{syms[7], 1}));
    EXPECT_EQ(direct[1], (KeyId{0, 1}));
    // Two Sym8For leaves inside a Directory go through the interning member.
    CellRef dir = directory_cell(Kind::Str, {blk, blk}, 200, true);
    leaf_key_ids(dir.get(), *s, generic);
    ASSERT_EQ(generic.size(), 200u);
    // Lanes 0 to 99 and 100 to 199 come from the same block, so i % 100 finds the matching lane of
    // the single walk; lanes 3 and 103 must also share one interned id.
    for (size_t i = 0; i < 200; ++i) {
        if (i % 100 == 3) EXPECT_EQ(generic[i].tag, 2u);
        else EXPECT_EQ(generic[i], direct[i % 100]) << i;
    }
    EXPECT_EQ(generic[3], generic[103]);
}

TEST_F(KeyIds, RowKeys) {
    std::vector<KeyIdList> cols = {{{1, 3}}, {{2, 3}}, {{3, 3}}};
    EXPECT_EQ(row_key({cols[0]}, 0), (RowKey{RowKey::One{{1, 3}}}));
    EXPECT_EQ(row_key({cols[0], cols[1]}, 0), (RowKey{RowKey::Two{{1, 3}, {2, 3}}}));
    RowKey many = row_key(cols, 0);
    // One or two columns have forms of their own and three go to Many. A key over no columns is
    // also Many, with an empty list.
    ASSERT_TRUE(std::holds_alternative<RowKey::Many>(many.v));
    EXPECT_EQ(std::get<RowKey::Many>(many.v).ids.size(), 3u);
    RowKey none = row_key({}, 0);
    EXPECT_TRUE(std::get<RowKey::Many>(none.v).ids.empty());
}

// Tests here change the worker count, and a failed ASSERT leaves the test body early, so the count
// is put back to 0 in TearDown, which still runs.
struct KeyRuns : ScratchTest {
    void TearDown() override {
        set_workers(0);
        ScratchTest::TearDown();
    }
};

CellRef str_const_block(std::string_view s, uint64_t n) {
    std::vector<std::string_view> v(n, s);
    return try_constant_str_block(v, NO_MASK);
}

TEST_F(KeyRuns, RunsJoinAcrossBlocksSeriallyAndInParallel) {
    CellRef col = directory_cell(
        Kind::Str, {str_const_block("x", 2048), str_const_block("x", 2048), str_const_block("y", 10)}, 4106, false);
    for (uint64_t w : {1, 4}) {
        set_workers(w);
        reset_vm_scratch();
        auto runs = column_key_ids_par(col);
        ASSERT_EQ(runs.size(), 2u) << w;
        // The two "x" blocks of 2048 lanes join into one run of 4096, and "y" starts there with 10
        // lanes. Splitting the work among workers must not leave a break at a block boundary.
        EXPECT_EQ(runs[0], (KeyRun{{0x7800000000000000ull, 1}, 0, 4096}));
        EXPECT_EQ(runs[1], (KeyRun{{0x7900000000000000ull, 1}, 4096, 10}));
    }
}

TEST_F(KeyRuns, ParallelMatchesSerialOnEveryFixture) {
    for (const auto& c : fixtures::roundtrip_cases()) {
        set_workers(1);
        reset_vm_scratch();
        auto serial = column_key_ids_par(c.column);
        set_workers(3);
        // The second reset makes the parallel pass hand out its own numbers; with the serial ones
        // still in place, a different order of interning could go unseen.
        reset_vm_scratch();
        auto par = column_key_ids_par(c.column);
        ASSERT_EQ(serial, par) << c.name;
        uint64_t covered = 0;
        for (const auto& r : serial) {
            // Runs must tile the column: each starts where the last ended, and together they cover
            // all lanes, nulls included.
            EXPECT_EQ(r.start, covered) << c.name;
            covered += r.len;
        }
        EXPECT_EQ(covered, c.expected.size()) << c.name;
    }
}

TEST_F(KeyRuns, FloatRunsAndBounds) {
    FloatBuilder fb = float_builder_new();
    for (double v : {1.0, 1.0, double(NAN), double(NAN)}) float_builder_push(fb, v);
    float_builder_push_null(fb);
    float_builder_push_null(fb);
    CellRef col = float_builder_finish(std::move(fb));
    auto runs = column_key_ids_par(col);
    // The runs are 1.0, NaN and null, two lanes each: equal NaN bits join, and neighbouring nulls
    // form a run of their own.
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& r : runs) EXPECT_EQ(r.len, 2u);
    // The limit is inclusive: three runs pass 3 and fail 2. An empty column has no runs and so
    // passes even 0.
    EXPECT_TRUE(key_runs_at_most(col, 3));
    EXPECT_FALSE(key_runs_at_most(col, 2));
    EXPECT_FALSE(key_runs_at_most(col, 0));

    CellRef empty = directory_cell(Kind::Str, {}, 0, false);
    EXPECT_TRUE(column_key_ids_par(empty).empty());
    EXPECT_TRUE(key_runs_at_most(empty, 0));
}

TEST_F(KeyRuns, ViewsBlocksArePrimedAndLongStringsRunTogether) {
    StrBuilder b = str_builder_new();
    for (int i = 0; i < 3000; ++i) str_builder_push(b, i < 2500 ? "a string longer than twelve" : "another long string!");
    CellRef col = str_builder_finish(std::move(b));
    set_workers(4);
    auto runs = column_key_ids_par(col);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].len, 2500u);
    EXPECT_EQ(runs[1].start, 2500u);
    EXPECT_EQ(runs[0].id.tag, 2u);
}

// A column of empty strings in each string form: the id of "" is (0, inline)
// whether or not the block carries any bytes, and counting or running the
// keys never reads through a missing payload.
TEST_F(KeyIds, EmptyStringsInEveryForm) {
    std::vector<std::string_view> empties(5, "");
    std::vector<std::string_view> distinct = {""};
    std::vector<uint8_t> codes(5, 0);
    struct Case {
        const char* name;
        CellRef column;
    };
    // The dict case has one entry, "", which all five codes point at.
    std::vector<Case> cases = {
        {"constant", try_constant_str_block(empties, NO_MASK)},
        {"sym8", try_sym8_block(empties, NO_MASK)},
        {"views", views_block(empties, NO_MASK)},
        {"dict", dict_str_block(distinct, codes, NO_MASK)},
        {"builder", strs({"", "", "", "", ""})},
    };
    for (auto& c : cases) {
        // The try_ builders may return no block, so this stops before a null column is walked.
        ASSERT_TRUE(c.column) << c.name;
        reset_vm_scratch();
        EXPECT_EQ(ids_of(c.column), KeyIdList(5, KeyId{0, 1})) << c.name;
        auto runs = column_key_ids_par(c.column);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].id, (KeyId{0, 1})) << c.name;
        auto u = agg_n_unique(c.column);
        ASSERT_TRUE(u.has_value()) << c.name;
        // The empty string counts as one distinct value; were it mistaken for null, its id would
        // be NULL_KEY instead of {0, 1}.
        EXPECT_EQ(test_util::int_lanes(*u), (std::vector<test_util::OI>{1})) << c.name;
    }
}

}  // namespace
}  // namespace dravik
