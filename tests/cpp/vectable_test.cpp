// The vectorised group table: key words and row hashes in every key form
// (the Sym8For walker at several widths against a per-lane reference), slot
// sizing, the dense and dictionary-code modes, aggregate updates, output, and
// grouping against a plain reference over every fixture encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "bitpack/bitpack.h"
#include "encode/encode.h"
#include "exec/vectable.h"
#include "pipeline/dictops.h"
#include "fixtures.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// The expected key word and row hash of "abc" are written out as literals. Comparing the string
// forms with each other would not notice a change that altered them all alike; these do.
constexpr uint64_t ABC_WORD = 0x62818e056dec8b81ull;
constexpr uint64_t ABC_HASH = 0x15b7c0b4abedcae2ull;

// A constant text column of n lanes. No string gives a null constant, which keeps the kind Str.
Vector str_const(std::optional<std::string> s, uint64_t n) {
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::Const{n, s ? ConstValue::str(*s) : ConstValue::null()};
    return v;
}
// Leaving out valid gives a vector with no validity at all, which is a different input from one
// whose validity bytes are all 1; several tests need both.
Vector int_vec(std::vector<int64_t> vals, std::optional<std::vector<uint8_t>> valid = std::nullopt) {
    Vector v;
    v.kind = Kind::Int;
    v.lanes.v = vec::Lanes::I64{std::move(vals)};
    v.validity = std::move(valid);
    return v;
}
Vector float_vec(std::vector<double> vals) {
    Vector v;
    v.kind = Kind::Float;
    v.lanes.v = vec::Lanes::F64{std::move(vals)};
    return v;
}
Vector sym8_vec(std::vector<uint64_t> syms) {
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::Sym8{{syms.begin(), syms.end()}, {}};
    return v;
}

// The packed symbol is taken without a check, so s must be a text that pack_sym8 accepts; a longer
// one gives no value to read.
uint64_t sym_of(std::string_view s) { return *pack_sym8(s); }

// Hashes a single key column as the probing tests do, through a resolver and a key input, and
// returns one row hash per lane.
std::vector<uint64_t> hash_one(const Vector& v) {
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    std::vector<uint64_t> h;
    vectable_hash_keys(cols, v.size(), h);
    return h;
}

// The reference word of a fixture lane.
uint64_t ref_word(const fixtures::Expected& e, uint64_t i) {
    // A null contributes the word 0 whatever value lies beneath it. Floats enter by their bit
    // pattern, so 0.0 and -0.0 are different inputs, and the temporal kinds go in as their raw
    // counts.
    if (!e.validity[i]) return 0;
    switch (e.kind) {
        case Kind::Str: return vectable_str_word(e.strs[i]);
        case Kind::Float: return vectable_num_word(std::bit_cast<uint64_t>(e.floats[i]));
        case Kind::Bool: return vectable_num_word(e.bools[i]);
        default: return vectable_num_word(uint64_t(e.ints[i]));
    }
}

// Every entry of src (a one-key table, grouped first) merged into `into`,
// aggregates [0, aggs) of each.
void merge_whole_table(VecTable& into, VecTable& src, uint64_t aggs) {
    // The held values are grouped before the keys are gathered and the states merged, as the merge
    // reads them from src in that layout.
    vectable_group_held(src);
    std::vector<uint32_t> from(src.entries()), ids;
    // from lists each entry of src in order, so position i of the gathered keys, the hashes and
    // ids all speak of src's entry i.
    for (uint32_t e = 0; e < src.entries(); ++e) from[e] = e;
    VecGathered g = vectable_gather_keys(src, from);
    VecKeyResolver res;
    std::vector<VecKeyCol> cols{key_input_from_vector(g.vectors[0], res)};
    // The hashes stored in src are used again instead of being computed from the gathered keys.
    // This holds only while each entry keeps the hash that hashing its key gives, which other
    // tests here check.
    std::vector<uint64_t> h(src.hashes.begin(), src.hashes.end());
    // A failed ASSERT leaves this helper but not the test that called it, so callers look for a
    // fatal failure before they go on.
    ASSERT_TRUE(vectable_probe_chunk(into, cols, h, from.size(), ids).has_value());
    // ids[i] is the entry of `into` that received src's entry from[i]; each aggregate's state
    // moves along that pairing.
    for (uint64_t a = 0; a < aggs; ++a) vectable_merge_states(into, a, ids, src, from);
}

}  // namespace

// Plain 64-bit keys (Int and Float bits), with and without nulls, over
// lengths around the vector steps: every instruction set's copy gives the
// per-lane reference's hashes bit for bit (partitioning and merges rely on it).
TEST(VecTableHash, PlainKeysHashAlikeUnderEveryCopy) {
    std::mt19937_64 rng(53);
    const int64_t extremes[] = {INT64_MIN, INT64_MAX, 0, -1};
    for (uint64_t n : {1, 3, 4, 7, 8, 31, 33, 2047, 2048}) {
        std::vector<int64_t> a(n), b(n);
        std::vector<uint8_t> valid(n);
        for (uint64_t i = 0; i < n; ++i) {
            // About one value in five is an extreme, so the ends of the 64-bit range, 0 and -1
            // turn up in vector steps and in the leftover lanes.
            a[i] = rng() % 5 == 0 ? extremes[rng() % 4] : int64_t(rng());
            b[i] = int64_t(rng() % 100);
            // The byte takes the values 0 to 3. A 2 is a null although it is not zero, which
            // catches a reader that tests the whole byte instead of bit 0.
            valid[i] = uint8_t((rng() % 4 != 0) | (rng() % 2) << 1);  // bit 0 decides
        }
        // The reference folds the first key's word into the seed and then the second's, a null
        // giving the word 0. The order of the keys matters to the result, so cols below lists them
        // the same way.
        std::vector<uint64_t> want(n);
        for (uint64_t i = 0; i < n; ++i)
            want[i] = vectable_fold(vectable_fold(VT_SEED, vectable_num_word(uint64_t(a[i]))),
                                    valid[i] & 1 ? vectable_num_word(uint64_t(b[i])) : 0);
        // The same columns are hashed again under each cap and held to one reference, so the
        // copies agree with each other as well.
        for (Isa cap : {Isa::Base, Isa::Avx2, Isa::Avx512}) {
            force_isa_cap(cap);
            Vector va = int_vec(a), vb = int_vec(b, valid);
            VecKeyResolver ra, rb;
            std::vector<VecKeyCol> cols{key_input_from_vector(va, ra), key_input_from_vector(vb, rb)};
            std::vector<uint64_t> h;
            vectable_hash_keys(cols, n, h);
            EXPECT_EQ(h, want) << "n=" << n << " cap " << int(cap);
        }
    }
    // The cap outlives the test, so it is left at the widest setting for whatever runs next in
    // this process.
    force_isa_cap(Isa::Avx512);
}

TEST(VecTableHash, OneStringHashesAlikeInEveryForm) {
    EXPECT_EQ(vectable_str_word("abc"), ABC_WORD);
    EXPECT_EQ(vectable_sym8_word(sym_of("abc")), ABC_WORD);
    EXPECT_EQ(vectable_fold(VT_SEED, ABC_WORD), ABC_HASH);
    std::vector<std::string_view> three = {"abc", "abc", "abc"};
    std::vector<Vector> forms;
    forms.push_back(vector_from_cell(views_block(three, NO_MASK).get()));
    // This builder may decline its input, so the block is checked before it is used as a form.
    CellRef s8 = try_sym8_block(three, NO_MASK);
    ASSERT_TRUE(s8);
    forms.push_back(vector_from_cell(s8.get()));
    // Three equal symbols: the frame-of-reference form with no spread between its lanes.
    std::vector<uint64_t> syms(3, sym_of("abc"));
    forms.push_back(vector_from_cell(sym8for_block(syms, NO_MASK).get()));
    forms.push_back(sym8_vec(syms));
    forms.push_back(str_const("abc", 3));
    // The dictionary form needs repetition to be chosen, so 64 lanes alternate between "x" and
    // "abc". The odd lanes hold "abc".
    std::vector<std::string_view> dict;
    for (int i = 0; i < 64; ++i) dict.push_back(i % 2 ? "abc" : "x");
    CellRef d = try_dict_str_block(dict, NO_MASK);
    ASSERT_TRUE(d && d->enc() == Encoding::Dict);
    forms.push_back(vector_from_cell(d.get()));
    for (size_t f = 0; f < forms.size(); ++f) {
        auto h = hash_one(forms[f]);
        ASSERT_GE(h.size(), 2u) << f;
        // Lane 1 is the one compared because it holds "abc" in each form; lane 0 of the dictionary
        // form is "x".
        EXPECT_EQ(h[1], ABC_HASH) << "form " << f;
    }
    // The empty text, the zero symbol and the number zero all give the salt as their word, while a
    // null gives a hash of its own, so an empty or zero key does not fall into the null group.
    EXPECT_EQ(vectable_str_word(""), VT_KEY_SALT);
    EXPECT_EQ(vectable_sym8_word(0), VT_KEY_SALT);
    EXPECT_EQ(vectable_num_word(0), VT_KEY_SALT);
    EXPECT_EQ(hash_one(str_const(std::nullopt, 2)), (std::vector<uint64_t>{VT_NULL_KEY_HASH, VT_NULL_KEY_HASH}));
    // The value stored under a null lane must not leak into the hash: lane 0 holds a 0 but hashes
    // as a null.
    EXPECT_EQ(hash_one(int_vec({0, 7}, std::vector<uint8_t>{0, 1}))[0], VT_NULL_KEY_HASH);
    std::vector<uint64_t> h;
    // With no key columns each row keeps the bare seed, so all rows belong to one group. The call
    // with zero rows then has to empty h, which still holds three hashes.
    vectable_hash_keys({}, 3, h);
    EXPECT_EQ(h, std::vector<uint64_t>(3, VT_SEED));
    vectable_hash_keys({}, 0, h);
    EXPECT_TRUE(h.empty());
    // 8, 9 and 16 bytes: one, two and two chunks.
    EXPECT_NE(vectable_str_word("abcdefgh"), vectable_str_word("abcdefghi"));
    EXPECT_NE(vectable_str_word("abcdefghi"), vectable_str_word("abcdefghij"));
    // The view word reads inline bytes in place: stray bytes past the length
    // of an inline view change nothing.
    const std::string text = "0123456789abcdefghij";
    // The lengths cross the 12 bytes that a view can hold inline. For an inline view the bytes
    // from n up to 11 are overwritten; at length 3, for example, bytes 3 to 11 become junk, and
    // the word must not change. Longer views point into text, which outlives the loop.
    for (uint32_t n = 0; n <= 20; ++n) {
        View v = View::of(std::string_view(text).substr(0, n));
        if (v.is_inline())
            for (uint32_t i = n; i < 12; ++i) v.data[i] = uint8_t(0xa5 + i);
        EXPECT_EQ(vectable_view_word(v), vectable_str_word(text.substr(0, n))) << "length " << n;
    }
}

TEST(VecTableHash, Sym8ForWalkerMatchesPerLaneReference) {
    // The widths run from one bit to 63, and the lengths sit just below, at and just above 32
    // lanes, so that a partial last step is walked too.
    for (uint32_t w : {1u, 7u, 13u, 63u}) {
        for (uint64_t n : {31u, 32u, 33u, 2048u}) {
            // The base has 0x6b in its top byte, and a 63-bit code adds at most 0x7f there, so
            // base + code stays within 64 bits even at the widest width.
            const uint64_t base = sym_of("k");
            std::vector<uint64_t> codes = random_codes(n, w, w * 1000 + n);
            for (uint64_t i = 0; i + 1 < n; i += 3) codes[i + 1] = codes[i];  // runs for the cache
            std::vector<uint8_t> packed = pack_bits(codes, w);
            std::vector<uint8_t> valid(n, 1);
            for (uint64_t i = 0; i < n; i += 5) valid[i] = 0;
            // The walker folds into what the array already holds, so it has to start at the seed;
            // after one key column the entries are finished row hashes.
            std::vector<uint64_t> hashes(n, VT_SEED);
            VecSym8HashCtx ctx{valid.data(), n, 0, VT_KEY_SALT, hashes.data(), n};
            uint64_t counter = 0;
            Sym8WalkEnv<VecSym8HashCtx> env{&ctx, &counter, &base};
            unpack_each_vectable_keys_sym8(packed.data(), packed_len(n, w), w, n, env);
            // The walker advances the counter for null lanes too. Ending at exactly n shows that
            // no tail lane was left out and none past the end was taken.
            EXPECT_EQ(counter, n);
            for (uint64_t i = 0; i < n; ++i) {
                // A null lane folds the word 0 although a code is packed at its place.
                const uint64_t word = valid[i] ? vectable_sym8_word(base + codes[i]) : 0;
                ASSERT_EQ(hashes[i], vectable_fold(VT_SEED, word)) << "w " << w << " n " << n << " lane " << i;
            }
        }
    }
}

