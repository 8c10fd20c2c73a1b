// The platform layer's front door: Linux forms of the operating-system
// facilities the program needs.
#pragma once

#include "platform/atomic_file.h"
#include "platform/console.h"
#include "platform/creation_mask.h"
#include "platform/fatal_dialog.h"
#include "platform/folder_lock.h"
#include "platform/known_folders.h"
#include "platform/open_files.h"
#include "platform/open_url.h"
#include "platform/os_error.h"
#include "platform/pinned_folder.h"
#include "platform/process.h"
#include "platform/process_job.h"
#include "platform/secure_random.h"
#include "platform/signals.h"
#include "platform/unique_fd.h"
#include "platform/user_secret.h"
#include "platform/window_system.h"
