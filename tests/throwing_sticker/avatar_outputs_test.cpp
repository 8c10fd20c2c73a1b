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

#include "core/ids.h"
#include "server/throwing_routes.h"
#include "state_fixture.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/impact_effect/art.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/world/body_reaction.h"
#include "throwing_sticker/vmc/osc_codec.h"
#include "throwing_sticker/vmc/vmc_link.h"
#include "throwing_sticker/vts/vts_session.h"
#include "vts_stand_in.h"

namespace korvanel::throwing_sticker::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using vmc::OscMessage;

// Writes the most significant byte first, the order OSC uses for sizes and numbers. The packets
// below are put together from such pieces by hand, so malformed ones can be built too. 0x0000000c
// becomes the bytes 00 00 00 0c.
std::string be32(std::uint32_t v) {
    std::string s;
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return s;
}
// Goes through the codec's own padding, so a hand-built packet differs from an encoded one only
// where a test wants it to.
std::string padded(std::string_view text) {
    std::string s;
    vmc::push_padded_string(s, text);
    return s;
}
// Lays out marker, time tag and size-prefixed elements without checking them. An empty list still
// gives a complete 16-byte bundle, and an element of odd length is passed on as it is.
std::string bundle(const std::vector<std::string>& elements) {
    // The explicit length keeps the marker's closing NUL. Built from the bare literal, the string
    // would stop at seven characters and shift everything after it.
    std::string s("#bundle\0", 8);
    s += std::string(8, '\0');
    for (const auto& e : elements) s += be32(static_cast<std::uint32_t>(e.size())) + e;
    return s;
}
// Each level wraps the packet in a bundle with one element, adding 16 bytes of header and 4 of
// size. Zero levels return the input unchanged.
std::string nested(std::string inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = bundle({inner});
    return inner;
}

// ---- OSC --------------------------------------------------------------------

TEST(OscCodec, ParsesOnlyWhatItCanBoundAndRefusesTheRestWhole) {
    // Twelve bytes: four for the padded address, four for the type tags, four for the float. Cases
    // that append bytes to it start from a message known to parse.
    const std::string ok = vmc::encode_osc_message("/a", {1.5f});
    // The bit cast carries the NaN's pattern into the packet unchanged, so the parser meets a real
    // NaN and not a converted number.
    const std::string nan = padded("/a") + padded(",f") + be32(std::bit_cast<std::uint32_t>(NAN));
    // Each refused row breaks one rule and keeps the rest valid. The 33-byte type tags, for
    // instance, come with all 128 bytes that their 32 integers need, so a lack of argument data
    // cannot be what refuses them. The message count is compared for accepted packets only; the
    // zeros in the refused rows merely fill the field.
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
        // A new vector for each case, so messages from one packet cannot count towards the next.
        std::vector<OscMessage> out;
        EXPECT_EQ(vmc::parse_packet(c.packet, 0, out), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(out.size(), c.messages) << c.name;
        }
    }
}

TEST(OscCodec, EncodesWithFourBytePaddingAndBigEndianNumbers) {
    const std::string apply = vmc::encode_osc_message("/VMC/Ext/Blend/Apply", {});
    // The address has 20 characters, already a multiple of four, but it still needs a terminator
    // and so gains four NULs. The comma alone takes another four bytes: 20 + 4 + 4 = 28.
    EXPECT_EQ(apply.size(), 28u);
    EXPECT_EQ(apply.substr(20), std::string("\0\0\0\0,\0\0\0", 8));
    // Even an empty string takes four bytes, because its terminator has to be there and is then
    // padded.
    EXPECT_EQ(padded("").size(), 4u);
    // One argument of each type, with a negative integer so that the sign has to survive the trip
    // through the bytes.
    const std::string message = vmc::encode_osc_message("/x", {std::int32_t{-2}, 1.0f, std::string("ab")});
    std::vector<OscMessage> back;
    ASSERT_TRUE(vmc::parse_packet(message, 0, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(std::get<std::int32_t>(back[0].arguments[0]), -2);
    EXPECT_EQ(std::get<float>(back[0].arguments[1]), 1.0f);
    EXPECT_EQ(std::get<std::string>(back[0].arguments[2]), "ab");
    // The address fills bytes 0 to 3, so the type tags start at 4. Their four characters leave no
    // room for a terminator and take eight bytes, the same rule as for the address above.
    // Comparing literal bytes also catches an encoder and a parser that are wrong in the same way.
    EXPECT_EQ(message.substr(4, 8), std::string(",ifs\0\0\0\0", 8));
}

// ---- VMC ----------------------------------------------------------------------

OscMessage root_pose(float px, float qw, std::size_t floats = 7) {
    // The arguments are the name, three position values and the four quaternion values with w
    // last. The array holds an eighth value for the case with one float too many, so `floats` must
    // not exceed 8.
    OscMessage m{"/VMC/Ext/Root/Pos", {std::string("root")}};
    const float values[] = {px, 0, 0, 0, 0, 0, qw, 0};
    for (std::size_t i = 0; i < floats; ++i) m.arguments.emplace_back(values[i]);
    return m;
}

// Binds to loopback only. Port 0 lets the system choose a free port, which port_of then reads
// back. The caller owns the descriptor and closes it.
int udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // A one-second limit keeps a receive from blocking the test for ever when nothing arrives.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}
// Asks the socket for the port it was really bound to, the only way to learn it after binding to
// port 0. The answer comes in network byte order and is turned back here.
std::uint16_t port_of(int fd) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    return ntohs(at.sin_port);
}

TEST(VmcLink, HearsOnlyLoopbackSendersAndPosesInRange) {
    // The generic storage type is large enough for either address family, so both helpers can hand
    // the same type to the check. Only the family and the address are filled in; the rest stays
    // zero.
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

    // This socket only finds a free port number. It is closed before the link opens, since the
    // link must bind that same port itself.
    const int probe = udp_socket(0);
    const auto port = port_of(probe);
    ::close(probe);
    auto link = vmc::VmcLink::open(port, port + 1, SteadyTime{});
    ASSERT_TRUE(link.ok());
    // `link` is still open here and holds the port, which is what makes the second open fail.
    EXPECT_EQ(vmc::VmcLink::open(port, port + 1, SteadyTime{}).error().code(), "vmc_port_busy");
    // The rows sit on both sides of the limits: 100 is kept and 100.5 is not. A quaternion with w
    // = sqrt(0.85) has a squared length of 0.85, too far from 1 to count as a rotation. Eight
    // floats are one more than a pose has.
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
        // A new link per case, so a pose kept in one row cannot make a later, refused one look
        // kept.
        vmc::VmcLink fresh = vmc::VmcLink::open(0, 1, SteadyTime{}).value();
        // The message is handed over directly, without a socket, so this checks the pose limits
        // and not the delivery.
        fresh.apply(c.message, SteadyTime{} + 1s);
        EXPECT_EQ(fresh.received_pose_for_tests().has_value(), c.kept) << c.name;
    }
}