TEST(VecTableHash, EveryFixtureEncodingHashesLikeItsValues) {
    for (Kind kind : {Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Date}) {
        for (const fixtures::EncodingGen& g : fixtures::encodings_of(kind)) {
            for (bool nulls : {false, true}) {
                if (nulls && !g.nulls_allowed) continue;
                // An encoding may need a minimum number of lanes before it can be built; otherwise
                // 700 are used.
                const uint64_t n = std::max<uint64_t>(g.min_lanes, 700);
                fixtures::Block b = fixtures::block_or_fallback(g, kind, n, nulls, 3);
                Vector v = vector_from_cell(b.cell.get());
                auto h = hash_one(v);
                // The size is checked first because the loop below reads the expected values at
                // each hash's index.
                ASSERT_EQ(h.size(), b.expected.size()) << g.name;
                for (uint64_t i = 0; i < h.size(); ++i)
                    ASSERT_EQ(h[i], vectable_fold(VT_SEED, ref_word(b.expected, i)))
                        << fixtures::kind_label(kind) << " " << g.name << " nulls " << nulls << " lane " << i;
            }
        }
    }
}

TEST(VecTable, SlotSizingAndGrowth) {
    // Sizes are powers of two with spare room: 7 entries get 16 slots rather than 8, and 14 get
    // 32.
    for (auto [n, want] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {7, 16}, {14, 32}, {1000, 2048}})
        EXPECT_EQ(vectable_slots_for(n), want) << n;
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    VecTable t = vectable_new(text, kernels, 1000);
    EXPECT_EQ(t.slots.size(), 2048u);
    // 800 entries fit in 1024 slots. That table is then filled to 896 entries, seven eighths of
    // its slots, which is the most it takes before growing.
    VecTable u = vectable_new(text, kernels, 800);
    ASSERT_EQ(u.slots.size(), 1024u);
    std::vector<int64_t> keys(896);
    for (uint64_t i = 0; i < keys.size(); ++i) keys[i] = int64_t(i);
    Vector v = int_vec(keys);
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    std::vector<uint64_t> h;
    std::vector<uint32_t> ids;
    vectable_hash_keys(cols, keys.size(), h);
    ASSERT_TRUE(vectable_probe_chunk(u, cols, h, keys.size(), ids).has_value());
    EXPECT_EQ(u.slots.size(), 1024u);  // 896 entries fit
    // One key that is not among 0 to 895 makes the 897th entry and forces the slots to double.
    Vector one = int_vec({5000});
    std::vector<VecKeyCol> c1{key_input_from_vector(one, r)};
    vectable_hash_keys(c1, 1, h);
    ASSERT_TRUE(vectable_probe_chunk(u, c1, h, 1, ids).has_value());
    EXPECT_EQ(u.slots.size(), 2048u);  // 897 > 896 grows first
}

TEST(VecTable, DenseModeRangeOverflowAndNull) {
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    VecTable t = vectable_new(text, kernels, 16);
    // Keys 10 to 13 get direct slots at key - 10. Keys outside go through the overflow map, and a
    // null has a place of its own.
    vectable_set_dense(t, 10, 13);
    // 12 lies inside the bounds, 20 above and -5 below them, and the fourth lane is a null over a
    // stored 0. The last two lanes repeat earlier keys and must find entries 0 and 1 again.
    Vector v = int_vec({12, 20, -5, 0, 12, 20}, std::vector<uint8_t>{1, 1, 1, 0, 1, 1});
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    // A dense probe finds its entries from the key values, so it is handed zeros in place of
    // hashes; the entries must still store true ones.
    std::vector<uint64_t> h(6, 0);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(vectable_probe_chunk(t, cols, h, 6, ids).has_value());
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 0, 1}));
    // Key 12 sits at slot 12 - 10 = 2. Its entry is 0 but the slot holds 1: slots keep the entry
    // plus one, so that 0 can mean empty. The overflow map and null_entry below hold the plain
    // entry number.
    EXPECT_EQ(t.dense->slots[2], 1u);
    EXPECT_EQ(t.dense->overflow.size(), 2u);
    EXPECT_EQ(t.dense->overflow.at(20), 1u);
    EXPECT_EQ(t.dense->overflow.at(-5), 2u);
    EXPECT_EQ(t.dense->null_entry, 3u);
    // Stored hashes are what hashing gives, so merges re-probe them.
    std::vector<uint64_t> want;
    vectable_hash_keys(cols, 6, want);
    // The first four lanes are the first sight of entries 0 to 3, so their hashes are the ones the
    // entries should have stored.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.hashes[uint64_t(ids[i])], want[i]);
}

TEST(VecTable, DenseKeysGroupAsTheHashedTable) {
    // Two and three keys: values inside and outside their bounds, with and
    // without nulls, over several chunks; each row's group must be the hashed
    // table's (one group per distinct key tuple) and each entry must keep its
    // row hash.
    for (const auto& [nk, nulls] : {std::pair<size_t, bool>{2, true}, {3, true}, {2, false}, {3, false}}) {
        std::vector<uint8_t> text(nk, 0);
        std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
        VecTable dense = vectable_new(text, kernels, 16), hashed = vectable_new(text, kernels, 16);
        // Three ranges of different size and sign; resize keeps the first nk of them, one per key
        // column.
        std::vector<std::pair<int64_t, int64_t>> bounds = {{-3, 4}, {100, 109}, {0, 2}};
        bounds.resize(nk);
        vectable_set_dense_keys(dense, bounds);
        std::mt19937_64 rng{uint64_t(nk)};
        // The two maps together check that the groups match one to one: the first catches a dense
        // group split over two hashed ones, the second the reverse. emplace keeps the first
        // pairing met, so a later row that disagrees fails the comparison.
        std::map<uint32_t, uint32_t> to_hashed, to_dense;
        for (int chunk = 0; chunk < 4; ++chunk) {
            // The tables and both maps live across the four chunks, so keys met in one chunk have
            // to find their entries again in the next.
            const uint64_t n = 700;
            std::vector<Vector> vs;
            for (size_t k = 0; k < nk; ++k) {
                std::vector<int64_t> vals(n);
                std::vector<uint8_t> valid(n);
                for (uint64_t r = 0; r < n; ++r) {
                    const auto [lo, hi] = bounds[k];
                    // One row in 16 lies outside the bounds, one in 8 is null.
                    vals[r] = rng() % 16 == 0 ? hi + 1 + int64_t(rng() % 3) : lo + int64_t(rng() % uint64_t(hi - lo + 1));
                    // The line above puts values up to three past the upper bound; this one puts
                    // some just below the lower bound, so both ends are crossed.
                    if (rng() % 16 == 1) vals[r] = lo - 1;
                    valid[r] = rng() % 8 != 0;
                }
                // Without nulls the vector carries no validity, so the probe of a column lacking
                // one is covered as well.
                vs.push_back(nulls ? int_vec(vals, valid) : int_vec(vals));
            }
            std::vector<VecKeyResolver> res(nk);
            std::vector<VecKeyCol> cols;
            for (size_t k = 0; k < nk; ++k) cols.push_back(key_input_from_vector(vs[k], res[k]));
            std::vector<uint64_t> h, zeros(n, 0);
            vectable_hash_keys(cols, n, h);
            std::vector<uint32_t> di, hi;
            ASSERT_TRUE(vectable_probe_chunk(dense, cols, zeros, n, di).has_value());
            ASSERT_TRUE(vectable_probe_chunk(hashed, cols, h, n, hi).has_value());
            ASSERT_EQ(di.size(), n);
            for (uint64_t r = 0; r < n; ++r) {
                auto [a, fresh_a] = to_hashed.emplace(di[r], hi[r]);
                auto [b, fresh_b] = to_dense.emplace(hi[r], di[r]);
                ASSERT_EQ(a->second, hi[r]) << nk << " keys, row " << r;
                ASSERT_EQ(b->second, di[r]) << nk << " keys, row " << r;
                // The dense probe was given zeros, yet its entries must carry the real row hash; a
                // later merge into a hashed table depends on it.
                ASSERT_EQ(dense.hashes.at(di[r]), h[r]);
            }
        }
        EXPECT_EQ(dense.entries(), hashed.entries());
        // Guards against a run that met too few groups for the comparison to mean much.
        EXPECT_GT(dense.entries(), 50u);
    }
}

TEST(VecTable, DenseKeysKeepTheirEntriesOnceTheNarrowSlotsEnd) {
    // Two keys over 2^16 slots, every pair met (nulls too): the slot of the
    // 2^16 - 1-th entry no longer fits 16 bits, so the probe reads the full
    // slots from then on; every row's group must stay the hashed table's,
    // before, across and after the change.
    std::vector<uint8_t> text = {0, 0};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    VecTable dense = vectable_new(text, kernels, 16), hashed = vectable_new(text, kernels, 16);
    // Each key has 255 values and one more position for null, so two keys give 256 * 256 = 65,536
    // slots, the size at which entry numbers outgrow 16 bits.
    const std::pair<int64_t, int64_t> bounds[] = {{0, 254}, {-7, 247}};
    vectable_set_dense_keys(dense, bounds);
    // The rest of the test depends on the narrow slots being in use at the start, so it ends here
    // if they are not.
    ASSERT_EQ(dense.dense->narrow.size(), uint64_t(1) << 16);
    // The pairs with a null first (their chunk read through the validity),
    // then the others shuffled, in chunks with no null: the last entry, made
    // there, ends the narrow slots.
    std::mt19937_64 rng{3};
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < (uint32_t(1) << 16); ++i)
        if ((i & 255) == 0 || (i >> 8) == 0) order.push_back(i);
    // There are 256 + 256 - 1 = 511 pairs with a null, as the pair of two nulls is counted once.
    const uint64_t with_null = order.size();
    for (uint32_t i = 0; i < (uint32_t(1) << 16); ++i)
        if ((i & 255) != 0 && (i >> 8) != 0) order.push_back(i);
    // The shuffle starts behind the pairs with a null, which must stay in front so that the last
    // new entry is made by a chunk that has none.
    std::shuffle(order.begin() + int64_t(with_null), order.end(), rng);
    std::map<uint32_t, uint32_t> to_hashed;
    bool narrow_seen_after_fill = false;
    // Four chunks run after the last new pair. They make no entries and only look up known ones,
    // now through the full slots.
    for (uint64_t at = 0; at < order.size() + 4 * BLOCK_LANES; at += BLOCK_LANES) {
        std::vector<int64_t> a(BLOCK_LANES), b(BLOCK_LANES);
        std::vector<uint8_t> av(BLOCK_LANES, 1), bv(BLOCK_LANES, 1);
        bool nulls = false;
        for (uint64_t r = 0; r < BLOCK_LANES; ++r) {
            // Every pair once, then rows of pairs without a null already met.
            const uint32_t p =
                at + r < order.size() ? order[at + r] : order[with_null + rng() % (order.size() - with_null)];
            // The low byte of p less 1 is the first key and the high byte less 8 the second. Byte
            // 0 gives -1 or -8, just below the bounds, and stands for null; bytes 1 to 255 give 0
            // to 254 and -7 to 247.
            a[r] = int64_t(p & 255) - 1, b[r] = int64_t(p >> 8) - 8;
            // The value under the null becomes 0, which is a real key within both bounds, so a
            // probe that ignored the validity would put the row in the wrong group.
            if (a[r] < 0) av[r] = 0, a[r] = 0, nulls = true;
            if (b[r] < -7) bv[r] = 0, b[r] = 0, nulls = true;
        }
        // If any row of the chunk has a null, both columns carry a validity; otherwise neither
        // does, and the probe for columns without nulls runs.
        Vector ka = nulls ? int_vec(a, av) : int_vec(a), kb = nulls ? int_vec(b, bv) : int_vec(b);
        std::vector<VecKeyResolver> res(2);
        std::vector<VecKeyCol> cols{key_input_from_vector(ka, res[0]), key_input_from_vector(kb, res[1])};
        std::vector<uint64_t> h, zeros(BLOCK_LANES, 0);
        vectable_hash_keys(cols, BLOCK_LANES, h);
        std::vector<uint32_t> di, hi;
        ASSERT_TRUE(vectable_probe_chunk(dense, cols, zeros, BLOCK_LANES, di).has_value());
        ASSERT_TRUE(vectable_probe_chunk(hashed, cols, h, BLOCK_LANES, hi).has_value());
        for (uint64_t r = 0; r < BLOCK_LANES; ++r) {
            auto [it, fresh] = to_hashed.emplace(di[r], hi[r]);
            ASSERT_EQ(it->second, hi[r]) << "row " << at + r;
        }
        // Only chunks past the last new pair are judged, since by then the narrow slots must have
        // been given up.
        narrow_seen_after_fill |= at >= order.size() && !dense.dense->narrow.empty();
    }
    // Each of the 65,536 pairs, those with nulls included, made exactly one entry in either table.
    EXPECT_EQ(dense.entries(), uint64_t(1) << 16);
    EXPECT_EQ(hashed.entries(), uint64_t(1) << 16);
    EXPECT_FALSE(narrow_seen_after_fill);
}

