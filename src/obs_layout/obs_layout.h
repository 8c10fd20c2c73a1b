// The OBS layout: the canvas and, for each of the fifteen overlay sources,
// whether it is switched on, its frame on the canvas and its zoom. Unlike
// most settings documents its readers refuse undeclared and repeated keys,
// because a layout is sent back whole by the editor and a stray key means a
// client that speaks another form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::obs_layout {

inline constexpr std::array<std::string_view, 15> SOURCE_IDS = {
    "timer",          "goals-checkpoints", "goals-progress",    "leaderboard",      "leaderboard-ticker",
    "recent-events",  "spinwheel",         "alerts-youtube",    "alerts-gank",      "alerts-zypage",
    "alerts-streamlabs", "alerts-wescan",  "music",             "throwing-sticker", "emote-wall",
};

bool is_source_id(std::string_view id);

struct Layer {
    std::string id;
    bool enabled = false;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double zoom = 1;
    friend bool operator==(const Layer&, const Layer&) = default;
};

struct Layout {
    std::uint8_t transform_version = 0;  // 0: older zoom form, 2: current
    std::uint64_t revision = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Layer> layers;
    friend bool operator==(const Layout&, const Layout&) = default;
};

struct Preset {
    double x = 0;
    double y = 0;
    double source_width = 0;
    double source_height = 0;
    double zoom = 1;
};

Layout build_default_layout();
// The first broken rule, as its own code (layout_table.h) with the message
// the streamer sees. Accepts the two older shapes upgrade_layout converts.
Status validate_layout(const Layout& layout);
// transformVersion 0 -> 2 and a missing emote-wall appended.
Layout upgrade_layout(Layout layout);
bool has_layer(const Layout& layout, std::string_view id);

// Readers refuse undeclared keys ("json_unknown_field"), repeated keys (text
// form only), missing keys and values outside the field's width.
Result<Layout> read_layout(std::string_view text);
Result<Layout> read_layout_value(const nlohmann::json& value);
// Keys in declaration order; compact text for storage and answers.
std::string to_text(const Layout& layout);
// A JSON value (keys in byte order) for payloads and the overlay state.
nlohmann::json to_json(const Layout& layout);

}  // namespace korvanel::obs_layout
