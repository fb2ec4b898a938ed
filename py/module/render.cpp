// Text rendering of a DataFrame: a box of line-drawing characters sized to the
// terminal, with a header of names and dtypes, the rows (the middle ones cut
// to a "⋮" row), the columns (the middle ones cut to a "…" column) and a shape
// line. Only the shown rows are gathered and read.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "borders.h"
#include "convert.h"
#include "decode/decode.h"
#include "frames.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "plan/detail/text.h"
#include "runtime/stop.h"
#include "temporal/temporal.h"

namespace dravik {

namespace {

constexpr const char* ELLIPSIS = "\xE2\x80\xA6";  // …
constexpr const char* VDOTS = "\xE2\x8B\xAE";     // ⋮
// Upper limit, in terminal columns, for the width a header or cell may claim.
constexpr uint64_t MAX_CELL_WIDTH = 40;

// Shortest digits that read back to the same value, never in exponent form:
// the same text the explain output gives a float.
std::string float_text(double v) {
    std::string out;
    detail::append_float_plain(out, v);
    return out;
}

// One line of printable text: tab, line feed and carriage return escaped,
// other control characters replaced by U+FFFD.
std::string escape_cell(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works on bytes, yet leaves multi-byte UTF-8 intact: apart from the C1 pair tested below,
    // bytes of 0x80 and above are copied as they are.
    for (size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == '\t') out += "\\t";
        else if (b == '\n') out += "\\n";
        else if (b == '\r') out += "\\r";
        else if (b < 32 || b == 127) out += "\xEF\xBF\xBD";
        else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls.
            out += "\xEF\xBF\xBD";
            // Skips the second byte, since one replacement character stands for the whole pair.
            // The bytes C2 85 become a single U+FFFD, while C2 A0 lies outside the range and is
            // kept.
            ++i;
        } else out += char(b);
    }
    return out;
}

// The cell texts of the gathered rows of one column.
std::vector<std::string> cell_texts(const CellRef& col) {
    std::vector<std::string> out;
    // Shared loop for the kinds that are read into lanes: a lane whose validity is zero becomes
    // "null" without its value being formatted, and valid text is escaped so that a cell never
    // breaks its line.
    auto emit = [&](const std::vector<uint8_t>& valid, auto text_of) {
        out.reserve(valid.size());
        for (size_t i = 0; i < valid.size(); ++i) out.push_back(valid[i] ? escape_cell(text_of(i)) : "null");
    };
    switch (col->kind_enum()) {
        case Kind::Bool: {
            Lanes<uint8_t> l = vector_into_bool(col.get());
            emit(l.validity, [&](size_t i) { return std::string((l.values[i] & 1) ? "true" : "false"); });
            break;
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            // These four kinds are all read as 64-bit integers, so the kind is remembered to
            // choose the formatter for each value.
            Kind k = col->kind_enum();
            Lanes<int64_t> l = vector_into_int(col.get());
            emit(l.validity, [&](size_t i) {
                int64_t v = l.values[i];
                return k == Kind::Date        ? format_date(v)
                       : k == Kind::Timestamp ? format_timestamp(v)
                       : k == Kind::Time      ? format_time(v)
                                              : std::to_string(v);
            });
            break;
        }
        case Kind::Float: {
            Lanes<double> l = vector_into_float(col.get());
            emit(l.validity, [&](size_t i) { return float_text(l.values[i]); });
            break;
        }
        case Kind::Str: {
            Lanes<std::string> l = vector_into_str(col.get());
            emit(l.validity, [&](size_t i) { return l.values[i]; });
            break;
        }
        case Kind::Table:
            // Tables never nest in a frame; should one appear, its cells show its kind.
            out.assign(col->lanes, "table");
            break;
    }
    return out;
}

// One printed column. The gap slot keeps the default width of 1, which is just enough for the
// ellipsis, and has no cells, so code that prints rows must test gap before indexing cells.
struct Slot {
    std::vector<std::string> cells;  // one per shown row (not used by the gap)
    uint64_t width = 1;
    // The first shrinking stage stops at this width; only the second stage goes below it.
    uint64_t min_width = 1;
    bool right = false;
    bool gap = false;
    std::string header;
    std::string dtype;
};

