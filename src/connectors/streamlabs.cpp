/*
 * Turns the payloads of the Streamlabs socket into money events, for tips as well as for relayed
 * YouTube events. A depth-limited search copies the envelopes out of a value, message_items splits
 * them into indexed items, and map_event hands the first item to the tip mapping or the YouTube
 * mapping. expand_messages writes each item back as an envelope with a one-element list and its
 * index, so its results can pass through the same search and mapping again. The mappings share the
 * alias lists below and give no event when a required field is missing or unreadable. Received
 * gift memberships have their own way out through gift_received_items.
 */
#include "connectors/streamlabs.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "chat/money_text.h"
#include "connectors/tasks/fields.h"
#include "core/decimal.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::streamlabs {

namespace {

using Aliases = std::initializer_list<std::string_view>;

const Aliases kType = {"type", "event_type", "eventType"};
const Aliases kProvider = {"for", "provider", "platform"};
const Aliases kMessageList = {"message", "messages", "data"};
const Aliases kStreamlabsCurrency = {"currency", "currencyCode", "currency_code"};
const Aliases kTipId = {"donation_id", "donationId", "id", "_id", "event_id", "eventId", "activityId"};
// Leaves out plain "id": kDonorId reads that key as the donor, and event_identity takes it as an
// event id just for super chats and super stickers.
const Aliases kYoutubeId = {"_id", "event_id", "eventId", "activityId"};
const Aliases kEnvelopeEventId = {"event_id", "eventId"};
const Aliases kTipDonorId = {"donor_id", "donorId", "from_user_id", "user_id", "userId", "channelId", "channel_id"};
const Aliases kDonorId = {"channelId", "channel_id", "userId", "user_id", "from_user_id", "id"};
const Aliases kDonorName = {"name", "displayName", "display_name", "username", "from"};
const Aliases kDonorAvatar = {"avatar", "avatarUrl", "avatar_url", "profileImageUrl", "profile_image_url"};
const Aliases kTipMessage = {"message", "comment", "text"};
const Aliases kPaidText = {"comment", "message", "text"};
const Aliases kFormattedAmount = {"displayString", "display_string", "formattedAmount", "formatted_amount"};
const Aliases kMicros = {"amountMicros", "amount_micros", "amountMicro", "amount_micro"};
const Aliases kPaidSubType = {"type", "event_type", "eventType", "messageTypeName", "message_type_name"};
const Aliases kStickerFlag = {"isSticker", "is_sticker"};
const Aliases kStickerPresence = {"sticker", "stickerId", "sticker_id"};
const Aliases kGiftFlag = {"isGift", "is_gift", "isGiftPurchase", "is_gift_purchase"};
// Tried in this order by streamlabs_gift_count, so the broad keys "count" and "amount" matter only
// when no more specific key gives a usable count.
const Aliases kStreamlabsGiftCount = {"giftCount",           "gift_count",           "giftedMemberships",
                                          "gifted_memberships",  "giftMembershipsCount", "gift_memberships_count",
                                          "quantity",            "count",                "amount"};
const Aliases kMembershipPresence = {"sponsorSince", "sponsor_since", "membershipLevel", "membership_level",
                                         "membershipLevelName", "membership_level_name", "levelName", "level_name",
                                         "sub_plan_name", "tier", "tierName", "tier_name", "planName", "plan_name"};
const Aliases kMembershipFlag = {"isSponsor", "is_sponsor", "isMember", "is_member", "isMembership",
                                     "is_membership"};
const Aliases kMembershipSubType = {"sub_type", "subType", "membershipType", "membership_type", "type"};
const Aliases kMonths = {"months", "memberMonths", "member_months", "membershipMonths", "membership_months"};
const Aliases kLevelName = {"membershipLevelName", "membership_level_name", "giftMembershipsLevelName",
                                "gift_memberships_level_name", "levelName", "level_name", "tierName", "tier_name",
                                "sub_plan_name", "planName", "plan_name"};
// Consulted by membership_level after every key of kLevelName has failed to give a non-blank
// string.
const Aliases kLevelFallback = {"membershipLevel", "membership_level", "tier"};
const Aliases kGiftKind = {"type", "event_type", "eventType", "sub_type", "subType", "gift_type", "giftType"};
const Aliases kYoutubeGiftId = {"youtubeMembershipGiftId", "youtube_membership_gift_id"};
const Aliases kMembershipMessageId = {"membershipMessageId", "membership_message_id"};
const Aliases kGifter = {"gifter", "gifterName", "gifter_name", "giftedBy", "gifted_by"};
// Removed from stored messages by drop_receiver_lists, which leaves the length of an array behind
// in "giftReceiverCount".
const Aliases kReceiverLists = {"giftReceivers", "gift_receivers", "recipients", "receivers"};
// The recipient's identity, kept out of a stored gift-received message.
const Aliases kRecipientIdentity = {"id",          "_id",        "name",        "displayName",     "display_name",
                                        "channelId",   "channel_id", "channelUrl",  "channel_url",     "avatar",
                                        "avatarUrl",   "avatar_url", "profileImageUrl", "profile_image_url"};

constexpr std::size_t kSearchDepth = 7;
// Tested before a value is examined, and one call adds at most one envelope, so the result cannot
// grow past this number.
constexpr std::size_t kMaxEnvelopes = 128;
// A larger count is treated as absent, not cut down to the limit. The limit also holds for months,
// because map_youtube reads kMonths through the same function.
constexpr std::int64_t kStreamlabsMaxGiftCount = 10'000;

// The key must be written the way normalized_key returns it: lower case, with no space, underscore
// or hyphen. Otherwise the comparison in map_youtube can never match.
struct TypeKeyEvent {
    std::string_view key;
    bool paid;  // a paid message; otherwise a membership
};
// Compared as whole keys, unlike the two substring lists below: "Membership_Gift" is found as
// "membershipgift", but "membershipgifts" is not. A type outside this table gives no event in
// map_youtube.
constexpr TypeKeyEvent kYoutubeTypes[] = {
    {"superchat", true},    {"supersticker", true},  {"sponsor", false},        {"membership", false},
    {"sponsorship", false}, {"subscription", false}, {"membershipgift", false}, {"giftmembership", false},
};
// Looked for anywhere in the text of gift_kind, so a message type "gift_received" in a
// "membershipGift" envelope matches through "membershipgift:giftreceived".
constexpr std::string_view kGiftReceivedKinds[] = {"giftreceived", "giftrecipient", "receivedgift"};
// Looked for anywhere in the normalized sub type: "member_for_6_months" becomes "memberfor6months"
// and matches "memberfor".
constexpr std::string_view kRenewalKinds[] = {"resub", "renew", "milestone", "memberfor"};

std::optional<std::string> first_text(const Json& object, Aliases aliases) {
    return tasks::first_string_field(object, aliases);
}

// Lets spellings of one type compare equal: "Super_Chat", "super-chat" and "super chat" all give
// "superchat". With no text under the aliases the result is empty, which equals no key in the
// tables.
std::string normalized_key(const Json& object, Aliases aliases) {
    const std::string lowered = text::to_lower_full(first_text(object, aliases).value_or(""));
    std::string out;
    for (char c : lowered) {
        if (c != ' ' && c != '_' && c != '-') out.push_back(c);
    }
    return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Any value but null counts as present, including false, 0 and an empty string. An empty message
// list is therefore enough for is_envelope.
bool has_non_null(const Json& object, Aliases aliases) {
    return std::any_of(aliases.begin(), aliases.end(), [&](std::string_view key) {
        const Json* v = json_member(object, key);
        return v != nullptr && !v->is_null();
    });
}

// A count that is unreadable or above the limit does not end the search. With giftCount 20000 and
// quantity 5, the first is passed over and the result is 5.
std::optional<std::int64_t> streamlabs_gift_count(const Json& object, Aliases aliases) {
    for (std::string_view key : aliases) {
        const auto count = tasks::count_field(json_member(object, key));
        if (count && *count <= kStreamlabsMaxGiftCount) return count;
    }
    return std::nullopt;
}

bool is_envelope(const Json& value) {
    if (!value.is_object()) return false;
    if (!provider_is_youtube(value) && !is_donation_event(value)) return false;
    if (!first_text(value, kType)) return false;
    return has_non_null(value, kMessageList);
}

// The value passed in has depth 0 and each array or object around an element adds one, so the
// envelope in {"a": [envelope]} is examined at depth 2.
void search(const Json& value, std::size_t depth, std::vector<Json>& found) {
    if (depth >= kSearchDepth || found.size() >= kMaxEnvelopes) return;
    if (value.is_array()) {
        for (const auto& element : value) search(element, depth + 1, found);
    } else if (value.is_object()) {
        if (is_envelope(value)) {
            found.push_back(value);
            // Stops at the outermost envelope. Going deeper would report an envelope-shaped
            // message inside it a second time, as an event of its own.
            return;
        }
        for (const auto& [key, inner] : value.items()) search(inner, depth + 1, found);
    }
}

std::vector<Item> all_items(const Json& value) {
    return message_items(find_message_list(value));
}

void drop_receiver_lists(Json& object) {
    if (!object.is_object()) return;
    for (std::string_view key : kReceiverLists) {
        const auto it = object.find(key);
        if (it == object.end()) continue;
        // Kind and size must be read before the erase, which invalidates the iterator. A list of
        // three receivers leaves giftReceiverCount 3; a value that is no array is removed without
        // a count.
        const bool list = it->is_array();
        const std::size_t size = list ? it->size() : 0;
        object.erase(it);
        if (list) object["giftReceiverCount"] = size;
    }
}

// Writes to "message" because that is the first key message_items tries, so this single message
// wins over a "messages" or "data" list still in the envelope. The index is stored beside it
// because the position in the new list would be 0 for every message.
Json normalized_of(const Json& envelope, const Json& message, std::uint64_t index) {
    Json out = envelope;
    out["message"] = Json::array({message});
    out["_messageIndex"] = index;
    return out;
}

// The stored form of one item: receiver lists reduced to their count, and a
// gift recipient's identity removed.
Json prepared_normalized(const Item& item) {
    // Works on copies: gift_received_items still reads the donor and the level from the untouched
    // item after calling this.
    Json envelope = item.event;
    Json message = item.message;
    drop_receiver_lists(envelope);
    drop_receiver_lists(message);
    if (provider_is_youtube(envelope) && is_gift_received(envelope, message)) {
        for (std::string_view key : kRecipientIdentity) message.erase(std::string(key));
        // The flag makes map_youtube refuse a stored membership message of this kind,
        // independently of the fields is_gift_received looks at.
        message["recipientRedacted"] = true;
    }
    return normalized_of(envelope, message, item.index);
}

// The first of the keys that is present, read as an event time.
runtime::EventTime event_time(std::initializer_list<std::pair<const Json*, std::string_view>> keys) {
    // Presence decides, not readability: a key holding null or an unreadable time still ends the
    // search, and later keys are not tried. When no key is present, parse_event_time receives a
    // null pointer.
    const Json* found = nullptr;
    for (const auto& [object, key] : keys) {
        if ((found = json_member(*object, key)) != nullptr) break;
    }
    return tasks::parse_event_time(found);
}

// Accepts exactly three ASCII letters in either case: "eur" gives "EUR", while "US$" and "EURO"
// give nothing. Both mappings then drop the event instead of assuming a currency.
std::optional<std::string> currency_of(const Json& message) {
    auto text = first_text(message, kStreamlabsCurrency);
    if (!text || text->size() != 3) return std::nullopt;
    std::string code;
    for (char c : *text) {
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper < 'A' || upper > 'Z') return std::nullopt;
        code.push_back(upper);
    }
    return code;
}

std::optional<std::string> positive_decimal_text(const Decimal& value) {
    if (value.is_zero() || value.is_negative()) return std::nullopt;
    return value.to_string();
}

// Reads "amount" as whole currency units, whereas paid_amount takes the same key of a YouTube
// message as millionths. An item must therefore reach the mapping of its own provider.
std::optional<runtime::MoneyEvent> map_tip(const Item& item) {
    const Json& m = item.message;
    auto currency = currency_of(m);
    if (!currency) return std::nullopt;
    auto amount_text = json_value_text(json_member(m, "amount"));
    // Admits digits and dots before the text is normalized, so "-5", "1e3" and "1,000" are refused
    // here. An empty text passes this test and is left to normalize_positive_amount.
    if (!amount_text || !std::all_of(amount_text->begin(), amount_text->end(),
                                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::nullopt;
    auto amount = chat::normalize_positive_amount(*amount_text);
    if (!amount) return std::nullopt;

    runtime::MoneyEvent e;
    e.source = "streamlabs";
    e.type = runtime::MoneyEventType::donation;
    e.original_money = runtime::OriginalMoney{*amount, *currency};
    // The tip's own id comes first. An envelope id is shared by all messages of its list, so the
    // index is appended: event id "abc" with index 2 gives "abc:2". The digest includes the index
    // for the same reason, as two equal messages would otherwise get one id.
    if (auto id = first_text(m, kTipId)) {
        e.external_id = *id;
    } else if (auto event_id = first_text(item.event, kEnvelopeEventId)) {
        e.external_id = *event_id + ":" + std::to_string(item.index);
    } else {
        e.external_id = "streamlabs:tip:" + tasks::json_digest(Json{{"message", m}, {"messageIndex", item.index}});
    }
    e.donor = donor_identity(m);
    // Replaces the id set by donor_identity, even with nothing. That function also accepts plain
    // "id", which in a tip is read as the id of the tip and not of the donor.
    e.donor.id = first_text(m, kTipDonorId);
    e.message = first_text(m, kTipMessage);
    e.occurred_at = event_time({{&m, "createdAt"},
                                {&m, "created_at"},
                                {&m, "timestamp"},
                                {&item.event, "createdAt"},
                                {&item.event, "created_at"}});
    e.raw = normalized_of(item.event, item.message, item.index);
    e.quantity = 1;
    return e;
}

// Tries the formatted text, then the micros fields, then "amount"; a text that does not parse
// falls through to the next source. The formatted text needs the currency, so currency_of has to
// succeed first.
std::optional<std::string> paid_amount(const Json& m, std::string_view currency) {
    if (auto formatted = first_text(m, kFormattedAmount)) {
        if (auto amount = chat::parse_formatted_amount(*formatted, currency)) return amount;
    }
    if (auto micros = first_text(m, kMicros)) {
        if (auto amount = micros_to_amount(*micros)) return amount;
    }
    // A plain "amount" is taken as micros here, so 2500000 means 2.5.
    if (auto plain = json_value_text(json_member(m, "amount"))) return micros_to_amount(*plain);
    return std::nullopt;
}

// Joins the envelope's type and the message's kind with a colon, so a search word without a colon
// cannot match across the boundary of the two.
std::string gift_kind(const Json& envelope, const Json& message) {
    return normalized_key(envelope, kType) + ":" + normalized_key(message, kGiftKind);
}

// The envelope type selects the paid branch or the membership branch. Paid messages need a
// currency and an amount; memberships are tested as received gift, then as bought gift, then as
// new membership, and whatever passes none of these gives no event.
std::optional<runtime::MoneyEvent> map_youtube(const Item& item) {
    const std::string type_key = normalized_key(item.event, kType);
    const auto kind = std::find_if(std::begin(kYoutubeTypes), std::end(kYoutubeTypes),
                                   [&](const TypeKeyEvent& t) { return t.key == type_key; });
    if (kind == std::end(kYoutubeTypes)) return std::nullopt;
    const Json& m = item.message;
    // Used for the digest in event_identity as well as for raw. Preparing a stored message again
    // leaves its content unchanged, so a digest taken from the stored form covers the same
    // content.
    const Json prepared = prepared_normalized(item);

    runtime::MoneyEvent e;
    e.source = "youtube";
    e.external_id = event_identity(item, prepared);
    e.donor = donor_identity(m);
    e.occurred_at = event_time({{&m, "createdAt"},
                                {&m, "created_at"},
                                {&m, "publishedAt"},
                                {&item.event, "createdAt"},
                                {&item.event, "created_at"}});
    e.raw = prepared;
    if (kind->paid) {
        const std::string sub = type_key + ":" + normalized_key(m, kPaidSubType);
        // One sign of a sticker is enough, so a "superchat" envelope whose message carries a
        // stickerId becomes a super_sticker.
        const bool sticker = sub.find("supersticker") != std::string::npos || flag_field(m, kStickerFlag) ||
                             has_non_null(m, kStickerPresence);
        e.type = sticker ? runtime::MoneyEventType::super_sticker : runtime::MoneyEventType::super_chat;
        auto currency = currency_of(m);
        if (!currency) return std::nullopt;
        auto amount = paid_amount(m, *currency);
        if (!amount) return std::nullopt;
        e.original_money = runtime::OriginalMoney{*amount, *currency};
        e.message = first_text(m, kPaidText);
        e.quantity = 1;
        return e;
    }
    const auto redacted = json_member(m, "recipientRedacted");
    // Must come before the bought-gift test: a kind such as "giftreceived" also contains "gift",
    // and a recipient would otherwise be taken for the buyer.
    if (is_gift_received(item.event, m) || (redacted != nullptr && *redacted == Json(true))) return std::nullopt;
    if (gift_kind(item.event, m).find("gift") != std::string::npos || flag_field(m, kGiftFlag)) {
        auto quantity = streamlabs_gift_count(m, kStreamlabsGiftCount);
        // Without a usable count there is no event; a quantity of 1 is not assumed.
        if (!quantity) return std::nullopt;
        e.type = runtime::MoneyEventType::gift_membership;
        e.quantity = *quantity;
        e.membership_level = membership_level(m);
        return e;
    }
    // A membership type alone is not enough: the message must also name a level, plan or start
    // date, or carry a member flag that is true.
    if (!first_text(m, kMembershipPresence) && !flag_field(m, kMembershipFlag)) return std::nullopt;
    // More than one month marks a renewal, which gives no event. One month, or no usable month
    // count, goes on to the sub type test.
    if (auto months = streamlabs_gift_count(m, kMonths); months && *months > 1) return std::nullopt;
    const std::string sub = normalized_key(m, kMembershipSubType);
    if (contains_any(sub, kRenewalKinds)) return std::nullopt;
    e.type = runtime::MoneyEventType::membership;
    e.quantity = 1;
    e.membership_level = membership_level(m);
    return e;
}

}  // namespace

std::optional<std::string> parse_alert_box_url(std::string_view text) {
    return runtime::connectors::addresses::streamlabs_widget_token(text);
}

// normalized_key removes the underscore, so "youtube_account" is accepted as "youtubeaccount".
bool provider_is_youtube(const Json& envelope) {
    const std::string key = normalized_key(envelope, kProvider);
    return key == "youtube" || key == "youtubeaccount";
}

// Checks every provider key, not just the first one present: "for": "streamlabs" beside
// "platform": "youtube" is no tip. Missing, null and blank providers are accepted, while a value
// that is no string rules the event out.
bool is_donation_event(const Json& envelope) {
    if (normalized_key(envelope, kType) != "donation") return false;
    for (std::string_view key : kProvider) {
        const Json* v = json_member(envelope, key);
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) return false;
        const std::string trimmed = text::trim_unicode(v->get_ref<const std::string&>());
        const std::string lowered = text::ascii_lower(trimmed);
        if (!lowered.empty() && lowered != "streamlabs") return false;
    }
    return true;
}

// A false or unknown value does not end the search, so {"isGift": false, "is_gift": 1} is true.
// Strings are not trimmed, and 1.0 does not count because it is not held as an integer.
bool flag_field(const Json& object, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const Json* v = json_member(object, key);
        if (v == nullptr) continue;
        if (v->is_boolean() && v->get<bool>()) return true;
        if ((v->is_number_integer() || v->is_number_unsigned()) && v->get<std::int64_t>() == 1) return true;
        if (v->is_string()) {
            const std::string s = text::ascii_lower(v->get_ref<const std::string&>());
            if (s == "1" || s == "true") return true;
        }
    }
    return false;
}