TEST(VecTable, HeldValuesAgreeAcrossDenseHashedAndMergedTables) {
    // Median, quantile and distinct count of a Float column (NaNs of both
    // signs, signed zeros, infinities, nulls; one key pair far more common
    // than the rest) in a dense table, and in one merged from two dense
    // halves, against the hashed table: every group's results bit for bit.
    // The dense bounds cover the keys, or leave some outside (held values
    // binned past the bounds' positions); the bins' counts run in 32 bits
    // to their limit, or spill into their wide counts every few records.
    for (const uint64_t limit : {uint64_t(UINT32_MAX), uint64_t(60)})
    for (const std::vector<std::pair<int64_t, int64_t>>& bounds :
         {std::vector<std::pair<int64_t, int64_t>>{{0, 9}, {-2, 3}}, {{0, 7}, {-2, 1}}}) {
        std::vector<uint8_t> text = {0, 0};
        std::vector<KernelPair> kernels = {{AggKernel::Median, 0}, {AggKernel::Quantile, 0}, {AggKernel::NUnique, 0}};
        // One value per kernel in the same order: the 0.3 is the Quantile's, and the places of the
        // other two are filled in with zeros.
        std::vector<double> q = {0.0, 0.3, 0.0};
        // Each dense table gets the same bounds, and its bins the same count limit. The limit is
        // set before any row arrives; at 60, the common group alone is enough to pass it many
        // times.
        auto dense_table = [&] {
            VecTable t = vectable_new(text, kernels, 16, nullptr, q);
            vectable_set_dense_keys(t, bounds);
            for (VecAggState& a : t.aggs)
                if (a.bins) a.bins->count_limit = limit;
            return t;
        };
        // hashed is the reference, whole takes all chunks into one dense table, and the two halves
        // take alternate chunks and are merged later.
        VecTable hashed = vectable_new(text, kernels, 16, nullptr, q), whole = dense_table();
        VecTable halves[2] = {dense_table(), dense_table()};
        const double specials[] = {0.0, -0.0, std::nan(""), -std::nan(""), INFINITY, -INFINITY, 1.5};
        std::mt19937_64 rng{7};
        for (int chunk = 0; chunk < 8; ++chunk) {
            const uint64_t n = 2000;
            std::vector<int64_t> a(n), b(n);
            std::vector<uint8_t> av(n), bv(n), xv(n);
            std::vector<double> x(n);
            for (uint64_t r = 0; r < n; ++r) {
                // Half of the rows go to the key pair (3, -1), which is inside both sets of bounds
                // and has no null, so one group grows far larger than the others.
                const bool common = rng() % 2 == 0;
                // The first key runs over 0 to 9 and the second over -2 to 3. The wide bounds
                // cover them exactly; the narrow ones leave out 8 and 9 of the first and 2 and 3
                // of the second.
                a[r] = common ? 3 : int64_t(rng() % 10);
                b[r] = common ? -1 : -2 + int64_t(rng() % 6);
                av[r] = common || rng() % 10 != 0;
                bv[r] = common || rng() % 10 != 0;
                // A quarter of the values are specials. The rest are eighths between -125 and 125,
                // which doubles hold exactly and which repeat often enough for the distinct count
                // to matter.
                x[r] = rng() % 4 == 0 ? specials[rng() % 7] : double(int64_t(rng() % 2001) - 1000) / 8;
                xv[r] = rng() % 9 != 0;
            }
            Vector ka = int_vec(a, av), kb = int_vec(b, bv), xs = float_vec(x);
            xs.validity = xv;
            std::vector<VecKeyResolver> res(2);
            std::vector<VecKeyCol> cols{key_input_from_vector(ka, res[0]), key_input_from_vector(kb, res[1])};
            std::vector<uint64_t> h, zeros(n, 0);
            vectable_hash_keys(cols, n, h);
            std::vector<uint32_t> ids;
            for (VecTable* t : {&hashed, &whole, &halves[chunk % 2]}) {
                // Dense tables are probed with zeros and the hashed one with real hashes, although
                // all see the same rows.
                ASSERT_TRUE(vectable_probe_chunk(*t, cols, t->dense ? zeros : h, n, ids).has_value());
                for (uint64_t g = 0; g < kernels.size(); ++g) vectable_update_aggs(*t, g, ids, xs);
            }
        }
        // The halves merged as the sink merges lane tables: keys re-probed by their hashes.
        VecTable merged = vectable_new(text, kernels, 16, nullptr, q);
        // merged has no dense bounds, so values held by dense tables are also checked on their way
        // into a hashed one.
        for (VecTable& src : halves) {
            vectable_group_held(src);
            std::vector<uint32_t> from(src.entries()), ids;
            for (uint32_t e = 0; e < src.entries(); ++e) from[e] = e;
            VecGathered g = vectable_gather_keys(src, from);
            std::vector<VecKeyResolver> res(2);
            std::vector<VecKeyCol> cols{key_input_from_vector(g.vectors[0], res[0]), key_input_from_vector(g.vectors[1], res[1])};
            std::vector<uint64_t> h(src.hashes.begin(), src.hashes.end());
            ASSERT_TRUE(vectable_probe_chunk(merged, cols, h, from.size(), ids).has_value());
            for (uint64_t a = 0; a < kernels.size(); ++a) vectable_merge_states(merged, a, ids, src, from);
        }
        using Row = std::tuple<std::optional<int64_t>, std::optional<int64_t>>;
        // The tables number their entries in different orders, so the results are put in a map by
        // key pair before they are compared. Output columns are the two keys first and then the
        // aggregates in kernel order: median, quantile, distinct count.
        auto results = [&](const VecTable& t) {
            std::vector<Kind> kk = {Kind::Int, Kind::Int}, ak = {Kind::Float, Kind::Float, Kind::Int};
            auto out = vectable_emit_columns(t, kk, ak);
            auto k0 = int_lanes(out[0]), k1 = int_lanes(out[1]), nu = int_lanes(out[4]);
            auto md = float_lanes(out[2]), qu = float_lanes(out[3]);
            std::map<Row, std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>>> m;
            // The results are compared as bit patterns: as doubles, a NaN would not equal itself,
            // and 0.0 and -0.0 would pass as equal.
            auto bits = [](std::optional<double> v) {
                return v ? std::optional<int64_t>(std::bit_cast<int64_t>(*v)) : std::nullopt;
            };
            for (uint64_t e = 0; e < t.entries(); ++e) m[Row{k0[e], k1[e]}] = {bits(md[e]), bits(qu[e]), nu[e]};
            return m;
        };
        const auto want = results(hashed);
        // With a null counted for each key, 11 * 7 = 77 pairs are possible; the check asks that
        // most of them were met.
        EXPECT_GT(want.size(), 60u);
        // Values count as outside exactly under the narrow bounds, so both ways of binning were
        // really taken.
        EXPECT_EQ(whole.dense->outside > 0, bounds[0].second == 7);
        EXPECT_EQ(results(whole), want);
        EXPECT_EQ(results(merged), want);
    }
}

TEST(VecTable, HeldValuesOfManyEntriesMatchAReference) {
    // Past VT_HELD_SPREAD entries and VT_HELD_SPREAD_VALUES values the held
    // values are laid out in two passes, at output and before a merge: each
    // entry's median and distinct count against its values sorted here, and
    // its Std, folded from the median's values, bit for bit against the
    // values folded here in arrival order, under the baseline and the widest
    // copies of the fold (entries of many sizes side by side).
    const uint64_t groups = 3 * VT_HELD_SPREAD, rows = VT_HELD_SPREAD_VALUES + 300'000;
    // Dense tables bin their values as they arrive; hashed ones spread them.
    under_each_isa([&] {
        for (bool dense : {true, false}) {
            std::vector<uint8_t> text = {0};
            std::vector<KernelPair> kernels = {{AggKernel::Median, 0}, {AggKernel::NUnique, 0}, {AggKernel::Std, 0}};
            VecTable t = vectable_new(text, kernels, 16), src = vectable_new(text, kernels, 16);
            if (dense) {
                vectable_set_dense(t, 0, int64_t(groups) - 1);
                vectable_set_dense(src, 0, int64_t(groups) - 1);
            }
            // Aggregate 2, the Std, is to be folded from the values that aggregate 0, the median,
            // holds. This is set on both tables before their first update.
            vectable_fold_moments_from(t, 2, 0);
            vectable_fold_moments_from(src, 2, 0);
            std::vector<std::vector<double>> ref(groups);
            // The seed is fixed, so the dense and the hashed run, under either instruction-set
            // copy, see the same rows.
            std::mt19937_64 rng{5};
            for (uint64_t at = 0; at < rows; at += BLOCK_LANES) {
                const uint64_t n = std::min<uint64_t>(BLOCK_LANES, rows - at);
                std::vector<int64_t> k(n);
                std::vector<double> x(n);
                for (uint64_t r = 0; r < n; ++r) {
                    // Group sizes skewed by a square, values with repeats.
                    const uint64_t u = rng() % groups;
                    // Squaring favours the low keys: the half of the draws below groups / 2 lands
                    // in the first quarter of the keys. Large and tiny groups thus lie next to
                    // each other.
                    k[r] = int64_t((u * u) / groups);
                    // 200 different values in quarters, from -25 to 24.75, so larger groups hold
                    // repeats and the distinct count differs from the row count.
                    x[r] = double(int64_t(rng() % 200) - 100) / 4;
                    // The values are kept in arrival order, because a floating-point fold gives
                    // other bits in another order.
                    ref[uint64_t(k[r])].push_back(x[r]);
                }
                Vector kv = int_vec(k), xv = float_vec(x);
                VecKeyResolver res;
                std::vector<VecKeyCol> cols{key_input_from_vector(kv, res)};
                vectable_key_flatten(cols[0], res);
                std::vector<uint64_t> zeros(n, 0);
                std::vector<uint64_t> hashes;
                vectable_hash_keys(cols, n, hashes);
                std::vector<uint32_t> ids;
                // Both tables get the same rows. t is put out directly and src by way of a merge,
                // so one reference serves for both.
                for (VecTable* tab : {&t, &src}) {
                    ASSERT_TRUE(vectable_probe_chunk(*tab, cols, dense ? zeros : hashes, n, ids).has_value());
                    vectable_update_aggs(*tab, 0, ids, xv);
                    vectable_update_aggs(*tab, 1, ids, xv);
                    vectable_update_aggs(*tab, 2, ids, xv);
                }
            }
            // Makes sure the number of entries really passes the threshold for the two-pass
            // layout.
            ASSERT_GT(t.entries(), VT_HELD_SPREAD);
            // src merged into a fresh table, which holds pieces of its laid-out values.
            VecTable merged = vectable_new(text, kernels, 16);
            merge_whole_table(merged, src, kernels.size());
            // An ASSERT that fails inside merge_whole_table returns from that helper alone, so the
            // lambda has to stop here itself.
            if (::testing::Test::HasFatalFailure()) return;
            for (const VecTable* tab : {&t, &merged}) {
                std::vector<Kind> kk = {Kind::Int}, ak = {Kind::Float, Kind::Int, Kind::Float};
                auto out = vectable_emit_columns(*tab, kk, ak);
                auto keys = int_lanes(out[0]), counts = int_lanes(out[2]);
                auto medians = float_lanes(out[1]), stds = float_lanes(out[3]);
                ASSERT_EQ(keys.size(), tab->entries());
                for (uint64_t e = 0; e < keys.size(); ++e) {
                    // A copy, because it is sorted below while the arrival order in ref is needed
                    // again for the second table.
                    std::vector<double> v = ref.at(uint64_t(*keys[e]));
                    Moments folded;
                    // The fold runs before the sort, in arrival order; after sorting, the sums
                    // could round differently and the bitwise check would fail.
                    for (double x : v) folded.add(x);
                    const std::optional<double> var = folded.variance();
                    // Where the variance has no value, as for a single row, the Std must be null
                    // and not 0.
                    const std::optional<double> want_std = var ? std::optional<double>(std::sqrt(*var)) : std::nullopt;
                    ASSERT_EQ(stds[e].has_value(), want_std.has_value()) << "key " << *keys[e];
                    if (want_std) ASSERT_EQ(std::bit_cast<uint64_t>(*stds[e]), std::bit_cast<uint64_t>(*want_std)) << "key " << *keys[e];
                    std::sort(v.begin(), v.end());
                    const uint64_t m = v.size();
                    // An even number of values takes the mean of the middle two: 1, 2, 4, 8 gives
                    // (2 + 4) * 0.5 = 3.
                    ASSERT_EQ(medians[e], m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) * 0.5) << "key " << *keys[e];
                    // unique gathers equal neighbours, so it gives the distinct count only because
                    // v has been sorted by now.
                    ASSERT_EQ(counts[e], int64_t(std::unique(v.begin(), v.end()) - v.begin())) << "key " << *keys[e];
                }
            }
        }
    });
}

