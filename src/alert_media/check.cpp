// The whole-file check of a medium, the one every road in takes, and the
// content half of the folder judgement with its memory.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "alert_media/judgement.h"
#include "alert_media/media.h"
#include "alert_media/picture_limits.h"
#include "alert_media/refusals.h"
#include "core/crypto.h"
#include "core/descriptor_io.h"
#include "core/text.h"
#include "platform/folder_entry.h"
#include "sound/ffmpeg.h"
#include "sound/sound.h"

namespace korvanel::alert_media {

namespace {

Error unusable(const refusals::Unusable& why) { return Error(std::string(why.code), std::string(why.sentence)); }

Result<CheckedMedia> check_whole(std::string_view bytes, std::string_view kind);

// What the check said of recent bytes that came by another way than a
// folder (an upload, a package's files), by their content: a package is
// checked when it is read and again at its restore. Bounded, oldest out
// first; the folders' files have their own memory, bounded by what they hold.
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

// What the content judgement said of a folder file: the type its first
// bytes give, and the whole-file check, which is not made when the name's
// extension was refused first (that refusal costs nothing, a decode much).
struct ContentVerdict {
    std::optional<MediaType> detected;
    std::optional<Result<CheckedMedia>> checked;
};

folder_files::JudgementMemo<ContentVerdict>& folder_memo() {
    static folder_files::JudgementMemo<ContentVerdict> memo;
    return memo;
}

// A sound no worker could check may be checked next time.
bool worth_keeping(const Result<CheckedMedia>& result) {
    return result.ok() || result.error().code() != refusals::kSoundNotChecked.code;
}

// The text after the last dot, lower-cased; none when there is no dot or the dot starts the name.
std::optional<std::string> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::ascii_lower(name.substr(dot + 1));
}

bool names_type(std::string_view file_name, const MediaType& type) {
    const auto extension = extension_of(file_name);
    return extension && (*extension == type.extension || (type.extension == "jpg" && *extension == "jpeg"));
}

Result<CheckedMedia> verdict_for(std::string_view file_name, const ContentVerdict& v) {
    if (v.detected && !names_type(file_name, *v.detected)) return unusable(refusals::kWrongExtension);
    if (v.checked) return *v.checked;
    return unusable(refusals::kWrongExtension);
}

Result<CheckedMedia> check_hashed(std::string_view bytes, std::string_view kind, const std::string& digest) {
    if (auto known = folder_memo().find_content(kind, digest); known && known->checked) return *known->checked;
    std::string key = std::string(kind) + ":" + digest;
    if (auto known = check_memo().find(key)) return std::move(*known);
    auto result = check_whole(bytes, kind);
    if (worth_keeping(result)) check_memo().keep(key, result);
    return result;
}

ContentVerdict content_verdict(std::string_view file_name, std::string_view bytes, std::string_view kind,
                               const std::string& digest) {
    ContentVerdict v;
    v.detected = detect_media_type(bytes, kind);
    if (v.detected && !names_type(file_name, *v.detected)) return v;
    v.checked = check_hashed(bytes, kind, digest);
    return v;
}

}  // namespace

Result<CheckedMedia> check_media(std::string_view bytes, std::string_view kind) {
    return check_hashed(bytes, kind, crypto::sha256_hex(bytes));
}

Result<CheckedMedia> check_named_media(std::string_view file_name, std::string_view bytes, std::string_view kind) {
    return verdict_for(file_name, content_verdict(file_name, bytes, kind, crypto::sha256_hex(bytes)));
}

namespace judgement {

Result<Content> judge_open_file(int fd, const folder_files::FileStamp& stamp, const std::string& key,
                                const std::string& name, std::string_view kind, bool need_bytes) {
    Content out;
    auto known = folder_memo().find(key, name, stamp, kind);
    if (!known || need_bytes) {
        auto read = descriptor_io::read_to_end(fd, static_cast<std::size_t>(size_limit_for(kind)));
        if (read.error != 0) return Error("media_file_unreadable", name + ": " + std::strerror(read.error));
        // Grown past the limit, or changed size, since its stamp was taken:
        // another file than the one the stamp describes.
        if (read.too_large || read.bytes.size() != stamp.size) {
            return Error("media_file_unreadable", name + ": changed while it was read");
        }
        out.bytes = std::move(read.bytes);
    }
    if (known) {
        out.verdict = verdict_for(name, known->verdict);
        out.digest = std::move(known->digest);
        return out;
    }
    out.digest = crypto::sha256_hex(out.bytes);
    ContentVerdict v = content_verdict(name, out.bytes, kind, out.digest);
    out.verdict = verdict_for(name, v);
    if (!v.checked || worth_keeping(*v.checked)) {
        folder_memo().keep(key, name, {stamp, std::string(kind), out.digest, std::move(v)});
    }
    return out;
}

std::optional<Content> remembered(const std::string& key, const std::string& name, const folder_files::FileStamp& stamp,
                                  std::string_view kind) {
    auto known = folder_memo().find(key, name, stamp, kind);
    if (!known) return std::nullopt;
    Content out;
    out.verdict = verdict_for(name, known->verdict);
    out.digest = std::move(known->digest);
    return out;
}

void forget_all_but(const std::string& key, const std::set<std::string>& names) { folder_memo().keep_only(key, names); }

}  // namespace judgement

std::size_t remembered_judgements(const std::filesystem::path& folder) {
    return folder_memo().remembered(folder_files::folder_key(folder));
}

Result<UsableRead> read_usable_media(const std::filesystem::path& path, std::string_view kind) {
    const std::filesystem::path folder = path.parent_path();
    platform::UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error("media_file_missing", "cannot open " + folder.string() + ": " + std::strerror(errno));
    const std::string name = path.filename().string();
    UsableRead out;
    auto opened = platform::open_entry(dir.get(), name);
    if (!opened.ok()) {
        if (opened.error().code() == "entry_linked") {
            out.unusable = document::refused(folder_files::kLinked);
            return out;
        }
        return Error("media_file_missing", opened.error().message());
    }
    if (opened->look.kind != platform::EntryKind::file) {
        out.unusable = document::refused(folder_files::kUnreadable);
        return out;
    }
    const folder_files::FileStamp& stamp = opened->look.stamp;
    if (stamp.size == 0 || stamp.size > size_limit_for(kind)) {
        out.unusable = unusable(refusals::kSize);
        return out;
    }
    KV_TRY(auto content,
           judgement::judge_open_file(opened->fd.get(), stamp, folder_files::folder_key(folder), name, kind, true));
    if (!content.verdict.ok()) {
        out.unusable = content.verdict.error();
        return out;
    }
    out.bytes = std::move(content.bytes);
    return out;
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
