// Lowering of logical plans and the query entry: conjunct splitting, pushed
// slices, fused Map stages, aggregate lowering, shared sub-plans, unions,
// cancellation, input size estimates, and a differential run of random plans
// against whole-column evaluation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/eval_column.h"
#include "exec/lower.h"
#include "exec/query.h"
#include "fixtures.h"
#include "io/native/manifest.h"
#include "kernels/filter.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/estimate.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::col;
using test_util::li;
using test_util::ok;

Expr bin(ArithOp op, Expr a, Expr b) { return ok(Expr::make(Expr::BinOp{op, ExprBox(std::move(a)), ExprBox(std::move(b))})); }
Expr cmp(CmpOp op, Expr a, Expr b) { return ok(Expr::make(Expr::Cmp{op, ExprBox(std::move(a)), ExprBox(std::move(b))})); }
Expr and_(Expr a, Expr b) { return ok(Expr::make(Expr::BoolOp{LogicOp::And, ExprBox(std::move(a)), ExprBox(std::move(b))})); }
Expr alias(Expr e, const char* n) { return ok(Expr::make(Expr::Alias{n, ExprBox(std::move(e))})); }

// Lanes run start, start + 1 and so on, so int_column(2, 10) holds 10 and 11. A lane's value
// therefore tells which row it came from, which the checks on output order rely on.
CellRef int_column(uint64_t n, int64_t start = 0) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) int_builder_push(b, start + int64_t(i));
    return int_builder_finish(std::move(b));
}

CellRef table_of(std::vector<std::string> names, std::vector<CellRef> cols) {
    return ok(table_from_columns(names, std::move(cols)));
}

Schema schema_of(std::initializer_list<std::pair<const char*, Kind>> cols) {
    Schema s;
    for (auto [n, k] : cols) s.push(n, k);
    return s;
}

// The schema is given apart from the cell and nothing here compares the two. Tests that stop at
// lowering use this to pass a one-lane constant vector under whatever schema they need, even a
// Float one.
Plan table_scan(const CellRef& t, Schema s) { return ok(Plan::scan(std::move(s), ScanSource{ScanSource::Table{t}})); }

Plan with_node(Plan::Node n) { return ok(Plan::make(std::move(n))); }

// Returns the index in the program's first Col instruction, enough to tell which column a
// one-column conjunct reads. UINT64_MAX means the program loads no column, and it cannot match the
// small indices the tests expect.
uint64_t col_index(const Program& p) {
    for (const auto& i : p.instrs)
        if (const auto* c = i.as<Instr::Col>()) return c->index;
    return UINT64_MAX;
}

