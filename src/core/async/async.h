// The async kit's front door: the runtime, channels, broadcast ring, the
// shutdown signal and task handles.
#pragma once

#include "core/async/broadcast.h"
#include "core/async/channel.h"
#include "core/async/io_runtime.h"
#include "core/async/shutdown.h"
#include "core/async/task.h"
