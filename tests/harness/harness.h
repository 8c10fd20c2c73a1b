// The test harness's front door.
#pragma once

#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_mount.h"
#include "harness/test_ca.h"
