// Stops, poisonable locks, error texts and the cell handle basics.
#include <gtest/gtest.h>

#include <thread>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "runtime/stop.h"

using namespace dravik;

// FAIL() records a failure and returns from the test. The handler is therefore reached only when
// the line before it threw InternalStop, and the text is compared in full, including the spelling
// of the condition as written in the source.
TEST(Stop, MessagesAreExact) {
    try {
        DV_ASSERT(1 + 1 == 3);
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_STREQ(s.what(), "assertion failed: 1 + 1 == 3");
    }
    try {
        stop_unreachable("the out slot is always written");
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_STREQ(s.what(), "internal error: entered unreachable code: the out slot is always written");
    }
}

TEST(PoisonMutex, StopWhileHeldPoisonsLaterUses) {
    PoisonMutex mu;
    { auto g = mu.lock(); }
    EXPECT_FALSE(mu.poisoned());
    // The exception unwinds through g while the lock is held. That release has to leave the mutex
    // poisoned, whereas the ordinary scope exit above did not.
    try {
        auto g = mu.lock();
        stop("boom");
    } catch (const InternalStop&) {
    }
    EXPECT_TRUE(mu.poisoned());
    EXPECT_THROW({ auto g = mu.lock(); }, InternalStop);
}

TEST(EngineError, DisplayTexts) {
    EXPECT_EQ(EngineError::type().display(), "type mismatch");
    // The name goes into the text as it is, so a quote inside it is not escaped.
    EXPECT_EQ(EngineError::column("a 'b").display(), "column 'a 'b' not found");
    EXPECT_EQ(EngineError::shape().display(), "shape mismatch");
    EXPECT_EQ(EngineError::cancelled().display(), "query cancelled");
    EXPECT_EQ(EngineError::csv("", 0).display(), "csv parse error at line 0: ");
    EXPECT_EQ(EngineError::format("bad").display(), "format error: bad");
    EXPECT_EQ(EngineError::memory().display(), "memory budget exhausted");
    EXPECT_EQ(EngineError::schema("x").display(), "x");
    // The system's wording for an error number differs between platforms, so only the prefix and
    // the numbered suffix are fixed.
    auto io = EngineError::io_os(2).display();
    EXPECT_EQ(io.rfind("io error: ", 0), 0u);
    EXPECT_NE(io.find(" (os error 2)"), std::string::npos);
    // A kernel column error turns into a schema error that carries the bare name, not into the
    // engine's own column error.
    EXPECT_EQ(KernelError::column("m").to_engine(), EngineError::schema("m"));
    EXPECT_EQ(KernelError::shape().to_engine(), EngineError::shape());
}

TEST(Kinds, ConversionsAndNames) {
    EXPECT_EQ(kind_from_byte(17), Kind::Timestamp);
    EXPECT_THROW(kind_from_byte(5), InternalStop);
    EXPECT_THROW(kind_from_byte(19), InternalStop);
    EXPECT_EQ(encoding_name(Encoding::Sym8For), "Sym8For");
    EXPECT_THROW(encoding_from_byte(13), InternalStop);
    // The name lookup answers an unlisted value with empty text, while the byte conversions above
    // stop.
    EXPECT_EQ(kind_name(static_cast<Kind>(7)), "");
}

TEST(CellRef, CountsAcrossThreads) {
    CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 4);
    payload_alloc(c.get(), 32);
    EXPECT_TRUE(c.is_unique());
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([c] {
            for (int i = 0; i < 1000; ++i) {
                CellRef copy = c;
                (void)copy;
            }
        });
    // The captured handles die with their threads, so the count can be back at one only after the
    // joins. A lost update among the 4 * 1000 copies would show here.
    for (auto& t : ts) t.join();
    EXPECT_TRUE(c.is_unique());
    // A second handle makes the cell shared, so the allocation that worked above for the sole
    // owner must now stop.
    CellRef d = c;
    try {
        payload_alloc(d.get(), 8);
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_STREQ(s.what(), "assertion failed: self.is_unique()");
    }
}
