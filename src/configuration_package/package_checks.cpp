// What a package must satisfy before it may be restored, the same for the
// package the export has just built, for every package read, and again at
// the commit: import rules for the settings, the portable secrets, the file
// inventory, and the content of every file by its folder.
#include <cmath>

#include <set>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "chat_effects/settings.h"
#include "configuration_package/configuration_package.h"
#include "configuration_package/refusals.h"
#include "core/crypto.h"
#include "core/decimal.h"
#include "core/text.h"
#include "core/time.h"
#include "donation_music/settings.h"
#include "engine_records/timer_rules.h"
#include "fonts/fonts.h"
#include "goals/goals.h"
#include "leaderboard/leaderboard.h"
#include "obs_layout/obs_layout.h"
#include "runtime/connectors/settings.h"
#include "spinwheel/spinwheel.h"
#include "store/feature_settings.h"
#include "store/membership_valuations.h"
#include "store/store.h"
#include "system/semver.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/settings/settings.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::configuration_package {

namespace {

Error invalid(std::string_view text) { return Error(std::string(kInvalidCode), std::string(text)); }


bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return true;
        }
    }
    return false;
}

bool positive_decimal(std::string_view text) {
    auto value = parse_decimal(text, "amount");
    return value.ok() && !value->is_negative() && !value->is_zero();
}

bool non_negative_decimal(std::string_view text) {
    auto value = parse_decimal(text, "amount");
    return value.ok() && !value->is_negative();
}

template <class T>
Status status_of(const Result<T>& result) {
    if (!result.ok()) return result.error();
    return ok_status();
}

Status check_timer_rule(const Json& rule) {
    const Json* seconds = rule.is_object() && rule.contains("secondsPerUnit") ? &rule["secondsPerUnit"] : nullptr;
    const Json* vnd = rule.is_object() && rule.contains("vndPerUnit") ? &rule["vndPerUnit"] : nullptr;
    if (seconds == nullptr || !seconds->is_number_integer() || seconds->get<std::int64_t>() < 0 || vnd == nullptr ||
        !vnd->is_string() || !positive_decimal(vnd->get<std::string>())) {
        return invalid("timer rule invalid");
    }
    return ok_status();
}

Status check_memberships(const std::vector<Membership>& memberships) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& m : memberships) {
        if (m.platform == "youtube_web_gift") {
            if (m.level_name != "gift") return invalid("YouTube Web gift valuation scope invalid");
            KV_TRY_STATUS(status_of(store::youtube_web_gifts::validate_gift_price(m.amount_vnd)));
        }
        const bool ok = m.platform.size() <= 32 && !text::trim_unicode(m.level_name).empty() &&
                        m.level_name.size() <= 256 && !has_control(m.level_name) &&
                        non_negative_decimal(m.amount_vnd) &&
                        seen.emplace(m.platform, store::membership_level_key(m.level_name)).second;
        if (!ok) return invalid("membership invalid");
    }
    return ok_status();
}

Status check_reduction_rule(const Json& value) {
    KV_TRY(auto rule, runtime::read_reduction_rule(write_sorted(value)));
    if (text::trim_unicode(rule.pattern).empty() || rule.pattern.size() > 128 || rule.seconds_per_unit < 0 ||
        !positive_decimal(rule.vnd_per_unit)) {
        return invalid("reduction rule invalid");
    }
    return ok_status();
}

Status check_scoped(const std::string& key, const Json& value) {
    if (key == "goal_settings") {
        KV_TRY(auto settings, goals::read_goal_settings(value));
        return status_of(goals::validate_goal_settings(std::move(settings)));
    }
    if (key == "donation_music") {
        KV_TRY(auto settings, donation_music::read_music_settings_value(value));
        return status_of(donation_music::validate_settings(std::move(settings)));
    }
    if (key == "reduction_rule") return check_reduction_rule(value);
    if (key == "timer_appearance") return status_of(store::features::read_timer_appearance(write_sorted(value)));
    if (key == "spinwheel_settings") {
        KV_TRY(auto settings, spinwheel::read_settings(value));
        return status_of(spinwheel::validate_settings(std::move(settings)));
    }
    if (key == "leaderboard.settings.v1") {
        KV_TRY(auto settings, leaderboard::read_settings(value));
        return leaderboard::validate_settings(settings);
    }
    if (key == "recent-events.settings.v1") return status_of(store::features::validate_recent_events_settings(value));
    if (key == "donation_alert_settings.v1") return status_of(alerts::restore_alert_settings(value));
    return ok_status();
}

