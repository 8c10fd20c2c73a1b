import { createContext, createElement, useContext, type ReactNode } from "react";
import { REDUCTION_RULE, REQUEST_LIMITS } from "../generated/documentRules";
import type { UiLanguage } from "./types";

// Vietnamese is the reference table; English must name exactly the same keys
// (the type below makes a missing or extra key a compile error).
const vi = {
  "app.title": "Korvanel",
  "app.subtitle": "Bảng điều khiển marathon",
  "app.loading": "Đang tải…",
  "app.skipToContent": "Bỏ qua tới nội dung",
  "conn.live": "Đã kết nối realtime",
  "conn.connecting": "Đang kết nối realtime…",
  "conn.offline": "Mất kết nối, đang thử lại…",
  "lang.label": "Ngôn ngữ",
  "lang.vi": "Tiếng Việt",
  "lang.en": "English",
  "token.label": "Admin token",
  "token.hint": "Chỉ cần khi bạn đã đặt mật mã quản trị trong file .env của Korvanel. Lưu trong phiên trình duyệt này.",
  "token.save": "Lưu token",
  "token.clear": "Xóa token",
  "token.saved": "Đã lưu token.",
  "errors.network": "Không kết nối được tới Korvanel. Hãy kiểm tra app đang chạy.",
  "errors.generic": "Korvanel không thực hiện được yêu cầu này. Hãy thử lại.",
  "common.save": "Lưu",
  "common.saved": "Đã lưu.",
  "common.delete": "Xóa",
  "common.add": "Thêm",
  "common.reset": "Khôi phục mặc định",
  "common.none": "Chưa có",
  "common.noFile": "Chưa chọn file",
  "common.chooseFile": "Chọn file",
  "common.yes": "Có",
  "common.no": "Không",
  "common.copy": "Sao chép",
  "common.copied": "Đã sao chép",
  "form.integerInvalid": "Hãy nhập số nguyên: {field}.",
  "timer.heading": "Bộ đếm giờ",
  "timer.mode.running": "Đang chạy",
  "timer.mode.paused": "Tạm dừng",
  "timer.mode.stopped": "Đã dừng",
  "timer.start": "Bắt đầu",
  "timer.pause": "Tạm dừng",
  "timer.resume": "Tiếp tục",
  "timer.setTime": "Đặt thời gian",
  "timer.setTimeHint": "Ví dụ 2:00:00, 45:00 hoặc 90 (giây)",
  "timer.resetButton": "Đặt lại giờ",
  "timer.adjust": "Cộng / trừ giờ",
  "timer.adjustHint": "Ví dụ +5:00 hoặc -1:00",
  "timer.reason": "Lý do",
  "timer.adjustButton": "Điều chỉnh",
  "timer.durationInvalid": "Thời gian không hợp lệ.",
  "timer.adjustZero": "Hãy nhập số giây khác 0.",
  "timer.done": "Đã cập nhật bộ đếm.",
  "timer.dayUnit": " ngày",
  "timer.quick": "{sign}{minutes} phút",
  "timer.reasonHint": "Ghi vào lịch sử chỉnh giờ khi đặt lại hoặc cộng / trừ giờ.",
  "totals.heading": "Tổng phiên",
  "totals.total": "Tổng VND",
  "totals.bySource": "Theo nguồn",
  "manual.heading": "Thêm donate thủ công",
  "manual.amount": "Số tiền",
  "manual.currency": "Loại tiền",
  "manual.submit": "Thêm donate",
  "manual.added": "Đã thêm: {seconds} giây vào bộ đếm.",
  "manual.review": "Donate cần duyệt: {reason}",
  "manual.duplicate": "Donate bị trùng, bộ đếm không đổi.",
  "events.heading": "Sự kiện gần đây",
  "events.empty": "Chưa có sự kiện nào.",
  "events.time": "Thời gian",
  "events.source": "Nguồn",
  "events.donor": "Người gửi",
  "events.amount": "Số tiền",
  "events.seconds": "Giây",
  "events.status": "Trạng thái",
  "events.actions": "Thao tác",
  "events.status.accepted": "Đã nhận",
  "events.status.needs_review": "Cần duyệt",
  "events.status.ignored": "Đã bỏ qua",
  "events.anonymous": "Ẩn danh",
  "events.remove": "Xóa khỏi lịch sử",
  "events.removeConfirm": "Xóa mục này khỏi lịch sử và trừ số giây của nó khỏi bộ đếm?",
  "review.heading": "Cần duyệt",
  "review.empty": "Không có sự kiện nào chờ duyệt.",
  "review.reason": "Lý do chờ",
  "review.amountVnd": "Giá trị VND",
  "review.approve": "Duyệt",
  "review.ignoreReason": "Lý do bỏ qua",
  "review.ignore": "Bỏ qua",
  "review.replay": "Xử lý lại",
  "review.approved": "Đã duyệt: {seconds} giây.",
  "review.ignored": "Đã bỏ qua sự kiện.",
  "review.replayed": "Đã xử lý lại: {outcome}.",
  "ledger.heading": "Lịch sử chỉnh giờ",
  "ledger.empty": "Chưa có lần chỉnh giờ nào.",
  "ledger.operation.reset": "Đặt lại",
  "ledger.operation.adjust": "Điều chỉnh",
  "ledger.before": "Trước",
  "ledger.after": "Sau",
  "rules.heading": "Quy tắc cộng giờ",
  "rules.vndPerUnit": "VND mỗi đơn vị",
  "rules.secondsPerUnit": "Giây mỗi đơn vị",
  "rules.summary": "Mỗi {vnd} VND cộng {seconds} giây.",
  "rules.multipliers": "Hệ số nhân",
  "rules.multiplierKey": "Áp dụng cho (nguồn, loại hoặc default)",
  "rules.multiplierValue": "Hệ số",
  "rules.bonuses": "Thưởng theo mốc",
  "rules.bonusThreshold": "Từ (VND)",
  "rules.bonusSeconds": "Thưởng (giây)",
  "rules.save": "Lưu quy tắc",
  "reduction.heading": "Quy tắc giảm giờ",
  "reduction.enabled": "Bật giảm giờ",
  "reduction.sameAsTimerRule": "Dùng cùng tỉ lệ với quy tắc cộng giờ",
  "reduction.pattern": "Từ khóa trong lời nhắn",
  "reduction.caseSensitive": "Phân biệt hoa thường",
  "reduction.save": "Lưu quy tắc giảm giờ",
  "appearance.heading": "Giao diện bộ đếm",
  "appearance.preview": "Xem trước",
  "appearance.fontFamily": "Phông chữ",
  "appearance.color": "Màu chữ",
  "appearance.fontSizePx": "Cỡ chữ (px)",
  "appearance.bold": "In đậm",
  "appearance.italic": "In nghiêng",
  "appearance.underline": "Gạch chân",
  "appearance.showStatusIndicator": "Hiện trạng thái",
  "appearance.showDays": "Hiện số ngày",
  "appearance.overlayTitle": "Tiêu đề",
  "appearance.showOverlayTitle": "Hiện tiêu đề",
  "appearance.overlayTitleFontFamily": "Phông tiêu đề",
  "appearance.overlayTitleColor": "Màu tiêu đề",
  "appearance.overlayTitleFontSizePx": "Cỡ chữ tiêu đề (px)",
  "appearance.showDonationPopup": "Hiện số giây được cộng",
  "appearance.save": "Lưu giao diện",
  "membership.heading": "Giá membership",
  "membership.levelName": "Tên gói",
  "membership.amountVnd": "Giá (VND)",
  "membership.updatedAt": "Cập nhật",
  "membership.savePrice": "Lưu giá",
  "membership.empty": "Chưa đặt giá gói nào.",
  "membership.drafts": "Membership đang chờ giá",
  "membership.draftsEmpty": "Không có membership nào đang chờ.",
  "membership.draftCount": "{count} sự kiện, {quantity} membership",
  "membership.approveDrafts": "Đặt giá và duyệt",
  "membership.approvedResult": "Đã duyệt {count} sự kiện, cộng {seconds} giây.",
  "membership.gift": "Tặng membership thủ công",
  "membership.quantity": "Số lượng",
  "membership.giftSubmit": "Thêm quà tặng",
  "gift.heading": "Quà tặng YouTube Web",
  "gift.price": "Giá mỗi membership được tặng (VND)",
  "gift.current": "Giá hiện tại",
  "gift.pending": "Đang chờ: {count} sự kiện, {quantity} membership",
  "gift.savePrice": "Chỉ lưu giá",
  "gift.approve": "Lưu giá và duyệt",
  "gift.deletePrice": "Xóa giá",
  "history.heading": "Lịch sử sự kiện",
  "history.export": "Xuất lịch sử (JSON)",
  "history.import": "Nhập lịch sử từ file",
  "history.importDone": "Đã nhập {donations} donate và {timerEvents} lần chỉnh giờ.",
  "history.clear": "Xóa lịch sử phiên",
  "history.clearConfirm": "Lưu trữ toàn bộ lịch sử của phiên này? Bộ đếm giờ không thay đổi.",
  "history.clearDone": "Đã lưu trữ {donations} donate, {rawEvents} sự kiện gốc, {timerEvents} lần chỉnh giờ.",
  "history.exported": "Đã tải file lịch sử.",
  "history.fileInvalid": "File không phải JSON hợp lệ.",
  "history.fileTooLarge": "File lịch sử nặng {size}, lớn hơn {limit} mà Korvanel nhận khi nhập.",
  "connectors.heading": "Kết nối",
  "connectors.empty": "Chưa có nguồn nào báo trạng thái.",
  "connectors.source": "Nguồn",
  "connectors.status": "Trạng thái",
  "connectors.lastEvent": "Sự kiện cuối",
  "connectors.lastError": "Lỗi gần nhất",
  "connectors.pages": "Trang đang mở",
  "overlays.heading": "Link overlay cho OBS",
  "overlays.hint": "Thêm vào OBS dưới dạng Browser Source, nền trong suốt.",
  "overlay.waiting": "Đang chờ Korvanel…",
  "server.field": "Giá trị",
  "server.notJson": "Korvanel không đọc được dữ liệu gửi lên. Hãy tải lại trang rồi thử lại.",
  "server.bodyShape": "Dữ liệu gửi lên không đúng định dạng.",
  "server.bodyTooLarge": "File gửi lên quá lớn, Korvanel không nhận.",
  "error.decimal_invalid": "{field} phải là một số, ví dụ 10000.",
  "server.adminToken": "Admin token không hợp lệ.",
  "server.timerAction": "Thao tác bộ đếm không hợp lệ.",
  "server.reasonTooLong": "Lý do dài quá (tối đa {reasonBytes} byte).",
  "server.secondsInvalid": "Số giây không được âm.",
  "server.secondsRequired": "Hãy nhập số giây cần cộng hoặc trừ.",
  "server.timerRange": "Thời gian vượt giới hạn bộ đếm.",
  "server.reasonInvalid": "Lý do không được để trống và dài tối đa {reasonBytes} byte.",
  "server.vndInvalid": "{field} phải là số nguyên lớn hơn 0.",
  "server.eventMissing": "Không tìm thấy sự kiện này; có thể nó đã bị xóa.",
  "server.notInReview": "Sự kiện này không còn chờ duyệt.",
  "server.notReplayable": "Chỉ sự kiện đang chờ duyệt hoặc đã bỏ qua mới xử lý lại được.",
  "server.archived": "Sự kiện này đã được lưu trữ.",
  "server.storedEventInvalid": "Dữ liệu gốc của sự kiện không đọc được.",
  "server.ruleInvalid": "Quy tắc cộng giờ không hợp lệ: VND mỗi đơn vị phải lớn hơn 0, các số còn lại từ 0 trở lên.",
  "server.reductionInvalid": `Quy tắc giảm giờ không hợp lệ: từ khóa dài ${REDUCTION_RULE.rule.pattern.min}–${REDUCTION_RULE.rule.pattern.max} byte, VND mỗi đơn vị lớn hơn 0.`,
  "server.appearanceInvalid": "Giao diện bộ đếm không hợp lệ.",
  "server.manualInvalid": "Số tiền hoặc loại tiền không hợp lệ.",
  "server.amountInvalid": "Số tiền không hợp lệ.",
  "server.amountPositive": "Số tiền phải lớn hơn 0.",
  "server.amountTooLarge": "Số tiền quá lớn, timer không tính được.",
  "server.amountTooManyDigits": "Số tiền có quá nhiều chữ số.",
  "server.membershipValue": "Tên gói (1–100 byte) hoặc giá membership (số nguyên lớn hơn 0) không hợp lệ.",
  "server.giftValue": "Tên gói hoặc số lượng membership (1–10.000) không hợp lệ.",
  "server.membershipAmount": "Giá membership phải là số nguyên lớn hơn 0.",
  "server.membershipLevelEmpty": "Tên gói không được để trống.",
  "server.overflow": "Con số quá lớn, vượt giới hạn Korvanel tính được.",
  "error.history_not_empty": "Chỉ nhập được lịch sử vào một cơ sở dữ liệu mới, chưa có sự kiện nào.",
  "error.history_schema_unsupported": "File lịch sử này thuộc một phiên bản Korvanel không được hỗ trợ.",
  "error.history_kind_invalid": "Loại mục lịch sử không hợp lệ.",
  "error.history_exported_at_invalid": "Thời điểm xuất (exportedAt) của file lịch sử không hợp lệ.",
  "error.history_timer_invalid": "Trạng thái timer trong file lịch sử không hợp lệ.",
  "error.history_too_many": "File lịch sử có quá nhiều sự kiện.",
  "error.history_ids_invalid": "Mã của một donation trong file lịch sử không hợp lệ hoặc bị trùng.",
  "error.history_content_invalid": "Nội dung một donation trong file lịch sử không hợp lệ.",
  "error.history_occurred_at_invalid": "Thời điểm của một donation (occurredAt) trong file lịch sử không hợp lệ.",
  "error.history_created_at_invalid": "Thời điểm ghi nhận của một donation (createdAt) trong file lịch sử không hợp lệ.",
  "error.history_ledger_in_review": "Một donation chưa được duyệt trong file lịch sử lại có ledgerId.",
  "error.history_amount_missing": "Một donation đã duyệt trong file lịch sử thiếu amountVnd.",
  "error.history_amount_invalid": "amountVnd của một donation trong file lịch sử không hợp lệ.",
  "error.history_ledger_missing": "Một donation đã duyệt trong file lịch sử thiếu ledgerId.",
  "error.history_ledger_id_invalid": "ledgerId của một donation trong file lịch sử không hợp lệ hoặc bị trùng.",
  "error.history_timer_event_invalid": "Một thao tác timer trong file lịch sử không hợp lệ.",
  "error.history_timer_event_created_at_invalid": "Thời điểm của một thao tác timer trong file lịch sử không hợp lệ.",
  "server.historyAt": "{sentence} Donation thứ {position}, trường {field}.",
  "server.historyAtWithId": "{sentence} Donation thứ {position} (id {id}), trường {field}.",
  "error.history_event_missing": "Mục lịch sử này không tồn tại hoặc đã bị xóa.",
  "error.history_timer_event_missing": "Mục lịch sử này không tồn tại hoặc đã bị xóa.",
  "error.history_migration_not_fresh": "Chỉ nhập được bản xuất v3.8.2 vào một bản Korvanel mới, chưa chỉnh bộ đếm giờ hay vòng quay.",
  "error.picture_damaged": "Ảnh bị hỏng hoặc không trọn vẹn nên không hiển thị được; hãy xuất lại ảnh rồi tải lên lần nữa.",
  "error.network_error": "Không kết nối được tới Korvanel. Hãy kiểm tra app đang chạy.",
  "error.internal_error": "Korvanel gặp lỗi nội bộ. Chi tiết an toàn đã được lưu trong log.",
  "error.storage_full":
    "Ổ đĩa chứa thư mục dữ liệu của Korvanel đã đầy nên thay đổi này chưa được lưu. Hãy giải phóng dung lượng trên ổ đĩa đó rồi thử lại.",
  "error.feature_not_available": "Tính năng này chưa có trong bản Korvanel này.",
  "error.not_found": "Korvanel không có chức năng này. Hãy tải lại trang.",
  "error.cross_origin_forbidden":
    "Yêu cầu bị chặn vì không đến từ dashboard của Korvanel. Hãy mở dashboard bằng địa chỉ Korvanel hiển thị khi khởi động.",
  "error.origin_required":
    "Yêu cầu bị chặn vì không đến từ dashboard của Korvanel. Hãy mở dashboard bằng địa chỉ Korvanel hiển thị khi khởi động.",
  "error.untrusted_host": "Hãy mở Korvanel bằng địa chỉ local hiển thị khi khởi động app.",
  "error.loopback_only": "Chức năng này chỉ dùng được trên chính máy đang chạy Korvanel.",
};

