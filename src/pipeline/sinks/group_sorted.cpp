// Sorted-key group sink: runs of equal keys per block, folds into the open
// group, lanes chained at the finish.
#include "pipeline/sinks/group_sorted.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/mapops.h"
#include "kernels/concat.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "pipeline/eval.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/group.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"

namespace dravik {

// Gate on aggregate function and input kind, matched by position; surplus input kinds are ignored.
// Pair aggregates pass without a look at their kinds, so the route checks those itself. A Bool
// input is not numeric here and is admitted only under a count.
bool sorted_kernels_ok(std::span<const AggSpec> aggs, std::span<const Kind> input_kinds) {
    if (input_kinds.size() < aggs.size()) return false;
    for (uint64_t i = 0; i < aggs.size(); ++i) {
        const AggSpec& a = aggs[i];
        const Kind k = input_kinds[i];
        if (a.second) continue;  // Corr
        const bool numeric = k == Kind::Float || k == Kind::Int || k == Kind::Date || k == Kind::Timestamp ||
                             k == Kind::Time;
        switch (agg_fn_code(a)) {
            case agg_code::COUNT: break;
            case agg_code::SUM:
            case agg_code::MEAN:
            case agg_code::STD:
            case agg_code::MIN:
            case agg_code::MAX:
                if (!numeric) return false;
                break;
            default: return false;
        }
    }
    return true;
}

namespace {

EngineError out_of_order() { return EngineError::format("sorted key column is out of order"); }

bool text_key(const SortedGroupSpec& spec) { return spec.key_kind == Kind::Str; }
// a < b in the key's order: signed for int-laned keys, unsigned for words.
bool key_less(bool text, uint64_t a, uint64_t b) { return text ? a < b : int64_t(a) < int64_t(b); }

[[noreturn]] void key_form_stop() { stop_unreachable("the sorted route gates on int-laned or Sym8 text keys"); }
[[noreturn]] void lane_form_stop() { stop_unreachable("agg_input types the lane to the kernel"); }

uint64_t pack_text_key(std::string_view s) {
    // Sym8 words are one-to-one only on strings without a zero byte; the
    // route admits only such keys (packed text blocks and packable constants).
    auto w = pack_sym8(s);
    if (!w) stop("the gate proved a packed Sym8 domain");
    return *w;
}

// ---- runs of the key ----

struct Runs {
    // Both vectors grow together, one entry per run. A run's end is not stored: it is the next
    // run's start, or the block's row count.
    std::vector<uint64_t> starts;  // first lane of every run
    std::vector<uint64_t> keys;    // the key word of every run
};

template <class Get>
void runs_of_lanes(uint64_t n, const Get& key, Runs& r) {
    // Lane 0 is read unconditionally, so n must be at least 1. Keys 5 5 7 7 7 give starts 0 and 2
    // with keys 5 and 7.
    uint64_t prev = key(0);
    r.starts.push_back(0);
    r.keys.push_back(prev);
    for (uint64_t i = 1; i < n; ++i) {
        const uint64_t k = key(i);
        if (k != prev) {
            r.starts.push_back(i);
            r.keys.push_back(k);
            prev = k;
        }
    }
}

template <class Code>
void runs_of_for(int64_t base, const std::vector<Code>& codes, uint64_t n, Runs& r) {
    // Checked once for the block, since the loops below index the codes directly.
    if (codes.size() < n) stop_index(codes.size(), n - 1);
    r.starts.push_back(0);
    for (uint64_t i = 1; i < n; ++i)
        if (codes[i] != codes[i - 1]) r.starts.push_back(i);
    // Codes share one base, so runs can be found on the codes and only each run's first one is
    // decoded. Base 100 with codes 0 0 3 gives starts 0 and 2 and keys 100 and 103. The unsigned
    // sum also gives the right word for a negative base.
    for (uint64_t s : r.starts) r.keys.push_back(uint64_t(base) + uint64_t(codes[s]));
}

// The runs of equal keys of one block's key vector, by its lane form.
void key_runs(const Vector& v, uint64_t n, bool text, Runs& r) {
    using L = vec::Lanes;
    // Only keys are stored per run, with no room for a null group, so a null lane stops here.
    if (v.validity)
        for (uint64_t i = 0; i < n && i < v.validity->size(); ++i)
            if (!(*v.validity)[i]) stop_unreachable("the sorted route's keys carry no nulls");
    const auto& lanes = v.lanes;
    switch (lanes.tag()) {
        case L::Tag::I64: {
            const auto& x = std::get<L::I64>(lanes.v).values;
            if (x.size() < n) key_form_stop();
            runs_of_lanes(n, [&](uint64_t i) { return uint64_t(x[i]); }, r);
            return;
        }
        case L::Tag::Const: {
            const ConstValue& c = std::get<L::Const>(lanes.v).value;
            // k may stay unset at its declaration because the last branch below does not return.
            uint64_t k;
            if (c.tag == ConstValue::Tag::Int) k = uint64_t(c.i);
            else if (c.tag == ConstValue::Tag::Str && c.s) k = pack_text_key(*c.s);
            else key_form_stop();
            r.starts.push_back(0);
            r.keys.push_back(k);
            return;
        }
        case L::Tag::Seq: {
            const auto& q = std::get<L::Seq>(lanes.v);
            // A step of zero repeats one value, so the block is a single run. With another step
            // neighbouring lanes differ and each lane is its own run: start 10 and step 2 give 10,
            // 12, 14. A falling sequence is caught by the order check in the push.
            if (q.step == 0) {
                r.starts.push_back(0);
                r.keys.push_back(uint64_t(q.start));
                return;
            }
            r.starts.resize(n);
            r.keys.resize(n);
            for (uint64_t i = 0; i < n; ++i) {
                r.starts[i] = i;
                r.keys[i] = uint64_t(q.start) + i * uint64_t(q.step);
            }
            return;
        }
        case L::Tag::For: {
            const auto& f = std::get<L::For>(lanes.v);
            std::visit([&](const auto& codes) { runs_of_for(f.base, codes, n, r); }, f.codes.codes);
            return;
        }
        case L::Tag::Rle: {
            const RleRuns& rr = std::get<L::Rle>(lanes.v).runs;
            // Runs are copied without touching the lanes. ends holds exclusive end positions, so
            // ends 3 and 8 give starts 0 and 3, and the loop stops once a run would start at or
            // past n.
            const uint64_t m = std::min(rr.values.size(), rr.ends.size());
            uint64_t start = 0;
            for (uint64_t j = 0; j < m && start < n; ++j) {
                r.starts.push_back(start);
                r.keys.push_back(uint64_t(rr.values[j]));
                start = rr.ends[j];
            }
            // The push reads the first run's key without asking, so a block with rows must yield
            // at least one run.
            if (r.starts.empty()) key_form_stop();
            return;
        }
        case L::Tag::Sym8: {
            const auto& s = std::get<L::Sym8>(lanes.v);
            if (!s.cell) {
                if (s.symbols.size() < n) key_form_stop();
                runs_of_lanes(n, [&](uint64_t i) { return s.symbols[i]; }, r);
                return;
            }
            const Cell* c = s.cell.get();
            if (uint8_t(c->enc()) > 12) stop("valid encoding");
            if (c->enc() == Encoding::Sym8) {
                const uint64_t m = std::min<uint64_t>(n, c->lanes);
                // The payload is read in place, 8 bytes per lane, so its length is checked before
                // the first load.
                if (c->payload_len < 8 * m) key_form_stop();
                runs_of_lanes(m, [&](uint64_t i) { return load_le<uint64_t>(c->payload + 8 * i); }, r);
                return;
            }
            // The collector points straight at r's vectors, so the runs found during the walk need
            // no copying afterwards.
            KeyRunCollector col{{}, false, 0, &r.starts, &r.keys};
            run_sym8for_walk(c, col, &unpack_each_sorted_keys, &sorted_key_run_value);
            return;
        }
        case L::Tag::Str: {
            if (!text) key_form_stop();
            const StrViews& sv = std::get<L::Str>(lanes.v).views;
            if (sv.views.size() < n) key_form_stop();
            // Strings are packed to words lane by lane, so finding runs and comparing keys work on
            // integers from here on.
            runs_of_lanes(n, [&](uint64_t i) { return pack_text_key(sv.views[i].bytes()); }, r);
            return;
        }
        case L::Tag::IntDict:
        case L::Tag::Delta: {
            // Rarer packed forms: decoded once, then taken as plain lanes.
            CellRef cell = vector_to_cell(v);
            auto l = vector_into_int(cell.get());
            if (l.values.size() < n) key_form_stop();
            runs_of_lanes(n, [&](uint64_t i) { return uint64_t(l.values[i]); }, r);
            return;
        }
        default: key_form_stop();
    }
}

// ---- folds ----

using FV = FoldState::Var;

// Folds lanes [s, e) of one input read through get(i) (an int64_t or a
// double) into slot p; `valid` is null for an input without nulls.
template <bool Masked, class Get>
void fold_range(FoldState& f, uint64_t p, Get& get, const uint8_t* valid, uint64_t s, uint64_t e) {
    using T = std::decay_t<decltype(get(uint64_t(0)))>;
    // The reader's value type is known at compile time. A branch that cannot take it compiles to a
    // stop, so one template serves each pairing of reader and accumulator.
    constexpr bool is_int = std::is_same_v<T, int64_t>;
    // Without a mask this is a constant true, and the per-lane test drops out of the loops.
    auto ok = [&](uint64_t i) {
        if constexpr (Masked) return valid[i] != 0;
        else return true;
    };
    switch (f.var) {
        case FV::Count: {
            uint64_t c = 0;
            if constexpr (Masked) {
                // Mask bytes are added up rather than tested, so this count relies on them being 0
                // or 1.
                for (uint64_t i = s; i < e; ++i) c += valid[i];
            } else {
                c = e - s;
            }
            f.counts[p] += c;
            return;
        }
        case FV::SumInt: {
            if constexpr (!is_int) lane_form_stop();
            else {
                // Integer sums run in unsigned arithmetic, where overflow wraps instead of being
                // undefined. Wrapping addition can be grouped freely, so the run is summed apart
                // and added to the slot once.
                uint64_t acc = 0;
                for (uint64_t i = s; i < e; ++i)
                    if (ok(i)) acc += uint64_t(get(i));
                f.isums[p] = int64_t(uint64_t(f.isums[p]) + acc);
            }
            return;
        }
        case FV::SumFloat: {
            if constexpr (is_int) lane_form_stop();
            else {
                // Float addition depends on order, so the sum continues from the slot's value
                // instead of starting at zero. A group split over two blocks then rounds as it
                // would in one loop.
                double acc = f.fsums[p];
                for (uint64_t i = s; i < e; ++i)
                    if (ok(i)) acc += get(i);
                f.fsums[p] = acc;
            }
            return;
        }
        case FV::Mean: {
            // Mean takes integer and float lanes alike, converting each to double, and counts only
            // the lanes it added.
            double acc = f.fsums[p];
            uint64_t c = 0;
            for (uint64_t i = s; i < e; ++i)
                if (ok(i)) acc += double(get(i)), ++c;
            f.fsums[p] = acc;
            f.counts[p] += c;
            return;
        }
        case FV::Std: {
            Moments m = f.moments[p];
            for (uint64_t i = s; i < e; ++i)
                if (ok(i)) m.add(double(get(i)));
            f.moments[p] = m;
            return;
        }
        case FV::MinMaxInt: {
            if constexpr (!is_int) lane_form_stop();
            else {
                // The present flag, not the value, says whether the slot holds anything. A fresh
                // slot stores 0, and without the flag the minimum of 7 and 9 would come out as 0.
                bool has = f.present[p];
                int64_t c = f.ivals[p];
                for (uint64_t i = s; i < e; ++i) {
                    if (!ok(i)) continue;
                    const int64_t x = get(i);
                    if (!has || (f.is_min ? x < c : x > c)) c = x, has = true;
                }
                f.ivals[p] = c;
                f.present[p] = has;
            }
            return;
        }
        case FV::MinMaxFloat: {
            if constexpr (is_int) lane_form_stop();
            else {
                bool has = f.present[p];
                double c = f.fvals[p];
                for (uint64_t i = s; i < e; ++i) {
                    if (!ok(i)) continue;
                    const double x = get(i);
                    if (std::isnan(x)) continue;  // NaN lanes are skipped; a NaN-only group stays null
                    if (!has || (f.is_min ? x < c : x > c)) c = x, has = true;
                }
                f.fvals[p] = c;
                f.present[p] = has;
            }
            return;
        }
        case FV::Corr: stop_unreachable("fold_run never reaches pair accumulators");
    }
}

// Runs of one block: run r covers [starts[r], starts[r+1]) (the last ends at
// n) and folds into slot first_slot + r.
struct RunSpan {
    // Held by reference, so the span must not outlive the block's runs.
    const std::vector<uint64_t>& starts;
    uint64_t n;
    uint64_t first_slot;
    // With starts 0 and 3, n = 8 and first_slot = 4, lanes 0 to 2 fold into slot 4 and lanes 3 to
    // 7 into slot 5.
    uint64_t end(uint64_t r) const { return r + 1 < starts.size() ? starts[r + 1] : n; }
};

template <class Get>
void fold_runs(FoldState& f, const RunSpan& rs, Get&& get, const uint8_t* valid) {
    // One reader object serves all runs, so a forward-walking reader keeps its position from run
    // to run. The mask is tested once per run, not once per lane.
    for (uint64_t r = 0; r < rs.starts.size(); ++r) {
        if (valid) fold_range<true>(f, rs.first_slot + r, get, valid, rs.starts[r], rs.end(r));
        else fold_range<false>(f, rs.first_slot + r, get, valid, rs.starts[r], rs.end(r));
    }
}

// A constant input: every lane holds c (or none, when the constant is null).
void fold_const(FoldState& f, const RunSpan& rs, const ConstValue& c) {
    const bool valid = c.tag != ConstValue::Tag::Null;
    for (uint64_t r = 0; r < rs.starts.size(); ++r) {
        const uint64_t p = rs.first_slot + r, len = rs.end(r) - rs.starts[r];
        // Counts are settled before the constant's type is checked, so a text constant can be
        // counted too.
        if (f.var == FV::Count) {
            if (valid) f.counts[p] += len;
            continue;
        }
        if (!valid) continue;
        const bool is_int = c.tag == ConstValue::Tag::Int;
        const bool is_float = c.tag == ConstValue::Tag::Float;
        if (!is_int && !is_float) lane_form_stop();
        const double x = is_int ? double(c.i) : c.f;
        switch (f.var) {
            case FV::SumInt:
                if (!is_int) lane_form_stop();
                // Wrapping multiplication equals repeated wrapping addition: a constant 3 over 4
                // lanes adds 12 in one step.
                f.isums[p] = int64_t(uint64_t(f.isums[p]) + uint64_t(c.i) * len);
                break;
            case FV::SumFloat:
                if (!is_float) lane_form_stop();
                // Added one lane at a time so the rounding matches a plain column. Ten additions
                // of 0.1 to zero give 0.9999999999999999, while a single multiplication would give
                // 1.
                for (uint64_t i = 0; i < len; ++i) f.fsums[p] += x;
                break;
            case FV::Mean:
                for (uint64_t i = 0; i < len; ++i) f.fsums[p] += x;
                f.counts[p] += len;
                break;
            case FV::Std:
                for (uint64_t i = 0; i < len; ++i) f.moments[p].add(x);
                break;
            case FV::MinMaxInt:
                if (!is_int) lane_form_stop();
                // A constant is its own minimum and maximum, so one comparison covers the run
                // whatever its length.
                if (!f.present[p] || (f.is_min ? c.i < f.ivals[p] : c.i > f.ivals[p])) f.ivals[p] = c.i;
                f.present[p] = 1;
                break;
            case FV::MinMaxFloat:
                if (!is_float) lane_form_stop();
                // A NaN constant leaves the slot untouched, as NaN lanes do in the per-lane fold.
                if (std::isnan(x)) break;
                if (!f.present[p] || (f.is_min ? x < f.fvals[p] : x > f.fvals[p])) f.fvals[p] = x;
                f.present[p] = 1;
                break;
            default: lane_form_stop();
        }
    }
}

// Seq sums in closed form: len * start + step * (sum of the lane indexes),
// the triangular number exact before it wraps to 64 bits.
void fold_seq_sum(FoldState& f, const RunSpan& rs, int64_t start, int64_t step) {
    for (uint64_t r = 0; r < rs.starts.size(); ++r) {
        const uint64_t s = rs.starts[r], e = rs.end(r), len = e - s;
        // The product has to be halved before it is cut to 64 bits, since the halving would be
        // wrong after a wrap. Lanes 2 to 4 give (2 + 5 - 1) * 3 / 2 = 9; with start 10 and step 2
        // the sum is 10 * 3 + 2 * 9 = 48, which is 14 + 16 + 18.
        const unsigned __int128 idx = (unsigned __int128)(s + e - 1) * len / 2;
        const uint64_t add = uint64_t(start) * len + uint64_t(step) * uint64_t(idx);
        uint64_t& slot = reinterpret_cast<uint64_t&>(f.isums[rs.first_slot + r]);
        slot += add;
    }
}

// ---- lane readers ----
// One reader per packed input form: lane i's value read in place. Runs are
// folded in ascending lane order, so the delta and run-length readers walk
// forward from where the previous lane left them.

struct I64Read {
    const int64_t* p;
    int64_t operator()(uint64_t i) const { return p[i]; }
};
struct F64Read {
    const double* p;
    double operator()(uint64_t i) const { return p[i]; }
};
struct SeqRead {
    // Kept unsigned so that negative steps and overflow wrap to the right 64-bit word before the
    // cast back.
    uint64_t start, step;
    int64_t operator()(uint64_t i) const { return int64_t(start + i * step); }
};
template <class Code>
struct ForRead {
    uint64_t base;
    const Code* p;
    int64_t operator()(uint64_t i) const { return int64_t(base + uint64_t(p[i])); }
};
struct DictRead {
    const uint8_t* codes;
    const int64_t* dict;
    uint64_t size;
    int64_t operator()(uint64_t i) const {
        const uint8_t c = codes[i];
        // Codes come from the payload and may exceed the dictionary, so each one is checked before
        // it is used as an index.
        if (c >= size) [[unlikely]]
            stop_index(size, c);
        return dict[c];
    }
};
template <class Code>
struct DeltaRead {
    // codes[i] leads from lane i to lane i + 1, so n lanes need n - 1 codes. A first value of 10,
    // a min_delta of -1 and codes 3 and 0 give 10, 12, 11.
    const Code* codes;
    uint64_t min_delta;
    uint64_t pos;
    uint64_t cur;
    int64_t operator()(uint64_t i) {
        // Catches up over skipped lanes, so masked ones need not be read. It cannot step back: for
        // an i below pos it would return the later lane's value.
        for (; pos < i; ++pos) cur += min_delta + uint64_t(codes[pos]);
        return int64_t(cur);
    }
};
struct RleRead {
    // ends are exclusive: with ends 3 and 8, lane 2 is read from run 0 and lane 3 moves on to run
    // 1. Because at only moves forward, a whole block costs one pass over the runs.
    const int64_t* values;
    const uint32_t* ends;
    uint64_t runs;
    uint64_t at = 0;
    int64_t operator()(uint64_t i) {
        while (at < runs && ends[at] <= i) ++at;
        if (at >= runs) [[unlikely]]
            stop_index(runs, at);
        return values[at];
    }
};
// A constant side of a pair.
struct ConstRead {
    double x;
    double operator()(uint64_t) const { return x; }
};

// Calls k with the reader of the vector's lane form (constants excepted);
// any other form stops with `other`.
template <class K>
void with_lanes(const Vector& v, uint64_t n, const char* other, K&& k) {
    using L = vec::Lanes;
    // The plain readers index raw pointers without a check, so the available length is compared
    // with n before one is built.
    auto need = [&](uint64_t have) {
        if (have < n) lane_form_stop();
    };
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& x = std::get<L::I64>(v.lanes.v).values;
            need(x.size());
            k(I64Read{x.data()});
            return;
        }
        case L::Tag::F64: {
            const auto& x = std::get<L::F64>(v.lanes.v).values;
            need(x.size());
            k(F64Read{x.data()});
            return;
        }
        case L::Tag::Seq: {
            const auto& q = std::get<L::Seq>(v.lanes.v);
            k(SeqRead{uint64_t(q.start), uint64_t(q.step)});
            return;
        }
        case L::Tag::For: {
            const auto& fr = std::get<L::For>(v.lanes.v);
            // The visit picks the code width once per block, so the loops inside k are compiled
            // for that width and do not branch on it.
            std::visit(
                [&](const auto& codes) {
                    need(codes.size());
                    using C = typename std::decay_t<decltype(codes)>::value_type;
                    k(ForRead<C>{uint64_t(fr.base), codes.data()});
                },
                fr.codes.codes);
            return;
        }
        case L::Tag::IntDict: {
            const auto& d = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = d.cell.get();
            // There is one code byte per lane, so both the lane count and the payload length must
            // cover n.
            need(std::min<uint64_t>(c->lanes, c->payload_len));
            k(DictRead{c->payload, d.values.data(), d.values.size()});
            return;
        }
        case L::Tag::Delta: {
            const auto& d = std::get<L::Delta>(v.lanes.v);
            if (n == 0) return;
            // Lane 0 has no code of its own, so its value is fetched here as the start of the
            // running sum.
            const uint64_t first = uint64_t(delta_lane_at(d, 0));
            std::visit(
                [&](const auto& codes) {
                    if (codes.size() + 1 < n) lane_form_stop();
                    using C = typename std::decay_t<decltype(codes)>::value_type;
                    k(DeltaRead<C>{codes.data(), uint64_t(d.min_delta), 0, first});
                },
                d.codes.codes);
            return;
        }
        case L::Tag::Rle: {
            const RleRuns& r = std::get<L::Rle>(v.lanes.v).runs;
            // No length check is made here, because the reader itself stops when a lane lies past
            // the last run.
            k(RleRead{r.values.data(), r.ends.data(), std::min(r.values.size(), r.ends.size())});
            return;
        }
        default: stop_unreachable(other);
    }
}

