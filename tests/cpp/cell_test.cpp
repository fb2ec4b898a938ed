// Column cells: payload storage by size, release order of children, header
// parking and flushing, the unique-write rule and counts across threads.
#include "alloc/cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/blockpool.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

}  // namespace

// Each case runs on its own fresh thread and compares that thread's cache counts before and after
// the drop, so only the blocks given back by one release show up.
TEST(CellPayload, SizeDecidesPoolOrMappingAndReleaseUsesTheMatchingPath) {
    struct Case {
        uint64_t len;
        bool mapped;
        int freed_class;  // class the release gives a block back to, -1 for none
    };
    // The expected classes fit blocks of 64 << k bytes: 5000 needs 8192, which is 64 << 7, and
    // 1048575 needs 1048576, which is 64 << 14. One byte more, at exactly 2^20, the payload is
    // mapped instead.
    const Case cases[] = {{0, false, 0}, {1, false, 0}, {5000, false, 7}, {1048575, false, 14}, {1048576, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        on_fresh_thread([&] {
            BlockCache* bc = blockpool_thread_cache();
            Cell* cell = cell_new(Kind::Int, Encoding::Plain, 8);
            payload_alloc(cell, c.len);
            ASSERT_NE(cell->payload, nullptr);
            EXPECT_EQ(cell->payload_len, c.len);
            EXPECT_EQ(cell->has(attrs::MAPPED), c.mapped);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(cell->payload) % 64, 0u);
            // A zero length still yields a payload with a readable and writable first byte.
            // Without the clamp to 1, len - 1 would wrap around to the largest uint64_t.
            uint64_t len = c.len ? c.len : 1;
            EXPECT_EQ(cell->payload[0], 0);
            EXPECT_EQ(cell->payload[len - 1], 0);
            cell->payload[len - 1] = 7;  // writable
            uint64_t before[BLOCKPOOL_CLASSES];
            // The snapshot comes after both allocations, so blocks they took from the cache do not
            // disturb the comparison. The dropped header is parked rather than counted, which is
            // why class 0 gains one block for the small payloads and not two.
            std::memcpy(before, bc->counts, sizeof before);
            cell_drop(cell);
            // For the mapped case freed_class is -1, which matches no k, so every count must stay
            // as it was.
            for (int k = 0; k < BLOCKPOOL_CLASSES; ++k)
                EXPECT_EQ(bc->counts[k], before[k] + (k == c.freed_class ? 1 : 0)) << "class " << k;
        });
    }
}

TEST(CellHeaders, ReleasedHeaderIsReusedFirstAndFlushedIntoTheClassZeroStack) {
    on_fresh_thread([] {
        BlockCache* bc = blockpool_thread_cache();
        Cell* a = cell_new(Kind::Int, Encoding::Plain, 1);
        // Leaves a stale value in the header, so that the zero read after its reuse proves the
        // clearing.
        a->min = 99;
        cell_drop(a);
        EXPECT_EQ(parked_header_count(), 1u);
        Cell* b = cell_new(Kind::Float, Encoding::Constant, 5);
        EXPECT_EQ(b, a);
        EXPECT_EQ(b->min, 0u);  // every word cleared on reuse
        EXPECT_EQ(b->kind, uint8_t(Kind::Float));
        EXPECT_EQ(b->lanes, 5u);
        EXPECT_EQ(b->refcount.load(), 1u);
        cell_drop(b);

        // At this point the one header is parked and not yet in the cache, so the flush must raise
        // class 0 by exactly one.
        uint64_t stacked = bc->counts[0];
        flush_parked_headers();
        EXPECT_EQ(parked_header_count(), 0u);
        EXPECT_EQ(bc->counts[0], stacked + 1);
        // With the parked list empty, the header has to come from the class 0 stack. The block
        // just flushed is on top, so the same address returns and the count falls back to its
        // earlier value.
        Cell* c = cell_new(Kind::Int, Encoding::Plain, 1);
        EXPECT_EQ(c, a);
        EXPECT_EQ(bc->counts[0], stacked);
        cell_drop(c);
        flush_parked_headers();
    });
}

