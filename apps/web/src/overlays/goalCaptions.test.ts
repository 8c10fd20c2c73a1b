import { describe, expect, it } from "vitest";
import { placeCaptions, type CaptionSize } from "./goalCaptions";

const room = (width: number) => ({ width, gap: 12, leastLabel: 40 });
const spread = (ats: number[], fixed: number, label: number): CaptionSize[] => ats.map((at) => ({ at, fixed, label }));

// Bars from a phone-sized page to a wide one, with checkpoints far apart,
// bunched at either end, many, long-labelled and with amounts near the bar's width.
const CASES: [string, number, CaptionSize[]][] = [
  ["five ordinary checkpoints on a 640 px bar", 600, spread([10, 20, 40, 60, 100], 90, 60)],
  ["five ordinary checkpoints on a 1920 px bar", 680, spread([10, 20, 40, 60, 100], 90, 60)],
  ["one checkpoint at the end", 280, spread([100], 100, 400)],
  ["ten far apart on a narrow bar", 280, spread([10, 20, 30, 40, 50, 60, 70, 80, 90, 100], 80, 120)],
  ["ten bunched at the end", 680, spread([91, 92, 93, 94, 95, 96, 97, 98, 99, 100], 90, 300)],
  ["three bunched at the start", 440, spread([1, 2, 3], 110, 300)],
  ["large amounts on a narrow bar", 280, spread([12, 50, 99, 100], 200, 250)],
  ["an amount wider than the bar", 180, spread([50], 240, 40)],
];

describe("the goal bar's captions", () => {
  it.each(CASES)("keep every amount whole and apart, the labels giving way: %s", (_, width, sizes) => {
    const { places, rows } = placeCaptions(sizes, room(width));
    expect(places).toHaveLength(sizes.length);
    for (const [i, p] of places.entries()) {
      const fixed = Math.min(sizes[i].fixed, width);
      expect(p.left).toBeGreaterThanOrEqual(-1e-6);
      expect(p.left + p.width).toBeLessThanOrEqual(width + 1e-6);
      expect(p.width).toBeCloseTo(fixed + p.label, 6);
      expect(p.label).toBeLessThanOrEqual(sizes[i].label + 1e-6);
      // Shown whole, cut to a readable length, or left out.
      if (p.label > 0 && p.label < sizes[i].label) expect(p.label).toBeGreaterThanOrEqual(40 - 1e-6);
      expect(p.row).toBeLessThan(rows);
      for (const q of places.slice(i + 1).filter((q) => q.row === p.row)) {
        const [a, b] = p.left <= q.left ? [p, q] : [q, p];
        expect(a.left + a.width + 12).toBeLessThanOrEqual(b.left + 1e-6);
      }
    }
  });

  it("stand in one row, whole and under their marks, when they fit so", () => {
    const { places, rows } = placeCaptions(spread([10, 50, 90], 80, 40), room(1000));
    expect(rows).toBe(1);
    expect(places.map((p) => p.left + p.width / 2)).toEqual([100, 500, 900]);
    expect(places.every((p) => p.label === 40)).toBe(true);
  });

  it("put neighbours on different rows and take more rows only when the amounts need them", () => {
    expect(placeCaptions(spread([20, 22, 24, 26], 100, 50), room(500)).places.map((p) => p.row)).toEqual([0, 1, 0, 1]);
    const crowded = placeCaptions(spread([10, 20, 30, 40, 50, 60, 70, 80, 90, 100], 80, 100), room(280));
    expect(crowded.rows).toBe(4);
    // Three amounts leave a row too little for any label; two leave each a cut one.
    expect(crowded.places.map((p) => p.label > 0)).toEqual([false, false, true, true, false, false, true, true, false, false]);
  });
});