// One single-input aggregate over a block, dispatched once on the lane form.
void fold_input(FoldState& f, const RunSpan& rs, const Vector& v) {
    using L = vec::Lanes;
    const uint8_t* valid = v.validity ? v.validity->data() : nullptr;
    if (valid && v.validity->size() < rs.n) lane_form_stop();
    // A count looks only at the mask, so the reader is a dummy returning 0. That lets lane forms
    // through that with_lanes would refuse, such as strings. Constants go on to fold_const, which
    // also recognises a null one.
    if (f.var == FV::Count && v.lanes.tag() != L::Tag::Const) {
        fold_runs(f, rs, [](uint64_t) { return int64_t(0); }, valid);
        return;
    }
    if (const auto* c = v.lanes.as<L::Const>()) {
        fold_const(f, rs, c->value);
        return;
    }
    // The closed form adds up each lane of a run, so it applies only without a mask; a masked
    // sequence is read lane by lane below.
    if (const auto* q = v.lanes.as<L::Seq>(); q && f.var == FV::SumInt && !valid) {
        fold_seq_sum(f, rs, q->start, q->step);
        return;
    }
    with_lanes(v, rs.n, "agg_input types the lane to the kernel",
               [&](auto&& get) { fold_runs(f, rs, get, valid); });
}