// A usable gift count tells a purchase from a receipt when the kind does not say so. A message
// with a gifter and giftCount 5 is not a receipt by the last test; the same message without any
// count is.
bool is_gift_received(const Json& envelope, const Json& message) {
    if (contains_any(gift_kind(envelope, message), kGiftReceivedKinds)) return true;
    const bool counted = streamlabs_gift_count(message, kStreamlabsGiftCount).has_value();
    if (first_text(message, kYoutubeGiftId) && !first_text(message, kMembershipMessageId) && !counted) return true;
    return first_text(message, kGifter) && !counted;
}

std::optional<std::string> membership_level(const Json& message) {
    for (std::string_view key : kLevelName) {
        const Json* v = json_member(message, key);
        // Values that are no string, and strings blank after trimming, are passed over so that a
        // later key can still supply the name.
        if (v == nullptr || !v->is_string()) continue;
        std::string trimmed = text::trim_unicode(v->get_ref<const std::string&>());
        if (!trimmed.empty()) return trimmed;
    }
    return first_text(message, kLevelFallback);
}

runtime::Donor donor_identity(const Json& message) {
    runtime::Donor d;
    d.id = first_text(message, kDonorId);
    d.name = first_text(message, kDonorName);
    if (auto avatar = first_text(message, kDonorAvatar);
        avatar && (avatar->rfind("http://", 0) == 0 || avatar->rfind("https://", 0) == 0))
        d.avatar = std::move(avatar);
    return d;
}

