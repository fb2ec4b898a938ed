// Hash joins: key words and their hash, key runs and their decoding, the
// tables and kernels, the in-memory and grace routes, and a differential of
// every route against a nested-loop reference.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/join/driver.h"
#include "exec/join/keyruns.h"
#include "exec/join/semi.h"
#include "exec/spill_steps.h"
#include "pipeline/sinks/joinprobe.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool/reaper.h"
#include "runtime/host.h"
#include "spill_runs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// An Rle block of the given (value, length) runs.
CellRef rle_cell(std::vector<std::pair<int64_t, uint64_t>> runs) {
    std::vector<uint8_t> p(RLE_HEADER + RLE_RUN_BYTES * runs.size(), 0);
    store_le<uint32_t>(p.data(), uint32_t(runs.size()));
    uint64_t lanes = 0;
    for (size_t j = 0; j < runs.size(); ++j) {
        store_le<int64_t>(p.data() + RLE_HEADER + RLE_RUN_BYTES * j, runs[j].first);
        store_le<uint64_t>(p.data() + RLE_HEADER + RLE_RUN_BYTES * j + 8, runs[j].second);
        lanes += runs[j].second;
    }
    return cell_with_payload(Kind::Int, Encoding::Rle, lanes, p.data(), p.size(), NO_MASK);
}

std::vector<uint64_t> words_of(const KeyRuns& runs, uint64_t a, uint64_t b, std::vector<uint8_t>* valid = nullptr) {
    KeyDecodeScratch s;
    std::vector<uint64_t> w;
    std::vector<uint8_t> v;
    decode_key_rows(runs, a, b, s, w, v);
    if (valid) *valid = v;
    return w;
}

}  // namespace

TEST(JoinKeyHash, CheckValues) {
    EXPECT_EQ(join_key_hash(std::array<uint64_t, 1>{0}), 0u);
    EXPECT_EQ(join_key_hash(std::array<uint64_t, 1>{1}), 0x24d1b9a2f7e7e9d6ull);
    EXPECT_EQ(join_key_hash(std::array<uint64_t, 2>{1, 2}), 0xf6ea5d2b85648870ull);
    EXPECT_EQ(join_key_hash(std::array<u128, 1>{(u128(3) << 64) | 5}), 0xde40e151cd375185ull);
    EXPECT_EQ(join_key_hash(KeyTupleKn<uint64_t>{1, 2, 3, 4, 5}), 0xc1abdddcfca46ac9ull);
    EXPECT_EQ(join_key_hash(uint64_t(1)), 0x24d1b9a2f7e7e9d6ull);
}

TEST(JoinKeyRuns, WorkedExamples) {
    // A Sequence of 5,000 lanes: three leaves, decoded and bounded.
    CellRef seq = int_sequence_vector(10, -3, 5000);
    auto runs = collect_key_runs(seq.get());
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->leaves.size(), 3u);
    EXPECT_EQ(runs->leaves[2].lanes, 904u);
    std::vector<uint8_t> v;
    EXPECT_EQ(words_of(*runs, 0, 4, &v), (std::vector<uint64_t>{10, 7, 4, 1}));
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(key_range_from_blocks(*runs), (std::pair<int64_t, int64_t>{-14987, 10}));
    // A range ending inside a leaf, and one covering none.
    EXPECT_EQ(words_of(*runs, 2047, 2049), (std::vector<uint64_t>{uint64_t(10 - 3 * 2047), uint64_t(10 - 3 * 2048)}));
    EXPECT_TRUE(words_of(*runs, 6000, 7000).empty());

    // Delta and Rle blocks.
    std::vector<uint32_t> deltas = {0, 1, 3};
    CellRef delta = delta_cell_from_u32(Kind::Int, 5, 2, deltas);
    auto dr = collect_key_runs(delta.get());
    ASSERT_TRUE(dr);
    EXPECT_EQ(words_of(*dr, 0, 4), (std::vector<uint64_t>{5, 7, 10, 15}));
    CellRef rle = rle_cell({{7, 3}, {-1, 2}});
    auto rr = collect_key_runs(rle.get());
    ASSERT_TRUE(rr);
    EXPECT_EQ(words_of(*rr, 0, 5),
              (std::vector<uint64_t>{7, 7, 7, uint64_t(-1), uint64_t(-1)}));

    // Strings: packed symbols have runs, views do not; constants of 8 and 9 bytes.
    std::vector<std::string_view> s1 = {"ab", "cd"};
    CellRef mixed = dir(Kind::Str, {try_sym8_block(s1, NO_MASK), views_block(s1, NO_MASK)});
    EXPECT_FALSE(collect_key_runs(mixed.get()));
    EXPECT_TRUE(collect_key_runs(strs({"12345678", "12345678"}).get()));
    EXPECT_FALSE(collect_key_runs(strs({"123456789", "123456789"}).get()));
    auto ab = collect_key_runs(try_sym8_block(s1, NO_MASK).get());
    ASSERT_TRUE(ab);
    EXPECT_EQ(words_of(*ab, 0, 1), (std::vector<uint64_t>{0x6162000000000000ull}));

    // Null leaves give validity 0 and no range; a block without zone map no range.
    CellRef nulls = null_block(Kind::Int, 3);
    auto nr = collect_key_runs(nulls.get());
    ASSERT_TRUE(nr);
    words_of(*nr, 0, 3, &v);
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_FALSE(key_range_from_blocks(*nr));
}

TEST(JoinKeyRuns, DeltaWalker) {
    auto walk = [](int64_t first, int64_t d, std::vector<uint32_t> codes) {
        CellRef c = delta_cell_from_u32(Kind::Int, first, d, codes);
        KeyDecodeScratch s;
        decode_key_runs(s, Kind::Int, cell_leaf(c), c->lanes);
        return s.words;
    };
    EXPECT_EQ(walk(10, -3, {0, 1, 0}), (std::vector<uint64_t>{10, 7, 5, 2}));
    EXPECT_EQ(walk(INT64_MAX, 1, {0}), (std::vector<uint64_t>{uint64_t(INT64_MAX), uint64_t(1) << 63}));
    // 34 lanes: chunks of 32 and 1 codes continue one running value.
    std::vector<uint32_t> codes(33, 1);
    std::vector<uint64_t> w = walk(0, 0, codes);
    ASSERT_EQ(w.size(), 34u);
    for (uint64_t i = 0; i < 34; ++i) EXPECT_EQ(w[i], i);
}

TEST(JoinKeyRuns, RleRunsMustCoverTheLanes) {
    CellRef rle = rle_cell({{7, 3}, {-1, 2}});
    // A stored run length past the lanes stops instead of sizing a buffer.
    CellRef forged = cell_with_payload(Kind::Int, Encoding::Rle, 5, rle->payload, rle->payload_len, NO_MASK);
    store_le<uint64_t>(forged.mut()->payload + RLE_HEADER + 8, uint64_t(1) << 60);
    KeyDecodeScratch s;
    EXPECT_NE(stop_text([&] { decode_key_runs(s, Kind::Int, cell_leaf(forged), 5); }), "");
    store_le<uint64_t>(forged.mut()->payload + RLE_HEADER + 8, 1);
    EXPECT_NE(stop_text([&] { decode_key_runs(s, Kind::Int, cell_leaf(forged), 5); }), "");
}

