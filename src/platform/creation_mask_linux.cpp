#include "platform/creation_mask.h"

#include <sys/stat.h>

namespace korvanel::platform {

// umask() cannot fail and answers only the mask it replaced, so the mask is
// read by setting one; the first one set already takes the two write bits
// away, so nothing made between the two calls is writable by others.
unsigned restrict_creation_mask() {
    const mode_t before = ::umask(S_IWGRP | S_IWOTH);
    const mode_t after = before | S_IWGRP | S_IWOTH;
    ::umask(after);
    return static_cast<unsigned>(after);
}

}  // namespace korvanel::platform
