// The clip decode worker: the process mode `--music-clip-decode-worker`. It
// reads one decode request on standard input, fetches and decodes the clip,
// writes the clip layout to standard output, and on failure exactly one
// canonical code and a line feed to standard error.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "donation_music/audio/audio_host.h"
#include "donation_music/settings.h"

namespace korvanel::donation_music::clip_audio {

// The process's exit code: 0 on success, 2 on failure.
int run_decode_worker();

// Opens the source at `url` and decodes `window` to `out_fd`.
Status run_decode_task(const audio::AudioUrl& url, const ClipWindow& window, int out_fd);

}  // namespace korvanel::donation_music::clip_audio
