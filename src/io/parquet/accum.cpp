// Pages without nulls take bulk appends; pages with nulls spread their dense
// values over the rows by their levels. Dictionary indexes are checked
// against the entry count before anything of the page is appended.
#include "io/parquet/accum.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/parquet/levels.h"
#include "io/parquet/plain.h"
#include "io/parquet/snappy.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The greatest distance from the base that a 32-bit integer code can hold.
constexpr uint64_t U32_SPAN = 4294967295ull;

EngineError value_truncated() { return EngineError::format("value data truncated"); }

// A repeated run can announce any count from a few bytes, so the page's own
// count sizes the vector, within the memory budget.
Result<void> reserve_within_budget(std::vector<uint32_t>& v, uint64_t n) {
    // Divides the budget instead of multiplying n, so a huge count cannot wrap past the check.
    if (n > page_memory_budget() / sizeof(uint32_t)) return fail(EngineError::memory());
    v.reserve(n);
    return {};
}

// Appends `present` dense values over the rows: level 0 a null, level 1 the
// next value. `push` appends one value with validity 1.
template <class Push>
void spread(ColumnAcc& acc, const std::vector<uint32_t>& levels, uint64_t present, Push&& push) {
    // Counts values used, not rows: levels 1, 0, 1 with two values give value 0, a null, value 1.
    // The test against present keeps push from being asked for a value beyond the decoded ones.
    uint64_t next = 0;
    for (uint32_t l : levels) {
        if (l == 0 || next >= present) acc.push_null();
        else push(next++);
    }
}

#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
struct GreatestIndexBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint32_t* v, uint64_t n, uint32_t* out) {
        uint32_t top = 0;
        for (uint64_t i = 0; i < n; ++i) top = v[i] > top ? v[i] : top;
        *out = top;
    }
};
#pragma GCC pop_options

}  // namespace

using GreatestIndexFn = void (*)(const uint32_t*, uint64_t, uint32_t*);
// Indexed by the number of the active Isa, so the entries must stand in the order of that enum.
constexpr GreatestIndexFn GREATEST_INDEX[ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<GreatestIndexBody, const uint32_t*, uint64_t, uint32_t*>,
    &IsaClone<Isa::Avx2>::run<GreatestIndexBody, const uint32_t*, uint64_t, uint32_t*>};

uint32_t greatest_index(std::span<const uint32_t> idx) {
    // An empty span gives 0, the same as one holding only index 0, so callers must test for
    // emptiness themselves.
    uint32_t top = 0;
    GREATEST_INDEX[uint8_t(active_isa())](idx.data(), uint64_t(idx.size()), &top);
    return top;
}

void ColumnAcc::append_ints(std::span<const int64_t> v) {
    // Integer rows are held either in codes or in ints, never in both, because nothing records an
    // order between the two. Codes are therefore turned into ints before new values go behind
    // them.
    if (!codes.empty()) flush_codes();
    ints.insert(ints.end(), v.begin(), v.end());
    mark_valid(v.size());
}

void ColumnAcc::append_floats(std::span<const double> v) {
    floats.insert(floats.end(), v.begin(), v.end());
    mark_valid(v.size());
}

void ColumnAcc::append_bools(std::span<const uint8_t> v) {
    bools.insert(bools.end(), v.begin(), v.end());
    mark_valid(v.size());
}

void ColumnAcc::append_texts(std::span<const std::string_view> v) {
    texts.insert(texts.end(), v.begin(), v.end());
    mark_valid(v.size());
}

// The indexes are used unchecked here and in the other gather methods; decode_page_values compares
// the greatest one with the entry count first.
void ColumnAcc::gather_floats(std::span<const double> dict, std::span<const uint32_t> idx) {
    const double* d = dict.data();
    const uint32_t* x = idx.data();
    append_made(floats, idx.size(), [d, x](size_t i) { return d[x[i]]; });
    mark_valid(idx.size());
}