template <bool Masked, class X, class Y>
void pair_runs(FoldState& f, const RunSpan& rs, X& x, Y& y, const uint8_t* valid) {
    for (uint64_t r = 0; r < rs.starts.size(); ++r) {
        // Works on a local copy and stores it back after the run, so the slot is written once per
        // run and not per lane.
        CoMoments m = f.co[rs.first_slot + r];
        for (uint64_t i = rs.starts[r], e = rs.end(r); i < e; ++i) {
            if constexpr (Masked)
                if (!valid[i]) continue;
            m.add(double(x(i)), double(y(i)));
        }
        f.co[rs.first_slot + r] = m;
    }
}

// The pair aggregate over a block: one loop per pair of lane forms, a lane
// counting only where both sides are present.
void fold_pair_input(FoldState& f, const RunSpan& rs, const Vector& xv, const Vector& yv) {
    using L = vec::Lanes;
    if (f.var != FV::Corr) stop_unreachable("fold_pair only reaches pair accumulators");
    const uint64_t n = rs.n;
    for (const Vector* v : {&xv, &yv}) {
        if (v->validity && v->validity->size() < n) lane_form_stop();
        // With a null constant on one side no lane has both values. The push has already opened
        // the groups, so their slots stay empty and the groups still appear.
        if (const auto* c = v->lanes.as<L::Const>(); c && c->value.tag == ConstValue::Tag::Null) return;
    }
    // With a single mask that one is used directly; only when both sides have one are they
    // combined below.
    const uint8_t* valid = xv.validity ? xv.validity->data() : yv.validity ? yv.validity->data() : nullptr;
    // Kept per thread so its memory is reused from block to block. It is filled again for each
    // block that needs it, before it is read.
    thread_local std::vector<uint8_t> both;
    if (xv.validity && yv.validity) {
        both.resize(n);
        // A bitwise and of the bytes, which works because mask bytes are 0 or 1.
        for (uint64_t i = 0; i < n; ++i) both[i] = (*xv.validity)[i] & (*yv.validity)[i];
        valid = both.data();
    }
    auto side = [&](const Vector& v, auto&& k) {
        if (const auto* c = v.lanes.as<L::Const>()) {
            if (c->value.tag == ConstValue::Tag::Int) k(ConstRead{double(c->value.i)});
            else if (c->value.tag == ConstValue::Tag::Float) k(ConstRead{c->value.f});
            else stop_unreachable("correlation takes numeric inputs");
            return;
        }
        with_lanes(v, n, "pair kernels take numeric inputs", k);
    };
    // Nesting the two calls gives the loop both concrete reader types, so no lane pays for a
    // dispatch on its form.
    side(xv, [&](auto&& gx) {
        side(yv, [&](auto&& gy) {
            if (valid) pair_runs<true>(f, rs, gx, gy, valid);
            else pair_runs<false>(f, rs, gx, gy, valid);
        });
    });
}

