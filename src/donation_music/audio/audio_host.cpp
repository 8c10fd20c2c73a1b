/*
 * Takes a URL apart, refuses it at the first rule it breaks, and otherwise returns a normalised
 * copy split into the pieces a request needs. The refusals share one error, so a caller cannot
 * tell which rule failed.
 */
#include "donation_music/audio/audio_host.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace korvanel::donation_music::audio {
namespace {

// The length is tested before parsing, which bounds the parser's work.
constexpr std::size_t kMaxUrlBytes = 16'384;

Error unavailable() { return Error(std::string(kAudioUnavailable), "audio URL is not a media-server https URL"); }

}  // namespace

Result<AudioUrl> check_audio_host(std::string_view text) {
    if (text.size() > kMaxUrlBytes) return unavailable();
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return unavailable();
    boost::urls::url url(*parsed);
    if (text::ascii_lower(url.scheme()) != "https") return unavailable();
    if (!url.has_authority() || url.host_type() != boost::urls::host_type::name) return unavailable();
    // Percent-escapes in a host name are decoded before the comparison, as a
    // browser would, so an escaped suffix cannot pass for a different host.
    const std::string host = text::ascii_lower(url.host_name());
    // The suffix starts with a dot, so "notgooglevideo.com" does not match.
    if (host.size() < kMediaHostSuffix.size() || !host.ends_with(kMediaHostSuffix)) return unavailable();
    // Decoding can put delimiters inside the name, as "%2F" becomes a slash, so they are refused
    // after decoding.
    if (host.find_first_of("%/\\@:") != std::string::npos) return unavailable();
    if (url.has_userinfo()) return unavailable();
    if (url.has_port() && url.port() != "443") return unavailable();
    if (url.has_fragment()) return unavailable();
    url.set_scheme("https");
    url.set_host_name(host);
    AudioUrl out;
    out.host = host;
    out.target = std::string(url.encoded_target());
    if (out.target.empty()) out.target.push_back('/');
    out.href = std::string(url.buffer());
    return out;
}

}  // namespace korvanel::donation_music::audio
