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
#include "connectors/youtube_web/chat.h"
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

// One live-chat item as a chat message, with the standard emojis of its
// text when it holds any and neither a U+FFFC nor a ":shortcode:" (which
// mean YouTube already rendered its own emojis there); nothing for other
// kinds of item.
struct ChatItem {
    runtime::connectors::ProviderChatMessage message;
    std::optional<std::vector<runtime::connectors::EmojiImage>> standard_emojis;
};
std::optional<ChatItem> parse_chat_item(const Json& item);
// ":" then 1 to 128 characters that are neither white space nor ":", then ":".
bool has_shortcode(std::string_view text);

// Delay before the next attempt after `code` at `attempt`.
std::chrono::milliseconds retry_delay(std::string_view code, std::uint32_t attempt, const ChatOptions& options = {});

boost::asio::awaitable<void> run(std::string alert_box_url, runtime::connectors::ConnectorSender sender,
                                 async::IoRuntime& io, ChatOptions options = {});
boost::asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch);

}  // namespace korvanel::connectors::tasks::streamlabs_chat