// Collects the messages of all waiting datagrams in the order they arrived and stops after 200 ms
// of silence. That wait is real time, so even an empty drain costs 200 ms.
std::vector<OscMessage> drain(int fd) {
    std::vector<OscMessage> out;
    // Larger than any UDP payload, so no datagram can be cut short and then fail to parse.
    std::string buffer(65536, '\0');
    for (;;) {
        // Replaces the one-second limit set by udp_socket; the wait after the last datagram is
        // part of every call.
        timeval limit{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A timeout returns -1 and is the usual way out of the loop.
        if (n <= 0) break;
        EXPECT_TRUE(vmc::parse_packet(std::string_view(buffer.data(), std::size_t(n)), 0, out));
    }
    return out;
}

TEST(VmcLink, AHitPushesTheRootPoseAndHoldsTheBlendShapeThenReturnsToRest) {
    const int avatar = udp_socket(0);  // the avatar program's receive side
    // Finds the receive port for the link, as in the test above, and is closed before the link
    // binds it.
    const int probe = udp_socket(0);
    const auto receive = port_of(probe);
    ::close(probe);
    // Link time is passed in as an argument, so the test can jump ahead by a second without
    // waiting for it.
    const SteadyTime t0 = SteadyTime{} + 10s;
    auto link = vmc::VmcLink::open(receive, port_of(avatar), t0).value();

    // The avatar program streams its pose and a blend shape.
    sockaddr_in to{};
    // The datagrams leave from the avatar's loopback socket, so the link accepts their sender. The
    // root stands at x = 0.5 with an identity rotation, which gives a known rest pose to compare
    // with later.
    to.sin_family = AF_INET;
    to.sin_port = htons(receive);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& m : {vmc::encode_osc_message("/VMC/Ext/Root/Pos", {std::string("root"), 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}),
                          vmc::encode_osc_message("/VMC/Ext/Blend/Val", {std::string("Joy"), 0.0f})}) {
        ::sendto(avatar, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Loopback delivery takes real time, which the test's clock does not cover. Without this pause
    // the receive below could run before the datagrams are there.
    usleep(50'000);
    link.receive(t0);
    ASSERT_TRUE(link.streaming(t0));
    // The name was learnt from the streamed value, and the expression chosen below uses that same
    // name.
    EXPECT_EQ(link.blend_shape_names(), std::vector<std::string>{"Joy"});

    ThrowingStickerSettings s;
    s.recoil = 0.9;
    s.expression = "Joy";
    s.expression_seconds = 1;
    link.tick(true, false, s, 0.5, 0.4, true, t0);
    auto pushed = drain(avatar);
    // The least that a push can hold: the two status messages, the root pose and the closing
    // apply. It also keeps the fixed indices below inside the vector.
    ASSERT_GE(pushed.size(), 4u);
    EXPECT_EQ(pushed[0].address, "/VMC/Ext/OK");
    EXPECT_EQ(pushed[1].address, "/VMC/Ext/T");
    EXPECT_EQ(pushed[2].address, "/VMC/Ext/Root/Pos");
    // Argument 0 is the bone's name, so x is argument 1. It is compared with the 0.5 the avatar
    // streamed.
    EXPECT_LT(std::get<float>(pushed[2].arguments[1]), 0.5f);  // pushed away from the hit
    EXPECT_EQ(pushed.back().address, "/VMC/Ext/Blend/Apply");
    // The blend value comes right before the closing apply, because a receiver puts values into
    // effect only when the apply arrives. 1.0 is the shape fully on.
    EXPECT_EQ(std::get<float>(pushed[pushed.size() - 2].arguments[1]), 1.0f);

    // The push is over, the blend shape's second has passed.
    link.tick(false, false, s, 0, 0, false, t0 + 1100ms);
    // At 1100 ms the one second of expression_seconds is over, so this tick has to bring both the
    // pose and the blend shape back.
    auto rest = drain(avatar);
    ASSERT_GE(rest.size(), 7u);
    EXPECT_EQ(rest[2].address, "/VMC/Ext/Root/Pos");
    // Exactly the streamed x again, with no tolerance: the rest pose is the received one and not a
    // leftover of the push.
    EXPECT_EQ(std::get<float>(rest[2].arguments[1]), 0.5f);
    EXPECT_EQ(std::get<std::string>(rest[5].arguments[0]), "Joy");
    EXPECT_EQ(std::get<float>(rest[5].arguments[1]), 0.0f);
    // Rest is sent once. A further tick with nothing to do stays silent and leaves the pose to the
    // avatar program.
    link.tick(false, false, s, 0, 0, false, t0 + 1200ms);
    EXPECT_TRUE(drain(avatar).empty());
    ::close(avatar);
}

// ---- VTube Studio helpers --------------------------------------------------------

TEST(VtsHelpers, MapErrorIdsLayersSizesAndRotations) {
    // Several ids may share one code, as 8 and 760 do. An id without a code of its own, such as 3,
    // and an answer without any id both end in the general rejection.
    for (const auto& [id, code] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
             {8, "vts_permission_required"}, {760, "vts_permission_required"}, {51, "vts_permission_pending"},
             {1101, "vts_menu_open"}, {756, "vts_scene_full"}, {3, "vts_request_rejected"},
             {std::nullopt, "vts_request_rejected"}}) {
        EXPECT_EQ(vts::api_error_code(id), code);
    }
    // 12 is chosen as the largest usable whole number: 31 lies above the range and 7.5 is not an
    // integer. The next check shows that -1 and 31 do not count as spots, so a list of only those
    // means the scene is full.
    EXPECT_EQ(*vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":true,"availableSpots":[-3,5,12,31,7.5]})")), 12);
    EXPECT_EQ(vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":true,"availableSpots":[-1,31]})")).error().code(),
              "vts_scene_full");
    // Spot 4 would be free, but the flag that items cannot be loaded right now decides first.
    EXPECT_EQ(vts::check_item_spots(Json::parse(R"({"canLoadItemsRightNow":false,"availableSpots":[4]})")).error().code(),
              "vts_menu_open");
    // The two ends of the item size scale, compared exactly: 1/30 gives 0 and 80/30 gives 1.
    EXPECT_EQ(vts::item_size(1.0 / 30, 1.0), 0.0);
    EXPECT_EQ(vts::item_size(80.0 / 30, 1.0), 1.0);
    // Rotations are wrapped into the range from -180 up to but not including 180: 190 - 360 =
    // -170, and 180 becomes -180 while -180 stays.
    for (const auto& [given, sent] : std::vector<std::pair<double, double>>{{190, -170}, {-180, -180}, {180, -180}}) {
        EXPECT_DOUBLE_EQ(vts::batched_move_entry({"i", 0, 0, 0.1, given}, false, 1.0)["rotation"].get<double>(), sent);
    }
    // With the flag set the move is immediate and linear. The NaN position has to become a real
    // JSON null in the entry itself, since a number holding NaN would not count as null here.
    const Json hit = vts::batched_move_entry({"i", 0, NAN, 0.1, 0}, true, 1.0);
    EXPECT_EQ(hit["timeInSeconds"], 0.0);
    EXPECT_EQ(hit["fadeMode"], "linear");
    EXPECT_TRUE(hit["positionY"].is_null());
}

