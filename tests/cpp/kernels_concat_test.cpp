// Concatenation: entry checks, the block-count rule for sharing or rebuilding,
// kinds and strings through a rebuild, the parallel rebuild, and stacking
// tables by column name.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Wraps the values in one plain block. A given mask must point at MASK_BYTES readable bytes,
// however few lanes there are; bit i % 8 of byte i / 8 set means lane i is valid. A null pointer
// means no mask.
CellRef int_block(std::vector<int64_t> v, const uint8_t* mask = nullptr) {
    return plain_int_block(v, mask ? MaskIn(mask, MASK_BYTES) : NO_MASK);
}

// Covers inputs with no common kind to build from: an empty list, tables, and integer-backed
// blocks whose kind tags differ. Each is reported as a type error.
TEST(KernelsConcat, KindsMustAgree) {
    std::vector<std::string> none;
    auto table = table_from_columns(none, {});
    EXPECT_EQ(kernels::concat({}).error(), KernelError::type());
    // The same table is passed twice, so a disagreement between the inputs can't be what causes
    // the error.
    EXPECT_EQ(kernels::concat({*table, *table}).error(), KernelError::type());
    CellRef i = int_block({1, 2});
    // The payload is still an ordinary integer block; only the kind tag differs, and that alone
    // must make the call fail.
    CellRef d = set_cell_kind(int_block({3}), Kind::Date);
    EXPECT_EQ(kernels::concat({i, d}).error(), KernelError::type());
    EXPECT_EQ(kernels::concat({d, set_cell_kind(int_block({4}), Kind::Timestamp)}).error(), KernelError::type());
    // The failed call consumed its references: only the locals remain.
    EXPECT_TRUE(i.is_unique());
}

// Pointer comparisons show that concat hands back an existing cell when at most one input has
// lanes, so nothing is copied.
TEST(KernelsConcat, EmptiesAndSingleBlocksAreShared) {
    CellRef e1 = cell_new_ref(Kind::Int, Encoding::Plain, 0), e2 = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    auto r = kernels::concat({e1, e2, e2});
    ASSERT_TRUE(r.has_value());
    // With no lanes at all the first empty block is the result, which still carries the kind.
    EXPECT_EQ(r->get(), e1.get());
    std::vector<int64_t> v(100, 3);
    v[7] = 8;
    CellRef b = int_block(v);
    auto s = kernels::concat({e1, b, e2});
    ASSERT_TRUE(s.has_value());
    // Empty blocks before and after are dropped, leaving b as the sole block, so no directory is
    // put around it.
    EXPECT_EQ(s->get(), b.get());

    // 5000 lanes split into blocks of 2048, 2048 and 904, so a single input that is already a
    // directory must come back with three Constant children.
    auto c = kernels::concat({int_constant_vector(6, 5000)});
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ((*c)->encoding, uint8_t(Encoding::Directory));
    auto kids = (*c)->children();
    ASSERT_EQ(kids.size(), 3u);
    for (Cell* k : kids) EXPECT_EQ(k->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(kids[2]->lanes, 904u);
}

// Tests both sides of the limit: eight one-lane blocks are kept as children of a directory, nine
// are merged into one new block.
TEST(KernelsConcat, NinthFragmentForcesARebuild) {
    // All bits zero, so a block built with this mask has only null lanes. It is used for fragment
    // 3 in both halves of the test.
    uint8_t nullmask[MASK_BYTES] = {};
    std::vector<CellRef> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(i == 3 ? int_block({0}, nullmask) : int_block({i}));
    auto r8 = kernels::concat(eight);
    ASSERT_TRUE(r8.has_value());
    ASSERT_EQ((*r8)->encoding, uint8_t(Encoding::Directory));
    EXPECT_EQ((*r8)->children().size(), 8u);
    // Only child 3 has a null; the flag has to appear on the directory as well.
    EXPECT_TRUE((*r8)->attrs & attrs::HAS_NULLS);
    // The same address, not merely equal contents, proves that the child is shared.
    EXPECT_EQ((*r8)->children()[5], eight[5].get());

    // Time goes through the same integer rebuild as Int, so the second pass checks that the new
    // block gets the input's kind tag.
    for (Kind kind : {Kind::Int, Kind::Time}) {
        std::vector<CellRef> nine;
        for (int i = 0; i < 9; ++i) {
            CellRef b = i == 3 ? int_block({0}, nullmask) : int_block({i * 10});
            nine.push_back(kind == Kind::Int ? b : set_cell_kind(std::move(b), kind));
        }
        auto r9 = kernels::concat(nine);
        ASSERT_TRUE(r9.has_value());
        // Nine lanes fit in one block, so a rebuilt result has no need of a directory.
        EXPECT_NE((*r9)->encoding, uint8_t(Encoding::Directory));
        EXPECT_EQ((*r9)->lanes, 9u);
        EXPECT_EQ((*r9)->kind, uint8_t(kind));
        auto d = vector_into_int(r9->get());
        EXPECT_EQ(d.validity, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 1, 1}));
        // Lane 8 came from fragment 8, which holds 8 * 10 = 80; a skipped or doubled null at lane
        // 3 would shift it.
        EXPECT_EQ(d.values[8], 80);
    }
}