TEST(JoinTables, PartTableCapacityAndChains) {
    for (auto [n, cap] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 16}, {8, 16}, {9, 32}, {16, 32}, {17, 64}, {1000, 2048}})
        EXPECT_EQ(part_table_capacity(n), cap) << n;
    std::vector<uint64_t> col(13, 42);
    std::vector<uint8_t> valid(13, 1);
    KeyView<uint64_t> view{&col, 1, valid};
    auto t = part_table_build_u64_k1(view, {5, 9, 12});
    const uint64_t h = join_key_hash(std::array<uint64_t, 1>{42});
    uint32_t e = t.find({42}, h);
    std::vector<uint32_t> rows;
    for (; e != CHAIN_END; e = t.prev[e]) rows.push_back(t.rows[e]);
    EXPECT_EQ(rows, (std::vector<uint32_t>{12, 9, 5}));
    EXPECT_EQ(t.prev[0], CHAIN_END);
    EXPECT_EQ(t.find({43}, join_key_hash(std::array<uint64_t, 1>{43})), CHAIN_END);
}

TEST(JoinTables, DenseKeyTable) {
    std::vector<uint64_t> keys = {10, 12, 10};
    std::vector<uint8_t> valid = {1, 1, 1};
    auto t = dense_key_table(keys, valid);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->min, 10u);
    EXPECT_EQ(t->heads, (RawVector<uint32_t>{2, CHAIN_END, 1}));
    EXPECT_EQ(t->next, (RawVector<uint32_t>{CHAIN_END, CHAIN_END, 0}));
    EXPECT_FALSE(t->distinct);
    std::vector<uint64_t> probe = {10, 11, 13};
    std::vector<uint8_t> pv = {1, 1, 1};
    JoinIndices j = dense_probe_chunk(DenseProbeCtx{pv, &probe, &*t, 1}, 0, 3);
    EXPECT_EQ(j.probe, (std::vector<uint64_t>{0, 0, 1, 2}));
    EXPECT_EQ(j.build[0].row, 2u);
    EXPECT_EQ(j.build[1].row, 0u);
    EXPECT_FALSE(j.build[2].present);
    // Ranges: 1,599 over 100 rows is dense, 1,600 is not; -1 and 1 as words are not.
    std::vector<uint64_t> wide(100, 0);
    std::vector<uint8_t> all(100, 1);
    wide[1] = 1599;
    EXPECT_TRUE(dense_key_table(wide, all));
    wide[1] = 1600;
    EXPECT_FALSE(dense_key_table(wide, all));
    std::vector<uint64_t> signs = {uint64_t(-1), 1};
    EXPECT_FALSE(dense_key_table(signs, std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(join_fill_u32(0).size(), 0u);
}

// A table of n heads from min over `rows` rows, every chain empty.
DenseKeyTable empty_dense(int64_t min, uint64_t n, uint64_t rows) {
    DenseKeyTable t;
    t.min = uint64_t(min);
    t.heads.assign(n, CHAIN_END);
    t.next.assign(rows, CHAIN_END);
    return t;
}

// The pooled insert equals the serial one: sorted blocks (three lanes whose
// ranges end with 5, 5 and 9) and unsorted blocks with nulls and negative
// keys (a range of blocks per lane, lane counts 1 to 5). A block breaking its
// zone map, a key outside the heads, or a key with two rows of unsorted
// blocks declines with the chains reset; `distinct` tells whether some key
// has two rows.
TEST(JoinTables, PooledDenseInsert) {
    auto sorted_block = [](std::vector<int64_t> v) {
        CellRef c = plain_int_block(v, NO_MASK);
        Cell* m = c.mut();
        m->attrs |= attrs::SORTED | attrs::HAS_ZONEMAP;
        m->min = uint64_t(v.front()), m->max = uint64_t(v.back());
        return c;
    };
    CellRef col = dir(Kind::Int, {sorted_block({1, 3, 5}), sorted_block({5, 5, 5}), sorted_block({5, 7, 9})});
    auto runs = collect_key_runs(col.get());
    ASSERT_TRUE(runs);
    DenseKeyTable st = empty_dense(1, 9, 9), pt = empty_dense(1, 9, 9);
    ASSERT_TRUE(join_dense_insert_serial(*runs, st));
    ASSERT_TRUE(join_dense_insert_lanes(*runs, pt, 3));
    EXPECT_EQ(pt.heads, st.heads);
    EXPECT_EQ(pt.next, st.next);
    EXPECT_FALSE(st.distinct);
    EXPECT_FALSE(pt.distinct);
    EXPECT_FALSE(join_dense_insert_pooled(*runs, pt));  // under 2^21 rows
    // A block whose values leave its zone map: the pooled insert declines.
    CellRef bad = sorted_block({5, 7, 9});
    bad.mut()->max = 8;
    CellRef col2 = dir(Kind::Int, {sorted_block({1, 3, 5}), sorted_block({5, 5, 5}), bad});
    auto runs2 = collect_key_runs(col2.get());
    DenseKeyTable bt = empty_dense(1, 9, 9);
    EXPECT_FALSE(join_dense_insert_lanes(*runs2, bt, 3));
    EXPECT_EQ(bt.heads, RawVector<uint32_t>(9, CHAIN_END));
    ASSERT_TRUE(join_dense_insert_serial(*runs2, bt));
    EXPECT_EQ(bt.heads, st.heads);
    EXPECT_EQ(bt.next, st.next);
    // A key outside the heads declines the serial insert as well.
    DenseKeyTable small = empty_dense(1, 8, 9);
    EXPECT_FALSE(join_dense_insert_serial(*runs, small));
    EXPECT_EQ(small.heads, RawVector<uint32_t>(8, CHAIN_END));

    // Unsorted blocks over keys -4..6, -4 twice.
    CellRef unsorted = dir(Kind::Int, {ints({6, -4, std::nullopt, 0, 2}), ints({-1, 3, 0}), ints({5, std::nullopt, -4})});
    auto uruns = collect_key_runs(unsorted.get());
    ASSERT_TRUE(uruns);
    DenseKeyTable us = empty_dense(-4, 11, 11);
    ASSERT_TRUE(join_dense_insert_serial(*uruns, us));
    EXPECT_FALSE(us.distinct);
    EXPECT_EQ(us.heads[0], 10u);
    EXPECT_EQ(us.next[10], 1u);
    CellRef once = dir(Kind::Int, {ints({6, -4, std::nullopt, 0, 2}), ints({-1, 3, 1}), ints({std::nullopt, 5})});
    auto oruns = collect_key_runs(once.get());
    DenseKeyTable os = empty_dense(-4, 11, 10);
    ASSERT_TRUE(join_dense_insert_serial(*oruns, os));
    EXPECT_TRUE(os.distinct);
    for (uint64_t lanes = 1; lanes <= 5; ++lanes) {
        SCOPED_TRACE(lanes);
        DenseKeyTable ut = empty_dense(-4, 11, 11);
        EXPECT_FALSE(join_dense_insert_lanes(*uruns, ut, lanes));
        EXPECT_EQ(ut.heads, RawVector<uint32_t>(11, CHAIN_END));
        EXPECT_EQ(ut.next, RawVector<uint32_t>(11, CHAIN_END));
        DenseKeyTable ot = empty_dense(-4, 11, 10);
        ASSERT_TRUE(join_dense_insert_lanes(*oruns, ot, lanes));
        EXPECT_EQ(ot.heads, os.heads);
        EXPECT_EQ(ot.next, os.next);
        EXPECT_TRUE(ot.distinct);
        // Heads one short of the key 6: declined, chains reset.
        DenseKeyTable st2 = empty_dense(-4, 10, 10);
        EXPECT_FALSE(join_dense_insert_lanes(*oruns, st2, lanes));
        EXPECT_EQ(st2.heads, RawVector<uint32_t>(10, CHAIN_END));
    }
}

TEST(JoinTables, BloomWords) {
    EXPECT_EQ(join_bloom_words(0), 8u);
    EXPECT_EQ(join_bloom_words(51), 8u);
    EXPECT_EQ(join_bloom_words(52), 16u);
    EXPECT_EQ(join_bloom_words(uint64_t(1) << 21), 524288u);
    std::vector<std::vector<RunsPartEntry<1>>> lists(64);
    for (uint32_t i = 0; i < 1000; ++i) {
        const uint64_t w = i * 7919;
        lists[join_partition_of(join_key_hash(w))].push_back({i, {w}});
    }
    JoinBloom b = join_build_bloom(lists, 1000, 1);
    for (uint32_t i = 0; i < 1000; ++i) EXPECT_TRUE(join_bloom_test(b, join_key_hash(uint64_t(i * 7919))));
    JoinBloom empty = join_build_bloom(std::vector<std::vector<RunsPartEntry<1>>>(64), 0, 1);
    EXPECT_FALSE(join_bloom_test(empty, join_key_hash(uint64_t(1))));
}

TEST(JoinKernels, SerialOrderProgressAndCancel) {
    std::vector<uint64_t> build(13, 100);
    build[3] = build[7] = build[12] = 5;  // build rows 12, 7, 3 hold the key 5
    std::vector<uint8_t> bv(build.size(), 1);
    std::vector<uint64_t> probe(5000, 6);
    probe[0] = 5;
    probe[4999] = 5;
    std::vector<uint8_t> pv(probe.size(), 1);
    pv[1] = 0;
    QueryCtx ctx;
    JoinMemory mem;
    auto r = join_serial_u64_k1(&probe, 1, &build, 1, pv, bv, 1, ctx, mem);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 5000u + 4);
    EXPECT_EQ(r->build[0].row, 3u);
    EXPECT_EQ(r->build[1].row, 7u);
    EXPECT_EQ(r->build[2].row, 12u);
    EXPECT_FALSE(r->build[3].present);
    EXPECT_EQ(ctx.rows_out.load(), r->size());
    auto inner = join_serial_u64_k1(&probe, 1, &build, 1, pv, bv, 0, ctx, mem);
    EXPECT_EQ(inner->size(), 6u);
    QueryCtx cancelled;
    cancelled.cancel();
    EXPECT_EQ(join_serial_u64_k1(&probe, 1, &build, 1, pv, bv, 0, cancelled, mem).error(), EngineError::cancelled());
    // Pairs past the memory limit are the Memory error.
    JoinMemory tight(100);
    EXPECT_EQ(join_serial_u64_k1(&probe, 1, &build, 1, pv, bv, 1, ctx, tight).error(), EngineError::memory());
}

