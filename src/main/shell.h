// The application shell inside src/main: the process entry, the start-up and
// shutdown sequence and the control of a running copy. Only this folder
// includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_config.h"
#include "core/async/shutdown.h"
#include "core/error.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::main {

namespace asio = boost::asio;

enum class LaunchMode { Tray, Console, Shutdown };

// Carries Ctrl+C and SIGTERM to the shutdown signal. The signal watch starts
// before the shutdown signal exists, so a stop that arrives during start-up
// is remembered and delivered as soon as the signal is attached.
class StopRelay {
public:
    void request();
    bool requested() const { return requested_.load(); }
    void attach(const async::ShutdownSignal& sender);
    void detach();

private:
    std::atomic<bool> requested_{false};
    std::mutex mu_;
    async::ShutdownSignal sender_;
};

// What the process entry hands to the application's main.
struct AppContext {
    LaunchMode mode = LaunchMode::Tray;
    async::IoRuntime* io = nullptr;
    StopRelay* stop = nullptr;
    bool stop_watch_installed = false;
    // Console mode always counts as having a console; the other modes when
    // standard input or output is a terminal.
    bool has_console = false;
    // The program's own copy of .env.example, for an installed binary.
    std::string_view embedded_env_example;
};

int main(int argc, char** argv);

asio::awaitable<Status> run_app(const AppContext& ctx);

// The failures of a start that the streamer can mend (a damaged database or
// settings key, a folder that refuses writes, a full disk) as one Vietnamese
// sentence that names the file or folder and says what to do; any other error
// unchanged.
// `config` is null when the configuration itself failed.
Error explain_start_failure(const Error& error, const AppConfig* config);

// Opens the URL in the default browser unless KORVANEL_NO_BROWSER is exactly
// "1". Failures are ignored.
void open_dashboard_unless_disabled(std::string_view url);

// The record of the running copy in instance.json.
struct Instance {
    std::string app_id;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string url;
    std::string root;
    std::string executable;
    std::string started_at;
    std::string control_token;
};

inline constexpr std::string_view kInstanceAppId = "korvanel-native-v3";
inline constexpr std::string_view kInstanceTokenHeader = "x-korvanel-instance-token";

Result<std::string> generate_control_token();
// The file text: two-space indented JSON in the record's key order.
Result<std::string> instance_json(const Instance& instance);
Status write_instance(const Instance& instance, const std::filesystem::path& instance_path);
std::optional<Instance> read_instance(const std::filesystem::path& instance_path);
bool check_instance_owner(const Instance& instance, const AppConfig& config);
// The checks the shutdown client applies to the record's url (loopback IP
// literal, plain http, the record's port, no path, query or fragment). The
// probe and the browser use them too: a URL from the file is never fetched or
// opened unless it names this machine.
Status check_instance_url(const Instance& instance);
asio::awaitable<bool> probe_running_copy(const Instance& instance, async::IoRuntime& io);
asio::awaitable<Status> request_shutdown(const AppConfig& config, async::IoRuntime& io);

// "2026-01-15T10:20:30.123+00:00": the instance file's start time.
std::string instance_started_at_now();

}  // namespace korvanel::main
