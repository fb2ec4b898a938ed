// Frame helpers: block listing and rebuilding, the table scan of a frame,
// frames from named columns and pivot results.

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "kernels/table.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

Frame make_frame(std::vector<std::string> names, std::vector<CellRef> cols) {
    auto t = table_from_columns(names, std::move(cols));
    // ASSERT_TRUE returns without a value, so it cannot be used in a helper that returns a Frame.
    EXPECT_TRUE(t.has_value());
    return Frame(std::move(*t));
}

std::vector<OI> column_ints(const Frame& f, std::string_view name) {
    // The raw cell pointer found in the table is wrapped in a counted handle for int_lanes, while
    // f keeps the table itself alive.
    return int_lanes(CellRef::retain(table_column(f.table.get(), name)));
}

TEST(FrameBlocks, FlattenAndRebuild) {
    CellRef nested = dir(Kind::Int, {ints({1, 2}), dir(Kind::Int, {ints({3}), ints({4, 5})})});
    // Nested directories flatten depth first to {1, 2}, {3}, {4, 5}, so the last block has two
    // lanes.
    auto blocks = column_blocks(nested);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2]->lanes, 2u);
    Cell* one = blocks[0].get();
    // A single block comes back as the very same cell, neither copied nor wrapped in a directory.
    EXPECT_EQ(column_from_blocks(Kind::Int, {blocks[0]}, 2, false).get(), one);
    // With no blocks there is nothing to take the kind from, so the requested kind must appear on
    // the empty column.
    CellRef none = column_from_blocks(Kind::Str, {}, 0, false);
    EXPECT_EQ(none->lanes, 0u);
    EXPECT_EQ(none->kind_enum(), Kind::Str);
}

TEST(FrameScan, SchemaAndErrors) {
    Frame f = make_frame({"a", "b"}, {ints({1}), strs({"x"})});
    auto scan = table_scan_node(f.table);
    ASSERT_TRUE(scan.has_value());
    auto schema = plan_schema(*scan);
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(*schema, (Schema{{"a", Kind::Int}, {"b", Kind::Str}}));
    // A plain int column is not a table, so both the scan and the plan report an error instead of
    // stopping.
    EXPECT_EQ(table_scan_node(ints({1})).error(), KernelError::type());
    EXPECT_TRUE(frame_plan(Frame(ints({1}))).is_error());
}

TEST(TableFromNamed, Errors) {
    // A repeated name is a type error and unequal lengths are a shape error, but having no columns
    // at all is valid.
    EXPECT_EQ(table_from_named({{"a", ints({1})}, {"a", ints({2})}}).error(), EngineError::type());
    EXPECT_EQ(table_from_named({{"a", ints({1})}, {"b", ints({2, 3})}}).error(), EngineError::shape());
    auto empty = table_from_named({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(table_column_count(empty->table.get()), 0u);
}

TEST(Pivot, DateValuesBecomeIntColumns) {
    // The rows are (1, x, 5), (1, y, 6) and (2, x, 7). Index 2 has no y, so column y ends in a
    // null, and the values keep their numbers but lose the Date kind.
    Frame f = make_frame({"i", "c", "v"}, {ints({1, 1, 2}), strs({"x", "y", "x"}), ints({5, 6, 7}, Kind::Date)});
    auto p = pivot_frame(f.table, "i", "c", "v");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(table_column(p->table.get(), "x")->kind_enum(), Kind::Int);
    EXPECT_EQ(column_ints(*p, "x"), (std::vector<OI>{5, 7}));
    EXPECT_EQ(column_ints(*p, "y"), (std::vector<OI>{6, std::nullopt}));
    // A distinct string equal to the index name collides with the index column.
    Frame clash = make_frame({"i", "c", "v"}, {ints({1}), strs({"i"}), ints({5})});
    EXPECT_EQ(pivot_frame(clash.table, "i", "c", "v").error(), EngineError::type());
}

}  // namespace
}  // namespace dravik
