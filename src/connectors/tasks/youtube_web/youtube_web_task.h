// The YouTube web source: the live chat of one YouTube live video read
// through the owned browser. In video mode the configured address names the
// video; in channel mode the channel's live video is looked up every 30 s
// and followed. The task keeps the live-chat page attached and read, hands
// each response to the dispatch, reports the source's state and recovers
// from browser and page failures with fixed delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connectors/youtube_web/source_state.h"
#include "connectors/youtube_web_browser/reader.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"
#include "youtube_web_session/run_login.h"

namespace korvanel::async {
class IoRuntime;
}
namespace korvanel::connectors::tasks::youtube_web {

using std::chrono::milliseconds;

// Every wait of the task; tests run them short.
struct WebOptions {
    milliseconds recovering_wait{30000};
    milliseconds attach_step{5000};
    std::uint32_t attach_steps_cap = 6;
    milliseconds chat_disabled_wait{60000};
    milliseconds retry_floor{5000};
    milliseconds quick_retry{3000};
    milliseconds discovery_interval{30000};
    milliseconds discovery_page_limit{12000};
    youtube_web_browser::ReaderOptions reader;
    youtube_web_session::LoginOptions login;
};

struct WebContext {
    std::shared_ptr<youtube_web_session::YoutubeWebSession> session;
    async::IoRuntime* io = nullptr;
    runtime::connectors::ConnectorSender sender;
    WebOptions options;
};

// min(attempt, 6) x 5 s: 5, 10, ... 30 s, then 30 s for good.
milliseconds attach_backoff(std::uint32_t attempt, const WebOptions& options = {});
// The wait after a failed read with `code` and the reader's retry hint.
milliseconds read_retry_delay(std::string_view code, milliseconds hint, const WebOptions& options = {});

// The task body supervision spawns for "youtube_web".
boost::asio::awaitable<void> run_web_source(runtime::connectors::TaskLaunch launch);
boost::asio::awaitable<void> run_web_source_with(std::string address, std::optional<std::string> channel_address,
                                                 WebContext context);
// One video run for the video of `address`.
boost::asio::awaitable<void> run(std::string address, WebContext& context);
enum class LoginWait { continues, stopped };
boost::asio::awaitable<LoginWait> await_login(WebContext& context, ReporterState& reporter);

void register_youtube_web_task();

}  // namespace korvanel::connectors::tasks::youtube_web
