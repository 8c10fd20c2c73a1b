/*
 * Follows a streamer's YouTube live chat through the Streamlabs web API and sends messages and
 * provider states to the connector channel. Each pass of run fetches the widget configuration,
 * takes the access token from it, waits for an active broadcast and then polls its chat page by
 * page. Client holds both tokens and renews the access token in place. Failures travel as short
 * codes to the end of the pass, where the code is reported and selects the wait before everything
 * starts again from the configuration. The task ends when the channel closes or the alert-box
 * address is refused.
 */
#include "connectors/streamlabs_chat.h"

#include "chat/emoji.h"
#include "chat/record.h"
#include "connectors/socketio_pump.h"
#include "connectors/streamlabs.h"
#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "connectors/youtube_stream.h"
#include "core/async/task.h"
#include "core/time.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace korvanel::connectors::tasks::streamlabs_chat {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorSender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;
// A page with more items is refused as a schema error; it is not cut to this length.
constexpr std::size_t kMaxItems = 2000;
// Applies to the access tokens and to the page token, counted in bytes.
constexpr std::size_t kMaxTokenBytes = 16'384;


// Treats a wrong type, an empty string and an oversized one alike as missing. Nothing is
// shortened, since a cut token would be useless.
std::optional<std::string> sized_text(const Json* value, std::size_t max) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s.size() > max) return std::nullopt;
    return s;
}

// The codes after which Streamlabs asks for patience, not a quick retry.
constexpr std::string_view kPenaltyCodes[] = {"streamlabs_chat_rate_limited", "streamlabs_chat_forbidden",
                                              "streamlabs_chat_auth"};

struct StatusCode {
    long status;
    std::string_view code;
};
// Looked up before the general test for a 2xx status. The 401 entry also drives the token refresh
// in authorize, and its code must stay the one compared there.
constexpr StatusCode kStatusCodes[] = {{401, "streamlabs_chat_auth"},
                                       {429, "streamlabs_chat_rate_limited"},
                                       {403, "streamlabs_chat_forbidden"}};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// widget_token and access_token must both be set before authorize is called. The options are held
// by reference and must outlive the client; in run they live in the same coroutine frame.
class Client {
public:
    Client(async::IoRuntime& io, const ChatOptions& options) : http_(http_user_agent_client(io)), options_(options) {}

    asio::awaitable<Result<Json>> request_json(std::string path, const Pairs& pairs, bool with_token) const {
        net::HttpRequest request;
        request.url = options_.api_origin + "/api/v5/" + path;
        // Names and values are encoded, while the path is appended as it stands. The configuration
        // request ends in "widget/config?widget=chat_box&token=" followed by the token.
        for (std::size_t i = 0; i < pairs.size(); ++i)
            request.url += (i == 0 ? "?" : "&") + form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
        request.headers = {{"Accept", "application/json"}};
        if (with_token) request.headers.emplace_back("Authorization", "Bearer " + access_token);
        request.timeout = options_.request_limit;
        auto answer = co_await http_.send(std::move(request), kChatBodyLimit);
        if (!answer.ok()) {
            // The two codes about reading the body are passed on as they are; every other
            // transport error is reported as one network code.
            const auto& c = answer.error().code();
            if (c == "response_too_large" || c == "response_read_failed") co_return Error::coded(c);
            co_return Error::coded("streamlabs_chat_network");
        }
        for (const auto& s : kStatusCodes) {
            if (answer->status == s.status) co_return Error::coded(s.code);
        }
        if (answer->status < 200 || answer->status > 299) co_return Error::coded("streamlabs_chat_http");
        auto parsed = parse_peer_json(answer->body, 64);
        if (!parsed.ok()) co_return Error::coded("streamlabs_chat_schema");
        co_return std::move(*parsed);
    }

