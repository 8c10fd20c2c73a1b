// Engine.IO 3/4 and socket.io framing of the alert-box socket, on a clock the
// test moves, and what one event frame sends.
#include <gtest/gtest.h>

#include "connectors/socketio.h"
#include "connectors/streamlabs_task.h"

namespace korvanel::connectors::tasks::streamlabs_socket {
namespace {

using namespace std::chrono_literals;
namespace msg = runtime::connectors::message;

// The times are milliseconds: a ping every 25 s and 20 s of grace. The deadlines in the tests
// below are sums of these two.
const std::string kOpen = R"(0{"sid":"abc","pingInterval":25000,"pingTimeout":20000,"upgrades":[]})";

// Time is passed into every call, so minutes of heartbeat are checked without waiting.
class Heartbeat : public ::testing::Test {
protected:
    // Well away from the clock's zero, so a time_point that was never set cannot pass for t0.
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    // Gives a state that has taken the open packet but has not joined the namespace. Version 4 has
    // to ask for the namespace with "40"; version 3 writes nothing, because a socket.io 2 server
    // joins the client by itself.
    HeartbeatState open(int version) {
        HeartbeatState s = HeartbeatState::opened(version, t0);
        auto out = handle_text(s, kOpen, true, t0);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(out.write, version == 4 ? std::optional<std::string>("40") : std::nullopt);
        return s;
    }
};

TEST_F(Heartbeat, Version4ServerPingsAndTheClientAnswers) {
    auto s = open(4);
    for (const char* ack : {"40", R"(40{"sid":"x"})"}) {
        // Each acknowledgement is tried on its own copy, so the second is not judged on a state
        // the first has already made live.
        auto copy = s;
        EXPECT_TRUE(handle_text(copy, ack, true, t0 + 1s).live) << ack;
    }
    (void)handle_text(s, "40", true, t0 + 1s);
    // The silence limit is 25 + 20 = 45 s and runs from the open packet at t0. The "40" at 1 s
    // does not move it, or the error would only come at 46 s.
    EXPECT_FALSE(timeout_error_code(s, t0 + 44s).error);
    EXPECT_EQ(timeout_error_code(s, t0 + 45s).error, "streamlabs_socket_heartbeat_timeout");
    auto s2 = open(4);
    (void)handle_text(s2, "40", true, t0);
    // A server ping does move the limit: 30 + 45 = 75 s, so 74 s still passes.
    auto pong = handle_text(s2, "2", true, t0 + 30s);
    EXPECT_EQ(pong.write, "3");
    EXPECT_TRUE(pong.live);
    EXPECT_FALSE(timeout_error_code(s2, t0 + 74s).error);
    EXPECT_EQ(timeout_error_code(s2, t0 + 75s).error, "streamlabs_socket_heartbeat_timeout");
    // Text after the ping digit has to come back unchanged behind the "3".
    EXPECT_EQ(handle_text(s2, "2probe", true, t0).write, "3probe");
}

// Here timeout_error_code also hands out the client's own ping as `write`, so it is more than a
// check for errors.
TEST_F(Heartbeat, Version3ClientPingsAndWaitsForThePong) {
    auto s = open(3);
    EXPECT_TRUE(handle_text(s, "40", true, t0 + 1s).live);
    EXPECT_FALSE(timeout_error_code(s, t0 + 24s).write);
    EXPECT_EQ(timeout_error_code(s, t0 + 25s).write, "2");
    EXPECT_TRUE(handle_text(s, "3", true, t0 + 26s).live);
    // The pong came at 26 s, so the next ping is due at 26 + 25 = 51 s. It gets no answer, and its
    // 20 s of grace end at 71 s.
    EXPECT_EQ(timeout_error_code(s, t0 + 51s).write, "2");
    EXPECT_FALSE(timeout_error_code(s, t0 + 70s).error);
    EXPECT_EQ(timeout_error_code(s, t0 + 71s).error, "streamlabs_socket_heartbeat_timeout");
}

// No "40" ever arrives here. The pings each second stay within the 1 + 1 s silence limit, so the
// only thing that can end the wait is the separate 15 s limit for the handshake.
TEST_F(Heartbeat, NamespaceMustBeJoinedWithinFifteenSecondsEvenWhilePingsFlow) {
    auto s = HeartbeatState::opened(4, t0);
    (void)handle_text(s, R"(0{"sid":"a","pingInterval":1000,"pingTimeout":1000})", true, t0);
    for (auto t = 1s; t < 15s; t += 1s) {
        (void)handle_text(s, "2", true, t0 + t);
        EXPECT_FALSE(timeout_error_code(s, t0 + t).error);
    }
    EXPECT_EQ(timeout_error_code(s, t0 + 15s).error, "streamlabs_socket_handshake_timeout");
}

// A text and the error code it must give when it is the first one on a new connection.
struct BadText {
    const char* text;
    const char* code;
};
class RefusedTexts : public ::testing::TestWithParam<BadText> {};
TEST_P(RefusedTexts, EndTheLoop) {
    // The state has not seen an open packet yet, so even a well-formed event is refused here,
    // while "44" still gives the authentication code.
    auto s = HeartbeatState::opened(4, Clock::now());
    EXPECT_EQ(handle_text(s, GetParam().text, true, Clock::now()).error, GetParam().code) << GetParam().text;
}
// The rows cover intervals out of range (0 and 600001), a number sent as a string, an empty sid,
// an event before the open packet and an empty text. Cases are named by index because the codes
// repeat and gtest needs unique names.
INSTANTIATE_TEST_SUITE_P(Table, RefusedTexts, ::testing::Values(
    BadText{R"(0{"sid":"a","pingInterval":0,"pingTimeout":1})", "streamlabs_socket_handshake_invalid"},
    BadText{R"(0{"sid":"a","pingInterval":600001,"pingTimeout":1})", "streamlabs_socket_handshake_invalid"},
    BadText{R"(0{"sid":"a","pingInterval":"25000","pingTimeout":1})", "streamlabs_socket_handshake_invalid"},
    BadText{R"(0{"sid":"","pingInterval":1,"pingTimeout":1})", "streamlabs_socket_handshake_invalid"},
    BadText{R"(42["event",{}])", "streamlabs_socket_handshake_invalid"},
    BadText{"", "streamlabs_socket_handshake_invalid"},
    BadText{R"(44{"message":"no"})", "streamlabs_socket_auth_failed"}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Heartbeat, SecondOpenPacketCloseAndAuthErrors) {
    auto s = open(4);
    // An open packet is valid once per connection; the same text that open() accepted is now an
    // error.
    EXPECT_EQ(handle_text(s, kOpen, true, t0).error, "streamlabs_socket_handshake_invalid");
    auto j = open(4);
    (void)handle_text(j, "40", true, t0);
    // The same state takes all of these texts, so each code must follow from the text at hand and
    // not from an earlier close.
    for (const char* closing : {"41", "1", R"(41{"x":1})"})
        EXPECT_EQ(handle_text(j, closing, true, t0).error, "streamlabs_socket_closed") << closing;
    EXPECT_EQ(handle_text(j, "44", true, t0).error, "streamlabs_socket_auth_failed");
}

// Once the open packet is in, an early event is dropped without an error. Before the open packet
// the same kind of text ends the connection, as the table above shows.
TEST_F(Heartbeat, EventsBeforeTheNamespaceAreIgnored) {
    auto s = open(4);
    auto out = handle_text(s, R"(42["event",{"type":"donation"}])", true, t0);
    EXPECT_FALSE(out.event_frame);
    EXPECT_FALSE(out.error);
}

TEST(EventPackets, NamespaceAndAckIdAreSkipped) {
    auto plain = parse_event_packet(R"(42["event",{"a":1}])");
    // Between the "42" and the array may stand a namespace ending in a comma and an
    // acknowledgement id, here "/widget," and "17". Neither may change the parsed arguments.
    auto spaced = parse_event_packet(R"(42/widget,17["event",{"a":1}])");
    ASSERT_TRUE(plain && spaced);
    EXPECT_EQ(plain->arguments, spaced->arguments);
    // The first array element has to be a string, the event name, and the payload has to be an
    // array.
    EXPECT_FALSE(parse_event_packet(R"(42[5,{"a":1}])"));
    EXPECT_FALSE(parse_event_packet(R"(42{"a":1})"));
    // Packets in one frame are separated by \x1e, and the promotion is found behind a ping. The
    // literal is split because a hex escape swallows all hex digits after it, so "\x1e42" would be
    // read as one escape.
    EXPECT_TRUE(connectors::streamlabs::is_promotion_message("2\x1e" R"(42["promote"])"));
    // A further argument makes it an ordinary event.
    EXPECT_FALSE(connectors::streamlabs::is_promotion_message(R"(42["promote",{}])"));
}

// Reduces each message to a short tag so that a test can compare order and content in one list. A
// type without a branch here leaves no tag.
std::vector<std::string> kinds(const std::vector<runtime::connectors::ConnectorMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (m.is<msg::RawFrame>()) out.push_back("raw:" + m.as<msg::RawFrame>().event_type.value_or("-"));
        else if (m.is<msg::Event>()) out.push_back("event:" + m.as<msg::Event>().event->external_id);
        else if (m.is<msg::Status>()) out.push_back(std::string("status:") + (m.as<msg::Status>().event ? "event" : "plain"));
        else if (m.is<msg::AlertOnlyEvent>()) out.push_back("alert");
    }
    return out;
}

const char* kTip = R"({"type":"donation","message":[{"donation_id":"d%d","amount":"5","currency":"USD"}]})";
// Fills the number into the donation id, so tip(1) carries "d1".
std::string tip(int n) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, kTip, n);
    return buffer;
}

