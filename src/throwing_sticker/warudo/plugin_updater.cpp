#include "throwing_sticker/warudo/plugin_updater.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/crypto.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/warudo/plugin_install.h"
#include "throwing_sticker/warudo/plugin_template.h"

namespace korvanel::throwing_sticker::warudo::updater {

namespace fs = std::filesystem;

namespace {


void updater_wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// Clears a text when it goes out of scope, on every path.
struct Wiped {
    std::string text;
    ~Wiped() { updater_wipe(text); }
};

std::optional<std::uint64_t> numeric(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(by, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// The plug-in file of this installation in `folder`, with its text and version.
struct UpdateCandidate {
    fs::path folder;
    fs::path file;
    Wiped text;
    Version version;
};

std::string key_line(std::string_view key) {
    return std::string(kPairingKeyLine) + " \"" + std::string(key) + "\";";
}

std::optional<UpdateCandidate> candidate_at(const fs::path& folder, std::string_view key) {
    auto file = install::validate_folder(folder);
    if (!file.ok()) return std::nullopt;
    auto text = install::check_ownership(*file);
    if (!text.ok()) return std::nullopt;
    UpdateCandidate c;
    c.folder = folder;
    c.file = *file;
    c.text.text = std::move(*text);
    if (c.text.text.find(key_line(key)) == std::string::npos) return std::nullopt;
    if (c.text.text.find(kClassLine) == std::string::npos) return std::nullopt;
    auto version = read_plugin_version(c.text.text);
    if (!version) return std::nullopt;
    c.version = std::move(*version);
    return c;
}

Version target() { return *parse_version(kTargetVersion); }

}  // namespace

void set_update_state(StateData& data, std::string_view name, std::string_view reason) {
    data.warudo_update = Json{{"state", std::string(name)}, {"reason", std::string(reason)},
                              {"targetVersion", std::string(kTargetVersion)}};
}

void set_update_state(ThrowingStickerState& state, std::string_view name, std::string_view reason) {
    set_update_state(*state.lock(), name, reason);
}

std::optional<Version> parse_version(std::string_view text) {
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        for (auto part : split(pre, '.')) {
            if (!identifier_chars(part)) return std::nullopt;
            const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits && !numeric(part)) return std::nullopt;
        }
    }
    const auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    Version v;
    auto a = numeric(parts[0]), b = numeric(parts[1]), c = numeric(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    v.pre_release = std::string(pre);
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre_release == b.pre_release) return 0;
    if (a.pre_release.empty()) return 1;
    if (b.pre_release.empty()) return -1;
    const auto pa = split(a.pre_release, '.'), pb = split(b.pre_release, '.');
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        const auto na = numeric(pa[i]), nb = numeric(pb[i]);
        if (na && nb) {
            if (*na != *nb) return *na < *nb ? -1 : 1;
        } else if (na || nb) {
            return na ? -1 : 1;  // numeric identifiers come first
        } else if (pa[i] != pb[i]) {
            return pa[i] < pb[i] ? -1 : 1;
        }
    }
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

std::optional<Version> read_plugin_version(std::string_view text) {
    const auto at = text.find(kVersionPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + kVersionPrefix.size();
    const auto end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return parse_version(text.substr(start, end - start));
}

std::string_view failure_reason(const Error& error) {
    for (std::string_view code : {"warudo_update_rolled_back", "warudo_update_location", "warudo_update_modified"}) {
        if (error.code() == code) return code;
    }
    return "warudo_update_failed";
}

Result<bool> check_and_update(ThrowingStickerState& state, const install::WarudoLocator& locator) {
    std::lock_guard guard(install::install_lock());
    KV_TRY(auto key_text, pairing_key(state, false));
    Wiped key{std::move(key_text)};
    KV_TRY(auto receipt, install::read_install_record(state));
    std::vector<fs::path> folders;
    if (receipt) folders.push_back(fs::path(receipt->root));
    else folders = install::find_warudo_folders(locator);
    std::vector<UpdateCandidate> found;
    for (const auto& folder : folders) {
        if (auto c = candidate_at(folder, key.text)) found.push_back(std::move(*c));
    }
    if (found.size() != 1) return Error::coded("warudo_update_location");
    UpdateCandidate& c = found.front();
    const int order = compare_versions(c.version, target());
    if (order > 0) {
        set_update_state(state, "newer", "");
        return false;
    }
    const std::uint16_t port = state.lock()->settings.warudo_port;
    KV_TRY(auto rendered_text, install::render_plugin(key.text, port));
    Wiped rendered{std::move(rendered_text)};
    const std::string file_hash = crypto::sha256_hex(c.text.text);
    if (rendered.text == c.text.text) {
        if (receipt && receipt->hash == file_hash) {
            set_update_state(state, "waiting", "");
            return receipt->previous.has_value();
        }
        KV_TRY_STATUS(install::install_receipt(state, c.folder, rendered.text));
        return false;
    }
    if (!receipt) {
        if (compare_versions(c.version, Version{1, 0, 0, ""}) < 0 || order >= 0) return Error::coded("warudo_update_modified");
    } else if (receipt->failed_version == kTargetVersion) {
        return Error::coded("warudo_update_rolled_back");
    } else if (receipt->hash != file_hash && receipt->previous != c.text.text) {
        return Error::coded("warudo_update_modified");
    }
    install::Receipt next;
    next.root = c.folder.native();
    next.hash = crypto::sha256_hex(rendered.text);
    next.previous = c.text.text;
    auto stored = install::write_install_record(state, next);
    updater_wipe(*next.previous);
    if (!stored.ok()) return stored.error();
    KV_TRY_STATUS(install::write_plugin_file(c.file, rendered.text));
    set_update_state(state, "updating", "");
    return true;
}

Result<bool> check_and_update(ThrowingStickerState& state) {
    const auto locator = install::linux_locator();
    return check_and_update(state, *locator);
}

Result<bool> verify_installed(ThrowingStickerState& state, std::string_view reported_version) {
    if (reported_version != kTargetVersion) return false;
    std::lock_guard guard(install::install_lock());
    KV_TRY(auto receipt, install::read_install_record(state));
    if (!receipt) return true;
    if (!receipt->previous) {
        set_update_state(state, "current", "");
        return true;
    }
    KV_TRY(auto file, install::validate_folder(fs::path(receipt->root)));
    KV_TRY(auto text_value, install::check_ownership(file));
    Wiped text{std::move(text_value)};
    if (crypto::sha256_hex(text.text) != receipt->hash) return Error::coded("warudo_update_modified");
    updater_wipe(*receipt->previous);
    receipt->previous.reset();
    receipt->failed_version.reset();
    KV_TRY_STATUS(install::write_install_record(state, *receipt));
    set_update_state(state, "current", "");
    return true;
}

Status roll_back(ThrowingStickerState& state) {
    std::lock_guard guard(install::install_lock());
    KV_TRY(auto receipt, install::read_install_record(state));
    if (!receipt || !receipt->previous) return ok_status();
    Wiped previous{std::move(*receipt->previous)};
    KV_TRY(auto file, install::validate_folder(fs::path(receipt->root)));
    KV_TRY(auto text_value, install::check_ownership(file));
    Wiped text{std::move(text_value)};
    if (crypto::sha256_hex(text.text) != receipt->hash) return Error::coded("warudo_update_modified");
    KV_TRY_STATUS(install::write_plugin_file(file, previous.text));
    receipt->hash = crypto::sha256_hex(previous.text);
    receipt->previous.reset();
    receipt->failed_version = std::string(kTargetVersion);
    KV_TRY_STATUS(install::write_install_record(state, *receipt));
    set_update_state(state, "failed", "warudo_update_rolled_back");
    return ok_status();
}

}  // namespace korvanel::throwing_sticker::warudo::updater
