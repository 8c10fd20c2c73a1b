#include "throwing_sticker/warudo/plugin_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "core/crypto.h"
#include "core/descriptor_io.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "runtime/connectors/sealed.h"
#include "store/store.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/warudo/plugin_template.h"
#include "throwing_sticker/warudo/plugin_updater.h"

namespace korvanel::throwing_sticker::warudo::install {

namespace fs = std::filesystem;

Error refused(std::string_view sentence) { return Error(std::string(kRefusedCode), std::string(sentence)); }

namespace {

constexpr std::size_t kLibraryListLimit = 1'048'576;
constexpr std::size_t kLibraryEntries = 32;
constexpr std::size_t kRunningLimit = 8;
constexpr std::size_t kFolderTextLimit = 1024;


Error io_error(std::string_view what, int err) {
    return Error("warudo_io_failed", std::string(what) + ": " + std::strerror(err)).with_os_code(err);
}

void install_wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// File systems that live on another machine; a plug-in file there could be
// swapped by someone else between our check and Warudo's compile.
bool network_file_system(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return true;
    constexpr unsigned long kNetwork[] = {
        NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, 0xFF534D42ul /* cifs */, 0xFE534D42ul /* smb2 */,
        AFS_SUPER_MAGIC, CODA_SUPER_MAGIC, NCP_SUPER_MAGIC, 0x01021997ul /* 9p */, 0x6B414653ul /* kafs */,
        0x013111A8ul /* ibrix */, 0x47504653ul /* gpfs */, 0x0BD00BD0ul /* lustre */, 0x00C36400ul /* ceph */,
    };
    const auto type = static_cast<unsigned long>(info.f_type);
    return std::find(std::begin(kNetwork), std::end(kNetwork), type) != std::end(kNetwork);
}

// Opens every folder from the root down, each relative to its parent and
// without following a link; the last one's descriptor.
std::optional<platform::UniqueFd> open_folder_chain(const fs::path& path) {
    const std::string text = path.native();
    if (!path.is_absolute() || text.starts_with("//")) return std::nullopt;
    platform::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return std::nullopt;
    for (const auto& part : path.lexically_normal().relative_path()) {
        const std::string name = part.native();
        if (name.empty()) continue;
        if (name == "." || name == "..") return std::nullopt;
        platform::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::nullopt;
        current = std::move(next);
    }
    if (network_file_system(current.get())) return std::nullopt;
    return current;
}

bool regular_file_at(const fs::path& folder, std::initializer_list<const char*> parts) {
    auto dir = open_folder_chain(folder);
    if (!dir) return false;
    platform::UniqueFd at = std::move(*dir);
    const std::size_t n = parts.size();
    std::size_t i = 0;
    for (const char* part : parts) {
        if (++i < n) {
            platform::UniqueFd next(::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) return false;
            at = std::move(next);
            continue;
        }
        struct stat st {};
        return ::fstatat(at.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    return false;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

std::string trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::string folder_key(const fs::path& p) {
    std::string key = p.generic_string();
    std::replace(key.begin(), key.end(), '\\', '/');
    return text::ascii_lower(key);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) >= limit) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    out.resize(descriptor_io::read_full(fd.get(), out.data(), out.size()).bytes);
    return out;
}

bool install_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        }
        i += n;
    }
    return true;
}

class LinuxLocator final : public WarudoLocator {
public:
    std::vector<fs::path> steam_roots() const override {
        std::vector<fs::path> out;
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home == '/') {
            const fs::path h(home);
            out.push_back(h / ".steam/steam");
            out.push_back(h / ".local/share/Steam");
        }
        if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') out.push_back(fs::path(xdg) / "Steam");
        if (home != nullptr && *home == '/') out.push_back(fs::path(home) / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
        return out;
    }

