// The parallel join drivers: every parallel route of the hash join against a
// hash-map reference at sizes around each of its thresholds (input, probe and
// build rows, the Inner side swap, the sparse sample, pooled partitioning,
// dense spans, row limits, worker counts), every driver family called
// directly, and the decisions, shares, error rules, zero-copy output, pooled
// phases and key-runs probe kernels on small inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "encode/encode.h"
#include "exec/join/driver.h"
#include "exec/join/fused.h"
#include "exec/join/fused_impl.h"
#include "exec/join/parallel_drivers.h"
#include "exec/join/runs_drivers.h"
#include "exec/parallel.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

using Keys = std::vector<std::vector<OI>>;  // per key column, one value per row
using Pairs = std::vector<std::pair<int64_t, int64_t>>;  // (left row, right row or -1)

enum class KeyForm { Int, LongStr };

CellRef key_column(const std::vector<OI>& v, KeyForm form) {
    if (form == KeyForm::Int) return ints(v);
    std::vector<OS> s;
    s.reserve(v.size());
    for (const OI& x : v) s.push_back(x ? OS("key-longer-than-eight-" + std::to_string(*x)) : OS());
    return strs(s);
}

struct Side {
    std::vector<CellRef> cols;
    std::vector<std::string> names;
    Keys keys;
    uint64_t rows = 0;
};

// Key columns "<p>0".., then the row id "<p>id".
Side make_side(Keys keys, const char* p, KeyForm form = KeyForm::Int) {
    Side s;
    s.rows = keys.empty() ? 0 : keys[0].size();
    for (size_t j = 0; j < keys.size(); ++j) {
        s.cols.push_back(key_column(keys[j], form));
        s.names.push_back(std::string(p) + std::to_string(j));
    }
    s.cols.push_back(int_sequence_vector(0, 1, s.rows));
    s.names.push_back(std::string(p) + "id");
    s.keys = std::move(keys);
    return s;
}

std::vector<NamePair> on_all(const Side& l, const Side& r) {
    std::vector<NamePair> on;
    for (size_t j = 0; j < l.keys.size(); ++j) on.push_back({l.names[j], r.names[j]});
    return on;
}

// The reference pairs, sorted: equal non-null keys match; Left adds unmatched rows.
Pairs reference(const Side& l, const Side& r, JoinKind kind) {
    auto usable = [](const Side& s, uint64_t i) {
        for (const auto& col : s.keys)
            if (!col[i]) return false;
        return true;
    };
    // -1, 0, 1 as row a of side x compares with row b of side y.
    auto cmp = [](const Side& x, uint64_t a, const Side& y, uint64_t b) {
        for (size_t j = 0; j < x.keys.size(); ++j) {
            const int64_t u = *x.keys[j][a], v = *y.keys[j][b];
            if (u != v) return u < v ? -1 : 1;
        }
        return 0;
    };
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < r.rows; ++i)
        if (usable(r, i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return cmp(r, a, r, b) < 0; });
    Pairs out;
    for (uint64_t i = 0; i < l.rows; ++i) {
        bool matched = false;
        if (usable(l, i)) {
            auto lo = std::partition_point(order.begin(), order.end(), [&](uint64_t b) { return cmp(r, b, l, i) < 0; });
            for (auto it = lo; it != order.end() && cmp(r, *it, l, i) == 0; ++it) {
                out.push_back({int64_t(i), int64_t(*it)});
                matched = true;
            }
        }
        if (!matched && kind == JoinKind::Left) out.push_back({int64_t(i), -1});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The (left id, right id) rows of an Inner or Left join output, in output order.
Pairs output_pairs(const JoinOutput& o, size_t nkeys) {
    const std::vector<OI> a = int_lanes(o.columns.at(nkeys)), b = int_lanes(o.columns.at(nkeys + 1));
    Pairs out;
    for (size_t i = 0; i < a.size(); ++i) out.push_back({*a[i], b[i] ? *b[i] : -1});
    return out;
}

// Block b of a Directory column, or null.
const Cell* child_of(const CellRef& c, uint64_t b) {
    if (c->encoding != uint8_t(Encoding::Directory)) return nullptr;
    const auto ch = c->children();
    return b < ch.size() ? ch[b] : nullptr;
}
// A Directory of plain 2048-lane blocks (the last shorter).
CellRef plain_blocks(const std::vector<int64_t>& v) {
    std::vector<CellRef> blocks;
    for (size_t a = 0; a < v.size(); a += 2048)
        blocks.push_back(plain_int_block(std::span(v).subspan(a, std::min<size_t>(2048, v.size() - a)), NO_MASK));
    return dir(Kind::Int, std::move(blocks));
}

Pairs run_join(const Side& l, const Side& r, JoinKind kind, std::optional<uint64_t> limit, uint64_t workers) {
    WorkersGuard guard(workers);
    QueryCtx ctx;
    auto got = hash_join(JoinSide{l.cols, l.names}, JoinSide{r.cols, r.names}, on_all(l, r), kind, limit, ctx);
    if (!got) ADD_FAILURE() << got.error().display();
    return got ? output_pairs(*got, l.keys.size()) : Pairs{};
}

struct Case {
    std::string name;
    Side left, right;
    std::vector<JoinKind> kinds{JoinKind::Inner, JoinKind::Left};
};

std::vector<OI> random_keys(uint64_t n, int64_t range, std::mt19937_64& rng, uint64_t null_every = 0) {
    std::vector<OI> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = null_every && i % null_every == 3 ? OI() : OI(int64_t(rng() % range));
    return v;
}
std::vector<OI> sorted_keys(uint64_t n, int64_t step) {
    std::vector<OI> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = int64_t(i) * step;
    return v;
}

// Each case's Inner and Left outputs equal the reference as multisets at
// every worker count, are the same sequence for every count (one worker runs
// the same range-by-range drivers on the calling thread), keep left order for
// Left, and a row limit keeps a prefix of Left's order.
void check_case(const Case& c, std::span<const uint64_t> workers) {
    for (JoinKind kind : c.kinds) {
        SCOPED_TRACE(c.name + (kind == JoinKind::Inner ? " inner" : " left"));
        const Pairs want = reference(c.left, c.right, kind);
        std::optional<Pairs> first_output;
        // Small one-word builds run through the flat table and, switched off
        // (at the last worker count), through the partition tables: both give
        // the same sequence.
        for (uint64_t w : workers) {
            for (bool flat : {true, false}) {
                if (!flat && w != workers.back()) continue;
                SCOPED_TRACE(testing::Message() << "workers " << w << " flat " << flat);
                set_join_flat_route(flat);
                Pairs got = run_join(c.left, c.right, kind, std::nullopt, w);
                set_join_flat_route(true);
                if (kind == JoinKind::Left) {
                    EXPECT_TRUE(
                        std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }));
                }
                if (!first_output) first_output = got;
                else EXPECT_TRUE(got == *first_output);
                std::sort(got.begin(), got.end());
                EXPECT_TRUE(got == want) << got.size() << " rows, want " << want.size();
            }
        }
        if (kind == JoinKind::Left && first_output) {
            const uint64_t n = std::min<uint64_t>(1000, first_output->size());
            Pairs head = run_join(c.left, c.right, kind, n, workers.back());
            EXPECT_TRUE(std::equal(head.begin(), head.end(), first_output->begin()) && head.size() == n);
        }
    }
}

}  // namespace

