// Host probes and the runtime record. Every probe degrades instead of failing:
// missing, unreadable or malformed files contribute nothing.
#include "runtime/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>

#include "pool/pool.h"

namespace dravik {

namespace {

// Finds out how many workers, how much memory, which cache sizes and which instruction sets the
// engine may use. The memory path runs from /proc/self/cgroup to a list of directories, then to
// the smallest limit in them, which is set against physical memory and cut down to a budget held
// for a second. Cache sizes come from sysfs once per process. The file probes put a root before
// each path and share read_text, trim and parse_u64. State that changes at run time sits in
// atomics, so threads can ask while another one sets it.
constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";
constexpr std::string_view CGROUP_MEMORY_ROOT = "/sys/fs/cgroup/memory";
constexpr std::string_view CPU0_CACHE_INDEX = "/sys/devices/system/cpu/cpu0/cache/index";

// The whole file as text, or none when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    // Reads until end of file instead of asking for the size first, because files under /proc
    // report a size of 0.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read has delivered nothing, so repeating it loses no bytes.
            if (errno == EINTR) continue;
            ::close(fd);
            // What was read so far is dropped, so a caller never parses a number cut short.
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// A decimal unsigned number filling the whole text, with an optional leading
// "+"; none for any other character, an empty text or an overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
    // std::from_chars does not accept a leading "+". Only one is removed: "++5" fails the digit
    // test below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // from_chars reports success when it stops at a non-digit, so the pointer test is what rejects
    // "12x"; an overflow shows up in ec.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Path components, empty ones (from "//" or a trailing "/") left out.
std::vector<std::string_view> components(std::string_view path) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Joins the first count components, so a smaller count names an ancestor directory; count must not
// exceed comps.size().
std::string join_components(const std::vector<std::string_view>& comps, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += '/';
        out += comps[i];
    }
    return out.empty() ? std::string("/") : out;
}

// Compares whole components, so "/sys/fs/cgroup2" is not under the root, while the root itself is.
bool under_cgroup_root(const std::vector<std::string_view>& comps, size_t count) {
    static const std::vector<std::string_view> root = components(CGROUP_ROOT);
    if (count < root.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (comps[i] != root[i]) return false;
    return true;
}

void read_limits(const std::string& root, const std::string& dir, std::optional<uint64_t>& limit) {
    // The first name is the cgroup v2 file, the second the v1 file. A missing file or a value
    // meaning "unlimited" leaves the limit found so far untouched.
    for (const char* name : {"/memory.max", "/memory.limit_in_bytes"}) {
        auto text = read_text(root + dir + name);
        if (!text) continue;
        auto v = parse_cgroup_limit(*text);
        if (v && (!limit || *v < *limit)) limit = v;
    }
}

HostResources* host_resources_init() {
    auto* r = new HostResources();  // never destroyed: workers live as long as the process
    r->pool = WorkerPool::create(host_cpu_count());
    return r;
}

}  // namespace

HostResources& host_resources() {
    static HostResources* r = host_resources_init();
    return *r;
}

uint64_t host_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell; falling back to 1 keeps the worker count from being
    // 0.
    return n > 0 ? uint64_t(n) : 1;
}

uint64_t effective_worker_count(const HostResources& host) {
    // Relaxed order is enough, as the number stands alone and publishes no other data.
    uint64_t w = host.workers.load(std::memory_order_relaxed);
    return w != 0 ? w : host_cpu_count();
}

void set_workers(uint64_t n) { host_resources().workers.store(n, std::memory_order_relaxed); }

uint64_t effective_workers() { return effective_worker_count(host_resources()); }

std::optional<uint64_t> parse_cgroup_limit(std::string_view text) {
    std::string_view t = trim(text);
    if (t == "max") return std::nullopt;
    auto v = parse_u64(t);
    // cgroup v1 shows "no limit" as a number close to 2^63, which must not count as a real limit.
    if (!v || *v >= CGROUP_UNLIMITED_FROM) return std::nullopt;
    return v;
}

std::vector<std::string> cgroup_probe_dirs(const std::optional<std::string>& cgroup_text) {
    std::vector<std::string> dirs;
    if (cgroup_text) {
        std::string_view text = *cgroup_text;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // hierarchy id : controller list : path (the path keeps further colons)
            size_t c1 = line.find(':');
            if (c1 == std::string_view::npos) continue;
            size_t c2 = line.find(':', c1 + 1);
            if (c2 == std::string_view::npos) continue;
            std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
            std::string_view path = line.substr(c2 + 1);

            std::string_view base;
            // An empty controller list marks the unified v2 hierarchy, as in "0::/a/b".
            if (controllers.empty()) {
                base = CGROUP_ROOT;
            } else {
                bool memory = false;
                size_t i = 0;
                while (i <= controllers.size()) {
                    size_t j = controllers.find(',', i);
                    if (j == std::string_view::npos) j = controllers.size();
                    // Whole names are compared. For "cpu,memory" the rounds see "cpu" at 0 and
                    // "memory" at 4, then i becomes 11 and the loop ends.
                    if (controllers.substr(i, j - i) == "memory") memory = true;
                    i = j + 1;
                }
                if (!memory) continue;
                base = CGROUP_MEMORY_ROOT;
            }
            while (!path.empty() && path.front() == '/') path.remove_prefix(1);
            std::string candidate(base);
            if (!path.empty()) {
                candidate += '/';
                candidate += path;
            }
            auto comps = components(candidate);
            dirs.push_back(join_components(comps, comps.size()));
            // A limit on a parent group binds its children too, so every ancestor down to the
            // cgroup root is probed. "0::/a/b" gives /sys/fs/cgroup/a/b, /sys/fs/cgroup/a and
            // /sys/fs/cgroup; with two components left the walk stops.
            for (size_t n = comps.size(); n-- > 0;) {
                if (!under_cgroup_root(comps, n)) break;
                dirs.push_back(join_components(comps, n));
            }
        }
    }
    // Added even when no line matched or the text was unreadable. Repeated directories do no harm,
    // because only the smallest limit is kept.
    dirs.emplace_back(CGROUP_ROOT);
    dirs.emplace_back(CGROUP_MEMORY_ROOT);
    return dirs;
}

