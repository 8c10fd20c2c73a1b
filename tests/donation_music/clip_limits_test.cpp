// The clip decode worker's two time limits at their full length: a worker
// that only waits is stopped by the 55 s wall limit, and one that only
// computes is ended by the 20 s CPU limit. Long by nature; the wall test
// sleeps, the CPU test burns 20 s of one core.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>

#include "donation_music/clip_audio/launcher.h"
#include "harness/temp_root.h"

namespace korvanel::donation_music::clip_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WorkerLimits : public ::testing::Test {
protected:
    // A Python worker that reads its request and then runs `body`.
    WorkerLaunch launch_of(const std::string& name, const std::string& body) {
        const auto exe = root.write(name + ".py", "#!/usr/bin/python3\nimport sys, time\nsys.stdin.buffer.read()\n" + body + "\n");
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(clips());
        WorkerLaunch l;
        l.executable = exe;
        l.request = "{}";
        l.window = ClipWindow{0, 100, 100, false};
        l.cancel = std::make_shared<std::atomic<bool>>(false);
        l.clips_folder = clips();
        return l;
    }
    std::filesystem::path clips() const { return root.path() / "clips"; }
    testing::TempRoot root;
};

TEST_F(WorkerLimits, AWorkerStillRunningAfterFiftyFiveSecondsIsStopped) {
    const WorkerLaunch l = launch_of("sleeps", "time.sleep(120)");
    ASSERT_EQ(l.wall_limit, 55s);
    const auto began = Clock::now();
    auto clip = launch_decode_worker(l);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error().code(), "music_clip_source_timeout");
    EXPECT_GE(took, 55s);
    EXPECT_LT(took, 58s);
    EXPECT_TRUE(std::filesystem::is_empty(clips()));
}

TEST_F(WorkerLimits, AWorkerComputingPastTwentySecondsOfCpuIsEnded) {
    const auto began = Clock::now();
    auto clip = launch_decode_worker(launch_of("computes", "while True:\n    pass"));
    const auto took = Clock::now() - began;
    ASSERT_FALSE(clip.ok());
    // Ended by the kernel, well before the wall limit: with the soft and the
    // hard CPU limit equal, the hard one's SIGKILL comes first.
    EXPECT_EQ(clip.error().code(), "music_clip_decode_failed");
    const std::string& why = clip.error().message();
    EXPECT_TRUE(why.find("signal " + std::to_string(SIGKILL)) != std::string::npos ||
                why.find("signal " + std::to_string(SIGXCPU)) != std::string::npos)
        << why;
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 55s);
    EXPECT_TRUE(std::filesystem::is_empty(clips()));
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio
