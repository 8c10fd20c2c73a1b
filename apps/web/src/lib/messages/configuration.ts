// Texts of the configuration backup panel: export, preview, restore and its outcome.
export const vi = {
  "configuration.heading": "Sao lưu và khôi phục cấu hình",
  "configuration.hint": "Gói .korvanel chứa mọi cài đặt, tài nguyên, vật ném và đăng nhập YouTube, được khóa bằng mật khẩu.",
  "configuration.export.heading": "Xuất gói",
  "configuration.password": "Mật khẩu (ít nhất 8 ký tự)",
  "configuration.export": "Tải gói cấu hình",
  "configuration.exported": "Đã tải {name}.",
  "configuration.leftOut": "Không đưa vào gói vì không dùng được:",
  "configuration.export.mediaUnusable":
    "Chưa xuất được gói: media đã tải lên {file} không dùng được. {reason} Hãy xóa hoặc tải lại media đó rồi xuất lại.",
  "configuration.passwordShort": "Mật khẩu cần ít nhất 8 ký tự.",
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
  "configuration.chooseFile": "Chọn file .korvanel…",
  "configuration.noFile": "Chưa chọn file.",
  "configuration.refused.export":
    "Chưa xuất được gói. Mật khẩu cần ít nhất 8 ký tự; kiểm tra tài nguyên còn đầy đủ, không phải shortcut và tổng dung lượng dưới 512 MB.",
  "configuration.refused.tooLarge": "File .korvanel tối đa 256 MB.",
  "configuration.refused.expired": "Gói đã hết hạn hoặc thuộc tab khác. Hãy chọn file lại.",
  "configuration.refused.staging": "Chưa chuẩn bị được khôi phục. Kiểm tra dung lượng trống và quyền ghi thư mục Korvanel.",
  "configuration.refused.status": "Chưa đọc được trạng thái khôi phục.",
  "configuration.refused.notRestored":
    "Không khôi phục được; đã giữ lại cấu hình cũ. Kiểm tra file, dung lượng trống và quyền ghi rồi nhập lại.",
  "configuration.refused.interrupted":
    "Khôi phục bị gián đoạn và chưa hoàn tác xong. Giữ nguyên thư mục, kiểm tra dung lượng/quyền ghi rồi mở lại app.",
};

export const en: Record<keyof typeof vi, string> = {
  "configuration.heading": "Configuration backup and restore",
  "configuration.hint": "A .korvanel package holds every setting, asset, throwing item and the YouTube sign-in, locked with a password.",
  "configuration.export.heading": "Export a package",
  "configuration.password": "Password (at least 8 characters)",
  "configuration.export": "Download the configuration package",
  "configuration.exported": "Downloaded {name}.",
  "configuration.leftOut": "Left out of the package, as they cannot be used:",
  "configuration.export.mediaUnusable":
    "The package was not made: the uploaded medium {file} cannot be used. {reason} Delete it or upload it again, then export.",
  "configuration.passwordShort": "The password needs at least 8 characters.",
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
  "configuration.chooseFile": "Choose a .korvanel file…",
  "configuration.noFile": "No file chosen.",
  "configuration.refused.export":
    "The package was not exported. The password needs at least 8 characters; check that the assets are all there, are not shortcuts and total under 512 MB.",
  "configuration.refused.tooLarge": "A .korvanel file can be at most 256 MB.",
  "configuration.refused.expired": "The package has expired or belongs to another tab. Choose the file again.",
  "configuration.refused.staging": "The restore could not be prepared. Check the free space and write permission of the Korvanel folder.",
  "configuration.refused.status": "The restore state could not be read.",
  "configuration.refused.notRestored":
    "Nothing was restored; the previous configuration is kept. Check the file, the free space and write permission, then import again.",
  "configuration.refused.interrupted":
    "The restore was interrupted and not fully undone. Leave the folder as it is, check free space and write permission, then restart the app.",
};
