#include "throwing_sticker/trace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/crypto.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/text.h"
#include "engine_records/money_event.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker {

namespace {

constexpr std::string_view kKnownSources[] = {"gank",    "zypage",     "wescan",        "youtube",
                                              "onecomme", "streamlabs", "streamelements"};

double seconds_between(SteadyTime from, SteadyTime to) {
    if (to <= from) return 0;
    return std::chrono::duration<double>(to - from).count();
}

// The wall-clock time of a monotonic instant: now minus the time since it.
time::PreciseTime wall_time_of(SteadyTime instant, const TraceClock& now) {
    const auto elapsed = now.steady > instant ? now.steady - instant : SteadyTime::duration::zero();
    return now.utc - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::string time_text(time::PreciseTime t) { return time::format_rfc3339_fixed(t, 3); }

// Whole milliseconds, truncated.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(d.count() / 1'000'000);
}


Json* find_by(std::deque<Json>& records, std::string_view member, std::string_view text) {
    for (auto& record : records) {
        if (!record.is_object()) continue;
        const auto it = record.find(member);
        if (it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text) return &record;
    }
    return nullptr;
}

Json* find_flight(ThrowTrace& trace, std::string_view flight_id) { return find_by(trace.flights, "id", flight_id); }

bool is_final_stage(const Json& flight) {
    const auto it = flight.find("stage");
    if (it == flight.end() || !it->is_string()) return false;
    const auto& s = it->get_ref<const std::string&>();
    return s == "failed" || s == "capacity" || s == "completed" || s == "cancelled";
}

// A number of any JSON kind in 0..ceiling (either zero sign), else null.
Json in_range(const Json& object, std::string_view key, double ceiling) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return nullptr;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0 || v > ceiling) return nullptr;
    return v;
}

// An integer reading: unsigned that fits a signed 64-bit integer, or signed.
std::optional<std::int64_t> integer_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

Json boolean_or_null(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return nullptr;
    return *it;
}

Json unsigned_at_most(const Json& object, std::string_view key, std::uint64_t ceiling) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return nullptr;
    const auto v = it->get<std::uint64_t>();
    return v <= ceiling ? Json(v) : Json(nullptr);
}

Json text_among(const Json& object, std::string_view key, std::initializer_list<std::string_view> words) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& s = it->get_ref<const std::string&>();
    for (const auto w : words) {
        if (s == w) return s;
    }
    return nullptr;
}

void bump_counter(Json& record, std::string_view name) {
    const auto it = record.find(name);
    if (it != record.end() && it->is_number_unsigned()) {
        *it = it->get<std::uint64_t>() + 1;
    } else {
        record[std::string(name)] = std::uint64_t{1};
    }
}

// IEEE 754 total order as a signed integer key (NaNs at the ends).
std::int64_t total_order_key(double v) {
    std::int64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

Json copy_of(const Json* record, std::string_view key) {
    if (record == nullptr) return nullptr;
    const auto it = record->find(key);
    return it == record->end() ? Json(nullptr) : *it;
}

}  // namespace

Json measured_ms(double seconds) {
    if (!std::isfinite(seconds)) return nullptr;
    const double micros = std::round(seconds * 1'000'000.0);
    const double ms = micros / 1000.0;
    return std::isfinite(ms) ? Json(ms) : Json(nullptr);
}

Json* find_record_by_batch(std::deque<Json>& records, std::string_view batch_id) {
    return find_by(records, "batchId", batch_id);
}

std::size_t append_bounded(std::deque<Json>& records, Json record, std::size_t limit) {
    std::size_t dropped = 0;
    while (!records.empty() && records.size() >= limit) {
        records.pop_front();
        ++dropped;
    }
    records.push_back(std::move(record));
    return dropped;
}

bool is_expression_name(std::string_view name) {
    const std::string lower = korvanel::text::ascii_lower(name);
    constexpr std::string_view kNotExpressions[] = {"a",        "e",          "i",           "o",       "u", "lookup",
                                                    "lookdown", "lookleft",   "lookright",   "neutral"};
    return std::find(std::begin(kNotExpressions), std::end(kNotExpressions), lower) == std::end(kNotExpressions);
}

