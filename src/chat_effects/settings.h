// The emote wall's settings document: its records, their strict JSON readers
// and writers, the validation every accepted document passes, and the stored
// row under "emote_wall.v1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel {
class JsonReader;
struct JsonDocument;
}
namespace korvanel::store {
class Store;
}

namespace korvanel::chat_effects {

inline constexpr std::string_view kEmoteWallSettingsKey = "emote_wall.v1";
inline constexpr std::size_t kMaxRules = 64;

struct EmoteWallArea {
    double x = 0;
    double y = 0;
    double w = 100;
    double h = 100;
    friend bool operator==(const EmoteWallArea&, const EmoteWallArea&) = default;
};

struct EmoteWallRule {
    std::string id;  // a fresh UUID when a read rule has none
    std::string name = "Emotes";
    bool enabled = true;
    std::string trigger = "any_emoji";
    std::string pattern;
    bool case_sensitive = false;
    std::string audience = "everyone";
    std::string source = "any";
    std::string content = "chat";
    std::string image_id;
    std::string sound_id;
    std::string mode = "float";
    std::string launch_side = "both";
    bool collisions = false;
    double bounce = 65;
    std::uint32_t count = 8;
    std::string count_mode = "per_message";
    double duration = 4;
    double size = 72;
    double size_variation = 25;
    double speed = 1;
    double spread = 65;
    double rotation = 25;
    double opacity = 100;
    double stagger = 0.08;
    double volume = 50;
    double cooldown = 0.5;
    double user_cooldown = 2;
    EmoteWallArea area;
    friend bool operator==(const EmoteWallRule&, const EmoteWallRule&) = default;
};

struct EmoteWallSettings {
    bool enabled = false;
    bool first_match = true;
    std::uint32_t max_active = 80;
    std::vector<EmoteWallRule> rules;
    friend bool operator==(const EmoteWallSettings&, const EmoteWallSettings&) = default;
};

struct EmoteWallSaved {
    std::uint64_t revision = 0;
    EmoteWallSettings settings;
    friend bool operator==(const EmoteWallSaved&, const EmoteWallSaved&) = default;
};

// Readers: an object (or the positional array form); an unknown key in a
// settings record, a rule or an area, a repeated key, null or a wrong type
// fails the whole read. EmoteWallSaved skips unknown keys and needs both.
Result<EmoteWallArea> read_area(JsonReader& reader);
Result<EmoteWallRule> read_rule(JsonReader& reader);
Result<EmoteWallSettings> read_settings(JsonReader& reader);
Result<EmoteWallSaved> read_saved(JsonReader& reader);
// A whole text (nothing may follow the value); duplicates are seen.
Result<EmoteWallSaved> saved_from_text(std::string_view text);

// Writers: every key, in the records' declaration order.
nlohmann::ordered_json to_json(const EmoteWallArea& area);
nlohmann::ordered_json to_json(const EmoteWallRule& rule);
nlohmann::ordered_json to_json(const EmoteWallSettings& settings);
nlohmann::ordered_json to_json(const EmoteWallSaved& saved);
std::string to_text(const EmoteWallSaved& saved);

// Accepts the settings or fails with exactly one code as the error's code and
// message ("emote_wall_limits", "emote_wall_rule", ...): the first failure in
// rule order. Changes nothing.
Status validate_emote_wall_settings(const EmoteWallSettings& settings);
// The one-rule document a preview is checked as.
Status validate_single_rule(const EmoteWallRule& rule);

// The stored row: none when nothing is stored; a text that does not read is
// an error, never replaced by defaults.
Result<std::optional<EmoteWallSaved>> get_emote_wall_settings(store::Store& store,
                                                               std::string_view key);
Status put_emote_wall_settings(store::Store& store, std::string_view key,
                               const EmoteWallSaved& saved);

}  // namespace korvanel::chat_effects
