// The pattern subset (accepted forms, every rejection with its exact text),
// extraction semantics, and the per-thread cache of compiled expressions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "regex/regex.h"
#include "runtime/stop.h"

using namespace dravik;

namespace {

// Pairs a pattern with the message it must fail with. The reason leaves out the "format error:
// regex: " prefix, which the test body puts in front before comparing.
struct Rejection {
    std::string pattern;
    std::string reason;
};

// Wraps inner in depth non-capturing groups, so nested(2) gives "(?:(?:a))". As none of them
// captures, the limit of one capture group cannot fire before the depth limit that the callers
// probe.
std::string nested(int depth, const std::string& inner = "a") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(?:";
    s += inner;
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
}

class PatternRejection : public ::testing::TestWithParam<Rejection> {};

TEST_P(PatternRejection, ReportsTheFirstFaultWithItsText) {
    const Rejection& c = GetParam();
    auto r = parse_pattern(c.pattern);
    // This has to stop the test rather than just record a failure, because the error is read on
    // the next lines and exists only when parsing failed.
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().variant(), EngineError::Variant::Format);
    EXPECT_EQ(r.error().display(), "format error: regex: " + c.reason) << c.pattern;
}

// Several patterns could be faulted in two ways, and the expected text fixes which one wins. "a$)"
// is an unmatched ')' and not a misplaced '$', while "(a$)" counts as an unterminated group. "a$é"
// must name the whole character, not its first UTF-8 byte. nested(33) is one level past the
// deepest nesting that the accepted list holds.
INSTANTIATE_TEST_SUITE_P(
    Subset, PatternRejection,
    ::testing::Values(
        Rejection{"a|b", "alternation '|' is not supported"},
        Rejection{"(a)(b)", "at most one capture group is supported"},
        Rejection{"((a))", "at most one capture group is supported"},
        Rejection{nested(33), "groups nest too deeply"},
        Rejection{"a)", "unmatched ')'"},
        Rejection{"a$)", "unmatched ')'"},
        Rejection{"a$b", "'$' must end the pattern (found 'b' after it)"},
        Rejection{"$$", "'$' must end the pattern (found '$' after it)"},
        Rejection{"a$*", "'$' must end the pattern (found '*' after it)"},
        Rejection{"a$é", "'$' must end the pattern (found 'é' after it)"},
        Rejection{"(a$)", "unterminated group"},
        Rejection{"(", "unterminated group"},
        Rejection{"(?", "unterminated group"},
        Rejection{"(a", "unterminated group"},
        Rejection{"(?=a)", "group modifier '?=' is not supported (lookaround is outside the subset)"},
        Rejection{"(?i)a", "group modifier '?i' is not supported (lookaround is outside the subset)"},
        Rejection{"*a", "quantifier '*' has nothing to repeat"},
        Rejection{"^*", "quantifier '*' has nothing to repeat"},
        Rejection{"(+)", "quantifier '+' has nothing to repeat"},
        Rejection{"a**", "stacked quantifiers are not supported"},
        Rejection{"a*?", "stacked quantifiers are not supported"},
        Rejection{"a+*", "stacked quantifiers are not supported"},
        Rejection{"a{2}", "counted repetitions '{n,m}' are not supported"},
        Rejection{"a}", "counted repetitions '{n,m}' are not supported"},
        Rejection{"a^", "'^' is only supported at the start of the pattern"},
        Rejection{"(^a)", "'^' is only supported at the start of the pattern"},
        Rejection{"a]", "unescaped ']' outside a class"},
        Rejection{"[]", "empty character class"},
        Rejection{"[^]", "empty character class"},
        Rejection{"[", "unterminated character class"},
        Rejection{"[a", "unterminated character class"},
        Rejection{"[a-", "unterminated character class"},
        Rejection{"[^", "unterminated character class"},
        Rejection{"[z-a]", "class range z-a is reversed"},
        Rejection{"[a-\\d]", "class sugar cannot end a range"},
        Rejection{"[\\D]", "negated sugar inside a class is not supported"},
        Rejection{"\\b", "escape \\b is not supported (backreferences and unknown escapes are outside the subset)"},
        Rejection{"(a)\\1", "escape \\1 is not supported (backreferences and unknown escapes are outside the subset)"},
        Rejection{"\\x41", "escape \\x is not supported (backreferences and unknown escapes are outside the subset)"},
        Rejection{"ab\\", "trailing backslash"},
        // Reading order decides: the alternation comes before the second group.
        Rejection{"(a)|(b)", "alternation '|' is not supported"}));

