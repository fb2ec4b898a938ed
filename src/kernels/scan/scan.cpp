// Whole-column window kernels. Int-laned inputs are walked leaf by leaf in
// their stored encodings (Rle run by run, Delta through the fused walk
// members, every other leaf as narrow codes) into a per-lane push step;
// Float, Bool and Str inputs are materialised once. Every kernel makes one
// pass in row order and hands two buffers of the column's lane count to the
// builder of its output kind.
#include "kernels/scan/scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/sort.h"
#include "exec/sortcodes.h"
#include "kernels/agg_walk.h"
#include "kernels/math.h"
#include "kernels/scan/steps.h"
#include "scratch/scratch.h"
#include "pipeline/mod/ctx.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// These kinds go through the leaf-by-leaf integer walk. Bool is left out although cumulative scans
// accept it: int_scan widens its lanes to 0 and 1 itself, so its leaves never reach
// walk_int_lanes.
bool int_laned(Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; }

// The caller names the output kind, so a shifted Date column is built as Date again while sums and
// ranks come out as Int. `v` and `ok` are parallel: one value and one validity byte per row.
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

// ---- the integer lane walk ----

template <class T, class K>
void push_codes(const std::vector<T>& codes, int64_t base, bool has_mask, const uint8_t* mask, uint64_t n, K& k) {
    // The two loops differ only in the validity they push. Without a mask every lane counts as
    // valid and the mask bytes are not read at all, so they may hold leftovers of an earlier leaf.
    if (!has_mask) {
        // The addition is done on unsigned words, where wrapping is defined. A base of -3 with
        // code 5 gives 2, and a base near either end of the range cannot cause signed overflow.
        for (uint64_t j = 0; j < n; ++j) k.push(int64_t(uint64_t(base) + uint64_t(codes[j])), true);
    } else {
        // Validity is one bit per lane, lowest bit first: lane 10 is bit 2 of byte 1. A null lane
        // is still pushed, with its stored value, because the step has to see every lane to keep
        // its row position.
        for (uint64_t j = 0; j < n; ++j)
            k.push(int64_t(uint64_t(base) + uint64_t(codes[j])), ((mask[j >> 3] >> (j & 7)) & 1) != 0);
    }
}

// Reads an Rle payload as an 8-byte header whose first four bytes are the run count, then 16 bytes
// per run (value, then length), then an optional null mask in the last MASK_BYTES. Each run is
// expanded to one push per lane, so the steps need no knowledge of runs.
template <class K>
void walk_rle(const Cell* b, K& k) {
    // `masked` is the byte count of the trailing mask, or 0. The size checks below subtract it, so
    // it is only set when the payload is long enough to hold a mask; otherwise those subtractions
    // could wrap.
    const uint64_t masked = b->has(attrs::HAS_NULLS) && b->payload_len >= MASK_BYTES ? MASK_BYTES : 0;
    if (b->payload_len < 8 + masked) stop_assert("Rle payload holds its header");
    uint32_t runs;
    std::memcpy(&runs, b->payload, 4);
    // Widening the run count to 64 bits before multiplying keeps the product exact for every
    // 32-bit count. The subtraction on the right cannot wrap, because the check above has
    // established that header and mask fit.
    if (uint64_t(runs) * 16 > b->payload_len - masked - 8) stop_assert("Rle payload holds its runs");
    const uint8_t* mask = masked ? b->payload + b->payload_len - MASK_BYTES : nullptr;
    uint64_t lane = 0;
    for (uint32_t r = 0; r < runs; ++r) {
        int64_t v;
        uint64_t len;
        // Run r has its value at byte 8 + 16r and its length at 16 + 16r, so run 2 is read from
        // bytes 40 and 48. memcpy makes the reads independent of the payload's alignment.
        std::memcpy(&v, b->payload + 8 + 16 * uint64_t(r), 8);
        std::memcpy(&len, b->payload + 16 + 16 * uint64_t(r), 8);
        // Compared against the lanes still open rather than by adding first, so a huge length
        // cannot wrap past the test. It must come before the pushes, which write per-lane outputs
        // and index the mask by lane.
        if (len > b->lanes - lane) stop_assert("Rle runs add up to the block's lanes");
        if (!mask) {
            for (uint64_t j = 0; j < len; ++j) k.push(v, true);
        } else {
            // Here j is the lane within the block, not within the run, because the mask is
            // addressed by block lane.
            for (uint64_t j = lane; j < lane + len; ++j) k.push(v, ((mask[j >> 3] >> (j & 7)) & 1) != 0);
        }
        lane += len;
    }
    // The check inside the loop catches runs that are too long; this one catches runs that end
    // early, which would shift every later leaf's rows forward.
    if (lane != b->lanes) stop_assert("Rle runs add up to the block's lanes");
}

// Feeds k.push(value, valid) once per lane of an Int-laned column in lane
// order; Delta blocks go through `member`, one of the Delta walk members.
template <class K, class State>
void walk_int_lanes(const Cell* col, K& k, void (*member)(const uint8_t*, uint64_t, uint32_t, uint64_t, State)) {
    // Leaves are visited in column order and share one `k`, so running sums, last seen values and
    // windows carry over from one leaf to the next.
    std::vector<Leaf> leaves;
    vector_leaves(col, leaves);
    uint64_t total = 0;
    for (const Leaf& leaf : leaves) total += leaf.lanes;
    // Callers size their output buffers from col->lanes, and the steps get no row index. The
    // totals therefore have to agree before the first push.
    if (total != col->lanes) stop_assert("the leaves' lanes add up to the column's lanes");
    NarrowInts narrow;
    std::vector<uint8_t> mask(MASK_BYTES);
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell) {
            const Cell* b = leaf.cell();
            // Rle and Delta cells have walks of their own and skip the decode below. Every other
            // cell encoding, and every leaf that is not a cell, falls through to the narrow-code
            // path.
            if (b->enc() == Encoding::Rle) {
                walk_rle(b, k);
                continue;
            }
            if (b->enc() == Encoding::Delta) {
                // A Delta payload opens with 24 bytes: the first value, the smallest delta, and
                // the bit width in byte 16. Zero lanes are refused as well, since `lanes - 1`
                // below would wrap to a huge count.
                if (b->payload_len < 24 || b->lanes == 0) stop_assert("Delta payload holds its header");
                int64_t running, min_delta;
                std::memcpy(&running, b->payload, 8);
                std::memcpy(&min_delta, b->payload + 8, 8);
                const uint32_t width = b->payload[16];
                if (width > 64) stop_unreachable("widths are 1..=64");
                // The first lane's value sits in the header and is pushed here; the packed codes
                // cover only the remaining lanes. A block of 100 lanes thus gives one push here
                // and 99 through `member`. Delta lanes are handed over as valid, with no mask
                // consulted.
                k.push(running, true);
                member(b->payload + 24, b->payload_len - 24, width, b->lanes - 1, State{running, min_delta, k});
                continue;
            }
        }
        // `narrow` and `mask` are reused from leaf to leaf, so their contents hold only until the
        // next decode. The returned width names the one code buffer that was filled for this leaf.
        const auto [w, has_mask] = leaf_into_int_narrow(leaf, leaf.lanes, narrow, mask);
        switch (w) {
            case NarrowWidth::U8: push_codes(narrow.codes8, narrow.base, has_mask, mask.data(), leaf.lanes, k); break;
            case NarrowWidth::U16: push_codes(narrow.codes16, narrow.base, has_mask, mask.data(), leaf.lanes, k); break;
            case NarrowWidth::U32: push_codes(narrow.codes32, narrow.base, has_mask, mask.data(), leaf.lanes, k); break;
            // Full-width lanes are passed with base 0, because values64 already holds whole values
            // and not offsets from narrow.base.
            case NarrowWidth::I64: push_codes(narrow.values64, 0, has_mask, mask.data(), leaf.lanes, k); break;
        }
    }
}

