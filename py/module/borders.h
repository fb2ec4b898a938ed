// Line builders of the table text rendering: box borders, the column grid's
// rules and rows of fitted cells, drawn with box-drawing characters. The
// renderer of DataFrame text joins these lines; widths are display widths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

// Terminal columns a text occupies (East Asian wide characters count 2,
// combining marks and other zero-width characters 0).
uint64_t display_width(std::string_view text);
// The text fitted to exactly `width` columns: cut and ended with U+2026 when
// too long, padded on the left when bit 0 of `align` is set, else on the right.
std::string fit_cell(std::string_view text, uint64_t width, uint32_t align);

// A full-width border of a one-cell box: left, width - 2 copies of U+2500, right.
std::string box_line(uint64_t width, char32_t left, char32_t right);
// A border or separator of the column grid; each column spans its width plus two.
std::string column_rule(const std::vector<uint64_t>& widths, char32_t left, char32_t junction,
                        char32_t right, char32_t fill);
// One row of cells between U+2502 walls; draws the shortest of the three lists.
std::string table_row(const std::vector<std::string>& cells, const std::vector<uint64_t>& widths,
                      const std::vector<uint32_t>& aligns);

}  // namespace dravik
