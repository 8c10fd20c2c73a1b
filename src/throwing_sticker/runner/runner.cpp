/*
 * Carries queued throw requests to the screen in a loop that runs once per tick or wake-up. A pass
 * takes at most one request into a preparation task, launches at most one finished preparation,
 * moves all flights one physics step and then lets the output step send what has gathered. Loading
 * and decoding run on the blocking executor. Queue, trace and overlay tables live in
 * ThrowingStickerState and are touched under its lock, which is held in short blocks and never
 * across a co_await; preparations, flights and the media cache belong to the loop's own
 * RunnerCore.
 */
#include "throwing_sticker/runner/runner.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ids.h"
#include "throwing_sticker/assets/asset_library.h"
#include "throwing_sticker/calibration.h"
#include "throwing_sticker/contact/outline.h"
#include "throwing_sticker/dispatch.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/media/remote.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/paid/paid_throws.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/warudo/media_job.h"

namespace korvanel::throwing_sticker::runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds with three decimals; a negative span counts as 0.
Json span_ms(std::chrono::nanoseconds d) { return measured_ms(std::max(0.0, seconds(d))); }

// A request is stale once the generation stamped on it differs from the state's present one. A
// kind beyond the epoch table counts as stale instead of reading past its end, and a request with
// neither mark never goes stale.
bool is_stale(const StateData& data, const ThrowRequest& request) {
    if (request.chat_mark && *request.chat_mark != data.chat_generation) return true;
    if (request.paid_origin) {
        const auto& origin = *request.paid_origin;
        if (origin.kind >= data.trigger_epochs.size()) return true;
        if (origin.generation != data.trigger_epochs[origin.kind]) return true;
    }
    return false;
}

// Only the waiting rest of a split throw has not_before set. It queues behind its siblings and
// gets its own limit, but its age still counts from the creation time of the whole throw.
bool expired(const ThrowRequest& request, SteadyTime now) {
    const auto limit = request.not_before ? kSplitPartAge : kQueueAge;
    return now - request.created > limit;
}

void record(ThrowingStickerState& state, StateData& data, const ThrowRequest& request, std::string_view stage,
            std::string_view reason, std::chrono::nanoseconds duration = {}, bool cache_hit = false) {
    preparation::record_stage(data.trace, request, stage, reason, duration, cache_hit, state.trace_clock());
}

// A throw that ends before it flew: its record says why and it counts as a
// skip.
void record_failure(ThrowingStickerState& state, StateData& data, const ThrowRequest& request, std::string_view code) {
    // A paid throw's queued parts go with it.
    if (request.paid_origin) return paid::close_failed_paid_throw(state, data, request, code);
    record(state, data, request, "failed", code);
    record_skip(state, data, code);
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// A depth of 0 gives 1 and 0.4 gives 1.12; a depth of 1 would give 1.3 and is held at 1.15. The
// collision radius and the drawn size both use it, so hits agree with the picture.
double depth_scale(double z) { return clamp(1 + 0.3 * z, 0.85, 1.15); }
// JSON has no form for infinity or NaN, so those go out as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Shared by the blocking job and the task that waits for it, so it lasts as long as either needs
// it.
struct MediaJob {
    Result<PreparedMedia> media = Error("image_decode_failed", "image_decode_failed");
    Json timings;
};

// Everything is passed by value because the coroutine's frame must own it across suspensions. The
// outcome is left in the slot and the loop is woken to fetch it. The elapsed time counts from
// queued_at, so it includes the wait for the executor.
asio::awaitable<void> prepare_task(PreparationResult input, std::optional<PreparedMedia> cached, SteadyTime queued_at,
                                   std::shared_ptr<std::optional<PreparationResult>> slot, async::Notify wake,
                                   asio::any_io_executor blocking, std::shared_ptr<store::Store> store, bool for_warudo) {
    PreparationResult out = std::move(input);
    out.timings["taskWaitMs"] = span_ms(std::chrono::steady_clock::now() - queued_at);
    if (cached) {
        for (const char* key : {"loadMs", "workerWaitMs", "transformMs"}) out.timings[key] = 0;
        out.media = std::move(cached);
        out.cache_hit = true;
    } else {
        // Loading and decoding block; the job keeps running to its end when
        // the limit passes first, but its result is no longer taken.
        auto shared = std::make_shared<MediaJob>();
        // The job writes to this copy. It is taken back only when the job beats the limit, so a
        // timeout leaves just the task wait in the result.
        shared->timings = out.timings;
        auto job = [shared, store, request = out.request, for_warudo]() -> asio::awaitable<void> {
            shared->media = prepare_throw_media(request, store.get(), shared->timings);
            if (for_warudo && shared->media.ok()) {
                // The bridge takes smaller pictures and rounded meshes.
                const auto queued = std::chrono::steady_clock::now();
                auto job = warudo::prepare_media_job(queued, shared->media->media, true, shared->media->mesh);
                shared->timings["workerWaitMs"] = span_ms(job.waited);
                shared->timings["transformMs"] = span_ms(job.worked);
                if (job.media.ok()) shared->media->media = std::move(job.media->media);
                else shared->media = job.media.error();
            }
            co_return;
        };
        // The job is kept out of the race's cancellation: one that reached it
        // would run on another pool thread beside it and fail the job's own
        // hand-back where nothing catches it, ending the program. The race
        // waits for the job either way.
        auto detached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        auto work = asio::co_spawn(blocking, std::move(job), detached);
        asio::steady_timer limit(co_await asio::this_coro::executor, kPreparationLimit);
        auto expiry = limit.async_wait(asio::use_awaitable);
        auto first = std::move(work) || std::move(expiry);
        const auto which = co_await std::move(first);
        // Index 0 means the job finished first. Otherwise the limit passed first, and the picture
        // is not used even if it has been decoded since.
        if (which.index() == 0) {
            out.timings = shared->timings;
            if (shared->media.ok()) out.media = std::move(*shared->media);
            else out.error = shared->media.error();
        } else {
            out.error = Error("image_timeout", "image_timeout");
        }
    }
    out.elapsed = std::chrono::steady_clock::now() - queued_at;
    *slot = std::move(out);
    // The slot has to be filled before the wake. A task that was aborted leaves it empty, and
    // complete reads that as cancelled.
    wake.notify();
    co_return;
}

}  // namespace

