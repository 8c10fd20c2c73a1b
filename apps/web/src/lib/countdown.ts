import type { TimerState } from "./types";

/**
 * Seconds left on the timer at local time `nowMs`, computed the way the program
 * computes `computedRemainingSeconds`: a running timer counts to its deadline,
 * rounded up to the whole second, never below zero; a paused or stopped timer
 * shows its stored seconds. `clockOffsetMs` is added to the local clock to get
 * the program's clock.
 */
export function countdownSeconds(state: TimerState, nowMs: number, clockOffsetMs = 0): number {
  if (state.mode !== "running") return Math.max(0, state.remainingSeconds);
  if (!state.deadline) return 0;
  const deadline = Date.parse(state.deadline);
  if (Number.isNaN(deadline)) return 0;
  const leftMs = Math.floor(deadline) - Math.floor(nowMs + clockOffsetMs);
  if (leftMs <= 0) return 0;
  return Math.ceil(leftMs / 1000);
}

/**
 * Milliseconds until the shown number next changes, so a page can sleep until
 * then instead of polling. Null when the number cannot change by itself.
 */
export function msUntilNextChange(state: TimerState, nowMs: number, clockOffsetMs = 0): number | null {
  if (state.mode !== "running" || !state.deadline) return null;
  const deadline = Date.parse(state.deadline);
  if (Number.isNaN(deadline)) return null;
  const leftMs = Math.floor(deadline) - Math.floor(nowMs + clockOffsetMs);
  if (leftMs <= 0) return null;
  const intoSecond = leftMs % 1000;
  // The display drops by one exactly when leftMs crosses a multiple of 1000.
  return intoSecond === 0 ? 1000 : intoSecond;
}

/**
 * Offset of the program's clock against the local one, from the time a message
 * was sent and the time it arrived. Both sides normally share the machine's
 * clock; only a difference larger than transport delay is taken as real.
 */
export function clockOffsetFrom(sentAt: string | undefined, receivedAtMs: number): number {
  if (!sentAt) return 0;
  const sent = Date.parse(sentAt);
  if (Number.isNaN(sent)) return 0;
  const offset = sent - receivedAtMs;
  return Math.abs(offset) > 1500 ? offset : 0;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** "HH:MM:SS" with hours growing past 24, or "Nd HH:MM:SS" when days are shown. */
export function formatCountdown(totalSeconds: number, showDays: boolean, dayUnit = "d"): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  const s = seconds % 60;
  const m = Math.floor(seconds / 60) % 60;
  const totalHours = Math.floor(seconds / 3600);
  if (showDays && totalHours >= 24) {
    const days = Math.floor(totalHours / 24);
    return `${days}${dayUnit} ${pad2(totalHours % 24)}:${pad2(m)}:${pad2(s)}`;
  }
  return `${pad2(totalHours)}:${pad2(m)}:${pad2(s)}`;
}

/** A signed duration for messages such as "+5:00" or "-1:02:03". */
export function formatSignedDuration(seconds: number): string {
  const sign = seconds < 0 ? "-" : "+";
  const abs = Math.abs(Math.trunc(seconds));
  const h = Math.floor(abs / 3600);
  const m = Math.floor(abs / 60) % 60;
  const s = abs % 60;
  return h > 0 ? `${sign}${h}:${pad2(m)}:${pad2(s)}` : `${sign}${m}:${pad2(s)}`;
}

/**
 * Reads a duration typed by the streamer: "90" (seconds), "5:00", "1:30:00",
 * optionally signed. Null for anything else.
 */
export function parseDuration(text: string): number | null {
  const trimmed = text.trim();
  const match = /^([+-])?\s*(\d+(?::\d{1,2}){0,2})$/.exec(trimmed);
  if (!match) return null;
  const parts = match[2].split(":").map((p) => Number(p));
  if (parts.slice(1).some((p) => p >= 60)) return null;
  const seconds = parts.reduce((acc, p) => acc * 60 + p, 0);
  if (!Number.isSafeInteger(seconds)) return null;
  return match[1] === "-" ? -seconds : seconds;
}
