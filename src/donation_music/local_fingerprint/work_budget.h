// The elapsed-time budget of one piece of local fingerprint work: the job's
// cancel flag first, then 15 seconds counted from when the work began.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::donation_music::local_fingerprint {

inline constexpr std::string_view kCancelled = "music_cancelled";
inline constexpr std::string_view kWorkLimit = "music_local_fingerprint_work_limit";
inline constexpr std::chrono::seconds kWorkLimitDuration{15};

struct WorkBudget {
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::chrono::steady_clock::time_point started;
};

// No code while the work may go on. `now` is the monotonic clock unless a
// caller passes its reading.
std::optional<std::string> check_work_budget(const WorkBudget& budget);
std::optional<std::string> check_work_budget(const WorkBudget& budget, std::chrono::steady_clock::time_point now);

}  // namespace korvanel::donation_music::local_fingerprint
