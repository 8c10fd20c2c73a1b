// The diagnostics document of a support report: the program's version and
// platform, the newest warning and error lines of its own log with the
// connector failures they name, and the runtime summary, all redacted and
// bounded.
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "redaction/bounded_json.h"
#include "system/runtime_extras.h"
#include "system/connector_report_policy.h"
#include "system/crash_marker.h"
#include "redaction/redaction.h"
#include "redaction/redaction_engine.h"
#include "system/support.h"

namespace korvanel::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogPrefix = "korvanel-native.log";
// Limits how much of a large log is read: only its last 256 KiB, so older warnings beyond that
// never reach the report.
constexpr std::uintmax_t kTailBytes = 262'144;
constexpr std::size_t kMaxLines = 80;
// Counted in bytes of written JSON, and shared by the redacted lines and their details.
constexpr std::size_t kLineBudget = 16'384;
constexpr std::size_t kDocumentBudget = 393'088;

// Splits on spaces and tabs; a run of them yields no empty word. The views point into `line`, so
// they must not outlive its text.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Value of the first word of the form name=digits: "retry_attempt=3" gives 3. An empty value, or
// one with any other character, such as "retry_attempt=3,", is passed over and the search goes on
// with the later words.
std::optional<std::uint64_t> counter(const std::vector<std::string_view>& words, std::string_view name) {
    for (auto w : words) {
        if (w.size() <= name.size() + 1 || !w.starts_with(name) || w[name.size()] != '=') continue;
        const auto digits = w.substr(name.size() + 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::uint64_t v = 0;
        bool overflow = false;
        for (char c : digits) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
            // 1844674407370955161, a next digit of 5 still fits (it gives exactly UINT64_MAX),
            // while 6 lowers the limit to 1844674407370955160 and counts as overflow.
            if (v > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow) return v;
    }
    return std::nullopt;
}

// Structured companion to a warning line. It exists only when the line names an error code that
// the connector policy can classify; the time and counters are extras, each left out when it is
// absent or does not parse.
std::optional<Json> line_detail(std::string_view line) {
    auto code = redaction::engine::error_code_of(line);
    if (!code) return std::nullopt;
    Json failure = connector_reports::classify_error_code(*code);
    if (failure.is_null() || failure["code"] == connector_report_policy::kUnclassified) return std::nullopt;
    Json detail = {{"failure", std::move(failure)}};
    const auto words = words_of(line);
    if (!words.empty()) {
        // Only the line's first word is tried as the timestamp; it is written back in the
        // program's own shortest form.
        if (auto at = time::parse_rfc3339(words.front()); at.ok()) detail["at"] = time::format_rfc3339_shortest(*at);
    }
    for (const char* name : {"retry_attempt", "retry_after_seconds", "discovery_requests", "stream_requests",
                             "discovery_cache_hits"}) {
        if (auto v = counter(words, name)) detail[name] = *v;
    }
    return detail;
}

}  // namespace

std::string machine_arch() {
    struct utsname name {};
    if (::uname(&name) != 0) return "unknown";
    return name.machine;
}

// The spaces on both sides keep longer words such as "WARNING" from matching.
bool is_warning_line(std::string_view line) {
    return line.find(" WARN ") != std::string_view::npos || line.find(" ERROR ") != std::string_view::npos;
}

// Newest by modification time among entries whose name starts with the prefix, so suffixed log
// names compete too. On equal times the entry visited later wins. An unreadable directory gives
// none; a failure partway through gives the best found so far.
std::optional<fs::path> find_newest_log_file(const fs::path& log_root) {
    std::error_code ec;
    fs::directory_iterator it(log_root, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return best;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        if (!it->path().filename().string().starts_with(kLogPrefix)) continue;
        const auto written = it->last_write_time(type_ec);
        if (type_ec) continue;
        if (!best || written >= best_time) {
            best = it->path();
            best_time = written;
        }
    }
    return best;
}

}  // namespace korvanel::system