type CoreKey = keyof typeof vi;
// Feature texts live in messages/<feature>.ts (see below), so a key is a core
// key or any feature's; the tables' test checks that both languages name the
// same keys and that no two modules name one key.
export type MessageKey = CoreKey | (string & {});
type CoreTable = Record<CoreKey, string>;
type Table = Record<string, string>;

const en: CoreTable = {
  "app.title": "Korvanel",
  "app.subtitle": "Marathon dashboard",
  "app.loading": "Loading…",
  "app.skipToContent": "Skip to content",
  "conn.live": "Realtime connected",
  "conn.connecting": "Connecting realtime…",
  "conn.offline": "Disconnected, retrying…",
  "lang.label": "Language",
  "lang.vi": "Tiếng Việt",
  "lang.en": "English",
  "token.label": "Admin token",
  "token.hint": "Only needed when you have set an administrator token in Korvanel's .env file. Kept for this browser session.",
  "token.save": "Save token",
  "token.clear": "Clear token",
  "token.saved": "Token saved.",
  "errors.network": "Cannot reach Korvanel. Check that the app is running.",
  "errors.generic": "Korvanel could not do this. Please try again.",
  "common.save": "Save",
  "common.saved": "Saved.",
  "common.delete": "Delete",
  "common.add": "Add",
  "common.reset": "Restore defaults",
  "common.none": "None yet",
  "common.noFile": "No file chosen",
  "common.chooseFile": "Choose a file",
  "common.yes": "Yes",
  "common.no": "No",
  "common.copy": "Copy",
  "common.copied": "Copied",
  "form.integerInvalid": "Enter a whole number: {field}.",
  "timer.heading": "Timer",
  "timer.mode.running": "Running",
  "timer.mode.paused": "Paused",
  "timer.mode.stopped": "Stopped",
  "timer.start": "Start",
  "timer.pause": "Pause",
  "timer.resume": "Resume",
  "timer.setTime": "Set time",
  "timer.setTimeHint": "For example 2:00:00, 45:00 or 90 (seconds)",
  "timer.resetButton": "Reset timer",
  "timer.adjust": "Add / remove time",
  "timer.adjustHint": "For example +5:00 or -1:00",
  "timer.reason": "Reason",
  "timer.adjustButton": "Adjust",
  "timer.durationInvalid": "Invalid duration.",
  "timer.adjustZero": "Enter a non-zero number of seconds.",
  "timer.done": "Timer updated.",
  "timer.dayUnit": "d",
  "timer.quick": "{sign}{minutes} min",
  "timer.reasonHint": "Written to the timer changes when you reset or add / remove time.",
  "totals.heading": "Session totals",
  "totals.total": "Total VND",
  "totals.bySource": "By source",
  "manual.heading": "Add a manual donation",
  "manual.amount": "Amount",
  "manual.currency": "Currency",
  "manual.submit": "Add donation",
  "manual.added": "Added: {seconds} seconds to the timer.",
  "manual.review": "Donation needs review: {reason}",
  "manual.duplicate": "Duplicate donation, timer unchanged.",
  "events.heading": "Recent events",
  "events.empty": "No events yet.",
  "events.time": "Time",
  "events.source": "Source",
  "events.donor": "Donor",
  "events.amount": "Amount",
  "events.seconds": "Seconds",
  "events.status": "Status",
  "events.actions": "Actions",
  "events.status.accepted": "Accepted",
  "events.status.needs_review": "Needs review",
  "events.status.ignored": "Ignored",
  "events.anonymous": "Anonymous",
  "events.remove": "Remove from history",
  "events.removeConfirm": "Remove this item from the history and take its seconds off the timer?",
  "review.heading": "Needs review",
  "review.empty": "No events are waiting for review.",
  "review.reason": "Waiting because",
  "review.amountVnd": "Value in VND",
  "review.approve": "Approve",
  "review.ignoreReason": "Reason to ignore",
  "review.ignore": "Ignore",
  "review.replay": "Replay",
  "review.approved": "Approved: {seconds} seconds.",
  "review.ignored": "Event ignored.",
  "review.replayed": "Replayed: {outcome}.",
  "ledger.heading": "Timer changes",
  "ledger.empty": "No manual timer changes yet.",
  "ledger.operation.reset": "Reset",
  "ledger.operation.adjust": "Adjust",
  "ledger.before": "Before",
  "ledger.after": "After",
  "rules.heading": "Timer rules",
  "rules.vndPerUnit": "VND per unit",
  "rules.secondsPerUnit": "Seconds per unit",
  "rules.summary": "Every {vnd} VND adds {seconds} seconds.",
  "rules.multipliers": "Multipliers",
  "rules.multiplierKey": "Applies to (source, type or default)",
  "rules.multiplierValue": "Factor",
  "rules.bonuses": "Threshold bonuses",
  "rules.bonusThreshold": "From (VND)",
  "rules.bonusSeconds": "Bonus (seconds)",
  "rules.save": "Save rules",
  "reduction.heading": "Time reduction rule",
  "reduction.enabled": "Enable reduction",
  "reduction.sameAsTimerRule": "Use the timer rule's rate",
  "reduction.pattern": "Keyword in the message",
  "reduction.caseSensitive": "Case sensitive",
  "reduction.save": "Save reduction rule",
  "appearance.heading": "Timer appearance",
  "appearance.preview": "Preview",
  "appearance.fontFamily": "Font",
  "appearance.color": "Text colour",
  "appearance.fontSizePx": "Font size (px)",
  "appearance.bold": "Bold",
  "appearance.italic": "Italic",
  "appearance.underline": "Underline",
  "appearance.showStatusIndicator": "Show status",
  "appearance.showDays": "Show days",
  "appearance.overlayTitle": "Title",
  "appearance.showOverlayTitle": "Show title",
  "appearance.overlayTitleFontFamily": "Title font",
  "appearance.overlayTitleColor": "Title colour",
  "appearance.overlayTitleFontSizePx": "Title size (px)",
  "appearance.showDonationPopup": "Show added seconds",
  "appearance.save": "Save appearance",
  "membership.heading": "Membership prices",
  "membership.levelName": "Level name",
  "membership.amountVnd": "Price (VND)",
  "membership.updatedAt": "Updated",
  "membership.savePrice": "Save price",
  "membership.empty": "No level prices set yet.",
  "membership.drafts": "Memberships waiting for a price",
  "membership.draftsEmpty": "No memberships are waiting.",
  "membership.draftCount": "events: {count}, memberships: {quantity}",
  "membership.approveDrafts": "Set price and approve",
  "membership.approvedResult": "Approved {count} events, added {seconds} seconds.",
  "membership.gift": "Manual gifted memberships",
  "membership.quantity": "Quantity",
  "membership.giftSubmit": "Add gift",
  "gift.heading": "YouTube Web gifts",
  "gift.price": "Price per gifted membership (VND)",
  "gift.current": "Current price",
  "gift.pending": "Waiting: events {count}, memberships {quantity}",
  "gift.savePrice": "Save price only",
  "gift.approve": "Save price and approve",
  "gift.deletePrice": "Delete price",
  "history.heading": "Event history",
  "history.export": "Export history (JSON)",
  "history.import": "Import history from file",
  "history.importDone": "Imported {donations} donations and {timerEvents} timer changes.",
  "history.clear": "Clear session history",
  "history.clearConfirm": "Archive the whole history of this session? The timer does not change.",
  "history.clearDone": "Archived {donations} donations, {rawEvents} raw events, {timerEvents} timer changes.",
  "history.exported": "History file downloaded.",
  "history.fileInvalid": "The file is not valid JSON.",
  "history.fileTooLarge": "The history file is {size}, more than the {limit} Korvanel takes in an import.",
  "connectors.heading": "Connections",
  "connectors.empty": "No source has reported a status yet.",
  "connectors.source": "Source",
  "connectors.status": "Status",
  "connectors.lastEvent": "Last event",
  "connectors.lastError": "Last error",
  "connectors.pages": "Open pages",
  "overlays.heading": "Overlay links for OBS",
  "overlays.hint": "Add as a Browser Source in OBS; the background is transparent.",
  "overlay.waiting": "Waiting for Korvanel…",
  "server.field": "The value",
  "server.notJson": "Korvanel could not read what was sent. Reload the page and try again.",
  "server.bodyShape": "What was sent is not in the expected form.",
  "server.bodyTooLarge": "What was sent is too large for Korvanel to take.",
  "error.decimal_invalid": "{field} must be a number, for example 10000.",
  "server.adminToken": "The admin token is not valid.",
  "server.timerAction": "Not a valid timer action.",
  "server.reasonTooLong": "The reason is too long (at most {reasonBytes} bytes).",
  "server.secondsInvalid": "The seconds must not be negative.",
  "server.secondsRequired": "Enter the seconds to add or remove.",
  "server.timerRange": "The time is beyond what the timer can hold.",
  "server.reasonInvalid": "The reason must not be empty and may be at most {reasonBytes} bytes.",
  "server.vndInvalid": "{field} must be a whole number above 0.",
  "server.eventMissing": "This event was not found; it may have been removed.",
  "server.notInReview": "This event is no longer waiting for review.",
  "server.notReplayable": "Only events waiting for review or ignored can be replayed.",
  "server.archived": "This event has been archived.",
  "server.storedEventInvalid": "The event's original data cannot be read.",
  "server.ruleInvalid": "The timer rule is not valid: VND per unit must be above 0, the other numbers 0 or more.",
  "server.reductionInvalid": `The reduction rule is not valid: the keyword must be ${REDUCTION_RULE.rule.pattern.min}–${REDUCTION_RULE.rule.pattern.max} bytes and VND per unit above 0.`,
  "server.appearanceInvalid": "The timer appearance is not valid.",
  "server.manualInvalid": "The amount or the currency is not valid.",
  "server.amountInvalid": "The amount is not valid.",
  "server.amountPositive": "The amount must be above 0.",
  "server.amountTooLarge": "The amount is too large for the timer to count.",
  "server.amountTooManyDigits": "The amount has too many digits.",
  "server.membershipValue": "The level name (1–100 bytes) or the membership price (a whole number above 0) is not valid.",
  "server.giftValue": "The level name or the membership quantity (1–10,000) is not valid.",
  "server.membershipAmount": "The membership price must be a whole number above 0.",
  "server.membershipLevelEmpty": "The level name must not be empty.",
  "server.overflow": "The number is too large for Korvanel to compute.",
  "error.history_not_empty": "History can only be imported into a new database that holds no events yet.",
  "error.history_schema_unsupported": "This history file comes from a Korvanel version that is not supported.",
  "error.history_kind_invalid": "Not a valid kind of history item.",
  "error.history_exported_at_invalid": "The history file's export time (exportedAt) is not valid.",
  "error.history_timer_invalid": "The timer in the history file is not valid.",
  "error.history_too_many": "The history file holds too many events.",
  "error.history_ids_invalid": "An id of a donation in the history file is not valid or is repeated.",
  "error.history_content_invalid": "A donation in the history file holds a value that is not valid.",
  "error.history_occurred_at_invalid": "The time of a donation (occurredAt) in the history file is not valid.",
  "error.history_created_at_invalid": "The recording time of a donation (createdAt) in the history file is not valid.",
  "error.history_ledger_in_review": "A donation of the history file that was never accepted has a ledgerId.",
  "error.history_amount_missing": "An accepted donation in the history file has no amountVnd.",
  "error.history_amount_invalid": "The amountVnd of a donation in the history file is not valid.",
  "error.history_ledger_missing": "An accepted donation in the history file has no ledgerId.",
  "error.history_ledger_id_invalid": "The ledgerId of a donation in the history file is not valid or is repeated.",
  "error.history_timer_event_invalid": "A timer action in the history file is not valid.",
  "error.history_timer_event_created_at_invalid": "The time of a timer action in the history file is not valid.",
  "server.historyAt": "{sentence} Donation {position} of the file, field {field}.",
  "server.historyAtWithId": "{sentence} Donation {position} of the file (id {id}), field {field}.",
  "error.history_event_missing": "This history item does not exist or was already removed.",
  "error.history_timer_event_missing": "This history item does not exist or was already removed.",
  "error.history_migration_not_fresh": "A v3.8.2 export can only be imported into a new Korvanel whose timer and wheel were never changed.",
  "error.picture_damaged": "The picture is damaged or incomplete and cannot be shown. Export it again and upload it once more.",
  "error.network_error": "Cannot reach Korvanel. Check that the app is running.",
  "error.internal_error": "Korvanel hit an internal error. Safe details were written to the log.",
  "error.storage_full":
    "The disk holding Korvanel's data folder is full, so this change was not saved. Free some space on that disk and try again.",
  "error.feature_not_available": "This feature is not part of this Korvanel build.",
  "error.not_found": "Korvanel has no such function. Reload the page.",
  "error.cross_origin_forbidden":
    "The request was blocked because it did not come from Korvanel's dashboard. Open the dashboard at the address Korvanel shows when it starts.",
  "error.origin_required":
    "The request was blocked because it did not come from Korvanel's dashboard. Open the dashboard at the address Korvanel shows when it starts.",
  "error.untrusted_host": "Open Korvanel at the local address it shows when it starts.",
  "error.loopback_only": "This works only on the computer that runs Korvanel.",
};

