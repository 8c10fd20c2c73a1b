// The throwing sticker's avatar connection: what the streamer should do for
// each state of the VTube Studio output, the reconnect button and the
// calibration of the avatar region. {port} is the VTube Studio port.
import { THROWING_STICKER } from "../../generated/documentRules";

/** How long a calibration stays open without a change, as the program closes it. */
const IDLE = THROWING_STICKER.calibrationIdleSeconds;

export const vi = {
  "avatarOutputs.heading": "Kết nối avatar",
  "avatarOutputs.retry": "Kết nối lại VTube Studio",
  "avatarOutputs.retried": "Đang kết nối lại VTube Studio.",
  "avatarOutputs.guide.vts_unreachable":
    "Mở VTube Studio → Settings → Plugin API, bật API và đặt port giống Korvanel ({port}). App đang tự thử kết nối lại.",
  "avatarOutputs.guide.authorizing": "Trong VTube Studio, chọn Allow cho “Korvanel Throwing Sticker”. Cấp quyền xong, app tự kết nối tiếp.",
  "avatarOutputs.guide.vts_image_permission":
    "Trong VTube Studio, cho phép “Korvanel Throwing Sticker” tải ảnh (LoadCustomImagesAsItems). App đang chờ hộp thoại này.",
  "avatarOutputs.guide.vts_permission_required":
    "VTube Studio chưa cấp quyền kết nối. Mở Settings → Plugin API, bật API, nhấn “Kết nối lại VTube Studio”, rồi chọn Allow cho “Korvanel Throwing Sticker”.",
  "avatarOutputs.guide.vts_image_permission_required":
    "VTube Studio chưa cấp quyền tải ảnh. Nhấn “Kết nối lại VTube Studio”, rồi cho phép LoadCustomImagesAsItems trong hộp thoại của Korvanel.",
  "avatarOutputs.guide.vts_token_unreadable":
    "Quyền VTube Studio đã lưu không đọc được trên máy này. Nhấn “Kết nối lại VTube Studio”, rồi chọn Allow để cấp lại quyền.",
  "avatarOutputs.guide.vts_permission_pending":
    "VTube Studio đang có hộp thoại cấp quyền chưa hoàn tất. Xử lý hộp thoại đó, rồi nhấn “Kết nối lại VTube Studio”.",
  "avatarOutputs.guide.vts_menu_open": "Đóng menu cấu hình hoặc hộp thoại đang mở trong VTube Studio, rồi nhấn “Kết nối lại VTube Studio”.",
  "avatarOutputs.guide.vts_timeout":
    "VTube Studio tạm ngừng trả lời. Korvanel đang tự nối lại; không cần mở WebUI, bật/tắt tính năng hay refresh OBS. Nếu kéo dài, kiểm tra Plugin API trong VTube Studio.",
  "avatarOutputs.guide.vts_authorization_timeout":
    "Đã hết thời gian chờ cấp quyền. Nhấn “Kết nối lại VTube Studio”, rồi chọn Allow trong hộp thoại của Korvanel.",
  "avatarOutputs.guide.vts_image_permission_timeout":
    "Đã hết thời gian chờ quyền tải ảnh. Nhấn “Kết nối lại VTube Studio”, rồi cho phép LoadCustomImagesAsItems.",
  "avatarOutputs.guide.vts_invalid_response":
    "Phản hồi không đúng giao thức VTube Studio. Kiểm tra port {port} trùng Settings → Plugin API và không trỏ sang ứng dụng khác, rồi kết nối lại.",
  "avatarOutputs.guide.vts_request_rejected":
    "VTube Studio từ chối yêu cầu. Đóng menu cấu hình, kiểm tra quyền của “Korvanel Throwing Sticker” trong Plugin API, rồi kết nối lại. Nếu vẫn lỗi, gửi báo cáo ngay tại trang này.",
  "avatarOutputs.guide.vts_disconnected": "VTube Studio mất kết nối. App đang tự nối lại; sticker cũ sẽ không phát lại.",
  "avatarOutputs.guide.vts_scene_full":
    "VTube Studio hết lớp trống phía trước avatar. Ẩn bớt item không dùng rồi thử lại; app không tự xóa item của bạn.",
  "avatarOutputs.short.vts_unreachable": "Chưa kết nối được VTube Studio. Mở ứng dụng và bật API trong Settings → Plugin API.",
  "avatarOutputs.short.vts_permission_required": "Chưa được cấp quyền. Kiểm tra Plugin API trong VTube Studio rồi nhấn Kết nối lại.",
  "avatarOutputs.short.vts_token_unreadable": "Không đọc được quyền đã lưu. Hãy cấp quyền lại bằng nút bên dưới.",
  "avatarOutputs.short.vts_request_rejected":
    "VTube Studio chưa cho phép thao tác. Đóng menu cấu hình, kiểm tra quyền tải ảnh rồi kết nối lại.",
  "avatarOutputs.short.vts_permission_pending": "VTube Studio còn hộp thoại cấp quyền trước đó. Hoàn tất hộp thoại, rồi nhấn Kết nối lại.",
  "avatarOutputs.short.vts_menu_open": "Menu trong VTube Studio đang chặn thao tác. Đóng menu cấu hình rồi nhấn Kết nối lại.",
  "avatarOutputs.vmc.vmc_port_busy": "Port nhận VMC đang bị ứng dụng khác dùng. Đổi port hoặc đóng ứng dụng đó.",
  "avatarOutputs.vmc.vmc_waiting": "Chưa nhận được dữ liệu VMC. Trong VSeeFace, bật gửi VMC tới port nhận của Korvanel.",
  "avatarOutputs.warudo.warudo_setup_required": "Warudo cần cài plug-in cầu nối trước khi kết nối.",
  "avatarOutputs.calibration": "Căn vùng avatar",
  "avatarOutputs.calibrationOpen": "Mở căn vùng avatar",
  "avatarOutputs.calibrationObs": "Căn vị trí trong OBS",
  "avatarOutputs.calibrationClose": "Kết thúc căn vùng",
  "avatarOutputs.calibrationOpenNow": `Đang căn vùng ({target}). Cửa sổ tự đóng sau ${IDLE} giây không thao tác.`,
  "avatarOutputs.calibrationClosed": "Không căn vùng.",
  "avatarOutputs.regionX": "Điểm X (0–1)",
  "avatarOutputs.regionY": "Điểm Y (0–1)",
  "avatarOutputs.regionWidth": "Rộng (0,12–0,7)",
  "avatarOutputs.regionHeight": "Cao (0,24–1,2)",
  "avatarOutputs.regionSave": "Lưu vùng",
  "avatarOutputs.regionSaved": "Đã lưu vùng avatar.",
  "avatarOutputs.numberInvalid": "Vùng avatar cần bốn số hợp lệ.",
};

