// Column-wise parsing of CSV records. A batch of up to BLOCK_LANES records is
// split with 64-byte masks of the structural bytes (delimiter, line feed,
// double quote); the quoted stretches come from the prefix-xor of the quote
// bits, and every quote is checked to open or close a field exactly where the
// record parser would. The batch's selected fields are then converted column
// by column, each column in a loop of its own kind, and appended to the
// builders in bulk.
//
// Anything the masks cannot settle alone (a quote inside an unquoted field, a
// line ending inside quotes, a wrong field count, a value its kind refuses, a
// delimiter that is itself structural) declines the whole range: the caller
// parses it again with the record parser, which gives the same answer or
// reports the error with its line.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "encode/encode.h"
#include "io/csv/csv.h"
#include "runtime/host.h"
#include "temporal/temporal.h"

namespace dravik {

// The structural bytes of a 64-byte stride: bit i for byte i. (Outside the
// file's own namespace: the tokenizer, a member template, keeps them.)
struct StrideBits {
    uint64_t quote, lf, dl;
    uint64_t high;  // nonzero when some byte is 0x80 or above
};

namespace {

constexpr uint32_t FIELD_ESCAPED = uint32_t(1) << 31;
// A batch's fields of one column are words (start, then length above it),
// BLOCK_LANES of them and a cache line more: without the line every column's
// row r fell in the same cache set, so a row's stores evicted each other.
constexpr uint64_t FIELD_STRIDE = BLOCK_LANES + 8;

inline uint32_t field_start(uint64_t f) { return uint32_t(f); }
inline uint32_t field_length(uint64_t f) { return uint32_t(f >> 32); }

inline uint64_t byte_mask(const __m128i* p, __m128i v) {
    return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), v)))) |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), v)))) << 16 |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), v)))) << 32 |
           uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), v)))) << 48;
}

inline bool any_high_byte(const __m128i* p) {
    __m128i o = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    return _mm_movemask_epi8(o) != 0;
}

// The bits of `count` whole strides from s, the baseline and the AVX2 copy.
// Nonzero when some byte of them is a carriage return: only then can a line
// end need one dropped.
uint64_t stride_bits_base(const uint8_t* s, uint64_t count, uint8_t delim, StrideBits* out) {
    const __m128i qv = _mm_set1_epi8('"'), nv = _mm_set1_epi8('\n'), dv = _mm_set1_epi8(char(delim));
    const __m128i rv = _mm_set1_epi8('\r');
    __m128i cr = _mm_setzero_si128();
    for (uint64_t i = 0; i < count; ++i) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s + 64 * i);
        out[i] = {byte_mask(p, qv), byte_mask(p, nv), byte_mask(p, dv), uint64_t(any_high_byte(p))};
        cr = _mm_or_si128(cr, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p), rv),
                                                        _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), rv)),
                                           _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), rv),
                                                        _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), rv))));
    }
    return uint64_t(uint32_t(_mm_movemask_epi8(cr)));
}

// Bit i of the 64 bytes a, b: byte i equals v's.
[[gnu::target("avx2")]] inline uint64_t equal_bits(__m256i a, __m256i b, __m256i v) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, v)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, v)))) << 32;
}

[[gnu::target("avx2")]] uint64_t stride_bits_avx2(const uint8_t* s, uint64_t count, uint8_t delim,
                                                  StrideBits* out) {
    const __m256i qv = _mm256_set1_epi8('"'), nv = _mm256_set1_epi8('\n'), dv = _mm256_set1_epi8(char(delim));
    const __m256i rv = _mm256_set1_epi8('\r');
    __m256i cr = _mm256_setzero_si256();
    for (uint64_t i = 0; i < count; ++i) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64 * i + 32));
        out[i] = {equal_bits(a, b, qv), equal_bits(a, b, nv), equal_bits(a, b, dv),
                  uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_or_si256(a, b))))};
        cr = _mm256_or_si256(cr, _mm256_or_si256(_mm256_cmpeq_epi8(a, rv), _mm256_cmpeq_epi8(b, rv)));
    }
    return uint64_t(!_mm256_testz_si256(cr, cr));
}

using StrideBitsFn = uint64_t (*)(const uint8_t*, uint64_t, uint8_t, StrideBits*);
constexpr StrideBitsFn STRIDE_BITS[ISA_COUNT] = {&stride_bits_base, &stride_bits_avx2};
// Strides whose bits are found in one call.
constexpr uint64_t STRIDE_RUN = 16;

// Bit i set when an odd number of bits at or below i are set.
inline uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

constexpr double SHORT_POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digits with an optional point and sign, at most 2^53 as an integer and at
// most 22 digits after the point: both the digits and the power of ten are
// exact doubles, so one division rounds correctly. Every other form goes to
// csv_parse_float.
inline bool short_decimal(const char* p, uint64_t n, double& out) {
    uint64_t i = 0;
    const bool neg = p[0] == '-';
    i = (p[0] == '-' || p[0] == '+');
    uint64_t m = 0, digits = 0;
    for (; i < n; ++i) {
        const uint32_t d = uint32_t(uint8_t(p[i])) - '0';
        if (d > 9) break;
        m = m * 10 + d;
        ++digits;
    }
    uint64_t frac = 0;
    if (i < n && p[i] == '.') {
        for (++i; i < n; ++i) {
            const uint32_t d = uint32_t(uint8_t(p[i])) - '0';
            if (d > 9) break;
            m = m * 10 + d;
            ++frac;
        }
        digits += frac;
    }
    if (i != n || digits == 0 || digits > 19 || frac > 22 || m > (uint64_t(1) << 53)) return false;
    const double v = double(m) / SHORT_POW10[frac];
    out = neg ? -v : v;
    return true;
}

