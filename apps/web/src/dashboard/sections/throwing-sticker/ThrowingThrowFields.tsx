// How the stickers fly: the switch, the avatar software, how many, how large,
// how long, from where and how hard they hit, and the sample drawn from it.
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { Check, Select } from "../../../components/form/ThrowingFormControls";
import { ThrowingSample } from "./ThrowingSample";
import { type ThrowingFieldsProps } from "./form";

export function ThrowingThrowFields({ form, onChange }: ThrowingFieldsProps) {
  const { t } = useI18n();
  return (
    <>
      <div className="kv-checks">
        <Check label={t("throwingSticker.enabled")} checked={form.enabled} onChange={(v) => onChange({ enabled: v })} />
      </div>
      <div className="kv-throwing__grid">
        <Select
          label={t("throwingSticker.software")}
          value={form.software}
          options={[
            ["vtube_studio", "VTube Studio"],
            ["vsee_face", "VSeeFace"],
            ["warudo", "Warudo"],
          ]}
          onChange={(v) => onChange({ software: v })}
        />
        <Field
          label={t("throwingSticker.count")}
          data-testid="throwing-count"
          inputMode="numeric"
          value={form.count}
          onChange={(e) => onChange({ count: e.target.value })}
        />
        <Field
          label={t("throwingSticker.size")}
          inputMode="decimal"
          value={form.sizePercent}
          onChange={(e) => onChange({ sizePercent: e.target.value })}
        />
        <Field
          label={t("throwingSticker.duration")}
          inputMode="numeric"
          value={form.durationMs}
          onChange={(e) => onChange({ durationMs: e.target.value })}
        />
        <Select
          label={t("throwingSticker.direction")}
          value={form.direction}
          options={(["left", "right", "both"] as const).map((d) => [d, t(`throwingSticker.direction.${d}`)])}
          onChange={(v) => onChange({ direction: v })}
        />
        <Field
          label={t("throwingSticker.recoil")}
          inputMode="decimal"
          value={form.recoilPercent}
          onChange={(e) => onChange({ recoilPercent: e.target.value })}
        />
      </div>
      <ThrowingSample form={form} />
    </>
  );
}
