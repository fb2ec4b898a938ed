// Operation counters of block evaluation: names and order, which counter an
// instruction of the general path bumps, counting of failing kernels and
// concurrent bumps.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "encode/encode.h"
#include "exec/program.h"
#include "pipeline/eval.h"
#include "pipeline/opcounts.h"

namespace dravik {
namespace {

TEST(OpCounts, FreshRecordListsTwentySixZeroCountersInOrder) {
    OpCounts counts;
    auto pairs = op_usage_counts(counts);
    const std::vector<std::string_view> names = {
        "col",  "lit",      "arith",    "cmp",     "bool",        "not",    "cast",   "is_in",        "is_nan",
        "fill_null", "nan_to_null", "recode", "str_contains", "str_len", "if_else", "str_extract", "year",
        "is_null", "neg", "abs", "math", "pow", "clip", "temporal", "truncate", "cmp_encoded"};
    ASSERT_EQ(pairs.size(), 26u);
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].first, names[i]) << i;
        EXPECT_EQ(pairs[i].second, 0u) << i;
    }
}

// Every instruction variant has the counter of its op name.
TEST(OpCounts, EveryInstructionNameIsACounterName) {
    for (size_t t = 0; t < Instr::VARIANTS; ++t) {
        std::string_view name = instr_op_name(Instr::Tag(t));
        EXPECT_NE(std::find(OP_COUNTER_NAMES.begin(), OP_COUNTER_NAMES.end(), name), OP_COUNTER_NAMES.end())
            << name;
    }
}

uint64_t count_of(const OpCounts& c, std::string_view name) {
    for (auto& [n, v] : op_usage_counts(c))
        if (n == name) return v;
    ADD_FAILURE() << "no counter " << name;
    return 0;
}

// The general path counts under the op name, not the variant index: is_null
// (variant 9) bumps counter 17; a kernel that fails is counted too.
TEST(OpCounts, GeneralPathBumpsTheCounterOfItsOpNameAlsoOnFailure) {
    std::vector<int64_t> ints = {1, 2, 3};
    SlotTable slots(3);
    slots[0] = SlotValue::column(plain_int_block(ints, NO_MASK));
    slots[1] = SlotValue::column(try_constant_str_block(std::vector<std::string_view>{"a", "a", "a"}, NO_MASK));

    OpCounts counts;
    auto r = run_slot_program(Instr{Instr::IsNull{2, 0}}, slots, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(counts.get(OpCounter(17)), 1u);
    EXPECT_EQ(counts.get(OpCounter(9)), 0u);

    auto bad = run_slot_program(Instr{Instr::Arith{2, 0, 1, ArithOp::Add}}, slots, counts);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().variant(), KernelError::Variant::Type);
    EXPECT_EQ(count_of(counts, "arith"), 1u);
}

TEST(OpCounts, ConcurrentBumpsAreAllCounted) {
    OpCounts counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counts.bump(OpCounter::CmpEncoded);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count_of(counts, "cmp_encoded"), 40000u);
}

}  // namespace
}  // namespace dravik
