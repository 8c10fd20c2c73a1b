// The leaderboard's and its ticker's 24 looks as data. Each template gives
// its page colour and ink for both brightnesses, the colours it suggests to
// the editor, and CSS values written against the theme's properties
// (--b-accent, --b-secondary, --b-gray, --b-base, --b-ink, --b-on-accent,
// --b-on-secondary), which overlayFeatures.css reads. A template's name never
// appears in the style sheet.

import { LEADERBOARD } from "../generated/documentRules";
import type { CSSProperties } from "react";
import type { Leaderboard } from "./overlayFeatures";
import { fontFamilyCss } from "./overlayFeatures";
import { contrastRatio, inkOn, isDark, mix, readableOn, withAlpha } from "./widgetColors";

export const BOARD_TEMPLATE_NAMES = LEADERBOARD.theme.template.words;
export type BoardTemplate = (typeof BOARD_TEMPLATE_NAMES)[number];
export const BOARD_BACKGROUNDS = LEADERBOARD.theme.background.words;

/** How rows are laid out: a plain list, banded stripes, stations on a line, framed cells, cards or tiles. */
export type RowLayout = "list" | "stripes" | "stations" | "cells" | "cards" | "tiles";
/** A rank as coloured text, as text on a badge of the rank colour, or in a ring of it. */
export type RankShape = "text" | "badge" | "ring";
/** How a rank is written. */
export type RankFormat = "plain" | "hash" | "padded" | "position" | "roman" | "star";
export type BoardOrnament =
  | "none"
  | "live"
  | "roof"
  | "braces"
  | "awning"
  | "crown"
  | "bunting"
  | "checker"
  | "stars"
  | "hearts"
  | "window"
  | "sparkles"
  | "tape"
  | "hazard"
  | "torii"
  | "scan"
  | "bubble"
  | "blink";

export interface BoardDesign {
  /** Colours the template suggests to the editor. */
  accent: string;
  secondary: string;
  paper: { dark: string; light: string };
  ink: { dark: string; light: string };
  /** Which colour the title takes: the ink, the accent, or the ink that reads on the title band. */
  titleTone: "ink" | "accent" | "band";
  amountTone: "accent" | "secondary" | "ink";
  fonts: string;
  radius: string;
  border: string;
  shadow: string;
  clip: string;
  backdrop: string;
  /** Texture laid over the page colour ("none" for a flat page). */
  pattern: string;
  /** Share of the page colour painted by the "subtle" and "solid" backgrounds. */
  paint: { subtle: number; solid: number };
  /** The title's band; `under` names the colour a band of fixed colours shows behind the title. */
  head: {
    paint: string;
    clip: string;
    radius: string;
    border: string;
    align: "left" | "center";
    caps: boolean;
    tracking: string;
    glow: string;
    under?: string;
  };
  rows: RowLayout;
  rowPaint: string;
  rowAltPaint: string;
  rowBorder: string;
  rowRadius: string;
  rowSkew: string;
  rank: { format: RankFormat; shape: RankShape; radius: string; clip: string };
  ornament: BoardOrnament;
  textShadow: string;
  motion: string;
  /** What separates two donors on the ticker, and the edge of the ticker's band. */
  glyph: string;
  bandEdge: string;
}

const T = "transparent";
const mixed = (a: string, percent: number, b = T) => `color-mix(in srgb, ${a} ${percent}%, ${b})`;
const plainHead = {
  paint: "none",
  clip: "none",
  radius: "0",
  border: "none",
  align: "center" as const,
  caps: false,
  tracking: "0",
  glow: "none",
};
const flatRank = { format: "plain" as RankFormat, shape: "text" as RankShape, radius: "0", clip: "none" };