TEST(Lowering, ScanPredicateSplitsIntoConjunctsInOrder) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}});
    // The conjunction nests to the right, a > 1 and (b < 2 and c = 3), so the split has to descend
    // into the inner And to reach three parts.
    Plan::Scan scan{std::nullopt, s, std::nullopt, ScanSource{ScanSource::Table{int_constant_vector(0, 1)}},
                    and_(cmp(CmpOp::Gt, col("a"), li(1)), and_(cmp(CmpOp::Lt, col("b"), li(2)), cmp(CmpOp::Eq, col("c"), li(3))))};
    PhysPlan p = ok(lower_to_physical(with_node(std::move(scan))));
    ASSERT_EQ(p.source.conjuncts.size(), 3u);
    // The terms test a, b and c in schema order, so conjunct i must load column i. A split that
    // reordered the terms would show up here as a wrong index.
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(col_index(p.source.conjuncts[i]), i);
    // The scan names no projection, so the source has to list the whole schema.
    EXPECT_EQ(p.source.columns, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Lowering, AlignedSliceOverNativeScanBecomesItsRange) {
    Schema s = schema_of({{"x", Kind::Int}});
    // A fresh scan is built on each call because the PlanBox takes the plan over. Lowering carries
    // the path along without needing a directory behind it.
    auto native = [&] { return ok(Plan::scan(s, ScanSource{ScanSource::Native{"/nowhere", s}})); };
    // Offset 4096 is aligned, so the slice is absorbed by the source as range (4096, 10) and no
    // stage remains to cut rows a second time.
    PhysPlan p = ok(lower_to_physical(with_node(Plan::Slice{PlanBox(native()), 4096, 10})));
    const auto* n = std::get_if<SourceKind::Native>(&p.source.kind.v);
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->range.has_value());
    EXPECT_EQ(n->range->offset, 4096u);
    EXPECT_EQ(n->range->count, 10u);
    EXPECT_TRUE(p.stages.empty());
    // Offset 100 is not aligned. The source range must then stay empty and a Slice stage do the
    // cutting; setting both would apply the offset twice.
    PhysPlan unaligned = ok(lower_to_physical(with_node(Plan::Slice{PlanBox(native()), 100, 10})));
    EXPECT_FALSE(std::get<SourceKind::Native>(unaligned.source.kind.v).range.has_value());
    ASSERT_EQ(unaligned.stages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Stage::Slice>(unaligned.stages[0].v));
    // A native scan with a limit and no predicate reads (0, limit).
    Plan::Scan limited{5, s, std::nullopt, ScanSource{ScanSource::Native{"/nowhere", s}}, std::nullopt};
    PhysPlan l = ok(lower_to_physical(with_node(std::move(limited))));
    EXPECT_EQ(std::get<SourceKind::Native>(l.source.kind.v).range->count, 5u);
    // The limit has moved into the range, so it must not remain on the source as well.
    EXPECT_FALSE(l.source.limit.has_value());
}

TEST(Lowering, FiltersAndProjectionFuseIntoOneMapStage) {
    Schema s = schema_of({{"a", Kind::Int}});
    Plan base = table_scan(int_constant_vector(0, 1), s);
    Plan proj = with_node(Plan::WithColumns{{alias(bin(ArithOp::Add, col("a"), li(1)), "b")}, PlanBox(std::move(base))});
    // This filter reads b, which exists only after the projection below it has run, so the Project
    // step has to come before it within the fused stage.
    Plan f1 = with_node(Plan::Filter{cmp(CmpOp::Gt, col("b"), li(0)), PlanBox(std::move(proj))});
    Plan f2 = with_node(Plan::Filter{cmp(CmpOp::Lt, col("a"), li(9)), PlanBox(std::move(f1))});
    PhysPlan p = ok(lower_to_physical(f2));
    ASSERT_EQ(p.stages.size(), 1u);
    // Steps are listed in execution order, from the innermost plan node outwards: first the
    // projection that makes b, then the two filters.
    const auto& steps = std::get<Stage::Map>(p.stages[0].v).steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<MapStep::Project>(steps[0].v));
    EXPECT_TRUE(std::holds_alternative<MapStep::Filter>(steps[1].v));
    EXPECT_TRUE(std::holds_alternative<MapStep::Filter>(steps[2].v));
    // A sort between them splits the map stages.
    Plan sorted = with_node(Plan::Sort{{SortKey{"a", false}}, PlanBox(table_scan(int_constant_vector(0, 1), s))});
    // The filter sits above the sort and the plan has nothing to map below it, so two stages are
    // expected, with the Map coming second.
    PhysPlan q = ok(lower_to_physical(with_node(Plan::Filter{cmp(CmpOp::Gt, col("a"), li(0)), PlanBox(std::move(sorted))})));
    ASSERT_EQ(q.stages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Stage::Map>(q.stages[1].v));
    // A projection without an output name fails with Type.
    Plan unnamed = with_node(Plan::Select{{bin(ArithOp::Add, col("a"), col("a"))}, PlanBox(table_scan(int_constant_vector(0, 1), s))});
    auto bad = lower_to_physical(unnamed);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().variant(), KernelError::Variant::Type);
}

