// The parallel group-by drivers against a plain row-by-row reference, and
// the route each input takes (serial or partitioned, scatter or general,
// radix or serial workers, merge partitions, unit chunks).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/group.h"
#include "exec/eval_column.h"
#include "exec/group_part.h"
#include "exec/group_part_detail.h"
#include "exec/keys.h"
#include "exec/mapops.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_part.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_vec.h"
#include "group_specs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::group_specs;
using namespace dravik::test_util;

namespace {

// Columns: 0 int key, 1 str key, 2 float key, 3 bool key, 4 date key,
// 5 int value, 6 float value, 7 bool value, 8 str value.
struct Data {
    std::vector<CellRef> cols;
    uint64_t rows;
};

// Builds one deterministic input: the same seed gives the same rows, so a failure can be repeated.
// Each row takes two draws, r for the five key columns and v for the four value columns. All keys
// come from the same k, so grouping by several of them adds few groups beyond what the widest key
// already has.
Data make_data(uint64_t n, uint64_t card, uint64_t seed, bool random64 = false) {
    std::mt19937_64 rng(seed);
    std::vector<OI> ki, kd, vi;
    std::vector<OS> ks, vs;
    std::vector<OF> kf, vf;
    std::vector<OB> kb, vb;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        // With random64 the raw draw is the key and nearly every row starts its own group;
        // otherwise k lies in 0 to card - 1. card must not be zero in that second case, and it
        // still shifts the Int key in both.
        const uint64_t k = random64 ? r : r % card;
        // About one row in 97 has a null key, and the same flag nulls all five key columns. A
        // multi-key group-by therefore gets one all-null group rather than rows with only some
        // keys null.
        const bool null_key = (r >> 20) % 97 == 0;
        ki.push_back(null_key ? OI() : OI(int64_t(k) - int64_t(card / 2)));
        // A third of the k values map to the empty string, which must stay apart from the null
        // key. Multiples of five among the rest get a longer text, so short and long strings mix
        // in one column: k = 7 gives "key-7", k = 10 gives "key-10-long-tail".
        ks.push_back(null_key ? OS() : OS(k % 3 == 0 ? "" : "key-" + std::to_string(k % (card | 1)) + (k % 5 ? "" : "-long-tail")));
        // Both zeros occur once card is above 50: k = 49 gives -0.0, while k = 50 is no multiple
        // of 7 and 50 % 50 gives +0.0. key_text compares bit patterns, so the two count as
        // different keys.
        kf.push_back(null_key ? OF() : OF(k % 7 == 0 ? -0.0 : double(k % 50) * 0.5));
        kb.push_back(null_key ? OB() : OB(k % 2 == 0));
        kd.push_back(null_key ? OI() : OI(int64_t(k % 40)));
        const uint64_t v = rng();
        // The null tests on v look for remainders 0, 1, 2 and 3 modulo 8 in the four value
        // columns, so no row has two null values. A pair aggregate over columns 5 and 6 thus meets
        // rows with one side null, but not with both.
        vi.push_back((v & 15) == 0 ? OI() : OI(int64_t(v % 1000) - 500));
        // Values are multiples of 1/8 between -625 and 624.875. Doubles hold these and their sums
        // exactly at these row counts, so a Sum doesn't depend on the order in which workers add
        // up their shares.
        vf.push_back((v & 31) == 1 ? OF() : OF(double(int64_t((v >> 8) % 10000) - 5000) / 8.0));
        vb.push_back((v & 63) == 2 ? OB() : OB((v >> 13) & 1));
        vs.push_back((v & 7) == 3 ? OS() : OS("s" + std::to_string((v >> 17) % 300)));
    }
    // The order here is the column numbering that the key lists and aggregate specs use. Moving a
    // column means changing every index in the tests that call make_data.
    return {{ints(ki), strs(ks), floats(kf), bools(kb), ints(kd, Kind::Date), ints(vi), floats(vf), bools(vb), strs(vs)},
            n};
}

// Rows as printable keys plus values, sorted by key.
using Row = std::pair<std::string, std::vector<OptVal>>;

// The prefix keeps a null ("<null>") apart from an empty string ("s:"). Int, Date and Bool share
// "i:", which is harmless because texts are only compared within the same key column.
std::string key_text(const OptVal& v) {
    if (!v) return "<null>";
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // A double is printed as its bit pattern, since to_string on the value itself rounds
            // to six decimals and could fold two close keys into one text.
            if constexpr (std::is_same_v<T, std::string>) return "s:" + x;
            else if constexpr (std::is_same_v<T, double>) return "f:" + std::to_string(std::bit_cast<uint64_t>(x));
            else return "i:" + std::to_string(int64_t(x));
        },
        *v);
}

// Expects the n_keys key columns first and the aggregates after them, in spec order. No columns at
// all gives no rows, so a failed run that returns an empty vector shows up later as a size
// mismatch.
std::vector<Row> rows_of(const std::vector<CellRef>& out, uint64_t n_keys) {
    std::vector<std::vector<OptVal>> cols;
    for (const CellRef& c : out) cols.push_back(column_to_vals(c));
    std::vector<Row> rows(cols.empty() ? 0 : cols[0].size());
    for (uint64_t r = 0; r < rows.size(); ++r) {
        for (uint64_t c = 0; c < cols.size(); ++c) {
            EXPECT_EQ(cols[c].size(), rows.size());
            if (c < n_keys) rows[r].first += key_text(cols[c][r]) + "|";
            else rows[r].second.push_back(cols[c][r]);
        }
    }
    // The routes return groups in different orders, so both sides are sorted by key text. The
    // order is the bytewise one std::map uses in reference, which puts "i:10|" before "i:2|"; it
    // only has to be the same on both sides.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    return rows;
}

// Computes the expected result one row at a time in input order, with one Acc per group and
// aggregate. Because rows are visited in order, First and Last come out as the input defines them,
// whatever the workers do. The map returns its groups already sorted by key text, as rows_of does.
std::vector<Row> reference(const Data& d, std::span<const uint64_t> key_cols, std::span<const AggSpec> aggs) {
    std::vector<std::vector<OptVal>> cols;
    for (const CellRef& c : d.cols) cols.push_back(column_to_vals(c));
    std::vector<CellRef> probe = probe_columns(d.cols);
    std::map<std::string, std::vector<Acc>> groups;
    for (uint64_t r = 0; r < d.rows; ++r) {
        std::string k;
        for (uint64_t c : key_cols) k += key_text(cols[c][r]) + "|";
        auto it = groups.find(k);
        if (it == groups.end()) {
            std::vector<Acc> accs;
            for (const AggSpec& a : aggs) {
                // The accumulator needs the kind of its input, which is found by running the input
                // program on the probe columns. This happens when a group is first seen, not per
                // row.
                const Kind in = ok(prog_eval(a.input, probe))->kind_enum();
                accs.push_back(Acc::make(agg_fn_code(a), in, agg_fn_q(a)));
            }
            it = groups.emplace(k, std::move(accs)).first;
        }
        for (uint64_t a = 0; a < aggs.size(); ++a) {
            // Reads the column index from the first instruction of the input program, so this
            // reference only handles aggregates whose input is a bare column. A computed input
            // would need real evaluation here.
            const uint64_t x = aggs[a].input.instrs[0].as<Instr::Col>()->index;
            if (aggs[a].second)
                it->second[a].update_pair(cols[x][r], cols[aggs[a].second->instrs[0].as<Instr::Col>()->index][r]);
            else
                it->second[a].update(cols[x][r]);
        }
    }
    std::vector<Row> out;
    for (auto& [k, accs] : groups) {
        Row row{k, {}};
        for (Acc& a : accs) row.second.push_back(std::move(a).finish());
        out.push_back(std::move(row));
    }
    return out;
}

