// Refusals the throwing sticker's and the YouTube account's routes answer
// reach an English page in English, found by the answer's code or reason as
// the program sends them; the Vietnamese page keeps the program's sentence.
import { describe, expect, it } from "vitest";
import { THROWING_REFUSALS } from "../generated/documentRules";
import { errorText } from "./i18n";

// code, reason, the program's sentence, the English page's words
const cases: [string, string | null, string, string][] = [
  [
    "settings_changed",
    "throwing_settings_changed",
    THROWING_REFUSALS.throwing_settings_changed,
    "The settings were changed in another tab. The page has reloaded; try again.",
  ],
  [
    "calibration_changed",
    "throwing_calibration_changed",
    THROWING_REFUSALS.throwing_calibration_changed,
    "The avatar region was changed elsewhere. Let go of the mouse and drag again.",
  ],
  ["throw_not_ready", "throwing_disabled", THROWING_REFUSALS.throwing_disabled, "Turn on Throwing Sticker before trying."],
  [
    "throw_not_ready",
    "throwing_not_ready",
    THROWING_REFUSALS.throwing_not_ready,
    "Not ready yet. Connect the software or the OBS Browser Source, then finish calibrating.",
  ],
  [
    "invalid_request",
    "throwing_sample_not_ready",
    THROWING_REFUSALS.throwing_sample_not_ready,
    "Not ready yet. Save the commands, turn the feature on, connect the avatar or OBS, then finish calibrating.",
  ],
  [
    "invalid_request",
    "throwing_mesh_needs_overlay",
    THROWING_REFUSALS.throwing_mesh_needs_overlay,
    "3D objects need the OBS Browser Source. Copy the URL and add the source before trying.",
  ],
  ["invalid_request", "throwing_queue_full", THROWING_REFUSALS.throwing_queue_full, "The queue is full. Wait a few seconds and try again."],
  [
    "invalid_request",
    "throwing_calibration_disabled",
    THROWING_REFUSALS.throwing_calibration_disabled,
    "Turn the feature on before calibrating.",
  ],
  [
    "invalid_request",
    "throwing_upload_busy",
    THROWING_REFUSALS.throwing_upload_busy,
    "Another object is being processed. Wait a few seconds and try again.",
  ],
  ["invalid_request", "throwing_upload_unreadable", THROWING_REFUSALS.throwing_upload_unreadable, "The file could not be read."],
  ["invalid_request", "throwing_upload_missing", THROWING_REFUSALS.throwing_upload_missing, "Choose a file."],
  [
    "invalid_request",
    "throwing_upload_slow",
    THROWING_REFUSALS.throwing_upload_slow,
    "The upload took too long. Try again with a smaller file.",
  ],
  [
    "invalid_request",
    "throwing_upload_too_large",
    THROWING_REFUSALS.throwing_upload_too_large,
    "The file is too large. Pictures up to 4 MB, OBJ up to 2 MB.",
  ],
  [
    "invalid_request",
    "throwing_upload_part_too_large",
    THROWING_REFUSALS.throwing_upload_part_too_large,
    "Pictures up to 4 MB; OBJ models up to 2 MB.",
  ],
  [
    "invalid_request",
    "throwing_asset_library_full",
    "Thư viện đã đầy (32 vật / 32 MB). Xóa vật không dùng rồi thử lại.",
    "The library is full (32 items / 32 MB). Delete something unused and try again.",
  ],
  [
    "invalid_request",
    "throwing_asset_in_use",
    THROWING_REFUSALS.throwing_asset_in_use,
    "A chat command uses this object. Change or remove the command first.",
  ],
  [
    "invalid_request",
    "throwing_asset_name_invalid",
    THROWING_REFUSALS.throwing_asset_name_invalid,
    "An object's name needs 1–64 characters.",
  ],
  [
    "invalid_request",
    "throwing_asset_obj_too_many_triangles",
    THROWING_REFUSALS.throwing_asset_obj_too_many_triangles,
    "The model has more than 20,000 triangles. Reduce its polygons before uploading.",
  ],
  [
    "invalid_request",
    "throwing_asset_obj_not_text",
    THROWING_REFUSALS.throwing_asset_obj_not_text,
    "Choose a text .obj model, not GLB or FBX.",
  ],
  [
    "youtube_web_session_start_failed",
    "youtube_account_state_not_saved",
    "Chưa lưu được trạng thái tài khoản trên máy.",
    "The account's state could not be saved on this computer.",
  ],
  [
    "youtube_web_session_start_failed",
    null,
    "Chưa mở được phiên YouTube. Cập nhật trình duyệt rồi kết nối lại.",
    "The YouTube session did not open. Update the browser and connect again.",
  ],
];

describe("route refusals by their codes", () => {
  it.each(cases)("%s (%s) in English and in Vietnamese", (code, reason, sentence, english) => {
    expect(errorText(code, sentence, "en", undefined, reason)).toBe(english);
    expect(errorText(code, sentence, "vi", undefined, reason)).toBe(sentence);
  });

  it("every refusal of the throwing sticker and its library has English words", () => {
    const untold = Object.entries(THROWING_REFUSALS).filter(
      ([reason, sentence]) => errorText("invalid_request", sentence, "en", undefined, reason) === sentence,
    );
    expect(untold).toEqual([]);
  });

  it("the emote wall's stale save keeps its own sentence under the shared code", () => {
    const own = "Thiết lập đã đổi ở tab khác. Tải lại trước khi lưu.";
    expect(errorText("settings_changed", own, "vi")).toBe(own);
  });
});
