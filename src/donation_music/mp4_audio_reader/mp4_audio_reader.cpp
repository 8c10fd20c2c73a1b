/*
 * Reads AAC audio out of an MP4-family file through FFmpeg, taking the bytes from a RangeSource
 * and giving back interleaved floats. State joins the two sides: FFmpeg calls its read and seek
 * functions for bytes, and the reader's methods share its contexts, its packet and its chosen
 * stream. After open, a caller runs open_decoder, then repeats next_packet and decode_packet;
 * without a decoder or a freshly read packet, decode_packet answers kNoPacket. A seek drops the
 * read packet and the decoder's history, so the loop goes on from the new place with next_packet.
 */
#include "donation_music/mp4_audio_reader/mp4_audio_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "sound/ffmpeg.h"

namespace korvanel::donation_music::audio::mp4_audio_reader {
namespace {

// The MP4 family is all the mov demuxer reads; AAC is the one codec a media
// host serves for this audio. Anything else in a file is refused, not tried.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kCodecWhitelist = "aac";
// No URL may be opened: the only bytes are the source's.
constexpr const char* kProtocolWhitelist = "none";

// Returns a bare Error, which converts to Status and to the Result types alike, so one helper
// serves both kinds of return.
Error fail(std::string_view code, std::string_view what) { return Error(std::string(code), std::string(what)); }

using sound::ff;

// In native order each set bit of the mask is one speaker, so a mask of 0x3 gives 2. Other orders
// have no such mask and use the stored count, raised to 0 first because a negative number would
// wrap in the unsigned result.
std::uint16_t channel_count(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) return static_cast<std::uint16_t>(av_popcount64(layout.u.mask));
    return static_cast<std::uint16_t>(std::max(layout.nb_channels, 0));
}

// Expects the packed name of the format, since planar names have no case here. Integers are
// divided by the size of their lowest value, so S16 -32768 becomes -1.0 and 32767 just under 1.0.
// The bytes are copied with memcpy because p need not be aligned for the wider type.
float sample_as_float(const std::uint8_t* p, AVSampleFormat packed) {
    switch (packed) {
        // U8 is unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives about
        // 0.992.
        case AV_SAMPLE_FMT_U8: return (static_cast<float>(*p) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: {
            std::int16_t v;
            std::memcpy(&v, p, sizeof v);
            return static_cast<float>(v) / 32768.0f;
        }
        case AV_SAMPLE_FMT_S32: {
            std::int32_t v;
            std::memcpy(&v, p, sizeof v);
            // A double holds every 32-bit integer exactly, so the one rounding is the final
            // narrowing to float.
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        case AV_SAMPLE_FMT_S64: {
            std::int64_t v;
            std::memcpy(&v, p, sizeof v);
            return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, p, sizeof v);
            return static_cast<float>(v);
        }
        default: return std::numeric_limits<float>::quiet_NaN();
    }
}

// Appends the frame's samples interleaved, from any sample format.
Status append_interleaved(const AVFrame& frame, std::uint16_t channels, std::vector<float>& out) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const AVSampleFormat packed = ff().av_get_packed_sample_fmt(format);
    const int bytes = ff().av_get_bytes_per_sample(format);
    if (bytes <= 0 || packed == AV_SAMPLE_FMT_NONE) return fail(kDecodeFailed, "unknown sample format");
    const bool planar = ff().av_sample_fmt_is_planar(format) != 0;
    // A frame's data array has room for AV_NUM_DATA_POINTERS planes; beyond that extended_data is
    // the only way to the remaining channels.
    if (planar && channels > AV_NUM_DATA_POINTERS && frame.extended_data == nullptr) {
        return fail(kDecodeFailed, "planar channels without data");
    }
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    out.reserve(out.size() + frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            // Planar audio has one plane per channel, packed audio has all channels in plane 0.
            // For stereo S16, frame 3 of channel 1 is byte 6 of plane 1 when planar, and byte (3 *
            // 2 + 1) * 2 = 14 of plane 0 when packed.
            const std::uint8_t* p = planar ? frame.extended_data[c] + i * static_cast<std::size_t>(bytes)
                                           : frame.extended_data[0] + (i * channels + c) * static_cast<std::size_t>(bytes);
            out.push_back(sample_as_float(p, packed));
        }
    }
    return ok_status();
}

}  // namespace

