// The dictionary-operation cache: entries by (dictionary, key), recency order
// and eviction within the budget, values computed once outside the lock,
// failed computations retried, the poisoned lock, and the cached code lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "builder/builder.h"
#include "pipeline/dictops.h"
#include "strviews/strviews.h"
#include "test_util.h"

namespace dravik {
namespace {

// A dictionary column of the given entries.
constexpr auto dict_of = &test_util::strs;

// Makes a Flags value of n bytes. The cache counts such a value as n bytes, which lets the tests
// set budgets by hand.
DictOpValue bytes_value(size_t n, uint8_t v = 1) { return DictOpValue{DictOpValue::Flags{std::vector<uint8_t>(n, v)}}; }

// The snapshot runs from the least to the most recently used entry, so the first key listed is the
// next candidate for eviction.
std::vector<std::string> keys_of(DictOpCache& c) {
    std::vector<std::string> out;
    for (auto& e : c.snapshot()) out.push_back(e.key);
    return out;
}

TEST(DictOps, EntriesAreKeyedByDictionaryAndKeyInRecencyOrder) {
    DictOpCache cache(uint64_t(1) << 30);
    // The two dictionaries have equal strings but are separate cells, so the same key on both must
    // make two entries. With the "cmp:Ne:x" request that is three computations.
    CellRef a = dict_of({"a", "b"}), b = dict_of({"a", "b"});
    int computes = 0;
    auto compute = [&] {
        ++computes;
        return bytes_value(2);
    };
    cache.get_or_compute(a.get(), "cmp:Eq:x", compute);
    cache.get_or_compute(b.get(), "cmp:Eq:x", compute);
    cache.get_or_compute(a.get(), "cmp:Ne:x", compute);
    EXPECT_EQ(computes, 3);
    auto v = cache.get_or_compute(a.get(), "cmp:Eq:x", compute);  // a hit moves to the end
    EXPECT_EQ(computes, 3);
    EXPECT_EQ(expect_dict_bytes(*v).size(), 2u);
    auto snap = cache.snapshot();
    ASSERT_EQ(snap.size(), 3u);
    // The inserts leave the order a/Eq, b/Eq, a/Ne. The hit moves a/Eq to the end, which gives
    // b/Eq, a/Ne, a/Eq.
    EXPECT_EQ(snap[0].dict, b.get());
    EXPECT_EQ(snap[2].dict, a.get());
    EXPECT_EQ(snap[2].key, "cmp:Eq:x");
    // The entry holds its dictionary: the identity stays valid.
    EXPECT_GE(a->refcount.load(), 2u);
}

TEST(DictOps, EvictionGoesLeastRecentlyUsedFirstWithinTheBudget) {
    CellRef d = dict_of({"p", "q"});
    const uint64_t dsize = d->payload_len;
    // Room for three entries of 100 bytes.
    DictOpCache cache(3 * (100 + dsize));
    for (const char* k : {"k1", "k2", "k3"}) cache.get_or_compute(d.get(), k, [] { return bytes_value(100); });
    cache.get_or_compute(d.get(), "k1", [] { return bytes_value(100); });  // k1 now most recent
    cache.get_or_compute(d.get(), "k4", [] { return bytes_value(100); });
    // After the hit the order is k2, k3, k1. Adding k4 goes one entry over the budget, so k2
    // leaves from the front.
    EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"k3", "k1", "k4"}));
}

TEST(DictOps, BudgetBelowOneEntryEvictsRightAfterComputeAndTheCallerKeepsTheValue) {
    CellRef d = dict_of({"p"});
    // With a budget of 0 no computed entry can stay. The returned handle keeps the value alive by
    // itself, so it is still readable after the eviction.
    DictOpCache cache(0);
    auto v = cache.get_or_compute(d.get(), "isin:1|1:p", [] { return bytes_value(1, 7); });
    ASSERT_TRUE(v);
    EXPECT_EQ(expect_dict_bytes(*v)[0], 7);
    EXPECT_TRUE(cache.snapshot().empty());
}

TEST(DictOps, ComputeRunsOutsideTheLockAndPendingEntriesAreNotEvicted) {
    CellRef d = dict_of({"p", "q"});
    DictOpCache cache(0);
    std::vector<DictOpCache::EntryInfo> inside;
    auto outer = cache.get_or_compute(d.get(), "outer", [&] {
        // A nested request on the same cache would deadlock or stop if the lock were held.
        auto inner = cache.get_or_compute(d.get(), "inner", [] { return bytes_value(4); });
        EXPECT_EQ(expect_dict_bytes(*inner).size(), 4u);
        // Taken after the inner request has finished and trimmed the cache, while the outer one is
        // still computing.
        inside = cache.snapshot();
        return bytes_value(2);
    });
    // The inner value was evicted at once; the pending outer entry survived that trim.
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].key, "outer");
    EXPECT_FALSE(inside[0].computed);
    EXPECT_EQ(expect_dict_bytes(*outer).size(), 2u);
    // The outer entry was spared while pending; once it has its value it counts against the zero
    // budget and is evicted like the inner one.
    EXPECT_TRUE(cache.snapshot().empty());
}

