// The overlay features' documents as the pages read them: the recent-events
// settings, the OBS layout with its preview, and the custom font index.
import { request } from "./api";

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

export const DEFAULT_RECENT_EVENTS: RecentEventsSettings = {
  schemaVersion: 1,
  enabled: false,
  topN: 6,
  title: "Event gần đây",
  showPlatform: true,
  showTimerChange: true,
  showRealEventsOnly: false,
  fontSize: 10,
};

export interface RecentEvent {
  id: string;
  source: string;
  eventType: string;
  donorName: string | null;
  message: string | null;
  amountVnd: string | null;
  originalAmount: string | null;
  originalCurrency: string | null;
  status: string;
  addedSeconds: number | null;
  createdAt: string;
  entryOrigin?: string | null;
}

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

/** The built-in placement of each source on a 1920 x 1080 canvas: x, y, page width, page height, zoom. */
export const PRESETS: Record<string, [number, number, number, number, number]> = {
  timer: [40, 40, 1120, 320, 0.65],
  "goals-checkpoints": [1416, 80, 720, 440, 0.65],
  "goals-progress": [1340, 700, 720, 160, 0.75],
  leaderboard: [40, 320, 744, 840, 0.65],
  "leaderboard-ticker": [0, 1016, 1920, 64, 1],
  "recent-events": [580, 620, 960, 560, 0.65],
  spinwheel: [560, 80, 900, 900, 0.85],
  "alerts-youtube": [440, 240, 1040, 600, 1],
  "alerts-gank": [440, 240, 1040, 600, 1],
  "alerts-zypage": [440, 240, 1040, 600, 1],
  "alerts-streamlabs": [440, 240, 1040, 600, 1],
  "alerts-wescan": [440, 240, 1040, 600, 1],
  music: [1400, 600, 640, 480, 0.75],
  "throwing-sticker": [0, 0, 1920, 1080, 1],
  "emote-wall": [0, 0, 1920, 1080, 1],
};

export const SOURCE_IDS = Object.keys(PRESETS);

/** The layer placed where its preset puts it, scaled to the canvas. */
export function presetLayer(id: string, enabled: boolean, canvasWidth: number, canvasHeight: number): ObsLayer {
  const [x, y, w, h, zoom] = PRESETS[id] ?? [0, 0, 900, 500, 1];
  const sx = canvasWidth / 1920;
  const sy = canvasHeight / 1080;
  const width = Math.min(w * zoom * sx, canvasWidth);
  const height = Math.min(h * zoom * sy, canvasHeight);
  return {
    id,
    enabled,
    x: Math.max(0, Math.min(x * sx, canvasWidth - width)),
    y: Math.max(0, Math.min(y * sy, canvasHeight - height)),
    width,
    height,
    zoom: Math.max(0.25, Math.min(3, zoom * Math.min(sx, sy))),
  };
}

/** Client-side copy of the program's frame rules, for marking a layer before saving. */
export function layerProblem(layer: ObsLayer, layout: ObsLayout): "frame" | "zoom" | null {
  const finite = [layer.x, layer.y, layer.width, layer.height, layer.zoom].every(Number.isFinite);
  if (!finite) return "frame";
  if (layer.x < 0 || layer.y < 0 || layer.width < 80 || layer.height < 40) return "frame";
  if (layer.x + layer.width > layout.width + 0.01 || layer.y + layer.height > layout.height + 0.01) return "frame";
  if (layer.zoom < 0.25 || layer.zoom > 3) return "zoom";
  return null;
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

export const overlayApi = {
  recentEvents: () => request<RecentEventsSettings>("GET", "/api/settings/recent-events"),
  putRecentEvents: (settings: RecentEventsSettings) =>
    request<RecentEventsSettings>("PUT", "/api/settings/recent-events", { json: settings }),
  layout: () => request<ObsLayout>("GET", "/api/obs/layout"),
  putLayout: (layout: ObsLayout) => request<ObsLayout>("PUT", "/api/obs/layout", { json: layout }),
  preview: (owner: string, layout: ObsLayout | null, selected: string | null) =>
    request<ObsPreview | null>("PUT", "/api/obs/preview", { json: { owner, layout, selected } }),
  fonts: () => request<FontIndex>("GET", "/api/fonts"),
};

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
    fontsRequest = overlayApi
      .fonts()
      .then((index) => {
        registerFontIndex(index);
        return index;
      })
      .catch(() => null);
  }
  return fontsRequest;
}
