// The sentences the store's timer actions, timer rule and history import are
// refused with, each under its own code, which the answer gives as its
// reason and the page words it by. The history's codes are generated for the
// front end, which holds a translation for each.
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
// The history import's refusals and the removal of a history item's, each
// under its own code: the answer says "invalid_request" with the code as its
// reason, and a refusal of one donation names its place, id and field
// beside the sentence.
inline constexpr document::Refusal kHistoryNotEmpty{"history_not_empty",
                                                    "Chỉ có thể import event history vào database mới chưa có event"};
inline constexpr document::Refusal kHistorySchema{"history_schema_unsupported", "history schemaVersion không được hỗ trợ"};
inline constexpr document::Refusal kHistoryKind{"history_kind_invalid", "loại event history không hợp lệ"};
inline constexpr document::Refusal kHistoryExportedAt{"history_exported_at_invalid", "exportedAt không hợp lệ"};
inline constexpr document::Refusal kHistoryTimer{"history_timer_invalid", "timer snapshot trong file import không hợp lệ"};
inline constexpr document::Refusal kHistoryTooMany{"history_too_many", "File import có quá nhiều event"};
inline constexpr document::Refusal kHistoryOccurredAt{"history_occurred_at_invalid",
                                                      "occurredAt trong file import không hợp lệ"};
inline constexpr document::Refusal kHistoryCreatedAt{"history_created_at_invalid",
                                                     "createdAt trong file import không hợp lệ"};
inline constexpr document::Refusal kHistoryLedgerInReview{"history_ledger_in_review",
                                                          "Event chưa được duyệt không được có ledgerId"};
inline constexpr document::Refusal kHistoryAmountMissing{"history_amount_missing", "accepted event thiếu amountVnd"};
inline constexpr document::Refusal kHistoryAmountInvalid{"history_amount_invalid",
                                                         "amountVnd trong file import không hợp lệ"};
inline constexpr document::Refusal kHistoryLedgerMissing{"history_ledger_missing", "accepted event thiếu ledgerId"};
inline constexpr document::Refusal kHistoryTimerEvent{"history_timer_event_invalid",
                                                      "Timer event trong file import không hợp lệ"};
inline constexpr document::Refusal kHistoryTimerEventCreatedAt{"history_timer_event_created_at_invalid",
                                                               "createdAt của timer event không hợp lệ"};
inline constexpr document::Refusal kHistoryMigrationNotFresh{
    "history_migration_not_fresh", "Import v3.8.2 chỉ dùng được trên bản mới chưa chỉnh timer hoặc spinwheel"};
// A refusal of one donation of a file says, after its sentence and ": ",
// where it stopped: the donation's place in the file's list (from 1), its id
// when the id can be shown, and the field.
inline constexpr std::string_view kHistoryDonationAt = "donation thứ {position}, trường {field}";
inline constexpr std::string_view kHistoryDonationWithIdAt = "donation thứ {position} (id {id}), trường {field}";
inline constexpr document::Refusal kTimerEventMissing{"history_timer_event_missing",
                                                      "event timer không tồn tại hoặc đã bị xóa"};
inline constexpr document::Refusal kHistoryEventMissing{"history_event_missing",
                                                        "event history không tồn tại hoặc đã bị xóa"};
inline constexpr std::string_view kGiftQuantityOverflow = "gift quantity overflow";
inline constexpr std::string_view kMembershipDraftOverflow = "membership draft quantity overflow";
// The settling of a donation under review; listed with the engine's
// sentences, whose flows they answer.
inline constexpr std::string_view kApprovalInvalid = "invalid donation approval";
inline constexpr std::string_view kNotInReview = "donation is not awaiting review";
inline constexpr std::string_view kNotReplayable = "only reviewed or ignored donations can be replayed";
inline constexpr std::string_view kArchived = "donation is archived";

namespace history_texts = runtime::history_texts;
inline constexpr document::Refusal kHistory[] = {
    kHistoryNotEmpty,       kHistorySchema,
    kHistoryKind,           kHistoryExportedAt,
    kHistoryTimer,          kHistoryTooMany,
    history_texts::kIds,    history_texts::kContent,
    kHistoryOccurredAt,     kHistoryCreatedAt,
    kHistoryLedgerInReview, kHistoryAmountMissing,
    kHistoryAmountInvalid,  kHistoryLedgerMissing,
    history_texts::kLedgerId, kHistoryTimerEvent,
    kHistoryTimerEventCreatedAt, kHistoryMigrationNotFresh,
    kTimerEventMissing,     kHistoryEventMissing,
};

}  // namespace korvanel::store::refusals
