// Block vectors: the lane forms cells decode into, random access into delta
// and run lanes, gathering, and the round trip back into cells over every
// encoding fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

#include "bitpack/bitpack.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "mask.h"
#include "pipeline/block.h"
#include "pipeline/vector.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "test_util.h"

namespace dravik {
namespace {

using L = vec::Lanes;

// Decodes a cell into (values, validity) in the fixture's terms and compares.
void expect_decodes_to(const CellRef& c, const fixtures::Expected& e, const std::vector<uint64_t>& rows,
                       const std::string& what) {
    // Lane j of the cell must equal row rows[j] of the fixture, so one helper serves whole cells
    // and selections alike. The lane count is checked first because the loops below index the
    // decoded arrays by j. These fatal checks leave this helper and not the calling test, which
    // goes on with its next call.
    ASSERT_EQ(c->kind_enum(), e.kind) << what;
    ASSERT_EQ(c->lanes, rows.size()) << what;
    // The lambda is generic because the decoded arrays hold integers, bytes or strings depending
    // on the kind. A fatal assertion inside it returns from the lambda alone. Where the fixture
    // has a null, the decoded value is not looked at, so a decoder is free to leave anything in a
    // null lane as long as its validity is right.
    auto check = [&](const auto& got, const auto& want) {
        for (size_t j = 0; j < rows.size(); ++j) {
            ASSERT_EQ(got.validity[j], e.validity[rows[j]]) << what << " row " << j;
            if (e.validity[rows[j]]) ASSERT_EQ(got.values[j], want[rows[j]]) << what << " row " << j;
        }
    };
    switch (e.kind) {
        case Kind::Float: {
            // Floats are compared through their 64-bit patterns because == would fail for a NaN
            // that survived correctly and would accept 0.0 where -0.0 was stored. This is why the
            // kind has its own loop and does not go through check.
            auto g = vector_into_float(c.get());
            for (size_t j = 0; j < rows.size(); ++j) {
                ASSERT_EQ(g.validity[j], e.validity[rows[j]]) << what << " row " << j;
                if (e.validity[rows[j]])
                    ASSERT_EQ(std::bit_cast<uint64_t>(g.values[j]), std::bit_cast<uint64_t>(e.floats[rows[j]]))
                        << what << " row " << j;
            }
            return;
        }
        case Kind::Bool: check(vector_into_bool(c.get()), e.bools); return;
        case Kind::Str: check(vector_into_str(c.get()), e.strs); return;
        // Any remaining kind is stored as 64-bit integers, so Int and relabelled integer kinds
        // such as Date share this branch. The kind itself was already compared at the top, so a
        // lost label still fails.
        default: check(vector_into_int(c.get()), e.ints); return;
    }
}

// The identity row list: with it, expect_decodes_to compares lane j with row j. For n = 0 it is
// empty, and the helper then checks the kind and the lane count alone.
std::vector<uint64_t> all_rows(uint64_t n) {
    std::vector<uint64_t> r(n);
    for (uint64_t i = 0; i < n; ++i) r[i] = i;
    return r;
}

TEST(VectorRoundTrip, EveryFixtureDecodesEqual) {
    for (const auto& fx : fixtures::roundtrip_cases()) {
        // One decoded vector feeds three routes back to a cell: whole, under a selection, and
        // gathered before encoding. The last two must agree with the same row list, so a
        // difference between selecting during encoding and taking beforehand shows up as one of
        // them failing.
        Vector v = vector_from_cell(fx.column.get());
        ASSERT_EQ(v.size(), fx.expected.size()) << fx.name;
        ASSERT_EQ(v.kind, fx.expected.kind) << fx.name;
        expect_decodes_to(vector_to_cell(v), fx.expected, all_rows(fx.expected.size()), fx.name);

        // Through a selection of every third row, and via gathering first.
        std::vector<uint32_t> sel;
        std::vector<uint64_t> rows;
        // Starting at 1 leaves row 0 out, so a path that ignores the selection is caught at its
        // first lane. For ten rows the picks are 1, 4 and 7. A fixture with zero or one row gives
        // an empty selection, which both routes must turn into a cell with no lanes.
        for (uint64_t i = 1; i < fx.expected.size(); i += 3) sel.push_back(uint32_t(i)), rows.push_back(i);
        expect_decodes_to(vector_to_cell(v, Selection(sel)), fx.expected, rows, fx.name + " selected");
        expect_decodes_to(vector_to_cell(vector_take(v, sel.data(), sel.size())), fx.expected, rows,
                          fx.name + " taken");
    }
}

TEST(VectorRoundTrip, RelabelledIntDictComesBackAsAFreshCellOfTheNewKind) {
    std::vector<int64_t> vals;
    // The values cycle through 0, 1000003 and 2000006, so three dictionary entries cover 600
    // lanes. The dictionary builder is called directly, which keeps the test independent of what
    // the general chooser would pick for this data.
    for (int i = 0; i < 600; ++i) vals.push_back((i % 3) * 1000003);
    CellRef dict = dict_int_block(vals, NO_MASK);
    ASSERT_EQ(dict->enc(), Encoding::Dict);
    Vector v = vector_from_cell(dict.get());
    ASSERT_EQ(v.lanes.tag(), L::Tag::IntDict);
    // Pointer equality is the point here: an unchanged vector must give back the cell it came
    // from, without re-encoding. The cast that follows edits the vector's kind alone, so the same
    // shortcut would then hand out a cell with the wrong label, and a new cell is required.
    EXPECT_EQ(vector_to_cell(v).get(), dict.get());  // kinds agree: the cell itself
    v.kind = Kind::Date;                                // a relabelling cast
    CellRef out = vector_to_cell(v);
    EXPECT_NE(out.get(), dict.get());
    EXPECT_EQ(out->kind_enum(), Kind::Date);
    EXPECT_EQ(dict->kind_enum(), Kind::Int);  // the shared original is untouched
    EXPECT_EQ(vector_into_int(out.get()).values, vals);
}

// The cases sit on both sides of each code size: widths up to 8 use one byte, 9 to 16 two bytes,
// 17 to 32 four bytes. At 33 the lanes are held as plain 64-bit values, so the codes entry of that
// last case is a filler that the test does not read.
TEST(VectorFromCell, ForWidthsPickTheNarrowestCodes) {
    struct Case {
        uint32_t width;
        L::Tag lanes;
        ForCodes::Tag codes;
    };
    for (Case c : {Case{0, L::Tag::For, ForCodes::Tag::U8}, Case{8, L::Tag::For, ForCodes::Tag::U8},
                   Case{9, L::Tag::For, ForCodes::Tag::U16}, Case{16, L::Tag::For, ForCodes::Tag::U16},
                   Case{17, L::Tag::For, ForCodes::Tag::U32}, Case{32, L::Tag::For, ForCodes::Tag::U32},
                   Case{33, L::Tag::I64, ForCodes::Tag::U8}}) {
        std::vector<int64_t> vals;
        // The largest offset that needs exactly the wanted number of bits: width 9 gives 511,
        // width 33 gives 8589934591. Width 0 is set apart, and its span of 0 makes all lanes equal
        // to the base.
        const int64_t span = c.width ? int64_t((uint64_t(1) << c.width) - 1) : 0;
        // Lane 0 is -50, the minimum, and each odd lane is -50 + span, the maximum, so the range
        // fills the width exactly. For width 8 the odd lanes are 205 and the even ones are -50 +
        // (7i mod 256). The base is negative so that an unsigned mix-up in base plus code would be
        // noticed.
        for (int i = 0; i < 100; ++i) vals.push_back(-50 + (i % 2 ? span : (i * 7) % (span + 1)));
        CellRef blk = for_int_block(vals, NO_MASK);
        ASSERT_EQ(blk->enc(), Encoding::For);
        // The block keeps its bit width in the payload byte at offset 8. Checking it first proves
        // that the data produced the intended width; otherwise the later tag checks could pass for
        // a different width than the case names.
        ASSERT_EQ(blk->payload[8], c.width);
        Vector v = vector_from_cell(blk.get());
        ASSERT_EQ(v.lanes.tag(), c.lanes) << c.width;
        // as returns null when the variant holds something else, so the two branches match the two
        // lane forms in the table. In the first, a lane is rebuilt as base plus code; in the
        // second, the offsets have already been added and the values are compared directly.
        if (const auto* f = v.lanes.as<L::For>()) {
            EXPECT_EQ(f->codes.tag(), c.codes) << c.width;
            for (size_t i = 0; i < vals.size(); ++i) ASSERT_EQ(f->base + int64_t(f->codes.at(i)), vals[i]);
        } else {
            EXPECT_EQ(v.lanes.as<L::I64>()->values, vals);
        }
        // A block without nulls gives no validity at all, not a vector of ones. Other paths in
        // these tests tell the two apart, for instance when deciding whether a For vector can go
        // out as For.
        EXPECT_FALSE(v.validity.has_value());
    }
}

TEST(VectorFromCell, DeltaRandomAccessMatchesSequentialDecode) {
    std::vector<int64_t> vals;
    int64_t x = 1000;
    // The steps run from 0 to 10 and the first is 0, so lane 0 is 1000 and the values never fall.
    // Small steps over a growing total are what the delta builder is meant to hold.
    for (int i = 0; i < 2048; ++i) vals.push_back(x += (i * 37) % 11);
    CellRef blk = delta_int_block(vals, NO_MASK);
    ASSERT_EQ(blk->enc(), Encoding::Delta);
    Vector v = vector_from_cell(blk.get());
    const auto* d = v.lanes.as<L::Delta>();
    ASSERT_NE(d, nullptr);
    // 2048 lanes with 128 checkpoints means one checkpoint per 16 lanes. The lanes probed next
    // follow from that: 0 is on the first checkpoint, 15 is the last lane before the second, 16
    // lies on it, 17 just after it, and 2047 is the farthest lane from the last one.
    EXPECT_EQ(d->checkpoints.size(), 128u);
    for (uint64_t i : {0, 15, 16, 17, 2047}) EXPECT_EQ(delta_lane_at(*d, i), vals[i]) << i;
    // Gathering the first and last lanes in one forward pass.
    uint32_t ends[2] = {0, 2047};
    Vector t = vector_take(v, ends, 2);
    // A gather out of delta lanes yields plain values, since two lanes that far apart have no
    // useful step between them. Lane 0 is 1000, so a pass that adds the first step twice or stops
    // one short is visible in one of the two results.
    EXPECT_EQ(t.lanes.as<L::I64>()->values, (std::vector<int64_t>{vals[0], vals[2047]}));
}

TEST(VectorFromCell, RunsNullConstantsAndDictionaryCodes) {
    std::vector<int64_t> vals(300, 4);
    // Two runs: lanes 0 to 99 hold 4 and lanes 100 to 299 hold 9. Lanes 99 and 100 are then the
    // two sides of the single run boundary, where an off-by-one in the run search would show.
    for (int i = 100; i < 300; ++i) vals[i] = 9;
    CellRef rle = rle_int_block(vals, NO_MASK);
    ASSERT_EQ(rle->enc(), Encoding::Rle);
    Vector v = vector_from_cell(rle.get());
    const auto* r = v.lanes.as<L::Rle>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rle_value_at(r->runs, 99), 4);
    EXPECT_EQ(rle_value_at(r->runs, 100), 9);
    uint32_t same[3] = {101, 150, 299}, alt[3] = {5, 150, 160};
    // Taking from runs gives runs again, with equal neighbours joined. Lanes 101, 150 and 299 lie
    // in the second run and give one run of 9. Lanes 5, 150 and 160 read 4, 9, 9 and give the two
    // runs 4 and 9, not three.
    EXPECT_EQ(vector_take(v, same, 3).lanes.as<L::Rle>()->runs.values.size(), 1u);
    EXPECT_EQ(vector_take(v, alt, 3).lanes.as<L::Rle>()->runs.values, (std::vector<int64_t>{4, 9}));

    // A null constant decodes generically with every lane null.
    Vector n = vector_from_cell(null_block(Kind::Int, 5).get());
    // The nulls are carried by the validity bytes, so the lane form is ordinary integer values and
    // needs no separate null shape. By this line the temporary cell reference from the statement
    // above is gone, and the vector must stand on its own.
    ASSERT_EQ(n.lanes.tag(), L::Tag::I64);
    EXPECT_EQ(*n.validity, std::vector<uint8_t>(5, 0));

