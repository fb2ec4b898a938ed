// The pipeline driver end to end over resident tables: the table source, the
// block stages, lane counts and ranges, deterministic errors and
// cancellation, the table sink's finish, segments and the map-only path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/physical.h"
#include "kernels/concat.h"
#include "kernels/isin.h"
#include "kernels/table.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/run.h"
#include "pipeline/mod/segments.h"
#include "pipeline/mod/stages.h"
#include "pipeline/sinks/table.h"
#include "pipeline/source/table.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ok;

// Row i holds start + i, so a value gives away its row's position; the tests below check cuts,
// order and offsets by value alone. A count of 0 gives a column with no rows, which some tests use
// for an empty table.
CellRef int_column(uint64_t n, int64_t start = 0) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) int_builder_push(b, start + int64_t(i));
    return int_builder_finish(std::move(b));
}

// Every 2048-row block holds 0..2047, so no block's bounds exclude a small value.
CellRef cycle_column(uint64_t n) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) int_builder_push(b, int64_t(i % 2048));
    return int_builder_finish(std::move(b));
}

// Unwraps through ok, so a table that cannot be built fails in the helper and not in the check
// that follows.
CellRef table_of(std::vector<std::string> names, std::vector<CellRef> cols) {
    return ok(table_from_columns(names, std::move(cols)));
}