namespace {

// A dictionary-coded text vector over `entries` distinct strings, one row per entry.
Vector dict_vec(uint64_t entries, const std::string& prefix) {
    std::vector<OS> s;
    for (uint64_t i = 0; i < entries; ++i) s.push_back(prefix + std::to_string(i));
    CellRef dict = strs(s);
    Vector text;
    text.kind = Kind::Str;
    text.lanes.v = vec::Lanes::Str{build_str_views(dict)};
    // The codes run from 0 to entries - 1, so row i reads entry i and a first probe makes its
    // groups in dictionary order.
    std::vector<uint32_t> codes(entries);
    for (uint32_t i = 0; i < entries; ++i) codes[i] = i;
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::DictText{{}, dict, VectorRc::make(std::move(text)), std::move(codes)};
    return v;
}

}  // namespace

TEST(VecTable, CodeModeEngagesWithinTheCodeTableBound) {
    std::vector<uint8_t> text = {1, 1};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    auto engages = [&](uint64_t a, uint64_t b) {
        Vector va = dict_vec(a, "a"), vb = dict_vec(b, "b");
        VecKeyResolver ra, rb;
        std::vector<VecKeyCol> cols{key_input_from_vector(va, ra), key_input_from_vector(vb, rb)};
        VecTable t = vectable_new(text, kernels, 16);
        // The call does more than answer: on success it sets up t.codes, and on refusal it sets
        // codes_refused. The probe that follows depends on which of the two happened.
        const bool on = wants_dense_codes(t, cols);
        EXPECT_EQ(t.codes_refused, !on);
        if (on) {
            // Each key takes one position more than it has entries, so the second key's stride is
            // a + 1. Two keys of 255 entries need 256 * 256 = 65,536 codes, and one more entry
            // passes the bound with 257 * 256 = 65,792.
            EXPECT_EQ(t.codes->strides, (std::vector<uint64_t>{1, a + 1}));
        }
        return on;
    };
    EXPECT_TRUE(engages(255, 255));   // 65,536 codes
    EXPECT_FALSE(engages(256, 255));  // 65,792
}

TEST(VecTable, CodeModeThenViewsKeepsGroupsAndRebuildsSlots) {
    std::vector<uint8_t> text = {1};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    VecTable t = vectable_new(text, kernels, 1);
    CellRef dict = fixtures::global_dictionary();
    std::vector<uint32_t> codes(2000);
    // Codes repeat after 300, so 2,000 rows make 300 groups and the first 300 rows are the first
    // sight of each.
    for (uint32_t i = 0; i < 2000; ++i) codes[i] = i % 300;
    CellRef g = global_dict_cell(codes, NO_MASK, dict->lanes);
    // The cell carries its dictionary as a raw reference in child. A copy of the ref is given away
    // for that, which leaves dict itself usable here.
    g.mut()->child = uint64_t(CellRef(dict).into_raw());
    Vector gv = vector_from_cell(g.get());
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(gv, r)};
    // This has to come before the probe, as it puts the table into code mode; the hashes passed
    // below are then mere zeros.
    ASSERT_TRUE(wants_dense_codes(t, cols));
    std::vector<uint64_t> h(2000, 0);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(vectable_probe_chunk(t, cols, h, 2000, ids).has_value());
    EXPECT_EQ(t.entries(), 300u);
    // Entries made by code keep the hash hashing gives.
    std::vector<uint64_t> want;
    vectable_hash_keys(cols, 2000, want);
    for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(t.hashes[ids[i]], want[i]);
    // The same strings as views find their groups after code mode is left.
    std::vector<std::string> s;
    // The strings come in reverse order, so row i must find the entry of code 299 - i. Entries
    // matched by position instead of by content would fail.
    for (uint32_t i = 0; i < 300; ++i) s.push_back(fixtures::global_entry(299 - i));
    std::vector<std::string_view> sv(s.begin(), s.end());
    Vector vv = vector_from_cell(views_block(sv, NO_MASK).get());
    VecKeyResolver r2;
    std::vector<VecKeyCol> c2{key_input_from_vector(vv, r2)};
    // Plain views have no codes, so the table leaves code mode for good and the next probe needs
    // real hashes, computed below.
    EXPECT_FALSE(wants_dense_codes(t, c2));
    EXPECT_TRUE(t.codes_refused);
    vectable_hash_keys(c2, 300, h);
    std::vector<uint32_t> ids2;
    ASSERT_TRUE(vectable_probe_chunk(t, c2, h, 300, ids2).has_value());
    // Still 300 entries: the strings met as views were recognised as the groups made by code and
    // none was added twice.
    EXPECT_EQ(t.entries(), 300u);
    for (uint32_t i = 0; i < 300; ++i) EXPECT_EQ(ids2[i], ids[299 - i]);
}

TEST(VecTable, LeavingCodeModeSizesSlotsForTheEntries) {
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    // Made for one entry, so its slots are far too few for the 5,000 that follow.
    VecTable t = vectable_new(text, kernels, 1);
    // Code mode is switched on by hand, and the entries are then pushed directly without passing
    // through a probe, so the slots do not grow along the way.
    t.codes = VecCodes{};
    std::vector<int64_t> keys(5000);
    for (uint64_t i = 0; i < 5000; ++i) keys[i] = int64_t(i);
    Vector v = int_vec(keys);
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    std::vector<uint64_t> h;
    vectable_hash_keys(cols, 5000, h);
    for (uint64_t i = 0; i < 5000; ++i) vectable_push_entry(t, cols, i, h[i]);
    vectable_leave_codes(t);
    // Leaving code mode builds the slots for all 5,000 entries at once. 4096 slots would be fewer
    // than the entries, so 8192 is the next power of two.
    EXPECT_EQ(t.slots.size(), 8192u);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(vectable_probe_chunk(t, cols, h, 5000, ids).has_value());
    // Each key finds the entry it was pushed as, which shows that the rebuilt slots point at the
    // right entries.
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(ids[i], i);
}

namespace {

// One group over every row: the aggregate's single output value.
CellRef one_group_agg(AggKernel k, uint8_t flag, const Vector& x, const Vector* y = nullptr) {
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{k, flag}};
    VecTable t = vectable_new(text, kernels, 1);
    // The same key in each row puts the whole input into one group. The vector needs at least one
    // row, or there would be no group to put out.
    Vector key = int_vec(std::vector<int64_t>(x.size(), 1));
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(key, r)};
    std::vector<uint64_t> h;
    std::vector<uint32_t> ids;
    vectable_hash_keys(cols, x.size(), h);
    EXPECT_TRUE(vectable_probe_chunk(t, cols, h, x.size(), ids).has_value());
    if (y) vectable_update_pair_aggs(t, 0, ids, x, *y);
    else vectable_update_aggs(t, 0, ids, x);
    // The output kind has to suit the kernel. Only the kernels used through this helper are sorted
    // out here; any other, Count for example, would be asked for as Float, so extend this list
    // before using one.
    const Kind out = k == AggKernel::SumInt || k == AggKernel::MinMaxInt || k == AggKernel::NUnique ? Kind::Int
                     : k == AggKernel::MinMaxText                          ? Kind::Str
                                                                           : Kind::Float;
    std::vector<Kind> kk = {Kind::Int}, ak = {out};
    auto cols_out = vectable_emit_columns(t, kk, ak);
    // Column 0 is the key, so the aggregate is column 1.
    return cols_out.at(1);
}

// Lane i holds start + i * step, without any stored values.
Vector seq_vec(int64_t start, int64_t step, uint64_t n) {
    Vector v;
    v.kind = Kind::Int;
    v.lanes.v = vec::Lanes::Seq{start, step, n};
    return v;
}
Vector float_const(double x, uint64_t n) {
    Vector v;
    v.kind = Kind::Float;
    v.lanes.v = vec::Lanes::Const{n, ConstValue::float_(x)};
    return v;
}
Vector views_vec(std::vector<std::string_view> s) { return vector_from_cell(views_block(s, NO_MASK).get()); }

}  // namespace

