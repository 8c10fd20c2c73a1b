// The avatar outputs piece by piece: the OSC codec's bounds, the VMC link on
// real loopback sockets with a clock the test moves, the VTube Studio
// helpers (error ids, layers, sizes, rotations, the pushed parameters, the
// prepared picture, the outline), the session against a stand-in VTube
// Studio, the failure record's delays, and the calibration route's body.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "server/throwing_routes.h"
#include "state_fixture.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/vmc/osc_codec.h"
#include "throwing_sticker/vmc/vmc_link.h"
#include "throwing_sticker/vts/vts_session.h"
#include "vts_stand_in.h"

namespace korvanel::throwing_sticker::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vmc::OscMessage;

std::string be32(std::uint32_t v) {
    std::string s;
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return s;
}
std::string padded(std::string_view text) {
    std::string s;
    vmc::push_padded_string(s, text);
    return s;
}
std::string bundle(const std::vector<std::string>& elements) {
    std::string s("#bundle\0", 8);
    s += std::string(8, '\0');
    for (const auto& e : elements) s += be32(static_cast<std::uint32_t>(e.size())) + e;
    return s;
}
std::string nested(std::string inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = bundle({inner});
    return inner;
}

// ---- OSC --------------------------------------------------------------------

TEST(OscCodec, ParsesOnlyWhatItCanBoundAndRefusesTheRestWhole) {
    const std::string ok = vmc::encode_osc_message("/a", {1.5f});
    const std::string nan = padded("/a") + padded(",f") + be32(std::bit_cast<std::uint32_t>(NAN));
    struct Case {
        const char* name;
        std::string packet;
        bool accepted;
        std::size_t messages;
    } cases[] = {
        {"type tags alone", padded("/a") + padded(","), true, 1},
        {"no type tags", padded("/a"), false, 0},
        {"NaN in a bundle refuses its neighbours too", bundle({ok, nan}), false, 0},
        {"trailing bytes", ok + std::string(4, '\0'), false, 0},
        {"four nested bundles", nested(ok, 4), true, 1},
        {"five nested bundles", nested(ok, 5), false, 0},
        {"marker and time tag only", bundle({}), true, 0},
        {"bundle of 12 bytes", std::string("#bundle\0", 8) + std::string(4, '\0'), false, 0},
        {"element ending short of the end", bundle({ok}) + std::string(3, '\0'), false, 0},
        {"element size zero", bundle({}) + be32(0), false, 0},
        {"address without slash", padded("a") + padded(","), false, 0},
        {"unknown tag", padded("/a") + padded(",b") + be32(1), false, 0},
        {"empty text argument", padded("/a") + padded(",s") + padded(""), true, 1},
        {"invalid UTF-8 text", padded("/a") + padded(",s") + padded("\xff"), false, 0},
        {"33-byte type tags", padded("/a") + padded("," + std::string(32, 'i')) + std::string(128, '\0'), false, 0},
    };
    for (const auto& c : cases) {
        std::vector<OscMessage> out;
        EXPECT_EQ(vmc::parse_packet(c.packet, 0, out), c.accepted) << c.name;
        if (c.accepted) EXPECT_EQ(out.size(), c.messages) << c.name;
    }
}

TEST(OscCodec, EncodesWithFourBytePaddingAndBigEndianNumbers) {
    const std::string apply = vmc::encode_osc_message("/VMC/Ext/Blend/Apply", {});
    EXPECT_EQ(apply.size(), 28u);
    EXPECT_EQ(apply.substr(20), std::string("\0\0\0\0,\0\0\0", 8));
    EXPECT_EQ(padded("").size(), 4u);
    const std::string message = vmc::encode_osc_message("/x", {std::int32_t{-2}, 1.0f, std::string("ab")});
    std::vector<OscMessage> back;
    ASSERT_TRUE(vmc::parse_packet(message, 0, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(std::get<std::int32_t>(back[0].arguments[0]), -2);
    EXPECT_EQ(std::get<float>(back[0].arguments[1]), 1.0f);
    EXPECT_EQ(std::get<std::string>(back[0].arguments[2]), "ab");
    EXPECT_EQ(message.substr(4, 8), std::string(",ifs\0\0\0\0", 8));
}

// ---- VMC ----------------------------------------------------------------------

OscMessage root_pose(float px, float qw, std::size_t floats = 7) {
    OscMessage m{"/VMC/Ext/Root/Pos", {std::string("root")}};
    const float values[] = {px, 0, 0, 0, 0, 0, qw, 0};
    for (std::size_t i = 0; i < floats; ++i) m.arguments.emplace_back(values[i]);
    return m;
}

int udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}
std::uint16_t port_of(int fd) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    return ntohs(at.sin_port);
}

