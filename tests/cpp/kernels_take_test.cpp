// Take by index and optional index, the window gather, and the differential
// test of the row-moving kernels: the same values in every encoding (with and
// without nulls, single blocks and Directories of uneven blocks), each kernel
// compared with a decode-then-compute reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/concat.h"
#include "kernels/filter.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "fixtures.h"

#include "test_util.h"

namespace dravik {
namespace {

// A lane as the reference sees it: null, an integer (Int-laned and Bool
// lanes, Float bit patterns) or a string.
using Val = std::variant<std::monostate, int64_t, std::string>;
using Vals = std::vector<Val>;

// Decodes any non-table column into the reference form. Null lanes become an empty Val, so
// whatever value lies under a null cannot affect a comparison.
Vals values_of(const Cell* c) {
    Vals out;
    auto fill = [&](auto lanes, auto conv) {
        for (size_t i = 0; i < lanes.values.size(); ++i)
            out.push_back(lanes.validity[i] ? Val(conv(lanes.values[i])) : Val());
    };
    switch (kind_from_byte(c->kind)) {
        case Kind::Bool: fill(vector_into_bool(c), [](uint8_t v) { return int64_t(v); }); break;
        // Floats are compared by bit pattern: a NaN then equals itself, and 0.0 differs from -0.0,
        // neither of which holds for double comparison.
        case Kind::Float: fill(vector_into_float(c), [](double v) { return std::bit_cast<int64_t>(v); }); break;
        case Kind::Str: fill(vector_into_str(c), [](const std::string& s) { return s; }); break;
        // A table has no lanes to decode. The failure is recorded without stopping the test, and
        // the caller gets an empty list.
        case Kind::Table: ADD_FAILURE() << "table"; break;
        // Every other kind is decoded as int64 lanes, so columns of kinds such as Date and Time
        // share this path with Int.
        default: fill(vector_into_int(c), [](int64_t v) { return v; }); break;
    }
    return out;
}

std::string show(const Val& v) {
    if (std::holds_alternative<std::monostate>(v)) return "null";
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    return "\"" + std::get<std::string>(v) + "\"";
}
// "" when equal, else the first difference (keeps failures readable).
std::string diff(const Vals& got, const Vals& want) {
    // The common lanes are compared before the lengths, so a wrong value is reported even when the
    // lane counts differ too.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i]) return "lane " + std::to_string(i) + ": got " + show(got[i]) + ", want " + show(want[i]);
    if (got.size() != want.size())
        return "lanes: got " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    return "";
}

// ---- the shared fixture: every kind in every encoding ----

struct Fixture {
    std::string name;
    CellRef col;
    Vals expect;
};

// Produces the same form as values_of, including the bit patterns for floats. The two must change
// together or every comparison of that kind fails.
Vals expected_vals(const fixtures::Expected& e) {
    Vals out;
    for (size_t i = 0; i < e.size(); ++i) {
        if (!e.validity[i]) {
            out.emplace_back();
            continue;
        }
        switch (e.kind) {
            case Kind::Bool: out.emplace_back(int64_t(e.bools[i])); break;
            case Kind::Float: out.emplace_back(std::bit_cast<int64_t>(e.floats[i])); break;
            case Kind::Str: out.emplace_back(e.strs[i]); break;
            default: out.emplace_back(e.ints[i]); break;
        }
    }
    return out;
}

std::vector<Fixture> all_fixtures() {
    std::vector<Fixture> out;
    for (auto& c : fixtures::roundtrip_cases()) out.push_back({c.name, c.column, expected_vals(c.expected)});
    return out;
}

// Every string is at most 8 bytes long, with "" and the 8-byte "k8bytes!" as the two ends.
const char* SHORT[] = {"", "a", "bc", "def", "zz", "k8bytes!", "q", "mm"};
// Lengths on both sides of twelve: "twelve bytes" has 12 and "thirteen byte" has 13, mixed with
// short and empty strings.
const char* LONG[] = {"a string longer than twelve", "x", "", "thirteen byte", "twelve bytes", "mid"};

CellRef str_dict(std::span<const char* const> pool) {
    StrBuilder b = str_builder_new();
    for (const char* s : pool) str_builder_push(b, s);
    return str_builder_finish(std::move(b));
}

// An empty optional becomes a null lane, which is different from false.
CellRef bool_column(const std::vector<std::optional<bool>>& v) {
    BoolBuilder b = bool_builder_new();
    for (auto x : v) x ? bool_builder_push(b, *x) : bool_builder_push_null(b);
    return bool_builder_finish(std::move(b));
}

// The other differential tests read kernel output through values_of and trust expect, so this one
// checks first that both agree on the untouched fixtures.
TEST(KernelsDifferential, FixturesDecodeToTheirValues) {
    for (auto& f : all_fixtures()) {
        EXPECT_EQ(f.col->lanes, f.expect.size()) << f.name;
        EXPECT_EQ(diff(values_of(f.col.get()), f.expect), "") << f.name;
    }
}

TEST(KernelsDifferential, TakeMatchesReference) {
    // A fixed seed gives the same indexes on every run, so a failure can be repeated.
    std::mt19937_64 rng(1);
    for (auto& f : all_fixtures()) {
        const uint64_t L = f.col->lanes;
        // Random rows are drawn modulo L, which would divide by zero for an empty column.
        if (L == 0) continue;
        // Dense, sparse (fewer than one per 8 lanes) and very sparse index lists.
        for (size_t n : {size_t(L + 10), size_t(L / 8 ? L / 8 - 1 : 0), size_t(3)}) {
            // A list of L + 10 indexes must contain repeats. For L = 2048 the second size is 255,
            // and 255 * 8 = 2040 stays below L; for L under 16 it is 0, which also covers the
            // empty list.
            std::vector<uint64_t> idx(n);
            for (auto& i : idx) i = rng() % L;
            auto r = take(f.col, idx);
            ASSERT_TRUE(r.has_value()) << f.name;
            EXPECT_EQ((*r)->kind, f.col->kind) << f.name;
            Vals expect;
            for (uint64_t i : idx) expect.push_back(f.expect[i]);
            EXPECT_EQ(diff(values_of(r->get()), expect), "") << f.name << " n=" << n;
        }
        std::vector<OptIndex> opt;
        Vals oexpect;
        for (size_t i = 0; i < 600; ++i) {
            // About one entry in four is absent. It still carries a row number, which the kernel
            // has to ignore and answer with a null.
            bool present = rng() % 4 != 0;
            uint64_t row = rng() % L;
            opt.push_back({present ? 1u : 0u, row});
            oexpect.push_back(present ? f.expect[row] : Val());
        }
        auto o = take_opt(f.col, opt);
        ASSERT_TRUE(o.has_value()) << f.name;
        EXPECT_EQ(diff(values_of(o->get()), oexpect), "") << f.name;
    }
}

// Dense takes of 8-byte lanes on every instruction-set copy: every fixture,
// and a column of full blocks read in place, decoded and masked (a mask only
// after maskless blocks, and a short last block), by a permutation and by
// indexes that repeat.
TEST(KernelsDifferential, DenseTakeMatchesReferenceOnEveryCopy) {
    std::vector<Fixture> cases = all_fixtures();
    {
        std::mt19937_64 rng(9);
        std::vector<CellRef> blocks;
        Vals expect;
        alignas(64) uint8_t mask[MASK_BYTES];
        // Block 1 holds values below 1000 and is built as a For block, block 2 is plain with a
        // mask, and block 4 is the short last one with 777 lanes. The rest are plain and full, so
        // one take crosses between all these forms.
        for (int b = 0; b < 5; ++b) {
            const uint64_t n = b == 4 ? 777 : BLOCK_LANES;
            std::vector<int64_t> v(n);
            for (auto& x : v) x = b == 1 ? int64_t(rng() % 1000) : int64_t(rng());
            // Both ends of the int64 range sit in neighbouring lanes, so a copy path that narrowed
            // or shifted values would show up here.
            if (b == 3) v[5] = INT64_MIN, v[6] = INT64_MAX;
            // Bits are only ever set in the loop below, so the mask must be cleared for each
            // block.
            std::memset(mask, 0, sizeof mask);
            for (uint64_t i = 0; i < n; ++i) {
                // In block 2 every third lane (0, 3, 6, ...) is null; all other blocks are fully
                // valid.
                const bool ok = b != 2 || i % 3 != 0;
                if (ok) mask[i >> 3] |= uint8_t(1u << (i & 7));
                expect.push_back(ok ? Val(v[i]) : Val());
            }
            blocks.push_back(b == 1   ? for_int_block(v, NO_MASK)
                             : b == 2 ? plain_int_block(v, MaskIn(mask, MASK_BYTES))
                                      : plain_int_block(v, NO_MASK));
        }
        cases.push_back({"blocks in place, decoded and masked",
                         directory_cell(Kind::Int, blocks, expect.size(), true), expect});
    }
    const std::vector<Isa> isas = test_util::runnable_isas();
    // The generator runs on across the instruction sets, so each copy sees different index lists.
    // Which lists a copy gets depends on how many copies ran before it on this host.
    std::mt19937_64 rng(3);
    for (Isa isa : isas) {
        force_isa_cap(isa);
        for (auto& f : cases) {
            const uint64_t L = f.col->lanes;
            if (L == 0) continue;
            // perm asks for each row exactly once in shuffled order. repeats is longer than the
            // column, so some rows must come up more than once.
            std::vector<uint64_t> perm(L), repeats(L + 10);
            for (uint64_t i = 0; i < L; ++i) perm[i] = i;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (auto& i : repeats) i = rng() % L;
            for (const auto* idx : {&perm, &repeats}) {
                auto r = take(f.col, *idx);
                ASSERT_TRUE(r.has_value()) << f.name;
                EXPECT_EQ((*r)->kind, f.col->kind) << f.name;
                Vals expect;
                for (uint64_t i : *idx) expect.push_back(f.expect[i]);
                EXPECT_EQ(diff(values_of(r->get()), expect), "") << f.name << " isa=" << int(isa);
            }
        }
    }
    // The cap outlives the loop, so it is raised again here; otherwise later tests in the same
    // process would run with the last one set.
    force_isa_cap(Isa::Avx512);
}

TEST(KernelsDifferential, FilterMatchesReference) {
    std::mt19937_64 rng(2);
    for (auto& f : all_fixtures()) {
        const uint64_t L = f.col->lanes;
        // The two densities, in percent, cover a filter that keeps few rows and one that keeps
        // about half.
        for (int density : {2, 50}) {
            std::vector<std::optional<bool>> m(L);
            // About one mask lane in nine is null. The reference keeps a row only if its mask lane
            // is present and true, so null counts as not selected.
            for (auto& x : m) x = rng() % 9 == 0 ? std::nullopt : std::optional<bool>(rng() % 100 < uint64_t(density));
            // Masks with their own block boundaries, which the kernel aligns.
            CellRef mask = bool_column(m);
            std::vector<CellRef> masks{mask};
            // The second mask has the same lanes but a boundary at 1000, which does not match the
            // column's blocks. The length test keeps L - 1000 above zero; the subtraction is
            // unsigned and would wrap for shorter columns.
            if (L > 1000) masks.push_back(rechunk(mask, std::vector<uint64_t>{1000, L - 1000}));
            Vals expect;
            for (uint64_t i = 0; i < L; ++i)
                if (m[i] && *m[i]) expect.push_back(f.expect[i]);
            // Every instruction-set copy the host has.
            for (Isa isa : {Isa::Base, Isa::Avx2}) {
                force_isa_cap(isa);
                // The cap is only an upper limit. If the host lacks the requested set, a lower
                // copy would run under the wrong label, so the round is skipped.
                if (active_isa() != isa) continue;
                for (const CellRef& mk : masks) {
                    auto r = kernels::filter(f.col, mk);
                    ASSERT_TRUE(r.has_value()) << f.name;
                    EXPECT_EQ((*r)->kind, f.col->kind) << f.name;
                    EXPECT_EQ(diff(values_of(r->get()), expect), "")
                        << f.name << " density " << density << " isa " << int(isa);
                }
            }
            force_isa_cap(Isa::Avx512);
        }
    }
}

TEST(KernelsDifferential, ConcatAndSliceMatchReference) {
    for (auto& f : all_fixtures()) {
        const uint64_t L = f.col->lanes;
        // Slices at block-crossing offsets, then many small pieces glued back:
        // enough fragments to force the rebuild.
        std::vector<CellRef> parts;
        Vals expect;
        uint64_t at = 0, step = 1;
        while (at < L) {
            // The last piece is cut to what is left of the column.
            uint64_t len = std::min<uint64_t>(step, L - at);
            CellRef s = slice_column(f.col, at, len);
            EXPECT_EQ(diff(values_of(s.get()), Vals(f.expect.begin() + at, f.expect.begin() + at + len)), "") << f.name;
            parts.push_back(s);
            at += len;
            // The piece lengths run 1, 8, 16, 31, 13, ... and so start at 0, 1, 9, 25, 56, which
            // keeps most cuts off byte and block boundaries.
            step = step * 7 % 41 + 1;  // pieces of 1..41 lanes
        }
        expect = f.expect;
        // The loop above makes no pieces when L is 0, and the concat result must still have the
        // column's kind, so the column itself is passed.
        if (parts.empty()) parts.push_back(f.col);  // the empty column
        auto r = kernels::concat(parts);
        ASSERT_TRUE(r.has_value()) << f.name;
        EXPECT_EQ((*r)->kind, f.col->kind) << f.name;
        EXPECT_EQ(diff(values_of(r->get()), expect), "") << f.name;
        // No piece is longer than 41 lanes, so 5000 lanes arrive in at least 122 pieces, while the
        // limit for them is 8 * 3 = 24 children. Merely collecting the pieces in a Directory would
        // fail.
        if ((*r)->encoding == uint8_t(Encoding::Directory))  // rebuilt: no longer fragmented
            EXPECT_LE((*r)->children().size(), 8 * ((L + 2047) / 2048)) << f.name;
        // Sharing path: two copies end to end.
        auto twice = kernels::concat({f.col, f.col});
        ASSERT_TRUE(twice.has_value());
        Vals e2 = f.expect;
        e2.insert(e2.end(), f.expect.begin(), f.expect.end());
        EXPECT_EQ(diff(values_of(twice->get()), e2), "") << f.name;
    }
}

// ---- take ----

CellRef ints(std::vector<int64_t> v) {
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, v);
    return int_builder_finish(std::move(b));
}

TEST(KernelsTake, EmptyIndexListGivesEmptyColumnOfTheKind) {
    // Constant inputs, a column with a changed kind and a string column all give the same result:
    // zero lanes, Plain, and the input's kind, whatever its encoding was.
    std::vector<CellRef> cols = {int_constant_vector(3, 10), float_constant_vector(10, 1.0),
                                 bool_constant_vector(false, 10), set_cell_kind(ints({1, 2, 3}), Kind::Time),
                                 str_dict(SHORT)};
    for (const CellRef& c : cols) {
        auto r = take(c, {});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->lanes, 0u);
        EXPECT_EQ((*r)->encoding, uint8_t(Encoding::Plain));
        EXPECT_EQ((*r)->kind, c->kind);
    }
}

