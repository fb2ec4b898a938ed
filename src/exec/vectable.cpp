// Vectorised group table: key columns and hashing, the three probe modes,
// aggregate updates and merges, output.
#include "exec/vectable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>


#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/lane_readers.h"
#include "kernels/chunks.h"
#include "kernels/spread.h"
#include "pipeline/dictops.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

bool valid_at(const uint8_t* v, uint64_t len, uint64_t r) {
    if (!v) return true;
    if (r >= len) [[unlikely]]
        stop_index(len, r);
    return (v[r] & 1) != 0;
}

using namespace lane_read;

template <class R>
inline constexpr bool text_reader = std::is_same_v<R, ViewsReader> || std::is_same_v<R, Sym8Reader> ||
                                    std::is_same_v<R, DictTextReader> || std::is_same_v<R, ConstReader<View>>;

// Runs op(i, value) over the valid lanes below n: the maskless loop when the
// reader has no null lane, the tested loop otherwise.
template <class R, class Op>
void each_valid(const R& rd, uint64_t n, Op op) {
    if (n > rd.limit) [[unlikely]]
        stop_index(rd.limit, n - 1);
    if constexpr (requires { rd.ok; })
        if (rd.ok.bytes && rd.ok.len < n) [[unlikely]]
            stop_index(rd.ok.len, n - 1);
    if constexpr (requires { rd.each(n, op); }) {
        // Runs value by value, Delta by a running sum.
        rd.each(n, op);
        return;
    }
    if (reader_all_valid(rd)) {
        for (uint64_t i = 0; i < n; ++i) op(i, rd.value(i));
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        if (rd.valid(i)) op(i, rd.value(i));
}

int str_cmp(const View& a, const View& b) {
    const std::string_view x = a.bytes(), y = b.bytes();
    const size_t m = std::min(x.size(), y.size());
    const int c = m ? std::memcmp(x.data(), y.data(), m) : 0;
    if (c) return c;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

bool view_eq(const View& a, const View& b) {
    if (a.len != b.len) return false;
    if (a.is_inline()) {
        // Two words masked to the length (bytes past it may hold anything).
        const uint32_t n = a.len;
        uint32_t a0, b0;
        uint64_t a1, b1;
        std::memcpy(&a0, a.data, 4), std::memcpy(&b0, b.data, 4);
        std::memcpy(&a1, a.data + 4, 8), std::memcpy(&b1, b.data + 4, 8);
        const uint32_t m0 = n >= 4 ? ~uint32_t(0) : (uint32_t(1) << (8 * n)) - 1;
        const uint64_t m1 = n >= 12 ? ~uint64_t(0) : n <= 4 ? 0 : (uint64_t(1) << (8 * (n - 4))) - 1;
        return ((a0 ^ b0) & m0) == 0 && ((a1 ^ b1) & m1) == 0;
    }
    if (std::memcmp(a.data, b.data, 4) != 0) return false;
    return std::memcmp(a.address(), b.address(), a.len) == 0;
}

}  // namespace

// ---- aggregate kernel inputs ----

namespace detail {

inline const uint8_t* validity_bytes(const Vector& v, uint64_t& len) {
    if (!v.validity) return len = 0, nullptr;
    len = v.validity->size();
    return v.validity->data();
}

}  // namespace detail

void agg_input_lanes(AggInput& out, const Vector& v) {
    using L = vec::Lanes;
    using Fm = AggInput::Form;
    out = AggInput{};
    out.rows = v.size();
    out.validity = detail::validity_bytes(v, out.validity_len);
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& a = std::get<L::I64>(v.lanes.v).values;
            out.form = Fm::Ints;
            out.ints = a.data();
            out.rows = a.size();
            return;
        }
        case L::Tag::F64: {
            const auto& a = std::get<L::F64>(v.lanes.v).values;
            out.form = Fm::Floats;
            out.floats = a.data();
            out.rows = a.size();
            return;
        }
        case L::Tag::Bool: {
            const auto& a = std::get<L::Bool>(v.lanes.v).values;
            out.form = Fm::Bools;
            out.bytes = a.data();
            out.rows = a.size();
            return;
        }
        case L::Tag::BoolBits: {
            const Cell* c = std::get<L::BoolBits>(v.lanes.v).cell.get();
            DV_ASSERT_MSG(c->payload_len >= (c->lanes + 7) / 8, "bool bits lie inside the payload");
            out.form = Fm::BoolBits;
            out.codes = c->payload;
            out.rows = c->lanes;
            return;
        }
        case L::Tag::IntDict: {
            const auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            DV_ASSERT_MSG(c->payload_len >= c->lanes, "dictionary codes lie inside the payload");
            out.form = Fm::IntDict;
            out.codes = c->payload;
            out.rows = c->lanes;
            out.ints = a.values.data();
            out.count = a.values.size();
            return;
        }
        case L::Tag::Str: {
            const StrViews& s = std::get<L::Str>(v.lanes.v).views;
            out.form = Fm::Views;
            out.views = s.views.data();
            out.rows = s.views.size();
            out.validity = s.validity.data();
            out.validity_len = s.validity.size();
            return;
        }
        case L::Tag::Sym8: {
            const auto& a = std::get<L::Sym8>(v.lanes.v);
            out.form = Fm::Sym8Values;
            if (const Cell* c = a.cell.get()) {
                if (c->enc() == Encoding::Sym8For) {
                    DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
                    if (for_view(c).width > 64) stop_unreachable("widths are 1..=64");
                } else if (c->enc() == Encoding::Sym8) {
                    DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
                } else {
                    stop_assert("valid encoding");
                }
                out.sym_cell = c;
                out.rows = c->lanes;
            } else {
                out.symbols = a.symbols.data();
                out.rows = a.symbols.size();
            }
            return;
        }
        case L::Tag::DictText: {
            const auto& a = std::get<L::DictText>(v.lanes.v);
            const L::Str* s = a.values ? a.values->lanes.as<L::Str>() : nullptr;
            if (!s) stop_unreachable("dictionaries hold text values in v9 scope");
            out.form = Fm::DictCodes;
            out.codes = a.codes.data();
            out.rows = a.codes.size();
            out.dict = &s->views;
            return;
        }
        case L::Tag::Const: {
            const auto& a = std::get<L::Const>(v.lanes.v);
            out.rows = a.lanes;
            out.validity = nullptr, out.validity_len = 0;
            out.present = 1;
            switch (a.value.tag) {
                case ConstValue::Tag::Int: out.form = Fm::ConstInt, out.value = a.value.i; return;
                case ConstValue::Tag::Float: out.form = Fm::ConstFloat, out.fvalue = a.value.f; return;
                case ConstValue::Tag::Bool: out.form = Fm::ConstBool, out.present = a.value.b ? 1 : 0; return;
                case ConstValue::Tag::Str: out.form = Fm::ConstStr, out.text = a.value.s.get(); return;
                case ConstValue::Tag::Null:
                    out.present = 0;
                    out.form = v.kind == Kind::Str     ? Fm::ConstStr
                               : v.kind == Kind::Float ? Fm::ConstFloat
                               : v.kind == Kind::Bool  ? (out.present = 2, Fm::ConstBool)
                                                       : Fm::ConstInt;
                    return;
            }
            return;
        }
        case L::Tag::Seq: {
            const auto& a = std::get<L::Seq>(v.lanes.v);
            out.form = Fm::Sequence;
            out.value = a.start;
            out.step = a.step;
            out.rows = a.lanes;
            return;
        }
        case L::Tag::For: {
            const auto& a = std::get<L::For>(v.lanes.v);
            out.form = Fm::ForCodes;
            out.value = a.base;
            out.width = uint8_t(a.codes.tag());
            out.rows = a.codes.size();
            std::visit([&](const auto& c) { out.codes = c.data(); }, a.codes.codes);
            return;
        }
        case L::Tag::Delta: {
            const auto& a = std::get<L::Delta>(v.lanes.v);
            out.form = Fm::Delta;
            out.delta = &a;
            out.rows = a.codes.size() + 1;
            return;
        }
        case L::Tag::Rle: {
            const RleRuns& r = std::get<L::Rle>(v.lanes.v).runs;
            out.form = Fm::Runs;
            out.ints = r.values.data();
            out.ends = r.ends.data();
            out.count = std::min(r.values.size(), r.ends.size());
            out.rows = r.total;
            return;
        }
    }
}

void agg_input(AggInput& out, const Vector& v, AggKernel kernel) {
    using L = vec::Lanes;
    using Fm = AggInput::Form;
    agg_input_lanes(out, v);
    const L::Tag tag = v.lanes.tag();
    switch (kernel) {
        case AggKernel::Count:
            if (out.form == Fm::ConstInt || out.form == Fm::ConstFloat || out.form == Fm::ConstStr) {
                out.present = out.present ? 1 : 0;
                out.form = Fm::ConstCount;
            } else if (out.form == Fm::ConstBool) {
                out.present = out.present < 2 ? 1 : 0;
                out.form = Fm::ConstCount;
            } else if (out.form != Fm::DictCodes) {
                // Dictionary text keeps its codes: a row naming a null entry is null.
                out.form = Fm::ValidCount;
            }
            return;
        case AggKernel::MinMaxText:
        case AggKernel::FirstLastText:
            if (tag == L::Tag::Const && out.form != Fm::ConstStr)
                stop_unreachable("a text constant contains text");
            if (out.form != Fm::Views && out.form != Fm::Sym8Values && out.form != Fm::DictCodes && out.form != Fm::ConstStr)
                stop_unreachable("text-kernel inputs are text lanes");
            return;
        case AggKernel::FirstLastBool:
            if (out.form != Fm::Bools && out.form != Fm::BoolBits && out.form != Fm::ConstBool)
                stop_unreachable("bool-kernel inputs are bool lanes");
            return;
        case AggKernel::NUnique:
            // Distinct counts also take Bool lanes (held as 0 or 1) and text lanes.
            if (out.form == Fm::Bools || out.form == Fm::BoolBits || out.form == Fm::ConstBool) return;
            if (out.form == Fm::Views || out.form == Fm::Sym8Values || out.form == Fm::DictCodes ||
                out.form == Fm::ConstStr)
                return;
            [[fallthrough]];
        default:
            if (tag == L::Tag::Const) {
                const ConstValue::Tag c = std::get<L::Const>(v.lanes.v).value.tag;
                if (c == ConstValue::Tag::Bool) stop_unreachable("no vectorized kernel takes a bool value input");
                if (c == ConstValue::Tag::Str) stop_unreachable("text values take the text-kernel arm");
                if (c == ConstValue::Tag::Null && out.form != Fm::ConstFloat) out.form = Fm::ConstInt, out.present = 0;
                return;
            }
            if (out.form == Fm::Bools || out.form == Fm::BoolBits || out.form == Fm::Views ||
                out.form == Fm::Sym8Values || out.form == Fm::DictCodes)
                stop_unreachable("value-kernel inputs are numeric lanes");
            return;
    }
}

// ---- hashing ----

uint64_t vectable_str_word(std::string_view s) {
    uint64_t c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t off = 0; off < s.size(); off += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, p + off, std::min<size_t>(8, s.size() - off));
        c = std::rotl((c ^ chunk) * VT_SEED, 23);
    }
    const uint64_t m = (c ^ (c >> 33)) * VT_FINAL_MUL;
    return m ^ (m >> 33) ^ VT_KEY_SALT;
}

void hash_sym8_key(VecSym8HashCtx& ctx, uint64_t r, uint64_t symbol) {
    uint64_t w = 0;
    if (valid_at(ctx.validity, ctx.validity_len, r)) {
        if (symbol != ctx.last_symbol) {
            ctx.last_symbol = symbol;
            ctx.last_word = vectable_sym8_word(symbol);
        }
        w = ctx.last_word;
    }
    if (r >= ctx.hashes_len) [[unlikely]]
        stop_index(ctx.hashes_len, r);
    ctx.hashes[r] = vectable_fold(ctx.hashes[r], w);
}

DV_VECTABLE_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// The words of a dictionary's entries: the string word of each entry, 0 for
// a null entry so that its rows hash as null keys.
void zero_null_words(const StrViews& views, const uint64_t* words, std::vector<uint64_t>& out) {
    out.assign(words, words + views.views.size());
    for (uint64_t i = 0; i < out.size() && i < views.validity.size(); ++i)
        if (!views.validity[i]) out[i] = 0;
}

bool has_null_entry(const StrViews& views) {
    for (uint64_t i = 0; i < views.views.size() && i < views.validity.size(); ++i)
        if (!views.validity[i]) return true;
    return false;
}

// The word table of a local dictionary: found among the resolver's newest
// eight (moved to the newest end), else computed, evicting the oldest.
const VecDictWords& local_words(VecKeyResolver& res, const CellRef& cell, const StrViews& views) {
    for (size_t i = 0; i < res.local.size(); ++i) {
        if (res.local[i].dict != cell.get()) continue;
        VecDictWords w = std::move(res.local[i]);
        res.local.erase(res.local.begin() + i);
        res.local.push_back(std::move(w));
        return res.local.back();
    }
    if (res.local.size() >= VT_LOCAL_DICTS) res.local.erase(res.local.begin());
    VecDictWords w;
    w.dict = cell.get();
    w.hold = cell;
    w.own.resize(views.views.size());
    for (uint64_t i = 0; i < views.views.size(); ++i) {
        const bool ok = i >= views.validity.size() || views.validity[i];
        w.own[i] = ok ? vectable_str_word(views.views[i].bytes()) : 0;
    }
    w.words = w.own.data();
    DictOpValue syms = dict_entry_symbols(views);
    if (auto* s = std::get_if<DictOpValue::Symbols>(&syms.value); s && s->symbols) w.own_syms = std::move(s->symbols);
    w.syms = w.own_syms ? w.own_syms->data() : nullptr;
    ++res.derived;
    res.local.push_back(std::move(w));
    return res.local.back();
}

// The word table of a GlobalDict: derived once per process through the
// dictionary-operation cache, whichever lane meets it first.
const VecDictWords& global_words(VecKeyResolver& res, const CellRef& cell, const StrViews& views) {
    if (res.global.dict == cell.get()) return res.global;
    VecDictWords w;
    w.dict = cell.get();
    w.hold = cell;
    bool computed = false;
    w.shared = dict_cache_get_or_compute(cell.get(), "keyhash", [&] {
        computed = true;
        DictOpValue::Hashes h;
        h.hashes.resize(views.views.size());
        for (uint64_t i = 0; i < views.views.size(); ++i) h.hashes[i] = vectable_str_word(views.views[i].bytes());
        return DictOpValue{std::move(h)};
    });
    const auto* h = std::get_if<DictOpValue::Hashes>(&w.shared->value);
    if (!h) fingerprint_discipline_failure();
    if (h->hashes.size() < views.views.size()) stop_index(h->hashes.size(), views.views.size() - 1);
    if (computed) ++res.derived;
    if (has_null_entry(views)) {
        zero_null_words(views, h->hashes.data(), w.own);
        w.words = w.own.data();
    } else {
        w.words = h->hashes.data();
    }
    w.shared_syms = dict_cache_get_or_compute(cell.get(), "keysym8", [&] { return dict_entry_symbols(views); });
    const auto* syms = std::get_if<DictOpValue::Symbols>(&w.shared_syms->value);
    if (!syms) fingerprint_discipline_failure();
    if (syms->symbols && syms->symbols->size() < views.views.size()) stop_index(syms->symbols->size(), views.views.size() - 1);
    w.syms = syms->symbols ? syms->symbols->data() : nullptr;
    res.global = std::move(w);
    return res.global;
}

}  // namespace

namespace {

VecKeyCol resolve_key_lanes(const Vector& v, VecKeyResolver& res) {
    using L = vec::Lanes;
    using F = VecKeyCol::Form;
    VecKeyCol k;
    k.vector = &v;
    k.rows = v.size();
    if (v.validity) k.validity = v.validity->data(), k.validity_len = v.validity->size();
    if (const auto* c = v.lanes.as<L::Const>()) {
        k.present = c->value.tag != ConstValue::Tag::Null;
        if (v.kind == Kind::Str) {
            k.form = F::ConstSym8;
            if (!k.present) return k;
            if (auto sym = pack_sym8(*c->value.s)) {
                k.value = *sym;
            } else {
                k.form = F::ConstStr;
                k.text = *c->value.s;
            }
        } else {
            k.form = F::ConstValue;
            if (c->value.tag == ConstValue::Tag::Float) k.value = std::bit_cast<uint64_t>(c->value.f);
            else if (c->value.tag == ConstValue::Tag::Bool) k.value = c->value.b ? 1 : 0;
            else k.value = uint64_t(c->value.i);
        }
        return k;
    }
    if (v.kind != Kind::Str) {
        switch (v.lanes.tag()) {
            case L::Tag::I64: {
                const auto& a = std::get<L::I64>(v.lanes.v).values;
                if (a.size() < k.rows) stop_index(a.size(), k.rows - 1);
                k.form = F::Values;
                k.nums = a.data();
                return k;
            }
            case L::Tag::F64: {
                const auto& a = std::get<L::F64>(v.lanes.v).values;
                if (a.size() < k.rows) stop_index(a.size(), k.rows - 1);
                k.form = F::Values;
                k.nums = reinterpret_cast<const int64_t*>(a.data());
                return k;
            }
            case L::Tag::Seq: {
                const auto& a = std::get<L::Seq>(v.lanes.v);
                k.form = F::Sequence;
                k.start = a.start, k.step = a.step;
                return k;
            }
            case L::Tag::Delta: {
                const auto& a = std::get<L::Delta>(v.lanes.v);
                k.form = F::Delta;
                if (k.rows > 0 && a.codes.size() + 1 < k.rows) stop_index(a.codes.size() + 1, k.rows - 1);
                if (k.rows > 0 && a.checkpoints.size() < (k.rows + 15) / 16) stop_index(a.checkpoints.size(), (k.rows - 1) / 16);
                k.delta = &a;
                k.delta_width = uint8_t(a.codes.tag());
                std::visit([&](const auto& c) { k.delta_codes = c.data(); }, a.codes.codes);
                return k;
            }
            case L::Tag::Rle: {
                const RleRuns& runs = std::get<L::Rle>(v.lanes.v).runs;
                k.form = F::Runs;
                k.run_values = runs.values.data();
                k.run_ends = runs.ends.data();
                k.runs = std::min(runs.values.size(), runs.ends.size());
                const uint64_t covered = k.runs ? runs.ends[k.runs - 1] : 0;
                if (covered < k.rows) stop_index(covered, k.rows - 1);
                return k;
            }
            case L::Tag::For: {
                const auto& a = std::get<L::For>(v.lanes.v);
                if (a.codes.size() < k.rows) stop_index(a.codes.size(), k.rows - 1);
                k.form = F::ForCodes;
                k.base = a.base;
                k.code_width = uint8_t(a.codes.tag());
                std::visit([&](const auto& c) { k.lane_codes = c.data(); }, a.codes.codes);
                return k;
            }
            case L::Tag::BoolBits: {
                const Cell* c = std::get<L::BoolBits>(v.lanes.v).cell.get();
                if (c->lanes < k.rows) stop_index(c->lanes, k.rows - 1);
                DV_ASSERT_MSG(c->payload_len >= (c->lanes + 7) / 8, "bool bits lie inside the payload");
                k.form = F::BoolBits;
                k.lane_codes = c->payload;
                return k;
            }
            case L::Tag::IntDict: {
                const auto& a = std::get<L::IntDict>(v.lanes.v);
                const Cell* c = a.cell.get();
                if (c->lanes < k.rows) stop_index(c->lanes, k.rows - 1);
                DV_ASSERT_MSG(c->payload_len >= c->lanes, "dictionary codes lie inside the payload");
                // Every code is checked once here, so rows are read unchecked.
                const uint8_t* codes = c->payload;
                for (uint64_t i = 0; i < k.rows; ++i)
                    if (codes[i] >= a.values.size()) stop_index(a.values.size(), codes[i]);
                k.form = F::IntDict;
                k.lane_codes = codes;
                k.dict_values = a.values.data();
                return k;
            }
            default: k.form = F::Values;
        }
        res.nums.resize(k.rows);
        int64_t* out = res.nums.data();
        with_reader(v, [&](const auto& rd, LaneClass) {
            using R = std::decay_t<decltype(rd)>;
            if constexpr (std::is_same_v<R, NullReader> || text_reader<R>) {
                stop_unreachable("key slot kinds are fixed at construction");
            } else {
                if (k.rows > rd.limit) stop_index(rd.limit, k.rows - 1);
                for (uint64_t i = 0; i < k.rows; ++i) {
                    const auto x = rd.value(i);
                    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, double>) out[i] = std::bit_cast<int64_t>(x);
                    else out[i] = int64_t(x);
                }
            }
        });
        k.nums = out;
        return k;
    }
    if (const auto* d = v.lanes.as<L::DictText>()) {
        k.form = F::DictCodes;
        const CellRef& cell = d->global ? d->global : d->local;
        const L::Str* s = d->values ? d->values->lanes.as<L::Str>() : nullptr;
        if (!s) stop("internal error: entered unreachable code: dictionaries hold text values in v9 scope");
        k.dict = cell.get();
        k.dict_views = &s->views;
        if (d->codes.size() < k.rows) stop_index(d->codes.size(), k.rows - 1);
        k.codes = d->codes.data();
        for (uint64_t i = 0; i < k.rows; ++i)
            if (d->codes[i] >= s->views.views.size()) stop_index(s->views.views.size(), d->codes[i]);
        const VecDictWords& w = d->global ? global_words(res, cell, s->views) : local_words(res, cell, s->views);
        k.words = w.words;
        k.dict_syms = w.syms;
        return k;
    }
    if (const auto* s = v.lanes.as<L::Str>()) {
        k.form = F::Views;
        k.validity = s->views.validity.data(), k.validity_len = s->views.validity.size();
        if (s->views.views.size() < k.rows) stop_index(s->views.views.size(), k.rows - 1);
        k.views = s->views.views.data();
        return k;
    }
    const auto* s = v.lanes.as<L::Sym8>();
    if (!s) stop_unreachable("text keys come as views, symbols, dictionaries or constants");
    if (!s->cell) {
        k.form = F::Sym8Values;
        if (s->symbols.size() < k.rows) stop_index(s->symbols.size(), k.rows - 1);
        k.symbols = s->symbols.data();
        return k;
    }
    k.form = F::Sym8Cell;
    const Cell* c = s->cell.get();
    if (c->lanes < k.rows) stop_index(c->lanes, k.rows - 1);
    if (c->enc() == Encoding::Sym8 && std::endian::native == std::endian::little &&
        reinterpret_cast<uintptr_t>(c->payload) % alignof(uint64_t) == 0) {
        // The payload is the symbol array itself: borrowed, not copied.
        DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
        k.symbols = reinterpret_cast<const uint64_t*>(c->payload);
        return k;
    }
    res.symbols.resize(k.rows);
    uint64_t* out = res.symbols.data();
    if (c->enc() == Encoding::Sym8) {
        DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
        for (uint64_t i = 0; i < k.rows; ++i) out[i] = load_le<uint64_t>(c->payload + 8 * i);
    } else {
        if (c->enc() != Encoding::Sym8For) stop_assert("valid encoding");
        DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
        ForView h = for_view(c);
        if (h.width > 64) stop_unreachable("widths are 1..=64");
        const uint64_t len = packed_len(c->lanes, h.width);
        if (FOR_HEADER + len > c->payload_len) stop_assert("Sym8For codes lie inside the payload");
        if (h.width == 0) {
            for (uint64_t i = 0; i < k.rows; ++i) out[i] = h.base;
        } else {
            uint64_t i = 0;
            unpack_each(h.codes, len, h.width, k.rows, [&](uint64_t code) { out[i++] = h.base + code; });
        }
    }
    k.symbols = out;
    return k;
}

}  // namespace

