/*
 * Reads the live chat of one YouTube video, or of whichever video a channel has live, through the
 * session's browser. `run_web_source` turns a launch into a context and `run_web_source_with`
 * picks the mode: a video address goes straight to `run`, while a channel address starts two
 * coroutines that race. `discover_live_video` publishes the detected video id through a watch, and
 * `follow_detected_video` starts and cancels `run` to match it. Session updates carry the
 * generation number read at the start, and the loops end once the session has moved to another
 * one. A closed sender channel also ends every loop.
 */
#include "connectors/tasks/youtube_web/youtube_web_task.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "connectors/tasks/kit.h"
#include "connectors/youtube_channel/youtube_channel.h"
#include "connectors/youtube_web/dispatch.h"
#include "connectors/youtube_web/urls.h"
#include "core/async/task.h"
#include "core/async/watch.h"
#include "core/log.h"
#include "core/time.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/run_login.h"

namespace korvanel::connectors::tasks::youtube_web {

namespace {

namespace asio = boost::asio;
namespace session_ops = youtube_web_session;
using namespace std::chrono_literals;
using session_ops::YoutubeWebSessionState;
using youtube_web_browser::ChatPageReader;
using youtube_web_browser::SignedIn;
using youtube_web_browser::Stopped;
using youtube_web_browser::WebChatError;

// Fills in only the transport. The video run, the discovery loop, the early login and each change
// of video take a reporter of their own, so what one has noted, such as `unrecognised_item_seen`,
// does not carry over to another.
ReporterState fresh_reporter() {
    ReporterState r;
    r.transport = std::string(kTransport);
    return r;
}

// True once the session has left the generation `g` was read from. Callers then return without
// reporting, so a superseded run does not put its status over that of its successor.
bool generation_changed(const WebContext& ctx, std::uint64_t g) { return ctx.session->generation().load() != g; }

asio::awaitable<Reported> report(WebContext& ctx, ReporterState& reporter, std::string_view status,
                                 std::optional<std::string> code, bool force = false) {
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
    std::string word(status);
    // `force` is passed on to `publish_source_state`; only the read loop sets it, after a response
    // that forwarded money.
    auto publishing = publish_source_state(reporter, ctx.sender, std::move(word), std::move(code), force);
    co_return co_await std::move(publishing);
}

// The session state and the source status that a failure code stands for.
asio::awaitable<void> report_failure(WebContext& ctx, ReporterState& reporter, std::uint64_t g,
                                     const std::string& code) {
    // Both views come from the same code through separate mappings, with the session updated
    // before the status goes out.
    co_await session_ops::set_state(*ctx.session, g, session_ops::state_for_error_code(code), code);
    co_await report(ctx, reporter, session_ops::connector_status_for_error_code(code), code);
}

// Callers return on `channel_closed`, so closing the sender's channel ends the task from inside
// any of these waits.
asio::awaitable<WaitOutcome> wait(WebContext& ctx, milliseconds delay) {
    co_return co_await sleep_unless_cancelled(ctx.sender, delay);
}

}  // namespace

// Attempt 0 counts as 1, so the first wait is a full step. With the defaults, attempt 3 waits 15 s
// and attempt 9 is held at 30 s.
milliseconds attach_backoff(std::uint32_t attempt, const WebOptions& options) {
    const std::uint32_t steps = std::min(std::max<std::uint32_t>(attempt, 1), options.attach_steps_cap);
    return options.attach_step * steps;
}

// The code decides before the hint does: a changed page or a missing permission waits
// `quick_retry` and ignores the hint. Other codes take the larger of hint and floor, so with the 5
// s floor a hint of 2 s waits 5 s and a hint of 20 s waits 20 s.
milliseconds read_retry_delay(std::string_view code, milliseconds hint, const WebOptions& options) {
    // `run` leaves its read loop on this code before it asks for a delay, so the zero matters to
    // direct callers.
    if (code == "youtube_web_browser_closed") return milliseconds(0);
    if (code == "youtube_web_browser_navigation_changed" || code == "youtube_web_permission_required") {
        return options.quick_retry;
    }
    return std::max(hint, options.retry_floor);
}

// Runs a login and tells the caller whether to go on. `continues` means the login ended without a
// failure code and the browser may be asked for again; `stopped` means the channel closed, during
// the login or after a failed one. A failed login is not repeated here.
asio::awaitable<LoginWait> await_login(WebContext& ctx, ReporterState& reporter) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto g = ctx.session->generation().load();
    co_await session_ops::set_signed_in(*ctx.session, g, false);
    // Named first: g++ 12 destroys a temporary of a co_await expression twice.
    const std::optional<std::string> code = std::string("youtube_web_login_required");
    co_await report(ctx, reporter, "waiting", code);
    // The side that finishes first cancels the other, so a closing channel also cancels the login
    // under way. Index 0 is the login's answer, index 1 the closed channel.
    auto signing_in = session_ops::run_login(*ctx.session, *ctx.io, g, ctx.options.login);
    auto closed = ctx.sender.wait_closed();
    auto ended = co_await (std::move(signing_in) || std::move(closed));
    if (ended.index() == 1) co_return LoginWait::stopped;
    const std::optional<std::string> failure = std::get<0>(std::move(ended));
    if (!failure) co_return LoginWait::continues;
    // The session state follows the failure code, but the source status stays "waiting" instead of
    // being mapped from the code as in `report_failure`.
    co_await session_ops::set_state(*ctx.session, g, session_ops::state_for_error_code(*failure), failure);
    co_await report(ctx, reporter, "waiting", failure);
    // Parked until supervision restarts the source.
    co_await ctx.sender.wait_closed();
    co_return LoginWait::stopped;
}