TEST(VmcLink, HearsOnlyLoopbackSendersAndPosesInRange) {
    auto v4 = [](const char* text) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &a.sin_addr);
        return s;
    };
    auto v6 = [](const char* text) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &a.sin6_addr);
        return s;
    };
    EXPECT_TRUE(vmc::is_loopback_sender(v4("127.0.0.1")));
    EXPECT_TRUE(vmc::is_loopback_sender(v4("127.8.9.10")));
    EXPECT_FALSE(vmc::is_loopback_sender(v4("192.168.1.20")));
    EXPECT_TRUE(vmc::is_loopback_sender(v6("::1")));
    EXPECT_FALSE(vmc::is_loopback_sender(v6("fe80::1")));

    const int probe = udp_socket(0);
    const auto port = port_of(probe);
    ::close(probe);
    auto link = vmc::VmcLink::open(port, port + 1, SteadyTime{});
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(vmc::VmcLink::open(port, port + 1, SteadyTime{}).error().code(), "vmc_port_busy");
    struct Case {
        const char* name;
        OscMessage message;
        bool kept;
    } cases[] = {
        {"position at the bound", root_pose(100, 1), true},
        {"position past it", root_pose(100.5f, 1), false},
        {"short quaternion", root_pose(0, std::sqrt(0.85f)), false},
        {"eight floats", root_pose(0, 1, 8), false},
    };
    for (const auto& c : cases) {
        vmc::VmcLink fresh = vmc::VmcLink::open(0, 1, SteadyTime{}).value();
        fresh.apply(c.message, SteadyTime{} + 1s);
        EXPECT_EQ(fresh.received_pose().has_value(), c.kept) << c.name;
    }
}

std::vector<OscMessage> drain(int fd) {
    std::vector<OscMessage> out;
    std::string buffer(65536, '\0');
    for (;;) {
        timeval limit{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        EXPECT_TRUE(vmc::parse_packet(std::string_view(buffer.data(), std::size_t(n)), 0, out));
    }
    return out;
}

TEST(VmcLink, AHitPushesTheRootPoseAndHoldsTheBlendShapeThenReturnsToRest) {
    const int avatar = udp_socket(0);  // the avatar program's receive side
    const int probe = udp_socket(0);
    const auto receive = port_of(probe);
    ::close(probe);
    const SteadyTime t0 = SteadyTime{} + 10s;
    auto link = vmc::VmcLink::open(receive, port_of(avatar), t0).value();

    // The avatar program streams its pose and a blend shape.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receive);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& m : {vmc::encode_osc_message("/VMC/Ext/Root/Pos", {std::string("root"), 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}),
                          vmc::encode_osc_message("/VMC/Ext/Blend/Val", {std::string("Joy"), 0.0f})}) {
        ::sendto(avatar, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    usleep(50'000);
    link.receive(t0);
    ASSERT_TRUE(link.streaming(t0));
    EXPECT_EQ(link.blend_shape_names(), std::vector<std::string>{"Joy"});

    ThrowingStickerSettings s;
    s.recoil = 0.9;
    s.expression = "Joy";
    s.expression_seconds = 1;
    link.tick(true, false, s, 0.5, 0.4, true, t0);
    auto pushed = drain(avatar);
    ASSERT_GE(pushed.size(), 4u);
    EXPECT_EQ(pushed[0].address, "/VMC/Ext/OK");
    EXPECT_EQ(pushed[1].address, "/VMC/Ext/T");
    EXPECT_EQ(pushed[2].address, "/VMC/Ext/Root/Pos");
    EXPECT_LT(std::get<float>(pushed[2].arguments[1]), 0.5f);  // pushed away from the hit
    EXPECT_EQ(pushed.back().address, "/VMC/Ext/Blend/Apply");
    EXPECT_EQ(std::get<float>(pushed[pushed.size() - 2].arguments[1]), 1.0f);

    // The push is over, the blend shape's second has passed.
    link.tick(false, false, s, 0, 0, false, t0 + 1100ms);
    auto rest = drain(avatar);
    ASSERT_GE(rest.size(), 7u);
    EXPECT_EQ(rest[2].address, "/VMC/Ext/Root/Pos");
    EXPECT_EQ(std::get<float>(rest[2].arguments[1]), 0.5f);
    EXPECT_EQ(std::get<std::string>(rest[5].arguments[0]), "Joy");
    EXPECT_EQ(std::get<float>(rest[5].arguments[1]), 0.0f);
    link.tick(false, false, s, 0, 0, false, t0 + 1200ms);
    EXPECT_TRUE(drain(avatar).empty());
    ::close(avatar);
}

// ---- VTube Studio helpers --------------------------------------------------------

TEST(VtsHelpers, MapErrorIdsLayersSizesAndRotations) {
    for (const auto& [id, code] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
             {8, "vts_permission_required"}, {760, "vts_permission_required"}, {51, "vts_permission_pending"},
             {1101, "vts_menu_open"}, {756, "vts_scene_full"}, {3, "vts_request_rejected"},
             {std::nullopt, "vts_request_rejected"}}) {
        EXPECT_EQ(vts::api_error_code(id), code);
    }
    EXPECT_EQ(*vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":true,"availableSpots":[-3,5,12,31,7.5]})")), 12);
    EXPECT_EQ(vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":true,"availableSpots":[-1,31]})")).error().code(),
              "vts_scene_full");
    EXPECT_EQ(vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":false,"availableSpots":[4]})")).error().code(),
              "vts_menu_open");
    EXPECT_EQ(vts::item_size(1.0 / 30, 1.0), 0.0);
    EXPECT_EQ(vts::item_size(80.0 / 30, 1.0), 1.0);
    for (const auto& [given, sent] : std::vector<std::pair<double, double>>{{190, -170}, {-180, -180}, {180, -180}}) {
        EXPECT_DOUBLE_EQ(vts::batched_move_entry({"i", 0, 0, 0.1, given}, false, 1.0)["rotation"].get<double>(), sent);
    }
    const Json hit = vts::batched_move_entry({"i", 0, NAN, 0.1, 0}, true, 1.0);
    EXPECT_EQ(hit["timeInSeconds"], 0.0);
    EXPECT_EQ(hit["fadeMode"], "linear");
    EXPECT_TRUE(hit["positionY"].is_null());
}