// Goes from the message's own event id to the envelope id with the index, then to "id" for super
// chats and super stickers, and last to a digest. The normalized argument matters for the digest
// alone and should come from prepared_normalized.
std::string event_identity(const Item& item, const Json& normalized) {
    if (auto id = first_text(item.message, kYoutubeId)) return *id;
    if (auto event_id = first_text(item.event, kEnvelopeEventId)) return *event_id + ":" + std::to_string(item.index);
    const std::string type_key = normalized_key(item.event, kType);
    if (type_key == "superchat" || type_key == "supersticker") {
        if (auto id = json_value_text(json_member(item.message, "id"))) return *id;
    }
    return "streamlabs:" + tasks::json_digest(normalized);
}

// Divides in decimal arithmetic, so "2500000" becomes 2.5 without binary rounding. Text that does
// not parse, a failed division, zero and negative values all give nothing.
std::optional<std::string> micros_to_amount(std::string_view text) {
    auto parsed = Decimal::parse(text);
    if (!parsed.ok()) return std::nullopt;
    auto divided = parsed->div(Decimal::from_int64(1'000'000));
    if (!divided.ok()) return std::nullopt;
    return positive_decimal_text(*divided);
}

std::vector<Json> find_message_list(const Json& value) {
    std::vector<Json> found;
    search(value, 0, found);
    return found;
}