/**
 * Refusals worded under a key of their own, by the code the program says
 * the refusal is (its reason, else its answer's code), never by its sentence.
 */
export type RefusalKeys = Record<string, MessageKey>;

/**
 * A feature's texts: `vi` is its reference table, `en` names the same keys;
 * `refusalKeys` words its routes' refusals by their codes.
 */
export interface FeatureMessages {
  vi: Table;
  en: Table;
  refusalKeys?: RefusalKeys;
}

// Every module in messages/ is one feature's texts, merged after the core
// tables. Adding a feature's texts never touches this file.
const featureModules = import.meta.glob<FeatureMessages>("./messages/*.ts", { eager: true });

export const FEATURE_TABLES: Record<string, FeatureMessages> = Object.fromEntries(
  Object.entries(featureModules).map(([path, module]) => [path, { vi: module.vi, en: module.en }]),
);

function merged(language: UiLanguage): Table {
  const out: Table = { ...(language === "vi" ? vi : en) };
  for (const module of Object.values(FEATURE_TABLES)) Object.assign(out, module[language]);
  return out;
}

export const TABLES: Record<UiLanguage, Table> = { vi: merged("vi"), en: merged("en") };

export type Translate = (key: MessageKey, values?: Record<string, string | number>) => string;

const translators = new Map<UiLanguage, Translate>();

