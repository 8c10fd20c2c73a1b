// The whole-file check of a medium, the one every road in takes.
#include "alert_media/media.h"
#include "alert_media/picture_limits.h"
#include "alert_media/refusals.h"
#include "sound/ffmpeg.h"
#include "sound/sound.h"

namespace korvanel::alert_media {

namespace {

Error unusable(const refusals::Unusable& why) { return Error(std::string(why.code), std::string(why.sentence)); }

}  // namespace

Result<CheckedMedia> check_media(std::string_view bytes, std::string_view kind) {
    if (bytes.empty() || bytes.size() > size_limit_for(kind)) return unusable(refusals::kSize);
    const auto type = detect_media_type(bytes, kind);
    if (!type) return unusable(kind == "image" ? refusals::kNotImage : refusals::kNotAudio);
    CheckedMedia checked{*type, std::nullopt};
    if (kind == "image") {
        Status whole = picture::check_picture(bytes, kMediaLibraryLimits);
        if (!whole.ok()) {
            return unusable(whole.error().code() == picture::kDimensionsTooLarge ? refusals::kPictureOverLimits
                                                                                  : refusals::kPictureDamaged);
        }
        return checked;
    }
    checked.duration_ms = audio_duration_ms(bytes, type->mime_type);
    if (!checked.duration_ms) return unusable(refusals::kSoundLength);
    if (*checked.duration_ms < 1 || *checked.duration_ms > kAudioDurationLimitMs) return unusable(refusals::kSoundTooLong);
    // The frames promise a length; the decode proves every one of them plays.
    if (type->mime_type == "audio/mpeg" && mp3_cut_short(bytes)) return unusable(refusals::kSoundDamaged);
    const auto container = type->mime_type == "audio/wav" ? sound::Container::wav : sound::Container::mp3;
    auto decoded = sound::check_sound(bytes, container, kAudioDurationLimitMs);
    if (!decoded.ok()) {
        const std::string& code = decoded.error().code();
        if (code == sound::kTooLong) return unusable(refusals::kSoundTooLong);
        if (code == sound::kDecoderUnavailable || code == sound::kCheckFailed) return unusable(refusals::kSoundNotChecked);
        return unusable(refusals::kSoundDamaged);
    }
    return checked;
}

}  // namespace korvanel::alert_media
