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

int run_recognition_decode_worker() { return worker_not_available("The music recognition decode worker"); }

std::optional<Status> apply_update(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--apply-update") return std::nullopt;
    return Status(Error("apply_update_not_available", "The update helper is not available in this build"));
}

void install_crash_marker_hook(const std::filesystem::path&) {
    // Crash reports are not part of this build: no marker is written, so the
    // next start finds none.
}

bool has_pending_restore(const AppConfig&) { return false; }

Status apply_pending_restore(const AppConfig&) { return {}; }

}  // namespace korvanel::main
