import { Field } from "../../../components/form/Field";
import { useI18n } from "../../../lib/i18n";
import { VndField } from "../../VndField";

export interface Rate {
  vndPerUnit: string;
  secondsPerUnit: string;
}

/** The two numbers of a conversion rate, shared by the timer and reduction rules. */
export function RateFields({ form, onChange }: { form: Rate; onChange: (rate: Rate) => void }) {
  const { t } = useI18n();
  return (
    <>
      <VndField
        kind="positive"
        label={t("rules.vndPerUnit")}
        required
        value={form.vndPerUnit}
        onChange={(text) => onChange({ ...form, vndPerUnit: text })}
      />
      <Field
        label={t("rules.secondsPerUnit")}
        inputMode="numeric"
        required
        value={form.secondsPerUnit}
        onChange={(e) => onChange({ ...form, secondsPerUnit: e.target.value })}
      />
    </>
  );
}
