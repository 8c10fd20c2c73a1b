#include "system/connector_reports.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json.h"
#include "system/atomic_write.h"

namespace korvanel::system::connector_reports {

namespace fs = std::filesystem;
using connector_report_policy::FailureKind;
using connector_report_policy::SourceFailureState;

namespace {

constexpr std::string_view kRateFile = "connector-report-rate.json";
constexpr std::size_t kMaxClaims = 12;
constexpr std::size_t kMaxAutomaticFiles = 128;
constexpr auto kTick = std::chrono::seconds(5);

constexpr std::string_view kWebResetCodes[] = {
    "youtube_video_ended", "youtube_web_stream_ended", "youtube_web_stream_upcoming", "youtube_web_no_live_stream",
    "youtube_web_login_required", "youtube_web_login_unavailable", "youtube_web_browser_closed",
    "youtube_web_browser_unsupported", "youtube_web_browser_navigation_changed", "youtube_web_permission_required",
    "youtube_web_api_permission_required", "youtube_web_api_chat_unavailable", "youtube_oauth_login_required",
    "youtube_oauth_reauth_required", "youtube_web_discovery_selection_required"};

void reset(SourceFailureState& s) {
    s.episode_starts.clear();
    s.reported_keys.clear();
    s.failing = false;
    s.kind = FailureKind::none;
    s.consecutive_failures = 0;
    s.had_live_connection = false;
}

std::string claims_text(const std::vector<Claim>& claims) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : claims) {
        OrderedJson o;
        o["key"] = c.key;
        o["at"] = c.at;
        list.push_back(std::move(o));
    }
    return write_ordered_pretty(list);
}

std::int64_t unix_now(const SupportState& s) {
    if (s.unix_now) return s.unix_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ConnectorReports::ConnectorReports(std::shared_ptr<SupportState> s) : support(std::move(s)) {
    state.enabled = support && !support->dsn.empty();
}

std::shared_ptr<ConnectorReports> load_rate_state(std::shared_ptr<SupportState> support) {
    auto reports = std::make_shared<ConnectorReports>(support);
    std::ifstream in(support->data_root / kRateFile, std::ios::binary);
    if (!in) return reports;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = parse_json(buffer.str());
    if (!parsed.ok() || !parsed->is_array()) return reports;
    std::vector<Claim> claims;
    for (const auto& item : *parsed) {
        Claim c;
        if (item.is_object() && item.contains("key") && item["key"].is_string() && item.contains("at") &&
            item["at"].is_number_integer()) {
            c = {item["key"].get<std::string>(), item["at"].get<std::int64_t>()};
        } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_number_integer()) {
            c = {item[0].get<std::string>(), item[1].get<std::int64_t>()};
        } else {
            return reports;  // a malformed file starts with no claims
        }
        claims.push_back(std::move(c));
    }
    if (claims.size() > kMaxClaims) claims.resize(kMaxClaims);
    reports->state.claims = std::move(claims);
    return reports;
}

void classify_failure(ConnectorReports& reports, std::string_view source_name, std::string_view status,
                      const std::optional<std::string>& transport, const std::optional<std::string>& error_code,
                      std::uint32_t retry_attempt, std::optional<std::uint16_t> http_status, std::int64_t now) {
    if (!reports.state.enabled) return;
    auto source = report_source_name(source_name);
    if (!source) return;
    std::lock_guard lock(reports.mutex);
    auto& st = reports.state;
    const bool tracked = !st.active_sources || st.active_sources->contains(*source);
    if (tracked) {
        SourceFailureState& s = st.failures[*source];
        std::erase_if(s.episode_starts, [&](std::int64_t at) { return now - at >= 600; });
        const std::string code = error_code.value_or("");
        const bool web_reset = *source == "youtube_web" &&
                               std::find(std::begin(kWebResetCodes), std::end(kWebResetCodes), code) != std::end(kWebResetCodes);
        if (status == "stopped" || status == "waiting" || code == "youtube_stream_ended_or_disabled" ||
            (status == "auth_required" && code == "youtube_oauth_login_required") || web_reset) {
            reset(s);
        } else if (status == "live" && code.empty()) {
            s.had_live_connection = true;
            s.consecutive_failures = 0;
            s.failing = false;
            s.kind = FailureKind::none;
            s.reported_keys.clear();
        } else if (status == "error" || status == "auth_required" || (status == "reconnecting" && !code.empty())) {
            if (s.kind == FailureKind::none) {
                s.episode_starts.push_back(now);
                if (s.episode_starts.size() > 5) s.episode_starts.erase(s.episode_starts.begin());
            }
            if (s.consecutive_failures < UINT32_MAX) ++s.consecutive_failures;
            if (!s.failing) {
                s.failing = true;
                s.first_failure_at = now;
            }
            s.retry_attempt = retry_attempt;
            auto family = connector_report_policy::http_failure_code(code);
            s.error_code = connector_report_policy::reported_code(code);
            s.transport = transport && connector_report_policy::is_known_transport(*transport) ? *transport : "unknown";
            if (family) {
                s.kind = FailureKind::http;
                s.http_status = family->second;
            } else if (http_status && *http_status >= 100 && *http_status <= 599) {
                s.kind = FailureKind::http;
                s.http_status = *http_status;
            } else {
                s.kind = FailureKind::plain;
                s.http_status = 0;
            }
        }
    }
    connector_report_policy::queue_due_reports(reports, now);
}