TEST(VtsHelpers, PushOnlyTheSixParametersWithinTheirLimits) {
    // The order matters: the values come back in the order of the names asked for, and the checks
    // below pick them by index, so 0 is FaceAngleX and 5 is MocopiBodyAngleZ.
    const std::vector<std::string> all{"FaceAngleX", "FaceAngleY", "FaceAngleZ", "FacePositionX", "MocopiBodyAngleX",
                                       "MocopiBodyAngleZ"};
    auto value = [&](const vts::ReactionPose& p, std::size_t i) { return vts::parameter_values(all, p)[i]["value"].get<double>(); };
    EXPECT_DOUBLE_EQ(value({3, 0, 0, 0}, 0), 45);
    EXPECT_DOUBLE_EQ(value({10, 0, 0, 10}, 3), 0.3);
    // The same pose gives the two body angles different values, 45 and 36, so the two channels
    // cannot share one scale.
    EXPECT_DOUBLE_EQ(value({0, 0, 0, 6}, 4), 45);
    EXPECT_DOUBLE_EQ(value({0, 0, 0, 6}, 5), 36);
    // A NaN in the pose becomes 0, so no invalid number gets into the request.
    EXPECT_DOUBLE_EQ(value({NAN, 0, 0, 0}, 0), 0);
    EXPECT_FALSE(vts::is_supported_parameter("EyeOpenLeft"));
}

TEST(VtsHelpers, PrepareTheStickerCentredOnA400SquareCanvas) {
    // A fully opaque white picture, so that in the prepared image alpha alone tells the sticker
    // from the margin.
    auto picture = [](std::uint32_t w, std::uint32_t h) {
        media::Rgba image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
        return *media::encode_png(image).value();
    };
    // 100 x 50 is enlarged four times to 400 x 200, leaving (400 - 200) / 2 = 100 empty rows
    // above. 1 x 2000 shrinks to a fifth, which would make it 0.2 pixels wide; it keeps one whole
    // pixel, placed at (400 - 1) / 2, rounded down to 199.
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
        // Four bytes per pixel with alpha last, in rows of 400 pixels.
        auto alpha = [&](std::uint32_t x, std::uint32_t y) { return back.pixels[(std::size_t(y) * 400 + x) * 4 + 3]; };
        // The limits of 200 and 30 leave room for the soft edge that scaling produces, which is
        // also why the empty side is tested two pixels away from the sticker.
        EXPECT_GT(alpha(c.first_x, c.first_y), 200) << c.w << "x" << c.h;
        // With first_y at 0 there is no margin to look at, and the unsigned subtraction below
        // would wrap round to a huge index.
        if (c.first_y > 0) {
            EXPECT_LT(alpha(c.first_x, c.first_y - 2), 30);
        }
        if (c.first_x > 0) {
            EXPECT_LT(alpha(c.first_x - 2, c.first_y), 30);
        }
    }
    EXPECT_EQ(vts::prepare_item_image("not a picture").error().code(), "image_format_invalid");
}

