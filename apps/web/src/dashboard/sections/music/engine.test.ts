import { describe, expect, it } from "vitest";
import { translator } from "../../../lib/i18n";
import { canInstall, engineFailureKey, engineProgress, megabytes, type EngineStatus } from "./engine";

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
      ["not_installed", true],
      ["failed", true],
      ["installing", false],
      ["extracting", false],
      ["ready", false],
    ];
    for (const [state, expected] of cases) expect(canInstall({ ...base, state }, false)).toBe(expected);
    expect(canInstall(base, true)).toBe(false);
    expect(megabytes(60_688_088)).toBe("60.7");
  });
});

describe("music engine failure", () => {
  it("says why each install code stopped, and nothing while none failed", () => {
    const cases: [EngineStatus, string | null][] = [
      [{ ...base, state: "failed", error: "music_engine_checksum_failed" }, "error.music_engine_checksum_failed"],
      [{ ...base, state: "failed", error: "music_engine_download_failed" }, "error.music_engine_download_failed"],
      [{ ...base, state: "failed", error: "music_engine_something_new" }, "music.engine.failure.other"],
      [{ ...base, state: "installing" }, null],
    ];
    for (const [status, key] of cases) expect(engineFailureKey(status)).toBe(key);
    // The build's unpinned digests are named, in both languages, with where a folder laid by hand goes.
    expect(translator("vi")("error.music_engine_checksum_failed")).toContain("data/music-engine");
    expect(translator("en")("error.music_engine_checksum_failed")).toContain("SHA-256");
  });
});
