// Whole-column window kernels. Inputs are materialised once as lane values
// and validity bytes; every kernel makes one pass in row order and hands two
// buffers of the column's lane count to the builder of its output kind.
#include "kernels/scan/scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/sortcodes.h"
#include "kernels/math.h"
#include "pipeline/mod/ctx.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

bool int_laned(Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; }

CellRef build_int(Kind kind, const std::vector<int64_t>& v, const std::vector<uint8_t>& ok) {
    IntBuilder b = int_builder_new(kind);
    int_builder_extend(b, v, ok);
    return int_builder_finish(std::move(b));
}

CellRef build_float(const std::vector<double>& v, const std::vector<uint8_t>& ok) {
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, v, ok);
    return float_builder_finish(std::move(b));
}

CellRef build_bool(const std::vector<uint8_t>& v, const std::vector<uint8_t>& ok) {
    BoolBuilder b = bool_builder_new();
    bool_builder_extend(b, v, ok);
    return bool_builder_finish(std::move(b));
}

uint64_t wrap_add(int64_t a, int64_t b) { return uint64_t(a) + uint64_t(b); }

// ---- cumulative scans over integer lanes (Int, Bool as 0/1) ----

CellRef int_cum(WindowFn::Code code, const Lanes<int64_t>& in) {
    const uint64_t n = in.values.size();
    std::vector<int64_t> out(n, 0);
    std::vector<uint8_t> ok(n, 0);
    int64_t acc = code == WindowFn::CumSum   ? 0
                  : code == WindowFn::CumMin ? std::numeric_limits<int64_t>::max()
                                             : std::numeric_limits<int64_t>::min();
    for (uint64_t i = 0; i < n; ++i) {
        const bool valid = in.validity[i] != 0;
        if (code == WindowFn::CumSum) {
            if (valid) acc = int64_t(wrap_add(acc, in.values[i]));
            out[i] = acc;
            ok[i] = valid;
        } else if (valid) {
            acc = code == WindowFn::CumMin ? std::min(acc, in.values[i]) : std::max(acc, in.values[i]);
            out[i] = acc;
            ok[i] = 1;
        }
    }
    return build_int(Kind::Int, out, ok);
}

CellRef float_cum(WindowFn::Code code, const Lanes<double>& in) {
    const uint64_t n = in.values.size();
    std::vector<double> out(n, 0.0);
    std::vector<uint8_t> ok(n, 0);
    if (code == WindowFn::CumSum) {
        double sum = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            sum += in.validity[i] ? in.values[i] : 0.0;
            out[i] = sum;
            ok[i] = in.validity[i];
        }
    } else {
        // A NaN counts as seen but never decides the extreme; a prefix of
        // NaNs only is null.
        const bool is_min = code == WindowFn::CumMin;
        double acc = is_min ? INFINITY : -INFINITY;
        bool have = false;
        for (uint64_t i = 0; i < n; ++i) {
            if (!in.validity[i]) continue;
            const double v = in.values[i];
            if (!std::isnan(v)) {
                acc = is_min ? std::min(acc, v) : std::max(acc, v);
                have = true;
            }
            out[i] = acc;
            ok[i] = have;
        }
    }
    return build_float(out, ok);
}

template <class T>
void shift_lanes(const Lanes<T>& in, uint64_t k, std::vector<T>& out, std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    for (uint64_t i = k; i < n; ++i) {
        out[i] = in.values[i - k];
        ok[i] = in.validity[i - k];
    }
}

template <class T>
void ffill_lanes(const Lanes<T>& in, std::vector<T>& out, std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    T last{};
    bool seen = false;
    for (uint64_t i = 0; i < n; ++i) {
        if (in.validity[i]) {
            last = in.values[i];
            seen = true;
        }
        out[i] = last;
        ok[i] = seen;
    }
}

