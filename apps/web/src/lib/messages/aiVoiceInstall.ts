// Texts of the AI voice install card: its states, the stage of a running
// install, and why a failed one stopped (by the program's failure kind).
export const vi = {
  "aiVoice.install.heading": "Engine AI Vocal",
  "aiVoice.install.intro":
    "Giọng đọc AI chạy trên máy của bạn. Korvanel tải các gói cần thiết, chỉ dùng tệp khớp kích thước và mã SHA-256 ghi sẵn, rồi tự thử và làm nóng engine.",
  "aiVoice.install.state.not_installed": "Chưa cài đặt.",
  "aiVoice.install.state.installing": "Đang cài đặt…",
  "aiVoice.install.state.ready": "Đã cài đặt.",
  "aiVoice.install.state.error": "Có lỗi.",
  "aiVoice.install.stage.preparing": "Đang chuẩn bị Engine AI Vocal…",
  "aiVoice.install.stage.downloading_runtime": "Đang tải Engine AI Vocal…",
  "aiVoice.install.stage.downloading_sdk": "Đang tải thành phần Engine AI Vocal…",
  "aiVoice.install.stage.creating_python": "Đang chuẩn bị dữ liệu trong folder Korvanel…",
  "aiVoice.install.stage.installing_sdk": "Đang giải nén và cài thư viện xử lý ngay trên máy…",
  "aiVoice.install.stage.waiting_models": "Đang hoàn tất dữ liệu đã tải…",
  "aiVoice.install.stage.installing_runtime_pack": "Đang giải nén Engine AI Vocal…",
  "aiVoice.install.stage.optimizing_runtime": "Đang tối ưu Engine AI Vocal để giảm dung lượng…",
  "aiVoice.install.stage.downloading_rvc": "Đang tải dữ liệu giọng cho Engine AI Vocal…",
  "aiVoice.install.stage.installing_rvc": "Đang kiểm tra và cài dữ liệu giọng…",
  "aiVoice.install.stage.testing": "Đang kiểm tra Engine AI Vocal…",
  "aiVoice.install.stage.finalizing": "Đang hoàn tất cài đặt…",
  "aiVoice.install.stage.warming": "Đang làm nóng Engine AI Vocal…",
  "aiVoice.install.stage.ready": "Engine AI Vocal đã sẵn sàng.",
  "aiVoice.install.stage.idle": "Engine AI Vocal sẽ được làm nóng khi cần đọc.",
  "aiVoice.install.failure.unpinned":
    "Bản Korvanel này chưa ghi sẵn kích thước và mã SHA-256 của các gói Engine AI Vocal, nên mọi gói tải về đều bị từ chối và việc tự cài không thể hoàn tất; thử lại cũng dừng ở bước này. Bạn có thể tự đặt thư mục Engine AI Vocal vào thư mục data/tts-engine theo hướng dẫn docs/ai-voice.md.",
  "aiVoice.install.failure.network":
    "Không tải được thành phần AI. Kiểm tra kết nối mạng rồi nhấn Thử cài lại; app tự tải Python, không cần cài thủ công.",
  "aiVoice.install.failure.timeout":
    "Bước cài AI chờ quá lâu và đã được dừng. Kiểm tra mạng rồi nhấn Thử cài lại; dữ liệu đã tải được giữ lại.",
  "aiVoice.install.failure.disk_full":
    "Ổ đĩa không đủ chỗ cho Engine AI. Giải phóng dung lượng trong ổ chứa Korvanel rồi nhấn Thử cài lại.",
  "aiVoice.install.failure.access_denied":
    "Linux từ chối mở hoặc ghi tệp AI. Giải nén Korvanel vào thư mục bạn có quyền ghi, kiểm tra mục bảo vệ của Linux rồi thử lại; không cần tắt antivirus.",
  "aiVoice.install.failure.cpu_unsupported":
    "CPU không hỗ trợ một lệnh cần cho Engine AI. Dùng giọng của máy và gửi báo cáo để kiểm tra khả năng tương thích.",
  "aiVoice.install.failure.runtime_dependency":
    "Thành phần chạy AI bị thiếu hoặc không tương thích. Nhấn Thử cài lại để app tự chuẩn bị lại; nếu vẫn lỗi, dùng Gửi báo cáo.",
  "aiVoice.install.failure.other":
    "Engine AI chưa chạy được. Nhấn Thử cài lại; nếu vẫn lỗi, dùng Gửi báo cáo. App tự chuẩn bị Python, không cần cài thủ công.",
  "aiVoice.install.failure.warm":
    "Engine AI Vocal đã cài nhưng chưa chạy được khi làm nóng. Nhấn Thử cài lại; nếu vẫn lỗi, dùng Gửi báo cáo.",
  "error.ai_engine_lease_unavailable":
    "Chưa kết nối được máy chủ cài Engine AI Vocal, nên chưa lấy được quyền tải dữ liệu giọng. Hãy thử lại sau; nếu bản Korvanel này chưa có máy chủ cài đặt, bạn có thể tự đặt Engine AI Vocal theo hướng dẫn docs/ai-voice.md.",
  "aiVoice.install.progress": "Tiến độ",
  "aiVoice.install.percent": "{percent}%",
  "aiVoice.install.install": "Cài Engine AI Vocal",
  "aiVoice.install.retry": "Thử cài lại",
};

