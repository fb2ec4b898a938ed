// Operator enumerations of expressions and plans. Their codes travel unchanged
// from expression nodes into compiled programs, column kernels and the plan
// wire form, so they never change. Kept apart from the expression tree so that
// kernels can name an operator without the whole tree.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik {

enum class ArithOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4 };
enum class CmpOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };
// a op b with the operator read at run time (values of one type).
template <class T>
constexpr bool cmp_holds(CmpOp op, const T& a, const T& b) {
    switch (op) {
        case CmpOp::Eq: return a == b;
        case CmpOp::Ne: return a != b;
        case CmpOp::Lt: return a < b;
        case CmpOp::Le: return a <= b;
        case CmpOp::Gt: return a > b;
        case CmpOp::Ge: return a >= b;
    }
    return false;
}
enum class LogicOp : uint8_t { And = 0, Or = 1 };
enum class MathFn : uint8_t { Log = 0, Log1p = 1, Exp = 2, Sqrt = 3, Sign = 4, Round = 5, Floor = 6, Ceil = 7 };
enum class TemporalPart : uint8_t {
    Month = 0,
    Day = 1,
    Hour = 2,
    Minute = 3,
    Second = 4,
    Weekday = 5,
    Week = 6,
    Quarter = 7,
    OrdinalDay = 8,
};
enum class PairAggFn : uint8_t { Corr = 0 };
enum class RollingAgg : uint8_t { Sum = 0, Mean = 1, Min = 2, Max = 3, Std = 4, Var = 5 };
enum class RankMethod : uint8_t { Average = 0, Min = 1, Max = 2, Dense = 3, Ordinal = 4 };
enum class JoinKind : uint8_t { Inner = 0, Left = 1, Semi = 2, Anti = 3 };
enum class AsofStrategy : uint8_t { Backward = 0, Forward = 1, Nearest = 2 };

// The aggregate of an `Agg` node: a code, and for Quantile its level `q`.
//   AggFn{AggFn::Sum}, AggFn::quantile(0.5), fn.code == AggFn::Mean
struct AggFn {
    enum Code : uint8_t {
        Sum = 0,
        Min = 1,
        Max = 2,
        Mean = 3,
        Count = 4,
        First = 5,
        Last = 6,
        Std = 7,
        Median = 8,
        NUnique = 9,
        Var = 10,
        Quantile = 11,
    };
    Code code = Sum;
    double q = 0.0;  // only meaningful for Quantile

    static AggFn quantile(double level) { return AggFn{Quantile, level}; }
    bool operator==(const AggFn& o) const { return code == o.code && (code != Quantile || q == o.q); }
};

// The row-order window function of a `Window` node with its parameters. Only the
// parameters of the code are meaningful; the builders leave the others zero.
struct WindowFn {
    enum Code : uint8_t {
        CumSum = 0,
        CumMin = 1,
        CumMax = 2,
        Shift = 3,
        Diff = 4,
        RollingMean = 5,
        RollingSum = 6,
        RollingMin = 7,
        RollingMax = 8,
        RollingStd = 9,
        RollingVar = 10,
        EwmMean = 11,
        EwmStd = 12,
        EwmVar = 13,
        Rank = 14,
        RowNumber = 15,
        ForwardFill = 16,
    };
    Code code = CumSum;
    RankMethod method = RankMethod::Average;  // Rank
    bool descending = false;                  // Rank
    int64_t n = 0;                            // Shift
    uint64_t size = 0;                        // Rolling*
    uint64_t min_samples = 0;                 // Rolling*
    double alpha = 0.0;                       // Ewm*

    static constexpr bool is_rolling(Code c) { return c >= RollingMean && c <= RollingVar; }
    static constexpr bool is_ewm(Code c) { return c >= EwmMean && c <= EwmVar; }

    static WindowFn plain(Code c) { return WindowFn{c}; }
    static WindowFn shift(int64_t offset) {
        WindowFn w{Shift};
        w.n = offset;
        return w;
    }
    static WindowFn rolling(Code c, uint64_t size, uint64_t min_samples) {
        WindowFn w{c};
        w.size = size;
        w.min_samples = min_samples;
        return w;
    }
    static WindowFn ewm(Code c, double alpha) {
        WindowFn w{c};
        w.alpha = alpha;
        return w;
    }
    static WindowFn rank(RankMethod m, bool desc) {
        WindowFn w{Rank};
        w.method = m;
        w.descending = desc;
        return w;
    }

    bool operator==(const WindowFn& o) const;
};

// Debug names ("Add", "Eq", "RowNumber", ...): the engine-wide vocabulary.
std::string_view arith_op_name(ArithOp op);
std::string_view cmp_op_name(CmpOp op);
std::string_view logic_op_name(LogicOp op);
std::string_view math_fn_name(MathFn fn);
std::string_view temporal_part_name(TemporalPart part);
std::string_view agg_code_name(AggFn::Code code);
std::string_view pair_agg_fn_name(PairAggFn fn);
std::string_view window_code_name(WindowFn::Code code);
std::string_view rolling_agg_name(RollingAgg agg);
std::string_view rank_method_name(RankMethod method);
std::string_view join_kind_name(JoinKind kind);
std::string_view asof_strategy_name(AsofStrategy strategy);

}  // namespace dravik
