/*
 * Joins the streamer's YouTube sign-in to the browser-based chat source: it connects, finds the
 * channel's live video, reports the combined status and signs out. Connect and logout hold the
 * supervisor's task lock from start to end, so they cannot interleave. Connect takes one of two
 * paths: with a usable token it updates the saved video, begins the web session and reconciles the
 * connector tasks; without one it opens a login page and returns the pending status. Store work
 * goes through a helper that keeps it off the coroutine's thread, and errors meant for the account
 * card are kept in the shared account state.
 */
#include "runtime/youtube_web_account/youtube_web_account.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/addresses.h"
#include "runtime/connectors/settings.h"
#include "runtime/connectors/supervision.h"
#include "store/feature_settings.h"
#include "store/store.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::runtime::youtube_web_account {

namespace asio = boost::asio;
namespace rc = runtime::connectors;
using Json = nlohmann::json;

namespace {

// Applies to failed discoveries as well as found videos, so repeated connects do not repeat a
// failing search.
constexpr auto kDiscoveryCacheLife = std::chrono::seconds(60);
constexpr auto kDiscoveryLimit = std::chrono::seconds(15);
// The longest wait for an aborted connector task; connect and logout go on after it whether or not
// the task has ended.
constexpr auto kTaskEndLimit = std::chrono::seconds(5);


// The web session's side of connect: a new run when one is needed.
asio::awaitable<Result<bool>> session_begin_start(AppRuntime& rt) {
    // Starting without a session or an io runtime is an error, whereas logout below treats the
    // same case as nothing to sign out of.
    if (!rt.youtube_web_session || rt.io == nullptr) co_return Error::coded("youtube_web_session_start_failed");
    auto beginning = ::korvanel::youtube_web_session::begin_start(*rt.youtube_web_session, *rt.io);
    co_return co_await std::move(beginning);
}

asio::awaitable<std::optional<std::string>> session_logout(AppRuntime& rt) {
    if (!rt.youtube_web_session || rt.io == nullptr) co_return std::nullopt;
    auto logging_out = ::korvanel::youtube_web_session::logout(*rt.youtube_web_session, *rt.io);
    co_return co_await std::move(logging_out);
}

// Runs f on the io runtime's blocking side and resumes with its result; without an io runtime f
// runs in place. Callers that use the store copy its handle into f, so f does not depend on their
// locals.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppRuntime& rt, F f) {
    if (rt.io == nullptr) co_return f();
    auto job = rt.io->run_blocking(std::move(f));
    co_return co_await std::move(job);
}

// None both when no URL is saved and when the saved one does not parse as a live address, so
// callers treat a malformed URL like an empty setting.
std::optional<std::string> saved_video(const rc::ConnectorSettings& s) {
    return s.youtube_web_url ? rc::addresses::parse_live_url(*s.youtube_web_url) : std::nullopt;
}

// Finding no stream, or several, is a successful discovery that still leaves no video to use, so
// both become codes here. One live stream is the case without an error.
std::optional<std::string> error_or_none(const Result<youtube_oauth::LiveDiscovery>& r) {
    if (!r.ok()) return r.error().code();
    switch (r->kind) {
        case youtube_oauth::LiveDiscovery::Kind::live: return std::nullopt;
        case youtube_oauth::LiveDiscovery::Kind::none: return "youtube_web_no_live_stream";
        case youtube_oauth::LiveDiscovery::Kind::several: return "youtube_web_discovery_selection_required";
    }
    return std::nullopt;
}

