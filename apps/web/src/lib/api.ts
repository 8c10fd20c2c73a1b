// The dashboard's HTTP client: same-origin requests (the browser adds Origin to
// writes, which the program's write check compares with the dashboard origin),
// the optional administrator token as a Bearer header, and one error form.

import { currentLanguage, errorText, type RefusalDetails } from "./i18n";
import type { UiLanguage } from "./types";

const TOKEN_KEY = "korvanel.adminToken";

/** An error of the API as the streamer should see it: the program's own message. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly retryAfterSeconds: number | null;
  /** Which refusal it is where the code alone does not say; the page's words are found by it. */
  readonly reason: string | null;
  readonly details: RefusalDetails;
  /** The form field the request was about, named in sentences that need it. */
  field?: string;

  constructor(
    status: number,
    code: string,
    message: string,
    retryAfterSeconds: number | null = null,
    reason: string | null = null,
    details: RefusalDetails = {},
  ) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.retryAfterSeconds = retryAfterSeconds;
    this.reason = reason;
    this.details = details;
  }
}

/**
 * A failure the page words itself (a check of its own, a refusal it names
 * more closely): kept as what it is and worded each time it is shown, so a
 * switch of the page's language rewords it where it stands.
 */
export class WordedError extends Error {
  readonly words: (language: UiLanguage) => string;

  constructor(words: (language: UiLanguage) => string, options?: ErrorOptions) {
    super(words("vi"), options);
    this.name = "WordedError";
    this.words = words;
  }
}

/** Code of an error raised before any answer arrived (program closed, network). */
export const NETWORK_ERROR_CODE = "network_error";

/** Where the body reader's plain-text refusals say which they are. */
export const REASON_HEADER = "X-Korvanel-Reason";

const FALLBACK_MESSAGES: Record<number, string> = {
  413: "Dữ liệu gửi lên quá lớn.",
  415: "Yêu cầu phải là JSON.",
  422: "Dữ liệu gửi lên không đúng định dạng.",
};

/**
 * Turns a failed answer into an ApiError. Handlers answer
 * {error, message, retryAfterSeconds}, and so does a body over its route's
 * limit (413, with `limitBytes`); the body reader's other refusals (400, 415,
 * 422) come as short plain text, which is shown as it is, with which refusal
 * it is in a header (`reasonHeader`).
 */
export function apiErrorFrom(
  status: number,
  bodyText: string,
  retryAfterHeader: string | null = null,
  reasonHeader: string | null = null,
): ApiError {
  let retry: number | null = null;
  if (retryAfterHeader !== null && /^\d+$/.test(retryAfterHeader.trim())) retry = Number(retryAfterHeader.trim());
  const text = bodyText.trim();
  if (text.startsWith("{")) {
    try {
      const data = JSON.parse(text) as Record<string, unknown>;
      if (typeof data.message === "string" && data.message.length > 0) {
        const { error, message: _message, retryAfterSeconds, reason, ...rest } = data;
        const code = typeof error === "string" ? error : "http_error";
        const retryValue = typeof retryAfterSeconds === "number" ? retryAfterSeconds : retry;
        const details: RefusalDetails = {};
        for (const [name, value] of Object.entries(rest)) {
          if (typeof value === "string" || typeof value === "number") details[name] = value;
        }
        return new ApiError(status, code, data.message, retryValue, typeof reason === "string" ? reason : null, details);
      }
    } catch {
      // Not JSON after all: shown as text below.
    }
  }
  if (text.length > 0 && !text.startsWith("<")) {
    return new ApiError(status, "http_error", text.length > 500 ? `${text.slice(0, 500)}…` : text, retry, reasonHeader || null);
  }
  return new ApiError(status, "http_error", FALLBACK_MESSAGES[status] ?? `HTTP ${status}`, retry);
}

export function networkError(): ApiError {
  return new ApiError(0, NETWORK_ERROR_CODE, "Không kết nối được tới Korvanel. Hãy kiểm tra app đang chạy.");
}

/**
 * The text shown for a failure, in the page's language: a known code's
 * sentence from the i18n tables ("error.<code>"), else the program's own
 * message; `networkText` replaces the message of an unreachable program.
 */
export function errorMessage(error: unknown, networkText?: string): string {
  if (error instanceof WordedError) return error.words(currentLanguage());
  if (error instanceof ApiError) {
    if (error.code === NETWORK_ERROR_CODE) return networkText ?? errorText("network_error", error.message);
    return errorText(error.code, error.message, undefined, error.field, error.reason, error.details);
  }
  if (error instanceof Error) return errorText("", error.message);
  return errorText("", String(error));
}

/** Runs a request about one form field, so its refusal can name that field. */
export async function inField<T>(field: string, work: Promise<T>): Promise<T> {
  try {
    return await work;
  } catch (e) {
    if (e instanceof ApiError) e.field = field;
    throw e;
  }
}

export function loadAdminToken(): string {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

export function saveAdminToken(token: string): void {
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage may be disabled; the token then lasts only for this page.
  }
  currentToken = token;
}

let currentToken: string | null = null;

function adminToken(): string {
  if (currentToken === null) currentToken = loadAdminToken();
  return currentToken;
}

export interface RequestOptions {
  /** A JSON value to send, or raw JSON text (history import). Absent: no body and no Content-Type. */
  json?: unknown;
  rawJson?: string;
  /** A multipart form (uploads); the browser writes its Content-Type with the boundary. */
  form?: FormData;
  /** The answer's text as the program wrote it, never parsed (a file to save). */
  asText?: boolean;
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const token = adminToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: string | FormData | undefined;
  if (options.form !== undefined) body = options.form;
  else if (options.rawJson !== undefined) body = options.rawJson;
  else if (options.json !== undefined) body = JSON.stringify(options.json);
  if (typeof body === "string") headers["Content-Type"] = "application/json";

  let response: Response;
  try {
    response = await fetch(path, { method, headers, body, credentials: "same-origin", cache: "no-store" });
  } catch {
    throw networkError();
  }
  const text = await response.text().catch(() => "");
  if (!response.ok) throw apiErrorFrom(response.status, text, response.headers.get("Retry-After"), response.headers.get(REASON_HEADER));
  if (options.asText) return text as T;
  if (text.length === 0) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as T;
  }
}

/** Path segment escaping for ids taken from the program's own answers. */
export function seg(value: string): string {
  return encodeURIComponent(value);
}
