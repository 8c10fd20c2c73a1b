/*
 * Recognises a "!music" chat command, turns its YouTube link and optional start time into a video
 * id and seconds, and can also strip the command's parts from the message text. Both jobs begin
 * with words_after_command, which splits the message and decides whether it is a command at all.
 * parse_music_request checks the number and shape of the words, then parse_link checks the URL,
 * finds the id and settles the start. message_without_music_request works by looser tests of its
 * own and does not depend on the link being valid. Nothing is kept between calls.
 */
#include "donation_music/parsing.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "donation_music/utf8_scan.h"

namespace korvanel::donation_music::parsing {

namespace {

// Compared with the whole message in bytes, command included, by both the parser and the text
// stripper.
constexpr std::size_t kMaxMessageBytes = 8192;
constexpr std::size_t kMaxLinkBytes = 2048;
// The largest start whose milliseconds still fit in 64 bits.
constexpr std::uint64_t kMaxStartSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;

constexpr std::string_view kShortHost = "youtu.be";
// Matched whole against the lower-cased host, so a port, a user name or a further subdomain makes
// the link invalid.
constexpr std::array<std::string_view, 7> kHosts = {
    "youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com",
    "youtu.be",    "youtube-nocookie.com", "www.youtube-nocookie.com"};
// These hosts are accepted for /embed/ paths alone.
constexpr std::array<std::string_view, 2> kPrivacyHosts = {"youtube-nocookie.com", "www.youtube-nocookie.com"};
// Words the renderer takes for links even without a scheme.
constexpr std::array<std::string_view, 5> kLinkPrefixes = {"youtu.be/", "youtube.com/", "m.youtube.com/",
                                                          "music.youtube.com/", "youtube-nocookie.com/"};
// What follows one of these in the path is taken as the id. No entry is the start of another, so
// their order does not matter.
constexpr std::array<std::string_view, 4> kIdPrefixes = {"/shorts/", "/live/", "/embed/", "/v/"};

// The Unicode White_Space set. U+200B is not in it: it does not part words, and is_invisible
// handles it instead.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Formatting characters a chat box or a copied link may carry unseen.
bool is_invisible(char32_t c) {
    // The joiners U+200C and U+200D are not listed, so they count as ordinary characters of a
    // word.
    return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Used for comparing the command word; the other words keep such characters.
std::string without_invisible(std::string_view word) {
    std::string out;
    for (std::size_t pos = 0; pos < word.size();) {
        const auto cp = detail::code_point_at(word, pos);
        if (!is_invisible(cp.value)) out.append(word.substr(pos, cp.size));
        pos += cp.size;
    }
    return out;
}

// The words of the message after leading white space and invisible
// characters; none when the first word is not the command.
std::optional<std::vector<std::string_view>> words_after_command(std::string_view message) {
    // The returned views point into message, so it must outlive them. An empty vector means the
    // command stood alone, which differs from nullopt, no command.
    std::size_t pos = 0;
    while (pos < message.size()) {
        const auto cp = detail::code_point_at(message, pos);
        if (!is_white_space(cp.value) && !is_invisible(cp.value)) break;
        pos += cp.size;
    }
    std::vector<std::string_view> words;
    // npos means the walk is between words; otherwise this is the byte where the current word
    // began.
    std::size_t start = std::string_view::npos;
    while (pos < message.size()) {
        const auto cp = detail::code_point_at(message, pos);
        if (is_white_space(cp.value)) {
            if (start != std::string_view::npos) words.push_back(message.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += cp.size;
    }
    // A last word with no white space after it is not closed by the loop.
    if (start != std::string_view::npos) words.push_back(message.substr(start));
    // Case and hidden characters do not matter: "!Mu", U+200B, "SIC" is still the command, while
    // "!musics" is not.
    if (words.empty() || text::ascii_lower(without_invisible(words.front())) != "!music") return std::nullopt;
    words.erase(words.begin());
    return words;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, a broken escape stays.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash. An escape cut off by the end of the text,
            // such as "%4", is copied as it stands.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays part of a
// value. "v=a&&t" gives (v, a) and (t, empty); the empty part between the marks is skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const auto amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        if (!part.empty()) {
            const auto eq = part.find('=');
            pairs.emplace_back(form_decode(part.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

// Whether a URL parser following the WHATWG standard keeps this path of a
// special-scheme URL byte for byte: it escapes controls, blanks, the
// characters " < > ` { } and every non-ASCII byte, resolves dot segments
// (also escaped ones) and writes an empty path as "/".
bool path_kept_as_written(std::string_view path) {
    // A link whose host is followed directly by "?" or "#", or by nothing, is refused here.
    if (path.empty() || path.front() != '/') return false;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            return false;
        }
    }
    // Looks at each segment between slashes. In "/a/%2E./b" the second one lower-cases to "%2e.",
    // a way of writing "..", and the path is refused.
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string lower = text::ascii_lower(path.substr(start, slash == std::string_view::npos ? slash
                                                                                                  : slash - start));
        if (lower == "." || lower == "%2e" || lower == ".." || lower == ".%2e" || lower == "%2e." ||
            lower == "%2e%2e") {
            return false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// parse_music_request and parse_link take this mark in a place where no link belongs as a sign of
// a second URL.
bool contains_scheme_mark(std::string_view text) { return text.find("://") != std::string_view::npos; }

// Gives value * factor + add, or nullopt if that would not fit. The test divides instead of
// multiplying, so it cannot overflow itself. With a limit of 255, 25 * 10 + 5 passes since (255 -
// 5) / 10 is 25, but adding 6 gives 24 and is refused. factor must not be 0.
std::optional<std::uint64_t> accumulate(std::uint64_t value, std::uint64_t factor, std::uint64_t add) {
    if (value > (std::numeric_limits<std::uint64_t>::max() - add) / factor) return std::nullopt;
    return value * factor + add;
}

// Takes bare digits: a sign, a blank or empty text gives nullopt, as does a number beyond 64 bits.
// Leading zeros are fine.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
    if (digits.empty() || !text::all_ascii_digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        auto next = accumulate(value, 10, static_cast<std::uint64_t>(c - '0'));
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

using Outcome = std::variant<MusicRequestTarget, MusicRequestError>;

// Refusals come in a fixed order, so a link with several problems reports the first one met. A bad
// start time is not a refusal; it is noted in the status of the target.
Outcome parse_link(std::string_view link, std::optional<std::string_view> explicit_start) {
    // URL parsers read a backslash in http links as a slash, so the host found below could differ
    // from theirs.
    if (link.size() > kMaxLinkBytes || link.find('\\') != std::string_view::npos) {
        return MusicRequestError::InvalidUrl;
    }
    for (std::size_t pos = 0; pos < link.size();) {
        const auto cp = detail::code_point_at(link, pos);
        if (detail::is_control(cp.value)) return MusicRequestError::InvalidUrl;
        pos += cp.size;
    }
    std::string_view rest = link;
    if (const auto mark = link.find("://"); mark != std::string_view::npos) {
        const std::string scheme = text::ascii_lower(link.substr(0, mark));
        if (scheme != "https" && scheme != "http") return MusicRequestError::InvalidUrl;
        rest = link.substr(mark + 3);
    }
    const auto host_end = rest.find_first_of("/?#");
    // Only the host is lower-cased; paths and ids keep their case.
    const std::string host = text::ascii_lower(rest.substr(0, host_end));
    if (std::find(kHosts.begin(), kHosts.end(), host) == kHosts.end()) return MusicRequestError::InvalidUrl;
    // The host is one of ours, so the URL has no user, password or port.
    const std::string_view after_host = host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
    // The fragment is cut off first, because a "?" after "#" belongs to the fragment and starts no
    // query.
    const auto fragment_mark = after_host.find('#');
    const std::string_view before_fragment = after_host.substr(0, fragment_mark);
    const auto query_mark = before_fragment.find('?');
    const std::string_view path_written = before_fragment.substr(0, query_mark);
    if (!path_kept_as_written(path_written)) return MusicRequestError::InvalidUrl;

    std::vector<std::string> query_starts;
    std::vector<std::string> ids;
    if (query_mark != std::string_view::npos) {
        for (auto& [key, value] : form_pairs(before_fragment.substr(query_mark + 1))) {
            // Values are already decoded here, so an escaped "%3A%2F%2F" is found as well.
            if (contains_scheme_mark(value)) return MusicRequestError::MultipleUrls;
            // Both names feed one list, so "t=5&start=9" counts as two starts and neither is used.
            if (key == "start" || key == "t") query_starts.push_back(value);
            if (key == "v") ids.push_back(value);
        }
    }
    std::vector<std::string> fragment_starts;
    if (fragment_mark != std::string_view::npos) {
        for (auto& [key, value] : form_pairs(after_host.substr(fragment_mark + 1))) {
            if (contains_scheme_mark(value)) return MusicRequestError::MultipleUrls;
            // Stricter than the query, where unknown keys are ignored: a fragment may carry
            // nothing but a start.
            if (key != "start" && key != "t") return MusicRequestError::InvalidUrl;
            fragment_starts.push_back(value);
        }
    }

    std::string_view path = path_written;
    // Takes off one slash, so "/watch/" is read as "/watch" and a lone "/" becomes empty.
    if (path.ends_with('/')) path.remove_suffix(1);
    // Both names are eleven characters long and made of characters that a video id may have, so
    // they could pass for ids further down.
    if (path == "/embed/videoseries" || path == "/embed/live_stream") return MusicRequestError::InvalidUrl;
    const bool privacy = std::find(kPrivacyHosts.begin(), kPrivacyHosts.end(), host) != kPrivacyHosts.end();
    if (privacy && !path.starts_with("/embed/")) return MusicRequestError::InvalidUrl;
    const bool short_link = host == kShortHost;
    // A clip's path names the clip, not the video. On the short host the path is the id itself, so
    // this does not apply there.
    if (!short_link && path.starts_with("/clip/")) return MusicRequestError::UnsupportedClip;

    std::string id;
    if (short_link) {
        // With an id in the path, a "v" in the query is a second answer and is refused even if the
        // two agree.
        if (!ids.empty()) return MusicRequestError::AmbiguousVideo;
        // substr(1) on an empty view would throw, hence the test.
        id = path.empty() ? std::string() : std::string(path.substr(1));
    } else if (path == "/watch") {
        // No "v" at all gives the same error as two of them.
        if (ids.size() != 1) return MusicRequestError::AmbiguousVideo;
        id = ids.front();
    } else {
        if (!ids.empty()) return MusicRequestError::AmbiguousVideo;
        const auto prefix = std::find_if(kIdPrefixes.begin(), kIdPrefixes.end(),
                                         [&](std::string_view p) { return path.starts_with(p); });
        if (prefix == kIdPrefixes.end()) return MusicRequestError::InvalidUrl;
        // The whole rest is taken, so a further segment ends up in the id and is judged with it.
        id = std::string(path.substr(prefix->size()));
    }
    if (!is_youtube_video_id(id)) return MusicRequestError::InvalidVideoId;

    MusicRequestTarget target;
    target.video_id = std::move(id);
    std::optional<std::uint64_t> start;
    // Keeps apart two cases that both leave start empty: no time was written, or one was written
    // but could not be used.
    bool given = true;
    // A time after the link wins over those inside it and must be in clock form: "1:30" is read,
    // "1m30s" is not.
    if (explicit_start) {
        start = parse_clock_time(*explicit_start);
    } else {
        // The fragment counts when the query has no start. Two or more in the chosen list leave
        // start empty while given stays true, which ends as invalid_reset.
        const auto& starts = query_starts.empty() ? fragment_starts : query_starts;
        if (starts.empty()) {
            given = false;
        } else if (starts.size() == 1) {
            start = parse_start_time(starts.front());
        }
    }
    if (!given) return target;
    // The limit keeps a later change to milliseconds within 64 bits. Past it the request still
    // stands, with start_seconds left at its default.
    if (start && *start <= kMaxStartSeconds) {
        target.start_seconds = *start;
        target.timestamp_status = TimestampStatus::valid;
    } else {
        target.timestamp_status = TimestampStatus::invalid_reset;
    }
    return target;
}

// The renderer's test form of a word: wrapping punctuation off, ASCII lower.
std::string trimmed_lower(std::string_view word) {
    constexpr std::string_view kWrap = "<>()[]\"',.;";
    const auto first = word.find_first_not_of(kWrap);
    if (first == std::string_view::npos) return {};
    return text::ascii_lower(word.substr(first, word.find_last_not_of(kWrap) - first + 1));
}

// Looser than parse_link: any scheme or host will do, because this decides what to leave out of
// the text, not what to play.
bool looks_like_link(std::string_view lower) {
    if (contains_scheme_mark(lower) || lower.starts_with("www.") || lower.starts_with("//")) return true;
    return std::any_of(kLinkPrefixes.begin(), kLinkPrefixes.end(),
                       [&](std::string_view p) { return lower.starts_with(p); });
}

// Needs a digit as well as the permitted characters, so "1m30s" and "+30" match but "hm" and "-"
// do not.
bool looks_like_start_time(std::string_view lower) {
    return std::any_of(lower.begin(), lower.end(), text::is_ascii_digit) &&
           std::all_of(lower.begin(), lower.end(), [](char c) {
               return text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == 'h' || c == 'm' ||
                      c == 's';
           });
}

}  // namespace

std::string_view to_text(TimestampStatus status) {
    switch (status) {
    case TimestampStatus::omitted: return "omitted";
    case TimestampStatus::valid: return "valid";
    case TimestampStatus::invalid_reset: return "invalid_reset";
    }
    return "omitted";
}

std::string_view to_text(MusicRequestError error) {
    constexpr std::array<std::string_view, 8> kNames = {"TooLong",      "MissingUrl",     "ExtraText",
                                                        "MultipleUrls", "InvalidUrl",     "InvalidVideoId",
                                                        "AmbiguousVideo", "UnsupportedClip"};
    // The enum value is the index, so the names must stay in the enum's order and a new error
    // needs its name here.
    return kNames[static_cast<std::size_t>(error)];
}

nlohmann::ordered_json to_ordered_json(const MusicRequestTarget& target) {
    // The ordered type writes the keys in the order they are added.
    OrderedJson out = OrderedJson::object();
    out["videoId"] = target.video_id;
    out["startSeconds"] = target.start_seconds;
    out["timestampStatus"] = std::string(to_text(target.timestamp_status));
    return out;
}

// True even when the rest of the message is missing or wrong.
bool is_music_command(std::string_view message) { return words_after_command(message).has_value(); }

ParseOutcome parse_music_request(std::string_view message) {
    auto words = words_after_command(message);
    if (!words) return std::nullopt;
    // Tested after the command, so a long message that is no command gives nullopt and not an
    // error.
    if (message.size() > kMaxMessageBytes) return MusicRequestError::TooLong;
    if (words->empty()) return MusicRequestError::MissingUrl;
    std::optional<std::string_view> explicit_start;
    if (words->size() >= 2) {
        const std::string_view second = (*words)[1];
        // Comes before the count of words, so a second link is reported as such even when more
        // words follow it.
        if (contains_scheme_mark(second)) return MusicRequestError::MultipleUrls;
        if (words->size() >= 3) return MusicRequestError::ExtraText;
        // A sign gets through although no clock time has one: "-5" then fails in parse_clock_time,
        // and the request is kept with invalid_reset instead of being refused as extra text.
        if (!text::is_ascii_digit(second.front()) && second.front() != '+' && second.front() != '-') {
            return MusicRequestError::ExtraText;
        }
        explicit_start = second;
    }
    return parse_link(words->front(), explicit_start);
}

// Reads up to three parts from the left, multiplying by 60 at each colon: "1:02:03" goes 1, then
// 62, then 3723.
std::optional<std::uint64_t> parse_clock_time(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (parts.size() > 3) return std::nullopt;
    // The first part has no upper limit of 59 or fixed length, so "90" is 90 seconds and "90:00"
    // is 5400.
    auto value = read_digits(parts.front());
    if (!value) return std::nullopt;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Later parts need exactly two digits below 60, so "1:5" and "1:75" are refused.
        if (parts[i].size() != 2) return std::nullopt;
        const auto part = read_digits(parts[i]);
        if (!part || *part >= 60) return std::nullopt;
        value = accumulate(*value, 60, *part);
        if (!value) return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> parse_start_time(std::string_view text) {
    // Empty text also passes this test and is refused by parse_clock_time, so the loop below
    // starts with at least one character.
    if (std::all_of(text.begin(), text.end(), [](char c) { return text::is_ascii_digit(c) || c == ':'; })) {
        return parse_clock_time(text);
    }
    constexpr std::array<std::pair<char, std::uint64_t>, 3> kUnits{{{'h', 3600}, {'m', 60}, {'s', 1}}};
    // Index of the first unit still allowed. Units may be skipped but not repeated or put out of
    // order: "1h3s" is 3603, while "5m1h" fails because "h" lies behind.
    std::size_t next_unit = 0;
    std::uint64_t total = 0;
    while (!text.empty()) {
        const auto letter = std::find_if(text.begin(), text.end(), [](char c) { return !text::is_ascii_digit(c); });
        if (letter == text.end()) return std::nullopt;  // digits after the last unit
        const auto digits = read_digits(text.substr(0, static_cast<std::size_t>(letter - text.begin())));
        // A letter with no digits before it, as in "h5", stops here.
        if (!digits) return std::nullopt;
        std::size_t unit = next_unit;
        while (unit < kUnits.size() && kUnits[unit].first != *letter) ++unit;
        if (unit == kUnits.size()) return std::nullopt;
        const auto seconds = accumulate(*digits, kUnits[unit].second, 0);
        // Compares against the room that is left, since adding first could wrap around.
        if (!seconds || total > std::numeric_limits<std::uint64_t>::max() - *seconds) return std::nullopt;
        total += *seconds;
        next_unit = unit + 1;
        text.remove_prefix(static_cast<std::size_t>(letter - text.begin()) + 1);
    }
    return total;
}

// A message that is no command comes back unchanged, spacing included. Otherwise the kept words
// are joined by single blanks, and a command over the size limit gives empty text.
std::string message_without_music_request(std::string_view message) {
    auto words = words_after_command(message);
    if (!words) return std::string(message);
    if (message.size() > kMaxMessageBytes) return {};
    std::string out;
    bool after_link = false;
    for (const std::string_view word : *words) {
        const std::string lower = trimmed_lower(word);
        const bool link = looks_like_link(lower);
        // A time is dropped only straight after a link, so "!music URL 1:30 play 2:00" leaves
        // "play 2:00".
        const bool dropped = link || (after_link && looks_like_start_time(lower)) || lower == "!music";
        // Set from the link test, not from dropped, so a second time after the first stays in the
        // text.
        after_link = link;
        if (dropped) continue;
        if (!out.empty()) out += ' ';
        // Adds the word as it was written; the trimmed, lower-cased form serves the tests alone.
        out.append(word);
    }
    return out;
}

}  // namespace korvanel::donation_music::parsing
