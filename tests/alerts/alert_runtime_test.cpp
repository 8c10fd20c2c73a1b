// The alert queue, the dispatcher and the presentation on a runtime of a
// temporary root, with a manual clock: holds of many seconds are read from
// the clock's sleeps and ended by moving it, never waited for. The speech
// engine is a stand-in that answers a WAV file of a chosen length.
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "alert_runtime/alert_runtime.h"
#include "alert_runtime/media_index.h"
#include "alert_runtime/register.h"
#include "core/async/clock.h"
#include "core/async/io_runtime.h"
#include "core/json.h"
#include "harness/eventually.h"
#include "media_fixtures.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "runtime/runtime_state.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"

namespace korvanel::runtime::alerts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvanel::testing::eventually;
using Durations = std::vector<async::Clock::Duration>;

// Donations enter through enqueue, pass over a channel to the dispatcher and come back as queue
// entries, recorded decisions, pending alerts and realtime envelopes, which the tests compare with
// exact lists and numbers. The fixture builds one runtime per test, and a test picks one of two
// set-ups: with the dispatcher running on io_, or with the channel's receiver parked in the
// fixture. Tests that change the alert settings save them before installing. The runtime, its
// tasks and the fixture share clock_, so moving it is what lets a hold end. Tasks keep the runtime
// alive, which is why the teardown must finish their sleeps before it lets go.
class AlertRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two draws from the random device go into the folder name, so test processes running side
        // by side do not write into one another's root.
        root_ = fs::temp_directory_path() / ("korvanel-alert-runtime-" + std::to_string(rd()) + std::to_string(rd()));
        config_.root = config_.writable_root = root_;
        config_.data_root = root_ / "data";
        config_.sqlite_path = root_ / "data" / "korvanel.sqlite";
        config_.token_encryption_key_file = root_ / "data" / "settings.key";
        config_.alert_media_root = root_ / "media" / "alerts";
        config_.tts_cache_dir = root_ / "data" / "tts-cache";
        config_.voices_dir = root_ / "voices";
        fs::create_directories(config_.data_root);
        fs::create_directories(config_.alert_media_root);
        fs::create_directories(config_.tts_cache_dir);
        auto built = build(config_);
        ASSERT_TRUE(built.ok()) << built.error().full_text();
        rt_ = *built;
        // The runtime only borrows the io runtime through this pointer. The fixture owns it and
        // must keep it until the runtime is gone.
        rt_->io = &io_;
    }
    void TearDown() override {
        // Every sleep ends first, so no task is left parked on the clock.
        clock_->advance_for_tests(std::chrono::hours(24));
        // The result is not checked here, since a new sleep may still begin; the loop on the use
        // count below decides whether the teardown succeeded.
        eventually([&] { return clock_->sleeping_for_tests().empty(); }, 5s);
        if (rt_) rt_->features->stop(*rt_);
        // A completion timer can begin its sleep after that move; a task
        // parked on the clock holds the runtime, which holds the clock.
        const bool released = eventually([&] {
            // The clock moves again on each poll, so a sleep that starts between two polls is
            // ended by the next one. A use count of 1 means that only the fixture's own pointer is
            // left.
            clock_->advance_for_tests(std::chrono::hours(24));
            return rt_.use_count() == 1;
        }, 5s);
        EXPECT_TRUE(released) << "a task still holds the runtime";
        // The runtime goes before its root is deleted, because its database lies inside that
        // folder.
        rt_.reset();
        // The overload with an error code does not throw, so a leftover file cannot turn a passed
        // test into a failed one.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The stand-in engine speaks every text as a WAV of speech_ms_.
    void install_alerts() {
        // The callback captures the fixture and reads speech_ms_ when speech is made, not when it
        // is installed. It must not run after the fixture is destroyed, which the wait for
        // released tasks in the teardown ensures.
        install(*rt_, clock_, [this](const std::string&, const std::string&, const std::string&, const std::string&,
                                     int, int, std::vector<tts::service::AudioStreamChunk>&)
                                     -> Result<tts::service::SpeechOutcome> {
            // The name is the same for every text, so later speech overwrites earlier speech and a
            // test can predict the URL: 64 letters a, then .wav.
            const fs::path wav = config_.tts_cache_dir / (std::string(64, 'a') + ".wav");
            // The stream is a temporary that closes at the end of this statement, so the WAV is
            // complete on disk before the outcome naming it is returned.
            std::ofstream(wav, std::ios::binary) << korvanel::testing::media::wav(speech_ms_);
            return tts::service::SpeechOutcome{wav, "windows", std::nullopt, false};
        });
    }

    // Entries stay queued: nobody presents them.
    void install_without_dispatcher() {
        // With no io runtime set, install has nothing to run a dispatcher on, and the channel's
        // receiver stays available to be taken. The pointer is put back afterwards for the code
        // that runs during the test.
        rt_->io = nullptr;
        install_alerts();
        rt_->io = &io_;
        // The receiver is kept, not dropped, so the channel stays open and enqueue succeeds until
        // the channel is full.
        held_ = alert_runtime(*rt_)->take_receiver();
    }

    void save_settings(const std::function<void(::korvanel::alerts::AlertSettings&)>& change) {
        auto settings = ::korvanel::alerts::AlertSettings::defaults();
        // Alerts are off by default, so they are switched on before the caller's change runs. A
        // test that wants them off can therefore still say so in its change.
        settings.enabled = true;
        change(settings);
        auto saved = store::features::save_alert_settings(*rt_->store, rt_->session_id, settings);
        ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    }

    void add_chime(std::string id, std::uint64_t ms) {
        // Only the library record is stored and no sound file is written. The duration given here
        // is what the hold is computed from, so the size is just a plausible number.
        alert_media::AlertMediaLibrary library;
        alert_media::AlertMediaAsset asset;
        asset.id = std::move(id);
        asset.name = "chime";
        asset.kind = "audio";
        asset.file_name = asset.id + ".wav";
        asset.mime_type = "audio/wav";
        asset.size_bytes = 100;
        asset.duration_ms = ms;
        asset.created_at = "2026-01-01T00:00:00.000Z";
        asset.source = "upload";
        library.assets.push_back(asset);
        ASSERT_TRUE(store::put_alert_media(*rt_->store, library).ok());
    }

    // The external id decides whether two donations count as repeats, so tests vary it to get
    // separate alerts and reuse it to provoke suppression. The donor and the amount stay fixed.
    static MoneyEvent super_chat(std::string external_id, std::string message = "hello there") {
        MoneyEvent e;
        e.source = "youtube";
        e.external_id = std::move(external_id);
        e.type = MoneyEventType::super_chat;
        e.donor.name = "Viewer";
        e.original_money = OriginalMoney{"50000", "VND"};
        e.message = std::move(message);
        return e;
    }

    // Returns whether the alert was accepted into the queue. A preview skips the check for
    // repeats, and a given kind becomes part of the key that check uses.
    bool enqueue(const MoneyEvent& e, bool preview = false, std::optional<std::string> kind = std::nullopt) {
        return enqueue_donation_alert(*rt_, e, std::nullopt, preview, kind, std::nullopt, std::nullopt);
    }

    // The clock's sleeps once they are exactly `want` (the tasks reach their
    // waits on the io threads).
    bool sleeps_become(const Durations& want) {
        return eventually([&] {
            // Both sides are sorted because the order in which tasks reach their waits is not
            // fixed. The comparison is exact and counts duplicates, so an unexpected extra sleep
            // fails it as surely as a missing one. After a partial move of the clock the values
            // are the time remaining.
            auto now = clock_->sleeping_for_tests();
            std::sort(now.begin(), now.end());
            auto sorted = want;
            std::sort(sorted.begin(), sorted.end());
            return now == sorted;
        }, 5s);
    }

    std::vector<std::string> stages() {
        std::vector<std::string> out;
        // A decision with a reason reads as stage/reason, such as suppressed/duplicate, and one
        // without is the bare stage. One list comparison thus checks order, stage and reason
        // together.
        for (const auto& d : alert_decisions(*rt_)) out.push_back(d.stage + (d.reason ? "/" + *d.reason : ""));
        return out;
    }

    fs::path root_;
    AppConfig config_;
    // Declared before rt_ and so destroyed after it, which keeps the runtime's borrowed pointer
    // valid to the end.
    async::IoRuntime io_;
    std::shared_ptr<AppRuntime> rt_;
    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
    std::uint32_t speech_ms_ = 4000;
    // Filled only when a test installs without a dispatcher. It holds the channel open and does
    // not read from it.
    std::optional<async::Receiver<PresentationItem>> held_;
};

