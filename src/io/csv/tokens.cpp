// The CSV tokenizer: lines of an in-memory range, the fields of one line with
// double-quote quoting, and a field's text checked as UTF-8.
#include <emmintrin.h>

#include <cstring>

#include "io/csv/csv.h"

namespace dravik {

// Returns the next line without its line feed or the carriage return before it, as a view into the
// caller's bytes, or nothing at the end. For "a\r\nb" the first call finds the line feed at 2,
// sets position to 3 and returns "a".
std::optional<Bytes> next_csv_line(CsvLines& s) {
    if (s.position >= s.length) return std::nullopt;
    uint64_t start = s.position;
    uint64_t p = find_line_feed(s.data, start, s.length);
    s.position = p + 1;
    uint64_t e = p;
    // Without the p > start test, an empty line would look at the byte before its own start, which
    // for the first line lies outside the range.
    if (p > start && s.data[p - 1] == '\r') e = p - 1;
    // Drops a last line that is empty: in "a\n\n" the second line starts at 2 and ends there, and
    // 2 + 1 reaches the length. An input of just "\n" still yields one empty line, because nothing
    // was yielded before it.
    if (p + 1 >= s.length && e == start && s.skip_final_empty && s.yielded) return std::nullopt;
    s.yielded = true;
    return Bytes(s.data + start, e - start);
}

namespace {

// Delimiter bits of the line's bytes [at, at + 64), bit i for byte at + i;
// nothing past the line's end is read.
inline uint64_t delimiter_mask(const uint8_t* d, uint64_t at, uint64_t n, __m128i dv, uint8_t delimiter) {
    if (n - at >= 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(d + at);
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), dv)))) |
               uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), dv)))) << 16 |
               uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), dv)))) << 32 |
               uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), dv)))) << 48;
    }
    uint64_t m = 0;
    for (uint64_t i = at; i < n; ++i) m |= uint64_t(d[i] == delimiter) << (i - at);
    return m;
}

}  // namespace

// Splits the whole line into fields in one call. An empty line gives one empty field, and "a,"
// gives two, since s then equals n and the unquoted path pushes an empty field. On an error the
// fields found earlier stay in the list.
Result<void> next_csv_field(Bytes line, uint8_t delimiter, uint64_t line_no, CsvFieldList& fields) {
    fields.clear();
    const uint8_t* d = line.data();
    const uint64_t n = line.size();
    const __m128i dv = _mm_set1_epi8(char(delimiter));
    // Delimiter bits of the 64-byte block at `block`, found once per block.
    uint64_t block = 0;
    uint64_t mask = delimiter_mask(d, 0, n, dv, delimiter);
    uint64_t s = 0;
    for (;;) {
        if (s < n && d[s] == '"') {
            uint64_t k = s + 1;
            bool escaped = false;
            for (;;) {
                if (k >= n) return fail(EngineError::csv("unterminated quoted field", line_no));
                if (d[k] == '"') {
                    if (k + 1 < n && d[k + 1] == '"') {
                        escaped = true;
                        k += 2;
                        continue;
                    }
                    break;
                }
                ++k;
            }
            // The text is stored raw, without the outer quotes but with inner quotes still
            // doubled; csv_field_string undoubles them when escaped is set.
            fields.push(CsvField{true, escaped, d + s + 1, k - s - 1});
            if (k + 1 >= n) return {};
            if (d[k + 1] != delimiter)
                return fail(EngineError::csv("unexpected characters after closing quote", line_no));
            s = k + 2;
            continue;
        }
        // The next delimiter at or after s, or n.
        uint64_t e = n, c = s;
        while (c < n) {
            // A quoted field may have moved s past several blocks, so the block is recomputed from
            // c rather than stepped by 64.
            if (c >= block + 64) {
                block = c & ~uint64_t(63);
                mask = delimiter_mask(d, block, n, dv, delimiter);
            }
            // Clears the delimiters before c: with block 64 and c 70, the low 6 bits go. The
            // reload above keeps the shift below 64.
            uint64_t m = mask & (~uint64_t(0) << (c - block));
            if (m) {
                e = block + uint64_t(__builtin_ctzll(m));
                break;
            }
            c = block + 64;
        }
        fields.push(CsvField{false, false, d + s, e - s});
        if (e >= n) return {};
        s = e + 1;
    }
}

Result<std::string_view> csv_field_string(const CsvField& f, uint64_t line_no, std::string& scratch) {
    const char* text = reinterpret_cast<const char*>(f.text);
    std::string_view out(text, f.length);
    if (f.quoted && f.escaped) {
        scratch.clear();
        for (uint64_t i = 0; i < f.length; ++i) {
            scratch.push_back(text[i]);
            // Skips the second quote of a pair, so a""b becomes a"b.
            if (text[i] == '"') ++i;
        }
        out = scratch;
    }
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(out.data()), out.size()))
        return fail(EngineError::csv("field is not valid utf-8", line_no));
    return out;
}

}  // namespace dravik
