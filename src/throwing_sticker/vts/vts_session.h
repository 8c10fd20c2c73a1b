// The program as a VTube Studio plug-in: one WebSocket to the plug-in API on
// this PC, requests answered one at a time, the stored token, the start of a
// session (model, an expression left on by an earlier run, model events),
// the model's frame, the sticker items, the hit expression, the head and
// body push, and the failure record that decides when to connect again.
//
// A session belongs to the runner's task: every operation runs on it, one
// request in flight at a time. Errors carry the output's codes as their
// code ("vts_unreachable", "vts_timeout", ...), which the dashboard maps to
// its guidance; store and sealing errors pass through with their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/world/body_reaction.h"

namespace korvanel::throwing_sticker::vts {

inline constexpr std::string_view kPluginName = "Korvanel Throwing Sticker";
inline constexpr std::string_view kPluginDeveloper = "Quendril";
inline constexpr std::string_view kExpressionMarkerKey = "throwing_sticker_vts_expression_recovery.v1";
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;
inline constexpr std::size_t kImageCacheEntries = 8;

// The model outline in window units (origin at the window's centre, one unit
// the shorter side, y down), measured in the model's own frame.
struct VtsModelOutline {
    std::string model_id;
    std::string model_name;
    double center_x = 0;
    double center_y = 0;
    double height = 0;
    double width = 0;
    double rotation = 0;
    double aspect = 0;
};

struct ActiveExpression {
    std::string file;
    SteadyTime since{};
};

class Connection;

struct VtsSession {
    VtsSession();
    ~VtsSession();
    VtsSession(VtsSession&&) noexcept;
    VtsSession& operator=(VtsSession&&) noexcept;

    std::unique_ptr<Connection> socket;
    std::vector<std::string> parameter_names;
    std::string cache_model_id;
    std::string model_id;
    std::string model_name;
    bool model_loaded = false;
    std::optional<VtsModelOutline> outline;
    std::optional<SteadyTime> outline_at;
    bool events_subscribed = false;
    std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> image_cache;  // (SHA-256, prepared PNG)
    std::optional<ActiveExpression> active_expression;
    double model_rotation = 0;
    double height_factor = 1.0;
    double width_factor = 0.5625;
    store::Store* store = nullptr;
};

// ---- The connection and the request envelope --------------------------------

// The answer's `data` (null when it has none), or the error's code.
boost::asio::awaitable<Result<Json>> call(VtsSession& session, std::string request_id, std::string_view message_type,
                                          Json data);
// A fresh request id and `call` under the limit; a passed limit is "vts_timeout".
boost::asio::awaitable<Result<Json>> await_response(VtsSession& session, std::string_view message_type, Json data,
                                                    std::chrono::seconds limit);
// Connects, authenticates (asking for and storing a token when none is kept),
// asks for the image permission, switches off an expression a lost session
// left on, and subscribes to the model events.
boost::asio::awaitable<Result<VtsSession>> connect_and_authorize(ThrowingStickerSettings settings,
                                                                 ThrowingStickerState& state);
std::string api_error_code(std::optional<std::int64_t> error_id);
// The request envelope as sent (compact, keys in byte order).
std::string envelope_text(std::string_view request_id, std::string_view message_type, const Json& data);

// Messages VTube Studio sends between answers, read for at most `wait` each
// and at most `limit` of them; model events are applied. Fails with
// "vts_disconnected" or "vts_invalid_response".
boost::asio::awaitable<Status> drain_events(VtsSession& session, std::size_t limit, std::chrono::milliseconds wait);

// ---- Model state --------------------------------------------------------------

bool handle_event(VtsSession& session, const Json& message, SteadyTime now);
void apply_model_state(VtsSession& session, const Json& data);
std::optional<VtsModelOutline> apply_model_outline(const Json& data, double model_rotation);
// "StatisticsRequest" and "CurrentModelRequest": whether a model is loaded.
boost::asio::awaitable<Result<bool>> query_model_and_window(VtsSession& session);
// The outline as the calibration keeps it.
Frame frame_of(const VtsModelOutline& outline);

// ---- Items ----------------------------------------------------------------------

struct VtsItemMove {
    std::string instance_id;
    double position_x = 0;
    double position_y = 0;
    double size = 0;
    double rotation = 0;  // degrees
};

// The sticker on a transparent 400 x 400 canvas, Lanczos-3 scaled, as PNG.
Result<std::shared_ptr<const std::string>> prepare_item_image(std::string_view image_bytes);
Result<int> check_item_spots(const Json& item_list);
double item_size(double s, double height_factor);
Json batched_move_entry(const VtsItemMove& move, bool hit, double height_factor);
boost::asio::awaitable<Result<std::string>> load_item(VtsSession& session, std::string_view image_bytes, double x,
                                                      double y, double size, bool burst);
boost::asio::awaitable<Status> move_item(VtsSession& session, const std::string& instance_id, double x, double y,
                                         double size, double rotation, double seconds);
// One "ItemMoveRequest" for the moves of one world step.
boost::asio::awaitable<Status> move_items(VtsSession& session, const std::vector<VtsItemMove>& moves, bool hit);
boost::asio::awaitable<Status> control_item_animation(VtsSession& session, const std::string& instance_id,
                                                      std::uint64_t duration_ms, bool play);
boost::asio::awaitable<Status> unload_item(VtsSession& session, const std::string& instance_id);

// The portrait outline on a 400 x 400 transparent PNG, for a frame of
// `width` x `height` (fractions of the window).
std::shared_ptr<const std::string> calibration_marker_png(double width, double height);

// ---- Expressions and the push of the head and body ---------------------------

// The avatar's body reaction (sideways, vertical, twist and lean) and the
// hit lists it comes from.
using physics::ReactionLists;
using physics::ReactionPose;

bool is_supported_parameter(std::string_view name);
// {id, value} for each name, with the values the pose gives.
Json parameter_values(const std::vector<std::string>& names, const ReactionPose& pose);
boost::asio::awaitable<Status> release_expression(VtsSession& session, SteadyTime now);
boost::asio::awaitable<Status> inject_parameters(VtsSession& session, const ReactionPose& pose);
// The marker naming the expression this program switched on: [model, file].
Result<std::optional<std::pair<std::string, std::string>>> read_expression_marker(store::Store& store);
Status write_expression_marker(store::Store& store, std::string_view model_id, std::string_view file);

}  // namespace korvanel::throwing_sticker::vts

namespace korvanel::throwing_sticker::runner {
// One world step on VTube Studio: the item moves in one request, the hit
// expression, the push of the head and body, and the end of an expression
// whose time is over.
boost::asio::awaitable<Status> throw_on_vts(vts::VtsSession& session, const std::vector<vts::VtsItemMove>& moves,
                                            std::size_t hits, vts::ReactionLists& reactions,
                                            const ThrowingStickerSettings& settings, SteadyTime now);
}  // namespace korvanel::throwing_sticker::runner

namespace korvanel::throwing_sticker::vts_recovery {
// min(3000 x 2^min(n - 1, 4), 30000) ms for the n-th failure in a row.
std::uint64_t retry_delay_ms(std::uint64_t consecutive_failures);
bool is_retryable(std::string_view code);
// Records the failure, shows it as the output state and clears the pages;
// the delay before reconnecting, none when the streamer must act.
std::optional<std::chrono::milliseconds> record_failure(ThrowingStickerState& state, std::string_view code,
                                                        std::string_view phase);
// A poll that worked: a recovery when failures came before.
void record_success(ThrowingStickerState& state);
}  // namespace korvanel::throwing_sticker::vts_recovery