// One scan over an Int-laned column (or Bool lanes widened to 0/1): the
// step's state is preset with the operator's fill value.
template <class Step, class State>
CellRef int_scan(const Cell* c, Kind out_kind, int64_t fill, uint64_t offset,
                 void (*member)(const uint8_t*, uint64_t, uint32_t, uint64_t, State)) {
    // The state is sized once for the whole column and the step refers to it, so `st` must outlive
    // `step`. After the walk its values and validity are the finished output and go straight to
    // the builder.
    ScanState st(c->lanes, fill, fill);
    st.offset = offset;
    Step step{st};
    // Bool lanes are fed as 0 or 1, so a cumulative sum over true, false, true gives 1, 1, 2.
    // `member` is not used on this path, since Bool never reaches the Delta walk.
    if (c->kind_enum() == Kind::Bool) {
        const Lanes<uint8_t> b = vector_into_bool(c);
        for (size_t i = 0; i < b.values.size(); ++i) step.push(b.values[i] != 0, b.validity[i] != 0);
    } else {
        walk_int_lanes(c, step, member);
    }
    return build_int(out_kind, st.values, st.validity);
}

// These serve as starting values for minimum and maximum: any first valid value is at least as
// good as the start, so it needs no special case.
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Only the three cumulative codes may be passed; whatever is neither CumSum nor CumMin is run as a
// maximum. Each step type must be paired with the Delta member of the same operator. The output
// kind is Int even for Bool input.
CellRef int_cum(WindowFn::Code code, const Cell* c) {
    if (code == WindowFn::CumSum) return int_scan<CumSumStep>(c, Kind::Int, 0, 0, &unpack_chunks_cum_sum_delta);
    if (code == WindowFn::CumMin) return int_scan<CumMinStep>(c, Kind::Int, I64_MAX, 0, &unpack_chunks_cum_min_delta);
    return int_scan<CumMaxStep>(c, Kind::Int, I64_MIN, 0, &unpack_chunks_cum_max_delta);
}

// Works on materialised lanes, with null handling that depends on the operator: a null lane comes
// out null in each case, but the running value survives it, so 1, null, 2 sums to 1, null, 3.
CellRef float_cum(WindowFn::Code code, const Lanes<double>& in) {
    const uint64_t n = in.values.size();
    std::vector<double> out(n, 0.0);
    std::vector<uint8_t> ok(n, 0);
    if (code == WindowFn::CumSum) {
        double sum = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            // A null contributes 0.0 and so leaves the sum as it is. A valid NaN is added like any
            // value and makes every later sum NaN, unlike in the minimum and maximum below.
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
            // A skipped lane keeps the 0.0 and the null flag its buffers were filled with; `acc`
            // and `have` pass over it unchanged.
            if (!in.validity[i]) continue;
            const double v = in.values[i];
            if (!std::isnan(v)) {
                acc = is_min ? std::min(acc, v) : std::max(acc, v);
                have = true;
            }
            out[i] = acc;
            // Validity follows `have`, not the lane's own value. For the minimum of NaN, 3, NaN
            // the outputs are null, 3, 3: the last NaN lane reports the extreme found so far.
            ok[i] = have;
        }
    }
    return build_float(out, ok);
}

// Row i takes the value and validity of row i - k. The first k rows are null, and when k reaches
// or exceeds the row count the loop never runs and the whole output is null.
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

// A row is valid as soon as any row up to and including it was valid. Leading nulls stay null with
// a default value, so null, 4, null becomes null, 4, 4.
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

