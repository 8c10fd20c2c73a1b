// The Streamlabs chat poller: with the widget token of the streamer's
// alert-box URL it asks Streamlabs for the access token of the linked YouTube
// account, finds the active broadcast through Streamlabs' YouTube proxy and
// polls its live chat, handing each message to the chat features. It moves
// no money. The access token lives in the task's memory only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "runtime/connectors/message.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::tasks::streamlabs_chat {

inline constexpr std::string_view kSource = "streamlabs";
inline constexpr std::string_view kChatTransport = "streamlabs_poll";

struct ChatOptions {
    std::string api_origin = "https://streamlabs.com";
    std::chrono::milliseconds request_limit{12000};
    std::chrono::milliseconds poll_floor{5000};
    // Streamlabs' interval is followed up to this, so a wrong answer cannot
    // stall the chat for hours.
    std::chrono::milliseconds poll_ceiling{30000};
    std::chrono::milliseconds no_live_wait{30000};
    std::chrono::milliseconds penalty_wait{60000};
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds backoff_floor{5000};
    std::chrono::milliseconds long_lived{60000};
};

struct ChatPage {
    std::vector<Json> items;
    std::string next_page_token;
    std::chrono::milliseconds interval{5000};
};
Result<ChatPage> parse_messages(const Json& answer, const ChatOptions& options = {});
// The access token in the widget-config answer.
Result<std::string> youtube_account(const Json& widget_config);

struct Broadcast {
    std::string video_id;
    std::string channel_id;
    std::string live_chat_id;
};
// The active broadcast with a live chat, the most recently started one.
Result<std::optional<Broadcast>> read_broadcast(const Json& answer);
// One live-chat item as a chat message, or none for other kinds.
std::optional<runtime::connectors::ProviderChatMessage> read_chat_item(const Json& item);

// Delay before the next attempt after `code` at `attempt`.
std::chrono::milliseconds retry_delay(std::string_view code, std::uint32_t attempt, const ChatOptions& options = {});

boost::asio::awaitable<void> run(std::string alert_box_url, runtime::connectors::ConnectorSender sender,
                                 async::IoRuntime& io, ChatOptions options = {});
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

}  // namespace korvanel::connectors::tasks::streamlabs_chat
