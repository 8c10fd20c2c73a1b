import type { TimerState, UiLanguage } from "./types";

/** What one text frame of /ws means to a page. */
export type SocketMessage =
  | { kind: "snapshot"; payload: Record<string, unknown>; language: UiLanguage | null; sentAt?: string }
  | { kind: "envelope"; type: string; payload: unknown; sentAt?: string };

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A socket's text frame as a JSON object with a text `type`; anything else is null, for the page to drop. */
export function parseFrame(text: string): (Record<string, unknown> & { type: string }) | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  return isObject(data) && typeof data.type === "string" ? (data as Record<string, unknown> & { type: string }) : null;
}

export function asLanguage(value: unknown): UiLanguage | null {
  return value === "vi" || value === "en" ? value : null;
}

/** Reads a frame; anything that is not a JSON object with a text `type` is dropped. */
export function parseSocketMessage(text: string): SocketMessage | null {
  const data = parseFrame(text);
  if (!data) return null;
  const sentAt = typeof data.sentAt === "string" ? data.sentAt : undefined;
  if (data.type === "state.snapshot") {
    return {
      kind: "snapshot",
      payload: isObject(data.payload) ? data.payload : {},
      language: asLanguage(data.language),
      sentAt,
    };
  }
  return { kind: "envelope", type: data.type, payload: data.payload, sentAt };
}

/** The language carried by a "ui.language" message (envelope or greeting), if any. */
export function languageOf(message: SocketMessage): UiLanguage | null {
  if (message.kind === "snapshot") return message.language;
  if (message.type !== "ui.language" || !isObject(message.payload)) return null;
  return asLanguage(message.payload.language);
}

export function isTimerState(value: unknown): value is TimerState {
  return (
    isObject(value) &&
    typeof value.mode === "string" &&
    typeof value.remainingSeconds === "number" &&
    typeof value.version === "number" &&
    (value.deadline === null || value.deadline === undefined || typeof value.deadline === "string")
  );
}

/**
 * The timer state after a message, or null when the message does not carry
 * one. "timer.updated" carries it as payload; "event.processed" inside its
 * outcome. An update older than what the page shows (lower version of the same
 * session) is ignored, since envelopes of separate requests may interleave.
 */
export function timerFromMessage(message: SocketMessage, current: TimerState | null): TimerState | null {
  let next: unknown = null;
  if (message.kind === "snapshot") {
    next = message.payload.timer;
    return isTimerState(next) ? next : null;
  }
  if (message.type === "timer.updated") next = message.payload;
  else if (message.type === "event.processed" && isObject(message.payload)) next = message.payload.timer;
  if (!isTimerState(next)) return null;
  if (current && current.sessionId === next.sessionId && next.version < current.version) return null;
  return next;
}

/** Realtime types after which the dashboard re-reads its state document. */
const STATE_REFRESH_TYPES = new Set([
  "event.processed",
  "event.ignored",
  "membership.updated",
  "membership.draft_approved",
  "events.v382_imported",
  "rule.updated",
  "reduction_rule.updated",
  "timer.appearance_updated",
  // The first-run checklist and the alert pages' sizes read the alert settings.
  "alerts.settings_updated",
]);

export function needsStateRefresh(type: string): boolean {
  return STATE_REFRESH_TYPES.has(type) || type.startsWith("events.history_");
}
