#include "main/worker_modes.h"

#include "donation_music/clip_worker/worker.h"
#include "donation_music/recognition_worker/recognition_worker.h"

namespace korvanel::main {

int run_clip_decode_worker() { return donation_music::clip_audio::run_decode_worker(); }
int run_recognition_decode_worker() { return donation_music::recognition_worker::run_recognition_worker(); }

}  // namespace korvanel::main
