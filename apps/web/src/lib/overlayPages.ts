// Every page the program serves to the streaming software, with what a
// streamer needs to add it as a browser source: its address, the size its
// layout is drawn for, and how the program tells whether one is open now.

import { ALERT_PLATFORMS, profileOf, type AlertSettings } from "./alerts";
import { PRESETS } from "./overlayLayout";
import type { StateDocument } from "./types";

export type SectionId = "timer" | "sources" | "alerts" | "overlay" | "emote-wall" | "throwing-sticker" | "music" | "system";

/**
 * How an open page shows in the state document. Pages with a socket of their
 * own report their viewers there; the alert and OBS pages have a kind of
 * their own on /ws; every other /ws overlay counts as "other-overlay", one
 * number shared by all of them; the music page is reported nowhere. A layer
 * of an open OBS page follows that page's socket and reports nothing of its
 * own: `inObs` names the OBS layout's source that stands for the page.
 */
export type PresenceSource =
  | { kind: "page"; key: string; inObs?: string }
  | { kind: "shared" }
  | { kind: "emote-wall" }
  | { kind: "throwing-sticker" }
  | { kind: "unreported" };

export interface OverlayPage {
  id: string;
  path: string;
  /** i18n key of its name. */
  label: string;
  section: SectionId;
  width: number;
  height: number;
  presence: PresenceSource;
}

// The OBS layout page spans the whole canvas; every other size is the page
// size its place in the OBS layout is drawn from.
function sized(id: string): { width: number; height: number } {
  const preset = PRESETS[id];
  return preset ? { width: preset[2], height: preset[3] } : { width: 1920, height: 1080 };
}

const page = (id: string, path: string, section: SectionId, presence: PresenceSource): OverlayPage => ({
  id,
  path,
  label: `dash.page.${id}`,
  section,
  presence,
  ...sized(id),
});

export const OVERLAY_PAGES: OverlayPage[] = [
  page("timer", "/overlay/timer", "timer", { kind: "shared" }),
  page("obs", "/overlay/obs", "overlay", { kind: "page", key: "overlay-obs" }),
  ...ALERT_PLATFORMS.map((platform) =>
    page(`alerts-${platform}`, `/overlay/alerts/${platform}`, "alerts", {
      kind: "page",
      key: `overlay-alerts-${platform}`,
      inObs: `alerts-${platform}`,
    }),
  ),
  page("spinwheel", "/overlay/spinwheel", "overlay", { kind: "shared" }),
  page("goals-progress", "/overlay/goals/progress", "overlay", { kind: "shared" }),
  page("goals-checkpoints", "/overlay/goals/checkpoints", "overlay", { kind: "shared" }),
  page("leaderboard", "/overlay/leaderboard", "overlay", { kind: "shared" }),
  page("leaderboard-ticker", "/overlay/leaderboard-ticker", "overlay", { kind: "shared" }),
  page("recent-events", "/overlay/recent-events", "overlay", { kind: "shared" }),
  page("emote-wall", "/overlay/emote-wall", "emote-wall", { kind: "emote-wall" }),
  page("throwing-sticker", "/overlay/throwing-sticker", "throwing-sticker", { kind: "throwing-sticker" }),
  page("music", "/overlay/music", "music", { kind: "unreported" }),
];

/** Width a page gives an alert card beyond its own, for the effects at its sides. */
const ALERT_SIDE_ROOM_PX = 60;

/**
 * The browser-source size to give a page. An alert page follows its
 * platform's saved card: as wide as the card with room for its effects, and
 * tall enough for its picture and a few lines of text; the page also shrinks
 * a card that does not fit, so a smaller source still shows it whole.
 */
export function pageSize(page: OverlayPage, state: StateDocument | null): { width: number; height: number } {
  const platform = /^alerts-(\w+)$/.exec(page.id)?.[1];
  const profile = platform ? profileOf((state?.alerts ?? null) as AlertSettings | null, platform) : null;
  if (!profile) return { width: page.width, height: page.height };
  return {
    width: profile.popupWidthPx + ALERT_SIDE_ROOM_PX,
    height: Math.max(page.height, profile.imageHeightPx + 8 * profile.fontSizePx),
  };
}

export type Presence = { state: "open" | "closed" | "shared" | "unknown"; count: number };

function countOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/** The pages counted together as "other-overlay"; each is also a source of the OBS layout under its own id. */
const SHARED_PAGES = OVERLAY_PAGES.filter((p) => p.presence.kind === "shared").map((p) => p.id);

const NO_LAYERS: ReadonlySet<string> = new Set();

/**
 * Whether a page of this kind is open now, as far as the program tells.
 * `obsLayers` are the sources the stored OBS layout has on: every open OBS
 * page shows each of them and so counts as one of their pages, though only
 * the OBS page's own socket reports it.
 */
export function presenceOf(source: PresenceSource, state: StateDocument | null, obsLayers: ReadonlySet<string> = NO_LAYERS): Presence {
  const runtime = (state?.alertRuntime ?? {}) as Record<string, unknown>;
  const pages = (runtime.connectedPages ?? {}) as Record<string, unknown>;
  const member = (name: string) => (runtime[name] ?? {}) as Record<string, unknown>;
  const obsPages = countOf(pages["overlay-obs"]);
  let count: number;
  switch (source.kind) {
    case "page":
      count = countOf(pages[source.key]) + (source.inObs !== undefined && obsLayers.has(source.inObs) ? obsPages : 0);
      break;
    case "shared":
      count = countOf(pages["other-overlay"]) + obsPages * SHARED_PAGES.filter((id) => obsLayers.has(id)).length;
      return { state: count > 0 ? "shared" : "closed", count };
    case "emote-wall":
      count = countOf(member("emoteWall").outputs);
      break;
    case "throwing-sticker":
      count = countOf(member("throwingSticker").outputs);
      break;
    default:
      return { state: "unknown", count: 0 };
  }
  return { state: count > 0 ? "open" : "closed", count };
}

/** The page's full address under the dashboard origin the program recorded. */
export function pageUrl(path: string, origin: string | null | undefined, fallbackOrigin: string): string {
  const base = typeof origin === "string" && /^https?:\/\/[^/]+$/.test(origin) ? origin : fallbackOrigin;
  return `${base}${path}`;
}
