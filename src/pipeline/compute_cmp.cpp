// The comparison dispatcher (see compute.h): routes a comparison of two
// vectors by their kinds, compares integer and floating lanes through the
// generated kernel families or row by row over the flat forms, text through
// views, packed short-string keys or once per dictionary entry (shared
// dictionaries through the dictionary-operation cache), and Bool lanes for
// equality. Constants never expand: two constants give one constant answer.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "pipeline/compute.h"
#include "pipeline/compute_detail.h"
#include "kernels/compare.h"
#include "kernels/compare_packed.h"
#include "kernels/compare_text.h"
#include "pipeline/dictops.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "strviews/kernels.h"

namespace dravik {

using namespace detail;

namespace {

using L = vec::Lanes;

Vector null_bool(uint64_t n) { return const_vector(Kind::Bool, n, ConstValue::null()); }
Vector bool_const(uint64_t n, bool b) { return const_vector(Kind::Bool, n, ConstValue::bool_(b)); }

// Byte-string order over text lanes (the common prefix as unsigned bytes, the
// shorter string first).
inline uint8_t text_cmp(CmpOp op, std::string_view a, std::string_view b) { return str_cmp_op(uint8_t(op), a, b); }

// ---- integer and floating routes ----

// Row-by-row loops over two flat forms, taken by value so the byte stores
// cannot alias them.
template <CmpOp OP, class A, class B>
void int_rows_loop(uint8_t* o, const A a, const B b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(flat_row(a, i), flat_row(b, i));
}
template <CmpOp OP, class A, class B>
void num_rows_loop(uint8_t* o, const A a, const B b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(flat_row_f64(a, i), flat_row_f64(b, i));
}

template <class A, class B>
std::vector<uint8_t> int_rows_cmp(CmpOp op, const A& a, const B& b, uint64_t n) {
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { int_rows_loop<decltype(opc)::value>(out.data(), a, b, n); });
    return out;
}

template <class A, class B>
std::vector<uint8_t> num_rows_cmp(CmpOp op, const A& a, const B& b, uint64_t n) {
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { num_rows_loop<decltype(opc)::value>(out.data(), a, b, n); });
    return out;
}

std::optional<Vector> cmp_int_route(CmpOp op, const Vector& l, const Vector& r, uint64_t n) {
    auto fl = flat_int_of(l), fr = flat_int_of(r);
    if (!fl || !fr) return std::nullopt;
    const auto* cl = std::get_if<FlatInt::Const>(&fl->v);
    const auto* cr = std::get_if<FlatInt::Const>(&fr->v);
    if (cl && cr) {
        if (!cl->present || !cr->present) return null_bool(n);
        return bool_const(n, cmp_holds(op, cl->value, cr->value));
    }
    FlatClass kl = flat_class(*fl), kr = flat_class(*fr);
    CmpBytes bytes;
    if (kl != FlatClass::None && kr != FlatClass::None) {
        if (kl == FlatClass::Const && kr == FlatClass::Const)
            stop_unreachable("const x const collapses before the flat path");
        if (kr == FlatClass::Const) bytes = cmp_int_forms_const(op, *int_lane_form(*fl), cr->value, n);
        else if (kl == FlatClass::Const) bytes = cmp_int_forms_const(cmp_swap_op(op), *int_lane_form(*fr), cl->value, n);
        else bytes = cmp_int_forms(op, *int_lane_form(*fl), *int_lane_form(*fr), n);
    }
    if (!bytes) bytes = std::visit([&](const auto& a, const auto& b) { return int_rows_cmp(op, a, b, n); }, fl->v, fr->v);
    return bool_lanes_vector(std::move(*bytes), binary_validity(l, r, n));
}

