// Hostile bodies on every route that takes input from outside: each gets an
// error and the database is left exactly as it was. The OneComme bridge may
// keep its own record of a packet it refused; nothing else may change.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "harness/db_probe.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

struct IngestionRoute {
    const char* method;
    const char* path;
    std::size_t body_limit;
};

constexpr std::size_t kDefaultLimit = 2'097'152;

constexpr IngestionRoute kRoutes[] = {
    {"POST", "/api/events/manual", kDefaultLimit},
    {"POST", "/api/memberships/gift", kDefaultLimit},
    {"PUT", "/api/membership-valuations", kDefaultLimit},
    {"POST", "/api/timer/adjust", kDefaultLimit},
    {"POST", "/api/timer/reset", kDefaultLimit},
    {"PUT", "/api/rules", kDefaultLimit},
    {"PUT", "/api/rules/reduction", kDefaultLimit},
    {"PUT", "/api/settings/timer-appearance", kDefaultLimit},
    {"PUT", "/api/settings/language", kDefaultLimit},
    {"PUT", "/api/settings/connectors", kDefaultLimit},
    {"POST", "/webhooks/gank", 524'288},
    {"POST", "/api/integrations/onecomme/bridge", 16'777'216},
};

enum class Expect { client_error, too_large };

struct BadBody {
    const char* name;
    std::string (*make)(std::size_t limit);
    Expect expect;
    // Valid JSON of the wrong shape. An authentic webhook frame that parses is
    // kept in the raw log by design, so these go to the other routes only.
    bool well_formed = false;
};

constexpr const char* kGankSecret = "load-test-secret";
constexpr std::string_view kGankPath = "/webhooks/gank";

// The header Gank signs its webhooks with, for this body at this moment.
std::string gank_signature(const std::string& body) {
    const std::string stamp = std::to_string(std::time(nullptr));
    const std::string text = stamp + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), kGankSecret, static_cast<int>(std::strlen(kGankSecret)),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[mac[i] >> 4];
        hex += kDigits[mac[i] & 15];
    }
    return "t=" + stamp + ",v1=" + hex;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

const BadBody kBodies[] = {
    {"truncated", [](std::size_t) { return std::string(R"({"amount":"10000","currency":)"); }, Expect::client_error},
    {"not_json", [](std::size_t) { return std::string("amount=10000&currency=VND"); }, Expect::client_error},
    {"invalid_utf8", [](std::size_t) { return std::string("{\"amount\":\"1\xff\xfe\",\"currency\":\"VND\"}"); },
     Expect::client_error},
    // Each route reads only its own keys and skips the others, so one body
    // carries a wrongly typed value for a key of every route.
    {"wrong_types",
     [](std::size_t) {
         return std::string(
             R"({"amount":{"x":[]},"currency":7,"seconds":"x","reason":[],"quantity":"many","levelName":5,)"
             R"("membershipLevel":[],"amountVnd":{},"vndPerUnit":[],"secondsPerUnit":"x","enabled":"yes",)"
             R"("sameAsTimerRule":3,"pattern":{},"caseSensitive":"no","language":9,"youtubeProvider":4,)"
             R"("fontFamily":[],"fontSizePx":"big","color":1,"showDays":"x","type":[],"payload":7})");
     },
     Expect::client_error, true},
    {"top_level_array", [](std::size_t) { return std::string(R"([1,2,3])"); }, Expect::client_error, true},
    {"deep_arrays", [](std::size_t) { return nested(100'000); }, Expect::client_error},
    {"deep_objects", [](std::size_t) { return nested_objects(20'000); }, Expect::client_error},
    {"oversized", [](std::size_t limit) { return "\"" + std::string(limit + 16, 'x') + "\""; }, Expect::too_large},
};

// What the routes could have written, as text: row counts of every table and
// the contents of the settings-like ones, timestamps left out. The connectors'
// own status rows move by themselves and are not input.
std::vector<std::string> fingerprint(const DbProbe& db) {
    std::vector<std::string> out;
    for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                     "name != 'connector_state' ORDER BY name")) {
        const std::string filter =
            table == "connector_raw_logs" ? " WHERE event_type IS NOT 'bridge-invalid-packet'" : "";
        out.push_back(table + ":" + db.one("SELECT COUNT(*) FROM \"" + table + "\"" + filter));
    }
    for (const char* sql : {"SELECT key, value FROM settings ORDER BY key",
                            "SELECT mode, remaining_seconds, deadline, version FROM timer_state",
                            "SELECT * FROM timer_rules", "SELECT * FROM membership_valuations"}) {
        for (auto& row : db.rows(sql)) out.push_back(std::move(row));
    }
    return out;
}

TEST(BadInputTest, EveryIngestionRouteRefusesHostileBodiesAndStoresNothing) {
    auto app = RunningProgram::start({.args = {"--console"}, .env = {{"GANK_WEBHOOK_SECRET", kGankSecret}}});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
    // The bridge checks packets only while OneComme is the chosen YouTube source.
    net::HttpRequest select;
    select.method = "PUT";
    select.url = app->base_url() + "/api/settings/connectors";
    select.headers = {{"Origin", app->base_url()}, {"Content-Type", "application/json"}};
    select.body = R"({"youtubeProvider":"onecomme"})";
    auto selected = net::HttpClient().perform(std::move(select));
    ASSERT_TRUE(selected.ok());
    ASSERT_LT(selected->status, 300) << selected->body;

    DbProbe db(database_of(app->root()));
    ASSERT_TRUE(db.ok());
    const auto before = fingerprint(db);

    for (const auto& route : kRoutes) {
        const bool webhook = route.path == kGankPath;
        for (const auto& bad : kBodies) {
            if (webhook && bad.well_formed) continue;
            net::HttpRequest request;
            request.method = route.method;
            request.url = app->base_url() + route.path;
            request.headers = {{"Origin", app->base_url()}, {"Content-Type", "application/json"}};
            request.body = bad.make(route.body_limit);
            if (webhook) request.headers.emplace_back("Gank-Signature", gank_signature(request.body));
            request.timeout = std::chrono::seconds(20);
            auto response = net::HttpClient().perform(std::move(request));
            EXPECT_TRUE(response.ok()) << route.path << " " << bad.name << ": " << response.error().full_text();
            if (!response.ok()) continue;
            if (bad.expect == Expect::too_large) {
                EXPECT_EQ(response->status, 413) << route.path << " " << bad.name;
            } else {
                EXPECT_GE(response->status, 400) << route.path << " " << bad.name << " " << response->body;
                EXPECT_LT(response->status, 500) << route.path << " " << bad.name << " " << response->body;
            }
        }
    }
    // Unsigned, a webhook is refused before its body is looked at.
    auto unsigned_post = http_post(app->base_url() + std::string(kGankPath), R"({"event":"donation"})",
                                   {{"Content-Type", "application/json"}});
    ASSERT_TRUE(unsigned_post.ok());
    EXPECT_EQ(unsigned_post->status, 401) << unsigned_post->body;

    EXPECT_EQ(fingerprint(db), before);
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(5))) << "still serving";
    app->send_signal(SIGINT);
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(20)), 0) << app->stderr_text();
}

}  // namespace
}  // namespace korvanel::testing
