// The goal widget's looks as data: the 25 accent and 6 neutral palettes
// (each with its dark and light tones), and one design per template that the
// renderer turns into CSS custom properties. overlayFeatures.css reads only
// those properties, never a template's name.

import type { CSSProperties } from "react";
import { GOALS } from "../generated/documentRules";
import { fontFamilyCss, type GoalTheme } from "./overlayFeatures";
import { contrastRatio, inkOn, mix, readableOn, withAlpha } from "./widgetColors";

// The names a goal theme may take: the program's own lists, in the order the editor offers them.
export const GOAL_TEMPLATE_NAMES = GOALS.theme.template.words;
export const GOAL_ACCENT_NAMES = GOALS.theme.accent.words;
export const GOAL_GRAY_NAMES = GOALS.theme.gray.words;
export const GOAL_BACKGROUNDS = GOALS.theme.background.words;

/** An accent: its solid tone, and the tone its text takes on a dark and on a light page. */
export interface AccentPalette {
  solid: string;
  dark: string;
  light: string;
}

export const GOAL_ACCENTS: Record<(typeof GOAL_ACCENT_NAMES)[number], AccentPalette> = {
  gold: { solid: "#978365", dark: "#cbb99f", light: "#71624b" },
  bronze: { solid: "#a18072", dark: "#d4b3a5", light: "#7d5e54" },
  brown: { solid: "#ad7f58", dark: "#dbb594", light: "#815e46" },
  orange: { solid: "#f76b15", dark: "#ffa057", light: "#cc4e00" },
  tomato: { solid: "#e54d2e", dark: "#ff977d", light: "#d13415" },
  red: { solid: "#e5484d", dark: "#ff9592", light: "#ce2c31" },
  ruby: { solid: "#e54666", dark: "#ff949d", light: "#ca244d" },
  crimson: { solid: "#e93d82", dark: "#ff92ad", light: "#cb1d63" },
  pink: { solid: "#d6409f", dark: "#ff8dcc", light: "#c2298a" },
  plum: { solid: "#ab4aba", dark: "#e796f3", light: "#953ea3" },
  purple: { solid: "#8e4ec6", dark: "#d19dff", light: "#8145b5" },
  violet: { solid: "#6e56cf", dark: "#baa7ff", light: "#6550b9" },
  iris: { solid: "#5b5bd6", dark: "#b1a9ff", light: "#5753c6" },
  indigo: { solid: "#3e63dd", dark: "#9eb1ff", light: "#3a5bc7" },
  blue: { solid: "#0090ff", dark: "#70b8ff", light: "#0d74ce" },
  cyan: { solid: "#00a2c7", dark: "#4ccce6", light: "#107d98" },
  teal: { solid: "#12a594", dark: "#0bd8b6", light: "#008573" },
  jade: { solid: "#29a383", dark: "#1fd8a4", light: "#208368" },
  green: { solid: "#30a46c", dark: "#3dd68c", light: "#218358" },
  grass: { solid: "#46a758", dark: "#71d083", light: "#2a7e3b" },
  sky: { solid: "#7ce2fe", dark: "#75c7f0", light: "#00749e" },
  mint: { solid: "#86ead4", dark: "#58d5ba", light: "#027864" },
  lime: { solid: "#bdee63", dark: "#d4ff70", light: "#5c7c2f" },
  yellow: { solid: "#ffe629", dark: "#f5e147", light: "#9e6c00" },
  amber: { solid: "#ffc53d", dark: "#ffca16", light: "#ab6400" },
};

/** A neutral scale in one brightness: page, raised surface, line, secondary text, main text. */
export interface GrayScale {
  base: string;
  surface: string;
  line: string;
  muted: string;
  text: string;
}

