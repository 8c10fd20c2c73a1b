import { describe, expect, it } from "vitest";
import { RECENT_EVENTS, TIMER_APPEARANCE } from "../generated/documentRules";
import { keptNumbers, numberProblems } from "../lib/documentRules";
import { translator } from "../lib/i18n";
import { DEFAULT_TIMER_APPEARANCE } from "../lib/types";
import { errorMessage } from "../lib/api";
import { I18nProvider } from "../lib/i18n";
import { manualDonation, readWorded, reasonText, vndAmount, wholeVnd } from "./forms";
import { numbersBlock } from "./SaveButton";
import { checkedAppearance } from "./sections/overlay/AppearancePanel";
import { formToRule, joinMultiplierKey, splitMultiplierKey } from "./sections/timer/timerRuleForm";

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
    expect(() => formToRule({ vndPerUnit: "1", secondsPerUnit: seconds, multipliers: [], bonuses: [] }, t)).toThrow("Enter a whole number");
  });
});

describe("form bounds", () => {
  it.each([
    ["50.000", "50000"],
    ["1,000,000", "1000000"],
    ["10 000", "10000"],
    ["12,5", "12.5"],
    ["007", "7"],
  ])("reads the VND amount %j as %j", (text, amount) => {
    expect(vndAmount(text, "VND", t)).toBe(amount);
  });

  it.each(["", "abc", "-5", "1e3", "0", "0,0"])("refuses the VND amount %j with a sentence naming the field", (text) => {
    expect(() => vndAmount(text, "Price", t)).toThrow(/^Price: /);
  });

  it.each([
    ["50k", "positive", "Price: Korvanel cannot read “50k” as an amount. Write it in digits, for example 50000 or 50000.5."],
    ["50.000,5", "nonNegative", "Price: Korvanel cannot read “50.000,5” as an amount. Write it in digits, for example 50000 or 50000.5."],
    ["50.000,5", "whole", "Price: Korvanel cannot read “50.000,5” as an amount. Write a whole number in digits, for example 50000."],
    ["1e3", "whole", "Price: Korvanel cannot read “1e3” as an amount. Write a whole number in digits, for example 50000."],
    ["", "positive", "Price: enter a number above 0."],
    ["-5", "nonNegative", "Price: enter a number, 0 or more."],
    ["0", "positive", "Price: enter a number above 0."],
  ] as const)("says %j in a %s box is not read, or asks for the number it lacks", (text, kind, sentence) => {
    const read = () => (kind === "whole" ? wholeVnd(text, "Price", t) : vndAmount(text, "Price", t, { positive: kind === "positive" }));
    expect(read).toThrow(sentence);
    expect(() => vndAmount(text, "Giá", translator("vi"))).toThrow(/^Giá: /);
  });

  it("takes only whole prices for memberships and approvals", () => {
    expect(wholeVnd("25.000", "Price", t)).toBe("25000");
    expect(() => wholeVnd("12,5", "Price", t)).toThrow("Price: enter a whole number above 0.");
    // Digits are counted as sent: grouping points and leading zeros are not.
    expect(wholeVnd("1".repeat(30), "Price", t)).toBe("1".repeat(30));
    expect(wholeVnd("0001" + "0".repeat(29), "Price", t)).toBe("1" + "0".repeat(29));
  });

  // The boxes cut nothing: a pasted amount past the route's limit is refused
  // for its length, in words, never taken for some other mistake.
  it.each([
    [() => wholeVnd("1".repeat(31), "Price", t), "Price: too many digits (at most 30)."],
    [() => wholeVnd("1" + ".000".repeat(10), "Price", t), "Price: too many digits (at most 30)."],
    [() => vndAmount("1".repeat(41), "Price", t), "Price: too many digits (at most 40)."],
    [() => manualDonation("1".repeat(31), "VND", t), "Amount: too many digits (at most 30)."],
    [() => manualDonation("1".repeat(41), "USD", t), "Amount: too many digits (at most 40)."],
    [() => vndAmount("1".repeat(41), "Giá", translator("vi")), "Giá: có quá nhiều chữ số (tối đa 40)."],
  ])("refuses an amount too long for its route in words (%#)", (read, sentence) => {
    expect(read).toThrow(sentence);
  });

  it("counts a reason in bytes as the route does", () => {
    expect(reasonText("ă".repeat(250), "Reason", t)).toHaveLength(250);
    expect(() => reasonText("ă".repeat(251), "Reason", t)).toThrow("Reason: too long (at most 500 bytes).");
    expect(reasonText("   ", "Reason", t)).toBeUndefined();
    expect(() => reasonText("  ", "Reason", t, { required: true })).toThrow("Reason: must not be empty.");
  });

  it("checks a manual donation's currency and amount before sending", () => {
    expect(manualDonation(" 50.000 ", "vnd", t)).toEqual({ amount: "50000", currency: "VND" });
    expect(() => manualDonation("12,5", "VND", t)).toThrow("Amount: enter a whole number above 0.");
    expect(() => manualDonation("5", "USDT", t)).toThrow("3-letter code");
    expect(() => manualDonation("-5", "USD", t)).toThrow("only digits");
    expect(() => manualDonation("0,00", "USD", t)).toThrow("above 0");
  });

  it("keeps a refusal of a save as the check it is, worded again in the language it is shown in", () => {
    let refused: unknown = null;
    try {
      readWorded((t) => manualDonation("12,5", "VND", t), translator("vi"));
    } catch (e) {
      refused = e;
    }
    // The language switch: the page's provider sets the language of the moment.
    I18nProvider({ language: "en", children: null });
    expect(errorMessage(refused)).toBe("Amount: enter a whole number above 0.");
    I18nProvider({ language: "vi", children: null });
    expect(errorMessage(refused)).toBe("Số tiền: hãy nhập số nguyên lớn hơn 0.");
    expect(readWorded((t) => manualDonation("50.000", "VND", t), t)).toEqual({ amount: "50000", currency: "VND" });
  });

  it("keeps numbers of the timer look within the route's range", () => {
    const look = { ...DEFAULT_TIMER_APPEARANCE, fontSizePx: 241 };
    expect(() => checkedAppearance(look, t)).toThrow("from 24 to 240");
    expect(checkedAppearance({ ...DEFAULT_TIMER_APPEARANCE, overlayTitle: "  LIVE  " }, t).overlayTitle).toBe("LIVE");
  });

  it("builds multiplier keys from a source and a type, most specific first", () => {
    expect([
      joinMultiplierKey("", ""),
      joinMultiplierKey("youtube", ""),
      joinMultiplierKey("", "super_chat"),
      joinMultiplierKey("youtube", "super_chat"),
    ]).toEqual(["default", "youtube", "super_chat", "youtube:super_chat"]);
    expect(splitMultiplierKey("youtube:super_chat")).toEqual({ source: "youtube", type: "super_chat" });
    expect(splitMultiplierKey("twitch:cheer")).toBeNull();
  });
});

