// Sentences for the error codes of the update, support, configuration
// package, music engine, AI voice install, source settings and raw-frame
// routes, and of the music engine's install status.
export const vi = {
  "error.update_not_available": "Chưa có bản mới nào để tải. Hãy bấm Kiểm tra bản mới trước.",
  "error.update_not_downloaded": "Bản mới chưa được tải về. Hãy bấm Tải bản cập nhật trước khi cài.",
  "error.update_packaged": "Bản Flatpak được cập nhật qua Flatpak.",
  "error.support_cooldown": "Vừa có một báo cáo được gửi. Hãy chờ hết thời gian đếm ngược rồi gửi tiếp.",
  "error.support_submit_failed": "Chưa gửi được báo cáo: {message}",
  "error.configuration_busy": "Korvanel đang xử lý một gói cấu hình khác. Hãy đợi xong rồi thử lại.",
  "error.configuration_invalid":
    "Không đọc được gói: hãy kiểm tra mật khẩu, file có đầy đủ không và gói có từ bản Korvanel này không. Cấu hình hiện tại chưa thay đổi.",
  "error.configuration_live_busy":
    "Buổi live đang chạy: hãy tạm dừng bộ đếm, chờ thông báo, nhạc và vật ném chạy xong rồi bấm khôi phục lại. Gói vẫn được giữ để bạn thử lại.",
  "error.configuration_password_invalid": "Mật khẩu cần ít nhất 8 ký tự (tối đa 1.024 byte).",
  "error.configuration_asset_linked":
    "Chưa xuất được gói: một thư mục hoặc file tài nguyên là shortcut/liên kết. Hãy dùng file thật trong máy.",
  "error.configuration_asset_too_large": "Chưa xuất được gói: một tài nguyên vượt 64 MB. Hãy giảm dung lượng rồi xuất lại.",
  "error.configuration_package_too_large": "Chưa xuất được gói: vượt giới hạn 4.096 tài nguyên hoặc 512 MB (256 MB sau khi nén).",
  "error.configuration_media_missing":
    "Chưa xuất được gói: thiếu file của một ảnh/âm thanh đã tải lên. Hãy tải lại hoặc xóa media đó rồi xuất lại.",
  "error.music_engine_download_failed": "Không tải được yt-dlp hoặc Deno. Hãy kiểm tra kết nối mạng rồi bấm Thử lại.",
  "error.music_engine_checksum_failed":
    "Bản Korvanel này chưa ghi sẵn mã kiểm tra SHA-256 của các bản phát hành yt-dlp và Deno, nên mọi gói tải về đều bị từ chối và việc tự cài không thể hoàn tất; thử lại cũng dừng ở bước này. Bạn có thể tự đặt thư mục bộ phát nhạc vào thư mục data/music-engine theo hướng dẫn docs/music-engine.md.",
  "error.music_engine_install_failed":
    "Không giải nén hoặc đặt được bộ phát nhạc vào thư mục dữ liệu của Korvanel. Hãy kiểm tra dung lượng trống và quyền ghi rồi bấm Thử lại.",
  "error.music_engine_not_installed": "Bộ phát nhạc donate chưa được cài.",
  "error.ai_engine_lease_invalid": "Máy chủ cài Engine AI Vocal trả lời không hợp lệ. Hãy thử lại sau.",
  "error.ai_engine_lease_url_invalid": "Máy chủ cài Engine AI Vocal đưa địa chỉ tải không hợp lệ. Hãy thử lại sau.",
  "error.connector_settings_encrypt_failed": "Không mã hóa được cấu hình nguồn để lưu. Cấu hình cũ vẫn được giữ.",
  "error.raw_event_not_replayable": "Raw frame này không phải donate hay membership có thể xử lý lại.",
};

export const en: Record<keyof typeof vi, string> = {
  "error.update_not_available": "There is no new release to download. Press Check for updates first.",
  "error.update_not_downloaded": "The new release is not downloaded yet. Press Download update before installing.",
  "error.update_packaged": "The Flatpak edition is updated through Flatpak.",
  "error.support_cooldown": "A report was just sent. Wait for the countdown to end before sending the next one.",
  "error.support_submit_failed": "The report was not sent: {message}",
  "error.configuration_busy": "Korvanel is working on another configuration package. Wait for it to finish and try again.",
  "error.configuration_invalid":
    "The package cannot be read: check the password, that the file is complete and that it comes from this Korvanel release. Your configuration is unchanged.",
  "error.configuration_live_busy":
    "The stream is live: pause the timer, let alerts, music and throws finish, then press restore again. The package is kept so you can retry.",
  "error.configuration_password_invalid": "The password needs at least 8 characters (at most 1,024 bytes).",
  "error.configuration_asset_linked":
    "The package was not made: a resource folder or file is a shortcut or link. Use real files on this PC.",
  "error.configuration_asset_too_large": "The package was not made: a resource is over 64 MB. Make it smaller and export again.",
  "error.configuration_package_too_large": "The package was not made: it is over 4,096 resources or 512 MB (256 MB packed).",
  "error.configuration_media_missing":
    "The package was not made: the file of an uploaded picture or sound is missing. Upload it again or delete it, then export.",
  "error.music_engine_download_failed": "yt-dlp or Deno could not be downloaded. Check the network connection and press Try again.",
  "error.music_engine_checksum_failed":
    "This Korvanel build carries no SHA-256 digests for the yt-dlp and Deno releases yet, so every downloaded package is refused and the install cannot finish; trying again stops at the same step. You can lay the engine folder into data/music-engine yourself as docs/music-engine.md explains.",
  "error.music_engine_install_failed":
    "The music engine could not be unpacked or put into Korvanel's data folder. Check the free space and write permission, then press Try again.",
  "error.music_engine_not_installed": "The donation music engine is not installed.",
  "error.ai_engine_lease_invalid": "The AI Vocal install server gave an invalid answer. Try again later.",
  "error.ai_engine_lease_url_invalid": "The AI Vocal install server gave an invalid download address. Try again later.",
  "error.connector_settings_encrypt_failed": "The source settings could not be encrypted for saving. The previous settings are kept.",
  "error.raw_event_not_replayable": "This raw frame is not a donation or membership that can be processed again.",
};
