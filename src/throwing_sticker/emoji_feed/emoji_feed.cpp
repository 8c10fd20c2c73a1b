#include "throwing_sticker/emoji_feed/emoji_feed.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/youtube_web/chat.h"
#include "connectors/youtube_web/responses.h"
#include "core/async/io_runtime.h"
#include "core/text.h"
#include "throwing_sticker/paid/paid_emoji.h"

namespace korvanel::throwing_sticker::emoji_feed {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 250ms;
constexpr auto kDefaultRetry = 15s;
constexpr auto kMaxRetry = std::chrono::seconds(86'400);
constexpr auto kSoonest = 500ms;  // between poll starts, however hurried
constexpr std::size_t kMaxConfigs = 64;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 "
    "Safari/537.36";

// The end of the JSON object or array starting at `start`, strings and their
// escapes skipped; npos when it does not close.
std::size_t value_end(std::string_view text, std::size_t start) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

net::HttpRequest feed_request(std::string method, std::string url) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.user_agent = std::string(kUserAgent);
    r.connect_timeout = 3s;
    r.timeout = 8s;
    r.max_body_bytes = kMaxAnswerBytes;
    r.require_https = true;
    r.use_env_proxy = false;
    r.follow_redirects = false;
    return r;
}

std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

asio::awaitable<Result<Json>> fetch_json(const net::HttpClient& client, net::HttpRequest request, bool page) {
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer.ok()) {
        if (answer.error().code() == "response_too_large") co_return Error::coded("emoji_response");
        co_return answer.error();
    }
    auto body = read_body(*answer, now_unix());
    if (!body.ok()) co_return body.error();
    if (!text::is_valid_utf8(*body)) co_return Error("emoji_not_utf8", "the answer is not UTF-8");
    if (page) co_return Json(std::move(*body));
    Json parsed = Json::parse(*body, nullptr, false);
    if (parsed.is_discarded()) co_return Error("emoji_not_json", "the answer is not JSON");
    co_return parsed;
}

std::vector<EmojiDetails> messages_of(const Json& renderer, std::string_view channel) {
    std::vector<EmojiDetails> out;
    for (auto& m : connectors::youtube_web_chat::collect_message_emojis(renderer, channel))
        out.push_back({std::move(m.id), std::move(m.author_id), std::move(m.images), m.sent_at, m.paid});
    return out;
}

// Delivers and answers whether the state is still there.
bool deliver(const std::weak_ptr<ThrowingStickerState>& weak, const emoji::FeedTarget& target, const Json& renderer,
             bool bootstrap) {
    auto state = weak.lock();
    if (!state) return false;
    emoji::deliver_feed_messages(*state, target, messages_of(renderer, target.channel_id), bootstrap);
    return true;
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
}

// The next poll's due time: sooner while emoji work waits for images.
std::chrono::steady_clock::time_point next_due(ThrowingStickerState& state, std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds timeout) {
    auto data = state.lock();
    const auto& m = data->chat_input;
    const auto now = state.clock().steady();
    const bool hurried = m.wake_deadline && *m.wake_deadline > now && (!m.pending_chat.empty() || !m.pending_paid.empty());
    return hurried ? start + std::min<std::chrono::steady_clock::duration>(timeout, kSoonest)
                   : std::chrono::steady_clock::now() + timeout;
}