// Gives keys such as "native:asset:ball" or "overlay:image:builtin-sample"; an asset wins over an
// image address. The colour is not part of the key because it travels with the launch and does not
// change the prepared media.
std::string cache_key(bool native, const ThrowRequest& request) {
    std::string key = native ? "native:" : "overlay:";
    if (request.asset) return key + "asset:" + *request.asset;
    if (request.image_url) return key + "image:" + *request.image_url;
    return key + "image:builtin-sample";
}

// Blocks on the store or the network, so it belongs on the blocking executor. A named asset is
// tried as a built-in preset, then as "spark", then as a stored asset; without one the image
// address is fetched, and with neither the placeholder picture is used. loadMs is set before each
// error from a load is returned, so a failed load still shows how long it took.
Result<PreparedMedia> prepare_throw_media(const ThrowRequest& request, store::Store* store, Json& timings) {
    const auto started = std::chrono::steady_clock::now();
    PreparedMedia out;
    if (request.asset) {
        const auto& presets = contact::builtin_profiles();
        const auto preset = presets.find(*request.asset);
        if (preset != presets.end()) {
            // No mesh data is carried for a preset, only a small JSON object that names it.
            out.media = std::make_shared<const std::string>(write_sorted(Json{{"preset", *request.asset}}));
            out.profile = preset->second;
            out.mesh = true;
        } else if (*request.asset == "spark") {
            out.media = media::placeholder_png();
            out.profile = contact::default_flat_profile();
        } else {
            if (store == nullptr) return Error("image_decode_failed", "image_decode_failed");
            auto stored = assets::get_asset(*store, *request.asset);
            timings["loadMs"] = span_ms(std::chrono::steady_clock::now() - started);
            if (!stored.ok()) return stored.error();
            // Whatever is not recognised as an image is taken for a mesh.
            out.mesh = !assets::is_image_blob(**stored);
            if (out.mesh) {
                out.media = std::move(*stored);
            } else {
                // Stored pictures were normalised at upload; decoding again
                // keeps a row changed behind the program's back from the page.
                KV_TRY(out.media, media::decode_image(**stored));
            }
            out.profile = contact::default_flat_profile();
        }
    } else if (request.image_url) {
        auto fetched = media::fetch_remote_image(*request.image_url);
        timings["loadMs"] = span_ms(std::chrono::steady_clock::now() - started);
        if (!fetched.ok()) return fetched.error();
        out.media = std::move(*fetched);
        out.profile = contact::default_flat_profile();
    } else {
        out.media = media::placeholder_png();
        out.profile = contact::default_flat_profile();
    }
    timings["loadMs"] = span_ms(std::chrono::steady_clock::now() - started);
    // These stay 0 for the overlay; the Warudo step in prepare_task overwrites them.
    timings["workerWaitMs"] = 0;
    timings["transformMs"] = 0;
    return out;
}

// The factor times the size is the collision radius: at size 0.13 a picture gets 0.065, and a mesh
// without a factor of its own about 0.113.
double radius_factor(const ThrowRequest& request, bool mesh) {
    if (!mesh) return 0.5;
    if (request.asset == "ball") return 0.501;
    if (request.asset == "pipe") return 0.65;
    if (request.asset == "bomb") return 0.55;
    return 0.8670254037844386;
}

