/*
 * Shortens an event's over-long texts in place, taking each bound from the history file's table so
 * that recording and import agree.
 */
#include "engine_records/recorded_texts.h"

#include "core/crypto.h"
#include "core/text.h"
#include "engine_records/history_texts_table.h"

namespace korvanel::runtime {

namespace {

constexpr std::string_view kCutMark = "…";
constexpr std::string_view kDigestMark = "…sha256:";

void cut_display_text(std::optional<std::string>& value, std::size_t max_bytes) {
    if (!value || value->size() <= max_bytes) return;
    // The mark is 3 bytes in UTF-8, so a bound of 500 leaves 497 for text. A bound below 3 would
    // wrap the subtraction.
    value->resize(text::prefix_within_bytes(*value, max_bytes - kCutMark.size()));
    value->append(kCutMark);
}

void bound_id(std::string& id, std::size_t max_bytes) {
    if (id.size() <= max_bytes) return;
    const std::string digest = crypto::sha256_hex(id);
    // The digest is taken before this cut. From 500 bytes, 10 for the mark and 64 hex digits leave
    // 426.
    id.resize(text::prefix_within_bytes(id, max_bytes - kDigestMark.size() - digest.size()));
    id.append(kDigestMark).append(digest);
}

}  // namespace

void bound_recorded_texts(MoneyEvent& event) {
    cut_display_text(event.donor.name, history_texts::max_bytes("donorName"));
    cut_display_text(event.message, history_texts::max_bytes("message"));
    cut_display_text(event.membership_level, history_texts::max_bytes("membershipLevel"));
    bound_id(event.external_id, history_texts::max_bytes("externalId"));
}

}  // namespace korvanel::runtime