VecKeyCol key_input_from_vector(const Vector& v, VecKeyResolver& res, KeyColumnRead lanes) {
    VecKeyCol k = resolve_key_lanes(v, res);
    if (lanes == KeyColumnRead::Flat) vectable_key_flatten(k, res);
    return k;
}

namespace {

using F = VecKeyCol::Form;

inline bool is_const(const VecKeyCol& k) {
    return k.form == F::ConstValue || k.form == F::ConstStr || k.form == F::ConstSym8;
}
// A Sym8 form, or dictionary codes whose entries all have symbols.
inline bool is_sym8(const VecKeyCol& k) {
    return k.form == F::Sym8Values || k.form == F::Sym8Cell || k.form == F::ConstSym8 ||
           (k.form == F::DictCodes && k.dict_syms);
}

// Whether row r of a key column is present; DictCodes rows of a null entry are null.
inline bool key_present(const VecKeyCol& k, uint64_t r) {
    if (is_const(k)) return k.present;
    if (!valid_at(k.validity, k.validity_len, r)) return false;
    if (k.form == F::DictCodes) {
        const uint32_t c = k.codes[r];
        return c >= k.dict_views->validity.size() || k.dict_views->validity[c] != 0;
    }
    return true;
}

// f(codes) with a code array of width tag 0 (8-bit), 1 (16-bit) or 2 (32-bit).
template <class Fn>
inline decltype(auto) with_codes(const void* codes, uint8_t width, Fn&& f) {
    switch (width) {
        case 0: return f(static_cast<const uint8_t*>(codes));
        case 1: return f(static_cast<const uint16_t*>(codes));
        default: return f(static_cast<const uint32_t*>(codes));
    }
}

inline int64_t delta_key_code(const VecKeyCol& k, uint64_t i) {
    return with_codes(k.delta_codes, k.delta_width, [&](const auto* c) { return int64_t(c[i]); });
}

// f(value) with the in-place reader of a ForCodes, BoolBits or IntDict key:
// value(r) is row r's 64-bit pattern (rows were bounds-checked on resolve).
template <class Fn>
inline void with_coded_key(const VecKeyCol& k, Fn&& f) {
    switch (k.form) {
        case F::ForCodes:
            with_codes(k.lane_codes, k.code_width, [&](const auto* c) {
                const uint64_t b = uint64_t(k.base);
                f([=](uint64_t r) { return b + uint64_t(c[r]); });
            });
            return;
        case F::BoolBits: {
            const auto* bits = static_cast<const uint8_t*>(k.lane_codes);
            f([=](uint64_t r) { return uint64_t((bits[r >> 3] >> (r & 7)) & 1); });
            return;
        }
        case F::IntDict: {
            const auto* c = static_cast<const uint8_t*>(k.lane_codes);
            const int64_t* d = k.dict_values;
            f([=](uint64_t r) { return uint64_t(d[c[r]]); });
            return;
        }
        default: stop_unreachable("key slot kinds are fixed at construction");
    }
}

inline bool is_coded(const VecKeyCol& k) {
    return k.form == F::ForCodes || k.form == F::BoolBits || k.form == F::IntDict;
}

// Row r of a Sequence, ForCodes, BoolBits, IntDict, Delta or Runs key, read in place.
int64_t walked_key_num(const VecKeyCol& k, uint64_t r) {
    switch (k.form) {
        case F::Sequence: return int64_t(uint64_t(k.start) + r * uint64_t(k.step));
        case F::ForCodes:
            return with_codes(k.lane_codes, k.code_width,
                              [&](const auto* c) { return int64_t(uint64_t(k.base) + uint64_t(c[r])); });
        case F::BoolBits: return (static_cast<const uint8_t*>(k.lane_codes)[r >> 3] >> (r & 7)) & 1;
        case F::IntDict: return k.dict_values[static_cast<const uint8_t*>(k.lane_codes)[r]];
        case F::Delta:
            return delta_read(*k.delta, [&](uint64_t i) { return delta_key_code(k, i); }, r, k.at, k.at_value,
                              k.before_value);
        case F::Runs: {
            k.at = run_holding(k.run_ends, k.runs, k.at == ~uint64_t(0) ? 0 : k.at, r);
            if (k.at >= k.runs) stop_index(k.rows, r);
            return k.run_values[k.at];
        }
        default: stop_unreachable("key slot kinds are fixed at construction");
    }
}

inline int64_t key_num(const VecKeyCol& k, uint64_t r) {
    if (k.nums) [[likely]]
        return k.nums[r];
    return k.form == F::ConstValue ? int64_t(k.value) : walked_key_num(k, r);
}

inline uint64_t key_symbol(const VecKeyCol& k, uint64_t r) {
    if (k.form == F::DictCodes) return k.dict_syms[k.codes[r]];
    return k.form == F::ConstSym8 ? k.value : k.symbols[r];
}

inline View key_view(const VecKeyCol& k, uint64_t r) {
    switch (k.form) {
        case F::ConstStr: return View::of(k.text);
        case F::ConstSym8: return sym_view(k.value);
        case F::Sym8Values:
        case F::Sym8Cell: return sym_view(k.symbols[r]);
        case F::DictCodes: return k.dict_views->views[k.codes[r]];
        case F::Views: return k.views[r];
        default: stop_unreachable("key slot kinds are fixed at construction");
    }
}

// The word of row r of a key column.
uint64_t key_word(const VecKeyCol& k, uint64_t r) {
    if (!key_present(k, r) && !(k.form == F::DictCodes && valid_at(k.validity, k.validity_len, r))) return 0;
    switch (k.form) {
        case F::ConstValue: return vectable_num_word(k.value);
        case F::ConstStr: return vectable_str_word(k.text);
        case F::ConstSym8: return vectable_sym8_word(k.value);
        case F::DictCodes: return k.words[k.codes[r]];
        case F::Sym8Values:
        case F::Sym8Cell: return vectable_sym8_word(k.symbols[r]);
        case F::Views: return vectable_view_word(k.views[r]);
        default: return vectable_num_word(uint64_t(key_num(k, r)));
    }
}

uint64_t row_hash(std::span<const VecKeyCol> keys, uint64_t r) {
    uint64_t h = VT_SEED;
    for (const VecKeyCol& k : keys) h = vectable_fold(h, key_word(k, r));
    return h;
}

// Sequence, Delta and Runs keys hashed without decoding: a running value,
// a running sum of codes, one word per run.
void hash_walked_key(const VecKeyCol& k, uint64_t rows, uint64_t* h) {
    const uint8_t* valid = k.validity;
    if (k.form == F::Runs) {
        uint64_t lo = 0;
        for (uint64_t j = 0; j < k.runs && lo < rows; ++j) {
            const uint64_t hi = std::min<uint64_t>(k.run_ends[j], rows);
            const uint64_t w = vectable_num_word(uint64_t(k.run_values[j]));
            if (!valid)
                for (uint64_t r = lo; r < hi; ++r) h[r] = vectable_fold(h[r], w);
            else
                for (uint64_t r = lo; r < hi; ++r) h[r] = vectable_fold(h[r], (valid[r] & 1) ? w : 0);
            lo = std::max(lo, hi);
        }
        if (lo < rows) stop_index(lo, rows - 1);
        return;
    }
    if (valid) {
        // Sequences and deltas carry no nulls; a masked one is read row by row.
        for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], key_word(k, r));
        return;
    }
    if (k.form == F::Sequence) {
        uint64_t v = uint64_t(k.start);
        const uint64_t step = uint64_t(k.step);
        for (uint64_t r = 0; r < rows; ++r, v += step) h[r] = vectable_fold(h[r], vectable_num_word(v));
        return;
    }
    with_codes(k.delta_codes, k.delta_width, [&](const auto* codes) {
        uint64_t v = uint64_t(k.delta->first);
        const uint64_t md = uint64_t(k.delta->min_delta);
        h[0] = vectable_fold(h[0], vectable_num_word(v));
        for (uint64_t r = 1; r < rows; ++r) {
            v += md + uint64_t(codes[r - 1]);
            h[r] = vectable_fold(h[r], vectable_num_word(v));
        }
    });
}

// Folds the word of value(r) into every row: the maskless loop, or the
// tested one with null rows contributing 0.
template <class Value>
void fold_num_words(uint64_t* h, uint64_t rows, const uint8_t* valid, Value value) {
    if (!valid)
        for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], vectable_num_word(value(r)));
    else
        for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], (valid[r] & 1) ? vectable_num_word(value(r)) : 0);
}

// The folds of plain 64-bit key lanes, in a baseline and an AVX2 copy (a
// 512-bit copy measured no faster): both take the same integer steps, so the
// hashes are bit for bit those of the loops above.
struct NumFoldBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(uint64_t* __restrict h, uint64_t rows, const uint8_t* __restrict valid,
                                           const int64_t* __restrict d) {
        if (!valid)
            for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], vectable_num_word(uint64_t(d[r])));
        else
            for (uint64_t r = 0; r < rows; ++r)
                h[r] = vectable_fold(h[r], (valid[r] & 1) ? vectable_num_word(uint64_t(d[r])) : 0);
    }
};

void fold_plain_nums(uint64_t* h, uint64_t rows, const uint8_t* valid, const int64_t* d) {
    run_narrow<NumFoldBody, uint64_t*, uint64_t, const uint8_t*, const int64_t*>(h, rows, valid, d);
}

}  // namespace

void vectable_hash_keys(std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint64_t>& hashes) {
    hashes.assign(rows, VT_SEED);
    if (rows == 0) return;
    uint64_t* h = hashes.data();
    for (const VecKeyCol& k : keys) {
        if (!is_const(k) && k.rows < rows) stop_index(k.rows, rows - 1);
        if (k.validity && k.validity_len < rows) stop_index(k.validity_len, rows - 1);
        const uint8_t* valid = k.validity;
        switch (k.form) {
            case F::ConstValue:
            case F::ConstStr:
            case F::ConstSym8: {
                const uint64_t w = key_word(k, 0);
                for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], w);
                break;
            }
            case F::DictCodes: {
                const uint64_t* words = k.words;
                const uint32_t* codes = k.codes;
                if (!valid)
                    for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], words[codes[r]]);
                else
                    for (uint64_t r = 0; r < rows; ++r)
                        h[r] = vectable_fold(h[r], (valid[r] & 1) ? words[codes[r]] : 0);
                break;
            }
            case F::Sym8Values:
            case F::Sym8Cell: {
                VecSym8HashCtx ctx{valid, k.validity_len, 0, VT_KEY_SALT, h, rows};
                const Cell* c = k.form == F::Sym8Cell ? std::get<vec::Lanes::Sym8>(k.vector->lanes.v).cell.get() : nullptr;
                if (c && c->enc() == Encoding::Sym8For) {
                    // Frame-of-reference symbols are walked straight from their packed codes.
                    ForView fv = for_view(c);
                    uint64_t counter = 0;
                    if (fv.width == 0) {
                        for (; counter < rows; ++counter) hash_sym8_key(ctx, counter, fv.base);
                        break;
                    }
                    const uint64_t len = packed_len(rows, fv.width);
                    Sym8WalkEnv<VecSym8HashCtx> env{&ctx, &counter, &fv.base};
                    unpack_each_vectable_keys_sym8(fv.codes, len, fv.width, rows, env);
                    break;
                }
                const uint64_t* syms = k.symbols;
                // Runs of equal symbols reuse the last word; when the first
                // rows show few repeats, every word is computed without the
                // test (a missed guess costs more than the word).
                const uint64_t probe = std::min<uint64_t>(rows, 64);
                uint64_t repeats = 0;
                for (uint64_t r = 1; r < probe; ++r) repeats += syms[r] == syms[r - 1];
                if (repeats * 2 < probe) {
                    if (!valid)
                        for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], vectable_sym8_word(syms[r]));
                    else
                        for (uint64_t r = 0; r < rows; ++r)
                            h[r] = vectable_fold(h[r], (valid[r] & 1) ? vectable_sym8_word(syms[r]) : 0);
                    break;
                }
                uint64_t last = 0, word = VT_KEY_SALT;
                for (uint64_t r = 0; r < rows; ++r) {
                    uint64_t w = 0;
                    if (!valid || (valid[r] & 1)) {
                        if (syms[r] != last) last = syms[r], word = vectable_sym8_word(last);
                        w = word;
                    }
                    h[r] = vectable_fold(h[r], w);
                }
                break;
            }
            case F::Views: {
                const View* v = k.views;
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint64_t w = (!valid || (valid[r] & 1)) ? vectable_view_word(v[r]) : 0;
                    h[r] = vectable_fold(h[r], w);
                }
                break;
            }
            case F::Sequence:
            case F::Delta:
            case F::Runs:
                hash_walked_key(k, rows, h);
                break;
            case F::ForCodes:
            case F::BoolBits:
            case F::IntDict:
                if (k.nums) {
                    fold_plain_nums(h, rows, valid, k.nums);
                    break;
                }
                with_coded_key(k, [&](auto value) { fold_num_words(h, rows, valid, value); });
                break;
            default:
                fold_plain_nums(h, rows, valid, k.nums);
        }
    }
}

// ---- typing ----

