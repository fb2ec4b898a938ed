// String views: zero-copy building per encoding, the parallel Directory build,
// the per-thread dictionary cache (including concurrent pool lanes decoding
// one large GlobalDict column), and the per-lane string kernels.
#include <gtest/gtest.h>

#include <atomic>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "scratch/scratch.h"
#include "strviews/kernels.h"
#include "strviews/strviews.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Builds a validity mask in which a set bit means a valid lane; lane i sits in bit i % 8 of byte i
// / 8. Lane 100, for example, clears bit 4 of byte 12, leaving 0xEF there. The 256 bytes cover
// 2048 lanes, so a null lane number must stay below that.
std::vector<uint8_t> mask_with_nulls(std::initializer_list<int> null_lanes) {
    std::vector<uint8_t> m(256, 0xFF);
    for (int i : null_lanes) m[i / 8] &= uint8_t(~(1u << (i % 8)));
    return m;
}

// Copies each lane into an owned string, with nullopt for a null lane, so that a null and a valid
// empty string compare as different.
std::vector<std::optional<std::string>> lanes_of(const StrViews& v) {
    std::vector<std::optional<std::string>> out;
    for (uint64_t i = 0; i < v.size(); ++i) {
        auto s = str_views_get(v, i);
        out.push_back(s ? std::optional<std::string>(std::string(*s)) : std::nullopt);
    }
    return out;
}

// Makes a GlobalDict cell whose codes index the lanes of dict. The child field holds a raw
// pointer, so a second CellRef is made from dict and given up through into_raw; the caller's own
// reference stays usable, and one dictionary can serve many cells.
CellRef global_dict_over(const CellRef& dict, std::vector<uint32_t> codes, MaskIn mask = NO_MASK) {
    CellRef c = global_dict_cell(codes, mask, dict->lanes);
    c.mut()->child = uint64_t(CellRef(dict).into_raw());
    return c;
}

// Calls text_of once per lane, in rising lane order. A large enough n makes the builder return a
// Directory, which the concurrent test below asserts.
CellRef str_column(uint64_t n, auto&& text_of) {
    StrBuilder b = str_builder_new();
    for (uint64_t i = 0; i < n; ++i) str_builder_push(b, text_of(i));
    return str_builder_finish(std::move(b));
}

using OptStrs = std::vector<std::optional<std::string>>;

}  // namespace

TEST(StrViews, ZeroCopyPerEncoding) {
    std::vector<std::string_view> s = {"twelve-bytes", "thirteen-byte", "", "x"};
    // Lane 3 has the text "x" in the input but is masked out, so the mask alone has to make it
    // null.
    StrViews v = build_str_views(views_block(s, mask_with_nulls({3})));
    EXPECT_EQ(lanes_of(v), (OptStrs{"twelve-bytes", "thirteen-byte", "", std::nullopt}));
    // Twelve bytes are the longest inline text; the thirteen bytes of lane 1 already need a
    // pointer.
    EXPECT_TRUE(v.views[0].is_inline());
    EXPECT_FALSE(v.views[1].is_inline());
    // A long view still carries the first four bytes of its text in data, next to its length.
    EXPECT_EQ(std::memcmp(v.views[1].data, "thir", 4), 0);
    EXPECT_EQ(v.views[3].len, 0u);  // a null lane's view is all zero
    // Lane 1 points into the cell's payload, so the views must keep the cell alive through an
    // owner.
    ASSERT_EQ(v.owners.size(), 1u);
    EXPECT_EQ(v.owners[0].tag, ViewOwner::Tag::Cell);

    // Sym8: the symbol 0 is a valid empty string; eight bytes stay inline.
    std::vector<std::string_view> t = {"", "abcdefgh"};
    StrViews sym = build_str_views(try_sym8_block(t, NO_MASK));
    EXPECT_EQ(lanes_of(sym), (OptStrs{"", "abcdefgh"}));
    EXPECT_EQ(sym.validity, (std::vector<uint8_t>{1, 1}));
    // An inline view carries its own text, so nothing here points into the cell and no owner is
    // needed.
    EXPECT_TRUE(sym.owners.empty());

    // A Constant's null lane repeats the constant's view.
    std::vector<std::string_view> c = {"a-constant-string", "", "a-constant-string"};
    StrViews cv = build_str_views(try_constant_str_block(c, mask_with_nulls({1})));
    EXPECT_EQ(lanes_of(cv), (OptStrs{"a-constant-string", std::nullopt, "a-constant-string"}));
    // Lane 1 was given as "", yet its view has the constant's 17 bytes. A null lane's view is
    // therefore not zero under each encoding, and readers must look at the validity first.
    EXPECT_EQ(cv.views[1].len, 17u);

    // Dict codes one byte wide for 256 entries, two for 257.
    for (int distinct : {256, 257}) {
        std::vector<std::string> owned;
        // 1500 lanes over 256 or 257 texts repeat each entry at least five times. With 257 entries
        // the highest code is 256, the first that does not fit in one byte.
        for (int i = 0; i < 1500; ++i) owned.push_back("dict-entry-" + std::to_string(i % distinct));
        std::vector<std::string_view> sv(owned.begin(), owned.end());
        CellRef d = try_dict_str_block(sv, NO_MASK);
        // Pins the encoding, so that the lane checks below really go through dictionary codes.
        ASSERT_EQ(d->encoding, uint8_t(Encoding::Dict));
        StrViews dv = build_str_views(d);
        for (int i = 0; i < 1500; ++i) ASSERT_EQ(*str_views_get(dv, i), owned[i]);
    }

    // Cells of 0 lanes: empty views; a 0-lane Constant visited by views_push_cell still owns its cell.
    EXPECT_EQ(build_str_views(cell_new_ref(Kind::Str, Encoding::Plain, 0)).size(), 0u);
    CellRef zero = cell_new_ref(Kind::Str, Encoding::Constant, 0);
    StrViews zv;
    views_push_cell(zv, zero);
    EXPECT_EQ(zv.size(), 0u);
    EXPECT_EQ(zv.owners.size(), 1u);
}

