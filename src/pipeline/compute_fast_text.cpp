// The block evaluator's fast paths for fill_null, membership, the string
// instructions and recoding (see compute.h; the numeric, selection and cast
// paths are in compute_fast.cpp). Each answer equals the general path's,
// value, validity and kind, and none is given where the general path decides.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "blocks/layout.h"
#include "kernels/isin.h"
#include "kernels/recode.h"
#include "mask.h"
#include "pipeline/compute.h"
#include "pipeline/compute_detail.h"
#include "pipeline/compute_fast_detail.h"
#include "pipeline/dictops.h"
#include "regex/regex.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "strviews/kernels.h"

namespace dravik {

using namespace detail;

// ---- fill_null and is_in ----

namespace {

// fill_null of a Str operand with a text: packed keys stay packed when the
// text packs, a dictionary gains (or finds) the text as a code, views copy
// each row's text.
std::optional<Vector> fill_null_text(std::string_view text, const Vector& v, uint64_t n) {
    // A constant needs no row work: one that holds a text has no null row and comes back as it is,
    // and a null constant becomes a constant of the fill text for all n rows.
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Str) return v;
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Str, n, ConstValue::str(std::string(text)));
        return std::nullopt;
    }
    // Rows without a text of their own view one shared copy of the fill text.
    const SharedBytes fill = shared_bytes_new(text);
    // A view of up to 12 bytes carries the text itself; a longer one points into fill.data, which
    // is why with_fill attaches the owner only past that length. Without the owner the rows would
    // point at freed bytes once fill goes out of scope.
    const View fill_view = View::of(fill.data, uint32_t(fill.len));
    // Takes over the finished views and wraps them as a Str vector. The vector's own validity
    // stays unset, since the callers have already marked each view as present.
    auto with_fill = [&](StrViews views) {
        if (fill.len > 12) str_views_add_owner(views, fill.owner);
        Vector out;
        out.kind = Kind::Str;
        out.lanes.v = L::Str{std::move(views)};
        return out;
    };
    if (const auto* s = v.lanes.as<L::Sym8>()) {
        // No validity means no null rows, so the input is already the answer.
        if (!v.validity) return v;
        const uint64_t lanes = s->cell ? s->cell->lanes : s->symbols.size();
        if (auto key = pack_sym8(text)) {
            // The filled keys no longer match the source cell, so the result carries an empty
            // CellRef, and no validity because each row now has a value.
            Vector out;
            out.kind = Kind::Str;
            out.lanes.v = L::Sym8{fill_sym8(*s, v.validity, *key, lanes), CellRef{}};
            return out;
        }
        // A fill text that does not pack: valid rows hold their unpacked
        // symbols inline, the others view the fill text.
        StrViews views = str_views_with_capacity(lanes);
        for (uint64_t i = 0; i < lanes; ++i) {
            // The lane is a local that dies with each iteration. That is fine only because the
            // unpacked symbols are short enough to be copied into the view itself, so no pushed
            // view points back at it.
            TextLane lane;
            if (lane_is_valid(v, i)) lane = text_lane_at(v, i);
            views.views.push_back(lane_is_valid(v, i) && !lane.null ? View::of(lane.view()) : fill_view);
            views.validity.push_back(1);
        }
        return with_fill(std::move(views));
    }
    if (const auto* s = v.lanes.as<L::Str>()) {
        // Rows with a text keep their views (and the storage behind them).
        const uint64_t lanes = s->views.size();
        StrViews views = str_views_with_capacity(lanes);
        // The copied views still point into the source's buffers, so the new vector must share
        // ownership of them; otherwise dropping the input would leave those rows dangling.
        clone_storage_owners(views.owners, s->views.owners);
        for (uint64_t i = 0; i < lanes; ++i) {
            // Whether a row is null is asked of the views themselves here, not of v.validity,
            // because this layout keeps a validity entry beside each view.
            views.views.push_back(str_views_get(s->views, i) ? s->views.views[i] : fill_view);
            views.validity.push_back(1);
        }
        return with_fill(std::move(views));
    }
    if (const auto* d = v.lanes.as<L::DictText>()) {
        if (!v.validity) return v;
        const auto* values = d->values->lanes.as<L::Str>();
        if (!values) return std::nullopt;
        // The text is looked up under the global cell if there is one, else under the local cell.
        // When it is already an entry, only the codes of the null rows change, and the dictionary
        // with its cells is shared as it stands.
        auto [found, code] = dict_code_of(&values->views, d->global ? d->global.get() : d->local.get(), text);
        Vector out;
        out.kind = Kind::Str;
        if (found) {
            out.lanes.v = L::DictText{d->global, d->local, d->values, fill_codes(d->codes, v.validity, uint32_t(code))};
            return out;
        }
        auto extended = dict_values_with_text(d->values, text);
        if (!extended) return std::nullopt;
        // The new text goes in behind the existing entries, so its code is the old entry count:
        // with entries 0, 1 and 2, null rows get code 3.
        const uint32_t fresh = uint32_t(values->views.size());
        // The cells are dropped because they identify the dictionary before it grew.
        // Per-dictionary results are cached by the global cell (see str_contains_fast), and a
        // table cached for the old entries would have no answer for the fresh code.
        out.lanes.v = L::DictText{CellRef{}, CellRef{}, *extended, fill_codes(d->codes, v.validity, fresh)};
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Splits by kind: text goes to fill_null_text, constants are answered at once, and booleans,
// floats and integer-like kinds each get one pass that picks the stored value or the fill. The
// filled lanes come back without validity, and an input with no null rows is mostly returned
// unchanged. An empty result hands the decision to the general path.
std::optional<Vector> fill_null_fast(const Literal& fill, const Vector& v, uint64_t n) {
    const Kind k = v.kind;
    const auto t = fill.tag();
    if (k == Kind::Str && t == Literal::Tag::Str) return fill_null_text(fill.as_str(), v, n);
    // The literal must have exactly the column's kind. An Int literal for a Float column, for
    // example, is not converted here but left to the general path.
    const bool matches = (k == Kind::Bool && t == Literal::Tag::Bool) || (k == Kind::Int && t == Literal::Tag::Int) ||
                         (k == Kind::Float && t == Literal::Tag::Float) ||
                         (k == Kind::Date && t == Literal::Tag::Date) ||
                         (k == Kind::Timestamp && t == Literal::Tag::Timestamp) ||
                         (k == Kind::Time && t == Literal::Tag::Time);
    if (!matches) return std::nullopt;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag != ConstValue::Tag::Null) return v;
        switch (t) {
            case Literal::Tag::Bool: return const_vector(k, n, ConstValue::bool_(fill.as_bool()));
            case Literal::Tag::Float: return const_vector(k, n, ConstValue::float_(fill.as_float()));
            // Int, Date, Timestamp and Time all carry their value as an integer, so one case
            // serves the four, and passing k keeps the column's kind.
            default: return const_vector(k, n, ConstValue::int_(fill.as_int()));
        }
    }
    if (k == Kind::Bool) {
        // Bytes and packed bits both end up as one byte per lane, so the fill is prepared once as
        // 0 or 1 for either helper.
        const uint8_t b = fill.as_bool() ? 1 : 0;
        if (const auto* x = v.lanes.as<L::Bool>())
            return bytes_vector(fill_bool_bytes(x->values, v.validity, b, x->values.size()), std::nullopt);
        if (const auto* x = v.lanes.as<L::BoolBits>())
            return bytes_vector(fill_bool_bits(x->cell.get(), v.validity, b, x->cell->lanes), std::nullopt);
        return std::nullopt;
    }
    if (k == Kind::Float) {
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        if (!v.validity) return v;
        std::vector<double> out(f->values.size());
        const double x = fill.as_float();
        const auto& valid = *v.validity;
        // One check up front replaces a test per lane. Five validity bytes for eight lanes stop
        // with length 5 and index 7. With no lanes the condition cannot hold, so out.size() - 1
        // never wraps.
        if (valid.size() < out.size()) stop_index(valid.size(), out.size() - 1);
        // Only the low bit of a validity byte counts. The stored value of a null lane is ignored,
        // whatever it is.
        for (size_t i = 0; i < out.size(); ++i) out[i] = (valid[i] & 1) ? f->values[i] : x;
        return f64_vector(std::move(out), std::nullopt);
    }
    auto fi = flat_int_of(v);
    if (!fi) return std::nullopt;
    if (!v.validity) return v;
    const int64_t x = fill.as_int();
    const auto& valid = *v.validity;
    const uint64_t lanes = int_form_lanes(v, n);
    // Same rule as for floats: the validity must cover every lane before the loop reads it
    // unchecked.
    if (valid.size() < lanes) stop_index(valid.size(), lanes - 1);
    std::vector<int64_t> out(lanes);
    // The visit settles the integer form once, outside the loop, so each form gets its own loop
    // and flat_row does not have to choose per row.
    std::visit(
        [&](const auto& f) {
            for (uint64_t i = 0; i < lanes; ++i) out[i] = (valid[i] & 1) ? flat_row(f, i) : x;
        },
        fi->v);
    // The output is plain 64-bit integers whatever form came in; k keeps a date a date and a
    // timestamp a timestamp.
    return i64_vector(std::move(out), std::nullopt, k);
}