// The same settings, side and seed give the same body. The order of the draws is part of that: a
// draw added or moved changes every value after it.
world::ThrowBody draw_body(const ThrowingStickerSettings& s, bool mesh, bool from_left, std::uint32_t seed) {
    // A 64-bit linear congruential generator that relies on unsigned wrap-around. Only the upper
    // 32 bits are used, as the low bits of such a generator repeat quickly. The division gives 0
    // to 1, both ends included.
    std::uint64_t state = std::uint64_t(seed) + 1;
    auto draw = [&] {
        state = state * 6364136223846793005ULL + 1;
        return static_cast<double>(state >> 32) / 4294967295.0;
    };
    world::ThrowBody b;
    const double u0 = seed / 4294967295.0;
    const double t = (mesh || s.shared_obs) ? s.obs_target.y
                     : s.software == AvatarSoftware::vtube_studio ? s.vts_target.y
                                                                  : s.obs_target.y;
    // The start height lies within 0.32 of the target but stays between 0.04 and 0.96. A target at
    // 0.9 gives 0.58 to 0.96.
    const double lo = clamp(t - 0.32, 0.04, 0.96), hi = clamp(t + 0.32, 0.04, 0.96);
    b.start = lo + (hi - lo) * u0;
    const double d1 = draw(), d2 = draw();
    // Four throws in five aim within 0.145 portrait heights of the middle; the others aim between
    // 0.28 and 0.56 heights to the positive side.
    const double ty = d1 < 0.8 ? (d2 - 0.5) * s.portrait_height * 0.29 : (0.28 + 0.28 * d2) * s.portrait_height;
    const double d3 = draw(), d4 = draw(), d5 = draw();
    const double tx = (d3 - 0.5) * s.portrait_width * 0.46;
    const double tz = (d4 - 0.5) * 0.06;
    // A throw from the left starts at an x between -1.25 and -1.55, one from the right at the same
    // distance on the positive side.
    const double x0 = (from_left ? -1 : 1) * (1.25 + 0.3 * d5);
    const double y0 = (draw() - 0.5) * 0.95;
    const double z0 = (draw() - 0.5) * 0.15;
    // A duration of 1000 ms gives a flight of 0.53 to 0.65 seconds up to the aimed point.
    const double flight = static_cast<double>(s.duration_ms) / 1000 * (0.53 + 0.12 * draw());
    b.size = s.size;
    b.position = {x0, y0, z0};
    // The extra upward speed of 1.4 times the flight time is what a pull of 2.8 per second squared
    // along positive y uses up by the end of the flight, so under such a pull the arc meets the
    // aimed point.
    b.velocity = {(tx - x0) / flight, (ty - y0) / flight - 1.4 * flight, (tz - z0) / flight};
    b.rotation = 360 * draw();
    b.spin = (draw() - 0.5) * 700;
    // A first value only; world_tick sets the radius again before each step.
    b.radius = s.size * (mesh ? 0.8670254037844386 : 0.5);
    // The mass grows with the square of the size: 0.13 weighs 1, 0.065 weighs 0.25 and 0.26 weighs
    // 4, which are also the limits.
    b.mass = clamp((s.size / 0.13) * (s.size / 0.13), 0.25, 4);
    b.lifetime = flight + 1.45;
    return b;
}

RunnerCore::RunnerCore(asio::any_io_executor executor, asio::any_io_executor blocking, ThrowingStickerState& state)
    : executor_(std::move(executor)), blocking_(std::move(blocking)), state_(&state) {
    seed_source = [] {
        // The last four bytes of a fresh version-4 UUID.
        const std::string id = new_uuid_v4();
        return static_cast<std::uint32_t>(std::stoul(id.substr(id.size() - 8), nullptr, 16));
    };
}

RunnerCore::~RunnerCore() { abort_all(); }

// Writes no record and does not touch state_, because run calls it when the state may already be
// gone. While the state is held, cancel_preparations is the one that leaves a record.
void RunnerCore::abort_all() {
    for (auto& p : preparing_) p.task.abort();
    preparing_.clear();
}

void RunnerCore::cancel_preparations(std::string_view reason) {
    if (preparing_.empty()) return;
    auto data = state_->lock();
    for (auto& p : preparing_) {
        record(*state_, *data, p.request, "cancelled", reason);
        p.task.abort();
    }
    preparing_.clear();
}

// Leaves no record and tells the overlay pages nothing; a caller that needs the pages emptied
// sends that itself, as handle_throws does.
void RunnerCore::drop_flights() {
    // Items still in VTube Studio leave with the next output step (or with
    // the session, which takes its items along).
    for (const auto& f : flights_) {
        if (f.vts) remove_vts_items(f);
    }
    flights_.clear();
    vts_launches_.clear();
}

// Flights go before the outputs, so that removals of their items are asked for while the output is
// still there. Setting the step time keeps the pause out of the next time step.
void RunnerCore::teardown(SteadyTime now) {
    cancel_preparations("settings_changed");
    drop_flights();
    drop_outputs(now);
    last_step_at_ = now;
}

bool RunnerCore::output_ready() { return state_->lock()->ready; }

void RunnerCore::maintain_output(const ThrowingStickerSettings& settings, bool calibrating) {
    switch (settings.software) {
        case AvatarSoftware::vsee_face:
            maintain_vmc(settings, calibrating, state_->clock().steady());
            return;
        case AvatarSoftware::vtube_studio:
            // The session's own step after the world step sets its states.
            return;
        case AvatarSoftware::warudo:
            // The bridge connection's own step after the world step sets its states.
            return;
    }
}