TEST(JoinParallel, RoutesAroundTheirThresholds) {
    std::mt19937_64 rng(31);
    std::vector<Case> cases;
    auto add = [&](std::string name, Keys l, Keys r, KeyForm form = KeyForm::Int) {
        cases.push_back(Case{std::move(name), make_side(std::move(l), "l", form), make_side(std::move(r), "r", form)});
    };
    // Input rows 65,535 (serial) and 65,536 (parallel); build rows 32,768 and 32,769.
    add("inputs 65535", {random_keys(32767, 20000, rng, 50)}, {random_keys(32768, 20000, rng, 50)});
    add("inputs 65536", {random_keys(32768, 20000, rng, 50)}, {random_keys(32768, 20000, rng, 50)});
    add("build 32769", {random_keys(40000, 1 << 30, rng)}, {random_keys(32769, 1 << 30, rng)});
    // Probe rows 65,536 and 65,537 (one and two ranges), dense and wide keys, long strings.
    add("probe 65536 dense", {random_keys(65536, 3000, rng, 40)}, {random_keys(2000, 3000, rng)});
    add("probe 65537 wide", {random_keys(65537, int64_t(1) << 40, rng, 40)}, {random_keys(2000, int64_t(1) << 40, rng)});
    add("probe 65537 long strings", {random_keys(65537, 3000, rng, 40)}, {random_keys(3000, 3000, rng)},
        KeyForm::LongStr);
    // Keys that differ only in their top bits (spread by the flat table's
    // hash), and a build whose every key is null (a table of no entries).
    {
        std::vector<OI> l = random_keys(70000, 40, rng, 30), r = random_keys(3000, 40, rng, 7);
        for (auto* v : {&l, &r})
            for (OI& x : *v)
                if (x) x = int64_t(uint64_t(*x) << 57) + 5;
        add("keys in the top bits", {l}, {r});
    }
    add("all-null build", {random_keys(70000, 1 << 30, rng, 30)}, {std::vector<OI>(500)});
    // Inner swaps its sides past rows(right) = 2 x rows(left).
    add("right 2x left", {random_keys(30000, 9000, rng)}, {random_keys(60000, 9000, rng)});
    add("right 2x left + 1", {random_keys(30000, 9000, rng)}, {random_keys(60001, 9000, rng)});
    add("right 2x left + 1, two keys", {random_keys(30000, 90, rng), random_keys(30000, 90, rng)},
        {random_keys(60001, 90, rng), random_keys(60001, 90, rng)});
    // Chunk-0 matches 4,096 (single-pass) and 4,095 (two-pass) of 65,536.
    for (uint64_t m0 : {uint64_t(4096), uint64_t(4095)}) {
        std::vector<OI> l(3 * 65536), r;
        for (uint64_t i = 0; i < l.size(); ++i) l[i] = i < 65536 ? int64_t(i < m0 ? i : 1000000 + i) : int64_t(i % 9000);
        for (int64_t i = 0; i < 9000; ++i) r.push_back(i * 1);
        add("chunk-0 matches " + std::to_string(m0), {l}, {r});
        std::vector<OI> lw = l, rw = r;  // the same over wide keys (partition tables)
        for (auto& x : lw) x = *x * 4096 + 7;
        for (auto& x : rw) x = *x * 4096 + 7;
        add("chunk-0 matches " + std::to_string(m0) + " wide", {lw}, {rw});
    }
    // Dense spans 16r - 1 (value-indexed) and 16r (partitioned) for r build rows.
    for (int64_t extra : {0, 1}) {
        std::vector<OI> r = random_keys(5000, 16 * 5000 - 1, rng);
        r[0] = 0, r[1] = 16 * 5000 - 1 + extra;
        add("dense span 16r" + std::string(extra ? "" : " - 1"), {random_keys(70000, 16 * 5000 + 1, rng, 30)}, {r});
    }
    // Two integer keys: packed and indexed by value (10 x 100 over 1,000 build
    // rows, repeated pairs), packed and hashed (2^20 x 2^20), and too wide to
    // pack (2^40 x 2^40); negative keys, probe pairs copied from build rows,
    // and probe keys just past the build ranges: some at random, some a build
    // pair (a, b) moved to (a - 1, b + span of b + 1), whose packed word would
    // be that pair's were the ranges not checked. Nulls in either key of
    // either side keep a matching value under their lane, and the zone maps
    // cover the valid lanes only; with `lie` the build's second key records
    // a maximum below its values, and the packed route must decline.
    auto two_keys = [&](std::string name, int64_t r1, int64_t r2, int64_t lo2, uint64_t nb, bool lie = false) {
        std::vector<std::vector<int64_t>> rv(2, std::vector<int64_t>(nb)), lv(2, std::vector<int64_t>(70000));
        for (uint64_t i = 0; i < nb; ++i) rv[0][i] = int64_t(rng() % uint64_t(r1)), rv[1][i] = lo2 + int64_t(rng() % uint64_t(r2));
        const int64_t lo = *std::min_element(rv[1].begin(), rv[1].end()), hi = *std::max_element(rv[1].begin(), rv[1].end());
        for (uint64_t i = 0; i < 70000; ++i) {
            const uint64_t pick = rng() % 4, b = rng() % nb;
            if (pick < 2) {
                lv[0][i] = rv[0][b], lv[1][i] = rv[1][b];
            } else if (pick == 2) {
                lv[0][i] = rv[0][b] - 1, lv[1][i] = rv[1][b] + (hi - lo + 1);
            } else {
                lv[0][i] = int64_t(rng() % uint64_t(r1 + 2)), lv[1][i] = lo2 - 1 + int64_t(rng() % uint64_t(r2 + 3));
            }
        }
        // Rows whose key j is null: every 37th (from 5 + j) on the left, every 41st on the right.
        auto side_of = [&](const std::vector<std::vector<int64_t>>& v, uint64_t every, const char* p, bool lying) {
            Keys keys(2);
            std::vector<CellRef> cols;
            for (size_t j = 0; j < 2; ++j) {
                const uint64_t n = v[j].size();
                std::vector<CellRef> blocks;
                for (uint64_t a = 0; a < n; a += 2048) {
                    const uint64_t m = std::min<uint64_t>(2048, n - a);
                    std::vector<uint8_t> mask(std::max<uint64_t>((m + 7) / 8, MASK_BYTES), 0);
                    int64_t zmin = INT64_MAX, zmax = INT64_MIN;
                    for (uint64_t i = 0; i < m; ++i) {
                        const bool valid = (a + i) % every != 5 + j;
                        keys[j].push_back(valid ? OI(v[j][a + i]) : OI());
                        if (!valid) continue;
                        mask[i / 8] |= uint8_t(1) << (i % 8);
                        zmin = std::min(zmin, v[j][a + i]), zmax = std::max(zmax, v[j][a + i]);
                    }
                    CellRef c = plain_int_block(std::span(v[j]).subspan(a, m), mask);
                    Cell* cm = c.mut();
                    std::memcpy(cm->payload, v[j].data() + a, 8 * m);  // the encoder fills null lanes
                    cm->attrs |= attrs::HAS_ZONEMAP;
                    cm->min = uint64_t(zmin), cm->max = uint64_t(lying && j == 1 ? zmin + (zmax - zmin) / 2 : zmax);
                    blocks.push_back(std::move(c));
                }
                cols.push_back(blocks.size() == 1 ? blocks[0] : dir(Kind::Int, std::move(blocks)));
            }
            Side s = make_side(keys, p);
            for (size_t j = 0; j < 2; ++j) s.cols[j] = cols[j];
            return s;
        };
        cases.push_back(Case{std::move(name), side_of(lv, 37, "l", false), side_of(rv, 41, "r", lie)});
    };
    two_keys("two keys packed dense", 10, 100, -50, 1000);
    two_keys("two keys packed hashed", 1 << 20, 1 << 20, -(int64_t(1) << 40), 3000);
    two_keys("two keys too wide to pack", int64_t(1) << 40, int64_t(1) << 40, -(int64_t(1) << 60), 3000);
    two_keys("two keys under lying zone maps", 10, 100, 0, 4096, true);
    // Three and five key columns, and two long-string keys.
    add("three keys", {random_keys(70000, 8, rng, 60), random_keys(70000, 8, rng), random_keys(70000, 9, rng)},
        {random_keys(1000, 8, rng), random_keys(1000, 8, rng, 70), random_keys(1000, 9, rng)});
    Keys l5, r5;
    for (int j = 0; j < 5; ++j) l5.push_back(random_keys(70000, 3, rng, j == 2 ? 40 : 0)), r5.push_back(random_keys(300, 3, rng));
    add("five keys", l5, r5);
    add("two long-string keys", {random_keys(70000, 40, rng, 30), random_keys(70000, 40, rng)},
        {random_keys(2000, 40, rng), random_keys(2000, 40, rng)}, KeyForm::LongStr);
    // Every worker count on a few cases, 2 and 8 on the others; under the
    // sanitizers a sixth of the cases at 1 and 8.
    const uint64_t all[] = {1, 2, 3, 8, 10, 12}, some[] = {2, 8}, sanitized[] = {1, 8};
    for (size_t i = 0; i < cases.size(); ++i) {
        if (ADDRESS_SANITIZED) {
            if (i % 6 == 0) check_case(cases[i], sanitized);
        } else {
            check_case(cases[i], i % 5 == 1 ? std::span<const uint64_t>(all) : std::span<const uint64_t>(some));
        }
    }
}

