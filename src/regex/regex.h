// The engine's regular-expression subset: `parse_pattern` validates a pattern
// against the subset with its own parser and compiles it, and `regex_extract`
// runs an accepted pattern through a per-thread cache of compiled expressions.
// Matching is done by RE2 on a rendering of the accepted tree that spells out
// the subset's meanings (Unicode classes, leftmost-first, "." without "\n").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/stringpiece.h>

#include "blocks/error.h"

namespace re2 {
class RE2;
}

namespace dravik {

inline constexpr size_t REGEX_CACHE_ENTRIES = 8;
// Size budget of one compiled expression, in bytes.
inline constexpr int64_t REGEX_SIZE_LIMIT = 10485760;

enum class RepeatKind : uint8_t { ZeroOrOne = 0, ZeroOrMore = 1, OneOrMore = 2 };

// The syntax tree of an accepted pattern. It serves validation and the
// rendering handed to RE2; matching never walks it.
struct Pattern {
    enum class Tag : uint8_t { Literal = 0, Any = 1, Class = 2, Concat = 3, Group = 4, Repeat = 5 };
    Tag tag = Tag::Concat;
    char32_t ch = 0;  // Literal
    // Class: single characters, inclusive ranges, the class escapes it holds
    // ('d', 'w', 's'; matched by their Unicode properties) and the negation.
    std::vector<char32_t> chars;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<char> sugar;  // class escapes held, by letter
    bool negated = false;
    std::vector<Pattern> items;  // Concat: nodes in order; Group/Repeat: the one inner node
    bool capturing = false;      // Group
    RepeatKind repeat = RepeatKind::ZeroOrOne;
};

// An accepted pattern: the text as received (the per-thread cache key), the
// compiled expression, and whether the pattern has its one capture group.
// Immutable and shareable between threads.
struct CompiledPattern {
    std::string text;
    std::shared_ptr<const re2::RE2> compiled;
    bool has_group = false;
};

// Caller-owned capture slots for one pattern; empty until the first extraction.
struct CaptureScratch {
    std::vector<re2::StringPiece> slots;
};

// The Format error "regex: {reason}".
EngineError pattern_error(std::string_view reason);
EngineError pattern_error(std::string&& reason);
inline EngineError pattern_error(const char* reason) { return pattern_error(std::string_view(reason)); }

// Parses the pattern, rejecting every construct outside the subset with its
// message, and compiles it.
Result<CompiledPattern> parse_pattern(std::string_view text);

// Parses without compiling; the tree's root is a Concat. Anchors are reported
// through the two flags.
struct ParsedPattern {
    Pattern root;
    bool anchored_start = false;
    bool anchored_end = false;
    uint32_t captures = 0;
};
Result<ParsedPattern> parse_pattern_tree(std::string_view text);

// The extracted part of `text`: group 1 when the pattern has its group, else
// the whole leftmost match; none on no match or when the group took no part.
std::optional<std::string_view> regex_extract(const CompiledPattern& pattern, std::string_view text,
                                              CaptureScratch& scratch);

// The pattern texts held by the calling thread's cache, oldest insertion first.
std::vector<std::string> regex_cache_texts();

}  // namespace dravik
