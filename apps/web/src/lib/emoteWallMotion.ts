// How the emote wall's items move: one path function per motion style, a
// table the page's renderer reads. A path is pure: it takes the item's seeded
// start (random draws, size, launch side, the rule's spread and bounce), the
// motion time (seconds on the item's clock times the rule's speed) and the
// area's size in pixels, and answers where the item's centre is, inside the
// area, with its turn, scale and opacity. The rule's duration only decides
// how long an item stays; a faster speed runs the same path faster.
//
// Beside the table, `separate` keeps items of rules with collisions on apart
// and inside their areas, rebounding by the rule's bounce.

import { EMOTE_WALL } from "../generated/documentRules";

/** The motion styles a rule may name: the program's own list. */
export const MOTION_MODES = EMOTE_WALL.rule.mode.words;

export type MotionMode = (typeof MOTION_MODES)[number];

/** The styles that throw items in from a side, and so read the rule's launch side. */
export const SIDED_MODES: ReadonlySet<string> = new Set([
  "corners",
  "side_throw",
  "shooting_star",
  "wave",
  "parade",
  "corners_drop",
  "side_drop",
]);

/** The styles whose items land on the area's floor and rebound by the rule's bounce. */
export const LANDING_MODES: ReadonlySet<string> = new Set([
  "bounce",
  "side_throw",
  "corners_drop",
  "side_drop",
  "fountain_drop",
  "jump_drop",
]);

export interface Box {
  w: number;
  h: number;
}

export interface ItemStart {
  index: number;
  count: number;
  /** Pixels, the size variation already applied. */
  size: number;
  /** Eight draws in [0, 1) of the effect's seeded random source, this item's own. */
  r: readonly number[];
  /** Four draws shared by every item of the effect (one rocket, one wind). */
  shared: readonly number[];
  /** 1: thrown in from the left, moving right; -1: from the right. */
  side: 1 | -1;
  /** The side of the whole effect, for the styles that move as one line. */
  lineSide: 1 | -1;
  /** The rule's spread, 0 to 1. */
  spread: number;
  /** The rule's bounce as a restitution, 0 to 1. */
  bounce: number;
}

export interface Pose {
  x: number;
  y: number;
  /** Degrees. */
  angle: number;
  scale: number;
  /** 0 to 1, before the rule's opacity and the item's fade in and out. */
  alpha: number;
}

export type PathFn = (item: ItemStart, s: number, box: Box) => Pose;

const TAU = Math.PI * 2;
/** Downward pull of the falling styles, in area heights per second squared. */
const GRAVITY = 2.4;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const wrap = (v: number, m: number) => ((v % m) + m) % m;
const easeOut = (k: number) => 1 - (1 - clamp(k, 0, 1)) ** 3;
const pose = (x: number, y: number, angle = 0, scale = 1, alpha = 1): Pose => ({ x, y, angle, scale, alpha });

/** A value inside [lo, hi], around its middle, as widely as the spread allows. */
function band(r: number, spread: number, lo: number, hi: number): number {
  if (hi <= lo) return (lo + hi) / 2;
  return (lo + hi) / 2 + (r - 0.5) * Math.max(0.05, spread) * (hi - lo);
}

/** Fades a repeating path in and out at the ends of each round, so a wrap never pops. */
function roundFade(phase: number): number {
  const p = wrap(phase, 1);
  return clamp(Math.min(p, 1 - p) / 0.08, 0, 1);
}

/** The limits of an item's centre inside the area. */
function inner(item: ItemStart, box: Box) {
  const half = Math.min(item.size / 2, box.w / 2, box.h / 2);
  return { x0: half, x1: box.w - half, y0: half, y1: box.h - half, half };
}

/** Folds a coordinate back inside [lo, hi], each rebound keeping `e` of the overshoot. */
export function fold(v: number, lo: number, hi: number, e: number): number {
  if (hi <= lo) return (lo + hi) / 2;
  let x = v;
  for (let i = 0; i < 8 && (x < lo || x > hi); i += 1) x = x > hi ? hi - (x - hi) * e : lo + (lo - x) * e;
  return clamp(x, lo, hi);
}

/**
 * A thrown body under gravity: it lands on the floor `floorY` and rebounds
 * with restitution `e` until it rests; the sides fold it back with the same
 * `e`. Horizontal motion slows by air drag so a landed item comes to rest.
 */
