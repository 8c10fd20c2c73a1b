import { describe, expect, it } from "vitest";
import { ApiError, networkError } from "./api";
import { translator } from "./i18n";
import { failureText, programText, sayingFailure } from "./routeFailure";

describe("failures of the system and install routes", () => {
  it.each([
    [
      "a code answered as the message of a bad request",
      new ApiError(400, "invalid_request", "update_not_available"),
      "en",
      "There is no new release to download. Press Check for updates first.",
    ],
    [
      "such a code with a detail after it",
      new ApiError(400, "invalid_request", "ai_engine_lease_invalid:expired"),
      "vi",
      "Máy chủ cài Engine AI Vocal trả lời không hợp lệ. Hãy thử lại sau.",
    ],
    [
      "a program sentence in English",
      new ApiError(400, "invalid_request", "File .korvanel tối đa 256 MB."),
      "en",
      "A .korvanel file can be at most 256 MB.",
    ],
    [
      "a refused report by its rule",
      new ApiError(400, "support_submit_failed", "Email liên hệ không đúng định dạng."),
      "en",
      "The contact e-mail is not a valid address.",
    ],
    [
      "a route code of its own",
      new ApiError(409, "configuration_busy", "Đang xử lý một gói khác."),
      "en",
      "Korvanel is working on another configuration package. Wait for it to finish and try again.",
    ],
    [
      "an unknown inner code never shows",
      new ApiError(400, "invalid_request", "update_new_failure_kind"),
      "vi",
      "Korvanel không thực hiện được yêu cầu này. Hãy thử lại.",
    ],
  ] as const)("%s", (_name, error, language, text) => {
    expect(failureText(error, "offline", language)).toBe(text);
  });

  it("keeps the offline text and the program's unknown sentences", () => {
    expect(failureText(networkError(), "offline")).toBe("offline");
    expect(failureText(new ApiError(400, "invalid_request", "Một câu mới của chương trình."), "offline")).toBe(
      "Một câu mới của chương trình.",
    );
    expect(programText("Thông tin phiên bản từ máy chủ cập nhật không hợp lệ.", "en")).toBe(
      "The update server's release information is not valid.",
    );
  });

  it("says a kept failure in the language asked at the moment it is shown", () => {
    const kept = sayingFailure(new ApiError(409, "configuration_busy", "Đang xử lý một gói khác."));
    expect(kept("en")).toMatch(/^Korvanel is working on another configuration package/);
    expect(kept("vi")).not.toBe(kept("en"));
    const offline = sayingFailure(networkError());
    expect(offline("en")).toBe(translator("en")("errors.network"));
    expect(offline("vi")).toBe(translator("vi")("errors.network"));
  });
});
