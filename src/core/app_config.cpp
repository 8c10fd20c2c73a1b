/*
 * Builds the program's start-up settings from the process environment, a .env file in the writable
 * root and built-in defaults, and makes the folders they name. The edition and root are settled
 * first, because they decide which .env is read. The entries of that file are then put into the
 * process environment, so the later lookups through read_env_text see both sources alike. That
 * makes the order of steps matter: a setting looked up before the file is loaded cannot come from
 * it. Failures travel back as Error values with their cause attached, and a refused setting ends
 * the load.
 */
#include "core/app_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/storage_space.h"
#include "core/text.h"

namespace korvanel::main {
namespace fs = std::filesystem;
namespace {

// Defaults that are build settings rather than streamer settings.
constexpr std::string_view kDefaultOauthClientId = "korvanel-desktop";

Error system_error(const std::error_code& ec) { return Error("io_error", ec.message()).with_os_code(ec.value()); }
Error errno_error(int err) { return Error("io_error", std::strerror(err)).with_os_code(err); }

// A folder that cannot be written to, or a full disk, stops the start with a
// sentence that names the folder; the folder named is the deepest one that
// exists, the one whose rights or disk refused.
Error cannot_create(const fs::path& path, Error cause) {
    const bool full = storage_space::is_out_of_space(cause);
    if (!full && !storage_space::is_write_refused(cause)) {
        return Error("config_error", "cannot create " + path.string()).with_cause(std::move(cause));
    }
    // The climb starts at the parent, since path itself is what could not be made. If only /srv
    // exists, /srv/a/b/.env leads from /srv/a/b over /srv/a to /srv, the folder the message names.
    fs::path folder = path.parent_path();
    std::error_code ec;
    // The test against its own parent stops the loop at the root folder, whose parent is itself. A
    // relative path ends it when no parent is left. An error from exists counts as missing, so the
    // climb goes on.
    while (folder.has_parent_path() && folder != folder.parent_path() && !fs::exists(folder, ec)) {
        folder = folder.parent_path();
    }
    if (full) return storage_space::out_of_space_error(folder, std::move(cause));
    return storage_space::folder_read_only_error(folder, std::move(cause));
}

// The error_code overload keeps this from throwing: a path that cannot be examined reads as no
// regular file. directory_exists works the same way.
bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool directory_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Reads in binary mode, so line ends reach the caller unchanged. An empty file gives an empty
// string: copying no characters marks only ss as failed, and the state of ss is not looked at.
Result<std::string> read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return errno_error(errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return errno_error(EIO);
    return ss.str();
}

// On Linux this link names the running binary, whatever folder the program was started from and
// however it was called.
Result<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return system_error(ec);
    return p;
}

// The top build file together with the web front end's folder marks a
// development checkout of Korvanel.
bool is_development_checkout(const fs::path& dir) {
    return regular_file_exists(dir / "CMakeLists.txt") && directory_exists(dir / "apps" / "web");
}

// KORVANEL_ROOT wins, then a current folder that is a development checkout, then the folder of the
// executable. This runs before the .env is loaded, because the root decides where that file lies,
// so a KORVANEL_ROOT written in the .env has no effect on the choice.
Result<fs::path> resolve_portable_root() {
    if (auto root = read_env_text("KORVANEL_ROOT")) return fs::path(*root);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error("config_error", "cannot resolve current directory").with_cause(system_error(ec));
    if (is_development_checkout(cwd)) return cwd;
    auto exe = executable_path();
    if (!exe) return Error("config_error", "cannot resolve executable path").with_cause(exe.error());
    if (!exe->has_parent_path()) return Error("config_error", "cannot resolve executable directory");
    return exe->parent_path();
}

// The first-run .env is created whole or not at all (a start cut off while
// writing it leaves none, and the next start writes it again; of two copies
// started at once, one writes it), and owner-only because it may hold
// secrets.
Status create_first_env(const fs::path& root, std::string_view embedded_example, CreateNewFile create_new_file) {
    fs::path env_path = root / ".env";
    // An existing .env is left as it is, and a null create_new_file turns this step off without an
    // error.
    if (regular_file_exists(env_path) || create_new_file == nullptr) return {};
    fs::path example = root / ".env.example";
    std::string text;
    // An example file in the root takes precedence over the embedded text. With neither there is
    // nothing to write, which is no failure, as load_env_file takes a missing .env as no entries.
    if (regular_file_exists(example)) {
        auto read = read_whole_file(example);
        if (!read) return Error("config_error", "cannot read " + example.string()).with_cause(read.error());
        text = std::move(*read);
    } else if (!embedded_example.empty()) {
        text = std::string(embedded_example);
    } else {
        return {};
    }
    auto created = create_new_file(env_path, text);
    if (!created) return cannot_create(env_path, created.error());
    return {};
}

// The whole file is parsed before the first variable is set, so a syntax error leaves the
// environment untouched. The variables are set for the whole process, so this must run before
// other threads read the environment.
Status load_env_file(const fs::path& env_path) {
    if (!regular_file_exists(env_path)) return {};
    auto text = read_whole_file(env_path);
    if (!text) return Error("config_error", "cannot read " + env_path.string()).with_cause(text.error());
    auto entries = parse_dotenv(*text);
    if (!entries) return Error("config_error", "cannot read " + env_path.string()).with_cause(entries.error());
    for (const DotenvEntry& e : *entries) {
        const char* present = std::getenv(e.key.c_str());
        // A variable that is already set wins over the file, even when its value is empty. One
        // that is not valid UTF-8 counts as absent, as it does in read_env_text, and is replaced.
        // The same test settles duplicates: with A=1 and a later A=2, the second finds A present
        // and 1 stays.
        if (present != nullptr && text::is_valid_utf8(present)) continue;
        ::setenv(e.key.c_str(), e.value.c_str(), 1);
    }
    return {};
}

// The data folder holds the control token and secrets: a folder made here is
// owner-only. Folders that already exist keep their permissions.
Status create_folder(const fs::path& dir, bool owner_only) {
    std::error_code ec;
    // Has to be noted before create_directories, after which a new folder and an old one look
    // alike.
    bool existed = fs::is_directory(dir, ec);
    fs::create_directories(dir, ec);
    // cannot_create starts its search at the parent of the path it gets. The added "." makes dir
    // itself that parent, so dir is named if it exists.
    if (ec) return cannot_create(dir / ".", system_error(ec));
    if (owner_only && !existed) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return Error("config_error", "cannot create " + dir.string()).with_cause(system_error(ec));
    }
    return {};
}

