/*
 * Tells whether work may go on: the short form reads the monotonic clock and leaves the decision
 * to the long one.
 */
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::local_fingerprint {

std::optional<std::string> check_work_budget(const WorkBudget& budget) {
    return check_work_budget(budget, std::chrono::steady_clock::now());
}

std::optional<std::string> check_work_budget(const WorkBudget& budget, std::chrono::steady_clock::time_point now) {
    if (budget.cancel && budget.cancel->load(std::memory_order_acquire)) return std::string(kCancelled);
    // A `now` before the start counts as no time elapsed, and exactly 15 seconds is still within
    // the limit.
    const auto elapsed = now > budget.started ? now - budget.started : std::chrono::steady_clock::duration::zero();
    if (elapsed > kWorkLimitDuration) return std::string(kWorkLimit);
    return std::nullopt;
}

}  // namespace korvanel::donation_music::local_fingerprint
