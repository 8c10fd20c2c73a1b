// The looks of an alert card, as data: for every display interface its
// layout, the card's frame, its decorations and the motions of each (Web
// Animations keyframes), and for every effect palette its three colours. The
// renderer (AlertCard) reads these tables and nothing else decides a look.
//
// Motions move only transform and opacity, so the browser source composites
// them without repainting the card on every frame. A browser source without
// a GPU still draws again, every frame, the whole box around whatever moved,
// and slowly where it is turned or masked: what loops is kept small (or
// changes in steps), nothing clipped or masked moves over a large area, and
// decorations on both sides of the card do not change in the same frame.
// Colours of decorations
// come from the palette as CSS variables set on the card: --kv-fx-a, -b, -c
// (each also as -soft, about a third opaque), and --kv-card-bg, the card's
// own background.

import type { CSSProperties } from "react";
import type { DisplayInterface, EffectPalette } from "../lib/alerts";

export interface Motion {
  keyframes: Keyframe[];
  options: KeyframeAnimationOptions;
}

/** Where a decoration hangs: around the card, inside it (clipped by it), or around the picture. */
export type DecorAnchor = "card" | "body" | "media";

export interface DecorSpec {
  /** What the decoration is; the element carries it as data-decor. */
  kind: string;
  anchor?: DecorAnchor;
  count?: number;
  /** A character drawn by the decoration (a heart, a star), not a word. */
  glyph?: string;
  style: (index: number) => CSSProperties;
  motions?: (index: number) => Motion[];
}

export type AlertLayout = "stack" | "row" | "banner" | "bubble";

export interface AlertDesign {
  layout: AlertLayout;
  /** The whole card (the entrance moves it with its decorations). */
  frame?: CSSProperties;
  /** The card's panel, which carries the profile's background. */
  body: CSSProperties;
  media?: CSSProperties;
  /** The picture box relative to the profile's image size (1: as set). */
  mediaScale?: number;
  text?: CSSProperties;
  enter: Motion;
  /** The panel's own loop once it is on screen. */
  idle?: Motion;
  /** The text's own entrance, after the card's. */
  textEnter?: Motion;
  /** Every letter of the text moves, one after another. */
  letters?: (index: number) => Motion;
  /** The text runs across the card in one line, once in the alert's time (its duration here is only a default). */
  marquee?: Motion;
  decor: DecorSpec[];
}

const loop = (keyframes: Keyframe[], duration: number, extra: KeyframeAnimationOptions = {}): Motion => ({
  keyframes,
  options: { duration, iterations: Infinity, easing: "ease-in-out", ...extra },
});

const once = (keyframes: Keyframe[], duration: number, extra: KeyframeAnimationOptions = {}): Motion => ({
  keyframes,
  // Held at its first frame while it waits; once over, the element is its own
  // style again (each entrance ends there), so nothing stays composited.
  options: { duration, easing: "ease-out", fill: "backwards", ...extra },
});

const fx = (slot: "a" | "b" | "c", soft = false) => `var(--kv-fx-${slot}${soft ? "-soft" : ""})`;
const slots = ["a", "b", "c"] as const;

/** Corners of a frame: top-left, top-right, bottom-right, bottom-left. */
const corner = (i: number, size: number, width: number, color: string, offset: number): CSSProperties => {
  const top = i < 2;
  const left = i === 0 || i === 3;
  return {
    width: size,
    height: size,
    [top ? "top" : "bottom"]: -offset,
    [left ? "left" : "right"]: -offset,
    [top ? "borderTop" : "borderBottom"]: `${width}px solid ${color}`,
    [left ? "borderLeft" : "borderRight"]: `${width}px solid ${color}`,
    zIndex: 2,
  };
};

/** A point on the card's edge for the i-th of n decorations, clockwise from the top left. */
const around = (i: number, n: number): CSSProperties => {
  const t = (i + 0.5) / n;
  if (t < 0.25) return { left: `${t * 400}%`, top: "-8%" };
  if (t < 0.5) return { left: "100%", top: `${(t - 0.25) * 400}%` };
  if (t < 0.75) return { left: `${100 - (t - 0.5) * 400}%`, top: "100%" };
  return { left: "-3%", top: `${100 - (t - 0.75) * 400}%` };
};

const fadeUp = once(
  [
    { opacity: 0, transform: "translateY(24px) scale(0.96)" },
    { opacity: 1, transform: "none" },
  ],
  420,
);

