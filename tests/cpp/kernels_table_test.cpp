// Table cells and the kernel contract, chunk lists and code columns, constant
// leaf classification, and the literal and compaction helpers kernels use.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "scratch/scratch.h"
#include "encode/encode.h"
#include "exec/map_stage.h"
#include "exec/prog.h"
#include "kernels/chunks.h"
#include "kernels/constleaf.h"
#include "kernels/table.h"

namespace dravik {
namespace {

// The encoding is left to the builder, so tests that need a particular one build their blocks
// directly.
CellRef ints(std::vector<int64_t> v) {
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, v);
    return int_builder_finish(std::move(b));
}
// Multiples of 7 modulo 13 (0, 7, 1, 8, 2, ...), so neighbouring lanes differ and the steps
// between them are uneven. The column is then neither a constant nor a sequence.
CellRef int_range(int64_t n) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = i * 7 % 13;
    return ints(v);
}
CellRef strs(std::vector<std::string> v) {
    StrBuilder b = str_builder_new();
    for (auto& s : v) str_builder_push(b, s);
    return str_builder_finish(std::move(b));
}
// Both vectors are indexed by the lane number in the whole column. A null lane still has an entry
// in values, whose content should not be relied on.
struct DecodedStrs {
    std::vector<std::string> values;
    std::vector<uint8_t> validity;
};
// Splits the column into leaves and decodes them one by one in order. part and mask are scratch
// buffers that each leaf overwrites, so their indexes restart at 0 while the output keeps growing.
DecodedStrs decode_strs(const Cell* col) {
    std::vector<Leaf> leaves;
    vector_leaves(col, leaves);
    DecodedStrs out;
    std::vector<std::string> part;
    std::vector<uint8_t> mask;
    for (const Leaf& l : leaves) {
        leaf_into_str(l, l.lanes, part, mask);
        for (uint64_t i = 0; i < l.lanes; ++i) {
            out.values.push_back(part[i]);
            out.validity.push_back(mask_lane(mask.data(), i));
        }
    }
    return out;
}
std::vector<std::string> names(std::initializer_list<const char*> n) { return {n.begin(), n.end()}; }
// Takes the result without checking it, since building from no names and no columns is expected to
// succeed. The first test below depends on that too.
CellRef empty_table() {
    auto t = table_from_columns({}, {});
    return std::move(*t);
}

TEST(KernelsTable, EmptyTableHasEmptyNamesColumn) {
    CellRef t = empty_table();
    EXPECT_EQ(t->kind, uint8_t(Kind::Table));
    EXPECT_EQ(t->lanes, 0u);
    EXPECT_EQ(t->children().size(), 1u);
    EXPECT_EQ(t->children()[0]->lanes, 0u);
    EXPECT_TRUE(table_column_names(t.get()).empty());
    EXPECT_EQ(table_column(t.get(), "a"), nullptr);
}

// Each case has one expected error, and several inputs break more than one rule, so the cases fix
// which check wins.
TEST(KernelsTable, BuildErrorsInCheckOrder) {
    CellRef t10 = int_range(10), t5 = int_range(5);
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<CellRef> cols;
        KernelError err;
    };
    std::vector<Case> cases;
    cases.push_back({"two names, one column", names({"a", "b"}), {t10}, KernelError::shape()});
    cases.push_back({"10 and 5 lanes", names({"a", "b"}), {t10, t5}, KernelError::shape()});
    // The empty table has 0 lanes against 10, so it would also fail on shape. Expecting a type
    // error pins the kind check ahead of the lane check for the same column.
    cases.push_back({"a table among the columns", names({"a", "b"}), {t10, empty_table()}, KernelError::type()});
    // The 5-lane column stands before the table, so the columns are judged from left to right and
    // the shape error comes first.
    cases.push_back({"lanes decide before the later table", names({"a", "b", "c"}), {t10, t5, empty_table()},
                     KernelError::shape()});
    // Counts and lanes agree here, which leaves the repeated "a" as the only thing to reject.
    cases.push_back({"equal names", names({"a", "b", "a"}), {t10, t10, t10}, KernelError::type()});
    for (auto& c : cases) {
        // The columns must be moved: copies left behind in cases would still hold references, and
        // the uniqueness checks after the loop would fail.
        auto r = table_from_columns(c.names, std::move(c.cols));
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.err) << c.what;
    }
    // Failed builds released what was passed in: only the locals hold the columns.
    EXPECT_TRUE(t10.is_unique());
    EXPECT_TRUE(t5.is_unique());
}