std::optional<Vector> cmp_float_route(CmpOp op, const Vector& l, const Vector& r, uint64_t n) {
    auto fl = flat_num_of(l), fr = flat_num_of(r);
    if (!fl || !fr) return std::nullopt;
    const auto* cl = std::get_if<FlatNum::ConstF64>(&fl->v);
    const auto* cr = std::get_if<FlatNum::ConstF64>(&fr->v);
    if (cl && cr) {
        if (!cl->present || !cr->present) return null_bool(n);
        return bool_const(n, cmp_holds(op, cl->value, cr->value));
    }
    FlatClass kl = flat_class(*fl), kr = flat_class(*fr);
    CmpBytes bytes;
    if (kl != FlatClass::None && kr != FlatClass::None) {
        if (kl == FlatClass::Const && kr == FlatClass::Const)
            stop_unreachable("const x const collapses before the flat path");
        if (kr == FlatClass::Const) bytes = cmp_float_forms_const(op, *num_lane_form(*fl), cr->value, n);
        else if (kl == FlatClass::Const)
            bytes = cmp_float_forms_const(cmp_swap_op(op), *num_lane_form(*fr), cl->value, n);
        else bytes = cmp_float_forms(op, *num_lane_form(*fl), *num_lane_form(*fr), n);
    }
    if (!bytes) bytes = std::visit([&](const auto& a, const auto& b) { return num_rows_cmp(op, a, b, n); }, fl->v, fr->v);
    return bool_lanes_vector(std::move(*bytes), binary_validity(l, r, n));
}

// ---- text route ----

enum class TextForm { Views, Sym8, Dict, Const, Null, Other };

TextForm text_form(const Vector& v) {
    switch (v.lanes.tag()) {
        case L::Tag::Str: return TextForm::Views;
        case L::Tag::Sym8: return TextForm::Sym8;
        case L::Tag::DictText: return TextForm::Dict;
        case L::Tag::Const: {
            auto t = v.lanes.as<L::Const>()->value.tag;
            if (t == ConstValue::Tag::Str) return TextForm::Const;
            if (t == ConstValue::Tag::Null) return TextForm::Null;
            return TextForm::Other;
        }
        default: return TextForm::Other;
    }
}

std::string_view const_text(const Vector& v) { return *v.lanes.as<L::Const>()->value.s; }

// One view's text, or none for a null view (validity 0, or a long view
// without its bytes).
inline std::optional<std::string_view> view_text(const StrViews& s, uint64_t i) {
    if (i >= s.validity.size()) stop_index(s.validity.size(), i);
    if (!(s.validity[i] & 1)) return std::nullopt;
    if (i >= s.views.size()) stop_index(s.views.size(), i);
    const View& w = s.views[i];
    if (!w.is_inline() && w.address() == nullptr) return std::nullopt;
    return w.bytes();
}

// Rows where both sides have text compare; others are null. The validity is
// kept only when a null row occurred.
template <class LeftAt, class RightAt>
Vector text_rows(CmpOp op, uint64_t n, LeftAt&& left_at, RightAt&& right_at) {
    std::vector<uint8_t> out(n), valid(n);
    bool any_null = false;
    for (uint64_t i = 0; i < n; ++i) {
        auto a = left_at(i);
        auto b = right_at(i);
        if (!a || !b) {
            any_null = true;
            continue;
        }
        out[i] = text_cmp(op, *a, *b);
        valid[i] = 1;
    }
    return bool_lanes_vector(std::move(out), any_null ? std::optional(std::move(valid)) : std::nullopt);
}

// The first n packed keys of Sym8 lanes, read a block at a time: a Sym8
// cell's words copied, a Sym8For cell's codes unpacked in chunks onto its
// base (a read past the stored lanes or codes stops as a row read does).
std::vector<uint64_t> sym8_keys(const L::Sym8& s, uint64_t n) {
    std::vector<uint64_t> keys(n);
    if (!s.cell) {
        if (n > s.symbols.size()) stop_index(s.symbols.size(), n - 1);
        if (n) std::memcpy(keys.data(), s.symbols.data(), n * 8);
        return keys;
    }
    const Cell* c = s.cell.get();
    if (n == 0) return keys;
    if (n > c->lanes) stop_index(c->lanes, n - 1);
    if (c->enc() == Encoding::Sym8) {
        if (payload_body_len(c) < 8 * n) stop_index(payload_body_len(c) / 8, n - 1);
        std::memcpy(keys.data(), c->payload, n * 8);
        return keys;
    }
    const ForView h = for_view(c);
    if (h.width == 0 || h.width > 64) {
        for (uint64_t i = 0; i < n; ++i) keys[i] = sym8_cell_key(c, i);
        return keys;
    }
    const uint64_t len = packed_len(c->lanes, h.width);
    if (len > h.codes_len) stop_index(h.codes_len, len);
    uint64_t* out = keys.data();
    const uint64_t base = h.base;
    unpack_chunks(h.codes, len, h.width, n, [&](std::span<const uint64_t> chunk) {
        for (uint64_t code : chunk) *out++ = base + code;
    });
    return keys;
}

