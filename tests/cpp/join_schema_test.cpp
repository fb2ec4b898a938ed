// The (name, kind) schema of named column cells.
#include "exec/join_schema.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

TEST(SchemaOfColumns, PairsNamesWithCellKindsOverTheShorterList) {
    std::vector<CellRef> cols{ints({1}), strs({"a"}), ints({3}, Kind::Timestamp)};
    Schema s = schema_of_columns({"a", "b", "c"}, cols);
    EXPECT_EQ(s, (Schema{{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Timestamp}}));
    // The shorter list sets the length either way: two names leave the third cell out, and below,
    // four names over one cell give just "a", with Str from cols[1].
    EXPECT_EQ(schema_of_columns({"a", "b"}, cols), (Schema{{"a", Kind::Int}, {"b", Kind::Str}}));
    EXPECT_EQ(schema_of_columns({"a", "b", "c", "d"}, {cols[1]}), (Schema{{"a", Kind::Str}}));
}

TEST(SchemaOfColumns, InvalidKindByteStops) {
    CellRef c = ints({1});
    // Written straight into the cell, past the Kind enum, so the check has to happen when the
    // schema reads the byte.
    c->kind = 9;
    EXPECT_EQ(stop_text([&] { (void)schema_of_columns({"a"}, {c}); }), "valid kind");
    // Puts the real kind back before c is released.
    c->kind = uint8_t(Kind::Int);
}

}  // namespace
}  // namespace dravik