// Dropping a large result parks a bounded number of headers; the others go
// to the block cache, and every header is reused or cached, none lost.
TEST(CellHeaders, ParkingIsBoundedAndTheRestGoToTheBlockCache) {
    on_fresh_thread([] {
        BlockCache* bc = blockpool_thread_cache();
        std::vector<Cell*> cells;
        // All 5000 cells are alive at once, so no header can be reused while they are made and the
        // drops below release 5000 distinct ones.
        for (int i = 0; i < 5000; ++i) cells.push_back(cell_new(Kind::Int, Encoding::Plain, 1));
        // Thread stack and depot are added together, since freed blocks may end up in either. Of
        // the 5000 headers, 4096 are parked and the sum must grow by the other 904.
        const uint64_t held = bc->counts[0] + blockpool_depot_usage().blocks;
        for (Cell* c : cells) cell_drop(c);
        EXPECT_EQ(parked_header_count(), 4096u);
        EXPECT_EQ(bc->counts[0] + blockpool_depot_usage().blocks - held, 5000u - 4096u);
        flush_parked_headers();
        EXPECT_EQ(parked_header_count(), 0u);
    });
    blockpool_depot_release();
}

TEST(CellRelease, DirectoryReleasesChildrenDepthFirstBeforeItself) {
    on_fresh_thread([] {
        std::vector<CellRef> inner_kids;
        inner_kids.push_back(cell_new_ref(Kind::Int, Encoding::Plain, 2));
        payload_alloc(inner_kids[0].get(), 16);
        // The raw pointers serve only as addresses to compare. They stay usable for that after the
        // references are moved into the directories and after the cells are released.
        Cell* leaf = inner_kids[0].get();
        CellRef inner = directory_cell(Kind::Int, std::move(inner_kids), 2, false);
        Cell* inner_raw = inner.get();
        CellRef other = cell_new_ref(Kind::Int, Encoding::Plain, 3);
        Cell* other_raw = other.get();
        std::vector<CellRef> kids;
        kids.push_back(std::move(inner));
        kids.push_back(std::move(other));
        CellRef top = directory_cell(Kind::Int, std::move(kids), 5, true);
        Cell* top_raw = top.get();
        EXPECT_TRUE(top->has(attrs::HAS_NULLS));
        ASSERT_EQ(top->children().size(), 2u);
        EXPECT_EQ(top->children()[0], inner_raw);
        // Two children take two 8-byte pointers, hence 16 bytes.
        EXPECT_EQ(top->payload_len, 16u);

        // Each child was moved in, so its parent holds the only count and this one reset releases
        // the whole tree.
        top.reset();
        // Headers were parked in release order: leaf, inner, other, top. The
        // next headers come back last-released first.
        ASSERT_EQ(parked_header_count(), 4u);
        std::vector<Cell*> reused;
        // The cells are kept until all four are made; dropping one early would park its header
        // again and the next call would return the same address.
        for (int i = 0; i < 4; ++i) reused.push_back(cell_new(Kind::Int, Encoding::Plain, 0));
        EXPECT_EQ(reused, (std::vector<Cell*>{top_raw, other_raw, inner_raw, leaf}));
        for (Cell* c : reused) cell_drop(c);
        flush_parked_headers();
    });
}

TEST(CellRelease, LargeDirectoryHasAMappedPayload) {
    std::vector<CellRef> kids;
    // 131072 child pointers of 8 bytes make 1048576 bytes, the smallest payload length that the
    // first test expects to be mapped.
    for (int i = 0; i < 131072; ++i) kids.push_back(cell_new_ref(Kind::Bool, Encoding::Constant, 1));
    Cell* first = kids[0].get();
    CellRef dir = directory_cell(Kind::Bool, std::move(kids), 131072, false);
    EXPECT_TRUE(dir->has(attrs::MAPPED));
    EXPECT_EQ(dir->children().size(), 131072u);
    EXPECT_EQ(dir->children()[0], first);
    EXPECT_TRUE(first->is_unique());
}

TEST(CellRelease, DictOwnsItsChildAndGlobalDictMayHaveNone) {
    CellRef dict = cell_new_ref(Kind::Str, Encoding::Plain, 3);
    Cell* d = cell_new(Kind::Str, Encoding::Dict, 10);
    // The temporary copy raises the count to 2, and into_raw hands that count to the child field
    // without dropping it. Releasing d must therefore bring dict back to 1.
    d->child = reinterpret_cast<uint64_t>(CellRef(dict).into_raw());
    EXPECT_EQ(dict->refcount.load(), 2u);
    cell_drop(d);
    EXPECT_TRUE(dict.is_unique());

    Cell* g = cell_new(Kind::Str, Encoding::GlobalDict, 10);
    payload_alloc(g, 40);
    cell_drop(g);  // null child: nothing to drop

    // Unlike GlobalDict, a Dict cell must have a child, so releasing one whose child is still null
    // stops.
    Cell* broken = cell_new(Kind::Str, Encoding::Dict, 10);
    EXPECT_EQ(stop_text([&] { cell_drop(broken); }), "dict child");
    blockpool_dealloc(broken, 64, 64);  // a stopped release leaves its header behind
}

