// The impact burst of the throwing sticker page: a coloured shock ring,
// smoke puffs, embers, sparks and shards, and a white flash, the same burst
// the program draws for VTube Studio, here drawn live on the page's canvas.
//
// The picture is data: the particles come from the variant's seed (four
// variants, picked by the throw), the ring layers, particle kinds and
// palette are tables, and `burstScene` turns them into what one moment of
// the burst shows. Coordinates run from −1 to 1 across the burst (y down);
// progress h runs from 0 to 1 over the effect's duration.

type Rgb = readonly [number, number, number];

export const BURST_VARIANTS = 4;

const enum Kind {
  smoke = 0,
  ember = 1,
  spark = 2,
}

export interface BurstParticle {
  kind: Kind;
  angle: number;
  speed: number;
  size: number;
  aspect: number;
  spin: number;
  delay: number;
  life: number;
  sprite: number;
  shade: number;
}

// How each kind moves and fades: drag, fall (negative rises), the fade's
// power and the kind's top opacity.
const KINDS: Record<Kind, { drag: number; fall: number; fade: number; peak: number }> = {
  [Kind.smoke]: { drag: 4.5, fall: -0.23, fade: 0.65, peak: 0.78 },
  [Kind.ember]: { drag: 4.5, fall: -0.23, fade: 1.3, peak: 1 },
  [Kind.spark]: { drag: 3.4, fall: 0.28, fade: 1.3, peak: 1 },
};

// The ring's three strokes, outermost glow first: width, opacity, colour
// role.
const RING_LAYERS = [
  { width: 0.12, opacity: 0.1, role: "base" },
  { width: 0.048, opacity: 0.3, role: "base" },
  { width: 0.016, opacity: 0.38, role: "ringCore" },
] as const;

// The fixed colours every burst mixes with its effect colour.
const FIXED: Record<"ringCore" | "flash" | "shardDark" | "shardEdge" | "hot" | "smokeLight" | "smokeDark", Rgb> = {
  ringCore: [255, 228, 173],
  flash: [255, 249, 233],
  shardDark: [113, 81, 58],
  shardEdge: [255, 225, 163],
  hot: [255, 248, 216],
  smokeLight: [116, 103, 91],
  smokeDark: [46, 43, 49],
};

// A shard's outline before it is scaled by 1.15 × its size and turned.
const SHARD = [
  [1, -0.3],
  [0.2, 0.75],
  [-0.65, 0.5],
  [-0.7, -0.65],
] as const;
const FIRST_SHARD = 35;
const FIRST_SPARK = 24;

export type Palette = Record<"base" | keyof typeof FIXED | "hotBase" | "smokeLightBase" | "smokeDarkBase", Rgb>;

const mix = (a: Rgb, b: Rgb, t: number): Rgb => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];