// Gives 3000 when nothing is set, else a port from 1 to 65535. The whole text must be digits after
// at most one plus sign.
Result<std::uint16_t> parse_port(const std::optional<std::string>& text) {
    if (!text) return std::uint16_t{3000};
    std::string_view s = *text;
    // from_chars does not accept a plus sign, so one is taken off here. "+8080" gives 8080, while
    // "++8080" still starts with a plus and is refused below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    Error message("config_invalid", "PORT must be between 1 and 65535");
    // Malformed text is sorted out before the range is judged, so "70000x" is reported as a bad
    // digit and "70000" as too large.
    if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size() || s.front() == '-' ||
        s.front() == '+')
        return message.with_cause(Error("parse_error", "invalid digit found in string"));
    // A number too big for unsigned arrives as result_out_of_range with value still 0, so this
    // test must stand before the one for zero, or 99999999999 would be reported as zero.
    if (ec == std::errc::result_out_of_range || value > 65535)
        return message.with_cause(Error("parse_error", "number too large to fit in target type"));
    if (value == 0) return message.with_cause(Error("parse_error", "number would be zero for non-zero type"));
    return static_cast<std::uint16_t>(value);
}

Result<std::int64_t> parse_fx_cache_hours(const std::optional<std::string>& text) {
    if (!text) return std::int64_t{6};
    std::string_view s = *text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The sign was removed above, so the magnitude is held against the matching end of the int64
    // range: 2^63 with a minus, 2^63 - 1 without. "-5" therefore passes here and is refused below
    // as not positive, while "9223372036854775808" fails here as too large.
    bool fits = ec == std::errc{} && end == s.data() + s.size() && !s.empty() && s.front() != '+' &&
                s.front() != '-' &&
                magnitude <= (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1);
    if (!fits) {
        return Error("config_invalid", "FX_CACHE_HOURS must be a positive integer")
            .with_cause(Error("parse_error", ec == std::errc::result_out_of_range || (ec == std::errc{} && end == s.data() + s.size())
                                                 ? "number too large to fit in target type"
                                                 : "invalid digit found in string"));
    }
    if (negative || magnitude < 1) return Error("config_invalid", "FX_CACHE_HOURS must be positive");
    // The magnitude is between 1 and 2^63 - 1 at this point, so the cast keeps the value.
    return static_cast<std::int64_t>(magnitude);
}

