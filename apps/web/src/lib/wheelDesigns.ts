// The spin wheel's looks as data: one entry per template (how a prize's
// colour is painted, the label type, the colours of rim, pointer, hub and
// pegs, what stands behind the wheel, the result card), the five words of
// each appearance part, and the grouping of slots into drawn segments.

import { SPIN_WHEEL } from "../generated/documentRules";
import { contrastRatio, luminance, mix, rgbOf, withAlpha } from "./widgetColors";

export const WHEEL_TEMPLATE_NAMES = SPIN_WHEEL.appearance.template.words;
export const PEG_STYLES = SPIN_WHEEL.appearance.pegStyle.words;
export const POINTER_STYLES = SPIN_WHEEL.appearance.pointerStyle.words;
export const RIM_STYLES = SPIN_WHEEL.appearance.rimStyle.words;
export const HUB_STYLES = SPIN_WHEEL.appearance.hubStyle.words;
export const SEPARATOR_STYLES = SPIN_WHEEL.appearance.separatorStyle.words;

/** The appearance words in the order the document lists its keys, with each key's words. */
export const APPEARANCE_PARTS = [
  ["template", WHEEL_TEMPLATE_NAMES],
  ["pegStyle", PEG_STYLES],
  ["pointerStyle", POINTER_STYLES],
  ["rimStyle", RIM_STYLES],
  ["hubStyle", HUB_STYLES],
  ["separatorStyle", SEPARATOR_STYLES],
] as const;

export type WheelBackdrop = "none" | "glow" | "sunburst" | "grid" | "hearts" | "halo" | "rays";

export interface WheelDesign {
  /** A prize's slots are its colour mixed with `mixWith` by `amount`, at `opacity`. */
  slot: { mixWith: string; amount: number; opacity: number };
  /** Neon-like templates trace every slot's edge in the prize's own colour. */
  outline: boolean;
  label: { fill: string; stroke: string; font: string; weight: number; caps: boolean };
  rim: { main: string; second: string };
  pointer: { fill: string; stroke: string };
  hub: { fill: string; stroke: string; mark: string };
  peg: { fill: string; stroke: string };
  backdrop: WheelBackdrop;
  backdropColor: string;
  /**
   * The result card: `paint` at `opacity` (1 when absent). A see-through
   * card shows the stream through it, a scene the page cannot know, so the
   * words on it must read over any scene: where the card alone cannot hold
   * them, they stand on a `plate` of their own inside it.
   */
  result: {
    paint: string;
    opacity?: number;
    plate?: { paint: string; opacity: number; radius: string };
    ink: string;
    border: string;
    font: string;
    radius: string;
  };
}