// The lock is held through the search, so a second caller waits and then normally finds the first
// one's answer in the cache.
asio::awaitable<Result<youtube_oauth::LiveDiscovery>> discover(AppRuntime& rt, YoutubeWebAccount& account) {
    auto& oauth = *rt.youtube_oauth;
    auto guard = co_await oauth.discovery_lock().lock();
    auto token = co_await oauth.access_token();
    if (!token.ok()) co_return Error::coded(youtube_oauth::public_error_code(token.error()));
    const auto now = oauth.now();
    // Time alone is not enough: an answer is also dropped, even within its 60 seconds, once the
    // discovery epoch has moved.
    if (account.cache && account.cache->epoch == oauth.discovery_epoch() && account.cache->valid_until > now) {
        oauth.policy().record_discovery_cache_hit();
        co_return account.cache->result;
    }
    // Looked at after the cache, so a fresh answer is still served during a pause. Just these two
    // kinds stop a new search, and the refusal is not cached, so the next call asks the policy
    // again.
    if (auto pause = oauth.policy().retry_pause_remaining(now);
        pause && (pause->kind == youtube_api_policy::YoutubeStreamFailure::DailyQuota ||
                  pause->kind == youtube_api_policy::YoutubeStreamFailure::RateLimit))
        co_return Error::coded("youtube_web_discovery_unavailable");
    auto channel = oauth.channel_id();
    if (!channel) co_return Error::coded("youtube_channel_not_found");
    const std::string endpoint = std::string(youtube_oauth::kApisOrigin) + std::string(youtube_oauth::kLiveBroadcastsPath);
    auto run = youtube_oauth::discover_live_video(oauth, oauth.policy(), endpoint, std::move(*token), std::move(*channel));
    // The whole run is bounded, however many pages and slow answers it
    // meets; the run left behind is cancelled at its current wait.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, kDiscoveryLimit);
    auto expired = limit.async_wait(asio::use_awaitable);
    // Whichever side finishes first decides the outcome: index 0 is the search, index 1 the timer.
    auto race = std::move(run) || std::move(expired);
    auto outcome = co_await async::on_strand(std::move(race));
    // Stands as the answer when the timer wins; a finished search replaces it, with its own error
    // if it failed.
    Result<youtube_oauth::LiveDiscovery> found = Error::coded("youtube_web_discovery_unavailable");
    if (outcome.index() == 0) found = std::move(std::get<0>(outcome));
    if (!found.ok() && found.error().code() == "youtube_oauth_reauth_required") oauth.mark_reauth_required();
    // The clock is read again, so the cache life counts from the end of the search: one that took
    // 10 seconds is still kept for a full 60.
    account.cache = CachedDiscovery{found, oauth.now() + kDiscoveryCacheLife, oauth.discovery_epoch()};
    co_return found;
}

// Records which video was chosen automatically, so that sync_auto_video can tell it from one the
// streamer saved. Logout passes an empty id, which is read back as no automatic video.
asio::awaitable<Status> write_auto_video(AppRuntime& rt, std::string id) {
    auto store = rt.store;
    auto write = [store, id]() { return store::put_setting_text(*store, kAutoVideoKey, Json(id).dump()); };
    auto written = co_await blocking(rt, std::move(write));
    if (!written.ok()) co_return Error::coded("youtube_web_session_start_failed");
    co_return Status{};
}

}  // namespace

// Null when the runtime has no account; callers check before use.
YoutubeWebAccount* account_of(AppRuntime& runtime) { return runtime.youtube_web_account.get(); }

// The store is written first and the copy in memory follows, so a failed write leaves the old
// generation in force. The write blocks, which is why the coroutines here call this through
// blocking.
Status raise_generation(AppRuntime& rt) {
    auto* account = account_of(rt);
    if (account == nullptr || !rt.store) return Error::coded("youtube_web_session_start_failed");
    auto next = store::features::write_youtube_web_account_generation(*rt.store);
    if (!next.ok()) return Error::coded("youtube_web_session_start_failed");
    account->with_state([&](YoutubeWebAccountState& s) { s.generation = *next; });
    return {};
}

asio::awaitable<Json> status(AppRuntime& rt) {
    auto sup = rc::supervision_of(rt);
    const rc::ConnectorSettings settings = sup ? sup->settings() : rc::default_connector_settings();
    const youtube_oauth::YoutubeOauthStatus oauth =
        rt.youtube_oauth ? rt.youtube_oauth->status() : youtube_oauth::YoutubeOauthStatus{};
    const bool delete_failed = rt.youtube_oauth && rt.youtube_oauth->logout_unfinished();
    YoutubeWebAccountState state;
    // One copy is taken in a single call, so the fields reported below belong to the same moment.
    if (auto* account = account_of(rt)) state = account->with_state([](YoutubeWebAccountState& s) { return s; });
    const auto saved = saved_video(settings);
    Json o = Json::object();
    o["available"] = oauth.available;
    o["authorized"] = oauth.authenticated;
    // A login under way counts as pending here only while a connect of this account is waiting for
    // it.
    o["pending"] = oauth.pending && state.pending_connect.has_value();
    o["reauthRequired"] = oauth.reauth_required;
    o["channelTitle"] = oauth.channel_title ? Json(*oauth.channel_title) : Json(nullptr);
    o["generation"] = state.generation;
    o["sourceActive"] = settings.youtube_provider == "youtube_web";
    o["savedVideoId"] = saved ? Json(*saved) : Json(nullptr);
    o["discoveredVideoId"] = state.discovered_video_id ? Json(*state.discovered_video_id) : Json(nullptr);
    std::optional<std::string> session_error;
    // Read without waiting: a browser launch holds the session lock for
    // seconds, and the account card polls this while a sign-in is pending.
    // Only a finished logout failure matters here, and none is being made
    // while the lock is held.
    if (rt.youtube_web_session) {
        auto held = rt.youtube_web_session->lock().try_lock();
        if (held.holds()) session_error = rt.youtube_web_session->inner().status.error;
    }
    // Later assignments win: an unfinished token deletion hides a failed session logout, and that
    // hides the error kept in the account state.
    std::optional<std::string> error = state.error;
    // A logout of the web session that did not finish is the account's to show too.
    if (session_error == "youtube_web_session_logout_failed") error = session_error;
    if (delete_failed) error = "youtube_oauth_token_delete_failed";
    o["error"] = error ? Json(*error) : Json(nullptr);
    co_return o;
}

