/*
 * Runs the connector tasks that the settings in force select, and holds the tables through which
 * platform clients hand in task bodies, payload mappers and preparers. At start-up,
 * build_connector_supervision opens the stored settings, seals them again and attaches the
 * supervision; start_connector_tasks then runs the first reconciliation under the task lock. Each
 * reconciliation drops finished or unwanted tasks, starts the selected ones through their
 * factories and writes a status for sources left stopped. The factory and hook tables are
 * process-wide, each behind its own mutex, and entries are copied out before they are called. A
 * factory must be registered before the reconciliation that needs it.
 */
#include "runtime/connectors/supervision.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/async/io_runtime.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/redact.h"
#include "runtime/app_runtime.h"
#include "store/profile_backup.h"
#include "store/store.h"
#include "youtube_oauth/youtube_oauth.h"
#include "youtube_web_session/operations.h"

namespace korvanel::runtime::connectors {

namespace {

constexpr std::string_view kLogTarget = "korvanel::connectors";

// The mutex guards the map. The transparent comparator lets a string_view be looked up without
// building a string.
struct FactoryTable {
    std::mutex mutex;
    std::map<std::string, TaskFactory, std::less<>> factories;
};
// Built on first use, so a registration finds the table ready whatever the order in which other
// static objects are set up.
FactoryTable& factory_table() {
    static FactoryTable table;
    return table;
}
// Gives a copy, so that the factory runs after the lock is released and a later registration does
// not touch the one in hand.
std::optional<TaskFactory> find_factory(std::string_view source) {
    auto& t = factory_table();
    std::lock_guard lock(t.mutex);
    auto it = t.factories.find(source);
    if (it == t.factories.end()) return std::nullopt;
    return it->second;
}

// The three chat-provider tasks send through a relay that stamps their chat
// traffic; their local channel sizes.
struct RelayedSource {
    std::string_view source;
    // Passed to run_with_relay as the size of the channel between the task and its relay.
    std::size_t capacity;
};
constexpr RelayedSource kRelayed[] = {{"youtube_web", 2048}, {"streamlabs_chat", 64}, {"onecomme", 64}};
// No value means the task sends straight into the runtime channel: "youtube_web" gives 2048,
// "gank" gives nothing.
std::optional<std::size_t> relay_capacity(std::string_view source) {
    for (const auto& r : kRelayed) {
        if (r.source == source) return r.capacity;
    }
    return std::nullopt;
}

// Compared with the provider setting, and used as status keys. The Streamlabs chat therefore
// stands here as "streamlabs", although its task runs under "streamlabs_chat".
constexpr std::string_view kChatProviders[] = {"youtube", "youtube_web", "streamelements", "onecomme", "streamlabs"};

// Blocks on the store, so coroutines here call it through run_blocking. The row is written for the
// runtime's current session.
Status write_status(ConnectorSupervision& sup, std::string_view source, std::string_view status,
                    std::optional<std::string> transport, std::optional<std::string> error) {
    store::ConnectorStatusUpdate u;
    u.session_id = sup.runtime().session_id;
    u.source = std::string(source);
    u.status = std::string(status);
    u.transport = std::move(transport);
    // Error text can quote addresses or credentials, so it passes through redact before it reaches
    // the database. Without an error the field stays unset in the update.
    if (error) u.last_error = redact(*error);
    return store::upsert_connector_state(*sup.runtime().store, u);
}

}  // namespace

std::string_view restart_cause_name(RestartCause cause) {
    switch (cause) {
        case RestartCause::startup: return "startup";
        case RestartCause::settings_saved: return "settings_saved";
        case RestartCause::oauth_completed: return "oauth_completed";
        case RestartCause::logout: return "logout";
        case RestartCause::consumer_closed: return "consumer_closed";
    }
    // Reached only by a value outside the enumeration; a new cause needs its own case above, or it
    // is reported as a start-up.
    return "startup";
}

void register_task_factory(std::string source, TaskFactory factory) {
    auto& t = factory_table();
    std::lock_guard lock(t.mutex);
    // Assignment through the key replaces an earlier factory. A task already running keeps the
    // body it was started with.
    t.factories[std::move(source)] = std::move(factory);
}

void unregister_task_factory_for_tests(std::string_view source) {
    auto& t = factory_table();
    std::lock_guard lock(t.mutex);
    // Erases by iterator because erasing by a string_view key needs a newer standard library than
    // the lookup does. An unknown source is left alone.
    if (auto it = t.factories.find(source); it != t.factories.end()) t.factories.erase(it);
}

ConnectorSupervision::ConnectorSupervision(AppRuntime& runtime, async::IoRuntime& io, SettingsKey key,
                                           ConnectorSettings settings)
    : runtime_(&runtime), io_(&io), key_(std::move(key)), settings_(std::move(settings)) {
    // Reads the member, since the parameter has already been moved from. The credentials are made
    // known before any task can start with them.
    known_secrets::remember(credential_values(settings_));
    auto [tx, rx] = async::make_channel<ConnectorMessage>(kConnectorChannelCapacity);
    // Tasks get copies of this sender, while the receiving end waits in the supervision until
    // take_receiver hands it out.
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
}

ConnectorSettings ConnectorSupervision::settings() const {
    std::shared_lock lock(settings_mutex_);
    // The copy is made while the shared lock is held, so a caller never sees a half-replaced
    // document.
    return settings_;
}

void ConnectorSupervision::replace_settings(ConnectorSettings settings) {
    // Done before the new settings come into force, so their credentials are already known when
    // the first reader gets them. It also stays outside the lock, which then covers just the move.
    known_secrets::remember(credential_values(settings));
    std::unique_lock lock(settings_mutex_);
    settings_ = std::move(settings);
}

// Leaves an empty receiver behind: a second call gets that one, not another reader of the channel.
ConnectorReceiver ConnectorSupervision::take_receiver() { return std::exchange(receiver_, ConnectorReceiver{}); }

void ConnectorSupervision::stop_all_tasks_for_tests() {
    for (auto& [key, task] : tasks_) task.handle.abort();
    tasks_.clear();
}

// The caller shares ownership, so the supervision it got stays alive even if attach_supervision
// puts another in its place meanwhile.
std::shared_ptr<ConnectorSupervision> supervision_of(const AppRuntime& runtime) { return runtime.supervision.load(); }

void attach_supervision(AppRuntime& runtime, std::shared_ptr<ConnectorSupervision> supervision) {
    runtime.supervision.store(std::move(supervision));
}

Json youtube_oauth_status_not_available() {
    return Json{{"available", false},     {"authenticated", false}, {"pending", false},
                {"reauthRequired", false}, {"channelId", nullptr},   {"channelTitle", nullptr},
                {"scope", nullptr},        {"storageSecurity", "not_available"}};
}

std::filesystem::path onecomme_comment_log_directory(const ConnectorSettings& settings,
                                                     const std::filesystem::path& root) {
    if (!settings.one_comme_log_directory.empty()) return settings.one_comme_log_directory;
    // An empty APPDATA counts as unset. Joined as it is, it would give the relative path
    // onecomme/comments, which depends on the working directory.
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0')
        return std::filesystem::path(appdata) / "onecomme" / "comments";
    return root / "onecomme" / "comments";
}

Status save_connector_settings(ConnectorSupervision& sup) {
    // Works on a copy, so the settings lock is not held while the document is encrypted and
    // stored. If sealing fails, the function returns before the store is touched.
    const ConnectorSettings settings = sup.settings();
    KV_TRY(auto sealed, encrypt_connector_settings(sup.key(), settings));
    store::StoredSettings envelope;
    envelope.encrypted = std::move(sealed);
    return store::put_connector_runtime_settings(*sup.runtime().store, store::kConnectorSettingsKey, envelope);
}

Status write_stopped_status(ConnectorSupervision& sup, std::string_view source, std::string_view transport) {
    return write_status(sup, source, "stopped", std::string(transport), std::nullopt);
}

namespace {

// The start stops and says which file is wrong and where a good copy is: the
// profile backup holds the key beside the database it belongs to.
Error settings_key_missing_error(const AppConfig& config) {
    // The sentence begins with the code, names the key file that was looked for, and ends with the
    // advice of settings_key_copy_back.
    return Error("settings_key_missing",
                 "settings_key_missing: Không tìm thấy khóa cấu hình " + config.token_encryption_key_file.string() +
                     ". Cấu hình nguồn đã lưu chỉ mở được bằng khóa này, nên app đã dừng, không tạo khóa mới và "
                     "giữ nguyên dữ liệu. " +
                     settings_key_copy_back(config));
}

Error settings_key_mismatch_error(const AppConfig& config) {
    // For a key that loads but does not open the stored settings. It names the backup folder as a
    // whole, because settings_key_copy_back tests only that a key loads, not that it opens these
    // settings.
    return Error("connector_settings_decrypt_failed",
                 "connector_settings_decrypt_failed: Khóa cấu hình " + config.token_encryption_key_file.string() +
                     " không mở được cấu hình nguồn đã lưu: đây không phải khóa đã dùng để lưu. App đã dừng và giữ "
                     "nguyên dữ liệu. Hãy chép lại đúng file settings.key (bản sao có trong " +
                     store::profile_backup::folder(config.data_root).string() + ") vào chỗ đó rồi mở lại app.");
}

}  // namespace

Status refuse_unusable_settings_key(const AppConfig& config) {
    std::error_code ec;
    // Looks at the link itself, not at its target, and reports failure through `ec` instead of
    // throwing. A path that cannot be examined does not count as absent: it goes on to the loader,
    // whose error says what is wrong.
    if (std::filesystem::symlink_status(config.token_encryption_key_file, ec).type() ==
        std::filesystem::file_type::not_found) {
        return ok_status();
    }
    // A link to nothing counts as no file: the start decides later whether
    // a key is made or missed.
    auto key = load_token_encryption_key(config.token_encryption_key_file, MissingKey::refuse);
    // "settings_key_missing" can still come back here, for a link whose target is gone, and is let
    // through. Other loader errors end the start.
    if (!key.ok() && key.error().code() != "settings_key_missing") return key.error();
    return ok_status();
}

std::string settings_key_copy_back(const AppConfig& config) {
    const std::filesystem::path backups = store::profile_backup::folder(config.data_root);
    // Takes the backups in the order finished_backups gives them and stops at the first whose key
    // loads. MissingKey::refuse matters here: a search for an old key must not make a new one
    // inside a backup.
    for (const auto& backup : store::profile_backup::finished_backups(config.data_root)) {
        if (load_token_encryption_key(backup / "settings.key", MissingKey::refuse).ok()) {
            return "Hãy chép lại file settings.key cũ vào đúng chỗ đó (bản sao dùng được có trong " +
                   (backups / backup.filename()).string() + ") rồi mở lại app.";
        }
    }
    // No backup helped, so the sentence still names the folder that was searched and points to the
    // user's own copy.
    return "Không bản sao lưu nào trong " + backups.string() +
           " giữ một khóa dùng được; hãy chép lại file settings.key cũ từ bản sao của riêng bạn vào đúng chỗ đó "
           "rồi mở lại app.";
}

Result<OpenedConnectorSettings> open_connector_settings(const AppConfig& config, store::Store& store) {
    // The stored settings are read first: settings sealed under a key that
    // is gone must not get a new one.
    auto loaded = store::features::load_stored_settings(store);
    // A failed read ends here, before the key file is looked at, so a store that cannot be read
    // never leads to a newly made key.
    KV_TRY(auto source, store::resolve_stored_settings(loaded));
    const bool sealed = source.kind == store::StoredSettingsSource::Kind::sealed;
    // Sealed settings can be opened only with the key that sealed them, so a missing file is an
    // error for them. Defaults and plain settings depend on no earlier key, so one may be made.
    auto key = load_token_encryption_key(config.token_encryption_key_file,
                                         sealed ? MissingKey::refuse : MissingKey::create);
    if (!key.ok()) {
        // Replaces the loader's short error with the sentence that says where a copy may be. Other
        // errors, such as a damaged file, pass through unchanged.
        if (key.error().code() == "settings_key_missing") return settings_key_missing_error(config);
        return key.error();
    }
    ConnectorSettings settings;
    switch (source.kind) {
        case store::StoredSettingsSource::Kind::defaults:
            // Nothing was stored yet, so the document comes from the app configuration. This is
            // the one case that uses it; a stored document that fails to open returns an error
            // instead.
            settings = settings_from_app_config(config);
            break;
        case store::StoredSettingsSource::Kind::sealed: {
            auto opened = read_connector_settings(*key, source.text);
            // Just the decryption failure points to a wrong key. A document that opened but could
            // not be read keeps its own error, since copying back a key would not help there.
            if (!opened.ok() && opened.error().code() == "connector_settings_decrypt_failed") {
                return settings_key_mismatch_error(config);
            }
            if (!opened.ok()) return opened.error();
            settings = std::move(*opened);
            break;
        }
        case store::StoredSettingsSource::Kind::plain: {
            // The streamer sees why the start stopped and that the stored
            // settings were kept, not the reader's account of the document.
            auto plain = parse_connector_settings(source.text);
            if (!plain.ok()) return store::connector_settings_invalid_error();
            settings = std::move(*plain);
            break;
        }
    }
    // Applied to all three origins, so the rest of the program meets one normalised form.
    normalize_connector_settings(settings);
    return OpenedConnectorSettings{std::move(*key), std::move(settings)};
}

Result<std::shared_ptr<ConnectorSupervision>> build_connector_supervision(std::shared_ptr<AppRuntime> runtime,
                                                                          async::IoRuntime& io) {
    KV_TRY(auto opened, open_connector_settings(runtime->config, *runtime->store));
    // The supervision gets a plain reference to the runtime, not the shared pointer. The runtime
    // will own the supervision, and owning each other would keep both alive.
    auto sup = std::make_shared<ConnectorSupervision>(*runtime, io, std::move(opened.key), std::move(opened.settings));
    // Stores the normalised document sealed, which also turns plain or default settings into
    // sealed ones. It comes before the attaching, so a failed write leaves the runtime without a
    // supervision.
    KV_TRY_STATUS(save_connector_settings(*sup));
    attach_supervision(*runtime, sup);
    return sup;
}

namespace {

// Translates one enumeration into the other; the names differ for oauth_completed, which becomes
// auth_completed.
youtube_api_policy::YoutubeStreamRestartCause api_restart_cause(RestartCause cause) {
    using Api = youtube_api_policy::YoutubeStreamRestartCause;
    switch (cause) {
        case RestartCause::startup: return Api::startup;
        case RestartCause::settings_saved: return Api::settings_saved;
        case RestartCause::oauth_completed: return Api::auth_completed;
        case RestartCause::logout: return Api::logout;
        case RestartCause::consumer_closed: return Api::consumer_closed;
    }
    return Api::startup;
}

// Starts `launch.source` (absent from the map). Without a registered factory
// the source says so in its status and nothing runs.
asio::awaitable<Status> start_task(ConnectorSupervision& sup, TaskLaunch launch) {
    auto factory = find_factory(launch.source);
    // Copied because `launch` is moved into the task body below, while the name is still needed
    // for the map entry, the status and the log.
    const std::string source = launch.source;
    if (!factory) {
        log::warn(kLogTarget, "connector client not available in this build", {log::Field{"source", source}});
        // A missing factory is reported in the source's status and not as a failure of this call,
        // so the reconciliation goes on with the other sources. No map entry is made, so the next
        // reconciliation tries the source again.
        co_return co_await sup.io().run_blocking(
            [&] { return write_status(sup, source, "error", std::nullopt, std::string("connector_not_available")); });
    }
    launch.io = &sup.io();
    // The lambda is an ordinary function called at once: it prepares the coroutine to spawn and
    // may refer to locals while it does. Sources with a relay capacity get run_with_relay around
    // the factory's body, the others the body itself.
    asio::awaitable<void> body = [&]() -> asio::awaitable<void> {
        if (auto capacity = relay_capacity(source)) {
            // The runtime sender and the generation are taken out before `launch` is moved into
            // the closure. The relay forwards to this sender, while the task is given the relay's
            // local one.
            ConnectorSender runtime_sender = launch.sender;
            const std::uint64_t generation = launch.generation;
            auto body_fn = [f = *factory, l = std::move(launch)](ConnectorSender local) mutable {
                l.sender = std::move(local);
                return f(std::move(l));
            };
            return run_with_relay(std::move(body_fn), std::move(runtime_sender), generation, *capacity);
        }
        return (*factory)(std::move(launch));
    }();
    // The task starts with the spawn, and its handle goes into the map under the source key. The
    // caller holds the task lock, so no other holder of it sees the map between the two.
    sup.tasks()[source] = ConnectorSupervision::RunningTask{async::spawn(sup.io().executor(), std::move(body))};
    log::info(kLogTarget, "connector task started", {log::Field{"source", source}});
    co_return ok_status();
}

}  // namespace

asio::awaitable<Status> reconcile_connector_tasks(ConnectorSupervision& sup,
                                                  const std::optional<ConnectorSettings>& previous,
                                                  RestartCause cause) {
    log::debug(kLogTarget, "connector reconciliation", {log::Field{"cause", std::string(restart_cause_name(cause))}});
    // A runtime may have no YouTube sign-in, and then there is no policy to tell.
    if (const auto& oauth = sup.runtime().youtube_oauth) oauth->policy().record_restart(api_restart_cause(cause));
    // One copy serves the whole pass. Settings replaced while it waits somewhere below take effect
    // with the next reconciliation, not halfway through this one.
    const ConnectorSettings cur = sup.settings();
    const std::string& provider = cur.youtube_provider;
    // The settings name the provider "streamlabs", but that map key belongs to its alert socket,
    // so the chat task has a key of its own.
    const std::string chat_key = provider == "streamlabs" ? "streamlabs_chat" : provider;
    auto& tasks = sup.tasks();
    auto holds = [&](std::string_view key) { return tasks.find(key) != tasks.end(); };
    // Without previous settings nothing counts as still wanted, so a first pass starts each
    // selected source afresh.
    auto wanted = [&](const std::string& key) { return previous && task_still_wanted(key, *previous, cur); };

    // Chat side: a kept chat task keeps its generation; otherwise it starts afresh.
    const auto chat_it = tasks.find(chat_key);
    // Decided before tasks are removed below, since the iterator and the finished state belong to
    // the old map. A finished task is not kept even if its settings are unchanged.
    const bool keep_chat = chat_it != tasks.end() && !chat_it->second.handle.is_finished() && wanted(chat_key);
    // fetch_add gives the old value, hence the + 1: with the counter at 0 the first start gets 1,
    // a pass that keeps the chat task stays at 1, and the next fresh start gets 2.
    const std::uint64_t generation = keep_chat ? sup.chat_generation.load() : sup.chat_generation.fetch_add(1) + 1;

    // Noted before the removals, because the browser step below must know whether a web task was
    // there when the pass began.
    const bool had_web_task = holds("youtube_web");
    // The web task is the one whose end is awaited before anything new starts.
    if (auto it = tasks.find("youtube_web");
        it != tasks.end() && (it->second.handle.is_finished() || !wanted("youtube_web"))) {
        // The handle is copied out because erasing the entry destroys the one in the map. The join
        // waits at most five seconds, and its result is ignored, so a slow end delays the pass but
        // does not stop it.
        auto handle = it->second.handle;
        tasks.erase(it);
        handle.abort();
        (void)co_await handle.join(std::chrono::seconds(5));
    }
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->second.handle.is_finished() || !wanted(it->first)) {
            // These tasks are told to stop without waiting for their end. erase gives the next
            // entry, which keeps the loop valid while the map shrinks.
            it->second.handle.abort();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
    // A web task that is about to start works for a run of its own; one that
    // is no longer wanted takes the owned browser with it.
    const auto& web_session = sup.runtime().youtube_web_session;
    // Selecting the provider is not enough: without a target no web task starts, so a browser left
    // from an earlier one is stopped as well.
    const bool web_wanted = provider == "youtube_web" && has_youtube_web_target(cur);
    if (web_session) {
        // Asked after the removals, so it is true for a first start and for a restart, and false
        // for a kept task, whose run must keep its generation.
        if (web_wanted && !holds("youtube_web")) {
            web_session->generation().fetch_add(1);
        } else if (!web_wanted && had_web_task) {
            co_await youtube_web_session::stop(*web_session, sup.io());
        }
    }

    // Taken between the removals and the starts: a task in the map at the end but not in this set
    // was started by this pass.
    std::set<std::string, std::less<>> kept;
    for (const auto& entry : tasks) kept.insert(entry.first);

    // The store write blocks, so it runs on the blocking pool. The references stay valid because
    // each call is awaited on the spot.
    auto stopped = [&](std::string_view source, std::string_view transport) -> asio::awaitable<Status> {
        co_return co_await sup.io().run_blocking([&] { return write_stopped_status(sup, source, transport); });
    };
    // Fills what the launches have in common. Addresses, cursors and other details are set per
    // source below, and start_task adds the io runtime.
    auto launch_for = [&](std::string source) {
        TaskLaunch l;
        l.source = std::move(source);
        l.settings = cur;
        l.sender = sup.sender();
        l.generation = generation;
        return l;
    };
    auto read_cursor = [&](std::string_view source) -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return co_await sup.io().run_blocking(
            [&] { return store::connector_cursor(*sup.runtime().store, sup.runtime().session_id, source); });
    };
    // wescan
    const bool wescan_can = cur.wescan_banner_url && !cur.wescan_banner_url->empty();
    if (!wescan_can) {
        KV_CO_TRY_STATUS(co_await stopped("wescan", "not-configured"));
    } else if (!holds("wescan")) {
        auto l = launch_for("wescan");
        l.url = *cur.wescan_banner_url;
        KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
    }
    // Runs before the selected sources start. With "onecomme" selected, the other four get
    // "not-selected", and the provider's own status is left to its branch below.
    for (std::string_view key : kChatProviders) {
        if (key != provider) KV_CO_TRY_STATUS(co_await stopped(key, "not-selected"));
    }
    if (provider == "youtube_web" && !holds("youtube_web")) {
        if (has_youtube_web_target(cur)) {
            auto l = launch_for("youtube_web");
            // The live address may be unset and then goes out empty; the channel address travels
            // beside it.
            l.url = cur.youtube_web_url.value_or("");
            l.channel_url = cur.youtube_web_channel_url;
            l.web_session = sup.runtime().youtube_web_session;
            KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
        } else {
            KV_CO_TRY_STATUS(co_await stopped("youtube_web", "not-configured"));
        }
    }
    if (provider == "streamelements") {
        if (cur.stream_elements_widget_url.empty()) {
            KV_CO_TRY_STATUS(co_await stopped("streamelements", "not-configured"));
        } else if (!holds("streamelements")) {
            auto l = launch_for("streamelements");
            l.url = cur.stream_elements_widget_url;
            KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
        }
    }
    // Not tied to the chat provider: streamlabs_socket_sources decides which alert sockets the
    // settings ask for, and those already running are passed over.
    for (const auto& socket : streamlabs_socket_sources(cur)) {
        if (holds(socket.source)) continue;
        auto l = launch_for(socket.source);
        l.url = socket.alert_box_url;
        l.socket = socket;
        KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
    }
    if (provider == "streamlabs") {
        if (cur.streamlabs_alert_box_url.empty()) {
            // The status goes under "streamlabs", the provider's name, while the running task is
            // looked up as "streamlabs_chat".
            KV_CO_TRY_STATUS(co_await stopped("streamlabs", "not-configured"));
        } else if (!holds("streamlabs_chat")) {
            auto l = launch_for("streamlabs_chat");
            l.url = cur.streamlabs_alert_box_url;
            KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
        }
    }
    // Writes the status alone; when the address is set, the start comes from the socket loop
    // above.
    if (!streamlabs_flags(cur).tipping_url_set) KV_CO_TRY_STATUS(co_await stopped("streamlabs_tipping", "not-configured"));
    if (provider == "onecomme" && !holds("onecomme")) {
        auto l = launch_for("onecomme");
        l.url = cur.one_comme_local_url;
        l.comment_log_directory = onecomme_comment_log_directory(cur, sup.runtime().config.root);
        // The stored cursor tells the task where to go on. If it cannot be read, the pass ends
        // with that error and the task is not started without its position.
        auto cursor = co_await read_cursor("onecomme");
        if (!cursor.ok()) co_return cursor.error();
        l.cursor = *cursor;
        KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
    }
    if (cur.gank_overlay_url.empty()) {
        KV_CO_TRY_STATUS(co_await stopped("gank", "not-configured"));
    } else if (!holds("gank")) {
        auto l = launch_for("gank");
        l.url = cur.gank_overlay_url;
        KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
    }
    if (cur.zypage_donation_url.empty() && cur.zypage_all_url.empty()) {
        KV_CO_TRY_STATUS(co_await stopped("zypage", "not-configured"));
    } else if (!holds("zypage")) {
        auto cursor = co_await read_cursor("zypage");
        if (!cursor.ok()) co_return cursor.error();
        auto l = launch_for("zypage");
        // The donation address wins when both are set; the other is used only if it is empty.
        l.url = !cur.zypage_donation_url.empty() ? cur.zypage_donation_url : cur.zypage_all_url;
        l.zypage_currency = sup.runtime().config.zypage_currency;
        l.cursor = *cursor;
        KV_CO_TRY_STATUS(co_await start_task(sup, std::move(l)));
    }
    // The automatic connector reports track only running sources, and begin
    // afresh for those started again.
    ActiveSources sources;
    for (const auto& entry : tasks) {
        // Reports the chat task under its provider's name, the same name its status row uses.
        std::string source = entry.first == "streamlabs_chat" ? "streamlabs" : entry.first;
        // Copies the name first, because the next line moves it away.
        if (!kept.contains(entry.first)) sources.restarted.push_back(source);
        sources.active.push_back(std::move(source));
    }
    // A chat provider whose task started afresh begins with clean chat state;
    // with no chat task at all there is nothing to begin.
    if (!keep_chat && holds(chat_key)) sources.chat_restarted = provider;
    sup.runtime().features->active_sources_changed(sup.runtime(), sources);
    co_return ok_status();
}

