// The crash-report event of a stored report: its texts, tags, a grouping
// fingerprint and a shortened copy of the diagnostics, which travel whole as
// the attachment.
#include "core/json.h"
#include "redaction/bounded_json.h"
#include "system/crash_marker.h"
#include "system/runtime_extras.h"
#include "system/semver.h"
#include "system/support.h"

namespace korvanel::system::support_transport {

namespace {

constexpr std::size_t kShortDiagnosticsBudget = 6144;
constexpr std::size_t kRetainedWarnings = 5;

const Json& event_member(const Json& object, std::string_view name) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

bool is_connector_report(const Json& report) {
    return event_member(report, "automatic") == true && event_member(report, "category") == "connector";
}

std::string version_of(const Json& report) {
    const Json& v = event_member(report, "version");
    if (v.is_string() && parse_semver(v.get_ref<const std::string&>()).ok()) return v.get<std::string>();
    return std::string(kProgramVersion);
}

std::string http_status_text(const Json& connector) {
    const Json& s = event_member(connector, "httpStatus");
    if (s.is_number_unsigned() || (s.is_number_integer() && s.get<std::int64_t>() >= 0)) {
        return std::to_string(s.get<std::uint64_t>());
    }
    return "none";
}

Json shortened_diagnostics(const Json& diagnostics) {
    redaction::SensitiveValues values = redaction::sensitive_values_of(diagnostics);
    Json copy = diagnostics;
    std::optional<Json> runtime;
    if (auto it = copy.find("runtime"); it != copy.end()) {
        runtime = std::move(*it);
        copy.erase(it);
    }
    for (const char* name : {"recentWarnings", "recentWarningDetails"}) {
        auto it = copy.find(name);
        if (it == copy.end() || !it->is_array() || it->size() <= kRetainedWarnings) continue;
        Json last = Json::array();
        for (std::size_t i = it->size() - kRetainedWarnings; i < it->size(); ++i) last.push_back((*it)[i]);
        *it = std::move(last);
        copy[std::string(name) + "Truncated"] = true;
    }
    redaction::RedactionBudget budget{&values, kShortDiagnosticsBudget};
    Json out = redaction::redact_json(copy, budget);
    if (!out.is_object()) out = Json{{"diagnostics", out}};
    if (runtime) {
        if (runtime->is_object() && runtime->contains("audioRequest")) {
            Json& audio = (*runtime)["audioRequest"];
            for (const auto& [pointer, keep] : {std::pair{"/audit/entries", 2}, {"/trace/entries", 3}, {"/audio/entries", 2}}) {
                const Json::json_pointer p(pointer);
                if (!audio.is_object() || !audio.contains(p)) continue;
                Json& entries = audio.at(p);
                if (entries.is_array() && entries.size() > static_cast<std::size_t>(keep)) {
                    entries.erase(entries.begin() + keep, entries.end());
                }
            }
        }
        Json members = manual_diagnostics::runtime_extras(*runtime, values, true);
        if (runtime->is_object() && runtime->contains("audioRequest")) {
            redaction::RedactionBudget audio_budget{&values, 4'096};
            members["audioRequest"] = redaction::redact_json((*runtime)["audioRequest"], audio_budget);
            if (audio_budget.truncated) members["audioRequestTruncated"] = true;
        }
        out["runtime"] = std::move(members);
    }
    out["attachment"] = Json{{"filename", "korvanel-diagnostics.json"}, {"bytes", write_sorted(diagnostics).size()}};
    return out;
}

}  // namespace

std::optional<Json> report_attachment(const Json& report) {
    if (!report.is_object() || event_member(report, "automatic") == true) return std::nullopt;
    const Json& d = event_member(report, "diagnostics");
    if (!d.is_object()) return std::nullopt;
    return d;
}

Json build_report_event(std::string_view report_id, const Json& report) {
    const std::string version = version_of(report);
    const bool connector_report = is_connector_report(report);
    Json event;
    event["event_id"] = std::string(report_id);
    const Json& created = event_member(report, "createdAt");
    event["timestamp"] = created.is_null() ? Json(support_timestamp_now()) : created;
    event["platform"] = "other";
    event["level"] = connector_report && event_member(report, "level") == "warning" ? "warning" : "error";
    event["logger"] = connector_report ? "korvanel.connector" : "korvanel.user_report";
    event["release"] = "korvanel@" + version;
    event["environment"] = "production";
    event["message"] = event_member(report, "message");
    Json tags = {{"report.category", event_member(report, "category")},
                 {"korvanel.version", version},
                 {"report.automatic", connector_report ? "true" : "false"}};
    Json extra = {{"page", event_member(report, "page")},
                  {"error", event_member(report, "error")},
                  {"diagnostics", event_member(report, "diagnostics")}};
    if (connector_report) {
        const Json& c = event_member(report, "connector");
        const std::string status = http_status_text(c);
        tags["connector.source"] = event_member(c, "source");
        tags["connector.code"] = event_member(c, "errorCode");
        tags["connector.stage"] = event_member(c, "stage");
        tags["connector.transport"] = event_member(c, "transport");
        tags["connector.http_status"] = status;
        event["fingerprint"] = Json::array(
            {"korvanel.connector.v1", event_member(c, "source"), event_member(c, "errorCode"), event_member(c, "transport"), status});
        extra["connector"] = c;
        extra["privacy"] = event_member(report, "privacy");
    } else {
        if (auto attachment = report_attachment(report)) extra["diagnostics"] = shortened_diagnostics(*attachment);
        event["fingerprint"] = Json::array({"korvanel.manual.v1", std::string(report_id)});
        tags["report.id"] = std::string(report_id);
        const Json& email = event_member(report, "email");
        if (!email.is_null()) event["user"] = Json{{"email", email}};
    }
    event["tags"] = std::move(tags);
    event["extra"] = std::move(extra);
    return event;
}

}  // namespace korvanel::system::support_transport
