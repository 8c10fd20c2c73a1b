// OneComme and Gank through the real program, configured the way a streamer
// does it (the environment of the program): a comment-log folder the test
// appends to beside a OneComme stand-in on loopback, a Gank media-share
// stand-in over TLS reached through the test seam, and the Gank webhook
// posted with libcurl and signed by the test.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "harness/harness.h"
#include "standins_onecomme_gank/comment_lines.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// ---- talking to the program from outside ------------------------------------

Json get_json(const RunningProgram& app, const std::string& path) {
    // A failed request or any status but 200 gives null, and a malformed body gives the parser's
    // discarded value. Both answer false to contains, so callers that poll read them as "not there
    // yet" and ask again.
    auto r = http_get(app.base_url() + path);
    if (!r.ok() || r->status != 200) return Json();
    return Json::parse(r->body, nullptr, false);
}

// Hands the condition to the harness's eventually with a pause of 50 ms between checks. The
// conditions here mostly make HTTP requests, so a shorter pause would load the program under test.
template <class F>
bool poll_until(std::chrono::milliseconds limit, F done) {
    return korvanel::testing::eventually(done, limit, std::chrono::milliseconds(50));
}

// The stored status row of one source, as the dashboard reads it.
Json connection(const RunningProgram& app, std::string_view source) {
    const Json state = get_json(app, "/api/state");
    // The state is const, and reading an absent key of a const Json is undefined, so the key is
    // checked before the loop.
    if (state.contains("connections"))
        for (const auto& c : state["connections"])
            if (c.value("source", "") == source) return c;
    // Null when there is no such row; text() then yields "", which matches no status or error code
    // waited for.
    return Json();
}

// Always gives something that can be counted and iterated: without a "logs" member the result is
// an empty array, so size() is 0. The source goes into the query unescaped and must therefore be a
// plain name.
Json raw_logs(const RunningProgram& app, const std::string& source) {
    const Json page = get_json(app, "/api/debug/raw-logs?source=" + source);
    return page.contains("logs") ? page["logs"] : Json::array();
}

// The text at a JSON pointer ("/payload/data/id"), or "" when there is none.
std::string text(const Json& j, const std::string& pointer) {
    const Json::json_pointer at(pointer);
    // A number or boolean at the pointer also gives "", so this suits members the program sends as
    // strings, such as amountVnd "20000". Numeric members like addedSeconds are read with value()
    // instead.
    return j.contains(at) && j[at].is_string() ? j[at].get<std::string>() : std::string();
}

// Records of `list` whose text at `pointer` is `value`.
int count_with(const Json& list, const std::string& pointer, std::string_view value) {
    // A record without the member reads as "", so asking for an empty value would count the
    // records that lack it.
    int n = 0;
    for (const auto& f : list) n += text(f, pointer) == value ? 1 : 0;
    return n;
}

// Gives -1 when the state or its timer is missing, which cannot be mistaken for a timer standing
// at 0.
std::int64_t remaining_seconds(const RunningProgram& app) {
    const Json state = get_json(app, "/api/state");
    return state.contains("timer") ? state["timer"].value("remainingSeconds", std::int64_t{-1}) : -1;
}

// Chat messages handed to the chat features by this process.
std::int64_t chat_delivered(const RunningProgram& app) {
    const Json state = get_json(app, "/api/state");
    // The counter lies two levels down, and a JSON pointer tests the whole path in one step. A
    // missing path gives -1, so a wait for an exact count goes on.
    const Json::json_pointer at("/alertRuntime/chatIngress/totalDelivered");
    return state.contains(at) ? state[at].get<std::int64_t>() : -1;
}

// Starts the program on the given root, so a second start on the same root finds what the first
// one stored. The health check is an EXPECT because gtest's ASSERT macros work only in functions
// returning void; the caller gets the program even when the check failed.
std::unique_ptr<RunningProgram> start_program(const std::filesystem::path& root,
                                              std::map<std::string, std::string> env) {
    auto app = RunningProgram::start({.args = {"--console"}, .env = std::move(env), .root = root});
    EXPECT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
    return app;
}