TEST(Lowering, SumOfOffsetSplitsIntoSumAndCount) {
    // The rewrite rests on sum(x + 5) = sum(x) + 5 * count(x), which holds for integers. In
    // floating point the two sides can round differently, so the Float case must keep its single
    // aggregate.
    for (Kind k : {Kind::Int, Kind::Float}) {
        Schema s = schema_of({{"x", k}});
        Expr e = alias(ok(Expr::sum(bin(ArithOp::Add, col("x"), li(5)))), "s");
        Plan sel = with_node(Plan::Select{{e}, PlanBox(table_scan(int_constant_vector(0, 1), s))});
        PhysPlan p = ok(lower_to_physical(sel));
        ASSERT_EQ(p.stages.size(), 1u);
        const auto& g = std::get<Stage::GlobalAgg>(p.stages[0].v);
        // The unsplit aggregate carries the output name itself, so no post step is needed to
        // compute or rename anything.
        if (k == Kind::Float) {
            ASSERT_EQ(g.aggs.size(), 1u);
            EXPECT_EQ(g.aggs[0].name, "s");
            EXPECT_FALSE(g.post.has_value());
            continue;
        }
        ASSERT_EQ(g.aggs.size(), 2u);
        EXPECT_EQ(g.aggs[0].name, "__agg0");
        EXPECT_EQ(std::get<AggFn>(g.aggs[0].agg).code, AggFn::Sum);
        EXPECT_EQ(g.aggs[1].name, "__agg1");
        EXPECT_EQ(std::get<AggFn>(g.aggs[1].agg).code, AggFn::Count);
        ASSERT_EQ(g.aggs[0].input.instrs.size(), 1u);  // the bare column
        // After a split the aggregates have internal names, and post holds one pair per output:
        // the name the query asked for and the program that computes it from the aggregate
        // results.
        ASSERT_TRUE(g.post.has_value());
        ASSERT_EQ(g.post->size(), 1u);
        EXPECT_EQ((*g.post)[0].first, "s");
        // s = __agg0 + 5 * __agg1 over sum 10 and count 3.
        CellRef out = ok(prog_eval((*g.post)[0].second, {test_util::ints({10}), test_util::ints({3})}));
        EXPECT_EQ(test_util::int_lanes(out), (std::vector<test_util::OI>{25}));
    }
    // 5 - x gives 5 * count - sum (the count numbered first); x - 5
    // multiplies the count by -5. Sum 10, count 3.
    Schema s = schema_of({{"x", Kind::Int}});
    // With sum 10 and count 3 the first form gives 15 - 10 = 5 and the second 10 - 15 = -5. The
    // opposite signs expose a rewrite that swaps the operands of the subtraction.
    for (auto [expr, want] : {std::pair{bin(ArithOp::Sub, li(5), col("x")), int64_t(5 * 3 - 10)},
                              std::pair{bin(ArithOp::Sub, col("x"), li(5)), int64_t(10 - 5 * 3)}}) {
        Plan sel = with_node(Plan::Select{{alias(ok(Expr::sum(expr)), "s")}, PlanBox(table_scan(int_constant_vector(0, 1), s))});
        PhysPlan p = ok(lower_to_physical(sel));
        const auto& g = std::get<Stage::GlobalAgg>(p.stages[0].v);
        ASSERT_TRUE(g.post.has_value());
        ASSERT_EQ(g.aggs.size(), 2u);
        // Aggregates are numbered as the rewritten expression meets them, so which one comes first
        // depends on the form. The inputs are placed by looking at the first aggregate's code
        // instead of assuming an order.
        const bool sum_first = std::get<AggFn>(g.aggs[0].agg).code == AggFn::Sum;
        std::vector<CellRef> aggs{test_util::ints({sum_first ? 10 : 3}), test_util::ints({sum_first ? 3 : 10})};
        CellRef out = ok(prog_eval((*g.post)[0].second, aggs));
        EXPECT_EQ(test_util::int_lanes(out), (std::vector<test_util::OI>{want}));
    }
    // Two outputs sharing sum(x) / count(x) share their two aggregates.
    Expr ratio = bin(ArithOp::Div, ok(Expr::sum(col("x"))), ok(Expr::count(col("x"))));
    // Each output uses one sum and one count. Without sharing, the two outputs would need four
    // aggregates instead of two.
    Plan two = with_node(Plan::Select{{alias(ratio, "m1"), alias(ratio, "m2")}, PlanBox(table_scan(int_constant_vector(0, 1), s))});
    PhysPlan tp = ok(lower_to_physical(two));
    EXPECT_EQ(std::get<Stage::GlobalAgg>(tp.stages[0].v).aggs.size(), 2u);
}