// Each slot costs its width plus two padding spaces and one border, and one more border closes the
// line. Widths 5 and 8 give 13 + 6 + 1 = 20.
uint64_t total_width(const std::vector<Slot>& slots) {
    uint64_t w = 0;
    for (const Slot& s : slots) w += s.width;
    return w + 3 * slots.size() + 1;
}

std::string empty_box(uint64_t columns, const std::string& shape) {
    // The 4 is a border and a space on either side. For "0 rows × 0 columns", 18 columns wide, the
    // box is 22 wide if the terminal allows it.
    uint64_t e = std::min<uint64_t>(columns, std::max(display_width("empty table"), display_width(shape)) + 4);
    // At least 5, even on a narrower terminal, so that e - 4 leaves one column of text and cannot
    // wrap around below zero.
    e = std::max<uint64_t>(e, 5);
    std::string out = box_line(e, U'┌', U'┐');
    out += "\n\xE2\x94\x82 " + fit_cell("empty table", e - 4, 0) + " \xE2\x94\x82\n";
    out += box_line(e, U'├', U'┤');
    out += "\n\xE2\x94\x82 " + fit_cell(shape, e - 4, 0) + " \xE2\x94\x82\n";
    out += box_line(e, U'└', U'┘');
    return out;
}

}  // namespace