// The ASSERT macros return from this function only; the calling test goes on with its next
// comparison. The what text names the route and case, since one test calls this many times.
void expect_same(const std::vector<Row>& got, const std::vector<Row>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (uint64_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].first, want[r].first) << what << " row " << r;
        ASSERT_EQ(got[r].second.size(), want[r].second.size()) << what;
        for (uint64_t c = 0; c < got[r].second.size(); ++c) {
            const OptVal& g = got[r].second[c];
            const OptVal& w = want[r].second[c];
            ASSERT_EQ(g.has_value(), w.has_value()) << what << " row " << r << " agg " << c;
            if (!g) continue;
            // Only when both sides are doubles is a tolerance used. Otherwise the variants are
            // compared whole, so an Int where a Float is wanted fails even if the numbers match.
            if (std::holds_alternative<double>(*w) && std::holds_alternative<double>(*g)) {
                const double a = std::get<double>(*g), b = std::get<double>(*w);
                if (std::isnan(a) || std::isnan(b)) {
                    ASSERT_EQ(std::isnan(a), std::isnan(b)) << what << " row " << r << " agg " << c;
                } else {
                    // The tolerance is relative above 1 and absolute below it: a wanted 4000
                    // allows 4e-6, a wanted 0.01 allows 1e-9. Std, Var and corr need it because
                    // merged partial states round differently from one running pass.
                    ASSERT_NEAR(a, b, 1e-9 * std::max(1.0, std::fabs(b))) << what << " row " << r << " agg " << c;
                }
            } else {
                ASSERT_EQ(*g, *w) << what << " row " << r << " agg " << c;
            }
        }
    }
}

struct GroupInputs {
    std::vector<GroupKey> keys;
    std::vector<Kind> key_kinds, input_kinds;
    ChunkedTable chunked;
};
// Prepares what the drivers expect from their caller. The kinds are passed beside the columns, and
// chunked holds the columns cut at common block borders, so that block b of each column covers the
// same rows.
GroupInputs setup(const Data& d, std::span<const uint64_t> key_cols, std::span<const AggSpec> aggs) {
    GroupInputs s;
    std::vector<CellRef> probe = probe_columns(d.cols);
    for (uint64_t c : key_cols) {
        s.keys.push_back({"k" + std::to_string(c), col_prog(c)});
        s.key_kinds.push_back(d.cols[c]->kind_enum());
    }
    for (const AggSpec& a : aggs) s.input_kinds.push_back(ok(prog_eval(a.input, probe))->kind_enum());
    s.chunked = align_column_blocks(d.cols);
    return s;
}

// Holds only single-column aggregates over numeric, Bool and Date inputs. The scatter and the
// radix grouping both refuse Str inputs and pair aggregates, so adding one here would shut those
// routes out of the tests below.
std::vector<AggSpec> simple_aggs() {
    return {agg(AggFn::Sum, 5, Kind::Int),        agg(AggFn::Sum, 6, Kind::Float),   agg(AggFn::Min, 5, Kind::Int),
            agg(AggFn::Max, 6, Kind::Float),      agg(AggFn::Mean, 5, Kind::Float),  agg(AggFn::Count, 6, Kind::Int),
            agg(AggFn::First, 5, Kind::Int),      agg(AggFn::Last, 6, Kind::Float),  agg(AggFn::Std, 6, Kind::Float),
            agg(AggFn::Var, 5, Kind::Float),      agg(AggFn::Median, 6, Kind::Float), agg(AggFn::Quantile, 5, Kind::Float, 0.3),
            agg(AggFn::NUnique, 5, Kind::Int),    agg(AggFn::First, 7, Kind::Bool),  agg(AggFn::Min, 4, Kind::Date)};
}
// Adds the aggregates that keep an input off the scatter and the radix grouping: a pair aggregate
// and three over the Str column.
std::vector<AggSpec> full_aggs() {
    std::vector<AggSpec> a = simple_aggs();
    a.push_back(corr(5, 6));
    a.push_back(agg(AggFn::Min, 8, Kind::Str));
    a.push_back(agg(AggFn::Count, 8, Kind::Int));
    a.push_back(agg(AggFn::NUnique, 8, Kind::Int));
    return a;
}

// Runs the table-then-group entry, which picks serial or partitioned from the worker count and the
// row count. The guard sets the worker count for this call only, and the budget of 2^34 bytes is
// large enough not to be what fails.
Result<std::vector<CellRef>> table_route(const Data& d, const GroupInputs& s, std::span<const AggSpec> aggs, uint64_t w) {
    WorkersGuard g(w);
    QueryCtx ctx;
    ctx.memory_budget = uint64_t(1) << 34;
    return group_table(d.cols, s.keys, aggs, ctx, 0, 1);
}

}  // namespace

// Every route that admits an input gives the reference's groups.
TEST(PartitionedGroupBy, RoutesAgreeWithReference) {
    struct Case {
        const char* name;
        uint64_t rows, card;
        std::vector<uint64_t> keys;
        bool full;
        bool vector_blocks = false;  // an aggregate without a row-table form
    };
    // The row counts sit on or next to 262,144, where the table route turns partitioned on eight
    // workers. The case of 262,143 rows stays serial there, and reaches the partitioned code only
    // through the direct calls further down.
    const std::vector<Case> cases = {
        {"int key many groups", 262144, 200000, {0}, false},
        {"int key few groups", 262144, 300, {0}, true},
        {"int+date keys", 262143, 5000, {0, 4}, false},
        {"str key", 262144, 3000, {1}, true},
        {"str+int keys", 300000, 131073, {1, 0}, false},
        {"float+bool keys", 262144, 1000, {2, 3}, true},
        {"three keys", 262144, 9000, {0, 2, 3}, false},
        {"str key vector blocks", 262144, 3000, {1}, true, true},
        {"str+float keys vector blocks", 262144, 131073, {1, 2}, false, true},
    };
    for (const Case& c : cases) {
        Data d = make_data(c.rows, c.card, c.rows + c.card);
        std::vector<AggSpec> aggs = c.full ? full_aggs() : simple_aggs();
        // Mean over the Date column is the aggregate without a row-table form. With a Str key it
        // pushes the input to the vector-block workers, which the trace check below confirms.
        if (c.vector_blocks) aggs.push_back(agg(AggFn::Mean, 4, Kind::Float));
        GroupInputs s = setup(d, c.keys, aggs);
        const std::vector<Row> want = reference(d, c.keys, aggs);
        // One worker stays serial at any size, eight go partitioned from 262,144 rows, so this
        // pair compares both sides of the entry with the same reference.
        for (uint64_t w : {1, 8}) {
            auto out = table_route(d, s, aggs, w);
            ASSERT_TRUE(out) << c.name << ": " << out.error().display();
            expect_same(rows_of(*out, c.keys.size()), want, std::string(c.name) + " table route w=" + std::to_string(w));
        }
        // The general route on two workers as well (radix or serial workers).
        {
            QueryCtx ctx;
            MemBudget budget(uint64_t(1) << 34);
            GroupRouteTrace tr;
            auto out = group_by_partitioned(d.cols, s.chunked, s.keys, aggs, s.input_kinds, 2, ctx, s.key_kinds,
                                            &budget, &tr);
            ASSERT_TRUE(out) << c.name;
            expect_same(rows_of(*out, c.keys.size()), want, std::string(c.name) + " partitioned w=2");
            EXPECT_EQ(tr.vector_blocks, c.vector_blocks) << c.name;
        }
        // Scatter in both unit modes wherever it admits the input.
        if (!c.full && c.keys.size() <= 2 && d.cols[c.keys[0]]->kind_enum() != Kind::Str &&
            (c.keys.size() == 1 || d.cols[c.keys[1]]->kind_enum() != Kind::Str)) {
            // The scatter is called directly, past the sampling and row-count tests that would
            // normally choose it. That lets the Int and Date case run through it with 262,143
            // rows, one fewer than the driver asks for.
            for (bool acc_mode : {false, true}) {
                QueryCtx ctx;
                MemBudget budget(uint64_t(1) << 34);
                // The one-key and two-key versions are separate functions with the same signature.
                // The conditions above guarantee one or two keys, neither of them Str.
                auto f = c.keys.size() == 1 ? group_by_scatter_k1 : group_by_scatter_k2;
                auto out = f(d.cols, s.chunked, s.keys, s.key_kinds, aggs, s.input_kinds, 8, ctx, &budget, nullptr,
                             acc_mode);
                ASSERT_TRUE(out) << c.name;
                expect_same(rows_of(*out, c.keys.size()), want,
                            std::string(c.name) + (acc_mode ? " scatter acc" : " scatter rows"));
            }
        }
    }
}