export const BOARD_DESIGNS: Record<BoardTemplate, BoardDesign> = {
  broadcast: {
    accent: "#9cff57",
    secondary: "#63b3ff",
    paper: { dark: "#091116", light: "#eef3f7" },
    ink: { dark: "#f6f8fb", light: "#0e1a22" },
    titleTone: "band",
    amountTone: "accent",
    fonts: "'Bahnschrift', 'Arial Narrow', Arial, sans-serif",
    radius: "4px",
    border: "none",
    shadow: "0 10px 28px rgb(0 0 0 / 0.45)",
    clip: "none",
    backdrop: "none",
    pattern: "linear-gradient(180deg, rgb(255 255 255 / 0.05), transparent 40%)",
    paint: { subtle: 0.78, solid: 1 },
    head: {
      paint: "linear-gradient(90deg, var(--b-accent), var(--b-secondary))",
      clip: "polygon(0 0, 100% 0, calc(100% - 26px) 100%, 0 100%)",
      radius: "0",
      border: "none",
      align: "left",
      caps: true,
      tracking: "0.06em",
      glow: "none",
    },
    rows: "stripes",
    rowPaint: mixed("var(--b-ink)", 7),
    rowAltPaint: T,
    rowBorder: "none",
    rowRadius: "2px",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "badge", radius: "2px", clip: "none" },
    ornament: "live",
    textShadow: "none",
    motion: "none",
    glyph: "▸",
    bandEdge: "3px solid var(--b-accent)",
  },
  townhouse: {
    accent: "#e0703c",
    secondary: "#6f9a5b",
    paper: { dark: "#2a1d18", light: "#f6ead8" },
    ink: { dark: "#f8ecdc", light: "#3a2418" },
    titleTone: "band",
    amountTone: "secondary",
    fonts: "'Palatino Linotype', 'Book Antiqua', Georgia, serif",
    radius: "0 0 8px 8px",
    border: "3px solid var(--b-accent)",
    shadow: "0 8px 20px rgb(0 0 0 / 0.35)",
    clip: "none",
    backdrop: "none",
    pattern:
      "repeating-linear-gradient(0deg, transparent 0 22px, rgb(0 0 0 / 0.13) 22px 24px), repeating-linear-gradient(90deg, transparent 0 46px, rgb(0 0 0 / 0.09) 46px 48px)",
    paint: { subtle: 0.8, solid: 1 },
    head: {
      paint: "var(--b-accent)",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: false,
      tracking: "0.02em",
      glow: "none",
    },
    rows: "cards",
    rowPaint: mixed("var(--b-secondary)", 22, "var(--b-base)"),
    rowAltPaint: mixed("var(--b-secondary)", 22, "var(--b-base)"),
    rowBorder: "2px solid var(--b-accent)",
    rowRadius: "3px",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "ring", radius: "50% 50% 0 0", clip: "none" },
    ornament: "roof",
    textShadow: "none",
    motion: "none",
    glyph: "⌂",
    bandEdge: "4px solid var(--b-accent)",
  },
  barn: {
    accent: "#c0392b",
    secondary: "#f5e6c8",
    paper: { dark: "#3b2417", light: "#e9d3b4" },
    ink: { dark: "#fbeedd", light: "#2e1a0e" },
    titleTone: "band",
    amountTone: "ink",
    fonts: "'Rockwell', 'Roboto Slab', 'Courier New', serif",
    radius: "2px",
    border: "7px solid var(--b-accent)",
    shadow: "0 8px 20px rgb(0 0 0 / 0.4)",
    clip: "none",
    backdrop: "none",
    pattern:
      "repeating-linear-gradient(90deg, transparent 0 38px, rgb(0 0 0 / 0.3) 38px 40px), repeating-linear-gradient(90deg, rgb(255 255 255 / 0.04) 0 9px, transparent 9px 19px)",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "var(--b-accent)",
      clip: "none",
      radius: "0",
      border: "3px solid var(--b-secondary)",
      align: "center",
      caps: true,
      tracking: "0.08em",
      glow: "none",
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "2px dashed rgb(0 0 0 / 0.35)",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "hash", shape: "text", radius: "0", clip: "none" },
    ornament: "braces",
    textShadow: "0 1px 0 rgb(0 0 0 / 0.35)",
    motion: "none",
    glyph: "✶",
    bandEdge: "5px solid var(--b-accent)",
  },
  storefront: {
    accent: "#e8465a",
    secondary: "#2bb3a3",
    paper: { dark: "#1b1f24", light: "#fffaf0" },
    ink: { dark: "#fff6ea", light: "#27231e" },
    titleTone: "ink",
    amountTone: "accent",
    fonts: "'Trebuchet MS', 'Segoe UI', sans-serif",
    radius: "0 0 14px 14px",
    border: "2px solid var(--b-gray)",
    shadow: "0 10px 24px rgb(0 0 0 / 0.35)",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.82, solid: 1 },
    head: {
      paint: "var(--b-base)",
      clip: "none",
      radius: "10px",
      border: "3px solid var(--b-secondary)",
      align: "center",
      caps: false,
      tracking: "0.03em",
      glow: "none",
    },
    rows: "cards",
    rowPaint: mixed("var(--b-ink)", 5),
    rowAltPaint: mixed("var(--b-ink)", 5),
    rowBorder: "1px dashed var(--b-gray)",
    rowRadius: "8px",
    rowSkew: "0deg",
    rank: { format: "hash", shape: "badge", radius: "6px", clip: "none" },
    ornament: "awning",
    textShadow: "none",
    motion: "none",
    glyph: "•",
    bandEdge: "4px solid var(--b-accent)",
  },
  metro: {
    accent: "#f2a900",
    secondary: "#00a3e0",
    paper: { dark: "#15191e", light: "#f4f5f7" },
    ink: { dark: "#f3f5f7", light: "#14171b" },
    titleTone: "band",
    amountTone: "ink",
    fonts: "'DIN Alternate', 'Helvetica Neue', Arial, sans-serif",
    radius: "10px",
    border: "none",
    shadow: "0 8px 22px rgb(0 0 0 / 0.35)",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "var(--b-accent)",
      clip: "none",
      radius: "999px",
      border: "none",
      align: "left",
      caps: false,
      tracking: "0.01em",
      glow: "none",
    },
    rows: "stations",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "none",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "ring", radius: "50%", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "●",
    bandEdge: "6px solid var(--b-accent)",
  },
  modern: {
    accent: "#7c5cff",
    secondary: "#20c5a0",
    paper: { dark: "#121218", light: "#fafafa" },
    ink: { dark: "#f4f4f6", light: "#18181b" },
    titleTone: "ink",
    amountTone: "ink",
    fonts: "'Inter', 'Segoe UI', system-ui, sans-serif",
    radius: "22px",
    border: `1px solid ${mixed("var(--b-gray)", 45)}`,
    shadow: "0 18px 40px rgb(0 0 0 / 0.28)",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.82, solid: 1 },
    head: { paint: "none", clip: "none", radius: "0", border: "none", align: "left", caps: false, tracking: "-0.02em", glow: "none" },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-gray)", 35)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "padded", shape: "text", radius: "0", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "/",
    bandEdge: `1px solid ${mixed("var(--b-gray)", 45)}`,
  },
  arcade: {
    accent: "#ff2bd6",
    secondary: "#2bf0ff",
    paper: { dark: "#06061a", light: "#ecebff" },
    ink: { dark: "#fdfdff", light: "#17163a" },
    titleTone: "accent",
    amountTone: "secondary",
    fonts: "'Press Start 2P', 'VT323', 'Courier New', monospace",
    radius: "0",
    border: "4px solid var(--b-accent)",
    shadow: "0 0 0 4px var(--b-base), 0 0 0 8px var(--b-secondary)",
    clip: "none",
    backdrop: "none",
    pattern: "radial-gradient(rgb(255 255 255 / 0.07) 1px, transparent 1.5px) 0 0 / 8px 8px",
    paint: { subtle: 0.88, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: true,
      tracking: "0.12em",
      glow: "3px 3px 0 var(--b-secondary)",
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "none",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "padded", shape: "text", radius: "0", clip: "none" },
    ornament: "blink",
    textShadow: "2px 2px 0 rgb(0 0 0 / 0.55)",
    motion: "none",
    glyph: "★",
    bandEdge: "4px solid var(--b-accent)",
  },
  royal: {
    accent: "#e2b84a",
    secondary: "#b23a6f",
    paper: { dark: "#1d0f2e", light: "#fbf3df" },
    ink: { dark: "#f8ecd0", light: "#2c1640" },
    titleTone: "accent",
    amountTone: "accent",
    fonts: "'Cinzel', 'Trajan Pro', Georgia, serif",
    radius: "6px",
    border: "5px double var(--b-accent)",
    shadow: `0 0 0 2px ${mixed("var(--b-accent)", 35)}, 0 12px 30px rgb(0 0 0 / 0.45)`,
    clip: "none",
    backdrop: "none",
    pattern: "radial-gradient(circle at 50% 0%, rgb(255 255 255 / 0.08), transparent 60%)",
    paint: { subtle: 0.86, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: true,
      tracking: "0.16em",
      glow: `0 0 12px ${mixed("var(--b-accent)", 45)}`,
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-accent)", 35)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "roman", shape: "text", radius: "0", clip: "none" },
    ornament: "crown",
    textShadow: "none",
    motion: "none",
    glyph: "♛",
    bandEdge: "4px double var(--b-accent)",
  },
  scoreboard: {
    accent: "#ffb000",
    secondary: "#ff4d3d",
    paper: { dark: "#0a0a0a", light: "#e9e9e6" },
    ink: { dark: "#f2f2f2", light: "#121212" },
    titleTone: "accent",
    amountTone: "accent",
    fonts: "'DSEG7 Classic', 'Consolas', 'Courier New', monospace",
    radius: "6px",
    border: "6px solid #2a2a2a",
    shadow: "inset 0 0 0 2px #000, 0 10px 26px rgb(0 0 0 / 0.5)",
    clip: "none",
    backdrop: "none",
    pattern: "radial-gradient(rgb(255 255 255 / 0.06) 1px, transparent 1.4px) 0 0 / 5px 5px",
    paint: { subtle: 0.9, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: true,
      tracking: "0.2em",
      glow: "0 0 8px var(--b-title)",
    },
    rows: "cells",
    rowPaint: mixed("var(--b-ink)", 4),
    rowAltPaint: mixed("var(--b-ink)", 4),
    rowBorder: `2px solid ${mixed("var(--b-gray)", 55)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "padded", shape: "badge", radius: "0", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "▮",
    bandEdge: "4px solid #2a2a2a",
  },
  newspaper: {
    accent: "#b3261e",
    secondary: "#444444",
    paper: { dark: "#1e1c19", light: "#f4efe4" },
    ink: { dark: "#efe9dc", light: "#1b1916" },
    titleTone: "ink",
    amountTone: "ink",
    fonts: "'Times New Roman', 'Georgia', serif",
    radius: "0",
    border: `1px solid ${mixed("var(--b-ink)", 30)}`,
    shadow: "3px 4px 0 rgb(0 0 0 / 0.25)",
    clip: "none",
    backdrop: "none",
    pattern: "repeating-linear-gradient(0deg, rgb(0 0 0 / 0.025) 0 1px, transparent 1px 3px)",
    paint: { subtle: 0.92, solid: 1 },
    head: { paint: "none", clip: "none", radius: "0", border: "none", align: "center", caps: false, tracking: "-0.01em", glow: "none" },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-ink)", 35)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "text", radius: "0", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "§",
    bandEdge: "3px double var(--b-ink)",
  },
  glass: {
    accent: "#8be9ff",
    secondary: "#ff9ad5",
    paper: { dark: "#1a2233", light: "#ffffff" },
    ink: { dark: "#ffffff", light: "#1a2233" },
    titleTone: "ink",
    amountTone: "accent",
    fonts: "'Segoe UI', 'SF Pro Display', system-ui, sans-serif",
    radius: "24px",
    border: "1px solid rgb(255 255 255 / 0.38)",
    shadow: "0 10px 34px rgb(0 0 0 / 0.3), inset 0 1px 0 rgb(255 255 255 / 0.45)",
    clip: "none",
    backdrop: "blur(14px) saturate(1.5)",
    pattern: "linear-gradient(135deg, rgb(255 255 255 / 0.22), rgb(255 255 255 / 0.02) 55%)",
    paint: { subtle: 0.32, solid: 0.6 },
    head: { paint: "none", clip: "none", radius: "0", border: "none", align: "center", caps: false, tracking: "0.01em", glow: "none" },
    rows: "cards",
    rowPaint: "rgb(255 255 255 / 0.1)",
    rowAltPaint: "rgb(255 255 255 / 0.1)",
    rowBorder: "1px solid rgb(255 255 255 / 0.22)",
    rowRadius: "14px",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "ring", radius: "50%", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "◇",
    bandEdge: "1px solid rgb(255 255 255 / 0.4)",
  },
  cyber: {
    accent: "#00f0ff",
    secondary: "#ff2e88",
    paper: { dark: "#05070d", light: "#e6f3ff" },
    ink: { dark: "#d8fbff", light: "#06202a" },
    titleTone: "accent",
    amountTone: "secondary",
    fonts: "'Share Tech Mono', 'Consolas', monospace",
    radius: "0",
    border: "1px solid var(--b-accent)",
    shadow: "none",
    clip: "polygon(18px 0, 100% 0, 100% calc(100% - 18px), calc(100% - 18px) 100%, 0 100%, 0 18px)",
    backdrop: "none",
    pattern:
      "repeating-linear-gradient(0deg, rgb(255 255 255 / 0.045) 0 1px, transparent 1px 3px), linear-gradient(90deg, rgb(0 240 255 / 0.06), transparent 30%)",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "1px solid var(--b-accent)",
      align: "left",
      caps: true,
      tracking: "0.18em",
      glow: "2px 0 var(--b-secondary), -2px 0 var(--b-accent)",
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-accent)", 30)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "hash", shape: "text", radius: "0", clip: "none" },
    ornament: "scan",
    textShadow: `0 0 6px ${mixed("var(--b-accent)", 55)}`,
    motion: "none",
    glyph: "//",
    bandEdge: "2px solid var(--b-accent)",
  },
  festival: {
    accent: "#ff6b35",
    secondary: "#ffd23f",
    paper: { dark: "#2a1033", light: "#fff7e6" },
    ink: { dark: "#fff5e8", light: "#3b1240" },
    titleTone: "accent",
    amountTone: "accent",
    fonts: "'Baloo 2', 'Segoe UI Black', 'Trebuchet MS', sans-serif",
    radius: "18px",
    border: "3px solid var(--b-secondary)",
    shadow: "0 10px 26px rgb(0 0 0 / 0.35)",
    clip: "none",
    backdrop: "none",
    pattern:
      "radial-gradient(circle at 12% 30%, rgb(255 107 53 / 0.35) 0 3px, transparent 4px), radial-gradient(circle at 70% 60%, rgb(46 196 182 / 0.35) 0 3px, transparent 4px), radial-gradient(circle at 40% 85%, rgb(255 210 63 / 0.4) 0 2.5px, transparent 3.5px)",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: true,
      tracking: "0.04em",
      glow: "2px 2px 0 var(--b-secondary)",
    },
    rows: "cards",
    rowPaint: mixed("var(--b-secondary)", 16),
    rowAltPaint: mixed("var(--b-accent)", 16),
    rowBorder: "none",
    rowRadius: "12px",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "badge", radius: "50%", clip: "none" },
    ornament: "bunting",
    textShadow: "none",
    motion: "none",
    glyph: "✦",
    bandEdge: "4px dotted var(--b-secondary)",
  },
  racing: {
    accent: "#e10600",
    secondary: "#ffd500",
    paper: { dark: "#111317", light: "#f2f2f2" },
    ink: { dark: "#ffffff", light: "#121212" },
    titleTone: "band",
    amountTone: "secondary",
    fonts: "'Formula1', 'Arial Black', 'Segoe UI', sans-serif",
    radius: "4px",
    border: "none",
    shadow: "0 10px 24px rgb(0 0 0 / 0.45)",
    clip: "none",
    backdrop: "none",
    pattern: "repeating-linear-gradient(100deg, transparent 0 42px, rgb(255 255 255 / 0.05) 42px 45px)",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "var(--b-accent)",
      clip: "polygon(0 0, 100% 0, calc(100% - 18px) 100%, 0 100%)",
      radius: "0",
      border: "none",
      align: "left",
      caps: true,
      tracking: "0.02em",
      glow: "none",
    },
    rows: "stripes",
    rowPaint: mixed("var(--b-ink)", 9),
    rowAltPaint: mixed("var(--b-ink)", 3),
    rowBorder: "none",
    rowRadius: "0",
    rowSkew: "-12deg",
    rank: { format: "position", shape: "badge", radius: "0", clip: "none" },
    ornament: "checker",
    textShadow: "none",
    motion: "none",
    glyph: "»",
    bandEdge: "6px solid var(--b-accent)",
  },
  constellation: {
    accent: "#ffe9a8",
    secondary: "#8fb8ff",
    paper: { dark: "#070b1f", light: "#e8ecff" },
    ink: { dark: "#e9eeff", light: "#141b45" },
    titleTone: "accent",
    amountTone: "secondary",
    fonts: "'Josefin Sans', 'Century Gothic', 'Futura', sans-serif",
    radius: "16px",
    border: `1px solid ${mixed("var(--b-secondary)", 40)}`,
    shadow: `0 0 30px ${mixed("var(--b-secondary)", 25)}`,
    clip: "none",
    backdrop: "none",
    pattern:
      "radial-gradient(1px 1px at 10% 20%, #fff, transparent), radial-gradient(1.5px 1.5px at 30% 70%, #fff, transparent), radial-gradient(1px 1px at 55% 35%, #fff, transparent), radial-gradient(2px 2px at 80% 15%, #fff, transparent), radial-gradient(1px 1px at 90% 80%, #fff, transparent), radial-gradient(1.2px 1.2px at 65% 90%, #fff, transparent), radial-gradient(ellipse at 70% 20%, rgb(143 184 255 / 0.18), transparent 60%)",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: true,
      tracking: "0.3em",
      glow: `0 0 14px ${mixed("var(--b-accent)", 60)}`,
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px dotted ${mixed("var(--b-secondary)", 45)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "star", shape: "text", radius: "0", clip: "none" },
    ornament: "stars",
    textShadow: `0 0 8px ${mixed("var(--b-secondary)", 50)}`,
    motion: "none",
    glyph: "✧",
    bandEdge: `1px solid ${mixed("var(--b-secondary)", 50)}`,
  },
  minimal: {
    accent: "#ffffff",
    secondary: "#9aa0a6",
    paper: { dark: "#000000", light: "#ffffff" },
    ink: { dark: "#ffffff", light: "#111111" },
    titleTone: "ink",
    amountTone: "ink",
    fonts: "'Helvetica Neue', Helvetica, Arial, sans-serif",
    radius: "0",
    border: "none",
    shadow: "none",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.45, solid: 0.9 },
    head: { ...plainHead, align: "left", caps: true, tracking: "0.28em" },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "none",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: flatRank,
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "·",
    bandEdge: "none",
  },
  kawaii: {
    accent: "#ff7eb6",
    secondary: "#7ed6ff",
    paper: { dark: "#3a2035", light: "#fff0f6" },
    ink: { dark: "#fff0f7", light: "#5a2346" },
    titleTone: "accent",
    amountTone: "accent",
    fonts: "'Nunito', 'Varela Round', 'Comic Sans MS', sans-serif",
    radius: "30px",
    border: "4px solid color-mix(in srgb, var(--b-accent) 45%, white)",
    shadow: "0 8px 0 color-mix(in srgb, var(--b-accent) 45%, white), 0 16px 30px rgb(0 0 0 / 0.2)",
    clip: "none",
    backdrop: "none",
    pattern: "radial-gradient(circle at 20px 20px, rgb(255 255 255 / 0.12) 0 6px, transparent 7px) 0 0 / 44px 44px",
    paint: { subtle: 0.86, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: false,
      tracking: "0.02em",
      glow: "0 3px 0 color-mix(in srgb, var(--b-accent) 30%, white)",
    },
    rows: "cards",
    rowPaint: mixed("var(--b-accent)", 14),
    rowAltPaint: mixed("var(--b-secondary)", 14),
    rowBorder: "none",
    rowRadius: "999px",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "badge", radius: "50%", clip: "none" },
    ornament: "hearts",
    textShadow: "none",
    motion: "none",
    glyph: "♡",
    bandEdge: "4px solid color-mix(in srgb, var(--b-accent) 45%, white)",
  },
  manga: {
    accent: "#ff3b30",
    secondary: "#111111",
    paper: { dark: "#1a1a1a", light: "#ffffff" },
    ink: { dark: "#ffffff", light: "#111111" },
    titleTone: "ink",
    amountTone: "accent",
    fonts: "'Bangers', 'Impact', 'Arial Black', sans-serif",
    radius: "0",
    border: "4px solid var(--b-ink)",
    shadow: "7px 7px 0 var(--b-ink)",
    clip: "none",
    backdrop: "none",
    pattern: "radial-gradient(circle, rgb(128 128 128 / 0.32) 1.3px, transparent 1.6px) 0 0 / 7px 7px",
    paint: { subtle: 0.9, solid: 1 },
    head: {
      paint: "var(--b-base)",
      clip: "none",
      radius: "50% / 42%",
      border: "3px solid var(--b-ink)",
      align: "center",
      caps: true,
      tracking: "0.04em",
      glow: "none",
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "2px solid var(--b-ink)",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: {
      format: "plain",
      shape: "badge",
      radius: "0",
      clip: "polygon(50% 0, 61% 30%, 95% 20%, 72% 48%, 100% 70%, 64% 68%, 58% 100%, 42% 72%, 8% 88%, 28% 58%, 0 38%, 36% 34%)",
    },
    ornament: "bubble",
    textShadow: "none",
    motion: "none",
    glyph: "!",
    bandEdge: "4px solid var(--b-ink)",
  },
  winxp: {
    accent: "#2a63d4",
    secondary: "#3c9a2f",
    paper: { dark: "#2b2f3a", light: "#ece9d8" },
    ink: { dark: "#f0f0f0", light: "#000000" },
    titleTone: "band",
    amountTone: "secondary",
    fonts: "Tahoma, Verdana, 'Segoe UI', sans-serif",
    radius: "8px 8px 2px 2px",
    border: "3px solid #0b4fc4",
    shadow: "2px 3px 10px rgb(0 0 0 / 0.45)",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.92, solid: 1 },
    head: {
      paint: "linear-gradient(180deg, #3d8af7 0%, #0a5fd8 10%, #0553c7 55%, #0a58d0 88%, #0b49b4 100%)",
      clip: "none",
      radius: "6px 6px 0 0",
      border: "none",
      align: "left",
      caps: false,
      tracking: "0",
      glow: "1px 1px 0 #0a2a6b",
      under: "#0a5fd8",
    },
    rows: "cells",
    rowPaint: mixed("var(--b-base)", 100),
    rowAltPaint: mixed("var(--b-base)", 100),
    rowBorder: "1px solid #7f9db9",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "text", radius: "0", clip: "none" },
    ornament: "window",
    textShadow: "none",
    motion: "none",
    glyph: "▪",
    bandEdge: "3px solid #0b4fc4",
  },
  magical: {
    accent: "#ff8fe1",
    secondary: "#b18cff",
    paper: { dark: "#2a0f45", light: "#fde8ff" },
    ink: { dark: "#fff2ff", light: "#4a1464" },
    titleTone: "accent",
    amountTone: "accent",
    fonts: "'Cormorant Garamond', 'Palatino Linotype', Georgia, serif",
    radius: "22px",
    border: "2px solid rgb(255 255 255 / 0.65)",
    shadow: `0 0 26px ${mixed("var(--b-secondary)", 55)}`,
    clip: "none",
    backdrop: "none",
    pattern:
      "linear-gradient(120deg, rgb(255 143 225 / 0.22), rgb(177 140 255 / 0.22), rgb(140 220 255 / 0.18), rgb(255 143 225 / 0.22)) 0 0 / 300% 100%",
    paint: { subtle: 0.85, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "center",
      caps: false,
      tracking: "0.06em",
      glow: `0 0 10px ${mixed("var(--b-accent)", 70)}`,
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-accent)", 30)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "badge", radius: "50%", clip: "none" },
    ornament: "sparkles",
    textShadow: "none",
    motion: "kv-board-shimmer 6s linear infinite",
    glyph: "❋",
    bandEdge: "2px solid rgb(255 255 255 / 0.6)",
  },
  bento: {
    accent: "#ff8a3d",
    secondary: "#4fb286",
    paper: { dark: "#141414", light: "#f5f1ea" },
    ink: { dark: "#f6f2ea", light: "#1d1b18" },
    titleTone: "ink",
    amountTone: "ink",
    fonts: "'Inter', 'Segoe UI', system-ui, sans-serif",
    radius: "20px",
    border: "none",
    shadow: "0 8px 24px rgb(0 0 0 / 0.25)",
    clip: "none",
    backdrop: "none",
    pattern: "none",
    paint: { subtle: 0.8, solid: 1 },
    head: { ...plainHead, align: "left", tracking: "-0.01em" },
    rows: "tiles",
    rowPaint: mixed("var(--b-accent)", 20, "var(--b-base)"),
    rowAltPaint: mixed("var(--b-secondary)", 20, "var(--b-base)"),
    rowBorder: "none",
    rowRadius: "14px",
    rowSkew: "0deg",
    rank: { format: "hash", shape: "text", radius: "0", clip: "none" },
    ornament: "none",
    textShadow: "none",
    motion: "none",
    glyph: "▦",
    bandEdge: "none",
  },
  vhs: {
    accent: "#ff3c6e",
    secondary: "#38e1ff",
    paper: { dark: "#0c0c14", light: "#dcdcd0" },
    ink: { dark: "#f2f2f2", light: "#14141c" },
    titleTone: "ink",
    amountTone: "secondary",
    fonts: "'VCR OSD Mono', 'Consolas', 'Courier New', monospace",
    radius: "3px",
    border: `2px solid ${mixed("var(--b-ink)", 20)}`,
    shadow: "0 10px 22px rgb(0 0 0 / 0.5)",
    clip: "none",
    backdrop: "none",
    pattern: "repeating-linear-gradient(0deg, rgb(255 255 255 / 0.05) 0 1px, transparent 1px 4px)",
    paint: { subtle: 0.88, solid: 1 },
    head: {
      paint: "none",
      clip: "none",
      radius: "0",
      border: "none",
      align: "left",
      caps: true,
      tracking: "0.14em",
      glow: "2px 0 rgb(255 0 80 / 0.75), -2px 0 rgb(0 220 255 / 0.75)",
    },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: "none",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "padded", shape: "text", radius: "0", clip: "none" },
    ornament: "tape",
    textShadow: "1.5px 0 rgb(255 0 80 / 0.55), -1.5px 0 rgb(0 220 255 / 0.55)",
    motion: "kv-board-jitter 3.2s steps(1) infinite",
    glyph: "▶",
    bandEdge: "3px solid var(--b-accent)",
  },
  mecha: {
    accent: "#f5c518",
    secondary: "#4cc3ff",
    paper: { dark: "#1c2127", light: "#d9dee4" },
    ink: { dark: "#e9eef3", light: "#161b21" },
    titleTone: "ink",
    amountTone: "accent",
    fonts: "'Orbitron', 'Eurostile', 'Bahnschrift', sans-serif",
    radius: "0",
    border: "2px solid #5a6470",
    shadow: "inset 0 0 0 4px rgb(0 0 0 / 0.25), 0 10px 24px rgb(0 0 0 / 0.45)",
    clip: "polygon(0 0, calc(100% - 28px) 0, 100% 28px, 100% 100%, 28px 100%, 0 calc(100% - 28px))",
    backdrop: "none",
    pattern:
      "linear-gradient(160deg, rgb(255 255 255 / 0.12), transparent 35%, rgb(0 0 0 / 0.2)), repeating-linear-gradient(90deg, transparent 0 60px, rgb(255 255 255 / 0.05) 60px 61px)",
    paint: { subtle: 0.88, solid: 1 },
    head: { paint: "none", clip: "none", radius: "0", border: "none", align: "left", caps: true, tracking: "0.14em", glow: "none" },
    rows: "list",
    rowPaint: "linear-gradient(90deg, rgb(255 255 255 / 0.06), transparent)",
    rowAltPaint: "linear-gradient(90deg, rgb(255 255 255 / 0.06), transparent)",
    rowBorder: "1px solid rgb(255 255 255 / 0.12)",
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "padded", shape: "badge", radius: "0", clip: "polygon(0 0, 100% 0, 100% 70%, 70% 100%, 0 100%)" },
    ornament: "hazard",
    textShadow: "none",
    motion: "none",
    glyph: "⬢",
    bandEdge: "3px solid var(--b-accent)",
  },
  shrine: {
    accent: "#c8372d",
    secondary: "#2f2f2f",
    paper: { dark: "#1f1512", light: "#f7f1e3" },
    ink: { dark: "#f5ecdc", light: "#231a16" },
    titleTone: "ink",
    amountTone: "accent",
    fonts: "'Noto Serif JP', 'Yu Mincho', 'MS Mincho', serif",
    radius: "0",
    border: `1px solid ${mixed("var(--b-accent)", 50)}`,
    shadow: "0 10px 24px rgb(0 0 0 / 0.3)",
    clip: "none",
    backdrop: "none",
    pattern:
      "radial-gradient(ellipse at 30% 20%, rgb(255 255 255 / 0.06), transparent 60%), repeating-linear-gradient(45deg, rgb(0 0 0 / 0.02) 0 2px, transparent 2px 6px)",
    paint: { subtle: 0.9, solid: 1 },
    head: { paint: "none", clip: "none", radius: "0", border: "none", align: "center", caps: false, tracking: "0.3em", glow: "none" },
    rows: "list",
    rowPaint: T,
    rowAltPaint: T,
    rowBorder: `1px solid ${mixed("var(--b-ink)", 18)}`,
    rowRadius: "0",
    rowSkew: "0deg",
    rank: { format: "plain", shape: "badge", radius: "0", clip: "none" },
    ornament: "torii",
    textShadow: "none",
    motion: "none",
    glyph: "◈",
    bandEdge: "4px solid var(--b-accent)",
  },
};

export function boardDesign(template: string): BoardDesign {
  return Object.prototype.hasOwnProperty.call(BOARD_DESIGNS, template) ? BOARD_DESIGNS[template as BoardTemplate] : BOARD_DESIGNS.broadcast;
}

const ROMAN: [number, string][] = [
  [10, "X"],
  [9, "IX"],
  [5, "V"],
  [4, "IV"],
  [1, "I"],
];
function roman(n: number): string {
  let rest = n;
  let out = "";
  for (const [value, digits] of ROMAN) {
    while (rest >= value) {
      out += digits;
      rest -= value;
    }
  }
  return out;
}

export const RANK_FORMATS: Record<RankFormat, (rank: number) => string> = {
  plain: (rank) => String(rank),
  hash: (rank) => `#${rank}`,
  padded: (rank) => String(rank).padStart(2, "0"),
  position: (rank) => `P${rank}`,
  roman,
  star: (rank) => `★${rank}`,
};