namespace {
// One mutex guards the processor and both maps. Users copy a hook out under the lock and call it
// afterwards.
struct HookTable {
    std::mutex mutex;
    MoneyEventProcessor processor;
    std::map<std::string, PayloadMapper, std::less<>> mappers;
    std::map<std::string, PayloadPreparer, std::less<>> preparers;
};
HookTable& hooks() {
    static HookTable table;
    return table;
}
}  // namespace

void set_money_event_processor(MoneyEventProcessor processor) {
    std::lock_guard lock(hooks().mutex);
    hooks().processor = std::move(processor);
}

asio::awaitable<Result<Json>> process_money_event(AppRuntime& runtime, MoneyEvent event,
                                                  events::AmountRefusal refusal) {
    MoneyEventProcessor processor;
    {
        // The lock ends with this block, before the co_await: a std::mutex must not be held while
        // a coroutine is suspended, as it may resume on another thread.
        std::lock_guard lock(hooks().mutex);
        processor = hooks().processor;
    }
    if (!processor) {
        co_return Error("money_event_processing_not_available", "money_event_processing_not_available");
    }
    co_return co_await processor(runtime, std::move(event), refusal);
}

void register_payload_mapper(std::string source, PayloadMapper mapper) {
    std::lock_guard lock(hooks().mutex);
    hooks().mappers[std::move(source)] = std::move(mapper);
}