template <class T>
void diff_lanes(const Lanes<T>& in, std::vector<T>& out, std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    for (uint64_t i = 1; i < n; ++i) {
        if constexpr (std::is_same_v<T, int64_t>)
            out[i] = int64_t(uint64_t(in.values[i]) - uint64_t(in.values[i - 1]));
        else
            out[i] = in.values[i] - in.values[i - 1];
        ok[i] = in.validity[i] && in.validity[i - 1];
    }
}

// Shift and forward fill keep the input kind.
KernelResult<CellRef> move_lanes(WindowFn::Code code, uint64_t k, const Cell* c) {
    const Kind kind = c->kind_enum();
    std::vector<uint8_t> ok;
    auto apply = [&](const auto& in, auto& out) {
        if (code == WindowFn::Shift)
            shift_lanes(in, k, out, ok);
        else
            ffill_lanes(in, out, ok);
    };
    if (int_laned(kind)) {
        std::vector<int64_t> out;
        apply(vector_into_int(c), out);
        return build_int(kind, out, ok);
    }
    if (kind == Kind::Float) {
        std::vector<double> out;
        apply(vector_into_float(c), out);
        return build_float(out, ok);
    }
    if (kind == Kind::Bool) {
        std::vector<uint8_t> out;
        apply(vector_into_bool(c), out);
        return build_bool(out, ok);
    }
    if (kind == Kind::Str) {
        const Lanes<std::string> in = vector_into_str(c);
        const uint64_t n = in.values.size();
        StrBuilder b = str_builder_new();
        if (code == WindowFn::Shift) {
            for (uint64_t i = 0; i < n; ++i) {
                if (i >= k && in.validity[i - k])
                    str_builder_push(b, in.values[i - k]);
                else
                    str_builder_push_null(b);
            }
        } else {
            std::optional<uint64_t> last;
            for (uint64_t i = 0; i < n; ++i) {
                if (in.validity[i]) last = i;
                if (last)
                    str_builder_push(b, in.values[*last]);
                else
                    str_builder_push_null(b);
            }
        }
        return str_builder_finish(std::move(b));
    }
    return fail(KernelError::type());
}

// ---- rolling windows ----

// Which rows a row's window starts at: a trailing count or a time span.
struct FixedStart {
    uint64_t size;
    uint64_t operator()(uint64_t i, uint64_t) const { return i + 1 > size ? i + 1 - size : 0; }
};
struct TimeStart {
    const std::vector<int64_t>* times;
    int64_t window;
    // Advances lo past rows whose time is at or before t(i) - window.
    uint64_t operator()(uint64_t i, uint64_t lo) const {
        const __int128 edge = __int128((*times)[i]) - window;
        while (lo <= i && __int128((*times)[lo]) <= edge) ++lo;
        return lo;
    }
};

// A monotone queue of row indexes over a ring of fixed capacity.
struct MonoQueue {
    std::vector<uint64_t> ring;
    uint64_t head = 0, len = 0;
    explicit MonoQueue(uint64_t cap) : ring(std::max<uint64_t>(cap, 1)) {}
    uint64_t at(uint64_t k) const { return ring[(head + k) % ring.size()]; }
    uint64_t front() const { return ring[head]; }
    uint64_t back() const { return at(len - 1); }
    void pop_front() {
        head = (head + 1) % ring.size();
        --len;
    }
    void pop_back() { --len; }
    void push_back(uint64_t v) {
        if (len == ring.size()) stop_assert("len < ring.size()");
        ring[(head + len) % ring.size()] = v;
        ++len;
    }
};

