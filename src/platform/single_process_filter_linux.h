// A seccomp filter that keeps a process to itself: fork, vfork and clone
// without CLONE_THREAD fail with EPERM, clone3 answers ENOSYS (its flags sit
// in memory the filter cannot read, and the C library then falls back to
// clone), threads still start. It holds for root too, where RLIMIT_NPROC
// does not bind. Built in the parent as a plain array, so installing it
// between fork and exec allocates nothing.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace korvanel::platform::detail {

std::vector<sock_filter> single_process_filter();

// Async-signal-safe: no-new-privileges, then the filter.
int install_single_process_filter(const std::vector<sock_filter>& filter);

}  // namespace korvanel::platform::detail