// The large thresholds: a million probe rows, and 2,097,151 and 2,097,152
// sorted build rows over many blocks (pooled partitioning and dense insert).
// Release builds only: each case joins millions of rows.
TEST(JoinParallel, LargeInputs) {
    if (ADDRESS_SANITIZED) GTEST_SKIP() << "millions of rows";
    std::mt19937_64 rng(32);
    std::vector<Case> cases;
    cases.push_back(Case{"probe 1,000,000", make_side({random_keys(1000000, 400000, rng, 90)}, "l"),
                         make_side({random_keys(50000, 400000, rng)}, "r")});
    for (uint64_t n : {uint64_t(2097151), uint64_t(2097152)}) {
        cases.push_back(Case{"sorted build " + std::to_string(n) + " wide",
                             make_side({random_keys(100000, int64_t(n) * 64, rng)}, "l"),
                             make_side({sorted_keys(n, 64)}, "r")});
    }
    cases.push_back(Case{"sorted build 2097152 dense", make_side({random_keys(100000, 2097152, rng)}, "l"),
                         make_side({sorted_keys(2097152, 1)}, "r")});
    for (Case& c : cases) c.kinds = {JoinKind::Left};
    const uint64_t two[] = {2, 8}, one[] = {8};
    for (size_t i = 0; i < cases.size(); ++i) check_case(cases[i], i == 0 ? std::span<const uint64_t>(two) : std::span<const uint64_t>(one));
    // Builds past the flat table's bound for several threads: one worker
    // takes the flat table, eight the partition tables, over repeated keys
    // and over distinct ones (whose probes read the slot's row alone).
    std::vector<OI> distinct = sorted_keys(300000, 64);
    std::shuffle(distinct.begin(), distinct.end(), rng);
    // Wide keys (no dense table), half the probe rows drawn from the build's.
    auto probe_of = [&](const std::vector<OI>& build) {
        std::vector<OI> l = random_keys(200000, int64_t(1) << 40, rng, 50);
        for (size_t i = 0; i < l.size(); i += 2)
            if (l[i]) l[i] = build[rng() % build.size()];
        return l;
    };
    const std::vector<OI> pool = random_keys(150000, int64_t(1) << 40, rng);
    std::vector<OI> repeated(300000);
    for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = i % 70 == 3 ? OI() : pool[rng() % pool.size()];
    const Case one_thread[] = {
        Case{"one-thread flat build, repeated keys", make_side({probe_of(pool)}, "l"), make_side({repeated}, "r")},
        Case{"one-thread flat build, distinct keys", make_side({probe_of(distinct)}, "l"), make_side({distinct}, "r")},
    };
    const uint64_t one_and_eight[] = {1, 8};
    for (const Case& c : one_thread) check_case(c, one_and_eight);
}

