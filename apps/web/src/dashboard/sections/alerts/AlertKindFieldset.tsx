// One kind of alert of the platform: the tabs of its kinds, adding and
// removing one, and the chosen kind's switches, look, palette, templates,
// picture and chime.
import { useState } from "react";
import { type AlertItem, type AlertMediaLibrary, type AlertPlatform, type AlertProfile, type AlertVariant } from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { AlertImagePicker, ChimePicker } from "../../../components/form/AlertMediaPickers";
import { InterfacePicker, PalettePicker } from "./Pickers";
import { AlertTemplates } from "./AlertTemplates";
import { kindLabel, platformLabel, Section, Tabs } from "./alertParts";

export function AlertKindFieldset({
  platform,
  profile,
  kinds,
  kind,
  addable,
  kept,
  sample,
  library,
  onKind,
  onAdd,
  onRemove,
  onChange,
}: {
  platform: AlertPlatform;
  profile: AlertProfile;
  /** The platform's kinds, in the order the tabs show them. */
  kinds: string[];
  kind: string;
  /** The kinds the platform's sources send that the profile lacks. */
  addable: string[];
  /** The program keeps this kind on the platform: it cannot be removed. */
  kept: boolean;
  sample: AlertItem;
  library: AlertMediaLibrary;
  onKind: (kind: string) => void;
  onAdd: (kind: string) => void;
  onRemove: () => void;
  onChange: (change: Partial<AlertVariant>) => void;
}) {
  const { t } = useI18n();
  const [toAdd, setToAdd] = useState("");
  const adding = addable.includes(toAdd) ? toAdd : (addable[0] ?? "");
  const variant: AlertVariant | undefined = profile.variants[kind];
  return (
    <Section title={t("alerts.section.kind")}>
      <div className="kv-alerts__wide">
        <Tabs label={t("alerts.variant")} values={kinds} value={kind} name={(k) => kindLabel(k, t)} onChange={onKind} />
      </div>
      <div className="kv-alerts__wide kv-alerts__kind-actions">
        {addable.length > 0 && (
          <>
            <label className="kv-field">
              <span>{t("alerts.kinds.add")}</span>
              <select value={adding} onChange={(e) => setToAdd(e.target.value)} data-testid="alert-kind-add">
                {addable.map((k) => (
                  <option key={k} value={k}>
                    {kindLabel(k, t)}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className="kv-btn" onClick={() => onAdd(adding)}>
              {t("alerts.kinds.addButton")}
            </button>
          </>
        )}
        {variant &&
          (kept ? (
            <span className="kv-muted">{t("alerts.kinds.kept", { platform: platformLabel(platform, t) })}</span>
          ) : (
            <button type="button" className="kv-btn kv-btn--danger" onClick={onRemove}>
              {t("alerts.kinds.remove")}
            </button>
          ))}
      </div>
      {variant && (
        <>
          <div className="kv-checks">
            <label className="kv-check">
              <input type="checkbox" checked={variant.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
              {t("alerts.variantEnabled")}
            </label>
            <label className="kv-check">
              <input type="checkbox" checked={variant.speechEnabled} onChange={(e) => onChange({ speechEnabled: e.target.checked })} />
              {t("alerts.speechEnabled")}
            </label>
            <label className="kv-check">
              <input type="checkbox" checked={variant.useStickerMedia} onChange={(e) => onChange({ useStickerMedia: e.target.checked })} />
              {t("alerts.useStickerMedia")}
            </label>
          </div>
          <div className="kv-alerts__wide">
            <h4>{t("alerts.section.look")}</h4>
            <InterfacePicker
              value={variant.displayInterface}
              item={sample}
              profile={profile}
              variant={variant}
              onChange={(displayInterface) => onChange({ displayInterface })}
            />
          </div>
          <div className="kv-alerts__wide">
            <h4>{t("alerts.section.palette")}</h4>
            <PalettePicker value={variant.effectPalette} profile={profile} onChange={(effectPalette) => onChange({ effectPalette })} />
          </div>
          <AlertTemplates variant={variant} onChange={onChange} />
          <div className="kv-alerts__wide">
            <h4>{t("alerts.media")}</h4>
            <AlertImagePicker
              value={variant.mediaAssetId}
              assets={library.assets}
              onChange={(mediaAssetId) => onChange({ mediaAssetId })}
            />
          </div>
          <div className="kv-alerts__wide">
            <h4>{t("alerts.chime")}</h4>
            <ChimePicker
              value={variant.chimeAssetId}
              assets={library.assets}
              volume={profile.chimeVolume}
              onChange={(chimeAssetId) => onChange({ chimeAssetId })}
            />
          </div>
        </>
      )}
    </Section>
  );
}