export const GOAL_GRAYS: Record<(typeof GOAL_GRAY_NAMES)[number], { dark: GrayScale; light: GrayScale }> = {
  gray: {
    dark: { base: "#111111", surface: "#222222", line: "#3a3a3a", muted: "#b4b4b4", text: "#eeeeee" },
    light: { base: "#fcfcfc", surface: "#f0f0f0", line: "#d9d9d9", muted: "#646464", text: "#202020" },
  },
  mauve: {
    dark: { base: "#121113", surface: "#232225", line: "#3c393f", muted: "#b5b2bc", text: "#eeeef0" },
    light: { base: "#fdfcfd", surface: "#f2eff3", line: "#dbd8e0", muted: "#65636d", text: "#211f26" },
  },
  slate: {
    dark: { base: "#111113", surface: "#212225", line: "#363a3f", muted: "#b0b4ba", text: "#edeef0" },
    light: { base: "#fcfcfd", surface: "#f0f0f3", line: "#d9d9e0", muted: "#60646c", text: "#1c2024" },
  },
  sage: {
    dark: { base: "#101211", surface: "#202221", line: "#373b39", muted: "#adb5b2", text: "#eceeed" },
    light: { base: "#fbfdfc", surface: "#eff1f0", line: "#d7dad9", muted: "#5f6563", text: "#1a211e" },
  },
  olive: {
    dark: { base: "#111210", surface: "#212220", line: "#383a36", muted: "#afb5ad", text: "#eceeec" },
    light: { base: "#fcfdfc", surface: "#f0f1ef", line: "#d9dbd6", muted: "#60655f", text: "#1d211c" },
  },
  sand: {
    dark: { base: "#111110", surface: "#222221", line: "#3b3a37", muted: "#b5b3ad", text: "#eeeeec" },
    light: { base: "#fdfdfc", surface: "#f1f0ef", line: "#dad9d6", muted: "#63635e", text: "#21201c" },
  },
};

/**
 * One template. Values are CSS, written against the palette's properties
 * (--g-accent, --g-accent-text, --g-on-accent, --g-base, --g-surface,
 * --g-line, --g-muted, --g-text); motions name keyframes of the style sheet.
 */
export interface GoalDesign {
  /** Corner radius of the progress card and of the (taller) checkpoint card. */
  progressRadius: string;
  listRadius: string;
  border: string;
  shadow: string;
  clip: string;
  backdrop: string;
  barHeight: string;
  barRadius: string;
  barClip: string;
  track: string;
  trackBorder: string;
  fill: string;
  fillShadow: string;
  /** A filter on the bar, so a glow reaches past its rounded ends. */
  barGlow: string;
  fillMotion: string;
  stepRadius: string;
  stepPaint: string;
  stepBorder: string;
  stepRule: string;
  reachedPaint: string;
  reachedInk: string;
  markReached: string;
  markPending: string;
  weight: number;
  tracking: string;
  caps: "none" | "uppercase";
  fonts: string;
  /** A decoration drawn over the card: petals, a moving scan line or an accent rule. */
  ornament: "none" | "petals" | "scan" | "rule";
}

const soft = (v: string, percent: number) => `color-mix(in srgb, ${v} ${percent}%, transparent)`;

