import { describe, expect, it } from "vitest";
import { presetLayer, SOURCE_IDS } from "../../../lib/overlayLayout";
import { translator } from "../../../lib/i18n";
import { CANVAS_VIEW_PX, LABEL_HEIGHT_PX, labelPlaces, labelWidth } from "./obsLayoutEditing";

const overlap = (a: { x: number; y: number; width: number }, b: { x: number; y: number; width: number }) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + LABEL_HEIGHT_PX && b.y < a.y + LABEL_HEIGHT_PX;

describe("the OBS canvas's name tags", () => {
  const cases: [string, number, number][] = [
    ["default canvas", 1920, 1080],
    ["small canvas", 320, 180],
    ["4K canvas", 3840, 2160],
  ];
  it.each(cases)("give every source of the default layout a tag of its own, clear of the others, on the %s", (_, w, h) => {
    const t = translator("vi");
    const scale = CANVAS_VIEW_PX / w;
    const frames = SOURCE_IDS.map((id) => presetLayer(id, false, w, h)).map((l) => ({
      id: l.id,
      x: l.x * scale,
      y: l.y * scale,
      name: t(`dash.page.${l.id}`),
    }));
    const tags = labelPlaces(frames, CANVAS_VIEW_PX, h * scale);
    expect(tags.map((tag) => tag.id)).toEqual([...SOURCE_IDS]);
    for (const [i, a] of tags.entries()) {
      expect(a.x).toBeGreaterThanOrEqual(0);
      expect(a.x + a.width).toBeLessThanOrEqual(CANVAS_VIEW_PX);
      expect(a.y).toBeGreaterThanOrEqual(0);
      expect(a.y + LABEL_HEIGHT_PX).toBeLessThanOrEqual(h * scale);
      for (const b of tags.slice(i + 1)) expect(overlap(a, b), `${a.id} and ${b.id}`).toBe(false);
    }
  });

  // Frames the streamer put together at the canvas's corners and edges: each tag
  // must still be clear of the others and inside the drawn canvas.
  const places: [string, number, number][] = [
    ["the bottom-right corner", 639, 359],
    ["the top-right corner", 639, 0],
    ["the bottom-left corner", 0, 359],
    ["the right edge", 639, 180],
    ["the bottom edge", 320, 359],
  ];
  it.each(places)("keep every tag of frames sharing %s clear of the others, inside the canvas", (_, x, y) => {
    const t = translator("vi");
    const frames = SOURCE_IDS.map((id) => ({ id, x, y, name: t(`dash.page.${id}`) }));
    const tags = labelPlaces(frames, CANVAS_VIEW_PX, 360);
    for (const [i, a] of tags.entries()) {
      expect(a.x).toBeGreaterThanOrEqual(0);
      expect(a.x + a.width).toBeLessThanOrEqual(CANVAS_VIEW_PX);
      expect(a.y).toBeGreaterThanOrEqual(0);
      expect(a.y + LABEL_HEIGHT_PX).toBeLessThanOrEqual(360);
      for (const b of tags.slice(i + 1)) expect(overlap(a, b), `${a.id} and ${b.id}`).toBe(false);
    }
  });

  it("stacks the tags of frames at one place down from that place's corner, and up from it where the canvas ends", () => {
    const up = ["a", "b", "c"].map((id) => ({ id, x: 100, y: 340, name: "Thông báo" }));
    expect(labelPlaces(up, 640, 360).map((tag) => tag.y)).toEqual([340, 340 - LABEL_HEIGHT_PX, 340 - 2 * LABEL_HEIGHT_PX]);
    const frames = ["a", "b", "c"].map((id) => ({ id, x: 100, y: 50, name: "Thông báo" }));
    expect(labelPlaces(frames, 640, 360)).toEqual([
      { id: "a", x: 100, y: 50, width: labelWidth("Thông báo") },
      { id: "b", x: 100, y: 50 + LABEL_HEIGHT_PX, width: labelWidth("Thông báo") },
      { id: "c", x: 100, y: 50 + 2 * LABEL_HEIGHT_PX, width: labelWidth("Thông báo") },
    ]);
  });
});
