import { describe, expect, it } from "vitest";
import { REQUEST_LIMITS } from "../generated/documentRules";
import { ApiError, networkError } from "./api";
import { translator } from "./i18n";
import { failureText, sayingFailure } from "./routeFailure";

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
      "a program sentence in English, by its reason",
      new ApiError(400, "invalid_request", "File .korvanel tối đa 256 MB.", null, "configuration_file_too_large"),
      "en",
      "A .korvanel file can be at most 256 MB.",
    ],
    [
      "a refused report by its rule",
      new ApiError(400, "support_submit_failed", "Email liên hệ không đúng định dạng.", null, "support_email_invalid"),
      "en",
      "The contact e-mail is not a valid address.",
    ],
    [
      "the AI voice install server that cannot be reached",
      new ApiError(400, "invalid_request", "Chưa kết nối được máy chủ cài Engine AI Vocal.", null, "ai_engine_lease_unavailable"),
      "en",
      translator("en")("error.ai_engine_lease_unavailable"),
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
  });

  // The program may reword any of its sentences: the page's words follow the
  // reason, and a sentence the page once knew is no longer looked at.
  it.each([
    ["support_message_length_invalid", "support_submit_failed", "Báo cáo phải dài hơn."],
    ["support_report_not_saved", "support_submit_failed", "Không lưu được."],
    ["configuration_export_failed", "invalid_request", "Chưa xuất được gói."],
    ["configuration_package_expired", "invalid_request", "Gói hết hạn."],
    ["configuration_staging_failed", "invalid_request", "Không chuẩn bị được."],
    ["configuration_status_unreadable", "invalid_request", "Không đọc được."],
    ["update_damaged", "invalid_request", "update_archive_hash_mismatch"],
    ["update_packaged", "invalid_request", "Bản này cập nhật theo cách khác."],
  ])("a reworded refusal %s still reads in English", (reason, code, reworded) => {
    const shown = failureText(new ApiError(400, code, reworded, null, reason), "offline", "en");
    expect(shown).toBe(translator("en")(`error.${reason}`));
    expect(shown).not.toBe(translator("vi")(`error.${reason}`));
  });

  // The engine's, the store's, the routes' and the media library's refusals
  // too, answered as a general bad request (or the body reader's text) with
  // their reason.
  it.each([
    ["body_not_json", "http_error", "server.notJson"],
    ["body_shape_invalid", "http_error", "server.bodyShape"],
    ["multipart_unreadable", "invalid_request", "alerts.refusal.form"],
    ["timer_action_invalid", "invalid_request", "server.timerAction"],
    ["invalid_timer_action", "invalid_request", "server.timerAction"],
    ["seconds_required", "invalid_request", "server.secondsRequired"],
    ["timer_deadline_out_of_range", "invalid_request", "server.timerRange"],
    ["reason_invalid", "invalid_request", "server.reasonInvalid"],
    ["donation_not_replayable", "invalid_request", "server.notReplayable"],
    ["timer_rule_invalid", "invalid_request", "server.ruleInvalid"],
    ["reduction_rule_invalid", "invalid_request", "server.reductionInvalid"],
    ["timer_appearance_invalid", "invalid_request", "server.appearanceInvalid"],
    ["manual_amount_invalid", "invalid_request", "server.manualInvalid"],
    ["membership_value_invalid", "invalid_request", "server.membershipValue"],
    ["gift_value_invalid", "invalid_request", "server.giftValue"],
    ["membership_total_overflow", "invalid_request", "server.overflow"],
    ["amount_too_large", "invalid_request", "server.amountTooLarge"],
    ["amount_too_many_digits", "invalid_request", "server.amountTooManyDigits"],
    ["media_file_missing", "invalid_request", "alerts.refusal.noFile"],
    ["picture_too_large", "invalid_request", "alerts.refusal.pictureTooLarge"],
    ["sound_unchecked", "invalid_request", "alerts.refusal.soundUnchecked"],
    ["media_not_found", "not_found", "alerts.refusal.missing"],
    ["alert_platform_invalid", "invalid_request", "alerts.refusal.platform"],
  ])("a reworded refusal %s reads in English by its reason", (reason, code, key) => {
    const shown = failureText(new ApiError(400, code, "Một câu đã được viết lại.", null, reason), "offline", "en");
    expect(shown).toBe(translator("en")(key, { field: translator("en")("server.field"), reasonBytes: REQUEST_LIMITS.reasonBytes }));
    expect(shown).not.toBe(translator("vi")(key));
  });

  it("says the sentences that name a bound with the program's bound", () => {
    expect(failureText(new ApiError(400, "support_submit_failed", "x", null, "support_message_length_invalid"), "", "vi")).toBe(
      "Nội dung báo cáo cần từ 10 đến 4.000 ký tự.",
    );
    expect(failureText(new ApiError(400, "configuration_password_invalid", "x"), "", "en")).toBe(
      "The password needs at least 8 characters (at most 1,024 bytes).",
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
