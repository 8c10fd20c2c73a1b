#include "runtime/connectors/raw_log_stats.h"

#include "store/store.h"
#include "core/numbers.h"

namespace korvanel::runtime::connectors {

namespace {
}  // namespace

void RawLogStats::add(const store::RawLogRow& row) {
    frames = add_saturating(frames, 1);
    if (row.normalized) normalized_frames = add_saturating(normalized_frames, 1);
    payload_bytes = add_saturating(payload_bytes, row.payload.size());
    // Stored receive times share one fixed-width UTC form, so text order is time order.
    if (!last_received_at || row.received_at > *last_received_at) last_received_at = row.received_at;
    transports.insert(row.transport);
    if (row.event_type) {
        auto& count = event_types[*row.event_type];
        count = add_saturating(count, 1);
    }
}

Json RawLogStats::to_json() const {
    Json types = Json::object();
    for (const auto& [type, count] : event_types) types[type] = count;
    Json names = Json::array();
    for (const auto& transport : transports) names.push_back(transport);
    return Json{{"eventTypes", std::move(types)},
                {"frames", frames},
                {"lastReceivedAt", last_received_at ? Json(*last_received_at) : Json(nullptr)},
                {"normalizedFrames", normalized_frames},
                {"payloadBytes", payload_bytes},
                {"transports", std::move(names)}};
}

std::map<std::string, RawLogStats> raw_log_stats_by_source(const std::vector<store::RawLogRow>& rows) {
    std::map<std::string, RawLogStats> out;
    for (const auto& row : rows) out[row.source].add(row);
    return out;
}

}  // namespace korvanel::runtime::connectors