TEST(VecTableAggs, TableOfCases) {
    const double nan = std::nan("");
    // Expected Float results. No want means the output is null, and a NaN in want means a NaN that
    // is present; the loop below tells the two apart.
    struct Case {
        const char* name;
        AggKernel k;
        uint8_t flag;
        Vector x;
        std::optional<Vector> y;
        std::optional<double> want;  // Float results
    };
    std::vector<Case> cases;
    cases.push_back({"mean seq", AggKernel::Mean, 0, seq_vec(1, 2, 3), {}, 3.0});
    // Ten additions of 0.1 do not give exactly 1.0, so the expected sum is built the same way. It
    // pins that a constant is added once per row rather than multiplied by the count.
    double ten = 0;
    for (int i = 0; i < 10; ++i) ten += 0.1;
    cases.push_back({"sum const", AggKernel::SumFloat, 0, float_const(0.1, 10), {}, ten});
    // Flag 1 asks for the minimum and 0 for the maximum. NaNs are passed over in both, even when
    // one comes first.
    cases.push_back({"min nan", AggKernel::MinMaxFloat, 1, float_vec({nan, 2.0, 1.0}), {}, 1.0});
    cases.push_back({"max nan", AggKernel::MinMaxFloat, 0, float_vec({nan, 2.0, 1.0}), {}, 2.0});
    // With nothing but NaNs no value is left to choose from, and the result is null.
    cases.push_back({"min only nan", AggKernel::MinMaxFloat, 1, float_vec({nan}), {}, std::nullopt});
    cases.push_back({"corr", AggKernel::Corr, 0, float_vec({1, 2, 3}), float_vec({2, 4, 6}), 1.0});
    cases.push_back({"corr reversed", AggKernel::Corr, 0, float_vec({1, 2, 3}), float_vec({6, 4, 2}), -1.0});
    // A constant side has no spread, so the correlation is undefined: the result is a NaN, not a
    // null.
    cases.push_back({"corr const x", AggKernel::Corr, 0, float_vec({5, 5, 5}), float_vec({1, 2, 3}), nan});
    // The deviations are -1, 0 and 1, so the sample variance is 2 / 2 = 1. The squares near 1e18
    // are too large for a double to hold to the unit, so a sum-of-squares formula would lose the
    // answer.
    cases.push_back({"std", AggKernel::Std, 0, float_vec({1e9, 1e9 + 1, 1e9 + 2}), {}, 1.0});
    // One row leaves n - 1 = 0 to divide by, and the variance is null.
    cases.push_back({"var one", AggKernel::Var, 0, float_vec({4.0}), {}, std::nullopt});
    for (Case& c : cases) {
        CellRef out = one_group_agg(c.k, c.flag, c.x, c.y ? &*c.y : nullptr);
        auto got = float_lanes(out);
        ASSERT_EQ(got.size(), 1u) << c.name;
        if (!c.want) {
            EXPECT_FALSE(got[0].has_value()) << c.name;
        } else if (std::isnan(*c.want)) {
            ASSERT_TRUE(got[0].has_value()) << c.name;
            EXPECT_TRUE(std::isnan(*got[0])) << c.name;
        } else {
            ASSERT_TRUE(got[0].has_value()) << c.name;
            EXPECT_EQ(*got[0], *c.want) << c.name;
        }
    }
    // The integer sum wraps round: INT64_MAX + 1 comes out as INT64_MIN, with no error and no
    // null.
    auto sum = int_lanes(one_group_agg(AggKernel::SumInt, 0, int_vec({INT64_MAX, 1})));
    EXPECT_EQ(sum, (std::vector<OI>{INT64_MIN}));
    for (auto [flag, want] : std::vector<std::pair<uint8_t, std::string>>{{1, "a"}, {0, "b"}}) {
        auto s = strings_of(one_group_agg(AggKernel::MinMaxText, flag, views_vec({"ab", "a", "b"})).get());
        EXPECT_EQ(s, (std::vector<OS>{want}));
    }
    // The byte 0xc3 must beat "z", which is 0x7a, so bytes are compared unsigned; as a signed char
    // it would be negative and lose.
    auto hi = strings_of(one_group_agg(AggKernel::MinMaxText, 0, views_vec({"z", "\xc3", "abc"})).get());
    EXPECT_EQ(hi, (std::vector<OS>{std::string("\xc3")}));
}

TEST(VecTableAggs, BoolDistinctCountsInEveryBoolForm) {
    // Packed bits (with a null), one byte per lane, and constants: each
    // present lane is 0 or 1, nulls are not counted.
    Vector bytes;
    bytes.kind = Kind::Bool;
    bytes.lanes.v = vec::Lanes::Bool{{0, 1, 1, 0}};
    Vector null_const;
    null_const.kind = Kind::Bool;
    // A constant null of four lanes leaves the group with no value: its distinct count is 0, not
    // null.
    null_const.lanes.v = vec::Lanes::Const{4, ConstValue::null()};
    Vector true_const;
    true_const.kind = Kind::Bool;
    true_const.lanes.v = vec::Lanes::Const{4, ConstValue::bool_(true)};
    const std::pair<Vector, int64_t> cases[] = {
        {vector_from_cell(bools({true, std::nullopt, true}).get()), 1},
        {vector_from_cell(bools({true, false, std::nullopt, true}).get()), 2},
        {bytes, 2},
        {true_const, 1},
        {null_const, 0},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(int_lanes(one_group_agg(AggKernel::NUnique, 0, x))[0], want);
}

TEST(VecTableAggs, TextDistinctCountsInEveryTextFormAndAcrossMerges) {
    // Texts of up to 7 bytes are held as their bytes, longer ones by their
    // place among the table's long texts: a pool with the empty text,
    // embedded and trailing zero bytes, 7- and 8-byte texts and long texts
    // that differ only at their end. Rows reach three groups as views (some
    // null), dictionary codes (a null entry among them), symbols and
    // constants; one table takes every chunk, two others take alternate
    // chunks and are merged as the sinks merge lanes (their long texts
    // renumbered). Each group's count equals a set's.
    const std::vector<std::string> pool = {"", std::string("a\0", 2), "a", std::string(1, '\0'), "seven77",
                                           "eight888", "eight889", "twelve bytes", "twelve byteZ", "thirteen byte",
                                           "a long text that differs at its end: x",
                                           "a long text that differs at its end: y"};
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{AggKernel::NUnique, 0}};
    VecTable whole = vectable_new(text, kernels, 16);
    // The forms alternate with the chunk number, so the first half sees views and symbols and the
    // second dictionary codes and constants. Merging them must recognise the same text held from
    // different forms.
    VecTable halves[2] = {vectable_new(text, kernels, 16), vectable_new(text, kernels, 16)};
    std::map<int64_t, std::set<std::string>> want;
    std::mt19937_64 rng{11};
    std::vector<OS> dict_entries;
    for (const std::string& x : pool) dict_entries.push_back(x);
    // The null comes last, behind the 12 pool texts, so code 12 names a null entry and its rows
    // must not be counted.
    dict_entries.push_back(std::nullopt);
    CellRef dict = strs(dict_entries);
    // Only texts that pack into a symbol may be drawn for the symbol chunks, since sym_of reads
    // the packed value without a check.
    std::vector<std::string> packable;
    for (const std::string& x : pool)
        if (pack_sym8(x)) packable.push_back(x);
    for (int chunk = 0; chunk < 12; ++chunk) {
        const uint64_t n = 300;
        std::vector<int64_t> keys(n);
        for (uint64_t r = 0; r < n; ++r) keys[r] = int64_t(rng() % 3);
        Vector x;
        x.kind = Kind::Str;
        // Sized in full before any view is made, so the strings that the views point into do not
        // move while the chunk is filled.
        std::vector<std::optional<std::string>> rows(n);
        switch (chunk % 4) {
            case 0: {
                StrViews sv;
                for (uint64_t r = 0; r < n; ++r) {
                    const bool ok = rng() % 5 != 0;
                    if (ok) rows[r] = pool[rng() % pool.size()];
                    // A null row gets an empty view, which looks like the empty text; the validity
                    // alone keeps it out of the count.
                    sv.views.push_back(ok ? View::of(*rows[r]) : View{});
                    sv.validity.push_back(ok);
                }
                // The views borrow `rows`, which lives through the update.
                x.lanes.v = vec::Lanes::Str{std::move(sv)};
                break;
            }
            case 1: {
                Vector values;
                values.kind = Kind::Str;
                values.lanes.v = vec::Lanes::Str{build_str_views(dict)};
                std::vector<uint32_t> codes(n);
                for (uint64_t r = 0; r < n; ++r) {
                    codes[r] = uint32_t(rng() % dict_entries.size());
                    rows[r] = dict_entries[codes[r]];
                }
                x.lanes.v = vec::Lanes::DictText{{}, dict, VectorRc::make(std::move(values)), std::move(codes)};
                break;
            }
            case 2: {
                std::vector<uint64_t> syms(n);
                for (uint64_t r = 0; r < n; ++r) {
                    rows[r] = packable[rng() % packable.size()];
                    syms[r] = sym_of(*rows[r]);
                }
                x = sym8_vec(std::move(syms));
                break;
            }
            default: {
                // Chunks 3, 7 and 11 come here. Chunk 3 takes the text of a single zero byte,
                // chunk 7 is all null and chunk 11 takes a long text.
                const bool null = chunk == 7;
                const std::string c = pool[size_t(chunk) % pool.size()];
                x = str_const(null ? std::nullopt : std::optional<std::string>(c), n);
                for (uint64_t r = 0; r < n; ++r)
                    if (!null) rows[r] = c;
            }
        }
        // A null row still makes its group in the reference, through want[...] with nothing
        // inserted, because the table makes an entry for the key too.
        for (uint64_t r = 0; r < n; ++r)
            if (rows[r]) want[keys[r]].insert(*rows[r]);
            else want[keys[r]];
        Vector kv = int_vec(keys);
        VecKeyResolver res;
        std::vector<VecKeyCol> cols{key_input_from_vector(kv, res)};
        std::vector<uint64_t> h;
        vectable_hash_keys(cols, n, h);
        std::vector<uint32_t> ids;
        for (VecTable* t : {&whole, &halves[chunk % 2]}) {
            ASSERT_TRUE(vectable_probe_chunk(*t, cols, h, n, ids).has_value());
            vectable_update_aggs(*t, 0, ids, x);
        }
    }
    VecTable merged = vectable_new(text, kernels, 16);
    for (VecTable& src : halves) {
        merge_whole_table(merged, src, 1);
        if (HasFatalFailure()) return;
    }
    for (const VecTable* t : {&whole, &merged}) {
        std::vector<Kind> kk = {Kind::Int}, ak = {Kind::Int};
        auto out = vectable_emit_columns(*t, kk, ak);
        auto k = int_lanes(out[0]), c = int_lanes(out[1]);
        ASSERT_EQ(k.size(), want.size());
        // Entries are looked up by key, since the merged table need not number its groups as the
        // whole one does.
        for (uint64_t e = 0; e < k.size(); ++e) EXPECT_EQ(c[e], int64_t(want.at(*k[e]).size())) << "group " << *k[e];
    }
}

TEST(VecTableOutput, BlocksOfStringKeysAndEmptyTables) {
    std::vector<uint8_t> text = {1};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    VecTable t = vectable_new(text, kernels, 16);
    std::vector<std::string> s;
    // 2,049 keys are one more than 2,048, so the string key column comes out as a directory over
    // several blocks, and the strings on both sides of the break must read back.
    for (int i = 0; i < 2049; ++i) s.push_back("k" + std::to_string(i));
    std::vector<std::string_view> sv(s.begin(), s.end());
    Vector v;
    v.kind = Kind::Str;
    StrViews views;
    // The views point into s, which stays unchanged until the output has been read back.
    for (const std::string& x : s) views.views.push_back(View::of(x)), views.validity.push_back(1);
    v.lanes.v = vec::Lanes::Str{std::move(views)};
    VecKeyResolver r;
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    std::vector<uint64_t> h;
    std::vector<uint32_t> ids;
    vectable_hash_keys(cols, 2049, h);
    ASSERT_TRUE(vectable_probe_chunk(t, cols, h, 2049, ids).has_value());
    vectable_update_aggs(t, 0, ids, v);
    std::vector<Kind> kk = {Kind::Str}, ak = {Kind::Int};
    auto out = vectable_emit_columns(t, kk, ak);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->lanes, 2049u);
    EXPECT_EQ(out[0]->enc(), Encoding::Directory);
    auto back = strings_of(out[0].get());
    for (int i = 0; i < 2049; ++i) ASSERT_EQ(back[i], s[i]);
    // A table that met no rows still gives one column for the key and one for the aggregate, with
    // their kinds and zero lanes.
    VecTable e = vectable_new(text, kernels, 16);
    auto empty = vectable_emit_columns(e, kk, ak);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0]->lanes, 0u);
    EXPECT_EQ(empty[0]->kind_enum(), Kind::Str);
    EXPECT_EQ(empty[1]->kind_enum(), Kind::Int);
}

