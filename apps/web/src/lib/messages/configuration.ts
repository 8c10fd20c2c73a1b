// Texts of the configuration backup panel: export, preview, restore and its
// outcome, and the configuration routes' refusals under their codes.
import { CONFIGURATION_PACKAGE } from "../../generated/documentRules";
import { fileSizeText } from "../fileSize";

/** The package's bounds, which some sentences name. */
const P = CONFIGURATION_PACKAGE;

export const vi = {
  "configuration.heading": "Sao lưu và khôi phục cấu hình",
  "configuration.hint": "Gói .korvanel chứa mọi cài đặt, tài nguyên, vật ném và đăng nhập YouTube, được khóa bằng mật khẩu.",
  "configuration.export.heading": "Xuất gói",
  "configuration.password": `Mật khẩu (ít nhất ${P.passwordMinChars} ký tự)`,
  "configuration.export": "Tải gói cấu hình",
  "configuration.exported": "Đã tải {name}.",
  "configuration.leftOut": "Không đưa vào gói {count} file vì không dùng được:",
  "configuration.export.mediaUnusable":
    "Chưa xuất được gói: media đã tải lên {file} không dùng được. {reason} Hãy xóa hoặc tải lại media đó rồi xuất lại.",
  "configuration.passwordShort": `Mật khẩu cần ít nhất ${P.passwordMinChars} ký tự.`,
  "configuration.import.heading": "Khôi phục từ gói",
  "configuration.file": "File .korvanel",
  "configuration.preview": "Xem trước gói",
  "configuration.summary": "Gói từ Korvanel {version}, tạo lúc {created}: {settings} cài đặt, {assets} tài nguyên ({size}).",
  "configuration.googleLogin": "Có đăng nhập YouTube.",
  "configuration.confirm": "Khôi phục và mở lại app",
  "configuration.cancel": "Hủy",
  "configuration.retry": "Thử khôi phục lại",
  "configuration.restarting": "Korvanel đang mở lại để khôi phục…",
  "configuration.pending": "Một lần khôi phục đang chờ app mở lại.",
  "configuration.lastSuccess": "Lần khôi phục gần nhất đã xong: cấu hình và tài nguyên đã được khôi phục.",
  "configuration.lastFailure": "Lần khôi phục gần nhất thất bại: {message}",
  "configuration.lastCutOff":
    "Lần khôi phục trước bị gián đoạn (app đã tắt giữa chừng) nên đã được hoàn tác: cấu hình và tài nguyên vẫn như trước, không có gì thay đổi. Hãy nhập lại gói nếu vẫn muốn khôi phục.",
  "configuration.chooseFile": "Chọn file .korvanel…",
  "configuration.noFile": "Chưa chọn file.",
  "error.configuration_export_failed": `Chưa xuất được gói. Mật khẩu cần ít nhất ${P.passwordMinChars} ký tự; kiểm tra tài nguyên còn đầy đủ, không phải shortcut và tổng dung lượng dưới ${fileSizeText(P.assetTotalBytes, "vi")}.`,
  "error.configuration_file_too_large": `File .korvanel tối đa ${fileSizeText(P.fileBytes, "vi")}.`,
  "error.configuration_package_expired": "Gói đã hết hạn hoặc thuộc tab khác. Hãy chọn file lại.",
  "error.configuration_left_out_gone": "Danh sách file bị bỏ ra thuộc một lần xuất khác. Hãy xuất gói lại.",
  "error.configuration_staging_failed": "Chưa chuẩn bị được khôi phục. Kiểm tra dung lượng trống và quyền ghi thư mục Korvanel.",
  "error.configuration_status_unreadable": "Chưa đọc được trạng thái khôi phục.",
  "configuration.notRestored": "Không khôi phục được; đã giữ lại cấu hình cũ. Kiểm tra file, dung lượng trống và quyền ghi rồi nhập lại.",
};

export const en: Record<keyof typeof vi, string> = {
  "configuration.heading": "Configuration backup and restore",
  "configuration.hint": "A .korvanel package holds every setting, asset, throwing item and the YouTube sign-in, locked with a password.",
  "configuration.export.heading": "Export a package",
  "configuration.password": `Password (at least ${P.passwordMinChars} characters)`,
  "configuration.export": "Download the configuration package",
  "configuration.exported": "Downloaded {name}.",
  "configuration.leftOut": "Left out of the package, as they cannot be used ({count} files):",
  "configuration.export.mediaUnusable":
    "The package was not made: the uploaded medium {file} cannot be used. {reason} Delete it or upload it again, then export.",
  "configuration.passwordShort": `The password needs at least ${P.passwordMinChars} characters.`,
  "configuration.import.heading": "Restore from a package",
  "configuration.file": ".korvanel file",
  "configuration.preview": "Preview the package",
  "configuration.summary": "Package from Korvanel {version}, made {created}: {settings} settings, {assets} assets ({size}).",
  "configuration.googleLogin": "Includes the YouTube sign-in.",
  "configuration.confirm": "Restore and restart the app",
  "configuration.cancel": "Cancel",
  "configuration.retry": "Try the restore again",
  "configuration.restarting": "Korvanel is restarting to restore…",
  "configuration.pending": "A restore waits for the app to restart.",
  "configuration.lastSuccess": "The last restore finished: the configuration and assets were restored.",
  "configuration.lastFailure": "The last restore failed: {message}",
  "configuration.lastCutOff":
    "The last restore was interrupted (the app closed part-way), so it was undone: the configuration and assets are as they were, nothing changed. Import the package again if you still want to restore it.",
  "configuration.chooseFile": "Choose a .korvanel file…",
  "configuration.noFile": "No file chosen.",
  "error.configuration_export_failed": `The package was not exported. The password needs at least ${P.passwordMinChars} characters; check that the assets are all there, are not shortcuts and total under ${fileSizeText(P.assetTotalBytes, "en")}.`,
  "error.configuration_file_too_large": `A .korvanel file can be at most ${fileSizeText(P.fileBytes, "en")}.`,
  "error.configuration_package_expired": "The package has expired or belongs to another tab. Choose the file again.",
  "error.configuration_left_out_gone": "The list of files left out belongs to another export. Export the package again.",
  "error.configuration_staging_failed":
    "The restore could not be prepared. Check the free space and write permission of the Korvanel folder.",
  "error.configuration_status_unreadable": "The restore state could not be read.",
  "configuration.notRestored":
    "Nothing was restored; the previous configuration is kept. Check the file, the free space and write permission, then import again.",
};
