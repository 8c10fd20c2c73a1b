// The throwing sticker's one shared record, ThrowingStickerState: the
// settings in force, the state of the output connection, the registered
// overlay pages, the queue of throws waiting for the runner, the counters and
// diagnostic lists, and the signals that wake the runner. Built once at
// start-up (load_and_start), kept by the runtime until shutdown, and handed
// by reference to the routes, the overlay sessions, the runner, the triggers,
// the avatar outputs and the status and health documents.
//
// Everything in `Data` is read and written under the one mutex, each holder
// for one short operation that never waits on a socket, a file or another
// lock; the only exception is the settings write of the operations that
// store the settings, which runs under it (lock order: this state, then the
// store). Messages to overlay pages are queued without waiting: a full queue
// drops the message. Only the settings are persisted; every other field
// starts anew at each start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat/record.h"
#include "core/async/channel.h"
#include "core/async/watch.h"
#include "core/json.h"
#include "core/time.h"
#include "runtime/connectors/sealed.h"
#include "throwing_sticker/refusals.h"
#include "throwing_sticker/settings/settings.h"
#include "throwing_sticker/trace.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::throwing_sticker {

// The paid kinds whose settings invalidate queued paid throws: index 0 super
// stickers, 1 donation commands, 2 paid emoji.
struct PaidOrigin {
    std::uint8_t kind = 0;
    std::uint64_t generation = 0;
};
inline constexpr std::uint8_t kDonationCommandKind = 1;

// One queued throw. The two tags at its head tell which settings changes
// make it stale: the chat settings generation of a chat-driven throw, and
// the paid kind with that kind's generation of a paid throw.
struct ThrowRequest {
    std::optional<std::uint64_t> chat_mark;
    std::optional<PaidOrigin> paid_origin;
    ImpactEffect impact_effect;
    std::string id;  // random UUID; the trace's `batchId`
    std::string color;
    std::optional<std::string> image_url;
    std::optional<std::string> asset;  // with neither, the default sticker is thrown
    SteadyTime created{};
    std::optional<SteadyTime> not_before;
    std::shared_ptr<const std::vector<std::string>> image_list;  // emoji throws only
    double size = 0;
    std::uint16_t count = 0;  // stickers still to launch
};

inline constexpr std::size_t kQueueCapacity = 16;
inline constexpr std::size_t kQueueImageBudget = 512;
inline constexpr std::size_t kMaxOverlays = 8;
inline constexpr std::size_t kOverlayQueueCapacity = 128;
inline constexpr std::size_t kOverlayImpactLimit = 16;
inline constexpr std::size_t kStateHistoryLimit = 16;
inline constexpr auto kCalibrationWindow = std::chrono::seconds(refusals::kCalibrationIdleSeconds);

// What an overlay page last said of itself: pending until its first report.
enum class Presence : std::uint8_t { hidden = 0, visible = 1, pending = 2 };

using OverlayQueue = async::Sender<Json>;

struct OverlayConnection {
    OverlayQueue queue;
    Presence presence = Presence::pending;
};

// A throw handed to an overlay page, waiting for the page's verdict.
struct PendingOverlayThrow {
    std::string connection;
    async::Sender<bool> completion;  // dropped on a reset: the dispatcher sees it closed
};

// The VTube Studio recovery record shown in the health document.
struct VtsExpressionRecovery {
    std::uint64_t attempts = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t consecutive_failures = 0;
    std::optional<Json> last_failure;  // {code, phase, at}
    std::optional<std::string> last_recovered_at;
    std::optional<std::uint64_t> retry_delay_ms;
    bool manual_action_required = false;
};

// The chat provider state as its setter last recorded it.
struct ChatConnection {
    std::optional<std::string> source;
    std::optional<std::string> state;
    std::optional<std::string> reason;
};

// A paid event waiting for its message's emoji images from the live-chat
// feed, matched by author channel and message millisecond.
struct PendingPaidEmoji {
    std::string channel_id;
    time::PreciseTime sent_at{};
    std::uint64_t generation = 0;
    SteadyTime queued{};
    std::vector<std::string> standard;  // image URLs of the text's standard emojis
};

// A message seen with its emoji images (came with the message, or read by
// the live-chat feed), waiting to be paired with its chat message or paid
// event.
struct EmojiDetails {
    std::string id;
    std::string author_id;
    std::vector<korvanel::chat::EmojiImage> images;
    time::PreciseTime sent_at{};
    bool paid = false;
};