// Random keys of every fixture encoding through the hashed, dense and code
// modes against a plain map from key to count and sum.
TEST(VecTableDifferential, GroupsMatchAPlainReference) {
    for (Kind kind : {Kind::Int, Kind::Str, Kind::Float, Kind::Bool}) {
        for (const fixtures::EncodingGen& g : fixtures::encodings_of(kind)) {
            for (bool nulls : {false, true}) {
                if (nulls && !g.nulls_allowed) continue;
                std::vector<uint8_t> text = {uint8_t(kind == Kind::Str)};
                std::vector<KernelPair> kernels = {{AggKernel::Count, 0}, {AggKernel::SumInt, 0}};
                VecTable t = vectable_new(text, kernels, 4);
                const bool dense = kind == Kind::Int;
                // Int keys go through dense mode; anything beyond -50 to 50 has to take the
                // overflow path. The other kinds use hashes or, where the chunk allows it, codes.
                if (dense) vectable_set_dense(t, -50, 50);
                // The reference writes each key as text, with nullopt for the null group. Floats
                // go in by their bits, so that two keys are the same exactly when the patterns
                // are.
                std::map<std::optional<std::string>, std::pair<int64_t, int64_t>> ref;
                // One resolver serves all three chunks, as it would for a run of chunks in one
                // lane.
                VecKeyResolver r;
                for (uint64_t chunk = 0; chunk < 3; ++chunk) {
                    const uint64_t n = std::max<uint64_t>(g.min_lanes, 500 + 37 * chunk);
                    fixtures::Block b = fixtures::block_or_fallback(g, kind, n, nulls, 10 + chunk);
                    Vector v = vector_from_cell(b.cell.get());
                    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
                    std::vector<uint64_t> h;
                    std::vector<uint32_t> ids;
                    // The mode is settled anew for each chunk, because a table in code mode can
                    // leave it when a chunk does not fit. Zeros stand in for the hashes in the two
                    // modes that find entries without them.
                    if (t.dense || wants_dense_codes(t, cols)) h.assign(n, 0);
                    else vectable_hash_keys(cols, n, h);
                    ASSERT_TRUE(vectable_probe_chunk(t, cols, h, n, ids).has_value());
                    std::vector<int64_t> vals(n);
                    for (uint64_t i = 0; i < n; ++i) vals[i] = int64_t(i % 7);
                    Vector x = int_vec(vals);
                    vectable_update_aggs(t, 0, ids, x);
                    vectable_update_aggs(t, 1, ids, x);
                    for (uint64_t i = 0; i < n; ++i) {
                        std::optional<std::string> key;
                        if (b.expected.validity[i]) {
                            const auto& e = b.expected;
                            key = kind == Kind::Str     ? e.strs[i]
                                  : kind == Kind::Float ? std::to_string(std::bit_cast<int64_t>(e.floats[i]))
                                  : kind == Kind::Bool  ? std::to_string(e.bools[i])
                                                        : std::to_string(e.ints[i]);
                        }
                        // The first sight of a key inserts a count and sum of zero, and the
                        // binding then updates them in place.
                        auto& [c, s] = ref[key];
                        ++c;
                        s += vals[i];
                    }
                }
                std::vector<Kind> kk = {kind}, ak = {Kind::Int, Kind::Int};
                auto out = vectable_emit_columns(t, kk, ak);
                // Equal size, together with the presence check for each entry below, shows that
                // the table and the reference hold the same groups.
                ASSERT_EQ(out[0]->lanes, ref.size()) << g.name;
                auto counts = int_lanes(out[1]);
                auto sums = int_lanes(out[2]);
                for (uint64_t e = 0; e < ref.size(); ++e) {
                    std::optional<std::string> key;
                    if (kind == Kind::Str) key = strings_of(out[0].get())[e];
                    else if (kind == Kind::Float) {
                        auto f = float_lanes(out[0])[e];
                        if (f) key = std::to_string(std::bit_cast<int64_t>(*f));
                    } else if (kind == Kind::Bool) {
                        auto b = bool_lanes(out[0])[e];
                        if (b) key = std::to_string(int(*b));
                    } else {
                        auto i = int_lanes(out[0])[e];
                        if (i) key = std::to_string(*i);
                    }
                    // Checked before ref[key] is read, since the subscript would quietly insert a
                    // missing key.
                    ASSERT_TRUE(ref.count(key)) << g.name << " entry " << e;
                    EXPECT_EQ(counts[e], ref[key].first) << g.name;
                    EXPECT_EQ(sums[e], ref[key].second) << g.name;
                }
            }
        }
    }
}

// Keys longer than the arena's block get a block of their own; keys and text
// winners come back intact after their chunk's buffers are gone.
TEST(VecTableOutput, LongKeysOutliveTheirChunk) {
    std::vector<uint8_t> text = {1};
    std::vector<KernelPair> kernels = {{AggKernel::MinMaxText, 0}};
    VecTable t = vectable_new(text, kernels, 4);
    // 70,000 bytes is the key that needs a block of its own. 13 bytes is the shortest text that a
    // view cannot hold inline, so even the last key depends on copied bytes.
    std::vector<std::string> want = {std::string(70000, 'q'), std::string(100, 'r'), std::string(13, 's')};
    {
        std::vector<std::string> s = want;
        std::vector<std::string_view> sv(s.begin(), s.end());
        Vector v = views_vec(sv);
        VecKeyResolver r;
        std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
        std::vector<uint64_t> h;
        std::vector<uint32_t> ids;
        vectable_hash_keys(cols, 3, h);
        ASSERT_TRUE(vectable_probe_chunk(t, cols, h, 3, ids).has_value());
        vectable_update_aggs(t, 0, ids, v);
        // The source bytes are overwritten before the scope frees them, so a key or winner that
        // still read them would show dashes instead of passing by luck.
        for (std::string& x : s) std::fill(x.begin(), x.end(), '-');
    }
    std::vector<Kind> kk = {Kind::Str}, ak = {Kind::Str};
    auto out = vectable_emit_columns(t, kk, ak);
    // The three keys differ, so each row is its own group and the group's greatest text is the key
    // itself; both columns must equal the input.
    std::vector<OS> w(want.begin(), want.end());
    EXPECT_EQ(strings_of(out[0].get()), w);
    EXPECT_EQ(strings_of(out[1].get()), w);
}

namespace {

// Probes one chunk of one key as the sink does (code mode when it engages).
std::vector<uint32_t> probe_one(VecTable& t, const Vector& v, VecKeyResolver& r) {
    // The order counts: asking for code mode may set it up or end it, and the probe then reads the
    // table as that call left it. Zeros are enough as hashes in dense and code mode.
    std::vector<VecKeyCol> cols{key_input_from_vector(v, r)};
    std::vector<uint64_t> h;
    std::vector<uint32_t> ids;
    if (t.dense || wants_dense_codes(t, cols)) h.assign(v.size(), 0);
    else vectable_hash_keys(cols, v.size(), h);
    // EXPECT and not ASSERT, because this function returns a value and a failed ASSERT may only
    // return from a void one.
    EXPECT_TRUE(vectable_probe_chunk(t, cols, h, v.size(), ids).has_value());
    return ids;
}

}  // namespace