type Theme = Leaderboard["theme"];
const text = (theme: Theme, key: string, fallback: string) => (typeof theme[key] === "string" ? (theme[key] as string) : fallback);
const size = (theme: Theme, key: string, fallback: number) => (typeof theme[key] === "number" ? (theme[key] as number) : fallback);

/** The colours a template brings to the editor, for one brightness. */
export function suggestedColors(template: string, mode: string): Record<string, string> {
  const design = boardDesign(template);
  const light = mode === "light";
  const paper = light ? design.paper.light : design.paper.dark;
  const ink = light ? design.ink.light : design.ink.dark;
  const darken = (color: string) => readableOn(color, paper, mix(color, ink, 0.55), 3);
  const accent = darken(design.accent);
  const secondary = darken(design.secondary);
  const bandInk = inkOn(design.accent);
  const title = design.titleTone === "accent" ? accent : design.titleTone === "band" ? bandInk : ink;
  const tone = { accent, secondary, ink }[design.amountTone];
  return {
    accentColor: design.accent,
    secondaryColor: design.secondary,
    grayColor: mix(ink, paper, 0.45),
    backgroundColor: paper,
    titleColor: title,
    nameColor: ink,
    rankColor: accent,
    amountColor: tone,
  };
}

export interface BoardLook {
  design: BoardDesign;
  base: string;
  style: CSSProperties;
  titleFont: string;
  rowFont: string;
}

