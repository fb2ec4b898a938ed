// The dictionary-operation cache: lookup and insertion under one poisonable
// lock, values computed outside it through per-entry slots, and trimming to
// the byte budget before every insertion and after every computation.
#include "pipeline/dictops.h"

#include <algorithm>

#include "runtime/host.h"

namespace dravik {

// Counts elements, not vector capacity or object overhead: 1000 words count as 8000 bytes, and a
// null symbols pointer counts as 0.
uint64_t dict_op_value_size(const DictOpValue& v) {
    struct Size {
        uint64_t operator()(const DictOpValue::Flags& f) const { return f.flags.size(); }
        uint64_t operator()(const DictOpValue::Words& w) const { return 8 * w.words.size(); }
        uint64_t operator()(const DictOpValue::Hashes& h) const { return 8 * h.hashes.size(); }
        uint64_t operator()(const DictOpValue::Symbols& s) const { return s.symbols ? 8 * s.symbols->size() : 0; }
        uint64_t operator()(const ExtractedSpans& s) const {
            return 8 * s.spans.size() + s.validity.size() + (s.bytes ? s.bytes->size() : 0);
        }
    };
    return std::visit(Size{}, v.value);
}

DictOpValueRc DictOpSlot::get_or_compute(const std::function<DictOpValue()>& compute) {
    std::unique_lock<std::mutex> g(mu_);
    // The state is checked again after each wake, because a wake can also mean that the
    // computation threw. In that case running_ is false and computed_ is not set, so one waiter
    // leaves the loop and becomes the next to compute.
    for (;;) {
        if (computed_.load(std::memory_order_acquire)) return value_;
        if (!running_) break;
        cv_.wait(g);
    }
    running_ = true;
    // compute runs without mu_, so other requesters can get in and wait on cv_. It must not
    // request this same slot, or it would wait for itself.
    g.unlock();
    DictOpValueRc value;
    try {
        value = std::make_shared<const DictOpValue>(compute());
    } catch (...) {
        // The slot stays uncomputed; a waiter (or a later request) computes it again.
        g.lock();
        running_ = false;
        cv_.notify_all();
        throw;
    }
    g.lock();
    value_ = value;
    // Stored before computed_, so a thread that sees computed() return true also reads the final
    // size.
    size_.store(dict_op_value_size(*value), std::memory_order_release);
    computed_.store(true, std::memory_order_release);
    running_ = false;
    cv_.notify_all();
    return value;
}

// A host budget of 4 GiB gives 256 MiB; from 8 GiB upwards the cap of 512 MiB applies.
uint64_t dict_cache_budget() {
    return std::min(host_memory_budget(host_resources()) / 16, DICT_CACHE_BUDGET_MAX);
}

uint64_t DictOpCache::budget() const { return budget_ ? *budget_ : dict_cache_budget(); }

// An entry keeps its dictionary cell alive, so an unmapped payload counts too, once per entry: two
// keys on one dictionary count it twice.
uint64_t DictOpCache::entry_size(const Entry& e) const {
    uint64_t s = e.slot->size();
    if (!(e.dict->attrs & attrs::MAPPED)) s += e.dict->payload_len;
    return s;
}

// With a limit of 100 and computed entries of 60, 50 and 30, oldest first, the total of 140 drops
// to 80 after the first eviction and the loop stops. Entries still uncomputed are stepped over, so
// the total can stay above the limit. The index does not move after an erase, since the next entry
// shifts into its place.
void DictOpCache::trim_locked() {
    const uint64_t limit = budget();
    uint64_t total = 0;
    for (const Entry& e : entries_) total += entry_size(e);
    if (total <= limit) return;
    size_t i = 0;
    while (total > limit && i < entries_.size()) {
        if (!entries_[i].slot->computed()) {
            ++i;
            continue;
        }
        total -= entry_size(entries_[i]);
        entries_.erase(entries_.begin() + ptrdiff_t(i));
    }
}

DictOpValueRc DictOpCache::get_or_compute(const Cell* dict, std::string_view key,
                                          const std::function<DictOpValue()>& compute) {
    DV_ASSERT(dict != nullptr);
    DictOpSlotRc slot;
    {
        auto guard = lock_.lock();
        // Dictionaries match by address, not by content; the reference each entry holds makes that
        // address a valid identity.
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.dict_addr == dict && e.key.size() == key.size() && e.key == key;
        });
        if (it != entries_.end()) {
            // A hit moves to the back, which keeps the front least recently used for trim_locked.
            Entry e = std::move(*it);
            entries_.erase(it);
            slot = e.slot;
            entries_.push_back(std::move(e));
        } else {
            slot = std::make_shared<DictOpSlot>();
            trim_locked();
            entries_.push_back(Entry{std::string(key), CellRef::retain(const_cast<Cell*>(dict)), slot, dict});
        }
    }
    if (slot->computed()) return slot->get_or_compute(compute);
    // If compute throws, the entry stays listed with its uncomputed slot, and the next request for
    // the key tries again.
    DictOpValueRc value = slot->get_or_compute(compute);
    {
        // The new value's size is known now; it counts against the budget.
        auto guard = lock_.lock();
        // This may evict the value just computed when it alone exceeds the budget; the caller's
        // shared pointer still keeps it alive.
        trim_locked();
    }
    return value;
}

