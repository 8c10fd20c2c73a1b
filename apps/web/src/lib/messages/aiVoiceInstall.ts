// Texts of the AI voice install card. Stage texts and failure texts come
// from the program itself (they are Vietnamese in every language).
export const vi = {
  "aiVoice.install.heading": "Engine AI Vocal",
  "aiVoice.install.intro": "Giọng đọc AI chạy trên máy của bạn. Korvanel tải các gói đã ghim, kiểm tra từng tệp, tự thử và làm nóng engine.",
  "aiVoice.install.state.not_installed": "Chưa cài đặt.",
  "aiVoice.install.state.installing": "Đang cài đặt…",
  "aiVoice.install.state.ready": "Đã cài đặt.",
  "aiVoice.install.state.error": "Có lỗi.",
  "aiVoice.install.progress": "Tiến độ",
  "aiVoice.install.percent": "{percent}%",
  "aiVoice.install.code": "Mã lỗi: {code}",
  "aiVoice.install.install": "Cài Engine AI Vocal",
  "aiVoice.install.retry": "Thử cài lại",
};

export const en: Record<keyof typeof vi, string> = {
  "aiVoice.install.heading": "AI Vocal engine",
  "aiVoice.install.intro": "The AI voice runs on your computer. Korvanel downloads the pinned packages, checks every file, tests itself and warms the engine.",
  "aiVoice.install.state.not_installed": "Not installed.",
  "aiVoice.install.state.installing": "Installing…",
  "aiVoice.install.state.ready": "Installed.",
  "aiVoice.install.state.error": "Something went wrong.",
  "aiVoice.install.progress": "Progress",
  "aiVoice.install.percent": "{percent}%",
  "aiVoice.install.code": "Error code: {code}",
  "aiVoice.install.install": "Install AI Vocal engine",
  "aiVoice.install.retry": "Install again",
};
