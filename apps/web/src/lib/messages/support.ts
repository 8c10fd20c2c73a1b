// Texts of the support page: report form, delivery state, pause, diagnostics
// and the crash offer, and the refusals of a report under their codes.
import { SUPPORT } from "../../generated/documentRules";
import { countText } from "../fileSize";

/** The message's length in characters, as the program counts it. */
const MESSAGE_CHARS = SUPPORT.messageChars;

export const vi = {
  "support.heading": "Hỗ trợ và báo lỗi",
  "support.remote": "Báo cáo được gửi tới dịch vụ báo lỗi của Korvanel.",
  "support.local":
    "Bản Korvanel này chưa có dịch vụ nhận báo lỗi, nên báo cáo được lưu trên máy này, trong thư mục data/support-reports của Korvanel; bạn có thể gửi các file đó cho người hỗ trợ. Muốn gửi thẳng: điền địa chỉ dịch vụ báo lỗi vào file .env trong thư mục Korvanel (mục báo lỗi) rồi mở lại app.",
  "support.category": "Loại báo cáo",
  "support.category.bug": "Lỗi",
  "support.category.crash": "Korvanel bị tắt đột ngột",
  "support.category.feedback": "Góp ý",
  "support.message": `Nội dung (${MESSAGE_CHARS.min} đến ${countText(MESSAGE_CHARS.max, "vi")} ký tự)`,
  "support.email": "Email liên hệ (không bắt buộc)",
  "support.includeDiagnostics": "Đính kèm log chẩn đoán (đã ẩn mật khẩu, token, đường dẫn và email)",
  "support.submit": "Gửi báo cáo",
  "support.sendDiagnostics": "Chỉ gửi log chẩn đoán",
  "support.pause": "Có thể gửi báo cáo tiếp sau {seconds} giây.",
  "support.last": "Báo cáo gần nhất: {state}",
  "support.state.sent": "đã gửi",
  "support.state.pending": "đang chờ gửi",
  "support.state.local_only": "đã lưu trên máy",
  "support.state.rejected": "bị dịch vụ từ chối",
  "support.state.missing": "không còn file báo cáo",
  "support.crash.heading": "Lần chạy trước Korvanel bị tắt đột ngột",
  "support.crash.when": "Lúc {time}, phiên bản {version}",
  "support.crash.report": "Báo cáo sự cố này",
  "support.crash.dismiss": "Bỏ qua",
  "support.crash.dismissConfirm": "Xóa ghi nhận sự cố này khỏi máy? Sau đó không thể gửi báo cáo cho lần tắt đột ngột này nữa.",
  "support.crash.detail": "Lỗi được ghi lại: {message}",
  "error.support_message_length_invalid": `Nội dung báo cáo cần từ ${MESSAGE_CHARS.min} đến ${countText(MESSAGE_CHARS.max, "vi")} ký tự.`,
  "error.support_category_invalid": "Loại báo cáo không hợp lệ. Hãy đóng rồi mở lại cửa sổ báo cáo.",
  "error.support_email_invalid": "Email liên hệ không đúng định dạng.",
  "error.support_report_not_saved": "Chưa thể lưu báo cáo. Hãy kiểm tra dung lượng trống và quyền ghi trong thư mục Korvanel, rồi thử lại.",
  "support.crash.prefill": "Korvanel bị tắt đột ngột. Mình đang làm: ",
};

export const en: Record<keyof typeof vi, string> = {
  "support.heading": "Support and bug reports",
  "support.remote": "Reports are sent to Korvanel's crash-reporting service.",
  "support.local":
    "This Korvanel build has no crash-reporting service, so reports are kept on this PC, in Korvanel's data/support-reports folder; you can send those files to whoever helps you. To send them directly, fill in the crash-reporting service's address in the .env file in the Korvanel folder (the crash reports section) and restart the app.",
  "support.category": "Report type",
  "support.category.bug": "Bug",
  "support.category.crash": "Korvanel closed unexpectedly",
  "support.category.feedback": "Feedback",
  "support.message": `Message (${MESSAGE_CHARS.min} to ${countText(MESSAGE_CHARS.max, "en")} characters)`,
  "support.email": "Contact e-mail (optional)",
  "support.includeDiagnostics": "Attach diagnostics (passwords, tokens, paths and e-mails removed)",
  "support.submit": "Send report",
  "support.sendDiagnostics": "Send diagnostics only",
  "support.pause": "The next report can be sent in {seconds} seconds.",
  "support.last": "Last report: {state}",
  "support.state.sent": "sent",
  "support.state.pending": "waiting to be sent",
  "support.state.local_only": "kept on this PC",
  "support.state.rejected": "refused by the service",
  "support.state.missing": "report file no longer there",
  "support.crash.heading": "Korvanel closed unexpectedly last time",
  "support.crash.when": "At {time}, version {version}",
  "support.crash.report": "Report this crash",
  "support.crash.dismiss": "Dismiss",
  "support.crash.dismissConfirm": "Remove this crash record from this PC? This crash can no longer be reported afterwards.",
  "support.crash.detail": "Recorded error: {message}",
  "error.support_message_length_invalid": `The report needs ${MESSAGE_CHARS.min} to ${countText(MESSAGE_CHARS.max, "en")} characters.`,
  "error.support_category_invalid": "The report type is not valid. Close and reopen the report form.",
  "error.support_email_invalid": "The contact e-mail is not a valid address.",
  "error.support_report_not_saved":
    "The report could not be saved. Check the free space and write permission in the Korvanel folder, then try again.",
  "support.crash.prefill": "Korvanel closed unexpectedly. I was doing: ",
};
