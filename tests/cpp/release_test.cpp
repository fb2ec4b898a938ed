// Dropping a large tree on the pool: every cell below a uniquely held root is
// dropped exactly once, whatever the tree's shape and sharing, on the calling
// thread below the threshold and on the pool's lanes above it.
#include "alloc/release.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dravik;

namespace {

// A leaf block with a 16 KiB payload; every third one is Dict-coded over `dict`.
CellRef leaf(const CellRef& dict, uint64_t i) {
    if (i % 3 == 2) {
        CellRef c = cell_new_ref(Kind::Str, Encoding::Dict, 2048);
        payload_alloc(c.get(), 4096);
        c.mut()->child = reinterpret_cast<uint64_t>(CellRef(dict).into_raw());
        return c;
    }
    CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 2048);
    payload_alloc(c.get(), 16384);
    return c;
}

}  // namespace

TEST(ParallelRelease, DropsEveryCellBelowTheRootExactlyOnce) {
    struct Case {
        uint64_t blocks;  // leaves under the unique column
        uint64_t workers;
    };
    const Case cases[] = {{5, 8}, {PARALLEL_RELEASE_MIN_CELLS - 4, 8}, {PARALLEL_RELEASE_MIN_CELLS, 2},
                          {3000, 8}, {3000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks, " << c.workers << " workers");
        CellRef dict = cell_new_ref(Kind::Str, Encoding::Plain, 4);
        // Every leaf is also held here, so its count after the drop shows how
        // often the tree dropped it.
        std::vector<CellRef> held;
        auto column = [&](uint64_t n) {
            // Two row groups' directories under one column directory.
            std::vector<CellRef> groups;
            for (uint64_t g = 0; g < 2; ++g) {
                std::vector<CellRef> kids;
                for (uint64_t i = g * n / 2; i < (g + 1) * n / 2; ++i) {
                    kids.push_back(leaf(dict, i));
                    held.push_back(kids.back());
                }
                groups.push_back(directory_cell(Kind::Int, std::move(kids), 0, false));
            }
            return directory_cell(Kind::Int, std::move(groups), 0, false);
        };
        CellRef unique_col = column(c.blocks);
        // A column another holder keeps: dropped as a whole, its blocks untouched.
        CellRef shared_col = column(40);
        const uint64_t shared_from = held.size() - 40;
        CellRef lone = leaf(dict, 0);
        held.push_back(lone);
        std::vector<CellRef> cols{std::move(unique_col), shared_col, std::move(lone)};
        CellRef root = directory_cell(Kind::Int, std::move(cols), 0, false);

        drop_in_parallel(std::move(root), c.workers);

        EXPECT_FALSE(root);
        EXPECT_TRUE(shared_col.is_unique());
        ASSERT_EQ(shared_col->children().size(), 2u);
        for (Cell* g : shared_col->children()) EXPECT_EQ(g->children().size(), 20u);
        for (uint64_t i = 0; i < held.size(); ++i) {
            const uint32_t want = i >= shared_from && i < shared_from + 40 ? 2 : 1;
            ASSERT_EQ(held[i]->refcount.load(), want) << "leaf " << i;
        }
        held.clear();
        shared_col.reset();
        EXPECT_TRUE(dict.is_unique());
    }
}

TEST(ParallelRelease, ARootHeldElsewhereOrNotADirectoryOnlyLosesOneCount) {
    CellRef dict = cell_new_ref(Kind::Str, Encoding::Plain, 4);
    std::vector<CellRef> kids;
    for (uint64_t i = 0; i < 1000; ++i) kids.push_back(leaf(dict, i));
    CellRef root = directory_cell(Kind::Int, std::move(kids), 0, false);
    CellRef other = root;
    drop_in_parallel(std::move(other), 8);
    EXPECT_TRUE(root.is_unique());
    ASSERT_EQ(root->children().size(), 1000u);
    for (Cell* k : root->children()) EXPECT_TRUE(k->is_unique());

    CellRef block = leaf(dict, 2);
    drop_in_parallel(std::move(block), 8);
    EXPECT_FALSE(block);
    root.reset();
    EXPECT_TRUE(dict.is_unique());
}
