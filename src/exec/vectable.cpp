// Vectorised group table: key columns and hashing, the three probe modes,
// aggregate updates and merges, output.
#include "exec/vectable.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

[[noreturn]] void oob(uint64_t i, uint64_t len) {
    stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(i));
}

bool valid_at(const uint8_t* v, uint64_t len, uint64_t r) {
    if (!v) return true;
    if (r >= len) [[unlikely]]
        oob(r, len);
    return (v[r] & 1) != 0;
}

View sym_view(uint64_t sym) {
    uint8_t b[8];
    const uint32_t len = sym8_bytes(sym, b);
    return View::of(b, len);
}

// ---- lane cursors: lane i read in order, one per lane form ----

struct Lanes {
    const uint8_t* validity = nullptr;
    uint64_t validity_len = 0;
    uint64_t n = 0;
};

// Calls f(get, lanes, is_float) with get(i) -> int64 pattern (ints) or double.
template <class F>
void with_numeric(const Vector& v, F&& f) {
    using L = vec::Lanes;
    Lanes ln;
    ln.n = v.size();
    if (v.validity) ln.validity = v.validity->data(), ln.validity_len = v.validity->size();
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const int64_t* p = std::get<L::I64>(v.lanes.v).values.data();
            f([p](uint64_t i) { return p[i]; }, ln);
            return;
        }
        case L::Tag::F64: {
            const double* p = std::get<L::F64>(v.lanes.v).values.data();
            f([p](uint64_t i) { return p[i]; }, ln);
            return;
        }
        case L::Tag::Bool: {
            const uint8_t* p = std::get<L::Bool>(v.lanes.v).values.data();
            f([p](uint64_t i) { return int64_t(p[i] & 1); }, ln);
            return;
        }
        case L::Tag::BoolBits: {
            const Cell* c = std::get<L::BoolBits>(v.lanes.v).cell.get();
            DV_ASSERT_MSG(c->payload_len >= (c->lanes + 7) / 8, "bool bits lie inside the payload");
            const uint8_t* p = c->payload;
            f([p](uint64_t i) { return int64_t((p[i >> 3] >> (i & 7)) & 1); }, ln);
            return;
        }
        case L::Tag::IntDict: {
            auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            DV_ASSERT_MSG(c->payload_len >= c->lanes, "dictionary codes lie inside the payload");
            const uint8_t* codes = c->payload;
            const int64_t* d = a.values.data();
            const uint64_t dn = a.values.size();
            f([=](uint64_t i) {
                const uint8_t k = codes[i];
                if (k >= dn) [[unlikely]]
                    oob(k, dn);
                return d[k];
            }, ln);
            return;
        }
        case L::Tag::Const: {
            auto& a = std::get<L::Const>(v.lanes.v);
            if (a.value.tag == ConstValue::Tag::Float) {
                const double x = a.value.f;
                f([x](uint64_t) { return x; }, ln);
            } else {
                const int64_t x = a.value.tag == ConstValue::Tag::Bool ? int64_t(a.value.b) : a.value.i;
                f([x](uint64_t) { return x; }, ln);
            }
            return;
        }
        case L::Tag::Seq: {
            auto& a = std::get<L::Seq>(v.lanes.v);
            const uint64_t s = uint64_t(a.start), st = uint64_t(a.step);
            f([=](uint64_t i) { return int64_t(s + i * st); }, ln);
            return;
        }
        case L::Tag::For: {
            auto& a = std::get<L::For>(v.lanes.v);
            const uint64_t base = uint64_t(a.base);
            std::visit([&](const auto& codes) {
                const auto* p = codes.data();
                f([=](uint64_t i) { return int64_t(base + uint64_t(p[i])); }, ln);
            }, a.codes.codes);
            return;
        }
        case L::Tag::Delta: {
            const std::vector<int64_t> vals = delta_range_values(std::get<L::Delta>(v.lanes.v), 0, ln.n);
            const int64_t* p = vals.data();
            f([p](uint64_t i) { return p[i]; }, ln);
            return;
        }
        case L::Tag::Rle: {
            const RleRuns& r = std::get<L::Rle>(v.lanes.v).runs;
            uint64_t run = 0;
            const uint64_t runs = std::min(r.ends.size(), r.values.size());
            f([&r, run, runs](uint64_t i) mutable {
                if (run > 0 && i < r.ends[run - 1]) run = 0;
                while (run < runs && r.ends[run] <= i) ++run;
                if (run >= runs) [[unlikely]]
                    oob(i, r.total);
                return r.values[run];
            }, ln);
            return;
        }
        default: stop_unreachable("kernel/input pairing is fixed by the planner");
    }
}

