/*
 * Writes and reads the JSON records of the decode worker and does the arithmetic that turns a
 * millisecond window into a WAV. A reader checks the length, passes the text through strict_object
 * for its shape, then pulls the fields through unsigned_field and text_field; it judges form and
 * integer width, not meaning. Meaning is judged by validate_request, whose window goes on to
 * plan_clip and from there, as a plan, to wav_header. The functions share no state, and failures
 * come back as coded errors.
 */
#include "donation_music/clip_audio/protocol.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "core/json.h"
#include "donation_music/audio/audio_host.h"

namespace korvanel::donation_music::clip_audio {
namespace {

// Whatever the breach, the code is kClipInvalid; the message alone tells which check failed.
Error protocol_invalid(std::string why) { return Error(std::string(kClipInvalid), "clip record refused: " + why); }

// The record's object with exactly `keys`, each once.
Result<JsonDocument> strict_object(std::string_view text, std::initializer_list<std::string_view> keys) {
    auto doc = parse_json_document(text, 4);
    if (!doc) return protocol_invalid(doc.error().message());
    if (!doc->value.is_object()) return protocol_invalid("not an object");
    // An object holds one value per key, so a repeat would not show in the size check below; the
    // parser's own list of duplicates shows it.
    if (!doc->duplicates.empty()) return protocol_invalid("key repeated");
    // Equal size plus presence of every wanted key rules out unknown keys. With six wanted, seven
    // keys fail here, while six with one misspelt pass here and fail in the loop. This relies on
    // `keys` having no repeats.
    if (doc->value.size() != keys.size()) return protocol_invalid("keys missing or unknown");
    for (std::string_view k : keys) {
        if (!doc->value.contains(std::string(k))) return protocol_invalid("key missing: " + std::string(k));
    }
    return std::move(*doc);
}

// Expects strict_object to have proved the key present. The value is compared with T's maximum
// before the cast, so a schema of 256 is refused instead of wrapping to 0 in its 8 bits. `out` is
// untouched on failure.
template <typename T>
Status unsigned_field(const Json& object, const char* key, T& out) {
    const Json& v = object.at(key);
    // A non-negative integer held as signed is accepted too; a negative number, a fraction or a
    // quoted number is refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return protocol_invalid(std::string(key) + " not an unsigned integer");
    }
    const auto value = v.get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return protocol_invalid(std::string(key) + " too large");
    out = static_cast<T>(value);
    return ok_status();
}

// Checks the type and nothing more: an empty string passes and is left for validate_request.
Status text_field(const Json& object, const char* key, std::string& out) {
    const Json& v = object.at(key);
    if (!v.is_string()) return protocol_invalid(std::string(key) + " not a string");
    out = v.get<std::string>();
    return ok_status();
}

// The length test also keeps out the empty string, for which all_of would return true.
bool video_id_ok(std::string_view id) {
    return id.size() == 11 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

}  // namespace

// The keys must stay in step with the list in read_decode_request, which refuses a record with one
// more or one fewer. The length is not checked here; decode_clip_audio compares it with
// kMaxRequestBytes before a launch.
std::string write_decode_request(const DecodeRequest& r) {
    OrderedJson j;
    j["schema"] = r.schema;
    j["videoId"] = r.video_id;
    j["sourceUrl"] = r.source_url;
    j["durationMs"] = r.duration_ms;
    j["startMs"] = r.start_ms;
    j["endMs"] = r.end_ms;
    return write_ordered(j);
}

std::string write_clip_header(const ClipHeader& h) {
    OrderedJson j;
    j["schema"] = h.schema;
    j["clipStartMs"] = h.clip_start_ms;
    j["clipEndMs"] = h.clip_end_ms;
    j["sampleRate"] = h.sample_rate;
    j["channels"] = h.channels;
    j["frames"] = h.frames;
    j["wavBytes"] = h.wav_bytes;
    return write_ordered(j);
}

std::string write_clip_stats(const ClipStats& s) {
    OrderedJson j;
    j["schema"] = s.schema;
    j["networkMs"] = s.network_ms;
    j["fetchedBytes"] = s.fetched_bytes;
    j["pages"] = s.pages;
    j["sourceTotalBytes"] = s.source_total_bytes;
    return write_ordered(j);
}

std::string write_clip_decode_stats(const ClipDecodeStats& s) {
    OrderedJson j;
    j["schema"] = s.schema;
    j["ok"] = s.ok;
    // An absent code is written as null, so the key is there in either case.
    j["code"] = s.code ? OrderedJson(*s.code) : OrderedJson(nullptr);
    j["samples"] = s.samples;
    j["networkMs"] = s.network_ms;
    j["fetchedBytes"] = s.fetched_bytes;
    j["pages"] = s.pages;
    j["sourceTotalBytes"] = s.source_total_bytes;
    return write_ordered(j);
}

// The size is tested before parsing, so an oversized text costs no parse. The default schema is
// overwritten by the one read: a record with schema 7 reads well and is refused later by
// validate_request.
Result<DecodeRequest> read_decode_request(std::string_view text) {
    if (text.size() > kMaxRequestBytes) return protocol_invalid("request too long");
    KV_TRY(const JsonDocument doc,
           strict_object(text, {"schema", "videoId", "sourceUrl", "durationMs", "startMs", "endMs"}));
    const Json& o = doc.value;
    DecodeRequest r;
    KV_TRY_STATUS(unsigned_field(o, "schema", r.schema));
    KV_TRY_STATUS(text_field(o, "videoId", r.video_id));
    KV_TRY_STATUS(text_field(o, "sourceUrl", r.source_url));
    KV_TRY_STATUS(unsigned_field(o, "durationMs", r.duration_ms));
    KV_TRY_STATUS(unsigned_field(o, "startMs", r.start_ms));
    KV_TRY_STATUS(unsigned_field(o, "endMs", r.end_ms));
    return r;
}

// Proves shape and width, not consistency: a header whose wavBytes disagrees with its frames still
// reads successfully.
Result<ClipHeader> read_clip_header(std::string_view text) {
    if (text.empty() || text.size() > kMaxRecordBytes) return protocol_invalid("header length");
    KV_TRY(const JsonDocument doc, strict_object(text, {"schema", "clipStartMs", "clipEndMs", "sampleRate",
                                                        "channels", "frames", "wavBytes"}));
    const Json& o = doc.value;
    ClipHeader h;
    KV_TRY_STATUS(unsigned_field(o, "schema", h.schema));
    KV_TRY_STATUS(unsigned_field(o, "clipStartMs", h.clip_start_ms));
    KV_TRY_STATUS(unsigned_field(o, "clipEndMs", h.clip_end_ms));
    KV_TRY_STATUS(unsigned_field(o, "sampleRate", h.sample_rate));
    KV_TRY_STATUS(unsigned_field(o, "channels", h.channels));
    KV_TRY_STATUS(unsigned_field(o, "frames", h.frames));
    KV_TRY_STATUS(unsigned_field(o, "wavBytes", h.wav_bytes));
    return h;
}

Result<ClipStats> read_clip_stats(std::string_view text) {
    if (text.empty() || text.size() > kMaxRecordBytes) return protocol_invalid("statistics length");
    KV_TRY(const JsonDocument doc,
           strict_object(text, {"schema", "networkMs", "fetchedBytes", "pages", "sourceTotalBytes"}));
    const Json& o = doc.value;
    ClipStats s;
    KV_TRY_STATUS(unsigned_field(o, "schema", s.schema));
    KV_TRY_STATUS(unsigned_field(o, "networkMs", s.network_ms));
    KV_TRY_STATUS(unsigned_field(o, "fetchedBytes", s.fetched_bytes));
    KV_TRY_STATUS(unsigned_field(o, "pages", s.pages));
    KV_TRY_STATUS(unsigned_field(o, "sourceTotalBytes", s.source_total_bytes));
    return s;
}

// Accepts schema 2 alone, though read_decode_request lets other numbers through. The source length
// is bounded first, so the later comparison also bounds end_ms at kMaxSourceMs.
Result<ClipWindow> validate_request(const DecodeRequest& r) {
    if (r.schema != 2) return protocol_invalid("schema");
    if (!video_id_ok(r.video_id)) return protocol_invalid("video id");
    if (r.duration_ms < 1 || r.duration_ms > kMaxSourceMs) return protocol_invalid("source duration");
    if (r.end_ms > r.duration_ms) return protocol_invalid("clip ends after the source");
    // The order test must come before the subtraction, which is unsigned: a start of 2^64 - 1 with
    // an end of 0 would wrap to a length of 1 ms and pass.
    if (r.start_ms > r.end_ms || r.end_ms - r.start_ms < 1 || r.end_ms - r.start_ms > kMaxClipMs) {
        return protocol_invalid("clip window");
    }
    if (!audio::check_audio_host(r.source_url).ok()) return protocol_invalid("source URL");
    return ClipWindow{r.start_ms, r.end_ms, r.end_ms - r.start_ms, false};
}

// Keeps the frames that lie wholly inside the window, by rounding the start up and the end down.
// At 44,100 Hz a window from 1 to 11 ms gives 44.1 and 485.1, so first is 45, end is 485 and 440
// frames remain.
Result<FrameRange> clip_frame_range(const ClipWindow& w, std::uint32_t rate) {
    if (w.duration_ms < 1 || w.duration_ms > kMaxClipMs || w.end_ms > kMaxSourceMs) return protocol_invalid("window");
    if (rate < kMinSampleRate || rate > kMaxSampleRate) return protocol_invalid("sample rate");
    // duration_ms is stored beside the two ends, so it is checked against them before use.
    if (w.start_ms > w.end_ms || w.end_ms - w.start_ms != w.duration_ms) return protocol_invalid("window");
    // Bounded above (86,400,000 ms × 48,000 Hz), so no overflow.
    FrameRange range{(w.start_ms * rate + 999) / 1000, w.end_ms * rate / 1000};
    // The shortest window, 1 ms at 8,000 Hz, still spans 8 frames; this keeps plan_clip's
    // subtraction from wrapping if the limits are ever lowered.
    if (range.first >= range.end) return protocol_invalid("empty frame range");
    return range;
}

Result<ClipPlan> plan_clip(const ClipWindow& w, std::uint32_t rate, std::uint16_t channels) {
    if (channels != 1 && channels != 2) {
        return Error(std::string(kFormatUnsupported), "clip audio must be mono or stereo");
    }
    KV_TRY(const FrameRange range, clip_frame_range(w, rate));
    ClipPlan plan{range.end - range.first, 0, rate, channels};
    // Two bytes per sample. The longest clip, 600,000 ms at 48,000 Hz in stereo, has 28,800,000
    // frames and so 115,200,044 bytes, under the limit of 134,217,728.
    plan.wav_bytes = plan.frames * channels * 2 + kWavHeaderBytes;
    if (plan.wav_bytes > kMaxWavBytes) return Error(std::string(kClipLimit), "clip WAV above 128 MiB");
    return plan;
}

Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(const ClipPlan& p) {
    // Checks the plan afresh, since it may not come from plan_clip. The bound on frames stands
    // before the equality so that the product there cannot wrap.
    const bool fits = (p.channels == 1 || p.channels == 2) && p.sample_rate >= kMinSampleRate &&
                      p.sample_rate <= kMaxSampleRate && p.frames > 0 && p.wav_bytes <= kMaxWavBytes &&
                      p.frames <= kMaxWavBytes && p.wav_bytes == p.frames * p.channels * 2 + kWavHeaderBytes;
    if (!fits) return Error(std::string(kClipLimit), "clip plan cannot make a WAV header");
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    // `at` runs through the array, so the order of the calls below is the byte layout. They write
    // 16 bytes of text and 28 of numbers, exactly 44; one more call would write past the end.
    std::size_t at = 0;
    auto text = [&](const char* four) {
        for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(four[i]);
    };
    // Shifts put the low byte first whatever the host's byte order.
    auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The equality checked above makes wav_bytes larger than the header, and the limit makes the
    // rest fit 32 bits.
    const auto data = static_cast<std::uint32_t>(p.wav_bytes - kWavHeaderBytes);
    text("RIFF");
    // The RIFF size leaves out its own first 8 bytes: data + 44 - 8.
    le(data + 36, 4);
    text("WAVE");
    text("fmt ");
    le(16, 4);
    le(1, 2);
    le(p.channels, 2);
    le(p.sample_rate, 4);
    // Bytes per second, then bytes per frame: 44,100 Hz in stereo gives 176,400 and 4.
    le(p.sample_rate * p.channels * 2u, 4);
    le(p.channels * 2u, 2);
    le(16, 2);
    text("data");
    le(data, 4);
    return h;
}

// Tries the accepted names, then the source prefix, then the renames. The names it returns map to
// themselves, so applying it twice changes nothing; a new source suffix must go into both lists to
// keep that.
std::string canonical_clip_code(std::string_view code) {
    static constexpr std::string_view kUnchanged[] = {
        "music_cancelled", "music_clip_limit", "music_clip_invalid", "music_clip_incomplete",
        "music_clip_output_failed", "music_clip_format_unsupported", "music_clip_decode_timeout",
        "music_clip_source_timeout", "music_audio_expired", "music_audio_network_blocked",
        "music_clip_source_too_large", "music_clip_source_forbidden", "music_clip_source_not_found",
        "music_clip_source_http_failed", "music_clip_source_unavailable", "music_clip_source_mime_invalid",
        "music_clip_source_seek_invalid", "music_clip_source_range_invalid", "music_clip_source_range_rejected",
        "music_clip_source_length_invalid", "music_clip_source_encoding_invalid",
        "music_clip_source_validator_changed"};
    static constexpr std::string_view kSourceSuffixes[] = {
        "timeout",       "too_large",     "forbidden",       "not_found",        "http_failed",
        "unavailable",   "mime_invalid",  "seek_invalid",    "range_invalid",    "range_rejected",
        "length_invalid", "encoding_invalid", "validator_changed"};
    static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
        {"music_recognition_decode_timeout", "music_clip_decode_timeout"},
        {"music_recognition_format_unsupported", "music_clip_format_unsupported"},
        {"music_audio_timeout", "music_clip_source_timeout"},
        {"music_audio_unavailable", "music_clip_source_unavailable"},
        {"music_audio_upstream_failed", "music_clip_source_unavailable"},
        {"music_audio_redirect_loop", "music_clip_source_unavailable"},
        {"music_audio_redirect_limit", "music_clip_source_unavailable"},
        {"music_audio_redirect_invalid", "music_clip_source_unavailable"}};
    for (std::string_view c : kUnchanged) {
        if (code == c) return std::string(code);
    }
    constexpr std::string_view kSourcePrefix = "music_recognition_source_";
    // "music_recognition_source_forbidden" becomes "music_clip_source_forbidden". An unlisted
    // suffix falls through to the general code at the end.
    if (code.starts_with(kSourcePrefix)) {
        const std::string_view suffix = code.substr(kSourcePrefix.size());
        for (std::string_view s : kSourceSuffixes) {
            if (suffix == s) return "music_clip_source_" + std::string(s);
        }
    }
    for (const auto& [from, to] : kRenamed) {
        if (code == from) return std::string(to);
    }
    return "music_clip_decode_failed";
}

}  // namespace korvanel::donation_music::clip_audio