// Joins slot b of `from` (later input) into slot a of `into`.
void merge_slot(FoldState& into, uint64_t a, const FoldState& from, uint64_t b) {
    // Both states were built by fold_state_for from the same spec, so they must agree; a mismatch
    // would read vectors the other side does not fill.
    if (into.var != from.var) stop("workers share one kernel row");
    switch (into.var) {
        case FV::Count: into.counts[a] += from.counts[b]; break;
        case FV::SumInt: into.isums[a] = int64_t(uint64_t(into.isums[a]) + uint64_t(from.isums[b])); break;
        case FV::SumFloat: into.fsums[a] += from.fsums[b]; break;
        case FV::Mean:
            into.fsums[a] += from.fsums[b];
            into.counts[a] += from.counts[b];
            break;
        case FV::Std: into.moments[a].merge(from.moments[b]); break;
        case FV::Corr: into.co[a].merge(from.co[b]); break;
        case FV::MinMaxInt:
            // An empty slot in the later lane holds a stored 0 that is no value, so its flag is
            // tested first. If only the later side has a value, it is taken without a comparison.
            if (from.present[b] && (!into.present[a] || (into.is_min ? from.ivals[b] < into.ivals[a]
                                                                     : from.ivals[b] > into.ivals[a]))) {
                into.ivals[a] = from.ivals[b];
                into.present[a] = 1;
            }
            break;
        case FV::MinMaxFloat:
            if (from.present[b] && (!into.present[a] || (into.is_min ? from.fvals[b] < into.fvals[a]
                                                                     : from.fvals[b] > into.fvals[a]))) {
                into.fvals[a] = from.fvals[b];
                into.present[a] = 1;
            }
            break;
    }
}

