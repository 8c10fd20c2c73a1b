// The walk opens every folder with O_NOFOLLOW | O_DIRECTORY below the one
// before it and reads each entry's own metadata (AT_SYMLINK_NOFOLLOW), so a
// link dropped into the font folder is never followed, whatever it names.
#include "fonts/fonts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/crypto.h"
#include "core/descriptor_io.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/unique_fd.h"

namespace korvanel::fonts {

namespace {

struct Format {
    std::string_view extension;
    std::array<std::string_view, 3> signatures;  // accepted first four bytes
    std::string_view format;
    std::string_view media_type;
};

constexpr Format kFormats[] = {
    {"woff2", {"wOF2"}, "woff2", "font/woff2"},
    {"woff", {"wOFF"}, "woff", "font/woff"},
    {"ttf", {std::string_view("\x00\x01\x00\x00", 4), "true", "typ1"}, "truetype", "font/ttf"},
    {"otf", {"OTTO"}, "opentype", "font/otf"},
};

std::uint32_t be(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

Error font_damaged(std::string_view what) { return Error("font_damaged", std::string(what)); }

// Every table of a directory of `count` records of `record` bytes from
// `first` on lies within the file (its offset at `offset_at` in the record,
// its length at `length_at`).
Status tables_within(std::string_view head, std::uint64_t size, std::size_t first, std::size_t record,
                     std::uint32_t count, std::size_t offset_at, std::size_t length_at) {
    if (count == 0) return font_damaged("no tables");
    if (first + record * count > head.size()) return font_damaged("the table directory is cut short");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = first + record * i;
        const std::uint64_t offset = be(head, at + offset_at, 4);
        const std::uint64_t length = be(head, at + length_at, 4);
        if (offset + length > size) return font_damaged("a table lies past the end of the file");
    }
    return ok_status();
}

constexpr std::string_view kStyleWords[] = {"variablefont", "static", "extralight", "semibold", "extrabold",
                                            "thin",         "light",  "regular",    "medium",   "bold",
                                            "black",        "italic", "oblique"};

struct WeightRule {
    std::array<std::string_view, 2> words;
    std::string_view weight;
};

constexpr WeightRule kWeightRules[] = {
    {{"variable font"}, "100 900"}, {{"extra bold", "ultra bold"}, "800"}, {{"semi bold", "demi bold"}, "600"},
    {{"extra light", "ultra light"}, "200"}, {{"black"}, "900"}, {{"bold"}, "700"},
    {{"medium"}, "500"}, {{"light"}, "300"}, {{"thin"}, "100"},
};

constexpr std::string_view kCustomFont = "Custom Font";

std::string lower_text(std::string_view text) {
    return text::is_valid_utf8(text) ? text::to_lower_full(text) : text::ascii_lower(text);
}

std::string dashes_to_spaces(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c == '_' || c == '-') c = ' ';
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Control characters out (U+0000..U+001F, U+007F..U+009F) of valid UTF-8.
std::string without_controls(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        bool control = b < 0x20 || b == 0x7F;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            control = n >= 0x80 && n <= 0x9F;
        }
        if (!control) out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// At most `limit` bytes; a character that would straddle the limit goes whole.
std::string cut_bytes(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string hex_prefix(std::string_view text, std::size_t digits) { return crypto::sha256_hex(text).substr(0, digits); }

OrderedJson ordered(const FontFace& f) {
    OrderedJson o = OrderedJson::object();
    o["id"] = f.id;
    o["family"] = f.family;
    o["style"] = f.style;
    o["weight"] = f.weight;
    o["format"] = f.format;
    o["url"] = f.url;
    o["revision"] = f.revision;
    return o;
}

OrderedJson ordered(const std::vector<FontFamily>& families) {
    OrderedJson out = OrderedJson::array();
    for (const auto& family : families) {
        OrderedJson faces = OrderedJson::array();
        for (const auto& face : family.faces) faces.push_back(ordered(face));
        OrderedJson f = OrderedJson::object();
        f["family"] = family.family;
        f["faces"] = std::move(faces);
        out.push_back(std::move(f));
    }
    return out;
}

struct Walk {
    std::string folder;  // canonical, no trailing "/"
    std::vector<std::pair<FontFace, FontFile>> faces;
    std::set<std::string> ids;
    std::uint64_t rejected = 0;
};

// Byte-ordered names of a folder's entries; none when it cannot be read.
std::optional<std::vector<std::string>> entry_names(int dir_fd) {
    const int copy = ::dup(dir_fd);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

bool under_folder(std::string_view canonical, std::string_view folder) {
    if (folder == "/") return canonical.size() > 1 && canonical.front() == '/';
    return canonical.size() > folder.size() + 1 && canonical.substr(0, folder.size()) == folder &&
           canonical[folder.size()] == '/';
}

void consider_file(Walk& w, int dir_fd, const std::string& name, const std::string& relative,
                   const struct stat& info) {
    if (w.faces.size() >= kMaxFaces) {
        ++w.rejected;
        return;
    }
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return;
    const std::string_view raw_extension = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(raw_extension)) return;
    const std::string extension = text::to_lower_full(raw_extension);
    const Format* format = nullptr;
    for (const auto& f : kFormats) {
        if (f.extension == extension) format = &f;
    }
    if (format == nullptr) return;
    if (!S_ISREG(info.st_mode)) {
        ++w.rejected;
        return;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < kMinFileBytes || size > kMaxFileBytes) {
        ++w.rejected;
        return;
    }
    char resolved[PATH_MAX];
    const std::string full = w.folder + "/" + relative;
    if (::realpath(full.c_str(), resolved) == nullptr || !under_folder(resolved, w.folder)) {
        ++w.rejected;
        return;
    }
    const std::string canonical = resolved;
    platform::UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        ++w.rejected;
        return;
    }
    // The header and table directory only: the scan runs every watch
    // period, and where the tables lie is all a cut file gets wrong.
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(kFontHeadBytes, size)), '\0');
    const std::size_t got = descriptor_io::read_full(file.get(), head.data(), head.size()).bytes;
    head.resize(got);
    const std::string_view signature = std::string_view(head).substr(0, 4);
    if (got < 4 || std::find(format->signatures.begin(), format->signatures.end(), signature) ==
                       format->signatures.end() ||
        !check_font_file(head, size).ok()) {
        ++w.rejected;
        return;
    }
    const std::string rel = canonical.substr(w.folder == "/" ? 1 : w.folder.size() + 1);
    FontFace face;
    face.id = hex_prefix(lower_text(rel), 24);
    // Two paths that differ only in letter case would share one id and one
    // face would serve the other's file: the later one is refused instead.
    if (!w.ids.insert(face.id).second) {
        ++w.rejected;
        return;
    }
    const long long seconds = info.st_mtim.tv_sec;
    const long long ms = seconds < 0 ? 0 : seconds * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    std::string revision_text = rel;
    revision_text += '\0';
    revision_text += std::to_string(size);
    revision_text += '\0';
    revision_text += std::to_string(ms);
    face.revision = hex_prefix(revision_text, 16);
    face.url = "/api/fonts/file/" + face.id + "?v=" + face.revision;
    auto [weight, style] = weight_from_name(rel);
    face.weight = std::move(weight);
    face.style = std::move(style);
    face.family = family_name_for(rel);
    face.format = std::string(format->format);
    w.faces.emplace_back(std::move(face), FontFile{canonical, std::string(format->media_type)});
}