TEST(KernelsConcat, StringRebuildKeepsStringsAndNulls) {
    // Fragments of every string encoding, each a handful of lanes.
    StrBuilder db = str_builder_new();
    // The dictionary gets entry 0 "entry", entry 1 null and entry 2 the long string; the codes
    // below refer to these positions.
    str_builder_push(db, "entry");
    str_builder_push_null(db);
    str_builder_push(db, "a long dictionary entry");
    CellRef gdict = str_builder_finish(std::move(db));
    std::vector<std::string_view> shorts{"ab", "c", "", "defg"};
    std::vector<std::string_view> mixed{"x", "a string longer than twelve", "y"};
    const char* longer = "a string longer than twelve";
    std::vector<std::string_view> repeats{longer, "x", longer, longer};
    std::vector<uint64_t> syms;
    // The dereference relies on each short string, the empty one included, being packable; the
    // longest here has four characters.
    for (auto s : shorts) syms.push_back(*pack_sym8(s));
    uint8_t m[MASK_BYTES];
    std::memset(m, 0xff, sizeof m);
    m[0] = 0b1101;  // lane 1 null
    std::vector<CellRef> parts;
    std::vector<std::optional<std::string>> want;
    // Four rounds of five fragments give 20 blocks, well past the limit of eight, so a rebuild is
    // certain. Each round adds 18 lanes, and want must be filled in the same order as parts.
    for (int round = 0; round < 4; ++round) {
        parts.push_back(try_dict_str_block(repeats, NO_MASK));
        // Two ways to be null: lane 1 is marked valid but its code points at the null dictionary
        // entry, while lane 2 has a usable code and is null through its validity.
        parts.push_back(codes_to_column(std::vector<uint32_t>{0, 1, 2}, std::vector<uint8_t>{1, 1, 0}, gdict));
        parts.push_back(try_sym8_block(shorts, MaskIn(m, MASK_BYTES)));
        parts.push_back(sym8for_block(syms, MaskIn(m, MASK_BYTES)));
        parts.push_back(views_block(mixed, NO_MASK));
        for (auto s : repeats) want.push_back(std::string(s));
        want.insert(want.end(), {"entry", std::nullopt, std::nullopt});
        // Runs twice because the two Sym8 fragments hold the same strings under the same mask.
        for (int rep = 0; rep < 2; ++rep)
            for (size_t i = 0; i < shorts.size(); ++i)
                want.push_back(i == 1 ? std::nullopt : std::optional<std::string>(shorts[i]));
        for (auto s : mixed) want.push_back(std::string(s));
    }
    // Stops here if a block could not be built, since the lines below dereference the parts.
    for (auto& p : parts) ASSERT_TRUE(p);
    // Pins the encodings, so that the test can't go on passing with inputs that no longer exercise
    // these paths.
    ASSERT_EQ(parts[0]->encoding, uint8_t(Encoding::Dict));
    ASSERT_EQ(parts[3]->encoding, uint8_t(Encoding::Sym8For));
    auto r = kernels::concat(parts);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE((*r)->encoding, uint8_t(Encoding::Directory));
    EXPECT_EQ(strings_of(r->get()), want);
}

