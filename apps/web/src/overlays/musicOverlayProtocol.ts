// The music overlay page's side of /ws/music: the messages the program
// sends, the replies the page answers, and the checks the page makes before
// it loads or plays anything. Pure: the player (musicOverlayPlayer.ts) holds
// the audio elements and the timers.
import { MUSIC } from "../generated/documentRules";
import { isObject, parseFrame } from "../lib/envelope";
import type { Backoff } from "../lib/reconnect";

export type StageName = "prepare" | "play" | "notification";
export type ReplyKind = "ready" | "done" | "failed";
export type MediaPart = "chime" | "speech" | "clip";

export interface MediaDiagnostics {
  part: MediaPart;
  readyState: number;
  networkState: number;
  mediaError: number;
  currentMs: number;
  paused: boolean;
  muted: boolean;
  volume: number;
  supportsMp4: boolean;
  supportsWebm: boolean;
}

export interface StageReply {
  token: string;
  kind: ReplyKind;
  durationMs?: number;
  code?: string;
  media?: MediaDiagnostics;
}

export interface ClipSpan {
  startMs: number;
  endMs: number;
  durationMs: number;
}

export interface StageCommand {
  type: "music.stage";
  jobId: string;
  token: string;
  stage: string;
  timeoutMs: number;
  payload: Record<string, unknown>;
}

export type MusicMessage =
  | { type: "music.welcome"; owner: string }
  | { type: "ui.language"; language: "vi" | "en" }
  | StageCommand
  | { type: "music.skip"; token: string; jobId: string }
  | { type: "music.stop"; jobId?: string };

/** The longest a command is waited on, whatever its `timeoutMs` says. */
export const MAX_COMMAND_MS = 650_000;
/** Answered tokens the page remembers, so no token is answered twice. */
export const REMEMBERED_TOKENS = 16;
/** The player comes back 2 s after any close, however often it was dropped. */
export const MUSIC_BACKOFF: Backoff = { firstMs: 2_000, maxMs: 2_000 };
/** A finished or skipped clip shows its closing phase this long before "done". */
export const CLOSING_MS = 450;
export const PROGRESS_CHECK_MS = 25;
export const SEEK_TOLERANCE_MS = 100;
export const PLAY_START_TOLERANCE_MS = 150;
export const BACKWARD_LIMIT_MS = 500;
export const STALL_LIMIT_MS = 15_000;

const AUDIO_URL = /^\/api\/music\/audio\/[0-9a-f-]{36}$/;

/** One text frame of the socket; null for anything the page does not act on. */
export function parseMusicMessage(text: string): MusicMessage | null {
  const value = parseFrame(text);
  if (!value) return null;
  switch (value.type) {
    case "music.welcome":
      return typeof value.owner === "string" ? { type: "music.welcome", owner: value.owner } : null;
    case "ui.language": {
      const payload = value.payload;
      const language = isObject(payload) ? payload.language : undefined;
      return language === "vi" || language === "en" ? { type: "ui.language", language } : null;
    }
    case "music.stage":
      if (typeof value.token !== "string" || typeof value.stage !== "string" || typeof value.jobId !== "string") {
        return null;
      }
      return {
        type: "music.stage",
        jobId: value.jobId,
        token: value.token,
        stage: value.stage,
        timeoutMs: typeof value.timeoutMs === "number" && value.timeoutMs > 0 ? value.timeoutMs : MAX_COMMAND_MS,
        payload: isObject(value.payload) ? value.payload : {},
      };
    case "music.skip":
      return typeof value.token === "string" && typeof value.jobId === "string"
        ? { type: "music.skip", token: value.token, jobId: value.jobId }
        : null;
    case "music.stop":
      return typeof value.jobId === "string" ? { type: "music.stop", jobId: value.jobId } : { type: "music.stop" };
    default:
      return null;
  }
}

