#include "runtime/history_bundle.h"