// One name is a prefix of the other, and "abc" extends both, so a lookup that compared only a
// prefix in either direction would return the wrong column.
TEST(KernelsTable, LookupsByExactName) {
    CellRef a = int_range(3), ab = strs({"x", "y", "z"});
    auto t = table_from_columns(names({"a", "ab"}), {a, ab});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->lanes, 3u);
    EXPECT_FALSE((*t)->attrs & attrs::HAS_NULLS);
    EXPECT_EQ(table_column_names(t->get()), names({"a", "ab"}));
    // Comparing pointers shows that the table holds the very cells it was given, not copies of
    // them.
    EXPECT_EQ(table_column(t->get(), "a"), a.get());
    EXPECT_EQ(table_column(t->get(), "ab"), ab.get());
    EXPECT_EQ(table_column(t->get(), "abc"), nullptr);
    EXPECT_EQ(table_column(t->get(), ""), nullptr);
    // The two numbers are a begin and an exclusive end, not a begin and a count: 1, 1 selects
    // nothing, and 0, 2 selects both columns.
    EXPECT_TRUE(table_columns_range(t->get(), 1, 1).empty());
    auto range = table_columns_range(t->get(), 0, 2);
    ASSERT_EQ(range.size(), 2u);
    EXPECT_EQ(range[1].get(), ab.get());
    // One name against two columns gives one pair, so the surplus column is dropped without an
    // error.
    auto pairs = named_columns_collect(names({"p"}), {a, ab});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, "p");
    EXPECT_EQ(pairs[0].second.get(), a.get());
}

TEST(KernelsTable, KernelErrorMapsToEngineError) {
    EXPECT_EQ(KernelError::type().to_engine(), EngineError::type());
    EXPECT_EQ(KernelError::shape().to_engine(), EngineError::shape());
    EXPECT_EQ(KernelError::cancelled().to_engine(), EngineError::cancelled());
    // A column error carries its own text, which must survive both the change to a schema error
    // and display().
    EXPECT_EQ(KernelError::column("no such column").to_engine(), EngineError::schema("no such column"));
    EXPECT_EQ(KernelError::type().display(), "type mismatch");
    EXPECT_EQ(KernelError::shape().display(), "shape mismatch");
    EXPECT_EQ(KernelError::cancelled().display(), "query cancelled");
    EXPECT_EQ(KernelError::column("bad name").display(), "bad name");
}

// ---- chunk lists ----

TEST(KernelsChunks, FinishShapes) {
    // With no chunks pushed there is nothing to take a kind from but the list itself, so the empty
    // column must keep Date.
    CellRef empty = chunks_finish(ChunkList(Kind::Date));
    EXPECT_EQ(empty->kind, uint8_t(Kind::Date));
    EXPECT_EQ(empty->encoding, uint8_t(Encoding::Plain));
    EXPECT_EQ(empty->lanes, 0u);

    // Two full blocks of 2048 lanes and a short one. The steps in mixed are -4 and then +8, so it
    // fits neither a constant nor a sequence.
    std::vector<int64_t> same(2048, 4), seq(2048), mixed{5, 1, 9};
    for (int i = 0; i < 2048; ++i) seq[i] = i;
    struct Case {
        std::vector<int64_t>* v;
        Encoding enc;
    } cases[] = {{&same, Encoding::Constant}, {&seq, Encoding::Sequence}, {&mixed, Encoding::Plain}};
    // A list with a single chunk finishes as that chunk, with no Directory around it, so the
    // block's own encoding can be checked on the column.
    for (auto& c : cases) {
        ChunkList l(Kind::Int);
        chunks_push_i64(l, *c.v, nullptr);
        CellRef col = chunks_finish(std::move(l));
        EXPECT_EQ(col->encoding, uint8_t(c.enc));
        EXPECT_EQ(col->lanes, c.v->size());
    }
}

