// String-view kernels: one pass per kernel over a lane range or selection,
// output sized once; dictionary result builders are the same kernels run over
// every entry of a dictionary's views.
#include "strviews/kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "kernels/nunique.h"

namespace dravik {

// Evaluates string comparisons, substring tests, lengths and extractions over lanes of views. The
// scalar comparisons, the length and the substring test go through over_range, which sizes the
// output once and leaves a zero value for a lane that kernel_lane reports absent. The pair
// comparison instead reads view bytes without asking for validity. Dictionary builders run over
// the whole dictionary, so position k of a per-entry result belongs to code k. Interning hands out
// such codes for new strings, and the entry copies turn codes back into owned strings.
size_t InternTable::Hash::operator()(std::string_view s) const { return size_t(str_hash(s)); }

uint8_t str_cmp_op(uint8_t op, std::string_view l, std::string_view r) {
    // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
    int c = l.compare(r);
    // Only the sign of c counts. For l = "ab" and r = "abc" the shared prefix ties and the shorter
    // side is smaller, so c is negative: ops 1, 2 and 3 give 1, ops 0, 4 and 5 give 0.
    switch (op) {
        case 0: return c == 0;
        case 1: return c != 0;
        case 2: return c < 0;
        case 3: return c <= 0;
        case 4: return c > 0;
        default: return c >= 0;
    }
}

namespace {
// A reversed range counts as empty. A plain subtraction would wrap to a huge unsigned size and the
// output vector would be allocated from it.
uint64_t range_len(LaneRange r) { return r.end > r.start ? r.end - r.start : 0; }

// A null lane gives T{} whatever f would say, so even op 1 (Ne) yields 0 for it. The result alone
// cannot tell null from false or from length zero; a caller that needs the difference has to look
// at the validity.
template <class T, class F>
std::vector<T> over_range(const StrViews& v, LaneRange r, F&& f) {
    std::vector<T> out(range_len(r));
    for (uint64_t i = r.start; i < r.end; ++i) {
        auto s = detail::kernel_lane(v, i);
        // Results are relative to the range: for lanes 10 to 13 they land in slots 0, 1 and 2.
        out[i - r.start] = s ? f(*s) : T{};
    }
    return out;
}

// Lane bytes by view, validity not consulted (a zero view is the empty string).
std::string_view view_bytes_checked(const StrViews& v, uint32_t i) {
    if (i >= v.views.size()) [[unlikely]]
        stop_index(v.views.size(), i);
    // Checked although only the views are read, so a lane beyond a shorter validity array stops
    // here too.
    if (i >= v.validity.size()) [[unlikely]]
        stop_index(v.validity.size(), i);
    return v.views[i].bytes();
}
}  // namespace

// The bytes are not validated; malformed input is still counted by the same rule, one for each
// byte that is not of the continuation form.
uint64_t utf8_char_count(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    if (n >= 8) {
        // ASCII fast path: eight bytes at a time against the high bits.
        uint64_t acc = 0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            // Copied through memcpy because string data may start at any address, where a direct
            // 64-bit load could be misaligned.
            std::memcpy(&w, p + i, 8);
            acc |= w;
        }
        // Tail bytes are or-ed into the lowest byte of acc, whose high bit the mask below also
        // covers, so one test decides for the whole string.
        for (; i < n; ++i) acc |= p[i];
        if (!(acc & 0x8080808080808080ull)) return n;
    }
    uint64_t count = 0;
    // Continuation bytes look like 10xxxxxx. For C3 A9, a single two-byte character, C3 & C0 is C0
    // and counts, A9 & C0 is 80 and does not, which gives 1.
    for (size_t i = 0; i < n; ++i) count += (p[i] & 0xC0) != 0x80;
    return count;
}

std::vector<uint8_t> str_views_cmp_scalar(const StrViews& v, LaneRange r, uint8_t op, std::string_view scalar) {
    return over_range<uint8_t>(v, r, [&](std::string_view s) { return str_cmp_op(op, s, scalar); });
}

std::vector<uint8_t> scalar_cmp_str_views(const StrViews& v, LaneRange r, uint8_t op, std::string_view scalar) {
    // The scalar stays the left operand, so op 2 asks whether the scalar is less than the lane.
    // Swapping the two would reverse the ordering ops.
    return over_range<uint8_t>(v, r, [&](std::string_view s) { return str_cmp_op(op, scalar, s); });
}