std::optional<std::vector<KernelPair>> type_row_table_aggs(std::span<const AggSpec> aggs,
                                                           std::span<const Kind> input_kinds,
                                                           std::span<const Kind> second_kinds, bool extended) {
    std::vector<KernelPair> out;
    const uint64_t n = std::min(aggs.size(), std::min(input_kinds.size(), second_kinds.size()));
    auto numeric = [](Kind k) { return k == Kind::Int || k == Kind::Float; };
    auto int_laned = [](Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; };
    for (uint64_t i = 0; i < n; ++i) {
        const Kind in = input_kinds[i];
        const Kind second = second_kinds[i];
        if (std::holds_alternative<PairAggFn>(aggs[i].agg)) {
            if (!aggs[i].second || !numeric(in) || !numeric(second)) return std::nullopt;
            out.push_back({AggKernel::Corr, 0});
            continue;
        }
        if (aggs[i].second) return std::nullopt;
        const auto code = std::get<AggFn>(aggs[i].agg).code;
        switch (code) {
            case AggFn::Sum:
                if (in == Kind::Int) out.push_back({AggKernel::SumInt, 0});
                else if (in == Kind::Float) out.push_back({AggKernel::SumFloat, 0});
                else return std::nullopt;
                break;
            case AggFn::Min:
            case AggFn::Max: {
                const uint8_t f = code == AggFn::Min ? 1 : 0;
                if (int_laned(in)) out.push_back({AggKernel::MinMaxInt, f});
                else if (in == Kind::Float) out.push_back({AggKernel::MinMaxFloat, f});
                else if (in == Kind::Str && extended) out.push_back({AggKernel::MinMaxText, f});
                else return std::nullopt;
                break;
            }
            case AggFn::Mean:
            case AggFn::Std:
            case AggFn::Var:
                if (!numeric(in)) return std::nullopt;
                out.push_back({code == AggFn::Mean ? AggKernel::Mean : code == AggFn::Std ? AggKernel::Std : AggKernel::Var, 0});
                break;
            case AggFn::Count: out.push_back({AggKernel::Count, 0}); break;
            case AggFn::Median:
            case AggFn::Quantile:
                if (!numeric(in)) return std::nullopt;
                out.push_back({code == AggFn::Median ? AggKernel::Median : AggKernel::Quantile, 0});
                break;
            case AggFn::NUnique:
                if (!int_laned(in) && in != Kind::Float && in != Kind::Bool && in != Kind::Str) return std::nullopt;
                out.push_back({AggKernel::NUnique, 0});
                break;
            case AggFn::First:
            case AggFn::Last: {
                if (!extended || in == Kind::Table) return std::nullopt;
                const uint8_t f = code == AggFn::First ? 1 : 0;
                out.push_back({in == Kind::Bool    ? AggKernel::FirstLastBool
                               : in == Kind::Float ? AggKernel::FirstLastFloat
                               : in == Kind::Str   ? AggKernel::FirstLastText
                                                   : AggKernel::FirstLastInt,
                               f});
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// ---- the table ----

VecPackedText vectable_pack_text(const View& v, VecArena& arena) {
    const uint32_t len = v.len;
    VecPackedText x;
    if (len > 15) {
        const View c = arena.copy(v);
        x.lo = uint64_t(reinterpret_cast<uintptr_t>(c.address()));
        x.hi = (VT_PACKED_LONG << 56) | len;
        return x;
    }
    uint8_t b[16] = {};
    if (len <= 12) std::memcpy(b, v.data, len);
    else if (const uint8_t* p = v.address()) std::memcpy(b, p, len);
    std::memcpy(&x.lo, b, 8);
    std::memcpy(&x.hi, b + 8, 8);
    x.hi |= uint64_t(len) << 56;
    return x;
}

View VecArena::copy(const View& v) {
    if (v.is_inline()) return v;
    constexpr uint64_t BLOCK = 1 << 16;
    if (blocks.empty() || used + v.len > capacity) {
        const uint64_t size = std::max<uint64_t>(BLOCK, v.len);
        blocks.push_back(std::make_unique<uint8_t[]>(size));
        bytes += size;
        capacity = size;
        used = 0;
    }
    uint8_t* p = blocks.back().get() + used;
    std::memcpy(p, v.address(), v.len);
    used += v.len;
    copied += v.len;
    return View::of(p, v.len);
}

uint64_t vectable_slots_for(uint64_t n) { return std::bit_ceil(std::max<uint64_t>((8 * n + 8) / 7, 1)); }

namespace {

uint64_t held_chunk_bytes(const VecAggState& a) {
    uint64_t b = 0;
    for (const VecHeldChunk& c : a.arrivals) b += c.capacity * (sizeof(uint64_t) + sizeof(uint32_t));
    if (a.bins) {
        const VecHeldBins& h = *a.bins;
        b += h.bytes + h.bins() * (sizeof(VecBinRecord) + sizeof(VecBinCursor) + 24);
        b += h.wide.capacity() * 8;
        for (const VecHeldBins::Unit& u : h.units) b += u.records.capacity() * 8;
        b += h.unit_marks.capacity() * 8;
    }
    return b;
}

}  // namespace

uint64_t vectable_bytes(const VecTable& t) {
    uint64_t b = t.slots.capacity() * 8 + t.hashes.capacity() * 8 + t.arena.bytes;
    for (const VecKeyStore& k : t.keys) b += k.values.capacity() * 8 + k.views.capacity() * 16 + k.valid.capacity();
    for (const VecAggState& a : t.aggs)
        b += a.counts.capacity() * 8 + a.ints.capacity() * 8 + a.floats.capacity() * 8 + a.texts.capacity() * 16 +
             a.seen.capacity() + a.moments.capacity() * sizeof(Moments) + a.co.capacity() * sizeof(CoMoments) +
             held_chunk_bytes(a) + a.held.capacity() * 8 + a.held_starts.capacity() * 8 +
             a.pieces.capacity() * sizeof(VecHeldPiece) + a.long_texts.capacity() * 16 +
             a.long_words.capacity() * 8 + a.long_heads.capacity() * sizeof(VecPackedText) + a.long_slots.capacity() * 4;
    if (t.dense)
        b += t.dense->slots.capacity() * 4 + t.dense->narrow.capacity() * 2 + t.dense->overflow.size() * 32;
    if (t.codes) b += t.codes->table.capacity() * 4;
    return b;
}

namespace {

// Charges the table's growth; false past the budget.
bool charge(VecTable& t) {
    if (!t.budget) return true;
    const uint64_t now = vectable_bytes(t);
    t.budget->charge(int64_t(now) - int64_t(t.charged));
    t.charged = now;
    return !t.budget->over();
}

void insert_slot(std::vector<uint64_t>& slots, uint64_t hash, uint32_t e) {
    const uint64_t mask = slots.size() - 1;
    uint64_t i = hash & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = (hash & 0xffff000000000000ull) | (uint64_t(e) + 1);
}

void rebuild_slots(VecTable& t, uint64_t count) {
    std::vector<uint64_t> s(count, 0);
    for (uint64_t e = 0; e < t.hashes.size(); ++e) insert_slot(s, t.hashes[e], uint32_t(e));
    t.slots = std::move(s);
}

View arena_view(VecTable& t, const View& v) { return t.arena.copy(v); }

void grow_bins(VecHeldBins& b, uint64_t n) {
    const uint64_t had = b.bins();
    b.chunks.resize(n);
    b.filled.resize(n, 0);
    b.cursor.resize(n, VecBinCursor{});
    b.line.resize(n);
    for (uint64_t r = had; r < n; ++r) b.line[r].fill = 0;
    b.count.resize(n << b.shift, 0);
    b.counted_from.resize(n, 0);
}

// A dense table's held aggregates take their values in bins of at most
// VT_BIN_MAX over the bounds' positions, while the positions of its entries
// stay in cache (past that, finding each value's position would miss it).
void bin_held(VecTable& t) {
    if (t.dense->positions > VT_BIN_POSITIONS) return;
    const uint64_t p = std::max<uint64_t>(t.dense->positions, 1);
    const unsigned shift = unsigned(std::bit_width((p - 1) / VT_BIN_MAX));
    if (shift > VT_BIN_SHIFT_MAX) return;
    for (VecAggState& a : t.aggs) {
        if (!is_held_kernel(a.kernel) || !a.arrivals.empty() || a.held_grouped || !a.pieces.empty()) continue;
        a.bins.emplace();
        a.bins->shift = shift;
        grow_bins(*a.bins, ((p - 1) >> shift) + 1);
        t.dense->wants_row_pos = !t.dense->mins.empty();
    }
}

// Entry e (the newest) of a dense table sits at position pos.
void dense_note(VecTable& t, uint32_t e, uint64_t pos) {
    VecDense& d = *t.dense;
    if (pos > UINT32_MAX) stop_assert("dense positions fit 32 bits");
    if (d.pos.size() <= e) d.pos.resize(uint64_t(e) + 1, 0);
    d.pos[e] = uint32_t(pos);
}
// Entry e, found outside the bounds, takes the next position past them
// (its bin made where the bins stop short).
void dense_note_extra(VecTable& t, uint32_t e) {
    VecDense& d = *t.dense;
    const uint64_t pos = d.positions + d.extras++;
    dense_note(t, e, pos);
    for (VecAggState& a : t.aggs)
        if (a.bins && (pos >> a.bins->shift) >= a.bins->bins()) grow_bins(*a.bins, (pos >> a.bins->shift) + 1);
}

// Room for n entries in the key stores, hashes, positions and fixed states
// of a dense table, which makes its entries one at a time as rows first
// meet their slots: growth by doubling would copy them over and over.
void reserve_entries(VecTable& t, uint64_t n) {
    t.hashes.reserve(n);
    for (VecKeyStore& k : t.keys) {
        if (k.mode == VecKeyStore::Mode::Numeric) k.values.reserve(n);
        k.valid.reserve(n);
    }
    if (t.dense) t.dense->pos.reserve(n);
    for (VecAggState& a : t.aggs) {
        switch (a.kernel) {
            case AggKernel::Count: a.counts.reserve(n); break;
            case AggKernel::SumInt: a.ints.reserve(n); break;
            case AggKernel::SumFloat: a.floats.reserve(n); break;
            case AggKernel::Mean: a.floats.reserve(n), a.counts.reserve(n); break;
            case AggKernel::Std:
            case AggKernel::Var: a.moments.reserve(n); break;
            case AggKernel::Corr: a.co.reserve(n); break;
            case AggKernel::MinMaxInt:
            case AggKernel::FirstLastInt:
            case AggKernel::FirstLastBool: a.ints.reserve(n), a.seen.reserve(n); break;
            case AggKernel::MinMaxFloat:
            case AggKernel::FirstLastFloat: a.floats.reserve(n), a.seen.reserve(n); break;
            default: break;
        }
    }
}
// Entries reserved at most when a dense table is set up.
inline constexpr uint64_t VT_DENSE_RESERVE = 16384;

void grow_states(VecTable& t, uint64_t n) {
    for (VecAggState& a : t.aggs) {
        switch (a.kernel) {
            case AggKernel::Count: a.counts.resize(n, 0); break;
            case AggKernel::SumInt: a.ints.resize(n, 0); break;
            case AggKernel::SumFloat: a.floats.resize(n, 0.0); break;
            case AggKernel::Mean: a.floats.resize(n, 0.0), a.counts.resize(n, 0); break;
            case AggKernel::Std:
            case AggKernel::Var: a.moments.resize(n); break;
            case AggKernel::Corr: a.co.resize(n); break;
            case AggKernel::MinMaxInt:
            case AggKernel::FirstLastInt: a.ints.resize(n, 0), a.seen.resize(n, 0); break;
            case AggKernel::MinMaxFloat:
            case AggKernel::FirstLastFloat: a.floats.resize(n, 0.0), a.seen.resize(n, 0); break;
            case AggKernel::FirstLastBool: a.ints.resize(n, 0), a.seen.resize(n, 0); break;
            case AggKernel::MinMaxText:
            case AggKernel::FirstLastText: a.texts.resize(n), a.seen.resize(n, 0); break;
            case AggKernel::Median:
            case AggKernel::Quantile:
            case AggKernel::NUnique: break;  // held per row, not per entry
        }
    }
}

}  // namespace

VecTable vectable_new(std::span<const uint8_t> text_keys, std::span<const KernelPair> kernels, uint64_t capacity,
                      MemBudget* budget, std::span<const double> params) {
    VecTable t;
    t.text_keys.assign(text_keys.begin(), text_keys.end());
    t.keys.resize(text_keys.size());
    for (size_t i = 0; i < text_keys.size(); ++i)
        t.keys[i].mode = text_keys[i] ? VecKeyStore::Mode::Views : VecKeyStore::Mode::Numeric;
    for (const KernelPair& k : kernels) {
        VecAggState a;
        a.kernel = k.first;
        a.flag = k.second;
        if (t.aggs.size() < params.size()) a.q = params[t.aggs.size()];
        t.aggs.push_back(std::move(a));
    }
    t.slots.assign(vectable_slots_for(capacity), 0);
    t.budget = budget;
    charge(t);
    return t;
}

void vectable_reserve(VecTable& t, uint64_t incoming) {
    const uint64_t need = t.entries() + incoming;
    if (need * 8 <= t.slots.size() * 7) return;
    rebuild_slots(t, std::max(vectable_slots_for(need), t.slots.size() * 2));
}

void vectable_set_dense(VecTable& t, int64_t min, int64_t max) {
    DV_ASSERT_MSG(max >= min && uint64_t(max) - uint64_t(min) < (uint64_t(1) << 23),
                  "dense group bounds are gated to a small range");
    VecDense d;
    d.min = min;
    d.range = uint64_t(max) - uint64_t(min) + 1;
    d.slots.assign(d.range, 0);
    d.positions = d.range + 1;
    t.dense = std::move(d);
    t.codes_refused = true;
    reserve_entries(t, std::min(t.dense->range + 1, VT_DENSE_RESERVE));
    bin_held(t);
}

void vectable_set_dense_keys(VecTable& t, std::span<const std::pair<int64_t, int64_t>> bounds) {
    DV_ASSERT_MSG(bounds.size() >= 2 && bounds.size() <= 4, "dense tables over several keys take 2 to 4");
    VecDense d;
    uint64_t range = 1;
    for (const auto& [lo, hi] : bounds) {
        DV_ASSERT_MSG(hi >= lo && uint64_t(hi) - uint64_t(lo) < VT_DENSE_KEYS_SPAN, "dense key bounds are gated");
        const uint64_t span = uint64_t(hi) - uint64_t(lo) + 2;
        d.mins.push_back(lo);
        d.spans.push_back(span);
        d.strides.push_back(range);
        range *= span;
        DV_ASSERT_MSG(range <= VT_DENSE_KEYS_SPAN, "dense key bounds are gated");
    }
    d.range = range;
    d.slots.assign(range, 0);
    if (range <= VT_DENSE_NARROW_SLOTS) d.narrow.assign(range, 0);
    d.positions = range;
    t.dense = std::move(d);
    t.codes_refused = true;
    reserve_entries(t, std::min(range, VT_DENSE_RESERVE));
    bin_held(t);
}

uint32_t vectable_push_entry(VecTable& t, std::span<const VecKeyCol> keys, uint64_t r, uint64_t hash) {
    using M = VecKeyStore::Mode;
    const uint64_t e = t.entries();
    DV_ASSERT_MSG(e < VT_NO_ENTRY, "entries stay below 2^32 - 1");
    for (size_t k = 0; k < t.keys.size() && k < keys.size(); ++k) {
        VecKeyStore& s = t.keys[k];
        const VecKeyCol& c = keys[k];
        const bool ok = key_present(c, r);
        s.valid.push_back(ok ? 1 : 0);
        switch (s.mode) {
            case M::Numeric:
                if (c.form > F::Runs) stop_unreachable("key slot kinds are fixed at construction");
                s.values.push_back(ok ? key_num(c, r) : 0);
                break;
            case M::Views: s.views.push_back(ok ? arena_view(t, key_view(c, r)) : View{}); break;
            case M::Codes:
                if (c.form != F::DictCodes || c.dict != s.dict) stop_unreachable("key slot kinds are fixed at construction");
                s.values.push_back(ok ? int64_t(c.codes[r]) : 0);
                break;
            case M::Sym8:
                if (!is_sym8(c)) stop_unreachable("key slot kinds are fixed at construction");
                s.values.push_back(ok ? int64_t(key_symbol(c, r)) : 0);
                break;
        }
    }
    t.hashes.push_back(hash);
    grow_states(t, e + 1);
    return uint32_t(e);
}

// ---- key stores ----

namespace {

// A sym8 store's symbols become inline views.
void demote_sym8(VecKeyStore& s) {
    if (s.mode != VecKeyStore::Mode::Sym8) stop_unreachable("demote_sym8_col is only called on a sym8 store");
    s.views.resize(s.values.size());
    for (uint64_t e = 0; e < s.values.size(); ++e) s.views[e] = s.valid[e] ? sym_view(uint64_t(s.values[e])) : View{};
    s.values = {};
    s.mode = VecKeyStore::Mode::Views;
}

// A code store's codes become views of its dictionary's entries, long bytes
// copied into the arena so that the dictionary can go.
void demote_codes(VecTable& t, VecKeyStore& s) {
    if (s.mode != VecKeyStore::Mode::Codes) stop_unreachable("demote is only called on a code store");
    const VectorRc text = dict_values_vector(s.dict);
    const auto* str = text ? text->lanes.as<vec::Lanes::Str>() : nullptr;
    if (!str) stop("a mixed-mode dict replay carries its resolver");
    const StrViews& d = str->views;
    s.views.resize(s.values.size());
    for (uint64_t e = 0; e < s.values.size(); ++e) {
        if (!s.valid[e]) {
            s.views[e] = View{};
            continue;
        }
        const uint64_t c = uint64_t(s.values[e]);
        if (c >= d.views.size()) stop_index(d.views.size(), c);
        s.views[e] = t.arena.copy(d.views[c]);
    }
    s.values = {};
    s.dict = nullptr;
    s.dict_hold = CellRef();
    s.dict_global = false;
    s.mode = VecKeyStore::Mode::Views;
}

void pin_codes(VecKeyStore& s, const VecKeyCol& c) {
    const auto& d = std::get<vec::Lanes::DictText>(c.vector->lanes.v);
    s.mode = VecKeyStore::Mode::Codes;
    s.dict = c.dict;
    s.dict_global = static_cast<bool>(d.global);
    s.dict_hold = d.global ? d.global : d.local;
}

}  // namespace

void vectable_conform_keys(VecTable& t, std::span<const VecKeyCol> keys) {
    using M = VecKeyStore::Mode;
    for (size_t k = 0; k < t.keys.size() && k < keys.size(); ++k) {
        VecKeyStore& s = t.keys[k];
        const VecKeyCol& c = keys[k];
        switch (s.mode) {
            case M::Numeric: break;
            case M::Views:
                if (!s.valid.empty()) break;
                if (is_sym8(c)) s.mode = M::Sym8;
                else if (c.form == F::DictCodes) pin_codes(s, c);
                break;
            case M::Sym8:
                if (!is_sym8(c)) demote_sym8(s);
                break;
            case M::Codes:
                if (c.form != F::DictCodes || c.dict != s.dict) demote_codes(t, s);
                break;
        }
    }
}

void vectable_compact_arena(VecTable& t) {
    VecArena& a = t.arena;
    const uint64_t live = a.copied - a.dead;
    if (a.dead <= live || a.dead < (uint64_t(1) << 16)) return;
    VecArena fresh;
    for (VecKeyStore& s : t.keys)
        for (View& v : s.views) v = fresh.copy(v);
    for (VecAggState& st : t.aggs)
        for (uint64_t e = 0; e < st.texts.size(); ++e)
            if (e < st.seen.size() && st.seen[e]) st.texts[e] = fresh.copy(st.texts[e]);
    for (VecAggState& st : t.aggs)
        for (View& v : st.long_texts) v = fresh.copy(v);
    t.arena = std::move(fresh);
}

// ---- code mode ----

bool wants_dense_codes(VecTable& t, std::span<const VecKeyCol> keys) {
    if (keys.empty() || t.dense || t.codes_refused) return false;
    std::vector<const Cell*> dicts;
    std::vector<uint64_t> sizes;
    for (const VecKeyCol& k : keys) {
        if (k.form != VecKeyCol::Form::DictCodes) {
            vectable_leave_codes(t);
            return false;
        }
        dicts.push_back(k.dict);
        sizes.push_back(k.dict_views->views.size());
    }
    if (t.codes) {
        if (t.codes->dicts == dicts) return true;
        vectable_leave_codes(t);
        return false;
    }
    if (t.entries() != 0) {
        t.codes_refused = true;
        return false;
    }
    uint64_t p = 1;
    for (uint64_t s : sizes) {
        if (__builtin_mul_overflow(p, s + 1, &p) || p > VT_CODE_TABLE_MAX) {
            t.codes_refused = true;
            return false;
        }
    }
    VecCodes c;
    c.dicts = dicts;
    for (const VecKeyCol& k : keys) c.holds.push_back(CellRef::retain(const_cast<Cell*>(k.dict)));
    uint64_t stride = 1;
    for (uint64_t s : sizes) c.strides.push_back(stride), stride *= s + 1;
    c.table.assign(p, 0);
    t.codes = std::move(c);
    return true;
}

void vectable_leave_codes(VecTable& t) {
    t.codes_refused = true;
    if (!t.codes) return;
    t.codes.reset();
    const uint64_t target = t.entries() == 0 ? 1 : vectable_slots_for(t.entries());
    rebuild_slots(t, std::max(target, t.slots.size()));
}

// ---- probes ----

namespace {

// Key column k at row r against key store s at entry e.
inline bool key_matches(const VecKeyStore& s, const VecKeyCol& c, uint32_t e, uint64_t r) {
    using M = VecKeyStore::Mode;
    const bool ok = key_present(c, r);
    if (ok != (s.valid[e] != 0)) return false;
    if (!ok) return true;
    switch (s.mode) {
        case M::Numeric: return s.values[e] == key_num(c, r);
        case M::Sym8: return uint64_t(s.values[e]) == key_symbol(c, r);
        case M::Codes: return uint64_t(s.values[e]) == c.codes[r];
        case M::Views: return view_eq(s.views[e], key_view(c, r));
    }
    return false;
}

bool entry_matches(const VecTable& t, std::span<const VecKeyCol> keys, uint32_t e, uint64_t r) {
    const size_t n = std::min(t.keys.size(), keys.size());
    for (size_t k = 0; k < n; ++k)
        if (!key_matches(t.keys[k], keys[k], e, r)) return false;
    return true;
}

// Whether rows r and r - 1 of a key column hold the same key.
inline bool same_as_previous(const VecKeyCol& c, uint64_t r) {
    const bool a = key_present(c, r), b = key_present(c, r - 1);
    if (a != b) return false;
    if (!a || is_const(c)) return true;
    switch (c.form) {
        case F::DictCodes: return c.codes[r] == c.codes[r - 1];
        case F::Sym8Values:
        case F::Sym8Cell: return c.symbols[r] == c.symbols[r - 1];
        case F::Views: return view_eq(c.views[r], c.views[r - 1]);
        case F::Sequence: return c.step == 0;
        default: return key_num(c, r) == key_num(c, r - 1);
    }
}

// A row of keys outside a dense table's bounds: found or entered through
// the hashed slots (which dense rows never use).
uint32_t find_or_push_hashed(VecTable& t, std::span<const VecKeyCol> keys, uint64_t r) {
    const uint64_t hr = row_hash(keys, r);
    vectable_reserve(t, 1);
    const uint64_t mask = t.slots.size() - 1;
    const uint64_t tag = hr & 0xffff000000000000ull;
    uint64_t i = hr & mask;
    for (;; i = (i + 1) & mask) {
        const uint64_t s = t.slots[i];
        if (!s) break;
        if ((s & 0xffff000000000000ull) != tag) continue;
        const uint32_t e = uint32_t((s & 0xffffffffull) - 1);
        if (entry_matches(t, keys, e, r)) return e;
    }
    const uint32_t e = vectable_push_entry(t, keys, r, hr);
    t.slots[i] = tag | (uint64_t(e) + 1);
    ++t.dense->outside;
    dense_note_extra(t, e);
    return e;
}

// Dense over N keys: flat keys inside their bounds cost a few subtractions
// and one slot read; any other row takes the general lookup.
template <size_t N>
void probe_dense_keys(VecTable& t, std::span<const VecKeyCol> keys, uint64_t rows, uint32_t* out) {
    VecDense& d = *t.dense;
    auto lookup = [&](uint64_t r) -> uint32_t {
        uint64_t code = 0;
        for (size_t k = 0; k < N; ++k) {
            uint64_t c = 0;
            if (key_present(keys[k], r)) {
                // A present key codes 1 .. span - 1 (0 is the null's).
                c = uint64_t(key_num(keys[k], r)) - uint64_t(d.mins[k]) + 1;
                if (c - 1 >= d.spans[k] - 1) return find_or_push_hashed(t, keys, r);
            }
            code += c * d.strides[k];
        }
        uint32_t& s = d.slots[code];
        if (!s) {
            s = vectable_push_entry(t, keys, r, row_hash(keys, r)) + 1;
            dense_note(t, s - 1, code);
            if (s <= UINT16_MAX && code < d.narrow.size()) d.narrow[code] = uint16_t(s);
            else std::vector<uint16_t>().swap(d.narrow);
        }
        return s - 1;
    };
    const int64_t* v[N];
    const uint8_t* valid[N];
    uint64_t base[N], span[N], stride[N];
    bool flat = true;
    for (size_t k = 0; k < N; ++k) {
        const VecKeyCol& c = keys[k];
        if (c.form > VecKeyCol::Form::Runs) stop_unreachable("dense tables key numeric columns");
        if (c.form != VecKeyCol::Form::ConstValue && c.rows < rows) stop_index(c.rows, rows - 1);
        if (c.validity && c.validity_len < rows) stop_index(c.validity_len, rows - 1);
        flat = flat && c.nums;
        v[k] = c.nums;
        valid[k] = c.validity;
        base[k] = uint64_t(d.mins[k]) - 1;
        span[k] = d.spans[k];
        stride[k] = d.strides[k];
    }
    if (!flat) {
        for (uint64_t r = 0; r < rows; ++r) out[r] = lookup(r);
        return;
    }
    bool masked = false;
    for (size_t k = 0; k < N; ++k) masked = masked || valid[k];
    // With binned held values each row's position goes beside its id: its
    // slot's code, or (a row found outside the bounds) its entry's position.
    uint32_t* row_pos = nullptr;
    if (d.wants_row_pos) {
        if (d.row_pos.size() < rows) d.row_pos.resize(rows);
        row_pos = d.row_pos.data();
    }
    // The slots are fixed in size (lookups never move them); the narrow
    // ones are read while they last, which a lookup may end.
    auto run = [&](auto keep, const auto* slots) {
        constexpr bool KEEP = decltype(keep)::value;
        if (!masked) {
            // No nulls: every key is present; the keys' codes unrolled, no
            // mask read. Rows found in their slots first, with no call in
            // the loop (so its bounds stay in registers); then, when any was
            // not, the rest in row order, which makes their entries in the
            // order one pass would.
            bool missed = false;
            for (uint64_t r = 0; r < rows; ++r) {
                uint64_t code = 0;
                bool inside = true;
#pragma GCC unroll 4
                for (size_t k = 0; k < N; ++k) {
                    const uint64_t c = uint64_t(v[k][r]) - base[k];
                    inside &= c - 1 < span[k] - 1;
                    code += c * stride[k];
                }
                const uint32_t s = inside ? slots[code] : 0;
                missed |= s == 0;
                out[r] = s - 1;  // VT_NO_ENTRY for an empty slot
                if constexpr (KEEP) row_pos[r] = uint32_t(code);
            }
            if (!missed) return;
            for (uint64_t r = 0; r < rows; ++r) {
                if (out[r] != VT_NO_ENTRY) [[likely]]
                    continue;
                out[r] = lookup(r);
                if constexpr (KEEP) row_pos[r] = d.pos[out[r]];
            }
            return;
        }
        for (uint64_t r = 0; r < rows; ++r) {
            uint64_t code = 0;
            bool inside = true;
            for (size_t k = 0; k < N; ++k) {
                const bool present = !valid[k] || (valid[k][r] & 1);
                const uint64_t c = uint64_t(v[k][r]) - base[k];
                inside = inside && (!present || c - 1 < span[k] - 1);
                code += present ? c * stride[k] : 0;
            }
            const uint32_t s = inside ? slots[code] : 0;
            if (s) [[likely]] {
                out[r] = s - 1;
                if constexpr (KEEP) row_pos[r] = uint32_t(code);
            } else {
                out[r] = lookup(r);
                if constexpr (KEEP) row_pos[r] = d.pos[out[r]];
            }
        }
    };
    auto run_on = [&](auto keep) {
        if (!masked && !d.narrow.empty()) return run(keep, d.narrow.data());
        run(keep, d.slots.data());
    };
    if (!row_pos) return run_on(std::false_type{});
    run_on(std::true_type{});
    d.row_pos_ids = out;
    d.row_pos_rows = rows;
}

void probe_dense(VecTable& t, std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint32_t>& ids) {
    DV_ASSERT_MSG(!keys.empty(), "dense tables key one column");
    if (!t.dense->mins.empty()) {
        if (keys.size() != t.dense->mins.size()) stop_assert("a dense table's keys are fixed");
        t.dense->row_pos_ids = nullptr;
        t.dense->row_pos_rows = 0;
        const uint64_t at = ids.size();
        ids.resize(at + rows);
        uint32_t* out = ids.data() + at;
        switch (keys.size()) {
            case 2: return probe_dense_keys<2>(t, keys, rows, out);
            case 3: return probe_dense_keys<3>(t, keys, rows, out);
            case 4: return probe_dense_keys<4>(t, keys, rows, out);
            default: stop_unreachable("dense tables over several keys take 2 to 4");
        }
    }
    const VecKeyCol& k = keys[0];
    if (k.form > VecKeyCol::Form::Runs) stop_unreachable("dense tables key one numeric column");
    VecDense& d = *t.dense;
    auto lookup = [&](uint64_t r) -> uint32_t {
        if (!key_present(k, r)) {
            if (d.null_entry == VT_NO_ENTRY) {
                d.null_entry = vectable_push_entry(t, keys, r, VT_NULL_KEY_HASH);
                dense_note(t, d.null_entry, 0);
            }
            return d.null_entry;
        }
        const int64_t v = key_num(k, r);
        const uint64_t off = uint64_t(v) - uint64_t(d.min);
        if (off < d.range) {
            uint32_t& s = d.slots[off];
            if (!s) {
                s = vectable_push_entry(t, keys, r, vectable_fold(VT_SEED, vectable_num_word(uint64_t(v)))) + 1;
                dense_note(t, s - 1, off + 1);
            }
            return s - 1;
        }
        auto it = d.overflow.find(v);
        if (it != d.overflow.end()) return it->second;
        const uint32_t e = vectable_push_entry(t, keys, r, vectable_fold(VT_SEED, vectable_num_word(uint64_t(v))));
        d.overflow.emplace(v, e);
        dense_note_extra(t, e);
        return e;
    };
    if (k.form == VecKeyCol::Form::ConstValue) {
        const uint32_t e = rows ? lookup(0) : 0;
        ids.insert(ids.end(), rows, e);
        return;
    }
    if (k.rows < rows) stop_index(k.rows, rows - 1);
    if (k.validity && k.validity_len < rows) stop_index(k.validity_len, rows - 1);
    const uint64_t base = ids.size();
    ids.resize(base + rows);
    uint32_t* out = ids.data() + base;
    if (!k.nums) {
        for (uint64_t r = 0; r < rows; ++r) out[r] = lookup(r);
        return;
    }
    // Flat values: a present value inside the range whose slot is taken
    // costs one subtraction and one read; anything else takes the lookup.
    const int64_t* v = k.nums;
    const uint32_t* slots = d.slots.data();
    const uint64_t min = uint64_t(d.min), range = d.range;
    auto run = [&](auto masked) {
        const uint8_t* valid = k.validity;
        for (uint64_t r = 0; r < rows; ++r) {
            if constexpr (decltype(masked)::value)
                if (!(valid[r] & 1)) {
                    out[r] = lookup(r);
                    continue;
                }
            const uint64_t off = uint64_t(v[r]) - min;
            const uint32_t s = off < range ? slots[off] : 0;
            out[r] = s ? s - 1 : lookup(r);
        }
    };
    if (k.validity) run(std::true_type{});
    else run(std::false_type{});
}

void probe_codes(VecTable& t, std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint32_t>& ids) {
    if (!t.codes) stop("probe_codes on an engaged table");
    VecCodes& c = *t.codes;
    for (uint64_t r = 0; r < rows; ++r) {
        uint64_t code = 0;
        for (size_t k = 0; k < keys.size() && k < c.strides.size(); ++k) {
            if (keys[k].form != VecKeyCol::Form::DictCodes)
                stop_unreachable("wants_dense_codes pinned this chunk's modes");
            if (key_present(keys[k], r)) code += c.strides[k] * (uint64_t(keys[k].codes[r]) + 1);
        }
        if (code >= c.table.size()) stop_index(c.table.size(), code);
        uint32_t& s = c.table[code];
        if (!s) {
            // A null dictionary entry names the null key: share its group.
            s = vectable_push_entry(t, keys, r, row_hash(keys, r)) + 1;
        }
        ids.push_back(s - 1);
    }
}

// Keys of 64-bit words (numbers or symbols) against their stores: the
// probe's compare and previous-row test without dispatch on the form. With
// two keys the pair is compared word by word, so a composite key of two
// small domains costs what one key does.
template <size_t N>
struct word_keys {
    const int64_t* words[N];
    const uint8_t* valid[N];  // null: every row present
    // The stores' arrays, read again after every new entry (which may move them).
    const int64_t* stored[N] = {};
    const uint8_t* stored_valid[N] = {};
    void refresh(const VecTable& t) {
        for (size_t k = 0; k < N; ++k) stored[k] = t.keys[k].values.data(), stored_valid[k] = t.keys[k].valid.data();
    }
    bool present(size_t k, uint64_t r) const { return !valid[k] || (valid[k][r] & 1); }
    bool matches(const VecTable&, std::span<const VecKeyCol>, uint32_t e, uint64_t r) const {
        for (size_t k = 0; k < N; ++k) {
            const bool ok = present(k, r);
            if (ok != (stored_valid[k][e] != 0)) return false;
            if (ok && stored[k][e] != words[k][r]) return false;
        }
        return true;
    }
    bool same_as_previous(std::span<const VecKeyCol>, uint64_t r) const {
        for (size_t k = 0; k < N; ++k) {
            const bool a = present(k, r);
            if (a != present(k, r - 1) || (a && words[k][r] != words[k][r - 1])) return false;
        }
        return true;
    }
    void prefetch(const VecTable&, uint32_t e) const {
        for (size_t k = 0; k < N; ++k) __builtin_prefetch(stored[k] + e);
    }
};

// The 64-bit words of key k of a chunk when its store holds words: the
// numbers of a numeric store or the symbols of a sym8 store, read in place
// when the chunk holds them flat, else decoded into scratch once per chunk
// (in-place numeric forms, constants, dictionary codes through the entries'
// symbols, with the rows of a null entry marked absent). False when the
// store holds no words.
struct KeyWords {
    const int64_t* words = nullptr;
    const uint8_t* valid = nullptr;  // null: every row present
};
struct KeyScratch {
    std::vector<int64_t> words;
    std::vector<uint8_t> valid;
};
bool key_words(const VecTable& t, const VecKeyCol& c, size_t k, uint64_t rows, KeyScratch& scratch, KeyWords& out) {
    using M = VecKeyStore::Mode;
    const M mode = t.keys[k].mode;
    if (mode == M::Sym8 ? !is_sym8(c) : (mode != M::Numeric || c.form > F::Runs)) return false;
    if (!is_const(c)) {
        if (c.rows < rows) stop_index(c.rows, rows - 1);
        if (c.validity && c.validity_len < rows) stop_index(c.validity_len, rows - 1);
    }
    const bool direct = mode == M::Sym8 ? c.form == F::Sym8Values || c.form == F::Sym8Cell : c.nums != nullptr;
    if (direct) {
        out.words = mode == M::Sym8 ? reinterpret_cast<const int64_t*>(c.symbols) : c.nums;
        out.valid = c.validity;
        return true;
    }
    scratch.words.resize(rows);
    int64_t* w = scratch.words.data();
    const bool marks = is_const(c) || c.form == F::DictCodes || c.validity;
    if (marks) scratch.valid.resize(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        const bool ok = key_present(c, r);
        if (marks) scratch.valid[r] = ok;
        w[r] = !ok ? 0 : mode == M::Sym8 ? int64_t(key_symbol(c, r)) : key_num(c, r);
    }
    out.words = w;
    out.valid = marks ? scratch.valid.data() : nullptr;
    return true;
}

struct any_keys {
    void refresh(const VecTable&) {}
    bool matches(const VecTable& t, std::span<const VecKeyCol> keys, uint32_t e, uint64_t r) const {
        return entry_matches(t, keys, e, r);
    }
    bool same_as_previous(std::span<const VecKeyCol> keys, uint64_t r) const {
        for (const VecKeyCol& c : keys)
            if (!dravik::same_as_previous(c, r)) return false;
        return true;
    }
    void prefetch(const VecTable& t, uint32_t e) const {
        for (const VecKeyStore& s : t.keys) {
            if (s.mode == VecKeyStore::Mode::Views) __builtin_prefetch(s.views.data() + e);
            else __builtin_prefetch(s.values.data() + e);
        }
    }
};

// How far ahead the probe prefetches slots, and the entries those slots name.
inline constexpr uint64_t VT_SLOT_AHEAD = 16;
inline constexpr uint64_t VT_ENTRY_AHEAD = 8;

// The hashed probe: rows repeating the previous row's key take its id,
// others walk the slots from their hash; a slot whose tag matches is
// compared by key. Slots are prefetched some rows ahead and the entries
// their first slots name a few rows later, so a table larger than the
// cache costs overlapping misses rather than one miss after another.
template <class Keys>
void probe_hashed(VecTable& t, std::span<const VecKeyCol> keys, const uint64_t* h, uint64_t rows, uint32_t* out,
                  Keys kc) {
    kc.refresh(t);
    const uint64_t mask = t.slots.size() - 1;
    uint64_t* slots = t.slots.data();
    const bool far = t.slots.size() * 8 > (uint64_t(1) << 18);  // beyond the first-level caches
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t hr = h[r];
        if (far) {
            if (r + VT_SLOT_AHEAD < rows) __builtin_prefetch(slots + (h[r + VT_SLOT_AHEAD] & mask));
            if (r + VT_ENTRY_AHEAD < rows) {
                const uint64_t s = slots[h[r + VT_ENTRY_AHEAD] & mask];
                if (s) kc.prefetch(t, uint32_t((s & 0xffffffffull) - 1));
            }
        }
        if (r > 0 && h[r - 1] == hr && kc.same_as_previous(keys, r)) {
            out[r] = out[r - 1];
            continue;
        }
        const uint64_t tag = hr & 0xffff000000000000ull;
        uint64_t i = hr & mask;
        uint32_t found = VT_NO_ENTRY;
        for (;;) {
            const uint64_t s = slots[i];
            if (!s) break;
            if ((s & 0xffff000000000000ull) == tag) {
                const uint32_t e = uint32_t((s & 0xffffffffull) - 1);
                if (kc.matches(t, keys, e, r)) {
                    found = e;
                    break;
                }
            }
            i = (i + 1) & mask;
        }
        if (found == VT_NO_ENTRY) {
            found = vectable_push_entry(t, keys, r, hr);
            kc.refresh(t);
            slots[i] = tag | (uint64_t(found) + 1);
        }
        out[r] = found;
    }
}

}  // namespace

Result<void> vectable_probe_chunk(VecTable& t, std::span<const VecKeyCol> keys, std::span<const uint64_t> hashes,
                                  uint64_t rows, std::vector<uint32_t>& ids) {
    ids.clear();
    ids.reserve(rows);
    if (rows >= uint64_t(VT_NO_ENTRY) - t.entries()) return fail(EngineError::memory());
    if (t.dense) {
        probe_dense(t, keys, rows, ids);
    } else if (t.codes && wants_dense_codes(t, keys)) {
        vectable_conform_keys(t, keys);
        probe_codes(t, keys, rows, ids);
    } else {
        if (hashes.size() < rows) stop_index(hashes.size(), rows - 1);
        vectable_conform_keys(t, keys);
        vectable_reserve(t, rows);
        ids.resize(rows);
        using M = VecKeyStore::Mode;
        const VecKeyCol* one = keys.size() == 1 && t.keys.size() == 1 ? &keys[0] : nullptr;
        const M mode = one ? t.keys[0].mode : M::Views;
        KeyWords pair[2];
        bool words = keys.size() == 2 && t.keys.size() == 2;
        if (words) {
            thread_local KeyScratch scratch[2];
            for (size_t k = 0; k < 2 && words; ++k) words = key_words(t, keys[k], k, rows, scratch[k], pair[k]);
        }
        if (one && mode == M::Numeric && one->nums) {
            probe_hashed(t, keys, hashes.data(), rows, ids.data(), word_keys<1>{{one->nums}, {one->validity}});
        } else if (one && mode == M::Sym8 && one->symbols) {
            probe_hashed(t, keys, hashes.data(), rows, ids.data(),
                         word_keys<1>{{reinterpret_cast<const int64_t*>(one->symbols)}, {one->validity}});
        } else if (words) {
            probe_hashed(t, keys, hashes.data(), rows, ids.data(),
                         word_keys<2>{{pair[0].words, pair[1].words}, {pair[0].valid, pair[1].valid}});
        } else {
            probe_hashed(t, keys, hashes.data(), rows, ids.data(), any_keys{});
        }
    }
    if (!charge(t)) return fail(EngineError::memory());
    return {};
}

// ---- aggregate updates ----

namespace {

// Every group id below the table's entries (one pass without an early exit).
// Group ids read by the update loops, each checked against the table's
// entries as it is read (a compare and a branch never taken).
struct CheckedIds {
    const uint32_t* g;
    uint64_t groups;
    uint32_t operator[](uint64_t i) const {
        const uint32_t e = g[i];
        if (e >= groups) [[unlikely]]
            stop_index(groups, e);
        return e;
    }
};

// Stores a text value as a group's state, counting the replaced copy as dead.
inline void set_text(VecTable& t, View& slot, bool seen, const View& v) {
    if (seen && !slot.is_inline()) t.arena.dead += slot.len;
    slot = arena_view(t, v);
}

// The held word of a text for a distinct count: a text of at most 7 bytes
// packs exactly, a longer one is found or added among the long texts.
// Room in the long-text slots for one more text.
void long_text_room(VecAggState& a) {
    if (2 * (a.long_texts.size() + 1) > a.long_slots.size()) {
        const uint64_t cap = std::max<uint64_t>(64, 2 * a.long_slots.size());
        a.long_slots.assign(cap, 0);
        for (uint64_t j = 0; j < a.long_words.size(); ++j) {
            uint64_t i = a.long_words[j] & (cap - 1);
            while (a.long_slots[i]) i = (i + 1) & (cap - 1);
            a.long_slots[i] = uint32_t(j + 1);
        }
    }
}

// Adds a long text at free slot i of the long-text slots; its held word.
uint64_t add_long_text(VecTable& t, VecAggState& a, uint64_t i, const View& v, uint64_t h, VecPackedText head) {
    const uint64_t id = a.long_texts.size();
    if (id >= VT_NO_ENTRY - 1) stop("too many distinct texts in one table");
    a.long_texts.push_back(t.arena.copy(v));
    a.long_words.push_back(h);
    a.long_heads.push_back(head);
    a.long_slots[i] = uint32_t(id + 1);
    return VT_LONG_TEXT | id;
}

uint64_t text_word(VecTable& t, VecAggState& a, const View& v) {
    const uint32_t len = v.len;
    if (len <= 7) {
        uint64_t w = 0;
        std::memcpy(&w, v.data, len);
        return w | (uint64_t(len) << 56);
    }
    const std::string_view bytes = v.bytes();
    const uint64_t h = vectable_str_word(bytes);
    long_text_room(a);
    const uint64_t mask = a.long_slots.size() - 1;
    uint64_t i = h & mask;
    while (const uint32_t s = a.long_slots[i]) {
        if (a.long_words[s - 1] == h && a.long_texts[s - 1].bytes() == bytes) return VT_LONG_TEXT | (s - 1);
        i = (i + 1) & mask;
    }
    return add_long_text(t, a, i, v, h, len <= 15 ? vectable_pack_text(v, t.arena) : VT_UNPACKED);
}

// The held word of a packed text: at most 7 bytes as text_word packs them;
// 8 to 15 bytes hashed and compared as their two words; longer ones by
// their bytes.
uint64_t packed_text_word(VecTable& t, VecAggState& a, VecPackedText x) {
    const uint64_t len = x.hi >> 56;
    if (len <= 7) return x.lo | (len << 56);
    if (len == VT_PACKED_LONG)
        return text_word(t, a, View::of(reinterpret_cast<const uint8_t*>(x.lo), uint32_t(x.hi & 0xffffffffu)));
    if (len > 15) stop_assert("a packed text holds at most 15 bytes");
    // The byte hash of vectable_str_word, one 8-byte chunk at a time.
    uint64_t c = std::rotl(x.lo * VT_SEED, 23);
    if (len > 8) c = std::rotl((c ^ (x.hi & ((uint64_t(1) << 56) - 1))) * VT_SEED, 23);
    const uint64_t m = (c ^ (c >> 33)) * VT_FINAL_MUL;
    const uint64_t h = m ^ (m >> 33) ^ VT_KEY_SALT;
    long_text_room(a);
    const uint64_t mask = a.long_slots.size() - 1;
    uint64_t i = h & mask;
    while (const uint32_t s = a.long_slots[i]) {
        if (a.long_words[s - 1] == h && a.long_heads[s - 1] == x) return VT_LONG_TEXT | (s - 1);
        i = (i + 1) & mask;
    }
    uint8_t b[16];
    std::memcpy(b, &x.lo, 8);
    std::memcpy(b + 8, &x.hi, 8);
    return add_long_text(t, a, i, View::of(b, uint32_t(len)), h, x);
}

// Bin r's next chunk, each twice the last up to 512 records (of
// VT_BIN_LINE values: two cache lines), from the newest block, a new one (4
// times the last, up to 4 MiB) when it has no room. Past the first block of
// 64 KiB a block takes at least a MiB, so that it is a mapping the
// large-mapping cache keeps from one query to the next: a block between the
// two would be mapped afresh, faulted in and unmapped by every lane of
// every query.
[[gnu::noinline]] void bin_chunk(VecHeldBins& b, uint64_t r) {
    constexpr uint64_t FIRST_BLOCK = (uint64_t(64) << 10) / sizeof(VecBinRecord);
    constexpr uint64_t KEPT_BLOCK = LARGE_MIN_BYTES / sizeof(VecBinRecord);
    constexpr uint64_t LAST_BLOCK = (uint64_t(4) << 20) / sizeof(VecBinRecord);
    std::vector<VecBinChunk>& list = b.chunks[r];
    constexpr uint64_t MOST = 512;
    static_assert(MOST * VT_BIN_LINE <= UINT16_MAX, "a chunk's values fit a bin's counts");
    const uint64_t cap = list.empty() ? 4 : std::min<uint64_t>(list.back().capacity * 2, MOST);
    if (!list.empty()) b.filled[r] += list.back().capacity;
    if ((b.filled[r] + cap - b.counted_from[r]) * VT_BIN_LINE > b.count_limit) {
        // Every record before the new chunk is written and counted.
        const uint64_t w = uint64_t(1) << b.shift;
        if (b.wide.size() < b.count.size()) b.wide.resize(b.count.size(), 0);
        for (uint64_t j = r * w; j < (r + 1) * w; ++j) b.wide[j] += b.count[j], b.count[j] = 0;
        b.counted_from[r] = b.filled[r];
    }
    if (b.blocks.empty() || b.block_used + cap > b.block_lines) {
        const uint64_t lines = b.blocks.empty()
                                   ? FIRST_BLOCK
                                   : std::clamp<uint64_t>(b.block_lines * 4, KEPT_BLOCK, LAST_BLOCK);
        b.blocks.push_back(raw_array<VecBinRecord>(lines));
        b.block_used = 0;
        b.block_lines = lines;
        b.bytes += lines * sizeof(VecBinRecord);
    }
    VecBinRecord* at = b.blocks.back().get() + b.block_used;
    b.block_used += cap;
    list.push_back({at, cap});
    b.cursor[r] = {at, at + cap};
}

// Bin r's full record out to its chunks with stores that neither read the
// lines first nor keep them in the cache; its values counted at their
// positions, the bin's counts a few lines of the cache.
[[gnu::noinline]] void bin_flush(VecHeldBins& b, uint64_t r) {
    if (b.cursor[r].at == b.cursor[r].end) bin_chunk(b, r);
    VecBinCursor& c = b.cursor[r];
    const VecBinRecord& l = b.line[r];
    stream_line(c.at, &l);
    stream_line(reinterpret_cast<uint8_t*>(c.at) + 64, reinterpret_cast<const uint8_t*>(&l) + 64);
    ++c.at;
    uint16_t* __restrict count = b.count.data() + (r << b.shift);
    for (uint64_t i = 0; i < VT_BIN_LINE; ++i) ++count[l.id[i]];
}

// Bin r's part-filled record out as it stands (its fill kept), the room
// it leaves noted, the bin's record emptied.
void bin_flush_part(VecHeldBins& b, uint64_t r) {
    VecBinRecord& l = b.line[r];
    const uint64_t f = l.fill;
    if (f == 0 || f >= VT_BIN_LINE) stop_assert("a part-filled record holds some values and has room");
    if (b.cursor[r].at == b.cursor[r].end) bin_chunk(b, r);
    *b.cursor[r].at++ = l;
    uint16_t* count = b.count.data() + (r << b.shift);
    for (uint64_t i = 0; i < f; ++i) ++count[l.id[i]];
    if (b.short_of.size() < b.bins()) b.short_of.resize(b.bins(), 0);
    b.short_of[r] += VT_BIN_LINE - f;
    l.fill = 0;
}

// Records written to chunk i of bin r: all of a full one's, the newest's
// up to the bin's cursor.
uint64_t chunk_records(const VecHeldBins& b, uint64_t r, size_t i) {
    const std::vector<VecBinChunk>& list = b.chunks[r];
    const VecBinChunk& c = list[i];
    if (i + 1 < list.size()) return c.capacity;
    const VecBinRecord* end = b.cursor[r].at;
    if (end < c.records || end > c.records + c.capacity) stop_assert("a bin's cursor lies in its newest chunk");
    return uint64_t(end - c.records);
}

// Records written to bin r so far.
uint64_t bin_records(const VecHeldBins& b, uint64_t r) {
    const std::vector<VecBinChunk>& list = b.chunks[r];
    return list.empty() ? 0 : b.filled[r] + chunk_records(b, r, list.size() - 1);
}

// Held values of entries g[i] into their bins, each as bits(value). The
// rows' positions are gathered first, so the binning loop reads them in
// order and its stores meet no dependent load; each value goes to its
// bin's record, which goes out once full.
template <class R, class Bits>
void bin_values(VecTable& t, VecHeldBins& b, CheckedIds g, uint64_t n, const R& rd, Bits bits) {
    if (t.dense->pos.size() != t.entries()) stop_assert("every dense entry has its position");
    if (b.shift > VT_BIN_SHIFT_MAX) stop_assert("a bin's positions fit a byte");
    const VecDense& d = *t.dense;
    const uint32_t* __restrict at = d.row_pos.data();
    if (d.row_pos_ids != g.g || d.row_pos_rows != n) {
        // Not the ids of the chunk probed last: each id's position looked up.
        if (b.at_pos.size() < n) b.at_pos.resize(n);
        const uint32_t* __restrict pos = d.pos.data();
        uint32_t* __restrict to = b.at_pos.data();
        for (uint64_t i = 0; i < n; ++i) to[i] = pos[g[i]];
        at = to;
    }
    VecBinRecord* __restrict line = b.line.data();
    const uint32_t mask = (uint32_t(1) << b.shift) - 1;
    const unsigned shift = b.shift;
    VecHeldBins* bp = &b;
    each_valid(rd, n, [=](uint64_t i, auto x) {
        const uint32_t p = at[i];
        const uint32_t r = p >> shift;
        VecBinRecord& l = line[r];
        const uint32_t f = l.fill;
        l.v[f] = bits(x);
        l.id[f] = uint8_t(p & mask);
        if (f + 1 < VT_BIN_LINE) [[likely]] {
            l.fill = uint8_t(f + 1);
            return;
        }
        l.fill = 0;
        bin_flush(*bp, r);
    });
}

// The arrival chunk that takes the next n held values.
VecHeldChunk& held_room(VecTable& t, VecAggState& a, uint64_t n) {
    if (a.held_grouped) stop_assert("held values are grouped once every row has arrived");
    if (a.bins) {
        // Text values hold words of this table's own texts: they arrive unbinned.
        if (a.bins->bytes != 0) stop_assert("an aggregate's held values arrive in one form");
        a.bins.reset();
    }
    if (a.arrivals.empty() || a.arrivals.back().size + n > a.arrivals.back().capacity) {
        const uint64_t grown = a.arrivals.empty() ? VT_HELD_FIRST : std::min(a.arrivals.back().capacity * 2, VT_HELD_CHUNK);
        const uint64_t cap = std::max(grown, n);
        a.arrivals.push_back({raw_array<uint64_t>(cap), raw_array<uint32_t>(cap), 0, cap});
        charge(t);
    }
    return a.arrivals.back();
}

template <class R>
void update_with(VecTable& t, VecAggState& a, CheckedIds g, uint64_t n, const R& rd) {
    const bool first = a.flag != 0;
    if constexpr (text_reader<R>) {
        switch (a.kernel) {
            case AggKernel::Count: each_valid(rd, n, [&](uint64_t i, const View&) { ++a.counts[g[i]]; }); return;
            case AggKernel::NUnique: {
                VecHeldChunk& ch = held_room(t, a, n);
                uint64_t* hv = ch.values.get() + ch.size;
                uint32_t* hg = ch.ids.get() + ch.size;
                uint64_t m = 0;
                each_valid(rd, n, [&](uint64_t i, const View& v) {
                    hv[m] = text_word(t, a, v);
                    hg[m++] = g[i];
                });
                ch.size += m;
                charge(t);
                return;
            }
            case AggKernel::MinMaxText:
                each_valid(rd, n, [&](uint64_t i, const View& v) {
                    const uint32_t e = g[i];
                    const bool seen = a.seen[e] != 0;
                    if (seen && (first ? str_cmp(v, a.texts[e]) >= 0 : str_cmp(v, a.texts[e]) <= 0)) return;
                    set_text(t, a.texts[e], seen, v);
                    a.seen[e] = 1;
                });
                vectable_compact_arena(t);
                return;
            case AggKernel::FirstLastText:
                each_valid(rd, n, [&](uint64_t i, const View& v) {
                    const uint32_t e = g[i];
                    const bool seen = a.seen[e] != 0;
                    if (first && seen) return;
                    set_text(t, a.texts[e], seen, v);
                    a.seen[e] = 1;
                });
                vectable_compact_arena(t);
                return;
            default: stop_unreachable("kernel/input pairing is fixed by the planner");
        }
    } else {
        using V = std::decay_t<decltype(rd.value(0))>;
        switch (a.kernel) {
            case AggKernel::Count: {
                uint64_t* c = a.counts.data();
                if constexpr (std::is_same_v<R, CountReader>) {
                    if (const uint8_t* ok = rd.ok.bytes) {
                        if (n > rd.limit) stop_index(rd.limit, n - 1);
                        if (rd.ok.len < n) stop_index(rd.ok.len, n - 1);
                        for (uint64_t i = 0; i < n; ++i) c[g[i]] += ok[i] & 1;
                        return;
                    }
                }
                each_valid(rd, n, [&](uint64_t i, V) { ++c[g[i]]; });
                return;
            }
            case AggKernel::SumInt: {
                int64_t* s = a.ints.data();
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const uint32_t e = g[i];
                    s[e] = int64_t(uint64_t(s[e]) + uint64_t(int64_t(x)));
                });
                return;
            }
            case AggKernel::SumFloat: {
                double* s = a.floats.data();
                each_valid(rd, n, [&](uint64_t i, V x) { s[g[i]] += double(x); });
                return;
            }
            case AggKernel::Mean: {
                double* s = a.floats.data();
                uint64_t* c = a.counts.data();
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const uint32_t e = g[i];
                    s[e] += double(x);
                    ++c[e];
                });
                return;
            }
            case AggKernel::Std:
            case AggKernel::Var: {
                Moments* m = a.moments.data();
                each_valid(rd, n, [&](uint64_t i, V x) { m[g[i]].add(double(x)); });
                return;
            }
            case AggKernel::MinMaxInt: {
                int64_t* s = a.ints.data();
                uint8_t* seen = a.seen.data();
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const int64_t v = int64_t(x);
                    const uint32_t e = g[i];
                    if (!seen[e] || (first ? v < s[e] : v > s[e])) s[e] = v, seen[e] = 1;
                });
                return;
            }
            case AggKernel::MinMaxFloat: {
                double* s = a.floats.data();
                uint8_t* seen = a.seen.data();
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const double v = double(x);
                    if (std::isnan(v)) return;
                    const uint32_t e = g[i];
                    if (!seen[e] || (first ? v < s[e] : v > s[e])) s[e] = v, seen[e] = 1;
                });
                return;
            }
            case AggKernel::Median:
            case AggKernel::Quantile:
            case AggKernel::NUnique: {
                if (a.bins) {
                    if (a.kernel == AggKernel::NUnique) {
                        bin_values(t, *a.bins, g, n, rd, [](V x) -> uint64_t {
                            if constexpr (std::is_same_v<V, double>) return std::bit_cast<uint64_t>(x);
                            else if constexpr (std::is_same_v<V, uint8_t>) return x != 0;
                            else return uint64_t(int64_t(x));
                        });
                    } else {
                        bin_values(t, *a.bins, g, n, rd, [](V x) { return std::bit_cast<uint64_t>(double(x)); });
                    }
                    // The streamed lines are seen by whichever thread merges this table.
                    _mm_sfence();
                    charge(t);
                    return;
                }
                VecHeldChunk& ch = held_room(t, a, n);
                uint64_t* hv = ch.values.get() + ch.size;
                uint32_t* hg = ch.ids.get() + ch.size;
                uint64_t m = 0;
                if (a.kernel == AggKernel::NUnique) {
                    // The value's own bits: an integer's, or a float's (each
                    // NaN payload and -0.0 apart).
                    each_valid(rd, n, [&](uint64_t i, V x) {
                        if constexpr (std::is_same_v<V, double>) hv[m] = std::bit_cast<uint64_t>(x);
                        else if constexpr (std::is_same_v<V, uint8_t>) hv[m] = x != 0;  // Bool lanes
                        else hv[m] = uint64_t(int64_t(x));
                        hg[m++] = g[i];
                    });
                } else {
                    each_valid(rd, n, [&](uint64_t i, V x) {
                        hv[m] = std::bit_cast<uint64_t>(double(x));
                        hg[m++] = g[i];
                    });
                }
                ch.size += m;
                return;
            }
            case AggKernel::FirstLastInt:
            case AggKernel::FirstLastBool:
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const uint32_t e = g[i];
                    if (first && a.seen[e]) return;
                    if constexpr (std::is_same_v<V, double>) a.ints[e] = std::bit_cast<int64_t>(x);
                    else a.ints[e] = int64_t(x);
                    a.seen[e] = 1;
                });
                return;
            case AggKernel::FirstLastFloat:
                each_valid(rd, n, [&](uint64_t i, V x) {
                    const uint32_t e = g[i];
                    if (first && a.seen[e]) return;
                    a.floats[e] = double(x);
                    a.seen[e] = 1;
                });
                return;
            default: stop_unreachable("kernel/input pairing is fixed by the planner");
        }
    }
}

}  // namespace