bool const_null(const Vector& v) {
    const auto* c = v.lanes.as<vec::Lanes::Const>();
    return c && c->value.tag == ConstValue::Tag::Null;
}

// Calls f(get, lanes) with get(i) -> View (valid rows only) for text lanes.
template <class F>
void with_text(const Vector& v, F&& f) {
    using L = vec::Lanes;
    Lanes ln;
    ln.n = v.size();
    if (v.validity) ln.validity = v.validity->data(), ln.validity_len = v.validity->size();
    switch (v.lanes.tag()) {
        case L::Tag::Str: {
            const StrViews& s = std::get<L::Str>(v.lanes.v).views;
            ln.validity = s.validity.data(), ln.validity_len = s.validity.size();
            const View* p = s.views.data();
            f([p](uint64_t i) { return p[i]; }, ln);
            return;
        }
        case L::Tag::Sym8: {
            auto& a = std::get<L::Sym8>(v.lanes.v);
            if (!a.cell) {
                const uint64_t* p = a.symbols.data();
                f([p](uint64_t i) { return sym_view(p[i]); }, ln);
                return;
            }
            const Cell* c = a.cell.get();
            if (c->enc() == Encoding::Sym8) {
                DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
                const uint8_t* p = c->payload;
                f([p](uint64_t i) { return sym_view(load_le<uint64_t>(p + 8 * i)); }, ln);
                return;
            }
            if (c->enc() != Encoding::Sym8For) stop_assert("valid encoding");
            DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
            ForView h = for_view(c);
            if (h.width > 64) stop_unreachable("widths are 1..=64");
            const uint64_t len = packed_len(c->lanes, h.width);
            if (FOR_HEADER + len > c->payload_len) stop_assert("Sym8For codes lie inside the payload");
            const uint8_t* codes = h.codes;
            const uint32_t w = h.width;
            const uint64_t base = h.base, mask = width_mask(w);
            f([=](uint64_t i) { return sym_view(base + (w ? read_bits(codes, len, w, mask, i * w) : 0)); }, ln);
            return;
        }
        case L::Tag::DictText: {
            auto& a = std::get<L::DictText>(v.lanes.v);
            const L::Str* s = a.values ? a.values->lanes.as<L::Str>() : nullptr;
            DV_ASSERT_MSG(s != nullptr, "dictionaries hold text values");
            const uint32_t* codes = a.codes.data();
            const StrViews* d = &s->views;
            // Rows whose dictionary entry is null count as null rows.
            f([=](uint64_t i) { return d->views[codes[i]]; }, ln);
            return;
        }
        case L::Tag::Const: {
            auto& a = std::get<L::Const>(v.lanes.v);
            DV_ASSERT_MSG(a.value.tag == ConstValue::Tag::Str, "text kernels take text lanes");
            const View x = View::of(*a.value.s);
            f([x](uint64_t) { return x; }, ln);
            return;
        }
        default: stop_unreachable("text kernels take text lanes");
    }
}

// Validity of row i of a dictionary-text vector beyond its own mask.
bool dict_entry_valid(const Vector& v, uint64_t i) {
    const auto* a = v.lanes.as<vec::Lanes::DictText>();
    if (!a) return true;
    const StrViews& d = a->values->lanes.as<vec::Lanes::Str>()->views;
    const uint32_t c = a->codes[i];
    if (c >= d.views.size()) oob(c, d.views.size());
    return c >= d.validity.size() || d.validity[c] != 0;
}

// Runs op(i) over the valid rows below n; the maskless loop when nothing can be null.
template <class Op>
void valid_rows(const Lanes& ln, uint64_t n, Op op) {
    if (!ln.validity) {
        for (uint64_t i = 0; i < n; ++i) op(i);
        return;
    }
    if (ln.validity_len < n) oob(n - 1, ln.validity_len);
    for (uint64_t i = 0; i < n; ++i)
        if (ln.validity[i] & 1) op(i);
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
    if (a.is_inline()) return std::memcmp(a.data, b.data, a.len) == 0;
    if (std::memcmp(a.data, b.data, 4) != 0) return false;
    return std::memcmp(a.address(), b.address(), a.len) == 0;
}

}  // namespace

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

