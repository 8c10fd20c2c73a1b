import { describe, expect, it } from "vitest";
import { burstPalette, burstParticles, burstScene, valueNoise, variantOf } from "./throwingBurst";

const orange = burstPalette("#FF8000");

describe("the impact burst", () => {
  it("opens on the flash alone and ends with nothing drawn", () => {
    const first = burstScene(0, orange, 0);
    expect(first.ring).toEqual([]);
    expect(first.particles).toEqual([]);
    expect(first.flash.opacity).toBe(1);
    const last = burstScene(0, orange, 1);
    expect([last.ring.length, last.particles.length, last.flash.opacity]).toEqual([0, 0, 0]);
  });

  it("shows ring, smoke, embers, sparks and shards while it plays", () => {
    const scene = burstScene(1, orange, 0.2);
    expect(scene.ring).toHaveLength(3);
    expect(scene.ring.every((stroke) => stroke.points.some((p) => p.opacity > 0))).toBe(true);
    const kinds = new Set(scene.particles.map((p) => `${p.shape}:${p.kind}`));
    expect(kinds).toEqual(new Set(["sprite:0", "sprite:1", "sprite:2", "shard:2"]));
    expect(scene.flash.opacity).toBeCloseTo(1 - 0.2 / 0.3);
  });

  it("draws in the effect's palette", () => {
    const scene = burstScene(2, orange, 0.2);
    expect(orange.base).toEqual([255, 128, 0]);
    expect(scene.ring[0].color).toEqual([255, 128, 0]);
    // Sparks glow in the effect colour moved towards white-hot.
    const spark = scene.particles.find((p) => p.shape === "sprite" && p.kind === 2);
    expect(spark?.color).toEqual(orange.hotBase);
    expect(orange.hotBase[0]).toBeCloseTo(255);
    expect(orange.hotBase[2]).toBeCloseTo(0.83 * 216);
    const blue = burstScene(2, burstPalette("#2040ff"), 0.2);
    expect(blue.ring[0].color).toEqual([32, 64, 255]);
  });

  it("has four variants that differ, and only the low two bits of a variant count", () => {
    const angles = [0, 1, 2, 3].map((v) => burstParticles(v).particles[0].angle);
    expect(new Set(angles).size).toBe(4);
    expect(burstParticles(5)).toEqual(burstParticles(1));
    expect(burstParticles(0).particles).toHaveLength(42);
    expect(variantOf("abc")).toBe(variantOf("abc"));
    expect(variantOf("abc")).toBeGreaterThanOrEqual(0);
    expect(variantOf("abc")).toBeLessThan(4);
  });

  it("textures its smoke with value noise between 0 and 1 that is smooth across cells", () => {
    const samples = [0, 0.3, 0.999, 1, 5.5, -3.25].map((x) => valueNoise(x, 0.5, 17));
    for (const v of samples) expect(v).toBeGreaterThanOrEqual(0);
    for (const v of samples) expect(v).toBeLessThanOrEqual(1);
    expect(valueNoise(0.9999, 0.5, 17)).toBeCloseTo(valueNoise(1, 0.5, 17), 3);
  });
});
