import { describe, expect, it } from "vitest";
import { defaultRule, planItems, seededRandom, type EmoteWallRule } from "./emoteWall";
import { ballistic, MOTION_MODES, MOTIONS, separate, type Body, type Pose } from "./emoteWallMotion";

const box = { w: 1280, h: 720 };
const centre = { x: box.w / 2, y: box.h / 2 };

/** Poses of eight items of one effect at 0, 0.1, ... 2 s of motion time. */
function track(mode: string, rule: Partial<EmoteWallRule> = {}): Pose[][] {
  const items = planItems({ ...defaultRule("r"), mode, ...rule }, 8, seededRandom(5));
  return items.map((item) => Array.from({ length: 21 }, (_, k) => MOTIONS[mode as keyof typeof MOTIONS](item.start, k * 0.1, box)));
}

const mean = (values: number[]) => values.reduce((a, b) => a + b, 0) / values.length;
const dist = (p: { x: number; y: number }) => Math.hypot(p.x - centre.x, p.y - centre.y);
/** The middle per-step change of a quantity over every item and step (a wrap back is one odd step). */
const typicalStep = (t: Pose[][], f: (p: Pose) => number) => {
  const steps = t.flatMap((poses) => poses.slice(1).map((p, k) => f(p) - f(poses[k]))).sort((a, b) => a - b);
  return steps[Math.floor(steps.length / 2)];
};
/** The share of an item's moving steps in which a quantity grows (a wrap is one step against it). */
const mostlyGrows = (t: Pose[][], f: (p: Pose) => number) => {
  const steps = t.flatMap((poses) => poses.slice(1).map((p, k) => f(p) - f(poses[k]))).filter((d) => Math.abs(d) > 1e-6);
  return steps.filter((d) => d > 0).length / steps.length;
};
const meanSpeed = (t: Pose[][]) => mean(t.flatMap((poses) => poses.slice(1).map((p, k) => Math.hypot(p.x - poses[k].x, p.y - poses[k].y))));

