// Giving the operating system back the heap that a large, short-lived
// allocation freed, so a one-time load does not stay in the program's
// resident memory for the rest of its run.
#pragma once

namespace korvanel::platform {

// Best effort; nothing to report when the allocator keeps its pages.
void release_free_heap();

}  // namespace korvanel::platform