TEST(VtsHelpers, ReadTheOutlineInWindowUnitsAndRefuseBadOnes) {
    // Goes round the same three corners for any number of points, so hulls of 3 and 1025 points
    // have the same shape and differ in their count alone.
    auto outline = [](double w, std::size_t points, std::string id = "m") {
        Json hull = Json::array();
        const double xs[] = {1, -1, 0};
        const double ys[] = {1, 1, -1};
        for (std::size_t i = 0; i < points; ++i) hull.push_back(Json{{"x", xs[i % 3]}, {"y", ys[i % 3]}});
        return Json{{"modelID", id}, {"windowSize", Json{{"x", w}, {"y", 1080}}}, {"convexHull", hull}};
    };
    // The triangle reaches from -1 to 1 on both axes. In units of the window's height that is a
    // height of 1 and a width of 1920 / 1080, or twice 0.888...
    auto o = vts::apply_model_outline(outline(1920, 3), 0);
    ASSERT_TRUE(o.has_value());
    EXPECT_NEAR(o->center_x, 0, 1e-9);
    EXPECT_NEAR(o->width, 2 * 0.8888888888888888, 1e-9);
    EXPECT_NEAR(o->center_y, 0, 1e-9);  // v from -0.5 to 0.5
    EXPECT_NEAR(o->aspect, 1920.0 / 1080, 1e-12);
    // A quarter turn swaps the two sides, so the turned width has to equal the height of the
    // upright outline.
    auto turned = vts::apply_model_outline(outline(1920, 3), M_PI / 2);
    EXPECT_NEAR(turned->width, o->height, 1e-9);
    // The refused inputs one at a time: a window only 63 wide, two points that span no area, 1025
    // points, and an outline without a model id.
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
        // The coroutine reaches its captures through this lambda object, so the lambda has to be a
        // named local that outlives the run and not a temporary in the co_spawn call.
        auto body = [&]() -> asio::awaitable<void> {
            auto session = co_await vts::connect_and_authorize(s, *state_);
            if (session.ok()) out.emplace(Started{session->cache_model_id, session->events_subscribed});
            else out.emplace(session.error());
        };
        asio::co_spawn(io, body(), asio::detached);
        // Returns as soon as the context has no work left; the 20 seconds are only the upper
        // limit.
        io.run_for(20s);
        return std::move(*out);
    }
public:
    // A missing setting and a failed read both give an empty string. A setting that was cleared to
    // an empty JSON text reads as the two quote characters instead, so the tests can tell "never
    // written" from "cleared".
    std::string stored(std::string_view key) {
        auto text = store::get_setting_text(*store_, key);
        return text.ok() && *text ? **text : std::string();
    }
    korvanel::testing::VtsStandIn vts_;
};

TEST_F(VtsSessionTest, TokenAnswersThatCannotBeKeptAreRefusedAndNothingIsStored) {
    // One token that is too long, one that is empty and one with a character outside ASCII.
    for (const std::string& token : {std::string(65, 'a'), std::string(), std::string("caf\xc3\xa9")}) {
        vts_.script([&](auto& s) { s.token = token; });
        auto session = connect({});
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().code(), "vts_permission_required") << token.size();
        // Empty without quotes: the setting was never written, not written and then cleared.
        EXPECT_EQ(stored("throwing_sticker_auth_token.v1"), "");
    }
}

TEST_F(VtsSessionTest, AGrantedTokenIsStoredSealedAndAMarkerOfThisModelIsCleared) {
    ASSERT_TRUE(vts::write_expression_marker(*store_, "model-a", "hit.exp3.json").ok());
    vts_.script([](auto& s) { s.expressions[0]["active"] = true; });
    ThrowingStickerSettings settings;
    // Following the model is what makes the start subscribe to events, which is checked further
    // down.
    settings.vts_auto_follow = true;
    auto session = connect(settings);
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    EXPECT_EQ(session->model, "model-a");
    EXPECT_TRUE(session->subscribed);
    const std::string sealed = stored("throwing_sticker_auth_token.v1");
    EXPECT_EQ(sealed.find("stand-in-token"), std::string::npos);
    // Guards the line above: an empty setting would not contain the token either.
    EXPECT_GT(sealed.size(), 20u);
    // A cleared marker is a pair of empty strings; the setting itself stays in the store.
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
    // With shared OBS the start succeeds without asking for the image permission at all. It also
    // stores a token, which the steps below rely on.
    ThrowingStickerSettings shared;
    shared.shared_obs = true;
    shared.vts_auto_follow = false;
    ASSERT_TRUE(connect(shared).ok());
    EXPECT_TRUE(vts_.requests_of("PermissionRequest").empty());

    vts_.script([](auto& s) { s.images_granted = false; });
    EXPECT_EQ(connect({}).error().code(), "vts_image_permission_required");

    // The token stored by the earlier start is now turned down. The start reports the missing
    // permission and clears the setting, which then holds an empty JSON text.
    vts_.script([](auto& s) {
        s.images_granted = true;
        s.authenticated = false;
    });
    EXPECT_EQ(connect({}).error().code(), "vts_permission_required");
    EXPECT_EQ(stored("throwing_sticker_auth_token.v1"), R"("")");

    // A token sealed under another key does not open.
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_auth_token.v1", R"("a.b.c")").ok());
    // The count is taken beforehand because earlier starts in this test have already asked. An
    // unreadable token must end the start without opening a new permission dialog.
    const auto asked = vts_.requests_of("AuthenticationTokenRequest").size();
    EXPECT_EQ(connect({}).error().code(), "vts_token_unreadable");
    EXPECT_EQ(vts_.requests_of("AuthenticationTokenRequest").size(), asked);

    // An unreadable marker does not end every start.
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_auth_token.v1", R"("")").ok());
    // Valid JSON in the wrong shape: an object where the marker is a pair of strings.
    ASSERT_TRUE(store::put_setting_text(*store_, "throwing_sticker_vts_expression_recovery.v1", R"({"x":1})").ok());
    vts_.script([](auto& s) {
        s.authenticated = true;
        s.api_errors["ExpressionStateRequest"] = 1;
    });
    // The start goes through although the marker cannot be read and the expression query answers
    // with an error: clearing an old expression is not a condition for connecting.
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
    // Unlike connect, this leaves the port alone, so callers set it themselves. The session lives
    // inside the coroutine: `steps` may use its reference only until it returns.
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<void> {
        auto session = co_await vts::connect_and_authorize(settings, test.state());
        // An EXPECT and an if, because a failing ASSERT uses a plain return, which a coroutine
        // does not allow. The steps passed in use EXPECT for the same reason.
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
    // Filled in the middle of the run, while the expression is on; by the end of the run the
    // marker has been cleared again.
    std::string marker_during;
    with_session(*this, s, [&](vts::VtsSession& session) -> asio::awaitable<void> {
        vts::ReactionLists reactions;
        // One move more than a request may hold. The whole step is refused before anything is
        // sent, not cut down to the first 64.
        std::vector<vts::VtsItemMove> many(65, vts::VtsItemMove{"item", 0, 0, 0.1, 0});
        auto refused = co_await runner::throw_on_vts(session, many, 0, reactions, s, t0);
        EXPECT_EQ(refused.error().code(), "vts_move_limit");
        EXPECT_TRUE(vts_.requests_of("ItemMoveRequest").empty());
        many.resize(64);
        EXPECT_TRUE((co_await runner::throw_on_vts(session, many, 1, reactions, s, t0)).ok());
        // Read right after the hit. The marker must exist as long as the expression is on, so that
        // a later start can switch it off if this run ends early.
        marker_during = stored("throwing_sticker_vts_expression_recovery.v1");
        EXPECT_TRUE((co_await runner::throw_on_vts(session, many, 0, reactions, s, t0 + 1s)).ok());
        // A second hit on the same expression only restarts its time.
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 1, reactions, s, t0 + 1500ms)).ok());
        // The first hit alone would have ended at t0 + 2 s. The second, at t0 + 1.5 s, moved the
        // end to t0 + 3.5 s, so the expression is still on here and goes off with the step at t0 +
        // 3.6 s.
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 3s)).ok());
        EXPECT_EQ(vts_.requests_of("ExpressionActivationRequest").size(), 1u);
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 3600ms)).ok());
        // Nothing left to do: nothing is sent.
        const auto sent = vts_.requests().size();
        EXPECT_TRUE((co_await runner::throw_on_vts(session, {}, 0, reactions, s, t0 + 10s)).ok());
        EXPECT_EQ(vts_.requests().size(), sent);
    });
    const auto moves = vts_.requests_of("ItemMoveRequest");
    // Two requests for the two accepted steps that had moves; the refused one and those with an
    // empty list sent none.
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]["data"]["itemsToMove"].size(), 64u);
    // The step with a hit places its items at once. The step without one lets them glide for 0.025
    // s, the length of one 25 ms step.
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
    // In this mode VTube Studio adds the values to the face tracking instead of replacing it, so
    // the avatar keeps following the streamer.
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
    // The marker setting was never written: it is only set for an expression that is really
    // switched on.
    EXPECT_EQ(stored("throwing_sticker_vts_expression_recovery.v1"), "");
}

