// The alert queue: repeats dropped, a visible entry per alert, the job
// handed to the dispatcher through one bounded channel without waiting.
#include <algorithm>

#include <boost/asio/post.hpp>

#include "alert_rendering/rendering.h"
#include "alert_runtime/alert_runtime.h"
#include "alert_runtime/music.h"
#include "core/async/io_runtime.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"
#include "runtime/realtime.h"
#include "store/feature_settings.h"
#include "store/store.h"

namespace korvanel::runtime::alerts {

namespace {

constexpr std::string_view kQueueTarget = "runtime::alert_runtime";
constexpr std::string_view kAnonymousDonor = "M\xE1\xBB\x99t ng\xC6\xB0\xE1\xBB\x9Di xem";  // "Một người xem"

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

// Overlay pages never show the queue and the dashboard reads it for itself
// when it opens, so with no session that takes the queue's envelopes (the
// usual case on stream: only the overlays are connected) its snapshot is
// neither built nor sent.
bool queue_watched(const AppRuntime& rt) { return realtime_type_watched(rt, "alerts.queue_updated"); }

// Each publication carries the whole queue. Several threads change it at
// once (the request pool's donations, the dispatcher, completion timers):
// building a snapshot apiece made a burst of donations quadratic once the
// queue grew, and let an older snapshot go out after a newer one. Changes
// that land while a publication is being built share the next one, taken
// after them. Each snapshot is numbered as it is taken, so one a donation's
// request holds back until its answer is dropped once a later one went out.
//
// The caller has made itself the publisher (`active`).
void run_queue_publications(AppRuntime& rt, QueuePublication& pub) {
    for (;;) {
        std::uint64_t covered = 0;
        {
            std::lock_guard lock(pub.mutex);
            covered = pub.requested;
        }
        const std::uint64_t sequence = next_alert_queue_sequence(rt);
        if (queue_watched(rt)) publish_alert_queue(rt, to_json(queue_snapshot(rt)), sequence);
        std::lock_guard lock(pub.mutex);
        pub.published = covered;
        if (pub.requested == covered) {
            pub.active = false;
            return;
        }
    }
}

bool on_io_worker(AppRuntime& rt) {
    return rt.io != nullptr && rt.io->io().get_executor().running_in_this_thread();
}

// A suppressed alert ("notifications_disabled" is the default) goes from
// waiting to preparing to gone within one stretch of the dispatcher's work,
// and under a burst of donations the dispatcher takes job after job: a
// publication of each change woke every page's session twice more per
// donation for states no page could show. On an io worker the changes are
// counted and one job posted behind them publishes the queue as they left
// it; anywhere else (the request pool holds its envelopes until its answer
// anyway) the change is published at once. Every change is in a
// publication either way, and the last one is the queue as it is.
void publish_queue(AppRuntime& rt) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) {
        if (queue_watched(rt)) publish_alert_queue(rt, to_json(queue_snapshot(rt)));
        return;
    }
    QueuePublication& pub = ar->queue_publication;
    const std::weak_ptr<AppRuntime> weak = rt.weak_from_this();
    if (on_io_worker(rt) && !weak.expired()) {
        {
            std::lock_guard lock(pub.mutex);
            ++pub.requested;
            if (pub.active || pub.posted) return;  // that publisher or that job takes this change too
            pub.posted = true;
        }
        boost::asio::post(rt.io->executor(), [weak] {
            const std::shared_ptr<AppRuntime> held = weak.lock();
            AlertRuntime* runtime = held ? alert_runtime(*held) : nullptr;
            if (runtime == nullptr) return;
            QueuePublication& p = runtime->queue_publication;
            {
                std::lock_guard lock(p.mutex);
                p.posted = false;
                if (p.active || p.published == p.requested) return;
                p.active = true;
            }
            run_queue_publications(*held, p);
        });
        return;
    }
    {
        std::lock_guard lock(pub.mutex);
        ++pub.requested;
        if (pub.active) return;
        pub.active = true;
    }
    run_queue_publications(rt, pub);
}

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
    auto expired = [now](std::int64_t seen) { return (now > seen ? now - seen : 0) >= kDedupWindowMs; };
    // Arrivals come in time order, so the expired ones are at the front; a
    // wall clock set back can only keep keys longer, never drop one early.
    while (!window.arrivals.empty() && expired(window.arrivals.front().first)) {
        auto& [seen, old_key] = window.arrivals.front();
        auto found = window.last_seen.find(old_key);
        if (found != window.last_seen.end() && found->second == seen) window.last_seen.erase(found);
        window.arrivals.pop_front();
    }
    const std::string key = event.source + ":" + kind + ":" + event.external_id;
    auto found = window.last_seen.find(key);
    // A key seen again after the clock moved back may still be listed
    // though older than the window: it counts as expired, as a full sweep
    // would have found it.
    const bool repeat = found != window.last_seen.end() && !expired(found->second);
    window.last_seen.insert_or_assign(key, now);
    window.arrivals.emplace_back(now, key);
    if (!repeat) return false;
    // Recorded under the window's lock: the order is always window, then log.
    record_alert_decision(rt, platform, kind, "suppressed", std::string("duplicate"), false);
    return true;
}

}  // namespace