// Reads one video until the channel closes, the generation changes or the caller cancels it. The
// outer loop gets a browser and attaches a reader; the inner loop reads and dispatches until a new
// attachment is needed. An address that does not parse ends the run at once, with no status.
asio::awaitable<void> run(std::string address, WebContext& ctx) {
    const auto video = connectors::youtube_web::parse_live_url(address);
    if (!video) co_return;
    auto& session = *ctx.session;
    const std::uint64_t g = session.generation().load();
    co_await session_ops::set_state(session, g, YoutubeWebSessionState::opening, std::nullopt);
    // Lives outside both loops and so survives a reconnect; the fields that must start afresh with
    // a new reader are set after each attach.
    DispatchState dispatch;
    ReporterState reporter = fresh_reporter();
    std::uint32_t attempt = 0;

    for (;;) {  // connect
        if (generation_changed(ctx, g)) co_return;
        co_await report(ctx, reporter, "connecting", std::nullopt);
        auto browser = co_await session_ops::ensure_browser(session, *ctx.io, g);
        if (!browser.ok()) {
            const std::string code = browser.error().code();
            // A login under way is not reported as a failure. The run joins the login wait and, if
            // that succeeds, asks for the browser again.
            if (code == "youtube_web_login_in_progress") {
                const LoginWait login = co_await await_login(ctx, reporter);
                if (login == LoginWait::stopped) co_return;
                continue;
            }
            co_await report_failure(ctx, reporter, g, code);
            // The one failure of this step that is waited out, for 30 s by default, before the
            // browser is asked for again.
            if (code == "youtube_web_browser_recovering") {
                const WaitOutcome waited = co_await wait(ctx, ctx.options.recovering_wait);
                if (waited == WaitOutcome::channel_closed) co_return;
                continue;
            }
            // Parked: only a restart of the source (a start or logout of the session) moves on.
            co_await ctx.sender.wait_closed();
            co_return;
        }
        // Getting the browser can suspend for long, so the generation is tested again before a
        // reader is attached.
        if (generation_changed(ctx, g)) co_return;
        // Every launch here is hidden, so no attach shows the window.
        auto attached = co_await youtube_web_browser::attach(*browser, *video, false, ctx.sender, ctx.options.reader);
        if (std::holds_alternative<Stopped>(attached)) co_return;
        // A failed attach is retried without a limit on the tries, each wait growing up to the
        // cap. The counter saturates because wrapping to 0 would drop the wait back to one step.
        if (auto* e = std::get_if<WebChatError>(&attached)) {
            co_await session_ops::set_state(session, g, session_ops::state_for_error_code(e->code), e->code);
            co_await report(ctx, reporter, "reconnecting", e->code);
            attempt = async::saturating_increment(attempt);
            const WaitOutcome waited = co_await wait(ctx, attach_backoff(attempt, ctx.options));
            if (waited == WaitOutcome::channel_closed) co_return;
            continue;
        }
        auto reader = std::move(std::get<std::unique_ptr<ChatPageReader>>(attached));
        reader->probe_required = true;
        co_await session_ops::set_chat_target(session, g, reader->target_id());
        // A new reader counts as a navigation: the channel announced for the old page is
        // forgotten, and `navigated` makes the read loop stamp the time before its first read.
        dispatch.last_announced_channel.clear();
        dispatch.navigated = true;
        dispatch.announce_again = false;
        // Stays true until a read yields a response, so a failed first read is repeated as an
        // initial one.
        bool needs_initial = true;

        bool reconnect = false;
        while (!reconnect) {  // read
            if (generation_changed(ctx, g)) co_return;
            if (dispatch.navigated || dispatch.announce_again) dispatch.last_navigation_at = time::now_utc_precise();
            auto read = co_await browser::run(*reader, needs_initial, ctx.sender);
            if (std::holds_alternative<Stopped>(read)) co_return;
            if (auto* response = std::get_if<Json>(&read)) {
                needs_initial = false;
                // After a good response an unknown sign-in is stored as not signed in; the failure
                // path below leaves the stored value alone in that case.
                co_await session_ops::set_signed_in(session, g, reader->signed_in == SignedIn::yes);
                co_await session_ops::set_detected_video(session, g, *video);
                const ChatPage page{reader->channel};
                const auto step = co_await dispatch_chat_response(*response, *video, page, dispatch, ctx.sender);
                // Any other step reads on without touching the session state or the source status.
                if (step != NextStep::go_live) continue;
                co_await session_ops::set_state(session, g, YoutubeWebSessionState::connected, std::nullopt);
                const auto& summary = dispatch.last_summary;
                // Set but not cleared during the run, so one unrecognised paid item marks every
                // later report of this reporter.
                if (summary.unrecognised_paid > 0) reporter.unrecognised_item_seen = true;
                const bool money = summary.forwarded_paid > 0 || summary.forwarded_jewels > 0;
                auto reporting = report(ctx, reporter, "live", std::nullopt, money);
                const Reported reported = co_await std::move(reporting);
                if (reported == Reported::stopped) co_return;
                // The read worked but the chat is over. The session shows an error while the
                // source waits; after `chat_disabled_wait` (60 s by default) the page is loaded
                // again with the same reader, so no new attach is needed. The reloaded page is
                // then read and announced as a new one.
                if (reader->chat_ended) {
                    const std::string code = "youtube_web_chat_disabled";
                    co_await session_ops::set_state(session, g, YoutubeWebSessionState::error, code);
                    co_await report(ctx, reporter, "waiting", code);
                    const WaitOutcome waited = co_await wait(ctx, ctx.options.chat_disabled_wait);
                    if (waited == WaitOutcome::channel_closed) co_return;
                    (void)co_await youtube_web_browser::navigate_chat(*reader);
                    needs_initial = true;
                    dispatch.navigated = true;
                    dispatch.announce_again = true;
                }
                continue;
            }
            const WebChatError failure = std::get<WebChatError>(read);
            // Only a definite answer is stored, so a read that failed before the sign-in was known
            // does not overwrite the earlier value.
            if (reader->signed_in != SignedIn::unknown) {
                co_await session_ops::set_signed_in(session, g, reader->signed_in == SignedIn::yes);
            }
            // Unknown is kept apart from no, because `is_sign_in_problem` judges the sign-in and
            // the failure code together.
            const auto signed_in = reader->signed_in == SignedIn::yes     ? session_ops::Tristate::yes
                                   : reader->signed_in == SignedIn::no    ? session_ops::Tristate::no
                                                                          : session_ops::Tristate::unknown;
            if (session_ops::is_sign_in_problem(signed_in, failure.code)) {
                // The reader is given up before the login starts; the outer loop attaches a new
                // one afterwards, with the attach backoff back at its first step.
                reader.reset();
                const LoginWait login = co_await await_login(ctx, reporter);
                if (login == LoginWait::stopped) co_return;
                attempt = 0;
                // `continue` tests the loop condition again, so setting this flag first is what
                // leaves the read loop, here and below.
                reconnect = true;
                continue;
            }
            co_await report_failure(ctx, reporter, g, failure.code);
            // Set for every failure that gets this far, even when the page is kept, so the next
            // good response is dispatched as if after a navigation.
            dispatch.navigated = true;
            dispatch.announce_again = true;
            const std::string& code = failure.code;
            // There is no page left to reload, so the outer loop asks for a browser at once, with
            // no delay.
            if (code == "youtube_web_browser_closed") {
                reader.reset();
                reconnect = true;
                continue;
            }
            // These codes load the chat page again on the same reader; others keep the page and
            // only wait. A missing permission is also on the short list of `read_retry_delay`, so
            // it reloads and then waits `quick_retry`.
            const bool reload = code == "youtube_web_network_error" || code == "youtube_web_schema_changed" ||
                                code == "youtube_web_browser_overflow" || code == "youtube_web_chat_unavailable" ||
                                code == "youtube_web_permission_required";
            if (reload) {
                (void)co_await youtube_web_browser::navigate_chat(*reader);
                needs_initial = true;
            }
            // A page that changed under the reader is read afresh from its new
            // frame; kept on the old one it would never be readable again.
            if (code == "youtube_web_browser_navigation_changed") needs_initial = true;
            const WaitOutcome waited = co_await wait(ctx, read_retry_delay(code, failure.retry_after, ctx.options));
            if (waited == WaitOutcome::channel_closed) co_return;
        }
    }
}

