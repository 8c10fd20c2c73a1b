// The runner's avatar-program connections: the VTube Studio session (its
// connect with back-off, the poll between throws, the sticker items and the
// step's hit) and the VMC link of VSeeFace (its stream heard every
// iteration, the push and blend shape sent after each world step).

#include <algorithm>
#include <cmath>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ids.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/impact_effect/art.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/trace.h"
#include "throwing_sticker/vts/vts_connection.h"

namespace korvanel::throwing_sticker::runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Carries the results of each world step to the avatar program. step_vts_flight and note_hit only
// fill queues and counters; no request is sent there. drive_outputs later empties them, either
// into one tick of the VMC link or through drive_vts, which connects, unloads, plays bursts,
// launches, moves and polls in that order. A failure that concerns the session ends in vts_failed,
// which drops session, flights and queues together, while a picture that does not load costs only
// its own throw. The shared state is locked in short scopes that end before a co_await.
constexpr auto kPollEvery = std::chrono::seconds(1);
// Added to now and stored in poll_base_, which is then tested against kPollEvery. The difference
// stays negative for 5 s and must then pass 1 s, so the next query comes a little over 6 s after
// the change.
constexpr auto kPollPauseAfterModelChange = std::chrono::seconds(5);
// Used the same way for a new session: poll_base_ starts 5 s ahead, so a session opened at 10 s is
// first queried just after 16 s.
constexpr auto kStatusTimer = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 64;
constexpr auto kDrainWait = std::chrono::milliseconds(1);

// A NaN passes through both comparisons unchanged, so a caller with unchecked input has to test it
// first, as note_hit does.
double outputs_clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// Size factor by depth: 1 at z = 0, 1.03 at z = 0.1. The limits are reached at z = 0.5 and z =
// -0.5, so a sticker further away or nearer keeps the size 0.85 or 1.15.
double outputs_depth_scale(double z) { return outputs_clamp(1 + 0.3 * z, 0.85, 1.15); }

// The prefix decides how far a failure reaches in launch_vts_items: a code with it ends the whole
// session, one without it fails a single throw.
bool vts_code(std::string_view code) { return code.starts_with("vts_"); }

// Item coordinates of a world point placed relative to the target point.
std::pair<double, double> item_place(double x, double y, double turn, Point target, const vts::VtsSession& s) {
    // The offset is turned by the angle in radians first and scaled to the window after. Target
    // fractions 0 to 1 become -1 to 1, with y flipped because world y grows downwards. With target
    // (0.5, 0.5), no turn, offset (0.1, 0.1) and factors 0.5 and 1, the item lands at (0.1, -0.2).
    const double rx = x * std::cos(turn) - y * std::sin(turn), ry = y * std::cos(turn) + x * std::sin(turn);
    return {2 * target.x - 1 + 2 * rx * s.width_factor, 1 - 2 * target.y - 2 * ry * s.height_factor};
}

// The follow status as the VTube Studio output shows it.
std::string vts_status(const StateData& data, const ThrowingStickerSettings& settings, bool model_loaded,
                       SteadyTime now) {
    // The order is a priority: a missing model hides everything else, then the shared OBS status,
    // then the follow state. A follow state not named below ends as waiting.
    if (!model_loaded) return "vts_no_model";
    if (settings.shared_obs) return shared_output::shared_status(data);
    if (!settings.vts_auto_follow) return "ready";
    const auto follow = adaptation::follow_status(data, now);
    if (follow == "needs_calibration") return "vts_needs_calibration";
    if (follow == "unavailable") return "vts_tracking_unavailable";
    if (follow == "following") return "ready";
    if (follow == "offscreen") return "vts_target_offscreen";
    return "vts_tracking_waiting";
}

}  // namespace

// Forgets every output at once and lets the next connect start without delay. The queues have to
// go with the session because they name items by ids which that session gave out. flights_ is left
// alone here, unlike in vts_failed; step_vts_flight answers false for a flight once vts_ is empty.
void RunnerCore::drop_outputs(SteadyTime now) {
    vts_.reset();
    marker_.reset();
    poll_base_.reset();
    next_connect_at_ = now;
    vts_launches_.clear();
    vts_moves_.clear();
    vts_unloads_.clear();
    vts_bursts_.clear();
    vts_hits_ = 0;
    // The link is told to rest while it still exists; the reset after it closes the link.
    if (vmc_) vmc_->rest(now);
    vmc_.reset();
    vmc_hit_ = false;
    force_ = false;
    reactions_ = {};
    drop_warudo("settings_changed", now);
}

