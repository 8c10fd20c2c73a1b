/*
 * Turns one YouTube web chat item into a money event, names the reason when a paid item cannot
 * become one, and reads stored events back. An item goes through paid_item_renderer, which finds
 * the renderer it holds, then item_identity, then the wording or price rules of its kind; a failed
 * check gives nothing instead of a partial event. Stored events go the other way: renderer_kind
 * finds the kept renderer in the raw copy and milestone_months runs on it again. A change to the
 * milestone wording therefore also changes how events already stored are classified.
 */
#include "connectors/youtube_web/items.h"

#include <algorithm>
#include <array>
#include <limits>

#include "connectors/youtube_stream.h"
#include "connectors/youtube_web/money.h"
#include "connectors/youtube_web/raw_copy.h"
#include "connectors/youtube_web/text.h"
#include "core/text.h"

namespace korvanel::connectors::youtube_web {

namespace {

using runtime::MoneyEvent;
using runtime::MoneyEventType;

// The kinds paid_item_renderer accepts. An item of a kind left out here gets no event, no raw copy
// and no reason code.
constexpr std::array<std::string_view, 5> kPaidKinds = {kPaidMessageRenderer, kPaidStickerRenderer,
                                                        kMembershipItemRenderer, kGiftPurchaseRenderer,
                                                        kGiftRedemptionRenderer};
// The paid kinds without the gift redemption: a redemption event keeps a raw copy too, but
// renderer_kind gives nothing for it.
constexpr std::array<std::string_view, 4> kStoredKinds = {kPaidMessageRenderer, kPaidStickerRenderer,
                                                          kMembershipItemRenderer, kGiftPurchaseRenderer};
constexpr std::string_view kRestrictedApiTransport = "youtube_web_restricted_api";

bool items_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_pending(const Json& renderer) {
    return is_true(member(&renderer, "isPending")) || is_true(member(&renderer, "isOptimistic"));
}

// The flattened text when it is not blank and fits `max_bytes`, untrimmed.
std::optional<std::string> non_blank_text(const Json* value, std::size_t max_bytes = kMaxTextValueBytes) {
    auto text = message_text(value);
    if (!text || is_blank(*text) || text->size() > max_bytes) return std::nullopt;
    return text;
}

// The channel id is read from the renderer, but name and photo from `author_holder`: a gift
// purchase carries those two in its nested header, while for the other kinds both arguments are
// the same object. Each field may stay empty without refusing the event.
runtime::Donor read_donor(const Json& renderer, const Json& author_holder) {
    runtime::Donor donor;
    donor.id = bounded_text(member(&renderer, "authorExternalChannelId"), 128);
    donor.name = non_blank_text(member(&author_holder, "authorName"), 512);
    if (auto photo = best_thumbnail(member(&author_holder, "authorPhoto"))) donor.avatar = photo->url;
    return donor;
}

// Fills what the kinds share. The caller still has to set `type`, and a gift purchase replaces the
// donor and the quantity of 1.
MoneyEvent base_event(const Json& item, const Json& renderer, const ItemIdentity& identity) {
    MoneyEvent e;
    e.source = "youtube";
    e.external_id = identity.id;
    e.occurred_at = identity.occurred_at;
    e.donor = read_donor(renderer, renderer);
    e.quantity = 1;
    e.raw = raw_value(item);
    return e;
}

// 1..max decimal digits without sign, value at least 1, as microseconds that
// fit the engine's instants.
std::optional<runtime::Instant> micros_instant(std::string_view digits) {
    // The cap of 18 digits keeps the sum below from overflowing: the largest value,
    // 999999999999999999, is under the 64-bit maximum of about 9.22e18.
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), text::is_ascii_digit))
        return std::nullopt;
    std::int64_t usec = 0;
    for (char c : digits) usec = usec * 10 + (c - '0');
    // 9223372036854775, so that the value times 1000 still fits in 64 bits. A 17-digit or 18-digit
    // text passes the length check above, but unless it has leading zeros it stops here.
    constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
    if (usec < 1 || usec > kMaxMicros) return std::nullopt;
    return runtime::Instant(std::chrono::microseconds(usec));
}

}  // namespace

std::optional<runtime::Instant> parse_timestamp_usec(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return micros_instant(value->get_ref<const std::string&>());
}

