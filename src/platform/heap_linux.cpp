#include "platform/heap.h"

#include <malloc.h>

namespace korvanel::platform {

// glibc returns free pages from inside the heap too, not only its top, so the
// freed nodes of a parsed document go back even below live allocations.
void release_free_heap() { ::malloc_trim(0); }

}  // namespace korvanel::platform
