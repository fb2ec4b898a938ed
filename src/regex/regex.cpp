// The pattern subset parser, the rendering of accepted trees into RE2 syntax,
// and the per-thread cache of compiled expressions behind `regex_extract`.
#include "regex/regex.h"

#include <re2/re2.h>

#include <cstdio>

#include "runtime/stop.h"

namespace dravik {

EngineError pattern_error(std::string_view reason) {
    std::string msg = "regex: ";
    msg.append(reason);
    return EngineError::format(std::move(msg));
}

// Takes over the caller's string and inserts the prefix in place, so a reason built up piece by
// piece is not copied. The argument is used up by the call.
EngineError pattern_error(std::string&& reason) {
    reason.insert(0, "regex: ");
    return EngineError::format(std::move(reason));
}

namespace {

// Writes one to four bytes, the lead byte carrying the high bits and each following byte six more.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, which gives E2 82 AC. The
// value is not range-checked here, so it must be a real code point and not END.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string char_text(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

// Strict UTF-8 decoding of the whole pattern (no overlong forms, no surrogates).
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    // Each code point takes at least one byte, so n is an upper bound and the loop never has to
    // grow the vector.
    out.reserve(n);
    while (i < n) {
        unsigned char b = p[i];
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b, len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, len = 4;
        } else {
            return false;
        }
        // This must come before the loop below, which reads p[i + 1] to p[i + len - 1]: a sequence
        // cut off at the end of the text would otherwise be read past its last byte.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0 with len 2, which is below 0x80, so it is refused as overlong. The upper
        // bound is needed as well, because four bytes can spell values up to 0x1FFFFF.
        static constexpr char32_t min_of_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < min_of_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += len;
    }
    return true;
}

// One backslash escape: a literal character or class sugar.
struct Escape {
    // Selects which fields count: `ch` when false, `sugar` and `negated` when true.
    bool is_class = false;
    char32_t ch = 0;
    char sugar = 0;  // 'd', 'w' or 's'
    bool negated = false;
};

// A class escape inside a class (or alone as one): the letter is kept and
// rendered as its Unicode property, which contains the ASCII reading
// (d: 0-9; w: 0-9, a-z, A-Z, _; s: space, \t, \n, \r, \v, \f).
void add_sugar(char s, Pattern& cls) { cls.sugar.push_back(s); }

// Lies above 0x10FFFF, the largest value decode_utf8 lets through, so it can never be mistaken for
// a character of the pattern.
constexpr char32_t END = 0xFFFFFFFF;

// A recursive descent parser with one forward-moving cursor and no backtracking. Each parse method
// starts just after the character that selected it and returns the first error it meets. The
// anchors are not handled here: parse_pattern_tree consumes a leading '^' before parse_sequence
// and a final '$' after it.
class PatternParser {
public:
    explicit PatternParser(std::vector<char32_t> chars) : chars_(std::move(chars)) {}

    char32_t peek(size_t ahead = 0) const {
        return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : END;
    }
    // At the end it returns END without moving, so calling it again there is harmless.
    char32_t next() { return pos_ < chars_.size() ? chars_[pos_++] : END; }

    // Counted over the whole pattern, nested groups included. A second capturing group is an
    // error, so after a successful parse this is 0 or 1.
    uint32_t captures = 0;

    Result<Pattern> parse_sequence(uint32_t depth);
    Result<Escape> parse_escape();
    Result<void> parse_class_item(Pattern& cls, char32_t first);
    Result<Pattern> parse_class();

private:
    std::vector<char32_t> chars_;
    size_t pos_ = 0;
};

bool is_quantifier(char32_t c) { return c == U'*' || c == U'+' || c == U'?'; }

