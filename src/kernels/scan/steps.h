// Per-lane push steps of the window kernels. Every kernel state takes one
// (value, valid) pair per lane in column order through push(); the integer
// lane walk feeds them leaf by leaf, and the Delta walk members of
// kernels/agg_walk.h call them straight from the bit-unpacking loop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace dravik {

// ---- cumulative scans, shift, difference, forward fill ----

// The state of one integer-laned scan: the output values and validity bytes
// at the column's lane count and the running fields of the operator.
struct ScanState {
    uint64_t pos = 0;
    int64_t acc = 0;
    int64_t prev = 0;
    bool prev_valid = false;
    int64_t last = 0;
    bool seen = false;
    uint64_t offset = 0;
    uint64_t lanes = 0;
    std::vector<int64_t> values;
    std::vector<uint8_t> validity;
    ScanState(uint64_t n, int64_t fill, int64_t start_acc) : acc(start_acc), lanes(n), values(n, fill), validity(n, 0) {}
};

inline int64_t wrapping_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrapping_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }

struct CumSumStep {
    ScanState& s;
    void push(int64_t v, bool valid) {
        if (valid) s.acc = wrapping_add(s.acc, v);
        s.values[s.pos] = s.acc;
        s.validity[s.pos] = valid;
        ++s.pos;
    }
};

// The running minimum (Min) or maximum; a null lane stays null.
template <bool Min>
struct CumExtremeStep {
    ScanState& s;
    void push(int64_t v, bool valid) {
        if (valid) {
            s.acc = (Min ? v < s.acc : v > s.acc) ? v : s.acc;
            s.values[s.pos] = s.acc;
            s.validity[s.pos] = 1;
        }
        ++s.pos;
    }
};
using CumMinStep = CumExtremeStep<true>;
using CumMaxStep = CumExtremeStep<false>;

struct ShiftStep {
    ScanState& s;
    void push(int64_t v, bool valid) {
        if (s.offset < s.lanes - s.pos) {
            s.values[s.pos + s.offset] = v;
            s.validity[s.pos + s.offset] = valid;
        }
        ++s.pos;
    }
};

struct DiffStep {
    ScanState& s;
    void push(int64_t v, bool valid) {
        if (s.pos > 0) {
            s.values[s.pos] = wrapping_sub(v, s.prev);
            s.validity[s.pos] = valid && s.prev_valid;
        }
        s.prev = v;
        s.prev_valid = valid;
        ++s.pos;
    }
};

struct FfillStep {
    ScanState& s;
    void push(int64_t v, bool valid) {
        if (valid) {
            s.last = v;
            s.seen = true;
        }
        s.values[s.pos] = s.last;
        s.validity[s.pos] = s.seen;
        ++s.pos;
    }
};

// ---- rolling windows ----

// Where a row's window starts: a trailing count of rows, or (with `times`)
// the rows whose time lies within `window` before the row's own time.
struct WindowEdge {
    uint64_t size = 0;
    const int64_t* times = nullptr;
    int64_t window = 0;
    // The first row of row i's window, given that of row i - 1; row i itself
    // never leaves (a time window is at least 1).
    uint64_t start(uint64_t i, uint64_t lo) const {
        if (!times) return i + 1 > size ? i + 1 - size : 0;
        const __int128 edge = __int128(times[i]) - window;
        while (lo < i && __int128(times[lo]) <= edge) ++lo;
        return lo;
    }
};

// The lanes of the current window, oldest first, in a ring of fixed size:
// leaving lanes are popped before the new lane is put.
template <class T>
struct LaneRing {
    std::vector<T> v;
    std::vector<uint8_t> ok;
    uint64_t head = 0, tail = 0;
    explicit LaneRing(uint64_t cap) : v(std::max<uint64_t>(cap, 1)), ok(std::max<uint64_t>(cap, 1), 0) {}
    void put(T x, bool valid) {
        v[tail] = x;
        ok[tail] = valid;
        if (++tail == v.size()) tail = 0;
    }
    void pop() {
        if (++head == v.size()) head = 0;
    }
    // f(value, valid) over the n oldest lanes.
    template <class F>
    void each(uint64_t n, F&& f) const {
        uint64_t s = head;
        for (uint64_t k = 0; k < n; ++k) {
            f(v[s], ok[s] != 0);
            if (++s == v.size()) s = 0;
        }
    }
};

// Slots a window of `size` rows needs over `lanes` rows.
inline uint64_t ring_slots(uint64_t size, uint64_t lanes) { return std::min(size, lanes); }

