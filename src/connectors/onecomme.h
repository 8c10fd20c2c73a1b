// OneComme: the rules of its local address, the push-socket address and
// messages, the mapping of one comment (money event, gift receipt, stored
// copy), the chat record of a comment, and the comment-log cursor. All pure;
// the comment-log reader, the push chat, the bridge route and the replay of
// stored frames share them, so every road gives the same event for a comment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine_records/money_event.h"
#include "runtime/connectors/message.h"

namespace korvanel::connectors::onecomme {

inline constexpr std::string_view kSource = "onecomme";
inline constexpr std::string_view kLogTransport = "comment-log";
inline constexpr std::string_view kLogChatLabel = "onecomme_log";
inline constexpr std::string_view kPushChatLabel = "onecomme_push";

// ---- Addresses -----------------------------------------------------------

// The origin ("http://localhost:11180") of a loopback OneComme address;
// nothing for any other host or scheme.
std::optional<std::string> normalize_local_url(std::string_view text);
// "ws://<host>:<port>/sub?p=comments,connected" ("wss" for https).
std::optional<std::string> comments_socket_url(std::string_view local_url);
// The comments of a push message; empty for other types, the replay sent on
// connecting ("init") and lists of more than 1,000 comments.
std::vector<Json> parse_push_message(const Json& message);

// ---- One comment -----------------------------------------------------------

runtime::Donor author_of(const Json& data);
std::optional<std::int64_t> gift_count(const Json& data);
std::optional<std::string> membership_of(const Json& data);
// The comment text without HTML (img tags give their alt text), entities
// decoded and white space collapsed; nothing when empty or over 16 KiB.
std::optional<std::string> message_text(const Json& data);

// A YouTube super chat, super sticker, membership or gift of memberships.
std::optional<runtime::MoneyEvent> map_money_comment(const Json& comment);
// A received gifted membership (alert only, never the ledger).
std::optional<runtime::MoneyEvent> gift_received_event(const Json& comment);
// The copy kept as the raw frame: a gift receipt loses everything about its
// receiver; a gift's receiver list becomes its length.
Json stored_comment_payload(const Json& comment);
// The raw frame's event type: the gift type, else "gift", else "comment".
std::string comment_event_type(const Json& comment);

// The comment's own id (`data.id`), used to forward a comment to the chat
// features once when both the log and the push socket bring it.
std::optional<std::string> comment_id(const Json& comment);

// ---- Comment-log cursor ------------------------------------------------------

// The folder as the cursor names it: absolute, no trailing separators, lower case.
std::string folder_key(const std::filesystem::path& folder);

struct LogCursor {
    std::uint64_t version = 3;
    std::string directory;
    std::map<std::string, std::uint64_t> files;  // key order is byte order
};
// Compact JSON, keys in the order version, directory, files.
std::string write_log_cursor(const LogCursor& cursor);
// Nothing for text that is not a cursor of version 2 or 3.
std::optional<LogCursor> read_log_cursor(std::string_view text);

// The complete lines of a chunk of log bytes (up to its last line feed):
// UTF-8 with bad bytes replaced, each trimmed of white space and leading
// byte-order marks, empty lines left out.
std::vector<std::string> complete_lines(std::string_view bytes);

}  // namespace korvanel::connectors::onecomme
