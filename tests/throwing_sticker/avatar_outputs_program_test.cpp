// The avatar outputs from outside: the real program drives a stand-in
// VTube Studio on loopback (token refusal, the retry button, the sealed
// token, a test throw's item, move and hit expression, the back-off when it
// cannot be reached), holds the VMC port and says so, pushes a VMC avatar
// that a throw hits and lets it rest again, and opens and closes the
// calibration window for the dashboard. The feature's clock is moved ahead
// through the test build's offset file where a test would otherwise wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "core/async/io_runtime.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "vts_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// Drives the running program through its dashboard API and observes it from the far side of each
// output: a VtsStandIn, the UDP sockets of VmcPeer, or an overlay page on a WebSocket. A test
// usually saves its settings, waits for the state they should lead to, triggers a throw or a
// calibration, and polls for the effect, since the program works in its own time. Two clocks are
// involved: advance_clock shifts the time the feature sees, while the limits of eventually and
// next_of run on real time.
class AvatarOutputsProgramTest : public ::testing::Test {
protected:
    // Only the path is handed over here. The file itself first appears when a test calls
    // advance_clock.
    void SetUp() override {
        ASSERT_TRUE(start_until_healthy(
            app_, {.env = {{"KORVANEL_TEST_STEADY_OFFSET_FILE", (clock_dir_.path() / "offset").string()}}}));
    }
    void TearDown() override {
        // The pointer is empty when the program never started; SetUp has then already failed the
        // test.
        if (app_) {
            EXPECT_EQ(stop_program(*app_), 0);
        }
    }

    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        return dashboard_call(*app_, method, path, std::move(body));
    }

    Json status() { return call("GET", "/api/throwing-sticker").second; }

    // Reads the current settings, lets the caller change them, and writes the whole object back
    // with the revision it was read at, so untouched fields keep their values. A failed assertion
    // here only leaves this helper; the calling test goes on.
    void save(const std::function<void(Json&)>& change) {
        const Json current = status();
        Json settings = current["settings"];
        change(settings);
        auto [code, saved] =
            call("PUT", "/api/throwing-sticker", write_sorted(Json{{"settings", settings}, {"revision", current["revision"]}}));
        ASSERT_EQ(code, 200) << saved.dump();
    }

    bool state_becomes(const std::string& wanted, std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return status()["state"] == wanted; }, limit);
    }

    // Moves the feature's clock ahead (the file is replaced whole, so the
    // program never reads half a number).
    void advance_clock(std::chrono::milliseconds by) {
        // The file holds the total shift, not the last step: after 118 s and another 3 s it reads
        // 121000.
        offset_ += by;
        const auto tmp = clock_dir_.path() / "offset.tmp";
        // The unnamed stream is closed at the end of this statement, so the number is completely
        // written before the rename.
        std::ofstream(tmp) << offset_.count();
        std::filesystem::rename(tmp, clock_dir_.path() / "offset");
    }

    using Page = std::unique_ptr<net::WebSocketClient>;
    // An overlay page that reports itself visible.
    Page open_page() {
        net::HeaderList headers{{"Origin", app_->base_url()}};
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws/throwing-sticker";
        auto page = io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
        EXPECT_TRUE(page.ok());
        if (!page.ok()) return nullptr;
        send(*page, Json{{"type", "ping"}, {"visible", true}, {"canvasWidth", 1920}, {"canvasHeight", 1080}});
        return std::move(*page);
    }
    void send(Page& page, const Json& message) { ASSERT_TRUE(io_.block_on(page->write_text(write_sorted(message))).ok()); }
    // Reads until a message satisfies the predicate and drops the ones before it, so a test has to
    // ask for messages in the order they arrive. The limit covers the whole search, so a steady
    // flow of other messages cannot extend it. A read error ends the search at once.
    Result<Json> next_of(Page& page, const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error("timeout", "no such message");
            auto message = io_.block_on(page->read(left));
            if (!message.ok()) return message.error();
            Json m = Json::parse(message->data, nullptr, false);
            if (wanted(m)) return m;
        }
    }
    Json health_output() { return call("GET", "/api/state").second["alertRuntime"]["throwingTrace"]["output"]; }

    // Declared before app_ and therefore destroyed after it, so the directory of the offset file
    // outlives the program object.
    TempRoot clock_dir_{"korvanel-clock"};
    std::chrono::milliseconds offset_{0};
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(AvatarOutputsProgramTest, ARefusedTokenWaitsForTheStreamerAndTheRetryConnectsAtOnce) {
    VtsStandIn vts;
    vts.script([](VtsStandIn::Script& s) { s.api_errors["AuthenticationTokenRequest"] = 50; });
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vtube_studio";
        s["vtsPort"] = vts.port();
        s["vtsAutoFollow"] = false;
    });
    ASSERT_TRUE(state_becomes("vts_permission_required")) << status().dump();
    const Json recovery = call("GET", "/api/state").second["alertRuntime"]["throwingTrace"]["output"]["vts"]["recovery"];
    EXPECT_EQ(recovery["manualActionRequired"], true);
    // A null delay means that no retry is scheduled, which fits the request for manual action.
    EXPECT_EQ(recovery["retryDelayMs"], nullptr);
    EXPECT_EQ(recovery["lastFailure"]["code"], "vts_permission_required");
    EXPECT_EQ(recovery["lastFailure"]["phase"], "connect");

    // No automatic retry after a refusal.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(vts.connections(), 1u);

    vts.script([](VtsStandIn::Script& s) { s.api_errors.clear(); });
    // The route takes a body with an unknown field and still answers ok.
    auto [code, answer] = call("POST", "/api/throwing-sticker/retry", R"({"ignored":true})");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, Json({{"ok", true}}));
    ASSERT_TRUE(state_becomes("ready", 5s)) << status().dump();
    // Exactly one more connection, made by the retry.
    EXPECT_EQ(vts.connections(), 2u);

    const auto tokens = vts.requests_of("AuthenticationRequest");
    // The last authentication request is the one to look at, as it carries the token issued after
    // the refusal was lifted.
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back()["data"]["pluginName"], "Korvanel Throwing Sticker");
    EXPECT_EQ(tokens.back()["data"]["pluginDeveloper"], "Quendril");
    EXPECT_EQ(tokens.back()["data"]["authenticationToken"], "stand-in-token-5f1c");

    // Kept sealed: the token's text is in no row and no log line.
    DbProbe probe(database_of(app_->root()));
    const std::string sealed = probe.one("SELECT value FROM settings WHERE key='throwing_sticker_auth_token.v1'");
    // Something of real length must be stored, otherwise the searches for the plain text below
    // would pass without proving anything.
    EXPECT_GT(sealed.size(), 20u);
    EXPECT_EQ(probe.one("SELECT count(*) FROM settings WHERE value LIKE '%stand-in-token-5f1c%'"), "0");
    EXPECT_EQ(app_->stdout_text().find("stand-in-token-5f1c"), std::string::npos);
    EXPECT_EQ(app_->stderr_text().find("stand-in-token-5f1c"), std::string::npos);
}