namespace {

// ---- small-table probes and delta groups ----

// o[i] = whether x[i] is the member in its slot of the small table, for i in
// [from, n): one multiply, shift and load a lane.
void small_table_rows_base(const SmallIntTable& t, const int64_t* __restrict x, uint64_t from, uint64_t n,
                           uint8_t* __restrict o) {
    // The product wraps modulo 2^64 and the shift keeps its top 64 - shift bits, so a shift of 59
    // gives slots 0 to 31. The whole value is then compared, so a non-member landing on a member's
    // slot answers 0. This needs a slot without a member to hold a value that does not hash to
    // that slot.
    const uint64_t mul = t.mul;
    const uint32_t shift = t.shift;
    const uint64_t* slots = t.slots;
    for (uint64_t i = from; i < n; ++i) {
        const uint64_t xi = uint64_t(x[i]);
        o[i] = slots[(xi * mul) >> shift] == xi;
    }
}

// Lanes 1..15 of each of `groups` whole 16-lane delta groups: a group's lane
// j is its checkpoint plus the sum of (min_delta + code) over its codes 0 to
// j - 1 (a group's codes being codes[16 q .. 16 q + 15)), wrapping.
template <class C>
void delta_groups_base(const C* __restrict c, const int64_t* __restrict cp, uint64_t md, uint64_t groups,
                       int64_t* __restrict out) {
    // With checkpoint 100, min_delta 2 and codes 1, 0, 3 the lanes are 100, 103, 105, 110. A
    // group's sixteenth code is never read, because the next group starts afresh from its own
    // checkpoint. The sum is kept unsigned so that wrapping is well defined.
    for (uint64_t q = 0; q < groups; ++q) {
        const C* g = c + 16 * q;
        uint64_t run = uint64_t(cp[q]);
        int64_t* b = out + 16 * q;
        b[0] = int64_t(run);
        for (uint64_t j = 1; j < 16; ++j) {
            run += md + uint64_t(g[j - 1]);
            b[j] = int64_t(run);
        }
    }
}

#if defined(__x86_64__)
// Four codes (codes[at .. at + 4)) widened to 64-bit lanes.
template <class C>
[[gnu::target("avx2")]] inline __m256i widen4_avx2(const C* c) {
    // Each width loads exactly the bytes of four codes (4, 8 or 16) and nothing beyond them, so a
    // load that ends on the last stored code stays inside the array. The codes are unsigned, hence
    // the zero extension.
    if constexpr (sizeof(C) == 1) {
        uint32_t w;
        std::memcpy(&w, c, 4);
        return _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(int(w)));
    } else if constexpr (sizeof(C) == 2) {
        return _mm256_cvtepu16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
    } else {
        return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    }
}

// The running sums of a register's four lanes: two shifted adds.
[[gnu::target("avx2")]] inline __m256i scan4_avx2(__m256i v) {
    // The first step adds the register moved up one lane, the second adds that result moved up two
    // lanes, with zeros blended in below. Lanes 1, 2, 3, 4 become 1, 3, 5, 7 and then 1, 3, 6, 10.
    // Without the blends the permutes would add copies of lane 0 where nothing belongs.
    const __m256i zero = _mm256_setzero_si256();
    v = _mm256_add_epi64(v, _mm256_blend_epi32(_mm256_permute4x64_epi64(v, 0x90), zero, 0x03));
    return _mm256_add_epi64(v, _mm256_blend_epi32(_mm256_permute4x64_epi64(v, 0x40), zero, 0x0f));
}

