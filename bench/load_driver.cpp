// Starts the real program on a fresh root, connects N overlay clients to /ws
// and sends donations through the manual donation route and Gank's signed
// webhook, then prints the figures as key=value lines:
//   phase 1 (throughput): M donations from S keep-alive senders, flat out;
//   phase 2 (latency): D donations from one sender at R per second, each
//     matched by timer version to the "timer.updated" every client receives;
//   phase 3 (webhook): M signed Gank membership deliveries from S senders,
//     flat out, counted by acknowledgement (a Gank membership has no price
//     the timer could use, so it is held for review and moves no timer);
//   phase 4 (platform socket): M StreamElements tips pushed over the Astro
//     socket of a loopback stand-in the program reaches under the real host
//     name, then D more at R per second for latency; only in a build with
//     the test seam (-DKORVANEL_TEST_SEAM=ON), which is what lets the program
//     be pointed at the stand-in;
//   phase 5 (alerts): N more clients as /overlay/alerts/youtube pages and
//     alert previews ("overlap" queue mode, no speech, no chime): a burst of
//     100 and one of 1,000 flat out, each timed until every page has its last
//     "alerts.triggered" and costed in the program's CPU time per preview
//     until the queue is empty again (every queue change publishes the whole
//     queue), then A previews at B per second for latency; each beside the
//     donation road's figures of phases 1 and 2 as a ratio;
//   phase 6 (chat flood, seam builds): chat pushed over OneComme's socket by
//     a loopback stand-in at C messages a second, 64 emote-wall rules and 4
//     /ws/emote-wall pages; while it runs, the road flat out and paced again;
//     chat-to-effect latency (push to the effect on every page) beside the
//     paced donations' ingestion-to-overlay latency of the same minutes;
//   the program's CPU use and resident memory (idle, and peak under load).
//
//   korvanel_load_driver --binary build/src/main/korvanel [--clients 50]
//       [--donations 5000] [--senders 8] [--rate 200] [--paced 2000] [--named 20000]
//       [--road-only 1]   (phases 1 and 2 only, for profiling the road)
//       [--alert-paced 200] [--alert-rate 20] [--chat-rate 200]   (0: no chat flood)
//       [--chat-throws 1]   (the flood carries "!bomb", "!pipe", "!ball" and
//       standard and channel emoji, the throwing sticker's chat commands and
//       chat emoji on with a visible throw page; its pictures come from a
//       loopback image host under the real names)
//   korvanel_load_driver --binary ... --web-chat 30 [--rate 10]
//     instead of the phases above (seam builds, with Chromium installed): the
//     YouTube web source through the program's owned browser on a fixture
//     YouTube of our own, whose live chat page fetches get_live_chat every
//     400 ms (each answer one super chat); from each answer leaving the
//     fixture to its "event.processed" on /ws, beside the same donation
//     through the manual route at R per second in the same minutes.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/time.h"

#ifdef KORVANEL_BENCH_SOCKET_PHASE
#include <sqlite3.h>
#include <zlib.h>

#include "harness/test_ca.h"
#include "connectors/youtube_web_browser/fixture_youtube.h"
#include "harness/https_stand_in.h"
#include "standins_onecomme_gank/socket_stand_in.h"
#include "standins_se_sl/se_sl_standin.h"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string binary = "build/src/main/korvanel";
    int clients = 50;
    int obs_clients = 10;  // /ws?view=/overlay/obs beside the timer clients: they get every event
    int donations = 5000;
    int senders = 8;
    int rate = 200;
    int paced = 2000;
    int alert_paced = 200;
    int alert_rate = 20;
    int chat_rate = 200;
    // 1: the flood also carries throw commands and emoji, with the throwing
    // sticker on and its page visible, so every message runs the throw path.
    int chat_throws = 0;
    int web_chat = 0;  // seconds of the web-chat run; 0: the load phases instead
    // Named donations written into the session before the road runs, so the
    // leaderboard republished after every donation ranks a long session.
    int named = 0;
    // 1: only the road's two phases (flat out, then paced), for profiling it.
    int road_only = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--binary") o.binary = v;
        else if (k == "--clients") o.clients = std::stoi(v);
        else if (k == "--obs-clients") o.obs_clients = std::stoi(v);
        else if (k == "--donations") o.donations = std::stoi(v);
        else if (k == "--senders") o.senders = std::stoi(v);
        else if (k == "--rate") o.rate = std::stoi(v);
        else if (k == "--paced") o.paced = std::stoi(v);
        else if (k == "--alert-paced") o.alert_paced = std::stoi(v);
        else if (k == "--alert-rate") o.alert_rate = std::stoi(v);
        else if (k == "--chat-rate") o.chat_rate = std::stoi(v);
        else if (k == "--chat-throws") o.chat_throws = std::stoi(v);
        else if (k == "--web-chat") o.web_chat = std::stoi(v);
        else if (k == "--named") o.named = std::stoi(v);
        else if (k == "--road-only") o.road_only = std::stoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    return o;
}

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

std::map<std::string, long> proc_status(int pid) {
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);  // kB
    }
    return out;
}

// utime + stime of the process, in seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One keep-alive dashboard connection.
class Sender {
public:
    Sender(unsigned short port) : port_(port), stream_(io_) {
        stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    int post(const std::string& target, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        req.set("Origin", "http://127.0.0.1:" + std::to_string(port_));
        req.set(http::field::content_type, "application/json");
        for (const auto& [name, value] : extra) req.set(name, value);
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        http::write(stream_, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream_, buffer, res);
        return res.result_int();
    }

private:
    unsigned short port_;
    asio::io_context io_;
    beast::tcp_stream stream_;
};

std::string donation_body(int n) {
    return R"({"amount":")" + std::to_string(10'000 + (n % 90) * 1'000) + R"(","currency":"VND"})";
}

constexpr const char* kGankSecret = "bench-gank-secret";

// A membership bought on Gank, as its webhook delivers it.
std::string gank_body(int n) {
    return R"({"event":"USER_MEMBERSHIP.TX_SUCCEED","data":{"human_id":"bench-)" + std::to_string(n) +
           R"(","payment_status":"SUCCEED","created_at":"2026-12-15T21:00:00.000Z","usecase_data":{"data":)"
           R"({"subscriber_user_id":"u)" + std::to_string(n % 97) +
           R"(","subscriber_user_nickname":"Bench","membership_title":"Bench level"}}}})";
}

std::string gank_signature(const std::string& body) {
    const std::string stamp = std::to_string(std::time(nullptr));
    return "t=" + stamp + ",v1=" + korvanel::hex_encode(korvanel::crypto::hmac_sha256(kGankSecret, stamp + "." + body));
}

// An overlay page's socket: notes when each timer version arrives.
struct OverlayClient {
    std::mutex mutex;
    // Every timer version as it arrived, in arrival order: appending is all
    // a read costs, the lookups wait until the load is over.
    std::vector<std::pair<long, Clock::time_point>> version_seen;
    std::atomic<long> last_version{-1};
    std::atomic<long> snapshots{0};  // sent in place of missed envelopes (the first one excepted)
    std::atomic<long> snapshot_version{-1};   // the timer version inside the last snapshot
    std::atomic<long> messages{0};
    std::atomic<Clock::rep> last_message_at{0};
    // An alert page: when each "alerts.triggered" arrived (under `mutex`).
    std::vector<Clock::time_point> alerts_seen;
    std::atomic<long> alerts{0};
    // An emote-wall page: each effect's chat message number and arrival
    // (under `mutex`).
    std::vector<std::pair<long, Clock::time_point>> effects_seen;
};

// The flood's message number inside an effect: its one emote's image is
// "https://yt3.ggpht.com/bench-N".
long effect_message_number(std::string_view text) {
    constexpr std::string_view key = "yt3.ggpht.com/bench-";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    long n = -1;
    std::from_chars(text.data() + at + key.size(), text.data() + text.size(), n);
    return n;
}

// The envelope's own type: the value of its last "type" key.
std::string_view envelope_type(std::string_view text) {
    constexpr std::string_view key = R"("type":")";
    const auto at = text.rfind(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    const auto end = text.find('"', start);
    return end == std::string_view::npos ? std::string_view{} : text.substr(start, end - start);
}

