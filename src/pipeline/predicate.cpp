// Predicate evaluation over one block (see predicate.h). Between conjuncts the
// surviving rows are one byte mask on the stack that every answer is ANDed
// into (plain columns compare straight into it); only at the end does it
// become a selection, and the columns are gathered only when asked to.
// The mask loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/predicate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "blocks/layout.h"
#include "kernels/cmp_bits.h"
#include "kernels/compare_gdict.h"
#include "kernels/compare_text.h"
#include "kernels/isin.h"
#include "pipeline/compute_kernels.h"
#include "pipeline/dictops.h"
#include "runtime/host.h"
#include "pipeline/eval.h"
#include "pipeline/predicate_leaves.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The rows kept so far, one byte per row (bit 0): a block's worth on the
// stack, a longer block's on the heap. Every row is kept until the first
// answer narrows them. Every answer covers the whole block: a shorter one is
// a broken source or kernel, and its missing rows are never guessed.
class KeptRows {
public:
    explicit KeptRows(uint64_t n) : n_(n) {
        if (n > BLOCK_LANES) heap_.resize(n);
        p_ = n > BLOCK_LANES ? heap_.data() : inline_;
    }
    KeptRows(const KeptRows&) = delete;
    KeptRows& operator=(const KeptRows&) = delete;

    bool narrowed() const { return narrowed_; }
    uint64_t size() const { return n_; }
    // The bytes to AND an answer into in place.
    uint8_t* bytes() {
        if (!narrowed_) {
            std::memset(p_, 1, n_);
            narrowed_ = true;
        }
        return p_;
    }
    void and_with(std::span<const uint8_t> m) {
        covers(m.size());
        uint8_t* __restrict a = bytes();
        const uint8_t* __restrict b = m.data();
        for (size_t i = 0; i < n_; ++i) a[i] &= b[i];
    }
    // Stops unless an answer of `len` rows covers the block.
    void covers(uint64_t len) const { DV_ASSERT_MSG(len >= n_, "mask.len() >= rows"); }
    std::span<const uint8_t> span() const { return {p_, n_}; }

private:
    uint64_t n_;
    bool narrowed_ = false;
    uint8_t* p_;
    std::vector<uint8_t> heap_;
    uint8_t inline_[BLOCK_LANES];
};

// A conjunct of two instructions: a column and its membership test.
struct Membership {
    uint64_t column;
    const IsInSet* set;
};
std::optional<Membership> match_membership(const Program& p) {
    if (p.instrs.size() != 2) return std::nullopt;
    const auto* col = p.instrs[0].as<Instr::Col>();
    const auto* in = p.instrs[1].as<Instr::IsIn>();
    if (!col || !in || in->src != col->dst || in->dst != p.out || !in->set) return std::nullopt;
    return Membership{col->index, in->set.get()};
}

bool int_literal(const Literal& l) {
    auto t = l.tag();
    return t == Literal::Tag::Int || t == Literal::Tag::Date || t == Literal::Tag::Timestamp ||
           t == Literal::Tag::Time;
}

// The kind of a source column's cell; stops on a byte outside the kind list.
Kind cell_kind(const Cell* c) { return kind_from_byte(c->kind); }

// ---- statistics ----

template <class T>
StatsDecision decide_range(CmpOp op, T lo, T hi, T v) {
    switch (op) {
        case CmpOp::Eq:
            if (v < lo || v > hi) return StatsDecision::Fails;
            if (lo == hi && hi == v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Ne:
            if (lo == hi && hi == v) return StatsDecision::Fails;
            if (v < lo || v > hi) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Lt:
            if (lo >= v) return StatsDecision::Fails;
            if (hi < v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Le:
            if (lo > v) return StatsDecision::Fails;
            if (hi <= v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Gt:
            if (hi <= v) return StatsDecision::Fails;
            if (lo > v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Ge:
            if (hi < v) return StatsDecision::Fails;
            if (lo >= v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
    }
    return StatsDecision::Undecided;
}

StatsDecision decide_f64(CmpOp op, double lo, double hi, double v) {
    // Comparisons with NaN are false: nothing is decided from them.
    if (std::isnan(v) || std::isnan(lo) || std::isnan(hi)) return StatsDecision::Undecided;
    return decide_range(op, lo, hi, v);
}

// Bit j set when row j of the 16 at m is kept.
inline uint32_t row_bits16(const uint8_t* m) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    return uint32_t(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
#else
    uint64_t lo, hi;
    std::memcpy(&lo, m, 8);
    std::memcpy(&hi, m + 8, 8);
    constexpr uint64_t ONES = 0x0101010101010101ull, GATHER = 0x0102040810204080ull;
    return uint32_t(((lo & ONES) * GATHER) >> 56) | uint32_t(((hi & ONES) * GATHER) >> 56) << 8;
#endif
}

}  // namespace

namespace {

// The kept rows of one stretch of at most BLOCK_LANES rows, their indexes
// offset by `at`, written to out (room for the stretch and 16 more): sixteen
// rows at a time their bits gather into one word and the offsets of each
// byte of it are written without a branch per row (the writes run up to 15
// entries past the kept count). Returns the kept count.
size_t kept_in_stretch(const uint8_t* m, size_t len, uint32_t at, uint32_t* out) {
    const auto& count = BIT_OFFSETS.count;
    size_t k = 0, r = 0;
    for (; r + 16 <= len; r += 16) {
        const uint32_t bits = row_bits16(m + r);
        const uint8_t* lo = BIT_OFFSETS.at[bits & 255];
        const uint8_t* hi = BIT_OFFSETS.at[bits >> 8];
        const uint32_t base = at + uint32_t(r);
        for (int j = 0; j < 8; ++j) out[k + j] = base + lo[j];
        k += count[bits & 255];
        for (int j = 0; j < 8; ++j) out[k + j] = base + 8 + hi[j];
        k += count[bits >> 8];
    }
    for (; r < len; ++r) {
        out[k] = at + uint32_t(r);
        k += m[r] & 1;
    }
    return k;
}

#if defined(__x86_64__)
// The same with AVX2: 32 rows' bits at a time, and per 8 rows one widened
// store of their offsets and a population count, so the running count is the
// only chain between steps.
[[gnu::target("avx2,popcnt")]] size_t kept_in_stretch_avx2(const uint8_t* m, size_t len, uint32_t at,
                                                            uint32_t* out) {
    size_t k = 0, r = 0;
    for (; r + 32 <= len; r += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + r));
        const uint32_t bits = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(v, 7)));
        for (int q = 0; q < 4; ++q) {
            const uint32_t b = (bits >> (8 * q)) & 255;
            const __m128i offs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(BIT_OFFSETS.at[b]));
            const __m256i idx = _mm256_add_epi32(_mm256_cvtepu8_epi32(offs),
                                                 _mm256_set1_epi32(int(at + uint32_t(r) + 8 * q)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), idx);
            k += size_t(__builtin_popcount(b));
        }
    }
    for (; r < len; ++r) {
        out[k] = at + uint32_t(r);
        k += m[r] & 1;
    }
    return k;
}
#endif

}  // namespace

// One pass: each block's worth of rows is written to a stack buffer, then
// its kept entries copied out (for one block, the exact allocation); the
// AVX2 loop where the comparison kernels run theirs.
std::vector<uint32_t> kept_row_indexes(std::span<const uint8_t> rows) {
    std::vector<uint32_t> sel;
    uint32_t buf[BLOCK_LANES + 16];
    [[maybe_unused]] const bool avx2 = !rows.empty() && cpu_has_avx2();
    for (size_t at = 0; at < rows.size(); at += BLOCK_LANES) {
        const size_t len = std::min<size_t>(BLOCK_LANES, rows.size() - at);
#if defined(__x86_64__)
        const size_t k = avx2 ? kept_in_stretch_avx2(rows.data() + at, len, uint32_t(at), buf)
                              : kept_in_stretch(rows.data() + at, len, uint32_t(at), buf);
#else
        const size_t k = kept_in_stretch(rows.data() + at, len, uint32_t(at), buf);
#endif
        sel.insert(sel.end(), buf, buf + k);
    }
    return sel;
}

StatsDecision decide_from_stats(const ColumnStats& s, CmpOp op, const Literal& lit) {
    StatsDecision d = StatsDecision::Undecided;
    switch (s.tag) {
        case ColumnStats::Tag::IntRange:
            if (int_literal(lit)) d = decide_range(op, s.int_min, s.int_max, lit.as_int());
            else if (lit.tag() == Literal::Tag::Float)
                d = decide_f64(op, double(s.int_min), double(s.int_max), lit.as_float());
            break;
        case ColumnStats::Tag::FloatRange:
            if (lit.tag() == Literal::Tag::Int) d = decide_f64(op, s.float_min, s.float_max, double(lit.as_int()));
            else if (lit.tag() == Literal::Tag::Float) d = decide_f64(op, s.float_min, s.float_max, lit.as_float());
            break;
        case ColumnStats::Tag::KeyRange:
            if (lit.tag() == Literal::Tag::Str) {
                if (auto key = pack_sym8(lit.as_str())) d = decide_range(op, s.key_min, s.key_max, *key);
            }
            break;
        case ColumnStats::Tag::None: break;
    }
    if (d == StatsDecision::PassesWhereValid && s.all_valid) return StatsDecision::Passes;
    return d;
}

namespace {

// A column-literal group over a frame-of-reference block cell as row tests
// on its codes: each open condition moved into code space (lane = base +
// code) as a code range; a condition no code meets empties the rows, one
// every code meets is dropped. False, rows and tests untouched, for a
// literal of another kind or a cell the code walkers do not read (width 0).
// What a code-space group gives: refused, tests added, or no code meets some
// condition (the caller empties the rows; no test added).
enum class CodeTests : uint8_t { Refused, Added, NoneMeet };

template <class Tests>
CodeTests for_code_tests(const Cell* cell, std::span<const Condition> conds, std::span<const StatsDecision> decisions,
                         Tests& tests) {
    if (!std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return int_literal(c.literal); }))
        return CodeTests::Refused;
    if (cell->payload_len < FOR_HEADER) return CodeTests::Refused;
    const ForView h = for_view(cell);
    if (h.width == 0 || h.width > 64) return CodeTests::Refused;
    const uint64_t n = cell->lanes;
    const __int128 top = (__int128(1) << h.width) - 1;
    const size_t first = tests.size();
    for (size_t i = 0; i < conds.size(); ++i) {
        if (decisions[i] == StatsDecision::Passes) continue;
        const CmpOp op = conds[i].op;
        const __int128 d = __int128(conds[i].literal.as_int()) - __int128(int64_t(h.base));
        // The code range [lo, hi] the condition holds on (outside it for Ne);
        // none when no code meets it, every code when it is dropped.
        bool none = false, every = false, outside = false;
        __int128 lo = 0, hi = top;
        if (d < 0) {
            none = op == CmpOp::Eq || op == CmpOp::Lt || op == CmpOp::Le;
            every = !none;
        } else if (d > top) {
            none = op == CmpOp::Eq || op == CmpOp::Gt || op == CmpOp::Ge;
            every = !none;
        } else {
            switch (op) {
                case CmpOp::Eq: lo = hi = d; break;
                case CmpOp::Ne: lo = hi = d, outside = true; break;
                case CmpOp::Lt: none = d == 0, hi = d - 1; break;
                case CmpOp::Le: hi = d; break;
                case CmpOp::Gt: none = d == top, lo = d + 1; break;
                default: lo = d; break;
            }
        }
        if (every) continue;
        if (none) {
            tests.resize(first);
            return CodeTests::NoneMeet;
        }
        RowTest t;
        t.lanes = h.codes;
        t.form = RowTestLanes::ForCodes;
        t.width = h.width;
        t.outside = outside;
        t.lo = uint64_t(lo);
        t.hi = uint64_t(hi);
        t.len = h.codes_len;
        t.count = n;
        tests.push_back(t);
    }
    if (const uint8_t* valid = block_mask(cell)) {
        if (tests.size() == first) tests.push_back(RowTest{});
        for (size_t t = first; t < tests.size(); ++t) tests[t].valid = valid;
    }
    return CodeTests::Added;
}