// The angle is in radians, and 0 when following is off or no model is followed. It takes the state
// lock itself, so callers use it outside their own lock scopes.
double RunnerCore::vts_turn(const ThrowingStickerSettings& settings, SteadyTime now) {
    if (!settings.vts_auto_follow) return 0;
    const auto followed = adaptation::follow_current_model(*state_->lock(), now);
    return followed ? followed->turn : 0;
}

// Feeds two lists: hits gets the contact as it came, pushes gets only its direction, scaled by the
// effect's force. A force of 1 gives 2.25, and a force of 3 is cut to 2 and gives 4.5. A disabled
// or non-finite force counts as 0 and adds no push.
void RunnerCore::note_hit(const Flight& flight, const world::AvatarContact& contact, SteadyTime now) {
    const auto& effect = flight.request.impact_effect;
    const double force = effect.enabled && std::isfinite(effect.force) ? outputs_clamp(effect.force, 0, 2) : 0;
    physics::push_reaction_impulse(reactions_.hits, contact, 1.0, now);
    const double n = std::hypot(contact.impulse.x, contact.impulse.y, contact.impulse.z);
    // Below this length the impulse has no usable direction, and dividing by it would give huge or
    // non-finite components.
    if (force > 0 && n > 1e-9) {
        world::AvatarContact unit = contact;
        unit.impulse = {contact.impulse.x / n, contact.impulse.y / n, contact.impulse.z / n};
        physics::push_reaction_impulse(reactions_.pushes, unit, std::min(force, 2.0) * 2.25, now);
    }
    // Stands outside the length test, so a hit with force but almost no impulse still raises the
    // flag that the VMC tick receives.
    if (force > 0) force_ = true;
    if (flight.vts) ++vts_hits_;
    else vmc_hit_ = true;
}

// Advances one flight by a step and says what became of it: true when it has run its course, false
// when the session is gone or the request is stale, nothing while it goes on.
std::optional<bool> RunnerCore::step_vts_flight(Flight& f, const world::AvatarContact* contact,
                                                const ThrowingStickerSettings& settings, SteadyTime now) {
    if (!vts_) return false;
    {
        auto data = state_->lock();
        // A request is stale when its mark no longer equals the current generation, for example
        // mark 3 while the chat stands at 4. For a paid request the kind is checked against the
        // size of trigger_epochs before it is used as an index, and a kind out of range counts as
        // stale.
        const bool stale = (f.request.chat_mark && *f.request.chat_mark != data->chat_generation) ||
                           (f.request.paid_origin && (f.request.paid_origin->kind >= data->trigger_epochs.size() ||
                                                      f.request.paid_origin->generation !=
                                                          data->trigger_epochs[f.request.paid_origin->kind]));
        if (stale) {
            remove_vts_items(f);
            return false;
        }
    }
    const auto& effect = f.request.impact_effect;
    // Only the first contact counts. Later ones of the same flight add no push, no hit count and
    // no second burst.
    if (contact != nullptr && !f.hit_handled) {
        f.hit_handled = true;
        note_hit(f, *contact, now);
        {
            auto data = state_->lock();
            ++(contact->region == world::Region::head ? data->head_hits : data->body_hits);
        }
        if (effect.enabled) {
            // The sticker gives way to its burst, played where it hit; without
            // a burst item the burst's time still passes before the throw
            // counts as done.
            f.body.active = false;
            // The sticker's unload is queued right here, so once burst_started is set,
            // remove_vts_items leaves this id out and it is not queued twice.
            vts_unloads_.push_back(f.id);
            if (f.burst_item) {
                const Point target =
                    settings.software == AvatarSoftware::vtube_studio ? settings.vts_target : settings.obs_target;
                const auto [x, y] = item_place(contact->point_x, contact->point_y, vts_turn(settings, now), target, *vts_);
                // A whole number of degrees below 360, taken from the id's hash: a hash of 76800
                // shifted by 8 gives 300, so the burst stands at 300 degrees.
                const double turned = static_cast<double>((impact_effect::seed_hash(f.id) >> 8) % 360);
                // The size uses the same product as load_burst_item, so the burst keeps the size
                // it was loaded with. A sticker size of 0.2 and an effect size of 1 give 0.6.
                vts_bursts_.push_back({*f.burst_item, x, y, f.snapshot.size * effect.size * 3, turned, effect.duration_ms});
            }
            f.burst_started = now;
        }
    }
    if (f.burst_started) {
        const double played =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *f.burst_started).count()) / 1e9;
        // Compares seconds with the duration in milliseconds: at 450 ms the flight ends once 0.45
        // s have passed. With a duration of 0 the step of the hit computes 0/0, which is not >= 1,
        // so the flight ends on the next step with a later time.
        if (played / (static_cast<double>(effect.duration_ms) / 1000.0) >= 1) {
            remove_vts_items(f);
            return true;
        }
        return std::nullopt;
    }
    const auto& b = f.body;
    // A flight that missed, or that hit with the effect disabled, ends here by age, by falling
    // more than 1.8 below the target or by going more than 3 to either side. There is no limit
    // upwards.
    if (b.age >= b.lifetime || b.position.y > 1.8 || std::abs(b.position.x) > 3) {
        remove_vts_items(f);
        return true;
    }
    const double turn = vts_turn(settings, now);
    const Point target = settings.software == AvatarSoftware::vtube_studio ? settings.vts_target : settings.obs_target;
    const auto [x, y] = item_place(b.position.x, b.position.y, turn, target, *vts_);
    // The turn is changed from radians to degrees before the body's own rotation is added: 0.1 rad
    // adds about 5.73 degrees. The move is only queued; drive_vts hands the whole batch to
    // throw_on_vts.
    vts_moves_.push_back({f.id, x, y, outputs_depth_scale(b.position.z) * f.snapshot.size, turn * 57.29577951308232 + b.rotation});
    return std::nullopt;
}

