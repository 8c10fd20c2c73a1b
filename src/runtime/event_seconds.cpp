#include "runtime/event_seconds.h"
