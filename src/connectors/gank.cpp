/*
 * Turns Gank's JSON into money events and builds the socket address the Gank task connects to. The
 * task first passes its overlay address through parse_overlay_url, then gives the resulting id to
 * media_share_socket_url; parsed socket frames go to map_donation, while webhook payloads reach
 * map_membership through the registered mapper. Both mappers reject a payload by returning nothing
 * before they start to fill an event. No state is kept between calls.
 */
#include "connectors/gank.h"

#include <algorithm>

#include "connectors/tasks/fields.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::gank {

namespace {

// Shifts only the bytes a to z, by 32 ('u' 117 becomes 'U' 85), so the result does not depend on
// the locale and bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return text;
}

// The form-encoding of a query value: unreserved characters as they are,
// everything else percent-encoded.

// The event time of `primary` when the object has that key, else of `fallback`.
time::WideTime time_of(const Json& object, std::string_view primary, const Json& fallback_object,
                       std::string_view fallback) {
    // Presence of the key decides, not whether its value can be read: a malformed primary time is
    // still the one parsed, and the fallback is not tried.
    if (const Json* v = json_member(object, primary)) return tasks::parse_event_time(v);
    return tasks::parse_event_time(json_member(fallback_object, fallback));
}

// The money of a media-queue item. Gank gives the amount in the viewer's
// local currency beside its base amount in dollars; the local currency names
// the local amount only, so without both the base amount is taken in USD.
std::optional<runtime::OriginalMoney> donation_money(const Json& item) {
    const auto local_amount = tasks::first_string_field(item, {"donationAmountLocalCurrency", "localAmount"});
    const auto local_currency = tasks::first_string_field(item, {"donationLocalCurrency", "localCurrency", "currency"});
    // Amount "50000" with currency "idr" gives 50000 IDR; if the currency is absent, that 50000 is
    // dropped and a donationAmount of "3.20" gives 3.20 USD.
    if (local_amount && local_currency) return runtime::OriginalMoney{*local_amount, ascii_upper(*local_currency)};
    const auto amount = tasks::first_string_field(item, {"donationAmount", "amount"});
    if (!amount) return std::nullopt;
    return runtime::OriginalMoney{*amount, "USD"};
}

}  // namespace

std::optional<std::string> parse_overlay_url(std::string_view text) {
    return runtime::connectors::addresses::gank_user_id(text);
}

std::string media_share_socket_url(std::string_view user_id, std::string_view origin) {
    // Only the id is encoded; the origin is joined as given, so it must carry the scheme and have
    // no trailing slash.
    return std::string(origin) + "/v1/ws/users/media-share?page=alert-and-tts&source=streaming&user_id=" +
           text::form_encode(user_id);
}

std::optional<runtime::MoneyEvent> map_donation(const Json& frame) {
    // A missing eventType compares unequal too, so such a frame is turned away here.
    if (tasks::first_string_field(frame, {"eventType"}) != std::optional<std::string>("ALERT_AND_TTS"))
        return std::nullopt;
    const Json* data = json_object_member(frame, "data");
    const Json* item = data ? json_object_member(*data, "mediaQueue") : nullptr;
    if (!item) return std::nullopt;
    auto external_id = tasks::first_string_field(*item, {"id", "transactionId", "paymentId", "human_id"});
    if (!external_id) return std::nullopt;
    auto money = donation_money(*item);
    if (!money) return std::nullopt;

    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::donation;
    event.source = std::string(kSource);
    event.external_id = std::move(*external_id);
    event.donor.id = tasks::first_string_field(*item, {"donorId", "userId"});
    event.donor.name = tasks::first_string_field(*item, {"donorName", "name"});
    event.original_money = std::move(money);
    event.message = tasks::first_string_field(*item, {"donorMessage", "message"});
    event.quantity = 1;
    event.occurred_at = time_of(*item, "createdAt", *item, "timestamp");
    // Copies the whole frame, since handle_frame still moves its own value into the emit call
    // afterwards.
    event.raw = frame;
    return event;
}

std::optional<runtime::MoneyEvent> map_membership(const Json& payload) {
    const Json* data = json_object_member(payload, "data");
    const Json* usecase = data ? json_object_member(*data, "usecase_data") : nullptr;
    const Json* subscriber = usecase ? json_object_member(*usecase, "data") : nullptr;
    // A subscriber implies that data was found, which is what allows the checks below to
    // dereference it.
    if (!subscriber) return std::nullopt;
    if (tasks::first_string_field(payload, {"event"}) != std::optional<std::string>("USER_MEMBERSHIP.TX_SUCCEED") ||
        tasks::first_string_field(*data, {"payment_status"}) != std::optional<std::string>("SUCCEED"))
        return std::nullopt;
    auto external_id = tasks::first_string_field(*data, {"human_id", "id"});
    if (!external_id) return std::nullopt;

    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::membership;
    event.source = std::string(kSource);
    event.external_id = std::move(*external_id);
    event.donor.id = tasks::first_string_field(*subscriber, {"subscriber_user_id"});
    event.donor.name = tasks::first_string_field(*subscriber, {"subscriber_user_nickname"});
    event.membership_level = tasks::first_string_field(*subscriber, {"membership_title", "membership_setting_id"});
    event.quantity = 1;
    event.occurred_at = time_of(*data, "created_at", payload, "created_at");
    event.raw = payload;
    return event;
}

}  // namespace korvanel::connectors::gank
