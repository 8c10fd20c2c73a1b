// The speech cache's size bound: the least recently used sentences go first,
// on a real folder, and through the front door over a long run of distinct
// sentences with a small bound.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "harness/temp_root.h"
#include "tts/service/service.h"
#include "tts/speech_cache.h"
#include "tts/speech_files.h"
#include "tts/windows_speech.h"

namespace korvanel::tts {
namespace {

namespace fs = std::filesystem;
using korvanel::testing::TempRoot;

std::string hex_name(char digit) { return std::string(64, digit) + ".wav"; }

void write_file(const fs::path& path, std::size_t bytes, fs::file_time_type used) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    fs::last_write_time(path, used);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
    return total;
}

TEST(SpeechCacheTrim, RemovesTheLeastRecentlyUsedUntilTheBoundHolds) {
    const auto now = fs::file_time_type::clock::now();
    using std::chrono::minutes;
    struct Case {
        std::uint64_t limit;
        std::vector<std::string> left;  // cache files kept, by their digit
    };
    // a oldest (100 B), b (200 B), c in hand (300 B), d newest (100 B).
    const Case cases[] = {
        {1000, {"a", "b", "c", "d"}},
        {700, {"a", "b", "c", "d"}},
        {450, {"c", "d"}},
        {100, {"c"}},  // the file in hand stays even alone over the bound
    };
    for (const auto& c : cases) {
        TempRoot root;
        const fs::path dir = root.path();
        write_file(dir / hex_name('a'), 100, now - minutes(40));
        write_file(dir / hex_name('b'), 200, now - minutes(30));
        write_file(dir / hex_name('c'), 300, now - minutes(35));
        write_file(dir / hex_name('d'), 100, now - minutes(1));
        write_file(dir / "notes.txt", 5000, now - minutes(90));     // not ours: never counted or removed
        write_file(dir / "left-over.tmp", 5000, now - minutes(20));  // a write that never finished
        write_file(dir / "writing.tmp", 5000, now);                  // a write in progress
        const auto trim = trim_speech_cache(dir, c.limit, dir / hex_name('c'));
        std::vector<std::string> expected{"notes.txt", "writing.tmp"};
        for (const auto& digit : c.left) expected.push_back(hex_name(digit[0]));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir), expected) << "limit " << c.limit;
        std::uint64_t kept = 0;
        for (const auto& digit : c.left) kept += fs::file_size(dir / hex_name(digit[0]));
        EXPECT_EQ(trim.bytes, kept) << "limit " << c.limit;
    }
}

// Four samples of 16-bit mono PCM per byte of the document, so distinct
// sentences make files of distinct lengths (about 1.5 KB), each a WAV that
// plays.
std::string wav_for(const std::string& text) {
    const std::uint32_t data = static_cast<std::uint32_t>(text.size() * 2 * 4);
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string wav = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16);
    wav += std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
    wav += "data" + le32(data) + std::string(data, '\x11');
    return wav;
}

class CountingPlatform : public SpeechPlatform {
public:
    explicit CountingPlatform(std::shared_ptr<std::atomic<int>> spoken) : spoken_(std::move(spoken)) {}
    Result<std::vector<LocalVoice>> voices() override { return std::vector<LocalVoice>{}; }
    Result<std::string> speak_ssml(const std::string& ssml, const std::string&) override {
        ++*spoken_;
        return wav_for(ssml);
    }
    Result<std::string> speak_text(const std::string& text, const std::string&) override { return wav_for(text); }

private:
    std::shared_ptr<std::atomic<int>> spoken_;
};

TEST(SpeechCacheBound, HoldsAcrossTwoThousandDistinctSentencesAndKeepsTheOnesInUse) {
    TempRoot root;
    const fs::path cache = root.path() / "data" / "tts-cache";
    auto spoken = std::make_shared<std::atomic<int>>(0);
    auto thread = SpeechThread::start(std::make_unique<CountingPlatform>(spoken));
    ASSERT_TRUE(thread.ok());
    auto service = service::refresh_engine(root.path() / "data" / "tts-engine" / "vieneu-v3-turbo", cache,
                                           root.path() / "voices", *thread);
    constexpr std::uint64_t kLimit = 96 * 1024;  // about sixty sentences
    service->set_cache_limit_for_tests(kLimit);
    auto say = [&](const std::string& text) {
        std::vector<service::AudioStreamChunk> chunks;
        return service::synthesize_for_alert(*service, "windows", text, "", "vi-VN", 0, 0, chunks);
    };
    const std::string regular = "Cảm ơn cả nhà đã ủng hộ buổi live hôm nay!";
    std::uint64_t largest = 0;
    for (int i = 0; i < 2000; ++i) {
        auto outcome = say("Cảm ơn người xem số " + std::to_string(i) + " đã donate");
        ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
        largest = std::max(largest, folder_bytes(cache));
        if (i % 20 == 0) {
            const int before = spoken->load();
            ASSERT_TRUE(say(regular).ok());
            // Said every twenty sentences, it is never the oldest: after its
            // first time it is always answered from the cache.
            if (i > 0) {
                EXPECT_EQ(spoken->load(), before) << "sentence " << i;
            }
        }
    }
    EXPECT_LE(largest, kLimit);
    EXPECT_GT(largest, kLimit / 2) << "the cache is used up to its bound";
    EXPECT_EQ(spoken->load(), 2001);

    const int before = spoken->load();
    auto cached = say(regular);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(spoken->load(), before) << "answered from the cache";
    EXPECT_EQ(wav_file_duration_ms(cached->audio_path), wav_duration_ms(wav_for(windows_speech_ssml(regular, "vi-VN", 0, 0))));
    ASSERT_TRUE(say("Cảm ơn người xem số 0 đã donate").ok());
    EXPECT_EQ(spoken->load(), before + 1) << "the first sentence was removed long ago and is spoken again";
    EXPECT_LE(folder_bytes(cache), kLimit);
}

}  // namespace
}  // namespace korvanel::tts
