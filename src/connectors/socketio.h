// The parts of Engine.IO (protocol 3 and 4) and socket.io that the Streamlabs
// alert box speaks: the open packet, the default-namespace connect, the
// heartbeat in each version's direction, closes and errors, and event
// packets. Pure: the socket loop feeds it texts and the current instant and
// does what it answers.
//
// Heartbeat direction: with version 3 the client pings every ping interval
// and the server's pong must come within the ping timeout; with version 4
// the server pings and the client must hear it within interval + timeout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace korvanel::connectors::tasks::streamlabs_socket {

using Clock = std::chrono::steady_clock;

inline constexpr char kRecordSeparator = '\x1e';
inline constexpr std::chrono::seconds kHandshakeLimit{15};

struct HeartbeatState {
    int version = 4;
    Clock::time_point handshake_deadline;
    Clock::time_point next_deadline;
    std::chrono::milliseconds ping_interval{0};
    std::chrono::milliseconds ping_timeout{0};
    bool open_received = false;
    bool joined = false;
    bool ping_outstanding = false;  // version 3 only

    static HeartbeatState opened(int version, Clock::time_point now);
};

// The open packet ("0{...}"): gives the reply to write ("40" with version 4,
// none with version 3) or "streamlabs_socket_handshake_invalid".
Result<std::optional<std::string>> parse_handshake(HeartbeatState& state, std::string_view text,
                                                   Clock::time_point now);

// The timer check: nothing, a ping text to write, or a timeout code.
struct TimerCheck {
    std::optional<std::string> write;
    std::optional<std::string> error;
};
TimerCheck timeout_error_code(HeartbeatState& state, Clock::time_point now);

// What to do with one text frame.
struct TextOutcome {
    std::optional<std::string> write;  // a reply to write first
    bool live = false;                 // send the status "live"
    bool event_frame = false;          // hand the text to the event handling
    bool stop_promoted = false;        // after the events: close, "streamlabs_widget_producer_required"
    std::optional<std::string> error;  // ends the loop
};
TextOutcome handle_text(HeartbeatState& state, std::string_view text, bool forward_youtube, Clock::time_point now);

// One "42" piece: the event name and the arguments after it.
struct EventPacket {
    std::string name;
    std::vector<Json> arguments;
};
std::optional<EventPacket> parse_event_packet(std::string_view piece);
// The pieces of a frame (split at U+001E).
std::vector<std::string_view> pieces(std::string_view text);

}  // namespace korvanel::connectors::tasks::streamlabs_socket

namespace korvanel::connectors::streamlabs {
// A frame holding the widget's ["promote"] event packet.
bool is_promotion_message(std::string_view text);
}  // namespace korvanel::connectors::streamlabs