TEST_F(AvatarOutputsProgramTest, ATestThrowLoadsAStickerItemMovesItAndPlaysTheHitExpression) {
    VtsStandIn vts;
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vtube_studio";
        s["vtsPort"] = vts.port();
        s["vtsAutoFollow"] = false;
        s["expression"] = "hit.exp3.json";
        // A short expression, so the request that switches it off soon follows the one that
        // switches it on.
        s["expressionSeconds"] = 0.5;
    });
    ASSERT_TRUE(state_becomes("ready")) << status().dump();
    // A few throws: one of them hits the avatar.
    for (int i = 0; i < 6 && vts.requests_of("ExpressionActivationRequest").size() < 2; ++i) {
        EXPECT_EQ(call("POST", "/api/throwing-sticker/sample").first, 200);
        eventually([&] { return vts.requests_of("ExpressionActivationRequest").size() >= 2; }, 5s);
    }

    const auto loads = vts.requests_of("ItemLoadRequest");
    ASSERT_FALSE(loads.empty());
    const Json& load = loads.front()["data"];
    EXPECT_EQ(load["fileName"], "korvanel-sticker.png");
    EXPECT_EQ(load["order"], 12);
    EXPECT_EQ(load["unloadWhenPluginDisconnects"], true);
    auto png = base64_decode(load["customDataBase64"].get<std::string>());
    ASSERT_TRUE(png.ok());
    ASSERT_GT(png->size(), 24u);
    // Reads a big-endian 32-bit number. Each char goes through uint8_t first, because a negative
    // char would otherwise set all the higher bits.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
    };
    // A PNG starts with an 8-byte signature whose bytes 1 to 3 spell its name. The header chunk's
    // length and type fill bytes 8 to 15, so the width is at 16 and the height at 20.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(be32(16), 400u);
    EXPECT_EQ(be32(20), 400u);
    EXPECT_FALSE(vts.requests_of("ItemMoveRequest").empty());

    const auto switches = vts.requests_of("ExpressionActivationRequest");
    ASSERT_GE(switches.size(), 2u) << "no throw hit the avatar";
    // The first request switches the expression on with a fade of 0.1, and the next one switches
    // it off with 0.2.
    EXPECT_EQ(switches[0]["data"], Json({{"expressionFile", "hit.exp3.json"}, {"active", true}, {"fadeTime", 0.1}}));
    EXPECT_EQ(switches[1]["data"], Json({{"expressionFile", "hit.exp3.json"}, {"active", false}, {"fadeTime", 0.2}}));
    EXPECT_FALSE(vts.requests_of("InjectParameterDataRequest").empty());
    DbProbe probe(database_of(app_->root()));
    EXPECT_TRUE(eventually([&] {
        return probe.one("SELECT value FROM settings WHERE key='throwing_sticker_vts_expression_recovery.v1'") ==
               R"(["",""])";
    }, 5s));
    // The thrown item must also be taken out of the scene again, which happens some time after the
    // hit.
    EXPECT_TRUE(eventually([&] { return !vts.requests_of("ItemUnloadRequest").empty(); }, 10s));
}