// ---- The runner's VTube Studio output, on the test clock ----------------------

class VtsRunnerTest : public VtsSessionTest {
protected:
    void SetUp() override {
        VtsSessionTest::SetUp();
        {
            // The lock is held for this block only and released before the core is built on the
            // same state.
            auto d = state_->lock();
            d->settings.enabled = true;
            d->settings.software = AvatarSoftware::vtube_studio;
            d->settings.vts_port = vts_.port();
            d->settings.vts_auto_follow = false;
        }
        // Both executors belong to the test's own context, so the core's work runs only while a
        // test drives io_, on the test's thread.
        core_.emplace(io_.get_executor(), io_.get_executor(), *state_);
        // A fixed seed makes the throws come out the same on each run.
        core_->seed_source = [] { return 12345u; };
    }
    void TearDown() override {
        // The core goes first, then the context is polled so that handlers it left behind can
        // finish. A context that has run out of work counts as stopped and needs the restart
        // before it polls again.
        core_.reset();
        io_.restart();
        io_.poll();
    }

    // One runner iteration at the test clock's instant, its VTube Studio
    // requests answered before it returns.
    void iterate() {
        // Read once, so each stage of the iteration works with the same instant. The stages run in
        // a fixed order: keep the output up, take queued throws, advance the world, then send the
        // result.
        const auto now = clock_->steady;
        const ThrowingStickerSettings s = calibration::effective_settings(*state_->lock(), now);
        core_->maintain_output(s, false);
        core_->handle_throws(now);
        core_->world_tick(now);
        const auto& generation = state_->output_generation_signal();
        bool done = false;
        auto body = [&]() -> asio::awaitable<void> {
            co_await core_->drive_outputs(s, false, generation, generation.version(), now);
            done = true;
        };
        io_.restart();
        asio::co_spawn(io_, body(), asio::detached);
        // Runs handlers one by one until the coroutine is done. Five seconds without any handler
        // end the loop, so a request that gets no answer cannot hang the test.
        while (!done && io_.run_one_for(5s) > 0) {
        }
        io_.restart();
        io_.poll();  // the preparations finish
    }
    // Iterates on 25 ms steps until `until` holds, at most `limit` times.
    bool iterate_until(const std::function<bool()>& until, int limit = 240) {
        // The default of 240 steps covers 6 seconds of test time. The condition is checked before
        // each step and once more after the last, and the clock has already moved 25 ms past the
        // step that fulfilled it.
        for (int i = 0; i < limit; ++i) {
            if (until()) return true;
            iterate();
            clock_->advance(25ms);
        }
        return until();
    }
    // Returns the number of requests when nothing matches, so callers compare the result with that
    // size before using it as an index.
    std::size_t index_of(const std::function<bool(const Json&)>& match) {
        const auto all = vts_.requests();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (match(all[i])) return i;
        }
        return all.size();
    }
    // Searches the trace under the lock and returns a copy. Without a matching record the result
    // is a null value, which equals none of the expected stages.
    Json record_of(const std::string& id) {
        auto d = state_->lock();
        for (const auto& r : d->trace.other) {
            if (r.value("batchId", "") == id) return r;
        }
        return Json();
    }

    // Declared before the core, so it is destroyed after it: the core holds executors of this
    // context.
    asio::io_context io_;
    std::optional<runner::RunnerCore> core_;
};