// Ends the program with an interrupt and requires exit code 0 within 20 seconds, so a crash or a
// hang during shutdown fails the test that called this.
void stop_program(RunningProgram& app) {
    app.send_signal(SIGINT);
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

// ---- OneComme ---------------------------------------------------------------

class OneCommeFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        onecomme = std::make_unique<SocketStandIn>(std::nullopt, [this](const std::string& target) {
            std::lock_guard lock(mutex);
            if (target != "/api/info") return StandInHttpAnswer{404, ""};
            return StandInHttpAnswer{200, R"({"name":"OneComme","platform":")" + platform + R"("})"};
        });
        // The folder must exist before the first append, since opening an ofstream does not create
        // directories.
        std::filesystem::create_directories(logs());
    }
    std::filesystem::path logs() const { return folders.path() / "comments"; }
    std::filesystem::path log_file() const { return logs() / "live.ndjson"; }
    // The stream is opened and closed on each call, so the whole line and its newline are in the
    // file on return and file_size() can serve as the expected checkpoint. Binary mode keeps the
    // newline one byte on every platform.
    void append(const std::string& line) {
        std::ofstream out(log_file(), std::ios::binary | std::ios::app);
        out << line << '\n';
    }
    // Each call uses the same root and log folder, which is what makes a second call within a test
    // a restart rather than a fresh installation.
    std::unique_ptr<RunningProgram> start() {
        return start_program(folders.path() / "app",
                             {{"YOUTUBE_PROVIDER", "onecomme"},
                              {"ONECOMME_LOCAL_URL", "http://127.0.0.1:" + std::to_string(onecomme->port())},
                              {"ONECOMME_LOG_DIRECTORY", logs().string()}});
    }
    // The stored checkpoint has reached the end of the comment log, so a
    // restart from it reads nothing already read.
    static bool checkpoint_at(const RunningProgram& app, std::uintmax_t size) {
        // The cursor is JSON text held inside a JSON string, so it is parsed a second time. For a
        // log of 120 bytes it must hold {"files":{"live.ndjson":120}}.
        const Json c = connection(app, "onecomme");
        if (!c.contains("cursor") || !c["cursor"].is_string()) return false;
        const Json cursor = Json::parse(c["cursor"].get<std::string>(), nullptr, false);
        // An absent entry reads as 0 and would equal the size of an empty log. The check therefore
        // means something only once the log has content, and both tests that use it append a line
        // before starting the program.
        return cursor.contains("files") && cursor["files"].value("live.ndjson", std::uintmax_t{0}) == size;
    }

    TempRoot folders{"korvanel-onecomme"};
    std::mutex mutex;
    std::string platform = "mac";  // OneComme on a Mac answers like the Windows one
    std::unique_ptr<SocketStandIn> onecomme;
};

