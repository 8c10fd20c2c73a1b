#include <set>

#include <nlohmann/json.hpp>

#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr int kPageLimit = 3;
constexpr std::size_t kPageBodyLimit = 262144;
constexpr std::size_t kRefusalBodyLimit = 65536;
constexpr std::size_t kPageTokenLimit = 2048;


bool video_id_shape(const Json& id) {
    if (!id.is_string()) return false;
    const auto& s = id.get_ref<const std::string&>();
    if (s.size() != 11) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const Json* at(const Json& item, const char* pointer) {
    const Json::json_pointer p(pointer);
    return item.contains(p) ? &item.at(p) : nullptr;
}

}  // namespace

std::optional<std::chrono::seconds> read_retry_after(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
    }
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return std::chrono::seconds(std::min<std::uint64_t>(n, 86400));
}

asio::awaitable<Result<LiveDiscovery>> discover_live_video(const YoutubeOauthService& service,
                                                           youtube_api_policy::YoutubeApiPolicy& policy,
                                                           std::string endpoint, std::string access_token,
                                                           std::string channel_id) {
    const Error unavailable = Error::coded("youtube_web_discovery_unavailable");
    std::optional<std::string> page_token;
    std::set<std::string> seen_tokens;
    std::set<std::string> live_ids;
    for (int pages = 0;; ++pages) {
        if (pages >= kPageLimit) co_return Error::coded("youtube_web_discovery_selection_required");
        policy.count_request();
        std::string url = endpoint +
                          "?part=id%2Csnippet%2Cstatus&broadcastStatus=active&broadcastType=all&maxResults=50&fields=" +
                          form_value("nextPageToken,items(id,snippet(channelId,actualStartTime,actualEndTime),status("
                                     "lifeCycleStatus))");
        if (page_token) url += "&pageToken=" + form_value(*page_token);
        net::HttpRequest request = service.api_request(std::move(url), access_token);
        request.max_body_bytes = kPageBodyLimit;
        // A refusal's body is read only so far, and only to classify it.
        auto sent = co_await service.http().send(std::move(request));
        if (!sent.ok()) {
            if (sent.error().code() == "response_too_large") co_return unavailable;
            co_return unavailable;
        }
        if (sent->status == 401) co_return Error::coded("youtube_oauth_reauth_required");
        if (sent->status < 200 || sent->status > 299) {
            std::optional<std::chrono::seconds> retry_after;
            if (auto header = sent->header("retry-after")) retry_after = read_retry_after(*header);
            const std::string_view body =
                sent->body.size() > kRefusalBodyLimit ? std::string_view() : std::string_view(sent->body);
            const auto kind = youtube_api_policy::classify_http_error(static_cast<std::uint16_t>(sent->status), body);
            if (kind == youtube_api_policy::YoutubeStreamFailure::DailyQuota ||
                kind == youtube_api_policy::YoutubeStreamFailure::RateLimit) {
                std::optional<std::chrono::nanoseconds> delay;
                if (retry_after) delay = *retry_after;
                policy.record_failure(kind, delay, service.now());
            }
            co_return unavailable;
        }
        const Json page = Json::parse(sent->body, nullptr, false);
        if (!page.is_object() || !page.contains("items") || !page["items"].is_array()) co_return unavailable;
        for (const Json& item : page["items"]) {
            const Json* life = at(item, "/status/lifeCycleStatus");
            if (life == nullptr || !life->is_string() || *life != "live") continue;
            const Json* channel = at(item, "/snippet/channelId");
            const Json* started = at(item, "/snippet/actualStartTime");
            const Json* ended = at(item, "/snippet/actualEndTime");
            if (!item.contains("id") || !video_id_shape(item["id"])) co_return unavailable;
            if (channel == nullptr || !channel->is_string() || *channel != channel_id) co_return unavailable;
            if (started == nullptr || !started->is_string()) co_return unavailable;
            auto start_time = time::parse_rfc3339(started->get_ref<const std::string&>());
            if (!start_time.ok() || *start_time > service.now()) co_return unavailable;
            if (ended != nullptr && ended->is_string() && !ended->get_ref<const std::string&>().empty())
                co_return unavailable;
            live_ids.insert(item["id"].get<std::string>());
            if (live_ids.size() > 1) co_return LiveDiscovery{LiveDiscovery::Kind::several, {}};
        }
        auto next = page.find("nextPageToken");
        if (next != page.end() && next->is_string() && !next->get_ref<const std::string&>().empty()) {
            const std::string& token = next->get_ref<const std::string&>();
            if (token.size() > kPageTokenLimit || !seen_tokens.insert(token).second) co_return unavailable;
            page_token = token;
            continue;
        }
        if (live_ids.empty()) co_return LiveDiscovery{LiveDiscovery::Kind::none, {}};
        co_return LiveDiscovery{LiveDiscovery::Kind::live, *live_ids.begin()};
    }
}

}  // namespace korvanel::youtube_oauth