namespace preparation {

std::string event_ref(std::string_view text) { return crypto::sha256_hex(text).substr(0, 24); }

Json new_preparation(const ThrowRequest& request, const TraceClock& now) {
    Json record = Json::object();
    record["batchId"] = request.id;
    record["at"] = time_text(wall_time_of(request.created, now));
    record["requested"] = request.count;
    record["stage"] = "accepted";
    record["launched"] = std::uint64_t{0};
    record["completed"] = std::uint64_t{0};
    record["failed"] = std::uint64_t{0};
    record["mediaRef"] = request.image_url ? Json(event_ref(*request.image_url)) : Json(nullptr);
    return record;
}

Json* find_preparation(ThrowTrace& trace, const ThrowRequest& request) {
    if (Json* found = find_record_by_batch(trace.paid, request.id)) return found;
    return find_record_by_batch(trace.other, request.id);
}

void record_paid_preparation(ThrowTrace& trace, const ThrowRequest& request, const runtime::MoneyEvent& event,
                             std::string_view sticker_table, const TraceClock& now) {
    const bool known = std::find(std::begin(kKnownSources), std::end(kKnownSources), event.source) !=
                       std::end(kKnownSources);
    Json record = new_preparation(request, now);
    record["source"] = known ? event.source : std::string("unknown");
    record["eventRef"] = event_ref(event.external_id);
    record["kind"] = std::string(runtime::to_string(event.type));
    if (request.image_url) {
        Json sticker = nullptr;
        std::string_view rest = sticker_table;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const auto comma = line.find(',');
            if (comma != std::string_view::npos && line.substr(comma + 1) == *request.image_url) {
                sticker = std::string(line.substr(0, comma));
                break;
            }
        }
        record["stickerId"] = std::move(sticker);
    }
    append_bounded(trace.paid, std::move(record), ThrowTrace::kPaidLimit);
}

void record_paid_decision(ThrowTrace& trace, const runtime::MoneyEvent& event, const PaidEventFacts& facts,
                          const std::optional<std::string>& throw_value, std::uint64_t requested,
                          std::string_view reason, const TraceClock& now) {
    Json value = nullptr;
    if (throw_value) {
        if (auto parsed = Decimal::parse_plain_or_scientific(*throw_value); parsed.ok()) value = parsed->to_string();
    }
    Json record = Json::object();
    record["at"] = time_text(now.utc);
    record["eventRef"] = event_ref(event.external_id);
    record["jewel"] = facts.jewel;
    record["points"] = facts.jewel && facts.sent_bow ? Json(10) : Json(nullptr);
    record["throwValueVnd"] = std::move(value);
    record["requested"] = requested;
    record["reason"] = std::string(reason);
    append_bounded(trace.paid_decisions, std::move(record), ThrowTrace::kPaidDecisionLimit);
}

void record_ingress(ThrowTrace& trace, const ThrowRequest& request, const ChatIngress& message,
                    std::string_view source, const TraceClock& now) {
    Json record = new_preparation(request, now);
    record["source"] = std::string(source);
    record["kind"] = "chat_command";
    record["eventRef"] = event_ref(message.message_id);
    record["providerAt"] = time_text(message.provider_at);
    const auto age = now.utc - message.provider_at;
    record["providerAgeMs"] = whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(age));
    record["size"] = json_number_or_null(request.size);
    if (message.received && message.normalized) {
        record["receivedAt"] = time_text(wall_time_of(*message.received, now));
        record["transport"] = message.transport;
        Json ingress = Json::object();
        ingress["normalizeMs"] = measured_ms(seconds_between(*message.received, *message.normalized));
        ingress["collectorWaitMs"] =
            message.handed_over ? measured_ms(seconds_between(*message.normalized, *message.handed_over)) : Json(nullptr);
        ingress["rulesMs"] =
            message.handed_over ? measured_ms(seconds_between(*message.handed_over, request.created)) : Json(nullptr);
        ingress["receiveToAcceptedMs"] = measured_ms(seconds_between(*message.received, request.created));
        record["ingressMs"] = std::move(ingress);
    }
    append_bounded(trace.other, std::move(record), ThrowTrace::kOtherLimit);
}