namespace korvanel::system::log_diagnostics {

// Gathers everything unbounded into `doc` first, then redacts and cuts it in one pass. Having no
// log file is fine and just leaves the warnings out, but a log that was found and cannot be read
// fails the whole call. `runtime_summary` may be null.
Result<Json> collect(SupportState& state, const Json* runtime_summary) {
    std::error_code ec;
    Json doc = {{"appVersion", std::string(kProgramVersion)},
                {"os", "linux"},
                {"arch", machine_arch()},
                {"portableLayout", fs::is_directory(state.root, ec)}};

    std::vector<std::string> lines;
    std::vector<Json> details;
    if (auto file = find_newest_log_file(state.log_root)) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) return Error("support_log_read_failed", "log file not opened: " + file->filename().string());
        const auto size = fs::file_size(*file, ec);
        if (ec) return Error("support_log_read_failed", "log file not inspected: " + ec.message());
        // The tail can start inside a line, or even inside a UTF-8 character, which the lossy
        // conversion below tolerates.
        if (size > kTailBytes) in.seekg(static_cast<std::streamoff>(size - kTailBytes));
        std::string bytes(static_cast<std::size_t>(std::min(size, kTailBytes)), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (in.bad()) return Error("support_log_read_failed", "log file not read");
        // The log may have shrunk since its size was taken; keep only the bytes really read, not
        // the zero padding.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        const std::string text = korvanel::text::to_utf8_lossy(bytes);

        std::vector<std::string_view> all;
        // Text ending in a line feed yields one last empty line, which the warning filter drops.
        for (std::size_t from = 0; from <= text.size();) {
            const auto lf = text.find('\n', from);
            const auto stop = lf == std::string::npos ? text.size() : lf;
            std::string_view line(text.data() + from, stop - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            all.push_back(line);
            if (lf == std::string::npos) break;
            from = lf + 1;
        }
        std::size_t budget = kLineBudget;
        // Walks backwards so that the budget goes to the newest warnings.
        for (auto it = all.rbegin(); it != all.rend() && lines.size() < kMaxLines; ++it) {
            const std::string_view line = *it;
            if (!is_warning_line(line)) continue;
            std::string redacted = redaction::redact_text(redaction::redact_log_text(line));
            // Taken from the line as logged, so redaction cannot disturb the code, time or
            // counters being parsed.
            auto detail = line_detail(line);
            // The written form counts quotes and escapes as well; the extra 1 leaves room for a
            // separator.
            std::size_t cost = write_sorted(Json(redacted)).size() + 1;
            if (detail) cost += write_sorted(*detail).size() + 1;
            // Stops rather than trying older, shorter lines, so the kept warnings have no gap
            // between them.
            if (cost > budget) break;
            budget -= cost;
            lines.push_back(std::move(redacted));
            if (detail) details.push_back(std::move(*detail));
        }
    }
    if (!lines.empty()) {
        Json warnings = Json::array();
        // Collected newest first, so reversed back into log order. Details can be fewer than
        // warnings, so the two arrays do not match by index.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) warnings.push_back(*it);
        Json warning_details = Json::array();
        for (auto it = details.rbegin(); it != details.rend(); ++it) warning_details.push_back(*it);
        doc["recentWarnings"] = std::move(warnings);
        doc["recentWarningDetails"] = std::move(warning_details);
    }
    if (runtime_summary != nullptr) doc["runtime"] = *runtime_summary;

    redaction::SensitiveValues values;
    std::size_t nodes = redaction::kSecretNodeBudget;
    // Runs over the complete document before anything is cut, so a sensitive value found in one
    // place can also be masked in the summaries and the rest.
    redaction::collect_sensitive_values(doc, values, nodes, 0, false);
    // The two largest runtime members get summaries of their own, so that
    // they keep their newest records instead of being cut at random.
    std::optional<Json> trace_summary;
    bool trace_cut = false;
    std::optional<Json> voice_summary;
    const Json* runtime = doc.is_object() && doc.contains("runtime") ? &doc["runtime"] : nullptr;
    if (runtime != nullptr && runtime->is_object()) {
        if (auto it = runtime->find("throwingTrace"); it != runtime->end()) {
            auto [summary, cut] = manual_diagnostics::throw_flights_summary(*it, values, false);
            if (it->is_object() && it->contains("output")) {
                summary["output"] = manual_diagnostics::outputs_summary((*it)["output"], values, false);
            }
            trace_summary = std::move(summary);
            trace_cut = cut;
        }
        if (auto it = runtime->find("aiVocal"); it != runtime->end()) {
            voice_summary = manual_diagnostics::ai_vocal_summary(*it, values, false);
        }
    }
    // Sets aside 64 KiB for each summary added after the cut: 393,088 with none, 327,552 with one,
    // 262,016 with both.
    const std::size_t document_budget =
        kDocumentBudget - (trace_summary ? 65'536 : 0) - (voice_summary ? 65'536 : 0);
    redaction::RedactionBudget budget{&values, document_budget};
    Json bounded = redaction::redact_json(doc, budget);
    if (!bounded.is_object()) bounded = Json{{"appVersion", std::string(kProgramVersion)}};
    // Added after the bounding pass, replacing whatever it kept of these two members. That pass
    // may have dropped or replaced `runtime`, hence the fresh object.
    if (trace_summary || voice_summary) {
        Json& out = bounded["runtime"];
        if (!out.is_object()) out = Json::object();
        if (trace_summary) out["throwingTrace"] = std::move(*trace_summary);
        if (voice_summary) out["aiVocal"] = std::move(*voice_summary);
    }
    // Log lines left out by the tail, count or byte limits do not set this flag.
    bounded["truncated"] = budget.truncated || trace_cut;
    return bounded;
}

}  // namespace korvanel::system::log_diagnostics