std::optional<RendererRef> paid_item_renderer(const Json& item) {
    // With exactly one member, begin() is the only candidate. An item with two keys is refused, so
    // the result never depends on key order.
    if (!item.is_object() || item.size() != 1) return std::nullopt;
    const auto it = item.begin();
    if (std::find(kPaidKinds.begin(), kPaidKinds.end(), it.key()) == kPaidKinds.end() || !it->is_object())
        return std::nullopt;
    // The name is a copy, but the pointer is only good while `item` lives and is not changed.
    return RendererRef{it.key(), &*it};
}

std::optional<ItemIdentity> item_identity(const Json& renderer) {
    if (!renderer.is_object() || is_pending(renderer)) return std::nullopt;
    auto id = bounded_text(member(&renderer, "id"), 256);
    // The id becomes the event's external id, so one with white space is refused and not trimmed
    // into a different id.
    if (!id || has_white_space(*id)) return std::nullopt;
    auto at = parse_timestamp_usec(member(&renderer, "timestampUsec"));
    if (!at) return std::nullopt;
    return ItemIdentity{std::move(*id), *at};
}

std::optional<MoneyEvent> build_money_event(const Json& item) {
    const auto paid = paid_item_renderer(item);
    // Redemptions are left to gift_redemption, which gives them their own external id and type.
    if (!paid || paid->name == kGiftRedemptionRenderer) return std::nullopt;
    const Json& renderer = *paid->renderer;
    const auto identity = item_identity(renderer);
    if (!identity) return std::nullopt;
    const Json* holder = &renderer;
    if (paid->name == kGiftPurchaseRenderer) {
        holder = member(member(&renderer, "header"), "liveChatSponsorshipsHeaderRenderer");
        // Without the header there is neither a gift count nor a donor name, so the gift is
        // refused before an event is built.
        if (holder == nullptr || !holder->is_object()) return std::nullopt;
    }
    MoneyEvent e = base_event(item, renderer, *identity);
    e.donor = read_donor(renderer, *holder);
    // Only an empty text is dropped here; a message of spaces alone is kept as it is, unlike in
    // milestone_event.
    if (auto text = message_text(member(&renderer, "message")); text && !text->empty()) e.message = std::move(*text);

    if (paid->name == kMembershipItemRenderer) {
        e.type = MoneyEventType::membership;
        // This also separates joins from milestones: new_member_level refuses an item with a
        // message or a primary header text, so the item that milestone_event takes gives nothing
        // here.
        e.membership_level = new_member_level(renderer);
        if (!e.membership_level) return std::nullopt;
    } else if (paid->name == kPaidMessageRenderer || paid->name == kPaidStickerRenderer) {
        e.type = paid->name == kPaidMessageRenderer ? MoneyEventType::super_chat : MoneyEventType::super_sticker;
        // Stickers never carry a message, even if the renderer has a `message` text.
        if (e.type == MoneyEventType::super_sticker) e.message.reset();
        auto money = money::parse_amount(renderer);
        if (!money) return std::nullopt;
        e.original_money = runtime::OriginalMoney{std::move(money->amount), std::move(money->currency)};
    } else {
        // Only the gift purchase can reach this branch, since redemptions returned at the top. A
        // new paid kind would land here too unless it gets its own branch above.
        e.type = MoneyEventType::gift_membership;
        auto count = gift_purchase(renderer);
        if (!count) return std::nullopt;
        e.quantity = *count;
    }
    return e;
}

std::optional<MoneyEvent> milestone_event(const Json& item) {
    const auto paid = paid_item_renderer(item);
    if (!paid || paid->name != kMembershipItemRenderer) return std::nullopt;
    const Json& renderer = *paid->renderer;
    for (const char* flag : {"isDeleted", "isModerated", "autoModerated"}) {
        if (is_true(member(&renderer, flag))) return std::nullopt;
    }
    // Only tests that the header reads as a milestone; the number of months is not put in the
    // event, and readers get it again from the raw copy.
    if (!milestone_months(renderer)) return std::nullopt;
    const auto identity = item_identity(renderer);
    if (!identity) return std::nullopt;
    MoneyEvent e = base_event(item, renderer, *identity);
    e.type = MoneyEventType::membership;
    // The level is optional here, unlike for a new member: a missing, blank or overlong subtext
    // leaves it empty and the event still stands.
    e.membership_level = non_blank_text(member(&renderer, "headerSubtext"), 256);
    e.message = non_blank_text(member(&renderer, "message"));
    return e;
}