std::optional<uint64_t> cgroup_memory_limit(const std::string& root) {
    std::optional<uint64_t> limit;
    for (const auto& dir : cgroup_probe_dirs(read_text(root + "/proc/self/cgroup")))
        read_limits(root, dir, limit);
    return limit;
}

std::optional<uint64_t> host_physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    return uint64_t(pages) * uint64_t(page);
}

uint64_t memory_budget_under(const std::string& root, std::optional<uint64_t> physical) {
    std::optional<uint64_t> limit = cgroup_memory_limit(root);
    uint64_t base;
    if (physical && limit)
        base = *limit < *physical ? *limit : *physical;
    else if (physical)
        base = *physical;
    else if (limit)
        base = *limit;
    else
        return HOST_DEFAULT_BUDGET;
    // Dividing first avoids overflow and yields a multiple of 8: a base of 1005 gives 100 * 8 =
    // 800. The default budget above is returned without this cut.
    return (base / 10) * 8;
}

namespace {

// The last budget read from the system and when (steady clock, nanoseconds).
std::atomic<uint64_t> g_budget_read{0};
std::atomic<int64_t> g_budget_read_at{0};
// How long a budget read from the system stands before its files are read again.
constexpr int64_t BUDGET_STANDS_NS = 1'000'000'000;

}  // namespace

uint64_t host_memory_budget(const HostResources& host) {
    uint64_t preset = host.budget_preset.load(std::memory_order_relaxed);
    if (preset != 0) return preset;
    // A query asks several times, and the limit files seldom change: a reading
    // stands for a second.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const uint64_t last = g_budget_read.load(std::memory_order_acquire);
    const int64_t at = g_budget_read_at.load(std::memory_order_acquire);
    // 0 means nothing has been read yet. now can lie before at when another thread stored a later
    // time after this one took its clock; the files are then read again.
    if (last != 0 && now >= at && now - at < BUDGET_STANDS_NS) return last;
    const uint64_t b = memory_budget_under("", host_physical_memory());
    // The time goes in before the budget, so a thread that sees the new budget also sees this time
    // or a later one.
    g_budget_read_at.store(now, std::memory_order_release);
    g_budget_read.store(b, std::memory_order_release);
    return b;
}

std::optional<uint64_t> probe_cache_sizes(uint32_t level, const std::string& root) {
    // Entry numbers are not cache levels, so each entry's level file is checked. The first match
    // decides: a bad size there ends the search.
    for (int i = 0; i <= 4; ++i) {
        std::string dir = root + std::string(CPU0_CACHE_INDEX) + std::to_string(i);
        auto level_text = read_text(dir + "/level");
        if (!level_text) continue;
        auto lv = parse_u64(trim(*level_text));
        if (!lv || *lv > UINT32_MAX) continue;
        if (*lv != level) continue;
        auto size_text = read_text(dir + "/size");
        if (!size_text) return std::nullopt;
        std::string_view s = trim(*size_text);
        uint64_t mult = 1;
        if (!s.empty() && s.back() == 'K') {
            mult = 1024;
            s.remove_suffix(1);
        } else if (!s.empty() && s.back() == 'M') {
            mult = 1048576;
            s.remove_suffix(1);
        }
        auto v = parse_u64(s);
        // Tested by division so the product cannot wrap; "2048K" passes and gives 2048 * 1024 =
        // 2097152.
        if (!v || *v > UINT64_MAX / mult) return std::nullopt;
        return *v * mult;
    }
    return std::nullopt;
}

CacheSizes cache_sizes_under(const std::string& root) {
    CacheSizes cs;
    cs.l2 = probe_cache_sizes(2, root).value_or(DEFAULT_L2_BYTES);
    cs.l3 = probe_cache_sizes(3, root).value_or(DEFAULT_L3_BYTES);
    return cs;
}

const CacheSizes& cache_sizes() {
    static const CacheSizes cs = cache_sizes_under("");
    return cs;
}

namespace {
// Starts at the widest set, meaning no cap. The comparisons below rely on the Isa values rising
// with register width.
std::atomic<uint8_t> isa_cap{uint8_t(Isa::Avx512)};
}

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    // The cap is read on each call, outside the static, so a test switch takes effect after the
    // processor has been asked.
    return has && isa_cap.load(std::memory_order_relaxed) >= uint8_t(Isa::Avx2);
}

bool cpu_has_avx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        // Names the same features as DV_AVX512_TARGET; a copy compiled for one the processor lacks
        // would die on an illegal instruction.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return has && isa_cap.load(std::memory_order_relaxed) >= uint8_t(Isa::Avx512);
}

// Switching off lifts any cap, including one set through force_isa_cap.
void force_baseline_isa(bool on) { force_isa_cap(on ? Isa::Base : Isa::Avx512); }

void force_isa_cap(Isa widest) { isa_cap.store(uint8_t(widest), std::memory_order_relaxed); }

}  // namespace dravik