// Sym8 lanes against a text constant; const_left puts the constant on the left.
Vector sym8_vs_const(CmpOp op, const Vector& sym, std::string_view c, bool const_left, uint64_t n) {
    // A Sym8 cell's words are compared where they lie; other lanes' keys are made first.
    const L::Sym8& lanes = *sym.lanes.as<L::Sym8>();
    const Cell* cell = lanes.cell.get();
    if (cell && cell->enc() == Encoding::Sym8For)
        if (auto k = pack_sym8(c)) {
            // Frame-of-reference keys compare in code space, never unpacked onto their base.
            std::vector<uint8_t> out;
            cmp_sym8for_key(const_left ? cmp_swap_op(op) : op, cell, n, *k, out);
            return bool_lanes_vector(std::move(out), sym.validity);
        }
    std::vector<uint64_t> made;
    const uint64_t* keys = nullptr;
    const bool in_place = cell && cell->enc() == Encoding::Sym8 && n <= cell->lanes && payload_body_len(cell) >= 8 * n;
    if (in_place) {
        // Payloads are at least 64-byte aligned.
        keys = reinterpret_cast<const uint64_t*>(cell->payload);
    } else {
        made = sym8_keys(lanes, n);
        keys = made.data();
    }
    std::vector<uint8_t> out(n);
    if (auto k = pack_sym8(c)) {
        const uint64_t key = *k;
        if (in_place) {
            // The cell's words through the block kernels' word loop (the
            // operator mirrored for a constant on the left), a stretch at a
            // time with the words a few stretches ahead asked for: a block's
            // words are too short a run for the processor's own prefetch to
            // reach full speed before they end.
            constexpr uint64_t STRETCH = 64, AHEAD = 8 * STRETCH * 8;
            const CmpOp o = const_left ? cmp_swap_op(op) : op;
            const uint8_t* words = cell->payload;
            for (uint64_t b = 0; b < AHEAD && b < 8 * n; b += 64) __builtin_prefetch(words + b);
            for (uint64_t at = 0; at < n; at += STRETCH) {
                for (uint64_t b = 8 * at + AHEAD, end = std::min(b + 8 * STRETCH, 8 * n); b < end; b += 64)
                    __builtin_prefetch(words + b);
                sym8_words_cmp(words + 8 * at, std::min(STRETCH, n - at), o, key, out.data() + at);
            }
            return bool_lanes_vector(std::move(out), sym.validity);
        }
        with_cmp_op(op, [&](auto opc) {
            constexpr CmpOp OP = decltype(opc)::value;
            if (const_left)
                for (uint64_t i = 0; i < n; ++i) out[i] = cmp_values<OP>(key, keys[i]);
            else
                for (uint64_t i = 0; i < n; ++i) out[i] = cmp_values<OP>(keys[i], key);
        });
    } else if (op == CmpOp::Eq || op == CmpOp::Ne) {
        // A text no key holds (over 8 bytes, or with a zero byte) equals no lane.
        if (op == CmpOp::Ne) std::memset(out.data(), 1, n);
    } else {
        char buf[8];
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t len = unpack_sym8(keys[i], buf);
            std::string_view s(buf, len);
            out[i] = const_left ? text_cmp(op, c, s) : text_cmp(op, s, c);
        }
    }
    return bool_lanes_vector(std::move(out), sym.validity);
}