// Minimum or maximum: a NaN counts for the sample count but never enters the
// queue, so it never decides the value; a window of NaNs only is null.
template <class T, class Start>
void roll_minmax(const Lanes<T>& in, bool is_min, uint64_t min_valid, uint64_t cap, Start start, std::vector<T>& out,
                 std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    MonoQueue q(std::min<uint64_t>(cap, n) + 1);
    uint64_t lo = 0, count = 0;
    auto beats = [&](T a, T b) { return is_min ? a <= b : a >= b; };  // a evicts b
    for (uint64_t i = 0; i < n; ++i) {
        if (in.validity[i]) {
            ++count;
            const T v = in.values[i];
            bool number = true;
            if constexpr (std::is_floating_point_v<T>) number = !std::isnan(v);
            if (number) {
                while (q.len && beats(v, in.values[q.back()])) q.pop_back();
                q.push_back(i);
            }
        }
        const uint64_t new_lo = start(i, lo);
        for (; lo < new_lo; ++lo) count -= in.validity[lo];
        while (q.len && q.front() < lo) q.pop_front();
        if (count >= min_valid && q.len) {
            out[i] = in.values[q.front()];
            ok[i] = 1;
        }
    }
}

// Sum, mean and variance over Float lanes. NaN and the two infinities are
// counted apart; the finite values keep a compensated sum and a running
// mean with squared deviations, both recomputed from the window once as
// many rows have left it as it held at the last recompute.
template <class Start>
void roll_moments(const Lanes<double>& in, RollingAgg agg, uint64_t min_valid, Start start, std::vector<double>& out,
                  std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, 0.0);
    ok.assign(n, 0);
    uint64_t lo = 0, count = 0, nan = 0, pinf = 0, ninf = 0, fin = 0;
    double s = 0.0, c = 0.0, mean = 0.0, m2 = 0.0;
    uint64_t removed = 0, budget = 1;
    bool collapsed = false;
    auto add_sum = [&](double x) {
        const double t = s + x;
        c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    };
    auto classify = [&](double x, int64_t d) {
        if (std::isnan(x))
            nan += d;
        else if (x == INFINITY)
            pinf += d;
        else if (x == -INFINITY)
            ninf += d;
        else
            return true;
        return false;
    };
    auto recompute = [&](uint64_t first, uint64_t last) {
        s = c = 0.0;
        fin = 0;
        for (uint64_t j = first; j <= last; ++j)
            if (in.validity[j] && std::isfinite(in.values[j])) {
                add_sum(in.values[j]);
                ++fin;
            }
        mean = fin ? (s + c) / double(fin) : 0.0;
        m2 = 0.0;
        for (uint64_t j = first; j <= last; ++j)
            if (in.validity[j] && std::isfinite(in.values[j])) {
                const double d = in.values[j] - mean;
                m2 += d * d;
            }
        removed = 0;
        budget = std::max<uint64_t>(last + 1 - first, 1);
    };
    for (uint64_t i = 0; i < n; ++i) {
        if (in.validity[i]) {
            ++count;
            const double x = in.values[i];
            if (classify(x, 1)) {
                add_sum(x);
                ++fin;
                const double d = x - mean;
                mean += d / double(fin);
                m2 += d * (x - mean);
            }
        }
        const uint64_t new_lo = start(i, lo);
        bool left = false;
        for (; lo < new_lo; ++lo) {
            if (!in.validity[lo]) continue;
            --count;
            const double x = in.values[lo];
            if (!classify(x, -1)) continue;
            left = true;
            ++removed;
            add_sum(-x);
            if (--fin == 0) {
                mean = m2 = 0.0;
            } else {
                const double d = x - mean, before = m2;
                mean -= d / double(fin);
                m2 -= d * (x - mean);
                // Most of the spread left with x: what remains is rounding
                // residue of the larger sum, so rebuild from the window.
                if (m2 < before * 1e-6) collapsed = true;
            }
        }
        if (left && (collapsed || removed >= budget)) recompute(lo, i);
        collapsed = false;
        if (count < min_valid) continue;
        const bool poisoned = nan || (pinf && ninf);
        double v;
        if (agg == RollingAgg::Sum || agg == RollingAgg::Mean) {
            v = poisoned ? NAN : pinf ? INFINITY : ninf ? -INFINITY : s + c;
            if (agg == RollingAgg::Mean) v = poisoned || pinf || ninf ? v : v / double(count);
        } else {
            if (nan || pinf || ninf) {
                v = NAN;
            } else {
                v = m2 / double(count - 1);
                if (v < 0.0) v = 0.0;
            }
            if (agg == RollingAgg::Std) v = std::sqrt(v);
        }
        out[i] = v;
        ok[i] = 1;
    }
}

