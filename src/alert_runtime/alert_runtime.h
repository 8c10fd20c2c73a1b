// The alert runtime: the queue through which every accepted event becomes
// an on-stream alert, the one dispatcher that shows alerts, music requests
// and spins strictly one after another, and the presentation of an alert
// with its chime and spoken text.
//
// Locks: the dedup window, the queue and the pending list each have their
// own; none is held while another is taken, while publishing, while
// offering to the job channel or across a wait. The one nesting is the
// dedup window's lock around a repeat's "duplicate" decision (dedup window,
// then decision log).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "alert_media/media.h"
#include "alerts/queue_item.h"
#include "alerts/settings.h"
#include "donation_music/parsing.h"
#include "donation_music/settings.h"
#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/json.h"
#include "engine_records/money_event.h"
#include "store/kept_setting.h"
#include "tts/service/service.h"

namespace korvanel::donation_music::transport {
class MusicTransport;
}
namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::alerts {

inline constexpr std::size_t kAlertJobCapacity = 1024;
inline constexpr std::size_t kPendingLimit = 2048;
inline constexpr std::int64_t kDedupWindowMs = 600'000;

// One visible queue entry.
struct AlertQueueView {
    std::string id;
    std::string platform;
    std::string kind;
    std::string donor_name;
    std::string donation_amount;
    bool preview = false;
    std::string status = "waiting";
    std::string queued_at;                  // RFC 3339 UTC
    std::optional<std::string> started_at;  // when it first left "waiting"
};
OrderedJson to_ordered_json(const AlertQueueView& view);

struct AlertQueueSnapshot {
    std::vector<AlertQueueView> items;
    std::uint64_t total = 0;
    std::uint64_t capacity = kAlertJobCapacity;
};
OrderedJson to_ordered_json(const AlertQueueSnapshot& snapshot);
// Realtime form: keys sorted.
Json to_json(const AlertQueueSnapshot& snapshot);

// What a donation-music request needs later: the parsed request, the tier
// its amount reached and the settings it was planned with.
struct MusicPlan {
    donation_music::parsing::MusicRequestTarget request;
    donation_music::MusicTier tier;
    donation_music::MusicSettings settings;
    std::optional<std::string> preview_owner;
};

struct AlertJob {
    std::string id;
    MoneyEvent event;
    std::optional<EventValuation> valuation;
    std::optional<std::string> kind_override;
    std::optional<MusicPlan> music;
    bool preview = false;
};

// An alert (with the spin its donation won, shown after it) or a spin alone.
struct PresentationItem {
    std::optional<AlertJob> alert;
    std::optional<Json> spin;
};

struct AlertSpeechResult {
    ::korvanel::alerts::AlertQueueItem item;
    std::vector<tts::service::AudioStreamChunk> chunks;
    std::uint64_t audio_ms = 0;
    bool streamed = false;
    bool failed = false;
};

// The speech engine an alert is spoken with: the speech front door in the
// program; a test hands in a stand-in engine.
using Synthesizer = std::function<Result<tts::service::SpeechOutcome>(
    const std::string& engine, const std::string& text, const std::string& voice, const std::string& language,
    int rate, int pitch, std::vector<tts::service::AudioStreamChunk>& chunks)>;

// The donation-music job of one music item, run by the dispatcher when a
// page is ready for it: the music feature sets it at its start. Its answer is
// the final status code, if any; `notified` says whether the page was given
// the thank-you, so that the alert is not shown a second time.
using MusicJobRunner = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::shared_ptr<AppRuntime> rt, const AlertJob& job, const MusicPlan& plan, std::string owner, bool& notified)>;

// One decision of the alert pipeline, kept for the dashboard (most recent 64).
struct AlertDecision {
    std::string at;        // RFC 3339 UTC with "Z"
    std::string platform;  // "unknown" when the caller had none
    std::string kind;
    std::string stage;
    std::optional<std::string> reason;
    bool preview = false;
};
inline constexpr std::size_t alert_decision_limit = 64;

// The repeat window: each key's last time, and the arrivals in time order so
// expiry looks only at the oldest (an arrival whose key was seen again later
// is skipped when it comes up). A burst of donations would otherwise scan
// every key of the last ten minutes for each new one.
struct DedupWindow {
    std::map<std::string, std::int64_t, std::less<>> last_seen;
    std::deque<std::pair<std::int64_t, std::string>> arrivals;
};