/** One stable function per language, so components can depend on it. */
export function translator(language: UiLanguage): Translate {
  const known = translators.get(language);
  if (known) return known;
  const table = TABLES[language] ?? TABLES.vi;
  const translate: Translate = (key, values) => {
    const text = table[key] ?? TABLES.vi[key] ?? key;
    if (!values) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
  };
  translators.set(language, translate);
  return translate;
}

// The language of the page, for texts made outside a component (an error
// turned into its sentence by lib/api.ts). The provider keeps it current.
let activeLanguage: UiLanguage = "vi";

export function currentLanguage(): UiLanguage {
  return activeLanguage;
}

/** A code's shape: snake_case words, maybe with ":" or "." parts; never shown as text. */
const CODE_SHAPE = /^[a-z][a-z0-9]*(?:[_.:-][A-Za-z0-9]+)+$/;

export function looksLikeCode(text: string): boolean {
  return CODE_SHAPE.test(text.trim());
}

const OVERFLOW = "server.overflow";

/** The program's refusals by their codes, each with the key of its words. */
const REFUSAL_KEYS: RefusalKeys = {
  body_not_json_type: "server.notJson",
  body_not_json: "server.notJson",
  body_shape_invalid: "server.bodyShape",
  query_shape_invalid: "server.bodyShape",
  body_too_large: "server.bodyTooLarge",
  admin_token_invalid: "server.adminToken",
  timer_action_invalid: "server.timerAction",
  invalid_timer_action: "server.timerAction",
  reason_too_long: "server.reasonTooLong",
  seconds_invalid: "server.secondsInvalid",
  seconds_required: "server.secondsRequired",
  timer_seconds_out_of_range: "server.timerRange",
  timer_deadline_out_of_range: "server.timerRange",
  reason_invalid: "server.reasonInvalid",
  vnd_invalid: "server.vndInvalid",
  invalid_donation_approval: "server.vndInvalid",
  donation_not_in_review: "server.notInReview",
  donation_not_replayable: "server.notReplayable",
  donation_archived: "server.archived",
  stored_event_invalid: "server.storedEventInvalid",
  timer_rule_invalid: "server.ruleInvalid",
  invalid_timer_rule: "server.ruleInvalid",
  reduction_rule_invalid: "server.reductionInvalid",
  timer_appearance_invalid: "server.appearanceInvalid",
  manual_amount_invalid: "server.manualInvalid",
  amount_invalid: "server.amountInvalid",
  amount_not_positive: "server.amountPositive",
  amount_too_large: "server.amountTooLarge",
  amount_too_many_digits: "server.amountTooManyDigits",
  membership_value_invalid: "server.membershipValue",
  gift_value_invalid: "server.giftValue",
  invalid_membership_amount: "server.membershipAmount",
  membership_level_empty: "server.membershipLevelEmpty",
  decimal_overflow: OVERFLOW,
  json_out_of_range: OVERFLOW,
  seconds_overflow: OVERFLOW,
  timestamp_out_of_range: OVERFLOW,
  membership_quantity_overflow: OVERFLOW,
  membership_total_overflow: OVERFLOW,
  membership_timer_overflow: OVERFLOW,
  membership_draft_overflow: OVERFLOW,
  gift_quantity_overflow: OVERFLOW,
  gift_total_overflow: OVERFLOW,
  gift_timer_overflow: OVERFLOW,
  gift_valuation_overflow: OVERFLOW,
};

