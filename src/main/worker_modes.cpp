#include "main/later_subsystems.h"

#include "donation_music/clip_audio/worker.h"

namespace korvanel::main {

int run_clip_decode_worker() { return donation_music::clip_audio::run_decode_worker(); }

}  // namespace korvanel::main