// Sum and mean over Int lanes: the sum wraps, the mean divides the exact sum.
template <class Start>
void roll_int_sum(const Lanes<int64_t>& in, uint64_t min_valid, Start start, std::vector<int64_t>& sums,
                  std::vector<double>& means, std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    sums.assign(n, 0);
    means.assign(n, 0.0);
    ok.assign(n, 0);
    __int128 sum = 0;
    uint64_t lo = 0, count = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (in.validity[i]) {
            sum += in.values[i];
            ++count;
        }
        const uint64_t new_lo = start(i, lo);
        for (; lo < new_lo; ++lo)
            if (in.validity[lo]) {
                sum -= in.values[lo];
                --count;
            }
        if (count >= min_valid) {
            sums[i] = int64_t(uint64_t(static_cast<unsigned __int128>(sum)));
            means[i] = double(sum) / double(count);
            ok[i] = 1;
        }
    }
}

Lanes<double> ints_as_floats(Lanes<int64_t>&& in) {
    Lanes<double> out;
    out.values.resize(in.values.size());
    for (size_t i = 0; i < in.values.size(); ++i) out.values[i] = double(in.values[i]);
    out.validity = std::move(in.validity);
    return out;
}

template <class Start>
KernelResult<CellRef> rolling_any(const Cell* c, RollingAgg agg, uint64_t min_samples, uint64_t cap, Start start) {
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    const bool var = agg == RollingAgg::Var || agg == RollingAgg::Std;
    const uint64_t min_valid = std::max<uint64_t>(min_samples, var ? 2 : 1);
    std::vector<uint8_t> ok;
    if (agg == RollingAgg::Min || agg == RollingAgg::Max) {
        if (kind == Kind::Int) {
            std::vector<int64_t> out;
            roll_minmax(vector_into_int(c), agg == RollingAgg::Min, min_valid, cap, start, out, ok);
            return build_int(Kind::Int, out, ok);
        }
        std::vector<double> out;
        roll_minmax(vector_into_float(c), agg == RollingAgg::Min, min_valid, cap, start, out, ok);
        return build_float(out, ok);
    }
    if (kind == Kind::Int && !var) {
        std::vector<int64_t> sums;
        std::vector<double> means;
        roll_int_sum(vector_into_int(c), min_valid, start, sums, means, ok);
        return agg == RollingAgg::Sum ? build_int(Kind::Int, sums, ok) : build_float(means, ok);
    }
    const Lanes<double> in = kind == Kind::Int ? ints_as_floats(vector_into_int(c)) : vector_into_float(c);
    std::vector<double> out;
    roll_moments(in, agg, min_valid, start, out, ok);
    return build_float(out, ok);
}

// ---- rank ----

int64_t float_order_key(double v) {
    const int64_t x = std::bit_cast<int64_t>(v);
    return x ^ int64_t(uint64_t(x >> 63) >> 1);
}

}  // namespace

namespace {

// Ranks of the valid rows listed in rank order; `same(a, b)` tells neighbours
// of one tie group apart.
template <class Same>
CellRef write_ranks(uint64_t n, const std::vector<uint64_t>& rows, RankMethod method, Same same) {
    std::vector<int64_t> ints(n, 0);
    std::vector<double> avg(method == RankMethod::Average ? n : 0, 0.0);
    std::vector<uint8_t> ok(n, 0);
    uint64_t g = 0;
    for (uint64_t s = 0; s < rows.size(); ++g) {
        uint64_t e = s + 1;
        while (e < rows.size() && same(rows[e], rows[s])) ++e;
        for (uint64_t p = s; p < e; ++p) {
            const uint64_t r = rows[p];
            ok[r] = 1;
            switch (method) {
                case RankMethod::Average: avg[r] = double(s + 1 + e) * 0.5; break;
                case RankMethod::Min: ints[r] = int64_t(s + 1); break;
                case RankMethod::Max: ints[r] = int64_t(e); break;
                case RankMethod::Dense: ints[r] = int64_t(g + 1); break;
                case RankMethod::Ordinal: ints[r] = int64_t(p + 1); break;
            }
        }
        s = e;
    }
    if (method == RankMethod::Average) return build_float(avg, ok);
    return build_int(Kind::Int, ints, ok);
}

}  // namespace