// The contexts (freed by the sound kit's own teardown) and the reader's place.
struct Mp4AudioReader::State : sound::DecodeContexts {
    // Borrowed, not owned: read and seek use it for as long as FFmpeg can call them.
    range_source::RangeSource* source = nullptr;
    // True from a successful next_packet until decode_packet sends the packet, or until a seek or
    // the next read drops it.
    bool packet_held = false;
    // Position in format->streams, which is not the same number as track.id, the id the container
    // gives the stream.
    int stream_index = -1;
    TrackInfo track;

    // FFmpeg's read callback; opaque is the State pointer that open gave to avio_alloc_context. A
    // source error becomes EIO, whatever its own code was, and so reaches next_packet as a plain
    // read failure.
    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<State*>(opaque);
        if (size <= 0) return 0;
        auto n = self->source->read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(size)));
        if (!n.ok()) return AVERROR(EIO);
        // FFmpeg wants the end of input as AVERROR_EOF, not as a count of 0.
        if (*n == 0) return AVERROR_EOF;
        return static_cast<int>(*n);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<State*>(opaque);
        // With AVSEEK_SIZE FFmpeg asks for the length and expects no move, so this is answered
        // before whence is read as an origin.
        if ((whence & AVSEEK_SIZE) != 0) return static_cast<std::int64_t>(self->source->total_bytes());
        range_source::SeekFrom from = range_source::SeekFrom::start;
        // AVSEEK_FORCE is a flag mixed into whence; left in, it would keep SEEK_SET and the others
        // from matching.
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: from = range_source::SeekFrom::start; break;
            case SEEK_CUR: from = range_source::SeekFrom::current; break;
            case SEEK_END: from = range_source::SeekFrom::end; break;
            default: return AVERROR(EINVAL);
        }
        auto at = self->source->seek(offset, from);
        if (!at.ok()) return AVERROR(EIO);
        return static_cast<std::int64_t>(*at);
    }
};

Mp4AudioReader::Mp4AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete: unique_ptr cannot delete the type that the header merely
// declares.
Mp4AudioReader::~Mp4AudioReader() = default;

// Contexts go into state as soon as they exist, so an early return frees them with it. The format
// context is the exception and is stored once it has opened.
Result<std::unique_ptr<Mp4AudioReader>> Mp4AudioReader::open(range_source::RangeSource& source) {
    if (const auto& loaded = sound::load_ffmpeg(); !loaded.ok()) {
        return fail(kDecoderUnavailable, loaded.error().message());
    }
    // The container starts at byte 0, wherever an earlier walk left the source.
    if (!source.seek(std::uint64_t{0}).ok()) return fail(kProbeFailed, "the source could not rewind");
    auto state = std::make_unique<State>();
    state->source = &source;
    state->packet = ff().av_packet_alloc();
    state->frame = ff().av_frame_alloc();
    if (state->packet == nullptr || state->frame == nullptr) return fail(kProbeFailed, "out of memory");

    // The buffer must come from av_malloc, because FFmpeg may free it and put another in its
    // place.
    auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kReadBufferBytes));
    if (buffer == nullptr) return fail(kProbeFailed, "out of memory");
    const bool seekable = source.seekable();
    // The callbacks keep the raw State pointer. Moving the unique_ptr into the reader later does
    // not move the State itself, so the pointer stays good.
    state->io = ff().avio_alloc_context(buffer, static_cast<int>(kReadBufferBytes), 0, state.get(), &State::read, nullptr,
                                   seekable ? &State::seek : nullptr);
    if (state->io == nullptr) {
        // No context took the buffer over, so it is still this function's to free.
        ff().av_free(buffer);
        return fail(kProbeFailed, "out of memory");
    }
    state->io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;

    AVFormatContext* format = ff().avformat_alloc_context();
    if (format == nullptr) return fail(kProbeFailed, "out of memory");
    // pb must be set before avformat_open_input, which would otherwise try to open the name it is
    // given. AVFMT_FLAG_CUSTOM_IO tells FFmpeg that the I/O context belongs to the caller and is
    // not to be closed with the format.
    format->pb = state->io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = &sound::refuse_io_open;

    AVDictionary* options = nullptr;
    ff().av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    ff().av_dict_set(&options, "codec_whitelist", kCodecWhitelist, 0);
    ff().av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
    // Options of the mov demuxer about data references, by which a track may point to media in
    // another file.
    ff().av_dict_set(&options, "enable_drefs", "0", 0);
    ff().av_dict_set(&options, "use_absolute_path", "0", 0);
    // "m4a" names the mov demuxer: the file-extension hint, and no probing of
    // other formats.
    const AVInputFormat* hint = ff().av_find_input_format("m4a");
    const int opened = ff().avformat_open_input(&format, "audio.m4a", hint, &options);
    // FFmpeg leaves the entries it did not use in the dictionary, so it is freed before the result
    // is looked at, on success and failure alike.
    ff().av_dict_free(&options);
    if (opened < 0) return fail(kProbeFailed, "the container could not be read");  // format freed by FFmpeg
    state->format = format;

    // No decoder is asked for here, so a track whose codec has none is still found and
    // open_decoder reports the problem.
    const int index = ff().av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return fail(kNoTrack, "no audio track");
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        // Lets the demuxer skip the other streams; decode_packet still compares the stream index
        // for itself.
        if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* stream = format->streams[index];
    state->stream_index = index;
    state->track.id = stream->id;
    // An unusable time base stays absent: seek then refuses and seconds_of gives NaN. Both divide
    // by these numbers, so they must be above zero.
    if (stream->time_base.num > 0 && stream->time_base.den > 0) {
        state->track.time_base = TimeBase{stream->time_base.num, stream->time_base.den};
    }
    return std::unique_ptr<Mp4AudioReader>(new Mp4AudioReader(std::move(state)));
}