export const GOAL_DESIGNS: Record<(typeof GOAL_TEMPLATE_NAMES)[number], GoalDesign> = {
  neon: {
    progressRadius: "18px",
    listRadius: "18px",
    border: `1px solid ${soft("var(--g-accent)", 75)}`,
    shadow: `0 0 22px ${soft("var(--g-accent)", 45)}, inset 0 0 14px ${soft("var(--g-accent)", 25)}`,
    clip: "none",
    backdrop: "none",
    barHeight: "16px",
    barRadius: "999px",
    barClip: "none",
    track: soft("var(--g-accent)", 14),
    trackBorder: `1px solid ${soft("var(--g-accent)", 60)}`,
    fill: "linear-gradient(90deg, color-mix(in srgb, var(--g-accent) 55%, white), var(--g-accent))",
    fillShadow: "none",
    barGlow: "drop-shadow(0 0 6px var(--g-accent)) drop-shadow(0 0 16px color-mix(in srgb, var(--g-accent) 60%, transparent))",
    fillMotion: "kv-goal-pulse 1.8s ease-in-out infinite",
    stepRadius: "12px",
    stepPaint: soft("var(--g-accent)", 8),
    stepBorder: `1px solid ${soft("var(--g-accent)", 35)}`,
    stepRule: "none",
    reachedPaint: soft("var(--g-accent)", 22),
    reachedInk: "var(--g-accent-text)",
    markReached: "●",
    markPending: "○",
    weight: 700,
    tracking: "0.02em",
    caps: "none",
    fonts: "system-ui, sans-serif",
    ornament: "none",
  },
  clean: {
    progressRadius: "4px",
    listRadius: "4px",
    border: "none",
    shadow: "none",
    clip: "none",
    backdrop: "none",
    barHeight: "6px",
    barRadius: "0",
    barClip: "none",
    track: "var(--g-line)",
    trackBorder: "none",
    fill: "var(--g-accent)",
    fillShadow: "none",
    barGlow: "none",
    fillMotion: "none",
    stepRadius: "0",
    stepPaint: "transparent",
    stepBorder: "none",
    stepRule: "1px solid var(--g-line)",
    reachedPaint: "transparent",
    reachedInk: "var(--g-accent-text)",
    markReached: "✓",
    markPending: "–",
    weight: 500,
    tracking: "0",
    caps: "none",
    fonts: "'Helvetica Neue', Arial, sans-serif",
    ornament: "rule",
  },
  ocean: {
    progressRadius: "999px",
    listRadius: "28px",
    border: "1px solid rgb(255 255 255 / 0.28)",
    shadow: `0 8px 28px rgb(0 0 0 / 0.25), 0 0 18px ${soft("var(--g-accent)", 25)}`,
    clip: "none",
    backdrop: "blur(12px) saturate(1.4)",
    barHeight: "14px",
    barRadius: "999px",
    barClip: "none",
    track: soft("var(--g-surface)", 70),
    trackBorder: "1px solid rgb(255 255 255 / 0.2)",
    fill: "linear-gradient(90deg, color-mix(in srgb, var(--g-accent) 45%, var(--g-surface)), var(--g-accent))",
    fillShadow: "none",
    barGlow: "drop-shadow(0 0 7px color-mix(in srgb, var(--g-accent) 55%, transparent))",
    fillMotion: "none",
    stepRadius: "999px",
    stepPaint: soft("var(--g-surface)", 60),
    stepBorder: "1px solid rgb(255 255 255 / 0.18)",
    stepRule: "none",
    reachedPaint: soft("var(--g-accent)", 30),
    reachedInk: "var(--g-text)",
    markReached: "◉",
    markPending: "◯",
    weight: 600,
    tracking: "0.01em",
    caps: "none",
    fonts: "'Segoe UI', system-ui, sans-serif",
    ornament: "none",
  },
  warm: {
    progressRadius: "0",
    listRadius: "0",
    border: "3px solid var(--g-text)",
    shadow: "7px 7px 0 var(--g-accent)",
    clip: "none",
    backdrop: "none",
    barHeight: "28px",
    barRadius: "0",
    barClip: "none",
    track: "var(--g-surface)",
    trackBorder: "3px solid var(--g-text)",
    fill: "repeating-linear-gradient(135deg, var(--g-accent) 0 14px, color-mix(in srgb, var(--g-accent) 78%, black) 14px 28px)",
    fillShadow: "none",
    barGlow: "none",
    fillMotion: "none",
    stepRadius: "0",
    stepPaint: "var(--g-surface)",
    stepBorder: "3px solid var(--g-text)",
    stepRule: "none",
    reachedPaint: "var(--g-accent)",
    reachedInk: "var(--g-on-accent)",
    markReached: "■",
    markPending: "□",
    weight: 900,
    tracking: "0.03em",
    caps: "uppercase",
    fonts: "'Arial Black', Impact, sans-serif",
    ornament: "none",
  },
  forest: {
    progressRadius: "12px",
    listRadius: "12px",
    border: "2px solid var(--g-accent-text)",
    shadow: "none",
    clip: "none",
    backdrop: "none",
    barHeight: "12px",
    barRadius: "999px",
    barClip: "none",
    track: "transparent",
    trackBorder: "2px solid var(--g-accent-text)",
    fill: "var(--g-accent)",
    fillShadow: "none",
    barGlow: "none",
    fillMotion: "none",
    stepRadius: "8px",
    stepPaint: "transparent",
    stepBorder: "1.5px solid var(--g-line)",
    stepRule: "none",
    reachedPaint: "transparent",
    reachedInk: "var(--g-accent-text)",
    markReached: "◆",
    markPending: "◇",
    weight: 500,
    tracking: "0.04em",
    caps: "none",
    fonts: "Georgia, 'Times New Roman', serif",
    ornament: "none",
  },
  sakura: {
    progressRadius: "22px",
    listRadius: "22px",
    border: "2px solid color-mix(in srgb, var(--g-accent) 45%, white)",
    shadow: "0 6px 0 color-mix(in srgb, var(--g-accent) 55%, black), 0 12px 26px rgb(0 0 0 / 0.3)",
    clip: "none",
    backdrop: "none",
    barHeight: "18px",
    barRadius: "999px",
    barClip: "none",
    track: "color-mix(in srgb, var(--g-accent) 18%, var(--g-surface))",
    trackBorder: "2px solid color-mix(in srgb, var(--g-accent) 35%, white)",
    fill: "linear-gradient(100deg, var(--g-accent) 0 40%, color-mix(in srgb, var(--g-accent) 35%, white) 50%, var(--g-accent) 60% 100%)",
    fillShadow: "inset 0 -4px 0 rgb(0 0 0 / 0.18)",
    barGlow: "none",
    fillMotion: "kv-goal-sparkle 2.6s linear infinite",
    stepRadius: "14px",
    stepPaint: "color-mix(in srgb, var(--g-accent) 10%, var(--g-surface))",
    stepBorder: "2px solid color-mix(in srgb, var(--g-accent) 30%, transparent)",
    stepRule: "none",
    reachedPaint: "color-mix(in srgb, var(--g-accent) 35%, var(--g-surface))",
    reachedInk: "var(--g-text)",
    markReached: "✿",
    markPending: "❀",
    weight: 700,
    tracking: "0.01em",
    caps: "none",
    fonts: "'Nunito', 'Varela Round', 'Trebuchet MS', sans-serif",
    ornament: "petals",
  },
  cyber: {
    progressRadius: "0",
    listRadius: "0",
    border: "1px solid var(--g-accent)",
    shadow: `0 0 16px ${soft("var(--g-accent)", 30)}`,
    clip: "polygon(16px 0, 100% 0, 100% calc(100% - 16px), calc(100% - 16px) 100%, 0 100%, 0 16px)",
    backdrop: "none",
    barHeight: "14px",
    barRadius: "0",
    barClip: "polygon(8px 0, 100% 0, calc(100% - 8px) 100%, 0 100%)",
    track: soft("var(--g-accent)", 12),
    trackBorder: "none",
    fill: "repeating-linear-gradient(90deg, var(--g-accent) 0 10px, transparent 10px 13px)",
    fillShadow: "none",
    barGlow: "drop-shadow(0 0 6px var(--g-accent))",
    fillMotion: "kv-goal-energy 0.8s linear infinite",
    stepRadius: "0",
    stepPaint: soft("var(--g-accent)", 6),
    stepBorder: "none",
    stepRule: `1px solid ${soft("var(--g-accent)", 45)}`,
    reachedPaint: soft("var(--g-accent)", 18),
    reachedInk: "var(--g-accent-text)",
    markReached: "▣",
    markPending: "▢",
    weight: 600,
    tracking: "0.12em",
    caps: "uppercase",
    fonts: "'Share Tech Mono', 'Consolas', monospace",
    ornament: "scan",
  },
  custom: {
    progressRadius: "12px",
    listRadius: "12px",
    border: "1px solid var(--g-line)",
    shadow: "0 4px 14px rgb(0 0 0 / 0.25)",
    clip: "none",
    backdrop: "none",
    barHeight: "12px",
    barRadius: "6px",
    barClip: "none",
    track: "var(--g-surface)",
    trackBorder: "none",
    fill: "var(--g-accent)",
    fillShadow: "none",
    barGlow: "none",
    fillMotion: "none",
    stepRadius: "8px",
    stepPaint: "transparent",
    stepBorder: "none",
    stepRule: "1px solid var(--g-line)",
    reachedPaint: "transparent",
    reachedInk: "var(--g-accent-text)",
    markReached: "✓",
    markPending: "○",
    weight: 600,
    tracking: "0",
    caps: "none",
    fonts: "system-ui, sans-serif",
    ornament: "none",
  },
};

