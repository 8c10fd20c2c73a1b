// File steps shared by the starter-file install and the profile backup: every
// write is flushed to disk before it is published, and publishing never
// replaces a file that appeared meanwhile. Internal to the store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace korvanel::store::file_ops {

// The error value for a failed file system call: code "io_error", the
// system's text and the path.
Error io_error(const std::error_code& ec, const std::filesystem::path& path);
Error io_error_errno(int err, const std::filesystem::path& path);

Result<std::string> read_file(const std::filesystem::path& path);
// Creates a new file (it must not exist) with owner-only permissions, writes
// the bytes and flushes them to disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Opens an existing file and flushes it to disk.
Status flush_file(const std::filesystem::path& path);
// Makes a database file owner-only before SQLite opens it. SQLite creates a
// missing file readable by everyone (0644 under the usual umask) and gives
// its -wal, -shm and journal files the main file's mode, so the main file is
// created here first, empty and 0600; one that exists loses the access of
// group and others. A name SQLite treats specially (":memory:", a "file:"
// URI) is left alone; failures other than creating the file are SQLite's
// open's to report.
Status make_private_database_file(const std::filesystem::path& path);
// Moves from onto to unless `to` exists; "io_exists" when it does.
Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates a new temporary file "<folder>/.tmpXXXXXX" holding the bytes,
// flushed; returns its path.
Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view bytes);

}  // namespace korvanel::store::file_ops