TEST(KernelsTake, ConstantStaysConstant) {
    // Row 3 is asked twice. The result takes its length from the index list and its value from the
    // input, so no lanes need to be gathered.
    auto r = take(int_constant_vector(42, 10), std::vector<uint64_t>{3, 3, 9});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ((*r)->lanes, 3u);
    EXPECT_EQ(int64_t((*r)->child), 42);
    std::string_view s = "a string of some length";
    CellRef sc = try_constant_str_block(std::span<const std::string_view>(&s, 1), NO_MASK);
    // 5000 requests for the only row of a one-lane block. The result is much longer than its
    // source and longer than one 2048-lane block.
    auto rs = take(sc, std::vector<uint64_t>(5000, 0));
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ((*rs)->lanes, 5000u);
    EXPECT_EQ(values_of(rs->get()), Vals(5000, Val(std::string(s))));
}

TEST(KernelsTake, ForBlockReadInPlaceWhenSparse) {
    std::vector<int64_t> v(2048);
    // The values stay within 1000 to 1060, a narrow range that suits a For block. Row 5 holds 1000
    // + 5 = 1005.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1000 + int64_t(i % 61);
    CellRef f = for_int_block(v, NO_MASK);
    ASSERT_EQ(f->encoding, uint8_t(Encoding::For));
    auto one = take(f, std::vector<uint64_t>{5});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(values_of(one->get()), Vals{Val(int64_t(1005))});
    std::vector<uint64_t> idx(256);
    // 256 indexes into 2048 lanes is exactly one per 8 lanes, so this list is no longer sparse,
    // unlike the single index above. The last row asked is 255 * 8 + 1 = 2041, which holds 1000 +
    // 2041 % 61 = 1028.
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i * 8 + 1;
    auto many = take(f, idx);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(std::get<int64_t>(values_of(many->get())[255]), v[255 * 8 + 1]);
}

