#include "tts/process/diagnostics.h"

#include <fstream>

#include "core/log.h"
#include "platform/atomic_file.h"

namespace korvanel::tts::process {

namespace {

constexpr std::string_view kDiagnosticsTarget = "korvanel::tts::process";
}  // namespace

OrderedJson to_json(const InstallDiagnostics& d) {
    OrderedJson o = OrderedJson::object();
    o["records"] = OrderedJson::array();
    for (const auto& r : d.records) o["records"].push_back(to_json(r));
    o["lastFailure"] = d.last_failure ? to_json(*d.last_failure) : OrderedJson(nullptr);
    o["needsRuntimeRepair"] = d.needs_runtime_repair;
    return o;
}

Result<InstallDiagnostics> read_install_diagnostics(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto root, JsonReader::open(doc, "InstallDiagnostics"));
    InstallDiagnostics d;
    KV_TRY(auto records, root.record_list("records", "StepReport", true));
    for (const auto& r : records) {
        KV_TRY(auto report, read_step_report(r));
        d.records.push_back(std::move(report));
    }
    KV_TRY(auto last, root.optional_record("lastFailure", "StepReport"));
    if (last) {
        KV_TRY(auto report, read_step_report(*last));
        d.last_failure = std::move(report);
    }
    KV_TRY_STATUS(root.optional("needsRuntimeRepair", d.needs_runtime_repair));
    KV_TRY_STATUS(root.finish());
    return d;
}

std::filesystem::path diagnostics_path(const std::filesystem::path& engine_root) {
    const auto parent = engine_root.parent_path();
    return (parent.empty() ? engine_root : parent) / diagnostics_file_name;
}

DiagnosticsStore::DiagnosticsStore(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_, ec)) return;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec || size > diagnostic_file_limit) return;
    std::ifstream in(file_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    auto loaded = read_install_diagnostics(text);
    if (!loaded.ok()) return;
    state_ = std::move(*loaded);
    if (state_.records.size() > diagnostic_record_limit) state_.records.resize(diagnostic_record_limit);
}

void DiagnosticsStore::record(StepReport report) {
    std::lock_guard lk(mu_);
    const bool success = report.outcome == "success";
    if (!success) state_.last_failure = report;
    if (!success && report.code == "runtime_dependency") state_.needs_runtime_repair = true;
    if (success && (report.phase == "worker_warm" || report.phase == "self_test")) state_.needs_runtime_repair = false;
    state_.records.insert(state_.records.begin(), std::move(report));
    if (state_.records.size() > diagnostic_record_limit) state_.records.resize(diagnostic_record_limit);

    std::string text = write_ordered(to_json(state_));
    while (text.size() > diagnostic_file_limit && state_.records.size() >= 2) {
        state_.records.pop_back();
        text = write_ordered(to_json(state_));
    }
    platform::AtomicWriteOptions o;
    o.create_parent_folders = true;
    if (auto st = platform::write_file_atomically(file_, text, o); !st.ok()) {
        log::warn(kDiagnosticsTarget, "AI Vocal diagnostic persistence failed; in-memory evidence retained",
                  {{"error", st.error().full_text()}});
    }
}

bool DiagnosticsStore::needs_runtime_repair() const {
    std::lock_guard lk(mu_);
    return state_.needs_runtime_repair;
}

InstallDiagnostics DiagnosticsStore::snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
}

}  // namespace korvanel::tts::process