// Checks decisions rather than results: each run returns its trace, and the inputs sit exactly on
// the thresholds, so moving a limit by one breaks a line here.
TEST(PartitionedGroupBy, RouteChoice) {
    auto route = [](const Data& d, std::vector<uint64_t> key_cols, std::vector<AggSpec> aggs, uint64_t w) {
        GroupInputs s = setup(d, key_cols, aggs);
        QueryCtx ctx;
        MemBudget budget(uint64_t(1) << 34);
        GroupRouteTrace tr;
        auto out = group_by_partitioned(d.cols, s.chunked, s.keys, aggs, s.input_kinds, w, ctx, s.key_kinds, &budget,
                                        &tr);
        // EXPECT is needed because ASSERT macros only work in functions that return void, and this
        // lambda returns the trace.
        EXPECT_TRUE(out);
        return tr;
    };
    std::vector<AggSpec> sum = {agg(AggFn::Sum, 5, Kind::Int)};
    // One distinct key per eight sampled rows takes the scatter: 8,192 of
    // 65,536 qualifies, 8,191 does not; 262,143 rows never scatter.
    auto keyed = [](uint64_t n, uint64_t distinct_in_sample) {
        std::vector<OI> k(n), v(n, 1);
        // The first 65,536 rows cycle through the wanted number of keys and every later row has a
        // key of its own. With 8,191 the whole column still has 204,799 distinct keys, so a
        // decision made on the full count instead of the sample would wrongly scatter.
        for (uint64_t i = 0; i < n; ++i) k[i] = int64_t(i < 65536 ? i % distinct_in_sample : i);
        CellRef kc = ints(k);
        // Columns 0 to 4 share one cell. The tests address columns by the numbering of make_data,
        // so the aggregate input has to sit at index 5.
        return Data{{kc, kc, kc, kc, kc, ints(v)}, n};
    };
    EXPECT_TRUE(route(keyed(262144, 65536), {0}, sum, 8).scatter);
    EXPECT_TRUE(route(keyed(262144, 8192), {0}, sum, 8).scatter);
    EXPECT_FALSE(route(keyed(262144, 8191), {0}, sum, 8).scatter);
    EXPECT_FALSE(route(keyed(262143, 65536), {0}, sum, 8).scatter);

    // The same rows serve the next checks. The first call shows that they qualify for the scatter,
    // so each refusal after it comes from the one thing that changed: key kind, key count or
    // aggregate.
    Data many = make_data(262144, 100000, 7);
    EXPECT_TRUE(route(many, {0}, sum, 8).scatter);
    EXPECT_FALSE(route(many, {1}, sum, 8).scatter);                          // Str key
    EXPECT_FALSE(route(many, {0, 2, 3}, sum, 8).scatter);                    // third key
    EXPECT_FALSE(route(many, {0}, {corr(5, 6)}, 8).scatter);                 // pair aggregate
    EXPECT_FALSE(route(many, {0}, {agg(AggFn::Count, 8, Kind::Int)}, 8).scatter);  // Str input
    EXPECT_TRUE(route(many, {1}, sum, 8).row_tables);

    // W = 2 over 5 blocks: parts of 3 and 2 blocks; 3 groups in all on 4
    // workers: 3 merge partitions.
    std::vector<OI> five(5 * 2048);
    for (uint64_t i = 0; i < five.size(); ++i) five[i] = int64_t(i % 3);
    CellRef fc = ints(five);
    Data small{{fc, fc, fc, fc, fc, fc}, five.size()};
    GroupRouteTrace t2 = route(small, {0}, sum, 2);
    // The blocks are split into contiguous runs and the odd block goes to the earlier worker.
    // Three blocks on two workers come out as 2 and 1 further down for the same reason.
    EXPECT_EQ(t2.part_blocks, (std::vector<uint64_t>{3, 2}));
    std::vector<OI> three(3 * 2048);
    // Each block holds a single key, so no group appears on two workers. The groups summed over
    // the workers and the groups after merging are both 3, which leaves no doubt about the
    // expected partition count.
    for (uint64_t i = 0; i < three.size(); ++i) three[i] = int64_t(i / 2048);
    CellRef tc = ints(three);
    Data one_per_block{{tc, tc, tc, tc, tc, tc}, three.size()};
    EXPECT_EQ(route(one_per_block, {0}, sum, 4).merge_partitions, 3u);

    // A worker of 262,144 rows with one Int key groups by radix; with three keys serially.
    std::vector<OI> few(524288);
    // Two workers share 524,288 rows, 262,144 each, which is exactly the radix minimum. Ten
    // distinct keys are far below the 8,192 the scatter needs in its sample, so the input stays on
    // the general route.
    for (uint64_t i = 0; i < few.size(); ++i) few[i] = int64_t(i % 10);
    CellRef bc = ints(few);
    Data big{{bc, bc, bc, bc, bc, bc}, few.size()};
    GroupRouteTrace r1 = route(big, {0}, sum, 2);
    EXPECT_EQ(r1.radix_workers, 2u);
    GroupRouteTrace r3 = route(big, {0, 2, 3}, sum, 2);
    EXPECT_EQ(r3.serial_workers, 2u);
    EXPECT_EQ(r3.radix_workers, 0u);

    // The table-then-group entry: 262,143 rows on 8 workers group serially,
    // 262,144 partitioned; one worker never partitions.
    EXPECT_FALSE(group_table_partitioned(8, 262143));
    EXPECT_TRUE(group_table_partitioned(8, 262144));
    EXPECT_FALSE(group_table_partitioned(1, 1u << 30));

    // A Str key with an aggregate that has no row-table form takes the
    // vector-block workers; the 3073rd group of a worker doubles its slots.
    std::vector<AggSpec> mean_date = {agg(AggFn::Mean, 4, Kind::Float)};
    for (uint64_t distinct : {3072u, 3073u}) {
        std::vector<OS> k(3 * 2048);
        std::vector<OI> v(k.size(), 1);
        // The first worker gets blocks 0 and 1, so 4096 rows cycling through the keys: with 3072
        // distinct keys the last 1024 rows repeat, and it holds exactly 3072 groups. The second
        // worker sees only "x". The largest table is therefore the first worker's.
        for (uint64_t i = 0; i < k.size(); ++i) k[i] = i < 4096 ? "g" + std::to_string(i % distinct) : "x";
        CellRef kc = strs(k), vc = ints(v, Kind::Date);
        Data d{{vc, kc, vc, vc, vc, vc}, k.size()};
        GroupRouteTrace t = route(d, {1}, mean_date, 2);
        EXPECT_TRUE(t.vector_blocks);
        EXPECT_FALSE(t.row_tables);
        EXPECT_EQ(t.part_blocks, (std::vector<uint64_t>{2, 1}));
        // 3072 is three quarters of 4096 slots and still fits. One more group forces the step to
        // 8192.
        EXPECT_EQ(t.max_slots, distinct == 3072 ? 4096u : 8192u) << distinct;
    }
}