// The "version" of a timer.updated envelope's state; -1 without one.
long timer_version(std::string_view text) {
    constexpr std::string_view key = R"("version":)";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    long version = -1;
    const char* first = text.data() + at + key.size();
    std::from_chars(first, text.data() + text.size(), version);
    return version;
}

// `target`: the page's socket as the timer overlay page or an alert overlay
// page opens it: only the envelopes that page shows.
void run_client(unsigned short port, OverlayClient& client, std::atomic<bool>& stop, std::atomic<int>& ready,
                const std::string& target) {
    try {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
            req.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        ready.fetch_add(1);
        beast::flat_buffer buffer;
        while (!stop.load()) {
            ws.read(buffer);
            const auto now = Clock::now();
            client.messages.fetch_add(1);
            client.last_message_at.store(now.time_since_epoch().count());
            const auto data = buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            // The client runs on the machine the program is measured on, so
            // it reads no more of a message than the figures need: the
            // envelope's keys are sorted, its own "type" is the last one, and
            // a timer state holds one "version". Only the rare snapshot is
            // parsed as a whole.
            const std::string_view type = envelope_type(text);
            if (type == "state.snapshot") {
                auto msg = nlohmann::json::parse(text, nullptr, false);
                buffer.consume(buffer.size());
                if (!msg.is_object()) continue;
                // A client that fell behind gets the page's state instead of
                // what it missed: it has caught up to the timer inside.
                client.snapshots.fetch_add(1);
                const auto& timer = msg["payload"]["timer"];
                client.snapshot_version.store(timer.is_object() ? timer.value("version", -1L) : -2L);
                if (timer.is_object()) client.last_version.store(std::max(client.last_version.load(), timer.value("version", -1L)));
                continue;
            }
            if (type == "effect") {
                const long n = effect_message_number(text);
                buffer.consume(buffer.size());
                std::lock_guard lock(client.mutex);
                client.effects_seen.emplace_back(n, now);
                continue;
            }
            if (type == "alerts.triggered") {
                buffer.consume(buffer.size());
                {
                    std::lock_guard lock(client.mutex);
                    client.alerts_seen.push_back(now);
                }
                client.alerts.fetch_add(1);
                continue;
            }
            if (type != "timer.updated") {
                buffer.consume(buffer.size());
                continue;
            }
            const long version = timer_version(text);
            buffer.consume(buffer.size());
            {
                std::lock_guard lock(client.mutex);
                client.version_seen.emplace_back(version, now);
            }
            // The last one received, not the highest: an overlay shows the
            // last state it was sent, so an older state after a newer one
            // must show up as a late client.
            client.last_version.store(version);
        }
    } catch (const std::exception& e) {
        if (!stop.load()) std::fprintf(stderr, "overlay client: %s\n", e.what());
    }
}

// One request on its own connection; a change carries the dashboard's Origin.
std::pair<int, std::string> exchange(unsigned short port, http::verb verb, const std::string& target,
                                     const std::string& body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (verb != http::verb::get) {
        req.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
}

nlohmann::json dashboard_state(unsigned short port) {
    return nlohmann::json::parse(exchange(port, http::verb::get, "/api/state").second, nullptr, false);
}

long current_version(unsigned short port) {
    auto state = dashboard_state(port);
    if (!state.is_object() || !state.contains("timer")) return -1;
    return state["timer"].value("version", -1L);
}

// The port the program's console line names ("... http://127.0.0.1:PORT"),
// or `asked` until it has written one.
unsigned short listening_port(const std::filesystem::path& log, unsigned short asked) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view prefix = "http://127.0.0.1:";
    const auto at = text.find(prefix);
    if (at == std::string::npos) return asked;
    unsigned short port = 0;
    const char* first = text.data() + at + prefix.size();
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), port);
    return ec == std::errc() && end != first ? port : asked;
}

bool healthy(unsigned short port) {
    // Asynchronous, so that the deadline holds: whatever else may listen on
    // the port must not keep the wait.
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    bool ok = false;
    stream.expires_after(std::chrono::seconds(2));
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buffer, res,
                             [&](beast::error_code ec, std::size_t) { ok = !ec && res.result_int() == 200; });
        });
    });
    io.run();
    return ok;
}

// `count` requests from `senders` keep-alive connections, each sender taking
// the next number until all are sent; `answered` counts the ones that got
// `expected`, `seconds` is from the first request to the last answer.
struct FlatOut {
    int answered = 0;
    int refused = 0;
    double seconds = 0;
};

FlatOut send_flat_out(unsigned short port, int senders, int count, int expected,
                      const std::function<int(Sender&, int)>& send_one) {
    std::atomic<int> next{0}, answered{0}, refused{0};
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
            Sender sender(port);
            for (int n = next.fetch_add(1); n < count; n = next.fetch_add(1)) {
                (send_one(sender, n) == expected ? answered : refused).fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    return FlatOut{answered.load(), refused.load(), std::chrono::duration<double>(Clock::now() - started).count()};
}

// `count` sends at `rate` per second from this thread; when each one began.
std::vector<Clock::time_point> send_paced(int count, int rate, const std::function<void(int)>& send_one) {
    std::vector<Clock::time_point> sent_at(static_cast<std::size_t>(count));
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, rate));
    auto due = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(due);
        due += period;
        sent_at[static_cast<std::size_t>(i)] = Clock::now();
        send_one(i);
    }
    return sent_at;
}

struct Latencies {
    std::vector<double> ms;
    long missing = 0;
};

// Send i moved the timer to version v0 + 1 + i; every client's arrival of
// that version is one sample.
Latencies collect_latencies(std::vector<OverlayClient>& clients, long v0, const std::vector<Clock::time_point>& sent_at) {
    Latencies out;
    for (auto& c : clients) {
        std::lock_guard lock(c.mutex);
        // The first arrival of each version counts.
        std::map<long, Clock::time_point> first_seen;
        for (const auto& [version, at] : c.version_seen) first_seen.emplace(version, at);
        for (std::size_t i = 0; i < sent_at.size(); ++i) {
            const auto it = first_seen.find(v0 + 1 + static_cast<long>(i));
            if (it == first_seen.end()) {
                ++out.missing;
                continue;
            }
            out.ms.push_back(std::chrono::duration<double, std::milli>(it->second - sent_at[i]).count());
        }
    }
    return out;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Names every client still short of `version` when the wait ends, so a late
// client shows up in the figures instead of only slowing them down.
void wait_for_version(std::vector<OverlayClient>& clients, long version, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (auto& c : clients) {
        while (c.last_version.load() < version && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& c = clients[i];
        if (c.last_version.load() >= version) continue;
        std::lock_guard lock(c.mutex);
        long highest = -1;
        for (const auto& seen : c.version_seen) highest = std::max(highest, seen.first);
        const double quiet_s =
            std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(c.last_message_at.load()))).count();
        std::printf("late_client=%zu wanted=%ld last=%ld highest_envelope=%ld envelopes=%zu snapshots=%ld "
                    "last_snapshot_version=%ld messages=%ld quiet_for_s=%.1f\n",
                    i, version, c.last_version.load(), highest, c.version_seen.size(), c.snapshots.load(),
                    c.snapshot_version.load(), c.messages.load(), quiet_s);
    }
}

#ifdef KORVANEL_BENCH_SOCKET_PHASE
using korvanel::connectors::standins::SeSlStandIn;

constexpr const char* kFxRates = R"({"USD":"25000"})";

// Every host the stand-in plays, sent to its port; the program keeps the
// real names for TLS and Host.
std::string standin_resolve_list(const SeSlStandIn& standin) {
    std::string out;
    for (const auto& host : SeSlStandIn::hosts())
        out += (out.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(standin.port());
    return out;
}

// A StreamElements tip as the Astro socket relays it; `id` is both the
// activity's and the message's, so each push is a new donation.
std::string tip_frame(const std::string& id, int n) {
    return R"({"type":"message","topic":"channel.activities","id":"m-)" + id +
           R"(","data":{"type":"tip","_id":")" + id + R"(","amount":)" + std::to_string(1 + n % 9) +
           R"(,"currency":"usd","data":{"username":"Bench )" + std::to_string(n % 97) + R"("}}})";
}