const ALL_REFUSAL_KEYS: RefusalKeys = Object.assign(
  {},
  REFUSAL_KEYS,
  ...Object.values(featureModules).map((m) => m.refusalKeys ?? {}),
) as RefusalKeys;

/**
 * The key of a refusal's words by its code; a refusal that names the kind it
 * was about ("image", "audio") may have words for that kind ("<code>.<kind>").
 */
function refusalKey(code: string | null | undefined, details: RefusalDetails): MessageKey | null {
  if (!code) return null;
  const kind = typeof details.kind === "string" ? `${code}.${details.kind}` : null;
  if (kind !== null && Object.hasOwn(ALL_REFUSAL_KEYS, kind)) return ALL_REFUSAL_KEYS[kind];
  return Object.hasOwn(ALL_REFUSAL_KEYS, code) ? ALL_REFUSAL_KEYS[code] : null;
}

/** What a refusal names beside its sentence, as lib/api.ts reads it from the error. */
export type RefusalDetails = Record<string, string | number>;

function known(key: string, language: UiLanguage): boolean {
  return (TABLES[language][key] ?? TABLES.vi[key]) !== undefined;
}

/**
 * The sentence of a refusal's reason, when the tables name it: a refusal
 * that names an item's place in a file (its `position`) says it after the
 * sentence, in the page's language.
 */
