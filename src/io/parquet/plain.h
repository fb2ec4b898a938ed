// PLAIN value decoders: the values of one page (after its levels), densely,
// without gaps for nulls. Text values are views into the decoded bytes, which
// must outlive them. Bytes after the n-th value are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/meta.h"

namespace dravik {

Result<std::vector<int64_t>> decode_plain_ints(std::span<const uint8_t> bytes, int32_t physical_type,
                                               ConversionTag conversion, int64_t factor, uint64_t n);
// The same n values appended to `out`, written once into its new room (after
// a failure `out` holds them in part).
Result<void> append_plain_ints(std::span<const uint8_t> bytes, int32_t physical_type, ConversionTag conversion,
                               int64_t factor, uint64_t n, std::vector<int64_t>& out);
Result<std::vector<double>> decode_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type, uint64_t n);
// The nearest double to unscaled * 10^-scale.
double decimal_to_double(int64_t unscaled, int32_t scale);
// The values of a Float column: FLOAT widened, DOUBLE as stored, decimals
// over INT32 or INT64 scaled.
Result<std::vector<double>> decode_column_floats(std::span<const uint8_t> bytes, const ColumnSchema& column, uint64_t n);
Result<std::vector<std::string_view>> decode_plain_texts(std::span<const uint8_t> bytes, uint64_t n);

// The PLAIN texts of one page read a run at a time, each view written
// straight to where it is kept: made for a page of `n` values (at least four
// bytes each), then next() gives the following ones in order, with the same
// checks and errors as decode_plain_texts.
class PlainTexts {
public:
    static Result<PlainTexts> open(std::span<const uint8_t> bytes, uint64_t n);
    // The next m views into out[0..m).
    Result<void> next(uint64_t m, std::string_view* out);
    // The bytes of the values handed out so far that are too long to live
    // in a view (longer than VIEW_INLINE), as views_block_sized counts them.
    uint64_t long_bytes() const { return long_bytes_; }

private:
    PlainTexts(std::span<const uint8_t> bytes, bool ascii) : bytes_(bytes), ascii_(ascii) {}
    std::span<const uint8_t> bytes_;
    uint64_t pos_ = 0;
    uint64_t long_bytes_ = 0;
    bool ascii_ = false;
};
// Booleans packed one bit each, least significant bit first, as bytes 0 or 1.
Result<std::vector<uint8_t>> decode_plain_bools(std::span<const uint8_t> bytes, uint64_t n);

}  // namespace dravik