void set_active_sources(ConnectorReports& reports, const std::vector<std::string>& active,
                        const std::vector<std::string>& restarted) {
    std::lock_guard lock(reports.mutex);
    std::set<std::string, std::less<>> set;
    for (const auto& name : active) {
        if (auto s = report_source_name(name)) set.insert(*s);
    }
    std::erase_if(reports.state.failures, [&](const auto& entry) {
        return !set.contains(entry.first) ||
               std::find(restarted.begin(), restarted.end(), entry.first) != restarted.end();
    });
    reports.state.active_sources = std::move(set);
}

Status write_outbox_report(SupportState& support, const Json& report) {
    const fs::path dir = support.data_root / kSupportFolder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("support_outbox_failed", "support outbox not created: " + ec.message());
    struct File {
        fs::path path;
        fs::file_time_type written;
        bool done = false;
    };
    std::vector<File> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code t;
        if (it->is_directory(t)) continue;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("connector-auto-")) continue;
        files.push_back({it->path(), it->last_write_time(t), name.ends_with(".sent.json") || name.ends_with(".rejected.json")});
    }
    if (ec) return Error("support_outbox_list_failed", "support outbox not listed: " + ec.message());
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.written < b.written; });
    std::size_t count = files.size();
    for (const auto& f : files) {
        if (count < kMaxAutomaticFiles) break;
        if (!f.done) continue;
        fs::remove(f.path, ec);
        if (ec) return Error("support_outbox_delete_failed", "old automatic report not deleted: " + ec.message());
        --count;
    }
    if (count >= kMaxAutomaticFiles) return Error("automatic_support_outbox_full", "automatic_support_outbox_full");
    auto id = report.find("reportId");
    if (id == report.end() || !id->is_string()) return Error("support_report_id_missing", "support_report_id_missing");
    OrderedJson pretty = OrderedJson::parse(write_sorted(report));
    return write_file_atomically(dir / ("connector-auto-" + id->get<std::string>() + ".pending.json"),
                                 write_ordered_pretty(pretty));
}

namespace {

void handle_entry(ConnectorReports& reports, QueuedReport entry) {
    Status written = write_outbox_report(*reports.support, entry.report.report);
    if (written.ok()) {
        (void)write_file_atomically(reports.support->data_root / kRateFile, claims_text(entry.claims));
        support_transport::wake_delivery(*reports.support);
        return;
    }
    // Undone, so that a later step offers it again.
    std::lock_guard lock(reports.mutex);
    const Claim& claim = entry.claims.back();
    auto& claims = reports.state.claims;
    if (auto it = std::find_if(claims.begin(), claims.end(),
                               [&](const Claim& c) { return c.key == claim.key && c.at == claim.at; });
        it != claims.end()) {
        claims.erase(it);
    }
    if (auto s = reports.state.failures.find(entry.report.source); s != reports.state.failures.end()) {
        s->second.reported_keys.erase(entry.report.key);
    }
}

std::optional<QueuedReport> pop(ConnectorReports& reports) {
    std::lock_guard lock(reports.queue_mutex);
    if (reports.queue.empty()) return std::nullopt;
    QueuedReport e = std::move(reports.queue.front());
    reports.queue.pop_front();
    return e;
}

}  // namespace

void drain_once_for_tests(ConnectorReports& reports, std::int64_t now) {
    if (reports.state.enabled) {
        std::lock_guard lock(reports.mutex);
        connector_report_policy::queue_due_reports(reports, now);
    }
    while (auto entry = pop(reports)) handle_entry(reports, std::move(*entry));
}

void run_report_task(ConnectorReports& reports) {
    auto next_tick = std::chrono::steady_clock::now();
    while (true) {
        {
            std::unique_lock lock(reports.queue_mutex);
            reports.queue_cv.wait_until(lock, next_tick, [&] { return !reports.queue.empty() || reports.closed; });
            if (reports.closed && reports.queue.empty()) return;
        }
        while (auto entry = pop(reports)) handle_entry(reports, std::move(*entry));
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Missed ticks are skipped.
            next_tick = now + kTick;
            if (reports.state.enabled) {
                std::lock_guard lock(reports.mutex);
                connector_report_policy::queue_due_reports(reports, unix_now(*reports.support));
            }
        }
    }
}

void close(ConnectorReports& reports) {
    {
        std::lock_guard lock(reports.queue_mutex);
        reports.closed = true;
    }
    reports.queue_cv.notify_all();
}

}  // namespace korvanel::system::connector_reports

namespace korvanel::system::connector_report_policy {

void queue_due_reports(connector_reports::ConnectorReports& reports, std::int64_t now) {
    auto& st = reports.state;
    for (auto& [source, failure] : st.failures) {
        auto due = report_decision(now, source, failure);
        if (!due) continue;
        std::erase_if(st.claims, [&](const connector_reports::Claim& c) { return now - c.at >= 3600 || c.at - now > 3600; });
        if (st.claims.size() >= 12) continue;
        const bool recent_same = std::any_of(st.claims.begin(), st.claims.end(), [&](const connector_reports::Claim& c) {
            return c.key == due->key && now - c.at < 1800;
        });
        if (recent_same) continue;
        if (due->level == "warning") {
            const auto warnings = std::count_if(st.claims.begin(), st.claims.end(),
                                                [](const connector_reports::Claim& c) { return c.key.ends_with(":warning"); });
            if (warnings > 3) continue;
        }
        auto copy = st.claims;
        copy.push_back({due->key, now});
        {
            std::lock_guard lock(reports.queue_mutex);
            if (reports.closed || reports.queue.size() >= connector_reports::kQueueCapacity) continue;
            reports.queue.push_back({*due, copy});
        }
        reports.queue_cv.notify_all();
        st.claims.push_back({due->key, now});
        failure.reported_keys.insert(due->key);
    }
}

}  // namespace korvanel::system::connector_report_policy