// The group-key hash depends on the key's value alone: one set of strings
// gives the same hashes in every text encoding, a Sym8For block of any code
// width and lane count included.
TEST(PartitionedGroupBy, GroupKeyHashIgnoresEncoding) {
    // Hashes a block as the only group key. The comparisons below are between whole vectors, so a
    // difference in any lane fails, null lanes included.
    auto hashes = [](const CellRef& c) {
        std::vector<uint64_t> h;
        group_key_hashes({c}, c->lanes, h);
        return h;
    };
    // One key "abc": the documented example value.
    EXPECT_EQ(hashes(strs({"abc"}))[0], 0x0d82466f1a6ac85aull);
    // A null key and the empty string differ; two nulls agree.
    std::vector<uint64_t> hn = hashes(strs({std::nullopt, "", std::nullopt}));
    EXPECT_NE(hn[0], hn[1]);
    EXPECT_EQ(hn[0], hn[2]);

    std::set<uint32_t> widths;
    // These strings are mixed in with "abc" to spread the packed values over different ranges,
    // which changes the code width of the Sym8For block. Each is at most 8 bytes, as pack_sym8
    // results are dereferenced without a test.
    const std::vector<std::vector<std::string>> companions = {{}, {"abd"}, {"abcd", "ab"}, {"b", "zzzzzzzz"}};
    for (uint64_t lanes : {1u, 37u, 2048u}) {
        for (const auto& comp : companions) {
            std::vector<std::string> vals(lanes);
            std::vector<uint8_t> valid(lanes, 1);
            for (uint64_t i = 0; i < lanes; ++i) {
                // The empty test has to come first, since i % comp.size() would divide by zero.
                // With {"b", "zzzzzzzz"} lanes 0, 1 and 2 hold "abc", "zzzzzzzz" and "b".
                vals[i] = comp.empty() || i % 3 == 0 ? "abc" : comp[i % comp.size()];
                // Every fifth lane becomes null but keeps its string in vals, so packing and the
                // dictionary lookup below work for all lanes without a special case.
                if (lanes > 1 && i % 5 == 4) valid[i] = 0;
            }
            std::vector<std::string_view> sv(vals.begin(), vals.end());
            // A set bit means a valid lane: lane 10 is bit 2 of byte 1. The mask has its full size
            // even when the block holds a single lane.
            std::vector<uint8_t> mask(MASK_BYTES, 0);
            for (uint64_t i = 0; i < lanes; ++i)
                if (valid[i]) mask[i >> 3] |= uint8_t(1u << (i & 7));
            const bool nulls = lanes > 1;
            const MaskIn mk = nulls ? MaskIn(mask) : NO_MASK;
            const std::vector<uint64_t> want = hashes(views_block(sv, mk));
            std::vector<uint64_t> syms;
            for (const std::string& x : vals) syms.push_back(*pack_sym8(x));
            CellRef sym8for = sym8for_block(syms, mk);
            // Makes sure the builder really chose this encoding. for_view reads the cell as such a
            // block, and the width collected next would mean nothing otherwise.
            ASSERT_EQ(sym8for->enc(), Encoding::Sym8For);
            widths.insert(for_view(sym8for.get()).width);
            EXPECT_EQ(hashes(sym8for), want) << lanes << " lanes, width " << for_view(sym8for.get()).width;
            EXPECT_EQ(hashes(sym8_cell_from_u64(syms, mk)), want);
            // Dictionary codes over the distinct values.
            std::vector<std::string> distinct(vals.begin(), vals.end());
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            std::vector<std::string_view> dv(distinct.begin(), distinct.end());
            std::vector<uint8_t> codes;
            // The code is the string's position in the sorted distinct list, which always contains
            // it. For "ab", "abc" and "abcd" the code of "abc" is 1. There are at most three
            // distinct strings, so a byte is enough.
            for (const std::string& x : vals)
                codes.push_back(uint8_t(std::lower_bound(distinct.begin(), distinct.end(), x) - distinct.begin()));
            EXPECT_EQ(hashes(dict_str_block(dv, codes, mk)), want);
            StrBuilder b = str_builder_new();
            for (const std::string& x : distinct) str_builder_push(b, x);
            CellRef dict = str_builder_finish(std::move(b));
            std::vector<uint32_t> codes32(codes.begin(), codes.end());
            CellRef gd = global_dict_cell(codes32, mk, distinct.size());
            // The codes alone say nothing about the text; the dictionary has to be attached before
            // hashing. A second handle is made and turned into the raw child value, so the local
            // dict handle stays usable.
            gd.mut()->child = uint64_t(CellRef(dict).into_raw());
            EXPECT_EQ(hashes(gd), want);
            // A constant block can stand for the same lanes only when all of them are valid and
            // equal.
            if (comp.empty() && !nulls) {
                std::vector<std::string_view> same(lanes, "abc");
                CellRef k = try_constant_str_block(same, NO_MASK);
                ASSERT_TRUE(k);
                EXPECT_EQ(hashes(k), want);
            }
        }
    }
    // Guards the test itself: if the companions stopped producing at least four different code
    // widths, the comparisons above would pass while covering less than they claim.
    EXPECT_GE(widths.size(), 4u);
    // The vector-block workers agree: their group hashes come out of the
    // partitioned driver's merge partitions, so equal strings in different
    // encodings must meet in one group.
    std::vector<std::string_view> a = {"abc", "q", "abc"};
    std::vector<uint64_t> sa = {*pack_sym8("abc"), *pack_sym8("q"), *pack_sym8("abc")};
    CellRef k0 = views_block(a, NO_MASK), k1 = sym8for_block(sa, NO_MASK);
    CellRef keys = dir(Kind::Str, {k0, k1});
    // The values are dates so that the Mean takes the vector-block workers. Each of the two key
    // blocks gets a value block of the same length.
    CellRef vals = dir(Kind::Date, {ints({1, 2, 3}, Kind::Date), ints({4, 5, 6}, Kind::Date)});
    std::vector<CellRef> cols = {keys, vals};
    std::vector<GroupKey> gk = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Mean, 1, Kind::Float), agg(AggFn::Count, 1, Kind::Int)};
    std::vector<Kind> kk = {Kind::Str}, ik = {Kind::Date, Kind::Date};
    QueryCtx ctx;
    MemBudget budget(uint64_t(1) << 30);
    GroupRouteTrace tr;
    auto out = group_by_partitioned(cols, align_column_blocks(cols), gk, aggs, ik, 2, ctx, kk, &budget, &tr);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(tr.vector_blocks);
    std::vector<Row> rows = rows_of(*out, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "s:abc|");
    // "abc" is on rows 1 and 3 of the first block and 1 and 3 of the second, with values 1, 3, 4
    // and 6, so the mean is 3.5. That is exact in binary, so plain equality works. "q" sorts after
    // it and has one row per block, giving a count of 2.
    EXPECT_EQ(rows[0].second[0], OptVal(Val{(1.0 + 3.0 + 4.0 + 6.0) / 4.0}));
    EXPECT_EQ(rows[1].second[1], OptVal(Val{int64_t(2)}));
}

