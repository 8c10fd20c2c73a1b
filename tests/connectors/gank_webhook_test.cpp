// POST /webhooks/gank through its route handler on a real runtime and store:
// secret, signature, window, replay, raw frames. A recording stand-in takes
// the engine's place behind the runtime's hand-over, except where the answer
// to an amount the engine refuses is checked.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/gank_task.h"
#include "core/crypto.h"
#include "core/ids.h"
#include "core/async/io_runtime.h"
#include "harness/temp_root.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/events.h"
#include "server/state.h"
#include "server/webhook_routes.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::server::event_routes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSecret = "  gank-webhook-secret-1234  ";  // blanks around are not part of the key

std::string membership_body(const std::string& id, const std::string& status = "SUCCEED") {
    return R"({"event":"USER_MEMBERSHIP.TX_SUCCEED","data":{"human_id":")" + id + R"(","payment_status":")" + status +
           R"(","usecase_data":{"data":{"subscriber_user_id":"u1","subscriber_user_nickname":"An","membership_title":"VIP"}}}})";
}

std::string signature_for(const std::string& body, std::int64_t t) {
    return "t=" + std::to_string(t) + ",v1=" +
           hex_encode(crypto::hmac_sha256("gank-webhook-secret-1234", std::to_string(t) + "." + body));
}

std::int64_t now_seconds() { return time::to_unix_millis(time::now_utc()) / 1000; }

class GankWebhook : public ::testing::Test {
protected:
    void SetUp() override {
        config.root = root.path();
        config.writable_root = root.path();
        config.data_root = root.path() / "data";
        config.sqlite_path = config.data_root / "korvanel.sqlite";
        config.session_name = "Test";
        config.gank_webhook_secret = std::string(kSecret);
        auto built = runtime::build(config);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        state.runtime = *built;
        connectors::tasks::gank::register_gank();
        runtime::connectors::set_money_event_processor(
            [this](runtime::AppRuntime&, runtime::MoneyEvent event,
                   runtime::events::AmountRefusal) -> asio::awaitable<Result<Json>> {
                processed.push_back(event.external_id);
                co_return Json{{"outcome", "processed"}};
            });
    }
    void TearDown() override { runtime::connectors::set_money_event_processor(nullptr); }

    Response post(std::string body, std::optional<std::string> signature) {
        Request request;
        request.method = "POST";
        request.path = "/webhooks/gank";
        request.body = std::move(body);
        if (signature) request.headers.push_back({"gank-signature", *signature});
        auto reply = asio::co_spawn(io.io(), gank_webhook(state, request), asio::use_future).get();
        if (auto* error = std::get_if<ApiError>(&reply)) return api_error_response(*error);
        return std::get<Response>(std::move(reply));
    }
    int raw_frames() {
        auto rows = store::list_raw_logs(*state.runtime->store, state.runtime->session_id, std::string("gank"), 100);
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? static_cast<int>(rows->size()) : -1;
    }

    testing::TempRoot root;
    AppConfig config;
    async::IoRuntime io{async::IoRuntimeOptions{2, 2}};
    ServerState state;
    std::vector<std::string> processed;
};

TEST_F(GankWebhook, SignedMembershipIsAcceptedOnceAndItsReplayStoresNothing) {
    const std::string body = membership_body("M-1");
    const std::string signature = signature_for(body, now_seconds());
    auto first = post(body, signature);
    EXPECT_EQ(first.status, 202u) << first.body;
    EXPECT_EQ(Json::parse(first.body), (Json{{"accepted", true}}));
    EXPECT_EQ(processed, std::vector<std::string>{"M-1"});
    EXPECT_EQ(raw_frames(), 1);
    auto rows = store::list_raw_logs(*state.runtime->store, state.runtime->session_id, std::string("gank"), 10);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->at(0).transport, "webhook");
    EXPECT_EQ(rows->at(0).event_type, "USER_MEMBERSHIP.TX_SUCCEED");
    EXPECT_TRUE(rows->at(0).normalized);

    auto replay = post(body, signature);
    EXPECT_EQ(replay.status, 202u);
    EXPECT_EQ(Json::parse(replay.body)["duplicate"], true);
    EXPECT_EQ(processed.size(), 1u);
    EXPECT_EQ(raw_frames(), 1);
}