uint64_t vectable_sym8_word(uint64_t symbol) {
    const uint64_t c = symbol ? std::rotl(std::byteswap(symbol) * VT_SEED, 23) : 0;
    const uint64_t m = (c ^ (c >> 33)) * VT_FINAL_MUL;
    return m ^ (m >> 33) ^ VT_KEY_SALT;
}

void vectable_hash_sym8_key(VecSym8HashCtx& ctx, uint64_t r, uint64_t symbol) {
    uint64_t w = 0;
    if (valid_at(ctx.validity, ctx.validity_len, r)) {
        if (symbol != ctx.last_symbol) {
            ctx.last_symbol = symbol;
            ctx.last_word = vectable_sym8_word(symbol);
        }
        w = ctx.last_word;
    }
    if (r >= ctx.hashes_len) [[unlikely]]
        oob(r, ctx.hashes_len);
    ctx.hashes[r] = vectable_fold(ctx.hashes[r], w);
}

DV_VECTABLE_WALKS(DV_DEFINE_SYM8_WALK)

VecKeyCol resolve_key_column(const Vector& v, VecKeyResolver& res) {
    using L = vec::Lanes;
    using F = VecKeyCol::Form;
    VecKeyCol k;
    k.vector = &v;
    k.rows = v.size();
    if (v.validity) k.validity = v.validity->data(), k.validity_len = v.validity->size();
    if (const auto* c = v.lanes.as<L::Const>()) {
        k.present = c->value.tag != ConstValue::Tag::Null;
        if (v.kind == Kind::Str) {
            k.form = F::ConstStr;
            if (k.present) k.text = *c->value.s;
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
            case L::Tag::Seq: k.form = F::Sequence; break;
            case L::Tag::For: k.form = F::ForCodes; break;
            case L::Tag::BoolBits: k.form = F::BoolBits; break;
            case L::Tag::IntDict: k.form = F::IntDict; break;
            case L::Tag::Delta: k.form = F::Delta; break;
            case L::Tag::Rle: k.form = F::Runs; break;
            default: k.form = F::Values;
        }
        k.decoded.resize(k.rows);
        with_numeric(v, [&](auto get, const Lanes&) {
            for (uint64_t i = 0; i < k.rows; ++i) {
                const auto x = get(i);
                if constexpr (std::is_same_v<decltype(x), const double>) k.decoded[i] = std::bit_cast<int64_t>(x);
                else k.decoded[i] = int64_t(x);
            }
        });
        return k;
    }
    if (const auto* d = v.lanes.as<L::DictText>()) {
        k.form = F::DictCodes;
        const Cell* cell = d->global ? d->global.get() : d->local.get();
        const L::Str* s = d->values->lanes.as<L::Str>();
        DV_ASSERT_MSG(s != nullptr, "dictionaries hold text values");
        if (res.dict != cell) {
            res.dict = cell;
            res.hold = d->global ? d->global : d->local;
            res.words.resize(s->views.size());
            for (uint64_t i = 0; i < s->views.size(); ++i) {
                const bool ok = i >= s->views.validity.size() || s->views.validity[i];
                res.words[i] = ok ? vectable_str_word(s->views.views[i].bytes()) : 0;
            }
        }
        k.dict = cell;
        k.dict_views = &s->views;
        k.words = &res.words;
        k.codes = d->codes.data();
        for (uint64_t i = 0; i < k.rows; ++i)
            if (d->codes[i] >= s->views.size()) oob(d->codes[i], s->views.size());
        return k;
    }
    if (const auto* s = v.lanes.as<L::Sym8>()) k.form = s->cell ? F::Sym8Cell : F::Sym8Values;
    else k.form = F::Views;
    k.views.resize(k.rows);
    with_text(v, [&](auto get, const Lanes& ln) {
        if (ln.validity) k.validity = ln.validity, k.validity_len = ln.validity_len;
        for (uint64_t i = 0; i < k.rows; ++i) k.views[i] = get(i);
    });
    return k;
}