Result<CellRef> run(const Plan& p, QueryCtx& ctx) { return run_query(p, ctx); }

TEST(QueryEntry, CancelledContextFailsBeforeLowering) {
    Schema s = schema_of({{"a", Kind::Int}});
    Plan unlowerable = with_node(Plan::Select{{bin(ArithOp::Add, col("a"), col("a"))}, PlanBox(table_scan(int_column(3), s))});
    QueryCtx ctx;
    // The uncancelled run comes first and shows that this plan really does fail in lowering, with
    // Type. That gives the check after cancel() its meaning: a Cancelled result then proves that
    // the context was consulted earlier.
    EXPECT_EQ(run(unlowerable, ctx).error().variant(), EngineError::Variant::Type);
    ctx.cancel();
    for (const Plan* p : {&unlowerable}) {
        auto r = run(*p, ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), EngineError::Variant::Cancelled);
        EXPECT_EQ(r.error().display(), "query cancelled");
    }
    // Neither run got as far as processing input, so every progress counter is still zero.
    EXPECT_EQ(ctx.progress(), (QueryProgress{0, 0, 0, 0, 0}));
}

TEST(QueryEntry, SharedSubPlanRunsOnceWithTheColumnsItsUsesNeed) {
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}});
    CellRef t = table_of({"a", "b", "c"}, {int_column(100), int_column(100, 1000), int_column(100, 5000)});
    auto shared = std::make_shared<const Plan>(table_scan(t, s));
    // Both uses hold the same plan pointer and the same number, 42, and each declares just the one
    // column it reads. The full set of needed columns can thus be found only by combining the
    // uses.
    auto use = [&](const char* name) {
        return with_node(Plan::Scan{std::nullopt, schema_of({{name, Kind::Int}}), std::vector<std::string>{name},
                                    ScanSource{ScanSource::Shared{shared, 42}}, std::nullopt});
    };
    // Used as [b] first, then [a] (each renamed v): both columns, in the
    // sub-plan's schema order.
    auto as_v = [&](const char* name) {
        return with_node(Plan::Select{{alias(col(name), "v")}, PlanBox(use(name))});
    };
    std::vector<Plan> inputs;
    inputs.push_back(as_v("b"));
    inputs.push_back(as_v("a"));
    Plan u = with_node(Plan::Union{std::move(inputs)});
    auto found = collect_shared_sources(u);
    ASSERT_EQ(found.size(), 1u);
    // The needed columns are listed in order of first use. The union's first input reads b, so b
    // precedes a even though the table stores a first.
    EXPECT_EQ(*found[0].needed, (std::vector<std::string>{"b", "a"}));

    QueryCtx ctx;
    CellRef result = ok(run(u, ctx));
    // Rows out: the shared run once (100), each union input (100 each), then
    // the union's own pass (200); a second shared run would add 100.
    EXPECT_EQ(ctx.rows_out.load(), 500u);
    EXPECT_EQ(table_column_names(result.get()), std::vector<std::string>{"v"});
    auto v = test_util::int_lanes(CellRef::retain(table_column(result.get(), "v")));
    ASSERT_EQ(v.size(), 200u);
    // Column b starts at 1000 and a at 0, so lanes 0 and 100 show both that the union kept its
    // input order and that each use received its own column from the shared result.
    EXPECT_EQ(v[0], 1000);
    EXPECT_EQ(v[100], 0);
}