TEST(KernelsChunks, NullsFlagStaysSetIntoTheDirectory) {
    ChunkList l(Kind::Int);
    std::vector<int64_t> v(2048, 1);
    uint8_t mask[MASK_BYTES];
    std::memset(mask, 0xff, sizeof mask);
    // A set bit means a valid lane, so 0xfe makes lane 0 the only null in the block.
    mask[0] = 0xfe;
    chunks_push_i64(l, v, mask);
    EXPECT_TRUE(l.has_nulls);
    std::vector<int64_t> w(100, 3);
    // The second chunk has no nulls. If its push overwrote the flag instead of adding to it, the
    // finished column would claim to have none although lane 0 is null.
    chunks_push_i64(l, w, nullptr);
    EXPECT_TRUE(l.has_nulls);
    CellRef d = chunks_finish(std::move(l));
    EXPECT_EQ(d->encoding, uint8_t(Encoding::Directory));
    EXPECT_EQ(d->lanes, 2148u);
    EXPECT_EQ(d->children().size(), 2u);
    EXPECT_TRUE(d->attrs & attrs::HAS_NULLS);
}

TEST(KernelsChunks, StringChainPicksSym8ThenViews) {
    std::vector<std::string_view> shorts{"ab", "cd"};
    ChunkList l(Kind::Str);
    chunks_push_str(l, shorts, nullptr);
    EXPECT_EQ(l.chunks[0]->encoding, uint8_t(Encoding::Sym8));
    // "ninebytes" is one byte too long for an 8-byte symbol, and that single value moves the whole
    // chunk to Views.
    std::vector<std::string_view> longer{"ab", "cd", "ninebytes"};
    chunks_push_str(l, longer, nullptr);
    EXPECT_EQ(l.chunks[1]->encoding, uint8_t(Encoding::Views));
    // The explicit length is needed because construction from a plain literal would stop at the
    // zero byte. The string is only 3 bytes long, so it is the embedded zero that rules out Sym8.
    std::string nul("a\0b", 3);
    std::vector<std::string_view> with_nul{"ab", nul};
    chunks_push_str(l, with_nul, nullptr);
    EXPECT_EQ(l.chunks[2]->encoding, uint8_t(Encoding::Views));
}

TEST(KernelsChunks, CodesToColumnSharesTheDictionary) {
    CellRef dict = strs({"a", "b", "c"});
    std::vector<uint32_t> codes(5000);
    // Validity comes in as one byte per lane here, while the finished blocks keep it as one bit
    // per lane.
    std::vector<uint8_t> valid(5000, 1);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = i % 3;
    // The 5000 lanes split into 2048 + 2048 + 904, so lane 4999 is lane 903 of the last block.
    // Only that block may carry the null flag.
    valid[4999] = 0;
    CellRef col = codes_to_column(codes, valid, dict);
    ASSERT_EQ(col->encoding, uint8_t(Encoding::Directory));
    auto kids = col->children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0]->lanes, 2048u);
    EXPECT_EQ(kids[2]->lanes, 904u);
    for (Cell* k : kids) {
        EXPECT_EQ(k->encoding, uint8_t(Encoding::GlobalDict));
        // All blocks point at the one dictionary cell, so strings are not copied per block.
        EXPECT_EQ(k->child_cell(), dict.get());
    }
    EXPECT_FALSE(kids[0]->attrs & attrs::HAS_NULLS);
    EXPECT_TRUE(kids[2]->attrs & attrs::HAS_NULLS);
    EXPECT_FALSE(mask_lane(block_mask(kids[2]), 903));
    EXPECT_TRUE(mask_lane(block_mask(kids[2]), 902));
    auto dec = decode_strs(col.get());
    EXPECT_EQ(dec.values[4], "b");
    EXPECT_EQ(dec.validity[4999], 0);

    CellRef none = codes_to_column({}, {}, dict);
    EXPECT_EQ(none->lanes, 0u);
    EXPECT_EQ(none->kind, uint8_t(Kind::Str));
}