/**
 * The theme as CSS properties for the board and its ticker. The stored page
 * colour is used in the brightness it belongs to (a dark colour in "light"
 * gives way to the template's light page, and the other way round), and a
 * text colour that would not read on the page gives way to the template's.
 */
export function boardLook(theme: Theme): BoardLook {
  const design = boardDesign(text(theme, "template", "broadcast"));
  const light = text(theme, "mode", "dark") === "light";
  const chosen = text(theme, "backgroundColor", "");
  const fits = chosen !== "" && isDark(chosen) !== light;
  const base = fits ? chosen : light ? design.paper.light : design.paper.dark;
  const templateInk = light ? design.ink.light : design.ink.dark;
  const ink = contrastRatio(templateInk, base) >= 4.5 ? templateInk : inkOn(base);
  const accent = text(theme, "accentColor", design.accent);
  const secondary = text(theme, "secondaryColor", design.secondary);
  const gray = readableOn(text(theme, "grayColor", mix(ink, base, 0.45)), base, mix(ink, base, 0.4), 1.6);
  const background = text(theme, "background", "subtle");
  const alpha = background === "solid" ? design.paint.solid : background === "subtle" ? design.paint.subtle : 0;
  const accentInk = readableOn(accent, base, ink, 2.4);
  const titleBase = design.head.under ?? (design.head.paint.includes("var(--b-accent)") ? accent : base);
  const rank = readableOn(text(theme, "rankColor", accentInk), base, accentInk, design.rank.shape === "badge" ? 1.3 : 2.4);
  const vars: Record<string, string> = {
    "--b-accent": accent,
    "--b-secondary": secondary,
    "--b-gray": gray,
    "--b-base": base,
    "--b-ink": ink,
    "--b-on-accent": inkOn(accent),
    "--b-on-secondary": inkOn(secondary),
    "--b-paint": alpha === 0 ? "transparent" : withAlpha(base, alpha),
    "--b-pattern": alpha === 0 ? "none" : design.pattern,
    "--b-title": readableOn(text(theme, "titleColor", ink), titleBase, inkOn(titleBase), 2.4),
    "--b-name": readableOn(text(theme, "nameColor", ink), base, ink),
    "--b-rank": rank,
    "--b-on-rank": inkOn(rank),
    "--b-amount": readableOn(text(theme, "amountColor", accentInk), base, accentInk),
    "--b-halo": isDark(base) ? "0 1px 3px rgb(0 0 0 / 0.85)" : "0 0 3px rgb(255 255 255 / 0.9)",
    "--b-title-size": `${size(theme, "titleFontSizePx", 30)}px`,
    "--b-rank-size": `${size(theme, "rankFontSizePx", 17)}px`,
    "--b-name-size": `${size(theme, "nameFontSizePx", 18)}px`,
    "--b-amount-size": `${size(theme, "amountFontSizePx", 16)}px`,
    "--b-radius": design.radius,
    "--b-border": design.border,
    "--b-shadow": design.shadow,
    "--b-clip": design.clip,
    "--b-backdrop": design.backdrop,
    "--b-head-paint": design.head.paint,
    "--b-head-clip": design.head.clip,
    "--b-head-radius": design.head.radius,
    "--b-head-border": design.head.border,
    "--b-head-align": design.head.align,
    "--b-head-caps": design.head.caps ? "uppercase" : "none",
    "--b-head-tracking": design.head.tracking,
    "--b-head-glow": design.head.glow,
    "--b-row-paint": design.rowPaint,
    "--b-row-alt": design.rowAltPaint,
    "--b-row-border": design.rowBorder,
    "--b-row-radius": design.rowRadius,
    "--b-row-skew": design.rowSkew,
    "--b-rank-radius": design.rank.radius,
    "--b-rank-clip": design.rank.clip,
    "--b-text-shadow": design.textShadow,
    "--b-motion": design.motion,
    "--b-band-edge": design.bandEdge,
  };
  return {
    design,
    base,
    style: vars as CSSProperties,
    titleFont: fontFamilyCss(text(theme, "titleFontFamily", ""), design.fonts) ?? design.fonts,
    rowFont: fontFamilyCss(text(theme, "rowFontFamily", ""), design.fonts) ?? design.fonts,
  };
}