// Signed decimal integers of at most 18 digits cannot overflow; longer ones
// (leading zeros, the ends of the range) go to csv_parse_int.
inline bool short_int(const char* p, uint64_t n, int64_t& out) {
    const bool neg = p[0] == '-';
    const uint64_t i0 = (p[0] == '-' || p[0] == '+');
    if (n - i0 > 18 || n == i0) {
        auto v = csv_parse_int(std::string_view(p, n));
        if (!v) return false;
        out = *v;
        return true;
    }
    uint64_t v = 0;
    for (uint64_t i = i0; i < n; ++i) {
        const uint32_t d = uint32_t(uint8_t(p[i])) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    out = neg ? -int64_t(v) : int64_t(v);
    return true;
}

// Up to 8 digits read as one word: with at least 8 bytes readable from p, a
// field of 1 to 8 ASCII digits is checked and converted without a loop over
// its bytes. False for anything else.
inline bool digits8(const char* p, uint64_t n, uint64_t& out) {
    if (n - 1 >= 8) return false;
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t keep = n == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * n)) - 1;
    // Every kept byte is 0x30..0x39: its high nibble is 3, and adding 6 to
    // it leaves the high nibble 3 (a carry out of a byte only comes from a
    // byte whose high nibble already fails).
    const uint64_t hi = x & 0xF0F0F0F0F0F0F0F0ull & keep;
    const uint64_t up = (x + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull & keep;
    const uint64_t want = 0x3030303030303030ull & keep;
    if ((hi ^ want) | (up ^ want)) return false;
    // The digits with the first in the top kept byte: leading zero digits
    // fill the low bytes, then three steps pair digits into 2, 4, 8.
    x = (x & 0x0F0F0F0F0F0F0F0Full & keep) << (8 * (8 - n));
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
    out = x;
    return true;
}

// short_int with the word read when the field's bytes are followed by enough
// readable ones (end: one past the last readable byte).
inline bool int_field(const char* p, uint64_t n, const char* end, int64_t& out) {
    const uint64_t sign = p[0] == '-' || p[0] == '+';
    uint64_t v;
    if (end - (p + sign) >= 8 && digits8(p + sign, n - sign, v)) {
        out = p[0] == '-' ? -int64_t(v) : int64_t(v);
        return true;
    }
    return short_int(p, n, out);
}