// Follows one timer over two runs. The line present before the first start must add nothing,
// paid-1 adds its seconds once, and the line written between the runs adds the same again.
TEST_F(OneCommeFromOutside, AppendedPaidCommentMovesTheTimerAndARestartReplaysNothing) {
    append(super_chat("before-start"));
    auto app = start();
    // Nothing may be appended until the checkpoint covers the old line. A line written earlier
    // could be taken for part of the log as it stood at start and be skipped.
    ASSERT_TRUE(poll_until(15s, [&] { return checkpoint_at(*app, std::filesystem::file_size(log_file())); }))
        << connection(*app, "onecomme").dump();

    // A chat line OneComme also pushed over its socket reaches the chat features once.
    ASSERT_TRUE(onecomme->wait_upgrades(1, 10s));
    // The socket copy goes first and is waited for, so the log copy with the same id is the
    // repeat. The total must still be 1 after the log has been read.
    onecomme->push(R"({"type":"comments","data":{"comments":[)" + chat("chat-1") + "]}}");
    ASSERT_TRUE(poll_until(10s, [&] { return chat_delivered(*app) == 1; }));
    append(super_chat("paid-1"));
    append(chat("chat-1"));
    // The two lines may be read in two passes over the log: wait for both.
    ASSERT_TRUE(poll_until(10s, [&] {
        const Json logged = raw_logs(*app, "onecomme");
        return logged.size() >= 2 && count_with(logged, "/externalId", "onecomme:paid-1");
    }));
    // The wait accepts two or more records; this fresh read then requires exactly two, so a
    // surplus record fails here instead of prolonging the wait.
    Json logs = raw_logs(*app, "onecomme");
    ASSERT_EQ(logs.size(), 2u) << logs.dump();
    for (const auto& f : logs) {
        EXPECT_EQ(text(f, "/transport"), "comment-log");
        EXPECT_NE(text(f, "/payload/data/id"), "before-start") << "a line already in the log was read";
        const bool paid = text(f, "/externalId") == "onecomme:paid-1";
        // The default is the opposite of what is expected, so a record without the member fails:
        // for the paid line a missing "normalized" reads as false where true is required.
        EXPECT_EQ(f.value("normalized", !paid), paid);
        EXPECT_EQ(text(f, "/eventType"), paid ? "superchat" : "comment");
    }
    EXPECT_EQ(chat_delivered(*app), 1);
    Json state = get_json(*app, "/api/state");
    // An ASSERT, because the next line takes element 0 and must not run on an empty list.
    ASSERT_EQ(state["recentEvents"].size(), 1u) << state["recentEvents"].dump();
    const Json& donation = state["recentEvents"][0];
    EXPECT_EQ(text(donation, "/status"), "accepted");
    EXPECT_EQ(text(donation, "/amountVnd"), "20000");
    EXPECT_EQ(text(donation, "/eventType"), "super_chat");
    const std::int64_t added = donation.value("addedSeconds", std::int64_t{0});
    EXPECT_GT(added, 0);
    // Equality rather than "at least": on this fresh root the timer holds the seconds of paid-1
    // and nothing from before-start.
    EXPECT_EQ(state["timer"]["remainingSeconds"], added);

    // The checkpoint must cover both new lines before the stop; otherwise the next run could
    // rightly read them again and the replay checks below would prove nothing.
    ASSERT_TRUE(poll_until(10s, [&] { return checkpoint_at(*app, std::filesystem::file_size(log_file())); }));
    stop_program(*app);
    // Written while no program runs. The second start must go on from the stored checkpoint,
    // unlike the first start, which passed over what the log already held.
    append(super_chat("while-stopped"));

    auto again = start();
    ASSERT_TRUE(poll_until(15s, [&] {
        return count_with(raw_logs(*again, "onecomme"), "/externalId", "onecomme:while-stopped") == 1;
    }));
    logs = raw_logs(*again, "onecomme");
    // Two records kept from the first run and one new one; a replay would add more.
    EXPECT_EQ(logs.size(), 3u) << logs.dump();
    EXPECT_EQ(count_with(logs, "/externalId", "onecomme:paid-1"), 1);
    // Both paid lines come from the same helper and add equal time. If added were 60, the timer
    // must show 120, while a replay of paid-1 would make it 180.
    EXPECT_EQ(remaining_seconds(*again), 2 * added);
    stop_program(*again);
}