bool for_group_tests(const Cell* cell, std::span<const Condition> conds, std::span<const StatsDecision> decisions,
                     KeptRows& rows, std::pmr::vector<RowTest>& tests) {
    const CodeTests r = for_code_tests(cell, conds, decisions, tests);
    if (r == CodeTests::NoneMeet) std::memset(rows.bytes(), 0, cell->lanes);
    return r != CodeTests::Refused;
}

// Row tests on a block's one-byte codes from a pass byte per entry
// (pass[0..entries), every code at or past `entries` failing): the passing
// codes in one run [a, b] are one range test; failing codes in one run below
// the passing ones' end the range of every entry and a test outside the run.
// No passing entry empties the rows. False, rows and tests untouched, for
// passing entries scattered otherwise.
bool code_pass_tests(const Cell* cell, const uint8_t* pass, uint32_t entries, KeptRows& rows,
                     std::pmr::vector<RowTest>& tests) {
    const uint64_t n = cell->lanes;
    // The first and last passing codes, and the first and last failing ones below the last passing.
    int first_pass = -1, last_pass = -1;
    uint32_t passing = 0;
    for (uint32_t j = 0; j < entries; ++j)
        if (pass[j]) {
            if (first_pass < 0) first_pass = int(j);
            last_pass = int(j);
            ++passing;
        }
    if (passing == 0) {
        std::memset(rows.bytes(), 0, n);
        return true;
    }
    const auto range = [&](uint64_t lo, uint64_t hi, bool outside) {
        RowTest t;
        t.lanes = cell->payload;
        t.form = RowTestLanes::ForCodes;
        t.width = 8;
        t.outside = outside;
        t.lo = lo;
        t.hi = hi;
        t.len = n;
        t.count = n;
        return t;
    };
    const size_t first = tests.size();
    if (passing == uint32_t(last_pass - first_pass + 1)) {
        tests.push_back(range(uint64_t(first_pass), uint64_t(last_pass), false));
    } else {
        int first_fail = -1, last_fail = -1;
        for (int j = 0; j < last_pass; ++j)
            if (!pass[j]) {
                if (first_fail < 0) first_fail = j;
                last_fail = j;
            }
        const uint32_t failing = uint32_t(last_pass + 1) - passing;
        if (failing != uint32_t(last_fail - first_fail + 1)) return false;
        tests.push_back(range(0, uint64_t(last_pass), false));
        tests.push_back(range(uint64_t(first_fail), uint64_t(last_fail), true));
    }
    if (const uint8_t* valid = block_mask(cell))
        for (size_t t = first; t < tests.size(); ++t) tests[t].valid = valid;
    return true;
}

bool str_literals(std::span<const Condition> conds) {
    return std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return c.literal.tag() == Literal::Tag::Str; });
}

// A text group over a dictionary block of one-byte codes (its own
// dictionary's, or the global dictionary's) as row tests on the codes: every
// open condition answers each entry once (a global dictionary's answers come
// from the dictionary-operation cache, computed once per dictionary,
// operator and text, of which only the entries a one-byte code can name are
// looked at), and the entries passing them all become code ranges
// (code_pass_tests). Codes past the answered entries (none in a sound block)
// never pass. False, rows and tests untouched, for a literal of another
// kind, wider codes, or passing entries scattered (the lanes then look their
// codes up one by one).
bool dict_group_tests(const Cell* cell, bool global, std::span<const Condition> conds,
                      std::span<const StatsDecision> decisions, KeptRows& rows, std::pmr::vector<RowTest>& tests) {
    if (!str_literals(conds)) return false;
    const Cell* dict = cell->child_cell();
    const uint64_t n = cell->lanes;
    if (!dict || payload_body_len(cell) < n) return false;
    if ((global ? global_dict_block_code_width(cell) : dict_code_width(dict->lanes)) != 1) return false;
    // The codes are asked for at once, so their fetch overlaps the entries' answers.
    for (uint64_t off = 0; off < n; off += 64) __builtin_prefetch(cell->payload + off);
    uint8_t pass[256];
    std::memset(pass, 1, sizeof pass);
    uint64_t entries = std::min<uint64_t>(dict->lanes, 256);
    for (size_t i = 0; i < conds.size(); ++i) {
        if (decisions[i] == StatsDecision::Passes) continue;
        const CmpOp op = conds[i].op;
        const std::string_view text = conds[i].literal.as_str();
        uint8_t table[256];
        DictOpValueRc held;
        std::span<const uint8_t> answers;
        if (global) {
            held = dict_cache_get_or_compute(dict, cmp_cache_key(op, text), [&] { return dict_cmp_table(dict, op, text); });
            answers = expect_dict_bytes(*held);
        } else {
            answers = std::span<const uint8_t>(table, dict_entry_answers(dict, op, text, table));
        }
        entries = std::min<uint64_t>(entries, answers.size());
        for (uint64_t j = 0; j < entries; ++j) pass[j] &= answers[j] & 1;
    }
    return code_pass_tests(cell, pass, uint32_t(entries), rows, tests);
}