TEST(PartitionedGroupBy, TableRouteThresholdAndEdges) {
    // 262,143 rows on 8 workers group serially (first-appearance order);
    // 262,144 go partitioned. Both give the same groups.
    for (uint64_t n : {262143u, 262144u}) {
        Data d = make_data(n, 50, 3);
        std::vector<uint64_t> kc = {0};
        std::vector<AggSpec> aggs = {agg(AggFn::Count, 5, Kind::Int)};
        GroupInputs s = setup(d, kc, aggs);
        auto out = table_route(d, s, aggs, 8);
        ASSERT_TRUE(out);
        // rows_of sorts by key, so the first-appearance order of the serial side and the partition
        // order of the other compare equal.
        expect_same(rows_of(*out, 1), reference(d, kc, aggs), "threshold " + std::to_string(n));
    }
    // No blocks: typed zero-row columns.
    QueryCtx ctx;
    MemBudget budget(1 << 20);
    // Even without rows the caller needs columns of the right kinds. The result must still have
    // the Date key first and a Float mean after it, each with zero lanes.
    std::vector<CellRef> empty = {cell_new_ref(Kind::Date, Encoding::Plain, 0), cell_new_ref(Kind::Float, Encoding::Plain, 0)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Mean, 1, Kind::Float)};
    std::vector<Kind> kk = {Kind::Date}, ik = {Kind::Float};
    auto out = group_by_partitioned(empty, align_column_blocks(empty), keys, aggs, ik, 4, ctx, kk, &budget);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0]->kind_enum(), Kind::Date);
    EXPECT_EQ((*out)[0]->lanes, 0u);
    EXPECT_EQ((*out)[1]->kind_enum(), Kind::Float);
}

// Both failures have to come back as an error result with a fixed text instead of partial groups.
TEST(PartitionedGroupBy, BudgetAndCancel) {
    Data d = make_data(300000, 300000, 11, true);
    std::vector<uint64_t> kc = {0};
    std::vector<AggSpec> aggs = {agg(AggFn::Median, 6, Kind::Float)};
    GroupInputs s = setup(d, kc, aggs);
    for (bool scatter_keys : {true, false}) {
        // The Int key with a numeric aggregate and almost all keys distinct goes to the scatter;
        // the Str key can't and takes the general route. Running both shows that each route
        // charges the budget and passes its failure on.
        std::vector<uint64_t> k = scatter_keys ? kc : std::vector<uint64_t>{1};
        GroupInputs sk = setup(d, k, aggs);
        QueryCtx ctx;
        // The budget is 100,000 bytes for 300,000 rows, less than one byte per row, so no way of
        // holding the groups can fit.
        MemBudget tiny(100000);
        auto out = group_by_partitioned(d.cols, sk.chunked, sk.keys, aggs, sk.input_kinds, 4, ctx, sk.key_kinds, &tiny);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), "memory budget exhausted");
    }
    QueryCtx ctx;
    ctx.cancelled = 1;
    // The budget is ample here, so the only possible reason for the error is the flag that was set
    // before the call.
    MemBudget budget(uint64_t(1) << 34);
    auto out = group_by_partitioned(d.cols, s.chunked, s.keys, aggs, s.input_kinds, 4, ctx, s.key_kinds, &budget);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "query cancelled");
}

// The scatter's unit chunks: 10 units on 4 workers run as 3, 3, 3, 1.
TEST(PartitionedGroupBy, ScatterUnitChunks) {
    // Keys chosen so that exactly 10 of the 64 partitions receive rows.
    reset_vm_scratch();
    std::vector<int64_t> picked;
    std::vector<bool> used(64, false);
    uint64_t parts = 0;
    for (int64_t v = 0; parts < 10; ++v) {
        KeyId id{uint64_t(v), key_tag::INT};
        // Repeats the key hash of the scatter, word first and then tag, and takes its top 6 bits
        // as one of 64 partitions. If the hash or the number of partitions changes there, this
        // line must follow, or the count of ten filled partitions no longer holds.
        const uint64_t p = row_hash_finish(row_mix(row_mix(0, id.word), id.tag)) >> 58;
        // Only the first key to land in a partition is kept, so the ten picked keys fill ten
        // different partitions, one key each.
        if (used[p]) continue;
        used[p] = true;
        ++parts;
        picked.push_back(v);
    }
    std::vector<OI> k(20000), v(20000, 1);
    for (uint64_t i = 0; i < k.size(); ++i) k[i] = picked[i % picked.size()];
    CellRef kc0 = ints(k);
    Data d{{kc0, kc0, kc0, kc0, kc0, ints(v)}, k.size()};
    std::vector<uint64_t> kc = {0};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 5, Kind::Int)};
    GroupInputs s = setup(d, kc, aggs);
    QueryCtx ctx;
    MemBudget budget(uint64_t(1) << 34);
    GroupRouteTrace tr;
    auto out = group_by_scatter_k1(d.cols, s.chunked, s.keys, s.key_kinds, aggs, s.input_kinds, 4, ctx, &budget, &tr);
    ASSERT_TRUE(out);
    // Ten units over four workers round up to chunks of 3, and the last chunk takes the one that
    // remains. The driver is called directly because 20,000 rows are too few for the normal route
    // to scatter.
    EXPECT_EQ(tr.unit_chunks, (std::vector<uint64_t>{3, 3, 3, 1}));
    expect_same(rows_of(*out, 1), reference(d, kc, aggs), "ten units");
}

// ---- the partitioned row-table sink ----

namespace {

// Wraps whole cells as the columns of one block, in the given order. The row count comes from the
// first cell, so all cells must have the same number of lanes.
Block cell_block(std::vector<CellRef> cells) {
    Block b;
    b.rows = cells.empty() ? 0 : cells[0]->lanes;
    for (auto& c : cells) b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(std::move(c))));
    return b;
}

}  // namespace

// The input buffer starts with the narrowest integer type and widens when a value doesn't fit. It
// never narrows again: -3 would fit a byte but stays in I64 after 2^40.
TEST(GroupPartSink, IntegerInputsWiden) {
    PartInput c;
    const std::vector<std::pair<int64_t, PartInput::Type>> steps = {
        {5, PartInput::Type::I8}, {300, PartInput::Type::I16}, {70000, PartInput::Type::I32},
        {int64_t(1) << 40, PartInput::Type::I64}, {-3, PartInput::Type::I64}};
    std::vector<int64_t> seen;
    for (auto [v, t] : steps) {
        part_input_push_int(c, v);
        seen.push_back(v);
        EXPECT_EQ(c.type, t) << v;
        ASSERT_EQ(c.size(), seen.size());
        // Widening has to convert what is already stored, so all earlier values are read back
        // after each push, not just the newest.
        for (uint64_t i = 0; i < seen.size(); ++i) EXPECT_EQ(c.int_at(i), seen[i]);
    }
    PartInput d;
    part_input_push_int(d, 100);
    // -129 is one below the smallest 8-bit value, which tests the negative limit; the 100 before
    // it must survive the change of width.
    part_input_push_int(d, -129);
    EXPECT_EQ(d.type, PartInput::Type::I16);
    EXPECT_EQ(d.int_at(0), 100);
    EXPECT_EQ(d.int_at(1), -129);
}