std::vector<DictOpCache::EntryInfo> DictOpCache::snapshot() {
    auto guard = lock_.lock();
    std::vector<EntryInfo> out;
    for (const Entry& e : entries_) out.push_back({e.key, e.dict_addr, e.slot->computed()});
    return out;
}

void DictOpCache::clear() {
    // Declared outside the locked scope, so the entries and the references they hold are released
    // after the lock is dropped.
    std::vector<Entry> dropped;
    {
        auto guard = lock_.lock();
        dropped.swap(entries_);
    }
}

DictOpCache& dict_op_cache() {
    // Never destroyed: entries hold cells, which are not released from static destructors.
    static DictOpCache* cache = new DictOpCache();
    return *cache;
}

void fingerprint_discipline_failure() { stop_unreachable("fingerprint discipline"); }

// The span points into v, so the caller must hold the value for as long as it reads the span.
std::span<const uint8_t> expect_dict_bytes(const DictOpValue& v) {
    const auto* f = std::get_if<DictOpValue::Flags>(&v.value);
    if (!f) fingerprint_discipline_failure();
    return f->flags;
}

std::span<const uint64_t> expect_dict_ints(const DictOpValue& v) {
    const auto* w = std::get_if<DictOpValue::Words>(&v.value);
    if (!w) fingerprint_discipline_failure();
    return w->words;
}

namespace {

// Returns the lowest matching index, or -1. Only rows present in both views and validity are
// searched, and lengths are compared before any bytes are read.
int64_t search_code(const StrViews& values, std::string_view text) {
    const uint64_t n = std::min<uint64_t>(values.views.size(), values.validity.size());
    for (uint64_t i = 0; i < n; ++i) {
        if (!(values.validity[i] & 1)) continue;
        const View& v = values.views[i];
        if (v.len != text.size()) continue;
        if (!v.is_inline() && v.address() == nullptr) continue;
        if (v.bytes() == text) return int64_t(i);
    }
    return -1;
}

}  // namespace

std::pair<bool, int64_t> dict_code_of(const StrViews* values, const Cell* dict, std::string_view text) {
    if (!values) return {false, -1};
    if (!dict) {
        int64_t code = search_code(*values, text);
        return {code >= 0, code};
    }
    // The key holds only the text, so a given dictionary cell must come with the same decoded
    // values on every call.
    std::string key = "code:";
    key.append(text);
    DictOpValueRc v = dict_cache_get_or_compute(dict, key, [&] {
        // A miss is cached as well: -1 is stored as the largest unsigned word and turns back into
        // -1 in the cast below.
        return DictOpValue{DictOpValue::Words{{uint64_t(search_code(*values, text))}}};
    });
    auto words = expect_dict_ints(*v);
    DV_ASSERT(!words.empty());
    int64_t code = int64_t(words[0]);
    return {code >= 0, code};
}

}  // namespace dravik