void record_stage(ThrowTrace& trace, const ThrowRequest& request, std::string_view stage, std::string_view reason,
                  std::chrono::nanoseconds duration, bool cache_hit, const TraceClock& now) {
    Json* record = find_preparation(trace, request);
    if (record == nullptr) {
        // Nothing is recorded for a throw whose start never was.
        if (stage == "completed" || stage == "cancelled" || stage == "launched") return;
        append_bounded(trace.other, new_preparation(request, now), ThrowTrace::kOtherLimit);
        record = &trace.other.back();
    }
    (*record)["stage"] = std::string(stage);
    (*record)["updatedAt"] = time_text(now.utc);
    (*record)["ageMs"] = whole_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(
        now.steady > request.created ? now.steady - request.created : SteadyTime::duration::zero()));
    if (stage == "prepared") {
        (*record)["prepareMs"] = whole_ms(duration);
        (*record)["cacheHit"] = cache_hit;
    }
    if (!reason.empty()) (*record)["lastReason"] = std::string(reason);
    if (stage == "launched" || stage == "failed" || stage == "completed") bump_counter(*record, stage);
}

void record_wire_size(ThrowTrace& trace, const ThrowRequest& request, bool remote_cache_hit, std::uint64_t wire_bytes) {
    Json* record = find_preparation(trace, request);
    if (record == nullptr) return;
    (*record)["remoteCacheHit"] = remote_cache_hit;
    (*record)["wireBytes"] = wire_bytes;
}

void record_overlay_impact(ThrowTrace& trace, const ThrowRequest& request) {
    if (Json* record = find_preparation(trace, request)) bump_counter(*record, "overlayImpacts");
}

void begin_flight(ThrowTrace& trace, const ThrowRequest& request, std::string_view flight_id, bool is_mesh,
                  const Json& timings) {
    const Json* prep = find_preparation(trace, request);
    if (prep == nullptr) return;
    Json flight = Json::object();
    flight["id"] = std::string(flight_id);
    flight["batchId"] = request.id;
    flight["eventRef"] = copy_of(prep, "eventRef");
    flight["source"] = copy_of(prep, "source");
    flight["transport"] = copy_of(prep, "transport");
    flight["receivedAt"] = copy_of(prep, "receivedAt");
    flight["trigger"] = copy_of(prep, "kind");
    flight["providerAt"] = copy_of(prep, "providerAt");
    flight["providerAgeMs"] = copy_of(prep, "providerAgeMs");
    flight["acceptedAt"] = copy_of(prep, "at");
    flight["kind"] = is_mesh ? "mesh" : "image";
    flight["size"] = json_number_or_null(request.size);
    flight["cacheHit"] = copy_of(prep, "cacheHit");
    flight["stage"] = "sending";
    Json merged = Json::object();
    for (const Json& source : {copy_of(prep, "ingressMs"), copy_of(prep, "preparationMs"), timings}) {
        if (!source.is_object()) continue;
        for (const auto& [key, value] : source.items()) merged[key] = value;
    }
    flight["timingsMs"] = std::move(merged);
    flight["contact"] = "pending";
    flight["bridgeTiming"] = "unavailable";
    trace.flights_evicted += append_bounded(trace.flights, std::move(flight), ThrowTrace::kFlightLimit);
}

void push_flight_event(ThrowTrace& trace, std::string_view flight_id, std::string_view stage, const Json& fields) {
    Json* flight = find_flight(trace, flight_id);
    if (flight == nullptr) return;
    if (!stage.empty()) (*flight)["stage"] = std::string(stage);
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) (*flight)[key] = value;
    }
}