// Every block of two columns the same, byte for byte: encoding, kind, lanes,
// flags, bounds and payload.
void expect_same_blocks(const CellRef& got, const CellRef& want) {
    // Lists a column's blocks, treating a lone block as a list of one, so both shapes compare
    // alike. The pointers are borrowed and last only as long as the column.
    auto blocks = [](const CellRef& c) {
        std::vector<const Cell*> out;
        if (c->encoding == uint8_t(Encoding::Directory))
            for (const Cell* k : c->children()) out.push_back(k);
        else
            out.push_back(c.get());
        return out;
    };
    auto g = blocks(got), w = blocks(want);
    ASSERT_EQ(g.size(), w.size());
    // Checked on the columns themselves because the loop looks only at the children of a
    // directory.
    EXPECT_EQ(got->attrs & attrs::HAS_NULLS, want->attrs & attrs::HAS_NULLS);
    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(g[i]->encoding, w[i]->encoding);
        EXPECT_EQ(g[i]->kind, w[i]->kind);
        EXPECT_EQ(g[i]->lanes, w[i]->lanes);
        EXPECT_EQ(g[i]->attrs, w[i]->attrs);
        EXPECT_EQ(g[i]->min, w[i]->min);
        EXPECT_EQ(g[i]->max, w[i]->max);
        EXPECT_EQ(g[i]->child, w[i]->child);
        // Fatal on mismatch, as the memcmp below reads this many bytes from both payloads.
        ASSERT_EQ(g[i]->payload_len, w[i]->payload_len);
        if (g[i]->payload_len)
            EXPECT_EQ(std::memcmp(g[i]->payload, w[i]->payload, g[i]->payload_len), 0);
    }
}

// The rebuild of short fragments (plain blocks with and without nulls, frame
// of reference, constant and sequence blocks, some fragments themselves
// directories) gives the blocks a builder fed one lane at a time gives,
// serially and in parallel ranges that start inside fragments.
TEST(KernelsConcat, RebuildMatchesPushingEachLane) {
    // The fixed seed makes the mix of fragments the same on each run.
    std::mt19937_64 rng(11);
    uint8_t m[MASK_BYTES];
    for (Kind kind : {Kind::Int, Kind::Date, Kind::Float}) {
        SCOPED_TRACE(int(kind));
        const bool ints = kind != Kind::Float;
        std::vector<CellRef> parts;
        std::vector<std::optional<int64_t>> lanes;
        // Fragments have at most 300 lanes, so there are at least 500 of them; the slices taken at
        // 10 and 20 below depend on having that many.
        while (lanes.size() < 150000) {
            const uint64_t n = 1 + rng() % 300;
            std::vector<int64_t> v(n);
            for (auto& x : v) x = int64_t(rng() % 100000) - 50000;
            // Shape 1 has a mask, shape 3 repeats one value, shape 4 climbs by 3 (10, 13, 16,
            // ...), and the others keep random values.
            const uint64_t shape = rng() % 6;
            std::memset(m, 0xff, sizeof m);
            // Clears one bit in a byte the fragment uses. The bit may lie past the last lane: with
            // n = 3 and bit 5 the fragment has a mask but no null lane.
            if (shape == 1) m[rng() % ((n + 7) / 8)] &= uint8_t(~(1u << (rng() % 8)));
            if (shape == 3) std::fill(v.begin(), v.end(), v[0]);
            if (shape == 4)
                for (uint64_t i = 0; i < n; ++i) v[i] = v[0] + 3 * int64_t(i);
            std::vector<std::optional<int64_t>> these;
            // Reads the expected lanes from the same mask bits; for shapes other than 1 the mask
            // is still all ones, so each lane counts as valid.
            for (uint64_t i = 0; i < n; ++i)
                these.push_back((m[i / 8] >> (i % 8)) & 1 ? std::optional<int64_t>(v[i]) : std::nullopt);
            const MaskIn mask = shape == 1 ? MaskIn(m, MASK_BYTES) : NO_MASK;
            CellRef c;
            if (!ints) {
                std::vector<double> f(v.begin(), v.end());
                c = shape == 3 ? float_constant_vector(n, f[0]) : plain_float_block(f, mask);
            } else if (shape == 2 || shape == 5) {
                c = encode_block(v, mask);
            } else if (shape == 3 || shape == 4) {
                c = encode_block(v, NO_MASK);
            } else {
                c = plain_int_block(v, mask);
            }
            // Date blocks are built as integers and retagged afterwards.
            if (ints && kind != Kind::Int) c = set_cell_kind(std::move(c), kind);
            if (!ints && shape == 3) these.assign(n, v[0]);
            lanes.insert(lanes.end(), these.begin(), these.end());
            parts.push_back(std::move(c));
        }
        // A few fragments handed in as one directory column.
        std::vector<CellRef> grouped(parts.begin() + 10, parts.begin() + 20);
        uint64_t grouped_lanes = 0;
        for (const auto& g : grouped) grouped_lanes += g->lanes;
        std::vector<CellRef> input(parts.begin(), parts.begin() + 10);
        // The group takes the place of parts 10 to 19, so the lane order stays that of lanes while
        // concat has to walk into a nested directory.
        input.push_back(directory_cell(kind, grouped, grouped_lanes, true));
        input.insert(input.end(), parts.begin() + 20, parts.end());

        CellRef want;
        if (ints) {
            IntBuilder b = int_builder_new(kind);
            // The reference column comes from pushing single lanes, which knows nothing of
            // fragment borders.
            for (const auto& x : lanes) x ? int_builder_push(b, *x) : int_builder_push_null(b);
            want = int_builder_finish(std::move(b));
        } else {
            FloatBuilder b = float_builder_new();
            for (const auto& x : lanes) x ? float_builder_push(b, double(*x)) : float_builder_push_null(b);
            want = float_builder_finish(std::move(b));
        }
        for (uint64_t workers : {1, 4}) {
            SCOPED_TRACE(workers);
            set_workers(workers);
            auto r = kernels::concat(input);
            // Reset before the assertions, since a failing ASSERT returns at once and would leave
            // the worker count set for later tests.
            set_workers(0);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ((*r)->lanes, lanes.size());
            // Block-for-block equality is asked only of the single-worker result; with four
            // workers the lanes alone are compared.
            if (workers == 1) expect_same_blocks(*r, want);
            if (ints) {
                auto d = vector_into_int(r->get());
                for (size_t i = 0; i < lanes.size(); ++i) {
                    ASSERT_EQ(d.validity[i] != 0, lanes[i].has_value()) << i;
                    // Values are compared only where the lane is valid; what is stored under a
                    // null is not checked.
                    if (lanes[i]) ASSERT_EQ(d.values[i], *lanes[i]) << i;
                }
            } else {
                auto d = vector_into_float(r->get());
                for (size_t i = 0; i < lanes.size(); ++i) {
                    ASSERT_EQ(d.validity[i] != 0, lanes[i].has_value()) << i;
                    if (lanes[i]) ASSERT_EQ(d.values[i], double(*lanes[i])) << i;
                }
            }
        }
    }
}

