// Block vectors: the lane forms cells decode into, random access into delta
// and run lanes, gathering, and the round trip back into cells over every
// encoding fixture.
#include <gtest/gtest.h>

#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "pipeline/block.h"
#include "pipeline/vector.h"

namespace dravik {
namespace {

using L = vec::Lanes;

// Decodes a cell into (values, validity) in the fixture's terms and compares.
void expect_decodes_to(const CellRef& c, const fixtures::Expected& e, const std::vector<uint64_t>& rows,
                       const std::string& what) {
    ASSERT_EQ(c->kind_enum(), e.kind) << what;
    ASSERT_EQ(c->lanes, rows.size()) << what;
    auto check = [&](const auto& got, const auto& want) {
        for (size_t j = 0; j < rows.size(); ++j) {
            ASSERT_EQ(got.validity[j], e.validity[rows[j]]) << what << " row " << j;
            if (e.validity[rows[j]]) ASSERT_EQ(got.values[j], want[rows[j]]) << what << " row " << j;
        }
    };
    switch (e.kind) {
        case Kind::Float: {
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
        default: check(vector_into_int(c.get()), e.ints); return;
    }
}

std::vector<uint64_t> all_rows(uint64_t n) {
    std::vector<uint64_t> r(n);
    for (uint64_t i = 0; i < n; ++i) r[i] = i;
    return r;
}

TEST(VectorRoundTrip, EveryFixtureDecodesEqual) {
    for (const auto& fx : fixtures::roundtrip_cases()) {
        Vector v = vector_from_cell(fx.column.get());
        ASSERT_EQ(v.size(), fx.expected.size()) << fx.name;
        ASSERT_EQ(v.kind, fx.expected.kind) << fx.name;
        expect_decodes_to(vector_to_cell(v), fx.expected, all_rows(fx.expected.size()), fx.name);

        // Through a selection of every third row, and via gathering first.
        std::vector<uint32_t> sel;
        std::vector<uint64_t> rows;
        for (uint64_t i = 1; i < fx.expected.size(); i += 3) sel.push_back(uint32_t(i)), rows.push_back(i);
        expect_decodes_to(vector_to_cell(v, Selection(sel)), fx.expected, rows, fx.name + " selected");
        expect_decodes_to(vector_to_cell(vector_take(v, sel.data(), sel.size())), fx.expected, rows,
                          fx.name + " taken");
    }
}

TEST(VectorRoundTrip, RelabelledIntDictComesBackAsAFreshCellOfTheNewKind) {
    std::vector<int64_t> vals;
    for (int i = 0; i < 600; ++i) vals.push_back((i % 3) * 1000003);
    CellRef dict = dict_int_block(vals, NO_MASK);
    ASSERT_EQ(dict->enc(), Encoding::Dict);
    Vector v = vector_from_cell(dict.get());
    ASSERT_EQ(v.lanes.tag(), L::Tag::IntDict);
    EXPECT_EQ(vector_to_cell(v).get(), dict.get());  // kinds agree: the cell itself
    v.kind = Kind::Date;                                // a relabelling cast
    CellRef out = vector_to_cell(v);
    EXPECT_NE(out.get(), dict.get());
    EXPECT_EQ(out->kind_enum(), Kind::Date);
    EXPECT_EQ(dict->kind_enum(), Kind::Int);  // the shared original is untouched
    EXPECT_EQ(vector_into_int(out.get()).values, vals);
}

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
        const int64_t span = c.width ? int64_t((uint64_t(1) << c.width) - 1) : 0;
        for (int i = 0; i < 100; ++i) vals.push_back(-50 + (i % 2 ? span : (i * 7) % (span + 1)));
        CellRef blk = for_int_block(vals, NO_MASK);
        ASSERT_EQ(blk->enc(), Encoding::For);
        ASSERT_EQ(blk->payload[8], c.width);
        Vector v = vector_from_cell(blk.get());
        ASSERT_EQ(v.lanes.tag(), c.lanes) << c.width;
        if (const auto* f = v.lanes.as<L::For>()) {
            EXPECT_EQ(f->codes.tag(), c.codes) << c.width;
            for (size_t i = 0; i < vals.size(); ++i) ASSERT_EQ(f->base + int64_t(f->codes.at(i)), vals[i]);
        } else {
            EXPECT_EQ(v.lanes.as<L::I64>()->values, vals);
        }
        EXPECT_FALSE(v.validity.has_value());
    }
}

TEST(VectorFromCell, DeltaRandomAccessMatchesSequentialDecode) {
    std::vector<int64_t> vals;
    int64_t x = 1000;
    for (int i = 0; i < 2048; ++i) vals.push_back(x += (i * 37) % 11);
    CellRef blk = delta_int_block(vals, NO_MASK);
    ASSERT_EQ(blk->enc(), Encoding::Delta);
    Vector v = vector_from_cell(blk.get());
    const auto* d = v.lanes.as<L::Delta>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->checkpoints.size(), 128u);
    for (uint64_t i : {0, 15, 16, 17, 2047}) EXPECT_EQ(delta_lane_at(*d, i), vals[i]) << i;
    // Gathering the first and last lanes in one forward pass.
    uint32_t ends[2] = {0, 2047};
    Vector t = vector_take(v, ends, 2);
    EXPECT_EQ(t.lanes.as<L::I64>()->values, (std::vector<int64_t>{vals[0], vals[2047]}));
}

