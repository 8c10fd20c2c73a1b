// The judgement of one media-server answer to a page request, before its
// body is read: the status, the content type and encoding, the lengths and
// the content range against the request and the file's known total; and the
// validators that must stay the same over the pages of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "donation_music/audio/clip_transport.h"

namespace korvanel::donation_music::audio::range_source {

inline constexpr std::uint64_t kPageSize = 262'144;
inline constexpr std::uint64_t kMaxSourceBytes = 134'217'728;
inline constexpr std::size_t kMaxEtagBytes = 256;
inline constexpr std::size_t kMaxLastModifiedBytes = 128;

struct Validators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// What the head of an accepted answer says of its page.
struct PageHead {
    std::uint64_t length = 0;  // bytes the body must hold
    std::uint64_t total = 0;   // bytes of the whole file
    Validators validators;
};

// "bytes=<first>-<last>".
std::string range_value(std::uint64_t first, std::uint64_t last);

// The code of a final status that is not 200 or 206; nothing for those two.
std::optional<std::string> status_code_failure(long status);

Result<PageHead> check_page_head(long status, clip_transport::Headers headers, std::uint64_t first,
                                 std::uint64_t last, std::optional<std::uint64_t> known_total);

// Learns a validator the known set lacks; refuses one that changed or went
// missing once known. `known` is updated only on success.
Status check_validators(Validators& known, const Validators& page);

}  // namespace korvanel::donation_music::audio::range_source