// Queues whatever the flight still shows. During a burst that is the burst item alone, before it
// the sticker and the burst item waiting for its hit. It touches no shared state, so it may run
// under the state lock.
void RunnerCore::remove_vts_items(const Flight& f) {
    if (!f.burst_started) vts_unloads_.push_back(f.id);
    if (f.burst_item) vts_unloads_.push_back(*f.burst_item);
}

// Ends the session after a failed request. A delay from record_failure sets the next attempt, say
// now + 2 s; without one next_connect_at_ stays as it was. Flights, marker and queues go too,
// because their item ids belong to the lost session. vts_ is empty afterwards, so a caller must
// stop using it and return.
void RunnerCore::vts_failed(std::string_view code, std::string_view phase, SteadyTime now) {
    const auto delay = vts_recovery::record_failure(*state_, code, phase);
    if (delay) next_connect_at_ = now + *delay;
    drop_flights();
    vts_.reset();
    marker_.reset();
    poll_base_.reset();
    vts_launches_.clear();
    vts_moves_.clear();
    vts_unloads_.clear();
    vts_bursts_.clear();
    vts_hits_ = 0;
    reactions_ = {};
}

// Opens the link when it is enabled, reads what has arrived and derives the output state from the
// result. A port that cannot be opened is tried again on every call, and a link that was switched
// off is closed along with its expression list.
void RunnerCore::maintain_vmc(const ThrowingStickerSettings& settings, bool calibrating, SteadyTime now) {
    std::string_view code;
    if (settings.vmc_enabled) {
        if (!vmc_) {
            auto opened = vmc::VmcLink::open(settings.vmc_receive_port, settings.vmc_send_port, now);
            if (opened.ok()) vmc_.emplace(std::move(*opened));
            else code = "vmc_port_busy";
        }
        if (vmc_) {
            // Has to come first: the names and the streaming test below are read from the link
            // after this receive.
            vmc_->receive(now);
            std::vector<std::string> names;
            for (auto& n : vmc_->blend_shape_names()) {
                if (is_expression_name(n)) names.push_back(std::move(n));
            }
            state_->lock()->expressions = std::move(names);
            if (!vmc_->streaming(now)) code = "vmc_waiting";
        }
    } else if (vmc_) {
        vmc_->rest(now);
        vmc_.reset();
        state_->lock()->expressions.clear();
    }
    auto data = state_->lock();
    std::string_view state;
    // The first match wins: calibration hides a link problem, a link problem hides a missing
    // overlay, and ready remains when none of them applies.
    if (calibrating) state = "calibrating";
    else if (!code.empty()) state = code;
    else if (!data->active_overlay) state = output_presence::waiting_reason(*data);
    else state = "ready";
    if (data->state != state) set_output_state(*state_, *data, state);
}

