// The distinct-count sink: one text value counts once whatever block form it
// arrives in, floats count by bit pattern, nulls never count, the byte-key
// set grows and keeps colliding keys apart, and a lone n_unique takes the
// distinct run.
#include <gtest/gtest.h>

#include "bitpack/bitpack.h"
#include "encode/encode.h"
#include "kernels/table.h"
#include "pipeline/mod/driver.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/vector.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ok;

Program col0(Kind kind) {
    Schema s;
    s.push("x", kind);
    return ok(compile_program(Expr::col("x"), s));
}

// The count of the blocks pushed over `lanes` lanes (round robin).
int64_t distinct_count(Kind kind, const std::vector<CellRef>& blocks, uint64_t lanes = 1) {
    DistinctSink sink = distinct_sink_new(col0(kind), kind, ~uint64_t(0));
    std::vector<DistinctLaneState> states;
    for (uint64_t i = 0; i < lanes; ++i) states.push_back(distinct_state_new(sink));
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto r = distinct_push(states[i % lanes], block_of_cells(std::span<const CellRef>(&blocks[i], 1)));
        EXPECT_TRUE(r.has_value());
    }
    auto out = ok(distinct_finish_parallel(std::move(states)));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->lanes, 1u);
    return *test_util::int_lanes(out[0]).at(0);
}

TEST(DistinctPush, OneTextCountsOnceInEveryBlockForm) {
    const std::vector<std::string_view> abc{"abc", "abc", "abc"};
    const std::vector<std::string_view> mixed{"abc", "zz", "abc"};
    const uint64_t sym = *pack_sym8("abc");
    std::vector<CellRef> blocks{
        views_block(abc, NO_MASK),
        try_constant_str_block(abc, NO_MASK),
        try_sym8_block(mixed, NO_MASK),
        sym8for_block(std::vector<uint64_t>{sym, sym + 1, sym}, NO_MASK),
        dict_str_block(std::vector<std::string_view>{"zz", "abc"}, std::vector<uint8_t>{1, 0, 1}, NO_MASK),
    };
    const Encoding encodings[] = {Encoding::Views, Encoding::Constant, Encoding::Sym8, Encoding::Sym8For,
                                  Encoding::Dict};
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_TRUE(blocks[i]) << i;
        EXPECT_EQ(blocks[i]->enc(), encodings[i]) << i;
    }
    // "abc", "zz" and the symbol one above "abc" (its eighth byte 1).
    EXPECT_EQ(distinct_count(Kind::Str, blocks), 3);
    EXPECT_EQ(distinct_count(Kind::Str, blocks, 3), 3);
    EXPECT_EQ(distinct_count(Kind::Str, {blocks[0], blocks[1]}), 1);
    EXPECT_EQ(distinct_count(Kind::Str, {test_util::strs({"", std::nullopt, ""})}), 1);
}

TEST(DistinctPush, FloatsByBitPatternAndNullsNever) {
    EXPECT_EQ(distinct_count(Kind::Float, {test_util::floats({0.0, -0.0, 0.0, std::nullopt})}), 2);
    EXPECT_EQ(distinct_count(Kind::Float, {test_util::floats({std::nullopt, std::nullopt})}), 0);
    EXPECT_EQ(distinct_count(Kind::Int, {test_util::ints({std::nullopt, std::nullopt})}), 0);
    EXPECT_EQ(distinct_count(Kind::Bool, {test_util::bools({true, std::nullopt, false, true})}), 2);
    EXPECT_EQ(distinct_count(Kind::Int, {}), 0);
    // Int lanes of many encodings over two lanes: values repeat across blocks.
    IntBuilder b = int_builder_new(Kind::Int);
    for (int64_t i = 0; i < 20000; ++i) int_builder_push(b, (i * 7919) % 4099);
    CellRef col = int_builder_finish(std::move(b));
    std::vector<CellRef> parts;
    for (Cell* c : col->children()) parts.push_back(CellRef::retain(c));
    EXPECT_EQ(distinct_count(Kind::Int, parts, 2), 4099);
}