// A column of 300,000 lanes in 3-lane fragments rebuilt serially (one worker)
// and in 2048-aligned ranges on four threads gives the same lanes; a range of
// equal lanes comes back as Constant blocks.
TEST(KernelsConcat, ParallelRebuildEqualsSerial) {
    std::vector<CellRef> parts;
    uint8_t m[MASK_BYTES];
    std::memset(m, 0xff, sizeof m);
    // Lane 0 of a masked fragment is null, lanes 1 and 2 are valid.
    m[0] = 0b110;
    for (int64_t i = 0; i < 100000; ++i) {
        // Fragment i covers lanes 3i to 3i + 2, so the varied half ends at lane 149,999 and the
        // fives start at lane 150,000.
        if (i < 50000)
            parts.push_back(int_block({i, i % 7, -i}, i % 11 == 0 ? m : nullptr));
        else
            parts.push_back(int_block({5, 5, 5}));
    }
    // Rebuilds the same shared parts with the given worker count. It uses EXPECT because ASSERT
    // can't be used in a function that returns a value.
    auto run = [&](uint64_t workers) {
        set_workers(workers);
        auto r = kernels::concat(parts);
        set_workers(0);
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    };
    CellRef serial = run(1), parallel = run(4);
    EXPECT_EQ(serial->lanes, 300000u);
    EXPECT_EQ(parallel->lanes, 300000u);
    auto s = vector_into_int(serial.get()), p = vector_into_int(parallel.get());
    EXPECT_EQ(s.values, p.values);
    EXPECT_EQ(s.validity, p.validity);
    EXPECT_EQ(p.validity[0], 0);
    EXPECT_EQ(p.validity[1], 1);
    // Lane 33 is the first lane of fragment 11, the next one after fragment 0 to carry the mask.
    EXPECT_EQ(p.validity[33], 0);
    EXPECT_EQ(p.values[299999], 5);
    // The four ranges (75,776 lanes each, the last 72,672) start on block
    // boundaries, so every block but the last is full; the all-5 half comes
    // back as Constant blocks.
    ASSERT_EQ(parallel->encoding, uint8_t(Encoding::Directory));
    uint64_t at = 0, constants = 0, short_blocks = 0;
    for (Cell* k : parallel->children()) {
        short_blocks += k->lanes != 2048;
        // Lane 150,000 falls inside block 73, which mixes both halves. Block 74, at 74 * 2048 =
        // 151,552, is the first with nothing but fives.
        if (at >= 151552) constants += k->encoding == uint8_t(Encoding::Constant);
        at += k->lanes;
    }
    // 300,000 lanes are 146 full blocks and a last one of 992.
    EXPECT_EQ(short_blocks, 1u);
    // 147 blocks less the 74 before lane 151,552 leaves 73, the short last block included.
    EXPECT_EQ(constants, parallel->children().size() - 151552 / 2048);
}

