// The global-aggregate sink: the block partials on encoded lanes, the float
// extremes on every path, the empty-input row, and the whole pipeline over
// every kind and encoding against the whole-column kernels.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "fixtures.h"
#include "kernels/agg.h"
#include "kernels/nunique.h"
#include "kernels/table.h"
#include "pipeline/mod/driver.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/vector.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ok;

Program col0(Kind kind) {
    Schema s;
    s.push("x", kind);
    return ok(compile_program(Expr::col("x"), s));
}

AggSpec spec(AggFn::Code code, Kind input, Kind result, double q = 0.0) {
    return AggSpec{AggFn{code, q}, "a" + std::to_string(int(code)), col0(input), std::nullopt, result};
}

// Pushes each vector as one block through one lane and finishes.
std::vector<CellRef> fold(const std::vector<AggSpec>& aggs, Kind input, std::vector<Vector> blocks) {
    auto sink = globalagg_sink_new(aggs, std::vector<Kind>(aggs.size(), input), ~uint64_t(0));
    EXPECT_TRUE(sink.has_value());
    std::vector<GlobalAggState> states;
    states.push_back(globalagg_new_state(*sink));
    for (Vector& v : blocks) {
        Block b;
        b.rows = v.size();
        b.columns.push_back(BlockColumn::of(VectorRc::make(std::move(v))));
        EXPECT_TRUE(globalagg_push(states[0], std::move(b)).has_value());
    }
    EXPECT_EQ(states[0].table.rows, blocks.empty() ? 0u : 1u);
    return ok(globalagg_finish(*sink, std::move(states)));
}

Vector int_vector(vec::Lanes lanes) {
    Vector v;
    v.kind = Kind::Int;
    v.lanes = std::move(lanes);
    return v;
}

std::optional<int64_t> one_int(const CellRef& c) { return test_util::int_lanes(c).at(0); }
std::optional<double> one_float(const CellRef& c) { return test_util::float_lanes(c).at(0); }

TEST(GlobalAggPush, EncodedLanesFoldAsWholeBlocks) {
    const std::vector<AggSpec> aggs{spec(AggFn::Sum, Kind::Int, Kind::Int), spec(AggFn::Min, Kind::Int, Kind::Int),
                                    spec(AggFn::Max, Kind::Int, Kind::Int), spec(AggFn::Mean, Kind::Int, Kind::Float),
                                    spec(AggFn::Count, Kind::Int, Kind::Int)};
    auto seq = fold(aggs, Kind::Int, [] {
        std::vector<Vector> v;
        v.push_back(int_vector({vec::Lanes::Seq{10, -3, 4}}));
        return v;
    }());
    EXPECT_EQ(one_int(seq[0]), 22);
    EXPECT_EQ(one_int(seq[1]), 1);
    EXPECT_EQ(one_int(seq[2]), 10);
    EXPECT_EQ(one_float(seq[3]), 5.5);
    EXPECT_EQ(one_int(seq[4]), 4);

    std::vector<Vector> rle;
    rle.push_back(int_vector({vec::Lanes::Rle{RleRuns{{7, -1}, {3, 5}, 5}}}));
    auto r = fold(aggs, Kind::Int, std::move(rle));
    EXPECT_EQ(one_int(r[0]), 19);
    EXPECT_EQ(one_int(r[1]), -1);
    EXPECT_EQ(one_int(r[4]), 5);

    // Delta lanes: 5, 5 + 2 + 0, 7 + 2 + 1.
    std::vector<Vector> delta;
    vec::Lanes::Delta d;
    d.codes.codes = std::vector<uint8_t>{0, 1};
    d.checkpoints = {5};
    d.first = 5;
    d.min_delta = 2;
    delta.push_back(int_vector({std::move(d)}));
    auto dl = fold(aggs, Kind::Int, std::move(delta));
    EXPECT_EQ(one_int(dl[0]), 22);
    EXPECT_EQ(one_int(dl[2]), 10);

    std::vector<Vector> consts;
    consts.push_back(int_vector({vec::Lanes::Const{3, ConstValue::int_(5)}}));
    consts.push_back(int_vector({vec::Lanes::Const{2, ConstValue::null()}}));
    auto c = fold(aggs, Kind::Int, std::move(consts));
    EXPECT_EQ(one_int(c[0]), 15);
    EXPECT_EQ(one_float(c[3]), 5.0);
    EXPECT_EQ(one_int(c[4]), 3);

    // An all-null block leaves Sum, Min and Mean without a value.
    std::vector<Vector> nulls;
    Vector n = int_vector({vec::Lanes::I64{{4, 4}}});
    n.validity = std::vector<uint8_t>{0, 0};
    nulls.push_back(std::move(n));
    auto z = fold(aggs, Kind::Int, std::move(nulls));
    EXPECT_EQ(one_int(z[0]), 0);  // a sum over no value is 0
    EXPECT_EQ(one_int(z[1]), std::nullopt);
    EXPECT_EQ(one_float(z[3]), std::nullopt);
    EXPECT_EQ(one_int(z[4]), 0);
}