std::optional<MoneyEvent> gift_redemption(const Json& item) {
    const auto paid = paid_item_renderer(item);
    if (!paid || paid->name != kGiftRedemptionRenderer) return std::nullopt;
    const Json& renderer = *paid->renderer;
    if (is_true(member(&renderer, "isDeleted"))) return std::nullopt;
    const auto identity = item_identity(renderer);
    if (!identity) return std::nullopt;
    MoneyEvent e = base_event(item, renderer, *identity);
    // The suffix keeps this event apart from any other event that uses the bare item id: "abc"
    // becomes "abc:gift-received".
    e.external_id += ":gift-received";
    e.type = MoneyEventType::membership;
    return e;
}

// Example: "Gifted 5 Some Channel memberships" loses "Gifted ", splits at the next space into "5"
// and "Some Channel memberships", and the ending leaves "Some Channel" as the channel, so the
// result is 5. The channel is only checked, not returned.
std::optional<std::int64_t> gift_purchase(const Json& renderer) {
    const Json* header = member(member(&renderer, "header"), "liveChatSponsorshipsHeaderRenderer");
    const Json* primary = member(header, "primaryText");
    const Json* runs = member(primary, "runs");
    if (primary == nullptr || !primary->is_object() || runs == nullptr || !runs->is_array() || runs->size() > 32)
        return std::nullopt;
    // Each run must have a string `text`. A header with an emoji run is refused here, before
    // flattening could put something else in its place.
    for (const Json& run : *runs) {
        const Json* text = member(&run, "text");
        if (text == nullptr || !text->is_string()) return std::nullopt;
    }
    const auto flattened = message_text(primary);
    if (!flattened) return std::nullopt;
    std::string_view t = *flattened;
    bool gifted = false;
    if (items_starts_with(t, "Gifted ")) {
        gifted = true;
        t.remove_prefix(7);
    } else if (items_starts_with(t, "Sent ")) {
        t.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    const auto space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view digits = t.substr(0, space);
    // No leading zero, so "05" is refused, and at most four digits, so stoll cannot overflow or
    // throw.
    if (digits.empty() || digits.size() > 4 || digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), text::is_ascii_digit))
        return std::nullopt;
    const std::int64_t count = std::stoll(std::string(digits));
    if (count < 1 || count > 1000) return std::nullopt;
    std::string_view rest = t.substr(space + 1);
    if (ends_with(rest, "!")) rest.remove_suffix(1);
    std::string_view ending;
    if (gifted) {
        // The ending starts with a space, so something must stand before it: "Gifted 5
        // memberships" leaves "memberships", which does not match, and no channel is made up.
        ending = count == 1 ? " membership" : " memberships";
    } else if (ends_with(rest, " gift memberships")) {
        // After "Sent" the plural is accepted for any count, one included, while the singular
        // needs a count of exactly 1.
        ending = " gift memberships";
    } else if (count == 1) {
        ending = " gift membership";
    } else {
        return std::nullopt;
    }
    if (!ends_with(rest, ending)) return std::nullopt;
    const std::string_view channel = rest.substr(0, rest.size() - ending.size());
    if (is_blank(channel) || channel.size() > 256) return std::nullopt;
    return count;
}

std::optional<std::string> new_member_level(const Json& renderer) {
    // Either text refuses the item when it has content, and also when it is present but cannot be
    // read; only an absent, null or blank one lets the check go on.
    for (const char* key : {"message", "headerPrimaryText"}) {
        const Json* value = member(&renderer, key);
        if (value == nullptr || value->is_null()) continue;
        const auto text = message_text(value);
        if (!text || !is_blank(*text)) return std::nullopt;
    }
    const auto subtext = message_text(member(&renderer, "headerSubtext"));
    constexpr std::string_view prefix = "Welcome to ";
    if (!subtext || subtext->size() <= 10 || !items_starts_with(*subtext, prefix) || !ends_with(*subtext, "!"))
        return std::nullopt;
    // Cuts the prefix and the final "!": "Welcome to Gold!" has 16 bytes, so 16 - 11 - 1 = 4 bytes
    // from position 11 give "Gold".
    std::string level = subtext->substr(prefix.size(), subtext->size() - prefix.size() - 1);
    if (is_blank(level) || level.size() > 256 || text::has_control_character(level)) return std::nullopt;
    return level;
}

