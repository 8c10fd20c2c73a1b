// The sentences the routes themselves refuse a request with, before it
// reaches the engine or the store. The route that refuses uses these
// constants, and the front end's copy (its translations are keyed on the
// names) is generated from the lists, so a sentence lives once.
#pragma once

#include <string_view>

#include "alert_media/library_table.h"
#include "core/document_table.h"

namespace korvanel::server::refusals {

inline constexpr std::string_view kAdminToken = "Admin token không hợp lệ.";
inline constexpr std::string_view kTimerAction = "Timer action không hợp lệ.";
inline constexpr std::string_view kReasonTooLong = "Lý do quá dài.";
inline constexpr std::string_view kManualInvalid = "Số tiền hoặc loại tiền không hợp lệ.";
inline constexpr std::string_view kAmountInvalid = "Số tiền không hợp lệ.";
inline constexpr std::string_view kAmountPositive = "Số tiền phải lớn hơn 0.";
// A picture whose first bytes look right may still be cut short or damaged
// further in; the overlay could not draw it.
inline constexpr std::string_view kPictureUnreadable =
    "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.";
// A spin asked for while the wheel or the whole module is off, or it has no item.
inline constexpr std::string_view kSpinWheelOff = "Spinwheel hoặc toàn bộ module đang tắt/chưa có item.";

inline constexpr document::Refusal kAll[] = {
    {"adminToken", kAdminToken},
    {"timerAction", kTimerAction},
    {"reasonTooLong", kReasonTooLong},
    {"manualInvalid", kManualInvalid},
    {"amountInvalid", kAmountInvalid},
    {"amountPositive", kAmountPositive},
    {"pictureUnreadable", kPictureUnreadable},
    {"spinWheelOff", kSpinWheelOff},
};

// The media library's and the alert settings' refusals.
inline constexpr std::string_view kNoFile = "Chưa chọn file media.";
inline constexpr std::string_view kNameOrKind = "Tên hoặc loại media không hợp lệ.";
inline constexpr std::string_view kEmptyOrLarge = "File media rỗng hoặc vượt giới hạn dung lượng.";
inline constexpr std::string_view kImageType = "Chỉ nhận PNG, JPG, GIF hoặc WebP.";
inline constexpr std::string_view kAudioType = "Âm thanh chuông phải là WAV hoặc MP3.";
inline constexpr std::string_view kAudioLength = "Không đọc được thời lượng âm thanh.";
inline constexpr std::string_view kAudioTooLong = "Âm thanh chuông phải dài tối đa 10 giây.";
// The page matches the sentence by its words: the longest sound changed
// without it fails the build.
static_assert(document::names(kAudioTooLong, alert_media::kAudioDurationLimitMs / 1000.0, " giây"));
inline constexpr std::string_view kRename = "Tên media không hợp lệ.";
inline constexpr std::string_view kFolder = "Loại folder media không hợp lệ.";
inline constexpr std::string_view kMediaNotFound = "Không tìm thấy media.";
// A save naming a picture or sound the library no longer holds; answered
// under its own code, by which the editor finds its words and names the kinds.
inline constexpr std::string_view kMediaGoneCode = "alert_media_missing";
inline constexpr std::string_view kMediaGone = "Media notification đã bị xóa hoặc không tồn tại.";
inline constexpr std::string_view kPlatform = "Platform notification không hợp lệ.";

inline constexpr document::Refusal kMedia[] = {
    {"noFile", kNoFile},
    {"nameOrKind", kNameOrKind},
    {"emptyOrLarge", kEmptyOrLarge},
    {"imageType", kImageType},
    {"audioType", kAudioType},
    {"audioLength", kAudioLength},
    {"audioTooLong", kAudioTooLong},
    {"rename", kRename},
    {"folder", kFolder},
    {"missing", kMediaNotFound},
    {"platform", kPlatform},
};

// The body and query readers' refusals. The prefixes are followed by the
// reader's own detail, so the front end recognises them by their start.
inline constexpr std::string_view kNotJsonType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kNotJsonPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kBodyShapePrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryShapePrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
// An upload's multipart/form-data body that does not read.
inline constexpr std::string_view kMultipartUnreadable = "Error parsing `multipart/form-data` request";

inline constexpr document::Refusal kBody[] = {
    {"notJsonType", kNotJsonType},
    {"notJsonPrefix", kNotJsonPrefix},
    {"bodyShapePrefix", kBodyShapePrefix},
    {"queryShapePrefix", kQueryShapePrefix},
    {"bodyTooLarge", kBodyTooLarge},
    {"multipartUnreadable", kMultipartUnreadable},
};

}  // namespace korvanel::server::refusals
