// The sound of a hit: on or off, its volume and its preset.
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { Check, Select } from "../../../components/form/ThrowingFormControls";
import { type ThrowingFieldsProps } from "./form";

export function ThrowingSoundFieldset({ form, onChange }: ThrowingFieldsProps) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("throwingSticker.sound")}</legend>
      <div className="kv-checks">
        <Check label={t("throwingSticker.soundEnabled")} checked={form.soundEnabled} onChange={(v) => onChange({ soundEnabled: v })} />
      </div>
      <div className="kv-throwing__grid">
        <Field
          label={t("throwingSticker.volume")}
          inputMode="decimal"
          value={form.volumePercent}
          onChange={(e) => onChange({ volumePercent: e.target.value })}
        />
        <Select
          label={t("throwingSticker.preset")}
          value={form.preset}
          options={(["pop", "thud", "boing"] as const).map((p) => [p, t(`throwingSticker.preset.${p}`)])}
          onChange={(v) => onChange({ preset: v })}
        />
      </div>
    </fieldset>
  );
}
