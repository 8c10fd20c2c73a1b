#include "youtube_api_policy/youtube_api_policy.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "platform/atomic_file.h"

namespace korvanel::youtube_api_policy {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "korvanel::youtube_api_policy";
constexpr std::size_t kCooldownFileLimit = 4096;
constexpr auto kLongestSavedPause = std::chrono::seconds(93600);
constexpr std::uint32_t kRestoredAttemptCap = 20;
constexpr std::size_t kRestartLogLength = 8;

// The United States rule: daylight time from the second Sunday of March to
// the first Sunday of November. Local midnight never falls inside a change
// (both happen at 02:00), so a midnight always exists exactly once.
bool pacific_daylight_on(date::sys_days local_day) {
    const date::year y = date::year_month_day(local_day).year();
    const date::sys_days start = date::sys_days(date::year_month_weekday(y / date::March / date::Sunday[2]));
    const date::sys_days end = date::sys_days(date::year_month_weekday(y / date::November / date::Sunday[1]));
    return local_day > start && local_day <= end;
}

std::chrono::hours pacific_offset_at(time::PreciseTime utc) {
    const date::year y = date::year_month_day(date::floor<date::days>(utc)).year();
    const auto start = date::sys_days(date::year_month_weekday(y / date::March / date::Sunday[2])) + 10h;
    const auto end = date::sys_days(date::year_month_weekday(y / date::November / date::Sunday[1])) + 9h;
    return (utc >= start && utc < end) ? -7h : -8h;
}

Json restart_json(time::PreciseTime at, YoutubeStreamRestartCause cause) {
    Json o = Json::object();
    o["at"] = time::format_rfc3339_shortest(at);
    o["cause"] = std::string(restart_cause_text(cause));
    o["rpcSequence"] = 0;
    return o;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kCooldownFileLimit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kCooldownFileLimit) return std::nullopt;
    return bytes;
}

}  // namespace

std::string_view failure_name(YoutubeStreamFailure kind) {
    switch (kind) {
        case YoutubeStreamFailure::DailyQuota: return "DailyQuota";
        case YoutubeStreamFailure::RateLimit: return "RateLimit";
        case YoutubeStreamFailure::Unauthorized: return "Unauthorized";
        case YoutubeStreamFailure::Forbidden: return "Forbidden";
        case YoutubeStreamFailure::NotFound: return "NotFound";
        case YoutubeStreamFailure::Transport: return "Transport";
    }
    return "Transport";
}

std::string_view failure_code(YoutubeStreamFailure kind) {
    switch (kind) {
        case YoutubeStreamFailure::DailyQuota: return "youtube_api_daily_quota_exhausted";
        case YoutubeStreamFailure::RateLimit: return "youtube_api_rate_limited";
        default: return "youtube_api_failed";
    }
}

std::string_view restart_cause_text(YoutubeStreamRestartCause cause) {
    switch (cause) {
        case YoutubeStreamRestartCause::startup: return "startup";
        case YoutubeStreamRestartCause::settings_saved: return "settings_saved";
        case YoutubeStreamRestartCause::auth_completed: return "auth_completed";
        case YoutubeStreamRestartCause::logout: return "logout";
        case YoutubeStreamRestartCause::consumer_closed: return "consumer_closed";
    }
    return "startup";
}

time::PreciseTime daily_quota_resume(time::PreciseTime now) {
    const auto local = now + pacific_offset_at(now);
    const date::sys_days next_day = date::floor<date::days>(local) + date::days(1);
    const auto offset = pacific_daylight_on(next_day) ? -7h : -8h;
    return time::PreciseTime(next_day) - offset + 30s;
}