TEST(GroupPartSink, LanesAgreeWithReference) {
    Data d = make_data(20000, 3000, 21);
    std::vector<uint64_t> kc = {0, 3};
    std::vector<AggSpec> aggs = {agg(AggFn::Median, 6, Kind::Float), agg(AggFn::Count, 8, Kind::Int),
                                 agg(AggFn::Sum, 5, Kind::Int),      agg(AggFn::NUnique, 5, Kind::Int),
                                 agg(AggFn::Count, 7, Kind::Int),    agg(AggFn::Quantile, 6, Kind::Float, 0.75),
                                 agg(AggFn::First, 5, Kind::Int),    agg(AggFn::Last, 5, Kind::Int),
                                 agg(AggFn::First, 6, Kind::Float),  agg(AggFn::Last, 6, Kind::Float),
                                 agg(AggFn::Last, 7, Kind::Bool),    agg(AggFn::First, 4, Kind::Date)};
    GroupInputs s = setup(d, kc, aggs);
    auto spec = group_part_spec_new(s.keys, aggs, s.key_kinds, s.input_kinds);
    ASSERT_TRUE(spec);
    // Three lanes, each taking every third morsel as the shared claim counter
    // hands them out: lane order is not morsel order, and first and last
    // values must still follow the rows' input order.
    std::vector<PartLaneState> lanes;
    for (int i = 0; i < 3; ++i) lanes.push_back(group_part_new_state(*spec));
    // At least seven blocks are needed so that each of the three lanes gets two or more, and so
    // holds morsels from separate places in the input.
    ASSERT_GT(s.chunked[0].size(), 6u);
    for (uint64_t b = 0; b < s.chunked[0].size(); ++b) {
        std::vector<CellRef> cells;
        for (const auto& col : s.chunked) cells.push_back(col[b]);
        // Block 0 goes to lane 1, block 1 to lane 2 and block 2 to lane 0. The block number is
        // passed along as the morsel number, and it is all the finish has to restore input order
        // for First and Last.
        ASSERT_TRUE(group_part_push(lanes[(b + 1) % 3], b, cell_block(cells)));
    }
    QueryCtx ctx;
    auto out = group_part_finish_parallel(*spec, std::move(lanes), ctx);
    ASSERT_TRUE(out) << out.error().display();
    expect_same(rows_of(*out, kc.size()), reference(d, kc, aggs), "group_part");

    // A null key lane and a valid 0 are two groups.
    std::vector<GroupKey> k1 = {{"k", col_prog(0)}};
    std::vector<AggSpec> cnt = {agg(AggFn::Count, 1, Kind::Int)};
    auto sp = group_part_spec_new(k1, cnt, {Kind::Int}, {Kind::Int});
    ASSERT_TRUE(sp);
    std::vector<PartLaneState> one;
    one.push_back(group_part_new_state(*sp));
    // Lanes 0 and 2 hold a valid zero and lane 1 a null. Comparing only a stored key word, without
    // its validity, could merge them into one group.
    ASSERT_TRUE(group_part_push(one[0], 0, cell_block({ints({0, std::nullopt, 0}), ints({1, 1, 1})})));
    auto two = group_part_finish_parallel(*sp, std::move(one), ctx);
    ASSERT_TRUE(two);
    std::vector<Row> rows = rows_of(*two, 1);
    ASSERT_EQ(rows.size(), 2u);
    // No rows: typed empty columns; a cancel during the finish.
    std::vector<PartLaneState> none;
    // A lane that never received a block still counts as a lane. The spec is used again here and
    // below, since finishing consumes the lane states but not the spec.
    none.push_back(group_part_new_state(*sp));
    auto empty = group_part_finish_parallel(*sp, std::move(none), ctx);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[0]->lanes, 0u);
    EXPECT_EQ((*empty)[0]->kind_enum(), Kind::Int);
    std::vector<PartLaneState> some;
    some.push_back(group_part_new_state(*sp));
    ASSERT_TRUE(group_part_push(some[0], 0, cell_block({ints({1, 2}), ints({1, 1})})));
    QueryCtx cancelled;
    cancelled.cancelled = 1;
    auto c = group_part_finish_parallel(*sp, std::move(some), cancelled);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "query cancelled");
}

// Median is the only aggregate, so what decides between the sinks here is the number of groups.
// The result has the key and one aggregate column, and a failed run returns 0, which the checks
// below reject.
TEST(GroupPartSink, RouteTakesManyGroupsWithoutKernels) {
    auto run = [](const std::vector<OI>& keys) {
        std::vector<OF> v;
        for (uint64_t i = 0; i < keys.size(); ++i) v.push_back(double(i % 17));
        std::vector<std::string> names = {"k", "v"};
        CellRef t = ok(table_from_columns(names, {ints(keys), floats(v)}));
        Schema s;
        s.push("k", Kind::Int);
        s.push("v", Kind::Float);
        Plan scan = ok(Plan::scan(s, ScanSource{ScanSource::Table{t}}));
        Expr med = ok(Expr::make(Expr::Alias{"m", ExprBox(ok(Expr::median(Expr::col("v"))))}));
        Plan g = ok(Plan::group_by(std::move(scan), {Expr::col("k")}, {med}));
        QueryCtx ctx;
        auto r = run_query(g, ctx);
        EXPECT_TRUE(r);
        return r ? table_column_count(r->get()) : 0;
    };
    std::mt19937_64 rng(3);
    std::vector<OI> random64(50000), few(50000);
    for (auto& x : random64) x = int64_t(rng());
    for (uint64_t i = 0; i < few.size(); ++i) few[i] = int64_t(rng() % 10);
    // The counter runs on across tests, so only its change means something. The 50,000 random keys
    // raise it by one; the run with ten keys must leave it where it was, which is why both checks
    // expect the same value.
    const uint64_t before = group_part_runs();
    EXPECT_EQ(run(random64), 2u);
    EXPECT_EQ(group_part_runs(), before + 1);
    EXPECT_EQ(run(few), 2u);
    EXPECT_EQ(group_part_runs(), before + 1);
}

