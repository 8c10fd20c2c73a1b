import { useI18n } from "../../../lib/i18n";
import { CheckedField } from "../../CheckedField";
import { VndField } from "../../VndField";
import type { Rate, RateProblems } from "./timerRuleForm";

/** The two numbers of a conversion rate, shared by the timer and reduction rules, each with its check beside it. */
export function RateFields({
  form,
  said,
  onChange,
}: {
  form: Rate;
  said: RateProblems;
  onChange: (rate: Rate, typed: keyof Rate) => void;
}) {
  const { t } = useI18n();
  return (
    <>
      <VndField
        kind="positive"
        label={t("rules.vndPerUnit")}
        value={form.vndPerUnit}
        problem={said.vndPerUnit}
        onChange={(text) => onChange({ ...form, vndPerUnit: text }, "vndPerUnit")}
      />
      <CheckedField
        label={t("rules.secondsPerUnit")}
        inputMode="numeric"
        value={form.secondsPerUnit}
        problem={said.secondsPerUnit}
        onChange={(e) => onChange({ ...form, secondsPerUnit: e.target.value }, "secondsPerUnit")}
      />
    </>
  );
}