TEST_F(VtsRunnerTest, AHitPlaysTheBurstItemWhereTheStickerWasAndRemovesBothOnceItHasPlayed) {
    // The first iteration connects, so the throw below starts with an output that is ready.
    iterate();
    ASSERT_EQ(data().state, "ready");
    auto r = request();
    r.impact_effect.enabled = true;  // 450 ms
    // This is the call that puts the request in the queue.
    trim_queue(*state_->lock(), r);
    auto played = [&] {
        for (const auto& a : vts_.requests_of("ItemAnimationControlRequest")) {
            if (a["data"]["animationPlayState"] == true) return true;
        }
        return false;
    };
    ASSERT_TRUE(iterate_until(played)) << "no throw hit the avatar";

    // The burst is loaded first, standing still, then the sticker.
    const auto loads = vts_.requests_of("ItemLoadRequest");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["data"]["fileName"], "korvanel-burst.gif");
    auto gif = base64_decode(loads[0]["data"]["customDataBase64"].get<std::string>());
    ASSERT_TRUE(gif.ok());
    EXPECT_EQ(gif->substr(0, 6), "GIF89a");
    EXPECT_EQ(loads[1]["data"]["fileName"], "korvanel-sticker.png");
    const std::string burst = "item-1", sticker = "item-2";
    const auto animations = vts_.requests_of("ItemAnimationControlRequest");
    ASSERT_EQ(animations.size(), 2u);
    EXPECT_EQ(animations[0]["data"]["itemInstanceID"], burst);
    EXPECT_EQ(animations[0]["data"]["animationPlayState"], false);
    // 18 / 0.45 s = 40 frames per second, so the animation lasts exactly as long as the effect.
    // The stop at frame 18 keeps it from starting over.
    EXPECT_EQ(animations[1]["data"]["framerate"], 40.0);  // 18 frames in 450 ms
    EXPECT_EQ(animations[1]["data"]["autoStopFrames"], Json::array({18}));

    // At the hit the sticker goes, then the burst moves there and plays.
    const auto sticker_gone = index_of([&](const Json& m) {
        return m["messageType"] == "ItemUnloadRequest" && m["data"]["instanceIDs"] == Json::array({sticker});
    });
    const auto burst_moved = index_of([&](const Json& m) {
        return m["messageType"] == "ItemMoveRequest" && m["data"]["itemsToMove"][0]["itemInstanceID"] == burst;
    });
    // If the sticker's removal were missing, its index would be the list's size and this would
    // fail; the next line makes sure that the move was found as well.
    EXPECT_LT(sticker_gone, burst_moved);
    ASSERT_LT(burst_moved, vts_.requests().size());
    const Json move = vts_.requests()[burst_moved]["data"]["itemsToMove"][0];
    // The angle comes from the id of the sticker that hit, not from the burst's own, so it can be
    // worked out again from the id alone.
    EXPECT_EQ(move["rotation"], static_cast<double>((impact_effect::seed_hash(sticker) >> 8) % 360));
    EXPECT_EQ(move["timeInSeconds"], 0.0);
    EXPECT_EQ(move["fadeMode"], "easeIn");

    // No moves while it plays; gone once its 450 ms are over.
    const auto moves_at_hit = vts_.requests_of("ItemMoveRequest").size();
    // The clock already stands 25 ms after the hit, so this iteration runs at 425 ms and the burst
    // is still playing. The 60 ms further down bring it to 485 ms, past the 450.
    clock_->advance(400ms);
    iterate();
    EXPECT_EQ(vts_.requests_of("ItemMoveRequest").size(), moves_at_hit);
    // The sticker is gone but its flight stays, since it still has the burst item to remove.
    EXPECT_EQ(core_->flights().size(), 1u);
    clock_->advance(60ms);
    iterate();
    iterate();
    EXPECT_TRUE(core_->flights().empty());
    const auto unloads = vts_.requests_of("ItemUnloadRequest");
    ASSERT_FALSE(unloads.empty());
    EXPECT_EQ(unloads.back()["data"]["instanceIDs"], Json::array({burst}));
    EXPECT_EQ(data().thrown, 1u);
    EXPECT_EQ(record_of(r.id)["stage"], "completed");
}

TEST_F(VtsRunnerTest, AnotherModelCancelsTheThrowsAimedAtTheOldOneAndRestsThePollForFiveSeconds) {
    // A registered overlay page lets the test see the message that tells pages to clear.
    auto page = register_overlay(*state_);
    ASSERT_TRUE(page.has_value());
    iterate();
    ASSERT_EQ(data().model_id, "model-a");
    const auto calibration_revision = data().calibration_revision;
    // The start asked for the model: the first poll waits for the status
    // timer of 5 seconds and then the poll's own second.
    clock_->advance(5500ms);
    iterate();
    EXPECT_TRUE(vts_.requests_of("StatisticsRequest").empty());

    auto r = request();
    trim_queue(*state_->lock(), r);
    // At most eight steps, or 200 ms, so the clock stays at 5.7 s or less and no poll can happen
    // while the throw gets into the air.
    ASSERT_TRUE(iterate_until([&] { return !core_->flights().empty(); }, 8));
    vts_.script([](auto& s) { s.model_id = "model-b"; });
    // Empties the page's queue, so that a clear found later can only come from the change of
    // model.
    while (page->queue.try_receive()) {
    }
    // Brings the clock to between 6.1 and 6.3 s, past the due time, so this iteration polls and
    // finds the other model.
    clock_->advance(600ms);
    iterate();
    ASSERT_EQ(vts_.requests_of("StatisticsRequest").size(), 1u);
    EXPECT_EQ(data().model_id, "model-b");
    EXPECT_TRUE(core_->flights().empty());
    EXPECT_EQ(record_of(r.id)["stage"], "cancelled");
    EXPECT_EQ(record_of(r.id)["lastReason"], "model_changed");
    const auto unloads = vts_.requests_of("ItemUnloadRequest");
    ASSERT_FALSE(unloads.empty());
    // The item loaded for the cancelled throw is removed from the scene as well.
    EXPECT_EQ(unloads.back()["data"]["instanceIDs"], Json::array({"item-1"}));
    EXPECT_GT(data().calibration_revision, calibration_revision);
    bool cleared = false;
    while (auto m = page->queue.try_receive()) cleared = cleared || (*m)["type"] == "clear";
    EXPECT_TRUE(cleared);

    // The change of model starts the wait again: 5.5 s later there is still no second poll, and at
    // 6.1 s there is one.
    clock_->advance(5500ms);
    iterate();
    EXPECT_EQ(vts_.requests_of("StatisticsRequest").size(), 1u);
    clock_->advance(600ms);
    iterate();
    EXPECT_EQ(vts_.requests_of("StatisticsRequest").size(), 2u);
}

TEST_F(StateTest, TheModelCheckResetsTheCalibrationOnlyForAnotherModel) {
    {
        auto d = state_->lock();
        d->model_id = "model-a";
        // A calibration in full progress, with deadline, OBS step and preview, so that each part
        // can be seen to stay or go.
        d->calibration_deadline = clock_->steady + 60s;
        d->calibration_obs_step = true;
        d->calibration_preview = Geometry{};
    }
    auto queued = request(3);
    trim_queue(*state_->lock(), queued);
    const auto revision = data().revision;
    Frame frame;
    frame.model_id = "model-a";
    // The same model again: nothing is reset, but the frame that came with it is still taken over.
    EXPECT_FALSE(adaptation::on_model_loaded(*state_, {"model-a", "Kurenai", frame, clock_->steady}));
    EXPECT_TRUE(data().calibration_deadline.has_value());
    EXPECT_EQ(data().model_frame->model_id, "model-a");
    EXPECT_EQ(data().queue.size(), 1u);

    EXPECT_TRUE(adaptation::on_model_loaded(*state_, {"model-b", "Aoi", std::nullopt, clock_->steady}));
    EXPECT_FALSE(data().calibration_deadline.has_value());
    EXPECT_FALSE(data().calibration_preview.has_value());
    EXPECT_FALSE(data().calibration_obs_step);
    // One step for the change of model; the check with the same model before it left the revision
    // alone.
    EXPECT_EQ(data().revision, revision + 1);
    EXPECT_TRUE(data().queue.empty());
    // The queue held a single entry, but skipped counts its three stickers.
    EXPECT_EQ(data().skipped, 3u);
    EXPECT_EQ(data().model_name, "Aoi");
    EXPECT_FALSE(data().model_frame.has_value());
}

// ---- The body reaction ---------------------------------------------------------

world::AvatarContact contact_at(world::Region region, double jx, double jy, double px, double py) {
    // The impulse has no depth part. Fields that are not set here keep their defaults.
    world::AvatarContact c;
    c.impulse = {jx, jy, 0};
    c.point_x = px;
    c.point_y = py;
    c.region = region;
    return c;
}

