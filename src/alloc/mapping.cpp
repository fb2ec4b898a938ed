// External-mapping registry: one mutex, an ordered map from mapping start to
// (length, count). Unmapping happens under the lock so no other thread can find
// an entry that is going away.
#include "alloc/mapping.h"

#include <sys/mman.h>

#include <map>

#include "runtime/stop.h"

namespace dravik {

namespace {

struct Entry {
    uint64_t length;
    uint64_t count;
};

struct Registry {
    PoisonMutex mu;
    std::map<uintptr_t, Entry> map;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: cells may outlive static teardown
    return *r;
}

// Finds the mapping containing the address. On failure the registry lock is
// released before the stop is raised, so one bad address does not break the
// registry for the rest of the process.
std::map<uintptr_t, Entry>::iterator find_or_stop(Registry& r, PoisonMutex::Guard& g, const void* address) {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto it = r.map.upper_bound(a);
    if (it == r.map.begin()) {
        g.unlock();
        stop("payload does not belong to a registered mapping");
    }
    --it;
    if (a >= it->first + it->second.length) {
        g.unlock();
        stop("payload past its mapping");
    }
    return it;
}

}  // namespace

void mapping_register(const void* start, uint64_t length) {
    Registry& r = registry();
    auto g = r.mu.lock();
    r.map[reinterpret_cast<uintptr_t>(start)] = Entry{length, 1};
}

void mapping_retain(const void* address) {
    Registry& r = registry();
    auto g = r.mu.lock();
    auto it = find_or_stop(r, g, address);
    ++it->second.count;
}

void mapping_release(const void* address) {
    Registry& r = registry();
    auto g = r.mu.lock();
    auto it = find_or_stop(r, g, address);
    if (--it->second.count == 0) {
        void* start = reinterpret_cast<void*>(it->first);
        uint64_t len = it->second.length;
        r.map.erase(it);
        munmap(start, len);
    }
}

const void* mapping_find(const void* address) {
    Registry& r = registry();
    auto g = r.mu.lock();
    return reinterpret_cast<const void*>(find_or_stop(r, g, address)->first);
}

uint64_t mapping_refs(const void* address) {
    Registry& r = registry();
    auto g = r.mu.lock();
    return find_or_stop(r, g, address)->second.count;
}

uint64_t mapping_count() {
    Registry& r = registry();
    auto g = r.mu.lock();
    return r.map.size();
}

}  // namespace dravik
