// The overlay features checked from outside: the real program on a fresh
// root with a fonts folder, configured through the dashboard's routes, its
// realtime events read on /ws as an OBS overlay page reads them.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/websocket_client.h"
#include "harness/eventually.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/font_files.h"
#include "harness/temp_root.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// The explicit length matters: the first byte is zero, so a view built from the bare literal would
// end there and be empty instead of four bytes long.
const std::string kTrueType = testing::font_file(std::string_view("\x00\x01\x00\x00", 4));

// Gives each test its own root folder and its own running program, so settings saved by one test
// are not seen by another. A test drives the program over HTTP with call, opens a socket with
// obs_page and waits on it with next_of_type. Pages are locals of the test body, so they are gone
// before TearDown stops the program.
class OverlayFeaturesProgramTest : public ::testing::Test {
protected:
    // The font files have to be on disk before the program starts, because the font test expects
    // them in the answer to its first request.
    void SetUp() override {
        root_.write("fonts/Roboto-Bold.ttf", kTrueType);
        // TrueType bytes under an .otf name: the content contradicts the extension, which makes
        // this one of the two files the index has to reject.
        root_.write("fonts/Wrong.otf", kTrueType);
        root_.write("elsewhere/Linked.ttf", kTrueType);
        // The link's target is a well-formed font kept outside the fonts folder, so only its being
        // a link can be the reason for rejecting it.
        std::filesystem::create_symlink(root_.path() / "elsewhere" / "Linked.ttf", root_.path() / "fonts" / "Linked.ttf");
        ASSERT_TRUE(start_until_healthy(app_, {.root = root_.path()}));
    }
    // TearDown runs even when the assertion in SetUp failed, and app_ may then still be null. An
    // exit code other than 0 fails the test, so each test also checks that the program shuts down
    // cleanly.
    void TearDown() override {
        if (app_) {
            EXPECT_EQ(stop_program(*app_), 0);
        }
    }

    // Returns the status and the parsed answer, and leaves the raw answer in last_body_ for
    // comparisons that need the exact bytes. The next call overwrites last_body_, so read it
    // before sending another request.
    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        return dashboard_call(*app_, method, path, std::move(body), &last_body_);
    }

    using Page = std::unique_ptr<net::WebSocketClient>;
    // Returns null when the connection fails. The failure is recorded with EXPECT because ASSERT
    // cannot be used in a function that returns a value, so a caller must assert the page itself
    // before reading from it.
    Page obs_page() {
        net::HeaderList headers{{"Origin", app_->base_url()}};
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws?view=/overlay/obs";
        auto page = io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
        EXPECT_TRUE(page.ok()) << page.error().full_text();
        return page.ok() ? std::move(*page) : nullptr;
    }
    // Reads until a message of the wanted type arrives and drops the others, so events awaited one
    // after another must be asked for in the order they come. The limit covers the whole wait
    // rather than each read: with 8 s allowed and 3 s spent on other messages, the next read gets
    // 5 s.
    Result<Json> next_of_type(Page& page, const std::string& type, std::chrono::milliseconds limit = 8s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The cast to milliseconds truncates, so a remainder below one millisecond counts as
            // expired and read is not called with a zero limit.
            if (left.count() <= 0) return Error("timeout", "no " + type);
            auto message = io_.block_on(page->read(left));
            if (!message.ok()) return message.error();
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // not an object and is skipped like an event of another type.
            Json m = Json::parse(message->data, nullptr, false);
            if (m.is_object() && m["type"] == type) return m;
        }
    }

    // Declared before app_ so that it is destroyed after it: the program's root has to outlast the
    // program.
    TempRoot root_;
    std::unique_ptr<RunningProgram> app_;
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::string last_body_;
};