void walk_folder(Walk& w, int dir_fd, const std::string& prefix, int depth) {
    auto names = entry_names(dir_fd);
    if (!names) {
        ++w.rejected;
        return;
    }
    for (const auto& name : *names) {
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ++w.rejected;
            continue;
        }
        if (S_ISLNK(info.st_mode)) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (S_ISDIR(info.st_mode)) {
            if (depth >= kMaxDepth) continue;
            platform::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                ++w.rejected;
                continue;
            }
            walk_folder(w, sub.get(), relative, depth + 1);
            continue;
        }
        consider_file(w, dir_fd, name, relative, info);
    }
}

}  // namespace

Status check_font_file(std::string_view head, std::uint64_t size) {
    const std::string_view signature = head.substr(0, 4);
    bool known = false;
    for (const auto& f : kFormats) {
        known = known || (head.size() >= 4 && std::find(f.signatures.begin(), f.signatures.end(), signature) !=
                                                   f.signatures.end());
    }
    if (!known) return Error("font_signature", "not a font");
    if (signature == "wOF2") {
        // The tables are one compressed stream; the header says where the file ends.
        if (head.size() < 48) return font_damaged("the header is cut short");
        if (be(head, 8, 4) != size) return font_damaged("the file is not the length its header gives");
        if (be(head, 12, 2) == 0) return font_damaged("no tables");
        return ok_status();
    }
    if (signature == "wOFF") {
        if (head.size() < 44) return font_damaged("the header is cut short");
        if (be(head, 8, 4) != size) return font_damaged("the file is not the length its header gives");
        return tables_within(head, size, 44, 20, be(head, 12, 2), 4, 8);
    }
    if (head.size() < 12) return font_damaged("the header is cut short");
    return tables_within(head, size, 12, 16, be(head, 4, 2), 8, 12);
}

