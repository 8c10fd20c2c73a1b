// The history export and import file: the timer at the moment of the export,
// the session's donations and its manual timer actions. Its text keeps
// declaration order at every level and writes absent members as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine_records/money_event.h"

namespace korvanel::runtime {

struct HistoryTimerSnapshot {
    std::int64_t remaining_seconds = 0;  // written before mode
    std::string mode;
};

struct HistoryDonation {
    std::string id;
    std::string raw_event_id;
    std::optional<std::string> ledger_id;
    std::string source;
    std::string external_id;
    std::string event_type;
    std::optional<std::string> donor_name;
    std::optional<std::string> message;
    std::int64_t quantity = 0;
    std::optional<std::string> membership_level;
    std::optional<std::string> original_amount;
    std::optional<std::string> original_currency;
    std::optional<std::string> amount_vnd;
    std::optional<std::string> valuation_method;
    std::string status;
    std::optional<std::string> review_reason;
    std::int64_t added_seconds = 0;
    std::optional<Json> rule_snapshot;
    std::string occurred_at;
    std::string created_at;
};

struct HistoryTimerEvent {
    std::string id;
    std::string operation;
    std::optional<std::int64_t> requested_seconds;
    std::optional<std::int64_t> before_seconds;
    std::optional<std::int64_t> after_seconds;
    std::int64_t delta_seconds = 0;
    std::string reason;
    std::string actor;
    std::string created_at;
};

struct HistoryBundle {
    std::int64_t schema_version = 1;
    std::string exported_at;
    HistoryTimerSnapshot timer;
    std::vector<HistoryDonation> donations;
    std::vector<HistoryTimerEvent> timer_events;
};

// Compact text in declaration order, absent members as null.
std::string to_text(const HistoryBundle& bundle);
// Errors are the JSON reader's ("json_invalid", "json_missing_field", ...).
Result<HistoryBundle> read_history_bundle(std::string_view text);
// The bundle inside a larger record (the migration's `history`), so that a key
// repeated inside it is refused like one at the top.
Result<HistoryBundle> read_history_bundle(JsonReader reader);
// The import's object form of a donation: all 20 keys, sorted, nulls kept.
Json to_object(const HistoryDonation& donation);

}  // namespace korvanel::runtime