// A text group over a block of packed short strings as row tests on the
// words: an equality or inequality is one of the 64-bit word (the literal's
// packing; the order of packed words is unsigned, so the ordered operators
// stay on the byte answers), a literal no word can hold decides its
// condition. False, rows and tests untouched, for a literal of another kind
// or an ordered operator left open.
bool sym8_group_tests(const Cell* cell, std::span<const Condition> conds, std::span<const StatsDecision> decisions,
                      KeptRows& rows, std::pmr::vector<RowTest>& tests) {
    const uint64_t n = cell->lanes;
    if (payload_body_len(cell) < 8 * n) return false;
    if (!str_literals(conds)) return false;
    Sym8Literal lits[8];
    if (conds.size() > std::size(lits)) return false;
    for (size_t i = 0; i < conds.size(); ++i) {
        if (decisions[i] == StatsDecision::Passes) continue;
        lits[i] = sym8_literal(conds[i].op, conds[i].literal.as_str());
        if (lits[i].decided < 0 && lits[i].op != CmpOp::Eq && lits[i].op != CmpOp::Ne) return false;
    }
    const size_t first = tests.size();
    for (size_t i = 0; i < conds.size(); ++i) {
        if (decisions[i] == StatsDecision::Passes || lits[i].decided == 1) continue;
        if (lits[i].decided == 0) {
            tests.resize(first);
            std::memset(rows.bytes(), 0, n);
            return true;
        }
        tests.push_back(RowTest{cell->payload, nullptr, RowTestLanes::I64, lits[i].op, int64_t(lits[i].key), 0});
    }
    if (const uint8_t* valid = block_mask(cell)) {
        if (tests.size() == first) tests.push_back(RowTest{});
        for (size_t t = first; t < tests.size(); ++t) tests[t].valid = valid;
    }
    return true;
}

// The row test of one condition on a plain cell's 8-byte lanes.
RowTest plain_test(const Cell* cell, RowTestLanes form, CmpOp op, int64_t i, double f, const void* next) {
    RowTest t;
    t.lanes = cell->payload;
    t.form = form;
    t.op = op;
    t.i = i;
    t.f = f;
    t.next = next;
    return t;
}

// A column-literal group over a plain block cell of 8-byte lanes as row
// tests on its payload: Int-laned lanes against Int-like literals (a
// condition the zone map fails means no row meets it, one it passes where
// valid needs no test of its own), Float lanes against numeric ones; `next`
// is where the column's next block lies, when its source says. Refused,
// tests untouched, for another cell, a literal of another kind or a payload
// short of the lanes.
template <class Tests>
CodeTests plain_code_tests(const Cell* cell, std::span<const Condition> conds, std::span<const StatsDecision> decisions,
                           const void* next, Tests& tests) {
    if (cell->enc() != Encoding::Plain) return CodeTests::Refused;
    const Kind k = cell_kind(cell);
    const uint64_t n = cell->lanes;
    const size_t first = tests.size();
    if (is_int_laned(k)) {
        if (!std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return int_literal(c.literal); }))
            return CodeTests::Refused;
        if (payload_body_len(cell) < 8 * n) return CodeTests::Refused;
        const bool zoned = cell->has(attrs::HAS_ZONEMAP);
        for (size_t i = 0; i < conds.size(); ++i) {
            if (decisions[i] == StatsDecision::Passes) continue;
            const int64_t v = conds[i].literal.as_int();
            const StatsDecision d = zoned ? decide_range(conds[i].op, int64_t(cell->min), int64_t(cell->max), v)
                                          : StatsDecision::Undecided;
            if (d == StatsDecision::PassesWhereValid) continue;
            if (d == StatsDecision::Fails) {
                tests.resize(first);
                return CodeTests::NoneMeet;
            }
            tests.push_back(plain_test(cell, RowTestLanes::I64, conds[i].op, v, 0, next));
        }
    } else if (k == Kind::Float) {
        for (const Condition& c : conds) {
            const auto t = c.literal.tag();
            if (t != Literal::Tag::Float && t != Literal::Tag::Int) return CodeTests::Refused;
        }
        if (payload_body_len(cell) < 8 * n) return CodeTests::Refused;
        for (size_t i = 0; i < conds.size(); ++i) {
            if (decisions[i] == StatsDecision::Passes) continue;
            const Literal& l = conds[i].literal;
            const double v = l.tag() == Literal::Tag::Float ? l.as_float() : double(l.as_int());
            tests.push_back(plain_test(cell, RowTestLanes::F64, conds[i].op, 0, v, next));
        }
    } else {
        return CodeTests::Refused;
    }
    // Null lanes fail even where the zone map passed every condition.
    if (const uint8_t* valid = block_mask(cell)) {
        if (tests.size() == first) tests.push_back(RowTest{});
        for (size_t t = first; t < tests.size(); ++t) tests[t].valid = valid;
    }
    return CodeTests::Added;
}

// Whether plain lanes and one-byte dictionary codes take row tests: in the
// baseline copy too where its words compare two lanes (sixteen codes) an
// instruction (x86-64), else only with AVX2.
bool plain_takes_tests(uint64_t n) {
#if defined(__x86_64__)
    return n <= BLOCK_LANES;
#else
    return n <= BLOCK_LANES && cpu_has_avx2();
#endif
}