void vectable_update_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const AggInput& in) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    VecAggState& a = t.aggs[agg];
    if (a.moments_of != VT_NO_AGG) return;  // folded from the held values at the finish
    const uint64_t n = std::min<uint64_t>(ids.size(), in.rows);
    const uint32_t* g = ids.data();
    with_reader(in, [&](const auto& rd, LaneClass) {
        using R = std::decay_t<decltype(rd)>;
        if constexpr (!std::is_same_v<R, NullReader>) update_with(t, a, CheckedIds{g, t.entries()}, n, rd);
    });
}

void vectable_fold_moments_from(VecTable& t, uint64_t agg, uint64_t held) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    if (held >= t.aggs.size()) stop_index(t.aggs.size(), held);
    VecAggState& a = t.aggs[agg];
    const VecAggState& h = t.aggs[held];
    if ((a.kernel != AggKernel::Std && a.kernel != AggKernel::Var) ||
        (h.kernel != AggKernel::Median && h.kernel != AggKernel::Quantile))
        stop_unreachable("moments fold from the held values of an order statistic");
    if (!h.arrivals.empty() || h.held_grouped || !h.pieces.empty())
        stop_assert("moments are tied to held values before the first update");
    a.moments_of = uint32_t(held);
}

void vectable_update_packed_texts(VecTable& t, uint64_t agg, std::span<const uint32_t> ids,
                                  const VecPackedText* texts, const uint8_t* valid, uint64_t n) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    VecAggState& a = t.aggs[agg];
    if (a.kernel != AggKernel::NUnique) stop_unreachable("packed texts only feed a distinct count");
    if (n > ids.size()) stop_index(ids.size(), n - 1);
    const CheckedIds g{ids.data(), t.entries()};
    VecHeldChunk& ch = held_room(t, a, n);
    uint64_t* hv = ch.values.get() + ch.size;
    uint32_t* hg = ch.ids.get() + ch.size;
    uint64_t m = 0;
    for (uint64_t r = 0; r < n; ++r) {
        if (!(valid[r] & 1)) continue;
        hv[m] = packed_text_word(t, a, texts[r]);
        hg[m++] = g[r];
    }
    ch.size += m;
    charge(t);
}