// Expects the backslash to be consumed already. Used both inside and outside brackets; the caller
// decides whether a class escape is allowed where it stands.
Result<Escape> PatternParser::parse_escape() {
    char32_t c = next();
    Escape e;
    switch (c) {
        case END:
            return fail(pattern_error("trailing backslash"));
        case U'n':
            e.ch = U'\n';
            return e;
        case U'r':
            e.ch = U'\r';
            return e;
        case U't':
            e.ch = U'\t';
            return e;
        case U'd':
        case U'D':
        case U'w':
        case U'W':
        case U's':
        case U'S':
            e.is_class = true;
            e.negated = c == U'D' || c == U'W' || c == U'S';
            // Setting bit 0x20 lowers an ASCII letter: 'D' (0x44) becomes 'd' (0x64). The case
            // itself is kept in `negated`.
            e.sugar = char(c | 0x20);
            return e;
        default:
            break;
    }
    // Letters and digits not handled above are refused rather than read as themselves, so \1 or \b
    // gives an error instead of silently matching "1" or "b". Other characters, non-ASCII ones
    // included, stand for themselves.
    bool alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (alnum) {
        std::string reason = "escape \\";
        reason.push_back(char(c));
        reason += " is not supported (backreferences and unknown escapes are outside the subset)";
        return fail(pattern_error(std::move(reason)));
    }
    e.ch = c;
    return e;
}

// `x` is already consumed and unescaped. A '-' after it makes a range only when something other
// than ']' or the end follows. In [a-c] this stores the range a to c; in [a-] it stores 'a', and
// the caller's next turn stores '-' as a plain character.
Result<void> PatternParser::parse_class_item(Pattern& cls, char32_t x) {
    char32_t after = peek(1);
    if (peek() == U'-' && after != END && after != U']') {
        next();  // the '-'
        char32_t y = next();
        if (y == U'\\') {
            Escape e = DV_TRY(parse_escape());
            if (e.is_class) return fail(pattern_error("class sugar cannot end a range"));
            y = e.ch;
        }
        // Only a strictly smaller end is an error, so a range of one character such as a-a is
        // accepted.
        if (y < x) {
            std::string reason = "class range ";
            reason += char_text(x);
            reason += '-';
            reason += char_text(y);
            reason += " is reversed";
            return fail(pattern_error(std::move(reason)));
        }
        cls.ranges.push_back({x, y});
        return {};
    }
    cls.chars.push_back(x);
    return {};
}

Result<Pattern> PatternParser::parse_class() {
    Pattern cls;
    cls.tag = Pattern::Tag::Class;
    if (peek() == U'^') {
        next();
        cls.negated = true;
    }
    if (peek() == END) return fail(pattern_error("unterminated character class"));
    // Checked after the optional '^', so both [] and [^] are errors. A ']' in first place is
    // therefore never a member; it has to be escaped.
    if (peek() == U']') return fail(pattern_error("empty character class"));
    for (;;) {
        char32_t c = next();
        if (c == END) return fail(pattern_error("unterminated character class"));
        if (c == U']') break;
        if (c == U'\\') {
            Escape e = DV_TRY(parse_escape());
            if (!e.is_class) {
                DV_TRY_VOID(parse_class_item(cls, e.ch));
            } else if (e.negated) {
                // `Pattern` has one negation flag for the whole class and add_sugar keeps only the
                // letter, so a negated member among others could not be represented.
                return fail(pattern_error("negated sugar inside a class is not supported"));
            } else {
                add_sugar(e.sugar, cls);
            }
            continue;
        }
        DV_TRY_VOID(parse_class_item(cls, c));
    }
    return cls;
}

