/*
 * Measures how long a WAV or MP3 held in memory plays by decoding all of it and counting samples.
 * Memory feeds the bytes to FFmpeg through callbacks, open_input and then open_decoder prepare the
 * contexts, and the loop in decoded_length_ms sends packets while drain counts and drops the
 * frames. One Decode on the stack owns everything made on the way, so an early return releases it.
 * Damage in the audio track fails the call instead of giving a shorter length.
 */
#include "sound/sound.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "sound/ffmpeg.h"

namespace korvanel::sound {

namespace {

// The containers and codecs an alert's sound may use: what the browser's own
// decoder plays in a WAV or an MP3. Anything else in a file is refused, not
// tried.
constexpr const char* kFormatWhitelist = "wav,mp3";
// Applied twice, to the container's options and to the decoder context, since each does its own
// check.
constexpr const char* kCodecWhitelist = "pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,mp3float,mp3";
constexpr std::size_t kReadBufferBytes = 32 * 1024;

Error failed(std::string_view what) { return Error(std::string(kDecodeFailed), std::string(what)); }

// A read position over bytes it does not own, so they must outlive the decode. The position never
// passes the end, which keeps the subtraction in read from wrapping.
struct Memory {
    std::string_view bytes;
    std::size_t at = 0;

    static int read(void* opaque, std::uint8_t* out, int size) {
        auto* self = static_cast<Memory*>(opaque);
        if (size <= 0) return 0;
        // With 100000 bytes and the position at 98304, a request for 32768 returns the last 1696.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), self->bytes.size() - self->at);
        // FFmpeg expects this code at the end of the data, not a count of zero.
        if (n == 0) return AVERROR_EOF;
        std::memcpy(out, self->bytes.data() + self->at, n);
        self->at += n;
        return static_cast<int>(n);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<Memory*>(opaque);
        const auto size = static_cast<std::int64_t>(self->bytes.size());
        // A question about the total size, not a move; the position stays.
        if ((whence & AVSEEK_SIZE) != 0) return size;
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: base = 0; break;
            case SEEK_CUR: base = static_cast<std::int64_t>(self->at); break;
            case SEEK_END: base = size; break;
            default: return AVERROR(EINVAL);
        }
        // The upper bound is tested first and without adding, so a huge offset cannot overflow.
        // With 1000 bytes and the position at 400, a relative seek of 600 lands on the end, while
        // 601 and -401 are refused and move nothing.
        if (offset > size - base || base + offset < 0) return AVERROR(EINVAL);
        self->at = static_cast<std::size_t>(base + offset);
        return base + offset;
    }
};

// Everything one decode holds.
struct Decode : DecodeContexts {
    // FFmpeg holds this member's address, so a Decode must not move; the base's deleted copying
    // ensures that.
    Memory memory;
};

Status open_input(Decode& d, Container container) {
    // Must come from FFmpeg's allocator, because FFmpeg may free or replace it.
    auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kReadBufferBytes));
    if (buffer == nullptr) return failed("out of memory");
    d.io = ff().avio_alloc_context(buffer, static_cast<int>(kReadBufferBytes), 0, &d.memory, &Memory::read, nullptr,
                                   &Memory::seek);
    if (d.io == nullptr) {
        // No context owns the buffer yet, so the destructor would not find it.
        ff().av_free(buffer);
        return failed("out of memory");
    }
    // Kept in a local until the open succeeds: a failed open frees it, and d must not free it
    // again.
    AVFormatContext* format = ff().avformat_alloc_context();
    if (format == nullptr) return failed("out of memory");
    format->pb = d.io;
    // Tells FFmpeg that io is the caller's and must survive the closing of the format.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = &refuse_io_open;
    AVDictionary* options = nullptr;
    ff().av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    ff().av_dict_set(&options, "codec_whitelist", kCodecWhitelist, 0);
    ff().av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The container the content was typed as, and no probing of others.
    const AVInputFormat* input = ff().av_find_input_format(container == Container::wav ? "wav" : "mp3");
    const int opened = ff().avformat_open_input(&format, "", input, &options);
    // The open leaves unused options behind, so they are freed before its result is looked at.
    ff().av_dict_free(&options);
    if (opened < 0) return failed("the container could not be read");  // format freed by FFmpeg
    d.format = format;
    return ok_status();
}

