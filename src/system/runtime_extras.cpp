// The runtime members of a diagnostics document, bounded member by member so
// that one large member (the YouTube stream trace, the throw flights) cannot
// crowd out the others; smaller budgets in the automatic form a support
// event carries.
#include "system/runtime_extras.h"

#include <algorithm>

#include "core/json.h"
#include "redaction/bounded_json.h"

namespace korvanel::system::manual_diagnostics {

namespace {

struct Bounded {
    Json value;
    bool truncated = false;
};

Bounded redact(const Json& value, std::size_t bytes, const redaction::SensitiveValues& values) {
    redaction::RedactionBudget budget{&values, bytes};
    Json out = redaction::redact_json(value, budget);
    return {std::move(out), budget.truncated};
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The member itself, else the same name under `alertRuntime`.
const Json* runtime_member(const Json& source, const char* name) {
    if (const Json* v = member(source, name)) return v;
    if (const Json* alerts = member(source, "alertRuntime")) return member(*alerts, name);
    return nullptr;
}

std::uint64_t count_or_zero(const Json* v) {
    if (v == nullptr || !v->is_number_integer()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Json without_output(const Json& step) {
    Json copy = step;
    if (copy.is_object()) {
        copy.erase("stdout");
        copy.erase("stderr");
    }
    return copy;
}

// The newest lines that fit, with one line saying how many earlier ones went.
Json condensed_lines(const Json& lines, bool automatic, const redaction::SensitiveValues& values) {
    std::size_t left = automatic ? 2'500 : 24'576;
    std::vector<Json> kept;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        redaction::RedactionBudget budget{&values, std::min<std::size_t>(left, 2'200)};
        Json line = redaction::redact_json(*it, budget);
        const std::size_t a = write_sorted(line).size();
        if (left < a + 129) break;
        left -= a + 1;
        kept.push_back(std::move(line));
    }
    Json out = Json::array();
    const std::size_t dropped = lines.size() - kept.size();
    if (dropped > 0) out.push_back("[report omitted: " + std::to_string(dropped) + " earlier lines]");
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(std::move(*it));
    return out;
}

void copy_members(Json& out, const Json& from, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const Json* v = member(from, name)) out[name] = *v;
    }
}

Json projected(const Json* from, std::initializer_list<const char*> names) {
    Json out = Json::object();
    if (from != nullptr) copy_members(out, *from, names);
    return out;
}

}  // namespace

Json ai_vocal_summary(const Json& report, const redaction::SensitiveValues& values, bool automatic) {
    const Json* version = member(report, "schemaVersion");
    const Json* status = member(report, "status");
    Json out = {{"schemaVersion", version != nullptr ? *version : Json(nullptr)},
                {"status", redact(status != nullptr ? *status : Json(nullptr), 4'096, values).value},
                {"scope", "bounded_redacted_local_ai_install_and_startup"}};
    if (const Json* failure = member(report, "lastFailure"); failure != nullptr && failure->is_object()) {
        Json base = redact(without_output(*failure), 2'048, values).value;
        if (!base.is_object()) base = Json::object();
        for (const char* name : {"stdout", "stderr"}) {
            const Json* stream = member(*failure, name);
            Json copy = stream != nullptr ? *stream : Json(nullptr);
            if (const Json* lines = member(copy, "lines"); lines != nullptr && lines->is_array()) {
                copy["lines"] = condensed_lines(*lines, automatic, values);
            }
            base[name] = redact(copy, automatic ? 3'072 : 25'600, values).value;
        }
        out["lastFailure"] = std::move(base);
    }
    Json steps = Json::array();
    if (const Json* recent = member(report, "recentSteps"); recent != nullptr && recent->is_array()) {
        for (std::size_t i = 0; i < recent->size() && i < 8; ++i) {
            steps.push_back(redact(without_output((*recent)[i]), 2'048, values).value);
        }
    }
    out["recentSteps"] = redact(steps, automatic ? 2'048 : 4'096, values).value;
    return out;
}

Json compact_flight(const Json& flight) {
    Json out = Json::object();
    if (!flight.is_object()) return out;
    copy_members(out, flight,
                 {"id", "eventRef", "kind", "size", "trigger", "stage", "contact", "contactRegion", "reactionApplied",
                  "bodyReactionApplied", "contactDeltaVelocity", "contactAngularVelocity", "hitRegionPeakDegrees",
                  "visibleReactionObserved", "visibleTimingVersion", "visibleObservationPhase", "visibleSamples",
                  "visibleHitRegionPeakDegrees", "visibleAdjacentPeakDegrees", "visibleDistantPeakDegrees"});
    if (const Json* timings = member(flight, "timingsMs")) {
        out["timingsMs"] = projected(timings->is_object() ? timings : nullptr,
                                     {"normalizeMs", "loadMs", "receiveToAcceptedMs", "receiveToCreatedEstimateMs",
                                      "flightToContactMs", "receiveToContactEstimateMs", "contactToVisibleReactionMs",
                                      "impactHandlingMs"});
    }
    return out;
}

std::pair<Json, bool> throw_flights_summary(const Json& trace, const redaction::SensitiveValues& values, bool automatic) {
    Json out = {{"schemaVersion", 2},
                {"flightsEvicted", count_or_zero(member(trace, "flightsEvicted"))},
                {"timingScope", "local receipt to Unity creation/contact; not YouTube send or OBS presentation; null means "
                                "unmeasured"},
                {"eventRefAlgorithm", "sha256-first-24-hex"}};
    bool truncated = false;
    const std::size_t record_bytes = automatic ? 6'144 : 12'288;
    const std::pair<const char*, std::size_t> lists[] = {{"flights", automatic ? 2'100 : 16'384},
                                                         {"paid", automatic ? 400 : 4'096},
                                                         {"paidDecisions", automatic ? 650 : 2'048},
                                                         {"other", automatic ? 200 : 2'048}};
    for (const auto& [name, list_budget] : lists) {
        const Json* items = member(trace, name);
        const bool flights = std::string_view(name) == "flights";
        Json written = Json::array();
        std::size_t used = 2;
        std::size_t total = 0;
        bool stopped = false;
        if (items != nullptr && items->is_array()) {
            total = items->size();
            for (const auto& item : *items) {
                Bounded record = redact(automatic && flights ? compact_flight(item) : item, record_bytes, values);
                if (record.truncated && flights) record = redact(compact_flight(item), 6'144, values);
                if (record.truncated) {
                    stopped = true;
                    break;
                }
                used += write_sorted(record.value).size() + 1;
                if (used > list_budget) {
                    stopped = true;
                    break;
                }
                written.push_back(std::move(record.value));
            }
        }
        const std::string omitted = std::string(name) + "Omitted";
        out[omitted] = count_or_zero(member(trace, omitted)) + (total - written.size());
        out[name] = std::move(written);
        truncated = truncated || stopped;
    }
    return {std::move(out), truncated};
}

Json outputs_summary(const Json& status, const redaction::SensitiveValues& values, bool automatic) {
    Json out = projected(&status, {"healthSchemaVersion", "software", "state", "stateSince", "enabled", "ready",
                                   "calibrating", "calibrationTarget", "reason", "lastSkipReason", "trimmed"});
    const Json* vts = member(status, "vts");
    const Json* obs = member(status, "obs");
    if (vts != nullptr) {
        out["vts"] = projected(vts, {"port", "modelLoaded", "autoFollow", "trackingStatus", "trackingSupported"});
    }
    if (obs != nullptr) out["obs"] = projected(obs, {"shared", "clients", "ownerConnected", "canvas", "regionSaved", "status"});
    if (const Json* inputs = member(status, "inputs")) {
        out["inputs"] = projected(inputs, {"chatAvailable", "chatEnabled", "emojiEnabled", "chatAccepted", "chatRejected",
                                           "emojiAccepted"});
    }
    if (const Json* presence = obs != nullptr ? member(*obs, "presence") : nullptr) {
        out["obs"]["presence"] = projected(presence, {"connected", "visible", "hidden", "pending"});
    }
    if (const Json* recovery = vts != nullptr ? member(*vts, "recovery") : nullptr) {
        Json r = projected(recovery, {"attempts", "recoveries", "consecutiveFailures", "lastRecoveredAt", "retryDelayMs",
                                      "manualActionRequired"});
        if (const Json* failure = member(*recovery, "lastFailure")) r["lastFailure"] = projected(failure, {"code", "phase", "at"});
        out["vts"]["recovery"] = std::move(r);
    }
    out = redact(out, 8'192, values).value;
    if (!out.is_object()) out = Json::object();
    if (const Json* history = member(status, "stateHistory"); history != nullptr && history->is_array()) {
        Json entries = Json::array();
        const std::size_t keep = automatic ? 4 : 16;
        for (std::size_t i = 0; i < history->size() && i < keep; ++i) {
            entries.push_back(projected(&(*history)[i], {"at", "state"}));
        }
        out["stateHistory"] = redact(entries, 8'192, values).value;
    }
    if (const Json* warudo = member(status, "warudo")) out["warudo"] = redact(*warudo, automatic ? 2'048 : 4'096, values).value;
    return out;
}

bool is_extra_runtime_key(const Json& result, std::string_view name) {
    if (result.is_object() && result.contains(name)) return false;
    if (name.ends_with("Truncated")) return false;
    return name != "audioRequest" && name != "manualCapture";
}

Json runtime_extras(const Json& source, const redaction::SensitiveValues& values, bool automatic) {
    Json out = Json::object();
    for (const char* name : {"emoteWall", "configuration"}) {
        if (const Json* v = runtime_member(source, name)) out[name] = redact(*v, 2'048, values).value;
    }
    if (const Json* trace = runtime_member(source, "throwingTrace")) {
        const Json* output = member(*trace, "output");
        Bounded stored;
        if (const Json* flights = member(*trace, "flights"); flights != nullptr && flights->is_array()) {
            auto [summary, cut] = throw_flights_summary(*trace, values, automatic);
            stored = {std::move(summary), cut};
        } else {
            stored = redact(*trace, (automatic ? 4'096 : 24'576) - (output != nullptr ? 768 : 0), values);
        }
        if (output != nullptr) {
            if (!stored.value.is_object()) stored.value = Json::object();
            stored.value["output"] = outputs_summary(*output, values, automatic);
        }
        out["throwingTrace"] = std::move(stored.value);
        if (stored.truncated) out["throwingTraceTruncated"] = true;
    }
    const std::pair<const char*, std::size_t> members[] = {
        {"capturedAt", 256},      {"aiVocal", 0},          {"behavior", 2'048},
        {"connections", 4'096},   {"connectorCapture", 4'096}, {"eventFlow", 2'048},
        {"membershipPricing", 2'048}, {"youtubeApi", automatic ? 8'192u : 40'960u}, {"youtubeWeb", 4'096},
        {"alertRuntime", automatic ? 4'096u : 16'384u}, {"privacy", 1'024}};
    for (const auto& [name, bytes] : members) {
        const Json* v = member(source, name);
        if (v == nullptr) continue;
        if (std::string_view(name) == "aiVocal") {
            out[name] = ai_vocal_summary(*v, values, automatic);
            continue;
        }
        Json copy = *v;
        if (automatic && std::string_view(name) == "youtubeApi" && copy.is_object()) {
            if (auto trace = copy.find("streamTrace"); trace != copy.end() && trace->is_object()) trace->erase("recent");
        }
        Bounded b = redact(copy, bytes, values);
        out[name] = std::move(b.value);
        const std::string flag = std::string(name) + "Truncated";
        const Json* marked = member(source, flag);
        if (b.truncated || (marked != nullptr && *marked == true)) out[flag] = true;
    }
    if (source.is_object()) {
        Json extras = Json::object();
        for (const auto& [key, value] : source.items()) {
            if (is_extra_runtime_key(out, key)) extras[key] = value;
        }
        Bounded b = redact(extras, 1'024, values);
        if (b.value.is_object()) {
            for (auto& [key, value] : b.value.items()) out[key] = std::move(value);
        }
        if (b.truncated) out["extraRuntimeTruncated"] = true;
    }
    return out;
}

}  // namespace korvanel::system::manual_diagnostics
