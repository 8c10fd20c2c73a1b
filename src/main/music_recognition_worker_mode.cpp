#include "donation_music/recognition_worker/recognition_worker.h"
#include "main/later_subsystems.h"

namespace korvanel::main {

int run_recognition_decode_worker() { return donation_music::recognition_worker::run_recognition_worker(); }

}  // namespace korvanel::main