// Chunk and pairs probes of every key shape return identical arrays, and a
// range of 513 rows equals 512 + 1.
TEST(JoinKernels, ChunkAndPairsTwins) {
    std::mt19937_64 rng(7);
    auto run = [&]<class W, int K>(size_t ncols) {
        const uint64_t nb = 300, np = 700;
        std::vector<std::vector<W>> b(ncols), p(ncols);
        for (size_t j = 0; j < ncols; ++j) {
            for (uint64_t i = 0; i < nb; ++i) b[j].push_back(W(rng() % 3));
            for (uint64_t i = 0; i < np; ++i) p[j].push_back(W(rng() % 4));
        }
        std::vector<uint8_t> bv(nb, 1), pv(np, 1);
        for (uint64_t i = 0; i < np; i += 9) pv[i] = 0;
        auto tables = build_part_tables<W, K>(KeyView<W>{b.data(), ncols, bv});
        for (uint8_t kind : {uint8_t(0), uint8_t(1)}) {
            ChunkProbeCtx<W, K> c{tables, p.data(), ncols, pv, kind};
            PairsProbeCtx<W, K> q{tables, p.data(), ncols, pv, &kind};
            JoinIndices a = part_probe_chunk(c, 0, 513), bb = part_probe_pairs(q, 0, 513);
            JoinIndices x = part_probe_chunk(c, 0, 512), y = part_probe_chunk(c, 512, 513);
            EXPECT_EQ(a.probe, bb.probe);
            x.probe.insert(x.probe.end(), y.probe.begin(), y.probe.end());
            x.build.insert(x.build.end(), y.build.begin(), y.build.end());
            EXPECT_EQ(a.probe, x.probe);
            ASSERT_EQ(a.build.size(), x.build.size());
            for (size_t i = 0; i < a.build.size(); ++i) {
                EXPECT_EQ(a.build[i].present, bb.build[i].present);
                EXPECT_EQ(a.build[i].row, bb.build[i].row);
                EXPECT_EQ(a.build[i].row, x.build[i].row);
            }
            // Same pairs as the serial kernel, as multisets per probe row.
            QueryCtx ctx;
            JoinMemory mem;
            JoinIndices s = *join_serial<W, K>(p.data(), ncols, b.data(), ncols, pv, bv, kind, ctx, mem);
            JoinIndices all = part_probe_chunk(c, 0, np);
            auto key = [](const JoinIndices& j) {
                std::multiset<std::pair<uint64_t, int64_t>> m;
                for (size_t i = 0; i < j.size(); ++i)
                    m.insert({j.probe[i], j.build[i].present ? int64_t(j.build[i].row) : -1});
                return m;
            };
            EXPECT_EQ(key(s), key(all));
        }
    };
    run.template operator()<uint64_t, 1>(1);
    run.template operator()<uint64_t, 2>(2);
    run.template operator()<uint64_t, 4>(4);
    run.template operator()<uint64_t, 0>(6);
    run.template operator()<u128, 1>(1);
    run.template operator()<u128, 3>(3);
    run.template operator()<u128, 0>(5);
}

// ---- the join entry ----

namespace {

struct Frame {
    std::vector<CellRef> cols;
    std::vector<std::string> names;
    JoinSide side() const { return JoinSide{cols, names}; }
};

Frame frame(std::vector<std::pair<std::string, CellRef>> c) {
    Frame f;
    for (auto& [n, col] : c) f.names.push_back(n), f.cols.push_back(col);
    return f;
}

}  // namespace

