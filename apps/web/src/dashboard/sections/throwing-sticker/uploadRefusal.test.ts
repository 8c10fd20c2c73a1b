import { describe, expect, it } from "vitest";
import { errorText } from "../../../lib/i18n";
import { uploadRefusal } from "./ThrowingAssetLibrary";

// The upload route's 400 answer, as the program writes it.
const refusal = (message: string) => JSON.stringify({ error: "invalid_request", message });
const shown = (message: string, language: "vi" | "en") => {
  const error = uploadRefusal(400, refusal(message));
  return errorText(error.code, error.message, language);
};

describe("uploadRefusal", () => {
  it.each([
    ["image_too_large", "Ảnh quá lớn: tối đa 4 MB.", "The picture is too large: at most 4 MB."],
    ["image_format_invalid", "File này không phải ảnh PNG, JPG, GIF hoặc WebP.", "This file is not a PNG, JPG, GIF or WebP picture."],
    [
      "image_decode_failed",
      "Không đọc được ảnh: file bị hỏng hoặc không trọn vẹn.",
      "The picture cannot be read: the file is damaged or incomplete.",
    ],
    // A whole picture over the throws' limit is told by the limit, not as damaged.
    ["image_dimensions_too_large", "Ảnh quá lớn: tối đa 2048 × 2048 điểm ảnh.", "The picture is too large: at most 2048 × 2048 pixels."],
    [
      "image_dimensions_invalid",
      "Ảnh không có kích thước: chiều rộng hoặc chiều cao bằng 0.",
      "The picture has no size: its width or height is 0.",
    ],
  ])("shows the picture check %s as its sentence", (code, vi, en) => {
    expect(shown(code, "vi")).toBe(vi);
    expect(shown(code, "en")).toBe(en);
  });

  it.each([
    [
      "throwing_upload_too_large",
      "File quá lớn. Ảnh tối đa 4 MB, OBJ tối đa 2 MB.",
      "The file is too large. Pictures up to 4 MB, OBJ up to 2 MB.",
    ],
    [
      "throwing_asset_library_full",
      "Thư viện đã đầy (32 vật / 32 MB). Xóa vật không dùng rồi thử lại.",
      "The library is full (32 items / 32 MB). Delete something unused and try again.",
    ],
  ])("keeps the refusal's reason %s, so an English page says it in English", (reason, vi, en) => {
    const error = uploadRefusal(400, JSON.stringify({ error: "invalid_request", message: vi, reason }));
    expect(errorText(error.code, error.message, "en", undefined, error.reason)).toBe(en);
    expect(errorText(error.code, error.message, "vi", undefined, error.reason)).toBe(vi);
  });

  it("leaves the program's own sentences as they are", () => {
    const text = "Thư viện đã đầy (32 vật / 32 MB). Xóa vật không dùng rồi thử lại.";
    expect(shown(text, "vi")).toBe(text);
    expect(uploadRefusal(400, refusal(text)).code).toBe("invalid_request");
  });
});