// Sum and mean of Int lanes: the exact sum in 128 bits, the sum output wraps.
struct RollIntSumPush {
    WindowEdge edge;
    uint64_t min_valid;
    LaneRing<int64_t> ring;
    std::vector<int64_t> sums;
    std::vector<double> means;
    std::vector<uint8_t> ok;
    uint64_t i = 0, lo = 0, count = 0;
    __int128 sum = 0;
    RollIntSumPush(WindowEdge e, uint64_t min_valid_, uint64_t cap, uint64_t n)
        : edge(e), min_valid(min_valid_), ring(cap), sums(n, 0), means(n, 0.0), ok(n, 0) {}
    void push(int64_t v, bool valid) {
        for (const uint64_t new_lo = edge.start(i, lo); lo < new_lo; ++lo) {
            if (ring.ok[ring.head]) {
                sum -= ring.v[ring.head];
                --count;
            }
            ring.pop();
        }
        ring.put(v, valid);
        if (valid) {
            sum += v;
            ++count;
        }
        if (count >= min_valid) {
            sums[i] = int64_t(uint64_t(static_cast<unsigned __int128>(sum)));
            means[i] = double(sum) / double(count);
            ok[i] = 1;
        }
        ++i;
    }
};

// Minimum or maximum: a monotone queue of (row, value); a NaN counts for the
// sample count but never enters the queue, so it never decides the value and
// a window of NaNs only is null.
template <class T>
struct RollMinMaxPush {
    WindowEdge edge;
    bool is_min;
    uint64_t min_valid;
    LaneRing<uint8_t> ring;  // validity of the window's lanes
    std::vector<uint64_t> q_row;
    std::vector<T> q_val;
    uint64_t q_head = 0, q_len = 0;
    std::vector<T> out;
    std::vector<uint8_t> ok;
    uint64_t i = 0, lo = 0, count = 0;
    RollMinMaxPush(WindowEdge e, bool is_min_, uint64_t min_valid_, uint64_t cap, uint64_t n)
        : edge(e), is_min(is_min_), min_valid(min_valid_), ring(cap), q_row(cap + 1), q_val(cap + 1), out(n, T{}),
          ok(n, 0) {}
    uint64_t q_slot(uint64_t k) const {
        const uint64_t s = q_head + k;
        return s >= q_row.size() ? s - q_row.size() : s;
    }
    void push(T v, bool valid) {
        for (const uint64_t new_lo = edge.start(i, lo); lo < new_lo; ++lo) {
            count -= ring.ok[ring.head];
            ring.pop();
        }
        while (q_len && q_row[q_head] < lo) {
            if (++q_head == q_row.size()) q_head = 0;
            --q_len;
        }
        ring.put(0, valid);
        if (valid) {
            ++count;
            bool number = true;
            if constexpr (std::is_floating_point_v<T>) number = !std::isnan(v);
            if (number) {
                while (q_len) {
                    const T b = q_val[q_slot(q_len - 1)];
                    if (is_min ? !(v <= b) : !(v >= b)) break;
                    --q_len;
                }
                const uint64_t s = q_slot(q_len);
                q_row[s] = i;
                q_val[s] = v;
                ++q_len;
            }
        }
        if (count >= min_valid && q_len) {
            out[i] = q_val[q_head];
            ok[i] = 1;
        }
        ++i;
    }
};

// Window statistics of Float lanes (and Int lanes taken as floats).
enum class MomentStat : uint8_t { Sum = 0, Mean = 1, Var = 2, Std = 3 };

// Sum, mean and variance: NaN and the two infinities are counted apart; the
// finite values keep a compensated sum and a running mean with squared
// deviations, both recomputed from the window once as many rows have left it
// as it held at the last recompute, or when the spread collapses.
struct RollMomentsPush {
    WindowEdge edge;
    MomentStat stat;
    uint64_t min_valid;
    LaneRing<double> ring;
    std::vector<double> out;
    std::vector<uint8_t> ok;
    uint64_t i = 0, lo = 0, count = 0, nan = 0, pinf = 0, ninf = 0, fin = 0;
    double s = 0.0, c = 0.0, mean = 0.0, m2 = 0.0;
    uint64_t removed = 0, budget = 1;
    RollMomentsPush(WindowEdge e, MomentStat st, uint64_t min_valid_, uint64_t cap, uint64_t n)
        : edge(e), stat(st), min_valid(min_valid_), ring(cap), out(n, 0.0), ok(n, 0) {}

