// The cache of large mappings: one list of kept mappings in the order they
// were given back, under one mutex (taken once per mapping of a MiB or more,
// far rarer than the work such a mapping carries). A request takes the most
// recently kept mapping of its rounded length, else cuts its length from the
// shortest longer one (a query's freed tables become the next one's slabs
// with their pages in place); a mapping given back joins the end, pushing the
// oldest out while the cap would be passed. Because the list
// is in the order of return, the idle ones are a prefix: a background thread,
// started with the first kept mapping, gives them back every second, or the
// whole list when the machine's available memory runs low. The same thread
// trims the system heap when asked, so no query lane waits for that walk.
#include "blockpool/large.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define DV_LARGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DV_LARGE_ASAN 1
#endif
#endif
#if defined(DV_LARGE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace dravik {

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t LARGE_MAX_BYTES = uint64_t(1) << 56;

// A kept mapping is poisoned under AddressSanitizer, so a use after its
// release is still caught although the memory stays mapped.
void poison(void* p, uint64_t n) {
#if defined(DV_LARGE_ASAN)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}
void unpoison(void* p, uint64_t n) {
#if defined(DV_LARGE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

uint64_t now_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t default_cap() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const uint64_t phys = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
    return std::clamp<uint64_t>(phys / 16, uint64_t(64) << 20, uint64_t(2) << 30);
}

struct Entry {
    void* p;
    uint64_t bytes;
    uint64_t stamp;  // when it was given back
};

// Plain pthread objects, so the whole record is constant-initialised and
// usable from any static initialiser or exit hook.
struct Cache {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // the idle thread waits here while nothing is kept
    Entry entries[LARGE_CACHE_ENTRIES] = {};
    uint32_t count = 0;
    uint64_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t cap = 0;  // set on first use
    bool cap_set = false;
    bool idler = false;   // the idle thread was asked for
    bool running = false; // and it runs
    bool trim = false;    // the idle thread is to trim the system heap
};
// Never destroyed (trivially destructible): threads still running at exit
// give mappings back.
constinit Cache g;

class Locked {
public:
    Locked() { pthread_mutex_lock(&g.lock); }
    ~Locked() { pthread_mutex_unlock(&g.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

uint64_t cap_locked() {
    if (!g.cap_set) {
        g.cap = default_cap();
        g.cap_set = true;
    }
    return g.cap;
}

// Fresh memory from the system: 2 MiB aligned from LARGE_ALIGN_MIN_BYTES
// (mapped 2 MiB longer and trimmed unless the system placed it so already),
// advised onto huge pages from LARGE_HUGE_MIN_BYTES.
void* map_fresh(uint64_t n) {
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(m);
    if (n >= LARGE_ALIGN_MIN_BYTES && a % LARGE_ALIGN_MIN_BYTES != 0) {
        munmap(m, n);
        const uint64_t len = n + LARGE_ALIGN_MIN_BYTES;
        m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(m);
        a = (start + LARGE_ALIGN_MIN_BYTES - 1) & ~(LARGE_ALIGN_MIN_BYTES - 1);
        if (a > start) munmap(m, a - start);
        if (start + len > a + n) munmap(reinterpret_cast<void*>(a + n), start + len - a - n);
    }
    if (n >= LARGE_HUGE_MIN_BYTES) (void)madvise(reinterpret_cast<void*>(a), n, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(a);
}

void unmap_entries(const Entry* e, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        unpoison(e[i].p, e[i].bytes);
        munmap(e[i].p, e[i].bytes);
    }
}

// A kept mapping cut down to a request of n bytes (shorter than it): the
// piece handed out, the rest that stays kept (or is unmapped when under
// LARGE_MIN_BYTES) and a gap to unmap. A piece under LARGE_ALIGN_MIN_BYTES
// needs no alignment and is cut from the end, so the rest keeps the
// mapping's start; a longer one is cut from the start, and the rest begins at
// the next 2 MiB boundary after it. Either way a kept mapping of
// LARGE_ALIGN_MIN_BYTES or more still starts at a 2 MiB boundary.
struct Split {
    void* piece;
    Entry rest;
    Entry gap;
};
Split split_entry(const Entry& e, uint64_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(e.p);
    if (n < LARGE_ALIGN_MIN_BYTES)
        return Split{reinterpret_cast<void*>(a + e.bytes - n), Entry{e.p, e.bytes - n, e.stamp}, Entry{}};
    const uintptr_t end = a + e.bytes;
    const uintptr_t rest = std::min<uintptr_t>(end, (a + n + LARGE_ALIGN_MIN_BYTES - 1) & ~(LARGE_ALIGN_MIN_BYTES - 1));
    return Split{e.p, Entry{reinterpret_cast<void*>(rest), end - rest, e.stamp},
                 Entry{reinterpret_cast<void*>(a + n), rest - (a + n), e.stamp}};
}

uint64_t cut_bytes(const Entry* e, uint32_t n) {
    uint64_t b = 0;
    for (uint32_t i = 0; i < n; ++i) b += e[i].bytes;
    return b;
}

// Under the lock: moves the first n entries to out and closes the gap.
void take_prefix(uint32_t n, Entry* out) {
    std::memcpy(out, g.entries, n * sizeof(Entry));
    for (uint32_t i = 0; i < n; ++i) g.bytes -= g.entries[i].bytes;
    std::memmove(g.entries, g.entries + n, (g.count - n) * sizeof(Entry));
    g.count -= n;
}

// Whether the machine's available memory is below what the cache may hold.
bool memory_short(uint64_t cap) {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return false;
    char line[128];
    uint64_t kib = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %lu kB", &kib) == 1) {
            found = true;
            break;
        }
    std::fclose(f);
    return found && kib * 1024 < cap;
}

void trim_system_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void* idle_loop(void*) {
    for (;;) {
        uint64_t cap;
        {
            Locked l;
            while (g.count == 0 && !g.trim) pthread_cond_wait(&g.wake, &g.lock);
            if (g.trim) {
                g.trim = false;
                pthread_mutex_unlock(&g.lock);
                trim_system_heap();
                pthread_mutex_lock(&g.lock);
                continue;
            }
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            (void)pthread_cond_timedwait(&g.wake, &g.lock, &until);
            if (g.trim) continue;
            cap = cap_locked();
        }
        large_cache_release(memory_short(cap) ? 0 : LARGE_IDLE_NS);
    }
    return nullptr;
}

// A forked child has no idle thread and may have inherited the lock taken.
void after_fork_in_child() {
    g.lock = PTHREAD_MUTEX_INITIALIZER;
    g.wake = PTHREAD_COND_INITIALIZER;
    g.idler = false;
    g.running = false;
    g.trim = false;
}

// Under the lock: starts the idle thread once.
void start_idler_locked() {
    if (g.idler) return;
    g.idler = true;
    static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
    (void)registered;
    // Without the thread, mappings still go back when pushed out by the cap.
    pthread_t t;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 << 10);
    if (pthread_create(&t, &attr, idle_loop, nullptr) == 0) {
        pthread_setname_np(t, "dravik-idle");
        g.running = true;
    }
    pthread_attr_destroy(&attr);
}

}  // namespace

uint64_t large_mapped_bytes(uint64_t bytes) {
    if (bytes < PAGE) return PAGE;
    if (bytes > LARGE_MAX_BYTES) return bytes;  // refused by large_alloc
    const uint64_t top = uint64_t(1) << (63 - std::countl_zero(bytes));
    const uint64_t step = std::max<uint64_t>(PAGE, top / 8);
    return (bytes + step - 1) & ~(step - 1);
}

LargeBlock large_alloc(uint64_t bytes) {
    // No machine maps this much; refusing here also keeps the rounding below
    // from wrapping.
    if (bytes > LARGE_MAX_BYTES) return {};
    const uint64_t n = large_mapped_bytes(bytes);
    Entry cut[2];
    uint32_t cuts = 0;
    void* got = nullptr;
    {
        Locked l;
        // The most recent kept mapping of this length, else the shortest
        // longer one, cut down to this length.
        uint32_t fit = g.count;
        for (uint32_t i = g.count; i-- > 0;) {
            const uint64_t len = g.entries[i].bytes;
            if (len == n) {
                fit = i;
                break;
            }
            if (len > n && (fit == g.count || len < g.entries[fit].bytes)) fit = i;
        }
        if (fit < g.count) {
            Entry& e = g.entries[fit];
            if (e.bytes == n) {
                got = e.p;
                std::memmove(g.entries + fit, g.entries + fit + 1, (g.count - fit - 1) * sizeof(Entry));
                --g.count;
            } else {
                const Split s = split_entry(e, n);
                got = s.piece;
                if (s.rest.bytes >= LARGE_MIN_BYTES) {
                    e = s.rest;
                } else {
                    if (s.rest.bytes) cut[cuts++] = s.rest;
                    std::memmove(g.entries + fit, g.entries + fit + 1, (g.count - fit - 1) * sizeof(Entry));
                    --g.count;
                }
                if (s.gap.bytes) cut[cuts++] = s.gap;
                g.bytes -= cut_bytes(cut, cuts);
            }
            g.bytes -= n;
            ++g.hits;
        } else {
            ++g.misses;
        }
    }
    if (got) {
        unmap_entries(cut, cuts);
        unpoison(got, n);
        return {got, false};
    }
    return {map_fresh(n), true};
}

void large_free(void* p, uint64_t bytes) {
    if (!p) return;
    const uint64_t n = large_mapped_bytes(bytes);
    Entry out[LARGE_CACHE_ENTRIES];
    uint32_t dropped = 0;
    bool kept = false;
    {
        Locked l;
        const uint64_t cap = cap_locked();
        if (n <= cap) {
            uint32_t k = 0;
            uint64_t freed = 0;
            while (k < g.count && (g.bytes - freed + n > cap || g.count - k == LARGE_CACHE_ENTRIES))
                freed += g.entries[k++].bytes;
            take_prefix(k, out);
            dropped = k;
            poison(p, n);
            g.entries[g.count++] = Entry{p, n, now_ns()};
            g.bytes += n;
            kept = true;
            if (g.count == 1) {
                start_idler_locked();
                pthread_cond_broadcast(&g.wake);
            }
        }
    }
    unmap_entries(out, dropped);
    if (!kept) munmap(p, n);
}

LargeCacheUsage large_cache_usage() {
    Locked l;
    return LargeCacheUsage{g.bytes, g.count, g.hits, g.misses, cap_locked()};
}

void large_cache_release(uint64_t idle_ns) {
    Entry out[LARGE_CACHE_ENTRIES];
    uint32_t k = 0;
    {
        Locked l;
        const uint64_t t = now_ns();
        while (k < g.count && (idle_ns == 0 || t - g.entries[k].stamp >= idle_ns)) ++k;
        take_prefix(k, out);
    }
    unmap_entries(out, k);
}

void large_cache_release_shorter(uint64_t bytes) {
    Entry out[LARGE_CACHE_ENTRIES];
    uint32_t k = 0;
    {
        Locked l;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < g.count; ++i) {
            if (g.entries[i].bytes < bytes) {
                g.bytes -= g.entries[i].bytes;
                out[k++] = g.entries[i];
            } else {
                g.entries[kept++] = g.entries[i];
            }
        }
        g.count = kept;
    }
    unmap_entries(out, k);
}

uint64_t large_cache_set_cap(uint64_t bytes) {
    Entry out[LARGE_CACHE_ENTRIES];
    uint32_t k = 0;
    uint64_t old;
    {
        Locked l;
        old = cap_locked();
        g.cap = bytes;
        uint64_t freed = 0;
        while (k < g.count && g.bytes - freed > bytes) freed += g.entries[k++].bytes;
        take_prefix(k, out);
    }
    unmap_entries(out, k);
    return old;
}

void heap_trim_soon() {
    {
        Locked l;
        start_idler_locked();
        if (g.running) {
            g.trim = true;
            pthread_cond_broadcast(&g.wake);
            return;
        }
    }
    trim_system_heap();
}

}  // namespace dravik
