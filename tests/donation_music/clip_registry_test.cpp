// The clip audio registry and what the audio route serves: tokens that
// expire, leases, the one authorized clip and its window, revocation and
// reset, and the byte-range table over a 1,000,000-byte clip.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "donation_music/clip_registry/clip_registry.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music::audio {
namespace {

using namespace std::chrono_literals;

// Each test gets its own folder and its own registry, so tokens, leases and cached entries never
// carry over. The clips are real files on disk, which lets tests shorten them while they are being
// served.
class ClipRegistry : public ::testing::Test {
protected:
    // Byte i of the file is i % 251, so a test can work out what any offset must hold. As 251 is
    // an odd prime, an offset wrong by a power of two shows up as a different value.
    std::shared_ptr<const clip_audio::DecodedClip> make_clip(const std::string& digest, std::uint64_t size = 1'000'000) {
        const auto path = root.path() / ("clip-" + digest + ".wav");
        {
            // The inner scope closes the stream, and with that writes out its buffer, before the
            // file is opened for reading below.
            std::ofstream out(path, std::ios::binary);
            for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
        }
        auto clip = std::make_shared<clip_audio::DecodedClip>();
        clip->digest = digest;
        clip->path = path;
        // The descriptor refers to the same file as the path, so a later resize through the path
        // is seen by reads through it, while the size recorded next to it stays as it was.
        clip->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        clip->size = size;
        clip->duration_ms = 30'000;
        clip->window = ClipWindow{0, 30'000, 30'000, false};
        return clip;
    }
    // Registers a new entry for the same source on each call, which lets tests fill the registry.
    // It uses EXPECT because ASSERT can't be used in a function that returns a value; a failed
    // registration leaves an empty token.
    AudioReference reference() {
        ResolvedAudio source;
        source.video_id = "dQw4w9WgXcQ";
        source.audio_url = "https://rr1.googlevideo.com/videoplayback?id=1";
        source.duration_ms = 200'000;
        auto token = state->register_entry(source);
        EXPECT_TRUE(token.ok());
        return AudioReference{source, token.ok() ? *token : "", state};
    }
    // A scan that authorization accepts: the entry's own token, the clip's own 30,000 ms, two
    // equal store numbers, a loaded store and no match. The refusal table below changes these one
    // at a time.
    ScannedClip scan_of(const AudioReference& r, std::shared_ptr<const clip_audio::DecodedClip> clip) {
        return ScannedClip{r.token, clip, 30'000, 7, 7, "loaded", false};
    }
    testing::TempRoot root;
    std::shared_ptr<MusicAudioState> state = std::make_shared<MusicAudioState>();
};

TEST_F(ClipRegistry, ATokenIsNotAuthorizedUntilItsClipIsThenServedWithinTheWindow) {
    const AudioReference r = reference();
    EXPECT_EQ(r.token.size(), 36u);
    // The entry is fetched once and kept, so the later checks show that authorization changes this
    // same object and not a replacement.
    auto entry = state->find(r.token);
    ASSERT_TRUE(entry);
    EXPECT_EQ(check_audio_token(*entry).error().code(), "music_audio_not_authorized");
    // Taken before the call, so the window can only measure as long as 340,000 ms or slightly
    // longer; the upper bound leaves one second for the call itself.
    const auto before = Clock::now();
    auto url = authorize_clip_audio(*state, r, scan_of(r, make_clip("a")));
    ASSERT_TRUE(url.ok()) << url.error().code();
    EXPECT_EQ(*url, "/api/music/audio/" + r.token);
    auto end = check_audio_token(*entry);
    ASSERT_TRUE(end.ok());
    // 30,000 ms of clip plus 310,000 ms.
    EXPECT_GE(*end - before, 340'000ms);
    EXPECT_LE(*end - before, 341'000ms);
    // The end itself is already outside: a check made exactly at that moment reports expiry.
    EXPECT_EQ(check_audio_token(*entry, *end).error().code(), "music_audio_expired");
}

TEST_F(ClipRegistry, AuthorizationRefusesWhatTheScanDidNotClear) {
    const AudioReference r = reference();
    auto clip = make_clip("a");
    struct Case {
        const char* name;
        ScannedClip scan;
    };
    // Each row departs from the accepted scan in one respect, such as 29,999 ms against the clip's
    // 30,000, or store numbers 7 and 8. No row succeeds, so the entry is still without a clip when
    // the next one is tried.
    const Case cases[] = {
        {"OtherToken", {"other", clip, 30'000, 7, 7, "loaded", false}},
        {"Matched", {r.token, clip, 30'000, 7, 7, "loaded", true}},
        {"OtherDuration", {r.token, clip, 29'999, 7, 7, "loaded", false}},
        {"StoreChanged", {r.token, clip, 30'000, 7, 8, "loaded", false}},
        {"StoreFailed", {r.token, clip, 30'000, 7, 7, "failed", false}},
        {"EmptyClip", {r.token, make_clip("e", 0), 30'000, 7, 7, "loaded", false}},
    };
    for (const Case& c : cases) {
        auto url = authorize_clip_audio(*state, r, c.scan);
        ASSERT_FALSE(url.ok()) << c.name;
        EXPECT_EQ(url.error().code(), "music_audio_not_authorized") << c.name;
    }
}

TEST_F(ClipRegistry, ASecondClipIsRefusedAndTheSameClipNeverWidensTheWindow) {
    const AudioReference r = reference();
    auto clip = make_clip("a");
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, clip)).ok());
    // The end is copied out, because the rest of the test compares later ends with this first one.
    const auto first_end = *state->find(r.token)->authorization();
    // The scan is as good as the first; only the clip differs, and an entry that already has one
    // keeps it.
    EXPECT_EQ(authorize_clip_audio(*state, r, scan_of(r, make_clip("b"))).error().code(), "music_audio_not_authorized");
    // Without the pause, an end worked out anew could fall on the same tick as the first and hide
    // a widened window.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, clip)).ok());
    EXPECT_EQ(*state->find(r.token)->authorization(), first_end);
    // An ended window stays ended.
    auto entry = state->find(r.token);
    // The time is passed in, 1 ms past the end, so the test needn't wait out the window; even a
    // request for another hour is then refused.
    EXPECT_FALSE(entry->authorize(clip, Clock::now() + 1h, first_end + 1ms).ok());
}

TEST_F(ClipRegistry, LeasesAreTwoAndAFifthEntryIsBusy) {
    const AudioReference r = reference();
    // Held in a variable to the end of the test, this lease takes one of the entry's two places
    // throughout.
    auto decode = lease_audio_entry(r);
    ASSERT_TRUE(decode.ok());
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, make_clip("a"))).ok());
    auto entry = state->find(r.token);
    ASSERT_TRUE(entry->try_lease());  // a request being served
    // The decode and the lease taken by hand fill both places, so serving would need a third. Once
    // one is given back the same call succeeds, and its result is dropped at once, which frees the
    // place again.
    EXPECT_EQ(serve_clip_audio(entry, false, {}).error().code(), "music_output_busy");
    entry->give_back();
    EXPECT_TRUE(serve_clip_audio(entry, false, {}).ok());

    // With the first reference these make four live entries. They share one source, so it is
    // entries that are counted, not videos.
    reference();
    reference();
    reference();
    ResolvedAudio fifth;
    EXPECT_EQ(state->register_entry(fifth).error().code(), "music_output_busy");
    // Past their deadline, entries make room and are revoked.
    EXPECT_TRUE(state->register_entry(fifth, Clock::now() + kEntryLifetime + 1s).ok());
    EXPECT_TRUE(entry->revoked());
}

TEST_F(ClipRegistry, RevocationAndResetExpireTokens) {
    const AudioReference released = reference();
    const AudioReference kept = reference();
    // Fetched before the reset, so that the flag on the entry itself can be read afterwards.
    auto kept_entry = state->find(kept.token);
    revoke_audio_entry(released);
    EXPECT_FALSE(state->find(released.token));
    // A reference outlives its entry; using it then answers expired, the same code a reset or an
    // ended window gives.
    EXPECT_EQ(lease_audio_entry(released).error().code(), "music_audio_expired");
    cancel_all_audio(*state);
    EXPECT_TRUE(kept_entry->revoked());
    EXPECT_EQ(check_audio_token(*kept_entry).error().code(), "music_audio_expired");
    EXPECT_EQ(lease_audio_entry(kept).error().code(), "music_audio_expired");
}

TEST_F(ClipRegistry, AnEvictionDropsOnlyTheSameAudioUrl) {
    ResolvedAudio source;
    source.video_id = "v";
    source.audio_url = "https://rr1.googlevideo.com/a";
    ResolvedAudio newer = source;
    newer.audio_url = "https://rr1.googlevideo.com/b";
    // Both sources carry the video id "v" but different addresses. Evicting the older one leaves
    // the newer in place, so a caller whose address went bad can't throw away a fresh resolution.
    state->cache_resolution(newer, Clock::now());
    state->evict_resolution(source);
    EXPECT_TRUE(state->cached_resolution("v"));
    // Caching the older source again replaces what was kept under "v", and now the eviction finds
    // its own address and removes it.
    state->cache_resolution(source, Clock::now());
    state->evict_resolution(source);
    EXPECT_FALSE(state->cached_resolution("v"));
}

TEST_F(ClipRegistry, TheResolutionCacheKeepsThirtyTwoVideosAndDropsTheOldest) {
    // Times are handed in, so ages are exact without sleeping: video7 gets the start itself, and
    // every other video n gets n + 1 seconds after it.
    const auto start = Clock::now();
    auto source = [](int n) {
        ResolvedAudio s;
        s.video_id = "video" + std::to_string(n);
        s.audio_url = "https://rr1.googlevideo.com/" + std::to_string(n);
        return s;
    };
    // Inserted out of age order: the oldest is not the first by key or insertion.
    for (int n = 0; n < 32; ++n) state->cache_resolution(source(n), start + std::chrono::seconds(n == 7 ? 0 : n + 1));
    state->cache_resolution(source(3), start + 100s);  // a video already kept takes no new room
    EXPECT_TRUE(state->cached_resolution("video7"));
    // The thirty-third video pushes out video7, the oldest at 0 s. Video0, next at 1 s, must stay,
    // which shows that one entry is dropped and no more.
    state->cache_resolution(source(32), start + 200s);
    EXPECT_FALSE(state->cached_resolution("video7"));
    for (int n : {0, 3, 31, 32}) EXPECT_TRUE(state->cached_resolution("video" + std::to_string(n))) << n;
    // Caching video3 again replaced its time of 4 s with 100 s, so a refreshed video also counts
    // as younger.
    EXPECT_EQ(state->cached_resolution("video3")->at, start + 100s);
}

std::string header(const ServedAudio& a, const std::string& name) {
    for (const auto& [n, v] : a.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// The whole body of a served range, piece by piece as the route sends it.
std::string read_body(ServedAudio& a) {
    std::string out;
    // An answer without a body reads as empty, not as a failure.
    if (!a.body) return out;
    for (;;) {
        auto piece = a.body->stream_clip();
        EXPECT_TRUE(piece.ok()) << piece.error().code();
        // An error and the empty piece that marks a normal end both leave the loop; the error has
        // been recorded just above, and going on after it could loop for ever.
        if (!piece.ok() || !*piece) break;
        EXPECT_LE((*piece)->size(), kStreamPieceBytes);
        out += **piece;
    }
    return out;
}

TEST_F(ClipRegistry, RangesOfAMillionByteClip) {
    const AudioReference r = reference();
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, make_clip("a"))).ok());
    auto entry = state->find(r.token);
    struct Case {
        std::vector<std::string> range;
        unsigned status;
        std::string content_range;
        std::size_t length;
    };
    // Both ends of a range are inclusive, so 10-19 is 10 bytes. An end past the file is pulled
    // back to 999,999, leaving 1 byte, while a start equal to the size has nothing to send and
    // becomes a 416 that names the size.
    const Case cases[] = {
        {{}, 200, "<none>", 1'000'000},
        {{"bytes=0-"}, 206, "bytes 0-999999/1000000", 1'000'000},
        {{"bytes=999999-2000000"}, 206, "bytes 999999-999999/1000000", 1},
        {{"bytes=10-19"}, 206, "bytes 10-19/1000000", 10},
        {{"bytes=1000000-"}, 416, "bytes */1000000", 0},
    };
    for (const Case& c : cases) {
        auto served = serve_clip_audio(entry, false, c.range);
        ASSERT_TRUE(served.ok()) << served.error().code();
        EXPECT_EQ(served->status, c.status);
        EXPECT_EQ(header(*served, "content-range"), c.content_range);
        EXPECT_EQ(header(*served, "content-length"), std::to_string(c.length));
        EXPECT_EQ(served->content_length, c.length);
        const std::string body = read_body(*served);
        EXPECT_EQ(body.size(), c.length);
        EXPECT_EQ(header(*served, "content-type"), "audio/wav");
        EXPECT_EQ(header(*served, "cache-control"), "no-store");
        if (c.length > 0) {
            // Skips the six characters of "bytes " and parses up to the dash: "bytes
            // 10-19/1000000" gives 10. A 200 has no such header and starts at 0.
            const std::uint64_t first = c.status == 206 ? std::stoull(c.content_range.substr(6)) : 0;
            // Checks 16 spread-out bytes of the whole clip, not a million. The step leaves 26 when
            // divided by 251, so neighbouring samples expect different values.
            for (std::size_t i = 0; i < body.size(); i += 65'537) {
                ASSERT_EQ(static_cast<unsigned char>(body[i]), (first + i) % 251) << i;
            }
        }
        // HEAD: the same head, and no file opened.
        auto head = serve_clip_audio(entry, true, c.range);
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(head->status, c.status);
        // Equal headers mean that HEAD still announces the content length of the body it leaves
        // out.
        EXPECT_EQ(head->headers, served->headers);
        EXPECT_FALSE(head->body);
    }
    // These come back as an error, unlike the well-formed range past the end above, which gets a
    // 416 answer. Suffix and multiple ranges, a second range header, a stray space, a capital
    // letter, a control byte, a 13-digit number and reversed ends are all refused.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"bytes=-500"}, {"bytes=0-1,5-6"}, {"bytes= 0-1"}, {"Bytes=0-1"},
          {"bytes=1234567890123-"}, {"bytes=5-4"}, {"bytes=0-1", "bytes=0-1"}, {"bytes=0-1\x01"}}) {
        auto served = serve_clip_audio(entry, false, bad);
        ASSERT_FALSE(served.ok()) << bad.front();
        EXPECT_EQ(served.error().code(), "music_audio_range_invalid") << bad.front();
    }
}

TEST_F(ClipRegistry, AClipCutShortWhileServedBreaksTheEntry) {
    const AudioReference r = reference();
    auto clip = make_clip("a");
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, clip)).ok());
    // The clip still records 1,000,000 bytes while its file now has 500,000. The difference is
    // found before a head goes out, so no length is promised that the file can't fill.
    std::filesystem::resize_file(clip->path, 500'000);
    auto entry = state->find(r.token);
    auto served = serve_clip_audio(entry, false, {});
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error().code(), "music_audio_unavailable");
}

TEST_F(ClipRegistry, AStreamEndsQuietlyWhenRevokedAndBreaksTheEntryWhenTheFileIsCut) {
    const AudioReference r = reference();
    auto clip = make_clip("a");
    ASSERT_TRUE(authorize_clip_audio(*state, r, scan_of(r, clip)).ok());
    auto entry = state->find(r.token);

    // Two streams hold both leases until they are dropped.
    auto first = serve_clip_audio(entry, false, {});
    auto second = serve_clip_audio(entry, false, {"bytes=0-"});
    ASSERT_TRUE(first.ok() && second.ok());
    // A HEAD has no body to stream but still needs a lease, so it too is busy while both streams
    // live.
    EXPECT_EQ(serve_clip_audio(entry, true, {}).error().code(), "music_output_busy");
    ASSERT_TRUE(first->body->stream_clip().ok());
    // Assigning an error destroys the result held there, and its stream with it, which gives the
    // lease back.
    first = Error("dropped", "dropped");
    EXPECT_TRUE(serve_clip_audio(entry, true, {}).ok());

    // Cut short under a running stream: the next read finds the end early.
    ASSERT_TRUE(second->body->stream_clip().ok());
    std::filesystem::resize_file(clip->path, 100'000);
    // The first piece was read before the cut, so this one carries what is left up to 100,000 and
    // the read after it finds nothing. The count of reads depends on the piece size: two pieces
    // must be enough to reach the cut.
    auto piece = second->body->stream_clip();
    ASSERT_TRUE(piece.ok());  // the bytes up to the cut are still there
    piece = second->body->stream_clip();
    ASSERT_FALSE(piece.ok());
    EXPECT_EQ(piece.error().code(), "music_audio_interrupted");
    // The whole entry goes, not just this stream, so any later request with the token is told it
    // has expired.
    EXPECT_TRUE(entry->revoked());
    EXPECT_EQ(check_audio_token(*entry).error().code(), "music_audio_expired");

    // Revoked under a running stream: it ends at its next piece, no error.
    const AudioReference other = reference();
    ASSERT_TRUE(authorize_clip_audio(*state, other, scan_of(other, make_clip("b"))).ok());
    auto other_entry = state->find(other.token);
    auto running = serve_clip_audio(other_entry, false, {});
    ASSERT_TRUE(running.ok());
    ASSERT_TRUE(running->body->stream_clip().ok());
    revoke_audio_entry(other);
    // Success without a value is the normal end of a stream; together with a remaining count of 0
    // it lets the sender stop without reporting a fault.
    auto after = running->body->stream_clip();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(running->body->remaining(), 0u);
}

// The background capture: one at a time, its flag in the current slot and
// in the live list that a reset raises, its permit back when it ends.
TEST_F(ClipRegistry, OneBackgroundCaptureRunsAtATime) {
    const ClipWindow window{60'000, 90'000, 30'000, false};
    start_deny_capture(state, "dQw4w9WgXcQ", window, true);  // no task yet: nothing
    // The permit is free, so the call without a task didn't keep it. The lock taken here is a
    // temporary and is released at the end of the statement.
    EXPECT_TRUE(state->background_permit().try_lock().holds());

    std::vector<DenyCapture> started;
    // The job is moved into the vector with its permit and flag, so the capture counts as running
    // for as long as the vector holds it.
    state->set_deny_capture_task([&](DenyCapture job) { started.push_back(std::move(job)); });
    start_deny_capture(state, "dQw4w9WgXcQ", window, true);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].video_id, "dQw4w9WgXcQ");
    EXPECT_EQ(started[0].window.start_ms, 60'000u);
    EXPECT_TRUE(started[0].risk_detected);
    EXPECT_TRUE(started[0].permit.holds());
    EXPECT_FALSE(started[0].cancel->load());

    // A capture asked for while another runs is dropped, not queued: it doesn't start later when
    // the permit comes back.
    start_deny_capture(state, "aaaaaaaaaaa", window, false);  // the permit is taken
    EXPECT_EQ(started.size(), 1u);

    // A weak pointer, because a shared one here would keep the old flag alive and spoil the check
    // below.
    std::weak_ptr<std::atomic<bool>> first_flag = started[0].cancel;
    started.clear();  // the capture ended: its permit is back
    start_deny_capture(state, "aaaaaaaaaaa", window, false);
    ASSERT_EQ(started.size(), 1u);
    // The newer capture's flag took the slot; the old one was let go, not raised.
    EXPECT_FALSE(release_handle(first_flag));
    EXPECT_FALSE(started[0].risk_detected);
    // The slot holds the newest flag.
    auto current = state->exchange_current_capture(nullptr);
    EXPECT_EQ(current, started[0].cancel);
    current.reset();

    const std::weak_ptr<std::atomic<bool>> handle = started[0].cancel;
    EXPECT_EQ(release_handle(handle), started[0].cancel);
    cancel_all_audio(*state);
    EXPECT_TRUE(started[0].cancel->load());
    // The reset used up the list as well as raising its flags, so a second one would find nothing
    // left to raise.
    EXPECT_TRUE(state->take_cancel_flags().empty());
}

}  // namespace
}  // namespace korvanel::donation_music::audio
