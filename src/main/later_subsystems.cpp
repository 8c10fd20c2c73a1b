#include "main/later_subsystems.h"

#include "donation_music/clip_audio/worker.h"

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

int run_clip_decode_worker() { return donation_music::clip_audio::run_decode_worker(); }

int run_recognition_decode_worker() { return worker_not_available("The music recognition decode worker"); }

}  // namespace korvanel::main
