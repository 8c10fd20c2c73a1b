// The music settings document as GET /api/music/settings answers it, and the
// dashboard's edits of it. The page always sends the whole document back, so
// a key it does not show (a reviewed clip's fields, the acknowledgement)
// keeps what the program answered instead of falling back to its default.

export const MUSIC_DESIGNS = ["neon", "vinyl", "float", "studio", "minimal", "cassette"] as const;
export const PREVIEW_PLATFORMS = ["youtube", "gank", "zypage", "wescan", "streamlabs"] as const;

export interface MusicTier {
  id: string;
  enabled: boolean;
  thresholdVnd: string;
  clipSeconds: number;
  copyrightGuard: boolean;
  [key: string]: unknown;
}

export interface ReviewedClip {
  videoId: string;
  startSeconds: number;
  endSeconds: number;
  referenceUrl: string;
  decision: "allow" | "block";
  validUntil: string;
  rightsConfirmed: boolean;
  attribution: string;
  [key: string]: unknown;
}

export interface HotkeySettings {
  enabled: boolean;
  binding: string;
}

export interface MusicSettings {
  schemaVersion: number;
  enabled: boolean;
  tiers: MusicTier[];
  design: string;
  volume: number;
  unguardedAcknowledged: boolean;
  reviewedClips: ReviewedClip[];
  skipHotkey: HotkeySettings;
  [key: string]: unknown;
}

export type HotkeyState = "disabled" | "active" | "capturing" | "unavailable";

export interface HotkeyStatus {
  state: HotkeyState;
  binding: string;
}

/** A tier id not yet in the list ("tier-2", "tier-3", ...). */
export function nextTierId(tiers: MusicTier[]): string {
  const ids = new Set(tiers.map((t) => t.id));
  for (let n = tiers.length + 1; ; n += 1) {
    const id = `tier-${n}`;
    if (!ids.has(id)) return id;
  }
}

export function newTier(tiers: MusicTier[]): MusicTier {
  const highest = tiers.reduce((max, t) => Math.max(max, Number(t.thresholdVnd) || 0), 0);
  return { id: nextTierId(tiers), enabled: true, thresholdVnd: String(highest + 20000), clipSeconds: 10, copyrightGuard: true };
}

/** The body of PUT /api/music/settings: every key of the document. */
export function settingsBody(settings: MusicSettings): MusicSettings {
  return {
    ...settings,
    tiers: settings.tiers.map((t) => ({ ...t })),
    reviewedClips: settings.reviewedClips.map((c) => ({ ...c })),
    skipHotkey: { ...settings.skipHotkey },
  };
}

/** A whole number typed into a field, or null. */
export function wholeNumber(text: string, min: number, max: number): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n >= min && n <= max ? n : null;
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type CaptureStep = { kind: "wait" } | { kind: "cancel" } | { kind: "binding"; binding: string };

/**
 * One key pressed while the dashboard records a combination: a function key
 * F1..F24 other than F12, or Ctrl or Alt with a letter or digit, written
 * modifiers first as Ctrl, Alt, Shift. Escape gives up; a modifier alone or
 * any other key keeps waiting.
 */
export function captureStep(press: KeyPress): CaptureStep {
  if (press.key === "Escape") return { kind: "cancel" };
  const modifiers = [press.ctrlKey && "Ctrl", press.altKey && "Alt", press.shiftKey && "Shift"].filter(Boolean) as string[];
  const fn = /^F([1-9]|1[0-9]|2[0-4])$/.exec(press.code) ?? /^F([1-9]|1[0-9]|2[0-4])$/.exec(press.key);
  if (fn) {
    if (fn[1] === "12") return { kind: "wait" };
    return { kind: "binding", binding: [...modifiers, `F${fn[1]}`].join("+") };
  }
  // The physical key, so Shift or a keyboard layout does not change the letter.
  const letter = /^Key([A-Z])$/.exec(press.code) ?? /^Digit([0-9])$/.exec(press.code);
  if (letter && (press.ctrlKey || press.altKey)) return { kind: "binding", binding: [...modifiers, letter[1]].join("+") };
  return { kind: "wait" };
}

/** The dashboard gives up recording after this, before the program's own 20 s. */
export const CAPTURE_GIVE_UP_MS = 19_000;
export const HOTKEY_POLL_MS = 2_000;
