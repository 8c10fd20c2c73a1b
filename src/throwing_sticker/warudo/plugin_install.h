// Installing the bridge plug-in into the streamer's Warudo folder: finding
// the folder (Steam's libraries, a running Warudo under Wine or Proton, or
// the folder the streamer names), checking that nothing on the way is a link
// or a network file system, filling the plug-in template with this
// installation's pairing key and port, writing it beside Warudo's own files
// without ever replacing a file that is not ours, and keeping a sealed
// receipt of what was written for the updater.
//
// Refusals the streamer sees are Vietnamese sentences (the error's code is
// "warudo_setup_refused" and its message the sentence); other failures carry
// their own codes. Everything here blocks: it runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker::warudo::install {

inline constexpr std::string_view kReceiptSettingsKey = "throwing_warudo_install.v1";
inline constexpr std::string_view kPluginFileName = "KorvanelBridge.cs";
inline constexpr std::string_view kRefusedCode = "warudo_setup_refused";
inline constexpr std::size_t kOwnedFileLimit = 262'144;

inline constexpr std::string_view kTextInvalidPath = "Đường dẫn không hợp lệ.";
inline constexpr std::string_view kTextNotFound = "Chưa tìm thấy Warudo. Mở Nâng cao và chọn thư mục chứa Warudo.exe.";
inline constexpr std::string_view kTextUnsafe = "Chọn thư mục Warudo trên máy, không dùng đường dẫn mạng hoặc liên kết.";
inline constexpr std::string_view kTextNotWarudo = "Chọn đúng thư mục có Warudo.exe.";
inline constexpr std::string_view kTextNoPlayground =
    "Không tìm thấy thư mục Playground an toàn. Mở Warudo một lần rồi thử lại.";
inline constexpr std::string_view kTextLink = "Không ghi đè liên kết.";
inline constexpr std::string_view kTextNotOurs = "Không ghi đè file không thuộc Korvanel.";
inline constexpr std::string_view kTextForeign =
    "KorvanelBridge.cs đã tồn tại và không thuộc Korvanel. Hãy đổi tên file đó trước.";
inline constexpr std::string_view kTextMoveFailed = "Không cập nhật được bridge. Đóng Warudo rồi thử lại.";

// A refusal shown to the streamer as it is.
Error refused(std::string_view sentence);

// Where Warudo may be on this machine. The Linux form reads the Steam roots
// below HOME (and XDG_DATA_HOME, and Flatpak's Steam) and the command lines
// of running processes; tests give their own.
class WarudoLocator {
public:
    virtual ~WarudoLocator() = default;
    // Steam folders, in the order they are tried.
    virtual std::vector<std::filesystem::path> steam_roots() const = 0;
    // Paths of Warudo.exe files that running processes were started from
    // (at most 8).
    virtual std::vector<std::filesystem::path> running_warudo() const = 0;
};
std::unique_ptr<WarudoLocator> linux_locator();

// The part of a process command line (arguments split at NUL bytes) that
// names Warudo.exe, as a path of this machine: "Z:\..." is the root under
// Wine; a path on another drive letter cannot be placed and gives nothing.
std::optional<std::filesystem::path> warudo_from_command_line(std::string_view cmdline);

// The library folders that a Steam "libraryfolders.vdf" names (at most 32).
std::vector<std::filesystem::path> library_paths(std::string_view vdf_text);
std::vector<std::filesystem::path> steam_warudo_folders(const std::vector<std::filesystem::path>& steam_folders);
std::vector<std::filesystem::path> find_warudo_folders(const WarudoLocator& locator);

// Absolute, not "//", every folder on the way a real folder (no link), and
// on no network file system.
bool is_safe_local_dir(const std::filesystem::path& path);
// The plug-in file path of a Warudo folder, or the refusal.
Result<std::filesystem::path> validate_folder(const std::filesystem::path& folder);

// The plug-in text for this key and port; "warudo_setup_failed" for a key
// that is not 64 hexadecimal characters or a port below 1024.
Result<std::string> render_plugin(std::string_view key, std::uint16_t port);
// The existing plug-in file's text when it is ours; a missing file is
// "warudo_plugin_missing".
Result<std::string> check_ownership(const std::filesystem::path& plugin_file);
// Writes the text over our own file (or where none is); nothing when the
// bytes are already equal.
Status write_plugin_file(const std::filesystem::path& plugin_file, std::string_view text);

struct Receipt {
    std::string root;
    std::string hash;
    std::optional<std::string> previous;
    std::optional<std::string> failed_version;
};
// Nothing when none is stored; a stored receipt that does not open is an
// error, never a blank receipt.
Result<std::optional<Receipt>> read_install_record(ThrowingStickerState& state);
Status write_install_record(ThrowingStickerState& state, const Receipt& receipt);
Status install_receipt(ThrowingStickerState& state, const std::filesystem::path& folder, std::string_view text);

// The one lock that keeps an install and the updater's jobs apart.
std::mutex& install_lock();

struct WarudoSetup {
    std::optional<std::string> folder;
};
Status setup(ThrowingStickerState& state, const WarudoSetup& request, const WarudoLocator& locator);
// The setup with this machine's locator.
Status setup_job(ThrowingStickerState& state, const WarudoSetup& request);

}  // namespace korvanel::throwing_sticker::warudo::install
