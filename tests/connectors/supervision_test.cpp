/*
 * Drives the connector settings, bridge and raw log route handlers against a real runtime whose
 * store and key file live under a temporary root. The fixture builds the runtime, starts
 * supervision on a shared I/O runtime, and hands both to the handlers through the server state. A
 * test sends a request through the handler, blocks until the coroutine answers, then reads the
 * effect back from the SQLite tables, the realtime channel or the task handles. Task factories,
 * payload mappers and the money processor are registered through free functions rather than on the
 * fixture, so registrations can outlive a single test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "connectors/connectors.h"
#include "connectors/onecomme.h"
#include "connectors/wescan.h"
#include "connectors/tasks/scripted.h"
#include "core/async/io_runtime.h"
#include "harness/temp_root.h"
#include "runtime/app_runtime.h"
#include "runtime/events.h"
#include "engine_records/timer_state.h"
#include "runtime/realtime_channel.h"
#include "server/connector_routes.h"
#include "server/raw_log_routes.h"
#include "server/state.h"
#include "standins_onecomme_gank/comment_lines.h"
#include "store/store.h"
#include "store/sqlite.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::runtime::connectors {
namespace {

namespace routes = server::connector_routes;
namespace scripted = korvanel::connectors::tasks::scripted;

// A distinctive marker: finding this text in a response, a log or a file on disk means the secret
// part of a saved address got out.
constexpr std::string_view kToken = "Qz7SecretWidgetToken0042";

// Spawns the coroutine on the I/O context and blocks the calling thread on its future, so a test
// body can stay synchronous. An exception thrown inside the coroutine comes out of get() here.
// Call it from the test thread only: an I/O thread would sit waiting for work it may have to run
// itself.
template <class T>
T run(async::IoRuntime& io, asio::awaitable<T> body) {
    return asio::co_spawn(io.io(), std::move(body), asio::use_future).get();
}

// Joins the raw bytes of every regular file below the folder into one string. Being recursive and
// blind to file type, it also covers the side files SQLite may keep next to the database, where a
// plain value could linger.
std::string read_folder(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

class Supervision : public ::testing::Test {
protected:
    // The order matters: build() needs the complete config, start() needs the runtime that build()
    // made, and the handlers reach that same runtime through the server state, so a change made
    // later through rt is visible to them too.
    void SetUp() override {
        config.root = root.path();
        config.writable_root = root.path();
        config.data_root = root.path() / "data";
        config.sqlite_path = config.data_root / "korvanel.sqlite";
        config.token_encryption_key_file = config.data_root / "settings.key";
        config.session_name = "Test";
        auto built = runtime::build(config);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        rt = *built;
        start();
        state.runtime = rt;
    }
    // The supervision pointer is still null when SetUp stopped early, hence the check. Tasks are
    // stopped before their factories are removed, and the factories are removed so that the
    // scripted ones do not leak into the next test of the same process.
    void TearDown() override {
        if (sup) sup->stop_all_tasks_for_tests();
        for (auto key : {"gank", "wescan"}) unregister_task_factory_for_tests(key);
    }
    // Building and starting are separate steps: the first yields the supervision object or an
    // error, and the second is a coroutine that starts its tasks. Tests about unreadable settings
    // repeat just the first step.
    void start() {
        auto made = build_connector_supervision(rt, io);
        ASSERT_TRUE(made.ok()) << made.error().full_text();
        sup = *made;
        auto started = run(io, start_connector_tasks(*sup));
        ASSERT_TRUE(started.ok()) << started.error().full_text();
    }
    // Reads this session's connector rows into a map from source to status and transport. COALESCE
    // turns a NULL transport into an empty string, so the text column can be read without a null
    // check. A failing statement leaves the lambda through KV_TRY, fails the expectation, and
    // returns whatever was gathered until then.
    std::map<std::string, std::pair<std::string, std::string>> statuses() {
        std::map<std::string, std::pair<std::string, std::string>> out;
        auto st = rt->store->with_connection([&](store::Db& db) -> Status {
            KV_TRY(auto q, db.prepare("SELECT source, status, COALESCE(transport,'') FROM connector_state WHERE session_id=?"));
            q.bind_text(1, rt->session_id);
            while (true) {
                KV_TRY(bool row, q.step());
                if (!row) break;
                out[q.column_text(0)] = {q.column_text(1), q.column_text(2)};
            }
            return ok_status();
        });
        EXPECT_TRUE(st.ok());
        return out;
    }
    // Runs a handler without a network server. A handler answers with either a response or an
    // ApiError; the error is rendered into a response here, so tests check a status and a body in
    // both cases. The request is a local that outlives the handler because run() blocks until the
    // reply is there.
    server::Response call(server::Handler handler, std::string method, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> params = {}) {
        server::Request request;
        request.method = std::move(method);
        request.body = std::move(body);
        // The content type is added only when there is a body, so a POST without one, such as a
        // replay, carries no JSON header.
        if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
        request.peer = server::PeerAddress::parse("127.0.0.1");
        request.params = std::move(params);
        auto reply = run(io, handler(state, request));
        if (auto* error = std::get_if<server::ApiError>(&reply)) {
            return server::api_error_response(*error);
        }
        return std::get<server::Response>(std::move(reply));
    }

    // Members are destroyed in reverse order: the server state, the supervision and the runtime
    // let go of their references before the I/O runtime ends, and the temporary root outlives them
    // all. Keep that order when adding a member.
    testing::TempRoot root;
    AppConfig config;
    async::IoRuntime io{async::IoRuntimeOptions{2, 2}};
    std::shared_ptr<AppRuntime> rt;
    std::shared_ptr<ConnectorSupervision> sup;
    server::ServerState state;
};

// The transport column of a stopped source carries the reason. Some sources are expected to say
// not-selected and others not-configured; youtube is in the first group and gank in the second,
// for example.
TEST_F(Supervision, FreshRootShowsEveryUnusedSourceStopped) {
    using Row = std::pair<std::string, std::string>;
    const std::map<std::string, Row> expected{
        {"youtube", {"stopped", "not-selected"}},          {"youtube_web", {"stopped", "not-configured"}},
        {"streamelements", {"stopped", "not-selected"}},   {"streamlabs", {"stopped", "not-selected"}},
        {"streamlabs_tipping", {"stopped", "not-configured"}}, {"onecomme", {"stopped", "not-selected"}},
        {"gank", {"stopped", "not-configured"}},           {"zypage", {"stopped", "not-configured"}},
        {"wescan", {"stopped", "not-configured"}}};
    // Comparing whole maps also fails on a row that is missing or unexpected, not just on a wrong
    // value.
    EXPECT_EQ(statuses(), expected);
}

TEST_F(Supervision, SavedSettingsAreSealedAnnouncedAndRestartOnlyChangedSources) {
    // An hour-long wait outlasts the test, so a task that is found finished was stopped by
    // supervision and did not simply run out of script.
    register_task_factory("gank", scripted::factory({scripted::Wait{std::chrono::hours(1)}}));
    register_task_factory("wescan", scripted::factory({scripted::Wait{std::chrono::hours(1)}}));
    // Subscribed before the save, because the announcement is published while the request is
    // handled and a later subscriber could miss it.
    auto rx = subscribe(rt->realtime);
    const nlohmann::json body = {
        {"streamlabsAlertBoxUrl", "https://streamlabs.com/alert-box/v3/" + std::string(kToken)},
        {"gankOverlayUrl", "https://stream.gank.gg/first"},
        {"wescanBannerUrl", "https://wescan.vn/donation/banner/abcdefghijklmnop"}};
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so the log text searched below belongs to
    // the save alone.
    auto answer = call(&routes::put_connector_settings, "PUT", body.dump());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The marker must be absent from the answer, from the log output and from every file under the
    // data folder. The last check is what shows that the stored settings are sealed and not plain
    // text.
    EXPECT_EQ(answer.body.find(kToken), std::string::npos);
    EXPECT_EQ(logged.find(kToken), std::string::npos);
    EXPECT_EQ(read_folder(config.data_root).find(kToken), std::string::npos);
    // In memory the address stays in clear, because a connector has to use it. The prefix up to
    // and including "/v3/" is 36 characters long, so the marker is expected at index 36, which
    // also proves the address is not masked.
    EXPECT_EQ(sup->settings().streamlabs_alert_box_url.find(kToken), 36u);

    bool announced = false;
    // Drains what is queued without blocking. Other kinds of items and other envelope types may be
    // in between, so one match anywhere is enough.
    while (auto item = rx.try_recv()) {
        if (auto* envelope = std::get_if<RealtimeEnvelope>(&*item)) {
            announced = announced || (**envelope)["type"] == "connector.settings_updated";
        }
    }
    EXPECT_TRUE(announced);

    ASSERT_TRUE(sup->tasks().count("gank") && sup->tasks().count("wescan"));
    // Handles are copied before the second save, since supervision puts a new task under the same
    // key when it restarts a source. The copies keep following the first tasks.
    const auto first_gank = sup->tasks().at("gank").handle;
    const auto first_wescan = sup->tasks().at("wescan").handle;
    const auto before_change = sup->settings();
    EXPECT_FALSE(first_wescan.is_finished());
    // Names the gank address alone. Fields left out of the body keep their stored values, which is
    // why wescan must not restart.
    const nlohmann::json change = {{"gankOverlayUrl", "https://stream.gank.gg/second"}};
    ASSERT_EQ(call(&routes::put_connector_settings, "PUT", change.dump()).status, 200u);
    // The old task is given up to five seconds to end. The join must also report success, so a
    // stop that times out fails here.
    const Status joined = run(io, first_gank.join(std::chrono::seconds(5)));
    EXPECT_TRUE(joined.ok()) << joined.error().full_text();
    EXPECT_TRUE(first_gank.is_finished());
    EXPECT_FALSE(first_wescan.is_finished());
    // Asks the comparison function directly with the settings from before and after the save. If
    // it disagrees with the running task, both documents are printed to show which field differed.
    EXPECT_TRUE(task_still_wanted("wescan", before_change, sup->settings()))
        << to_json_text(before_change) << "\n" << to_json_text(sup->settings());
    // A different gank task now sits under the key and is running, while the handle saved earlier
    // belongs to the finished one.
    EXPECT_FALSE(sup->tasks().at("gank").handle.is_finished());
    // The masked address sent back keeps the stored one.
    EXPECT_EQ(sup->settings().streamlabs_alert_box_url.find(kToken), 36u);
}

TEST_F(Supervision, EveryReconciliationIsLoggedWithItsCauseInTheApiDiagnostics) {
    // The engine-only runtime of this fixture has no sign-in service; give it one.
    auto oauth = youtube_oauth::YoutubeOauthService::initialize(io, "", "", config.data_root / "token.dpapi");
    ASSERT_TRUE(oauth.ok()) << oauth.error().full_text();
    // Attached after SetUp has already started the tasks, so that first start cannot appear in
    // this service's trace. The single save that follows must account for the whole list.
    rt->youtube_oauth = *oauth;
    auto answer = call(&routes::put_connector_settings, "PUT", R"({"gankOverlayUrl":"https://stream.gank.gg/first"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::string> causes;
    const nlohmann::json diagnostics = rt->youtube_oauth->policy().diagnostics_snapshot();
    for (const auto& c : diagnostics["streamTrace"]["controls"]) causes.push_back(c["cause"].get<std::string>());
    // The full list is compared: one save gives exactly one entry, so a second reconciliation for
    // the same request would fail the test.
    EXPECT_EQ(causes, (std::vector<std::string>{"settings_saved"}));
}

// Validation comes before any change: after the 400 the live settings are compared as a whole with
// the copy taken earlier.
TEST_F(Supervision, InvalidAddressChangesNothing) {
    const auto before = sup->settings();
    auto answer = call(&routes::put_connector_settings, "PUT", R"({"gankOverlayUrl":"https://example.com/x"})");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(sup->settings(), before);
}

// Starting supervision has already written a settings row, as the precondition below confirms.
// With a different key on disk that row cannot be opened, and building must fail instead of
// replacing it with defaults.
TEST_F(Supervision, ReplacedKeyFileStopsTheNextStartAndKeepsTheRow) {
    auto stored_text = [&] { return store::get_setting_text(*rt->store, store::kConnectorSettingsKey); };
    const auto before = stored_text();
    ASSERT_TRUE(before.ok() && before->has_value());
    sup->stop_all_tasks_for_tests();
    root.write("data/settings.key", std::string(43, 'R') + "\n");
    auto again = build_connector_supervision(rt, io);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), "connector_settings_decrypt_failed");
    // The stored text must be identical, not merely present: a failed start may not rewrite
    // settings it could not read.
    EXPECT_EQ(stored_text().value(), before.value());
}

// The engine's processing as the program registers it, without the move to
// the blocking pool (the fixture's runtime was built without one).
void use_the_engine() {
    // Installs a processor that runs the engine inline and turns its outcome into JSON. An engine
    // error is passed on as the error of the result. TearDown does not reset the processor, so a
    // test that calls this clears it with nullptr at its end.
    set_money_event_processor([](AppRuntime& rt, MoneyEvent e, events::AmountRefusal refusal) -> asio::awaitable<Result<Json>> {
        auto outcome = events::process_money_event(rt, std::move(e), refusal);
        if (!outcome.ok()) co_return outcome.error();
        co_return to_json(*outcome);
    });
}

TEST_F(Supervision, ReplayedWeScanFrameIsValuedOnceThenDuplicate) {
    register_payload_mapper("wescan", &korvanel::connectors::wescan::map_donation);
    use_the_engine();
    // The transaction id becomes the external id donation:t1, and that id is what lets the second
    // replay be recognised.
    const Json notification = {{"type", "donation"},
                               {"data", {{"amount", "50000"}, {"name", "Lan"}, {"transaction_id", "t1"}}}};
    auto id = store::insert_connector_raw_log(*rt->store, rt->session_id, "wescan", "wescan-pusher",
                                              std::string("notification"), std::nullopt, notification, false);
    // This test registers no mapper for gank, so the row exists but its replay cannot produce an
    // event and is refused with 422.
    auto gank = store::insert_connector_raw_log(*rt->store, rt->session_id, "gank", "websocket", std::nullopt,
                                                std::nullopt, Json{{"id", "g1"}}, false);
    ASSERT_TRUE(id.ok() && gank.ok());
    auto first = call(&routes::replay_raw_log, "POST", {}, {{"id", *id}});
    ASSERT_EQ(first.status, 200u) << first.body;
    const Json outcome = Json::parse(first.body);
    EXPECT_EQ(outcome["outcome"], "processed");
    // The default rule gives 6 seconds per 1,000 VND here: 50,000 VND makes 50 × 6 = 300 seconds.
    EXPECT_EQ(outcome["addedSeconds"], 300) << "50,000 VND under the default rule";
    // The same row may be replayed again; the request is not rejected, but the outcome says
    // duplicate and no second donation is written.
    auto second = call(&routes::replay_raw_log, "POST", {}, {{"id", *id}});
    EXPECT_EQ(Json::parse(second.body)["outcome"], "duplicate");
    auto donations = rt->store->connection([&](store::Db& db) -> Result<std::string> {
        // Packs three aggregates into one text value. An aggregate query without GROUP BY yields a
        // row even for an empty table, so the count can be checked in the same comparison as the
        // values.
        KV_TRY(auto q, db.prepare("SELECT count(*)||'|'||max(external_id)||'|'||max(amount_vnd) FROM donations"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(donations.value_or(""), "1|donation:t1|50000");
    auto row = store::load_raw_log(*rt->store, rt->session_id, *id);
    ASSERT_TRUE(row.ok() && row->has_value());
    // Replaying also updates the stored frame: it now counts as normalized and carries the id of
    // the event made from it.
    EXPECT_TRUE((*row)->normalized);
    EXPECT_EQ((*row)->external_id, "donation:t1");
    auto refused = call(&routes::replay_raw_log, "POST", {}, {{"id", *gank}});
    EXPECT_EQ(refused.status, 422u);
    // A replay answers the streamer: an amount no timer can take is refused
    // in its words, and nothing is recorded.
    for (const auto& [amount, reason] : {std::pair{std::string(29, '9'), "amount_too_many_digits"},
                                         std::pair{std::string(28, '1'), "amount_too_large"}}) {
        const Json frame = {{"type", "donation"},
                            {"data", {{"amount", amount}, {"name", "Lan"}, {"transaction_id", "t-" + amount}}}};
        auto huge = store::insert_connector_raw_log(*rt->store, rt->session_id, "wescan", "wescan-pusher",
                                                    std::string("notification"), std::nullopt, frame, false);
        ASSERT_TRUE(huge.ok());
        auto answer = call(&routes::replay_raw_log, "POST", {}, {{"id", *huge}});
        EXPECT_EQ(answer.status, 400u) << answer.body;
        EXPECT_EQ(Json::parse(answer.body, nullptr, false).value("reason", ""), reason) << answer.body;
    }
    auto recorded = rt->store->connection([&](store::Db& db) -> Result<std::string> {
        // Counts engine events, not stored frames. Four frames were inserted and four replays
        // reached a row, yet only the first replay of t1 left an event: the duplicate, the
        // unmapped frame and the two refused amounts add none.
        KV_TRY(auto q, db.prepare("SELECT count(*) FROM raw_events"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(recorded.value_or(""), "1");
    EXPECT_EQ(call(&routes::replay_raw_log, "POST", {}, {{"id", "missing"}}).status, 422u);
    set_money_event_processor(nullptr);
}

TEST_F(Supervision, RawFrameListingClampsItsLimitAndRefusesBadQueries) {
    // Frames 0 and 1 belong to streamlabs and frame 2 to streamlabs_chat, so a source filter that
    // matched by prefix would return three rows instead of two.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store::insert_connector_raw_log(*rt->store, rt->session_id, i == 2 ? "streamlabs_chat" : "streamlabs",
                                                    "socket", std::nullopt, std::nullopt, Json{{"n", i}}, false)
                        .ok());
    }
    // The logs count is read only for status 200; for a refused query it is a filler.
    struct Case {
        std::string query;
        unsigned status;
        std::size_t logs;
    };
    // A limit of 0 is raised to 1, and "%2B2" decodes to "+2" and is read as 2. A huge limit is
    // accepted and returns the three rows there are. Negative numbers, words, 2^64 (one above the
    // largest 64-bit unsigned value) and a repeated source are refused.
    const Case cases[] = {
        {"", 200, 3},           {"limit=0", 200, 1},          {"limit=%2B2", 200, 2},
        {"limit=100000", 200, 3}, {"limit=-1", 400, 0},         {"limit=18446744073709551616", 400, 0},
        {"limit=two", 400, 0},  {"source=streamlabs", 200, 2}, {"source=streamlabs&source=gank", 400, 0},
    };
    for (const auto& c : cases) {
        server::Request request;
        request.method = "GET";
        request.query = c.query;
        request.peer = server::PeerAddress::parse("127.0.0.1");
        // Calls the handler directly because call() has no way to pass a query string. The
        // assertion below also requires a refusal to arrive as a ready response and not as an
        // ApiError.
        auto reply = run(io, routes::list_raw_logs(state, request));
        auto* answer = std::get_if<server::Response>(&reply);
        ASSERT_NE(answer, nullptr) << c.query;
        EXPECT_EQ(answer->status, c.status) << c.query << " " << answer->body;
        if (c.status != 200) continue;
        const Json listing = Json::parse(answer->body);
        EXPECT_EQ(listing["logs"].size(), c.logs) << c.query;
        EXPECT_EQ(listing["sessionId"], rt->session_id);
        // The first row is the newest match: frame 2 without a filter, and frame 1 when only
        // streamlabs is listed. With limit=0 the one row returned is therefore frame 2.
        EXPECT_EQ(listing["logs"][0]["payload"]["n"], c.query == "source=streamlabs" ? 1 : 2) << "newest first";
    }
}

TEST_F(Supervision, AnUnreadablePlainDocumentStopsTheStartAndStaysAsItIs) {
    // The shapes that must be refused: no content at all, an envelope array with too few parts, a
    // document that is text or an array, a field of the wrong type, and a repeated key. In the
    // array form the document is the third element.
    const std::string cases[] = {
        R"({"version":7,"encrypted":null,"plaintext":null})",
        R"([7])",
        R"({"version":7,"plaintext":"not a document"})",
        R"({"version":7,"plaintext":{"youtubeProvider":1}})",
        R"({"version":7,"plaintext":["onecomme"]})",
        R"([7,null,{"youtubeProvider":"onecomme","youtubeProvider":"onecomme"}])",
    };
    sup->stop_all_tasks_for_tests();
    for (const auto& stored : cases) {
        ASSERT_TRUE(store::put_setting_text(*rt->store, store::kConnectorSettingsKey, stored).ok());
        auto again = build_connector_supervision(rt, io);
        ASSERT_FALSE(again.ok()) << stored;
        EXPECT_EQ(again.error().message(),
                  "connector_settings_invalid: Cấu hình nguồn được giữ nguyên, không thay bằng mặc định.")
            << stored;
        // Each refusal must leave the row exactly as it was put there, including malformed
        // envelopes.
        EXPECT_EQ(store::get_setting_text(*rt->store, store::kConnectorSettingsKey).value(), stored) << stored;
    }
    // A readable plain document opens, whatever the envelope's generation.
    ASSERT_TRUE(store::put_setting_text(*rt->store, store::kConnectorSettingsKey,
                                        R"([1,null,{"youtubeProvider":"onecomme"}])")
                    .ok());
    auto opened = build_connector_supervision(rt, io);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    // Takes over as the fixture's supervision, so TearDown acts on this one; the previous one had
    // its tasks stopped before the loop.
    sup = *opened;
    EXPECT_EQ(sup->settings().youtube_provider, "onecomme");
}

TEST_F(Supervision, BridgeRefusesUntilOneCommeIsSelectedAndChecksPackets) {
    const nlohmann::json heartbeat = {{"schemaVersion", 1}, {"bridgeInstanceId", 42}, {"sequence", 1},
                                      {"action", "heartbeat"}, {"args", nlohmann::json::array()},
                                      {"sentAt", "2026-01-01T00:00:00Z"}};
    // A refusal for an unselected source is still answered with 202, so the body has to be
    // checked: the reason is what tells it from an accepted packet.
    auto refused = call(&routes::post_onecomme_bridge, "POST", heartbeat.dump());
    EXPECT_EQ(refused.status, 202u);
    EXPECT_EQ(nlohmann::json::parse(refused.body)["reason"], "onecomme_not_selected");
    ASSERT_EQ(call(&routes::put_connector_settings, "PUT", R"({"youtubeProvider":"onecomme"})").status, 200u);
    auto live = call(&routes::post_onecomme_bridge, "POST", heartbeat.dump());
    EXPECT_EQ(live.status, 202u);
    EXPECT_EQ(nlohmann::json::parse(live.body)["accepted"], true);
    // One accepted heartbeat is enough to turn the source live and to set the bridge clock checked
    // next.
    EXPECT_EQ(statuses()["onecomme"], (std::pair<std::string, std::string>{"live", "onesdk-overlay"}));
    EXPECT_GT(sup->bridge_clock_ms.load(), 0);
    auto bad = heartbeat;
    // The same moment without its trailing Z: a time with no offset is refused.
    bad["sentAt"] = "2026-01-01T00:00:00";
    EXPECT_EQ(call(&routes::post_onecomme_bridge, "POST", bad.dump()).status, 400u);
    // A comments packet needs a batch inside args. Empty args are a bad request, while args
    // holding one empty batch are valid and count 0 comments.
    auto empty_batch = heartbeat;
    empty_batch["action"] = "comments";
    EXPECT_EQ(call(&routes::post_onecomme_bridge, "POST", empty_batch.dump()).status, 400u);
    empty_batch["args"] = nlohmann::json::array({nlohmann::json::array()});
    auto ok = call(&routes::post_onecomme_bridge, "POST", empty_batch.dump());
    EXPECT_EQ(ok.status, 202u);
    EXPECT_EQ(nlohmann::json::parse(ok.body)["comments"], 0);
}

// Builds a valid packet around the given action and arguments. The instance id is text here and a
// number in the heartbeat test; both forms are accepted.
Json bridge_packet(std::string action, Json args, std::int64_t sequence = 1) {
    return {{"schemaVersion", 1}, {"bridgeInstanceId", "page-1"}, {"sequence", sequence}, {"action", std::move(action)},
            {"args", std::move(args)}, {"sentAt", "2026-01-01T00:00:00Z"}};
}

TEST_F(Supervision, BridgedPaidCommentReachesTheEngineOnceAndAnErrorIsRecorded) {
    namespace oc = korvanel::connectors::onecomme;
    // The comment mapping as the OneComme client registers it, without its task.
    register_payload_mapper("onecomme", &oc::map_money_comment);
    register_payload_mapper("onecomme_gift_received", &oc::gift_received_event);
    register_payload_preparer("onecomme", &oc::stored_comment_payload);
    use_the_engine();
    ASSERT_EQ(call(&routes::put_connector_settings, "PUT", R"({"youtubeProvider":"onecomme"})").status, 200u);
    // One paid comment and one ordinary chat line, so the comment count and the monetized count
    // differ.
    const Json batch = Json::array({Json::parse(korvanel::testing::super_chat("sc-1")),
                                    Json::parse(korvanel::testing::chat("c-1"))});
    // The same batch goes out under two sequence numbers, so the second packet is new as a packet
    // and only its comments repeat. Both answers report 2 comments and 1 monetized.
    for (std::int64_t sequence : {1, 2}) {
        auto answer = call(&routes::post_onecomme_bridge, "POST",
                           bridge_packet("comments", Json::array({batch}), sequence).dump());
        ASSERT_EQ(answer.status, 202u) << answer.body;
        const Json body = Json::parse(answer.body);
        EXPECT_EQ(body["comments"], 2);
        EXPECT_EQ(body["monetized"], 1) << "a duplicate counts too";
    }
    auto recorded = rt->store->connection([&](store::Db& db) -> Result<std::string> {
        // Filtering on the comment's id shows that two deliveries made one donation. It is
        // credited to youtube, and 20,000 VND gives 20 × 6 = 120 seconds.
        KV_TRY(auto q, db.prepare("SELECT count(*)||'|'||max(source)||'|'||max(amount_vnd)||'|'||max(added_seconds) "
                                  "FROM donations WHERE external_id='onecomme:sc-1'"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(recorded.value_or(""), "1|youtube|20000|120") << "a YouTube super chat read through OneComme";
    EXPECT_EQ(statuses()["onecomme"], (std::pair<std::string, std::string>{"live", "onesdk-overlay"}));

    // Longer than the 500 characters kept in the stored frame, so the cut shows: last_error holds
    // all 600 while the frame's message has 500.
    const std::string failure(600, 'e');
    auto error = call(&routes::post_onecomme_bridge, "POST",
                      bridge_packet("error", Json::array({Json{{"message", failure}}}), 3).dump());
    ASSERT_EQ(error.status, 202u) << error.body;
    EXPECT_EQ(Json::parse(error.body)["action"], "error");
    EXPECT_EQ(statuses()["onecomme"], (std::pair<std::string, std::string>{"error", "onesdk-overlay"}));
    auto stored = rt->store->connection([&](store::Db& db) -> Result<std::string> {
        KV_TRY(auto q, db.prepare("SELECT (SELECT length(last_error) FROM connector_state WHERE source='onecomme')||'|'"
                                  "||length(json_extract(payload,'$.args[0].message')) FROM connector_raw_logs WHERE "
                                  "event_type='bridge-error'"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(stored.value_or(""), "600|500") << "whole in the status, cut in the frame";
    // An error packet without arguments is accepted as well; with no message to show, the status
    // falls back to a fixed code.
    auto bare = call(&routes::post_onecomme_bridge, "POST", bridge_packet("error", Json::array(), 4).dump());
    ASSERT_EQ(bare.status, 202u);
    auto code = rt->store->connection([&](store::Db& db) -> Result<std::string> {
        KV_TRY(auto q, db.prepare("SELECT last_error FROM connector_state WHERE source='onecomme'"));
        KV_TRY(bool row, q.step());
        return row ? q.column_text(0) : std::string();
    });
    EXPECT_EQ(code.value_or(""), "onecomme_bridge_error");
    set_money_event_processor(nullptr);
}

}  // namespace
}  // namespace korvanel::runtime::connectors
