// Connector supervision: the connector settings in force, the running
// connector tasks and the start, keep and stop of those tasks as the
// settings select them.
//
// The platform clients live above the runtime (src/connectors); they offer
// their task bodies here by source key at start-up (register_task_factory),
// so the supervisor starts them without knowing them. A selected source
// whose factory is not registered gets the status "error" with
// "connector_not_available".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/error.h"
#include "runtime/connectors/chat_ingress.h"
#include "runtime/events.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/sealed.h"
#include "runtime/connectors/settings.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::runtime {
class AppRuntime;
}
namespace korvanel::store {
class Store;
}

namespace korvanel::youtube_web_session {
class YoutubeWebSession;
}

namespace korvanel::runtime::connectors {

// Every key the supervisor knows; they name tasks, status rows and raw-frame sources.
inline constexpr std::string_view kSourceKeys[] = {"youtube",    "youtube_web",        "streamelements",
                                                   "streamlabs", "streamlabs_tipping", "streamlabs_chat",
                                                   "onecomme",   "gank",               "zypage",
                                                   "wescan"};

enum class RestartCause { startup, settings_saved, oauth_completed, logout, consumer_closed };
std::string_view restart_cause_name(RestartCause cause);

// What a connector task is started with.
struct TaskLaunch {
    std::string source;            // the task-map key
    ConnectorSettings settings;    // the normalised document it starts from
    ConnectorSender sender;        // the runtime channel, or the task-local one of a relayed task
    std::uint64_t generation = 0;  // chat generation (chat-provider tasks)
    std::string url;               // the source's address (widget, overlay, banner, alert box, local URL)
    std::optional<std::string> channel_url;  // youtube_web: the channel address
    std::optional<SocketLaunch> socket;      // streamlabs, streamlabs_tipping
    std::optional<std::string> cursor;       // zypage, onecomme: the stored cursor
    std::filesystem::path comment_log_directory;  // onecomme
    std::string zypage_currency;                  // zypage
    async::IoRuntime* io = nullptr;               // for HTTP clients and blocking work
    std::shared_ptr<::korvanel::youtube_web_session::YoutubeWebSession> web_session;  // youtube_web
};
using TaskFactory = std::function<asio::awaitable<void>(TaskLaunch)>;

// Offered by the connectors at start-up; a later call for a key replaces the earlier.
void register_task_factory(std::string source, TaskFactory factory);
// Test hook: a test that offered a stand-in factory takes it back.
void unregister_task_factory_for_tests(std::string_view source);

using AsyncMutex = async::AsyncMutex;

class ConnectorSupervision {
public:
    // Owned by its runtime (attach_supervision), which it refers to without
    // owning: a supervision that held its runtime would keep both, and the
    // tasks' strands, alive past the io runtime that runs them.
    ConnectorSupervision(AppRuntime& runtime, async::IoRuntime& io, SettingsKey key, ConnectorSettings settings);
    ConnectorSupervision(const ConnectorSupervision&) = delete;
    ConnectorSupervision& operator=(const ConnectorSupervision&) = delete;

    AppRuntime& runtime() const { return *runtime_; }
    async::IoRuntime& io() const { return *io_; }
    const SettingsKey& key() const { return key_; }

    // The settings in force (short lock; copy and work on the copy).
    ConnectorSettings settings() const;
    void replace_settings(ConnectorSettings settings);

    // The task-map lock: held by whoever starts or stops tasks, for the whole
    // update. Always taken before the settings lock.
    asio::awaitable<AsyncMutex::Guard> lock_tasks() { return task_map_lock_.lock(); }
    // Under lock_tasks(): the running tasks by source key.
    struct RunningTask {
        async::TaskHandle handle;
    };
    std::map<std::string, RunningTask, std::less<>>& tasks() { return tasks_; }

    // The runtime connector channel: tasks get clones of the sender; the
    // connector message loop takes the receiver once.
    const ConnectorSender& sender() const { return sender_; }
    ConnectorReceiver take_receiver();

    std::atomic<std::uint64_t> chat_generation{0};

    // The OneComme bridge: one bridge request at a time; the clock is the
    // Unix time in milliseconds of the last valid packet (0 before the first).
    AsyncMutex bridge_lock;
    std::atomic<std::int64_t> bridge_clock_ms{0};

    chat_ingress_diagnostics::ChatIngressDiagnostics chat_ingress;