// Every group sink and driver a query can take, on the same random input,
// against the row-by-row reference: the streaming sinks (row table,
// vectorised table and partitions, partitioned row tables, the route's own
// choice) unbudgeted, the table-then-group drivers under a budget, on one
// and eight workers; and the sorted-key sink on a key-sorted copy.
TEST(PartitionedGroupBy, QuerySinksAgreeWithReference) {
    const uint64_t n = 20000;
    Data d = make_data(n, 1500, 77);
    // A null-free ascending key for the sorted sink (column 9).
    std::vector<OI> sorted_key(n);
    // Each key covers three consecutive rows, except the last with two. Groups therefore cross
    // block borders: key number 682 covers rows 2046 to 2048, so the sorted sink must carry an
    // open group over from one block of 2048 to the next.
    for (uint64_t i = 0; i < n; ++i) sorted_key[i] = int64_t(i / 3) - 5000;
    d.cols.push_back(ints(sorted_key));
    std::vector<std::string> names;
    Schema schema;
    for (uint64_t c = 0; c < d.cols.size(); ++c) {
        names.push_back("c" + std::to_string(c));
        schema.push(names.back(), d.cols[c]->kind_enum());
    }
    CellRef table = ok(table_from_columns(names, d.cols));
    struct AggCase {
        AggSpec spec;
        Expr expr;
    };
    auto named = [](KernelResult<Expr> e, std::string n) {
        return ok(Expr::make(Expr::Alias{std::move(n), ExprBox(ok(std::move(e)))}));
    };
    // Builds the spec for the reference and the expression for the query from the same arguments,
    // so the two can't drift apart. The name joins function code and input column, which keeps the
    // output names unique as long as no pair repeats.
    auto agg_case = [&](AggFn::Code code, uint64_t input, Kind out, double q = 0) {
        AggFn fn = code == AggFn::Quantile ? AggFn::quantile(q) : AggFn{code};
        return AggCase{agg(code, input, out, q), named(Expr::agg(Expr::col(names[input]), fn), "a" + std::to_string(int(code)) + "_" + std::to_string(input))};
    };
    std::vector<AggCase> all = {
        agg_case(AggFn::Sum, 5, Kind::Int),      agg_case(AggFn::Mean, 6, Kind::Float),
        agg_case(AggFn::Count, 8, Kind::Int),    agg_case(AggFn::Min, 5, Kind::Int),
        agg_case(AggFn::Max, 6, Kind::Float),    agg_case(AggFn::Std, 6, Kind::Float),
        agg_case(AggFn::Median, 6, Kind::Float), agg_case(AggFn::Quantile, 5, Kind::Float, 0.25),
        agg_case(AggFn::NUnique, 5, Kind::Int),  agg_case(AggFn::First, 7, Kind::Bool),
        agg_case(AggFn::Min, 8, Kind::Str),      agg_case(AggFn::First, 5, Kind::Int),
        agg_case(AggFn::Last, 5, Kind::Int),     agg_case(AggFn::Last, 6, Kind::Float),
        agg_case(AggFn::Last, 7, Kind::Bool),    agg_case(AggFn::First, 8, Kind::Str),
    };
    all.push_back({corr(5, 6), named(Expr::corr(Expr::col(names[5]), Expr::col(names[6])), "r")});
    // The sorted sink's aggregates.
    std::vector<AggCase> mergeable = {all[0], all[1], all[2], all[3], all[4], all[5], all.back()};
    // Runs one real query with a forced route, a budget and a worker count, and returns all result
    // columns, keys first. A failed query gives an empty list, which expect_same then reports as
    // missing groups.
    auto run = [&](const std::vector<uint64_t>& key_cols, const std::vector<AggCase>& aggs, uint8_t route,
                   uint64_t budget, uint64_t workers) {
        WorkersGuard wg(workers);
        std::vector<Expr> ks, as;
        for (uint64_t c : key_cols) ks.push_back(Expr::col(names[c]));
        for (const AggCase& a : aggs) as.push_back(a.expr);
        Plan scan = ok(Plan::scan(schema, ScanSource{ScanSource::Table{table}}));
        Plan g = ok(Plan::group_by(std::move(scan), std::move(ks), std::move(as)));
        QueryCtx ctx;
        ctx.memory_budget = budget;
        group_route_override().store(route);
        auto r = run_query(g, ctx);
        // The override is shared by all queries in the process, so it is put back right after the
        // run and before anything is checked. Left in place, it would steer every later test.
        group_route_override().store(uint8_t(GroupRoute::Auto));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? table_columns_range(r->get(), 0, table_column_count(r->get())) : std::vector<CellRef>{};
    };
    const std::vector<std::vector<uint64_t>> key_sets = {{0}, {1}, {1, 0}, {2, 3}, {0, 4, 3}};
    for (const auto& kc : key_sets) {
        std::vector<AggSpec> specs;
        for (const AggCase& a : all) specs.push_back(a.spec);
        const std::vector<Row> want = reference(d, kc, specs);
        for (uint8_t route : {0, 1, 2, 3}) {
            for (uint64_t w : {1, 8}) {
                std::string what = "keys " + std::to_string(kc[0]) + "/" + std::to_string(kc.size()) + " route " +
                                   std::to_string(route) + " w=" + std::to_string(w);
                expect_same(rows_of(run(kc, all, route, 0, w), kc.size()), want, what);
                // The budget run is made only when no route is forced, since it is the budget that
                // sends the query to the table-then-group drivers. That makes ten runs for each
                // key set: four routes and the budget, on one and eight workers.
                if (route == 0)
                    expect_same(rows_of(run(kc, all, route, uint64_t(1) << 34, w), kc.size()), want, what + " budget");
            }
        }
    }
    // The sorted key: the sorted sink, then the table-then-group drivers.
    std::vector<AggSpec> specs;
    for (const AggCase& a : mergeable) specs.push_back(a.spec);
    const std::vector<uint64_t> sk = {9};
    const std::vector<Row> want = reference(d, sk, specs);
    for (uint64_t w : {1, 8}) {
        const uint64_t before = group_sorted_runs();
        expect_same(rows_of(run(sk, mergeable, 0, 0, w), 1), want, "sorted sink w=" + std::to_string(w));
        // Proves that the sorted sink really ran. The agreement above would hold for any correct
        // sink, so without the counter a change in the route choice would go unnoticed. It has to
        // be read before the forced row-table run below.
        EXPECT_EQ(group_sorted_runs(), before + 1);
        expect_same(rows_of(run(sk, mergeable, 1, 0, w), 1), want, "row table on the sorted key");
    }
}

