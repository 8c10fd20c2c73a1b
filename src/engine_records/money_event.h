// The normalised money event: the one form in which every donation, paid chat
// message, paid sticker, membership and gifted membership reaches the engine,
// whichever service it came from, plus its valuation in VND.
//
// Amounts are carried as the platform's exact decimal text, never as binary
// floating point. The writers produce JSON values whose keys come out in
// ascending byte order; the reader is lenient (unknown keys skipped) but
// refuses duplicate keys, missing required keys and wrong JSON kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace korvanel::runtime {

// Instants of the engine's records keep the platform's full precision.
using Instant = time::PreciseTime;
// An event's own time also keeps any year a stored event may carry: a history
// file dates its donations anywhere in 0000..9999, and approval, replay and
// revaluation read that date back from the stored event and write it again.
using EventTime = time::WideTime;

enum class MoneyEventType {
    donation,
    donate_music,
    super_chat,
    super_sticker,
    membership,
    gift_membership,
};

// "donation", "donate_music", "super_chat", "super_sticker", "membership",
// "gift_membership".
std::string_view to_string(MoneyEventType type);
// Exact, case-sensitive match of one of the six names.
std::optional<MoneyEventType> parse_money_event_type(std::string_view text);
// The four kinds valued from an amount (the others from membership prices).
bool is_money_kind(MoneyEventType type);

struct Donor {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
};

struct OriginalMoney {
    std::string amount;    // decimal text exactly as the platform gave it
    std::string currency;  // the platform's code, trimmed and checked at valuation
};

// Asks the valuation to snap an exchange-rate-converted amount to a whole
// multiple of a VND quantum (connectors whose platform shows rounded prices).
struct VndSnapHint {
    std::string quantum_vnd;
    std::string max_relative_adjustment;
    std::string reason;
};

struct MoneyEvent {
    std::string source;
    std::string external_id;
    MoneyEventType type = MoneyEventType::donation;
    Donor donor;
    std::optional<OriginalMoney> original_money;
    std::int64_t quantity = 1;
    std::optional<std::string> membership_level;
    std::optional<std::string> message;
    std::optional<VndSnapHint> vnd_snap_hint;
    bool allow_zero_amount = false;
    EventTime occurred_at{};
    Json raw;  // the platform's own JSON (null when none)
};

// The value of one event in VND and how it was found.
struct EventValuation {
    std::string amount_vnd;  // whole number in plain digits
    std::string method;      // "exact", "fx", "configured", "configured_youtube_web_gift", "estimated"
    std::optional<std::string> original_amount;
    std::optional<std::string> original_currency;
    std::optional<std::string> fx_rate;
    std::optional<std::string> fx_provider;
    std::optional<Instant> fx_rate_timestamp;
};

// The result of valuing an event: the event with either its valuation or the
// reason it waits for the streamer's review. Exactly one of the two is set.
struct ValuationResult {
    MoneyEvent event;
    std::optional<EventValuation> valuation;
    std::optional<std::string> review_reason;

    bool needs_review() const { return review_reason.has_value(); }
};

// RFC 3339 in UTC with "Z" and a fraction only when not zero (3, 6 or 9 digits).
std::string format_instant(EventTime t);

Json to_json(const MoneyEvent& event);
Json to_json(const EventValuation& valuation);
// Every key of the event plus "valuation".
Json to_json_valued(const MoneyEvent& event, const EventValuation& valuation);
// The stored normalised form: the event (valued when a valuation is given)
// without its "raw" member.
Json normalized_document(const MoneyEvent& event, const std::optional<EventValuation>& valuation);

// Reads a money event from JSON text (also a stored valued event: its
// "valuation" is skipped). Errors are the JSON reader's, naming the key.
Result<MoneyEvent> read_money_event(std::string_view text);

}  // namespace korvanel::runtime