TEST_F(AvatarOutputsProgramTest, CalibratingInVtubeStudioShowsTheMarkerUntilTheWindowCloses) {
    VtsStandIn vts;
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vtube_studio";
        s["vtsPort"] = vts.port();
        s["vtsAutoFollow"] = false;
    });
    ASSERT_TRUE(state_becomes("ready")) << status().dump();
    auto [code, opened] = call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":true})");
    ASSERT_EQ(code, 200) << opened.dump();
    // The window's target follows the chosen software: vts here, obs where a later test selects
    // vsee_face.
    EXPECT_EQ(opened["calibrationTarget"], "vts");
    ASSERT_TRUE(state_becomes("calibrating")) << status().dump();
    // The marker travels the same way as a thrown sticker, as a loaded item that is then moved,
    // and even carries the same file name.
    ASSERT_TRUE(eventually([&] { return !vts.requests_of("ItemLoadRequest").empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !vts.requests_of("ItemMoveRequest").empty(); }, 5s));
    const Json marker = vts.requests_of("ItemLoadRequest").front()["data"];
    EXPECT_EQ(marker["fileName"], "korvanel-sticker.png");

    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":false})").first, 200);
    EXPECT_TRUE(state_becomes("ready")) << status().dump();
}

// Binds a UDP socket on loopback and hands the open descriptor to the caller, who must close it.
// Port 0 lets the system choose one; -1 means that the port could not be bound.
int bind_udp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Lets the system pick a port, reads its number back and closes the socket, so that the program or
// the test can bind that number itself.
std::uint16_t free_udp_port() {
    const int fd = bind_udp(0);
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    ::close(fd);
    return ntohs(at.sin_port);
}

