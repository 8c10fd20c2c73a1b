// Texts of the music engine card. The failure sentences are the install
// status codes' own ("error.music_engine_…", in systemRouteErrors.ts).
export const vi = {
  "music.engine.heading": "Bộ phát nhạc donate",
  "music.engine.intro":
    "Nhạc donate cần hai chương trình yt-dlp và Deno. Korvanel tải chúng từ trang phát hành của từng dự án và chỉ cài khi mã SHA-256 khớp với mã ghi sẵn trong Korvanel.",
  "music.engine.state.not_installed": "Chưa cài đặt.",
  "music.engine.state.installing": "Đang tải…",
  "music.engine.state.extracting": "Đang giải nén…",
  "music.engine.state.ready": "Đã cài đặt, sẵn sàng.",
  "music.engine.state.failed": "Cài đặt không thành công.",
  "music.engine.failure.other": "Cài đặt dừng lại vì một lỗi chưa rõ. Hãy bấm Thử lại; nếu vẫn lỗi, dùng thẻ Hỗ trợ và báo lỗi.",
  "music.engine.progress": "Đã tải",
  "music.engine.bytes": "{done} / {total} MB",
  "music.engine.install": "Cài đặt",
  "music.engine.retry": "Thử lại",
};

export const en: Record<keyof typeof vi, string> = {
  "music.engine.heading": "Donation music engine",
  "music.engine.intro":
    "Donation music needs two programs, yt-dlp and Deno. Korvanel downloads them from each project's release page and installs them only when their SHA-256 digests match the ones written into Korvanel.",
  "music.engine.state.not_installed": "Not installed.",
  "music.engine.state.installing": "Downloading…",
  "music.engine.state.extracting": "Extracting…",
  "music.engine.state.ready": "Installed and ready.",
  "music.engine.state.failed": "The install did not succeed.",
  "music.engine.failure.other": "The install stopped on an unknown error. Press Try again; if it keeps failing, use the Support card to report it.",
  "music.engine.progress": "Downloaded",
  "music.engine.bytes": "{done} / {total} MB",
  "music.engine.install": "Install",
  "music.engine.retry": "Try again",
};