// Wraps one table as a span of length one. The span points at the caller's reference, so the table
// has to stay alive for the length of the call.
std::unique_ptr<TableSource> source_over(const CellRef& table, std::vector<std::string> names) {
    auto r = table_source_new(std::span<const CellRef>(&table, 1), names);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

// Nulls come out as -1 and look the same as a stored -1. Tests that care about nulls compare
// int_lanes directly.
std::vector<int64_t> values_of(const CellRef& c) {
    std::vector<int64_t> out;
    for (const auto& v : test_util::int_lanes(c)) out.push_back(v.value_or(-1));
    return out;
}

// The range is half open: iota_values(2048, 4000) ends at 3999, and from equal to to gives an
// empty vector.
std::vector<int64_t> iota_values(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

Schema int_schema(std::initializer_list<const char*> names) {
    Schema s;
    for (const char* n : names) s.push(n, Kind::Int);
    return s;
}

Program program(const Expr& e, const Schema& s) { return ok(compile_program(e, s)); }

// The source's column names are taken from the schema in its own order, so column i of a loaded
// block is entry i of the schema that the programs were compiled against. The plan starts with no
// stages, limit or conjuncts; tests add what they need.
PhysPlan table_plan(const CellRef& table, const Schema& s) {
    PhysPlan p;
    p.source.kind.v = SourceKind::Table{table};
    for (const auto& e : s.entries) p.source.columns.push_back(e.name);
    p.schema = s;
    return p;
}

// ---- table source ----

TEST(TableSource, CutsTablesIntoMorselsOf2048) {
    // 2049 rows are one more than a block, so the second morsel holds a single row.
    auto src = source_over(table_of({"x"}, {int_column(2049)}), {"x"});
    ASSERT_EQ(src->morsel_count(), 2u);
    EXPECT_EQ(ok(src->load_morsel(0)).rows, 2048u);
    EXPECT_EQ(ok(src->load_morsel(1)).rows, 1u);

    // The second table has no rows: it adds neither a morsel nor an entry to table_starts. The
    // 3000 rows of the first split into 2048 and 952.
    std::vector<CellRef> tables{table_of({"x"}, {int_column(3000)}), table_of({"x"}, {int_column(0)})};
    auto two = ok(table_source_new(tables, {"x"}));
    ASSERT_EQ(two->morsel_count(), 2u);
    EXPECT_EQ(two->table_starts(), std::vector<uint64_t>{0});
    EXPECT_EQ(ok(two->load_morsel(0)).rows, 2048u);
    EXPECT_EQ(ok(two->load_morsel(1)).rows, 952u);

    // No requested columns: no morsels whatever the table holds; a missing one is Type.
    EXPECT_EQ(ok(table_source_new(tables, {}))->morsel_count(), 0u);
    // One unknown name fails the whole source, even though x is there.
    auto missing = table_source_new(tables, {"x", "nope"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().variant(), EngineError::Variant::Type);
}

TEST(TableSource, AlignedDirectoryLendsItsOwnCells) {
    IntBuilder ib = int_builder_new(Kind::Int);
    // Multiplying and reducing scatters the values so that they form no sequence. The 5000 rows
    // fill blocks of 2048, 2048 and 904, and the assert below makes sure the builder really gave a
    // Directory before its children are compared.
    for (uint64_t i = 0; i < 5000; ++i) int_builder_push(ib, int64_t(i * 7919 % 1013));
    CellRef col = int_builder_finish(std::move(ib));
    ASSERT_EQ(col->enc(), Encoding::Directory);
    auto src = source_over(table_of({"x"}, {col}), {"x"});
    ASSERT_EQ(src->morsel_count(), 3u);
    // Comparing addresses, not values, shows that the source hands out the column's own child
    // cells without copying them.
    for (uint64_t m = 0; m < 3; ++m) EXPECT_EQ((*src->morsel_columns(m))[0].get(), col->children()[m]);
    // A misaligned column is rebuilt to the morsel lengths.
    CellRef odd = test_util::dir(Kind::Int, {int_column(1000), int_column(2000, 1000), int_column(1000, 3000)});
    // The children end at rows 1000, 3000 and 4000, none of which but the last matches a morsel's
    // end. Morsel 0 therefore takes all of the first child and 1048 rows of the second, and morsel
    // 1 the remaining 1952 rows.
    auto rebuilt = source_over(table_of({"x"}, {odd}), {"x"});
    ASSERT_EQ(rebuilt->morsel_count(), 2u);
    EXPECT_EQ((*rebuilt->morsel_columns(0))[0]->lanes, 2048u);
    EXPECT_EQ(values_of((*rebuilt->morsel_columns(1))[0]), iota_values(2048, 4000));
}

// Each loaded column names where its next block's lanes lie, for the
// kernels streaming it to ask for ahead: the next morsel's cell of the same
// column, lent or rebuilt, and nothing after the last morsel.
TEST(TableSource, EachColumnNamesItsNextBlocksLanes) {
    IntBuilder ib = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < 5000; ++i) int_builder_push(ib, int64_t(i * 7919 % 1013));
    CellRef lent = int_builder_finish(std::move(ib));
    CellRef odd = test_util::dir(Kind::Int, {int_column(1000), int_column(2000, 1000), int_column(2000, 3000)});
    // The columns are asked for in the opposite order to the table's, so column 0 of each block is
    // the rebuilt one and column 1 the lent one. A source that followed the table's order would
    // give the wrong addresses.
    auto src = source_over(table_of({"x", "y"}, {lent, odd}), {"y", "x"});
    ASSERT_EQ(src->morsel_count(), 3u);
    std::vector<std::vector<CellRef>> cells;
    // The cells are gathered before any load, because loading a morsel uses up its columns and
    // morsel_columns then gives nothing.
    for (uint64_t m = 0; m < 3; ++m) cells.push_back(*src->morsel_columns(m));
    for (uint64_t m = 0; m < 3; ++m) {
        Block b = ok(src->load_morsel(m));
        ASSERT_EQ(b.columns.size(), 2u);
        for (size_t c = 0; c < 2; ++c) {
            // Morsels 0 and 1 expect the payload of the same column one morsel later; morsel 2 is
            // the last and expects null.
            const void* want = m + 1 < 3 ? static_cast<const void*>(cells[m + 1][c]->payload) : nullptr;
            EXPECT_EQ((*b.columns[c].source())->next_lanes(), want) << "morsel " << m << " column " << c;
        }
    }
}

// A morsel's columns can be looked at any number of times before its load; the load takes them.
TEST(TableSource, EachMorselIsReadOnce) {
    auto src = source_over(table_of({"x"}, {int_column(5 * 2048)}), {"x"});
    EXPECT_TRUE(src->morsel_columns(3).has_value());
    (void)ok(src->load_morsel(3));
    EXPECT_FALSE(src->morsel_columns(3).has_value());
    // The column's values rise throughout, yet with one morsel taken the source no longer answers
    // that it is ordered.
    EXPECT_FALSE(src->is_ordered(0));
    // A second load of the same morsel is a caller's mistake and stops with a message; it is not
    // an error result the caller could handle.
    EXPECT_EQ(test_util::stop_text([&] { (void)src->load_morsel(3); }), "each morsel is read exactly once");
}

// The 5000 rows start at -7, so the last one is -7 + 4999 = 4992. The range has to join the bounds
// of three blocks. The float column gives no integer range.
TEST(TableSource, ColumnRangeFromZoneMaps) {
    auto src = source_over(table_of({"x", "f"}, {int_column(5000, -7), test_util::floats(std::vector<test_util::OF>(5000, 1.5))}),
                           {"x", "f"});
    auto r = src->column_range(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::pair<int64_t, int64_t>{-7, 4992}));
    EXPECT_FALSE(src->column_range(1).has_value());
}

// A full block of sorted values running from lo to hi.
CellRef sorted_block(int64_t lo, int64_t hi, bool nulls = false) {
    std::vector<int64_t> v(BLOCK_LANES);
    // Row 0 gives lo and the last row gives hi exactly, since the division by BLOCK_LANES - 1
    // comes out whole there. Between them the integer division rounds down, so values repeat but
    // do not fall. The product is formed before the division; dividing first would leave nearly
    // every row at lo.
    for (uint64_t i = 0; i < BLOCK_LANES; ++i) v[i] = lo + int64_t(i * uint64_t(hi - lo) / (BLOCK_LANES - 1));
    std::vector<uint8_t> mask(MASK_BYTES, 0xff);
    // One bit is cleared among set ones, so the block with nulls differs from the full one in a
    // single lane.
    mask[0] = 0xfe;
    return plain_int_block(v, nulls ? MaskIn(mask) : NO_MASK);
}

TEST(TableSource, OrderedWhenBlocksFollowEachOther) {
    struct Case {
        const char* name;
        std::vector<CellRef> blocks;
        bool ordered;
    };
    // Equal values at the seam (5 then 5) still count as in order. A next block that starts at 4
    // after a 5 does not, and neither does one that starts later but holds a null.
    std::vector<Case> cases;
    cases.push_back({"touching", {sorted_block(1, 5), sorted_block(5, 9)}, true});
    cases.push_back({"overlapping", {sorted_block(1, 5), sorted_block(4, 9)}, false});
    cases.push_back({"with nulls", {sorted_block(1, 5), sorted_block(6, 9, true)}, false});
    for (auto& c : cases) {
        // If the block itself lacked the SORTED mark, the unordered cases would pass for the wrong
        // reason; this pins the outcome on how the two blocks relate.
        ASSERT_TRUE(c.blocks[0]->has(attrs::SORTED)) << c.name;
        auto src = source_over(table_of({"x"}, {test_util::dir(Kind::Int, c.blocks)}), {"x"});
        EXPECT_EQ(src->is_ordered(0), c.ordered) << c.name;
        // Two ordered blocks of 1 to 5 and 5 to 9 give the range 1 to 9 over the whole column.
        if (c.ordered) EXPECT_EQ(*src->column_range(0), (std::pair<int64_t, int64_t>{1, 9}));
    }
}

// A 4-morsel table whose x index lists block 2 for 7 and block 0 for 9.
struct IndexedSource {
    Schema schema = int_schema({"x", "y"});
    // Both columns hold 0 to 2047 in every block, so 7 and 9 are really in all four and the bounds
    // cannot exclude them. A mask that drops a block for such a value can therefore come from the
    // index alone.
    std::unique_ptr<TableSource> src =
        source_over(table_of({"x", "y"}, {cycle_column(4 * 2048), cycle_column(4 * 2048)}), {"x", "y"});
    // offsets bracket each key's run in postings: key i owns postings[offsets[i]] up to, but not
    // including, postings[offsets[i + 1]]. For x, key 7 owns the run from 0 to 1, which is block
    // 2, and key 9 the run from 1 to 2, which is block 0.
    IndexedSource() {
        auto idx = std::make_shared<BlockIndex>();
        idx->keys = {7, 9};
        idx->offsets = {0, 1, 2};
        idx->postings = {2, 0};
        // For y the single key 7 owns both postings, blocks 1 and 2.
        auto idy = std::make_shared<BlockIndex>();
        idy->keys = {7};
        idy->offsets = {0, 2};
        idy->postings = {1, 2};
        // The indexes are passed in the source's column order, x then y.
        table_source_set_block_index(*src, {idx, idy});
    }
    std::optional<std::vector<uint8_t>> mask(std::vector<Expr> conjuncts) {
        std::vector<Program> ps;
        for (const auto& e : conjuncts) ps.push_back(program(e, schema));
        // No value means that nothing could be pruned; a mask has one byte per morsel, 1 to read
        // it and 0 to skip it.
        return src->keep_mask(ps);
    }
};

TEST(TableSource, KeepMaskFromBlockIndexes) {
    using test_util::col;
    using test_util::li;
    IndexedSource s;
    Expr eq = ok(Expr::make(Expr::Cmp{CmpOp::Eq, ExprBox(col("x")), ExprBox(li(7))}));
    EXPECT_EQ(s.mask({eq}), (std::vector<uint8_t>{0, 0, 1, 0}));
    // With the literal on the left the comparison has to be turned round before the lookup; key 9
    // lists block 0.
    Expr mirrored = ok(Expr::make(Expr::Cmp{CmpOp::Eq, ExprBox(li(9)), ExprBox(col("x"))}));
    EXPECT_EQ(s.mask({mirrored}), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Membership in an empty set matches no row, so every block is dropped.
    Expr none_in = ok(Expr::make(Expr::IsIn{ExprBox(col("x")), {}}));
    EXPECT_EQ(s.mask({none_in}), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The blocks of 9 and 7 are joined, giving 0 and 2. The value 4 is no key of the index and
    // adds no block.
    Expr in_set = ok(Expr::make(Expr::IsIn{ExprBox(col("x")), {Literal::int_(9), Literal::int_(7), Literal::int_(4)}}));
    EXPECT_EQ(s.mask({in_set}), (std::vector<uint8_t>{1, 0, 1, 0}));
    // The index answers equality and membership. For x > 7 only the bounds are left, and 0 to 2047
    // excludes nothing, so there is no mask.
    Expr gt = ok(Expr::make(Expr::Cmp{CmpOp::Gt, ExprBox(col("x")), ExprBox(li(7))}));
    EXPECT_FALSE(s.mask({gt}).has_value());
    // Two indexed conjuncts: the AND of their masks.
    Expr eqy = ok(Expr::make(Expr::Cmp{CmpOp::Eq, ExprBox(col("y")), ExprBox(li(7))}));
    // The mask of x is 0,0,1,0 and that of y is 0,1,1,0; a block survives when both keep it, which
    // leaves block 2.
    EXPECT_EQ(s.mask({eq, eqy}), (std::vector<uint8_t>{0, 0, 1, 0}));
}

TEST(TableSource, InconsistentIndexPrunesNothing) {
    using test_util::col;
    using test_util::li;
    IndexedSource s;
    auto bad = std::make_shared<BlockIndex>();
    bad->keys = {7};
    bad->offsets = {0, 1};
    bad->postings = {9};  // past the table's 4 blocks
    // This replaces the indexes set by the fixture, and the null entry leaves y without one.
    table_source_set_block_index(*s.src, {bad, nullptr});
    Expr eq = ok(Expr::make(Expr::Cmp{CmpOp::Eq, ExprBox(col("x")), ExprBox(li(7))}));
    // One posting out of range discards the whole index. The result is no mask at all, because a
    // mask built from the remaining entries could drop blocks that hold matching rows.
    EXPECT_FALSE(s.mask({eq}).has_value());
    // A dataset of two segment tables, only the first indexed: the second stays read.
    std::vector<CellRef> tables{table_of({"x"}, {cycle_column(4096)}), table_of({"x"}, {cycle_column(4096)})};
    auto two = ok(table_source_new(tables, {"x"}));
    auto idx = std::make_shared<BlockIndex>();
    idx->keys = {7};
    idx->offsets = {0, 1};
    idx->postings = {1};
    // Each table is two blocks long, so the dataset has four morsels. The first table's index
    // lists block 1 for the value 7 and so drops morsel 0; morsels 2 and 3 have no index to judge
    // them and stay at 1.
    table_source_set_block_segments(*two, {BlockIndexSegment{0, {idx}}});
    Program p = program(eq, int_schema({"x"}));
    EXPECT_EQ(two->keep_mask(std::span<const Program>(&p, 1)), (std::vector<uint8_t>{0, 1, 1, 1}));
}

// A Sequence block without a zone map, as a file may hold one.
CellRef bare_sequence(int64_t start, int64_t step, uint64_t n) {
    // Row i stands for start + i * step. Start and step are stored as unsigned bit patterns, which
    // keeps negative values intact when they are read back as signed.
    CellRef c = cell_new_ref(Kind::Int, Encoding::Sequence, n);
    c->child = uint64_t(start);
    c->step = uint64_t(step);
    return c;
}

TEST(TableSource, BlockBoundsOfRuns) {
    using Bounds = std::optional<std::pair<int64_t, int64_t>>;
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    CellRef constant = cell_new_ref(Kind::Int, Encoding::Constant, 5);
    // A Constant cell holds its one value in child, here -4 as a bit pattern.
    constant->child = uint64_t(int64_t(-4));
    struct Case {
        const char* name;
        CellRef cell;
        Bounds want;
    };
    // The far end of a run is start + step * (n - 1), and for a falling run it becomes the lower
    // bound: 0 - 2 * 2047 = -4094. A one-row run takes no step, so its -9 plays no part. From hi -
    // 2047 the run ends exactly at hi and has bounds, but from hi - 2046 it would end one past hi.
    // Where the end does not fit in 64 bits there must be no bounds, as a wrapped end would prune
    // blocks that hold matches.
    std::vector<Case> cases{
        {"rising", bare_sequence(10, 3, 2048), Bounds{{10, 10 + 3 * 2047}}},
        {"falling", bare_sequence(0, -2, 2048), Bounds{{-4094, 0}}},
        {"one row", bare_sequence(7, -9, 1), Bounds{{7, 7}}},
        {"ends at the top", bare_sequence(hi - 2047, 1, 2048), Bounds{{hi - 2047, hi}}},
        {"falls to the bottom", bare_sequence(lo + 2047, -1, 2048), Bounds{{lo, lo + 2047}}},
        {"runs past the top", bare_sequence(hi - 2046, 1, 2048), Bounds{}},
        {"steps past the bottom", bare_sequence(0, lo, 3), Bounds{}},
        {"constant", constant, Bounds{{-4, -4}}},
        {"zone map", int_column(100, -50), Bounds{{-50, 49}}},
    };
    for (const auto& c : cases) EXPECT_EQ(int_block_bounds(c.cell.get()), c.want) << c.name;
}

TEST(TableSource, KeepMaskFromBlockBounds) {
    using test_util::col;
    using test_util::li;
    // Four morsels: a falling run without a zone map (0 down to -4094), a
    // plain block (2048..4095), a rising run 4096..6143 and a one-row run.
    CellRef x = test_util::dir(Kind::Int, {bare_sequence(0, -2, 2048), int_column(2048, 2048),
                                           bare_sequence(4096, 1, 2048), bare_sequence(9000, 5, 1)});
    Schema schema = int_schema({"x"});
    auto src = source_over(table_of({"x"}, {x}), {"x"});
    // Builds x op v with the column on the left; the mirrored case below spells out its own
    // expression.
    auto cmp = [](CmpOp op, int64_t v) { return ok(Expr::make(Expr::Cmp{op, ExprBox(col("x")), ExprBox(li(v))})); };
    // The same source is asked again for each case, so working out a mask must not use up any
    // morsel.
    auto mask = [&](std::vector<Expr> conjuncts) {
        std::vector<Program> ps;
        for (const auto& e : conjuncts) ps.push_back(program(e, schema));
        return src->keep_mask(ps);
    };
    using M = std::optional<std::vector<uint8_t>>;
    struct Case {
        const char* name;
        std::vector<Expr> conjuncts;
        M want;
    };
    // A block is dropped when no value inside its bounds can meet the conjuncts. The pair 4095 and
    // 4096 is the last value of block 1 and the first of block 2, so both stay. The rising run
    // ends at 4096 + 2047 = 6143, so x > 6143 leaves the one-row run at 9000. The mirrored -1 > x
    // means x < -1, which the falling run alone can meet. An empty M stands for no mask, which is
    // the answer when no block is dropped.
    std::vector<Case> cases{
        {"range in one block", {cmp(CmpOp::Ge, 5000), cmp(CmpOp::Lt, 5100)}, M{{0, 0, 1, 0}}},
        {"range over a boundary", {cmp(CmpOp::Ge, 4095), cmp(CmpOp::Le, 4096)}, M{{0, 1, 1, 0}}},
        {"first value of a falling run", {cmp(CmpOp::Eq, 0)}, M{{1, 0, 0, 0}}},
        {"last value of a falling run", {cmp(CmpOp::Le, -4094)}, M{{1, 0, 0, 0}}},
        {"past the falling run", {cmp(CmpOp::Lt, -4094)}, M{{0, 0, 0, 0}}},
        {"the one-row run", {cmp(CmpOp::Gt, 6143)}, M{{0, 0, 0, 1}}},
        {"mirrored literal", {ok(Expr::make(Expr::Cmp{CmpOp::Gt, ExprBox(li(-1)), ExprBox(col("x"))}))}, M{{1, 0, 0, 0}}},
        {"nothing excluded", {cmp(CmpOp::Ne, 3)}, M{}},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.conjuncts), c.want) << c.name;
    // A loaded morsel is no longer judged; the others still are.
    (void)ok(src->load_morsel(0));
    // Morsel 0 tops out at 0 and would fail x > 6143, yet its byte is 1 now that it has been
    // loaded.
    EXPECT_EQ(mask({cmp(CmpOp::Gt, 6143)}), (M{{1, 0, 0, 1}}));
}

// ---- block stages ----

TEST(BlockStages, HeadLimitCutsOrPassesBlocks) {
    CellRef t = table_of({"x"}, {int_column(2 * 2048)});
    auto src = source_over(t, {"x"});
    BlockStages st;
    st.column_names = {"x"};
    // The limit is kept in the stages as a count of rows still wanted, and each block that passes
    // takes its rows off it. Here 100 of the first 2048 rows use it up.
    st.set_limit(100);
    Block b = ok(run_block_stages(st, ok(src->load_morsel(0))));
    EXPECT_EQ(b.rows, 100u);
    EXPECT_EQ(*st.remaining_rows(), 0u);

    BlockStages big;
    big.set_limit(5000);
    Block whole = ok(src->load_morsel(1));
    // The address is noted before the block is moved away, so that the block coming back can be
    // checked for the very same lane source.
    const LaneSource* before = whole.columns[0].source()->get();
    Block passed = ok(run_block_stages(big, std::move(whole)));
    EXPECT_EQ(passed.rows, 2048u);
    // A block that fits under the limit must stay a lane source; this also guards the dereference
    // on the next line.
    ASSERT_TRUE(passed.columns[0].source());
    EXPECT_EQ(passed.columns[0].source()->get(), before);  // not copied
    // 5000 - 2048 = 2952 rows are still wanted after the whole block has passed.
    EXPECT_EQ(*big.remaining_rows(), 2952u);
}

// ---- lanes ----

// A sink that records which morsels each lane saw.
struct RecordingSink {
    using Spec = int;
    using State = std::vector<uint64_t>;
    using Output = std::vector<State>;
    // The driver reads this flag to choose how lanes get their morsels: they claim them as they go
    // when it is false, and get fixed ranges when it is true.
    static constexpr bool ordered = false;
    static State new_state(const Spec&) { return {}; }
    // The block's rows are ignored; the morsel numbers alone show who was given what and in which
    // order.
    static Result<void> push(State& s, uint64_t p, Block) {
        s.push_back(p);
        return {};
    }
    static Result<Output> finish(const Spec&, std::vector<State> states, QueryCtx&) { return states; }
};
// Differs from its base in the flag alone, so any change in which lane sees which morsel comes
// from the driver.
struct OrderedRecordingSink : RecordingSink {
    static constexpr bool ordered = true;
};

TEST(ParallelRun, LaneCountsAndOrderedRanges) {
    auto src = source_over(table_of({"x"}, {int_column(3 * 2048)}), {"x"});
    BlockStages st;
    QueryCtx ctx;
    // Eight lanes are asked for but there are three morsels, so three lanes run. Which lane gets
    // which morsel depends on timing, so the checks below count the total only.
    auto states = ok(parallel_run<RecordingSink>(*src, st, 0, 8, ctx));
    EXPECT_EQ(states.size(), 3u);
    uint64_t seen = 0;
    for (const auto& s : states) seen += s.size();
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(ctx.blocks_done.load(), 3u);
    EXPECT_EQ(ctx.rows_out.load(), 3u * 2048);

    using R = std::vector<std::pair<uint64_t, uint64_t>>;
    // The ranges are half open and contiguous. 10 over 4 is 2 with 2 left over, and the first two
    // ranges take one extra each, giving lengths 3, 3, 2 and 2.
    EXPECT_EQ(lane_ranges(10, 4), (R{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
    EXPECT_EQ(lane_ranges(0, 4), R{});
    auto ten = source_over(table_of({"x"}, {int_column(10 * 2048)}), {"x"});
    BlockStages st10;
    auto ordered = ok(parallel_run<OrderedRecordingSink>(*ten, st10, 0, 4, ctx));
    ASSERT_EQ(ordered.size(), 4u);
    // Lane 2 owns the range from 6 to 8 and sees its morsels in rising order, which makes the
    // outcome the same on every run.
    EXPECT_EQ(ordered[2], (std::vector<uint64_t>{6, 7}));
    EXPECT_EQ(ordered[3], (std::vector<uint64_t>{8, 9}));

    // No morsels: one lane claiming nothing.
    auto empty = source_over(table_of({"x"}, {int_column(0)}), {"x"});
    BlockStages st0;
    EXPECT_EQ(ok(parallel_run<RecordingSink>(*empty, st0, 0, 8, ctx)).size(), 1u);
}

TEST(ParallelRun, PrunedMorselsCountButAreNeverLoaded) {
    IndexedSource s;
    BlockStages st;
    st.column_names = {"x", "y"};
    // 5 occurs in every block but is no key of the index for x, so the index drops all four
    // morsels.
    Expr eq = ok(Expr::make(Expr::Cmp{CmpOp::Eq, ExprBox(test_util::col("x")), ExprBox(test_util::li(5))}));
    st.conjuncts.push_back(program(eq, s.schema));
    QueryCtx ctx;
    auto states = ok(parallel_run<RecordingSink>(*s.src, st, 0, 4, ctx));
    for (const auto& lane : states) EXPECT_TRUE(lane.empty());
    // Pruned morsels count as done, so that progress can still reach the total.
    EXPECT_EQ(ctx.blocks_done.load(), 4u);
    EXPECT_EQ(ctx.rows_out.load(), 0u);
    // A load would have taken the columns, so finding them still there shows that no morsel was
    // read.
    for (uint64_t m = 0; m < 4; ++m) EXPECT_TRUE(s.src->morsel_columns(m).has_value()) << m;
}

TEST(ParallelRun, HeadLimitRunsOneLaneAndStopsEarly) {
    CellRef t = table_of({"x"}, {int_column(3 * 2048)});
    PhysPlan plan = table_plan(t, int_schema({"x"}));
    plan.source.limit = 10;
    // Three morsels could use three lanes; the limit alone brings it down to one, which also makes
    // the ten rows the first ten.
    EXPECT_EQ(pipeline_lanes(plan), 1u);
    QueryCtx ctx;
    // Eight workers are on offer, so the run stops after one block because of the limit and not
    // for lack of workers.
    test_util::WorkersGuard w(8);
    PipelineOutput out = ok(run_pipeline(plan, ctx));
    ASSERT_EQ(out.columns.size(), 1u);
    EXPECT_EQ(values_of(out.columns[0]), iota_values(0, 10));
    // The first block covers the ten rows, so one of three blocks is done and the other two are
    // left unread.
    EXPECT_EQ(ctx.blocks_done.load(), 1u);
    EXPECT_EQ(ctx.blocks_total.load(), 3u);
}

// A source of n single-row morsels whose loads misbehave on cue.
class ScriptedSource final : public Source {
public:
    explicit ScriptedSource(uint64_t n) : n_(n), cell_(int_column(1)) {}
    // Runs on whichever lane loads the morsel, so a hook may be called from several threads at
    // once and must use atomics or locks for what it shares. It is set before the run and not
    // changed during it.
    std::function<Result<void>(uint64_t)> on_load;
    std::atomic<uint64_t> loads{0};
    uint64_t morsel_count() const override { return n_; }
    Result<Block> load_morsel(uint64_t i) override {
        // Counted before the hook runs, so a load that fails is counted too.
        loads.fetch_add(1);
        if (on_load) DV_TRY_VOID(on_load(i));
        Block b;
        b.rows = 1;
        // The one-row cell is shared by all loads, while every load wraps it in a lane source of
        // its own.
        b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(cell_)));
        return b;
    }

private:
    uint64_t n_;
    CellRef cell_;
};

// A flag that loads can wait for, with a timeout so one lane never waits for itself.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    // Atomic because a test also reads it directly, without taking the mutex.
    std::atomic<bool> set{false};
    void open() {
        // Setting the flag under the mutex closes the gap between a waiter's check and its sleep;
        // without it the notification could fall into that gap and be missed.
        std::lock_guard g(m);
        set = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock g(m);
        // Returns when the flag is set or after 20 ms, and callers go on either way. The predicate
        // also makes a wait return at once when the latch was opened earlier, and ignores spurious
        // wakeups.
        cv.wait_for(g, std::chrono::milliseconds(20), [&] { return set.load(); });
    }
};

TEST(ParallelRun, LowestFailingMorselReportsWhateverTheTiming) {
    // With one worker morsel 2 comes before morsel 5, so its wait runs into the timeout and it
    // fails first anyway. With eight, morsel 5 may well fail first in time, and the error of
    // morsel 2 must still win. The repeats give the threads a chance to interleave differently.
    for (uint64_t workers : {1, 8}) {
        for (int run = 0; run < 50; ++run) {
            ScriptedSource src(12);
            Latch five_failed;
            src.on_load = [&](uint64_t i) -> Result<void> {
                if (i == 5) {
                    // Opened just before the failure is returned, so that morsel 2 fails as close
                    // to it as possible, or after it.
                    five_failed.open();
                    return fail(EngineError::schema("five"));
                }
                if (i == 2) {
                    five_failed.wait();
                    return fail(EngineError::schema("two"));
                }
                return {};
            };
            BlockStages st;
            QueryCtx ctx;
            auto r = parallel_run<RecordingSink>(src, st, 0, workers, ctx);
            ASSERT_FALSE(r.has_value());
            // The driver has to keep the error of the lowest morsel and must not drop a lower
            // morsel already claimed when a higher one fails.
            ASSERT_EQ(r.error().message(), "two") << workers << " workers, run " << run;
        }
    }
}

TEST(ParallelRun, LanesStopSoonAfterAFailure) {
    const uint64_t lanes = 8;
    ScriptedSource src(10000);
    Latch failed;
    // Counts the loads that begin once morsel 100 has opened the latch; this is the overrun the
    // test bounds.
    std::atomic<uint64_t> after{0};
    src.on_load = [&](uint64_t i) -> Result<void> {
        if (failed.set) after.fetch_add(1);
        if (i == 100) {
            failed.open();
            return fail(EngineError::schema("hundred"));
        }
        // Holds back the morsels past 100 until the failure has happened, so the other lanes
        // cannot run through the source before there is anything to stop for.
        if (i > 100) {
            failed.wait();
            // A load after the failure takes a millisecond, so a failing lane
            // the loaded machine deschedules before it notes the failure lets
            // the others load a few morsels each, not thousands.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    };
    BlockStages st;
    QueryCtx ctx;
    auto r = parallel_run<RecordingSink>(src, st, 0, lanes, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "hundred");
    // Each lane stops at its next claim once the failure is recorded; until
    // the failing lane has returned, the others may still claim a few
    // morsels, so the bound leaves room for a descheduled failing lane
    // (2 x lanes held on an idle machine; without the millisecond per load,
    // 1,219 and 8,052 were seen on a machine loaded past its cores).
    EXPECT_LT(after.load(), 100u);
    // The morsels up to 100 make 101 loads, and the rest of the bound is for those past the
    // failure. Without an early stop the count would go towards 10000.
    EXPECT_LT(src.loads.load(), 200u);
}

// Lanes claim several morsels at a time and add their progress once per
// claim: every morsel is still loaded and pushed exactly once, none is lost
// at the end of the counter or between claims, and the counters add up
// exactly once the run has ended.
TEST(ParallelRun, ClaimedMorselsRunOnceAndProgressAddsUp) {
    // With 1 or 7 morsels eight lanes outnumber the work, and the larger counts make the lanes
    // come back for further claims.
    for (uint64_t n : {1u, 7u, 255u, 2051u, 10000u}) {
        for (uint64_t lanes : {1u, 3u, 8u}) {
            ScriptedSource src(n);
            // Atomic counters, because a morsel loaded twice by mistake could be counted by two
            // lanes at the same moment.
            std::vector<std::atomic<uint32_t>> loaded(n);
            src.on_load = [&](uint64_t i) -> Result<void> {
                loaded[i].fetch_add(1);
                return {};
            };
            BlockStages st;
            QueryCtx ctx;
            auto states = ok(parallel_run<RecordingSink>(src, st, 0, lanes, ctx));
            // Filled after the run from the lanes' states, on this thread alone, so plain counters
            // will do.
            std::vector<uint32_t> pushed(n, 0);
            for (const auto& lane : states)
                for (uint64_t p : lane) ++pushed[p];
            for (uint64_t i = 0; i < n; ++i) {
                ASSERT_EQ(loaded[i].load(), 1u) << "morsel " << i << " of " << n << ", " << lanes << " lanes";
                ASSERT_EQ(pushed[i], 1u) << "morsel " << i << " of " << n << ", " << lanes << " lanes";
            }
            EXPECT_EQ(ctx.blocks_done.load(), n);
            // Every morsel of this source has one row, so rows and blocks add up to the same
            // number.
            EXPECT_EQ(ctx.rows_out.load(), n);
            // Each lane's morsels come in rising order (a claim is a run of them).
            for (const auto& lane : states) EXPECT_TRUE(std::is_sorted(lane.begin(), lane.end()));
        }
    }
}

TEST(ParallelRun, CancelWhileLoadingEndsCancelled) {
    for (uint64_t workers : {1, 8}) {
        ScriptedSource src(40);
        QueryCtx ctx;
        src.on_load = [&](uint64_t i) -> Result<void> {
            // The load that cancels still succeeds, so the Cancelled error has to come from the
            // driver noticing the context and not from a failed load.
            if (i == 5) ctx.cancel();
            return {};
        };
        BlockStages st;
        // The test calls parallel_run without going through run_pipeline, so it announces the 40
        // morsels itself; the last check compares the blocks done with this total.
        ctx.start_segment(0, 1, src.morsel_count());
        auto r = parallel_run<RecordingSink>(src, st, 0, workers, ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), EngineError::Variant::Cancelled);
        EXPECT_LT(ctx.blocks_done.load(), ctx.blocks_total.load());
    }
}

// ---- table finish ----

// The two columns' leaves in order: the same lanes, tags and, for cells, encodings.
void expect_same_leaves(const CellRef& got, const CellRef& want) {
    std::vector<Leaf> gl, wl;
    vector_leaves(got.get(), gl);
    vector_leaves(want.get(), wl);
    ASSERT_EQ(gl.size(), wl.size());
    for (size_t i = 0; i < gl.size(); ++i) {
        ASSERT_EQ(gl[i].lanes, wl[i].lanes) << "leaf " << i;
        ASSERT_EQ(gl[i].tag, wl[i].tag) << "leaf " << i;
        // Encodings are compared for cell leaves alone, after the tags were found equal, so cell()
        // is not asked of another kind of leaf on either side.
        if (gl[i].tag == LeafTag::Cell) ASSERT_EQ(gl[i].cell()->encoding, wl[i].cell()->encoding) << "leaf " << i;
    }
}

TEST(TableSink, FinishRestoresMorselOrder) {
    // The morsels arrive out of order both across lanes and within lane 2, which takes 2 before 0.
    // Morsel 0 is empty and leaves no trace in the result, so the values come out as 10, then 20
    // to 22, then 30 and 31.
    std::vector<TableLaneState> lanes(3);
    lanes[0].push(3, {test_util::ints({30, 31})});
    lanes[1].push(1, {test_util::ints({10})});
    lanes[2].push(2, {test_util::ints({20, 21, 22})});
    lanes[2].push(0, {cell_new_ref(Kind::Int, Encoding::Plain, 0)});
    auto cols = ok(table_sink_finish(std::move(lanes), {Kind::Int}));
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(values_of(cols[0]), (std::vector<int64_t>{10, 20, 21, 22, 30, 31}));

    // Nothing pushed: one empty column per kind, of that kind.
    auto empty = ok(table_sink_finish({}, {Kind::Str, Kind::Float}));
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0]->kind_enum(), Kind::Str);
    EXPECT_EQ(empty[1]->lanes, 0u);
    EXPECT_TRUE(ok(table_sink_finish({}, {})).empty());
}

TEST(TableSink, PushAppliesThePendingSelection) {
    auto src = source_over(table_of({"x"}, {int_column(2048)}), {"x"});
    Block b = ok(src->load_morsel(0));
    // The block still carries all 2048 values and a list of the rows wanted. The push has to apply
    // the list before it stores anything, since the state has no place for a later one to be
    // applied.
    b.selection = std::vector<uint32_t>{3, 9, 2047};
    TableLaneState state;
    ASSERT_TRUE(table_sink_push(state, 7, std::move(b)).has_value());
    ASSERT_EQ(state.size(), 1u);
    // The morsel number is the one given to the push, 7, although the block came from morsel 0 of
    // the source.
    EXPECT_EQ(state.morsels[0], 7u);
    EXPECT_EQ(values_of(state.column_cell(0, 0)), (std::vector<int64_t>{3, 9, 2047}));
}

// Kept rows of many blocks pushed by three lanes in claims of eight: the
// finish gives the column, block for block, that concatenating the cells the
// pushes used to make gives - rebuilt into full blocks when the kept rows
// are few a block (serially and on lanes), kept as pushed when they are not
// - for Int, Date and Float lanes of constant, sequence and mixed blocks.
TEST(TableSink, FewKeptRowsFinishAsTheirCellsWould) {
    struct Pattern {
        const char* name;
        uint64_t (*kept)(uint64_t morsel);
        uint64_t morsels;  // the sparse one past the rows a rebuild on lanes needs
    };
    // Sparse blocks keep 1 to 200 rows (morsel 0 keeps 1, morsel 1 keeps 38), about 270,000 over
    // 2700 morsels. Mixed ones alternate between 1500 rows and fewer than 40, so small and large
    // records lie side by side.
    const Pattern patterns[] = {
        {"sparse", [](uint64_t m) { return 1 + m * 37 % 200; }, 2700},
        {"mixed", [](uint64_t m) { return m % 2 ? uint64_t(1500) : 1 + m % 40; }, 200},
        {"one row", [](uint64_t) { return uint64_t(1); }, 300},
    };
    for (Kind kind : {Kind::Int, Kind::Date, Kind::Float}) {
        for (const Pattern& p : patterns) {
            const uint64_t morsels = p.morsels;
            // Each block's kept rows, as a filter hands them on: values
            // written into a fresh block the block alone holds.
            auto block_at = [&](uint64_t m) {
                // Blocks alternate between constant, stepped and scattered values.
                std::vector<int64_t> vals(BLOCK_LANES);
                // Morsels 0, 5, 10 and so on are all 7, those one later hold multiples of 3, and
                // the other three in five hold scattered values. The kept rows can therefore end
                // up in different encodings.
                for (uint64_t i = 0; i < BLOCK_LANES; ++i)
                    vals[i] = m % 5 == 0 ? 7 : m % 5 == 1 ? int64_t(3 * i) : int64_t((m * 2048 + i) * 2654435761u % 1000003);
                CellRef cell;
                if (kind == Kind::Float) {
                    std::vector<double> f(vals.begin(), vals.end());
                    cell = plain_float_block(f, NO_MASK);
                } else {
                    // A Date block is an Int block with its kind changed, so both kinds carry the
                    // same numbers.
                    cell = set_cell_kind(plain_int_block(vals, NO_MASK), kind);
                }
                std::vector<uint32_t> rows(std::min<uint64_t>(p.kept(m), BLOCK_LANES));
                // The kept rows are the first ones of the block, so a sequence keeps its step and
                // a constant stays constant.
                for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
                Block b;
                b.rows = rows.size();
                b.columns.push_back(
                    BlockColumn{VectorRc::make(vector_take(vector_from_cell(cell.get()), rows.data(), rows.size()))});
                return b;
            };
            // Each block is built once for these cells and again for the push below, because a
            // push consumes its block. block_at depends on the morsel number alone, so both hold
            // the same rows.
            std::vector<CellRef> cells;
            for (uint64_t m = 0; m < morsels; ++m)
                cells.push_back(ok(lane_source_to_cell(block_at(m).columns[0], std::nullopt)));
            for (uint64_t workers : {1, 8}) {
                SCOPED_TRACE(std::string(p.name) + " kind " + std::to_string(int(kind)) + " workers " +
                             std::to_string(workers));
                test_util::WorkersGuard w(workers);
                // Made under the same worker guard as the finish, so both sides have the same
                // number of workers to use.
                CellRef want = ok(kernels::concat(cells));
                // Makes sure the sparse pattern has rows enough for a rebuild on lanes; with
                // fewer, the run with eight workers would not reach that path.
                if (p.morsels == 2700) ASSERT_GE(want->lanes, CONCAT_PARALLEL_MIN_LANES);
                // Lanes take turns with eight morsels at a time: 0 to 7 go to lane 0, 8 to 15 to
                // lane 1, 16 to 23 to lane 2, and 24 starts again at lane 0.
                std::vector<TableLaneState> lanes(3);
                for (uint64_t m = 0; m < morsels; ++m)
                    ASSERT_TRUE(table_sink_push(lanes[m / 8 % 3], m, block_at(m)).has_value());
                // An empty cell marks a record whose rows the push has kept without making a cell
                // of them. More than a third must be of this sort, or the test would be comparing
                // cells with cells.
                uint64_t held = 0;
                for (const TableLaneState& l : lanes)
                    for (const CellRef& c : l.cells) held += !c;
                EXPECT_GT(held, morsels / 3);
                auto got = ok(table_sink_finish(std::move(lanes), {kind}));
                ASSERT_EQ(got.size(), 1u);
                ASSERT_EQ(got[0]->lanes, want->lanes);
                EXPECT_EQ(got[0]->kind_enum(), kind);
                expect_same_leaves(got[0], want);
                if (kind == Kind::Float) EXPECT_EQ(test_util::float_lanes(got[0]), test_util::float_lanes(want));
                else EXPECT_EQ(test_util::int_lanes(got[0]), test_util::int_lanes(want));
            }
        }
    }
}

// The finish against the concatenation of each column's cells in morsel
// order, for columns of blocks only (with nulls, empty cells, blocks of
// other sizes), and columns that also hold a Directory, a column longer
// than a block, or few-lane blocks enough for a rebuild: the same leaves,
// encodings, null flag and values, from one lane and from three, serially
// and on lanes.
TEST(TableSink, FinishGivesTheConcatenationOfItsCells) {
    using test_util::OI;
    const uint64_t records = 40;
    auto block = [](uint64_t m, uint64_t n, bool nulls) {
        std::vector<OI> v(n);
        // Every seventh lane is null when nulls are asked for. The other values step by m % 3:
        // morsel 3 is constant at 3000, morsel 4 runs 4000, 4001, 4002, and morsel 5 runs 5000,
        // 5002, 5004.
        for (uint64_t i = 0; i < n; ++i) v[i] = nulls && (m + i) % 7 == 0 ? OI() : OI(int64_t(m * 1000 + i * (m % 3)));
        return test_util::ints(v);
    };
    struct Shape {
        const char* name;
        // The block maker is passed in as a function pointer, so the shapes need no captures and
        // can be plain function pointers themselves.
        CellRef (*at)(uint64_t m, CellRef (*block)(uint64_t, uint64_t, bool));
    };
    const Shape shapes[] = {
        {"blocks", [](uint64_t m, auto b) { return b(m, m % 4 == 0 ? 2048 : 300 + m, false); }},
        {"nulls in one", [](uint64_t m, auto b) { return b(m, 1000, m == 17); }},
        {"empty cells", [](uint64_t m, auto b) { return m % 5 == 2 ? cell_new_ref(Kind::Int, Encoding::Plain, 0) : b(m, 900, m % 2); }},
        {"a directory", [](uint64_t m, auto b) {
             return m == 9 ? test_util::dir(Kind::Int, {b(m, 2048, false), b(m + 1, 10, true)}) : b(m, 1500, false);
         }},
        {"a long column", [](uint64_t m, auto b) { return m == 3 ? int_constant_vector(5, 5000) : b(m, 2000, false); }},
        {"few lanes", [](uint64_t m, auto b) { return b(m, 1 + m % 3, m % 4 == 1); }},
    };
    for (const Shape& shape : shapes) {
        std::vector<CellRef> cells;
        for (uint64_t m = 0; m < records; ++m) cells.push_back(shape.at(m, +block));
        // The expected column is made without the empty cells, while the finish is given all of
        // them, so it has to skip them without changing a leaf.
        std::vector<CellRef> nonempty;
        for (const CellRef& c : cells)
            if (c->lanes) nonempty.push_back(c);
        const CellRef want = ok(kernels::concat(nonempty));
        for (uint64_t lanes_n : {1, 3})
            for (uint64_t workers : {1, 8}) {
                SCOPED_TRACE(std::string(shape.name) + " lanes " + std::to_string(lanes_n) + " workers " +
                             std::to_string(workers));
                test_util::WorkersGuard w(workers);
                // Lanes take turns with four records at a time; with three lanes, records 0 to 3
                // go to lane 0 and 4 to 7 to lane 1, so the finish has to merge the runs again.
                std::vector<TableLaneState> lanes(lanes_n);
                // The first column as given, a second of plain blocks beside it.
                for (uint64_t m = 0; m < records; ++m)
                    lanes[m / 4 % lanes_n].push(m, {cells[m], block(m, 64, false)});
                auto got = ok(table_sink_finish(std::move(lanes), {Kind::Int, Kind::Int}));
                ASSERT_EQ(got.size(), 2u);
                // The second column takes 64 lanes from each of 40 records, 2560 in all, whatever
                // the shape of the first.
                EXPECT_EQ(got[1]->lanes, records * 64);
                ASSERT_EQ(got[0]->lanes, want->lanes);
                EXPECT_EQ(got[0]->enc(), want->enc());
                EXPECT_EQ(got[0]->has(attrs::HAS_NULLS), want->has(attrs::HAS_NULLS));
                expect_same_leaves(got[0], want);
                EXPECT_EQ(test_util::int_lanes(got[0]), test_util::int_lanes(want));
            }
    }
}

TEST(TableSink, AssemblesColumnsOnLanesOnlyWhenWorthIt) {
    // 300000 / 2048 is 146, and one more gives 147 records, or 301,056 rows, just over 300,000.
    const uint64_t records = 300000 / 2048 + 1;
    std::vector<TableLaneState> lanes(2);
    for (uint64_t m = 0; m < records; ++m)
        lanes[m % 2].push(m, {int_constant_vector(int64_t(m), 2048), int_constant_vector(1, 2048),
                              int_constant_vector(2, 2048)});
    TableLaneState sorted;
    for (uint64_t m = 0; m < records; ++m) {
        // Morsel m is record m / 2 of lane m % 2; morsel 5, for example, is record 2 of lane 1.
        // Walking m upwards thus rebuilds one state in morsel order, as assemble_lanes is given it
        // here.
        const TableLaneState& l = lanes[m % 2];
        sorted.push(m, {l.cell(m / 2, 0), l.cell(m / 2, 1), l.cell(m / 2, 2)});
    }
    // Three columns and four workers give one lane per column. With eight workers, or just one,
    // the columns are assembled one after another.
    EXPECT_EQ(assemble_lanes(sorted, 3, 4), 3u);
    EXPECT_EQ(assemble_lanes(sorted, 3, 8), 1u);
    EXPECT_EQ(assemble_lanes(sorted, 3, 1), 1u);
    // The estimate reads only the first record: 100 records of 2000 rows stay serial.
    TableLaneState small;
    for (uint64_t m = 0; m < 100; ++m) small.push(m, {int_constant_vector(0, 2000), int_constant_vector(0, 2000)});
    EXPECT_EQ(assemble_lanes(small, 2, 2), 1u);

    for (uint64_t workers : {4, 8}) {
        test_util::WorkersGuard w(workers);
        // The lanes are copied here, not moved, because the loop needs them again for the next
        // worker count.
        auto cols = ok(table_sink_finish(lanes, {Kind::Int, Kind::Int, Kind::Int}));
        ASSERT_EQ(cols.size(), 3u);
        EXPECT_EQ(cols[0]->lanes, records * 2048);
        auto v = values_of(cols[0]);
        // Block m is filled with the value m, so one row from each block is enough to show that
        // the blocks lie in morsel order.
        for (uint64_t m = 0; m < records; ++m) ASSERT_EQ(v[m * 2048 + 5], int64_t(m));
    }
}

TEST(TableSink, ColumnErrorsEndTheFinish) {
    // Mixed kinds in a column cannot be concatenated.
    for (uint64_t workers : {1, 4}) {
        test_util::WorkersGuard w(workers);
        std::vector<TableLaneState> lanes(1);
        // Columns 0 and 2 each hold one float cell among int cells, at morsels 7 and 9, and the
        // middle column is sound. The finish has to end in an error with one worker and with four,
        // even though another column could be assembled.
        for (uint64_t m = 0; m < 200; ++m)
            lanes[0].push(m, {m == 7 ? float_constant_vector(2048, 1.0) : int_constant_vector(1, 2048),
                              int_constant_vector(1, 2048),
                              m == 9 ? float_constant_vector(2048, 1.0) : int_constant_vector(1, 2048)});
        auto r = table_sink_finish(std::move(lanes), {Kind::Int, Kind::Int, Kind::Int});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), EngineError::Variant::Type);
    }
}