TEST(KernelsTake, TableColumnIsATypeError) {
    std::vector<std::string> names;
    auto t = table_from_columns(names, {});
    ASSERT_TRUE(t.has_value());
    // The index lists are empty, so the kind must be checked before any shortcut for an empty
    // list.
    EXPECT_EQ(take(*t, {}).error(), KernelError::type());
    EXPECT_EQ(take_opt(*t, {}).error(), KernelError::type());
}

// Index 10 is the first one past the end of 10 lanes. A bad index is thrown as an InternalStop,
// whereas a wrong column kind is returned as a KernelError.
TEST(KernelsTake, OutOfRangeIndexStops) {
    CellRef c = ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    try {
        (void)take(c, std::vector<uint64_t>{10});
        FAIL() << "no stop";
    } catch (const InternalStop& s) {
        EXPECT_EQ(s.message(), "take index 10 out of range for len 10");
    }
    EXPECT_THROW((void)take_opt(c, std::vector<OptIndex>{{1, 10}}), InternalStop);
}

// A dense take checks its indexes a block of them at a time, just before it
// reads them: the stop names the first index out of range wherever it lies
// (first or a later run of 2048, after another bad one in the same run), on
// Int and Float columns and on every copy.
TEST(KernelsTake, DenseTakeStopsAtTheFirstIndexOutOfRange) {
    const uint64_t L = 3 * BLOCK_LANES + 5;
    std::vector<int64_t> v(L);
    std::vector<double> f(L);
    // The float lanes are eighths of the integer lanes, which doubles represent exactly.
    for (uint64_t i = 0; i < L; ++i) v[i] = int64_t(i * 2654435761u % 1000), f[i] = double(v[i]) / 8;
    FloatBuilder fb = float_builder_new();
    float_builder_extend(fb, f, ValidityIn{});
    const CellRef cols[] = {ints(v), float_builder_finish(std::move(fb))};
    // One bad index to plant: at is the position in the index list, index the row number written
    // there.
    struct Bad {
        size_t at;
        uint64_t index;
    };
    // Within a case the entries are ordered by position, because the check below expects the
    // message to name the first. The all-ones index would wrap if something were added to it, and
    // the low 32 bits of 1 << 40 are zero, so a check on a truncated index would take it for row
    // 0. L + 9 is the last position of the list.
    const std::vector<std::vector<Bad>> cases = {
        {{0, L}},
        {{BLOCK_LANES + 7, ~uint64_t(0)}},
        {{2 * BLOCK_LANES + 1, L + 4}, {2 * BLOCK_LANES + 9, L}},
        {{L + 9, uint64_t(1) << 40}},
        // Past a run's first indexes: tested as the gather asks for them,
        // the last of a run among them.
        {{BLOCK_LANES + 100, L}},
        {{2 * BLOCK_LANES - 1, L + 1}},
        {{300, L + 1}, {301, L}},
        {{3 * BLOCK_LANES + 13, L}},
    };
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (const CellRef& col : cols)
            for (const auto& bad : cases) {
                std::vector<uint64_t> idx(L + 10);
                // Every index starts out in range, so the planted ones are the only possible cause
                // of a stop.
                for (size_t i = 0; i < idx.size(); ++i) idx[i] = (i * 7919) % L;
                for (const Bad& b : bad) idx[b.at] = b.index;
                try {
                    (void)take(col, idx);
                    // Records the failure and goes on, so the remaining cases still run and the
                    // cap is raised again at the end.
                    ADD_FAILURE() << "no stop for index " << bad[0].index;
                } catch (const InternalStop& s) {
                    EXPECT_EQ(s.message(), "take index " + std::to_string(bad[0].index) + " out of range for len " +
                                               std::to_string(L));
                }
            }
    }
    force_isa_cap(Isa::Avx512);
}