Vector floats_vector(std::vector<double> xs) {
    Vector v;
    v.kind = Kind::Float;
    v.lanes.v = vec::Lanes::F64{std::move(xs)};
    return v;
}
Vector float_const(double x) {
    Vector v;
    v.kind = Kind::Float;
    v.lanes.v = vec::Lanes::Const{1, ConstValue::float_(x)};
    return v;
}

TEST(GlobalAggPush, FloatExtremesIgnoreNanAndKeepTheEarlierZero) {
    const std::vector<AggSpec> aggs{spec(AggFn::Min, Kind::Float, Kind::Float),
                                    spec(AggFn::Max, Kind::Float, Kind::Float)};
    auto sign = [](const CellRef& c) { return std::signbit(*one_float(c)); };
    // Block partials over F64 lanes.
    std::vector<Vector> b;
    b.push_back(floats_vector({NAN, 2.0, -1.5}));
    auto r = fold(aggs, Kind::Float, std::move(b));
    EXPECT_EQ(one_float(r[0]), -1.5);
    EXPECT_EQ(one_float(r[1]), 2.0);
    b.clear();
    b.push_back(floats_vector({NAN, NAN}));
    r = fold(aggs, Kind::Float, std::move(b));
    EXPECT_EQ(one_float(r[0]), std::nullopt);
    EXPECT_EQ(one_float(r[1]), std::nullopt);
    for (bool negative_first : {false, true}) {
        const double first = negative_first ? -0.0 : 0.0, second = -first;
        // One block (the partial), two blocks (the slot rule), and constants (the per-row path).
        std::vector<std::vector<Vector>> paths(3);
        paths[0].push_back(floats_vector({first, second}));
        paths[1].push_back(floats_vector({first}));
        paths[1].push_back(floats_vector({second}));
        paths[2].push_back(float_const(first));
        paths[2].push_back(float_const(second));
        for (auto& p : paths) {
            auto z = fold(aggs, Kind::Float, std::move(p));
            EXPECT_EQ(sign(z[0]), negative_first);
            EXPECT_EQ(sign(z[1]), negative_first);
        }
    }
    // The whole-column kernels on a block cell.
    for (bool negative_first : {false, true}) {
        CellRef cell = test_util::floats({negative_first ? -0.0 : 0.0, negative_first ? 0.0 : -0.0});
        auto sink = *globalagg_sink_new(aggs, {Kind::Float, Kind::Float}, ~uint64_t(0));
        std::vector<GlobalAggState> states;
        states.push_back(globalagg_new_state(sink));
        ASSERT_TRUE(globalagg_push(states[0], block_of_cells(std::span<const CellRef>(&cell, 1))).has_value());
        auto z = ok(globalagg_finish(sink, std::move(states)));
        EXPECT_EQ(sign(z[0]), negative_first);
        EXPECT_EQ(sign(z[1]), negative_first);
    }
}