// Row 0 has no predecessor and stays null. Any other row needs both itself and the row before it
// to be valid, so a single null blanks two results: 1, null, 5, 7 gives null, null, null, 2.
template <class T>
void diff_lanes(const Lanes<T>& in, std::vector<T>& out, std::vector<uint8_t>& ok) {
    const uint64_t n = in.values.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    for (uint64_t i = 1; i < n; ++i) {
        // Integers are subtracted as unsigned words so that a difference beyond the int64 range
        // wraps instead of being undefined. The subtraction also runs over null lanes, whose
        // result is hidden by `ok`.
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
    // Picks the operator for the kinds that are materialised into plain vectors. `k` matters to
    // Shift only; forward fill ignores it. Both helpers size `out` and `ok` themselves, so empty
    // vectors are passed in.
    auto apply = [&](const auto& in, auto& out) {
        if (code == WindowFn::Shift)
            shift_lanes(in, k, out, ok);
        else
            ffill_lanes(in, out, ok);
    };
    if (int_laned(kind)) {
        // The shift distance travels as the state's offset, and the fill value 0 stands in the
        // rows that have no source. Passing `kind` on keeps a Date or Timestamp column what it
        // was.
        if (code == WindowFn::Shift) return int_scan<ShiftStep>(c, kind, 0, k, &unpack_chunks_shift_delta);
        return int_scan<FfillStep>(c, kind, 0, 0, &unpack_chunks_forward_fill_delta);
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
        // Strings are pushed row by row into their builder, so no second vector of strings is
        // built. `in` has to stay alive through the loops, because pushes read from it.
        const Lanes<std::string> in = vector_into_str(c);
        const uint64_t n = in.values.size();
        StrBuilder b = str_builder_new();
        if (code == WindowFn::Shift) {
            for (uint64_t i = 0; i < n; ++i) {
                // `i >= k` is tested first: for smaller i the index i - k would wrap around and
                // read out of bounds.
                if (i >= k && in.validity[i - k])
                    str_builder_push(b, in.values[i - k]);
                else
                    str_builder_push_null(b);
            }
        } else {
            // Remembers the row of the last valid string instead of the string itself, which
            // avoids a copy per valid row. It is empty until the first valid row, and rows before
            // that are null.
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

// Feeds a Float column's materialised lanes to a push state.
template <class K>
void push_floats(const Cell* c, K& k) {
    // Nulls are pushed too, with their flag, so the push state sees one call per row and its
    // windows are counted in rows, not in valid values.
    const Lanes<double> in = vector_into_float(c);
    for (size_t i = 0; i < in.values.size(); ++i) k.push(in.values[i], in.validity[i] != 0);
}

// Shared by row-count windows and time windows, which differ only in `edge` and `cap`. Int columns
// use integer states for minimum, maximum, sum and mean, and the moments state for Var and Std;
// Float columns always go through push_floats. Kinds other than Int and Float are refused with
// Type.
KernelResult<CellRef> rolling_any(const Cell* c, RollingAgg agg, uint64_t min_samples, uint64_t cap, WindowEdge edge) {
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    const uint64_t n = c->lanes;
    const bool var = agg == RollingAgg::Var || agg == RollingAgg::Std;
    // Raises the caller's minimum: 0 becomes 1 for every aggregate, and for Var and Std both 0 and
    // 1 become 2.
    const uint64_t min_valid = std::max<uint64_t>(min_samples, var ? 2 : 1);
    if (agg == RollingAgg::Min || agg == RollingAgg::Max) {
        const bool is_min = agg == RollingAgg::Min;
        if (kind == Kind::Int) {
            RollMinMaxPush<int64_t> k(edge, is_min, min_valid, cap, n);
            walk_int_lanes(c, k, &unpack_chunks_rolling_minmax_delta);
            return build_int(Kind::Int, k.out, k.ok);
        }
        RollMinMaxPush<double> k(edge, is_min, min_valid, cap, n);
        push_floats(c, k);
        return build_float(k.out, k.ok);
    }
    if (kind == Kind::Int && !var) {
        RollIntSumPush k(edge, min_valid, cap, n);
        walk_int_lanes(c, k,
                       agg == RollingAgg::Sum ? &unpack_chunks_rolling_sum_delta : &unpack_chunks_rolling_mean_delta);
        // One integer state yields both results; which buffer is used depends on the aggregate. A
        // sum stays Int, a mean is built as Float.
        return agg == RollingAgg::Sum ? build_int(Kind::Int, k.sums, k.ok) : build_float(k.means, k.ok);
    }
    // From here on an Int column can only be asking for Var or Std, because the branch above has
    // returned for its sums and means.
    const MomentStat stat = agg == RollingAgg::Sum    ? MomentStat::Sum
                            : agg == RollingAgg::Mean ? MomentStat::Mean
                            : agg == RollingAgg::Var  ? MomentStat::Var
                                                      : MomentStat::Std;
    if (!var) {
        RollSumPush k(edge, stat, min_valid, cap, n);
        push_floats(c, k);
        return build_float(k.out, k.ok);
    }
    RollMomentsPush k(edge, stat, min_valid, cap, n);
    if (kind == Kind::Int) {
        walk_int_lanes(c, k, &unpack_chunks_rolling_var_delta);
    } else {
        push_floats(c, k);
    }
    return build_float(k.out, k.ok);
}

}  // namespace

namespace {

// Ranks of the valid rows listed in rank order, written at those rows;
// `same(a, b)` tells neighbours of one tie group apart.
template <class Same>
void rank_into(std::span<const uint64_t> rows, RankMethod method, Same same, std::vector<int64_t>& ints,
               std::vector<double>& avg, std::vector<uint8_t>& ok) {
    // Walks `rows` one tie group at a time: [s, e) are the positions of the group, g its number.
    // Only lanes listed in `rows` are written, so null lanes keep what the caller put there.
    // Average writes `avg` and every other method `ints`, which means only that one buffer needs
    // room for the lanes.
    uint64_t g = 0;
    for (uint64_t s = 0; s < rows.size(); ++g) {
        uint64_t e = s + 1;
        while (e < rows.size() && same(rows[e], rows[s])) ++e;
        for (uint64_t p = s; p < e; ++p) {
            const uint64_t r = rows[p];
            ok[r] = 1;
            switch (method) {
                // The group holds ranks s + 1 to e, and their mean is half the sum of the two
                // ends. With s = 1 and e = 3 the ranks are 2 and 3, and (1 + 1 + 3) * 0.5 gives
                // 2.5.
                case RankMethod::Average: avg[r] = double(s + 1 + e) * 0.5; break;
                case RankMethod::Min: ints[r] = int64_t(s + 1); break;
                case RankMethod::Max: ints[r] = int64_t(e); break;
                case RankMethod::Dense: ints[r] = int64_t(g + 1); break;
                // Uses the position itself, so tied rows get different ranks in the order `rows`
                // lists them. This is why callers must bring ties in row order.
                case RankMethod::Ordinal: ints[r] = int64_t(p + 1); break;
            }
        }
        s = e;
    }
}

// `rows` lists the valid rows of a column of n rows, best first. Rows missing from it come out
// null, since `ok` starts at 0 and is set only for ranked rows.
template <class Same>
CellRef write_ranks(uint64_t n, std::span<const uint64_t> rows, RankMethod method, Same same) {
    std::vector<int64_t> ints(n, 0);
    std::vector<double> avg(method == RankMethod::Average ? n : 0, 0.0);
    std::vector<uint8_t> ok(n, 0);
    rank_into(rows, method, same, ints, avg, ok);
    if (method == RankMethod::Average) return build_float(avg, ok);
    return build_int(Kind::Int, ints, ok);
}

// The rank keys of an Int or Float column: the values, or the Float values'
// total-order keys.
KernelResult<std::pair<std::vector<int64_t>, std::vector<uint8_t>>> rank_keys(const Cell* c) {
    // Mapping Float values to integer keys lets one sort and one equality test serve both kinds.
    // Ties are then decided on the keys, not by comparing doubles. Keys of null rows are filled in
    // as well and must be skipped through the validity.
    std::pair<std::vector<int64_t>, std::vector<uint8_t>> out;
    if (c->kind_enum() == Kind::Int) {
        Lanes<int64_t> in = vector_into_int(c);
        out.first = std::move(in.values);
        out.second = std::move(in.validity);
    } else if (c->kind_enum() == Kind::Float) {
        Lanes<double> in = vector_into_float(c);
        out.first.resize(in.values.size());
        for (size_t i = 0; i < in.values.size(); ++i) out.first[i] = float_total_order(in.values[i]);
        out.second = std::move(in.validity);
    } else {
        return fail(KernelError::type());
    }
    return out;
}

}  // namespace

// Ranks by one of two routes with the same final step: packed sort codes and a radix sort for Int
// when `packed_codes` is set and codes can be built, otherwise a stable comparison sort over
// rank_keys. Null rows get no rank and do not count towards the ranks of others.
KernelResult<CellRef> rank_kernel(const CellRef& column, RankMethod method, bool descending, bool packed_codes) {
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    const uint64_t n = c->lanes;
    if (kind == Kind::Int && packed_codes) {
        // The direction is handed to the code builder, so the radix order is already the wanted
        // one and the steps after it do not look at `descending` again.
        const SortCodeKey key{&column, uint8_t(descending)};
        if (std::optional<SortCodes> codes = build_sort_codes(std::span<const SortCodeKey>(&key, 1), n)) {
            QueryCtx clear;
            RadixOrder order = DV_TRY(radix_sort_codes(codes->codes, codes->bits, clear));
            const std::vector<uint8_t> valid = vector_into_int(c).validity;
            RawVector<uint64_t>& rows = order.order;
            // The radix order covers all n rows, including nulls. std::remove_if keeps the order
            // of the rows that remain, so the ranks still follow the sort after the nulls are
            // dropped.
            rows.erase(std::remove_if(rows.begin(), rows.end(), [&](uint64_t r) { return !valid[r]; }), rows.end());
            const RawVector<uint64_t>& k = codes->codes;
            // `k` is indexed by row, not by sorted position, so two rows tie when their codes are
            // equal.
            return write_ranks(n, rows, method, [&](uint64_t a, uint64_t b) { return k[a] == k[b]; });
        }
    }
    auto [keys, valid] = DV_TRY(rank_keys(c));
    std::vector<uint64_t> rows;
    rows.reserve(n);
    // Rows are collected in ascending order, which together with the stable sorts below puts ties
    // in row order.
    for (uint64_t i = 0; i < n; ++i)
        if (valid[i]) rows.push_back(i);
    // Descending order has its own comparator instead of reversing an ascending result, because a
    // reversal would also turn tied rows around and change the Ordinal ranks.
    if (descending)
        std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) { return keys[a] > keys[b]; });
    else
        std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) { return keys[a] < keys[b]; });
    return write_ranks(n, rows, method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; });
}