    void add_sum(double x) {
        const double t = s + x;
        c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    }
    // Counts a non-finite value apart; true for a finite one.
    bool classify(double x, int64_t d) {
        if (std::isnan(x))
            nan += d;
        else if (x == INFINITY)
            pinf += d;
        else if (x == -INFINITY)
            ninf += d;
        else
            return true;
        return false;
    }
    void recompute(uint64_t window_lanes) {
        s = c = 0.0;
        fin = 0;
        ring.each(window_lanes, [&](double x, bool valid) {
            if (valid && std::isfinite(x)) {
                add_sum(x);
                ++fin;
            }
        });
        mean = fin ? (s + c) / double(fin) : 0.0;
        m2 = 0.0;
        ring.each(window_lanes, [&](double x, bool valid) {
            if (valid && std::isfinite(x)) {
                const double d = x - mean;
                m2 += d * d;
            }
        });
        removed = 0;
        budget = std::max<uint64_t>(window_lanes, 1);
    }
    // Int lanes are taken as their nearest floats.
    void push(int64_t x, bool valid) { push(double(x), valid); }
    void push(double x, bool valid) {
        bool left = false, collapsed = false;
        for (const uint64_t new_lo = edge.start(i, lo); lo < new_lo; ++lo) {
            const double y = ring.v[ring.head];
            const bool y_valid = ring.ok[ring.head] != 0;
            ring.pop();
            if (!y_valid) continue;
            --count;
            if (!classify(y, -1)) continue;
            left = true;
            ++removed;
            add_sum(-y);
            if (--fin == 0) {
                mean = m2 = 0.0;
            } else {
                const double d = y - mean, before = m2;
                mean -= d / double(fin);
                m2 -= d * (y - mean);
                // Most of the spread left with y: what remains is rounding
                // residue of the larger sum, so rebuild from the window.
                if (m2 < before * 1e-6) collapsed = true;
            }
        }
        ring.put(x, valid);
        if (valid) {
            ++count;
            if (classify(x, 1)) {
                add_sum(x);
                ++fin;
                const double d = x - mean;
                mean += d / double(fin);
                m2 += d * (x - mean);
            }
        }
        if (left && (collapsed || removed >= budget)) recompute(i + 1 - lo);
        if (count >= min_valid) {
            const bool poisoned = nan || (pinf && ninf);
            double v;
            if (stat == MomentStat::Sum || stat == MomentStat::Mean) {
                v = poisoned ? NAN : pinf ? INFINITY : ninf ? -INFINITY : s + c;
                if (stat == MomentStat::Mean && !(poisoned || pinf || ninf)) v = v / double(count);
            } else {
                if (nan || pinf || ninf) {
                    v = NAN;
                } else {
                    v = m2 / double(count - 1);
                    if (v < 0.0) v = 0.0;
                }
                if (stat == MomentStat::Std) v = std::sqrt(v);
            }
            out[i] = v;
            ok[i] = 1;
        }
        ++i;
    }
};

// Exponentially weighted mean, variance and standard deviation.
struct EwmPush {
    uint8_t stat;  // 0 mean, 1 std, 2 var
    double d, d2;
    double w = 0.0, s = 0.0, q = 0.0, v2 = 0.0;
    std::vector<double> out;
    std::vector<uint8_t> ok;
    uint64_t i = 0;
    EwmPush(uint8_t st, double alpha, uint64_t n) : stat(st), d(1.0 - alpha), d2(d * d), out(n, 0.0), ok(n, 0) {}
    void push(int64_t x, bool valid) { push(double(x), valid); }
    void push(double x, bool valid) {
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
        if (valid) {
            w = w + 1.0;
            s = x + s;
            q = x * x + q;
            v2 = v2 + 1.0;
        }
        if (stat == 0) {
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
                out[i] = stat == 1 ? std::sqrt(v) : v;
                ok[i] = valid;
            }
        }
        ++i;
    }
};

// The state a Delta walk member hands each decoded lane to: `running` and
// `min_delta` drive the walk, the lane goes to the kernel state's push as a
// valid lane (as a float for the kernels that take floats).
template <class K>
struct DeltaPushState {
    int64_t& running;
    const int64_t& min_delta;
    K& k;
    void step(int64_t v) { k.push(v, true); }
};
template <class K>
struct DeltaFloatPushState {
    int64_t& running;
    const int64_t& min_delta;
    K& k;
    void step(int64_t v) { k.push(double(v), true); }
};

}  // namespace dravik
