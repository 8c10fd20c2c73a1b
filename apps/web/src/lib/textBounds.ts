// A text box's bound in the streamer's words: the characters it holds. A
// bound the program counts in bytes of UTF-8 is said as the characters that
// fit, which depend on the letters: a plain letter takes one byte, a letter
// with a Vietnamese mark two or three.

import type { FieldRule } from "./documentRules";
import type { UiLanguage } from "./types";

/** The fewest characters a byte bound always holds: three bytes each, as any Vietnamese letter takes at most. */
export const leastCharacters = (maxBytes: number) => Math.floor(maxBytes / 3);

/** "160 ký tự" or, for a byte bound, "160 byte (160 ký tự không dấu, ít nhất 53 ký tự có dấu)". */
export function lengthText(rule: FieldRule, language: UiLanguage): string {
  const max = rule.max ?? 0;
  if (rule.length === "code_points") return language === "vi" ? `${max} ký tự` : `${max} characters`;
  const least = leastCharacters(max);
  return language === "vi"
    ? `${max} byte (${max} ký tự không dấu, ít nhất ${least} ký tự có dấu)`
    : `${max} bytes (${max} plain characters, at least ${least} with Vietnamese marks)`;
}
