// The store's share of a configuration package: every settings document a
// package carries, the active session's own documents (their defaults where
// the session has none), the timer rule, the membership prices and the
// throwing asset list, read under one hold of the store lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvanel::store {

class Store;

struct ConfigurationRows {
    std::map<std::string, nlohmann::json> settings;  // global documents by key, as stored
    std::map<std::string, nlohmann::json> scoped;    // the session's documents by prefix
    nlohmann::json timer_rule;
    struct Membership {
        std::string platform, level_name, amount_vnd;
    };
    std::vector<Membership> memberships;  // by platform, then level key
    struct Asset {
        std::string id, name, kind;
    };
    std::vector<Asset> throwing_assets;  // by id, without bytes
};

// The throwing sticker's settings live above the store: the caller fills
// their default (`settings` has no "throwing_sticker_settings.v1" then).
Result<ConfigurationRows> export_configuration_rows(Store& store, std::string_view session_id);

// One throwing asset's bytes; none when the row is gone.
Result<std::optional<std::string>> throwing_asset_bytes_for_export(Store& store, std::string_view id);

}  // namespace korvanel::store

namespace korvanel::store::configuration_checkpoint {

// The restore marker: the journal id of the last committed restore.
inline constexpr std::string_view kRestoreMarkerKey = "configuration.restore-commit.v1";

// Writes a checked package's rows in one transaction together with the
// restore marker. Documents of keys this build does not know are skipped
// (logged at WARN). `throwing_bytes` holds each listed asset's bytes by id.
Status apply_configuration(Store& store, std::string_view session_id, const ConfigurationRows& rows,
                           const std::map<std::string, std::string>& throwing_bytes, std::string_view journal_id);

// Keeps the configuration rows as the first start of each program version
// found them (the newest three versions).
Status record_checkpoint(Store& store, std::string_view version);
// Gives the database its random identity once ("profile_identity.v1").
Status ensure_profile_identity(Store& store);
// Counts and flags of the database for the state document.
Result<nlohmann::json> probe_profile_state(Store& store, std::string_view session_id);

}  // namespace korvanel::store::configuration_checkpoint