// Appends slots [from_slot, end) of `from` to `into`.
void append_slots(FoldState& into, FoldState& from, uint64_t from_slot) {
    // The vectors are handled without asking which accumulator is in use: unused ones are empty
    // and fail the size test, which also keeps begin() + from_slot within bounds. from_slot is 1
    // when the lane's first group was already merged into the lane before.
    auto app = [from_slot](auto& dst, auto& src) {
        if (src.size() > from_slot) dst.insert(dst.end(), src.begin() + from_slot, src.end());
    };
    app(into.counts, from.counts);
    app(into.isums, from.isums);
    app(into.fsums, from.fsums);
    app(into.moments, from.moments);
    app(into.co, from.co);
    app(into.ivals, from.ivals);
    app(into.fvals, from.fvals);
    app(into.present, from.present);
}

// Slots [lo, hi) of a fold state as an aggregate column, with the formulas
// and null rules of the accumulators' finish.
CellRef fold_column(const FoldState& f, const AggSpec& a, uint64_t lo, uint64_t hi) {
    ColumnBuilder b = builder_for_kind(a.kind);
    auto put = [&](OptVal v) {
        if (v) builder_push_val(b, *v);
        else builder_push_null(b);
    };
    for (uint64_t i = lo; i < hi; ++i) {
        switch (f.var) {
            case FV::Count: put(Val{int64_t(f.counts[i])}); break;
            // Sums carry no count of present inputs, so a group whose inputs were all null yields
            // 0 here, while mean, minimum and maximum yield null.
            case FV::SumInt: put(Val{f.isums[i]}); break;
            case FV::SumFloat: put(Val{f.fsums[i]}); break;
            case FV::Mean: put(f.counts[i] ? OptVal(Val{f.fsums[i] / double(f.counts[i])}) : std::nullopt); break;
            // The moments are wrapped in the general accumulator so that its finish supplies both
            // the formula and the null rule.
            case FV::Std: put(Acc{Acc::Std{f.moments[i]}}.finish()); break;
            case FV::Corr: put(Acc{Acc::Corr{f.co[i]}}.finish()); break;
            case FV::MinMaxInt: put(f.present[i] ? OptVal(Val{f.ivals[i]}) : std::nullopt); break;
            case FV::MinMaxFloat: put(f.present[i] ? OptVal(Val{f.fvals[i]}) : std::nullopt); break;
        }
    }
    std::vector<CellRef> out;
    std::vector<ColumnBuilder> bs;
    bs.push_back(std::move(b));
    finish_builders_into(out, std::move(bs));
    return std::move(out[0]);
}