KernelResult<CellRef> rank_kernel(const CellRef& column, RankMethod method, bool descending, bool packed_codes) {
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    const uint64_t n = c->lanes;
    if (kind == Kind::Int && packed_codes) {
        const SortCodeKey key{&column, uint8_t(descending)};
        if (std::optional<SortCodes> codes = build_sort_codes(std::span<const SortCodeKey>(&key, 1), n)) {
            QueryCtx clear;
            RadixOrder order = DV_TRY(radix_sort_codes(codes->codes, codes->bits, clear));
            const std::vector<uint8_t> valid = vector_into_int(c).validity;
            std::vector<uint64_t>& rows = order.order;
            rows.erase(std::remove_if(rows.begin(), rows.end(), [&](uint64_t r) { return !valid[r]; }), rows.end());
            const std::vector<uint64_t>& k = codes->codes;
            return write_ranks(n, rows, method, [&](uint64_t a, uint64_t b) { return k[a] == k[b]; });
        }
    }
    std::vector<int64_t> keys;
    std::vector<uint8_t> valid;
    if (kind == Kind::Int) {
        Lanes<int64_t> in = vector_into_int(c);
        keys = std::move(in.values);
        valid = std::move(in.validity);
    } else {
        Lanes<double> in = vector_into_float(c);
        keys.resize(in.values.size());
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = float_order_key(in.values[i]);
        valid = std::move(in.validity);
    }
    std::vector<uint64_t> rows;
    rows.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
        if (valid[i]) rows.push_back(i);
    if (descending)
        std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) { return keys[a] > keys[b]; });
    else
        std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) { return keys[a] < keys[b]; });
    return write_ranks(n, rows, method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; });
}

KernelResult<CellRef> row_number_kernel(const CellRef& column) {
    const uint64_t n = column->lanes;
    std::vector<int64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = int64_t(i + 1);
    return build_int(Kind::Int, v, std::vector<uint8_t>(n, 1));
}

KernelResult<CellRef> rolling_kernel(const CellRef& column, RollingAgg agg, uint64_t size, uint64_t min_samples) {
    if (size == 0) return fail(KernelError::type());
    return rolling_any(column.get(), agg, min_samples, size, FixedStart{size});
}

KernelResult<CellRef> ewm_kernel(const CellRef& column, EwmStat stat, double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) return fail(KernelError::type());
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    const Lanes<double> in = kind == Kind::Int ? ints_as_floats(vector_into_int(c)) : vector_into_float(c);
    const uint64_t n = in.values.size();
    std::vector<double> out(n, 0.0);
    std::vector<uint8_t> ok(n, 0);
    const double d = 1.0 - alpha, d2 = d * d;
    double w = 0.0, s = 0.0, q = 0.0, v2 = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        if (d == 0.0) {
            // Every earlier weight is 0: reset rather than multiply, so an
            // earlier infinity or NaN cannot leak in as 0 * inf.
            w = s = q = v2 = 0.0;
        } else {
            w = d * w;
            s = d * s;
            q = d * q;
            v2 = d2 * v2;
        }
        const bool valid = in.validity[i] != 0;
        if (valid) {
            const double x = in.values[i];
            w = w + 1.0;
            s = x + s;
            q = x * x + q;
            v2 = v2 + 1.0;
        }
        if (stat == EwmStat::Mean) {
            if (w > 0.0) {
                out[i] = s / w;
                ok[i] = valid;
            }
        } else {
            const double den = w * w - v2;
            if (den > 0.0) {
                const double m = s / w;
                double v = (w * (w * (q / w - m * m))) / den;
                if (v < 0.0) v = 0.0;
                out[i] = stat == EwmStat::Std ? std::sqrt(v) : v;
                ok[i] = valid;
            }
        }
    }
    return build_float(out, ok);
}

