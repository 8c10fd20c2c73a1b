// The alert queue: repeats dropped, a visible entry per alert, the job
// handed to the dispatcher through one bounded channel without waiting.
#include <algorithm>

#include "alerts/rendering/rendering.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/time.h"
#include "runtime/alerts/alert_runtime.h"
#include "runtime/alerts/music.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"
#include "runtime/realtime.h"
#include "store/feature_settings.h"

namespace korvanel::runtime::alerts {

namespace {

constexpr std::string_view kTarget = "runtime::alert_runtime";
constexpr std::string_view kAnonymousDonor = "M\xE1\xBB\x99t ng\xC6\xB0\xE1\xBB\x9Di xem";  // "Một người xem"

std::string utc_text(std::int64_t unix_ms) { return time::format_rfc3339_millis(time::from_unix_millis(unix_ms)); }

template <class J>
J view_json(const AlertQueueView& v) {
    J out = J::object();
    out["id"] = v.id;
    out["platform"] = v.platform;
    out["kind"] = v.kind;
    out["donorName"] = v.donor_name;
    out["donationAmount"] = v.donation_amount;
    out["preview"] = v.preview;
    out["status"] = v.status;
    out["queuedAt"] = v.queued_at;
    if (v.started_at) out["startedAt"] = *v.started_at;
    return out;
}

template <class J>
J snapshot_json(const AlertQueueSnapshot& s) {
    J items = J::array();
    for (const auto& v : s.items) items.push_back(view_json<J>(v));
    J out = J::object();
    out["items"] = std::move(items);
    out["total"] = s.total;
    out["capacity"] = s.capacity;
    return out;
}

void publish_queue(AppRuntime& rt) { publish_alert_queue(rt, to_json(queue_snapshot(rt))); }

std::string kind_of(const MoneyEvent& event, const std::optional<std::string>& kind_override) {
    return kind_override ? *kind_override : std::string(events::event_kind_name(event));
}

// True when the key was seen within the window (its time is renewed either
// way). A poisoned window skips the check.
bool is_repeat(AppRuntime& rt, AlertRuntime& ar, const MoneyEvent& event, const std::string& kind,
               const std::optional<std::string>& platform) {
    auto guard = ar.dedup.lock();
    if (!guard.ok()) return false;
    const std::int64_t now = ar.clock->unix_ms();
    auto& window = **guard;
    std::erase_if(window, [now](const auto& entry) {
        const std::int64_t age = now > entry.second ? now - entry.second : 0;
        return age >= kDedupWindowMs;
    });
    const std::string key = event.source + ":" + kind + ":" + event.external_id;
    const auto [it, inserted] = window.insert_or_assign(key, now);
    if (inserted) return false;
    // Recorded under the window's lock: the order is always window, then log.
    record_alert_decision(rt, platform, kind, "suppressed", std::string("duplicate"), false);
    return true;
}

}  // namespace

OrderedJson to_ordered_json(const AlertQueueView& view) { return view_json<OrderedJson>(view); }
OrderedJson to_ordered_json(const AlertQueueSnapshot& snapshot) { return snapshot_json<OrderedJson>(snapshot); }
Json to_json(const AlertQueueSnapshot& snapshot) { return snapshot_json<Json>(snapshot); }

Result<bool> music_enabled(AppRuntime& rt) {
    KV_TRY(const auto settings, store::features::load_music_settings(*rt.store, rt.session_id));
    return settings.enabled;
}

std::optional<MusicPlan> plan_music_for_alert(AppRuntime& rt, const MoneyEvent& event,
                                              const std::optional<EventValuation>& valuation,
                                              const std::optional<std::string>& preview_owner) {
    if (!connectors::canonical_source_name(event.source)) return std::nullopt;
    auto settings = store::features::load_music_settings(*rt.store, rt.session_id);
    if (!settings.ok()) return std::nullopt;
    const auto outcome = donation_music::parsing::parse_music_request(event.message.value_or(""));
    if (!outcome) return std::nullopt;
    const auto* target = std::get_if<donation_music::parsing::MusicRequestTarget>(&*outcome);
    if (target == nullptr || !valuation) return std::nullopt;
    MusicPlan plan;
    plan.settings = std::move(*settings);
    // A preview plays on its own page even while music is switched off.
    if (preview_owner) plan.settings.enabled = true;
    // A failed tier choice counts as no tier: the donation plays no music.
    auto tier = donation_music::match_tiers(plan.settings, valuation->amount_vnd);
    if (!tier.ok() || !*tier) return std::nullopt;
    plan.request = *target;
    plan.tier = std::move(**tier);
    plan.preview_owner = preview_owner;
    return plan;
}

bool enqueue_donation_alert(AppRuntime& rt, const MoneyEvent& original, const std::optional<EventValuation>& valuation,
                            bool preview, const std::optional<std::string>& kind_override, std::optional<Json> spin,
                            const std::optional<std::string>& preview_owner) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) return false;
    const std::optional<std::string> platform = connectors::canonical_source_name(original.source);
    const std::string kind = kind_of(original, kind_override);
    if (!preview && is_repeat(rt, *ar, original, kind, platform)) return false;

    auto plan = plan_music_for_alert(rt, original, valuation, preview_owner);
    const std::string id = new_uuid_v4();

    MoneyEvent event = original;
    if (kind_override != std::optional<std::string>("membership_milestone") && platform && event.message) {
        auto enabled = music_enabled(rt);
        if (enabled.ok() && *enabled && donation_music::parsing::is_music_command(*event.message)) {
            event.message.reset();
        }
    }

    std::optional<std::string> fallback;
    if (valuation) fallback = valuation->amount_vnd;
    auto context = platform ? ::korvanel::alerts::rendering::build_render_context(event, fallback, 0, preview)
                            : std::nullopt;
    AlertQueueView view;
    view.id = id;
    view.platform = platform.value_or("unknown");
    view.kind = kind;
    if (context) {
        view.donor_name = context->donor_name;
        view.donation_amount = context->donation_amount;
    } else {
        view.donor_name = event.donor.name.value_or(std::string(kAnonymousDonor));
    }
    view.preview = preview;
    view.queued_at = utc_text(ar->clock->unix_ms());
    {
        auto guard = ar->queue.lock();
        if (guard.ok()) (*guard)->push_back(view);
    }
    publish_queue(rt);
    record_alert_decision(rt, platform, kind, "queued", std::nullopt, preview);

    AlertJob job{id, std::move(event), valuation, kind_override, std::move(plan), preview};
    const async::TrySend sent = ar->jobs.try_send(PresentationItem{std::move(job), std::move(spin)});
    if (!sent) {
        const std::string refusal = sent.refusal_text();
        remove_queue_item(rt, id);
        log::warn(kTarget, "donation alert queue full", {{"error", refusal}});
        record_alert_decision(rt, platform, kind, "queue_failed", std::string("queue_full_or_closed"), preview);
        publish_alerts_queue_overflow(rt, Json{{"error", refusal}});
        return false;
    }
    return true;
}

