// The walk opens every folder with O_NOFOLLOW | O_DIRECTORY below the one
// before it and reads each entry's own metadata (AT_SYMLINK_NOFOLLOW), so a
// link dropped into the font folder is never followed, whatever it names: it
// is refused as a link. A file's content is judged once per stamp.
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
#include "fonts/font_tables.h"
#include "platform/folder_entry.h"
#include "platform/unique_fd.h"

namespace korvanel::fonts {

namespace {

// One accepted kind of font file. Signature slots a row does not fill stay empty views, which a
// four-byte signature cannot equal.
struct Format {
    std::string_view extension;
    std::array<std::string_view, 3> signatures;  // accepted first four bytes
    std::string_view format;
    std::string_view media_type;
};

// The extension picks the row and the content must then carry one of that row's signatures, so a
// file named .ttf that begins with "OTTO" is refused. The TrueType signature needs its explicit
// length: it starts with a zero byte, at which a plain literal would end.
constexpr Format kFormats[] = {
    {"woff2", {"wOF2"}, "woff2", "font/woff2"},
    {"woff", {"wOFF"}, "woff", "font/woff"},
    {"ttf", {std::string_view("\x00\x01\x00\x00", 4), "true", "typ1"}, "truetype", "font/ttf"},
    {"otf", {"OTTO"}, "opentype", "font/otf"},
};

// Compared with whole lowercased words, so "Bold" is dropped from a family name while "Boldini"
// stays.
constexpr std::string_view kStyleWords[] = {"variablefont", "static", "extralight", "semibold", "extrabold",
                                            "thin",         "light",  "regular",    "medium",   "bold",
                                            "black",        "italic", "oblique"};

struct WeightRule {
    std::array<std::string_view, 2> words;
    std::string_view weight;
};

// The first rule that hits wins, so the order matters: "extra bold" also contains "bold", and
// would come out as 700 instead of 800 if the plain word were tried first. The words hold spaces
// because weight_from_name turns "-" and "_" into spaces before it searches.
constexpr WeightRule kWeightRules[] = {
    {{"variable font"}, "100 900"}, {{"extra bold", "ultra bold"}, "800"}, {{"semi bold", "demi bold"}, "600"},
    {{"extra light", "ultra light"}, "200"}, {{"black"}, "900"}, {{"bold"}, "700"},
    {{"medium"}, "500"}, {{"light"}, "300"}, {{"thin"}, "100"},
};

constexpr std::string_view kCustomFont = "Custom Font";

// Bytes that are not valid UTF-8 have only their ASCII letters lowered, so the full Unicode
// mapping is given nothing but valid text.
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
        // The character's length is read off its lead byte alone, which holds only because the
        // input is valid UTF-8.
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
    // s[end] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. With limit 100 and a two-byte character at 99 and 100, end steps back to 99 and
    // the character goes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

// Empty parts vanish, so "/a//b/" gives "a" and "b". The parts "." and ".." are kept as they are,
// and it is for the caller to refuse them.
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

// This text goes into the hash that index_font_folder takes as the version, so adding or renaming
// a field changes the version of every index that holds a face.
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

// What the content judgement said of each font file, by folder and name,
// as of its stamp: the folder is walked every watch period, and a font is
// read whole and every glyph of it loaded.
folder_files::JudgementMemo<std::optional<Error>>& font_memo() {
    // One memory for the whole process: the folder walk and read_usable_font both use it, so a
    // verdict reached by one can spare the other the work when folder key, name and stamp agree.
    static folder_files::JudgementMemo<std::optional<Error>> memo;
    return memo;
}

// The last dot decides and letter case does not: "Inter.v2.TTF" is a ttf. A name without a dot, or
// with an extension not in the table, gives null.
const Format* format_for(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    const std::string_view raw_extension = file_name.substr(dot + 1);
    if (!text::is_valid_utf8(raw_extension)) return nullptr;
    const std::string extension = text::to_lower_full(raw_extension);
    for (const auto& f : kFormats) {
        if (f.extension == extension) return &f;
    }
    return nullptr;
}

// The open file's content, from the memory when its stamp is the one last
// judged; its bytes when asked for (or when they had to be read).
Result<std::optional<Error>> judge_open_font(int fd, const folder_files::FileStamp& stamp, const std::string& key,
                                             const std::string& name, std::string* bytes_out) {
    auto known = font_memo().find(key, name, stamp, "font");
    // A remembered verdict is enough unless the caller wants the bytes; then the file is read
    // again but not judged again.
    if (known && bytes_out == nullptr) return known->verdict;
    auto read = descriptor_io::read_to_end(fd, static_cast<std::size_t>(kMaxFileBytes));
    // The size must equal the stamp's: a file that grew or shrank since the stamp was taken would
    // otherwise have its verdict kept under a stamp that does not describe it. This return comes
    // before keep, so a failed read is not remembered.
    if (read.error != 0 || read.too_large || read.bytes.size() != stamp.size) {
        return Error("font_unreadable", name + ": cannot be read whole");
    }
    // An empty verdict means the font is accepted; an Error inside it is the refusal. The outer
    // Result fails only when the content could not be read.
    std::optional<Error> verdict = known ? known->verdict : std::nullopt;
    if (!known) {
        Status checked = check_font_bytes(name, read.bytes);
        if (!checked.ok()) verdict = checked.error();
        font_memo().keep(key, name, {stamp, "font", crypto::sha256_hex(read.bytes), verdict});
    }
    if (bytes_out != nullptr) *bytes_out = std::move(read.bytes);
    return verdict;
}

// What one walk gathers, passed by reference through the recursion. rejected can exceed the length
// of refused: a folder that cannot be listed, and a file without a font extension met after the
// face limit, are counted but not named.
struct Walk {
    std::string folder;  // canonical, no trailing "/"
    std::vector<std::pair<FontFace, FontFile>> faces;
    std::set<std::string> ids;
    std::uint64_t rejected = 0;
    std::vector<RefusedFont> refused;
};

// Strictly below the folder: the "/" after the prefix is checked so that "/fonts2/a.ttf" does not
// pass as lying in "/fonts". The root is a case of its own because it already ends in "/".
bool under_folder(std::string_view canonical, std::string_view folder) {
    if (folder == "/") return canonical.size() > 1 && canonical.front() == '/';
    return canonical.size() > folder.size() + 1 && canonical.substr(0, folder.size()) == folder &&
           canonical[folder.size()] == '/';
}

// The name is converted lossily because it may be refused for the very reason that it is not valid
// UTF-8.
void refuse(Walk& w, const std::string& relative, const document::Refusal& why) {
    ++w.rejected;
    w.refused.push_back({text::to_utf8_lossy(relative), std::string(why.code), std::string(why.sentence)});
}

// Judges one entry and adds either a face or a refusal. The checks run from cheap to costly: name,
// kind and size come from the metadata at hand, then the path is resolved, and the file is opened
// only when the memory has no verdict for its stamp.
void consider_file(Walk& w, int dir_fd, const std::string& key, const std::string& name, const std::string& relative,
                   const platform::EntryLook& look) {
    const Format* format = format_for(name);
    if (w.faces.size() >= kMaxFaces) {
        // Every further file counts, as it always has; the font files among them are named.
        ++w.rejected;
        if (format != nullptr)
            w.refused.push_back(
                {text::to_utf8_lossy(relative), std::string(kFaceLimit.code), std::string(kFaceLimit.sentence)});
        return;
    }
    // Other files may lie among the fonts: below the face limit they are passed over without being
    // counted.
    if (format == nullptr) return;
    if (!text::is_valid_utf8(relative)) return refuse(w, relative, folder_files::kNameEncoding);
    if (look.kind != platform::EntryKind::file) return refuse(w, relative, folder_files::kUnreadable);
    const auto size = look.stamp.size;
    if (size < kMinFileBytes || size > kMaxFileBytes) return refuse(w, relative, kFontSize);
    char resolved[PATH_MAX];
    const std::string full = w.folder + "/" + relative;
    // realpath resolves links in every part of the path, so a result outside the folder shows that
    // the path leads elsewhere. The prefix test works because w.folder is canonical too.
    if (::realpath(full.c_str(), resolved) == nullptr || !under_folder(resolved, w.folder)) {
        return refuse(w, relative, folder_files::kUnreadable);
    }
    const std::string canonical = resolved;
    // For "/srv/fonts" (10 characters) the cut is at 11, so "/srv/fonts/a/b.ttf" gives "a/b.ttf";
    // for "/" just the one slash goes.
    const std::string rel = canonical.substr(w.folder == "/" ? 1 : w.folder.size() + 1);
    if (!folder_files::is_portable_path("fonts/" + rel)) return refuse(w, relative, folder_files::kNameUnsafe);
    // A file unchanged since it was last judged is not opened again.
    folder_files::FileStamp stamp = look.stamp;
    Result<std::optional<Error>> verdict = Error("font_unjudged", "");
    if (auto known = font_memo().find(key, name, stamp, "font")) {
        verdict = known->verdict;
    } else {
        auto opened = platform::open_entry(dir_fd, name);
        if (!opened.ok()) {
            return refuse(w, relative,
                          opened.error().code() == "entry_linked" ? folder_files::kLinked : folder_files::kUnreadable);
        }
        if (opened->look.kind != platform::EntryKind::file) return refuse(w, relative, folder_files::kUnreadable);
        // The file may have been replaced since look_at, so the stamp is taken afresh from the
        // open file, and kind and size are checked again on it.
        stamp = opened->look.stamp;
        if (stamp.size < kMinFileBytes || stamp.size > kMaxFileBytes) return refuse(w, relative, kFontSize);
        verdict = judge_open_font(opened->fd.get(), stamp, key, name, nullptr);
    }
    if (!verdict.ok()) return refuse(w, relative, folder_files::kUnreadable);
    if (*verdict) {
        ++w.rejected;
        w.refused.push_back({relative, (*verdict)->code(), (*verdict)->message()});  // UTF-8: checked above
        return;
    }
    FontFace face;
    // The id comes from the lowercased path alone, so links by id outlive a change of content; the
    // revision is what tells the contents apart.
    face.id = hex_prefix(lower_text(rel), 24);
    // Two paths that differ only in letter case would share one id and one
    // face would serve the other's file: the later one is refused instead.
    if (!w.ids.insert(face.id).second) return refuse(w, relative, folder_files::kNameDuplicate);
    // Times before 1970 count as 0, and the rest is cut to whole milliseconds.
    const long long ms = stamp.modified_ns < 0 ? 0 : stamp.modified_ns / 1'000'000;
    std::string revision_text = rel;
    // A path cannot hold a zero byte, so the separators keep the fields apart: without them, size
    // 12 with time 3 would hash like size 1 with time 23.
    revision_text += '\0';
    revision_text += std::to_string(stamp.size);
    revision_text += '\0';
    revision_text += std::to_string(ms);
    face.revision = hex_prefix(revision_text, 16);
    // The revision in the query gives a changed file a new URL, so a copy cached under the old one
    // is not used for it.
    face.url = "/api/fonts/file/" + face.id + "?v=" + face.revision;
    auto [weight, style] = weight_from_name(rel);
    face.weight = std::move(weight);
    face.style = std::move(style);
    face.family = family_name_for(rel);
    face.format = std::string(format->format);
    w.faces.emplace_back(std::move(face), FontFile{canonical, std::string(format->media_type), rel, stamp});
}

// Walks depth first and keeps each folder's descriptor open while its subfolders are walked, so
// the depth limit also bounds how many are open at once. prefix is the path below the font folder,
// empty at the top, where depth is 1.
void walk_folder(Walk& w, int dir_fd, const std::string& prefix, int depth) {
    const std::string key = folder_files::folder_key(prefix.empty() ? w.folder : w.folder + "/" + prefix);
    auto names = platform::entry_names(dir_fd);
    if (!names.ok()) {
        // A folder that cannot be listed returns before keep_only, so a passing failure does not
        // cost its files their remembered verdicts.
        ++w.rejected;
        return;
    }
    std::set<std::string> present;
    for (const auto& name : *names) {
        if (folder_files::is_system_litter(name)) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        auto look = platform::look_at(dir_fd, name);
        if (!look.ok()) {
            refuse(w, relative, folder_files::kUnreadable);
            continue;
        }
        // A link is never followed, whatever it names, and never a face.
        if (look->kind == platform::EntryKind::link) {
            refuse(w, relative, folder_files::kLinked);
            continue;
        }
        if (look->kind == platform::EntryKind::folder) {
            // Folders below the depth limit are left out without being counted as rejected.
            if (depth >= kMaxDepth) continue;
            // The entry can change after look_at; O_NOFOLLOW makes the open fail if a link has
            // taken the folder's place.
            platform::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                refuse(w, relative, folder_files::kUnreadable);
                continue;
            }
            walk_folder(w, sub.get(), relative, depth + 1);
            continue;
        }
        present.insert(name);
        consider_file(w, dir_fd, key, name, relative, *look);
    }
    // Runs after the whole listing, since present must hold every file still there; verdicts for
    // names gone from the folder are not worth keeping.
    font_memo().keep_only(key, present);
}

}  // namespace