TEST(Driver, JoinRowBoundOnlyForALeadingSlice) {
    Schema s = int_schema({"x"});
    struct Case {
        std::optional<uint64_t> limit;
        bool conjunct;
        std::optional<Stage::Slice> first;
        std::optional<uint64_t> want;
    };
    // The bound is offset + len, here 3 + 4 = 7 rows. A source limit or a conjunct rules it out,
    // and so does a sum that would wrap, such as UINT64_MAX + 2, since a wrapped sum would stop a
    // join after one row.
    for (const Case& c : {Case{std::nullopt, false, Stage::Slice{3, 4}, 7}, Case{10, false, Stage::Slice{3, 4}, std::nullopt},
                          Case{std::nullopt, true, Stage::Slice{3, 4}, std::nullopt},
                          Case{std::nullopt, false, Stage::Slice{UINT64_MAX, 2}, std::nullopt},
                          Case{std::nullopt, false, std::nullopt, std::nullopt}}) {
        PhysPlan p = table_plan(int_constant_vector(1, 1), s);
        p.source.limit = c.limit;
        // Any program will do as the conjunct: the plan is looked at and not run.
        if (c.conjunct) p.source.conjuncts.push_back(program(test_util::col("x"), s));
        if (c.first) p.stages.push_back(Stage{*c.first});
        EXPECT_EQ(join_row_bound(p), c.want);
    }
}

