import { describe, expect, it } from "vitest";
import { translator } from "../lib/i18n";
import { formToRule } from "./RulePanels";

const t = translator("en");

describe("formToRule", () => {
  it("sends only the two numbers when no multiplier or bonus is set", () => {
    const rule = formToRule({ vndPerUnit: " 10000 ", secondsPerUnit: "60", multipliers: [{ key: " ", value: "2" }], bonuses: [] }, t);
    expect(JSON.stringify(rule)).toBe('{"vndPerUnit":"10000","secondsPerUnit":60}');
  });

  it("keeps amounts as decimal text and seconds as integers", () => {
    const rule = formToRule(
      {
        vndPerUnit: "5000",
        secondsPerUnit: "30",
        multipliers: [{ key: "youtube:super_chat", value: "1.5" }],
        bonuses: [{ thresholdVnd: "100000", bonusSeconds: "120" }],
      },
      t,
    );
    expect(rule).toEqual({
      vndPerUnit: "5000",
      secondsPerUnit: 30,
      multipliers: { "youtube:super_chat": "1.5" },
      bonuses: [{ thresholdVnd: "100000", bonusSeconds: 120 }],
    });
  });

  it.each(["60.5", "", "1e3", "abc"])("refuses seconds per unit %j before sending", (seconds) => {
    expect(() => formToRule({ vndPerUnit: "1", secondsPerUnit: seconds, multipliers: [], bonuses: [] }, t)).toThrow(
      "Enter a whole number",
    );
  });
});