TEST(QueryEntry, UnionTakesTheFirstInputsNames) {
    // The physical plans are built by hand, without lowering, so that the two inputs can have
    // different column names, p and q.
    auto input = [](CellRef t, const char* name) {
        PhysPlan p;
        p.source.kind.v = SourceKind::Table{std::move(t)};
        p.source.columns = {name};
        p.schema = schema_of({{name, Kind::Int}});
        return p;
    };
    PhysPlan u;
    SourceKind::Union k;
    k.inputs.push_back(input(table_of({"p"}, {int_column(3)}), "p"));
    k.inputs.push_back(input(table_of({"q"}, {int_column(2, 10)}), "q"));
    u.source.kind.v = std::move(k);
    // The union lists the first input's name. The values of q must then follow those of p in this
    // one column, matched by position and not by name.
    u.source.columns = {"p"};
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(u, ctx));
    EXPECT_EQ(out.names, std::vector<std::string>{"p"});
    ASSERT_EQ(out.columns.size(), 1u);
    EXPECT_EQ(test_util::int_lanes(out.columns[0]), (std::vector<test_util::OI>{0, 1, 2, 10, 11}));
}

TEST(QueryEntry, CsvScanRunsThroughTheReaderSource) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time from writing to
    // each other's file.
    fs::path path = fs::temp_directory_path() / ("dravik_q_" + std::to_string(getpid()) + ".csv");
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("a,b\n", f);
        // Row i holds i and 2 * i, so b ends at 9998 and the filter b >= 9990 below keeps the five
        // rows from i = 4995 on.
        for (int i = 0; i < 5000; ++i) std::fprintf(f, "%d,%d\n", i, i * 2);
        // Closing flushes the buffered rows, which must be in the file before the scan opens it.
        std::fclose(f);
    }
    Schema s = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
    // The CSV source gets the schema of the whole file, a and b, while the projection asks for b
    // alone; column a must not appear in the result.
    Plan scan = with_node(Plan::Scan{std::nullopt, s, std::vector<std::string>{"b"},
                                     ScanSource{ScanSource::Csv{path.string(), CsvOptions{}, s}}, std::nullopt});
    Plan filtered = with_node(Plan::Filter{cmp(CmpOp::Ge, col("b"), li(9990)), PlanBox(std::move(scan))});
    // One and eight workers must give the same rows in the same order, since the lanes are
    // compared without sorting.
    for (uint64_t workers : {1, 8}) {
        test_util::WorkersGuard w(workers);
        QueryCtx ctx;
        CellRef r = ok(run(filtered, ctx));
        EXPECT_EQ(table_column_names(r.get()), std::vector<std::string>{"b"});
        EXPECT_EQ(test_util::int_lanes(CellRef::retain(table_column(r.get(), "b"))),
                  (std::vector<test_util::OI>{9990, 9992, 9994, 9996, 9998}));
    }
    // Read whole: a requested column the file lacks is Type.
    SourceKind csv{SourceKind::Csv{std::nullopt, path.string(), CsvOptions{}, s}};
    // The columns are requested in the reverse of their order in the file, which shows that the
    // result follows the request.
    CellRef whole = ok(materialize_source(csv, {"b", "a"}));
    EXPECT_EQ(table_column_names(whole.get()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(table_column(whole.get(), "a")->lanes, 5000u);
    auto missing = materialize_source(csv, {"zz"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().variant(), EngineError::Variant::Type);
    fs::remove(path);
}

// ---- estimates ----

TEST(Estimates, LargestInputSizeFromFileMetadata) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("dravik_est_" + std::to_string(getpid()));
    fs::create_directories(dir / "native");
    // ftruncate sets the file length without writing any content, so the sizes cost nothing to
    // create and the estimate has to come from metadata. The lambda must return void because the
    // ASSERT macros leave it with a bare return; a failure ends the lambda, not the test.
    auto sized = [](const fs::path& p, off_t n) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, n), 0);
        close(fd);
    };
    sized(dir / "t.parquet", 10'000'000);
    sized(dir / "native" / "a.col", 3'000'000);
    sized(dir / "native" / "b.col", 4'000'000);
    Schema s = schema_of({{"x", Kind::Int}});
    // Returns a unique_ptr because a join owns its two input plans.
    auto leaf = [&](SourceKind k) {
        PhysPlan p;
        p.source.kind = std::move(k);
        p.source.columns = {"x"};
        return std::make_unique<PhysPlan>(std::move(p));
    };
    PhysPlan join;
    join.source.kind.v = SourceKind::Join{{{"x", "x"}},
                                          leaf(SourceKind{SourceKind::Parquet{(dir / "t.parquet").string(), s, {}}}),
                                          leaf(SourceKind{SourceKind::Native{std::nullopt, (dir / "native").string(), s}}),
                                          JoinKind::Inner};
    // The result is the larger side, not the total: 10,000,000 for the parquet file against
    // 3,000,000 + 4,000,000 for the native directory.
    EXPECT_EQ(largest_input_size(join), 10'000'000u);
    EXPECT_EQ(*directory_size((dir / "native").string()), 7'000'000u);
    // A path that does not exist counts as size 0 and is not an error, for a single file as well
    // as for a directory.
    EXPECT_EQ(largest_input_size(*leaf(SourceKind{SourceKind::Parquet{(dir / "missing").string(), s, {}}})), 0u);
    EXPECT_EQ(largest_input_size(*leaf(SourceKind{SourceKind::Native{std::nullopt, (dir / "missing").string(), s}})), 0u);
    fs::remove_all(dir);
}