TEST(CellRelease, BorrowedPayloadIsLeftAlone) {
    std::vector<uint8_t> owned(64, 0xAB);
    {
        CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 8);
        // The vector keeps ownership of these bytes and frees them itself at the end of the test.
        // The BORROWED mark must be set before the scope ends, because the release there would
        // otherwise treat the payload as the cell's own.
        c.mut()->payload = owned.data();
        c.mut()->payload_len = owned.size();
        c.mut()->attrs |= attrs::BORROWED;
    }
    for (uint8_t b : owned) ASSERT_EQ(b, 0xAB);
}

TEST(CellWrites, OnlyAUniqueCellIsWritten) {
    CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 4);
    CellRef shared = c;
    EXPECT_EQ(stop_text([&] { payload_alloc(c.get(), 8); }), "assertion failed: self.is_unique()");
    EXPECT_EQ(stop_text([&] { (void)c.mut(); }), "assertion failed: self.is_unique()");
    // Back to a count of one, the same allocation succeeds. The second attempt then passes the
    // uniqueness check and stops on the payload already present.
    shared.reset();
    payload_alloc(c.mut(), 8);
    EXPECT_EQ(stop_text([&] { payload_alloc(c.get(), 8); }), "assertion failed: self.payload.is_null()");
}

TEST(CellHeader, ByteChecksAndDirectoryOnlyChildren) {
    CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 1);
    c.mut()->kind = 19;
    EXPECT_EQ(stop_text([&] { (void)c->kind_enum(); }), "valid kind");
    c.mut()->encoding = 13;
    EXPECT_EQ(stop_text([&] { (void)c->enc(); }), "valid encoding");
    // Valid bytes are put back first, so that children() stops because the encoding is not
    // Directory and not because a byte is out of range.
    c.mut()->kind = uint8_t(Kind::Int);
    c.mut()->encoding = uint8_t(Encoding::Plain);
    std::string text = stop_text([&] { (void)c->children(); });
    EXPECT_NE(text.find("Encoding::Directory"), std::string::npos) << text;
    EXPECT_NE(text.find("left: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("right: 10"), std::string::npos) << text;
}

TEST(CellRefcount, LastDropOnAnotherThreadReleasesAfterEveryUse) {
    // A Dict cell shared by several threads; whichever thread drops it last
    // releases it, which gives back its count of the dictionary.
    CellRef dict = cell_new_ref(Kind::Str, Encoding::Plain, 2);
    CellRef d = cell_new_ref(Kind::Str, Encoding::Dict, 64);
    payload_alloc(d.mut(), 64);
    d.mut()->child = reinterpret_cast<uint64_t>(CellRef(dict).into_raw());
    // The payload is filled while d is the only reference and before any thread starts, so the
    // workers only read it.
    for (int i = 0; i < 64; ++i) d->payload[i] = uint8_t(i);
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([held = d, &sum]() mutable {
            uint64_t s = 0;
            for (int r = 0; r < 200; ++r) {
                // Copying and dropping on every round makes the threads change the same count
                // concurrently, while held keeps the cell alive throughout.
                CellRef copy = held;
                for (int i = 0; i < 64; ++i) s += copy->payload[i];
            }
            sum += s;
            held.reset();
            flush_parked_headers();
        });
    // The main thread gives up its reference before joining, so the last drop may fall to any of
    // the workers.
    d.reset();
    for (auto& t : ts) t.join();
    // One pass over the bytes 0 to 63 adds 2016, so 4 threads with 200 rounds each give 1612800.
    EXPECT_EQ(sum.load(), 4u * 200u * (63u * 64u / 2u));
    EXPECT_TRUE(dict.is_unique());
}

namespace {
// Destroyed at thread exit after the parked-header list was torn down, because
// it is constructed before the thread's first cell operation.
struct LateHolder {
    std::vector<CellRef> cells;
};
}  // namespace

TEST(CellRelease, ReleaseAfterThreadTeardownGoesToTheSystem) {
    std::thread t([] {
        // Thread-local objects are destroyed in reverse order of construction. This declaration
        // has to run before the first cell_new_ref, or the holder would be destroyed while the
        // parked list still exists.
        static thread_local LateHolder holder;
        for (int i = 0; i < 40; ++i) {
            CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 4);
            // Must precede the push_back: the copy stored there makes the cell shared, and
            // payload_alloc stops on a shared cell.
            payload_alloc(c.get(), 32);
            holder.cells.push_back(c);
            CellRef scratch = cell_new_ref(Kind::Int, Encoding::Plain, 1);  // parks a header
        }
    });
    // The join also waits for the thread's thread-local destructors, so the 40 late releases have
    // happened by the time it returns.
    t.join();
    SUCCEED();  // a use of the freed list crashes here, or under AddressSanitizer
}