// Ranks every segment [bounds[i], bounds[i + 1]) on its own, starting again at 1, and writes into
// buffers shared by the whole column. Bounds must run from 0 to the row count without descending;
// equal neighbours are accepted here and describe an empty segment, which writes nothing.
KernelResult<CellRef> rank_segments_kernel(const CellRef& column, RankMethod method, bool descending,
                                           std::span<const uint64_t> bounds) {
    const uint64_t n = column->lanes;
    if (bounds.empty() || bounds.front() != 0 || bounds.back() != n) stop_assert("segments cover the column");
    auto [keys, valid] = DV_TRY(rank_keys(column.get()));
    // Only the buffer the method writes gets lanes; the other stays empty and is never touched by
    // rank_into.
    std::vector<int64_t> ints(method == RankMethod::Average ? 0 : n, 0);
    std::vector<double> avg(method == RankMethod::Average ? n : 0, 0.0);
    std::vector<uint8_t> ok(n, 0);
    // Valid rows in rank order, ties in row order, as the stable sort of a
    // column of the segment's rows orders them.
    std::vector<std::pair<int64_t, uint64_t>> order;
    std::vector<uint64_t> rows;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i] > bounds[i + 1]) stop_assert("segment bounds ascend");
        order.clear();
        for (uint64_t r = bounds[i]; r < bounds[i + 1]; ++r)
            if (valid[r]) order.emplace_back(keys[r], r);
        // The row number is the second sort key and ascends in both directions. It makes every
        // pair distinct, so the unstable std::sort still gives one fixed order with ties by row.
        if (descending)
            std::sort(order.begin(), order.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        else
            std::sort(order.begin(), order.end());
        rows.resize(order.size());
        for (size_t j = 0; j < order.size(); ++j) rows[j] = order[j].second;
        rank_into(rows, method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; }, ints, avg, ok);
    }
    if (method == RankMethod::Average) return build_float(avg, ok);
    return build_int(Kind::Int, ints, ok);
}

// Numbers rows from 1 and never looks at the values: null rows are counted too, and every output
// lane is valid.
KernelResult<CellRef> row_number_kernel(const CellRef& column) {
    const uint64_t n = column->lanes;
    std::vector<int64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = int64_t(i + 1);
    return build_int(Kind::Int, v, std::vector<uint8_t>(n, 1));
}

// The window covers a fixed number of rows, described by a WindowEdge that has a size and no time
// array. Size 0 is refused before any work.
KernelResult<CellRef> rolling_kernel(const CellRef& column, RollingAgg agg, uint64_t size, uint64_t min_samples) {
    if (size == 0) return fail(KernelError::type());
    return rolling_any(column.get(), agg, min_samples, ring_slots(size, column->lanes), WindowEdge{size, nullptr, 0});
}

KernelResult<CellRef> ewm_kernel(const CellRef& column, EwmStat stat, double alpha) {
    // Written as a negated range test so that a NaN alpha, for which both comparisons are false,
    // is refused together with 0, negative values and values above 1.
    if (!(alpha > 0.0 && alpha <= 1.0)) return fail(KernelError::type());
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    EwmPush k(uint8_t(stat), alpha, c->lanes);
    if (kind == Kind::Int)
        walk_int_lanes(c, k, &unpack_chunks_ewm_delta);
    else
        push_floats(c, k);
    return build_float(k.out, k.ok);
}

// Tries the zone maps first and decodes the column only if they do not settle the question. In the
// decoded check a null makes the column unsorted, while equal neighbours are fine: 3, 3, 5 passes
// and 3, 2 does not.
bool column_is_sorted(const CellRef& column) {
    if (column->lanes == 0 || sorted_by_zonemaps(column)) return true;
    const Lanes<int64_t> t = vector_into_int(column.get());
    for (size_t i = 0; i < t.values.size(); ++i) {
        if (!t.validity[i]) return false;
        if (i && t.values[i] < t.values[i - 1]) return false;
    }
    return true;
}

