// The sentences the routes themselves refuse a request with, before it
// reaches the engine or the store, each with the code the answer gives as
// its reason: the page words a refusal by that code, never by its sentence.
#pragma once

#include <string_view>

#include "alert_media/refusals.h"
#include "core/document_table.h"

namespace korvanel::server::refusals {

// Each refusal says which it is by its code, the answer's "reason"; the page
// finds its words by that code, never by the sentence.
inline constexpr document::Refusal kAdminToken{"admin_token_invalid", "Admin token không hợp lệ."};
inline constexpr document::Refusal kTimerAction{"timer_action_invalid", "Timer action không hợp lệ."};
inline constexpr document::Refusal kReasonTooLong{"reason_too_long", "Lý do quá dài."};
inline constexpr document::Refusal kManualInvalid{"manual_amount_invalid", "Số tiền hoặc loại tiền không hợp lệ."};
inline constexpr document::Refusal kAmountInvalid{"amount_invalid", "Số tiền không hợp lệ."};
inline constexpr document::Refusal kAmountPositive{"amount_not_positive", "Số tiền phải lớn hơn 0."};
// A spin asked for while the wheel or the whole module is off, or it has no item.
inline constexpr document::Refusal kSpinWheelOff{"spinwheel_off", "Spinwheel hoặc toàn bộ module đang tắt/chưa có item."};

// The media library's and the alert settings' refusals; the whole-file
// check's own are in alert_media/refusals.h, under their codes.
inline constexpr document::Refusal kNoFile{"media_file_missing", "Chưa chọn file media."};
inline constexpr document::Refusal kNameOrKind{"media_name_or_kind_invalid", "Tên hoặc loại media không hợp lệ."};
inline constexpr document::Refusal kRename{"media_name_invalid", "Tên media không hợp lệ."};
inline constexpr document::Refusal kFolder{"media_folder_invalid", "Loại folder media không hợp lệ."};
inline constexpr document::Refusal kMediaNotFound{"media_not_found", "Không tìm thấy media."};
// A save naming a picture or sound the library no longer holds; answered
// under its own code, by which the editor finds its words and names the kinds.
inline constexpr std::string_view kMediaGoneCode = "alert_media_missing";
inline constexpr std::string_view kMediaGone = "Media notification đã bị xóa hoặc không tồn tại.";
inline constexpr document::Refusal kPlatform{"alert_platform_invalid", "Platform notification không hợp lệ."};

// The body and query readers' refusals, plain text as the readers answer
// them, their code in the kReasonHeader header. The prefixes are followed by
// the reader's own detail.
inline constexpr std::string_view kReasonHeader = "x-korvanel-reason";
inline constexpr document::Refusal kNotJsonType{"body_not_json_type",
                                                "Expected request with `Content-Type: application/json`"};
inline constexpr document::Refusal kNotJson{"body_not_json", "Failed to parse the request body as JSON: "};
inline constexpr document::Refusal kBodyShape{"body_shape_invalid",
                                              "Failed to deserialize the JSON body into the target type: "};
inline constexpr document::Refusal kQueryShape{"query_shape_invalid", "Failed to deserialize query string: "};
// A body over its route's limit, refused before the route runs: in the
// program's error form, with the limit as "limitBytes", so every page (and
// a client that only reads JSON) can say it in its words.
inline constexpr document::Refusal kBodyTooLarge{"body_too_large",
                                                 "Dữ liệu gửi lên lớn hơn giới hạn Korvanel nhận cho yêu cầu này."};
// An upload's multipart/form-data body that does not read.
inline constexpr document::Refusal kMultipartUnreadable{"multipart_unreadable",
                                                        "Error parsing `multipart/form-data` request"};

}  // namespace korvanel::server::refusals
