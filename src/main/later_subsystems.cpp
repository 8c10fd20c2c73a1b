#include "main/later_subsystems.h"

#include <cstdio>
#include <string_view>

namespace korvanel::main {
namespace {

// The worker protocol's failure code.
constexpr int kWorkerFailure = 2;

int worker_not_available(std::string_view what) {
    std::fprintf(stderr, "%.*s is not available in this build\n", static_cast<int>(what.size()), what.data());
    return kWorkerFailure;
}

}  // namespace

int run_clip_decode_worker() { return worker_not_available("The music clip decode worker"); }

bool has_pending_restore(const AppConfig&) { return false; }

Status apply_pending_restore(const AppConfig&) { return {}; }

}  // namespace korvanel::main
