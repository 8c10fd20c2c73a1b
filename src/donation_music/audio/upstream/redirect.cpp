#include "donation_music/audio/upstream/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace korvanel::donation_music::audio::upstream {
namespace {

constexpr std::size_t kMaxLocationBytes = 16'384;

Error redirect_invalid(std::string why) { return Error("music_audio_redirect_invalid", "redirect refused: " + why); }

bool is_location(const std::string& name) {
    return text::ascii_iequals(name, "location");
}

}  // namespace

Result<AudioUrl> check_redirect(const AudioUrl& current, std::span<const std::pair<std::string, std::string>> headers,
                                int hop, std::span<const std::string> visited) {
    if (hop >= kMaxRedirectHop) return Error("music_audio_redirect_limit", "too many redirects");
    const std::string* location = nullptr;
    for (const auto& [name, value] : headers) {
        if (!is_location(name)) continue;
        if (location != nullptr) return redirect_invalid("location repeated");
        location = &value;
    }
    if (location == nullptr) return redirect_invalid("no location");
    const std::string& text = *location;
    if (text.size() > kMaxLocationBytes) return redirect_invalid("location too long");
    bool blank = true;
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return redirect_invalid("location not visible ASCII");
        if (c != ' ' && c != '\t') blank = false;
    }
    if (blank) return redirect_invalid("location blank");
    auto base = boost::urls::parse_absolute_uri(current.href);
    auto reference = boost::urls::parse_uri_reference(text);
    if (!base || !reference) return redirect_invalid("location does not parse");
    boost::urls::url joined;
    if (!boost::urls::resolve(*base, *reference, joined)) return redirect_invalid("location does not join");
    auto target = check_audio_host(joined.buffer());
    if (!target) return Error(std::string(kNetworkBlocked), "redirect leaves the media servers");
    if (std::find(visited.begin(), visited.end(), target->href) != visited.end()) {
        return Error("music_audio_redirect_loop", "redirect back to a visited URL");
    }
    return target;
}

}  // namespace korvanel::donation_music::audio::upstream