// ---- segments ----

TEST(Segments, SplitAtBreakers) {
    Schema s = int_schema({"a"});
    std::vector<Stage> stages;
    // Both maps come before the first breaker, so they gather in segment 0 and the group-by closes
    // it.
    stages.push_back(Stage{Stage::Map{{MapStep{MapStep::Filter{program(test_util::col("a"), s)}}}}});
    stages.push_back(Stage{Stage::Map{}});
    stages.push_back(Stage{Stage::GroupAgg{{{"a", program(test_util::col("a"), s)}}, {}}});
    stages.push_back(Stage{Stage::Sort{{SortKey{"a", false}}}});
    // A slice right after a sort is taken into the sort's breaker as its row window and opens no
    // segment of its own. What is left is a last segment with no stages and no breaker.
    stages.push_back(Stage{Stage::Slice{0, 10}});
    auto segs = split_segments(stages);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].map_stages.size(), 2u);
    EXPECT_TRUE(segs[0].breaker.is<Breaker::GroupAgg>());
    EXPECT_TRUE(segs[1].map_stages.empty());
    ASSERT_TRUE(segs[1].breaker.is<Breaker::Sort>());
    EXPECT_EQ(segs[1].breaker.as<Breaker::Sort>()->slice, (RowWindow{0, 10}));
    EXPECT_TRUE(segs[2].map_stages.empty());
    EXPECT_TRUE(segs[2].breaker.is<Breaker::None>());
    // An empty plan still has one segment, so there is something to run the source through.
    EXPECT_EQ(split_segments({}).size(), 1u);
}