Status check_font_bytes(std::string_view file_name, std::string_view bytes) {
    if (bytes.size() < kMinFileBytes || bytes.size() > kMaxFileBytes) return document::refused(kFontSize);
    const Format* format = format_for(file_name);
    const std::string_view signature = bytes.substr(0, 4);
    // The null test must come first, as the search reads the row's signatures. Passing here is
    // needed before the costly step, in which FreeType loads the glyphs.
    if (format == nullptr ||
        std::find(format->signatures.begin(), format->signatures.end(), signature) == format->signatures.end()) {
        return document::refused(kNotFont);
    }
    return check_font_tables(bytes);
}

// Two kinds of failure: an Error when the font cannot be reached or read, and a FontRead with
// unusable set when it was found but refused. A font refused by its content still comes back with
// its bytes.
Result<FontRead> read_usable_font(const std::filesystem::path& folder, std::string_view relative) {
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error("font_unreadable", "cannot open the font folder " + folder.string());
    const auto parts = split_path(relative);
    if (parts.empty()) return Error("font_unreadable", "no font named");
    // Follows the descriptor as a path, for the error messages and for the memory's folder key.
    std::filesystem::path holding = folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW does not stop "..", which is a real directory and not a link, so it is
        // refused by name.
        if (parts[i] == "..") return Error("font_unreadable", "outside the font folder");
        platform::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return Error("font_unreadable", "cannot open " + (holding / parts[i]).string());
        // next was opened relative to dir, so the old descriptor can be let go only now.
        dir = std::move(next);
        holding /= parts[i];
    }
    const std::string& name = parts.back();
    FontRead out;
    auto opened = platform::open_entry(dir.get(), name);
    if (!opened.ok()) {
        if (opened.error().code() != "entry_linked") return Error("font_unreadable", opened.error().message());
        out.unusable = document::refused(folder_files::kLinked);
        return out;
    }
    const auto& stamp = opened->look.stamp;
    if (opened->look.kind != platform::EntryKind::file) {
        out.unusable = document::refused(folder_files::kUnreadable);
        return out;
    }
    if (stamp.size < kMinFileBytes || stamp.size > kMaxFileBytes) {
        out.unusable = document::refused(kFontSize);
        return out;
    }
    // Asking for the bytes makes judge_open_font read the file even when the verdict is
    // remembered.
    KV_TRY(auto verdict, judge_open_font(opened->fd.get(), stamp, folder_files::folder_key(holding), name, &out.bytes));
    out.unusable = std::move(verdict);
    return out;
}

