// The boxes of a membership's level name and price, which the price form,
// the manual gift and a waiting level's approval share, and the level name
// as it is sent: within the limits the program refuses by.
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { useI18n, type Translate } from "../../../lib/i18n";
import { CheckedField } from "../../CheckedField";
import { boundedText, wholeVnd } from "../../forms";
import { VndField } from "../../VndField";

interface BoxProps {
  value: string;
  /** What the box says beside itself (its check), or null. */
  problem: string | null;
  onChange: (value: string) => void;
}

export function LevelNameField({ value, problem, onChange }: BoxProps) {
  const { t } = useI18n();
  return <CheckedField label={t("membership.levelName")} value={value} problem={problem} onChange={(e) => onChange(e.target.value)} />;
}

export function MembershipPriceField({ value, problem, onChange }: BoxProps) {
  const { t } = useI18n();
  return <VndField label={t("membership.amountVnd")} value={value} problem={problem} onChange={onChange} />;
}

/** A price of a level as sent: a whole VND amount above 0. */
export function membershipPrice(text: string, t: Translate): string {
  return wholeVnd(text, t("membership.amountVnd"), t);
}

/** The level name as sent: trimmed, not empty, within its byte limit. */
export function levelNameText(text: string, t: Translate): string {
  return boundedText(text, t("membership.levelName"), 1, REQUEST_LIMITS.levelNameBytes, t);
}