// A column-literal group answered in place when its source column holds a
// plain block cell of the block's rows: every condition the statistics left
// open is compared straight from the payload. With AVX2 (plain lanes: on any
// x86-64) the conditions become row tests run at the end, all columns 64 rows
// at a time, straight into the selection (a condition the zone map fails
// empties the rows at once); else they are ANDed into the kept rows here.
// False, rows and tests untouched, for any other cell or a literal of another
// kind. Frame-of-reference codes, dictionary codes and packed short strings
// take row tests of their own (above).
bool group_in_place(const Cell* cell, const void* next, std::span<const Condition> conds,
                    std::span<const StatsDecision> decisions, KeptRows& rows, std::pmr::vector<RowTest>& tests,
                    std::pmr::memory_resource* scratch) {
    if (cell->lanes != rows.size()) return false;
    const Kind k = cell_kind(cell);
    const uint64_t n = cell->lanes;
    const bool as_tests = n <= BLOCK_LANES && cpu_has_avx2();
    const bool plain_tests = plain_takes_tests(n);
    if (cell->enc() == Encoding::For && as_tests && is_int_laned(k))
        return for_group_tests(cell, conds, decisions, rows, tests);
    if ((cell->enc() == Encoding::Dict || cell->enc() == Encoding::GlobalDict) && plain_tests && k == Kind::Str)
        return dict_group_tests(cell, cell->enc() == Encoding::GlobalDict, conds, decisions, rows, tests);
    if (cell->enc() == Encoding::Sym8 && as_tests && k == Kind::Str)
        return sym8_group_tests(cell, conds, decisions, rows, tests);
    if (cell->enc() != Encoding::Plain) return false;
    if (plain_tests) {
        const CodeTests r = plain_code_tests(cell, conds, decisions, next, tests);
        if (r == CodeTests::NoneMeet) std::memset(rows.bytes(), 0, n);
        return r != CodeTests::Refused;
    }
    if (is_int_laned(k)) {
        if (!std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return int_literal(c.literal); }))
            return false;
        std::pmr::vector<IntCondition> open(scratch);
        open.reserve(conds.size());
        for (size_t i = 0; i < conds.size(); ++i)
            if (decisions[i] != StatsDecision::Passes) open.push_back({conds[i].op, conds[i].literal.as_int()});
        return int_conditions_into_rows(cell, open, rows.bytes());
    }
    if (k != Kind::Float) return false;
    for (const Condition& c : conds) {
        const auto t = c.literal.tag();
        if (t != Literal::Tag::Float && t != Literal::Tag::Int) return false;
    }
    auto value = [](const Literal& l) { return l.tag() == Literal::Tag::Float ? l.as_float() : double(l.as_int()); };
    // Every condition reads the same cell: the first one compared tells
    // whether it can be read in place (a refusal leaves the rows untouched).
    bool compared = false;
    for (size_t i = 0; i < conds.size(); ++i) {
        if (decisions[i] == StatsDecision::Passes) continue;
        if (!float_condition_into_rows(cell, conds[i].op, value(conds[i].literal), rows.bytes())) {
            if (!compared) return false;
            stop_assert("a plain Float cell compares every condition in place");
        }
        compared = true;
    }
    return true;
}

// Conjuncts a counted filter takes at most (each column may add a test of
// its validity alone).
constexpr size_t COUNTED_MAX = 8;

// Room for a counted filter's row tests on the stack: each condition's test
// and each column's validity test.
struct CountedTests {
    RowTest at[2 * COUNTED_MAX];
    size_t n = 0;
    size_t size() const { return n; }
    void push_back(const RowTest& t) {
        if (n == std::size(at)) stop_assert("a counted filter has room for its tests");
        at[n++] = t;
    }
    void resize(size_t k) { n = k; }
    RowTest& operator[](size_t i) { return at[i]; }
    std::span<const RowTest> span() const { return {at, n}; }
};

// The columns of the block that the row tests leave unread and that are
// read at the kept rows next (gathered or passed on with the selection):
// source cells of 8-byte lanes or frame-of-reference codes, at most
// std::size(into); `tested` of a cell says whether the tests read it, and
// `tests_read` cells are. Their lines are fetched as the tests find each
// word's kept rows. Returns their number.
template <class Tested>
size_t kept_row_fetches(const BlockColumns& columns, size_t tests_read, const Tested& tested, uint64_t n,
                        std::span<RowFetch> into) {
    // A tested cell is one column's: with every column tested none is left.
    if (tests_read >= columns.size()) return 0;
    size_t k = 0;
    for (const BlockColumn& c : columns) {
        if (k == into.size()) break;
        const Cell* cell = held_source_cell(c);
        if (!cell || cell->lanes != n || !cell->payload || tested(cell)) continue;
        const Kind kind = cell_kind(cell);
        const bool words = is_int_laned(kind) || kind == Kind::Float || kind == Kind::Str;
        if (words && (cell->enc() == Encoding::Plain || (cell->enc() == Encoding::Sym8 && kind == Kind::Str)) &&
            payload_body_len(cell) >= 8 * n) {
            into[k++] = RowFetch{cell->payload, 64, 8 * n};
        } else if (is_int_laned(kind) && cell->enc() == Encoding::For && cell->payload_len > FOR_HEADER) {
            const ForView h = for_view(cell);
            if (h.width == 0 || h.width > 64) continue;
            into[k++] = RowFetch{h.codes, h.width, h.codes_len};
        }
    }
    return k;
}

// The row tests of one column-literal condition that the statistics left
// open (decision d) on a source block cell of the block's rows, as the group
// pass takes a group of one: frame-of-reference codes where the AVX2 copies
// test them, plain 8-byte lanes where they take row tests. Refused for any
// other cell (the group pass then goes its own way).
template <class Tests>
CodeTests single_cell_tests(const Cell* cell, const void* next, const Condition& cond, StatsDecision d, Tests& tests) {
    const std::span<const Condition> one(&cond, 1);
    const std::span<const StatsDecision> decided(&d, 1);
    const uint64_t n = cell->lanes;
    if (cell->enc() == Encoding::For)
        return n <= BLOCK_LANES && cpu_has_avx2() && is_int_laned(cell_kind(cell))
                   ? for_code_tests(cell, one, decided, tests)
                   : CodeTests::Refused;
    return plain_takes_tests(n) ? plain_code_tests(cell, one, decided, next, tests) : CodeTests::Refused;
}

// The conjuncts one block answered on encoded lanes, added to the shared
// counters once as the evaluation leaves.
struct EncodedTally {
    OpCounts& counts;
    uint64_t n = 0;
    ~EncodedTally() {
        if (n) counts.add(OpCounter::CmpEncoded, n);
    }
};

// What an evaluation gives: the narrowed block, or only the number of rows
// it keeps.
struct KeptCount {
    uint64_t n;
};

