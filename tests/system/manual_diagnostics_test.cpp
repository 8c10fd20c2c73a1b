// Copying one listed key out of a record for the support summaries.
#include <gtest/gtest.h>

#include "system/manual_diagnostics.h"

namespace korvanel::system::manual_diagnostics {
namespace {

TEST(CopyListedKey, CopiesPresentMembersNullIncluded) {
    const Json record = Json::parse(R"({"a":{"deep":[1,2]},"n":null})");
    const auto a = copy_listed_key(record, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "a");
    EXPECT_EQ(a->second, Json::parse(R"({"deep":[1,2]})"));
    const auto n = copy_listed_key(record, "n");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->second.is_null());
    EXPECT_FALSE(copy_listed_key(record, "missing"));
    EXPECT_FALSE(copy_listed_key(Json("a"), "a"));
    EXPECT_FALSE(copy_listed_key(Json::array({"a"}), "a"));
}

}  // namespace
}  // namespace korvanel::system::manual_diagnostics
