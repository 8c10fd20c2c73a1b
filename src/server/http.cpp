/*
 * Holds the plumbing between raw HTTP text and the route handlers: decoding of targets, queries,
 * headers and peer addresses on the way in, and building of text, JSON and refusal responses on
 * the way out. Readers report bad input through their return value, as nullopt, an Error or a
 * ready Response, and the caller must check it before using the result. The response builders go
 * through set_header, which keeps one value for each name. The only state is the date text that
 * each thread caches.
 */
#include "server/http.h"

#include <arpa/inet.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "server/refusals.h"

namespace korvanel::server {

namespace {

// Returns -1 for a character that is not a hex digit, which percent_decode takes as malformed
// input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Deeper than any body a route reads. What a route keeps of a body (a raw
// frame, a log line) is written by recursive writers, which a body nested a
// hundred thousand levels deep would run off the end of the stack.
constexpr std::size_t kMaxBodyDepth = 256;

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and not "A". The output may hold any byte,
// including NUL or invalid UTF-8, and callers must be ready for that.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it,
            // while "%41" passes and gives "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The pointer refers into the list itself and is no longer valid once headers are added or
// removed.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (text::ascii_iequals(h.name, name)) return &h.value;
    }
    return nullptr;
}

// An empty value counts as readable. DEL (127) and every byte of a non-ASCII UTF-8 character are
// refused.
bool header_is_readable(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    PeerAddress peer;
    // IPv4 is tried first and fills only bytes 0 to 3. The rest stay zero, so whole arrays can be
    // compared once the families agree.
    if (inet_pton(AF_INET, s.c_str(), peer.bytes.data()) == 1) return peer;
    peer.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), peer.bytes.data()) == 1) return peer;
    return std::nullopt;
}

std::string PeerAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

const std::string* Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Walks the whole query even after a match, because a repeated name must be found. Pairs are split
// before decoding, so "a=x%26y" yields "x&y" for a. A name without "=" has an empty value, which
// differs from an absent one.
Result<std::optional<std::string>> Request::query_value(std::string_view name) const {
    std::optional<std::string> found;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" separates, so "a=b=c" gives the value "b=c".
        const auto eq = pair.find('=');
        const auto key = percent_decode(pair.substr(0, eq), true);
        const auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        // This comes before the name test, so bad encoding in an unrelated member also fails the
        // lookup.
        if (!key || !value) return Error("query_invalid", "query string is not valid percent-encoding");
        if (*key != name) continue;
        if (found) return Error("query_invalid", "duplicate field `" + std::string(name) + "`");
        found = *value;
    }
    return found;
}

void Response::set_header(std::string_view name, std::string value) {
    // Erasing first removes repeats in any letter case. The name must not be a view into this same
    // header list, whose entries move or vanish here.
    std::erase_if(headers, [&](const Header& h) { return text::ascii_iequals(h.name, name); });
    headers.push_back(Header{std::string(name), std::move(value)});
}

std::string http_date(std::chrono::system_clock::time_point t) {
    // Fixed English names: the C library's are the locale's.
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds down for times before 1970 as well, so the time of day left after subtracting
    // the day is never negative.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(seconds - day);
    const std::chrono::weekday weekday(day);
    char out[32];
    // c_encoding counts from Sunday as 0, while months count from 1 and need the minus one. With a
    // four-digit year the text takes 29 characters, which fits the buffer with its terminator.
    std::snprintf(out, sizeof out, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT",
                  kDays[weekday.c_encoding()].data(), static_cast<unsigned>(date.day()),
                  kMonths[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
                  static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return out;
}

// The reference points to the calling thread's cached text, which a later call may rewrite; copy
// it before a coroutine suspends.
const std::string& http_date_now() {
    thread_local std::chrono::system_clock::time_point made{};
    thread_local std::string text;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (text.empty() || now != made) {
        made = now;
        text = http_date(now);
    }
    return text;
}

Response text_response(unsigned status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.set_header("content-type", "text/plain; charset=utf-8");
    return response;
}

Response refusal_text_response(unsigned status, const document::Refusal& refusal, std::string_view detail) {
    Response response = text_response(status, std::string(refusal.sentence) + std::string(detail));
    response.set_header(std::string(refusals::kReasonHeader), std::string(refusal.code));
    return response;
}

Response json_response(const nlohmann::json& value, unsigned status) {
    Response response;
    response.status = status;
    // Invalid UTF-8 inside a string is written as the replacement character; the default handler
    // would throw here.
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.set_header("content-type", "application/json");
    return response;
}

Response ordered_json_response(const nlohmann::ordered_json& value) {
    Response response;
    response.body = write_ordered(value);
    response.set_header("content-type", "application/json");
    return response;
}

Result<nlohmann::json> parse_peer_body(const std::string& body, std::size_t max_depth) {
    // Checking UTF-8 first means the lenient reader below only ever sees valid text.
    if (!text::is_valid_utf8(body)) return parse_json(body, max_depth);  // refused with the strict reader's words
    return parse_peer_json(body, max_depth);
}

// There are three results: a parsed value, an empty optional when an optional body has no content
// type, or a Response to send back as it is. Callers test for the Response first.
std::variant<std::optional<nlohmann::json>, Response> read_json_body(const Request& request,
                                                                     JsonBodyOptions options) {
    const std::string* type = request.header("content-type");
    if (type == nullptr && options.optional) return std::optional<nlohmann::json>{};
    // application/json, optionally with parameters, or a +json suffix type.
    bool is_json = false;
    if (type != nullptr) {
        std::string_view essence(*type);
        essence = essence.substr(0, essence.find(';'));
        while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
        // For "application/problem+json; charset=utf-8" the parameters are already cut off, top is
        // "application" and sub ends in "+json", so it is accepted. A bare "+json" is not, since
        // something must stand before the suffix.
        const auto slash = essence.find('/');
        if (slash != std::string_view::npos) {
            const auto top = essence.substr(0, slash);
            const auto sub = essence.substr(slash + 1);
            is_json = text::ascii_iequals(top, "application") &&
                      (text::ascii_iequals(sub, "json") || (sub.size() > 5 && text::ascii_iequals(sub.substr(sub.size() - 5), "+json")));
        }
    }
    if (!is_json) return refusal_text_response(415, refusals::kNotJsonType);
    auto parsed =
        options.peer_text ? parse_peer_body(request.body, kMaxBodyDepth) : parse_json(request.body, kMaxBodyDepth);
    if (!parsed.ok()) {
        // The depth limit gets a fixed short detail, while other parse errors pass on the parser's
        // own message.
        if (parsed.error().code() == "json_too_deep") {
            return refusal_text_response(400, refusals::kNotJson, "nested too deeply");
        }
        return refusal_text_response(400, refusals::kNotJson, parsed.error().message());
    }
    return std::optional<nlohmann::json>(std::move(*parsed));
}

Response json_shape_refusal(std::string_view detail) {
    return refusal_text_response(422, refusals::kBodyShape, detail);
}

Response query_refusal(std::string_view detail) {
    return refusal_text_response(400, refusals::kQueryShape, detail);
}

}  // namespace korvanel::server
