/*
 * Judges the status and headers of one answer against the page that was asked for, and turns an
 * acceptable answer into a page length, a file total and its validators. check_page_head rejects
 * bad statuses first, then bad type, encoding and length headers; after that a 200 takes its sizes
 * from content-length and a 206 from content-range, and both meet in one length check. No state is
 * kept between calls: the caller supplies the requested range, the known total and the known
 * validators, and the first mismatch ends the check with a coded error.
 */
#include "donation_music/audio/range_source/page_checks.h"

namespace korvanel::donation_music::audio::range_source {
namespace {

Error page_code(std::string_view c, std::string why) { return Error(std::string(c), "media server answer refused: " + why); }

constexpr std::string_view kMime = "music_recognition_source_mime_invalid";
constexpr std::string_view kEncoding = "music_recognition_source_encoding_invalid";
constexpr std::string_view kLength = "music_recognition_source_length_invalid";
constexpr std::string_view kRange = "music_recognition_source_range_invalid";
constexpr std::string_view kTooLarge = "music_recognition_source_too_large";

// The page a 206 answer describes, from its content-range.
Result<PageHead> partial_page(const std::optional<std::string>& content_range, std::uint64_t first,
                              std::uint64_t last, std::optional<std::uint64_t> known_total) {
    if (!content_range || content_range->size() <= 5 || !content_range->starts_with("bytes ")) {
        return page_code(kRange, "content-range missing or not bytes");
    }
    const std::string_view rest = std::string_view(*content_range).substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return page_code(kRange, "content-range without total");
    const std::string_view span = rest.substr(0, slash);
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return page_code(kRange, "content-range without range");
    auto a = clip_transport::parse_length_header(span.substr(0, dash));
    auto b = clip_transport::parse_length_header(span.substr(dash + 1));
    auto t = clip_transport::parse_length_header(rest.substr(slash + 1));
    if (!a || !b || !t) return page_code(kRange, "content-range numbers");
    // Zero is refused before the subtraction below, where *t - 1 would wrap to a huge value.
    if (*t < 1 || *t > kMaxSourceBytes) return page_code(kTooLarge, "file size out of bounds");
    // The end of the file may cut the request short: for bytes 262144 to 524287 of a 300001-byte
    // file the only accepted end is 300000. An answer that ends earlier than that is refused, so
    // no gap can open inside a page.
    const std::uint64_t expected_last = std::min(*t - 1, last);
    if (*b < *a || *a != first || *b != expected_last) return page_code(kRange, "content-range does not match the request");
    if (known_total && *t != *known_total) return page_code(kRange, "file size changed");
    PageHead head;
    // Both ends are inclusive, and *b >= *a was checked above, so the length is at least 1; 262144
    // to 300000 gives 37857 bytes.
    head.length = *b - *a + 1;
    head.total = *t;
    return head;
}

}  // namespace

std::string range_value(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

std::optional<std::string> status_code_failure(long status) {
    switch (status) {
        case 200:
        case 206: return std::nullopt;
        case 401:
        case 403: return "music_recognition_source_forbidden";
        case 404:
        case 410: return "music_recognition_source_not_found";
        case 416: return "music_recognition_source_range_rejected";
        default: return "music_recognition_source_http_failed";
    }
}

Result<PageHead> check_page_head(long status, clip_transport::Headers headers, std::uint64_t first,
                                 std::uint64_t last, std::optional<std::uint64_t> known_total) {
    if (auto failure = status_code_failure(status)) return page_code(*failure, "status " + std::to_string(status));
    KV_TRY(const auto content_type, clip_transport::read_header_text(headers, "content-type"));
    if (!content_type) return page_code(kMime, "content-type missing");
    // Parameters after a semicolon are ignored; without one, find gives npos and the whole value
    // is compared.
    if (std::string_view(*content_type).substr(0, content_type->find(';')) != "audio/mp4") {
        return page_code(kMime, "content-type is not audio/mp4");
    }
    KV_TRY(const auto encoding, clip_transport::read_header_text(headers, "content-encoding"));
    // Page offsets count bytes of the audio file itself, so a compressed body would not line up
    // with them. An absent header passes as unencoded.
    if (encoding && *encoding != "identity") return page_code(kEncoding, "content-encoding is not identity");
    KV_TRY(const auto length_text, clip_transport::read_header_text(headers, "content-length"));
    std::optional<std::uint64_t> content_length;
    if (length_text) {
        auto parsed = clip_transport::parse_length_header(*length_text);
        if (!parsed) return page_code(kLength, "content-length not a number");
        content_length = *parsed;
    }
    KV_TRY(const auto content_range, clip_transport::read_header_text(headers, "content-range"));

    PageHead head;
    if (status == 200) {
        // A whole-file answer is acceptable only to the opening request.
        if (first != 0 || content_range || known_total) return page_code(kRange, "whole-file answer to a page request");
        // This length is the only source of both sizes here, whereas a 206 may omit the header
        // because its range gives them.
        if (!content_length) return page_code(kLength, "whole-file answer without content-length");
        if (*content_length > kPageSize) return page_code(kTooLarge, "whole-file answer above one page");
        head.length = *content_length;
        head.total = *content_length;
    } else {
        KV_TRY(head, partial_page(content_range, first, last, known_total));
    }
    // A zero content-length on a 200 stops here; on a 206 a content-length, when sent, must agree
    // with the computed span.
    if (head.length < 1 || head.length > kPageSize || (content_length && *content_length != head.length)) {
        return page_code(kLength, "page length");
    }
    KV_TRY(head.validators.etag, clip_transport::read_header_text(headers, "etag"));
    KV_TRY(head.validators.last_modified, clip_transport::read_header_text(headers, "last-modified"));
    if ((head.validators.etag && head.validators.etag->size() > kMaxEtagBytes) ||
        (head.validators.last_modified && head.validators.last_modified->size() > kMaxLastModifiedBytes)) {
        return page_code(clip_transport::kSourceUnavailable, "validator too long");
    }
    return head;
}

Status check_validators(Validators& known, const Validators& page) {
    // Changes go to a copy, so a new etag is not kept when last_modified then fails the
    // comparison.
    Validators next = known;
    for (auto [k, p] : {std::pair{&next.etag, &page.etag}, std::pair{&next.last_modified, &page.last_modified}}) {
        if (!*k) {
            *k = *p;
        } else if (!*p || **p != **k) {
            return Error("music_recognition_source_validator_changed", "the audio file changed between pages");
        }
    }
    known = std::move(next);
    return ok_status();
}

}  // namespace korvanel::donation_music::audio::range_source