// Only OneComme's own answer counts as OneComme; another server on its port
// leaves the source unreachable. The bridge page still works meanwhile, and
// keeps a gift receipt without anything about its receiver.
TEST_F(OneCommeFromOutside, ForeignInfoAnswerIsUnreachableAndTheBridgeKeepsGiftReceiptsAnonymous) {
    {
        std::lock_guard lock(mutex);
        platform = "linux";
    }
    auto app = start();
    ASSERT_TRUE(poll_until(15s, [&] { return text(connection(*app, "onecomme"), "/lastError") == "onecomme_unreachable"; }))
        << connection(*app, "onecomme").dump();

    const Json receipt = {{"service", "youtube"},
                          {"data",
                           {{"id", "gift-1"},
                            {"giftType", "giftreceived"},
                            {"isSponsorshipGiftReceiver", true},
                            {"userId", "receiver-id"},
                            {"displayName", "Người Nhận"},
                            {"profileImage", "https://example.test/receiver.png"},
                            {"timestamp", "2024-05-01T10:00:00Z"}}}};
    // The two nested arrays are deliberate: "args" lists the arguments of one call, and its first
    // argument is itself a list of comments.
    const Json packet = {{"schemaVersion", 1},
                         {"bridgeInstanceId", "page-1"},
                         {"sequence", 1},
                         {"action", "comments"},
                         {"args", Json::array({Json::array({receipt})})},
                         {"sentAt", "2024-05-01T10:00:02Z"}};
    auto answer = http_post(app->base_url() + "/api/integrations/onecomme/bridge", packet.dump(),
                            {{"Content-Type", "application/json"}, {"Origin", app->base_url()}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 202) << answer->body;
    // Read once without polling, so the record must already be stored when the 202 answer arrives.
    const Json logs = raw_logs(*app, "onecomme");
    ASSERT_EQ(logs.size(), 1u) << logs.dump();
    EXPECT_EQ(text(logs[0], "/transport"), "onesdk-overlay");
    EXPECT_EQ(text(logs[0], "/eventType"), "giftreceived");
    // dump() leaves letters outside ASCII as they are, so the search below finds the Vietnamese
    // name if it was kept anywhere in the payload, at whatever depth.
    const std::string kept = logs[0].value("payload", Json()).dump();
    for (const char* secret : {"receiver-id", "Người Nhận", "receiver.png"})
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " kept in " << kept;
    EXPECT_EQ(logs[0].value(Json::json_pointer("/payload/data/recipientRedacted"), false), true);
    stop_program(*app);
}

// A paid comment whose name holds a lone surrogate escape (valid JSON that no
// UTF-8 text can hold) and whose time lies past the nanosecond instant's
// years is recorded with the character replaced and its own date, whether
// it comes by the comment log or by the bridge page.
TEST_F(OneCommeFromOutside, PaidCommentsKeepTheirDateAndTheirOddNamesOnBothRoads) {
    // Gives the log content, so that the checkpoint wait below has a size other than 0 to reach.
    append(chat("before-start"));
    auto app = start();
    ASSERT_TRUE(poll_until(15s, [&] { return checkpoint_at(*app, std::filesystem::file_size(log_file())); }))
        << connection(*app, "onecomme").dump();
    // Built as text because the Json type cannot carry a lone surrogate: its parser rejects the
    // escape. The raw string keeps the backslash, so the program receives the six characters of
    // the escape and has to decode them itself.
    const auto paid = [](const std::string& id, const std::string& name, const std::string& at) {
        return R"({"service":"youtube","data":{"id":")" + id +
               R"(","giftType":"superchat","paidText":"₫20.000","userId":")" + id + R"(","displayName":")" + name +
               R"(","timestamp":")" + at + R"(","comment":"chúc mừng"}})";
    };
    append(paid("odd-log", R"(bad \ud800 name)", "2263-01-01T00:00:00Z"));
    // The bridge copy differs from the log copy on both points: a low surrogate instead of a high
    // one, and a year before the range of a 64-bit nanosecond count (about 1677 to 2262) instead
    // of after it.
    const std::string packet = R"({"schemaVersion":1,"bridgeInstanceId":"page-1","sequence":1,"action":"comments",)"
                               R"("args":[[)" +
                               paid("odd-bridge", R"(bad \udc00 name)", "0001-01-01T00:00:00Z") +
                               R"(]],"sentAt":"2300-01-01T00:00:00Z"})";
    auto answer = http_post(app->base_url() + "/api/integrations/onecomme/bridge", packet,
                            {{"Content-Type", "application/json"}, {"Origin", app->base_url()}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 202) << answer->body;

    std::map<std::string, std::string> seen;  // donor name and time of each donation
    ASSERT_TRUE(poll_until(15s, [&] {
        // Each round starts empty, so an entry whose status changed between two reads cannot leave
        // an old value behind. The two times differ, so two keys mean that both donations arrived.
        seen.clear();
        const Json state = get_json(*app, "/api/state");
        for (const auto& e : state["recentEvents"])
            seen[text(e, "/occurredAt")] = text(e, "/donorName") + "|" + text(e, "/status");
        return seen.size() == 2;
    })) << get_json(*app, "/api/state")["recentEvents"].dump();
    // The three bytes are U+FFFD in UTF-8, the replacement character: one stands for the whole
    // escape, and the spaces around it stay.
    const std::string odd = "bad \xEF\xBF\xBD name|accepted";
    EXPECT_EQ(seen["2263-01-01T00:00:00.000Z"], odd);
    EXPECT_EQ(seen["0001-01-01T00:00:00.000Z"], odd);
    stop_program(*app);
}

// ---- Gank ---------------------------------------------------------------------

constexpr std::string_view kGankUser = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kWebhookSecret = "gank-webhook-secret-1234";

// Builds a paid membership event around the given id, which the program later reports as
// externalId. The nickname "An" is also the text that WebhookAnswers replaces to make its odd
// name.
std::string membership(const std::string& id) {
    return R"({"event":"USER_MEMBERSHIP.TX_SUCCEED","data":{"human_id":")" + id +
           R"(","payment_status":"SUCCEED","usecase_data":{"data":{"subscriber_user_id":"u1",)"
           R"("subscriber_user_nickname":"An","membership_title":"VIP"}}}})";
}

// The signature covers the time, a dot and the exact body bytes, and the same time is sent as t.
// For t = 1700000000 the signed text starts with "1700000000."; a body or time changed after
// signing no longer matches v1.
std::string signed_header(const std::string& body, std::int64_t t) {
    return "t=" + std::to_string(t) + ",v1=" + hex_encode(crypto::hmac_sha256(kWebhookSecret, std::to_string(t) + "." + body));
}