// Stops in front of the end, '$' or ')' without consuming it and leaves the caller to judge it.
// For "a)" the top level reports an unmatched ')'; for "(a$)" the group finds '$' where it needs
// ')' and reports an unterminated group. An empty sequence is valid, so "" and "()" parse.
Result<Pattern> PatternParser::parse_sequence(uint32_t depth) {
    Pattern seq;
    seq.tag = Pattern::Tag::Concat;
    for (;;) {
        char32_t c = peek();
        if (c == END || c == U'$' || c == U')') return seq;
        // A quantifier that follows an atom is consumed further down together with that atom, so
        // one seen here stands at the start of a sequence.
        if (is_quantifier(c)) {
            std::string reason = "quantifier '";
            reason += char(c);
            reason += "' has nothing to repeat";
            return fail(pattern_error(std::move(reason)));
        }
        if (c == U']') return fail(pattern_error("unescaped ']' outside a class"));
        if (c == U'^') return fail(pattern_error("'^' is only supported at the start of the pattern"));
        if (c == U'{' || c == U'}') return fail(pattern_error("counted repetitions '{n,m}' are not supported"));
        if (c == U'|') return fail(pattern_error("alternation '|' is not supported"));
        next();
        Pattern atom;
        switch (c) {
            case U'(': {
                // The top level has depth 0 and a group's content one more than its surroundings,
                // so 32 nested groups pass and the 33rd is refused. This also bounds the recursion
                // of `render`, which walks the same tree.
                if (depth > 31) return fail(pattern_error("groups nest too deeply"));
                atom.tag = Pattern::Tag::Group;
                if (peek() == U'?') {
                    next();
                    if (peek() == END) return fail(pattern_error("unterminated group"));
                    char32_t x = next();
                    if (x != U':') {
                        std::string reason = "group modifier '?";
                        reason += char_text(x);
                        reason += "' is not supported (lookaround is outside the subset)";
                        return fail(pattern_error(std::move(reason)));
                    }
                } else {
                    atom.capturing = true;
                    // Counted before the content is parsed, so in "((a))" the inner group is
                    // already the second one.
                    if (++captures >= 2) return fail(pattern_error("at most one capture group is supported"));
                }
                atom.items.push_back(DV_TRY(parse_sequence(depth + 1)));
                if (peek() != U')') return fail(pattern_error("unterminated group"));
                next();
                break;
            }
            case U'.':
                atom.tag = Pattern::Tag::Any;
                break;
            case U'[':
                atom = DV_TRY(parse_class());
                break;
            case U'\\': {
                Escape e = DV_TRY(parse_escape());
                // Outside brackets the escape becomes a class with a single member, so here the
                // class's own flag can carry the negation of \D, \W or \S.
                if (e.is_class) {
                    atom.tag = Pattern::Tag::Class;
                    atom.negated = e.negated;
                    add_sugar(e.sugar, atom);
                } else {
                    atom.tag = Pattern::Tag::Literal;
                    atom.ch = e.ch;
                }
                break;
            }
            default:
                atom.tag = Pattern::Tag::Literal;
                atom.ch = c;
                break;
        }
        char32_t q = peek();
        if (is_quantifier(q)) {
            next();
            Pattern rep;
            rep.tag = Pattern::Tag::Repeat;
            rep.repeat = q == U'*' ? RepeatKind::ZeroOrMore : q == U'+' ? RepeatKind::OneOrMore : RepeatKind::ZeroOrOne;
            rep.items.push_back(std::move(atom));
            atom = std::move(rep);
            // Also rejects the lazy and possessive forms such as "a*?" and "a++", whose second
            // character would be a quantifier here.
            if (is_quantifier(peek())) return fail(pattern_error("stacked quantifiers are not supported"));
        }
        seq.items.push_back(std::move(atom));
    }
}

// ---- Rendering for RE2 -----------------------------------------------------

void render_char(std::string& out, char32_t c) {
    // Every literal is written as a hex escape, so no character of the pattern can act as RE2
    // syntax: '.' becomes \x{2E}. The longest form, \x{10FFFF}, needs 11 bytes with its
    // terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", unsigned(c));
    out += buf;
}

// Class members (without brackets) for the Unicode reading of a class escape.
void render_sugar_members(std::string& out, char s) {
    switch (s) {
        case 'd':
            out += "\\p{Nd}";
            break;
        case 'w':
            // Alphabetic, marks, decimal digits, connector punctuation and
            // the joiners: letters and letter numbers plus the symbols that
            // are alphabetic (circled and squared letters).
            out += "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}";
            out += "\\x{200C}-\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}"
                   "\\x{1F170}-\\x{1F189}";
            break;
        default:
            // The White_Space property.
            out += "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}-\\x{2029}"
                   "\\x{202F}\\x{205F}\\x{3000}";
            break;
    }
}

