#include "system/manual_diagnostics.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "redaction/bounded_json.h"
#include "system/connector_report_policy.h"
#include "system/runtime_extras.h"
#include "donation_music/parsing.h"

namespace korvanel::system {

namespace {

constexpr std::size_t kSummaryTextCharacters = 96;
constexpr std::size_t kSummaryRows = 100;

const Json* find(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Json at_pointer(const Json& doc, const char* pointer) {
    try {
        const Json::json_pointer p(pointer);
        if (doc.contains(p)) return doc.at(p);
    } catch (const std::exception&) {
    }
    return nullptr;
}

Json string_or_null(const Json* v) { return v != nullptr && v->is_string() ? *v : Json(nullptr); }

Json redacted_or_null(const Json* v) {
    if (v == nullptr || !v->is_string()) return nullptr;
    return redaction::redact_log_text(v->get_ref<const std::string&>());
}

}  // namespace

std::string summary_text(const Json* value) {
    if (value == nullptr || !value->is_string()) return "unknown";
    std::string text = redaction::redact_log_text(value->get_ref<const std::string&>());
    if (text.empty()) return "unknown";
    return text::truncate_code_points(text, kSummaryTextCharacters);
}

Json summarize_connection(const Json& c) {
    const Json* last_error = find(c, "lastError");
    Json failure = nullptr;
    if (last_error != nullptr && last_error->is_string() && !last_error->get_ref<const std::string&>().empty()) {
        failure = connector_reports::classify_error_code(last_error->get<std::string>());
    }
    return Json{{"source", summary_text(find(c, "source"))},
                {"status", summary_text(find(c, "status"))},
                {"transport", redacted_or_null(find(c, "transport"))},
                {"lastEventAt", string_or_null(find(c, "lastEventAt"))},
                {"lastHeartbeat", string_or_null(find(c, "lastHeartbeat"))},
                {"lastError", redacted_or_null(last_error)},
                {"failure", std::move(failure)}};
}

Json notification_profile_summary(const Json& capture, std::string_view platform) {
    const std::string base = "/alerts/" + std::string(platform);
    Json variants = Json::object();
    const Json found = at_pointer(capture, (base + "/variants").c_str());
    if (found.is_object()) {
        for (auto it = found.begin(); it != found.end(); ++it) {
            const Json& v = it.value();
            variants[it.key()] = Json{{"enabled", v.is_object() && v.contains("enabled") ? v["enabled"] : Json(nullptr)},
                                      {"speechEnabled", v.is_object() && v.contains("speechEnabled") ? v["speechEnabled"] : Json(nullptr)}};
        }
    }
    return Json{{"enabled", at_pointer(capture, (base + "/enabled").c_str())}, {"variants", std::move(variants)}};
}

Json diagnostic_summary(const Json& capture, const Json& source_rows, const Json* state_snapshot) {
    Json profiles = Json::object();
    for (const char* p : {"youtube", "gank", "zypage", "wescan"}) profiles[p] = notification_profile_summary(capture, p);
    Json behavior = {{"timerMode", at_pointer(capture, "/timer/mode")},
                     {"timerRemainingSeconds", at_pointer(capture, "/timer/remainingSeconds")},
                     {"features",
                      {{"spinwheel", at_pointer(capture, "/spinwheel/enabled")},
                       {"goals", at_pointer(capture, "/goals/enabled")},
                       {"leaderboard", at_pointer(capture, "/leaderboard/enabled")},
                       {"notifications", at_pointer(capture, "/alerts/enabled")},
                       {"notificationQueueMode", at_pointer(capture, "/alerts/queueMode")},
                       {"reductionRule", at_pointer(capture, "/reductionRule/enabled")},
                       {"notificationProfiles", std::move(profiles)}}}};

    Json connections = Json::array();
    if (const Json* list = find(capture, "connections"); list != nullptr && list->is_array()) {
        for (const auto& c : *list) connections.push_back(summarize_connection(c));
    }

    Json frames = Json::array();
    Json by_source = Json::object();
    std::map<std::string, std::set<std::string>> transports;
    std::size_t window = 0;
    if (source_rows.is_array()) {
        for (const auto& row : source_rows) {
            if (window >= kSummaryRows) break;
            ++window;
            const std::string source = summary_text(find(row, "source"));
            const std::string transport = summary_text(find(row, "transport"));
            const std::string event_type = summary_text(find(row, "eventType"));
            const Json* normalized = find(row, "normalized");
            const bool is_normalized = normalized != nullptr && normalized->is_boolean() && normalized->get<bool>();
            const Json* payload = find(row, "payload");
            const std::uint64_t bytes = payload == nullptr ? 0 : write_sorted(*payload).size();
            frames.push_back(Json{{"source", source},
                                  {"transport", transport},
                                  {"eventType", event_type},
                                  {"normalized", is_normalized},
                                  {"receivedAt", string_or_null(find(row, "receivedAt"))},
                                  {"payloadBytes", bytes}});
            Json& stats = by_source[source];
            if (stats.is_null()) {
                stats = Json{{"frames", 0u}, {"normalizedFrames", 0u}, {"payloadBytes", 0u},
                             {"lastReceivedAt", nullptr}, {"eventTypes", Json::object()}};
            }
            stats["frames"] = stats["frames"].get<std::uint64_t>() + 1;
            if (is_normalized) stats["normalizedFrames"] = stats["normalizedFrames"].get<std::uint64_t>() + 1;
            const std::uint64_t sum = stats["payloadBytes"].get<std::uint64_t>();
            stats["payloadBytes"] = sum > UINT64_MAX - bytes ? UINT64_MAX : sum + bytes;
            if (stats["lastReceivedAt"].is_null()) stats["lastReceivedAt"] = string_or_null(find(row, "receivedAt"));
            stats["eventTypes"][event_type] = stats["eventTypes"].value(event_type, std::uint64_t{0}) + 1;
            transports[source].insert(transport);
        }
    }
    for (auto& [source, names] : transports) by_source[source]["transports"] = Json(names);

    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> flow;
    if (const Json* events = find(capture, "rawEvents"); events != nullptr && events->is_array()) {
        std::size_t n = 0;
        for (const auto& e : *events) {
            if (n++ >= kSummaryRows) break;
            ++flow[{summary_text(find(e, "source")), summary_text(find(e, "eventType")), summary_text(find(e, "status"))}];
        }
    }
    Json event_flow = Json::array();
    for (const auto& [key, count] : flow) {
        event_flow.push_back(Json{{"source", std::get<0>(key)},
                                  {"eventType", std::get<1>(key)},
                                  {"status", std::get<2>(key)},
                                  {"count", count}});
    }

    return Json{{"capturedAt", time::format_rfc3339_shortest(time::now_utc_precise())},
                {"behavior", std::move(behavior)},
                {"alertRuntime", state_snapshot != nullptr ? *state_snapshot : Json(nullptr)},
                {"connections", std::move(connections)},
                {"connectorCapture", {{"window", window}, {"bySource", std::move(by_source)}, {"recentFrames", std::move(frames)}}},
                {"eventFlow", std::move(event_flow)},
                {"privacy",
                 {{"rawPayloadIncluded", false},
                  {"donorIdentityIncluded", false},
                  {"donationContentIncluded", false},
                  {"connectorSecretsIncluded", false}}}};
}

}  // namespace korvanel::system

namespace korvanel::system::manual_diagnostics {

namespace {

struct Section {
    Json value;
    bool truncated = false;
};

Section bounded(const Json& value, std::size_t bytes, const redaction::SensitiveValues& values) {
    redaction::RedactionBudget budget{&values, bytes};
    Json out = redaction::redact_json(value, budget);
    return {std::move(out), budget.truncated};
}

bool payload_omitted(const Json& item) {
    for (const char* name : {"payload", "normalized", "ruleSnapshot"}) {
        const Json* v = find(item, name);
        if (v == nullptr || !v->is_object()) continue;
        auto marker = v->find("diagnosticOmitted");
        if (marker != v->end() && marker->is_number_integer() && marker->get<std::int64_t>() == 1) return true;
    }
    return false;
}

}  // namespace

Json bounded_history(const Json& items, std::size_t budget, const redaction::SensitiveValues& values) {
    const std::size_t available = items.is_array() ? items.size() : 0;
    std::uint64_t omitted_payloads = 0;
    std::vector<std::size_t> order;
    if (items.is_array()) {
        for (const auto& item : items) {
            if (payload_omitted(item)) ++omitted_payloads;
        }
        const std::size_t first = std::min<std::size_t>(available, 100);
        std::set<std::string> seen;
        std::vector<bool> taken(first, false);
        for (std::size_t i = 0; i < first; ++i) {
            const Json* s = find(items[i], "source");
            const std::string source = s != nullptr && s->is_string() ? s->get<std::string>() : "unknown";
            if (seen.insert(source).second) {
                order.push_back(i);
                taken[i] = true;
            }
        }
        for (std::size_t i = 0; i < first; ++i) {
            if (!taken[i]) order.push_back(i);
        }
    }
    std::map<std::size_t, Json> written;
    std::uint64_t truncated_records = 0;
    std::size_t remaining = budget;
    for (std::size_t index : order) {
        if (remaining <= 511) break;
        redaction::RedactionBudget b{&values, std::min<std::size_t>(remaining - 128, 16'384)};
        Json item = redaction::redact_json(items[index], b);
        const std::size_t n = write_sorted(item).size();
        if (n >= remaining) break;
        remaining -= n + 1;
        if (b.truncated) ++truncated_records;
        written.emplace(index, std::move(item));
    }
    Json entries = Json::array();
    for (auto& [index, item] : written) entries.push_back(std::move(item));
    return Json{{"availableInSnapshot", available},
                {"included", written.size()},
                {"omitted", available - written.size()},
                {"truncatedRecords", truncated_records},
                {"order", "newest_first"},
                {"limit", 100},
                {"storedPayloadsOmitted", omitted_payloads},
                {"entries", std::move(entries)}};
}

namespace {

namespace parsing = donation_music::parsing;

constexpr const char* kRequestHistories[] = {"donationHistory", "normalizedEvents", "sourceEvents"};

std::optional<parsing::MusicRequestTarget> request_in(std::string_view message) {
    auto outcome = parsing::parse_music_request(message);
    if (!outcome) return std::nullopt;
    if (auto* target = std::get_if<parsing::MusicRequestTarget>(&*outcome)) return std::move(*target);
    return std::nullopt;
}

const Json* pointer_string(const Json& item, const char* pointer) {
    if (!item.is_object()) return nullptr;
    const Json::json_pointer p(pointer);
    if (!item.contains(p)) return nullptr;
    const Json& v = item.at(p);
    return v.is_string() ? &v : nullptr;
}

// The request an item carries: its message decides when it has one; else
// the payload's texts, which must agree.
std::optional<parsing::MusicRequestTarget> item_request(const Json& item) {
    for (const char* pointer : {"/normalized/message", "/message"}) {
        if (const Json* text = pointer_string(item, pointer)) return request_in(text->get_ref<const std::string&>());
    }
    std::optional<parsing::MusicRequestTarget> found;
    for (const char* pointer : {"/payload/message", "/payload/text", "/payload/data/message", "/payload/data/text",
                                "/payload/data/data/message", "/payload/data/data/text"}) {
        const Json* text = pointer_string(item, pointer);
        if (text == nullptr) continue;
        auto candidate = request_in(text->get_ref<const std::string&>());
        if (!candidate) continue;
        if (found && !(*found == *candidate)) return std::nullopt;
        found = std::move(candidate);
    }
    return found;
}

std::string request_source(const Json& item) {
    const Json* v = find(item, "source");
    if (v == nullptr || !v->is_string()) return "unknown";
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > 32) return "unknown";
    const bool plain = std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return plain ? s : "unknown";
}

std::optional<std::string> request_time(const Json& item, std::initializer_list<const char*> pointers) {
    for (const char* pointer : pointers) {
        const Json* text = pointer_string(item, pointer);
        if (text == nullptr || text->get_ref<const std::string&>().size() >= 65) continue;
        auto parsed = time::parse_rfc3339_millis(text->get_ref<const std::string&>());
        if (parsed.ok()) return time::format_rfc3339_millis(*parsed);
    }
    return std::nullopt;
}

}  // namespace

Json retained_music_requests(const Json& store_capture, const Json& source_rows, const redaction::SensitiveValues& values) {
    const Json empty = Json::array();
    const Json* recent = find(store_capture, "recentEvents");
    const Json* raw = find(store_capture, "rawEvents");
    const Json* histories[] = {recent != nullptr && recent->is_array() ? recent : &empty,
                               raw != nullptr && raw->is_array() ? raw : &empty,
                               source_rows.is_array() ? &source_rows : &empty};
    std::vector<Json> records;
    std::map<std::string, std::size_t> by_identity;
    std::uint64_t observations = 0;
    for (std::size_t h = 0; h < 3; ++h) {
        const Json& items = *histories[h];
        const std::size_t first = std::min<std::size_t>(items.size(), 100);
        for (std::size_t i = 0; i < first; ++i) {
            const Json& item = items[i];
            if (const Json* cut = find(item, "messageTruncated");
                cut != nullptr && ((cut->is_boolean() && cut->get<bool>()) ||
                                   (cut->is_number_integer() && cut->get<std::int64_t>() == 1))) {
                continue;
            }
            const auto request = item_request(item);
            if (!request) continue;
            ++observations;
            const std::string source = request_source(item);
            std::string reference = std::string(kRequestHistories[h]) + ":" + std::to_string(i);
            for (const char* pointer : {"/externalId", "/normalized/externalId"}) {
                const Json* id = pointer_string(item, pointer);
                if (id != nullptr && !id->get_ref<const std::string&>().empty() &&
                    id->get_ref<const std::string&>().size() <= 256) {
                    reference = id->get<std::string>();
                    break;
                }
            }
            const std::string status(parsing::to_text(request->timestamp_status));
            std::string bytes = "retained-music-request-v1";
            bytes.push_back('\0');
            bytes += source;
            bytes.push_back('\0');
            bytes += reference;
            bytes.push_back('\0');
            bytes += request->video_id;
            bytes.push_back('\0');
            for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((request->start_seconds >> (8 * b)) & 0xff));
            bytes += "\"" + status + "\"";
            const std::string identity = crypto::sha256_hex(bytes).substr(0, 24);
            if (auto it = by_identity.find(identity); it != by_identity.end()) {
                Json& count = records[it->second]["observationCount"];
                const bool counted = count.is_number_integer() && count.get<std::int64_t>() >= 0;
                count = counted ? Json(count.get<std::int64_t>() + 1) : Json(2);
                continue;
            }
            Json record = {{"eventRef", identity},
                           {"source", source},
                           {"retainedHistory", kRequestHistories[h]},
                           {"canonicalYouTubeUrl", "https://www.youtube.com/watch?v=" + request->video_id},
                           {"videoId", request->video_id},
                           {"requestedStartSeconds", request->start_seconds},
                           {"timestampStatus", status},
                           {"observationCount", 1},
                           {"evidence", "retained_command_only"},
                           {"playbackOutcome", "unknown"}};
            if (auto at = request_time(item, {"/occurredAt", "/normalized/occurredAt"})) record["occurredAt"] = *at;
            if (auto at = request_time(item, {"/receivedAt", "/createdAt"})) record["receivedAt"] = *at;
            by_identity.emplace(identity, records.size());
            records.push_back(std::move(record));
        }
    }
    Json entries = Json::array();
    std::size_t remaining = 15'360;
    for (const auto& record : records) {
        redaction::RedactionBudget budget{&values, 2'048};
        Json redacted = redaction::redact_json(record, budget);
        const std::size_t n = write_sorted(redacted).size() + 1;
        if (budget.truncated || n > remaining) break;
        remaining -= n;
        entries.push_back(std::move(redacted));
    }
    const std::uint64_t distinct = records.size();
    const std::uint64_t included = entries.size();
    return Json{{"schemaVersion", 1},
                {"scope", "retained_requests_only"},
                {"historyLimit", 100},
                {"order", "donation_then_normalized_then_source_newest_first"},
                {"observations", observations},
                {"distinctRetainedRequests", distinct},
                {"replayObservationsCollapsed", observations > distinct ? observations - distinct : 0},
                {"included", included},
                {"omitted", distinct - included},
                {"limitBytes", 16384},
                {"entries", std::move(entries)},
                {"limitations",
                 {"requested_start_not_effective_clip", "not_admission_or_playback_evidence",
                  "missing_or_redacted_urls_not_reconstructed"}}};
}

Json capture(const Json& store_capture, const Json& source_rows, const Json* state_snapshot, const Json& alert_queue,
             Json& provider_status) {
    redaction::SensitiveValues values;
    std::size_t nodes = redaction::kSecretNodeBudget;
    redaction::collect_sensitive_values(store_capture, values, nodes, 0, false);
    if (source_rows.is_array()) {
        for (const auto& row : source_rows) redaction::collect_sensitive_values(row, values, nodes, 0, false);
    }
    if (state_snapshot != nullptr) redaction::collect_sensitive_values(*state_snapshot, values, nodes, 0, false);
    redaction::collect_sensitive_values(alert_queue, values, nodes, 0, false);
    redaction::collect_sensitive_values(provider_status, values, nodes, 0, false);

    Json summary = diagnostic_summary(store_capture, source_rows, state_snapshot);
    const Json* gift = find(store_capture, "youtubeWebGift");
    auto gift_member = [&](const char* name) -> Json {
        const Json* v = gift != nullptr ? find(*gift, name) : nullptr;
        return v != nullptr ? *v : Json(nullptr);
    };
    const Json* valuations = find(store_capture, "membershipValuations");
    summary["membershipPricing"] = Json{
        {"youtubeWebGift",
         {{"amountVnd", gift_member("amountVnd")},
          {"pendingEventCount", gift_member("pendingEventCount")},
          {"pendingQuantity", gift_member("pendingQuantity")}}},
        {"namedTierCount", valuations != nullptr && valuations->is_array() ? Json(valuations->size()) : Json(nullptr)},
        {"priceSavePolicy", "future_events_only"},
        {"pendingApprovalPolicy", "explicit_once"}};
    if (const Json* ai = find(store_capture, "aiVocal"); ai != nullptr && !ai->is_null()) summary["aiVocal"] = *ai;
    for (const char* name : {"youtubeApi", "youtubeWeb"}) {
        if (const Json* v = find(provider_status, name); v != nullptr && !v->is_null()) summary[name] = *v;
    }

    Json doc = runtime_extras(summary, values, false);

    if (const Json* audio = find(store_capture, "audioRequest"); audio != nullptr && !audio->is_null()) {
        Json out = Json::object();
        const std::pair<const char*, std::size_t> members[] = {{"audit", 49'152},  {"requests", 10'240},
                                                               {"outputs", 2'048}, {"engine", 2'048},
                                                               {"settings", 8'192}, {"trace", 24'576},
                                                               {"audio", 8'192}};
        for (const auto& [name, bytes] : members) {
            const Json* v = find(*audio, name);
            if (v == nullptr) {
                out[name] = nullptr;
                continue;
            }
            Section s = bounded(*v, bytes, values);
            out[name] = std::move(s.value);
            if (s.truncated) out[std::string(name) + "Truncated"] = true;
        }
        doc["audioRequest"] = std::move(out);
    }

    Json settings = Json::object();
    for (const char* name : {"session", "timer", "rule", "reductionRule", "alerts", "spinwheel", "membershipValuations",
                             "youtubeWebGift", "membershipDrafts", "fx", "totals"}) {
        const Json* v = find(store_capture, name);
        settings[name] = v != nullptr ? *v : Json(nullptr);
    }
    Section settings_section = bounded(settings, 49'152, values);
    Section queue_section = bounded(alert_queue, 16'384, values);
    if (provider_status.is_object()) {
        if (auto it = provider_status.find("youtubeApi"); it != provider_status.end() && it->is_object()) {
            it->erase("streamTrace");
        }
    }
    const Json* recent = find(store_capture, "recentEvents");
    const Json* raw = find(store_capture, "rawEvents");
    const Json* ledger = find(store_capture, "ledger");
    const Json empty = Json::array();
    Json manual = {
        {"schemaVersion", 1},
        {"scope", "manual_submission_only"},
        {"musicRequests", retained_music_requests(store_capture, source_rows, values)},
        {"sourceEvents", bounded_history(source_rows, 98'304, values)},
        {"normalizedEvents", bounded_history(raw != nullptr ? *raw : empty, 65'536, values)},
        {"donationHistory", bounded_history(recent != nullptr ? *recent : empty, 40'960, values)},
        {"timerHistory", bounded_history(ledger != nullptr ? *ledger : empty, 8'192, values)},
        {"settings", std::move(settings_section.value)},
        {"settingsTruncated", settings_section.truncated},
        {"notificationQueue", std::move(queue_section.value)},
        {"queueTruncated", queue_section.truncated},
        {"connectorBehavior", bounded(provider_status, 4'096, values).value},
        {"window", "latest_100_available_rows_per_history_for_current_session"},
        {"storedPayloadLimitBytes", 32768},
        {"limitations",
         {"credentials_urls_and_local_paths_redacted", "size_limited_records_marked",
          "runtime_snapshots_are_not_an_atomic_transaction", "delivery_trace_is_platform_kind_time_correlated"}}};
    doc["manualCapture"] = std::move(manual);
    const bool links = redaction::has_canonical_youtube_link(doc);
    doc["privacy"] = Json{{"manualSubmissionOnly", true},
                          {"rawPayloadIncluded", true},
                          {"donorIdentityIncluded", true},
                          {"donationContentIncluded", true},
                          {"connectorSecretsIncluded", false},
                          {"urlsIncluded", false},
                          {"localPathsIncluded", false},
                          {"canonicalYouTubeLinksIncluded", links}};
    return doc;
}

}  // namespace korvanel::system::manual_diagnostics