YoutubeApiPolicy::YoutubeApiPolicy(std::filesystem::path cooldown_path, std::string_view client_id)
    : cooldown_path_(std::move(cooldown_path)), scope_(crypto::sha256_hex(client_id)) {
    auto bytes = read_small_file(cooldown_path_);
    if (!bytes) return;
    Json saved = Json::parse(*bytes, nullptr, false);
    if (!saved.is_object()) return;
    for (const char* key : {"schema", "scope", "until", "failure", "attempts"}) {
        if (!saved.contains(key)) return;
    }
    const Json& schema = saved["schema"];
    const Json& scope = saved["scope"];
    const Json& until = saved["until"];
    const Json& failure = saved["failure"];
    const Json& attempts = saved["attempts"];
    if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1) return;
    if (!scope.is_string() || scope.get_ref<const std::string&>() != scope_) return;
    if (!until.is_string() || !failure.is_string() || !attempts.is_number_unsigned()) return;
    auto end = time::parse_rfc3339(until.get_ref<const std::string&>());
    if (!end.ok()) return;
    const auto now = time::now_utc_precise();
    if (*end <= now || *end > now + kLongestSavedPause) return;
    const std::string& kind = failure.get_ref<const std::string&>();
    if (kind == "DailyQuota") {
        pause_kind_ = YoutubeStreamFailure::DailyQuota;
    } else if (kind == "RateLimit") {
        pause_kind_ = YoutubeStreamFailure::RateLimit;
    } else {
        return;
    }
    pause_until_ = *end;
    retry_attempt_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(attempts.get<std::uint64_t>(), kRestoredAttemptCap));
}

void YoutubeApiPolicy::count_request() {
    std::lock_guard lock(state_mutex_);
    ++discovery_requests_;
    log::debug(kLogTarget, "YouTube API request",
               {log::Field{"method", "discovery.list"}, log::num("discovery_requests", static_cast<long long>(discovery_requests_)),
                log::num("stream_requests", 0)});
}

void YoutubeApiPolicy::record_failure(YoutubeStreamFailure kind, std::optional<std::chrono::nanoseconds> retry_after,
                                      time::PreciseTime now) {
    if (kind != YoutubeStreamFailure::DailyQuota && kind != YoutubeStreamFailure::RateLimit) return;
    std::lock_guard lock(state_mutex_);
    time::PreciseTime until;
    if (kind == YoutubeStreamFailure::DailyQuota) {
        until = daily_quota_resume(now);
    } else {
        const std::uint32_t n = std::min<std::uint32_t>(retry_attempt_, 10);
        const auto backoff = std::chrono::seconds(std::min<std::int64_t>(900, std::int64_t{60} << n));
        std::chrono::nanoseconds server = retry_after.value_or(std::chrono::nanoseconds(0));
        server = std::clamp<std::chrono::nanoseconds>(server, std::chrono::nanoseconds(0), std::chrono::seconds(86400));
        until = now + std::max<std::chrono::nanoseconds>(backoff, server);
    }
    // A later pause is never shortened.
    if (pause_kind_ && pause_until_ > until) return;
    if (retry_attempt_ != UINT32_MAX) ++retry_attempt_;
    pause_until_ = until;
    pause_kind_ = kind;
    log::warn(kLogTarget, "YouTube API retry paused",
              {log::Field{"error_code", std::string(failure_code(kind))},
               log::num("retry_attempt", retry_attempt_),
               log::num("retry_after_seconds",
                        std::chrono::duration_cast<std::chrono::seconds>(pause_until_ - now).count()),
               log::Field{"resume_at", time::format_rfc3339_shortest(pause_until_)},
               log::num("discovery_requests", static_cast<long long>(discovery_requests_)),
               log::num("stream_requests", 0),
               log::num("discovery_cache_hits", static_cast<long long>(discovery_cache_hits_))});
    // Saved under the lock so that two saves never overlap.
    save_locked();
}

void YoutubeApiPolicy::save_locked() const {
    // nlohmann keeps keys sorted; the file's order is fixed, so it is written by hand.
    std::string text = "{\"schema\":1,\"scope\":" + Json(scope_).dump() + ",\"until\":" + Json(time::format_rfc3339_shortest(pause_until_)).dump() +
                       ",\"failure\":" + Json(std::string(failure_name(*pause_kind_))).dump() + ",\"attempts\":" + std::to_string(retry_attempt_) + "}";
    Status written = Error("atomic_write_no_parent", "missing parent");
    if (cooldown_path_.has_parent_path()) {
        platform::AtomicWriteOptions options;
        options.create_parent_folders = true;
        written = platform::write_file_atomically(cooldown_path_, text, options);
    }
    if (!written.ok()) {
        log::warn(kLogTarget, "YouTube quota cooldown could not be saved; in-memory protection remains active");
    }
}