TEST(VectorFromCell, RunsNullConstantsAndDictionaryCodes) {
    std::vector<int64_t> vals(300, 4);
    for (int i = 100; i < 300; ++i) vals[i] = 9;
    CellRef rle = rle_int_block(vals, NO_MASK);
    ASSERT_EQ(rle->enc(), Encoding::Rle);
    Vector v = vector_from_cell(rle.get());
    const auto* r = v.lanes.as<L::Rle>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rle_value_at(r->runs, 99), 4);
    EXPECT_EQ(rle_value_at(r->runs, 100), 9);
    uint32_t same[3] = {101, 150, 299}, alt[3] = {5, 150, 160};
    EXPECT_EQ(vector_take(v, same, 3).lanes.as<L::Rle>()->runs.values.size(), 1u);
    EXPECT_EQ(vector_take(v, alt, 3).lanes.as<L::Rle>()->runs.values, (std::vector<int64_t>{4, 9}));

    // A null constant decodes generically with every lane null.
    Vector n = vector_from_cell(null_block(Kind::Int, 5).get());
    ASSERT_EQ(n.lanes.tag(), L::Tag::I64);
    EXPECT_EQ(*n.validity, std::vector<uint8_t>(5, 0));

    // Str Dict codes are one byte up to 256 entries, two bytes beyond.
    for (int entries : {256, 257}) {
        std::vector<std::string> strs;
        for (int i = 0; i < entries; ++i) strs.push_back("s" + std::to_string(i));
        std::vector<std::string_view> views(strs.begin(), strs.end());
        // A Dict block over a dictionary of that many entries, lane i holding entry i.
        std::vector<uint8_t> codes;
        for (int i = 0; i < entries; ++i) {
            if (entries <= 256) codes.push_back(uint8_t(i));
            else codes.push_back(uint8_t(i & 0xff)), codes.push_back(uint8_t(i >> 8));
        }
        CellRef d = cell_with_payload(Kind::Str, Encoding::Dict, entries, codes.data(), codes.size(), NO_MASK);
        d->child = uint64_t(views_block(views, NO_MASK).into_raw());
        Vector dv = vector_from_cell(d.get());
        const auto* t = dv.lanes.as<L::DictText>();
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->local && !t->global);
        for (int i = 0; i < entries; ++i)
            ASSERT_EQ(*str_views_get(t->values->lanes.as<L::Str>()->views, t->codes[i]), strs[i]);
    }
}

TEST(VectorFromCell, GlobalDictCodeWidthFromTheStepByte) {
    std::vector<std::string_view> entries = {"zero", "one", "two"};
    CellRef dict = views_block(entries, NO_MASK);
    const uint32_t codes[4] = {2, 0, 1, 2};
    CellRef g = cell_with_payload(Kind::Str, Encoding::GlobalDict, 4, reinterpret_cast<const uint8_t*>(codes),
                                  sizeof(codes), NO_MASK);
    g->child = uint64_t(CellRef(dict).into_raw());
    g->step = 4;  // any width byte but 1 and 2 reads four-byte codes
    Vector v = vector_from_cell(g.get());
    const auto* t = v.lanes.as<L::DictText>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->global.get(), dict.get());
    EXPECT_EQ(t->codes, (std::vector<uint32_t>{2, 0, 1, 2}));
    CellRef back = vector_to_cell(v);
    EXPECT_EQ(vector_into_str(back.get()).values, (std::vector<std::string>{"two", "zero", "one", "two"}));
}

