/*
 * Ties overlay pages to the realtime traffic and the starting state they need. A page path becomes
 * an OverlayKind, and that kind drives two lookups: which envelope types concern the page, and
 * which members go into its state document. Filtering has two stages that share
 * type_matches_overlay: a coarse bit mask of topics worked out without an envelope, then an exact
 * check of an envelope's type and, for some alerts, the platform in its payload. The mask must
 * admit whatever the exact check could accept. State documents come from tables that lead from
 * kind to member names and from names to loaders.
 */
#include "server/overlay_realtime.h"

#include <array>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "core/time.h"
#include "alert_runtime/media_index.h"
#include "runtime/app_runtime.h"
#include "overlay_runtime/overlay_features.h"
#include "runtime/realtime_channel.h"
#include "engine_records/timer_state.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"
#include "store/audit_history.h"
#include "store/dashboard_snapshot.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"
#include "store/obs_layout_settings.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::server::overlay_realtime {

namespace {

using Member = OverlayKind::Member;

// Matched as a plain prefix, so "/overlay/timer/x" and "/overlay/timers" both resolve to the
// timer. The platform stays empty for these kinds.
struct PrefixKind {
    std::string_view prefix;
    Member member;
};

// The first hit wins. No prefix here begins another, so the order is free now; an entry that
// extends an existing one would have to stand before it, or the shorter one would take its paths.
constexpr PrefixKind kPrefixKinds[] = {
    {"/overlay/leaderboard", Member::leaderboard},
    {"/overlay/goals", Member::goals},
    {"/overlay/spinwheel", Member::spinwheel},
    {"/overlay/timer", Member::timer},
    {"/overlay/recent-events", Member::recent_events},
};

// Types that concern one kind, exactly as named.
struct KindTypes {
    Member member;
    std::string_view type;
};

// A type may stand under several members, as event.processed does for timer and recent_events. The
// obs rows hold just what no other member lists, since type_matches_overlay adds the other
// members' types for that page. Alerts have no rows because alerts_match decides them.
constexpr KindTypes kKindTypes[] = {
    {Member::leaderboard, "leaderboard.updated"},
    {Member::goals, "goals.updated"},
    {Member::spinwheel, "spinwheel.settings_updated"},
    {Member::spinwheel, "spinwheel.triggered"},
    {Member::timer, "timer.updated"},
    {Member::timer, "timer.appearance_updated"},
    {Member::timer, "event.processed"},
    {Member::timer, "event.ignored"},
    {Member::timer, "membership.updated"},
    {Member::timer, "events.v382_imported"},
    {Member::recent_events, "recent_events.settings_updated"},
    {Member::recent_events, "event.processed"},
    {Member::recent_events, "event.ignored"},
    {Member::recent_events, "membership.updated"},
    {Member::recent_events, "events.v382_imported"},
    {Member::obs, "obs.layout"},
    {Member::obs, "obs.preview"},
    {Member::obs, "music.settings_updated"},
};

bool text_member_equals(const nlohmann::json& object, std::string_view key, std::string_view value) {
    // Payloads of an unexpected shape give false instead of an exception: get_ref throws on a
    // value that is not a string, so is_string has to be tested first.
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Without an envelope: whether an envelope of the type may concern the
// platform, whatever its payload.
bool alerts_match(std::string_view platform, std::string_view type, const nlohmann::json* envelope) {
    // These two are not tied to a platform, so they match for whichever one is asked, even when
    // the envelope has no payload.
    if (type == "alerts.media_updated" || type == "alerts.settings_updated") return true;
    const bool per_platform = type == "alerts.triggered" || type == "alerts.tts_chunk" || type == "alerts.audio_ready";
    // There is no payload to read at the mask stage, so a per-platform type counts as a match for
    // whichever platform is asked. Answering false would leave its topic out of the session's
    // mask, and the exact check could not make up for that.
    if (envelope == nullptr) return per_platform;
    const auto payload = envelope->find("payload");
    if (payload == envelope->end()) return false;
    if (type == "alerts.triggered" || type == "alerts.tts_chunk") return text_member_equals(*payload, "platform", platform);
    // Here the platform sits one level deeper, in payload.event.platform, while the two types
    // above carry it in payload.platform.
    if (type == "alerts.audio_ready" && payload->is_object()) {
        const auto event = payload->find("event");
        return event != payload->end() && text_member_equals(*event, "platform", platform);
    }
    return false;
}

bool matches_member(Member member, std::string_view type) {
    // History types go by prefix, so a new events.history_ type reaches both members without a
    // table row. Types outside that prefix need an exact entry below.
    if ((member == Member::timer || member == Member::recent_events) && type.starts_with("events.history_")) return true;
    for (const auto& entry : kKindTypes) {
        if (entry.member == member && entry.type == type) return true;
    }
    return false;
}

// A member of a state document, with the loader that reads it. Loaders of
// features not in this build are absent; their members are left out.
using Loader = Result<nlohmann::json> (*)(runtime::AppRuntime& runtime);

// The stored state is read inside the connection callback and then passed, with the current UTC
// time, through timer_state_at. The document therefore gives the timer for the moment of the call,
// and two calls on the same stored state can differ.
Result<nlohmann::json> load_timer(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    KV_TRY(auto stored, rt.store->connection([&](store::Db& db) {
        return store::timer_transactions::load_timer_state(db, rt.session_id);
    }));
    return runtime::to_json(runtime::timer_state_at(stored, time::now_utc()));
}

Result<nlohmann::json> load_timer_appearance(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    KV_TRY(auto appearance, store::load_timer_appearance_locked(*rt.store, rt.session_id));
    return store::features::to_json(appearance);
}

Result<nlohmann::json> load_recent_events(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    return store::recent_events(*rt.store, rt.session_id);
}

Result<nlohmann::json> load_recent_events_settings(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    return store::features::load_recent_events_settings(*rt.store, rt.session_id);
}

Result<nlohmann::json> load_alerts(runtime::AppRuntime& rt) {
    KV_TRY(auto settings, store::features::load_alert_settings(*rt.store, rt.session_id));
    return alerts::to_json(settings);
}

Result<nlohmann::json> load_alert_media(runtime::AppRuntime& rt) {
    KV_TRY(auto library, runtime::alerts::sync_portable_media_index(rt));
    return alert_media::to_json(library);
}

// ---- The spin wheel, goal and leaderboard members --------------------------

Result<nlohmann::json> load_leaderboard(runtime::AppRuntime& rt) {
    KV_TRY(auto board, runtime::overlay_features::current_leaderboard(rt));
    return leaderboard::to_json(board);
}

Result<nlohmann::json> load_goals(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    KV_TRY(auto progress, store::features::load_goal_state(*rt.store, rt.session_id));
    return goals::to_json(progress);
}

Result<nlohmann::json> load_spinwheel(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    return store::load_spinwheel_settings_locked(*rt.store, rt.session_id);
}

// ---- OBS layout ----------------------------------------------------------------

Result<nlohmann::json> load_obs_layout(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    KV_TRY(auto layout, store::features::load_obs_layout(*rt.store));
    return obs_layout::to_json(layout);
}

// ---- Donation music ------------------------------------------------------------

Result<nlohmann::json> load_music(runtime::AppRuntime& rt) {
    if (!rt.store) return Error("store_missing", "the runtime has no store");
    KV_TRY(auto settings, store::features::load_music_settings(*rt.store, rt.session_id));
    return donation_music::to_json(settings);
}

struct MemberLoader {
    // Serves both as the key that kKindMembers refers to and as the member's name in the state
    // document, so a rename has to be made in both tables and changes what pages receive.
    std::string_view name;
    Loader loader;
};

constexpr MemberLoader kMemberLoaders[] = {
    {"leaderboard", &load_leaderboard}, {"goals", &load_goals}, {"spinwheel", &load_spinwheel},
    {"alerts", &load_alerts},   {"alertMedia", &load_alert_media},     {"timer", &load_timer},
    {"timerAppearance", &load_timer_appearance}, {"recentEvents", &load_recent_events},
    {"recentEventsSettings", &load_recent_events_settings},
    {"obsLayout", &load_obs_layout},     {"music", &load_music},
};

struct KindMembers {
    Member member;
    // Sized for the longest list, the eleven names of obs. Shorter lists leave the remaining slots
    // as empty views, which overlay_state reads as the end, so an empty name must not stand
    // between two others.
    std::array<std::string_view, 11> names;
};

// Names are loaded in the order written here, so when several loaders would fail, the first one
// listed decides the error.
constexpr KindMembers kKindMembers[] = {
    {Member::leaderboard, {"leaderboard"}},
    {Member::goals, {"goals"}},
    {Member::spinwheel, {"spinwheel"}},
    {Member::alerts, {"alerts", "alertMedia"}},
    {Member::timer, {"timer", "timerAppearance", "recentEvents"}},
    {Member::recent_events, {"recentEventsSettings", "recentEvents"}},
    {Member::obs,
     {"obsLayout", "timer", "timerAppearance", "recentEvents", "recentEventsSettings", "goals", "leaderboard",
      "spinwheel", "alerts", "alertMedia", "music"}},
};

}  // namespace

std::optional<OverlayKind> overlay_kind_for_path(std::string_view path) {
    // "/overlay/obs" has 12 characters and must match whole. The shortest prefix in the table,
    // "/overlay/goals", has 14, so returning early for other paths of this length loses no match.
    if (path.size() == 12) {
        if (path == "/overlay/obs") return OverlayKind{Member::obs, {}};
        return std::nullopt;
    }
    for (const auto& entry : kPrefixKinds) {
        if (path.starts_with(entry.prefix)) return OverlayKind{entry.member, {}};
    }
    constexpr std::string_view kAlerts = "/overlay/alerts/";
    if (path.starts_with(kAlerts)) {
        // The rest must equal a source key exactly, unlike the prefix kinds above: a known key
        // followed by "/" or a further segment is not that key.
        const auto rest = path.substr(kAlerts.size());
        for (const auto platform : alerts::kSourceKeys) {
            if (rest == platform) return OverlayKind{Member::alerts, std::string(platform)};
        }
    }
    return std::nullopt;
}

namespace {

// Decides for both stages. A null envelope asks whether the type could concern the kind at all; a
// real one gives the exact answer, which differs from the first just for the per-platform alert
// types.
bool type_matches_overlay(const OverlayKind& kind, std::string_view type, const nlohmann::json* envelope) {
    if (type == "ui.language" || type == "fonts.updated" || type == "state.snapshot") return true;
    if (kind.member == Member::alerts) return alerts_match(kind.platform, type, envelope);
    if (kind.member != Member::obs) return matches_member(kind.member, type);
    if (matches_member(Member::obs, type)) return true;
    // The OBS page shows the other overlays together, so it takes the union of their types. Alerts
    // are left out of this list because they need the envelope as well and follow below.
    for (const auto member : {Member::leaderboard, Member::goals, Member::spinwheel, Member::timer, Member::recent_events}) {
        if (matches_member(member, type)) return true;
    }
    // One matching platform is enough, as the OBS kind has no platform of its own. With a payload
    // to check, an alert for a platform outside kSourceKeys is still dropped.
    for (const auto platform : alerts::kSourceKeys) {
        if (alerts_match(platform, type, envelope)) return true;
    }
    return false;
}

}  // namespace

bool event_matches_overlay(const OverlayKind& kind, const nlohmann::json& envelope) {
    if (!envelope.is_object()) return false;
    const auto it = envelope.find("type");
    if (it == envelope.end() || !it->is_string()) return false;
    return type_matches_overlay(kind, it->get_ref<const std::string&>(), &envelope);
}

bool event_matches_overlay(const OverlayKind& kind, const runtime::RealtimeEnvelope& envelope) {
    // An empty envelope has to be turned away before type() and the dereference below.
    if (!envelope) return false;
    return type_matches_overlay(kind, envelope.type(), &*envelope);
}

std::uint64_t realtime_interest(const std::optional<OverlayKind>& kind) {
    // Without a kind there is nothing to filter by, so all 64 bits are set.
    if (!kind) return ~std::uint64_t{0};
    // Bit i stands for types[i] and bit types.size() for the shared topic, so the list must stay
    // under 64 entries for the shifts to be defined. With three types of which 0 and 2 match, the
    // mask starts at 8 and gains 1 and 4, giving 13.
    const auto types = runtime::realtime_topic_types();
    // Types without a topic of their own share the last one; the exact
    // filter above still decides each of them.
    std::uint64_t interest = std::uint64_t{1} << types.size();
    for (std::size_t topic = 0; topic < types.size(); ++topic) {
        if (type_matches_overlay(*kind, types[topic], nullptr)) interest |= std::uint64_t{1} << topic;
    }
    return interest;
}

// Walks from the kind to its names and from a name to its loader, storing the value under that
// name. A failing loader ends the whole call with its error, so a page does not receive a partly
// filled document.
Result<nlohmann::json> overlay_state(const OverlayKind& kind, runtime::AppRuntime& runtime) {
    nlohmann::json document = nlohmann::json::object();
    bool any_loader = false;
    for (const auto& entry : kKindMembers) {
        if (entry.member != kind.member) continue;
        for (const auto name : entry.names) {
            if (name.empty()) break;
            for (const auto& loader : kMemberLoaders) {
                if (loader.name != name || loader.loader == nullptr) continue;
                any_loader = true;
                KV_TRY(auto value, loader.loader(runtime));
                document[std::string(name)] = std::move(value);
            }
        }
    }
    // Tells a kind without a single loader apart from one whose document is merely short;
    // get_overlay_state looks for this code.
    if (!any_loader) return Error("feature_not_available", "the state of this overlay is not in this build");
    return document;
}

Awaitable<Reply> get_overlay_state(ServerState& state, Request& request) {
    auto view = request.query_value("view");
    if (!view.ok()) co_return query_refusal(view.error().message());
    // A missing view parameter and a path that names no overlay both end up without a kind and get
    // the same refusal.
    const auto kind = view->has_value() ? overlay_kind_for_path(**view) : std::nullopt;
    if (!kind) co_return bad_request("Unknown overlay");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto runtime = state.runtime;
    // The job takes its own copies of the runtime handle and the kind, so it does not depend on
    // the request while it runs on the blocking pool.
    auto job = [runtime, kind = *kind] { return overlay_state(kind, *runtime); };
    auto document = co_await run_blocking(std::move(job));
    if (!document.ok()) {
        if (document.error().code() == "feature_not_available") co_return feature_not_available();
        co_return internal_error(document.error());
    }
    co_return json_response(*document);
}

}  // namespace korvanel::server::overlay_realtime