// A stored inline view may carry stray bytes past its length: the built
// view holds the text and zeros after it, as View::of makes it, at every
// inline length, with and without a mask; longer texts point into the cell.
TEST(StrViews, InlineViewsClearStrayPadding) {
    std::vector<std::string> owned;
    // Lane j holds a text of exactly j bytes. Lengths 0 to 14 therefore cross the inline limit,
    // with lanes 13 and 14 on the far side.
    for (size_t len = 0; len <= 14; ++len) owned.push_back(std::string(len, char('a' + len)));
    std::vector<std::string_view> sv(owned.begin(), owned.end());
    for (bool masked : {false, true}) {
        // The null lanes 2 and 9 are both of inline length, so the masked round also covers nulls
        // whose stored views have stray bytes.
        CellRef c = views_block(sv, masked ? mask_with_nulls({2, 9}) : NO_MASK);
        ASSERT_EQ(c->enc(), Encoding::Views);
        for (size_t j = 0; j < sv.size(); ++j) {
            // A stored view begins with its length in four little-endian bytes, and inline text
            // follows at offset 4.
            uint8_t* v = c.mut()->payload + VIEW_BYTES * j;
            const uint32_t len = load_le<uint32_t>(v);
            // Fills only the room behind the text: a 3-byte text gets nine stray bytes from offset
            // 7, a 12-byte text none. Long views must be skipped, because their bytes after the
            // length hold the prefix and the reference to the text, and the fill length would
            // wrap.
            if (len <= VIEW_INLINE) std::memset(v + 4 + len, 0xAB, VIEW_INLINE - len);
        }
        StrViews got = build_str_views(c);
        ASSERT_EQ(got.size(), sv.size());
        for (size_t j = 0; j < sv.size(); ++j) {
            const bool null = masked && (j == 2 || j == 9);
            EXPECT_EQ(got.validity[j], null ? 0 : 1) << j;
            // For a null lane only the validity is checked, not the content of its view.
            if (null) continue;
            if (sv[j].size() <= VIEW_INLINE) {
                const View want = View::of(sv[j]);
                // Compares the whole view, padding included; comparing just the text would miss
                // stray bytes left behind it.
                EXPECT_EQ(std::memcmp(&got.views[j], &want, sizeof want), 0) << "length " << j;
            } else {
                // A long view points into the cell while sv points into owned, so the texts are
                // compared and not the raw views.
                EXPECT_EQ(got.views[j].bytes(), sv[j]);
            }
        }
    }
}

