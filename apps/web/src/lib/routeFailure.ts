// The words a failure of the system, install and source routes reaches the
// screen with. Besides its own code, such a route answers in two shapes that
// lib/api.ts alone cannot turn into words: "invalid_request" whose message
// is an inner code ("update_not_available", "ai_engine_lease_invalid"), and
// fixed Vietnamese sentences of the program, which an English page still
// needs in English. Both are looked up here; anything else is errorMessage's.
import { ApiError, errorMessage, NETWORK_ERROR_CODE } from "./api";
import { currentLanguage, errorText, looksLikeCode, TABLES, translator, type MessageKey } from "./i18n";
import type { UiLanguage } from "./types";

/**
 * The program's own fixed sentences, by the key of the same sentence in the
 * language tables (its Vietnamese text is the program's, word for word).
 */
const PROGRAM_SENTENCES: Record<string, MessageKey> = {
  // Updates: the user texts of a failed check, download or install.
  "Windows Security đã chặn file cập nhật. Korvanel hiện tại chưa bị thay đổi. Hãy báo file bị nhận nhầm cho nhà phát triển rồi thử lại sau.":
    "system.update.failure.blocked",
  "Bản cập nhật không có chữ ký hợp lệ. Korvanel đã từ chối cài đặt.": "system.update.failure.unsigned",
  "File cập nhật không toàn vẹn. Hãy thử tải lại sau.": "system.update.failure.damaged",
  "Thông tin phiên bản từ máy chủ cập nhật không hợp lệ.": "system.update.failure.badVersionInfo",
  "Bản cập nhật này không cài tự động được từ phiên bản hiện tại. Hãy tải và cài bản mới theo cách thủ công.":
    "system.update.failure.manualUpgrade",
  "Không thể kết nối máy chủ cập nhật. Phiên bản hiện tại vẫn hoạt động bình thường.": "system.update.failure.unreachable",
  "Korvanel mới không vượt qua kiểm tra khởi động. Bản trước đã được khôi phục an toàn.": "system.update.failure.rolledBack",
  "Bản Flatpak được cập nhật qua Flatpak, không dùng gói ZIP.": "system.update.packaged",
  // Support reports refused by the program's own rules.
  "Nội dung báo cáo cần từ 10 đến 4.000 ký tự.": "support.refused.length",
  "Loại báo cáo không hợp lệ. Hãy đóng rồi mở lại cửa sổ báo cáo.": "support.refused.category",
  "Email liên hệ không đúng định dạng.": "support.refused.email",
  "Chưa thể lưu báo cáo. Hãy kiểm tra dung lượng trống và quyền ghi trong thư mục Korvanel, rồi thử lại.": "support.refused.storage",
  // Configuration packages.
  "Chưa xuất được gói. Mật khẩu cần ít nhất 8 ký tự; kiểm tra tài nguyên còn đầy đủ, không phải shortcut và tổng dung lượng dưới 512 MB.":
    "configuration.refused.export",
  "File .korvanel tối đa 256 MB.": "configuration.refused.tooLarge",
  "Gói đã hết hạn hoặc thuộc tab khác. Hãy chọn file lại.": "configuration.refused.expired",
  "Chưa chuẩn bị được khôi phục. Kiểm tra dung lượng trống và quyền ghi thư mục Korvanel.": "configuration.refused.staging",
  "Chưa đọc được trạng thái khôi phục.": "configuration.refused.status",
  "Không khôi phục được; đã giữ lại cấu hình cũ. Kiểm tra file, dung lượng trống và quyền ghi rồi nhập lại.":
    "configuration.refused.notRestored",
  "Khôi phục bị gián đoạn và chưa hoàn tác xong. Giữ nguyên thư mục, kiểm tra dung lượng/quyền ghi rồi mở lại app.":
    "configuration.refused.interrupted",
  // The AI voice install's download lease.
  "Chưa kết nối được máy chủ cài Engine AI Vocal. Hãy thử lại sau.": "aiVoice.install.leaseUnavailable",
};

/** The table key of one of the program's fixed sentences, if it is one. */
export function programSentenceKey(text: string | null | undefined): MessageKey | null {
  if (!text) return null;
  return PROGRAM_SENTENCES[text.trim()] ?? null;
}

/** A program text in the page's language: its table sentence when known, else as the program wrote it. */
export function programText(text: string, language: UiLanguage = currentLanguage()): string {
  const key = programSentenceKey(text);
  return key ? translator(language)(key) : text;
}

function hasErrorSentence(code: string): boolean {
  return `error.${code}` in TABLES.vi;
}

/** The inner code of "invalid_request", with or without its ":detail" tail, when the tables name it. */
function innerCode(message: string): string | null {
  const text = message.trim();
  if (!looksLikeCode(text)) return null;
  if (hasErrorSentence(text)) return text;
  const head = text.split(":")[0];
  return hasErrorSentence(head) ? head : null;
}

/** The sentence a failed request of these panels is shown with; never a code. */
export function failureText(error: unknown, networkText?: string, language: UiLanguage = currentLanguage()): string {
  if (error instanceof ApiError) {
    const key = programSentenceKey(error.message);
    if (key) return translator(language)(key);
    if (error.code === "invalid_request") {
      const inner = innerCode(error.message);
      if (inner) return errorText(inner, "", language);
    }
    if (error.code !== NETWORK_ERROR_CODE) return errorText(error.code, error.message, language);
  }
  return errorMessage(error, networkText);
}

/**
 * A text a panel keeps until it is shown: said in the page's language of the
 * moment, so a language switch retranslates a notice already on screen.
 */
export type Said = (language: UiLanguage) => string;

/** A table text, kept to be said in the language of the moment. */
export function saying(key: MessageKey, values?: Record<string, string | number>): Said {
  return (language) => translator(language)(key, values);
}

/** A failed request's sentence, kept to be said in the language of the moment. */
export function sayingFailure(error: unknown): Said {
  return (language) => failureText(error, translator(language)("errors.network"), language);
}
