// The machine's real voices: espeak-ng behind the speech thread, its WAV
// checked by sox as a player would read it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "harness/temp_root.h"
#include "tts/speech_files.h"
#include "tts/windows_speech.h"

namespace korvanel::tts {
namespace {

using korvanel::testing::TempRoot;

// Speaks sentences through a SpeechThread and judges the WAV files by their length and their
// samples. The fixture starts the thread on the system's speech platform and gives the files a
// temporary folder. Lengths come from sox, run through a shell pipe whose output is collected
// here, so the project's own duration reading is checked against an independent one. If the pipe
// cannot be opened the text is empty, and turning it into a number throws, which fails the test.
std::string run_text(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    // A line longer than 255 characters arrives in several pieces, which the loop joins again.
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

// sox's own reading of the file, in seconds.
double sox_seconds(const std::filesystem::path& wav) { return std::stod(run_text("sox --i -D '" + wav.string() + "'")); }

class SystemVoices : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the thread
    // without checking it.
    void SetUp() override {
        auto t = SpeechThread::start(make_system_speech_platform());
        ASSERT_TRUE(t.ok());
        thread = *t;
    }
    std::shared_ptr<SpeechThread> thread;
    TempRoot root;
};

TEST_F(SystemVoices, ListsTheInstalledVoicesVietnameseFirst) {
    auto voices = thread->list_voices();
    ASSERT_TRUE(voices.ok()) << voices.error().full_text();
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_GT(voices->size(), 3u);
    EXPECT_TRUE((*voices)[0].language.starts_with("vi")) << (*voices)[0].language;
    // Turns true at the first voice of another language and never back. With vi, vi, en, vi the
    // fourth voice fails, so the Vietnamese voices have to form one block at the front.
    bool left_vietnamese = false;
    for (const auto& v : *voices) {
        EXPECT_TRUE(v.gender == "VoiceGender(0)" || v.gender == "VoiceGender(1)") << v.gender;
        EXPECT_EQ(v.engine, "windows");
        EXPECT_FALSE(v.id.empty());
        if (!v.language.starts_with("vi")) left_vietnamese = true;
        else EXPECT_FALSE(left_vietnamese) << "Vietnamese voices come first";
    }
}

TEST_F(SystemVoices, ASpokenSentenceIsRealAudioAsLongAsTheSentence) {
    const std::string short_text = "Cảm ơn bạn.";
    const std::string long_text =
        "Cảm ơn bạn Minh đã ủng hộ năm mươi nghìn đồng, chúc bạn một buổi tối thật vui vẻ và nhiều may mắn nhé.";
    auto short_wav = windows_speech_synthesize(*thread, root.path(), short_text, "", "vi-VN", 0, 0);
    auto long_wav = windows_speech_synthesize(*thread, root.path(), long_text, "", "vi-VN", 0, 0);
    ASSERT_TRUE(short_wav.ok()) << short_wav.error().full_text();
    ASSERT_TRUE(long_wav.ok()) << long_wav.error().full_text();
    const double short_s = sox_seconds(*short_wav), long_s = sox_seconds(*long_wav);
    EXPECT_GT(short_s, 0.3);
    EXPECT_GT(long_s, 3.0) << "about twenty words";
    // The ratio catches audio of a fixed length or mostly padding, which could still pass the two
    // minimum lengths.
    EXPECT_GT(long_s, 3 * short_s);
    // The project's own reading, in milliseconds, may differ from sox by at most 10 ms.
    EXPECT_NEAR(static_cast<double>(*wav_file_duration_ms(*long_wav)) / 1000.0, long_s, 0.01);

    // A faster rate says the same sentence in less time.
    auto fast = windows_speech_synthesize(*thread, root.path(), long_text, "", "vi-VN", 50, 0);
    ASSERT_TRUE(fast.ok());
    // At least 15% shorter: a sentence of 6 s would have to end before 5.1 s.
    EXPECT_LT(sox_seconds(*fast), long_s * 0.85);
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The streamer's chosen voice speaks, whatever the profile's language says:
// the language only picks a voice when none is chosen.
TEST_F(SystemVoices, EveryChosenVoiceSoundsItsOwnUnderOneLanguage) {
    const std::string text = "Cảm ơn Khoai Lang đã donate năm mươi nghìn đồng";
    std::vector<std::string> audio;
    for (const char* voice : {"", "aav/vi", "aav/vi-VN-x-south", "gmw/en"}) {
        auto wav = windows_speech_synthesize(*thread, root.path(), text, voice, "vi-VN", 0, 0);
        ASSERT_TRUE(wav.ok()) << voice << ": " << wav.error().full_text();
        const std::string bytes = read_bytes(*wav);
        // More than the header alone, so there are samples to compare and the cut at 44 is within
        // the string.
        ASSERT_GT(bytes.size(), 44u) << voice;
        // Drops the 44 header bytes, so that two recordings differ only if their samples do and
        // not because a header field does.
        audio.push_back(bytes.substr(44));
    }
    // Compares each pair once: four recordings give six comparisons. The numbers in a failure
    // message are positions in the voice list above.
    for (std::size_t a = 1; a < audio.size(); ++a) {
        for (std::size_t b = a + 1; b < audio.size(); ++b) EXPECT_NE(audio[a], audio[b]) << a << " and " << b;
    }
}

}  // namespace
}  // namespace korvanel::tts