// has_group is true only for a capturing group: "(?:a)" has none, while "(?:(a))" has one.
struct Accepted {
    std::string pattern;
    bool has_group;
};

class PatternAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(PatternAccepted, CompilesAndKnowsItsGroup) {
    auto r = parse_pattern(GetParam().pattern);
    ASSERT_TRUE(r.has_value()) << GetParam().pattern << ": " << r.error().display();
    EXPECT_EQ(r->has_group, GetParam().has_group);
    // The compiled pattern keeps its source text unchanged, which the cache tests below count on
    // when they compare the held texts with the patterns.
    EXPECT_EQ(r->text, GetParam().pattern);
}

// These sit just inside the limits probed above. nested(32) is the deepest form accepted, and
// nested(31, "(a)") reaches the same 32 levels with a capture group as the innermost. "[^\\d]"
// passes although "[\\D]" is refused, and "a-&" shows that a hyphen outside a class is an ordinary
// character.
INSTANTIATE_TEST_SUITE_P(Subset, PatternAccepted,
                         ::testing::Values(Accepted{"", false}, Accepted{"^", false}, Accepted{"$", false},
                                           Accepted{"^$", false}, Accepted{"(?:a)", false},
                                           Accepted{"(a)", true}, Accepted{"(?:(a))", true},
                                           Accepted{nested(32), false}, Accepted{nested(31, "(a)"), true},
                                           Accepted{"[a-a]", false}, Accepted{"[^\\d]", false},
                                           Accepted{"[\\]]", false}, Accepted{"\\.\\\\", false},
                                           Accepted{"a-&", false}, Accepted{"[\\d-z]", false},
                                           Accepted{"é+\\é", false}));

// Returns nullopt both when the pattern fails to parse and when nothing is extracted. The EXPECT
// marks the first case as a failure, so a row expecting NONE cannot pass on a pattern that was
// refused.
std::optional<std::string> extract(const std::string& pattern, const std::string& text) {
    auto p = parse_pattern(pattern);
    EXPECT_TRUE(p.has_value()) << pattern;
    if (!p) return std::nullopt;
    CaptureScratch scratch;
    auto r = regex_extract(*p, text, scratch);
    if (!r) return std::nullopt;
    // Copied into an owned string, so the result does not depend on the pattern or the scratch,
    // which both end with this function.
    return std::string(*r);
}

// An expected nullopt and an expected "" mean different things: nothing extracted, against a match
// or group that is empty.
struct Extraction {
    std::string pattern;
    std::string text;
    std::optional<std::string> expected;
};

class PatternExtraction : public ::testing::TestWithParam<Extraction> {};

TEST_P(PatternExtraction, GivesGroupOrWholeMatchOrNothing) {
    const Extraction& c = GetParam();
    EXPECT_EQ(extract(c.pattern, c.text), c.expected) << c.pattern << " on '" << c.text << "'";
}

const std::optional<std::string> NONE = std::nullopt;

// With a group in the pattern, the group decides the result. "(a)?b" matches "b", but the group
// took no part, so nothing comes back; in "a(b*)c" on "ac" the group did take part and gives "".
// For "(a*)(?:ab)?" on "aab", a* takes both a's first, the optional part then matches nothing, and
// the group is "aa".
INSTANTIATE_TEST_SUITE_P(
    Semantics, PatternExtraction,
    ::testing::Values(
        Extraction{"(\\d+)", "ab12cd345", "12"}, Extraction{"\\d+", "ab12cd345", "12"},
        Extraction{"^\\d+", "ab12cd345", NONE}, Extraction{"(a)?b", "b", NONE},
        Extraction{"a(b*)c", "ac", ""}, Extraction{"", "abc", ""}, Extraction{"x*", "abc", ""},
        Extraction{"", "", ""}, Extraction{"(x*)", "", ""},
        // Leftmost-first: greedy within the leftmost match.
        Extraction{"a+", "baaa", "aaa"}, Extraction{"(a*)(?:ab)?", "aab", "aa"},
        // Anchors bind only at the ends of the whole text.
        Extraction{"^b", "a\nb", NONE}, Extraction{"a$", "a\n", NONE}, Extraction{"b$", "a\nb", "b"},
        // "." stops at a line feed; negated classes do not.
        Extraction{"a.c", "a\nc", NONE}, Extraction{"a[^x]c", "a\nc", "a\nc"}, Extraction{"a.c", "aéc", "aéc"},
        // Class escapes match by Unicode property.
        Extraction{"\\d+", "x\u0663\u0664y", "\u0663\u0664"}, Extraction{"\\w+", "-héllo-", "héllo"},
        Extraction{"\\s", "a\u00a0b", "\u00a0"}, Extraction{"\\S+", " ab ", "ab"},
        Extraction{"[\\d-z]+", "q9-z", "9-z"},
        // Class members, ranges and escapes read literally.
        Extraction{"[a-]+", "x-a-", "-a-"}, Extraction{"[-a]+", "-a", "-a"}, Extraction{"[\\]]", "a]", "]"},
        Extraction{"a\\.b", "axb a.b", "a.b"}, Extraction{"\\\\", "a\\b", "\\"}, Extraction{"\\t", "a\tb", "\t"},
        Extraction{"[^\\d]+", "12ab3", "ab"}, Extraction{"[\\^$.]+", "x^$.", "^$."},
        // Case-sensitive.
        Extraction{"ABC", "abc", NONE}));