// ---- every family directly ----

namespace {

template <class W>
std::vector<std::vector<W>> words_of(const Keys& keys) {
    std::vector<std::vector<W>> out;
    for (const auto& col : keys) {
        std::vector<W> w;
        for (const OI& x : col) w.push_back(x ? W(uint64_t(*x)) | (W(1) << (sizeof(W) * 8 - 1)) : W(0));
        out.push_back(std::move(w));
    }
    return out;
}
std::vector<uint8_t> valid_of(const Keys& keys) {
    std::vector<uint8_t> v(keys[0].size(), 1);
    for (const auto& col : keys)
        for (size_t i = 0; i < col.size(); ++i)
            if (!col[i]) v[i] = 0;
    return v;
}

Pairs pairs_of(const JoinIndices& j) {
    Pairs out;
    for (size_t i = 0; i < j.size(); ++i) out.push_back({int64_t(j.probe[i]), j.build[i].present ? int64_t(j.build[i].row) : -1});
    return out;
}
Pairs pairs_of(const std::vector<CellRef>& cols) {
    JoinOutput o{cols, {}};
    return output_pairs(o, 0);
}

template <class W, int K>
void check_family(const Keys& lk, const Keys& rk, const Side& l, const Side& r, JoinKind kind) {
    SCOPED_TRACE(testing::Message() << "width " << sizeof(W) * 8 << " K " << K << " kind " << int(kind));
    const auto lw = words_of<W>(lk), rw = words_of<W>(rk);
    const auto lv = valid_of(lk), rv = valid_of(rk);
    const std::vector<GatherDescriptor> desc{{GatherSide::Plain, l.cols.back()}, {GatherSide::Optional, r.cols.back()}};
    const uint8_t k = uint8_t(kind);
    QueryCtx ctx;
    JoinMemory mem;
    auto serial = join_serial<W, K>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, k, ctx, mem);
    auto pairs = join_pairs<W, K>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, k, ctx, mem);
    auto fused = join_fused<W, K>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, k, desc, ctx, mem);
    ASSERT_TRUE(serial && pairs && fused);
    // The pairs route and the fused route give one sequence; the serial
    // kernels the same multiset.
    const Pairs p = pairs_of(*pairs), f = pairs_of(*fused);
    EXPECT_TRUE(p == f);
    Pairs s = pairs_of(*serial), sp = p;
    std::sort(s.begin(), s.end()), std::sort(sp.begin(), sp.end());
    EXPECT_TRUE(s == sp);
    EXPECT_TRUE(sp == reference(l, r, kind));
    if constexpr (std::is_same_v<W, uint64_t>) {
        std::vector<KeyRuns> pr, br;
        for (size_t j = 0; j < lk.size(); ++j) pr.push_back(*collect_key_runs(l.cols[j].get()));
        for (size_t j = 0; j < rk.size(); ++j) br.push_back(*collect_key_runs(r.cols[j].get()));
        if constexpr (K == 1) {
            for (bool flat : {true, false}) {
                set_join_flat_route(flat);
                auto runs = join_runs_k1(l.cols[0], r.cols[0], kind, desc, ctx, mem);
                set_join_flat_route(true);
                ASSERT_TRUE(runs && *runs);
                EXPECT_TRUE(pairs_of(**runs) == f) << "flat " << flat;
            }
        } else {
            auto runs = join_runs<K>(std::move(pr), std::move(br), l.rows, r.rows, kind, false, desc, ctx, mem);
            ASSERT_TRUE(runs);
            EXPECT_TRUE(pairs_of(*runs) == f);
        }
    }
}

template <class W>
void check_widths(std::mt19937_64& rng, int64_t range) {
    auto keys = [&](size_t ncols, uint64_t n) {
        Keys k;
        for (size_t j = 0; j < ncols; ++j) k.push_back(random_keys(n, j == 0 ? range : 3, rng, j == 0 ? 37 : 0));
        return k;
    };
    auto run = [&]<int K>(std::integral_constant<int, K>) {
        const size_t ncols = K == 0 ? 5 : size_t(K);
        const Keys lk = keys(ncols, 70000), rk = keys(ncols, 3000);
        const Side l = make_side(lk, "l"), r = make_side(rk, "r");
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left}) check_family<W, K>(lk, rk, l, r, kind);
    };
    run(std::integral_constant<int, 1>{});
    run(std::integral_constant<int, 2>{});
    run(std::integral_constant<int, 3>{});
    run(std::integral_constant<int, 4>{});
    run(std::integral_constant<int, 0>{});
}

}  // namespace