TEST(KernelsTake, CodedStringsStayCoded) {
    CellRef dict = str_dict(LONG);
    std::vector<uint32_t> codes(5000);
    std::vector<uint8_t> ok(5000, 1);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 6);
    CellRef gd = codes_to_column(codes, ok, dict);
    std::vector<uint64_t> idx{4, 4, 4999, 0};
    auto r = take(gd, idx);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ((*r)->encoding, uint8_t(Encoding::GlobalDict));
    // The result points at the input's dictionary cell, so only codes were moved and no string was
    // copied.
    EXPECT_EQ((*r)->child_cell(), dict.get());

    // Sym8 blocks taken densely come back as Sym8 with their nulls.
    std::vector<std::string_view> s{"a", "bb", "ccc", "dd"};
    uint8_t m[MASK_BYTES] = {};
    // Lanes 0, 1 and 3 are valid and lane 2 is null. Taking 2, 3, 0 must give null, "dd", "a", and
    // "ccc" under the null must not appear.
    m[0] = 0b1011;
    CellRef sym = try_sym8_block(s, MaskIn(m, MASK_BYTES));
    auto rs = take(sym, std::vector<uint64_t>{2, 3, 0});
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ((*rs)->encoding, uint8_t(Encoding::Sym8));
    EXPECT_EQ(values_of(rs->get()), (Vals{Val(), Val("dd"), Val("a")}));

    // All-absent optional take of a GlobalDict column: null GlobalDict lanes.
    auto none = take_opt(gd, std::vector<OptIndex>(3, OptIndex{0, 0}));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)->encoding, uint8_t(Encoding::GlobalDict));
    EXPECT_EQ((*none)->child_cell(), dict.get());
    // Vals(3) is three default values, which are nulls.
    EXPECT_EQ(values_of(none->get()), Vals(3));
    // An empty optional list keeps the kind, but unlike the all-absent case above nothing is
    // required of its encoding.
    auto empty = take_opt(gd, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->lanes, 0u);
    EXPECT_EQ((*empty)->kind, uint8_t(Kind::Str));
}

