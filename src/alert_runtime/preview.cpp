// Test alerts of the dashboard: a sample event for each accepted platform
// and kind, rendered and queued as a preview; nothing reaches the ledger.
#include <chrono>

#include "alert_rendering/rendering.h"
#include "alert_runtime/alert_runtime.h"
#include "alerts/settings.h"
#include "connectors/youtube_web/items.h"
#include "core/ids.h"
#include "core/time.h"
#include "runtime/app_runtime.h"

namespace korvanel::runtime::alerts {

namespace {

constexpr std::string_view kDonor = "Khoai Lang";
constexpr std::string_view kLevel = "H\xE1\xBA\xA1t D\xE1\xBA\xBB";  // "Hạt Dẻ"
constexpr std::string_view kMilestoneMessage = "\xC4\x90\xC3\xA3 \xC4\x91\xE1\xBB\x93ng h\xC3\xA0nh 9 th\xC3\xA1ng r\xE1\xBB\x93i! \xF0\x9F\x8E\x89";

struct Sample {
    std::string_view platform;
    std::string_view kind;
    MoneyEventType type;
    std::string_view amount;  // empty: no originalMoney
    std::string_view currency;
    std::string_view message;  // empty: none
    bool level = false;
    std::int64_t quantity = 1;
    bool sticker = false;
};

constexpr Sample kSamples[] = {
    {"youtube", "super_chat", MoneyEventType::super_chat, "50000", "VND",
     "Ch\xC3\xBA" "c korvanel th\xE1\xBA\xAD" "t vui!"},
    {"youtube", "super_sticker", MoneyEventType::super_sticker, "2", "USD", "", false, 1, true},
    {"youtube", "membership", MoneyEventType::membership, "", "", "", true},
    {"youtube", "gift_received", MoneyEventType::membership, "", "", "", true},
    {"youtube", "gift_membership", MoneyEventType::gift_membership, "", "", "", true, 5},
    {"gank", "donation", MoneyEventType::donation, "100000", "VND", "C\xE1\xBB\x91 l\xC3\xAAn nh\xC3\xA9!"},
    {"wescan", "donation", MoneyEventType::donation, "100000", "VND", "C\xE1\xBB\x91 l\xC3\xAAn nh\xC3\xA9!"},
    {"zypage", "donation", MoneyEventType::donation, "100000", "VND", "Test th\xC3\xB4ng b\xC3\xA1o ZyPage"},
    {"zypage", "donate_music", MoneyEventType::donate_music, "100000", "VND",
     "T\xE1\xBA\xB7ng streamer m\xE1\xBB\x99t b\xC3\xA0i h\xC3\xA1t"},
    {"streamlabs", "donation", MoneyEventType::donation, "12.50", "USD", "Test th\xC3\xB4ng b\xC3\xA1o Streamlabs"},
};

std::string preview_id() { return "preview:" + new_uuid_v4(); }

Json simple_text(std::string_view text) { return Json{{"simpleText", text}}; }

std::optional<MoneyEvent> milestone_sample() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Json renderer = Json::object();
    renderer["id"] = preview_id();
    renderer["timestampUsec"] = std::to_string(micros);
    renderer["authorName"] = simple_text(kDonor);
    renderer["headerPrimaryText"] = simple_text("Member for 9 months");
    renderer["headerSubtext"] = simple_text("Membership");
    renderer["message"] = simple_text(kMilestoneMessage);
    return korvanel::connectors::youtube_web::milestone_event(Json{{"liveChatMembershipItemRenderer", std::move(renderer)}});
}

MoneyEvent sample_event(const Sample& s) {
    MoneyEvent event;
    event.source = std::string(s.platform);
    event.external_id = preview_id();
    event.type = s.type;
    event.donor.name = std::string(kDonor);
    if (!s.amount.empty()) event.original_money = OriginalMoney{std::string(s.amount), std::string(s.currency)};
    if (!s.message.empty()) event.message = std::string(s.message);
    if (s.level) event.membership_level = std::string(kLevel);
    event.quantity = s.quantity;
    event.occurred_at = time::now_utc_precise();
    event.raw = s.sticker ? Json{{"superStickerMetadata", {{"stickerId", "emoji_heart_face"}}}} : Json(nullptr);
    return event;
}

}  // namespace

bool is_preview_platform(std::string_view platform) {
    for (const std::string_view p : ::korvanel::alerts::kSourceKeys) {
        if (platform == p) return true;
    }
    return false;
}

Result<::korvanel::alerts::AlertQueueItem> build_alert_preview(AppRuntime& rt, std::string_view platform,
                                                              std::string_view kind) {
    std::optional<MoneyEvent> event;
    if (platform == "youtube" && kind == "membership_milestone") {
        event = milestone_sample();
        if (!event) return Error("alert_preview_invalid", "alert_preview_invalid");
    } else {
        for (const auto& s : kSamples) {
            if (s.platform == platform && s.kind == kind) event = sample_event(s);
        }
        if (!event) return Error("alert_preview_kind_invalid", "alert_preview_kind_invalid");
    }
    AlertRuntime* ar = alert_runtime(rt);
    const std::uint64_t sequence = ar ? ar->sequence.fetch_add(1) + 1 : 1;
    auto item = ::korvanel::alerts::rendering::build_render_context(*event, std::nullopt, sequence, true);
    if (!item) return Error("alert_preview_invalid", "alert_preview_invalid");
    (void)enqueue_donation_alert(rt, *event, std::nullopt, true, std::string(kind), std::nullopt, std::nullopt);
    item->kind = std::string(kind);
    return std::move(*item);
}

}  // namespace korvanel::runtime::alerts