export function hexColor(color: string): Rgb {
  const n = /^#[0-9a-fA-F]{6}$/.test(color) ? Number.parseInt(color.slice(1), 16) : 0xffb347;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** The effect colour and what the burst mixes from it. */
export function burstPalette(color: string): Palette {
  const base = hexColor(color);
  return {
    ...FIXED,
    base,
    hotBase: mix(base, FIXED.hot, 0.83),
    smokeLightBase: mix(base, FIXED.smokeLight, 0.8),
    smokeDarkBase: mix(base, FIXED.smokeDark, 0.94),
  };
}

const seedOf = (variant: number) => (Math.imul(((variant % 4) + 4) % 4, 296471587) + 1042201148) >>> 0;

/** The 42 particles of a variant, in drawing order. */
export function burstParticles(variant: number): { particles: BurstParticle[]; drift: number } {
  const seed = seedOf(variant);
  let s = seed;
  const u = (a: number, b: number) => ((Math.imul(s, a) + b) >>> 0) / 2 ** 32;
  const particles: BurstParticle[] = [];
  for (let i = 0; i < 42; i++) {
    const kind = i <= 13 ? Kind.smoke : i <= 23 ? Kind.ember : Kind.spark;
    const slow = kind !== Kind.spark;
    const angle = u(1664525, 1013904223) * 2 * Math.PI;
    const speed = slow ? 0.12 + 0.38 * u(389569705, 1196435762) : 0.5 + 0.48 * u(389569705, 1196435762);
    const size = slow ? 0.14 + 0.18 * u(2940799637, -775096599) : 0.006 + 0.012 * u(2940799637, -775096599);
    const aspect = 0.65 + 0.9 * u(158984081, -1426500812);
    const spin = (((1649599747 - Math.imul(s, 1432516515)) >>> 0) / 2 ** 32 - 0.5) * 2;
    const delay = u(3211393721, -1624324474) * (kind === Kind.smoke ? 0.13 : 0.065);
    const lifeRoll = u(1851289957, 1476291629);
    const life = kind === Kind.smoke ? 0.78 + 0.22 * lifeRoll : kind === Kind.ember ? 0.24 + 0.38 * lifeRoll : 0.32 + 0.65 * lifeRoll;
    const sprite = Math.floor(4 * u(3934847009, -1546035288));
    const next = (Math.imul(s, 2184914861) - 2114076953) >>> 0;
    particles.push({ kind, angle, speed, size, aspect, spin, delay, life, sprite, shade: next / 2 ** 32 });
    s = next;
  }
  return { particles, drift: (seed / 2 ** 32 - 0.5) * 0.34 };
}

/** One stroke of the ring: a closed path whose width and opacity vary along it. */
export interface RingStroke {
  color: Rgb;
  points: { x: number; y: number; width: number; opacity: number }[];
}

export interface ParticleShape {
  shape: "sprite" | "shard";
  kind: Kind;
  sprite: number;
  x: number;
  y: number;
  rotation: number;
  halfLength: number;
  halfWidth: number;
  opacity: number;
  color: Rgb;
  // Smoke is shaded by its texture; embers and sparks glow.
  glow: boolean;
}

export interface BurstScene {
  rotation: number;
  squash: number;
  ring: RingStroke[];
  particles: ParticleShape[];
  flash: { points: { x: number; y: number }[]; opacity: number; color: Rgb };
}

const RING_STEPS = 96;

/** What the burst shows at progress h. */
export function burstScene(variant: number, palette: Palette, h: number): BurstScene {
  const { particles, drift } = burstParticles(variant);
  const first = particles[0];
  const J = first.angle;
  const progress = Math.min(1, Math.max(0, h));

  const r0 = (1 - (1 - progress) ** 3) * 0.94 + 0.08;
  const strength = Math.max(1 - progress / 0.62, 0) ** 1.35 * Math.min(progress / 0.025, 1);
  const ring: RingStroke[] = [];
  if (strength > 0) {
    for (const layer of RING_LAYERS) {
      const points = [];
      for (let k = 0; k <= RING_STEPS; k++) {
        const theta = (k / RING_STEPS) * 2 * Math.PI - Math.PI;
        const a = Math.sin(3 * theta + J);
        const raw = (0.52 * a + 0.31 * Math.sin(7 * theta - 1.7 * J) + 0.17 * Math.sin(11 * theta + 2 * J) + 0.12) / 0.6;
        const n = Math.min(1, Math.max(0, raw));
        const R = r0 * (1 + 0.065 * a + 0.032 * Math.sin(9 * theta - 2 * J) + 0.014 * Math.sin(15 * theta + J));
        const thickness = 0.65 + 0.35 * Math.sin(5 * theta + J) ** 2;
        points.push({
          x: R * Math.cos(theta),
          y: R * Math.sin(theta),
          width: (1 - 0.7 * progress) * layer.width * thickness,
          opacity: layer.opacity * strength * n * n * (3 - 2 * n),
        });
      }
      ring.push({ color: palette[layer.role], points });
    }
  }

  const shapes: ParticleShape[] = [];
  if (progress < 1) {
    particles.forEach((p, i) => {
      const t = Math.max(progress - p.delay, 0);
      const tau = Math.min(1, Math.max(0, t / p.life));
      if (tau >= 1 || progress < p.delay) return;
      const kind = KINDS[p.kind];
      const e = Math.exp(-kind.drag * t);
      const x = 0.65 * (p.speed * Math.cos(p.angle) * (1 - e) + drift * t * t);
      const y = 0.65 * (p.speed * Math.sin(p.angle) * (1 - e) + kind.fall * t * t);
      const opacity = (1 - tau) ** kind.fade * Math.min(t / 0.045, 1) * kind.peak;
      if (opacity <= 0) return;
      if (i >= FIRST_SHARD) {
        shapes.push({
          shape: "shard",
          kind: p.kind,
          sprite: p.sprite,
          x,
          y,
          rotation: 5.7 * p.spin * t + p.angle,
          halfLength: 1.15 * p.size,
          halfWidth: 1.15 * p.size,
          opacity,
          color: p.shade > 0.5 ? palette.base : palette.shardDark,
          glow: false,
        });
        return;
      }
      if (i >= FIRST_SPARK) {
        const length = p.size * (7 * (1 - tau) + 2.5);
        const vx = 3.4 * p.speed * Math.cos(p.angle) * Math.exp(-3.4 * t) + 2 * drift * t;
        const vy = 3.4 * p.speed * Math.sin(p.angle) * Math.exp(-3.4 * t) + 0.56 * t;
        shapes.push({
          shape: "sprite",
          kind: p.kind,
          sprite: p.sprite,
          x,
          y,
          rotation: Math.atan2(vy, vx),
          halfLength: 0.65 * length,
          halfWidth: 0.65 * 0.65 * p.size,
          opacity,
          color: palette.hotBase,
          glow: true,
        });
        return;
      }
      const length = p.size * (1.6 * (1 - e) + 0.55);
      const smoke = p.kind === Kind.smoke;
      shapes.push({
        shape: "sprite",
        kind: p.kind,
        sprite: p.sprite,
        x,
        y,
        rotation: p.spin * t + p.angle,
        halfLength: 0.65 * length,
        halfWidth: 0.65 * length * p.aspect,
        opacity,
        color: smoke ? (p.shade > 0.45 ? palette.smokeLightBase : palette.smokeDarkBase) : tau >= 0.35 ? palette.base : palette.hotBase,
        glow: !smoke,
      });
    });
  }

  const flashSize = 0.1 + 0.09 * Math.sin(Math.min(progress / 0.3, 1) * Math.PI);
  const flashPoints = [];
  for (let j = 0; j < 24; j++) {
    const c = (2 * Math.PI * j) / 24;
    const r = flashSize * (1 + 0.1 * Math.sin(3 * c + J) + 0.07 * Math.sin(7 * c - J));
    flashPoints.push({ x: r * Math.cos(c), y: r * Math.sin(c) });
  }
  return {
    rotation: 0.25 * J,
    squash: 0.68 + 0.2 * first.shade,
    ring,
    particles: shapes,
    flash: { points: flashPoints, opacity: Math.max(1 - progress / 0.3, 0), color: palette.flash },
  };
}

/** The burst's variant for a throw: the same throw always bursts the same way. */
export function variantOf(id: string): number {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619);
  return (h >>> 0) % BURST_VARIANTS;
}