// Since take and complete handle one item each per pass, this tells the loop whether to go round
// again at once instead of sleeping until the next tick.
bool RunnerCore::more_ready(SteadyTime now) {
    for (const auto& p : preparing_) {
        if (p.task.is_finished()) return true;
    }
    auto data = state_->lock();
    if (!data->ready) return false;
    std::set<std::string, std::less<>> ids;
    for (const auto& p : preparing_) ids.insert(p.id);
    return queue_contains(*data, ids, now).has_value();
}

void RunnerCore::handle_throws(SteadyTime now) {
    if (!output_ready()) {
        // The clear message goes out only when something was flying, so an output that stays down
        // does not send it on every tick. The three overlay tables are emptied because the flights
        // their entries belonged to are gone.
        if (!flights_.empty()) {
            drop_flights();
            auto data = state_->lock();
            data->overlay_media.clear();
            data->pending_overlay_throws.clear();
            data->overlay_impacts.clear();
            for (const auto& [id, connection] : data->overlays) offer_to_overlay(connection, Json{{"type", "clear"}});
        }
        cancel_preparations("output_unavailable");
        return;
    }
    take(now);
    complete(now);
}

void RunnerCore::take(SteadyTime now) {
    const bool full = preparing_.size() >= kMaxPreparing;
    // complete frees the finished one's place later in this same pass. Taking a request now would
    // cancel the oldest preparation for nothing.
    if (full && std::any_of(preparing_.begin(), preparing_.end(), [](const Preparing& p) { return p.task.is_finished(); })) {
        return;
    }
    std::optional<ThrowRequest> taken;
    bool native = false;
    {
        auto data = state_->lock();
        native = data->settings.software == AvatarSoftware::warudo;
        std::set<std::string, std::less<>> ids;
        for (const auto& p : preparing_) ids.insert(p.id);
        for (;;) {
            // Despite its name queue_contains yields a position. It is asked anew on each round
            // because the erase below shifts the entries.
            const auto position = queue_contains(*data, ids, now);
            if (!position) break;
            // With all places taken, the rest of a split throw waits in the queue; only a throw's
            // first part may push out the oldest preparation.
            if (full && data->queue[*position].not_before) break;
            ThrowRequest candidate = std::move(data->queue[*position]);
            data->queue.erase(data->queue.begin() + static_cast<std::ptrdiff_t>(*position));
            if (expired(candidate, now) || is_stale(*data, candidate)) {
                record(*state_, *data, candidate, "failed", "arrival_expired");
                // The whole remaining count is lost, not one sticker: with 5 left, 4 are added
                // here and record_skip stands for the fifth.
                data->skipped += candidate.count > 0 ? candidate.count - 1u : 0u;
                record_skip(*state_, *data, "expired");
                continue;
            }
            if (candidate.image_list && !candidate.image_list->empty()) {
                const auto& images = *candidate.image_list;
                // The count still to go selects the picture. With three pictures, counts 3, 2 and
                // 1 give index 0, 1 and 2. A count above the number of pictures repeats the first
                // one, since the min keeps the subtraction from wrapping.
                const std::size_t index = images.size() - std::min<std::size_t>(candidate.count, images.size());
                candidate.image_url = images[index];
            }
            if (candidate.count >= 2) {
                // The rest keeps the id, creation time and origin, so ageing, staleness and the
                // closing of a failed throw treat all parts as one. A count of 3 sends one on now
                // and puts 2 at the back of the queue for later.
                ThrowRequest rest = candidate;
                rest.count = static_cast<std::uint16_t>(candidate.count - 1);
                rest.not_before = now + kPartGap;
                data->queue.push_back(std::move(rest));
                candidate.count = 1;
            }
            taken = std::move(candidate);
            break;
        }
    }
    if (!taken) return;

    const std::string key = cache_key(native, *taken);
    std::optional<PreparedMedia> cached;
    for (const auto& entry : cache_) {
        if (entry.key == key) {
            cached = entry.media;
            break;
        }
    }
    // New entries go to the back, so the front is the oldest. It is moved out before the pop
    // because its request is still needed for the record.
    if (preparing_.size() >= kMaxPreparing) {
        auto oldest = std::move(preparing_.front());
        preparing_.pop_front();
        oldest.task.abort();
        auto data = state_->lock();
        record(*state_, *data, oldest.request, "cancelled", "capacity");
        ++data->trimmed;
    }
    // A throw created at 0 ms, allowed from 200 ms and taken at 230 ms shows a burst offset of 200
    // and a scheduler wait of 30.
    const SteadyTime started = taken->not_before.value_or(taken->created);
    PreparationResult input;
    input.request = *taken;
    // This is the moment of taking, not of flying; complete measures the preparation limit from
    // it.
    input.launch_time = now;
    input.timings["schedulerWaitMs"] = span_ms(now - started);
    input.timings["burstOffsetMs"] = span_ms(started - taken->created);
    {
        auto data = state_->lock();
        record(*state_, *data, *taken, "preparing", "", {}, cached.has_value());
    }
    // Both the task and the Preparing entry own the slot, so an aborted task can still write to it
    // after the entry is gone.
    auto slot = std::make_shared<std::optional<PreparationResult>>();
    auto body = prepare_task(std::move(input), std::move(cached), now, slot, state_->ready_wakeup(), blocking_,
                             state_->store_handle(), native);
    auto task = async::spawn(executor_, std::move(body));
    preparing_.push_back(Preparing{*taken, taken->id, std::move(task), std::move(slot)});
}