TEST(SpinHold, ResultHoldIsClampedThenCarriesTheWheelsTurn) {
    // The seconds are clamped to 1..30 and the turn adds a fixed 6880 ms: 6 gives 6000 + 6880 =
    // 12880, while 0 and -5 count as 1 and give 7880, and 45 counts as 30 and gives 36880.
    const std::pair<std::int64_t, std::uint64_t> cases[] = {
        {0, 7880}, {-5, 7880}, {1, 7880}, {6, 12880}, {30, 36880}, {45, 36880}};
    for (const auto& [seconds, hold] : cases) EXPECT_EQ(spin_hold_ms(seconds), hold) << seconds;
}

TEST(AlertHolds, QueueModeWaitsForTheAudioNotTheCard) {
    struct Case {
        const char* mode;
        std::uint64_t duration, audio;
        std::optional<std::uint64_t> spin;
        bool music;
        AlertHolds want;
    };
    // The card's hold is the longest of its duration, the audio waited for and the spin.
    // Sequential mode waits for the audio, so 5160 ms of it delays the next alert inside a card of
    // 9170 ms, and 20000 ms of it stretches a card of 4000 ms. Overlap mode ignores speech, giving
    // a wait of 0, but still waits when music is set: 1100 ms of audio, with the hold kept until
    // 9170 ms. A spin of 12880 ms outlasts the 9170 ms card and becomes the hold.
    const Case cases[] = {
        {"overlap", 9170, 0, std::nullopt, false, {9170, 0, 0, 0}},
        {"sequential", 9170, 5160, std::nullopt, false, {9170, 5160, 0, 0}},
        {"sequential", 9170, 0, std::nullopt, false, {9170, 0, 0, 0}},
        {"overlap", 9170, 5160, std::nullopt, false, {9170, 0, 0, 0}},
        {"overlap", 9170, 0, 12880, false, {12880, 0, 12880, 0}},
        {"overlap", 9170, 1100, std::nullopt, true, {9170, 1100, 0, 9170}},
        {"sequential", 4000, 20000, std::nullopt, false, {20000, 20000, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto got = plan_alert_holds(c.mode, c.duration, c.audio, c.spin, c.music);
        EXPECT_EQ(got.hold_ms, c.want.hold_ms) << c.mode << c.audio;
        EXPECT_EQ(got.audio_wait_ms, c.want.audio_wait_ms) << c.mode << c.audio;
        EXPECT_EQ(got.spin_until_ms, c.want.spin_until_ms) << c.mode << c.audio;
        EXPECT_EQ(got.hold_until_ms, c.want.hold_until_ms) << c.mode << c.audio;
    }
}

TEST(PendingAlerts, AnItemStaysUntilTheLaterOfItsCardAndItsAudio) {
    ::korvanel::alerts::AlertQueueItem item;
    item.starts_at = "2026-01-01T00:00:00.000Z";
    item.duration_ms = 9170;
    // The same instant as starts_at in milliseconds since the Unix epoch. The end is inclusive:
    // one millisecond before start + 9170 the item is kept, and exactly at that time it has
    // expired.
    const std::int64_t start = 1767225600000;
    EXPECT_FALSE(pending_item_expired(item, start + 9169));
    EXPECT_TRUE(pending_item_expired(item, start + 9170));
    // The audio now ends at 12000 ms, later than the card's 9170 ms, so the audio decides.
    item.audio_ends_at = "2026-01-01T00:00:12.000Z";
    EXPECT_FALSE(pending_item_expired(item, start + 11999));
    EXPECT_TRUE(pending_item_expired(item, start + 12000));
    // While audio is still pending its end is not known, so the item outlives both times, even
    // after more than eleven days.
    item.audio_pending = true;
    EXPECT_FALSE(pending_item_expired(item, start + 999'999'999));
}

TEST_F(AlertRuntimeTest, SequentialSpeechAndChimeHoldTheDispatcherThenTheTimerEndsTheEntry) {
    add_chime("0123456789abcdef0123456789abcdef", 1000);
    save_settings([](auto& s) {
        s.queue_mode = "sequential";
        s.youtube.variants["super_chat"].chime_asset_id = "0123456789abcdef0123456789abcdef";
    });
    install_alerts();
    ASSERT_TRUE(enqueue(super_chat("a1")));
    // 4000 ms of speech after 1000 ms of chime: (1000 + 60) + 4000 + 100.
    ASSERT_TRUE(sleeps_become({9170ms, 5160ms})) << clock_->sleeping_for_tests().size();
    auto entry = queue_snapshot(*rt_).items.at(0);
    EXPECT_EQ(entry.status, "playing");
    ASSERT_EQ(list_pending_alerts(*rt_).size(), 1u);
    const auto pending = list_pending_alerts(*rt_).at(0);
    EXPECT_EQ(pending.speech_audio_url, "/api/alerts/tts/" + std::string(64, 'a') + ".wav");
    EXPECT_FALSE(pending.audio_pending);

    clock_->advance_for_tests(5160ms);
    // The dispatcher's wait is over and only the entry's own time remains: 9170 - 5160 = 4010 ms.
    ASSERT_TRUE(sleeps_become({4010ms}));
    EXPECT_EQ(queue_snapshot(*rt_).total, 1u) << "the card stays until its own hold";
    clock_->advance_for_tests(4010ms);
    EXPECT_TRUE(eventually([&] { return queue_snapshot(*rt_).total == 0; }, 5s));
    EXPECT_TRUE(list_pending_alerts(*rt_).empty());
    const std::vector<std::string> want = {"queued", "audio_ready", "triggered"};
    EXPECT_EQ(stages(), want);
}

TEST_F(AlertRuntimeTest, StandaloneSpinsHoldTheDispatcherForTheirResultTime) {
    // The wheel's validator keeps resultHoldSeconds within 1..30, so the
    // clamp's outer cases are checked on the hold itself.
    EXPECT_EQ(spin_hold_ms(0), 7880u);
    EXPECT_EQ(spin_hold_ms(45), 36880u);
    // The two ends of the permitted range, 1 and 30 seconds, go through the whole path from stored
    // settings to the dispatcher's sleep.
    for (const auto& [seconds, hold] : {std::pair{1, 7880}, std::pair{30, 36880}}) {
        Json wheel = store::features::default_spinwheel_settings();
        wheel["enabled"] = true;
        wheel["syncWithNotifications"] = true;
        wheel["resultHoldSeconds"] = seconds;
        auto document = spinwheel::read_settings(wheel);
        ASSERT_TRUE(document.ok()) << document.error().full_text();
        ASSERT_TRUE(store::features::save_spinwheel(*rt_->store, rt_->session_id, std::move(*document)).ok());
        // Only the first pass installs. The second saves new wheel settings under the running
        // dispatcher, so its hold of 36880 ms also shows that the settings are read for the spin
        // and not just once at the start.
        if (!alert_runtime(*rt_)) install_alerts();
        // Both null arguments leave out an alert, so the spin is presented on its own and a single
        // sleep is expected.
        ASSERT_TRUE(enqueue_presentation(*rt_, nullptr, nullptr, Json{{"id", "spin"}}).ok());
        ASSERT_TRUE(sleeps_become({std::chrono::milliseconds(hold)})) << seconds;
        clock_->advance_for_tests(std::chrono::milliseconds(hold));
        // The dispatcher must be idle before the next pass, otherwise the second spin would wait
        // behind the first and its hold would not appear.
        ASSERT_TRUE(sleeps_become({})) << seconds;
    }
}

TEST_F(AlertRuntimeTest, RepeatsWithinTenMinutesAreSuppressedAndEachRepeatRenewsTheWindow) {
    install_without_dispatcher();
    EXPECT_TRUE(enqueue(super_chat("x")));
    // The times in seconds are 0 accepted, 500 refused, 1000 refused, 1600 accepted. At 1000 the
    // first alert is well over 600 seconds old, but the repeat at 500 started the window again. At
    // 1600 exactly 600 seconds have passed since the last repeat, and that is enough.
    clock_->advance_for_tests(500'000ms);
    EXPECT_FALSE(enqueue(super_chat("x")));
    clock_->advance_for_tests(500'000ms);
    EXPECT_FALSE(enqueue(super_chat("x"))) << "the repeat renewed the key";
    EXPECT_TRUE(enqueue(super_chat("x"), false, std::string("gift_received"))) << "another kind is another key";
    EXPECT_TRUE(enqueue(super_chat("x"), true));
    EXPECT_TRUE(enqueue(super_chat("x"), true)) << "previews are never deduplicated";
    clock_->advance_for_tests(600'000ms);
    EXPECT_TRUE(enqueue(super_chat("x")));
    const std::vector<std::string> want = {"queued", "suppressed/duplicate", "suppressed/duplicate", "queued",
                                           "queued", "queued", "queued"};
    EXPECT_EQ(stages(), want);
    // Of seven attempts two were suppressed. The five left are the first alert, the other kind,
    // two previews and the last alert; suppressed ones leave no entry.
    EXPECT_EQ(queue_snapshot(*rt_).total, 5u);
}

TEST_F(AlertRuntimeTest, AFullChannelTakesTheEntryBackAndSaysWhy) {
    install_without_dispatcher();
    // These 1024 entries fill the channel. They are previews because they share one external id,
    // and without that flag the second would already be suppressed as a repeat.
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(enqueue(super_chat("p"), true));
    // Subscribing after the channel is full leaves out the envelopes of the first 1024 entries, so
    // only those of the refused one are read.
    auto rx = subscribe(rt_->realtime);
    EXPECT_FALSE(enqueue(super_chat("p"), true));
    std::vector<std::string> types;
    Json overflow;
    while (auto item = rx.try_recv()) {
        // Only the first alternative of a received item carries an envelope; the others have no
        // type to compare.
        if (item->index() != 0) continue;
        const auto& envelope = std::get<0>(*item);
        types.emplace_back(envelope.type());
        if (envelope.type() == "alerts.queue_overflow") overflow = (*envelope)["payload"];
    }
    // The entry is published as it joins the queue and again as it is taken back, and then the
    // overflow is announced. The total is therefore 1024 again, not 1025.
    const std::vector<std::string> want = {"alerts.queue_updated", "alerts.queue_updated", "alerts.queue_overflow"};
    EXPECT_EQ(types, want);
    EXPECT_EQ(overflow, (Json{{"error", "no available capacity"}}));
    EXPECT_EQ(queue_snapshot(*rt_).total, 1024u);
    EXPECT_EQ(alert_decisions(*rt_).back().stage, "queue_failed");
    EXPECT_EQ(alert_decisions(*rt_).back().reason, "queue_full_or_closed");
}

TEST_F(AlertRuntimeTest, TheStateDocumentKeepsTheLastDecisions) {
    install_without_dispatcher();
    // One decision more than the 64 that are kept. The first has a stage of its own, so its
    // absence can be seen, and the last has no platform, to show what the document puts in its
    // place.
    for (int i = 0; i < 65; ++i) {
        record_alert_decision(*rt_, i == 64 ? std::nullopt : std::optional<std::string>("youtube"), "donation",
                              i == 0 ? "first" : "queued", std::nullopt, false);
    }
    const Json doc = state_snapshot(*rt_);
    ASSERT_EQ(doc["recentDelivery"].size(), 64u);
    EXPECT_EQ(doc["recentDelivery"][0]["stage"], "queued") << "the oldest is dropped";
    EXPECT_EQ(doc["recentDelivery"][63]["platform"], "unknown");
    // A missing reason stays in the document as null and is not left out, so a page finds the same
    // keys in each of these entries.
    EXPECT_EQ(doc["recentDelivery"][63]["reason"], nullptr);
    EXPECT_EQ(doc["recentDelivery"][63]["preview"], false);
}

// The portable folders are the feature's own: scanned by its start, merged
// into the stored media and found by id, rescanned only when they changed.
TEST_F(AlertRuntimeTest, TheFeatureScansThePortableFoldersAtItsStart) {
    // The folders are set on the runtime's own config, since build has already run by now.
    rt_->config.sticker_media_dir = root_ / "stickers";
    rt_->config.sound_media_dir = root_ / "sounds";
    fs::create_directories(rt_->config.sticker_media_dir);
    fs::create_directories(rt_->config.sound_media_dir);
    std::ofstream(rt_->config.sticker_media_dir / "wave.png", std::ios::binary) << korvanel::testing::media::png(128);
    auto bare = sync_portable_media_index(*rt_);
    ASSERT_TRUE(bare.ok()) << bare.error().full_text();
    EXPECT_TRUE(bare->assets.empty()) << "nothing is scanned before the feature starts";

    install_without_dispatcher();
    auto merged = sync_portable_media_index(*rt_);
    ASSERT_TRUE(merged.ok()) << merged.error().full_text();
    ASSERT_EQ(merged->assets.size(), 1u);
    // The id comes from the merged library, so this checks that an id given to a page leads back
    // to the file on disk. An unknown id gives an empty result, not an error.
    const auto found = find_portable_media(*rt_, merged->assets[0].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second.filename(), "wave.png");
    EXPECT_FALSE(find_portable_media(*rt_, "folder:missing"));

    std::ofstream(rt_->config.sound_media_dir / "ding.wav", std::ios::binary) << korvanel::testing::media::wav(500);
    auto rescanned = rescan_media_if_roots_changed(*rt_);
    ASSERT_TRUE(rescanned.ok()) << rescanned.error().full_text();
    // The result has two layers: the outer one says whether the scan worked, the inner one holds a
    // library only if the folders had changed. Here it contains the image found earlier and the
    // new sound.
    ASSERT_TRUE(*rescanned);
    EXPECT_EQ((*rescanned)->assets.size(), 2u);
    auto again = rescan_media_if_roots_changed(*rt_);
    ASSERT_TRUE(again.ok());
    // This call succeeds with an empty inner value, because the rescan before it already took in
    // ding.wav.
    EXPECT_FALSE(*again) << "unchanged folders are not scanned again";
}

TEST_F(AlertRuntimeTest, AFolderThatCannotBeListedFailsTheStart) {
    rt_->config.sticker_media_dir = root_ / "stickers";
    rt_->config.sound_media_dir = root_ / "sounds";
    fs::create_directories(rt_->config.sticker_media_dir);
    // A regular file stands where the sound folder should be, so the path exists but listing it
    // fails. The sticker folder is fine, which makes this one root enough to refuse the start.
    std::ofstream(rt_->config.sound_media_dir) << "not a folder";
    auto feature = make_feature(clock_, {});
    rt_->features->add(feature);
    EXPECT_FALSE(feature->start(*rt_).ok());
    // A failed start leaves no alert runtime behind, so nothing half installed can be found later.
    EXPECT_EQ(alert_runtime(*rt_), nullptr);
}

// Donations from several threads at once while the dispatcher empties the
// queue: publications never overlap, so the last one a page receives is the
// queue as it finally is, and a change made while another was published is
// never left out.
TEST_F(AlertRuntimeTest, ConcurrentChangesEndWithTheFinalQueuePublished) {
    install_alerts();
    auto rx = subscribe(rt_->realtime);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([this, t] {
            // Eight threads send 100 donations each, 800 in total, which fits the channel's 1024
            // places even if the dispatcher falls behind. The ids are distinct, so none is
            // suppressed as a repeat. Alerts are off by default, so the entries leave without a
            // hold and the queue can empty although the clock stands still.
            for (int i = 0; i < 100; ++i) enqueue(super_chat("c" + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(eventually([&] { return queue_snapshot(*rt_).total == 0; }, 20s));
    Json last;
    // The queue can be empty a moment before that state is published, so the channel is polled
    // until the newest snapshot shows a total of 0.
    const bool settled = eventually(
        [&] {
            while (auto item = rx.try_recv()) {
                if (item->index() != 0) continue;
                const auto& envelope = std::get<0>(*item);
                if (envelope.type() == "alerts.queue_updated") last = (*envelope)["payload"];
            }
            return last.is_object() && last["total"] == 0;
        },
        5s);
    EXPECT_TRUE(settled) << "the last publication is an older queue: " << last.dump();
    EXPECT_TRUE(last["items"].empty());
}

// A donation's request holds its envelopes until its answer, and the
// dispatcher may have published the queue again meanwhile: the held
// snapshot is older and must not be the last queue a page gets.
TEST_F(AlertRuntimeTest, AQueueSnapshotHeldPastANewerOneIsDropped) {
    install_without_dispatcher();
    auto rx = subscribe(rt_->realtime);
    HeldEnvelopes held;
    {
        // Within this scope the envelopes of the enqueue are collected instead of sent. Releasing
        // them keeps them past the scope, as a request does until its answer.
        RealtimeHold hold;
        ASSERT_TRUE(enqueue(super_chat("held")));
        held = hold.release();
    }
    ASSERT_TRUE(enqueue(super_chat("later")));
    // The held snapshot has a total of 1, but the second donation has already published a total of
    // 2. Sending it now adds nothing, so a single snapshot arrives.
    held.send();
    std::vector<Json> snapshots;
    while (auto item = rx.try_recv()) {
        if (item->index() != 0) continue;
        const auto& envelope = std::get<0>(*item);
        if (envelope.type() == "alerts.queue_updated") snapshots.push_back((*envelope)["payload"]);
    }
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots.back()["total"], 2);
}

// Suppressed alerts (alerts off, the default) go from waiting to preparing
// to gone in one stretch of the dispatcher: its changes share publications,
// and the last one is the empty queue.
TEST_F(AlertRuntimeTest, SuppressedAlertsShareTheDispatchersQueuePublications) {
    save_settings([](auto& s) { s.enabled = false; });
    install_alerts();
    auto rx = subscribe(rt_->realtime);
    constexpr int kDonations = 100;
    for (int i = 0; i < kDonations; ++i) ASSERT_TRUE(enqueue(super_chat("s" + std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return queue_snapshot(*rt_).total == 0; }, 10s));
    int publications = 0;
    Json last;
    const bool settled = eventually(
        [&] {
            while (auto item = rx.try_recv()) {
                if (item->index() != 0) {
                    // Publications are counted here, so lost messages would make the count too low
                    // and the upper limit meaningless. Returning true ends the polling at once.
                    ADD_FAILURE() << "the ring overflowed";
                    return true;
                }
                const auto& envelope = std::get<0>(*item);
                if (envelope.type() != "alerts.queue_updated") continue;
                ++publications;
                last = (*envelope)["payload"];
            }
            return last.is_object() && last["total"] == 0;
        },
        5s);
    EXPECT_TRUE(settled) << last.dump();
    // At most one per donation as it enters and one per stretch of the
    // dispatcher (the first may wait for the settings to be read). Fewer is
    // fine: a snapshot older than one already sent is dropped, not sent late.
    EXPECT_LE(publications, 2 * kDonations + 1);
    EXPECT_GE(publications, 1);
}

TEST_F(AlertRuntimeTest, DisabledAlertsAreSuppressedButAPreviewOfADisabledProfileShows) {
    save_settings([](auto& s) {
        // Both switches are off, the general one and the platform's own, so the preview later has
        // to pass both.
        s.enabled = false;
        s.youtube.enabled = false;
        s.queue_mode = "overlap";
    });
    install_alerts();
    ASSERT_TRUE(enqueue(super_chat("d1")));
    ASSERT_TRUE(eventually([&] { return queue_snapshot(*rt_).total == 0; }, 5s));
    EXPECT_EQ(stages().back(), "suppressed/notifications_disabled");
    EXPECT_TRUE(list_pending_alerts(*rt_).empty());

    auto item = build_alert_preview(*rt_, "youtube", "super_chat");
    ASSERT_TRUE(item.ok()) << item.error().full_text();
    // The amount is already display text, grouped with dots and followed by the currency sign.
    EXPECT_EQ(item->donation_amount, "50.000\xE2\x82\xAB");
    EXPECT_TRUE(item->preview);
    // The preview is built at once but presented on the io threads, so its pending item is waited
    // for. The clock is not moved afterwards, so the item cannot expire before it is read.
    ASSERT_TRUE(eventually([&] { return list_pending_alerts(*rt_).size() == 1; }, 5s));
    EXPECT_EQ(list_pending_alerts(*rt_).at(0).kind, "super_chat");
}

TEST_F(AlertRuntimeTest, PreviewsAcceptOnlyTheirPairsAndCountUp) {
    install_without_dispatcher();
    // A kind must belong to its platform and match by letter case: donation is refused for
    // youtube, and Donation with a capital is refused for zypage.
    for (const auto& [platform, kind] : {std::pair{"youtube", "donation"}, std::pair{"gank", "donate_music"},
                                         std::pair{"zypage", "Donation"}}) {
        auto refused = build_alert_preview(*rt_, platform, kind);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "alert_preview_kind_invalid");
    }
    auto first = build_alert_preview(*rt_, "youtube", "gift_received");
    auto second = build_alert_preview(*rt_, "youtube", "gift_received");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->kind, "gift_received");
    // Two previews with the same content still get rising sequence numbers, so a page can tell the
    // second from the first.
    EXPECT_GT(second->sequence, first->sequence);
    auto milestone = build_alert_preview(*rt_, "youtube", "membership_milestone");
    ASSERT_TRUE(milestone.ok()) << milestone.error().full_text();
    EXPECT_EQ(milestone->membership_months, 9u);
    auto gifts = build_alert_preview(*rt_, "youtube", "gift_membership");
    ASSERT_TRUE(gifts.ok());
    EXPECT_EQ(gifts->membership_quantity, 5);
    const auto queue = queue_snapshot(*rt_);
    // Four previews were accepted and the three refused ones left no entry. The items are in the
    // order in which they were enqueued.
    ASSERT_EQ(queue.total, 4u);
    EXPECT_EQ(queue.items[0].kind, "gift_received");
    EXPECT_EQ(queue.items[2].kind, "membership_milestone");
}

}  // namespace
}  // namespace korvanel::runtime::alerts