// A group's deltas four lanes a register, each register summed in place and
// then carried on from the checkpoint.
template <class C>
[[gnu::target("avx2")]] void delta_groups_avx2(const C* __restrict c, const int64_t* __restrict cp, uint64_t md,
                                               uint64_t groups, int64_t* __restrict out) {
    // min_delta is added to every code before summing, so the scans give full deltas and no
    // multiple of it has to be added afterwards.
    const __m256i mdv = _mm256_set1_epi64x(int64_t(md));
    const __m256i zero = _mm256_setzero_si256();
    for (uint64_t q = 0; q < groups; ++q) {
        const C* g = c + 16 * q;
        // Lane j of the group adds code j - 1: the first register is codes
        // 0..2 moved up one lane behind a zero, the others codes 3..14.
        __m256i d0 = _mm256_add_epi64(widen4_avx2(g), mdv);
        // The load took codes 0 to 3, but moving up drops code 3, which d1 picks up again as its
        // first. The zero in lane 0 makes the group's first output the checkpoint itself.
        d0 = _mm256_blend_epi32(_mm256_permute4x64_epi64(d0, 0x90), zero, 0x03);
        const __m256i d1 = _mm256_add_epi64(widen4_avx2(g + 3), mdv);
        const __m256i d2 = _mm256_add_epi64(widen4_avx2(g + 7), mdv);
        // These are codes 11 to 14, the last ones read. A final group therefore needs only fifteen
        // stored codes, which matters because a column of n lanes may store just n - 1 of them.
        const __m256i d3 = _mm256_add_epi64(widen4_avx2(g + 11), mdv);
        __m256i* b = reinterpret_cast<__m256i*>(out + 16 * q);
        const __m256i r0 = _mm256_add_epi64(scan4_avx2(d0), _mm256_set1_epi64x(cp[q]));
        // The permute by 0xff copies the last lane of the register before into all four lanes, so
        // each register continues from the total so far. r1, r2 and r3 must be computed in this
        // order.
        const __m256i r1 = _mm256_add_epi64(scan4_avx2(d1), _mm256_permute4x64_epi64(r0, 0xff));
        const __m256i r2 = _mm256_add_epi64(scan4_avx2(d2), _mm256_permute4x64_epi64(r1, 0xff));
        const __m256i r3 = _mm256_add_epi64(scan4_avx2(d3), _mm256_permute4x64_epi64(r2, 0xff));
        // The stores are unaligned because the caller's buffer is a plain array of 64-bit integers
        // with no 32-byte alignment promised.
        _mm256_storeu_si256(b, r0);
        _mm256_storeu_si256(b + 1, r1);
        _mm256_storeu_si256(b + 2, r2);
        _mm256_storeu_si256(b + 3, r3);
    }
}

// The small table's answers for x[0..n) with AVX-512, for a table of at most
// 32 slots: the slots held in four registers and picked by two-register
// permutes, eight lanes a step.
[[gnu::target(DV_AVX512_TARGET)]] void small_table_rows_avx512(const SmallIntTable& t, const int64_t* __restrict x,
                                                               uint64_t n, uint8_t* __restrict o) {
    // The four loads below are aligned ones and would fault on an array not aligned to 64 bytes.
    alignas(64) uint64_t s[32];
    // The number of slots follows from the shift: 61 gives 8 slots, 59 gives 32. A smaller shift
    // would mean more slots than the registers hold, so the caller must rule it out.
    const uint64_t used = uint64_t(1) << (64 - t.shift);
    // Positions past the table's end are padded with slot 0 rather than read from memory beyond
    // it. The padding is never picked, since a slot number is always below used.
    for (uint64_t h = 0; h < 32; ++h) s[h] = h < used ? t.slots[h] : t.slots[0];
    const __m512i t0 = _mm512_load_si512(s), t1 = _mm512_load_si512(s + 8);
    const __m512i t2 = _mm512_load_si512(s + 16), t3 = _mm512_load_si512(s + 24);
    const __m512i mul = _mm512_set1_epi64(int64_t(t.mul));
    const __m512i upper = _mm512_set1_epi64(16);
    const __m128i shift = _mm_cvtsi32_si128(int(t.shift));
    const __m128i one = _mm_set1_epi8(1);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i a = _mm512_loadu_si512(x + i);
        // This is the same multiply and shift as in small_table_rows_base. The two must agree,
        // because the tail of a block goes through the other one.
        const __m512i slot = _mm512_srl_epi64(_mm512_mullo_epi64(a, mul), shift);
        // A two-register permute looks at the low four bits of the index, so both halves of the
        // table are read and bit 4 decides between them. Slot 21 reads s[5] into lo and s[21] into
        // hi, and because 21 has bit 4 set the blend keeps hi.
        const __m512i lo = _mm512_permutex2var_epi64(t0, slot, t1);
        const __m512i hi = _mm512_permutex2var_epi64(t2, slot, t3);
        const __m512i held = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(slot, upper), lo, hi);
        const __mmask8 hit = _mm512_cmpeq_epi64_mask(held, a);
        // The mask becomes eight bytes of 0 or 1, and the store writes just those eight, so
        // nothing past o + i + 8 is touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + i), _mm_maskz_mov_epi8(__mmask16(hit), one));
    }
    // The last n % 8 lanes are answered one at a time, starting where the wide loop stopped.
    small_table_rows_base(t, x, i, n, o);
}
#endif

// The small table's answers for x[0..n): eight lanes a step through the
// slots in registers where AVX-512 runs and the table has at most 32 slots,
// else a lane at a time.
void small_table_rows(const SmallIntTable& t, const int64_t* x, uint64_t n, uint8_t* o) {
#if defined(__x86_64__)
    // A shift of 59 or more means at most 2^5 = 32 slots, the most the register version can hold.
    // The check of the running CPU must come first, since that function is compiled with AVX-512
    // instructions.
    if (t.shift >= 59 && wide_isa() == Isa::Avx512) return small_table_rows_avx512(t, x, n, o);
#endif
    small_table_rows_base(t, x, 0, n, o);
}

// Picks the decoder by what the CPU supports at run time; both write the same lanes. Exactly 16 *
// groups values go to out, none when groups is 0, and lanes after the last whole group are left to
// the caller.
template <class C>
void delta_groups(const C* c, const int64_t* cp, uint64_t md, uint64_t groups, int64_t* out) {
#if defined(__x86_64__)
    if (cpu_has_avx2()) return delta_groups_avx2(c, cp, md, groups, out);
#endif
    delta_groups_base(c, cp, md, groups, out);
}

