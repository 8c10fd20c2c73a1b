import { afterEach, describe, expect, it, vi } from "vitest";
import { HISTORY_REFUSALS } from "../generated/documentRules";
import { errorText, TABLES, translator } from "./i18n";
import { ApiError, apiErrorFrom, errorMessage, inField, NETWORK_ERROR_CODE, request, saveAdminToken } from "./api";
import { api } from "./endpoints";

describe("apiErrorFrom", () => {
  it("takes code, message and delay of the program's error body", () => {
    const error = apiErrorFrom(400, '{"error":"invalid_request","message":"Lý do quá dài.","retryAfterSeconds":null}');
    expect(error).toMatchObject({ status: 400, code: "invalid_request", message: "Lý do quá dài.", retryAfterSeconds: null });
    expect(apiErrorFrom(429, '{"error":"busy","message":"Chờ","retryAfterSeconds":0}').retryAfterSeconds).toBe(0);
  });

  it("takes the reason and what the refusal names after the three members", () => {
    const error = apiErrorFrom(
      400,
      '{"error":"invalid_request","message":"x","retryAfterSeconds":null,"reason":"history_content_invalid","position":3,"field":"donorName"}',
    );
    expect(error).toMatchObject({ reason: "history_content_invalid", details: { position: 3, field: "donorName" } });
    expect(apiErrorFrom(400, '{"error":"invalid_request","message":"x","retryAfterSeconds":null}')).toMatchObject({
      reason: null,
      details: {},
    });
  });

  it("shows the body reader's plain-text refusals as they are, with the reason their header names", () => {
    const error = apiErrorFrom(422, "Failed to deserialize the JSON body into the target type: missing field `amount`");
    expect(error.message).toContain("missing field `amount`");
    expect(error).toMatchObject({ code: "http_error", reason: null });
    expect(apiErrorFrom(413, "Too big", null, "body_too_large").reason).toBe("body_too_large");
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
    expect(errorText("unauthorized", "Một câu đã được viết lại.", "en", undefined, "admin_token_invalid")).toBe(
      "The admin token is not valid.",
    );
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

describe("a refusal's reason", () => {
  it("finds the page's sentence whatever the program's wording", () => {
    const reworded = new ApiError(404, "donation_not_found", "Một câu đã được viết lại.", null, "donation_not_found");
    expect(errorMessage(reworded)).toBe(translator("vi")("error.donation_not_found"));
    const inner = new ApiError(400, "invalid_request", "Một câu đã được viết lại.", null, "donation_not_found");
    expect(errorText(inner.code, inner.message, "en", undefined, inner.reason)).toBe(translator("en")("error.donation_not_found"));
    // A reason the page has no words for leaves the program's own sentence.
    expect(errorText("invalid_request", "Một câu mới.", "en", undefined, "some_future_reason")).toBe("Một câu mới.");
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

describe("refusals answered as a general bad request", () => {
  // The reason says which refusal it is; the sentence is never looked at.
  it.each([
    ["decimal_invalid", "VND per unit", "vi", "VND per unit phải là một số, ví dụ 10000."],
    ["decimal_invalid", undefined, "en", "The value must be a number, for example 10000."],
    ["vnd_invalid", "Value in VND", "en", "Value in VND must be a whole number above 0."],
    ["donation_not_in_review", undefined, "vi", "Sự kiện này không còn chờ duyệt."],
    ["amount_not_positive", undefined, "en", "The amount must be above 0."],
  ])("%s reads as a sentence naming its field", (reason, field, language, text) => {
    expect(errorText("invalid_request", "Một câu đã được viết lại.", language as "vi" | "en", field, reason)).toBe(text);
  });

  // The refusal says which it is as its reason and where it stopped beside
  // its sentence, whose wording the page never reads.
  it.each([
    [
      "history_content_invalid",
      { position: 3, id: "d-3", field: "donorName" },
      "en",
      "A donation in the history file holds a value that is not valid. Donation 3 of the file (id d-3), field donorName.",
    ],
    [
      "history_ids_invalid",
      { position: 12, field: "id" },
      "en",
      "An id of a donation in the history file is not valid or is repeated. Donation 12 of the file, field id.",
    ],
    [
      "decimal_invalid",
      { position: 1, id: "a: b", field: "amountVnd" },
      "en",
      "amountVnd must be a number, for example 10000. Donation 1 of the file (id a: b), field amountVnd.",
    ],
    [
      "history_occurred_at_invalid",
      { position: 2, id: "x", field: "occurredAt" },
      "vi",
      "Thời điểm của một donation (occurredAt) trong file lịch sử không hợp lệ. Donation thứ 2 (id x), trường occurredAt.",
    ],
    ["history_schema_unsupported", {}, "en", "This history file comes from a Korvanel version that is not supported."],
  ])("a history import's refusal %s names the donation and the field", (reason, details, language, text) => {
    const reworded = "Một câu đã được viết lại: donation thứ 9, trường x";
    expect(errorText("invalid_request", reworded, language as "vi" | "en", undefined, reason, details)).toBe(text);
  });

  it("shows a history refusal the page has no words for as the program wrote it", () => {
    const said = "Something else: donation thứ 2, trường id";
    expect(errorText("invalid_request", said, "en", undefined, "history_future_reason", { position: 2, field: "id" })).toBe(said);
  });

  it("has words in both languages for every history refusal of the program", () => {
    for (const code of Object.keys(HISTORY_REFUSALS)) {
      for (const language of ["vi", "en"] as const) expect(TABLES[language][`error.${code}`], `${language} ${code}`).toBeDefined();
    }
  });

  it.each([
    // A flow's word and a reader's field path before the sentence.
    ["gift_timer_overflow", "gift timer overflow", "The number is too large for Korvanel to compute."],
    ["json_out_of_range", "osError: OS error out of range", "The number is too large for Korvanel to compute."],
    ["seconds_overflow", "calculated seconds out of range", "The number is too large for Korvanel to compute."],
    ["seconds_invalid", "seconds invalid", "The seconds must not be negative."],
    // A code that only ends like one keeps its own sentence.
    ["revision_overflow", "revision_overflow", "These settings have been saved too many times and cannot be saved again."],
  ])("%s: %j reads as its sentence", (code, message, text) => {
    expect(errorText(code, message, "en")).toBe(text);
  });

  it.each([
    [415, "body_not_json_type", "server.notJson"],
    [400, "body_not_json", "server.notJson"],
    [422, "body_shape_invalid", "server.bodyShape"],
    [400, "query_shape_invalid", "server.bodyShape"],
    [413, "body_too_large", "server.bodyTooLarge"],
  ])("turns the body reader's developer text %i %s into a sentence by its reason", (status, reason, key) => {
    const refusal = apiErrorFrom(status, "A reader's text, reworded: missing field `amount`", null, reason);
    expect(errorMessage(refusal)).toBe(translator("vi")(key));
  });

  it("reads the body reader's reason from its header", async () => {
    vi.stubGlobal(
      "fetch",
      async () => new Response("Failed to buffer the request body", { status: 413, headers: { "X-Korvanel-Reason": "body_too_large" } }),
    );
    const refused = await request("POST", "/api/x", { json: {} }).catch((e: unknown) => e);
    expect(refused).toMatchObject({ status: 413, reason: "body_too_large" });
    vi.unstubAllGlobals();
  });

  it("names the field a request was about", async () => {
    const refused = inField(
      "Giá trị VND",
      Promise.reject(new ApiError(400, "invalid_request", "Invalid decimal: no digits", null, "decimal_invalid")),
    );
    await expect(refused).rejects.toMatchObject({ field: "Giá trị VND" });
    expect(errorMessage(await refused.catch((e) => e))).toBe("Giá trị VND phải là một số, ví dụ 10000.");
  });
});
