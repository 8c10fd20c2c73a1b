// The boxes of a membership's level name and price, which the price form,
// the manual gift and a waiting level's approval share, and the level name
// as it is sent: within the limits the program refuses by.
import { REQUEST_LIMITS } from "../../../generated/documentRules";
import { Field } from "../../../components/form/Field";
import { useI18n, type Translate } from "../../../lib/i18n";
import { boundedText } from "../../forms";
import { VndField } from "../../VndField";

export function LevelNameField({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const { t } = useI18n();
  return (
    <Field
      label={t("membership.levelName")}
      required
      maxLength={REQUEST_LIMITS.levelNameBytes}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

export function MembershipPriceField({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const { t } = useI18n();
  return <VndField label={t("membership.amountVnd")} required maxLength={REQUEST_LIMITS.valueVndBytes} value={value} onChange={onChange} />;
}

/** The level name as sent: trimmed, not empty, within its byte limit. */
export function levelNameText(text: string, t: Translate): string {
  return boundedText(text, t("membership.levelName"), 1, REQUEST_LIMITS.levelNameBytes, t);
}