// Membership of integers in a non-empty Int set: a lane is one probe of the
// set's small table, a compare with each of its few members when no table
// spreads them, or a probe of its hash set.
struct IntMembers {
    // Held by reference, so the set must outlive this object. test and rows try its three
    // representations in the same order and must keep giving the same answers.
    const IsInSet& set;
    bool test(int64_t v) const {
        const uint64_t x = uint64_t(v);
        if (const std::optional<SmallIntTable>& t = set.small_table) return t->slots[t->slot_of(x)] == x;
        if (!set.small_members.empty()) {
            bool hit = false;
            // Each member is compared and the results are or-ed, with no early exit, so the work
            // does not depend on where a match lies.
            for (uint64_t m : set.small_members) hit |= m == x;
            return hit;
        }
        return set.contains_int(v);
    }
    // o[i] = test(x[i]) for i < n, each route one loop.
    void rows(const int64_t* __restrict x, uint64_t n, uint8_t* __restrict o) const {
        if (const std::optional<SmallIntTable>& t = set.small_table) {
            small_table_rows(*t, x, n, o);
        } else if (!set.small_members.empty()) {
            const uint64_t* members = set.small_members.data();
            const uint64_t k = set.small_members.size();
            // The same compare-with-each as in test, with the member pointer and count read once
            // before the loop. The output byte is 0 or 1, as Bool lanes need.
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t xi = uint64_t(x[i]);
                uint8_t hit = 0;
                for (uint64_t j = 0; j < k; ++j) hit |= uint8_t(xi == members[j]);
                o[i] = hit;
            }
        } else {
            for (uint64_t i = 0; i < n; ++i) o[i] = set.contains_int(x[i]);
        }
    }
};

// The membership of the first `lanes` rows of an integer form, read in the
// form's own shape: plain values where they lie, frame-of-reference values a
// stretch at a time (one-byte codes through the answers of their 256 values),
// delta values as their running sum from each checkpoint, one test per run
// and per dictionary entry. Reads past a form's stored rows stop as the
// general path's row reads do.
void int_form_members(const IntMembers& m, const FlatInt& f, uint64_t lanes, uint8_t* out) {
    // The size is tied to the code below: it is a multiple of 16, so a delta stretch always begins
    // on a checkpoint, and it is 256, so buf can also hold the value of every one-byte code.
    constexpr uint64_t STRETCH = 256;
    int64_t buf[STRETCH];
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, FlatInt::Plain>) {
                // stop_index gets the stored length and the last row asked for. lanes exceeds an
                // unsigned length here, so it is at least 1 and lanes - 1 does not wrap.
                if (lanes > x.len) stop_index(x.len, lanes - 1);
                m.rows(x.data, lanes, out);
            } else if constexpr (std::is_same_v<T, FlatInt::For>) {
                std::visit(
                    [&](const auto& codes) {
                        if (lanes > codes.size()) stop_index(codes.size(), lanes - 1);
                        using C = typename std::decay_t<decltype(codes)>::value_type;
                        // Base plus code is added unsigned, so a sum past the signed range wraps
                        // instead of being undefined.
                        const uint64_t base = uint64_t(x.base);
                        if constexpr (sizeof(C) == 1) {
                            // The table costs 256 tests whatever the length, so it is used only
                            // when there are more lanes than that: 100 lanes take 100 direct
                            // tests, while 10,000 lanes take 256 tests and 10,000 lookups. A
                            // one-byte code cannot index past the table.
                            if (lanes > STRETCH) {
                                uint8_t answer[256];
                                for (uint64_t c = 0; c < 256; ++c) buf[c] = int64_t(base + c);
                                m.rows(buf, 256, answer);
                                for (uint64_t i = 0; i < lanes; ++i) out[i] = answer[codes[i]];
                                return;
                            }
                        }
                        for (uint64_t at = 0; at < lanes; at += STRETCH) {
                            const uint64_t k = std::min(STRETCH, lanes - at);
                            for (uint64_t j = 0; j < k; ++j) buf[j] = int64_t(base + uint64_t(codes[at + j]));
                            m.rows(buf, k, out + at);
                        }
                    },
                    x.codes->codes);
            } else if constexpr (std::is_same_v<T, FlatInt::Delta>) {
                const auto& d = *x.lanes;
                // The first lane needs no code, so n codes describe n + 1 lanes.
                if (lanes > d.codes.size() + 1) stop_index(d.codes.size() + 1, lanes - 1);
                // Rounded up, because a group only partly used still starts from its checkpoint:
                // 17 lanes need two checkpoints.
                const uint64_t groups = (lanes + 15) / 16;
                if (groups > d.checkpoints.size()) stop_index(d.checkpoints.size(), groups - 1);
                // Steps of at most 2^59 (codes of at most 32 bits): sixteen of
                // them cannot wrap past a group's start and come back above
                // it, so checkpoints that ascend bound every lane between them.
                // A stretch so bounded with no member of a small set between
                // its bounds holds no member: it is answered without a decode.
                uint64_t sorted[SMALL_SET_SCAN];
                uint64_t members = 0;
                // Checkpoints can bound the lanes only if no step goes down, hence min_delta >= 0.
                // When any condition fails, members stays 0 and none_between declines every
                // stretch, so each is decoded.
                if (d.min_delta >= 0 && d.min_delta <= (int64_t(1) << 58) && !m.set.small_members.empty()) {
                    members = m.set.small_members.size();
                    std::copy_n(m.set.small_members.begin(), members, sorted);
                    // Members are stored as unsigned words but lanes compare as signed. A plain
                    // sort would put -1 after every positive member and mislead the binary search.
                    std::sort(sorted, sorted + members,
                              [](uint64_t a, uint64_t b) { return int64_t(a) < int64_t(b); });
                }
                const uint64_t cps = d.checkpoints.size();
                // Whether groups q0 up to q1 can be skipped. The upper bound is the checkpoint
                // that follows the stretch, so a final stretch with no checkpoint after it is
                // always decoded.
                auto none_between = [&](uint64_t q0, uint64_t q1) {
                    if (members == 0 || q1 >= cps) return false;
                    const int64_t* cp = d.checkpoints.data();
                    // Each neighbouring pair is checked, not just the two ends, because a wrap in
                    // the middle could still leave the last checkpoint above the first.
                    for (uint64_t q = q0; q < q1; ++q)
                        if (cp[q + 1] < cp[q]) return false;
                    const int64_t* s = reinterpret_cast<const int64_t*>(sorted);
                    // Finds the smallest member not below the stretch's start. For bounds 1000 and
                    // 1400, members 5 and 1500 give 1500, which lies above, so the stretch is
                    // skipped; members 5 and 1200 give 1200 and force a decode. A member equal to
                    // either bound also forces one.
                    const int64_t* hit = std::lower_bound(s, s + members, cp[q0]);
                    return hit == s + members || *hit > cp[q1];
                };
                std::visit(
                    [&](const auto& codes) {
                        const uint64_t md = uint64_t(d.min_delta);
                        const auto* c = codes.data();
                        const int64_t* cp = d.checkpoints.data();
                        // A stretch of whole 16-lane groups decoded at a time:
                        // each group restarts at its checkpoint, as a row read
                        // does, and runs its fifteen codes with no test per lane.
                        for (uint64_t at = 0; at < lanes; at += STRETCH) {
                            const uint64_t k = std::min(STRETCH, lanes - at);
                            // at is a multiple of 256, so at / 16 is exact, while the end is
                            // rounded up to cover a partial group: at 256 with k = 256 asks about
                            // checkpoints 16 and 32.
                            if (none_between(at / 16, (at + k + 15) / 16)) {
                                std::memset(out + at, 0, k);
                                continue;
                            }
                            const uint64_t whole = k / 16;
                            delta_groups(c + at, cp + at / 16, md, whole, buf);
                            // What remains is a last group of fewer than 16 lanes. With k = 40,
                            // two whole groups fill buf[0..32) and this part decodes the other 8.
                            const uint64_t g = at + 16 * whole;
                            if (g < at + k) {
                                uint64_t run = uint64_t(cp[g / 16]);
                                buf[g - at] = int64_t(run);
                                // Lane i adds code i - 1, so the last code read is number at + k -
                                // 2, within the lanes - 1 codes checked above. Decoding this group
                                // as a whole one could read past the codes.
                                for (uint64_t i = g + 1; i < at + k; ++i) {
                                    run += md + uint64_t(c[i - 1]);
                                    buf[i - at] = int64_t(run);
                                }
                            }
                            m.rows(buf, k, out + at);
                        }
                    },
                    d.codes.codes);
            } else if constexpr (std::is_same_v<T, FlatInt::Rle>) {
                const RleRuns& r = *x.runs;
                uint64_t at = 0;
                for (size_t j = 0; j < r.ends.size() && at < lanes; ++j) {
                    // Run ends are exclusive row positions, cut to the lanes asked for. With ends
                    // 3 and 5 and 4 lanes, the runs fill rows 0 to 2 and row 3.
                    const uint64_t end = std::min<uint64_t>(r.ends[j], lanes);
                    if (j >= r.values.size()) stop_index(r.values.size(), j);
                    // The value is tested once for the whole run. A run that ends at or before the
                    // current position writes nothing, and the max below keeps the position from
                    // moving back.
                    if (end > at) std::memset(out + at, m.test(r.values[j]), end - at);
                    at = std::max(at, end);
                }
                // The runs ended before the lanes did, so the remaining rows have no value to test
                // and the read stops rather than leaving them unanswered.
                if (at < lanes) stop_index(r.values.size(), r.values.size());
            } else if constexpr (std::is_same_v<T, FlatInt::Dict>) {
                if (lanes > x.len) stop_index(x.len, lanes - 1);
                // Every byte value answered (codes past the entries never
                // pass), and the largest code checked against the entries.
                uint8_t answer[256] = {};
                const uint64_t entries = std::min<uint64_t>(x.n_values, 256);
                for (uint64_t at = 0; at < entries; at += STRETCH) m.rows(x.values + at, std::min(STRETCH, entries - at), answer + at);
                // Finding the largest code first lets one comparison vouch for every code, and
                // keeps the lookup loop free of range tests.
                uint8_t top = 0;
                for (uint64_t i = 0; i < lanes; ++i) top = std::max(top, x.codes[i]);
                // The test on lanes matters for an empty request: top would be 0 and would fail
                // against a dictionary with no entries although no row was read.
                if (lanes && top >= x.n_values) stop_index(x.n_values, top);
                for (uint64_t i = 0; i < lanes; ++i) out[i] = answer[x.codes[i]];
            } else {
                // Any other form is decoded row by row with flat_row into the buffer, so that the
                // membership test still runs over whole stretches.
                for (uint64_t at = 0; at < lanes; at += STRETCH) {
                    const uint64_t k = std::min(STRETCH, lanes - at);
                    for (uint64_t j = 0; j < k; ++j) buf[j] = flat_row(x, at + j);
                    m.rows(buf, k, out + at);
                }
            }
        },
        f.v);
}

