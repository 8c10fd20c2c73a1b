/*
 * Opens a background browser page on the YouTube home page and runs a channel discovery script in
 * it, returning the script's JSON object. open_discovery_target has to succeed first, since
 * run_channel_discovery evaluates in the session it attached. Both go through evaluate, which
 * races the browser's answer against a local timer. The DiscoveryTarget owns the page and asks the
 * browser to close it when destroyed.
 */
#include "connectors/youtube_channel/youtube_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "connectors/youtube_web_browser/page_scripts.h"
#include "core/async/task.h"
#include "youtube_browser/origins.h"

namespace korvanel::connectors::youtube_channel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using youtube_browser::PageScript;

// Compares the exact origin and path, so a consent page or another host does not count as home.
// The query is not part of pathname, so "/?hl=en" still matches.
constexpr youtube_browser::ScriptTemplate kOnHomePage{
    "home-page-check", R"js(location.origin === "https://www.youtube.com" && location.pathname === "/")js"};

Error unavailable(std::string why) { return Error("youtube_web_discovery_unavailable", std::move(why)); }

std::optional<std::string> channel_text_member(const Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Two limits apply: timeout_ms is sent to the browser and left out when 0, while limit bounds the
// wait on this side even if the browser never answers. An ok result only means the command was
// answered; callers still have to look under /result/value.
asio::awaitable<Result<Json>> evaluate(const DiscoveryTarget& target, const PageScript& script, bool await_promise,
                                       int timeout_ms, Clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!youtube_browser::is_alive(*target.browser())) co_return unavailable("the browser is gone");
    Json params = {{"expression", script.expression()}, {"returnByValue", true}, {"awaitPromise", await_promise}};
    if (timeout_ms > 0) params["timeout"] = timeout_ms;
    auto connection = target.browser()->connection();
    auto request = connection->send("Runtime.evaluate", std::move(params), target.session_id(),
                                    youtube_browser::CommandScope::page_script);
    auto timer = async::sleep_for(limit);
    // Whichever finishes first cancels the other. Index 0 is the browser's answer, index 1 the
    // timer.
    auto outcome = co_await (std::move(request) || std::move(timer));
    if (outcome.index() == 1) co_return Error("youtube_browser_call_timeout", "the page script did not finish");
    co_return std::move(std::get<0>(outcome));
}

// Parameters are taken by value because the coroutine runs detached and may outlive the
// DiscoveryTarget that started it; the shared pointer keeps the browser object alive until the
// call ends.
asio::awaitable<void> close_page(std::shared_ptr<youtube_browser::OwnedBrowser> browser, std::string id) {
    Json params = {{"targetId", std::move(id)}};
    std::string method = "Target.closeTarget";
    (void)co_await youtube_browser::call(std::move(browser), std::move(method), std::move(params));
}

}  // namespace

DiscoveryTarget::DiscoveryTarget(std::string target_id, std::shared_ptr<youtube_browser::OwnedBrowser> browser,
                                 asio::any_io_executor executor)
    : target_id_(std::move(target_id)), browser_(std::move(browser)), executor_(std::move(executor)) {}

DiscoveryTarget::~DiscoveryTarget() {
    // Without an executor there is nothing to run the close on, and without a browser nothing to
    // close.
    if (!browser_ || !executor_) return;
    // Never waits on the browser: the close runs by itself and its answer is ignored.
    auto closing = close_page(browser_, target_id_);
    asio::co_spawn(executor_, std::move(closing), asio::detached);
}