Status open_decoder(Decode& d, int& stream_index) {
    // An MP3's stream is typed only once its first frames are read.
    if (ff().avformat_find_stream_info(d.format, nullptr) < 0) return failed("the stream could not be read");
    // The index need not be 0: an MP3 with a cover picture has a stream for that too.
    stream_index = ff().av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_index < 0) return failed("no audio track");
    const AVStream* stream = d.format->streams[stream_index];
    const AVCodec* codec = ff().avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return failed("no decoder for the track's codec");
    d.decoder = ff().avcodec_alloc_context3(codec);
    if (d.decoder == nullptr) return failed("out of memory");
    if (ff().avcodec_parameters_to_context(d.decoder, stream->codecpar) < 0) return failed("track parameters");
    d.decoder->thread_count = 1;
    // A damaged frame fails the decode instead of being hidden as silence.
    d.decoder->err_recognition |= AV_EF_EXPLODE | AV_EF_BUFFER;
    // Duplicated because the context frees this string itself, and set before the open that checks
    // it.
    d.decoder->codec_whitelist = ff().av_strdup(kCodecWhitelist);
    if (ff().avcodec_open2(d.decoder, codec, nullptr) < 0) return failed("the decoder refused the track");
    // One packet and one frame serve the whole decode, emptied after each use.
    d.packet = ff().av_packet_alloc();
    d.frame = ff().av_frame_alloc();
    if (d.packet == nullptr || d.frame == nullptr) return failed("out of memory");
    return ok_status();
}

struct Count {
    std::uint64_t samples = 0;
    int rate = 0;
    // Multiplies before dividing: 66150 samples at 44100 Hz give 1500 ms. Before the first frame
    // the rate is 0 and so is the length.
    std::uint64_t ms() const { return rate > 0 ? samples * 1000 / static_cast<std::uint64_t>(rate) : 0; }
};

// Takes every frame the decoder has ready.
Status drain(Decode& d, Count& count, std::uint64_t max_ms) {
    for (;;) {
        const int r = ff().avcodec_receive_frame(d.decoder, d.frame);
        // Either the decoder wants another packet or it has been flushed; both end this round
        // normally.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok_status();
        if (r < 0) return failed("a frame did not decode");
        const int rate = d.frame->sample_rate;
        const int samples = d.frame->nb_samples;
        ff().av_frame_unref(d.frame);
        // Samples of different rates cannot be added into one length, so a change of rate fails.
        if (rate <= 0 || samples < 0 || (count.rate != 0 && rate != count.rate)) return failed("frames of two rates");
        count.rate = rate;
        // FFmpeg counts these per channel, so stereo does not double the length.
        count.samples += static_cast<std::uint64_t>(samples);
        // Checked after each frame to stop early. The length is rounded down, so at 44100 Hz a
        // limit of 1000 ms lets 44144 samples pass and stops at 44145.
        if (count.ms() > max_ms) return Error(std::string(kTooLong), "longer than the limit");
    }
}

}  // namespace

Result<std::uint64_t> decoded_length_ms(std::string_view bytes, Container container, std::uint64_t max_ms) {
    // Must come first, as every later step calls through ff().
    if (const auto& loaded = load_ffmpeg(); !loaded.ok()) return loaded.error();
    if (bytes.empty()) return failed("no data");
    Decode d;
    // Set before open_input, which already reads from it.
    d.memory.bytes = bytes;
    KV_TRY_STATUS(open_input(d, container));
    int stream_index = -1;
    KV_TRY_STATUS(open_decoder(d, stream_index));
    Count count;
    for (;;) {
        const int r = ff().av_read_frame(d.format, d.packet);
        if (r == AVERROR_EOF) break;
        if (r < 0) return failed("the container could not be read");
        const bool ours = d.packet->stream_index == stream_index;
        // A packet the container itself found cut short or damaged.
        const bool corrupt = (d.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const int sent = ours && !corrupt ? ff().avcodec_send_packet(d.decoder, d.packet) : 0;
        // Emptied on every path before any return; the flags tested below were copied out because
        // this resets them.
        ff().av_packet_unref(d.packet);
        if (ours && corrupt) return failed("a packet is cut short or damaged");
        if (sent < 0) return failed("a packet did not decode");
        // Emptying the decoder after each packet leaves it room to accept the next one.
        if (ours) KV_TRY_STATUS(drain(d, count, max_ms));
    }
    // A null packet marks the end, so the decoder releases frames it still holds for the last
    // drain.
    if (ff().avcodec_send_packet(d.decoder, nullptr) < 0) return failed("the decoder could not finish");
    KV_TRY_STATUS(drain(d, count, max_ms));
    if (count.samples == 0) return failed("no sound");
    // A very short sound still counts: 20 samples at 44100 Hz round down to 0 ms and are reported
    // as 1.
    return std::max<std::uint64_t>(count.ms(), 1);
}

}  // namespace korvanel::sound