// Runs the output of the chosen software for one iteration. Each driver races against the settings
// generation, so a change of settings cuts a slow connect or request short instead of waiting for
// it.
asio::awaitable<void> RunnerCore::drive_outputs(const ThrowingStickerSettings& settings, bool calibrating,
                                                const async::Watch<std::uint64_t>& generation, std::uint64_t seen,
                                                SteadyTime now) {
    if (settings.software == AvatarSoftware::vsee_face && vmc_) {
        const auto pose = physics::body_reaction_pose(reactions_, now, settings.recovery_seconds, settings.recoil);
        vmc_->tick(vmc_hit_, force_, settings, pose.sideways, pose.lean, !reactions_.empty(), now);
    }
    // Cleared whether or not a link took them, so a hit reaches one tick at most and an old hit
    // cannot show up on a link opened later.
    vmc_hit_ = false;
    force_ = false;
    if (settings.software == AvatarSoftware::warudo) {
        std::uint64_t warudo_seen = seen;
        auto step = drive_warudo(settings, now);
        auto changed = generation.changed(warudo_seen);
        auto first = std::move(step) || std::move(changed);
        co_await std::move(first);
    } else if (warudo_) {
        drop_warudo("settings_changed", now);
    }
    if (settings.software != AvatarSoftware::vtube_studio) {
        // drop_outputs empties vts_, so this clean-up runs once after the switch to another
        // software and not on every iteration.
        if (vts_) drop_outputs(now);
        co_return;
    }
    std::uint64_t watch_seen = seen;
    auto step = drive_vts(settings, calibrating, now);
    auto changed = generation.changed(watch_seen);
    auto first = std::move(step) || std::move(changed);
    co_await std::move(first);
}

// One pass over the session. The first failed step hands over to vts_failed and returns, since the
// steps after it would use a session that no longer exists.
asio::awaitable<void> RunnerCore::drive_vts(const ThrowingStickerSettings& settings, bool calibrating, SteadyTime now) {
    if (!vts_) {
        bool manual = false;
        {
            auto data = state_->lock();
            manual = data->vts_recovery.manual_action_required;
            if (!manual && now >= next_connect_at_) {
                auto& r = data->vts_recovery;
                // Stops at the largest value instead of wrapping round to 0.
                if (r.attempts < UINT64_MAX) ++r.attempts;
                r.retry_delay_ms.reset();
                set_output_state(*state_, *data, "connecting");
            }
        }
        // Leaves while the back-off still runs, or while the recovery waits for the user, in which
        // case no amount of time brings a new attempt by itself.
        if (manual || now < next_connect_at_) co_return;
        auto connected = co_await vts::connect_and_authorize(settings, *state_);
        if (!connected.ok()) {
            // Reads the clock anew because connecting may have taken a while; the back-off then
            // counts from the failure and not from the start of the attempt.
            vts_failed(connected.error().code(), "connect", state_->clock().steady());
            co_return;
        }
        vts_.emplace(std::move(*connected));
        // The start asked for the model already; the first poll of the model
        // and window comes once the status timer has run.
        poll_base_ = state_->clock().steady() + kStatusTimer;
    }
    const auto now_after = state_->clock().steady();
    // Unloads come first, so a sticker that hit is gone before its burst plays. The list is
    // cleared only after the loop, which walks it by reference across awaits.
    for (const auto& id : vts_unloads_) {
        auto unloaded = co_await vts::unload_item(*vts_, id);
        if (!unloaded.ok()) {
            vts_failed(unloaded.error().code(), "reaction", now_after);
            co_return;
        }
    }
    vts_unloads_.clear();
    const auto bursts = std::exchange(vts_bursts_, {});
    for (const auto& burst : bursts) {
        // The burst has waited at the throw's start since launch. It is moved to the hit point
        // first and played second; if the move fails, the play is skipped and the same check below
        // reports the error.
        auto moved = co_await vts::move_item(*vts_, burst.item, burst.x, burst.y, burst.size, burst.rotation, 0);
        if (moved.ok()) moved = co_await vts::control_item_animation(*vts_, burst.item, burst.duration_ms, true);
        if (!moved.ok()) {
            vts_failed(moved.error().code(), "reaction", now_after);
            co_return;
        }
    }
    auto launched = co_await launch_vts_items(now_after);
    if (!launched.ok()) {
        vts_failed(launched.error().code(), "reaction", now_after);
        co_return;
    }
    auto moves = std::move(vts_moves_);
    // A moved-from vector has no guaranteed content, so it is cleared before the next world step
    // adds to it.
    vts_moves_.clear();
    const std::size_t hits = std::exchange(vts_hits_, 0);
    // Called with empty moves and no hits as well, because reactions_ can still be fading after
    // the last sticker is gone.
    auto stepped = co_await throw_on_vts(*vts_, moves, hits, reactions_, settings, now_after);
    if (!stepped.ok()) {
        vts_failed(stepped.error().code(), "reaction", now_after);
        co_return;
    }
    auto polled = co_await poll_vts(settings, calibrating, now_after);
    if (!polled.ok()) vts_failed(polled.error().code(), "poll", now_after);
}