// Every member of the fused, row-limited and key-runs families, narrow
// (dense) and wide single keys included, equals the serial kernels.
TEST(JoinParallel, EveryFamilyDirectly) {
    WorkersGuard guard(4);
    std::mt19937_64 rng(33);
    check_widths<uint64_t>(rng, 2500);  // a narrow first key: the dense table for one key
    if (!ADDRESS_SANITIZED) check_widths<uint64_t>(rng, 1ll << 40);  // wide: the partition tables
    check_widths<u128>(rng, 2500);
}

// ---- decisions, shares and errors ----

TEST(JoinParallel, BuildThreadsAndCancel) {
    auto groups = [](uint64_t T) { return part_build_groups(T); };
    EXPECT_EQ(groups(1), std::vector<uint64_t>{64});
    EXPECT_EQ(groups(10).size(), 10u);
    EXPECT_EQ(groups(10).back(), 1u);
    EXPECT_EQ(groups(12).size(), 11u);
    EXPECT_EQ(groups(12).back(), 4u);
    EXPECT_EQ(groups(48).size(), 32u);
    EXPECT_EQ(groups(64).size(), 64u);
    // The tables are the same for every thread count.
    std::mt19937_64 rng(34);
    const Keys k{random_keys(20000, 5000, rng, 20)};
    const auto w = words_of<uint64_t>(k);
    const auto w128 = words_of<u128>(k);
    const auto v = valid_of(k);
    const KeyView<uint64_t> view{w.data(), w.size(), v};
    auto rows_of = [&](uint64_t T) {
        std::vector<std::vector<uint32_t>> out;
        for (auto& t : join_build_tables<uint64_t, 1>(view, join_partition_rows<uint64_t, 1>(view), T))
            out.push_back(t.rows);
        return out;
    };
    const auto one = rows_of(1);
    EXPECT_EQ(one.size(), 64u);
    for (uint64_t T : {2, 10, 12, 48}) EXPECT_EQ(rows_of(T), one) << T;
    // A cancel while the tables are built: Cancelled, nothing probed.
    WorkersGuard guard(8);
    QueryCtx ctx;
    set_join_build_hook([](void* c) { static_cast<QueryCtx*>(c)->cancel(); }, &ctx);
    JoinMemory mem;
    const Side l = make_side(k, "l"), r = make_side(k, "r");
    const std::vector<GatherDescriptor> desc{{GatherSide::Plain, l.cols.back()}};
    auto got = join_fused<u128, 1>(w128.data(), 1, w128.data(), 1, v, v, 0, desc, ctx, mem);
    set_join_build_hook(nullptr, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().variant(), EngineError::Variant::Cancelled);
    EXPECT_EQ(ctx.rows_out.load(), 0u);
}

namespace {

// A probe kernel over a fixed pair list per range, for the driver alone.
struct FakeProbe {
    // For range [s, e): probe rows and build rows made by f(s, e).
    JoinIndices (*make)(uint64_t s, uint64_t e);
    mutable std::atomic<uint64_t> calls{0};
};
JoinIndices fake_probe(const FakeProbe& p, uint64_t s, uint64_t e) {
    p.calls.fetch_add(1);
    return p.make(s, e);
}
constexpr auto fake_gather = &fused_probe_gather<FakeProbe, &fake_probe>;

}  // namespace

