// One alert on stream: the decision whether it may show, its rendering, its
// chime and speech lengths, the speech on the runtime's blocking pool, the
// pending list for pages that connect late, the publication, the spin, the
// completion timer and the waits of the queue mode.
#include <algorithm>
#include <limits>

#include "alert_media/media.h"
#include "alert_rendering/rendering.h"
#include "alert_runtime/alert_runtime.h"
#include "alert_runtime/music.h"
#include "core/async/io_runtime.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"
#include "alert_runtime/media_index.h"
#include "runtime/realtime.h"
#include "starter_art/starter_art.h"
#include "store/feature_settings.h"
#include "tts/service/service.h"
#include "tts/speech_files.h"

namespace korvanel::runtime::alerts {

namespace {

namespace asio = boost::asio;
using ::korvanel::alerts::AlertQueueItem;
constexpr std::string_view kPresentationTarget = "runtime::alert_runtime";

// Tests against the maximum minus b before adding, so the sum cannot wrap: the maximum minus 5
// plus 10 gives the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Values above the signed maximum are capped, as a plain cast would make them negative.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// The duration is capped to the signed range first, so bb is not negative and the subtraction in
// the test cannot overflow.
std::int64_t add_sat(std::int64_t a, std::uint64_t b) {
    const std::int64_t bb = to_i64(b);
    return a > std::numeric_limits<std::int64_t>::max() - bb ? std::numeric_limits<std::int64_t>::max() : a + bb;
}

// None for text that does not parse; pending_item_expired relies on this to tell a bad time from
// an early one.
std::optional<std::int64_t> unix_ms_of(std::string_view text) {
    auto t = time::parse_rfc3339(text);
    if (!t.ok()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Counts the single spaces left after collapsing and adds one, so "thank you all" has 2 spaces and
// 3 words. Empty text is handled apart, as it would otherwise count as one word.
std::size_t word_count(std::string_view text) {
    const std::string collapsed = text::collapse_whitespace(text);
    if (collapsed.empty()) return 0;
    return static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

// The caller must already hold the pending lock; the function works on the bare list.
void prune_locked(std::deque<AlertQueueItem>& items, std::int64_t now_ms) {
    std::erase_if(items, [now_ms](const AlertQueueItem& item) { return pending_item_expired(item, now_ms); });
}

// The chime's length: a starter sound's, an audio asset's, or 0.
Result<std::uint64_t> chime_length_ms(AppRuntime& rt, const std::optional<std::string>& chime_id) {
    if (!chime_id) return std::uint64_t{0};
    // Starter sounds come first and need no store access; other ids go through the merged library.
    if (auto starter = starter_art::find_starter_sound(*chime_id)) return *starter;
    KV_TRY(auto library, sync_portable_media_index(rt));
    const auto asset = alert_media::find_audio_asset(library.assets, *chime_id);
    // An unknown chime, or one without a measured length, counts as 0 and so adds no sound time of
    // its own.
    return asset ? asset->duration_ms.value_or(0) : std::uint64_t{0};
}

// The facts for one log entry, gathered while the checks run. A set reason means that the alert is
// suppressed.
struct Decision {
    std::optional<std::string> reason;
    std::optional<std::string> platform;
    std::string kind;
    bool preview = false;
};

struct Prepared {
    ::korvanel::alerts::AlertSettings settings;
    std::uint64_t chime_ms = 0;
    bool music = false;
};

// Finishes a job whose alert may not show. A spin that came with it is still played and its time
// held, so the next item does not run into it.
asio::awaitable<Status> present_suppressed(std::shared_ptr<AppRuntime> rt, std::string id, std::optional<Json> spin) {
    // Without a spin nothing is shown and nothing blocks: a suppressed alert
    // (alerts off is the default) leaves at once, so a burst of donations
    // never waits behind trips to the blocking pool.
    if (!spin) {
        remove_queue_item(*rt, id);
        co_return ok_status();
    }
    auto show = [rt, spin = std::move(spin)]() mutable { return present_spin(*rt, std::move(spin)); };
    auto shown = co_await rt->io->run_blocking(std::move(show));
    if (!shown.ok()) co_return shown.error();
    // No value means that no spin was shown, so there is nothing to wait for.
    if (*shown) {
        auto clock = alert_runtime(*rt)->clock;
        const auto hold = std::chrono::milliseconds(**shown);
        co_await clock->sleep_for(hold);
    }
    // Removed after the hold, so the item stays in the queue while its spin is on screen.
    remove_queue_item(*rt, id);
    co_return ok_status();
}

}  // namespace

// An item lives until the later of its display end and its audio end. Started at 10000 with a
// duration of 9170 it ends at 19170; audio ending at 21000 moves that to 21000, and at exactly
// 21000 it is expired.
bool pending_item_expired(const AlertQueueItem& item, std::int64_t now_ms) {
    // While speech is being made the final times are unknown, so such an item does not expire.
    if (item.audio_pending) return false;
    const auto starts = unix_ms_of(item.starts_at);
    // An unreadable start gives an end of 0, so the item counts as expired unless its audio end
    // can be read.
    std::int64_t ends = starts ? add_sat(*starts, item.duration_ms) : 0;
    if (item.audio_ends_at) {
        if (auto audio = unix_ms_of(*item.audio_ends_at)) ends = std::max(ends, *audio);
    }
    return now_ms >= ends;
}

// Reading also cleans up: expired items are removed from the shared list before the rest is copied
// under the same lock.
std::vector<AlertQueueItem> list_pending_alerts(AppRuntime& rt) {
    AlertRuntime* ar = alert_runtime(rt);
    if (ar == nullptr) return {};
    auto guard = ar->pending.lock();
    if (!guard.ok()) return {};
    prune_locked(**guard, ar->clock->unix_ms());
    return std::vector<AlertQueueItem>((*guard)->begin(), (*guard)->end());
}

// Works out the waits from lengths alone, without a clock. With duration 9170, audio 3660, a spin
// of 12000 and music off, hold_ms is 12000, the audio wait 3660 and spin_until_ms 12000, while
// hold_until_ms keeps its default.
AlertHolds plan_alert_holds(std::string_view queue_mode, std::uint64_t duration_ms, std::uint64_t audio_ms,
                            std::optional<std::uint64_t> spin_hold_ms, bool music_enabled) {
    AlertHolds holds;
    holds.hold_ms = std::max({duration_ms, audio_ms, spin_hold_ms.value_or(0)});
    // In other queue modes, without spin or music, the presenter does not wait for the sound, so
    // alerts may overlap.
    if ((queue_mode == "sequential" || spin_hold_ms || music_enabled) && audio_ms > 0) holds.audio_wait_ms = audio_ms;
    if (spin_hold_ms) holds.spin_until_ms = *spin_hold_ms;
    // With music on, the presenter stays for the whole alert, not just for its sound.
    if (music_enabled) holds.hold_until_ms = holds.hold_ms;
    return holds;
}

// Runs on the blocking pool and works on its own copy of the item, handed back in the result. A
// failed synthesis is a normal result with failed set, so the alert still goes out without speech.
AlertSpeechResult finish_speech_job(AppRuntime& rt, AlertQueueItem item, const std::string& spoken_text,
                                    const std::string& engine, const std::string& voice, const std::string& language,
                                    int rate, int pitch, std::uint64_t chime_ms) {
    AlertRuntime* ar = alert_runtime(rt);
    AlertSpeechResult result;
    std::vector<tts::service::AudioStreamChunk> chunks;
    // A synthesizer given to the feature takes precedence; otherwise the runtime's speech service
    // is used, and rt.tts must then be set.
    Result<tts::service::SpeechOutcome> spoken =
        ar != nullptr && ar->synthesize
            ? ar->synthesize(engine, spoken_text, voice, language, rate, pitch, chunks)
            : tts::service::synthesize_for_alert(*rt.tts, engine, spoken_text, voice, language, rate, pitch, chunks);
    if (!spoken.ok()) {
        item.audio_pending = false;
        publish_alerts_tts_error(rt, Json{{"platform", item.platform}, {"alertId", item.id},
                                          {"error", spoken.error().full_text()}});
        record_alert_decision(rt, item.platform, item.kind, "audio_failed", std::string("synthesis_failed"),
                              item.preview);
        result.item = std::move(item);
        // Only the chime is left to play, so the audio time is its length plus 100 ms.
        result.audio_ms = add_sat(chime_ms, 100);
        result.failed = true;
        return result;
    }
    const std::string file_name = spoken->audio_path.filename().string();
    // The URL is left out when the name is empty or not valid UTF-8, since it goes into JSON; the
    // measured length is still used.
    if (!file_name.empty() && text::is_valid_utf8(file_name)) item.speech_audio_url = "/api/alerts/tts/" + file_name;
    std::uint64_t speech_ms = 0;
    if (auto measured = tts::wav_file_duration_ms(spoken->audio_path)) {
        speech_ms = *measured;
    } else {
        // Without a readable WAV length the time is estimated at 500 ms a word plus 1500: 3 words
        // give 3000 ms. The cap of 60000 is reached at 117 words.
        speech_ms = std::min<std::uint64_t>(add_sat(static_cast<std::uint64_t>(word_count(spoken_text)) * 500, 1500),
                                            60000);
    }
    item.audio_pending = false;
    if (spoken->fallback_reason) {
        publish_alerts_tts_fallback(rt, Json{{"platform", item.platform}, {"engine", spoken->engine},
                                             {"reason", *spoken->fallback_reason}});
    }
    record_alert_decision(rt, item.platform, item.kind, "audio_ready",
                          spoken->fallback_reason ? std::optional<std::string>("tts_fallback") : std::nullopt,
                          item.preview);
    result.item = std::move(item);
    result.chunks = std::move(chunks);
    // A 500 ms chime and 3000 ms of speech give 500 + 60 + 3000 + 100 = 3660 ms.
    result.audio_ms = add_sat(add_sat(add_sat(chime_ms, 60), speech_ms), 100);
    result.streamed = spoken->streamed;
    return result;
}

// Takes one job from the checks to the end of its waits; the dispatcher must run it with an alert
// runtime in place, as that pointer is used unchecked. Returning later keeps the next alert back,
// which is how the queue mode takes effect.
asio::awaitable<Status> present_donation_alert(std::shared_ptr<AppRuntime> rt, AlertJob job, std::optional<Json> spin) {
    AlertRuntime& ar = *alert_runtime(*rt);
    set_queue_item_state(*rt, job.id, "preparing");
    // Kept settings skip the blocking pool: nothing was written since.
    std::shared_ptr<const ::korvanel::alerts::AlertSettings> held = current_alert_settings(*rt);
    if (!held) {
        auto load = [rt] { return load_alert_settings(*rt); };
        auto loaded = co_await rt->io->run_blocking(std::move(load));
        if (!loaded.ok()) co_return loaded.error();
        held = std::move(*loaded);
    }
    // The profile and variant pointers below point into these settings. held keeps them alive
    // across the suspensions, even if a save installs new settings meanwhile.
    const ::korvanel::alerts::AlertSettings& settings = *held;

    const std::string kind_name(events::event_kind_name(job.event));
    const std::string kind = job.kind_override.value_or(kind_name);
    Decision decision{std::nullopt, connectors::canonical_source_name(job.event.source), kind, job.preview};
    const ::korvanel::alerts::AlertProfile* profile = nullptr;
    const ::korvanel::alerts::AlertVariant* variant = nullptr;
    if (!decision.platform) {
        decision.reason = "unsupported_source";
        // Without a usable profile the override has nothing to apply to, so the log names the
        // event's own kind.
        decision.kind = kind_name;
    } else if ((profile = settings.profile_for_source(*decision.platform)) == nullptr) {
        decision.reason = "missing_profile";
        decision.kind = kind_name;
    } else if (auto it = profile->variants.find(kind); it == profile->variants.end()) {
        decision.reason = "missing_variant";
    } else {
        variant = &it->second;
        // A preview skips the three switches, so an alert can be tried out while it is off; it
        // still needs a known source, a profile and a variant. For live alerts the widest switch
        // is tested first, so with everything off the reason is notifications_disabled.
        if (!job.preview) {
            if (!settings.enabled) decision.reason = "notifications_disabled";
            else if (!profile->enabled) decision.reason = "profile_disabled";
            else if (!variant->enabled) decision.reason = "variant_disabled";
            if (decision.reason) decision.preview = false;
        }
    }
    if (decision.reason) {
        record_alert_decision(*rt, decision.platform, decision.kind, "suppressed", decision.reason, decision.preview);
        co_return co_await present_suppressed(rt, job.id, std::move(spin));
    }

    // Drawn after the checks, so suppressed alerts use up no number. fetch_add returns the old
    // value, hence the + 1.
    const std::uint64_t sequence = ar.sequence.fetch_add(1) + 1;
    std::optional<std::string> fallback;
    if (job.valuation) fallback = job.valuation->amount_vnd;
    auto rendered = ::korvanel::alerts::rendering::build_render_context(job.event, fallback, sequence, job.preview);
    if (!rendered) co_return Error("alert_render_failed", "the alert could not be rendered");
    AlertQueueItem item = std::move(*rendered);
    // The rendered item takes the job's id and the possibly overridden kind, so that queue state,
    // pages and log all refer to the same alert.
    item.id = job.id;
    item.kind = kind;

    std::optional<std::string> spoken;
    if (variant->speech_enabled) {
        std::string text = render_without_music_request(variant->spoken_template, item);
        // A template that renders to blank text counts as no speech, so no synthesis is started
        // for silence.
        if (!text::trim_unicode(text).empty()) spoken = std::move(text);
    }
    // Shown as it is spoken: a music request's link never reaches the page.
    if (donation_music::parsing::is_music_command(item.donation_message)) {
        item.donation_message = donation_music::parsing::message_without_music_request(item.donation_message);
    }

    // Copied out of the settings, so the task on the blocking pool owns its value.
    const std::optional<std::string> chime_id = variant->chime_asset_id;
    auto chime = [rt, chime_id] { return chime_length_ms(*rt, chime_id); };
    auto chime_ms = co_await rt->io->run_blocking(std::move(chime));
    if (!chime_ms.ok()) co_return chime_ms.error();

    // 8 display seconds give 8 * 1000 + 1170 = 9170 ms.
    item.duration_ms = static_cast<std::uint64_t>(profile->display_seconds) * 1000 + 1170;
    item.audio_pending = spoken.has_value();

    std::optional<AlertSpeechResult> speech;
    if (spoken) {
        // On the runtime's blocking pool: a synthesis takes seconds, and the
        // server's handler pool is what requests wait for.
        auto job_fn = [rt, item, text = *spoken, engine = profile->tts_engine, voice = profile->voice_id,
                       language = profile->language, rate = profile->speech_rate, pitch = profile->speech_pitch,
                       chime = *chime_ms] {
            // The lambda holds copies of the text, the voice values and the item, so the pool
            // thread shares no locals with this coroutine.
            return finish_speech_job(*rt, item, text, engine, voice, language, rate, pitch, chime);
        };
        try {
            speech = co_await rt->io->run_blocking(std::move(job_fn));
        } catch (const std::exception& e) {
            // An exception costs the alert its speech but not its showing: speech stays empty and
            // the chime-only length applies below.
            log::warn(kPresentationTarget, "donation alert audio task failed", {{"error", e.what()}});
        }
        if (speech) item = speech->item;
    }

    // Read after the synthesis, so seconds spent on the speech do not eat into the display time.
    const std::int64_t now = ar.clock->unix_ms();
    item.starts_at = alert_time_text(now);
    item.audio_pending = false;
    std::uint64_t audio_ms = 0;
    // The speech result already includes the chime, so the chime is added on its own only when
    // there is no speech result.
    if (speech) audio_ms = speech->audio_ms;
    else if (*chime_ms > 0) audio_ms = add_sat(*chime_ms, 100);
    if (audio_ms > 0) item.audio_ends_at = alert_time_text(add_sat(now, audio_ms));
    // The waits below use the steady clock, as the wall clock may be set forward or back during an
    // alert.
    const auto triggered_at = ar.clock->steady_now();

    {
        // Listed before it is published, so a page connecting in between finds the alert in the
        // list. With a poisoned lock the alert still shows, but late pages miss it.
        auto guard = ar.pending.lock();
        if (guard.ok()) {
            auto& pending = **guard;
            prune_locked(pending, now);
            pending.push_back(item);
            while (pending.size() > kPendingLimit) pending.pop_front();
        }
    }
    if (speech) {
        // The chunks are sent after the synthesis has ended, ahead of the alert itself, and carry
        // its id so a page can match the two.
        for (const auto& chunk : speech->chunks) {
            publish_alerts_tts_chunk(*rt, Json{{"alertId", item.id}, {"platform", item.platform},
                                               {"preview", item.preview}, {"chunkIndex", chunk.sequence},
                                               {"sampleRate", chunk.sample_rate}, {"pcm16", chunk.pcm16}});
        }
    }
    // Serialised once, so the alert message and the audio message carry the same item.
    const Json item_json = ::korvanel::alerts::to_json(item);
    publish_alert_item(*rt, item_json);
    if (speech) {
        publish_alerts_audio_ready(*rt, Json{{"event", item_json}, {"streamed", speech->streamed},
                                             {"failed", speech->failed}});
    }
    record_alert_decision(*rt, item.platform, item.kind, "triggered", std::nullopt, item.preview);
    set_queue_item_state(*rt, item.id, "playing");

    // The spin is moved into the task, which must be mutable to pass it on; spin is used up after
    // this line.
    auto show = [rt, spin = std::move(spin)]() mutable { return present_spin(*rt, std::move(spin)); };
    auto shown = co_await rt->io->run_blocking(std::move(show));
    if (!shown.ok()) co_return shown.error();

    auto music_load = [rt] { return music_enabled(*rt); };
    auto music = co_await rt->io->run_blocking(std::move(music_load));
    if (!music.ok()) co_return music.error();

    const AlertHolds holds = plan_alert_holds(settings.queue_mode, item.duration_ms, audio_ms, *shown, *music);
    // The timer gets the full hold_ms even when this coroutine returns sooner, as it does in a
    // queue mode that does not wait.
    spawn_completion_timer(rt, item.id, holds.hold_ms);
    // Time since the trigger, so what the spin and the settings read took counts towards the two
    // later waits.
    auto elapsed = [&ar, triggered_at] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ar.clock->steady_now() - triggered_at).count());
    };
    // This wait runs its full length from here, unlike the next two. If 200 ms have passed since
    // the trigger, 3660 ms of audio end at about 3860, and a hold until 9170 then sleeps about
    // 5310 more.
    if (holds.audio_wait_ms > 0) {
        const auto wait = std::chrono::milliseconds(holds.audio_wait_ms);
        co_await ar.clock->sleep_for(wait);
    }
    if (holds.spin_until_ms > elapsed()) {
        const auto wait = std::chrono::milliseconds(holds.spin_until_ms - elapsed());
        co_await ar.clock->sleep_for(wait);
    }
    if (holds.hold_until_ms > elapsed()) {
        const auto wait = std::chrono::milliseconds(holds.hold_until_ms - elapsed());
        co_await ar.clock->sleep_for(wait);
    }
    co_return ok_status();
}

void prewarm_speech_for_settings(AppRuntime& rt, const ::korvanel::alerts::AlertSettings& settings) {
    // The service warms or stops its worker on a thread of its own, so a save
    // never waits for a voice model to load.
    if (!rt.tts) return;
    tts::service::prewarm(*rt.tts, settings.ai_voice_usage(), settings.speech_voice_ids());
}

}  // namespace korvanel::runtime::alerts