// ---- Drawing ------------------------------------------------------------------

// Value noise on a 32-bit integer lattice, the texture of the smoke.
export function valueNoise(x: number, y: number, seed: number): number {
  const toInt = (v: number) => (Number.isNaN(v) ? 0 : Math.max(-2147483648, Math.min(2147483647, Math.floor(v))));
  const ix = toInt(x);
  const iy = toInt(y);
  const fx = x - ix;
  const fy = y - iy;
  const base = (Math.imul(iy, 668265263) + Math.imul(ix, 374761393) + Math.imul(seed, 144269)) >>> 0;
  const hash = (v: number) => {
    let w = v >>> 0;
    w = Math.imul(w ^ (w >>> 13), 1274126177) >>> 0;
    return ((w ^ (w >>> 16)) >>> 0) / 4294967295;
  };
  const c00 = hash(base);
  const c10 = hash(base + 374761393);
  const c01 = hash(base + 668265263);
  const c11 = hash(base + 1043026656);
  const sx = fx * fx * (3 - 2 * fx);
  const sy = fy * fy * (3 - 2 * fy);
  return c00 + (c10 - c00) * sx + (c01 - c00) * sy + (c11 - c10 - c01 + c00) * sx * sy;
}

const SPRITE_SIDE = 96;
const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// The four smoke sprites: per texel an opacity and a brightness.
let atlas: { opacity: Float32Array; brightness: Float32Array }[] | null = null;
function smokeAtlas() {
  if (atlas) return atlas;
  atlas = [];
  for (let k = 0; k < 4; k++) {
    const opacity = new Float32Array(SPRITE_SIDE * SPRITE_SIDE);
    const brightness = new Float32Array(SPRITE_SIDE * SPRITE_SIDE);
    const s = 137 * k;
    for (let row = 0; row < SPRITE_SIDE; row++) {
      for (let column = 0; column < SPRITE_SIDE; column++) {
        const y = ((row + 0.5) / SPRITE_SIDE) * 2 - 1;
        const x = ((column + 0.5) / SPRITE_SIDE) * 2 - 1;
        const l = (valueNoise(2 * x + 8, 2 * y + 8, s + 17) - 0.5) * 0.3 + x;
        const m = (valueNoise(2 * x + 21, 2 * y + 9, s + 20) - 0.5) * 0.3 + y;
        const B =
          0.56 * valueNoise(3 * l + 11, 3 * m + 11, s + 17) +
          0.28 * valueNoise(7 * l + 31, 7 * m + 31, s + 18) +
          0.11 * valueNoise(15 * l + 51, 15 * m + 51, s + 19) +
          0.05 * valueNoise(31 * l + 71, 31 * m + 71, s + 20);
        const C = clamp01((1 - Math.hypot(l, m)) * 2.7);
        const i = row * SPRITE_SIDE + column;
        opacity[i] = clamp01((B - 0.29) * 2.6) * C * C;
        brightness[i] = clamp01(1.15 * B - 0.18 * y) * 0.62 + 0.38;
      }
    }
    atlas.push({ opacity, brightness });
  }
  return atlas;
}

