#include "runtime/money_event.h"