bool column_is_sorted(const CellRef& column) {
    const Lanes<int64_t> t = vector_into_int(column.get());
    for (size_t i = 0; i < t.values.size(); ++i) {
        if (!t.validity[i]) return false;
        if (i && t.values[i] < t.values[i - 1]) return false;
    }
    return true;
}

KernelResult<CellRef> rolling_by_kernel(const CellRef& values, const CellRef& time, int64_t window_ns, RollingAgg agg) {
    if (window_ns < 1) return fail(KernelError::type());
    if (time->kind_enum() != Kind::Timestamp) return fail(KernelError::type());
    if (values->lanes != time->lanes) return fail(KernelError::type());
    if (!column_is_sorted(time)) return fail(KernelError::shape());
    const std::vector<int64_t> times = vector_into_int(time.get()).values;
    return rolling_any(values.get(), agg, 1, times.size(), TimeStart{&times, window_ns});
}

KernelResult<CellRef> scan_kernel(const WindowFn& fn, const CellRef& column) {
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    switch (fn.code) {
        case WindowFn::CumSum:
        case WindowFn::CumMin:
        case WindowFn::CumMax:
            if (kind == Kind::Int) return int_cum(fn.code, vector_into_int(c));
            if (kind == Kind::Float) return float_cum(fn.code, vector_into_float(c));
            if (kind == Kind::Bool) {
                const Lanes<uint8_t> b = vector_into_bool(c);
                Lanes<int64_t> as_int{std::vector<int64_t>(b.values.begin(), b.values.end()), b.validity};
                return int_cum(fn.code, as_int);
            }
            return fail(KernelError::type());
        case WindowFn::Shift:
            if (fn.n < 0) return fail(KernelError::type());
            return move_lanes(fn.code, uint64_t(fn.n), c);
        case WindowFn::ForwardFill: return move_lanes(fn.code, 0, c);
        case WindowFn::Diff: {
            std::vector<uint8_t> ok;
            if (kind == Kind::Int) {
                std::vector<int64_t> out;
                diff_lanes(vector_into_int(c), out, ok);
                return build_int(Kind::Int, out, ok);
            }
            if (kind == Kind::Float) {
                std::vector<double> out;
                diff_lanes(vector_into_float(c), out, ok);
                return build_float(out, ok);
            }
            return fail(KernelError::type());
        }
        case WindowFn::RollingMean: return rolling_kernel(column, RollingAgg::Mean, fn.size, fn.min_samples);
        case WindowFn::RollingSum: return rolling_kernel(column, RollingAgg::Sum, fn.size, fn.min_samples);
        case WindowFn::RollingMin: return rolling_kernel(column, RollingAgg::Min, fn.size, fn.min_samples);
        case WindowFn::RollingMax: return rolling_kernel(column, RollingAgg::Max, fn.size, fn.min_samples);
        case WindowFn::RollingStd: return rolling_kernel(column, RollingAgg::Std, fn.size, fn.min_samples);
        case WindowFn::RollingVar: return rolling_kernel(column, RollingAgg::Var, fn.size, fn.min_samples);
        case WindowFn::EwmMean: return ewm_kernel(column, EwmStat::Mean, fn.alpha);
        case WindowFn::EwmStd: return ewm_kernel(column, EwmStat::Std, fn.alpha);
        case WindowFn::EwmVar: return ewm_kernel(column, EwmStat::Var, fn.alpha);
        case WindowFn::Rank: return rank_kernel(column, fn.method, fn.descending);
        case WindowFn::RowNumber: return row_number_kernel(column);
    }
    stop_unreachable("every window function has its kernel");
}

}  // namespace dravik