TEST(Estimates, RowsFromManifestsAndWideTextFromSketches) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("dravik_rows_" + std::to_string(getpid()));
    fs::create_directories(dir);
    Manifest m;
    m.total_rows = 1000;
    // The directory gets a manifest and no column data, so the row counts below can come only from
    // total_rows.
    ASSERT_TRUE(write_manifest(dir.string(), m).has_value());
    Schema s = schema_of({{"x", Kind::Int}, {"t", Kind::Str}});
    auto native = [&](std::optional<SourceKind::NativeRange> range, std::vector<std::string> cols) {
        PhysPlan p;
        p.source.kind.v = SourceKind::Native{range, dir.string(), s};
        p.source.columns = std::move(cols);
        return p;
    };
    EXPECT_EQ(estimate_rows(native(std::nullopt, {"x"})), 1000u);
    // The range is cut at the end of the table: 500 rows are asked for from row 900, but 1000 -
    // 900 = 100 are left.
    EXPECT_EQ(estimate_rows(native(SourceKind::NativeRange{900, 500}, {"x"})), 100u);
    // Offset 1200 lies beyond the 1000 rows. The estimate must be 0, where a plain unsigned 1000 -
    // 1200 would wrap to a huge count.
    EXPECT_EQ(estimate_rows(native(SourceKind::NativeRange{1200, 5}, {"x"})), 0u);
    // A text column without a sketch counts as wide; numeric columns never do.
    EXPECT_TRUE(has_wide_text_inputs(native(std::nullopt, {"x", "t"})));
    EXPECT_FALSE(has_wide_text_inputs(native(std::nullopt, {"x"})));
    PhysPlan parquet;
    parquet.source.kind.v = SourceKind::Parquet{"/nowhere.parquet", s, {}};
    parquet.source.columns = {"x"};
    EXPECT_FALSE(has_wide_text_inputs(parquet));
    // The file is the same as before and only the requested column differs, so the answer depends
    // on the columns read and not on the whole schema.
    parquet.source.columns = {"t"};
    EXPECT_TRUE(has_wide_text_inputs(parquet));
    // A join of a native table and a CSV scan has no row estimate.
    PhysPlan join;
    PhysPlan csv;
    csv.source.kind.v = SourceKind::Csv{std::nullopt, "/nowhere.csv", CsvOptions{}, s};
    join.source.kind.v = SourceKind::Join{{{"x", "x"}}, std::make_unique<PhysPlan>(native(std::nullopt, {"x"})),
                                          std::make_unique<PhysPlan>(std::move(csv)), JoinKind::Inner};
    EXPECT_FALSE(estimate_rows(join).has_value());
    fs::remove_all(dir);
    // With the manifest deleted the row count is unknown, reported as no value. This differs from
    // the 0 that a range past the end gives, and from largest_input_size, which returns 0 for a
    // missing input.
    EXPECT_FALSE(estimate_rows(native(std::nullopt, {"x"})).has_value());
}

