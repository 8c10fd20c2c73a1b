// Texts of the music engine card. The failure sentences are the install
// status codes' own ("error.music_engine_…", in systemRouteErrors.ts).
import { MUSIC } from "../../generated/documentRules";
import { countText } from "../fileSize";

const { settings: S, tier: T, clip: C, deniedList: D } = MUSIC;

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
  "music.denyList.heading": "Danh sách chặn trên máy",
  "music.denyList.intro": `Đoạn nhạc bị từ chối được ghi lại ở đây để lần sau vẫn nhận ra, kể cả khi bị cắt, lệch hay mã hoá lại. Danh sách giữ tối đa ${D.windows} đoạn ${D.windowSeconds} giây và ${countText(D.landmarks, "vi")} dấu âm thanh; với nhạc thật, giới hạn dấu âm thanh đầy trước, sau khoảng 16 phút nhạc. Khi đầy, bản ghi cũ nhất nhường chỗ.`,
  "music.denyList.holds": "Đang giữ {recordings} bản ghi: {windows}/{windowLimit} đoạn, {landmarks}/{landmarkLimit} dấu âm thanh.",
  "music.denyList.evicted":
    "Danh sách chặn đã đầy: khi học bản ghi của video {learnt}, {count} bản ghi cũ nhất đã bị đẩy ra ({evicted}). Nhạc của các video đó có thể phát lại nếu không bị chặn cách khác.",
  "music.denyList.corrupt":
    "Tệp danh sách chặn bị hỏng, nên nhạc donate không phát. Hãy xoá hoặc sửa tệp data/music-local-fingerprint/denied-recordings-v1.json rồi khởi động lại Korvanel.",
  "music.denyList.revisionMismatch":
    "Tệp danh sách chặn đến từ một phiên bản Korvanel khác, nên nhạc donate không phát cho đến khi tệp được xoá và Korvanel khởi động lại.",
  "music.denyList.writeFailed":
    "Lần ghi danh sách chặn gần nhất không thành công, nên nhạc donate tạm không phát cho đến khi một lần học sau ghi được.",
  // The music settings routes' refusals: the code is the message of their "invalid_request".
  "error.music_schema_version_unsupported": "Phiên bản cài đặt nhạc donate không được hỗ trợ.",
  "error.music_hotkey_invalid": "Phím tắt không hợp lệ: dùng F1–F24 (trừ F12) hoặc Ctrl/Alt kèm chữ hay số.",
  "error.music_hotkey_unavailable": "Phím tắt không phản hồi (bộ nghe phím đã dừng hoặc trả lời quá 2 giây). Hãy thử lại.",
  "error.music_too_many_tiers": `Tối đa ${S.tiers.max} mức tiền.`,
  "error.music_player_settings_invalid": `Giao diện trình phát hoặc âm lượng không hợp lệ (âm lượng ${S.volume.min}–${S.volume.max}).`,
  "error.music_rights_evidence_invalid": `Danh sách đoạn nhạc đã duyệt không hợp lệ: mỗi đoạn cần mã video ${C.videoId.max} ký tự, bắt đầu trước kết thúc (tối đa ${C.endSeconds.max / 3600} giờ), link https và ghi công tối đa ${C.attribution.max} ký tự.`,
  "error.music_tier_id_invalid": `Mã mức chỉ gồm chữ, số, "_" và "-" (${T.id.min}–${T.id.max} ký tự).`,
  "error.music_tier_id_duplicate": "Hai mức có cùng mã.",
  "error.music_amount_invalid": "Số tiền của một mức không hợp lệ: chỉ dùng chữ số và dấu chấm.",
  "error.music_threshold_duplicate": "Hai mức có cùng số tiền.",
  "error.music_clip_duration_invalid": `Số giây của một mức phải từ ${T.clipSeconds.min} đến ${T.clipSeconds.max}.`,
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
  "music.engine.failure.other":
    "The install stopped on an unknown error. Press Try again; if it keeps failing, use the Support card to report it.",
  "music.engine.progress": "Downloaded",
  "music.engine.bytes": "{done} / {total} MB",
  "music.engine.install": "Install",
  "music.engine.retry": "Try again",
  "music.denyList.heading": "Deny list on this PC",
  "music.denyList.intro": `Refused clips are recorded here so they are recognised next time, even cut, shifted or re-encoded. The list holds at most ${D.windows} windows of ${D.windowSeconds} seconds and ${countText(D.landmarks, "en")} landmarks; with real music the landmark limit fills first, after about 16 minutes of music. When it is full, the oldest recording gives way.`,
  "music.denyList.holds": "Holding {recordings} recordings: {windows}/{windowLimit} windows, {landmarks}/{landmarkLimit} landmarks.",
  "music.denyList.evicted":
    "The deny list is full: learning the recording of video {learnt} pushed out the {count} oldest recordings ({evicted}). Music from those videos may play again unless something else blocks it.",
  "music.denyList.corrupt":
    "The deny list file is damaged, so donation music does not play. Remove or repair data/music-local-fingerprint/denied-recordings-v1.json and restart Korvanel.",
  "music.denyList.revisionMismatch":
    "The deny list file comes from another Korvanel version, so donation music does not play until the file is removed and Korvanel restarted.",
  "music.denyList.writeFailed": "The last write of the deny list failed, so donation music does not play until a later learn writes it.",
  "error.music_schema_version_unsupported": "This donation-music settings version is not supported.",
  "error.music_hotkey_invalid": "Invalid hotkey: use F1–F24 (not F12) or Ctrl/Alt with a letter or digit.",
  "error.music_hotkey_unavailable": "The hotkey did not answer (its key listener stopped or took more than 2 seconds). Try again.",
  "error.music_too_many_tiers": `At most ${S.tiers.max} tiers.`,
  "error.music_player_settings_invalid": `The player look or the volume is not valid (volume ${S.volume.min}–${S.volume.max}).`,
  "error.music_rights_evidence_invalid": `The reviewed clip list is not valid: each clip needs an ${C.videoId.max}-character video id, a start before its end (at most ${C.endSeconds.max / 3600} hours), an https link and an attribution of at most ${C.attribution.max} characters.`,
  "error.music_tier_id_invalid": `A tier id holds only letters, digits, "_" and "-" (${T.id.min}–${T.id.max} characters).`,
  "error.music_tier_id_duplicate": "Two tiers have the same id.",
  "error.music_amount_invalid": "A tier's amount is not valid: use digits and a point only.",
  "error.music_threshold_duplicate": "Two tiers have the same amount.",
  "error.music_clip_duration_invalid": `A tier's seconds must be from ${T.clipSeconds.min} to ${T.clipSeconds.max}.`,
};