// Each view's first word (its length and first four bytes) under the mask
// against the text's, into o[0..n); returns whether some view is long and
// has no bytes (a null row). The first words of four views are compared per
// step with AVX2.
struct ViewHeads {
    uint64_t head, mask;
};
inline uint8_t long_without_bytes(const View* v) {
    uint64_t address;
    std::memcpy(&address, v->data + 4, 8);
    return uint8_t(v->len > VIEW_INLINE && address == 0);
}
uint8_t view_heads_base(const View* views, uint64_t from, uint64_t n, ViewHeads h, uint8_t* __restrict o) {
    uint8_t lost = 0;
    for (uint64_t i = from; i < n; ++i) {
        uint64_t word;
        std::memcpy(&word, views + i, 8);
        o[i] = uint8_t((word & h.mask) == h.head);
        lost |= long_without_bytes(views + i);
    }
    return lost;
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] uint8_t view_heads_avx2(const View* views, uint64_t n, ViewHeads h, uint8_t* __restrict o) {
    static_assert(sizeof(View) == 16);
    // The lanes of two views: (first word, address word) each.
    const __m256i mask = _mm256_setr_epi64x(int64_t(h.mask), 0, int64_t(h.mask), 0);
    const __m256i head = _mm256_setr_epi64x(int64_t(h.head), 0, int64_t(h.head), 0);
    const __m256i len_mask = _mm256_setr_epi64x(0xffffffff, 0, 0xffffffff, 0);
    const __m256i inline_len = _mm256_set1_epi64x(int64_t(VIEW_INLINE));
    const __m256i zero = _mm256_setzero_si256();
    uint32_t lost = 0;
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(views + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(views + i + 2));
        // Bits 0 and 2 of each: the first words that match.
        const uint32_t ma = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(a, mask), head))));
        const uint32_t mb = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(b, mask), head))));
        const uint32_t bits = (ma & 1) | ((ma >> 1) & 2) | ((mb & 1) << 2) | ((mb << 1) & 8);
        // Bytes 0..3 of the step: bit j of `bits` becomes byte j's 1.
        const uint32_t bytes = uint32_t((uint64_t(bits) * 0x204081) & 0x01010101);
        std::memcpy(o + i, &bytes, 4);
        // A length past the inline ones (bits 0, 2) with a zero address word (bits 1, 3).
        const uint32_t la = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_and_si256(a, len_mask), inline_len))));
        const uint32_t za = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, zero))));
        const uint32_t lb = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_and_si256(b, len_mask), inline_len))));
        const uint32_t zb = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(b, zero))));
        lost |= (la & (za >> 1)) | (lb & (zb >> 1));
    }
    return uint8_t((lost & 5) != 0) | view_heads_base(views, i, n, h, o);
}
#endif

// String views against a text constant for equality: each view's length and
// first four bytes (its first word) are compared with the text's before any
// other byte. A null row (invalid, or a long view without its bytes) is null;
// the rows' validity is looked at lane by lane only when some row is null.
Vector views_eq_const(CmpOp op, const StrViews& s, std::string_view c, uint64_t n) {
    if (n > s.validity.size()) stop_index(s.validity.size(), n - 1);
    if (n > s.views.size()) stop_index(s.views.size(), n - 1);
    const uint64_t len = c.size();
    const uint8_t ne = op == CmpOp::Ne;
    std::vector<uint8_t> out(n);
    const View* views = s.views.data();
    const uint8_t* in_valid = s.validity.data();
    uint8_t* __restrict o = out.data();
    uint8_t valid_all = 1;
    for (uint64_t i = 0; i < n; ++i) valid_all &= in_valid[i];
    uint8_t lost = 0;
    // Lengths past 32 bits never match (a view's length is 32 bits).
    if (len <= UINT32_MAX) {
        const uint64_t head_len = std::min<uint64_t>(len, 4);
        uint8_t head_bytes[8] = {};
        std::memcpy(head_bytes, &len, 4);
        std::memcpy(head_bytes + 4, c.data(), head_len);
        ViewHeads h{0, head_len == 4 ? ~uint64_t(0) : (uint64_t(1) << (32 + 8 * head_len)) - 1};
        std::memcpy(&h.head, head_bytes, 8);
#if defined(__x86_64__)
        lost = cpu_has_avx2() ? view_heads_avx2(views, n, h, o) : view_heads_base(views, 0, n, h, o);
#else
        lost = view_heads_base(views, 0, n, h, o);
#endif
        // Past four bytes, the rest of the valid rows whose first words
        // matched (a long view without its bytes matches none; invalid rows
        // are null whatever their byte).
        if (len > 4)
            for (uint64_t i = 0; i < n; ++i) {
                if (!(o[i] & in_valid[i] & 1)) continue;
                const View& w = views[i];
                const uint8_t* bytes = w.is_inline() ? w.data : w.address();
                o[i] = bytes && std::memcmp(bytes + 4, c.data() + 4, len - 4) == 0;
            }
    } else {
        for (uint64_t i = 0; i < n; ++i) lost |= long_without_bytes(views + i);
    }
    if ((valid_all & 1) && !lost) {
        if (ne)
            for (uint64_t i = 0; i < n; ++i) o[i] ^= 1;
        return bool_lanes_vector(std::move(out), std::nullopt);
    }
    std::vector<uint8_t> valid(n);
    uint8_t* __restrict ok = valid.data();
    for (uint64_t i = 0; i < n; ++i) {
        ok[i] = uint8_t((in_valid[i] & 1) & (long_without_bytes(views + i) ^ 1));
        o[i] = (o[i] ^ ne) & ok[i];
    }
    return bool_lanes_vector(std::move(out), std::move(valid));
}