namespace {

// The word of row r of a key column, as the per-form loops give it.
uint64_t key_word(const VecKeyCol& k, uint64_t r) {
    using F = VecKeyCol::Form;
    switch (k.form) {
        case F::ConstValue: return k.present ? vectable_num_word(k.value) : 0;
        case F::ConstStr: return k.present ? vectable_str_word(k.text) : 0;
        case F::ConstSym8: return k.present ? vectable_sym8_word(k.value) : 0;
        default: break;
    }
    if (!valid_at(k.validity, k.validity_len, r)) return 0;
    if (k.form == F::DictCodes) return (*k.words)[k.codes[r]];
    if (k.form <= F::Runs) return vectable_num_word(uint64_t(k.decoded[r]));
    return vectable_str_word(k.views[r].bytes());
}

// Whether row r of a key column is present; DictCodes rows of a null entry are null.
bool key_present(const VecKeyCol& k, uint64_t r) {
    using F = VecKeyCol::Form;
    if (k.form == F::ConstValue || k.form == F::ConstStr || k.form == F::ConstSym8) return k.present;
    if (!valid_at(k.validity, k.validity_len, r)) return false;
    if (k.form == F::DictCodes) {
        const uint32_t c = k.codes[r];
        return c >= k.dict_views->validity.size() || k.dict_views->validity[c] != 0;
    }
    return true;
}

int64_t key_num(const VecKeyCol& k, uint64_t r) {
    return k.form == VecKeyCol::Form::ConstValue ? int64_t(k.value) : k.decoded[r];
}

View key_view(const VecKeyCol& k, uint64_t r) {
    using F = VecKeyCol::Form;
    if (k.form == F::ConstStr) return View::of(k.text);
    if (k.form == F::ConstSym8) return sym_view(k.value);
    if (k.form == F::DictCodes) return k.dict_views->views[k.codes[r]];
    return k.views[r];
}

uint64_t row_hash(std::span<const VecKeyCol> keys, uint64_t r) {
    uint64_t h = VT_SEED;
    for (const VecKeyCol& k : keys) h = vectable_fold(h, key_word(k, r));
    return h;
}

}  // namespace

void vectable_hash_keys(std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint64_t>& hashes) {
    using F = VecKeyCol::Form;
    hashes.assign(rows, VT_SEED);
    if (rows == 0) return;
    uint64_t* h = hashes.data();
    for (const VecKeyCol& k : keys) {
        if (k.form != F::ConstValue && k.form != F::ConstStr && k.form != F::ConstSym8 && k.rows < rows)
            oob(rows - 1, k.rows);
        if (k.validity && k.validity_len < rows) oob(rows - 1, k.validity_len);
        switch (k.form) {
            case F::ConstValue:
            case F::ConstStr:
            case F::ConstSym8: {
                const uint64_t w = key_word(k, 0);
                for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], w);
                break;
            }
            case F::DictCodes: {
                const uint64_t* words = k.words->data();
                if (!k.validity)
                    for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], words[k.codes[r]]);
                else
                    for (uint64_t r = 0; r < rows; ++r)
                        h[r] = vectable_fold(h[r], (k.validity[r] & 1) ? words[k.codes[r]] : 0);
                break;
            }
            case F::Sym8Cell:
            case F::Sym8Values: {
                VecSym8HashCtx ctx{k.validity, k.validity_len, 0, VT_KEY_SALT, h, rows};
                const auto& s = std::get<vec::Lanes::Sym8>(k.vector->lanes.v);
                if (!s.cell) {
                    for (uint64_t r = 0; r < rows; ++r) vectable_hash_sym8_key(ctx, r, s.symbols[r]);
                    break;
                }
                const Cell* c = s.cell.get();
                if (c->enc() == Encoding::Sym8) {
                    for (uint64_t r = 0; r < rows; ++r)
                        vectable_hash_sym8_key(ctx, r, load_le<uint64_t>(c->payload + 8 * r));
                    break;
                }
                if (c->enc() != Encoding::Sym8For) stop_assert("valid encoding");
                ForView fv = for_view(c);
                uint64_t counter = 0;
                if (fv.width == 0) {
                    for (; counter < rows; ++counter) vectable_hash_sym8_key(ctx, counter, fv.base);
                    break;
                }
                const uint64_t len = packed_len(rows, fv.width);
                if (fv.width <= 64 && FOR_HEADER + len > c->payload_len)
                    stop_assert("Sym8For codes lie inside the payload");
                Sym8WalkEnv<VecSym8HashCtx> env{&ctx, &counter, &fv.base};
                unpack_each_vectable_keys_sym8(fv.codes, len, fv.width, rows, env);
                break;
            }
            case F::Views: {
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint64_t w = (!k.validity || (k.validity[r] & 1)) ? vectable_str_word(k.views[r].bytes()) : 0;
                    h[r] = vectable_fold(h[r], w);
                }
                break;
            }
            default: {
                const int64_t* d = k.decoded.data();
                if (!k.validity)
                    for (uint64_t r = 0; r < rows; ++r) h[r] = vectable_fold(h[r], vectable_num_word(uint64_t(d[r])));
                else
                    for (uint64_t r = 0; r < rows; ++r)
                        h[r] = vectable_fold(h[r], (k.validity[r] & 1) ? vectable_num_word(uint64_t(d[r])) : 0);
            }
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
    return View::of(p, v.len);
}