// Turns the tree into RE2 text by recursion. A repeat adds its operator straight after its child
// without extra brackets; that is right because parse_sequence only ever repeats a single literal,
// '.', class or group, never a bare sequence or another repeat.
void render(std::string& out, const Pattern& p) {
    switch (p.tag) {
        case Pattern::Tag::Literal:
            render_char(out, p.ch);
            break;
        case Pattern::Tag::Any:
            out += '.';
            break;
        case Pattern::Tag::Class: {
            out += p.negated ? "[^" : "[";
            for (char s : p.sugar) render_sugar_members(out, s);
            for (char32_t c : p.chars) render_char(out, c);
            for (auto [a, b] : p.ranges) {
                render_char(out, a);
                out += '-';
                render_char(out, b);
            }
            out += ']';
            break;
        }
        case Pattern::Tag::Concat:
            for (const Pattern& item : p.items) render(out, item);
            break;
        case Pattern::Tag::Group:
            out += p.capturing ? "(" : "(?:";
            render(out, p.items[0]);
            out += ')';
            break;
        case Pattern::Tag::Repeat:
            render(out, p.items[0]);
            out += p.repeat == RepeatKind::ZeroOrMore ? '*' : p.repeat == RepeatKind::OneOrMore ? '+' : '?';
            break;
    }
}

// Shared by parse_pattern and cached_expression. Both must compile with the same options, since
// the second treats a failure as impossible after the first has succeeded.
RE2::Options regex_options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_longest_match(false);
    o.set_log_errors(false);
    o.set_max_mem(REGEX_SIZE_LIMIT);
    o.set_case_sensitive(true);
    o.set_dot_nl(false);
    return o;
}

std::string compile_message(const RE2& re) {
    if (re.error_code() == RE2::ErrorPatternTooLarge)
        return "Compiled regex exceeds size limit of " + std::to_string(REGEX_SIZE_LIMIT) + " bytes.";
    return re.error();
}

}  // namespace

Result<ParsedPattern> parse_pattern_tree(std::string_view text) {
    std::vector<char32_t> chars;
    if (!decode_utf8(text, chars)) return fail(pattern_error("pattern is not valid UTF-8"));
    PatternParser parser(std::move(chars));
    ParsedPattern out;
    if (parser.peek() == U'^') {
        parser.next();
        out.anchored_start = true;
    }
    // Returns at the end, ')' or '$', so these are the only cases to tell apart below. At depth 0
    // no group is open, which makes any ')' unmatched.
    out.root = DV_TRY(parser.parse_sequence(0));
    char32_t stop = parser.peek();
    if (stop == U')') return fail(pattern_error("unmatched ')'"));
    if (stop == U'$') {
        parser.next();
        char32_t c = parser.peek();
        if (c == U')') return fail(pattern_error("unmatched ')'"));
        if (c != END) {
            std::string reason = "'$' must end the pattern (found '";
            reason += char_text(c);
            reason += "' after it)";
            return fail(pattern_error(std::move(reason)));
        }
        out.anchored_end = true;
    }
    out.captures = parser.captures;
    return out;
}

// Parses, renders and compiles once, so that errors surface here and not at the first match.
// "^a(\d+)$" becomes ^\x{61}([\p{Nd}]+)$ with has_group set. A tree the parser accepts can still
// fail to compile, for example by exceeding the size limit.
Result<CompiledPattern> parse_pattern(std::string_view text) {
    ParsedPattern parsed = DV_TRY(parse_pattern_tree(text));
    std::string re2_text;
    if (parsed.anchored_start) re2_text += '^';
    render(re2_text, parsed.root);
    if (parsed.anchored_end) re2_text += '$';
    auto re = std::make_shared<const RE2>(re2_text, regex_options());
    if (!re->ok()) return fail(pattern_error(compile_message(*re)));
    CompiledPattern out;
    out.text = std::string(text);
    out.compiled = std::move(re);
    out.has_group = parsed.captures != 0;
    return out;
}

// ---- Per-thread cache ------------------------------------------------------