    // The authorized request, with one token refresh after a 401.
    asio::awaitable<Result<Json>> authorize(std::string path, Pairs pairs) {
        // Path and pairs are copied into the call because the same request may be sent again after
        // the refresh.
        auto first = co_await request_json(path, pairs, true);
        if (first.ok() || first.error().code() != "streamlabs_chat_auth") co_return first;
        const Pairs none;
        // Sent without the Authorization header: the widget token in the path identifies the
        // request, as the access token has just been refused.
        auto refreshed = co_await request_json("youtube/web/token/" + widget_token, none, false);
        if (!refreshed.ok()) co_return refreshed.error();
        auto token = sized_text(json_member(*refreshed, "encrypted_access_token"), kMaxTokenBytes);
        if (!token) co_return Error::coded("streamlabs_chat_auth");
        // Kept in the client, so later requests start with the new token. A second 401 is returned
        // to the caller without another refresh.
        access_token = std::move(*token);
        co_return co_await request_json(path, pairs, true);
    }

    std::string widget_token;
    std::string access_token;

private:
    ConnectorHttpClient http_;
    const ChatOptions& options_;
};

asio::awaitable<void> state(const ConnectorSender& sender, std::string_view st, std::string detail = {}) {
    ConnectorMessage message(msg::ChatProviderState{std::string(kSource), std::string(st), std::move(detail)});
    co_await send_message(sender, std::move(message));
}

enum class Step { ended, failed };

}  // namespace

Result<ChatPage> parse_messages(const Json& answer, const ChatOptions& options) {
    if (!answer.is_object()) return Error::coded("streamlabs_chat_schema");
    // Comes before the schema checks, so an ended chat is reported as ended even if the answer
    // lacks items or a next token. An "offlineAt" that is null does not count.
    if (const Json* offline = json_member(answer, "offlineAt"); offline != nullptr && offline->is_string())
        return Error::coded("streamlabs_chat_ended");
    const Json* items = json_member(answer, "items");
    // A missing or empty token fails the page. The caller relies on this: it takes an empty page
    // token as the sign that no page has been read yet.
    auto next = sized_text(json_member(answer, "nextPageToken"), kMaxTokenBytes);
    if (items == nullptr || !items->is_array() || items->size() > kMaxItems || !next)
        return Error::coded("streamlabs_chat_schema");
    ChatPage page;
    page.items.assign(items->begin(), items->end());
    page.next_page_token = std::move(*next);
    page.interval = options.poll_floor;
    if (const Json* interval = json_member(answer, "pollingIntervalMillis");
        interval != nullptr && (interval->is_number_unsigned() || interval->is_number_integer())) {
        const auto ms = std::chrono::milliseconds(interval->get<std::int64_t>());
        // Keeps the wait between floor and ceiling. With a floor of 2 s and a ceiling of 10 s, 500
        // gives 2 s, 5000 gives 5 s and 60000 gives 10 s; missing, negative or non-integer values
        // give the floor.
        if (ms > options.poll_floor) page.interval = std::min(ms, options.poll_ceiling);
    }
    return page;
}

// Tells two cases apart: no linked YouTube account, which is retried with growing waits, and a
// linked account without a usable token, whose code brings the penalty wait.
Result<std::string> youtube_account(const Json& config) {
    const Json* platforms = json_member(config, "platforms2");
    if (platforms == nullptr || !platforms->is_object() || !sized_text(json_member(*platforms, "youtube_account"), 128))
        return Error::coded("streamlabs_chat_youtube_missing");
    const Json* oauths = json_member(config, "encrypted_oauths");
    auto token = oauths != nullptr ? sized_text(json_member(*oauths, "youtube_account"), kMaxTokenBytes) : std::nullopt;
    if (!token) return Error::coded("streamlabs_chat_auth");
    return *token;
}

namespace {

const icu::RegexPattern* shortcode_pattern() {
    // Built once for the process; matching never changes a pattern, so the
    // callers share it.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        // Must start as U_ZERO_ERROR, because ICU functions do nothing when handed a status that
        // already reports a failure.
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::unique_ptr<icu::RegexPattern> p(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(":[^\\s:]{1,128}:"), 0, where, status));
        if (U_FAILURE(status)) p.reset();
        return p;
    }();
    return pattern.get();
}