void vectable_update_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const Vector& in) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    AggInput x;
    agg_input(x, in, t.aggs[agg].kernel);
    vectable_update_aggs(t, agg, ids, x);
}

namespace {

// The pair loop of two numeric readers: rows valid on both sides add their
// pair; without a mask on either side no row is tested.
template <class RX, class RY>
void pair_loop(CoMoments* co, CheckedIds ids, uint64_t n, const RX& rx, const RY& ry) {
    if (n > rx.limit) stop_index(rx.limit, n - 1);
    if (n > ry.limit) stop_index(ry.limit, n - 1);
    if constexpr (requires { rx.ok; })
        if (rx.ok.bytes && rx.ok.len < n) stop_index(rx.ok.len, n - 1);
    if constexpr (requires { ry.ok; })
        if (ry.ok.bytes && ry.ok.len < n) stop_index(ry.ok.len, n - 1);
    if (reader_all_valid(rx) && reader_all_valid(ry)) {
        for (uint64_t i = 0; i < n; ++i) co[ids[i]].add(double(rx.value(i)), double(ry.value(i)));
        return;
    }
    for (uint64_t i = 0; i < n; ++i)
        if (rx.valid(i) && ry.valid(i)) co[ids[i]].add(double(rx.value(i)), double(ry.value(i)));
}

template <class R>
inline constexpr bool numeric_reader = !std::is_same_v<R, NullReader> && !text_reader<R> &&
                                       !std::is_same_v<R, CountReader> && !std::is_same_v<R, BitsReader> &&
                                       !std::is_same_v<R, ArrayReader<uint8_t>> && !std::is_same_v<R, ConstReader<uint8_t>>;

}  // namespace

