// The physical plan record: ownership of the source table and of boxed join
// sides, and stage lists built the way lowering builds them.
#include <gtest/gtest.h>

#include "encode/encode.h"
#include "decode/decode.h"
#include "exec/mapops.h"
#include "exec/physical.h"
#include "test_util.h"

namespace dravik {
namespace {

Program col_program(std::string_view name, const Schema& s) {
    return test_util::ok(compile_program(Expr::col(name), s));
}

// The plan holds its own reference to t for as long as it lives. The source column list is fixed
// to "a", whatever other columns s declares.
PhysPlan table_plan(const CellRef& t, const Schema& s) {
    PhysPlan p;
    p.source.kind.v = SourceKind::Table{t};
    p.source.columns = {"a"};
    p.schema = s;
    return p;
}

TEST(PhysPlan, OwnsItsTableAndSidesUntilDropped) {
    Schema s{{"a", Kind::Int}};
    CellRef t = int_constant_vector(1, 4);
    {
        PhysPlan join;
        SourceKind::Join j;
        j.on = {{"a", "a"}};
        j.left = std::make_unique<PhysPlan>(table_plan(t, s));
        j.right = std::make_unique<PhysPlan>(table_plan(t, s));
        j.kind = JoinKind::Inner;
        join.source.kind.v = std::move(j);
        // One reference belongs to the local t and one to each side's plan. Moving the join hands
        // over the boxed sides without copying them, so the count stays at 3.
        EXPECT_EQ(t->refcount.load(), 3u);
        PhysPlan moved = std::move(join);
        EXPECT_EQ(t->refcount.load(), 3u);
    }
    EXPECT_EQ(t->refcount.load(), 1u);
}

TEST(PhysPlan, MapStagesHoldFiltersAfterProjections) {
    Schema s{{"a", Kind::Int}, {"b", Kind::Int}};
    PhysPlan p = table_plan(int_constant_vector(1, 4), s);
    EXPECT_TRUE(p.stages.empty());  // a bare scan
    Stage::Map m;
    m.steps.push_back({MapStep::Project{{{"b2", col_program("b", s)}}, false}});
    m.steps.push_back({MapStep::Filter{col_program("a", s)}});
    p.stages.push_back({std::move(m)});
    p.stages.push_back({Stage::Slice{2, 5}});
    ASSERT_EQ(p.stages.size(), 2u);
    const auto& steps = std::get<Stage::Map>(p.stages[0].v).steps;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<MapStep::Filter>(steps[1].v));
    // The program refers to its column by position in the schema it was compiled against, so "b"
    // in {a, b} becomes index 1.
    EXPECT_EQ(std::get<MapStep::Project>(steps[0].v).exprs[0].second.instrs[0].as<Instr::Col>()->index, 1u);
    // Variant order is the order the driver switches on.
    EXPECT_EQ(p.source.kind.v.index(), 0u);
    EXPECT_EQ(SourceKind{SourceKind::Union{}}.v.index(), 7u);
    EXPECT_EQ(p.stages[1].v.index(), 5u);
}

// The counter v runs on across blocks, so row i holds i * 7 % 13 however the rows are split: 0, 7,
// 1, 8 and so on. Columns of equal total length therefore compare equal by value. A single size
// returns the bare block, with no directory around it.
CellRef int_blocks(std::vector<uint64_t> sizes) {
    std::vector<CellRef> blocks;
    uint64_t total = 0, v = 0;
    for (uint64_t n : sizes) {
        std::vector<int64_t> vals(n);
        for (auto& x : vals) x = int64_t(v++ * 7 % 13);
        blocks.push_back(plain_int_block(vals, NO_MASK));
        total += n;
    }
    return blocks.size() == 1 ? blocks[0] : directory_cell(Kind::Int, std::move(blocks), total, false);
}

TEST(MapOps, AlignColumnBlocks) {
    // 1000 + 1000 against one block of 2000: both come back as one block of 2000.
    CellRef a = int_blocks({1000, 1000}), b = int_blocks({2000});
    auto lists = align_column_blocks({a, b});
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0]->lanes, 2000u);
    EXPECT_EQ(lists[1][0].get(), b.get());  // already standard: shared
    EXPECT_EQ(vector_into_int(lists[0][0].get()).values, vector_into_int(a.get()).values);
    // Identical layouts (even non-standard ones) come back unchanged.
    CellRef c = int_blocks({2048, 952}), d = int_blocks({2048, 952});
    auto same = align_column_blocks({c, d});
    EXPECT_EQ(same[0][0].get(), c->children()[0]);
    EXPECT_EQ(same[1][1].get(), d->children()[1]);
    // A Date constant compacts to Date blocks.
    auto dates = compact_column(set_cell_kind(int_constant_vector(5, 5000), Kind::Date));
    // 5000 lanes split into 2048 + 2048 + 904, so the last block is a partial one and must still
    // carry the Date kind.
    ASSERT_EQ(dates.size(), 3u);
    EXPECT_EQ(dates[2]->kind_enum(), Kind::Date);
    EXPECT_EQ(dates[2]->lanes, 904u);
}

TEST(MapOps, MapColumnLineage) {
    Schema s{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}};
    auto add1 = compile_program(*Expr::add(Expr::col("a"), Expr::lit(Literal::int_(1))), s);
    ASSERT_TRUE(add1.has_value());
    std::vector<std::string> names{"a", "b", "c"};

    std::vector<MapStep> sel;
    // With the flag true, only the listed outputs remain. x is a plain copy of c, input 2, while y
    // is computed and so has no source column.
    sel.push_back({MapStep::Project{{{"x", col_program("c", s)}, {"y", *add1}}, true}});
    auto l = map_column_lineage(3, names, sel);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, (Lineage{2, std::nullopt}));

    std::vector<MapStep> with;
    with.push_back({MapStep::Project{{{"b", *add1}, {"d", col_program("a", s)}}, false}});
    // With the flag false, existing columns stay. a keeps source 0, b is replaced in place by a
    // computed value and loses its source, c keeps 2, and the new d is appended as a copy of a.
    EXPECT_EQ(*map_column_lineage(3, names, with), (Lineage{0, std::nullopt, 2, 0}));

    with.push_back({MapStep::Filter{col_program("a", s)}});
    // One filter anywhere in the steps removes the whole lineage, even for columns that are plain
    // copies, because output rows no longer line up with input rows.
    EXPECT_FALSE(map_column_lineage(3, names, with).has_value());
}

}  // namespace
}  // namespace dravik