std::optional<RetryPause> YoutubeApiPolicy::retry_pause_remaining(time::PreciseTime now) const {
    std::lock_guard lock(state_mutex_);
    if (!pause_kind_ || pause_until_ <= now) return std::nullopt;
    return RetryPause{pause_until_ - now, *pause_kind_};
}

void YoutubeApiPolicy::record_discovery_cache_hit() {
    std::lock_guard lock(state_mutex_);
    ++discovery_cache_hits_;
}

void YoutubeApiPolicy::reset() {
    std::lock_guard lock(state_mutex_);
}

std::uint32_t YoutubeApiPolicy::retry_attempt() const {
    std::lock_guard lock(state_mutex_);
    return retry_attempt_;
}

std::uint64_t YoutubeApiPolicy::discovery_requests() const {
    std::lock_guard lock(state_mutex_);
    return discovery_requests_;
}

void YoutubeApiPolicy::record_restart(YoutubeStreamRestartCause cause) {
    std::lock_guard lock(trace_mutex_);
    controls_.push_back({time::now_utc_precise(), cause});
    while (controls_.size() > kRestartLogLength) controls_.pop_front();
}

Json YoutubeApiPolicy::diagnostics_snapshot() const {
    std::lock_guard lock(state_mutex_);
    const bool paused = pause_kind_ && pause_until_ > time::now_utc_precise();
    Json doc = Json::object();
    doc["scope"] = "thisAppProcess";
    doc["discoveryRequests"] = discovery_requests_;
    doc["streamRequests"] = 0;
    doc["discoveryCacheHits"] = discovery_cache_hits_;
    doc["retryAttempt"] = retry_attempt_;
    doc["shortContinuations"] = 0;
    doc["continuationWaitMs"] = 0;
    doc["pausedUntil"] = paused ? Json(time::format_rfc3339_shortest(pause_until_)) : Json(nullptr);
    doc["pauseReason"] = paused ? Json(std::string(failure_code(*pause_kind_))) : Json(nullptr);
    Json trace = Json::object();
    trace["scope"] = "thisAppProcessNotGoogleBilling";
    for (const char* key : {"readersStarted", "channelsOpened", "rpcStarted", "completed", "cleanEof", "grpcErrors",
                            "offline", "clientCancelled", "completedRpcMs"}) {
        trace[key] = 0;
    }
    trace["lifetimeBuckets"] = Json::array({0, 0, 0, 0, 0});
    trace["lifetimeBucketUpperMs"] = Json::array({1000, 5000, 15000, 60000, nullptr});
    Json counts = Json::object();
    for (const char* key : {"responses", "emptyResponses", "messages", "freshMessages", "chatDropped", "dispatchMs",
                            "dispatchMaxMs", "publishedAgeSamples", "publishedAgeSumMs", "publishedAgeMaxMs"}) {
        counts[key] = 0;
    }
    trace["completedCounts"] = counts;
    trace["active"] = nullptr;
    trace["recent"] = Json::array();
    trace["retainedRpcLimit"] = 16;
    Json controls = Json::array();
    {
        std::lock_guard trace_lock(trace_mutex_);
        for (const auto& r : controls_) controls.push_back(restart_json(r.at, r.cause));
    }
    trace["controls"] = std::move(controls);
    trace["publishedAgeMeaning"] = "wallClockApproximationIncludesCatchupNotWireLatency";
    trace["channelMeaning"] = "logicalGrpcChannelNotTcpConnection";
    doc["streamTrace"] = std::move(trace);
    return doc;
}

}  // namespace korvanel::youtube_api_policy