// The sizes the drivers switch on, at the functions that decide them, and the
// paths behind them on small inputs: a worker share of 262,144 rows admits
// the radix grouping (262,143 rows, a third key, a pair aggregate or a Str
// input do not), and the radix grouping run on its own agrees with the
// reference; the row-table sink hashes and inserts a block in chunks of 4096
// rows, so blocks of 4095, 4096, 4097 and 8193 rows agree too.
TEST(PartitionedGroupBy, WorkerShareAndChunkSizes) {
    // 9,000 rows are enough, because radix_admits takes the row count as an argument and the
    // grouping itself is then called directly, without asking it.
    Data d = make_data(9000, 3000, 5);
    const std::vector<uint64_t> kc = {0, 3};
    const std::vector<AggSpec> aggs = simple_aggs();
    GroupInputs s = setup(d, kc, aggs);
    EXPECT_TRUE(part_detail::radix_admits(RADIX_MIN_ROWS, s.keys, aggs, s.input_kinds));
    EXPECT_FALSE(part_detail::radix_admits(RADIX_MIN_ROWS - 1, s.keys, aggs, s.input_kinds));
    const std::vector<uint64_t> k3 = {0, 2, 3};
    GroupInputs three = setup(d, k3, aggs);
    EXPECT_FALSE(part_detail::radix_admits(RADIX_MIN_ROWS, three.keys, aggs, three.input_kinds));
    for (const AggSpec& extra : {corr(5, 6), agg(AggFn::Count, 8, Kind::Int)}) {
        std::vector<AggSpec> more = aggs;
        more.push_back(extra);
        GroupInputs m = setup(d, kc, more);
        EXPECT_FALSE(part_detail::radix_admits(RADIX_MIN_ROWS, m.keys, more, m.input_kinds));
    }
    {
        QueryCtx ctx;
        MemBudget budget(uint64_t(1) << 34);
        // The radix grouping returns the first row of each group and the accumulators, not
        // finished columns. The key columns are read back from those first rows, and the finished
        // aggregates are then appended behind them, which is the layout rows_of expects.
        auto sg = group_by_radix(s.chunked, s.keys, aggs, s.input_kinds, 0, ctx, &budget);
        ASSERT_TRUE(sg) << sg.error().display();
        std::vector<CellRef> out = ok(group_key_columns_at(d.cols, s.keys, sg->first_rows));
        finish_accs_into(out, sg->accs.accs, aggs);
        expect_same(rows_of(out, kc.size()), reference(d, kc, aggs), "radix on its own");
    }
    const std::vector<AggSpec> row_aggs = {agg(AggFn::Sum, 5, Kind::Int), agg(AggFn::Mean, 6, Kind::Float),
                                           agg(AggFn::Count, 6, Kind::Int), agg(AggFn::Max, 6, Kind::Float)};
    // The sizes are one row short of a chunk, exactly one chunk, one row into a second and one row
    // into a third. Half as many possible keys as rows means that keys recur across the chunk
    // border.
    for (uint64_t n : {GROUP_CHUNK_ROWS - 1, GROUP_CHUNK_ROWS, GROUP_CHUNK_ROWS + 1, 2 * GROUP_CHUNK_ROWS + 1}) {
        Data e = make_data(n, n / 2, n);
        GroupInputs g = setup(e, kc, row_aggs);
        std::vector<Kind> kinds;
        for (const CellRef& c : e.cols) kinds.push_back(c->kind_enum());
        QueryCtx ctx;
        auto sink = group_sink_for(kinds, g.keys, row_aggs, ctx);
        ASSERT_TRUE(sink) << sink.error().display();
        std::vector<GroupLaneState> lanes;
        lanes.push_back(group_new_state(*sink));
        // The whole columns go in as a single block, not in the aligned pieces of chunked, so the
        // sink itself has to cut them into chunks.
        ASSERT_TRUE(group_push(lanes[0], cell_block(e.cols)));
        auto out = group_finish(*sink, std::move(lanes));
        ASSERT_TRUE(out) << out.error().display();
        expect_same(rows_of(*out, kc.size()), reference(e, kc, row_aggs), "row-table sink, one block of " + std::to_string(n));
    }
}

// Many groups outside any dense range, each key on two rows far apart, and
// aggregates without vectorised kernels beside First and Last over numeric
// inputs only: the case the partitioned row-table sink takes on its own,
// where lanes claim morsels out of order. Every route a query can be sent
// to agrees with the row-by-row reference on one and eight workers: the
// route's own choice (that sink), the row table, the vectorised table and
// partitions, and the table-then-group drivers under a budget (partitioned
// on eight workers at this size, serial on one).
TEST(GroupPartSink, FirstAndLastFollowInputOrderOnEveryRoute) {
    const uint64_t n = 300000;
    std::mt19937_64 rng(45);
    std::vector<int64_t> perm(n);
    for (uint64_t i = 0; i < n; ++i) perm[i] = int64_t(i);
    // Shuffling puts the two rows of a key at unrelated places, so they mostly fall into different
    // morsels and often into different lanes.
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<OI> k(n), v(n);
    std::vector<OF> f(n);
    std::vector<OB> b(n);
    for (uint64_t i = 0; i < n; ++i) {
        // perm values 6 and 7 both give 3 * 7919 = 23757, so each key has exactly two rows. The
        // factor spreads the 150,000 keys up to 1,187,842,081, too wide for a table indexed by the
        // key.
        k[i] = (perm[i] / 2) * 7919;
        // The value is the row number itself, so First must return the smaller and Last the larger
        // of the key's two rows. Any mix-up of lanes or morsels shows as a wrong number.
        v[i] = int64_t(i);
        f[i] = i % 5 == 0 ? OF() : OF(double(i) * 0.5);
        b[i] = OB((i * 7) % 3 == 0);
    }
    // The numbering is different from make_data here: 0 is the key, 1 Int, 2 Float and 3 Bool, and
    // the cases below use these indices.
    Data d{{ints(k), ints(v), floats(f), bools(b)}, n};
    const std::vector<std::string> names = {"k", "v", "f", "b"};
    Schema schema;
    for (uint64_t c = 0; c < names.size(); ++c) schema.push(names[c], d.cols[c]->kind_enum());
    CellRef table = ok(table_from_columns(names, d.cols));
    struct AggCase {
        AggFn::Code code;
        uint64_t input;
        Kind out;
    };
    const std::vector<AggCase> cases = {
        {AggFn::First, 1, Kind::Int},   {AggFn::Last, 1, Kind::Int},    {AggFn::First, 2, Kind::Float},
        {AggFn::Last, 2, Kind::Float},  {AggFn::First, 3, Kind::Bool},  {AggFn::Last, 3, Kind::Bool},
        {AggFn::Median, 1, Kind::Float}, {AggFn::Sum, 2, Kind::Float},  {AggFn::Count, 2, Kind::Int},
    };
    std::vector<AggSpec> specs;
    std::vector<Expr> exprs;
    for (const AggCase& c : cases) {
        specs.push_back(agg(c.code, c.input, c.out));
        Expr e = ok(Expr::agg(Expr::col(names[c.input]), AggFn{c.code}));
        exprs.push_back(ok(Expr::make(Expr::Alias{"a" + std::to_string(exprs.size()), ExprBox(std::move(e))})));
    }
    const std::vector<uint64_t> kc = {0};
    const std::vector<Row> want = reference(d, kc, specs);
    // Confirms that the generated keys really pair up, so that every First and Last below has two
    // rows to choose from.
    ASSERT_EQ(want.size(), n / 2);
    for (uint8_t route : {0, 1, 2, 3}) {
        for (uint64_t budget : {uint64_t(0), uint64_t(1) << 34}) {
            if (route != 0 && budget != 0) continue;
            for (uint64_t w : {1, 8}) {
                WorkersGuard wg(w);
                Plan scan = ok(Plan::scan(schema, ScanSource{ScanSource::Table{table}}));
                Plan g = ok(Plan::group_by(std::move(scan), {Expr::col("k")}, exprs));
                QueryCtx ctx;
                ctx.memory_budget = budget;
                group_route_override().store(route);
                const uint64_t before = group_part_runs();
                auto r = run_query(g, ctx);
                // Reset before the assertions, since a failing ASSERT leaves the test at once and
                // would keep the route forced for the tests after it.
                group_route_override().store(uint8_t(GroupRoute::Auto));
                const std::string what = "route " + std::to_string(route) + " budget " + std::to_string(budget != 0) +
                                         " w=" + std::to_string(w);
                ASSERT_TRUE(r) << what << ": " << r.error().display();
                // With no forced route and no budget the query has to pick the partitioned
                // row-table sink on one worker as well as on eight. The results alone couldn't
                // show this, as the other routes give the same groups.
                if (route == 0 && budget == 0) EXPECT_EQ(group_part_runs(), before + 1) << what;
                expect_same(rows_of(table_columns_range(r->get(), 0, table_column_count(r->get())), 1), want, what);
            }
        }
    }
}
