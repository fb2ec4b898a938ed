// Debug names of the operator enumerations.
#include "plan/ops.h"

namespace dravik {

namespace {
// N is deduced from the table, so the bound follows its length. A code past the end gives an empty
// view instead of reading outside the array; an enumerator added without a name would show up that
// way. The views point at string literals and stay valid for the whole run.
template <size_t N>
std::string_view pick(const std::string_view (&names)[N], unsigned code) {
    return code < N ? names[code] : std::string_view{};
}
}  // namespace

// Compares only the parameters that the code uses: shifts by 1 and 2 differ, while two CumSum
// values are equal whatever their `size` holds. A new code with parameters needs its own line
// here, or the last return treats all its values as equal.
bool WindowFn::operator==(const WindowFn& o) const {
    if (code != o.code) return false;
    if (code == Shift) return n == o.n;
    if (is_rolling(code)) return size == o.size && min_samples == o.min_samples;
    // Exact floating-point comparison, so a NaN alpha makes a value unequal even to itself.
    if (is_ewm(code)) return alpha == o.alpha;
    if (code == Rank) return method == o.method && descending == o.descending;
    return true;
}

// Names are found by position, so each table must list them in the order of the enum's codes: Div
// is 3 and picks the fourth entry.
std::string_view arith_op_name(ArithOp op) {
    static constexpr std::string_view names[] = {"Add", "Sub", "Mul", "Div", "Mod"};
    return pick(names, unsigned(op));
}
std::string_view cmp_op_name(CmpOp op) {
    static constexpr std::string_view names[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
    return pick(names, unsigned(op));
}
std::string_view logic_op_name(LogicOp op) {
    static constexpr std::string_view names[] = {"And", "Or"};
    return pick(names, unsigned(op));
}
std::string_view math_fn_name(MathFn fn) {
    static constexpr std::string_view names[] = {"Log", "Log1p", "Exp", "Sqrt", "Sign", "Round", "Floor", "Ceil"};
    return pick(names, unsigned(fn));
}
std::string_view temporal_part_name(TemporalPart part) {
    static constexpr std::string_view names[] = {"Month", "Day",  "Hour",    "Minute",    "Second",
                                                 "Weekday", "Week", "Quarter", "OrdinalDay"};
    return pick(names, unsigned(part));
}
// Takes the code alone, so quantiles of different levels share the name "Quantile".
std::string_view agg_code_name(AggFn::Code code) {
    static constexpr std::string_view names[] = {"Sum",   "Min",  "Max",    "Mean",    "Count", "First",
                                                 "Last",  "Std",  "Median", "NUnique", "Var",   "Quantile"};
    return pick(names, unsigned(code));
}
std::string_view pair_agg_fn_name(PairAggFn fn) {
    static constexpr std::string_view names[] = {"Corr"};
    return pick(names, unsigned(fn));
}
std::string_view window_code_name(WindowFn::Code code) {
    static constexpr std::string_view names[] = {
        "CumSum",     "CumMin",     "CumMax",     "Shift",   "Diff",   "RollingMean", "RollingSum", "RollingMin",
        "RollingMax", "RollingStd", "RollingVar", "EwmMean", "EwmStd", "EwmVar",      "Rank",       "RowNumber",
        "ForwardFill"};
    return pick(names, unsigned(code));
}
// The order differs from AggFn: code 1 is Mean here but Min there, so the two tables cannot stand
// in for each other.
std::string_view rolling_agg_name(RollingAgg agg) {
    static constexpr std::string_view names[] = {"Sum", "Mean", "Min", "Max", "Std", "Var"};
    return pick(names, unsigned(agg));
}
std::string_view rank_method_name(RankMethod method) {
    static constexpr std::string_view names[] = {"Average", "Min", "Max", "Dense", "Ordinal"};
    return pick(names, unsigned(method));
}
std::string_view join_kind_name(JoinKind kind) {
    static constexpr std::string_view names[] = {"Inner", "Left", "Semi", "Anti"};
    return pick(names, unsigned(kind));
}
std::string_view asof_strategy_name(AsofStrategy strategy) {
    static constexpr std::string_view names[] = {"Backward", "Forward", "Nearest"};
    return pick(names, unsigned(strategy));
}

}  // namespace dravik
