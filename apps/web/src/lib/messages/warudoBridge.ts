// The Warudo bridge on the throwing sticker's page: installing the plug-in,
// the advanced folder field, the plug-in's update state and the bridge's
// warning about what the camera shows.
export const vi = {
  "warudoBridge.heading": "Plug-in Warudo",
  "warudoBridge.hint":
    "Korvanel cài plug-in cầu nối vào thư mục Playground của Warudo. File chứa khóa ghép nối, chỉ các chương trình của chính bạn trên máy này đọc được.",
  "warudoBridge.setup": "Cài plug-in Warudo",
  "warudoBridge.done": "Đã cài plug-in. Mở lại Warudo hoặc đợi Warudo tự nạp plug-in.",
  "warudoBridge.advanced": "Nâng cao",
  "warudoBridge.folder": "Thư mục Warudo (chứa Warudo.exe)",
  "warudoBridge.folderHint": "Để trống để Korvanel tự tìm qua Steam hoặc Warudo đang chạy.",
  "warudoBridge.update": "Plug-in: {state}",
  "warudoBridge.update.idle": "chưa kiểm tra",
  "warudoBridge.update.checking": "đang kiểm tra phiên bản",
  "warudoBridge.update.waiting": "đã cài, chờ Warudo xác nhận",
  "warudoBridge.update.updating": "đang cập nhật lên {version}",
  "warudoBridge.update.newer": "mới hơn bản {version} của Korvanel, giữ nguyên",
  "warudoBridge.update.current": "bản {version}, đang chạy",
  "warudoBridge.update.failed": "cập nhật không thành công",
  "warudoBridge.reason.warudo_update_location": "Không tìm thấy đúng một plug-in của Korvanel. Cài lại plug-in.",
  "warudoBridge.reason.warudo_update_modified": "File plug-in đã bị sửa ngoài Korvanel nên không được thay. Cài lại nếu muốn dùng bản mới.",
  "warudoBridge.reason.warudo_update_rolled_back":
    "Bản mới không khởi động được trong Warudo nên đã trả lại bản cũ. Cài lại để thử lần nữa.",
  "warudoBridge.reason.warudo_update_failed": "Cập nhật plug-in gặp lỗi. Đóng Warudo rồi cài lại.",
  "warudoBridge.warning.warudo_no_camera": "Warudo chưa có camera chính. Bật một camera để thấy vật ném.",
  "warudoBridge.warning.warudo_props_hidden": "Camera chính đang ẩn lớp Prop nên vật ném không hiện.",
  "warudoBridge.warning.warudo_model_offscreen": "Đầu avatar đang ở ngoài khung camera.",
  "warudoBridge.error.warudo_setup_failed": "Không tạo được plug-in. Kiểm tra cổng Warudo (từ 1024) rồi thử lại.",
  "warudoBridge.error.warudo_io_failed": "Không ghi được file vào thư mục Warudo.",
};

export const en: Record<keyof typeof vi, string> = {
  "warudoBridge.heading": "Warudo plug-in",
  "warudoBridge.hint":
    "Korvanel installs its bridge plug-in into Warudo's Playground folder. The file holds the pairing key, readable by your own programs on this computer.",
  "warudoBridge.setup": "Install the Warudo plug-in",
  "warudoBridge.done": "Plug-in installed. Restart Warudo or wait for it to load the plug-in.",
  "warudoBridge.advanced": "Advanced",
  "warudoBridge.folder": "Warudo folder (holding Warudo.exe)",
  "warudoBridge.folderHint": "Leave empty to let Korvanel find it through Steam or a running Warudo.",
  "warudoBridge.update": "Plug-in: {state}",
  "warudoBridge.update.idle": "not checked yet",
  "warudoBridge.update.checking": "checking its version",
  "warudoBridge.update.waiting": "installed, waiting for Warudo to confirm",
  "warudoBridge.update.updating": "updating to {version}",
  "warudoBridge.update.newer": "newer than Korvanel's {version}, left as it is",
  "warudoBridge.update.current": "version {version}, running",
  "warudoBridge.update.failed": "update failed",
  "warudoBridge.reason.warudo_update_location": "Not exactly one Korvanel plug-in was found. Install the plug-in again.",
  "warudoBridge.reason.warudo_update_modified":
    "The plug-in file was changed outside Korvanel, so it was not replaced. Install again to use the new version.",
  "warudoBridge.reason.warudo_update_rolled_back":
    "The new version did not start in Warudo, so the old one is back. Install again to retry.",
  "warudoBridge.reason.warudo_update_failed": "Updating the plug-in failed. Close Warudo and install again.",
  "warudoBridge.warning.warudo_no_camera": "Warudo has no main camera. Turn one on to see the throws.",
  "warudoBridge.warning.warudo_props_hidden": "The main camera hides the Prop layer, so throws are invisible.",
  "warudoBridge.warning.warudo_model_offscreen": "The avatar's head is outside the camera's view.",
  "warudoBridge.error.warudo_setup_failed": "The plug-in could not be made. Check the Warudo port (1024 or above) and try again.",
  "warudoBridge.error.warudo_io_failed": "The file could not be written into the Warudo folder.",
};
