// The plan wire form: byte primitives, the exact bytes of expressions and
// plans, the decoder's refusals, the nesting bound and the checked rebuild of
// decoded plans.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dist/wire.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes varint(uint64_t v) {
    Bytes out;
    write_varint(out, v);
    return out;
}

template <class T>
bool refused(const Bytes& in, KernelResult<T> (*read)(PlanReader&)) {
    PlanReader r(in);
    auto v = read(r);
    return !v && v.error().variant() == KernelError::Variant::Type;
}

Bytes expr_bytes(const Expr& e) {
    Bytes out;
    encode_expr(out, e);
    return out;
}

Bytes plan_bytes(const Plan& p) { return ok(encode_plan(p)); }

Plan native_scan(Schema s, std::string path = "t") {
    return ok(Plan::scan(s, ScanSource{ScanSource::Native{std::move(path), s}}));
}

Schema ab() { return Schema{{"a", Kind::Int}, {"b", Kind::Float}}; }

// The bytes after the 5-byte framing, decoded with the node decoder alone.
KernelResult<Plan> decode_node(const Bytes& node) {
    PlanReader r(node);
    auto p = decode_plan_node(r);
    if (p && r.pos != r.length) return fail(KernelError::type());
    return p;
}

Bytes framed(Bytes node) {
    Bytes out = {'D', 'V', 'K', 'P', 1};
    out.insert(out.end(), node.begin(), node.end());
    return out;
}

bool deserialize_refused(const Bytes& b) {
    auto p = deserialize_plan(b);
    return !p && p.error().display() == "type mismatch";
}

}  // namespace

TEST(WirePrimitives, VarintBytesAndReads) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    Bytes nine_ff(9, 0xff);
    struct Case { uint64_t v; Bytes bytes; };
    Bytes max_bytes = nine_ff;
    max_bytes.push_back(0x01);
    for (const Case& c : std::vector<Case>{{0, {0x00}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}},
                                           {max, max_bytes}}) {
        EXPECT_EQ(varint(c.v), c.bytes) << c.v;
        PlanReader r(c.bytes);
        EXPECT_EQ(ok(read_varint(r)), c.v);
        EXPECT_EQ(r.pos, c.bytes.size());
    }
    // Of a tenth byte only bit 0 counts; bit 0x80 there, or input ending
    // after a continuation byte, fails.
    auto tenth = [&](uint8_t b) {
        Bytes in = nine_ff;
        in.push_back(b);
        return in;
    };
    auto read = [&](uint8_t b) {
        Bytes in = tenth(b);
        PlanReader r(in);
        return ok(read_varint(r));
    };
    EXPECT_EQ(read(0x7f), max);
    EXPECT_EQ(read(0x02), max >> 1);
    EXPECT_EQ(read(0x00), max >> 1);
    EXPECT_TRUE(refused(tenth(0x80), &read_varint));
    EXPECT_TRUE(refused(Bytes{0x80}, &read_varint));
    EXPECT_TRUE(refused(Bytes{}, &read_varint));
}

TEST(WirePrimitives, StringsOptionsAndKinds) {
    EXPECT_EQ(ok([] { Bytes b{0x00}; PlanReader r(b); return read_string(r); }()), "");
    EXPECT_TRUE(refused(Bytes{0x03, 'a', 'b'}, &read_string));  // longer than the input
    EXPECT_TRUE(refused(Bytes{0x01, 0xff}, &read_string));      // not UTF-8
    EXPECT_TRUE(refused(Bytes{0x02}, &read_opt_varint));
    EXPECT_TRUE(refused(Bytes{0x01, 1, 2, 3}, &read_opt_u64));
    EXPECT_TRUE(refused(Bytes{0x01, 0x05}, &read_opt_strings));  // count above the unread bytes
    Bytes opt;
    write_opt_u64(opt, 7);
    EXPECT_EQ(opt, (Bytes{0x01, 7, 0, 0, 0, 0, 0, 0, 0}));
    for (int k = 0; k < 256; ++k) {
        bool valid = k <= 4 || (k >= 16 && k <= 18);
        EXPECT_EQ(!refused(Bytes{uint8_t(k)}, &read_kind), valid) << k;
    }
}

