// The records of the throwing sticker's settings document and of the
// messages that carry placements: where throws land on the avatar (points,
// model frames, saved calibrations and regions, a calibration proposal), what
// a hit does (impact burst, body reaction, impact sound) and what triggers a
// throw (chat commands, chat and paid emoji, amount tiers).
//
// Each record keeps its fields in its declaration order: the order of the
// compact text it is stored as and of its positional (array) form. Written as
// a JSON value (inside status documents and messages) its keys come out in
// byte order instead. Reading is strict (strict_reader.h): a key a record does
// not define is refused, except in Point, which skips it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel {
struct JsonDocument;
}

namespace korvanel::throwing_sticker {

// A spot on a surface as fractions of its width and height (0 left/top).
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A position in the throw world; only ever written (an impact burst's place).
struct WorldPosition {
    double x = 0;
    double y = 0;
    double z = 0;
};

// Where a VTube Studio model sat when measured: frame coordinates centred on
// the window, its shorter side the unit. `height` comes before `width`.
struct Frame {
    std::string model_id;
    std::string name;
    Point center;
    double height = 0;
    double width = 0;
    double rotation = 0;
    double aspect = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// A saved VTube Studio calibration of one model.
struct Binding {
    Frame frame;
    Point point;
    double width = 0;
    double height = 0;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// A saved OBS calibration of one model, tied to its VTube Studio side.
struct ObsBinding {
    Binding native;
    Point point;
    double width = 0;
    double height = 0;
    double aspect = 0;
    friend bool operator==(const ObsBinding&, const ObsBinding&) = default;
};

// One model's spot on the OBS canvas for the shared OBS output.
struct Region {
    std::string model_id;
    Point point;
    double width = 0;
    double height = 0;
    double aspect = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

enum class GeometryTarget : std::uint8_t { obs, vts };

// One proposal of the calibration editor; read only.
struct Geometry {
    GeometryTarget target = GeometryTarget::obs;
    Point point;
    double width = 0;
    double height = 0;
    std::uint64_t calibration_revision = 0;
    bool commit = false;
};

// The burst at the point of contact for the objects of one chat command.
struct ImpactEffect {
    bool enabled = false;
    double size = 1.8;
    std::uint64_t duration_ms = 450;
    std::string color = "#ffb347";
    double force = 0;
    double volume = 0.45;
    friend bool operator==(const ImpactEffect&, const ImpactEffect&) = default;
};

// The avatar's body reaction to a hit in Warudo.
struct BodyReaction {
    bool enabled = false;
    double force = 0.75;
    friend bool operator==(const BodyReaction&, const BodyReaction&) = default;
};

enum class ImpactSoundPreset : std::uint8_t { pop, thud, boing };

// The short sound played on every hit.
struct ImpactSound {
    bool enabled = true;
    double volume = 0.45;
    ImpactSoundPreset preset = ImpactSoundPreset::pop;
    friend bool operator==(const ImpactSound&, const ImpactSound&) = default;
};

struct PaidEmojiSettings {
    bool enabled = true;
    bool include_standard = false;
    bool first_only = true;
    std::optional<double> size;
    friend bool operator==(const PaidEmojiSettings&, const PaidEmojiSettings&) = default;
};

struct EmojiSettings {
    bool enabled = false;
    bool first_only = true;
    bool members_only = true;
    bool include_standard = false;
    std::optional<double> size;
    friend bool operator==(const EmojiSettings&, const EmojiSettings&) = default;
};

enum class CommandAudience : std::uint8_t { everyone, members, moderators };

// A chat command; every key but `impactEffect` is required.
struct Command {
    ImpactEffect impact_effect;
    std::string command;
    std::string asset;
    double size = 0;
    std::uint8_t count = 0;
    std::uint64_t cooldown_seconds = 0;
    CommandAudience audience = CommandAudience::everyone;
    bool enabled = false;
    std::string color;
    friend bool operator==(const Command&, const Command&) = default;
};

// The three commands bound to the built-in assets "pipe", "bomb", "ball".
std::vector<Command> default_commands();

struct ChatSettings {
    EmojiSettings emoji;
    bool enabled = false;
    std::uint64_t global_cooldown_seconds = 0;
    std::uint64_t user_cooldown_seconds = 0;
    std::vector<Command> commands = default_commands();
    friend bool operator==(const ChatSettings&, const ChatSettings&) = default;
};

// An amount tier of paid throws; every key required.
struct AmountRule {
    std::uint64_t amount_vnd = 0;
    std::uint8_t count = 0;
    double size = 0;
    friend bool operator==(const AmountRule&, const AmountRule&) = default;
};

namespace chat {
// The `chat` of the default settings document.
ChatSettings default_chat_settings();
}  // namespace chat

// The texts of the enumerations.
std::string_view to_text(GeometryTarget v);
std::string_view to_text(ImpactSoundPreset v);
std::string_view to_text(CommandAudience v);

// Written as JSON values (keys in byte order).
nlohmann::json to_value(const Point& v);
nlohmann::json to_value(const WorldPosition& v);
nlohmann::json to_value(const Frame& v);
nlohmann::json to_value(const Binding& v);
nlohmann::json to_value(const ObsBinding& v);
nlohmann::json to_value(const Region& v);
nlohmann::json to_value(const ImpactEffect& v);
nlohmann::json to_value(const BodyReaction& v);
nlohmann::json to_value(const ImpactSound& v);

// Read from text (strict, nothing may follow the value).
Result<Geometry> read_geometry_text(std::string_view text);
// Read from a parsed value (duplicate keys are no longer known).
Result<Point> read_point(const nlohmann::json& value);
// A record that is the member `key` of a parsed document's root object,
// which remembers the keys given twice.
Result<Geometry> read_geometry_member(const JsonDocument& doc, const nlohmann::json& value, std::string_view key);

// Compact text in declaration order, as stored inside the settings document.
std::string to_text(const Frame& v);
std::string to_text(const Binding& v);
std::string to_text(const ImpactEffect& v);

}  // namespace korvanel::throwing_sticker