constexpr uint64_t POW10_U64[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// short_decimal for texts of at most 8 digits before and 8 after the point,
// each side read as one word when enough readable bytes follow (end: one past
// the last readable byte); the same value, or false to go the general way.
inline bool decimal_words(const char* p, uint64_t n, const char* end, double& out) {
    const uint64_t sign = p[0] == '-' || p[0] == '+';
    const char* q = p + sign;
    const uint64_t k = n - sign;
    if (k == 0 || end - q < 17) return false;
    uint64_t x;
    std::memcpy(&x, q, 8);
    // The first byte that is a point: a zero byte of x ^ '.'.
    const uint64_t t = x ^ 0x2E2E2E2E2E2E2E2Eull;
    const uint64_t z = (t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull;
    uint64_t a = z ? uint64_t(__builtin_ctzll(z)) / 8 : 8;  // digits before the point
    if (a >= k) a = k;                                     // no point in the text
    else if (a == 8 && q[8] != '.') return false;          // more than 8 digits before it
    const uint64_t f = a < k ? k - a - 1 : 0;              // digits after it
    if (f > 8 || a + f == 0) return false;
    uint64_t ip = 0, fp = 0;
    if (a && !digits8(q, a, ip)) return false;
    if (f && !digits8(q + a + 1, f, fp)) return false;
    const uint64_t m = ip * POW10_U64[f] + fp;
    if (m > (uint64_t(1) << 53)) return false;
    const double v = double(m) / SHORT_POW10[f];
    out = p[0] == '-' ? -v : v;
    return true;
}

}  // namespace

CsvColumnParser::CsvColumnParser(uint8_t delimiter, const Schema& schema, std::span<const uint64_t> selected,
                                 std::span<const uint64_t> column_map)
    : delimiter_(delimiter), columns_(schema.size()) {
    for (uint64_t s : selected) {
        auto b = csv_builder_new(schema.entries[s].kind);
        if (!b) {
            usable_ = false;
            return;
        }
        builders_.push_back(std::move(*b));
    }
    // The structural bytes must be three distinct bytes, and the delimiter no
    // byte the line rules give a meaning of its own.
    usable_ = delimiter != '"' && delimiter != '\n' && delimiter != '\r' && !selected.empty() &&
              selected.size() < CSV_HOLD_MIN_COLUMNS && columns_ < UINT32_MAX;
    if (!usable_) return;
    // Written before they are read: no need to clear them for every morsel.
    // One stride more takes the fields of the positions not selected, so the
    // tokenizer stores every field without asking whether it is wanted.
    fields_ = std::make_unique_for_overwrite<uint64_t[]>((builders_.size() + 1) * FIELD_STRIDE);
    field_rows_.resize(columns_);
    for (uint64_t k = 0; k < columns_; ++k)
        field_rows_[k] =
            fields_.get() + (column_map[k] == CSV_NOT_SELECTED ? builders_.size() : column_map[k]) * FIELD_STRIDE;
}

template <uint64_t C, bool CR>
CsvColumnParser::Step CsvColumnParser::tokenize_as(const uint8_t* d, uint64_t n, bool complete, uint64_t& pos,
                                                   uint64_t& rows_out) {
    rows_out = 0;
    // The row count lives in a register: through the reference every field's
    // store could alias it and reload it.
    uint64_t rows = 0;
    const uint8_t delim = delimiter_;
    uint64_t* const* field_rows = field_rows_.data();
    const uint64_t columns = C ? C : columns_;
    uint64_t s = pos, ls = pos, k = 0;
    // One past the last quote found so far: a field starting at or after it
    // cannot start with one, so its first byte need not be read.
    uint64_t quote_end = 0;
    bool inq = false;
    alignas(32) uint8_t tail[64];
    // The bits of the strides from run_at on, found STRIDE_RUN at a time.
    const StrideBitsFn stride_bits = STRIDE_BITS[uint8_t(active_isa())];
    StrideBits run[STRIDE_RUN];
    uint64_t run_at = pos, run_len = 0;

    // One field [fs, fe) of the current record, as field k.
    auto emit = [&](uint64_t fs, uint64_t fe) -> bool {
        if (k >= columns) [[unlikely]]
            return false;
        uint64_t len = fe - fs;
        uint32_t flag = 0;
        if (fs < quote_end) [[unlikely]] {
            if (len && d[fs] == '"') {
                ++fs, len -= 2;
                if (len && std::memchr(d + fs, '"', len)) flag = FIELD_ESCAPED;
            }
        }
        field_rows[k][rows] = fs | uint64_t(uint32_t(len) | flag) << 32;
        return true;
    };

    // Where a line's last field ends before its line feed at q: one carriage
    // return before it is dropped. Without CR no byte read so far is one.
    auto line_end = [&](uint64_t q) {
        if constexpr (CR) return q > ls && d[q - 1] == '\r' ? q - 1 : q;
        return q;
    };
    // Past the record whose line feed is at q; true when the batch is full.
    auto next_record = [&](uint64_t q) {
        k = 0;
        s = ls = q + 1;
        return ++rows == BLOCK_LANES;
    };

    for (uint64_t b = pos; b < n; b += 64) {
        const uint64_t avail = n - b;
        uint64_t live = ~uint64_t(0);
        if (b - run_at >= 64 * run_len) {
            run_at = b;
            run_len = std::min(STRIDE_RUN, avail / 64);
            uint64_t cr;
            if (run_len) {
                cr = stride_bits(d + b, run_len, delim, run);
            } else {
                std::memset(tail, 0, 64);
                std::memcpy(tail, d + b, avail);
                cr = stride_bits(tail, 1, delim, run);
                run_len = 1;
                live = (uint64_t(1) << avail) - 1;
            }
            // Every byte up to the batch's last line feed lies in a run
            // looked at here, so a tokenizer without CR sees none of them.
            if (!CR && cr) return Step::Carriage;
        }
        const StrideBits& bits = run[(b - run_at) / 64];
        const uint64_t quote = bits.quote & live;
        if (quote) quote_end = b + 64 - uint64_t(__builtin_clzll(quote));
        const uint64_t lf = bits.lf & live;
        const uint64_t dl = bits.dl & live;
        if (bits.high) ascii_ = false;
        uint64_t structural = dl | lf;
        if (!(quote | uint64_t(inq)) && s >= quote_end) [[likely]] {
            // No quote in the stride, and the field under way began after
            // the last one: every structural byte ends a plain field. Only
            // a record's last field asks which byte ended it, and it must be
            // the lowest line feed not yet taken; one left over at the end
            // ended a record short of its fields.
            uint64_t feeds = lf;
            // With a tokenizer made for the record width, this loop only
            // finishes the record under way: whole records follow in code
            // of their width, with no field count to keep and test.
            while (structural && (C == 0 || k != 0)) {
                const uint64_t q = b + uint64_t(__builtin_ctzll(structural));
                structural &= structural - 1;
                if (k + 1 != columns) [[likely]] {
                    field_rows[k][rows] = s | (q - s) << 32;
                    ++k;
                    s = q + 1;
                    continue;
                }
                if (feeds == 0 || b + uint64_t(__builtin_ctzll(feeds)) != q) return Step::Decline;
                feeds &= feeds - 1;
                field_rows[k][rows] = s | (line_end(q) - s) << 32;
                if (next_record(q)) {
                    pos = s;
                    rows_out = rows;
                    return Step::Batch;
                }
            }
            if (C != 0 && k == 0) {
                // The next structural byte at q, going on into the next
                // strides of the run while they are whole and quote-free:
                // 1, or 0 when the stride at b is used up and the next is
                // not such, or -1 when a line feed was left over (a record
                // short of its fields).
                auto next = [&](uint64_t& q) -> int {
                    while (!structural) {
                        if (feeds) return -1;
                        const uint64_t t = (b - run_at) / 64 + 1;
                        if (live != ~uint64_t(0) || t >= run_len || run[t].quote) return 0;
                        b += 64;
                        if (run[t].high) ascii_ = false;
                        feeds = run[t].lf;
                        structural = run[t].dl | run[t].lf;
                    }
                    q = b + uint64_t(__builtin_ctzll(structural));
                    structural &= structural - 1;
                    return 1;
                };
                int r = 1;
                for (;;) {
                    uint64_t q = 0;
#pragma GCC unroll 16
                    for (uint64_t j = 0; j + 1 < columns; ++j) {
                        r = next(q);
                        if (r <= 0) [[unlikely]] {
                            k = j;
                            break;
                        }
                        field_rows[j][rows] = s | (q - s) << 32;
                        s = q + 1;
                    }
                    if (r <= 0) break;
                    r = next(q);
                    if (r <= 0) [[unlikely]] {
                        k = columns - 1;
                        break;
                    }
                    if (feeds == 0 || b + uint64_t(__builtin_ctzll(feeds)) != q) return Step::Decline;
                    feeds &= feeds - 1;
                    field_rows[columns - 1][rows] = s | (line_end(q) - s) << 32;
                    if (next_record(q)) {
                        pos = s;
                        rows_out = rows;
                        return Step::Batch;
                    }
                }
            }
            // A line feed left over ended a record short of its fields.
            if (feeds) return Step::Decline;
            continue;
        }
        if (quote | uint64_t(inq)) [[unlikely]] {
            const uint64_t inside = prefix_xor(quote) ^ (inq ? ~uint64_t(0) : 0);
            if (lf & inside) return Step::Decline;
            inq = (inside >> 63) & 1;
            // An opening quote starts a field (the line's start, a delimiter
            // outside quotes, or the second quote of a doubled pair); a
            // closing one ends it, or is the first quote of a pair.
            for (uint64_t o = quote & inside; o; o &= o - 1) {
                const uint64_t q = b + uint64_t(__builtin_ctzll(o));
                if (q != 0 && d[q - 1] != delim && d[q - 1] != '\n' && d[q - 1] != '"') return Step::Decline;
            }
            for (uint64_t c = quote & ~inside; c; c &= c - 1) {
                const uint64_t q = b + uint64_t(__builtin_ctzll(c)) + 1;
                if (q == n) continue;
                const uint8_t x = d[q];
                if (x == '"' || x == delim || x == '\n') continue;
                if (x == '\r' && (q + 1 == n || d[q + 1] == '\n')) continue;
                return Step::Decline;
            }
            structural &= ~inside;
        }
        while (structural) {
            const uint64_t q = b + uint64_t(__builtin_ctzll(structural));
            structural &= structural - 1;
            if ((lf >> (q - b)) & 1) {
                if (!emit(s, line_end(q))) return Step::Decline;
                if (++k != columns) return Step::Decline;
                if (next_record(q)) {
                    pos = s;
                    rows_out = rows;
                    return Step::Batch;
                }
            } else {
                // A delimiter after the last field: a record too long.
                if (!emit(s, q) || ++k == columns) return Step::Decline;
                s = q + 1;
            }
        }
    }
    if (!complete) {
        // The bytes from the line not ended here wait for more input.
        if (!rows) return Step::More;
        pos = ls;
        rows_out = rows;
        return Step::Batch;
    }
    if (ls < n) {
        // The last line, without a line feed.
        if (inq) return Step::Decline;
        if (!emit(s, line_end(n))) return Step::Decline;
        if (++k != columns) return Step::Decline;
        ++rows;
    }
    pos = n;
    rows_out = rows;
    return rows ? Step::Batch : Step::More;
}

CsvColumnParser::Step CsvColumnParser::tokenize(const uint8_t* d, uint64_t n, bool complete, uint64_t& pos,
                                                uint64_t& rows) {
    using Fn = Step (CsvColumnParser::*)(const uint8_t*, uint64_t, bool, uint64_t&, uint64_t&);
    using Widths = std::array<Fn, UNROLLED_COLUMNS + 2>;
    // By width, then the any-width one last.
    static constexpr auto widths = []<bool CR, uint64_t... C>(std::integer_sequence<uint64_t, C...>) {
        return Widths{&CsvColumnParser::tokenize_as<(C >= 2 ? C : 0), CR>..., &CsvColumnParser::tokenize_as<0, CR>};
    };
    static constexpr std::array<Widths, 2> by_width = {
        widths.template operator()<false>(std::make_integer_sequence<uint64_t, UNROLLED_COLUMNS + 1>()),
        widths.template operator()<true>(std::make_integer_sequence<uint64_t, UNROLLED_COLUMNS + 1>())};
    const Fn f = by_width[carriage_][std::min<uint64_t>(columns_, UNROLLED_COLUMNS + 1)];
    return (this->*f)(d, n, complete, pos, rows);
}

namespace {

// The kinds' conversions over one column of a batch: texts and lengths in,
// values out in bulk.

template <class V>
struct Lane {
    V values[BLOCK_LANES];
    uint8_t valid[BLOCK_LANES];
};

// Groups of four fields at a time: a group whose four fields are each 1 to 8
// ASCII digits, each with 8 bytes readable from its start (n: the batch's
// readable bytes), is converted in vector lanes into out, and its flag in
// done is set; any other group's flag is cleared, for the field-by-field way
// (signs, longer texts, faults and their exact refusals). The rows covered,
// a multiple of four.
[[gnu::target("avx2")]] uint64_t digit_groups_avx2(const uint8_t* d, uint64_t n, const uint64_t* fields,
                                                   uint64_t rows, int64_t* out, uint8_t* done) {
    if (n < 8) return 0;
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF), seven = _mm256_set1_epi64x(~int64_t(7));
    const __m256i one = _mm256_set1_epi64x(1), last = _mm256_set1_epi64x(int64_t(n - 8));
    const __m256i zero_char = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9);
    const __m256i tens = _mm256_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10,
                                          1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1);
    const __m256i hundreds = _mm256_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1);
    const __m256i ten_thousand = _mm256_set1_epi64x(10000), eight = _mm256_set1_epi64x(8);
    const uint64_t groups = rows / 4;
    for (uint64_t g = 0; g < groups; ++g) {
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fields + 4 * g));
        const __m256i len = _mm256_srli_epi64(f, 32), start = _mm256_and_si256(f, low32);
        // Length 1 to 8 (an escaped field's flag makes it longer), start at
        // most n - 8.
        const __m256i bad = _mm256_or_si256(_mm256_and_si256(_mm256_sub_epi64(len, one), seven),
                                            _mm256_cmpgt_epi64(start, last));
        if (!_mm256_testz_si256(bad, bad)) {
            done[g] = 0;
            continue;
        }
        // Four plain loads: cheaper than a gather instruction here.
        int64_t w[4];
        for (int k = 0; k < 4; ++k) std::memcpy(&w[k], d + field_start(fields[4 * g + k]), 8);
        __m256i x = _mm256_setr_epi64x(w[0], w[1], w[2], w[3]);
        // Digits as 0 to 9 with the field's first digit in the top kept
        // byte; the bytes past the field shift out and zeros (leading zero
        // digits) shift in.
        x = _mm256_sllv_epi64(_mm256_sub_epi8(x, zero_char), _mm256_slli_epi64(_mm256_sub_epi64(eight, len), 3));
        if (uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x, nine), nine))) != 0xFFFFFFFFu) {
            done[g] = 0;
            continue;
        }
        // Pairs of digits, then fours, then the two fours of each field.
        const __m256i quads = _mm256_madd_epi16(_mm256_maddubs_epi16(x, tens), hundreds);
        const __m256i v = _mm256_add_epi64(_mm256_mul_epu32(quads, ten_thousand), _mm256_srli_epi64(quads, 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), v);
        done[g] = 1;
    }
    return 4 * groups;
}