TEST(HashJoin, KindsAndErrors) {
    Frame l = frame({{"k", ints({1, 2, 2, std::nullopt, 3})}, {"a", strs({"x", "y", "z", "w", "v"})}});
    Frame r = frame({{"k", ints({2, 2, 3, std::nullopt})}, {"b", ints({10, 20, 30, 40})}});
    std::vector<NamePair> on = {{"k", "k"}};
    QueryCtx ctx;
    auto inner = hash_join(l.side(), r.side(), on, JoinKind::Inner, std::nullopt, ctx);
    ASSERT_TRUE(inner) << inner.error().display();
    EXPECT_EQ(inner->names, (std::vector<std::string>{"k", "a", "b"}));
    EXPECT_EQ(int_lanes(inner->columns[2]), (std::vector<OI>{10, 20, 10, 20, 30}));
    auto left = hash_join(l.side(), r.side(), on, JoinKind::Left, std::nullopt, ctx);
    EXPECT_EQ(int_lanes(left->columns[2]), (std::vector<OI>{std::nullopt, 10, 20, 10, 20, std::nullopt, 30}));
    auto semi = hash_join(l.side(), r.side(), on, JoinKind::Semi, std::nullopt, ctx);
    EXPECT_EQ(int_lanes(semi->columns[0]), (std::vector<OI>{2, 2, 3}));
    auto anti = hash_join(l.side(), r.side(), on, JoinKind::Anti, std::nullopt, ctx);
    EXPECT_EQ(int_lanes(anti->columns[0]), (std::vector<OI>{1, std::nullopt}));
    // A row limit of 0 keeps the schema.
    for (JoinKind k : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
        auto z = hash_join(l.side(), r.side(), on, k, 0, ctx);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->columns[0]->lanes, 0u);
    }
    // Key-less joins, a missing key and a key pair of two kinds: type mismatch.
    Frame rs = frame({{"k", strs({"ab"})}});
    EXPECT_EQ(hash_join(l.side(), rs.side(), on, JoinKind::Inner, std::nullopt, ctx).error(), EngineError::type());
    EXPECT_EQ(hash_join(l.side(), r.side(), {}, JoinKind::Inner, std::nullopt, ctx).error(), EngineError::type());
    std::vector<NamePair> missing = {{"k", "nope"}};
    EXPECT_EQ(hash_join(l.side(), r.side(), missing, JoinKind::Semi, std::nullopt, ctx).error(), EngineError::type());
}

TEST(HashJoin, GraceRoute) {
    Frame l = frame({{"k", ints({1, 2, 2, std::nullopt, 3, 9})}, {"a", ints({0, 1, 2, 3, 4, 5})}});
    Frame r = frame({{"k", ints({2, 2, 3, std::nullopt})}, {"b", ints({10, 20, 30, 40})}});
    std::vector<NamePair> on = {{"k", "k"}};
    const uint64_t estimate = join_memory_estimate(6, 4, 1);
    EXPECT_EQ(estimate, 16 * 6 + 48 * 4 + 24 * 10);
    auto run = [&](uint64_t budget, JoinKind kind) {
        QueryCtx ctx;
        ctx.memory_budget = budget;
        return hash_join(l.side(), r.side(), on, kind, std::nullopt, ctx);
    };
    {
        // An estimate equal to the budget stays in memory; one byte less
        // spills, which fails here in an unwritable spill base.
        HostResources& host = host_resources();
        {
            auto guard = host.spill_dir_lock.lock();
            host.spill_dir = std::string("/nonexistent-dravik-spill-base");
        }
        EXPECT_TRUE(run(estimate, JoinKind::Inner));
        auto spilled = run(estimate - 1, JoinKind::Inner);
        {
            auto guard = host.spill_dir_lock.lock();
            host.spill_dir.reset();
        }
        ASSERT_FALSE(spilled);
        EXPECT_EQ(spilled.error().variant(), EngineError::Variant::Io);
    }
    const auto before = spill_dirs_of_join();
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
        auto mem = run(estimate, kind);
        auto grace = run(1, kind);
        ASSERT_TRUE(mem && grace) << grace.error().display();
        EXPECT_EQ(mem->names, grace->names);
        std::multiset<std::vector<OI>> a, b;
        for (uint64_t i = 0; i < mem->columns[0]->lanes; ++i) {
            std::vector<OI> row;
            for (auto& c : mem->columns) row.push_back(int_lanes(c)[i]);
            a.insert(row);
        }
        for (uint64_t i = 0; i < grace->columns[0]->lanes; ++i) {
            std::vector<OI> row;
            for (auto& c : grace->columns) row.push_back(int_lanes(c)[i]);
            b.insert(row);
        }
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(spill_dirs_of_join(), before);
    // An empty left side: the full schema, zero rows.
    Frame e = frame({{"k", ints({})}, {"a", ints({})}});
    QueryCtx ctx;
    ctx.memory_budget = 1;
    auto empty = hash_join(e.side(), r.side(), on, JoinKind::Left, std::nullopt, ctx);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->names, (std::vector<std::string>{"k", "a", "b"}));
    EXPECT_EQ(empty->columns[2]->lanes, 0u);
    // No right rows at all: Left keeps its rows with null right columns, Anti keeps every row.
    Frame re = frame({{"k", ints({})}, {"b", ints({})}});
    auto lk = hash_join(l.side(), re.side(), on, JoinKind::Left, std::nullopt, ctx);
    EXPECT_EQ(int_lanes(lk->columns[2]), std::vector<OI>(6, std::nullopt));
    auto an = hash_join(l.side(), re.side(), on, JoinKind::Anti, std::nullopt, ctx);
    EXPECT_EQ(an->columns[0]->lanes, 6u);
    // Cancelled: no directory stays behind.
    QueryCtx cancelled;
    cancelled.memory_budget = 1;
    cancelled.cancel();
    EXPECT_EQ(hash_join(l.side(), r.side(), on, JoinKind::Inner, std::nullopt, cancelled).error(),
              EngineError::cancelled());
    EXPECT_EQ(spill_dirs_of_join(), before);
}

TEST(HashJoin, GraceRunsAndErrors) {
    // 4,096 rows of one key: one write; one more row adds a one-row append.
    for (uint64_t n : {uint64_t(4096), uint64_t(4097)}) {
        CellRef k = int_constant_vector(7, n);
        MemoryRuns store;
        QueryCtx ctx;
        std::vector<uint64_t> keys = {0};
        auto runs = spill_join_side(std::span<const CellRef>(&k, 1), keys, "/nowhere", 0, ctx, store.io());
        ASSERT_TRUE(runs);
        EXPECT_EQ(store.writes, 1u);
        EXPECT_EQ(store.appends, n == 4096 ? 0u : 1u);
        uint64_t written = 0;
        for (auto& p : *runs) written += p.has_value();
        EXPECT_EQ(written, 1u);
    }
    // A run without "idx".
    MemoryRuns store;
    std::vector<std::string> names = {"other"};
    store.tables["/r"] = ok(table_from_columns(names, {ints({1})}));
    EXPECT_EQ(read_join_spill("/r", store.io()).error().display(), "format error: join spill missing idx");
    // An injected write error ends the join and removes the directory.
    const auto before = spill_dirs_of_join();
    SpillRunIo failing = store.io();
    failing.write = [](const std::string&, const CellRef&) -> Result<void> { return fail(EngineError::io_msg("x")); };
    Frame l = frame({{"k", ints({1, 2, 3})}});
    std::vector<NamePair> on = {{"k", "k"}};
    QueryCtx ctx;
    JoinMemory mem;
    auto r = grace_join(l.side(), l.side(), on, JoinKind::Inner, ctx, mem, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), EngineError::Variant::Io);
    EXPECT_EQ(spill_dirs_of_join(), before);
}

