// The JSON forms of the alert settings document: the lenient reader and the
// two writers (field order for stored text and route bodies, sorted keys for
// realtime payloads).
#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "alerts/settings.h"
#include "core/json.h"

namespace korvanel::alerts {

namespace {

constexpr std::array<std::string_view, 9> kJsonEffectPalettes = {"auto", "aurora", "sakura", "ocean", "mint",
                                                                 "sunset", "gold", "candy", "mono"};

std::string pointer_token(std::string_view key) {
    std::string out = "/";
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// How the reader's messages name a value.
std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

// One reading pass over a parsed value; `doc` tells which keys were given
// twice when the value came from text.
class Reader {
public:
    explicit Reader(const JsonDocument* doc) : doc_(doc) {}

    // A record's fields in writing order; each reads its value into place.
    struct Field {
        std::string_view key;
        std::function<Status(const Json&, const std::string&, const std::string&)> read;
    };

    Status record(const Json& v, const std::string& path, const std::string& pointer, std::string_view name,
                  const std::vector<Field>& fields) {
        if (v.is_array()) {
            if (v.size() > fields.size()) {
                return fail(path, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(name) +
                                      " with " + std::to_string(fields.size()) + " elements");
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                KV_TRY_STATUS(fields[i].read(v[i], join(path, fields[i].key), pointer + "/" + std::to_string(i)));
            }
            return ok_status();
        }
        if (!v.is_object()) return fail(path, "invalid type: " + describe(v) + ", expected " + std::string(name));
        if (doc_ != nullptr) {
            for (const auto& d : doc_->duplicates) {
                if (d.object_pointer == pointer) return fail(path, "duplicate field `" + d.key + "`");
            }
        }
        for (const auto& f : fields) {
            const auto it = v.find(f.key);
            if (it == v.end()) continue;
            KV_TRY_STATUS(f.read(*it, join(path, f.key), pointer + pointer_token(f.key)));
        }
        return ok_status();
    }

    static Status boolean(const Json& v, const std::string& path, bool& out) {
        if (!v.is_boolean()) return fail(path, "invalid type: " + describe(v) + ", expected a boolean");
        out = v.get<bool>();
        return ok_status();
    }
    static Status string(const Json& v, const std::string& path, std::string& out) {
        if (!v.is_string()) return fail(path, "invalid type: " + describe(v) + ", expected a string");
        out = v.get<std::string>();
        return ok_status();
    }
    static Status optional_string(const Json& v, const std::string& path, std::optional<std::string>& out) {
        if (v.is_null()) {
            out.reset();
            return ok_status();
        }
        std::string text;
        KV_TRY_STATUS(string(v, path, text));
        out = std::move(text);
        return ok_status();
    }
    template <typename T>
    static Status integer(const Json& v, const std::string& path, T& out, std::string_view type_name) {
        if (!v.is_number_integer()) {
            return fail(path, "invalid type: " + describe(v) + ", expected " + std::string(type_name));
        }
        bool fits = false;
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
            if (fits) out = static_cast<T>(u);
        } else {
            const auto s = v.get<std::int64_t>();
            fits = s >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   (s < 0 || static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
            if (fits) out = static_cast<T>(s);
        }
        if (!fits) return fail(path, "invalid value: integer `" + v.dump() + "`, expected " + std::string(type_name));
        return ok_status();
    }

    Status variant(const Json& v, const std::string& path, const std::string& pointer, AlertVariant& out) {
        out = default_variant();
        const std::vector<Field> fields = {
            {"enabled", [&](const Json& x, const std::string& p, const std::string&) { return boolean(x, p, out.enabled); }},
            {"speechEnabled", [&](const Json& x, const std::string& p, const std::string&) { return boolean(x, p, out.speech_enabled); }},
            {"displayInterface", [&](const Json& x, const std::string& p, const std::string&) { return string(x, p, out.display_interface); }},
            {"effectPalette", [&](const Json& x, const std::string&, const std::string&) {
                 const bool known = x.is_string() && std::find(kJsonEffectPalettes.begin(), kJsonEffectPalettes.end(),
                                                               x.get_ref<const std::string&>()) != kJsonEffectPalettes.end();
                 out.effect_palette = known ? x.get<std::string>() : "auto";
                 return ok_status();
             }},
            {"visualTemplate", [&](const Json& x, const std::string& p, const std::string&) { return string(x, p, out.visual_template); }},
            {"spokenTemplate", [&](const Json& x, const std::string& p, const std::string&) { return string(x, p, out.spoken_template); }},
            {"mediaAssetId", [&](const Json& x, const std::string& p, const std::string&) { return optional_string(x, p, out.media_asset_id); }},
            {"chimeAssetId", [&](const Json& x, const std::string& p, const std::string&) { return optional_string(x, p, out.chime_asset_id); }},
            {"useStickerMedia", [&](const Json& x, const std::string& p, const std::string&) { return boolean(x, p, out.use_sticker_media); }},
        };
        return record(v, path, pointer, "struct AlertVariant", fields);
    }

    Status variants(const Json& v, const std::string& path, const std::string& pointer, AlertVariants& out) {
        if (!v.is_object()) return fail(path, "invalid type: " + describe(v) + ", expected a map");
        // A kind given twice keeps its last value: the parsed value already did.
        out.clear();
        for (const auto& [key, value] : v.items()) {
            AlertVariant variant_value;
            KV_TRY_STATUS(variant(value, join(path, key), pointer + pointer_token(key), variant_value));
            out.insert_or_assign(key, std::move(variant_value));
        }
        return ok_status();
    }

    Status profile(const Json& v, const std::string& path, const std::string& pointer, AlertProfile& out) {
        out = fallback_profile();
        auto u32 = [](std::uint32_t& field) {
            return [&field](const Json& x, const std::string& p, const std::string&) { return integer(x, p, field, "u32"); };
        };
        auto i32 = [](std::int32_t& field) {
            return [&field](const Json& x, const std::string& p, const std::string&) { return integer(x, p, field, "i32"); };
        };
        auto text = [](std::string& field) {
            return [&field](const Json& x, const std::string& p, const std::string&) { return string(x, p, field); };
        };
        auto flag = [](bool& field) {
            return [&field](const Json& x, const std::string& p, const std::string&) { return boolean(x, p, field); };
        };
        const std::vector<Field> fields = {
            {"enabled", flag(out.enabled)},
            {"displaySeconds", u32(out.display_seconds)},
            {"imageWidthPx", u32(out.image_width_px)},
            {"imageHeightPx", u32(out.image_height_px)},
            {"popupWidthPx", u32(out.popup_width_px)},
            {"fontFamily", text(out.font_family)},
            {"fontSizePx", u32(out.font_size_px)},
            {"fontWeight", u32(out.font_weight)},
            {"fontItalic", flag(out.font_italic)},
            {"textColor", text(out.text_color)},
            {"donorColor", text(out.donor_color)},
            {"amountColor", text(out.amount_color)},
            {"methodColor", text(out.method_color)},
            {"messageColor", text(out.message_color)},
            {"backgroundColor", text(out.background_color)},
            {"backgroundOpacity", u32(out.background_opacity)},
            {"ttsEngine", text(out.tts_engine)},
            {"voiceId", text(out.voice_id)},
            {"language", text(out.language)},
            {"speechRate", i32(out.speech_rate)},
            {"speechPitch", i32(out.speech_pitch)},
            {"speechVolume", u32(out.speech_volume)},
            {"chimeVolume", u32(out.chime_volume)},
            {"variants", [&](const Json& x, const std::string& p, const std::string& ptr) { return variants(x, p, ptr, out.variants); }},
        };
        return record(v, path, pointer, "struct AlertProfile", fields);
    }

    Status settings(const Json& v, AlertSettings& out) {
        out = AlertSettings::defaults();
        auto prof = [this](AlertProfile& field) {
            return [this, &field](const Json& x, const std::string& p, const std::string& ptr) { return profile(x, p, ptr, field); };
        };
        const std::vector<Field> fields = {
            {"schemaVersion", [&](const Json& x, const std::string& p, const std::string&) { return integer(x, p, out.schema_version, "i64"); }},
            {"enabled", [&](const Json& x, const std::string& p, const std::string&) { return boolean(x, p, out.enabled); }},
            {"queueMode", [&](const Json& x, const std::string& p, const std::string&) { return string(x, p, out.queue_mode); }},
            {"youtube", prof(out.youtube)},
            {"gank", prof(out.gank)},
            {"zypage", prof(out.zypage)},
            {"streamlabs", prof(out.streamlabs)},
            {"wescan", prof(out.wescan)},
        };
        return record(v, "", "", "struct AlertSettings", fields);
    }

private:
    static std::string join(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }
    static Error fail(const std::string& path, const std::string& message) {
        return Error("alert_settings_unreadable", path.empty() ? message : path + ": " + message);
    }

    const JsonDocument* doc_;
};

template <typename J>
J variant_json(const AlertVariant& v) {
    J o = J::object();
    o["enabled"] = v.enabled;
    o["speechEnabled"] = v.speech_enabled;
    o["displayInterface"] = v.display_interface;
    o["effectPalette"] = v.effect_palette;
    o["visualTemplate"] = v.visual_template;
    o["spokenTemplate"] = v.spoken_template;
    o["mediaAssetId"] = v.media_asset_id ? J(*v.media_asset_id) : J(nullptr);
    o["chimeAssetId"] = v.chime_asset_id ? J(*v.chime_asset_id) : J(nullptr);
    o["useStickerMedia"] = v.use_sticker_media;
    return o;
}

template <typename J>
J profile_json(const AlertProfile& p) {
    J o = J::object();
    o["enabled"] = p.enabled;
    o["displaySeconds"] = p.display_seconds;
    o["imageWidthPx"] = p.image_width_px;
    o["imageHeightPx"] = p.image_height_px;
    o["popupWidthPx"] = p.popup_width_px;
    o["fontFamily"] = p.font_family;
    o["fontSizePx"] = p.font_size_px;
    o["fontWeight"] = p.font_weight;
    o["fontItalic"] = p.font_italic;
    o["textColor"] = p.text_color;
    o["donorColor"] = p.donor_color;
    o["amountColor"] = p.amount_color;
    o["methodColor"] = p.method_color;
    o["messageColor"] = p.message_color;
    o["backgroundColor"] = p.background_color;
    o["backgroundOpacity"] = p.background_opacity;
    o["ttsEngine"] = p.tts_engine;
    o["voiceId"] = p.voice_id;
    o["language"] = p.language;
    o["speechRate"] = p.speech_rate;
    o["speechPitch"] = p.speech_pitch;
    o["speechVolume"] = p.speech_volume;
    o["chimeVolume"] = p.chime_volume;
    J variants = J::object();
    for (const auto& [key, v] : p.variants) variants[key] = variant_json<J>(v);
    o["variants"] = std::move(variants);
    return o;
}

template <typename J>
J settings_json(const AlertSettings& s) {
    J o = J::object();
    o["schemaVersion"] = s.schema_version;
    o["enabled"] = s.enabled;
    o["queueMode"] = s.queue_mode;
    o["youtube"] = profile_json<J>(s.youtube);
    o["gank"] = profile_json<J>(s.gank);
    o["zypage"] = profile_json<J>(s.zypage);
    o["streamlabs"] = profile_json<J>(s.streamlabs);
    o["wescan"] = profile_json<J>(s.wescan);
    return o;
}

}  // namespace

Result<AlertSettings> read_alert_settings(std::string_view text) {
    auto doc = parse_json_document(text, 128);
    if (!doc.ok()) return Error("alert_settings_unreadable", doc.error().message());
    AlertSettings out;
    KV_TRY_STATUS(Reader(&*doc).settings(doc->value, out));
    return out;
}

Result<AlertSettings> read_alert_settings_value(const Json& value) {
    AlertSettings out;
    KV_TRY_STATUS(Reader(nullptr).settings(value, out));
    return out;
}

std::string to_text(const AlertSettings& settings) { return write_ordered(settings_json<OrderedJson>(settings)); }
OrderedJson to_ordered_json(const AlertSettings& settings) { return settings_json<OrderedJson>(settings); }
OrderedJson to_ordered_json(const AlertVariant& variant) { return variant_json<OrderedJson>(variant); }
Json to_json(const AlertSettings& settings) { return settings_json<Json>(settings); }

}  // namespace korvanel::alerts