uint64_t vectable_slots_for(uint64_t n) { return std::bit_ceil(std::max<uint64_t>((8 * n + 8) / 7, 1)); }

uint64_t vectable_bytes(const VecTable& t) {
    uint64_t b = t.slots.capacity() * 8 + t.hashes.capacity() * 8 + t.arena.bytes;
    for (const VecKeyStore& k : t.keys) b += k.values.capacity() * 8 + k.views.capacity() * 16 + k.valid.capacity();
    for (const VecAggState& a : t.aggs)
        b += a.counts.capacity() * 8 + a.ints.capacity() * 8 + a.floats.capacity() * 8 + a.texts.capacity() * 16 +
             a.seen.capacity() + a.moments.capacity() * sizeof(Moments) + a.co.capacity() * sizeof(CoMoments);
    if (t.dense) b += t.dense->slots.capacity() * 4 + t.dense->overflow.size() * 32;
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
        }
    }
}

}  // namespace

VecTable vectable_new(std::span<const uint8_t> text_keys, std::span<const KernelPair> kernels, uint64_t capacity,
                      MemBudget* budget) {
    VecTable t;
    t.text_keys.assign(text_keys.begin(), text_keys.end());
    t.keys.resize(text_keys.size());
    for (size_t i = 0; i < text_keys.size(); ++i) t.keys[i].text = text_keys[i] != 0;
    for (const KernelPair& k : kernels) {
        VecAggState a;
        a.kernel = k.first;
        a.flag = k.second;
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
    t.dense = std::move(d);
    t.codes_refused = true;
}

uint32_t vectable_push_entry(VecTable& t, std::span<const VecKeyCol> keys, uint64_t r, uint64_t hash) {
    const uint64_t e = t.entries();
    DV_ASSERT_MSG(e < VT_NO_ENTRY, "entries stay below 2^32 - 1");
    for (size_t k = 0; k < t.keys.size() && k < keys.size(); ++k) {
        VecKeyStore& s = t.keys[k];
        const bool ok = key_present(keys[k], r);
        s.valid.push_back(ok ? 1 : 0);
        if (s.text) s.views.push_back(ok ? arena_view(t, key_view(keys[k], r)) : View{});
        else s.values.push_back(ok ? key_num(keys[k], r) : 0);
    }
    t.hashes.push_back(hash);
    grow_states(t, e + 1);
    return uint32_t(e);
}

// ---- code mode ----

bool vectable_engage_codes(VecTable& t, std::span<const VecKeyCol> keys) {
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

bool entry_matches(const VecTable& t, std::span<const VecKeyCol> keys, uint32_t e, uint64_t r) {
    for (size_t k = 0; k < keys.size(); ++k) {
        const VecKeyStore& s = t.keys[k];
        const bool ok = key_present(keys[k], r);
        if (ok != (s.valid[e] != 0)) return false;
        if (!ok) continue;
        if (s.text) {
            if (!view_eq(s.views[e], key_view(keys[k], r))) return false;
        } else if (s.values[e] != key_num(keys[k], r)) {
            return false;
        }
    }
    return true;
}

void probe_dense(VecTable& t, std::span<const VecKeyCol> keys, uint64_t rows, std::vector<uint32_t>& ids) {
    DV_ASSERT_MSG(!keys.empty(), "dense tables key one column");
    const VecKeyCol& k = keys[0];
    if (k.form > VecKeyCol::Form::Runs) stop_unreachable("dense tables key one numeric column");
    VecDense& d = *t.dense;
    auto lookup = [&](uint64_t r) -> uint32_t {
        if (!key_present(k, r)) {
            if (d.null_entry == VT_NO_ENTRY) d.null_entry = vectable_push_entry(t, keys, r, VT_NULL_KEY_HASH);
            return d.null_entry;
        }
        const int64_t v = key_num(k, r);
        const uint64_t off = uint64_t(v) - uint64_t(d.min);
        if (off < d.range) {
            uint32_t& s = d.slots[off];
            if (!s) s = vectable_push_entry(t, keys, r, vectable_fold(VT_SEED, vectable_num_word(uint64_t(v)))) + 1;
            return s - 1;
        }
        auto it = d.overflow.find(v);
        if (it != d.overflow.end()) return it->second;
        const uint32_t e = vectable_push_entry(t, keys, r, vectable_fold(VT_SEED, vectable_num_word(uint64_t(v))));
        d.overflow.emplace(v, e);
        return e;
    };
    if (k.form == VecKeyCol::Form::ConstValue) {
        const uint32_t e = rows ? lookup(0) : 0;
        ids.insert(ids.end(), rows, e);
        return;
    }
    for (uint64_t r = 0; r < rows; ++r) ids.push_back(lookup(r));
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
        if (code >= c.table.size()) oob(code, c.table.size());
        uint32_t& s = c.table[code];
        if (!s) {
            // A null dictionary entry names the null key: share its group.
            s = vectable_push_entry(t, keys, r, row_hash(keys, r)) + 1;
        }
        ids.push_back(s - 1);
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
    } else if (t.codes && vectable_engage_codes(t, keys)) {
        probe_codes(t, keys, rows, ids);
    } else {
        if (hashes.size() < rows) oob(rows - 1, hashes.size());
        vectable_reserve(t, rows);
        uint64_t mask = t.slots.size() - 1;
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t h = hashes[r];
            const uint64_t tag = h & 0xffff000000000000ull;
            uint64_t i = h & mask;
            uint32_t found = VT_NO_ENTRY;
            for (;;) {
                const uint64_t s = t.slots[i];
                if (!s) break;
                if ((s & 0xffff000000000000ull) == tag) {
                    const uint32_t e = uint32_t((s & 0xffffffffffffull) - 1);
                    if (t.hashes[e] == h && entry_matches(t, keys, e, r)) {
                        found = e;
                        break;
                    }
                }
                i = (i + 1) & mask;
            }
            if (found == VT_NO_ENTRY) {
                found = vectable_push_entry(t, keys, r, h);
                t.slots[i] = tag | (uint64_t(found) + 1);
            }
            ids.push_back(found);
        }
    }
    if (!charge(t)) return fail(EngineError::memory());
    return {};
}