// Few indices into a long GlobalDict column: single fetches from the
// dictionary, then (past as many fetches as it has entries) its cached views.
TEST(KernelsTake, SparseGlobalDictFetchesThenUsesViews) {
    StrBuilder db = str_builder_new();
    str_builder_push(db, "first entry, a long one");
    // The second dictionary entry is itself null, so a row can be null through its entry as well
    // as through its own validity.
    str_builder_push_null(db);
    CellRef dict = str_builder_finish(std::move(db));
    std::vector<uint32_t> codes(100000);
    std::vector<uint8_t> ok(100000, 1);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 2);
    // Row 40000 has code 0, which points at the valid entry, so its null comes only from the
    // column's mask. The odd rows are null only through the dictionary.
    ok[40000] = 0;
    CellRef col = codes_to_column(codes, ok, dict);
    // Ten indexes against two dictionary entries, so the take starts with single fetches and has
    // to change over to the cached views partway.
    std::vector<uint64_t> idx{0, 1, 99998, 40000, 3, 2, 7, 8, 0, 99999};
    auto r = take(col, idx);
    ASSERT_TRUE(r.has_value());
    Val first = Val(std::string("first entry, a long one"));
    EXPECT_EQ(diff(values_of(r->get()), Vals{first, Val(), first, Val(), Val(), first, Val(), first, first, Val()}), "");
}