void merge_flight_timings(ThrowTrace& trace, std::string_view flight_id, const Json& timings) {
    Json* flight = find_flight(trace, flight_id);
    if (flight == nullptr) return;
    Json& held = (*flight)["timingsMs"];
    if (!held.is_object()) held = Json::object();
    if (timings.is_object()) {
        for (const auto& [key, value] : timings.items()) held[key] = value;
    }
    constexpr std::string_view kStages[] = {
        "normalizeMs", "collectorWaitMs", "rulesMs",     "emojiMetadataWaitMs", "schedulerWaitMs", "taskWaitMs",
        "loadMs",      "workerWaitMs",    "transformMs", "readyWaitMs",         "payloadMs",       "backpressureMs",
        "serializeMs", "socketSendMs",    "bridgeParseMs", "unityWaitMs",       "resourceMs",      "spawnMs"};
    std::optional<std::pair<std::string_view, double>> longest;
    for (const auto key : kStages) {
        const auto it = held.find(key);
        if (it == held.end() || !it->is_number()) continue;
        const double v = it->get<double>();
        // Total order of doubles; a tie goes to the later key.
        if (!longest || total_order_key(v) >= total_order_key(longest->second)) longest = std::make_pair(key, v);
    }
    if (longest) {
        (*flight)["longestMeasuredStage"] =
            Json{{"name", std::string(longest->first)}, {"ms", json_number_or_null(longest->second)}};
    } else {
        (*flight)["longestMeasuredStage"] = nullptr;
    }
}

void apply_bridge_timing(ThrowTrace& trace, std::string_view flight_id, const ThrowRequest& request,
                         const Json& acknowledgement, const TraceClock& now) {
    const Json timing =
        acknowledgement.is_object() && acknowledgement.contains("timing") ? acknowledgement["timing"] : Json(nullptr);
    const double elapsed = seconds_between(request.created, now.steady);
    Json timings = Json::object();
    timings["ackObservedMs"] = measured_ms(elapsed);
    for (const char* key : {"bridgeParseMs", "unityWaitMs", "resourceMs", "spawnMs", "bridgeTotalMs"}) {
        timings[key] = in_range(timing, key, 60000);
    }
    Json* flight = find_flight(trace, flight_id);
    if (flight == nullptr) return;
    const auto version = integer_of(timing, "version");
    (*flight)["bridgeTiming"] = version && *version == 1 ? "available" : "unavailable_old_bridge";
    (*flight)["resourceCacheHit"] = boolean_or_null(timing, "resourceCacheHit");
    (*flight)["vertices"] = unsigned_at_most(timing, "vertices", 180000);

    std::optional<std::int64_t> created = integer_of(timing, "createdAtMs");
    if (!created) created = integer_of(acknowledgement, "renderedAtMs");
    std::optional<std::int64_t> accepted;
    if (const auto it = flight->find("acceptedAt"); it != flight->end() && it->is_string()) {
        if (auto parsed = time::parse_rfc3339_millis(it->get<std::string>()); parsed.ok()) {
            accepted = time::to_unix_millis(*parsed);
        }
    }
    bool available = false;
    std::int64_t gap = 0;
    if (created && accepted && *created - *accepted >= 0) {
        gap = *created - *accepted;
        const Json& held = (*flight)["timingsMs"];
        double offset = 0;
        if (held.is_object()) {
            if (const auto it = held.find("dispatchOffsetMs"); it != held.end() && it->is_number()) {
                offset = it->get<double>();
            }
        }
        const double floor_offset = std::floor(offset);
        const double ceiling_elapsed = std::ceil(std::round(elapsed * 1'000'000.0) / 1000.0);
        available = floor_offset <= static_cast<double>(gap) && static_cast<double>(gap) <= ceiling_elapsed + 2;
    }
    timings["acceptedToCreatedEstimateMs"] = available ? Json(gap) : Json(nullptr);
    Json receive = nullptr;
    if (available) {
        const Json& held = (*flight)["timingsMs"];
        if (held.is_object()) {
            if (const auto it = held.find("receiveToAcceptedMs"); it != held.end() && it->is_number()) {
                receive = json_number_or_null(it->get<double>() + static_cast<double>(gap));
            }
        }
    }
    timings["receiveToCreatedEstimateMs"] = std::move(receive);
    (*flight)["creationClock"] = available ? "same_host_wall_clock_estimate" : "unavailable_or_clock_skew";
    merge_flight_timings(trace, flight_id, timings);
}

