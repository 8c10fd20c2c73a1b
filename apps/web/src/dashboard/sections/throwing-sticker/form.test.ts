import { describe, expect, it } from "vitest";
import { formFromSettings, percentText, readNumber, settingsFromForm } from "./form";

const stored = {
  enabled: false,
  software: "vtube_studio",
  count: 1,
  size: 0.13,
  durationMs: 700,
  direction: "both",
  superStickerEnabled: true,
  donationEnabled: true,
  pricePerStickerVnd: 1000,
  impactSound: { enabled: true, volume: 0.45, preset: "pop" },
  recoil: 0.9,
  vtsPort: 8001,
  warudoPort: 19192,
  vmcEnabled: false,
  vmcReceivePort: 39540,
  vmcSendPort: 39541,
  modelCalibrations: null,
  chat: { enabled: false, commands: [] },
};

describe("throwing sticker form", () => {
  it("round-trips the document and keeps the keys it does not edit", () => {
    const back = settingsFromForm(stored, formFromSettings(stored), (f) => f);
    expect(back).toEqual(stored);
  });

  it("shows fractions as percentages and the recoil on its own scale", () => {
    const form = formFromSettings(stored);
    expect(form.sizePercent).toBe("13");
    expect(form.volumePercent).toBe("45");
    expect(form.recoilPercent).toBe("50");
    expect(percentText(0.07)).toBe("7");
  });

  it("reads what the streamer typed, refusing text that is no number", () => {
    const form = { ...formFromSettings(stored), sizePercent: "20,5", durationMs: "1200", count: "3" };
    const saved = settingsFromForm(stored, form, (f) => f);
    expect(saved.size).toBe(0.205);
    expect(saved.durationMs).toBe(1200);
    expect(() => readNumber("2.5", "count", true)).toThrow("count");
    expect(() => settingsFromForm(stored, { ...form, vtsPort: "80a" }, () => "Cổng VTube Studio")).toThrow("Cổng VTube Studio");
  });
});