TEST(VtsHelpers, PushOnlyTheSixParametersWithinTheirLimits) {
    const std::vector<std::string> all{"FaceAngleX", "FaceAngleY", "FaceAngleZ", "FacePositionX", "MocopiBodyAngleX",
                                       "MocopiBodyAngleZ"};
    auto value = [&](const vts::ReactionPose& p, std::size_t i) { return vts::parameter_values(all, p)[i]["value"].get<double>(); };
    EXPECT_DOUBLE_EQ(value({3, 0, 0, 0}, 0), 45);
    EXPECT_DOUBLE_EQ(value({10, 0, 0, 10}, 3), 0.3);
    EXPECT_DOUBLE_EQ(value({0, 0, 0, 6}, 4), 45);
    EXPECT_DOUBLE_EQ(value({0, 0, 0, 6}, 5), 36);
    EXPECT_DOUBLE_EQ(value({NAN, 0, 0, 0}, 0), 0);
    EXPECT_FALSE(vts::is_supported_parameter("EyeOpenLeft"));
}

TEST(VtsHelpers, PrepareTheStickerCentredOnA400SquareCanvas) {
    auto picture = [](std::uint32_t w, std::uint32_t h) {
        media::Rgba image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
        return *media::encode_png(image).value();
    };
    struct Case {
        std::uint32_t w, h;
        std::uint32_t first_x, first_y;  // top-left opaque pixel
    } cases[] = {{100, 50, 0, 100}, {1, 2000, 199, 0}};
    for (const auto& c : cases) {
        auto prepared = vts::prepare_item_image(picture(c.w, c.h));
        ASSERT_TRUE(prepared.ok());
        auto back = media::decode_rgba(**prepared).value();
        ASSERT_EQ(back.width, 400u);
        ASSERT_EQ(back.height, 400u);
        auto alpha = [&](std::uint32_t x, std::uint32_t y) { return back.pixels[(std::size_t(y) * 400 + x) * 4 + 3]; };
        EXPECT_GT(alpha(c.first_x, c.first_y), 200) << c.w << "x" << c.h;
        if (c.first_y > 0) EXPECT_LT(alpha(c.first_x, c.first_y - 2), 30);
        if (c.first_x > 0) EXPECT_LT(alpha(c.first_x - 2, c.first_y), 30);
    }
    EXPECT_EQ(vts::prepare_item_image("not a picture").error().code(), "image_format_invalid");
}