Status check_media_library(const Json& value) {
    KV_TRY(auto library, alert_media::read_media_library_value(value));
    if (library.assets.size() > 4096) return invalid("media library too large");
    for (const auto& asset : library.assets) {
        const auto& name = asset.file_name;
        if (asset.id.size() > 160 || name.size() > 240 || name.find_first_of("/\\:") != std::string::npos ||
            name == "." || name == "..") {
            return invalid("media filename invalid");
        }
    }
    return ok_status();
}

Status check_globals(const std::map<std::string, Json>& settings) {
    if (auto it = settings.find("obs_layout.v1"); it != settings.end()) {
        KV_TRY(auto layout, obs_layout::read_layout_value(it->second));
        KV_TRY_STATUS(obs_layout::validate_layout(layout));
    }
    if (auto it = settings.find("emote_wall.v1"); it != settings.end()) {
        KV_TRY(auto saved, chat_effects::saved_from_text(write_sorted(it->second)));
        KV_TRY_STATUS(chat_effects::validate_emote_wall_settings(saved.settings));
    }
    if (auto it = settings.find("ui_language.v1"); it != settings.end()) {
        if (!(it->second == "vi" || it->second == "en")) return invalid("invalid interface language");
    }
    if (auto it = settings.find("throwing_sticker_settings.v1"); it != settings.end()) {
        KV_TRY(auto sticker, throwing_sticker::settings::read_settings(it->second));
        KV_TRY_STATUS(throwing_sticker::settings::validate(sticker));
    }
    if (auto it = settings.find("donation_alert_media.v1"); it != settings.end()) {
        KV_TRY_STATUS(check_media_library(it->second));
    }
    return ok_status();
}

// ---- files ----

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