// A run read back with a row repeated, a negative row or a row past its side
// ends the join with a format error, whichever side's run it is.
TEST(HashJoin, GraceRunRowsOutOfOrderOrRangeAreAFormatError) {
    std::vector<OI> keys;
    for (int64_t i = 0; i < 200; ++i) keys.push_back(i % 50);
    Frame l = frame({{"k", ints(keys)}});
    const std::vector<NamePair> on = {{"k", "k"}};
    using Mangle = void (*)(std::vector<int64_t>&, int64_t side_rows);
    const std::pair<const char*, Mangle> cases[] = {
        {"repeated", [](std::vector<int64_t>& r, int64_t) { r.insert(r.begin(), r[0]); }},
        {"negative", [](std::vector<int64_t>& r, int64_t) { r[0] = -1; }},
        {"past the side", [](std::vector<int64_t>& r, int64_t n) { r.push_back(n); }},
    };
    for (const auto& [name, mangle] : cases) {
        for (bool right_run : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (right_run ? " right" : " left"));
            MemoryRuns store;
            SpillRunIo io = store.io();
            const auto read = io.read;
            io.read = [&, read](const std::string& path) -> Result<CellRef> {
                CellRef t = DV_TRY(read(path));
                // Runs 32 and up hold the right side's partitions.
                const bool right = std::stoi(path.substr(path.rfind("run-") + 4)) >= int(GRACE_PARTITIONS);
                if (right != right_run) return t;
                std::vector<int64_t> rows = vector_into_int(table_column(t.get(), "idx")).values;
                mangle(rows, 200);
                std::vector<OI> col(rows.begin(), rows.end());
                const std::vector<std::string> names = {"idx"};
                return table_from_columns(names, {ints(col)}).value();
            };
            QueryCtx ctx;
            JoinMemory mem;
            auto r = grace_join(l.side(), l.side(), on, JoinKind::Inner, ctx, mem, io);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "format error: join spill row out of range");
        }
    }
}

// A side of several hashing segments: every row lands once, in the partition
// its key hash names, row numbers ascending within a run; the same runs with
// the runs in memory at one worker and on disk at eight.
TEST(HashJoin, GraceSpillRoutesEveryRowOfSeveralSegments) {
    const uint64_t n = 2100000 + 777;
    IntBuilder b = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) {
        if (i % 1001 == 5) int_builder_push_null(b);
        else int_builder_push(b, int64_t((i * 2654435761u) % 1000003));
    }
    const CellRef k = int_builder_finish(std::move(b));
    std::vector<uint64_t> hashes;
    spill_row_hashes(std::span<const CellRef>(&k, 1), n, false, hashes);
    std::vector<std::vector<int64_t>> want(GRACE_PARTITIONS);
    for (uint64_t i = 0; i < n; ++i) want[hashes[i] & (GRACE_PARTITIONS - 1)].push_back(int64_t(i));
    const std::vector<uint64_t> keys = {0};
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        set_workers(workers);
        SpillDir dir = SpillDir::create("join").value();
        MemoryRuns store;
        const SpillRunIo in_memory = store.io();
        // Only the native store itself is written from several lanes.
        const SpillRunIo& io = workers == 1 ? in_memory : native_spill_io();
        QueryCtx ctx;
        auto runs = spill_join_side(std::span<const CellRef>(&k, 1), keys, dir.path(), 32, ctx, io);
        ASSERT_TRUE(runs);
        for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) {
            ASSERT_EQ((*runs)[p].has_value(), !want[p].empty());
            if (!(*runs)[p]) continue;
            EXPECT_EQ(*(*runs)[p], spill_run_path(dir.path(), 32 + p));
            EXPECT_EQ(read_join_spill(*(*runs)[p], io).value(), want[p]) << workers << " " << p;
        }
    }
    set_workers(0);
}

// Every key shape lands each row in the partition of its SipHash over the key
// values: word keys (Int-laned, Float with -0.0, NaN and nulls, two keys,
// a block with and one without nulls) and the byte-message keys (Str, Bool).
TEST(HashJoin, GracePartitionsFollowTheKeyHashForEveryKeyKind) {
    const uint64_t n = 5000;
    std::vector<OI> a, a_full, d;
    std::vector<OF> f;
    std::vector<OS> t;
    std::vector<std::optional<bool>> b;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint64_t i = 0; i < n; ++i) {
        const bool null = i % 97 == 3 && i > 2048;  // the first block has none
        a.push_back(null ? OI() : OI(int64_t(i * 7919 % 1009) - 500));
        a_full.push_back(int64_t(i * 2654435761u));
        d.push_back(i % 13 == 1 ? OI() : OI(int64_t(i % 400)));
        const double fv[] = {0.0, -0.0, nan, 1.5, -2.25e300};
        f.push_back(null ? OF() : OF(fv[i % 5] + (i % 5 == 3 ? double(i) : 0.0)));
        t.push_back(i % 31 == 0 ? OS() : OS("k" + std::to_string(i % 211)));
        b.push_back(i % 7 == 0 ? std::optional<bool>() : std::optional<bool>(i % 3 == 0));
    }
    const std::vector<std::vector<CellRef>> cases = {
        {ints(a_full)},
        {ints(a)},
        {ints(d, Kind::Date)},
        {floats(f)},
        {ints(a), floats(f), ints(d, Kind::Timestamp)},
        {strs(t)},
        {ints(a), strs(t)},
        {bools(b), ints(a)},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const std::vector<CellRef>& cols = cases[c];
        std::vector<uint64_t> keys;
        for (uint64_t j = 0; j < cols.size(); ++j) keys.push_back(j);
        std::vector<uint64_t> hashes;
        spill_row_hashes(cols, n, false, hashes);
        std::vector<std::vector<int64_t>> want(GRACE_PARTITIONS);
        for (uint64_t i = 0; i < n; ++i) want[hashes[i] & (GRACE_PARTITIONS - 1)].push_back(int64_t(i));
        MemoryRuns store;
        QueryCtx ctx;
        auto runs = spill_join_side(cols, keys, "/nowhere", 0, ctx, store.io());
        ASSERT_TRUE(runs) << c;
        for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) {
            ASSERT_EQ((*runs)[p].has_value(), !want[p].empty()) << c << " " << p;
            if ((*runs)[p]) EXPECT_EQ(read_join_spill(*(*runs)[p], store.io()).value(), want[p]) << c << " " << p;
        }
    }
}