TEST(DictOps, ConcurrentRequestsComputeOnce) {
    CellRef d = dict_of({"p", "q"});
    DictOpCache cache(uint64_t(1) << 30);
    std::atomic<int> computes{0};
    // Each thread writes its own slot and the slots are read after the joins, so the vector needs
    // no lock.
    std::vector<DictOpValueRc> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            got[t] = cache.get_or_compute(d.get(), "len", [&] {
                computes.fetch_add(1);
                // The pause keeps the first computation open long enough for other threads to ask
                // for the same key while it is pending.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return bytes_value(2);
            });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(computes.load(), 1);
    // Comparing pointers shows that the threads share one value, not eight equal ones.
    for (auto& v : got) EXPECT_EQ(v.get(), got[0].get());
}

TEST(DictOps, AStopInsideComputeLeavesTheEntryUncomputedAndTheCacheUsable) {
    CellRef d = dict_of({"p"});
    DictOpCache cache(uint64_t(1) << 30);
    // The return type is written out because the body has no return statement and would otherwise
    // deduce void.
    EXPECT_THROW(cache.get_or_compute(d.get(), "k", []() -> DictOpValue { stop("boom"); }), InternalStop);
    auto snap = cache.snapshot();
    // The entry stays in the cache marked as not computed, so the next request for the key runs
    // its own function instead of meeting the old failure.
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_FALSE(snap[0].computed);
    auto v = cache.get_or_compute(d.get(), "k", [] { return bytes_value(1); });
    EXPECT_EQ(expect_dict_bytes(*v).size(), 1u);
}

TEST(DictOps, PoisonedLockAndWrongValueKindStop) {
    CellRef d = dict_of({"p"});
    DictOpCache cache;
    cache.lock().poison();
    try {
        cache.get_or_compute(d.get(), "k", [] { return bytes_value(1); });
        ADD_FAILURE() << "no stop";
    } catch (const InternalStop& s) {
        EXPECT_EQ(s.message(), "assertion failed: !lock.poisoned()");
    }
    // A Words value is handed to the accessor for byte values. It stops on the wrong form instead
    // of reading the words as bytes.
    DictOpValue ints{DictOpValue::Words{{1}}};
    try {
        expect_dict_bytes(ints);
        ADD_FAILURE() << "no stop";
    } catch (const InternalStop& s) {
        EXPECT_EQ(s.message(), "internal error: entered unreachable code: fingerprint discipline");
    }
}

TEST(DictOps, ValueSizesFollowTheirForms) {
    EXPECT_EQ(dict_op_value_size(bytes_value(5)), 5u);
    // Words count eight bytes each, so two make 16. An absent symbol below adds nothing.
    EXPECT_EQ(dict_op_value_size(DictOpValue{DictOpValue::Words{{1, 2}}}), 16u);
    EXPECT_EQ(dict_op_value_size(DictOpValue{DictOpValue::Symbols{std::nullopt}}), 0u);
    EXPECT_LE(dict_cache_budget(), DICT_CACHE_BUDGET_MAX);
}

TEST(DictOps, CodeLookupFindsTheFirstEqualEntry) {
    CellRef d = dict_of({"b", "", "a", "b"});
    StrViews v = build_str_views(d);
    // "b" is entry 0 and entry 3; the lower code wins. A miss gives false with code -1.
    EXPECT_EQ(dict_code_of(&v, d.get(), "b"), (std::pair<bool, int64_t>{true, 0}));
    EXPECT_EQ(dict_code_of(&v, d.get(), ""), (std::pair<bool, int64_t>{true, 1}));
    EXPECT_EQ(dict_code_of(&v, d.get(), "zz"), (std::pair<bool, int64_t>{false, -1}));
    // Without a dictionary cell the lookup still answers from the views, whereas without views the
    // next line reports not found although "a" is in the dictionary.
    EXPECT_EQ(dict_code_of(&v, nullptr, "a"), (std::pair<bool, int64_t>{true, 2}));
    EXPECT_EQ(dict_code_of(nullptr, d.get(), "a").first, false);
    bool cached = false;
    // Looks for the trace of the first lookup in the process-wide cache, filed under the
    // dictionary cell and the key "code:" followed by the text.
    for (auto& e : dict_op_cache().snapshot()) cached |= e.dict == d.get() && e.key == "code:b";
    EXPECT_TRUE(cached);
}

}  // namespace
}  // namespace dravik
