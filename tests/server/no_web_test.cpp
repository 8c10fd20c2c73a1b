// A build without the front end: client-side routes answer 503, files 404.
#include <gtest/gtest.h>

#include "server/embedded_assets.h"
#include "server/handlers.h"

namespace korvanel::server {
namespace {

TEST(WebUiMissing, PagesAnswerNotBuiltAndFilesNotFound) {
    EXPECT_EQ(lookup_embedded_asset("index.html"), std::nullopt);
    // The last path only begins like an API route, so it counts as a page and gets the same 503 as
    // the others.
    for (const auto* target : {"/", "/overlay/timer", "/api-like/path"}) {
        const Response r = serve_web_ui_asset(target);
        EXPECT_EQ(r.status, 503u) << target;
        EXPECT_EQ(r.body, "Web UI chưa được build.");
        EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
    }
    // A missing script must not get the page answer, so the path decides between 503 and 404.
    EXPECT_EQ(serve_web_ui_asset("/assets/entry.js").status, 404u);
}

}  // namespace
}  // namespace korvanel::server