TEST_F(AvatarOutputsProgramTest, VSeeFaceHoldsTheVmcPortAndWaitsForTheAvatarsStream) {
    const std::uint16_t receive = free_udp_port();
    // Taken before the settings are saved, so the program finds its receive port in use on its
    // first attempt.
    const int squatter = bind_udp(receive);
    ASSERT_GE(squatter, 0);
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
        s["vmcEnabled"] = true;
        s["vmcReceivePort"] = receive;
        // The neighbouring port keeps sending and receiving apart. 65535 has no port above it, so
        // the one below is used.
        s["vmcSendPort"] = receive == 65535 ? 65534 : receive + 1;
    });
    EXPECT_TRUE(state_becomes("vmc_port_busy")) << status().dump();
    ::close(squatter);
    // No new save or retry is sent: the program has to notice by itself that the port is free. It
    // then waits, since nothing streams to it.
    EXPECT_TRUE(state_becomes("vmc_waiting")) << status().dump();
}

// A VSeeFace on loopback: it streams its root pose and one blend shape to
// the program's receive port and records the OSC messages that arrive on the
// program's send port.
class VmcPeer {
public:
    using Argument = std::variant<std::int32_t, float, std::string>;
    struct Message {
        std::string address;
        std::vector<Argument> arguments;
    };

