/*
 * Exercises a value that can only be reached through its lock and that refuses access once a
 * holder may have left it half changed. Poison is set by an exception during a hold or by an
 * explicit call, and every later lock then reports the message given at construction.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace korvanel {
namespace {

TEST(Guarded, HandsOutTheValueUntilAFailureInsideTheLock) {
    Guarded<std::vector<int>> state("fx lock poisoned");
    {
        auto g = state.lock();
        ASSERT_TRUE(g.ok());
        (*g)->push_back(1);
    }
    EXPECT_EQ((*state.lock())->size(), 1u);

    // The exception unwinds through this block while g still holds the lock, and that is what
    // poisons the state.
    try {
        auto g = state.lock();
        (*g)->push_back(2);
        throw std::runtime_error("half-way");
    } catch (const std::runtime_error&) {
    }
    auto after = state.lock();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code(), "lock_poisoned");
    EXPECT_EQ(after.error().message(), "fx lock poisoned");

    state.clear_poison_for_tests();
    EXPECT_TRUE(state.lock().ok());
}

TEST(Guarded, ExplicitPoisonAndWithReportTheOwnersMessage) {
    Guarded<int> db("database lock poisoned", 7);
    Result<int> read = db.with([](int& v) -> Result<int> { return v; });
    EXPECT_EQ(*read, 7);
    (*db.lock()).poison();
    EXPECT_TRUE(db.is_poisoned_for_tests());
    EXPECT_EQ(db.lock().error().message(), "database lock poisoned");

    Guarded<int> other("http origin lock poisoned");
    // No try block is needed here: the exception from the callback comes back as an error status,
    // and the value is poisoned as well.
    Status s = other.with([](int&) -> Status { throw std::runtime_error("boom"); });
    EXPECT_EQ(s.error().code(), "lock_poisoned");
    EXPECT_TRUE(other.is_poisoned_for_tests());
}

}  // namespace
}  // namespace korvanel
