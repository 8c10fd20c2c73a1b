/*
 * Builds the dashboard's picture of the running program as one JSON object, gathered afresh from
 * the store, the feature set, the connector supervision and the realtime channel. The features are
 * asked first, because several members are copied from their availability, and they may then add
 * members of their own before the remaining counters are written. The helpers above the main
 * function turn a failed read into null, zero or false, so a missing file or a failed probe costs
 * one member and not the whole answer.
 */
#include "runtime/runtime_state.h"

#include <fstream>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/chat_ingress.h"
#include "runtime/connectors/supervision.h"
#include "runtime/features.h"
#include "runtime/realtime_channel.h"
#include "store/configuration_rows.h"
#include "store/profile_backup.h"

namespace korvanel::runtime {

namespace {

// The chat ingress counters before supervision started (or without it).
Json empty_chat_ingress(const AppRuntime& rt) {
    return Json{{"scope", "thisAppProcess"},
                {"startedAt", time::format_rfc3339_shortest(time::PreciseTime(rt.started_at))},
                {"currentGeneration", 0},
                {"totalDelivered", 0},
                {"messagesWithImages", 0},
                {"structuredImages", 0},
                {"recentLimit", chat_ingress_diagnostics::kRecentLimit},
                {"recent", Json::array()}};
}

// MAJOR.MINOR.PATCH with an optional pre-release or build part, numbers
// without leading zeros.
bool looks_like_semver(std::string_view text) {
    // The first '-' or '+' ends the numeric core, so "1.2.3-beta" is checked as "1.2.3" plus a
    // tail. The tail's characters are not examined.
    const auto core_end = text.find_first_of("-+");
    const std::string_view core = text.substr(0, core_end);
    int parts = 0;
    std::size_t start = 0;
    // The bound includes the end of the text, so that a trailing dot, as in "1.2.", yields an
    // empty last number and is refused; an empty text fails the same way.
    while (start <= core.size()) {
        const auto dot = core.find('.', start);
        const std::string_view number = core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
        // A lone "0" passes, while "01" does not.
        if (number.empty() || (number.size() > 1 && number[0] == '0')) return false;
        for (const char c : number) {
            if (c < '0' || c > '9') return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A separator needs something after it: in "1.2.3-" it sits at index 5, and 6 is not below the
    // length 6.
    return parts == 3 && (core_end == std::string_view::npos || core_end + 1 < text.size());
}

Json recovery_json(const AppConfig& config) {
    namespace fs = std::filesystem;
    std::size_t complete = 0;
    std::error_code ec;
    // The error code overloads do not throw. A backup folder that is missing or unreadable ends
    // the loop at once and counts as zero backups.
    for (fs::directory_iterator it(store::profile_backup::folder(config.data_root), ec), end; !ec && it != end; it.increment(ec)) {
        if (store::profile_backup::is_backup_complete(it->path())) ++complete;
    }
    Json from = nullptr, to = nullptr;
    const fs::path plan = config.root / "data" / "updates" / "install-plan.json";
    // The size is checked before reading, so a plan over 65,536 bytes is never loaded into memory
    // and both versions stay null.
    if (fs::is_regular_file(plan, ec) && fs::file_size(plan, ec) <= 65'536 && !ec) {
        std::ifstream in(plan, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = parse_json(text);
        // Gives null for an unreadable document, a missing key, a value that is not a string, or a
        // text that is 64 bytes or longer or no version. What reaches the dashboard from the plan
        // is therefore a short version text or nothing.
        auto version = [&](const char* key) -> Json {
            if (!doc.ok() || !doc->is_object() || !doc->contains(key) || !(*doc)[key].is_string()) return nullptr;
            const std::string v = (*doc)[key].get<std::string>();
            return v.size() < 64 && looks_like_semver(v) ? Json(v) : Json(nullptr);
        };
        from = version("oldVersion");
        to = version("newVersion");
    }
    return Json{{"completeBackups", complete},
                {"lastUpdateFrom", from},
                {"lastUpdateTo", to},
                {"lastUpdateFailed", fs::exists(config.root / "data" / "updates" / "last-install-failure.json", ec)}};
}

// The database's profile for the dashboard; null when the probe fails.
Json configuration_profile(AppRuntime& rt) {
    if (!rt.store) return nullptr;
    auto probed = store::configuration_checkpoint::probe_profile_state(*rt.store, rt.session_id);
    if (!probed.ok()) return nullptr;
    Json out = std::move(*probed);
    std::error_code ec;
    // Resolving the path first lets a relative and an absolute spelling of one database give the
    // same reference. If that fails, the configured path is used as written.
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(rt.config.sqlite_path, ec), ec);
    if (ec) path = rt.config.sqlite_path;
    // The dashboard gets the first 24 hex digits of a hash in place of the path itself. Lowering
    // the letters before hashing makes spellings that differ just in case agree; changing any of
    // these steps changes the reference of existing profiles.
    out["profileRef"] = crypto::sha256_hex(text::to_lower_full(text::to_utf8_lossy(path.string()))).substr(0, 24);
    out["distribution"] = rt.config.packaged ? "microsoft_store" : "portable";
    out["recovery"] = recovery_json(rt.config);
    return out;
}

}  // namespace

Json state_snapshot(AppRuntime& rt) {
    Json out = Json::object();
    const Json features = rt.features->availability();
    out["configuration"] = configuration_profile(rt);
    const auto origin = http_origin(rt);
    out["origin"] = origin ? Json(*origin) : Json(nullptr);
    // A feature that does not report itself is shown as unavailable, so the page finds the member
    // either way.
    out["throwingSticker"] = features.value("throwingSticker", Json{{"available", false}});
    out["throwingTrace"] = features.value("throwingSticker", Json{{"available", false}});
    out["emoteWall"] = features.value("emoteWall", Json{{"available", false}});
    out["features"] = features;
    // The alerts feature fills it with its recent decisions.
    out["recentDelivery"] = Json::array();
    // The object is passed to be changed, so the recentDelivery array has to exist before this
    // call. Members assigned further down replace any of the same name that a feature sets here.
    rt.features->add_state(rt, out);

    // Without supervision the page still gets an ingress member, with zero counters and an empty
    // list.
    if (auto sup = connectors::supervision_of(rt)) {
        out["chatIngress"] = sup->chat_ingress.to_json(sup->chat_generation.load());
    } else {
        out["chatIngress"] = empty_chat_ingress(rt);
    }
    out["realtimeClients"] = rt.realtime.channel() ? rt.realtime.channel()->broadcast.receiver_count() : 0;
    Json pages = Json::object();
    for (const auto& [kind, n] : connected_pages(rt)) pages[kind] = n;
    out["connectedPages"] = std::move(pages);
    const std::size_t used = rt.features->presentation_used();
    // The count is capped for display: 1,030 used places are reported as 1,024 of 1,024.
    out["presentationQueue"] = Json{{"used", used > presentation_capacity ? presentation_capacity : used},
                                    {"capacity", presentation_capacity}};
    out["pendingByPlatform"] = rt.features->pending_by_platform();
    return out;
}

}  // namespace korvanel::runtime
