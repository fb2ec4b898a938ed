// External-mapping registry: counts per mapping, unmapping on the last release,
// cells over a mapping, and the stops for addresses outside every mapping.
#include "alloc/mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "alloc/cell.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Exercises the mapping registry with real anonymous mmap pages, and asks the kernel through msync
// whether they still exist instead of relying on the registry's own count. Each test registers a
// range, which starts with one count, takes and gives back counts directly or through cells, and
// checks that the pages go away with the last count. A registered range is never passed to munmap
// here, because the final release does that.
constexpr uint64_t LEN = 4 * 4096;

uint8_t* map_pages(uint64_t len = LEN) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<uint8_t*>(p);
}

// True while the pages are mapped (msync reports ENOMEM for unmapped ranges).
bool is_mapped(const void* p, uint64_t len = LEN) {
    // msync needs a page-aligned address, so callers pass the start of a mapping and not an
    // address inside it.
    return msync(const_cast<void*>(p), len, MS_ASYNC) == 0;
}

}  // namespace

TEST(Mapping, SingleReleaseOfTheRegistrantUnmaps) {
    uint64_t before = mapping_count();
    uint8_t* m = map_pages();
    mapping_register(m, LEN);
    EXPECT_EQ(mapping_count(), before + 1);
    EXPECT_EQ(mapping_find(m + 100), m);
    mapping_release(m + LEN - 1);  // any address inside the mapping
    EXPECT_EQ(mapping_count(), before);
    EXPECT_FALSE(is_mapped(m));
}

TEST(Mapping, CellsKeepTheMappingUntilTheLastOneIsReleased) {
    uint8_t* m = map_pages();
    m[5000] = 42;
    mapping_register(m, LEN);
    CellRef a = cell_over_mapping(Kind::Int, Encoding::Plain, 16, m + 4096, 128);
    // 4096 + 904 = 5000, so this cell's payload begins at the byte set to 42 above.
    CellRef b = cell_over_mapping(Kind::Int, Encoding::Plain, 16, m + 4096 + 904, 128);
    EXPECT_EQ(a->attrs, attrs::MAPPED | attrs::BORROWED);
    EXPECT_EQ(a->payload, m + 4096);
    EXPECT_EQ(a->payload_len, 128u);
    EXPECT_EQ(a->lanes, 16u);
    EXPECT_TRUE(a.is_unique());
    EXPECT_EQ(b->payload[0], 42);
    // One count from the registration and one for each cell. The releases below take it from 3 to
    // 2, 1 and then 0.
    EXPECT_EQ(mapping_refs(m), 3u);

    mapping_release(m);
    EXPECT_TRUE(is_mapped(m));
    a.reset();
    EXPECT_TRUE(is_mapped(m));
    EXPECT_EQ(mapping_refs(m), 1u);
    b.reset();
    EXPECT_FALSE(is_mapped(m));
    EXPECT_EQ(stop_text([&] { mapping_find(m); }).find("payload"), 0u);
}

TEST(Mapping, AddressesOutsideEveryMappingStopWithoutBreakingTheRegistry) {
    uint8_t* m = map_pages(2 * LEN);
    munmap(m + LEN, LEN);  // nothing can be registered right above the mapping
    mapping_register(m, LEN);
    EXPECT_EQ(stop_text([&] { mapping_retain(m + LEN); }), "payload past its mapping");
    EXPECT_EQ(stop_text([&] { mapping_retain(reinterpret_cast<const void*>(uintptr_t(16))); }),
              "payload does not belong to a registered mapping");
    EXPECT_EQ(stop_text([&] { (void)cell_over_mapping(Kind::Int, Encoding::Plain, 1, m + LEN, 8); }),
              "payload past its mapping");
    // The lock was released before each stop: the registry still works.
    EXPECT_EQ(mapping_refs(m), 1u);
    // The count goes 1, 2, 1, 0, so a count leaked by one of the stopped calls would leave the
    // pages mapped.
    mapping_retain(m + 1);
    mapping_release(m + 2);
    mapping_release(m);
    EXPECT_FALSE(is_mapped(m));
}

TEST(Mapping, CountsGoToTheMappingThatContainsTheAddress) {
    uint8_t* lo = map_pages();
    uint8_t* hi = map_pages();
    // mmap may return the two ranges in either order. After the swap, addresses in hi lie above
    // both starts, so the lookup has to pick the nearer one.
    if (hi < lo) std::swap(lo, hi);
    mapping_register(lo, LEN);
    mapping_register(hi, LEN);
    mapping_retain(hi + 10);
    EXPECT_EQ(mapping_refs(hi), 2u);
    EXPECT_EQ(mapping_refs(lo), 1u);
    EXPECT_EQ(mapping_find(hi + LEN - 1), hi);
    EXPECT_EQ(mapping_find(lo + LEN - 1), lo);

    // Registering an existing start again replaces the entry with count 1.
    mapping_register(hi, LEN);
    EXPECT_EQ(mapping_refs(hi), 1u);
    mapping_release(hi);
    mapping_release(lo);
    EXPECT_FALSE(is_mapped(hi));
    EXPECT_FALSE(is_mapped(lo));
}

TEST(Mapping, CellsReleasedOnOtherThreadsUnmapOnce) {
    uint8_t* m = map_pages();
    mapping_register(m, LEN);
    std::vector<CellRef> cells;
    for (int i = 0; i < 32; ++i) cells.push_back(cell_over_mapping(Kind::Int, Encoding::Plain, 1, m + i * 64, 64));
    // Dropping the registrant's count before the threads start leaves the cells as the only
    // holders, so the last release happens on a worker.
    mapping_release(m);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        // Each thread takes eight references by move, for example cells 8 to 15 for t = 1. The
        // vector cells outlives the final check, so a count left behind in it would keep the pages
        // mapped.
        std::vector<CellRef> mine(std::make_move_iterator(cells.begin() + t * 8),
                                  std::make_move_iterator(cells.begin() + (t + 1) * 8));
        ts.emplace_back([mine = std::move(mine)]() mutable {
            mine.clear();
            flush_parked_headers();
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(is_mapped(m));
}