// Searches the whole relative path, so a folder name counts too: "Inter/Bold/a.ttf" gives 700.
// With no hit the answer is "400" and "normal"; oblique is reported as italic.
WeightStyle weight_from_name(std::string_view relative_path) {
    const std::string text = dashes_to_spaces(lower_text(relative_path));
    WeightStyle out{"400", "normal"};
    if (text.find("italic") != std::string::npos || text.find("oblique") != std::string::npos) out.style = "italic";
    for (const auto& rule : kWeightRules) {
        const bool hit = std::any_of(rule.words.begin(), rule.words.end(), [&](std::string_view word) {
            // Rules with one word leave their second slot empty, and find on an empty word
            // succeeds in any text; without this test the first such rule would always win.
            return !word.empty() && text.find(word) != std::string::npos;
        });
        if (hit) {
            out.weight = std::string(rule.weight);
            break;
        }
    }
    return out;
}

// Drops style words and joins the rest with single spaces in their own letter case:
// "Open_Sans-SemiBold" gives "Open Sans". A name made of style words alone gives an empty string,
// which family_name_for handles.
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

// The top folder names the family when it leaves any word: "Inter/static/a.ttf" gives "Inter".
// "static/Lora-Bold.ttf" leaves nothing of its folder, so the file name is used and gives "Lora".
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
            // Cuts a bracketed list of axes: "Roboto[wght]" becomes "Roboto". Without a bracket
            // find gives npos and the stem stays whole.
            stem = stem.substr(0, stem.find('['));
            name_candidate = normalize_style_tokens(stem);
        }
    }
    std::string name = folder_candidate.empty() ? name_candidate : folder_candidate;
    // Controls go first so that they do not use up the 100 bytes, and trimming comes last because
    // the cut can leave a space at the end.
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

