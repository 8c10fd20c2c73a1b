#include "tts/status.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/text.h"
#include "tts/installer/artefacts.h"
#include "core/numbers.h"
#include "core/storage_space.h"

namespace korvanel::tts {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();


constexpr std::string_view kReadyWarmingText = "Đang làm nóng Engine AI Vocal…";
constexpr std::string_view kNotInstalledText = "Chưa cài Engine AI Vocal.";
constexpr std::string_view kReadyText = "Engine AI Vocal đã sẵn sàng.";
constexpr std::string_view kGeneralFailureText =
    "Engine AI chưa chạy được. Nhấn Thử cài lại; nếu vẫn lỗi, dùng Gửi báo cáo. App tự chuẩn bị Python, không cần "
    "cài thủ công.";

struct KindText {
    std::string_view kind;
    std::string_view text;
};
constexpr KindText kFailureTexts[] = {
    {"network",
     "Không tải được thành phần AI. Kiểm tra kết nối mạng rồi nhấn Thử cài lại; app tự tải Python, không cần cài thủ "
     "công."},
    {"timeout",
     "Bước cài AI chờ quá lâu và đã được dừng. Kiểm tra mạng rồi nhấn Thử cài lại; dữ liệu đã tải được giữ lại."},
    {"disk_full", "Ổ đĩa không đủ chỗ cho Engine AI. Giải phóng dung lượng trong ổ chứa Korvanel rồi nhấn Thử cài lại."},
    // The platform's own name: Linux here, where it refuses a file.
    {"access_denied",
     "Linux từ chối mở hoặc ghi tệp AI. Giải nén Korvanel vào thư mục bạn có quyền ghi, kiểm tra mục bảo vệ của Linux "
     "rồi thử lại; không cần tắt antivirus."},
    {"cpu_unsupported",
     "CPU không hỗ trợ một lệnh cần cho Engine AI. Dùng Giọng Windows và gửi báo cáo để kiểm tra khả năng tương "
     "thích."},
    {"runtime_dependency",
     "Thành phần chạy AI bị thiếu hoặc không tương thích. Nhấn Thử cài lại để app tự chuẩn bị lại; nếu vẫn lỗi, dùng "
     "Gửi báo cáo."},
};

struct StageRow {
    installer::InstallStage stage;
    std::string_view name;
    std::string_view text;
    int floor;  // -1: none; 0 with `reset`: set to 0
};
constexpr StageRow kStages[] = {
    {installer::InstallStage::preparing, "preparing", "Đang chuẩn bị Engine AI Vocal…", 0},
    {installer::InstallStage::downloading_runtime, "downloading_runtime", "Đang tải Engine AI Vocal…", -1},
    {installer::InstallStage::downloading_sdk, "downloading_sdk", "Đang tải thành phần Engine AI Vocal…", -1},
    {installer::InstallStage::creating_python, "creating_python", "Đang chuẩn bị dữ liệu trong folder Korvanel…", -1},
    {installer::InstallStage::installing_sdk, "installing_sdk", "Đang giải nén và cài thư viện xử lý ngay trên máy…",
     64},
    {installer::InstallStage::waiting_models, "waiting_models", "Đang hoàn tất dữ liệu đã tải…", 78},
    {installer::InstallStage::installing_runtime_pack, "installing_runtime_pack", "Đang giải nén Engine AI Vocal…", 82},
    {installer::InstallStage::optimizing_runtime, "optimizing_runtime", "Đang tối ưu Engine AI Vocal để giảm dung lượng…",
     82},
    {installer::InstallStage::downloading_rvc, "downloading_rvc", "Đang tải dữ liệu giọng cho Engine AI Vocal…", -1},
    {installer::InstallStage::installing_rvc, "installing_rvc", "Đang kiểm tra và cài dữ liệu giọng…", -1},
    {installer::InstallStage::testing, "testing", "Đang kiểm tra Engine AI Vocal…", 86},
    {installer::InstallStage::optimizing_after_test, "optimizing_runtime", "Kiểm tra thành công. Đang tối ưu dung lượng…",
     97},
    {installer::InstallStage::finalizing, "finalizing", "Đang hoàn tất cài đặt…", 99},
    {installer::InstallStage::warming, "warming", "Đang làm nóng Engine AI Vocal…", 99},
};

void raise_percent(TtsInstallStatus& s, std::uint64_t value) {
    s.progress_percent = static_cast<std::uint8_t>(std::max<std::uint64_t>(s.progress_percent, std::min<std::uint64_t>(value, 100)));
}

// Downloads cover 0..80 percent of the bar.
void percent_from_bytes(TtsInstallStatus& s) {
    if (s.total_bytes == 0) return;
    const std::uint64_t product = s.downloaded_bytes > kMax / 80 ? kMax : s.downloaded_bytes * 80;
    raise_percent(s, std::min<std::uint64_t>(80, product / s.total_bytes));
}

struct WordGroup {
    std::string_view kind;
    std::initializer_list<std::string_view> words;
};

}  // namespace

