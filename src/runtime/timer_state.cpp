#include "runtime/timer_state.h"