// Answers whether a token can be had right now. On a failed sign-in check or token request the
// reason goes into the account state, where connect and status pick it up.
asio::awaitable<bool> ensure_ready(AppRuntime& rt) {
    auto* account = account_of(rt);
    if (account == nullptr || !rt.youtube_oauth) co_return false;
    if (!rt.youtube_oauth->status().authenticated) {
        account->with_state([](YoutubeWebAccountState& s) { s.error = "youtube_oauth_login_required"; });
        co_return false;
    }
    auto token = co_await rt.youtube_oauth->access_token();
    if (!token.ok()) {
        const std::string code(youtube_oauth::public_error_code(token.error()));
        account->with_state([&](YoutubeWebAccountState& s) { s.error = code; });
        co_return false;
    }
    // The token was fetched just to prove it can be; it is wiped at once, and users of a token ask
    // for their own.
    youtube_oauth::wipe(*token);
    co_return true;
}

// The returned code covers failures to save. A discovery that fails or finds no single live stream
// is left in the account state and returns none, so connect can carry on with the video already
// saved.
asio::awaitable<std::optional<std::string>> sync_auto_video(AppRuntime& rt) {
    auto* account = account_of(rt);
    auto sup = rc::supervision_of(rt);
    if (account == nullptr || !sup || !rt.youtube_oauth) co_return std::nullopt;
    const rc::ConnectorSettings settings = sup->settings();
    if (settings.youtube_provider != "youtube_web") co_return std::nullopt;
    const auto saved = saved_video(settings);
    auto store = rt.store;
    auto read = [store]() { return store::features::read_text_setting(*store, kAutoVideoKey); };
    auto auto_text = co_await blocking(rt, std::move(read));
    std::optional<std::string> auto_video;
    // An unreadable setting counts as no automatic video, which errs towards keeping the saved
    // one.
    if (auto_text.ok() && *auto_text && !(*auto_text)->empty()) auto_video = **auto_text;
    // With A saved and A recorded as automatic, a newly found B replaces it. With C saved and A
    // recorded, C is the streamer's own choice and stays. With nothing saved, the found video is
    // taken.
    const bool saved_is_auto = !saved || saved == auto_video;

    auto found = co_await discover(rt, *account);
    const auto code = error_or_none(found);
    std::optional<std::string> video;
    if (found.ok() && found->kind == youtube_oauth::LiveDiscovery::Kind::live) video = found->video_id;
    // Written before the early return below, so a search without a result also clears the video
    // shown from an earlier one.
    account->with_state([&](YoutubeWebAccountState& s) {
        s.discovered_video_id = video;
        s.error = code;
    });
    if (!video) co_return std::nullopt;
    if (saved_is_auto && saved != video) {
        rc::ConnectorSettings next = settings;
        next.youtube_web_url = rc::addresses::youtube_watch_url(*video);
        // The settings in memory change first because the save writes what the supervisor holds;
        // if the save fails the old copy goes back, so memory and store agree again.
        sup->replace_settings(next);
        auto save = [sup]() { return rc::save_connector_settings(*sup); };
        auto saved_now = co_await blocking(rt, std::move(save));
        if (!saved_now.ok()) {
            sup->replace_settings(settings);
            co_return "youtube_web_session_start_failed";
        }
    } else if (!saved_is_auto && saved != video) {
        // The streamer's own video stays, and the automatic mark is left as it was.
        co_return std::nullopt;
    }
    // Reached after a replacement, and also when the saved video already equals the found one. In
    // that case the saved video becomes the automatic one and a later stream may replace it.
    auto written = co_await write_auto_video(rt, *video);
    if (!written.ok()) co_return written.error().code();
    co_return std::nullopt;
}