function reasonText(reason: string, language: UiLanguage, field: string | undefined, details: RefusalDetails): string | null {
  const key = `error.${reason}`;
  if (!known(key, language)) return null;
  const t = translator(language);
  const named = typeof details.field === "string" ? details.field : field;
  const sentence = t(key, { field: named ?? t("server.field"), message: "" })
    .replace(/\s*\(\)\s*$/, "")
    .trim();
  if (typeof details.position !== "number") return sentence;
  const place = { sentence, position: details.position, id: details.id ?? "", field: named ?? "" };
  return t(details.id !== undefined ? "server.historyAtWithId" : "server.historyAt", place);
}

/**
 * The sentence for a refusal of the program: its reason's "error.<reason>"
 * entry (the program says which refusal it is where its code does not),
 * else the words the tables give that reason or code, else the table's
 * "error.<code>" entry (which may embed the server's text as {message}),
 * else the server's own message, else, when that message is only a code, a
 * general sentence. A code itself never reaches the screen. `field` names the
 * form field a refusal is about ("{field} phải là một số"); `details` are
 * what the refusal names besides (a donation's place in a file).
 */
export function errorText(
  code: string,
  serverMessage: string,
  language: UiLanguage = activeLanguage,
  field?: string,
  reason?: string | null,
  details: RefusalDetails = {},
): string {
  const t = translator(language);
  const message = serverMessage.trim();
  if (reason) {
    const said = reasonText(reason, language, field, details);
    if (said !== null) return said;
  }
  const knownText = refusalKey(reason, details) ?? refusalKey(code, details);
  // The sentences that name a request limit take it from the program's own.
  if (knownText !== null) return t(knownText, { field: field ?? t("server.field"), reasonBytes: REQUEST_LIMITS.reasonBytes });
  const key = `error.${code}`;
  const coded = TABLES[language][key] ?? TABLES.vi[key];
  const usable = message.length > 0 && message !== code && !looksLikeCode(message);
  // A general refusal ("invalid_request") whose message is itself a known
  // code (a validator's) says more by that code's sentence.
  if (!usable && message !== code && looksLikeCode(message)) {
    const inner = `error.${message}`;
    if (known(inner, language))
      return t(inner, { message: "" })
        .replace(/\s*\(\)\s*$/, "")
        .trim();
  }
  if (coded !== undefined)
    return t(key, { message: usable ? message : "" })
      .replace(/\s*\(\)\s*$/, "")
      .trim();
  if (usable) return message;
  return t("errors.generic");
}

interface I18nValue {
  language: UiLanguage;
  t: Translate;
}

const I18nContext = createContext<I18nValue>({ language: "vi", t: translator("vi") });

export function I18nProvider({ language, children }: { language: UiLanguage; children: ReactNode }) {
  activeLanguage = language;
  return createElement(I18nContext.Provider, { value: { language, t: translator(language) } }, children);
}

export function useI18n(): I18nValue {
  return useContext(I18nContext);
}
