// The OBS layout document's tables: the sources with their built-in
// placement, and the bounds of the canvas and of each layer with the
// sentence the program refuses them with. The validation reads them, and the
// layout editor's copy is generated from them.
#pragma once

#include <array>
#include <limits>
#include <string_view>

#include "core/document_table.h"
#include "obs_layout/obs_layout.h"

namespace korvanel::obs_layout::tables {

using document::Field;
using document::Kind;

struct SourceRow {
    std::string_view id;
    Preset preset;
    bool enabled;
    // The reference size of the older zoom form; 0 x 0: the zoom is only clamped.
    double legacy_width;
    double legacy_height;
};

// In SOURCE_IDS order.
inline constexpr SourceRow kSources[] = {
    {"timer", {40, 40, 1120, 320, 0.65}, true, 1200, 320},
    {"goals-checkpoints", {1416, 80, 720, 440, 0.65}, false, 900, 520},
    {"goals-progress", {1340, 700, 720, 160, 0.75}, false, 900, 220},
    {"leaderboard", {40, 320, 744, 840, 0.65}, false, 800, 800},
    {"leaderboard-ticker", {0, 1016, 1920, 64, 1}, false, 0, 0},
    {"recent-events", {580, 620, 960, 560, 0.65}, false, 1000, 320},
    {"spinwheel", {560, 80, 900, 900, 0.85}, false, 900, 900},
    {"alerts-youtube", {440, 240, 1040, 600, 1}, false, 900, 600},
    {"alerts-gank", {440, 240, 1040, 600, 1}, false, 900, 600},
    {"alerts-zypage", {440, 240, 1040, 600, 1}, false, 900, 600},
    {"alerts-streamlabs", {440, 240, 1040, 600, 1}, false, 900, 600},
    {"alerts-wescan", {440, 240, 1040, 600, 1}, false, 900, 600},
    {"music", {1400, 600, 640, 480, 0.75}, false, 960, 720},
    {"throwing-sticker", {0, 0, 1920, 1080, 1}, false, 0, 0},
    {"emote-wall", {0, 0, 1920, 1080, 1}, false, 0, 0},
};
static_assert(std::size(kSources) == SOURCE_IDS.size());
static_assert(
    [] {
        for (std::size_t i = 0; i < SOURCE_IDS.size(); ++i) {
            if (kSources[i].id != SOURCE_IDS[i]) return false;
        }
        return true;
    }(),
    "kSources must list SOURCE_IDS in their order");

// The canvas the presets are placed on.
inline constexpr double kPresetCanvasWidth = 1920;
inline constexpr double kPresetCanvasHeight = 1080;

// Each refusal has a code of its own, so a page says it in its own language
// by the code; the sentences are the program's own.
inline constexpr std::string_view kTransformVersionInvalid = "obs_layout_transform_version_invalid";
inline constexpr std::string_view kCanvasInvalid = "obs_layout_canvas_invalid";
inline constexpr std::string_view kRevisionInvalid = "obs_layout_revision_invalid";
inline constexpr std::string_view kLayerCountInvalid = "obs_layout_layer_count_invalid";
inline constexpr std::string_view kLayerInvalid = "obs_layout_layer_invalid";
inline constexpr std::string_view kGeometryInvalid = "obs_layout_geometry_invalid";
inline constexpr std::string_view kFrameInvalid = "obs_layout_frame_invalid";
inline constexpr std::string_view kZoomInvalid = "obs_layout_zoom_invalid";
inline constexpr std::string_view kCanvasRefusal = "Canvas: 320\xE2\x80\x93" "3840 \xC3\x97 180\xE2\x80\x93" "2160 px.";
inline constexpr std::string_view kFrameRefusal =
    "Khung ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong canvas, t\xE1\xBB\x91i thi\xE1\xBB\x83u 80 \xC3\x97 40 px.";
inline constexpr std::string_view kZoomRefusal = "Zoom: 25\xE2\x80\x93" "300%.";
// A frame may pass the canvas's edge by this much, so one drawn to the edge
// is never refused for rounding.
inline constexpr double kCanvasEdgeSlack = 0.01;
inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

inline constexpr std::array<Field<Layout>, 5> kLayout = {{
    // 0: the older zoom form, upgraded on reading; 2: the current one.
    {.key = "transformVersion", .kind = Kind::integer, .member = &Layout::transform_version},
    // The editor holds the revision in a JavaScript number and sends back one
    // more than it read; above this value that sum is no longer exact.
    {.key = "revision", .kind = Kind::integer, .member = &Layout::revision, .code = kRevisionInvalid,
     .message = "Invalid revision", .min = 0, .max = 9'007'199'254'740'989.0},
    {.key = "width", .kind = Kind::integer, .member = &Layout::width, .code = kCanvasInvalid, .message = kCanvasRefusal,
     .min = 320, .max = 3840},
    {.key = "height", .kind = Kind::integer, .member = &Layout::height, .code = kCanvasInvalid, .message = kCanvasRefusal,
     .min = 180, .max = 2160},
    {.key = "layers", .kind = Kind::list, .code = kLayerCountInvalid, .max = SOURCE_IDS.size()},
}};

// The frame's upper bounds are the canvas's, checked beside the table.
inline constexpr std::array<Field<Layer>, 7> kLayer = {{
    {.key = "id", .kind = Kind::word, .member = &Layer::id, .code = kLayerInvalid, .message = "Invalid or duplicate layer",
     .words = SOURCE_IDS, .unique = true},
    {.key = "enabled", .kind = Kind::boolean, .member = &Layer::enabled},
    {.key = "x", .kind = Kind::number, .member = &Layer::x, .code = kFrameInvalid, .message = kFrameRefusal, .min = 0,
     .max = kUnbounded},
    {.key = "y", .kind = Kind::number, .member = &Layer::y, .code = kFrameInvalid, .message = kFrameRefusal, .min = 0,
     .max = kUnbounded},
    {.key = "width", .kind = Kind::number, .member = &Layer::width, .code = kFrameInvalid, .message = kFrameRefusal,
     .min = 80, .max = kUnbounded},
    {.key = "height", .kind = Kind::number, .member = &Layer::height, .code = kFrameInvalid, .message = kFrameRefusal,
     .min = 40, .max = kUnbounded},
    {.key = "zoom", .kind = Kind::number, .member = &Layer::zoom, .code = kZoomInvalid, .message = kZoomRefusal,
     .min = 0.25, .max = 3},
}};

// The sentences that name their fields' bounds keep the words the page
// matches them by; a bound changed without its sentence fails the build.
static_assert(document::names(kCanvasRefusal, document::field<Layout>(kLayout, "width").min, "\xE2\x80\x93",
                              document::field<Layout>(kLayout, "width").max, " \xC3\x97 ",
                              document::field<Layout>(kLayout, "height").min, "\xE2\x80\x93",
                              document::field<Layout>(kLayout, "height").max, " px"));
static_assert(document::names(kFrameRefusal, document::field<Layer>(kLayer, "width").min, " \xC3\x97 ",
                              document::field<Layer>(kLayer, "height").min, " px"));
static_assert(document::names(kZoomRefusal, document::field<Layer>(kLayer, "zoom").min * 100, "\xE2\x80\x93",
                              document::field<Layer>(kLayer, "zoom").max * 100, "%"));

}  // namespace korvanel::obs_layout::tables