// The expected video is the one the caller believes is saved; a mismatch is refused before
// anything changes. A login also requires it, while an account that is already signed in can
// connect without one and let discovery supply the video.
asio::awaitable<Result<Json>> connect(AppRuntime& rt, std::optional<std::string> expected) {
    auto* account = account_of(rt);
    auto sup = rc::supervision_of(rt);
    if (account == nullptr || !sup || !rt.youtube_oauth) co_return Error::coded("youtube_web_session_start_failed");
    auto& oauth = *rt.youtube_oauth;
    auto tasks_guard = co_await sup->lock_tasks();
    // This copy must stay as it was before the video is updated: the reconcile below compares
    // against it, and the login path remembers its video.
    const rc::ConnectorSettings settings = sup->settings();
    if (!rc::youtube_web_video_matches(settings, expected)) co_return Error::coded("youtube_web_session_source_changed");
    // Signing in over a token that could not be deleted is refused until the logout has finished.
    if (oauth.logout_unfinished()) co_return Error::coded("youtube_oauth_token_delete_failed");
    if (co_await ensure_ready(rt)) {
        auto raise = [&rt]() { return raise_generation(rt); };
        auto raised = co_await blocking(rt, std::move(raise));
        if (!raised.ok()) co_return raised.error();
        account->with_state([](YoutubeWebAccountState& s) {
            s.pending_connect.reset();
            s.error.reset();
        });
        if (auto code = co_await sync_auto_video(rt)) co_return Error::coded(*code);
        // Read again because sync_auto_video may just have replaced the saved video.
        const rc::ConnectorSettings now = sup->settings();
        if (rc::has_youtube_web_target(now)) {
            // Checked a second time because discovery takes a while and may itself have found that
            // a new sign-in is required. If so, the session is not started, but the tasks are
            // still reconciled.
            const bool still_ready = co_await ensure_ready(rt);
            if (still_ready) {
                auto beginning = session_begin_start(rt);
                auto begun = co_await std::move(beginning);
                if (!begun.ok()) co_return begun.error();
                // A new run: the old task goes, so the one reconcile starts works for it.
                if (*begun) {
                    if (auto it = sup->tasks().find("youtube_web"); it != sup->tasks().end()) {
                        // The handle is copied out before the erase, which destroys the entry
                        // holding it. Erasing first also means the reconcile below finds no task
                        // under this name and can start a new one.
                        auto handle = it->second.handle;
                        sup->tasks().erase(it);
                        handle.abort();
                        auto ended = handle.join(kTaskEndLimit);
                        (void)co_await std::move(ended);
                    }
                }
            }
        }
        // The supervisor applies the settings in force; the copy taken first
        // is what it compares them with, so a new auto video is applied.
        const std::optional<rc::ConnectorSettings> previous(settings);
        auto applied = co_await rc::reconcile_connector_tasks(*sup, previous, rc::RestartCause::settings_saved);
        if (!applied.ok()) co_return Error::coded("youtube_web_session_start_failed");
        co_return co_await status(rt);
    }
    const auto oauth_status = oauth.status();
    if (!expected) co_return Error::coded("youtube_web_session_save_source_first");
    // Signed in but not ready means the token request failed; ensure_ready has left the reason in
    // the account state, and the general code covers the case where none is there.
    if (oauth_status.authenticated) {
        auto error = account->with_state([](YoutubeWebAccountState& s) { return s.error; });
        co_return Error::coded(error.value_or("youtube_oauth_failed"));
    }
    const auto saved = saved_video(settings);
    const bool same_pending = account->with_state([&](YoutubeWebAccountState& s) {
        return s.pending_connect.has_value() && *s.pending_connect == saved;
    });
    // A repeated connect for the same video while its login is open returns the status and keeps
    // that login. If the saved video has changed, a new login is started.
    if (oauth_status.pending && same_pending) co_return co_await status(rt);
    // The login needs the address this server is reached at, which is unknown until the server has
    // set it.
    std::optional<std::string> origin;
    if (auto held = rt.http_origin.lock(); held.ok()) origin = **held;
    if (!origin) co_return Error::coded("youtube_oauth_origin_unavailable");
    auto url = co_await oauth.start_login(*origin);
    if (!url.ok()) co_return Error::coded(youtube_oauth::public_error_code(url.error()));
    auto raise = [&rt]() { return raise_generation(rt); };
    auto raised = co_await blocking(rt, std::move(raise));
    // Without a stored generation the login must not go on, so it is cancelled before the error is
    // returned.
    if (!raised.ok()) {
        (void)oauth.cancel_login();
        co_return raised.error();
    }
    // Recorded before the browser opens, so a status request made meanwhile already shows the
    // login as pending.
    account->with_state([&](YoutubeWebAccountState& s) {
        s.pending_connect = saved;
        s.error.reset();
    });
    // If the page cannot be opened nobody can finish the login, so both the login and the record
    // of it are undone. The URL is wiped on this way out and on the successful one.
    if (auto opened = oauth.open_authorization_url(*url); !opened.ok()) {
        (void)oauth.cancel_login();
        account->with_state([](YoutubeWebAccountState& s) { s.pending_connect.reset(); });
        youtube_oauth::wipe(*url);
        co_return Error::coded(youtube_oauth::public_error_code(opened.error()));
    }
    youtube_oauth::wipe(*url);
    co_return co_await status(rt);
}