// ---- differential: random plans against whole-column evaluation ----

struct Reference {
    // Entry i of columns, names and schema describes the same column, so a step that adds, drops
    // or reorders columns has to update all three together.
    std::vector<CellRef> columns;
    std::vector<std::string> names;
    Schema schema;
};

// Decoded lanes of any kind as comparable text.
std::vector<std::string> lane_texts(const Cell* c) {
    std::vector<std::string> out;
    switch (c->kind_enum()) {
        case Kind::Float: {
            auto [v, ok] = vector_into_float(c);
            // Floats are compared by their bits. A NaN then equals a NaN with the same bits, and
            // 0.0 differs from -0.0, neither of which holds for ==.
            for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? std::to_string(std::bit_cast<uint64_t>(v[i])) : "null");
            break;
        }
        case Kind::Str: {
            auto d = vector_into_str(c);
            // The leading quote keeps a string whose text is null apart from a lane that is null.
            for (size_t i = 0; i < d.values.size(); ++i) out.push_back(d.validity[i] ? "'" + d.values[i] : "null");
            break;
        }
        case Kind::Bool: {
            auto [v, ok] = vector_into_bool(c);
            for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? std::to_string(v[i]) : "null");
            break;
        }
        default: {
            auto [v, ok] = vector_into_int(c);
            for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? std::to_string(v[i]) : "null");
        }
    }
    return out;
}