// A count from the program's database, opened read-only beside it; -1 when
// it cannot be read.
long db_count(const std::filesystem::path& database, const char* sql) {
    long count = -1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

constexpr const char* kTipCount = "SELECT COUNT(*) FROM donations WHERE source='streamelements'";

// Writes `count` accepted donations of 2,000 donors (three spellings of each
// name) into the running program's active session, in one transaction, as
// a long session's history would hold them. False when the write failed.
bool prefill_named_donations(const std::filesystem::path& database, int count) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 10000);
    std::string session;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id FROM korvanel_sessions WHERE active=1", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            session = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    bool ok = !session.empty() && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* raw = nullptr;
    sqlite3_stmt* don = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                                      "normalized,occurred_at,received_at) VALUES(?1,?2,'youtube',?3,'super_chat','{}','{}',?4,?4)",
                                  -1, &raw, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,"
                                      "donor_name,quantity,amount_vnd,status,occurred_at,created_at,updated_at) "
                                      "VALUES(?1,?2,?3,'youtube',?1,'super_chat',?4,1,?5,'accepted',?6,?6,?6)",
                                  -1, &don, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < count; ++i) {
        const std::string id = "prefill-" + std::to_string(i);
        const std::string raw_id = "raw-" + id;
        const int donor = i % 2000;
        const std::string name = i % 3 == 0   ? "Người Xem " + std::to_string(donor)
                                 : i % 3 == 1 ? "@người xem " + std::to_string(donor)
                                              : "  NGƯỜI  XEM " + std::to_string(donor);
        const std::string amount = std::to_string(10000 + (i % 97) * 1000);
        char at[32];
        std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d.%03dZ", (i / 360000) % 24, (i / 6000) % 60,
                      (i / 100) % 60, (i % 100) * 10);
        auto text = [](sqlite3_stmt* st, int index, const std::string& value) {
            sqlite3_bind_text(st, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        };
        text(raw, 1, raw_id);
        text(raw, 2, session);
        text(raw, 3, id);
        text(raw, 4, at);
        ok = sqlite3_step(raw) == SQLITE_DONE && sqlite3_reset(raw) == SQLITE_OK;
        text(don, 1, id);
        text(don, 2, session);
        text(don, 3, raw_id);
        text(don, 4, name);
        text(don, 5, amount);
        text(don, 6, at);
        ok = ok && sqlite3_step(don) == SQLITE_DONE && sqlite3_reset(don) == SQLITE_OK;
    }
    sqlite3_finalize(raw);
    sqlite3_finalize(don);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
}

// Waits for the database to hold `count` tips; the last count seen.
long wait_for_tips(const std::filesystem::path& database, long count, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    long seen = db_count(database, kTipCount);
    while (seen < count && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = db_count(database, kTipCount);
    }
    return seen;
}

std::string connection_status(unsigned short port, const std::string& source) {
    const auto state = dashboard_state(port);
    if (!state.is_object() || !state.contains("connections")) return "";
    for (const auto& row : state["connections"]) {
        if (row.is_object() && row.value("source", "") == source) return row.value("status", "");
    }
    return "";
}

