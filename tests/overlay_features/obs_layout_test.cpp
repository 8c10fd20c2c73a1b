// The OBS layout document: the default, the strict readers, the validation
// messages, the upgrade of older documents and the store's compare-and-set.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/json.h"
#include "harness/temp_root.h"
#include "obs_layout/obs_layout.h"
#include "store/obs_layout_settings.h"
#include "store/store.h"

namespace korvanel::obs_layout {
namespace {

// Returns a reference into the layout's own vector, so changes reach the layout and the address
// can be turned back into an index. An unknown id throws, which fails the test instead of changing
// the wrong layer.
Layer& layer(Layout& layout, std::string_view id) {
    for (auto& l : layout.layers) {
        if (l.id == id) return l;
    }
    throw std::runtime_error("no layer");
}

// A valid layout gives "", so valid and refused cases can stand in one table.
std::string message_of(const Layout& layout) {
    auto status = validate_layout(layout);
    return status.ok() ? "" : status.error().message();
}

// Other tests start from this default and change one thing, so they rely on it being valid.
TEST(ObsLayout, DefaultHoldsEverySourceWithOnlyTheTimerOn) {
    const Layout d = build_default_layout();
    EXPECT_EQ(d.transform_version, 2);
    EXPECT_EQ(d.revision, 0u);
    EXPECT_EQ(d.width, 1920u);
    EXPECT_EQ(d.height, 1080u);
    ASSERT_EQ(d.layers.size(), 15u);
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
        // The layers come in the order of SOURCE_IDS, and only index 0, the timer, is on.
        EXPECT_EQ(d.layers[i].id, SOURCE_IDS[i]);
        EXPECT_EQ(d.layers[i].enabled, i == 0) << d.layers[i].id;
    }
    EXPECT_DOUBLE_EQ(d.layers[0].width, 728);
    EXPECT_DOUBLE_EQ(d.layers[0].height, 208);
    // 744 * 0.65 is 483.6, which a double cannot hold exactly, hence the comparison that allows
    // for rounding.
    EXPECT_DOUBLE_EQ(d.layers[3].width, 744 * 0.65);
    EXPECT_TRUE(validate_layout(d).ok());
    // Upgrading a current document must change nothing, and the strict reader must take back
    // exactly what the writer gives.
    EXPECT_EQ(upgrade_layout(d), d);
    EXPECT_EQ(read_layout(to_text(d)).value(), d);
    EXPECT_TRUE(to_text(d).starts_with(R"({"transformVersion":2,"revision":0,"width":1920,"height":1080,"layers":[{"id":"timer","enabled":true,"x":40)"));
}

// Each change is applied to a fresh default layout. Valid cases leave the code out, and its
// default "" then matches what the test gets for a layout that passes.
struct ValidationCase {
    const char* name;
    std::function<void(Layout&)> change;
    const char* message;  // "" = valid
    // Each rule's own code: a page says the refusal in its language by it.
    const char* code = "";
};

TEST(ObsLayout, ValidationReportsTheFirstBrokenRule) {
    const char* frame = "Khung ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong canvas, t\xE1\xBB\x91i thi\xE1\xBB\x83u 80 \xC3\x97 40 px.";
    // The literals are split because a hex escape takes in every hex digit that follows: without
    // the break, \x93 and 3840 would be read as one oversized escape. The frame message needs no
    // split, since no hex digit comes directly after any of its escapes.
    const char* canvas = "Canvas: 320\xE2\x80\x93" "3840 \xC3\x97 180\xE2\x80\x93" "2160 px.";
    const char* zoom = "Zoom: 25\xE2\x80\x93" "300%.";
    // Makes a change that removes one layer by id. The returned function keeps its own copy of the
    // view, which stays valid because the ids passed in are literals.
    const auto drop = [](std::string_view id) {
        return [id](Layout& l) { std::erase_if(l.layers, [&](const Layer& x) { return x.id == id; }); };
    };
    // Many cases stand in pairs on both sides of a limit: a frame may pass the canvas edge by 0.01
    // but not by 0.02, with x set to 0 first because the timer starts at 40. Two cases break two
    // rules and fix the order of checks: the version comes before the canvas, and the layer count
    // before the duplicate id. Fourteen layers pass only when the missing one is emote-wall. The
    // highest revision accepted lies just below 2^53, up to which a double holds every whole
    // number.
    const ValidationCase cases[] = {
        {"version 1", [](Layout& l) { l.transform_version = 1; }, "Invalid OBS transform version", "obs_layout_transform_version_invalid"},
        {"version 3 and bad canvas", [](Layout& l) { l.transform_version = 3; l.width = 10; }, "Invalid OBS transform version", "obs_layout_transform_version_invalid"},
        {"version 0", [](Layout& l) { l.transform_version = 0; }, ""},
        {"smallest canvas", [](Layout& l) { l.width = 3840; l.height = 2160; }, ""},
        {"319 wide", [](Layout& l) { l.width = 319; }, canvas, "obs_layout_canvas_invalid"},
        {"2161 high", [](Layout& l) { l.height = 2161; }, canvas, "obs_layout_canvas_invalid"},
        {"largest revision", [](Layout& l) { l.revision = 9'007'199'254'740'989ULL; }, ""},
        {"revision past it", [](Layout& l) { l.revision = 9'007'199'254'740'990ULL; }, "Invalid revision", "obs_layout_revision_invalid"},
        {"14 without emote-wall", drop("emote-wall"), ""},
        {"14 with emote-wall", drop("music"), "Invalid layer count", "obs_layout_layer_count_invalid"},
        {"16 layers", [](Layout& l) { l.layers.push_back(l.layers[0]); }, "Invalid layer count", "obs_layout_layer_count_invalid"},
        {"id twice", [](Layout& l) { l.layers[1].id = "timer"; }, "Invalid or duplicate layer", "obs_layout_layer_invalid"},
        {"id in capitals", [](Layout& l) { l.layers[0].id = "Timer"; }, "Invalid or duplicate layer", "obs_layout_layer_invalid"},
        {"NaN", [](Layout& l) { l.layers[2].x = std::nan(""); }, "Invalid geometry", "obs_layout_geometry_invalid"},
        {"infinite zoom", [](Layout& l) { l.layers[2].zoom = std::numeric_limits<double>::infinity(); }, "Invalid geometry", "obs_layout_geometry_invalid"},
        {"1920.01 wide", [](Layout& l) { l.layers[0].x = 0; l.layers[0].width = 1920.01; }, ""},
        {"1920.02 wide", [](Layout& l) { l.layers[0].x = 0; l.layers[0].width = 1920.02; }, frame, "obs_layout_frame_invalid"},
        {"80 x 40", [](Layout& l) { l.layers[0].width = 80; l.layers[0].height = 40; }, ""},
        {"79 wide", [](Layout& l) { l.layers[0].width = 79; }, frame, "obs_layout_frame_invalid"},
        {"negative y", [](Layout& l) { l.layers[0].y = -1; }, frame, "obs_layout_frame_invalid"},
        {"zoom 0.25", [](Layout& l) { l.layers[0].zoom = 0.25; }, ""},
        {"zoom 3", [](Layout& l) { l.layers[0].zoom = 3; }, ""},
        {"zoom 0.2499", [](Layout& l) { l.layers[0].zoom = 0.2499; }, zoom, "obs_layout_zoom_invalid"},
        {"zoom 3.0001", [](Layout& l) { l.layers[0].zoom = 3.0001; }, zoom, "obs_layout_zoom_invalid"},
    };
    for (const auto& c : cases) {
        // A fresh layout for each case keeps one change from leaking into the next.
        Layout l = build_default_layout();
        c.change(l);
        EXPECT_EQ(message_of(l), c.message) << c.name;
        const auto status = validate_layout(l);
        EXPECT_EQ(status.ok() ? "" : status.error().code(), c.code) << c.name;
    }
}

// Holds one layer's frame and zoom as an older document has them, and the zoom expected after the
// upgrade. The canvas is 1920 by 1080 unless the case names another.
struct UpgradeCase {
    std::string id;
    double width, height, zoom;
    double expected_zoom;
    std::uint32_t canvas_w = 1920, canvas_h = 1080;
};

// Only the zoom is converted and the frame keeps its size: the timer at 600 by 160 goes from zoom
// 1 to 0.5, while the ticker stays at 2.5. The expected 0.25 and 3 are the two ends of the range
// that validate_layout accepts. The spin wheel's frame, 1800 high, needs the larger canvas to fit.
TEST(ObsLayout, OlderZoomsAreConvertedAgainstTheLegacySizes) {
    const UpgradeCase cases[] = {
        {"timer", 600, 160, 1, 0.5},
        {"leaderboard", 400, 400, 0.4, 0.25},
        {"alerts-gank", 450, 600, 1, 0.5},
        {"leaderboard-ticker", 1920, 64, 2.5, 2.5},
        {"spinwheel", 1800, 1800, 2, 3, 3840, 2160},
    };
    for (const auto& c : cases) {
        Layout l = build_default_layout();
        // Version 0 marks the document as an older one. The default carries version 2, whose zooms
        // are already in the current form.
        l.transform_version = 0;
        l.width = c.canvas_w;
        l.height = c.canvas_h;
        Layer& x = layer(l, c.id);
        x.width = c.width;
        x.height = c.height;
        x.zoom = c.zoom;
        const Layout up = upgrade_layout(l);
        EXPECT_EQ(up.transform_version, 2);
        // The address of x gives its index in l, and the same index is used in the upgraded copy.
        // This holds because the upgrade keeps the order of the layers and l is not resized after
        // x is taken.
        EXPECT_DOUBLE_EQ(up.layers[&x - l.layers.data()].zoom, c.expected_zoom) << c.id;
        EXPECT_DOUBLE_EQ(up.layers[&x - l.layers.data()].width, c.width) << c.id;
    }
}

// The emote wall is the last layer of the default, so pop_back removes exactly that one. The
// canvas of 1280 by 720 shows that the added frame takes the document's own size and not a fixed
// one. The document still says version 2, so the layer is added whatever the version.
TEST(ObsLayout, AMissingEmoteWallIsAppendedOffOverTheCanvas) {
    Layout l = build_default_layout();
    l.width = 1280;
    l.height = 720;
    l.layers.pop_back();
    const Layout up = upgrade_layout(l);
    ASSERT_EQ(up.layers.size(), 15u);
    EXPECT_EQ(up.layers.back(), (Layer{"emote-wall", false, 0, 0, 1280, 720, 1}));
}

TEST(ObsLayout, ReadersRefuseWhatTheyDoNotDeclare) {
    Json base = Json::parse(to_text(build_default_layout()));
    // Applies one change to a copy of the valid document and offers it to both readers, as text
    // and as a parsed value. The code is checked for the text reader only; the other one just has
    // to refuse.
    const auto refused = [&](const std::function<void(Json&)>& change, std::string_view code) {
        Json j = base;
        change(j);
        auto read = read_layout(write_sorted(j));
        EXPECT_FALSE(read.ok()) << write_sorted(j).substr(0, 120);
        if (!read.ok()) {
            EXPECT_EQ(read.error().code(), code);
        }
        EXPECT_FALSE(read_layout_value(j).ok());
    };
    refused([](Json& j) { j["extra"] = 1; }, "json_unknown_field");
    refused([](Json& j) { j["layers"][0]["extra"] = 1; }, "json_unknown_field");
    refused([](Json& j) { j["layers"][0]["x"] = "40"; }, "json_wrong_type");
    refused([](Json& j) { j["layers"][0].erase("zoom"); }, "json_missing_field");
    refused([](Json& j) { j.erase("revision"); }, "json_missing_field");
    // 256 and 4294967296 are one more than eight and thirty-two bits can hold. Cut down to those
    // sizes both would turn into 0, and version 0 is a valid older document, so the readers must
    // refuse them instead of wrapping.
    refused([](Json& j) { j["transformVersion"] = 256; }, "json_wrong_type");
    refused([](Json& j) { j["width"] = 4294967296LL; }, "json_wrong_type");
    refused([](Json& j) { j["revision"] = 1.5; }, "json_wrong_type");
    // A repeated key has to be given as text, because a parsed object holds only one value for
    // each key. For that reason the helper is not used here.
    EXPECT_EQ(read_layout(std::string_view(R"({"revision":0,"revision":1,"width":1920,"height":1080,"layers":[]})"))
                  .error()
                  .code(),
              "json_duplicate_field");
    Json old = base;
    // The version may be missing and then reads as 0, the older form, while a missing revision is
    // refused.
    old.erase("transformVersion");
    EXPECT_EQ(read_layout_value(old)->transform_version, 0);
}

class ObsLayoutStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(root_.path() / "korvanel.sqlite3");
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        store_ = *opened;
    }
    // Declared before the store so that it is destroyed after it: the store lets go of its
    // database before the folder goes away.
    testing::TempRoot root_;
    std::shared_ptr<store::Store> store_;
};

TEST_F(ObsLayoutStoreTest, SavesCompareTheRevisionInOneTransaction) {
    using Outcome = store::features::ObsLayoutSave::Outcome;
    // With nothing stored yet, loading gives the default, not an error.
    EXPECT_EQ(store::features::load_obs_layout(*store_).value(), build_default_layout());

    // sent keeps revision 0 through the first two saves. The first matches the stored 0 and raises
    // it to 1, so sending the same document again is already out of date.
    Layout sent = build_default_layout();
    auto first = store::features::save_obs_layout(*store_, sent);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->outcome, Outcome::saved);
    EXPECT_EQ(first->layout.revision, 1u);
    EXPECT_EQ(store::features::save_obs_layout(*store_, sent)->outcome, Outcome::conflict);
    // A revision ahead of the stored one is a conflict too: the two must be equal, and a higher
    // number does not win.
    sent.revision = 5;
    EXPECT_EQ(store::features::save_obs_layout(*store_, sent)->outcome, Outcome::conflict);

    // A window that knows no emote wall cannot drop the stored one.
    Layout older = first->layout;
    older.layers.pop_back();
    EXPECT_EQ(store::features::save_obs_layout(*store_, older)->outcome, Outcome::conflict);
    // None of the refused saves may have raised the revision.
    EXPECT_EQ(store::features::load_obs_layout(*store_)->revision, 1u);

    Layout bad = first->layout;
    bad.layers[0].zoom = 9;
    // An invalid layout comes back as an error with the validation message, not as a conflict
    // outcome, even though its revision is current.
    EXPECT_EQ(store::features::save_obs_layout(*store_, bad).error().message(), "Zoom: 25\xE2\x80\x93" "300%.");
}

TEST_F(ObsLayoutStoreTest, AStoredFourteenLayerDocumentLoadsUpgraded) {
    Layout l = build_default_layout();
    l.layers.pop_back();
    l.transform_version = 0;
    // Written straight into the settings, because a save would go through the checks and the
    // compare instead of leaving the older form in the row.
    ASSERT_TRUE(store::put_setting_text(*store_, "obs_layout.v1", to_text(l)).ok());
    auto loaded = store::features::load_obs_layout(*store_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->transform_version, 2);
    ASSERT_EQ(loaded->layers.size(), 15u);
    EXPECT_EQ(loaded->layers.back().id, "emote-wall");
    // The row keeps its older form until the next save.
    EXPECT_EQ(store::get_setting_text(*store_, "obs_layout.v1").value(), to_text(l));

    // A stored document that lacks required fields makes the load fail. Only a missing row falls
    // back to the default.
    ASSERT_TRUE(store::put_setting_text(*store_, "obs_layout.v1", R"({"revision":0})").ok());
    EXPECT_FALSE(store::features::load_obs_layout(*store_).ok());
}

}  // namespace
}  // namespace korvanel::obs_layout