void RunnerCore::complete(SteadyTime now) {
    // Takes the first finished entry in the order of taking, which need not be the first to have
    // finished.
    auto it = std::find_if(preparing_.begin(), preparing_.end(), [](const Preparing& p) { return p.task.is_finished(); });
    if (it == preparing_.end()) return;
    auto slot = std::move(it->result);
    preparing_.erase(it);
    if (!slot || !*slot) return;  // cancelled
    PreparationResult result = std::move(**slot);
    // The time a finished result lay waiting for the loop: taken 150 ms ago with 120 ms of
    // preparation gives 30.
    result.timings["readyWaitMs"] = span_ms((now - result.launch_time) - result.elapsed);
    {
        auto data = state_->lock();
        if (auto* record_json = preparation::find_preparation(data->trace, result.request)) {
            (*record_json)["preparationMs"] = result.timings;
        }
        // Checked again because the trigger may have been switched off or reset during the
        // preparation. This ends as cancelled and counts no skip.
        if (is_stale(*data, result.request)) {
            record(*state_, *data, result.request, "cancelled", "input_disabled");
            return;
        }
        if (!result.media) {
            record_failure(*state_, *data, result.request, result.error ? result.error->code() : "image_or_output_failed");
            return;
        }
        // The output may have gone, the preparation may have run over its limit, or a split part
        // may have grown too old meanwhile. For a paid throw the failure also closes its queued
        // parts.
        const bool late = !data->ready || now - result.launch_time > kPreparationLimit ||
                          (result.request.not_before && now - result.request.created > kSplitPartAge);
        if (late) {
            record_failure(*state_, *data, result.request, "expired");
            return;
        }
        record(*state_, *data, result.request, "prepared", "", result.elapsed, result.cache_hit);
    }
    // Kept under the key it is looked up by: media made for the bridge is not
    // the overlay's.
    const bool native = state_->lock()->settings.software == AvatarSoftware::warudo;
    const std::string key = cache_key(native, result.request);
    const bool known = std::any_of(cache_.begin(), cache_.end(), [&](const CacheEntry& e) { return e.key == key; });
    if (!known) {
        auto total = [&] {
            std::size_t sum = 0;
            for (const auto& e : cache_) sum += e.media.media ? e.media.media->size() : 0;
            return sum;
        };
        // Entries leave in the order they came; a cache hit does not move one back. Media larger
        // than the whole byte limit empties the cache and is then kept alone.
        const std::size_t incoming = result.media->media ? result.media->media->size() : 0;
        while (!cache_.empty() && (cache_.size() >= kCacheEntries || total() + incoming > kCacheBytes)) cache_.pop_front();
        // Copied because launch takes the result itself; the copy shares the media bytes through
        // their pointer.
        cache_.push_back({key, *result.media});
    }
    launch(std::move(result), now);
}

// A chat flood must not grow the world without bound: the flight that has
// already hit or left the play area goes first, else the oldest.
void RunnerCore::make_room_in_world() {
    if (flights_.size() < kMaxFlights) return;
    auto over = [](const Flight& f) {
        const auto& b = f.body;
        return b.hit_avatar || b.age >= b.lifetime || b.position.y > 1.8 || std::abs(b.position.x) > 3;
    };
    auto it = std::find_if(flights_.begin(), flights_.end(), over);
    if (it == flights_.end()) it = flights_.begin();
    Flight removed = std::move(*it);
    flights_.erase(it);
    if (removed.vts) remove_vts_items(removed);
    auto data = state_->lock();
    // Only overlay throws are known to the pages, so a flight in VTube Studio needs no cancel
    // message.
    if (!removed.vts) {
        for (const auto& [id, connection] : data->overlays) {
            offer_to_overlay(connection, Json{{"type", "cancel"}, {"id", removed.id}});
        }
    }
    data->overlay_media.erase(removed.id);
    data->pending_overlay_throws.erase(removed.id);
    data->ready_throw_ids.erase(removed.id);
    ++data->trimmed;
}

