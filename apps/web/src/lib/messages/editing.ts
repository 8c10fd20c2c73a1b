// Texts every editor of the dashboard shares: what a VND box will save, what
// a number box outside its bounds says beside itself and by the greyed save,
// what a text box at the program's bound says under itself,
// and the notice of a document changed elsewhere while it was being edited
// (for the documents saved against their revision, a save is refused instead).
export const vi = {
  "vndField.reads": "Sẽ lưu: {amount}",
  "numberBox.range": "Hãy nhập số nguyên từ {min} đến {max}.",
  "numberBox.empty": "Hãy nhập một số từ {min} đến {max}.",
  "numberBox.blocked": "Chưa lưu được: sửa các ô báo đỏ trước.",
  "textBox.full.bytes": "Đã đủ {max} byte ({count} ký tự): chữ có dấu chiếm 2–3 byte, nên ô không nhận thêm.",
  "textBox.full.characters": "Đã đủ {max} ký tự: ô không nhận thêm.",
  "newerCopy.notice":
    "Thiết lập này vừa được đổi ở nơi khác (cửa sổ khác hoặc một bản khôi phục). Thay đổi chưa lưu của bạn vẫn còn; nếu lưu, bản mới sẽ bị ghi đè.",
  "newerCopy.noticeRefused":
    "Thiết lập này vừa được đổi ở nơi khác (cửa sổ khác hoặc một bản khôi phục). Thay đổi chưa lưu của bạn vẫn còn trên trang nhưng không lưu được: khi bấm lưu, Korvanel từ chối và thẻ này tải bản mới, bỏ thay đổi của bạn. Hãy ghi lại thay đổi, tải bản mới rồi làm lại.",
  "newerCopy.take": "Tải bản mới (bỏ thay đổi của tôi)",
  "newerCopy.confirm": "Thiết lập này đã được đổi ở nơi khác sau khi bạn bắt đầu sửa. Lưu bản của bạn đè lên bản mới đó?",
  "newerCopy.overwrite": "Lưu đè",
  "unsaved.leave": "Mục này còn thay đổi chưa lưu. Sang mục khác thì thay đổi đó sẽ mất.",
  "unsaved.leaveConfirm": "Rời đi, bỏ thay đổi",
};

export const en: Record<keyof typeof vi, string> = {
  "vndField.reads": "Saves as {amount}",
  "numberBox.range": "Enter a whole number from {min} to {max}.",
  "numberBox.empty": "Enter a number from {min} to {max}.",
  "numberBox.blocked": "Cannot save yet: fix the boxes marked in red first.",
  "textBox.full.bytes": "Full at {max} bytes ({count} characters): a letter with Vietnamese marks takes 2–3 bytes, so nothing more fits.",
  "textBox.full.characters": "Full at {max} characters: nothing more fits.",
  "newerCopy.notice":
    "These settings were just changed elsewhere (another window or a restore). Your unsaved changes are kept; saving them replaces the newer copy.",
  "newerCopy.noticeRefused":
    "These settings were just changed elsewhere (another window or a restore). Your unsaved changes are still on the page but cannot be saved: a save is refused and this card loads the newer copy, dropping your changes. Note them down, load the newer copy and make them again.",
  "newerCopy.take": "Load the newer copy (drop my changes)",
  "newerCopy.confirm": "These settings were changed elsewhere after you started editing. Save your copy over the newer one?",
  "newerCopy.overwrite": "Save over it",
  "unsaved.leave": "This section holds changes not saved yet. Opening another section drops them.",
  "unsaved.leaveConfirm": "Leave and drop them",
};
