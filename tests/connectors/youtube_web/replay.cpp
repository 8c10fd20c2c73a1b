#include "replay.h"

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/youtube_web/dispatch.h"
#include "connectors/youtube_web/responses.h"
#include "core/async/io_runtime.h"
#include "core/ids.h"

namespace korvanel::testing::youtube_web {

namespace {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
namespace task = connectors::tasks::youtube_web;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorReceiver;
using runtime::connectors::ConnectorSender;

constexpr std::string_view kSummaryMarker = "replay:summary";

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

Json summary_json(const task::DispatchSummary& s, task::NextStep next, std::uint64_t yields) {
    return Json{{"kind", "summary"},
                {"forwardedChat", s.forwarded_chat},
                {"droppedChat", s.dropped_chat},
                {"skipped", s.skipped},
                {"outOfWindow", s.out_of_window},
                {"forwardedPaid", s.forwarded_paid},
                {"forwardedJewels", s.forwarded_jewels},
                {"invalidJewels", s.invalid_jewels},
                {"unrecognisedPaid", s.unrecognised_paid},
                {"invalidIdentity", s.invalid_identity},
                {"invalidTimestamp", s.invalid_timestamp},
                {"unknownPaidRenderer", s.unknown_paid_renderer},
                {"paidWithExtraMembers", s.paid_with_extra_members},
                {"next", next == task::NextStep::go_live ? "go_live" : "read_again"},
                {"yields", yields}};
}

Json describe(const ConnectorMessage& m) {
    if (const auto* e = std::get_if<msg::Event>(&m.kind)) {
        const auto& event = *e->event;
        const Json& web = event.raw.is_object() && event.raw.contains("youtubeWeb") ? event.raw["youtubeWeb"] : Json();
        return Json{{"kind", "money"},
                    {"type", runtime::to_string(event.type)},
                    {"externalId", event.external_id},
                    {"amount", event.original_money ? Json(event.original_money->amount) : Json(nullptr)},
                    {"currency", event.original_money ? Json(event.original_money->currency) : Json(nullptr)},
                    {"quantity", event.quantity},
                    {"recovered", web.is_object() && web.value("recovered", false)},
                    {"channelId", web.is_object() ? web.value("channelId", Json()) : Json()}};
    }
    if (const auto* a = std::get_if<msg::AlertOnlyEvent>(&m.kind))
        return Json{{"kind", "gift"}, {"label", a->kind}, {"externalId", a->event->external_id}};
    if (const auto* c = std::get_if<msg::ChatMessage>(&m.kind)) {
        const auto& message = c->message;
        return Json{{"kind", "chat"},
                    {"source", c->source},
                    {"id", message.id},
                    {"text", message.body ? message.body->text : std::string()},
                    {"command", message.command}};
    }
    if (const auto* f = std::get_if<msg::RawFrame>(&m.kind))
        return Json{{"kind", "rawFrame"},
                    {"source", f->source},
                    {"eventType", f->event_type.value_or("")},
                    {"externalId", f->external_id.value_or("")},
                    {"normalized", f->normalized}};
    if (const auto* a = std::get_if<msg::ChatEmojiContext>(&m.kind))
        return Json{{"kind", "announce"}, {"videoId", a->video_id}, {"channelId", a->channel_id}};
    return Json{{"kind", "other"}};
}

// A body of exactly `bytes` bytes that parses: one empty live chat, padded.
std::string padded_body(std::size_t bytes) {
    std::string body = R"({"continuationContents":{"liveChatContinuation":{"actions":[]}}})";
    if (bytes > body.size()) body.append(bytes - body.size(), ' ');
    return body;
}

asio::awaitable<void> drain(ConnectorReceiver rx, std::vector<Json>& lines, const std::size_t& step) {
    while (auto m = co_await rx.receive()) {
        if (const auto* c = std::get_if<msg::Cursor>(&m->kind); c != nullptr && c->source == kSummaryMarker) {
            Json line = Json::parse(c->cursor);
            line["step"] = step;
            lines.push_back(std::move(line));
            continue;
        }
        Json line = describe(*m);
        line["step"] = step;
        lines.push_back(std::move(line));
    }
}

struct Run {
    const Json& script;
    const std::filesystem::path& fixtures;
    std::vector<Json> lines;
    std::size_t step = 0;
};

asio::awaitable<void> play(Run& run) {
    const Json& script = run.script;
    auto [tx, rx] = async::make_channel<ConnectorMessage>(script.value("capacity", 64));
    auto executor = co_await asio::this_coro::executor;
    auto drained = asio::co_spawn(executor, drain(std::move(rx), run.lines, run.step), asio::use_future);

    runtime::Instant now(std::chrono::microseconds(script.value("startUsec", std::int64_t{1'700'000'000'000'000})));
    task::DispatchState state;
    state.clock = [&now] { return now; };
    const task::ChatPage page{script.value("channelId", "")};
    const std::string video = script.value("videoId", "");

    for (const Json& step : script.value("steps", Json::array())) {
        now += std::chrono::milliseconds(step.value("advanceMs", 0));
        if (step.value("readFailure", false)) {
            state.navigated = true;
            state.announce_again = true;
            ++run.step;
            continue;
        }
        if (step.value("navigated", false)) state.navigated = true;
        // The video run stamps the (re)load before it reads.
        if (state.navigated || state.announce_again) state.last_navigation_at = now;

        std::string body;
        if (step.contains("body")) body = read_file(run.fixtures / step["body"].get<std::string>());
        else if (step.contains("response")) body = step["response"].dump();
        else body = padded_body(step.value("bodyBytes", std::size_t{0}));
        Json result = {{"body", body}};
        const Json base64 = step.value("base64", Json(false));
        if (base64 == Json(true) || base64 == Json("unpadded") || base64 == Json("noncanonical")) {
            std::string encoded = base64_encode(body);
            const auto pad = encoded.find('=');
            if (base64 == Json("unpadded") && pad != std::string::npos) encoded.erase(pad);
            if (base64 == Json("noncanonical") && pad != std::string::npos && pad > 0) {
                // Sets one of the unused bits before the padding: the same
                // bytes to a lenient decoder, refused by a canonical one.
                constexpr std::string_view alphabet =
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                encoded[pad - 1] = alphabet[alphabet.find(encoded[pad - 1]) | 1];
            }
            result = {{"body", encoded}, {"base64Encoded", true}};
        }
        auto response = connectors::youtube_web_browser::parse_chat_response(std::move(result));
        if (!response.ok()) {
            ConnectorMessage marker(msg::Cursor{std::string(kSummaryMarker),
                                                Json{{"kind", "refused"}, {"code", response.error().code()}}.dump()});
            co_await tx.send(std::move(marker));
        } else {
            auto dispatched = task::dispatch_chat_response(*response, video, page, state, tx);
            const task::NextStep next = co_await std::move(dispatched);
            ConnectorMessage marker(msg::Cursor{std::string(kSummaryMarker), summary_json(state.last_summary, next, state.yields).dump()});
            co_await tx.send(std::move(marker));
        }
        // Everything of this step is received before the step number moves on.
        auto step_received = [&run] {
            if (run.lines.empty()) return false;
            const Json& last = run.lines.back();
            return (last["kind"] == "summary" || last["kind"] == "refused") && last["step"] == run.step;
        };
        while (!step_received()) {
            auto pause = asio::post(executor, asio::use_awaitable);
            co_await std::move(pause);
        }
        ++run.step;
    }
    tx = ConnectorSender();
    while (drained.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        auto pause = asio::post(executor, asio::use_awaitable);
        co_await std::move(pause);
    }
}

}  // namespace

Result<Json> read_script(const std::filesystem::path& file) { return parse_json(read_file(file)); }

std::vector<Json> run_replay(const Json& script, const std::filesystem::path& fixtures) {
    async::IoRuntime io(async::IoRuntimeOptions{1, 1});
    Run run{script, fixtures, {}, 0};
    asio::co_spawn(io.io(), play(run), asio::use_future).get();
    return std::move(run.lines);
}

}  // namespace korvanel::testing::youtube_web