// Every byte of the low half `first`, of the high half `second`.
[[gnu::target("avx2")]] inline __m256i halves(int first, int second) {
    return _mm256_set_m128i(_mm_set1_epi8(char(second)), _mm_set1_epi8(char(first)));
}

// Two fields of at most 16 bytes each, with 16 readable from their starts,
// one in each half of the vector: digits with at most one point and at least
// one digit, read as the integers of their digits (in the low word of each
// half) and the counts of digits after the point. False when either is of
// another form (signs, exponents, longer texts), left to decimal_words and
// short_decimal.
[[gnu::target("avx2"), gnu::always_inline]] inline bool decimal16_pair(const uint8_t* p0, uint32_t len0,
                                                                       const uint8_t* p1, uint32_t len1, __m256i& m,
                                                                       uint32_t* frac) {
    const __m256i idx = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                         8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
    const __m256i in = _mm256_cmpgt_epi8(halves(int(len0), int(len1)), idx);
    const __m256i point = _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('.')), in);
    const __m256i dg = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_max_epu8(dg, _mm256_set1_epi8(9)), _mm256_set1_epi8(9));
    if (_mm256_movemask_epi8(_mm256_andnot_si256(_mm256_or_si256(digit, point), in))) return false;
    const uint32_t pm = uint32_t(_mm256_movemask_epi8(point));
    const uint32_t pm0 = pm & 0xFFFF, pm1 = pm >> 16;
    if ((pm0 & (pm0 - 1)) | (pm1 & (pm1 - 1))) return false;
    const uint32_t pos0 = pm0 ? uint32_t(__builtin_ctz(pm0)) : len0, pos1 = pm1 ? uint32_t(__builtin_ctz(pm1)) : len1;
    const uint32_t digits0 = len0 - (pm0 != 0), digits1 = len1 - (pm1 != 0);
    if (digits0 == 0 || digits1 == 0) return false;
    // The digits right-aligned in each half, zeros shifted in before them:
    // out byte j takes digit t = j - (16 - digits), one byte further on from
    // the point on; a negative t selects a zero.
    const __m256i t = _mm256_add_epi8(idx, halves(int(digits0) - 16, int(digits1) - 16));
    const __m256i src = _mm256_sub_epi8(t, _mm256_cmpgt_epi8(t, halves(int(pos0) - 1, int(pos1) - 1)));
    const __m256i v = _mm256_shuffle_epi8(dg, src);
    // Pairs, fours, eights: two words of eight digits in each half, then
    // the first times 10^8 plus the second.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x010A));
    const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
    const __m256i eights = _mm256_madd_epi16(_mm256_packus_epi32(fours, fours), _mm256_set1_epi32(0x00012710));
    m = _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)), _mm256_srli_epi64(eights, 32));
    frac[0] = pm0 ? len0 - 1 - pos0 : 0;
    frac[1] = pm1 ? len1 - 1 - pos1 : 0;
    return true;
}