TEST(VtsHelpers, ReadTheOutlineInWindowUnitsAndRefuseBadOnes) {
    auto outline = [](double w, std::size_t points, std::string id = "m") {
        Json hull = Json::array();
        const double xs[] = {1, -1, 0};
        const double ys[] = {1, 1, -1};
        for (std::size_t i = 0; i < points; ++i) hull.push_back(Json{{"x", xs[i % 3]}, {"y", ys[i % 3]}});
        return Json{{"modelID", id}, {"windowSize", Json{{"x", w}, {"y", 1080}}}, {"convexHull", hull}};
    };
    auto o = vts::apply_model_outline(outline(1920, 3), 0);
    ASSERT_TRUE(o.has_value());
    EXPECT_NEAR(o->center_x, 0, 1e-9);
    EXPECT_NEAR(o->width, 2 * 0.8888888888888888, 1e-9);
    EXPECT_NEAR(o->center_y, 0, 1e-9);  // v from -0.5 to 0.5
    EXPECT_NEAR(o->aspect, 1920.0 / 1080, 1e-12);
    auto turned = vts::apply_model_outline(outline(1920, 3), M_PI / 2);
    EXPECT_NEAR(turned->width, o->height, 1e-9);
    EXPECT_FALSE(vts::apply_model_outline(outline(63, 3), 0));
    EXPECT_FALSE(vts::apply_model_outline(outline(1920, 2), 0));
    EXPECT_FALSE(vts::apply_model_outline(outline(1920, 1025), 0));
    EXPECT_FALSE(vts::apply_model_outline(outline(1920, 3, ""), 0));
}

// ---- The session against a stand-in ---------------------------------------------

// What a start left in the session; the session itself ends with the run.
struct Started {
    std::string model;
    bool subscribed = false;
};

class VtsSessionTest : public StateTest {
public:
    ThrowingStickerState& state() { return *state_; }

protected:
    Result<Started> connect(ThrowingStickerSettings s, bool keep_port = false) {
        if (!keep_port) s.vts_port = vts_.port();
        asio::io_context io;
        std::optional<Result<Started>> out;
        auto body = [&]() -> asio::awaitable<void> {
            auto session = co_await vts::connect_and_authorize(s, *state_);
            if (session.ok()) out.emplace(Started{session->cache_model_id, session->events_subscribed});
            else out.emplace(session.error());
        };
        asio::co_spawn(io, body(), asio::detached);
        io.run_for(20s);
        return std::move(*out);
    }
public:
    std::string stored(std::string_view key) {
        auto text = store::get_setting_text(*store_, key);
        return text.ok() && *text ? **text : std::string();
    }
    korvanel::testing::VtsStandIn vts_;
};

TEST_F(VtsSessionTest, TokenAnswersThatCannotBeKeptAreRefusedAndNothingIsStored) {
    for (const std::string token : {std::string(65, 'a'), std::string(), std::string("caf\xc3\xa9")}) {
        vts_.script([&](auto& s) { s.token = token; });
        auto session = connect({});
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().code(), "vts_permission_required") << token.size();
        EXPECT_EQ(stored("throwing_sticker_auth_token.v1"), "");
    }
}

TEST_F(VtsSessionTest, AGrantedTokenIsStoredSealedAndAMarkerOfThisModelIsCleared) {
    ASSERT_TRUE(vts::write_expression_marker(*store_, "model-a", "hit.exp3.json").ok());
    vts_.script([](auto& s) { s.expressions[0]["active"] = true; });
    ThrowingStickerSettings settings;
    settings.vts_auto_follow = true;
    auto session = connect(settings);
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    EXPECT_EQ(session->model, "model-a");
    EXPECT_TRUE(session->subscribed);
    const std::string sealed = stored("throwing_sticker_auth_token.v1");
    EXPECT_EQ(sealed.find("stand-in-token"), std::string::npos);
    EXPECT_GT(sealed.size(), 20u);
    EXPECT_EQ(stored("throwing_sticker_vts_expression_recovery.v1"), R"(["",""])");
    const auto off = vts_.requests_of("ExpressionActivationRequest");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0]["data"]["active"], false);
    const auto subscriptions = vts_.requests_of("EventSubscriptionRequest");
    ASSERT_EQ(subscriptions.size(), 3u);
    EXPECT_EQ(subscriptions[2]["data"]["config"], Json({{"draw", false}}));

    // Next time the stored token is used as it is, without the dialog.
    session = connect(settings);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(vts_.requests_of("AuthenticationTokenRequest").size(), 1u);
}