// Reads the top-level members of FX_RATES_JSON as they stand in the text, so
// that a rate written as 26000.123456789012345 keeps every digit.
class FxRatesSax : public nlohmann::json_sax<nlohmann::json> {
public:
    // Stays false for a top-level array or a bare value, which parse_fx_rates then refuses even
    // though the JSON is well formed.
    bool top_is_object = false;
    // Original key -> value text (nothing for members of other types); a key
    // given twice keeps its last value.
    std::map<std::string, std::optional<std::string>> members;
    // Filled only when parsing fails; parse_fx_rates passes it on as the cause.
    std::string error_text;

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
    // The raw token is kept instead of the converted double, which would round long fractions.
    // Strings are also taken as they stand, so 26000 and "26000" yield the same text.
    bool number_float(number_float_t, const string_t& raw) override { return scalar(raw); }
    bool string(string_t& v) override { return scalar(v); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Only keys of the outermost object are remembered. Taking a nested key would put later
        // values under the wrong name.
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_text = ex.what();
        return false;
    }

private:
    // Depth 1 means directly inside the outermost container, so values nested deeper are dropped.
    // In {"USD":"26000","X":{"EUR":1}} the 1 arrives at depth 2 and leaves no entry.
    bool scalar(std::optional<std::string> value) {
        if (depth_ == 1) members[key_] = std::move(value);
        return true;
    }
    // Must look at the depth before raising it: 0 means this is the outermost container, 1 that it
    // is the value of a top-level key. Such a key is stored with no text, which also wipes the
    // value of an earlier duplicate.
    bool open(bool object) {
        if (depth_ == 0) top_is_object = object;
        else if (depth_ == 1) members[key_] = std::nullopt;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    // Number of containers open at the moment; open and close keep it in balance.
    int depth_ = 0;
    std::string key_;
};

// The first character must be a letter or an underscore; digits and dots may follow. "A.1" is
// valid, "1A" and an empty key are not.
bool valid_env_key(std::string_view k) {
    if (k.empty()) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
        char c = k[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(letter || (i > 0 && (digit || c == '.')))) return false;
    }
    return true;
}

// Carriage returns are cut only at the end, where files with CRLF line ends leave them. The result
// is a view into the same buffer, and parse_dotenv relies on that when it turns a view's address
// back into an offset.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> read_env_text(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
    std::string trimmed = text::trim_unicode(raw);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A relative value is placed under base, not under the current folder: with base /srv/k, "fonts2"
// becomes /srv/k/fonts2, while "/fonts2" stays as it is.
fs::path env_path_or_default(const fs::path& base, const std::optional<std::string>& value,
                             std::string_view default_relative) {
    if (!value) return base / fs::path(std::string(default_relative));
    fs::path p(*value);
    if (p.is_absolute()) return p;
    return base / p;
}