std::vector<StreamlabsMessageItem> message_items(std::vector<Json> events) {
    std::vector<StreamlabsMessageItem> out;
    for (Json& event : events) {
        const Json* held = nullptr;
        for (std::string_view key : kMessageList) {
            if ((held = json_member(event, key)) != nullptr) break;
        }
        // Envelopes from find_message_list hold one of the keys, because is_envelope requires it;
        // this covers callers that pass event objects of their own.
        if (held == nullptr) continue;
        const Json list = held->is_array() ? *held : Json::array({*held});
        std::optional<std::uint64_t> carried;
        // Only an integer held as one counts: 3.0 or "3" is no index.
        if (const Json* index = json_member(event, "_messageIndex");
            list.size() == 1 && index != nullptr &&
            (index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0)))
            carried = index->get<std::uint64_t>();
        std::uint64_t position = 0;
        for (const Json& element : list) {
            // The position advances for skipped elements too, so an index is the place in the list
            // as received: in [7, {...}] the object has index 1, not 0. Identities are built from
            // this number.
            if (element.is_object()) out.push_back(StreamlabsMessageItem{event, element, carried.value_or(position)});
            ++position;
        }
    }
    return out;
}

// Also returns messages that map to no money event, such as those of an unlisted YouTube type.
// Each result is an envelope that map_event and gift_received_items can take.
std::vector<Json> expand_messages(const Json& argument) {
    std::vector<Json> out;
    for (const Item& item : all_items(argument)) out.push_back(prepared_normalized(item));
    return out;
}