// Stops the chat task first, then clears the account state, signs out of both services and records
// the connector as stopped. The two sign-out results are kept and reported last, so a failure
// there does not skip the local clean-up.
asio::awaitable<Result<Json>> logout(AppRuntime& rt) {
    auto* account = account_of(rt);
    auto sup = rc::supervision_of(rt);
    if (account == nullptr || !sup || !rt.youtube_oauth) co_return Error::coded("youtube_web_session_start_failed");
    auto tasks_guard = co_await sup->lock_tasks();
    // Read once under the task lock; chat is told about the logout just when this source is the
    // one in use.
    const bool selected = sup->settings().youtube_provider == "youtube_web";
    // Both generations move before the task goes, so whatever the old task
    // still sends or writes is recognised as stale and dropped.
    if (selected) sup->chat_generation.fetch_add(1);
    if (rt.youtube_web_session) rt.youtube_web_session->generation().fetch_add(1);
    if (auto it = sup->tasks().find("youtube_web"); it != sup->tasks().end()) {
        auto handle = it->second.handle;
        sup->tasks().erase(it);
        handle.abort();
        auto ended = handle.join(kTaskEndLimit);
        (void)co_await std::move(ended);
    }
    if (selected && rt.features) {
        rt.features->chat_emoji_context_changed(rt, "", "");
        rt.features->chat_provider_state_changed(rt, "youtube_web", "waiting", "youtube_oauth_login_required");
    }
    // Raised before the sign-out, so a failed write returns here with the sign-in still in place,
    // though the chat task has already been stopped.
    auto raise = [&rt]() { return raise_generation(rt); };
    auto raised = co_await blocking(rt, std::move(raise));
    if (!raised.ok()) co_return raised.error();
    account->with_state([](YoutubeWebAccountState& s) {
        s.discovered_video_id.reset();
        s.pending_connect.reset();
        s.error.reset();
    });
    auto signed_out = co_await rt.youtube_oauth->logout();
    auto logging_out = session_logout(rt);
    const auto session_code = co_await std::move(logging_out);
    // With the mark empty, a video URL still in the settings counts as the streamer's own choice
    // at the next connect and is not replaced by a different found video.
    auto cleared = co_await write_auto_video(rt, "");
    if (!cleared.ok()) co_return cleared.error();
    auto store = rt.store;
    // The session id is copied into the job along with the store handle, so the job does not read
    // the runtime from another thread.
    auto write_state = [store, session = rt.session_id]() {
        store::ConnectorStatusUpdate u;
        u.session_id = session;
        u.source = "youtube_web";
        u.status = "stopped";
        u.transport = "youtube-web-browser";
        u.last_error = "youtube_oauth_login_required";
        return store::upsert_connector_state(*store, u);
    };
    auto stopped = co_await blocking(rt, std::move(write_state));
    if (!stopped.ok()) co_return Error::coded("youtube_web_session_start_failed");
    // The OAuth failure is reported ahead of a web session failure when both occurred; whichever
    // is returned is also kept in the account state, so later status answers still show it.
    if (!signed_out.ok()) {
        const std::string code(youtube_oauth::public_error_code(signed_out.error()));
        account->with_state([&](YoutubeWebAccountState& s) { s.error = code; });
        co_return Error::coded(code);
    }
    if (session_code) {
        account->with_state([&](YoutubeWebAccountState& s) { s.error = session_code; });
        co_return Error::coded(*session_code);
    }
    co_return co_await status(rt);
}

}  // namespace korvanel::runtime::youtube_web_account