// The queue's publications: one publisher at a time; a change made while
// one runs only counts itself, and the publisher takes a fresh snapshot
// again before it stops, so every change is in a later publication. Changes
// made on an io worker (the dispatcher, completion timers) are published by
// one job posted after them, so the changes of one stretch of work share a
// snapshot.
struct QueuePublication {
    std::mutex mutex;
    bool active = false;
    bool posted = false;          // a publication job is on its way
    std::uint64_t requested = 0;  // changes counted
    std::uint64_t published = 0;  // changes a sent snapshot was taken after
};

class AlertRuntime {
public:
    AlertRuntime(std::shared_ptr<async::Clock> clock, Synthesizer synthesize);

    std::shared_ptr<async::Clock> clock;
    Synthesizer synthesize;

    Guarded<DedupWindow> dedup{"alert dedup lock poisoned"};
    Guarded<std::vector<AlertQueueView>> queue{"alert queue lock poisoned"};
    QueuePublication queue_publication;
    std::atomic<std::uint64_t> sequence{0};
    async::Sender<PresentationItem> jobs;
    Guarded<std::deque<::korvanel::alerts::AlertQueueItem>> pending{"pending alerts lock poisoned"};
    Guarded<MusicJobRunner> music_job{"music job runner lock poisoned"};
    // The music pages' transport, with its job journal: handed over by the
    // music feature at its start, as the runner is (none without it).
    Guarded<std::shared_ptr<donation_music::transport::MusicTransport>> music_transport{
        "music transport lock poisoned"};
    // The donation road and the dispatcher need the music and alert settings
    // for every alert; reading and parsing them each time put a store trip
    // behind every donation's own transaction into the one dispatcher, which
    // then fell behind a burst of donations.
    store::KeptSetting<::korvanel::alerts::AlertSettings> alert_settings_read{"alert settings read lock poisoned"};
    store::KeptSetting<donation_music::MusicSettings> music_settings_read{"music settings read lock poisoned"};
    Guarded<std::deque<AlertDecision>> decisions{"alert decisions lock poisoned"};
    // The portable alert media folders as last scanned (alert_runtime/media_index.h):
    // scanned by the feature's start, replaced whole by a rescan.
    Guarded<alert_media::PortableMediaIndex> portable_media{"portable media lock poisoned"};

    // Taken once by the dispatcher.
    std::optional<async::Receiver<PresentationItem>> take_receiver();
    async::TaskHandle dispatcher;

private:
    std::mutex receiver_mutex_;
    std::optional<async::Receiver<PresentationItem>> receiver_;
};

// Creates the alert runtime in `runtime` and adds the alerts feature to its
// links (the dispatcher starts with the features). `synthesize` empty: the
// speech front door.
void install(AppRuntime& runtime, std::shared_ptr<async::Clock> clock = async::system_clock(),
             Synthesizer synthesize = {});
// The alert runtime of `runtime`; none before install.
AlertRuntime* alert_runtime(AppRuntime& runtime);

// Alert pipeline decisions ("queued", "suppressed", ...). Never fails; a
// poisoned lock (or a runtime without the alerts feature) drops the record.
void record_alert_decision(AppRuntime& runtime, const std::optional<std::string>& platform, std::string_view kind,
                           std::string_view stage, const std::optional<std::string>& reason, bool preview);
std::vector<AlertDecision> alert_decisions(AppRuntime& runtime);

// ---- Queue ----------------------------------------------------------------------

// Synchronous, never waits. False when dropped as a repeat or refused.
bool enqueue_donation_alert(AppRuntime& rt, const MoneyEvent& event, const std::optional<EventValuation>& valuation,
                            bool preview, const std::optional<std::string>& kind_override,
                            std::optional<Json> spin, const std::optional<std::string>& preview_owner);
// The engine's door after a processed event: routes the alert and the spin
// by the music and spin wheel settings. Store errors of that routing.
Status enqueue_presentation(AppRuntime& rt, const MoneyEvent* event, const EventValuation* valuation,
                            std::optional<Json> spin);
std::optional<MusicPlan> plan_music_for_alert(AppRuntime& rt, const MoneyEvent& event,
                                              const std::optional<EventValuation>& valuation,
                                              const std::optional<std::string>& preview_owner);
AlertQueueSnapshot queue_snapshot(AppRuntime& rt);
// A queue or presentation time as the pages read it: UTC, RFC 3339, milliseconds.
std::string alert_time_text(std::int64_t unix_ms);

void set_queue_item_state(AppRuntime& rt, std::string_view id, std::string_view status);
void remove_queue_item(AppRuntime& rt, std::string_view id);

// ---- Dispatcher -----------------------------------------------------------------

