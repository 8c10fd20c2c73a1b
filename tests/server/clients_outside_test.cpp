// The running program as the HTTP clients of other makers read it, each as
// strict as it is out of the box (Node held to a head of 8 KiB): Node's http
// and fetch and Python's aiohttp take an export whose folders hold hundreds
// of unusable files with the whole list of them, curl and aiohttp waiting
// for leave to send a body get it at once, and a marathon's history
// exported through the program imports back whole on a fresh root.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a command printed, and whether it exited 0.
struct Ran {
    bool ok = false;
    std::string out;
};

Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    ran.ok = ::pclose(pipe) == 0;
    return ran;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Each mode prints one JSON line of what the client saw.
constexpr const char* kNodeClient = R"js(
const http = require("node:http");
const [base, mode] = process.argv.slice(2);
const origin = { Origin: base };

// node:http with its head limit at 8 KiB, half its default.
function post(path, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(base + path, {
      method: "POST",
      maxHeaderSize: 8192,
      headers: { ...origin, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
    }, (response) => {
      const pieces = [];
      response.on("data", (piece) => pieces.push(piece));
      response.on("end", () => resolve({ response, body: Buffer.concat(pieces) }));
    });
    request.on("error", reject);
    request.end(body);
  });
}

(async () => {
  if (mode !== "export") throw new Error(mode);
  const { response, body } = await post("/api/configuration/export", JSON.stringify({ password: "mật khẩu dài" }));
  let headBytes = 0;
  for (let i = 0; i < response.rawHeaders.length; i += 2) headBytes += response.rawHeaders[i].length + response.rawHeaders[i + 1].length + 4;
  const id = response.headers["x-korvanel-export-id"];
  const listed = await fetch(`${base}/api/configuration/export/left-out/${id}`);
  const list = await listed.json();
  console.log(JSON.stringify({
    status: response.statusCode,
    magic: body.subarray(0, 8).toString("latin1"),
    count: response.headers["x-korvanel-left-out-count"],
    headBytes,
    listStatus: listed.status,
    leftOut: list.leftOut,
  }));
})().catch((e) => {
  console.log(JSON.stringify({ failed: String(e && e.cause ? e.cause : e) }));
  process.exit(1);
});
)js";

constexpr const char* kAiohttpClient = R"py(
import asyncio, json, sys
import aiohttp

base, mode = sys.argv[1], sys.argv[2]

async def main():
    timeout = aiohttp.ClientTimeout(total=30)
    async with aiohttp.ClientSession(timeout=timeout) as session:
        if mode == "export":
            async with session.post(base + "/api/configuration/export", json={"password": "mật khẩu dài"},
                                    headers={"Origin": base}) as r:
                body = await r.read()
                head = sum(len(k) + len(v) + 4 for k, v in r.raw_headers)
                id = r.headers.get("x-korvanel-export-id")
                count = r.headers.get("x-korvanel-left-out-count")
                status = r.status
            async with session.get(base + "/api/configuration/export/left-out/" + str(id)) as listed:
                list = await listed.json()
            print(json.dumps({"status": status, "magic": body[:8].decode("latin1"), "count": count,
                              "headBytes": head, "listStatus": listed.status, "leftOut": list["leftOut"]}))
        else:
            # A donation sent as a client that waits for leave before its body.
            origin = base if mode == "donation" else "http://evil.example"
            async with session.post(base + "/api/events/manual", json={"amount": "20000", "currency": "VND"},
                                    headers={"Origin": origin}, expect100=True) as r:
                print(json.dumps({"status": r.status, "body": await r.json(content_type=None)}))

try:
    asyncio.run(main())
except Exception as e:
    print(json.dumps({"failed": repr(e)}))
    sys.exit(1)
)py";

class StrictClients : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const char* text) {
        const fs::path path = scripts_.path() / name;
        std::ofstream(path) << text;
        return path;
    }
    Json client(const std::string& command) {
        const Ran ran = run(command + " 2>&1");
        const Json seen = Json::parse(ran.out, nullptr, false);
        EXPECT_TRUE(ran.ok && seen.is_object()) << command << "\n" << ran.out;
        return seen.is_object() ? seen : Json::object();
    }
    std::string node(const RunningProgram& app, const std::string& mode) {
        return "node " + quoted(script("client.js", kNodeClient).string()) + " " + app.base_url() + " " + mode;
    }
    std::string aiohttp(const RunningProgram& app, const std::string& mode) {
        // Debian's Python, which has Debian's aiohttp.
        return "/usr/bin/python3 " + quoted(script("client.py", kAiohttpClient).string()) + " " + app.base_url() +
               " " + mode;
    }

    TempRoot scripts_{"korvanel-clients"};
};