asio::awaitable<Status> poll_live_chat(async::IoRuntime& io, std::weak_ptr<ThrowingStickerState> weak,
                                       emoji::FeedTarget target) {
    const net::HttpClient client(io);
    const std::string origin(kYouTubeOrigin);

    auto page_request = feed_request("GET", origin + "/live_chat?v=" + target.video_id + "&is_popout=1&hl=en");
    auto reading = fetch_json(client, std::move(page_request), true);
    auto page_text = co_await std::move(reading);
    if (!page_text.ok()) co_return page_text.error();
    const std::string page = page_text->get<std::string>();

    auto initial = json_after_marker(page, "window[\"ytInitialData\"] =");
    if (!initial) initial = json_after_marker(page, "var ytInitialData =");
    if (!initial) co_return Error::coded("emoji_bootstrap");
    auto context = find_client_context(page);
    if (!context) co_return Error::coded("emoji_context");
    const Json* renderer = connectors::youtube_web::find_live_chat_renderer(*initial);
    if (renderer == nullptr) co_return Error::coded("emoji_bootstrap");
    std::string token;
    const Json::json_pointer items("/header/liveChatHeaderRenderer/viewSelector/sortFilterSubMenuRenderer/subMenuItems");
    if (renderer->contains(items) && renderer->at(items).is_array()) {
        for (const Json& item : renderer->at(items)) {
            if (!item.is_object() || item.value("title", Json()) != Json("Live chat")) continue;
            const Json::json_pointer at("/continuation/reloadContinuationData/continuation");
            if (item.contains(at) && item.at(at).is_string()) token = item.at(at).get<std::string>();
            break;
        }
    }
    if (token.empty() || token.size() > kMaxTokenBytes) co_return Error::coded("emoji_live_chat_mode");
    if (!deliver(weak, target, *renderer, true)) co_return ok_status();

    bool bootstrap = true;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        auto request = feed_request("POST", origin + "/youtubei/v1/live_chat/get_live_chat");
        request.headers = {{"Content-Type", "application/json"}};
        request.body = Json{{"context", *context}, {"continuation", token}}.dump();
        auto polling = fetch_json(client, std::move(request), false);
        auto answer = co_await std::move(polling);
        if (!answer.ok()) co_return answer.error();
        const Json* polled = connectors::youtube_web::find_live_chat_renderer(*answer);
        if (polled == nullptr) co_return Error::coded("emoji_response");
        auto next = next_continuation(*polled);
        if (!next) co_return Error::coded("emoji_continuation");
        token = std::move(next->first);

        auto state = weak.lock();
        if (!state) co_return ok_status();
        emoji::deliver_feed_messages(*state, target, messages_of(*polled, target.channel_id), bootstrap);
        bootstrap = false;
        set_status(*state, target, "live");
        const auto due = next_due(*state, started, next->second);
        const async::Notify wakeup = state->emoji_wakeup();
        state.reset();

        asio::steady_timer timer(co_await asio::this_coro::executor, due);
        auto waiting = timer.async_wait(asio::use_awaitable) || wakeup.wait();
        co_await std::move(waiting);
        const auto soonest = started + kSoonest;
        if (std::chrono::steady_clock::now() < soonest) {
            auto pause = sleep(soonest - std::chrono::steady_clock::now());
            co_await std::move(pause);
        }
        (void)wakeup.try_take();
    }
}

// One 250 ms tick: the resolution step, and whether the target is the same.
bool tick(const std::weak_ptr<ThrowingStickerState>& weak, const std::optional<emoji::FeedTarget>& target) {
    auto state = weak.lock();
    if (!state) return false;
    paid_emoji::resolve_pending(*state);
    return emoji::feed_target(*state) == target;
}

// Ends when the target changes (or the state goes).
asio::awaitable<void> watch_target(std::weak_ptr<ThrowingStickerState> weak, emoji::FeedTarget target) {
    for (;;) {
        auto pause = sleep(kTick);
        co_await std::move(pause);
        if (!tick(weak, target)) co_return;
    }
}

asio::awaitable<void> run(async::IoRuntime& io, std::weak_ptr<ThrowingStickerState> weak) {
    for (;;) {
        std::optional<emoji::FeedTarget> target;
        {
            auto state = weak.lock();
            if (!state || state->lock()->stopping) co_return;
            paid_emoji::resolve_pending(*state);
            target = emoji::feed_target(*state);
            if (!target) set_status(*state, std::nullopt, "waiting");
        }
        if (!target) {
            auto pause = sleep(kTick);
            co_await std::move(pause);
            continue;
        }
        auto polling = poll_live_chat(io, weak, *target) || watch_target(weak, *target);
        auto ended = co_await std::move(polling);
        if (ended.index() == 1) continue;  // a new target, or the state is gone
        const Status& result = std::get<0>(ended);
        if (result.ok()) continue;
        const auto delay = refused_delay(result.error()).value_or(kDefaultRetry);
        if (auto state = weak.lock()) set_status(*state, target, "unavailable");
        for (auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(delay) / kTick; ticks > 0; --ticks) {
            auto pause = sleep(kTick);
            co_await std::move(pause);
            if (!tick(weak, target)) break;
        }
    }
}

}  // namespace