    // Str Dict codes are one byte up to 256 entries, two bytes beyond.
    for (int entries : {256, 257}) {
        std::vector<std::string> strs;
        for (int i = 0; i < entries; ++i) strs.push_back("s" + std::to_string(i));
        // The views point into strs, so strs is filled completely before they are made. A later
        // push_back could move the strings, and short ones keep their characters inside the
        // object, which would leave the views pointing at old storage.
        std::vector<std::string_view> views(strs.begin(), strs.end());
        // A Dict block over a dictionary of that many entries, lane i holding entry i.
        std::vector<uint8_t> codes;
        // The codes are written in the layout the block stores: a single byte while the largest
        // code is 255, otherwise two bytes with the low one first. With 257 entries the last code,
        // 256, becomes the bytes 0x00 and 0x01, which a one-byte reader would take for entry 0.
        for (int i = 0; i < entries; ++i) {
            if (entries <= 256) codes.push_back(uint8_t(i));
            else codes.push_back(uint8_t(i & 0xff)), codes.push_back(uint8_t(i >> 8));
        }
        CellRef d = cell_with_payload(Kind::Str, Encoding::Dict, entries, codes.data(), codes.size(), NO_MASK);
        // into_raw gives up the reference without dropping it, so the dictionary outlives the
        // temporary CellRef and is carried by the child word of the new cell. A plain get here
        // would leave child pointing at a released cell.
        d->child = uint64_t(views_block(views, NO_MASK).into_raw());
        Vector dv = vector_from_cell(d.get());
        const auto* t = dv.lanes.as<L::DictText>();
        ASSERT_NE(t, nullptr);
        // A dictionary found inside the block is marked as local, and the global slot stays empty.
        // The GlobalDict test below expects the opposite slot to be filled, so the two flags tell
        // later code where the text lives.
        EXPECT_TRUE(t->local && !t->global);
        // The check goes through the decoded codes and the decoded dictionary together, since lane
        // i holds entry i. Both entry counts are walked to the end, because the highest code is
        // the one that separates the one-byte layout from the two-byte one.
        for (int i = 0; i < entries; ++i)
            ASSERT_EQ(*str_views_get(t->values->lanes.as<L::Str>()->views, t->codes[i]), strs[i]);
    }
}

TEST(VectorFromCell, GlobalDictCodeWidthFromTheStepByte) {
    std::vector<std::string_view> entries = {"zero", "one", "two"};
    CellRef dict = views_block(entries, NO_MASK);
    // The codes are kept as four-byte integers and passed as raw bytes, which is why the step byte
    // must name a four-byte width for them. Code 2 appears first and last, so the order and the
    // repetition of lanes are both visible in the decoded result.
    const uint32_t codes[4] = {2, 0, 1, 2};
    CellRef g = cell_with_payload(Kind::Str, Encoding::GlobalDict, 4, reinterpret_cast<const uint8_t*>(codes),
                                  sizeof(codes), NO_MASK);
    // CellRef(dict) makes a second reference, and into_raw gives that one away. The local dict
    // stays usable, which the pointer comparison below relies on.
    g->child = uint64_t(CellRef(dict).into_raw());
    g->step = 4;  // any width byte but 1 and 2 reads four-byte codes
    Vector v = vector_from_cell(g.get());
    const auto* t = v.lanes.as<L::DictText>();
    ASSERT_NE(t, nullptr);
    // The vector must refer to the very same dictionary cell and not to a copy. The comparison is
    // therefore by address, while the final check decodes the re-encoded cell and compares text.
    EXPECT_EQ(t->global.get(), dict.get());
    EXPECT_EQ(t->codes, (std::vector<uint32_t>{2, 0, 1, 2}));
    CellRef back = vector_to_cell(v);
    EXPECT_EQ(vector_into_str(back.get()).values, (std::vector<std::string>{"two", "zero", "one", "two"}));
}

TEST(VectorGather, SeqConstAndValidity) {
    // The arguments are start, step and lane count: lane 4 is 10 + 4 * -3 = -2. A take from a
    // sequence gives explicit values, as arbitrary rows no longer follow a fixed step.
    Vector s = vector_from_cell(int_sequence_vector(10, -3, 20).get());
    uint32_t four[1] = {4};
    EXPECT_EQ(vector_take(s, four, 1).lanes.as<L::I64>()->values, (std::vector<int64_t>{-2}));
    // A selection of valid lanes drops the validity.
    Vector p;
    p.lanes.v = L::I64{{1, 2, 3}};
    p.validity = std::vector<uint8_t>{1, 0, 1};
    // Lane 1 is the null one, and the selection steps around it. Because the lanes taken are both
    // valid, the result must have no validity instead of one filled with ones, which lets later
    // encoding use the forms reserved for lanes without nulls.
    uint32_t odd[2] = {0, 2};
    EXPECT_FALSE(vector_take(p, odd, 2).validity.has_value());
    // Empty selection: zero lanes of the kind.
    Vector e = vector_take(p, nullptr, 0);
    // A null index pointer with a count of 0 is a valid empty selection. The result must still
    // know its kind, so that an empty column encodes to a zero-lane cell of the right type. The
    // vector's kind was never set here, which shows that a fresh Vector starts as Int.
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(vector_to_cell(e)->lanes, 0u);
    EXPECT_EQ(vector_to_cell(e)->kind_enum(), Kind::Int);
}

TEST(VectorGather, TakeFirstThreshold) {
    // The limit is one eighth of the block, exclusive: 255 * 8 = 2040 is below 2048 and counts as
    // sparse, while 256 * 8 = 2048 does not. The loop below runs both counts through the selected
    // decode, so both routes must return the same kind of answer.
    EXPECT_TRUE(take_first(255, 2048));
    EXPECT_FALSE(take_first(256, 2048));
    std::vector<int64_t> vals(2048);
    for (int i = 0; i < 2048; ++i) vals[i] = i * i;
    CellRef blk = plain_int_block(vals, NO_MASK);
    for (uint32_t count : {255u, 256u}) {
        std::vector<uint32_t> sel;
        // Every eighth lane: the last index is 254 * 8 = 2032 for the smaller count and 255 * 8 =
        // 2040 for the larger, so both selections stay inside the block.
        for (uint32_t i = 0; i < count; ++i) sel.push_back(i * 8);
        auto v = vector_from_cell_selected(blk.get(), sel);
        ASSERT_TRUE(v.has_value());
        CellRef c = vector_to_cell(*v);
        auto got = vector_into_int(c.get()).values;
        ASSERT_EQ(got.size(), count);
        for (uint32_t j = 0; j < count; ++j) ASSERT_EQ(got[j], vals[sel[j]]);
    }
}

// Selected lanes of a frame-of-reference block, read straight from its
// codes (a few as plain values, more as codes), are the lanes of the whole
// block decoded and then gathered: every code width over a base at the
// integer limits (57 and 59 on either side of the widest code one 8-byte
// load holds at every bit offset, 25 the widest gathered four bytes a lane),
// with and without nulls, sparse, dense and unordered selections whose last
// lanes lie within a load of the codes' end, by every instruction-set copy.
TEST(VectorGather, SelectedLanesOfCodesEqualTheDecodedBlockGathered) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    // Counts the cells that really came out as For. The loop below skips the others, and without
    // this count the test could pass while checking nothing.
    uint64_t for_cells = 0;
    for (Isa isa : test_util::runnable_isas()) {
        // The cap selects which instruction-set copy of the kernels runs, and it stays in force
        // after the call. The same data goes through each copy the machine can run, and the cap is
        // set back to Avx512 after the loops.
        force_isa_cap(isa);
        for (uint32_t w = 0; w <= 64; ++w)
            for (bool nulls : {false, true}) {
                // top is the largest offset a width can hold, 2^w - 1, so the values below stay
                // within base to base + top. For width 0 it is 0 and the whole block equals the
                // base.
                const uint64_t n = 2048, top = width_mask(w);
                std::vector<int64_t> vals(n);
                // The sum is done in unsigned arithmetic because MIN + top can pass the signed
                // limit's halfway points and must wrap in a defined way. Each third lane takes the
                // largest offset, and the others take the low w bits of a multiplied index, so the
                // codes fill all bit positions of the width.
                for (uint64_t i = 0; i < n; ++i) vals[i] = int64_t(uint64_t(MIN) + (i % 3 == 0 ? top : (i * 0x9e3779b97f4a7c15ull) & top));
                // Plants the minimum, offset 0. Together with the lanes at the largest offset this
                // makes the range of a block without nulls exactly w bits wide, so the width under
                // test is the width that gets packed.
                vals[1] = MIN;
                const std::vector<uint8_t> valid = fixtures::validity_for(n, nulls, w + 1);
                const auto mask = fixtures::mask_of(valid);
                CellRef blk = for_int_block(vals, fixtures::mask_in(mask, nulls));
                // The builder may decline. The table further down shows it doing so for a 63-bit
                // range, so the widest rounds of this loop are expected to be skipped here and the
                // count at the end allows for that.
                if (!blk || blk->enc() != Encoding::For) continue;
                ++for_cells;
                for (uint32_t stride : {1u, 2u, 3u, 9u, 64u, 2047u, 0u}) {
                    std::vector<uint32_t> sel;
                    if (stride == 0) {
                        // Unordered, repeated, and the last lanes among the first.
                        for (uint32_t i = 0; i + 8 < n; ++i) sel.push_back(uint32_t((i * 1237u) % n));
                        // Each index is inserted at the front, so the list ends up reversed: the
                        // selection opens with 2043, 2044, 2040, 2047, 0, 2045, 2046, 2047. Lanes
                        // at the very end of the packed codes are thus read first, next to lane 0,
                        // and 2047 appears more than once. With the 2040 scattered lanes the
                        // selection has 2048 entries.
                        for (uint32_t i : {2047u, 2046u, 2045u, 0u, 2047u, 2040u, 2044u, 2043u}) sel.insert(sel.begin(), i);
                    } else {
                        // Stride 2047 selects lane 1 alone. Stride 9 selects 228 lanes, and 228 *
                        // 8 = 1824 is below 2048, so it counts as sparse; stride 3 selects 683 and
                        // is dense. The assertion ties the strides to the two routes, so a changed
                        // threshold cannot quietly leave one route untested.
                        for (uint32_t i = 1; i < n; i += stride) sel.push_back(i);
                        ASSERT_EQ(take_first(sel.size(), n), stride > 8);
                    }
                    auto got = vector_from_cell_selected(blk.get(), sel);
                    ASSERT_TRUE(got.has_value());
                    // The reference result decodes the whole block first and gathers afterwards.
                    // It uses none of the direct reading from packed codes, so an error in the
                    // offsets or masks of the direct route cannot cancel out.
                    Vector want = vector_take(vector_from_cell(blk.get()), sel.data(), sel.size());
                    // Many lanes keep the decoded form (codes over the base), and so the cell they make.
                    if (stride != 0 && stride <= 8) ASSERT_EQ(got->lanes.v.index(), want.lanes.v.index()) << "width " << w;
                    // Both vectors are sent through a cell and back before the comparison, since
                    // the sparse route may hold plain values where the reference holds codes.
                    // After the round trip both are integer arrays with validity bytes.
                    auto a = vector_into_int(vector_to_cell(*got).get()), b = vector_into_int(vector_to_cell(want).get());
                    ASSERT_EQ(a.validity, b.validity) << "width " << w << " stride " << stride;
                    ASSERT_EQ(a.values.size(), sel.size());
                    for (size_t j = 0; j < sel.size(); ++j)
                        if (b.validity[j]) ASSERT_EQ(a.values[j], b.values[j]) << "width " << w << " lane " << sel[j];
                }
                // A lane past the block stops, in a sparse and in a dense selection.
                std::vector<uint32_t> past = {0, uint32_t(n)};
                // Two indices out of 2048 lanes are a sparse selection, and the second one, 2048,
                // is the first index past the block.
                EXPECT_THROW((void)vector_from_cell_selected(blk.get(), past), InternalStop);
                std::vector<uint32_t> dense(n);
                // Indices 1 to 2048: the selection is as long as the block and just its final
                // entry is out of range. The dense route must find a bad index that sits at the
                // very end.
                for (uint32_t i = 0; i < n; ++i) dense[i] = i + 1;
                EXPECT_THROW((void)vector_from_cell_selected(blk.get(), dense), InternalStop);
            }
    }
    force_isa_cap(Isa::Avx512);
    // Widths 0 to 62 with and without nulls give up to 126 For cells for a single instruction set,
    // so 100 is reachable on a machine that can run just one copy. A builder that began to decline
    // many widths would fail here.
    EXPECT_GE(for_cells, 100u);
}