std::string alert_time_text(std::int64_t unix_ms) { return time::format_rfc3339_millis(time::from_unix_millis(unix_ms)); }

OrderedJson to_ordered_json(const AlertQueueView& view) { return view_json<OrderedJson>(view); }
OrderedJson to_ordered_json(const AlertQueueSnapshot& snapshot) { return snapshot_json<OrderedJson>(snapshot); }
Json to_json(const AlertQueueSnapshot& snapshot) { return snapshot_json<Json>(snapshot); }

Result<std::shared_ptr<const donation_music::MusicSettings>> load_music_settings(AppRuntime& rt) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) {
        KV_TRY(auto settings, store::features::load_music_settings(*rt.store, rt.session_id));
        return std::make_shared<const donation_music::MusicSettings>(std::move(settings));
    }
    return ar->music_settings_read.read(
        rt.session_id, [&] { return store::features::music_settings_text(*rt.store, rt.session_id); },
        [](const std::optional<std::string>& text) { return store::features::music_settings_from_text(text); });
}

Result<std::shared_ptr<const ::korvanel::alerts::AlertSettings>> load_alert_settings(AppRuntime& rt) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) {
        KV_TRY(auto settings, store::features::load_alert_settings(*rt.store, rt.session_id));
        return std::make_shared<const ::korvanel::alerts::AlertSettings>(std::move(settings));
    }
    return ar->alert_settings_read.read(
        rt.session_id, [&] { return store::features::alert_settings_text(*rt.store, rt.session_id); },
        [](const std::optional<std::string>& text) { return store::features::alert_settings_from_text(text); });
}

std::shared_ptr<const ::korvanel::alerts::AlertSettings> current_alert_settings(AppRuntime& rt) {
    AlertRuntime* ar = alert_runtime(rt);
    return ar == nullptr ? nullptr : ar->alert_settings_read.kept(rt.session_id);
}

Result<bool> music_enabled(AppRuntime& rt) {
    KV_TRY(const auto settings, load_music_settings(rt));
    return settings->enabled;
}

std::optional<MusicPlan> plan_music_for_alert(AppRuntime& rt, const MoneyEvent& event,
                                              const std::optional<EventValuation>& valuation,
                                              const std::optional<std::string>& preview_owner) {
    if (!connectors::canonical_source_name(event.source)) return std::nullopt;
    // The request is looked for before the settings are read: without one
    // there is no plan whatever they say, and most donations carry none.
    const auto outcome = donation_music::parsing::parse_music_request(event.message.value_or(""));
    if (!outcome) return std::nullopt;
    const auto* target = std::get_if<donation_music::parsing::MusicRequestTarget>(&*outcome);
    if (target == nullptr || !valuation) return std::nullopt;
    auto settings = load_music_settings(rt);
    if (!settings.ok()) return std::nullopt;
    MusicPlan plan;
    plan.settings = **settings;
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
    record_music_request(rt, id, original, valuation, preview, plan);

    MoneyEvent event = original;
    if (kind_override != std::optional<std::string>("membership_milestone") && platform && event.message &&
        donation_music::parsing::is_music_command(*event.message)) {
        auto enabled = music_enabled(rt);
        if (enabled.ok() && *enabled) event.message.reset();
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
    view.queued_at = alert_time_text(ar->clock->unix_ms());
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
        log::warn(kQueueTarget, "donation alert queue full", {{"error", refusal}});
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
            log::warn(kQueueTarget, "presentation queue full", {{"error", refusal}});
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
    (*spin)["createdAt"] = alert_time_text(ar->clock->unix_ms());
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
                if (status != "waiting" && !it->started_at) it->started_at = alert_time_text(ar->clock->unix_ms());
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
