// The process modes in which the program runs as one of its own decode
// workers: started by the program itself with a switch as the first argument
// (entry.cpp's table), they speak the worker protocol on the standard streams
// and never start the shell.
#pragma once

namespace korvanel::main {

// The worker modes' entry points; they return the process exit code.
int run_clip_decode_worker();
int run_recognition_decode_worker();
int run_sound_check_worker();

}  // namespace korvanel::main