// String fragments of 37 lanes: the parallel ranges start and end inside
// Sym8For blocks, so the concat walk pushes only the lanes of its window.
TEST(KernelsConcat, ParallelStringRebuildCutsInsideBlocks) {
    std::vector<CellRef> parts;
    std::vector<std::optional<std::string>> want;
    uint8_t m[MASK_BYTES];
    std::memset(m, 0xff, sizeof m);
    m[1] = 0xfb;  // lane 10 null
    const uint64_t base = *pack_sym8("aa");
    // 2048 is not a multiple of 37: the first block boundary falls at lane 13 of fragment 55, as
    // 55 * 37 = 2035.
    for (int p = 0; p < 8200; ++p) {
        std::vector<uint64_t> syms(37);
        for (int i = 0; i < 37; ++i) {
            syms[i] = base + (uint64_t((p * 37 + i) % 50) << 40);
            char buf[8];
            // The expected text is unpacked from the symbol itself, so the test needs no
            // assumption about which character the added offset changes.
            uint32_t len = unpack_sym8(syms[i], buf);
            want.push_back(i == 10 ? std::nullopt : std::optional<std::string>(std::string(buf, len)));
        }
        parts.push_back(sym8for_block(syms, MaskIn(m, MASK_BYTES)));
    }
    ASSERT_EQ(parts[0]->encoding, uint8_t(Encoding::Sym8For));
    for (uint64_t workers : {1u, 4u}) {
        set_workers(workers);
        auto r = kernels::concat(parts);
        set_workers(0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->lanes, 8200u * 37);
        // Compared inside EXPECT_TRUE so that a failure doesn't print two lists of 303,400
        // strings.
        EXPECT_TRUE(strings_of(r->get()) == want) << workers << " workers";
    }
}

TEST(KernelsConcat, StackingTablesByName) {
    std::vector<std::string> ab{"a", "b"}, a{"a"};
    auto t1 = table_from_columns(ab, {int_block({1, 2}), int_block({3, 4})});
    auto t2 = table_from_columns(ab, {int_block({5}), int_block({6})});
    auto t3 = table_from_columns(a, {int_block({7})});
    // Checked before the tables are dereferenced into the list below.
    ASSERT_TRUE(t1 && t2 && t3);
    std::vector<CellRef> tables{*t1, *t2};
    auto col = concat_named_column("b", tables);
    ASSERT_TRUE(col.has_value());
    // Lanes follow table order: 3 and 4 from t1, then 6 from t2; column a's values must not
    // appear.
    EXPECT_EQ(vector_into_int(col->get()).values, (std::vector<int64_t>{3, 4, 6}));
    // t3 has only column a, so one table without the name makes the whole call fail instead of
    // being skipped or filled with nulls.
    tables.push_back(*t3);
    auto missing = concat_named_column("b", tables);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), EngineError::type());
    EXPECT_EQ(missing.error().display(), "type mismatch");
    // With no tables there is no column to take a kind from, which is again a type error.
    EXPECT_EQ(concat_named_column("a", {}).error(), EngineError::type());
}

}  // namespace
}  // namespace dravik
