// Font files and the custom font index. Files are opened component by
// component under their folder without following links, then checked to be
// regular files, so a link in a font folder can never serve a file outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/text.h"
#include "fonts/fonts.h"
#include "platform/unique_fd.h"
#include "server/blocking.h"
#include "server/fonts.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server {

namespace {

struct FontType {
    std::string_view extension;
    std::string_view type;
};

// Serves as both the list of extensions serve_font_file will open and the source of their content
// type. Entries are lower case without the dot, because the requested extension is lowered before
// the comparison.
constexpr FontType kAppFontTypes[] = {
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"woff", "application/font-woff"},
    {"otf", "application/font-sfnt"},
};

// One answer for a malformed path, an unknown extension and a missing file, so the reply does not
// reveal which it was.
ApiError font_not_found() { return api_error(404, "font_not_found", "Không tìm thấy font."); }

}  // namespace

// Components of a captured path ("/" and "\" both separate); none when any
// component is empty, ".", ".." or a drive prefix.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty()) return std::nullopt;
    std::string current;
    // Ends one component and applies the rules to it. Leading, doubled and trailing separators all
    // show up as an empty component, so "a//b" and "a/" are refused, while "inter\bold.ttf" gives
    // "inter" and "bold.ttf".
    auto flush = [&]() -> bool {
        if (current.empty() || current == "." || current == ".." || current.find(':') != std::string::npos) return false;
        parts.push_back(std::move(current));
        current.clear();
        return true;
    };
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            if (!flush()) return std::nullopt;
        } else if (c == '\0') {
            // The names are later passed on as C strings, which end at the first NUL; the name
            // opened would then differ from the name checked.
            return std::nullopt;
        } else {
            current.push_back(c);
        }
    }
    // No separator follows the last component, so it has to be closed here.
    if (!flush()) return std::nullopt;
    return parts;
}