// A cancel that arrives while the left side's runs are written, or while the
// first partition is read back for its join, ends the grace join with
// Cancelled at the next check, and its directory goes; with the runs on disk
// and in memory, at one and at eight workers.
TEST(HashJoin, GraceCancelDuringPartitioningAndPartitionJoins) {
    std::vector<OI> lk, rk;
    for (int64_t i = 0; i < 20000; ++i) lk.push_back(i % 53 ? OI((i * 7919) % 5003) : OI()), rk.push_back(i % 4001);
    Frame l = frame({{"k", ints(lk)}});
    Frame r = frame({{"k", ints(rk)}});
    std::vector<NamePair> on = {{"k", "k"}};
    const auto before = spill_dirs_of_join();
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        set_workers(workers);
        for (bool disk : {false, true}) {
            for (bool at_read : {false, true}) {
                MemoryRuns store{disk};
                SpillRunIo io = store.io();
                QueryCtx ctx;
                uint64_t reads = 0, writes = 0;
                const SpillRunIo inner = io;
                if (at_read) {
                    io.read = [&](const std::string& p) -> Result<CellRef> {
                        ++reads;
                        ctx.cancel();
                        return inner.read(p);
                    };
                } else {
                    io.write = [&](const std::string& p, const CellRef& t) -> Result<void> {
                        ++writes;
                        ctx.cancel();
                        return inner.write(p, t);
                    };
                }
                JoinMemory mem;
                auto out = grace_join(l.side(), r.side(), on, JoinKind::Left, ctx, mem, io);
                ASSERT_FALSE(out) << workers << disk << at_read;
                EXPECT_EQ(out.error(), EngineError::cancelled());
                // Writing stops within the side being partitioned; one partition at most is read,
                // and joined one after another the partition stops between its two reads.
                const bool serial = workers == 1 || !disk;
                if (at_read) EXPECT_LE(reads, serial ? 1u : 2u);
                else EXPECT_LE(writes, GRACE_PARTITIONS);
                EXPECT_EQ(spill_dirs_of_join(), before);
            }
        }
    }
    set_workers(0);
}

// A cancel at the first step of each phase of the grace join (hashing a
// block, writing a run, joining a partition, concatenating an output column)
// ends it with Cancelled before any further step starts on this thread
// (steps of other lanes already past their check may run), and its directory
// goes; runs on disk, at one and at eight workers.
TEST(HashJoin, GraceCancelAtTheFirstStepOfEachPhase) {
    std::vector<OI> lk, rk;
    for (int64_t i = 0; i < 20000; ++i) lk.push_back(i % 53 ? OI((i * 7919) % 5003) : OI()), rk.push_back(i % 4001);
    Frame l = frame({{"k", ints(lk)}, {"a", ints(lk)}});
    Frame r = frame({{"k", ints(rk)}});
    std::vector<NamePair> on = {{"k", "k"}};
    const auto before = spill_dirs_of_join();
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        set_workers(workers);
        for (SpillStep phase :
             {SpillStep::Partition, SpillStep::WriteRun, SpillStep::JoinPartition, SpillStep::Output}) {
            QueryCtx ctx;
            std::mutex lock;
            bool fired = false;
            uint64_t after = 0;
            spill_step_hook = [&](SpillStep s) {
                std::lock_guard g(lock);
                if (fired) ++after;
                else if (s == phase) fired = true, ctx.cancel();
            };
            JoinMemory mem;
            auto out = grace_join(l.side(), r.side(), on, JoinKind::Left, ctx, mem, native_spill_io());
            spill_step_hook = nullptr;
            ASSERT_TRUE(fired) << workers << " " << int(phase);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), EngineError::cancelled());
            EXPECT_LT(after, workers) << int(phase);
            EXPECT_EQ(spill_dirs_of_join(), before);
        }
    }
    set_workers(0);
}

// Cancels the query at its second probe step and counts the probe steps
// taken after that one; the hook is cleared when this goes.
struct CancelAtSecondProbe {
    std::mutex lock;
    uint64_t probes = 0, after = 0;
    explicit CancelAtSecondProbe(QueryCtx& ctx) {
        spill_step_hook = [this, &ctx](SpillStep s) {
            if (s != SpillStep::Probe) return;
            std::lock_guard g(lock);
            if (++probes == 2) ctx.cancel();
            else if (probes > 2) ++after;
        };
    }
    ~CancelAtSecondProbe() { spill_step_hook = nullptr; }
    CancelAtSecondProbe(const CancelAtSecondProbe&) = delete;
    CancelAtSecondProbe& operator=(const CancelAtSecondProbe&) = delete;
};

// A cancel between two probe chunks of a partition's join ends the grace
// join with Cancelled before any of its threads probes another chunk: the
// keys fill one partition (at one worker) or two (side by side at eight, the
// last two partitions each on its share of the workers, four and eight
// threads, any other of which may be inside one chunk), each many chunks
// long; the directory goes.
TEST(HashJoin, GraceCancelInsideAPartitionsProbe) {
    // Unique right keys from the partitions wanted; every left row matches one.
    auto keys_in = [](uint64_t parts, uint64_t n) {
        std::vector<OI> out;
        for (int64_t v = 0; out.size() < n; ++v) {
            CellRef c = ints({OI(v)});
            std::vector<uint64_t> h;
            spill_row_hashes(std::span<const CellRef>(&c, 1), 1, false, h);
            if ((h[0] & (GRACE_PARTITIONS - 1)) < parts) out.push_back(v);
        }
        return out;
    };
    const auto before = spill_dirs_of_join();
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        const uint64_t parts = workers == 1 ? 1 : 2;
        const std::vector<OI> rk = keys_in(parts, 20000);
        std::vector<OI> lk;
        for (uint64_t i = 0; i < parts * 6 * PROBE_CHUNK_ROWS; ++i) lk.push_back(rk[i * 7919 % rk.size()]);
        Frame l = frame({{"k", ints(lk)}});
        Frame r = frame({{"k", ints(rk)}, {"b", ints(rk)}});
        std::vector<NamePair> on = {{"k", "k"}};
        set_workers(workers);
        QueryCtx ctx;
        CancelAtSecondProbe hook(ctx);
        JoinMemory mem;
        auto out = grace_join(l.side(), r.side(), on, JoinKind::Left, ctx, mem, native_spill_io());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), EngineError::cancelled());
        EXPECT_GE(hook.probes, 2u);
        EXPECT_LE(hook.after, workers == 1 ? 0u : 4u + 8u - 1u) << workers;
        EXPECT_EQ(spill_dirs_of_join(), before);
    }
    set_workers(0);
}

// An in-memory join's probe reads the cancel flag before each range on every
// thread: a cancel at the second range ends it with Cancelled, the threads
// that were already past the flag finishing one range each. Unique right keys
// take the single-pass route, doubled ones (every left row two output rows)
// the waves; one worker and eight.
TEST(HashJoin, CancelInsideAnInMemoryJoinsProbe) {
    constexpr uint64_t ranges = 16;
    std::vector<OI> rk, lk;
    for (int64_t v = 0; v < 20000; ++v) rk.push_back(v * 37);
    for (uint64_t i = 0; i < ranges * PROBE_CHUNK_ROWS; ++i) lk.push_back(rk[i * 7919 % rk.size()]);
    std::vector<OI> rk2 = rk;
    rk2.insert(rk2.end(), rk.begin(), rk.end());
    Frame l = frame({{"k", ints(lk)}, {"a", ints(lk)}});
    const Frame unique_right = frame({{"k", ints(rk)}, {"b", ints(rk)}});
    const Frame doubled_right = frame({{"k", ints(rk2)}, {"b", ints(rk2)}});
    std::vector<NamePair> on = {{"k", "k"}};
    for (const Frame* r : {&unique_right, &doubled_right}) {
        for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
            WorkersGuard guard(workers);
            QueryCtx ctx;
            CancelAtSecondProbe hook(ctx);
            JoinMemory mem;
            auto out = join_in_memory(l.side(), r->side(), on, JoinKind::Inner, std::nullopt, ctx, mem);
            const char* route = r == &unique_right ? "single pass" : "waves";
            ASSERT_FALSE(out) << route << " " << workers;
            EXPECT_EQ(out.error(), EngineError::cancelled());
            EXPECT_GE(hook.probes, 2u) << route << " " << workers;
            EXPECT_LE(hook.after, workers - 1) << route << " " << workers;
        }
    }
}

