// This folder's own: the content half of the one judgement of a media file,
// which the folder scan (folders.cpp) and the read at the moment of use
// (check.cpp) share, with the memory that keeps it per file stamp.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "alert_media/media.h"

namespace korvanel::alert_media::judgement {

struct Content {
    Result<CheckedMedia> verdict = Error("media_unjudged", "");
    std::string digest;  // SHA-256 (hex) of the bytes judged
    std::string bytes;   // when asked for, or when they had to be read
};
// The file open at `fd`, described by `stamp` (already within the kind's
// size limit), named `name` in the folder `key`: answered from the memory
// when its stamp is the one last judged, else read and judged whole and
// remembered. An error when it cannot be read.
Result<Content> judge_open_file(int fd, const folder_files::FileStamp& stamp, const std::string& key,
                                const std::string& name, std::string_view kind, bool need_bytes);
// What the memory holds of the file as `stamp` describes it (the look of its
// folder entry), without opening it: a folder scan opens only what changed.
std::optional<Content> remembered(const std::string& key, const std::string& name, const folder_files::FileStamp& stamp,
                                  std::string_view kind);
// After a whole folder was judged: its files that are gone are forgotten.
void forget_all_but(const std::string& key, const std::set<std::string>& names);

}  // namespace korvanel::alert_media::judgement