// The window is measured in time rather than rows, so the timestamps must line up with the values
// row for row and must not go backwards. Mismatched kinds, lengths or a window below 1 give Type;
// unsorted times give Shape.
KernelResult<CellRef> rolling_by_kernel(const CellRef& values, const CellRef& time, int64_t window_ns, RollingAgg agg) {
    if (window_ns < 1) return fail(KernelError::type());
    if (time->kind_enum() != Kind::Timestamp) return fail(KernelError::type());
    if (values->lanes != time->lanes) return fail(KernelError::type());
    if (!column_is_sorted(time)) return fail(KernelError::shape());
    const std::vector<int64_t> times = vector_into_int(time.get()).values;
    // The edge keeps a bare pointer to these timestamps, so `times` has to live until rolling_any
    // returns. Its capacity is the full row count, because a time window may hold any number of
    // rows, for instance when all timestamps are equal.
    return rolling_any(values.get(), agg, 1, times.size(), WindowEdge{0, times.data(), window_ns});
}

// Routes a window function to its kernel and checks what the kernels themselves do not. Cumulative
// scans take Int, Bool and Float, differences only Int and Float; the rolling, ewm and rank
// kernels do their own kind checks.
KernelResult<CellRef> scan_kernel(const WindowFn& fn, const CellRef& column) {
    const Cell* c = column.get();
    const Kind kind = c->kind_enum();
    switch (fn.code) {
        case WindowFn::CumSum:
        case WindowFn::CumMin:
        case WindowFn::CumMax:
            if (kind == Kind::Int || kind == Kind::Bool) return int_cum(fn.code, c);
            if (kind == Kind::Float) return float_cum(fn.code, vector_into_float(c));
            return fail(KernelError::type());
        case WindowFn::Shift:
            // Checked before the cast below, which would turn a negative distance into a huge
            // unsigned one.
            if (fn.n < 0) return fail(KernelError::type());
            return move_lanes(fn.code, uint64_t(fn.n), c);
        case WindowFn::ForwardFill: return move_lanes(fn.code, 0, c);
        case WindowFn::Diff: {
            std::vector<uint8_t> ok;
            if (kind == Kind::Int) return int_scan<DiffStep>(c, Kind::Int, 0, 0, &unpack_chunks_diff_delta);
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

// ---- windows over segments of plain lanes ----

namespace dravik {

namespace {

// Each segment's lanes into one kernel state, restarted at every segment.
template <class K, class T>
void push_segments(K& k, std::span<const T> v, std::span<const uint8_t> valid, std::span<const uint64_t> bounds) {
    // The state gets no lane index, so bounds must cover all lanes without gaps for its outputs to
    // line up. Restarting before each segment, the first included, keeps values of one segment out
    // of the windows of the next.
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        k.restart();
        for (uint64_t i = bounds[s]; i < bounds[s + 1]; ++i) k.push(v[i], valid[i] != 0);
    }
}

// The cumulative scans, shift, forward fill, difference and row number of
// one segment [lo, hi), with the fill values of the whole-column kernels.
template <class T>
void segment_scan(const WindowFn& fn, std::span<const T> v, std::span<const uint8_t> valid, uint64_t lo, uint64_t hi,
                  std::vector<T>& out, std::vector<uint8_t>& ok) {
    // Relies on segment_window having filled `out` with zeros and `ok` with 0 for all lanes:
    // several cases leave lanes unwritten and count on them being null already. Indices are those
    // of the whole column, and nothing outside [lo, hi) is read or written.
    constexpr bool is_float = std::is_floating_point_v<T>;
    switch (fn.code) {
        case WindowFn::CumSum: {
            T acc{};
            for (uint64_t i = lo; i < hi; ++i) {
                // Both branches leave the sum unchanged at a null, and the lane then carries the
                // running sum with a null flag. The integer sum wraps on overflow.
                if constexpr (is_float)
                    acc += valid[i] ? v[i] : 0.0;
                else if (valid[i])
                    acc = wrapping_add(acc, v[i]);
                out[i] = acc;
                ok[i] = valid[i];
            }
            break;
        }
        case WindowFn::CumMin:
        case WindowFn::CumMax: {
            const bool is_min = fn.code == WindowFn::CumMin;
            if constexpr (is_float) {
                // A NaN counts as seen but never decides; a prefix of NaNs only is null.
                double acc = is_min ? INFINITY : -INFINITY;
                bool have = false;
                for (uint64_t i = lo; i < hi; ++i) {
                    // Nothing is written for a null lane, which stays at the 0.0 and null it was
                    // prepared with.
                    if (!valid[i]) continue;
                    if (!std::isnan(v[i])) {
                        acc = is_min ? std::min(acc, v[i]) : std::max(acc, v[i]);
                        have = true;
                    }
                    out[i] = acc;
                    ok[i] = have;
                }
            } else {
                int64_t acc = is_min ? I64_MAX : I64_MIN;
                for (uint64_t i = lo; i < hi; ++i) {
                    if (valid[i]) {
                        acc = (is_min ? v[i] < acc : v[i] > acc) ? v[i] : acc;
                        out[i] = acc;
                        ok[i] = 1;
                    } else {
                        // A null lane gets the operator's starting value, not the running extreme,
                        // and its flag stays 0. `acc` is kept, so the next valid lane continues
                        // from it.
                        out[i] = is_min ? I64_MAX : I64_MIN;
                    }
                }
            }
            break;
        }
        case WindowFn::Shift: {
            const uint64_t k = uint64_t(fn.n);
            for (uint64_t i = lo; i < hi; ++i) {
                // The distance is measured from the segment's start, so no value comes from the
                // segment before. With lo = 10 and k = 2, lanes 10 and 11 stay null and lane 12
                // takes lane 10.
                if (i - lo >= k) {
                    out[i] = v[i - k];
                    ok[i] = valid[i - k];
                }
            }
            break;
        }
        case WindowFn::ForwardFill: {
            T last{};
            bool seen = false;
            for (uint64_t i = lo; i < hi; ++i) {
                if (valid[i]) {
                    last = v[i];
                    seen = true;
                }
                out[i] = last;
                ok[i] = seen;
            }
            break;
        }
        case WindowFn::Diff: {
            // Starts at lo + 1, because the first lane of a segment has no predecessor inside it
            // and must stay null even when the lane before it belongs to another segment.
            for (uint64_t i = lo + 1; i < hi; ++i) {
                if constexpr (is_float)
                    out[i] = v[i] - v[i - 1];
                else
                    out[i] = wrapping_sub(v[i], v[i - 1]);
                ok[i] = valid[i] && valid[i - 1];
            }
            break;
        }
        default: stop_unreachable("segment scans are cumulative, shift, forward fill and difference");
    }
}

// The valid lanes of [lo, hi) in rank order, ties in lane order, packed as
// (key distance from the segment's first key in rank order, lane offset)
// in one word and sorted as words (a radix sort past a few hundred lanes);
// false when the keys' range and the offsets do not fit one word.
bool packed_rank_order(std::span<const int64_t> keys, std::span<const uint8_t> valid, uint64_t lo, uint64_t hi,
                       bool descending, std::vector<uint64_t>& words, std::vector<uint64_t>& scratch,
                       std::vector<uint64_t>& rows) {
    // The two start crossed over, so min > max afterwards means that no valid lane was met. That
    // case returns true with `rows` empty: there is nothing to rank, and no other route is needed.
    int64_t min = std::numeric_limits<int64_t>::max(), max = std::numeric_limits<int64_t>::min();
    for (uint64_t r = lo; r < hi; ++r)
        if (valid[r]) min = std::min(min, keys[r]), max = std::max(max, keys[r]);
    rows.clear();
    if (min > max) return true;
    // The unsigned difference is right for every pair of int64 values, even from the smallest to
    // the largest, where a signed subtraction would overflow.
    const uint64_t range = uint64_t(max) - uint64_t(min);
    // Enough bits for the largest offset, hi - lo - 1, so [lo, hi) must not be empty. A segment of
    // 3 lanes has offsets up to 2 and needs 2 bits; keys from 5 to 9 have range 4 and need 3.
    const uint32_t obits = uint32_t(std::bit_width(hi - lo - 1));
    const uint32_t kbits = uint32_t(std::bit_width(range));
    // A wide key range fails here before any word is built, and the caller then sorts pairs
    // instead.
    if (kbits + obits > 64) return false;
    words.clear();
    for (uint64_t r = lo; r < hi; ++r) {
        if (!valid[r]) continue;
        // Descending order measures the distance down from the largest key, so that an ascending
        // sort of the words always gives rank order. The offset below it is never turned around,
        // which keeps ties in lane order both ways.
        const uint64_t d = descending ? uint64_t(max) - uint64_t(keys[r]) : uint64_t(keys[r]) - uint64_t(min);
        // Keys 5, 9, 5 with 2 offset bits pack ascending to 0, 17 and 2. Sorted they are 0, 2, 17,
        // which names offsets 0, 2, 1. Descending they pack to 16, 1 and 18, giving offsets 1, 0,
        // 2.
        words.push_back(obits ? (d << obits) | (r - lo) : d);
    }
    const uint32_t total = kbits + obits;
    if (words.size() < 256 || total == 0) {
        std::sort(words.begin(), words.end());
    } else {
        // Least significant digit first, 11 bits a pass: each pass stable.
        scratch.resize(words.size());
        uint64_t count[2048];
        // Only the bits in use are sorted, so a total of 20 bits takes two passes. Stability
        // matters because each pass must keep the order the lower digits have set up.
        for (uint32_t shift = 0; shift < total; shift += 11) {
            std::fill(std::begin(count), std::end(count), 0);
            for (uint64_t w : words) ++count[(w >> shift) & 2047];
            // Turns the digit counts into starting positions: count[d] becomes the number of words
            // with a smaller digit, and the loop below advances it with every word placed.
            for (uint64_t d = 0, sum = 0; d < 2048; ++d) {
                const uint64_t k = count[d];
                count[d] = sum;
                sum += k;
            }
            for (uint64_t w : words) scratch[count[(w >> shift) & 2047]++] = w;
            // After each pass the result is in `words` again, whatever the number of passes. The
            // two vectors have equal length, so the next pass can write into the other one.
            words.swap(scratch);
        }
    }
    // Cuts the offset back out of the word; adding lo makes it a lane of the whole column again.
    const uint64_t mask = obits ? (uint64_t(1) << obits) - 1 : 0;
    rows.resize(words.size());
    for (size_t j = 0; j < words.size(); ++j) rows[j] = lo + (words[j] & mask);
    return true;
}

// The ranks of each segment's valid lanes, ties in lane order, as the
// rank kernel ranks a column of the segment alone.
void segment_ranks(const WindowFn& fn, std::span<const int64_t> keys, std::span<const uint8_t> valid,
                   std::span<const uint64_t> bounds, SegmentLanes& out) {
    // The vectors are declared outside the loop so that their storage is reused from segment to
    // segment. Each is cleared or resized before use, so no lanes of an earlier segment remain.
    const bool average = fn.method == RankMethod::Average;
    std::vector<std::pair<int64_t, uint64_t>> order;
    std::vector<uint64_t> rows, words, scratch;
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        const uint64_t lo = bounds[s], hi = bounds[s + 1];
        // A lone lane ranks 1 under every method, Average included, so no sort is needed. If it is
        // null, its prepared null output stands.
        if (hi - lo == 1) {
            if (valid[lo]) {
                out.ok[lo] = 1;
                if (average)
                    out.floats[lo] = 1.0;
                else
                    out.ints[lo] = 1;
            }
            continue;
        }
        if (packed_rank_order(keys, valid, lo, hi, fn.descending, words, scratch, rows)) {
            rank_into(rows, fn.method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; }, out.ints,
                      out.floats, out.ok);
            continue;
        }
        // Reached only when key range and offsets need more than 64 bits together, as with a
        // segment holding both the smallest and the largest int64. Sorting (key, lane) pairs gives
        // the same order without packing.
        order.clear();
        for (uint64_t r = lo; r < hi; ++r)
            if (valid[r]) order.emplace_back(keys[r], r);
        if (fn.descending)
            std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
                return a.first > b.first || (a.first == b.first && a.second < b.second);
            });
        else
            std::sort(order.begin(), order.end());
        rows.resize(order.size());
        for (size_t j = 0; j < order.size(); ++j) rows[j] = order[j].second;
        rank_into(rows, fn.method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; }, out.ints, out.floats,
                  out.ok);
    }
}