// A copy of the hook registered for `source`, taken under the hooks' lock.
template <class Map>
std::optional<typename Map::mapped_type> registered_for(const Map& map, std::string_view source) {
    // The caller passes just a reference to the map; its contents are first read here, under the
    // lock that the register functions take too.
    std::lock_guard lock(hooks().mutex);
    auto it = map.find(source);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<PayloadMapper> payload_mapper(std::string_view source) { return registered_for(hooks().mappers, source); }

void register_payload_preparer(std::string source, PayloadPreparer preparer) {
    std::lock_guard lock(hooks().mutex);
    hooks().preparers[std::move(source)] = std::move(preparer);
}

std::optional<PayloadPreparer> payload_preparer(std::string_view source) {
    return registered_for(hooks().preparers, source);
}

// Marks a replayed event as recovered. Anything in the way that is not an object is replaced by an
// empty one: a raw value of null becomes {"youtubeWeb": {"recovered": true}}. No event stays no
// event.
std::optional<MoneyEvent> raw_replay_youtube_web_status(std::optional<MoneyEvent> event) {
    if (!event) return event;
    if (!event->raw.is_object()) event->raw = Json::object();
    Json& web = event->raw["youtubeWeb"];
    if (!web.is_object()) web = Json::object();
    web["recovered"] = true;
    return event;
}

// Also carries the channel id over from the stored payload. The first call has already made
// raw["youtubeWeb"] an object, so the id can be set in it directly; a missing id, or one that is
// not a string, leaves the event as it is.
std::optional<MoneyEvent> raw_replay_channel(std::optional<MoneyEvent> event, const Json& payload) {
    event = raw_replay_youtube_web_status(std::move(event));
    if (!event || !payload.is_object()) return event;
    auto web = payload.find("youtubeWeb");
    if (web == payload.end() || !web->is_object()) return event;
    auto channel = web->find("channelId");
    if (channel != web->end() && channel->is_string()) event->raw["youtubeWeb"]["channelId"] = *channel;
    return event;
}

std::optional<MoneyEvent> replay_money_event(std::string_view source, const Json& payload) {
    // Sources outside this list and "youtube_web" give no event, even if a mapper is registered
    // for them.
    constexpr std::string_view kReplayable[] = {"wescan", "streamelements", "streamlabs", "onecomme", "youtube"};
    if (source == "youtube_web") {
        // The payload is const, so a lookup cannot add a missing key; contains is asked first.
        const Json* web = payload.is_object() && payload.contains("youtubeWeb") ? &payload["youtubeWeb"] : nullptr;
        // The transport tells the two stored forms of a web frame apart: this one has the shape of
        // an API message and goes to the "youtube" mapper, others go to the page mapper.
        if (web != nullptr && web->is_object() && web->value("transport", Json()) == "youtube_web_restricted_api") {
            const Json* snippet = payload.contains("snippet") ? &payload["snippet"] : nullptr;
            // Only the JSON value true marks an upgrade; a missing field counts as false, and the
            // string "true" does not match.
            if (snippet != nullptr && snippet->is_object() && snippet->contains("newSponsorDetails") &&
                (*snippet)["newSponsorDetails"].is_object() &&
                (*snippet)["newSponsorDetails"].value("isUpgrade", Json(false)) == Json(true))
                return std::nullopt;  // a membership upgrade is never replayed
            auto api = payload_mapper("youtube");
            if (!api) return std::nullopt;
            return raw_replay_youtube_web_status((*api)(payload));
        }
        // The live-chat page's renderer mapping, registered by the web session.
        auto web_mapper = payload_mapper("youtube_web");
        if (!web_mapper) return std::nullopt;
        // The payload is passed a second time because the channel id is taken from it, not from
        // the mapped event.
        return raw_replay_channel((*web_mapper)(payload), payload);
    }
    if (std::find(std::begin(kReplayable), std::end(kReplayable), source) == std::end(kReplayable)) return std::nullopt;
    auto mapper = payload_mapper(source);
    if (!mapper) return std::nullopt;
    return (*mapper)(payload);
}

asio::awaitable<Status> start_connector_tasks(ConnectorSupervision& sup) {
    // The guard lives in the coroutine's frame until the awaited reconciliation has ended, which
    // gives reconcile_connector_tasks the lock it requires for its whole run.
    auto guard = co_await sup.lock_tasks();
    const std::optional<ConnectorSettings> none;  // named, see reconcile_connector_tasks
    co_return co_await reconcile_connector_tasks(sup, none, RestartCause::startup);
}

}  // namespace korvanel::runtime::connectors