// Tips over the Astro socket: the dashboard's connector save points the
// program at StreamElements (the stand-in), then tips are pushed flat out
// and paced. A pushed frame gets no answer to count it by, so the flat-out
// figure runs from the first push until every client has the last tip's
// timer version (or, should a tip not move it by one, until the database
// holds them all).
void socket_phase(unsigned short port, pid_t pid, const Options& o, std::vector<OverlayClient>& clients,
                  SeSlStandIn& standin, const std::filesystem::path& database) {
    const auto saved = exchange(port, http::verb::put, "/api/settings/connectors",
                                R"({"youtubeProvider":"streamelements",)"
                                R"("streamElementsWidgetUrl":"https://streamelements.com/host/room1/w2/setoken1"})");
    if (saved.first != 200) {
        std::printf("socket_phase=failed reason=settings_http_%d\n", saved.first);
        return;
    }
    const auto live_by = Clock::now() + std::chrono::seconds(30);
    std::string status;
    while ((status = connection_status(port, "streamelements")) != "live" && Clock::now() < live_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (status != "live") {
        std::printf("socket_phase=failed reason=not_live status=%s\n", status.empty() ? "none" : status.c_str());
        return;
    }

    // One tip first, to see what a tip does to the timer version.
    const long before = current_version(port);
    standin.push(tip_frame("bench-se-first", 0), SeSlStandIn::Socket::astro);
    if (wait_for_tips(database, 1, std::chrono::seconds(15)) < 1) {
        std::printf("socket_phase=failed reason=first_tip_not_counted\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long per_tip = current_version(port) - before;
    const bool by_version = per_tip == 1;
    std::printf("socket_timer_versions_per_tip=%ld\n", per_tip);

    // Flat out: the stand-in's connection thread sends what was pushed in
    // batches, so pushing is only queueing.
    long v0 = current_version(port);
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = Clock::now();
    for (int i = 0; i < o.donations; ++i)
        standin.push(tip_frame("bench-se-" + std::to_string(i), i), SeSlStandIn::Socket::astro);
    const double push_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (by_version) wait_for_version(clients, v0 + o.donations, std::chrono::seconds(60));
    else wait_for_tips(database, 1 + o.donations, std::chrono::seconds(60));
    const double delivered_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_seconds(pid);
    const long delivered = db_count(database, kTipCount) - 1;
    std::printf("socket_tips=%d delivered=%ld push_seconds=%.3f\n", o.donations, delivered, push_s);
    std::printf("socket_events_per_second=%.0f cpu_cores_used=%.2f measured_until=%s\n", o.donations / delivered_s,
                (cpu1 - cpu0) / delivered_s, by_version ? "all_clients_at_last_timer_version" : "all_in_database");

    // Paced, latency by timer version; catch-up snapshots are let finish first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    v0 = current_version(port);
    const auto sent_at = send_paced(o.paced, o.rate, [&](int i) {
        standin.push(tip_frame("bench-se-paced-" + std::to_string(i), i), SeSlStandIn::Socket::astro);
    });
    if (by_version) {
        wait_for_version(clients, v0 + o.paced, std::chrono::seconds(30));
        const Latencies paced = collect_latencies(clients, v0, sent_at);
        std::printf("socket_paced_rate=%d socket_paced_tips=%d envelopes=%zu missing=%ld\n", o.rate, o.paced,
                    paced.ms.size(), paced.missing);
        std::printf("socket_latency_ms_p50=%.2f socket_latency_ms_p99=%.2f socket_latency_ms_max=%.2f\n",
                    percentile(paced.ms, 0.5), percentile(paced.ms, 0.99), percentile(paced.ms, 1.0));
        // The stand-in's connection thread sends what was pushed only after
        // each wait of up to 20 ms for a client frame, so a push waits there
        // 10 ms on average before the program can see it.
        std::printf("socket_latency_includes_standin_wait_ms=0-20\n");
    } else {
        std::printf("socket_latency=skipped reason=timer_version_per_tip_%ld\n", per_tip);
    }
    const long expected = 1L + o.donations + o.paced;
    const long counted = wait_for_tips(database, expected, std::chrono::seconds(30));

    // Each pushed tip counted once: every id distinct, none missing.
    const long distinct =
        db_count(database, "SELECT COUNT(DISTINCT external_id) FROM donations WHERE source='streamelements'");
    const long accepted =
        db_count(database, "SELECT COUNT(*) FROM donations WHERE source='streamelements' AND status='accepted'");
    std::printf("socket_donations_counted=%ld expected=%ld distinct_ids=%ld accepted=%ld\n", counted, expected,
                distinct, accepted);
    if (counted != expected || distinct != expected)
        std::printf("socket_count_check=FAILED counted=%ld distinct=%ld expected=%ld (each pushed tip once)\n", counted,
                    distinct, expected);
    else std::printf("socket_count_check=ok\n");
}
#endif

// Phase 5: alert previews to N alert overlay pages. `pages` and `threads`
// belong to main, which ends them with the program.
constexpr const char* kAlertPreview = "/api/alerts/youtube/super_chat/preview";

long alert_queue_total(unsigned short port) {
    auto q = nlohmann::json::parse(exchange(port, http::verb::get, "/api/alerts/queue").second, nullptr, false);
    return q.is_object() ? q.value("total", -1L) : -1L;
}

// Every page has seen `count` alerts; false when the limit passed first.
bool pages_alerted(std::vector<OverlayClient>& pages, long count, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (auto& p : pages) {
        while (p.alerts.load() < count) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Entries leave the queue when their card's time is over (9.17 s by default).
bool alert_queue_drained(unsigned short port, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (alert_queue_total(port) != 0) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

struct RoadFigures {
    double events_per_second = 0;
    double all_clients_per_second = 0;
    double latency_p50_ms = 0, latency_p99_ms = 0;
};

void alerts_phase(unsigned short port, pid_t pid, const Options& o, const RoadFigures& road,
                  std::vector<OverlayClient>& pages, std::vector<std::thread>& threads, std::atomic<bool>& stop) {
    auto settings = nlohmann::json::parse(exchange(port, http::verb::get, "/api/settings/alerts").second, nullptr, false);
    if (!settings.is_object()) {
        std::printf("alerts_phase=failed reason=settings_unreadable\n");
        return;
    }
    settings["queueMode"] = "overlap";
    auto& variant = settings["youtube"]["variants"]["super_chat"];
    variant["speechEnabled"] = false;
    variant["chimeAssetId"] = nullptr;
    if (const auto saved = exchange(port, http::verb::put, "/api/settings/alerts", settings.dump()); saved.first != 200) {
        std::printf("alerts_phase=failed reason=settings_http_%d\n", saved.first);
        return;
    }
    std::atomic<int> ready{0};
    for (auto& p : pages) {
        threads.emplace_back(run_client, port, std::ref(p), std::ref(stop), std::ref(ready),
                             std::string("/ws?view=%2Foverlay%2Falerts%2Fyoutube"));
    }
    while (ready.load() < static_cast<int>(pages.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    long seen = 0;  // alerts every page has had so far
    struct Burst {
        double delivered_s = 0, cpu_s = 0;
        bool ok = false;
    };
    auto burst = [&](int count) {
        Burst b;
        if (!alert_queue_drained(port, std::chrono::seconds(120))) return b;
        // What the program spends with nothing to do (its pages, its timer)
        // is taken out of the window, most of which is the wait for the
        // cards' time.
        const double idle0 = cpu_seconds(pid);
        const auto idle_t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idle_cores =
            (cpu_seconds(pid) - idle0) / std::chrono::duration<double>(Clock::now() - idle_t0).count();
        const double cpu0 = cpu_seconds(pid);
        const auto t0 = Clock::now();
        const FlatOut sent = send_flat_out(port, o.senders, count, 200,
                                           [](Sender& sender, int) { return sender.post(kAlertPreview, "{}"); });
        seen += sent.answered;
        if (sent.answered != count || !pages_alerted(pages, seen, std::chrono::seconds(60))) return b;
        b.delivered_s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The removals after each card's time publish the queue too.
        if (!alert_queue_drained(port, std::chrono::seconds(60))) return b;
        const double window_s = std::chrono::duration<double>(Clock::now() - t0).count();
        b.cpu_s = std::max(0.0, cpu_seconds(pid) - cpu0 - idle_cores * window_s);
        b.ok = true;
        return b;
    };
    const Burst small = burst(100);
    const Burst large = burst(1000);
    if (!small.ok || !large.ok) {
        std::printf("alerts_phase=failed reason=burst_not_delivered small=%d large=%d\n", small.ok, large.ok);
        return;
    }
    const double small_cpu_ms = small.cpu_s * 1000 / 100, large_cpu_ms = large.cpu_s * 1000 / 1000;
    const double small_wall_ms = small.delivered_s * 1000 / 100, large_wall_ms = large.delivered_s * 1000 / 1000;
    std::printf("alerts_pages=%zu burst100_all_pages_ms_per_preview=%.3f burst100_cpu_ms_per_preview=%.3f\n",
                pages.size(), small_wall_ms, small_cpu_ms);
    std::printf("burst1000_all_pages_ms_per_preview=%.3f burst1000_cpu_ms_per_preview=%.3f\n", large_wall_ms,
                large_cpu_ms);
    std::printf("burst_cost_ratio_cpu=%.2f burst_cost_ratio_wall=%.2f\n", large_cpu_ms / small_cpu_ms,
                large_wall_ms / small_wall_ms);
    const double alerts_per_s = 1000 / large.delivered_s;
    std::printf("alerts_all_pages_per_second=%.0f road_all_clients_per_second=%.0f alerts_vs_road=%.2f\n",
                alerts_per_s, road.all_clients_per_second, alerts_per_s / road.all_clients_per_second);

    // Paced: the k-th alert every page receives answers the k-th preview
    // (one dispatcher, so arrival order is sending order).
    if (!alert_queue_drained(port, std::chrono::seconds(60))) {
        std::printf("alerts_paced=failed reason=queue_not_drained\n");
        return;
    }
    std::vector<std::size_t> first(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::lock_guard lock(pages[i].mutex);
        first[i] = pages[i].alerts_seen.size();
    }
    std::vector<Clock::time_point> sent_at;
    {
        Sender sender(port);
        sent_at = send_paced(o.alert_paced, o.alert_rate, [&](int) { sender.post(kAlertPreview, "{}"); });
    }
    seen += o.alert_paced;
    pages_alerted(pages, seen, std::chrono::seconds(30));
    std::vector<double> ms;
    long missing = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::lock_guard lock(pages[i].mutex);
        for (std::size_t k = 0; k < sent_at.size(); ++k) {
            const std::size_t at = first[i] + k;
            if (at >= pages[i].alerts_seen.size()) {
                ++missing;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(pages[i].alerts_seen[at] - sent_at[k]).count());
        }
    }
    const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
    std::printf("alerts_paced_rate=%d alerts_paced=%d envelopes=%zu missing=%ld\n", o.alert_rate, o.alert_paced,
                ms.size(), missing);
    std::printf("alerts_latency_ms_p50=%.2f alerts_latency_ms_p99=%.2f alerts_latency_ms_max=%.2f "
                "vs_road_p50=%.2f vs_road_p99=%.2f\n",
                p50, p99, percentile(ms, 1.0), p50 / road.latency_p50_ms, p99 / road.latency_p99_ms);
}

}  // namespace

#ifdef KORVANEL_BENCH_SOCKET_PHASE
// The web-chat run: its own program, browser and fixture site.
struct ProcessedSeen {
    std::mutex mutex;
    std::vector<std::pair<std::string, Clock::time_point>> seen;  // raw event id, arrival
};

// The dashboard's socket, reading only the "event.processed" envelopes; an
// outcome names its raw event, whose external id the database holds.
void read_processed(unsigned short port, ProcessedSeen& seen, std::atomic<bool>& stop, std::atomic<int>& ready) {
    try {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
            req.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ready.fetch_add(1);
        beast::flat_buffer buffer;
        while (!stop.load()) {
            ws.read(buffer);
            const auto now = Clock::now();
            const auto data = buffer.data();
            const std::string text(static_cast<const char*>(data.data()), data.size());
            buffer.consume(buffer.size());
            if (envelope_type(text) != "event.processed") continue;
            const auto msg = nlohmann::json::parse(text, nullptr, false);
            if (!msg.is_object()) continue;
            const std::string id = msg["payload"].value("rawEventId", std::string());
            std::lock_guard lock(seen.mutex);
            seen.seen.emplace_back(id, now);
        }
    } catch (const std::exception& e) {
        if (!stop.load()) std::fprintf(stderr, "dashboard socket: %s\n", e.what());
    }
}

// Raw event id to external id, read from the program's database.
std::map<std::string, std::string> external_ids(const std::filesystem::path& database) {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, external_id FROM raw_events", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

int web_chat_run(const Options& o) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/lib/chromium/chromium")) {
        std::printf("web_chat=skipped reason=no_chromium\n");
        return 0;
    }
    char root_template[] = "/tmp/korvanel-webchat-XXXXXX";
    const fs::path root = mkdtemp(root_template);
    korvanel::testing::TestCa ca(root);
    auto leaf = ca.issue({"www.youtube.com"});
    leaf.cert_pem += ca.ca_pem();
    korvanel::testing::FixtureYoutube fixture;
    std::mutex answered_mutex;
    std::map<long, Clock::time_point> answered;  // super chat n: when its answer left the fixture's handler
    korvanel::testing::HttpsStandIn site(leaf, [&](const korvanel::testing::StandInRequest& r) {
        auto answer = fixture.answer(r);
        if (r.target.rfind("/youtubei/v1/live_chat/get_live_chat", 0) == 0 && answer.status == 200) {
            std::lock_guard lock(answered_mutex);
            answered.emplace(fixture.served.load(), Clock::now());
        }
        return answer;
    });
    setenv("KORVANEL_TEST_RESOLVE", ("www.youtube.com:443:127.0.0.1:" + std::to_string(site.port())).c_str(), 1);
    setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsigned short port = free_port();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("KORVANEL_ROOT", root.c_str(), 1);
        setenv("PORT", std::to_string(port).c_str(), 1);
        setenv("KORVANEL_NO_BROWSER", "1", 1);
        const std::string log = (root / "program.log").string();
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        execl(o.binary.c_str(), o.binary.c_str(), "--console", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto finish = [&](int code) {
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        std::error_code ignored;
        fs::remove_all(root, ignored);
        return code;
    };
    const auto started = Clock::now();
    while (!healthy(port = listening_port(root / "program.log", port))) {
        if (Clock::now() - started > std::chrono::seconds(30)) {
            std::printf("web_chat=failed reason=no_health\n");
            return finish(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ProcessedSeen seen;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::thread dashboard(read_processed, port, std::ref(seen), std::ref(stop), std::ref(ready));
    while (ready.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const nlohmann::json settings = {
        {"youtubeProvider", "youtube_web"},
        {"youtubeWebUrl", std::string("https://www.youtube.com/watch?v=") + korvanel::testing::kFixtureVideo}};
    if (const auto saved = exchange(port, http::verb::put, "/api/settings/connectors", settings.dump()); saved.first != 200) {
        std::printf("web_chat=failed reason=settings_http_%d\n", saved.first);
        stop.store(true);
        const int code = finish(1);
        dashboard.join();
        return code;
    }
    // The browser starts and the chat page begins fetching.
    const auto waited = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(seen.mutex);
            if (!seen.seen.empty()) break;
        }
        if (Clock::now() - waited > std::chrono::seconds(90)) {
            std::ifstream in(root / "program.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("web_chat=failed reason=no_web_donation fixture_requests=%zu chat_pages=%d answers=%d\n%s\n",
                        site.request_count(), fixture.pages.load(), fixture.served.load(),
                        log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
            stop.store(true);
            const int code = finish(1);
            dashboard.join();
            return code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("web_chat_first_donation_s=%.1f\n", std::chrono::duration<double>(Clock::now() - waited).count());
    long first_n = 0;
    {
        std::lock_guard lock(answered_mutex);
        first_n = answered.empty() ? 0 : answered.rbegin()->first + 1;
    }
    // The manual route at R per second through the same minutes.
    const int manual_count = std::max(1, o.web_chat * std::max(1, o.rate));
    std::vector<Clock::time_point> sent_at;
    {
        Sender sender(port);
        sent_at = send_paced(manual_count, o.rate, [&](int) {
            sender.post("/api/events/manual", R"({"amount":"50000","currency":"VND"})");
        });
    }
    long last_n = 0;
    {
        std::lock_guard lock(answered_mutex);
        last_n = answered.empty() ? 0 : answered.rbegin()->first;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> web_ms, manual_ms;
    long web_missing = 0;
    {
        const auto ids = external_ids(root / "data" / "korvanel.sqlite");
        std::scoped_lock lock(answered_mutex, seen.mutex);
        std::map<long, Clock::time_point> web;  // super chat n, first arrival
        std::vector<Clock::time_point> manual;  // in arrival order: one sender, one at a time
        for (const auto& [raw, at] : seen.seen) {
            const auto found = ids.find(raw);
            if (found == ids.end()) continue;
            const std::string& external = found->second;
            if (external.rfind("manual:", 0) == 0) {
                manual.push_back(at);
                continue;
            }
            const auto sc = external.find("sc-");
            if (sc != std::string::npos) web.emplace(std::atol(external.c_str() + sc + 3), at);
        }
        for (long n = first_n; n <= last_n; ++n) {
            const auto a = answered.find(n);
            if (a == answered.end()) continue;
            const auto p = web.find(n);
            if (p == web.end()) {
                ++web_missing;
                continue;
            }
            web_ms.push_back(std::chrono::duration<double, std::milli>(p->second - a->second).count());
        }
        for (std::size_t i = 0; i < sent_at.size() && i < manual.size(); ++i) {
            manual_ms.push_back(std::chrono::duration<double, std::milli>(manual[i] - sent_at[i]).count());
        }
    }
    std::printf("web_chat_answers=%zu web_missing=%ld web_ms_p50=%.2f web_ms_p99=%.2f web_ms_max=%.2f\n",
                web_ms.size(), web_missing, percentile(web_ms, 0.5), percentile(web_ms, 0.99), percentile(web_ms, 1.0));
    std::printf("manual_rate=%d manual_sent=%d manual_seen=%zu manual_ms_p50=%.2f manual_ms_p99=%.2f manual_ms_max=%.2f\n",
                o.rate, manual_count, manual_ms.size(), percentile(manual_ms, 0.5), percentile(manual_ms, 0.99),
                percentile(manual_ms, 1.0));
    stop.store(true);
    const int code = finish(0);
    dashboard.join();
    return code;
}

// The chat phase: chat over OneComme's push socket, played by the connector
// tests' stand-in, while the donation road runs flat out and paced again.
constexpr int kChatRules = 64;
constexpr int kEmoteWallPages = 4;

std::string utc_now_millis() {
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return korvanel::time::format_rfc3339_millis(now);
}

// Chat message n as OneComme pushes a plain YouTube comment, stamped now:
// the word of rule n % 64 and one channel emoji whose image names n, so
// that an effect tells which message made it.
std::string chat_packet(long n) {
    const std::string id = std::to_string(n);
    const nlohmann::json comment = {
        {"service", "youtube"},
        {"data",
         {{"id", "flood-" + id},
          {"userId", "viewer-" + id},
          {"displayName", "Bench"},
          {"timestamp", utc_now_millis()},
          {"comment", "w" + std::to_string(n % kChatRules) +
                          R"( hay quá <img data-custom-emoji="true" src="https://yt3.ggpht.com/bench-)" + id +
                          R"(" alt=":bench:">)"}}}};
    return nlohmann::json{{"type", "comments"}, {"data", {{"comments", nlohmann::json::array({comment})}}}}.dump();
}

// The 1-minute load average: this machine is shared, and every figure of a
// run is read beside it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "?" : first;
}

// A 64 x 64 opaque PNG, the smallest picture a throw takes; the image host
// below answers it for every sticker and emoji address.
std::string throw_picture_png() {
    constexpr std::uint32_t side = 64;
    auto put32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string rows;
    for (std::uint32_t y = 0; y < side; ++y) {
        rows.push_back('\0');  // no filter
        for (std::uint32_t x = 0; x < side; ++x) rows.append({'\xff', '\x80', '\x20', '\xff'});
    }
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 6);
    packed.resize(packed_size);
    std::string png = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    auto chunk = [&](const char* type, const std::string& data) {
        put32(png, static_cast<std::uint32_t>(data.size()));
        const std::string typed = std::string(type, 4) + data;
        png += typed;
        put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                     static_cast<uInt>(typed.size()))));
    };
    std::string header;
    put32(header, side);
    put32(header, side);
    header.append({'\x08', '\x06', '\0', '\0', '\0'});  // 8-bit RGBA
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", "");
    return png;
}

// The channel-emoji and Noto emoji hosts, played on loopback through the
// seam so that a throw's pictures never leave the machine.
struct ThrowPictureHost {
    explicit ThrowPictureHost(korvanel::testing::TestCa& ca)
        : leaf(chained(ca)), png(throw_picture_png()),
          server(leaf, [this](const korvanel::testing::StandInRequest&) {
              return korvanel::testing::StandInResponse{200, {{"content-type", "image/png"}}, png};
          }) {}
    static korvanel::testing::LeafCertificate chained(korvanel::testing::TestCa& ca) {
        auto issued = ca.issue({"yt3.ggpht.com", "fonts.gstatic.com"});
        issued.cert_pem += ca.ca_pem();
        return issued;
    }
    std::string resolve_list() const {
        const std::string to = ":443:127.0.0.1:" + std::to_string(server.port());
        return "yt3.ggpht.com" + to + ",fonts.gstatic.com" + to;
    }
    korvanel::testing::LeafCertificate leaf;
    std::string png;
    korvanel::testing::HttpsStandIn server;
};

// The throwing sticker's OBS page as the driver plays it: it says it is
// visible every 2 s (a silent page is dropped after 7 s) and counts the
// throws it is sent. It closes when the chat phase ends.
struct ThrowPage {
    std::atomic<bool> stop{false};
    std::atomic<long> throws{0};
    std::atomic<long> messages{0};
    std::thread thread;
    ~ThrowPage() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

void run_throw_page(unsigned short port, ThrowPage& page) {
    try {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
            req.set("Origin", "http://127.0.0.1:" + std::to_string(port));
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/throwing-sticker");
        ws.text(true);
        const std::string ping = R"({"canvasHeight":1080,"canvasWidth":1920,"type":"ping","visible":true})";
        ws.write(asio::buffer(ping));
        beast::flat_buffer buffer;
        asio::steady_timer timer(io);
        bool writing = false;
        int ticks = 0;
        std::function<void()> read_next = [&] {
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
                if (ec) return;
                page.messages.fetch_add(1);
                const auto data = buffer.data();
                const auto msg = nlohmann::json::parse(
                    std::string_view(static_cast<const char*>(data.data()), data.size()), nullptr, false);
                buffer.consume(buffer.size());
                if (msg.is_object() && msg.value("type", std::string()) == "throw") page.throws.fetch_add(1);
                read_next();
            });
        };
        std::function<void()> tick = [&] {
            timer.expires_after(std::chrono::milliseconds(500));
            timer.async_wait([&](beast::error_code ec) {
                if (ec) return;
                if (page.stop.load()) {
                    beast::get_lowest_layer(ws).close();  // ends the pending read
                    return;
                }
                if (++ticks % 4 == 0 && !writing) {
                    writing = true;
                    ws.async_write(asio::buffer(ping), [&](beast::error_code, std::size_t) { writing = false; });
                }
                tick();
            });
        };
        read_next();
        tick();
        io.run();
    } catch (const std::exception& e) {
        if (!page.stop.load()) std::fprintf(stderr, "throw page: %s\n", e.what());
    }
}

bool wait_for_throwing(unsigned short port, const char* key, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const auto status = nlohmann::json::parse(exchange(port, http::verb::get, "/api/throwing-sticker").second,
                                                  nullptr, false);
        if (status.is_object() && status.value(key, false)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The throwing sticker for VSeeFace with VMC off, chat commands ("!pipe",
// "!bomb", "!ball" with their default rules: no cooldowns, everyone) and
// chat emoji (members' channel emoji and standard emoji) on, and its page
// visible; false with the reason printed when it does not become ready.
bool start_chat_throws(unsigned short port, ThrowPage& page) {
    // The chat settings are taken once the chat source is live.
    if (!wait_for_throwing(port, "chatAvailable", std::chrono::seconds(30))) {
        std::printf("chat_phase=failed reason=throwing_chat_unavailable\n");
        return false;
    }
    auto status = nlohmann::json::parse(exchange(port, http::verb::get, "/api/throwing-sticker").second, nullptr, false);
    if (!status.is_object() || !status.contains("settings")) {
        std::printf("chat_phase=failed reason=throwing_status_unreadable\n");
        return false;
    }
    auto settings = status["settings"];
    settings["enabled"] = true;
    settings["software"] = "vsee_face";
    settings["vmcEnabled"] = false;
    settings["pricePerStickerVnd"] = 10000;
    settings["chat"]["enabled"] = true;
    settings["chat"]["emoji"]["enabled"] = true;
    settings["chat"]["emoji"]["includeStandard"] = true;
    const nlohmann::json update = {{"settings", settings}, {"revision", status["revision"]}};
    if (const auto saved = exchange(port, http::verb::put, "/api/throwing-sticker", update.dump()); saved.first != 200) {
        std::printf("chat_phase=failed reason=throwing_settings_http_%d body=%s\n", saved.first, saved.second.c_str());
        return false;
    }
    page.thread = std::thread(run_throw_page, port, std::ref(page));
    if (!wait_for_throwing(port, "ready", std::chrono::seconds(15))) {
        std::printf("chat_phase=failed reason=throwing_not_ready\n");
        return false;
    }
    return true;
}

// Chat message n of the throwing flood: every fourth a command in turn
// ("!bomb", "!pipe", "!ball"), the others the emote-wall message with a
// standard emoji beside its channel emoji; every other author a member.
std::string throw_chat_packet(long n) {
    static constexpr const char* kCommands[] = {"!bomb", "!pipe", "!ball"};
    auto packet = nlohmann::json::parse(chat_packet(n));
    auto& data = packet["data"]["comments"][0]["data"];
    data["isMember"] = n % 2 == 1;
    if (n % 4 == 0) {
        data["comment"] = kCommands[(n / 4) % 3];
    } else {
        data["comment"] = "w" + std::to_string(n % kChatRules) + " hay quá \xF0\x9F\x98\x80" +
                          R"( <img data-custom-emoji="true" src="https://yt3.ggpht.com/bench-)" + std::to_string(n) +
                          R"(" alt=":bench:">)";
    }
    return packet.dump();
}

void report_chat_throws(unsigned short port, const ThrowPage& page, const RoadFigures& road,
                        const std::vector<double>& flood_ms) {
    const auto s = nlohmann::json::parse(exchange(port, http::verb::get, "/api/throwing-sticker").second, nullptr, false);
    auto field = [&](const char* key) { return s.is_object() ? s.value(key, nlohmann::json()).dump() : std::string("?"); };
    std::printf("chat_throws=on throws_on_page=%ld page_messages=%ld chat_accepted=%s chat_rejected=%s "
                "emoji_accepted=%s trimmed=%s last_reason=%s\n",
                page.throws.load(), page.messages.load(), field("chatAccepted").c_str(), field("chatRejected").c_str(),
                field("emojiAccepted").c_str(), field("trimmed").c_str(), field("reason").c_str());
    const double during = percentile(flood_ms, 0.99);
    std::printf("throw_flood_donation_ms_p99=%.2f no_flood_donation_ms_p99=%.2f throw_flood_vs_no_flood=%.2f "
                "throw_flood_p99_under_10ms=%s\n",
                during, road.latency_p99_ms, road.latency_p99_ms > 0 ? during / road.latency_p99_ms : 0.0,
                during < 10.0 ? "yes" : "no");
}

void chat_phase(unsigned short port, pid_t pid, const Options& o, const RoadFigures& road,
                std::vector<OverlayClient>& clients, std::vector<OverlayClient>& walls,
                korvanel::testing::SocketStandIn& onecomme, const std::filesystem::path& root,
                std::vector<std::thread>& threads, std::atomic<bool>& stop) {
    if (o.chat_rate <= 0) {
        std::printf("chat_phase=skipped\n");
        return;
    }
    // The dashboard's connector save makes OneComme the chat provider (the
    // socket phase chose StreamElements).
    const std::filesystem::path comments = std::filesystem::path(root) / "comments";
    std::filesystem::create_directories(comments);
    const nlohmann::json provider = {{"youtubeProvider", "onecomme"},
                                     {"oneCommeLocalUrl", "http://127.0.0.1:" + std::to_string(onecomme.port())},
                                     {"oneCommeLogDirectory", comments.string()}};
    if (const auto saved = exchange(port, http::verb::put, "/api/settings/connectors", provider.dump());
        saved.first != 200) {
        std::printf("chat_phase=failed reason=connector_settings_http_%d body=%s\n", saved.first, saved.second.c_str());
        return;
    }
    if (!onecomme.wait_upgrades(1, std::chrono::milliseconds(30000))) {
        std::printf("chat_phase=failed reason=onecomme_not_connected\n");
        return;
    }
    const auto view = nlohmann::json::parse(exchange(port, http::verb::get, "/api/emote-wall").second, nullptr, false);
    if (!view.is_object() || !view.contains("revision")) {
        std::printf("chat_phase=failed reason=emote_wall_unreadable\n");
        return;
    }
    nlohmann::json rules = nlohmann::json::array();
    for (int k = 0; k < kChatRules; ++k) {
        rules.push_back({{"id", "r" + std::to_string(k)}, {"trigger", "word"}, {"pattern", "w" + std::to_string(k)},
                         {"cooldown", 0}, {"userCooldown", 0}});
    }
    const nlohmann::json update = {{"revision", view["revision"]}, {"settings", {{"enabled", true}, {"rules", rules}}}};
    if (const auto saved = exchange(port, http::verb::put, "/api/emote-wall", update.dump()); saved.first != 200) {
        std::printf("chat_phase=failed reason=emote_wall_http_%d body=%s\n", saved.first, saved.second.c_str());
        return;
    }
    std::atomic<int> ready{0};
    for (auto& w : walls) threads.emplace_back(run_client, port, std::ref(w), std::ref(stop), std::ref(ready), std::string("/ws/emote-wall"));
    while (ready.load() < static_cast<int>(walls.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ThrowPage throw_page;
    if (o.chat_throws != 0 && !start_chat_throws(port, throw_page)) return;
    std::printf("chat_phase_loadavg_start=%s\n", load_average().c_str());

    // The flood, from its own thread, until the road below is done.
    std::atomic<bool> flooding{true};
    const std::size_t most = static_cast<std::size_t>(o.chat_rate) * 600;
    std::vector<Clock::time_point> pushed_at(most);
    std::atomic<long> pushed{0};
    std::thread flood([&] {
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / o.chat_rate);
        auto due = Clock::now();
        for (std::size_t n = 0; n < most && flooding.load(); ++n) {
            std::this_thread::sleep_until(due);
            due += period;
            const std::string packet =
                o.chat_throws != 0 ? throw_chat_packet(static_cast<long>(n)) : chat_packet(static_cast<long>(n));
            pushed_at[n] = Clock::now();
            onecomme.push(packet);
            pushed.store(static_cast<long>(n) + 1);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = cpu_seconds(pid);

    // The road flat out during the flood.
    long v0 = current_version(port);
    const auto t0 = Clock::now();
    const FlatOut manual = send_flat_out(port, o.senders, o.donations, 201, [](Sender& sender, int n) {
        return sender.post("/api/events/manual", donation_body(n));
    });
    wait_for_version(clients, v0 + manual.answered, std::chrono::seconds(30));
    const double delivered_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_seconds(pid);
    std::printf("chat_rate=%d chat_rules=%d emote_wall_pages=%zu\n", o.chat_rate, kChatRules, walls.size());
    std::printf("chat_road_events_per_second=%.0f chat_road_all_clients_per_second=%.0f chat_road_vs_road=%.2f "
                "cpu_cores_used=%.2f refused=%d\n",
                manual.answered / manual.seconds, manual.answered / delivered_s,
                (manual.answered / manual.seconds) / road.events_per_second, (cpu1 - cpu0) / delivered_s,
                manual.refused);

    // Paced donations during the flood, timed as in phase 2.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    v0 = current_version(port);
    std::vector<Clock::time_point> sent_at;
    {
        Sender sender(port);
        sent_at = send_paced(o.paced, o.rate, [&](int i) { sender.post("/api/events/manual", donation_body(i)); });
    }
    wait_for_version(clients, v0 + o.paced, std::chrono::seconds(30));
    flooding.store(false);
    flood.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the last effects reach the pages
    const Latencies paced = collect_latencies(clients, v0, sent_at);
    std::printf("chat_paced_donations=%d envelopes=%zu missing=%ld latency_ms_p50=%.2f latency_ms_p99=%.2f "
                "latency_ms_max=%.2f\n",
                o.paced, paced.ms.size(), paced.missing, percentile(paced.ms, 0.5), percentile(paced.ms, 0.99),
                percentile(paced.ms, 1.0));

    const long sent = pushed.load();
    std::vector<double> ms;
    long effects = 0, unknown = 0;
    for (auto& w : walls) {
        std::lock_guard lock(w.mutex);
        for (const auto& [n, at] : w.effects_seen) {
            ++effects;
            if (n < 0 || n >= sent) {
                ++unknown;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(at - pushed_at[static_cast<std::size_t>(n)]).count());
        }
    }
    const auto wall = nlohmann::json::parse(exchange(port, http::verb::get, "/api/emote-wall").second, nullptr, false);
    const double flood_s = std::chrono::duration<double>(pushed_at[static_cast<std::size_t>(std::max(0L, sent - 1))] -
                                                         pushed_at[0]).count();
    std::printf("chat_messages=%ld chat_seconds=%.1f received=%s matched=%s limited=%s effects_on_pages=%ld unknown=%ld\n",
                sent, flood_s, wall.is_object() ? wall.value("received", nlohmann::json()).dump().c_str() : "?",
                wall.is_object() ? wall.value("matched", nlohmann::json()).dump().c_str() : "?",
                wall.is_object() ? wall.value("limited", nlohmann::json()).dump().c_str() : "?", effects, unknown);
    std::printf("chat_to_effect_ms_p50=%.2f chat_to_effect_ms_p99=%.2f chat_to_effect_ms_max=%.2f "
                "road_latency_ms_p99=%.2f chat_p99_vs_road_p99=%.2f\n",
                percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), percentile(paced.ms, 0.99),
                percentile(paced.ms, 0.99) > 0 ? percentile(ms, 0.99) / percentile(paced.ms, 0.99) : 0.0);
    if (o.chat_throws != 0) report_chat_throws(port, throw_page, road, paced.ms);
    std::printf("chat_phase_loadavg_end=%s\n", load_average().c_str());
}
#endif

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Each figure is on the page as soon as it is known, also when a run is cut short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.web_chat > 0) {
#ifdef KORVANEL_BENCH_SOCKET_PHASE
        return web_chat_run(o);
#else
        std::printf("web_chat=skipped reason=no_test_seam\n");
        return 0;
#endif
    }
    char root_template[] = "/tmp/korvanel-load-XXXXXX";
    const std::filesystem::path root = mkdtemp(root_template);
    // Asked for, not promised: the program moves to the next port when this
    // one was taken meanwhile, and says where it listens on its console.
    unsigned short port = free_port();

#ifdef KORVANEL_BENCH_SOCKET_PHASE
    // The stand-in is up before the program starts so that its port can go
    // into the program's environment. Set here, not in the child: the
    // stand-in's threads already run when the process forks.
    char ca_template[] = "/tmp/korvanel-load-ca-XXXXXX";
    const std::filesystem::path ca_folder = mkdtemp(ca_template);
    korvanel::testing::TestCa ca(ca_folder);
    SeSlStandIn standin(ca);
    ThrowPictureHost throw_pictures(ca);
    setenv("KORVANEL_TEST_RESOLVE", (standin_resolve_list(standin) + "," + throw_pictures.resolve_list()).c_str(), 1);
    setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    setenv("FX_RATES_JSON", kFxRates, 1);
    // OneComme's local server, for the chat phase: plain HTTP and its push
    // socket on loopback (no seam needed, but its stand-in lives with the
    // connector tests, built here only with the seam). The chat phase's
    // connector save points the program at it.
    korvanel::testing::SocketStandIn onecomme(std::nullopt, [](const std::string& target) {
        if (target != "/api/info") return korvanel::testing::StandInHttpAnswer{404, ""};
        return korvanel::testing::StandInHttpAnswer{200, R"({"name":"OneComme","platform":"win"})"};
    });
#endif

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("KORVANEL_ROOT", root.c_str(), 1);
        setenv("PORT", std::to_string(port).c_str(), 1);
        setenv("KORVANEL_NO_BROWSER", "1", 1);
        setenv("GANK_WEBHOOK_SECRET", kGankSecret, 1);
        const std::string log = (root / "program.log").string();
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        execl(o.binary.c_str(), o.binary.c_str(), "--console", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto started = Clock::now();
    while (!healthy(port = listening_port(root / "program.log", port))) {
        if (Clock::now() - started > std::chrono::seconds(30)) {
            std::fprintf(stderr, "the program did not answer /health; see %s/program.log\n", root.c_str());
            kill(pid, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("idle_rss_kb=%ld\n", proc_status(pid)["VmRSS"]);
    if (o.named > 0) {
#ifdef KORVANEL_BENCH_SOCKET_PHASE
        const bool filled = prefill_named_donations(root / "data" / "korvanel.sqlite", o.named);
        std::printf("named_prefill=%d ok=%s\n", o.named, filled ? "yes" : "no");
        if (!filled) {
            kill(pid, SIGKILL);
            return 1;
        }
#else
        std::printf("named_prefill=skipped reason=no_test_seam\n");
#endif
    }

    std::vector<OverlayClient> clients(static_cast<std::size_t>(o.clients));
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> client_threads;
    for (auto& c : clients) {
        client_threads.emplace_back(run_client, port, std::ref(c), std::ref(stop), std::ref(ready), std::string("/ws?view=%2Foverlay%2Ftimer"));
    }
    std::vector<OverlayClient> obs_clients(static_cast<std::size_t>(o.obs_clients));
    for (auto& c : obs_clients) {
        client_threads.emplace_back(run_client, port, std::ref(c), std::ref(stop), std::ref(ready), std::string("/ws?view=%2Foverlay%2Fobs"));
    }
    while (ready.load() < o.clients + o.obs_clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("clients=%d obs_clients=%d idle_rss_with_clients_kb=%ld\n", o.clients, o.obs_clients,
                proc_status(pid)["VmRSS"]);

    // Phase 1: flat out.
    long v0 = current_version(port);
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = Clock::now();
    const FlatOut manual = send_flat_out(port, o.senders, o.donations, 201, [](Sender& sender, int n) {
        return sender.post("/api/events/manual", donation_body(n));
    });
    const int accepted_count = manual.answered;
    const double ingest_s = manual.seconds;
    wait_for_version(clients, v0 + accepted_count, std::chrono::seconds(30));
    wait_for_version(obs_clients, v0 + accepted_count, std::chrono::seconds(30));
    const double delivered_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_seconds(pid);
    std::printf("throughput_donations=%d accepted=%d refused=%d senders=%d\n", o.donations, accepted_count,
                manual.refused, o.senders);
    std::printf("throughput_events_per_second=%.0f all_clients_updated_per_second=%.0f cpu_cores_used=%.2f\n",
                accepted_count / ingest_s, accepted_count / delivered_s, (cpu1 - cpu0) / delivered_s);
    RoadFigures road;
    road.events_per_second = accepted_count / ingest_s;
    road.all_clients_per_second = accepted_count / delivered_s;

    // Phase 2: paced, one sender, latency by timer version. The catch-up
    // snapshots of clients that fell behind in phase 1 are built on the same
    // pool as donations; they are let finish first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    v0 = current_version(port);
    std::vector<Clock::time_point> sent_at;
    {
        Sender sender(port);
        sent_at = send_paced(o.paced, o.rate, [&](int i) { sender.post("/api/events/manual", donation_body(i)); });
    }
    wait_for_version(clients, v0 + o.paced, std::chrono::seconds(30));
    wait_for_version(obs_clients, v0 + o.paced, std::chrono::seconds(30));
    const Latencies paced = collect_latencies(clients, v0, sent_at);
    const Latencies obs_paced = collect_latencies(obs_clients, v0, sent_at);
    const std::vector<double>& latencies_ms = paced.ms;
    const long missing = paced.missing;
    long snapshots = 0;
    for (auto& c : clients) snapshots += c.snapshots.load() - 1;
    std::printf("paced_rate=%d paced_donations=%d envelopes=%zu missing=%ld catch_up_snapshots=%ld\n", o.rate,
                o.paced, latencies_ms.size(), missing, snapshots);
    std::printf("latency_ms_p50=%.2f latency_ms_p99=%.2f latency_ms_max=%.2f\n", percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), percentile(latencies_ms, 1.0));
    road.latency_p50_ms = percentile(latencies_ms, 0.5);
    road.latency_p99_ms = percentile(latencies_ms, 0.99);
    // The OBS page's socket carries every overlay's events; its timer
    // envelopes are timed the same way, in the same run.
    std::printf("obs_envelopes=%zu obs_missing=%ld obs_latency_ms_p50=%.2f obs_latency_ms_p99=%.2f obs_latency_ms_max=%.2f\n",
                obs_paced.ms.size(), obs_paced.missing, percentile(obs_paced.ms, 0.5), percentile(obs_paced.ms, 0.99),
                percentile(obs_paced.ms, 1.0));

    if (o.road_only != 0) {
        std::printf("peak_rss_kb=%ld\n", proc_status(pid)["VmHWM"]);
        stop.store(true);
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        for (auto& t : client_threads) t.join();
        std::filesystem::remove_all(root);
#ifdef KORVANEL_BENCH_SOCKET_PHASE
        std::filesystem::remove_all(ca_folder);
#endif
        return 0;
    }

    // Phase 3: the signed webhook, flat out.
    {
        const double hook_cpu0 = cpu_seconds(pid);
        const FlatOut hooks = send_flat_out(port, o.senders, o.donations, 202, [](Sender& sender, int n) {
            const std::string body = gank_body(n);
            return sender.post("/webhooks/gank", body, {{"Gank-Signature", gank_signature(body)}});
        });
        const int acknowledged = hooks.answered;
        const double hook_s = hooks.seconds;
        std::printf("webhook_deliveries=%d acknowledged=%d refused=%d senders=%d\n", o.donations, acknowledged,
                    hooks.refused, o.senders);
        std::printf("webhook_deliveries_per_second=%.0f cpu_cores_used=%.2f\n", acknowledged / hook_s,
                    (cpu_seconds(pid) - hook_cpu0) / hook_s);
    }

    // Phase 4: tips over a platform socket.
#ifdef KORVANEL_BENCH_SOCKET_PHASE
    socket_phase(port, pid, o, clients, standin, root / "data" / "korvanel.sqlite");
#else
    std::printf("socket_phase=skipped reason=no_test_seam\n");
#endif
    // The chat flood, before the alert pages join.
#ifdef KORVANEL_BENCH_SOCKET_PHASE
    std::vector<OverlayClient> walls(static_cast<std::size_t>(kEmoteWallPages));
    chat_phase(port, pid, o, road, clients, walls, onecomme, root, client_threads, stop);
    if (o.chat_throws != 0) std::printf("throw_picture_requests=%zu\n", throw_pictures.server.request_count());
#else
    std::printf("chat_phase=skipped reason=no_test_seam\n");
#endif
    // Phase 5: alerts.
    std::vector<OverlayClient> alert_pages(static_cast<std::size_t>(o.clients));
    alerts_phase(port, pid, o, road, alert_pages, client_threads, stop);
    std::printf("peak_rss_kb=%ld\n", proc_status(pid)["VmHWM"]);

    stop.store(true);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    for (auto& t : client_threads) t.join();  // the closing program ends every read
    std::filesystem::remove_all(root);
#ifdef KORVANEL_BENCH_SOCKET_PHASE
    std::filesystem::remove_all(ca_folder);
#endif
    return 0;
}
