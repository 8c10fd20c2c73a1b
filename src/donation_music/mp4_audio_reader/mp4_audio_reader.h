// The audio demuxer and AAC decoder over a range source: FFmpeg reads the
// M4A file through the source only (no protocol, no external reference, the
// MP4 family of containers and the AAC decoder alone), and each step is one
// operation the caller's own packet loop drives. FFmpeg stays behind this
// header, so a caller sees plain values and stable codes.
//
// The decoder drops the encoder's priming samples that the container's edit
// list marks, and moves a buffer's start by what it dropped: the first kept
// frame of a file encoded with priming starts at 0, so a clip from 0 is exact.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "donation_music/audio/range_source/range_source.h"

namespace korvanel::donation_music::audio::mp4_audio_reader {

// Codes of the reader; each packet loop maps them to its own.
inline constexpr std::string_view kProbeFailed = "mp4_audio_probe_failed";
inline constexpr std::string_view kNoTrack = "mp4_audio_no_track";
inline constexpr std::string_view kNoTimeBase = "mp4_audio_no_time_base";
inline constexpr std::string_view kDecoderUnavailable = "mp4_audio_decoder_unavailable";
inline constexpr std::string_view kSeekFailed = "mp4_audio_seek_failed";
inline constexpr std::string_view kEndOfStream = "mp4_audio_end_of_stream";
inline constexpr std::string_view kReadFailed = "mp4_audio_read_failed";
inline constexpr std::string_view kDecodeFailed = "mp4_audio_decode_failed";
inline constexpr std::string_view kNoPacket = "mp4_audio_no_packet";

inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

struct TimeBase {
    int num = 0;
    int den = 0;
};

struct TrackInfo {
    int id = -1;
    std::optional<TimeBase> time_base;
};

struct PacketInfo {
    int track_id = -1;
    std::optional<std::int64_t> timestamp;  // time-base units
    std::size_t size = 0;
};

// One decoded buffer as interleaved 32-bit floats, whatever the decoder's own
// sample format was. `start_seconds` is the time of its first frame (absent
// when neither the buffer nor its packet carried one).
struct DecodedBuffer {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames = 0;
    std::optional<double> start_seconds;
    std::vector<float> samples;
};

class Mp4AudioReader {
public:
    ~Mp4AudioReader();
    Mp4AudioReader(const Mp4AudioReader&) = delete;
    Mp4AudioReader& operator=(const Mp4AudioReader&) = delete;

    // Probes the container (hint "m4a", 64 KiB read buffer); seekable unless
    // the source's not-seekable flag is set. Takes the default audio track.
    // The source must outlive the reader.
    static Result<std::unique_ptr<Mp4AudioReader>> open(range_source::RangeSource& source);

    const TrackInfo& track() const;

    // Makes the decoder for the track's codec; its output rate and channel
    // count (the bits of its channel set) are known afterwards.
    Status open_decoder();
    std::uint32_t sample_rate() const;
    std::uint16_t channels() const;

    // Accurate seek on the track to `seconds`; packets then come from at or
    // before that time. Resets the decoder.
    Status seek(double seconds);

    // The next packet of any track; kEndOfStream at the end, kReadFailed when
    // the source or the container failed.
    Result<PacketInfo> next_packet();

    // Decodes the packet last read (of the track). A packet may give no frame
    // (all priming, or the decoder still filling); `frames` is then 0.
    Result<DecodedBuffer> decode_packet();

    double seconds_of(std::int64_t timestamp) const;

    struct State;

private:
    explicit Mp4AudioReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvanel::donation_music::audio::mp4_audio_reader