void apply_bridge_outcome(ThrowTrace& trace, std::string_view flight_id, const Json& report, bool final_report) {
    Json* flight = find_flight(trace, flight_id);
    if (flight == nullptr || is_final_stage(*flight)) return;
    const Json hit = boolean_or_null(report, "hit");
    std::string contact = "pending";
    if (hit.is_boolean()) contact = hit.get<bool>() ? "confirmed" : (final_report ? "not_hit" : "pending");
    std::string stage;
    if (final_report) {
        const Json reason = text_among(report, "reason", {"completed", "capacity"});
        stage = reason.is_string() ? reason.get<std::string>() : "cancelled";
    }
    Json fields = Json::object();
    fields["contact"] = contact;
    fields["reactionApplied"] = boolean_or_null(report, "reactionApplied");
    fields["bodyReactionApplied"] = boolean_or_null(report, "bodyReactionApplied");
    fields["bodyDeltaVelocity"] = in_range(report, "bodyDeltaVelocity", 20);
    push_flight_event(trace, flight_id, stage, fields);

    Json timings = Json::object();
    for (const char* key : {"flightToContactMs", "firstUnityUpdateMs", "impactHandlingMs", "lifetimeMs",
                            "contactToVisibleReactionMs"}) {
        timings[key] = in_range(report, key, 60000);
    }
    Json receive_to_contact = nullptr;
    if (hit.is_boolean() && hit.get<bool>() && timings["flightToContactMs"].is_number()) {
        const Json& held = (*flight)["timingsMs"];
        if (held.is_object()) {
            if (const auto it = held.find("receiveToCreatedEstimateMs"); it != held.end() && it->is_number()) {
                receive_to_contact = json_number_or_null(it->get<double>() + timings["flightToContactMs"].get<double>());
            }
        }
    }
    timings["receiveToContactEstimateMs"] = std::move(receive_to_contact);
    merge_flight_timings(trace, flight_id, timings);

    Json seen = Json::object();
    seen["contactRegion"] =
        text_among(report, "contactRegion", {"head", "torso", "leftArm", "rightArm", "leftLeg", "rightLeg", "unknown"});
    seen["visibleReactionObserved"] = boolean_or_null(report, "visibleReactionObserved");
    const Json version = unsigned_at_most(report, "visibleTimingVersion", std::numeric_limits<std::uint64_t>::max());
    seen["visibleTimingVersion"] = version.is_number() && version.get<std::uint64_t>() == 2 ? Json(2) : Json(nullptr);
    seen["visibleObservationPhase"] = text_among(report, "visibleObservationPhase", {"camera_post_render"});
    seen["visibleSamples"] = unsigned_at_most(report, "visibleSamples", 100000);
    constexpr std::pair<const char*, double> kCeilings[] = {
        {"contactDeltaVelocity", 128},        {"contactAngularVelocity", 20},    {"hitRegionPeakDegrees", 180},
        {"adjacentPeakDegrees", 180},         {"distantPeakDegrees", 180},       {"hitRegionPeakDisplacement", 100},
        {"visibleHitRegionPeakDegrees", 180}, {"visibleAdjacentPeakDegrees", 180}, {"visibleDistantPeakDegrees", 180}};
    for (const auto& [key, ceiling] : kCeilings) seen[key] = in_range(report, key, ceiling);
    push_flight_event(trace, flight_id, {}, seen);
}

}  // namespace preparation

}  // namespace korvanel::throwing_sticker
