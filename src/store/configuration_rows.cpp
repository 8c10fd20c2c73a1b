#include "store/configuration_rows.h"

#include "alerts/settings.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "donation_music/settings.h"
#include "goals/goals.h"
#include "leaderboard/leaderboard.h"
#include "runtime/timer_rules.h"
#include "store/feature_settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::store {

namespace {

// Keys that never leave the installation: recovery records, the YouTube web
// account's own counters, the restore marker, and the documents that pair
// this PC with a local peer (Warudo, OBS).
bool never_exported(std::string_view key) {
    return key == "throwing_sticker_vts_expression_recovery.v1" || key == "youtube_web_account_auto_video.v1" ||
           key == "youtube_web_account_generation.v1" || key == "configuration.restore-commit.v1" ||
           key.starts_with("throwing_warudo_") || key.starts_with("throwing_obs_");
}

bool hex_run(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The textual forms a UUID parser accepts: 32 hex digits, 8-4-4-4-12, that
// form in braces, or "urn:uuid:" and that form; either letter case.
bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) return hex_run(text);
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return false;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
        if (text[dash] != '-') return false;
    }
    return hex_run(text.substr(0, 8)) && hex_run(text.substr(9, 4)) && hex_run(text.substr(14, 4)) &&
           hex_run(text.substr(19, 4)) && hex_run(text.substr(24));
}

bool is_session_prefix(std::string_view prefix) {
    for (const auto known : session_setting_prefixes()) {
        if (known == prefix) return true;
    }
    return false;
}

Result<nlohmann::json> session_default(std::string_view prefix) {
    if (prefix == "donation_music") return donation_music::to_json(donation_music::default_music_settings());
    if (prefix == "donation_alert_settings.v1") return alerts::to_json(alerts::AlertSettings::defaults());
    if (prefix == "timer_appearance") return features::to_json(features::default_timer_appearance());
    if (prefix == "reduction_rule") return runtime::to_json(runtime::default_reduction_rule());
    if (prefix == "spinwheel_settings") return features::default_spinwheel_settings();
    if (prefix == "goal_settings") return parse_json(goals::to_text(goals::default_goal_settings()));
    if (prefix == "leaderboard.settings.v1") return parse_json(leaderboard::to_text(leaderboard::default_settings()));
    return features::default_recent_events_settings();
}

}  // namespace

Result<ConfigurationRows> export_configuration_rows(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<ConfigurationRows> {
        ConfigurationRows out;
        {
            KV_TRY(auto st, db.prepare("SELECT key,value FROM settings ORDER BY key"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                std::string key = st.column_text(0);
                if (never_exported(key)) continue;
                KV_TRY(auto value, parse_json(st.column_text(1)));
                const auto colon = key.find(':');
                if (colon != std::string::npos) {
                    const std::string_view prefix = std::string_view(key).substr(0, colon);
                    const std::string_view suffix = std::string_view(key).substr(colon + 1);
                    if (is_session_prefix(prefix) || is_uuid_text(suffix)) {
                        if (suffix == session_id) out.scoped.emplace(std::string(prefix), std::move(value));
                        continue;
                    }
                }
                out.settings.emplace(std::move(key), std::move(value));
            }
        }
        for (const auto prefix : session_setting_prefixes()) {
            if (out.scoped.contains(std::string(prefix))) continue;
            KV_TRY(auto document, session_default(prefix));
            out.scoped.emplace(std::string(prefix), std::move(document));
        }
        {
            KV_TRY(auto st, db.prepare("SELECT platform,level_name,amount_vnd FROM membership_valuations "
                                       "ORDER BY platform,level_key"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                out.memberships.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
            }
        }
        {
            KV_TRY(auto st, db.prepare("SELECT id,name,kind FROM throwing_assets ORDER BY id"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                out.throwing_assets.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
            }
        }
        KV_TRY(auto rule, timer_transactions::load_timer_rule(db, session_id));
        out.timer_rule = runtime::to_json(rule);
        return out;
    });
}

Result<std::optional<std::string>> throwing_asset_bytes_for_export(Store& store, std::string_view id) {
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT bytes FROM throwing_assets WHERE id=?"));
        st.bind_text(1, id);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        const auto blob = st.column_blob(0);
        return std::optional<std::string>(std::string(blob.begin(), blob.end()));
    });
}

}  // namespace korvanel::store

