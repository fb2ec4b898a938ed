// Per-lane string kernels over StrViews (membership, comparison, character
// length, substring test, pattern extraction), the dictionary result builders
// that run them once per dictionary entry, gather interning and the entry
// copies of the GlobalDict string decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "regex/regex.h"
#include "strviews/strviews.h"
#include "runtime/stop.h"

namespace dravik {

struct StrBuilder;

// A half-open lane range of one StrViews.
struct LaneRange {
    uint64_t start;
    uint64_t end;
};

// Bytewise unsigned comparison, a proper prefix first; op 0 Eq, 1 Ne, 2 Lt,
// 3 Le, 4 Gt, any other Ge. 1 when the relation holds.
uint8_t str_cmp_op(uint8_t op, std::string_view l, std::string_view r);

// Set membership goes through any set type with `bool contains_str(std::string_view) const`.
template <class Set>
std::vector<uint8_t> str_views_isin_selected(const StrViews& v, std::span<const uint32_t> sel, const Set& set);
template <class Set>
std::vector<uint8_t> str_views_isin_range(const StrViews& v, LaneRange r, const Set& set);
std::vector<uint8_t> str_views_cmp_scalar(const StrViews& v, LaneRange r, uint8_t op, std::string_view scalar);
std::vector<uint8_t> scalar_cmp_str_views(const StrViews& v, LaneRange r, uint8_t op, std::string_view scalar);
std::vector<uint8_t> str_views_cmp_pairs(const StrViews& left, std::span<const uint32_t> left_idx,
                                         const StrViews& right, std::span<const uint32_t> right_idx, LaneRange pairs,
                                         uint8_t op);
std::vector<uint64_t> str_views_char_len(const StrViews& v, LaneRange r);
std::vector<uint8_t> str_views_contains_range(const StrViews& v, LaneRange r, std::string_view pattern);
std::vector<std::optional<std::string_view>> str_views_extract_range(const StrViews& v, LaneRange r,
                                                                     const CompiledPattern& pattern);

// Number of characters of UTF-8 bytes: the bytes that are not continuation bytes.
uint64_t utf8_char_count(std::string_view s);

// ---- dictionary-level results ----

struct ExtractedSpans {
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
    std::vector<uint8_t> validity;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};
struct DictOpValue {
    struct Flags { std::vector<uint8_t> flags; };
    struct Words { std::vector<uint64_t> words; };
    struct Hashes { std::vector<uint64_t> hashes; };
    struct Symbols { std::optional<std::vector<uint64_t>> symbols; };
    std::variant<Flags, Words, Hashes, Symbols, ExtractedSpans> value;
};
using DictOpValueRc = std::shared_ptr<const DictOpValue>;

DictOpValue dict_cmp_scalar_flags(const StrViews& dict, uint8_t op, std::string_view scalar);
DictOpValue dict_scalar_cmp_flags(const StrViews& dict, uint8_t op, std::string_view scalar);
DictOpValue dict_contains_flags(const StrViews& dict, std::string_view pattern);
DictOpValue dict_char_lens(const StrViews& dict);
DictOpValue dict_cell_cmp_flags(const Cell* dict, uint8_t op, std::string_view scalar);
template <class Set>
DictOpValue dict_cell_isin_flags(const Cell* dict, const Set& set);
DictOpValue dict_entry_hashes(const StrViews& dict);
DictOpValue dict_entry_symbols(const StrViews& dict);
DictOpValue dict_code_lookup(const StrViews& dict, std::string_view s);
DictOpValue dict_extract_spans(const StrViews& dict, const CompiledPattern& pattern);

// ---- gather interning and entry copies ----

// Borrowed string bytes (kept alive by the caller for the table's life).
struct StrRef {
    const uint8_t* ptr;
    uint64_t len;
    std::string_view view() const { return {reinterpret_cast<const char*>(ptr), size_t(len)}; }
};
// Keys hash with the engine's byte hash (kernels/nunique.h `str_hash`).
struct InternTable {
    struct Hash {
        size_t operator()(std::string_view s) const;
    };
    std::unordered_map<std::string_view, uint32_t, Hash> codes;
};
std::vector<std::vector<uint32_t>> gather_str_interning(std::span<const std::vector<StrRef>> chunks,
                                                        InternTable& table, StrBuilder& dict);

// Appends an owned copy of dictionary entry `code` for each code; a code
// beyond the dictionary is a stop. A null entry gives an empty string and a
// null lane: its bit in `mask` (the lanes' 256-byte validity mask, when given)
// is cleared. Returns whether some lane met a null entry.
bool dict_copy_entries_u8(const StrViews& dict, std::span<const uint8_t> codes, std::vector<std::string>& out,
                          uint8_t* mask = nullptr);
bool dict_copy_entries_u16(const StrViews& dict, std::span<const uint16_t> codes, std::vector<std::string>& out,
                           uint8_t* mask = nullptr);
bool dict_copy_entries_u32(const StrViews& dict, std::span<const uint32_t> codes, std::vector<std::string>& out,
                           uint8_t* mask = nullptr);

// ---- templates ----

namespace detail {
// Lane bytes for a kernel: none for an absent lane; lane bounds checked.
inline std::optional<std::string_view> kernel_lane(const StrViews& v, uint64_t i) {
    if (i >= v.validity.size()) [[unlikely]]
        stop_index(v.validity.size(), i);
    if (!(v.validity[i] & 1)) return std::nullopt;
    if (i >= v.views.size()) [[unlikely]]
        stop_index(v.views.size(), i);
    const View& view = v.views[i];
    if (!view.is_inline() && view.address() == nullptr) return std::nullopt;
    return view.bytes();
}
}  // namespace detail

template <class Set>
std::vector<uint8_t> str_views_isin_selected(const StrViews& v, std::span<const uint32_t> sel, const Set& set) {
    std::vector<uint8_t> out(sel.size());
    for (size_t k = 0; k < sel.size(); ++k) {
        auto s = detail::kernel_lane(v, sel[k]);
        out[k] = s && set.contains_str(*s) ? 1 : 0;
    }
    return out;
}

template <class Set>
std::vector<uint8_t> str_views_isin_range(const StrViews& v, LaneRange r, const Set& set) {
    std::vector<uint8_t> out(r.end > r.start ? r.end - r.start : 0);
    for (uint64_t i = r.start; i < r.end; ++i) {
        auto s = detail::kernel_lane(v, i);
        out[i - r.start] = s && set.contains_str(*s) ? 1 : 0;
    }
    return out;
}

template <class Set>
DictOpValue dict_cell_isin_flags(const Cell* dict, const Set& set) {
    StrViewsRc v = cached_str_views(dict);
    DictOpValue::Flags f;
    f.flags = str_views_isin_range(*v, LaneRange{0, v->views.size()}, set);
    return DictOpValue{std::move(f)};
}

}  // namespace dravik
