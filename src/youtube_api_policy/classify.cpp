#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "youtube_api_policy/youtube_api_policy.h"

namespace korvanel::youtube_api_policy {

namespace {

constexpr std::array<std::string_view, 5> kDailyQuotaReasons = {
    "quotaExceeded", "dailyLimitExceeded", "DAILY_LIMIT_EXCEEDED", "DAILY_QUOTA_EXCEEDED", "dailyLimitExceededUnreg"};
constexpr std::array<std::string_view, 4> kRateLimitReasons = {"rateLimitExceeded", "RESOURCE_EXHAUSTED",
                                                               "RATE_LIMIT_EXCEEDED", "userRateLimitExceeded"};
constexpr std::array<std::string_view, 5> kPerDayWords = {"perday", "per_day", "per day", "daily", "/day"};
constexpr std::array<std::string_view, 3> kQuotaMetadataKeys = {"quota_limit", "quota_limit_value", "quota_metric"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
    for (auto item : list) {
        if (item == text) return true;
    }
    return false;
}

}  // namespace

bool classify_quota_period(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    for (auto word : kPerDayWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

bool is_daily_quota_reason(std::string_view text) { return listed(kDailyQuotaReasons, text); }

YoutubeStreamFailure classify_http_error(std::uint16_t status, std::string_view body) {
    using Json = nlohmann::json;
    const Json parsed = Json::parse(body, nullptr, false);
    const Json* error = parsed.is_object() && parsed.contains("error") ? &parsed["error"] : nullptr;
    bool rate = status == 429;
    for (const char* list_name : {"errors", "details"}) {
        if (error == nullptr || !error->is_object()) break;
        auto list = error->find(list_name);
        if (list == error->end() || !list->is_array()) continue;
        for (const Json& entry : *list) {
            std::string_view reason;
            if (entry.is_object()) {
                auto r = entry.find("reason");
                if (r != entry.end() && r->is_string()) reason = r->get_ref<const std::string&>();
            }
            if (is_daily_quota_reason(reason)) return YoutubeStreamFailure::DailyQuota;
            if (entry.is_object()) {
                auto metadata = entry.find("metadata");
                if (metadata != entry.end() && metadata->is_object()) {
                    // nlohmann's object keeps its keys in ascending order.
                    for (const auto& [key, value] : metadata->items()) {
                        if (listed(kQuotaMetadataKeys, key) && value.is_string() &&
                            classify_quota_period(value.get_ref<const std::string&>()))
                            return YoutubeStreamFailure::DailyQuota;
                    }
                }
            }
            if (listed(kRateLimitReasons, reason)) rate = true;
        }
    }
    if (rate) return YoutubeStreamFailure::RateLimit;
    switch (status) {
        case 401: return YoutubeStreamFailure::Unauthorized;
        case 403: return YoutubeStreamFailure::Forbidden;
        case 404: return YoutubeStreamFailure::NotFound;
        default: return YoutubeStreamFailure::Transport;
    }
}

}  // namespace korvanel::youtube_api_policy