OrderedJson to_json(const TtsInstallStatus& s) {
    auto text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson o = OrderedJson::object();
    o["state"] = s.state;
    o["stage"] = s.stage;
    o["message"] = s.message;
    o["downloadedBytes"] = s.downloaded_bytes;
    o["totalBytes"] = s.total_bytes;
    o["progressPercent"] = s.progress_percent;
    o["installed"] = s.installed;
    o["voiceQualityReady"] = s.voice_quality_ready;
    o["warmed"] = s.warmed;
    o["version"] = s.version;
    o["modelRevision"] = s.model_revision;
    o["preferredBackend"] = s.preferred_backend;
    o["activeBackend"] = text(s.active_backend);
    o["device"] = text(s.device);
    o["fallbackReason"] = text(s.fallback_reason);
    o["error"] = text(s.error);
    o["failureCode"] = text(s.failure_code);
    return o;
}

namespace service {

TtsInstallStatus status_view(bool installed) {
    TtsInstallStatus s;
    s.state = installed ? "ready" : "not_installed";
    s.stage = installed ? "warming" : "idle";
    s.message = std::string(installed ? kReadyWarmingText : kNotInstalledText);
    s.total_bytes = installer::download_total_bytes;
    s.downloaded_bytes = installed ? s.total_bytes : 0;
    s.progress_percent = installed ? 100 : 0;
    s.installed = installed;
    s.version = std::string(installer::vieneu_version);
    s.model_revision = std::string(installer::model_revision);
    s.preferred_backend = std::string(installer::preferred_backend);
    return s;
}

void worker_ready(TtsInstallStatus& s, const std::string& backend, const std::string& device,
                  const std::optional<std::string>& fallback_reason) {
    s.active_backend = backend;
    s.device = device;
    s.fallback_reason = fallback_reason;
    s.voice_quality_ready = backend.find("+rvc-onnx:") != std::string::npos;
}

void warm_begins(TtsInstallStatus& s) {
    s.stage = "warming";
    s.message = std::string(kReadyWarmingText);
    s.warmed = false;
    s.error.reset();
    s.failure_code.reset();
}

void warm_progress(TtsInstallStatus& s, std::uint64_t completed, std::uint64_t total) {
    if (completed < 1 || completed > total) return;
    s.message = std::string(kReadyWarmingText) + " " + std::to_string(completed) + "/" + std::to_string(total);
}

void warm_finished(TtsInstallStatus& s) { s.warmed = true; }

void warm_succeeded(TtsInstallStatus& s) {
    if (s.installed) s.state = "ready";
    s.stage = "ready";
    s.message = std::string(kReadyText);
    s.warmed = true;
    s.error.reset();
    s.failure_code.reset();
}

void warm_failed(TtsInstallStatus& s, const std::string& kind, const std::string& redacted_error) {
    if (s.installed) s.state = "error";
    s.stage = "warm_failed";
    s.message = std::string(installer::install_failure_message(kind));
    s.warmed = false;
    s.error = redacted_error;
    s.failure_code = kind;
}

void worker_released(TtsInstallStatus& s) { s.warmed = false; }

void engine_shut_down(TtsInstallStatus& s) {
    s.warmed = false;
    if (s.installed && s.state != "installing") {
        s.state = "ready";
        s.stage = "idle";
        s.message = "Engine AI Vocal sẽ được làm nóng khi mở lại Korvanel.";
    }
}

void show_failed_step(TtsInstallStatus& s, const process::StepReport& newest) {
    s.state = "error";
    s.stage = "failed";
    s.message = std::string(installer::install_failure_message(newest.code));
    s.failure_code = newest.code;
    s.error = newest.phase + ": " + newest.code + " (exit " + newest.exit_hex.value_or("unavailable") + ")";
}

}  // namespace service

