// The dashboard's sections: what a streamer does in each, the panels it
// holds (their anchors make the in-section links and the "#/section/panel"
// addresses), and the module that draws it. Each module is its own chunk, so
// a section's panels load only when it is first opened.
import type { ComponentType } from "react";
import type { SectionId } from "../lib/overlayPages";
import type { StateDocument, TimerState } from "../lib/types";

export interface SectionProps {
  state: StateDocument;
  timer: TimerState | null;
  clockOffsetMs: number;
  onTimer: (timer: TimerState | null | undefined) => void;
  /** Re-read the state document soon (after a change this page made or heard of). */
  onChanged: () => void;
}

export interface SectionDef {
  id: SectionId;
  panels: string[];
  load: () => Promise<{ default: ComponentType<SectionProps> }>;
}

export const SECTIONS: SectionDef[] = [
  {
    id: "timer",
    panels: ["timer", "totals", "manual-donation", "review", "events", "rules", "reduction", "membership", "ledger", "history"],
    load: () => import("./sections/timer/TimerSection"),
  },
  {
    id: "sources",
    panels: ["connections", "connector-settings", "youtube-account", "youtube-web-session", "raw-frames"],
    load: () => import("./sections/sources/SourcesSection"),
  },
  { id: "alerts", panels: ["alerts", "ai-voice"], load: () => import("./sections/alerts/AlertsSection") },
  {
    id: "overlay",
    panels: ["overlay-links", "obs-layout", "timer-look", "goals", "leaderboard", "spinwheel", "recent-events"],
    load: () => import("./sections/overlay/OverlaySection"),
  },
  { id: "emote-wall", panels: ["emote-wall"], load: () => import("./sections/emote-wall/EmoteWallSection") },
  { id: "throwing-sticker", panels: ["throwing-sticker"], load: () => import("./sections/throwing-sticker/ThrowingSection") },
  { id: "music", panels: ["music-engine", "music-settings"], load: () => import("./sections/music/MusicSection") },
  { id: "system", panels: ["updates", "support", "configuration"], load: () => import("./sections/system/SystemSection") },
];

export const DEFAULT_SECTION: SectionId = "timer";

export interface Route {
  section: SectionId;
  anchor: string | null;
}

/** "#/overlay" or "#/sources/connector-settings"; anything else opens the first section. */
export function routeOf(hash: string): Route {
  const match = /^#\/([a-z-]+)(?:\/([a-z-]+))?\/?$/.exec(hash);
  const section = SECTIONS.find((s) => s.id === match?.[1]);
  if (!match || !section) return { section: DEFAULT_SECTION, anchor: null };
  const anchor = match[2] && section.panels.includes(match[2]) ? match[2] : null;
  return { section: section.id, anchor };
}

export function hrefOf(section: SectionId, anchor?: string): string {
  return anchor ? `#/${section}/${anchor}` : `#/${section}`;
}

/** The element id a panel's anchor scrolls to. */
export function anchorId(anchor: string): string {
  return `kv-at-${anchor}`;
}