// Sends the prepared throw one of three ways. Warudo and VTube Studio launches are only collected
// here for the later output step, while an overlay throw is dispatched at once and becomes a
// flight.
void RunnerCore::launch(PreparationResult prepared, SteadyTime now) {
    make_room_in_world();
    // The settings are frozen for this throw, so a later change does not resize it in mid-air. The
    // lock lasts only for this statement, which leaves it free for the dispatch below.
    ThrowingStickerSettings snapshot = calibration::effective_settings(*state_->lock(), now);
    const bool mesh = prepared.media->mesh;
    // Without a fixed side the throws alternate, starting from the left. The counter also moves on
    // for throws with a fixed side.
    const bool from_left = snapshot.direction == ThrowDirection::left    ? true
                           : snapshot.direction == ThrowDirection::right ? false
                                                                          : launch_counter_ % 2 == 0;
    auto body = draw_body(snapshot, mesh, from_left, seed_source());
    body.profile = prepared.media->profile;
    ++launch_counter_;
    if (snapshot.software == AvatarSoftware::warudo) {
        // The bridge flies the prop itself; the output step sends it.
        warudo_launches_.push_back(WarudoLaunch{std::move(prepared), std::move(snapshot), from_left});
        return;
    }
    if (snapshot.software == AvatarSoftware::vtube_studio && !snapshot.shared_obs && !mesh) {
        // The sticker becomes an item in VTube Studio, loaded after the step.
        vts_launches_.push_back(VtsLaunch{std::move(prepared), std::move(snapshot), body});
        return;
    }
    auto dispatched = dispatch_to_overlay(*state_, prepared.media->media, snapshot, from_left, body.start, mesh,
                                          mesh ? prepared.request.color : std::string());
    auto data = state_->lock();
    if (!dispatched.ok()) {
        record_failure(*state_, *data, prepared.request, dispatched.error().message());
        return;
    }
    record(*state_, *data, prepared.request, "launched", "", {}, prepared.cache_hit);
    Flight flight;
    flight.request = std::move(prepared.request);
    flight.snapshot = std::move(snapshot);
    // The flight goes by the id of its dispatch, not of its request, because the parts of one
    // split throw share the request's id. The overlay tables are keyed by this one, the trace by
    // the request.
    flight.id = std::move(dispatched->throw_id);
    flight.completion = std::move(dispatched->completion);
    flight.launched_at = now;
    flight.body = body;
    flight.radius_factor = radius_factor(flight.request, mesh);
    flight.mesh = mesh;
    flights_.push_back(std::move(flight));
}

// Removes the flight, so later ones move down one place. A loop over flights_ must stay on the
// same index after calling this.
void RunnerCore::end_flight(std::size_t index, bool completed) {
    Flight flight = std::move(flights_[index]);
    flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(index));
    auto data = state_->lock();
    data->overlay_media.erase(flight.id);
    data->pending_overlay_throws.erase(flight.id);
    data->ready_throw_ids.erase(flight.id);
    const auto took = state_->clock().steady() - flight.launched_at;
    if (completed) {
        record(*state_, *data, flight.request, "completed", "", took);
        ++data->thrown;
        data->last_reason.clear();
        return;
    }
    // Only these two overlay reasons are passed on; any other text left in last_reason is not
    // taken as the cause of this failure.
    const std::string reason = data->last_reason == "obs_tracking_unavailable" || data->last_reason == "obs_3d_unavailable"
                                   ? data->last_reason
                                   : std::string("image_or_output_failed");
    record(*state_, *data, flight.request, "failed", reason, took);
    record_skip(*state_, *data, reason);
}