// Few rows of a text column of five plain blocks (short and long strings,
// nulls) followed by a dictionary-coded part, asked out of order, with
// repeats and returns to blocks read before: each output lane is the row's
// value, in the order asked.
TEST(KernelsTake, SparseTextRowsOutOfOrderAcrossBlocks) {
    const uint64_t plain = 5 * 2048;
    StrBuilder b = str_builder_new();
    Vals want_all;
    for (uint64_t i = 0; i < plain; ++i) {
        if (i % 11 == 3) {
            str_builder_push_null(b);
            want_all.emplace_back();
            continue;
        }
        // Rows divisible by 3 get a long text and the others "r" plus the number. Each value
        // contains its row number, so a mix-up between rows cannot go unnoticed.
        std::string v = (i % 3 ? "r" : "a longer text of row ") + std::to_string(i);
        str_builder_push(b, v);
        want_all.emplace_back(v);
    }
    CellRef text = str_builder_finish(std::move(b));
    std::vector<uint32_t> codes(4096);
    std::vector<uint8_t> ok(codes.size(), 1);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i % 4);
    ok[5] = 0;
    const std::vector<const char*> pool{"d0", "a dictionary entry past twelve", "d2", "d3"};
    CellRef coded = codes_to_column(codes, ok, str_dict(pool));
    // The reference for the coded part follows the plain rows, so want_all is indexed by row
    // number in the joined column.
    for (size_t i = 0; i < codes.size(); ++i) want_all.push_back(ok[i] ? Val(std::string(pool[codes[i]])) : Val());
    auto col = kernels::concat({text, coded});
    ASSERT_TRUE(col.has_value());
    ASSERT_EQ((*col)->lanes, want_all.size());
    // 8191 and 8192 lie on either side of a block boundary, 10239 is the last plain row and plain
    // + 4095 the last row of all. Rows 3, 14 and 2049 are nulls of the plain part, since each
    // leaves 3 modulo 11, and plain + 5 is the null of the coded part.
    const std::vector<uint64_t> idx{9000, 2, plain + 5, 4100, 3, 9000, plain + 1, 0, 8191, 8192, 2049, 2,
                                    plain + 4095, 10239, 4100, 14, plain + 1};
    ASSERT_LT(idx.size() * 8, (*col)->lanes);  // the sparse route
    Vals want;
    for (uint64_t i : idx) want.push_back(want_all[i]);
    // The same rows are asked once in mixed order and once sorted, where repeats are adjacent and
    // each block is visited in one go. Both must give the same value for a row.
    for (bool sorted : {false, true}) {
        std::vector<uint64_t> ask = idx;
        Vals expect = want;
        if (sorted) {
            std::sort(ask.begin(), ask.end());
            expect.clear();
            for (uint64_t i : ask) expect.push_back(want_all[i]);
        }
        auto r = take(*col, ask);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(diff(values_of(r->get()), expect), "") << sorted;
    }
}