// ---- aggregate updates ----

void vectable_update_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const Vector& in) {
    if (agg >= t.aggs.size()) oob(agg, t.aggs.size());
    VecAggState& a = t.aggs[agg];
    const uint64_t n = std::min<uint64_t>(ids.size(), in.size());
    const uint32_t* g = ids.data();
    const uint64_t groups = t.entries();
    for (uint64_t i = 0; i < n; ++i)
        if (g[i] >= groups) oob(g[i], groups);
    const bool null_const = const_null(in);
    const bool first = a.flag != 0;
    switch (a.kernel) {
        case AggKernel::Count: {
            if (null_const) return;
            if (in.kind == Kind::Str) {
                with_text(in, [&](auto, const Lanes& ln) {
                    const bool dict = in.lanes.as<vec::Lanes::DictText>() != nullptr;
                    valid_rows(ln, n, [&](uint64_t i) {
                        if (!dict || dict_entry_valid(in, i)) ++a.counts[g[i]];
                    });
                });
                return;
            }
            Lanes ln;
            if (in.validity) ln.validity = in.validity->data(), ln.validity_len = in.validity->size();
            valid_rows(ln, n, [&](uint64_t i) { ++a.counts[g[i]]; });
            return;
        }
        case AggKernel::MinMaxText:
        case AggKernel::FirstLastText: {
            if (null_const) return;
            const bool dict = in.lanes.as<vec::Lanes::DictText>() != nullptr;
            with_text(in, [&](auto get, const Lanes& ln) {
                valid_rows(ln, n, [&](uint64_t i) {
                    if (dict && !dict_entry_valid(in, i)) return;
                    const uint32_t e = g[i];
                    const View v = get(i);
                    bool take;
                    if (a.kernel == AggKernel::MinMaxText)
                        take = !a.seen[e] || (first ? str_cmp(v, a.texts[e]) < 0 : str_cmp(v, a.texts[e]) > 0);
                    else
                        take = !first || !a.seen[e];
                    if (take) a.texts[e] = arena_view(t, v), a.seen[e] = 1;
                });
            });
            return;
        }
        default: break;
    }
    if (null_const) return;
    with_numeric(in, [&](auto get, const Lanes& ln) {
        using V = std::decay_t<decltype(get(0))>;
        switch (a.kernel) {
            case AggKernel::SumInt:
                valid_rows(ln, n, [&](uint64_t i) { a.ints[g[i]] = int64_t(uint64_t(a.ints[g[i]]) + uint64_t(get(i))); });
                return;
            case AggKernel::SumFloat:
                valid_rows(ln, n, [&](uint64_t i) { a.floats[g[i]] += double(get(i)); });
                return;
            case AggKernel::Mean:
                valid_rows(ln, n, [&](uint64_t i) {
                    a.floats[g[i]] += double(get(i));
                    ++a.counts[g[i]];
                });
                return;
            case AggKernel::Std:
            case AggKernel::Var:
                valid_rows(ln, n, [&](uint64_t i) { a.moments[g[i]].add(double(get(i))); });
                return;
            case AggKernel::MinMaxInt:
                valid_rows(ln, n, [&](uint64_t i) {
                    const int64_t v = int64_t(get(i));
                    const uint32_t e = g[i];
                    if (!a.seen[e] || (first ? v < a.ints[e] : v > a.ints[e])) a.ints[e] = v, a.seen[e] = 1;
                });
                return;
            case AggKernel::MinMaxFloat:
                valid_rows(ln, n, [&](uint64_t i) {
                    const double v = double(get(i));
                    if (std::isnan(v)) return;
                    const uint32_t e = g[i];
                    if (!a.seen[e] || (first ? v < a.floats[e] : v > a.floats[e])) a.floats[e] = v, a.seen[e] = 1;
                });
                return;
            case AggKernel::FirstLastInt:
            case AggKernel::FirstLastBool:
                valid_rows(ln, n, [&](uint64_t i) {
                    const uint32_t e = g[i];
                    if (first && a.seen[e]) return;
                    if constexpr (std::is_same_v<V, double>) a.ints[e] = std::bit_cast<int64_t>(get(i));
                    else a.ints[e] = int64_t(get(i));
                    a.seen[e] = 1;
                });
                return;
            case AggKernel::FirstLastFloat:
                valid_rows(ln, n, [&](uint64_t i) {
                    const uint32_t e = g[i];
                    if (first && a.seen[e]) return;
                    a.floats[e] = double(get(i));
                    a.seen[e] = 1;
                });
                return;
            default: stop_unreachable("kernel/input pairing is fixed by the planner");
        }
    });
}

