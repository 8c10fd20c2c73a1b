#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/connectors.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/redact.h"
#include "harness/harness.h"

namespace korvanel::connectors::tasks {
namespace {

namespace msg = runtime::connectors::message;
using runtime::connectors::ConnectorReceiver;

template <class T>
T run(async::IoRuntime& io, asio::awaitable<T> body) {
    return asio::co_spawn(io.io(), std::move(body), asio::use_future).get();
}

std::vector<ConnectorMessage> drain(const ConnectorReceiver& rx) {
    std::vector<ConnectorMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
}

runtime::MoneyEvent donation(std::string id) {
    runtime::MoneyEvent e;
    e.source = "wescan";
    e.external_id = std::move(id);
    return e;
}

class TaskKit : public ::testing::Test {
protected:
    async::IoRuntime io{async::IoRuntimeOptions{1, 1}};
};

TEST_F(TaskKit, EmitWithoutEventSendsOnlyTheRawFrame) {
    auto [tx, rx] = async::make_channel<ConnectorMessage>(16);
    run(io, emit_money_event(tx, "wescan", "wescan-pusher", std::string("notification"), std::nullopt, Json{{"a", 1}},
                             std::nullopt));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].is<msg::RawFrame>());
    EXPECT_FALSE(got[0].as<msg::RawFrame>().normalized);
}

TEST_F(TaskKit, EmitWithEventSendsFrameEventAndLiveInOrder) {
    auto [tx, rx] = async::make_channel<ConnectorMessage>(16);
    run(io, emit_money_event(tx, "wescan", "wescan-pusher", std::nullopt, std::string("x1"), Json::object(),
                             donation("x1")));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].as<msg::RawFrame>().normalized);
    EXPECT_EQ(got[1].as<msg::Event>().event->external_id, "x1");
    const auto& live = got[2].as<msg::Status>();
    EXPECT_EQ(live.status, "live");
    EXPECT_TRUE(live.event);
    EXPECT_EQ(live.transport, "wescan-pusher");
}

TEST_F(TaskKit, StatusErrorTextsAreRedacted) {
    auto [tx, rx] = async::make_channel<ConnectorMessage>(4);
    run(io, report_status(tx, "gank", "error", "websocket",
                          std::string("gank_connect_failed https://stream.gank.gg/u?token=Zx9QwErTyUiOp1234567890")));
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].as<msg::Status>().error, "gank_connect_failed [url]");
}

TEST_F(TaskKit, SendsToAClosedChannelReturnAtOnceAndAreDropped) {
    using namespace std::chrono_literals;
    auto [tx, rx] = async::make_channel<ConnectorMessage>(1);
    run(io, report_status(tx, "gank", "connecting", "websocket"));  // the channel is full now
    // A task waiting for room is let go when the loop closes its end.
    auto waiting = asio::co_spawn(io.io(), emit_money_event(tx, "gank", "websocket", std::nullopt, std::string("g1"),
                                                            Json::object(), donation("g1")),
                                  asio::use_future);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "a full open channel makes the task wait";
    rx.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto later = asio::co_spawn(io.io(), report_status(tx, "gank", "live", "websocket"), asio::use_future);
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tx.is_closed());
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u) << "nothing sent after the close is kept";
    EXPECT_EQ(got[0].as<msg::Status>().status, "connecting");
}

TEST_F(TaskKit, ReconnectWaitEndsWhenTheLoopIsGone) {
    auto [tx, rx] = async::make_channel<ConnectorMessage>(4);
    EXPECT_EQ(run(io, sleep_unless_cancelled(tx, std::chrono::milliseconds(1))), WaitOutcome::elapsed);
    { auto gone = std::move(rx); }
    EXPECT_EQ(run(io, sleep_unless_cancelled(tx, std::chrono::hours(1))), WaitOutcome::channel_closed);
}