export const en: Record<keyof typeof vi, string> = {
  "avatarOutputs.heading": "Avatar connection",
  "avatarOutputs.retry": "Reconnect VTube Studio",
  "avatarOutputs.retried": "Reconnecting to VTube Studio.",
  "avatarOutputs.guide.vts_unreachable":
    "Open VTube Studio → Settings → Plugin API, turn the API on and set the same port as Korvanel ({port}). The app keeps trying to reconnect.",
  "avatarOutputs.guide.authorizing":
    "In VTube Studio, choose Allow for “Korvanel Throwing Sticker”. Once allowed, the app carries on by itself.",
  "avatarOutputs.guide.vts_image_permission":
    "In VTube Studio, allow “Korvanel Throwing Sticker” to load images (LoadCustomImagesAsItems). The app is waiting for this dialog.",
  "avatarOutputs.guide.vts_permission_required":
    "VTube Studio has not allowed the connection. Open Settings → Plugin API, turn the API on, press “Reconnect VTube Studio”, then choose Allow for “Korvanel Throwing Sticker”.",
  "avatarOutputs.guide.vts_image_permission_required":
    "VTube Studio has not allowed loading images. Press “Reconnect VTube Studio”, then allow LoadCustomImagesAsItems in Korvanel's dialog.",
  "avatarOutputs.guide.vts_token_unreadable":
    "The saved VTube Studio permission cannot be read on this PC. Press “Reconnect VTube Studio”, then choose Allow to grant it again.",
  "avatarOutputs.guide.vts_permission_pending":
    "VTube Studio has an unfinished permission dialog. Deal with it, then press “Reconnect VTube Studio”.",
  "avatarOutputs.guide.vts_menu_open": "Close the settings menu or dialog open in VTube Studio, then press “Reconnect VTube Studio”.",
  "avatarOutputs.guide.vts_timeout":
    "VTube Studio stopped answering for a while. Korvanel is reconnecting by itself; no need to reopen the WebUI, toggle the feature or refresh OBS. If it lasts, check the Plugin API in VTube Studio.",
  "avatarOutputs.guide.vts_authorization_timeout":
    "The wait for the permission ran out. Press “Reconnect VTube Studio”, then choose Allow in Korvanel's dialog.",
  "avatarOutputs.guide.vts_image_permission_timeout":
    "The wait for the image permission ran out. Press “Reconnect VTube Studio”, then allow LoadCustomImagesAsItems.",
  "avatarOutputs.guide.vts_invalid_response":
    "The answer does not follow the VTube Studio protocol. Check that port {port} matches Settings → Plugin API and points at no other app, then reconnect.",
  "avatarOutputs.guide.vts_request_rejected":
    "VTube Studio refused a request. Close the settings menu, check the permissions of “Korvanel Throwing Sticker” in Plugin API, then reconnect. If it persists, send a report from this page.",
  "avatarOutputs.guide.vts_disconnected": "VTube Studio disconnected. The app is reconnecting; earlier stickers will not replay.",
  "avatarOutputs.guide.vts_scene_full":
    "VTube Studio has no free layer in front of the avatar. Hide items you do not use and try again; the app never removes your items.",
  "avatarOutputs.short.vts_unreachable": "VTube Studio is not connected. Open it and turn the API on in Settings → Plugin API.",
  "avatarOutputs.short.vts_permission_required": "Not allowed yet. Check the Plugin API in VTube Studio, then press Reconnect.",
  "avatarOutputs.short.vts_token_unreadable": "The saved permission cannot be read. Grant it again with the button below.",
  "avatarOutputs.short.vts_request_rejected":
    "VTube Studio does not allow this yet. Close the settings menu, check the image permission, then reconnect.",
  "avatarOutputs.short.vts_permission_pending": "VTube Studio still has an earlier permission dialog. Finish it, then press Reconnect.",
  "avatarOutputs.short.vts_menu_open": "A menu in VTube Studio is in the way. Close it, then press Reconnect.",
  "avatarOutputs.vmc.vmc_port_busy": "Another app uses the VMC receive port. Change the port or close that app.",
  "avatarOutputs.vmc.vmc_waiting": "No VMC data yet. In VSeeFace, send VMC to Korvanel's receive port.",
  "avatarOutputs.warudo.warudo_setup_required": "Warudo needs the bridge plug-in installed before it can connect.",
  "avatarOutputs.calibration": "Avatar region",
  "avatarOutputs.calibrationOpen": "Calibrate the avatar region",
  "avatarOutputs.calibrationObs": "Place it in OBS",
  "avatarOutputs.calibrationClose": "Finish calibrating",
  "avatarOutputs.calibrationOpenNow": `Calibrating ({target}). The window closes after ${IDLE} seconds without a change.`,
  "avatarOutputs.calibrationClosed": "Not calibrating.",
  "avatarOutputs.regionX": "Point X (0–1)",
  "avatarOutputs.regionY": "Point Y (0–1)",
  "avatarOutputs.regionWidth": "Width (0.12–0.7)",
  "avatarOutputs.regionHeight": "Height (0.24–1.2)",
  "avatarOutputs.regionSave": "Save region",
  "avatarOutputs.regionSaved": "Avatar region saved.",
  "avatarOutputs.numberInvalid": "The avatar region needs four valid numbers.",
};
