// Delivery of the outbox to the crash-reporting service as envelopes: the
// DSN, the pass, the service's rate limits and the worker.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "redaction/bounded_json.h"
#include "system/crash_marker.h"
#include "system/semver.h"
#include "system/support.h"

namespace korvanel::system {

namespace fs = std::filesystem;

namespace {

// The target under which the worker logs a failed pass.
constexpr std::string_view kTarget = "korvanel::system::support";
constexpr std::size_t kFileLimit = 524'288;
constexpr std::size_t kEventLimit = 524'288;
// The attachment has its own, lower limit of 384 KiB, while the event and the whole envelope may
// each reach 512 KiB.
constexpr std::size_t kAttachmentLimit = 393'216;
constexpr std::size_t kEnvelopeLimit = 524'288;
// Seven days. Waits named by the service are cut to this, so an extreme header value cannot put
// delivery off for longer.
constexpr std::uint64_t kMaxWaitSeconds = 604'800;
// Used after a failed request, after an unexpected status, and for a 429 that names no readable
// wait.
constexpr std::uint64_t kDefaultWaitSeconds = 60;
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kWorkerPeriod = std::chrono::seconds(300);
// Matched against the start of the file name; files that carry it are sorted behind all others in
// a pass.
constexpr std::string_view kAutomaticPrefix = "connector-auto-";

// The id is sent as the envelope's event_id, for which the service expects 32 hex digits.
bool transport_is_hex32(std::string_view id) {
    if (id.size() != 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7f.
bool visible_ascii_or_tab(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A finite decimal number: sign, digits, an optional fraction and exponent.
std::optional<double> parse_decimal(std::string_view s) {
    // The grammar is checked by hand because strtod alone would also take "inf", hex numbers and
    // trailing text.
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "+" do
    // not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const double v = std::strtod(std::string(s).c_str(), nullptr);
    // A well-formed number can still be too large for a double: "1e999" becomes infinity and is
    // refused here.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Rounds up so that delivery never resumes early: 0.2 becomes 1 and 59.1 becomes 60. Zero,
// negative values and NaN give 0.
std::uint64_t wait_of(double seconds) {
    if (!(seconds > 0)) return 0;
    const double up = std::ceil(seconds);
    // The cap is compared as a double before the cast, because converting a double outside the
    // range of the integer type is undefined.
    return up >= static_cast<double>(kMaxWaitSeconds) ? kMaxWaitSeconds : static_cast<std::uint64_t>(up);
}

// An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT").
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    std::tm tm{};
    std::istringstream in{std::string(text)};
    // Day and month names in HTTP dates are English, so the stream must not follow the program's
    // locale.
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
    if (in.fail()) return std::nullopt;
    std::string zone;
    in >> zone;
    // A missing zone is read as UTC; another one, such as "+0700", is refused rather than taken
    // for UTC.
    if (!zone.empty() && zone != "GMT" && zone != "UT" && zone != "UTC" && zone != "+0000" && zone != "-0000") {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t system_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The deadline is on the steady clock, so setting the system time neither shortens nor lengthens a
// wait. One that has passed need not be cleared.
bool backoff_ahead(SupportState& state) {
    std::lock_guard lock(state.backoff_mutex);
    return state.backoff_deadline && *state.backoff_deadline > std::chrono::steady_clock::now();
}

// The stem is the file name without ".pending.json"; it is kept when the file moves, so the report
// can still be found by its id.
struct PendingEntry {
    fs::path path;
    std::string stem;
    bool automatic = false;
    fs::file_time_type written;
};

// The move is the record of the outcome: the file stays in the outbox under a new suffix, and
// later passes no longer pick it up.
Status move_to(const fs::path& from, const fs::path& dir, const std::string& stem, std::string_view suffix) {
    if (auto moved = platform::move_into_place(from, dir / (stem + std::string(suffix))); !moved.ok()) {
        return Error("support_outbox_rename_failed", "support report not moved: " + moved.error().message())
            .with_cause(moved.error());
    }
    return ok_status();
}

// payload_rejected condemns this one report, and the pass goes on. stop concerns the service or
// the time left: the pass ends and the report stays pending.
enum class SendOutcome { sent, payload_rejected, stop };

// Builds the envelope, posts it and turns the answer into an outcome. The caller holds
// delivery_lock and moves the file; this function changes nothing in the outbox.
SendOutcome send_one(SupportState& state, const std::string& report_id, const Json& report,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (backoff_ahead(state)) return SendOutcome::stop;  // support_report_backoff
    auto endpoint = support_transport::validate_dsn(state.dsn);
    if (!endpoint.ok()) return SendOutcome::stop;
    // Serialised ahead of the envelope because the item header must state the payload's exact
    // length in bytes.
    const std::string event = write_sorted(support_transport::build_report_event(report_id, report));
    if (event.size() > kEventLimit) return SendOutcome::payload_rejected;
    // An envelope is a header line followed by items, each a header line and its payload, with
    // newlines between them.
    std::string body = write_sorted(Json{{"dsn", state.dsn}, {"event_id", report_id}, {"sent_at", support_timestamp_now()}});
    body += '\n';
    body += write_sorted(Json{{"content_type", "application/json"}, {"length", event.size()}, {"type", "event"}});
    body += '\n';
    body += event;
    body += '\n';
    if (auto attachment = support_transport::report_attachment(report)) {
        const std::string text = write_sorted(*attachment);
        if (text.size() > kAttachmentLimit) return SendOutcome::payload_rejected;
        body += write_sorted(Json{{"attachment_type", "event.attachment"},
                                  {"content_type", "application/json"},
                                  {"filename", "korvanel-diagnostics.json"},
                                  {"length", text.size()},
                                  {"type", "attachment"}});
        body += '\n';
        body += text;
        body += '\n';
    }
    // Parts that pass alone can fail together: an event of 200,000 bytes and an attachment of
    // 350,000 make more than 524,288.
    if (body.size() > kEnvelopeLimit) return SendOutcome::payload_rejected;

    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint->url;
    request.headers = {{"content-type", "application/x-sentry-envelope"}};
    request.body = std::move(body);
    request.require_https = true;
    request.follow_redirects = false;
    request.user_agent = "Korvanel/5.1.0 support";
    request.connect_timeout = kConnectTimeout;
    request.timeout = kRequestTimeout;
    bool cut_by_deadline = false;
    if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return SendOutcome::stop;
        // With 1.5 seconds left, both the whole request and its connection get 1.5 seconds; with
        // 10 left, the connection keeps its usual 8.
        if (left < kRequestTimeout) {
            request.timeout = left;
            request.connect_timeout = std::min<std::chrono::milliseconds>(left, kConnectTimeout);
            cut_by_deadline = true;
        }
    }
    // The answer's body is never needed.
    request.on_body_chunk = [](std::string_view) { return ok_status(); };
    auto response = state.client->perform(std::move(request));
    if (!response.ok()) {
        // A request cut short by the submission's bound is abandoned, not a
        // failure of the service.
        if (!(cut_by_deadline && std::chrono::steady_clock::now() >= *deadline)) {
            support_transport::extend_backoff(state, kDefaultWaitSeconds);
        }
        return SendOutcome::stop;  // support_report_send_failed
    }
    // Read for successful answers too: a 200 may announce a limit, and the next report of the pass
    // then stops at backoff_ahead.
    if (auto wait = support_transport::read_rate_limits(response->status, response->headers, system_unix_now())) {
        support_transport::extend_backoff(state, *wait);
    }
    const long status = response->status;
    if (status >= 200 && status <= 299) return SendOutcome::sent;
    // These statuses concern the content, so sending the same bytes again would not help and the
    // report is given up.
    if (status == 400 || status == 413 || status == 422) return SendOutcome::payload_rejected;
    // A 429 has already set its wait above. Other statuses, such as a redirect that is not
    // followed or a server error, get the default.
    if (status != 429) support_transport::extend_backoff(state, kDefaultWaitSeconds);
    return SendOutcome::stop;  // support_report_rejected
}

}  // namespace

// Offers at most limit reports to the service and returns how many it took. Without a DSN the
// outbox is left untouched.
Result<std::size_t> deliver_support_reports(SupportState& state, std::size_t limit,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (state.dsn.empty()) return std::size_t{0};
    // One pass at a time, since the worker and a submission could otherwise post the same pending
    // file twice. A caller with a deadline gives up waiting when it expires; the worker waits as
    // long as needed.
    std::unique_lock lock(state.delivery_lock, std::defer_lock);
    if (deadline) {
        if (!lock.try_lock_until(*deadline)) return std::size_t{0};
    } else {
        lock.lock();
    }
    const fs::path dir = state.data_root / kSupportFolder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::size_t{0};
    // The names are collected first, so that the later moves do not alter the directory while it
    // is being read.
    std::vector<PendingEntry> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error("support_outbox_list_failed", "support outbox not listed: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error("support_outbox_list_failed", "support outbox not listed: " + ec.message());
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        const std::string name = it->path().filename().string();
        constexpr std::string_view kSuffix = ".pending.json";
        // The length test also drops a file named just ".pending.json", whose stem would be empty.
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        PendingEntry e;
        e.path = it->path();
        e.stem = name.substr(0, name.size() - kSuffix.size());
        e.automatic = name.starts_with(kAutomaticPrefix);
        e.written = it->last_write_time(type_ec);
        entries.push_back(std::move(e));
    }
    // Reports without the automatic prefix go first, and within each group the oldest leads. With
    // a limit of 3, an automatic report behind three others waits for a later pass, even if it is
    // older.
    std::stable_sort(entries.begin(), entries.end(), [](const PendingEntry& a, const PendingEntry& b) {
        if (a.automatic != b.automatic) return !a.automatic;
        return a.written < b.written;
    });

    std::size_t offered = 0;
    std::size_t sent = 0;
    for (const auto& entry : entries) {
        if (offered >= limit) break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        std::error_code size_ec;
        const auto size = fs::file_size(entry.path, size_ec);
        std::optional<Json> report;
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (!size_ec && size <= kFileLimit) {
            std::ifstream in(entry.path, std::ios::binary);
            std::stringstream buffer;
            if (in) {
                buffer << in.rdbuf();
                if (auto parsed = parse_json(buffer.str()); parsed.ok()) report = std::move(*parsed);
            }
        }
        const Json* id = report && report->is_object() && report->contains("reportId") ? &(*report)["reportId"] : nullptr;
        // A file that is too large, is not JSON or lacks a 32-digit hex reportId is set aside as
        // rejected; left pending, it would come up again in every pass.
        if (id == nullptr || !id->is_string() || !transport_is_hex32(id->get_ref<const std::string&>())) {
            KV_TRY_STATUS(move_to(entry.path, dir, entry.stem, ".rejected.json"));
            continue;
        }
        // Counted after the checks above, so files set aside there do not use up the limit.
        ++offered;
        switch (send_one(state, id->get<std::string>(), *report, deadline)) {
        case SendOutcome::sent:
            KV_TRY_STATUS(move_to(entry.path, dir, entry.stem, ".sent.json"));
            ++sent;
            break;
        case SendOutcome::payload_rejected:
            KV_TRY_STATUS(move_to(entry.path, dir, entry.stem, ".rejected.json"));
            break;
        case SendOutcome::stop:
            // The same obstacle would meet the remaining reports, so they stay pending untouched
            // for a later pass.
            return sent;
        }
    }
    return sent;
}

}  // namespace korvanel::system

namespace korvanel::system::support_transport {

// Splits the DSN into public key, host and project and builds the envelope address from them. Both
// build_client and each send go through here.
Result<EnvelopeEndpoint> validate_dsn(std::string_view dsn) {
    auto parsed = boost::urls::parse_uri(dsn);
    if (!parsed) return Error("support_dsn_invalid", "support_dsn_invalid");
    const auto& url = *parsed;
    // The user part is the public key and must be present; a password would be a secret key, and
    // such a DSN is refused.
    if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty() || !url.has_userinfo() ||
        url.encoded_user().empty() || url.has_password()) {
        return Error("support_dsn_must_be_public_https", "support_dsn_must_be_public_https");
    }
    const std::string path(url.encoded_path());
    if (path.empty() || path.front() != '/') return Error("support_dsn_project_invalid", "support_dsn_project_invalid");
    // The project is the last path segment and must be all digits: "/42" gives 42, while "/42/"
    // leaves an empty segment and is refused.
    const std::string project = path.substr(path.rfind('/') + 1);
    if (project.empty() || !std::all_of(project.begin(), project.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Error("support_dsn_project_invalid", "support_dsn_project_invalid");
    }
    const std::string host(url.encoded_host_address());
    if (host.empty()) return Error("support_dsn_host_invalid", "support_dsn_host_invalid");
    std::string endpoint = "https://" + host;
    if (url.has_port()) endpoint += ":" + std::string(url.port());
    endpoint += "/api/" + project + "/envelope/?sentry_key=" + std::string(url.encoded_user()) +
                "&sentry_version=7&sentry_client=korvanel%2F5.1.0";
    if (!boost::urls::parse_uri(endpoint)) return Error("support_dsn_invalid", "support endpoint is not a URL");
    return EnvelopeEndpoint{endpoint};
}

// An empty DSN is accepted and means that reports stay local. A malformed one fails here, at
// construction, because send_one would merely stop without reporting why.
Result<std::shared_ptr<SupportState>> build_client(const AppConfig& config) {
    auto state = std::make_shared<SupportState>();
    state->dsn = text::trim_unicode(config.support_dsn);
    if (!state->dsn.empty()) KV_TRY_STATUS(validate_dsn(state->dsn));
    state->root = config.root;
    state->data_root = config.data_root;
    state->log_root = config.log_root;
    net::HttpClientOptions options;
    options.user_agent = "Korvanel/5.1.0 support";
    state->client = std::make_shared<net::HttpClient>(options);
    return state;
}

// Reads one entry of the form seconds:categories:rest. "60:error;transaction:organization" gives
// 60 seconds and applies, because "error" is among the categories; later parts are ignored.
RateLimitEntry parse_rate_limit_header(std::string_view entry) {
    entry = trim_ascii(entry);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const auto colon = entry.find(':', from);
        parts.push_back(entry.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    RateLimitEntry out;
    auto seconds = parse_decimal(trim_ascii(parts[0]));
    if (!seconds) return out;
    out.seconds = wait_of(*seconds);
    // A bare number without a category part does not count as a limit on reports.
    if (parts.size() < 2) return out;
    const std::string_view categories = trim_ascii(parts[1]);
    // An empty category part covers all categories, as in "60::organization".
    if (categories.empty()) {
        out.applies = true;
        return out;
    }
    std::size_t at = 0;
    // The bound includes the end itself: after a trailing semicolon, at equals the size, substr
    // yields an empty name and the loop ends.
    while (at <= categories.size()) {
        const auto semi = categories.find(';', at);
        const auto name = trim_ascii(categories.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
        if (name == "error") out.applies = true;
        if (semi == std::string_view::npos) break;
        at = semi + 1;
    }
    return out;
}

// Returns the wait the service asks for, or nothing if it asks for none. The rate-limit header
// counts for any status, retry-after just for a 429. Header names are compared exactly, so they
// must arrive in lower case.
std::optional<std::uint64_t> read_rate_limits(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::int64_t now_unix) {
    auto header = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : headers) {
            if (k == name) return v;
        }
        return std::nullopt;
    };
    if (auto limits = header("x-sentry-rate-limits"); limits && visible_ascii_or_tab(*limits)) {
        std::optional<std::uint64_t> best;
        std::string_view rest = *limits;
        while (true) {
            const auto comma = rest.find(',');
            const auto entry = parse_rate_limit_header(rest.substr(0, comma));
            // The longest applicable wait wins: of "60:transaction:x, 120:error:x, 30::x" the
            // first does not apply, and 120 beats 30.
            if (entry.applies) best = std::max(best.value_or(0), entry.seconds);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // If no entry concerns reports, the status still decides, so a 429 always yields a wait.
        if (best) return best;
    }
    if (status != 429) return std::nullopt;
    auto retry = header("retry-after");
    if (!retry || !visible_ascii_or_tab(*retry)) return kDefaultWaitSeconds;
    const std::string_view value = trim_ascii(*retry);
    // The number is tried before the date; "1.5" becomes 2 seconds.
    if (auto number = parse_decimal(value)) return wait_of(*number);
    if (auto date = parse_http_date(value)) {
        const std::int64_t delta = *date - now_unix;
        // A date already reached means no wait. The test also keeps a negative difference out of
        // the unsigned cast below.
        if (delta <= 0) return std::uint64_t{0};
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(delta), kMaxWaitSeconds);
    }
    return kDefaultWaitSeconds;
}

void extend_backoff(SupportState& state, std::uint64_t seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kMaxWaitSeconds));
    std::lock_guard lock(state.backoff_mutex);
    // The deadline only moves later, so the default 60 seconds after a server error cannot shorten
    // an hour announced in the same answer.
    if (!state.backoff_deadline || until > *state.backoff_deadline) state.backoff_deadline = until;
}

// The flag keeps the wake-up if the worker is busy with a pass; a notification alone would be lost
// while nobody waits.
void wake_delivery(SupportState& state) {
    {
        std::lock_guard lock(state.wake_mutex);
        state.wake_pending = true;
    }
    state.wake_cv.notify_all();
}

// Runs until stopped, with a first pass at once for reports left in the outbox. The state is held
// by reference and must outlive this call.
void run_delivery_worker(SupportState& state) {
    while (true) {
        {
            std::lock_guard lock(state.wake_mutex);
            if (state.stopping) return;
            // Cleared before the pass, not after it: a report saved during the pass sets the flag
            // again, and the wait below then returns immediately.
            state.wake_pending = false;
        }
        if (auto pass = deliver_support_reports(state, 3); !pass.ok()) {
            // A failed pass does not end the worker; the next wake-up or period tries again.
            log::warn(kTarget, "support delivery pass failed", {{"error", pass.error().code()}});
        }
        std::unique_lock lock(state.wake_mutex);
        // The predicate ignores spurious wake-ups. Without any signal the wait ends after five
        // minutes, which retries reports held back earlier.
        state.wake_cv.wait_for(lock, kWorkerPeriod, [&] { return state.wake_pending || state.stopping; });
        if (state.stopping) return;
    }
}

// Ends the wait at once but does not interrupt a running pass, nor does it wait for the worker to
// return; whoever owns the thread must still join it.
void stop_delivery_worker(SupportState& state) {
    {
        std::lock_guard lock(state.wake_mutex);
        state.stopping = true;
    }
    state.wake_cv.notify_all();
}

}  // namespace korvanel::system::support_transport