TEST_F(VtsSessionTest, RefusalsAndSharedObsChangeWhatTheStartAsks) {
    ThrowingStickerSettings shared;
    shared.shared_obs = true;
    shared.vts_auto_follow = false;
    ASSERT_TRUE(connect(shared).ok());
    EXPECT_TRUE(vts_.requests_of("PermissionRequest").empty());

    vts_.script([](auto& s) { s.images_granted = false; });
    EXPECT_EQ(connect({}).error().code(), "vts_image_permission_required");

    vts_.script([](auto& s) {
        s.images_granted = true;
        s.authenticated = false;
    });
    EXPECT_EQ(connect({}).error().code(), "vts_permission_required");
    EXPECT_EQ(stored("throwing_sticker_auth_token.v1"), R"("")");

    // A token sealed under another key does not open.
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_auth_token.v1", R"("a.b.c")").ok());
    const auto asked = vts_.requests_of("AuthenticationTokenRequest").size();
    EXPECT_EQ(connect({}).error().code(), "vts_token_unreadable");
    EXPECT_EQ(vts_.requests_of("AuthenticationTokenRequest").size(), asked);

    // An unreadable marker does not end every start.
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_auth_token.v1", R"("")").ok());
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_vts_expression_recovery.v1", R"({"x":1})").ok());
    vts_.script([](auto& s) {
        s.authenticated = true;
        s.api_errors["ExpressionStateRequest"] = 1;
    });
    EXPECT_TRUE(connect(shared).ok());
}

TEST_F(VtsSessionTest, ApiErrorsAndSilenceBecomeTheOutputsCodes) {
    vts_.script([](auto& s) { s.api_errors["AuthenticationTokenRequest"] = 51; });
    EXPECT_EQ(connect({}).error().code(), "vts_permission_pending");
    ThrowingStickerSettings port;
    port.vts_port = 1;
    EXPECT_EQ(connect(port, true).error().code(), "vts_unreachable");
}

// One session, then `steps` on it, all in one run.
template <class Steps>
void with_session(VtsSessionTest& test, ThrowingStickerSettings settings, Steps steps) {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
        auto session = co_await vts::connect_and_authorize(settings, test.state());
        EXPECT_TRUE(session.ok());
        if (session.ok()) co_await steps(*session);
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run_for(30s);
}

TEST_F(VtsSessionTest, AStepMovesInOneRequestAndSwitchesTheHitExpressionOnAndOff) {
    ThrowingStickerSettings s;
    s.vts_port = vts_.port();
    s.vts_auto_follow = false;
    s.expression = "hit.exp3.json";
    s.expression_seconds = 2;
    const SteadyTime t0 = SteadyTime{} + 100s;
    std::string marker_during;
    with_session(*this, s, [&](vts::VtsSession& session) -> asio::awaitable<void> {
        vts::ReactionLists reactions;
        std::vector<vts::VtsItemMove> many(65, vts::VtsItemMove{"item", 0, 0, 0.1, 0});
        auto refused = co_await runner::throw_on_vts(session, many, 0, reactions, s, t0);
        EXPECT_EQ(refused.error().code(), "vts_move_limit");
        EXPECT_TRUE(vts_.requests_of("ItemMoveRequest").empty());
        many.resize(64);
        EXPECT_TRUE((co_await runner::throw_on_vts(session, many, 1, reactions, s, t0)).ok());
        marker_during = stored("throwing_sticker_vts_expression_recovery.v1");
        EXPECT_TRUE((co_await runner::throw_on_vts(session, many, 0, reactions, s, t0 + 1s)).ok());
        // A second hit on the same expression only restarts its time.
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 1, reactions, s, t0 + 1500ms)).ok());
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 3s)).ok());
        EXPECT_EQ(vts_.requests_of("ExpressionActivationRequest").size(), 1u);
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 3600ms)).ok());
        // Nothing left to do: nothing is sent.
        const auto sent = vts_.requests().size();
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 10s)).ok());
        EXPECT_EQ(vts_.requests().size(), sent);
    });
    const auto moves = vts_.requests_of("ItemMoveRequest");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]["data"]["itemsToMove"].size(), 64u);
    EXPECT_EQ(moves[0]["data"]["itemsToMove"][0]["timeInSeconds"], 0.0);
    EXPECT_EQ(moves[1]["data"]["itemsToMove"][0]["timeInSeconds"], 0.025);
    EXPECT_EQ(marker_during, R"(["model-a","hit.exp3.json"])");
    const auto switches = vts_.requests_of("ExpressionActivationRequest");
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[1]["data"]["fadeTime"], 0.2);
    EXPECT_EQ(stored("throwing_sticker_vts_expression_recovery.v1"), R"(["",""])");
    // Only the supported parameters the model has are pushed.
    const auto pushes = vts_.requests_of("InjectParameterDataRequest");
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes[0]["data"]["parameterValues"].size(), 3u);
    EXPECT_EQ(pushes[0]["data"]["mode"], "add");
}

