/*
 * Decides what each text frame or timer check means for a connection, with all progress kept in
 * one HeartbeatState that the caller passes in. The state begins with opened, the open packet
 * fills in the intervals, and the connect acknowledgement sets joined, after which frames that are
 * not protocol packets count as events. handle_text picks a case by the leading digits of a frame,
 * and timeout_error_code compares the clock with the deadlines that the packet handling moves
 * forward. Splitting and parsing event packets needs no state, so the promotion check can run on
 * the bare text.
 */
#include "connectors/socketio.h"

#include <algorithm>

namespace korvanel::connectors::tasks::streamlabs_socket {

namespace {

constexpr std::string_view kInvalid = "streamlabs_socket_handshake_invalid";
constexpr std::int64_t kMaxDurationMs = 600'000;
constexpr std::size_t kMaxSidBytes = 512;


bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "40", or "40{...}" (the v4 acknowledgement carries the sid object).
bool is_connect_ack(std::string_view text) { return text == "40" || (starts_with(text, "40{")); }
bool is_disconnect(std::string_view text) { return text == "41" || starts_with(text, "41{") || text == "1"; }

// Accepts whole numbers from 1 to 600000. A float such as 25000.0, a string "25000", 0 and 600001
// all give nothing, which makes the whole handshake invalid.
std::optional<std::chrono::milliseconds> duration_member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    // Negative numbers are turned away before the unsigned read below, where -1 would wrap to a
    // huge value.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 1) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value < 1 || value > static_cast<std::uint64_t>(kMaxDurationMs)) return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace

// Both deadlines start at the same instant, so the timer check stays quiet until then unless an
// open packet sets a new next_deadline.
HeartbeatState HeartbeatState::opened(int version, Clock::time_point now) {
    HeartbeatState s;
    s.version = version;
    s.handshake_deadline = now + kHandshakeLimit;
    s.next_deadline = s.handshake_deadline;
    return s;
}

// The state is written only after every check has passed, so a refused packet leaves it as it was.
// A second open packet on the same connection is refused.
Result<std::optional<std::string>> parse_handshake(HeartbeatState& state, std::string_view text,
                                                   Clock::time_point now) {
    if (state.open_received || text.empty()) return Error::coded(kInvalid);
    auto parsed = parse_peer_json(text.substr(1), 16);
    if (!parsed.ok() || !parsed->is_object()) return Error::coded(kInvalid);
    const Json& open = *parsed;
    const auto sid = open.find("sid");
    if (sid == open.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty() ||
        sid->get_ref<const std::string&>().size() > kMaxSidBytes)
        return Error::coded(kInvalid);
    const auto interval = duration_member(open, "pingInterval");
    const auto timeout = duration_member(open, "pingTimeout");
    if (!interval || !timeout) return Error::coded(kInvalid);
    state.ping_interval = *interval;
    state.ping_timeout = *timeout;
    state.open_received = true;
    // next_deadline has two meanings. With an interval of 25000 and a timeout of 20000, version 4
    // fails after 45 s without a ping, while version 3 has to send its own ping after 25 s.
    state.next_deadline = now + state.ping_interval + (state.version == 4 ? state.ping_timeout : Clock::duration{});
    if (state.version == 4) return std::optional<std::string>("40");
    return std::optional<std::string>();
}

// The handshake deadline is tested first and heartbeats never move it, so a peer that answers
// pings but never acknowledges the connect still times out.
TimerCheck timeout_error_code(HeartbeatState& state, Clock::time_point now) {
    if (!state.joined && now >= state.handshake_deadline) return {std::nullopt, "streamlabs_socket_handshake_timeout"};
    if (now < state.next_deadline) return {};
    // The first expiry in version 3 sends the ping and reuses next_deadline for the pong; a second
    // expiry with the ping still outstanding is the timeout.
    if (state.open_received && state.version == 3 && !state.ping_outstanding) {
        state.ping_outstanding = true;
        state.next_deadline = now + state.ping_timeout;
        return {std::string("2"), std::nullopt};
    }
    return {std::nullopt, "streamlabs_socket_heartbeat_timeout"};
}

TextOutcome handle_text(HeartbeatState& state, std::string_view text, bool forward_youtube, Clock::time_point now) {
    TextOutcome out;
    if (!text.empty() && text[0] == '0') {
        auto reply = parse_handshake(state, text, now);
        if (!reply.ok()) {
            out.error = reply.error().code();
        } else {
            out.write = std::move(*reply);
        }
        return out;
    }
    // Tested before the open check, so a refusal that arrives before any open packet is still
    // reported as an authentication failure.
    if (text.size() >= 2 && starts_with(text, "44")) {
        out.error = "streamlabs_socket_auth_failed";
        return out;
    }
    if (!state.open_received) {
        out.error = std::string(kInvalid);
        return out;
    }
    if (is_connect_ack(text)) {
        // A repeated acknowledgement changes nothing and does not report live again.
        if (!state.joined) {
            state.joined = true;
            out.live = true;
        }
        return out;
    }
    if (is_disconnect(text)) {
        out.error = "streamlabs_socket_closed";
        return out;
    }
    // Whatever follows the digit is echoed, so "2probe" is answered with "3probe". Only version 4
    // counts this as a heartbeat and moves the deadline.
    if (text[0] == '2') {
        out.write = "3" + std::string(text.substr(1));
        if (state.version == 4) {
            state.next_deadline = now + state.ping_interval + state.ping_timeout;
            out.live = state.joined;
        }
        return out;
    }
    if (text[0] == '3') {
        // A pong that no ping asked for is ignored, so it cannot postpone the next ping.
        if (state.version == 3 && state.ping_outstanding) {
            state.ping_outstanding = false;
            state.next_deadline = now + state.ping_interval;
            out.live = state.joined;
        }
        return out;
    }
    // Other frames that arrive before the connect acknowledgement are dropped without an error.
    if (!state.joined) return out;
    out.event_frame = true;
    out.stop_promoted = forward_youtube && connectors::streamlabs::is_promotion_message(text);
    return out;
}

// The views point into the given text, which must outlive them. An empty text gives one empty
// piece, and a trailing separator gives an empty last piece.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto sep = text.find(kRecordSeparator, start);
        out.push_back(text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (sep == std::string_view::npos) return out;
        start = sep + 1;
    }
}

// Skips an optional namespace and acknowledgement number before the JSON array: 42/x,7["promote"]
// gives the name "promote" and no arguments. A namespace without a comma, or an array that does
// not begin with a string, gives nothing.
std::optional<EventPacket> parse_event_packet(std::string_view piece) {
    if (!starts_with(piece, "42")) return std::nullopt;
    std::string_view rest = piece.substr(2);
    if (!rest.empty() && rest[0] == '/') {
        const auto comma = rest.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        rest = rest.substr(comma + 1);
    }
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
    auto parsed = parse_peer_json(rest, 64);
    if (!parsed.ok() || !parsed->is_array() || parsed->empty() || !(*parsed)[0].is_string()) return std::nullopt;
    EventPacket packet;
    packet.name = (*parsed)[0].get<std::string>();
    for (std::size_t i = 1; i < parsed->size(); ++i) packet.arguments.push_back(std::move((*parsed)[i]));
    return packet;
}

}  // namespace korvanel::connectors::tasks::streamlabs_socket

namespace korvanel::connectors::streamlabs {

// One matching piece is enough, but a "promote" event with arguments does not count.
bool is_promotion_message(std::string_view text) {
    for (std::string_view piece : tasks::streamlabs_socket::pieces(text)) {
        auto packet = tasks::streamlabs_socket::parse_event_packet(piece);
        if (packet && packet->name == "promote" && packet->arguments.empty()) return true;
    }
    return false;
}

}  // namespace korvanel::connectors::streamlabs