// The evaluation of both results; the block is consumed only for a Block.
template <class Out>
Result<Out> evaluate(std::span<const Program> conjuncts, Block& block, bool gather, OpCounts& counts) {
    constexpr bool COUNT = std::is_same_v<Out, KeptCount>;
    EncodedTally encoded{counts};
    const uint64_t n = block.rows;
    auto emptied = [&]() -> Result<Out> {
        if constexpr (COUNT) return KeptCount{0};
        else return block_take(block.columns, Selection{});
    };
    auto unchanged = [&]() -> Result<Out> {
        if constexpr (COUNT) return KeptCount{n};
        else return std::move(block);
    };
    auto source_of = [&](uint64_t c) -> const LaneSourceRc* {
        if (c >= block.columns.size()) stop_index(block.columns.size(), c);
        return block.columns[c].source();
    };
    // The rows kept by plain and coded columns' row tests (and the rows kept
    // so far, where given): their number, or the narrowed block. The columns
    // the tests leave unread are fetched at the kept rows on the way; the
    // gathered block is taken straight from the tests' indexes.
    auto by_tests = [&](std::span<const RowTest> t, const uint8_t* kept_rows, size_t tests_read,
                        const auto& tested) -> Result<Out> {
        if constexpr (COUNT) {
            return KeptCount{rows_passing_count(t, kept_rows, n)};
        } else {
            uint32_t buf[BLOCK_LANES + 64];
            RowFetch fetch[4];
            const size_t fetched = kept_row_fetches(block.columns, tests_read, tested, n, fetch);
            const uint64_t kept = rows_passing(t, kept_rows, n, buf, std::span<const RowFetch>(fetch, fetched));
            if (kept == n) return unchanged();
            if (gather || kept == 0) return block_take(block.columns, Selection(buf, kept));
            std::vector<uint32_t> sel = spare_selection();
            sel.assign(buf, buf + kept);
            block.selection = std::move(sel);
            return std::move(block);
        }
    };

    // One column-literal conjunct on a source block cell of plain lanes or
    // frame-of-reference codes, the commonest filter, is answered as the
    // passes below answer it, without their bookkeeping: the cell's
    // statistics first (such a source evaluates no conditions of its own),
    // then its row tests.
    if (conjuncts.size() == 1 && n <= BLOCK_LANES) {
        const std::optional<ColCmpLit> m = match_col_cmp_lit(conjuncts[0]);
        if (m && uint8_t(m->op) < 6) {
            const LaneSourceRc* src = source_of(m->index);
            const LaneSource* held = src ? src->get() : nullptr;
            const Cell* cell = held ? held->held_cell() : nullptr;
            if (cell && cell->lanes == n) {
                const Condition cond{m->op, *m->lit};
                const StatsDecision d =
                    decide_from_stats(CellLaneSource::cell_column_stats(cell), cond.op, cond.literal);
                if (d == StatsDecision::Fails) return emptied();
                if (d == StatsDecision::Passes) return unchanged();
                CountedTests one;
                const CodeTests r = single_cell_tests(cell, held->next_lanes(), cond, d, one);
                if (r != CodeTests::Refused) {
                    ++encoded.n;
                    if (r == CodeTests::NoneMeet) return emptied();
                    if (one.size() == 0) return unchanged();
                    return by_tests(one.span(), nullptr, 1, [cell](const Cell* c) { return c == cell; });
                }
            }
        }
    }

    // Column-literal conjuncts, grouped by column in order of first appearance:
    // per conjunct its match and whether it is answered (bit 0) or grouped (bit 1).
    // The bookkeeping lives in a stack arena (the heap only past it).
    std::byte arena[2048];
    std::pmr::monotonic_buffer_resource local(arena, sizeof arena);
    const size_t k = conjuncts.size();
    std::pmr::vector<std::optional<ColCmpLit>> matched(k, &local);
    std::pmr::vector<uint8_t> state(k, 0, &local);
    constexpr uint8_t HANDLED = 1, GROUPED = 2;
    for (size_t i = 0; i < k; ++i) matched[i] = match_col_cmp_lit(conjuncts[i]);

    KeptRows rows(n);
    std::pmr::vector<size_t> members(&local);
    std::pmr::vector<Condition> conds(&local);
    std::pmr::vector<StatsDecision> decisions(&local);
    // The row tests of plain columns, and the cells they read (a source may
    // hand out a cell of its own making).
    std::pmr::vector<RowTest> tests(&local);
    std::pmr::vector<CellRef> tested(&local);
    members.reserve(k);
    conds.reserve(k);
    decisions.reserve(k);
    tests.reserve(k);
    tested.reserve(k);

    for (size_t i = 0; i < k; ++i) {
        if (!matched[i] || (state[i] & GROUPED)) continue;
        const uint64_t column = matched[i]->index;
        members.clear();
        conds.clear();
        for (size_t j = i; j < k; ++j)
            if (matched[j] && matched[j]->index == column) {
                state[j] |= GROUPED;
                members.push_back(j);
                conds.push_back(Condition{matched[j]->op, *matched[j]->lit});
            }
        const LaneSourceRc* src = source_of(column);
        if (!src) continue;
        // The block's statistics may decide the whole group.
        const ColumnStats stats = (*src)->stats();
        bool all_pass = true;
        decisions.clear();
        for (const Condition& c : conds) {
            StatsDecision d = decide_from_stats(stats, c.op, c.literal);
            if (d == StatsDecision::Fails) return emptied();
            all_pass &= d == StatsDecision::Passes;
            decisions.push_back(d);
        }
        auto answered = [&] {
            for (size_t j : members) state[j] |= HANDLED;
        };
        if (all_pass) {
            answered();
            continue;
        }
        ConditionBytes answer = DV_TRY((*src)->eval_conditions(conds));
        if (!answer) {
            CellRef cell = (*src)->cell();
            if (!cell) continue;
            const size_t had = tests.size();
            if (group_in_place(cell.get(), (*src)->next_lanes(), conds, decisions, rows, tests, &local)) {
                if (tests.size() > had) tested.push_back(std::move(cell));
                ++encoded.n;
                answered();
                continue;
            }
            if (conds.size() >= 2 && is_int_laned(cell_kind(cell.get())) &&
                std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return int_literal(c.literal); })) {
                std::vector<IntCondition> ints;
                for (const Condition& c : conds) ints.push_back({c.op, c.literal.as_int()});
                answer = int_conditions_on_leaves(cell.get(), ints);
            }
        }
        if (!answer) continue;
        ++encoded.n;
        rows.and_with(*answer);
        answered();
    }

    for (size_t i = 0; i < k; ++i) {
        if (state[i] & HANDLED) continue;
        const Program& p = conjuncts[i];
        std::optional<std::vector<uint8_t>> answer;

        if (auto mem = match_membership(p)) {
            if (const LaneSourceRc* src = source_of(mem->column)) {
                if (mem->set->variant == IsInSet::Variant::Str) {
                    ColumnStats s = (*src)->stats();
                    if (s.tag == ColumnStats::Tag::KeyRange) {
                        const auto& keys = mem->set->str.symbols;
                        auto it = std::lower_bound(keys.begin(), keys.end(), s.key_min);
                        if (it == keys.end() || *it > s.key_max) return emptied();
                        if (s.key_min == s.key_max && s.all_valid && *it == s.key_min) continue;
                    }
                } else if (mem->set->variant == IsInSet::Variant::Int && !mem->set->small_members.empty()) {
                    // No member within the block's integer range: no row passes.
                    ColumnStats s = (*src)->stats();
                    const auto& members = mem->set->small_members;
                    if (s.tag == ColumnStats::Tag::IntRange &&
                        std::none_of(members.begin(), members.end(), [&](uint64_t m) {
                            return int64_t(m) >= s.int_min && int64_t(m) <= s.int_max;
                        }))
                        return emptied();
                }
                if (CellRef cell = (*src)->cell()) {
                    Kind k = cell_kind(cell.get());
                    auto v = mem->set->variant;
                    bool pairs = (v == IsInSet::Variant::Str && k == Kind::Str) ||
                                 (v == IsInSet::Variant::Int && is_int_laned(k)) ||
                                 (v == IsInSet::Variant::Float && k == Kind::Float);
                    if (pairs) answer = membership_on_leaves(cell.get(), *mem->set);
                }
            }
        } else if (const auto& m = matched[i]) {
            if (const LaneSourceRc* src = source_of(m->index)) {
                StatsDecision d = decide_from_stats((*src)->stats(), m->op, *m->lit);
                if (d == StatsDecision::Fails) return emptied();
                if (d == StatsDecision::Passes) continue;
                if (CellRef cell = (*src)->cell()) {
                    Kind k = cell_kind(cell.get());
                    if (int_literal(*m->lit) && is_int_laned(k))
                        answer = int_condition_on_leaves(cell.get(), m->op, m->lit->as_int());
                    else if (m->lit->tag() == Literal::Tag::Str && k == Kind::Str)
                        answer = str_condition_on_leaves(cell.get(), m->op, m->lit->as_str());
                    else if (k == Kind::Float && m->lit->tag() == Literal::Tag::Float)
                        answer = float_condition_on_leaves(cell.get(), m->op, m->lit->as_float());
                    else if (k == Kind::Float && m->lit->tag() == Literal::Tag::Int)
                        answer = float_condition_on_leaves(cell.get(), m->op, double(m->lit->as_int()));
                }
            }
        }
        if (answer) {
            ++encoded.n;
            rows.and_with(*answer);
            continue;
        }

        // The block evaluator answers, ANDed straight into the kept rows.
        VectorRc v = DV_TRY(eval_out_slot(p, block.columns, n, counts));
        const std::optional<std::vector<uint8_t>>& valid = v->validity;
        if (const auto* b = v->lanes.as<vec::Lanes::Bool>()) {
            rows.covers(b->values.size());
            const uint8_t* __restrict val = b->values.data();
            const uint8_t* __restrict ok = nullptr;
            if (valid) {
                if (valid->size() < n) stop_index(valid->size(), n - 1);
                ok = valid->data();
            }
            uint8_t* __restrict out = rows.bytes();
            if (ok) for (size_t r = 0; r < n; ++r) out[r] &= val[r] & ok[r] & 1;
            else for (size_t r = 0; r < n; ++r) out[r] &= val[r] & 1;
        } else if (const auto* bits = v->lanes.as<vec::Lanes::BoolBits>()) {
            const Cell* c = bits->cell.get();
            rows.covers(c->lanes);
            if (valid && valid->size() < n) stop_index(valid->size(), n - 1);
            uint8_t* out = rows.bytes();
            for (uint64_t r = 0; r < n; ++r)
                out[r] &= ((c->payload[r >> 3] >> (r & 7)) & 1) & (valid ? (*valid)[r] & 1 : 1);
        } else if (const auto* c = v->lanes.as<vec::Lanes::Const>()) {
            if (c->value.tag == ConstValue::Tag::Bool && c->value.b) continue;
            return emptied();
        } else {
            stop_unreachable("predicates type to Bool, see schema::expr_kind");
        }
    }

    if (!tests.empty()) {
        auto is_tested = [&](const Cell* c) {
            return std::any_of(tested.begin(), tested.end(), [&](const CellRef& t) { return t.get() == c; });
        };
        return by_tests(tests, rows.narrowed() ? rows.span().data() : nullptr, tested.size(), is_tested);
    }
    if (!rows.narrowed()) return unchanged();
    if constexpr (COUNT) {
        uint64_t kept = 0;
        for (uint8_t b : rows.span()) kept += b & 1;
        return KeptCount{kept};
    } else {
        std::vector<uint32_t> sel = kept_row_indexes(rows.span());
        if (sel.size() == n) {
            keep_spare_selection(std::move(sel));
            return unchanged();
        }
        if (gather || sel.empty()) {
            Result<Block> taken = block_take(block.columns, sel);
            keep_spare_selection(std::move(sel));
            return taken;
        }
        block.selection = std::move(sel);
        return std::move(block);
    }
}

}  // namespace

