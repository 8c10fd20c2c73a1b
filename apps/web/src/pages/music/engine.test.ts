import { describe, expect, it } from "vitest";
import { canInstall, engineProgress, megabytes, type EngineStatus } from "./engine";

const base: EngineStatus = { state: "not_installed", downloadedBytes: 0, totalBytes: 60_688_088, error: null };

describe("music engine card", () => {
  it("shows whole percent of the download and never more than all", () => {
    expect(engineProgress(base)).toBe(0);
    expect(engineProgress({ ...base, downloadedBytes: 30_344_044 })).toBe(50);
    expect(engineProgress({ ...base, downloadedBytes: 70_000_000 })).toBe(100);
    expect(engineProgress({ ...base, totalBytes: 0 })).toBe(0);
  });
  it("offers the install only when none runs and the engine is missing or failed", () => {
    const cases: [EngineStatus["state"], boolean][] = [
      ["not_installed", true], ["failed", true], ["installing", false], ["extracting", false], ["ready", false],
    ];
    for (const [state, expected] of cases) expect(canInstall({ ...base, state }, false)).toBe(expected);
    expect(canInstall(base, true)).toBe(false);
    expect(megabytes(60_688_088)).toBe("60.7");
  });
});