TEST(Differential, RandomPlansMatchWholeColumnEvaluation) {
    // The fixed seed makes each run draw the same plans, so a failure can be reproduced.
    fixtures::Rng rng{0x5eed};
    uint64_t plans = 0;
    for (const auto& c : fixtures::roundtrip_cases()) {
        const uint64_t n = c.column->lanes;
        if (n == 0) continue;
        const Kind k = c.column->kind_enum();
        Reference ref;
        // Column i numbers the original rows and no step overwrites it. Predicates and arithmetic
        // use i alone, so the same plans work whatever the kind of x.
        ref.columns = {c.column, int_column(n)};
        ref.names = {"x", "i"};
        ref.schema = schema_of({{"x", k}, {"i", Kind::Int}});
        CellRef table = table_of(ref.names, ref.columns);
        Plan plan = table_scan(table, ref.schema);
        if (rng.below(2)) {  // a scan predicate: pushed-down conjuncts
            // Of rows 0 to 9 this keeps 5, 6, 8 and 9: rows below 5 fail the second term, and 7
            // fails the first because 7 mod 3 is 1.
            Expr pred = and_(cmp(CmpOp::Ne, bin(ArithOp::Mod, col("i"), li(3)), li(1)), cmp(CmpOp::Ge, col("i"), li(5)));
            // The mask is computed once from the unfiltered columns. Computing it again inside the
            // loop would read columns that had already been shortened.
            CellRef mask = ok(prog_eval(ok(compile_program(pred, ref.schema)), ref.columns));
            for (auto& col_ : ref.columns) col_ = ok(kernels::filter(col_, mask));
            plan = with_node(Plan::Scan{std::nullopt, ref.schema, std::nullopt, ScanSource{ScanSource::Table{table}}, pred});
        }
        for (int step = 0; step < 4; ++step) {
            switch (rng.below(4)) {
                case 0: {  // filter on i
                    // The divisor m lies between 2 and 6, and the filter drops the rows where i is
                    // a multiple of it; with m = 2 the odd values stay.
                    int64_t m = int64_t(rng.below(5)) + 2;
                    Expr pred = cmp(CmpOp::Ne, bin(ArithOp::Mod, col("i"), li(m)), li(0));
                    CellRef mask = ok(prog_eval(ok(compile_program(pred, ref.schema)), ref.columns));
                    for (auto& col_ : ref.columns) col_ = ok(kernels::filter(col_, mask));
                    plan = with_node(Plan::Filter{pred, PlanBox(std::move(plan))});
                    break;
                }
                case 1: {  // with_columns: i2 = i * 3 - 1, and x copied under a new name
                    std::vector<Expr> es{alias(bin(ArithOp::Sub, bin(ArithOp::Mul, col("i"), li(3)), li(1)), "i2"),
                                         alias(col("x"), "x2")};
                    // The outputs are evaluated one after the other, each stored before the next.
                    // This equals evaluating them together because neither expression reads i2 or
                    // x2.
                    for (const auto& e : es) {
                        CellRef out = ok(prog_eval(ok(compile_program(e, ref.schema)), ref.columns));
                        std::string name(*expr_output_name(e));
                        auto pos = ref.schema.index_of(name);
                        // The name already exists when this step is drawn again without a select
                        // in between. The new values then replace the column in place, which keeps
                        // the column order, and the schema can stay as it is because the kinds of
                        // x and i never change.
                        if (pos) {
                            ref.columns[*pos] = out;
                        } else {
                            ref.columns.push_back(out);
                            ref.names.push_back(name);
                            ref.schema.push(name, out->kind_enum());
                        }
                    }
                    plan = with_node(Plan::WithColumns{es, PlanBox(std::move(plan))});
                    break;
                }
                case 2: {  // select x and i
                    std::vector<Expr> es{col("x"), col("i")};
                    // Both lookups need the current schema, so this line must run before the
                    // schema is reset below. The select also drops i2 and x2 if they were present.
                    ref.columns = {ref.columns[*ref.schema.index_of("x")], ref.columns[*ref.schema.index_of("i")]};
                    ref.names = {"x", "i"};
                    ref.schema = schema_of({{"x", k}, {"i", Kind::Int}});
                    plan = with_node(Plan::Select{es, PlanBox(std::move(plan))});
                    break;
                }
                case 3: {  // slice
                    uint64_t rows = ref.columns[0]->lanes;
                    // Both draws range from 0 to rows + 1, so the offset can lie past the end and
                    // the length can exceed what is left. With 10 rows, an offset of 11 must give
                    // an empty column on both sides. The + 2 also leaves something to draw from
                    // when no rows remain.
                    uint64_t off = rng.below(rows + 2), len = rng.below(rows + 2);
                    for (auto& col_ : ref.columns) col_ = slice_column(col_, off, len);
                    plan = with_node(Plan::Slice{PlanBox(std::move(plan)), off, len});
                    break;
                }
            }
        }
        // The finished plan runs unchanged at both worker counts, each time with a new context,
        // and must match the same reference.
        for (uint64_t workers : {1, 8}) {
            test_util::WorkersGuard w(workers);
            QueryCtx ctx;
            CellRef got = ok(run(plan, ctx));
            ASSERT_EQ(table_column_names(got.get()), ref.names) << c.name;
            for (size_t i = 0; i < ref.names.size(); ++i) {
                const Cell* g = table_column(got.get(), ref.names[i]);
                // Kinds are compared first because the lane texts do not carry them: a true Bool
                // and an Int 1 both read as 1.
                ASSERT_EQ(g->kind_enum(), ref.columns[i]->kind_enum()) << c.name << " " << ref.names[i];
                ASSERT_EQ(lane_texts(g), lane_texts(ref.columns[i].get())) << c.name << " " << ref.names[i] << " at "
                                                                           << workers << " workers";
            }
        }
        ++plans;
    }
    // Empty fixture columns are skipped above, so this lower bound keeps the test from passing
    // with little or nothing compared.
    EXPECT_GT(plans, 20u);
}

}  // namespace
}  // namespace dravik
