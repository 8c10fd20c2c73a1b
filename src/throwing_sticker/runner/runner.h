// The throwing sticker's one long-lived task: it takes throws from the run
// queue, prepares their media, launches bodies, steps the world every tick
// and feeds the overlay page with motion frames and hit sounds. Everything
// the dashboard changes reaches it through the shared state: a new output
// generation tears every output down and builds it again, the stop flag ends
// it, and the ready wake-up makes it look at the queue at once.
//
// `RunnerCore` holds the runner's own lists and does one step at a time on a
// given instant, so the tests drive it on a test clock; `run` is the task
// that loops it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/json.h"
#include "core/async/watch.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/vmc/vmc_link.h"
#include "throwing_sticker/vts/vts_session.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker::runner {

inline constexpr auto kQueueAge = std::chrono::seconds(4);
inline constexpr auto kSplitPartAge = std::chrono::seconds(20);
inline constexpr auto kPartGap = std::chrono::milliseconds(60);
inline constexpr std::size_t kMaxPreparing = 4;
// Flights in the world at once; a launch beyond it removes one first.
inline constexpr std::size_t kMaxFlights = 16;
inline constexpr auto kPreparationLimit = std::chrono::seconds(12);
inline constexpr std::size_t kCacheEntries = 32;
inline constexpr std::size_t kCacheBytes = 16'777'216;
inline constexpr auto kOverlayGrace = std::chrono::milliseconds(5000);
inline constexpr auto kTick = std::chrono::milliseconds(25);

// What a preparation hands to the launch: the bytes the page fetches (a PNG,
// or a mesh description) and the contact profile its body flies with.
struct PreparedMedia {
    std::shared_ptr<const std::string> media;
    std::shared_ptr<const world::ContactProfile> profile;
    bool mesh = false;
};

struct PreparationResult {
    ThrowRequest request;
    SteadyTime launch_time{};
    std::chrono::nanoseconds elapsed{};
    std::optional<PreparedMedia> media;
    std::optional<Error> error;
    bool cache_hit = false;
    Json timings = Json::object();
};

// The throw's media: the star for a throw without a picture, a picture
// fetched from an allowed image host, a built-in prop's mesh description,
// or an asset of the library (from `store`). Blocking.
Result<PreparedMedia> prepare_throw_media(const ThrowRequest& request, store::Store* store, Json& timings);

std::string cache_key(bool native, const ThrowRequest& request);

struct Flight {
    ThrowRequest request;
    ThrowingStickerSettings snapshot;
    std::string id;
    async::Receiver<bool> completion;
    SteadyTime launched_at{};
    world::ThrowBody body;
    double radius_factor = 0.5;
    bool mesh = false;
    bool overlay_ready = false;
    bool finished = false;  // the page was told the throw is over
    bool hit_handled = false;
    // A sticker item in VTube Studio rather than a throw on the overlay page;
    // `id` is then the item's instance id.
    bool vts = false;
    // The burst item loaded at the launch with its animation stopped, played
    // where the sticker hits.
    std::optional<std::string> burst_item;
    std::optional<SteadyTime> burst_started;
};

// A throw prepared for VTube Studio, waiting for its item to be loaded.
struct VtsLaunch {
    PreparationResult prepared;
    ThrowingStickerSettings snapshot;
    world::ThrowBody body;
};

// A throw prepared for the Warudo bridge, waiting for the output step.
struct WarudoLaunch {
    PreparationResult prepared;
    ThrowingStickerSettings snapshot;
    bool from_left = false;
};

// The body of one launch from 32 random bits (the same bits, the same body).
world::ThrowBody draw_body(const ThrowingStickerSettings& settings, bool mesh, bool from_left, std::uint32_t seed);
double radius_factor(const ThrowRequest& request, bool mesh);

class RunnerCore {
public:
    // The state outlives the core: the task holds a strong reference while
    // it calls it and drops both when the state is gone.
    // Preparations run as tasks on `executor`; their loading and decoding on
    // `blocking`.
    RunnerCore(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking, ThrowingStickerState& state);
    ~RunnerCore();

    // Output generation changed or stop: every preparation is cancelled with
    // "settings_changed" and every flight dropped.
    void teardown(SteadyTime now);
    // Shutdown: preparations aborted without a record.
    void abort_all();

    // The selected software's output state (the overlay path of VSeeFace).
    void maintain_output(const ThrowingStickerSettings& settings, bool calibrating);
    void empty_media_cache() { cache_.clear(); }

    // The avatar program's connection after the world step: VTube Studio's
    // session (connect, poll, item loads and the step's moves and hit) and
    // the VMC link's push and blend shape; raced against `generation`.
    boost::asio::awaitable<void> drive_outputs(const ThrowingStickerSettings& settings, bool calibrating,
                                               const async::Watch<std::uint64_t>& generation, std::uint64_t seen,
                                               SteadyTime now);
    // Drops the connections (the VMC avatar back at rest first).
    void drop_outputs(SteadyTime now);
    // Test hooks: the Warudo connection and its pending rollback.
    bool has_warudo_client_for_tests() const { return warudo_.has_value(); }
    std::optional<SteadyTime> warudo_rollback_deadline_for_tests() const { return warudo_rollback_at_; }

