// The check of Gank's webhook signature header: a timestamp and one or more
// HMAC-SHA256 signatures of "<timestamp>.<raw body>" under the shared secret,
// refused when the timestamp is further than the tolerance from our clock.
//
//   gank-signature: t=1700000000,v1=5f0c...e1
//
// A valid signature stays valid for the whole tolerance window, so the
// webhook also remembers the signatures it accepted (AcceptedSignatures) and
// treats a second delivery of one as a replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace korvanel::runtime {

inline constexpr std::int64_t kGankSignatureToleranceSeconds = 300;

// What an authentic, fresh header proved: its signing time and the HMAC that
// matched (32 raw bytes).
struct GankSignatureMatch {
    std::int64_t signed_at_seconds = 0;
    std::string mac;
};

// The header value counts only when every byte is visible ASCII or a tab;
// callers pass an empty text otherwise.
std::optional<GankSignatureMatch> check_gank_signature(std::string_view body, std::string_view header_value,
                                                       std::string_view secret, std::int64_t tolerance_seconds,
                                                       std::int64_t now_unix_millis);

// Signatures accepted within the tolerance window. A signature can only pass
// the check while its timestamp is within the window, so an entry is
// forgotten once its timestamp has left it. Thread-safe.
class AcceptedSignatures {
public:
    explicit AcceptedSignatures(std::size_t capacity = 16'384) : capacity_(capacity) {}

    // True when the MAC was not seen within the window (and records it);
    // false for a replay.
    bool remember(const GankSignatureMatch& match, std::int64_t tolerance_seconds, std::int64_t now_unix_millis);
    // Forgets one entry again (its request failed before anything was kept,
    // so a retry by the sender must be able to pass).
    void forget(const std::string& mac);
    std::size_t size() const;

private:
    struct Entry {
        std::string mac;
        std::int64_t signed_at_seconds;
    };
    void expire_locked(std::int64_t tolerance_seconds, std::int64_t now_seconds);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Entry> order_;  // arrival order
    std::unordered_set<std::string> macs_;
    std::optional<std::pair<std::int64_t, std::int64_t>> expired_at_;  // (second, tolerance) of the last sweep
};

}  // namespace korvanel::runtime