// A Bool vector of `test` on each present text of the views, null where the
// text is.
template <class Test>
Vector views_bool(const StrViews& views, uint64_t n, Test test) {
    // Both arrays start at 0, so a null row needs only the continue: it stays invalid with a false
    // value, and test is never called for it.
    std::vector<uint8_t> out(n, 0), valid(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        if (i >= views.size()) stop_index(views.size(), i);
        auto text = str_views_get(views, i);
        if (!text) continue;
        valid[i] = 1;
        out[i] = test(*text);
    }
    // When every row had a text the validity is dropped, since the rest of the code reads a
    // missing validity as no nulls.
    return bytes_vector(std::move(out), drop_if_all_valid(std::move(valid)));
}

}  // namespace

// Whether a cell's stored min and max may answer for a block of n rows: an integer-like kind, a
// zone map present, and exactly the block's rows. Empty blocks are refused.
bool is_in_zone_cell(const Cell* c, uint64_t n) {
    return int_kind(c->kind_enum()) && c->lanes == n && n > 0 && c->has(attrs::HAS_ZONEMAP);
}

// Answers false for a whole block without reading its values, when no member lies within the
// cell's min and max. With bounds 10 and 20, members 3 and 25 settle it, but 3 and 15 do not, as
// 15 might or might not occur. It can never answer true, and it needs small_members because that
// is the list it walks.
std::optional<Vector> is_in_zone_fast(const IsInSet& set, const Cell* c, uint64_t n) {
    if (set.variant != IsInSet::Variant::Int || set.small_members.empty() || !is_in_zone_cell(c, n))
        return std::nullopt;
    const int64_t lo = int64_t(c->min), hi = int64_t(c->max);
    for (uint64_t m : set.small_members)
        if (int64_t(m) >= lo && int64_t(m) <= hi) return std::nullopt;
    // Null rows must stay null rather than turn false, so the block's mask, if it has one, is
    // expanded to a validity byte per row.
    std::optional<std::vector<uint8_t>> valid;
    if (const uint8_t* mask = block_mask(c)) valid = mask_lane_bytes(n, mask);
    return bool_lanes_vector(std::vector<uint8_t>(n, 0), std::move(valid));
}