// Returns the entries in file order with duplicates kept; load_env_file decides which one counts.
// One malformed line fails the whole text, so no partial list is handed out.
Result<std::vector<DotenvEntry>> parse_dotenv(std::string_view text) {
    std::vector<DotenvEntry> out;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    auto fail = [&](std::string what) {
        return Error("dotenv_parse", what + " on line " + std::to_string(line_no));
    };
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Moved on before the line is examined, so the continue statements below cannot loop on
        // the same line. The quoted branch sets it again.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        // Some editors begin a file with a UTF-8 byte order mark. Left in place, it would become
        // part of the first key and make it invalid.
        if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = trim_blanks(line.substr(7));
        // The first equals sign splits the line, so a value may contain more of them: URL=a?b=c
        // gives the value a?b=c.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail("expected KEY=VALUE");
        std::string key(trim_blanks(line.substr(0, eq)));
        if (!valid_env_key(key)) return fail("invalid key");
        std::string_view rest = trim_blanks(line.substr(eq + 1));
        std::string value;
        if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
            char quote = rest.front();
            // A quoted value may run over several lines.
            std::string_view scan = text.substr(static_cast<std::size_t>(rest.data() - text.data()) + 1);
            // Counts from just after the opening quote, in a view that reaches to the end of the
            // text and not only of this line.
            std::size_t i = 0;
            bool closed = false;
            for (; i < scan.size(); ++i) {
                char c = scan[i];
                if (c == '\n') ++line_no;
                // Escapes are read only inside double quotes; between single quotes a backslash is
                // an ordinary character. Taking both characters here keeps an escaped quote from
                // ending the value.
                if (quote == '"' && c == '\\' && i + 1 < scan.size()) {
                    char n = scan[++i];
                    switch (n) {
                        case 'n': value += '\n'; break;
                        case 't': value += '\t'; break;
                        case 'r': value += '\r'; break;
                        case '"': value += '"'; break;
                        case '\\': value += '\\'; break;
                        case '$': value += '$'; break;
                        // An unknown escape keeps its backslash, so \d stays as those two
                        // characters.
                        default: value += '\\'; value += n;
                    }
                    continue;
                }
                if (c == quote) { closed = true; break; }
                value += c;
            }
            if (!closed) return fail("unterminated quoted value");
            // Turns the position of the closing quote back into an offset in the whole text, one
            // past the quote.
            std::size_t after = static_cast<std::size_t>(scan.data() - text.data()) + i + 1;
            std::size_t eol = text.find('\n', after);
            std::string_view tail = trim_blanks(text.substr(after, eol == std::string_view::npos ? std::string_view::npos : eol - after));
            if (!tail.empty() && tail.front() != '#') return fail("unexpected text after quoted value");
            // Parsing goes on after the line that holds the closing quote. Without this the later
            // lines of a multi-line value would be read again as entries.
            pos = eol == std::string_view::npos ? text.size() : eol + 1;
        } else {
            // A hash starts a comment only after a blank, so KEY=red#1 # note gives red#1. When
            // neither form is found, hash is npos and substr takes the whole rest.
            std::size_t hash = rest.find(" #");
            if (hash == std::string_view::npos) hash = rest.find("\t#");
            value = std::string(trim_blanks(rest.substr(0, hash)));
        }
        out.push_back({std::move(key), std::move(value)});
    }
    return out;
}

Result<std::map<std::string, std::string>> parse_fx_rates(std::string_view json_text) {
    FxRatesSax sax;
    // The last argument asks for strict parsing, so text after the closing brace is an error.
    bool ok = nlohmann::json::sax_parse(json_text, &sax, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        return Error("config_invalid", R"(FX_RATES_JSON must be a JSON object such as {"USD":"26000"})")
            .with_cause(Error("json_parse", sax.error_text));
    }
    if (!sax.top_is_object) return Error("config_invalid", "FX_RATES_JSON must be a JSON object");
    std::map<std::string, std::string> rates;
    for (auto& [key, value] : sax.members) {
        // Members without text (null, booleans, nested values) are left out. Keys that differ only
        // in case fall together and the later one in map order wins: "USD" sorts before "usd", so
        // the rate under "usd" is the one kept.
        if (value) rates[text::to_upper_full(key)] = *value;
    }
    return rates;
}

