// The clip audio job: a registered source leased, its window cut into a
// read-only WAV by the confined decode worker, and the video's cached
// resolution dropped after a failure that says the upstream URL went bad.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "donation_music/clip_audio/collect.h"
#include "donation_music/clip_registry/clip_registry.h"

namespace korvanel::donation_music::clip_audio {

// Blocking; the caller runs it on the blocking pool. `engine_directory`
// holds the `clips` folder; `executable` is the program itself (tests give
// scripted workers).
Result<DecodedClip> decode_clip_audio(audio::MusicAudioState& state, const audio::AudioReference& reference,
                                      std::shared_ptr<std::atomic<bool>> cancel, const ClipWindow& window,
                                      const std::filesystem::path& engine_directory,
                                      const std::filesystem::path& executable);

// The same job awaited from a task: it runs on `blocking` (the runtime's
// blocking pool), and an awaiting operation that is cancelled (a task
// aborted, the losing side of a race) or dropped before the answer came sets
// the cancel flag, so the worker is stopped within one poll and never
// outlives the job that wanted it.
boost::asio::awaitable<Result<DecodedClip>> decode_clip_audio(boost::asio::any_io_executor blocking,
                                                              std::shared_ptr<audio::MusicAudioState> state,
                                                              audio::AudioReference reference,
                                                              std::shared_ptr<std::atomic<bool>> cancel,
                                                              ClipWindow window,
                                                              std::filesystem::path engine_directory,
                                                              std::filesystem::path executable);

// The failures after which the next request resolves the video again.
bool drops_cached_resolution(std::string_view code);

}  // namespace korvanel::donation_music::clip_audio