// The first `cap` valid lanes of [lo, hi) in rank order (ties in lane
// order) into keys/lanes[0..size), size returned. A later lane enters only
// past a kept lane with a strictly better key, so it stays behind its ties.
template <bool Descending>
uint64_t top_lanes(const int64_t* keys, const uint8_t* valid, uint64_t lo, uint64_t hi, uint64_t cap, int64_t* tk,
                   uint64_t* tl) {
    // Strictly better, so equal keys compare false both ways. The insertion below depends on that
    // to keep a later lane behind its ties.
    auto better = [](int64_t a, int64_t b) { return Descending ? a > b : a < b; };
    uint64_t size = 0;
    for (uint64_t r = lo; r < hi; ++r) {
        if (!valid[r]) continue;
        const int64_t k = keys[r];
        // Once the list is full, a lane that does not beat the last kept key is dropped at once.
        // Reading tk[cap - 1] requires cap to be at least 1, which segment_top_ranks checks.
        if (size == cap && !better(k, tk[cap - 1])) continue;
        // While there is room the list grows by one; after that the last entry is the one given
        // up. With cap 2 and ascending keys 5, 3, 5, 3 the list goes 5, then 3 5, skips the third
        // lane, and ends with lanes 1 and 3.
        uint64_t j = size < cap ? size++ : cap - 1;
        for (; j > 0 && better(k, tk[j - 1]); --j) tk[j] = tk[j - 1], tl[j] = tl[j - 1];
        tk[j] = k, tl[j] = r;
    }
    return size;
}