    // The ports cross over: the peer listens where the program sends and sends to where the
    // program receives. The sockets are bound before the threads start, so neither thread sees an
    // unset descriptor.
    VmcPeer(std::uint16_t program_receives, std::uint16_t program_sends)
        : listen_(bind_udp(program_sends)), talk_(bind_udp(0)), to_(program_receives) {
        // 50,000 microseconds. Without this timeout a quiet socket would keep listen inside recv,
        // and the destructor would never finish joining it.
        timeval wait{0, 50'000};
        ::setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        threads_.emplace_back([this] { listen(); });
        threads_.emplace_back([this] { stream(); });
    }
    ~VmcPeer() {
        // The threads are told to stop and joined before the sockets are closed, so no thread uses
        // a descriptor that has already been given back.
        stop_ = true;
        for (auto& t : threads_) t.join();
        ::close(listen_);
        ::close(talk_);
    }
    // Copies the matching messages under the lock, in order of arrival, so a test can examine them
    // while listen goes on adding to the log.
    std::vector<Message> received(const std::string& address) const {
        std::lock_guard lock(mutex_);
        std::vector<Message> out;
        for (const auto& m : log_) {
            if (m.address == address) out.push_back(m);
        }
        return out;
    }

private:
    // OSC strings end with a zero byte and fill up to a multiple of four. There is always at least
    // one zero: 5 characters get 3, while 4 characters get a full 4.
    static void pad(std::string& out, std::string_view text) {
        out += text;
        out.append(4 - text.size() % 4, '\0');
    }
    // Writes the highest byte first, shifting by 24, 16, 8 and 0 bits, as OSC numbers require.
    static void be(std::string& out, std::uint32_t v) {
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    }
    // Lays out an OSC message: the padded address, the padded type tags behind a comma, then the
    // arguments in tag order. The pose's tags are a comma and 8 letters, 9 characters padded to 12
    // bytes.
    static std::string encode(std::string_view address, const std::vector<Argument>& args) {
        std::string out, tags = ",";
        pad(out, address);
        // The index follows the order of types in Argument, so reordering that variant would give
        // the values wrong tags.
        for (const auto& a : args) tags += a.index() == 0 ? 'i' : a.index() == 1 ? 'f' : 's';
        pad(out, tags);
        for (const auto& a : args) {
            if (const auto* i = std::get_if<std::int32_t>(&a)) be(out, static_cast<std::uint32_t>(*i));
            else if (const auto* f = std::get_if<float>(&a)) be(out, std::bit_cast<std::uint32_t>(*f));
            else pad(out, std::get<std::string>(a));
        }
        return out;
    }
    // Takes a message apart in the order encode builds it. Both lambdas advance the shared
    // position, so the order of the calls matters. A truncated field, missing tags or a tag other
    // than i, f and s gives an empty result, and listen then leaves the datagram out of the log.
    static std::optional<Message> decode(std::string_view d) {
        std::size_t at = 0;
        auto text = [&]() -> std::optional<std::string> {
            const auto end = d.find('\0', at);
            if (end == std::string_view::npos) return std::nullopt;
            std::string t(d.substr(at, end - at));
            // Moves past the zero byte and its padding to the next multiple of four: a zero at 20
            // leads to 24, and one at 3 leads to 4.
            at = (end / 4 + 1) * 4;
            return t;
        };
        auto word = [&]() -> std::optional<std::uint32_t> {
            if (at + 4 > d.size()) return std::nullopt;
            std::uint32_t v = 0;
            // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes
            // already read.
            for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(d[at + k]);
            at += 4;
            return v;
        };
        Message m;
        auto address = text();
        auto tags = text();
        if (!address || !tags || tags->empty() || (*tags)[0] != ',') return std::nullopt;
        m.address = *address;
        for (char t : tags->substr(1)) {
            // Strings are taken first because their length varies; the two other tags both stand
            // for one 4-byte word.
            if (t == 's') {
                auto v = text();
                if (!v) return std::nullopt;
                m.arguments.emplace_back(*v);
                continue;
            }
            auto v = word();
            if (!v) return std::nullopt;
            if (t == 'i') m.arguments.emplace_back(static_cast<std::int32_t>(*v));
            else if (t == 'f') m.arguments.emplace_back(std::bit_cast<float>(*v));
            else return std::nullopt;
        }
        return m;
    }
    void listen() {
        // Larger than any UDP datagram can be, so no message is cut short.
        char buffer[65536];
        while (!stop_) {
            const auto n = ::recv(listen_, buffer, sizeof buffer, 0);
            // A timeout ends up here too, which leads back to the check of stop_.
            if (n <= 0) continue;
            if (auto m = decode(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                // Decoding is done before the lock is taken, so readers of the log wait only for
                // the append.
                std::lock_guard lock(mutex_);
                log_.push_back(std::move(*m));
            }
        }
    }
    void stream() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(to_);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The name, then the position 0, 1, 0 and the rotation quaternion 0, 0, 0, 1, which is no
        // rotation. The throw test below takes exactly this pose as the avatar at rest.
        const std::string pose = encode("/VMC/Ext/Root/Pos", {std::string("root"), 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
        const std::string blend = encode("/VMC/Ext/Blend/Val", {std::string("Surprised"), 0.0f});
        while (!stop_) {
            for (const auto* d : {&pose, &blend}) {
                ::sendto(talk_, d->data(), d->size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
            }
            // Both datagrams are repeated about twenty times a second, so it does not matter if
            // the program begins to listen after the peer has started.
            std::this_thread::sleep_for(50ms);
        }
    }

    int listen_;
    int talk_;
    std::uint16_t to_;
    // Written by the destructor and read by both threads, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards log_, and is mutable so that the const method received can lock it.
    mutable std::mutex mutex_;
    std::vector<Message> log_;
    std::vector<std::thread> threads_;
};

TEST_F(AvatarOutputsProgramTest, AHitPushesTheVmcAvatarAndShowsItsBlendShapeThenBothRest) {
    const std::uint16_t receive = free_udp_port();
    std::uint16_t target = free_udp_port();
    // The first port was released before the second was asked for, so the system may hand out the
    // same number twice.
    if (target == receive) target = receive == 65535 ? 65534 : receive + 1;
    // Already streaming when the settings are saved, since the output becomes ready only with an
    // avatar stream to work from.
    VmcPeer peer(receive, target);
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
        s["vmcEnabled"] = true;
        s["vmcReceivePort"] = receive;
        s["vmcSendPort"] = target;
        s["expression"] = "Surprised";
        s["expressionSeconds"] = 0.5;
        s["recoil"] = 0.9;
    });
    Page page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(state_becomes("ready")) << status().dump();
    // The list of expressions comes from the blend shape name that the peer streams.
    EXPECT_EQ(status()["expressions"], Json::array({"Surprised"}));

    ASSERT_EQ(call("POST", "/api/throwing-sticker/sample").first, 200);
    auto thrown = next_of(page, [](const Json& m) { return m["type"] == "throw"; });
    ASSERT_TRUE(thrown.ok()) << thrown.error().full_text();
    // The test plays the overlay page's part: it answers the throw with ready, waits for the hit
    // sound and then reports done, using the throw's id each time.
    send(page, Json{{"type", "ready"}, {"id", (*thrown)["id"]}});
    // Every throw aims inside the portrait outline, so it hits on the way.
    ASSERT_TRUE(next_of(page, [](const Json& m) { return m["type"] == "hitSound"; }).ok());
    send(page, Json{{"type", "done"}, {"id", (*thrown)["id"]}, {"ok", true}});

    // Reads one float argument, counted from 0 with the name first; it throws if that argument is
    // missing or of another type.
    auto value = [](const VmcPeer::Message& m, std::size_t i) { return std::get<float>(m.arguments.at(i)); };
    // The blend shape at 1.0 while the expression lasts, then once at 0.0.
    EXPECT_TRUE(eventually([&] {
        const auto blends = peer.received("/VMC/Ext/Blend/Val");
        return !blends.empty() && value(blends.back(), 1) == 0.0f;
    }, 5s));
    // Fetched again once the value has returned to 0, so that the log holds both the raised and
    // the lowered value.
    const auto blends = peer.received("/VMC/Ext/Blend/Val");
    ASSERT_GE(blends.size(), 2u);
    EXPECT_EQ(std::get<std::string>(blends.front().arguments[0]), "Surprised");
    EXPECT_EQ(value(blends.front(), 1), 1.0f);
    EXPECT_FALSE(peer.received("/VMC/Ext/Blend/Apply").empty());

    // The root swings away from the hit and comes back to the pose the
    // avatar program streams, which is the last one sent.
    auto at_rest = [&](const VmcPeer::Message& m) {
        // Eight arguments: the name, three for the position and four for the rotation, so index 7
        // is the quaternion's w, which is 1 without rotation.
        return m.arguments.size() == 8 && value(m, 1) == 0.0f && value(m, 2) == 1.0f && value(m, 3) == 0.0f &&
               value(m, 7) == 1.0f;
    };
    EXPECT_TRUE(eventually([&] {
        const auto poses = peer.received("/VMC/Ext/Root/Pos");
        return poses.size() >= 3 && at_rest(poses.back());
    }, 5s));
    const auto poses = peer.received("/VMC/Ext/Root/Pos");
    ASSERT_FALSE(poses.empty());
    EXPECT_EQ(std::get<std::string>(poses.front().arguments[0]), "root");
    // At least one pose must have moved sideways, or a root that never left its place would also
    // pass as being at rest.
    EXPECT_TRUE(std::any_of(poses.begin(), poses.end(), [&](const auto& m) { return value(m, 1) != 0.0f; }));
    // Each pose and each blend value is accompanied by one OK message, so the counts must add up.
    EXPECT_EQ(peer.received("/VMC/Ext/OK").size(), poses.size() + blends.size());
    const auto heard_at_rest = poses.size();
    std::this_thread::sleep_for(300ms);
    // Once at rest the program stops sending poses, and the count stays as it was although the
    // peer still streams.
    EXPECT_EQ(peer.received("/VMC/Ext/Root/Pos").size(), heard_at_rest);
}

// Obtains a port number on which nothing listens. The socket is bound only to learn the number and
// then closed, so connecting there is refused.
std::uint16_t closed_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    ::close(fd);
    return ntohs(at.sin_port);
}

TEST_F(AvatarOutputsProgramTest, AnUnreachableVtubeStudioIsTriedAgainAfterThreeSixTwelveTwentyFourThenThirtySeconds) {
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vtube_studio";
        s["vtsPort"] = closed_tcp_port();
        s["vtsAutoFollow"] = false;
    });
    // Doubled after each failure and capped: 3000, 6000, 12000, 24000, then 30000 instead of
    // 48000, and 30000 again for the sixth.
    std::uint64_t delay = 3000;
    for (std::uint64_t n = 1; n <= 6; ++n) {
        Json recovery;
        ASSERT_TRUE(eventually([&] {
            // Kept outside the lambda so that the checks below use the very snapshot that matched,
            // not a later one.
            recovery = health_output()["vts"]["recovery"];
            return recovery["attempts"] == n && recovery["consecutiveFailures"] == n;
        }, 5s)) << n << " " << recovery.dump();
        EXPECT_EQ(recovery["retryDelayMs"], delay) << n;
        EXPECT_EQ(recovery["manualActionRequired"], false);
        EXPECT_EQ(recovery["lastFailure"]["code"], "vts_unreachable");
        EXPECT_EQ(status()["state"], "vts_unreachable");
        // The sixth round only confirms that the delay stays at its cap, so the clock need not
        // move again.
        if (n == 6) break;
        // Well before the delay has passed nothing is tried.
        advance_clock(std::chrono::milliseconds(delay - 1500));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(health_output()["vts"]["recovery"]["attempts"], n) << n;
        // Together the two steps make the delay plus 100 ms, so the next attempt falls due just
        // after this one: 1500 and 1600 for the first delay of 3000.
        advance_clock(1600ms);
        delay = std::min<std::uint64_t>(delay * 2, 30000);
    }
}