// Needs at least one component, and components that passed safe_components: ".." is not a link, so
// the flags below would not stop it. The folder itself is opened without O_NOFOLLOW and may be a
// link.
OpenedFile open_under(const std::filesystem::path& folder, const std::vector<std::string>& components) {
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return {OpenedFile::Outcome::not_found, {}};
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        // O_NOFOLLOW guards only the last name of a path, so each folder is opened on its own,
        // relative to the one before. A single open of the joined path would follow links in the
        // middle.
        platform::UniqueFd next(::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return {OpenedFile::Outcome::not_found, {}};
        dir = std::move(next);
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file check then turns it away.
    platform::UniqueFd file(::openat(dir.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return {OpenedFile::Outcome::not_found, {}};
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the very file read below.
    if (::fstat(file.get(), &info) != 0) return {OpenedFile::Outcome::failed, "cannot read font metadata"};
    if (!S_ISREG(info.st_mode)) return {OpenedFile::Outcome::not_found, {}};
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    const auto read = descriptor_io::read_full(file.get(), bytes.data(), bytes.size());
    // On failure the bytes field carries the error text, which serve_font_file passes to
    // internal_error.
    if (read.failed()) return {OpenedFile::Outcome::failed, std::string("cannot read font file: ") + std::strerror(read.error)};
    // The file may have shrunk since fstat; cutting to the count read keeps padding zeros out of
    // the answer.
    bytes.resize(read.bytes);
    return {OpenedFile::Outcome::ok, std::move(bytes)};
}

Result<FontCatalogue> scan_font_catalogue(const std::filesystem::path& font_root) {
    KV_TRY(auto index, fonts::index_font_folder(font_root));
    FontCatalogue catalogue;
    // Both renderings must be made before the loop below, which moves the paths and types out of
    // the index.
    catalogue.text = fonts::to_text(index);
    catalogue.index = fonts::to_json(index);
    for (auto& [id, file] : index.files) {
        catalogue.files[id] = FontFile{std::move(file.path), std::move(file.media_type), std::move(file.relative)};
    }
    return catalogue;
}

// A missing or non-string version gives an empty string instead of an exception.
std::string FontCatalogue::version() const {
    const auto it = index.find("version");
    return it != index.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Awaitable<Reply> list_fonts(ServerState& state, Request& request) {
    std::string text;
    {
        // The text is copied under a shared lock that ends with this block, so a writer is not
        // kept waiting while the response is built.
        std::shared_lock lock(state.fonts->mutex);
        text = state.fonts->catalogue.text;
    }
    // The records' own key order, as the index is hashed.
    Response response = text_response(200, std::move(text));
    response.set_header("content-type", "application/json");
    response.set_header("cache-control", "no-store");
    co_return response;
}

namespace {

// Lets browsers keep a font for a year (31536000 seconds) without asking again, so changed bytes
// need a new URL to reach a browser that already has the old ones.
Response font_response(std::string bytes, std::string_view type) {
    Response response;
    response.body = std::move(bytes);
    response.set_header("content-type", std::string(type));
    response.set_header("cache-control", "public, max-age=31536000, immutable");
    response.set_header("x-content-type-options", "nosniff");
    return response;
}

}  // namespace

Awaitable<Reply> serve_font_file(ServerState& state, Request& request) {
    const std::string* file = request.param("file");
    if (file == nullptr) co_return font_not_found();
    auto components = safe_components(*file);
    if (!components) co_return font_not_found();
    // Looks only at the last component, so a dot in a folder name, as in "v1.2/inter", does not
    // count as an extension.
    const auto dot = components->back().rfind('.');
    if (dot == std::string::npos) co_return font_not_found();
    const std::string extension = text::ascii_lower(std::string_view(components->back()).substr(dot + 1));
    // Views the static table, so it stays valid across the await; left empty, it means no entry
    // matched.
    std::string_view type;
    for (const auto& t : kAppFontTypes) {
        if (t.extension == extension) type = t.type;
    }
    if (type.empty()) co_return font_not_found();
    auto job = [folder = state.app_font_dir, parts = *components] { return open_under(folder, parts); };
    auto opened = co_await run_blocking(std::move(job));
    if (opened.outcome == OpenedFile::Outcome::not_found) co_return font_not_found();
    if (opened.outcome == OpenedFile::Outcome::failed) co_return internal_error(std::string_view(opened.bytes));
    co_return font_response(std::move(opened.bytes), type);
}

Awaitable<Reply> serve_font_by_id(ServerState& state, Request& request) {
    const std::string* id = request.param("id");
    // The unsigned char parameter matters: isxdigit is undefined for negative values, which a
    // plain char can hold.
    const bool valid = id != nullptr && id->size() == 24 &&
                       std::all_of(id->begin(), id->end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!valid) co_return bad_request("Font ID không hợp lệ.");
    FontFile found;
    {
        std::shared_lock lock(state.fonts->mutex);
        const auto it = state.fonts->catalogue.files.find(*id);
        if (it == state.fonts->catalogue.files.end()) co_return font_not_found();
        // Copied out under the lock, because the catalogue may be replaced while the job runs and
        // a reference into it would dangle.
        found = it->second;
    }
    // The file is opened again folder by folder under the canonical root, so
    // a link swapped in since the scan is not followed, and judged again when
    // it changed since: what is served is a face the browser will load.
    auto job = [root = state.font_root, relative = found.relative]() -> OpenedFile {
        std::error_code ec;
        // Resolves links in the configured root itself, so the root may be a link even though
        // nothing below it is followed.
        const auto folder = std::filesystem::canonical(root, ec);
        if (ec) return {OpenedFile::Outcome::not_found, {}};
        auto read = fonts::read_usable_font(folder, relative);
        // A read error and an unusable face both count as not found. This job never returns
        // failed, which is why only one outcome is tested after the await.
        if (!read.ok() || read->unusable) return {OpenedFile::Outcome::not_found, {}};
        return {OpenedFile::Outcome::ok, std::move(read->bytes)};
    };
    auto opened = co_await run_blocking(std::move(job));
    if (opened.outcome == OpenedFile::Outcome::not_found) co_return font_not_found();
    co_return font_response(std::move(opened.bytes), found.content_type);
}

}  // namespace korvanel::server