namespace {

using DetectedVideo = async::Watch<std::optional<std::string>>;

// Looks the channel up at fixed intervals and publishes changes to `detected`. A live video is
// published if it differs from the current one, and a definite "nothing live" clears it. An
// unclear answer keeps the last video, so one bad lookup does not cut off a chat being read. A
// browser failure other than a login or a recovery ends the loop, and with it the race in
// `run_web_source_with`.
asio::awaitable<void> discover_live_video(std::string channel_url, WebContext& ctx, DetectedVideo detected) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& session = *ctx.session;
    const std::uint64_t g = session.generation().load();
    ReporterState reporter = fresh_reporter();
    std::unique_ptr<youtube_channel::DiscoveryTarget> page;
    const auto named_channel = youtube_channel::channel_id_of_address(channel_url);
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        // Missed ticks are skipped, so a slow run never causes a burst afterwards.
        const auto now = std::chrono::steady_clock::now();
        // The first lookup is due at once. When no time is left to wait, the explicit test
        // replaces the one the wait would have made, so slow lookups still notice a closed
        // channel.
        if (next_tick > now) {
            const WaitOutcome waited = co_await wait(ctx, std::chrono::duration_cast<milliseconds>(next_tick - now));
            if (waited == WaitOutcome::channel_closed) co_return;
        } else if (ctx.sender.is_closed()) {
            co_return;
        }
        // Moves in whole intervals past the present. With 30 s ticks, a lookup that ran from 0 to
        // 70 s is followed by another at once, and the next is due at 90 s, not at 100 s.
        const auto started = std::chrono::steady_clock::now();
        while (next_tick <= started) next_tick += ctx.options.discovery_interval;
        if (generation_changed(ctx, g)) co_return;
        const auto status = co_await session_ops::status(session);
        // During a login the discovery page is given up and this tick skipped; a later tick opens
        // a new page.
        if (status.login_in_progress) {
            page.reset();
            continue;
        }
        if (!page) {
            auto browser = co_await session_ops::ensure_browser(session, *ctx.io, g);
            if (!browser.ok()) {
                const std::string code = browser.error().code();
                // Covers a login that began after the test above; like there, the tick is skipped
                // without a report.
                if (code == "youtube_web_login_in_progress") continue;
                co_await report_failure(ctx, reporter, g, code);
                if (code == "youtube_web_browser_recovering") continue;
                co_return;
            }
            // Opening is raced against `discovery_page_limit`, 12 s by default; index 1 means the
            // time ran out. `page` stays empty then, so the next tick opens another.
            auto opening = youtube_channel::open_discovery_target(*browser);
            auto limit = async::sleep_for(ctx.options.discovery_page_limit);
            auto opened = co_await (std::move(opening) || std::move(limit));
            if (opened.index() == 1 || !std::get<0>(opened).ok()) {
                co_await session_ops::record_discovery(session, g, "unavailable");
                // With a video already detected the failure is only recorded, so the statuses that
                // `run` reports for that video are not overlaid.
                if (!detected.current()) {
                    const std::string code = "youtube_web_discovery_unavailable";
                    co_await session_ops::set_state(session, g, YoutubeWebSessionState::waiting_for_live, code);
                    co_await report(ctx, reporter, "reconnecting", code);
                }
                continue;
            }
            page = std::move(*std::get<0>(opened));
        }
        const auto current = detected.current();
        auto ran = co_await youtube_channel::run_channel_discovery(*page, channel_url, current);
        // A failed lookup is given the shape of an "unavailable" answer, so one path below handles
        // both. Its page is dropped as well.
        Json result = Json{{"state", "unavailable"}};
        if (ran.ok()) result = std::move(*ran);
        else page.reset();
        if (generation_changed(ctx, g)) co_return;
        const auto state = result.find("state");
        const std::string recorded =
            state != result.end() && state->is_string() ? state->get<std::string>() : std::string("unavailable");
        co_await session_ops::record_discovery(session, g, recorded);
        if (const auto s = result.find("signedIn"); s != result.end() && s->is_boolean()) {
            co_await session_ops::set_signed_in(session, g, s->get<bool>());
        }
        auto verdict = session_ops::read_discovery_result(result);
        // The answer must be about the channel the address names.
        if (named_channel) {
            // An answer about another channel is handled like an unclear one; an answer without a
            // channel name is let through.
            const auto channel = result.find("channel");
            if (channel != result.end() && channel->is_string() && channel->get<std::string>() != *named_channel) {
                verdict = session_ops::DiscoveryOther{};
            }
        }
        if (std::holds_alternative<session_ops::DiscoveryOther>(verdict)) {
            page.reset();
            if (detected.current()) continue;
            const std::string code = "youtube_web_discovery_unavailable";
            co_await session_ops::set_state(session, g, YoutubeWebSessionState::waiting_for_live, code);
            co_await report(ctx, reporter, "waiting", code);
            continue;
        }
        if (auto* live = std::get_if<session_ops::DiscoveryLive>(&verdict)) {
            co_await session_ops::set_detected_video(session, g, live->video_id);
            // Publishing wakes `follow_detected_video`, which then drops the running read, so an
            // unchanged id must not be published again.
            if (detected.current() != live->video_id) detected.publish(live->video_id);
            continue;
        }
        // What remains is a definite answer that nothing is live. The watch is cleared last, and
        // only if it held a video, so repeated empty lookups do not wake the follower.
        co_await session_ops::set_detected_video(session, g, std::nullopt);
        co_await session_ops::set_state(session, g, YoutubeWebSessionState::waiting_for_live, std::nullopt);
        const std::optional<std::string> no_live = std::string("youtube_web_no_live_stream");
        co_await report(ctx, reporter, "waiting", no_live);
        if (detected.current()) detected.publish(std::nullopt);
    }
}

