// One wheel: its switch, merging, threshold and prizes (label, weight,
// colour), adding a prize, spinning it on the overlay, removing it.
import { RuleText } from "../../../components/form/RuleText";
import { Check, ColorField } from "../../../components/form/featureControls";
import { RuleNumber } from "../../../components/form/NumberBox";
import { SPIN_WHEEL } from "../../../generated/documentRules";
import { useI18n } from "../../../lib/i18n";
import { type SpinWheel, type SpinWheelItem } from "../../../lib/overlayFeatures";
import { VndField } from "../../VndField";

/** The colours new prizes take in turn. */
export const SAMPLE_COLORS = ["#E8590C", "#1C7ED6", "#2F9E44", "#AE3EC9", "#F59F00", "#E03131"];

export function SpinWheelFieldset({
  wheel,
  index,
  busy,
  onChange,
  onPreview,
  onRemove,
}: {
  wheel: SpinWheel;
  index: number;
  busy: boolean;
  onChange: (wheel: SpinWheel) => void;
  /** Spins the saved wheel of this id on the overlay. */
  onPreview: (id: string) => void;
  onRemove: () => void;
}) {
  const { t } = useI18n();
  const setItem = (i: number, item: Partial<SpinWheelItem>) =>
    onChange({ ...wheel, items: wheel.items.map((it, j) => (j === i ? { ...it, ...item } : it)) });
  return (
    <fieldset className="kv-fieldset kv-wheel" data-wheel-id={wheel.id}>
      <legend>{t("spinwheel.wheel", { index: index + 1 })}</legend>
      <div className="kv-widget-editor__row">
        <Check label={t("spinwheel.wheelEnabled")} checked={wheel.enabled} onChange={(v) => onChange({ ...wheel, enabled: v })} />
        <Check
          label={t("spinwheel.merge")}
          checked={wheel.mergeAdjacentSlots}
          onChange={(v) => onChange({ ...wheel, mergeAdjacentSlots: v })}
        />
        <VndField
          narrow
          label={t("spinwheel.threshold")}
          value={wheel.thresholdVnd}
          onChange={(text) => onChange({ ...wheel, thresholdVnd: text })}
        />
      </div>
      {wheel.items.map((item, i) => (
        <div key={item.id || `item-${i}`} className="kv-wheel__item">
          <RuleText
            label={t("spinwheel.label")}
            required
            rule={SPIN_WHEEL.item.label}
            value={item.label}
            onChange={(label) => setItem(i, { label })}
          />
          <RuleNumber
            label={t("spinwheel.weight")}
            rule={SPIN_WHEEL.item.weight}
            value={item.weight}
            onChange={(v) => setItem(i, { weight: v })}
          />
          <ColorField label={t("spinwheel.color")} value={item.color} onChange={(v) => setItem(i, { color: v })} />
          <button type="button" className="kv-btn" onClick={() => onChange({ ...wheel, items: wheel.items.filter((_, j) => j !== i) })}>
            {t("common.delete")}
          </button>
        </div>
      ))}
      <div className="kv-actions">
        <button
          type="button"
          className="kv-btn"
          disabled={wheel.items.length >= SPIN_WHEEL.wheel.items.max}
          onClick={() =>
            onChange({
              ...wheel,
              items: [
                ...wheel.items,
                {
                  id: "",
                  label: t("spinwheel.samplePrize", { index: wheel.items.length + 1 }),
                  weight: 1,
                  color: SAMPLE_COLORS[wheel.items.length % SAMPLE_COLORS.length],
                },
              ],
            })
          }
        >
          {t("spinwheel.addItem")}
        </button>
        {wheel.id && (
          <button type="button" className="kv-btn" data-preview={wheel.id} disabled={busy} onClick={() => onPreview(wheel.id)}>
            {t("spinwheel.preview")}
          </button>
        )}
        <button type="button" className="kv-btn" onClick={onRemove}>
          {t("spinwheel.removeWheel")}
        </button>
      </div>
    </fieldset>
  );
}