// One program with Gank configured (overlay and webhook secret) and one with
// nothing configured, shared by the Gank tests.
class GankFromOutside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folders = new TempRoot("korvanel-gank");
        ca = new TestCa(folders->path());
        gank = new SocketStandIn(ca->issue({"api.gank.gg"}), nullptr);
        // The secret is set with blanks around it while signed_header uses it bare, so the signed
        // posts are accepted only if the program trims its setting. release() hands the program to
        // TearDownTestSuite, which deletes it.
        configured = start_program(folders->path() / "configured",
                                   {{"GANK_OVERLAY_URL", "https://stream.gank.gg/" + std::string(kGankUser) + "/alert"},
                                    {"GANK_WEBHOOK_SECRET", "  " + std::string(kWebhookSecret) + "  "},
                                    {"KORVANEL_TEST_RESOLVE", "api.gank.gg:443:127.0.0.1:" + std::to_string(gank->port())},
                                    {"KORVANEL_TEST_CA_FILE", ca->ca_file().string()}})
                         .release();
        unconfigured = start_program(folders->path() / "unconfigured", {}).release();
    }
    static void TearDownTestSuite() {
        for (auto* app : {configured, unconfigured}) {
            if (app == nullptr) continue;
            stop_program(*app);
            delete app;
        }
        delete gank;
        delete ca;
        delete folders;
    }
    static inline TempRoot* folders = nullptr;
    static inline TestCa* ca = nullptr;
    static inline SocketStandIn* gank = nullptr;
    static inline RunningProgram* configured = nullptr;
    static inline RunningProgram* unconfigured = nullptr;
};

TEST_F(GankFromOutside, SocketDonationMovesTheTimer) {
    ASSERT_TRUE(gank->wait_upgrades(1, 15s));
    EXPECT_NE(gank->last_upgrade_target().find("/v1/ws/users/media-share?page=alert-and-tts&source=streaming&user_id=" +
                                               std::string(kGankUser)),
              std::string::npos)
        << gank->last_upgrade_target();
    // The push waits for the "live" status, since the upgrade alone does not show that the program
    // has finished connecting.
    ASSERT_TRUE(poll_until(10s, [] { return text(connection(*configured, "gank"), "/status") == "live"; }));
    // The program is shared by the suite, so the gain is measured against this reading and not
    // against zero.
    const std::int64_t before = remaining_seconds(*configured);

    // The two amounts differ on purpose: the checks below require 50000 from the local-currency
    // field, not the 2 in "amount", and the lower-case "vnd" must come back as "VND".
    gank->push(R"({"eventType":"ALERT_AND_TTS","data":{"mediaQueue":{"id":"gank-tx-1","amount":2,)"
               R"("donationAmountLocalCurrency":"50000","donationLocalCurrency":"vnd","donorName":"An",)"
               R"("donorMessage":"cố lên"}}})");
    // Stays null until a matching event is found, which is how the wait knows that it is done.
    Json donation;
    ASSERT_TRUE(poll_until(10s, [&] {
        Json state = get_json(*configured, "/api/state");
        for (const auto& e : state["recentEvents"])
            if (text(e, "/source") == "gank" && text(e, "/eventType") == "donation") donation = e;
        return !donation.is_null();
    }));
    EXPECT_EQ(text(donation, "/status"), "accepted");
    EXPECT_EQ(text(donation, "/amountVnd"), "50000");
    EXPECT_EQ(text(donation, "/originalCurrency"), "VND");
    const std::int64_t added = donation.value("addedSeconds", std::int64_t{0});
    EXPECT_GT(added, 0);
    EXPECT_EQ(remaining_seconds(*configured), before + added);
    EXPECT_EQ(count_with(raw_logs(*configured, "gank"), "/externalId", "gank-tx-1"), 1);

    // A lone surrogate escape in the name costs its character; a time past
    // the nanosecond instant's years keeps its date.
    gank->push(R"({"eventType":"ALERT_AND_TTS","data":{"mediaQueue":{"id":"gank-tx-odd","amount":2,)"
               R"("donationAmountLocalCurrency":"50000","donationLocalCurrency":"vnd","donorName":"bad \ud800 name",)"
               R"("createdAt":"2263-01-01T00:00:00Z"}}})");
    // Picked out by a donor name other than "An", since the first donation is still in the list.
    // It carries its own id, so it is not taken for a repeat.
    Json odd;
    ASSERT_TRUE(poll_until(10s, [&] {
        const Json state = get_json(*configured, "/api/state");
        for (const auto& e : state["recentEvents"])
            if (text(e, "/source") == "gank" && text(e, "/donorName") != "An") odd = e;
        return !odd.is_null();
    }));
    EXPECT_EQ(text(odd, "/donorName"), "bad \xEF\xBF\xBD name");
    EXPECT_EQ(text(odd, "/occurredAt"), "2263-01-01T00:00:00.000Z");
    EXPECT_EQ(text(odd, "/status"), "accepted");
}

