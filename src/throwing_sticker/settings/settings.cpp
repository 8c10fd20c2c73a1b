/*
 * Reads and writes the whole settings document, its avatar profiles and the update message that
 * carries a document with a revision. Text is parsed once and then read key by key into a
 * default-constructed struct, so absent keys keep their defaults. Writing builds one ordered
 * object, which is printed as text or copied with sorted keys for use as a JSON value. The key
 * table, the indices in the reader and the assignments in the writer have to change together. The
 * smaller records are handled by the readers and writers declared in record_io.h.
 */
#include "throwing_sticker/settings/settings.h"

#include <array>

#include "throwing_sticker/settings/record_io.h"
#include "throwing_sticker/settings/settings_table.h"

namespace korvanel::throwing_sticker {

namespace settings {

namespace {

// The order matters in both arrays: the readers below cast the index of the matched name straight
// to the enumerator.
constexpr std::array<std::string_view, 3> kSoftware{"vtube_studio", "vsee_face", "warudo"};
constexpr std::array<std::string_view, 3> kDirections{"left", "right", "both"};

// The position of a key here is the index the settings reader passes to `opt`: "sharedObs" is 0
// and "vmcExpressionPort" is 35. Inserting a key in the middle shifts every later index in that
// reader.
constexpr std::string_view kSettingsKeys[] = {
    "sharedObs",        "sharedObsRegions",    "enabled",          "superStickerEnabled", "donationEnabled",
    "paidEmoji",        "pricePerStickerVnd",  "impactSound",      "software",            "vtsPort",
    "warudoPort",       "warudoModelId",       "warudoAutoExpression", "warudoBodyReaction", "vtsTarget",
    "obsTarget",        "portraitWidth",       "portraitHeight",   "avatarProfiles",      "vtsAutoFollow",
    "modelCalibrations", "modelObsCalibrations", "size",           "durationMs",          "count",
    "direction",        "amountRules",         "chat",             "recoil",              "recoverySeconds",
    "expression",       "expressionSeconds",   "vmcEnabled",       "vmcReceivePort",      "vmcSendPort",
    "vmcExpressionPort",
};
// Stops the build when a key is added or removed without a look at the indices 0 to 35 used below.
// It does not notice two keys that have changed places.
static_assert(std::size(kSettingsKeys) == 36);

}  // namespace

// Does the same as read_enum in records.cpp, which sits in an unnamed namespace there and cannot
// be called from here.
Status read_value(const Json& v, const Place& p, AvatarSoftware& out) {
    std::size_t index = 0;
    KV_TRY_STATUS(read_variant(v, p, kSoftware, index));
    out = static_cast<AvatarSoftware>(index);
    return ok_status();
}

Status read_value(const Json& v, const Place& p, ThrowDirection& out) {
    std::size_t index = 0;
    KV_TRY_STATUS(read_variant(v, p, kDirections, index));
    out = static_cast<ThrowDirection>(index);
    return ok_status();
}

// A profile has no optional keys, unlike the settings around it: one incomplete profile fails the
// read of the whole document.
Status read_value(const Json& v, const Place& p, AvatarProfile& out) {
    static constexpr std::string_view keys[] = {"id",        "name",          "software",      "vtsTarget",
                                                "obsTarget", "portraitWidth", "portraitHeight"};
    KV_TRY(auto r, RecordReader::open(v, p, "AvatarProfile", keys));
    KV_TRY_STATUS(r.req(0, out.id));
    KV_TRY_STATUS(r.req(1, out.name));
    KV_TRY_STATUS(r.req(2, out.software));
    KV_TRY_STATUS(r.req(3, out.vts_target));
    KV_TRY_STATUS(r.req(4, out.obs_target));
    KV_TRY_STATUS(r.req(5, out.portrait_width));
    KV_TRY_STATUS(r.req(6, out.portrait_height));
    return ok_status();
}

// Each key is optional, so an empty object reads as the default settings. Fields are filled in
// order and the first error returns, which leaves `s` partly overwritten; the callers here read
// into a local and drop it on failure.
Status read_value(const Json& v, const Place& p, ThrowingStickerSettings& s) {
    KV_TRY(auto r, RecordReader::open(v, p, "ThrowingStickerSettings", kSettingsKeys));
    KV_TRY_STATUS(r.opt(0, s.shared_obs));
    KV_TRY_STATUS(r.opt(1, s.shared_obs_regions));
    KV_TRY_STATUS(r.opt(2, s.enabled));
    KV_TRY_STATUS(r.opt(3, s.super_sticker_enabled));
    KV_TRY_STATUS(r.opt(4, s.donation_enabled));
    KV_TRY_STATUS(r.opt(5, s.paid_emoji));
    KV_TRY_STATUS(r.opt(6, s.price_per_sticker_vnd));
    KV_TRY_STATUS(r.opt(7, s.impact_sound));
    KV_TRY_STATUS(r.opt(8, s.software));
    KV_TRY_STATUS(r.opt(9, s.vts_port));
    KV_TRY_STATUS(r.opt(10, s.warudo_port));
    KV_TRY_STATUS(r.opt(11, s.warudo_model_id));
    KV_TRY_STATUS(r.opt(12, s.warudo_auto_expression));
    KV_TRY_STATUS(r.opt(13, s.warudo_body_reaction));
    KV_TRY_STATUS(r.opt(14, s.vts_target));
    KV_TRY_STATUS(r.opt(15, s.obs_target));
    KV_TRY_STATUS(r.opt(16, s.portrait_width));
    KV_TRY_STATUS(r.opt(17, s.portrait_height));
    KV_TRY_STATUS(r.opt(18, s.avatar_profiles));
    KV_TRY_STATUS(r.opt(19, s.vts_auto_follow));
    KV_TRY_STATUS(r.opt(20, s.model_calibrations));
    KV_TRY_STATUS(r.opt(21, s.model_obs_calibrations));
    KV_TRY_STATUS(r.opt(22, s.size));
    KV_TRY_STATUS(r.opt(23, s.duration_ms));
    // Count is the one field that does not use `opt`: it needs the refusal for values above 255.
    // With `required` false, an absent key leaves the default count alone.
    KV_TRY_STATUS(read_count(r, 24, /*required=*/false, tables::kValuesCode, s.count));
    KV_TRY_STATUS(r.opt(25, s.direction));
    KV_TRY_STATUS(r.opt(26, s.amount_rules));
    KV_TRY_STATUS(r.opt(27, s.chat));
    KV_TRY_STATUS(r.opt(28, s.recoil));
    KV_TRY_STATUS(r.opt(29, s.recovery_seconds));
    KV_TRY_STATUS(r.opt(30, s.expression));
    KV_TRY_STATUS(r.opt(31, s.expression_seconds));
    KV_TRY_STATUS(r.opt(32, s.vmc_enabled));
    KV_TRY_STATUS(r.opt(33, s.vmc_receive_port));
    KV_TRY_STATUS(r.opt(34, s.vmc_send_port));
    // The reader accepts this port although the writer leaves it out, so writing settings and
    // reading them back returns it to its default. As the last key it leaves the positions 0 to 34
    // of the written keys undisturbed.
    KV_TRY_STATUS(r.opt(35, s.vmc_expression_port));
    return ok_status();
}

OrderedJson ordered(const AvatarProfile& v) {
    OrderedJson out = OrderedJson::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["software"] = to_text(v.software);
    out["vtsTarget"] = ordered(v.vts_target);
    out["obsTarget"] = ordered(v.obs_target);
    out["portraitWidth"] = v.portrait_width;
    out["portraitHeight"] = v.portrait_height;
    return out;
}

namespace {
template <class T>
OrderedJson optional_list(const std::optional<std::vector<T>>& items) {
    // Unset and empty stay apart in the output: a list that was never set becomes null, and a set
    // list without items becomes an empty array.
    if (!items) return OrderedJson(nullptr);
    OrderedJson out = OrderedJson::array();
    // The overloads of ordered() must be declared before this template. The types in records.h
    // belong to the outer namespace, so lookup by argument type would not search `settings` for
    // them.
    for (const auto& item : *items) out.push_back(ordered(item));
    return out;
}

}  // namespace

// The 35 written keys; `vmcExpressionPort` is kept in memory only.
OrderedJson ordered(const ThrowingStickerSettings& s) {
    // The assignments follow kSettingsKeys from index 0 to 34, and their order becomes the key
    // order of the stored text.
    OrderedJson out = OrderedJson::object();
    out["sharedObs"] = s.shared_obs;
    out["sharedObsRegions"] = ordered_list(s.shared_obs_regions);
    out["enabled"] = s.enabled;
    out["superStickerEnabled"] = s.super_sticker_enabled;
    out["donationEnabled"] = s.donation_enabled;
    out["paidEmoji"] = ordered(s.paid_emoji);
    out["pricePerStickerVnd"] = s.price_per_sticker_vnd;
    out["impactSound"] = ordered(s.impact_sound);
    out["software"] = to_text(s.software);
    out["vtsPort"] = s.vts_port;
    out["warudoPort"] = s.warudo_port;
    out["warudoModelId"] = s.warudo_model_id;
    out["warudoAutoExpression"] =
        s.warudo_auto_expression ? OrderedJson(*s.warudo_auto_expression) : OrderedJson(nullptr);
    out["warudoBodyReaction"] = ordered(s.warudo_body_reaction);
    out["vtsTarget"] = ordered(s.vts_target);
    out["obsTarget"] = ordered(s.obs_target);
    out["portraitWidth"] = s.portrait_width;
    out["portraitHeight"] = s.portrait_height;
    // The profiles and both calibration lists can be unset and go through optional_list. The
    // shared regions and amount rules use ordered_list and always come out as arrays.
    out["avatarProfiles"] = optional_list(s.avatar_profiles);
    out["vtsAutoFollow"] = s.vts_auto_follow;
    out["modelCalibrations"] = optional_list(s.model_calibrations);
    out["modelObsCalibrations"] = optional_list(s.model_obs_calibrations);
    out["size"] = s.size;
    out["durationMs"] = s.duration_ms;
    out["count"] = s.count;
    out["direction"] = to_text(s.direction);
    out["amountRules"] = ordered_list(s.amount_rules);
    out["chat"] = ordered(s.chat);
    out["recoil"] = s.recoil;
    out["recoverySeconds"] = s.recovery_seconds;
    out["expression"] = s.expression;
    out["expressionSeconds"] = s.expression_seconds;
    out["vmcEnabled"] = s.vmc_enabled;
    out["vmcReceivePort"] = s.vmc_receive_port;
    out["vmcSendPort"] = s.vmc_send_port;
    return out;
}

Result<ThrowingStickerSettings> read_settings_text(std::string_view text) {
    return read_text_as<ThrowingStickerSettings>(text);
}

// Takes a value that is already parsed, so the empty Place has no document to ask about keys given
// twice. Reading from text keeps that knowledge.
Result<ThrowingStickerSettings> read_settings(const Json& value) {
    ThrowingStickerSettings out;
    KV_TRY_STATUS(read_value(value, Place{}, out));
    return out;
}

Json to_value(const ThrowingStickerSettings& s) { return sorted_copy(ordered(s)); }

Result<SettingsUpdate> read_settings_update(std::string_view text) {
    KV_TRY(JsonDocument doc, parse_json_document(text));
    static constexpr std::string_view keys[] = {"settings", "revision"};
    KV_TRY(auto r, RecordReader::open(doc.value, root_of(doc), "ThrowingStickerUpdate", keys));
    SettingsUpdate update;
    // Both members are required, but inside "settings" every key is still optional. An update of
    // {"settings": {}, "revision": 3} therefore reads as a full set of defaults with revision 3,
    // not as "change nothing".
    KV_TRY_STATUS(r.req(0, update.settings));
    KV_TRY_STATUS(r.req(1, update.revision));
    return update;
}

}  // namespace settings

// These names must match kSoftware. The default branch covers vtube_studio, so a new enumerator
// without a case would be written under that name.
std::string_view to_text(AvatarSoftware v) {
    switch (v) {
        case AvatarSoftware::vsee_face: return "vsee_face";
        case AvatarSoftware::warudo: return "warudo";
        default: return "vtube_studio";
    }
}

// The default branch writes "both", which is the last name in kDirections and not the first.
std::string_view to_text(ThrowDirection v) {
    switch (v) {
        case ThrowDirection::left: return "left";
        case ThrowDirection::right: return "right";
        default: return "both";
    }
}

// Prints the ordered form, so the text has the declaration order that to_value gives up.
std::string ThrowingStickerSettings::to_json_text() const { return write_ordered(settings::ordered(*this)); }

Result<ThrowingStickerSettings> ThrowingStickerSettings::from_json_text(std::string_view text) {
    return settings::read_settings_text(text);
}

}  // namespace korvanel::throwing_sticker