// Turns queued launches into flights, oldest first. Each is taken off the queue before the first
// await, so it is tried once whatever happens. Angle, target and size come from the settings
// snapshot stored with the throw, not from the current settings.
asio::awaitable<Status> RunnerCore::launch_vts_items(SteadyTime now) {
    while (!vts_launches_.empty()) {
        VtsLaunch next = std::move(vts_launches_.front());
        vts_launches_.pop_front();
        const auto& snapshot = next.snapshot;
        const double turn = vts_turn(snapshot, now);
        const Point target = snapshot.vts_target;
        const auto [x, y] = item_place(next.body.position.x, next.body.position.y, turn, target, *vts_);
        std::optional<std::string> burst_item;
        Status loaded_burst = ok_status();
        if (next.prepared.request.impact_effect.enabled) {
            // The burst is loaded ahead of the sticker so that it is ready when the hit comes. If
            // it cannot be loaded, the sticker is not loaded either and the throw takes the
            // burst's error.
            auto burst = co_await load_burst_item(next.prepared.request.impact_effect, x, y, snapshot.size);
            if (burst.ok()) burst_item = std::move(*burst);
            else loaded_burst = burst.error();
        }
        Result<std::string> loaded = Error("vts_item_missing", "vts_item_missing");
        if (loaded_burst.ok()) {
            loaded = co_await vts::load_item(*vts_, *next.prepared.media->media, x, y,
                                             outputs_depth_scale(next.body.position.z) * snapshot.size, false);
        } else {
            loaded = loaded_burst.error();
        }
        // A vts_ code is left out because the caller then drops the session as a whole, and the
        // error goes straight up.
        if (!loaded.ok() && burst_item && !vts_code(loaded.error().code())) {
            // A sticker that does not prepare leaves no burst standing where
            // it would have started.
            KV_CO_TRY_STATUS(co_await vts::unload_item(*vts_, *burst_item));
        }
        if (!loaded.ok()) {
            const std::string code = loaded.error().code();
            {
                auto data = state_->lock();
                preparation::record_stage(data->trace, next.prepared.request, "failed", code, {}, false,
                                          state_->trace_clock());
                record_skip(*state_, *data, code);
            }
            // A picture that does not prepare fails only its throw.
            if (vts_code(code)) co_return loaded.error();
            continue;
        }
        {
            // Recorded before the request is moved into the flight below; after that move
            // next.prepared.request no longer holds it.
            auto data = state_->lock();
            preparation::record_stage(data->trace, next.prepared.request, "launched", "", {}, next.prepared.cache_hit,
                                      state_->trace_clock());
        }
        Flight flight;
        flight.request = std::move(next.prepared.request);
        flight.snapshot = std::move(next.snapshot);
        flight.id = std::move(*loaded);
        flight.launched_at = now;
        flight.body = next.body;
        flight.body.active = true;
        flight.radius_factor = radius_factor(flight.request, false);
        flight.vts = true;
        flight.burst_item = std::move(burst_item);
        flights_.push_back(std::move(flight));
    }
    co_return ok_status();
}