TEST(VectorGather, SeqConstAndValidity) {
    Vector s = vector_from_cell(int_sequence_vector(10, -3, 20).get());
    uint32_t four[1] = {4};
    EXPECT_EQ(vector_take(s, four, 1).lanes.as<L::I64>()->values, (std::vector<int64_t>{-2}));
    // A selection of valid lanes drops the validity.
    Vector p;
    p.lanes.v = L::I64{{1, 2, 3}};
    p.validity = std::vector<uint8_t>{1, 0, 1};
    uint32_t odd[2] = {0, 2};
    EXPECT_FALSE(vector_take(p, odd, 2).validity.has_value());
    // Empty selection: zero lanes of the kind.
    Vector e = vector_take(p, nullptr, 0);
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(vector_to_cell(e)->lanes, 0u);
    EXPECT_EQ(vector_to_cell(e)->kind_enum(), Kind::Int);
}

TEST(VectorGather, TakeFirstThreshold) {
    EXPECT_TRUE(take_first(255, 2048));
    EXPECT_FALSE(take_first(256, 2048));
    std::vector<int64_t> vals(2048);
    for (int i = 0; i < 2048; ++i) vals[i] = i * i;
    CellRef blk = plain_int_block(vals, NO_MASK);
    for (uint32_t count : {255u, 256u}) {
        std::vector<uint32_t> sel;
        for (uint32_t i = 0; i < count; ++i) sel.push_back(i * 8);
        auto v = vector_from_cell_selected(blk.get(), sel);
        ASSERT_TRUE(v.has_value());
        CellRef c = vector_to_cell(*v);
        auto got = vector_into_int(c.get()).values;
        ASSERT_EQ(got.size(), count);
        for (uint32_t j = 0; j < count; ++j) ASSERT_EQ(got[j], vals[sel[j]]);
    }
}

TEST(VectorToCell, WholeVariantShapes) {
    Vector seq;
    seq.lanes.v = L::Seq{0, 1, 5000};
    CellRef s = vector_to_cell(seq);
    ASSERT_EQ(s->enc(), Encoding::Directory);
    ASSERT_EQ(s->children().size(), 3u);
    EXPECT_EQ(s->children()[1]->enc(), Encoding::Sequence);
    EXPECT_EQ(int64_t(s->children()[1]->child), 2048);
    EXPECT_EQ(s->children()[2]->lanes, 904u);
    seq.lanes.v = L::Seq{7, 0, 10};
    EXPECT_EQ(vector_to_cell(seq)->enc(), Encoding::Constant);
    seq.lanes.v = L::Seq{7, 3, 10};
    uint32_t one[1] = {2};
    CellRef c1 = vector_to_cell(seq, Selection(one, 1));
    EXPECT_EQ(c1->enc(), Encoding::Constant);
    EXPECT_TRUE(c1->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int64_t(c1->child), 13);

    Vector nul;
    nul.lanes.v = L::Const{3000, ConstValue::null()};
    CellRef n = vector_to_cell(nul);
    ASSERT_EQ(n->enc(), Encoding::Directory);
    EXPECT_TRUE(n->has(attrs::HAS_NULLS));
    EXPECT_EQ(n->children()[1]->lanes, 952u);

    Vector str;
    str.kind = Kind::Str;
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
    EXPECT_EQ(a->values.borrowed_from(), c.get());
    EXPECT_EQ(a->values, xs);
    EXPECT_EQ(vector_to_cell(v).get(), c.get());
    // A selection, validity or another kind makes a new cell.
    uint32_t rows[2] = {1, 3};
    CellRef picked = vector_to_cell(v, Selection(rows, 2));
    EXPECT_NE(picked.get(), c.get());
    EXPECT_EQ(vector_into_int(picked.get()).values, (std::vector<int64_t>{-3, 9}));
    Vector date = v;
    date.kind = Kind::Date;
    CellRef d = vector_to_cell(date);
    EXPECT_NE(d.get(), c.get());
    EXPECT_EQ(d->kind_enum(), Kind::Date);
    Vector masked = v;
    masked.validity = std::vector<uint8_t>{1, 0, 1, 1, 1};
    EXPECT_TRUE(vector_to_cell(masked)->has(attrs::HAS_NULLS));

    Vector w = v;
    std::get<L::I64>(w.lanes.v).values[0] = 42;
    EXPECT_EQ(std::get<L::I64>(w.lanes.v).values.borrowed_from(), nullptr);
    EXPECT_EQ(vector_into_int(c.get()).values, xs);
    EXPECT_EQ(vector_to_cell(w)->lanes, 5u);

    LaneValues<int64_t> fresh = LaneValues<int64_t>::fresh(Kind::Int, 3);
    int64_t* o = fresh.fill();
    o[0] = 7, o[1] = -2, o[2] = 4;
    const Cell* home = fresh.borrowed_from();
    ASSERT_TRUE(home);
    Vector fv;
    fv.lanes.v = L::I64{std::move(fresh)};
    CellRef out = vector_to_cell(fv);
    EXPECT_EQ(out.get(), home);
    ASSERT_TRUE(out->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int64_t(out->min), -2);
    EXPECT_EQ(int64_t(out->max), 7);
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
        std::vector<std::string_view> one{i % 2 ? "odd" : "even"};
        dicts.push_back(views_block(one, NO_MASK));
    }
    VectorRc first = dict_values_vector(dicts[0].get());
    for (int i = 1; i < 8; ++i) dict_values_vector(dicts[i].get());
    EXPECT_EQ(dict_values_vector(dicts[0].get()).get(), first.get());  // found again: moved to the end
    dict_values_vector(dicts[8].get());                                 // evicts dicts[1]
    EXPECT_EQ(dict_values_cached(), 8u);
    EXPECT_EQ(dict_values_vector(dicts[0].get()).get(), first.get());
}

