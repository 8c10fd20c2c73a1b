// The parent's side of the clip decode worker: the program's own executable
// started as a confined child (its own session and death signal, 20 s of
// CPU, 256 MiB of writable memory, no core file, lower priority, one process,
// an empty environment, 55 s of wall time), fed the request, its output
// collected into a read-only clip, and every ending mapped to one code.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "donation_music/clip_audio/collect.h"

namespace korvanel::donation_music::clip_audio {

inline constexpr std::string_view kWorkerSwitch = "--music-clip-decode-worker";
inline constexpr std::chrono::milliseconds kWorkerPoll{25};
inline constexpr std::chrono::seconds kWorkerWallLimit{55};
inline constexpr std::uint64_t kWorkerCpuSeconds = 20;
inline constexpr std::uint64_t kWorkerMemory = 256ull * 1024 * 1024;

struct WorkerLaunch {
    std::filesystem::path executable;  // the program itself; tests give scripted workers
    std::string request;               // the DecodeRequest's JSON
    ClipWindow window;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<const std::atomic<bool>> revoked;  // the registry entry's; may be empty
    std::filesystem::path clips_folder;
    std::chrono::milliseconds wall_limit = kWorkerWallLimit;
};

// Blocking; runs on the blocking pool for the life of the worker.
Result<DecodedClip> launch_decode_worker(const WorkerLaunch& launch);

}  // namespace korvanel::donation_music::clip_audio
