import { describe, expect, it } from "vitest";
import { canStartInstall, failureKey, shownPercent, stageKey, type AiVoiceStatus } from "./aiVoiceInstall";

const base: AiVoiceStatus = {
  state: "installing",
  stage: "downloading_runtime",
  message: "",
  downloadedBytes: 0,
  totalBytes: 0,
  progressPercent: 0,
  installed: false,
  voiceQualityReady: false,
  warmed: false,
  error: null,
  failureCode: null,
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

describe("AI voice install failure", () => {
  const failed: AiVoiceStatus = { ...base, state: "error", stage: "failed", failureCode: "process_failed" };
  it.each([
    [
      "a refused download size names the unpinned packages",
      { error: "download_size_mismatch:uv.tar.gz:2097152:17777417" },
      "aiVoice.install.failure.unpinned",
    ],
    ["a refused digest too", { error: "download_checksum_mismatch:uv.tar.gz" }, "aiVoice.install.failure.unpinned"],
    [
      "a network failure has its own words",
      { failureCode: "network", error: "download_http_status:uv.tar.gz:404" },
      "aiVoice.install.failure.network",
    ],
    ["an unclassified failure the general words", { error: "install: process_failed (exit unavailable)" }, "aiVoice.install.failure.other"],
    ["a failed warm-up says the engine is installed", { stage: "warm_failed" }, "aiVoice.install.failure.warm"],
    ["a running install has none", { state: "installing", stage: "testing" }, null],
  ] as const)("%s", (_name, change, key) => {
    expect(failureKey({ ...failed, ...(change as Partial<AiVoiceStatus>) })).toBe(key);
  });

  it("words the stages it knows and leaves others to the program", () => {
    expect(stageKey({ ...base, stage: "downloading_runtime" })).toBe("aiVoice.install.stage.downloading_runtime");
    expect(stageKey({ ...base, stage: "a_new_stage" })).toBeNull();
  });
});