export const ALERT_DESIGNS: Record<DisplayInterface, AlertDesign> = {
  // A plain centred card with a thin accent line: the quiet default.
  clean_center: {
    layout: "stack",
    body: { borderRadius: 18, boxShadow: "0 12px 40px rgba(0,0,0,0.35)" },
    enter: fadeUp,
    decor: [
      {
        kind: "underline",
        anchor: "body",
        style: () => ({ left: "30%", width: "40%", bottom: 10, height: 4, borderRadius: 4, background: fx("a") }),
      },
    ],
  },
  // Picture in grey beside the text, held by four focus brackets that close in.
  mono_focus: {
    layout: "row",
    body: { borderRadius: 4, border: "1px solid rgba(255,255,255,0.22)" },
    media: { filter: "grayscale(1) contrast(1.1)" },
    text: { letterSpacing: "0.02em" },
    enter: once(
      [
        { opacity: 0, transform: "scale(1.06)" },
        { opacity: 1, transform: "none" },
      ],
      500,
    ),
    decor: [
      {
        kind: "bracket",
        count: 4,
        style: (i) => corner(i, 40, 4, fx("a"), 10),
        motions: (i) => [
          once(
            [
              { transform: `translate(${i === 0 || i === 3 ? -30 : 30}px, ${i < 2 ? -30 : 30}px)`, opacity: 0 },
              { transform: "none", opacity: 1 },
            ],
            600,
            { delay: 120 },
          ),
        ],
      },
    ],
  },
  // Soft coloured lights drifting behind a rounded glass card.
  aurora_glow: {
    layout: "stack",
    body: { borderRadius: 32, border: "1px solid rgba(255,255,255,0.18)" },
    enter: once(
      [
        { opacity: 0, transform: "scale(0.94)" },
        { opacity: 1, transform: "none" },
      ],
      650,
      { easing: "ease" },
    ),
    decor: [
      {
        // Three soft lights on one layer drifting together behind the glass.
        kind: "lights",
        style: () => ({
          left: "-4%",
          right: "-4%",
          top: "-13%",
          bottom: "-13%",
          background: [
            `radial-gradient(closest-side, ${fx("a")}, transparent) 0% 0% / 46% 100% no-repeat`,
            `radial-gradient(closest-side, ${fx("b")}, transparent) 50% 100% / 46% 100% no-repeat`,
            `radial-gradient(closest-side, ${fx("c")}, transparent) 100% 20% / 46% 100% no-repeat`,
          ].join(", "),
          opacity: 0.8,
          zIndex: -1,
        }),
        motions: () => [loop([{ transform: "translate(-3%, 3%)" }, { transform: "translate(3%, -3%)" }], 4600, { direction: "alternate" })],
      },
    ],
  },
  // A glowing tube border that flickers on and keeps pulsing.
  neon_pulse: {
    layout: "stack",
    body: { borderRadius: 14, border: `3px solid ${fx("a")}`, boxShadow: `0 0 18px ${fx("a")}, inset 0 0 14px ${fx("a", true)}` },
    text: { textShadow: `0 0 10px ${fx("a")}` },
    enter: once(
      [
        { opacity: 0 },
        { opacity: 1, offset: 0.2 },
        { opacity: 0.2, offset: 0.35 },
        { opacity: 1, offset: 0.5 },
        { opacity: 0.5, offset: 0.65 },
        { opacity: 1 },
      ],
      700,
      {
        easing: "linear",
      },
    ),
    decor: [
      {
        kind: "halo",
        style: () => ({ inset: -12, borderRadius: 22, border: `2px solid ${fx("b")}`, boxShadow: `0 0 30px ${fx("b")}` }),
        motions: () => [loop([{ opacity: 0.15 }, { opacity: 1 }, { opacity: 0.15 }], 1300)],
      },
    ],
  },
  // A sweep of colour running through a leaf-shaped card.
  gradient_wave: {
    layout: "row",
    body: { borderRadius: "32px 6px 32px 6px", overflow: "hidden", borderBottom: `4px solid ${fx("a")}` },
    enter: once(
      [
        { opacity: 0, transform: "translateX(-80px)" },
        { opacity: 1, transform: "none" },
      ],
      600,
    ),
    decor: [
      {
        kind: "sweep",
        anchor: "body",
        style: () => ({
          top: 0,
          bottom: 0,
          left: "-60%",
          width: "60%",
          background: `linear-gradient(100deg, transparent, ${fx("a", true)} 35%, ${fx("b", true)} 65%, transparent)`,
        }),
        motions: () => [loop([{ transform: "translateX(0)" }, { transform: "translateX(270%)" }], 2600)],
      },
    ],
  },
  // A stage light from above on the card, a pool of light beneath it.
  spotlight: {
    layout: "stack",
    body: { borderRadius: 24, boxShadow: `0 0 60px ${fx("a", true)}` },
    enter: once([{ transform: "translateY(-48px)" }, { transform: "translateY(6px)", offset: 0.7 }, { transform: "none" }], 500),
    decor: [
      {
        kind: "beam",
        style: () => ({
          left: "28%",
          width: "44%",
          top: "-62%",
          height: "68%",
          // A wedge of light opening downwards from a point above the card.
          background: `conic-gradient(from 150deg at 50% 0, transparent, ${fx("a", true)} 9deg, ${fx("a", true)} 51deg, transparent 60deg)`,
          transformOrigin: "50% 0",
          zIndex: -1,
        }),
        motions: () => [loop([{ transform: "rotate(-4deg)" }, { transform: "rotate(4deg)" }], 3200, { direction: "alternate" })],
      },
      {
        kind: "floor",
        style: () => ({
          left: "5%",
          width: "90%",
          bottom: -36,
          height: 48,
          background: `radial-gradient(closest-side, ${fx("a", true)}, transparent)`,
          zIndex: -1,
        }),
      },
    ],
  },
  // A lower-third bar with a coloured tab; the text runs along it.
  ticker_line: {
    layout: "banner",
    body: { borderRadius: 0, padding: "10px 22px 10px 48px", boxShadow: "0 6px 20px rgba(0,0,0,0.4)" },
    mediaScale: 0.4,
    enter: once(
      [
        { transform: "scaleX(0)", opacity: 0.4 },
        { transform: "scaleX(1)", opacity: 1 },
      ],
      500,
      { easing: "cubic-bezier(.2,.8,.2,1)" },
    ),
    marquee: loop([{ transform: "translateX(0)" }, { transform: "translateX(-100%)" }], 14000, { easing: "linear" }),
    frame: { transformOrigin: "0 50%" },
    decor: [
      { kind: "tab", anchor: "body", style: () => ({ left: 0, top: 0, bottom: 0, width: 18, background: fx("a") }) },
      { kind: "tab", anchor: "body", style: () => ({ left: 24, top: 0, bottom: 0, width: 6, background: fx("b") }) },
    ],
  },
  // A sweet round card with a striped double border and bobbing sprinkles.
  candy_pop: {
    layout: "stack",
    body: { borderRadius: 40, border: `6px solid ${fx("a")}`, outline: `6px dashed ${fx("b")}`, outlineOffset: 4 },
    enter: once(
      [
        { transform: "scale(0)" },
        { transform: "scale(1.15)", offset: 0.6 },
        { transform: "scale(0.94)", offset: 0.8 },
        { transform: "none" },
      ],
      650,
    ),
    idle: loop([{ transform: "rotate(-1.5deg)" }, { transform: "rotate(1.5deg)" }], 1800, { direction: "alternate" }),
    decor: [
      {
        kind: "sprinkle",
        count: 10,
        style: (i) => ({
          ...around(i, 10),
          width: 16 + (i % 3) * 6,
          height: 16 + (i % 3) * 6,
          borderRadius: "50%",
          background: fx(slots[i % 3]),
          zIndex: 2,
        }),
        motions: (i) => [
          loop([{ transform: "translateY(0)" }, { transform: "translateY(-10px)" }], 700 + (i % 4) * 160, { direction: "alternate" }),
        ],
      },
    ],
  },
  // A comic panel, inked and tilted, bursting out of a jagged explosion.
  comic_boom: {
    layout: "stack",
    body: { borderRadius: 6, border: "5px solid #111", boxShadow: "9px 9px 0 #111", transform: "rotate(-2deg)" },
    text: { textTransform: "uppercase", textShadow: "2px 2px 0 #111" },
    enter: once(
      [
        { transform: "scale(1.3)" },
        { transform: "scale(0.93)", offset: 0.55 },
        { transform: "scale(1.04)", offset: 0.8 },
        { transform: "none" },
      ],
      600,
    ),
    decor: [
      {
        kind: "burst",
        style: () => ({
          inset: "-15% -5%",
          background: fx("a"),
          clipPath:
            "polygon(50% 0, 58% 22%, 80% 6%, 74% 30%, 100% 28%, 82% 46%, 100% 64%, 76% 66%, 84% 94%, 60% 78%, 50% 100%, 40% 78%, 16% 94%, 24% 66%, 0 64%, 18% 46%, 0 28%, 26% 30%, 20% 6%, 42% 22%)",
          zIndex: -1,
        }),
      },
      {
        // Action lines flashing out from both sides, as in a panel's impact.
        kind: "action",
        count: 6,
        style: (i) => ({
          [i < 3 ? "right" : "left"]: "103%",
          top: `${22 + (i % 3) * 24}%`,
          width: 46 + (i % 3 === 1 ? 22 : 0),
          height: 7,
          borderRadius: 4,
          background: "#111",
          boxShadow: `0 0 0 2px ${fx("b")}`,
          transform: `rotate(${(i < 3 ? -1 : 1) * ((i % 3) - 1) * 14}deg)`,
          zIndex: 2,
        }),
        // One line changes at a time, so only its own small place is drawn again.
        motions: (i) => [loop([{ opacity: 1 }, { opacity: 0 }], 520, { delay: ((i * 5) % 6) * 87, easing: "steps(2, jump-none)" })],
      },
      {
        kind: "halftone",
        anchor: "body",
        style: () => ({
          inset: 0,
          backgroundImage: "radial-gradient(rgba(255,255,255,0.14) 22%, transparent 24%)",
          backgroundSize: "12px 12px",
        }),
      },
    ],
  },
  // A chat message: the picture as a round avatar beside a speech bubble.
  bubble_chat: {
    layout: "bubble",
    body: { borderRadius: 24, padding: "18px 26px" },
    media: { borderRadius: "50%", overflow: "hidden", border: `4px solid ${fx("a")}` },
    mediaScale: 0.5,
    text: { textAlign: "left" },
    enter: once(
      [
        { opacity: 0, transform: "translateY(40px)" },
        { opacity: 1, transform: "none" },
      ],
      380,
      { easing: "cubic-bezier(.2,.9,.3,1.3)" },
    ),
    decor: [
      {
        kind: "tail",
        anchor: "body",
        style: () => ({
          left: -16,
          bottom: 18,
          width: 0,
          height: 0,
          borderTop: "14px solid transparent",
          borderRight: "18px solid var(--kv-card-bg)",
        }),
      },
    ],
  },
  // A sci-fi readout: cut corners, a target grid, ticks, a glitching arrival.
  cyber_hud: {
    layout: "row",
    body: {
      borderRadius: 0,
      clipPath: "polygon(0 18px, 18px 0, 100% 0, 100% calc(100% - 18px), calc(100% - 18px) 100%, 0 100%)",
    },
    text: { textTransform: "uppercase", letterSpacing: "0.06em" },
    enter: once(
      [
        { opacity: 0, transform: "translateX(-30px)" },
        { opacity: 1, transform: "translateX(18px)", offset: 0.3 },
        { opacity: 0.4, transform: "translateX(-8px)", offset: 0.55 },
        { opacity: 1, transform: "none" },
      ],
      500,
      { easing: "steps(6, end)" },
    ),
    decor: [
      {
        kind: "grid",
        anchor: "body",
        style: () => ({
          inset: 0,
          backgroundImage: `linear-gradient(${fx("a", true)} 1px, transparent 1px), linear-gradient(90deg, ${fx("a", true)} 1px, transparent 1px)`,
          backgroundSize: "18px 18px",
          opacity: 0.45,
        }),
      },
      { kind: "edge", anchor: "body", style: () => ({ left: 0, right: 0, top: 0, height: 3, background: fx("a") }) },
      {
        kind: "tick",
        count: 2,
        style: (i) => ({
          [i === 0 ? "left" : "right"]: -14,
          top: "20%",
          bottom: "20%",
          width: 6,
          background: fx(i === 0 ? "a" : "b"),
          zIndex: 2,
        }),
        motions: (i) => [loop([{ opacity: 1 }, { opacity: 0.2 }], 600 + i * 250, { easing: "steps(2, end)" })],
      },
    ],
  },
  // A retro game's dialogue box: hard white frame, pixel steps, a blinking arrow.
  pixel_quest: {
    layout: "row",
    body: { borderRadius: 0, border: "4px solid #fff", boxShadow: "0 0 0 4px #000, 10px 10px 0 4px rgba(0,0,0,0.6)" },
    media: { imageRendering: "pixelated" },
    text: { textShadow: "3px 3px 0 #000" },
    enter: once([{ transform: "scale(0.2)" }, { transform: "none" }], 500, { easing: "steps(5, end)" }),
    decor: [
      {
        kind: "arrow",
        anchor: "body",
        style: () => ({
          right: 16,
          bottom: 10,
          width: 0,
          height: 0,
          borderLeft: "10px solid transparent",
          borderRight: "10px solid transparent",
          borderTop: `13px solid ${fx("a")}`,
        }),
        motions: () => [loop([{ opacity: 1 }, { opacity: 0 }], 800, { easing: "steps(2, end)" })],
      },
    ],
  },
  // Every letter rides a wave across the line.
  letter_wave: {
    layout: "stack",
    body: { borderRadius: 0 },
    enter: once([{ opacity: 0 }, { opacity: 1 }], 400),
    letters: (i) =>
      loop([{ transform: "translateY(0)" }, { transform: "translateY(-0.32em)" }, { transform: "translateY(0)" }], 1300, { delay: i * 45 }),
    decor: [
      {
        kind: "scallop",
        count: 2,
        style: (i) => ({
          left: 0,
          right: 0,
          height: 14,
          [i === 0 ? "top" : "bottom"]: -13,
          backgroundImage: `radial-gradient(circle at 50% ${i === 0 ? "100%" : "0"}, ${fx(i === 0 ? "a" : "b")} 9px, transparent 10px)`,
          backgroundSize: "26px 14px",
        }),
      },
    ],
  },
  // A swallow-tailed ribbon that unrolls from its middle.
  ribbon_reveal: {
    layout: "stack",
    body: { borderRadius: 0, padding: "26px 64px", boxShadow: "0 10px 0 -4px rgba(0,0,0,0.35)" },
    enter: once([{ transform: "scaleX(0)" }, { transform: "scaleX(1)" }], 650, { easing: "cubic-bezier(.6,0,.2,1)" }),
    textEnter: once(
      [
        { opacity: 0, transform: "translateY(8px)" },
        { opacity: 1, transform: "none" },
      ],
      400,
      { delay: 450 },
    ),
    decor: [
      {
        kind: "stitch",
        anchor: "body",
        count: 2,
        style: (i) => ({ left: "4%", right: "4%", [i === 0 ? "top" : "bottom"]: 8, borderTop: `3px dashed ${fx("a")}` }),
      },
      {
        // The ribbon's ends, folded behind the band, each cut in a swallow tail.
        kind: "tail",
        count: 2,
        style: (i) => ({
          [i === 0 ? "left" : "right"]: -58,
          top: "50%",
          marginTop: -26,
          width: 44,
          height: 0,
          border: `34px solid ${fx("a")}`,
          [i === 0 ? "borderLeftColor" : "borderRightColor"]: "transparent",
          zIndex: -1,
        }),
      },
    ],
  },
  // Sparks circling the picture on its own orbit.
  orbit_spark: {
    layout: "row",
    body: { borderRadius: 26, border: `1px solid ${fx("a", true)}` },
    media: { borderRadius: "50%" },
    enter: once(
      [
        { opacity: 0, transform: "scale(0.7)" },
        { opacity: 1, transform: "none" },
      ],
      550,
    ),
    decor: [
      { kind: "orbit", anchor: "media", style: () => ({ inset: -18, borderRadius: "50%", border: `2px dashed ${fx("a", true)}` }) },
      {
        kind: "spark",
        anchor: "media",
        count: 3,
        style: (i) => ({
          inset: -18,
          borderRadius: "50%",
          background: `radial-gradient(circle at 50% 0, ${fx(slots[i])} 0 7px, transparent 8px)`,
        }),
        motions: (i) => [
          loop([{ transform: `rotate(${i * 120}deg)` }, { transform: `rotate(${i * 120 + 360}deg)` }], 2400 + i * 700, {
            easing: "linear",
          }),
        ],
      },
    ],
  },
  // A drop that lands and sends rings out from the picture on a turning blob.
  liquid_echo: {
    layout: "stack",
    body: { borderRadius: "48px 48px 48px 48px / 64px 64px 64px 64px" },
    media: { borderRadius: "50%" },
    enter: once(
      [
        { opacity: 0, transform: "scale(0.4, 0.1)" },
        { opacity: 1, transform: "scale(1.08, 0.92)", offset: 0.5 },
        { transform: "scale(0.97, 1.03)", offset: 0.75 },
        { transform: "none" },
      ],
      700,
    ),
    decor: [
      {
        kind: "blob",
        anchor: "media",
        style: () => ({ inset: "-12%", borderRadius: "42% 58% 55% 45% / 50% 42% 58% 50%", background: fx("a", true) }),
        motions: () => [loop([{ transform: "rotate(0deg)" }, { transform: "rotate(360deg)" }], 9000, { easing: "linear" })],
      },
      {
        kind: "ripple",
        anchor: "media",
        count: 2,
        style: () => ({ inset: 0, borderRadius: "50%", border: `3px solid ${fx("a")}`, opacity: 0 }),
        motions: (i) => [
          loop(
            [
              { transform: "scale(1)", opacity: 0.8 },
              { transform: "scale(1.7)", opacity: 0 },
            ],
            2400,
            { delay: i * 1200, easing: "ease-out" },
          ),
        ],
      },
    ],
  },
  // Glass shards that fly in from every side around a slanted pane.
  prism_shards: {
    layout: "stack",
    body: { borderRadius: 0, transform: "skewX(-8deg)", padding: "24px 64px" },
    media: { transform: "skewX(8deg)" },
    text: { transform: "skewX(8deg)" },
    enter: once([{ transform: "scale(0.82)" }, { transform: "scale(1.03)", offset: 0.75 }, { transform: "none" }], 560),
    decor: [
      {
        kind: "shard",
        count: 6,
        style: (i) => ({
          ...around(i, 6),
          width: 0,
          height: 0,
          marginLeft: -32,
          marginTop: -44,
          borderLeft: "32px solid transparent",
          borderRight: "32px solid transparent",
          borderBottom: `124px solid ${fx(slots[i % 3])}`,
          transform: `rotate(${i * 60 + 15}deg)`,
          opacity: 0.85,
          zIndex: i % 2 === 0 ? 2 : -1,
        }),
        motions: (i) => [
          once(
            [
              { transform: `translate(${(i % 2 ? 1 : -1) * 260}px, ${(i < 3 ? -1 : 1) * 180}px) rotate(${i * 60 + 200}deg)`, opacity: 0 },
              { transform: `rotate(${i * 60 + 15}deg)`, opacity: 0.85 },
            ],
            700,
            { delay: i * 40, easing: "cubic-bezier(.2,.8,.2,1)" },
          ),
        ],
      },
    ],
  },
  // The card beats like a heart while hearts rise from it.
  heart_beat: {
    layout: "stack",
    body: { borderRadius: 28, border: `3px solid ${fx("a")}` },
    enter: once(
      [
        { opacity: 0, transform: "scale(0.5)" },
        { opacity: 1, transform: "none" },
      ],
      450,
    ),
    idle: loop(
      [
        { transform: "scale(1)" },
        { transform: "scale(1.05)", offset: 0.14 },
        { transform: "scale(1)", offset: 0.28 },
        { transform: "scale(1.03)", offset: 0.42 },
        { transform: "scale(1)" },
      ],
      1100,
      { easing: "ease-out" },
    ),
    decor: [
      {
        kind: "heart",
        count: 6,
        glyph: "♥",
        style: (i) => ({
          left: `${8 + i * 16}%`,
          bottom: "10%",
          fontSize: 30 + (i % 3) * 10,
          lineHeight: 1,
          color: fx(slots[i % 3]),
          zIndex: 2,
          opacity: 0,
        }),
        motions: (i) => [
          loop(
            [
              { transform: "translateY(0) scale(0.6)", opacity: 0 },
              { opacity: 1, offset: 0.2 },
              { transform: "translateY(-180px) scale(1.1)", opacity: 0 },
            ],
            2600,
            { delay: i * 430, easing: "ease-out" },
          ),
        ],
      },
    ],
  },
  // Rays of light turning behind the picture, stars twinkling around the card.
  starlight_burst: {
    layout: "stack",
    body: { borderRadius: 22, boxShadow: `0 0 40px ${fx("a", true)}` },
    enter: once([{ transform: "scale(0.3)" }, { transform: "scale(1.08)", offset: 0.7 }, { transform: "none" }], 550),
    decor: [
      {
        kind: "rays",
        anchor: "media",
        style: () => ({
          inset: "-42%",
          borderRadius: "50%",
          background: `repeating-conic-gradient(${fx("a")} 0deg 8deg, transparent 8deg 20deg)`,
          WebkitMaskImage: "radial-gradient(closest-side, #000 30%, transparent)",
        }),
        motions: () => [loop([{ transform: "rotate(0deg)" }, { transform: "rotate(360deg)" }], 24000, { easing: "linear" })],
      },
      {
        kind: "star",
        count: 6,
        glyph: "✦",
        style: (i) => ({ ...around(i, 6), fontSize: 26 + (i % 2) * 14, lineHeight: 1, color: fx(slots[i % 3]), zIndex: 2 }),
        motions: (i) => [
          loop(
            [
              { transform: "scale(0.4)", opacity: 0.3 },
              { transform: "scale(1.1)", opacity: 1 },
              { transform: "scale(0.4)", opacity: 0.3 },
            ],
            1600,
            { delay: i * 260 },
          ),
        ],
      },
    ],
  },
  // A hologram projected up from a line, scan lines and a bright band passing.
  holo_scan: {
    layout: "row",
    body: { borderRadius: 10, border: `1px solid ${fx("a")}`, boxShadow: `0 0 26px ${fx("a", true)}`, overflow: "hidden" },
    media: { opacity: 0.85 },
    text: { textShadow: `0 0 6px ${fx("a")}` },
    enter: once(
      [
        { transform: "scaleY(0.02)", opacity: 0.3 },
        { transform: "scaleY(1)", opacity: 1 },
      ],
      600,
    ),
    idle: loop([{ opacity: 1 }, { opacity: 0.82, offset: 0.48 }, { opacity: 1, offset: 0.52 }, { opacity: 1 }], 3000),
    decor: [
      {
        kind: "lines",
        anchor: "body",
        style: () => ({
          inset: 0,
          backgroundImage: `repeating-linear-gradient(to bottom, ${fx("a", true)} 0 1px, transparent 1px 4px)`,
          opacity: 0.5,
        }),
      },
      {
        kind: "band",
        anchor: "body",
        style: () => ({
          left: 0,
          right: 0,
          top: 0,
          height: "100%",
          background: `linear-gradient(to bottom, transparent 40%, ${fx("a", true)} 50%, transparent 60%)`,
        }),
        motions: () => [loop([{ transform: "translateY(-100%)" }, { transform: "translateY(100%)" }], 2200, { easing: "linear" })],
      },
    ],
  },
  // Petals drifting down across a leaf-cornered card.
  petal_drift: {
    layout: "stack",
    body: { borderRadius: "34px 4px 34px 4px", border: `1px solid ${fx("a", true)}` },
    enter: once(
      [
        { opacity: 0, transform: "translateY(-20px)" },
        { opacity: 1, transform: "none" },
      ],
      700,
    ),
    decor: [
      {
        kind: "petal",
        count: 9,
        style: (i) => ({
          left: `${4 + i * 11}%`,
          top: "-18%",
          width: 18,
          height: 13,
          borderRadius: "80% 0 80% 0",
          background: fx(i % 2 ? "b" : "a"),
          zIndex: 2,
          opacity: 0,
        }),
        motions: (i) => [
          loop(
            [
              { transform: "translate(0, 0) rotate(0deg)", opacity: 0 },
              { opacity: 1, offset: 0.15 },
              { opacity: 1, offset: 0.8 },
              { transform: `translate(${i % 2 ? -40 : 40}px, 230px) rotate(${i % 2 ? -300 : 300}deg)`, opacity: 0 },
            ],
            4000 + (i % 3) * 500,
            { delay: i * 420, easing: "linear" },
          ),
        ],
      },
    ],
  },
  // An equaliser dancing along the bottom of the card.
  sound_spectrum: {
    layout: "row",
    body: { borderRadius: 16, overflow: "hidden", paddingBottom: 40 },
    enter: once(
      [
        { opacity: 0, transform: "translateY(30px)" },
        { opacity: 1, transform: "none" },
      ],
      450,
    ),
    decor: [
      {
        kind: "bar",
        anchor: "body",
        count: 16,
        style: (i) => ({
          left: `${i * 6.25 + 0.8}%`,
          bottom: 0,
          width: "4.6%",
          height: 34,
          borderRadius: "4px 4px 0 0",
          background: `linear-gradient(to top, ${fx("a")}, ${fx("b")})`,
          transformOrigin: "50% 100%",
        }),
        motions: (i) => [
          loop(
            [
              { transform: "scaleY(0.15)" },
              { transform: "scaleY(1)" },
              { transform: "scaleY(0.35)" },
              { transform: "scaleY(0.8)" },
              { transform: "scaleY(0.15)" },
            ],
            700 + ((i * 53) % 400),
            {
              easing: "linear",
            },
          ),
        ],
      },
    ],
  },
  // A rough brush stroke that is painted in from the left, flicking drops of ink.
  ink_brush: {
    layout: "stack",
    body: {
      borderRadius: 0,
      padding: "30px 54px",
      clipPath: "polygon(2% 14%, 12% 3%, 40% 7%, 68% 0, 97% 9%, 100% 42%, 96% 86%, 70% 100%, 36% 93%, 9% 100%, 0 68%)",
    },
    frame: { transformOrigin: "0 50%" },
    enter: once(
      [{ transform: "scaleX(0.02) skewX(-20deg)" }, { transform: "scaleX(1.03) skewX(-4deg)", offset: 0.7 }, { transform: "none" }],
      700,
      {
        easing: "cubic-bezier(.5,0,.2,1)",
      },
    ),
    decor: [
      {
        kind: "stroke",
        anchor: "body",
        style: () => ({ inset: 0, background: `linear-gradient(90deg, ${fx("a", true)}, transparent 75%)` }),
      },
      // Drops of ink flicked from the end of the stroke.
      {
        kind: "drop",
        count: 3,
        style: (i) => ({
          right: -18 - i * 16,
          top: `${30 + i * 18}%`,
          width: 12 - i * 3,
          height: 12 - i * 3,
          borderRadius: "50%",
          background: fx("a"),
          zIndex: 2,
        }),
        motions: (i) => [
          once(
            [
              { opacity: 0, transform: "translateX(-30px)" },
              { opacity: 1, transform: "none" },
            ],
            300,
            { delay: 600 + i * 70 },
          ),
        ],
      },
    ],
  },
  // A sheet of paper that unfolds downwards, its crease and folded corner kept.
  origami_unfold: {
    layout: "stack",
    frame: { transformOrigin: "50% 0" },
    body: { borderRadius: 4 },
    enter: once(
      [
        { transform: "perspective(900px) rotateX(-90deg)", opacity: 0 },
        { transform: "perspective(900px) rotateX(18deg)", opacity: 1, offset: 0.65 },
        { transform: "perspective(900px) rotateX(0deg)" },
      ],
      800,
    ),
    decor: [
      {
        kind: "crease",
        anchor: "body",
        style: () => ({
          inset: 0,
          background:
            "linear-gradient(135deg, transparent 49.6%, rgba(255,255,255,0.22) 50%, transparent 50.4%), linear-gradient(45deg, transparent 49.6%, rgba(255,255,255,0.14) 50%, transparent 50.4%), linear-gradient(90deg, rgba(255,255,255,0.06), transparent 50%, rgba(0,0,0,0.25))",
        }),
      },
      {
        kind: "corner",
        anchor: "body",
        style: () => ({
          top: 0,
          right: 0,
          width: 72,
          height: 72,
          background: `linear-gradient(225deg, transparent 50%, ${fx("a")} 50%)`,
          boxShadow: "-4px 4px 8px rgba(0,0,0,0.35)",
        }),
      },
    ],
  },
  // A film frame behind gate doors that slide open.
  cinema_gate: {
    layout: "stack",
    frame: { overflow: "hidden" },
    body: { borderRadius: 0, borderTop: "28px solid #000", borderBottom: "28px solid #000" },
    enter: once([{ opacity: 0 }, { opacity: 1 }], 200),
    decor: [
      {
        kind: "sprockets",
        anchor: "body",
        count: 2,
        style: (i) => ({
          left: 0,
          right: 0,
          [i === 0 ? "top" : "bottom"]: -20,
          height: 12,
          backgroundImage: "repeating-linear-gradient(90deg, rgba(255,255,255,0.7) 0 14px, transparent 14px 30px)",
        }),
      },
      {
        kind: "door",
        count: 2,
        // Open when at rest: the motion closes them first, then slides them apart.
        style: (i) => ({
          top: 0,
          bottom: 0,
          width: "50%",
          [i === 0 ? "left" : "right"]: 0,
          background: "#050505",
          borderRight: i === 0 ? `2px solid ${fx("a")}` : undefined,
          borderLeft: i === 1 ? `2px solid ${fx("a")}` : undefined,
          transform: `translateX(${i === 0 ? -101 : 101}%)`,
          zIndex: 3,
        }),
        motions: (i) => [
          once([{ transform: "translateX(0)" }, { transform: `translateX(${i === 0 ? -101 : 101}%)` }], 900, {
            delay: 200,
            easing: "ease-in-out",
          }),
        ],
      },
    ],
  },
  // A turning ring of colour around the picture, the card opening out of it.
  portal_ring: {
    layout: "row",
    body: { borderRadius: 999, padding: "22px 56px 22px 30px" },
    media: { borderRadius: "50%" },
    enter: once(
      [
        { transform: "scale(0) rotate(-90deg)", opacity: 0 },
        { transform: "none", opacity: 1 },
      ],
      700,
      { easing: "cubic-bezier(.2,.8,.2,1.2)" },
    ),
    decor: [
      {
        kind: "glow",
        anchor: "media",
        style: () => ({ inset: -30, borderRadius: "50%", background: `radial-gradient(closest-side, ${fx("a", true)}, transparent)` }),
      },
      {
        kind: "ring",
        anchor: "media",
        style: () => ({
          inset: -16,
          borderRadius: "50%",
          background: `conic-gradient(${fx("a")}, ${fx("b")}, ${fx("c")}, ${fx("a")})`,
          WebkitMaskImage: "radial-gradient(closest-side, transparent 84%, #000 86%)",
        }),
        motions: () => [loop([{ transform: "rotate(0deg)" }, { transform: "rotate(360deg)" }], 3000, { easing: "linear" })],
      },
    ],
  },
  // The card flies in from the top left, a comet's tail behind it.
  comet_trail: {
    layout: "row",
    body: { borderRadius: "999px 22px 22px 999px" },
    media: { borderRadius: "50%" },
    enter: once(
      [
        { transform: "translate(-600px, -240px) rotate(-8deg)", opacity: 0 },
        { transform: "translate(20px, 8px)", opacity: 1, offset: 0.8 },
        { transform: "none" },
      ],
      900,
      { easing: "cubic-bezier(.2,.8,.2,1)" },
    ),
    decor: [
      {
        kind: "tail",
        style: () => ({
          right: "96%",
          top: "22%",
          height: "56%",
          width: "80%",
          borderRadius: 999,
          background: `linear-gradient(to left, ${fx("a")}, ${fx("b", true)} 35%, transparent)`,
          transformOrigin: "100% 50%",
          zIndex: -1,
        }),
        motions: () => [
          loop(
            [
              { opacity: 0.55, transform: "scaleX(0.92)" },
              { opacity: 1, transform: "scaleX(1)" },
            ],
            1400,
            { direction: "alternate" },
          ),
        ],
      },
      {
        kind: "sparkle",
        count: 4,
        glyph: "✧",
        style: (i) => ({
          right: `${100 + i * 16}%`,
          top: `${18 + (i % 2) * 52}%`,
          fontSize: 22,
          lineHeight: 1,
          color: fx(slots[i % 3]),
          zIndex: -1,
        }),
        motions: (i) => [
          loop(
            [
              { opacity: 0.2, transform: "scale(0.6)" },
              { opacity: 1, transform: "scale(1.1)" },
            ],
            900,
            { delay: i * 220, direction: "alternate" },
          ),
        ],
      },
    ],
  },
};

