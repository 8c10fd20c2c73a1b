/*
 * Covers how errors are chained, searched and copied, and how a result hands them upward. The
 * first three tests build errors with fluent calls and read them back through the outermost one.
 * The last sends numbers through two small functions, where the inner one refuses and the outer
 * one only passes the refusal on.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error("not_positive", "value must be positive");
    return v;
}

Result<int> doubled(int v) {
    // On failure KV_TRY returns from here with the error of parse_positive, so x is only used when
    // it holds a value.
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

TEST(Error, ChainQueriesReachEveryCauseOuterFirst) {
    const Error deepest = Error("open_failed", "no such file").with_os_code(2);
    const Error middle = Error("read_failed", "read").with_os_code(5).with_cause(deepest);
    const Error outer = Error("save_failed", "could not save").with_cause(middle);
    // The outermost error carries no system code, so the search moves on to its cause and stops at
    // 5; the deeper 2 is not reached.
    EXPECT_EQ(outer.find_os_code(), 5);
    EXPECT_EQ(outer.find_in_chain([](const Error& e) { return e.os_code().has_value(); }), outer.cause());
    EXPECT_TRUE(outer.has_code_in_chain({"missing", "open_failed"}));
    EXPECT_FALSE(outer.has_code_in_chain({"missing"}));
    EXPECT_EQ(Error("plain", "plain").find_os_code(), std::nullopt);
}

TEST(Error, DetailsStayWithTheErrorAndLeaveEarlierCopiesAlone) {
    const Error plain("history_content_invalid", "content");
    // Details are compared in the order they were added, so swapping the two calls would break the
    // comparison below.
    const Error placed = Error(plain).with_detail("position", std::int64_t{3}).with_detail("field", std::string("donorName"));
    EXPECT_TRUE(plain.details().empty());
    const std::vector<ErrorDetail> expected = {{"position", std::int64_t{3}}, {"field", std::string("donorName")}};
    EXPECT_EQ(placed.details(), expected);
    const Error copy = placed;
    EXPECT_EQ(Error(copy).with_detail("id", std::string("d-3")).details().size(), 3u);
    EXPECT_EQ(placed.details(), expected);
}

TEST(Result, TryPassesErrorsUpAndValuesThrough) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "not_positive");
}

}  // namespace
}  // namespace korvanel
