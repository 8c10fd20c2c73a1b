// The sentences the store's timer actions, timer rule and history import are
// refused with. The code that refuses uses these constants, and the front
// end's copy (its translations are keyed on the names) is generated from the
// list, so a sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"
#include "engine_records/history_texts_table.h"

namespace korvanel::store::refusals {

inline constexpr std::string_view kTimerActionInvalid = "invalid timer action";
inline constexpr std::string_view kSecondsInvalid = "seconds invalid";
inline constexpr std::string_view kSecondsRequired = "seconds required";
inline constexpr std::string_view kTimerRuleInvalid = "invalid timer rule";
inline constexpr std::string_view kTimerSecondsRange = "timer seconds out of range";
inline constexpr std::string_view kTimerDeadlineRange = "timer deadline out of range";
inline constexpr std::string_view kHistoryNotEmpty = "Chỉ có thể import event history vào database mới chưa có event";
inline constexpr std::string_view kHistorySchema = "history schemaVersion không được hỗ trợ";
inline constexpr std::string_view kHistoryKind = "loại event history không hợp lệ";
inline constexpr std::string_view kHistoryExportedAt = "exportedAt không hợp lệ";
inline constexpr std::string_view kHistoryTimer = "timer snapshot trong file import không hợp lệ";
inline constexpr std::string_view kHistoryTooMany = "File import có quá nhiều event";
inline constexpr std::string_view kHistoryOccurredAt = "occurredAt trong file import không hợp lệ";
inline constexpr std::string_view kHistoryCreatedAt = "createdAt trong file import không hợp lệ";
inline constexpr std::string_view kHistoryLedgerInReview = "Event chưa được duyệt không được có ledgerId";
inline constexpr std::string_view kHistoryAmountMissing = "accepted event thiếu amountVnd";
inline constexpr std::string_view kHistoryAmountInvalid = "amountVnd trong file import không hợp lệ";
inline constexpr std::string_view kHistoryLedgerMissing = "accepted event thiếu ledgerId";
inline constexpr std::string_view kHistoryTimerEvent = "Timer event trong file import không hợp lệ";
inline constexpr std::string_view kHistoryTimerEventCreatedAt = "createdAt của timer event không hợp lệ";
// A refusal of one donation of a file says, after its sentence and ": ",
// where it stopped: the donation's place in the file's list (from 1), its id
// when the id can be shown, and the field.
inline constexpr std::string_view kHistoryDonationAt = "donation thứ {position}, trường {field}";
inline constexpr std::string_view kHistoryDonationWithIdAt = "donation thứ {position} (id {id}), trường {field}";
inline constexpr std::string_view kTimerEventMissing = "event timer không tồn tại hoặc đã bị xóa";
inline constexpr std::string_view kHistoryEventMissing = "event history không tồn tại hoặc đã bị xóa";
inline constexpr std::string_view kGiftQuantityOverflow = "gift quantity overflow";
inline constexpr std::string_view kMembershipDraftOverflow = "membership draft quantity overflow";
// The settling of a donation under review; listed with the engine's
// sentences, whose flows they answer.
inline constexpr std::string_view kApprovalInvalid = "invalid donation approval";
inline constexpr std::string_view kNotInReview = "donation is not awaiting review";
inline constexpr std::string_view kNotReplayable = "only reviewed or ignored donations can be replayed";
inline constexpr std::string_view kArchived = "donation is archived";

inline constexpr document::Refusal kAll[] = {
    {"timerActionInvalid", kTimerActionInvalid},
    {"secondsInvalid", kSecondsInvalid},
    {"secondsRequired", kSecondsRequired},
    {"timerRuleInvalid", kTimerRuleInvalid},
    {"timerSecondsRange", kTimerSecondsRange},
    {"timerDeadlineRange", kTimerDeadlineRange},
    {"historyNotEmpty", kHistoryNotEmpty},
    {"historySchema", kHistorySchema},
    {"historyKind", kHistoryKind},
    {"historyExportedAt", kHistoryExportedAt},
    {"historyTimer", kHistoryTimer},
    {"historyTooMany", kHistoryTooMany},
    {"historyIds", runtime::history_texts::kIdsRefused},
    {"historyContent", runtime::history_texts::kContentRefused},
    {"historyOccurredAt", kHistoryOccurredAt},
    {"historyCreatedAt", kHistoryCreatedAt},
    {"historyLedgerInReview", kHistoryLedgerInReview},
    {"historyAmountMissing", kHistoryAmountMissing},
    {"historyAmountInvalid", kHistoryAmountInvalid},
    {"historyLedgerMissing", kHistoryLedgerMissing},
    {"historyLedgerId", runtime::history_texts::kLedgerIdRefused},
    {"historyTimerEvent", kHistoryTimerEvent},
    {"historyTimerEventCreatedAt", kHistoryTimerEventCreatedAt},
    {"historyDonationAt", kHistoryDonationAt},
    {"historyDonationWithIdAt", kHistoryDonationWithIdAt},
    {"timerEventMissing", kTimerEventMissing},
    {"historyEventMissing", kHistoryEventMissing},
};

// Counts of pending drafts too large to hold.
inline constexpr document::Refusal kOverflow[] = {
    {"giftQuantityOverflow", kGiftQuantityOverflow},
    {"membershipDraftOverflow", kMembershipDraftOverflow},
};

}  // namespace korvanel::store::refusals