export function designFor(name: string | undefined): AlertDesign {
  return ALERT_DESIGNS[(name ?? "") as DisplayInterface] ?? ALERT_DESIGNS.clean_center;
}

/** Three colours per palette; "auto" is the profile's own donor, method and amount colours. */
export const PALETTE_COLORS: Record<Exclude<EffectPalette, "auto">, readonly [string, string, string]> = {
  aurora: ["#34d399", "#60a5fa", "#a78bfa"],
  sakura: ["#f9a8d4", "#fbcfe8", "#f472b6"],
  ocean: ["#38bdf8", "#0ea5e9", "#22d3ee"],
  mint: ["#6ee7b7", "#a7f3d0", "#10b981"],
  sunset: ["#fb923c", "#f43f5e", "#facc15"],
  gold: ["#facc15", "#fde68a", "#d97706"],
  candy: ["#f472b6", "#a78bfa", "#fde047"],
  mono: ["#f8fafc", "#94a3b8", "#475569"],
};

export function paletteColors(
  palette: string | undefined,
  accents: { donorColor: string; methodColor: string; amountColor: string },
): readonly [string, string, string] {
  const named = PALETTE_COLORS[(palette ?? "") as keyof typeof PALETTE_COLORS];
  return named ?? [accents.donorColor, accents.methodColor, accents.amountColor];
}

/** "#rrggbb" with an opacity in percent as rgba(); anything else unchanged. */
export function hexToRgba(hex: string, opacityPercent: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return hex;
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${Math.max(0, Math.min(100, opacityPercent)) / 100})`;
}
