// The "!music <link> [start]" command at the start of a donation message:
// its parse into a request or one of eight request errors, and the message
// with the request's words taken out, so that an alert never reads the link.
// Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::donation_music::parsing {

enum class TimestampStatus { omitted, valid, invalid_reset };
std::string_view to_text(TimestampStatus status);

struct MusicRequestTarget {
    std::string video_id;
    std::uint64_t start_seconds = 0;
    TimestampStatus timestamp_status = TimestampStatus::omitted;
    friend bool operator==(const MusicRequestTarget&, const MusicRequestTarget&) = default;
};
// {"videoId", "startSeconds", "timestampStatus"} in that order.
nlohmann::ordered_json to_ordered_json(const MusicRequestTarget& target);

enum class MusicRequestError {
    TooLong,
    MissingUrl,
    ExtraText,
    MultipleUrls,
    InvalidUrl,
    InvalidVideoId,
    AmbiguousVideo,
    UnsupportedClip,
};
// The kind's name ("TooLong"), as journal records carry it.
std::string_view to_text(MusicRequestError error);

// No value: the message is no music command.
using ParseOutcome = std::optional<std::variant<MusicRequestTarget, MusicRequestError>>;

ParseOutcome parse_music_request(std::string_view message);
// Whether the message's first word is the command (case and invisible
// formatting characters aside).
bool is_music_command(std::string_view message);
// Clock form ("90", "1:30", "1:02:03") or unit form ("1h2m3s") of a link.
std::optional<std::uint64_t> parse_start_time(std::string_view text);
std::optional<std::uint64_t> parse_clock_time(std::string_view text);
// The message an alert shows and speaks: unchanged when it is no command,
// else the words after the command without links and their start times.
std::string message_without_music_request(std::string_view message);

}  // namespace korvanel::donation_music::parsing
