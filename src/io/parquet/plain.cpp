// Straight loops over the value bytes. Scaled integers (timestamps and times
// in milliseconds or microseconds) are multiplied with an overflow check, so
// a value outside the nanosecond range is refused rather than wrapped.
#include "io/parquet/plain.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "blocks/layout.h"
#include "blocks/utf8.h"
#include "io/parquet/accum.h"

namespace dravik {

namespace {

EngineError value_truncated() { return EngineError::format("value data truncated"); }

// n little-endian words of one width, widened to 64 bits onto the end of `out`.
template <class Word>
void append_words(const uint8_t* p, uint64_t n, std::vector<int64_t>& out) {
    append_made(out, n, [p](size_t i) {
        Word w;
        // Copied through memcpy because the values start at whatever offset the page gives them,
        // which need not be aligned for Word.
        std::memcpy(&w, p + sizeof(Word) * i, sizeof(Word));
        // The signedness of Word decides the widening: four bytes FF become -1 through int32_t and
        // 4294967295 through uint32_t.
        return int64_t(w);
    });
}

}  // namespace

Result<void> append_plain_ints(std::span<const uint8_t> bytes, int32_t physical_type, ConversionTag conversion,
                               int64_t factor, uint64_t n, std::vector<int64_t>& out) {
    // Every physical type other than INT32 is read here as eight-byte words, so the caller must
    // pass only integer types.
    const uint64_t width = physical_type == PHYSICAL_INT32 ? 4 : 8;
    // Dividing the size keeps a huge n from wrapping a product, and the test comes before `out`
    // grows. Ten bytes of INT32 hold two values; n = 3 is refused.
    if (n > bytes.size() / width) return fail(value_truncated());
    const uint8_t* p = bytes.data();
    // Values already in `out` may have been scaled by an earlier call, so the loop below starts at
    // the first one added here.
    const size_t at = out.size();
    if (physical_type != PHYSICAL_INT32) append_words<int64_t>(p, n, out);
    else if (conversion == ConversionTag::Unsigned32) append_words<uint32_t>(p, n, out);
    else append_words<int32_t>(p, n, out);
    // With a factor of 1000000, 9223372036854 still fits 64 bits while 9223372036855 overflows and
    // fails the call.
    if (conversion == ConversionTag::Scale && factor != 1) {
        for (size_t i = at; i < out.size(); ++i)
            if (__builtin_mul_overflow(out[i], factor, &out[i])) [[unlikely]]
                return fail(EngineError::format("value out of the nanosecond range"));
    }
    return {};
}

Result<std::vector<int64_t>> decode_plain_ints(std::span<const uint8_t> bytes, int32_t physical_type,
                                               ConversionTag conversion, int64_t factor, uint64_t n) {
    std::vector<int64_t> out;
    DV_TRY_VOID(append_plain_ints(bytes, physical_type, conversion, factor, n, out));
    return out;
}

Result<std::vector<double>> decode_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type, uint64_t n) {
    if (physical_type == PHYSICAL_FLOAT) {
        if (n > bytes.size() / 4) return fail(value_truncated());
        std::vector<double> out(n);
        for (uint64_t i = 0; i < n; ++i) {
            float f;
            std::memcpy(&f, bytes.data() + 4 * i, 4);
            out[i] = double(f);
        }
        return out;
    }
    // Any type but FLOAT is taken as eight-byte doubles.
    if (n > bytes.size() / 8) return fail(value_truncated());
    std::vector<double> out(n);
    // With n = 0 either pointer may be null, which memcpy does not allow even for a length of
    // zero.
    if (n) std::memcpy(out.data(), bytes.data(), 8 * n);
    return out;
}

namespace {

// 1e22 is the last power of ten a double holds exactly, which is what limits the division in
// decimal_to_double to scales up to 22.
constexpr double EXACT_POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The decimal text "{unscaled}e{-scale}" read back with correct rounding.
[[gnu::noinline]] double decimal_from_text(int64_t unscaled, int32_t scale) {
    char buf[48];
    char* end = std::to_chars(buf, buf + 24, unscaled).ptr;
    *end++ = 'e';
    // The scale is widened before it is negated, as the lowest int32_t has no positive
    // counterpart. At most 20 characters, the 'e', 11 more and the closing zero fit the buffer.
    end = std::to_chars(end, buf + sizeof buf - 1, -int64_t(scale)).ptr;
    *end = 0;
    double v = 0;
    const auto r = std::from_chars(buf, end, v);
    // from_chars leaves v untouched when out of range, so strtod, which needs the closing zero,
    // supplies the result.
    if (r.ec == std::errc::result_out_of_range) return std::strtod(buf, nullptr);  // infinity, zero or subnormal
    return v;
}

}  // namespace