TEST(KernelsTake, WindowReaderFallsBackPastItsLimit) {
    std::vector<int64_t> v(3 * 2048);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i);
    std::vector<CellRef> blocks;
    // The blocks are built as plain ones directly, because a steady ramp like this could otherwise
    // be stored as a Sequence and there would be no leaves of the wanted form.
    for (int b = 0; b < 3; ++b)
        blocks.push_back(plain_int_block(std::span<const int64_t>(v.data() + b * 2048, 2048), NO_MASK));
    CellRef col = directory_cell(Kind::Int, std::move(blocks), v.size(), false);
    WindowReader wr = window_reader_for(col);
    // This is a reference into wr, so lowering the limit below takes effect in the calls that are
    // given wr.
    auto& ir = std::get<WindowIntReader>(wr).reader;
    EXPECT_EQ(ir.limit, WINDOW_READER_LIMIT);
    ir.limit = 1;  // room for a single decoded leaf
    // Rows 1 and 2 both lie in the first block, so this call decodes one leaf and uses up the
    // limit.
    auto a = take_window_column(wr, col, std::vector<uint64_t>{1, 2});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(ir.decoded, 1u);
    // Row 2049 is in the second block. Decoding it would exceed the limit, so the answer must
    // still be right while the decoded count and the cache stay as they were.
    auto b = take_window_column(wr, col, std::vector<uint64_t>{3, 2049});  // a new leaf: through take
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(ir.decoded, 1u);
    EXPECT_FALSE(ir.cache[1]);
    EXPECT_EQ(values_of(b->get()), (Vals{Val(int64_t(3)), Val(int64_t(2049))}));
    // Reaching the limit does not disable the reader: rows in the leaf that is already decoded are
    // still served.
    auto c = take_window_column(wr, col, std::vector<uint64_t>{0, 7});  // cached leaf only
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(values_of(c->get()), (Vals{Val(int64_t(0)), Val(int64_t(7))}));
    // A string column has no window reader, which is expressed by the empty alternative.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(window_reader_for(str_dict(SHORT))));
}

}  // namespace
}  // namespace dravik
