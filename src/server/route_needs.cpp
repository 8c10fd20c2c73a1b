// Whether the runtime has what a route's handler reads: one row per member,
// so that a new member is one row here and a word in the route table.
#include "chat_effects/feature.h"
#include "music_runtime/music_state.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "server/guards.h"
#include "server/state.h"
#include "support_runtime/register.h"
#include "throwing_sticker/feature.h"

namespace korvanel::server {

namespace {

// Whether the runtime's music feature has set that member of its state.
template <class Member>
bool music_has(const ServerState& s, Member runtime::music::MusicState::*member) {
    if (!s.runtime) return false;
    const auto music = runtime::music::music_of(*s.runtime);
    return music && (*music).*member != nullptr;
}

struct NeedCheck {
    Need need;
    bool (*met)(const ServerState& state);
};

// Every check but the first reads through the runtime: the route table
// names only the member, and the runtime comes with it.
constexpr NeedCheck kNeedChecks[] = {
    {Need::runtime, [](const ServerState& s) { return s.runtime != nullptr; }},
    {Need::store, [](const ServerState& s) { return s.runtime && s.runtime->store; }},
    {Need::connector_supervision,
     [](const ServerState& s) { return s.runtime && runtime::connectors::supervision_of(*s.runtime) != nullptr; }},
    {Need::youtube_oauth, [](const ServerState& s) { return s.runtime && s.runtime->youtube_oauth; }},
    {Need::youtube_web_account, [](const ServerState& s) { return s.runtime && s.runtime->youtube_web_account; }},
    {Need::youtube_web_session, [](const ServerState& s) { return s.runtime && s.runtime->youtube_web_session; }},
    {Need::throwing_sticker,
     [](const ServerState& s) { return s.runtime && throwing_sticker::throwing_sticker_of(*s.runtime); }},
    {Need::emote_wall, [](const ServerState& s) { return s.runtime && chat_effects::emote_wall_of(*s.runtime); }},
    {Need::music_engine, [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::engine); }},
    {Need::music_audio, [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::audio); }},
    {Need::music_denied_recordings,
     [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::denied_recordings); }},
    {Need::music_transport, [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::transport); }},
    {Need::music_settings_lock,
     [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::settings_lock); }},
    {Need::music_hotkey, [](const ServerState& s) { return music_has(s, &runtime::music::MusicState::hotkey); }},
    {Need::io, [](const ServerState& s) { return s.runtime && s.runtime->io != nullptr; }},
    {Need::support,
     [](const ServerState& s) { return s.runtime && runtime::support::support_state_of(*s.runtime); }},
    {Need::updater, [](const ServerState& s) { return s.updater != nullptr; }},
    {Need::shutdown, [](const ServerState& s) { return s.shutdown.has_value(); }},
};

}  // namespace

std::optional<ApiError> check_route_need(const ServerState& state, Need need) {
    for (const NeedCheck& check : kNeedChecks) {
        if (has_need(need, check.need) && !check.met(state)) return feature_not_available();
    }
    return std::nullopt;
}

}  // namespace korvanel::server