TEST(PatternCompile, SizeLimitUsesTheEngineMessage) {
    std::string big;
    // The pattern is only 1,200 characters long and uses nothing outside the subset, so it can
    // fail only on its compiled size. The error must already come from parse_pattern, not from the
    // first extraction.
    for (int i = 0; i < 600; ++i) big += "\\w";
    auto r = parse_pattern(big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "format error: regex: Compiled regex exceeds size limit of 10485760 bytes.");
}

// The cache is per thread: the checks run on a fresh thread, so patterns an
// earlier test (or an earlier repeat of this one) left in the caller's cache
// cannot change the order.
void evicts_by_insertion_order() {
    std::vector<CompiledPattern> ps;
    // Nine patterns are one more than the cache holds. All are parsed up front, so the checks
    // below also need entries to be made at first extraction: if parsing filled the cache, evict0
    // would be gone before its first use.
    for (int i = 0; i < 9; ++i) ps.push_back(*parse_pattern("evict" + std::to_string(i)));
    CaptureScratch s;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(regex_extract(ps[i], "evict" + std::to_string(i), s));
    // A hit on the oldest entry does not refresh it.
    EXPECT_TRUE(regex_extract(ps[0], "evict0", s));
    // The texts are listed oldest insertion first, so front() is the next entry to be evicted.
    std::vector<std::string> held = regex_cache_texts();
    ASSERT_EQ(held.size(), REGEX_CACHE_ENTRIES);
    EXPECT_EQ(held.front(), "evict0");

    // The ninth text pushes out evict0 although it was used a moment ago. Eviction by least recent
    // use would have dropped evict1 instead.
    EXPECT_TRUE(regex_extract(ps[8], "evict8", s));
    held = regex_cache_texts();
    ASSERT_EQ(held.size(), REGEX_CACHE_ENTRIES);
    EXPECT_EQ(held.front(), "evict1");
    EXPECT_EQ(held.back(), "evict8");

    // Using the evicted pattern again compiles it anew and evicts the second one inserted.
    EXPECT_TRUE(regex_extract(ps[0], "xevict0", s));
    // The cache held evict1 to evict8 before this use, so reinserting evict0 drops evict1 and puts
    // evict0 last.
    held = regex_cache_texts();
    EXPECT_EQ(held.front(), "evict2");
    EXPECT_EQ(held.back(), "evict0");
}

TEST(RegexCache, EvictsByInsertionOrder) { std::thread(evicts_by_insertion_order).join(); }

TEST(RegexCache, SharedPatternWorksOnEveryThreadWithItsOwnCache) {
    CompiledPattern p = *parse_pattern("(\\d+)x");
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<std::string> results(4);
    std::vector<size_t> cached(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            CaptureScratch s;
            std::string text = "ab" + std::to_string(t * 111) + "x";
            // Thread 2 searches "ab222x" and must get "222". A hundred uses of one pattern must
            // leave a single cache entry, which is why the count read afterwards is 1.
            for (int k = 0; k < 100; ++k) results[t] = std::string(regex_extract(p, text, s).value_or("?"));
            cached[t] = regex_cache_texts().size();
        });
    }
    // The joins must come before the results are read, as nothing else orders the threads' writes
    // against the checks.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(results[t], std::to_string(t * 111));
        EXPECT_EQ(cached[t], 1u);
    }
}

}  // namespace