// The host's budget is computed (from system files) only where it can bind:
// aggregates of one fixed row per lane run unbounded unless a budget is set,
// one keeping a distinct set or a value list takes the query's budget.
TEST(GlobalAggSink, TheBudgetBindsWhereStateGrowsOrABudgetIsSet) {
    const std::vector<AggSpec> fixed{spec(AggFn::Sum, Kind::Int, Kind::Int), spec(AggFn::Max, Kind::Int, Kind::Int)};
    const std::vector<AggSpec> growing{spec(AggFn::Sum, Kind::Int, Kind::Int),
                                       spec(AggFn::NUnique, Kind::Int, Kind::Int)};
    const std::vector<AggSpec> listing{spec(AggFn::Median, Kind::Int, Kind::Float)};
    QueryCtx ctx;
    auto limit = [&](const std::vector<AggSpec>& aggs) {
        auto s = globalagg_sink_new(aggs, std::vector<Kind>(aggs.size(), Kind::Int), ctx);
        EXPECT_TRUE(s.has_value());
        return s ? s->budget->limit : 0;
    };
    EXPECT_EQ(limit(fixed), ~uint64_t(0));
    EXPECT_EQ(limit(growing), host_memory_budget(host_resources()));
    EXPECT_EQ(limit(listing), host_memory_budget(host_resources()));
    ctx.memory_budget = 8192;
    EXPECT_EQ(limit(fixed), 8192u);
    EXPECT_EQ(limit(growing), 8192u);
}

TEST(GlobalAggFinish, NoRowsGiveWhatEachAggregateYieldsOverNothing) {
    const std::vector<AggSpec> aggs{spec(AggFn::Count, Kind::Float, Kind::Int), spec(AggFn::Sum, Kind::Float, Kind::Float),
                                    spec(AggFn::Mean, Kind::Float, Kind::Float), spec(AggFn::NUnique, Kind::Float, Kind::Int),
                                    spec(AggFn::Median, Kind::Float, Kind::Float)};
    auto sink = *globalagg_sink_new(aggs, std::vector<Kind>(5, Kind::Float), ~uint64_t(0));
    std::vector<GlobalAggState> states;
    for (int i = 0; i < 3; ++i) states.push_back(globalagg_new_state(sink));
    auto out = ok(globalagg_finish(sink, std::move(states)));
    ASSERT_EQ(out.size(), 5u);
    for (const auto& c : out) EXPECT_EQ(c->lanes, 1u);
    EXPECT_EQ(one_int(out[0]), 0);
    EXPECT_EQ(one_float(out[1]), 0.0);
    EXPECT_EQ(one_float(out[2]), std::nullopt);
    EXPECT_EQ(one_int(out[3]), 0);
    EXPECT_EQ(one_float(out[4]), std::nullopt);
}

// ---- the pipeline against the whole-column kernels ----

struct KernelAgg {
    AggFn fn;
    bool numeric_only;    // Int and Float inputs
    bool ordered_only;    // every kind but Bool
    bool exact;           // else a relative 1e-12
    std::function<KernelResult<CellRef>(const CellRef&)> kernel;
};

std::vector<KernelAgg> kernel_aggs() {
    return {
        {AggFn{AggFn::Count}, false, false, true, [](const CellRef& c) { return agg_count(c); }},
        {AggFn{AggFn::First}, false, false, true, [](const CellRef& c) { return agg_first_last(c, true); }},
        {AggFn{AggFn::Last}, false, false, true, [](const CellRef& c) { return agg_first_last(c, false); }},
        {AggFn{AggFn::NUnique}, false, false, true, [](const CellRef& c) { return agg_n_unique(c); }},
        {AggFn{AggFn::Min}, false, true, true, [](const CellRef& c) { return agg_min(c); }},
        {AggFn{AggFn::Max}, false, true, true, [](const CellRef& c) { return agg_max(c); }},
        {AggFn{AggFn::Sum}, true, true, false, [](const CellRef& c) { return agg_sum(c); }},
        {AggFn{AggFn::Mean}, true, true, false, [](const CellRef& c) { return agg_mean(c); }},
        {AggFn{AggFn::Std}, true, true, false, [](const CellRef& c) { return agg_std(c); }},
        {AggFn{AggFn::Var}, true, true, false, [](const CellRef& c) { return agg_var(c); }},
        {AggFn{AggFn::Median}, true, true, true, [](const CellRef& c) { return agg_median(c); }},
        {AggFn::quantile(0.3), true, true, true, [](const CellRef& c) { return agg_quantile(c, 0.3); }},
    };
}