// Groups of four fields for the Float loop, two at a time through
// decimal16_pair when their 16 bytes are readable (n: the batch's readable
// bytes), each value double(digits) / 10^(digits after the point) with the
// digits at most 2^53, as decimal_words and short_decimal give it: a group
// whose four fields all convert has its flag in done set, any other group's
// is cleared for the field-by-field way. The rows covered, a multiple of four.
[[gnu::target("avx2")]] uint64_t decimal_groups_avx2(const uint8_t* d, uint64_t n, const uint64_t* fields,
                                                     uint64_t rows, double* out, uint8_t* done) {
    if (n < 16) return 0;
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF), fifteen = _mm256_set1_epi64x(~int64_t(15));
    const __m256i one = _mm256_set1_epi64x(1), last = _mm256_set1_epi64x(int64_t(n - 16));
    // An integer below 2^52 as the mantissa of 2^52 + it, less 2^52: exact.
    const __m256i magic_bits = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d magic = _mm256_set1_pd(4503599627370496.0);
    const __m256i top = _mm256_set1_epi64x(~((int64_t(1) << 52) - 1));
    const uint64_t groups = rows / 4;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t* f = fields + 4 * g;
        const __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
        const __m256i len = _mm256_srli_epi64(fv, 32), start = _mm256_and_si256(fv, low32);
        // Length 1 to 16 (an escaped field's flag makes it longer), start at
        // most n - 16.
        const __m256i bad = _mm256_or_si256(_mm256_and_si256(_mm256_sub_epi64(len, one), fifteen),
                                            _mm256_cmpgt_epi64(start, last));
        __m256i lo, hi;
        uint32_t frac[4];
        if (!_mm256_testz_si256(bad, bad) ||
            !decimal16_pair(d + field_start(f[0]), field_length(f[0]), d + field_start(f[1]), field_length(f[1]), lo,
                            frac) ||
            !decimal16_pair(d + field_start(f[2]), field_length(f[2]), d + field_start(f[3]), field_length(f[3]), hi,
                            frac + 2)) {
            done[g] = 0;
            continue;
        }
        // The four integers in field order.
        const __m256i mv = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(lo, hi), 0xD8);
        if (!_mm256_testz_si256(mv, top)) [[unlikely]] {
            // 2^52 and up: the exact conversion one by one, 2^53 at most.
            alignas(32) uint64_t m[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(m), mv);
            bool ok = true;
            for (uint64_t k = 0; k < 4; ++k) {
                ok = ok && m[k] <= (uint64_t(1) << 53);
                out[4 * g + k] = double(m[k]) / SHORT_POW10[frac[k]];
            }
            done[g] = ok;
            continue;
        }
        const __m256d pow = _mm256_setr_pd(SHORT_POW10[frac[0]], SHORT_POW10[frac[1]], SHORT_POW10[frac[2]],
                                           SHORT_POW10[frac[3]]);
        const __m256d v = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(mv, magic_bits)), magic);
        _mm256_storeu_pd(out + 4 * g, _mm256_div_pd(v, pow));
        done[g] = 1;
    }
    return 4 * groups;
}

// No group is converted ahead of the field-by-field loop.
struct NoGroups {
    template <class V>
    uint64_t operator()(V*, uint8_t*) const { return 0; }
};