// Chooses the columns and rows to show first, then gathers and formats just those, then adjusts
// the widths and prints. Failed column lookups and gathers are returned to the caller as errors.
Result<std::string> render_table(const CellRef& table, uint64_t columns, uint64_t lines) {
    std::vector<std::string> names = table_column_names(table.get());
    std::vector<CellRef> cols;
    for (const std::string& n : names) cols.push_back(DV_TRY(column_by_name(table.get(), n)).second);
    size_t n = cols.size();
    uint64_t rows = table->lanes;

    // Column slots: all, else both ends around a gap, else column 0 alone.
    std::vector<uint64_t> hw(n);
    // Estimates from name and dtype alone, between 3 and MAX_CELL_WIDTH, so the choice of columns
    // is made without reading cells. The real widths are computed later from the gathered text.
    for (size_t i = 0; i < n; ++i)
        hw[i] = std::clamp<uint64_t>(
            std::max(display_width(names[i]), display_width(dtype_name(cols[i]->kind_enum()))), 3, MAX_CELL_WIDTH);
    auto fits = [&](uint64_t sum, uint64_t k) { return sum + 3 * k + 1 <= columns; };
    std::vector<int64_t> col_slots;  // -1 is the gap
    uint64_t all = 0;
    for (uint64_t w : hw) all += w;
    if (fits(all, n)) {
        for (size_t i = 0; i < n; ++i) col_slots.push_back(int64_t(i));
    } else {
        // Tries the largest layout first. Here k counts the slots including the gap, so k - 1 real
        // columns are shown. For 5 columns, k = 5 shows 0, 1, gap, 3, 4; k = 4 shows 0, 1, gap, 4;
        // k = 2 shows column 0 and the gap.
        for (size_t k = n; k >= 2 && col_slots.empty(); --k) {
            size_t left = k / 2, right = (k - 1) / 2;  // ceil((k-1)/2), floor((k-1)/2)
            // Starts at 1 for the gap's own width.
            uint64_t sum = 1;
            for (size_t i = 0; i < left; ++i) sum += hw[i];
            for (size_t i = n - right; i < n; ++i) sum += hw[i];
            if (!fits(sum, k)) continue;
            for (size_t i = 0; i < left; ++i) col_slots.push_back(int64_t(i));
            col_slots.push_back(-1);
            for (size_t i = n - right; i < n; ++i) col_slots.push_back(int64_t(i));
        }
        // Nothing fits even with a gap, so column 0 is taken anyway and squeezed by the shrinking
        // loop.
        if (col_slots.empty() && n > 0) col_slots.push_back(0);
    }

    // Row slots: all, else the head, the gap and the tail.
    uint64_t budget = lines < 7 ? 0 : lines - 7;
    // The 7 lines set aside are the top rule, names, dtypes, header rule, bottom rule, shape line
    // and closing line. A 24-line terminal leaves 17; a very short one still gets 3, so head, gap
    // and tail each have a line.
    budget = std::max<uint64_t>(budget, 3);
    std::vector<uint64_t> shown;
    bool row_gap = false;
    uint64_t head_rows = rows;
    if (rows <= budget) {
        for (uint64_t r = 0; r < rows; ++r) shown.push_back(r);
    } else {
        // Head, gap row and tail together use exactly the budget: 17 splits into 8 + 1 + 8, and 4
        // into 2 + 1 + 1.
        head_rows = budget / 2;  // ceil((b-1)/2)
        uint64_t tail = (budget - 1) / 2;
        for (uint64_t r = 0; r < head_rows; ++r) shown.push_back(r);
        for (uint64_t r = rows - tail; r < rows; ++r) shown.push_back(r);
        row_gap = true;
    }

    // Counts the whole table, not the part that is shown.
    std::string shape = std::to_string(rows) + (rows == 1 ? " row" : " rows") + " \xC3\x97 " + std::to_string(n) +
                        (n == 1 ? " column" : " columns");
    // Reached only for a table without columns, because any other table has at least column 0
    // selected.
    if (col_slots.empty()) return empty_box(columns, shape);

    std::vector<Slot> slots;
    for (int64_t c : col_slots) {
        Slot s;
        if (c < 0) {
            s.gap = true;
            s.header = ELLIPSIS;
            slots.push_back(std::move(s));
            continue;
        }
        const CellRef& col = cols[size_t(c)];
        // Gathers in the order of shown, so cells[r] is the text for table row shown[r].
        CellRef gathered = DV_TRY_K(take(col, shown));
        s.cells = cell_texts(gathered);
        Kind k = col->kind_enum();
        s.right = k == Kind::Int || k == Kind::Float;
        s.header = escape_cell(names[size_t(c)]);
        s.dtype = dtype_name(k);
        uint64_t widest = std::max(display_width(s.header), display_width(s.dtype));
        for (const std::string& t : s.cells) widest = std::max(widest, display_width(t));
        s.width = std::min(widest, MAX_CELL_WIDTH);
        // Enough for the full header and dtype and normally at least 3, but never above the
        // current width. With a header 6 wide, a dtype 3 wide and a cell 60 wide, width is 40 and
        // min_width is 6.
        s.min_width = std::min(std::max<uint64_t>({display_width(s.header), display_width(s.dtype), 3}), s.width);
        slots.push_back(std::move(s));
    }

    // Shrink to the terminal: first down to the minimum widths, then to 1.
    while (total_width(slots) > columns) {
        auto widest = [&](auto eligible) {
            std::optional<size_t> best;
            // The >= lets a later slot win a tie, so equal columns shrink from the right. Two
            // slots of 10 need 27 columns; for a terminal of 25 the second drops to 9 first, then
            // the first does.
            for (size_t i = 0; i < slots.size(); ++i)
                if (eligible(slots[i]) && (!best || slots[i].width >= slots[*best].width)) best = i;
            return best;
        };
        auto pick = widest([](const Slot& s) { return s.width > s.min_width; });
        if (!pick) pick = widest([](const Slot& s) { return s.width >= 2; });
        // Every slot is down to width 1, so the loop has to stop although the table is still wider
        // than the terminal.
        if (!pick) break;
        --slots[*pick].width;
    }
    // Widen narrow tables until the shape line fits, never past the terminal.
    uint64_t target = std::min<uint64_t>(columns, display_width(shape) + 4);
    while (total_width(slots) < target) {
        // Grows the narrowest real column by one each round, the leftmost on a tie, and leaves the
        // gap alone. For "5 rows × 1 column", 17 wide, the target is 21, so a single column of
        // width 5 grows to 17.
        std::optional<size_t> best;
        for (size_t i = 0; i < slots.size(); ++i)
            if (!slots[i].gap && (!best || slots[i].width < slots[*best].width)) best = i;
        if (!best) break;
        ++slots[*best].width;
    }

    std::vector<uint64_t> widths;
    // Names and dtypes are left-aligned even above right-aligned numbers; aligns applies to the
    // data rows.
    std::vector<uint32_t> left_aligns(slots.size(), 0), aligns;
    for (const Slot& s : slots) {
        widths.push_back(s.width);
        aligns.push_back(s.right ? 1 : 0);
    }
    auto row_of = [&](auto cell) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < slots.size(); ++i) texts.push_back(cell(i));
        return table_row(texts, widths, aligns);
    };
    std::vector<std::string> out_lines;
    out_lines.push_back(column_rule(widths, U'┌', U'┬', U'┐', U'─'));
    {
        std::vector<std::string> h, d;
        for (const Slot& s : slots) h.push_back(s.header), d.push_back(s.dtype);
        out_lines.push_back(table_row(h, widths, left_aligns));
        out_lines.push_back(table_row(d, widths, left_aligns));
    }
    out_lines.push_back(column_rule(widths, U'╞', U'╪', U'╡', U'═'));
    for (size_t r = 0; r < shown.size(); ++r) {
        // The gap row goes in just before the first tail row, whose index in shown equals
        // head_rows.
        if (row_gap && r == head_rows)
            out_lines.push_back(row_of([&](size_t i) { return std::string(slots[i].gap ? ELLIPSIS : VDOTS); }));
        out_lines.push_back(row_of([&](size_t i) { return slots[i].gap ? std::string(ELLIPSIS) : slots[i].cells[r]; }));
    }
    if (row_gap && shown.size() == head_rows)
        out_lines.push_back(row_of([&](size_t i) { return std::string(slots[i].gap ? ELLIPSIS : VDOTS); }));
    out_lines.push_back(column_rule(widths, U'├', U'┴', U'┤', U'─'));
    uint64_t t = total_width(slots);
    // The text gets the table's final width minus borders and padding; the test keeps the unsigned
    // subtraction from wrapping.
    out_lines.push_back("\xE2\x94\x82 " + fit_cell(shape, t < 4 ? 0 : t - 4, 0) + " \xE2\x94\x82");
    out_lines.push_back(box_line(t, U'└', U'┘'));

    std::string text;
    for (size_t i = 0; i < out_lines.size(); ++i) {
        if (i) text += '\n';
        text += out_lines[i];
    }
    return text;
}