Status check_profile(const Json& profile) {
    const Json* embedding = profile.is_object() && profile.contains("speaker_emb") ? &profile["speaker_emb"] : nullptr;
    if (embedding == nullptr || !embedding->is_array() || embedding->size() != 192) {
        return invalid("invalid voice embedding");
    }
    for (const auto& n : *embedding) {
        if (!finite_number(n)) return invalid("invalid voice embedding");
    }
    if (profile.contains("codes") && !profile["codes"].is_null()) {
        const Json& codes = profile["codes"];
        if (!codes.is_array() || codes.empty() || codes.size() > 10'000) return invalid("invalid voice codes");
        for (const auto& row : codes) {
            if (!row.is_array() || row.size() != 16) return invalid("invalid voice codes");
            for (const auto& n : row) {
                if (!n.is_number_integer() || n.get<std::int64_t>() < 0 || n.get<std::int64_t>() >= 65'536) {
                    return invalid("invalid voice codes");
                }
            }
        }
    }
    return ok_status();
}

bool blank_or_long(const Json& name) {
    return !name.is_string() || name.get<std::string>().size() > 256 ||
           text::trim_unicode(name.get<std::string>()).empty();
}

Status check_voice(std::string_view bytes) {
    if (bytes.size() > 16'777'216) return invalid("voice profile too large");
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    KV_TRY(auto doc, parse_json(bytes));
    if (!doc.is_object()) return invalid("voice profile schema invalid");
    const Json* set = nullptr;
    if (doc.contains("presets") && doc["presets"].is_object()) {
        set = &doc["presets"];
    } else if (doc.contains("profiles") && doc["profiles"].is_object()) {
        set = &doc["profiles"];
    }
    if (set != nullptr) {
        if (set->empty() || set->size() > 128) return invalid("voice names invalid");
        for (const auto& [name, profile] : set->items()) {
            if (blank_or_long(Json(name))) return invalid("voice names invalid");
            KV_TRY_STATUS(check_profile(profile));
        }
        return ok_status();
    }
    if (!doc.contains("name") || blank_or_long(doc["name"])) return invalid("voice profile schema invalid");
    return check_profile(doc.contains("profile") ? doc["profile"] : doc);
}

Status check_mesh(std::string_view bytes) {
    KV_TRY(auto doc, parse_json(bytes));
    if (!doc.is_object() || !doc.contains("positions") || !doc["positions"].is_array()) {
        return invalid("invalid mesh");
    }
    const Json& positions = doc["positions"];
    if (doc.size() != 1 || positions.empty() || positions.size() > 180'000 || positions.size() % 9 != 0) {
        return invalid("invalid bounded mesh");
    }
    for (const auto& n : positions) {
        if (!finite_number(n) || std::fabs(n.get<double>()) > 1.01) return invalid("invalid bounded mesh");
    }
    return ok_status();
}

bool name_follows_rule(std::string_view name) {
    return !name.empty() && text::code_point_count(name) <= 64 && !has_control(name);
}

Status check_file(const ConfigurationPackage& package, const std::string& path, const std::string& bytes) {
    const std::string_view first = std::string_view(path).substr(0, path.find('/'));
    if (first == "fonts") {
        // The font folder's own check: a face the index would refuse is no font here either.
        if (!fonts::check_font_bytes(path.substr(path.rfind('/') + 1), bytes).ok()) {
            return invalid(path + ": invalid font");
        }
        return ok_status();
    }
    if (first == "voices") return check_voice(bytes);
    if (first == "throwing") {
        const std::string id = path.substr(std::string_view("throwing/").size());
        const Asset* entry = nullptr;
        for (const auto& asset : package.snapshot.throwing_assets) {
            if (asset.id == id) entry = &asset;
        }
        if (entry == nullptr) return invalid("unregistered throwing asset");
        if (!name_follows_rule(entry->name)) return invalid("asset name invalid");
        // The throw upload's own check: what a restore brings back is what an
        // upload could have stored (a whole picture within the throws' limits).
        if (entry->kind == "image") return throwing_sticker::media::check_picture(bytes);
        if (entry->kind == "mesh" && bytes.size() <= 4'194'304) return check_mesh(bytes);
        return invalid("invalid throwing asset kind");
    }
    if (first == "connections") {
        if (bytes.size() > 65'536) return invalid("OAuth file too large");
        return ok_status();
    }
    if (Status media = check_media_file(path, bytes); !media.ok()) {
        return Error(media.error().code(), path + ": " + media.error().message());
    }
    return ok_status();
}

}  // namespace

Status validate_configuration(const Snapshot& snapshot) {
    if (snapshot.settings.size() + snapshot.scoped.size() > 256 || snapshot.memberships.size() > 500 ||
        snapshot.throwing_assets.size() > 32) {
        return invalid("configuration limits");
    }
    auto key_ok = [](const std::string& key) {
        return !key.empty() && key.size() <= 160 && is_safe_name(key) && key != "configuration.restore-commit.v1" &&
               key != "throwing_sticker_vts_expression_recovery.v1" && !key.starts_with("throwing_warudo_") &&
               // Never exported, and its documents name a peer to connect to.
               !key.starts_with("throwing_obs_");
    };
    for (const auto& [key, value] : snapshot.settings) {
        if (!key_ok(key)) return invalid("configuration key invalid");
    }
    for (const auto& [key, value] : snapshot.scoped) {
        if (!key_ok(key)) return invalid("configuration key invalid");
    }
    KV_TRY_STATUS(check_timer_rule(snapshot.timer_rule));
    KV_TRY_STATUS(check_memberships(snapshot.memberships));
    for (const auto& [key, value] : snapshot.scoped) KV_TRY_STATUS(check_scoped(key, value));
    return check_globals(snapshot.settings);
}

Status check_media_file(std::string_view path, std::string_view bytes) {
    const auto slash = path.find('/');
    const std::string_view folder = path.substr(0, slash);
    const std::string_view name = path.substr(slash + 1);
    std::string_view kind = alert_media::upload_kind(name);
    if (folder == alert_media::kImageFolder.package_name) kind = alert_media::kImageFolder.kind;
    if (folder == alert_media::kSoundFolder.package_name) kind = alert_media::kSoundFolder.kind;
    return status_of(alert_media::check_named_media(name, bytes, kind));
}

Status validate_package(const ConfigurationPackage& package) {
    const auto& manifest = package.manifest;
    if (manifest.product != kProduct || manifest.schema_version != 1) {
        return invalid("Gói dùng định dạng mới hơn hoặc không thuộc Korvanel. Hãy dùng bản app mới hơn.");
    }
    KV_TRY(auto version, system::parse_semver(manifest.source_version));
    KV_TRY(auto running, system::parse_semver(kProgramVersion));
    if (version.major > running.major) return invalid("Gói thuộc thế hệ app mới hơn. Hãy cập nhật app trước.");
    KV_TRY_STATUS(status_of(time::parse_rfc3339(manifest.created_at)));
    const auto& settings = package.snapshot.settings;
    KV_TRY_STATUS(validate_configuration(package.snapshot));

    if (auto it = settings.find("connector_runtime_settings"); it != settings.end()) {
        const Json& entry = it->second;
        if (entry.is_object() && entry.contains("encrypted") && !entry["encrypted"].is_null()) {
            return invalid("unconverted connector credentials");
        }
        const Json plaintext = entry.is_object() && entry.contains("plaintext") ? entry["plaintext"] : Json(nullptr);
        KV_TRY(auto connector, runtime::connectors::parse_connector_settings(write_sorted(plaintext)));
        if (auto refused = runtime::connectors::validate_settings_urls(connector)) {
            return Error(std::string(kInvalidCode), *refused);
        }
    }
    if (auto it = settings.find("throwing_sticker_auth_token.v1"); it != settings.end()) {
        const Json& entry = it->second;
        const bool ok = entry.is_object() && entry.contains("portableToken") && entry["portableToken"].is_string() &&
                        entry["portableToken"].get<std::string>().size() <= 8192 &&
                        !has_control(entry["portableToken"].get<std::string>());
        if (!ok) return invalid("VTS credentials invalid");
    }

    if (package.assets.size() > kMaxAssets || package.assets.size() != manifest.files.size()) {
        return invalid("file inventory invalid");
    }
    std::set<std::string> lowered;
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : package.assets) {
        if (!is_allowed_package_path(path) || !lowered.insert(text::to_lower_full(path)).second) {
            return invalid("Tên tài nguyên không an toàn hoặc bị trùng.");
        }
        const auto listed = manifest.files.find(path);
        if (listed == manifest.files.end()) return invalid("asset missing from inventory");
        if (total + bytes.size() < total) return invalid(refusals::kAssetSizeOverflow);
        total += bytes.size();
        if (bytes.size() > kAssetFileLimit || total > kAssetTotalLimit || bytes.size() != listed->second.bytes ||
            crypto::sha256_hex(bytes) != listed->second.sha256) {
            return invalid("Tài nguyên thiếu hoặc bị hỏng.");
        }
        if (bytes.empty()) return invalid("empty asset");
        KV_TRY_STATUS(check_file(package, path, bytes));
    }

    std::set<std::string> ids;
    std::uint64_t library = 0;
    for (const auto& asset : package.snapshot.throwing_assets) {
        if (!ids.insert(asset.id).second) return invalid("duplicate throwing asset");
        const auto file = package.assets.find("throwing/" + asset.id);
        if (file == package.assets.end()) return invalid("Thiếu vật ném trong gói.");
        library += file->second.size();
        if (library > 33'554'432) return invalid("throwing library too large");
    }

    if (auto it = settings.find("donation_alert_media.v1"); it != settings.end()) {
        KV_TRY(auto media, alert_media::read_media_library_value(it->second));
        for (const auto& asset : media.assets) {
            if (asset.id.starts_with("starter:")) continue;
            std::string path = "alerts/" + asset.file_name;
            if (asset.source == "folder") path = (asset.kind == "image" ? "stickers/" : "sounds/") + asset.file_name;
            if (!package.assets.contains(path)) {
                return Error(std::string(kMediaMissingCode),
                             "Thiếu ảnh/âm thanh đã đăng ký. Hãy bổ sung tài nguyên rồi xuất lại.");
            }
        }
    }
    return ok_status();
}

}  // namespace korvanel::configuration_package