export function ballistic(
  x0: number,
  y0: number,
  vx: number,
  vy: number,
  g: number,
  s: number,
  floorY: number,
  e: number,
  xLo: number,
  xHi: number,
): { x: number; y: number; landed: boolean } {
  const drag = 0.9;
  const x = fold(x0 + (vx * (1 - Math.exp(-drag * s))) / drag, xLo, xHi, e);
  let y = y0;
  let v = vy;
  let t = s;
  let landed = false;
  for (let hop = 0; hop < 40; hop += 1) {
    // Time until the floor: y + v t + g t^2 / 2 = floorY.
    const c = y - floorY;
    const disc = v * v - 2 * g * c;
    const hit = disc < 0 ? Infinity : (-v + Math.sqrt(disc)) / g;
    if (t <= hit) return { x, y: Math.min(floorY, y + v * t + (g * t * t) / 2), landed };
    t -= hit;
    landed = true;
    const impact = v + g * hit;
    v = -impact * e;
    y = floorY;
    if (-v < g * 0.02) return { x, y: floorY, landed };
  }
  return { x, y: floorY, landed };
}

/** A pure hash of two numbers to [0, 1), for the styles that pick a new spot now and then. */
export function hash01(a: number, b: number): number {
  let h = Math.imul((a * 4294967296) >>> 0, 0x9e3779b1) ^ Math.imul(b + 0x7f4a7c15, 0x85ebca6b);
  h = Math.imul(h ^ (h >>> 15), 0x2c1b3c6d);
  h = Math.imul(h ^ (h >>> 12), 0x297a2d39);
  return ((h ^ (h >>> 15)) >>> 0) / 4294967296;
}

function fallingPath(fallSeconds: number, sway: (item: ItemStart, s: number, box: Box) => [number, number]): PathFn {
  return (item, s, box) => {
    const { x0, x1, half } = inner(item, box);
    const phase = s / fallSeconds + item.r[1];
    const y = -half + wrap(phase, 1) * (box.h + 2 * half);
    const [dx, angle] = sway(item, s, box);
    return pose(band(item.r[0], item.spread, x0, x1) + dx, y, angle, 1, roundFade(phase));
  };
}

/** A drop that lands on the floor: from where, how fast, and its rebounds. */
function landingPath(start: (item: ItemStart, box: Box) => [number, number, number, number]): PathFn {
  return (item, s, box) => {
    const { x0, x1, y1 } = inner(item, box);
    const [px, py, vx, vy] = start(item, box);
    const p = ballistic(px, py, vx, vy, GRAVITY * box.h, s, y1, item.bounce, x0, x1);
    const spin = (item.r[5] - 0.5) * 240 * Math.min(s, 1.5);
    return pose(p.x, p.y, spin);
  };
}

/** A throw that flies through and out, thrown again each round of `seconds`. */
function throughPath(seconds: number, start: (item: ItemStart, box: Box) => [number, number, number, number], g: number): PathFn {
  return (item, s, box) => {
    const phase = s / seconds + item.r[6] * 0.5;
    const t = wrap(phase, 1) * seconds;
    const [px, py, vx, vy] = start(item, box);
    const x = px + vx * t;
    const y = py + vy * t + (g * box.h * t * t) / 2;
    // Tilted a little along the flight, not turned head first.
    const heading = (Math.atan2(vy + g * box.h * t, vx) * 180) / Math.PI;
    return pose(x, y, heading / 4, 1, roundFade(phase));
  };
}

function centre(box: Box) {
  return { cx: box.w / 2, cy: box.h / 2, radius: Math.min(box.w, box.h) / 2 };
}

