import { describe, expect, it } from "vitest";
import { emailRefused, messageProblem, pauseLeft } from "./support";

describe("support form rules", () => {
  it("counts characters, not bytes, and trims", () => {
    expect(messageProblem("123456789")).toBe("short");
    expect(messageProblem(" 1234567890 ")).toBe(null);
    expect(messageProblem("ĐườngĐường")).toBe(null);
    expect(messageProblem("x".repeat(4000))).toBe(null);
    expect(messageProblem("x".repeat(4001))).toBe("long");
  });
  it("refuses an address without @, and takes a blank one as none", () => {
    expect([" ", "", "a@b", "x@"].map(emailRefused)).toEqual([false, false, false, false]);
    expect(["abc", "ten.example.com "].map(emailRefused)).toEqual([true, true]);
  });
  it("counts the pause down and stops at zero", () => {
    expect(pauseLeft(60, 1000, 1000)).toBe(60);
    // A clock tick older than the status read never adds to the pause.
    expect(pauseLeft(60, 1000, 400)).toBe(60);
    expect(pauseLeft(60, 1000, 60_999)).toBe(1);
    expect(pauseLeft(60, 1000, 70_000)).toBe(0);
  });
});
