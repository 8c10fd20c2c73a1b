// What a file that the streamer drops into one of the program's folders (the
// media folders, the font folder) is held to whatever the folder, before its
// content is looked at: a name that can be shown and carried to another PC,
// a real file rather than a link, one name per file when letter case is set
// aside. Each folder's judgement (alert_media, fonts) starts with these, and
// the library, the routes and the configuration package all take that one
// judgement, so a file tells one story everywhere.
//
// Also the memory of those judgements: a folder is judged again every watch
// period and on every use, and a whole-file check decodes, so what was said
// of a file stands until its stamp (size, times, identity) changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/document_table.h"

namespace korvanel::folder_files {

// Files an operating system or a file manager leaves beside the streamer's
// (".DS_Store", "Thumbs.db", "desktop.ini", any letter case), and this
// program's own temporaries of a write in progress ("." name "." random
// ".tmp"): every folder passes over them without a word.
bool is_system_litter(std::string_view name);

// A relative path any PC can hold under the same name, as a configuration
// package carries it: at most kPortablePathBytes bytes and kPortableSegments
// segments separated by "/" (a package's folder, then a face nine levels
// down in the font folder, the deepest the font index looks); no "\", ":", control character or any of
// <>"|?*; no empty, "." or ".." segment, none ending in a blank or a dot,
// none named after a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with any
// extension).
inline constexpr std::size_t kPortablePathBytes = 240;
inline constexpr std::size_t kPortableSegments = 10;
bool is_portable_path(std::string_view path);

// Why a folder file is unusable before its content is read. The page words
// them by their codes; the sentences are the program's own.
inline constexpr document::Refusal kLinked{
    "file_linked", "Đây là liên kết (shortcut), không phải file thật; hãy chép chính file vào thư mục."};
inline constexpr document::Refusal kNameEncoding{"file_name_encoding",
                                                 "Tên file có ký tự không đọc được; hãy đổi tên file."};
inline constexpr document::Refusal kNameUnsafe{
    "file_name_unsafe",
    "Tên file không dùng được trên mọi máy (quá dài, nằm quá sâu, có ký tự \\ / : * ? \" < > | hoặc tên thiết bị "
    "như CON); hãy đổi tên file."};
inline constexpr document::Refusal kNameDuplicate{
    "file_name_duplicate", "Đã có một file cùng tên (chỉ khác chữ hoa, chữ thường) trong thư mục; hãy đổi tên file."};
inline constexpr document::Refusal kUnreadable{"file_unreadable", "Không đọc được file này."};

// What identifies one version of a file's content without reading it: the
// file (device and inode), its size and its last write and change times. A
// file rewritten, replaced or touched gets another stamp.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A folder's key in a JudgementMemo: one spelling whichever way its path came.
std::string folder_key(const std::filesystem::path& folder);

// The judgements of the files of each folder, by name, as of their stamps,
// and by content (a kind and a SHA-256 digest) for bytes that come another
// way (a package's copy of a file judged here). Bounded by what the folders
// hold: once a whole folder was judged, its files that are gone are
// forgotten. Shared by every thread; a judgement is made outside the lock.
template <class Verdict>
class JudgementMemo {
public:
    struct Entry {
        FileStamp stamp;
        std::string kind;
        std::string digest;
        Verdict verdict;
    };

    std::optional<Entry> find(const std::string& folder, const std::string& name, const FileStamp& stamp,
                              std::string_view kind) {
        std::lock_guard lock(mutex_);
        const auto in = folders_.find(folder);
        if (in == folders_.end()) return std::nullopt;
        const auto it = in->second.find(name);
        if (it == in->second.end() || it->second.stamp != stamp || it->second.kind != kind) return std::nullopt;
        return it->second;
    }

    std::optional<Verdict> find_content(std::string_view kind, std::string_view digest) {
        std::lock_guard lock(mutex_);
        const auto it = by_content_.find(content_key(kind, digest));
        if (it == by_content_.end()) return std::nullopt;
        return it->second.verdict;
    }

    void keep(const std::string& folder, const std::string& name, Entry entry) {
        std::lock_guard lock(mutex_);
        auto& files = folders_[folder];
        if (const auto old = files.find(name); old != files.end()) forget_content(old->second);
        auto& content = by_content_[content_key(entry.kind, entry.digest)];
        content.verdict = entry.verdict;
        ++content.files;
        files.insert_or_assign(name, std::move(entry));
    }

    // After a whole folder was judged: what it no longer holds is forgotten.
    void keep_only(const std::string& folder, const std::set<std::string>& names) {
        std::lock_guard lock(mutex_);
        const auto in = folders_.find(folder);
        if (in == folders_.end()) return;
        for (auto it = in->second.begin(); it != in->second.end();) {
            if (names.contains(it->first)) {
                ++it;
                continue;
            }
            forget_content(it->second);
            it = in->second.erase(it);
        }
    }

    // Named test hook: how many files of the folder are remembered.
    std::size_t remembered(const std::string& folder) {
        std::lock_guard lock(mutex_);
        const auto in = folders_.find(folder);
        return in == folders_.end() ? 0 : in->second.size();
    }

private:
    struct Content {
        Verdict verdict;
        std::size_t files = 0;
    };

    static std::string content_key(std::string_view kind, std::string_view digest) {
        std::string key(kind);
        key.push_back('\0');
        key.append(digest);
        return key;
    }

    void forget_content(const Entry& entry) {
        const auto it = by_content_.find(content_key(entry.kind, entry.digest));
        if (it != by_content_.end() && --it->second.files == 0) by_content_.erase(it);
    }

    std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> folders_;
    std::map<std::string, Content> by_content_;
};

}  // namespace korvanel::folder_files