bool same_lane(const CellRef& got, const CellRef& want, bool exact) {
    if (got->kind != want->kind || got->lanes != 1 || want->lanes != 1) return false;
    const Kind k = kind_from_byte(got->kind);
    if (k == Kind::Float) {
        auto g = one_float(got), w = one_float(want);
        if (!g || !w) return !g && !w;
        if (std::isnan(*w)) return std::isnan(*g);
        if (exact) return std::bit_cast<uint64_t>(*g) == std::bit_cast<uint64_t>(*w);
        return *g == *w || std::fabs(*g - *w) <= 1e-12 * std::max(std::fabs(*g), std::fabs(*w));
    }
    if (k == Kind::Str) return test_util::strings_of(got.get()) == test_util::strings_of(want.get());
    if (k == Kind::Bool) return test_util::bool_lanes(got) == test_util::bool_lanes(want);
    return test_util::int_lanes(got) == test_util::int_lanes(want);
}

TEST(GlobalAggPipeline, EveryKindAndEncodingEqualsTheWholeColumnKernels) {
    for (uint64_t workers : {1, 4}) {
        test_util::WorkersGuard guard(workers);
        for (const auto& c : fixtures::roundtrip_cases()) {
            const Kind kind = c.expected.kind;
            const bool numeric = kind == Kind::Int || kind == Kind::Float;
            PhysPlan plan;
            plan.source.kind.v = SourceKind::Table{ok(table_from_columns(std::vector<std::string>{"x"}, std::vector<CellRef>{c.column}))};
            plan.source.columns = {"x"};
            std::vector<AggSpec> aggs;
            std::vector<CellRef> want;
            std::vector<bool> exact;
            for (const KernelAgg& k : kernel_aggs()) {
                if ((k.numeric_only && !numeric) || (k.ordered_only && kind == Kind::Bool)) continue;
                CellRef w = ok(k.kernel(c.column));
                aggs.push_back(AggSpec{k.fn, "a" + std::to_string(aggs.size()), col0(kind), std::nullopt,
                                       kind_from_byte(w->kind)});
                want.push_back(std::move(w));
                exact.push_back(k.exact);
            }
            plan.stages.push_back(Stage{Stage::GlobalAgg{aggs, std::nullopt}});
            QueryCtx ctx;
            auto out = ok(run_pipeline(plan, ctx));
            ASSERT_EQ(out.columns.size(), want.size()) << c.name;
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_TRUE(same_lane(out.columns[i], want[i], exact[i]))
                    << c.name << " aggregate " << int(std::get<AggFn>(aggs[i].agg).code) << " workers " << workers;
        }
    }
}

// Full plain Float blocks wait to be summed four at a time (for the sum and
// for the mean); the slot must still take each block's sum in block order,
// also when a masked or short block, or the end of the input, comes before a
// group is full. Lane 0 of
// blocks 1, 3, 7 and 9 holds 2^60 or -2^60, which swallow the sums of the
// blocks before them in block order, so any other order shows. (The table
// source hands out the column's own blocks, full ones but the last.)
TEST(GlobalAggPipeline, FloatSumOfPlainBlocksAddsBlockSumsInOrder) {
    test_util::WorkersGuard guard(1);
    std::mt19937_64 rng(5);
    const uint64_t lanes[] = {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 900};
    std::vector<CellRef> blocks;
    // The mean the sink takes: each block's mean times its valid lanes, in
    // block order, each block's sum in lane order (a plain loop).
    double mean_sum = 0.0;
    uint64_t mean_lanes = 0;
    for (size_t b = 0; b < std::size(lanes); ++b) {
        std::vector<double> v(lanes[b]);
        for (double& x : v) x = std::ldexp(double(int64_t(rng() >> 11)) - 4.5e15, -52);
        if (b == 1 || b == 7) v[0] = 0x1p60;
        if (b == 3 || b == 9) v[0] = -0x1p60;
        std::vector<uint8_t> mask(256, 0xFF);
        mask[3] = 0x5A;
        blocks.push_back(plain_float_block(v, b == 5 ? MaskIn(mask) : NO_MASK));
        double sum = 0.0;
        uint64_t valid = 0;
        for (uint64_t i = 0; i < lanes[b]; ++i)
            if (b != 5 || (mask[i >> 3] >> (i & 7) & 1)) sum += v[i], ++valid;
        mean_sum += (0.0 + sum) / double(valid) * double(valid);
        mean_lanes += valid;
    }
    CellRef column = test_util::dir(Kind::Float, blocks);
    PhysPlan plan;
    plan.source.kind.v = SourceKind::Table{ok(table_from_columns(std::vector<std::string>{"x"}, std::vector<CellRef>{column}))};
    plan.source.columns = {"x"};
    std::vector<AggSpec> aggs = {spec(AggFn::Sum, Kind::Float, Kind::Float), spec(AggFn::Count, Kind::Float, Kind::Int),
                                 spec(AggFn::Sum, Kind::Float, Kind::Float), spec(AggFn::Mean, Kind::Float, Kind::Float)};
    aggs[2].name = "again";
    plan.stages.push_back(Stage{Stage::GlobalAgg{aggs, std::nullopt}});
    QueryCtx ctx;
    auto out = ok(run_pipeline(plan, ctx));
    const double want = *one_float(ok(agg_sum(column)));
    ASSERT_EQ(out.columns.size(), 4u);
    EXPECT_EQ(std::bit_cast<uint64_t>(*one_float(out.columns[3])), std::bit_cast<uint64_t>(mean_sum / double(mean_lanes)));
    EXPECT_EQ(std::bit_cast<uint64_t>(*one_float(out.columns[0])), std::bit_cast<uint64_t>(want));
    EXPECT_EQ(std::bit_cast<uint64_t>(*one_float(out.columns[2])), std::bit_cast<uint64_t>(want));
    EXPECT_EQ(one_int(out.columns[1]), one_int(ok(agg_count(column))));
}

