// What a streamer's report must be, and the sentences the support routes
// refuse one with under their codes. The report store checks these bounds,
// the routes answer these sentences, and the dashboard's copy of the bounds
// (its form's label and its own check) is generated from here; the sentence
// that names the bounds is held to them where it is written.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/document_table.h"

namespace korvanel::system::support_rules {

// The message's length in code points, without its outer white space.
inline constexpr std::size_t kMessageMinChars = 10;
inline constexpr std::size_t kMessageMaxChars = 4000;
// The contact address as sent, in bytes.
inline constexpr std::size_t kEmailMaxBytes = 254;

// Every refusal of a submission is answered under one code; which one it is
// goes as the answer's reason.
inline constexpr std::string_view kRefusedCode = "support_submit_failed";

inline constexpr document::Refusal kMessageLength{
    "support_message_length_invalid", "Nội dung báo cáo cần từ 10 đến 4.000 ký tự."};
static_assert(document::names(kMessageLength.sentence, "từ ", kMessageMinChars, " đến ",
                              document::grouped(kMessageMaxChars), " ký tự"));
inline constexpr document::Refusal kCategory{"support_category_invalid",
                                             "Loại báo cáo không hợp lệ. Hãy đóng rồi mở lại cửa sổ báo cáo."};
inline constexpr document::Refusal kEmail{"support_email_invalid", "Email liên hệ không đúng định dạng."};
// Everything else: the payload too large, a file that could not be written,
// diagnostics that could not be read.
inline constexpr document::Refusal kNotSaved{
    "support_report_not_saved",
    "Chưa thể lưu báo cáo. Hãy kiểm tra dung lượng trống và quyền ghi trong thư mục Korvanel, rồi thử lại."};

inline constexpr document::Refusal kAll[] = {kMessageLength, kCategory, kEmail, kNotSaved};

}  // namespace korvanel::system::support_rules
