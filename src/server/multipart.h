// The framework's reader of multipart/form-data bodies (RFC 7578), shared by
// every upload route: the boundary from the Content-Type, the parts with
// their names, file names and types, and text fields decoded from the
// charset their part declares (UTF-8 by default).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "server/http.h"
#include "server/refusals.h"

namespace korvanel::server::multipart {

inline constexpr document::Refusal kInvalidBoundary{refusals::kMultipartUnreadable.code,
                                                    "Invalid `boundary` for `multipart/form-data` request"};
inline constexpr document::Refusal kParseError = refusals::kMultipartUnreadable;

struct Part {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;  // as sent, parameters included
    std::string data;
};

// The boundary of a multipart/form-data request: 1 to 70 characters of
// RFC 2046, quoted or not; none for another type or a bad boundary.
std::optional<std::string> boundary_of(const Request& request);
// The plain-text 400 for a request without a valid boundary.
Response boundary_refusal();

// Every part in order. Error "multipart_malformed" for a body that does not
// follow the form (no closing delimiter, a part without its headers or
// without a form-data disposition naming it).
Result<std::vector<Part>> read_parts(std::string_view body, std::string_view boundary);
// Reads a form part by part while its body is still arriving: each call
// looks at the bytes received so far (`complete` once the whole body is in)
// and answers `more` until the bytes it needs are there, so a route can act
// on a part's headers before the part's data is read.
class FormReader {
public:
    explicit FormReader(std::string_view boundary);
    enum class Step { more, ready, end };
    // The next part's headers into `out` (data left empty); `end` at the
    // closing delimiter. Error "multipart_malformed" as read_parts.
    Result<Step> next_head(std::string_view received, bool complete, Part& out);
    // The data of the part whose head came last, as a view into `received`.
    Result<Step> part_data(std::string_view received, bool complete, std::string_view& out);

private:
    std::string delimiter_;
    std::string inner_;
    std::size_t pos_ = 0;
    std::size_t data_start_ = 0;
    std::size_t scanned_ = 0;
    bool opened_ = false;
};

// A text field's value in UTF-8, from the charset of its part. Error
// "multipart_charset" for an unknown charset or bytes it cannot decode.
Result<std::string> text_value(const Part& part);

}  // namespace korvanel::server::multipart