// Key words [lo, hi) as a key column: Sym8 blocks for text, else int lanes.
CellRef key_column(const SortedGroupSpec& spec, const std::vector<uint64_t>& keys, uint64_t lo, uint64_t hi) {
    if (text_key(spec)) {
        std::vector<CellRef> blocks;
        for (uint64_t at = lo; at < hi; at += BLOCK_LANES)
            blocks.push_back(sym8_cell_from_u64(
                std::span<const uint64_t>(keys.data() + at, std::min<uint64_t>(BLOCK_LANES, hi - at)), NO_MASK));
        // An empty range has no block to return, so it becomes an empty text cell.
        if (blocks.empty()) return cell_new_ref(Kind::Str, Encoding::Plain, 0);
        if (blocks.size() == 1) return std::move(blocks[0]);
        // Several blocks are put under one directory cell whose length is that of the whole range.
        return directory_cell(Kind::Str, std::move(blocks), hi - lo, false);
    }
    IntBuilder b = int_builder_new(spec.key_kind);
    // Keys are held as unsigned words; the cast restores the sign of integer keys.
    for (uint64_t i = lo; i < hi; ++i) int_builder_push(b, int64_t(keys[i]));
    return int_builder_finish(std::move(b));
}

// Runs task(item) for items 0..n-1 on min(n, workers) pool lanes, each lane
// claiming the next item from a shared counter.
template <class Task>
void claim_items(uint64_t n, const Task& task) {
    // No more lanes than items, and at least one when there are items: 3 items on 8 workers use 3
    // lanes.
    const uint64_t lanes = std::min<uint64_t>(n, std::max<uint64_t>(effective_workers(), 1));
    std::atomic<uint64_t> next{0};
    parallel_for(lanes, [&](uint64_t) {
        // Relaxed order is enough because the counter only hands out indexes, each exactly once.
        // Items run at the same time, so each task must write to a place of its own.
        for (uint64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
             i = next.fetch_add(1, std::memory_order_relaxed))
            task(i);
        flush_parked_headers();
    });
}

}  // namespace

// Where an accumulator fills two vectors, they grow together in fold_new_group, so the length of
// one answers for both.
uint64_t FoldState::slots() const {
    switch (var) {
        case Var::Count: return counts.size();
        case Var::SumInt: return isums.size();
        case Var::SumFloat:
        case Var::Mean: return fsums.size();
        case Var::Std: return moments.size();
        case Var::Corr: return co.size();
        case Var::MinMaxInt:
        case Var::MinMaxFloat: return present.size();
    }
    return 0;
}

// Returns a state without slots, with only its accumulator chosen. A second input decides before
// the function code is looked at. The lanes and the finish both call this with the same arguments,
// so that their states can be merged and appended.
FoldState fold_state_for(const AggSpec& a, Kind input) {
    FoldState f;
    if (a.second) {
        f.var = FV::Corr;
        return f;
    }
    const bool fl = input == Kind::Float;
    switch (agg_fn_code(a)) {
        case agg_code::COUNT: f.var = FV::Count; break;
        case agg_code::SUM: f.var = fl ? FV::SumFloat : FV::SumInt; break;
        case agg_code::MEAN: f.var = FV::Mean; break;
        case agg_code::STD: f.var = FV::Std; break;
        case agg_code::MIN:
        case agg_code::MAX:
            f.var = fl ? FV::MinMaxFloat : FV::MinMaxInt;
            f.is_min = agg_fn_code(a) == agg_code::MIN;
            break;
        default: stop_unreachable("sorted_kernels_ok admits only mergeable states");
    }
    return f;
}

// Adds one slot to each vector the accumulator uses, which keeps slot g of the state in step with
// key g of the lane. Minimum and maximum start as not present.
void fold_new_group(FoldState& f) {
    switch (f.var) {
        case FV::Count: f.counts.push_back(0); break;
        case FV::SumInt: f.isums.push_back(0); break;
        case FV::SumFloat: f.fsums.push_back(0.0); break;
        case FV::Mean:
            f.fsums.push_back(0.0);
            f.counts.push_back(0);
            break;
        case FV::Std: f.moments.push_back({}); break;
        case FV::Corr: f.co.push_back({}); break;
        case FV::MinMaxInt:
            f.ivals.push_back(0);
            f.present.push_back(0);
            break;
        case FV::MinMaxFloat:
            f.fvals.push_back(0.0);
            f.present.push_back(0);
            break;
    }
}

void sorted_key_run_value(KeyRunCollector& c, uint64_t lane, uint64_t symbol) {
    // A repeat of the current symbol only extends the open run. has_current is needed because 0
    // can be a symbol: testing current alone would lose a first run of zeros.
    if (c.has_current && c.current == symbol) return;
    c.run_starts->push_back(lane);
    c.run_keys->push_back(symbol);
    c.current = symbol;
    c.has_current = true;
}

DV_SORTED_GROUP_WALKS(DV_DEFINE_SYM8_WALK)

SortedGroupState group_sorted_new_state(const SortedGroupSpec& spec) {
    SortedGroupState s;
    // Only a pointer is kept, so the spec must outlive the state.
    s.spec = &spec;
    for (uint64_t a = 0; a < spec.aggs.size(); ++a)
        s.folds.push_back(fold_state_for(spec.aggs[a], a < spec.input_kinds.size() ? spec.input_kinds[a] : Kind::Int));
    return s;
}