void vectable_update_pair_aggs(VecTable& t, uint64_t agg, std::span<const uint32_t> ids, const Vector& x,
                               const Vector& y) {
    if (agg >= t.aggs.size()) oob(agg, t.aggs.size());
    VecAggState& a = t.aggs[agg];
    if (a.kernel != AggKernel::Corr) stop_unreachable("update_pair only reaches pair accumulators");
    if (const_null(x) || const_null(y)) return;
    const uint64_t n = std::min<uint64_t>(ids.size(), std::min(x.size(), y.size()));
    const uint64_t groups = t.entries();
    with_numeric(x, [&](auto gx, const Lanes& lx) {
        with_numeric(y, [&](auto gy, const Lanes& ly) {
            if (lx.validity && lx.validity_len < n) oob(n - 1, lx.validity_len);
            if (ly.validity && ly.validity_len < n) oob(n - 1, ly.validity_len);
            for (uint64_t i = 0; i < n; ++i) {
                if (lx.validity && !(lx.validity[i] & 1)) continue;
                if (ly.validity && !(ly.validity[i] & 1)) continue;
                if (ids[i] >= groups) oob(ids[i], groups);
                a.co[ids[i]].add(double(gx(i)), double(gy(i)));
            }
        });
    });
}

void vectable_merge_state(VecTable& dst, uint64_t agg, uint32_t to, const VecTable& src, uint32_t from) {
    VecAggState& T = dst.aggs.at(agg);
    const VecAggState& S = src.aggs.at(agg);
    if (T.kernel != S.kernel) stop_unreachable("merging tables share one kernel layout");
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
    T.seen[to] = 1;
    if (!T.ints.empty()) T.ints[to] = S.ints[from];
    else if (!T.floats.empty()) T.floats[to] = S.floats[from];
    else T.texts[to] = arena_view(dst, S.texts[from]);
}