    // Test hook: aborts every task without waiting. The program's shutdown
    // stops them through the task-map lock and joins each, bounded.
    void stop_all_tasks_for_tests();

private:
    AppRuntime* runtime_;
    async::IoRuntime* io_;
    SettingsKey key_;
    mutable std::shared_mutex settings_mutex_;
    ConnectorSettings settings_;
    AsyncMutex task_map_lock_;
    std::map<std::string, RunningTask, std::less<>> tasks_;
    ConnectorSender sender_;
    ConnectorReceiver receiver_;
};

// The supervision attached to a runtime (none before start-up attached it).
std::shared_ptr<ConnectorSupervision> supervision_of(const AppRuntime& runtime);
// The runtime keeps it from now on, in place of any earlier one, and lets it
// go with itself.
void attach_supervision(AppRuntime& runtime, std::shared_ptr<ConnectorSupervision> supervision);

// The stored connector settings opened with the settings key that sealed
// them, as the start-up needs them; nothing in the database is written. A
// key file is made only when no sealed settings wait for an old one: a
// missing key stops the start ("settings_key_missing"), a key that does not
// open them too ("connector_settings_decrypt_failed"), each with a sentence
// that names the file and the profile backups. The runtime build runs this
// before its first write, so that such a start changes nothing stored.
// A settings key file that is there but cannot be used (empty, too short,
// not UTF-8, a folder) stops the start with the loader's error before
// anything copies it: the profile backup would otherwise keep the damaged
// file as the copy to go back to. No file there: nothing to check.
Status refuse_unusable_settings_key(const AppConfig& config);

// What the streamer is told to do when the settings key is gone or cannot be
// used: copy back the key of the newest profile backup whose key loads,
// named, or, when no backup holds one, a copy of their own.
std::string settings_key_copy_back(const AppConfig& config);

struct OpenedConnectorSettings {
    SettingsKey key;
    ConnectorSettings settings;
};
Result<OpenedConnectorSettings> open_connector_settings(const AppConfig& config, store::Store& store);

// Start-up, blocking part (run on the blocking pool): loads the settings key,
// reads the stored settings (none: the configuration's document), normalises
// them, stores them sealed again and attaches the supervision to the
// runtime. Any failure ends the start-up; a stored document is never
// replaced by defaults.
Result<std::shared_ptr<ConnectorSupervision>> build_connector_supervision(std::shared_ptr<AppRuntime> runtime,
                                                                          async::IoRuntime& io);
// Start-up, asynchronous part: the first reconciliation (cause "startup").
// Call once the connector message loop has taken the receiver.
asio::awaitable<Status> start_connector_tasks(ConnectorSupervision& supervision);

// Applies the settings in force to the running tasks. The caller holds
// lock_tasks() for the whole call. Gives the first store error it met.
// Pass `previous` as a named object: g++ 12 destroys a temporary bound to a
// coroutine's reference parameter twice.
asio::awaitable<Status> reconcile_connector_tasks(ConnectorSupervision& supervision,
                                                  const std::optional<ConnectorSettings>& previous,
                                                  RestartCause cause);

// Seals the settings in force and stores the envelope (blocking; run on the pool).
Status save_connector_settings(ConnectorSupervision& supervision);

// The stored status "stopped" with transport "not-configured"/"not-selected" (blocking).
Status write_stopped_status(ConnectorSupervision& supervision, std::string_view source, std::string_view transport);

// The comment-log folder of OneComme: the setting, else APPDATA/onecomme/comments,
// else <root>/onecomme/comments.
std::filesystem::path onecomme_comment_log_directory(const ConnectorSettings& settings,
                                                     const std::filesystem::path& root);

// ---- Hand-over to the engine and platform mappings ----------------------

// The engine's processing of one money event (valuation, rules, ledger,
// publication); gives the EventOutcome as JSON. Registered by the engine;
// until then process_money_event fails with "money_event_processing_not_available".
// `refusal` as events::process_money_event takes it: a route that answers the
// sender refuses an amount no timer can take, one that relays a connector's
// acknowledged events keeps it for review.
using MoneyEventProcessor = std::function<asio::awaitable<Result<Json>>(AppRuntime&, MoneyEvent, events::AmountRefusal)>;
void set_money_event_processor(MoneyEventProcessor processor);
asio::awaitable<Result<Json>> process_money_event(AppRuntime& runtime, MoneyEvent event,
                                                  events::AmountRefusal refusal);

// A platform's mapping of one stored payload to its money event, registered
// by the platform client (replay and the OneComme bridge use them). Keys:
// "wescan", "streamelements", "streamlabs", "onecomme", "youtube" (a
// live-chat API message) and "youtube_web" (a live-chat page renderer).
using PayloadMapper = std::function<std::optional<MoneyEvent>(const Json& payload)>;
void register_payload_mapper(std::string source, PayloadMapper mapper);
std::optional<PayloadMapper> payload_mapper(std::string_view source);

// A platform's preparation of a received payload before it is kept as a raw
// frame (a OneComme gift receipt loses everything about its receiver),
// registered by the platform client; the OneComme bridge stores through it.
using PayloadPreparer = std::function<Json(const Json& payload)>;
void register_payload_preparer(std::string source, PayloadPreparer preparer);
std::optional<PayloadPreparer> payload_preparer(std::string_view source);

// The money event a stored frame of `source` replays as, or none.
std::optional<MoneyEvent> replay_money_event(std::string_view source, const Json& payload);
std::optional<MoneyEvent> raw_replay_youtube_web_status(std::optional<MoneyEvent> event);
std::optional<MoneyEvent> raw_replay_channel(std::optional<MoneyEvent> event, const Json& payload);

// The YouTube sign-in status record of a runtime without the YouTube sign-in:
// not available, not signed in.
Json youtube_oauth_status_not_available();

}  // namespace korvanel::runtime::connectors