TEST(StrViews, GlobalDictNullEntryIsNull) {
    StrBuilder b = str_builder_new();
    str_builder_push(b, "first-long-dictionary-entry");
    str_builder_push_null(b);
    str_builder_push(b, "z");
    CellRef dict = str_builder_finish(std::move(b));
    // Nulls come from two places: lane 1 is valid itself but its code names the null entry, and
    // lane 3 has a valid entry but is masked out.
    CellRef g = global_dict_over(dict, {0, 1, 2, 0}, mask_with_nulls({3}));
    StrViews v = build_str_views(g);
    EXPECT_EQ(lanes_of(v), (OptStrs{"first-long-dictionary-entry", std::nullopt, "z", std::nullopt}));
    // The copying path agrees.
    Leaf l{LeafTag::Cell, 0, uint64_t(g.get()), 0, 0, 4};
    StrViews copied;
    std::vector<uint8_t> scratch;
    // The leaf carries g's cell as a plain integer address, so g has to outlive this call.
    views_push_leaf(copied, l, 4, scratch);
    EXPECT_EQ(lanes_of(copied), lanes_of(v));
    // The copied long text lives in a buffer held by the views, unlike in the zero-copy build,
    // where the owner is a cell.
    EXPECT_EQ(copied.owners.back().tag, ViewOwner::Tag::Buffer);
}

TEST(StrViews, TakeKeepsOwners) {
    std::vector<std::string_view> s = {"a-long-string-one", "b", "a-long-string-two"};
    StrViews v = build_str_views(views_block(s, NO_MASK));
    // Taking no lanes still carries the owners over; they are not trimmed to what the result uses.
    StrViews none = str_views_take_u32(v, {});
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.owners.size(), v.owners.size());
    // Indices may repeat and need not rise; the output follows their order.
    std::vector<uint32_t> idx = {2, 2, 0};
    EXPECT_EQ(lanes_of(str_views_take_u32(v, idx)), (OptStrs{"a-long-string-two", "a-long-string-two", "a-long-string-one"}));
    // With three lanes, 3 is the first index out of range, and it must throw rather than read past
    // the views.
    std::vector<uint32_t> bad = {3};
    EXPECT_THROW(str_views_take_u32(v, bad), InternalStop);
}

// Every encoding among 2^21 lanes; the parallel build equals the sequential one
// lane for lane, including the owners' order.
TEST(StrViews, ParallelDirectoryBuildEqualsSequential) {
    std::vector<CellRef> blocks;
    uint64_t lanes = 0;
    StrBuilder db = str_builder_new();
    for (int i = 0; i < 50; ++i) str_builder_push(db, "shared-dictionary-entry-" + std::to_string(i));
    CellRef gdict = str_builder_finish(std::move(db));
    for (uint64_t k = 0; lanes < VIEWS_PARALLEL_MIN_LANES; ++k) {
        // The last block is cut short if needed, so that the column lands exactly on the lane
        // count at which the parallel build starts.
        uint64_t n = std::min<uint64_t>(BLOCK_LANES, VIEWS_PARALLEL_MIN_LANES - lanes);
        std::vector<std::string> owned(n);
        // Blocks with k % 5 == 0 get texts too long to be inline. The others get "s0" to "s299",
        // at most four bytes, which the symbol encodings can pack.
        for (uint64_t i = 0; i < n; ++i)
            owned[i] = k % 5 == 0 ? "long-string-number-" + std::to_string(i) : "s" + std::to_string(i % 300);
        std::vector<std::string_view> sv(owned.begin(), owned.end());
        auto mask = mask_with_nulls({int(k % 7), 100});
        // Encodings repeat every 5 blocks and masks every 3, so a run of 15 blocks has each
        // encoding both with and without nulls.
        MaskIn m = k % 3 == 0 ? MaskIn(mask) : NO_MASK;
        CellRef b;
        switch (k % 5) {
            case 0: b = views_block(sv, m); break;
            case 1: b = try_sym8_block(sv, m); break;
            case 2: b = try_dict_str_block(sv, m); break;
            case 3: {
                std::vector<uint64_t> syms(n);
                // Dereferencing needs a text that packs: at most eight bytes and no zero byte,
                // which holds for the short texts above.
                for (uint64_t i = 0; i < n; ++i) syms[i] = *pack_sym8(owned[i]);
                b = sym8for_block(syms, m);
                break;
            }
            default: {
                std::vector<uint32_t> codes(n);
                // Codes stay below 50, the number of entries in gdict, which these blocks share.
                for (uint64_t i = 0; i < n; ++i) codes[i] = uint32_t(i % 50);
                b = global_dict_over(gdict, codes, m);
            }
        }
        // The try_ builders can decline their input, and an empty reference must not get into the
        // directory.
        ASSERT_TRUE(b) << k;
        lanes += n;
        blocks.push_back(std::move(b));
    }
    CellRef column = directory_cell(Kind::Str, std::move(blocks), lanes, true);
    StrViews seq, par;
    {
        // Each guard lives only inside its own braces, so the two worker counts never overlap.
        WorkersGuard w(1);
        seq = build_str_views(column);
    }
    {
        WorkersGuard w(4);
        par = build_str_views(column);
    }
    ASSERT_EQ(par.views.size(), lanes);
    ASSERT_EQ(seq.views.size(), lanes);
    // Byte equality takes in the references of long views too, so both builds have to point at the
    // same text in memory and not at equal copies.
    EXPECT_EQ(std::memcmp(par.views.data(), seq.views.data(), lanes * sizeof(View)), 0);
    EXPECT_EQ(par.validity, seq.validity);
    ASSERT_EQ(par.owners.size(), seq.owners.size());
    for (size_t i = 0; i < par.owners.size(); ++i) {
        ASSERT_EQ(par.owners[i].tag, seq.owners[i].tag);
        ASSERT_EQ(par.owners[i].cell.get(), seq.owners[i].cell.get());
    }
    // Makes sure that the validity comparison above was not just between two runs of ones.
    uint64_t nulls = 0;
    for (uint8_t v : par.validity) nulls += v == 0;
    EXPECT_GT(nulls, 0u);
}