namespace korvanel::store::configuration_checkpoint {

namespace {

constexpr std::string_view kTarget = "korvanel::configuration_package::restore";

bool known_key(std::string_view key, SettingScope scope) {
    for (const auto& info : setting_keys()) {
        if (info.scope == scope && info.key == key) return true;
    }
    return false;
}

Status upsert(Db& db, std::string_view key, const nlohmann::json& value) {
    return put_setting_text(db, key, write_sorted(value));
}

}  // namespace

Status apply_configuration(Store& store, std::string_view session_id, const ConfigurationRows& rows,
                           const std::map<std::string, std::string>& throwing_bytes, std::string_view journal_id) {
    return store.with_transaction([&](Db& db) -> Status {
        const bool has_sticker_settings = rows.settings.contains("throwing_sticker_settings.v1");
        if (has_sticker_settings) {
            for (const char* companion : {"throwing_chat_continuous.v2", "throwing_bomb_explosion.v1"}) {
                if (!rows.settings.contains(companion)) KV_TRY_STATUS(delete_setting(db, companion));
            }
        }
        for (const auto& [key, value] : rows.settings) {
            if (key == "youtube_web_account_auto_video.v1" || key == "youtube_web_account_generation.v1") continue;
            // A document this build does not know could steer paths, addresses
            // or processes no check here has looked at.
            if (!known_key(key, SettingScope::global)) {
                log::warn(kTarget, "Configuration restore skipped an unknown settings key", {{"key", key}});
                continue;
            }
            KV_TRY_STATUS(upsert(db, key, value));
        }
        for (const auto& [prefix, value] : rows.scoped) {
            if (!known_key(prefix, SettingScope::session)) {
                log::warn(kTarget, "Configuration restore skipped an unknown session settings prefix",
                          {{"key", prefix}});
                continue;
            }
            KV_TRY_STATUS(upsert(db, session_setting_key(prefix, session_id), value));
        }
        {
            // Stored in the rule's own field order, as every other writer does.
            KV_TRY(auto rule, runtime::timer_rule_from_json(rows.timer_rule));
            KV_TRY(auto st, db.prepare("UPDATE timer_rules SET config=?,updated_at=? WHERE session_id=?"));
            const std::string text = runtime::to_text(rule);
            st.bind_text(1, text).bind_text(2, time::format_rfc3339_millis(time::now_utc())).bind_text(3, session_id);
            KV_TRY_STATUS(st.run());
        }
        {
            KV_TRY(auto clear, db.prepare("DELETE FROM membership_valuations"));
            KV_TRY_STATUS(clear.run());
            for (const auto& m : rows.memberships) {
                KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,"
                                           "amount_vnd,created_at,updated_at) VALUES(?,?,?,?,?,?,?)"));
                const std::string now = time::format_rfc3339_millis(time::now_utc());
                st.bind_text(1, new_id()).bind_text(2, m.platform).bind_text(3, m.level_name);
                st.bind_text(4, membership_level_key(m.level_name)).bind_text(5, m.amount_vnd);
                st.bind_text(6, now).bind_text(7, now);
                KV_TRY_STATUS(st.run());
            }
        }
        if (has_sticker_settings) {
            KV_TRY(auto clear, db.prepare("DELETE FROM throwing_assets"));
            KV_TRY_STATUS(clear.run());
        }
        for (const auto& asset : rows.throwing_assets) {
            const auto bytes = throwing_bytes.find(asset.id);
            if (bytes == throwing_bytes.end()) return Error("configuration_invalid", "missing throwing asset");
            KV_TRY(auto st, db.prepare("INSERT INTO throwing_assets(id,name,kind,bytes) VALUES(?,?,?,?) ON "
                                       "CONFLICT(id) DO UPDATE SET name=excluded.name,kind=excluded.kind,"
                                       "bytes=excluded.bytes"));
            st.bind_text(1, asset.id).bind_text(2, asset.name).bind_text(3, asset.kind);
            st.bind_blob(4, bytes->second.data(), bytes->second.size());
            KV_TRY_STATUS(st.run());
        }
        return upsert(db, kRestoreMarkerKey, nlohmann::json(std::string(journal_id)));
    });
}

}  // namespace korvanel::store::configuration_checkpoint
