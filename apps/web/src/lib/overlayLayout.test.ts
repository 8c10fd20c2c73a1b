import { describe, expect, it } from "vitest";
import { layerProblem, overlapping, presetLayer, SOURCE_IDS, type ObsLayout } from "./overlayLayout";

const canvas = (width: number, height: number): ObsLayout => ({ transformVersion: 2, revision: 0, width, height, layers: [] });

describe("OBS layout helpers", () => {
  it("knows the fifteen sources in the program's order", () => {
    expect(SOURCE_IDS).toHaveLength(15);
    expect(SOURCE_IDS[0]).toBe("timer");
    expect(SOURCE_IDS[14]).toBe("emote-wall");
  });

  it("places every preset inside the canvas it is scaled to", () => {
    for (const [w, h] of [
      [1920, 1080],
      [1280, 720],
      [3840, 2160],
    ]) {
      for (const id of SOURCE_IDS) {
        const layer = presetLayer(id, true, w, h);
        expect(layerProblem(layer, canvas(w, h)), `${id} on ${w}x${h}`).toBeNull();
      }
    }
    expect(presetLayer("timer", true, 1920, 1080)).toMatchObject({ x: 40, y: 40, width: 728, height: 208, zoom: 0.65 });
  });

  it("marks frames the program would refuse", () => {
    const c = canvas(1920, 1080);
    const base = { id: "timer", enabled: true, x: 0, y: 0, width: 1920.01, height: 40, zoom: 1 };
    expect(layerProblem(base, c)).toBeNull();
    expect(layerProblem({ ...base, width: 1920.02 }, c)).toBe("frame");
    expect(layerProblem({ ...base, width: 79 }, c)).toBe("frame");
    expect(layerProblem({ ...base, zoom: 3.0001 }, c)).toBe("zoom");
    expect(layerProblem({ ...base, x: Number.NaN }, c)).toBe("frame");
  });

  it("tells overlapping frames from touching ones", () => {
    const a = { id: "a", enabled: true, x: 0, y: 0, width: 100, height: 100, zoom: 1 };
    expect(overlapping(a, { ...a, id: "b", x: 99 })).toBe(true);
    expect(overlapping(a, { ...a, id: "b", x: 100 })).toBe(false);
  });
});