TEST(WireExpr, ExactBytes) {
    EXPECT_EQ(expr_bytes(col("a")), (Bytes{0x00, 0x01, 'a'}));
    EXPECT_EQ(expr_bytes(li(1)), (Bytes{0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(expr_bytes(ok(Expr::alias(col("a"), "b"))), (Bytes{0x07, 0x01, 'b', 0x00, 0x01, 'a'}));
    EXPECT_EQ(expr_bytes(ok(Expr::is_null(col("a")))), (Bytes{0x16, 0x00, 0x01, 'a'}));
    EXPECT_EQ(expr_bytes(ok(Expr::quantile(col("a"), 0.5))),
              (Bytes{0x08, 0x0b, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f, 0x00, 0x01, 'a'}));
    EXPECT_EQ(expr_bytes(ok(Expr::sum(col("a")))), (Bytes{0x08, 0x00, 0x00, 0x01, 'a'}));
    Bytes no_default = expr_bytes(ok(Expr::recode(col("a"), {{Literal::int_(1), Literal::int_(2)}}, std::nullopt)));
    EXPECT_EQ(no_default.back(), 0x00);
    Bytes with_default = expr_bytes(ok(Expr::recode(col("a"), {}, OptLiteral(Literal::bool_(true)))));
    EXPECT_EQ(Bytes(with_default.end() - 3, with_default.end()), (Bytes{0x01, 0x02, 0x01}));
}

TEST(WireExpr, EveryNodeKindRoundTrips) {
    Expr a = col("a"), t = col("t");
    std::vector<Expr> all = {
        ok(Expr::add(col("a"), lf(2.5))),
        ok(Expr::ge(col("a"), Expr::lit(Literal::date(3)))),
        ok(Expr::or_(ok(Expr::not_(col("p"))), Expr::lit(Literal::bool_(false)))),
        ok(Expr::cast(col("a"), Kind::Float)),
        ok(Expr::corr(col("a"), col("b"))),
        ok(Expr::is_in(col("s"), {Literal::str("x"), Literal::null(Kind::Str)})),
        ok(Expr::is_nan(col("b"))),
        ok(Expr::fill_null(col("a"), Literal::timestamp(-5))),
        ok(Expr::nan_to_null(col("b"))),
        ok(Expr::str_contains(col("s"), "^a.c")),
        ok(Expr::str_extract(col("s"), "(b+)")),
        ok(Expr::str_len(col("s"))),
        ok(Expr::year(col("d"))),
        ok(Expr::if_else(col("p"), col("a"), li(0))),
        ok(Expr::shift(col("a"), -2)),
        ok(Expr::rolling_std(col("a"), 5, 2)),
        ok(Expr::ewm_var(col("a"), 0.25)),
        ok(Expr::rank(col("a"), RankMethod::Dense, true)),
        ok(Expr::forward_fill(col("a"))),
        ok(Expr::over(ok(Expr::cum_max(col("a"))), {col("k"), col("j")})),
        ok(Expr::neg(col("a"))),
        ok(Expr::abs(col("a"))),
        ok(Expr::ceil(col("b"))),
        ok(Expr::pow(col("b"), Literal::float_(0.5))),
        ok(Expr::clip(col("a"), Literal::int_(-1), Literal::time(9))),
        ok(Expr::ordinal_day(col("d"))),
        ok(Expr::truncate(col("t"), 3600)),
        ok(Expr::rolling_by(col("a"), RollingAgg::Var, col("t"), 1000)),
        ok(Expr::n_unique(col("a"))),
    };
    for (const Expr& e : all) {
        Bytes b = expr_bytes(e);
        PlanReader r(b);
        Expr back = ok(decode_expr(r));
        EXPECT_EQ(r.pos, b.size()) << debug_text(e);
        EXPECT_TRUE(back == e) << debug_text(e) << " vs " << debug_text(back);
        // Every strict prefix is refused.
        for (size_t n = 0; n < b.size(); ++n) {
            Bytes cut(b.begin(), b.begin() + long(n));
            EXPECT_TRUE(refused(cut, &decode_expr)) << debug_text(e) << " cut at " << n;
        }
    }
}

TEST(WireExpr, DecoderRules) {
    auto f64 = [](double v) {
        Bytes out;
        write_f64(out, v);
        return out;
    };
    auto ewm = [&](double alpha) {
        Bytes b = {0x14, 0x0c};
        Bytes a = f64(alpha);
        b.insert(b.end(), a.begin(), a.end());
        b.insert(b.end(), {0x00, 0x01, 'a'});
        return b;
    };
    EXPECT_FALSE(refused(ewm(1.0), &decode_expr));
    for (double alpha : {0.0, 1.5, std::nan("")}) EXPECT_TRUE(refused(ewm(alpha), &decode_expr)) << alpha;

    Bytes rank2 = {0x14, 0x0f, 0x00, 0x02, 0x00, 0x01, 'a'};
    PlanReader rr(rank2);
    Expr rank = ok(decode_expr(rr));
    EXPECT_TRUE(rank.as<Expr::Window>()->op.descending);

    const std::vector<Bytes> bad = {
        {0x1f},                                  // expression tag 31
        {0x01, 0x08},                            // literal tag 8
        {0x14, 0x11, 0x00, 0x01, 'a'},           // window tag 17
        {0x09, 0x01, 0x00, 0x01, 'a', 0x00, 0x01, 'a'},  // pair aggregate other than corr
        {0x08, 0x0c, 0x00, 0x01, 'a'},           // aggregate code 12
        {0x01, 0x02, 0x02},                      // Bool literal byte 2
        {0x01, 0x07, 0x05},                      // null of kind 5
        {0x04, 0x02, 0x00, 0x01, 'a', 0x00, 0x01, 'a'},  // logic op 2
        {0x0e, 0x00, 0x01, 'a', 0x00, 0x02},     // recode default presence byte 2
        {0x14, 0x0f, 0x05, 0x00, 0x00, 0x01, 'a'},  // rank method 5
        {0x06, 0x05, 0x00, 0x01, 'a'},           // cast to kind 5
    };
    for (const Bytes& b : bad) EXPECT_TRUE(refused(b, &decode_expr)) << b.size();
    Bytes null_table = {0x01, 0x07, 0x04};
    EXPECT_FALSE(refused(null_table, &decode_expr));
}

TEST(WirePlan, SelectOverNativeScanBytes) {
    Schema a{{"a", Kind::Int}};
    Plan p = ok(Plan::select(native_scan(a), {col("a")}));
    Bytes expected = {'D', 'V', 'K', 'P', 0x01, 0x01, 0x00, 0x02, 0x01, 't', 0x01, 0x01, 'a', 0x01,
                      0x01, 0x01, 'a', 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'a'};
    EXPECT_EQ(plan_bytes(p), expected);
    Plan back = *deserialize_plan(expected);
    EXPECT_EQ(plan_bytes(back), expected);
}

TEST(WirePlan, NodeFormsRoundTrip) {
    Schema s = ab();
    ScanSource csv{ScanSource::Csv{"f.csv", CsvOptions{'\t', false, 7, {{"a", Kind::Int}}}, s}};
    ScanSource pq{ScanSource::Parquet{"f.parquet", s}};
    ScanSource ds{ScanSource::Dataset{"d", s, 3}};
    Plan scan_csv = ok(Plan::scan(s, csv));
    Plan limited = ok(Plan::make(Plan::Scan{0, s, std::vector<std::string>{"a", "b"}, pq,
                                            ok(Expr::gt(col("a"), li(1)))}));
    Plan right = ok(Plan::make(Plan::Scan{std::nullopt, s, std::nullopt, ds, std::nullopt}));
    Plan joined = ok(Plan::join(scan_csv, right, {{"a", "a"}}, JoinKind::Left));
    Plan grouped = ok(Plan::group_by(joined, {col("a")}, {ok(Expr::alias(ok(Expr::mean(col("b"))), "m"))}));
    Plan sorted = ok(Plan::sort(grouped, {SortKey{"m", true}}));
    Plan sliced = ok(Plan::slice(sorted, 2, 10));
    Plan asof_b = ok(Plan::join_asof_with(native_scan(s), native_scan(s, "u"), {"a", "a"}, {{"b", "b"}},
                                          AsofStrategy::Backward, std::nullopt));
    Plan asof_tol = ok(Plan::join_asof_with(native_scan(s), native_scan(s, "u"), {"a", "a"}, {},
                                            AsofStrategy::Backward, 5));
    Plan asof_near = ok(Plan::join_asof_with(native_scan(s), native_scan(s, "u"), {"a", "a"}, {},
                                             AsofStrategy::Nearest, std::nullopt));
    Plan unioned = ok(Plan::union_({limited, ok(Plan::filter(scan_csv, ok(Expr::lt(col("b"), lf(0)))))}));
    Plan shared = ok(Plan::make(Plan::Scan{std::nullopt, s, std::nullopt,
                                           ScanSource{ScanSource::Shared{std::make_shared<const Plan>(scan_csv), 4}},
                                           std::nullopt}));
    Plan with = ok(Plan::with_columns(ok(Plan::union_({shared, shared})), {ok(Expr::alias(li(1), "one"))}));

    for (const Plan* p : {&limited, &sliced, &asof_b, &asof_tol, &asof_near, &unioned, &with}) {
        Bytes b = plan_bytes(*p);
        auto back = deserialize_plan(b);
        ASSERT_TRUE(back.has_value()) << int(p->tag());
        EXPECT_EQ(plan_bytes(*back), b);
        EXPECT_TRUE(deserialize_refused(Bytes(b.begin(), b.end() - 1)));
        Bytes longer = b;
        longer.push_back(0);
        EXPECT_TRUE(deserialize_refused(longer));
    }
    // The as-of forms: tag 8 only for Backward without tolerance.
    EXPECT_EQ(plan_bytes(asof_b)[5], 8);
    EXPECT_EQ(plan_bytes(asof_tol)[5], 10);
    EXPECT_EQ(plan_bytes(asof_near)[5], 10);
    // A limit of 0 stays a limit.
    auto back = *deserialize_plan(plan_bytes(limited));
    EXPECT_EQ(back.as<Plan::Scan>()->limit, std::optional<uint64_t>(0));
}

TEST(WirePlan, NodeDecoderRules) {
    // A union of no inputs is a node of the grammar, but no plan a builder
    // makes: the node decoder reads it, the checked entry refuses it.
    Plan empty = ok(decode_node({0x09, 0x00}));
    EXPECT_TRUE(empty.as<Plan::Union>()->inputs.empty());
    EXPECT_TRUE(deserialize_refused(framed({0x09, 0x00})));

    Bytes scan = {0x00, 0x02, 0x01, 't', 0x01, 0x01, 'a', 0x01, 0x01, 0x01, 'a', 0x01, 0x00, 0x00, 0x00};
    auto with = [&](Bytes head, Bytes tail) {
        head.insert(head.end(), scan.begin(), scan.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_TRUE(decode_node(with({0x05}, {0x01, 0x01, 'a', 0x01})).has_value());
    EXPECT_FALSE(decode_node(with({0x05}, {0x01, 0x01, 'a', 0x02})).has_value());  // descending byte 2
    Bytes join = {0x07};
    join.insert(join.end(), scan.begin(), scan.end());
    join.insert(join.end(), scan.begin(), scan.end());
    Bytes on = {0x01, 0x01, 'a', 0x01, 'a'};
    join.insert(join.end(), on.begin(), on.end());
    Bytes join4 = join, join3 = join;
    join4.push_back(4);
    join3.push_back(3);
    EXPECT_FALSE(decode_node(join4).has_value());
    EXPECT_TRUE(decode_node(join3).has_value());
    Bytes asof = {0x0a};
    asof.insert(asof.end(), scan.begin(), scan.end());
    asof.insert(asof.end(), scan.begin(), scan.end());
    asof.insert(asof.end(), {0x01, 'a', 0x01, 'a', 0x00});
    Bytes asof3 = asof, asof_none = asof;
    asof3.insert(asof3.end(), {0x03, 0x00});
    asof_none.insert(asof_none.end(), {0x02, 0x00});
    EXPECT_FALSE(decode_node(asof3).has_value());
    EXPECT_FALSE(ok(decode_node(asof_none)).as<Plan::JoinAsof>()->tolerance.has_value());

    // CSV: any delimiter byte, a has_header flag of 0 or 1 only.
    auto csv = [](uint8_t delim, uint8_t header) {
        return Bytes{0x00, 0x01, 0x01, 'f', delim, header, 0x05, 0x00, 0x01, 0x01, 'a', 0x01,
                     0x01, 0x01, 'a', 0x01, 0x00, 0x00, 0x00};
    };
    EXPECT_TRUE(decode_node(csv(0xfe, 1)).has_value());
    EXPECT_FALSE(decode_node(csv(',', 2)).has_value());
    // A select whose count exceeds the bytes left.
    EXPECT_FALSE(decode_node(with({0x01}, {0x7f})).has_value());
    // A dataset column index above 2^32 - 1 keeps its low 32 bits.
    Bytes dataset = {0x00, 0x05, 0x01, 'd', 0x81, 0x80, 0x80, 0x80, 0x10, 0x01, 0x01, 'a', 0x01,
                     0x01, 0x01, 'a', 0x01, 0x00, 0x00, 0x00};
    auto d = ok(decode_node(dataset));
    EXPECT_EQ(d.as<Plan::Scan>()->source.as<ScanSource::Dataset>()->column_index, 1u);
    // Unknown plan and source tags.
    EXPECT_FALSE(decode_node({0x0b}).has_value());
    EXPECT_FALSE(decode_node({0x00, 0x06}).has_value());
    EXPECT_FALSE(decode_node({0x00, 0x00}).has_value());
}

TEST(WirePlan, FramingAndTableSources) {
    Bytes good = plan_bytes(native_scan(ab()));
    EXPECT_TRUE(deserialize_refused(Bytes{'D', 'V', 'K', 'P'}));
    EXPECT_TRUE(deserialize_refused(Bytes{'D', 'V', 'K'}));
    Bytes v2 = good;
    v2[4] = 2;
    EXPECT_TRUE(deserialize_refused(v2));
    Bytes magic = good;
    magic[0] = 'X';
    EXPECT_TRUE(deserialize_refused(magic));
    Plan table = ok(Plan::scan(ab(), ScanSource{ScanSource::Table{ints({1})}}));
    auto enc = encode_plan(ok(Plan::select(table, {col("a")})));
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().variant(), KernelError::Variant::Type);
}

// Plans that decode by the grammar but that no builder would make.
TEST(WirePlan, CheckedRebuildRefusesWhatBuildersRefuse) {
    Schema s = ab();
    Plan scan = native_scan(s);
    auto raw = [&](Plan::Node n) { return plan_bytes(ok(Plan::make(std::move(n)))); };
    std::vector<Bytes> cases = {
        raw(Plan::Select{{col("zz")}, PlanBox(scan)}),                                   // missing column
        raw(Plan::Filter{col("a"), PlanBox(scan)}),                                      // Int predicate
        raw(Plan::Select{{ok(Expr::add(col("a"), li(1)))}, PlanBox(scan)}),              // no output name
        raw(Plan::Join{{}, PlanBox(scan), PlanBox(scan), JoinKind::Inner}),              // no key pair
        raw(Plan::Join{{{"a", "b"}}, PlanBox(scan), PlanBox(scan), JoinKind::Inner}),    // key kinds differ
        raw(Plan::JoinAsof{-3, "a", "a", {}, PlanBox(scan), PlanBox(scan), AsofStrategy::Forward}),
        raw(Plan::GroupBy{{col("a")}, {ok(Expr::sum(ok(Expr::sum(col("b")))))}, PlanBox(scan)}),
        raw(Plan::GroupBy{{col("a")}, {col("b")}, PlanBox(scan)}),                       // not an aggregate
        raw(Plan::GroupBy{{col("a")}, {ok(Expr::quantile(col("b"), 2.0))}, PlanBox(scan)}),
        raw(Plan::Sort{{SortKey{"zz", false}}, PlanBox(scan)}),
        // Scan fields: schemas that disagree, unknown or repeated columns, a
        // predicate that is no row filter, a Table-kinded column.
        raw(Plan::Scan{std::nullopt, Schema{{"a", Kind::Int}}, std::nullopt,
                       ScanSource{ScanSource::Native{"t", s}}, std::nullopt}),
        raw(Plan::Scan{std::nullopt, s, std::vector<std::string>{"zz"}, ScanSource{ScanSource::Native{"t", s}},
                       std::nullopt}),
        raw(Plan::Scan{std::nullopt, s, std::vector<std::string>{"a", "a"}, ScanSource{ScanSource::Native{"t", s}},
                       std::nullopt}),
        raw(Plan::Scan{std::nullopt, s, std::vector<std::string>{"a"}, ScanSource{ScanSource::Native{"t", s}},
                       ok(Expr::gt(col("b"), lf(0)))}),
        raw(Plan::Scan{std::nullopt, s, std::nullopt, ScanSource{ScanSource::Native{"t", s}},
                       ok(Expr::gt(ok(Expr::sum(col("b"))), lf(0)))}),
        raw(Plan::Scan{std::nullopt, Schema{{"x", Kind::Table}}, std::nullopt,
                       ScanSource{ScanSource::Native{"t", Schema{{"x", Kind::Table}}}}, std::nullopt}),
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(deserialize_refused(cases[i])) << "case " << i;

    // One shared id naming two different plans.
    auto shared = [&](const Plan& sub) {
        return ok(Plan::make(Plan::Scan{std::nullopt, s, std::nullopt,
                                        ScanSource{ScanSource::Shared{std::make_shared<const Plan>(sub), 1}},
                                        std::nullopt}));
    };
    Plan two = ok(Plan::make(Plan::Union{{shared(scan), shared(native_scan(s, "other"))}}));
    EXPECT_TRUE(deserialize_refused(plan_bytes(two)));
}

TEST(WirePlan, NestingIsBounded) {
    // A million nested Not tags over a Bool column, as the predicate of a filter.
    Bytes head = {'D', 'V', 'K', 'P', 1, 0x03};
    Bytes scan = {0x00, 0x02, 0x01, 't', 0x01, 0x01, 'p', 0x00, 0x01, 0x01, 'p', 0x00, 0x00, 0x00, 0x00};
    Bytes deep = head;
    deep.insert(deep.end(), scan.begin(), scan.end());
    deep.insert(deep.end(), 1000000, 0x05);
    deep.insert(deep.end(), {0x00, 0x01, 'p'});
    EXPECT_TRUE(deserialize_refused(deep));
    // The same shape within the bound decodes.
    Bytes shallow = head;
    shallow.insert(shallow.end(), scan.begin(), scan.end());
    shallow.insert(shallow.end(), 900, 0x05);
    shallow.insert(shallow.end(), {0x00, 0x01, 'p'});
    EXPECT_TRUE(deserialize_plan(shallow).has_value());
    // A million nested plan nodes (Slices over a scan).
    Bytes plans = {'D', 'V', 'K', 'P', 1};
    plans.insert(plans.end(), 1000000, 0x06);
    plans.insert(plans.end(), scan.begin(), scan.end());
    for (int i = 0; i < 1000000; ++i) plans.insert(plans.end(), {0x00, 0x00});
    EXPECT_TRUE(deserialize_refused(plans));
    // The deepest plan a builder makes decodes and rebuilds within the stack.
    Plan tall = native_scan(ab());
    for (uint64_t i = 1; i < MAX_PLAN_DEPTH; ++i) tall = ok(Plan::slice(std::move(tall), i, 5));
    Bytes b = plan_bytes(tall);
    auto back = deserialize_plan(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(plan_bytes(*back), b);
}