TEST(Segments, SliceKeepsItsRowWindow) {
    CellRef t = table_of({"x"}, {int_column(12)});
    struct Case {
        uint64_t offset, len;
        std::vector<int64_t> want;
    };
    // The table has 12 rows. 5 + 10 passes the end and is cut at 12, an offset of 20 gives no
    // rows, and 3 + UINT64_MAX would wrap to 2 if added plainly, so the window's end must be
    // capped instead.
    for (const Case& c : {Case{5, 10, iota_values(5, 12)}, Case{20, 10, {}}, Case{3, UINT64_MAX, iota_values(3, 12)}}) {
        PhysPlan plan = table_plan(t, int_schema({"x"}));
        plan.stages.push_back(Stage{Stage::Slice{c.offset, c.len}});
        QueryCtx ctx;
        PipelineOutput out = ok(run_pipeline(plan, ctx));
        EXPECT_EQ(values_of(out.columns[0]), c.want) << c.offset << "+" << c.len;
    }
}

TEST(Segments, SortWithASmallSliceCollectsAndSlicesWithoutTopK) {
    IntBuilder ib = int_builder_new(Kind::Int);
    // 7919 shares no factor with 5000, so the values are 0 to 4999 once each in scattered order
    // and the expected result has no ties.
    for (uint64_t i = 0; i < 5000; ++i) int_builder_push(ib, int64_t(i * 7919 % 5000));
    CellRef t = table_of({"x"}, {int_builder_finish(std::move(ib))});
    for (uint64_t workers : {1, 8}) {
        test_util::WorkersGuard w(workers);
        PhysPlan plan = table_plan(t, int_schema({"x"}));
        plan.stages.push_back(Stage{Stage::Sort{{SortKey{"x", true}}}});
        plan.stages.push_back(Stage{Stage::Slice{1, 3}});
        QueryCtx ctx;
        PipelineOutput out = ok(run_pipeline(plan, ctx));
        // Sorted downwards the column begins 4999, 4998, 4997, 4996; the slice skips one row and
        // takes three.
        EXPECT_EQ(values_of(out.columns[0]), (std::vector<int64_t>{4998, 4997, 4996}));
    }
}