asio::awaitable<Result<std::string>> RunnerCore::load_burst_item(const ImpactEffect& effect, double x, double y,
                                                                  double size) {
    // The burst's variant comes from a fresh id, so throws of one colour do
    // not all burst alike; the picture is drawn on the blocking pool.
    const std::uint32_t variant = impact_effect::seed_hash(new_uuid_v4());
    using Drawn = Result<std::shared_ptr<const std::string>>;
    // The slot is shared by this coroutine and the job on the pool, and starts as an error until
    // the drawing overwrites it.
    auto drawn = std::make_shared<Drawn>(Error("impact_animation_failed", "impact_animation_failed"));
    auto job = [drawn, effect, variant]() -> asio::awaitable<void> {
        *drawn = impact_effect::art::render_burst(effect, variant);
        co_return;
    };
    // Out of reach of the settings race's cancellation: the drawing holds the
    // burst cache's lock and always runs to its end.
    auto detached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto work = asio::co_spawn(blocking_, std::move(job), detached);
    co_await std::move(work);
    if (!drawn->ok()) co_return drawn->error();
    // The three stars go through the slot, the result and the shared picture to its bytes. The
    // result was checked just above, which makes this allowed.
    KV_CO_TRY(auto id, co_await vts::load_item(*vts_, ***drawn, x, y, size * effect.size * 3, true));
    // Stopped at its first frame until the hit plays it.
    auto stopped = co_await vts::control_item_animation(*vts_, id, 450, false);
    // An item that could not be stopped would play at the throw's start. Its id is not returned,
    // so this is the last place that can remove it.
    if (!stopped.ok()) {
        KV_CO_TRY_STATUS(co_await vts::unload_item(*vts_, id));
        co_return stopped.error();
    }
    co_return id;
}

// Loads the calibration picture when there is none and moves it on every call, so it follows the
// frame as it is dragged. Only a changed shape needs a new picture; a new place or size is just a
// move.
asio::awaitable<Status> RunnerCore::place_marker(const ThrowingStickerSettings& settings, SteadyTime now) {
    constexpr auto kRedrawPause = std::chrono::milliseconds(180);
    const double w = settings.portrait_width, h = settings.portrait_height;
    const Point target = settings.software == AvatarSoftware::vtube_studio ? settings.vts_target : settings.obs_target;
    // Width 0.4 and height 0.5 give max(0.4, 0.51) = 0.51. The y below lies under the target by
    // 0.58 of the height: with target.y 0.5 and a height factor of 1 it is -0.29.
    const double size = std::max(w, 1.02 * h);
    const double x = 2 * target.x - 1, y = 1 - 2 * target.y - 0.58 * h * vts_->height_factor;
    const double aspect = w / h;
    // Limits reloads while the shape keeps changing: going from 0.4 by 0.5 to 0.41 by 0.5 changes
    // the aspect from 0.80 to 0.82, but the old picture stays until it is over 180 ms old.
    if (marker_ && std::abs(marker_->aspect - aspect) > 0.0001 && now - marker_->loaded_at > kRedrawPause) {
        KV_CO_TRY_STATUS(co_await vts::unload_item(*vts_, marker_->id));
        marker_.reset();
    }
    if (!marker_) {
        const auto png = vts::calibration_marker_png(w, h);
        KV_CO_TRY(auto id, co_await vts::load_item(*vts_, *png, x, y, size, false));
        marker_ = Marker{std::move(id), aspect, now};
    }
    auto moved = co_await vts::move_item(*vts_, marker_->id, x, y, size, 0, 0);
    co_return moved;
}