// With 256 entries the highest code is 255 and fits one byte; with 300 it is 299 and needs two.
// Code 299 cut to a byte would be 43, so decoding the last entry also exposes a truncated code.
TEST(KernelsChunks, CodeWidthFollowsDictionarySize) {
    for (auto [entries, width] : {std::pair{256, 1}, std::pair{300, 2}}) {
        std::vector<std::string> d;
        for (int i = 0; i < entries; ++i) d.push_back("s" + std::to_string(i));
        CellRef dict = strs(d);
        std::vector<uint32_t> codes{uint32_t(entries - 1), 0};
        std::vector<uint8_t> valid{1, 1};
        CellRef b = codes_block(codes, valid, dict);
        EXPECT_EQ(b->step, uint64_t(width)) << entries;
        EXPECT_EQ(decode_strs(b.get()).values[0], d.back());
    }
}

// ---- constant leaf classification ----

Leaf cell_leaf(const CellRef& c) {
    Leaf l;
    l.tag = LeafTag::Cell;
    l.value = reinterpret_cast<uint64_t>(c.get());
    l.lanes = c->lanes;
    return l;
}

TEST(KernelsConstLeaf, Classification) {
    CellRef big = int_constant_vector(42, 3000);
    EXPECT_TRUE(leaf_const_state(cell_leaf(big)).is_constant());
    EXPECT_EQ(leaf_const_state(cell_leaf(big)).word, 42u);

    // A 100-lane Constant block with a mask: only its first 100 bits count.
    std::vector<int64_t> v(100, 9);
    uint8_t mask[MASK_BYTES] = {};
    // Bytes 0 to 12 stay zero, which covers lanes 0 to 103. The 100 real lanes are thus all null,
    // and the set bits beyond them must not turn the answer into general.
    std::memset(mask + 13, 0xff, MASK_BYTES - 13);  // bits from lane 104 on
    CellRef c = try_constant_int_block(v, MaskIn(mask, MASK_BYTES));
    ASSERT_TRUE(c);
    EXPECT_TRUE(leaf_const_state(cell_leaf(c)).is_all_null());
    // Bit 4 of byte 5 is lane 44. One valid lane among nulls means the leaf is neither constant
    // nor all null.
    mask[5] = 0x10;
    CellRef c2 = try_constant_int_block(v, MaskIn(mask, MASK_BYTES));
    EXPECT_TRUE(leaf_const_state(cell_leaf(c2)).is_general());

    // The null flag is set but the cell was given no mask. Without a mask to read, the leaf counts
    // as constant and its value is the word in child.
    CellRef no_payload = cell_new_ref(Kind::Int, Encoding::Constant, 5);
    no_payload.mut()->attrs |= attrs::HAS_NULLS;
    no_payload.mut()->child = 7;
    EXPECT_TRUE(leaf_const_state(cell_leaf(no_payload)).is_constant());
    EXPECT_EQ(leaf_const_state(cell_leaf(no_payload)).word, 7u);

    // With the lane count set to 0 there is no valid lane to find, and the expected answer is all
    // null, not constant.
    CellRef zero = null_block(Kind::Int, 1);
    zero.mut()->lanes = 0;
    EXPECT_TRUE(leaf_const_state(cell_leaf(zero)).is_all_null());

    CellRef seq0 = cell_new_ref(Kind::Int, Encoding::Sequence, 10);
    EXPECT_TRUE(leaf_const_state(cell_leaf(seq0)).is_general());

    Leaf fc;
    // The value word holds the double's bit pattern. Only the f64 classifier may read it as a
    // number; the integer one must answer general.
    fc.tag = LeafTag::FloatConst;
    fc.value = std::bit_cast<uint64_t>(2.5);
    fc.lanes = 4;
    EXPECT_TRUE(leaf_const_state(fc).is_general());
    EXPECT_TRUE(leaf_const_state_f64(fc).is_constant());
    EXPECT_EQ(leaf_const_state_f64(fc).value, 2.5);

    Leaf ic;
    ic.tag = LeafTag::IntConst;
    // 2^53 + 1 has no exact double and rounds to the even neighbour 2^53, so the widening to f64
    // is an ordinary rounding conversion.
    ic.value = (uint64_t(1) << 53) + 1;
    ic.lanes = 1;
    EXPECT_EQ(leaf_const_state_f64(ic).value, double(uint64_t(1) << 53));

    Leaf nl;
    nl.tag = LeafTag::Null;
    EXPECT_TRUE(leaf_const_state(nl).is_all_null());
    EXPECT_TRUE(leaf_const_state_f64(nl).is_all_null());
}

