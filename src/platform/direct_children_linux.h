// Children this program starts outside any process job (the browser opener,
// the restart): their caller waits for them, so the job thread must neither
// reap them nor count them, or their descendants, to a job. Internal to the
// platform layer.
#pragma once

#include <functional>
#include <mutex>

#include "platform/process_job.h"

namespace korvanel::platform::detail {

// Held while such a child is started and noted, and while the job thread
// decides about our children, so a child is noted before it can be judged.
std::mutex& direct_children_mutex();
void note_direct_child(int pid);     // caller holds the mutex
bool is_direct_child(int pid);       // caller holds the mutex
// Drops the noted pids for which `still_there` is false (caller holds the mutex).
void forget_direct_children_except(const std::function<bool(int)>& still_there);

// How a child ended, from waitpid's status.
ChildExit decode_wait_status(int status);

}  // namespace korvanel::platform::detail
