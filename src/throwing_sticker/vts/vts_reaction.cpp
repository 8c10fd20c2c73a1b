/*
 * Turns hits and pushes into what the model shows, and keeps the retry state of the connection.
 * One call to throw_on_vts moves items, switches an expression on if there was a hit, injects the
 * body pose and releases an expression whose time is up. The session remembers the active
 * expression and the supported parameter names, while a marker in the store outlives the session
 * so that a later start can switch a leftover expression off. Failures and successes are recorded
 * under the state's lock and decide whether and when to retry.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "core/log.h"
#include "throwing_sticker/output.h"
#include "core/time.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/vts/vts_connection.h"
#include "throwing_sticker/vts/vts_session.h"

namespace korvanel::throwing_sticker::vts {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Names outside this list are not injected. A new one also needs its own branch in
// parameter_value, whose last line serves MocopiBodyAngleZ by falling through.
constexpr std::array<std::string_view, 6> kParameters{"FaceAngleX",       "FaceAngleY",       "FaceAngleZ",
                                                      "FacePositionX",    "MocopiBodyAngleX", "MocopiBodyAngleZ"};

// A value that is not finite becomes 0, which means no reaction, because clamping would let NaN
// through.
double limited(double v, double limit) { return std::isfinite(v) ? std::clamp(v, -limit, limit) : 0.0; }

double parameter_value(std::string_view name, const ReactionPose& p) {
    if (name == "FaceAngleX") {
        const double s = std::isfinite(p.sideways) ? p.sideways : 0.0;
        return limited(std::clamp(s, -2.25, 2.25) * 20, 45);
    }
    if (name == "FaceAngleY") return limited(p.vertical * 6, 45);
    if (name == "FaceAngleZ") return limited(p.twist * 7, 45);
    // Two motions share this parameter: sideways 5 and lean 2 give 0.24, while sideways 10 and
    // lean 3 would give 0.41 and are cut to 0.3.
    if (name == "FacePositionX") return limited(p.sideways * 0.02 + p.lean * 0.07, 0.3);
    if (name == "MocopiBodyAngleX") return limited(p.lean * 8, 45);
    return limited(p.lean * 6, 45);
}

}  // namespace

bool is_supported_parameter(std::string_view name) {
    return std::find(kParameters.begin(), kParameters.end(), name) != kParameters.end();
}

Json parameter_values(const std::vector<std::string>& names, const ReactionPose& pose) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(Json{{"id", n}, {"value", parameter_value(n, pose)}});
    return out;
}

// Fetches the parameter list on first use and keeps the supported names until the model changes,
// when apply_model_state clears them. If none is supported the call succeeds without injecting,
// and the next call asks again.
asio::awaitable<Status> inject_parameters(VtsSession& session, const ReactionPose& pose) {
    if (session.parameter_names.empty()) {
        Json none = Json::object();
        KV_CO_TRY(auto list, co_await await_response(session, "InputParameterListRequest", std::move(none), 3s));
        if (const auto d = list.is_object() ? list.find("defaultParameters") : list.end();
            list.is_object() && d != list.end() && d->is_array()) {
            for (const auto& p : *d) {
                if (!p.is_object()) continue;
                const auto n = p.find("name");
                if (n != p.end() && n->is_string() && is_supported_parameter(n->get<std::string>())) {
                    session.parameter_names.push_back(n->get<std::string>());
                }
            }
        }
    }
    if (session.parameter_names.empty()) co_return ok_status();
    // In "add" mode the values are offsets, so 0 leaves a parameter undisturbed.
    Json ask = Json{{"faceFound", false}, {"mode", "add"}, {"parameterValues", parameter_values(session.parameter_names, pose)}};
    KV_CO_TRY(auto answer, co_await await_response(session, "InjectParameterDataRequest", std::move(ask), 3s));
    (void)answer;
    co_return ok_status();
}

// Switches the expression off first, then forgets it and empties the marker. If the request fails,
// both records stay, so a later call or the next session start can still switch it off.
asio::awaitable<Status> release_expression(VtsSession& session, SteadyTime now) {
    (void)now;
    if (session.active_expression) {
        Json off = Json{{"expressionFile", session.active_expression->file}, {"active", false}, {"fadeTime", 0.2}};
        KV_CO_TRY(auto answer, co_await await_response(session, "ExpressionActivationRequest", std::move(off), 3s));
        (void)answer;
        session.active_expression.reset();
        if (session.store) KV_CO_TRY_STATUS(write_expression_marker(*session.store, "", ""));
    }
    // With no names known there is no pose to take back, and asking for the list would be wasted.
    if (!session.parameter_names.empty()) {
        auto neutral = co_await inject_parameters(session, ReactionPose{});
        co_return neutral;
    }
    co_return ok_status();
}

}  // namespace korvanel::throwing_sticker::vts

namespace korvanel::throwing_sticker::runner {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one step; the expression has no timer of its own, so this must be called repeatedly for it
// to end.
asio::awaitable<Status> throw_on_vts(vts::VtsSession& session, const std::vector<vts::VtsItemMove>& moves,
                                     std::size_t hits, vts::ReactionLists& reactions,
                                     const ThrowingStickerSettings& settings, SteadyTime now) {
    if (!moves.empty()) {
        if (moves.size() > 64) co_return Error("vts_move_limit", "vts_move_limit");
        KV_CO_TRY_STATUS(co_await vts::move_items(session, moves, hits > 0));
    }
    if (hits > 0 && !settings.expression.empty()) {
        if (session.active_expression && session.active_expression->file == settings.expression) {
            // Another hit with the same expression just restarts its holding time.
            session.active_expression->since = now;
        } else {
            if (session.active_expression) KV_CO_TRY_STATUS(co_await vts::release_expression(session, now));
            Json ask = Json{{"details", false}};
            KV_CO_TRY(auto states, co_await vts::await_response(session, "ExpressionStateRequest", std::move(ask), 3s));
            // Three outcomes: empty when the file is not listed, true when it is already on, false
            // when it is off. Just the last leads to activation; one that is already on is not
            // adopted, so it is not switched off later either.
            std::optional<bool> active;
            if (const auto list = states.is_object() ? states.find("expressions") : states.end();
                states.is_object() && list != states.end() && list->is_array()) {
                for (const auto& e : *list) {
                    if (!e.is_object()) continue;
                    const auto f = e.find("file");
                    if (f == e.end() || !f->is_string() || f->get<std::string>() != settings.expression) continue;
                    const auto a = e.find("active");
                    active = a != e.end() && a->is_boolean() && a->get<bool>();
                    break;
                }
            }
            if (active && !*active) {
                // Written before the activation: if the connection drops right after it,
                // clean_up_expression finds the marker at the next start and switches the
                // expression off.
                if (session.store) {
                    KV_CO_TRY_STATUS(vts::write_expression_marker(*session.store, session.cache_model_id, settings.expression));
                }
                Json on = Json{{"expressionFile", settings.expression}, {"active", true}, {"fadeTime", 0.1}};
                KV_CO_TRY(auto answer, co_await vts::await_response(session, "ExpressionActivationRequest", std::move(on), 3s));
                (void)answer;
                session.active_expression = vts::ActiveExpression{settings.expression, now};
            }
        }
    }
    // Without a hit, the pose is still sent while pushes remain, so the body can swing back.
    if (hits > 0 || !reactions.pushes.empty()) {
        const auto pose = physics::body_reaction_pose(reactions, now, settings.recovery_seconds, settings.recoil);
        KV_CO_TRY_STATUS(co_await vts::inject_parameters(session, pose));
    }
    if (session.active_expression) {
        const double held = std::chrono::duration<double>(now - session.active_expression->since).count();
        // A changed setting ends the old expression at once. Otherwise it ends at the first call
        // where the held time reaches the limit: started at 10 s with 2 s to hold, at 12 s or
        // later.
        if (session.active_expression->file != settings.expression || held >= settings.expression_seconds) {
            KV_CO_TRY_STATUS(co_await vts::release_expression(session, now));
        }
    }
    co_return ok_status();
}

}  // namespace korvanel::throwing_sticker::runner

namespace korvanel::throwing_sticker::vts_recovery {

namespace {
constexpr std::string_view kReactionTarget = "korvanel::throwing_sticker";
}

// Doubles from 3 seconds up to a ceiling: 3000, 6000, 12000, 24000, then 30000. Capping the shift
// at 4 keeps large counts from overflowing; 0 counts as 1.
std::uint64_t retry_delay_ms(std::uint64_t n) {
    const std::uint64_t shift = std::min<std::uint64_t>(n == 0 ? 0 : n - 1, 4);
    return std::min<std::uint64_t>(3000ull << shift, 30000);
}

// Failures of the link itself, which may pass without anyone acting. Other codes wait for a
// person.
bool is_retryable(std::string_view code) {
    return code == "vts_disconnected" || code == "vts_unreachable" || code == "vts_timeout";
}

// Returns the wait before the next attempt, or none when someone must act first. The count covers
// both kinds of failure: a retryable one after two others waits 12000 ms.
std::optional<std::chrono::milliseconds> record_failure(ThrowingStickerState& state, std::string_view code,
                                                        std::string_view phase) {
    auto data = state.lock();
    set_output_state(state, *data, code);
    auto& r = data->vts_recovery;
    if (r.consecutive_failures < UINT32_MAX) ++r.consecutive_failures;
    r.last_failure = Json{{"code", std::string(code)},
                          {"phase", std::string(phase)},
                          {"at", time::format_rfc3339_fixed(state.clock().utc(), 3)}};
    std::optional<std::chrono::milliseconds> delay;
    if (is_retryable(code)) {
        r.manual_action_required = false;
        r.retry_delay_ms = retry_delay_ms(r.consecutive_failures);
        delay = std::chrono::milliseconds(*r.retry_delay_ms);
    } else {
        r.manual_action_required = true;
        r.retry_delay_ms.reset();
    }
    // Throws that were under way are dropped, and the overlays are told to clear so they do not
    // keep showing them.
    data->pending_overlay_throws.clear();
    data->overlay_impacts.clear();
    data->overlay_media.clear();
    data->ready_throw_ids.clear();
    for (const auto& [id, connection] : data->overlays) offer_to_overlay(connection, Json{{"type", "clear"}});
    const std::string manual = r.manual_action_required ? "true" : "false";
    if (delay) {
        log::info(kReactionTarget, "Throwing Sticker VTS recovery state",
                  {{"event_code", "throwing_vts_recovery"}, {"reason", std::string(code)}, {"phase", std::string(phase)},
                   log::num("retry_ms", delay->count()), {"manual_action", manual, false}});
    } else {
        log::info(kReactionTarget, "Throwing Sticker VTS recovery state",
                  {{"event_code", "throwing_vts_recovery"}, {"reason", std::string(code)}, {"phase", std::string(phase)},
                   {"manual_action", manual, false}});
    }
    return delay;
}

void record_success(ThrowingStickerState& state) {
    auto data = state.lock();
    auto& r = data->vts_recovery;
    // Tested before the count is reset below. Repeated successes therefore count as one recovery
    // and leave its time alone.
    if (r.consecutive_failures > 0) {
        if (r.recoveries < UINT64_MAX) ++r.recoveries;
        r.last_recovered_at = time::format_rfc3339_fixed(state.clock().utc(), 3);
    }
    r.consecutive_failures = 0;
    r.retry_delay_ms.reset();
    r.manual_action_required = false;
}

}  // namespace korvanel::throwing_sticker::vts_recovery