// Per-entry answers of a dictionary against a constant: shared through the
// cache for global dictionaries, computed directly for a block's own one.
std::optional<Vector> dict_vs_const(CmpOp op, const Vector& dict_vec, std::string_view c, bool const_left) {
    const auto& d = *dict_vec.lanes.as<L::DictText>();
    const auto* values = d.values ? d.values->lanes.as<L::Str>() : nullptr;
    if (!values) return std::nullopt;
    const StrViews& views = values->views;
    auto compute = [&]() {
        return const_left ? dict_scalar_cmp_flags(views, uint8_t(op), c) : dict_cmp_scalar_flags(views, uint8_t(op), c);
    };
    std::vector<uint8_t> out;
    if (d.global) {
        std::string key = std::string(const_left ? "cmp-left:" : "cmp:") + std::string(cmp_op_name(op)) + ":" +
                          std::string(c);
        DictOpValueRc entry = dict_cache_get_or_compute(d.global.get(), key, compute);
        out = gather_code_bytes(d.codes, expect_dict_bytes(*entry));
    } else {
        DictOpValue entry = compute();
        out = gather_code_bytes(d.codes, expect_dict_bytes(entry));
    }
    return bool_lanes_vector(std::move(out), dict_vec.validity);
}

std::optional<Vector> cmp_text_route(CmpOp op, const Vector& l, const Vector& r, uint64_t n) {
    TextForm fl = text_form(l), fr = text_form(r);
    using T = TextForm;
    if (fl == T::Other || fr == T::Other) return std::nullopt;
    if (fl == T::Null || fr == T::Null) return null_bool(n);
    if (fl == T::Const && fr == T::Const) return bool_const(n, text_cmp(op, const_text(l), const_text(r)));
    if (op == CmpOp::Eq || op == CmpOp::Ne) {
        if (fl == T::Views && fr == T::Const) return views_eq_const(op, l.lanes.as<L::Str>()->views, const_text(r), n);
        if (fl == T::Const && fr == T::Views) return views_eq_const(op, r.lanes.as<L::Str>()->views, const_text(l), n);
    }
    if ((fl == T::Const || fl == T::Views) && (fr == T::Const || fr == T::Views)) {
        auto side = [](const Vector& v, T f) {
            return [&v, f](uint64_t i) -> std::optional<std::string_view> {
                if (f == T::Const) return const_text(v);
                return view_text(v.lanes.as<L::Str>()->views, i);
            };
        };
        return text_rows(op, n, side(l, fl), side(r, fr));
    }
    if (fl == T::Sym8 && fr == T::Const) return sym8_vs_const(op, l, const_text(r), false, n);
    if (fl == T::Const && fr == T::Sym8) return sym8_vs_const(op, r, const_text(l), true, n);
    if (fl == T::Sym8 && fr == T::Sym8) {
        std::vector<uint64_t> a = sym8_keys(*l.lanes.as<L::Sym8>(), n);
        std::vector<uint64_t> b = sym8_keys(*r.lanes.as<L::Sym8>(), n);
        std::vector<uint8_t> out(n);
        with_cmp_op(op, [&](auto opc) {
            for (uint64_t i = 0; i < n; ++i) out[i] = cmp_values<decltype(opc)::value>(a[i], b[i]);
        });
        return bool_lanes_vector(std::move(out), binary_validity(l, r, n));
    }
    if (fl == T::Dict && fr == T::Const) return dict_vs_const(op, l, const_text(r), false);
    if (fl == T::Const && fr == T::Dict) return dict_vs_const(op, r, const_text(l), true);
    if (fl == T::Dict && fr == T::Dict) {
        const auto& a = *l.lanes.as<L::DictText>();
        const auto& b = *r.lanes.as<L::DictText>();
        const auto* va = a.values ? a.values->lanes.as<L::Str>() : nullptr;
        const auto* vb = b.values ? b.values->lanes.as<L::Str>() : nullptr;
        if (!va || !vb) return std::nullopt;
        uint64_t m = std::min(a.codes.size(), b.codes.size());
        std::vector<uint8_t> out =
            str_views_cmp_pairs(va->views, a.codes, vb->views, b.codes, LaneRange{0, m}, uint8_t(op));
        return bool_lanes_vector(std::move(out), binary_validity(l, r, n));
    }
    std::vector<uint8_t> out(n), valid(n);
    bool any_null = false;
    for (uint64_t i = 0; i < n; ++i) {
        TextLane a = text_lane_at(l, i), b = text_lane_at(r, i);
        if (a.null || b.null) {
            any_null = true;
            continue;
        }
        out[i] = text_cmp(op, a.view(), b.view());
        valid[i] = 1;
    }
    return bool_lanes_vector(std::move(out), any_null ? std::optional(std::move(valid)) : std::nullopt);
}

