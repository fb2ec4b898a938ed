// Box-drawing borders, grid rules and fitted rows of the table text rendering,
// with the display-width measure they share.

#include "borders.h"

#include <algorithm>
#include <array>
#include <utility>

namespace dravik {

namespace {

// Box-drawing code points in UTF-8: E2, then 0x80 | bits 6..11, then 0x80 | bits 0..5.
void push_box_char(std::string& out, char32_t cp) {
    // The lead byte is fixed, so only code points in U+2000..U+2FFF come out right. U+2502, for
    // example, gives E2 94 82.
    out += char(0xE2);
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
}

// The general encoder, picking one to four bytes by the size of the code point. fit_cell uses it
// for the ellipsis, where U+2026 takes the three-byte branch and gives E2 80 A6.
void push_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 character at `i`; malformed bytes count as one U+FFFD each.
char32_t next_char(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte. The caller must pass i below s.size().
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        // Moving on by a single byte keeps the callers' loops advancing and lets the bytes after a
        // bad or cut-off lead be decoded afresh.
        ++i;
        return 0xFFFD;
    }
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        // A follow-up byte must start with bits 10. On a mismatch only the lead is skipped: E2 41
        // 42 reads as U+FFFD, then A, then B.
        if ((c >> 6) != 2) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += n;
    return cp;
}

using Range = std::pair<char32_t, char32_t>;

// Zero-width characters: combining marks, zero-width joiners and format controls.
constexpr std::array<Range, 16> ZERO_WIDTH = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
}};

// East Asian Wide and Fullwidth blocks.
constexpr std::array<Range, 17> WIDE = {{
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x2E80, 0x303E},
    {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
}};

template <size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t cp) {
    // The search finds the first range that starts after cp, so the one before it is the sole
    // candidate. This needs tables sorted by start without overlaps. For U+0E32 the candidate is
    // U+0E31..U+0E31, whose end lies below it, so the answer is false.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->second;
}

uint64_t char_width(char32_t cp) {
    // Control characters take no columns. Below U+0300 neither table has an entry, so the next
    // line answers without a search.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (cp < 0x300) return 1;
    if (in_ranges(ZERO_WIDTH, cp)) return 0;
    return in_ranges(WIDE, cp) ? 2 : 1;
}

}  // namespace

uint64_t display_width(std::string_view text) {
    uint64_t w = 0;
    // next_char advances i itself, by at least one byte, so the loop header has no step. A
    // malformed byte counts as one column, the width of U+FFFD.
    for (size_t i = 0; i < text.size();) w += char_width(next_char(text, i));
    return w;
}

std::string fit_cell(std::string_view text, uint64_t width, uint32_t align) {
    uint64_t w = display_width(text);
    std::string body;
    if (w <= width) {
        body.assign(text);
    } else if (width == 0) {
        // Text that needs columns cannot fit in none, and returning here keeps width - 1 below
        // from wrapping around.
        return {};
    } else {
        // Keep the characters that fit in width - 1 columns, then the ellipsis.
        uint64_t used = 0;
        for (size_t i = 0; i < text.size();) {
            size_t start = i;
            uint64_t cw = char_width(next_char(text, i));
            // One column stays reserved for the ellipsis. With width 4, "abcdef" keeps "abc";
            // three wide characters keep just one, since a second would need 4 of the 3 free
            // columns. Zero-width marks following the last kept character still pass.
            if (used + cw > width - 1) break;
            used += cw;
            // The source bytes are copied rather than the decoded character, so malformed bytes
            // reach the output unchanged.
            body.append(text.substr(start, i - start));
        }
        push_utf8(body, 0x2026);
        w = used + 1;
    }
    // A cut text can still be a column short when a wide character did not fit: one wide character
    // plus the ellipsis is 3 of 4 columns, so one space is added.
    std::string pad(width > w ? width - w : 0, ' ');
    return (align & 1) ? pad + body : body + pad;
}

std::string box_line(uint64_t width, char32_t left, char32_t right) {
    std::string out;
    // Only the low byte of a corner is taken; the corners lie in U+2500..U+253F.
    push_box_char(out, 0x2500 | (left & 0xFF));
    // Counting from 2 leaves room for the corners: width 5 draws three fills. Widths 0 and 1 still
    // draw both corners, giving a line of two columns.
    for (uint64_t i = 2; i < width; ++i) push_box_char(out, 0x2500);
    push_box_char(out, 0x2500 | (right & 0xFF));
    return out;
}

std::string column_rule(const std::vector<uint64_t>& widths, char32_t left, char32_t junction,
                        char32_t right, char32_t fill) {
    std::string out;
    push_box_char(out, left);
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i) push_box_char(out, junction);
        // The two extra columns match the spaces table_row puts around each cell, which keeps
        // junctions above the walls. Widths 3 and 1 give five fills, a junction and three fills.
        for (uint64_t k = 0; k < widths[i] + 2; ++k) push_box_char(out, fill);
    }
    push_box_char(out, right);
    return out;
}

std::string table_row(const std::vector<std::string>& cells, const std::vector<uint64_t>& widths,
                      const std::vector<uint32_t>& aligns) {
    // The shortest list bounds every index below. A row lines up with column_rule only if it has a
    // cell and an alignment for each width, because the rule draws all widths.
    size_t k = std::min({cells.size(), widths.size(), aligns.size()});
    std::string out;
    push_box_char(out, 0x2502);
    for (size_t i = 0; i < k; ++i) {
        if (i) push_box_char(out, 0x2502);
        out += ' ';
        out += fit_cell(cells[i], widths[i], aligns[i]);
        out += ' ';
    }
    push_box_char(out, 0x2502);
    return out;
}

}  // namespace dravik
