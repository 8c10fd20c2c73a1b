// Why a medium is refused: one stable code and the program's sentence for
// each thing the whole-file check finds. The upload refuses with the
// sentence, the library lists a folder file that fails with both, and the
// page translates by the code; the front end's copy is generated from the
// list, so a sentence lives once.
#pragma once

#include <string_view>

#include "alert_media/library_table.h"
#include "alert_media/picture_limits.h"
#include "core/document_table.h"

namespace korvanel::alert_media::refusals {

inline constexpr std::string_view kEmptyOrLarge = "File media rỗng hoặc vượt giới hạn dung lượng.";
inline constexpr std::string_view kImageType = "Chỉ nhận PNG, JPG, GIF hoặc WebP.";
inline constexpr std::string_view kAudioType = "Âm thanh chuông phải là WAV hoặc MP3.";
inline constexpr std::string_view kExtension = "Đuôi tên file không khớp với nội dung file.";
// A picture whose first bytes look right may still be cut short or damaged
// further in; the overlay could not draw it.
inline constexpr std::string_view kPictureUnreadable =
    "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.";
// A whole picture over the decoder's limits: exporting it again would not help.
inline constexpr std::string_view kPictureTooLarge =
    "Ảnh quá lớn để hiển thị: mỗi cạnh tối đa 8192 px và cả ảnh tối đa 8192 × 4096 px.";
static_assert(document::names(kPictureTooLarge, "mỗi cạnh tối đa ", kMediaLibraryLimits.max_side, " px"));
static_assert(document::names(kPictureTooLarge, "cả ảnh tối đa ", kMediaLibraryLimits.max_side, " × ",
                              kMediaLibraryLimits.max_decoded_bytes / 4 / kMediaLibraryLimits.max_side, " px"));
inline constexpr std::string_view kAudioLength = "Không đọc được thời lượng âm thanh.";
inline constexpr std::string_view kAudioTooLong = "Âm thanh chuông phải dài tối đa 10 giây.";
// The sentence names the longest sound: that bound changed without it
// fails the build.
static_assert(document::names(kAudioTooLong, kAudioDurationLimitMs / 1000, " giây"));
inline constexpr std::string_view kSoundUnreadable =
    "Âm thanh bị hỏng hoặc không trọn vẹn nên không phát được; hãy xuất lại file rồi tải lên lần nữa.";
// The decoder could not run (missing, or its worker failed): the sound may be fine.
inline constexpr std::string_view kSoundUnchecked = "Chưa kiểm tra được âm thanh vì bộ giải mã không chạy được; hãy thử lại.";

// An upload the stored library lists whose file is no longer in its folder.
inline constexpr std::string_view kUploadMissing = "File đã tải lên không còn trong thư mục media; hãy tải lên lại.";
// A file in the uploads' folder that no upload names: nothing can use it.
inline constexpr std::string_view kUnlisted =
    "File này nằm trong thư mục tải lên nhưng không có trong thư viện; hãy tải lên qua trang này.";

// What the check refuses with: the error's code, and the sentence as its message.
struct Unusable {
    std::string_view code;
    std::string_view sentence;
};

inline constexpr Unusable kSize{"media_size", kEmptyOrLarge};
inline constexpr Unusable kNotImage{"media_type", kImageType};
inline constexpr Unusable kNotAudio{"media_type", kAudioType};
inline constexpr Unusable kWrongExtension{"media_extension", kExtension};
inline constexpr Unusable kPictureDamaged{"picture_damaged", kPictureUnreadable};
inline constexpr Unusable kPictureOverLimits{"picture_too_large", kPictureTooLarge};
inline constexpr Unusable kSoundLength{"sound_length_unreadable", kAudioLength};
inline constexpr Unusable kSoundTooLong{"sound_too_long", kAudioTooLong};
inline constexpr Unusable kSoundDamaged{"sound_damaged", kSoundUnreadable};
inline constexpr Unusable kSoundNotChecked{"sound_unchecked", kSoundUnchecked};
inline constexpr Unusable kMissing{"media_missing", kUploadMissing};
inline constexpr Unusable kNotInLibrary{"media_unlisted", kUnlisted};

inline constexpr document::Refusal kChecks[] = {
    {"emptyOrLarge", kEmptyOrLarge},
    {"imageType", kImageType},
    {"audioType", kAudioType},
    {"extension", kExtension},
    {"pictureUnreadable", kPictureUnreadable},
    {"pictureTooLarge", kPictureTooLarge},
    {"audioLength", kAudioLength},
    {"audioTooLong", kAudioTooLong},
    {"soundUnreadable", kSoundUnreadable},
    {"soundUnchecked", kSoundUnchecked},
    {"uploadMissing", kUploadMissing},
    {"unlisted", kUnlisted},
};

}  // namespace korvanel::alert_media::refusals