export const WHEEL_DESIGNS: Record<(typeof WHEEL_TEMPLATE_NAMES)[number], WheelDesign> = {
  classic: {
    slot: { mixWith: "#000000", amount: 0, opacity: 1 },
    outline: false,
    label: { fill: "#ffffff", stroke: "rgb(0 0 0 / 0.5)", font: "'Arial Black', 'Segoe UI', Arial, sans-serif", weight: 800, caps: false },
    rim: { main: "#f1f3f5", second: "#9aa3ad" },
    pointer: { fill: "#e03131", stroke: "#7a1010" },
    hub: { fill: "#ffffff", stroke: "#9aa3ad", mark: "#e03131" },
    peg: { fill: "#f8f9fa", stroke: "#6c757d" },
    backdrop: "none",
    backdropColor: "#000000",
    result: {
      paint: "#000000",
      opacity: 0.75,
      ink: "#ffffff",
      border: "2px solid #ffffff",
      font: "'Segoe UI', Arial, sans-serif",
      radius: "12px",
    },
  },
  neon: {
    slot: { mixWith: "#05050f", amount: 0.72, opacity: 1 },
    outline: true,
    label: { fill: "#ffffff", stroke: "rgb(25 246 255 / 0.55)", font: "'Audiowide', 'Segoe UI', sans-serif", weight: 700, caps: true },
    rim: { main: "#19f6ff", second: "#ff2bd6" },
    pointer: { fill: "#ff2bd6", stroke: "#ffffff" },
    hub: { fill: "#0b0b1e", stroke: "#19f6ff", mark: "#ff2bd6" },
    peg: { fill: "#19f6ff", stroke: "#ffffff" },
    backdrop: "glow",
    backdropColor: "#19f6ff",
    result: { paint: "#07071a", ink: "#19f6ff", border: "2px solid #ff2bd6", font: "'Audiowide', 'Segoe UI', sans-serif", radius: "14px" },
  },
  carnival: {
    slot: { mixWith: "#ffffff", amount: 0, opacity: 1 },
    outline: false,
    label: { fill: "#fff8e1", stroke: "#7a1d00", font: "'Rye', 'Playbill', Georgia, serif", weight: 800, caps: true },
    rim: { main: "#d7261e", second: "#ffd23f" },
    pointer: { fill: "#ffd23f", stroke: "#7a1d00" },
    hub: { fill: "#ffd23f", stroke: "#d7261e", mark: "#d7261e" },
    peg: { fill: "#ffd23f", stroke: "#7a1d00" },
    backdrop: "sunburst",
    backdropColor: "#ffd23f",
    result: { paint: "#d7261e", ink: "#fff8e1", border: "4px solid #ffd23f", font: "'Rye', Georgia, serif", radius: "6px" },
  },
  kawaii: {
    slot: { mixWith: "#ffffff", amount: 0.45, opacity: 1 },
    outline: false,
    label: {
      fill: "#5a2346",
      stroke: "rgb(255 255 255 / 0.85)",
      font: "'Nunito', 'Varela Round', 'Comic Sans MS', sans-serif",
      weight: 800,
      caps: false,
    },
    rim: { main: "#ffb3d1", second: "#ffffff" },
    pointer: { fill: "#ff7eb6", stroke: "#ffffff" },
    hub: { fill: "#ffffff", stroke: "#ff7eb6", mark: "#ff7eb6" },
    peg: { fill: "#ffffff", stroke: "#ff7eb6" },
    backdrop: "hearts",
    backdropColor: "#ff9ac6",
    result: {
      paint: "#fff0f6",
      ink: "#5a2346",
      border: "4px solid #ff7eb6",
      font: "'Nunito', 'Comic Sans MS', sans-serif",
      radius: "999px",
    },
  },
  cyber: {
    slot: { mixWith: "#03060c", amount: 0.58, opacity: 1 },
    outline: true,
    label: { fill: "#d8fbff", stroke: "rgb(0 0 0 / 0.6)", font: "'Share Tech Mono', Consolas, monospace", weight: 700, caps: true },
    rim: { main: "#00f0ff", second: "#ff2e88" },
    pointer: { fill: "#00f0ff", stroke: "#05070d" },
    hub: { fill: "#05070d", stroke: "#00f0ff", mark: "#ff2e88" },
    peg: { fill: "#ff2e88", stroke: "#05070d" },
    backdrop: "grid",
    backdropColor: "#00f0ff",
    result: { paint: "#05070d", ink: "#00f0ff", border: "1px solid #00f0ff", font: "'Share Tech Mono', Consolas, monospace", radius: "0" },
  },
  royal: {
    slot: { mixWith: "#1d0f2e", amount: 0.28, opacity: 1 },
    outline: false,
    label: { fill: "#f8e7b0", stroke: "#3a1d0a", font: "'Cinzel', 'Trajan Pro', Georgia, serif", weight: 700, caps: true },
    rim: { main: "#e2b84a", second: "#7a4f0e" },
    pointer: { fill: "#e2b84a", stroke: "#5a3a08" },
    hub: { fill: "#4a1f6b", stroke: "#e2b84a", mark: "#e2b84a" },
    peg: { fill: "#e2b84a", stroke: "#5a3a08" },
    backdrop: "halo",
    backdropColor: "#e2b84a",
    result: { paint: "#2a1240", ink: "#f8e7b0", border: "4px double #e2b84a", font: "'Cinzel', Georgia, serif", radius: "4px" },
  },
  glass: {
    slot: { mixWith: "#ffffff", amount: 0.18, opacity: 0.58 },
    outline: false,
    label: { fill: "#ffffff", stroke: "rgb(0 0 0 / 0.35)", font: "'Segoe UI', system-ui, sans-serif", weight: 700, caps: false },
    rim: { main: "rgb(255 255 255 / 0.75)", second: "rgb(255 255 255 / 0.3)" },
    pointer: { fill: "rgb(255 255 255 / 0.92)", stroke: "rgb(0 0 0 / 0.25)" },
    hub: { fill: "rgb(255 255 255 / 0.55)", stroke: "rgb(255 255 255 / 0.9)", mark: "#ffffff" },
    peg: { fill: "rgb(255 255 255 / 0.9)", stroke: "rgb(0 0 0 / 0.2)" },
    backdrop: "halo",
    backdropColor: "#ffffff",
    result: {
      paint: "#ffffff",
      opacity: 0.22,
      // Smoked glass under the words: over a white scene the frosted card is white itself.
      plate: { paint: "#161922", opacity: 0.72, radius: "14px" },
      ink: "#ffffff",
      border: "1px solid rgb(255 255 255 / 0.6)",
      font: "'Segoe UI', system-ui, sans-serif",
      radius: "20px",
    },
  },
  retro: {
    slot: { mixWith: "#f4e4c1", amount: 0.38, opacity: 1 },
    outline: false,
    label: { fill: "#fff5df", stroke: "#5b3a1e", font: "'Cooper Black', 'Bookman Old Style', Georgia, serif", weight: 800, caps: false },
    rim: { main: "#8c4a2f", second: "#e9a23b" },
    pointer: { fill: "#e9a23b", stroke: "#5b3a1e" },
    hub: { fill: "#f4e4c1", stroke: "#8c4a2f", mark: "#c8552b" },
    peg: { fill: "#f4e4c1", stroke: "#5b3a1e" },
    backdrop: "rays",
    backdropColor: "#e9a23b",
    result: { paint: "#f4e4c1", ink: "#5b3a1e", border: "4px solid #8c4a2f", font: "'Cooper Black', Georgia, serif", radius: "10px" },
  },
};

