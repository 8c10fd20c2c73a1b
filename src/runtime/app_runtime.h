// The engine's front door: the one runtime object of the running program.
// runtime::build creates it once at start-up; every route handler and
// long-running task holds a shared handle to it. The last of them goes at
// the end of the way down, before the io runtime that ran them.
//
// The features that react to money and chat are reached through
// `features` (runtime/features.h), which the program fills at start-up; a
// runtime built without a feature leaves its hooks doing nothing and the
// state document says so. Connector supervision (the settings in
// force, the task map, the connector channel, the chat generation) is
// attached to the runtime by build(config, io).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/time.h"
#include "runtime/features.h"
#include "runtime/realtime.h"

namespace korvanel::store {
class Store;
class BackgroundCheckpoints;
}
namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::tts::service {
class TtsService;
}

namespace korvanel::youtube_oauth {
class YoutubeOauthService;
}
namespace korvanel::runtime::youtube_web_account {
class YoutubeWebAccount;
}
namespace korvanel::youtube_web_session {
class YoutubeWebSession;
}

namespace korvanel::runtime {
class FxService;
}
namespace korvanel::runtime::connectors {
class ConnectorSupervision;
}

namespace korvanel::runtime {

class AppRuntime : public std::enable_shared_from_this<AppRuntime> {
public:
    // Fields are set once by build() and never reassigned; what changes lives
    // behind their own locks and channels.
    AppConfig config;
    std::shared_ptr<store::Store> store;
    std::string session_id;
    std::shared_ptr<FxService> fx;
    // The program's write-ahead log checkpoints, off the commit path (only in
    // the program's form of build; stopped by shutdown before its own).
    std::shared_ptr<store::BackgroundCheckpoints> checkpoints;
    // Sending side of the realtime channel (room for 512 envelopes). The
    // runtime keeps it for its whole life so socket receivers never see the
    // channel close under them.
    RealtimeSender realtime;
    // The dashboard origin, e.g. "http://127.0.0.1:3000" (no trailing "/").
    Guarded<std::optional<std::string>> http_origin{"http origin lock poisoned"};
    // The process's asynchronous runtime, for blocking work and the waits of
    // the shutdown (absent in a runtime built without one, as in store tests).
    async::IoRuntime* io = nullptr;
    // The speech front door: spoken alerts, the voice lists and the AI
    // engine's status (built by build(), never absent afterwards).
    std::shared_ptr<tts::service::TtsService> tts;
    // Links to the features that react to money and chat.
    std::shared_ptr<FeatureLinks> features = std::make_shared<FeatureLinks>();
    // Connected overlay and dashboard pages by client kind (only counts >= 1).
    Guarded<std::map<std::string, std::uint64_t, std::less<>>> client_presence{"client presence lock poisoned"};
    // The YouTube web session, built from the owned profile's start-up probe
    // (only in the program's form of build).
    std::shared_ptr<::korvanel::youtube_web_session::YoutubeWebSession> youtube_web_session;
    // The YouTube sign-in and the web account built on it (only in the
    // program's form of build).
    std::shared_ptr<youtube_oauth::YoutubeOauthService> youtube_oauth;
    std::shared_ptr<youtube_web_account::YoutubeWebAccount> youtube_web_account;
    time::UtcTime started_at = time::now_utc();
    // Connector supervision (connectors::supervision_of), owned here: it and
    // the tasks it runs go with the runtime, which the start-up lets go
    // before the io runtime, whose strands and timers they hold.
    std::atomic<std::shared_ptr<connectors::ConnectorSupervision>> supervision;

    explicit AppRuntime(RealtimeSender sender) : realtime(std::move(sender)) {}
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
};

// Opens the database, makes sure of the session and creates the realtime
// channel and the exchange-rate service. Blocking. This form starts no task:
// no connector runs and no message loop consumes.
Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config);
// The program's form, called once per process after the folder lock, the
// store defaults and the instance file, on the blocking pool of `io`: the
// above, then the YouTube web session from the owned profile's probe, connector supervision (settings key, the connector settings in
// force stored sealed again), the money event road offered to the connector
// routes, the connector message loop, and the first start of the connector
// tasks. Any failure ends the start-up.
Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config, async::IoRuntime& io);

// Stores the dashboard origin; fails only with "http origin lock poisoned".
Status set_http_origin(AppRuntime& runtime, std::string origin);
// The stored dashboard origin, if set (empty on a poisoned lock).
std::optional<std::string> http_origin(AppRuntime& runtime);

// Stops the connector tasks (each wait bounded by shutdown_task_limit, after
// which it is logged and left to end with the process), pauses a running
// timer and checkpoints the write-ahead log. Blocking: call it off the io
// threads. Never fails: each step's failure is logged and the next step
// still runs, so the timer is always paused and the log checkpointed.
void shutdown(AppRuntime& runtime);
inline constexpr std::chrono::milliseconds shutdown_task_limit{3000};

// Client presence of the socket sessions. A page path's client kind:
// "dashboard", "other-studio", "other-overlay", "studio-notifications",
// "overlay-alerts-<platform>" for the five platforms, "overlay-obs".
std::string_view client_kind_for_path(std::string_view path);
// Counts one more client of the path's kind, publishes the arrival and gives the kind.
std::string classify_client_path(AppRuntime& runtime, std::string_view path);
// Counts one client of that kind less and publishes the departure.
void update_client_presence(AppRuntime& runtime, std::string_view kind);
std::map<std::string, std::uint64_t, std::less<>> connected_pages(AppRuntime& runtime);

}  // namespace korvanel::runtime