WeightStyle weight_from_name(std::string_view relative_path) {
    const std::string text = dashes_to_spaces(lower_text(relative_path));
    WeightStyle out{"400", "normal"};
    if (text.find("italic") != std::string::npos || text.find("oblique") != std::string::npos) out.style = "italic";
    for (const auto& rule : kWeightRules) {
        const bool hit = std::any_of(rule.words.begin(), rule.words.end(), [&](std::string_view word) {
            return !word.empty() && text.find(word) != std::string::npos;
        });
        if (hit) {
            out.weight = std::string(rule.weight);
            break;
        }
    }
    return out;
}

std::string normalize_style_tokens(std::string_view input) {
    const std::string text = dashes_to_spaces(input);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t end = i;
        while (end < text.size() && !is_space(text[end])) ++end;
        if (end > i) {
            const std::string word = text.substr(i, end - i);
            const std::string folded = lower_text(word);
            if (std::find(std::begin(kStyleWords), std::end(kStyleWords), folded) == std::end(kStyleWords)) {
                if (!out.empty()) out += ' ';
                out += word;
            }
        }
        i = end;
    }
    return out;
}

std::string family_name_for(std::string_view relative_path) {
    const auto parts = split_path(relative_path);
    std::string folder_candidate;
    if (parts.size() >= 2 && std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
            return text::is_valid_utf8(p);
        })) {
        folder_candidate = normalize_style_tokens(parts.front());
    }
    std::string name_candidate(kCustomFont);
    if (!parts.empty()) {
        const std::string& file = parts.back();
        const auto dot = file.rfind('.');
        std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
        if (!stem.empty() && text::is_valid_utf8(stem)) {
            stem = stem.substr(0, stem.find('['));
            name_candidate = normalize_style_tokens(stem);
        }
    }
    std::string name = folder_candidate.empty() ? name_candidate : folder_candidate;
    name = text::trim_unicode(cut_bytes(without_controls(name), 100));
    return name.empty() ? std::string(kCustomFont) : name;
}

std::string families_text(const std::vector<FontFamily>& families) { return write_ordered(ordered(families)); }

std::string to_text(const FontIndex& index) {
    OrderedJson o = OrderedJson::object();
    o["version"] = index.version;
    o["directoryName"] = "fonts";
    o["fonts"] = ordered(index.fonts);
    o["rejectedFiles"] = index.rejected_files;
    return write_ordered(o);
}

Json to_json(const FontIndex& index) { return Json::parse(to_text(index)); }

Result<FontIndex> index_font_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error("font_root_unavailable", "cannot create the font folder " + folder.string() + ": " + ec.message());
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return Error("font_root_unavailable", "cannot resolve the font folder " + folder.string());
    }
    Walk w;
    w.folder = resolved;
    {
        platform::UniqueFd root(::open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return Error("font_root_unavailable", "cannot open the font folder " + w.folder);
        walk_folder(w, root.get(), "", 1);
    }
    std::stable_sort(w.faces.begin(), w.faces.end(), [](const auto& a, const auto& b) {
        const FontFace& x = a.first;
        const FontFace& y = b.first;
        return std::tie(x.family, x.weight, x.style, x.id) < std::tie(y.family, y.weight, y.style, y.id);
    });
    FontIndex index;
    index.rejected_files = w.rejected;
    for (auto& [face, file] : w.faces) {
        index.files[face.id] = std::move(file);
        if (index.fonts.empty() || index.fonts.back().family != face.family) {
            index.fonts.push_back(FontFamily{face.family, {}});
        }
        index.fonts.back().faces.push_back(std::move(face));
    }
    index.version = hex_prefix("[" + families_text(index.fonts) + "," + std::to_string(index.rejected_files) + "]", 16);
    return index;
}

}  // namespace korvanel::fonts
