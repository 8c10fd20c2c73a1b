#include "runtime/membership_backfill.h"

#include <atomic>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "store/store.h"

namespace korvanel::store::streamlabs_membership {

namespace {

std::atomic<StreamlabsMapper> g_mapper{nullptr};

constexpr const char* kCandidates =
    "SELECT d.id,r.id,d.external_id,d.membership_level,d.quantity,d.event_type,r.normalized,r.payload FROM donations d "
    "JOIN raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND d.source='youtube' AND r.source='youtube' AND "
    "d.status='needs_review' AND r.status='needs_review' AND d.archived_at IS NULL AND r.archived_at IS NULL AND "
    "d.event_type IN ('membership','gift_membership') AND substr(d.review_reason,1,30)='membership_level_unconfigured:' "
    "AND d.membership_level<>'' AND d.membership_level NOT GLOB '*[^0-9]*' AND length(CAST(r.payload AS BLOB))<=65536 "
    "AND length(CAST(r.normalized AS BLOB))<=65536 AND EXISTS (SELECT 1 FROM connector_raw_logs c WHERE "
    "c.session_id=d.session_id AND c.source='streamlabs' AND c.external_id=d.external_id AND c.normalized=1)";

struct Candidate {
    std::string donation_id, raw_id, external_id, level;
    std::int64_t quantity = 0;
    std::string event_type, normalized, payload;
};

// The first of the level keys of the message's first item that holds a
// number (as its text) or a non-blank string (trimmed).
std::optional<std::string> message_level(const Json& payload) {
    auto message = payload.is_object() ? payload.find("message") : payload.end();
    if (!payload.is_object() || message == payload.end() || !message->is_array() || message->empty() ||
        !(*message)[0].is_object()) {
        return std::nullopt;
    }
    const Json& item = (*message)[0];
    for (const char* key : {"membershipLevel", "membership_level", "tier"}) {
        auto it = item.find(key);
        if (it == item.end()) continue;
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
    return store.transaction([&](Db& db) -> Result<std::int64_t> {
        if (mapper == nullptr) return std::int64_t{0};
        std::vector<Candidate> candidates;
        {
            KV_TRY(auto st, db.prepare(kCandidates));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                candidates.push_back(Candidate{st.column_text(0), st.column_text(1), st.column_text(2),
                                               st.column_text(3), st.column_int64(4), st.column_text(5),
                                               st.column_text(6), st.column_text(7)});
            }
        }
        std::int64_t changed = 0;
        for (const auto& c : candidates) {
            auto payload = parse_json(c.payload, 128);
            auto normalized = parse_json(c.normalized, 128);
            if (!payload.ok() || !normalized.ok()) continue;
            auto mapped = mapper(*payload);
            if (!mapped || !mapped->membership_level || *mapped->membership_level == c.level) continue;
            if (mapped->source != "youtube" || mapped->external_id != c.external_id || mapped->quantity != c.quantity ||
                runtime::to_string(mapped->type) != c.event_type) {
                continue;
            }
            auto stored_level = normalized->is_object() ? normalized->find("membershipLevel") : normalized->end();
            if (!normalized->is_object() || stored_level == normalized->end() || !stored_level->is_string() ||
                *stored_level != c.level) {
                continue;
            }
            if (message_level(*payload) != c.level) continue;
            const std::string level = *mapped->membership_level;
            const std::string reason = "membership_level_unconfigured:" + level;
            const std::string now = now_timestamp();
            (*normalized)["membershipLevel"] = level;
            {
                KV_TRY(auto st, db.prepare("UPDATE donations SET membership_level=?,review_reason=?,updated_at=? WHERE id=?"));
                KV_TRY_STATUS(st.bind_text(1, level).bind_text(2, reason).bind_text(3, now).bind_text(4, c.donation_id).run());
            }
            KV_TRY(auto st, db.prepare("UPDATE raw_events SET normalized=?,error=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, write_sorted(*normalized)).bind_text(2, reason).bind_text(3, c.raw_id).run());
            ++changed;
        }
        return changed;
    });
}

}  // namespace korvanel::store::streamlabs_membership