TEST(Segments, RenameOnlyProjectionReturnsTheTablesCells) {
    CellRef a = int_column(5000), b = int_column(5000, 7);
    CellRef t = table_of({"a", "b"}, {a, b});
    Schema s = int_schema({"a", "b"});
    PhysPlan plan = table_plan(t, s);
    // The true at the end makes the listed columns the whole output; with false, as in the second
    // plan, they are added after the input's columns.
    plan.stages.push_back(Stage{Stage::Map{{MapStep{MapStep::Project{
        {{"bee", program(test_util::col("b"), s)}, {"a", program(test_util::col("a"), s)}}, true}}}}});
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(plan, ctx));
    ASSERT_EQ(out.columns.size(), 2u);
    EXPECT_EQ(out.names, (std::vector<std::string>{"bee", "a"}));
    // Equal addresses show that the renamed and reordered columns are the table's own cells, not
    // rebuilt copies.
    EXPECT_EQ(out.columns[0].get(), b.get());
    EXPECT_EQ(out.columns[1].get(), a.get());
    // Progress still counts the three blocks and 5000 rows, although no column had to be put
    // together from them.
    EXPECT_EQ(ctx.blocks_done.load(), 3u);
    EXPECT_EQ(ctx.rows_out.load(), 5000u);

    // A computed column beside a pass-through: the pass-through keeps its cell.
    PhysPlan mixed = table_plan(t, s);
    Expr sum = ok(Expr::make(Expr::BinOp{ArithOp::Add, ExprBox(test_util::col("a")), ExprBox(test_util::col("b"))}));
    mixed.stages.push_back(
        Stage{Stage::Map{{MapStep{MapStep::Project{{{"s", program(sum, s)}}, false}}}}});
    PipelineOutput m = ok(run_pipeline(mixed, ctx));
    ASSERT_EQ(m.columns.size(), 3u);
    EXPECT_EQ(m.columns[0].get(), a.get());
    // In the last row a is 4999 and b is 4999 + 7, and the sum comes third, after the two columns
    // passed through.
    EXPECT_EQ(values_of(m.columns[2])[4999], 4999 + 4999 + 7);
}