void ColumnAcc::gather_texts(std::span<const std::string_view> dict, std::span<const uint32_t> idx) {
    const std::string_view* d = dict.data();
    const uint32_t* x = idx.data();
    append_made(texts, idx.size(), [d, x](size_t i) { return d[x[i]]; });
    mark_valid(idx.size());
}

void ColumnAcc::reserve(uint64_t rows) {
    // The room is only a hint: above the budget nothing is reserved and the vectors grow as values
    // arrive.
    if (rows > page_memory_budget() / sizeof(double)) return;
    switch (kind) {
        case Kind::Bool: bools.reserve(rows); break;
        case Kind::Float: floats.reserve(rows); break;
        case Kind::Str: texts.reserve(rows); break;
        // Integer columns start out as codes, so that vector gets the room and not ints.
        default: codes.reserve(rows); break;
    }
}

// Appends 32-bit distances from base while that form can last, else plain integers from then on.
// On an empty accumulator a dictionary of 100, 250, 180 gives base 100 and entry codes 0, 150, 80,
// so the indexes 2, 0 append 80, 0.
void ColumnAcc::gather_ints(std::span<const int64_t> dict, std::span<const uint32_t> idx) {
    if (!codes_closed && ints.empty() && !dict.empty()) {
        // The chunk's pages share one dictionary: its extremes and entry
        // codes are worked out on its first page and kept.
        if (dict.data() != entry_dict || dict.size() != entry_dict_size) {
            // The cache is keyed by the dictionary's address and length, not its content, so the
            // entries must not be overwritten in place between pages.
            const auto [lo_it, hi_it] = std::minmax_element(dict.begin(), dict.end());
            entry_lo = *lo_it;
            entry_hi = *hi_it;
            entry_dict = dict.data();
            entry_dict_size = dict.size();
            entry_codes.clear();
        }
        const int64_t lo = entry_lo, hi = entry_hi;
        // The first codes may take the dictionary's minimum as base; later ones must keep the base
        // that the stored codes count from.
        const int64_t b = codes.empty() ? lo : base;
        // The subtraction is unsigned because hi - b can pass the int64 range. The whole
        // dictionary must fit, even entries no index uses, and one reaching below the base is not
        // rebased but goes to ints.
        if (lo >= b && uint64_t(hi) - uint64_t(b) <= U32_SPAN) {
            base = b;
            // Each entry's code once; the indexes only look it up.
            if (entry_codes.empty() || entry_base != b) {
                // Made again when the base differs, as append_int32_codes may have lowered it
                // since; codes for the old base would stand for wrong values.
                entry_codes.resize(dict.size());
                for (size_t i = 0; i < dict.size(); ++i) entry_codes[i] = uint32_t(uint64_t(dict[i]) - uint64_t(b));
                entry_base = b;
            }
            const uint32_t* entry = entry_codes.data();
            const uint32_t* x = idx.data();
            append_made(codes, idx.size(), [entry, x](size_t i) { return entry[x[i]]; });
            mark_valid(idx.size());
            return;
        }
    }
    // Closes the code form even when no codes are held, so later pages do not try it again.
    flush_codes();
    const int64_t* d = dict.data();
    const uint32_t* x = idx.data();
    append_made(ints, idx.size(), [d, x](size_t i) { return d[x[i]]; });
    mark_valid(idx.size());
}

