// The program's side of the Warudo bridge: the plug-in inside Warudo serves a
// WebSocket on loopback and the program connects to it as its one owner,
// proves that it holds the pairing key, learns the bridge's capabilities from
// its hello, then polls its status and sends throws. Replies are matched by
// request id; throws may be pipelined, each answered by a compact
// acknowledgement, and their end is read from later status replies.
//
// Only the feature's runner drives a `WarudoClient`, one operation at a
// time. The shared state is locked only for short record updates, never
// while a socket is waited on. Failures carry a "warudo_" code as their text,
// except store and sealing failures of the pairing key.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/warudo/error_codes.h"

namespace korvanel::net {
class WebSocketClient;
}

namespace korvanel::throwing_sticker::warudo {

inline constexpr std::string_view kPairingSettingsKey = "throwing_warudo_pairing.v1";
inline constexpr std::string_view kBridgePath = "/korvanel";
// The largest status reply (128 completed reports, 24 active ones, 32 models
// of 128 expressions of 128 characters) is about 700 KB; a tighter limit
// would drop the connection at every poll of a busy scene.
inline constexpr std::size_t kMessageLimit = 1'048'576;
inline constexpr std::size_t kMaxMediaBytes = 2'097'152;
inline constexpr std::size_t kMaxUnacknowledged = 8;
inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::size_t kIgnoredIds = 64;
inline constexpr auto kWait = std::chrono::seconds(2);
inline constexpr auto kClearLimit = std::chrono::milliseconds(500);
inline constexpr auto kCompletionLimit = std::chrono::seconds(6);

struct Capabilities {
    bool pipelined_throws = false;
    bool media_references = false;
    bool impact_effects = false;
    bool impact_forces = false;
    bool explosion_audio = false;
    bool body_reaction = false;
};

// One throw sent to the bridge.
struct PendingThrow {
    ThrowRequest request;
    std::string job_id;
    SteadyTime sent_at{};
    std::string request_id{};              // pending entries only
    std::uint64_t dispatch_offset_ms = 0;  // pending entries only
};

struct WarudoClient {
    WarudoClient();
    ~WarudoClient();
    WarudoClient(WarudoClient&&) noexcept;
    WarudoClient& operator=(WarudoClient&&) noexcept;

    std::unique_ptr<net::WebSocketClient> socket;
    Capabilities capabilities;
    std::string model_id;
    std::int64_t model_generation = 0;
    bool model_changed = false;
    std::set<std::string, std::less<>> known_media;
    std::deque<PendingThrow> pending;
    std::deque<PendingThrow> acknowledged;
    std::deque<std::string> ignored_ids;
};

// The stored pairing key (64 hexadecimal characters), or with `create` a new
// one made, sealed and stored when none is usable. Blocking (the store).
Result<std::string> pairing_key(ThrowingStickerState& state, bool create);

boost::asio::awaitable<Result<WarudoClient>> connect(ThrowingStickerSettings settings, ThrowingStickerState& state);

// The next JSON message before `deadline`; "warudo_timeout" once it passed.
boost::asio::awaitable<Result<Json>> next_message(WarudoClient& client, SteadyTime deadline);

struct SentMessage {
    std::string request_id;
    std::size_t bytes = 0;
    Json timing;  // {"serializeMs", "socketSendMs"}
};
boost::asio::awaitable<Result<SentMessage>> send_message(WarudoClient& client, Json request);

// Sends and waits for the reply, handling acknowledgements of pipelined
// throws that arrive meanwhile.
boost::asio::awaitable<Result<Json>> request(WarudoClient& client, ThrowingStickerState& state, Json request);

// Removes everything the bridge shows; the open throws are forgotten (their
// late replies dropped). The status reply when one came within 500 ms.
boost::asio::awaitable<std::optional<Json>> clear(WarudoClient& client, ThrowingStickerState& state);

boost::asio::awaitable<Status> refresh_status(WarudoClient& client, ThrowingStickerState& state,
                                              ThrowingStickerSettings settings);
void apply_status(WarudoClient& client, ThrowingStickerState& state, const Json& reply);
void fail_pending(WarudoClient& client, ThrowingStickerState& state, std::string_view reason);
std::string view_issue(const Json& model);

// ---- Throw delivery -------------------------------------------------------------

// The media of a throw as the bridge takes it: PNG bytes or a mesh
// description (JSON text).
struct ThrowMedia {
    std::shared_ptr<const std::string> bytes;
    bool mesh = false;
};

boost::asio::awaitable<Status> send_throw(WarudoClient& client, ThrowingStickerState& state, ThrowRequest request,
                                          ThrowingStickerSettings settings, ThrowMedia media, bool from_left);

Json throw_request_json(const ThrowingStickerSettings& settings, const ThrowRequest& request, bool from_left,
                        std::string_view job_id, std::string_view media_id);
Result<Json> media_json(const ThrowRequest& request, const ThrowingStickerSettings& settings, std::string_view media,
                        bool is_mesh, bool from_left, std::string_view job_id);
std::string sha256_hex(const ThrowRequest& request, std::string_view media, bool is_mesh);
Status handle_ack(WarudoClient& client, ThrowingStickerState& state, const Json& message);
// True while the acknowledged throw may still be reported as ended.
bool check_completion(const PendingThrow& acknowledged, SteadyTime now);

}  // namespace korvanel::throwing_sticker::warudo