// Hundreds of damaged pictures in the stickers folder: each is left out of
// the package with its reason, the answer's head stays small, and the
// whole list is read from its own route, by both clients.
TEST_F(StrictClients, AnExportLeavingHundredsOfFilesOutReachesThemWithTheWholeList) {
    TempRoot root("korvanel-export");
    constexpr int kDamaged = 300;
    std::set<std::string> damaged;
    for (int i = 0; i < kDamaged; ++i) {
        // Named in the list as the media library shows it: by its file name.
        const std::string name = "damaged-picture-with-a-long-name-" + std::to_string(i) + ".png";
        root.write(fs::path("media") / "stickers" / name, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
        damaged.insert(name);
    }
    auto app = RunningProgram::start({.args = {"--console"}, .root = root.path()});
    ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();

    for (const auto& [name, command] : {std::pair{"node", node(*app, "export")},
                                        std::pair{"aiohttp", aiohttp(*app, "export")}}) {
        const Json seen = client(command);
        EXPECT_EQ(seen.value("status", 0), 200) << name << ": " << seen.dump();
        EXPECT_EQ(seen.value("magic", ""), "QUENCFG1") << name;
        EXPECT_EQ(seen.value("count", ""), std::to_string(kDamaged)) << name;
        EXPECT_LT(seen.value("headBytes", 1 << 20), 8192) << name;
        EXPECT_EQ(seen.value("listStatus", 0), 200) << name;
        std::set<std::string> listed;
        for (const auto& file : seen.value("leftOut", Json::array())) {
            listed.insert(file.value("path", ""));
            EXPECT_EQ(file.value("code", ""), "picture_damaged") << name << ": " << file.dump();
            EXPECT_FALSE(file.value("message", "").empty()) << name;
        }
        EXPECT_EQ(listed, damaged) << name;
    }
    EXPECT_EQ(app->stderr_text().find("could not be written"), std::string::npos) << app->stderr_text();
}

// An id in the form the program gives its rows.
std::string row_id(int kind, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, n);
    return text;
}

// A moment `n` seconds into a marathon's day.
std::string moment(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:%02d.000Z", 2 + n / 3600, n / 60 % 60, n % 60);
    return text;
}

// A history file in the export's own form, of `count` accepted donations
// two to a second (rows of one instant must keep their order through an
// export and an import), whose donor name and message take about 78 bytes,
// each with the starter rule as its snapshot.
std::string history_file(int count) {
    Json donations = Json::array();
    const Json rule = Json::parse(
        R"({"reductionRule":{"caseSensitive":false,"enabled":true,"pattern":"[GIẢM]","sameAsTimerRule":true,)"
        R"("secondsPerUnit":60,"vndPerUnit":"10000"},"timerRule":{"secondsPerUnit":60,"vndPerUnit":"10000"}})");
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        donations.push_back(Json{{"id", row_id(1, i)},
                                 {"rawEventId", row_id(2, i)},
                                 {"ledgerId", row_id(3, i)},
                                 {"source", "wescan"},
                                 {"externalId", "wescan:" + row_id(4, i)},
                                 {"eventType", "donation"},
                                 {"donorName", "Người xem số " + n},
                                 {"message", "Chúc marathon thật vui, cố lên nhé! Lời nhắn số " + n},
                                 {"quantity", 1},
                                 {"membershipLevel", nullptr},
                                 {"originalAmount", "20000"},
                                 {"originalCurrency", "VND"},
                                 {"amountVnd", "20000"},
                                 {"valuationMethod", "vnd"},
                                 {"status", "accepted"},
                                 {"reviewReason", nullptr},
                                 {"addedSeconds", 120},
                                 {"ruleSnapshot", rule},
                                 {"occurredAt", moment(i / 2)},
                                 {"createdAt", moment(i / 2)}});
    }
    return Json{{"schemaVersion", 1},
                {"exportedAt", "2026-03-02T00:00:00.000Z"},
                {"timer", {{"remainingSeconds", 0}, {"mode", "stopped"}}},
                {"donations", std::move(donations)},
                {"timerEvents", Json::array()}}
        .dump();
}

