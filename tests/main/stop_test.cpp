// The real program from its start to a streamer's Ctrl+C, with donations
// recorded and page sockets still open at the stop. It must exit 0 and, in a
// sanitizer build, with nothing reported: the way down lets the runtime and
// what it owns go before the io runtime whose strands and timers they hold,
// and every thread's crash handlers' stack is one the thread may give back.
// Run with the sanitizer's own signal stacks and without them, since the
// program gives its threads stacks of its own only where there are none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/websocket_client.h"
#include "harness/program_start_up.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

struct StopCase {
    const char* name;
    // Added to the sanitizer options the run was given; empty: as given.
    const char* asan_options;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

// What a sanitizer writes when it finds something (a report, a failed check
// of its own, a leak) and the undefined-behaviour checks' report line.
constexpr const char* kSanitizerWords[] = {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                                           "runtime error:"};

class ProgramStop : public ::testing::TestWithParam<StopCase> {
protected:
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env;
        if (*GetParam().asan_options != '\0') {
            const char* given = std::getenv("ASAN_OPTIONS");
            std::string options = given != nullptr ? given : "";
            if (!options.empty()) options += ":";
            env["ASAN_OPTIONS"] = options + GetParam().asan_options;
        }
        return env;
    }

    std::unique_ptr<net::WebSocketClient> open_page(const std::string& path) {
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + path;
        auto client = io_.block_on(net::WebSocketClient::connect(url, {{"Origin", app_->base_url()}}, 10s));
        EXPECT_TRUE(client.ok()) << path << ": " << (client.ok() ? "" : client.error().full_text());
        return client.ok() ? std::move(*client) : nullptr;
    }

    // Reads until the timer state of `version` (or a later one) arrives.
    bool reaches_timer_version(net::WebSocketClient& page, std::int64_t version) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto message = io_.block_on(page.read(left));
            if (!message.ok()) return false;
            const Json envelope = Json::parse(message->data, nullptr, false);
            if (envelope.is_object() && envelope.value("type", "") == "timer.updated" &&
                envelope["payload"].value("version", std::int64_t{-1}) >= version) {
                return true;
            }
        }
        return false;
    }

    async::IoRuntime io_{async::IoRuntimeOptions{1, 1}};
    std::unique_ptr<RunningProgram> app_;
};

TEST_P(ProgramStop, CtrlCWithDonationsAndOpenPagesExitsCleanly) {
    // A sanitized program starts slowly on a loaded machine.
    ASSERT_TRUE(start_until_healthy(app_, {.args = {"--console"}, .env = environment()}, 90s));
    auto dashboard = open_page("/ws");
    auto overlay = open_page("/ws?view=/overlay/timer");
    ASSERT_TRUE(dashboard && overlay);

    constexpr int kDonations = 3;
    for (int i = 0; i < kDonations; ++i) {
        auto [status, outcome] =
            dashboard_call(*app_, "POST", "/api/events/manual", R"({"amount":"20.000","currency":"VND"})");
        ASSERT_EQ(status, 201) << outcome.dump();
        EXPECT_EQ(outcome["outcome"], "processed");
    }
    EXPECT_TRUE(reaches_timer_version(*overlay, kDonations)) << "the overlay page saw every donation's timer";

    // Both pages stay open through the stop.
    app_->send_signal(SIGINT);
    const std::optional<int> exit_code = app_->wait_exit(60s);
    const std::string errors = app_->stderr_text();
    EXPECT_EQ(exit_code, 0) << errors;
    for (const char* word : kSanitizerWords) EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr(word)));
}

INSTANTIATE_TEST_SUITE_P(SignalStacks, ProgramStop,
                         ::testing::Values(StopCase{"TheSanitizersOwn", ""},
                                           StopCase{"OnlyThePrograms", "use_sigaltstack=0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanel::testing