TEST(BodyReaction, AHitPushesHeadOrBodyChannelsAndSwingsBackBeforeDyingOut) {
    const SteadyTime t0 = SteadyTime{} + 10s;
    // With strength 2 a head hit gets 3 x 2 = 6 sideways, 2 vertically, 2.58 x 2 = 5.16 of twist
    // and a lean of 0.3 x 6 = 1.8. A torso hit gets 0.3 of the first three, so 1.8, 0.6 and 1.548,
    // but a stronger lean of 0.8 x 6 = 4.8.
    struct Case {
        world::Region region;
        physics::ReactionImpulse expected;
    };
    // Impulse (5, -1) is clamped to (3, -1); the moment about (0, 0.12) of a
    // hit at (0.1, -0.2) is 3 (-1 x 0.1 + 0.32 x 3) = 2.58.
    for (const Case& c : {Case{world::Region::head, {t0, 6, 2, 5.16, 1.8}},
                          Case{world::Region::torso, {t0, 1.8, 0.6, 1.548, 4.8}}}) {
        std::deque<physics::ReactionImpulse> list;
        physics::push_reaction_impulse(list, contact_at(c.region, 5, -1, 0.1, -0.2), 2, t0);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_NEAR(list[0].sideways, c.expected.sideways, 1e-12);
        EXPECT_NEAR(list[0].vertical, c.expected.vertical, 1e-12);
        EXPECT_NEAR(list[0].twist, c.expected.twist, 1e-12);
        EXPECT_NEAR(list[0].lean, c.expected.lean, 1e-12);
    }

    std::deque<physics::ReactionImpulse> list;
    physics::push_reaction_impulse(list, contact_at(world::Region::head, 0.1, 0, 0, 0.12), 1, t0);
    // Takes the age of the hit in seconds, with a duration of 1. Reading also removes entries that
    // have run out, so the order of the calls below matters.
    auto at = [&](double u) {
        return physics::reaction_envelope(list, t0 + std::chrono::nanoseconds(static_cast<long long>(u * 1e9)), 1, 1)
            .sideways;
    };
    EXPECT_EQ(at(0), 0.0);
    EXPECT_GT(at(0.1), 0.0);
    EXPECT_LT(at(0.4), 0.0);  // swings back
    EXPECT_GT(at(0.7), 0.0);
    // At u = 0.1 the fade (1 - u) squared is 0.81, the damping exp(-5u) is exp(-0.5) and the swing
    // sin(11u) is sin(1.1). The same sine is negative at 0.4 and positive again at 0.7, as checked
    // above.
    EXPECT_NEAR(at(0.1), 0.1 * 2.6 * 0.81 * std::exp(-0.5) * std::sin(1.1), 1e-12);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(at(1), 0.0);  // exactly the duration old: gone
    EXPECT_TRUE(list.empty());

    // A full list drops its oldest entry; many hits at once are clamped.
    for (int i = 0; i < 33; ++i) {
        physics::push_reaction_impulse(list, contact_at(world::Region::head, 3, 0, 0, 0.12), 1, t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(list.size(), physics::kReactionListLimit);
    // 33 entries one millisecond apart went in. The one at t0 was dropped, so the list now starts
    // with the entry at t0 + 1 ms.
    EXPECT_EQ(list.front().at, t0 + 1ms);
    const auto pose = physics::reaction_envelope(list, t0 + 100ms, 1, 1);
    // Exact values, because the sum of so many strong hits lies far above the limits of the pose.
    EXPECT_EQ(pose.sideways, 1.5);
    EXPECT_EQ(pose.lean, 1.0);
}

TEST(BodyReaction, TheForceScalesOnlyTheHitList) {
    // In the rows up to 0.9 the gain equals the force; at 1.8 it is already 4.5, and 7 does not
    // raise it further. Infinity gives 0 like NaN: it counts as invalid and not as a very strong
    // force.
    for (const auto& [force, gain] : std::vector<std::pair<double, double>>{
             {0, 0}, {0.5, 0.5}, {0.9, 0.9}, {1.8, 4.5}, {7, 4.5}, {-1, 0}, {NAN, 0}, {INFINITY, 0}}) {
        EXPECT_DOUBLE_EQ(physics::reaction_gain(force), gain) << force;
    }
    const SteadyTime t0 = SteadyTime{} + 10s;
    const auto hit = contact_at(world::Region::torso, 0.2, 0, 0, 0.12);
    physics::ReactionLists lists;
    physics::push_reaction_impulse(lists.hits, hit, 1, t0);
    EXPECT_EQ(physics::body_reaction_pose(lists, t0 + 100ms, 1, 0).lean, 0.0);  // force 0 silences hits
    physics::push_reaction_impulse(lists.pushes, hit, 1, t0);
    // The hit list still holds its entry, but force 0 silences it, so this is the share of the
    // push list alone.
    const double push_only = physics::body_reaction_pose(lists, t0 + 100ms, 1, 0).lean;
    EXPECT_GT(push_only, 0.0);
    // Both lists hold the same hit: the push counts once and the hit 4.5 times, the gain for 1.8,
    // which makes 5.5.
    EXPECT_NEAR(physics::body_reaction_pose(lists, t0 + 100ms, 1, 1.8).lean, push_only * 5.5, 1e-12);
}

TEST(BurstSeed, HashesUtf16UnitsAndTurnsTheBurst) {
    // With no input the hash stays at the 32-bit FNV starting value.
    EXPECT_EQ(impact_effect::seed_hash(""), 2166136261u);
    EXPECT_EQ(impact_effect::seed_hash("abc"), 440920331u);
    EXPECT_EQ((impact_effect::seed_hash("abc") >> 8) % 360, 105u);
    // One unit for U+00E9, two surrogates for U+1F600; the same as the page.
    auto fnv = [](std::initializer_list<std::uint32_t> units) {
        std::uint32_t h = 2166136261u;
        for (auto u : units) h = (h ^ u) * 16777619u;
        return h;
    };
    EXPECT_EQ(impact_effect::seed_hash("\xc3\xa9"), fnv({0xe9}));
    EXPECT_EQ(impact_effect::seed_hash("\xf0\x9f\x98\x80"), fnv({0xd83d, 0xde00}));
}

// ---- Recovery -------------------------------------------------------------------

TEST_F(StateTest, VtsFailuresBackOffToThirtySecondsAndARefusalWaitsForTheStreamer) {
    // An empty optional means that no retry is planned at all, which is different from a delay of
    // zero.
    std::vector<std::optional<std::chrono::milliseconds>> delays;
    for (int i = 0; i < 6; ++i) delays.push_back(vts_recovery::record_failure(*state_, "vts_unreachable", "connect"));
    // Doubles from 3 s on; the fifth step would be 48 s and is held at 30.
    const std::vector<std::optional<std::chrono::milliseconds>> expected{3000ms, 6000ms, 12000ms, 24000ms, 30000ms, 30000ms};
    EXPECT_EQ(delays, expected);
    EXPECT_EQ(data().state, "vts_unreachable");

    vts_recovery::record_success(*state_);
    EXPECT_EQ(data().vts_recovery.recoveries, 1u);
    // After the success the delays begin at 3 s again.
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_timeout", "poll"), std::optional(3000ms));
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_timeout", "poll"), std::optional(6000ms));
    EXPECT_EQ(vts_recovery::record_failure(*state_, "vts_permission_required", "connect"), std::nullopt);
    // The refusal counts as the third failure in a row, although it plans no retry.
    EXPECT_EQ(data().vts_recovery.consecutive_failures, 3u);
    EXPECT_TRUE(data().vts_recovery.manual_action_required);
    EXPECT_FALSE(data().vts_recovery.retry_delay_ms.has_value());
    EXPECT_EQ((*data().vts_recovery.last_failure)["phase"], "connect");
}

// ---- The calibrate route's body --------------------------------------------------

TEST(CalibrationBody, ReadsStrictlyOrAsOneToThreeBooleans) {
    // The flags have defaults so that refused rows can leave them out. As a list the values go by
    // position: enabled, overlay, direct, with missing ones false. As an object, `enabled` is
    // required, unknown or repeated keys are refused, and 1 does not pass for true.
    struct Case {
        const char* text;
        bool ok;
        bool enabled = false, overlay = false, direct = false;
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
        // A refused body has no value to read, and a wrong outcome has already been reported by
        // the line above.
        if (!body.ok() || !c.ok) continue;
        EXPECT_EQ(body->enabled, c.enabled) << c.text;
        EXPECT_EQ(body->overlay, c.overlay) << c.text;
        EXPECT_EQ(body->direct, c.direct) << c.text;
    }
}

TEST(WarudoSetupBody, ReadsOnlyTheFolder) {
    // A missing folder and a null one both mean no folder given, and the body is still accepted.
    // The list form needs its one element: [null] passes, [] does not.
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
        if (body.ok() && c.ok) {
            EXPECT_EQ(body->folder, c.folder) << c.text;
        }
    }
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