// Reads what the pages reported, steps the world, settles each flight's outcome and finally sends
// one motion frame and the impact sounds.
void RunnerCore::world_tick(SteadyTime now) {
    ThrowingStickerSettings settings;
    {
        auto data = state_->lock();
        for (auto& f : flights_) {
            // A flight gets its body switched on when the page reports it ready, and only from
            // then on can it appear in the motion frame.
            if (data->ready_throw_ids.erase(f.id) > 0) {
                f.overlay_ready = true;
                f.body.active = true;
            }
            const auto& reported = data->overlay_impacts;
            if (std::find(reported.begin(), reported.end(), f.id) != reported.end()) {
                preparation::record_overlay_impact(data->trace, f.request);
            }
        }
        // Cleared under the same lock as the reading, so a report that arrives in between cannot
        // be lost.
        data->overlay_impacts.clear();
        settings = calibration::effective_settings(*data, now);
    }
    // The first step has no earlier time to measure from and moves nothing forward.
    const double dt = last_step_at_ ? seconds(now - *last_step_at_) : 0.0;
    last_step_at_ = now;
    std::vector<world::ThrowBody*> bodies;
    std::uint64_t hits_before = 0;
    for (auto& f : flights_) {
        // The depth changes during the flight, so the radius is worked out anew before each step.
        f.body.radius = f.snapshot.size * f.radius_factor * depth_scale(f.body.position.z);
        hits_before += f.body.hits;
        bodies.push_back(&f.body);
    }
    const world::AvatarFrame frame{settings.portrait_width, settings.portrait_height};
    const auto stepped = world::step(bodies, dt, frame);
    std::map<std::string, world::AvatarContact, std::less<>> contacts;
    // A contact names its body by position in flights_, as the bodies were listed in that order.
    // It is turned into an id here, before ended flights shift the positions.
    for (const auto& c : stepped.contacts) contacts[flights_[c.body].id] = c.contact;
    std::uint64_t hits_after = 0;
    for (const auto& f : flights_) hits_after += f.body.hits;
    // Halved so that two throws each gaining a hit count as one collision: a rise from 3 to 7 hits
    // adds 2.
    if (hits_after > hits_before) state_->lock()->collisions += (hits_after - hits_before) / 2;

    struct Impact {
        std::string id;
        bool explosion = false;
        double volume = 0;
    };
    std::vector<Impact> impacts;
    Json motion = Json::array();
    // The index moves on only for a flight that stays; end_flight puts the next one in the same
    // place.
    for (std::size_t i = 0; i < flights_.size();) {
        Flight& f = flights_[i];
        if (f.vts) {
            const auto contact = contacts.find(f.id);
            const auto ended = step_vts_flight(f, contact == contacts.end() ? nullptr : &contact->second, settings, now);
            if (ended) {
                end_flight(i, *ended);
                continue;
            }
            ++i;
            continue;
        }
        std::optional<bool> outcome;
        {
            auto data = state_->lock();
            // A throw whose trigger was reset is taken off every page and ends as failed without
            // waiting for a verdict.
            if (is_stale(*data, f.request)) {
                for (const auto& [id, connection] : data->overlays) {
                    offer_to_overlay(connection, Json{{"type", "cancel"}, {"id", f.id}});
                }
                outcome = false;
            }
        }
        if (!outcome) {
            // The verdict is tried first because a closed channel may still hold one. Closed and
            // empty means that no verdict will come.
            if (auto verdict = f.completion.try_receive()) outcome = *verdict;
            else if (f.completion.channel()->is_closed()) outcome = false;
            // Each throw has its own duration from launch plus a grace period, so a page that
            // never answers cannot hold a flight forever.
            const auto limit = std::chrono::milliseconds(f.snapshot.duration_ms) + kOverlayGrace;
            if (now - f.launched_at > limit) outcome = false;
        }
        if (outcome) {
            end_flight(i, *outcome);
            continue;
        }
        const auto contact = contacts.find(f.id);
        if (contact != contacts.end() && !f.hit_handled) {
            // A contact can be reported over several steps; this flag makes it count, sound and
            // burst only once.
            f.hit_handled = true;
            note_hit(f, contact->second, now);
            const auto& effect = f.request.impact_effect;
            // Any asset whose impact effect is on bursts, and a burst sounds
            // as the blast at the effect's own volume.
            impacts.push_back({f.id, effect.enabled, effect.volume});
            {
                auto data = state_->lock();
                ++(contact->second.region == world::Region::head ? data->head_hits : data->body_hits);
            }
            if (effect.enabled) {
                // The burst takes the sticker's place. The inactive body leaves the motion frame,
                // and the finished flag below keeps a second ending from being sent. The flight
                // itself stays listed until the page's verdict or the time limit ends it.
                f.body.active = false;
                const WorldPosition place{contact->second.point_x, contact->second.point_y, 0};
                const double k = depth_scale(f.body.position.z);
                auto sent = impact_effect::send_overlay_burst(*state_, f.id, place, f.snapshot.obs_target,
                                                              f.snapshot.size * effect.size * k, effect);
                if (!sent.ok()) {
                    auto data = state_->lock();
                    record_skip(*state_, *data, sent.error().message());
                    end_flight(i, false);
                    continue;
                }
                f.finished = true;
            }
        }
        const auto& b = f.body;
        const bool left_play = b.age >= b.lifetime || b.position.y > 1.8 || std::abs(b.position.x) > 3;
        // The end is sent once; the flight then waits for its outcome like any other.
        if (left_play && !f.finished) {
            finish_overlay_throw(*state_, f.id);
            f.finished = true;
        }
        if (b.active && !f.finished) {
            const double s = depth_scale(b.position.z);
            // With a shared OBS source the target follows the current settings, so moving it moves
            // throws in flight. Otherwise each throw keeps the target it was launched with.
            const Point target = settings.shared_obs ? settings.obs_target : f.snapshot.obs_target;
            // Fades in over the first 55 ms and out over the last 200 ms. At an age of 11 ms the
            // opacity is 0.2, and 100 ms before the end it is 0.5.
            const double a = b.age / 0.055, fade = (b.lifetime - b.age) / 0.2;
            // With NaN the result of std::min depends on the argument order, so the usable one of
            // the two is picked by hand. If both are NaN, null goes out.
            const double m = std::isnan(a) ? fade : std::isnan(fade) ? a : std::min(a, fade);
            motion.push_back(Json{{"basis", Json::array({number_or_null(s), 0, 0, number_or_null(s)})},
                                  {"contact", b.touches},
                                  {"id", f.id},
                                  {"opacity", number_or_null(clamp(m, 0, 1))},
                                  {"position", Json{{"x", number_or_null(b.position.x)},
                                                    {"y", number_or_null(b.position.y)},
                                                    {"z", number_or_null(b.position.z)}}},
                                  {"rotation", number_or_null(b.rotation)},
                                  {"target", Json{{"x", target.x}, {"y", target.y}}}});
        }
        ++i;
    }

    auto data = state_->lock();
    // Points into the overlay table and is valid only while this lock is held. It stays null when
    // the active page has disconnected, and then neither motion nor sound is sent.
    const OverlayConnection* page = nullptr;
    if (data->active_overlay) {
        const auto it = data->overlays.find(*data->active_overlay);
        if (it != data->overlays.end()) page = &it->second;
    }
    if (!motion.empty() && page && page->queue) {
        // Nine places stay free so that a busy page loses frames, not throws.
        const auto& channel = page->queue.channel();
        // The inner min keeps the unsigned subtraction from wrapping. With a capacity of 64, a
        // queue of 55 leaves 9 and the frame goes out; at 56 it is dropped.
        if (channel->capacity() - std::min(channel->capacity(), channel->size()) >= 9) {
            offer_to_overlay(*page, Json{{"type", "motion"}, {"items", std::move(motion)}});
        }
    }
    const auto& sound = data->settings.impact_sound;
    // Uses the settings in force now, not the throw's own, and stays silent during calibration.
    const bool sounds = data->settings.enabled && sound.enabled && !data->calibration_deadline && page;
    for (const auto& impact : impacts) {
        if (!sounds) break;
        offer_to_overlay(*page, Json{{"type", "hitSound"},
                                     {"id", impact.id},
                                     {"preset", impact.explosion ? std::string("explosion") : std::string(to_text(sound.preset))},
                                     {"volume", impact.explosion ? impact.volume : sound.volume}});
    }
}