// The range counts pairs, not lanes: pair p sets lane left_idx[p] against lane right_idx[p]. A
// null lane is not forced to 0 here as in the scalar kernels; whatever its view holds is compared,
// so two zero views are equal under op 0.
std::vector<uint8_t> str_views_cmp_pairs(const StrViews& left, std::span<const uint32_t> left_idx,
                                         const StrViews& right, std::span<const uint32_t> right_idx, LaneRange pairs,
                                         uint8_t op) {
    std::vector<uint8_t> out(range_len(pairs));
    for (uint64_t p = pairs.start; p < pairs.end; ++p) {
        if (p >= left_idx.size()) [[unlikely]]
            stop_index(left_idx.size(), p);
        if (p >= right_idx.size()) [[unlikely]]
            stop_index(right_idx.size(), p);
        out[p - pairs.start] =
            str_cmp_op(op, view_bytes_checked(left, left_idx[p]), view_bytes_checked(right, right_idx[p]));
    }
    return out;
}

std::vector<uint64_t> str_views_char_len(const StrViews& v, LaneRange r) {
    return over_range<uint64_t>(v, r, [](std::string_view s) { return utf8_char_count(s); });
}

std::vector<uint8_t> str_views_contains_range(const StrViews& v, LaneRange r, std::string_view pattern) {
    // An empty pattern is found at position 0 of every string, so it gives 1 for each present lane
    // and still 0 for a null one.
    return over_range<uint8_t>(v, r, [&](std::string_view s) { return uint8_t(s.find(pattern) != s.npos); });
}

std::vector<std::optional<std::string_view>> str_views_extract_range(const StrViews& v, LaneRange r,
                                                                     const CompiledPattern& pattern) {
    CaptureScratch scratch;
    // The slots start out empty and stay so both for an absent lane and for one where the
    // extraction returns nothing; the two cases look the same to the caller.
    std::vector<std::optional<std::string_view>> out(range_len(r));
    for (uint64_t i = r.start; i < r.end; ++i) {
        if (auto s = detail::kernel_lane(v, i)) out[i - r.start] = regex_extract(pattern, *s, scratch);
    }
    return out;
}

// ---- dictionary builders ----

namespace {
// The entry count comes from the views. If the validity array were shorter, the lane check in the
// kernels would stop.
LaneRange all_entries(const StrViews& d) { return {0, d.views.size()}; }
DictOpValue flags(std::vector<uint8_t> f) { return DictOpValue{DictOpValue::Flags{std::move(f)}}; }
}  // namespace

DictOpValue dict_cmp_scalar_flags(const StrViews& dict, uint8_t op, std::string_view scalar) {
    return flags(str_views_cmp_scalar(dict, all_entries(dict), op, scalar));
}
DictOpValue dict_scalar_cmp_flags(const StrViews& dict, uint8_t op, std::string_view scalar) {
    return flags(scalar_cmp_str_views(dict, all_entries(dict), op, scalar));
}
DictOpValue dict_contains_flags(const StrViews& dict, std::string_view pattern) {
    return flags(str_views_contains_range(dict, all_entries(dict), pattern));
}
DictOpValue dict_char_lens(const StrViews& dict) {
    return DictOpValue{DictOpValue::Words{str_views_char_len(dict, all_entries(dict))}};
}
DictOpValue dict_cell_cmp_flags(const Cell* dict, uint8_t op, std::string_view scalar) {
    // This reference keeps the views alive while the kernel reads them, even if the cache drops
    // its own entry.
    StrViewsRc v = cached_str_views(dict);
    return flags(str_views_cmp_scalar(*v, all_entries(*v), op, scalar));
}

namespace {
// The dictionary string hash of dict_entry_hashes. It is not the column
// sketch's string hash, which keeps the name dict_string_hash.
uint64_t entry_string_hash(std::string_view s) {
    uint64_t h = bytes_chunk_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // Multiplication carries bits only upwards, so the high half is folded into the low half
    // before it and again after it. Otherwise the low bits of the result would depend on the low
    // bits of h alone.
    uint64_t x = (h ^ (h >> 33)) * HASH_FINISH_MUL;
    x ^= x >> 33;
    return x ^ 0x2545f4914f6cdd1dull;
}
}  // namespace

DictOpValue dict_entry_hashes(const StrViews& dict) {
    std::vector<uint64_t> h(dict.views.size());
    // Validity is not consulted, so a null entry stored as a zero view hashes like the empty
    // string.
    for (size_t i = 0; i < h.size(); ++i) h[i] = entry_string_hash(dict.views[i].bytes());
    return DictOpValue{DictOpValue::Hashes{std::move(h)}};
}

DictOpValue dict_entry_symbols(const StrViews& dict) {
    std::vector<uint64_t> syms(dict.views.size());
    for (size_t i = 0; i < syms.size(); ++i) {
        auto p = pack_sym8(dict.views[i].bytes());
        // All or nothing: the first entry that does not pack discards the symbols gathered so far,
        // because a partial list could not be indexed by every code.
        if (!p) return DictOpValue{DictOpValue::Symbols{std::nullopt}};
        syms[i] = *p;
    }
    return DictOpValue{DictOpValue::Symbols{std::move(syms)}};
}