Status enqueue_presentation(AppRuntime& rt, const MoneyEvent* event, const EventValuation* valuation,
                            std::optional<Json> spin) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) return ok_status();
    KV_TRY(const bool music, music_enabled(rt));
    const std::optional<EventValuation> valued = valuation ? std::optional<EventValuation>(*valuation) : std::nullopt;
    auto through_channel = [&](std::optional<Json> s) {
        if (event) {
            (void)enqueue_donation_alert(rt, *event, valued, false, std::nullopt, std::move(s), std::nullopt);
            return;
        }
        if (!s) return;
        const async::TrySend sent = ar->jobs.try_send(PresentationItem{std::nullopt, std::move(s)});
        if (!sent) {
            const std::string refusal = sent.refusal_text();
            log::warn(kTarget, "presentation queue full", {{"error", refusal}});
            publish_alerts_queue_overflow(rt, Json{{"error", refusal}});
        }
    };
    if (music) {
        through_channel(std::move(spin));
        return ok_status();
    }
    if (!spin) {
        if (event) (void)enqueue_donation_alert(rt, *event, valued, false, std::nullopt, std::nullopt, std::nullopt);
        return ok_status();
    }
    KV_TRY(auto wheel, store::load_spinwheel_settings_locked(*rt.store, rt.session_id));
    const auto sync = wheel.find("syncWithNotifications");
    if (sync != wheel.end() && sync->is_boolean() && sync->get<bool>()) {
        through_channel(std::move(spin));
        return ok_status();
    }
    (*spin)["createdAt"] = utc_text(ar->clock->unix_ms());
    publish_spin(rt, *spin);
    if (event) (void)enqueue_donation_alert(rt, *event, valued, false, std::nullopt, std::nullopt, std::nullopt);
    return ok_status();
}

AlertQueueSnapshot queue_snapshot(AppRuntime& rt) {
    AlertQueueSnapshot snapshot;
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) return snapshot;
    auto guard = ar->queue.lock();
    if (!guard.ok()) return snapshot;
    snapshot.items = **guard;
    snapshot.total = snapshot.items.size();
    return snapshot;
}

void set_queue_item_state(AppRuntime& rt, std::string_view id, std::string_view status) {
    if (AlertRuntime* ar = alert_runtime(rt)) {
        auto guard = ar->queue.lock();
        if (guard.ok()) {
            auto& items = **guard;
            auto it = std::find_if(items.begin(), items.end(), [&](const AlertQueueView& v) { return v.id == id; });
            if (it != items.end()) {
                it->status = std::string(status);
                if (status != "waiting" && !it->started_at) it->started_at = utc_text(ar->clock->unix_ms());
            }
        }
    }
    publish_queue(rt);
}

void remove_queue_item(AppRuntime& rt, std::string_view id) {
    if (AlertRuntime* ar = alert_runtime(rt)) {
        auto guard = ar->queue.lock();
        if (guard.ok()) std::erase_if(**guard, [&](const AlertQueueView& v) { return v.id == id; });
    }
    publish_queue(rt);
}

}  // namespace korvanel::runtime::alerts
