// The donation tiers: from which amount a request plays, for how long, and
// whether the tier is on. Thresholds stay as typed until the card saves.
// Each row is named by its place ("Tier 2"), the name a refusal uses too:
// the tier's id is the program's key, not a name the streamer reads.
import { RuleNumber } from "../../../components/form/NumberBox";
import { MUSIC } from "../../../generated/documentRules";
import { VndField } from "../../VndField";
import { useI18n, type Translate } from "../../../lib/i18n";
import { newTier, type MusicTier } from "./musicSettings";

/** The name a tier row shows, and the start of its refusals. */
export function tierName(index: number, t: Translate): string {
  return t("musicPlayer.tierName", { index: index + 1 });
}

export function MusicTiersFieldset({ tiers, onChange }: { tiers: MusicTier[]; onChange: (tiers: MusicTier[]) => void }) {
  const { t } = useI18n();
  const updateTier = (index: number, change: Partial<MusicTier>) =>
    onChange(tiers.map((tier, i) => (i === index ? { ...tier, ...change } : tier)));
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("musicPlayer.tiers")}</legend>
      <p className="kv-hint">{t("musicPlayer.tiersHint")}</p>
      {tiers.map((tier, index) => (
        <div className="kv-form kv-form--inline" key={index} data-testid="music-tier" role="group" aria-label={tierName(index, t)}>
          <strong className="kv-music-tier__name">{tierName(index, t)}</strong>
          <label className="kv-field kv-field--narrow">
            {t("musicPlayer.tierId")}
            <input value={tier.id} onChange={(e) => updateTier(index, { id: e.target.value })} />
          </label>
          <VndField
            kind="nonNegative"
            label={t("musicPlayer.threshold")}
            value={tier.thresholdVnd}
            onChange={(text) => updateTier(index, { thresholdVnd: text })}
          />
          <RuleNumber
            label={t("musicPlayer.clipSeconds")}
            rule={MUSIC.tier.clipSeconds}
            value={tier.clipSeconds}
            onChange={(clipSeconds) => updateTier(index, { clipSeconds })}
          />
          <label className="kv-check">
            <input type="checkbox" checked={tier.enabled} onChange={(e) => updateTier(index, { enabled: e.target.checked })} />
            {t("musicPlayer.tierEnabled")}
          </label>
          <button
            type="button"
            className="kv-btn kv-btn--small kv-btn--danger"
            onClick={() => onChange(tiers.filter((_, i) => i !== index))}
          >
            {t("common.delete")}
          </button>
        </div>
      ))}
      <button type="button" className="kv-btn kv-btn--small" onClick={() => onChange([...tiers, newTier(tiers)])}>
        {t("musicPlayer.addTier")}
      </button>
    </fieldset>
  );
}
