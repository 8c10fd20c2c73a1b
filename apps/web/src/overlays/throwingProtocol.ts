// The throwing sticker page's side of /ws/throwing-sticker: the one reader
// of what the program sends, and the shapes of what the page answers.
//
// Every member a message carries is read here, except these, left out on
// purpose: a throw's `target`, `durationMs`, `left` and `start` (the program
// flies the body; the page only follows its motion frames) and `physics`
// (always true); a motion item's `position.z` and the rest of its `basis`
// (the depth is already in the basis's scale); a burst's `position.z`.
import { isObject, parseFrame } from "../lib/envelope";
import type { UiLanguage } from "../lib/types";

export interface Point {
  x: number;
  y: number;
}

/** What the program says of this page and of the feature. */
export interface OverlayConfig {
  owner: boolean;
  enabled: boolean;
  target: Point;
  portraitWidth: number;
  portraitHeight: number;
  calibrationRevision: number;
  impactSoundEnabled: boolean;
  explosionSoundEnabled: boolean;
  calibrating: boolean;
}

export interface MotionItem {
  id: string;
  position: Point;
  target: Point;
  scale: number;
  rotation: number | null;
  opacity: number;
  contact: number;
}

export type StickerMessage =
  | { type: "ui.language"; language: UiLanguage }
  | { type: "config"; config: OverlayConfig }
  | { type: "throw"; id: string; imageUrl: string; meshUrl: string | null; color: string; size: number }
  | { type: "motion"; items: MotionItem[] }
  | { type: "burst"; id: string; position: Point; target: Point; size: number; durationMs: number; color: string }
  | { type: "finish" | "cancel"; id: string }
  | { type: "clear" }
  | { type: "hitSound"; id: string; preset: string; volume: number }
  | { type: "geometryAck"; calibrationRevision: number | null; error: string | null };

// The program's own defaults, for members it sends as null.
export const DEFAULT_STICKER_SIZE = 0.13;
export const DEFAULT_PORTRAIT = { width: 0.3, height: 0.6 };
export const DEFAULT_BURST = { size: 0.2, durationMs: 450, color: "#ffb347" };

type Json = Record<string, unknown>;

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const text = (v: unknown): v is string => typeof v === "string";
const numberOr = (v: unknown, fallback: number) => (finite(v) ? v : fallback);

function point(v: unknown): Point | null {
  if (!isObject(v) || !finite(v.x) || !finite(v.y)) return null;
  return { x: v.x, y: v.y };
}

function motionItem(v: unknown): MotionItem | null {
  if (!isObject(v) || !text(v.id)) return null;
  const position = point(v.position);
  const target = point(v.target);
  if (!position || !target) return null;
  const basis = Array.isArray(v.basis) ? v.basis : [];
  return {
    id: v.id,
    position,
    target,
    scale: numberOr(basis[0], 1),
    rotation: finite(v.rotation) ? v.rotation : null,
    opacity: Math.max(0, Math.min(1, numberOr(v.opacity, 1))),
    contact: numberOr(v.contact, 0),
  };
}

function config(v: Json): OverlayConfig {
  return {
    owner: v.owner === true,
    enabled: v.enabled === true,
    target: point(v.target) ?? { x: 0.5, y: 0.35 },
    portraitWidth: numberOr(v.portraitWidth, DEFAULT_PORTRAIT.width),
    portraitHeight: numberOr(v.portraitHeight, DEFAULT_PORTRAIT.height),
    calibrationRevision: numberOr(v.calibrationRevision, 0),
    impactSoundEnabled: v.impactSoundEnabled === true,
    explosionSoundEnabled: v.explosionSoundEnabled === true,
    calibrating: v.calibrating === true,
  };
}

/** One text frame from the program, or null for anything this page does not read. */
export function readStickerMessage(frame: string): StickerMessage | null {
  const v = parseFrame(frame);
  if (!v) return null;
  switch (v.type) {
    case "ui.language": {
      const language = isObject(v.payload) ? v.payload.language : undefined;
      return language === "vi" || language === "en" ? { type: "ui.language", language } : null;
    }
    case "config":
      return { type: "config", config: config(v) };
    case "throw":
      if (!text(v.id) || !text(v.imageUrl)) return null;
      return {
        type: "throw",
        id: v.id,
        imageUrl: v.imageUrl,
        meshUrl: text(v.meshUrl) ? v.meshUrl : null,
        color: text(v.color) ? v.color : "",
        size: numberOr(v.size, DEFAULT_STICKER_SIZE),
      };
    case "motion":
      if (!Array.isArray(v.items)) return null;
      return { type: "motion", items: v.items.map(motionItem).filter((i): i is MotionItem => i !== null) };
    case "burst": {
      const position = point(v.position);
      const target = point(v.target);
      if (!text(v.id) || !position || !target) return null;
      return {
        type: "burst",
        id: v.id,
        position,
        target,
        size: numberOr(v.size, DEFAULT_BURST.size),
        durationMs: numberOr(v.durationMs, DEFAULT_BURST.durationMs),
        color: text(v.color) && /^#[0-9a-fA-F]{6}$/.test(v.color) ? v.color : DEFAULT_BURST.color,
      };
    }
    case "finish":
    case "cancel":
      return text(v.id) ? { type: v.type, id: v.id } : null;
    case "clear":
      return { type: "clear" };
    case "hitSound":
      if (!text(v.id) || !text(v.preset)) return null;
      return { type: "hitSound", id: v.id, preset: v.preset, volume: Math.max(0, Math.min(1, numberOr(v.volume, 0))) };
    case "geometryAck":
      return {
        type: "geometryAck",
        calibrationRevision: finite(v.calibrationRevision) ? v.calibrationRevision : null,
        error: text(v.error) ? v.error : null,
      };
    default:
      return null;
  }
}

/** The page's geometry proposal: its portrait box while the streamer drags it. */
export interface Geometry {
  point: Point;
  width: number;
  height: number;
  commit: boolean;
}

export function geometryMessage(g: Geometry, calibrationRevision: number) {
  return {
    type: "geometry",
    geometry: { target: "obs", point: g.point, width: g.width, height: g.height, calibrationRevision, commit: g.commit },
  };
}
