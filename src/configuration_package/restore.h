// A confirmed restore is never applied while the program runs: it is staged
// into "configuration-restore" under the data root, and the next start
// commits it before anything else opens the database. The commit keeps
// byte copies of every file it replaces and a journal of them; a marker
// written in the same database transaction as the settings tells a later
// start whether a cut-off commit is to be finished or undone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "configuration_package/configuration_package.h"
#include "core/error.h"
#include "core/json.h"

namespace korvanel::configuration_package::restore {

std::filesystem::path restore_folder(const AppConfig& config);

// `pending.korvanel` is a regular file.
bool has_pending_restore(const AppConfig& config);
Status stage_restore(const AppConfig& config, const ConfigurationPackage& package, std::string_view id);
// Through a temporary in the same folder, flushed before it replaces the
// target; folders are made on the way and a linked one is refused. Without
// `temp_name` the temporary has no name until it is whole (the platform's
// atomic write); with one, that name is used and reused.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, std::string temp_name = {});
// {"lastRestore": status.json or null, "pending": bool}
Result<Json> read_status(const AppConfig& config);
// Commits, finishes or undoes a staged restore; called once at start-up
// before the runtime exists. Success lets the start go on (a failed and
// undone restore is reported in status.json).
Status apply_pending_restore(const AppConfig& config);

// The trimmed text of the settings key file (the password of a staged
// package), made first when the file does not exist yet.
Result<std::string> load_key_text(const AppConfig& config);

}  // namespace korvanel::configuration_package::restore