double decimal_to_double(int64_t unscaled, int32_t scale) {
    // Both operands exact, so the one division rounds correctly.
    constexpr int64_t EXACT = int64_t(1) << 53;
    // 12345 at scale 2 is 12345 / 100 = 123.45. A negative scale goes through text: 5 at scale -3
    // is read from "5e3".
    if (unscaled >= -EXACT && unscaled <= EXACT && scale >= 0 && scale <= 22)
        return double(unscaled) / EXACT_POW10[scale];
    return decimal_from_text(unscaled, scale);
}

Result<std::vector<double>> decode_column_floats(std::span<const uint8_t> bytes, const ColumnSchema& column,
                                                 uint64_t n) {
    if (column.conversion.tag != ConversionTag::Decimal) return decode_plain_floats(bytes, column.physical_type, n);
    // AsStored with factor 1 yields the unscaled integers; the scale is applied once, below.
    std::vector<int64_t> unscaled = DV_TRY(decode_plain_ints(bytes, column.physical_type, ConversionTag::AsStored, 1, n));
    std::vector<double> out(n);
    const int32_t scale = column.conversion.scale;
    for (uint64_t i = 0; i < n; ++i) out[i] = decimal_to_double(unscaled[i], scale);
    return out;
}

Result<PlainTexts> PlainTexts::open(std::span<const uint8_t> bytes, uint64_t n) {
    // Every text takes at least its four-byte length.
    if (n > bytes.size() / 4) return fail(EngineError::format("text data truncated"));
    // Pages of ASCII text whose lengths are all below 128 have no byte with
    // its top bit set, length words included: one pass then stands for the
    // check of every value.
    return PlainTexts(bytes, ascii_only(bytes.data(), bytes.size()));
}

// Position and byte count are worked on in locals and stored only at the end, so a failed call
// leaves the reader where it was, though `out` may be partly written.
Result<void> PlainTexts::next(uint64_t m, std::string_view* out) {
    const uint8_t* p = bytes_.data();
    const uint64_t len = bytes_.size();
    uint64_t pos = pos_;
    uint64_t long_bytes = long_bytes_;
    for (uint64_t i = 0; i < m; ++i) {
        // pos never passes len, since each advance is tested first, so the subtraction cannot
        // wrap.
        if (len - pos < 4) return fail(EngineError::format("text data truncated"));
        uint32_t l;
        std::memcpy(&l, p + pos, 4);
        pos += 4;
        if (len - pos < l) return fail(EngineError::format("text data truncated"));
        // A 200-byte ASCII text has C8 in its length word, so its page fails the single pass and
        // each value is checked here.
        if (!ascii_ && !utf8_valid(p + pos, l))
            return fail(EngineError::format("text value is not valid utf-8"));
        out[i] = std::string_view(reinterpret_cast<const char*>(p + pos), l);
        long_bytes += l > VIEW_INLINE ? l : 0;
        pos += l;
    }
    pos_ = pos;
    long_bytes_ = long_bytes;
    return {};
}

Result<std::vector<std::string_view>> decode_plain_texts(std::span<const uint8_t> bytes, uint64_t n) {
    // open() bounds n by the page's size before the vector of n views is allocated.
    PlainTexts texts = DV_TRY(PlainTexts::open(bytes, n));
    std::vector<std::string_view> out(n);
    DV_TRY_VOID(texts.next(n, out.data()));
    return out;
}

Result<std::vector<uint8_t>> decode_plain_bools(std::span<const uint8_t> bytes, uint64_t n) {
    if (n > uint64_t(bytes.size()) * 8) return fail(EngineError::format("bit-packed data truncated"));
    std::vector<uint8_t> out(n);
    // Value 10 is bit 2 of byte 1; a first byte of 05 gives 1, 0, 1 and then five zeros.
    for (uint64_t i = 0; i < n; ++i) out[i] = (bytes[i >> 3] >> (i & 7)) & 1;
    return out;
}

}  // namespace dravik
