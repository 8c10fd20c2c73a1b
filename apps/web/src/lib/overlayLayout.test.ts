import { describe, expect, it } from "vitest";
import { OBS_LAYOUT } from "../generated/documentRules";
import { errorText, TABLES } from "./i18n";
import { layerProblem, layoutProblems, overlapping, presetLayer, SOURCE_IDS, type ObsLayout } from "./overlayLayout";

const VIETNAMESE_LETTER = /[ăâđêôơưáàảãạấầẩẫậắằẳẵặéèẻẽẹếềểễệíìỉĩịóòỏõọốồổỗộớờởỡợúùủũụứừửữựýỳỷỹỵ]/i;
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

  it("marks frames the program would refuse, by the code it would refuse them with", () => {
    const c = canvas(1920, 1080);
    const base = { id: "timer", enabled: true, x: 0, y: 0, width: 1920.01, height: 40, zoom: 1 };
    expect(layerProblem(base, c)).toBeNull();
    expect(layerProblem({ ...base, width: 1920.02 }, c)).toBe("obs_layout_frame_invalid");
    expect(layerProblem({ ...base, width: 79 }, c)).toBe("obs_layout_frame_invalid");
    expect(layerProblem({ ...base, zoom: 3.0001 }, c)).toBe("obs_layout_zoom_invalid");
    expect(layerProblem({ ...base, x: Number.NaN }, c)).toBe("obs_layout_geometry_invalid");
  });

  it("names the canvas first, then each layer the program would refuse", () => {
    const layers = SOURCE_IDS.map((id) => presetLayer(id, false, 1920, 1080));
    const layout = { ...canvas(1920, 1080), layers };
    expect(layoutProblems(layout)).toEqual([]);
    layers[7] = { ...layers[7], x: 1900 };
    layers[9] = { ...layers[9], zoom: Number.NaN };
    expect(layoutProblems({ ...layout, height: 2161, layers })).toEqual([
      { id: null, code: "obs_layout_canvas_invalid" },
      { id: "alerts-youtube", code: "obs_layout_frame_invalid" },
      { id: "alerts-zypage", code: "obs_layout_geometry_invalid" },
    ]);
  });

  it("says each refusal of the layout routes in both languages by its code, the program's own sentence in Vietnamese", () => {
    const refused = [...Object.values(OBS_LAYOUT.layout), ...Object.values(OBS_LAYOUT.layer)].filter(
      (rule): rule is typeof rule & { code: string; message: string } => "message" in rule && "code" in rule,
    );
    const codes = [
      ...refused.map((rule) => rule.code),
      OBS_LAYOUT.geometryCode,
      "obs_layout_transform_version_invalid",
      "obs_layout_conflict",
      "obs_preview_busy",
      "obs_preview_owner_invalid",
      "obs_preview_layer_invalid",
    ];
    for (const rule of refused) {
      if (rule.message.startsWith("Invalid")) continue;
      expect(TABLES.vi[`error.${rule.code}`], rule.code).toBe(rule.message);
    }
    for (const code of codes) {
      const english = errorText(code, "Bố cục bị từ chối.", "en");
      expect(english, code).toBe(TABLES.en[`error.${code}`]);
      expect(english, code).not.toMatch(VIETNAMESE_LETTER);
    }
  });

  it("tells overlapping frames from touching ones", () => {
    const a = { id: "a", enabled: true, x: 0, y: 0, width: 100, height: 100, zoom: 1 };
    expect(overlapping(a, { ...a, id: "b", x: 99 })).toBe(true);
    expect(overlapping(a, { ...a, id: "b", x: 100 })).toBe(false);
  });

  it("calls the recent events editor “Sự kiện gần đây” in Vietnamese, never “event”", () => {
    const recent = Object.entries(TABLES.vi).filter(([key]) => key.startsWith("overlayFeatures.recent."));
    expect(recent.length).toBeGreaterThan(5);
    for (const [key, text] of recent) expect(text, key).not.toMatch(/\bevents?\b/i);
    expect(TABLES.vi["overlayFeatures.recent.heading"]).toBe("Sự kiện gần đây");
    expect(TABLES.en["overlayFeatures.recent.save"]).toBe("Save recent events");
  });
});
