/*
 * Opens libavutil, libavcodec and libavformat at run time and fills one table with the addresses
 * of the functions the sound code calls. A static keeps the outcome, so later calls only read it,
 * and the clean-up of DecodeContexts goes through the same table.
 */
#include "sound/ffmpeg.h"

#include <dlfcn.h>

#include <cerrno>
#include <string>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace korvanel::sound {

namespace {

// For example, "avutil" with major 59 gives "libavutil.so.59". The major must match the headers,
// whose struct layouts the callers use directly.
std::string soname(const char* library, int major) {
    return std::string("lib") + library + ".so." + std::to_string(major);
}

Error unavailable(std::string what) { return Error(std::string(kDecoderUnavailable), std::move(what)); }

}  // namespace

const Result<const Ffmpeg*>& load_ffmpeg() {
    static const Result<const Ffmpeg*> loaded = []() -> Result<const Ffmpeg*> {
        // In dependency order, each kept open for the life of the process.
        void* util = ::dlopen(soname("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
        // Once one open fails the next is not tried, so dlerror() below still describes the first
        // failure.
        void* codec = util ? ::dlopen(soname("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        void* format = codec ? ::dlopen(soname("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (format == nullptr) {
            const char* why = ::dlerror();
            return unavailable(std::string("the FFmpeg libraries could not be loaded: ") + (why ? why : "?"));
        }
        // Static because its address is handed out and must outlive this lambda.
        static Ffmpeg api;
        // The macro's first word names the handle above that holds the function.
#define KORVANEL_FFMPEG_RESOLVE(library, name)                               \
    api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (api.name == nullptr) return unavailable("FFmpeg has no " #name);
        KORVANEL_FFMPEG_FUNCTIONS(KORVANEL_FFMPEG_RESOLVE)
#undef KORVANEL_FFMPEG_RESOLVE
        api.av_log_set_level(AV_LOG_QUIET);
        return &api;
    }();
    return loaded;
}

const Ffmpeg& ff() { return **load_ffmpeg(); }

DecodeContexts::~DecodeContexts() {
    if (!load_ffmpeg().ok()) return;  // nothing can have been made
    ff().av_frame_free(&frame);
    ff().av_packet_free(&packet);
    ff().avcodec_free_context(&decoder);
    // Closed before io, which it reads through; with custom I/O, closing leaves io to be freed
    // here.
    if (format != nullptr) ff().avformat_close_input(&format);
    if (io != nullptr) {
        // Frees the context's current buffer, since FFmpeg may have replaced the one first given.
        ff().av_freep(&io->buffer);
        ff().avio_context_free(&io);
    }
}

int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace korvanel::sound