export function wheelDesign(template: string | undefined): WheelDesign {
  return Object.prototype.hasOwnProperty.call(WHEEL_DESIGNS, template ?? "")
    ? WHEEL_DESIGNS[template as keyof typeof WHEEL_DESIGNS]
    : WHEEL_DESIGNS.classic;
}

/** The scenes between which every stream lies: a see-through card over any scene reads between these two. */
const SCENES = ["#000000", "#ffffff"] as const;

/**
 * What stands right behind the result's words over the darkest and over the
 * brightest scene: the card laid over it, and the plate over that. Laying a
 * colour over a scene is increasing in every channel of the scene, so over
 * any scene the words' backing lies between these two in luminance.
 */
export function wordsBacking(design: WheelDesign): [string, string] {
  const { paint, opacity = 1, plate } = design.result;
  const [dark, bright] = SCENES.map((scene) => {
    const card = mix(scene, paint, opacity);
    return plate ? mix(card, plate.paint, plate.opacity) : card;
  });
  return [dark, bright];
}

/**
 * The least contrast of `color` against a backing anywhere between the two
 * ends: 1 when a backing as bright as the colour lies between them.
 */
export function leastContrast(color: string, [dark, bright]: [string, string]): number {
  const l = luminance(color);
  if (l > luminance(dark) && l < luminance(bright)) return 1;
  return Math.min(contrastRatio(color, dark), contrastRatio(color, bright));
}

/** The least contrast large text needs: the result is drawn at 24 px. */
export const RESULT_CONTRAST = 3;

/** The prize's own colour where it reads over every scene, else the card's ink. */
export function prizeInk(design: WheelDesign, color: string | undefined): string {
  if (!color || !rgbOf(color)) return design.result.ink;
  return leastContrast(color, wordsBacking(design)) >= RESULT_CONTRAST ? color : design.result.ink;
}

/** The card and its plate as the page paints them. */
export function resultPaints(design: WheelDesign): { card: string; plate: string; plateRadius: string } {
  const { paint, opacity = 1, plate } = design.result;
  return {
    card: opacity < 1 ? withAlpha(paint, opacity) : paint,
    plate: plate ? withAlpha(plate.paint, plate.opacity) : "transparent",
    plateRadius: plate?.radius ?? "0",
  };
}

/** The colour a prize's slots take under a template. */
export function slotPaint(design: WheelDesign, color: string): string {
  return design.slot.amount > 0 ? mix(color, design.slot.mixWith, design.slot.amount) : color;
}

/** A run of slots drawn as one slice: the item, the first slot (may be negative across the top) and how many. */
export interface WheelSegment {
  item: number;
  start: number;
  span: number;
}

/**
 * The slices of a wheel: one per slot, or, with merging, one per run of
 * neighbouring slots of the same prize, the run across the top included
 * (its start is then negative). The slot layout itself never changes.
 */
export function wheelSegments(layout: number[], merge: boolean): WheelSegment[] {
  const single = layout.map((item, slot) => ({ item, start: slot, span: 1 }));
  if (!merge || layout.length === 0) return single;
  const runs: WheelSegment[] = [];
  for (const slot of single) {
    const last = runs[runs.length - 1];
    if (last && last.item === slot.item) last.span += 1;
    else runs.push({ ...slot });
  }
  if (runs.length > 1 && runs[0].item === runs[runs.length - 1].item) {
    const tail = runs.pop() as WheelSegment;
    runs[0] = { item: tail.item, start: tail.start - layout.length, span: tail.span + runs[0].span };
  }
  return runs;
}