// (author id, message time in whole milliseconds since 1970).
using MessageKey = std::pair<std::string, std::int64_t>;

// The chat input memory of the chat and emoji triggers. A reset (settings
// save, reconnect, change of chat source or availability) forgets the
// pending work and moves the feed epoch on; the catalogue, the feed target
// and the resolved paid keys stay.
struct ChatInputMemory {
    std::uint64_t catalogue_generation = 0;  // the feed epoch: deliveries of another are ignored
    std::deque<PendingPaidEmoji> pending_paid;
    std::size_t pending_paid_images = 0;
    std::deque<korvanel::chat::ProviderChatMessage> pending_chat;
    std::deque<EmojiDetails> details;
    std::size_t details_images = 0;
    std::optional<std::pair<std::string, std::string>> feed_target;  // (video id, channel id)
    std::map<std::string, std::string, std::less<>> catalogue;      // channel emoji key to image URL
    std::map<MessageKey, SteadyTime> resolved_paid;
    std::map<MessageKey, SteadyTime> seen;
    // The keys of `seen` in the order they were taken, so that expiry pops
    // from the front instead of walking up to 4,096 keys on every message.
    std::deque<std::pair<SteadyTime, MessageKey>> seen_order;
    std::optional<SteadyTime> wake_deadline;
};

struct Clock {
    std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
    std::function<time::PreciseTime()> utc = [] { return time::now_utc_precise(); };
};

class ThrowingStickerState {
public:
    struct Data {
        // Settings and revisions.
        ThrowingStickerSettings settings;
        std::uint64_t revision = 0;  // a save must send it back
        std::uint64_t calibration_revision = 0;
        std::uint64_t output_generation = 0;
        std::optional<SteadyTime> calibration_deadline;
        bool calibration_obs_step = false;  // the open window calibrates the OBS marker
        bool shared_region_calibration = false;
        std::optional<Geometry> calibration_preview;
        std::optional<double> vts_aspect;

        // Output connection.
        std::string state = "off";
        time::PreciseTime state_since{};
        std::deque<Json> state_history;  // newest first, at most 16
        bool ready = false;              // exactly while state is "ready"
        time::PreciseTime phase_start{};
        std::string last_reason;
        bool stopping = false;
        VtsExpressionRecovery vts_recovery;
        bool tracking_supported = false;
        bool model_info_available = false;
        std::string model_id;
        std::string model_name;
        std::optional<Frame> model_frame;
        SteadyTime model_frame_at{};
        std::vector<std::string> expressions;
        Json warudo_bridge = Json{{"models", Json::array()}};
        std::vector<std::string> warudo_expressions;
        Json warudo_update = Json{{"state", "idle"}, {"targetVersion", "1.0.8"}};

        // Overlay pages, by connection id (ascending order is the choice order).
        std::map<std::string, OverlayConnection, std::less<>> overlays;
        std::optional<std::string> active_overlay;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> overlay_canvas;
        std::map<std::string, PendingOverlayThrow, std::less<>> pending_overlay_throws;
        std::set<std::string, std::less<>> ready_throw_ids;
        std::map<std::string, std::shared_ptr<const std::string>, std::less<>> overlay_media;
        std::deque<std::string> overlay_impacts;  // at most 16, read by the runner

        // Queue, counters and invalidation.
        std::deque<ThrowRequest> queue;
        bool queue_active = false;
        std::uint64_t skipped = 0;
        std::uint64_t trimmed = 0;
        std::uint64_t thrown = 0;
        std::uint64_t collisions = 0;
        std::uint64_t head_hits = 0;
        std::uint64_t body_hits = 0;
        std::uint64_t chat_generation = 0;
        std::array<std::uint64_t, 3> trigger_epochs{};
        // Paid events already decided, by (source, external id), with the
        // instant they were taken; forgotten after 64 s, at most 4096.
        std::map<std::pair<std::string, std::string>, SteadyTime> paid_seen;

        // Chat and emoji input.
        std::string chat_provider;
        ChatConnection chat_connection;
        bool chat_available = false;
        std::uint64_t chat_accepted = 0;
        std::uint64_t chat_rejected = 0;
        // Chat sent before this instant (UTC) never triggers a throw.
        time::PreciseTime chat_changed_at{};
        std::map<std::string, SteadyTime, std::less<>> recent_chat_ids;  // 30 s, at most 4096
        std::deque<std::pair<SteadyTime, std::string>> recent_chat_order;  // the same ids, oldest first
        std::optional<SteadyTime> last_chat_throw;                       // commands and chat emoji
        std::map<std::string, SteadyTime, std::less<>> author_cooldowns;  // 600 s, at most 2048
        std::map<std::string, SteadyTime, std::less<>> command_cooldowns;
        std::string emoji_status = "waiting";
        std::uint64_t emoji_discovered = 0;
        std::uint64_t emoji_accepted = 0;
        std::uint64_t paid_emoji_accepted = 0;
        ChatInputMemory chat_input;

