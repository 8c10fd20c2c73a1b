// What the program makes on disk (its folders, the media it serves, logs,
// backups) is never writable by another user of the machine, whatever mask
// it was started under: another user could otherwise plant a file that the
// program serves or reads back.
#pragma once

namespace korvanel::platform {

// Takes group and other write out of the process's file-creation mask, which
// every folder and file the program and its child processes make goes
// through; whatever else the mask held (a stricter mask the user set) stays.
// Answers the mask in force afterwards. Call it first, while one thread runs.
unsigned restrict_creation_mask();

}  // namespace korvanel::platform
