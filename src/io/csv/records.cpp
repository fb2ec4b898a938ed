// CSV records into typed columns: the value forms of every kind, one builder
// per selected column, and the record parser that the reader, the chunks of a
// parallel read and the pipeline source's morsels share.
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "io/csv/csv.h"
#include "temporal/temporal.h"

namespace dravik {

// ---- value forms -------------------------------------------------------------------

std::optional<int64_t> csv_parse_int(std::string_view t) {
    // Takes an optional sign and then digits up to the end of the text: "+7" and "007" are both 7,
    // while an empty text, a lone sign or a space is refused.
    const char* p = t.data();
    uint64_t n = t.size(), i = 0;
    bool neg = false;
    if (n && (p[0] == '+' || p[0] == '-')) neg = p[0] == '-', i = 1;
    uint64_t digits = n - i;
    if (digits == 0) return std::nullopt;
    uint64_t v = 0;
    // Up to 15 digits stay below 10^15, far under 2^63, so this loop needs no overflow check.
    if (digits < 16) {
        for (; i < n; ++i) {
            // A character below '0' wraps to a huge unsigned value, so the one comparison refuses
            // characters on both sides of the digits.
            uint32_t d = uint32_t(uint8_t(p[i])) - '0';
            if (d > 9) return std::nullopt;
            v = v * 10 + d;
        }
    } else {
        // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
        const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
        for (; i < n; ++i) {
            uint32_t d = uint32_t(uint8_t(p[i])) - '0';
            if (d > 9) return std::nullopt;
            // Asks whether v * 10 + d would pass the limit without computing it. For
            // 9223372036854775808, v is 922337203685477580 at the final digit 8. The positive
            // limit gives (limit - 8) / 10 = 922337203685477579 and refuses it; the negative limit
            // gives 922337203685477580 and lets it through.
            if (v > (limit - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
    }
    // Negated while still unsigned, so a magnitude of 2^63 becomes the smallest int64 without
    // signed overflow.
    return neg ? int64_t(0 - v) : int64_t(v);
}

namespace {

// The second text must already be in lower case, as only the first one is folded.
bool equals_ascii_nocase(std::string_view t, std::string_view lower) {
    if (t.size() != lower.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// 10^22 is the largest power of ten that a double holds exactly.
constexpr double EXACT_POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals of at most 15 digits: the digits and the power of ten are
// exact doubles, so one division rounds correctly.
std::optional<double> plain_decimal(std::string_view t) {
    uint64_t n = t.size(), i = 0;
    bool neg = false;
    if (n && (t[0] == '+' || t[0] == '-')) neg = t[0] == '-', i = 1;
    // m may wrap on a long text, which does no harm: the digit count refuses such a text before m
    // is used.
    uint64_t m = 0, digits = 0, frac = 0;
    bool point = false;
    for (; i < n; ++i) {
        uint32_t d = uint32_t(uint8_t(t[i])) - '0';
        if (d <= 9) {
            m = m * 10 + d;
            ++digits;
            // Counts the digits behind the point: "12.50" ends with m = 1250 and frac = 2, giving
            // 1250 / 100 = 12.5.
            frac += point;
        } else if (t[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Leading zeros count as digits too, so a long padded number takes the general path. The bound
    // also keeps frac within the table, as frac is never above digits.
    if (digits == 0 || digits > 15) return std::nullopt;
    double v = double(m) / EXACT_POW10[frac];
    // Applying the sign to the double keeps the negative zero of "-0".
    return neg ? -v : v;
}

}  // namespace

std::optional<double> csv_parse_float(std::string_view t) {
    // Most of the grammar is left to the code below: an exponent, a word or more than 15 digits
    // makes plain_decimal give up, which is not yet a refusal.
    if (auto v = plain_decimal(t)) return v;
    uint64_t n = t.size(), i = 0;
    if (n && (t[0] == '+' || t[0] == '-')) i = 1;
    std::string_view body = t.substr(i);
    bool word = equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity") ||
                equals_ascii_nocase(body, "nan");
    // The shape is checked by hand because from_chars alone would accept other forms, such as a
    // nan with a suffix in parentheses. It also refuses "+-5", which would turn into a valid "-5"
    // once the plus is cut off.
    if (!word) {
        uint64_t k = i, mant = 0;
        while (k < n && is_digit(t[k])) ++k, ++mant;
        if (k < n && t[k] == '.') {
            ++k;
            while (k < n && is_digit(t[k])) ++k, ++mant;
        }
        // Digits may be missing on one side of the point but not on both: ".5" and "5." pass, "."
        // does not. An empty text ends here as well, so t[0] below exists.
        if (mant == 0) return std::nullopt;
        if (k < n && (t[k] == 'e' || t[k] == 'E')) {
            ++k;
            if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
            uint64_t ed = 0;
            while (k < n && is_digit(t[k])) ++k, ++ed;
            // An exponent mark needs digits behind it, so "1e" and "1e+" are refused.
            if (ed == 0) return std::nullopt;
        }
        if (k != n) return std::nullopt;
    }
    // from_chars takes no plus sign.
    std::string_view num = t[0] == '+' ? t.substr(1) : t;
    double v = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return v;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range: strtod gives the infinity or the zero (or
        // subnormal) with correct rounding.
        std::string copy(num);
        // strtod needs a terminated string, which a view into the record is not. "1e999" comes
        // back as infinity.
        return std::strtod(copy.c_str(), nullptr);
    }
    return std::nullopt;
}

// Exact lower-case words only: "TRUE" and "1" are refused.
std::optional<bool> csv_parse_bool(std::string_view t) {
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
}

// ---- builders --------------------------------------------------------------------

Result<CsvBuilder> csv_builder_new(Kind kind) {
    // Int, Date, Timestamp and Time all collect into an IntBuilder. The tag is what later picks
    // the text form to parse, so tag and builder must be paired as they are here.
    switch (kind) {
        case Kind::Int: return CsvBuilder{CsvBuilderTag::Int, int_builder_new(Kind::Int)};
        case Kind::Float: return CsvBuilder{CsvBuilderTag::Float, float_builder_new()};
        case Kind::Bool: return CsvBuilder{CsvBuilderTag::Bool, bool_builder_new()};
        case Kind::Str: return CsvBuilder{CsvBuilderTag::Str, str_builder_new()};
        case Kind::Date: return CsvBuilder{CsvBuilderTag::Date, int_builder_new(Kind::Date)};
        case Kind::Timestamp: return CsvBuilder{CsvBuilderTag::Timestamp, int_builder_new(Kind::Timestamp)};
        case Kind::Time: return CsvBuilder{CsvBuilderTag::Time, int_builder_new(Kind::Time)};
        case Kind::Table: break;
    }
    return fail(EngineError::type());
}

namespace {

[[gnu::cold]] EngineError invalid_value(const char* what, std::string_view text, uint64_t line_no) {
    std::string m = "invalid ";
    m += what;
    m += " value ";
    m += text;
    return EngineError::csv(std::move(m), line_no);
}

}  // namespace

namespace {

// The field's bytes with doubled quotes reduced, not yet checked as UTF-8.
inline std::string_view raw_text(const CsvField& f, std::string& scratch) {
    // Without doubled quotes the view points into the record itself and nothing is copied.
    // Otherwise it points into scratch and holds until the next escaped field overwrites it.
    const char* text = reinterpret_cast<const char*>(f.text);
    if (!f.escaped) return std::string_view(text, f.length);
    scratch.clear();
    for (uint64_t i = 0; i < f.length; ++i) {
        scratch.push_back(text[i]);
        // The first quote of a pair has just been copied and its twin is stepped over: a""b
        // becomes a"b.
        if (text[i] == '"') ++i;
    }
    return scratch;
}

// A value a kind refuses: the UTF-8 error first, as for any field's text.
[[gnu::cold]] EngineError refused(const char* what, std::string_view t, uint64_t line_no) {
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size()))
        return EngineError::csv("field is not valid utf-8", line_no);
    return invalid_value(what, t, line_no);
}

}  // namespace

// Values of the non-text kinds are parsed straight from the field's bytes:
// every form they accept is ASCII, so only a refused value needs the UTF-8
// check to report the right error.
Result<void> parse_csv_value(CsvBuilder& b, const CsvField& f, uint64_t line_no, std::string& scratch) {
    // Only the length is looked at, so an empty field is a null for every kind. A text column
    // therefore cannot hold an empty string read from a field.
    if (f.length == 0) {
        switch (b.tag) {
            case CsvBuilderTag::Float: float_builder_push_null(*std::get_if<FloatBuilder>(&b.b)); break;
            case CsvBuilderTag::Bool: bool_builder_push_null(*std::get_if<BoolBuilder>(&b.b)); break;
            case CsvBuilderTag::Str: str_builder_push_null(*std::get_if<StrBuilder>(&b.b)); break;
            // The four kinds kept in an IntBuilder.
            default: int_builder_push_null(*std::get_if<IntBuilder>(&b.b)); break;
        }
        return {};
    }
    std::string_view t = raw_text(f, scratch);
    switch (b.tag) {
        case CsvBuilderTag::Int: {
            auto v = csv_parse_int(t);
            if (!v) [[unlikely]]
                return fail(refused("i64", t, line_no));
            int_builder_push(*std::get_if<IntBuilder>(&b.b), *v);
            return {};
        }
        case CsvBuilderTag::Float: {
            auto v = csv_parse_float(t);
            if (!v) [[unlikely]]
                return fail(refused("f64", t, line_no));
            float_builder_push(*std::get_if<FloatBuilder>(&b.b), *v);
            return {};
        }
        case CsvBuilderTag::Bool: {
            auto v = csv_parse_bool(t);
            if (!v) [[unlikely]]
                return fail(refused("bool", t, line_no));
            bool_builder_push(*std::get_if<BoolBuilder>(&b.b), *v ? 1 : 0);
            return {};
        }
        case CsvBuilderTag::Str:
            // Any bytes could be a text value, so this kind pays for the UTF-8 check on accepted
            // values as well.
            if (!utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) [[unlikely]]
                return fail(EngineError::csv("field is not valid utf-8", line_no));
            str_builder_push(*std::get_if<StrBuilder>(&b.b), t);
            return {};
        case CsvBuilderTag::Date: {
            auto v = parse_date(t);
            // parse_date also hands back a second part, which must be empty: a date followed by
            // further text is refused.
            if (!v || !v->second.empty()) [[unlikely]]
                return fail(refused("date", t, line_no));
            int_builder_push(*std::get_if<IntBuilder>(&b.b), v->first);
            return {};
        }
        case CsvBuilderTag::Timestamp: {
            auto v = parse_timestamp(t);
            if (!v) [[unlikely]]
                return fail(refused("timestamp", t, line_no));
            int_builder_push(*std::get_if<IntBuilder>(&b.b), *v);
            return {};
        }
        case CsvBuilderTag::Time: {
            auto v = parse_time(t);
            if (!v) [[unlikely]]
                return fail(refused("time", t, line_no));
            int_builder_push(*std::get_if<IntBuilder>(&b.b), *v);
            return {};
        }
    }
    stop_unreachable("csv builder tags are 0..=6");
}

CellRef csv_builder_finish(CsvBuilder&& b) {
    switch (b.tag) {
        case CsvBuilderTag::Float: return float_builder_finish(std::move(std::get<FloatBuilder>(b.b)));
        case CsvBuilderTag::Bool: return bool_builder_finish(std::move(std::get<BoolBuilder>(b.b)));
        case CsvBuilderTag::Str: return str_builder_finish(std::move(std::get<StrBuilder>(b.b)));
        default: return int_builder_finish(std::move(std::get<IntBuilder>(b.b)));
    }
}

// Maps each schema column to its place among the selected ones. Four columns with {1, 3} selected
// give {none, 0, none, 1}, none being CSV_NOT_SELECTED. Each selected index must be below columns,
// since it is used unchecked.
std::vector<uint64_t> csv_column_map(uint64_t columns, std::span<const uint64_t> selected) {
    std::vector<uint64_t> map(columns, CSV_NOT_SELECTED);
    for (uint64_t i = 0; i < selected.size(); ++i) map[selected[i]] = i;
    return map;
}

// ---- records ----------------------------------------------------------------------

Result<CsvRecordParser> CsvRecordParser::create(uint8_t delimiter, const Schema& schema,
                                                std::span<const uint64_t> selected,
                                                std::span<const uint64_t> column_map) {
    CsvRecordParser p;
    p.delimiter_ = delimiter;
    p.expected_ = schema.size();
    p.fields_.set_limit(p.expected_);
    // The span is stored, not the map behind it, so the caller's map must outlive the parser.
    p.column_map_ = column_map;
    p.kinds_.reserve(selected.size());
    for (uint64_t s : selected) {
        const Kind kind = schema.entries[s].kind;
        // The one kind no builder takes (csv_builder_new's Type).
        if (kind == Kind::Table) return fail(EngineError::type());
        p.kinds_.push_back(kind);
    }
    // A narrow selection parses values as records arrive. A wide one first holds records as raw
    // bytes, so that build_held can work through them one column at a time.
    if (selected.size() < CSV_HOLD_MIN_COLUMNS) DV_TRY_VOID(p.start_builders());
    return p;
}

namespace {

// The top bit of a held length marks doubled quotes, leaving 31 bits for the length. record()
// holds no line of 2^31 bytes or more, so offsets and lengths both fit.
constexpr uint32_t HELD_ESCAPED = uint32_t(1) << 31;

}  // namespace

Result<void> CsvRecordParser::hold(Bytes line, uint64_t line_no) {
    // The bytes are copied because the line belongs to the caller and may be overwritten by the
    // next read. Positions are kept as offsets, since held_bytes_ can move when it grows.
    const uint64_t start = held_bytes_.size();
    held_starts_.push_back(start);
    held_lines_.push_back(line_no);
    held_bytes_.insert(held_bytes_.end(), line.begin(), line.end());
    const uint8_t* base = line.data();
    const uint64_t* map = column_map_.data();
    // Adds one entry per selected field, in field order. As record() has already checked the field
    // count, each held record adds exactly kinds_.size() entries, and the entries of record r
    // start at r * width.
    for (uint64_t i = 0; i < fields_.size(); ++i) {
        if (map[i] == CSV_NOT_SELECTED) continue;
        const CsvField& f = fields_[i];
        held_fields_.push_back(
            HeldField{uint32_t(f.text - base), uint32_t(f.length) | (f.escaped ? HELD_ESCAPED : 0)});
    }
    return {};
}

namespace {

inline CsvField held_field(const uint8_t* record, uint32_t offset, uint32_t length) {
    return CsvField{false, (length & HELD_ESCAPED) != 0, record + offset, length & ~HELD_ESCAPED};
}

}  // namespace

// Switches from holding to building: makes a builder per selected column and replays the held
// records through them.
Result<void> CsvRecordParser::start_builders() {
    builders_.reserve(kinds_.size());
    for (Kind kind : kinds_) builders_.push_back(DV_TRY(csv_builder_new(kind)));
    building_ = true;
    // The held records in record order, so the first bad one is the one reported.
    const uint64_t* map = column_map_.data();
    const uint64_t width = kinds_.size();
    for (uint64_t r = 0; r < held_lines_.size(); ++r) {
        const uint8_t* record = held_bytes_.data() + held_starts_[r];
        const HeldField* h = held_fields_.data() + r * width;
        uint64_t t = 0;
        // i walks the schema columns and t the held fields. The loop ends once all selected fields
        // are seen, without visiting the columns behind them.
        for (uint64_t i = 0; t < width; ++i) {
            if (map[i] == CSV_NOT_SELECTED) continue;
            DV_TRY_VOID(parse_csv_value(builders_[map[i]], held_field(record, h[t].offset, h[t].length),
                                        held_lines_[r], scratch_));
            ++t;
        }
    }
    held_bytes_ = {};
    held_starts_ = {};
    held_lines_ = {};
    held_fields_ = {};
    return {};
}

// Column by column, in field order. A column that fails at record r leaves
// only the records before r to check in the later columns, so the error kept
// is that of the first bad record and, within it, of its first bad field.
Result<std::vector<CellRef>> CsvRecordParser::build_held() {
    const uint64_t n = held_lines_.size(), width = kinds_.size();
    const uint64_t* map = column_map_.data();
    std::vector<CellRef> out(width);
    uint64_t bad = n;
    std::optional<EngineError> error;
    for (uint64_t i = 0, t = 0; t < width; ++i) {
        const uint64_t k = map[i];
        if (k == CSV_NOT_SELECTED) continue;
        CsvBuilder b = DV_TRY(csv_builder_new(kinds_[k]));
        // A failure lowers bad to r, which also ends this loop. If the first column fails at
        // record 3, the next one checks records 0 to 2; a failure there at record 1 replaces the
        // error, and later columns then check record 0 alone.
        for (uint64_t r = 0; r < bad; ++r) {
            // t is the field's place within the record, while k is the column's place in the
            // result.
            const HeldField h = held_fields_[r * width + t];
            auto v = parse_csv_value(b, held_field(held_bytes_.data() + held_starts_[r], h.offset, h.length),
                                     held_lines_[r], scratch_);
            if (!v) [[unlikely]] {
                bad = r;
                error = std::move(v).error();
            }
        }
        // After a failure the remaining columns are parsed just to look for an earlier bad record,
        // and their builders are dropped.
        if (bad == n) out[k] = csv_builder_finish(std::move(b));
        ++t;
    }
    if (error) return fail(std::move(*error));
    return out;
}

// Splits the line and checks its field count at once, but may only hold the values. A success
// therefore does not yet mean that they parse: a bad one can surface at a later record or in
// finish().
Result<void> CsvRecordParser::record(Bytes line, uint64_t line_no) {
    Result<void> split = next_csv_field(line, delimiter_, line_no, fields_);
    if (split && fields_.size() != expected_) [[unlikely]]
        split = fail(EngineError::csv(
            "expected " + std::to_string(expected_) + " fields, found " + std::to_string(fields_.size()), line_no));
    // Held records come from earlier lines and their values are still unparsed. build_held runs
    // here for its error alone; if it finds none, its columns are thrown away and the error of
    // this line is returned.
    if (!split) [[unlikely]] {
        // A bad value of a held record comes first.
        if (!building_ && !held_lines_.empty()) DV_TRY_VOID(build_held());
        return split;
    }
    if (!building_) [[unlikely]] {
        // The first record that is not held, because enough are held or its line is too long,
        // starts the builders. They replay the held records before this one is parsed, which keeps
        // the record order.
        if (held_lines_.size() < CSV_HELD_RECORDS && line.size() < HELD_ESCAPED) return hold(line, line_no);
        DV_TRY_VOID(start_builders());
    }
    const uint64_t* map = column_map_.data();
    for (uint64_t i = 0; i < fields_.size(); ++i) {
        uint64_t k = map[i];
        if (k == CSV_NOT_SELECTED) continue;
        DV_TRY_VOID(parse_csv_value(builders_[k], fields_[i], line_no, scratch_));
    }
    return {};
}

Result<void> CsvRecordParser::range(Bytes bytes, bool is_last, uint64_t first_line) {
    CsvLines s{bytes.data(), bytes.size(), 0, false, false};
    uint64_t line_no = first_line;
    while (auto line = next_csv_line(s)) {
        // Both tests are needed: an empty line in the middle of the bytes still counts as a
        // record.
        if (is_last && line->empty() && s.position >= s.length) break;
        DV_TRY_VOID(record(*line, line_no));
        ++line_no;
    }
    return {};
}

// Consumes the parser and returns the cells in the order of the selection.
Result<std::vector<CellRef>> CsvRecordParser::finish() && {
    // Too few records came to start the builders, so all values are parsed here, and a bad one is
    // reported with the line number kept for it.
    if (!building_) return build_held();
    std::vector<CellRef> out;
    out.reserve(builders_.size());
    for (auto& b : builders_) out.push_back(csv_builder_finish(std::move(b)));
    builders_.clear();
    return out;
}

Result<std::vector<CellRef>> parse_csv_chunk(Bytes bytes, bool is_last, uint64_t first_line, uint8_t delimiter,
                                             const Schema& schema, std::span<const uint64_t> selected,
                                             std::span<const uint64_t> column_map) {
    // A refusal carries no error out of here. The same bytes are parsed again record by record,
    // with lines counted from first_line, and that pass either succeeds or names the bad line.
    if (auto columns = parse_csv_columns(bytes, is_last, delimiter, schema, selected, column_map))
        return std::move(*columns);
    CsvRecordParser p = DV_TRY(CsvRecordParser::create(delimiter, schema, selected, column_map));
    DV_TRY_VOID(p.range(bytes, is_last, first_line));
    return std::move(p).finish();
}

}  // namespace dravik