void vectable_update_pair_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const AggInput& x,
                               const AggInput& y) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    VecAggState& a = t.aggs[agg];
    if (a.kernel != AggKernel::Corr) stop_unreachable("update_pair only reaches pair accumulators");
    const uint64_t n = std::min<uint64_t>(ids.size(), std::min(x.rows, y.rows));
    CoMoments* co = a.co.data();
    with_reader(x, [&](const auto& rx, LaneClass) {
        using RX = std::decay_t<decltype(rx)>;
        if constexpr (std::is_same_v<RX, NullReader>) {
            return;  // a null constant takes no pair
        } else if constexpr (!numeric_reader<RX>) {
            stop_unreachable("pair kernels take numeric inputs");
        } else {
            with_reader(y, [&](const auto& ry, LaneClass) {
                using RY = std::decay_t<decltype(ry)>;
                if constexpr (std::is_same_v<RY, NullReader>) return;
                else if constexpr (!numeric_reader<RY>) stop_unreachable("pair kernels take numeric inputs");
                else pair_loop(co, CheckedIds{ids.data(), t.entries()}, n, rx, ry);
            });
        }
    });
}

void vectable_update_pair_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const Vector& x,
                               const Vector& y) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    AggInput ix, iy;
    agg_input(ix, x, t.aggs[agg].kernel);
    agg_input(iy, y, t.aggs[agg].kernel);
    vectable_update_pair_aggs(t, agg, ids, ix, iy);
}

namespace {

// Whether any value waits in a's bins.
bool holds_binned(const VecAggState& a) {
    if (!a.bins) return false;
    if (a.bins->bytes) return true;
    for (uint64_t r = 0; r < a.bins->bins(); ++r)
        if (a.bins->line[r].fill) return true;
    return false;
}

// Records read this far ahead of the one being read: the merge reads
// records other lanes wrote past the cache, in runs of a unit's records
// too short for the hardware's stream prefetch to warm up on.
inline constexpr uint64_t VT_RECORDS_AHEAD = 6;

// Both lines of a record asked for (a prefetch past a chunk's end is harmless).
inline void prefetch_record(const VecBinRecord* rec) {
    __builtin_prefetch(rec);
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(rec) + 64);
}

// Where record `lo` of bin r lies: its chunk, and the number of the
// chunk's first record (the chunk count when the bin has fewer records).
struct RecordAt {
    size_t chunk = 0;
    uint64_t first = 0;
};
RecordAt locate_record(const VecHeldBins& b, uint64_t r, uint64_t lo) {
    const std::vector<VecBinChunk>& list = b.chunks[r];
    RecordAt at;
    for (; at.chunk < list.size(); ++at.chunk) {
        const uint64_t n = chunk_records(b, r, at.chunk);
        if (lo < at.first + n) break;
        at.first += n;
    }
    return at;
}

// The first record of [lo, hi) of bin r's chunks, or null when the range is empty.
const VecBinRecord* first_written_record(const VecHeldBins& b, uint64_t r, uint64_t lo, uint64_t hi) {
    if (lo >= hi) return nullptr;
    const RecordAt at = locate_record(b, r, lo);
    if (at.chunk == b.chunks[r].size()) return nullptr;
    return b.chunks[r][at.chunk].records + (lo - at.first);
}

// fn(record, k) over records [lo, hi) of bin r's chunks in arrival order,
// k values of each (a record written part full keeps its fill).
template <class Fn>
void each_written_record(const VecHeldBins& b, uint64_t r, uint64_t lo, uint64_t hi, Fn&& fn) {
    if (lo >= hi) return;
    const std::vector<VecBinChunk>& list = b.chunks[r];
    const RecordAt start = locate_record(b, r, lo);
    uint64_t at = start.first;
    for (size_t i = start.chunk; i < list.size() && at < hi; ++i) {
        const uint64_t n = chunk_records(b, r, i);
        const VecBinRecord* from = list[i].records + (lo > at ? lo - at : 0);
        const VecBinRecord* to = list[i].records + std::min(n, hi - at);
        for (const VecBinRecord* rec = from; rec < to; ++rec) {
            prefetch_record(rec + VT_RECORDS_AHEAD);
            if (rec->fill) [[unlikely]] fn(*rec, uint64_t(rec->fill));
            else fn(*rec, VT_BIN_LINE);
        }
        at += n;
    }
    if (at < hi) stop_assert("a unit's records lie in its bin's chunks");
}

// fn(record, k) over bin r's records in arrival order, k values of each:
// its chunks' records, then the record being filled.
template <class Fn>
void each_bin_record(const VecHeldBins& b, uint64_t r, Fn&& fn) {
    if (r >= b.bins()) return;
    each_written_record(b, r, 0, bin_records(b, r), fn);
    const uint64_t fill = b.line[r].fill;
    if (fill >= VT_BIN_LINE) stop_assert("a bin's record being filled has room");
    if (fill) fn(b.line[r], fill);
}

// Bin r's values counted per position (w = 2^shift of them) into c: its
// written records' counts and the record being filled. The counts cover
// every value the bin holds (w entries of at most VT_BIN_SHIFT_MAX bits).
void bin_counts(const VecHeldBins& b, uint64_t r, unsigned shift, uint64_t* __restrict c) {
    if (b.shift != shift) stop_assert("merged bins share one shift");
    if (r >= b.bins()) return;
    const uint64_t w = uint64_t(1) << shift;
    if (b.count.size() < (r + 1) * w) stop_index(b.count.size(), (r + 1) * w - 1);
    const uint16_t* narrow = b.count.data() + r * w;
    if (b.wide.size() >= (r + 1) * w) {
        const uint64_t* wide = b.wide.data() + r * w;
        for (uint64_t j = 0; j < w; ++j) c[j] = wide[j] + narrow[j];
    } else {
        for (uint64_t j = 0; j < w; ++j) c[j] = narrow[j];
    }
    const VecBinRecord& l = b.line[r];
    if (l.fill >= VT_BIN_LINE) stop_assert("a bin's record being filled has room");
    for (uint64_t i = 0; i < l.fill; ++i) ++c[l.id[i]];
    uint64_t counted = 0, held = l.fill + VT_BIN_LINE * bin_records(b, r);
    for (uint64_t j = 0; j < w; ++j) counted += c[j];
    if (r < b.short_of.size()) held -= b.short_of[r];
    if (counted != held) stop_assert("a bin's counts cover its values");
}

// Records of bin r that unit k of b's units wrote: [lo, hi). Once every
// unit has ended, read from the marks of bin r side by side.
std::pair<uint64_t, uint64_t> unit_records(const VecHeldBins& b, uint64_t k, uint64_t r) {
    if (k >= b.units.size()) stop_index(b.units.size(), k);
    const uint64_t row = b.units.size() + 1;
    if (!b.unit_marks.empty() && r < b.bins()) {
        if (b.unit_marks.size() != b.bins() * row) stop_assert("a table's unit marks cover its bins and units");
        const uint64_t* m = b.unit_marks.data() + r * row + k;
        if (m[0] > m[1]) stop_assert("a bin's unit marks ascend");
        return {m[0], m[1]};
    }
    const std::vector<uint64_t>& now = b.units[k].records;
    const uint64_t hi = r < now.size() ? now[r] : 0;
    const uint64_t lo = k == 0 || r >= b.units[k - 1].records.size() ? 0 : b.units[k - 1].records[r];
    if (lo > hi) stop_assert("a bin's unit marks ascend");
    return {lo, hi};
}

// fn(record, k) over a part's records of bin r in arrival order.
template <class Fn>
void each_part_record(const VecBinPart& p, uint64_t r, Fn&& fn) {
    if (p.unit == VT_ALL_UNITS) return each_bin_record(*p.bins, r, fn);
    if (r >= p.bins->bins()) return;
    const auto [lo, hi] = unit_records(*p.bins, p.unit, r);
    each_written_record(*p.bins, r, lo, hi, fn);
}

// The first records of a part's run in bin r asked for, ahead of its turn.
void prefetch_part_head(const VecBinPart& p, uint64_t r) {
    if (p.unit == VT_ALL_UNITS || r >= p.bins->bins()) return;
    const auto [lo, hi] = unit_records(*p.bins, p.unit, r);
    const VecBinRecord* head = first_written_record(*p.bins, r, lo, hi);
    if (!head) return;
    const uint64_t n = std::min<uint64_t>(hi - lo, VT_RECORDS_AHEAD);
    for (uint64_t i = 0; i < n; ++i) prefetch_record(head + i);
}

struct BinScratch {
    std::vector<uint64_t> count;  // per source and position of the bin
    std::vector<uint32_t> ents;
    std::vector<uint64_t> st;
    std::vector<uint32_t> local;      // a table's entry at each position of the bin
};

// Bin r of every part grouped entry by entry into out, each entry's
// values part by part in order, each part's in arrival order, cast: on
// return ents[0, m) are the bin's entries that hold values (entry_of(j) is
// the one at position j of the bin), entry ents[k]'s at out[st[k],
// st[k + 1]). The parts are those of `tables`, each of which is counted.
template <class T, class Cast, class EntryOf>
uint64_t group_bin(std::span<const VecBinPart> srcs, std::span<const VecHeldBins* const> tables, uint64_t r,
                   unsigned shift, EntryOf&& entry_of, Cast cast, RawVector<T>& out, BinScratch& s) {
    const uint64_t w = uint64_t(1) << shift, L = srcs.size();
    // Parts are read in order, each appending to its positions' runs, so
    // one cursor per position lays every position's values out part by
    // part: only the totals over the tables are needed.
    s.count.assign(2 * w, 0);
    uint64_t* __restrict c = s.count.data();
    uint64_t* __restrict one = c + w;
    for (const VecHeldBins* b : tables) {
        bin_counts(*b, r, shift, one);
        for (uint64_t j = 0; j < w; ++j) c[j] += one[j], one[j] = 0;
    }
    s.ents.clear();
    s.st.clear();
    uint64_t total = 0;
    for (uint64_t j = 0; j < w; ++j) {
        const uint64_t at = total;
        total += c[j];
        c[j] = at;
        one[j] = total;
        if (at == total) continue;
        const uint32_t e = entry_of(j);
        if (e == VT_NO_ENTRY) stop_assert("held values belong to entries");
        s.ents.push_back(e);
        s.st.push_back(at);
    }
    s.st.push_back(total);
    out.resize(total);
    T* __restrict o = out.data();
    // A bin's ids are its positions less its first: below w by construction.
    for (uint64_t l = 0; l < L; ++l) {
        if (l + 1 < L) prefetch_part_head(srcs[l + 1], r);
        // The cursors and the output in locals of the walk (the stores
        // through them cannot move them), a full record's values unrolled.
        each_part_record(srcs[l], r, [o, c, cast](const VecBinRecord& rec, uint64_t k) {
            T* __restrict to = o;
            uint64_t* __restrict at = c;
            if (k == VT_BIN_LINE) [[likely]] {
#pragma GCC unroll 14
                for (uint64_t i = 0; i < VT_BIN_LINE; ++i) to[at[rec.id[i]]++] = cast(rec.v[i]);
                return;
            }
            for (uint64_t i = 0; i < k; ++i) to[at[rec.id[i]]++] = cast(rec.v[i]);
        });
    }
    for (uint64_t j = 0; j < w; ++j)
        if (c[j] != one[j]) stop_assert("a bin's records hold the values its counts give");
    return s.ents.size();
}

// Bin r of one table's own bins grouped as group_bin does.
template <class T, class Cast, class EntryOf>
uint64_t group_table_bin(const VecHeldBins& b, uint64_t r, EntryOf&& entry_of, Cast cast, RawVector<T>& out,
                         BinScratch& s) {
    const VecBinPart one[1] = {{&b, VT_ALL_UNITS}};
    const VecHeldBins* const self[1] = {&b};
    return group_bin(std::span<const VecBinPart>(one, 1), std::span<const VecHeldBins* const>(self, 1), r, b.shift,
                     entry_of, cast, out, s);
}

// Grouping scratch per thread (each_entry_held), kept while it stays
// under this many bytes.
inline constexpr uint64_t BIN_SCRATCH_KEPT = uint64_t(4) << 20;
BinScratch& bin_scratch() {
    thread_local BinScratch s;
    return s;
}
template <class T>
RawVector<T>& bin_grouped() {
    thread_local RawVector<T> g;
    return g;
}

// A binned table's entries listed bin by bin (fn(r, entries of bin r)),
// with s.local naming each entry at its position in the bin while fn runs.
template <class Fn>
void each_table_bin(const VecTable& t, const VecHeldBins& b, BinScratch& s, Fn&& fn) {
    const uint64_t n = t.entries();
    const std::vector<uint32_t>& pos = t.dense->pos;
    if (pos.size() != n) stop_assert("every dense entry has its position");
    const uint64_t bins = b.bins(), w = uint64_t(1) << b.shift;
    std::vector<uint32_t> first(bins + 1, 0), list(n);
    for (uint64_t e = 0; e < n; ++e) {
        if ((pos[e] >> b.shift) >= bins) stop_index(bins, pos[e] >> b.shift);
        ++first[(pos[e] >> b.shift) + 1];
    }
    for (uint64_t r = 0; r < bins; ++r) first[r + 1] += first[r];
    {
        std::vector<uint32_t> at(first.begin(), first.end() - 1);
        for (uint64_t e = 0; e < n; ++e) list[at[pos[e] >> b.shift]++] = uint32_t(e);
    }
    s.local.assign(w, VT_NO_ENTRY);
    for (uint64_t r = 0; r < bins; ++r) {
        if (first[r] == first[r + 1]) continue;
        for (uint32_t i = first[r]; i < first[r + 1]; ++i) s.local[pos[list[i]] & (w - 1)] = list[i];
        fn(r);
        for (uint32_t i = first[r]; i < first[r + 1]; ++i) s.local[pos[list[i]] & (w - 1)] = VT_NO_ENTRY;
    }
}

// Entry `from`'s grouped held values of S, as pieces of entry `to` of T.
// Long-text words name S's own texts, so those values arrive in T under
// T's words instead.
void add_held_pieces(VecTable& dst, VecAggState& T, uint32_t to, const VecAggState& S, uint32_t from) {
    if (!S.held_grouped) {
        if (S.arrivals.empty() && S.pieces.empty() && !holds_binned(S)) return;
        stop_assert("a table's held values are grouped before it is merged");
    }
    if (uint64_t(from) + 1 >= S.held_starts.size()) stop_index(S.held_starts.size(), uint64_t(from) + 1);
    uint64_t lo = S.held_starts[from];
    const uint64_t hi = S.held_starts[from + 1];
    if (hi > S.held.size() || lo > hi) stop_assert("held starts lie inside the held values");
    if (!S.long_texts.empty() && lo < hi) {
        VecHeldChunk& ch = held_room(dst, T, hi - lo);
        uint64_t* hv = ch.values.get() + ch.size;
        uint32_t* hg = ch.ids.get() + ch.size;
        for (uint64_t j = lo; j < hi; ++j) {
            uint64_t w = S.held[j];
            if (w & VT_LONG_TEXT) {
                const uint64_t id = w & ~VT_LONG_TEXT;
                if (id >= S.long_texts.size()) stop_index(S.long_texts.size(), id);
                w = text_word(dst, T, S.long_texts[id]);
            }
            *hv++ = w;
            *hg++ = to;
        }
        ch.size += hi - lo;
        return;
    }
    while (lo < hi) {
        const uint64_t m = std::min<uint64_t>(hi - lo, 0xffffffffull);
        T.pieces.push_back({S.held.data() + lo, uint32_t(m), to});
        lo += m;
    }
}

// Arrivals over many entries: one scatter straight to every entry's place
// would miss the cache on nearly every value, so they are first spread over
// at most 256 runs of consecutive entries (run r holds entries [r << shift,
// (r + 1) << shift), at the layout's range of those entries: few write
// streams), in arrival order, each beside its entry's place in its run (two
// bytes while a run spans at most 65536 entries); each run's values are
// then placed inside its own range, which stays in cache. st: the layout's
// entry starts.
struct HeldSpread {
    RawVector<uint64_t> values;
    RawVector<uint16_t> near;  // runs of at most 65536 entries
    RawVector<uint32_t> far;   // else
    unsigned shift = 0;
    uint64_t runs = 0;
    // fn(ids): ids[j] is value j's entry less its run's first.
    template <class Fn>
    void with_ids(Fn&& fn) const {
        if (shift <= 16) fn(near.data());
        else fn(far.data());
    }
};
// Each run's values go to its places through the line-buffered spread.
// cur[b]: run b's first place, its place past its last on return.
template <class Id>
void spread_into(const VecAggState& a, unsigned shift, uint64_t runs, uint64_t* cur, uint64_t* __restrict tv,
                 Id* __restrict tg) {
    const uint32_t mask = shift >= 32 ? ~uint32_t(0) : (uint32_t(1) << shift) - 1;
    LineSpread<uint64_t, Id> spread(runs, cur, tv, tg);
    for (const VecHeldChunk& ch : a.arrivals) {
        const uint64_t* __restrict hv = ch.values.get();
        const uint32_t* __restrict hg = ch.ids.get();
        const uint64_t size = ch.size;
        for (uint64_t i = 0; i < size; ++i) {
            const uint32_t id = hg[i];
            spread.put(id >> shift, hv[i], Id(id & mask));
        }
    }
    spread.finish(cur);
}
HeldSpread spread_arrivals(const VecAggState& a, uint64_t n, const uint64_t* st) {
    HeldSpread sp;
    sp.shift = unsigned(std::bit_width((n - 1) >> 8));
    sp.runs = ((n - 1) >> sp.shift) + 1;
    sp.values.resize(st[n]);
    uint64_t cur[256];
    for (uint64_t b = 0; b < sp.runs; ++b) cur[b] = st[b << sp.shift];
    if (sp.shift <= 16) {
        sp.near.resize(st[n]);
        spread_into(a, sp.shift, sp.runs, cur, sp.values.data(), sp.near.data());
    } else {
        sp.far.resize(st[n]);
        spread_into(a, sp.shift, sp.runs, cur, sp.values.data(), sp.far.data());
    }
    return sp;
}

