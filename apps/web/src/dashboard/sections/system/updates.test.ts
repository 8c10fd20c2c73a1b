import { describe, expect, it } from "vitest";
import { actionsFor, progressOf, type UpdaterStatus } from "./updates";

const base: UpdaterStatus = {
  configured: true,
  distribution: "portable",
  currentVersion: "5.1.0",
  displayVersion: "5.1.0",
  channel: "stable",
  phase: "idle",
  latestVersion: null,
  publishedAt: null,
  notes: null,
  critical: false,
  minimumVersion: null,
  downloadedBytes: 0,
  totalBytes: 0,
  progressPercent: 0,
  checkedAt: null,
  error: null,
  installFailure: null,
  errorCode: null,
  installFailureCode: null,
};

describe("update actions", () => {
  it.each([
    ["idle", { phase: "idle" }, false, { check: true, download: false, install: false }],
    ["available", { phase: "available", latestVersion: "5.2.0" }, false, { check: true, download: true, install: false }],
    ["ready", { phase: "ready", latestVersion: "5.2.0" }, false, { check: true, download: false, install: true }],
    ["error after a failed download", { phase: "error", latestVersion: "5.2.0" }, false, { check: true, download: true, install: false }],
    ["error of a check", { phase: "error" }, false, { check: true, download: false, install: false }],
    ["downloading", { phase: "downloading", latestVersion: "5.2.0" }, false, { check: false, download: false, install: false }],
    ["busy", { phase: "ready", latestVersion: "5.2.0" }, true, { check: false, download: false, install: false }],
    ["not configured", { configured: false, phase: "disabled" }, false, { check: false, download: false, install: false }],
    [
      "Flatpak",
      { distribution: "microsoft_store", configured: false, phase: "disabled" },
      false,
      { check: false, download: false, install: false },
    ],
  ] as const)("%s", (_name, change, busy, expected) => {
    expect(actionsFor({ ...base, ...(change as Partial<UpdaterStatus>) }, busy)).toEqual(expected);
  });

  it("keeps the progress within 0..100", () => {
    expect(progressOf({ ...base, progressPercent: 99 })).toBe(99);
    expect(progressOf({ ...base, progressPercent: 140 })).toBe(100);
    expect(progressOf({ ...base, progressPercent: Number.NaN })).toBe(0);
  });
});
