// Writes the seed corpus of the plan wire form fuzz target into the directory
// given as its argument: encoded plans over every file source that touch
// every plan node kind and most expression kinds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dist/wire.h"

using namespace dravik;

namespace {

// Unwraps a result by moving its value out, so builder calls can nest as plain expressions. On an
// error it prints the message and exits with status 1. Since seed_plans() finishes before the
// first file is opened, a plan that fails to build leaves no seed written.
template <class T>
T ok(KernelResult<T> r) {
    if (!r) {
        std::fprintf(stderr, "seed_plan: a seed plan did not build: %s\n", r.error().display().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

Expr col(const char* n) { return Expr::col(n); }
Expr lit(int64_t v) { return Expr::lit(Literal::int_(v)); }

std::vector<Plan> seed_plans() {
    // One schema serves every scan below, so the column names in the expressions, sort keys and
    // join pairs have to match these five.
    Schema s{{"k", Kind::Int}, {"x", Kind::Float}, {"s", Kind::Str}, {"p", Kind::Bool}, {"t", Kind::Timestamp}};
    Plan native = ok(Plan::scan(s, ScanSource{ScanSource::Native{"/data/t", s}}));
    Plan csv = ok(Plan::scan(s, ScanSource{ScanSource::Csv{"/data/t.csv", CsvOptions{';', true, 50, {{"k", Kind::Int}}}, s}}));
    Plan pq = ok(Plan::scan(s, ScanSource{ScanSource::Parquet{"/data/t.parquet", s}}));
    Plan ds = ok(Plan::scan(s, ScanSource{ScanSource::Dataset{"/data/ds", s, 2}}));
    // Built through Plan::make because this scan also sets its leading field, a column list and a
    // predicate (x > 0.5), which the Plan::scan calls above don't take.
    Plan pruned = ok(Plan::make(Plan::Scan{10, s, std::vector<std::string>{"k", "x"},
                                           ScanSource{ScanSource::Native{"/data/t", s}},
                                           ok(Expr::gt(col("x"), Expr::lit(Literal::float_(0.5))))}));

    std::vector<Plan> out;
    out.push_back(ok(Plan::select(native, {col("k"), ok(Expr::alias(ok(Expr::mul(col("x"), lit(2))), "y"))})));
    out.push_back(ok(Plan::group_by(csv, {col("k")},
                                    {ok(Expr::alias(ok(Expr::sum(col("x"))), "sx")), ok(Expr::var(col("x"))),
                                     ok(Expr::alias(ok(Expr::quantile(col("x"), 0.25)), "q")),
                                     ok(Expr::alias(ok(Expr::corr(col("x"), col("k"))), "c"))})));
    Plan filtered = ok(Plan::filter(pq, ok(Expr::and_(col("p"), ok(Expr::str_contains(col("s"), "^ab"))))));
    out.push_back(ok(Plan::slice(ok(Plan::sort(filtered, {SortKey{"x", true}, SortKey{"k", false}})), 1, 5)));
    out.push_back(ok(Plan::join(native, ds, {{"k", "k"}}, JoinKind::Inner)));
    out.push_back(ok(Plan::join_asof_with(native, pq, {"t", "t"}, {{"k", "k"}}, AsofStrategy::Nearest, 1000)));
    // Both inputs offer the columns k and x in that order: pruned through its column list, native
    // through the select.
    out.push_back(ok(Plan::union_({pruned, ok(Plan::select(native, {col("k"), col("x")}))})));
    out.push_back(ok(Plan::with_columns(
        native, {ok(Expr::alias(ok(Expr::over(ok(Expr::rolling_mean(col("x"), 3, 1)), {col("k")})), "r")),
                 ok(Expr::alias(ok(Expr::if_else(col("p"), ok(Expr::cast(col("k"), Kind::Float)), col("x"))), "c")),
                 ok(Expr::alias(ok(Expr::recode(col("s"), {{Literal::str("a"), Literal::str("b")}},
                                                OptLiteral(Literal::str("z")))), "rc")),
                 ok(Expr::alias(ok(Expr::rolling_by(col("x"), RollingAgg::Mean, col("t"), 60)), "rb")),
                 ok(Expr::alias(ok(Expr::is_in(col("k"), {Literal::int_(1), Literal::int_(2)})), "in"))})));
    // The source here is another whole plan held by shared pointer, so the encoded form nests one
    // plan inside a scan. The join below uses this scan on both sides.
    Plan shared = ok(Plan::make(Plan::Scan{std::nullopt, s, std::nullopt,
                                           ScanSource{ScanSource::Shared{std::make_shared<const Plan>(native), 0}},
                                           std::nullopt}));
    out.push_back(ok(Plan::join(shared, shared, {{"k", "k"}}, JoinKind::Semi)));
    // Deep forms: a long chain of Not in a predicate, and a tall stack of slices.
    Expr deep = col("p");
    // Each pass wraps the whole expression built so far, giving 900 nested Not nodes over p; the
    // count is even, so the predicate still means p.
    for (int i = 0; i < 900; ++i) deep = ok(Expr::not_(std::move(deep)));
    out.push_back(ok(Plan::filter(native, std::move(deep))));
    Plan tall = native;
    // The innermost slice has offset 0 and the outermost 899, so no two layers are alike.
    for (int i = 0; i < 900; ++i) tall = ok(Plan::slice(std::move(tall), uint64_t(i), 1000));
    out.push_back(std::move(tall));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_plan <dir>\n");
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    // Numbers follow the push order in seed_plans(): the select is seed-0 and the tall stack
    // seed-9. Inserting a plan earlier renumbers those after it, and a rerun overwrites files of
    // the same name.
    int n = 0;
    for (const Plan& p : seed_plans()) {
        WireBuf bytes = ok(encode_plan(p));
        // Binary mode keeps newline bytes in the encoded plan from being translated on platforms
        // that do so.
        std::ofstream f(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return 0;
}