TEST(JoinParallel, RouteChoiceAndShares) {
    EXPECT_TRUE(fused_single_pass(true, false));
    EXPECT_TRUE(fused_single_pass(false, true));
    EXPECT_FALSE(fused_single_pass(false, false));
    auto waves = [](uint64_t n) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (ChunkRange r : fused_waves(n)) out.push_back({r.start, r.end});
        return out;
    };
    using W = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(waves(0), W{});
    EXPECT_EQ(waves(FUSED_WAVE_RANGES), (W{{0, FUSED_WAVE_RANGES}}));
    EXPECT_EQ(waves(FUSED_WAVE_RANGES + 1).size(), 2u);
    EXPECT_EQ(waves(153), (W{{0, 77}, {77, 153}}));
    auto shares = [](uint64_t n, uint64_t T) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (ChunkRange r : fused_shares(n, T)) out.push_back({r.start, r.end});
        return out;
    };
    using V = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(shares(5, 4), (V{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_EQ(shares(17, 8).size(), 6u);
    EXPECT_EQ(shares(17, 8).back(), (std::pair<uint64_t, uint64_t>{15, 17}));
    EXPECT_EQ(shares(10, 4), (V{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(shares(9, 4).size(), 3u);
    EXPECT_EQ(shares(3, 64).size(), 3u);

    // Build identity alone: the build column is cut from its own blocks, the
    // probe column gathered.
    WorkersGuard guard(4);
    const uint64_t n = 4 * 65536;
    std::vector<int64_t> ids(n);
    for (uint64_t i = 0; i < n; ++i) ids[i] = int64_t(i);
    const CellRef pcol = plain_blocks(ids), bcol = plain_blocks(ids);
    FakeProbe build_only{[](uint64_t s, uint64_t e) {
        JoinIndices j;
        for (uint64_t r = s; r < e; ++r) j.probe.push_back(r == s + 1 ? s : r), j.build.push_back({1, r});
        return j;
    }};
    const std::vector<GatherDescriptor> desc{{GatherSide::Plain, pcol}, {GatherSide::Optional, bcol}};
    QueryCtx ctx;
    JoinMemory mem;
    const uint64_t made = fused_gather_sources_made();
    auto got = fake_gather(desc, n, ctx, build_only, mem);
    ASSERT_TRUE(got);
    EXPECT_EQ(fused_gather_sources_made(), made + 1);  // the probe column only
    ASSERT_EQ((*got)[1]->lanes, n);
    for (uint64_t b = 0; b < n / 2048; ++b) {
        ASSERT_NE(child_of(bcol, b), nullptr);
        EXPECT_EQ(child_of((*got)[1], b), child_of(bcol, b));
    }
    EXPECT_EQ(int_lanes((*got)[0])[1], OI(0));
    EXPECT_EQ(ctx.rows_out.load(), n);

    // Sparse everywhere: the wave route; the output keeps range order though
    // the first share's thread ends last, and the sample stands for range 0.
    FakeProbe sparse{[](uint64_t s, uint64_t e) {
        if (s == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        JoinIndices j;
        for (uint64_t r = s; r < e; r += 100) j.emit(r, r);
        return j;
    }};
    QueryCtx ctx2;
    auto two = fake_gather(desc, n, ctx2, sparse, mem);
    ASSERT_TRUE(two);
    const std::vector<OI> rows = int_lanes((*two)[0]);
    EXPECT_EQ(rows.size(), ctx2.rows_out.load());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_EQ(sparse.calls.load(), 4u);
}

// The wave route over more ranges than one wave holds: matches of uneven
// counts per range (none, one or two per listed row) still give output
// blocks of 2048 rows but the last, in range order, across the wave's end.
TEST(JoinParallel, WavesGatherWholeBlocks) {
    for (uint64_t workers : {1, 8}) {
        WorkersGuard guard(workers);
        const uint64_t n = (FUSED_WAVE_RANGES + 3) * 65536;
        const CellRef pcol = int_sequence_vector(0, 1, n), bcol = int_sequence_vector(5, 3, n);
        FakeProbe uneven{[](uint64_t s, uint64_t e) {
            JoinIndices j;
            for (uint64_t r = s + (s / 65536) % 5; r < e; r += 37) {
                const uint64_t h = (r * 2654435761u) >> 9;
                if (h % 4 == 0) continue;
                j.emit(r, (r * 7919) % e);
                if (h % 4 == 1) j.emit(r, s);
            }
            return j;
        }};
        const std::vector<GatherDescriptor> desc{{GatherSide::Plain, pcol}, {GatherSide::Optional, bcol}};
        QueryCtx ctx;
        JoinMemory mem;
        auto got = fake_gather(desc, n, ctx, uneven, mem);
        ASSERT_TRUE(got);
        JoinIndices want;
        for (uint64_t s = 0; s < n; s += 65536) {
            JoinIndices j = uneven.make(s, std::min(n, s + 65536));
            want.probe.insert(want.probe.end(), j.probe.begin(), j.probe.end());
            want.build.insert(want.build.end(), j.build.begin(), j.build.end());
        }
        ASSERT_EQ(ctx.rows_out.load(), want.size());
        for (const CellRef& c : *got) {
            ASSERT_EQ(c->lanes, want.size());
            EXPECT_TRUE(blocks_aligned(c.get()));
        }
        const std::vector<OI> p = int_lanes((*got)[0]), b = int_lanes((*got)[1]);
        for (uint64_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(p[i], OI(int64_t(want.probe[i]))) << workers << " " << i;
            ASSERT_EQ(b[i], OI(int64_t(5 + 3 * want.build[i].row))) << workers << " " << i;
        }
    }
}

TEST(JoinParallel, ErrorRules) {
    // A table output column is Type before any probe.
    WorkersGuard guard(4);
    FakeProbe any{[](uint64_t s, uint64_t e) {
        JoinIndices j;
        for (uint64_t r = s; r < e; ++r) j.emit(r, r);
        return j;
    }};
    const CellRef table = cell_new_ref(Kind::Table, Encoding::Plain, 0);
    QueryCtx ctx;
    JoinMemory mem;
    const CellRef col = int_sequence_vector(0, 1, 200000);
    const std::vector<GatherDescriptor> with_table{{GatherSide::Plain, col}, {GatherSide::Plain, table}};
    const uint32_t refs = col->refcount.load();
    auto t = fake_gather(with_table, 200000, ctx, any, mem);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().variant(), EngineError::Variant::Type);
    EXPECT_EQ(any.calls.load(), 0u);
    EXPECT_EQ(col->refcount.load(), refs);
    EXPECT_EQ(table->refcount.load(), 2u);
    // Output past the budget: Memory, rows_out unchanged.
    FakeProbe twice{[](uint64_t s, uint64_t e) {
        JoinIndices j;
        for (uint64_t r = s; r < e; ++r) j.emit(r, r), j.emit(r, r);
        return j;
    }};
    JoinMemory small(100000);
    auto m = fake_gather(std::vector<GatherDescriptor>{{GatherSide::Plain, col}}, 200000, ctx, twice, small);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().variant(), EngineError::Variant::Memory);
    EXPECT_EQ(ctx.rows_out.load(), 0u);
}

namespace {

// A chunk step over six ranges for the checked thread body: range i yields
// an output holding one new cell, ranges in `fail` record an error naming
// them, `stop_at` stops; every range run is counted.
struct FakeChunks {
    std::vector<uint64_t> fail;
    uint64_t stop_at = UINT64_MAX;
    mutable std::atomic<uint64_t> ran[6] = {};
};
std::optional<ChunkOutput> fake_chunk_step(TaskCursor<ChunkRange, FakeChunks>& c) {
    if (c.at >= c.items.size()) return std::nullopt;
    const uint64_t i = c.items[c.at++].start;
    c.context->ran[i].fetch_add(1);
    if (i == c.context->stop_at) stop("stopped in range " + std::to_string(i));
    if (std::find(c.context->fail.begin(), c.context->fail.end(), i) != c.context->fail.end()) {
        *c.error = EngineError::format("range " + std::to_string(i));
        return std::nullopt;
    }
    ChunkOutput out;
    out.rows = 1;
    out.pieces.push_back({cell_new_ref(Kind::Int, Encoding::Plain, 1)});
    return out;
}
constexpr auto fake_chunks_thread = &scoped_task_body_checked<&fake_chunk_step>;

Result<std::vector<ChunkOutput>> run_fake_chunks(const FakeChunks& f, uint64_t T) {
    std::vector<ChunkRange> items;
    for (uint64_t i = 0; i < 6; ++i) items.push_back({i, i + 1});
    return join_checked_results(scoped_fan_out(std::move(items), T, &f, fake_chunks_thread));
}

}  // namespace

// The checked thread body the fused routes run: with shares of two ranges,
// ranges 1 and 3 failing give range 1's error; a share stops at its failure;
// a stop on any thread beats every error; a thread that released its outputs
// leaves no cell header parked.
TEST(JoinParallel, CheckedThreadBodies) {
    FakeChunks ok;
    auto all = run_fake_chunks(ok, 2);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 6u);
    FakeChunks two{{1, 3}};
    auto first = run_fake_chunks(two, 3);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().display().find("range 1"), std::string::npos);
    // Shares of three ranges, ranges 1 and 4 failing: ranges 2 and 5 never run.
    FakeChunks f{{1, 4}};
    auto e = run_fake_chunks(f, 2);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().display().find("range 1"), std::string::npos);
    const uint64_t want[6] = {1, 1, 0, 1, 1, 0};
    for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(f.ran[i].load(), want[i]) << i;
    FakeChunks s{{1}, 4};
    EXPECT_EQ(stop_text([&] { (void)run_fake_chunks(s, 2); }), "stopped in range 4");
    // One share runs on the calling thread: the outputs of ranges 0 to 2 are
    // released at range 3's failure and their headers flushed.
    flush_parked_headers();
    FakeChunks one{{3}};
    auto serial = run_fake_chunks(one, 1);
    ASSERT_FALSE(serial);
    EXPECT_NE(serial.error().display().find("range 3"), std::string::npos);
    EXPECT_EQ(one.ran[4].load(), 0u);
    EXPECT_EQ(parked_header_count(), 0u);
}

// The claimed items of the fused waves: item 0 holds its thread until every
// other item has run (or a bound passes), which only claiming lets happen,
// since a fixed share would give item 0's thread the items after it. The
// results, in index order, equal the plain map's at one and eight threads;
// a fallible map gives the first error in index order though a later item
// fails first.
TEST(JoinParallel, ClaimedItemsRunOnceInIndexOrder) {
    const uint64_t n = 64;
    auto value = [](uint64_t i) { return i * i + 7 * (i % 3); };
    for (uint64_t T : {uint64_t(1), uint64_t(8)}) {
        std::vector<std::atomic<uint64_t>> runs(n);
        std::vector<std::thread::id> ran_on(n);
        std::atomic<uint64_t> done{0};
        auto got = claimed_map(n, T, [&](uint64_t i) {
            if (i == 0 && T > 1) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (done.load() < n - 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            }
            ran_on[i] = std::this_thread::get_id();
            runs[i].fetch_add(1);
            done.fetch_add(1);
            return value(i);
        });
        ASSERT_EQ(got.size(), n);
        for (uint64_t i = 0; i < n; ++i) {
            EXPECT_EQ(got[i], value(i)) << T << " " << i;
            EXPECT_EQ(runs[i].load(), 1u) << T << " " << i;
        }
        const auto on_first = std::count(ran_on.begin(), ran_on.end(), ran_on[0]);
        EXPECT_EQ(uint64_t(on_first), T > 1 ? 1u : n) << T;
        // Items 5 and 40 fail, 40 at once and 5 after the others are done: item 5's error is the answer.
        std::atomic<uint64_t> finished{0};
        auto failed = claimed_map(n, T, [&](uint64_t i) -> Result<uint64_t> {
            if (i == 5 && T > 1) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (finished.load() < n - 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            }
            finished.fetch_add(1);
            if (i == 5 || i == 40) return fail(EngineError::format("item " + std::to_string(i)));
            return value(i);
        });
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().display().find("item 5"), std::string::npos) << failed.error().display();
    }
}

