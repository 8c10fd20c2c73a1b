#include "throwing_sticker/warudo/plugin_template.h"

#include <zlib.h>


namespace korvanel::throwing_sticker::warudo {

// Generated at build time from resources/warudo by the asset embedder.
bool warudo_resource(std::string_view key, std::string_view& deflated, std::size_t& inflated_size);

namespace {

std::string inflate_resource(std::string_view key) {
    std::string_view deflated;
    std::size_t size = 0;
    if (!warudo_resource(key, deflated, size)) return {};
    std::string out(size, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    if (rc != Z_STREAM_END || stream.total_out != size) return {};
    return out;
}

}  // namespace

const std::string& plugin_template() {
    static const std::string text = inflate_resource("KorvanelBridge.cs.template");
    return text;
}

const std::string& explosion_wav() {
    static const std::string sound = inflate_resource("explosion.wav");
    return sound;
}

}  // namespace korvanel::throwing_sticker::warudo
