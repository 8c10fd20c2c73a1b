// The sentences the routes themselves refuse a request with, before it
// reaches the engine or the store. The route that refuses uses these
// constants, and the front end's copy (its translations are keyed on the
// names) is generated from the lists, so a sentence lives once.
#pragma once

#include <string_view>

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

inline constexpr document::Refusal kAll[] = {
    {"adminToken", kAdminToken},
    {"timerAction", kTimerAction},
    {"reasonTooLong", kReasonTooLong},
    {"manualInvalid", kManualInvalid},
    {"amountInvalid", kAmountInvalid},
    {"amountPositive", kAmountPositive},
    {"pictureUnreadable", kPictureUnreadable},
};

}  // namespace korvanel::server::refusals
