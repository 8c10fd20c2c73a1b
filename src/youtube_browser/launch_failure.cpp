#include "youtube_browser/launch_failure.h"

#include <array>
#include <string_view>

#include "core/log.h"
#include "platform/os_error.h"

namespace korvanel::youtube_browser {

namespace {

constexpr std::string_view kFamilyPrefix = "youtube_browser_family_";

constexpr std::array<std::string_view, 48> kStartupCodes = {
    "youtube_browser_chrome_or_edge_not_installed",
    "youtube_browser_supported_browser_not_installed",
    "youtube_browser_profile_browser_invalid",
    "youtube_browser_profile_browser_save_failed",
    "youtube_browser_windows_required",
    "youtube_browser_profile_unsafe_root",
    "youtube_browser_personal_profile_forbidden",
    "youtube_browser_profile_path_invalid",
    "youtube_browser_profile_root_unavailable",
    "youtube_browser_profile_file_unavailable",
    "youtube_browser_profile_file_invalid",
    "youtube_browser_profile_reparse_forbidden",
    "youtube_browser_profile_link_forbidden",
    "youtube_browser_profile_pin_failed",
    "youtube_browser_profile_owner_invalid",
    "youtube_browser_profile_owner_unavailable",
    "youtube_browser_profile_changed",
    "youtube_browser_profile_directory_failed",
    "youtube_browser_profile_lock_failed",
    "youtube_browser_profile_busy",
    "youtube_browser_profile_unavailable",
    "youtube_browser_profile_logout_pending",
    "youtube_browser_profile_create_failed",
    "youtube_browser_profile_logout_marker_invalid",
    "youtube_browser_profile_too_many_files",
    "youtube_browser_profile_tree_invalid",
    "youtube_browser_handle_list_failed",
    "youtube_browser_pipe_create_failed",
    "youtube_browser_job_create_failed",
    "youtube_browser_job_configure_failed",
    "youtube_browser_process_start_failed",
    "youtube_browser_job_attach_failed",
    "youtube_browser_process_resume_failed",
    "youtube_browser_window_guard_failed",
    "youtube_browser_window_guard_unavailable",
    "youtube_browser_process_observer_failed",
    "youtube_browser_command_invalid",
    "youtube_browser_reader_start_failed",
    "youtube_browser_writer_start_failed",
    "youtube_browser_start_worker_failed",
    "youtube_browser_login_start_worker_failed",
    "youtube_browser_pipe_handshake_failed",
    "youtube_browser_disconnected",
    "youtube_browser_cdp_timeout",
    "youtube_browser_cdp_command_failed",
    "youtube_browser_startup_target_unavailable",
    "youtube_browser_window_unavailable",
    "youtube_browser_window_hide_failed",
};

bool is_startup_code(std::string_view code) {
    for (const auto c : kStartupCodes) {
        if (c == code) return true;
    }
    return false;
}

struct StageRule {
    std::string_view code;
    std::string_view stage;
};
constexpr StageRule kExactStages[] = {
    {"youtube_browser_chrome_or_edge_not_installed", "availability"},
    {"youtube_browser_supported_browser_not_installed", "availability"},
    {"youtube_browser_windows_required", "availability"},
    {"youtube_browser_profile_busy", "profile_busy"},
    {"youtube_browser_profile_logout_pending", "profile_busy"},
    {"youtube_browser_profile_owner_invalid", "profile_identity"},
    {"youtube_browser_profile_owner_unavailable", "profile_identity"},
};
constexpr StageRule kHandshake[] = {
    {"youtube_browser_pipe_handshake_failed", "handshake"},
    {"youtube_browser_disconnected", "handshake"},
    {"youtube_browser_cdp_timeout", "handshake"},
    {"youtube_browser_cdp_command_failed", "handshake"},
    {"youtube_browser_startup_target_unavailable", "startup_page"},
};

std::string_view stage_of(std::string_view code) {
    for (const auto& r : kExactStages) {
        if (r.code == code) return r.stage;
    }
    if (code.starts_with("youtube_browser_profile_") || code == "youtube_browser_personal_profile_forbidden") {
        return "profile_access";
    }
    for (const auto& r : kHandshake) {
        if (r.code == code) return r.stage;
    }
    if (code.starts_with("youtube_browser_window_")) return "window";
    if (code == "youtube_browser_startup_unknown") return "unknown";
    return "process";
}

}  // namespace

OrderedJson BrowserLaunchFailure::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    out["stage"] = stage;
    out["systemCode"] = system_code ? OrderedJson(*system_code) : OrderedJson();
    out["browser"] = browser ? OrderedJson(std::string(family_name(*browser))) : OrderedJson();
    return out;
}

Error with_family(Error failure, BrowserFamily family) {
    // The outer error keeps the failure's code and words; the family rides
    // below it with no words of its own, so logs read as before.
    Error outer(failure.code(), failure.message());
    Error marker(std::string(kFamilyPrefix) + std::string(family_name(family)), "");
    if (const Error* cause = failure.cause()) marker = std::move(marker).with_cause(*cause);
    return std::move(outer).with_cause(std::move(marker));
}

std::optional<BrowserFamily> family_of(const Error& failure) {
    std::optional<BrowserFamily> family;
    failure.find_in_chain([&family](const Error& e) {
        const std::string_view code = e.code();
        if (code.starts_with(kFamilyPrefix)) family = family_from_name(code.substr(kFamilyPrefix.size()));
        return family.has_value();
    });
    return family;
}

namespace login {

BrowserLaunchFailure classify_failure(const Error& failure) {
    BrowserLaunchFailure out;
    out.code = "youtube_browser_startup_unknown";
    for (const Error* e = &failure; e != nullptr; e = e->cause()) {
        if (is_startup_code(e->code())) out.code = e->code();
    }
    out.stage = std::string(stage_of(out.code));
    out.system_code = platform::system_code_of(failure);
    out.browser = family_of(failure);
    return out;
}

void log_launch_failure(const BrowserLaunchFailure& failure) {
    log::warn("korvanel::youtube_browser", "YouTube owned browser startup failed",
              {{"error_code", failure.code},
               {"startup_stage", failure.stage},
               {"system_code", failure.system_code ? std::to_string(*failure.system_code) : std::string("none")}});
}

}  // namespace login

}  // namespace korvanel::youtube_browser