describe("number boxes", () => {
  const recent = RECENT_EVENTS.defaults;
  const look = TIMER_APPEARANCE.defaults;
  it.each([
    ["the defaults", RECENT_EVENTS.settings, recent, []],
    ["the largest count", RECENT_EVENTS.settings, { ...recent, topN: 30 }, []],
    ["one too many", RECENT_EVENTS.settings, { ...recent, topN: 31 }, ["topN"]],
    ["none", RECENT_EVENTS.settings, { ...recent, topN: 0 }, ["topN"]],
    ["an emptied box", RECENT_EVENTS.settings, { ...recent, topN: Number.NaN }, ["topN"]],
    ["a fraction", RECENT_EVENTS.settings, { ...recent, topN: 2.5 }, ["topN"]],
    ["two at once", RECENT_EVENTS.settings, { ...recent, topN: 31, fontSize: 6 }, ["topN", "fontSize"]],
    ["digits too large", TIMER_APPEARANCE.settings, { ...look, fontSizePx: 241 }, ["fontSizePx"]],
    ["a title too small", TIMER_APPEARANCE.settings, { ...look, overlayTitleFontSizePx: 7 }, ["overlayTitleFontSizePx"]],
  ] as const)("find %s by the program's own bounds", (_, table, record, fields) => {
    expect(numberProblems(table, record)).toEqual(fields);
  });

  it("grey the save with a sentence of the page's language while one is left", () => {
    const broken = [[RECENT_EVENTS.settings, { ...recent, topN: 31 }]] as const;
    expect(numbersBlock(translator("vi"), broken)).toBe("Chưa lưu được: sửa các ô báo đỏ trước.");
    expect(numbersBlock(t, broken)).toBe("Cannot save yet: fix the boxes marked in red first.");
    expect(numbersBlock(t, [[RECENT_EVENTS.settings, recent]])).toBeNull();
  });

  it("let a sample draw the saved value of a box being typed in", () => {
    expect(keptNumbers(RECENT_EVENTS.settings, { ...recent, topN: Number.NaN, title: "Mới" }, { ...recent, topN: 9 })).toEqual({
      ...recent,
      topN: 9,
      title: "Mới",
    });
  });
});