// Each tip must give its raw frame, its event and then a status, and the first packet's three must
// all come before the second's.
TEST(SocketEvents, TwoPacketsInOneFrameGiveBothTipsInOrder) {
    const std::string frame = "42[\"event\"," + tip(1) + "]\x1e" + "42[\"event\"," + tip(2) + "]";
    EXPECT_EQ(kinds(tasks::streamlabs::socket_event_messages(frame, "alertbox-socketio-eio4", false, true)),
              (std::vector<std::string>{"raw:donation", "event:d1", "status:event", "raw:donation", "event:d2",
                                        "status:event"}));
}

// With the last two arguments (true, false) the same kind of packet gives a single raw frame. The
// id is still read from the donation, but the frame is not marked normalized.
TEST(SocketEvents, TipOnTheYoutubeOnlySocketIsStoredWithItsIdButNotForwarded) {
    auto out = tasks::streamlabs::socket_event_messages("42[\"event\"," + tip(3) + "]", "t", true, false);
    ASSERT_EQ(out.size(), 1u);
    const auto& frame = out[0].as<msg::RawFrame>();
    EXPECT_FALSE(frame.normalized);
    EXPECT_EQ(frame.external_id, "d3");
}

// Frames that cannot become an event still leave one raw frame, whose type says why: no usable
// name and payload, a promotion, or an event type that is not acceptable, such as one with a
// space.
TEST(SocketEvents, UnsupportedAndPromotedFrames) {
    for (const char* text : {R"(42["event"])", R"(42[5,{"a":1}])", R"(42{"a":1})"})
        EXPECT_EQ(kinds(tasks::streamlabs::socket_event_messages(text, "t", true, true)),
                  std::vector<std::string>{"raw:unsupported_socket_event"})
            << text;
    EXPECT_EQ(kinds(tasks::streamlabs::socket_event_messages(R"(42["promote"])", "t", true, true)),
              std::vector<std::string>{"raw:widget_promoted"});
    EXPECT_EQ(kinds(tasks::streamlabs::socket_event_messages(R"(42["event",{"type":"follow x"}])", "t", true, true)),
              std::vector<std::string>{"raw:invalid_event"});
}

// The third argument of handle_text decides whether a promotion sets stop_promoted; the frame is
// the same in both rounds.
TEST(SocketEvents, PromotionStopsOnlyTheYoutubeSocket) {
    for (bool youtube : {true, false}) {
        auto s = HeartbeatState::opened(4, Clock::now());
        (void)handle_text(s, kOpen, youtube, Clock::now());
        (void)handle_text(s, "40", youtube, Clock::now());
        EXPECT_EQ(handle_text(s, R"(42["promote"])", youtube, Clock::now()).stop_promoted, youtube);
    }
}

}  // namespace
}  // namespace korvanel::connectors::tasks::streamlabs_socket
