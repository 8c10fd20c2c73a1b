// A write that fails for lack of space (a full disk, a used-up quota) or
// because the folder is read-only is not an internal error: the streamer can
// mend it, and must be told so, where the failure happened and, for a full
// disk, for as long as it lasts. This kit tells such failures apart from the
// others, words them, and keeps whether the program is out of space.
//
//   if (storage_space::is_out_of_space(error)) storage_space::note_out_of_space(error);
//   ...
//   storage_space::note_room_again();  // after a write that reached the disk
//
// The state is process-wide: the disk is the same for every part that writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::storage_space {

// The error code of an answer refused for lack of space.
inline constexpr std::string_view kErrorCode = "storage_full";

// ENOSPC (the disk) or EDQUOT (the user's quota).
bool is_out_of_space_code(int os_error);
// True when any error of the chain carries such an operating-system number.
bool is_out_of_space(const Error& error);

// The data folder named to the streamer; set once at start-up.
void set_data_folder(std::filesystem::path folder);
std::filesystem::path data_folder();

// "Ổ đĩa chứa thư mục dữ liệu ... đã đầy ...": names the data folder.
std::string out_of_space_sentence();
// The error for a write refused for lack of space, with `cause` kept for the log.
Error out_of_space_error(Error cause);
// The same naming `folder`: for a start that fails before the data folder is
// known (its first .env, its folders).
Error out_of_space_error(const std::filesystem::path& folder, Error cause);

// EROFS (a read-only disk), EACCES or EPERM (no right to write there).
bool is_write_refused_code(int os_error);
bool is_write_refused(const Error& error);
// "folder_read_only: Korvanel không ghi được vào thư mục ...": names the
// folder and says how to mend it; `cause` is kept for the log.
Error folder_read_only_error(const std::filesystem::path& folder, Error cause);

struct State {
    bool full = false;
    // Only a full disk can be seen to have room again from its free space;
    // a quota is over only when a write succeeds.
    bool quota = false;
    // Changes every time `full` does.
    std::uint64_t generation = 0;
};

// Marks the program as out of space; `cause` tells a disk from a quota.
void note_out_of_space(const Error& cause);
// Ends the state: after a write that reached the disk, or once the disk has
// room again. Costs one atomic load while nothing is out of space, so every
// write may call it.
void note_room_again();
State current();

}  // namespace korvanel::storage_space
