// The whole-file check of a medium, the one every road in takes.
#include <deque>
#include <map>
#include <mutex>

#include "alert_media/media.h"
#include "alert_media/picture_limits.h"
#include "core/crypto.h"
#include "alert_media/refusals.h"
#include "sound/ffmpeg.h"
#include "sound/sound.h"

namespace korvanel::alert_media {

namespace {

Error unusable(const refusals::Unusable& why) { return Error(std::string(why.code), std::string(why.sentence)); }

Result<CheckedMedia> check_whole(std::string_view bytes, std::string_view kind);

// What the check said of each recent file, by its content. Every road in
// checks again (a folder rescan after one file was added, every request of
// the media route, an export), and a sound's check starts a worker process:
// a file already checked is answered from here. Bounded, oldest out first.
class CheckMemo {
public:
    std::optional<Result<CheckedMedia>> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto found = results_.find(key);
        if (found == results_.end()) return std::nullopt;
        return found->second;
    }
    void keep(const std::string& key, const Result<CheckedMedia>& result) {
        std::lock_guard lock(mutex_);
        if (!results_.emplace(key, result).second) return;
        order_.push_back(key);
        if (order_.size() > kCapacity) {
            results_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    static constexpr std::size_t kCapacity = 512;
    std::mutex mutex_;
    std::map<std::string, Result<CheckedMedia>, std::less<>> results_;
    std::deque<std::string> order_;
};

CheckMemo& check_memo() {
    static CheckMemo memo;
    return memo;
}

}  // namespace

Result<CheckedMedia> check_media(std::string_view bytes, std::string_view kind) {
    std::string key = std::string(kind) + ":" + crypto::sha256(bytes);
    if (auto known = check_memo().find(key)) return std::move(*known);
    auto result = check_whole(bytes, kind);
    // A sound no worker could check may be checked next time.
    if (result.ok() || result.error().code() != refusals::kSoundNotChecked.code) check_memo().keep(key, result);
    return result;
}

namespace {

Result<CheckedMedia> check_whole(std::string_view bytes, std::string_view kind) {
    if (bytes.empty() || bytes.size() > size_limit_for(kind)) return unusable(refusals::kSize);
    const auto type = detect_media_type(bytes, kind);
    // One code for either kind; the refusal names the kind asked for, so the
    // page can say which types that kind takes.
    if (!type) return unusable(kind == "image" ? refusals::kNotImage : refusals::kNotAudio).with_detail("kind", std::string(kind));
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

}  // namespace

}  // namespace korvanel::alert_media
