// The system room's front door: the self-update (the Updater and its routes'
// operations, the apply helper), the crash marker, the log-text redaction and
// the atomic file replacement that the support reports share.
#pragma once

#include "redaction/redaction.h"
#include "system/apply_update.h"
#include "system/atomic_write.h"
#include "system/crash_marker.h"
#include "system/manual_diagnostics.h"
#include "system/updater.h"
