// The sentences the engine's review, valuation and rule edits are refused
// with, each under its own code: the routes answer it as the refusal's
// reason, which the page words it by.
#pragma once

#include <string_view>

#include "core/document_table.h"
#include "store/refusals.h"

namespace korvanel::runtime::refusals {

// Refused under their own codes, which the answer gives as its reason and
// the page finds its words by.
inline constexpr document::Refusal kReasonInvalid{"reason_invalid", "Lý do không hợp lệ."};
inline constexpr document::Refusal kVndInvalid{"vnd_invalid", "Giá VND không hợp lệ."};
inline constexpr std::string_view kEventMissing = "Không tìm thấy event.";
inline constexpr std::string_view kStoredEventInvalid = "stored donation normalized event is invalid";
inline constexpr document::Refusal kTimerRuleInvalid{"timer_rule_invalid", "Rule timer không hợp lệ."};
inline constexpr document::Refusal kMembershipValue{"membership_value_invalid",
                                                    "Tên gói hoặc giá membership không hợp lệ."};
inline constexpr std::string_view kMembershipAmount = "invalid membership amount";
inline constexpr std::string_view kMembershipLevelEmpty = "membership level must not be empty";
inline constexpr document::Refusal kGiftValue{"gift_value_invalid", "Gói hoặc số lượng membership không hợp lệ."};
// A timer look outside its table's bounds, whichever field.
inline constexpr std::string_view kTimerAppearanceInvalid = "timer_appearance_invalid";
// A reduction rule the store refuses.
inline constexpr std::string_view kReductionRuleInvalid = "reduction_rule_invalid";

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

}  // namespace korvanel::runtime::refusals