// The moments of entries [lo, hi): entry lo + j's values, in arrival order,
// are v[st[j] - base, st[j + 1] - base), each folded with `Moments::add` in
// that order as the row-by-row update folds them (so to the same bits).
// Sixteen entries go side by side, so sixteen folds' divisions overlap
// rather than each waiting on the one before. Entries are taken in order of
// their value counts, so the sixteen side by side hold nearly as many values
// each; past the shortest, the lanes still holding values go on side by
// side while the others keep what they hold. The last sixteen, where fewer
// are left, repeat one in the lanes beyond them. With ents, the k-th entry
// of the run is ents[k] rather than lo + k.
//
// The lanes run in a baseline and an AVX2 copy: neither has a fused
// multiply-add to contract the steps into, so both round every operation
// as `Moments::add` does.
inline constexpr uint64_t FOLD_LANES = 16;
using FoldVec = double __attribute__((vector_size(32)));
using FoldBits = int64_t __attribute__((vector_size(32)));
template <class T, class Value>
struct FoldLanesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const T* v, const uint64_t* st, const uint64_t* order, uint64_t m,
                                           uint64_t base, const uint32_t* ents, uint64_t lo, Moments* out) {
        constexpr uint64_t L = FOLD_LANES, Q = 4, G = L / Q;
        // Lanes in groups of four, each group's moments a vector of its own.
        using V = FoldVec;
        using M = FoldBits;
        // A lane whose values have ended reads this one in their place.
        static const T none{};
        for (uint64_t at = 0; at < m; at += L) {
            const uint64_t lanes = std::min(L, m - at);
            const T* p[L];
            uint64_t len[L], ent[L];
            for (uint64_t k = 0; k < L; ++k) {
                const uint64_t j = uint32_t(order[at + (k < lanes ? k : 0)]);
                ent[k] = j;
                p[k] = v + (st[j] - base);
                len[k] = st[j + 1] - st[j];
            }
            // In count order the first lane is the shortest, the last the longest.
            const uint64_t common = len[0], most = len[lanes - 1];
            // Side by side the lanes' counts agree (every fold starts empty),
            // so `Moments::add` runs lane-wise on vectors: the same operations
            // in the same order on each lane, each rounded alike.
            V mean[G] = {}, m2[G] = {};
            for (uint64_t i = 0; i < common; ++i) {
                const double n = double(i + 1);
#pragma GCC unroll 4
                for (uint64_t g = 0; g < G; ++g) {
                    M held = {int64_t(p[Q * g][i]), int64_t(p[Q * g + 1][i]), int64_t(p[Q * g + 2][i]),
                              int64_t(p[Q * g + 3][i])};
                    // Keys back to their doubles: lane-wise `total_key_value`.
                    if constexpr (Value::order_key) held ^= (held < M{}) & INT64_MAX;
                    const V x = V(held);
                    const V d = x - mean[g];
                    mean[g] += d / n;
                    m2[g] += d * (x - mean[g]);
                }
            }
            // Past the shortest: a lane whose values have ended keeps its
            // moments (and reads a stand-in value it then drops).
            for (uint64_t i = common; i < most; ++i) {
                const double n = double(i + 1);
#pragma GCC unroll 4
                for (uint64_t g = 0; g < G; ++g) {
                    M held, live;
#pragma GCC unroll 4
                    for (uint64_t q = 0; q < Q; ++q) {
                        const bool in = i < len[Q * g + q];
                        held[q] = int64_t(in ? p[Q * g + q][i] : none);
                        live[q] = in ? -1 : 0;
                    }
                    if constexpr (Value::order_key) held ^= (held < M{}) & INT64_MAX;
                    const V x = V(held);
                    const V d = x - mean[g];
                    const V next = mean[g] + d / n;
                    const V add = m2[g] + d * (x - next);
                    mean[g] = live ? next : mean[g];
                    m2[g] = live ? add : m2[g];
                }
            }
            for (uint64_t k = 0; k < lanes; ++k)
                out[ents ? ents[ent[k]] : lo + ent[k]] = Moments{len[k], mean[k / Q][k % Q], m2[k / Q][k % Q]};
        }
    }
};
// Value::order_key: whether the held values are total-order keys (else a
// double's bits).
template <class Value, class T>
void fold_moments(const T* v, const uint64_t* st, const uint32_t* ents, uint64_t lo, uint64_t hi, uint64_t base,
                  Moments* out) {
    if (hi <= lo) return;
    const uint64_t m = hi - lo;
    // Each entry's count above its index, sorted: entries by count.
    std::vector<uint64_t> order(m);
    for (uint64_t j = 0; j < m; ++j) {
        const uint64_t len = st[j + 1] - st[j];
        if (len > UINT32_MAX) stop_assert("held values of one entry fold in 2^32 - 1 runs");
        order[j] = len << 32 | j;
    }
    std::sort(order.begin(), order.end());
    run_narrow<FoldLanesBody<T, Value>, const T*, const uint64_t*, const uint64_t*, uint64_t, uint64_t,
               const uint32_t*, uint64_t, Moments*>(v, st, order.data(), m, base, ents, lo, out);
}

// Adds each entry's arrived values to counts[e + 1].
void count_arrivals(const VecAggState& a, uint64_t n, uint64_t* __restrict counts) {
    for (const VecHeldChunk& ch : a.arrivals) {
        const uint32_t* __restrict ids = ch.ids.get();
        const uint64_t size = ch.size;
        for (uint64_t i = 0; i < size; ++i) {
            const uint32_t id = ids[i];
            if (id >= n) stop_index(n, id);
            ++counts[id + 1];
        }
    }
}

// Every held value of `a` laid out entry by entry: entry e's own values (in
// arrival order), then its pieces in merge order, at out[starts[e],
// starts[e + 1]). T is double for the order statistics (the bits are the
// value's), uint64_t for the distinct count.
template <class T, class Cast>
void held_layout(const VecTable& t, const VecAggState& a, uint64_t n, RawVector<T>& out, std::vector<uint64_t>& starts,
                 Cast cast) {
    static_assert(sizeof(T) == sizeof(uint64_t));
    starts.assign(n + 1, 0);
    uint64_t* st = starts.data();
    BinScratch bs;
    const VecHeldBins* bins = a.bins ? &*a.bins : nullptr;
    if (bins && a.held_grouped) stop_assert("grouped values leave their bins");
    if (bins) {
        // Each entry's count from its bin, grouped once more to place them.
        each_table_bin(t, *bins, bs, [&](uint64_t r) {
            const uint64_t w = uint64_t(1) << bins->shift;
            bs.count.assign(w, 0);
            bin_counts(*bins, r, bins->shift, bs.count.data());
            for (uint64_t j = 0; j < w; ++j) {
                if (!bs.count[j]) continue;
                const uint32_t e = bs.local[j];
                if (e >= n) stop_assert("held values belong to entries");
                st[e + 1] += bs.count[j];
            }
        });
    } else if (a.held_grouped) {
        if (a.held_starts.size() != n + 1 || a.held_starts[n] > a.held.size())
            stop_assert("held starts cover every entry");
        for (uint64_t e = 0; e < n; ++e) st[e + 1] = a.held_starts[e + 1] - a.held_starts[e];
    } else {
        count_arrivals(a, n, st);
    }
    for (const VecHeldPiece& p : a.pieces) {
        if (p.to >= n) stop_index(n, p.to);
        st[p.to + 1] += p.count;
    }
    for (uint64_t e = 0; e < n; ++e) st[e + 1] += st[e];
    out.resize(st[n]);
    T* o = out.data();
    RawVector<uint64_t> at(n);
    std::memcpy(at.data(), st, n * sizeof(uint64_t));
    const uint64_t* held = a.held.data();
    if (bins) {
        RawVector<T> grouped;
        each_table_bin(t, *bins, bs, [&](uint64_t r) {
            const uint64_t m = group_table_bin(*bins, r, [&](uint64_t j) { return bs.local[j]; }, cast, grouped, bs);
            for (uint64_t k = 0; k < m; ++k) {
                const uint32_t e = bs.ents[k];
                const uint64_t len = bs.st[k + 1] - bs.st[k];
                std::memcpy(o + at[e], grouped.data() + bs.st[k], len * sizeof(T));
                at[e] += len;
            }
        });
    } else if (a.held_grouped) {
        for (uint64_t e = 0; e < n; ++e) {
            const uint64_t lo = a.held_starts[e], len = a.held_starts[e + 1] - lo;
            T* to = o + at[e];
            for (uint64_t i = 0; i < len; ++i) to[i] = cast(held[lo + i]);
            at[e] += len;
        }
    } else if (n <= VT_HELD_SPREAD || st[n] <= VT_HELD_SPREAD_VALUES) {
        uint64_t* __restrict pos = at.data();
        for (const VecHeldChunk& ch : a.arrivals) {
            const uint64_t* __restrict hv = ch.values.get();
            const uint32_t* __restrict hg = ch.ids.get();
            const uint64_t size = ch.size;
            for (uint64_t i = 0; i < size; ++i) o[pos[hg[i]]++] = cast(hv[i]);
        }
    } else {
        HeldSpread sp = spread_arrivals(a, n, st);
        sp.with_ids([&](const auto* ids) {
            for (uint64_t r = 0; r < sp.runs; ++r) {
                const uint64_t lo = r << sp.shift, hi = std::min(n, (r + 1) << sp.shift);
                uint64_t* run_at = at.data() + lo;
                for (uint64_t j = st[lo]; j < st[hi]; ++j) o[run_at[ids[j]]++] = cast(sp.values[j]);
            }
        });
    }
    for (const VecHeldPiece& p : a.pieces) {
        T* to = o + at[p.to];
        for (uint64_t i = 0; i < p.count; ++i) to[i] = cast(p.values[i]);
        at[p.to] += p.count;
    }
}

// Calls fn(e, values) for every entry e with its held values cast to T (in
// no fixed order; an entry without values may be left out). A table that
// holds only pieces of others (a merged one) gathers each entry's values
// into one small scratch; one with its own values lays them out entry by
// entry first; binned values are grouped one bin at a time. Before fn sees
// a run of entries, run(ents, lo, hi, v, st, base) sees them together,
// still in arrival order (the j-th, entry ents ? ents[j] : lo + j, at
// v[st[j] - base, st[j + 1] - base)): each entry's values of several
// sources follow one another source by source.
template <class T, class Cast, class Run, class Fn>
void each_entry_held(const VecTable& t, const VecAggState& a, uint64_t n, Cast cast, Run&& run, Fn&& fn) {
    const bool only_bins = !a.held_grouped && a.pieces.empty() && a.arrivals.empty();
    if (only_bins && (a.bins || a.bin_source)) {
        // The grouping scratch is the thread's own, kept from one call to
        // the next (a merge groups one range of bins a call), so its pages
        // are not faulted in again by every call; one grown past
        // BIN_SCRATCH_KEPT bytes goes when the call ends.
        BinScratch& bs = bin_scratch();
        RawVector<T>& grouped = bin_grouped<T>();
        struct Trim {
            RawVector<T>& g;
            ~Trim() {
                if (g.capacity() * sizeof(T) > BIN_SCRATCH_KEPT) RawVector<T>().swap(g);
            }
        } trim{grouped};
        // The m entries of a bin just grouped, run and handed to fn.
        auto each_group = [&](uint64_t m) {
            if (m == 0) return;
            const T* v = grouped.data();
            run(static_cast<const uint32_t*>(bs.ents.data()), uint64_t(0), m, v, static_cast<const uint64_t*>(bs.st.data()),
                uint64_t(0));
            for (uint64_t k = 0; k < m; ++k)
                fn(uint64_t(bs.ents[k]), std::span<T>(grouped.data() + bs.st[k], bs.st[k + 1] - bs.st[k]));
        };
        if (a.bins) {
            each_table_bin(t, *a.bins, bs, [&](uint64_t r) {
                each_group(group_table_bin(*a.bins, r, [&](uint64_t j) { return bs.local[j]; }, cast, grouped, bs));
            });
            return;
        }
        const VecBinSource& src = *a.bin_source;
        if (src.entry.size() < (src.count << src.shift)) stop_index(src.entry.size(), (src.count << src.shift) - 1);
        for (uint64_t i = 0; i < src.count; ++i) {
            const uint32_t* ent = src.entry.data() + (i << src.shift);
            auto entry_of = [&](uint64_t j) {
                const uint32_t e = ent[j];
                if (e != VT_NO_ENTRY && e >= n) stop_index(n, e);
                return e;
            };
            each_group(group_bin(src.sources, src.tables, src.first + i, src.shift, entry_of, cast, grouped, bs));
        }
        return;
    }
    uint64_t arrived = 0;
    for (const VecHeldChunk& ch : a.arrivals) arrived += ch.size;
    if (!a.held_grouped && a.pieces.empty() && n > VT_HELD_SPREAD && arrived > VT_HELD_SPREAD_VALUES) {
        // Arrivals only: spread by runs of entries, then each run placed in
        // one scratch of its own size, never the whole layout at once.
        std::vector<uint64_t> st(n + 1, 0);
        count_arrivals(a, n, st.data());
        for (uint64_t e = 0; e < n; ++e) st[e + 1] += st[e];
        HeldSpread sp = spread_arrivals(a, n, st.data());
        RawVector<T> scratch;
        std::vector<uint64_t> at;
        for (uint64_t r = 0; r < sp.runs; ++r) {
            const uint64_t lo = r << sp.shift, hi = std::min(n, (r + 1) << sp.shift);
            const uint64_t base = st[lo];
            scratch.resize(st[hi] - base);
            at.assign(st.begin() + lo, st.begin() + hi);
            sp.with_ids([&](const auto* __restrict ids) {
                T* __restrict out = scratch.data();
                uint64_t* __restrict pos = at.data();
                const uint64_t* __restrict vals = sp.values.data();
                for (uint64_t j = base, end = st[hi]; j < end; ++j) out[pos[ids[j]]++ - base] = cast(vals[j]);
            });
            run(static_cast<const uint32_t*>(nullptr), lo, hi, static_cast<const T*>(scratch.data()), st.data() + lo, base);
            for (uint64_t e = lo; e < hi; ++e)
                fn(e, std::span<T>(scratch.data() + (st[e] - base), st[e + 1] - st[e]));
        }
        return;
    }
    if (a.held_grouped || !a.arrivals.empty()) {
        RawVector<T> vals;
        std::vector<uint64_t> starts;
        held_layout(t, a, n, vals, starts, cast);
        run(static_cast<const uint32_t*>(nullptr), uint64_t(0), n, static_cast<const T*>(vals.data()),
            static_cast<const uint64_t*>(starts.data()), uint64_t(0));
        for (uint64_t e = 0; e < n; ++e) fn(e, std::span<T>(vals.data() + starts[e], starts[e + 1] - starts[e]));
        return;
    }
    // Pieces listed by entry with a counting pass.
    std::vector<uint32_t> pstart(n + 1, 0), porder(a.pieces.size());
    for (const VecHeldPiece& p : a.pieces) {
        if (p.to >= n) stop_index(n, p.to);
        ++pstart[p.to + 1];
    }
    for (uint64_t e = 0; e < n; ++e) pstart[e + 1] += pstart[e];
    {
        std::vector<uint32_t> at(pstart.begin(), pstart.end() - 1);
        for (uint64_t j = 0; j < a.pieces.size(); ++j) porder[at[a.pieces[j].to]++] = uint32_t(j);
    }
    std::vector<T> scratch;
    for (uint64_t e = 0; e < n; ++e) {
        scratch.clear();
        for (uint32_t j = pstart[e]; j < pstart[e + 1]; ++j) {
            const VecHeldPiece& p = a.pieces[porder[j]];
            const uint64_t at = scratch.size();
            scratch.resize(at + p.count);
            T* o = scratch.data() + at;
            for (uint64_t i = 0; i < p.count; ++i) o[i] = cast(p.values[i]);
        }
        const uint64_t st[2] = {0, scratch.size()};
        run(static_cast<const uint32_t*>(nullptr), e, e + 1, static_cast<const T*>(scratch.data()),
            static_cast<const uint64_t*>(st), uint64_t(0));
        fn(e, std::span<T>(scratch.data(), scratch.size()));
    }
}

// The casts of held values, as function objects so that the layout loops
// inline them rather than call through a pointer per value.
struct SameBits {
    uint64_t operator()(uint64_t x) const { return x; }
};
inline constexpr SameBits same_bits{};
// A held double's bits as its total-order key.
struct OrderKeyOf {
    int64_t operator()(uint64_t x) const { return total_order_key(std::bit_cast<double>(x)); }
};
inline constexpr OrderKeyOf order_key_of{};
// Held values that are a double's bits, and a double's total-order key.
struct HeldBitsValue {
    static constexpr bool order_key = false;
};
struct OrderKeyValue {
    static constexpr bool order_key = true;
};

// The number of distinct values of v (reordered): a sort for a few, an
// open-addressing set in `slots` (0 marks an empty slot, so a zero value is
// counted apart) for more.
uint64_t count_distinct(std::span<uint64_t> v, std::vector<uint64_t>& slots) {
    const uint64_t n = v.size();
    if (n <= 1) return n;
    if (n <= 64) {
        std::sort(v.begin(), v.end());
        uint64_t c = 1;
        for (uint64_t i = 1; i < n; ++i) c += v[i] != v[i - 1];
        return c;
    }
    const uint64_t cap = std::bit_ceil(2 * n);
    const uint64_t mask = cap - 1;
    slots.assign(cap, 0);
    uint64_t* s = slots.data();
    bool zero = false;
    uint64_t c = 0;
    for (uint64_t x : v) {
        if (x == 0) {
            zero = true;
            continue;
        }
        uint64_t i = vectable_fold(VT_SEED, x) & mask;
        while (s[i] != 0 && s[i] != x) i = (i + 1) & mask;
        if (s[i] == 0) s[i] = x, ++c;
    }
    return c + (zero ? 1 : 0);
}

// Every unit's marks of each bin laid side by side (bin r's records before
// unit k at r * (units + 1) + k), so a merge reading one bin of every unit
// meets a few lines a table rather than one line a unit.
void seal_units(VecHeldBins& b) {
    b.unit_marks.clear();
    const uint64_t units = b.units.size(), bins = b.bins(), row = units + 1;
    if (units == 0) return;
    b.unit_marks.assign(bins * row, 0);
    for (uint64_t k = 0; k < units; ++k) {
        const std::vector<uint64_t>& rec = b.units[k].records;
        for (uint64_t r = 0; r < bins; ++r) b.unit_marks[r * row + k + 1] = r < rec.size() ? rec[r] : 0;
    }
}

}  // namespace

void vectable_group_held(VecTable& t, bool keep_bins) {
    const uint64_t n = t.entries();
    for (VecAggState& a : t.aggs) {
        if (!is_held_kernel(a.kernel) || (a.held_grouped && a.pieces.empty())) continue;
        if (a.bin_source) stop_assert("a table reading others' bins is never merged");
        if (keep_bins && a.bins) {
            seal_units(*a.bins);
            continue;
        }
        RawVector<uint64_t> grouped;
        std::vector<uint64_t> starts;
        held_layout(t, a, n, grouped, starts, same_bits);
        const uint32_t self = uint32_t(&a - t.aggs.data());
        for (VecAggState& d : t.aggs) {
            if (d.moments_of != self) continue;
            if (d.moments.size() < n) stop_index(d.moments.size(), n - 1);
            fold_moments<HeldBitsValue>(grouped.data(), starts.data(), nullptr, 0, n, 0, d.moments.data());
            d.moments_of = VT_NO_AGG;
        }
        a.held = std::move(grouped);
        std::vector<VecHeldChunk>().swap(a.arrivals);
        a.bins.reset();
        a.held_starts = std::move(starts);
        a.pieces = {};
        a.held_grouped = true;
    }
    charge(t);
}

void vectable_end_unit(VecTable& t, uint64_t unit) {
    for (VecAggState& a : t.aggs) {
        if (!a.bins) continue;
        VecHeldBins& b = *a.bins;
        if (!b.units.empty() && b.units.back().number >= unit) stop_assert("a table's units end in input order");
        b.unit_marks.clear();
        const uint64_t bins = b.bins();
        VecHeldBins::Unit u;
        u.number = unit;
        u.records.resize(bins);
        for (uint64_t r = 0; r < bins; ++r) {
            if (b.line[r].fill) bin_flush_part(b, r);
            u.records[r] = bin_records(b, r);
        }
        b.units.push_back(std::move(u));
    }
}

std::optional<unsigned> vectable_bin_shift(const VecTable& t, uint64_t agg) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    const VecAggState& a = t.aggs[agg];
    if (!a.bins || !a.arrivals.empty() || a.held_grouped || !a.pieces.empty()) return std::nullopt;
    return a.bins->shift;
}