namespace installer {

std::string failure_kind(const process::StepReport& r) {
    // Linux numbers: EPERM and EACCES; a full disk or quota.
    if (r.os_error) {
        if (*r.os_error == EACCES || *r.os_error == EPERM) return "access_denied";
        if (storage_space::is_out_of_space_code(*r.os_error)) return "disk_full";
    }
    // A signal death is kept as 128 + the signal, as a shell shows it:
    // SIGILL is an instruction this processor lacks; 127 is a program or a
    // library the loader could not find.
    if (r.exit_code) {
        if (*r.exit_code == 128 + 4) return "cpu_unsupported";
        if (*r.exit_code == 127) return "runtime_dependency";
    }
    const std::string text = text::ascii_lower(write_sorted(r.stdout_summary) + " " + write_sorted(r.stderr_summary));
    static const WordGroup groups[] = {
        {"disk_full", {"no space left", "not enough space", "disk full"}},
        {"access_denied", {"permission denied", "access is denied", "access denied"}},
        {"network",
         {"failed to download", "connection reset", "connection refused", "timed out", "certificate verify", "dns error",
          "network is unreachable", "download_transport_failed", "download_stream_failed", "download_http_status"}},
        {"runtime_dependency",
         {"modulenotfounderror", "importerror", "dll load failed", "error while loading shared libraries"}},
    };
    for (const auto& g : groups) {
        for (const auto w : g.words) {
            if (text.find(w) != std::string::npos) return std::string(g.kind);
        }
    }
    return "process_failed";
}

std::string_view install_failure_message(std::string_view kind) {
    for (const auto& k : kFailureTexts) {
        if (k.kind == kind) return k.text;
    }
    return kGeneralFailureText;
}

void begin_install(TtsInstallStatus& s) {
    s.state = "installing";
    enter_stage(s, InstallStage::preparing);
    s.downloaded_bytes = 0;
    s.installed = false;
    s.voice_quality_ready = false;
    s.warmed = false;
    s.progress_percent = 0;
    s.error.reset();
    s.failure_code.reset();
}

void reset_install_progress(TtsInstallStatus& s, std::uint64_t leased_pack_bytes) {
    s.total_bytes = add_saturating(download_total_bytes, leased_pack_bytes);
    s.progress_percent = 0;
    s.preferred_backend = std::string(preferred_backend);
    s.active_backend.reset();
    s.device.reset();
    s.fallback_reason.reset();
}

void enter_stage(TtsInstallStatus& s, InstallStage stage) {
    for (const auto& row : kStages) {
        if (row.stage != stage) continue;
        s.stage = std::string(row.name);
        s.message = std::string(row.text);
        if (stage == InstallStage::preparing) s.progress_percent = 0;
        else if (row.floor >= 0) raise_percent(s, static_cast<std::uint64_t>(row.floor));
        return;
    }
}

void set_downloaded(TtsInstallStatus& s, std::uint64_t downloaded) {
    s.downloaded_bytes = std::min(downloaded, s.total_bytes);
    percent_from_bytes(s);
}

std::string retry_text_interrupted(std::uint64_t seconds) {
    return "Kết nối tải dữ liệu bị gián đoạn. Tự thử lại sau " + std::to_string(seconds) + " giây…";
}
std::string retry_text_rate_limited(unsigned http_status, std::uint64_t seconds) {
    return "Nguồn tải đang giới hạn truy cập (HTTP " + std::to_string(http_status) + "). Tự thử lại sau " +
           std::to_string(seconds) + " giây…";
}
std::string retry_text_incomplete(std::uint64_t seconds) {
    return "Dữ liệu tải chưa trọn vẹn. Tiếp tục sau " + std::to_string(seconds) + " giây…";
}

void runtime_pack_found(TtsInstallStatus& s, std::uint64_t pack_bytes, std::uint64_t leased_pack_bytes) {
    s.total_bytes = add_saturating(pack_bytes, leased_pack_bytes);
    set_downloaded(s, pack_bytes);
}

void runtime_pack_unpacked(TtsInstallStatus& s, std::uint64_t unpacked_bytes) {
    const std::uint64_t step = unpacked_bytes > kMax / 3 ? kMax : unpacked_bytes * 3;
    raise_percent(s, 82 + std::min<std::uint64_t>(3, step / 536'870'912));
}

void runtime_pack_failed(TtsInstallStatus& s) { s.fallback_reason = "vieneu_runtime_pack_failed"; }

void local_voice_pack_used(TtsInstallStatus& s, std::uint64_t archive_bytes) {
    s.downloaded_bytes = add_saturating(s.downloaded_bytes, archive_bytes);
    s.total_bytes = std::max(s.total_bytes, s.downloaded_bytes);
}

void install_thread_failed(TtsInstallStatus& s) {
    s.state = "error";
    s.stage = "failed";
    s.failure_code = "installer_thread_failed";
    s.message = std::string(kGeneralFailureText);
}

void install_failed(TtsInstallStatus& s, const std::string& kind, const std::string& redacted_error) {
    s.state = "error";
    s.stage = "failed";
    s.message = std::string(install_failure_message(kind));
    s.installed = false;
    s.error = redacted_error;
    s.failure_code = kind;
}

void install_warming(TtsInstallStatus& s) { enter_stage(s, InstallStage::warming); }

void install_finished(TtsInstallStatus& s, bool voice_quality_ready, bool warmed, bool warm_succeeded) {
    s.downloaded_bytes = s.total_bytes;
    s.progress_percent = 100;
    s.installed = true;
    s.voice_quality_ready = voice_quality_ready;
    s.warmed = warmed;
    if (warm_succeeded) {
        s.state = "ready";
        s.stage = "ready";
        s.message = std::string(kReadyText);
        s.error.reset();
    } else {
        s.state = "error";
        s.stage = "warm_failed";
        s.message = "Đã cài nhưng chưa thể làm nóng Engine AI Vocal.";
    }
}

}  // namespace installer

}  // namespace korvanel::tts
