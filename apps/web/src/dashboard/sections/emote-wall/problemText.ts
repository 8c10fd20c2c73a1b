// The sentence of a problem found in the emote wall's settings: it names the
// rule (by its name, else its number) and the field, with the bounds written
// as the streamer's language writes numbers.
import { type EmoteWallSettings } from "../../../lib/emoteWall";
import { type MessageKey, type Translate } from "../../../lib/i18n";
import type { UiLanguage } from "../../../lib/types";
import { type Problem } from "./ruleCheck";

const lowerFirst = (text: string) => text.charAt(0).toLocaleLowerCase() + text.slice(1);

export function problemText(found: Problem, settings: EmoteWallSettings, t: Translate, language: UiLanguage): string {
  const numberText = (value: number) =>
    new Intl.NumberFormat(language === "vi" ? "vi-VN" : "en-US", { maximumFractionDigits: 3 }).format(value);
  const rule = found.rule === null ? null : settings.rules[found.rule];
  const ruleName = rule ? rule.name.trim() || t("emoteWall.ruleNumber", { number: (found.rule ?? 0) + 1 }) : "";
  const field = t(`emoteWall.field.${found.field}` as MessageKey);
  return t(`emoteWall.fail.${found.failure}` as MessageKey, {
    rule: ruleName,
    field: found.rule === null ? field : lowerFirst(field),
    min: found.min === undefined ? "" : numberText(found.min),
    max: found.max === undefined ? "" : numberText(found.max),
  });
}