// Two aligned tables on a unique key: every output block is an input block,
// and no column is decoded for gathers.
TEST(JoinParallel, AlignedTablesShareTheirBlocks) {
    WorkersGuard guard(4);
    const uint64_t n = 200000;
    std::vector<int64_t> k(n), a(n), b(n);
    for (uint64_t i = 0; i < n; ++i) k[i] = int64_t(i), a[i] = int64_t(i * 3 % 1001), b[i] = int64_t(i ^ 5);
    const std::vector<CellRef> lc{plain_blocks(k), plain_blocks(a)}, rc{plain_blocks(k), plain_blocks(b)};
    const std::vector<std::string> ln{"k", "a"}, rn{"k", "b"};
    QueryCtx ctx;
    const uint64_t made = fused_gather_sources_made();
    const std::vector<NamePair> on{{"k", "k"}};
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
        auto got = hash_join(JoinSide{lc, ln}, JoinSide{rc, rn}, on, kind, std::nullopt, ctx);
        ASSERT_TRUE(got);
        const CellRef* in[3] = {&lc[0], &lc[1], &rc[1]};
        for (size_t c = 0; c < 3; ++c) {
            ASSERT_EQ((*got).columns[c]->lanes, n);
            for (uint64_t blk = 0; blk * 2048 < n; ++blk) {
                ASSERT_NE(child_of(*in[c], blk), nullptr);
                EXPECT_EQ(child_of(got->columns[c], blk), child_of(*in[c], blk));
            }
        }
    }
    EXPECT_EQ(fused_gather_sources_made(), made);
}

// ---- pooled phases ----