template <class V, class B, class F, class X, class G = NoGroups>
bool convert_lanes(const uint8_t* d, const uint64_t* fields, uint64_t rows, B& b, F parse, X extend, G ahead = {}) {
    Lane<V> lane;
    uint8_t done[BLOCK_LANES / 4];
    const uint64_t grouped = ahead(lane.values, done);
    // Every lane starts valid and a null clears its byte, so the groups
    // converted ahead are passed over whole, eight flags at a time.
    std::memset(lane.valid, 1, rows);
    bool nulls = false;
    // One field the field-by-field way; false when its kind refuses it.
    auto field = [&](uint64_t r) {
        const uint32_t len = field_length(fields[r]);
        if (len == 0) {
            lane.values[r] = V{};
            lane.valid[r] = 0;
            nulls = true;
            return true;
        }
        // Every form of these kinds is ASCII without quotes, so doubled
        // quotes always refuse the value.
        if (len & FIELD_ESCAPED) return false;
        return bool(parse(reinterpret_cast<const char*>(d + field_start(fields[r])), len, lane.values[r]));
    };
    const uint64_t groups = grouped / 4;
    for (uint64_t g = 0; g < groups; ++g) {
        if (g % 8 == 0 && g + 8 <= groups) {
            uint64_t flags;
            std::memcpy(&flags, done + g, 8);
            if (flags == 0x0101010101010101ull) {
                g += 7;
                continue;
            }
        }
        if (done[g]) continue;
        for (uint64_t r = 4 * g; r < 4 * g + 4; ++r)
            if (!field(r)) return false;
    }
    // The rows past the last whole group, one by one: the pass ahead
    // converts whole groups only, so nothing between is left out.
    for (uint64_t r = 4 * groups; r < rows; ++r)
        if (!field(r)) return false;
    extend(b, std::span<const V>(lane.values, rows), nulls ? ValidityIn(lane.valid, rows) : ValidityIn{});
    return true;
}

// One lane of a whole batch's text column as its Sym8 symbol: a plain field
// of at most 8 bytes without a zero byte, its bytes read from d (n readable)
// first byte highest. False for any other field.
inline bool sym8_lane(const uint8_t* d, uint64_t n, uint64_t f, uint64_t& sym) {
    // Doubled quotes set the top bit: longer than 8.
    const uint32_t len = field_length(f);
    if (len > 8) return false;
    const uint64_t start = field_start(f);
    uint64_t x = 0;
    if (start + 8 <= n) [[likely]]
        std::memcpy(&x, d + start, 8);
    else
        std::memcpy(&x, d + start, len);
    const uint64_t keep = len == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * len)) - 1;
    x &= keep;
    // A zero byte of the text itself (the bytes past it count as set).
    const uint64_t t = x | ~keep;
    if ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) return false;
    sym = __builtin_bswap64(x);
    return true;
}

// The symbols of a whole batch's text column and the mask of its nonempty
// fields, with the count of empty ones; false when a field is no symbol
// (sym8_lane). The baseline and the AVX2 copy, which takes four lanes at once.
bool sym8_words_base(const uint8_t* d, uint64_t n, const uint64_t* fields, uint64_t* syms, uint8_t* mask,
                     uint64_t& empty) {
    empty = 0;
    for (uint64_t r = 0; r < BLOCK_LANES; r += 8) {
        uint8_t m = 0;
        for (uint64_t i = r; i < r + 8; ++i) {
            if (!sym8_lane(d, n, fields[i], syms[i])) return false;
            const bool valid = field_length(fields[i]) != 0;
            m |= uint8_t(valid) << (i - r);
            empty += !valid;
        }
        mask[r / 8] = m;
    }
    return true;
}

[[gnu::target("avx2")]] bool sym8_words_avx2(const uint8_t* d, uint64_t n, const uint64_t* fields, uint64_t* syms,
                                             uint8_t* mask, uint64_t& empty) {
    if (n < 8) return sym8_words_base(d, n, fields, syms, mask, empty);
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF), eight = _mm256_set1_epi64x(8);
    const __m256i last = _mm256_set1_epi64x(int64_t(n - 8)), all = _mm256_set1_epi64x(-1);
    const __m256i sixty_four = _mm256_set1_epi64x(64), zero = _mm256_setzero_si256();
    const __m256i low_bits = _mm256_set1_epi64x(0x0101010101010101ll), high_bits = _mm256_set1_epi64x(int64_t(0x8080808080808080ull));
    // Each word's bytes reversed: the first byte of the text highest.
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                             0, 15, 14, 13, 12, 11, 10, 9, 8);
    uint64_t empties = 0;
    for (uint64_t r = 0; r < BLOCK_LANES; r += 8) {
        uint32_t m = 0;
        for (uint64_t h = r; h < r + 8; h += 4) {
            const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fields + h));
            const __m256i len = _mm256_srli_epi64(f, 32), start = _mm256_and_si256(f, low32);
            // Longer than 8 (doubled quotes included) fails; a start too near
            // the end to read 8 bytes takes the lane-by-lane way.
            if (!_mm256_testz_si256(_mm256_cmpgt_epi64(len, eight), all)) return false;
            const uint32_t nulls = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(len, zero))));
            m |= (~nulls & 0xF) << (h - r);
            empties += uint64_t(std::popcount(nulls));
            if (!_mm256_testz_si256(_mm256_cmpgt_epi64(start, last), all)) [[unlikely]] {
                for (uint64_t i = h; i < h + 4; ++i)
                    if (!sym8_lane(d, n, fields[i], syms[i])) return false;
                continue;
            }
            int64_t w[4];
            for (int k = 0; k < 4; ++k) std::memcpy(&w[k], d + field_start(fields[h + k]), 8);
            // The bytes past the text cleared (a shift of 64 clears all of them).
            const __m256i keep = _mm256_srlv_epi64(all, _mm256_sub_epi64(sixty_four, _mm256_slli_epi64(len, 3)));
            const __m256i x = _mm256_and_si256(_mm256_setr_epi64x(w[0], w[1], w[2], w[3]), keep);
            // A zero byte of the text itself (the bytes past it count as set).
            const __m256i t = _mm256_or_si256(x, _mm256_andnot_si256(keep, all));
            const __m256i z = _mm256_and_si256(_mm256_andnot_si256(t, _mm256_sub_epi64(t, low_bits)), high_bits);
            if (!_mm256_testz_si256(z, z)) return false;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(syms + h), _mm256_shuffle_epi8(x, reverse));
        }
        mask[r / 8] = uint8_t(m);
    }
    empty = empties;
    return true;
}

