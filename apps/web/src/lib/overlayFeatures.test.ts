import { describe, expect, it } from "vitest";
import { fontFamilyCss, slotLayout } from "./overlayFeatures";
import { landingRotation } from "../overlays/SpinWheelOverlay";

describe("slotLayout", () => {
  it("matches the program's round robin", () => {
    const cases: [number[], number[]][] = [
      [
        [2, 1],
        [0, 1, 0],
      ],
      [
        [3, 1],
        [0, 0, 1, 0],
      ],
      [
        [1, 2, 3],
        [2, 1, 0, 2, 1, 2],
      ],
      [
        [4, 2, 1],
        [0, 1, 0, 2, 0, 1, 0],
      ],
      [[5], [0, 0, 0, 0, 0]],
      [[0, 0], []],
    ];
    for (const [weights, layout] of cases) expect(slotLayout(weights.map((weight) => ({ weight })))).toEqual(layout);
  });

  it("lands the middle of the drawn slot under the pointer", () => {
    for (const [slot, slots] of [
      [0, 3],
      [2, 3],
      [5, 7],
    ]) {
      const rest = landingRotation(slot, slots) % 360;
      const middle = ((slot + 0.5) / slots) * 360;
      const off = (rest + middle) % 360;
      expect(Math.min(off, 360 - off)).toBeCloseTo(0);
    }
  });
});

describe("fontFamilyCss", () => {
  it("quotes one family so a name cannot add a declaration", () => {
    expect(fontFamilyCss(' Evil"; color: red ')).toBe('"Evil\\"; color: red", sans-serif');
    expect(fontFamilyCss("  ")).toBeUndefined();
  });
});