TEST(DistinctPush, ALaneLayoutOutsideTheModeStops) {
    // A text column under the integer mode would otherwise count nothing.
    DistinctSink sink = distinct_sink_new(col0(Kind::Str), Kind::Int, ~uint64_t(0));
    DistinctLaneState st = distinct_state_new(sink);
    CellRef strs = test_util::strs({"a", "b"});
    const std::string text = test_util::stop_text(
        [&] { (void)distinct_push(st, block_of_cells(std::span<const CellRef>(&strs, 1))); });
    EXPECT_NE(text.find("internal error: entered unreachable code: distinct key lanes of layout"), std::string::npos)
        << text;
}

TEST(DistinctSet, GrowsAtThreeQuartersAndKeepsCollidingKeysApart) {
    DistinctSet s;
    EXPECT_EQ(s.slots.size(), 16u);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(distinct_set_insert(s, uint64_t(i) * 977, "k" + std::to_string(i)));
    EXPECT_EQ(s.slots.size(), 16u);
    ASSERT_TRUE(distinct_set_insert(s, 5, "thirteenth"));
    EXPECT_EQ(s.slots.size(), 32u);
    // Same hash, different bytes or lengths: all kept; an equal key is not.
    ASSERT_TRUE(distinct_set_insert(s, 42, "ab"));
    ASSERT_TRUE(distinct_set_insert(s, 42, "ba"));
    ASSERT_TRUE(distinct_set_insert(s, 42, "abc"));
    ASSERT_TRUE(distinct_set_insert(s, 42, "ab"));
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(s.at(13), "ab");
    EXPECT_EQ(s.at(15), "abc");
}

TEST(DistinctHash, EmptyStringHashesToZeroAndWordsAreOneChunk) {
    EXPECT_EQ(distinct_hash_bytes(nullptr, 0), 0u);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t w;
    std::memcpy(&w, bytes, 8);
    EXPECT_EQ(distinct_hash_bytes(bytes, 8), distinct_hash_word(w));
    // A short tail is zero-padded to one chunk.
    const uint8_t three[3] = {'a', 'b', 'c'};
    EXPECT_EQ(distinct_hash_bytes(three, 3), distinct_hash_word(0x636261));
}

TEST(DistinctRoute, ALoneDistinctCountTakesTheDistinctRun) {
    // The row-table sink counts a 64 KiB row page against the budget; the
    // distinct run's few small sets fit where that page does not.
    CellRef t = ok(table_from_columns(std::vector<std::string>{"x"},
                                      std::vector<CellRef>{test_util::ints({3, 1, std::nullopt, 3})}));
    auto plan_of = [&](std::vector<AggFn> fns) {
        PhysPlan p;
        p.source.kind.v = SourceKind::Table{t};
        p.source.columns = {"x"};
        std::vector<AggSpec> aggs;
        for (AggFn f : fns) aggs.push_back(AggSpec{f, "a" + std::to_string(aggs.size()), col0(Kind::Int), std::nullopt, Kind::Int});
        p.stages.push_back(Stage{Stage::GlobalAgg{aggs, std::nullopt}});
        return p;
    };
    QueryCtx ctx;
    ctx.memory_budget = 8192;
    auto alone = run_pipeline(plan_of({AggFn{AggFn::NUnique}}), ctx);
    ASSERT_TRUE(alone.has_value()) << alone.error().display();
    EXPECT_EQ(test_util::int_lanes(alone->columns[0]), std::vector<test_util::OI>{2});
    auto paired = run_pipeline(plan_of({AggFn{AggFn::NUnique}, AggFn{AggFn::Count}}), ctx);
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error().variant(), EngineError::Variant::Memory);
}

}  // namespace
}  // namespace dravik
