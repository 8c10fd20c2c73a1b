#include "connectors/youtube_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "chat/money_text.h"
#include "connectors/tasks/fields.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::youtube_stream {

namespace {

using runtime::MoneyEvent;
using runtime::MoneyEventType;

const Json* object_member(const Json& object, std::string_view key) { return json_object_member(object, key); }

// Millionths as exact decimal text: 5000000 -> "5", 20000 -> "0.02".
std::optional<std::string> micros_amount(const Json* value) {
    const auto text = json_value_text(value);
    if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t micros = 0;
    for (char c : *text) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (micros > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        micros = micros * 10 + d;
    }
    if (micros == 0) return std::nullopt;
    std::string digits = std::to_string(micros);
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
    digits.insert(digits.size() - 6, ".");
    return chat::normalize_positive_amount(digits);
}

std::optional<std::string> currency_code(const Json* value) {
    auto text = json_value_text(value);
    if (!text) return std::nullopt;
    for (char& c : *text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (text->size() != 3 || !std::all_of(text->begin(), text->end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;
    return text;
}

struct Common {
    std::string id;
    const Json* snippet = nullptr;
    std::string type;
};

std::optional<Common> common_fields(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id = json_member_text(message, "id");
    const Json* snippet = object_member(message, "snippet");
    if (!id || snippet == nullptr) return std::nullopt;
    auto type = json_member_text(*snippet, "type");
    if (!type) return std::nullopt;
    return Common{std::move(*id), snippet, std::move(*type)};
}

MoneyEvent stream_base_event(const Json& message, const Common& c) {
    MoneyEvent e;
    e.source = "youtube";
    e.external_id = c.id;
    e.donor = read_donor(object_member(message, "authorDetails"));
    e.occurred_at = tasks::parse_event_time(json_member(*c.snippet, "publishedAt"));
    e.quantity = 1;
    return e;
}

}  // namespace

runtime::Donor read_donor(const Json* author) {
    runtime::Donor donor;
    if (author == nullptr || !author->is_object()) return donor;
    donor.id = json_member_text(*author, "channelId");
    donor.name = json_member_text(*author, "displayName");
    donor.avatar = json_member_text(*author, "profileImageUrl");
    return donor;
}

std::optional<std::string> new_sponsor_level(const Json* details) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    return json_member_text(*details, "memberLevelName");
}

std::optional<MoneyEvent> map_live_chat_message(const Json& message) {
    const auto c = common_fields(message);
    if (!c) return std::nullopt;
    MoneyEvent e = stream_base_event(message, *c);
    e.raw = message;
    if (c->type == "superChatEvent" || c->type == "superStickerEvent") {
        const bool chat = c->type == "superChatEvent";
        const Json* details = object_member(*c->snippet, chat ? "superChatDetails" : "superStickerDetails");
        if (details == nullptr) return std::nullopt;
        auto amount = micros_amount(json_member(*details, "amountMicros"));
        auto currency = currency_code(json_member(*details, "currency"));
        if (!amount || !currency) return std::nullopt;
        e.type = chat ? MoneyEventType::super_chat : MoneyEventType::super_sticker;
        e.original_money = runtime::OriginalMoney{std::move(*amount), std::move(*currency)};
        e.message = json_member_text(*details, "userComment");
        return e;
    }
    if (c->type == "newSponsorEvent") {
        e.type = MoneyEventType::membership;
        e.membership_level = new_sponsor_level(json_member(*c->snippet, "newSponsorDetails"));
        return e;
    }
    if (c->type == "membershipGiftingEvent") {
        const Json* details = object_member(*c->snippet, "membershipGiftingDetails");
        if (details == nullptr) return std::nullopt;
        auto count = tasks::count_field(json_member(*details, "giftMembershipsCount"));
        if (!count) return std::nullopt;
        e.type = MoneyEventType::gift_membership;
        e.quantity = *count;
        e.membership_level = json_member_text(*details, "giftMembershipsLevelName");
        return e;
    }
    return std::nullopt;
}

std::optional<MoneyEvent> map_gift_membership_received(const Json& message) {
    const auto c = common_fields(message);
    if (!c || c->type != "giftMembershipReceivedEvent") return std::nullopt;
    MoneyEvent e = stream_base_event(message, *c);
    e.external_id += ":gift-received";
    e.type = MoneyEventType::membership;
    // The message names the viewer who received the gift: it is not kept.
    e.raw = Json{{"giftReceived", true}, {"recipientRedacted", true}};
    return e;
}

void register_youtube_stream_mappers() {
    runtime::connectors::register_payload_mapper("youtube", &map_live_chat_message);
    runtime::connectors::register_payload_mapper("youtube_gift_received", &map_gift_membership_received);
}

}  // namespace korvanel::connectors::youtube_stream
