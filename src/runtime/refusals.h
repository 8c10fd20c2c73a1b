// The sentences the engine's review, valuation and rule edits are refused
// with. The code that refuses uses these constants, and the front end's copy
// (its translations are keyed on the names) is generated from the list, so a
// sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::runtime::refusals {

inline constexpr std::string_view kReasonInvalid = "Lý do không hợp lệ.";
inline constexpr std::string_view kVndInvalid = "Giá VND không hợp lệ.";
inline constexpr std::string_view kApprovalInvalid = "invalid donation approval";
inline constexpr std::string_view kEventMissing = "Không tìm thấy event.";
inline constexpr std::string_view kNotInReview = "donation is not awaiting review";
inline constexpr std::string_view kNotReplayable = "only reviewed or ignored donations can be replayed";
inline constexpr std::string_view kArchived = "donation is archived";
inline constexpr std::string_view kStoredEventInvalid = "stored donation normalized event is invalid";
inline constexpr std::string_view kTimerRuleInvalid = "Rule timer không hợp lệ.";
inline constexpr std::string_view kMembershipValue = "Tên gói hoặc giá membership không hợp lệ.";
inline constexpr std::string_view kMembershipAmount = "invalid membership amount";
inline constexpr std::string_view kMembershipLevelEmpty = "membership level must not be empty";
inline constexpr std::string_view kGiftValue = "Gói hoặc số lượng membership không hợp lệ.";

inline constexpr document::Refusal kAll[] = {
    {"reasonInvalid", kReasonInvalid},
    {"vndInvalid", kVndInvalid},
    {"approvalInvalid", kApprovalInvalid},
    {"eventMissing", kEventMissing},
    {"notInReview", kNotInReview},
    {"notReplayable", kNotReplayable},
    {"archived", kArchived},
    {"storedEventInvalid", kStoredEventInvalid},
    {"timerRuleInvalid", kTimerRuleInvalid},
    {"membershipValue", kMembershipValue},
    {"membershipAmount", kMembershipAmount},
    {"membershipLevelEmpty", kMembershipLevelEmpty},
    {"giftValue", kGiftValue},
};

}  // namespace korvanel::runtime::refusals