asio::awaitable<Status> RunnerCore::poll_vts(const ThrowingStickerSettings& settings, bool calibrating,
                                             SteadyTime now) {
    KV_CO_TRY_STATUS(co_await vts::drain_events(*vts_, kDrainLimit, kDrainWait));
    // The model the session now holds, to the calibration's model check; a
    // change cancels every throw aimed at the old model, removes its items
    // and the marker, and rests the model poll for 5 seconds.
    auto note_model = [&]() -> asio::awaitable<Result<bool>> {
        adaptation::ReportedModel reported{vts_->cache_model_id, vts_->model_name, std::nullopt, {}};
        // An outline is passed on only if it belongs to the model now held; one left from the
        // previous model would give the new one a wrong frame.
        if (vts_->outline && vts_->outline->model_id == vts_->cache_model_id && vts_->outline_at) {
            reported.frame = vts::frame_of(*vts_->outline);
            reported.frame_at = *vts_->outline_at;
        }
        {
            auto data = state_->lock();
            data->model_info_available = true;
            data->tracking_supported = vts_->events_subscribed;
        }
        if (!adaptation::on_model_loaded(*state_, reported)) co_return false;
        {
            auto data = state_->lock();
            for (const auto& f : flights_) {
                preparation::record_stage(data->trace, f.request, "cancelled", "model_changed", {}, false,
                                          state_->trace_clock());
            }
        }
        for (const auto& f : flights_) {
            if (f.vts) remove_vts_items(f);
        }
        flights_.clear();
        // Taken together with the unloads queued before and sent at once, so nothing aimed at the
        // old model waits for the next pass.
        auto unloads = std::exchange(vts_unloads_, {});
        if (marker_) unloads.push_back(std::exchange(marker_, std::nullopt)->id);
        for (const auto& id : unloads) KV_CO_TRY_STATUS(co_await vts::unload_item(*vts_, id));
        // Queued bursts name items that were unloaded just now, so playing them would fail.
        vts_bursts_.clear();
        poll_base_ = now + kPollPauseAfterModelChange;
        co_return true;
    };
    // This check runs on every pass and reads what the session already holds, including news from
    // the events drained above. It sends requests only when the model did change.
    auto first_check = note_model();
    KV_CO_TRY(const bool changed_first, co_await std::move(first_check));
    (void)changed_first;
    bool obs_step = false;
    {
        auto data = state_->lock();
        obs_step = data->calibration_obs_step;
    }
    if (calibrating) {
        // While the streamer places the frame, the marker shows it in VTube
        // Studio; the model is still polled for the window's shape.
        if (!poll_base_ || now - *poll_base_ > kPollEvery) {
            KV_CO_TRY(auto loaded, co_await vts::query_model_and_window(*vts_));
            (void)loaded;
            // Height over width, for example 0.8 / 0.5 = 1.6; 0 stands for a width that is not
            // known yet and avoids the division by zero.
            state_->lock()->vts_aspect = vts_->width_factor > 0 ? vts_->height_factor / vts_->width_factor : 0.0;
            poll_base_ = now;
        }
        {
            auto data = state_->lock();
            if (data->state != "calibrating") set_output_state(*state_, *data, "calibrating");
        }
        // In this step the poll above still runs, but no marker is loaded or moved.
        if (obs_step) co_return ok_status();
        auto placed = co_await place_marker(settings, now);
        co_return placed;
    }
    if (marker_) {
        KV_CO_TRY_STATUS(co_await vts::unload_item(*vts_, marker_->id));
        marker_.reset();
    }
    if (!poll_base_ || now - *poll_base_ > kPollEvery) {
        KV_CO_TRY(auto loaded, co_await vts::query_model_and_window(*vts_));
        expressions_wanted_ = loaded;
        {
            auto data = state_->lock();
            data->vts_aspect = vts_->width_factor > 0 ? vts_->height_factor / vts_->width_factor : 0.0;
        }
        // The query may have brought a model that no event announced, so the check is repeated on
        // the fresh data.
        auto second_check = note_model();
        KV_CO_TRY(const bool changed, co_await std::move(second_check));
        // Asked only while nothing is in flight, so this extra round trip does not hold up the
        // moves of a sticker.
        if (expressions_wanted_ && flights_.empty() && !calibrating) {
            Json ask = Json{{"details", false}};
            KV_CO_TRY(auto states, co_await vts::await_response(*vts_, "ExpressionStateRequest", std::move(ask), 3s));
            std::vector<std::string> files;
            if (const auto list = states.is_object() ? states.find("expressions") : states.end();
                states.is_object() && list != states.end() && list->is_array()) {
                for (const auto& e : *list) {
                    if (!e.is_object()) continue;
                    const auto file = e.find("file");
                    // Entries without a text file name are skipped and the list stops growing at
                    // 128 names. The finished list replaces the old one, so an empty answer clears
                    // it.
                    if (file != e.end() && file->is_string() && files.size() < 128) files.push_back(file->get<std::string>());
                }
            }
            state_->lock()->expressions = std::move(files);
        }
        // A model change found by this poll rests the poll too.
        if (!changed) poll_base_ = now;
        // Reached only after every request of this poll succeeded, so a session that connects and
        // then fails at once is not counted as a success here.
        vts_recovery::record_success(*state_);
    }
    auto data = state_->lock();
    const std::string status = calibrating ? std::string("calibrating")
                                           : vts_status(*data, settings, vts_->model_loaded, now);
    if (data->state != status) set_output_state(*state_, *data, status);
    co_return ok_status();
}

}  // namespace korvanel::throwing_sticker::runner
