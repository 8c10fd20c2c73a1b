// Texts of the YouTube Web session card on the connectors page. The error
// texts are the program's own answers for these codes, word for word.
export const vi = {
  "youtubeWebSession.heading": "Phiên YouTube Web",
  "youtubeWebSession.loading": "Đang đọc trạng thái phiên…",
  "youtubeWebSession.unsupported": "Máy này chưa có trình duyệt hỗ trợ: Chrome, Edge, Cốc Cốc hoặc Opera.",
  "youtubeWebSession.state.anonymous": "Chưa mở phiên YouTube.",
  "youtubeWebSession.state.opening": "Đang mở trình duyệt riêng…",
  "youtubeWebSession.state.login_required": "Cần đăng nhập YouTube trong cửa sổ riêng của Korvanel.",
  "youtubeWebSession.state.connected": "Đang đọc chat YouTube.",
  "youtubeWebSession.state.waiting_for_live": "Đang chờ buổi live bắt đầu.",
  "youtubeWebSession.state.selection_required": "Kênh có nhiều buổi live; dán link livestream cần đọc.",
  "youtubeWebSession.state.permission_required": "Tài khoản đang đăng nhập chưa được đọc chat này.",
  "youtubeWebSession.state.closed": "Trình duyệt riêng đã đóng.",
  "youtubeWebSession.state.error": "Phiên YouTube gặp lỗi.",
  "youtubeWebSession.loginInProgress": "Cửa sổ đăng nhập đang mở. Đăng nhập xong Korvanel sẽ tự nhận ra.",
  "youtubeWebSession.video": "Video đang đọc: {video}",
  "youtubeWebSession.channel": "Kênh: {channel}",
  "youtubeWebSession.noSource": "Lưu nguồn YouTube Web và link livestream trước.",
  "youtubeWebSession.start": "Đăng nhập YouTube",
  "youtubeWebSession.open": "Mở cửa sổ chat",
  "youtubeWebSession.connect": "Kết nối",
  "youtubeWebSession.finish": "Đã đăng nhập xong",
  "youtubeWebSession.logout": "Đăng xuất phiên",
  "youtubeWebSession.loggedOut": "Đã đăng xuất phiên YouTube và xóa hồ sơ trình duyệt riêng.",
  "youtubeWebSession.error.youtube_web_session_busy": "Phiên YouTube đang được dùng. Đóng cửa sổ riêng của Korvanel rồi thử lại.",
  "youtubeWebSession.error.youtube_web_login_timeout": "Đăng nhập đã hết thời gian chờ. Bấm kết nối lại để thử lại.",
  "youtubeWebSession.error.youtube_oauth_login_required": "Cần kết nối tài khoản Google trước khi đọc chat.",
  "youtubeWebSession.error.youtube_oauth_reauth_required": "Cần kết nối tài khoản Google trước khi đọc chat.",
  "youtubeWebSession.error.youtube_web_login_unavailable":
    "Đăng nhập trong app chưa được hỗ trợ ổn định. Dùng link live mở được hoặc chọn OneComme/Streamlabs.",
  "youtubeWebSession.error.youtube_web_browser_unavailable": "Cần một trình duyệt hỗ trợ: Chrome, Edge, Cốc Cốc hoặc Opera.",
  "youtubeWebSession.error.youtube_oauth_browser_open_failed": "Chưa mở được trình duyệt đăng nhập Google. Thử kết nối lại.",
  "youtubeWebSession.error.youtube_oauth_authorization_url_invalid": "Chưa mở được trình duyệt đăng nhập Google. Thử kết nối lại.",
  "youtubeWebSession.error.youtube_oauth_token_delete_failed": "Chưa xóa được tài khoản trên máy. Thử đăng xuất lại.",
  "youtubeWebSession.error.youtube_web_session_logout_failed":
    "Chưa xóa được phiên YouTube. Hãy đóng cửa sổ riêng của Korvanel rồi thử đăng xuất lại.",
  "youtubeWebSession.error.youtube_web_session_source_changed": "Nguồn YouTube đã đổi ở tab khác. Tải lại trang Nguồn rồi thử lại.",
  "youtubeWebSession.error.youtube_oauth_client_not_configured": "Bản app chưa được cấu hình đăng nhập Google chính thức.",
  "youtubeWebSession.error.youtube_oauth_broker_not_configured": "Bản app chưa được cấu hình đăng nhập Google chính thức.",
  "youtubeWebSession.error.youtube_web_session_save_source_first": "Lưu nguồn YouTube Web và link livestream trước.",
  "youtubeWebSession.error.youtube_browser_profile_owner_invalid":
    "Hồ sơ trình duyệt riêng được chép hoặc chuyển từ thư mục dữ liệu khác nên không dùng được ở đây. Bấm “Đăng xuất phiên” để xóa hồ sơ này rồi đăng nhập lại.",
  "youtubeWebSession.error.youtube_browser_profile_owner_unavailable":
    "Hồ sơ trình duyệt riêng thuộc một tài khoản người dùng hoặc máy khác nên không mở được. Bấm “Đăng xuất phiên” để xóa hồ sơ này rồi đăng nhập lại.",
  "youtubeWebSession.error.youtube_browser_profile_busy":
    "Hồ sơ trình duyệt riêng đang được một bản Korvanel khác dùng. Tắt bản đó rồi thử lại.",
  "youtubeWebSession.error.profile":
    "Hồ sơ trình duyệt riêng của Korvanel không dùng được (mã {code}). Xem nhật ký hoặc gửi báo cáo hỗ trợ.",
  "youtubeWebSession.error.other": "Chưa mở được phiên YouTube. Cập nhật trình duyệt rồi kết nối lại.",
  // A session or account route's failure to start, as the route answers it.
  "error.youtube_web_session_start_failed": "Chưa mở được phiên YouTube. Cập nhật trình duyệt rồi kết nối lại.",
};

