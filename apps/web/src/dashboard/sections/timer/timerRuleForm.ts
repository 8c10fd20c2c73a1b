// The timer rule's form: how the rule reads into the form's texts and back,
// and the keys of its multipliers.
import { type Translate } from "../../../lib/i18n";
import { type TimerRuleConfig } from "../../../lib/types";
import { problemOf } from "../../checks";
import { factor, nonNegativeWhole } from "../../forms";
import { readVnd } from "../../VndField";

export interface Rate {
  vndPerUnit: string;
  secondsPerUnit: string;
}

export type RateProblems = Record<keyof Rate, string | null>;

// How each number of a rate is read as it is sent: one reader for the save
// and for the sentence beside its box.
const READERS = {
  vndPerUnit: (text: string, t: Translate) => readVnd(text, "positive", t("rules.vndPerUnit"), t),
  secondsPerUnit: (text: string, t: Translate) => nonNegativeWhole(text, t("rules.secondsPerUnit"), t),
};

/** The two numbers of a rate as they are sent, or the sentence that refuses one. */
export function rateValues(rate: Rate, t: Translate): { vndPerUnit: string; secondsPerUnit: number } {
  return { vndPerUnit: READERS.vndPerUnit(rate.vndPerUnit, t), secondsPerUnit: READERS.secondsPerUnit(rate.secondsPerUnit, t) };
}

/** What each box of a rate says beside itself. */
export function rateProblems(rate: Rate, t: Translate): RateProblems {
  return {
    vndPerUnit: problemOf(() => READERS.vndPerUnit(rate.vndPerUnit, t)),
    secondsPerUnit: problemOf(() => READERS.secondsPerUnit(rate.secondsPerUnit, t)),
  };
}

// Multiplier keys are matched against the event's "source:type", its type,
// its source, then "default"; the form builds them from two choices.
export const MULTIPLIER_SOURCES = [
  "youtube_web",
  "youtube",
  "streamelements",
  "streamlabs",
  "onecomme",
  "gank",
  "zypage",
  "wescan",
  "manual",
];
export const MULTIPLIER_TYPES = ["donation", "donate_music", "super_chat", "super_sticker", "membership", "gift_membership"];

export function splitMultiplierKey(key: string): { source: string; type: string } | null {
  if (key === "default") return { source: "", type: "" };
  const [first, second, ...rest] = key.split(":");
  if (rest.length > 0) return null;
  if (second !== undefined)
    return MULTIPLIER_SOURCES.includes(first) && MULTIPLIER_TYPES.includes(second) ? { source: first, type: second } : null;
  if (MULTIPLIER_TYPES.includes(first)) return { source: "", type: first };
  if (MULTIPLIER_SOURCES.includes(first)) return { source: first, type: "" };
  return null;
}

export function joinMultiplierKey(source: string, type: string): string {
  if (source && type) return `${source}:${type}`;
  return source || type || "default";
}

export interface RuleForm {
  vndPerUnit: string;
  secondsPerUnit: string;
  multipliers: { key: string; value: string }[];
  bonuses: { thresholdVnd: string; bonusSeconds: string }[];
}

export function ruleToForm(rule: TimerRuleConfig | undefined): RuleForm {
  return {
    vndPerUnit: rule?.vndPerUnit ?? "10000",
    secondsPerUnit: String(rule?.secondsPerUnit ?? 60),
    multipliers: Object.entries(rule?.multipliers ?? {}).map(([key, value]) => ({ key, value })),
    bonuses: (rule?.bonuses ?? []).map((b) => ({ thresholdVnd: b.thresholdVnd, bonusSeconds: String(b.bonusSeconds) })),
  };
}

export function formToRule(form: RuleForm, t: Translate): TimerRuleConfig {
  const rule: TimerRuleConfig = rateValues(form, t);
  const multipliers = form.multipliers.filter((m) => m.key.trim() !== "");
  if (multipliers.length > 0) {
    rule.multipliers = Object.fromEntries(multipliers.map((m) => [m.key.trim(), factor(m.value, t("rules.multiplierValue"), t)]));
  }
  if (form.bonuses.length > 0) {
    rule.bonuses = form.bonuses.map((b) => ({
      thresholdVnd: readVnd(b.thresholdVnd, "nonNegative", t("rules.bonusThreshold"), t),
      bonusSeconds: nonNegativeWhole(b.bonusSeconds, t("rules.bonusSeconds"), t),
    }));
  }
  return rule;
}
