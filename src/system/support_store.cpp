// The outbox of support reports: validation, the pause between manual
// reports, the stored document and the delivery answer.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "redaction/redaction.h"
#include "system/atomic_write.h"
#include "system/crash_marker.h"
#include "system/support.h"

namespace korvanel::system {

namespace fs = std::filesystem;

namespace {

// The pause runs from accepted_at in the manual state file, so it also holds across a restart of
// the program.
constexpr std::int64_t kPauseSeconds = 60;
// The same figure as kFileLimit in the transport, so a report that passes here is also small
// enough for the delivery pass to read back.
constexpr std::size_t kReportLimitBytes = 524'288;
constexpr auto kSubmissionPassBound = std::chrono::seconds(2);
constexpr std::string_view kManualStateFile = "support-manual-state.json";

// The id from the state file becomes part of outbox file names; demanding 32 hex digits keeps
// separators and dots out of those paths.
bool is_hex32(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// With the error_code overload, a path that cannot be examined counts as absent instead of
// throwing.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

fs::path outbox(const SupportState& state) { return state.data_root / kSupportFolder; }

// state.unix_now, when set, replaces the system clock both for stamping a report and for checking
// the pause, so the two are measured alike.
std::int64_t now_unix(const SupportState& state) {
    if (state.unix_now) return state.unix_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// cooldown_seconds_of reads the number back out of this sentence, so no other digit may be added
// to it.
Error cooldown_error(std::uint64_t seconds) {
    return Error(std::string(kSupportCooldown),
                 "Vui lòng chờ " + std::to_string(seconds) + " giây trước khi gửi báo cáo tiếp theo.");
}

// The text of an optional field after both redactions.
Json redacted_field(const std::optional<std::string>& text) {
    // An absent field becomes null, so its key still appears in the stored report.
    if (!text) return nullptr;
    return redaction::redact_text(redaction::redact_log_text(*text));
}

}  // namespace

// Each digit moves the sum up one decimal place: "45" gives 4, then 4 * 10 + 5 = 45. A message
// without digits gives 0.
std::uint64_t cooldown_seconds_of(const Error& error) {
    // The seconds are the only digits of the message.
    std::uint64_t n = 0;
    for (char c : error.message()) {
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

Json to_json(const SupportReportDelivery& d) {
    return Json{{"reportId", d.report_id},           {"sent", d.sent},
                {"savedLocally", d.saved_locally},   {"provider", d.provider},
                {"deliveryState", d.delivery_state}, {"retryAfterSeconds", d.retry_after_seconds}};
}

// The text of a UUID is 36 characters, four of them hyphens; the 32 hex digits left are the form
// that both hex checks demand.
std::string new_report_id() {
    std::string id;
    for (char c : new_uuid_v4()) {
        if (c != '-') id.push_back(c);
    }
    return id;
}

std::string support_timestamp_now() { return time::format_rfc3339_shortest(time::now_utc_precise()); }

// A file that is missing, unparsable or of the wrong shape counts as no earlier report, so a
// damaged state file lifts the pause instead of blocking submissions.
std::optional<ManualSubmission> read_manual_support_state(SupportState& state) {
    std::ifstream in(state.data_root / kManualStateFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = parse_json(buffer.str());
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    auto id = doc.find("report_id");
    auto at = doc.find("accepted_at");
    if (id == doc.end() || !id->is_string() || at == doc.end() || !at->is_number_integer()) return std::nullopt;
    // A value above INT64_MAX would not survive the conversion to a signed integer, so it is
    // refused before get is called.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    ManualSubmission s{id->get<std::string>(), at->get<std::int64_t>()};
    if (!is_hex32(s.report_id)) return std::nullopt;
    return s;
}

// The new record replaces the old one: just the latest manual report is remembered, for the pause
// and for last_manual_report.
Status write_manual_support_state(SupportState& state, std::string_view report_id) {
    OrderedJson doc;
    doc["report_id"] = std::string(report_id);
    doc["accepted_at"] = now_unix(state);
    return write_file_atomically(state.data_root / kManualStateFile, write_ordered_pretty(doc));
}

// Accepted at 1000 and asked at 1045, 45 seconds have elapsed and 15 are left; from 1060 on the
// result is 0.
std::uint64_t manual_report_cooldown_seconds(SupportState& state) {
    auto last = read_manual_support_state(state);
    if (!last) return 0;
    const std::int64_t now = now_unix(state);
    // A clock set back since the last report ends the pause instead of stretching it.
    if (now < last->accepted_at) return 0;
    const std::int64_t elapsed = now - last->accepted_at;  // both non-negative in practice
    if (elapsed > kPauseSeconds) return 0;
    return static_cast<std::uint64_t>(kPauseSeconds - elapsed);
}

// A report's state is the suffix of its file name, which the delivery pass changes by moving the
// file. The id goes into the names as given; the callers here pass one that was checked on reading
// or freshly made.
SupportReportDelivery support_report_states(SupportState& state, std::string_view report_id) {
    const fs::path dir = outbox(state);
    const std::string id(report_id);
    const bool sent = is_regular(dir / (id + ".sent.json"));
    const bool rejected = is_regular(dir / (id + ".rejected.json"));
    const bool pending = is_regular(dir / (id + ".pending.json"));
    SupportReportDelivery d;
    d.report_id = id;
    d.sent = sent;
    d.saved_locally = sent || rejected || pending;
    d.provider = state.dsn.empty() ? "local" : "sentry";
    // Sent wins over rejected, and rejected over pending. A pending file reads as "local_only"
    // without a DSN, since no pass will then take it up.
    d.delivery_state = sent ? "sent" : rejected ? "rejected" : !pending ? "missing" : state.dsn.empty() ? "local_only" : "pending";
    // This is the pause after the latest manual report, whichever report was asked about.
    d.retry_after_seconds = manual_report_cooldown_seconds(state);
    return d;
}

std::optional<SupportReportDelivery> last_manual_report(SupportState& state) {
    auto last = read_manual_support_state(state);
    if (!last) return std::nullopt;
    return support_report_states(state, last->report_id);
}

// Checks and writes happen under submission_lock, so two submissions at once cannot both find the
// pause over. Delivery comes after the lock is released, and its outcome is read back from the
// outbox files.
Result<SupportReportDelivery> create_support_report(SupportState& state, const SupportReportInput& input,
                                                    const Json* runtime_summary) {
    std::string report_id;
    {
        std::lock_guard lock(state.submission_lock);
        const std::string category = text::trim_unicode(input.category);
        if (category != "bug" && category != "crash" && category != "feedback") {
            return Error::coded(support_rules::kCategory.code);
        }
        const std::string message = text::trim_unicode(input.message);
        const std::size_t length = text::code_point_count(message);
        if (length < support_rules::kMessageMinChars || length > support_rules::kMessageMaxChars) {
            return Error::coded(support_rules::kMessageLength.code);
        }
        Json email = nullptr;
        if (input.email) {
            // The bound applies to the address as sent, before trimming: 254 bytes pass, and 255
            // are refused even if some are white space.
            if (input.email->size() > support_rules::kEmailMaxBytes) return Error::coded(support_rules::kEmail.code);
            const std::string trimmed = text::trim_unicode(*input.email);
            // An address of nothing but white space is stored as null, like one that was not
            // given.
            if (!trimmed.empty()) {
                if (trimmed.find('@') == std::string::npos) {
                    return Error::coded(support_rules::kEmail.code);
                }
                email = trimmed;
            }
        }
        // The pause is checked after the fields, so a malformed report gets its own refusal even
        // while the pause runs.
        if (const auto left = manual_report_cooldown_seconds(state); left > 0) return cooldown_error(left);
        report_id = new_report_id();
        Json diagnostics = nullptr;
        if (input.include_diagnostics) {
            KV_TRY(diagnostics, log_diagnostics::collect(state, runtime_summary));
        }
        Json report = {{"category", category},
                       {"createdAt", support_timestamp_now()},
                       {"diagnostics", std::move(diagnostics)},
                       {"email", std::move(email)},
                       {"error", redacted_field(input.error)},
                       {"message", redaction::redact_text(message)},
                       {"page", redacted_field(input.page)},
                       {"reportId", report_id},
                       {"schemaVersion", 1},
                       {"version", std::string(kProgramVersion)}};
        std::error_code ec;
        fs::create_directories(outbox(state), ec);
        if (ec) return Error("support_outbox_failed", "support outbox not created: " + ec.message());
        const std::string text = write_sorted(report);
        // Measured on the serialised text, diagnostics included, because those bytes are what the
        // file will hold.
        if (text.size() > kReportLimitBytes) {
            return Error("support_report_payload_too_large", "support_report_payload_too_large");
        }
        KV_TRY_STATUS(write_file_atomically(outbox(state) / (report_id + ".pending.json"), text));
        // Written after the report itself, so a report that could not be saved does not start the
        // pause.
        KV_TRY_STATUS(write_manual_support_state(state, report_id));
    }
    support_transport::wake_delivery(state);
    // One bounded pass, so that a reachable service answers "sent" at once;
    // what it does not finish stays pending for the worker.
    if (!state.dsn.empty()) (void)deliver_support_reports(state, 3, std::chrono::steady_clock::now() + kSubmissionPassBound);
    return support_report_states(state, report_id);
}

}  // namespace korvanel::system
