#include "store/configuration_rows.h"

#include "alerts/settings.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "donation_music/settings.h"
#include "engine_records/timer_rules.h"
#include "goals/goals.h"
#include "leaderboard/leaderboard.h"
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

constexpr std::string_view kRestoreTarget = "korvanel::configuration_package::restore";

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
                log::warn(kRestoreTarget, "Configuration restore skipped an unknown settings key", {{"key", key}});
                continue;
            }
            KV_TRY_STATUS(upsert(db, key, value));
        }
        for (const auto& [prefix, value] : rows.scoped) {
            if (!known_key(prefix, SettingScope::session)) {
                log::warn(kRestoreTarget, "Configuration restore skipped an unknown session settings prefix",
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

namespace {

Result<nlohmann::json> text_rows(Db& db, const char* sql, int columns) {
    KV_TRY(auto st, db.prepare(sql));
    nlohmann::json rows = nlohmann::json::array();
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        nlohmann::json values = nlohmann::json::array();
        for (int i = 0; i < columns; ++i) values.push_back(st.column_text(i));
        rows.push_back(std::move(values));
    }
    return rows;
}

Result<std::int64_t> count_of(Db& db, const std::string& sql, const std::vector<std::string>& bind = {}) {
    KV_TRY(auto st, db.prepare(sql));
    for (std::size_t i = 0; i < bind.size(); ++i) st.bind_text(static_cast<int>(i) + 1, bind[i]);
    KV_TRY(bool row, st.step());
    return row ? st.column_int64(0) : 0;
}

}  // namespace

Status record_checkpoint(Store& store, std::string_view version) {
    return store.with_transaction([&](Db& db) -> Status {
        {
            KV_TRY(auto st, db.prepare("CREATE TABLE IF NOT EXISTS configuration_checkpoints (sequence INTEGER "
                                       "PRIMARY KEY, version TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, "
                                       "payload TEXT NOT NULL)"));
            KV_TRY_STATUS(st.run());
        }
        KV_TRY(auto exists, count_of(db, "SELECT EXISTS(SELECT 1 FROM configuration_checkpoints WHERE version=?)",
                                     {std::string(version)}));
        if (exists != 0) return ok_status();
        nlohmann::json payload = nlohmann::json::object();
        KV_TRY(payload["settings"], text_rows(db, "SELECT key,value FROM settings ORDER BY key", 2));
        KV_TRY(payload["timerRules"], text_rows(db, "SELECT session_id,config FROM timer_rules ORDER BY session_id", 2));
        KV_TRY(payload["memberships"], text_rows(db,
                                                 "SELECT platform,level_name,amount_vnd FROM membership_valuations "
                                                 "ORDER BY platform,level_key",
                                                 3));
        KV_TRY(payload["sessions"], text_rows(db, "SELECT id,name FROM korvanel_sessions ORDER BY id", 2));
        {
            KV_TRY(auto st, db.prepare("INSERT INTO configuration_checkpoints(version,created_at,payload) "
                                       "VALUES(?,?,?)"));
            const std::string text = write_sorted(payload);
            st.bind_text(1, version).bind_text(2, time::format_rfc3339_millis(time::now_utc())).bind_text(3, text);
            KV_TRY_STATUS(st.run());
        }
        KV_TRY(auto prune, db.prepare("DELETE FROM configuration_checkpoints WHERE sequence NOT IN (SELECT sequence "
                                      "FROM configuration_checkpoints ORDER BY sequence DESC LIMIT 3)"));
        return prune.run();
    });
}

Status ensure_profile_identity(Store& store) {
    return store.with_transaction([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT OR IGNORE INTO settings(key,value,updated_at) "
                                   "VALUES('profile_identity.v1',?,?)"));
        const std::string value = nlohmann::json(new_uuid_v4()).dump();
        st.bind_text(1, value).bind_text(2, time::format_rfc3339_millis(time::now_utc()));
        return st.run();
    });
}

Result<nlohmann::json> probe_profile_state(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<nlohmann::json> {
        nlohmann::json out = nlohmann::json::object();
        const std::string suffix = ":" + std::string(session_id);
        KV_TRY(out["currentSessionSettingsRows"],
               count_of(db, "SELECT count(*) FROM settings WHERE substr(key, -length(?))=?", {suffix, suffix}));
        {
            out["databaseRef"] = nullptr;
            KV_TRY(auto text, get_setting_text(db, "profile_identity.v1"));
            if (text) {
                auto value = parse_json(*text);
                if (value.ok() && value->is_string() && is_hyphenated_uuid(value->get<std::string>())) {
                    out["databaseRef"] = value->get<std::string>();
                }
            }
        }
        {
            KV_TRY(auto st, db.prepare("SELECT created_at FROM korvanel_sessions WHERE id=?"));
            st.bind_text(1, session_id);
            KV_TRY(bool row, st.step());
            out["currentSessionCreatedAt"] = row ? nlohmann::json(st.column_text(0)) : nlohmann::json(nullptr);
        }
        KV_TRY(out["settingsRows"], count_of(db, "SELECT count(*) FROM settings"));
        KV_TRY(out["allDonationRows"], count_of(db, "SELECT count(*) FROM donations"));
        auto exists = [&](std::string_view key) -> Result<bool> {
            KV_TRY(auto n, count_of(db, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?)", {std::string(key)}));
            return n != 0;
        };
        KV_TRY(out["configurationRestoreApplied"], exists(kRestoreMarkerKey));
        KV_TRY(out["membershipPriceRows"], count_of(db, "SELECT count(*) FROM membership_valuations"));
        KV_TRY(out["sessionCount"], count_of(db, "SELECT count(*) FROM korvanel_sessions"));
        KV_TRY(out["hasSources"], exists("connector_runtime_settings"));
        KV_TRY(out["hasThrowing"], exists("throwing_sticker_settings.v1"));
        KV_TRY(out["hasObsLayout"], exists("obs_layout.v1"));
        KV_TRY(out["preMigrationCheckpoints"], count_of(db, "SELECT count(*) FROM configuration_checkpoints"));
        return out;
    });
}

}  // namespace korvanel::store::configuration_checkpoint