// Parsed from to_text, so the two forms cannot come to hold different fields.
Json to_json(const FontIndex& index) { return Json::parse(to_text(index)); }

// Creates the folder when it is absent, so a first run gives an empty index. Only trouble with the
// font folder itself is an Error; trouble below it is counted in the index.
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
        // The block closes the root descriptor as soon as the walk is over.
        platform::UniqueFd root(::open(w.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return Error("font_root_unavailable", "cannot open the font folder " + w.folder);
        walk_folder(w, root.get(), "", 1);
    }
    // Family comes first so that its faces lie side by side for the grouping below. The id comes
    // last and is unique, so the result does not depend on the order of the walk. Weights compare
    // as text: "100", "100 900", "200".
    std::stable_sort(w.faces.begin(), w.faces.end(), [](const auto& a, const auto& b) {
        const FontFace& x = a.first;
        const FontFace& y = b.first;
        return std::tie(x.family, x.weight, x.style, x.id) < std::tie(y.family, y.weight, y.style, y.id);
    });
    FontIndex index;
    index.folder = w.folder;
    index.rejected_files = w.rejected;
    index.refused = std::move(w.refused);
    for (auto& [face, file] : w.faces) {
        // Must come before the face is moved into its family below, since the id is read from it
        // here.
        index.files[face.id] = std::move(file);
        if (index.fonts.empty() || index.fonts.back().family != face.family) {
            index.fonts.push_back(FontFamily{face.family, {}});
        }
        index.fonts.back().faces.push_back(std::move(face));
    }
    // Covers the faces with their revisions and the rejected count, but not the names in refused;
    // an unchanged folder therefore gives the same version again.
    index.version = hex_prefix("[" + families_text(index.fonts) + "," + std::to_string(index.rejected_files) + "]", 16);
    return index;
}

}  // namespace korvanel::fonts
