import { describe, expect, it } from "vitest";
import { GOALS, SPIN_WHEEL, TIMER_APPEARANCE } from "../generated/documentRules";
import { fieldFailure, fitToRule, textLength, type FieldRule } from "./documentRules";
import { lengthText } from "./textBounds";

const LABEL = GOALS.checkpoint.label; // bytes of UTF-8
const PRIZE = SPIN_WHEEL.item.label; // code points
const TITLE = TIMER_APPEARANCE.settings.overlayTitle; // bytes, counted trimmed

// A Vietnamese name of 124 letters: 160 characters of a browser's maxLength, far more bytes.
const VIETNAMESE =
  "Hát karaoke cả đêm với khán giả thân thương, mỗi người một bài tủ, không bỏ sót ai trong phòng chờ, hẹn gặp lại ở buổi sau!!";

describe("a text box bound by a field of the program's tables", () => {
  const cases: [string, FieldRule, string][] = [
    ["a Vietnamese name past the bytes of a checkpoint", LABEL, VIETNAMESE],
    ["letters of four bytes past a checkpoint's bytes", LABEL, "😀".repeat(60)],
    ["a prize past its characters, in letters of two UTF-16 units", PRIZE, "😀".repeat(130)],
    ["a title with blanks in front the program does not count", TITLE, `${" ".repeat(10)}${"ằ".repeat(40)}`],
  ];
  it.each(cases)("holds what the program takes and no more: %s", (_, rule, typed) => {
    const kept = fitToRule(rule, typed);
    const max = rule.max ?? 0;
    expect(typed.startsWith(kept)).toBe(true);
    expect(fieldFailure(rule, kept)).toBeNull();
    // Cut at a whole character, as long as the bound lets it be.
    expect(Array.from(kept).join("")).toBe(kept);
    const next = Array.from(typed)[Array.from(kept).length];
    expect(textLength(rule, (rule.trimmed ? kept.trim() : kept) + next)).toBeGreaterThan(max);
  });

  it("keeps a text that fits as typed", () => {
    expect(fitToRule(LABEL, "Ăn ớt")).toBe("Ăn ớt");
    const hundred = Array.from(VIETNAMESE).slice(0, 100).join("");
    expect(fitToRule(PRIZE, hundred)).toBe(hundred);
  });

  it("says a bound in characters, a byte bound with the characters that fit", () => {
    expect(lengthText(PRIZE, "vi")).toBe("120 ký tự");
    expect(lengthText(PRIZE, "en")).toBe("120 characters");
    expect(lengthText(LABEL, "vi")).toBe("160 byte (160 ký tự không dấu, ít nhất 53 ký tự có dấu)");
    expect(lengthText(LABEL, "en")).toBe("160 bytes (160 plain characters, at least 53 with Vietnamese marks)");
  });
});