// Full plain Int blocks wait to be summed four at a time, side by side, both
// in the whole-column kernels over a Directory and in the sink over pushed
// blocks, for the sum and for the mean; each must equal a plain loop over the
// valid lanes, whatever blocks (masked, short, For-coded, sequences) come
// between and wherever the input ends in a group.
TEST(GlobalAggPipeline, IntSumAndMeanOfPlainBlocksEqualAPlainLoop) {
    enum class Form { Plain, Masked, Short, For, Sequence };
    using enum Form;
    const Form layout[] = {Plain, Plain, Plain, Masked, Plain, Plain, Plain, Plain, Plain, For,
                           Plain, Sequence, Plain, Short, Plain, Plain, Plain, Plain, Plain, Short};
    std::mt19937_64 rng(17);
    std::vector<CellRef> blocks;
    // Per block, by a plain loop: the wrapping sum, the valid lanes and the
    // f64 sum in lane order (a sequence's closed form, as the mean takes it).
    struct Part {
        uint64_t sum = 0, valid = 0;
        double f64 = 0.0;
    };
    std::vector<Part> parts;
    for (Form f : layout) {
        const uint64_t n = f == Short ? 1 + rng() % 2047 : 2048;
        Part part;
        if (f == Sequence) {
            // A sequence's lanes must each fit in 64 bits.
            const int64_t start = int64_t(rng() >> 20) - (int64_t(1) << 43), step = int64_t(rng() % 2'000'001) - 1'000'000;
            for (uint64_t i = 0; i < n; ++i) part.sum += uint64_t(start) + uint64_t(step) * i;
            part.valid = n;
            part.f64 = double(int64_t(part.sum));
            blocks.push_back(int_sequence_vector(start, step, n));
        } else {
            std::vector<int64_t> v(n);
            std::vector<uint8_t> mask(256, 0);
            for (uint64_t i = 0; i < n; ++i) {
                // For-coded lanes stay narrow so the block keeps its encoding;
                // plain blocks hold values about 2^23, but for lane 0 of
                // blocks 1 and 2 (2^62 and -2^62, which make the mean's
                // additions show their order), and masked and short blocks
                // values over the whole range (which make the sum wrap).
                const bool wide = f == Masked || f == Short;
                v[i] = f == For ? int64_t(rng() % 1000) - 500 : wide ? int64_t(rng()) : int64_t(rng() >> 40) - (1 << 23);
                if (i == 0 && blocks.size() == 1) v[i] = int64_t(1) << 62;
                if (i == 0 && blocks.size() == 2) v[i] = -(int64_t(1) << 62);
                const bool valid = f != Masked || rng() % 4 != 0;
                if (valid) {
                    mask[i >> 3] |= uint8_t(1u << (i & 7));
                    part.sum += uint64_t(v[i]);
                    part.f64 += double(v[i]);
                    ++part.valid;
                }
            }
            blocks.push_back(f == For ? for_int_block(v, NO_MASK)
                                      : plain_int_block(v, f == Masked ? MaskIn(mask) : NO_MASK));
        }
        parts.push_back(part);
    }
    ASSERT_EQ(blocks[9]->encoding, uint8_t(Encoding::For));
    ASSERT_EQ(blocks[11]->encoding, uint8_t(Encoding::Sequence));
    // The references over the first len blocks: the kernels' mean adds the
    // block sums in order; the sink adds each block's mean times its lanes.
    auto sum_of = [&](size_t len) {
        uint64_t t = 0;
        for (size_t b = 0; b < len; ++b) t += parts[b].sum;
        return int64_t(t);
    };
    auto kernel_mean = [&](size_t len) {
        double t = 0.0;
        uint64_t n = 0;
        for (size_t b = 0; b < len; ++b) t += parts[b].f64, n += parts[b].valid;
        return t / double(n);
    };
    auto sink_mean = [&](size_t len) {
        double t = 0.0;
        uint64_t n = 0;
        for (size_t b = 0; b < len; ++b) {
            const double n_b = double(parts[b].valid);
            t += (0.0 + parts[b].f64) / n_b * n_b;
            n += parts[b].valid;
        }
        return t / double(n);
    };
    auto bits = [](std::optional<double> x) { return x ? std::bit_cast<uint64_t>(*x) : ~uint64_t(0); };
    std::vector<AggSpec> aggs = {spec(AggFn::Sum, Kind::Int, Kind::Int), spec(AggFn::Count, Kind::Int, Kind::Int),
                                 spec(AggFn::Mean, Kind::Int, Kind::Float), spec(AggFn::Sum, Kind::Int, Kind::Int)};
    aggs[3].name = "again";
    for (size_t len = 1; len <= blocks.size(); ++len) {
        CellRef column = test_util::dir(Kind::Int, std::vector<CellRef>(blocks.begin(), blocks.begin() + len));
        EXPECT_EQ(*int_column_sum(column.get()), sum_of(len)) << len << " blocks";
        EXPECT_EQ(bits(one_float(ok(agg_mean(column)))), bits(kernel_mean(len))) << len << " blocks";
        // The same blocks pushed one by one, as the source's cells.
        auto sink = globalagg_sink_new(aggs, std::vector<Kind>(aggs.size(), Kind::Int), ~uint64_t(0));
        ASSERT_TRUE(sink.has_value());
        std::vector<GlobalAggState> states;
        states.push_back(globalagg_new_state(*sink));
        for (size_t b = 0; b < len; ++b)
            ASSERT_TRUE(globalagg_push(states[0], block_of_cells(std::span(&blocks[b], 1))).has_value());
        std::vector<CellRef> out = ok(globalagg_finish(*sink, std::move(states)));
        EXPECT_EQ(one_int(out[0]), sum_of(len)) << len << " blocks";
        EXPECT_EQ(one_int(out[1]), one_int(ok(agg_count(column))));
        EXPECT_EQ(bits(one_float(out[2])), bits(sink_mean(len))) << len << " blocks";
        EXPECT_EQ(one_int(out[3]), sum_of(len)) << len << " blocks";
    }
    // The sums through the pipeline, on one lane and on several (the source
    // cuts its own blocks, so the mean's partials differ from those above).
    CellRef column = test_util::dir(Kind::Int, blocks);
    for (uint64_t workers : {1, 4}) {
        test_util::WorkersGuard guard(workers);
        PhysPlan plan;
        plan.source.kind.v =
            SourceKind::Table{ok(table_from_columns(std::vector<std::string>{"x"}, std::vector<CellRef>{column}))};
        plan.source.columns = {"x"};
        plan.stages.push_back(Stage{Stage::GlobalAgg{aggs, std::nullopt}});
        QueryCtx ctx;
        auto out = ok(run_pipeline(plan, ctx));
        ASSERT_EQ(out.columns.size(), 4u);
        EXPECT_EQ(one_int(out.columns[0]), sum_of(blocks.size())) << workers << " workers";
        EXPECT_EQ(one_int(out.columns[3]), sum_of(blocks.size())) << workers << " workers";
        EXPECT_EQ(one_int(out.columns[1]), one_int(ok(agg_count(column))));
    }
}
}  // namespace
}  // namespace dravik