DictOpValue dict_code_lookup(const StrViews& dict, std::string_view s) {
    // All ones means not found; it lies outside the range of 32-bit dictionary codes. With
    // duplicate entries the lowest code wins, since the loop leaves at the first match.
    uint64_t code = ~uint64_t(0);
    for (size_t i = 0; i < dict.views.size(); ++i) {
        // Skipping null entries keeps a search for the empty string from matching a null entry
        // whose zero view also reads as empty.
        if (i >= dict.validity.size() || !(dict.validity[i] & 1)) continue;
        if (dict.views[i].bytes() == s) {
            code = i;
            break;
        }
    }
    return DictOpValue{DictOpValue::Words{{code}}};
}

DictOpValue dict_extract_spans(const StrViews& dict, const CompiledPattern& pattern) {
    ExtractedSpans e;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    CaptureScratch scratch;
    e.spans.reserve(dict.views.size());
    e.validity.reserve(dict.views.size());
    for (size_t i = 0; i < dict.views.size(); ++i) {
        std::optional<std::string_view> got;
        if (auto s = detail::kernel_lane(dict, i)) got = regex_extract(pattern, *s, scratch);
        if (got) {
            // The span is recorded before the append because the current size is the start offset.
            // Results "ab", none, "c" give spans (0,2), (0,0), (2,1) and validity 1, 0, 1. Offsets
            // stay right when the buffer moves as it grows, where pointers would not.
            e.spans.emplace_back(uint32_t(bytes->size()), uint32_t(got->size()));
            bytes->insert(bytes->end(), got->begin(), got->end());
            e.validity.push_back(1);
        } else {
            e.spans.emplace_back(0, 0);
            e.validity.push_back(0);
        }
    }
    e.bytes = std::move(bytes);
    return DictOpValue{std::move(e)};
}

// ---- interning and copies ----

std::vector<std::vector<uint32_t>> gather_str_interning(std::span<const std::vector<StrRef>> chunks,
                                                        InternTable& table, StrBuilder& dict) {
    std::vector<std::vector<uint32_t>> out;
    out.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        std::vector<uint32_t> codes;
        codes.reserve(chunk.size());
        for (const StrRef& s : chunk) {
            // The candidate code is the table size before the insertion, so new strings are
            // numbered in order of first sight across all chunks. From an empty table, chunks {a,
            // b} and {b, c} become {0, 1} and {1, 2}.
            auto [it, inserted] = table.codes.try_emplace(s.view(), uint32_t(table.codes.size()));
            // Pushed only on insertion, which keeps code k the k-th string of dict as long as the
            // table and the builder start out in step.
            if (inserted) str_builder_push(dict, s.view());
            codes.push_back(it->second);
        }
        out.push_back(std::move(codes));
    }
    return out;
}

namespace {
template <class C>
bool copy_entries(const StrViews& dict, std::span<const C> codes, std::vector<std::string>& out, uint8_t* mask) {
    out.reserve(out.size() + codes.size());
    bool null_entry = false;
    for (size_t i = 0; i < codes.size(); ++i) {
        C code = codes[i];
        if (code >= dict.validity.size()) [[unlikely]]
            stop_index(dict.validity.size(), code);
        if (code >= dict.views.size()) [[unlikely]]
            stop_index(dict.views.size(), code);
        if (dict.validity[code] & 1) {
            out.emplace_back(dict.views[code].bytes());
        } else {
            out.emplace_back();
            null_entry = true;
            // The bit belongs to the position i in codes, not to the code or to the place in out,
            // which may already hold strings. For i = 10 this clears bit 2 of byte 1. Bits are
            // never set here, so the caller must pass a mask that already marks its valid lanes
            // and has a bit for each code.
            if (mask) mask[i >> 3] &= uint8_t(~(1u << (i & 7)));
        }
    }
    return null_entry;
}
}  // namespace

bool dict_copy_entries_u8(const StrViews& dict, std::span<const uint8_t> codes, std::vector<std::string>& out,
                          uint8_t* mask) {
    return copy_entries(dict, codes, out, mask);
}
bool dict_copy_entries_u16(const StrViews& dict, std::span<const uint16_t> codes, std::vector<std::string>& out,
                           uint8_t* mask) {
    return copy_entries(dict, codes, out, mask);
}
bool dict_copy_entries_u32(const StrViews& dict, std::span<const uint32_t> codes, std::vector<std::string>& out,
                           uint8_t* mask) {
    return copy_entries(dict, codes, out, mask);
}

}  // namespace dravik