// ---- literal columns and compaction ----

TEST(KernelsConstColumn, Shapes) {
    // Nulls are cut into blocks of 2048, 2048 and 904 lanes, whereas the 3000-lane string below
    // stays one Constant cell. A null column of exactly 2048 lanes needs no Directory.
    CellRef n5000 = const_column(Literal::null(Kind::Int), 5000);
    ASSERT_EQ(n5000->encoding, uint8_t(Encoding::Directory));
    EXPECT_TRUE(n5000->attrs & attrs::HAS_NULLS);
    auto kids = n5000->children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[2]->lanes, 904u);
    CellRef n2048 = const_column(Literal::null(Kind::Int), 2048);
    EXPECT_EQ(n2048->encoding, uint8_t(Encoding::Constant));
    EXPECT_TRUE(n2048->attrs & attrs::HAS_NULLS);

    CellRef ab = const_column(Literal::str("ab"), 3000);
    EXPECT_EQ(ab->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(ab->lanes, 3000u);
    auto dec = decode_strs(ab.get());
    EXPECT_EQ(dec.values[2999], "ab");

    CellRef d = const_column(Literal::date(19000), 10);
    EXPECT_EQ(d->kind, uint8_t(Kind::Date));
    // A date literal is stored as its number directly in the child word.
    EXPECT_EQ(int64_t(d->child), 19000);
}

// 4106 lanes are two full blocks and one of 10. Equal pointers show that compacting a Directory
// hands out its existing children instead of rebuilding them.
TEST(KernelsCompactColumn, BlocksSharedConstantsAndSequencesCut) {
    std::vector<int64_t> v(4106);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i * i % 101);
    CellRef dir = ints(v);
    auto blocks = compact_column(dir);
    ASSERT_EQ(blocks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(blocks[i].get(), dir->children()[i]);

    // A long Constant is a single cell, so it has to be cut into 2048, 2048 and 904 lanes, and
    // each piece must keep the changed kind.
    auto cb = compact_column(set_cell_kind(int_constant_vector(5, 5000), Kind::Date));
    ASSERT_EQ(cb.size(), 3u);
    EXPECT_EQ(cb[1]->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(cb[2]->lanes, 904u);
    EXPECT_EQ(cb[0]->kind, uint8_t(Kind::Date));

    auto sb = compact_column(int_sequence_vector(10, 3, 5000));
    ASSERT_EQ(sb.size(), 3u);
    EXPECT_EQ(sb[1]->encoding, uint8_t(Encoding::Sequence));
    // A cut sequence needs a new start value: block 1 begins at lane 2048, so its first value is
    // 10 + 3 * 2048 = 6154.
    EXPECT_EQ(int64_t(sb[1]->child), 10 + 3 * 2048);
}

}  // namespace
}  // namespace dravik