// Keeps `run` on the detected video. Without one it waits for a change; with one it races the
// read, a change and the closing of the channel. Only a change goes round the loop again: a `run`
// that returns by itself ends the follower, and so the discovery beside it.
asio::awaitable<void> follow_detected_video(DetectedVideo detected, WebContext& ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::uint64_t seen = 0;
    std::optional<std::string> video = detected.current();
    seen = detected.version();
    for (;;) {
        if (!video) {
            auto change = detected.changed(seen);
            auto closed = ctx.sender.wait_closed();
            auto raced = co_await (std::move(change) || std::move(closed));
            if (raced.index() == 1) co_return;
            video = std::get<0>(raced);
            continue;
        }
        auto watch_url = runtime::connectors::addresses::youtube_watch_url(*video);
        auto reading = run(std::move(watch_url), ctx);
        auto change = detected.changed(seen);
        auto closed = ctx.sender.wait_closed();
        // The race completes only when all its sides have ended, so the old run and its reader are
        // gone before the next video is started.
        auto raced = co_await (std::move(reading) || std::move(change) || std::move(closed));
        if (raced.index() != 1) co_return;
        video = std::get<1>(raced);
        // The old video's chat is over: the chat features forget it.
        runtime::connectors::ConnectorMessage ended(
            runtime::connectors::message::ChatEmojiContext{std::string(kSource), std::string(), std::string()});
        co_await send_message(ctx.sender, std::move(ended));
        // A switch straight to another video passes through here too, before the new run reports
        // "connecting".
        ReporterState reporter = fresh_reporter();
        const std::optional<std::string> no_live = std::string("youtube_web_no_live_stream");
        co_await report(ctx, reporter, "waiting", no_live);
    }
}

}  // namespace