TEST(VectorToCell, WholeVariantShapes) {
    Vector seq;
    // The three numbers are start, step and lane count. 5000 lanes split into blocks of 2048, 2048
    // and 904, so the cell is a Directory with three children, and the second child continues the
    // sequence at 2048. A child that restarted at 0 would repeat the first block's values.
    seq.lanes.v = L::Seq{0, 1, 5000};
    CellRef s = vector_to_cell(seq);
    ASSERT_EQ(s->enc(), Encoding::Directory);
    ASSERT_EQ(s->children().size(), 3u);
    EXPECT_EQ(s->children()[1]->enc(), Encoding::Sequence);
    EXPECT_EQ(int64_t(s->children()[1]->child), 2048);
    EXPECT_EQ(s->children()[2]->lanes, 904u);
    // With step 0 all ten lanes are 7, so the sequence goes out as a Constant.
    seq.lanes.v = L::Seq{7, 0, 10};
    EXPECT_EQ(vector_to_cell(seq)->enc(), Encoding::Constant);
    seq.lanes.v = L::Seq{7, 3, 10};
    uint32_t one[1] = {2};
    // A selection of a single lane is constant whatever it was taken from. Lane 2 of the sequence
    // is 7 + 2 * 3 = 13, and the Constant cell keeps that value directly in its child word, along
    // with a zone map.
    CellRef c1 = vector_to_cell(seq, Selection(one, 1));
    EXPECT_EQ(c1->enc(), Encoding::Constant);
    EXPECT_TRUE(c1->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int64_t(c1->child), 13);

    Vector nul;
    // 3000 null lanes become blocks of 2048 and 952. The null flag must also be set on the
    // Directory itself, so that a reader can tell from the top cell that nulls exist without
    // visiting the children.
    nul.lanes.v = L::Const{3000, ConstValue::null()};
    CellRef n = vector_to_cell(nul);
    ASSERT_EQ(n->enc(), Encoding::Directory);
    EXPECT_TRUE(n->has(attrs::HAS_NULLS));
    EXPECT_EQ(n->children()[1]->lanes, 952u);

    Vector str;
    str.kind = Kind::Str;
    // Exactly one full block: the result must be the Constant itself and not a Directory with a
    // single child.
    str.lanes.v = L::Const{2048, ConstValue::str("abc")};
    CellRef k = vector_to_cell(str);
    EXPECT_EQ(k->enc(), Encoding::Constant);
    EXPECT_EQ(k->lanes, 2048u);

    Vector date;
    date.kind = Kind::Date;
    date.lanes.v = L::I64{{1, 5, 2}};
    EXPECT_EQ(vector_to_cell(date)->kind_enum(), Kind::Date);

    // A For vector with a null lane is written from values, not as For.
    Vector f;
    // The codes 1, 2 and 9 over base 100 stand for 101, 102 and 109. Lane 1 is null, and a
    // re-encoding that reused the codes directly would have no place for the mask, so the encoder
    // must go back to the values.
    f.lanes.v = L::For{100, ForCodes{std::vector<uint8_t>{1, 2, 9}}};
    f.validity = std::vector<uint8_t>{1, 0, 1};
    CellRef fc = vector_to_cell(f);
    EXPECT_NE(fc->enc(), Encoding::For);
    EXPECT_TRUE(fc->has(attrs::HAS_NULLS));
}

// Plain blocks decode without a copy and go back as the same cell; a write
// through such a vector never reaches the cell; lanes written into a fresh
// cell go out as that cell with a zone map.
TEST(VectorPlainLanes, BorrowedAndFreshCellsPassThrough) {
    const std::vector<int64_t> xs = {5, -3, 9, 9, 0};
    CellRef c = plain_int_block(xs, NO_MASK);
    Vector v = vector_from_cell(c.get());
    const auto* a = v.lanes.as<L::I64>();
    ASSERT_TRUE(a);
    // borrowed_from names the cell whose payload the lanes point into. The vector shares that
    // storage, which is what allows vector_to_cell to return the same cell with no copying.
    EXPECT_EQ(a->values.borrowed_from(), c.get());
    EXPECT_EQ(a->values, xs);
    EXPECT_EQ(vector_to_cell(v).get(), c.get());
    // A selection, validity or another kind makes a new cell.
    uint32_t rows[2] = {1, 3};
    CellRef picked = vector_to_cell(v, Selection(rows, 2));
    EXPECT_NE(picked.get(), c.get());
    EXPECT_EQ(vector_into_int(picked.get()).values, (std::vector<int64_t>{-3, 9}));
    // Copying the vector is cheap because the lanes stay borrowed. Changing the kind of the copy
    // must lead to a new cell, as the original is shared and still labelled Int.
    Vector date = v;
    date.kind = Kind::Date;
    CellRef d = vector_to_cell(date);
    EXPECT_NE(d.get(), c.get());
    EXPECT_EQ(d->kind_enum(), Kind::Date);
    Vector masked = v;
    masked.validity = std::vector<uint8_t>{1, 0, 1, 1, 1};
    EXPECT_TRUE(vector_to_cell(masked)->has(attrs::HAS_NULLS));

    Vector w = v;
    // Asking for a mutable element makes the lanes take their own copy first, so borrowed_from
    // becomes null. If the write went straight to the borrowed storage, it would change the cell
    // and all vectors that share it; the next check reads the cell again to prove that it still
    // holds xs.
    std::get<L::I64>(w.lanes.v).values[0] = 42;
    EXPECT_EQ(std::get<L::I64>(w.lanes.v).values.borrowed_from(), nullptr);
    EXPECT_EQ(vector_into_int(c.get()).values, xs);
    EXPECT_EQ(vector_to_cell(w)->lanes, 5u);

    // A fresh LaneValues already sits in a cell of its own, and fill gives the pointer to write
    // the lanes through. The three lanes must be written before the vector is encoded, because the
    // zone map checked below, -2 to 7, is taken from their contents.
    LaneValues<int64_t> fresh = LaneValues<int64_t>::fresh(Kind::Int, 3);
    int64_t* o = fresh.fill();
    o[0] = 7, o[1] = -2, o[2] = 4;
    // The address is noted before the move below empties fresh. Comparing it with the encoded
    // result shows that the lanes were written once, in the place where they stay.
    const Cell* home = fresh.borrowed_from();
    ASSERT_TRUE(home);
    Vector fv;
    fv.lanes.v = L::I64{std::move(fresh)};
    CellRef out = vector_to_cell(fv);
    EXPECT_EQ(out.get(), home);
    ASSERT_TRUE(out->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int64_t(out->min), -2);
    EXPECT_EQ(int64_t(out->max), 7);
    // Zero lanes must give an empty value list and not a failure. The kind is Float here, so the
    // second element type is built through fresh as well.
    EXPECT_TRUE(LaneValues<double>::fresh(Kind::Float, 0).empty());

    const std::vector<double> fs = {0.5, -1.0};
    CellRef fc = plain_float_block(fs, NO_MASK);
    Vector f = vector_from_cell(fc.get());
    EXPECT_EQ(f.lanes.as<L::F64>()->values.borrowed_from(), fc.get());
    EXPECT_EQ(vector_to_cell(f).get(), fc.get());
}

TEST(DictValues, CacheKeepsEightMostRecent) {
    std::vector<CellRef> dicts;
    for (int i = 0; i < 9; ++i) {
        // The nine dictionaries are separate cells but hold just two different texts. The cache
        // must tell cells apart: by text alone there would be two entries to find. Keeping all
        // nine references in dicts also keeps their addresses distinct for the whole test.
        std::vector<std::string_view> one{i % 2 ? "odd" : "even"};
        dicts.push_back(views_block(one, NO_MASK));
    }
    // Holding this reference keeps the first vector alive even if the cache drops it. Its address
    // therefore cannot be given to a new vector, and equal pointers below really mean the same
    // object was found.
    VectorRc first = dict_values_vector(dicts[0].get());
    for (int i = 1; i < 8; ++i) dict_values_vector(dicts[i].get());
    // Before this lookup dicts[0] is the oldest of eight entries and would be the next to go.
    // Finding it renews its place, so dicts[1] becomes the oldest. If lookups did not renew
    // entries, the last check would get a newly decoded vector with another address.
    EXPECT_EQ(dict_values_vector(dicts[0].get()).get(), first.get());  // found again: moved to the end
    dict_values_vector(dicts[8].get());                                 // evicts dicts[1]
    EXPECT_EQ(dict_values_cached(), 8u);
    EXPECT_EQ(dict_values_vector(dicts[0].get()).get(), first.get());
}

// A cell-backed source that counts its decodes.
struct CountingSource final : LaneSource {
    CellLaneSource inner;
    // Points at a counter in the test, which must outlive the source. Whole and selected decodes
    // share the one counter, while the kind, the statistics, the conditions and the held cell pass
    // through uncounted, so the test can tell handing out a cell from decoding it.
    int* decodes;
    CountingSource(CellRef c, int* d) : inner(std::move(c)), decodes(d) {}
    Kind kind() const override { return inner.kind(); }
    ColumnStats stats() const override { return inner.stats(); }
    // The comma operator raises the counter before the inner call, so a decode is counted even
    // when it returns an error.
    Result<Vector> to_vector() override { return ++*decodes, inner.to_vector(); }
    Result<Vector> to_vector_selected(Selection s) override { return ++*decodes, inner.to_vector_selected(s); }
    Result<ConditionBytes> eval_conditions(std::span<const Condition> c) override { return inner.eval_conditions(c); }
    CellRef cell() const override { return inner.cell(); }
};

TEST(BlockColumns, TakeAndDecodeOnce) {
    std::vector<std::string_view> strs = {"a", "bb", "ccc", "dddd"};
    CellRef scol = views_block(strs, NO_MASK);
    int decodes = 0;
    LaneSourceRc src = LaneSourceRc::make<CountingSource>(scol, &decodes);
    Vector iv;
    iv.lanes.v = L::I64{{10, 20, 30, 40}};
    // One column is already decoded and the other is still a source, so block_take has to handle
    // both forms in a single call. The first holds values that can be gathered at once; the second
    // must be decoded under the selection.
    std::vector<BlockColumn> cols = {{VectorRc::make(iv)}, {src}};

    // An empty selection needs no lanes, so the source must not be decoded at all. The result
    // column still has the kind Str, which can be learned from the source's kind() without
    // touching the data.
    auto empty = block_take(cols, Selection());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->rows, 0u);
    EXPECT_EQ(decodes, 0);
    EXPECT_EQ(std::get<VectorRc>(empty->columns[1].v)->kind, Kind::Str);

    uint32_t sel[2] = {1, 3};
    auto b = block_take(cols, Selection(sel, 2));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->rows, 2u);
    EXPECT_EQ(std::get<VectorRc>(b->columns[0].v)->lanes.as<L::I64>()->values, (std::vector<int64_t>{20, 40}));
    // After the take the text column holds a vector and not a source, and lane_source_to_cell must
    // accept that form too, encoding it anew. Rows 1 and 3 give "bb" and "dddd".
    auto sc = lane_source_to_cell(b->columns[1], std::nullopt);
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(vector_into_str(sc->get()).values, (std::vector<std::string>{"bb", "dddd"}));

    // A held cell is handed out as it is; a selection decodes.
    EXPECT_EQ(lane_source_to_cell(cols[1], std::nullopt)->get(), scol.get());
    // The counter is noted here so that the next check covers the two following calls alone,
    // whatever the takes above needed.
    int before = decodes;
    // The first call decodes the source and stores the vector back into the column; the second
    // finds it there. That is why both return the same pointer, the counter rises by one in total,
    // and the column holds a vector afterwards. Code that keeps a copy of the column from before
    // the call still sees the source.
    auto v1 = block_column_vector(cols[1]);
    auto v2 = block_column_vector(cols[1]);
    ASSERT_TRUE(v1.has_value() && v2.has_value());
    EXPECT_EQ(v1->get(), v2->get());
    EXPECT_EQ(decodes, before + 1);
    EXPECT_TRUE(std::holds_alternative<VectorRc>(cols[1].v));
}