std::string donation_count(const RunningProgram& app) {
    return DbProbe(database_of(app.root())).one("SELECT COUNT(*) FROM donations");
}

// curl sends a body over 1 MiB only once it has leave (or after its own
// wait, here made longer than the test's): the program gives it at once.
// aiohttp asked to wait gets leave for a donation, which is recorded, and
// a refusal instead when the head is refused, with nothing recorded.
TEST_F(StrictClients, ClientsWaitingForLeaveToSendTheBodyGetItAtOnce) {
    auto app = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();

    const fs::path file = scripts_.path() / "history.json";
    std::ofstream(file) << history_file(1500);
    ASSERT_GT(fs::file_size(file), 1u << 20);
    const Ran curl = run("curl -sS -v --max-time 20 --expect100-timeout 60 -o " +
                         quoted((scripts_.path() / "imported.json").string()) + " -w '%{http_code}' -H 'Origin: " +
                         app->base_url() + "' -H 'Content-Type: application/json' --data-binary @" +
                         quoted(file.string()) + " " + app->base_url() + "/api/events/history/import 2>&1");
    EXPECT_NE(curl.out.find("Expect: 100-continue"), std::string::npos) << curl.out;
    EXPECT_NE(curl.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << curl.out;
    EXPECT_TRUE(curl.out.ends_with("200")) << curl.out;
    EXPECT_EQ(donation_count(*app), "1500");

    const Json given = client(aiohttp(*app, "donation"));
    EXPECT_EQ(given.value("status", 0), 201) << given.dump();
    EXPECT_EQ(donation_count(*app), "1501");
    const Json refused = client(aiohttp(*app, "refused"));
    EXPECT_EQ(refused.value("status", 0), 403) << refused.dump();
    EXPECT_EQ(refused["body"].value("error", ""), "cross_origin_forbidden") << refused.dump();
    EXPECT_EQ(donation_count(*app), "1501");
}

Result<net::HttpResponse> send(const RunningProgram& app, const std::string& method, const std::string& path,
                     std::string body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = app.base_url() + path;
    request.headers = {{"Origin", app.base_url()}};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = 120s;
    request.max_body_bytes = 64u << 20;
    return net::HttpClient().perform(std::move(request));
}

// The export's text without the moment it was written.
Json without_moment(const std::string& text) {
    Json bundle = Json::parse(text, nullptr, false);
    if (bundle.is_object()) bundle.erase("exportedAt");
    return bundle;
}

// A marathon's 20,000 donations export as more than 16 MiB; imported on a
// fresh root, they export again as they were.
TEST_F(StrictClients, AMarathonsHistoryExportedImportsBackWholeOnAFreshRoot) {
    auto first = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(first->wait_for_health(30s)) << first->stderr_text();
    auto seeded = send(*first, "POST", "/api/events/history/import", history_file(20'000));
    ASSERT_TRUE(seeded.ok()) << seeded.error().full_text();
    ASSERT_EQ(seeded->status, 200) << seeded->body.substr(0, 500);
    auto exported = send(*first, "GET", "/api/events/history/export");
    ASSERT_TRUE(exported.ok()) << exported.error().full_text();
    ASSERT_EQ(exported->status, 200);
    EXPECT_GT(exported->body.size(), 16u << 20);

    auto fresh = RunningProgram::start({.args = {"--console"}});
    ASSERT_TRUE(fresh->wait_for_health(30s)) << fresh->stderr_text();
    auto imported = send(*fresh, "POST", "/api/events/history/import", exported->body);
    ASSERT_TRUE(imported.ok()) << imported.error().full_text();
    ASSERT_EQ(imported->status, 200) << imported->body.substr(0, 500);
    EXPECT_EQ(Json::parse(imported->body).value("donations", 0), 20'000);
    auto again = send(*fresh, "GET", "/api/events/history/export");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(without_moment(again->body) == without_moment(exported->body));
}

}  // namespace
}  // namespace korvanel::testing