export const en: Record<keyof typeof vi, string> = {
  "youtubeWebSession.heading": "YouTube Web session",
  "youtubeWebSession.loading": "Reading the session state…",
  "youtubeWebSession.unsupported": "No supported browser on this computer: Chrome, Edge, Cốc Cốc or Opera.",
  "youtubeWebSession.state.anonymous": "No YouTube session open.",
  "youtubeWebSession.state.opening": "Opening Korvanel's own browser…",
  "youtubeWebSession.state.login_required": "Sign in to YouTube in Korvanel's own window.",
  "youtubeWebSession.state.connected": "Reading the YouTube chat.",
  "youtubeWebSession.state.waiting_for_live": "Waiting for the live stream to start.",
  "youtubeWebSession.state.selection_required": "The channel has several live streams; paste the link of the one to read.",
  "youtubeWebSession.state.permission_required": "The signed-in account may not read this chat.",
  "youtubeWebSession.state.closed": "Korvanel's own browser is closed.",
  "youtubeWebSession.state.error": "The YouTube session has a problem.",
  "youtubeWebSession.loginInProgress": "The sign-in window is open. Korvanel notices by itself when you are done.",
  "youtubeWebSession.video": "Reading video: {video}",
  "youtubeWebSession.channel": "Channel: {channel}",
  "youtubeWebSession.noSource": "Save the YouTube Web source and the live link first.",
  "youtubeWebSession.start": "Sign in to YouTube",
  "youtubeWebSession.open": "Show the chat window",
  "youtubeWebSession.connect": "Connect",
  "youtubeWebSession.finish": "I have signed in",
  "youtubeWebSession.logout": "Sign out of the session",
  "youtubeWebSession.loggedOut": "Signed out of the YouTube session; Korvanel's browser profile is removed.",
  "youtubeWebSession.error.youtube_web_session_busy": "The YouTube session is in use. Close Korvanel's own window and try again.",
  "youtubeWebSession.error.youtube_web_login_timeout": "The sign-in took too long. Press connect again to retry.",
  "youtubeWebSession.error.youtube_oauth_login_required": "Connect a Google account before reading the chat.",
  "youtubeWebSession.error.youtube_oauth_reauth_required": "Connect a Google account before reading the chat.",
  "youtubeWebSession.error.youtube_web_login_unavailable":
    "Signing in inside the app is not reliable yet. Use an open live link or choose OneComme/Streamlabs.",
  "youtubeWebSession.error.youtube_web_browser_unavailable": "A supported browser is needed: Chrome, Edge, Cốc Cốc or Opera.",
  "youtubeWebSession.error.youtube_oauth_browser_open_failed": "The Google sign-in browser did not open. Connect again.",
  "youtubeWebSession.error.youtube_oauth_authorization_url_invalid": "The Google sign-in browser did not open. Connect again.",
  "youtubeWebSession.error.youtube_oauth_token_delete_failed": "The account could not be removed from this computer. Sign out again.",
  "youtubeWebSession.error.youtube_web_session_logout_failed":
    "The YouTube session could not be removed. Close Korvanel's own window and sign out again.",
  "youtubeWebSession.error.youtube_web_session_source_changed":
    "The YouTube source was changed in another tab. Reload the sources page and try again.",
  "youtubeWebSession.error.youtube_oauth_client_not_configured": "This build has no official Google sign-in configured.",
  "youtubeWebSession.error.youtube_oauth_broker_not_configured": "This build has no official Google sign-in configured.",
  "youtubeWebSession.error.youtube_web_session_save_source_first": "Save the YouTube Web source and the live link first.",
  "youtubeWebSession.error.youtube_browser_profile_owner_invalid":
    "Korvanel's browser profile was copied or moved from another data folder and cannot be used here. Press “Sign out of the session” to remove it, then sign in again.",
  "youtubeWebSession.error.youtube_browser_profile_owner_unavailable":
    "Korvanel's browser profile belongs to another user account or computer and cannot be opened. Press “Sign out of the session” to remove it, then sign in again.",
  "youtubeWebSession.error.youtube_browser_profile_busy":
    "Korvanel's browser profile is in use by another copy of Korvanel. Close that copy and try again.",
  "youtubeWebSession.error.profile": "Korvanel's browser profile cannot be used (code {code}). See the log or send a support report.",
  "youtubeWebSession.error.other": "The YouTube session did not open. Update the browser and connect again.",
  "error.youtube_web_session_start_failed": "The YouTube session did not open. Update the browser and connect again.",
};