TEST_F(GankFromOutside, WebhookAnswers) {
    // 524,288 bytes are 512 KiB. The cases take both sides of the edge: exactly this many bytes
    // are let through to the handler, one more gets 413.
    constexpr std::size_t kLimit = 524'288;
    const std::int64_t now = time::to_unix_millis(time::now_utc()) / 1000;
    const std::string paid = membership("gank-member-1");
    std::string odd_name = membership("gank-member-odd");
    // The four characters replaced are the name with its quotes. The raw string brings its own
    // quotes, so the body stays valid JSON with the escape still undecoded.
    odd_name.replace(odd_name.find("\"An\""), 4, R"("bad \ud800 name")");
    struct Case {
        const char* name;
        RunningProgram* app;
        std::string body;
        // Without a value the header is left out entirely, which is not the same as sending an
        // empty one.
        std::optional<std::string> signature;
        int status;
        Json answer;  // the whole body, or {"error": code}
    };
    // Both large bodies are correctly signed, so the signature cannot be why they are refused. A
    // run of "x" is not JSON, so the 400 for the smaller one shows that it passed the size and
    // signature checks and failed on its content.
    const std::string oversized(kLimit + 1, 'x');
    const std::string at_limit(kLimit, 'x');
    // The order matters: the repeat is one only because the same body was accepted just before it.
    // The unsigned case sends that body again and must get 401, not the duplicate answer.
    const Case cases[] = {
        {"signed membership", configured, paid, signed_header(paid, now), 202, {{"accepted", true}}},
        {"its repeat", configured, paid, signed_header(paid, now), 202, {{"accepted", true}, {"duplicate", true}}},
        {"a lone surrogate in a name", configured, odd_name, signed_header(odd_name, now), 202, {{"accepted", true}}},
        {"unsigned", configured, paid, std::nullopt, 401, {{"error", "invalid_signature"}}},
        {"stale",
         configured,
         membership("gank-member-2"),
         signed_header(membership("gank-member-2"), now - 301),
         401,
         {{"error", "invalid_signature"}}},
        {"oversized", configured, oversized, signed_header(oversized, now), 413, nullptr},
        {"at the limit reaches the handler",
         configured,
         at_limit,
         signed_header(at_limit, now),
         400,
         {{"error", "invalid_request"}}},
        {"no secret configured",
         unconfigured,
         paid,
         signed_header(paid, now),
         503,
         {{"error", "gank_webhook_not_configured"}}},
    };
    for (const auto& c : cases) {
        net::HeaderList headers = {{"Content-Type", "application/json"}};
        if (c.signature) headers.push_back({"gank-signature", *c.signature});
        auto r = http_post(c.app->base_url() + "/webhooks/gank", c.body, headers);
        // An ASSERT, because without an answer there is no status or body to read; it ends the
        // whole table, not just this case.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        if (c.answer.is_null()) continue;
        const Json got = Json::parse(r->body, nullptr, false);
        // Refusals are compared by their code alone, so other members may accompany it.
        // Acceptances are compared whole, so a first delivery wrongly marked "duplicate" fails.
        if (c.answer.contains("error"))
            EXPECT_EQ(text(got, "/error"), text(c.answer, "/error")) << c.name;
        else
            EXPECT_EQ(got, c.answer) << c.name;
    }
    // Each accepted membership reached the engine once and was kept once.
    Json state = get_json(*configured, "/api/state");
    EXPECT_EQ(count_with(state["rawEvents"], "/externalId", "gank-member-1"), 1) << state["rawEvents"].dump();
    EXPECT_EQ(count_with(state["rawEvents"], "/externalId", "gank-member-odd"), 1) << state["rawEvents"].dump();
    // Seven posts went to the configured program, yet two records remain: the repeat and the four
    // refused posts leave none.
    EXPECT_EQ(count_with(raw_logs(*configured, "gank"), "/transport", "webhook"), 2);
    // The post answered with 503 must leave no trace either, although its signature was made with
    // a real secret.
    EXPECT_TRUE(raw_logs(*unconfigured, "gank").empty());
}

}  // namespace
}  // namespace korvanel::testing