Result<std::optional<PackageLocation>> resolve_package_location() {
    // A Flatpak run is the packaged edition: its application id plays the part
    // of the package family name.
    auto family = read_env_text("FLATPAK_ID");
    // No id means the portable edition. That is a success holding an empty optional, not an error.
    if (!family) return std::optional<PackageLocation>{};
    // The id becomes a folder name below the data home, so a slash, which would split it into
    // several folders, is refused.
    for (char c : *family) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return Error("config_error", "Invalid Windows package family");
    }
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return Error("config_error", "Cannot resolve package path");
    fs::path data_home;
    // A relative XDG_DATA_HOME is passed over and HOME is tried instead. With HOME=/home/u and the
    // id org.example.App, the local state is /home/u/.local/share/org.example.App.
    if (auto xdg = read_env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        data_home = *xdg;
    } else if (auto home = read_env_text("HOME"); home && fs::path(*home).is_absolute()) {
        data_home = fs::path(*home) / ".local" / "share";
    } else {
        return Error("config_error", "Cannot resolve local app data")
            .with_cause(Error("io_error", "neither XDG_DATA_HOME nor HOME names an absolute folder"));
    }
    PackageLocation loc{*family, exe->parent_path(), data_home / *family};
    if (!loc.package_path.is_absolute() || !loc.local_state.is_absolute())
        return Error("config_error", "Package paths must be absolute");
    return std::optional<PackageLocation>(std::move(loc));
}

