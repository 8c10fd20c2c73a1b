// One entry of a folder held open, looked at and opened without following a
// link at it: what the folder judgements (the media folders, the font
// folder) see of a file before they decide on it, and the stamp that says
// whether it changed since.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/folder_files.h"
#include "platform/pinned_folder.h"
#include "platform/unique_fd.h"

namespace korvanel::platform {

struct EntryLook {
    EntryKind kind = EntryKind::other;  // pinned_folder.h's kinds
    folder_files::FileStamp stamp;
};

// The entry's own metadata (a link is a link, whatever it names). Fails with
// "entry_unreadable" (the system error as its message).
Result<EntryLook> look_at(int folder_fd, const std::string& name);

// The names of a folder held open ("." and ".." left out), in byte order.
// Fails with "entry_unreadable" when it cannot be read through.
Result<std::vector<std::string>> entry_names(int folder_fd);

struct OpenedEntry {
    UniqueFd fd;
    EntryLook look;  // of the open descriptor: what is read is what this describes
};
// Opened for reading, never through a link and never waiting on a pipe.
// Codes: "entry_linked" (a link, or a folder swapped for one), "entry_unreadable".
Result<OpenedEntry> open_entry(int folder_fd, const std::string& name);

}  // namespace korvanel::platform