// Columns taken together give each column's own take: plain Int, Date and
// Float cells, Sym8 cells (more and fewer lanes than are cut from the cell
// first), masked plain and Sym8 cells, a For cell and a decoded vector, in
// groups past the widest walk, over dense, sparse, one-lane, empty and
// unordered selections; an index past the block stops.
TEST(BlockColumns, TakenTogetherEqualEachColumnsTake) {
    constexpr uint64_t n = 2048;
    std::vector<int64_t> ints(n), dates(n);
    std::vector<double> floats(n);
    std::vector<uint64_t> syms(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Multiplying by an odd constant modulo 2^64 gives distinct values spread over the whole
        // 64-bit range, so a gather that mixes up lanes or halves of a lane cannot match by
        // accident. The dates by contrast stay between -400 and 576, small enough for the For cell
        // built from them.
        ints[i] = int64_t(i * 0x9e3779b97f4a7c15ull);
        dates[i] = int64_t(i % 977) - 400;
        floats[i] = double(i) * 0.25 - 7.0;
        // The number i mod 100 lies in the bits from 24 upward, and the low 24 bits are zero
        // except in lane 5, where they are all set. The packed forms therefore cannot treat the
        // low bits as constant.
        syms[i] = (0x6964000000000000ull | ((i % 100) << 24)) + (i == 5 ? 0xffffffull : 0);
    }
    // Both signed limits are placed in neighbouring lanes, as values that any step through a
    // narrower type or a sign change would damage.
    ints[3] = std::numeric_limits<int64_t>::min();
    ints[4] = std::numeric_limits<int64_t>::max();
    const std::vector<uint8_t> valid = fixtures::validity_for(n, true, 7);
    const auto mask = fixtures::mask_of(valid);
    std::vector<CellRef> cells = {
        plain_int_block(ints, NO_MASK),
        set_cell_kind(plain_int_block(dates, NO_MASK), Kind::Date),
        plain_float_block(floats, NO_MASK),
        sym8_cell_from_u64(syms, NO_MASK),
        plain_int_block(ints, MaskIn(mask)),
        sym8_cell_from_u64(syms, MaskIn(mask)),
        for_int_block(dates, NO_MASK),
        plain_int_block(dates, NO_MASK),
    };
    // These assertions fix the forms the column list is built around. If a builder began to return
    // another encoding for this data, the test would still pass on values while no longer covering
    // the case it lists.
    ASSERT_EQ(cells[3]->enc(), Encoding::Sym8);
    ASSERT_EQ(cells[6]->enc(), Encoding::For);
    std::vector<BlockColumn> cols;
    for (const CellRef& c : cells) cols.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(c)));
    Vector iv;
    iv.lanes.v = L::I64{ints};
    cols.push_back(BlockColumn::of(VectorRc::make(iv)));
    auto cell_of = [](const BlockColumn& c) { return vector_to_cell(*std::get<VectorRc>(c.v)); };
    // The comparison is strict: besides the values, the kind, the lane form, the validity and the
    // encoded payload bytes must match. A take that gives equal values in a different lane form
    // fails, since later encoding depends on that form.
    auto same = [&](const BlockColumn& got, const BlockColumn& want, const std::string& what) {
        const Vector& g = *std::get<VectorRc>(got.v);
        const Vector& w = *std::get<VectorRc>(want.v);
        ASSERT_EQ(g.kind, w.kind) << what;
        ASSERT_EQ(g.lanes.v.index(), w.lanes.v.index()) << what;
        ASSERT_EQ(g.validity, w.validity) << what;
        CellRef a = cell_of(got), b = cell_of(want);
        ASSERT_EQ(a->enc(), b->enc()) << what;
        ASSERT_EQ(a->lanes, b->lanes) << what;
        ASSERT_EQ(std::vector<uint8_t>(a->payload, a->payload + a->payload_len),
                  std::vector<uint8_t>(b->payload, b->payload + b->payload_len))
            << what;
    };
    // Strides dense and sparse, a lone lane and none; a third of the lanes
    // scattered; a selection out of order.
    std::vector<std::vector<uint32_t>> sels;
    // The last stride is a marker: at 4096 the loop starts at n and adds nothing, which gives the
    // empty selection. Stride 2047 gives lane 1 alone. Stride 7 selects 293 lanes and 9 selects
    // 228, on either side of the one-eighth limit.
    for (uint32_t stride : {1u, 2u, 7u, 9u, 2047u, 4096u}) {
        sels.emplace_back();
        for (uint32_t i = stride == 4096 ? n : 1; i < n; i += stride) sels.back().push_back(i);
    }
    sels.emplace_back();
    // The top two bits of the multiplied index are zero for about a quarter of the rows, and each
    // third row is added to them. The result ascends with irregular gaps, unlike the fixed strides
    // above.
    for (uint32_t i = 0; i < n; ++i)
        if ((uint64_t(i) * 0x9e3779b97f4a7c15ull >> 62) == 0 || i % 3 == 0) sels.back().push_back(i);
    sels.push_back({40, 41, 1500, 3, 42, 43, 44, 45});
    for (size_t si = 0; si < sels.size(); ++si) {
        const std::vector<uint32_t>& sel = sels[si];
        const size_t shift = si;
        // Every column, and each run of the first k; an ascending selection
        // also as one known to ascend.
        const bool ascends = std::is_sorted(sel.begin(), sel.end());
        // The column groups are of size 1, 3, 4, 5 and all nine, so sizes just around four are
        // covered as well as the full set.
        for (size_t k : {1ul, 3ul, 4ul, 5ul, cols.size()})
        for (bool ascending : {false, true}) {
            // The ascending argument is a promise made by the caller, and the callee relies on it
            // for its bounds check. It is therefore passed as true just for selections that really
            // are sorted; the empty and one-lane ones count as sorted.
            if (ascending && !ascends) continue;
            std::vector<const BlockColumn*> of;
            // Stepping by 5 modulo 9 reaches all nine columns before repeating, so a group never
            // contains the same column twice. For selection 0 a group of three is made of columns
            // 0, 5 and 1; the shift moves the start on for each selection, which gives other
            // mixtures of kinds and forms.
            for (size_t c = 0; c < k; ++c) of.push_back(&cols[(c * 5 + shift) % cols.size()]);
            auto got = columns_take(of, sel, ascending);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->size(), k);
            for (size_t c = 0; c < k; ++c) {
                // The expected result takes each column on its own. columns_take may walk several
                // columns at once, and this comparison shows that sharing the walk does not change
                // any of them.
                auto want = column_take(*of[c], sel);
                ASSERT_TRUE(want.has_value());
                same((*got)[c], *want, "selection " + std::to_string(si) + " column " + std::to_string((c * 5 + shift) % cols.size()));
            }
        }
    }
    // A row past the block stops the take, in the short tail of the index
    // check and in its wide body alike.
    std::vector<uint32_t> past = {0, 1, uint32_t(n)};
    std::vector<uint32_t> past_in_body(40);
    for (uint32_t i = 0; i < 40; ++i) past_in_body[i] = i;
    // The bad index, 2053, stands at position 9 of 40 with valid ones after it. A check that
    // looked at the last entry alone, or just at the leftover tail, would miss it.
    past_in_body[9] = uint32_t(n) + 5;
    std::vector<const BlockColumn*> plain = {&cols[0], &cols[3]};
    EXPECT_THROW((void)columns_take(plain, past), InternalStop);
    std::vector<const BlockColumn*> gathered = {&cols[0], &cols[2]};
    EXPECT_THROW((void)columns_take(gathered, past_in_body), InternalStop);
    // An ascending selection is checked by its last row: the gathered
    // columns alone (int, date and float lanes) still stop.
    EXPECT_THROW((void)columns_take(gathered, past, true), InternalStop);
    // With ascending set, the last row is the largest, so testing it covers the entire selection:
    // past ends in 2048, one beyond the last lane. block_take must pass the promise on and stop in
    // the same way.
    EXPECT_THROW((void)block_take(std::span<const BlockColumn>(cols.data(), 3), past, true), InternalStop);
}