export const MOTIONS: Record<MotionMode, PathFn> = {
  // Rises gently from the bottom with a slow sway, like a bubble.
  float: (item, s, box) => {
    const { x0, x1, half } = inner(item, box);
    const phase = s / 4 + item.r[1] * 0.3;
    const sway = Math.sin(TAU * (s / 2.6 + item.r[2]));
    const y = box.h + half - wrap(phase, 1) * (box.h + 2 * half);
    return pose(band(item.r[0], item.spread, x0, x1) + sway * 0.035 * box.w, y, sway * 8, 1, roundFade(phase));
  },
  // Falls straight and fast, over and over.
  rain: fallingPath(1.1, (item, s, box) => [0.02 * box.w * wrap(s / 1.1 + item.r[1], 1), 0]),
  // Falls slowly, swaying.
  snow: fallingPath(5.5, (item, s, box) => {
    const a = Math.sin(TAU * (s / 3.2 + item.r[2]));
    return [a * 0.05 * box.w + Math.sin(TAU * (s / 1.3 + item.r[3])) * 0.015 * box.w, a * 20];
  }),
  // Dropped in from the top, bouncing on the floor like a ball.
  bounce: landingPath((item, box) => {
    const { x0, x1, half } = inner(item, box);
    return [band(item.r[0], item.spread, x0, x1), half + item.r[1] * 0.25 * box.h, (item.r[2] - 0.5) * 0.6 * box.w, 0];
  }),
  // Flies in from the corners and gathers near the middle.
  corners: (item, s, box) => {
    const { x0, x1, y0, y1 } = inner(item, box);
    const left = item.side === 1;
    const top = item.r[4] < 0.5;
    const sx = left ? x0 : x1;
    const sy = top ? y0 : y1;
    const tx = band(item.r[0], item.spread * 0.6, x0, x1);
    const ty = band(item.r[1], item.spread * 0.6, y0, y1);
    const k = easeOut(s / 1.2);
    const drift = Math.sin(TAU * (s / 3 + item.r[2])) * 0.015 * box.w;
    return pose(sx + (tx - sx) * k + drift * k, sy + (ty - sy) * k, (1 - k) * (left ? -40 : 40));
  },
  // Thrown across in a high arc from one side and out past the other.
  side_throw: throughPath(
    1.8,
    (item, box) => {
      const { half } = inner(item, box);
      const x = item.side === 1 ? -half : box.w + half;
      return [
        x,
        band(item.r[1], item.spread, 0.55 * box.h, 0.95 * box.h),
        item.side * (0.6 + 0.35 * item.r[2]) * box.w,
        -(1.3 + 0.5 * item.r[3]) * box.h,
      ];
    },
    GRAVITY,
  ),
  // Shot up from the bottom middle in a fan and falling back out.
  fountain: throughPath(
    1.6,
    (item, box) => {
      const { half } = inner(item, box);
      return [
        box.w / 2 + (item.r[0] - 0.5) * 0.05 * box.w,
        box.h + half,
        (item.r[2] - 0.5) * 1.2 * item.spread * box.w,
        -(1.75 + 0.35 * item.r[3]) * box.h,
      ];
    },
    GRAVITY,
  ),
  // Hops in place along the floor, again and again.
  jump: (item, s, box) => {
    const { x0, x1, y1 } = inner(item, box);
    const period = 0.7 + 0.25 * item.r[1];
    const hop = Math.abs(Math.sin(Math.PI * (s / period + item.r[2])));
    const squash = 1 - 0.12 * (1 - hop) ** 6;
    return pose(band(item.r[0], item.spread, x0, x1), y1 - hop * (0.25 + 0.2 * item.r[3]) * box.h, (hop - 0.5) * 10, squash);
  },
  // Leaps up from the floor and fades away at the top of its leap.
  jump_fade: (item, s, box) => {
    const { x0, x1, y1 } = inner(item, box);
    const vy = (1.4 + 0.4 * item.r[3]) * box.h;
    const apex = vy / (GRAVITY * box.h);
    const round = apex * 1.25;
    const t = wrap(s + item.r[1] * round, round);
    const y = y1 - vy * t + (GRAVITY * box.h * t * t) / 2;
    return pose(band(item.r[0], item.spread, x0, x1) + (item.r[2] - 0.5) * 0.1 * box.w * t, y, 0, 1, clamp(1 - t / apex, 0, 1));
  },
  // Streaks down across the top from one side, one star after another.
  shooting_star: (item, s, box) => {
    const { half } = inner(item, box);
    const round = 1.6;
    const t = wrap(s + item.r[1] * round, round);
    const vx = item.side * 1.4 * box.w;
    const vy = 0.45 * box.h;
    const x = (item.side === 1 ? -half : box.w + half) + vx * t;
    const y = box.h * (0.05 + 0.35 * item.r[0] * Math.max(0.2, item.spread)) + vy * t;
    const across = (box.w + 2 * half) / Math.abs(vx);
    return pose(x, y, (Math.atan2(vy, vx) * 180) / Math.PI, 1, t < across ? roundFade(t / across) : 0);
  },
  // Thrown up from the bottom, then fluttering down slowly, spinning.
  confetti: (item, s, box) => {
    const { x0, x1, half } = inner(item, box);
    const k = 2.2;
    const fall = (0.9 * box.h) / k;
    const vy = -(2.2 + 0.6 * item.r[3]) * box.h;
    const vx = (item.r[2] - 0.5) * 1.6 * Math.max(0.1, item.spread) * box.w;
    const decay = (1 - Math.exp(-k * s)) / k;
    const y = box.h + half + fall * s + (vy - fall) * decay;
    const x = band(item.r[0], item.spread * 0.5, x0, x1) + vx * decay + Math.sin(TAU * (s / 0.9 + item.r[4])) * 0.025 * box.w;
    return pose(x, y, (item.r[5] - 0.5) * 720 * s, 1, y > box.h + half ? 0 : 1);
  },
  // Bursts out of the middle in every direction and stays spread.
  burst: (item, s, box) => {
    const { cx, cy, radius } = centre(box);
    const angle = (TAU * item.index) / item.count + (item.r[1] - 0.5) * 0.6;
    const reach = radius * (0.3 + 0.65 * item.spread) * (0.6 + 0.4 * item.r[2]);
    const d = reach * (1 - Math.exp(-3.5 * s));
    return pose(cx + Math.cos(angle) * d, cy + Math.sin(angle) * d, 0, 0.4 + 0.6 * easeOut(s / 0.3));
  },
  // Winds outward from the middle, round and round.
  spiral: (item, s, box) => {
    const { cx, cy, radius } = centre(box);
    const phase = s / 4 + item.index / item.count;
    const out = wrap(phase, 1);
    const angle = (TAU * item.index) / item.count + 3 * Math.PI * out + TAU * 0.2 * s;
    const reach = radius * (0.35 + 0.6 * item.spread) * out;
    return pose(cx + Math.cos(angle) * reach, cy + Math.sin(angle) * reach, 0, 0.5 + 0.5 * out, roundFade(phase));
  },
  // Circles the middle of the area, a lap every four seconds.
  orbit: (item, s, box) => {
    const { cx, cy, radius } = centre(box);
    const ring = 0.55 + 0.2 * (item.index % 3);
    const reach = (radius - item.size / 2) * ring * (0.45 + 0.55 * item.spread);
    const angle = (TAU * item.index) / item.count + TAU * (s / 4);
    return pose(cx + Math.cos(angle) * reach, cy + Math.sin(angle) * reach);
  },
  // Travels across on a sine wave, one item after another.
  wave: (item, s, box) => {
    const { half } = inner(item, box);
    const phase = s / 4 - item.index * 0.05 + item.r[1] * 0.1;
    const along = wrap(phase, 1);
    const x = item.lineSide === 1 ? -half + along * (box.w + 2 * half) : box.w + half - along * (box.w + 2 * half);
    const lift = (0.08 + 0.3 * item.spread) * box.h;
    const wave = Math.sin(TAU * 2 * along);
    return pose(x, box.h / 2 + wave * lift, Math.cos(TAU * 2 * along) * 25 * item.lineSide, 1, roundFade(phase));
  },
  // Marches across in one line at one height, bobbing in step.
  parade: (item, s, box) => {
    const { half } = inner(item, box);
    const span = box.w + 2 * half;
    const gap = item.size * 1.3;
    const along = wrap(s * 0.2 * box.w - item.index * gap, span);
    const x = item.lineSide === 1 ? -half + along : box.w + half - along;
    const y = box.h * (0.5 + (item.shared[0] - 0.5) * 0.6 * item.spread) - Math.abs(Math.sin(TAU * s * 1.2 + item.index)) * 0.04 * box.h;
    return pose(x, y, Math.sin(TAU * s * 1.2 + item.index) * 8, 1, roundFade(along / span));
  },
  // Pops up at one spot, then another, and another.
  random: (item, s, box) => {
    const { x0, x1, y0, y1 } = inner(item, box);
    const hop = s / 0.9 + item.r[1];
    const n = Math.floor(hop);
    const k = hop - n;
    const x = band(hash01(item.r[2], n), item.spread, x0, x1);
    const y = band(hash01(item.r[3], n), item.spread, y0, y1);
    const pop = Math.sin(Math.PI * k) ** 0.4;
    return pose(x, y, 0, 0.3 + 0.7 * pop, pop);
  },
  // Stays where it appears.
  fixed: (item, _s, box) => {
    const { x0, x1, y0, y1 } = inner(item, box);
    return pose(band(item.r[0], item.spread, x0, x1), band(item.r[1], item.spread, y0, y1));
  },
  // Stays where it appears and beats like a heart.
  pulse: (item, s, box) => {
    const { x0, x1, y0, y1 } = inner(item, box);
    const beat = Math.sin(Math.PI * (s / 0.55 + item.r[2])) ** 2;
    return pose(band(item.r[0], item.spread, x0, x1), band(item.r[1], item.spread, y0, y1), 0, 0.85 + 0.35 * beat);
  },
  // One rocket rises from the bottom and bursts into the effect's items, which droop and fade.
  fireworks: (item, s, box) => {
    const { half } = inner(item, box);
    const { radius } = centre(box);
    const round = 3;
    const t = wrap(s, round);
    const bx = box.w * (0.25 + 0.5 * item.shared[0]);
    const by = box.h * (0.22 + 0.2 * item.shared[1]);
    const launch = 0.6;
    if (t < launch) {
      const k = easeOut(t / launch);
      return pose(bx, box.h + half + (by - box.h - half) * k, 0, 0.45, 1);
    }
    const u = t - launch;
    const angle = (TAU * item.index) / item.count + (item.r[1] - 0.5) * 0.4;
    const reach = radius * (0.3 + 0.6 * item.spread) * (0.7 + 0.3 * item.r[2]);
    const d = reach * (1 - Math.exp(-3 * u));
    const droop = 0.12 * box.h * u * u;
    return pose(
      bx + Math.cos(angle) * d,
      by + Math.sin(angle) * d + droop,
      0,
      0.45 + 0.55 * easeOut(u / 0.3),
      clamp(1 - (u - 0.8) / 1.4, 0, 1),
    );
  },
  // Drawn in toward the middle, turning faster as it nears, like water down a drain.
  swirl: (item, s, box) => {
    const { cx, cy, radius } = centre(box);
    const phase = s / 3 + item.index / item.count;
    const k = wrap(phase, 1);
    const angle = (TAU * item.index) / item.count + TAU * (1.5 * k + 1.5 * k * k);
    const reach = radius * (0.4 + 0.55 * item.spread) * (1 - k);
    return pose(cx + Math.cos(angle) * reach, cy + Math.sin(angle) * reach, -360 * k, 1 - 0.5 * k, roundFade(phase));
  },
  // Appears anywhere and floats slowly its own way, turning back at the edges.
  random_float: (item, s, box) => {
    const { x0, x1, y0, y1 } = inner(item, box);
    const dir = TAU * item.r[2];
    const v = 0.08 * Math.min(box.w, box.h);
    const bob = Math.sin(TAU * (s / 2 + item.r[3])) * 0.02 * box.h;
    const x = band(item.r[0], item.spread, x0, x1) + Math.cos(dir) * v * s;
    const y = band(item.r[1], item.spread, y0, y1) + Math.sin(dir) * v * s + bob;
    return pose(fold(x, x0, x1, 1), fold(y, y0, y1, 1), Math.sin((TAU * s) / 3) * 10);
  },
  // Carried together by one wind in one direction, coming round at the far edge.
  random_drift: (item, s, box) => {
    const { x0, x1, y0, y1, half } = inner(item, box);
    const dir = TAU * item.shared[2];
    const v = 0.18 * Math.min(box.w, box.h) * (0.8 + 0.4 * item.r[2]);
    const x = wrap(band(item.r[0], item.spread, x0, x1) + Math.cos(dir) * v * s + half, box.w + 2 * half) - half;
    const y = wrap(band(item.r[1], item.spread, y0, y1) + Math.sin(dir) * v * s + half, box.h + 2 * half) - half;
    return pose(x, y, s * 30 * (item.r[3] - 0.5));
  },
  // Tossed out of a top corner, falling to the floor and rebounding.
  corners_drop: landingPath((item, box) => {
    const { x0, x1, y0 } = inner(item, box);
    // The spread says how far across the items are tossed.
    const reach = 0.2 + 0.6 * Math.max(0.1, item.spread) * item.r[2];
    return [item.side === 1 ? x0 : x1, y0, item.side * reach * box.w, -(0.2 + 0.4 * item.r[3]) * box.h];
  }),
  // Slides in from a side high up and falls to the floor, rebounding.
  side_drop: landingPath((item, box) => {
    const { x0, x1 } = inner(item, box);
    const reach = 0.15 + 0.6 * Math.max(0.1, item.spread) * item.r[2];
    return [item.side === 1 ? x0 : x1, box.h * (0.1 + 0.25 * item.r[1]), item.side * reach * box.w, 0];
  }),
  // Shot up from the bottom middle, landing on the floor and rebounding.
  fountain_drop: landingPath((item, box) => {
    const { y1 } = inner(item, box);
    return [
      box.w / 2 + (item.r[0] - 0.5) * 0.05 * box.w,
      y1,
      (item.r[2] - 0.5) * 1.2 * Math.max(0.1, item.spread) * box.w,
      -(1.9 + 0.4 * item.r[3]) * box.h,
    ];
  }),
  // One high leap from the floor, landing and rebounding.
  jump_drop: landingPath((item, box) => {
    const { x0, x1, y1 } = inner(item, box);
    return [band(item.r[0], item.spread, x0, x1), y1, (item.r[2] - 0.5) * 0.3 * box.w, -(1.6 + 0.5 * item.r[3]) * box.h];
  }),
  // Drifts down like a leaf, swinging side to side and tilting with each swing.
  leaves: fallingPath(7, (item, s, box) => {
    const swing = TAU * (s / 2.4 + item.r[2]);
    return [Math.sin(swing) * 0.07 * box.w, Math.cos(swing) * 35];
  }),
};