describe("emote wall motion paths", () => {
  it("gives each of the 28 styles a motion of its own", () => {
    expect(Object.keys(MOTIONS).sort()).toEqual([...MOTION_MODES].sort());
    const tracks = MOTION_MODES.map((mode) => [mode, track(mode)] as const);
    // How differently two styles move the same items: the mean gap between
    // their steps (position and drawn size) every 0.1 s.
    const apart = (a: Pose[][], b: Pose[][], size: number) =>
      mean(
        a.flatMap((poses, i) =>
          poses.slice(1).map((p, k) => {
            const q = b[i][k + 1];
            const da = [p.x - poses[k].x, p.y - poses[k].y, size * (p.scale - poses[k].scale)];
            const db = [q.x - b[i][k].x, q.y - b[i][k].y, size * (q.scale - b[i][k].scale)];
            return Math.hypot(da[0] - db[0], da[1] - db[1], da[2] - db[2]);
          }),
        ),
      );
    const alike: string[] = [];
    for (const [m, a] of tracks) {
      for (const [n, b] of tracks) if (m < n && apart(a, b, 72) < 3) alike.push(`${m}/${n}`);
    }
    expect(alike).toEqual([]);
    for (const [mode, t] of tracks) {
      for (const p of t.flat()) expect([mode, Number.isFinite(p.x + p.y + p.angle + p.scale + p.alpha)]).toEqual([mode, true]);
    }
  });

  it("moves as each style's name says", () => {
    const cases: [string, (t: Pose[][]) => boolean][] = [
      ["fixed", (t) => meanSpeed(t) === 0],
      ["pulse", (t) => meanSpeed(t) === 0 && t.some((poses) => poses.some((p) => p.scale > 1.1))],
      // An orbit keeps its distance from the middle while it goes round.
      ["orbit", (t) => t.every((poses) => Math.max(...poses.map(dist)) - Math.min(...poses.map(dist)) < 1) && meanSpeed(t) > 20],
      ["spiral", (t) => mostlyGrows(t, dist) > 0.8],
      ["swirl", (t) => mostlyGrows(t, dist) < 0.2],
      ["burst", (t) => t.every((poses) => dist(poses[20]) > dist(poses[0]) + 50)],
      ["rain", (t) => typicalStep(t, (p) => p.y) > 50],
      ["snow", (t) => typicalStep(t, (p) => p.y) > 5 && typicalStep(t, (p) => p.y) < 20],
      [
        "leaves",
        (t) =>
          typicalStep(t, (p) => p.y) > 5 &&
          typicalStep(t, (p) => p.y) < 15 &&
          t.every((poses) => new Set(poses.map((p) => Math.sign(Math.round(p.angle)))).size > 1),
      ],
      ["float", (t) => typicalStep(t, (p) => p.y) < -10],
      // Fireworks: every item rises together as one rocket, then they part from one point.
      [
        "fireworks",
        (t) => {
          const launch = t.map((poses) => poses[3]);
          const burst = t.map((poses) => poses[15]);
          const spreadAt = (ps: Pose[]) => Math.max(...ps.map((p) => p.x)) - Math.min(...ps.map((p) => p.x));
          return spreadAt(launch) < 1 && launch[0].y < box.h && spreadAt(burst) > 200;
        },
      ],
      ["parade", (t) => t.every((poses) => Math.abs(poses[10].y - t[0][10].y) < 0.05 * box.h)],
      // Random: still between hops, at least three spots in two seconds.
      [
        "random",
        (t) =>
          t.every((poses) => {
            const spots = new Set(poses.map((p) => `${Math.round(p.x)},${Math.round(p.y)}`)).size;
            const still = poses.slice(1).filter((p, k) => p.x === poses[k].x && p.y === poses[k].y).length;
            return spots >= 3 && still >= 14;
          }),
      ],
    ];
    for (const [mode, holds] of cases) expect([mode, holds(track(mode))]).toEqual([mode, true]);
  });

  it("throws the sided styles in from the chosen side", () => {
    for (const mode of ["side_throw", "shooting_star", "parade", "side_drop", "corners_drop"]) {
      const left = track(mode, { launchSide: "left" });
      const right = track(mode, { launchSide: "right" });
      const x = (p: Pose) => p.x;
      expect([mode, mostlyGrows(left, x) > 0.7, mostlyGrows(right, x) < 0.3]).toEqual([mode, true, true]);
    }
  });

  it("lands thrown items on the floor and rebounds them by the bounce", () => {
    const floor = 700;
    const drop = (e: number, s: number) => ballistic(100, 100, 0, 0, 2.4 * 720, s, floor, e, 0, 1280);
    const samples = Array.from({ length: 400 }, (_, k) => k * 0.01);
    // Never below the floor; without bounce it stays there once landed.
    expect(Math.max(...samples.map((s) => drop(0.65, s).y))).toBeLessThanOrEqual(floor);
    const landed = samples.filter((s) => drop(0, s).landed);
    expect(landed.every((s) => drop(0, s).y === floor)).toBe(true);
    // The first rebound of a 600 px drop with restitution e rises e^2 as high.
    const afterLanding = samples.filter((s) => drop(0.65, s).landed && s < 1.9);
    const peak = floor - Math.min(...afterLanding.map((s) => drop(0.65, s).y));
    expect(peak).toBeGreaterThan(600 * 0.65 ** 2 * 0.9);
    expect(peak).toBeLessThan(600 * 0.65 ** 2 * 1.1);
    for (const mode of ["bounce", "side_drop", "corners_drop", "fountain_drop", "jump_drop"]) {
      const t = track(mode);
      expect([mode, t.flat().every((p) => p.y <= box.h)]).toEqual([mode, true]);
    }
  });

  it("parts colliding items so none overlaps, inside their area", () => {
    const random = seededRandom(3);
    const bodies: Body[] = Array.from({ length: 40 }, () => ({
      x: 600 + random() * 40,
      y: 300 + random() * 40,
      radius: 36,
      left: 0,
      top: 0,
      right: 1280,
      bottom: 720,
      bounce: 0.65,
    }));
    bodies.push({ ...bodies[0] }, { ...bodies[0] });
    for (let frame = 0; frame < 5; frame += 1) separate(bodies);
    for (let i = 0; i < bodies.length; i += 1) {
      const a = bodies[i];
      expect(a.x - a.radius).toBeGreaterThanOrEqual(0);
      expect(a.y + a.radius).toBeLessThanOrEqual(720);
      for (let j = i + 1; j < bodies.length; j += 1) {
        expect(Math.hypot(a.x - bodies[j].x, a.y - bodies[j].y)).toBeGreaterThanOrEqual(a.radius + bodies[j].radius - 0.5);
      }
    }
  });
});