TEST(BlockColumns, AnIndexPastTheLanesStopsWhereverItLies) {
    // The indexes' bound is checked by a pass of each instruction set's
    // copy: a bad index at any place of a selection of any length (the
    // vector body and its tail) stops the gather, in each copy.
    constexpr uint64_t n = 2048;
    std::vector<int64_t> ints(n);
    for (uint64_t i = 0; i < n; ++i) ints[i] = int64_t(i) * 3 - 1000;
    const BlockColumn col = BlockColumn::of(LaneSourceRc::make<CellLaneSource>(plain_int_block(ints, NO_MASK)));
    const std::vector<const BlockColumn*> of = {&col};
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        // The lengths lie around 8 and 32, with 1, 255 and a full block added. Selections shorter
        // than, equal to and slightly longer than a vector step are thus checked, and lengths with
        // and without a leftover tail.
        for (uint64_t k : {1ul, 7ul, 8ul, 9ul, 31ul, 33ul, 255ul, 2048ul}) {
            std::vector<uint32_t> sel(k);
            // 977 is odd, so multiplying by it modulo 2048 repeats no lane until all have been
            // used. The selection is out of order and entirely in range, which makes the index
            // planted later the one bad entry.
            for (uint64_t j = 0; j < k; ++j) sel[j] = uint32_t((j * 977) % n);
            auto good = columns_take(of, sel);
            ASSERT_TRUE(good.has_value());
            const CellRef taken = vector_to_cell(*std::get<VectorRc>((*good)[0].v));
            ASSERT_EQ(taken->lanes, k);
            EXPECT_EQ(vector_into_int(taken.get()).values[k - 1], ints[sel[k - 1]]);
            for (uint64_t at = 0; at < k; ++at) {
                // Each round starts from the good selection and spoils a single position. The bad
                // values go through 2048, 2049 and 2050 in turn, so the first index past the end
                // is covered as well as ones slightly beyond it.
                std::vector<uint32_t> bad = sel;
                bad[at] = uint32_t(n + at % 3);
                const std::string what = "isa " + std::to_string(int(isa)) + " k " + std::to_string(k) + " at " +
                                         std::to_string(at);
                // A try block is used instead of EXPECT_THROW because the message matters too: it
                // must name the lane count and the offending index. A wide check that notices some
                // bad index still has to find out which one it was.
                try {
                    (void)columns_take(of, bad);
                    ADD_FAILURE() << what;
                } catch (const InternalStop& s) {
                    EXPECT_EQ(std::string(s.what()), "index out of bounds: the len is 2048 but the index is " +
                                                         std::to_string(n + at % 3))
                        << what;
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

// Bool lanes without nulls become blocks straight from their lanes; the
// blocks equal those the per-lane path builds (reached here through a
// selection of every row): constant runs stay Constant, mixed ones BoolBits.
TEST(VectorToCell, BoolLanesEqualThePerLanePath) {
    for (uint64_t n : {1u, 7u, 2048u, 2049u, 5000u}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<uint8_t> vals(n);
            // Shape 0 is all true and shape 1 sets each third lane. Shape 2 is false for the first
            // 2048 lanes and true after them, so with 5000 lanes each block is constant while the
            // vector is not, and the value must be judged per block.
            for (uint64_t i = 0; i < n; ++i) vals[i] = shape == 0 ? 1 : shape == 1 ? uint8_t(i % 3 == 0) : uint8_t(i >= 2048);
            Vector v;
            v.kind = Kind::Bool;
            v.lanes.v = L::Bool{vals};
            std::vector<uint32_t> all(n);
            for (uint64_t i = 0; i < n; ++i) all[i] = uint32_t(i);
            // Selecting all rows in order leaves the values as they are but leads through the
            // per-lane path. The two cells may then be compared block by block for the encoding
            // chosen and for the decoded values.
            CellRef fast = vector_to_cell(v), slow = vector_to_cell(v, Selection(all));
            ASSERT_EQ(fast->enc(), slow->enc()) << n << " " << shape;
            ASSERT_EQ(fast->lanes, n);
            EXPECT_FALSE(fast->has(attrs::HAS_NULLS));
            const bool dir = fast->enc() == Encoding::Directory;
            // children() is asked for a Directory alone, and a single block counts as one. The
            // encodings of the two cells were already found equal, so dir, computed from fast,
            // holds for slow as well.
            ASSERT_EQ(dir ? fast->children().size() : 1u, dir ? slow->children().size() : 1u);
            for (size_t b = 0; dir && b < fast->children().size(); ++b)
                EXPECT_EQ(fast->children()[b]->enc(), slow->children()[b]->enc()) << n << " " << shape << " " << b;
            EXPECT_EQ(vector_into_bool(fast.get()).values, vector_into_bool(slow.get()).values);
            EXPECT_EQ(vector_into_bool(fast.get()).values, vals);
        }
    }
}

TEST(VectorToCell, SelectedGathersCheckEveryIndexOnce) {
    // Integer, float and symbol lanes (held as values, as a Sym8 cell and as
    // a Sym8For cell) gathered under a selection across blocks give the
    // selected values; one index past the lanes stops with that index.
    const uint64_t n = 5000;
    std::vector<int64_t> ints(n);
    std::vector<double> floats(n);
    std::vector<uint64_t> syms(n);
    for (uint64_t i = 0; i < n; ++i) {
        ints[i] = int64_t(i * 7919 % 1000) - 500;
        floats[i] = double(i) / 8;
        // The texts run from "s0" to "s299", at most four bytes, so packing into eight bytes
        // succeeds and the result can be dereferenced without a test. Lane i always holds "s"
        // followed by i mod 300, which the checks further down recompute from the index.
        syms[i] = *pack_sym8("s" + std::to_string(i % 300));
    }
    std::vector<Vector> vs(5);
    vs[0].kind = Kind::Int, vs[0].lanes.v = L::I64{ints};
    vs[1].kind = Kind::Float, vs[1].lanes.v = L::F64{floats};
    // Symbol lanes have two forms, and one of the two slots is left empty: either the values
    // themselves or a cell that holds them. The two vectors built below use the second slot.
    vs[2].kind = Kind::Str, vs[2].lanes.v = L::Sym8{{syms.begin(), syms.end()}, {}};
    // One Sym8 and one Sym8For block of 2048 lanes.
    std::vector<uint64_t> first(syms.begin(), syms.begin() + BLOCK_LANES);
    CellRef plain = sym8_cell_from_u64(first, NO_MASK), packed = sym8for_block(first, NO_MASK);
    // sym8for_block returns an empty reference when it declines, so this must be tested before the
    // cell is used. The encoding check then makes sure the gather below really reads packed
    // symbols.
    ASSERT_TRUE(packed);
    ASSERT_EQ(packed->enc(), Encoding::Sym8For);
    vs[3].kind = Kind::Str, vs[3].lanes.v = L::Sym8{{}, plain};
    vs[4].kind = Kind::Str, vs[4].lanes.v = L::Sym8{{}, packed};
    std::mt19937_64 rng(9);
    for (uint64_t k = 0; k < vs.size(); ++k) {
        // The two vectors backed by a cell have just one block of lanes, so their indices must
        // stay below 2048 and the length named in the message is that number too. The others have
        // 5000.
        const uint64_t lanes = k >= 3 ? BLOCK_LANES : n;
        // 4500 rows give an output of three blocks, 2048, 2048 and 404 lanes, so the gather has to
        // carry its place in the selection from one block to the next. The indices repeat and
        // follow no order.
        std::vector<uint32_t> sel(4500);
        for (auto& x : sel) x = uint32_t(rng() % lanes);
        CellRef c = vector_to_cell(vs[k], Selection(sel));
        ASSERT_EQ(c->lanes, sel.size()) << k;
        // Each check decodes the whole cell again, so one lane in 37 is sampled. As 37 shares no
        // factor with the block size, the samples fall on changing positions within the blocks.
        for (uint64_t j = 0; j < sel.size(); j += 37) {
            if (k == 0) EXPECT_EQ(vector_into_int(c.get()).values[j], ints[sel[j]]);
            if (k == 1) EXPECT_EQ(vector_into_float(c.get()).values[j], floats[sel[j]]);
            if (k >= 2) EXPECT_EQ(vector_into_str(c.get()).values[j], "s" + std::to_string(sel[j] % 300)) << k;
        }
        // The first bad index, in the second block, is the one named.
        sel[3000] = uint32_t(lanes + 5);
        // Positions 3000 and 4000 both fall in the second output block, which covers 2048 to 4095.
        // The two bad values differ, so the message shows which was met first: for 5000 lanes it
        // must name 5005 and not 5009.
        sel[4000] = uint32_t(lanes + 9);
        try {
            (void)vector_to_cell(vs[k], Selection(sel));
            ADD_FAILURE() << k;
        } catch (const InternalStop& s) {
            EXPECT_EQ(std::string(s.what()),
                      "index out of bounds: the len is " + std::to_string(lanes) + " but the index is " +
                          std::to_string(lanes + 5))
                << k;
        }
        if (k >= 3) {
            // For lanes held in a cell, a plain take must stop as well. Here the message is
            // searched for the first bad index without fixing the rest of its wording.
            try {
                (void)vector_take(vs[k], sel.data(), sel.size());
                ADD_FAILURE() << k;
            } catch (const InternalStop& s) {
                EXPECT_NE(std::string(s.what()).find(std::to_string(lanes + 5)), std::string::npos) << k;
            }
        }
    }
}


// ---- the encodings chosen over a fixed table ----
//
// Every encoder and every route of vector_to_cell over a fixed set of blocks
// (plain, For at each width, Sequence, Constant, Rle, Delta, Dict, Sym8,
// Sym8For, views, floats, bools, nulls, the 64-bit limits and runs that wrap),
// each result reduced to its encoding, header words, flags and a hash of its
// payload (the dictionary's too). The table below was recorded from the
// straightforward per-candidate encoders; faster ones must give the same cells.

uint64_t fnv(const uint8_t* p, uint64_t n, uint64_t h = 1469598103934665603ull) {
    // FNV-1a style hashing: each byte is mixed in by xor and then multiplied. The start value h is
    // a parameter so that hashes can be chained, which golden_run does to fold a row's signatures
    // into one number. Changing the start value or the order of the two operations would change
    // all recorded hashes.
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string cell_sig(const Cell* c) {
    // An encoder that declines returns an empty reference, and that outcome is part of the
    // signature too, so starting to accept a block changes the row's hash just as a different
    // payload does.
    if (!c) return "none";
    char buf[200];
    const bool dict = c->enc() == Encoding::Dict;
    // A Directory's payload holds its children's addresses: they are
    // compared through their own signatures instead.
    const uint64_t h = c->enc() == Encoding::Directory ? 0 : fnv(c->payload, c->payload_len);
    // The child word is printed as 0 for a Dict or a Directory because it would show an address,
    // which differs from run to run. For other encodings it is printed: a Constant, for example,
    // keeps its value there. The min and max words are shown in hexadecimal, so negative numbers
    // appear as their bit patterns.
    std::snprintf(buf, sizeof buf, "k%u e%u n%llu a%02x mn%llx mx%llx c%llx s%llx p%llu h%016llx", unsigned(c->kind),
                  unsigned(c->encoding), (unsigned long long)c->lanes, unsigned(c->attrs),
                  (unsigned long long)c->min, (unsigned long long)c->max,
                  (unsigned long long)(dict || c->enc() == Encoding::Directory ? 0 : c->child),
                  (unsigned long long)c->step, (unsigned long long)c->payload_len, (unsigned long long)h);
    std::string s = buf;
    // The children are described by the same function in place of their addresses. Two
    // dictionaries with equal codes but different entries thus get different signatures, and a
    // Directory's depends on the order of its blocks.
    if (dict) s += " {" + cell_sig(c->child_cell()) + "}";
    if (c->enc() == Encoding::Directory)
        for (const Cell* k : c->children()) s += " [" + cell_sig(k) + "]";
    return s;
}

struct IntSet {
    // The name becomes the first part of a row's key in the table, and golden_run also reads it:
    // sets that begin with "for_w" are tried with fewer null patterns.
    std::string name;
    std::vector<int64_t> vals;
};

std::vector<IntSet> golden_int_sets() {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    // A single generator with a fixed seed feeds all sets in turn. Adding a draw, or moving a set
    // that draws, changes the values of all later random sets and with them their recorded hashes;
    // a new random set disturbs the fewest rows when it is added after the others.
    std::mt19937_64 rng(52);
    std::vector<IntSet> out;
    auto add = [&](std::string name, std::vector<int64_t> v) { out.push_back({std::move(name), std::move(v)}); };
    const uint64_t N = BLOCK_LANES;
    // One buffer is refilled for each set, and add receives a copy of it. Some sets read v[i - 1]
    // while they fill it, which works because they write their lane 0 first.
    std::vector<int64_t> v(N);
    add("const", std::vector<int64_t>(N, 7));
    add("const_min", std::vector<int64_t>(N, MIN));
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(i) * 3 - 1000;
    add("seq_up", v);
    for (uint64_t i = 0; i < N; ++i) v[i] = 5000 - 2 * int64_t(i);
    add("seq_down", v);
    // Lane 5 is the largest signed value and lane 6 wraps to the smallest. The addition is
    // unsigned so that the wrap is defined. The table shows plain for this set although the step
    // is 1 throughout, so a wrapping sequence must not be stored as a Sequence.
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(uint64_t(MAX - 5) + i);
    add("seq_wraps", v);
    // Four steps of 2^62 make 2^64, so the values repeat after four lanes. With four distinct
    // values, the table shows Dict chosen here, while Sequence is not.
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(uint64_t(MAX) - i * (uint64_t(1) << 62));
    add("seq_big_step_wraps", v);
    for (uint32_t w = 1; w <= 63; ++w) {
        const int64_t base = -12345 + int64_t(w) * 1000;
        for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(uint64_t(base) + (rng() & width_mask(w)));
        // The base and the largest value are planted so that the range needs exactly w bits,
        // whatever the random draws give. Lanes 5 and 2045 are also valid under the
        // every-seventh-lane null pattern (the remainders are 5 and 1), so the width holds there
        // too.
        v[5] = base;
        // For w = 63 the base is 50655, so adding 2^63 - 1 passes the signed limit and this lane
        // becomes negative. The table has "-" for the For builder in that row, while 62 bits still
        // fit.
        v[N - 3] = int64_t(uint64_t(base) + width_mask(w));
        add("for_w" + std::to_string(w), v);
    }
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(rng());
    add("random64", v);
    int64_t x = 1000000000000;
    // The steps are 0 to 100, so the values never fall, and the table shows Delta chosen. The next
    // set allows steps from -30000 to 69999, which makes the smallest step negative and tests the
    // same choice with some values going down.
    for (uint64_t i = 0; i < N; ++i) v[i] = x += int64_t(rng() % 101);
    add("delta_small", v);
    x = -7;
    for (uint64_t i = 0; i < N; ++i) v[i] = x += int64_t(rng() % 100000) - 30000;
    add("delta_signed", v);
    // Just two values, but as far apart as 64 bits allow. Any range or step computed in signed
    // arithmetic would overflow here. The table has Dict for this row and "-" for the For and
    // Delta builders.
    for (uint64_t i = 0; i < N; ++i) v[i] = i % 2 ? MAX : MIN;
    add("limits_alternate", v);
    for (uint64_t i = 0; i < N; ++i) v[i] = i < N / 2 ? MIN + int64_t(i) : MAX - int64_t(i);
    add("limits_jump", v);
    // Lane 0 satisfies the remainder test and draws a value, so v[i - 1] is not read before the
    // start of the buffer. 2048 lanes in runs of ten make 205 runs, which both Rle and Dict accept
    // in the table; runs of four make 512, and both decline.
    for (uint64_t i = 0; i < N; ++i) v[i] = i % 10 == 0 ? int64_t(rng()) : v[i - 1];
    add("rle_runs10", v);
    for (uint64_t i = 0; i < N; ++i) v[i] = i % 4 == 0 ? int64_t(rng()) : v[i - 1];
    add("rle_runs4", v);
    {
        std::vector<int64_t> d(200);
        for (auto& e : d) e = int64_t(rng());
        for (uint64_t i = 0; i < N; ++i) v[i] = d[rng() % 200];
        add("dict200", v);
        d.resize(257);
        for (auto& e : d) e = int64_t(rng());
        // The first 257 lanes list each entry once, so all of them are certain to occur, one more
        // than a one-byte code can number. The dictionary builder must decline. Plain random draws
        // could have missed an entry and let it succeed.
        for (uint64_t i = 0; i < N; ++i) v[i] = d[i < 257 ? i : rng() % 257];
        add("dict257", v);
    }
    // Each value from 0 to 255 occurs eight times, the most distinct values that one-byte codes
    // can hold, so Dict is still possible. The shuffle removes the repeating order, which would
    // otherwise suit other encodings.
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(i % 256);
    std::shuffle(v.begin(), v.end(), rng);
    add("bytes256", v);
    for (uint64_t i = 0; i < N; ++i) v[i] = int64_t(rng() % 16);
    add("nibbles", v);
    // Blocks far shorter than 2048 lanes. One lane is constant, two lanes always form a sequence,
    // and the step between {MIN, -1} is the largest signed value. The last two sets give a small
    // unsorted block and a small sorted one.
    add("short1", {42});
    add("short2", {MIN, -1});
    add("short5", {3, 1, 4, 1, 5});
    add("short_sorted", {1, 2, 2, 3, 10, 11});
    return out;
}

// The null patterns tried over every set: none, every seventh lane, all but
// one lane, all lanes.
std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> golden_validities(uint64_t n) {
    std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> out;
    // No validity at all stands for a block without nulls, which is not the same input as a
    // validity of all ones. The suffix is empty, so such a row carries the bare name of its set.
    out.push_back({"", std::nullopt});
    std::vector<uint8_t> b(n, 1);
    // Begins at lane 0, so the first lane is null and an encoder cannot use it as a starting
    // value. For a single-lane block this pattern equals the all-null one, and the table
    // accordingly has the same hash for both.
    for (uint64_t i = 0; i < n; i += 7) b[i] = 0;
    out.push_back({"/nulls7", b});
    std::fill(b.begin(), b.end(), 0);
    // The middle lane is the valid one: 1024 in a full block. For one lane this is lane 0, so
    // short1 with this pattern has no null at all, and its hash in the table equals that of short1
    // without a mask.
    b[n / 2] = 1;
    out.push_back({"/one_valid", b});
    std::fill(b.begin(), b.end(), 0);
    out.push_back({"/all_null", b});
    return out;
}

std::vector<uint32_t> every_third(uint64_t n) {
    std::vector<uint32_t> s;
    // Starting at 1 makes the selection empty for a one-lane block, so the encoding of zero lanes
    // is recorded as well. For 5000 lanes it gives 1667 rows, which fit into one block.
    for (uint64_t i = 1; i < n; i += 3) s.push_back(uint32_t(i));
    return s;
}

// One fixed case: the encoding of each result in order ("-" where the encoder
// declined) and the hash of all their signatures.
struct GoldenRow {
    std::string name, encodings;
    uint64_t hash = 0;
    // The hash alone shows that something changed but not what. The full signatures are kept
    // beside it and printed by the test, so a changed row can be compared field by field.
    std::string detail;  // the signatures, shown when a row differs
};

std::vector<GoldenRow> golden_run() {
    std::vector<GoldenRow> out;
    // Collects one result into the row it belongs to. The name is cut at its last space:
    // "const/nulls7 for" belongs to the row "const/nulls7", and "for" appears in the detail alone.
    // Since just the latest row is looked at, all results with one key must be recorded one after
    // another.
    auto rec = [&](const std::string& name, const CellRef& c) {
        const auto space = name.rfind(' ');
        const std::string key = name.substr(0, space);
        if (out.empty() || out.back().name != key) out.push_back({key, "", 1469598103934665603ull, ""});
        GoldenRow& row = out.back();
        const std::string sig = cell_sig(c.get());
        if (!row.encodings.empty()) row.encodings += ' ';
        row.encodings += c ? std::to_string(unsigned(c->encoding)) : "-";
        // The previous hash is the start value for the next signature, so the row's number depends
        // on the contents and the order of its results. Swapping two calls below changes the
        // recorded hash even when the cells are the same.
        row.hash = fnv(reinterpret_cast<const uint8_t*>(sig.data()), sig.size(), row.hash);
        row.detail += "\n  " + name + ": " + sig;
    };
    for (const IntSet& set : golden_int_sets()) {
        const uint64_t n = set.vals.size();
        auto validities = golden_validities(n);
        // The widths need no more than one null pattern each.
        if (set.name.starts_with("for_w")) validities.resize(2);
        for (auto& [vn, validity] : validities) {
            std::optional<BlockMask> mask = validity ? validity_to_mask(*validity) : std::nullopt;
            MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
            const std::string nm = set.name + vn;
            // encode_block makes the choice, and the next five calls ask for one encoding each,
            // whatever the choice was. A changed first number with the others unchanged means that
            // the choice moved and not an encoder. The positions in a row's encodings follow this
            // order.
            rec(nm + " choose", encode_block(set.vals, mi));
            rec(nm + " for", for_int_block(set.vals, mi));
            rec(nm + " delta", delta_int_block(set.vals, mi));
            rec(nm + " rle", rle_int_block(set.vals, mi));
            rec(nm + " dict", dict_int_block(set.vals, mi));
            rec(nm + " plain", plain_int_block(set.vals, mi));
            Vector iv;
            iv.lanes.v = L::I64{set.vals};
            iv.validity = validity;
            const std::vector<uint32_t> sel = every_third(n);
            rec(nm + " vec", vector_to_cell(iv));
            rec(nm + " vec_sel", vector_to_cell(iv, Selection(sel)));
            // The kind is changed after the first two results, so the same lanes go once more
            // through the encoder under another label. The kind is part of the signature, so a
            // Date that comes back as Int changes the hash.
            iv.kind = Kind::Date;
            rec(nm + " vec_date", vector_to_cell(iv));
            // Through the decoded form of the chosen cell: For, Delta, Rle
            // and Dict lanes, each re-encoded whole and under the selection.
            CellRef chosen = encode_block(set.vals, mi);
            Vector dv = vector_from_cell(chosen.get());
            rec(nm + " re", vector_to_cell(dv));
            rec(nm + " re_sel", vector_to_cell(dv, Selection(sel)));
            // The For builder is asked again so that its lanes are tested even where another
            // encoding was chosen. Where it declines, no result is added: such rows have 11
            // entries and the others 13. In the table the last two numbers are 4 up to width 32
            // and 0 from 33 on without nulls, as wider codes decode to plain values.
            CellRef forc = for_int_block(set.vals, mi);
            if (forc) {
                Vector fv = vector_from_cell(forc.get());
                rec(nm + " for_re", vector_to_cell(fv));
                rec(nm + " for_re_sel", vector_to_cell(fv, Selection(sel)));
            }
        }
    }
    // Codes from 32-bit results at every width, sorted and not, and a long
    // vector over several blocks under a selection.
    std::mt19937_64 rng(7);
    for (uint32_t w = 0; w <= 32; ++w) {
        std::vector<uint32_t> codes(BLOCK_LANES);
        for (auto& c : codes) c = uint32_t(rng() & width_mask(w));
        const std::string nm = "u32_w" + std::to_string(w);
        rec(nm + " for", for_cell_from_u32(Kind::Int, -100 + int64_t(w), codes));
        // One code fewer than a full block, because 2048 lanes have 2047 steps between them.
        // Starting from 1000 with a smallest step of -5, the codes are added on top of that step.
        rec(nm + " delta", delta_cell_from_u32(Kind::Int, 1000, -5, std::span(codes).first(BLOCK_LANES - 1)));
        // The codes are sorted in place, so the two results above must be recorded before this
        // line. The short one below then takes the 37 smallest codes, whose range may need fewer
        // bits than the full set.
        std::sort(codes.begin(), codes.end());
        rec(nm + " for_sorted", for_cell_from_u32(Kind::Timestamp, 1 << 20, codes));
        rec(nm + " for_short", for_cell_from_u32(Kind::Int, 0, std::span(codes).first(37)));
    }
    {
        std::vector<int64_t> big(5000);
        for (auto& e : big) e = int64_t(rng() % 100000);
        Vector bv;
        bv.lanes.v = L::I64{big};
        std::vector<uint32_t> sel = every_third(5000);
        // The whole vector needs three blocks and gives a Directory, number 10 in the table. The
        // 1667 selected lanes are gathered across all three source blocks but fit into one output
        // block, which comes out as 0.
        rec("big vec", vector_to_cell(bv));
        rec("big vec_sel", vector_to_cell(bv, Selection(sel)));
    }
    // Text: short symbols, mixed lengths, one string past 8 bytes, a zero
    // byte, a constant, a few distinct long strings.
    struct TextSet {
        std::string name;
        std::vector<std::string> vals;
    };
    std::vector<TextSet> strs;
    // Builds one text set by calling the generator for each lane in order. Most generators draw
    // from the shared rng, so both the order of the sets and the order of lanes decide the
    // recorded values.
    auto sset = [&](std::string name, auto gen) {
        std::vector<std::string> v(BLOCK_LANES);
        for (uint64_t i = 0; i < v.size(); ++i) v[i] = gen(i);
        strs.push_back({std::move(name), std::move(v)});
    };
    char tmp[64];
    sset("ids", [&](uint64_t) { std::snprintf(tmp, sizeof tmp, "id%03u", unsigned(rng() % 100)); return std::string(tmp); });
    sset("ids_sorted", [&](uint64_t i) { std::snprintf(tmp, sizeof tmp, "k%05u", unsigned(i)); return std::string(tmp); });
    sset("short_mixed", [&](uint64_t) {
        // The length is 0 to 8, so the set contains empty strings and strings that fill all eight
        // bytes, both ends of what a symbol can hold. The letters given here are placeholders and
        // are replaced in the loop.
        std::string s(rng() % 9, 'a');
        for (auto& ch : s) ch = char('a' + rng() % 26);
        return s;
    });
    // Lane 1000 holds nine bytes, one more than fits into a symbol, so a single lane makes the
    // symbol builder decline. With just the middle lane valid, lane 1000 is null and its text no
    // longer counts: the table shows the symbol builder accepting that row.
    sset("one_nine", [&](uint64_t i) { return i == 1000 ? std::string("123456789") : std::string("ab"); });
    // The length 3 is given because a string built from the literal alone would end at the zero
    // byte. Lane 3 is not among the every-third rows (1, 4, 7 and so on), so the whole vector goes
    // out as views, 9, while the selection may be packed into symbols, 8.
    sset("zero_byte", [&](uint64_t i) { return i == 3 ? std::string("a\0b", 3) : std::string("xyz"); });
    sset("constant", [&](uint64_t) { return std::string("same"); });
    sset("long_few", [&](uint64_t) { return "a longer text value " + std::to_string(rng() % 5); });
    sset("long_many", [&](uint64_t) { return "text " + std::to_string(rng()); });
    sset("single_chars", [&](uint64_t) { return std::string(1, char('a' + rng() % 2)); });
    for (const TextSet& set : strs) {
        std::vector<std::string_view> sv(set.vals.begin(), set.vals.end());
        for (auto& [vn, validity] : golden_validities(sv.size())) {
            std::optional<BlockMask> mask = validity ? validity_to_mask(*validity) : std::nullopt;
            MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
            const std::string nm = set.name + vn;
            rec(nm + " const", try_constant_str_block(sv, mi));
            rec(nm + " sym8", try_sym8_block(sv, mi));
            rec(nm + " views", views_block(sv, mi));
            rec(nm + " dict", try_dict_str_block(sv, mi));
            const std::vector<uint32_t> sel = every_third(sv.size());
            // The text vector is decoded from a views cell, the one form that takes all sets. Its
            // results show when vector_to_cell moves from views to symbols by itself, which the
            // table has as 8 where all strings are short and 9 otherwise.
            CellRef views = views_block(sv, mi);
            Vector tv = vector_from_cell(views.get());
            rec(nm + " vec", vector_to_cell(tv));
            rec(nm + " vec_sel", vector_to_cell(tv, Selection(sel)));
            // The symbol results follow just where the symbol builder accepts the block, so rows
            // such as long_many have six entries. The lanes are then read back one by one into
            // syms, so that the packed and the raw builders start from the same numbers.
            if (CellRef sym = try_sym8_block(sv, mi)) {
                Vector yv = vector_from_cell(sym.get());
                rec(nm + " sym_sel", vector_to_cell(yv, Selection(sel)));
                std::vector<uint64_t> syms(sv.size());
                for (uint64_t i = 0; i < sv.size(); ++i) syms[i] = sym8_value_at(sym.get(), i);
                rec(nm + " sym8for", sym8for_block(syms, mi));
                rec(nm + " sym8u64", sym8_cell_from_u64(syms, mi));
                // One further result where the packed form exists. In the all-null rows the
                // builder declines, shown as "-" in the eighth place, and the row is one entry
                // shorter than its neighbours.
                if (CellRef sf = sym8for_block(syms, mi)) {
                    Vector fv = vector_from_cell(sf.get());
                    rec(nm + " sym8for_sel", vector_to_cell(fv, Selection(sel)));
                }
                Vector raw;
                raw.kind = Kind::Str;
                // The same symbols once more, now as values in the vector and not in a cell. The
                // nulls come from the validity bytes this time, where the builders above received
                // them as a mask.
                raw.lanes.v = L::Sym8{{syms.begin(), syms.end()}, {}};
                raw.validity = validity;
                rec(nm + " symvec", vector_to_cell(raw));
                rec(nm + " symvec_sel", vector_to_cell(raw, Selection(sel)));
            }
        }
    }
    // Floats and bools.
    std::vector<std::pair<std::string, std::vector<double>>> fsets;
    std::vector<double> f(BLOCK_LANES);
    for (auto& e : f) e = double(rng() % 1000000) / 7.0 - 5000.0;
    fsets.push_back({"f_random", f});
    fsets.push_back({"f_const", std::vector<double>(BLOCK_LANES, 2.5)});
    for (uint64_t i = 0; i < f.size(); ++i) f[i] = double(i) * 0.5;
    fsets.push_back({"f_sorted", f});
    // Lane 100 is valid under the every-seventh pattern and is also one of the every-third rows,
    // so the NaN reaches both the whole and the selected result. A zone map has to cope with it,
    // since NaN compares false with any number.
    f[100] = std::nan("");
    fsets.push_back({"f_nan", f});
    // Replaces the NaN and puts the two zeros side by side. They compare equal but differ in their
    // bits, and the payload hash sees the difference. In the one-valid pattern lane 1024 alone
    // counts, which is 512.0 in this set, in f_nan and in f_sorted, and the table has one hash for
    // all three.
    f[100] = -0.0;
    f[101] = 0.0;
    fsets.push_back({"f_signed_zero", f});
    for (const auto& [name, vals] : fsets) {
        for (auto& [vn, validity] : golden_validities(vals.size())) {
            std::optional<BlockMask> mask = validity ? validity_to_mask(*validity) : std::nullopt;
            MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
            const std::string nm = name + vn;
            rec(nm + " const", try_constant_float_block(vals, mi));
            rec(nm + " plain", plain_float_block(vals, mi));
            Vector fv;
            fv.kind = Kind::Float;
            fv.lanes.v = L::F64{vals};
            fv.validity = validity;
            const std::vector<uint32_t> sel = every_third(vals.size());
            rec(nm + " vec", vector_to_cell(fv));
            rec(nm + " vec_sel", vector_to_cell(fv, Selection(sel)));
        }
    }
    std::vector<uint8_t> bits(BLOCK_LANES);
    for (auto& e : bits) e = uint8_t(rng() & 1);
    for (auto& [vn, validity] : golden_validities(bits.size())) {
        std::optional<BlockMask> mask = validity ? validity_to_mask(*validity) : std::nullopt;
        MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
        // The bit-packed form is recorded for all patterns, while the constant builder declines
        // unless the valid lanes agree: the table shows "-" for the mixed blocks and 1 where one
        // lane or none is valid. Of the vector routes just the selected one is recorded here.
        rec("bools" + vn + " bits", boolbits_block(bits, mi));
        rec("bools" + vn + " const", try_constant_bool_block(bits, mi));
        Vector bv;
        bv.kind = Kind::Bool;
        bv.lanes.v = L::Bool{bits};
        bv.validity = validity;
        const std::vector<uint32_t> sel = every_third(bits.size());
        rec("bools" + vn + " vec_sel", vector_to_cell(bv, Selection(sel)));
    }
    return out;
}

struct GoldenExpect {
    const char* name;
    const char* encodings;
    uint64_t hash;
};

// One entry per row, in the order golden_run makes them. The numbers are the encoding values of
// the successive results. "const" begins 1 4 5 7 6 0: the choice is Constant, then the For, Delta,
// Rle, Dict and plain builders give their own forms. A change that alters any cell on purpose
// needs a new hash here, and a new call needs a new number in each row it touches.
const GoldenExpect GOLDEN[] = {
    {"const", "1 4 5 7 6 0 1 1 1 1 1 4 4", 0x3158b28405514bb5ull},
    {"const/nulls7", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xcb105c5ff5ac0abeull},
    {"const/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x6b8e626dbae7d76bull},
    {"const/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"const_min", "1 4 5 7 6 0 1 1 1 1 1 4 4", 0x556ebb4007673da1ull},
    {"const_min/nulls7", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x49cfd80e5a529c87ull},
    {"const_min/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xb098b9e0079ca7cfull},
    {"const_min/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"seq_up", "2 4 5 - - 0 2 2 2 2 2 4 4", 0xe298c31253350955ull},
    {"seq_up/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x0b44504bcad1c97dull},
    {"seq_up/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x392de67790e65db8ull},
    {"seq_up/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"seq_down", "2 4 5 - - 0 2 2 2 2 2 4 4", 0xe8dc2946a04af90aull},
    {"seq_down/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x8a2778604b7f2cdeull},
    {"seq_down/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xbbc40d9e5c599b8full},
    {"seq_down/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"seq_wraps", "0 - - - - 0 0 0 0 0 0", 0x104d09b44ba9745dull},
    {"seq_wraps/nulls7", "0 - - - - 0 0 0 0 0 0", 0xd1b4bfe1500d7940ull},
    {"seq_wraps/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x35f22a87bdf4f225ull},
    {"seq_wraps/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"seq_big_step_wraps", "6 - - - 6 0 0 0 0 6 6", 0xb8c66d5ca18a6b33ull},
    {"seq_big_step_wraps/nulls7", "6 - - - 6 0 0 0 0 6 6", 0x66b66b06c71aec92ull},
    {"seq_big_step_wraps/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x6883c7dae8e04078ull},
    {"seq_big_step_wraps/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"for_w1", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0x9306c3ff63babfc8ull},
    {"for_w1/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0x900d20f94dcef324ull},
    {"for_w2", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0x6339065f92b8849full},
    {"for_w2/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0x050758885adc1230ull},
    {"for_w3", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0xe709c3d351e72ec3ull},
    {"for_w3/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0xca1cf56ca52826f3ull},
    {"for_w4", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0x11905618877f5298ull},
    {"for_w4/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0xf823a0f4a5e1d4b7ull},
    {"for_w5", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0x6e1f7efda875d12eull},
    {"for_w5/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0x77866f2ac6cd50d9ull},
    {"for_w6", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0xe15828a8d312b619ull},
    {"for_w6/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0x2ce5789bf4f542d6ull},
    {"for_w7", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0x01f500850eaed4feull},
    {"for_w7/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0xd582d4f361f3ed78ull},
    {"for_w8", "6 4 5 - 6 0 0 0 0 6 6 4 4", 0x86423e79c40c9e2full},
    {"for_w8/nulls7", "6 4 - - 6 0 0 0 0 6 6 0 0", 0xd3e92c67704a14c6ull},
    {"for_w9", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x9cfe3d299cd0b0d7ull},
    {"for_w9/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x6fb43d3f5a4767a1ull},
    {"for_w10", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x87cd79c92f133be0ull},
    {"for_w10/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xb6f5f1c161a5ab6eull},
    {"for_w11", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x7d636448fc7f141dull},
    {"for_w11/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xc8d593890076a597ull},
    {"for_w12", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x854fece29112265bull},
    {"for_w12/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x6d646be187ba4e07ull},
    {"for_w13", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x68f7e4f4c3e6e1c7ull},
    {"for_w13/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xf1a279601a88dfffull},
    {"for_w14", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x2b02a160158a569full},
    {"for_w14/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x79a5907dd2bb05ecull},
    {"for_w15", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xf82961eba96335ebull},
    {"for_w15/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x360a22af4614d826ull},
    {"for_w16", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x822f67c129dbfc34ull},
    {"for_w16/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x148c8334e69bdd88ull},
    {"for_w17", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x5d7b66d92ee289b1ull},
    {"for_w17/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x738379951f721618ull},
    {"for_w18", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xb149554eab1cfb97ull},
    {"for_w18/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xa85dcef399216142ull},
    {"for_w19", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x177e69d6a0bb72e8ull},
    {"for_w19/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xe84c112d731e2f82ull},
    {"for_w20", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x68fb97829886614bull},
    {"for_w20/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x9b6b4d29ad186bd0ull},
    {"for_w21", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x94d7b5dff506eec2ull},
    {"for_w21/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x753ea4074a9fb766ull},
    {"for_w22", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x3c9725a789e70fffull},
    {"for_w22/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xa17a24cd8f93109bull},
    {"for_w23", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x8aecdc133b491ae6ull},
    {"for_w23/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x737570cb4ecb611cull},
    {"for_w24", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xf52019b993ca9ae8ull},
    {"for_w24/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x8c5cf1a9fa3e03b9ull},
    {"for_w25", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x1fdea96305ff0840ull},
    {"for_w25/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xf8c2c8eb98751a10ull},
    {"for_w26", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xeae05d97a02de017ull},
    {"for_w26/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x5747366540cc02caull},
    {"for_w27", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xd635f171b2974859ull},
    {"for_w27/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x5dad4905231bf018ull},
    {"for_w28", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x6684a270ea92e9f8ull},
    {"for_w28/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x9bedfa3d4b1f89ddull},
    {"for_w29", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xd8b4660480c6bc2cull},
    {"for_w29/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x8c64456ce5dc6e0full},
    {"for_w30", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x77a886df020a6c7eull},
    {"for_w30/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xd8373953f891d5e2ull},
    {"for_w31", "4 4 5 - - 0 0 0 0 4 4 4 4", 0x2ec09a37189bba04ull},
    {"for_w31/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x70d3dee1b0e3f763ull},
    {"for_w32", "4 4 5 - - 0 0 0 0 4 4 4 4", 0xd2ced5100670bd7eull},
    {"for_w32/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x6354cc59ce38e86aull},
    {"for_w33", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x8882bf5fe78c8969ull},
    {"for_w33/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x415d0580bf3c78e1ull},
    {"for_w34", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x66c2f47c6dc67bafull},
    {"for_w34/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xff043020badf5bf3ull},
    {"for_w35", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xfd1349f3fccaae4dull},
    {"for_w35/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xbe387e635e876ccbull},
    {"for_w36", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xda6316a271a76e5cull},
    {"for_w36/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x277d8082d0307f6full},
    {"for_w37", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x58194e62519043d6ull},
    {"for_w37/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xcd1dd7d71145e73cull},
    {"for_w38", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x17e90a0542ec8f51ull},
    {"for_w38/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x31ecdb9d3b7cb9f0ull},
    {"for_w39", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x118ef868acf99ddeull},
    {"for_w39/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xea6249e56f86cffcull},
    {"for_w40", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x222b49fb3aeaf3d2ull},
    {"for_w40/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x600486c7eafaab40ull},
    {"for_w41", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x0116be64955bfbc1ull},
    {"for_w41/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x94f13e56a300bb1cull},
    {"for_w42", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x8fb3fe4b0225ec59ull},
    {"for_w42/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xf4b43bc4ec61d549ull},
    {"for_w43", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x612ced069c95a138ull},
    {"for_w43/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x42224b35a6b1fa14ull},
    {"for_w44", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x2356cda931110836ull},
    {"for_w44/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x16e1ea68d862c43aull},
    {"for_w45", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x3682290c5b7b6272ull},
    {"for_w45/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x9a4f4cc12ce4eb19ull},
    {"for_w46", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x6040ffcfc20a5304ull},
    {"for_w46/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x3235bebefbdcf9a0ull},
    {"for_w47", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xa652bf0f3b487b8aull},
    {"for_w47/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x3f41d090e58834f0ull},
    {"for_w48", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x217200fd5bc53bb4ull},
    {"for_w48/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xd931c51e4fdd26aeull},
    {"for_w49", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xca311102412c1498ull},
    {"for_w49/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x42143992f9277be4ull},
    {"for_w50", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x98d5a428072d3667ull},
    {"for_w50/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xc486080f7026136full},
    {"for_w51", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xa7593261b7906fc3ull},
    {"for_w51/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x5b6c77832bb2949bull},
    {"for_w52", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xa249ed1ca7495618ull},
    {"for_w52/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x086edc0da298d795ull},
    {"for_w53", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x2b3e0107a213a7bbull},
    {"for_w53/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xeb0fb557a76741d5ull},
    {"for_w54", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xf9f0e47ea93d5fbaull},
    {"for_w54/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xdaf217af9db7a8a8ull},
    {"for_w55", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x3accd67ab0a4e2ceull},
    {"for_w55/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x14afb9254ccc1359ull},
    {"for_w56", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x24421813a19c5f6aull},
    {"for_w56/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x126741de83cba7ceull},
    {"for_w57", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xe87199221eb55b07ull},
    {"for_w57/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xdd13a24fe03d95feull},
    {"for_w58", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xb4ec5a0d537bfa65ull},
    {"for_w58/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xd3a0af28215f1d47ull},
    {"for_w59", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x9a9714e0394beb0aull},
    {"for_w59/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x4d4771bc7e94e410ull},
    {"for_w60", "4 4 5 - - 0 0 0 0 0 0 0 0", 0xac1e280cf58fc476ull},
    {"for_w60/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x55662e9ce94713b0ull},
    {"for_w61", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x1cf38b9666446bf4ull},
    {"for_w61/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x7e293b4b3e11b866ull},
    {"for_w62", "4 4 5 - - 0 0 0 0 0 0 0 0", 0x11e414306d703816ull},
    {"for_w62/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0xf7747c4c698b04d1ull},
    {"for_w63", "0 - - - - 0 0 0 0 0 0", 0x064e46b8a0f9703aull},
    {"for_w63/nulls7", "0 - - - - 0 0 0 0 0 0", 0x39271f7bbdbbbed7ull},
    {"random64", "0 - - - - 0 0 0 0 0 0", 0xc9472c6bc21d6fb5ull},
    {"random64/nulls7", "0 - - - - 0 0 0 0 0 0", 0x46ff33896a412e81ull},
    {"random64/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x517f588d9c7df3b9ull},
    {"random64/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"delta_small", "5 4 5 - - 0 0 0 0 5 0 4 4", 0xf10159585de04535ull},
    {"delta_small/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x16d8e9c7fbe197e1ull},
    {"delta_small/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x568567182e7d2903ull},
    {"delta_small/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"delta_signed", "5 4 5 - - 0 0 0 0 5 0 4 4", 0xef30f810d66bd341ull},
    {"delta_signed/nulls7", "4 4 - - - 0 0 0 0 0 0 0 0", 0x325df492d075e8faull},
    {"delta_signed/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xf3ef5cc799faf7ccull},
    {"delta_signed/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"limits_alternate", "6 - - - 6 0 0 0 0 6 6", 0xe8a3bcadbb9f3358ull},
    {"limits_alternate/nulls7", "6 - - - 6 0 0 0 0 6 6", 0x5da3e83821d442aeull},
    {"limits_alternate/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xb098b9e0079ca7cfull},
    {"limits_alternate/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"limits_jump", "0 - - - - 0 0 0 0 0 0", 0xc6854bbbac6264f2ull},
    {"limits_jump/nulls7", "0 - - - - 0 0 0 0 0 0", 0xd4e0064b91418066ull},
    {"limits_jump/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x320397c004981f7cull},
    {"limits_jump/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"rle_runs10", "6 - - 7 6 0 0 0 0 6 6", 0x9e27e29bbaa75fb8ull},
    {"rle_runs10/nulls7", "6 - - 7 6 0 0 0 0 6 6", 0x32eadac35b0f225eull},
    {"rle_runs10/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x947ec486a4866784ull},
    {"rle_runs10/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"rle_runs4", "0 - - - - 0 0 0 0 0 0", 0x112a6821e9377e38ull},
    {"rle_runs4/nulls7", "0 - - - - 0 0 0 0 0 0", 0xf8166e0cb1156d46ull},
    {"rle_runs4/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x17e1229bd2a148c7ull},
    {"rle_runs4/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"dict200", "6 - - - 6 0 0 0 0 6 6", 0xbbbe3d5dc04c2577ull},
    {"dict200/nulls7", "6 - - - 6 0 0 0 0 6 6", 0xe3a8200bdb762890ull},
    {"dict200/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0x82ca99f1fffd17c6ull},
    {"dict200/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"dict257", "0 - - - - 0 0 0 0 0 0", 0xfeae72719ed99ad7ull},
    {"dict257/nulls7", "0 - - - - 0 0 0 0 0 0", 0x9ec7118a5fa5c995ull},
    {"dict257/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xfdb9671844ba41e2ull},
    {"dict257/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"bytes256", "6 4 5 - 6 0 0 0 0 6 6 4 4", 0x0d894efe28e9d3c6ull},
    {"bytes256/nulls7", "6 4 - - 6 0 0 0 0 6 6 0 0", 0x6274f4edef0ca18cull},
    {"bytes256/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xef01e36a9dd1f849ull},
    {"bytes256/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"nibbles", "4 4 5 - 6 0 0 0 0 4 4 4 4", 0xcdcfbdc69acc9e80ull},
    {"nibbles/nulls7", "4 4 - - 6 0 0 0 0 0 0 0 0", 0xdbb065c108257376ull},
    {"nibbles/one_valid", "1 4 - 7 6 0 1 1 1 1 1 1 1", 0xe155a4d8700f73c1ull},
    {"nibbles/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x9b9fc8cfbb71336bull},
    {"short1", "1 4 - - 6 0 1 0 1 1 0 4 0", 0x50a9506aa35c648dull},
    {"short1/nulls7", "1 - - - 6 0 1 0 1 1 0", 0x1e7f9cfc8fedc457ull},
    {"short1/one_valid", "1 4 - - 6 0 1 0 1 1 0 4 0", 0x50a9506aa35c648dull},
    {"short1/all_null", "1 - - - 6 0 1 0 1 1 0", 0x1e7f9cfc8fedc457ull},
    {"short2", "2 4 5 - 6 0 2 1 2 2 1 2 1", 0x7fd39f7fa7e86dd7ull},
    {"short2/nulls7", "1 4 - - 6 0 1 1 1 1 1 1 4", 0xa7f44ee643532b6cull},
    {"short2/one_valid", "1 4 - - 6 0 1 1 1 1 1 1 4", 0xa7f44ee643532b6cull},
    {"short2/all_null", "1 - - - 6 0 1 1 1 1 1", 0x49c85dab997f122aull},
    {"short5", "6 4 5 - 6 0 0 2 0 6 2 4 4", 0x77520ce8774ddb7dull},
    {"short5/nulls7", "6 4 - - 6 0 0 2 0 6 2 0 4", 0x1e5f6ec15551d0f7ull},
    {"short5/one_valid", "1 4 - - 6 0 1 1 1 1 1 1 1", 0x061b275782b568c0ull},
    {"short5/all_null", "1 - - 7 6 0 1 1 1 1 1", 0xb33575929e2907d0ull},
    {"short_sorted", "6 4 5 - 6 0 0 2 0 6 2 4 4", 0xbc5bcd316d971e0cull},
    {"short_sorted/nulls7", "6 4 - - 6 0 0 2 0 6 2 0 4", 0x0271382893eb7a72ull},
    {"short_sorted/one_valid", "1 4 - - 6 0 1 1 1 1 1 1 1", 0xc1b2292a2e105c1bull},
    {"short_sorted/all_null", "1 - - 7 6 0 1 1 1 1 1", 0x7748104ee9d8835full},
    {"u32_w0", "4 5 4 4", 0x16126774c31740adull},
    {"u32_w1", "4 5 4 4", 0x318068831f611abcull},
    {"u32_w2", "4 5 4 4", 0x4b513507e248f57bull},
    {"u32_w3", "4 5 4 4", 0xa6ea216af59235ebull},
    {"u32_w4", "4 5 4 4", 0x28ba4f826269712dull},
    {"u32_w5", "4 5 4 4", 0xc22f26b3ec166beeull},
    {"u32_w6", "4 5 4 4", 0xdc191ee12ab686a3ull},
    {"u32_w7", "4 5 4 4", 0x040e9f0aa4385f4full},
    {"u32_w8", "4 5 4 4", 0x87680775fea04ef7ull},
    {"u32_w9", "4 5 4 4", 0x187e9dafb44986d2ull},
    {"u32_w10", "4 5 4 4", 0xb4c6c9e15961f3b1ull},
    {"u32_w11", "4 5 4 4", 0xfcf976a54d769e54ull},
    {"u32_w12", "4 5 4 4", 0xbb415ffb29ac83c2ull},
    {"u32_w13", "4 5 4 4", 0x2969e28f518e33b7ull},
    {"u32_w14", "4 5 4 4", 0x18fde19e1f614647ull},
    {"u32_w15", "4 5 4 4", 0xd7ec884170f38959ull},
    {"u32_w16", "4 5 4 4", 0xd10383f1398da8a7ull},
    {"u32_w17", "4 5 4 4", 0x718d5a535b4dc94dull},
    {"u32_w18", "4 5 4 4", 0xa99301d5a51ad037ull},
    {"u32_w19", "4 5 4 4", 0xfdbc97ed54ad497full},
    {"u32_w20", "4 5 4 4", 0x53bb7d13eafa4d79ull},
    {"u32_w21", "4 5 4 4", 0xbd7a69371267375dull},
    {"u32_w22", "4 5 4 4", 0x6df31a067be2b540ull},
    {"u32_w23", "4 5 4 4", 0x366cc9673abefe3dull},
    {"u32_w24", "4 5 4 4", 0x8ccd187802e216c9ull},
    {"u32_w25", "4 5 4 4", 0xc7be899a8f874074ull},
    {"u32_w26", "4 5 4 4", 0x535874b7a5efdc06ull},
    {"u32_w27", "4 5 4 4", 0x9f3038daa0794237ull},
    {"u32_w28", "4 5 4 4", 0x1517aa6948c95ff1ull},
    {"u32_w29", "4 5 4 4", 0x609414dca8b57473ull},
    {"u32_w30", "4 5 4 4", 0xf754d08b9a997410ull},
    {"u32_w31", "4 5 4 4", 0xa3654383bd860e46ull},
    {"u32_w32", "4 5 4 4", 0x4e04dc64f39e6981ull},
    {"big", "10 0", 0x4d2a7eb6f55eabe7ull},
    {"ids", "- 8 9 6 8 8 12 12 8 12 12 12", 0xca4b3d71bb701a54ull},
    {"ids/nulls7", "- 8 9 6 8 8 12 12 8 12 12 12", 0x157f4abaf2963b00ull},
    {"ids/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x10ac10ca924b37a3ull},
    {"ids/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"ids_sorted", "- 8 9 - 8 8 12 12 8 12 12 12", 0x734ecc2aeb620bd8ull},
    {"ids_sorted/nulls7", "- 8 9 - 8 8 12 12 8 12 12 12", 0xbca1b5a9ff18b1a0ull},
    {"ids_sorted/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x5fedc13942fdc7efull},
    {"ids_sorted/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"short_mixed", "- 8 9 - 8 8 12 12 8 12 12 12", 0x86afc10ccab4664dull},
    {"short_mixed/nulls7", "- 8 9 - 8 8 12 12 8 12 12 12", 0x9074b85d4c3d1a76ull},
    {"short_mixed/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x57efb79bfddf84b6ull},
    {"short_mixed/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"one_nine", "- - 9 6 9 9", 0x8d2815af57404408ull},
    {"one_nine/nulls7", "- - 9 6 9 9", 0xad01596876f8471eull},
    {"one_nine/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0xcae4963940628c1dull},
    {"one_nine/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"zero_byte", "- - 9 6 9 8", 0xbea4d551e74379e7ull},
    {"zero_byte/nulls7", "- - 9 6 9 8", 0xf92deebf38a3b5a0ull},
    {"zero_byte/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x86d82e460e0ea4c8ull},
    {"zero_byte/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"constant", "1 8 9 6 8 8 12 12 8 12 12 12", 0xfafb6d8f70264f55ull},
    {"constant/nulls7", "1 8 9 6 8 8 12 12 8 12 12 12", 0x883f1100e23fd902ull},
    {"constant/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x4051d23c7848dad4ull},
    {"constant/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"long_few", "- - 9 6 9 9", 0x1e3512b80e27b659ull},
    {"long_few/nulls7", "- - 9 6 9 9", 0x5259edfa7a99f90aull},
    {"long_few/one_valid", "1 - 9 - 9 9", 0x9e25a47c39434385ull},
    {"long_few/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"long_many", "- - 9 - 9 9", 0x40eaea147106dfbcull},
    {"long_many/nulls7", "- - 9 - 9 9", 0xd9c658f0720ac34aull},
    {"long_many/one_valid", "1 - 9 - 9 9", 0x3062fe4c549d0611ull},
    {"long_many/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"single_chars", "- 8 9 - 8 8 12 12 8 12 12 12", 0x175685645802ecf9ull},
    {"single_chars/nulls7", "- 8 9 - 8 8 12 12 8 12 12 12", 0xb9ca328510df86bbull},
    {"single_chars/one_valid", "1 8 9 - 8 8 12 12 8 12 12 12", 0x2f11b3fb4c1d9e8aull},
    {"single_chars/all_null", "1 8 9 - 8 8 8 - 8 8 8", 0xa445a8a65efb5d18ull},
    {"f_random", "- 0 0 0", 0xde2ecc045dddb380ull},
    {"f_random/nulls7", "- 0 0 0", 0x9c6594f8cb4b8586ull},
    {"f_random/one_valid", "1 0 1 1", 0x7b148c49c41985dcull},
    {"f_random/all_null", "1 0 1 1", 0x2a7938d72f56898bull},
    {"f_const", "1 0 1 1", 0xedf0aa2bbf9ccddbull},
    {"f_const/nulls7", "1 0 1 1", 0x34360d94784c2025ull},
    {"f_const/one_valid", "1 0 1 1", 0xf8973589460279b5ull},
    {"f_const/all_null", "1 0 1 1", 0x2a7938d72f56898bull},
    {"f_sorted", "- 0 0 0", 0x4704f53f628f8cfbull},
    {"f_sorted/nulls7", "- 0 0 0", 0xd9d817b0a64e84d7ull},
    {"f_sorted/one_valid", "1 0 1 1", 0x70adb2f76fdaa8e8ull},
    {"f_sorted/all_null", "1 0 1 1", 0x2a7938d72f56898bull},
    {"f_nan", "- 0 0 0", 0x0958c5ad550e5b88ull},
    {"f_nan/nulls7", "- 0 0 0", 0x8627bcb5b372ad1full},
    {"f_nan/one_valid", "1 0 1 1", 0x70adb2f76fdaa8e8ull},
    {"f_nan/all_null", "1 0 1 1", 0x2a7938d72f56898bull},
    {"f_signed_zero", "- 0 0 0", 0x7a85a80e7c49e4aaull},
    {"f_signed_zero/nulls7", "- 0 0 0", 0x3423ed36fa2f0bfeull},
    {"f_signed_zero/one_valid", "1 0 1 1", 0x70adb2f76fdaa8e8ull},
    {"f_signed_zero/all_null", "1 0 1 1", 0x2a7938d72f56898bull},
    {"bools", "3 - 3", 0x74fb55d78ae67c9cull},
    {"bools/nulls7", "3 - 3", 0xd2bece0a2bb42618ull},
    {"bools/one_valid", "3 1 1", 0x590ec1a459e7b688ull},
    {"bools/all_null", "3 1 1", 0x3df3110da767918dull},
};

TEST(EncodingChoice, FixedTableKeepsItsEncodings) {
    const std::vector<GoldenRow> rows = golden_run();
    // The sizes are compared first because the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), std::size(GOLDEN));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Fatal, unlike the two checks after it: once the names disagree, the rows are shifted
        // against the table and all later differences would be meaningless. While the names agree,
        // the test continues past a differing row and lists all of them with their signatures.
        ASSERT_EQ(rows[i].name, GOLDEN[i].name);
        EXPECT_EQ(rows[i].encodings, GOLDEN[i].encodings) << rows[i].name << rows[i].detail;
        EXPECT_EQ(rows[i].hash, GOLDEN[i].hash) << rows[i].name << rows[i].detail;
    }
}

}  // namespace
}  // namespace dravik