void spawn_alert_dispatcher(const std::shared_ptr<AppRuntime>& rt);
boost::asio::awaitable<Status> run_presentation_item(std::shared_ptr<AppRuntime> rt, PresentationItem item);
// Hold of a shown spin: resultHoldSeconds clamped to 1..30, in ms, + 6880.
std::uint64_t spin_hold_ms(std::int64_t result_hold_seconds);
// Not shown: none; shown: its hold. Blocking (reads the spin wheel settings).
Result<std::optional<std::uint64_t>> present_spin(AppRuntime& rt, std::optional<Json> spin);
void spawn_completion_timer(const std::shared_ptr<AppRuntime>& rt, std::string id, std::uint64_t hold_ms);
// The spin wheel's preview spin on the wheel with exactly this id, stored
// as a preview and published at once; none when no wheel qualifies.
Result<std::optional<Json>> publish_spin_preview(AppRuntime& rt, std::string_view wheel_id);
// The music page a job plays on (the transport's choice); none without the
// music feature.
std::optional<std::string> find_ready_output(AppRuntime& rt, const std::optional<std::string>& owner);
bool is_presentation_closed(AppRuntime& rt);
void set_music_job_runner(AlertRuntime& alerts, MusicJobRunner runner);
void set_music_transport(AlertRuntime& alerts, std::shared_ptr<donation_music::transport::MusicTransport> transport);
// The transport the music feature handed over; none without it.
std::shared_ptr<donation_music::transport::MusicTransport> music_transport_of(AppRuntime& rt);
// The "request" journal entry of a donation whose message is a music
// command (nothing otherwise); a live one while music is off publishes
// "music_disabled". Blocking (reads the music settings).
void record_music_request(AppRuntime& rt, std::string_view job_id, const MoneyEvent& event,
                          const std::optional<EventValuation>& valuation, bool preview,
                          const std::optional<MusicPlan>& plan);
// Journals the stage "status" for the job and publishes "music.status".
void broadcast_music_status(AppRuntime& rt, std::string_view job_id, std::string_view code);

// ---- Presentation ---------------------------------------------------------------

boost::asio::awaitable<Status> present_donation_alert(std::shared_ptr<AppRuntime> rt, AlertJob job,
                                                      std::optional<Json> spin);
// Blocking: the speech of one alert.
AlertSpeechResult finish_speech_job(AppRuntime& rt, ::korvanel::alerts::AlertQueueItem item,
                                    const std::string& spoken_text, const std::string& engine,
                                    const std::string& voice, const std::string& language, int rate, int pitch,
                                    std::uint64_t chime_ms);
// The waits after an alert was published, from its lengths.
struct AlertHolds {
    std::uint64_t hold_ms = 0;        // the completion timer's
    std::uint64_t audio_wait_ms = 0;  // slept first
    std::uint64_t spin_until_ms = 0;  // then until this long after the trigger
    std::uint64_t hold_until_ms = 0;  // then until this long after the trigger
};
AlertHolds plan_alert_holds(std::string_view queue_mode, std::uint64_t duration_ms, std::uint64_t audio_ms,
                            std::optional<std::uint64_t> spin_hold_ms, bool music_enabled);
// Prunes the expired items, then copies the rest in order.
std::vector<::korvanel::alerts::AlertQueueItem> list_pending_alerts(AppRuntime& rt);
// Whether an item has expired at `now_ms` (Unix epoch milliseconds).
bool pending_item_expired(const ::korvanel::alerts::AlertQueueItem& item, std::int64_t now_ms);
void prewarm_speech_for_settings(AppRuntime& rt, const ::korvanel::alerts::AlertSettings& settings);

// ---- Previews -------------------------------------------------------------------

// The five platforms a preview may name.
bool is_preview_platform(std::string_view platform);
// Queues the sample alert of the pair and answers its rendered item; errors
// "alert_preview_kind_invalid" or "alert_preview_invalid".
Result<::korvanel::alerts::AlertQueueItem> build_alert_preview(AppRuntime& rt, std::string_view platform,
                                                              std::string_view kind);

// Whether the music settings say enabled (the default document says not).
// Blocking.
Result<bool> music_enabled(AppRuntime& rt);
// The settings in force, read from the store each time; a text unchanged
// since the last read is not parsed again. Blocking.
Result<std::shared_ptr<const donation_music::MusicSettings>> load_music_settings(AppRuntime& rt);
Result<std::shared_ptr<const ::korvanel::alerts::AlertSettings>> load_alert_settings(AppRuntime& rt);
// The alert settings kept from the last read while no setting was written
// since; none when a read is needed. Never blocks.
std::shared_ptr<const ::korvanel::alerts::AlertSettings> current_alert_settings(AppRuntime& rt);

}  // namespace korvanel::runtime::alerts