    std::vector<fs::path> running_warudo() const override {
        std::vector<fs::path> out;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return out;
        while (dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
            auto cmdline = read_small_file(fs::path("/proc") / name / "cmdline", 65'536);
            // /proc files report a size of 0: read them as a stream instead.
            if (!cmdline || cmdline->empty()) {
                platform::UniqueFd fd(::open((fs::path("/proc") / name / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd.valid()) continue;
                std::string text(65'536, '\0');
                const long n = descriptor_io::read_some(fd.get(), text.data(), text.size());
                if (n <= 0) continue;
                text.resize(static_cast<std::size_t>(n));
                cmdline = std::move(text);
            }
            if (auto path = warudo_from_command_line(*cmdline)) {
                out.push_back(std::move(*path));
                if (out.size() >= kRunningLimit) break;
            }
        }
        ::closedir(proc);
        return out;
    }
};

}  // namespace

std::unique_ptr<WarudoLocator> linux_locator() { return std::make_unique<LinuxLocator>(); }

std::optional<fs::path> warudo_from_command_line(std::string_view cmdline) {
    std::size_t start = 0;
    while (start <= cmdline.size()) {
        auto end = cmdline.find('\0', start);
        if (end == std::string_view::npos) end = cmdline.size();
        std::string arg(cmdline.substr(start, end - start));
        start = end + 1;
        const std::string lower = text::ascii_lower(arg);
        if (!lower.ends_with("warudo.exe")) continue;
        if (lower.size() > 10 && lower[lower.size() - 11] != '\\' && lower[lower.size() - 11] != '/') continue;
        if (lower.size() >= 3 && lower[0] == 'z' && lower[1] == ':' && (lower[2] == '\\' || lower[2] == '/')) {
            std::string mapped = arg.substr(2);
            std::replace(mapped.begin(), mapped.end(), '\\', '/');
            return fs::path(mapped);
        }
        if (!arg.empty() && arg[0] == '/') return fs::path(arg);
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<fs::path> library_paths(std::string_view vdf_text) {
    static const RE2 kPath(R"re((?m)^\s*"path"\s*"([^"]+)"\s*$)re");
    std::vector<fs::path> out;
    re2::StringPiece input(vdf_text.data(), vdf_text.size());
    std::string found;
    while (out.size() < kLibraryEntries && RE2::FindAndConsume(&input, kPath, &found)) {
        std::string unescaped;
        for (std::size_t i = 0; i < found.size(); ++i) {
            unescaped.push_back(found[i]);
            if (found[i] == '\\' && i + 1 < found.size() && found[i + 1] == '\\') ++i;
        }
        out.emplace_back(unescaped);
    }
    return out;
}

std::vector<fs::path> steam_warudo_folders(const std::vector<fs::path>& steam_folders) {
    std::vector<fs::path> out;
    for (const auto& folder : steam_folders) {
        const fs::path candidate = folder / "steamapps/common/Warudo";
        if (validate_folder(candidate).ok()) out.push_back(candidate);
    }
    return out;
}

std::vector<fs::path> find_warudo_folders(const WarudoLocator& locator) {
    std::vector<fs::path> steam = locator.steam_roots();
    const std::size_t roots = steam.size();
    for (std::size_t i = 0; i < roots; ++i) {
        auto text = read_small_file(steam[i] / "steamapps/libraryfolders.vdf", kLibraryListLimit);
        if (!text || !install_valid_utf8(*text)) continue;
        for (auto& library : library_paths(*text)) steam.push_back(std::move(library));
    }
    std::vector<fs::path> candidates = steam_warudo_folders(steam);
    std::size_t running = 0;
    for (const auto& exe : locator.running_warudo()) {
        if (++running > kRunningLimit) break;
        const fs::path folder = exe.parent_path();
        if (validate_folder(folder).ok()) candidates.push_back(folder);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const fs::path& a, const fs::path& b) { return folder_key(a) < folder_key(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const fs::path& a, const fs::path& b) { return folder_key(a) == folder_key(b); }),
                     candidates.end());
    return candidates;
}

bool is_safe_local_dir(const fs::path& path) { return open_folder_chain(path).has_value(); }

Result<fs::path> validate_folder(const fs::path& folder) {
    if (!is_safe_local_dir(folder)) return refused(kTextUnsafe);
    if (!regular_file_at(folder, {"Warudo.exe"}) || !regular_file_at(folder, {"Warudo_Data", "Managed", "Warudo.Core.dll"})) {
        return refused(kTextNotWarudo);
    }
    const fs::path playground = folder / "Warudo_Data/StreamingAssets/Playground";
    if (!is_safe_local_dir(playground)) return refused(kTextNoPlayground);
    return playground / std::string(kPluginFileName);
}

Result<std::string> render_plugin(std::string_view key, std::uint16_t port) {
    const bool hex = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    const std::string& text = plugin_template();
    if (!hex || port < 1024 || text.empty() || explosion_wav().size() != kExplosionWavBytes) return Error::coded("warudo_setup_failed");
    auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
    };
    std::string out = text;
    replace_all(out, kSoundPlaceholder, base64_encode(explosion_wav()));
    replace_all(out, kKeyPlaceholder, key);
    replace_all(out, kPortLine, "const int Port = " + std::to_string(port) + ";");
    return out;
}

namespace {

// The plug-in file's folder (opened safely) and its name inside it.
Result<platform::UniqueFd> open_plugin_folder(const fs::path& plugin_file) {
    auto dir = open_folder_chain(plugin_file.parent_path());
    if (!dir) return refused(kTextUnsafe);
    return std::move(*dir);
}

// The file's text when it is ours; none when there is no file.
Result<std::optional<std::string>> owned_text_at(int dir, const std::string& name) {
    platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return refused(kTextLink);
        if (errno == EISDIR) return refused(kTextNotOurs);
        return io_error("cannot open the plug-in file", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read the plug-in file", errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) >= kOwnedFileLimit) return refused(kTextNotOurs);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const auto read = descriptor_io::read_full(fd.get(), text.data(), text.size());
    if (read.failed()) {
        install_wipe(text);
        return io_error("cannot read the plug-in file", read.error);
    }
    text.resize(read.bytes);
    if (text.size() < kOwnershipHeader.size() || !text.starts_with(kOwnershipHeader)) {
        install_wipe(text);
        return refused(kTextForeign);
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::string> check_ownership(const fs::path& plugin_file) {
    KV_TRY(platform::UniqueFd dir, open_plugin_folder(plugin_file));
    KV_TRY(auto text, owned_text_at(dir.get(), plugin_file.filename().native()));
    if (!text) return Error::coded("warudo_plugin_missing");
    return std::move(*text);
}

Status write_plugin_file(const fs::path& plugin_file, std::string_view text) {
    KV_TRY(platform::UniqueFd dir, open_plugin_folder(plugin_file));
    const std::string name = plugin_file.filename().native();
    KV_TRY(auto existing, owned_text_at(dir.get(), name));
    if (existing) {
        const bool same = *existing == text;
        install_wipe(*existing);
        if (same) return ok_status();
    }
    auto out = platform::AtomicFileWriter::open_at(dir.get(), name, plugin_file.parent_path(), 0600);
    if (!out.ok()) return io_error("cannot create the plug-in file", out.error().find_os_code().value_or(EIO));
    if (auto written = out->write(text); !written.ok()) {
        return io_error("cannot write the plug-in file", written.error().find_os_code().value_or(EIO));
    }
    if (!out->commit().ok()) return refused(kTextMoveFailed);
    return ok_status();
}

// ---- Receipt ------------------------------------------------------------------------

Result<std::optional<Receipt>> read_install_record(ThrowingStickerState& state) {
    KV_TRY(auto stored, store::get_setting_text(state.store(), kReceiptSettingsKey));
    if (!stored) return std::optional<Receipt>();
    auto parsed = parse_json(*stored, 4);
    if (!parsed.ok() || !parsed->is_string()) return Error("warudo_receipt_unreadable", "the install receipt is damaged");
    if (parsed->get_ref<const std::string&>().empty()) return std::optional<Receipt>();
    auto opened = runtime::connectors::open_settings_value(state.sealing_key(), parsed->get_ref<const std::string&>());
    if (!opened.ok()) return Error("warudo_receipt_unreadable", "the install receipt does not open").with_cause(opened.error());
    const Json& v = *opened;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!v.is_object() || !text("root") || !text("hash")) {
        return Error("warudo_receipt_unreadable", "the install receipt is damaged");
    }
    Receipt r;
    r.root = *text("root");
    r.hash = *text("hash");
    r.previous = text("previous");
    r.failed_version = text("failed_version");
    if (r.previous && r.previous->empty()) r.previous.reset();
    if (r.failed_version && r.failed_version->empty()) r.failed_version.reset();
    return std::optional<Receipt>(std::move(r));
}

Status write_install_record(ThrowingStickerState& state, const Receipt& receipt) {
    Json value{{"root", receipt.root},
               {"hash", receipt.hash},
               {"previous", receipt.previous.value_or("")},
               {"failed_version", receipt.failed_version.value_or("")}};
    auto sealed = runtime::connectors::seal_settings_value(state.sealing_key(), value);
    if (value["previous"].is_string()) install_wipe(value["previous"].get_ref<std::string&>());
    if (!sealed.ok()) return sealed.error();
    return store::put_setting_text(state.store(), kReceiptSettingsKey, write_sorted(Json(*sealed)));
}

Status install_receipt(ThrowingStickerState& state, const fs::path& folder, std::string_view text) {
    Receipt r;
    r.root = folder.native();
    r.hash = crypto::sha256_hex(text);
    KV_TRY_STATUS(write_install_record(state, r));
    updater::set_update_state(state, "waiting", "");
    return ok_status();
}

std::mutex& install_lock() {
    static std::mutex lock;
    return lock;
}

// ---- Setup ------------------------------------------------------------------------------

Status setup(ThrowingStickerState& state, const WarudoSetup& request, const WarudoLocator& locator) {
    std::lock_guard guard(install_lock());
    const std::uint16_t port = state.lock()->settings.warudo_port;
    fs::path folder;
    const std::string given = request.folder.value_or("");
    // A control character anywhere, a trailing line break included, makes the
    // text something other than the folder the streamer sees.
    if (has_control(given)) return refused(kTextInvalidPath);
    const std::string trimmed = trim_blanks(given);
    if (!trimmed.empty()) {
        if (trimmed.size() >= kFolderTextLimit) return refused(kTextInvalidPath);
        folder = fs::path(trimmed);
    } else {
        const auto found = find_warudo_folders(locator);
        if (found.empty()) return refused(kTextNotFound);
        folder = found.front();
    }
    KV_TRY(auto plugin_file, validate_folder(folder));
    KV_TRY(auto key, pairing_key(state, true));
    auto rendered = render_plugin(key, port);
    install_wipe(key);
    if (!rendered.ok()) return rendered.error();
    auto written = write_plugin_file(plugin_file, *rendered);
    if (!written.ok()) {
        install_wipe(*rendered);
        return written.error();
    }
    auto receipt = install_receipt(state, folder, *rendered);
    install_wipe(*rendered);
    if (!receipt.ok()) return receipt.error();
    return retry_vts_authorization(state);
}

Status setup_job(ThrowingStickerState& state, const WarudoSetup& request) {
    const auto locator = linux_locator();
    return setup(state, request, *locator);
}

}  // namespace korvanel::throwing_sticker::warudo::install
