// The alert editor's look choosers: a display interface by its live sample and
// an effect palette by its colours. The picture and chime choosers are in
// components/form/AlertMediaPickers.tsx.
import { DISPLAY_INTERFACES, EFFECT_PALETTES, type AlertItem, type AlertProfile, type AlertVariant } from "../../../lib/alerts";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { AlertCard } from "../../../overlays/AlertCard";
import { paletteColors } from "../../../overlays/alertDesigns";
import { ScaledSample } from "../../WidgetSample";

export function InterfacePicker({
  value,
  item,
  profile,
  variant,
  onChange,
}: {
  value: string;
  item: AlertItem;
  profile: AlertProfile;
  variant: AlertVariant;
  onChange: (name: string) => void;
}) {
  const { t } = useI18n();
  // Room around the card for what hangs outside it (rays, tails, beams).
  const scale = 200 / Math.max(profile.popupWidthPx, 320);
  return (
    <div className="kv-alerts__interfaces" role="group" aria-label={t("alerts.section.look")}>
      {DISPLAY_INTERFACES.map((name) => (
        <button
          type="button"
          key={name}
          className="kv-alerts__tile"
          aria-pressed={value === name}
          data-interface-choice={name}
          onClick={() => onChange(name)}
        >
          <span className="kv-alerts__tile-stage" aria-hidden="true">
            <ScaledSample width={profile.popupWidthPx} fixedScale={scale}>
              <AlertCard item={item} profile={profile} variant={{ ...variant, displayInterface: name }} />
            </ScaledSample>
          </span>
          <span className="kv-alerts__tile-name">{t(`alerts.interface.${name}` as MessageKey)}</span>
        </button>
      ))}
    </div>
  );
}

export function PalettePicker({ value, profile, onChange }: { value: string; profile: AlertProfile; onChange: (name: string) => void }) {
  const { t } = useI18n();
  return (
    <div className="kv-alerts__palettes" role="group" aria-label={t("alerts.section.palette")}>
      {EFFECT_PALETTES.map((name) => (
        <button
          type="button"
          key={name}
          className="kv-alerts__palette"
          aria-pressed={value === name}
          data-palette-choice={name}
          onClick={() => onChange(name)}
        >
          <span className="kv-alerts__swatches" aria-hidden="true">
            {paletteColors(name, profile).map((color, i) => (
              <span key={i} style={{ background: color }} />
            ))}
          </span>
          {t(`alerts.palette.${name}` as MessageKey)}
        </button>
      ))}
    </div>
  );
}
