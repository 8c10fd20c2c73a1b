// The overlay features' documents as the pages read them: the recent-events
// settings, the OBS layout with its preview, and the custom font index.
import { OBS_LAYOUT, RECENT_EVENTS } from "../generated/documentRules";
import { bounds, fieldFailure } from "./documentRules";
import { api } from "./endpoints";

export interface RecentEventsSettings {
  schemaVersion: number;
  enabled: boolean;
  topN: number;
  title: string;
  showPlatform: boolean;
  showTimerChange: boolean;
  showRealEventsOnly: boolean;
  fontSize: number;
}

/** The settings of a session that has saved none: the program's own defaults. */
export const DEFAULT_RECENT_EVENTS: RecentEventsSettings = RECENT_EVENTS.defaults;

export interface ObsLayer {
  id: string;
  enabled: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
  zoom: number;
}

export interface ObsLayout {
  transformVersion: number;
  revision: number;
  width: number;
  height: number;
  layers: ObsLayer[];
}

export interface ObsPreview {
  expiresAt: number;
  layout: ObsLayout;
  selected: string | null;
  throwingRegion: unknown;
}

const { layer: LAYER, layout: LAYOUT } = OBS_LAYOUT;

/** The built-in placement of each source on the preset canvas: x, y, page width, page height, zoom. */
export const PRESETS: Readonly<Record<string, readonly [number, number, number, number, number]>> = OBS_LAYOUT.presets;

export const SOURCE_IDS: readonly string[] = LAYER.id.words;

/** The canvas sizes the program takes. */
export const CANVAS_BOUNDS = { width: bounds(LAYOUT.width), height: bounds(LAYOUT.height) } as const;
/** The zoom the program takes, as a fraction (1 is 100%). */
export const ZOOM_BOUNDS = bounds(LAYER.zoom);

/** The layer placed where its preset puts it, scaled to the canvas. */
export function presetLayer(id: string, enabled: boolean, canvasWidth: number, canvasHeight: number): ObsLayer {
  const [x, y, w, h, zoom] = PRESETS[id] ?? [0, 0, 900, 500, 1];
  const sx = canvasWidth / OBS_LAYOUT.presetCanvas.width;
  const sy = canvasHeight / OBS_LAYOUT.presetCanvas.height;
  const width = Math.min(w * zoom * sx, canvasWidth);
  const height = Math.min(h * zoom * sy, canvasHeight);
  return {
    id,
    enabled,
    x: Math.max(0, Math.min(x * sx, canvasWidth - width)),
    y: Math.max(0, Math.min(y * sy, canvasHeight - height)),
    width,
    height,
    zoom: Math.max(ZOOM_BOUNDS.min, Math.min(ZOOM_BOUNDS.max, zoom * Math.min(sx, sy))),
  };
}

/**
 * The code the program would refuse a layer with, by its own table and in
 * its order (a number, then the frame, then the zoom), or null: the editor
 * names it in the page's words by that code before anything is sent.
 */
export function layerProblem(layer: ObsLayer, layout: ObsLayout): string | null {
  const finite = [layer.x, layer.y, layer.width, layer.height, layer.zoom].every(Number.isFinite);
  if (!finite) return OBS_LAYOUT.geometryCode;
  const frame = (["x", "y", "width", "height"] as const).some((key) => fieldFailure(LAYER[key], layer[key]) !== null);
  const slack = OBS_LAYOUT.canvasEdgeSlack;
  if (frame || layer.x + layer.width > layout.width + slack || layer.y + layer.height > layout.height + slack) return LAYER.x.code;
  if (fieldFailure(LAYER.zoom, layer.zoom)) return LAYER.zoom.code;
  return null;
}

export interface LayoutProblem {
  /** The layer's id, or null for the canvas. */
  id: string | null;
  code: string;
}

/** Everything in the layout the program would refuse: the canvas size first, then each layer in order. */
export function layoutProblems(layout: ObsLayout): LayoutProblem[] {
  const canvas = (["width", "height"] as const).some((key) => fieldFailure(LAYOUT[key], layout[key]) !== null);
  const out: LayoutProblem[] = canvas ? [{ id: null, code: LAYOUT.width.code }] : [];
  for (const layer of layout.layers) {
    const code = layerProblem(layer, layout);
    if (code) out.push({ id: layer.id, code });
  }
  return out;
}

/** Two enabled frames that cover each other: the editor marks them. */
export function overlapping(a: ObsLayer, b: ObsLayer): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export function isObsLayout(value: unknown): value is ObsLayout {
  const v = value as ObsLayout;
  return typeof value === "object" && value !== null && Array.isArray(v.layers) && typeof v.width === "number";
}

export function isObsPreview(value: unknown): value is ObsPreview {
  const v = value as ObsPreview;
  return typeof value === "object" && value !== null && typeof v.expiresAt === "number" && isObsLayout(v.layout);
}

export interface FontFaceEntry {
  id: string;
  family: string;
  style: string;
  weight: string;
  format: string;
  url: string;
  revision: string;
}

export interface FontIndex {
  version: string;
  directoryName: string;
  fonts: { family: string; faces: FontFaceEntry[] }[];
  rejectedFiles: number;
}

export function isFontIndex(value: unknown): value is FontIndex {
  return typeof value === "object" && value !== null && Array.isArray((value as FontIndex).fonts);
}

// Faces already handed to the browser, by id and revision. Family names go
// to the page only through the CSS object model (FontFace), never into a
// style sheet's text, so a name cannot carry CSS of its own.
const loadedFaces = new Map<string, FontFace>();

export function registerFontIndex(index: FontIndex): void {
  if (typeof FontFace === "undefined" || !document.fonts) return;
  const wanted = new Set<string>();
  for (const family of index.fonts) {
    for (const face of family.faces) {
      const key = `${face.id}:${face.revision}`;
      wanted.add(key);
      if (loadedFaces.has(key)) continue;
      const loaded = new FontFace(family.family, `url(${JSON.stringify(face.url)})`, {
        weight: face.weight,
        style: face.style,
      });
      loadedFaces.set(key, loaded);
      document.fonts.add(loaded);
      loaded.load().catch(() => undefined);
    }
  }
  for (const [key, face] of loadedFaces) {
    if (wanted.has(key)) continue;
    document.fonts.delete(face);
    loadedFaces.delete(key);
  }
}

let fontsRequest: Promise<FontIndex | null> | null = null;

/** Reads /api/fonts once per page and registers its faces. */
export function loadCustomFonts(refresh = false): Promise<FontIndex | null> {
  if (!fontsRequest || refresh) {
    fontsRequest = api.overlay
      .fonts()
      .then((index) => {
        registerFontIndex(index);
        return index;
      })
      .catch(() => null);
  }
  return fontsRequest;
}