// Steps with effects on disk come before some of the checks, so a start refused for a short
// ADMIN_TOKEN has already made its folders. A later start finds them and carries on.
Result<AppConfig> load_app_config(std::string_view embedded_env_example, CreateNewFile create_new_file) {
    AppConfig c;

    // 1-2. Edition and root.
    KV_TRY(std::optional<PackageLocation> package, resolve_package_location());
    c.packaged = package.has_value();
    if (package) {
        c.package_family = package->family;
        c.root = package->package_path;
        c.writable_root = package->local_state;
    } else {
        KV_TRY(c.root, resolve_portable_root());
        c.writable_root = c.root;
    }

    // 3-4. The .env file. Only the portable edition writes one; both load it.
    if (!c.packaged) {
        // Comes before the load, so the first start already runs with the values of the file it
        // has just written.
        KV_TRY_STATUS(create_first_env(c.root, embedded_env_example, create_new_file));
    }
    KV_TRY_STATUS(load_env_file(c.writable_root / ".env"));

    // The packaged edition keeps every writable path under its own folder.
    auto movable = [&](std::string_view name) -> std::optional<std::string> {
        // Answering nothing makes env_path_or_default fall back to its default, so in the packaged
        // edition these variables are ignored without a message.
        if (c.packaged) return std::nullopt;
        return read_env_text(name);
    };

    // 5. Folders.
    const fs::path& base = c.writable_root;
    c.data_root = env_path_or_default(base, movable("KORVANEL_DATA_ROOT"), "data");
    c.log_root = env_path_or_default(base, movable("KORVANEL_LOG_ROOT"), "logs");
    c.font_root = env_path_or_default(base, movable("KORVANEL_FONT_ROOT"), "fonts");
    c.alert_media_root = env_path_or_default(base, movable("KORVANEL_ALERT_MEDIA_ROOT"), "media/alerts");
    c.sticker_media_dir = base / "media" / "stickers";
    c.sound_media_dir = base / "media" / "sounds";
    // The speech cache and engine hang on data_root and move with it, unlike the media and voices
    // folders, which stay under the writable root.
    c.tts_cache_dir = c.data_root / "tts-cache";
    c.tts_engine_dir = c.data_root / "tts-engine" / "vieneu-v3-turbo";
    c.voices_dir = base / "voices";
    const std::array<const fs::path*, 9> folders{&c.data_root,         &c.log_root,        &c.font_root,
                                                 &c.alert_media_root,  &c.sticker_media_dir, &c.sound_media_dir,
                                                 &c.tts_cache_dir,     &c.tts_engine_dir,  &c.voices_dir};
    // data_root must stay first in the list. If tts-cache were made before it, create_directories
    // would make data_root on the way with ordinary rights, and create_folder would then find it
    // existing and not narrow it. Comparing addresses marks exactly that entry as owner-only.
    for (const fs::path* dir : folders) KV_TRY_STATUS(create_folder(*dir, dir == &c.data_root));

    // 6. Database path: relative to the writable root, not the data root, so
    // moving the data root leaves the default database where it was.
    c.sqlite_path = env_path_or_default(base, movable("SQLITE_PATH"), "data/korvanel.sqlite");
    // Runs after the folders for the same reason: the default database lies in data, which must be
    // made by create_folder first.
    if (c.sqlite_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(c.sqlite_path.parent_path(), ec);
        if (ec) return system_error(ec);
    }

    // 7. Numbers and the token.
    KV_TRY(c.port, parse_port(read_env_text("PORT")));
    KV_TRY(c.fx_cache_hours, parse_fx_cache_hours(read_env_text("FX_CACHE_HOURS")));
    c.admin_token = read_env_text("ADMIN_TOKEN");
    // The length is counted in bytes after trimming. An unset or blank token passes and leaves the
    // field empty.
    if (c.admin_token && c.admin_token->size() < 16)
        return Error("config_invalid", "ADMIN_TOKEN must contain at least 16 characters");

    // 8. Fixed files.
    c.youtube_token_path = c.data_root / "youtube-oauth-token.dpapi";
    // The default sits under the writable root like the database, so moving the data root does not
    // separate the program from its existing key.
    c.token_encryption_key_file = env_path_or_default(base, movable("TOKEN_ENCRYPTION_KEY_FILE"), "data/settings.key");
    c.instance_path = c.data_root / "instance.json";
    c.lock_path = c.data_root / "korvanel.lock";

    // 9. Texts.
    auto text_or = [](std::string_view name, std::string_view fallback) {
        return read_env_text(name).value_or(std::string(fallback));
    };
    c.host = text_or("HOST", "127.0.0.1");
    c.session_name = text_or("SESSION_NAME", "Main Korvanel");
    if (auto fx = read_env_text("FX_RATES_JSON")) {
        KV_TRY(c.fx_rates, parse_fx_rates(*fx));
    }

    // 10. Service settings.
    c.youtube_provider = text_or("YOUTUBE_PROVIDER", "youtube_web");
    c.youtube_stream_url = text_or("YOUTUBE_STREAM_URL", "");
    c.youtube_oauth_client_id = text_or("YOUTUBE_OAUTH_CLIENT_ID", kDefaultOauthClientId);
    c.youtube_oauth_broker_url = text_or("YOUTUBE_OAUTH_BROKER_URL", "");
    c.streamelements_widget_url = text_or("STREAMELEMENTS_WIDGET_URL", "");
    c.streamlabs_alert_box_url = text_or("STREAMLABS_ALERT_BOX_URL", "");
    c.onecomme_local_url = text_or("ONECOMME_LOCAL_URL", "http://localhost:11180");
    c.onecomme_log_directory = text_or("ONECOMME_LOG_DIRECTORY", "");
    c.gank_overlay_url = text_or("GANK_OVERLAY_URL", "");
    // The first of these names with a non-blank value wins; the others are then not looked at.
    for (std::string_view name : {"ZYPAGE_ALL_URL", "ZYPAGE_DONATION_URL", "ZYPAGE_OVERLAY_URL"}) {
        if (auto url = read_env_text(name)) {
            c.zypage_url = *url;
            break;
        }
    }
    // Upper-cased the same way as the keys in parse_fx_rates, so "usd" here matches a rate stored
    // under USD.
    c.zypage_currency = text::to_upper_full(text_or("ZYPAGE_CURRENCY", "VND"));
    c.gank_webhook_secret = read_env_text("GANK_WEBHOOK_SECRET");
    // No update source unless one is configured: this project runs no update
    // host of its own, so a built-in address would name somebody else's.
    c.update_manifest_url = text_or("KORVANEL_UPDATE_MANIFEST_URL", "");
    c.support_dsn = text_or("KORVANEL_SUPPORT_DSN", "");
    return c;
}

}  // namespace korvanel::main