std::optional<std::int64_t> milestone_months(const Json& renderer) {
    const auto header = message_text(member(&renderer, "headerPrimaryText"));
    constexpr std::string_view prefix = "Member for ";
    if (!header || header->size() <= 10 || !items_starts_with(*header, prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(*header).substr(prefix.size());
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(0, space);
    // Leading zeros pass here, unlike in gift_purchase: "012" reads as 12, and only a value of
    // zero is refused below.
    if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), text::is_ascii_digit)) return std::nullopt;
    const std::int64_t n = std::stoll(std::string(digits));
    if (n == 0) return std::nullopt;
    // The unit must be all that is left, so "Member for 2 years" gives 24 but "Member for 2
    // years!" gives nothing. Singular and plural are not matched to the number.
    const std::string_view unit = rest.substr(space + 1);
    if (unit == "month" || unit == "months") return n;
    if (unit == "year" || unit == "years") return n * 12;
    return std::nullopt;
}

bool has_message_or_milestone(const Json& renderer) {
    const auto text = message_text(member(&renderer, "message"));
    return (text && !is_blank(*text)) || milestone_months(renderer).has_value();
}

// Nothing means either that the item is not of a paid kind or that there is nothing to report.
// Identity is tested first because every kind needs it; after that each kind reports only its own
// missing value.
std::optional<std::string> unconvertible_reason(const Json& item) {
    const auto paid = paid_item_renderer(item);
    if (!paid) return std::nullopt;
    const Json& renderer = *paid->renderer;
    if (!item_identity(renderer)) return "youtube_web_identity_missing";
    if (paid->name == kGiftPurchaseRenderer) {
        if (gift_purchase(renderer)) return std::nullopt;
        return "youtube_web_gift_quantity_unknown";
    }
    if (paid->name == kMembershipItemRenderer) {
        // A membership item with a message or a milestone is no failed purchase, so it gets no
        // code even though build_money_event gives nothing for it.
        if (new_member_level(renderer) || has_message_or_milestone(renderer)) return std::nullopt;
        return "youtube_web_membership_nonpurchase_or_unknown";
    }
    if (paid->name == kPaidMessageRenderer || paid->name == kPaidStickerRenderer) {
        if (money::parse_amount(renderer)) return std::nullopt;
        return "youtube_web_money_ambiguous";
    }
    return std::nullopt;
}

bool paid_renderer_kind(std::string_view name, const Json& renderer) {
    if (name == kGiftPurchaseRenderer || name == kPaidMessageRenderer || name == kPaidStickerRenderer) return true;
    if (name != kMembershipItemRenderer) return false;
    // A milestone or a message marks a membership item that need not carry value. What remains
    // counts as paid even if its level cannot be read.
    if (milestone_months(renderer)) return false;
    const auto text = message_text(member(&renderer, "message"));
    return !text || is_blank(*text);
}

// Reads the shape that raw_value writes. The result points into `raw`, so the event must outlive
// it.
std::optional<RendererRef> renderer_kind(const Json& raw) {
    const Json* web = member(&raw, "youtubeWeb");
    if (web == nullptr || !web->is_object()) return std::nullopt;
    const Json* type = member(web, "rendererType");
    const Json* renderer = member(web, "renderer");
    if (type == nullptr || !type->is_string() || renderer == nullptr || !renderer->is_object()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    if (std::find(kStoredKinds.begin(), kStoredKinds.end(), name) == kStoredKinds.end()) return std::nullopt;
    return RendererRef{name, renderer};
}

// New members and received gifts have the same event type; the first fail the milestone test, and
// the second fail in renderer_kind, which does not list their kind.
bool is_membership_renderer(const MoneyEvent& event) {
    if (event.source != "youtube" || event.type != MoneyEventType::membership) return false;
    const auto kind = renderer_kind(event.raw);
    return kind && kind->name == kMembershipItemRenderer && milestone_months(*kind->renderer).has_value();
}

bool is_recovered_event(const MoneyEvent& event) {
    if (event.source != "youtube") return false;
    const Json* web = member(&event.raw, "youtubeWeb");
    if (!is_true(member(web, "recovered"))) return false;
    // A kept web renderer is enough. The check below is for copies without one, which count only
    // with the restricted transport mark and a mapping that yields this event's own id.
    if (renderer_kind(event.raw)) return true;
    const Json* transport = member(web, "transport");
    if (transport == nullptr || *transport != Json(kRestrictedApiTransport)) return false;
    const auto mapped = youtube_stream::map_live_chat_message(event.raw);
    return mapped && mapped->external_id == event.external_id;
}

}  // namespace korvanel::connectors::youtube_web