// The grace join gives, row for row, each partition's own in-memory join in
// partition order, and as a whole the rows of the in-memory join: partitions
// joined one by one at one worker and side by side at eight (runs on disk).
// Skewed keys make the partitions uneven: a few hold a hot key's many left
// rows (each matching two right rows), the rest a share of the spread keys;
// nulls in the keys; a text column rides along. Int keys, text keys, and a
// right side over twice the left (whose Inner join builds on the left).
TEST(HashJoin, GraceParallelPartitionsEqualEachPartitionsOwnJoin) {
    struct Case {
        const char* name;
        bool text_key;
        uint64_t nl, nr;
    };
    // "long right": past 64 full blocks, its columns are kept encoded and
    // each output range reads them in row order; "long left" the same on the
    // left, whose columns are read for all the partitions in one walk.
    const Case cases[] = {{"int", false, 60000, 40000},
                          {"text", true, 60000, 40000},
                          {"wide right", false, 15000, 50000},
                          {"long right", false, 10000, 140000},
                          {"long left", true, 140000, 30000}};
    auto rows_of = [](const JoinOutput& o) {
        std::vector<std::vector<std::string>> rows(o.columns.empty() ? 0 : o.columns[0]->lanes);
        for (const CellRef& c : o.columns) {
            if (kind_from_byte(c->kind) == Kind::Str) {
                const std::vector<OS> v = strings_of(c.get());
                for (size_t i = 0; i < rows.size(); ++i) rows[i].push_back(v[i] ? "'" + *v[i] : "-");
            } else {
                const std::vector<OI> v = int_lanes(c);
                for (size_t i = 0; i < rows.size(); ++i) rows[i].push_back(v[i] ? std::to_string(*v[i]) : "-");
            }
        }
        return rows;
    };
    // Each side's partitions by the key hash, rows ascending.
    auto parts_of = [](const CellRef& key) {
        std::vector<uint64_t> h;
        spill_row_hashes(std::span<const CellRef>(&key, 1), key->lanes, false, h);
        std::vector<std::vector<uint64_t>> p(GRACE_PARTITIONS);
        for (uint64_t i = 0; i < h.size(); ++i) p[h[i] & (GRACE_PARTITIONS - 1)].push_back(i);
        return p;
    };
    auto taken = [](const Frame& f, const std::vector<uint64_t>& idx) {
        Frame out = f;
        for (CellRef& c : out.cols) c = take(c, idx).value();
        return out;
    };
    const auto before = spill_dirs_of_join();
    for (const Case& tc : cases) {
        std::vector<OI> lk, rk, lv, rv;
        std::vector<OS> ls, rs;
        for (uint64_t i = 0; i < tc.nl; ++i) {
            lk.push_back(i % 101 == 7 ? OI() : i % 3 == 0 ? OI(int64_t(i % 5)) : OI(int64_t(i * 2654435761u % 400009)));
            lv.push_back(int64_t(i));
            ls.push_back("s" + std::to_string(i % 977));
        }
        for (uint64_t i = 0; i < tc.nr; ++i) {
            rk.push_back(i < 10 ? OI(int64_t(i % 5)) : i % 211 == 3 ? OI() : OI(int64_t(i * 40503u % 400009)));
            rv.push_back(int64_t(i) * 3);
            rs.push_back(i % 7 == 0 ? OS() : OS("t" + std::to_string(i)));
        }
        auto key_col = [&](const std::vector<OI>& k) {
            if (!tc.text_key) return ints(k);
            std::vector<OS> t;
            for (const OI& v : k) t.push_back(v ? OS("key" + std::to_string(*v)) : OS());
            return strs(t);
        };
        Frame l = frame({{"k", key_col(lk)}, {"a", ints(lv)}, {"s", strs(ls)}});
        Frame r = frame({{"k", key_col(rk)}, {"b", ints(rv)}, {"t", strs(rs)}});
        std::vector<NamePair> on = {{"k", "k"}};
        const auto lp = parts_of(l.cols[0]), rp = parts_of(r.cols[0]);
        uint64_t largest = 0, smallest = UINT64_MAX;
        for (const auto& p : lp)
            largest = std::max<uint64_t>(largest, p.size()), smallest = std::min<uint64_t>(smallest, p.size());
        ASSERT_GT(largest, 4 * smallest) << tc.name;
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Anti}) {
            set_workers(1);
            std::vector<std::vector<std::string>> want;
            for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) {
                if (lp[p].empty()) continue;
                const Frame pl = taken(l, lp[p]), pr = taken(r, rp[p]);
                QueryCtx ctx;
                JoinMemory mem;
                auto part = join_in_memory(pl.side(), pr.side(), on, kind, std::nullopt, ctx, mem);
                ASSERT_TRUE(part);
                for (auto& row : rows_of(*part)) want.push_back(std::move(row));
            }
            QueryCtx whole_ctx;
            JoinMemory whole_mem;
            auto whole = join_in_memory(l.side(), r.side(), on, kind, std::nullopt, whole_ctx, whole_mem);
            ASSERT_TRUE(whole);
            auto all = rows_of(*whole), sorted_want = want;
            std::sort(all.begin(), all.end());
            std::sort(sorted_want.begin(), sorted_want.end());
            EXPECT_EQ(sorted_want, all) << tc.name << " " << int(kind);
            for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                set_workers(workers);
                QueryCtx ctx;
                JoinMemory mem;
                auto grace = grace_join(l.side(), r.side(), on, kind, ctx, mem, native_spill_io());
                ASSERT_TRUE(grace) << grace.error().display();
                EXPECT_EQ(grace->names, whole->names);
                EXPECT_TRUE(rows_of(*grace) == want) << tc.name << " " << int(kind) << " " << workers;
            }
        }
    }
    set_workers(0);
    EXPECT_EQ(spill_dirs_of_join(), before);
}

// With a host budget of 64 MiB a 20,000 x 20,000 one-key join is Memory in
// memory and under grace, and the next query runs.
TEST(HashJoin, PairsCountAgainstTheHostBudget) {
    HostResources& host = host_resources();
    const uint64_t saved = host.budget_preset.load();
    host.budget_preset = uint64_t(64) << 20;
    Frame l = frame({{"k", int_constant_vector(1, 20000)}});
    std::vector<NamePair> on = {{"k", "k"}};
    for (uint64_t budget : {uint64_t(0), uint64_t(1)}) {
        QueryCtx ctx;
        ctx.memory_budget = budget;
        auto r = hash_join(l.side(), l.side(), on, JoinKind::Inner, std::nullopt, ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "memory budget exhausted");
    }
    QueryCtx ctx;
    Frame small = frame({{"k", ints({1, 2})}});
    EXPECT_TRUE(hash_join(small.side(), small.side(), on, JoinKind::Inner, std::nullopt, ctx));
    host.budget_preset = saved;
}

// ---- the join-probe sink ----