// For each segment, appends the kept lanes in rank order. Ordinal gives at most `cap` entries per
// segment, whereas Min may give more, because every lane tied with the last kept one is listed
// too.
void segment_top_rank_keys(const WindowFn& fn, std::span<const int64_t> keys, std::span<const uint8_t> valid,
                           std::span<const uint64_t> bounds, uint64_t cap, std::vector<TopRank>& out) {
    int64_t tk[TOP_RANK_MAX_CAP];
    uint64_t tl[TOP_RANK_MAX_CAP];
    const bool min = fn.method == RankMethod::Min;
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        const uint64_t lo = bounds[s], hi = bounds[s + 1];
        const uint64_t size = fn.descending ? top_lanes<true>(keys.data(), valid.data(), lo, hi, cap, tk, tl)
                                            : top_lanes<false>(keys.data(), valid.data(), lo, hi, cap, tk, tl);
        // Min: a kept lane ranks at the first place of its key.
        uint64_t first = 0;
        for (uint64_t i = 0; i < size; ++i) {
            // `first` moves only when the key changes, so keys 2, 2, 7 rank 1, 1, 3 by Min and 1,
            // 2, 3 by Ordinal. After the loop it marks where the last kept key begins, which the
            // tie search below uses.
            if (i == 0 || tk[i] != tk[i - 1]) first = i;
            out.push_back({tl[i], int64_t(min ? first + 1 : i + 1)});
        }
        // Min with all cap lanes kept: a lane left out that ties the last
        // kept one shares its rank.
        if (min && size == cap) {
            // With fewer than `cap` lanes kept, every valid lane is already listed and this second
            // pass is not needed. With cap 2 and keys 4, 4, 4, lanes 0 and 1 are kept and lane 2
            // is added here with rank 1.
            const int64_t last = tk[size - 1], rank = int64_t(first + 1);
            uint64_t kept = 0;  // the kept lanes of that key, met in lane order
            for (uint64_t r = lo; r < hi; ++r) {
                if (!valid[r] || keys[r] != last) continue;
                // The kept lanes of this key stand in ascending lane order from tl[first], and the
                // loop meets lanes in the same order, so one counter is enough to tell listed
                // lanes from left-out ones.
                if (kept < size - first && tl[first + kept] == r) {
                    ++kept;
                    continue;
                }
                out.push_back({r, rank});
            }
        }
    }
}

template <class T>
void segment_rolling(const WindowFn& fn, std::span<const T> v, std::span<const uint8_t> valid,
                     std::span<const uint64_t> bounds, SegmentLanes& out) {
    // One state is sized for all lanes of the column and restarted per segment, which avoids an
    // allocation for each segment. The choice of state follows rolling_any, so both give a segment
    // the same treatment.
    const uint64_t n = v.size();
    const bool var = fn.code == WindowFn::RollingVar || fn.code == WindowFn::RollingStd;
    const uint64_t min_valid = std::max<uint64_t>(fn.min_samples, var ? 2 : 1);
    const uint64_t cap = ring_slots(fn.size, n);
    const WindowEdge edge{fn.size, nullptr, 0};
    if (fn.code == WindowFn::RollingMin || fn.code == WindowFn::RollingMax) {
        RollMinMaxPush<T> k(edge, fn.code == WindowFn::RollingMin, min_valid, cap, n);
        push_segments(k, v, valid, bounds);
        // The buffer matching the lane type becomes the output, in line with segment_window_kind,
        // which reports the input kind for a rolling minimum or maximum.
        if constexpr (std::is_same_v<T, int64_t>)
            out.ints = std::move(k.out);
        else
            out.floats = std::move(k.out);
        out.ok = std::move(k.ok);
        return;
    }
    // Integer sums and means are finished in this branch. What passes it is either Float lanes or
    // an integer Var or Std, and all of those give Float results.
    if constexpr (std::is_same_v<T, int64_t>) {
        if (!var) {
            RollIntSumPush k(edge, min_valid, cap, n);
            push_segments(k, v, valid, bounds);
            if (fn.code == WindowFn::RollingSum)
                out.ints = std::move(k.sums);
            else
                out.floats = std::move(k.means);
            out.ok = std::move(k.ok);
            return;
        }
    }
    const MomentStat stat = fn.code == WindowFn::RollingSum    ? MomentStat::Sum
                            : fn.code == WindowFn::RollingMean ? MomentStat::Mean
                            : fn.code == WindowFn::RollingVar  ? MomentStat::Var
                                                               : MomentStat::Std;
    // Both moment states expose the same `out` and `ok`, so one generic lambda can drive either.
    // It moves the buffers out, and the state must not be used afterwards.
    auto run = [&](auto& k) {
        push_segments(k, v, valid, bounds);
        out.floats = std::move(k.out);
        out.ok = std::move(k.ok);
    };
    if (var) {
        RollMomentsPush k(edge, stat, min_valid, cap, n);
        run(k);
    } else {
        RollSumPush k(edge, stat, min_valid, cap, n);
        run(k);
    }
}

}  // namespace

