/*
 * Gives waiting membership drafts the level name that a fresh mapping of their stored payload
 * yields. backfill_membership_levels hands a rename callback to rename_numbered_membership_drafts,
 * which asks it about a draft and gets either the new texts or nullopt for no change. The callback
 * depends on the mapper registered through set_streamlabs_mapper, so registration has to come
 * first.
 */
#include "runtime/membership_backfill.h"

#include <atomic>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "runtime/valuation.h"
#include "store/membership_backfill.h"

namespace korvanel::store::streamlabs_membership {

namespace {

std::atomic<StreamlabsMapper> g_mapper{nullptr};

// The first of the level keys of the message's first item that holds a
// number (as its text) or a non-blank string (trimmed).
std::optional<std::string> message_level(const Json& payload) {
    // For a payload that is not an object, the type test in the condition below ends the check
    // before the iterator is used.
    auto message = payload.is_object() ? payload.find("message") : payload.end();
    if (!payload.is_object() || message == payload.end() || !message->is_array() || message->empty() ||
        !(*message)[0].is_object()) {
        return std::nullopt;
    }
    const Json& item = (*message)[0];
    for (const char* key : {"membershipLevel", "membership_level", "tier"}) {
        auto it = item.find(key);
        if (it == item.end()) continue;
        // A number is compared as text, so a tier of 2 matches a draft whose level is "2".
        if (it->is_number()) return write_sorted(*it);
        if (it->is_string()) {
            std::string trimmed = text::trim_unicode(it->get<std::string>());
            if (!trimmed.empty()) return trimmed;
        }
    }
    return std::nullopt;
}

}  // namespace

void set_streamlabs_mapper(StreamlabsMapper mapper) { g_mapper.store(mapper); }

Result<std::int64_t> backfill_membership_levels(Store& store, std::string_view session_id) {
    const StreamlabsMapper mapper = g_mapper.load();
    if (mapper == nullptr) return std::int64_t{0};
    // Only a draft whose stored documents still say what the mapping of its
    // payload read before, and whose mapping now names its level, is renamed.
    auto rename = [mapper](const NumberedMembershipDraft& c) -> std::optional<RenamedMembershipDraft> {
        auto payload = parse_json(c.payload, 128);
        auto normalized = parse_json(c.normalized, 128);
        if (!payload.ok() || !normalized.ok()) return std::nullopt;
        auto mapped = mapper(*payload);
        // A draft that already has the mapped name is left alone, so running the repair again
        // changes nothing more for it.
        if (!mapped || !mapped->membership_level || *mapped->membership_level == c.level) return std::nullopt;
        // Identity, quantity and type must agree as well; a mapping that now reads the payload as
        // a different event must not relabel this draft.
        if (mapped->source != "youtube" || mapped->external_id != c.external_id || mapped->quantity != c.quantity ||
            runtime::to_string(mapped->type) != c.event_type) {
            return std::nullopt;
        }
        auto stored_level = normalized->is_object() ? normalized->find("membershipLevel") : normalized->end();
        if (!normalized->is_object() || stored_level == normalized->end() || !stored_level->is_string() ||
            *stored_level != c.level) {
            return std::nullopt;
        }
        // The old level must be the one the raw message carried. With a draft level of "2", a
        // message level of 2 and a mapped name of "Gold", the draft becomes "Gold"; had the draft
        // said "3", it would stay.
        if (message_level(*payload) != c.level) return std::nullopt;
        const std::string level = *mapped->membership_level;
        (*normalized)["membershipLevel"] = level;
        // Level, review reason and normalized document are replaced together, so the three keep
        // naming the same level.
        return RenamedMembershipDraft{level, std::string(runtime::review::membership_level_unconfigured) + level,
                                      write_sorted(*normalized)};
    };
    return rename_numbered_membership_drafts(store, session_id, rename);
}

}  // namespace korvanel::store::streamlabs_membership