// True means the page is appended. False means no row was added and the caller must decode the
// page another way: either the code form has ended or the range is wider than 32 bits can hold.
Result<bool> ColumnAcc::append_int32_codes(std::span<const uint8_t> bytes, uint64_t n) {
    if (codes_closed || !ints.empty()) return false;
    if (n > bytes.size() / 4) return fail(value_truncated());
    // Leaves before the scan, whose starting limits would otherwise be taken for a real range.
    if (n == 0) return true;
    const uint8_t* v = bytes.data();
    // The range is found in a pass of its own, so the page is accepted or refused as a whole
    // before any of its codes are written.
    int32_t lo32 = INT32_MAX, hi32 = INT32_MIN;
    for (uint64_t i = 0; i < n; ++i) {
        int32_t x;
        std::memcpy(&x, v + 4 * i, 4);
        lo32 = std::min(lo32, x);
        hi32 = std::max(hi32, x);
    }
    const int64_t lo = lo32, hi = hi32;
    if (!codes.empty()) {
        if (lo < base) {
            const uint64_t raise = uint64_t(base - lo);
            const uint32_t top = *std::max_element(codes.begin(), codes.end());
            // The greatest stored code decides whether all of them can be raised; a single wrapped
            // code would change a value already appended.
            if (raise > U32_SPAN || uint64_t(top) + raise > U32_SPAN) return false;
            // Lowering the base from 100 to 90 adds 10 to each code, so 0 and 5 become 10 and 15
            // and still stand for 100 and 105.
            for (uint32_t& c : codes) c += uint32_t(raise);
            base = lo;
        }
    } else {
        base = lo;
    }
    // A refusal may come after the base was lowered, but codes and base moved together, so
    // flush_codes still gives the same integers.
    if (uint64_t(hi - base) > U32_SPAN) return false;
    const int64_t b = base;
    append_made(codes, n, [v, b](size_t i) {
        int32_t x;
        std::memcpy(&x, v + 4 * i, 4);
        return uint32_t(uint64_t(int64_t(x) - b));
    });
    mark_valid(n);
    return true;
}

void ColumnAcc::flush_codes() {
    if (!codes.empty()) {
        const uint32_t* c = codes.data();
        const uint64_t b = uint64_t(base);
        // The sum is made in unsigned arithmetic, where wrapping is defined, and then taken as
        // signed: base -5 and code 7 give 2.
        append_made(ints, codes.size(), [c, b](size_t i) { return int64_t(b + uint64_t(c[i])); });
        codes.clear();
        // clear keeps the capacity, so this asks for the memory to be given back; codes are not
        // filled again once closed.
        codes.shrink_to_fit();
    }
    codes_closed = true;
}

// Stores a filler value for the null so that the value vector keeps one element per row, in step
// with validity.
void ColumnAcc::push_null() {
    switch (kind) {
        case Kind::Bool: bools.push_back(0); break;
        case Kind::Float: floats.push_back(0.0); break;
        case Kind::Str: texts.emplace_back(); break;
        default:
            // The filler goes into ints, so codes held so far must be there before it to keep the
            // row order.
            if (!codes.empty()) flush_codes();
            ints.push_back(0);
            break;
    }
    if (!has_nulls) {
        // Validity is built only at the first null: after three valid rows it gets three ones,
        // then the 0 below. This needs n without the current row, which is why n is raised last.
        validity.assign(n, 1);
        has_nulls = true;
    }
    validity.push_back(0);
    ++n;
}

ChunkValues column_acc_values(ColumnAcc acc, bool fill_validity) {
    // Has to come before the moves below, which take the validity out of acc.
    if (fill_validity) acc.full_validity();
    switch (acc.kind) {
        case Kind::Bool: return ChunkValues{ChunkValues::Bool{std::move(acc.bools), std::move(acc.validity)}};
        case Kind::Float: return ChunkValues{ChunkValues::Float{std::move(acc.floats), std::move(acc.validity)}};
        default:
            // Codes are handed on together with their base. A column without codes, an empty one
            // included, goes out as plain integers.
            if (!acc.codes.empty() && acc.ints.empty())
                return ChunkValues{ChunkValues::IntCodes{std::move(acc.codes), std::move(acc.validity), acc.base}};
            acc.flush_codes();
            return ChunkValues{ChunkValues::Int{std::move(acc.ints), std::move(acc.validity)}};
    }
}