export const en: Record<keyof typeof vi, string> = {
  "aiVoice.install.heading": "AI Vocal engine",
  "aiVoice.install.intro":
    "The AI voice runs on your computer. Korvanel downloads the packages it needs, uses only files whose size and SHA-256 digest match the ones written into it, then tests itself and warms the engine.",
  "aiVoice.install.state.not_installed": "Not installed.",
  "aiVoice.install.state.installing": "Installing…",
  "aiVoice.install.state.ready": "Installed.",
  "aiVoice.install.state.error": "Something went wrong.",
  "aiVoice.install.stage.preparing": "Preparing the AI Vocal engine…",
  "aiVoice.install.stage.downloading_runtime": "Downloading the AI Vocal engine…",
  "aiVoice.install.stage.downloading_sdk": "Downloading AI Vocal engine components…",
  "aiVoice.install.stage.creating_python": "Preparing data in the Korvanel folder…",
  "aiVoice.install.stage.installing_sdk": "Unpacking and installing libraries on this computer…",
  "aiVoice.install.stage.waiting_models": "Finishing the downloaded data…",
  "aiVoice.install.stage.installing_runtime_pack": "Unpacking the AI Vocal engine…",
  "aiVoice.install.stage.optimizing_runtime": "Optimising the AI Vocal engine to save space…",
  "aiVoice.install.stage.downloading_rvc": "Downloading voice data for the AI Vocal engine…",
  "aiVoice.install.stage.installing_rvc": "Checking and installing voice data…",
  "aiVoice.install.stage.testing": "Testing the AI Vocal engine…",
  "aiVoice.install.stage.finalizing": "Finishing the install…",
  "aiVoice.install.stage.warming": "Warming the AI Vocal engine…",
  "aiVoice.install.stage.ready": "The AI Vocal engine is ready.",
  "aiVoice.install.stage.idle": "The AI Vocal engine is warmed when speech is needed.",
  "aiVoice.install.failure.unpinned":
    "This Korvanel build carries no sizes and SHA-256 digests for the AI Vocal engine packages yet, so every downloaded package is refused and the install cannot finish; trying again stops at the same step. You can lay the AI Vocal engine folder into data/tts-engine yourself as docs/ai-voice.md explains.",
  "aiVoice.install.failure.network":
    "AI components could not be downloaded. Check the network connection and press Install again; the app fetches Python itself, nothing to install by hand.",
  "aiVoice.install.failure.timeout":
    "An AI install step waited too long and was stopped. Check the network and press Install again; what was downloaded is kept.",
  "aiVoice.install.failure.disk_full":
    "The disk has no room for the AI engine. Free some space on the drive that holds Korvanel and press Install again.",
  "aiVoice.install.failure.access_denied":
    "Linux refused to open or write an AI file. Unpack Korvanel into a folder you can write to, check Linux's protection settings and try again; no need to turn off antivirus.",
  "aiVoice.install.failure.cpu_unsupported":
    "The CPU lacks an instruction the AI engine needs. Use the computer's voices and send a report so compatibility can be checked.",
  "aiVoice.install.failure.runtime_dependency":
    "An AI runtime component is missing or incompatible. Press Install again to let the app prepare it anew; if it keeps failing, send a report.",
  "aiVoice.install.failure.other":
    "The AI engine does not run yet. Press Install again; if it keeps failing, send a report. The app prepares Python itself, nothing to install by hand.",
  "aiVoice.install.failure.warm":
    "The AI Vocal engine is installed but did not run when warming. Press Install again; if it keeps failing, send a report.",
  "error.ai_engine_lease_unavailable":
    "The AI Vocal install server cannot be reached, so no permission to download the voice data was obtained. Try again later; if this Korvanel build has no install server, you can lay the AI Vocal engine in place yourself as docs/ai-voice.md explains.",
  "aiVoice.install.progress": "Progress",
  "aiVoice.install.percent": "{percent}%",
  "aiVoice.install.install": "Install AI Vocal engine",
  "aiVoice.install.retry": "Install again",
};