TEST_F(OverlayFeaturesProgramTest, RecentEventsSettingsAreCheckedTrimmedAndPublished) {
    auto [code, fresh] = call("GET", "/api/settings/recent-events");
    ASSERT_EQ(code, 200);
    // Compares the raw text, because a parsed comparison would not show a change in spacing or
    // number format.
    EXPECT_EQ(last_body_,
              "{\"schemaVersion\":1,\"enabled\":false,\"topN\":6,\"title\":\"Event g\xE1\xBA\xA7n \xC4\x91\xC3\xA2y\","
              "\"showPlatform\":true,\"showTimerChange\":true,\"showRealEventsOnly\":false,\"fontSize\":10}");

    Json doc = fresh;
    doc["fontSize"] = 15;
    auto [bad_code, bad] = call("PUT", "/api/settings/recent-events", write_sorted(doc));
    EXPECT_EQ(bad_code, 400);
    // The literal is split before 14 because a hex escape takes every hex digit that follows;
    // unsplit, the digits would become part of \x93.
    EXPECT_EQ(bad["message"], "C\xE1\xBB\xA1 ch\xE1\xBB\xAF t\xE1\xBB\x95ng th\xE1\xBB\x83 ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong kho\xE1\xBA\xA3ng 7\xE2\x80\x93" "14");
    // fontSize is still 15 here, yet the answer expected is 422 and not 400: a missing key is
    // reported before a value out of range.
    doc.erase("showPlatform");
    EXPECT_EQ(call("PUT", "/api/settings/recent-events", write_sorted(doc)).first, 422);

    // The page connects before the save, so the event the save publishes cannot go out before
    // anyone is listening.
    auto page = obs_page();
    ASSERT_TRUE(page);
    doc = fresh;
    // The title ends in a no-break space, two bytes in UTF-8, so trimming only ASCII blanks would
    // leave it behind.
    doc["title"] = "  Top donors \xC2\xA0";
    doc["extra"] = true;
    // Unlike showPlatform, fontSize may be left out, and the answer then carries the default 10.
    doc.erase("fontSize");
    auto [put_code, saved] = call("PUT", "/api/settings/recent-events", write_sorted(doc));
    ASSERT_EQ(put_code, 200) << last_body_;
    EXPECT_EQ(saved["title"], "Top donors");
    EXPECT_EQ(saved["fontSize"], 10);
    EXPECT_FALSE(saved.contains("extra"));
    auto event = next_of_type(page, "recent_events.settings_updated");
    ASSERT_TRUE(event.ok()) << event.error().full_text();
    EXPECT_EQ((*event)["payload"]["title"], "Top donors");
    // The answer to the PUT alone would not prove storage, so the title is read back through the
    // settings route and through the state an overlay loads.
    EXPECT_EQ(call("GET", "/api/settings/recent-events").second["title"], "Top donors");
    auto [state_code, state] = call("GET", "/api/overlay-state?view=/overlay/recent-events");
    EXPECT_EQ(state_code, 200);
    EXPECT_EQ(state["recentEventsSettings"]["title"], "Top donors");
}

// The body also leaves out overlayTitleFontFamily, which is optional too, and gives the colour in
// capitals to show that it is saved in lower case.
TEST_F(OverlayFeaturesProgramTest, ATimerAppearanceWithoutShowDaysIsSavedAsFalse) {
    const std::string body =
        R"({"fontFamily":"Roboto","color":"#FFFFFF","fontSizePx":120,"bold":true,"italic":false,"underline":false,)"
        R"("showStatusIndicator":true,"overlayTitle":"KORVANEL","showOverlayTitle":true,"overlayTitleColor":"#9cff57",)"
        R"("overlayTitleFontSizePx":20,"showDonationPopup":true})";
    auto [code, saved] = call("PUT", "/api/settings/timer-appearance", body);
    ASSERT_EQ(code, 200) << last_body_;
    EXPECT_EQ(saved["showDays"], false);
    EXPECT_EQ(saved["color"], "#ffffff");
    auto [state_code, state] = call("GET", "/api/overlay-state?view=/overlay/timer");
    ASSERT_EQ(state_code, 200);
    EXPECT_EQ(state["timerAppearance"]["fontFamily"], "Roboto");
    EXPECT_EQ(state["timerAppearance"]["showDays"], false);
}