using Sym8WordsFn = bool (*)(const uint8_t*, uint64_t, const uint64_t*, uint64_t*, uint8_t*, uint64_t&);
constexpr Sym8WordsFn SYM8_WORDS[ISA_COUNT] = {&sym8_words_base, &sym8_words_avx2};

// A whole batch's text column as the Sym8 block the builder would make of
// it, its symbols read straight from the batch's bytes (n readable): every
// valid field plain, of at most 8 bytes and without a zero byte, and the valid
// ones not all equal (those make a Constant block). Null when a field fails
// that, for the general way; `nulls` tells whether a lane is null. The bytes
// must be ASCII (no UTF-8 check is made here).
CellRef sym8_block_from_fields(const uint8_t* d, uint64_t n, const uint64_t* fields, bool& nulls) {
    uint64_t syms[BLOCK_LANES];
    uint8_t mask[MASK_BYTES];
    uint64_t empty = 0;
    if (!SYM8_WORDS[uint8_t(active_isa())](d, n, fields, syms, mask, empty)) return {};
    nulls = empty != 0;
    // All valid lanes equal (or none valid): a Constant block, not Sym8.
    uint64_t first = 0;
    while (first < BLOCK_LANES && !((mask[first / 8] >> (first % 8)) & 1)) ++first;
    bool differ = false;
    for (uint64_t i = first + 1; i < BLOCK_LANES && !differ; ++i)
        differ = ((mask[i / 8] >> (i % 8)) & 1) && syms[i] != syms[first];
    if (!differ) return {};
    return sym8_cell_from_u64(std::span<const uint64_t>(syms, BLOCK_LANES),
                              nulls ? MaskIn(mask, MASK_BYTES) : NO_MASK);
}

}  // namespace

bool CsvColumnParser::str_block(const uint8_t* d, const uint64_t* fields, StrBuilder& b) {
    // A whole block straight from the batch's bytes; doubled quotes go the
    // lane-by-lane way, which reduces them.
    std::string_view lanes[BLOCK_LANES];
    uint8_t valid[BLOCK_LANES];
    bool nulls = false;
    uint64_t long_bytes = 0;
    for (uint64_t r = 0; r < BLOCK_LANES; ++r) {
        const uint32_t len = field_length(fields[r]);
        if (len & FIELD_ESCAPED) return false;
        lanes[r] = std::string_view(reinterpret_cast<const char*>(d + field_start(fields[r])), len);
        valid[r] = len != 0;
        nulls |= len == 0;
        long_bytes += len > VIEW_INLINE ? len : 0;
    }
    if (!ascii_)
        for (uint64_t r = 0; r < BLOCK_LANES; ++r)
            if (valid[r] && !utf8_valid(lanes[r])) return false;
    str_builder_push_block(b, std::span<std::string_view>(lanes, BLOCK_LANES), nulls ? valid : nullptr, long_bytes);
    return true;
}

bool CsvColumnParser::convert(const uint8_t* d, uint64_t n, uint64_t rows) {
    for (uint64_t j = 0; j < builders_.size(); ++j) {
        CsvBuilder& cb = builders_[j];
        const uint64_t* fl = fields_.get() + j * FIELD_STRIDE;
        bool ok = true;
        switch (cb.tag) {
            case CsvBuilderTag::Int:
                ok = convert_lanes<int64_t>(
                    d, fl, rows, *std::get_if<IntBuilder>(&cb.b),
                    [end = reinterpret_cast<const char*>(d + n)](const char* p, uint64_t len, int64_t& out) {
                        return int_field(p, len, end, out);
                    },
                    [](IntBuilder& b, auto v, ValidityIn m) { int_builder_extend(b, v, m); },
                    [&](int64_t* out, uint8_t* done) -> uint64_t {
                        return active_isa() == Isa::Base ? 0 : digit_groups_avx2(d, n, fl, rows, out, done);
                    });
                break;
            case CsvBuilderTag::Float:
                ok = convert_lanes<double>(
                    d, fl, rows, *std::get_if<FloatBuilder>(&cb.b),
                    [end = reinterpret_cast<const char*>(d + n)](const char* p, uint64_t len, double& out) {
                        if (decimal_words(p, len, end, out) || short_decimal(p, len, out)) return true;
                        const uint64_t n = len;
                        auto v = csv_parse_float(std::string_view(p, n));
                        if (!v) return false;
                        out = *v;
                        return true;
                    },
                    [](FloatBuilder& b, auto v, ValidityIn m) { float_builder_extend(b, v, m); },
                    [&](double* out, uint8_t* done) -> uint64_t {
                        return active_isa() == Isa::Base ? 0 : decimal_groups_avx2(d, n, fl, rows, out, done);
                    });
                break;
            case CsvBuilderTag::Bool:
                ok = convert_lanes<uint8_t>(
                    d, fl, rows, *std::get_if<BoolBuilder>(&cb.b),
                    [](const char* p, uint64_t n, uint8_t& out) {
                        auto v = csv_parse_bool(std::string_view(p, n));
                        if (!v) return false;
                        out = *v ? 1 : 0;
                        return true;
                    },
                    [](BoolBuilder& b, auto v, ValidityIn m) { bool_builder_extend(b, v, m); });
                break;
            case CsvBuilderTag::Date:
                ok = convert_lanes<int64_t>(
                    d, fl, rows, *std::get_if<IntBuilder>(&cb.b),
                    [](const char* p, uint64_t n, int64_t& out) {
                        auto v = parse_date(std::string_view(p, n));
                        if (!v || !v->second.empty()) return false;
                        out = v->first;
                        return true;
                    },
                    [](IntBuilder& b, auto v, ValidityIn m) { int_builder_extend(b, v, m); });
                break;
            case CsvBuilderTag::Timestamp:
                ok = convert_lanes<int64_t>(
                    d, fl, rows, *std::get_if<IntBuilder>(&cb.b),
                    [](const char* p, uint64_t n, int64_t& out) {
                        auto v = parse_timestamp(std::string_view(p, n));
                        if (!v) return false;
                        out = *v;
                        return true;
                    },
                    [](IntBuilder& b, auto v, ValidityIn m) { int_builder_extend(b, v, m); });
                break;
            case CsvBuilderTag::Time:
                ok = convert_lanes<int64_t>(
                    d, fl, rows, *std::get_if<IntBuilder>(&cb.b),
                    [](const char* p, uint64_t n, int64_t& out) {
                        auto v = parse_time(std::string_view(p, n));
                        if (!v) return false;
                        out = *v;
                        return true;
                    },
                    [](IntBuilder& b, auto v, ValidityIn m) { int_builder_extend(b, v, m); });
                break;
            case CsvBuilderTag::Str: {
                StrBuilder& b = *std::get_if<StrBuilder>(&cb.b);
                if (b.pending == 0 && rows == BLOCK_LANES) {
                    bool nulls = false;
                    if (ascii_)
                        if (CellRef c = sym8_block_from_fields(d, n, fl, nulls)) {
                            str_builder_push_encoded_block(b, std::move(c), nulls);
                            break;
                        }
                    if (str_block(d, fl, b)) break;
                }
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint32_t len = field_length(fl[r]);
                    if (len == 0) {
                        str_builder_push_null(b);
                        continue;
                    }
                    std::string_view t(reinterpret_cast<const char*>(d + field_start(fl[r])), len & ~FIELD_ESCAPED);
                    if (len & FIELD_ESCAPED) {
                        scratch_.clear();
                        for (uint64_t i = 0; i < t.size(); ++i) {
                            scratch_.push_back(t[i]);
                            if (t[i] == '"') ++i;
                        }
                        t = scratch_;
                    }
                    if (!ascii_ && !utf8_valid(t)) return false;
                    str_builder_push(b, t);
                }
                break;
            }
        }
        if (!ok) return false;
    }
    return true;
}

