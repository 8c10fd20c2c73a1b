// Replacing a file so that a reader sees either the old or the new content,
// never a mix, even after a crash: write a temporary file in the same folder,
// flush it to disk, rename it over the target, flush the folder. The
// temporary has no name until its content is whole on disk (where the file
// system can make such a file), so a writer cut off at any point leaves no
// half-written file behind. The other
// ways a finished file or folder takes its place (a file written in pieces,
// a file that must not replace one, a finished download, a staged folder)
// keep the same order: what moves is on disk before the name points to it,
// and the name is on disk before the call returns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::platform {

struct AtomicWriteOptions {
    unsigned mode = 0600;  // permission bits of the new file, exactly (the umask does not narrow them)
    // Temporary file name in the target's folder; empty: a file without a
    // name until it is flushed, then "." + target name + "." + random +
    // ".tmp" for the moment of the rename (created new from the start where
    // the file system cannot make a file without a name), so two writers of
    // one target never share a temporary. A name given here is reused: a
    // leftover of an earlier write under it is overwritten.
    std::string temp_name{};
    bool create_parent_folders = false;
    // Every folder from the root down is opened without following a link,
    // each relative to the one before it, so a link (also one swapped in
    // while writing) is refused rather than written through; the target is
    // read as an absolute path.
    bool refuse_linked_folders = false;
};

// Errors: "atomic_write_no_parent", "atomic_write_linked_folder",
// "atomic_write_failed" (with the system error as cause). A temporary file
// left by a failed write is removed when it was created by this call.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options = {});

// Creates `target` only when nothing has its name yet, whole or not at all:
// written aside, flushed and linked in without replacing (when two race,
// one file wins whole). False when the name was taken; nothing changed then.
// The errors of write_file_atomically.
Result<bool> write_new_file_atomically(const std::filesystem::path& target, std::string_view content,
                                       const AtomicWriteOptions& options = {});

// write_file_atomically in pieces, for content that arrives over time or is
// too large to hold (a download, an extracted entry). Nothing shows under
// the target's name until commit(); a writer dropped before it, or one whose
// write failed, removes its temporary file. Moved, never copied.
class AtomicFileWriter {
public:
    // Creates the temporary file. The errors of write_file_atomically.
    static Result<AtomicFileWriter> open(const std::filesystem::path& target, const AtomicWriteOptions& options = {});
    // The same for the entry `name` of a folder held open (a descriptor from
    // a walk that refused links; the writer keeps a duplicate), under a fresh
    // temporary name; `shown` is the folder's path for messages.
    static Result<AtomicFileWriter> open_at(int folder, std::string_view name, const std::filesystem::path& shown,
                                            unsigned mode);

    AtomicFileWriter(AtomicFileWriter&&) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();  // discard() unless committed

    // Appends; a failure discards the temporary, and every later call fails.
    Status write(std::string_view bytes);
    // Flushes the file, renames it over the target, flushes the folder.
    Status commit();
    // commit() that never replaces: false when the target's name was taken
    // (the temporary is removed, the existing entry stays as it was).
    Result<bool> commit_if_absent();
    // Removes the temporary; the target stays as it was.
    void discard();

    // Made by open() and the platform's pinned folders: State is the
    // platform layer's own.
    struct State;
    explicit AtomicFileWriter(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Puts a finished file or folder at `from` under the name `target`, as
// rename does (a file replaces a file, a folder only an empty folder, a link
// moves as itself), after flushing what moves to disk: a file by itself, a
// folder with its whole file system (every file staged in it). Both folders
// are flushed after. A finished download, a report moved to its next state,
// a staged tree published. Error "move_into_place_failed" with the system
// error as cause; nothing moved then.
Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& target);

// Puts the finished folder `staging` in the place of whatever `target` is (a
// folder, a file, a link, or nothing) in one step: the staged tree is
// flushed to disk, the two names are exchanged, the folders flushed, and the
// old content, now under the staging name, removed (a link is removed, never
// what it points to). A crash at any step leaves the old or the new whole
// under `target`, never neither. On a file system that cannot exchange two
// names the old one is first moved aside and put back when the move in
// fails. Error "replace_folder_failed" with the system error as cause; the
// target is unchanged then. What of the old tree cannot be removed stays
// under the staging name, for the caller's next staging to clear.
Status replace_folder(const std::filesystem::path& staging, const std::filesystem::path& target);

// write_file_atomically from inside a signal handler, which may not
// allocate: the paths are laid out beforehand in fixed buffers.
struct PreparedAtomicWrite {
    static constexpr std::size_t kPathBytes = 4096;
    char target[kPathBytes] = {};
    char temp[kPathBytes] = {};
    char folder[kPathBytes] = {};
    bool ready = false;
};
// Outside the handler; `temp_name` is the temporary file's name in the
// target's folder. False (and not ready) when a path does not fit.
bool prepare_atomic_write(PreparedAtomicWrite& out, const std::filesystem::path& target, std::string_view temp_name);
// Async-signal-safe (open, write, fsync, close, rename, unlink only): the
// bytes replace the target whole with mode 0600, or the target stays as it
// was and the temporary is removed. False when it could not be written.
bool write_prepared_atomically(const PreparedAtomicWrite& prepared, const char* bytes, std::size_t size) noexcept;

}  // namespace korvanel::platform