        // Diagnostics.
        ThrowTrace trace;
        SteadyTime skip_logged_at{};
    };

    ThrowingStickerState(std::shared_ptr<store::Store> store, runtime::connectors::SettingsKey key, Clock clock = {});
    ThrowingStickerState(const ThrowingStickerState&) = delete;
    ThrowingStickerState& operator=(const ThrowingStickerState&) = delete;

    // The guarded state; hold the lock only for one short operation.
    class Locked {
    public:
        Data* operator->() const { return data_; }
        Data& operator*() const { return *data_; }

    private:
        friend class ThrowingStickerState;
        Locked(std::mutex& m, Data& d) : lock_(m), data_(&d) {}
        std::unique_lock<std::mutex> lock_;
        Data* data_;
    };
    Locked lock() { return Locked(mutex_, data_); }

    store::Store& store() const { return *store_; }
    const std::shared_ptr<store::Store>& store_handle() const { return store_; }
    const runtime::connectors::SettingsKey& sealing_key() const { return key_; }
    const Clock& clock() const { return clock_; }
    TraceClock trace_clock() const { return TraceClock{clock_.steady(), clock_.utc()}; }

    // The runner drops its connections and starts again on every change.
    const async::Watch<std::uint64_t>& output_generation_signal() const { return output_generation_; }
    // Set by the runner when it ends; the runtime's shutdown waits for it.
    const async::Watch<bool>& runner_stopped() const { return runner_stopped_; }
    // Wakes the runner to look at the queue at once.
    const async::Notify& ready_wakeup() const { return ready_; }
    // Wakes the live-chat emoji feed to read the chat sooner.
    const async::Notify& emoji_wakeup() const { return emoji_; }

    // Publishes data.output_generation; call with the lock held.
    void publish_output_generation(const Data& data) const { output_generation_.publish(data.output_generation); }

private:
    std::shared_ptr<store::Store> store_;
    runtime::connectors::SettingsKey key_;
    Clock clock_;
    async::Watch<std::uint64_t> output_generation_{0};
    async::Watch<bool> runner_stopped_{false};
    async::Notify ready_;
    async::Notify emoji_;
    std::mutex mutex_;
    Data data_;
};

using StateData = ThrowingStickerState::Data;

// A refusal of a feature operation. Its text is either a snake_case code that
// the routes and the runner map ("settings_changed", "calibration_closed",
// "disabled", "not_ready", ...), which is then also its code, or a sentence
// shown to the streamer as it is, with the code "throwing_sticker_refused".
Error refusal(std::string_view text);

// ---- Queue ------------------------------------------------------------------

// Admits a request: trims the queue to room for it (16 requests, 512 images
// of emoji throws), clears the last reason and appends it.
void trim_queue(StateData& data, ThrowRequest request);
// The position of the first request that can start now and is not among
// `excluded` (the throws in preparation): one without a not-before instant
// first, else one whose instant has come.
std::optional<std::size_t> queue_contains(const StateData& data, const std::set<std::string, std::less<>>& excluded,
                                          SteadyTime now);
// Drops every queued request and counts its stickers as skipped.
void drop_queue_as_skipped(StateData& data);
// Removes the requests matching `stale`, keeping the order of the rest.
template <class Pred>
void remove_queued(StateData& data, Pred stale) {
    std::erase_if(data.queue, stale);
}
// The chat settings changed: the generation moves on and chat-driven throws leave.
void advance_chat_generation(StateData& data);
// After a trigger epoch moved: throws of an older epoch leave.
void drop_stale_epochs(StateData& data);

// ---- Chat input memory --------------------------------------------------------

namespace chat {
// Forgets the pending emoji work (pending chat messages and paid events, the
// details buffer, the wake-up deadline, the seen keys) and moves the feed
// epoch on.
void reset_chat_input(StateData& data);
// The paid emoji settings changed: waiting paid events and buffered details
// are void, and the catalogue is learnt anew.
void reset_emoji_catalogue(StateData& data);
}  // namespace chat

}  // namespace korvanel::throwing_sticker
