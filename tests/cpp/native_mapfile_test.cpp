// File mappings: whole-file read-only maps, image mappings, and the column-file
// mapping cache (identity checks on rewrite, LRU eviction that unmaps only once
// no cell borrows).
#include "io/native/mapfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "alloc/cell.h"
#include "alloc/mapping.h"
#include "native_tmpdir.h"

using namespace dravik;
using namespace dravik::native_test;

namespace {

bool is_mapped(const void* p, uint64_t len) {
    long page = sysconf(_SC_PAGESIZE);
    auto a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(page - 1);
    return msync(reinterpret_cast<void*>(a), len, MS_ASYNC) == 0;
}

}  // namespace

TEST(MapFile, MapsWholeFilesAndReportsEveryFailure) {
    TmpDir d;
    write_bytes(d.file("a"), std::string_view("hello"));
    auto m = map_file(d.file("a"));
    ASSERT_TRUE(m);
    MappingGuard guard(*m);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(guard.bytes().data()), guard.bytes().size()), "hello");

    write_bytes(d.file("empty"), std::string_view(""));
    auto e = map_file(d.file("empty"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "format error: empty file");

    auto missing = map_file(d.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().variant(), EngineError::Variant::Io);
    EXPECT_EQ(missing.error().os_code(), ENOENT);

    auto nul = map_file(std::string_view("ab\0c", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "io error: nul byte found in provided data at position: 2");
    auto nul2 = map_column_file(std::string_view("ab\0c", 4));
    ASSERT_FALSE(nul2);
    EXPECT_EQ(nul2.error().display(), "io error: file name contained an unexpected NUL byte");

    auto img0 = alloc_image_mapping(0);
    ASSERT_FALSE(img0);
    EXPECT_EQ(img0.error().display(), "format error: empty column image");
    auto img = alloc_image_mapping(10000);
    ASSERT_TRUE(img);
    const_cast<uint8_t*>(img->start)[9999] = 7;
    unmap_mapping(*img);
}

TEST(MapColumnFile, SharesUnchangedFilesAndRemapsARewriteWithTheSameSizeAndTimes) {
    TmpDir d;
    std::string p = d.file("c000.dvk");
    write_bytes(p, std::string(5000, 'a'));
    auto a = map_column_file(p);
    ASSERT_TRUE(a);
    auto b = map_column_file(p);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->start, b->start);
    EXPECT_EQ(mapping_refs(a->start), 3u);  // two callers and the cache
    mapping_release(b->start);

    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // Same inode, same size, and the modification time put back to the exact
    // second and nanosecond: only the change time tells the rewrite apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string z(5000, 'z');
    ASSERT_EQ(pwrite(fd, z.data(), z.size(), 0), ssize_t(z.size()));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);

    auto c = map_column_file(p);
    ASSERT_TRUE(c);
    EXPECT_NE(c->start, a->start);
    EXPECT_EQ(c->start[0], 'z');
    // The old mapping stays while its caller holds it; the cache gave its own
    // reference back.
    EXPECT_EQ(mapping_refs(a->start), 1u);
    mapping_release(a->start);
    mapping_release(c->start);
    file_mapping_cache_clear();
}

TEST(MapColumnFile, EvictsTheLeastRecentlyUsedAndUnmapsOnceNoCellBorrows) {
    file_mapping_cache_clear();
    TmpDir d;
    std::vector<std::string> paths;
    for (uint64_t i = 0; i <= FILE_MAPPING_CACHE_ENTRIES; ++i) {
        paths.push_back(d.file("f" + std::to_string(i)));
        write_bytes(paths.back(), std::string(100, char('a' + i % 26)));
    }
    auto first = map_column_file(paths[0]);
    ASSERT_TRUE(first);
    CellRef borrow = cell_over_mapping(Kind::Int, Encoding::Plain, 8, first->start, 64);
    mapping_release(first->start);
    auto second = map_column_file(paths[1]);
    ASSERT_TRUE(second);
    mapping_release(second->start);
    // Touch the first again so the second is now the oldest.
    auto again = map_column_file(paths[0]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->start, first->start);
    mapping_release(again->start);

    for (uint64_t i = 2; i < FILE_MAPPING_CACHE_ENTRIES; ++i) {
        auto m = map_column_file(paths[i]);
        ASSERT_TRUE(m);
        mapping_release(m->start);
    }
    EXPECT_EQ(file_mapping_cache_stats().entries, FILE_MAPPING_CACHE_ENTRIES);
    EXPECT_TRUE(is_mapped(second->start, 100));
    auto last = map_column_file(paths.back());  // evicts the second file
    ASSERT_TRUE(last);
    mapping_release(last->start);
    EXPECT_EQ(file_mapping_cache_stats().entries, FILE_MAPPING_CACHE_ENTRIES);
    EXPECT_EQ(file_mapping_cache_stats().bytes, FILE_MAPPING_CACHE_ENTRIES * 100);
    EXPECT_FALSE(is_mapped(second->start, 100));

    // Clearing the cache leaves the borrowed file mapped until its cell goes.
    file_mapping_cache_clear();
    EXPECT_TRUE(is_mapped(first->start, 100));
    EXPECT_EQ(borrow->payload[0], 'a');
    borrow.reset();
    EXPECT_FALSE(is_mapped(first->start, 100));
}