// Turns the block's keys into runs, checks their order, opens slots for new keys and folds each
// input over the runs. The order and size checks come before the lane's keys and folds change, so
// a block refused by them leaves no trace. Blocks must arrive in key order.
Result<void> group_sorted_push(SortedGroupState& s, Block block) {
    const SortedGroupSpec& spec = *s.spec;
    const uint64_t n = block.rows;
    if (n == 0) return {};
    // Runs are counted over lanes 0 to n - 1 directly, so a selection over the block would make
    // them cover the wrong rows.
    DV_ASSERT_MSG(!block.selection, "the sorted route runs without block stages");
    OpCounts& counts = *spec.counts;
    const bool text = text_key(spec);
    VectorRc kv = DV_TRY(eval_out_slot(spec.key.second, block.columns, n, counts));
    if (kv->size() < n) key_form_stop();
    Runs runs;
    key_runs(*kv, n, text, runs);
    // Run keys ascend strictly within the block and from the lane's last key;
    // anything else is a damaged input whose sorted flag cannot be trusted.
    for (uint64_t r = 1; r < runs.keys.size(); ++r)
        if (!key_less(text, runs.keys[r - 1], runs.keys[r])) return fail(out_of_order());
    bool continues = false;
    if (!s.keys.empty()) {
        // Across blocks an equal key is allowed, since a group may spill into the next block; only
        // a smaller one is an error.
        if (key_less(text, runs.keys[0], s.keys.back())) return fail(out_of_order());
        continues = runs.keys[0] == s.keys.back();
    }
    // Taken before the insert below, because the first slot to fold into is worked out from the
    // old length.
    const uint64_t groups_before = s.keys.size();
    // After keys 3 and 5, a block 5 5 8 has runs 5 and 8. The first continues the open group, so
    // one key is fresh and the lane then holds 3, 5, 8.
    const uint64_t fresh = runs.keys.size() - (continues ? 1 : 0);
    // A lane may hold at most 4294967295 groups; going beyond is reported as a memory error.
    if (groups_before + fresh > 0xffffffffull) return fail(EngineError::memory());
    s.keys.insert(s.keys.end(), runs.keys.begin() + (continues ? 1 : 0), runs.keys.end());
    for (FoldState& f : s.folds)
        for (uint64_t g = 0; g < fresh; ++g) fold_new_group(f);
    // Run 0 goes to the lane's last slot when it continues that group, else to the first new one.
    // With keys 3 and 5 held and a block starting at 5, folding begins at slot 1.
    const RunSpan rs{runs.starts, n, continues ? groups_before - 1 : groups_before};
    for (uint64_t a = 0; a < spec.aggs.size(); ++a) {
        const AggSpec& ag = spec.aggs[a];
        VectorRc x = DV_TRY(eval_out_slot(ag.input, block.columns, n, counts));
        if (ag.second) {
            VectorRc y = DV_TRY(eval_out_slot(*ag.second, block.columns, n, counts));
            fold_pair_input(s.folds[a], rs, *x, *y);
        } else {
            fold_input(s.folds[a], rs, *x);
        }
    }
    if (spec.budget && fresh) {
        // Only new groups are charged, at a flat rate: 100 fresh groups with two aggregates cost
        // 100 * (8 + 48) = 5600. A block that merely extends the open group costs nothing.
        spec.budget->charge(int64_t(fresh * (8 + 24 * spec.aggs.size())));
        if (spec.budget->over()) return fail(EngineError::memory());
    }
    return {};
}

// Stitches the lanes together where a group crosses a lane border, joins their keys and folds per
// column, then seals the columns in units on the pool. The states must come in input order, since
// a lane is compared only with the one before it. Cancellation is checked once, on entry.
Result<std::vector<CellRef>> group_sorted_finish(const SortedGroupSpec& spec, std::vector<SortedGroupState> states,
                                                 QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const bool text = text_key(spec);
    const uint64_t na = spec.aggs.size();
    // Chain the lanes: a lane whose first key equals the previous run's last
    // key continues that group, which takes the lane's first slot.
    struct LaneRun {
        // Points into states, which therefore must not be resized while runs is in use.
        SortedGroupState* s;
        uint64_t skip;
    };
    std::vector<LaneRun> runs;
    for (SortedGroupState& s : states) {
        // Lanes without rows are passed over, so front() and back() below have a key to return.
        if (s.keys.empty()) continue;
        if (s.folds.size() != na) stop("workers share one kernel row");
        uint64_t skip = 0;
        if (!runs.empty()) {
            SortedGroupState& prev = *runs.back().s;
            if (key_less(text, s.keys.front(), prev.keys.back())) return fail(out_of_order());
            if (s.keys.front() == prev.keys.back()) {
                skip = 1;
                // The shared key sits in the earlier lane's last slot and the later lane's first.
                // It is merged in that direction so the earlier input comes first.
                for (uint64_t a = 0; a < na; ++a) merge_slot(prev.folds[a], prev.keys.size() - 1, s.folds[a], 0);
            }
        }
        // Not adding such a lane keeps the earlier one as the link for the next. Lanes 1 5, then
        // 5, then 5 9 merge both later 5s into the first lane's slot and give keys 1, 5, 9.
        if (skip == s.keys.size()) continue;  // the lane held only the continuing key
        runs.push_back({&s, skip});
    }
    uint64_t total = 0;
    for (const LaneRun& r : runs) total += r.s->keys.size() - r.skip;
    std::vector<CellRef> out;
    // No lane had rows, so the result is an empty key column followed by one empty column per
    // aggregate, each of its own kind.
    if (total == 0) {
        out.push_back(cell_new_ref(spec.key_kind, Encoding::Plain, 0));
        for (const AggSpec& a : spec.aggs) out.push_back(cell_new_ref(a.kind, Encoding::Plain, 0));
        return out;
    }
    // Concatenate the runs, one item per output column (the keys, then each
    // aggregate), on the pool.
    std::vector<uint64_t> keys;
    std::vector<FoldState> folds;
    for (uint64_t a = 0; a < na; ++a)
        folds.push_back(fold_state_for(spec.aggs[a], a < spec.input_kinds.size() ? spec.input_kinds[a] : Kind::Int));
    const uint64_t columns = 1 + na;
    // Item 0 writes only keys and item c only folds[c - 1], so the items share nothing they write.
    // Both follow the same runs and skips, which keeps keys and slots aligned.
    claim_items(columns, [&](uint64_t c) {
        if (c == 0) {
            keys.reserve(total);
            for (const LaneRun& r : runs) keys.insert(keys.end(), r.s->keys.begin() + r.skip, r.s->keys.end());
            return;
        }
        FoldState& f = folds[c - 1];
        for (const LaneRun& r : runs) {
            if (r.s->folds[c - 1].var != f.var) stop("workers share one kernel row");
            append_slots(f, r.s->folds[c - 1], r.skip);
        }
    });
    // Frees the lanes' copies before the sealing allocates its output. The pointers in runs dangle
    // from here on.
    states.clear();
    // Seal every column in units of SORTED_UNIT_ROWS rows, all units of all
    // columns on the pool, then join each column's units in order.
    const uint64_t units = (total + SORTED_UNIT_ROWS - 1) / SORTED_UNIT_ROWS;
    std::vector<CellRef> sealed(columns * units);
    claim_items(columns * units, [&](uint64_t item) {
        // Items number column by column: with 4 units per column, item 6 is unit 2 of column 1.
        // The join below finds its cells by the same formula.
        const uint64_t c = item / units, u = item % units;
        const uint64_t lo = u * SORTED_UNIT_ROWS, hi = std::min(total, lo + SORTED_UNIT_ROWS);
        sealed[item] = c == 0 ? key_column(spec, keys, lo, hi) : fold_column(folds[c - 1], spec.aggs[c - 1], lo, hi);
    });
    for (uint64_t c = 0; c < columns; ++c) {
        std::vector<CellRef> parts;
        for (uint64_t u = 0; u < units; ++u) {
            if (!sealed[c * units + u]) stop("every unit sealed");
            parts.push_back(std::move(sealed[c * units + u]));
        }
        // A column of a single unit is handed over as it is, with no copy through concat.
        if (parts.size() == 1) {
            out.push_back(std::move(parts[0]));
            continue;
        }
        auto joined = kernels::concat(std::move(parts));
        if (!joined) return fail(joined.error().to_engine());
        out.push_back(std::move(*joined));
    }
    return out;
}

