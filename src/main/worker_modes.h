// The calls the shell makes into subsystems that are not part of this build
// yet: the decode workers. Each says plainly that it is not available until
// its subsystem replaces it.
#pragma once

#include <optional>

#include "core/app_config.h"
#include "core/error.h"

namespace korvanel::main {

// The worker modes' entry points; they return the process exit code.
int run_clip_decode_worker();
int run_recognition_decode_worker();

}  // namespace korvanel::main
