#include "core/error.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error("not_positive", "value must be positive");
    return v;
}

Result<int> doubled(int v) {
    KV_TRY(int x, parse_positive(v));
    return x * 2;
}

TEST(Error, FullTextJoinsTheChainWithColons) {
    Error inner("io_failed", "disk full");
    Error outer = Error("save_failed", "could not save").with_cause(inner);
    EXPECT_EQ(outer.code(), "save_failed");
    EXPECT_EQ(outer.full_text(), "could not save: disk full");
    EXPECT_EQ(outer.cause()->code(), "io_failed");
}

TEST(Result, TryPassesErrorsUpAndValuesThrough) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "not_positive");
}

}  // namespace
}  // namespace korvanel
