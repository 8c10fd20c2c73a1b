// The texts of a donation in the history file, with their bounds in bytes of
// UTF-8 and the sentence a file breaking one is refused with. The import
// checks every donation of a file against this table, and the engine holds
// each event it records to the same bounds (recorded_texts.h), so whatever
// the program records, its own export imports again. The front end's copy of
// the sentences is generated from here.
#pragma once

#include <string_view>

#include "core/document_table.h"
#include "engine_records/history_bundle.h"

namespace korvanel::runtime::history_texts {

using document::Field;
using document::Kind;

inline constexpr std::string_view kCode = "history_import_invalid";
// Each under its own code, which the import's refusal carries.
inline constexpr document::Refusal kIds{"history_ids_invalid", "ID event trong file import không hợp lệ hoặc bị trùng"};
inline constexpr document::Refusal kContent{"history_content_invalid",
                                            "Nội dung donation trong file import không hợp lệ"};
inline constexpr document::Refusal kLedgerId{"history_ledger_id_invalid",
                                             "ledgerId trong file import không hợp lệ hoặc bị trùng"};
inline constexpr std::string_view kIdsRefused = kIds.sentence;
inline constexpr std::string_view kContentRefused = kContent.sentence;
inline constexpr std::string_view kLedgerIdRefused = kLedgerId.sentence;

template <class Member>
constexpr Field<HistoryDonation> bounded(std::string_view key, Member member, std::string_view refused, double min,
                                         double max) {
    return {.key = key, .kind = Kind::text, .member = member, .code = kCode, .message = refused, .min = min,
            .max = max};
}

// In the order the import checks them; the ids first, then what a viewer
// wrote, then the ledger row's id.
inline constexpr Field<HistoryDonation> kDonationTexts[] = {
    bounded("id", &HistoryDonation::id, kIdsRefused, 1, 200),
    bounded("rawEventId", &HistoryDonation::raw_event_id, kIdsRefused, 1, 200),
    bounded("source", &HistoryDonation::source, kIdsRefused, 1, 64),
    bounded("externalId", &HistoryDonation::external_id, kIdsRefused, 1, 500),
    bounded("eventType", &HistoryDonation::event_type, kIdsRefused, 1, 64),
    bounded("donorName", &HistoryDonation::donor_name, kContentRefused, 0, 500),
    bounded("message", &HistoryDonation::message, kContentRefused, 0, 10'000),
    bounded("membershipLevel", &HistoryDonation::membership_level, kContentRefused, 0, 500),
    bounded("reviewReason", &HistoryDonation::review_reason, kContentRefused, 0, 1'000),
    bounded("ledgerId", &HistoryDonation::ledger_id, kLedgerIdRefused, 1, 200),
};

inline constexpr document::Table<HistoryDonation> kTable{kDonationTexts};

// The bound of one text, for the engine's recording.
consteval std::size_t max_bytes(std::string_view key) {
    return static_cast<std::size_t>(document::field(kTable, key).max);
}

// The most donations and timer actions together that one file may hold.
inline constexpr std::size_t kMostEvents = 20'000;

// Room in one donation's record for what is not a bounded text: the keys,
// the quotes, the numbers, the amounts and times, and the rule snapshot of
// an ordinary rule (the starter rule takes under 200 bytes, one with a dozen
// bonuses under 1 KiB). A timer action's record is smaller than a donation's.
inline constexpr std::size_t kRecordRoom = 4'096;

// The largest file the history export writes of a history the import
// takes: that many events, each a donation with every text at its bound.
// A text is counted byte for byte, as the export writes text; only a quote,
// a backslash or a control character takes more, which no history holds in
// bulk. The import's body limit, so that what the program exports it
// imports; the room for the envelope (version, time, timer) is 1 KiB.
consteval std::size_t longest_file_bytes() {
    std::size_t texts = 0;
    for (const auto& f : kDonationTexts) texts += static_cast<std::size_t>(f.max);
    return kMostEvents * (texts + kRecordRoom) + 1'024;
}
inline constexpr std::size_t kLongestFileBytes = longest_file_bytes();

}  // namespace korvanel::runtime::history_texts