TEST_F(GankWebhook, RefusalsStoreNothing) {
    const std::string body = membership_body("M-2");
    struct Case {
        const char* name;
        std::optional<std::string> signature;
        unsigned status;
        const char* code;
    };
    const Case cases[] = {
        {"unsigned", std::nullopt, 401, "invalid_signature"},
        {"stale", signature_for(body, now_seconds() - 301), 401, "invalid_signature"},
        {"other_secret", "t=" + std::to_string(now_seconds()) + ",v1=" + std::string(64, '0'), 401, "invalid_signature"},
        {"unreadable_header", signature_for(body, now_seconds()) + "\x01", 401, "invalid_signature"},
    };
    for (const auto& c : cases) {
        auto answer = post(body, c.signature);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(Json::parse(answer.body)["error"], c.code) << c.name;
    }
    const std::string not_json = "{not json";
    auto bad = post(not_json, signature_for(not_json, now_seconds()));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(Json::parse(bad.body)["error"], "invalid_request");
    EXPECT_EQ(raw_frames(), 0);
    EXPECT_TRUE(processed.empty());
}

TEST_F(GankWebhook, UnpaidPayloadIsKeptButNotMonetizable) {
    const std::string body = membership_body("M-3", "PENDING");
    auto answer = post(body, signature_for(body, now_seconds()));
    EXPECT_EQ(answer.status, 202u);
    EXPECT_EQ(Json::parse(answer.body), (Json{{"accepted", false}, {"reason", "event_not_monetizable"}}));
    EXPECT_EQ(raw_frames(), 1);
    const std::string numbered = R"({"event":5})";
    (void)post(numbered, signature_for(numbered, now_seconds()));
    auto rows = store::list_raw_logs(*state.runtime->store, state.runtime->session_id, std::string("gank"), 10);
    ASSERT_TRUE(rows.ok());
    bool unknown = false;
    for (const auto& r : *rows) unknown = unknown || r.event_type == std::optional<std::string>("unknown");
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(processed.empty());
}

// With the engine behind it: a membership whose configured price makes more
// seconds than the timer counts is refused in the words of that refusal, so
// Gank learns it was not counted; nothing is recorded, and its retry is
// answered the same way rather than as a duplicate.
TEST_F(GankWebhook, AnAmountNoTimerCanTakeIsRefusedInItsWords) {
    runtime::connectors::set_money_event_processor(
        [](runtime::AppRuntime& rt, runtime::MoneyEvent event,
           runtime::events::AmountRefusal refusal) -> asio::awaitable<Result<Json>> {
            auto outcome = runtime::events::process_money_event(rt, std::move(event), refusal);
            if (!outcome.ok()) co_return outcome.error();
            co_return runtime::to_json(*outcome);
        });
    auto priced = state.runtime->store->with_connection([](store::Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,amount_vnd,"
                                   "created_at,updated_at) VALUES(?,'gank','VIP',?,?,'t','t')"));
        return st.bind_text(1, store::new_id())
            .bind_text(2, store::membership_level_key("VIP"))
            .bind_text(3, "10000000000000000000000000000")
            .run();
    });
    ASSERT_TRUE(priced.ok()) << priced.error().full_text();
    const std::string body = membership_body("M-huge");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer = post(body, signature_for(body, now_seconds()));
        EXPECT_EQ(answer.status, 400u) << answer.body;
        const Json said = Json::parse(answer.body, nullptr, false);
        EXPECT_EQ(said.value("reason", ""), "amount_too_large") << answer.body;
        EXPECT_EQ(said.value("message", ""), "Số tiền quá lớn, timer không tính được.");
    }
    auto recorded = state.runtime->store->connection([](store::Db& db) -> Result<std::string> {
        KV_TRY(auto q, db.prepare("SELECT count(*) FROM raw_events"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(recorded.value_or(""), "0");
}

TEST_F(GankWebhook, WithoutSecretEveryRequestIs503) {
    config.gank_webhook_secret = "   ";
    auto built = runtime::build(config);
    ASSERT_TRUE(built.ok());
    state.runtime = *built;
    auto answer = post("{}", std::nullopt);
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(Json::parse(answer.body)["error"], "gank_webhook_not_configured");
}

}  // namespace
}  // namespace korvanel::server::event_routes
