/*
 * Turns StreamElements messages into money events and chooses the form of a message that is
 * stored. map_message sends activity-feed messages to map_activity and relayed chat to a mapper
 * registered elsewhere, keeping only paid kinds from the latter. Recipients of gifted memberships
 * take a separate path through map_gift_received, and stored_payload asks that same function
 * whether a message must be reduced. Nothing here keeps state between messages; the field name
 * lists at the top serve both paths.
 */
#include "connectors/streamelements.h"

#include <algorithm>
#include <initializer_list>

#include "connectors/tasks/fields.h"
#include "core/decimal.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::streamelements {

namespace {

using Aliases = std::initializer_list<std::string_view>;

const Aliases kActivityId = {"_id", "activityId", "id"};
// activityGroup belongs to this list, while map_activity looks it up by itself and only when the
// provider is YouTube.
const Aliases kGiftReceivedId = {"activityGroup", "_id", "activityId", "id"};
const Aliases kDetailAmount = {"amount", "tipAmount", "value", "totalAmount"};
const Aliases kCurrency = {"currency", "currencyCode"};
const Aliases kViewerId = {"providerId", "userId", "channelId"};
const Aliases kViewerName = {"displayName", "username", "name", "sender"};
// Leaves out "sender", so a recipient is never named from that field.
const Aliases kGiftReceivedName = {"displayName", "username", "name"};
const Aliases kAvatar = {"avatar", "profileImageUrl"};
const Aliases kMessage = {"messageRaw", "message", "comment", "text"};
const Aliases kLevel = {"membershipLevelName", "membershipLevel", "levelName", "tier", "level"};
const Aliases kPaidKind = {"type", "messageType", "eventType"};
// Tried from left to right by gift_count. "amount" comes last, so with giftCount 5 and amount 20
// the count is 5.
const Aliases kGiftCount = {"giftMembershipsCount", "giftCount", "quantity", "amount"};

constexpr std::int64_t kMaxGiftCount = 10'000;
constexpr std::string_view kActivities = "channel.activities";
constexpr std::string_view kChat = "channel.chat.message";

// The YouTube kinds the relayed chat may carry as paid events.
constexpr runtime::MoneyEventType kChatPaidTypes[] = {
    runtime::MoneyEventType::super_chat, runtime::MoneyEventType::super_sticker,
    runtime::MoneyEventType::membership, runtime::MoneyEventType::gift_membership};

enum class ActivityType { tip, superchat, sponsor, gift_purchase };
struct ActivityKind {
    std::string_view name;
    ActivityType type;
};
// The names are compared exactly, including case, and an activity type outside this table maps to
// nothing.
constexpr ActivityKind kActivityKinds[] = {{"tip", ActivityType::tip},
                                           {"superchat", ActivityType::superchat},
                                           {"sponsor", ActivityType::sponsor},
                                           {"communityGiftPurchase", ActivityType::gift_purchase}};

std::optional<std::string> message_type(const Json& astro) { return json_member_text(astro, "type"); }
std::optional<std::string> topic_of(const Json& astro) { return json_member_text(astro, "topic"); }

// The envelope's "ts" is used only when no createdAt is found; a createdAt that cannot be read
// does not fall back to it.
runtime::EventTime occurred_at(const Json& activity, const Json& astro) {
    const Json* created = json_member(activity, "createdAt");
    return tasks::parse_event_time(created != nullptr ? created : json_member(astro, "ts"));
}

// The live-chat mappers belong to the YouTube API connector; it registers
// them under these keys. Until it does, the relayed chat maps to nothing.
std::optional<runtime::MoneyEvent> youtube_mapping(std::string_view key, const Json& resource) {
    auto mapper = runtime::connectors::payload_mapper(key);
    if (!mapper || !*mapper) return std::nullopt;
    return (*mapper)(resource);
}

// A count above the limit is passed over, not cut down: giftCount 20000 with quantity 5 gives 5.
// Nothing comes back when no field holds a usable count.
std::optional<std::int64_t> gift_count(const Json& details) {
    for (std::string_view key : kGiftCount) {
        const auto count = tasks::count_field(json_member(details, key));
        if (count && *count <= kMaxGiftCount) return count;
    }
    return std::nullopt;
}

// Text that is not a decimal counts as having no fraction and so gets no snap hint.
bool has_fraction(std::string_view amount) {
    // Read as the valuation reads it, so "4.99e0" is the same cent amount.
    auto parsed = parse_decimal(amount, "amount");
    return parsed.ok() && !parsed->is_integer();
}

// A gifted-membership recipient on the activity feed (the other copy is the
// relayed chat's "giftMembershipReceivedEvent").
bool is_gift_received_activity(const Json& activity) {
    // A missing provider is let through, but one that is present must read as YouTube in any case.
    // A true answer also means that "data" is an object, which map_gift_received relies on.
    if (!activity.is_object() || json_member_text(activity, "type") != "sponsor") return false;
    if (const Json* provider = json_member(activity, "provider"); provider != nullptr) {
        auto text = json_value_text(provider);
        if (!text || text::ascii_lower(*text) != "youtube") return false;
    }
    const Json* details = json_member(activity, "data");
    return details != nullptr && details->is_object() && bool_field(json_member(*details, "gifted"));
}

bool is_chat_gift_received(const Json& astro) {
    const Json* data = json_member(astro, "data");
    const Json* snippet = data != nullptr ? json_member(*data, "snippet") : nullptr;
    return snippet != nullptr && json_member_text(*snippet, "type") == "giftMembershipReceivedEvent";
}

}  // namespace

