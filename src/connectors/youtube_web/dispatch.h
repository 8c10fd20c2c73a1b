// The dispatch of one normalised live-chat response of a video run: deleted,
// pending, repeated, backlog and out-of-time items are dropped, the rest go to
// the runtime as money events, YouTube gift items, chat messages and raw
// frames, with a summary per response and the live announcement.
//
// Money never waits behind chat: chat messages are offered without waiting
// and dropped when the channel is full; money events, gift items and raw
// frames wait for room.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "connectors/tasks/fields.h"
#include "core/json.h"
#include "engine_records/money_event.h"
#include "runtime/connectors/message.h"

namespace korvanel::connectors::youtube_web {

struct DeletionTargets {
    std::unordered_set<std::string> item_ids;
    std::unordered_set<std::string> author_ids;
};
// The items and authors that the renderer's deletion actions name.
DeletionTargets chat_item_deletion_target(const Json& live_chat_renderer);

}  // namespace korvanel::connectors::youtube_web

namespace korvanel::connectors::tasks::youtube_web {

inline constexpr std::string_view kSource = "youtube_web";
inline constexpr std::string_view kTransport = "youtube-web-browser";
inline constexpr std::string_view kLogTarget = "korvanel::connectors::tasks::youtube_web_task";

// What the dispatch needs of the attached live-chat page.
struct ChatPage {
    std::string channel_id;  // the streamed channel's id
};

struct DispatchSummary {
    std::uint64_t forwarded_chat = 0;
    std::uint64_t dropped_chat = 0;
    std::uint64_t skipped = 0;
    std::uint64_t out_of_window = 0;
    std::uint64_t forwarded_paid = 0;
    std::uint64_t forwarded_jewels = 0;
    std::uint64_t invalid_jewels = 0;
    std::uint64_t unrecognised_paid = 0;
    std::uint64_t invalid_identity = 0;
    std::uint64_t invalid_timestamp = 0;
    std::uint64_t unknown_paid_renderer = 0;
    // A paid renderer beside other members: YouTube changed the item's shape,
    // and the money in it would otherwise vanish unseen.
    std::uint64_t paid_with_extra_members = 0;
};

// Kept across the responses of one video run; a new video starts afresh.
struct DispatchState {
    SeenIdCache seen_ids{SeenIdCache::kLarge};
    SeenIdCache deleted_ids{SeenIdCache::kSmall};
    std::string transport{kTransport};
    std::uint64_t total_dropped_chat = 0;
    std::uint64_t total_unrecognised_paid = 0;
    // Shared with the video run: the page was (re)loaded, and the next
    // response must announce the chat again.
    bool navigated = false;
    bool announce_again = false;
    std::optional<runtime::Instant> first_live_at;
    std::optional<runtime::Instant> last_navigation_at;
    std::string last_announced_channel;
    DispatchSummary last_summary;
    std::uint64_t yields = 0;  // times a response gave the worker thread back
    std::function<runtime::Instant()> clock;  // now; empty: the system clock
};

enum class NextStep { read_again, go_live };

// `response`, `page` and `state` must outlive the call.
boost::asio::awaitable<NextStep> dispatch_chat_response(const Json& response, std::string video_id,
                                                        const ChatPage& page, DispatchState& state,
                                                        runtime::connectors::ConnectorSender sender);

bool is_pending_renderer(const Json& renderer);
std::optional<runtime::Instant> parse_timestamp_usec(const Json* value);
// One member named like "liveChatPaid...Renderer" that is not pending.
bool looks_like_paid_item(const Json& item);

}  // namespace korvanel::connectors::tasks::youtube_web
