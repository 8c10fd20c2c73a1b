/*
 * Reads the small settings records from parsed JSON and writes them back, with both directions
 * agreeing on keys and their order. A reader opens a RecordReader over a key list, then fetches
 * fields by their position in that list, and the first failure returns at once. A writer fills an
 * ordered object in the order of the same list; to_text prints that object as it stands, while
 * to_value passes it through sorted_copy. Enumerations hold together only while name array,
 * enumerators and to_text switch agree. The built-in chat commands that a ChatSettings starts with
 * are made here too.
 */
#include "throwing_sticker/settings/records.h"

#include <array>
#include <limits>

#include "throwing_sticker/settings/record_io.h"
#include "throwing_sticker/settings/settings_table.h"

namespace korvanel::throwing_sticker {

namespace settings {

namespace {

// In these three arrays the position of a name is the numeric value of its enumerator, because
// read_enum casts the index. "vts" at index 1 becomes GeometryTarget::vts, so a name may be added
// or moved only together with its enumerator.
constexpr std::array<std::string_view, 2> kGeometryTargets{"obs", "vts"};
constexpr std::array<std::string_view, 3> kPresets{"pop", "thud", "boing"};
constexpr std::array<std::string_view, 3> kAudiences{"everyone", "members", "moderators"};

// Matches the value against `names` and turns the index of the match into the enumerator. `out` is
// written only after a match, so a refused text leaves the earlier value in place.
template <class E, std::size_t N>
Status read_enum(const Json& v, const Place& p, const std::array<std::string_view, N>& names, E& out) {
    std::size_t index = 0;
    KV_TRY_STATUS(read_variant(v, p, names, index));
    out = static_cast<E>(index);
    return ok_status();
}

}  // namespace

Status read_count(const RecordReader& r, std::size_t i, bool required, std::string_view refusal, std::uint8_t& out) {
    const Json* v = r.get(i);
    // An absent optional count succeeds without touching `out`, so the caller's default stays. For
    // a required count the same absence is the reader's missing-key error.
    if (v == nullptr) return required ? Status(r.missing(i)) : ok_status();
    // The number is read at 64 bits first, so that one too large for a byte still arrives whole
    // and can be compared below.
    std::uint64_t wide = 0;
    KV_TRY_STATUS(read_value(*v, r.place_of(i), wide));
    // 255 passes and 256 is refused. Narrowing first would wrap: 257 would turn into 1 and 269
    // into 13, and the wrong count could no longer be told from a real one.
    if (wide > std::numeric_limits<std::uint8_t>::max()) {
        return Error(std::string(refusal), std::string(tables::refusal_sentence(refusal)));
    }
    // The cast loses nothing after the comparison above. A count such as 200 also gets through
    // here, since this function guards only the width of the byte and not the tighter bounds of
    // the settings check.
    out = static_cast<std::uint8_t>(wide);
    return ok_status();
}

Status read_value(const Json& v, const Place& p, Point& out) {
    static constexpr std::string_view keys[] = {"x", "y"};
    // A point skips keys it does not know: pages send richer objects.
    KV_TRY(auto r, RecordReader::open(v, p, "Point", keys, /*skip_unknown=*/true));
    KV_TRY_STATUS(r.req(0, out.x));
    KV_TRY_STATUS(r.req(1, out.y));
    return ok_status();
}

// The numbers passed to `req` are positions in `keys`, here and in the readers below. Height is 3
// and width is 4; both are doubles, so swapping them would still compile and would silently
// exchange the two sizes.
Status read_value(const Json& v, const Place& p, Frame& out) {
    static constexpr std::string_view keys[] = {"modelId", "name", "center", "height", "width", "rotation", "aspect"};
    KV_TRY(auto r, RecordReader::open(v, p, "Frame", keys));
    KV_TRY_STATUS(r.req(0, out.model_id));
    KV_TRY_STATUS(r.req(1, out.name));
    KV_TRY_STATUS(r.req(2, out.center));
    KV_TRY_STATUS(r.req(3, out.height));
    KV_TRY_STATUS(r.req(4, out.width));
    KV_TRY_STATUS(r.req(5, out.rotation));
    KV_TRY_STATUS(r.req(6, out.aspect));
    return ok_status();
}

// The nested frame and point are records with readers of their own, so a key missing deep inside
// the frame fails the whole binding.
Status read_value(const Json& v, const Place& p, Binding& out) {
    static constexpr std::string_view keys[] = {"frame", "point", "width", "height"};
    KV_TRY(auto r, RecordReader::open(v, p, "Binding", keys));
    KV_TRY_STATUS(r.req(0, out.frame));
    KV_TRY_STATUS(r.req(1, out.point));
    KV_TRY_STATUS(r.req(2, out.width));
    KV_TRY_STATUS(r.req(3, out.height));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, ObsBinding& out) {
    static constexpr std::string_view keys[] = {"native", "point", "width", "height", "aspect"};
    KV_TRY(auto r, RecordReader::open(v, p, "ObsBinding", keys));
    KV_TRY_STATUS(r.req(0, out.native));
    KV_TRY_STATUS(r.req(1, out.point));
    KV_TRY_STATUS(r.req(2, out.width));
    KV_TRY_STATUS(r.req(3, out.height));
    KV_TRY_STATUS(r.req(4, out.aspect));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, Region& out) {
    static constexpr std::string_view keys[] = {"modelId", "point", "width", "height", "aspect"};
    KV_TRY(auto r, RecordReader::open(v, p, "Region", keys));
    KV_TRY_STATUS(r.req(0, out.model_id));
    KV_TRY_STATUS(r.req(1, out.point));
    KV_TRY_STATUS(r.req(2, out.width));
    KV_TRY_STATUS(r.req(3, out.height));
    KV_TRY_STATUS(r.req(4, out.aspect));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, GeometryTarget& out) { return read_enum(v, p, kGeometryTargets, out); }

// Every key is required, `commit` included, so a proposal has to say outright whether it commits.
// The record has no ordered writer, as it only travels inwards.
Status read_value(const Json& v, const Place& p, Geometry& out) {
    static constexpr std::string_view keys[] = {"target", "point", "width", "height", "calibrationRevision", "commit"};
    KV_TRY(auto r, RecordReader::open(v, p, "Geometry", keys));
    KV_TRY_STATUS(r.req(0, out.target));
    KV_TRY_STATUS(r.req(1, out.point));
    KV_TRY_STATUS(r.req(2, out.width));
    KV_TRY_STATUS(r.req(3, out.height));
    KV_TRY_STATUS(r.req(4, out.calibration_revision));
    KV_TRY_STATUS(r.req(5, out.commit));
    return ok_status();
}

// Every key is optional, and an absent one leaves the member as the caller passed it. Read into a
// fresh record, an empty object therefore gives a disabled effect of size 1.8 lasting 450 ms.
// Passing an already filled record would mix its old values with the new ones.
Status read_value(const Json& v, const Place& p, ImpactEffect& out) {
    static constexpr std::string_view keys[] = {"enabled", "size", "durationMs", "color", "force", "volume"};
    KV_TRY(auto r, RecordReader::open(v, p, "ImpactEffect", keys));
    KV_TRY_STATUS(r.opt(0, out.enabled));
    KV_TRY_STATUS(r.opt(1, out.size));
    KV_TRY_STATUS(r.opt(2, out.duration_ms));
    KV_TRY_STATUS(r.opt(3, out.color));
    KV_TRY_STATUS(r.opt(4, out.force));
    KV_TRY_STATUS(r.opt(5, out.volume));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, BodyReaction& out) {
    static constexpr std::string_view keys[] = {"enabled", "force"};
    KV_TRY(auto r, RecordReader::open(v, p, "BodyReaction", keys));
    KV_TRY_STATUS(r.opt(0, out.enabled));
    KV_TRY_STATUS(r.opt(1, out.force));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, ImpactSoundPreset& out) { return read_enum(v, p, kPresets, out); }

Status read_value(const Json& v, const Place& p, ImpactSound& out) {
    static constexpr std::string_view keys[] = {"enabled", "volume", "preset"};
    KV_TRY(auto r, RecordReader::open(v, p, "ImpactSound", keys));
    KV_TRY_STATUS(r.opt(0, out.enabled));
    KV_TRY_STATUS(r.opt(1, out.volume));
    KV_TRY_STATUS(r.opt(2, out.preset));
    return ok_status();
}

// The key order differs from EmojiSettings: here includeStandard is at 1 and firstOnly at 2, there
// firstOnly is at 1 and includeStandard at 3. All of them are booleans, so indices copied from one
// reader to the other would compile and read the wrong switches.
Status read_value(const Json& v, const Place& p, PaidEmojiSettings& out) {
    static constexpr std::string_view keys[] = {"enabled", "includeStandard", "firstOnly", "size"};
    KV_TRY(auto r, RecordReader::open(v, p, "PaidEmojiSettings", keys));
    KV_TRY_STATUS(r.opt(0, out.enabled));
    KV_TRY_STATUS(r.opt(1, out.include_standard));
    KV_TRY_STATUS(r.opt(2, out.first_only));
    KV_TRY_STATUS(r.opt(3, out.size));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, EmojiSettings& out) {
    static constexpr std::string_view keys[] = {"enabled", "firstOnly", "membersOnly", "includeStandard", "size"};
    KV_TRY(auto r, RecordReader::open(v, p, "EmojiSettings", keys));
    KV_TRY_STATUS(r.opt(0, out.enabled));
    KV_TRY_STATUS(r.opt(1, out.first_only));
    KV_TRY_STATUS(r.opt(2, out.members_only));
    KV_TRY_STATUS(r.opt(3, out.include_standard));
    KV_TRY_STATUS(r.opt(4, out.size));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, CommandAudience& out) { return read_enum(v, p, kAudiences, out); }

// Only the effect at index 0 is optional; a command without it keeps the default, disabled
// ImpactEffect. The indices follow `keys`, which starts with impactEffect and not with the
// command's own text.
Status read_value(const Json& v, const Place& p, Command& out) {
    static constexpr std::string_view keys[] = {"impactEffect", "command", "asset",   "size",  "count",
                                                "cooldownSeconds", "audience", "enabled", "color"};
    KV_TRY(auto r, RecordReader::open(v, p, "Command", keys));
    KV_TRY_STATUS(r.opt(0, out.impact_effect));
    KV_TRY_STATUS(r.req(1, out.command));
    KV_TRY_STATUS(r.req(2, out.asset));
    KV_TRY_STATUS(r.req(3, out.size));
    // The count goes through read_count and not `req`, so that 300 is refused as a value out of
    // bounds with the commands' own code; an amount rule passes a different code for the same
    // mistake.
    KV_TRY_STATUS(read_count(r, 4, /*required=*/true, tables::kCommandValuesCode, out.count));
    KV_TRY_STATUS(r.req(5, out.cooldown_seconds));
    KV_TRY_STATUS(r.req(6, out.audience));
    KV_TRY_STATUS(r.req(7, out.enabled));
    KV_TRY_STATUS(r.req(8, out.color));
    return ok_status();
}

// Without a "commands" key the list keeps the default commands that the ChatSettings member
// initializer has already put there, so leaving the key out is not the way to ask for no commands.
Status read_value(const Json& v, const Place& p, ChatSettings& out) {
    static constexpr std::string_view keys[] = {"emoji", "enabled", "globalCooldownSeconds", "userCooldownSeconds",
                                                "commands"};
    KV_TRY(auto r, RecordReader::open(v, p, "ChatSettings", keys));
    KV_TRY_STATUS(r.opt(0, out.emoji));
    KV_TRY_STATUS(r.opt(1, out.enabled));
    KV_TRY_STATUS(r.opt(2, out.global_cooldown_seconds));
    KV_TRY_STATUS(r.opt(3, out.user_cooldown_seconds));
    KV_TRY_STATUS(r.opt(4, out.commands));
    return ok_status();
}

Status read_value(const Json& v, const Place& p, AmountRule& out) {
    static constexpr std::string_view keys[] = {"amountVnd", "count", "size"};
    KV_TRY(auto r, RecordReader::open(v, p, "AmountRule", keys));
    KV_TRY_STATUS(r.req(0, out.amount_vnd));
    KV_TRY_STATUS(read_count(r, 1, /*required=*/true, tables::kValuesCode, out.count));
    KV_TRY_STATUS(r.req(2, out.size));
    return ok_status();
}

// Each inner pair starts with a string, so the JSON library builds an object from this list and
// not an array of arrays.
OrderedJson ordered(const Point& v) { return OrderedJson{{"x", v.x}, {"y", v.y}}; }

// Keys are kept in the order they are first assigned, so the order of these statements is the
// order of the stored text. It has to stay equal to `keys` in the matching reader, which also
// gives the positional form its meaning.
OrderedJson ordered(const Frame& v) {
    OrderedJson out = OrderedJson::object();
    out["modelId"] = v.model_id;
    out["name"] = v.name;
    out["center"] = ordered(v.center);
    out["height"] = v.height;
    out["width"] = v.width;
    out["rotation"] = v.rotation;
    out["aspect"] = v.aspect;
    return out;
}

OrderedJson ordered(const Binding& v) {
    OrderedJson out = OrderedJson::object();
    out["frame"] = ordered(v.frame);
    out["point"] = ordered(v.point);
    out["width"] = v.width;
    out["height"] = v.height;
    return out;
}

OrderedJson ordered(const ObsBinding& v) {
    OrderedJson out = OrderedJson::object();
    out["native"] = ordered(v.native);
    out["point"] = ordered(v.point);
    out["width"] = v.width;
    out["height"] = v.height;
    out["aspect"] = v.aspect;
    return out;
}

OrderedJson ordered(const Region& v) {
    OrderedJson out = OrderedJson::object();
    out["modelId"] = v.model_id;
    out["point"] = ordered(v.point);
    out["width"] = v.width;
    out["height"] = v.height;
    out["aspect"] = v.aspect;
    return out;
}

OrderedJson ordered(const ImpactEffect& v) {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = v.enabled;
    out["size"] = v.size;
    out["durationMs"] = v.duration_ms;
    out["color"] = v.color;
    out["force"] = v.force;
    out["volume"] = v.volume;
    return out;
}

OrderedJson ordered(const BodyReaction& v) { return OrderedJson{{"enabled", v.enabled}, {"force", v.force}}; }

OrderedJson ordered(const ImpactSound& v) {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = v.enabled;
    out["volume"] = v.volume;
    out["preset"] = to_text(v.preset);
    return out;
}

namespace {
// An unset number is written as null and its key is kept, so the written record has the same keys
// in the same places whether or not a size is set.
OrderedJson optional_number(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

OrderedJson ordered(const PaidEmojiSettings& v) {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = v.enabled;
    out["includeStandard"] = v.include_standard;
    out["firstOnly"] = v.first_only;
    out["size"] = optional_number(v.size);
    return out;
}

OrderedJson ordered(const EmojiSettings& v) {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = v.enabled;
    out["firstOnly"] = v.first_only;
    out["membersOnly"] = v.members_only;
    out["includeStandard"] = v.include_standard;
    out["size"] = optional_number(v.size);
    return out;
}

// The byte-sized count comes out as a number and not as a character, because the JSON library
// treats std::uint8_t as an unsigned integer.
OrderedJson ordered(const Command& v) {
    OrderedJson out = OrderedJson::object();
    out["impactEffect"] = ordered(v.impact_effect);
    out["command"] = v.command;
    out["asset"] = v.asset;
    out["size"] = v.size;
    out["count"] = v.count;
    out["cooldownSeconds"] = v.cooldown_seconds;
    out["audience"] = to_text(v.audience);
    out["enabled"] = v.enabled;
    out["color"] = v.color;
    return out;
}

OrderedJson ordered(const ChatSettings& v) {
    OrderedJson out = OrderedJson::object();
    out["emoji"] = ordered(v.emoji);
    out["enabled"] = v.enabled;
    out["globalCooldownSeconds"] = v.global_cooldown_seconds;
    out["userCooldownSeconds"] = v.user_cooldown_seconds;
    out["commands"] = ordered_list(v.commands);
    return out;
}

OrderedJson ordered(const AmountRule& v) {
    OrderedJson out = OrderedJson::object();
    out["amountVnd"] = v.amount_vnd;
    out["count"] = v.count;
    out["size"] = v.size;
    return out;
}

// Rebuilds the value recursively in the plain Json type, whose objects sort their keys; the
// insertion order of the source is lost at each level. A Frame starts with "modelId" in ordered
// form and with "aspect" after this copy.
Json sorted_copy(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::object: {
            Json out = Json::object();
            for (const auto& [key, member] : value.items()) out[key] = sorted_copy(member);
            return out;
        }
        // Only object keys are sorted. Array elements keep their places, since the order of a list
        // such as the commands is part of its content.
        case OrderedJson::value_t::array: {
            Json out = Json::array();
            for (const auto& item : value) out.push_back(sorted_copy(item));
            return out;
        }
        case OrderedJson::value_t::string: return Json(value.get<std::string>());
        case OrderedJson::value_t::boolean: return Json(value.get<bool>());
        // Each kind of number is copied as its own type. Sent through a double, a whole number
        // above 2^53 could change: 9007199254740993 would come back as 9007199254740992.
        case OrderedJson::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
        case OrderedJson::value_t::number_integer: return Json(value.get<std::int64_t>());
        case OrderedJson::value_t::number_float: return Json(value.get<double>());
        // Null values end up here, and so would any other kind without a case above, such as
        // binary data.
        default: return Json(nullptr);
    }
}

}  // namespace settings

// Builds the built-in commands from a small table, with the chat text derived from the asset name:
// "pipe" gives "!pipe". ChatSettings calls this in a member initializer, so a default-constructed
// ChatSettings gets its own fresh list.
std::vector<Command> default_commands() {
    struct Builtin {
        const char* asset;
        const char* color;
        bool burst;
    };
    // The bomb bursts on a hit; the others bounce off.
    constexpr Builtin builtins[] = {{"pipe", "#98c9dd", false}, {"bomb", "#334155", true}, {"ball", "#ffb347", false}};
    std::vector<Command> out;
    for (const auto& b : builtins) {
        Command c;
        // Only the switch of the effect is set per command. Size, duration, force, volume and the
        // burst colour stay at the ImpactEffect defaults; the colour in the table goes to the
        // command itself further down.
        c.impact_effect.enabled = b.burst;
        c.command = std::string("!") + b.asset;
        c.asset = b.asset;
        c.size = 0.13;
        c.count = 1;
        c.cooldown_seconds = 0;
        c.audience = CommandAudience::everyone;
        c.enabled = true;
        c.color = b.color;
        out.push_back(std::move(c));
    }
    return out;
}

// The value is not empty: its member initializers leave chat and emoji switched off but fill in
// the default commands.
ChatSettings chat::default_chat_settings() { return ChatSettings{}; }

std::string_view to_text(GeometryTarget v) { return v == GeometryTarget::obs ? "obs" : "vts"; }

// The texts must equal those in kPresets, or a written preset could not be read back. A new
// enumerator needs a case here as well as a name there; without the case it would be written as
// "pop".
std::string_view to_text(ImpactSoundPreset v) {
    switch (v) {
        case ImpactSoundPreset::thud: return "thud";
        case ImpactSoundPreset::boing: return "boing";
        default: return "pop";
    }
}

// As with the presets, the default branch stands for the first enumerator, so a new audience
// without its own case would be written as "everyone".
std::string_view to_text(CommandAudience v) {
    switch (v) {
        case CommandAudience::members: return "members";
        case CommandAudience::moderators: return "moderators";
        default: return "everyone";
    }
}

Json to_value(const Point& v) { return settings::sorted_copy(settings::ordered(v)); }
// This record has no ordered form, so the Json object is built directly; its keys x, y and z are
// in byte order anyway.
Json to_value(const WorldPosition& v) { return Json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }
Json to_value(const Frame& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const Binding& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const ObsBinding& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const Region& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const ImpactEffect& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const BodyReaction& v) { return settings::sorted_copy(settings::ordered(v)); }
Json to_value(const ImpactSound& v) { return settings::sorted_copy(settings::ordered(v)); }

Result<Geometry> read_geometry_text(std::string_view text) { return settings::read_text_as<Geometry>(text); }

// The empty Place carries no document and no path, as a bare value does not know where it came
// from. Unknown keys in the value are skipped, as the Point reader does everywhere.
Result<Point> read_point(const Json& value) {
    Point out;
    KV_TRY_STATUS(settings::read_value(value, settings::Place{}, out));
    return out;
}

Result<Geometry> read_geometry_member(const JsonDocument& doc, const Json& value, std::string_view key) {
    Geometry out;
    // The place ties the value to its document and names the path from the root: for the key
    // "geometry" it is "/geometry". It holds a pointer to `doc`, so the document has to stay alive
    // during the read.
    const settings::Place place{&doc, std::string(key), "/" + std::string(key)};
    KV_TRY_STATUS(settings::read_value(value, place, out));
    return out;
}

// These overloads return a whole record as JSON text, unlike the to_text of an enumeration, which
// returns a bare name. They print the ordered form directly, because sorted_copy would lose the
// declaration order.
std::string to_text(const Frame& v) { return write_ordered(settings::ordered(v)); }
std::string to_text(const Binding& v) { return write_ordered(settings::ordered(v)); }
std::string to_text(const ImpactEffect& v) { return write_ordered(settings::ordered(v)); }

}  // namespace korvanel::throwing_sticker
