// Hostile bodies on every route that takes input from outside: each gets an
// error and the database is left exactly as it was. The OneComme bridge may
// keep its own record of a packet it refused; nothing else may change.
#include <gtest/gtest.h>

#include <csignal>

#include "db_probe.h"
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
};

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
    {"wrong_types", [](std::size_t) { return std::string(R"({"amount":{"x":[]},"currency":7,"seconds":"x"})"); },
     Expect::client_error},
    {"top_level_array", [](std::size_t) { return std::string(R"([1,2,3])"); }, Expect::client_error},
    {"deep_arrays", [](std::size_t) { return nested(100'000); }, Expect::client_error},
    {"deep_objects", [](std::size_t) { return nested_objects(20'000); }, Expect::client_error},
    {"oversized", [](std::size_t limit) { return "\"" + std::string(limit + 16, 'x') + "\""; }, Expect::too_large},
};

// What the routes could have written, as text: row counts of every table and
// the contents of the settings-like ones, timestamps left out.
std::vector<std::string> fingerprint(const DbProbe& db) {
    std::vector<std::string> out;
    for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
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
    auto app = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
    DbProbe db(database_of(app->root()));
    ASSERT_TRUE(db.ok());
    const auto before = fingerprint(db);

    for (const auto& route : kRoutes) {
        for (const auto& bad : kBodies) {
            net::HttpRequest request;
            request.method = route.method;
            request.url = app->base_url() + route.path;
            request.headers = {{"Origin", app->base_url()}, {"Content-Type", "application/json"}};
            request.body = bad.make(route.body_limit);
            request.timeout = std::chrono::seconds(20);
            auto response = net::HttpClient().perform(std::move(request));
            ASSERT_TRUE(response.ok()) << route.path << " " << bad.name << ": " << response.error().full_text();
            if (bad.expect == Expect::too_large) {
                EXPECT_EQ(response->status, 413) << route.path << " " << bad.name;
            } else {
                EXPECT_GE(response->status, 400) << route.path << " " << bad.name << " " << response->body;
                EXPECT_LT(response->status, 500) << route.path << " " << bad.name << " " << response->body;
            }
        }
    }
    EXPECT_EQ(fingerprint(db), before);
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(5))) << "still serving";
    app->send_signal(SIGINT);
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(20)), 0) << app->stderr_text();
}

}  // namespace
}  // namespace korvanel::testing