TEST(Segments, TwoSegmentPlanReportsItsLastStage) {
    CellRef t = table_of({"x"}, {int_column(5000)});
    Schema s = int_schema({"x"});
    PhysPlan plan = table_plan(t, s);
    // The slice breaks the pipeline, so its 3000 rows become a table of their own and the map runs
    // in a second segment over it.
    plan.stages.push_back(Stage{Stage::Slice{0, 3000}});
    Expr plus = ok(Expr::make(Expr::BinOp{ArithOp::Add, ExprBox(test_util::col("x")), ExprBox(test_util::li(1))}));
    plan.stages.push_back(Stage{Stage::Map{{MapStep{MapStep::Project{{{"y", program(plus, s)}}, true}}}}});
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(plan, ctx));
    // The stage is counted from 0, so 1 of 2 is the last one. The block total belongs to that
    // segment alone: 3000 rows are two blocks, where the original 5000 would be three.
    EXPECT_EQ(ctx.stage.load(), 1u);
    EXPECT_EQ(ctx.stages.load(), 2u);
    EXPECT_EQ(ctx.blocks_total.load(), 2u);  // the intermediate 3000-row table
    EXPECT_EQ(out.names, std::vector<std::string>{"y"});
    EXPECT_EQ(values_of(out.columns[0]), iota_values(1, 3001));
}

TEST(Segments, PartitionedWindowStageRunsOnTheTableRoute) {
    CellRef t = table_of({"x"}, {int_column(10)});
    Schema s = int_schema({"x"});
    PhysPlan plan = table_plan(t, s);
    // Every row is its own partition, so the running sum is the row's value.
    Expr over = ok(Expr::over(ok(Expr::cum_sum(test_util::col("x"))), {test_util::col("x")}));
    // The false keeps the input columns, so x comes out ahead of the new column c.
    plan.stages.push_back(Stage{Stage::Window{{{"c", over}}, false}});
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(plan, ctx));
    ASSERT_EQ(out.names, (std::vector<std::string>{"x", "c"}));
    EXPECT_EQ(values_of(out.columns[1]), iota_values(0, 10));
}

}  // namespace
}  // namespace dravik