// A cell-backed source that counts its decodes.
struct CountingSource final : LaneSource {
    CellLaneSource inner;
    int* decodes;
    CountingSource(CellRef c, int* d) : inner(std::move(c)), decodes(d) {}
    Kind kind() const override { return inner.kind(); }
    ColumnStats stats() const override { return inner.stats(); }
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
    std::vector<BlockColumn> cols = {{VectorRc::make(iv)}, {src}};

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
    auto sc = lane_source_to_cell(b->columns[1], std::nullopt);
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(vector_into_str(sc->get()).values, (std::vector<std::string>{"bb", "dddd"}));

    // A held cell is handed out as it is; a selection decodes.
    EXPECT_EQ(lane_source_to_cell(cols[1], std::nullopt)->get(), scol.get());
    int before = decodes;
    auto v1 = block_column_vector(cols[1]);
    auto v2 = block_column_vector(cols[1]);
    ASSERT_TRUE(v1.has_value() && v2.has_value());
    EXPECT_EQ(v1->get(), v2->get());
    EXPECT_EQ(decodes, before + 1);
    EXPECT_TRUE(std::holds_alternative<VectorRc>(cols[1].v));
}

// Bool lanes without nulls become blocks straight from their lanes; the
// blocks equal those the per-lane path builds (reached here through a
// selection of every row): constant runs stay Constant, mixed ones BoolBits.
TEST(VectorToCell, BoolLanesEqualThePerLanePath) {
    for (uint64_t n : {1u, 7u, 2048u, 2049u, 5000u}) {
        for (int shape = 0; shape < 3; ++shape) {
            std::vector<uint8_t> vals(n);
            for (uint64_t i = 0; i < n; ++i) vals[i] = shape == 0 ? 1 : shape == 1 ? uint8_t(i % 3 == 0) : uint8_t(i >= 2048);
            Vector v;
            v.kind = Kind::Bool;
            v.lanes.v = L::Bool{vals};
            std::vector<uint32_t> all(n);
            for (uint64_t i = 0; i < n; ++i) all[i] = uint32_t(i);
            CellRef fast = vector_to_cell(v), slow = vector_to_cell(v, Selection(all));
            ASSERT_EQ(fast->enc(), slow->enc()) << n << " " << shape;
            ASSERT_EQ(fast->lanes, n);
            EXPECT_FALSE(fast->has(attrs::HAS_NULLS));
            const bool dir = fast->enc() == Encoding::Directory;
            ASSERT_EQ(dir ? fast->children().size() : 1u, dir ? slow->children().size() : 1u);
            for (size_t b = 0; dir && b < fast->children().size(); ++b)
                EXPECT_EQ(fast->children()[b]->enc(), slow->children()[b]->enc()) << n << " " << shape << " " << b;
            EXPECT_EQ(vector_into_bool(fast.get()).values, vector_into_bool(slow.get()).values);
            EXPECT_EQ(vector_into_bool(fast.get()).values, vals);
        }
    }
}

}  // namespace
}  // namespace dravik
