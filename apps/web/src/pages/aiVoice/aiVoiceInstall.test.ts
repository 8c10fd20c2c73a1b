import { describe, expect, it } from "vitest";
import { canStartInstall, shownPercent, type AiVoiceStatus } from "./aiVoiceInstall";

const base: AiVoiceStatus = {
  state: "installing", stage: "downloading_runtime", message: "", downloadedBytes: 0, totalBytes: 0,
  progressPercent: 0, installed: false, voiceQualityReady: false, warmed: false, error: null, failureCode: null,
};

describe("AI voice install card", () => {
  it.each([
    ["rises with the install", "installing", 40, 30, 40],
    ["never goes down while installing", "installing", 20, 30, 30],
    ["a finished install shows its own figure", "ready", 100, 30, 100],
    ["a failure shows where it stopped", "error", 12, 30, 12],
    ["out-of-range figures are clamped", "installing", 250, 0, 100],
  ] as const)("%s", (_name, state, percent, previous, shown) => {
    expect(shownPercent({ ...base, state, progressPercent: percent }, previous)).toBe(shown);
  });

  it("offers the install unless one runs or a click is pending", () => {
    expect(canStartInstall({ ...base, state: "installing" }, false)).toBe(false);
    expect(canStartInstall({ ...base, state: "error" }, false)).toBe(true);
    expect(canStartInstall({ ...base, state: "not_installed" }, true)).toBe(false);
  });
});