uint64_t chunk_rows_hint(std::span<const DataPage> pages) {
    uint64_t rows = 0, bytes = 0;
    for (const DataPage& page : pages) {
        rows += page.num_values;
        bytes += page.bytes().size();
    }
    // The row counts are only what the pages announce, so they are capped at one value per bit of
    // data: a million rows over 100 bytes give 800. Long runs can hold more, which merely makes
    // the hint low.
    return std::min(rows, bytes * 8);
}

Result<std::vector<uint32_t>> decode_dict_indexes(std::span<const uint8_t> values, uint64_t present) {
    std::vector<uint32_t> idx;
    // A page of nulls alone may have no value bytes, so this return comes before the width byte is
    // required.
    if (present == 0) return idx;
    if (values.empty()) return fail(value_truncated());
    DV_TRY_VOID(reserve_within_budget(idx, present));
    // The first byte is the bit width of the indexes and the runs follow it. The runs may end
    // early, hence the count check after this.
    DV_TRY_VOID(decode_rle_hybrid(values.subspan(1), values[0], present, idx));
    if (idx.size() < present) return fail(value_truncated());
    return idx;
}

Result<void> decode_page_values(const DataPage& page, const ColumnSchema& column, const DictValues& dict,
                                ColumnAcc& acc) {
    DefLevels lv = DV_TRY(decode_def_levels(page, column.nullable));
    const std::span<const uint8_t> data = page.bytes();
    // Must precede the subtraction below, which would wrap to a huge length.
    if (lv.value_offset > data.size()) return fail(EngineError::format("page levels truncated"));
    const std::span<const uint8_t> values(data.data() + lv.value_offset, data.size() - lv.value_offset);
    const uint64_t n = page.num_values;
    uint64_t present = n;
    if (lv.levels) {
        // Nulls have no stored value, so the decoders are asked for this count and not for n: ten
        // rows with three nulls hold seven values.
        present = uint64_t(std::count(lv.levels->begin(), lv.levels->end(), 1u));
        // Without a null the levels are dropped, and a page of a nullable column takes the bulk
        // paths too.
        if (present >= n) lv.levels.reset();
    }
    const bool nulls = lv.levels.has_value();
    switch (page.encoding) {
        case 0: {
            switch (column.kind) {
                case Kind::Bool: {
                    std::vector<uint8_t> v = DV_TRY(decode_plain_bools(values, present));
                    if (!nulls) acc.append_bools(v);
                    else spread(acc, *lv.levels, present, [&](uint64_t i) { acc.append_bools({&v[i], 1}); });
                    return {};
                }
                case Kind::Float: {
                    if (!nulls && column.physical_type == PHYSICAL_DOUBLE &&
                        column.conversion.tag != ConversionTag::Decimal) {
                        // This path reads the bytes itself instead of calling a decoder, so it
                        // needs its own length check.
                        if (present > values.size() / 8) return fail(value_truncated());
                        const uint8_t* src = values.data();
                        append_made(acc.floats, present, [src](size_t i) {
                            double x;
                            // Copied by memcpy because the values can start at any offset in the
                            // page, not just a multiple of eight.
                            std::memcpy(&x, src + 8 * i, 8);
                            return x;
                        });
                        acc.mark_valid(present);
                        return {};
                    }
                    std::vector<double> v = DV_TRY(decode_column_floats(values, column, present));
                    if (!nulls) acc.append_floats(v);
                    else spread(acc, *lv.levels, present, [&](uint64_t i) { acc.append_floats({&v[i], 1}); });
                    return {};
                }
                case Kind::Str: {
                    std::vector<std::string_view> v = DV_TRY(decode_plain_texts(values, present));
                    if (!nulls) acc.append_texts(v);
                    else spread(acc, *lv.levels, present, [&](uint64_t i) { acc.append_texts({&v[i], 1}); });
                    return {};
                }
                default: {
                    // When the page is refused as codes, control falls to the next branch, which
                    // flushes and decodes it as integers; a truncated page leaves the function
                    // here with its error.
                    if (!nulls && column.physical_type == PHYSICAL_INT32 &&
                        column.conversion.tag == ConversionTag::AsStored && DV_TRY(acc.append_int32_codes(values, present)))
                        return {};
                    if (!nulls) {
                        // Decoded straight onto the end of the integers, with
                        // no page-long vector between.
                        if (!acc.codes.empty()) acc.flush_codes();
                        DV_TRY_VOID(append_plain_ints(values, column.physical_type, column.conversion.tag,
                                                      column.conversion.factor, present, acc.ints));
                        acc.mark_valid(present);
                        return {};
                    }
                    std::vector<int64_t> v = DV_TRY(decode_plain_ints(values, column.physical_type, column.conversion.tag,
                                                                      column.conversion.factor, present));
                    spread(acc, *lv.levels, present, [&](uint64_t i) { acc.append_ints({&v[i], 1}); });
                    return {};
                }
            }
        }
        case 2:
        case 8: {
            if (std::holds_alternative<DictValues::None>(dict.v))
                return fail(EngineError::format("dictionary-coded page without a dictionary"));
            std::vector<uint32_t> idx = DV_TRY(decode_dict_indexes(values, present));
            // The greatest index against the entry count.
            if (!idx.empty() && greatest_index(idx) >= dict.size()) return fail(EngineError::shape());
            return std::visit(
                [&](const auto& entries) -> Result<void> {
                    using E = std::decay_t<decltype(entries)>;
                    // Already refused above; the branch exists because the visitor must compile
                    // for each alternative.
                    if constexpr (std::is_same_v<E, DictValues::None>) {
                        return {};
                    } else {
                        using V = typename E::value_type;
                        // Here j counts present values, not rows. Integers pass through
                        // append_ints one at a time, so a page with nulls ends the code form.
                        auto one = [&](uint64_t j) {
                            const V& x = entries[idx[j]];
                            if constexpr (std::is_same_v<V, int64_t>) acc.append_ints({&x, 1});
                            else if constexpr (std::is_same_v<V, double>) acc.append_floats({&x, 1});
                            else acc.append_texts({&x, 1});
                        };
                        if (nulls) {
                            spread(acc, *lv.levels, present, one);
                        } else if constexpr (std::is_same_v<V, int64_t>) {
                            acc.gather_ints(entries, idx);
                        } else if constexpr (std::is_same_v<V, double>) {
                            acc.gather_floats(entries, idx);
                        } else {
                            acc.gather_texts(entries, idx);
                        }
                        return {};
                    }
                },
                dict.v);
        }
        case 3: {
            // Other kinds leave the switch and get the unsupported-encoding error at the end.
            if (column.kind != Kind::Bool) break;
            // A four-byte length, then that many bytes of runs: the runs are
            // read within it, so a damaged run cannot borrow later bytes.
            if (values.size() <= 3) return fail(value_truncated());
            uint32_t runs_len;
            std::memcpy(&runs_len, values.data(), 4);
            // The four length bytes are known to be there by now, so the subtraction cannot wrap.
            if (runs_len > values.size() - 4) return fail(value_truncated());
            std::vector<uint32_t> bits;
            DV_TRY_VOID(reserve_within_budget(bits, present));
            DV_TRY_VOID(decode_rle_hybrid(values.subspan(4, runs_len), 1, present, bits));
            if (bits.size() < present) return fail(value_truncated());
            std::vector<uint8_t> v(present);
            for (uint64_t i = 0; i < present; ++i) v[i] = bits[i] == 1;
            if (!nulls) acc.append_bools(v);
            else spread(acc, *lv.levels, present, [&](uint64_t i) { acc.append_bools({&v[i], 1}); });
            return {};
        }
        default: break;
    }
    return fail(EngineError::format("value encoding " + std::to_string(int32_t(page.encoding)) + " is not supported"));
}

}  // namespace dravik