Result<Block> eval_predicate(std::span<const Program> conjuncts, Block block, bool gather, OpCounts& counts) {
    if (conjuncts.empty()) return block;
    return evaluate<Block>(conjuncts, block, gather, counts);
}

Result<uint64_t> eval_predicate_count(std::span<const Program> conjuncts, Block& block, OpCounts& counts) {
    if (block.selection) stop_assert("a counted block carries no selection");
    if (conjuncts.empty()) return block.rows;
    return DV_TRY(evaluate<KeptCount>(conjuncts, block, false, counts)).n;
}

std::optional<CountedConjuncts> counted_conjuncts(std::span<const Program> conjuncts) {
    if (conjuncts.empty() || conjuncts.size() > COUNTED_MAX) return std::nullopt;
    std::vector<ColCmpLit> matched;
    for (const Program& p : conjuncts) {
        auto m = match_col_cmp_lit(p);
        if (!m || uint8_t(m->op) >= 6) return std::nullopt;
        if (!m->lit->is_int_like() && m->lit->tag() != Literal::Tag::Float) return std::nullopt;
        matched.push_back(*m);
    }
    CountedConjuncts c;
    std::vector<uint8_t> placed(matched.size(), 0);
    for (size_t i = 0; i < matched.size(); ++i) {
        if (placed[i]) continue;
        for (size_t j = i; j < matched.size(); ++j)
            if (!placed[j] && matched[j].index == matched[i].index) {
                placed[j] = 1;
                c.columns.push_back(matched[j].index);
                c.conds.push_back(Condition{matched[j].op, *matched[j].lit});
            }
    }
    return c;
}