// ---- Bool route ----

std::optional<Vector> cmp_bool_route(CmpOp op, const Vector& l, const Vector& r, uint64_t n) {
    BoolView a = bool_view_of(l), b = bool_view_of(r);
    using BT = BoolView::Tag;
    if (a.tag == BT::None || b.tag == BT::None) return std::nullopt;
    const bool eq = op == CmpOp::Eq;
    if (a.tag == BT::Const && b.tag == BT::Const) {
        if (a.value == 2 || b.value == 2) return null_bool(n);
        return bool_const(n, eq ? a.value == b.value : a.value != b.value);
    }
    std::vector<uint8_t> out;
    if ((a.tag == BT::Const && a.value == 2) || (b.tag == BT::Const && b.value == 2)) {
        out.assign(n, 0);
    } else if (a.tag == BT::Bits || b.tag == BT::Bits) {
        out.resize(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = (bool_at(a, i) == bool_at(b, i)) == eq;
    } else if (a.tag == BT::Const || b.tag == BT::Const) {
        const BoolView& bytes = a.tag == BT::Bytes ? a : b;
        const uint8_t c = a.tag == BT::Const ? a.value : b.value;
        if (bytes.len < n) return std::nullopt;
        out.resize(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = (bytes.bytes[i] == c) == eq;
    } else {
        if (a.len < n || b.len < n) return std::nullopt;
        out.resize(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = (a.bytes[i] == b.bytes[i]) == eq;
    }
    return bool_lanes_vector(std::move(out), binary_validity(l, r, n));
}

}  // namespace

std::vector<uint64_t> detail::sym8_lane_keys(const L::Sym8& s, uint64_t n) { return sym8_keys(s, n); }

TextLane text_lane_at(const Vector& v, uint64_t row) {
    TextLane t;
    auto set = [&t](std::string_view s) {
        t.null = false;
        t.data = s.data();
        t.len = s.size();
    };
    switch (v.lanes.tag()) {
        case L::Tag::Str:
            if (auto s = view_text(v.lanes.as<L::Str>()->views, row)) set(*s);
            break;
        case L::Tag::Sym8: {
            if (v.validity) {
                if (row >= v.validity->size()) stop_index(v.validity->size(), row);
                if (!((*v.validity)[row] & 1)) break;
            }
            uint64_t key = sym8_lane_key(*v.lanes.as<L::Sym8>(), row);
            t.len = unpack_sym8(key, t.buf);
            t.null = false;
            t.in_buf = true;
            break;
        }
        case L::Tag::DictText: {
            if (v.validity) {
                if (row >= v.validity->size()) stop_index(v.validity->size(), row);
                if (!((*v.validity)[row] & 1)) break;
            }
            const auto& d = *v.lanes.as<L::DictText>();
            const auto* values = d.values ? d.values->lanes.as<L::Str>() : nullptr;
            if (!values) break;
            if (row >= d.codes.size()) stop_index(d.codes.size(), row);
            if (auto s = view_text(values->views, d.codes[row])) set(*s);
            break;
        }
        case L::Tag::Const: {
            const auto& c = v.lanes.as<L::Const>()->value;
            if (c.tag == ConstValue::Tag::Str) set(*c.s);
            break;
        }
        default: break;
    }
    return t;
}

std::optional<Vector> cmp_dispatch(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
    const Kind kl = left.kind, kr = right.kind;
    auto numeric = [](Kind k) { return k == Kind::Int || k == Kind::Float; };
    if (kl == Kind::Int && kr == Kind::Int) return cmp_int_route(op, left, right, n);
    if (numeric(kl) && numeric(kr)) return cmp_float_route(op, left, right, n);
    if (is_temporal(kl) && kl == kr) return cmp_int_route(op, left, right, n);
    if (kl == Kind::Str && kr == Kind::Str) return cmp_text_route(op, left, right, n);
    if (kl == Kind::Bool && kr == Kind::Bool && (op == CmpOp::Eq || op == CmpOp::Ne))
        return cmp_bool_route(op, left, right, n);
    return std::nullopt;
}

}  // namespace dravik
