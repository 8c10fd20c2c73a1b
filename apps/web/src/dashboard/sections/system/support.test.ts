import { describe, expect, it } from "vitest";
import { messageLengthOk, pauseLeft } from "./support";

describe("support form rules", () => {
  it("counts characters, not bytes, and trims", () => {
    expect(messageLengthOk("123456789")).toBe(false);
    expect(messageLengthOk(" 1234567890 ")).toBe(true);
    expect(messageLengthOk("ĐườngĐường")).toBe(true);
    expect(messageLengthOk("x".repeat(4001))).toBe(false);
  });
  it("counts the pause down and stops at zero", () => {
    expect(pauseLeft(60, 1000, 1000)).toBe(60);
    // A clock tick older than the status read never adds to the pause.
    expect(pauseLeft(60, 1000, 400)).toBe(60);
    expect(pauseLeft(60, 1000, 60_999)).toBe(1);
    expect(pauseLeft(60, 1000, 70_000)).toBe(0);
  });
});