const TrackInfo& Mp4AudioReader::track() const { return state_->track; }

// May be called again: the new context replaces the old one, which is freed once the new one has
// been allocated. It is stored before it is set up, so that state owns it if a later step fails.
Status Mp4AudioReader::open_decoder() {
    const AVStream* stream = state_->format->streams[state_->stream_index];
    const AVCodec* codec = ff().avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return fail(kDecoderUnavailable, "no decoder for the track's codec");
    AVCodecContext* decoder = ff().avcodec_alloc_context3(codec);
    if (decoder == nullptr) return fail(kDecoderUnavailable, "out of memory");
    ff().avcodec_free_context(&state_->decoder);
    state_->decoder = decoder;
    if (ff().avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return fail(kDecoderUnavailable, "parameters");
    // The time base lets the decoder move a buffer's time by the priming
    // samples it drops.
    decoder->pkt_timebase = stream->time_base;
    // A single thread means the decoder does not hold frames back for worker threads, so output
    // stays close to the packet that gave it.
    decoder->thread_count = 1;
    // The context frees this string with itself, so it needs a copy from FFmpeg's allocator, not
    // the constant.
    decoder->codec_whitelist = ff().av_strdup(kCodecWhitelist);
    if (ff().avcodec_open2(decoder, codec, nullptr) < 0) return fail(kDecoderUnavailable, "the decoder refused the track");
    return ok_status();
}

// 0 stands for no decoder yet or a rate that is not known.
std::uint32_t Mp4AudioReader::sample_rate() const {
    if (state_->decoder == nullptr || state_->decoder->sample_rate <= 0) return 0;
    return static_cast<std::uint32_t>(state_->decoder->sample_rate);
}

std::uint16_t Mp4AudioReader::channels() const {
    return state_->decoder == nullptr ? 0 : channel_count(state_->decoder->ch_layout);
}

Status Mp4AudioReader::seek(double seconds) {
    if (!state_->track.time_base || !std::isfinite(seconds) || seconds < 0) return fail(kSeekFailed, "bad time");
    const TimeBase tb = *state_->track.time_base;
    // Rounds down so the target is not later than asked: 2.5 s at 1/44100 is 110250 units.
    const double units = std::floor(seconds * tb.den / tb.num);
    // Checked while still a double, since casting a value beyond 64 bits is undefined; an infinite
    // product is caught here too.
    if (units > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return fail(kSeekFailed, "too far");
    // A seek to the start must land on the priming packets, which an edit
    // list places before time 0: the first kept frame needs them to decode
    // exactly. Asking for a time before every packet gives the first one.
    const std::int64_t target =
        units <= 0 ? std::numeric_limits<std::int64_t>::min() / 2 : static_cast<std::int64_t>(units);
    // The backward flag picks a point at or before the target. If this fails, the held packet and
    // the decoder are left as they were.
    if (ff().av_seek_frame(state_->format, state_->stream_index, target, AVSEEK_FLAG_BACKWARD) < 0) {
        return fail(kSeekFailed, "the container could not seek");
    }
    ff().av_packet_unref(state_->packet);
    state_->packet_held = false;
    // AAC frames overlap, so samples kept from the old place would otherwise mix into the first
    // frame of the new one.
    if (state_->decoder != nullptr) ff().avcodec_flush_buffers(state_->decoder);
    return ok_status();
}

// The old packet is released first, so after a failure or at the end nothing is held and
// decode_packet refuses.
Result<PacketInfo> Mp4AudioReader::next_packet() {
    ff().av_packet_unref(state_->packet);
    state_->packet_held = false;
    const int r = ff().av_read_frame(state_->format, state_->packet);
    if (r == AVERROR_EOF) return fail(kEndOfStream, "end of the stream");
    if (r < 0) return fail(kReadFailed, "the container could not be read");
    state_->packet_held = true;
    PacketInfo info;
    info.track_id = state_->format->streams[state_->packet->stream_index]->id;
    // Presentation time is preferred and decoding time is the fallback; with neither, the
    // timestamp stays absent.
    if (state_->packet->pts != AV_NOPTS_VALUE) {
        info.timestamp = state_->packet->pts;
    } else if (state_->packet->dts != AV_NOPTS_VALUE) {
        info.timestamp = state_->packet->dts;
    }
    info.size = static_cast<std::size_t>(std::max(state_->packet->size, 0));
    return info;
}

// Multiplies by num / den: 66150 at 1/44100 is 1.5 s.
double Mp4AudioReader::seconds_of(std::int64_t timestamp) const {
    if (!state_->track.time_base) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(timestamp) * state_->track.time_base->num / state_->track.time_base->den;
}

Result<DecodedBuffer> Mp4AudioReader::decode_packet() {
    if (!state_->packet_held || state_->decoder == nullptr || state_->packet->stream_index != state_->stream_index) {
        return fail(kNoPacket, "no packet of the track to decode");
    }
    const std::int64_t packet_pts = state_->packet->pts;
    // A refused packet stays held; one that was sent cannot be decoded a second time.
    if (ff().avcodec_send_packet(state_->decoder, state_->packet) < 0) return fail(kDecodeFailed, "the packet did not decode");
    state_->packet_held = false;

    DecodedBuffer out;
    bool first = true;
    // One packet may give no frame, one or several, so the decoder is drained until it asks for
    // more input.
    for (;;) {
        const int r = ff().avcodec_receive_frame(state_->decoder, state_->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return fail(kDecodeFailed, "the packet did not decode");
        const AVFrame& frame = *state_->frame;
        const auto rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
        const std::uint16_t channels = channel_count(frame.ch_layout);
        if (first) {
            out.sample_rate = rate;
            out.channels = channels;
            // The frame's own time comes first because the decoder has already moved it past
            // dropped priming; the packet's time has not been moved.
            if (frame.pts != AV_NOPTS_VALUE) {
                out.start_seconds = seconds_of(frame.pts);
            } else if (packet_pts != AV_NOPTS_VALUE) {
                out.start_seconds = seconds_of(packet_pts);
            }
            first = false;
        } else if (rate != out.sample_rate || channels != out.channels) {
            ff().av_frame_unref(state_->frame);
            return fail(kDecodeFailed, "one packet gave buffers of two formats");
        }
        if (channels == 0) {
            ff().av_frame_unref(state_->frame);
            return fail(kDecodeFailed, "a buffer without channels");
        }
        // The frame is released before the result is checked, so both outcomes free it. frames
        // counts per channel: 1024 stereo frames add 1024 here and 2048 values to samples.
        Status appended = append_interleaved(frame, channels, out.samples);
        out.frames += static_cast<std::uint64_t>(std::max(frame.nb_samples, 0));
        ff().av_frame_unref(state_->frame);
        if (!appended.ok()) return appended.error();
    }
    if (first) {
        // No frame yet (priming dropped whole): an empty buffer in the
        // stream's own format.
        out.sample_rate = sample_rate();
        out.channels = channels();
    }
    return out;
}

}  // namespace korvanel::donation_music::audio::mp4_audio_reader
