// The sentences the routes themselves refuse a request with, before it
// reaches the engine or the store. The route that refuses uses these
// constants, and the front end's copy (its translations are keyed on the
// names) is generated from the lists, so a sentence lives once.
#pragma once

#include <string_view>

#include "alert_media/refusals.h"
#include "core/document_table.h"

namespace korvanel::server::refusals {

inline constexpr std::string_view kAdminToken = "Admin token không hợp lệ.";
inline constexpr std::string_view kTimerAction = "Timer action không hợp lệ.";
inline constexpr std::string_view kReasonTooLong = "Lý do quá dài.";
inline constexpr std::string_view kManualInvalid = "Số tiền hoặc loại tiền không hợp lệ.";
inline constexpr std::string_view kAmountInvalid = "Số tiền không hợp lệ.";
inline constexpr std::string_view kAmountPositive = "Số tiền phải lớn hơn 0.";
// The media library's whole-file check says it (alert_media/refusals.h).
inline constexpr std::string_view kPictureUnreadable = alert_media::refusals::kPictureUnreadable;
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
    // The whole-file check's sentences, the upload's refusals too.
    {"emptyOrLarge", alert_media::refusals::kEmptyOrLarge},
    {"imageType", alert_media::refusals::kImageType},
    {"audioType", alert_media::refusals::kAudioType},
    {"pictureTooLarge", alert_media::refusals::kPictureTooLarge},
    {"audioLength", alert_media::refusals::kAudioLength},
    {"audioTooLong", alert_media::refusals::kAudioTooLong},
    {"soundUnreadable", alert_media::refusals::kSoundUnreadable},
    {"soundUnchecked", alert_media::refusals::kSoundUnchecked},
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