namespace {

std::unique_ptr<JoinLevel> built(LevelBuild b) {
    auto* l = std::get_if<std::unique_ptr<JoinLevel>>(&b);
    if (!l) throw std::runtime_error("level not built");
    return std::move(*l);
}

}  // namespace

TEST(JoinProbe, LevelTables) {
    std::vector<uint64_t> none;
    auto level = [&](std::vector<OI> keys, JoinKind kind, std::vector<uint64_t> out) {
        std::vector<CellRef> cols = {ints(keys), ints(keys)};
        return built(joinprobe_build_k1(cols, 0, out, 0, kind));
    };
    EXPECT_TRUE(level({1, 2, 2}, JoinKind::Inner, none)->is_dense());
    EXPECT_TRUE(level({1, 2, 3}, JoinKind::Inner, none)->is_bitmap());
    EXPECT_TRUE(level({1, 2, 3}, JoinKind::Left, none)->is_dense());
    EXPECT_TRUE(level({1, 1, 3}, JoinKind::Semi, none)->is_bitmap());
    EXPECT_TRUE(level({1, 2, 3}, JoinKind::Inner, {1})->is_dense());
    // A span of 16 x rows is not dense: partition tables with a Bloom filter.
    auto wide = level({0, 48, 7}, JoinKind::Inner, none);
    EXPECT_TRUE(wide->is_parts());
    EXPECT_TRUE(wide->bloom.has_value());
    std::vector<CellRef> fcols = {floats({1.0})};
    EXPECT_TRUE(std::holds_alternative<LevelNotEligible>(joinprobe_build_k1(fcols, 0, none, 0, JoinKind::Inner)));
}

TEST(JoinProbe, ProbeEmitsByKind) {
    // Build side: keys 2, 2, 2, 5 with values 20, 21, 22, 50.
    std::vector<CellRef> build = {ints({2, 2, 2, 5}), ints({20, 21, 22, 50})};
    std::vector<uint64_t> out1 = {1}, none;
    CellRef pk = ints({2, 7, std::nullopt, 5});
    CellRef pv = ints({0, 1, 2, 3});
    auto probe = [&](JoinKind kind, std::vector<uint64_t> out, CellRef key) {
        std::vector<std::unique_ptr<JoinLevel>> levels;
        levels.push_back(built(joinprobe_build_k1(build, 0, out, 0, kind)));
        std::vector<CellRef> cells = {key, pv};
        ProbeScratch sc;
        return joinprobe_probe(levels, block_of_cells(cells), sc);
    };
    auto inner = probe(JoinKind::Inner, out1, pk);
    ASSERT_TRUE(inner);
    EXPECT_EQ(int_lanes(inner->columns[1]), (std::vector<OI>{0, 0, 0, 3}));
    EXPECT_EQ(int_lanes(inner->columns[2]), (std::vector<OI>{22, 21, 20, 50}));  // chain order
    auto left = probe(JoinKind::Left, out1, pk);
    EXPECT_EQ(int_lanes(left->columns[2]), (std::vector<OI>{22, 21, 20, std::nullopt, std::nullopt, 50}));
    auto semi = probe(JoinKind::Semi, none, pk);
    EXPECT_EQ(int_lanes(semi->columns[1]), (std::vector<OI>{0, 3}));
    auto anti = probe(JoinKind::Anti, none, pk);
    EXPECT_EQ(int_lanes(anti->columns[0]), (std::vector<OI>{7, std::nullopt}));
    auto fl = probe(JoinKind::Inner, out1, floats({2.0, 7.0, 1.0, 5.0}));
    ASSERT_FALSE(fl);
    EXPECT_EQ(fl.error().display(), "type mismatch");
    // A block whose selection keeps rows 1 and 3: only they are probed.
    std::vector<std::unique_ptr<JoinLevel>> levels;
    levels.push_back(built(joinprobe_build_k1(build, 0, out1, 0, JoinKind::Left)));
    std::vector<CellRef> cells = {pk, pv};
    Block b = block_of_cells(cells);
    b.selection = std::vector<uint32_t>{1, 3};
    ProbeScratch sc;
    auto selected = joinprobe_probe(levels, std::move(b), sc);
    ASSERT_TRUE(selected);
    EXPECT_EQ(int_lanes(selected->columns[1]), (std::vector<OI>{1, 3}));
    EXPECT_EQ(int_lanes(selected->columns[2]), (std::vector<OI>{std::nullopt, 50}));
}

TEST(JoinProbe, PushAndFinishInMorselOrder) {
    std::vector<CellRef> build = {ints({1, 2}), ints({10, 20})};
    std::vector<uint64_t> out1 = {1};
    auto chain = std::make_shared<JoinChain>();
    chain->levels.push_back(built(joinprobe_build_k1(build, 0, out1, 0, JoinKind::Inner)));
    chain->output = {0, 1};
    chain->output_kinds = {Kind::Int, Kind::Int};
    std::vector<JoinProbeState> states(2);
    for (auto& s : states) s.chain = chain;
    std::vector<CellRef> m5 = {ints({2, 3})}, m2 = {ints({1, 1})}, m7 = {ints({9})};
    ASSERT_TRUE(joinprobe_push(states[0], 5, block_of_cells(m5)));
    ASSERT_TRUE(joinprobe_push(states[1], 2, block_of_cells(m2)));
    ASSERT_TRUE(joinprobe_push(states[1], 7, block_of_cells(m7)));
    EXPECT_EQ(states[1].entries.size(), 1u);  // morsel 7 matched nothing
    auto cols = joinprobe_finish(*chain, std::move(states));
    ASSERT_TRUE(cols);
    EXPECT_EQ(int_lanes((*cols)[0]), (std::vector<OI>{1, 1, 2}));
    EXPECT_EQ(int_lanes((*cols)[1]), (std::vector<OI>{10, 10, 20}));
    auto empty = joinprobe_finish(*chain, {});
    EXPECT_EQ((*empty)[0]->lanes, 0u);
}

TEST(JoinProbe, TwoKeyLevels) {
    std::vector<CellRef> build = {ints({1, 1, 2}), ints({5, 6, 5}), ints({100, 101, 102})};
    std::vector<uint64_t> out = {2};
    auto level = built(joinprobe_build_k2(build, 0, 1, out, 0, 1, JoinKind::Left));
    ASSERT_TRUE(level->second_key && level->second_key->packing);
    std::vector<std::unique_ptr<JoinLevel>> levels;
    levels.push_back(std::move(level));
    std::vector<CellRef> cells = {ints({1, 2, 0, 1}), ints({6, 5, 5, 7})};
    ProbeScratch sc;
    auto r = joinprobe_probe(levels, block_of_cells(cells), sc);
    ASSERT_TRUE(r);
    EXPECT_EQ(int_lanes(r->columns[2]), (std::vector<OI>{101, 102, std::nullopt, std::nullopt}));
    // Ranges too wide to pack: two-word tables without a filter.
    std::vector<CellRef> wide = {ints({INT64_MIN, INT64_MAX}), ints({INT64_MIN, INT64_MAX}), ints({1, 2})};
    auto pair = built(joinprobe_build_k2(wide, 0, 1, out, 0, 1, JoinKind::Inner));
    EXPECT_FALSE(pair->second_key->packing);
    EXPECT_FALSE(pair->bloom);
}
