// Spill directories: private fresh directories with their names and counters,
// removal that never follows links, the scope guard on every outcome, run
// names and the sort-run reader's column checks. Each test runs under a
// private $TMPDIR that must hold no spill directory afterwards.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "exec/spill.h"
#include "kernels/table.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class SpillTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        std::string t = "/tmp/dravik-spilltest-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        tmp_ = t;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(spill_entries().empty()) << "a spill directory outlived its test";
        if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
        else unsetenv("TMPDIR");
        spill_dir_remove(tmp_);
    }
    std::vector<std::string> spill_entries() const {
        glob_t g;
        std::vector<std::string> out;
        if (glob((tmp_ + "/dravik-spill-*").c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
        globfree(&g);
        return out;
    }
    std::string tmp_;
    std::optional<std::string> saved_;
};

TEST_F(SpillTest, FreshPrivateDirectoriesWithCounters) {
    const uint64_t n = host_resources().spill_counter.load();
    // A directory made in advance under the predictable name is never used.
    const std::string planted = tmp_ + "/dravik-spill-" + std::to_string(getpid()) + "-sort-" + std::to_string(n);
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    std::vector<std::string> dirs;
    for (const char* tag : {"sort", "group", "join"}) dirs.push_back(spill_dir(tag).value());
    for (size_t i = 0; i < dirs.size(); ++i) {
        const char* tags[] = {"sort", "group", "join"};
        std::string name = dirs[i].substr(tmp_.size() + 1);
        std::regex want("dravik-spill-" + std::to_string(getpid()) + "-" + tags[i] + "-" + std::to_string(n + i) +
                        "-[A-Za-z0-9]{6}");
        EXPECT_TRUE(std::regex_match(name, want)) << name;
        struct stat st;
        ASSERT_EQ(stat(dirs[i].c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(dirs[i], planted);
    }
    EXPECT_NE(spill_dir("sort").value(), spill_dir("sort").value());
    for (const auto& e : spill_entries()) spill_dir_remove(e);
}

TEST_F(SpillTest, RunNames) {
    EXPECT_EQ(spill_run_path("/x/d", 7), "/x/d/run-0007");
    EXPECT_EQ(spill_run_path("/x/d", 0), "/x/d/run-0000");
    EXPECT_EQ(spill_run_path("/x/d", 10000), "/x/d/run-10000");
    // Bytes of the directory's path are kept as they are.
    std::string odd = std::string("/x/\xff\xfe");
    EXPECT_EQ(spill_run_path(odd, 12), odd + "/run-0012");
}

TEST_F(SpillTest, RemovalNeverFollowsLinks) {
    const std::string outside = tmp_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep.txt") << "keep";
    std::string dir;
    {
        SpillDir d = SpillDir::create("sort").value();
        dir = d.path();
        ASSERT_EQ(mkdir((dir + "/run-0000").c_str(), 0700), 0);
        std::ofstream(dir + "/run-0000/c0.dvk") << "data";
        ASSERT_EQ(symlink(outside.c_str(), (dir + "/run-0001").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (dir + "/run-0000/link").c_str()), 0);
    }
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
    // An internal stop unwinding through the guard removes the directory too.
    EXPECT_EQ(stop_text([&] {
                  SpillDir d = SpillDir::create("group").value();
                  dir = d.path();
                  stop_assert("the guard runs while this unwinds");
              }),
              "assertion failed: the guard runs while this unwinds");
    EXPECT_FALSE(exists(dir));
    // A failed creation is an Io error (the base does not exist).
    setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
    auto bad = spill_dir("sort");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant(), EngineError::Variant::Io);
    setenv("TMPDIR", tmp_.c_str(), 1);
}

CellRef run_table(std::vector<std::string> names, std::vector<CellRef> cols) {
    return table_from_columns(names, std::move(cols)).value();
}

TEST_F(SpillTest, SortRunReader) {
    std::vector<OI> keys, rows;
    for (int64_t i = 0; i < 2048; ++i) keys.push_back(i / 2), rows.push_back(5000 + i);
    CellRef t = run_table({"__dravik_key_0", "__dravik_key_1", "__dravik_row_idx"},
                          {ints(keys), ints(keys), ints(rows)});
    SpillRunReader r = spill_run_reader(t, 2).value();
    EXPECT_EQ(r.total, 2048u);
    EXPECT_EQ(r.block_size, 2048u);
    EXPECT_EQ(r.keys.size(), 2u);
    EXPECT_EQ(r.rows[3], 5003);
    r.consumed = 2048;
    ++r.block;
    spill_run_load_block(r);
    EXPECT_EQ(r.block_size, 0u);
    EXPECT_TRUE(r.exhausted());

    CellRef no_key = run_table({"__dravik_key_0", "__dravik_row_idx"}, {ints(keys), ints(rows)});
    EXPECT_EQ(spill_run_reader(no_key, 2).error().display(), "format error: spill run missing key");
    CellRef no_idx = run_table({"__dravik_key_0", "__dravik_key_1"}, {ints(keys), ints(keys)});
    EXPECT_EQ(spill_run_reader(no_idx, 2).error().display(), "format error: spill run missing index");
}

}  // namespace
}  // namespace dravik
