import { describe, expect, it } from "vitest";
import { attachmentName, lastRestoreWords, passwordLongEnough, restoreFinished } from "./configuration";

describe("configuration panel rules", () => {
  it("counts password characters, not bytes", () => {
    expect(passwordLongEnough("1234567")).toBe(false);
    expect(passwordLongEnough("ắằẳẵặăâ")).toBe(false);
    expect(passwordLongEnough("ắằẳẵặăâấ")).toBe(true);
  });
  it("reads the attachment name with or without quotes", () => {
    expect(attachmentName("attachment; filename=Korvanel-settings-20260101-000000.korvanel")).toBe(
      "Korvanel-settings-20260101-000000.korvanel",
    );
    expect(attachmentName('attachment; filename="a.korvanel"')).toBe("a.korvanel");
    expect(attachmentName(null)).toBe("Korvanel-settings.korvanel");
  });
  it("the end of a restore", () => {
    const done = { pending: false, lastRestore: { id: "a", success: true, message: "ok" } };
    expect(restoreFinished(done, "a")).toBe(true);
    expect(restoreFinished(done, "b")).toBe(false);
    expect(restoreFinished({ ...done, pending: true }, "a")).toBe(false);
  });
  it("tells a restore cut off and undone from one that failed", () => {
    const last = { id: "a", success: false, message: "" };
    expect(lastRestoreWords({ ...last, success: true })).toBe("configuration.lastSuccess");
    expect(lastRestoreWords({ ...last, interrupted: true })).toBe("configuration.lastCutOff");
    expect(lastRestoreWords({ ...last, interrupted: false })).toBe("configuration.lastFailure");
    expect(lastRestoreWords(last)).toBe("configuration.lastFailure");
  });
});