asio::awaitable<Result<std::unique_ptr<DiscoveryTarget>>> open_discovery_target(
    std::shared_ptr<youtube_browser::OwnedBrowser> browser) {
    Json create = {{"url", "about:blank"}, {"background", true}};
    auto created = co_await youtube_browser::call(browser, "Target.createTarget", std::move(create));
    const auto target_id = created.ok() ? channel_text_member(*created, "targetId") : std::nullopt;
    if (!target_id) co_return unavailable("no discovery page");
    auto executor = co_await asio::this_coro::executor;
    // Ownership starts here, before attaching: every later early return destroys the target and so
    // closes the page. Made any later, a failed attach would leave the page open in the browser.
    auto target = std::make_unique<DiscoveryTarget>(*target_id, browser, executor);
    Json attach = {{"targetId", *target_id}, {"flatten", true}};
    auto attached = co_await youtube_browser::call(browser, "Target.attachToTarget", std::move(attach));
    const auto session = attached.ok() ? channel_text_member(*attached, "sessionId") : std::nullopt;
    if (!session) co_return unavailable("the discovery page could not be attached");
    // Must precede the first evaluate, which sends its command to the target's session id.
    target->set_session(*session);
    const std::string home = std::string(youtube_browser::kYoutubeWebOrigin) + "/?hl=en";
    Json navigate = {{"url", home}};
    auto navigated = co_await youtube_browser::call(browser, "Page.navigate", std::move(navigate), *session);
    if (!navigated.ok()) co_return unavailable("the discovery page could not be opened");
    auto check = PageScript::fill(kOnHomePage, {});
    if (!check.ok()) co_return unavailable("the page check is unusable");
    // Up to 20 checks with 250 ms between them, so about 5 s of pauses plus the time the answers
    // take. A failed check counts as "not there yet", and running out of tries is not an error.
    for (int i = 0; i < 20; ++i) {
        auto answer = co_await evaluate(*target, *check, false, 0, 5s);
        if (answer.ok() && answer->value(Json::json_pointer("/result/value"), Json()) == Json(true)) break;
        co_await async::sleep_for(250ms);
    }
    // Still elsewhere after the wait: the script answers "loading".
    co_return std::move(target);
}

asio::awaitable<Result<Json>> run_channel_discovery(DiscoveryTarget& target, std::string channel_url,
                                                    std::optional<std::string> current_video) {
    const auto canonical = parse_channel_url(channel_url);
    if (!canonical) co_return Error("youtube_web_channel_invalid", "not a channel address");
    auto script = PageScript::fill(youtube_web_browser::kChannelDiscoveryScript,
                                   {{"__CHANNEL_URL__", Json(*canonical)},
                                    {"__CURRENT_VIDEO__", current_video ? Json(*current_video) : Json()}});
    if (!script.ok()) co_return unavailable("the discovery script is unusable");
    // One deadline covers all three attempts and the pauses between them. If the first attempt
    // uses 6 s, the second has a little under 8 s left.
    const auto deadline = Clock::now() + 14s;
    Result<Json> answer = unavailable("not run");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return unavailable("the discovery ran out of time");
        // On the first attempt the browser's own 13 s limit comes before the local one of nearly
        // 14 s. On a retry the remaining time can be shorter, and then the local timer ends the
        // wait; that timeout has a different error code and is not retried.
        answer = co_await evaluate(target, *script, true, 13000, left);
        if (answer.ok()) break;
        // The page changed under the evaluation: worth another try while the browser runs.
        const bool changed = answer.error().code() == "youtube_browser_cdp_context_changed";
        if (!changed || attempt >= 2 || !youtube_browser::is_process_running(*target.browser())) {
            co_return unavailable("the discovery script did not answer");
        }
        co_await async::sleep_for(250ms);
    }
    if (!answer.ok()) co_return unavailable("the discovery script did not answer");
    Json value = answer->value(Json::json_pointer("/result/value"), Json());
    // Accepts only an object whose sorted text is at most 4095 bytes and whose "state" is a
    // string. A missing /result/value becomes null and is refused here too.
    if (!value.is_object() || write_sorted(value).size() > 4095 || !channel_text_member(value, "state")) {
        co_return unavailable("the discovery answer is malformed");
    }
    co_return value;
}

// Only the /channel/ form carries the id: ".../channel/UCabc" gives "UCabc", while a handle
// address gives nullopt. The rest is returned unchecked, so the address should already be
// canonical; a trailing path would stay in the id.
std::optional<std::string> channel_id_of_address(std::string_view canonical) {
    constexpr std::string_view prefix = "https://www.youtube.com/channel/";
    if (canonical.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(canonical.substr(prefix.size()));
}

}  // namespace korvanel::connectors::youtube_channel
