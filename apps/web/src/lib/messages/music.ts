// Texts of the music engine card.
export const vi = {
  "music.engine.heading": "Bộ phát nhạc donate",
  "music.engine.intro": "Nhạc donate cần yt-dlp và Deno. Korvanel tải hai gói đã ghim và kiểm tra mã SHA-256 trước khi cài.",
  "music.engine.state.not_installed": "Chưa cài đặt.",
  "music.engine.state.installing": "Đang tải…",
  "music.engine.state.extracting": "Đang giải nén…",
  "music.engine.state.ready": "Đã cài đặt, sẵn sàng.",
  "music.engine.state.failed": "Cài đặt không thành công.",
  "music.engine.error": "Mã lỗi: {code}",
  "music.engine.progress": "Đã tải",
  "music.engine.bytes": "{done} / {total} MB",
  "music.engine.install": "Cài đặt",
  "music.engine.retry": "Thử lại",
};

export const en: Record<keyof typeof vi, string> = {
  "music.engine.heading": "Donation music engine",
  "music.engine.intro": "Donation music needs yt-dlp and Deno. Korvanel downloads the two pinned packages and checks their SHA-256 digests before installing.",
  "music.engine.state.not_installed": "Not installed.",
  "music.engine.state.installing": "Downloading…",
  "music.engine.state.extracting": "Extracting…",
  "music.engine.state.ready": "Installed and ready.",
  "music.engine.state.failed": "The install did not succeed.",
  "music.engine.error": "Error code: {code}",
  "music.engine.progress": "Downloaded",
  "music.engine.bytes": "{done} / {total} MB",
  "music.engine.install": "Install",
  "music.engine.retry": "Try again",
};