// A non-empty channel address wins over the plain address. If the chosen text parses as a channel,
// discovery and follower run side by side; otherwise it is read as a video address.
asio::awaitable<void> run_web_source_with(std::string address, std::optional<std::string> channel_address,
                                          WebContext ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& session = *ctx.session;
    const std::uint64_t g = session.generation().load();
    const std::string source = channel_address && !channel_address->empty() ? *channel_address : address;
    const auto channel = youtube_channel::parse_channel_url(source);
    co_await session_ops::set_channel_target(session, g, channel);
    // The exchange reads and clears the request in one step, so one request leads to one login.
    if (session.login_requested().exchange(false)) {
        ReporterState reporter = fresh_reporter();
        const LoginWait login = co_await await_login(ctx, reporter);
        if (login == LoginWait::stopped) co_return;
    }
    if (!channel) {
        co_await run(source, ctx);
        co_return;
    }
    // Both coroutines take the watch by value, so the link between them rests on its copies
    // sharing one state.
    DetectedVideo detected(std::nullopt);
    auto discovery = discover_live_video(*channel, ctx, detected);
    auto follower = follow_detected_video(detected, ctx);
    // Whichever side ends cancels the other. Both hold `ctx` by reference, which works because it
    // lives in this coroutine's frame until the race is over.
    co_await (std::move(discovery) || std::move(follower));
}

// Needs both a web session and an I/O runtime; without either it reports `connector_not_available`
// once and ends. The options are the defaults.
asio::awaitable<void> run_web_source(runtime::connectors::TaskLaunch launch) {
    if (!launch.web_session || launch.io == nullptr) {
        const std::optional<std::string> code = std::string("connector_not_available");
        co_await report_status(launch.sender, kSource, "error", kTransport, code);
        co_return;
    }
    WebContext ctx{launch.web_session, launch.io, launch.sender, WebOptions{}};
    auto running = run_web_source_with(launch.url, launch.channel_url, std::move(ctx));
    try {
        co_await std::move(running);
    } catch (const boost::system::system_error& e) {
        // A race of waits (`||`) that is itself cancelled when supervision
        // stops the task ends with the cancellation as an exception; that is
        // the task's ordinary end, never a failure of the program.
        if (e.code() != asio::error::operation_aborted) throw;
    }
}

void register_youtube_web_task() { runtime::connectors::register_task_factory(std::string(kSource), &run_web_source); }

}  // namespace korvanel::connectors::tasks::youtube_web