TEST_F(AvatarOutputsProgramTest, TheCalibrationWindowClosesByItselfAfterTwoMinutesAndThePagesAreTold) {
    save([](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
        // With VMC switched off no avatar stream or port is needed, and the overlay page is the
        // output under test.
        s["vmcEnabled"] = false;
    });
    Page page = open_page();
    ASSERT_TRUE(page);
    auto [code, opened] = call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":true})");
    ASSERT_EQ(code, 200) << opened.dump();
    auto open_config = next_of(page, [](const Json& m) { return m["type"] == "config" && m["calibrating"] == true; });
    ASSERT_TRUE(open_config.ok()) << open_config.error().full_text();

    // 118 s plus the short real wait stays under the two minutes; the 3 s added later bring the
    // total to 121 s.
    advance_clock(118s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(health_output()["calibrating"], true);

    advance_clock(3s);
    auto closed = next_of(page, [](const Json& m) { return m["type"] == "config" && m["calibrating"] == false; });
    ASSERT_TRUE(closed.ok()) << closed.error().full_text();
    EXPECT_EQ(health_output()["calibrating"], false);
    // The current revision is fetched after the window has closed, so the refusal below can only
    // come from the closed window, not from a stale number.
    const auto revision = status()["calibrationRevision"].get<std::uint64_t>();
    auto [late_code, late] = call("POST", "/api/throwing-sticker/calibration/geometry",
                                  write_sorted(Json{{"target", "obs"},
                                                    {"point", Json{{"x", 0.4}, {"y", 0.3}}},
                                                    {"width", 0.3},
                                                    {"height", 0.6},
                                                    {"calibrationRevision", revision},
                                                    {"commit", false}}));
    EXPECT_EQ(late_code, 400);
    EXPECT_EQ(late["message"], "Đã kết thúc căn vùng. Nhấn Căn vùng avatar để mở lại.");
}

