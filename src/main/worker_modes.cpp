/*
 * Each entry point only forwards to the run function of the module that owns that worker and
 * returns its result unchanged as the exit code.
 */
#include "main/worker_modes.h"

#include "donation_music/clip_worker/worker.h"
#include "donation_music/recognition_worker/recognition_worker.h"
#include "sound/sound.h"

namespace korvanel::main {

int run_clip_decode_worker() { return donation_music::clip_audio::run_decode_worker(); }
int run_recognition_decode_worker() { return donation_music::recognition_worker::run_recognition_worker(); }
int run_sound_check_worker() { return sound::run_check_worker(); }

}  // namespace korvanel::main