// Splits the answer of the address check at its first two slashes: "a/b/c" gives a, b and c, and a
// further slash would stay in the last part. It relies on that check to deliver both slashes.
std::optional<WidgetUrl> validate_widget_url(std::string_view text) {
    auto parts = runtime::connectors::addresses::streamelements_widget(text);
    if (!parts) return std::nullopt;
    const auto first = parts->find('/');
    const auto second = parts->find('/', first + 1);
    return WidgetUrl{parts->substr(0, first), parts->substr(first + 1, second - first - 1), parts->substr(second + 1)};
}

// True for true, the integer 1, and the strings "1" and "true" in any case. A missing value, 2,
// 1.0 and "yes" are all false.
bool bool_field(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer() || value->is_number_unsigned()) return value->get<std::int64_t>() == 1;
    if (value->is_string()) {
        const std::string text = text::ascii_lower(value->get<std::string>());
        return text == "1" || text == "true";
    }
    return false;
}

// Maps one activity of the feed, or gives nothing when its kind is unknown, its provider does not
// fit or a gift has no usable count. A missing amount or currency does not drop the event; it only
// leaves the money unset.
std::optional<runtime::MoneyEvent> map_activity(const Json& astro) {
    const Json* activity = json_member(astro, "data");
    if (activity == nullptr || !activity->is_object()) return std::nullopt;
    const auto type_text = json_member_text(*activity, "type");
    const auto kind = std::find_if(std::begin(kActivityKinds), std::end(kActivityKinds),
                                   [&](const ActivityKind& k) { return type_text == k.name; });
    if (kind == std::end(kActivityKinds)) return std::nullopt;
    std::optional<std::string> provider;
    if (auto p = json_member_text(*activity, "provider")) provider = text::to_lower_full(*p);
    // Tips are taken from every provider. The other kinds are YouTube events and are dropped when
    // another provider is named, but kept when none is.
    if (kind->type != ActivityType::tip && provider && *provider != "youtube") return std::nullopt;
    const Json* inner = json_member(*activity, "data");
    // Details that are missing or not an object become an empty object, so the lookups below find
    // nothing and can fall back to the activity itself.
    const Json details = inner != nullptr && inner->is_object() ? *inner : Json::object();
    // A gifted sponsor is a recipient and belongs to map_gift_received; mapping it here too would
    // count it as a membership of its own. A sponsor with text in one of the message fields is
    // dropped as well.
    if (kind->type == ActivityType::sponsor &&
        (bool_field(json_member(details, "gifted")) || tasks::first_string_field(details, kMessage)))
        return std::nullopt;

    runtime::MoneyEvent e;
    std::optional<std::string> id;
    // The id comes from the YouTube activity group, then the activity's own id fields, then the
    // envelope's id.
    if (provider == "youtube") id = json_member_text(*activity, "activityGroup");
    if (!id) id = tasks::first_string_field(*activity, kActivityId);
    if (!id) id = json_member_text(astro, "id");
    // The digest covers the activity alone, so envelope fields such as "ts" do not enter the
    // fallback id.
    e.external_id = id ? *id : "activity:" + tasks::json_digest(*activity);
    e.source = kind->type == ActivityType::tip ? "streamelements" : "youtube";
    e.donor.id = tasks::first_string_field(details, kViewerId);
    e.donor.name = tasks::first_string_field(details, kViewerName);
    e.donor.avatar = tasks::first_string_field(details, kAvatar);
    e.message = tasks::first_string_field(details, kMessage);
    e.occurred_at = occurred_at(*activity, astro);
    e.raw = astro;
    e.quantity = 1;

    // Amount and currency are looked up separately, first in the details and then on the activity,
    // so the two may come from different levels.
    auto amount = tasks::first_string_field(details, kDetailAmount);
    if (!amount) amount = json_member_text(*activity, "amount");
    auto currency = tasks::first_string_field(details, kCurrency);
    if (!currency) currency = tasks::first_string_field(*activity, kCurrency);
    // Upper-cased so that "usd" also matches the USD comparison for super chats below.
    if (currency) currency = text::to_upper_full(*currency);
    auto money = [&]() -> std::optional<runtime::OriginalMoney> {
        if (!amount || !currency) return std::nullopt;
        return runtime::OriginalMoney{*amount, *currency};
    };

    switch (kind->type) {
        case ActivityType::tip:
            e.type = runtime::MoneyEventType::donation;
            e.original_money = money();
            break;
        case ActivityType::superchat: {
            // Either the flag or the kind text marks a sticker. The text is lower-cased first, so
            // "superStickerEvent" contains "sticker".
            const auto paid_kind = tasks::first_string_field(details, kPaidKind);
            const bool sticker = bool_field(json_member(details, "isSticker")) ||
                                 (paid_kind && text::to_lower_full(*paid_kind).find("sticker") != std::string::npos);
            e.type = sticker ? runtime::MoneyEventType::super_sticker : runtime::MoneyEventType::super_chat;
            e.original_money = money();
            // YouTube shows USD prices that StreamElements converts; a cent
            // amount is snapped back to the nearest thousand dong.
            if (currency == "USD" && amount && has_fraction(*amount))
                e.vnd_snap_hint = runtime::VndSnapHint{"1000", "0.02", "streamelements-youtube-roundtrip"};
            break;
        }
        case ActivityType::sponsor:
            e.type = runtime::MoneyEventType::membership;
            e.membership_level = tasks::first_string_field(details, kLevel);
            break;
        case ActivityType::gift_purchase: {
            auto count = gift_count(details);
            // A purchase without a usable count is dropped; keeping the default quantity of 1
            // would record a wrong number of gifts.
            if (!count) return std::nullopt;
            e.type = runtime::MoneyEventType::gift_membership;
            e.quantity = *count;
            e.membership_level = tasks::first_string_field(details, kLevel);
            break;
        }
    }
    return e;
}

