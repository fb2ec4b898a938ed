// Host resources: worker-count setting, the memory budget from injected
// cgroup and /proc files, the cgroup probing order and the cache-size probe.
#include "runtime/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pool/pool.h"

using namespace dravik;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t GiB = 1073741824;

// A throw-away directory standing in for the file-system root.
class FakeRoot {
public:
    FakeRoot() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // local array and not a pointer to a literal; dir_ then keeps its own copy of the
        // resulting name.
        char tmpl[] = "/tmp/dravik-host-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~FakeRoot() { fs::remove_all(dir_); }
    void write(const std::string& path, const std::string& text) {
        // Plain string concatenation matters here: the paths passed in start with a slash, and
        // joining with the fs::path slash operator would drop dir_ and point at the real file
        // system.
        fs::path p = dir_ + path;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before a probe reads it.
        std::ofstream(p) << text;
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace

TEST(Host, WorkerCountFollowsTheSettingElseTheProcessorCount) {
    HostResources& host = host_resources();
    EXPECT_EQ(&host, &host_resources());
    EXPECT_EQ(host.pool->cap(), host_cpu_count());
    set_workers(3);
    EXPECT_EQ(effective_worker_count(host), 3u);
    EXPECT_EQ(effective_workers(), 3u);
    // Zero removes the setting, so the count falls back to the online processors; it also undoes
    // the 3 for tests that run later in this process.
    set_workers(0);
    EXPECT_EQ(effective_worker_count(host), uint64_t(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(HostResources::PARALLEL_MIN_ROWS, 262144u);
}

TEST(Host, BudgetPresetWinsOverTheComputedBudget) {
    HostResources& host = host_resources();
    host.budget_preset = 12345;
    EXPECT_EQ(host_memory_budget(host), 12345u);
    // Zero means no preset, which brings the computed budget back and leaves the shared host
    // object without the 12345.
    host.budget_preset = 0;
    EXPECT_GT(host_memory_budget(host), 0u);
    EXPECT_EQ(host_memory_budget(host) % 8, 0u);
}

TEST(Host, LimitFileTexts) {
    struct Case {
        const char* text;
        std::optional<uint64_t> limit;
    };
    // The cut-off is 2^60: that value and above count as unlimited, while one less is still a
    // limit. Surrounding white space and a leading plus are accepted; a sign of minus, a unit
    // suffix, empty text or a value of 2^64, which overflows, gives no limit.
    const Case cases[] = {
        {"max\n", std::nullopt},
        {"9223372036854771712\n", std::nullopt},
        {"1152921504606846976", std::nullopt},
        {"1152921504606846975", 1152921504606846975ull},
        {"2147483648\n", 2147483648ull},
        {"  +4096 \r\n", 4096},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"12k", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_cgroup_limit(c.text), c.limit);
    }
}

TEST(Host, CgroupLinesGiveTheDirectoriesInReadingOrder) {
    using V = std::vector<std::string>;
    const V tail = {"/sys/fs/cgroup", "/sys/fs/cgroup/memory"};
    // Both mount roots follow whatever the lines yield, without removing duplicates, which is why
    // /sys/fs/cgroup can appear twice in an expected list.
    auto with_tail = [&](V v) {
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // A unified line yields its own directory first, then each parent up to the mount root.
    EXPECT_EQ(cgroup_probe_dirs("0::/user.slice/app.scope\n"),
              with_tail({"/sys/fs/cgroup/user.slice/app.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}));
    // A controller list naming memory is looked up below the memory mount and climbs past it to
    // /sys/fs/cgroup; the cpu-only line adds nothing, and the carriage return is not part of the
    // path.
    EXPECT_EQ(cgroup_probe_dirs("5:cpu,memory:/docker/abc\r\n3:cpu:/other\n"),
              with_tail({"/sys/fs/cgroup/memory/docker/abc", "/sys/fs/cgroup/memory/docker",
                         "/sys/fs/cgroup/memory", "/sys/fs/cgroup"}));
    // Lines with fewer than three fields are skipped, and only the first two colons separate
    // fields, so a:b survives as a directory name.
    EXPECT_EQ(cgroup_probe_dirs("0::/\nbroken line\n1:name=systemd\n0::/a:b"),
              with_tail({"/sys/fs/cgroup", "/sys/fs/cgroup/a:b", "/sys/fs/cgroup"}));
    EXPECT_EQ(cgroup_probe_dirs(std::nullopt), tail);
}

TEST(Host, MemoryBudgetFromInjectedFiles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // Empty when the physical memory size is unknown.
        std::optional<uint64_t> physical;
        uint64_t budget;
    };
    // The budget is four fifths of the smaller of limit and physical memory, rounded down to a
    // multiple of 8: 2147483648 gives 1717986918.4, hence 1717986912. With neither known it is a
    // flat 1 GiB, not reduced to four fifths.
    const Case cases[] = {
        {"unified limit below physical",
         {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "2147483648\n"}},
         16 * GiB,
         1717986912},
        {"max means no limit",
         {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/memory.max", "max\n"}},
         8 * GiB,
         6871947672},
        {"huge v1 value means no limit",
         {{"/proc/self/cgroup", "4:cpu,memory:/docker/abc\n"},
          {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
         8 * GiB,
         6871947672},
        {"smallest limit up the parents wins",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/sys/fs/cgroup/a/b/memory.max", "4294967296\n"},
          {"/sys/fs/cgroup/a/memory.max", "1073741824\n"}},
         16 * GiB,
         858993456},
        {"physical below the limit",
         {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/memory.max", "8589934592\n"}},
         2 * GiB,
         1717986912},
        {"a controller list without memory is skipped",
         {{"/proc/self/cgroup", "3:cpu:/x\n"}, {"/sys/fs/cgroup/x/memory.max", "1024\n"}},
         8 * GiB,
         6871947672},
        {"root files are read without a cgroup file",
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1000000000\n"}},
         std::nullopt,
         800000000},
        {"malformed files count for nothing", {{"/sys/fs/cgroup/memory.max", "lots\n"}}, std::nullopt, GiB},
        {"nothing known gives 1 GiB", {}, std::nullopt, GiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case keeps one case's files from limiting the next.
        FakeRoot root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        EXPECT_EQ(memory_budget_under(root.path(), c.physical), c.budget);
    }
}

TEST(Host, CacheSizesFromCpuZeroEntries) {
    {
        FakeRoot root;
        // With no cache entries at all, the sizes fall back to 512 KiB and 8 MiB.
        CacheSizes cs = cache_sizes_under(root.path());
        EXPECT_EQ(cs.l2, 524288u);
        EXPECT_EQ(cs.l3, 8388608u);
    }
    {
        FakeRoot root;
        const std::string base = "/sys/devices/system/cpu/cpu0/cache/index";
        root.write(base + "0/level", "1\n");
        root.write(base + "0/size", "32K\n");
        // An unreadable level must only skip this entry; the levels in the later index directories
        // still have to be found.
        root.write(base + "1/level", "garbage\n");
        root.write(base + "2/level", "2\n");
        root.write(base + "2/size", "1024K\n");
        root.write(base + "3/level", "3\n");
        root.write(base + "3/size", "+16M\n");
        root.write(base + "4/level", "4\n");
        root.write(base + "4/size", "big\n");
        // The K and M suffixes are binary: 32K is 32 * 1024 = 32768, and +16M is 16 * 1048576 =
        // 16777216.
        EXPECT_EQ(probe_cache_sizes(1, root.path()), 32768u);
        EXPECT_EQ(probe_cache_sizes(2, root.path()), 1048576u);
        EXPECT_EQ(probe_cache_sizes(3, root.path()), 16777216u);
        // Level 4 has an entry but its size does not parse, which gives the same empty result as
        // level 5, which has no entry.
        EXPECT_EQ(probe_cache_sizes(4, root.path()), std::nullopt);
        EXPECT_EQ(probe_cache_sizes(5, root.path()), std::nullopt);
        CacheSizes cs = cache_sizes_under(root.path());
        EXPECT_EQ(cs.l2, 1048576u);
        EXPECT_EQ(cs.l3, 16777216u);
    }
}