TEST(StrViews, CacheEvictsLeastRecentlyUsed) {
    StrViewsCache cache;
    std::vector<CellRef> dicts;
    // The vector keeps the nine cells alive for the whole test, so their addresses, which are the
    // cache keys, stay distinct. Entry j of dictionary i is "d" followed by i * 10 + j.
    for (int i = 0; i < 9; ++i) dicts.push_back(str_column(3, [&](uint64_t j) { return "d" + std::to_string(i * 10 + j); }));
    // Eight entries fill the cache; the ninth lookup below leaves the size at eight.
    for (int i = 0; i < 8; ++i) cached_str_views(dicts[i].get(), dicts[i], cache);
    ASSERT_EQ(cache.entries.size(), 8u);
    // Looking up dictionary 0 makes it the most recent, so 1 is evicted by the ninth.
    StrViewsRc again = cached_str_views(dicts[0].get(), dicts[0], cache);
    EXPECT_EQ(cache.entries.back().key, dicts[0].get());
    EXPECT_EQ(*str_views_get(*again, 2), "d2");
    cached_str_views(dicts[8].get(), dicts[8], cache);
    ASSERT_EQ(cache.entries.size(), 8u);
    // Entries run from least to most recently used. After the eight fills the order is 0 to 7, the
    // hit on 0 gives 1 to 7 then 0, and adding 8 drops 1, leaving 2 to 7, 0, 8.
    std::vector<const Cell*> keys;
    for (auto& e : cache.entries) keys.push_back(e.key);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), dicts[1].get()), 0);
    EXPECT_EQ(keys.front(), dicts[2].get());
    EXPECT_EQ(keys.back(), dicts[8].get());
    // The entry holds a count on its cell, so its address stays a safe key.
    EXPECT_FALSE(dicts[8].is_unique());
}