// The pointer refers into the item and is valid only while that item lives unchanged. It is null
// for items that carry no text message.
const std::string* item_text(const Json& item) {
    const Json* snippet = json_object_member(item, "snippet");
    const Json* details = snippet != nullptr ? json_object_member(*snippet, "textMessageDetails") : nullptr;
    const Json* text = details != nullptr ? json_member(*details, "messageText") : nullptr;
    return text != nullptr && text->is_string() ? &text->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Searches anywhere in the text: ":smile:" matches and "10:30" does not, but "10:30:45" does,
// through ":30:". A pattern or matcher that fails counts as no shortcode.
bool has_shortcode(std::string_view text) {
    const icu::RegexPattern* pattern = shortcode_pattern();
    if (pattern == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    // Needs a name of its own, since the matcher keeps a reference to the string and not a copy.
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
    if (U_FAILURE(status)) return false;
    const bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

// Gives nothing when the item is no chat message. The early returns below still deliver the
// message and leave standard_emojis unset, which differs from an empty list.
std::optional<ChatItem> parse_chat_item(const Json& item) {
    auto message = chat::parse_youtube_chat_message(item);
    if (!message) return std::nullopt;
    ChatItem out{std::move(*message), std::nullopt};
    const std::string* text = item_text(item);
    if (text == nullptr) return out;
    // U+FFFC and a shortcode are checked in this order, both before the search.
    if (text->find("\xEF\xBF\xBC") != std::string::npos) return out;
    if (has_shortcode(*text)) return out;
    const auto found = chat::find_standard_emojis(*text);
    if (found.empty()) return out;
    std::vector<runtime::connectors::EmojiImage> entries;
    entries.reserve(found.size());
    for (const auto& url : found) entries.push_back(runtime::connectors::EmojiImage{url, url, false});
    out.standard_emojis = std::move(entries);
    return out;
}

// Penalty codes wait a fixed time whatever the attempt. For other codes the backoff limit is 30
// times the base, so 30 s for a base of 1 s, and the result is raised to backoff_floor if it is
// shorter.
std::chrono::milliseconds retry_delay(std::string_view c, std::uint32_t attempt, const ChatOptions& options) {
    if (std::find(std::begin(kPenaltyCodes), std::end(kPenaltyCodes), c) != std::end(kPenaltyCodes))
        return options.penalty_wait;
    return std::max(async::backoff_delay(attempt, options.backoff_base, options.backoff_base * 30),
                    options.backoff_floor);
}

asio::awaitable<void> run(std::string alert_box_url, ConnectorSender sender, async::IoRuntime& io,
                          ChatOptions options) {
    auto widget_token = connectors::streamlabs::parse_alert_box_url(alert_box_url);
    if (!widget_token) {
        // A refused address is reported once and ends the task, since trying the same text again
        // cannot succeed.
        co_await state(sender, "error", "invalid_streamlabs_alert_box_url");
        co_return;
    }
    Client client(io, options);
    client.widget_token = *widget_token;
    std::uint32_t attempt = 0;
    for (;;) {
        if (sender.is_closed()) co_return;
        co_await state(sender, "connecting");
        const auto started = Clock::now();
        std::string failure;
        const Pairs config_query{{"widget", "chat_box"}, {"token", *widget_token}};
        auto config = co_await client.request_json("widget/config", config_query, false);
        Result<std::string> token = config.ok() ? youtube_account(*config) : Result<std::string>(config.error());
        if (!token.ok()) {
            failure = token.error().code();
        } else {
            client.access_token = std::move(*token);
            std::optional<youtube_stream::LiveBroadcastTarget> broadcast;
            // Having no broadcast is not a failure: the loop reports "waiting" and asks again with
            // the same token, without raising the attempt count. It ends with a broadcast or with
            // a failure code.
            while (failure.empty() && !broadcast) {
                Pairs query{{"part", "snippet"}, {"broadcastStatus", "active"}, {"broadcastType", "all"}};
                auto answer = co_await client.authorize("ytapi/liveBroadcasts", std::move(query));
                auto found = answer.ok() ? youtube_stream::parse_broadcast(*answer)
                                         : Result<std::optional<youtube_stream::LiveBroadcastTarget>>(answer.error());
                if (!found.ok()) {
                    failure = found.error().code();
                } else if (*found) {
                    broadcast = **found;
                } else {
                    co_await state(sender, "waiting", "streamlabs_chat_no_live");
                    auto waited = co_await sleep_unless_cancelled(sender, options.no_live_wait);
                    if (waited == WaitOutcome::channel_closed) co_return;
                }
            }
            if (broadcast) {
                // Sent before the first page is requested, so it precedes the messages of this
                // broadcast.
                ConnectorMessage context(
                    msg::ChatEmojiContext{std::string(kSource), broadcast->video_id, broadcast->channel_id});
                co_await send_message(sender, std::move(context));
                std::string page_token;
                while (failure.empty()) {
                    Pairs query{{"liveChatId", broadcast->live_chat_id},
                                {"part", "id,snippet,authorDetails"},
                                {"pageToken", page_token}};
                    auto answer = co_await client.authorize("ytapi/liveChat/messages", std::move(query));
                    // Taken once per page before parsing, so all messages of a page share it,
                    // while the second time in ChatIngressTiming is read anew for each message.
                    const auto arrived = Clock::now();
                    auto page = answer.ok() ? parse_messages(*answer, options) : Result<ChatPage>(answer.error());
                    if (!page.ok()) {
                        failure = page.error().code();
                        break;
                    }
                    // The history present when polling starts is never replayed.
                    if (!page_token.empty()) {
                        for (const Json& item : page->items) {
                            auto parsed = parse_chat_item(item);
                            // An item that cannot be read is passed over and does not fail the
                            // page.
                            if (!parsed) continue;
                            parsed->message.ingress = runtime::connectors::ChatIngressTiming{
                                std::string(kChatTransport), arrived, Clock::now(), std::nullopt};
                            ConnectorMessage delivered(msg::ChatMessage{std::string(kSource), std::move(parsed->message),
                                                                        std::move(parsed->standard_emojis)});
                            co_await send_message(sender, std::move(delivered));
                        }
                    }
                    page_token = std::move(page->next_page_token);
                    co_await state(sender, "live");
                    auto waited = co_await sleep_unless_cancelled(sender, page->interval);
                    if (waited == WaitOutcome::channel_closed) co_return;
                }
            }
        }
        // Both loops above are left with a failure code set, so the error state below names a
        // reason. A closed channel ends the task before that.
        if (sender.is_closed()) co_return;
        co_await state(sender, "error", failure);
        // Resets the count before the delay is computed, so a pass that lasted longer than
        // long_lived is followed by the wait of attempt 0. The time includes any waiting for a
        // broadcast.
        if (Clock::now() - started > options.long_lived) attempt = 0;
        auto waited = co_await sleep_unless_cancelled(sender, retry_delay(failure, attempt, options));
        if (waited == WaitOutcome::channel_closed) co_return;
        // Raised after the wait, so the first failure is delayed as attempt 0.
        attempt = async::saturating_increment(attempt);
    }
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    // Without a runtime no request can be made; the task ends without sending a state. run keeps a
    // reference to the runtime, which must outlive it.
    if (launch.io == nullptr) co_return;
    // Named first: g++ 12 destroys by-value arguments built inside a co_await
    // expression twice (here the default options and their texts), which
    // crashed the program at shutdown.
    auto running = run(std::move(launch.url), std::move(launch.sender), *launch.io);
    co_await std::move(running);
}

}  // namespace korvanel::connectors::tasks::streamlabs_chat