// Answers only when the set's variant fits the column's kind. Validity is passed through from the
// input, and the value bytes under null rows carry no meaning. Dictionary columns test entries or
// selected codes instead of decoding each text.
std::optional<Vector> is_in_fast(const IsInSet& set, const Vector& v, uint64_t n) {
    using V = IsInSet::Variant;
    // Tested before the variant, since a column of nulls gives nulls whatever the set holds.
    if (is_null_const(v)) return const_vector(Kind::Bool, n, ConstValue::null());
    if (set.variant == V::Int && int_kind(v.kind)) {
        if (const ConstValue* c = const_of(v)) {
            if (c->tag != ConstValue::Tag::Int) return std::nullopt;
            return const_vector(Kind::Bool, n, ConstValue::bool_(set.contains_int(c->i)));
        }
        auto fi = flat_int_of(v);
        if (!fi) return std::nullopt;
        const uint64_t lanes = int_form_lanes(v, n);
        std::vector<uint8_t> out(lanes, 0);
        // An empty set leaves the zeros in place. It must not reach IntMembers, which is written
        // for a set with at least one member.
        if (set.values.size() > 0) int_form_members(IntMembers{set}, *fi, lanes, out.data());
        return bytes_vector(std::move(out), v.validity);
    }
    if (set.variant == V::Float && v.kind == Kind::Float) {
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        std::vector<uint8_t> out(f->values.size(), 0);
        // Floats are looked up by their 64 bits, not with ==. Values that are equal with different
        // bits, such as 0.0 and -0.0, match only as far as contains_float_bits provides for it.
        if (set.values.size() > 0)
            for (size_t i = 0; i < out.size(); ++i) out[i] = set.contains_float_bits(std::bit_cast<uint64_t>(f->values[i]));
        return bytes_vector(std::move(out), v.validity);
    }
    if (set.variant == V::Str && v.kind == Kind::Str) {
        if (const auto* s = v.lanes.as<L::Str>())
            return views_bool(s->views, n, [&](std::string_view text) { return set.str.contains_str(text); });
        if (const auto* s = v.lanes.as<L::Sym8>()) {
            const uint64_t lanes = s->cell ? s->cell->lanes : s->symbols.size();
            std::vector<uint8_t> out(lanes);
            // Lanes are compared as packed keys, without unpacking any text. Only the set's packed
            // members (str.symbols) can match here; when it has none, k is 0 and every lane
            // answers false.
            const std::vector<uint64_t> keys = sym8_lane_keys(*s, lanes);
            const StrSet& str = set.str;
            if (str.symbols.size() <= IS_IN_INLINE_VALUES) {
                // A few keys: each lane compared with every one, no probing.
                const uint64_t* members = str.symbols.data();
                const uint64_t k = str.symbols.size();
                for (uint64_t i = 0; i < lanes; ++i) {
                    uint8_t hit = 0;
                    for (uint64_t j = 0; j < k; ++j) hit |= uint8_t(keys[i] == members[j]);
                    out[i] = hit;
                }
            } else {
                for (uint64_t i = 0; i < lanes; ++i) out[i] = str.contains_symbol(keys[i]);
            }
            return bytes_vector(std::move(out), v.validity);
        }
        if (const auto* d = v.lanes.as<L::DictText>()) {
            const auto* values = d->values->lanes.as<L::Str>();
            if (!values) return std::nullopt;
            std::vector<uint8_t> table;
            // The two branches differ in what table holds: with a global dictionary it is already
            // one answer per row, taken for the codes in use, while with a local one it is one
            // answer per entry and still has to be spread through the codes.
            if (d->global) {
                table = str_views_isin_selected(values->views, d->codes, set.str);
                return bytes_vector(std::move(table), v.validity);
            }
            table = str_views_isin_range(values->views, LaneRange{0, values->views.size()}, set.str);
            return bytes_vector(gather_code_bytes(d->codes, table), v.validity);
        }
        if (const ConstValue* c = const_of(v)) {
            if (c->tag != ConstValue::Tag::Str) return std::nullopt;
            return const_vector(Kind::Bool, n, ConstValue::bool_(set.str.contains_str(*c->s)));
        }
    }
    return std::nullopt;
}

// ---- strings ----

std::optional<Vector> str_contains_fast(std::string_view needle, const Vector& v, uint64_t n) {
    // The needle is a literal substring, not a pattern, and an empty needle is found in every
    // text. Packed-symbol columns have no branch here and fall through to the general path.
    if (v.kind != Kind::Str) return std::nullopt;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Bool, n, ConstValue::null());
        if (c->tag != ConstValue::Tag::Str) return std::nullopt;
        return const_vector(Kind::Bool, n, ConstValue::bool_(c->s->find(needle) != std::string::npos));
    }
    if (const auto* s = v.lanes.as<L::Str>())
        return views_bool(s->views, n, [&](std::string_view text) { return text.find(needle) != std::string_view::npos; });
    if (const auto* d = v.lanes.as<L::DictText>()) {
        const auto* values = d->values->lanes.as<L::Str>();
        if (!values) return std::nullopt;
        auto compute = [&] { return dict_contains_flags(values->views, needle); };
        if (d->global) {
            // The result is cached for the dictionary under the operation's name and argument. The
            // prefix keeps it apart from the other operations on that dictionary ("len",
            // "extract:"), whose tables have another shape. entry is kept in a variable so the
            // table stays held while the codes are gathered.
            DictOpValueRc entry = dict_cache_get_or_compute(d->global.get(), "contains:" + std::string(needle), compute);
            return bytes_vector(gather_code_bytes(d->codes, expect_dict_bytes(*entry)), v.validity);
        }
        DictOpValue table = compute();
        return bytes_vector(gather_code_bytes(d->codes, expect_dict_bytes(table)), v.validity);
    }
    return std::nullopt;
}

// Lengths come from utf8_char_count, not from the byte size, so a two-byte letter counts as one.
// For a dictionary the count is made once per entry and then gathered by code.
std::optional<Vector> str_len_fast(const Vector& v, uint64_t n) {
    if (v.kind != Kind::Str) return std::nullopt;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Int, n, ConstValue::null());
        if (c->tag != ConstValue::Tag::Str) return std::nullopt;
        return const_vector(Kind::Int, n, ConstValue::int_(int64_t(utf8_char_count(*c->s))));
    }
    if (const auto* s = v.lanes.as<L::Str>()) {
        const StrViews& views = s->views;
        // Null rows keep length 0 and validity 0.
        std::vector<int64_t> out(n, 0);
        std::vector<uint8_t> valid(n, 0);
        for (uint64_t i = 0; i < n; ++i) {
            if (i >= views.size()) stop_index(views.size(), i);
            auto text = str_views_get(views, i);
            if (!text) continue;
            valid[i] = 1;
            out[i] = int64_t(utf8_char_count(*text));
        }
        return i64_vector(std::move(out), drop_if_all_valid(std::move(valid)), Kind::Int);
    }
    if (const auto* d = v.lanes.as<L::DictText>()) {
        const auto* values = d->values->lanes.as<L::Str>();
        if (!values) return std::nullopt;
        auto compute = [&] { return dict_char_lens(values->views); };
        if (d->global) {
            // The operation takes no argument, so the bare name is enough of a key for this
            // dictionary.
            DictOpValueRc entry = dict_cache_get_or_compute(d->global.get(), "len", compute);
            return i64_vector(gather_code_ints(d->codes, expect_dict_ints(*entry)), v.validity, Kind::Int);
        }
        DictOpValue table = compute();
        return i64_vector(gather_code_ints(d->codes, expect_dict_ints(table)), v.validity, Kind::Int);
    }
    return std::nullopt;
}