/** The socket address on the page's own host; secure when the page is. */
export function musicSocketUrl(loc: { protocol: string; host: string }, preview: boolean): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/ws/music?preview=${preview ? "true" : "false"}`;
}

/** A command waits at most `timeoutMs`, and never more than MAX_COMMAND_MS. */
export function commandTimeout(timeoutMs: number): number {
  return Math.min(Math.max(0, timeoutMs), MAX_COMMAND_MS);
}

// The clip worker's own bounds: a clip the program would never prepare is refused.
const CLIP = MUSIC.clipAudio;

/** The clip of a "prepare" payload when it passes every check, else null. */
export function validClip(value: unknown): ClipSpan | null {
  if (!isObject(value)) return null;
  const { startMs, endMs, durationMs } = value;
  if (!Number.isSafeInteger(startMs) || !Number.isSafeInteger(endMs) || !Number.isSafeInteger(durationMs)) return null;
  const s = startMs as number;
  const e = endMs as number;
  const d = durationMs as number;
  if (s < 0 || d <= 0 || d > CLIP.maxClipMs || e > CLIP.maxSourceMs || e - s !== d) return null;
  return { startMs: s, endMs: e, durationMs: d };
}

/** Only the program's own tokenised audio route is loaded. */
export function validAudioUrl(value: unknown): value is string {
  return typeof value === "string" && AUDIO_URL.test(value);
}

/** The payload's 0..100 volume as the element's fraction; out of range is clamped. */
export function volumeFraction(value: unknown): number {
  const n = typeof value === "number" && Number.isFinite(value) ? value : 100;
  return Math.min(100, Math.max(0, n)) / 100;
}

/**
 * The last answered tokens, oldest dropped first: a token is answered once
 * even when the program sends the same stage again.
 */
export class AnsweredTokens {
  private readonly tokens: string[] = [];

  has(token: string): boolean {
    return this.tokens.includes(token);
  }

  add(token: string): void {
    if (this.has(token)) return;
    this.tokens.push(token);
    if (this.tokens.length > REMEMBERED_TOKENS) this.tokens.shift();
  }

  get size(): number {
    return this.tokens.length;
  }
}

/** What the page's position check says while a clip plays. */
export type PlayCheck = "playing" | "finished" | "failed_audio" | "failed_stall";

export interface PlayProgress {
  startMs: number;
  endMs: number;
  furthestMs: number;
  lastForwardAt: number;
}

/**
 * One 25 ms check: the end (or the media's end) finishes; a jump back before
 * the start or far behind the furthest point is a broken stream; no forward
 * movement for 15 s is a stall.
 */
export function checkPlay(progress: PlayProgress, positionMs: number, ended: boolean, nowMs: number): PlayCheck {
  if (ended || positionMs >= progress.endMs) return "finished";
  if (positionMs < progress.startMs - SEEK_TOLERANCE_MS || positionMs < progress.furthestMs - BACKWARD_LIMIT_MS) {
    return "failed_audio";
  }
  if (positionMs > progress.furthestMs) {
    progress.furthestMs = positionMs;
    progress.lastForwardAt = nowMs;
    return "playing";
  }
  return nowMs - progress.lastForwardAt > STALL_LIMIT_MS ? "failed_stall" : "playing";
}

/** The diagnostics of one media element, as a failed reply carries them. */
export function diagnosticsOf(element: HTMLMediaElement | null, part: MediaPart): MediaDiagnostics {
  const probe = element ?? (typeof Audio !== "undefined" ? new Audio() : null);
  return {
    part,
    readyState: element?.readyState ?? 0,
    networkState: element?.networkState ?? 0,
    mediaError: element?.error?.code ?? 0,
    currentMs: element ? Math.max(0, Math.round(element.currentTime * 1000)) : 0,
    paused: element?.paused ?? true,
    muted: element?.muted ?? false,
    volume: element ? Math.round(element.volume * 100) : 100,
    supportsMp4: probe ? probe.canPlayType("audio/mp4") !== "" : false,
    supportsWebm: probe ? probe.canPlayType("audio/webm") !== "" : false,
  };
}