TEST_F(TaskKit, RelayStampsChatTrafficAndPassesEvents) {
    auto [runtime_tx, runtime_rx] = async::make_channel<ConnectorMessage>(16);
    auto body = [](ConnectorSender local) -> asio::awaitable<void> {
        co_await report_status(local, "onecomme", "live", "comment-log");
        co_await emit_money_event(local, "onecomme", "comment-log", std::nullopt, std::string("c1"), Json::object(),
                                  donation("c1"));
    };
    run(io, runtime::connectors::run_with_relay(body, runtime_tx, 7, 64));
    auto got = drain(runtime_rx);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(got[0].is<msg::Tagged>());
    EXPECT_EQ(got[0].as<msg::Tagged>().generation, 7u);
    EXPECT_TRUE(got[0].as<msg::Tagged>().inner->is<msg::Status>());
    EXPECT_TRUE(got[1].is<msg::RawFrame>());
    EXPECT_TRUE(got[2].is<msg::Event>());
    EXPECT_TRUE(got[3].is<msg::Tagged>());
}

// The connector client's body bound on the wire: an announced length above
// the limit fails before anything is read, a chunked body as soon as its
// total passes the limit, and exactly the limit is accepted.
TEST_F(TaskKit, ConnectorClientBoundsAnnouncedAndChunkedBodies) {
    testing::TempRoot root;
    testing::TestCa ca(root.path());
    // "/sized/N": N bytes with their length; "/chunked/N": N bytes in chunks of two.
    testing::HttpsStandIn server(ca.issue({"api.example.test"}), [](const testing::StandInRequest& r) {
        const bool chunked = r.target.starts_with("/chunked/");
        testing::StandInResponse answer{200, {}, std::string(std::stoul(r.target.substr(r.target.rfind('/') + 1)), 'x')};
        answer.chunked = chunked;
        answer.chunk_size = 2;
        return answer;
    });
    const std::string port = std::to_string(server.port());
    ::setenv("KORVANEL_TEST_RESOLVE", ("api.example.test:" + port + ":127.0.0.1").c_str(), 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    struct Case {
        std::size_t limit;
        const char* path;
        const char* outcome;
    };
    const Case cases[] = {
        {4, "/sized/5", "response_too_large"},
        {4, "/chunked/4", "ok"},
        {4, "/chunked/5", "response_too_large"},
        {0, "/sized/0", "ok"},
        {0, "/chunked/1", "response_too_large"},
    };
    const auto http = http_user_agent_client(io);
    for (const auto& c : cases) {
        net::HttpRequest request;
        request.url = "https://api.example.test:" + port + c.path;
        request.timeout = std::chrono::seconds(5);
        auto answer = io.block_on(http.send(std::move(request), c.limit));
        EXPECT_EQ(answer.ok() ? std::string("ok") : answer.error().code(), c.outcome) << c.path << " " << c.limit;
        if (answer.ok()) {
            EXPECT_EQ(answer->body.size(), c.limit) << c.path;
        }
    }
    ::unsetenv("KORVANEL_TEST_RESOLVE");
    ::unsetenv("KORVANEL_TEST_CA_FILE");
}

// As the connector tasks wait between attempts: their options' base
// doubled, at most thirty times the base.
TEST(Backoff, DoublesToThirtySecondsAndSaturates) {
    const std::chrono::milliseconds base(1000);
    const long expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(async::backoff_delay(n, base, base * 30).count(), expected[n]);
    EXPECT_EQ(async::backoff_delay(UINT32_MAX, base, base * 30).count(), 30000);
    EXPECT_EQ(async::saturating_increment(UINT32_MAX), UINT32_MAX);
}

TEST(Redact, UrlsMailsPathsAndTokensButNotCodes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"connector_settings_decrypt_failed", "connector_settings_decrypt_failed"},
        {"streamlabs_widget_producer_required", "streamlabs_widget_producer_required"},
        {"streamlabs_widget_info_http_404", "streamlabs_widget_info_http_404"},
        {"key_a1b2c3d4e5f6a7b8c9d0e1f2", "[secret]"},
        {"GET https://streamlabs.com/alert-box/v3/abc failed", "GET [url] failed"},
        {"mail me@example.com now", "mail [email] now"},
        {"token eyJhbGciOiJIUzI1NiIsInR5cCI6", "token [secret]"},
        {"open C:\\Users\\An\\AppData\\x.log", "open [local-path]"},
        {"read /home/an/.config/x", "read [local-path]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvanel::connectors::tasks
