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
#include "throwing_sticker/state.h"
#include "throwing_sticker/world/world.h"

namespace korvanel::throwing_sticker::runner {

inline constexpr auto kQueueAge = std::chrono::seconds(4);
inline constexpr auto kSplitPartAge = std::chrono::seconds(20);
inline constexpr auto kPartGap = std::chrono::milliseconds(60);
inline constexpr std::size_t kMaxPreparing = 4;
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
    void cancel_preparations(std::string_view reason);
    void drop_flights();
    void end_flight(std::size_t index, bool completed);
    bool output_ready();

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor blocking_;
    ThrowingStickerState* state_;
    std::deque<Preparing> preparing_;
    std::deque<CacheEntry> cache_;
    std::vector<Flight> flights_;
    std::uint64_t launch_counter_ = 0;
    std::optional<SteadyTime> last_step_at_;
};

// The task body; ends after its shutdown sequence and then sets the
// runner-stopped signal.
boost::asio::awaitable<void> run(std::weak_ptr<ThrowingStickerState> state, boost::asio::any_io_executor blocking);

async::TaskHandle spawn_runner(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                               const std::shared_ptr<ThrowingStickerState>& state);

}  // namespace korvanel::throwing_sticker::runner