// Many pool lanes decode blocks of one GlobalDict column whose dictionary is
// large enough to be built on the pool: lanes waiting inside that build run
// other lanes that consult the same thread's cache.
TEST(StrViews, ConcurrentLanesOverOneLargeGlobalDict) {
    WorkersGuard w(4);
    // The smallest dictionary that reaches the parallel build.
    const uint64_t dict_lanes = VIEWS_PARALLEL_MIN_LANES;
    CellRef dict = str_column(dict_lanes, [](uint64_t i) { return "v" + std::to_string(i); });
    ASSERT_EQ(dict->encoding, uint8_t(Encoding::Directory));
    std::vector<CellRef> blocks;
    for (int b = 0; b < 32; ++b) {
        std::vector<uint32_t> codes(BLOCK_LANES);
        // The two multipliers scatter the codes over the whole dictionary, so neighbouring lanes
        // read distant entries. The products stay within 64 bits before the remainder is taken,
        // and the check below repeats the formula with lane in place of b.
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) codes[i] = uint32_t((b * 7919 + i * 104729) % dict_lanes);
        blocks.push_back(global_dict_over(dict, codes));
    }
    // Pool threads add to this together, so it is atomic; mismatches are counted here and asserted
    // once after the loop.
    std::atomic<uint64_t> wrong{0};
    parallel_for(blocks.size(), [&](uint64_t lane) {
        std::vector<std::string> vals;
        std::vector<uint8_t> mask;
        Leaf l{LeafTag::Cell, 0, uint64_t(blocks[lane].get()), 0, 0, BLOCK_LANES};
        // Each block is read in two ways, decoded into owned strings and built as views, and a
        // lane counts as wrong if either differs. The output buffers are local to the lambda, so
        // lanes share only the input cells and the cache of their thread.
        leaf_into_str(l, BLOCK_LANES, vals, mask);
        StrViews v = build_str_views(blocks[lane]);
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
            std::string want = "v" + std::to_string((lane * 7919 + i * 104729) % dict_lanes);
            if (vals[i] != want || *str_views_get(v, i) != want) wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(wrong.load(), 0u);
}

// ---- kernels ----

TEST(StrViewKernels, ComparisonsContainsAndLengths) {
    // Three bytes but two characters, which separates byte order from character counting.
    std::string accent = "a\xC3\xA9";
    std::vector<std::string_view> s = {"Ab", "Abc", "", "Ab", accent, "unused"};
    StrViews v = build_str_views(views_block(s, mask_with_nulls({5})));
    LaneRange all{0, 6};
    // Order goes by bytes: the accented lane starts with 'a' (0x61), above 'A' (0x41), so it is
    // not less than "Abc". The null lane 5 gives 0 in each of these comparisons.
    EXPECT_EQ(str_views_cmp_scalar(v, all, 2, "Abc"), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0}));  // Lt
    EXPECT_EQ(str_views_cmp_scalar(v, all, 0, "Ab"), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));   // Eq
    EXPECT_EQ(str_views_cmp_scalar(v, all, 3, "Ab"), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0}));   // Le
    EXPECT_EQ(str_views_cmp_scalar(v, all, 9, "Ab"), (std::vector<uint8_t>{1, 1, 0, 1, 1, 0}));   // Ge
    // The scalar is the left operand here, so only the empty lane 2 is below "Ab".
    EXPECT_EQ(scalar_cmp_str_views(v, all, 4, "Ab"), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0}));   // "Ab" > lane
    // An empty needle is found in each valid lane, even the empty one, but not in the null lane.
    EXPECT_EQ(str_views_contains_range(v, all, ""), (std::vector<uint8_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(str_views_contains_range(v, all, "bc"), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
    // Continuation bytes are not counted, so lane 4 gives 2 for its 3 bytes; a null lane gives 0.
    EXPECT_EQ(str_views_char_len(v, all), (std::vector<uint64_t>{2, 3, 0, 2, 2, 0}));
    EXPECT_TRUE(str_views_cmp_scalar(v, LaneRange{3, 3}, 0, "x").empty());
    EXPECT_EQ(utf8_char_count("abcdefghij\xC3\xA9"), 11u);
    EXPECT_EQ(utf8_char_count("abcdefghijk"), 11u);

    // Pairs compare by view bytes, a null lane as the empty string.
    std::vector<uint32_t> li = {0, 5, 1}, ri = {1, 2, 0};
    // The range selects pairs, not lanes. Pair 0 is "Ab" < "Abc", pair 1 is null against "" and so
    // equal, pair 2 is "Abc" < "Ab".
    EXPECT_EQ(str_views_cmp_pairs(v, li, v, ri, LaneRange{0, 3}, 2), (std::vector<uint8_t>{1, 0, 0}));
    // Pair 1 alone reports equality although its left lane is null, so this kernel does not apply
    // validity and a caller that needs nulls must handle them.
    EXPECT_EQ(str_views_cmp_pairs(v, li, v, ri, LaneRange{1, 2}, 0), (std::vector<uint8_t>{1}));
}

TEST(StrViewKernels, MembershipAndDictionaryBuilders) {
    struct Set {
        std::vector<std::string> items;
        // The membership kernels are handed this local type, so they need no particular set class,
        // just contains_str.
        bool contains_str(std::string_view s) const { return std::find(items.begin(), items.end(), s) != items.end(); }
    } set{{"b", "a-long-member-string"}};
    std::vector<std::string_view> s = {"b", "c", "a-long-member-string", "b"};
    StrViews v = build_str_views(views_block(s, mask_with_nulls({3})));
    // Lane 3 holds the member "b" but is null, so its flag is 0.
    EXPECT_EQ(str_views_isin_range(v, LaneRange{0, 4}, set), (std::vector<uint8_t>{1, 0, 1, 0}));
    std::vector<uint32_t> sel = {3, 2};
    // Results follow the order of sel: first the null lane 3, then the member in lane 2.
    EXPECT_EQ(str_views_isin_selected(v, sel, set), (std::vector<uint8_t>{0, 1}));
    CellRef dcell = str_column(3, [](uint64_t i) { return std::string(i == 1 ? "b" : "zz"); });
    // One flag per dictionary entry, not per row; rows would find theirs through their codes.
    auto f = dict_cell_isin_flags(dcell.get(), set);
    EXPECT_EQ(std::get<DictOpValue::Flags>(f.value).flags, (std::vector<uint8_t>{0, 1, 0}));
    auto cf = dict_cell_cmp_flags(dcell.get(), 0, "zz");
    EXPECT_EQ(std::get<DictOpValue::Flags>(cf.value).flags, (std::vector<uint8_t>{1, 0, 1}));

    // Symbols of 1- and 8-byte entries; a 9-byte or zero-byte entry makes them absent.
    std::vector<std::string_view> ok = {"a", "abcdefgh"};
    auto sy = std::get<DictOpValue::Symbols>(dict_entry_symbols(build_str_views(views_block(ok, NO_MASK))).value);
    ASSERT_TRUE(sy.symbols);
    EXPECT_EQ(*sy.symbols, (std::vector<uint64_t>{*pack_sym8("a"), *pack_sym8("abcdefgh")}));
    // The explicit length keeps the zero byte, which a plain C string would drop.
    std::string z("a\0", 2);
    for (std::vector<std::string_view> bad : {std::vector<std::string_view>{"a", "abcdefghi"}, std::vector<std::string_view>{"a", z}}) {
        auto none = std::get<DictOpValue::Symbols>(dict_entry_symbols(build_str_views(views_block(bad, NO_MASK))).value);
        // One entry that cannot be packed makes the whole table absent, even though "a" would
        // pack.
        EXPECT_FALSE(none.symbols);
    }

    // Code lookup skips a null entry whose view is empty.
    std::vector<std::string_view> e = {"", "x", ""};
    StrViews ev = build_str_views(views_block(e, mask_with_nulls({0})));
    // Entries 0 and 2 are both empty, but 0 is null, so the answer is code 2.
    EXPECT_EQ(std::get<DictOpValue::Words>(dict_code_lookup(ev, "").value).words, std::vector<uint64_t>{2});
    // A text not in the dictionary gives the all-ones word, which is no valid code.
    EXPECT_EQ(std::get<DictOpValue::Words>(dict_code_lookup(ev, "q").value).words, std::vector<uint64_t>{~0ull});

    // Hashes of the entries' bytes; the empty string hashes from state 0.
    auto h = std::get<DictOpValue::Hashes>(dict_entry_hashes(ev).value).hashes;
    ASSERT_EQ(h.size(), 3u);
    // Entry 0 is null and entry 2 a valid empty string, yet they hash alike: the hash sees only
    // the bytes, and nulls must be told apart by validity.
    EXPECT_EQ(h[0], h[2]);
    EXPECT_EQ(h[0], 0x2545f4914f6cdd1dull);  // finaliser of 0 is 0
    EXPECT_NE(h[1], h[0]);
}

TEST(StrViewKernels, GatherInterning) {
    // a and a2 hold equal text at different addresses, so interning has to match by content.
    std::string b = "b", a = "a", a2 = "a", c = "c";
    // A StrRef only borrows its bytes, so the strings above must outlive the chunks and the table.
    auto ref = [](const std::string& s) { return StrRef{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; };
    std::vector<std::vector<StrRef>> chunks = {{ref(b), ref(a)}, {ref(a2), ref(c)}};
    InternTable table;
    StrBuilder dict = str_builder_new();
    // Table and dictionary carry over between chunks: "b" and "a" get 0 and 1, the second chunk
    // finds "a" again as 1 and adds "c" as 2. The dictionary thus lists texts in order of first
    // appearance.
    auto codes = gather_str_interning(chunks, table, dict);
    EXPECT_EQ(codes, (std::vector<std::vector<uint32_t>>{{0, 1}, {1, 2}}));
    CellRef d = str_builder_finish(std::move(dict));
    EXPECT_EQ(vector_into_str(d.get()).values, (std::vector<std::string>{"b", "a", "c"}));
}