// Holds only a weak pointer between passes, so a sleeping runner does not keep the state alive;
// the loop ends when the state is gone or says it is stopping.
asio::awaitable<void> run(std::weak_ptr<ThrowingStickerState> weak, asio::any_io_executor blocking) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<RunnerCore> core;
    std::uint64_t last_generation = 0;
    std::uint64_t seen = 0;
    // Kept outside the loop so that the wait at its end can use them after the state has been let
    // go.
    std::optional<async::Watch<std::uint64_t>> generation;
    std::optional<async::Notify> wake;
    asio::steady_timer timer(executor);
    for (;;) {
        auto state = weak.lock();
        if (!state) break;
        if (!core) {
            core.emplace(executor, blocking, *state);
            generation = state->output_generation_signal();
            wake = state->ready_wakeup();
            seen = generation->version();
        }
        // One time serves the whole pass, so ages, limits and the time step agree with each other.
        const auto now = state->clock().steady();
        ThrowingStickerSettings settings;
        std::uint64_t current = 0;
        bool stopping = false;
        bool calibrating = false;
        {
            auto data = state->lock();
            // An overdue calibration is closed here. The generation is read further down under the
            // same lock, so a change published here is acted on in this pass.
            if (data->calibration_deadline && now >= *data->calibration_deadline) {
                data->calibration_deadline.reset();
                reconnect_outputs(*state, *data);
                state->publish_output_generation(*data);
                broadcast_overlay_config(*state, *data);
            }
            settings = calibration::effective_settings(*data, now);
            current = data->output_generation;
            stopping = data->stopping;
            calibrating = data->calibration_deadline.has_value();
        }
        // Whatever was prepared or flying for the previous output is dropped before anything is
        // done for the new one. Taking the signal's version again keeps the wait below from firing
        // for a change already handled.
        if (current != last_generation || stopping) {
            core->teardown(now);
            last_generation = current;
            seen = generation->version();
        }
        // Leaves only after the teardown, so running preparations are recorded as cancelled.
        if (stopping) break;
        if (!settings.enabled) {
            {
                auto data = state->lock();
                if (data->state != "off") set_output_state(*state, *data, "off");
            }
            core->empty_media_cache();
            core->drop_outputs(now);
        } else {
            core->maintain_output(settings, calibrating);
        }
        core->handle_throws(now);
        core->world_tick(now);
        // Comes after the world step because it sends the launches that handle_throws has just
        // collected.
        if (settings.enabled) co_await core->drive_outputs(settings, calibrating, *generation, seen, now);
        state->lock()->queue_active = core->active();

        // Asked before the state is released: the core keeps a plain pointer to it and may use it
        // only while this pass holds it.
        const bool hurry = core->more_ready(now);
        state.reset();
        if (hurry) {
            // Posting instead of looping directly gives other work on the executor a turn,
            // including the preparation tasks this loop waits for.
            auto again = asio::post(executor, asio::use_awaitable);
            co_await std::move(again);
            continue;
        }
        // Sleeps until the output changes, someone wakes the runner or the tick runs out,
        // whichever is first; the other two waits are cancelled.
        timer.expires_after(kTick);
        auto changed = generation->changed(seen);
        auto woken = wake->wait();
        auto ticked = timer.async_wait(asio::use_awaitable);
        auto first = std::move(changed) || std::move(woken) || std::move(ticked);
        co_await std::move(first);
    }
    if (core) core->abort_all();
    // Published last, when the preparations have been aborted and the loop is over.
    if (auto state = weak.lock()) state->runner_stopped().publish(true);
}

async::TaskHandle spawn_runner(asio::any_io_executor executor, asio::any_io_executor blocking,
                               const std::shared_ptr<ThrowingStickerState>& state) {
    // The shared pointer becomes a weak one here, so the running task does not own the state.
    auto body = run(state, std::move(blocking));
    return async::spawn(std::move(executor), std::move(body));
}

}  // namespace korvanel::throwing_sticker::runner
