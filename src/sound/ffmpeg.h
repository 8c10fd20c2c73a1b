// FFmpeg's functions, opened by name the first time a sound is read. Linked
// into the program it would bring some ninety libraries (its codecs and
// theirs) into every process from its start, most of the resident memory of
// an idle program; opened here, only a process that reads a sound pays for
// them. Its major versions are those of the headers built against.
#pragma once

#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/error.h"

namespace korvanel::sound {

// The code of a failed load: the libraries are missing or lack a function.
inline constexpr std::string_view kDecoderUnavailable = "sound_decoder_unavailable";

#define KORVANEL_FFMPEG_FUNCTIONS(X) \
    X(util, av_log_set_level) \
    X(util, av_get_packed_sample_fmt) \
    X(util, av_get_bytes_per_sample) \
    X(util, av_sample_fmt_is_planar) \
    X(util, av_frame_free) \
    X(codec, av_packet_free) \
    X(codec, avcodec_free_context) \
    X(format, avformat_close_input) \
    X(util, av_freep) \
    X(format, avio_context_free) \
    X(codec, av_packet_alloc) \
    X(util, av_frame_alloc) \
    X(util, av_malloc) \
    X(format, avio_alloc_context) \
    X(util, av_free) \
    X(format, avformat_alloc_context) \
    X(util, av_dict_set) \
    X(format, av_find_input_format) \
    X(format, avformat_open_input) \
    X(format, avformat_find_stream_info) \
    X(util, av_dict_free) \
    X(format, av_find_best_stream) \
    X(codec, avcodec_find_decoder) \
    X(codec, avcodec_alloc_context3) \
    X(codec, avcodec_parameters_to_context) \
    X(util, av_strdup) \
    X(codec, avcodec_open2) \
    X(format, av_seek_frame) \
    X(codec, av_packet_unref) \
    X(codec, avcodec_flush_buffers) \
    X(format, av_read_frame) \
    X(codec, avcodec_send_packet) \
    X(codec, avcodec_receive_frame) \
    X(util, av_frame_unref)

struct Ffmpeg {
#define KORVANEL_FFMPEG_POINTER(library, name) decltype(&::name) name = nullptr;
    KORVANEL_FFMPEG_FUNCTIONS(KORVANEL_FFMPEG_POINTER)
#undef KORVANEL_FFMPEG_POINTER
};

// Loaded once, with the library's own log silenced (its reports would reach
// standard error); a failure stays, and every later call answers it
// (kDecoderUnavailable).
const Result<const Ffmpeg*>& load_ffmpeg();
// Only after load_ffmpeg() succeeded.
const Ffmpeg& ff();

// What one demux-and-decode over a custom reader holds, released in the
// reverse order of its making (a buffer the reader was given included).
struct DecodeContexts {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;

    DecodeContexts() = default;
    DecodeContexts(const DecodeContexts&) = delete;
    DecodeContexts& operator=(const DecodeContexts&) = delete;
    ~DecodeContexts();
};

// A container's opener of further files (io_open) that opens none: the only
// bytes a decode reads are the caller's.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

}  // namespace korvanel::sound
