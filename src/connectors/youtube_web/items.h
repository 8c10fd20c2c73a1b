// Web chat items to money events: super chats, super stickers, new members,
// membership milestones, gift purchases and gift redemptions, the code that
// says why a paid item gave no event, and the tests that the engine, the
// alerts and the throw triggers apply to stored YouTube web events.
//
// Every function is pure: it reads the item and gives a value or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::youtube_web {

inline constexpr std::string_view kTextMessageRenderer = "liveChatTextMessageRenderer";
inline constexpr std::string_view kPaidMessageRenderer = "liveChatPaidMessageRenderer";
inline constexpr std::string_view kPaidStickerRenderer = "liveChatPaidStickerRenderer";
inline constexpr std::string_view kMembershipItemRenderer = "liveChatMembershipItemRenderer";
inline constexpr std::string_view kGiftPurchaseRenderer = "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer";
inline constexpr std::string_view kGiftRedemptionRenderer = "liveChatSponsorshipsGiftRedemptionAnnouncementRenderer";
inline constexpr std::string_view kJewelGiftViewModel = "giftMessageViewModel";
// YouTube's own custom emojis (not the streamed channel's).
inline constexpr std::string_view kGlobalEmojiChannel = "UCkszU2WH9gy1mb0dV-11UJg";

struct RendererRef {
    std::string name;
    const Json* renderer = nullptr;  // points into the item
};

struct ItemIdentity {
    std::string id;
    runtime::Instant occurred_at{};
};

// An object whose one member is a paid kind holding an object.
std::optional<RendererRef> paid_item_renderer(const Json& item);
// Not pending or optimistic; `id` a bounded text of at most 256 bytes without
// white space; `timestampUsec` 1..18 digits, at least 1.
std::optional<ItemIdentity> item_identity(const Json& renderer);
// "1700000000000000" -> 2023-11-14T22:13:20Z; anything else (0, a sign, 19
// digits, a number value) gives nothing.
std::optional<runtime::Instant> parse_timestamp_usec(const Json* value);

// Super chat, super sticker, new member and gift purchase.
std::optional<runtime::MoneyEvent> build_money_event(const Json& item);
// A membership item with a "Member for N months" header.
std::optional<runtime::MoneyEvent> milestone_event(const Json& item);
// A gifted membership that a viewer received: external id "<id>:gift-received".
std::optional<runtime::MoneyEvent> gift_redemption(const Json& item);

// The gift count 1..1000 of "Gifted N <channel> memberships" or "Sent N
// <channel> gift memberships" ("membership" for one).
std::optional<std::int64_t> gift_purchase(const Json& renderer);
// "Welcome to <level>!" of a membership item without message.
std::optional<std::string> new_member_level(const Json& renderer);
// "Member for N month(s)|year(s)" -> months (years x 12), N 1..9999.
std::optional<std::int64_t> milestone_months(const Json& renderer);
bool has_message_or_milestone(const Json& renderer);

// "youtube_web_identity_missing", "youtube_web_gift_quantity_unknown",
// "youtube_web_membership_nonpurchase_or_unknown", "youtube_web_money_ambiguous".
std::optional<std::string> unconvertible_reason(const Json& item);
// Whether the item must carry value (a milestone or a membership with a
// message need not).
bool paid_renderer_kind(std::string_view name, const Json& renderer);

// The renderer kept in a stored event's raw copy, for the four kinds that
// build_money_event reads.
std::optional<RendererRef> renderer_kind(const Json& raw);

// A stored "youtube" membership whose kept renderer is a milestone: the
// engine and the alerts name such an event "membership_milestone".
bool is_membership_renderer(const runtime::MoneyEvent& event);
// Marked recovered and still reading as a web event: a paid renderer in its
// copy, or a restricted-chat message the Data API mapping gives back with
// the same external id.
bool is_recovered_event(const runtime::MoneyEvent& event);

}  // namespace korvanel::connectors::youtube_web
