// The bounded walk of an MP4 (M4A) audio file that runs before the demuxer
// and the AAC decoder see it: only a plain AAC audio layout whose counts,
// sizes, offsets and nesting stay within fixed limits gets through, and the
// sample tables of every track must describe chunks inside the file. The
// walk reads box headers and the payloads of a few top-level boxes only;
// `mdat` is never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::donation_music::audio::mp4_preflight {

inline constexpr std::string_view kDecodeFailed = "music_recognition_decode_failed";
inline constexpr std::string_view kSourceTooLarge = "music_recognition_source_too_large";

inline constexpr std::uint64_t kMinFileSize = 8;
inline constexpr std::uint64_t kMaxFileSize = 128ull * 1024 * 1024;
inline constexpr int kMaxDepth = 12;
inline constexpr std::uint32_t kMaxBoxes = 4096;
inline constexpr std::uint32_t kMaxTopLevelBoxes = 128;
inline constexpr std::uint32_t kMaxTracks = 8;
inline constexpr std::uint64_t kMaxPayloadTotal = 8ull * 1024 * 1024;

using Bytes = std::span<const std::uint8_t>;

// What the preflight needs of a source: its length, absolute seeks, exact
// reads and the not-seekable flag the demuxer later reads. The range source
// over the media host implements it; tests use a memory source.
class PreflightSource {
public:
    virtual ~PreflightSource() = default;
    virtual std::uint64_t byte_length() const = 0;
    virtual Status seek(std::uint64_t position) = 0;
    virtual Status read_exact(std::span<std::uint8_t> out) = 0;
    virtual void set_not_seekable(bool not_seekable) = 0;
};

struct PreflightBudget {
    std::uint32_t boxes = 0;
    std::uint32_t tracks = 0;
    std::uint64_t file_size = 0;
    bool fragmented = false;
};

struct StscEntry {
    std::uint32_t first_chunk = 0;
    std::uint32_t samples_per_chunk = 0;
    std::uint32_t description_index = 0;
};

struct TrackTables {
    std::optional<std::vector<std::uint32_t>> sample_sizes;
    std::optional<std::vector<StscEntry>> sample_to_chunk;
    std::optional<std::vector<std::uint64_t>> chunk_offsets;
    std::optional<std::uint32_t> time_to_sample_total;
    bool sample_description_seen = false;
    bool media_header_seen = false;
    bool sample_table_seen = false;
};

struct BoxHeader {
    std::string_view name() const { return {type.data(), type.size()}; }
    std::array<char, 4> type{};
    Bytes payload;
    std::size_t next = 0;  // position after the box in the span it was read from
};

struct Descriptor {
    std::uint8_t tag = 0;
    Bytes payload;
    std::size_t next = 0;
};

Status preflight_source(PreflightSource& source);
Status check_mp4(PreflightBudget& budget, Bytes span, int depth, TrackTables& tables, bool item_list);
Result<BoxHeader> read_box_header(Bytes span, std::size_t position);
Status check_track_tables(const TrackTables& tables, bool fragmented, std::uint64_t file_size);
Status check_esds(Bytes payload);
Status check_sidx(Bytes payload);
Status check_tfhd(Bytes payload, std::uint64_t file_size);
Status check_trun(Bytes payload);
Result<Descriptor> read_descriptor(Bytes span, std::size_t position);

}  // namespace korvanel::donation_music::audio::mp4_preflight
