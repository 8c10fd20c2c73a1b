/*
 * Splits multipart/form-data bodies into parts and decodes their text fields. The boundary taken
 * from the Content-Type becomes a delimiter, which is searched for either over a whole body at
 * once or step by step over a growing buffer. Both ways share one parser for part headers, so they
 * accept the same headers. In the stepwise reader, finding a head and finding its data alternate,
 * and the offsets kept between calls count from the first byte of the body.
 */
#include "server/multipart.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/text.h"

namespace korvanel::server::multipart {

namespace {

Error malformed(std::string_view why) { return Error("multipart_malformed", std::string(why)); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The three characters a browser percent-encodes inside a quoted form-data
// parameter ("%22", "%0D", "%0A", hex digits in either case), else none.
std::optional<char> browser_escape(std::string_view at) {
    if (at.size() < 3 || at[0] != '%') return std::nullopt;
    const char hi = at[1];
    // Only the last digit of these three escapes can be a letter, so it alone is lower-cased: %0D
    // and %0d both give a carriage return, while %41 stays as it is.
    const char lo = text::ascii_lower(at[2]);
    if (hi == '2' && lo == '2') return '"';
    if (hi == '0' && lo == 'd') return '\r';
    if (hi == '0' && lo == 'a') return '\n';
    return std::nullopt;
}

// "type/sub; a=b; c="d"" -> the type and the parameters (names lower-cased).
struct HeaderValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;
    const std::string* param(std::string_view name) const {
        // The comparison is exact and the stored names are lower-case, so callers must ask in
        // lower case. The first of a repeated parameter wins.
        for (const auto& [k, v] : params) {
            if (k == name) return &v;
        }
        return nullptr;
    }
};

// For `form-data; name="a"` the value ends at the semicolon at index 9, the scan skips the space
// to index 11, finds the equals sign at 15 and reads the quoted `a` from 17. Nothing is returned
// if a parameter has no equals sign or a quote is not closed.
std::optional<HeaderValue> parse_header_value(std::string_view text) {
    HeaderValue out;
    const auto semi = text.find(';');
    out.value = std::string(trim(text.substr(0, semi)));
    std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
        if (i >= text.size()) break;
        const auto eq = text.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name = text::ascii_lower(trim(text.substr(i, eq - i)));
        i = eq + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '\\' && i < text.size() && text[i] == '"') {
                    // Only a quote is taken as escaped: a browser sends the
                    // backslashes of a Windows path as they are.
                    value.push_back(text[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else if (const auto escaped = browser_escape(text.substr(i - 1))) {
                    value.push_back(*escaped);
                    // The percent sign was consumed when c was read, so two more steps pass the
                    // hex digits. browser_escape saw all three characters, so i stays within the
                    // text.
                    i += 2;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return std::nullopt;
        } else {
            const auto end = text.find(';', i);
            value = std::string(trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            // Left on the semicolon, which the skipping loop at the top of the next round
            // consumes.
            i = end == std::string_view::npos ? text.size() : end;
        }
        out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

bool is_boundary_char(char c) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// The part's headers (without the blank line that ends them) into `part`.
Status read_part_headers(std::string_view headers, Part& part) {
    // The disposition may stand anywhere among the headers, so its absence is known only after the
    // loop. Headers other than the two handled here are ignored, but each line still needs a
    // colon.
    bool named = false;
    while (!headers.empty()) {
        const auto eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        // The callers cut the text before the blank line, so the last header has no line break and
        // ends the loop by leaving nothing.
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return malformed("part header without a colon");
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (text::ascii_iequals(name, "content-disposition")) {
            auto parsed = parse_header_value(value);
            if (!parsed || !text::ascii_iequals(parsed->value, "form-data")) return malformed("part is not form-data");
            const std::string* field = parsed->param("name");
            if (field == nullptr) return malformed("part without a name");
            part.name = *field;
            named = true;
            // filename="" still sets file_name, to an empty string; only a part without the
            // parameter leaves it unset.
            if (const std::string* file = parsed->param("filename")) part.file_name = *file;
        } else if (text::ascii_iequals(name, "content-type")) {
            part.content_type = std::string(value);
        }
    }
    if (!named) return malformed("part without a disposition");
    return ok_status();
}

}  // namespace

std::optional<std::string> boundary_of(const Request& request) {
    const std::string* type = request.header("content-type");
    if (type == nullptr) return std::nullopt;
    auto parsed = parse_header_value(*type);
    if (!parsed || !text::ascii_iequals(parsed->value, "multipart/form-data")) return std::nullopt;
    const std::string* boundary = parsed->param("boundary");
    // A space is allowed inside a boundary but not as its last character, which is_boundary_char
    // alone would let through.
    if (boundary == nullptr || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
        return std::nullopt;
    }
    if (!std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) return std::nullopt;
    return *boundary;
}

Response boundary_refusal() { return refusal_text_response(400, kInvalidBoundary); }

// With boundary `abc`, the opening delimiter is `--abc` and later ones are searched for with their
// leading line break, 7 bytes in all. Each round starts with pos just behind a delimiter and ends
// behind the next, so either another part or the closing dashes must follow.
Result<std::vector<Part>> read_parts(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string inner = "\r\n" + delimiter;
    // The first delimiter opens the body or follows a preamble's line break.
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        const auto first = body.find(inner);
        if (first == std::string_view::npos) return malformed("no opening delimiter");
        pos = first + inner.size();
    }
    std::vector<Part> parts;
    for (;;) {
        // Anything after the closing dashes is ignored. pos is never beyond the body's size, so
        // substr does not throw; at the very end it yields an empty string, which fails the
        // line-break test below.
        if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return malformed("delimiter line not ended");
        pos += 2;
        const auto headers_end = body.find("\r\n\r\n", pos);
        if (headers_end == std::string_view::npos) return malformed("part headers not ended");
        Part part;
        KV_TRY_STATUS(read_part_headers(body.substr(pos, headers_end - pos), part));
        const std::size_t content = headers_end + 4;
        const auto next = body.find(inner, content);
        if (next == std::string_view::npos) return malformed("no closing delimiter");
        // The line break before a delimiter belongs to the delimiter, not to the data:
        // `x\r\n--abc` yields just `x`. Data that ends in its own line break keeps it.
        part.data = std::string(body.substr(content, next - content));
        parts.push_back(std::move(part));
        pos = next + inner.size();
    }
}

FormReader::FormReader(std::string_view boundary)
    : delimiter_("--" + std::string(boundary)), inner_("\r\n" + delimiter_) {}

// Pass the whole body received so far, from its first byte, not just the new bytes. A call that
// answers `more` can be repeated with a longer buffer, since pos_ is not moved by reading a head.
// After `ready`, part_data must reach `ready` too before the next head is asked for, or the same
// head is read again.
Result<FormReader::Step> FormReader::next_head(std::string_view received, bool complete, Part& out) {
    if (!opened_) {
        // The first delimiter opens the body or follows a preamble's line break.
        if (received.size() >= delimiter_.size() && received.starts_with(delimiter_)) {
            pos_ = delimiter_.size();
        } else {
            const auto first = received.find(inner_);
            if (first == std::string_view::npos) {
                if (complete) return malformed("no opening delimiter");
                return Step::more;
            }
            pos_ = first + inner_.size();
        }
        // Remembered so that later calls start from pos_ and do not look for the opening delimiter
        // again.
        opened_ = true;
    }
    std::size_t at = pos_;
    // Two bytes are needed to tell the closing dashes from another part; a single `-` could still
    // become either an end or an error.
    if (received.size() < at + 2) return complete ? Result<Step>(malformed("form ends early")) : Step::more;
    if (received.substr(at, 2) == "--") return Step::end;
    while (at < received.size() && (received[at] == ' ' || received[at] == '\t')) ++at;
    if (received.size() < at + 2) return complete ? Result<Step>(malformed("form ends early")) : Step::more;
    if (received.substr(at, 2) != "\r\n") return malformed("delimiter line not ended");
    at += 2;
    const auto headers_end = received.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) {
        return complete ? Result<Step>(malformed("part headers not ended")) : Step::more;
    }
    // Cleared first, so a file name or type from the previous part cannot carry over into this
    // one.
    out = Part{};
    KV_TRY_STATUS(read_part_headers(received.substr(at, headers_end - at), out));
    // The 4 skips the blank line's two line breaks. part_data relies on both offsets, which are
    // set only once the headers have parsed.
    data_start_ = headers_end + 4;
    scanned_ = data_start_;
    return Step::ready;
}

// Waits for the whole part: `out` is set only at `ready`, not with partial data. It points into
// `received`, so it must be used or copied before that buffer changes.
Result<FormReader::Step> FormReader::part_data(std::string_view received, bool complete, std::string_view& out) {
    // Searching again only from where the last search stopped, less what
    // could be the start of a delimiter cut by the read.
    const std::size_t from = std::max(data_start_, scanned_ > inner_.size() ? scanned_ - inner_.size() : 0);
    const auto next = received.find(inner_, from);
    if (next == std::string_view::npos) {
        scanned_ = received.size();
        return complete ? Result<Step>(malformed("no closing delimiter")) : Step::more;
    }
    out = received.substr(data_start_, next - data_start_);
    // The only place that moves on to the next delimiter, which next_head then reads from.
    pos_ = next + inner_.size();
    return Step::ready;
}

Result<std::string> text_value(const Part& part) {
    std::string charset = "utf-8";
    if (part.content_type) {
        auto parsed = parse_header_value(*part.content_type);
        // A content type that does not parse, or has an empty or absent charset, leaves the UTF-8
        // default in place.
        if (parsed) {
            if (const std::string* cs = parsed->param("charset"); cs != nullptr && !cs->empty()) charset = *cs;
        }
    }
    if (text::ascii_iequals(charset, "utf-8") || text::ascii_iequals(charset, "utf8")) {
        // UTF-8 data skips the converter and is returned unchanged, so its validity has to be
        // tested here.
        if (!text::is_valid_utf8(part.data)) return Error("multipart_charset", "the field is not valid UTF-8");
        return part.data;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status) || !from) return Error("multipart_charset", "unknown charset " + charset);
    // ICU's default is to put a substitute character for undecodable bytes; the stop callback
    // makes them an error instead.
    ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), &ucnv_close);
    // ICU calls do nothing once status holds a failure, so this test also catches a failure to set
    // the callback.
    if (U_FAILURE(status) || !to) return Error("multipart_charset", "no UTF-8 converter");
    // Through the pivot in one call; a UTF-8 code unit per input byte needs
    // at most three bytes, plus room for the converter's flush.
    std::string out(part.data.size() * 4 + 16, '\0');
    status = U_ZERO_ERROR;
    char* target = out.data();
    const char* source = part.data.data();
    // The two true flags reset the converters and mark the input as complete, so a multi-byte
    // character cut off at the end of the field is an error as well.
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, part.data.data() + part.data.size(),
                   nullptr, nullptr, nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status)) return Error("multipart_charset", "the field does not decode as " + charset);
    // target now points behind the last byte written: a 10-byte field starts with a 56-byte buffer
    // and is cut to what was used.
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

}  // namespace korvanel::server::multipart
