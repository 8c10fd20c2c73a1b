// The avatar outputs from outside: the real program drives a stand-in
// VTube Studio on loopback (token refusal, the retry button, the sealed
// token, a test throw's item, move and hit expression), holds the VMC port
// and says so, and opens and closes the calibration window for the dashboard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/running_program.h"
#include "vts_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

class AvatarOutputsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = RunningProgram::start({.args = {"--console"}});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    void TearDown() override {
        if (!app_) return;
        app_->send_signal(SIGINT);
        EXPECT_EQ(app_->wait_exit(20s), 0);
    }

    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        net::HttpRequest req;
        req.method = method;
        req.url = app_->base_url() + path;
        req.headers = {{"Origin", app_->base_url()}};
        if (body) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = *body;
        }
        req.timeout = 20s;
        auto response = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(response.ok()) << path;
        if (!response.ok()) return {0, Json()};
        return {response->status, Json::parse(response->body, nullptr, false)};
    }

    Json status() { return call("GET", "/api/throwing-sticker").second; }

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
    EXPECT_EQ(recovery["retryDelayMs"], nullptr);
    EXPECT_EQ(recovery["lastFailure"]["code"], "vts_permission_required");
    EXPECT_EQ(recovery["lastFailure"]["phase"], "connect");

    // No automatic retry after a refusal.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(vts.connections(), 1u);

    vts.script([](VtsStandIn::Script& s) { s.api_errors.clear(); });
    auto [code, answer] = call("POST", "/api/throwing-sticker/retry", R"({"ignored":true})");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(answer, Json({{"ok", true}}));
    ASSERT_TRUE(state_becomes("ready", 5s)) << status().dump();
    EXPECT_EQ(vts.connections(), 2u);

    const auto tokens = vts.requests_of("AuthenticationRequest");
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back()["data"]["pluginName"], "Korvanel Throwing Sticker");
    EXPECT_EQ(tokens.back()["data"]["pluginDeveloper"], "Quendril");
    EXPECT_EQ(tokens.back()["data"]["authenticationToken"], "stand-in-token-5f1c");

    // Kept sealed: the token's text is in no row and no log line.
    DbProbe probe(database_of(app_->root()));
    const std::string sealed = probe.one("SELECT value FROM settings WHERE key='throwing_sticker_auth_token.v1'");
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
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
    };
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(be32(16), 400u);
    EXPECT_EQ(be32(20), 400u);
    EXPECT_FALSE(vts.requests_of("ItemMoveRequest").empty());

    const auto switches = vts.requests_of("ExpressionActivationRequest");
    ASSERT_GE(switches.size(), 2u) << "no throw hit the avatar";
    EXPECT_EQ(switches[0]["data"], Json({{"expressionFile", "hit.exp3.json"}, {"active", true}, {"fadeTime", 0.1}}));
    EXPECT_EQ(switches[1]["data"], Json({{"expressionFile", "hit.exp3.json"}, {"active", false}, {"fadeTime", 0.2}}));
    EXPECT_FALSE(vts.requests_of("InjectParameterDataRequest").empty());
    DbProbe probe(database_of(app_->root()));
    EXPECT_TRUE(eventually([&] {
        return probe.one("SELECT value FROM settings WHERE key='throwing_sticker_vts_expression_recovery.v1'") ==
               R"(["",""])";
    }, 5s));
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
    EXPECT_EQ(opened["calibrationTarget"], "vts");
    ASSERT_TRUE(state_becomes("calibrating")) << status().dump();
    ASSERT_TRUE(eventually([&] { return !vts.requests_of("ItemLoadRequest").empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !vts.requests_of("ItemMoveRequest").empty(); }, 5s));
    const Json marker = vts.requests_of("ItemLoadRequest").front()["data"];
    EXPECT_EQ(marker["fileName"], "korvanel-sticker.png");

    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":false})").first, 200);
    EXPECT_TRUE(state_becomes("ready")) << status().dump();
}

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
    const int squatter = bind_udp(receive);
    ASSERT_GE(squatter, 0);
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
        s["vmcEnabled"] = true;
        s["vmcReceivePort"] = receive;
        s["vmcSendPort"] = receive == 65535 ? 65534 : receive + 1;
    });
    EXPECT_TRUE(state_becomes("vmc_port_busy")) << status().dump();
    ::close(squatter);
    EXPECT_TRUE(state_becomes("vmc_waiting")) << status().dump();
}

TEST_F(AvatarOutputsProgramTest, WarudoWaitsForItsSetupWhoseBodyIsReadStrictly) {
    save([](Json& s) {
        s["enabled"] = true;
        s["software"] = "warudo";
    });
    EXPECT_TRUE(state_becomes("warudo_setup_required")) << status().dump();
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
    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"enabled":true,"extra":1})").first, 422);
    EXPECT_EQ(call("POST", "/api/throwing-sticker/calibrate", R"({"overlay":true})").first, 422);

    save([](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
    });
    auto [code, opened] = call("POST", "/api/throwing-sticker/calibrate", "[true]");
    ASSERT_EQ(code, 200) << opened.dump();
    const Json health = call("GET", "/api/state").second["alertRuntime"]["throwingTrace"]["output"];
    EXPECT_EQ(health["calibrating"], true);
    EXPECT_EQ(health["calibrationTarget"], "obs");
    const auto revision = opened["calibrationRevision"].get<std::uint64_t>();

    auto geometry = [&](std::uint64_t rev, bool commit) {
        return write_sorted(Json{{"target", "obs"},
                                 {"point", Json{{"x", 0.4}, {"y", 0.3}}},
                                 {"width", 0.3},
                                 {"height", 0.6},
                                 {"calibrationRevision", rev},
                                 {"commit", commit}});
    };
    auto [stale_code, stale] = call("POST", "/api/throwing-sticker/calibration/geometry", geometry(revision + 7, true));
    EXPECT_EQ(stale_code, 409);
    EXPECT_EQ(stale["error"], "calibration_changed");
    EXPECT_EQ(stale["message"], "Vùng avatar đã đổi ở nơi khác. Thả chuột rồi kéo lại.");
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