    // The throw handling of one iteration.
    void handle_throws(SteadyTime now);
    // The world step and the tick's outputs.
    void world_tick(SteadyTime now);
    // The queue-active flag.
    bool active() const { return !flights_.empty() || !preparing_.empty(); }
    // A preparation finished or a throw may be taken now.
    bool more_ready(SteadyTime now);

    const std::vector<Flight>& flights() const { return flights_; }
    std::vector<Flight>& flights() { return flights_; }
    std::size_t preparing() const { return preparing_.size(); }
    std::size_t cached() const { return cache_.size(); }
    std::uint64_t launches() const { return launch_counter_; }
    // Random seeds for the body draws; tests fix them.
    std::function<std::uint32_t()> seed_source;

private:
    struct Preparing {
        ThrowRequest request;
        std::string id;
        async::TaskHandle task;
        std::shared_ptr<std::optional<PreparationResult>> result;
    };
    struct CacheEntry {
        std::string key;
        PreparedMedia media;
    };

    void take(SteadyTime now);
    void complete(SteadyTime now);
    void launch(PreparationResult prepared, SteadyTime now);
    void make_room_in_world();
    void cancel_preparations(std::string_view reason);
    void drop_flights();
    void end_flight(std::size_t index, bool completed);
    bool output_ready();
    // The VTube Studio side of one flight in the world step; the outcome once it ends.
    std::optional<bool> step_vts_flight(Flight& flight, const world::AvatarContact* contact,
                                        const ThrowingStickerSettings& settings, SteadyTime now);
    void note_hit(const Flight& flight, const world::AvatarContact& contact, SteadyTime now);
    // The flight's items in VTube Studio leave with the next output step: the
    // sticker unless its burst has begun (it went then), and the burst item.
    void remove_vts_items(const Flight& flight);
    void maintain_vmc(const ThrowingStickerSettings& settings, bool calibrating, SteadyTime now);
    boost::asio::awaitable<void> drive_vts(const ThrowingStickerSettings& settings, bool calibrating, SteadyTime now);
    boost::asio::awaitable<Status> poll_vts(const ThrowingStickerSettings& settings, bool calibrating, SteadyTime now);
    boost::asio::awaitable<Status> launch_vts_items(SteadyTime now);
    // The throw's burst, loaded at the launch place with its animation stopped.
    boost::asio::awaitable<Result<std::string>> load_burst_item(const ImpactEffect& effect, double x, double y,
                                                                double size);
    boost::asio::awaitable<Status> place_marker(const ThrowingStickerSettings& settings, SteadyTime now);
    void vts_failed(std::string_view code, std::string_view phase, SteadyTime now);
    double vts_turn(const ThrowingStickerSettings& settings, SteadyTime now);
    boost::asio::awaitable<void> drive_warudo(const ThrowingStickerSettings& settings, SteadyTime now);
    boost::asio::awaitable<void> warudo_update_step(SteadyTime now);
    void drop_warudo(std::string_view reason, SteadyTime retry_at);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor blocking_;
    ThrowingStickerState* state_;
    std::deque<Preparing> preparing_;
    std::deque<CacheEntry> cache_;
    std::vector<Flight> flights_;
    std::uint64_t launch_counter_ = 0;
    std::optional<SteadyTime> last_step_at_;

    // Output connections.
    std::optional<vts::VtsSession> vts_;
    SteadyTime next_connect_at_{};
    std::optional<SteadyTime> poll_base_;
    bool expressions_wanted_ = false;
    struct Marker {
        std::string id;
        double aspect = 0;
        SteadyTime loaded_at{};
    };
    std::optional<Marker> marker_;  // the calibration marker item in VTube Studio
    std::deque<VtsLaunch> vts_launches_;
    std::vector<vts::VtsItemMove> vts_moves_;
    std::vector<std::string> vts_unloads_;
    // Bursts to move to their hit and play, after the sticker has gone.
    struct VtsBurst {
        std::string item;
        double x = 0, y = 0, size = 0, rotation = 0;
        std::uint64_t duration_ms = 0;
    };
    std::vector<VtsBurst> vts_bursts_;
    std::size_t vts_hits_ = 0;
    std::optional<vmc::VmcLink> vmc_;
    bool vmc_hit_ = false;
    bool force_ = false;
    vts::ReactionLists reactions_;

    // The Warudo bridge.
    std::optional<warudo::WarudoClient> warudo_;
    SteadyTime warudo_connect_at_{};
    std::optional<SteadyTime> warudo_refreshed_at_;
    std::deque<WarudoLaunch> warudo_launches_;
    bool warudo_checked_ = false;       // the plug-in version check ran in this run
    bool warudo_confirm_ = false;       // the next status reply may confirm an update
    std::optional<SteadyTime> warudo_rollback_at_;
};

// The task body; ends after its shutdown sequence and then sets the
// runner-stopped signal.
boost::asio::awaitable<void> run(std::weak_ptr<ThrowingStickerState> state, boost::asio::any_io_executor blocking);

async::TaskHandle spawn_runner(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                               const std::shared_ptr<ThrowingStickerState>& state);

}  // namespace korvanel::throwing_sticker::runner