// Short strings are stored as symbols and dictionary text as codes while the
// chunks allow; a chunk in another form or of another dictionary demotes the
// store and equal strings keep their group.
TEST(VecTable, KeyStoresDemoteAndKeepGroups) {
    using M = VecKeyStore::Mode;
    std::vector<uint8_t> text = {1};
    std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
    std::vector<Kind> kk = {Kind::Str}, ak = {Kind::Int};
    {
        VecTable t = vectable_new(text, kernels, 16);
        VecKeyResolver r;
        EXPECT_EQ(probe_one(t, sym8_vec({sym_of("a"), sym_of("bb"), sym_of("a"), sym_of("ccc")}), r),
                  (std::vector<uint32_t>{0, 1, 0, 2}));
        // All texts so far pack into symbols, so the store keeps them as symbols and the output
        // column has that encoding too.
        EXPECT_EQ(t.keys[0].mode, M::Sym8);
        auto sym_out = vectable_emit_columns(t, kk, ak);
        EXPECT_EQ(sym_out[0]->enc(), Encoding::Sym8);
        EXPECT_EQ(strings_of(sym_out[0].get()), (std::vector<OS>{"a", "bb", "ccc"}));
        // "a-longer-string" does not fit a symbol, so the store changes to views. "bb" and "a"
        // keep groups 1 and 0, and the new text gets 3.
        EXPECT_EQ(probe_one(t, views_vec({"bb", "a-longer-string", "a"}), r), (std::vector<uint32_t>{1, 3, 0}));
        EXPECT_EQ(t.keys[0].mode, M::Views);
        EXPECT_EQ(strings_of(vectable_emit_columns(t, kk, ak)[0].get()),
                  (std::vector<OS>{"a", "bb", "ccc", "a-longer-string"}));
    }
    for (const std::string prefix : {"a-long-entry-", "x"}) {
        // Dictionary A, then B of equal content: long entries are stored as
        // codes, then views; short ones as symbols throughout. A local code
        // store comes back as dictionary-coded text.
        const bool short_entries = prefix == "x";
        VecTable t = vectable_new(text, kernels, 16);
        VecKeyResolver r;
        // Two dictionaries with equal strings in separate cells, so a code of one says nothing
        // about the other.
        Vector a = dict_vec(4, prefix), b = dict_vec(4, prefix);
        EXPECT_EQ(probe_one(t, a, r), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(t.keys[0].mode, short_entries ? M::Sym8 : M::Codes);
        ASSERT_TRUE(t.codes.has_value());
        auto coded = vectable_emit_columns(t, kk, ak);
        EXPECT_EQ(coded[0]->enc(), short_entries ? Encoding::Sym8 : Encoding::GlobalDict);
        EXPECT_EQ(probe_one(t, b, r), (std::vector<uint32_t>{0, 1, 2, 3}));
        // Codes of dictionary A cannot name entries of B, so long texts change to views. Short
        // ones were held as symbols, which do not depend on a dictionary, and stay so. Code mode
        // ends in both cases.
        EXPECT_EQ(t.keys[0].mode, short_entries ? M::Sym8 : M::Views);
        EXPECT_FALSE(t.codes.has_value());
        EXPECT_EQ(t.entries(), 4u);
        std::vector<OS> want;
        for (int i = 0; i < 4; ++i) want.push_back(prefix + std::to_string(i));
        // The column put out before the change is read only now, so it must not have been
        // disturbed by it.
        EXPECT_EQ(strings_of(coded[0].get()), want);
        EXPECT_EQ(strings_of(vectable_emit_columns(t, kk, ak)[0].get()), want);
    }
    {
        // A GlobalDict code store comes back as dictionary-coded text.
        VecTable t = vectable_new(text, kernels, 16);
        VecKeyResolver r;
        CellRef dict = fixtures::global_dictionary();
        // Codes 5, 7, 5 make two entries, and the output names the texts of codes 5 and 7.
        std::vector<uint32_t> codes = {5, 7, 5};
        CellRef g = global_dict_cell(codes, NO_MASK, dict->lanes);
        g.mut()->child = uint64_t(CellRef(dict).into_raw());
        Vector gv = vector_from_cell(g.get());
        EXPECT_EQ(probe_one(t, gv, r), (std::vector<uint32_t>{0, 1, 0}));
        EXPECT_EQ(t.keys[0].mode, M::Codes);
        auto out = vectable_emit_columns(t, kk, ak);
        EXPECT_EQ(out[0]->enc(), Encoding::GlobalDict);
        EXPECT_EQ(strings_of(out[0].get()), (std::vector<OS>{fixtures::global_entry(5), fixtures::global_entry(7)}));
    }
}

// Text winners replaced over and over leave dead copies; the arena is
// rebuilt once they outweigh the live bytes.
TEST(VecTable, ArenaCompactsDeadTextStates) {
    std::vector<uint8_t> text = {0};
    std::vector<KernelPair> kernels = {{AggKernel::MinMaxText, 0}};
    VecTable t = vectable_new(text, kernels, 16);
    VecKeyResolver r;
    std::string last;
    for (int i = 0; i < 200; ++i) {
        // The numbers run from 100 to 299 with equal width, so each text is greater than the last
        // and replaces the group's maximum. Each round leaves a dead copy of 1,003 bytes.
        last = std::string(1000, 'a') + std::to_string(100 + i);
        std::vector<uint32_t> ids = probe_one(t, int_vec({1}), r);
        vectable_update_aggs(t, 0, ids, views_vec({last}));
    }
    EXPECT_LT(t.arena.bytes, uint64_t(4) << 16);
    // copied - dead is the live part, so the dead bytes may exceed the live ones by at most
    // 65,536.
    EXPECT_LE(t.arena.dead, t.arena.copied - t.arena.dead + (uint64_t(1) << 16));
    std::vector<Kind> kk = {Kind::Int}, ak = {Kind::Str};
    EXPECT_EQ(strings_of(vectable_emit_columns(t, kk, ak)[1].get()), (std::vector<OS>{last}));
}

// Word tables: a local dictionary's once per resolver while it stays among
// the newest eight, a GlobalDict's once per process however many lanes meet it.
TEST(VecTableHash, DictionaryWordsAreDerivedOnce) {
    VecKeyResolver r;
    std::vector<Vector> dicts;
    // Nine dictionaries, one more than the resolver keeps, so the ninth pushes out the first.
    for (int i = 0; i < 9; ++i) dicts.push_back(dict_vec(3, "d" + std::to_string(i) + "-"));
    for (const Vector& d : dicts) key_input_from_vector(d, r);
    EXPECT_EQ(r.derived, 9u);
    EXPECT_EQ(r.local.size(), VT_LOCAL_DICTS);
    key_input_from_vector(dicts[8], r);  // among the newest: nothing computed
    EXPECT_EQ(r.derived, 9u);
    key_input_from_vector(dicts[0], r);  // the ninth evicted the first
    EXPECT_EQ(r.derived, 10u);
    key_input_from_vector(dicts[1], r);  // and meeting the first again evicted the second
    EXPECT_EQ(r.derived, 11u);
    VecKeyCol c = key_input_from_vector(dicts[0], r);
    // The words are indexed by dictionary code, so words[2] belongs to the third entry of
    // dictionary 0.
    EXPECT_EQ(c.words[2], vectable_str_word("d0-2"));

    std::vector<OS> entries;
    for (int i = 0; i < 500; ++i) entries.push_back("shared-" + std::to_string(i));
    CellRef dict = strs(entries);
    std::vector<uint32_t> codes(2048);
    for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = i % 500;
    CellRef g = global_dict_cell(codes, NO_MASK, dict->lanes);
    g.mut()->child = uint64_t(CellRef(dict).into_raw());
    Vector gv = vector_from_cell(g.get());
    std::atomic<uint64_t> derived{0};
    std::vector<std::thread> lanes;
    for (int l = 0; l < 2; ++l)
        lanes.emplace_back([&] {
            // Each thread has its own resolver, so the saving cannot come from the local list; it
            // must come from what the process shares.
            VecKeyResolver lr;
            VecKeyCol k = key_input_from_vector(gv, lr);
            EXPECT_EQ(k.words[7], vectable_str_word("shared-7"));
            derived += lr.derived;
        });
    for (auto& t : lanes) t.join();
    // Both threads ask for the same dictionary, perhaps at the same moment, and the total of 1
    // means that one computed the words and the other took them over.
    EXPECT_EQ(derived.load(), 1u);
    uint64_t held = 0;
    // Counts the cache entries for this very dictionary under the key-hash name; two would mean
    // that each thread had stored its own.
    for (const auto& e : dict_op_cache().snapshot()) held += e.dict == dict.get() && e.key == "keyhash";
    EXPECT_EQ(held, 1u);
}

// The kernel input of an evaluated vector: constants, sequences and null
// constants reach the kernel in their own forms, and a pairing the planner
// excludes stops.
TEST(VecTableAggs, KernelInputsByClassAndForm) {
    using Fm = AggInput::Form;
    auto null_of = [](Kind k) {
        Vector v;
        v.kind = k;
        v.lanes.v = vec::Lanes::Const{4, ConstValue::null()};
        return v;
    };
    struct Case {
        const char* name;
        Vector v;
        AggKernel k;
        Fm form;
        // What the input reports for a constant: 0 for a null and 1 for a value in the Count
        // cases. A null Bool constant is expected to give 2 instead.
        uint8_t present;
    };
    std::vector<Case> cases;
    cases.push_back({"count of a null constant", null_of(Kind::Int), AggKernel::Count, Fm::ConstCount, 0});
    cases.push_back({"count of a constant", float_const(2.5, 4), AggKernel::Count, Fm::ConstCount, 1});
    // A sequence has no nulls, so a Count needs no values from it. The form is a count by
    // validity, and the null validity pointer checked below means that all rows count.
    cases.push_back({"count of a sequence", seq_vec(1, 1, 4), AggKernel::Count, Fm::ValidCount, 0});
    cases.push_back({"mean of a null Float", null_of(Kind::Float), AggKernel::Mean, Fm::ConstFloat, 0});
    cases.push_back({"sum of a null Int", null_of(Kind::Int), AggKernel::SumInt, Fm::ConstInt, 0});
    cases.push_back({"first of a null Bool", null_of(Kind::Bool), AggKernel::FirstLastBool, Fm::ConstBool, 2});
    cases.push_back({"min of a null Str", null_of(Kind::Str), AggKernel::MinMaxText, Fm::ConstStr, 0});
    // The sum of a sequence reaches its kernel as the sequence itself, not as decoded values.
    cases.push_back({"sum of a sequence", seq_vec(1, 2, 3), AggKernel::SumInt, Fm::Sequence, 0});
    for (const Case& c : cases) {
        AggInput in;
        agg_input(in, c.v, c.k);
        EXPECT_EQ(in.form, c.form) << c.name;
        EXPECT_EQ(in.present, c.present) << c.name;
        EXPECT_EQ(in.rows, c.v.size()) << c.name;
        if (c.form == Fm::ValidCount) {
            EXPECT_EQ(in.validity, nullptr) << c.name;
        }
        if (c.form == Fm::ConstStr) {
            EXPECT_EQ(in.text, nullptr) << c.name;
        }
    }
    {
        // Dictionary text keeps its codes for a Count: rows naming a null
        // entry are null rows.
        CellRef dict = strs(std::vector<OS>{OS("a"), std::nullopt, OS("b")});
        Vector text;
        text.kind = Kind::Str;
        text.lanes.v = vec::Lanes::Str{build_str_views(dict)};
        Vector d;
        d.kind = Kind::Str;
        // Of the four rows, two name entry 1, the null one, so the count must be 2 although no
        // row's code is itself marked as null.
        d.lanes.v = vec::Lanes::DictText{{}, dict, VectorRc::make(std::move(text)), std::vector<uint32_t>{0, 1, 1, 2}};
        AggInput in;
        agg_input(in, d, AggKernel::Count);
        EXPECT_EQ(in.form, Fm::DictCodes);
        std::vector<uint8_t> keys = {0};
        std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
        VecTable t = vectable_new(keys, kernels, 4);
        VecKeyResolver r;
        std::vector<uint32_t> ids = probe_one(t, int_vec({7, 7, 7, 7}), r);
        // The prepared input is passed to the update directly, in place of the vector it came
        // from.
        vectable_update_aggs(t, 0, ids, in);
        EXPECT_EQ(t.aggs[0].counts, (std::vector<uint64_t>{2}));
    }
    struct Stop {
        Vector v;
        AggKernel k;
        const char* message;
    };
    std::vector<Stop> stops;
    stops.push_back({int_vec({1}), AggKernel::MinMaxText, "text-kernel inputs are text lanes"});
    stops.push_back({views_vec({"a"}), AggKernel::SumInt, "value-kernel inputs are numeric lanes"});
    stops.push_back({float_const(1.0, 2), AggKernel::FirstLastText, "a text constant contains text"});
    stops.push_back({str_const("a", 2), AggKernel::Mean, "text values take the text-kernel arm"});
    stops.push_back({int_vec({1}), AggKernel::FirstLastBool, "bool-kernel inputs are bool lanes"});
    for (const Stop& s : stops) {
        AggInput in;
        try {
            agg_input(in, s.v, s.k);
            // Reached only when agg_input returned; the missing stop is then recorded and the loop
            // goes on to the next pairing.
            ADD_FAILURE() << s.message;
        } catch (const InternalStop& e) {
            EXPECT_EQ(e.message(), std::string("internal error: entered unreachable code: ") + s.message);
        }
    }
}

namespace {

// A row-at-a-time reference of one aggregate's state.
struct RefState {
    std::vector<uint64_t> counts;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string> texts;
    std::vector<uint8_t> seen;
    std::vector<Moments> moments;
    std::vector<CoMoments> co;
    explicit RefState(uint64_t groups)
        : counts(groups), ints(groups), floats(groups), texts(groups), seen(groups), moments(groups), co(groups) {}
};

// Adds one valid row to the reference; the caller leaves out the nulls. A non-zero flag means
// minimum or first, zero means maximum or last, so one variable serves both kernel families.
void ref_update(RefState& s, AggKernel k, uint8_t flag, uint32_t g, const fixtures::Expected& e, uint64_t i, double y) {
    const bool first = flag != 0;
    // Int-laned values are widened to double for Mean, Std, Var and Corr. Bool and Str inputs have
    // no ints, and their kernels do not read x.
    const double x = e.kind == Kind::Float ? e.floats[i] : double(e.ints.empty() ? 0 : e.ints[i]);
    switch (k) {
        case AggKernel::Count: ++s.counts[g]; return;
        // The addition is done unsigned so that an overflowing sum wraps, as the table's does;
        // signed overflow would be undefined.
        case AggKernel::SumInt: s.ints[g] = int64_t(uint64_t(s.ints[g]) + uint64_t(e.ints[i])); return;
        case AggKernel::SumFloat: s.floats[g] += e.floats[i]; return;
        case AggKernel::Mean: s.floats[g] += x, ++s.counts[g]; return;
        case AggKernel::Std:
        case AggKernel::Var: s.moments[g].add(x); return;
        case AggKernel::Corr: s.co[g].add(x, y); return;
        case AggKernel::MinMaxInt:
            if (!s.seen[g] || (first ? e.ints[i] < s.ints[g] : e.ints[i] > s.ints[g])) s.ints[g] = e.ints[i], s.seen[g] = 1;
            return;
        case AggKernel::MinMaxFloat:
            // A NaN returns before seen is set, so a group of nothing but NaNs stays unseen.
            if (std::isnan(x)) return;
            if (!s.seen[g] || (first ? x < s.floats[g] : x > s.floats[g])) s.floats[g] = x, s.seen[g] = 1;
            return;
        case AggKernel::MinMaxText:
            // std::string compares bytes as unsigned, which is the order the text kernels must
            // follow.
            if (!s.seen[g] || (first ? e.strs[i] < s.texts[g] : e.strs[i] > s.texts[g])) s.texts[g] = e.strs[i], s.seen[g] = 1;
            return;
        default:
            // First keeps what the group already has; last falls through and overwrites it with
            // each new row.
            if (first && s.seen[g]) return;
            s.seen[g] = 1;
            if (k == AggKernel::FirstLastFloat) s.floats[g] = x;
            else if (k == AggKernel::FirstLastBool) s.ints[g] = e.bools[i];
            else if (k == AggKernel::FirstLastText) s.texts[g] = e.strs[i];
            else s.ints[g] = e.ints[i];
    }
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

// Inputs of every fixture encoding (with and without nulls) through every
// kernel of their kind, against the row-at-a-time reference fed the decoded
// lanes in the same order: every state element bit for bit.
TEST(VecTableAggs, EveryInputEncodingMatchesARowReference) {
    using K = AggKernel;
    const std::vector<KernelPair> ints = {{K::Count, 0}, {K::SumInt, 0}, {K::Mean, 0}, {K::Std, 0},
                                          {K::MinMaxInt, 1}, {K::MinMaxInt, 0}, {K::FirstLastInt, 1},
                                          {K::FirstLastInt, 0}, {K::Corr, 0}};
    const std::vector<KernelPair> floats = {{K::Count, 0}, {K::SumFloat, 0}, {K::Mean, 0}, {K::Var, 0},
                                            {K::MinMaxFloat, 1}, {K::MinMaxFloat, 0}, {K::FirstLastFloat, 1},
                                            {K::FirstLastFloat, 0}, {K::Corr, 0}};
    const std::vector<KernelPair> bools = {{K::Count, 0}, {K::FirstLastBool, 1}, {K::FirstLastBool, 0}};
    const std::vector<KernelPair> texts = {{K::Count, 0}, {K::MinMaxText, 1}, {K::MinMaxText, 0},
                                           {K::FirstLastText, 1}, {K::FirstLastText, 0}};
    for (Kind kind : {Kind::Int, Kind::Date, Kind::Float, Kind::Bool, Kind::Str}) {
        // Date falls into the ints list, as its lanes are integers.
        const auto& kernels = kind == Kind::Float ? floats : kind == Kind::Bool ? bools : kind == Kind::Str ? texts : ints;
        for (const fixtures::EncodingGen& gen : fixtures::encodings_of(kind)) {
            for (bool nulls : {false, true}) {
                if (nulls && !gen.nulls_allowed) continue;
                const uint64_t n = std::max<uint64_t>(gen.min_lanes, 700);
                fixtures::Block b = fixtures::block_or_fallback(gen, kind, n, nulls, 5);
                const std::string label = std::string(fixtures::kind_label(kind)) + " " + gen.name + (nulls ? " nulls" : "");
                Vector v = vector_from_cell(b.cell.get());
                std::vector<int64_t> keys(n);
                std::vector<double> ys(n);
                // The keys jump among six groups instead of forming runs, and y repeats after 13
                // rows, which is out of step with the groups.
                for (uint64_t i = 0; i < n; ++i) keys[i] = int64_t((i * 7 + i / 5) % 6), ys[i] = double(i % 13);
                Vector key = int_vec(keys), y = float_vec(ys);
                std::vector<uint8_t> text = {0};
                VecTable t = vectable_new(text, kernels, 16);
                VecKeyResolver r;
                std::vector<uint32_t> ids = probe_one(t, key, r);
                for (uint64_t a = 0; a < kernels.size(); ++a) {
                    // Corr takes two columns, so it goes through the pair update with y as its
                    // second input.
                    if (kernels[a].first == K::Corr) vectable_update_pair_aggs(t, a, ids, v, y);
                    else vectable_update_aggs(t, a, ids, v);
                }
                for (uint64_t a = 0; a < kernels.size(); ++a) {
                    const auto [k, flag] = kernels[a];
                    RefState ref(t.entries());
                    for (uint64_t i = 0; i < n; ++i)
                        if (b.expected.validity[i]) ref_update(ref, k, flag, ids[i], b.expected, i, ys[i]);
                    const VecAggState& s = t.aggs[a];
                    for (uint32_t g = 0; g < t.entries(); ++g) {
                        const std::string at = label + " kernel " + std::to_string(int(k)) + "/" +
                                               std::to_string(flag) + " group " + std::to_string(g);
                        switch (k) {
                            case K::Count: ASSERT_EQ(s.counts[g], ref.counts[g]) << at; break;
                            case K::SumInt: ASSERT_EQ(s.ints[g], ref.ints[g]) << at; break;
                            case K::SumFloat: ASSERT_TRUE(same_bits(s.floats[g], ref.floats[g])) << at; break;
                            case K::Mean:
                                ASSERT_TRUE(same_bits(s.floats[g], ref.floats[g])) << at;
                                ASSERT_EQ(s.counts[g], ref.counts[g]) << at;
                                break;
                            case K::Std:
                            case K::Var:
                                ASSERT_EQ(s.moments[g].n, ref.moments[g].n) << at;
                                ASSERT_TRUE(same_bits(s.moments[g].mean, ref.moments[g].mean)) << at;
                                ASSERT_TRUE(same_bits(s.moments[g].m2, ref.moments[g].m2)) << at;
                                break;
                            case K::Corr:
                                // The structs are compared as raw bytes, so each field must agree
                                // bit for bit. A new field that brought padding with it would
                                // break this check.
                                ASSERT_EQ(std::memcmp(&s.co[g], &ref.co[g], sizeof(CoMoments)), 0) << at;
                                break;
                            default:
                                ASSERT_EQ(s.seen[g], ref.seen[g]) << at;
                                // For a group that met no value, the stored one means nothing, so
                                // only seen is compared.
                                if (!ref.seen[g]) break;
                                if (k == K::MinMaxText || k == K::FirstLastText)
                                    ASSERT_EQ(std::string(s.texts[g].bytes()), ref.texts[g]) << at;
                                else if (k == K::MinMaxFloat || k == K::FirstLastFloat)
                                    ASSERT_TRUE(same_bits(s.floats[g], ref.floats[g])) << at;
                                else
                                    ASSERT_EQ(s.ints[g], ref.ints[g]) << at;
                        }
                    }
                }
            }
        }
    }
}

// Frame-of-reference lanes recoded to width tag w (0: 8-bit, 2: 32-bit
// codes), so that every code width is read; `e` follows the new codes.
Vector recode_for(const Vector& v, fixtures::Expected& e, uint8_t w) {
    // The vector must hold frame-of-reference lanes; std::get throws for any other form.
    const auto& f = std::get<vec::Lanes::For>(v.lanes.v);
    std::vector<uint64_t> codes;
    std::visit([&](const auto& c) { codes.assign(c.begin(), c.end()); }, f.codes.codes);
    Vector out = v;
    ForCodes fc;
    if (w == 0) {
        std::vector<uint8_t> c8(codes.size());
        // The remainder by 251 is at most 250 and so fits the 8-bit code.
        for (size_t i = 0; i < codes.size(); ++i) c8[i] = uint8_t(codes[i] % 251);
        fc.codes = std::move(c8);
    } else {
        std::vector<uint32_t> c32(codes.size());
        // Multiplying by 65,537 and adding 7 pushes even small codes past 16 bits: code 1 becomes
        // 65,544. The cast cuts larger products to 32 bits.
        for (size_t i = 0; i < codes.size(); ++i) c32[i] = uint32_t(codes[i] * 65537 + 7);
        fc.codes = std::move(c32);
    }
    // The expected values are worked out again from the new codes, null lanes included. The sum is
    // taken unsigned, so a base near the end of the range wraps instead of overflowing.
    std::visit([&](const auto& c) {
        for (size_t i = 0; i < c.size(); ++i) e.ints[i] = int64_t(uint64_t(f.base) + uint64_t(c[i]));
    }, fc.codes);
    // out began as a copy of v, so kind and validity stay as they were and just the lanes are
    // replaced.
    out.lanes.v = vec::Lanes::For{f.base, std::move(fc)};
    return out;
}

// Every numeric key form is hashed and probed in place. Each fixture
// encoding of an int-laned or bool key, with and without nulls, and the
// frame-of-reference lanes at every code width, give the hashes, group ids
// and stored keys of their decoded values, in hashed and dense tables,
// alone and beside a second key.
TEST(VecTableDifferential, KeyFormsMatchTheirDecodedValues) {
    using Fm = VecKeyCol::Form;
    struct Case {
        Kind kind;
        fixtures::EncodingGen gen;
        std::string name;
        int width = -1;  // a frame-of-reference recoding, or none
    };
    std::vector<Case> cases;
    for (Kind kind : {Kind::Int, Kind::Date, Kind::Bool})
        for (const fixtures::EncodingGen& gen : fixtures::encodings_of(kind)) {
            cases.push_back({kind, gen, gen.name});
            // The Int frame-of-reference fixture is listed three times: as built, and recoded to
            // 8-bit and to 32-bit codes.
            if (kind == Kind::Int && gen.encoding == Encoding::For)
                for (int w : {0, 2}) cases.push_back({kind, gen, std::string(gen.name) + " width " + std::to_string(w), w});
        }
    for (const Case& cs : cases) {
        const Kind kind = cs.kind;
        const fixtures::EncodingGen& gen = cs.gen;
        for (bool nulls : {false, true}) {
            if (nulls && !gen.nulls_allowed) continue;
            for (int shape = 0; shape < 3; ++shape) {  // hashed, dense, two keys
                const std::string label = std::string(fixtures::kind_label(kind)) + " " + cs.name + (nulls ? " nulls" : "") +
                                          " shape " + std::to_string(shape);
                std::vector<uint8_t> text(shape == 2 ? 2 : 1, 0);
                std::vector<KernelPair> kernels = {{AggKernel::Count, 0}};
                // walked is fed the encoded column and flat its decoded values. All that follows
                // asks that the two tables end up alike.
                VecTable walked = vectable_new(text, kernels, 4), flat = vectable_new(text, kernels, 4);
                if (shape == 1) vectable_set_dense(walked, -3000, 3000), vectable_set_dense(flat, -3000, 3000);
                std::vector<VecKeyResolver> rw(2), rf(2);
                for (uint64_t chunk = 0; chunk < 3; ++chunk) {
                    const uint64_t n = std::max<uint64_t>(gen.min_lanes, 300 + 150 * chunk);
                    fixtures::Block b = fixtures::block_or_fallback(gen, kind, n, nulls, 20 + chunk);
                    // Bool fixtures give their values as bools; copying them to ints lets all
                    // kinds share the numeric comparisons below.
                    if (kind == Kind::Bool) b.expected.ints.assign(b.expected.bools.begin(), b.expected.bools.end());
                    Vector v = vector_from_cell(b.cell.get());
                    if (cs.width >= 0) v = recode_for(v, b.expected, uint8_t(cs.width));
                    // The decoded twin is built as a plain Int vector and then given the kind of
                    // the original, so the two differ in their form alone.
                    Vector d = int_vec(b.expected.ints, b.expected.validity);
                    d.kind = kind;
                    std::vector<int64_t> other(n);
                    for (uint64_t i = 0; i < n; ++i) other[i] = int64_t(i % 3);
                    Vector o = int_vec(other);
                    std::vector<VecKeyCol> wc{key_input_from_vector(v, rw[0], KeyColumnRead::InPlace)};
                    std::vector<VecKeyCol> fc{key_input_from_vector(d, rf[0], KeyColumnRead::InPlace)};
                    if (shape == 2) {
                        // The second key goes in front, so wc.back() is the column under test in
                        // each of the three shapes.
                        wc.insert(wc.begin(), key_input_from_vector(o, rw[1], KeyColumnRead::InPlace));
                        fc.insert(fc.begin(), key_input_from_vector(o, rf[1], KeyColumnRead::InPlace));
                    }
                    const VecKeyCol& k = wc.back();
                    // The encoded forms are read from their lanes, not decoded.
                    const std::map<Encoding, Fm> in_place = {
                        {Encoding::Sequence, Fm::Sequence}, {Encoding::For, Fm::ForCodes},
                        {Encoding::BoolBits, Fm::BoolBits}, {Encoding::Dict, Fm::IntDict},
                        {Encoding::Delta, Fm::Delta},       {Encoding::Rle, Fm::Runs}};
                    if (auto it = in_place.find(gen.encoding); it != in_place.end()) {
                        ASSERT_EQ(k.form, it->second) << label;
                        // nums would point at decoded values; a null pointer shows that the key is
                        // read from its encoded lanes.
                        ASSERT_EQ(k.nums, nullptr) << label;
                    }
                    if (cs.width >= 0) ASSERT_EQ(k.code_width, cs.width) << label;
                    for (uint64_t i = n; i-- > 0;) {  // backwards: the in-place readers jump
                        ASSERT_EQ(vectable_key_present(k, i), b.expected.validity[i] != 0) << label << " row " << i;
                        if (b.expected.validity[i]) {
                            ASSERT_EQ(vectable_key_num(k, i), b.expected.ints[i]) << label;
                        }
                    }
                    std::vector<uint64_t> hw, hf;
                    vectable_hash_keys(wc, n, hw);
                    vectable_hash_keys(fc, n, hf);
                    ASSERT_EQ(hw, hf) << label;
                    std::vector<uint32_t> iw, iflat;
                    // The dense tables are given real hashes here where other tests pass zeros;
                    // they must take the same groups either way.
                    ASSERT_TRUE(vectable_probe_chunk(walked, wc, hw, n, iw).has_value());
                    ASSERT_TRUE(vectable_probe_chunk(flat, fc, hf, n, iflat).has_value());
                    ASSERT_EQ(iw, iflat) << label;
                    // Without the in-place setting the same column is decoded to an array. A
                    // constant key is left out, since it keeps its own form.
                    VecKeyCol flattened = key_input_from_vector(v, rw[0]);
                    if (flattened.form == VecKeyCol::Form::ConstValue) continue;
                    ASSERT_NE(flattened.nums, nullptr) << label;
                    for (uint64_t i = 0; i < n; ++i) {
                        // The value under a null lane is not promised, so only the valid lanes are
                        // compared.
                        if (b.expected.validity[i]) {
                            ASSERT_EQ(flattened.nums[i], b.expected.ints[i]) << label;
                        }
                    }
                }
                // Compared after all three chunks, so the stored hashes, validity and key values
                // of entries from each chunk are covered.
                ASSERT_EQ(walked.hashes, flat.hashes) << label;
                for (size_t s = 0; s < walked.keys.size(); ++s) {
                    ASSERT_EQ(walked.keys[s].valid, flat.keys[s].valid) << label;
                    ASSERT_EQ(walked.keys[s].values, flat.keys[s].values) << label;
                }
            }
        }
    }
}