// Later items are ignored, so a value with several messages has to go through expand_messages
// first, with one call here for each result.
std::optional<runtime::MoneyEvent> map_event(const Json& value) {
    const auto items = all_items(value);
    if (items.empty()) return std::nullopt;
    const Item& first = items.front();
    if (is_donation_event(first.event)) return map_tip(first);
    if (provider_is_youtube(first.event)) return map_youtube(first);
    return std::nullopt;
}

std::vector<runtime::MoneyEvent> gift_received_items(const Json& value) {
    std::vector<runtime::MoneyEvent> out;
    for (const Item& item : all_items(value)) {
        if (!provider_is_youtube(item.event) || !is_gift_received(item.event, item.message)) continue;
        runtime::MoneyEvent e;
        e.source = "youtube";
        e.type = runtime::MoneyEventType::membership;
        // The suffix keeps a receipt distinct from a money event that carries the same base id.
        e.external_id = event_identity(item, prepared_normalized(item)) + ":gift-received";
        e.donor = donor_identity(item.message);
        e.membership_level = membership_level(item.message);
        e.occurred_at = event_time(
            {{&item.message, "createdAt"}, {&item.message, "created_at"}, {&item.event, "createdAt"}});
        e.quantity = 1;
        e.raw = Json{{"giftReceived", true}, {"recipientRedacted", true}};
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace korvanel::connectors::streamlabs