// Sprites tinted once per colour: smoke shaded by its texture, glowing
// particles mostly their colour.
const tinted = new Map<string, HTMLCanvasElement>();
function tintedSprite(sprite: number, color: Rgb, glow: boolean): HTMLCanvasElement | null {
  const rgb = color.map(Math.round);
  const key = `${sprite}:${rgb.join(",")}:${glow ? 1 : 0}`;
  const known = tinted.get(key);
  if (known) return known;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = SPRITE_SIDE;
  const context = canvas.getContext("2d");
  if (!context) return null;
  const image = context.createImageData(SPRITE_SIDE, SPRITE_SIDE);
  const texels = smokeAtlas()[sprite % 4];
  for (let i = 0; i < SPRITE_SIDE * SPRITE_SIDE; i++) {
    const light = glow ? 0.65 + 0.35 * texels.brightness[i] : texels.brightness[i];
    image.data[i * 4] = rgb[0] * light;
    image.data[i * 4 + 1] = rgb[1] * light;
    image.data[i * 4 + 2] = rgb[2] * light;
    image.data[i * 4 + 3] = 255 * texels.opacity[i];
  }
  context.putImageData(image, 0, 0);
  if (tinted.size > 256) tinted.clear();
  tinted.set(key, canvas);
  return canvas;
}

const css = (c: Rgb, alpha = 1) => `rgba(${Math.round(c[0])}, ${Math.round(c[1])}, ${Math.round(c[2])}, ${alpha})`;

/** Draws a scene centred at (x, y), `radius` pixels from its middle to its edge. */
export function drawBurst(context: CanvasRenderingContext2D, scene: BurstScene, x: number, y: number, radius: number) {
  context.save();
  context.translate(x, y);
  context.scale(radius, radius);

  context.save();
  context.rotate(scene.rotation);
  context.scale(1, scene.squash);
  context.lineCap = "round";
  for (const stroke of scene.ring) {
    for (let k = 1; k < stroke.points.length; k++) {
      const a = stroke.points[k - 1];
      const b = stroke.points[k];
      const alpha = (a.opacity + b.opacity) / 2;
      if (alpha <= 0.002) continue;
      context.lineWidth = (a.width + b.width) / 2;
      context.strokeStyle = css(stroke.color, alpha);
      context.beginPath();
      context.moveTo(a.x, a.y);
      context.lineTo(b.x, b.y);
      context.stroke();
    }
  }
  context.restore();

  for (const p of scene.particles) {
    context.save();
    context.translate(p.x, p.y);
    context.rotate(p.rotation);
    context.globalAlpha = clamp01(p.opacity);
    if (p.shape === "shard") {
      context.fillStyle = css(p.color);
      context.beginPath();
      SHARD.forEach(([sx, sy], k) =>
        k === 0 ? context.moveTo(sx * p.halfLength, sy * p.halfWidth) : context.lineTo(sx * p.halfLength, sy * p.halfWidth),
      );
      context.closePath();
      context.fill();
      context.globalAlpha = clamp01(p.opacity * 0.7);
      context.fillStyle = css(FIXED.shardEdge);
      context.beginPath();
      context.moveTo(SHARD[0][0] * p.halfLength, SHARD[0][1] * p.halfWidth);
      context.lineTo(SHARD[3][0] * p.halfLength, SHARD[3][1] * p.halfWidth);
      context.lineTo(0, 0);
      context.closePath();
      context.fill();
    } else {
      const sprite = tintedSprite(p.sprite, p.color, p.glow);
      if (sprite) context.drawImage(sprite, -p.halfLength, -p.halfWidth, 2 * p.halfLength, 2 * p.halfWidth);
    }
    context.restore();
  }

  if (scene.flash.opacity > 0) {
    context.fillStyle = css(scene.flash.color, scene.flash.opacity);
    context.beginPath();
    scene.flash.points.forEach((p, k) => (k === 0 ? context.moveTo(p.x, p.y) : context.lineTo(p.x, p.y)));
    context.closePath();
    context.fill();
  }
  context.restore();
}