void spawn_feed(async::IoRuntime& io, std::weak_ptr<ThrowingStickerState> state) {
    asio::co_spawn(io.executor(), run(io, std::move(state)), asio::detached);
}

void set_status(ThrowingStickerState& state, const std::optional<emoji::FeedTarget>& target, std::string_view label) {
    auto data = state.lock();
    if (data->chat_connection.source == "youtube_web") return;
    if (target) {
        const auto& m = data->chat_input;
        if (target->epoch != m.catalogue_generation || !m.feed_target ||
            *m.feed_target != std::make_pair(target->video_id, target->channel_id)) {
            return;
        }
    }
    data->emoji_status = std::string(label);
}

std::optional<std::pair<std::string, std::chrono::milliseconds>> next_continuation(const Json& renderer) {
    const Json* list = renderer.is_object() && renderer.contains("continuations") ? &renderer["continuations"] : nullptr;
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const Json& element : *list) {
        if (!element.is_object()) continue;
        for (const char* key : {"timedContinuationData", "invalidationContinuationData", "reloadContinuationData"}) {
            const auto found = element.find(key);
            if (found == element.end() || !found->is_object()) continue;
            const auto token = found->find("continuation");
            if (token == found->end() || !token->is_string()) continue;
            std::string text = token->get<std::string>();
            if (text.empty() || text.size() > kMaxTokenBytes) continue;
            std::chrono::milliseconds timeout = 3000ms;
            const auto ms = found->find("timeoutMs");
            const bool whole = ms != found->end() && ms->is_number_integer() &&
                               (ms->is_number_unsigned() || ms->get<std::int64_t>() >= 0);
            if (whole) {
                timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(ms->get<std::uint64_t>(), 1000, 5000));
            }
            return std::make_pair(std::move(text), timeout);
        }
    }
    return std::nullopt;
}

std::optional<Json> json_after_marker(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = at + marker.size();
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
    const auto end = value_end(text, start);
    if (end == std::string_view::npos) return std::nullopt;
    Json value = Json::parse(text.substr(start, end - start), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Json> find_client_context(std::string_view page) {
    constexpr std::string_view kMarker = "ytcfg.set(";
    std::size_t from = 0;
    for (std::size_t seen = 0; seen < kMaxConfigs; ++seen) {
        const auto at = page.find(kMarker, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + kMarker.size();
        auto config = json_after_marker(page.substr(at), kMarker);
        if (!config || !config->is_object() || !config->contains("INNERTUBE_CONTEXT")) continue;
        const Json& context = (*config)["INNERTUBE_CONTEXT"];
        const Json::json_pointer version("/client/clientVersion");
        if (context.is_object() && context.contains(version) && context.at(version).is_string()) return context;
    }
    return std::nullopt;
}

std::optional<std::chrono::seconds> refused_delay(const Error& error) {
    if (error.code() != "emoji_refused") return std::nullopt;
    std::int64_t seconds = 0;
    const auto& text = error.message();
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc()) return kDefaultRetry;
    return std::chrono::seconds(seconds);
}

std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::int64_t now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    std::string_view digits = value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        return ec == std::errc() ? seconds : kMaxRetry.count();
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm tm{};
    const std::string copy(value);
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const std::int64_t at = static_cast<std::int64_t>(timegm(&tm));
    return at > now ? at - now : 0;
}

Result<std::string> read_body(const net::HttpResponse& answer, std::int64_t now) {
    if (answer.status == 429 || answer.status == 503) {
        const auto header = answer.header("retry-after");
        const auto asked = header ? retry_after_seconds(*header, now) : std::nullopt;
        const auto seconds = std::clamp<std::int64_t>(asked.value_or(kDefaultRetry.count()), kDefaultRetry.count(),
                                                      kMaxRetry.count());
        return Error("emoji_refused", std::to_string(seconds));
    }
    if (answer.status < 200 || answer.status > 299 || answer.body.size() > kMaxAnswerBytes) {
        return Error::coded("emoji_response");
    }
    return answer.body;
}

}  // namespace korvanel::throwing_sticker::emoji_feed