// ---- route ----

namespace {
std::atomic<uint64_t> sorted_runs{0};
}  // namespace

uint64_t group_sorted_runs() { return sorted_runs.load(std::memory_order_relaxed); }

// Takes the segment only when its rows reach the sink unfiltered and already ordered by one plain
// key column. None leaves the segment to other routes; an engaged result means the sink ran, even
// if it failed. Checks on the plan come first, those that ask the source last.
std::optional<Result<SegmentOutput>> group_sorted_route(SegmentRun& run, const std::vector<GroupKey>& keys,
                                                        const std::vector<AggSpec>& aggs) {
    if (keys.size() != 1 || run.stages.limited || !run.stages.conjuncts.empty()) return std::nullopt;
    for (const auto& m : run.stages.map_stages)
        if (!m.empty()) return std::nullopt;
    const Program& kp = keys[0].second;
    if (kp.instrs.size() != 1) return std::nullopt;
    const auto* col = kp.instrs[0].as<Instr::Col>();
    // The program must do nothing but hand out the column, so its single instruction has to write
    // the output register. The index is checked here because the kinds are looked up with it next.
    if (!col || col->dst != kp.out || col->index >= run.out.kinds.size()) return std::nullopt;
    const Kind kk = run.out.kinds[col->index];
    if (kk != Kind::Str && !is_int_laned(kk)) return std::nullopt;
    // Kinds from one-lane null probes of the segment's columns.
    std::vector<CellRef> probe;
    for (Kind k : run.out.kinds) probe.push_back(null_block(k, 1));
    std::vector<Kind> input_kinds;
    for (const AggSpec& a : aggs) {
        auto c = prog_eval(a.input, probe);
        // An input that fails on the probe is no query error at this point; the route just steps
        // aside.
        if (!c) return std::nullopt;
        input_kinds.push_back((*c)->kind_enum());
        if (a.second) {
            auto y = prog_eval(*a.second, probe);
            // Text is refused here for both sides of a pair, because sorted_kernels_ok does not
            // look at the kinds of pair aggregates.
            if (!y || (*y)->kind_enum() == Kind::Str || (*c)->kind_enum() == Kind::Str) return std::nullopt;
        }
    }
    if (!sorted_kernels_ok(aggs, input_kinds)) return std::nullopt;
    if (!run.source.is_ordered(col->index)) return std::nullopt;
    if (kk == Kind::Str) {
        // Dictionary-coded text is not taken as ordered on this route.
        for (uint64_t m = 0; m < run.source.morsel_count(); ++m) {
            auto cells = run.source.morsel_columns(m);
            if (!cells || col->index >= cells->size()) return std::nullopt;
            const Encoding e = (*cells)[col->index]->enc();
            if (e == Encoding::Dict || e == Encoding::GlobalDict) return std::nullopt;
        }
    }
    SortedGroupSpec spec;
    spec.key = keys[0];
    spec.aggs = aggs;
    spec.input_kinds = input_kinds;
    spec.key_kind = kk;
    // One budget is shared by the lanes, so the push compares their combined charges with the
    // query's limit.
    spec.budget = std::make_shared<MemBudget>(query_memory_budget(run.ctx));
    sorted_runs.fetch_add(1, std::memory_order_relaxed);
    auto cols = parallel_run<SortedGroupSinkKind>(run.source, run.stages, spec, run.workers, run.ctx);
    // The error is wrapped in an engaged result, so the caller sees a failed query and not a route
    // that does not apply.
    if (!cols) return Result<SegmentOutput>(std::unexpect, std::move(cols).error());
    add_op_counts(*spec.counts, run.usage);
    return Result<SegmentOutput>(SegmentOutput{std::move(*cols), group_output_names(keys, aggs)});
}

}  // namespace dravik