/** How much of the page colour each background choice paints. */
const PAINT_ALPHA: Record<string, number> = { transparent: 0, subtle: 0.62, solid: 1 };

export interface GoalLook {
  design: GoalDesign;
  /** The palette's colours after the theme's own colours are laid over it. */
  colors: {
    accent: string;
    accentText: string;
    onAccent: string;
    base: string;
    surface: string;
    line: string;
    muted: string;
    text: string;
  };
  style: CSSProperties;
}

function pick<T>(table: Record<string, T>, name: string, fallback: string): T {
  return Object.prototype.hasOwnProperty.call(table, name) ? table[name] : table[fallback];
}

/** The look of one part of the goal widget: its template, palette and theme colours as CSS properties. */
export function goalLook(theme: GoalTheme, part: "progress" | "checkpoints"): GoalLook {
  const design = pick(GOAL_DESIGNS, theme.template, "neon");
  const light = theme.mode === "light";
  const grays = pick(GOAL_GRAYS, theme.gray, "mauve");
  const scale = light ? grays.light : grays.dark;
  const other = light ? grays.dark : grays.light;
  const accentPalette = pick(GOAL_ACCENTS, theme.accent, "pink");

  const base = theme.backgroundColor || scale.base;
  // Text keeps the palette's tone unless the chosen page colour is too close
  // to it; then it takes the other brightness's tone.
  const text = contrastRatio(scale.text, base) >= 4.5 ? scale.text : other.text;
  const mutedTone = theme.grayColor || (text === scale.text ? scale.muted : other.muted);
  const muted = readableOn(mutedTone, base, text, 2.2);
  const line = theme.grayColor ? withAlpha(theme.grayColor, 0.45) : text === scale.text ? scale.line : other.line;
  const surface = theme.grayColor ? mix(base, theme.grayColor, 0.18) : mix(base, text, 0.08);
  const accent = theme.accentColor || accentPalette.solid;
  const accentTone = theme.accentColor
    ? mix(theme.accentColor, light ? "#000000" : "#ffffff", 0.22)
    : light
      ? accentPalette.light
      : accentPalette.dark;
  const accentText = readableOn(accentTone, base, readableOn(accent, base, text, 3), 3);
  const onAccent = inkOn(accent);
  const paint = theme.background === "transparent" ? "transparent" : withAlpha(base, PAINT_ALPHA[theme.background] ?? 0.62);

  const colors = { accent, accentText, onAccent, base, surface, line, muted, text };
  const vars: Record<string, string> = {
    "--g-accent": accent,
    "--g-accent-text": accentText,
    "--g-on-accent": onAccent,
    "--g-base": base,
    "--g-paint": paint,
    "--g-surface": surface,
    "--g-line": line,
    "--g-muted": muted,
    "--g-text": text,
    "--g-halo": light || !isDarkish(base) ? "0 0 3px rgb(255 255 255 / 0.85)" : "0 1px 3px rgb(0 0 0 / 0.85)",
    "--g-primary": `${theme.primaryFontSizePx}px`,
    "--g-secondary": `${theme.secondaryFontSizePx}px`,
    "--g-radius": part === "progress" ? design.progressRadius : design.listRadius,
    "--g-border": design.border,
    "--g-shadow": design.shadow,
    "--g-clip": design.clip,
    "--g-backdrop": design.backdrop,
    "--g-bar-height": design.barHeight,
    "--g-bar-radius": design.barRadius,
    "--g-bar-clip": design.barClip,
    "--g-track": design.track,
    "--g-track-border": design.trackBorder,
    "--g-fill": design.fill,
    "--g-fill-shadow": design.fillShadow,
    "--g-bar-glow": design.barGlow,
    "--g-fill-motion": design.fillMotion,
    "--g-step-radius": design.stepRadius,
    "--g-step-paint": design.stepPaint,
    "--g-step-border": design.stepBorder,
    // A row's bottom edge is its own border unless the design rules rows apart.
    "--g-step-rule": design.stepRule === "none" ? design.stepBorder : design.stepRule,
    "--g-reached-paint": design.reachedPaint,
    "--g-reached-ink": design.reachedInk,
    "--g-weight": String(design.weight),
    "--g-tracking": design.tracking,
    "--g-caps": design.caps,
  };
  const style = { ...vars, fontFamily: fontFamilyCss(theme.fontFamily, design.fonts) ?? design.fonts } as CSSProperties;
  return { design, colors, style };
}

function isDarkish(hex: string): boolean {
  return contrastRatio(hex, "#ffffff") > contrastRatio(hex, "#000000");
}