TEST_F(OverlayFeaturesProgramTest, LayoutSavesCompareRevisionsAndThePreviewHasOneOwner) {
    auto [code, layout] = call("GET", "/api/obs/layout");
    ASSERT_EQ(code, 200);
    ASSERT_EQ(layout["layers"].size(), 15u);
    int enabled = 0;
    for (const auto& l : layout["layers"]) enabled += l["enabled"].get<bool>() ? 1 : 0;
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(layout["layers"][0]["id"], "timer");
    EXPECT_TRUE(layout["layers"][0]["enabled"].get<bool>());

    auto page = obs_page();
    ASSERT_TRUE(page);
    layout["layers"][5]["enabled"] = true;
    // The text is kept because it holds the revision from before the save; sending it again below
    // plays a second window with an outdated copy.
    const std::string body = write_sorted(layout);
    auto [put_code, saved] = call("PUT", "/api/obs/layout", body);
    ASSERT_EQ(put_code, 200) << last_body_;
    EXPECT_EQ(saved["revision"], 1);
    auto event = next_of_type(page, "obs.layout");
    ASSERT_TRUE(event.ok()) << event.error().full_text();
    EXPECT_EQ((*event)["payload"]["revision"], 1);
    // The first save moved the stored revision to 1 while this body still names the earlier one,
    // so it is refused instead of overwriting the newer layout.
    auto [again_code, again] = call("PUT", "/api/obs/layout", body);
    EXPECT_EQ(again_code, 409);
    EXPECT_EQ(again["error"], "obs_layout_conflict");
    // This copy has the outdated revision as well, so 422 instead of 409 shows that an unknown
    // layer key is refused before revisions are compared.
    Json extra = layout;
    extra["layers"][0]["extra"] = 1;
    EXPECT_EQ(call("PUT", "/api/obs/layout", write_sorted(extra)).first, 422);
    auto [state_code, state] = call("GET", "/api/overlay-state?view=/overlay/obs");
    ASSERT_EQ(state_code, 200);
    EXPECT_EQ(state["obsLayout"]["revision"], 1);

    EXPECT_TRUE(call("GET", "/api/obs/preview").second.is_null());
    // A layout with 14 layers, its last one removed. The preview accepts it and fills the gap, so
    // the answer has 15 again with emote-wall back at index 14.
    Json older = saved;
    older["layers"].erase(older["layers"].size() - 1);  // no emote-wall
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    auto [held_code, held] = call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", a}, {"layout", older}, {"selected", "recent-events"}}));
    ASSERT_EQ(held_code, 200) << last_body_;
    ASSERT_EQ(held["layout"]["layers"].size(), 15u);
    EXPECT_EQ(held["layout"]["layers"][14]["id"], "emote-wall");
    EXPECT_TRUE(held["throwingRegion"].is_null());
    EXPECT_EQ(call("GET", "/api/obs/preview").second["selected"], "recent-events");
    auto [busy_code, busy] = call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", b}, {"layout", saved}}));
    EXPECT_EQ(busy_code, 409);
    EXPECT_EQ(busy["error"], "obs_preview_busy");
    // An owner without a layout or a selection asks for release, and only the current holder may
    // do that; b is refused while a holds the preview.
    EXPECT_EQ(call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", b}})).first, 409);
    EXPECT_EQ(call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", "not-a-uuid"}})).second["message"],
              "Invalid preview owner");
    // b does not hold the preview, yet the complaint is about the layer: the selection is checked
    // before ownership. Layer ids are case-sensitive, so Timer does not match timer.
    EXPECT_EQ(call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", b}, {"selected", "Timer"}})).second["message"],
              "Invalid layer");
    // The region was null while recent-events was selected and becomes an object once
    // throwing-sticker is. This PUT also carries a's last layout, so b's wait starts from here.
    auto [region_code, region] = call("PUT", "/api/obs/preview",
                                      write_sorted(Json{{"owner", a}, {"layout", saved}, {"selected", "throwing-sticker"}}));
    ASSERT_EQ(region_code, 200);
    EXPECT_TRUE(region["throwingRegion"].is_object());
    EXPECT_TRUE(region["throwingRegion"].contains("software"));
    // Once six seconds have passed since the owner's last layout, another window may take over.
    EXPECT_TRUE(eventually([&] { return call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", b}, {"layout", saved}})).first == 200; },
                           9s, 250ms));
    auto [release_code, released] = call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", b}}));
    EXPECT_EQ(release_code, 200);
    EXPECT_TRUE(released.is_null());
    EXPECT_TRUE(call("GET", "/api/obs/preview").second.is_null());
}

// A page says a refusal in its own language by the code, so each rule the
// layout routes refuse by has a code of its own beside the program's sentence.
TEST_F(OverlayFeaturesProgramTest, LayoutRefusalsCarryTheirOwnCodes) {
    auto [code, layout] = call("GET", "/api/obs/layout");
    ASSERT_EQ(code, 200);
    const std::string owner = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // One way to break a good layout, with the code and the sentence that both layout routes must
    // answer.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"frame past the canvas", [](Json& l) { l["layers"][0]["x"] = 1900; }, "obs_layout_frame_invalid",
         "Khung ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong canvas, t\xE1\xBB\x91i thi\xE1\xBB\x83u 80 \xC3\x97 40 px."},
        {"zoom", [](Json& l) { l["layers"][0]["zoom"] = 5; }, "obs_layout_zoom_invalid", "Zoom: 25\xE2\x80\x93" "300%."},
        {"canvas", [](Json& l) { l["width"] = 100; }, "obs_layout_canvas_invalid",
         "Canvas: 320\xE2\x80\x93" "3840 \xC3\x97 180\xE2\x80\x93" "2160 px."},
        {"layer count", [](Json& l) { l["layers"].erase(0); }, "obs_layout_layer_count_invalid", "Invalid layer count"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so an earlier break cannot set off a later case's
        // refusal.
        Json bad = layout;
        c.change(bad);
        // The same broken layout goes to the saving route and the preview route, which have to
        // agree on status, code and sentence.
        for (const auto& [path, body] : {std::pair{"/api/obs/layout", write_sorted(bad)},
                                         std::pair{"/api/obs/preview", write_sorted(Json{{"owner", owner}, {"layout", bad}})}}) {
            auto [status, answer] = call("PUT", path, body);
            EXPECT_EQ(status, 400) << c.name << " " << path;
            EXPECT_EQ(answer["error"], c.code) << c.name << " " << path;
            EXPECT_EQ(answer["message"], c.message) << c.name << " " << path;
        }
    }
    auto [owner_status, bad_owner] = call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", "not-a-uuid"}}));
    EXPECT_EQ(owner_status, 400);
    EXPECT_EQ(bad_owner["error"], "obs_preview_owner_invalid");
    auto [layer_status, bad_layer] = call("PUT", "/api/obs/preview", write_sorted(Json{{"owner", owner}, {"selected", "Timer"}}));
    EXPECT_EQ(layer_status, 400);
    EXPECT_EQ(bad_layer["error"], "obs_preview_layer_invalid");
    // Nothing refused was stored or shown.
    EXPECT_EQ(call("GET", "/api/obs/layout").second, layout);
    EXPECT_TRUE(call("GET", "/api/obs/preview").second.is_null());
}

TEST_F(OverlayFeaturesProgramTest, DroppedFontsAreListedServedAndRepublishedWhenTouched) {
    auto [code, index] = call("GET", "/api/fonts");
    ASSERT_EQ(code, 200);
    EXPECT_EQ(index["rejectedFiles"], 2);  // Wrong.otf, and the link, refused unfollowed
    ASSERT_EQ(index["fonts"].size(), 1u);
    const Json face = index["fonts"][0]["faces"][0];
    EXPECT_EQ(index["fonts"][0]["family"], "Roboto");
    EXPECT_EQ(face["weight"], "700");
    auto [file_code, file] = call("GET", "/api/fonts/file/" + face["id"].get<std::string>());
    EXPECT_EQ(file_code, 200);
    EXPECT_EQ(last_body_, kTrueType);

    auto page = obs_page();
    ASSERT_TRUE(page);
    const auto path = root_.path() / "fonts" / "Roboto-Bold.ttf";
    // Moves only the modification time and leaves the bytes alone. The 30 s step makes the change
    // plain even where file times are coarse.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(30));
    auto event = next_of_type(page, "fonts.updated", 10s);
    ASSERT_TRUE(event.ok()) << event.error().full_text();
    // The id has to survive the touch, since file addresses are built from it, while the revision
    // has to change so that a page can tell the face was republished.
    const Json touched = (*event)["payload"]["fonts"][0]["faces"][0];
    EXPECT_EQ(touched["id"], face["id"]);
    EXPECT_NE(touched["revision"], face["revision"]);
    EXPECT_NE(call("GET", "/api/fonts").second["version"], index["version"]);
}

}  // namespace
}  // namespace korvanel::testing