namespace {

struct RegexCacheEntry {
    std::string text;
    // Held by pointer so that the expression stays at its address when the vector grows or shifts
    // its entries.
    std::unique_ptr<RE2> compiled;
};

struct RegexCache {
    std::vector<RegexCacheEntry> entries;
    bool borrowed = false;
};

// 0 not yet made, 1 live, 2 torn down with its thread.
thread_local uint8_t tl_cache_state = 0;

// The destructor records the teardown in a plain thread-local byte, which stays readable after the
// holder is gone. Other thread-local destructors that run later are thus stopped in thread_cache
// instead of reaching a dead cache.
struct RegexCacheHolder {
    RegexCache cache;
    ~RegexCacheHolder() { tl_cache_state = 2; }
};

RegexCache& thread_cache() {
    if (tl_cache_state == 2) stop_assert("the regex cache is used while its thread ends");
    thread_local RegexCacheHolder holder;
    tl_cache_state = 1;
    return holder.cache;
}

// Marks the cache as in use for a scope, so a nested use on the same thread is caught before it
// could evict the expression being matched. A plain bool is enough because the cache belongs to
// one thread.
class CacheBorrow {
public:
    explicit CacheBorrow(RegexCache& c) : c_(c) {
        DV_ASSERT_MSG(!c_.borrowed, "the regex cache is not already borrowed");
        c_.borrowed = true;
    }
    ~CacheBorrow() { c_.borrowed = false; }
    CacheBorrow(const CacheBorrow&) = delete;
    CacheBorrow& operator=(const CacheBorrow&) = delete;

private:
    RegexCache& c_;
};

// Looks the pattern up by its source text. On a miss it compiles a copy for this thread from the
// already rendered RE2 text. The reference holds until the entry is evicted, so callers keep the
// cache borrowed while they use it.
RE2& cached_expression(RegexCache& cache, const CompiledPattern& pattern) {
    for (RegexCacheEntry& e : cache.entries)
        if (e.text.size() == pattern.text.size() && e.text == pattern.text) return *e.compiled;
    DV_ASSERT_MSG(pattern.compiled != nullptr, "an accepted pattern carries its compiled expression");
    auto re = std::make_unique<RE2>(pattern.compiled->pattern(), regex_options());
    if (!re->ok()) stop_unreachable("the pattern compiled once already");
    // Entries stay in insertion order and a hit does not move them, so the one dropped is the
    // oldest added, not the least recently used.
    if (cache.entries.size() >= REGEX_CACHE_ENTRIES) cache.entries.erase(cache.entries.begin());
    cache.entries.push_back({pattern.text, std::move(re)});
    return *cache.entries.back().compiled;
}

// The end of the text counts as a boundary and is tested first, which keeps text[pos] in range.
// `pos` must not exceed the size.
bool is_char_boundary(std::string_view text, size_t pos) {
    return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

// Returns the capture group if the pattern has one, otherwise the whole match, as a view into
// `text` that is valid only as long as the caller's bytes are.
std::optional<std::string_view> regex_extract(const CompiledPattern& pattern, std::string_view text,
                                              CaptureScratch& scratch) {
    RegexCache& cache = thread_cache();
    CacheBorrow borrow(cache);
    RE2& re = cached_expression(cache, pattern);
    size_t group = pattern.has_group ? 1 : 0;
    // The slots are kept between calls and only ever grow, so a reused scratch rarely allocates.
    // Slot 0 is the whole match and slot 1 the group.
    if (scratch.slots.size() < group + 1) scratch.slots.resize(size_t(re.NumberOfCapturingGroups()) + 1);
    DV_ASSERT(scratch.slots.size() >= group + 1);
    // A matched empty group must keep a non-null position, so the text never
    // has a null data pointer.
    const char* base = text.data() != nullptr ? text.data() : "";
    re2::StringPiece subject(base, text.size());
    if (!re.Match(subject, 0, subject.size(), RE2::UNANCHORED, scratch.slots.data(), int(group + 1)))
        return std::nullopt;
    const re2::StringPiece& g = scratch.slots[group];
    // The pattern can match without its group taking part: "(a)?b" on "b" leaves slot 1 null and
    // gives no result, while "(a*)b" on "b" gives an empty but present one.
    if (g.data() == nullptr) return std::nullopt;
    size_t start = size_t(g.data() - base);
    size_t end = start + g.size();
    DV_ASSERT_MSG(end <= text.size() && is_char_boundary(text, start) && is_char_boundary(text, end),
                  "text.is_char_boundary(start) && text.is_char_boundary(end)");
    return std::string_view(base + start, g.size());
}

// Copies the cached pattern texts of the calling thread, oldest entry first.
std::vector<std::string> regex_cache_texts() {
    RegexCache& cache = thread_cache();
    std::vector<std::string> out;
    for (const RegexCacheEntry& e : cache.entries) out.push_back(e.text);
    return out;
}

}  // namespace dravik
