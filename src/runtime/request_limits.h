// The longest texts and the counts the dashboard's forms may send, as the
// routes and the engine refuse them. The forms' boxes are generated from
// these, so a box never takes what the program then refuses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvanel::runtime::request_limits {

// A timer adjustment's or a review's reason, in bytes.
inline constexpr std::size_t kReasonBytes = 500;
// A manual donation's amount as typed.
inline constexpr std::size_t kAmountBytes = 40;
// A membership level's name (a price, a draft, a manual gift), in bytes.
inline constexpr std::size_t kLevelNameBytes = 100;
// A membership's or a gift's price in VND, as typed.
inline constexpr std::size_t kValueVndBytes = 30;
// Memberships in one manual gift.
inline constexpr std::int64_t kGiftCountMin = 1;
inline constexpr std::int64_t kGiftCountMax = 10'000;
// Raw frames in one page of the raw log (also what a request without a
// limit gets); a larger limit is taken as this one.
inline constexpr std::uint32_t kRawFramesMax = 5'000;

}  // namespace korvanel::runtime::request_limits
