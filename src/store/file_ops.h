// File steps shared by the starter-file install and the profile backup: every
// file is written aside and flushed before it is published (the platform's
// atomic files), and publishing never replaces a file that appeared
// meanwhile. Internal to the store.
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
// Creates a new file with owner-only permissions, whole or not at all;
// "io_exists" (nothing changed) when the name is taken, also by a file that
// appeared meanwhile.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Makes a database file owner-only before SQLite opens it. SQLite creates a
// missing file readable by everyone (0644 under the usual umask) and gives
// its -wal, -shm and journal files the main file's mode, so the main file is
// created here first, empty and 0600; one that exists loses the access of
// group and others. A name SQLite treats specially (":memory:", a "file:"
// URI) is left alone; failures other than creating the file are SQLite's
// open's to report.
Status make_private_database_file(const std::filesystem::path& path);

}  // namespace korvanel::store::file_ops