// Collects the matches in one byte heap with a span per row, and builds the vector from both at
// the end. A row whose text does not match becomes null, as does a null row.
std::optional<Vector> str_extract_fast(const CompiledPattern& pattern, const Vector& v, uint64_t n) {
    if (v.kind != Kind::Str) return std::nullopt;
    CaptureScratch scratch;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Str, n, ConstValue::null());
        if (c->tag != ConstValue::Tag::Str) return std::nullopt;
        auto got = regex_extract(pattern, *c->s, scratch);
        if (!got) return const_vector(Kind::Str, n, ConstValue::null());
        return const_vector(Kind::Str, n, ConstValue::str(std::string(*got)));
    }
    std::vector<uint8_t> heap;
    // Spans start in their default state, which stands for null, so a row that never calls put
    // needs no further marking.
    std::vector<TextSpan> spans(n);
    // The span is taken before the bytes are added, because the old heap size is its start. It
    // stores offsets rather than pointers, as the heap may move while it grows. An empty match
    // gives a range with equal ends, which is an empty text and not a null.
    auto put = [&](uint64_t i, std::string_view text) {
        spans[i] = TextSpan{TextSpan::Tag::Range, heap.size(), heap.size() + text.size()};
        heap.insert(heap.end(), text.begin(), text.end());
    };
    if (const auto* s = v.lanes.as<L::Str>()) {
        if (s->views.size() < n) stop_index(s->views.size(), n - 1);
        auto got = str_views_extract_range(s->views, LaneRange{0, n}, pattern);
        for (uint64_t i = 0; i < n; ++i)
            if (got[i]) put(i, *got[i]);
        return text_vector_from_spans(std::move(heap), spans);
    }
    if (v.lanes.as<L::Sym8>()) {
        for (uint64_t i = 0; i < n; ++i) {
            // The view from lane.view() depends on the lane, so put copies the match before the
            // lane goes out of scope.
            TextLane lane = text_lane_at(v, i);
            if (lane.null) continue;
            if (auto got = regex_extract(pattern, lane.view(), scratch)) put(i, *got);
        }
        return text_vector_from_spans(std::move(heap), spans);
    }
    if (const auto* d = v.lanes.as<L::DictText>()) {
        const auto* values = d->values->lanes.as<L::Str>();
        if (!values) return std::nullopt;
        auto compute = [&] { return dict_extract_spans(values->views, pattern); };
        // Both holders are declared outside the branch so that whichever owns the result outlives
        // the raw pointer table, which is read until the end of the row loop.
        DictOpValueRc shared;
        DictOpValue local;
        const DictOpValue* table = nullptr;
        if (d->global) {
            // The pattern's text is part of the key, so two patterns on one dictionary do not
            // share a result.
            shared = dict_cache_get_or_compute(d->global.get(), "extract:" + pattern.text, compute);
            table = shared.get();
        } else {
            local = compute();
            table = &local;
        }
        // Anything other than ExtractedSpans here means that another kind of result was stored
        // under this key, which would break the one-key-one-shape rule; that stops instead of
        // being misread.
        const auto* e = std::get_if<ExtractedSpans>(&table->value);
        if (!e) fingerprint_discipline_failure();
        if (d->codes.size() < n) stop_index(d->codes.size(), n - 1);
        for (uint64_t i = 0; i < n; ++i) {
            // Validity is checked before the code is used, so the code of a null row is neither
            // range-checked nor looked up.
            if (!lane_is_valid(v, i)) continue;
            const uint32_t code = d->codes[i];
            if (code >= e->spans.size()) stop_index(e->spans.size(), code);
            // The pattern did not match this entry, so every row with its code is null.
            if (!e->validity[code]) continue;
            // Cached spans are start and length, unlike TextSpan, which holds start and end.
            const auto [at, len] = e->spans[code];
            put(i, std::string_view(reinterpret_cast<const char*>(e->bytes->data()) + at, len));
        }
        return text_vector_from_spans(std::move(heap), spans);
    }
    return std::nullopt;
}

// ---- recode ----

namespace {

// Distinct texts numbered in order of first appearance.
struct TextCodes {
    // A text's code is its index in spans, and the span locates its bytes in heap, so the three
    // members must grow together. The map owns copies of the texts because the heap can move.
    std::vector<uint8_t> heap;
    std::vector<TextSpan> spans;
    std::unordered_map<std::string, uint32_t> code_of;

    uint32_t code(std::string_view text) {
        // The next free code is offered with the text and kept only if the text is new. Coding
        // "b", "a", "b" gives 0, 1, 0, with a heap of "ba" and spans 0 to 1 and 1 to 2.
        auto [it, fresh] = code_of.try_emplace(std::string(text), uint32_t(spans.size()));
        if (fresh) {
            TextSpan s{TextSpan::Tag::Range, heap.size(), heap.size() + text.size()};
            heap.insert(heap.end(), text.begin(), text.end());
            spans.push_back(s);
        }
        return it->second;
    }
    // Turns the collected texts into the dictionary's values and moves the heap away, so it has to
    // be the last call. The codes must come from code(), and the cell references are empty because
    // this dictionary belongs to no stored cell.
    Vector dictionary(std::vector<uint32_t> codes, Validity validity) {
        Vector v;
        v.kind = Kind::Str;
        v.lanes.v = L::DictText{CellRef{}, CellRef{}, VectorRc::make(text_vector_from_spans(std::move(heap), spans)),
                                std::move(codes)};
        v.validity = std::move(validity);
        return v;
    }
};

// A Str vector of one text (or null) per row.
struct TextRows {
    std::vector<uint8_t> heap;
    std::vector<TextSpan> spans;
    // Adds one row, so rows must be pushed in order. The bytes are copied at once; the caller's
    // view may expire afterwards, but it must not point into heap, which can move during the
    // insert.
    void push(std::optional<std::string_view> text) {
        if (!text) {
            spans.push_back(TextSpan{});
            return;
        }
        spans.push_back(TextSpan{TextSpan::Tag::Range, heap.size(), heap.size() + text->size()});
        heap.insert(heap.end(), text->begin(), text->end());
    }
    // Gives the heap away, so it is called once, after the last push.
    Vector done() { return text_vector_from_spans(std::move(heap), spans); }
};

// An integer without a mapping takes the default, or stays as it is when there is none. With only
// 1 mapped to 10, key 7 gives 7; with a default of 0 it gives 0.
int64_t recode_int(const RecodeMap& m, int64_t key) {
    auto it = m.int_to_int.find(key);
    if (it != m.int_to_int.end()) return it->second;
    return m.int_default.value_or(key);
}
// Unlike recode_int, a key with no mapping and no default gives an empty text, since an integer
// cannot stand for itself in a text column. It is not a null. The returned view borrows from the
// map, so the map must stay alive while it is used.
std::string_view recode_int_text(const RecodeMap& m, int64_t key) {
    auto it = m.int_to_str.find(key);
    if (it != m.int_to_str.end()) return it->second;
    return m.str_default ? std::string_view(*m.str_default) : std::string_view();
}

}  // namespace

