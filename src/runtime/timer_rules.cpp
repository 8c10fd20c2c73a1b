#include "runtime/timer_rules.h"