TEST_F(AvatarOutputsProgramTest, WarudoWaitsForItsSetupWhoseBodyIsReadStrictly) {
    save([](Json& s) {
        s["enabled"] = true;
        s["software"] = "warudo";
    });
    EXPECT_TRUE(state_becomes("warudo_setup_required")) << status().dump();
    // An unknown field makes the body invalid and gives 422, while a well-formed body with an
    // unsuitable folder gets 400 and a sentence from the installer.
    EXPECT_EQ(call("POST", "/api/throwing-sticker/warudo/setup", R"({"folder":null,"extra":1})").first, 422);
    // The installer answers: the root folder holds no Warudo.
    auto [code, answer] = call("POST", "/api/throwing-sticker/warudo/setup", R"({"folder":"/"})");
    EXPECT_EQ(code, 400);
    EXPECT_EQ(answer["message"], "Chọn đúng thư mục có Warudo.exe.");
}

TEST_F(AvatarOutputsProgramTest, TheCalibrationWindowOpensForTheDashboardAndRefusesAStaleRegion) {
    auto [off_code, off] = call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":true})");
    EXPECT_EQ(off_code, 400);
    EXPECT_EQ(off["message"], "Bật tính năng trước khi căn điểm.");
    // The feature is still switched off here, yet the answer is 422 instead of 400, so the body is
    // checked before the feature's state. The next body is refused for lacking enabled.
    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":true,"extra":1})").first, 422);
    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"overlay":true})").first, 422);

    save([](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
    });
    // The body may also be an array, whose first element is taken as enabled.
    auto [code, opened] = call("POST", "/api/throwing-sticker/calibrate", "[true]");
    ASSERT_EQ(code, 200) << opened.dump();
    const Json health = call("GET", "/api/state").second["alertRuntime"]["throwingTrace"]["output"];
    EXPECT_EQ(health["calibrating"], true);
    EXPECT_EQ(health["calibrationTarget"], "obs");
    const auto revision = opened["calibrationRevision"].get<std::uint64_t>();

    // Builds the same region each time, so only the revision and the commit flag differ between
    // the requests.
    auto geometry = [&](std::uint64_t rev, bool commit) {
        return write_sorted(Json{{"target", "obs"},
                                 {"point", Json{{"x", 0.4}, {"y", 0.3}}},
                                 {"width", 0.3},
                                 {"height", 0.6},
                                 {"calibrationRevision", rev},
                                 {"commit", commit}});
    };
    // Seven past the current revision matches no region the program has handed out, so it counts
    // as changed elsewhere and gets 409.
    auto [stale_code, stale] = call("POST", "/api/throwing-sticker/calibration/geometry", geometry(revision + 7, true));
    EXPECT_EQ(stale_code, 409);
    EXPECT_EQ(stale["error"], "calibration_changed");
    EXPECT_EQ(stale["message"], "Vùng avatar đã đổi ở nơi khác. Thả chuột rồi kéo lại.");
    // The same revision is still accepted, so the refused request before it changed nothing.
    auto [commit_code, committed] = call("POST", "/api/throwing-sticker/calibration/geometry", geometry(revision, true));
    EXPECT_EQ(commit_code, 200) << committed.dump();
    EXPECT_EQ(committed["settings"]["obsTarget"], Json({{"x", 0.4}, {"y", 0.3}}));

    auto [close_code, closed] = call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":false})");
    EXPECT_EQ(close_code, 200);
    auto [late_code, late] = call("POST", "/api/throwing-sticker/calibration/geometry",
                                  geometry(closed["calibrationRevision"].get<std::uint64_t>(), false));
    EXPECT_EQ(late_code, 400);
    EXPECT_EQ(late["message"], "Đã kết thúc căn vùng. Nhấn Căn vùng avatar để mở lại.");
}

}  // namespace
}  // namespace korvanel::testing