void CsvColumnParser::trim_empty_last_line(const uint8_t* d, uint64_t& n) {
    if (n == 0) return;
    // The last line is [ls, le): after the last line feed before the end.
    const uint64_t le = d[n - 1] == '\n' ? n - 1 : n;
    uint64_t ls = le;
    while (ls > 0 && d[ls - 1] != '\n') --ls;
    const bool empty = le == ls || (le == ls + 1 && d[ls] == '\r');
    if (empty) n = ls;
}

bool CsvColumnParser::feed(const uint8_t* d, uint64_t n, bool complete, bool is_last, uint64_t& pos) {
    if (!usable_ || n > uint64_t(UINT32_MAX)) return false;
    if (complete && is_last) trim_empty_last_line(d, n);
    for (;;) {
        uint64_t rows = 0;
        ascii_ = true;
        const Step st = tokenize(d, n, complete, pos, rows);
        if (st == Step::Carriage) {
            // The batch again from its start, now with the carriage
            // returns looked at, and so every later one.
            carriage_ = true;
            continue;
        }
        if (st == Step::Decline) return false;
        if (st == Step::More) return true;
        if (!convert(d, n, rows)) return false;
        if (pos >= n) return true;
    }
}

std::vector<CellRef> CsvColumnParser::finish() && {
    std::vector<CellRef> out;
    out.reserve(builders_.size());
    for (auto& b : builders_) out.push_back(csv_builder_finish(std::move(b)));
    builders_.clear();
    return out;
}

std::optional<std::vector<CellRef>> parse_csv_columns(Bytes bytes, bool is_last, uint8_t delimiter,
                                                      const Schema& schema, std::span<const uint64_t> selected,
                                                      std::span<const uint64_t> column_map) {
    CsvColumnParser p(delimiter, schema, selected, column_map);
    uint64_t pos = 0;
    if (!p.feed(bytes.data(), bytes.size(), true, is_last, pos)) return std::nullopt;
    return std::move(p).finish();
}

Result<std::optional<std::vector<CellRef>>> parse_csv_columns_stream(const CsvInput& in, uint64_t start,
                                                                      uint64_t end, bool is_last, uint8_t delimiter,
                                                                      const Schema& schema,
                                                                      std::span<const uint64_t> selected,
                                                                      std::span<const uint64_t> column_map,
                                                                      uint64_t read_bytes) {
    using R = std::optional<std::vector<CellRef>>;
    CsvColumnParser p(delimiter, schema, selected, column_map);
    if (!p.usable()) return R();
    read_bytes = std::max<uint64_t>(read_bytes, 1);
    if (const uint8_t* m = in.bytes()) {
        // In place: windows over the bytes in the steps the buffered way
        // reads them (field starts are 32-bit offsets into a window).
        uint64_t at = start, have = 0;
        for (;;) {
            const uint64_t n = std::min(end - at, have + std::max(read_bytes, have));
            const bool complete = at + n >= end;
            uint64_t pos = 0;
            if (!p.feed(m + at, n, complete, is_last, pos)) return R();
            if (complete) break;
            at += pos, have = n - pos;
        }
        return R(std::move(p).finish());
    }
    CsvBuffer buf;
    uint64_t filled = 0, next = start;
    for (;;) {
        // At least read_bytes more, or the rest of the range.
        const uint64_t want = std::min(end - next, std::max(read_bytes, filled));
        buf.reserve(filled + want, filled);
        DV_TRY_VOID(in.read_at(next, want, buf.data() + filled));
        next += want, filled += want;
        const bool complete = next >= end;
        uint64_t pos = 0;
        if (!p.feed(buf.data(), filled, complete, is_last, pos)) return R();
        if (complete) break;
        // Keep the bytes of the batch that did not end in this buffer.
        filled -= pos;
        if (filled && pos) std::memmove(buf.data(), buf.data() + pos, filled);
    }
    return R(std::move(p).finish());
}

}  // namespace dravik