std::optional<uint64_t> count_plain_conjuncts(const CountedConjuncts& c, const Block& block, uint64_t& encoded) {
    const uint64_t n = block.rows;
    if (block.selection || n == 0 || n > BLOCK_LANES || c.conds.size() > COUNTED_MAX ||
        c.columns.size() != c.conds.size())
        return std::nullopt;
    CountedTests tests;
    // The cells the tests read, held until they ran.
    CellRef held[COUNTED_MAX];
    size_t cells = 0;
    uint64_t in_place = 0;
    bool none = false;
    StatsDecision decisions[COUNTED_MAX];
    for (size_t i = 0; i < c.conds.size();) {
        const uint64_t column = c.columns[i];
        size_t end = i;
        while (end < c.conds.size() && c.columns[end] == column) ++end;
        if (column >= block.columns.size()) return std::nullopt;
        const LaneSourceRc* src = block.columns[column].source();
        if (!src) return std::nullopt;
        CellRef cell = (*src)->cell();
        const Cell* cl = cell.get();
        if (!cl || cl->lanes != n) return std::nullopt;
        const Kind kind = cell_kind(cl);
        const bool ints = is_int_laned(kind);
        const bool plain = plain_words_fit(cl, n);
        // Plain 8-byte lanes, or frame-of-reference codes where the AVX2
        // copies test them in place (as the evaluator takes them).
        const bool codes = !plain && ints && cl->enc() == Encoding::For && cpu_has_avx2();
        if ((!plain && !codes) || (!ints && kind != Kind::Float)) return std::nullopt;
        for (size_t j = i; j < end; ++j) {
            const Literal& l = c.conds[j].literal;
            if (ints ? !l.is_int_like() : !(l.tag() == Literal::Tag::Float || l.tag() == Literal::Tag::Int))
                return std::nullopt;
        }
        // The block's statistics first, as the evaluator reads them: a
        // condition they fail empties the block, one they pass needs no test.
        const ColumnStats stats = CellLaneSource::cell_column_stats(cl);
        const size_t first = tests.size();
        bool all_pass = true;
        for (size_t j = i; j < end; ++j) {
            const StatsDecision d = decide_from_stats(stats, c.conds[j].op, c.conds[j].literal);
            if (d == StatsDecision::Fails) {
                encoded += in_place;
                return 0;
            }
            all_pass &= d == StatsDecision::Passes;
            decisions[j - i] = d;
        }
        if (!all_pass) {
            if (codes) {
                const std::span<const Condition> group(c.conds.data() + i, end - i);
                const CodeTests r = for_code_tests(cl, group, std::span<const StatsDecision>(decisions, end - i), tests);
                if (r == CodeTests::Refused) return std::nullopt;
                none |= r == CodeTests::NoneMeet;
            } else {
                for (size_t j = i; j < end; ++j) {
                    const Condition& t = c.conds[j];
                    const StatsDecision d = decisions[j - i];
                    if (d == StatsDecision::Passes || d == StatsDecision::PassesWhereValid) continue;
                    const void* next = (*src)->next_lanes();
                    if (ints)
                        tests.push_back(plain_test(cl, RowTestLanes::I64, t.op, t.literal.as_int(), 0, next));
                    else
                        tests.push_back(plain_test(cl, RowTestLanes::F64, t.op, 0,
                                                   t.literal.tag() == Literal::Tag::Float ? t.literal.as_float()
                                                                                          : double(t.literal.as_int()),
                                                   next));
                }
                // Null lanes fail even where the statistics passed every condition.
                if (const uint8_t* valid = block_mask(cl)) {
                    if (tests.size() == first) tests.push_back(RowTest{});
                    for (size_t t = first; t < tests.size(); ++t) tests[t].valid = valid;
                }
            }
            ++in_place;
        }
        held[cells++] = std::move(cell);
        i = end;
    }
    encoded += in_place;
    if (none) return 0;
    if (tests.size() == 0) return n;
    return rows_passing_count(tests.span(), nullptr, n);
}

}  // namespace dravik
