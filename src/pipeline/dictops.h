// The process-wide dictionary-operation cache: results computed once for a
// whole dictionary cell (one byte, word, hash, symbol or span per entry) and
// shared by every block, kernel, query and thread that meets the same
// dictionary with the same operation key. Entries are found by (dictionary
// identity, key text), kept in recency order and trimmed to a byte budget.
// The cache lock is never held while a value is computed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "runtime/stop.h"
#include "strviews/kernels.h"

namespace dravik {

// Upper bound of the cache budget: 512 MiB.
inline constexpr uint64_t DICT_CACHE_BUDGET_MAX = uint64_t(512) << 20;

// Bytes a computed value counts against the budget.
uint64_t dict_op_value_size(const DictOpValue& v);

// One value, computed at most once; concurrent requesters wait for the one
// computation. A computation that stops leaves the slot uncomputed.
class DictOpSlot {
public:
    bool computed() const { return computed_.load(std::memory_order_acquire); }
    // The value's counted size; 0 while not computed.
    uint64_t size() const { return size_.load(std::memory_order_acquire); }
    // Runs compute when nobody has, else waits for the running computation.
    DictOpValueRc get_or_compute(const std::function<DictOpValue()>& compute);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;  // guarded by mu_
    DictOpValueRc value_;   // written once under mu_, before computed_ is set
    std::atomic<bool> computed_{false};
    std::atomic<uint64_t> size_{0};
};
using DictOpSlotRc = std::shared_ptr<DictOpSlot>;

class DictOpCache {
public:
    struct Entry {
        std::string key;
        CellRef dict;  // keeps the identity below from being reused
        DictOpSlotRc slot;
        const Cell* dict_addr;
    };

    // budget: a fixed byte budget, or none for min(host memory budget / 16, 512 MiB).
    explicit DictOpCache(std::optional<uint64_t> budget = std::nullopt) : budget_(budget) {}

    // The budget in force now.
    uint64_t budget() const;

    // Get-or-compute: the value stored under (dict, key), computed with
    // `compute` (outside the lock, at most once per entry) when missing.
    DictOpValueRc get_or_compute(const Cell* dict, std::string_view key, const std::function<DictOpValue()>& compute);

    // Evicts computed entries, least recently used first, until the total
    // size is within the budget. The caller holds the lock.
    void trim_locked();

    // Inspection for diagnostics and tests: (key, dictionary address, computed) in recency order.
    struct EntryInfo {
        std::string key;
        const Cell* dict;
        bool computed;
    };
    std::vector<EntryInfo> snapshot();
    // Drops every entry (tests start from an empty cache with it).
    void clear();
    PoisonMutex& lock() { return lock_; }

private:
    uint64_t entry_size(const Entry& e) const;

    std::optional<uint64_t> budget_;
    PoisonMutex lock_;
    std::vector<Entry> entries_;  // guarded by lock_, least recently used first
};

// The process-wide cache.
DictOpCache& dict_op_cache();

// The one protocol of the cache, over the process-wide instance.
inline DictOpValueRc dict_cache_get_or_compute(const Cell* dict, std::string_view key,
                                               const std::function<DictOpValue()>& compute) {
    return dict_op_cache().get_or_compute(dict, key, compute);
}

// Trims a cache to its budget; the caller holds cache.lock().
inline void dict_cache_trim(DictOpCache& cache) { cache.trim_locked(); }

// The budget of the process-wide cache: min(host memory budget / 16, 512 MiB).
uint64_t dict_cache_budget();

// The bytes of a value, else the stop "fingerprint discipline".
std::span<const uint8_t> expect_dict_bytes(const DictOpValue& v);
// The words of an `Ints` value, else the same stop.
std::span<const uint64_t> expect_dict_ints(const DictOpValue& v);
[[noreturn]] void fingerprint_discipline_failure();

// The first valid entry equal to text, through the "code:{}" key when a
// dictionary cell is given. `values` are the dictionary's decoded text values
// (none: the values are not text and nothing is found).
std::pair<bool, int64_t> dict_code_of(const StrViews* values, const Cell* dict, std::string_view text);

}  // namespace dravik
