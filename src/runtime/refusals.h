// The sentences the engine's review, valuation and rule edits are refused
// with. The code that refuses uses these constants, and the front end's copy
// (its translations are keyed on the names) is generated from the list, so a
// sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"
#include "store/refusals.h"

namespace korvanel::runtime::refusals {

inline constexpr std::string_view kReasonInvalid = "Lý do không hợp lệ.";
inline constexpr std::string_view kVndInvalid = "Giá VND không hợp lệ.";
inline constexpr std::string_view kEventMissing = "Không tìm thấy event.";
inline constexpr std::string_view kStoredEventInvalid = "stored donation normalized event is invalid";
inline constexpr std::string_view kTimerRuleInvalid = "Rule timer không hợp lệ.";
inline constexpr std::string_view kMembershipValue = "Tên gói hoặc giá membership không hợp lệ.";
inline constexpr std::string_view kMembershipAmount = "invalid membership amount";
inline constexpr std::string_view kMembershipLevelEmpty = "membership level must not be empty";
inline constexpr std::string_view kGiftValue = "Gói hoặc số lượng membership không hợp lệ.";

// The review's settlings are refused by the store, inside their transactions,
// with its sentences; the page knows them under the engine's names.
inline constexpr document::Refusal kAll[] = {
    {"reasonInvalid", kReasonInvalid},
    {"vndInvalid", kVndInvalid},
    {"approvalInvalid", store::refusals::kApprovalInvalid},
    {"eventMissing", kEventMissing},
    {"notInReview", store::refusals::kNotInReview},
    {"notReplayable", store::refusals::kNotReplayable},
    {"archived", store::refusals::kArchived},
    {"storedEventInvalid", kStoredEventInvalid},
    {"timerRuleInvalid", kTimerRuleInvalid},
    {"membershipValue", kMembershipValue},
    {"membershipAmount", kMembershipAmount},
    {"membershipLevelEmpty", kMembershipLevelEmpty},
    {"giftValue", kGiftValue},
};

// The overflows of one approval of drafts: each sentence is the flow's word
// (also the first word of the refusal's code) and what overflowed.
struct DraftOverflows {
    std::string_view flow;
    std::string_view quantity;
    std::string_view total;
    std::string_view timer;
};

consteval bool composed(std::string_view sentence, std::string_view flow, std::string_view rest) {
    return sentence.size() == flow.size() + rest.size() && sentence.starts_with(flow) && sentence.ends_with(rest);
}

consteval bool composed(const DraftOverflows& o) {
    return composed(o.quantity, o.flow, " quantity overflow") && composed(o.total, o.flow, " total overflow") &&
           composed(o.timer, o.flow, " timer overflow");
}

inline constexpr DraftOverflows kMembershipDrafts{"membership", "membership quantity overflow",
                                                  "membership total overflow", "membership timer overflow"};
inline constexpr DraftOverflows kGiftDrafts{"gift", store::refusals::kGiftQuantityOverflow, "gift total overflow",
                                            "gift timer overflow"};
static_assert(composed(kMembershipDrafts) && composed(kGiftDrafts));
inline constexpr std::string_view kGiftValuationOverflow = "gift valuation overflow";

// Amounts, counts and seconds of an approval too large to hold (the gift
// drafts' count is the store's sentence, in its own list).
inline constexpr document::Refusal kOverflow[] = {
    {"membershipQuantityOverflow", kMembershipDrafts.quantity},
    {"membershipTotalOverflow", kMembershipDrafts.total},
    {"membershipTimerOverflow", kMembershipDrafts.timer},
    {"giftTotalOverflow", kGiftDrafts.total},
    {"giftTimerOverflow", kGiftDrafts.timer},
    {"giftValuationOverflow", kGiftValuationOverflow},
};

}  // namespace korvanel::runtime::refusals