// Messages of another type or topic give nothing. Gift recipients in the activity feed also give
// nothing here, so a caller that wants them has to ask map_gift_received.
std::optional<runtime::MoneyEvent> map_message(const Json& astro) {
    if (message_type(astro) != "message") return std::nullopt;
    const auto topic = topic_of(astro);
    if (topic == kActivities) return map_activity(astro);
    if (topic != kChat) return std::nullopt;
    const Json* data = json_member(astro, "data");
    if (data == nullptr) return std::nullopt;
    auto event = youtube_mapping("youtube", *data);
    // The registered mapper may answer with other event types, and this filter keeps those out.
    if (!event || std::find(std::begin(kChatPaidTypes), std::end(kChatPaidTypes), event->type) ==
                      std::end(kChatPaidTypes))
        return std::nullopt;
    return event;
}

// Maps the receiving side of a gifted membership. For relayed chat the answer rests wholly on the
// registered mapper, while a feed activity is recognised and mapped here.
std::optional<runtime::MoneyEvent> map_gift_received(const Json& astro) {
    if (message_type(astro) != "message") return std::nullopt;
    const auto topic = topic_of(astro);
    const Json* data = json_member(astro, "data");
    if (topic == kChat) {
        if (data == nullptr) return std::nullopt;
        return youtube_mapping("youtube_gift_received", *data);
    }
    if (topic != kActivities || data == nullptr || !is_gift_received_activity(*data)) return std::nullopt;
    // The pointer is not null here because is_gift_received_activity has already required this
    // object.
    const Json& details = *json_member(*data, "data");
    runtime::MoneyEvent e;
    e.type = runtime::MoneyEventType::membership;
    e.source = "youtube";
    const auto id = tasks::first_string_field(*data, kGiftReceivedId);
    // The prefix and suffix keep this id apart from the one map_activity builds. Group g1 gives
    // "streamelements:g1:gift-received" here, but plain "g1" for a YouTube purchase.
    e.external_id = "streamelements:" + (id ? *id : tasks::json_digest(astro)) + ":gift-received";
    e.donor.id = tasks::first_string_field(details, kViewerId);
    e.donor.name = tasks::first_string_field(details, kGiftReceivedName);
    e.donor.avatar = tasks::first_string_field(details, kAvatar);
    e.membership_level = tasks::first_string_field(details, kLevel);
    e.quantity = 1;
    e.occurred_at = occurred_at(*data, astro);
    // The envelope is replaced by two flags, so the recipient's details do not travel in raw. The
    // donor fields above still carry id, name and avatar.
    e.raw = Json{{"giftReceived", true}, {"recipientRedacted", true}};
    return e;
}

// Gives the message back unchanged unless it concerns a gift recipient. In that case only type,
// topic and id survive, and "data", which holds the personal details, is left out.
Json stored_payload(const Json& astro) {
    // A relayed gift recipient is kept out even while the YouTube mapper that
    // would recognise it is not registered.
    if (!map_gift_received(astro) && !(topic_of(astro) == kChat && is_chat_gift_received(astro))) return astro;
    // A member that is absent becomes null, so the reduced form has the same keys for every
    // message.
    auto copy = [&](std::string_view key) {
        const Json* v = json_member(astro, key);
        return v != nullptr ? *v : Json(nullptr);
    };
    return Json{{"type", copy("type")},
                {"topic", copy("topic")},
                {"id", copy("id")},
                {"recipientRedacted", true},
                {"giftReceived", true}};
}

}  // namespace korvanel::connectors::streamelements
