// What one platform's alerts share, whatever their kind: the card, the text,
// the colours and the voice.
import { COLOR_FIELDS, TTS_ENGINES, type AlertProfile, type LocalVoice } from "../../../lib/alerts";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { FontPicker } from "../../../components/FontPicker";
import { RuleTextInput } from "../../../components/form/RuleText";
import { ALERTS } from "../../../generated/documentRules";
import { VoicePicker } from "./VoicePicker";
import { withVoice } from "./alertEditor";
import { NumberInput, Section } from "./alertParts";

export function AlertProfileFields({
  profile,
  busy,
  onChange,
  onListen,
}: {
  profile: AlertProfile;
  busy: boolean;
  onChange: (change: Partial<AlertProfile>) => void;
  onListen: (voice: LocalVoice) => void;
}) {
  const { t } = useI18n();
  return (
    <>
      <Section title={t("alerts.section.card")}>
        <label className="kv-check kv-alerts__wide">
          <input type="checkbox" checked={profile.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
          {t("alerts.profileEnabled")}
        </label>
        <NumberInput field="displaySeconds" profile={profile} onChange={onChange} />
        <NumberInput field="popupWidthPx" profile={profile} onChange={onChange} />
        <NumberInput field="imageWidthPx" profile={profile} onChange={onChange} />
        <NumberInput field="imageHeightPx" profile={profile} onChange={onChange} />
        <NumberInput field="backgroundOpacity" profile={profile} onChange={onChange} />
      </Section>

      <Section title={t("alerts.section.text")}>
        <div className="kv-field">
          <label htmlFor="kv-alert-font">{t("alerts.fontFamily")}</label>
          <FontPicker
            id="kv-alert-font"
            value={profile.fontFamily}
            rule={ALERTS.profile.fontFamily}
            onChange={(fontFamily) => onChange({ fontFamily })}
          />
        </div>
        <NumberInput field="fontSizePx" profile={profile} onChange={onChange} />
        <label className="kv-field">
          <span>{t("alerts.fontWeight")}</span>
          <select name="fontWeight" value={profile.fontWeight} onChange={(e) => onChange({ fontWeight: Number(e.target.value) })}>
            {[100, 200, 300, 400, 500, 600, 700, 800, 900].map((w) => (
              <option key={w} value={w}>
                {t(`alerts.weight.${w}` as MessageKey)}
              </option>
            ))}
          </select>
        </label>
        <label className="kv-check">
          <input type="checkbox" checked={profile.fontItalic} onChange={(e) => onChange({ fontItalic: e.target.checked })} />
          {t("alerts.fontItalic")}
        </label>
      </Section>

      <Section title={t("alerts.section.colors")}>
        {COLOR_FIELDS.map((field) => (
          <label className="kv-field kv-alerts__color" key={field}>
            <span>{t(`alerts.${field}` as MessageKey)}</span>
            <input type="color" name={field} value={profile[field]} onChange={(e) => onChange({ [field]: e.target.value })} />
          </label>
        ))}
      </Section>

      <Section title={t("alerts.section.voice")}>
        <label className="kv-field kv-alerts__engine">
          <span>{t("alerts.ttsEngine")}</span>
          <select value={profile.ttsEngine} onChange={(e) => onChange({ ttsEngine: e.target.value })}>
            {TTS_ENGINES.map((engine) => (
              <option key={engine} value={engine}>
                {t(`alerts.engine.${engine}`)}
              </option>
            ))}
          </select>
        </label>
        <label className="kv-field">
          <span>{t("alerts.language")}</span>
          <RuleTextInput rule={ALERTS.profile.language} value={profile.language} onChange={(language) => onChange({ language })} />
        </label>
        <NumberInput field="speechRate" profile={profile} onChange={onChange} />
        <NumberInput field="speechPitch" profile={profile} onChange={onChange} />
        <NumberInput field="speechVolume" profile={profile} onChange={onChange} />
        <NumberInput field="chimeVolume" profile={profile} onChange={onChange} />
        <div className="kv-alerts__wide">
          <VoicePicker profile={profile} busy={busy} onPick={(voice) => onChange(withVoice(profile, voice))} onListen={onListen} />
        </div>
      </Section>
    </>
  );
}