TEST_F(VtsSessionTest, AnExpressionTheModelLacksIsNeverSwitchedOn) {
    ThrowingStickerSettings s;
    s.vts_port = vts_.port();
    s.vts_auto_follow = false;
    s.expression = "missing.exp3.json";
    with_session(*this, s, [&](vts::VtsSession& session) -> asio::awaitable<void> {
        vts::ReactionLists reactions;
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 1, reactions, s, SteadyTime{} + 1s)).ok());
    });
    EXPECT_TRUE(vts_.requests_of("ExpressionActivationRequest").empty());
    EXPECT_EQ(stored("throwing_sticker_vts_expression_recovery.v1"), "");
}

// ---- Recovery -------------------------------------------------------------------

TEST_F(StateTest, VtsFailuresBackOffToThirtySecondsAndARefusalWaitsForTheStreamer) {
    std::vector<std::optional<std::chrono::milliseconds>> delays;
    for (int i = 0; i < 6; ++i) delays.push_back(vts_recovery::record_failure(*state_, "vts_unreachable", "connect"));
    const std::vector<std::optional<std::chrono::milliseconds>> expected{3000ms, 6000ms, 12000ms, 24000ms, 30000ms, 30000ms};
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(data().state, "vts_unreachable");

    vts_recovery::record_success(*state_);
    EXPECT_EQ(data().vts_recovery.recoveries, 1u);
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_timeout", "poll"), std::optional(3000ms));
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_timeout", "poll"), std::optional(6000ms));
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_permission_required", "connect"), std::nullopt);
    EXPECT_EQ(data().vts_recovery.consecutive_failures, 3u);
    EXPECT_TRUE(data().vts_recovery.manual_action_required);
    EXPECT_FALSE(data().vts_recovery.retry_delay_ms.has_value());
    EXPECT_EQ((*data().vts_recovery.last_failure)["phase"], "connect");
}

// ---- The calibrate route's body --------------------------------------------------

TEST(CalibrationBody, ReadsStrictlyOrAsOneToThreeBooleans) {
    struct Case {
        const char* text;
        bool ok;
        bool enabled, overlay, direct;
    } cases[] = {
        {R"({"enabled":true})", true, true, false, false},
        {R"({"enabled":true,"direct":true})", true, true, false, true},
        {R"({"enabled":false,"overlay":true,"direct":true})", true, false, true, true},
        {"[true]", true, true, false, false},
        {"[true,true,false]", true, true, true, false},
        {"[]", false},
        {"[true,true,true,true]", false},
        {R"({"enabled":true,"extra":1})", false},
        {R"({"enabled":true,"enabled":false})", false},
        {R"({"overlay":true})", false},
        {R"({"enabled":1})", false},
        {"true", false},
    };
    for (const auto& c : cases) {
        auto body = server::throwing_routes::read_calibration_body(c.text);
        EXPECT_EQ(body.ok(), c.ok) << c.text;
        if (!body.ok() || !c.ok) continue;
        EXPECT_EQ(body->enabled, c.enabled) << c.text;
        EXPECT_EQ(body->overlay, c.overlay) << c.text;
        EXPECT_EQ(body->direct, c.direct) << c.text;
    }
}

TEST(WarudoSetupBody, ReadsOnlyTheFolder) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::string> folder;
    } cases[] = {
        {"{}", true, std::nullopt},
        {R"({"folder":null})", true, std::nullopt},
        {R"({"folder":"D:/Warudo"})", true, "D:/Warudo"},
        {R"(["D:/Warudo"])", true, "D:/Warudo"},
        {"[null]", true, std::nullopt},
        {"[]", false, std::nullopt},
        {R"({"folder":"a","other":1})", false, std::nullopt},
        {R"({"folder":"a","folder":"b"})", false, std::nullopt},
        {R"({"folder":3})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto body = server::throwing_routes::read_warudo_setup_body(c.text);
        EXPECT_EQ(body.ok(), c.ok) << c.text;
        if (body.ok() && c.ok) EXPECT_EQ(body->folder, c.folder) << c.text;
    }
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