// Gives the output kind of a function over segment lanes, or nothing when the pair is not
// supported. segment_window relies on it both as its check and to choose the buffer to fill, so a
// case added there needs its entry here. Bool and Str inputs are never accepted.
std::optional<Kind> segment_window_kind(const WindowFn& fn, Kind input) {
    const bool number = input == Kind::Int || input == Kind::Float;
    switch (fn.code) {
        case WindowFn::Shift:
            // A negative distance is turned away here, because segment_scan casts it to unsigned
            // without a check of its own.
            if (fn.n < 0) return std::nullopt;
            [[fallthrough]];
        case WindowFn::ForwardFill:
            if (int_laned(input) || input == Kind::Float) return input;
            return std::nullopt;
        case WindowFn::CumSum:
        case WindowFn::CumMin:
        case WindowFn::CumMax:
        case WindowFn::Diff:
            if (number) return input;
            return std::nullopt;
        case WindowFn::RollingMin:
        case WindowFn::RollingMax:
        case WindowFn::RollingSum:
            if (!number || fn.size == 0) return std::nullopt;
            return input;
        case WindowFn::RollingMean:
        case WindowFn::RollingStd:
        case WindowFn::RollingVar:
            if (!number || fn.size == 0) return std::nullopt;
            return Kind::Float;
        case WindowFn::EwmMean:
        case WindowFn::EwmStd:
        case WindowFn::EwmVar:
            // The negated test also refuses a NaN alpha, as in ewm_kernel.
            if (!number || !(fn.alpha > 0.0 && fn.alpha <= 1.0)) return std::nullopt;
            return Kind::Float;
        case WindowFn::Rank:
            if (!number) return std::nullopt;
            return fn.method == RankMethod::Average ? Kind::Float : Kind::Int;
        case WindowFn::RowNumber:
            if (int_laned(input) || input == Kind::Float) return Kind::Int;
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The lanes of a segment kernel: as many values as validity bytes, cut by
// bounds that start at 0, end at the lane count and ascend without an empty
// segment.
void check_segments(uint64_t values, uint64_t n, std::span<const uint64_t> bounds) {
    // No lanes at all are fine with the single bound 0. Otherwise every segment must hold a lane,
    // which the rank code needs when it computes hi - lo - 1; for 3 lanes, 0, 2, 3 passes and 0,
    // 2, 2, 3 stops.
    if (values != n) stop_assert("segment lanes and validity agree");
    if (bounds.empty() || bounds.front() != 0 || bounds.back() != n) stop_assert("segments cover the lanes");
    for (size_t s = 0; s + 1 < bounds.size(); ++s)
        if (bounds[s] >= bounds[s + 1]) stop_assert("segments ascend and are never empty");
}

}  // namespace

void segment_window(const WindowFn& fn, Kind input, std::span<const int64_t> ints, std::span<const double> floats,
                    std::span<const uint8_t> valid, std::span<const uint64_t> bounds, SegmentLanes& out) {
    const std::optional<Kind> kind = segment_window_kind(fn, input);
    if (!kind) stop_assert("the segment kernel takes the function over the input");
    const bool is_float = input == Kind::Float;
    const uint64_t n = valid.size();
    check_segments(is_float ? floats.size() : ints.size(), n, bounds);
    // `out` may be reused from an earlier call, so both buffers are emptied and every lane starts
    // as a null zero. The scans and ranks write only some lanes and depend on this.
    out.ints.clear();
    out.floats.clear();
    out.ok.assign(n, 0);
    if (*kind == Kind::Float)
        out.floats.assign(n, 0.0);
    else
        out.ints.assign(n, 0);
    switch (fn.code) {
        case WindowFn::RowNumber:
            // Numbering starts again at 1 in each segment and counts null lanes; the flags are
            // then all set to valid.
            for (size_t s = 0; s + 1 < bounds.size(); ++s)
                for (uint64_t i = bounds[s]; i < bounds[s + 1]; ++i) out.ints[i] = int64_t(i - bounds[s] + 1);
            out.ok.assign(n, 1);
            return;
        case WindowFn::Rank: {
            if (!is_float) return segment_ranks(fn, ints, valid, bounds, out);
            // Float lanes are ranked by the same total-order keys as in rank_keys, so NaN and the
            // two zeros are placed by the key order and not by double comparisons. `keys` only has
            // to live through the call.
            std::vector<int64_t> keys(n);
            for (uint64_t i = 0; i < n; ++i) keys[i] = float_total_order(floats[i]);
            return segment_ranks(fn, keys, valid, bounds, out);
        }
        case WindowFn::EwmMean:
        case WindowFn::EwmStd:
        case WindowFn::EwmVar: {
            const uint8_t stat = fn.code == WindowFn::EwmMean ? 0 : fn.code == WindowFn::EwmStd ? 1 : 2;
            EwmPush k(stat, fn.alpha, n);
            if (is_float)
                push_segments(k, floats, valid, bounds);
            else
                push_segments(k, ints, valid, bounds);
            // Replaces the prepared buffers instead of copying into them; the state was sized for
            // the same n lanes.
            out.floats = std::move(k.out);
            out.ok = std::move(k.ok);
            return;
        }
        default: break;
    }
    if (WindowFn::is_rolling(fn.code)) {
        if (is_float)
            segment_rolling(fn, floats, valid, bounds, out);
        else
            segment_rolling(fn, ints, valid, bounds, out);
        return;
    }
    // What is left are the cumulative scans, shift, forward fill and difference. They keep no
    // state between calls, so each segment is handled by a call of its own on the shared output.
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        if (is_float)
            segment_scan(fn, floats, valid, bounds[s], bounds[s + 1], out.floats, out.ok);
        else
            segment_scan(fn, ints, valid, bounds[s], bounds[s + 1], out.ints, out.ok);
    }
}

// Lists just the leading lanes of each segment with their ranks, without sorting whole segments.
// `out` gets entries of lane and rank, segment after segment, rather than one value per lane; null
// lanes never appear, and a segment of nulls adds nothing.
void segment_top_ranks(const WindowFn& fn, Kind input, std::span<const int64_t> ints, std::span<const double> floats,
                       std::span<const uint8_t> valid, std::span<const uint64_t> bounds, uint64_t cap,
                       std::vector<TopRank>& out) {
    if (fn.code != WindowFn::Rank || (fn.method != RankMethod::Ordinal && fn.method != RankMethod::Min))
        stop_assert("top ranks are ranks by Ordinal or Min");
    // The upper limit protects the fixed arrays of segment_top_rank_keys, which hold
    // TOP_RANK_MAX_CAP entries; the lower one is needed because top_lanes looks at entry cap - 1.
    if (cap < 1 || cap > TOP_RANK_MAX_CAP) stop_assert("the rank cap is 1 to TOP_RANK_MAX_CAP");
    if (input != Kind::Int && input != Kind::Float) stop_assert("top ranks rank Int or Float lanes");
    const bool is_float = input == Kind::Float;
    const uint64_t n = valid.size();
    check_segments(is_float ? floats.size() : ints.size(), n, bounds);
    // Cleared once here, since the key routine only appends.
    out.clear();
    if (!is_float) return segment_top_rank_keys(fn, ints, valid, bounds, cap, out);
    std::vector<int64_t> keys(n);
    for (uint64_t i = 0; i < n; ++i) keys[i] = float_total_order(floats[i]);
    segment_top_rank_keys(fn, keys, valid, bounds, cap, out);
}

}  // namespace dravik