// ---- flat lanes ----

bool vectable_key_present(const VecKeyCol& k, uint64_t r) { return key_present(k, r); }
int64_t vectable_key_num(const VecKeyCol& k, uint64_t r) { return key_num(k, r); }
View vectable_key_view(const VecKeyCol& k, uint64_t r) { return key_view(k, r); }

void vector_numeric_lanes(const Vector& v, bool as_float, std::vector<int64_t>& ints, std::vector<double>& floats,
                          std::vector<uint8_t>& valid) {
    const uint64_t n = v.size();
    ints.clear();
    floats.clear();
    valid.assign(n, 0);
    if (as_float) floats.assign(n, 0.0);
    else ints.assign(n, 0);
    if (const_null(v)) return;
    with_numeric(v, [&](auto get, const Lanes& ln) {
        if (ln.validity && ln.validity_len < n) oob(n - 1, ln.validity_len);
        for (uint64_t i = 0; i < n; ++i) {
            if (ln.validity && !(ln.validity[i] & 1)) continue;
            valid[i] = 1;
            if (as_float) floats[i] = double(get(i));
            else ints[i] = int64_t(get(i));
        }
    });
}

void vector_valid_lanes(const Vector& v, std::vector<uint8_t>& valid) {
    const uint64_t n = v.size();
    valid.assign(n, 0);
    if (const_null(v)) return;
    const uint8_t* bytes = v.validity ? v.validity->data() : nullptr;
    uint64_t len = v.validity ? v.validity->size() : 0;
    if (const auto* s = v.lanes.as<vec::Lanes::Str>()) bytes = s->views.validity.data(), len = s->views.validity.size();
    const bool dict = v.lanes.as<vec::Lanes::DictText>() != nullptr;
    for (uint64_t i = 0; i < n; ++i) valid[i] = valid_at(bytes, len, i) && (!dict || dict_entry_valid(v, i)) ? 1 : 0;
}

// ---- gathering stored keys ----

VecGathered vectable_gather_keys(const VecTable& t, std::span<const uint32_t> entries) {
    VecGathered out;
    for (const VecKeyStore& s : t.keys) {
        Vector v;
        std::vector<uint8_t> valid;
        valid.reserve(entries.size());
        if (s.text) {
            StrViews sv;
            for (uint32_t e : entries) sv.views.push_back(s.views.at(e)), sv.validity.push_back(s.valid.at(e));
            v.kind = Kind::Str;
            v.lanes.v = vec::Lanes::Str{std::move(sv)};
        } else {
            std::vector<int64_t> vals;
            vals.reserve(entries.size());
            for (uint32_t e : entries) vals.push_back(s.values.at(e)), valid.push_back(s.valid.at(e));
            v.kind = Kind::Int;
            v.lanes.v = vec::Lanes::I64{std::move(vals)};
            v.validity = std::move(valid);
        }
        out.vectors.push_back(std::move(v));
    }
    return out;
}

// ---- output ----

std::vector<CellRef> vectable_emit_columns(const VecTable& t, std::span<const Kind> key_kinds,
                                           std::span<const Kind> agg_kinds) {
    std::vector<CellRef> out;
    const uint64_t n = t.entries();
    for (size_t k = 0; k < t.keys.size(); ++k) {
        const VecKeyStore& s = t.keys[k];
        const Kind kind = k < key_kinds.size() ? key_kinds[k] : Kind::Int;
        if (s.text) {
            StrBuilder b = str_builder_new();
            for (uint64_t e = 0; e < n; ++e) {
                if (s.valid[e]) str_builder_push(b, s.views[e].bytes());
                else str_builder_push_null(b);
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
                floats([&](uint64_t e) -> std::optional<double> {
                    auto v = a.moments[e].variance();
                    if (!v) return std::nullopt;
                    return std::sqrt(*v);
                });
                break;
            case AggKernel::Var: floats([&](uint64_t e) { return a.moments[e].variance(); }); break;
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
        }
    }
    return out;
}

}  // namespace dravik