export function motionOf(mode: string): PathFn {
  return (MOTIONS as Record<string, PathFn>)[mode] ?? MOTIONS.float;
}

/** How visible an item is at `t` of its stay of `stay` seconds: a short fade in and out. */
export function envelope(t: number, stay: number): number {
  if (t < 0 || t > stay) return 0;
  const fadeIn = Math.min(0.25, stay * 0.1);
  const fadeOut = Math.min(0.4, stay * 0.15);
  return clamp(Math.min(t / fadeIn, (stay - t) / fadeOut), 0, 1);
}

/** One item as the collision pass sees it, in the page's pixels. */
export interface Body {
  x: number;
  y: number;
  radius: number;
  /** The item's area in the page's pixels. */
  left: number;
  top: number;
  right: number;
  bottom: number;
  bounce: number;
}

/**
 * Pushes overlapping bodies apart until none overlaps (or the passes run
 * out) and keeps each inside its area, folding an overshoot back by its
 * bounce. Moves the bodies in place; answers whether any pair still touches.
 */
export function separate(bodies: Body[], passes = 10): boolean {
  let touching = false;
  for (let pass = 0; pass < passes; pass += 1) {
    touching = false;
    for (let i = 0; i < bodies.length; i += 1) {
      const a = bodies[i];
      for (let j = i + 1; j < bodies.length; j += 1) {
        const b = bodies[j];
        const need = a.radius + b.radius;
        let dx = b.x - a.x;
        let dy = b.y - a.y;
        if (Math.abs(dx) >= need || Math.abs(dy) >= need) continue;
        let d = Math.hypot(dx, dy);
        if (d >= need) continue;
        touching = true;
        if (d < 1e-6) {
          // Two items on one spot: part them along a direction of their own.
          const angle = (i * 2.399963 + j) % TAU;
          dx = Math.cos(angle);
          dy = Math.sin(angle);
          d = 1;
        }
        const push = (need - d) / 2 + 0.01;
        const nx = dx / d;
        const ny = dy / d;
        a.x -= nx * push;
        a.y -= ny * push;
        b.x += nx * push;
        b.y += ny * push;
      }
    }
    for (const body of bodies) {
      body.x = fold(body.x, body.left + body.radius, body.right - body.radius, body.bounce);
      body.y = fold(body.y, body.top + body.radius, body.bottom - body.radius, body.bounce);
    }
    if (!touching) return false;
  }
  return touching;
}
