// The alert item of one money event.
#include "alert_rendering/rendering.h"
#include <limits>

#include "chat/payload_stickers.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/jewels.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"

namespace korvanel::alerts::rendering {

namespace {

struct Method {
    std::string_view platform;
    std::string_view label;
};
constexpr Method kMethods[] = {
    {"youtube", "YouTube"}, {"gank", "GankNow"}, {"zypage", "ZyPage"}, {"streamlabs", "Streamlabs"}, {"wescan", "Wescan"},
};

// The match is exact and case-sensitive, so it relies on the canonical name that
// build_render_context passes in; a platform outside the table gets the general label.
std::string method_label(std::string_view platform) {
    for (const auto& m : kMethods) {
        if (m.platform == platform) return std::string(m.label);
    }
    return "Donate";
}

// The months of a YouTube membership milestone, read from the renderer that
// the web chat reader kept in the event.
std::optional<std::uint32_t> milestone_months_of(const runtime::MoneyEvent& event) {
    if (!connectors::youtube_web::is_membership_renderer(event)) return std::nullopt;
    const auto kind = connectors::youtube_web::renderer_kind(event.raw);
    // The kind may be found without a renderer, so the pointer is tested before it is dereferenced
    // below.
    if (!kind || kind->renderer == nullptr) return std::nullopt;
    const auto months = connectors::youtube_web::milestone_months(*kind->renderer);
    // The range check comes before the narrowing cast: 4294967296 would otherwise wrap to 0
    // months. Zero and negative counts also give no milestone.
    if (!months || *months <= 0 || *months > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*months);
}

// A gift's picture is tried first, whatever the event's type. Only a super sticker goes on to the
// payload's own image, and then to the lookup of known stickers.
std::optional<std::string> sticker_url_of(const runtime::MoneyEvent& event) {
    if (auto gift = connectors::youtube_web::jewels::gift_event(event)) return gift;
    if (event.type != runtime::MoneyEventType::super_sticker) return std::nullopt;
    if (auto found = chat::sticker_image_from_payload(event.raw)) return found;
    return chat::known_sticker_image_url(event.raw);
}

}  // namespace

std::optional<AlertQueueItem> build_render_context(const runtime::MoneyEvent& event,
                                                   const std::optional<std::string>& fallback_amount_vnd,
                                                   std::uint64_t sequence, bool preview) {
    auto platform = runtime::connectors::canonical_source_name(event.source);
    if (!platform) return std::nullopt;

    std::string amount;
    std::string currency = "VND";
    // The event's own money wins even when its amount is empty; the fallback is not tried then,
    // and the amount fields stay unset. The fallback is in VND, so the currency keeps its initial
    // value.
    if (event.original_money) {
        amount = event.original_money->amount;
        currency = text::to_upper_full(event.original_money->currency);
    } else if (fallback_amount_vnd) {
        amount = *fallback_amount_vnd;
    }

    AlertQueueItem item;
    // A fresh id on each call: building the same event twice gives two distinct items.
    item.id = new_uuid_v4();
    item.sequence = sequence;
    item.platform = *platform;
    item.kind = std::string(runtime::events::event_kind_name(event));
    item.donor_name = event.donor.name.value_or("Một người xem");
    if (!amount.empty()) {
        item.donation_amount = amount_display_text(amount, currency);
        item.donation_amount_words = currency_name_words(amount, currency);
    }
    item.donate_method = method_label(item.platform);
    item.donation_message = event.message.value_or("");
    item.membership_level = event.membership_level.value_or("membership");
    // Any quantity below 2 becomes 1 (0 gives 1, 5 stays 5), so the unsigned cast on the next line
    // cannot meet a negative number.
    item.membership_quantity = event.quantity >= 2 ? event.quantity : 1;
    item.membership_quantity_words = number_to_vietnamese_words(static_cast<std::uint64_t>(item.membership_quantity));
    item.membership_months = milestone_months_of(event);
    if (item.membership_months) item.membership_months_words = number_to_vietnamese_words(*item.membership_months);
    item.sticker_url = sticker_url_of(event);
    item.preview = preview;
    item.duration_ms = 8000;
    item.starts_at = time::format_rfc3339_millis(time::now_utc());
    // Copied instead of reading the clock again, so the two times are equal to the millisecond.
    item.created_at = item.starts_at;
    return item;
}

}  // namespace korvanel::alerts::rendering