namespace {

// One attribute of the terminal size as a non-negative integer, or the fallback.
uint64_t size_attr(PyObject* size, const char* name, uint64_t fallback) {
    if (!size) return fallback;
    PyObject* v = PyObject_GetAttrString(size, name);
    if (!v) {
        PyErr_Clear();
        return fallback;
    }
    // Accepts integers and objects with __index__, and turns a float away, which leads to the
    // fallback.
    PyObject* idx = PyNumber_Index(v);
    Py_DECREF(v);
    if (!idx) {
        PyErr_Clear();
        return fallback;
    }
    long long n = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    // -1 signals a failure only when an exception is pending, as with a number too large for long
    // long. Negative sizes take the fallback too, while zero is passed on.
    if ((n == -1 && PyErr_Occurred()) || n < 0) {
        PyErr_Clear();
        return fallback;
    }
    return uint64_t(n);
}

}  // namespace

std::string frame_text(PyObject* data_frame) {
    PyObject* size = nullptr;
    if (PyObject* shutil = PyImport_ImportModule("shutil")) {
        // The doubled parentheses make the fallback size one tuple argument; with a single pair
        // CallMethod would pass two separate integers.
        size = PyObject_CallMethod(shutil, "get_terminal_size", "((ii))", 100, 24);
        Py_DECREF(shutil);
    }
    // A failed import or call leaves an exception pending. It is cleared so that printing a frame
    // still works, with the defaults of 100 by 24.
    if (!size) PyErr_Clear();
    uint64_t columns = size_attr(size, "columns", 100);
    uint64_t lines = size_attr(size, "lines", 24);
    Py_XDECREF(size);

    // The terminal size is asked for before this point, so no shutil code runs under the payload
    // lock. The guard ends with the lambda, before an error is raised.
    Result<std::string> text = [&] {
        PyDataFrame& df = data_frame_of(data_frame);
        PayloadGuard guard(df.lock);
        return render_table(df.frame.table, columns, lines);
    }();
    if (!text) raise_engine_error(text.error());
    return std::move(*text);
}

}  // namespace dravik
