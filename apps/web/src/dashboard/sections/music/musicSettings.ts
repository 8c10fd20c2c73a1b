// The music settings document as GET /api/music/settings answers it, and the
// dashboard's edits of it. The page always sends the whole document back, so
// a key it does not show (a reviewed clip's fields, the acknowledgement)
// keeps what the program answered instead of falling back to its default.

import { MUSIC } from "../../../generated/documentRules";
import { bounds, fieldFailure } from "../../../lib/documentRules";

export const MUSIC_DESIGNS = MUSIC.settings.design.words;
/** The bounds the program holds the numbers the page edits to. */
export const MUSIC_BOUNDS = { volume: bounds(MUSIC.settings.volume), clipSeconds: bounds(MUSIC.tier.clipSeconds) } as const;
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

// ---- a reviewed clip from a video link ---------------------------------------------------------

/** The video site's hosts a music request may name; the reviewed clip's link must be one of them. */
const VIDEO_HOSTS = new Set([
  "youtube.com",
  "www.youtube.com",
  "m.youtube.com",
  "music.youtube.com",
  "youtu.be",
  "youtube-nocookie.com",
  "www.youtube-nocookie.com",
]);
const SHORT_HOST = "youtu.be";
const PRIVACY_HOSTS = new Set(["youtube-nocookie.com", "www.youtube-nocookie.com"]);
const ID_PATHS = ["/shorts/", "/live/", "/embed/", "/v/"];
const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;

/** The reviewed span may reach this far into a video (a whole day). */
export const REVIEW_END_MAX_SECONDS = MUSIC.clip.endSeconds.max;
export const REVIEWED_CLIPS_MAX = MUSIC.settings.reviewedClips.max;

/** "90", "1:30" or "1:02:03" as seconds; null for anything else. */
export function clockSeconds(text: string): number | null {
  const parts = text.trim().split(":");
  if (parts.length > 3 || !/^\d+$/.test(parts[0])) return null;
  let value = Number(parts[0]);
  for (const part of parts.slice(1)) {
    if (!/^\d{2}$/.test(part) || Number(part) >= 60) return null;
    value = value * 60 + Number(part);
  }
  return Number.isSafeInteger(value) ? value : null;
}

/** A link's start time: the clock form, or units falling from h to s ("1h2m3s", "90s"). */
export function linkStartSeconds(text: string): number | null {
  if (/^[\d:]+$/.test(text)) return clockSeconds(text);
  const units = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(text);
  if (!units || text === "") return null;
  const [, h, m, s] = units;
  const value = Number(h ?? 0) * 3600 + Number(m ?? 0) * 60 + Number(s ?? 0);
  return Number.isSafeInteger(value) ? value : null;
}

export interface LinkedVideo {
  videoId: string;
  /** The link's own start time, when it names one. */
  startSeconds: number | null;
  /** The link itself, on https: the review's reference. */
  referenceUrl: string;
}

/**
 * The video a link names, read as the program reads a music request's link
 * (the same hosts and path forms), or null when it names none.
 */
export function videoFromLink(text: string): LinkedVideo | null {
  let link = text.trim();
  if (link.length === 0 || link.length > MUSIC.clip.referenceUrl.max || /[\s\\]/.test(link)) return null;
  if (!link.includes("://")) link = `https://${link}`;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if ((url.protocol !== "https:" && url.protocol !== "http:") || url.username || url.password || url.port) return null;
  const host = url.hostname.toLowerCase();
  if (!VIDEO_HOSTS.has(host)) return null;
  url.protocol = "https:";
  const path = url.pathname.endsWith("/") ? url.pathname.slice(0, -1) : url.pathname;
  if (PRIVACY_HOSTS.has(host) && !path.startsWith("/embed/")) return null;
  const named = url.searchParams.getAll("v");
  let id: string | undefined;
  if (host === SHORT_HOST) id = named.length === 0 ? path.slice(1) : undefined;
  else if (path === "/watch") id = named.length === 1 ? named[0] : undefined;
  else if (named.length === 0) {
    const prefix = ID_PATHS.find((p) => path.startsWith(p));
    id = prefix ? path.slice(prefix.length) : undefined;
  }
  if (!id || !VIDEO_ID.test(id)) return null;
  const fragment = new URLSearchParams(url.hash.replace(/^#/, ""));
  const starts = [...url.searchParams.getAll("t"), ...url.searchParams.getAll("start")];
  const fragmentStarts = [...fragment.getAll("t"), ...fragment.getAll("start")];
  const given = starts.length > 0 ? starts : fragmentStarts;
  const startSeconds = given.length === 1 ? linkStartSeconds(given[0]) : null;
  return { videoId: id, startSeconds, referenceUrl: url.href };
}

export interface ReviewForm {
  link: string;
  /** Clock text; empty: the start of the video, or the link's own start time. */
  start: string;
  /** Clock text; empty: to the end of the reviewed range. */
  end: string;
  decision: "allow" | "block";
  /** A day (yyyy-mm-dd): the review holds until that day ends, local time. */
  validUntil: string;
  rightsConfirmed: boolean;
  attribution: string;
}

/** What is wrong with a review form, as the key of its sentence. */
export type ReviewProblem = "link" | "start" | "end" | "span" | "validUntil" | "attribution" | "tooMany";

/** Whether the program refuses the attribution (its length, a control character). */
function attributionProblem(text: string): boolean {
  return fieldFailure(MUSIC.clip.attribution, text) !== null;
}

/** The reviewed clip a form describes, checked by the program's rules, or the first problem. */
export function reviewedClipFrom(form: ReviewForm, existing: ReviewedClip[]): ReviewedClip | ReviewProblem {
  if (existing.length >= REVIEWED_CLIPS_MAX) return "tooMany";
  const video = videoFromLink(form.link);
  if (!video) return "link";
  const start = form.start.trim() === "" ? (video.startSeconds ?? 0) : clockSeconds(form.start);
  if (start === null) return "start";
  const end = form.end.trim() === "" ? REVIEW_END_MAX_SECONDS : clockSeconds(form.end);
  if (end === null || end > REVIEW_END_MAX_SECONDS) return "end";
  if (start >= end) return "span";
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(form.validUntil);
  const until = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]), 23, 59, 59) : null;
  if (!until || Number.isNaN(until.getTime())) return "validUntil";
  const attribution = form.attribution.trim();
  if (attributionProblem(attribution)) return "attribution";
  return {
    videoId: video.videoId,
    startSeconds: start,
    endSeconds: end,
    referenceUrl: video.referenceUrl,
    decision: form.decision,
    validUntil: until.toISOString().replace(/\.000Z$/, "Z"),
    rightsConfirmed: form.rightsConfirmed,
    attribution,
  };
}

/** "m:ss" or "h:mm:ss" for a span's ends. */
export function clockText(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** yyyy-mm-dd of the day a year from `now`, local time: the form's default. */
export function aYearFrom(now: Date): string {
  const d = new Date(now.getFullYear() + 1, now.getMonth(), now.getDate());
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}
