// The live-chat emoji feed: Data API chat carries the text of the channel's
// emojis but not their images, so a second long-lived task reads the same
// chat through YouTube's public live-chat page and hands every message it
// sees, with its emoji images, to the emoji triggers. It polls at the pace
// the chat's answers ask for, faster while emoji work waits, and drives the
// paid emoji resolution every 250 ms. It holds only a weak reference to the
// feature state, never its lock across a request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "throwing_sticker/emoji/chat_emoji.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::throwing_sticker::emoji_feed {

inline constexpr std::string_view kYouTubeOrigin = "https://www.youtube.com";
inline constexpr std::size_t kMaxAnswerBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxTokenBytes = 16'384;

// Starts the feed task on `io`; it ends when the state is gone or stopping.
void spawn_feed(async::IoRuntime& io, std::weak_ptr<ThrowingStickerState> state);

// The status label ("waiting", "live", "unavailable"): not for a YouTube
// web chat source, and with a target only while it is still the current one.
void set_status(ThrowingStickerState& state, const std::optional<emoji::FeedTarget>& target, std::string_view label);

// The next continuation token and poll timeout of a live-chat renderer.
std::optional<std::pair<std::string, std::chrono::milliseconds>> next_continuation(const Json& renderer);
// The first JSON value after the first occurrence of `marker`.
std::optional<Json> json_after_marker(std::string_view text, std::string_view marker);
// The page's INNERTUBE_CONTEXT that names a client version.
std::optional<Json> find_client_context(std::string_view page);

// The error of a refused request (429, 503) carries its wait; its code is
// "emoji_refused".
std::optional<std::chrono::seconds> refused_delay(const Error& error);
// An answer's body, or "emoji_response" (a status other than 2xx, a body
// over 2 MiB), or a refusal carrying the retry-after wait (15 s to a day).
Result<std::string> read_body(const net::HttpResponse& answer, std::int64_t now_unix);
// The retry-after value in seconds before the bounds: digits, or an HTTP
// date; none when it is neither.
std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix);

}  // namespace korvanel::throwing_sticker::emoji_feed
