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
    // The slot of the k-th oldest lane.
    uint64_t slot(uint64_t k) const {
        const uint64_t s = head + k;
        return s >= v.size() ? s - v.size() : s;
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
    // The next lane starts a new series: the window forgets every earlier lane.
    void restart() {
        ring.head = ring.tail = 0;
        lo = i;
        count = 0;
        sum = 0;
    }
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
    void restart() {
        ring.head = ring.tail = 0;
        q_head = q_len = 0;
        lo = i;
        count = 0;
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

// The finite values of a stretch of lanes: their count, their sum with its
// compensation, their mean as its distance from `pivot` (one of the
// stretch's values) and their mean squared deviation from it, `spread`, or
// its root where the square leaves the range of doubles (`rooted`). The
// mean's digits do not depend on the values' distance from zero, and the
// spread overflows only where the values are beyond range apart.
struct WindowMoments {
    uint64_t n = 0;
    double s = 0.0, c = 0.0, pivot = 0.0, mean = 0.0, spread = 0.0;
    uint64_t rooted = 0;  // a full word: the struct is copied whole
    static WindowMoments of(double x) { return {1, x, 0.0, x, 0.0, 0.0, 0}; }
    double rms() const { return rooted ? spread : std::sqrt(spread); }
    double mean_square() const { return rooted ? spread * spread : spread; }
};

// sqrt(fa x^2 + fb y^2 + fab z^2) of non-negative terms and weights at most
// 1, scaled where the squares would leave the range of doubles.
inline double weighted_root(double fa, double x, double fb, double y, double fab, double z) {
    const double m = std::max(x, std::max(y, z));
    if (m == 0.0 || !std::isfinite(m)) return m;
    x /= m, y /= m, z /= m;
    return m * std::sqrt(fa * x * x + fb * y * y + fab * z * z);
}

// The moments of two disjoint stretches taken together (with `Spread`
// false only their count and sum). Nothing is ever taken out again, so a
// stretch's moments depend on its own values alone: an overflow or a
// cancellation ends with the stretch that caused it.
template <bool Spread>
[[gnu::always_inline]] inline WindowMoments merge_window_moments(const WindowMoments& a, const WindowMoments& b) {
    if (a.n == 0) return b;
    if (b.n == 0) return a;
    WindowMoments out;
    out.n = a.n + b.n;
    out.s = a.s + b.s;
    if (std::isfinite(out.s))
        out.c = a.c + b.c + (std::fabs(a.s) >= std::fabs(b.s) ? (a.s - out.s) + b.s : (b.s - out.s) + a.s);
    if constexpr (!Spread) return out;
    const double inv = 1.0 / double(out.n);
    const double fa = double(a.n) * inv, fb = double(b.n) * inv;
    // b's mean less a's: near pivots cancel exactly.
    const double d = (b.pivot - a.pivot) + (b.mean - a.mean);
    if (!std::isfinite(d)) {
        // Means beyond the range of doubles apart: the spread is infinite.
        out.pivot = (a.pivot + a.mean) * fa + (b.pivot + b.mean) * fb;
        out.spread = INFINITY;
        return out;
    }
    if (a.n >= b.n) {
        out.pivot = a.pivot;
        out.mean = a.mean + d * fb;
    } else {
        out.pivot = b.pivot;
        out.mean = b.mean - d * fa;
    }
    if (!a.rooted && !b.rooted && std::fabs(d) < 0x1p500) {
        out.spread = fa * a.spread + fb * b.spread + (d * fa) * (d * fb);
        if (out.spread < 0x1p1000) return out;
    }
    out.spread = weighted_root(fa, a.rms(), fb, b.rms(), fa * fb, std::fabs(d));
    out.rooted = 1;
    return out;
}

// Window statistics of Float lanes (and Int lanes taken as floats).
enum class MomentStat : uint8_t { Sum = 0, Mean = 1, Var = 2, Std = 3 };

// Sum, mean and variance over a sliding window. NaN and the two infinities
// are counted apart; the finite values are kept in two stacks: the lanes that
// entered since the last turn fold into one running `back`, and at a turn the
// window's older lanes get `front`, the moments of each lane through to the
// turn, built newest first. A row's moments are front(lo) merged with back,
// so a lane that left the window takes no part in any later row, and each
// lane is folded into a front once: constant work per lane amortised.
template <bool Spread>
struct RollMomentsPushOf {
    WindowEdge edge;
    MomentStat stat;
    uint64_t min_valid;
    LaneRing<double> ring;
    std::vector<WindowMoments> front;  // front[r - front_lo]: rows r .. front_end - 1
    uint64_t front_lo = 0, front_end = 0;
    WindowMoments back;  // rows front_end .. i
    std::vector<double> out;
    std::vector<uint8_t> ok;
    uint64_t i = 0, lo = 0, count = 0, nan = 0, pinf = 0, ninf = 0;
    RollMomentsPushOf(WindowEdge e, MomentStat st, uint64_t min_valid_, uint64_t cap, uint64_t n)
        : edge(e), stat(st), min_valid(min_valid_), ring(cap), out(n, 0.0), ok(n, 0) {}
    void restart() {
        ring.head = ring.tail = 0;
        front.clear();
        front_lo = front_end = lo = i;
        back = {};
        count = nan = pinf = ninf = 0;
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
    // The window's rows lo .. i - 1 become the front; back starts empty.
    void turn() {
        const uint64_t m = i - lo;
        front.resize(m);
        WindowMoments acc;
        for (uint64_t k = m; k-- > 0;) {
            const uint64_t slot = ring.slot(k);
            const double x = ring.v[slot];
            if (ring.ok[slot] && std::isfinite(x)) acc = merge_window_moments<Spread>(WindowMoments::of(x), acc);
            front[k] = acc;
        }
        front_lo = lo;
        front_end = i;
        back = {};
    }
    // Int lanes are taken as their nearest floats.
    void push(int64_t x, bool valid) { push(double(x), valid); }
    void push(double x, bool valid) {
        for (const uint64_t new_lo = edge.start(i, lo); lo < new_lo; ++lo) {
            const double y = ring.v[ring.head];
            const bool y_valid = ring.ok[ring.head] != 0;
            ring.pop();
            if (!y_valid) continue;
            --count;
            classify(y, -1);
        }
        // A lane of back has left: the window's older lanes become the front.
        if (lo > front_end) turn();
        ring.put(x, valid);
        if (valid) {
            ++count;
            if (classify(x, 1)) back = merge_window_moments<Spread>(back, WindowMoments::of(x));
        }
        if (count >= min_valid) {
            const WindowMoments w = lo < front_end ? merge_window_moments<Spread>(front[lo - front_lo], back) : back;
            const bool poisoned = nan || (pinf && ninf);
            double v;
            if (stat == MomentStat::Sum || stat == MomentStat::Mean) {
                v = poisoned ? NAN : pinf ? INFINITY : ninf ? -INFINITY : w.s + w.c;
                if (stat == MomentStat::Mean && !(poisoned || pinf || ninf)) v = v / double(count);
            } else {
                v = nan || pinf || ninf ? NAN : w.mean_square() * (double(count) / double(count - 1));
                if (stat == MomentStat::Std) v = std::sqrt(v);
            }
            out[i] = v;
            ok[i] = 1;
        }
        ++i;
    }
};

// Sum and mean need no spread; the variance and the Int lanes' walk do.
using RollMomentsPush = RollMomentsPushOf<true>;
using RollSumPush = RollMomentsPushOf<false>;

// Exponentially weighted mean, variance and standard deviation. The variance
// keeps the weighted sum of squared deviations `dev` by a weighted running
// update, and the mean as its distance `gap` from the latest valid value,
// so that no digit of the spread is lost to the values' distance from zero.
struct EwmPush {
    uint8_t stat;  // 0 mean, 1 std, 2 var
    double d, d2;
    double w = 0.0, s = 0.0, v2 = 0.0, last = 0.0, gap = 0.0, dev = 0.0;
    std::vector<double> out;
    std::vector<uint8_t> ok;
    uint64_t i = 0;
    EwmPush(uint8_t st, double alpha, uint64_t n) : stat(st), d(1.0 - alpha), d2(d * d), out(n, 0.0), ok(n, 0) {}
    void restart() { w = s = v2 = last = gap = dev = 0.0; }
    void push(int64_t x, bool valid) { push(double(x), valid); }
    void push(double x, bool valid) {
        if (d == 0.0) {
            // Every earlier weight is 0: reset rather than multiply, so an
            // earlier infinity or NaN cannot leak in as 0 * inf.
            w = s = v2 = gap = dev = 0.0;
        } else {
            w = d * w;
            s = d * s;
            v2 = d2 * v2;
            dev = d * dev;
        }
        if (valid) {
            const double before = w;
            w = w + 1.0;
            s = x + s;
            v2 = v2 + 1.0;
            if (before == 0.0) {
                gap = dev = 0.0;
            } else {
                // delta = x - mean, from the distance of x to the last value.
                const double step = x - last, delta = step - gap;
                dev += before * delta * (delta / w);
                gap = gap + delta / w - step;
            }
            last = x;
        }
        if (stat == 0) {
            if (w > 0.0) {
                out[i] = s / w;
                ok[i] = valid;
            }
        } else {
            // The bias-corrected variance W * sum(w (x - m)^2) / (W^2 - V).
            const double den = w * w - v2;
            if (den > 0.0) {
                double v = w * dev / den;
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
