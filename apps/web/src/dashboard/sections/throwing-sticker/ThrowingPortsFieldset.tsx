// The ports the avatar programs listen on, and whether the VMC link is used.
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { Check } from "../../../components/form/ThrowingFormControls";
import { type ThrowingFieldsProps } from "./form";

export function ThrowingPortsFieldset({ form, onChange }: ThrowingFieldsProps) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("throwingSticker.ports")}</legend>
      <div className="kv-throwing__grid">
        <Field
          label={t("throwingSticker.vtsPort")}
          inputMode="numeric"
          value={form.vtsPort}
          onChange={(e) => onChange({ vtsPort: e.target.value })}
        />
        <Field
          label={t("throwingSticker.warudoPort")}
          inputMode="numeric"
          value={form.warudoPort}
          onChange={(e) => onChange({ warudoPort: e.target.value })}
        />
        <Field
          label={t("throwingSticker.vmcReceivePort")}
          inputMode="numeric"
          value={form.vmcReceivePort}
          onChange={(e) => onChange({ vmcReceivePort: e.target.value })}
        />
        <Field
          label={t("throwingSticker.vmcSendPort")}
          inputMode="numeric"
          value={form.vmcSendPort}
          onChange={(e) => onChange({ vmcSendPort: e.target.value })}
        />
      </div>
      <div className="kv-checks">
        <Check label={t("throwingSticker.vmcEnabled")} checked={form.vmcEnabled} onChange={(v) => onChange({ vmcEnabled: v })} />
      </div>
    </fieldset>
  );
}
