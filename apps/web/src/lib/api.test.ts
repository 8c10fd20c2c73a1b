import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, translator } from "./i18n";
import { ApiError, apiErrorFrom, errorMessage, inField, NETWORK_ERROR_CODE, request, saveAdminToken } from "./api";
import { api } from "./endpoints";

describe("apiErrorFrom", () => {
  it("takes code, message and delay of the program's error body", () => {
    const error = apiErrorFrom(400, '{"error":"invalid_request","message":"Lý do quá dài.","retryAfterSeconds":null}');
    expect(error).toMatchObject({ status: 400, code: "invalid_request", message: "Lý do quá dài.", retryAfterSeconds: null });
    expect(apiErrorFrom(429, '{"error":"busy","message":"Chờ","retryAfterSeconds":0}').retryAfterSeconds).toBe(0);
  });

  it("shows the body reader's plain-text refusals as they are", () => {
    const error = apiErrorFrom(422, "Failed to deserialize the JSON body into the target type: missing field `amount`");
    expect(error.message).toContain("missing field `amount`");
    expect(error.code).toBe("http_error");
  });

  it("falls back to a readable text for empty or HTML bodies", () => {
    expect(apiErrorFrom(413, "").message).toBe("Dữ liệu gửi lên quá lớn.");
    expect(apiErrorFrom(502, "<html>bad gateway</html>").message).toBe("HTTP 502");
    expect(apiErrorFrom(503, "", "7").retryAfterSeconds).toBe(7);
  });

  it("replaces the message of an unreachable program when asked", () => {
    const error = new ApiError(0, NETWORK_ERROR_CODE, "vi text");
    expect(errorMessage(error, "Cannot reach Korvanel.")).toBe("Cannot reach Korvanel.");
    expect(errorMessage(new ApiError(401, "unauthorized", "Admin token không hợp lệ."), "x")).toBe("Admin token không hợp lệ.");
  });

  it("never shows a bare code: a message that is only a code becomes a sentence", () => {
    const generic = translator("vi")("errors.generic");
    for (const message of ["unknown_widget_code", "fx_unavailable:rate_missing:JPY", ""]) {
      expect(errorMessage(new ApiError(422, "unknown_widget_code", message))).toBe(generic);
    }
    expect(errorText("some_code", "some_code", "en")).toBe(translator("en")("errors.generic"));
    expect(errorText("some_code", "A sentence from the program.", "en")).toBe("A sentence from the program.");
    // A general refusal carrying a validator's known code reads as that code's sentence.
    expect(errorText("invalid_request", "donation_not_found", "vi")).toBe(translator("vi")("error.donation_not_found"));
  });
});

describe("request", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    saveAdminToken("");
  });

  function stubFetch(status: number, body: string) {
    const calls: { url: string; init: RequestInit }[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return new Response(body, { status, headers: { "Content-Type": "application/json" } });
    });
    return calls;
  }

  it("starts the timer with no body and no Content-Type, and resets it with JSON", async () => {
    const calls = stubFetch(200, '{"mode":"running"}');
    await api.timer("start");
    await api.timer("reset", { seconds: 120 });
    const [start, reset] = calls;
    expect(start.url).toBe("/api/timer/start");
    expect(start.init.body).toBeUndefined();
    expect((start.init.headers as Record<string, string>)["Content-Type"]).toBeUndefined();
    expect(reset.init.body).toBe('{"seconds":120}');
    expect((reset.init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("sends the administrator token as a Bearer header once set", async () => {
    const calls = stubFetch(200, "{}");
    await request("GET", "/api/state");
    saveAdminToken("0123456789abcdef");
    await request("PUT", "/api/settings/language", { json: { language: "en" } });
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBeUndefined();
    expect((calls[1].init.headers as Record<string, string>).Authorization).toBe("Bearer 0123456789abcdef");
  });

  it("throws the program's error and a network error", async () => {
    stubFetch(401, '{"error":"unauthorized","message":"Admin token không hợp lệ.","retryAfterSeconds":null}');
    await expect(api.manualMoney("1", "VND")).rejects.toMatchObject({ status: 401, message: "Admin token không hợp lệ." });
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(api.state()).rejects.toMatchObject({ code: NETWORK_ERROR_CODE });
  });
});

describe("refusals without a code of their own", () => {
  it.each([
    ["Invalid decimal: unknown character", "VND per unit", "vi", "VND per unit phải là một số, ví dụ 10000."],
    ["Invalid decimal: empty", undefined, "en", "The value must be a number, for example 10000."],
    ["Giá VND không hợp lệ.", "Value in VND", "en", "Value in VND must be a whole number above 0."],
    ["donation is not awaiting review", undefined, "vi", "Sự kiện này không còn chờ duyệt."],
    ["Số tiền phải lớn hơn 0.", undefined, "en", "The amount must be above 0."],
  ])("%j reads as a sentence naming its field", (message, field, language, text) => {
    expect(errorText("invalid_request", message, language as "vi" | "en", field)).toBe(text);
  });

  it.each([
    [
      "Nội dung donation trong file import không hợp lệ: donation thứ 3 (id d-3), trường donorName",
      "en",
      "A donation in the history file holds a value that is not valid. Donation 3 of the file (id d-3), field donorName.",
    ],
    [
      "ID event trong file import không hợp lệ hoặc bị trùng: donation thứ 12, trường id",
      "en",
      "An id of a donation in the history file is not valid or is repeated. Donation 12 of the file, field id.",
    ],
    [
      "Invalid decimal: unknown character: donation thứ 1 (id a: b), trường amountVnd",
      "en",
      "amountVnd must be a number, for example 10000. Donation 1 of the file (id a: b), field amountVnd.",
    ],
    [
      "occurredAt trong file import không hợp lệ: donation thứ 2 (id x), trường occurredAt",
      "vi",
      "Thời điểm của một donation (occurredAt) trong file lịch sử không hợp lệ. Donation thứ 2 (id x), trường occurredAt.",
    ],
    // A sentence the page does not know keeps the program's whole text.
    ["Something else: donation thứ 2, trường id", "en", "Something else: donation thứ 2, trường id"],
  ])("a history import's refusal %j names the donation and the field", (message, language, text) => {
    expect(errorText("invalid_request", message, language as "vi" | "en")).toBe(text);
  });

  it.each([
    // A flow's word and a reader's field path before the sentence.
    ["gift_timer_overflow", "gift timer overflow", "The number is too large for Korvanel to compute."],
    ["json_out_of_range", "osError: OS error out of range", "The number is too large for Korvanel to compute."],
    ["seconds_invalid", "calculated seconds out of range", "The number is too large for Korvanel to compute."],
    // A code that only ends like one keeps its own sentence.
    ["revision_overflow", "revision_overflow", "These settings have been saved too many times and cannot be saved again."],
  ])("%s: %j reads as its sentence", (code, message, text) => {
    expect(errorText(code, message, "en")).toBe(text);
  });

  it("turns the body reader's developer texts into a sentence", () => {
    const refusal = apiErrorFrom(422, "Failed to deserialize the JSON body into the target type: missing field `amount`");
    expect(errorMessage(refusal)).toBe(translator("vi")("server.bodyShape"));
  });

  it("names the field a request was about", async () => {
    const refused = inField("Giá trị VND", Promise.reject(new ApiError(400, "invalid_request", "Invalid decimal: no digits")));
    await expect(refused).rejects.toMatchObject({ field: "Giá trị VND" });
    expect(errorMessage(await refused.catch((e) => e))).toBe("Giá trị VND phải là một số, ví dụ 10000.");
  });
});