TEST(JoinParallel, PooledPartitionAndBloom) {
    const CellRef one_leaf = int_sequence_vector(0, 7, 1000);
    const CellRef short_col = int_sequence_vector(0, 7, POOLED_MIN_ROWS - 1);
    const CellRef col = int_sequence_vector(5, 7, POOLED_MIN_ROWS);
    const KeyRuns r1 = *collect_key_runs(one_leaf.get()), rs = *collect_key_runs(short_col.get()),
                  rl = *collect_key_runs(col.get());
    EXPECT_FALSE(join_partition_pooled(r1, 8));
    EXPECT_FALSE(join_partition_pooled(rs, 8));
    EXPECT_FALSE(join_partition_pooled(rl, 1));
    auto pooled = join_partition_pooled(rl, 8);
    ASSERT_TRUE(pooled);
    const auto serial = join_partition_serial(rl);
    ASSERT_EQ(pooled->size(), 64u);
    uint64_t total = 0;
    for (size_t p = 0; p < 64; ++p) {
        ASSERT_EQ((*pooled)[p].size(), serial[p].size());
        for (size_t i = 0; i < serial[p].size(); ++i) {
            ASSERT_EQ((*pooled)[p][i].row, serial[p][i].row);
            ASSERT_EQ((*pooled)[p][i].key, serial[p][i].key);
            ASSERT_EQ(join_partition_of(join_key_hash(serial[p][i].key[0])), p);
        }
        total += serial[p].size();
    }
    EXPECT_EQ(total, POOLED_MIN_ROWS);
    // Nulls stay out; more lanes than leaves.
    const CellRef nulls = ints({1, std::nullopt, 3, std::nullopt});
    const auto few = join_partition_lanes(*collect_key_runs(nulls.get()), 16);
    uint64_t kept = 0;
    for (const auto& l : few) kept += l.size();
    EXPECT_EQ(kept, 2u);
    // Pooled and serial filters agree word for word, and pass every key.
    const JoinBloom b1 = join_build_bloom_lanes(serial, total, 1), b8 = join_build_bloom_lanes(serial, total, 8);
    EXPECT_EQ(b1.words, b8.words);
    EXPECT_EQ(join_build_bloom(serial, total, 8).words, b1.words);
    for (const auto& l : serial)
        for (const auto& e : l) ASSERT_TRUE(join_bloom_test(b8, join_key_hash(e.key[0])));
}

// The build lists made for the flat table (pooled and serial alike) give a
// table whose every key walks the same rows, newest first, as the table of
// the partition tables' lists: keys with many rows, spread over several
// blocks, nulls among them.
TEST(JoinParallel, FlatTableListsKeepEveryKeysRows) {
    std::vector<std::optional<int64_t>> v;
    for (int64_t i = 0; i < int64_t(POOLED_MIN_ROWS); ++i)
        v.push_back(i % 97 == 0 ? std::nullopt : std::optional<int64_t>((i * 7919) % 20011 - 10000));
    const CellRef col = ints(v);
    const KeyRuns runs = *collect_key_runs(col.get());
    auto walk = [](const FlatKeyTable& t, uint64_t key) {
        std::vector<uint32_t> rows;
        for (uint32_t e = t.find(key, FlatKeyTable::hash(key)); e != CHAIN_END; e = t.prev[e]) rows.push_back(t.rows[e]);
        return rows;
    };
    const auto by_part = join_partition_serial(runs);
    const FlatKeyTable want = *flat_key_table(by_part, POOLED_MIN_ROWS);
    auto pooled = join_partition_pooled(runs, 8, ListsFor::FlatTable);
    ASSERT_TRUE(pooled);
    for (const auto& lists : {*pooled, join_partition_serial(runs, ListsFor::FlatTable)}) {
        ASSERT_EQ(lists.size(), 64u);
        const FlatKeyTable got = *flat_key_table(lists, POOLED_MIN_ROWS);
        EXPECT_EQ(got.rows.size(), want.rows.size());
        EXPECT_EQ(got.distinct, want.distinct);
        for (int64_t k = -10001; k <= 10011; ++k) ASSERT_EQ(walk(got, uint64_t(k)), walk(want, uint64_t(k))) << k;
    }
}

// ---- key-runs probe kernels and the limited route's count ----

TEST(JoinParallel, RunsProbeKernels) {
    // Dense with min -3 over five heads: -1 reads heads[2]; 2 and -4 miss.
    DenseKeyTable t;
    t.min = uint64_t(int64_t(-3));
    t.heads = {CHAIN_END, CHAIN_END, 7, CHAIN_END, 9};
    t.next.assign(10, CHAIN_END);
    t.next[7] = 3;
    const CellRef probe = ints({-1, 2, -4, 1, std::nullopt});
    const std::vector<KeyRuns> runs{*collect_key_runs(probe.get())};
    RunsProbeCtx<1> c{runs, {}, &t, 1, 0};
    EXPECT_EQ(pairs_of(runs_dense_probe_chunk(c, 0, 5)), (Pairs{{0, 7}, {0, 3}, {1, -1}, {2, -1}, {3, 9}, {4, -1}}));
    EXPECT_EQ(pairs_of(runs_dense_probe_chunk(c, 1, 1)), Pairs{});
    // Swapped (inner): the build rows 7 then 3 go to the first array.
    c.kind = 0, c.swapped = 1;
    EXPECT_EQ(pairs_of(runs_dense_probe_chunk(c, 0, 3)), (Pairs{{7, 0}, {3, 0}}));
    t.min = 0;
    c.kind = 1, c.swapped = 0;
    EXPECT_EQ(pairs_of(runs_dense_probe_chunk(c, 0, 1)), (Pairs{{0, -1}}));
    // The dense decision at the 2^28 bound and at 16 slots a row.
    EXPECT_TRUE(dense_span((__int128(1) << 28) - 1, uint64_t(1) << 24));
    EXPECT_FALSE(dense_span(__int128(1) << 28, uint64_t(1) << 24));
    EXPECT_TRUE(dense_span(16 * 1000 - 1, 1000));
    EXPECT_FALSE(dense_span(16 * 1000, 1000));
    EXPECT_FALSE(join_runs_swapped(JoinKind::Inner, 10, 20));
    EXPECT_TRUE(join_runs_swapped(JoinKind::Inner, 10, 21));
    EXPECT_FALSE(join_runs_swapped(JoinKind::Left, 10, 21));

    // A limit of 10 over 1,000 pairs (the row-limited route) adds 1,000 to rows_out.
    WorkersGuard guard(4);
    std::vector<OI> lk(70000), rk(1000);
    for (uint64_t i = 0; i < lk.size(); ++i) lk[i] = int64_t(i + 5000);
    for (uint64_t i = 0; i < rk.size(); ++i) rk[i] = int64_t(i * 70 + 5000);
    const Side l = make_side({lk}, "l"), r = make_side({rk}, "r");
    QueryCtx ctx;
    auto got = hash_join(JoinSide{l.cols, l.names}, JoinSide{r.cols, r.names}, on_all(l, r), JoinKind::Inner, 10, ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->columns[0]->lanes, 10u);
    EXPECT_EQ(ctx.rows_out.load(), 1000u);
}