void vectable_take_bins(VecTable& t, uint64_t agg, std::span<const VecTable* const> sources, uint64_t first,
                        uint64_t count, std::vector<uint32_t> entry) {
    if (agg >= t.aggs.size()) stop_index(t.aggs.size(), agg);
    VecAggState& a = t.aggs[agg];
    if (!is_held_kernel(a.kernel) || a.bins || !a.arrivals.empty() || a.held_grouped || !a.pieces.empty())
        stop_assert("a fresh table's held aggregate takes binned values");
    VecBinSource src;
    bool shifted = false, units = false;
    for (const VecTable* s : sources) {
        if (agg >= s->aggs.size() || s->aggs[agg].kernel != a.kernel) stop_unreachable("merging tables share one kernel layout");
        const std::optional<unsigned> shift = vectable_bin_shift(*s, agg);
        if (!shift || (shifted && *shift != src.shift)) stop_assert("every source bins alike");
        src.shift = *shift;
        shifted = true;
        units = units || !s->aggs[agg].bins->units.empty();
    }
    if (!shifted) return;
    // Sources that ended units are read unit by unit in unit order; a
    // source that took no unit holds no value.
    std::vector<uint64_t> numbers;
    for (const VecTable* s : sources) {
        const VecHeldBins& b = *s->aggs[agg].bins;
        if (!units) {
            src.sources.push_back({&b, VT_ALL_UNITS});
            src.tables.push_back(&b);
            continue;
        }
        if (b.units.empty() && holds_binned(s->aggs[agg])) stop_assert("a source of units holds values in units only");
        src.tables.push_back(&b);
        for (uint64_t k = 0; k < b.units.size(); ++k) {
            src.sources.push_back({&b, k});
            numbers.push_back(b.units[k].number);
        }
    }
    if (units) {
        std::vector<uint32_t> order(numbers.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return numbers[x] < numbers[y]; });
        for (size_t i = 1; i < order.size(); ++i)
            if (numbers[order[i]] == numbers[order[i - 1]]) stop_assert("a unit is taken by one table");
        std::vector<VecBinPart> sorted;
        sorted.reserve(order.size());
        for (uint32_t i : order) sorted.push_back(src.sources[i]);
        src.sources = std::move(sorted);
    }
    if (entry.size() < (count << src.shift)) stop_index(entry.size(), (count << src.shift) - 1);
    src.first = first;
    src.count = count;
    src.entry = std::move(entry);
    a.bin_source = std::move(src);
}

void vectable_merge_state(VecTable& dst, uint64_t agg, uint32_t to, const VecTable& src, uint32_t from) {
    VecAggState& T = dst.aggs.at(agg);
    const VecAggState& S = src.aggs.at(agg);
    if (T.kernel != S.kernel) stop_unreachable("merging tables share one kernel layout");
    if (to >= dst.entries()) stop_index(dst.entries(), to);
    if (is_held_kernel(T.kernel)) return add_held_pieces(dst, T, to, S, from);
    if (T.moments_of != VT_NO_AGG || S.moments_of != VT_NO_AGG)
        stop_assert("moments folded from held values are folded before a merge, and never merged into");
    const bool first = T.flag != 0;
    switch (T.kernel) {
        case AggKernel::Count: T.counts.at(to) += S.counts.at(from); return;
        case AggKernel::SumInt: T.ints.at(to) = int64_t(uint64_t(T.ints.at(to)) + uint64_t(S.ints.at(from))); return;
        case AggKernel::SumFloat: T.floats.at(to) += S.floats.at(from); return;
        case AggKernel::Mean:
            T.floats.at(to) += S.floats.at(from);
            T.counts.at(to) += S.counts.at(from);
            return;
        case AggKernel::Std:
        case AggKernel::Var: T.moments.at(to).merge(S.moments.at(from)); return;
        case AggKernel::Corr: T.co.at(to).merge(S.co.at(from)); return;
        default: break;
    }
    if (!S.seen.at(from)) return;
    const bool seen = T.seen.at(to) != 0;
    bool take = false;
    switch (T.kernel) {
        case AggKernel::MinMaxInt:
            take = !seen || (first ? S.ints[from] < T.ints[to] : S.ints[from] > T.ints[to]);
            break;
        case AggKernel::MinMaxFloat:
            take = !seen || (first ? S.floats[from] < T.floats[to] : S.floats[from] > T.floats[to]);
            break;
        case AggKernel::MinMaxText: {
            const int c = str_cmp(S.texts[from], T.texts[to]);
            take = !seen || (first ? c < 0 : c > 0);
            break;
        }
        default: take = !first || !seen;
    }
    if (!take) return;
    if (!T.ints.empty()) T.ints[to] = S.ints[from];
    else if (!T.floats.empty()) T.floats[to] = S.floats[from];
    else set_text(dst, T.texts[to], seen, S.texts[from]);
    T.seen[to] = 1;
}

void vectable_merge_states(VecTable& dst, uint64_t agg, std::span<const uint32_t> to, const VecTable& src,
                           std::span<const uint32_t> from) {
    VecAggState& T = dst.aggs.at(agg);
    const VecAggState& S = src.aggs.at(agg);
    if (T.kernel != S.kernel) stop_unreachable("merging tables share one kernel layout");
    const uint64_t n = std::min(to.size(), from.size());
    const uint64_t dn = dst.entries(), sn = src.entries();
    for (uint64_t j = 0; j < n; ++j) {
        if (to[j] >= dn) stop_index(dn, to[j]);
        if (from[j] >= sn) stop_index(sn, from[j]);
    }
    switch (T.kernel) {
        case AggKernel::Count:
            for (uint64_t j = 0; j < n; ++j) T.counts[to[j]] += S.counts[from[j]];
            return;
        case AggKernel::SumInt:
            for (uint64_t j = 0; j < n; ++j)
                T.ints[to[j]] = int64_t(uint64_t(T.ints[to[j]]) + uint64_t(S.ints[from[j]]));
            return;
        case AggKernel::SumFloat:
            for (uint64_t j = 0; j < n; ++j) T.floats[to[j]] += S.floats[from[j]];
            return;
        case AggKernel::Mean:
            for (uint64_t j = 0; j < n; ++j) {
                T.floats[to[j]] += S.floats[from[j]];
                T.counts[to[j]] += S.counts[from[j]];
            }
            return;
        case AggKernel::Median:
        case AggKernel::Quantile:
        case AggKernel::NUnique:
            for (uint64_t j = 0; j < n; ++j) add_held_pieces(dst, T, to[j], S, from[j]);
            return;
        default:
            for (uint64_t j = 0; j < n; ++j) vectable_merge_state(dst, agg, to[j], src, from[j]);
    }
}

// ---- flat lanes ----

bool vectable_key_present(const VecKeyCol& k, uint64_t r) { return key_present(k, r); }
int64_t vectable_key_num(const VecKeyCol& k, uint64_t r) { return key_num(k, r); }

void vectable_key_flatten(VecKeyCol& k, VecKeyResolver& res) {
    if (k.nums || k.form > F::Runs || k.form == F::ConstValue) return;
    res.nums.resize(k.rows);
    int64_t* out = res.nums.data();
    if (is_coded(k)) with_coded_key(k, [&](auto value) { for (uint64_t r = 0; r < k.rows; ++r) out[r] = int64_t(value(r)); });
    else
        for (uint64_t r = 0; r < k.rows; ++r) out[r] = walked_key_num(k, r);
    k.nums = out;
}
View vectable_key_view(const VecKeyCol& k, uint64_t r) { return key_view(k, r); }

void vector_numeric_lanes(const Vector& v, bool as_float, std::vector<int64_t>& ints, std::vector<double>& floats,
                          std::vector<uint8_t>& valid) {
    const uint64_t n = v.size();
    ints.clear();
    floats.clear();
    valid.assign(n, 0);
    if (as_float) floats.assign(n, 0.0);
    else ints.assign(n, 0);
    with_reader(v, [&](const auto& rd, LaneClass) {
        using R = std::decay_t<decltype(rd)>;
        if constexpr (std::is_same_v<R, NullReader>) {
            return;  // a null constant: every lane invalid
        } else if constexpr (text_reader<R>) {
            stop_unreachable("kernel/input pairing is fixed by the planner");
        } else {
            uint8_t* ok = valid.data();
            if (as_float) {
                double* out = floats.data();
                each_valid(rd, n, [&](uint64_t i, auto x) { out[i] = double(x), ok[i] = 1; });
            } else {
                int64_t* out = ints.data();
                each_valid(rd, n, [&](uint64_t i, auto x) { out[i] = int64_t(x), ok[i] = 1; });
            }
        }
    });
}

void vector_valid_lanes(const Vector& v, std::vector<uint8_t>& valid) {
    const uint64_t n = v.size();
    valid.assign(n, 0);
    uint8_t* ok = valid.data();
    with_reader(v, [&](const auto& rd, LaneClass) {
        using R = std::decay_t<decltype(rd)>;
        if constexpr (!std::is_same_v<R, NullReader>) each_valid(rd, n, [&](uint64_t i, const auto&) { ok[i] = 1; });
    });
}

// ---- gathering stored keys ----

VecGathered vectable_gather_keys(const VecTable& t, std::span<const uint32_t> entries) {
    using M = VecKeyStore::Mode;
    VecGathered out;
    for (const VecKeyStore& s : t.keys) {
        Vector v;
        std::vector<uint8_t> valid;
        valid.reserve(entries.size());
        for (uint32_t e : entries) valid.push_back(s.valid.at(e));
        if (s.mode == M::Views) {
            StrViews sv;
            sv.views.reserve(entries.size());
            for (uint32_t e : entries) sv.views.push_back(s.views.at(e));
            sv.validity = std::move(valid);
            v.kind = Kind::Str;
            v.lanes.v = vec::Lanes::Str{std::move(sv)};
            out.vectors.push_back(std::move(v));
            continue;
        }
        if (s.mode == M::Codes) {
            std::vector<uint32_t> codes;
            codes.reserve(entries.size());
            for (uint32_t e : entries) codes.push_back(uint32_t(s.values.at(e)));
            v.kind = Kind::Str;
            v.lanes.v = vec::Lanes::DictText{s.dict_global ? s.dict_hold : CellRef(),
                                             s.dict_global ? CellRef() : s.dict_hold, dict_values_vector(s.dict),
                                             std::move(codes)};
        } else if (s.mode == M::Sym8) {
            decltype(vec::Lanes::Sym8::symbols) syms;
            syms.reserve(entries.size());
            for (uint32_t e : entries) syms.push_back(uint64_t(s.values.at(e)));
            v.kind = Kind::Str;
            v.lanes.v = vec::Lanes::Sym8{std::move(syms), {}};
        } else {
            std::vector<int64_t> vals;
            vals.reserve(entries.size());
            for (uint32_t e : entries) vals.push_back(s.values.at(e));
            v.kind = Kind::Int;
            v.lanes.v = vec::Lanes::I64{std::move(vals)};
        }
        v.validity = std::move(valid);
        out.vectors.push_back(std::move(v));
    }
    return out;
}

// ---- output ----

namespace {

// Symbols as Sym8 blocks of 2048 lanes, a mask only on blocks with a null.
CellRef sym8_column(const std::vector<int64_t>& values, const std::vector<uint8_t>& valid, uint64_t n) {
    ChunkList list(Kind::Str);
    std::vector<uint64_t> syms;
    uint8_t mask[BLOCK_LANES / 8];
    for (uint64_t at = 0; at < n; at += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - at);
        syms.assign(m, 0);
        std::memset(mask, 0, sizeof mask);
        bool nulls = false;
        for (uint64_t i = 0; i < m; ++i) {
            if (valid[at + i]) syms[i] = uint64_t(values[at + i]), mask[i >> 3] |= uint8_t(1u << (i & 7));
            else nulls = true;
        }
        chunks_push_cell(list, sym8_cell_from_u64(syms, nulls ? MaskIn(mask, sizeof mask) : NO_MASK));
    }
    return chunks_finish(std::move(list));
}

}  // namespace

std::vector<CellRef> vectable_emit_columns(const VecTable& t, std::span<const Kind> key_kinds,
                                           std::span<const Kind> agg_kinds) {
    std::vector<CellRef> out;
    const uint64_t n = t.entries();
    for (size_t k = 0; k < t.keys.size(); ++k) {
        const VecKeyStore& s = t.keys[k];
        const Kind kind = k < key_kinds.size() ? key_kinds[k] : Kind::Int;
        if (s.mode == VecKeyStore::Mode::Sym8) {
            out.push_back(sym8_column(s.values, s.valid, n));
        } else if (s.mode == VecKeyStore::Mode::Codes) {
            std::vector<uint32_t> codes(n);
            for (uint64_t e = 0; e < n; ++e) codes[e] = uint32_t(s.values[e]);
            out.push_back(codes_to_column(codes, std::span<const uint8_t>(s.valid.data(), n), s.dict_hold));
        } else if (s.text()) {
            StrBuilder b = str_builder_new();
            for (uint64_t e = 0; e < n; ++e) {
                if (!s.valid[e]) str_builder_push_null(b);
                else str_builder_push(b, s.views[e].bytes());
            }
            out.push_back(str_builder_finish(std::move(b)));
        } else if (kind == Kind::Float) {
            FloatBuilder b = float_builder_new();
            for (uint64_t e = 0; e < n; ++e) {
                if (s.valid[e]) float_builder_push(b, std::bit_cast<double>(s.values[e]));
                else float_builder_push_null(b);
            }
            out.push_back(float_builder_finish(std::move(b)));
        } else if (kind == Kind::Bool) {
            BoolBuilder b = bool_builder_new();
            for (uint64_t e = 0; e < n; ++e) {
                if (s.valid[e]) bool_builder_push(b, uint8_t(s.values[e] != 0));
                else bool_builder_push_null(b);
            }
            out.push_back(bool_builder_finish(std::move(b)));
        } else {
            IntBuilder b = int_builder_new(kind);
            int_builder_extend(b, std::span<const int64_t>(s.values.data(), n), ValidityIn(s.valid.data(), n));
            out.push_back(int_builder_finish(std::move(b)));
        }
    }
    // Order statistics of each held Median / Quantile aggregate, worked out
    // once, when its column or that of a Std / Var folded from its values is
    // built; those moments are folded in the same pass, before selection
    // reorders the values.
    struct HeldStats {
        bool done = false;
        std::vector<double> res;
        std::vector<uint8_t> ok;
    };
    std::vector<HeldStats> stats(t.aggs.size());
    std::vector<std::vector<Moments>> folded(t.aggs.size());
    auto no_run = [](const uint32_t*, uint64_t, uint64_t, const auto*, const uint64_t*, uint64_t) {};
    auto order_stats_for = [&](uint64_t i) -> const HeldStats& {
        HeldStats& h = stats[i];
        if (h.done) return h;
        h.done = true;
        const VecAggState& a = t.aggs[i];
        h.res.assign(n, 0.0);
        h.ok.assign(n, 0);
        std::vector<uint64_t> deps;
        for (uint64_t j = 0; j < t.aggs.size(); ++j)
            if (t.aggs[j].moments_of == i) deps.push_back(j), folded[j].assign(n, Moments{});
        // An entry's values from several sources come source by source,
        // each source's in arrival order: sources that took the input in
        // its order leave them in row order, so one fold over them all is
        // the row-by-row fold of one table, bit for bit at any worker count.
        auto run = [&](const uint32_t* ents, uint64_t lo, uint64_t hi, const int64_t* v, const uint64_t* st,
                       uint64_t base) {
            for (uint64_t j : deps) fold_moments<OrderKeyValue>(v, st, ents, lo, hi, base, folded[j].data());
        };
        // Each entry's values selected in the total order (over their
        // keys); an entry without values is null.
        const bool median = a.kernel == AggKernel::Median;
        each_entry_held<int64_t>(t, a, n, order_key_of, run, [&](uint64_t e, std::span<int64_t> v) {
            const std::optional<double> r = median ? median_of_keys(v) : quantile_of_keys(v, a.q);
            if (r) h.res[e] = *r, h.ok[e] = 1;
        });
        return h;
    };
    auto moments_for = [&](uint64_t i) -> const Moments* {
        const uint32_t of = t.aggs[i].moments_of;
        if (of == VT_NO_AGG) {
            if (t.aggs[i].moments.size() < n) stop_index(t.aggs[i].moments.size(), n - 1);
            return t.aggs[i].moments.data();
        }
        if (of >= t.aggs.size()) stop_index(t.aggs.size(), of);
        order_stats_for(of);
        return folded[i].data();
    };
    for (size_t i = 0; i < t.aggs.size(); ++i) {
        const VecAggState& a = t.aggs[i];
        const Kind kind = i < agg_kinds.size() ? agg_kinds[i] : Kind::Float;
        auto floats = [&](auto value) {  // value(e) -> optional<double>
            FloatBuilder b = float_builder_new();
            for (uint64_t e = 0; e < n; ++e) {
                const std::optional<double> v = value(e);
                if (v) float_builder_push(b, *v);
                else float_builder_push_null(b);
            }
            out.push_back(float_builder_finish(std::move(b)));
        };
        switch (a.kernel) {
            case AggKernel::Count: {
                IntBuilder b = int_builder_new(kind);
                for (uint64_t e = 0; e < n; ++e) int_builder_push(b, int64_t(a.counts[e]));
                out.push_back(int_builder_finish(std::move(b)));
                break;
            }
            case AggKernel::SumInt: {
                IntBuilder b = int_builder_new(kind);
                int_builder_extend(b, std::span<const int64_t>(a.ints.data(), n));
                out.push_back(int_builder_finish(std::move(b)));
                break;
            }
            case AggKernel::SumFloat: floats([&](uint64_t e) { return std::optional<double>(a.floats[e]); }); break;
            case AggKernel::Mean:
                floats([&](uint64_t e) {
                    return a.counts[e] ? std::optional<double>(a.floats[e] / double(a.counts[e])) : std::nullopt;
                });
                break;
            case AggKernel::Std:
            case AggKernel::Var: {
                // A NaN comes out as the one quiet NaN: which NaN a fold
                // carries depends on the order its operands met in.
                const Moments* m = moments_for(i);
                const bool root = a.kernel == AggKernel::Std;
                floats([&](uint64_t e) -> std::optional<double> {
                    const std::optional<double> v = m[e].variance();
                    if (!v) return std::nullopt;
                    if (std::isnan(*v)) return std::numeric_limits<double>::quiet_NaN();
                    return root ? std::sqrt(*v) : *v;
                });
                break;
            }
            case AggKernel::Corr: floats([&](uint64_t e) { return a.co[e].corr(); }); break;
            case AggKernel::MinMaxFloat:
            case AggKernel::FirstLastFloat:
                floats([&](uint64_t e) { return a.seen[e] ? std::optional<double>(a.floats[e]) : std::nullopt; });
                break;
            case AggKernel::MinMaxInt:
            case AggKernel::FirstLastInt: {
                IntBuilder b = int_builder_new(kind);
                int_builder_extend(b, std::span<const int64_t>(a.ints.data(), n), ValidityIn(a.seen.data(), n));
                out.push_back(int_builder_finish(std::move(b)));
                break;
            }
            case AggKernel::FirstLastBool: {
                BoolBuilder b = bool_builder_new();
                for (uint64_t e = 0; e < n; ++e) {
                    if (a.seen[e]) bool_builder_push(b, uint8_t(a.ints[e] != 0));
                    else bool_builder_push_null(b);
                }
                out.push_back(bool_builder_finish(std::move(b)));
                break;
            }
            case AggKernel::MinMaxText:
            case AggKernel::FirstLastText: {
                StrBuilder b = str_builder_new();
                for (uint64_t e = 0; e < n; ++e) {
                    if (a.seen[e]) str_builder_push(b, a.texts[e].bytes());
                    else str_builder_push_null(b);
                }
                out.push_back(str_builder_finish(std::move(b)));
                break;
            }
            case AggKernel::Median:
            case AggKernel::Quantile: {
                const HeldStats& h = order_stats_for(i);
                floats([&](uint64_t e) { return h.ok[e] ? std::optional<double>(h.res[e]) : std::nullopt; });
                break;
            }
            case AggKernel::NUnique: {
                std::vector<uint64_t> slots;
                std::vector<int64_t> counts(n);
                each_entry_held<uint64_t>(t, a, n, same_bits, no_run, [&](uint64_t e, std::span<uint64_t> v) {
                    counts[e] = int64_t(count_distinct(v, slots));
                });
                IntBuilder b = int_builder_new(kind);
                int_builder_extend(b, std::span<const int64_t>(counts.data(), n));
                out.push_back(int_builder_finish(std::move(b)));
                break;
            }
        }
    }
    return out;
}

}  // namespace dravik