// Replaces values by the map, one case per pairing of input and output type. Nulls are never
// looked up and stay null. The result is empty when the column's kind or layout does not fit the
// map's variant.
std::optional<Vector> recode_vector(const Vector& v, const RecodeMap& map, uint64_t n) {
    switch (map.variant) {
        case RecodeMap::Variant::StrToStr: {
            if (v.kind != Kind::Str) return std::nullopt;
            if (const ConstValue* c = const_of(v)) {
                if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Str, n, ConstValue::null());
                if (c->tag != ConstValue::Tag::Str) return std::nullopt;
                return const_vector(Kind::Str, n, ConstValue::str(recode_str_lookup(map, *c->s)));
            }
            if (const auto* s = v.lanes.as<L::Str>()) {
                TextRows rows;
                for (uint64_t i = 0; i < s->views.size(); ++i) {
                    auto text = str_views_get(s->views, i);
                    if (!text) rows.push(std::nullopt);
                    else rows.push(recode_str_lookup(map, *text));
                }
                return rows.done();
            }
            if (v.lanes.as<L::Sym8>()) {
                TextRows rows;
                for (uint64_t i = 0; i < n; ++i) {
                    TextLane lane = text_lane_at(v, i);
                    if (lane.null) rows.push(std::nullopt);
                    else rows.push(recode_str_lookup(map, lane.view()));
                }
                return rows.done();
            }
            if (const auto* d = v.lanes.as<L::DictText>()) {
                const auto* values = d->values->lanes.as<L::Str>();
                if (!values) return std::nullopt;
                // With no entries and no default nothing can change, so the column keeps its
                // dictionary and its cells.
                if (map.str_to_str.empty() && !map.str_default) return v;
                // For a global dictionary only the entries that rows refer to are recoded, row by
                // row, and the result is plain text. A local dictionary is instead recoded whole,
                // entry by entry, below.
                if (d->global) {
                    TextRows rows;
                    for (uint64_t i = 0; i < d->codes.size(); ++i) {
                        // A row beyond the end of the validity counts as null, so a short validity
                        // does not lead to a read past its end.
                        if (v.validity && (i >= v.validity->size() || (*v.validity)[i] == 0)) {
                            rows.push(std::nullopt);
                            continue;
                        }
                        auto text = str_views_get(values->views, d->codes[i]);
                        // A valid row that points at a null entry is left to the general path, and
                        // the rows built so far are dropped.
                        if (!text) return std::nullopt;
                        rows.push(recode_str_lookup(map, *text));
                    }
                    return rows.done();
                }
                TextCodes out;
                // table maps an old code to a new one. Entries that recode to the same text share
                // a code: if "a" and "b" both become "x", table is 0, 0 and the new dictionary has
                // one entry.
                std::vector<uint32_t> table(values->views.size());
                for (uint64_t e = 0; e < values->views.size(); ++e) {
                    auto text = str_views_get(values->views, e);
                    if (!text) return std::nullopt;
                    table[e] = out.code(recode_str_lookup(map, *text));
                }
                std::vector<uint32_t> codes(d->codes.size());
                for (size_t i = 0; i < codes.size(); ++i) {
                    // This check covers null rows too, so their codes must also lie within the
                    // dictionary.
                    if (d->codes[i] >= table.size()) stop_index(table.size(), d->codes[i]);
                    codes[i] = table[d->codes[i]];
                }
                // Recoding an entry never makes or removes a null, so the validity carries over as
                // it is.
                return out.dictionary(std::move(codes), v.validity);
            }
            return std::nullopt;
        }
        case RecodeMap::Variant::IntToInt: {
            if (!int_kind(v.kind)) return std::nullopt;
            if (is_null_const(v)) return const_vector(v.kind, n, ConstValue::null());
            auto fi = flat_int_of(v);
            if (!fi) return std::nullopt;
            std::vector<int64_t> out(n);
            std::vector<uint8_t> valid(n, 1);
            bool any_null = false;
            std::visit(
                [&](const auto& f) {
                    for (uint64_t i = 0; i < n; ++i) {
                        // Nulls are skipped before the lookup, because the value stored under a
                        // null row could happen to be a key of the map. Such rows are written as 0
                        // to keep the output defined.
                        if (v.validity && (i >= v.validity->size() || (*v.validity)[i] == 0)) {
                            out[i] = 0, valid[i] = 0, any_null = true;
                            continue;
                        }
                        out[i] = recode_int(map, flat_row(f, i));
                    }
                },
                fi->v);
            // The validity is attached only if a null was seen, and v.kind keeps a date column a
            // date column after the recode.
            return i64_vector(std::move(out), any_null ? Validity(std::move(valid)) : std::nullopt, v.kind);
        }
        case RecodeMap::Variant::IntToStr: {
            // Only plain Int is taken here, whereas the integer-to-integer case accepts every
            // integer-like kind.
            if (v.kind != Kind::Int) return std::nullopt;
            if (const ConstValue* c = const_of(v)) {
                if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Str, n, ConstValue::null());
                if (c->tag != ConstValue::Tag::Int) return std::nullopt;
                return const_vector(Kind::Str, n, ConstValue::str(std::string(recode_int_text(map, c->i))));
            }
            auto fi = flat_int_of(v);
            if (!fi) return std::nullopt;
            TextCodes out;
            // Null rows keep code 0, which is a real entry as soon as any row has a text.
            std::vector<uint32_t> codes(n, 0);
            std::vector<uint8_t> valid(n, 1);
            bool any_null = false;
            std::visit(
                [&](const auto& f) {
                    for (uint64_t i = 0; i < n; ++i) {
                        if (v.validity && (i >= v.validity->size() || (*v.validity)[i] == 0)) {
                            valid[i] = 0, any_null = true;
                            continue;
                        }
                        // Each distinct output text is stored once, so many keys that fall to the
                        // same default add a single dictionary entry.
                        codes[i] = out.code(recode_int_text(map, flat_row(f, i)));
                    }
                },
                fi->v);
            // No text was coded, so every row is null or there are no rows. A dictionary without
            // entries would leave code 0 pointing at nothing, so a null constant is returned
            // instead.
            if (out.spans.empty()) return const_vector(Kind::Str, n, ConstValue::null());
            return out.dictionary(std::move(codes), any_null ? Validity(std::move(valid)) : std::nullopt);
        }
    }
    return std::nullopt;
}

}  // namespace dravik
