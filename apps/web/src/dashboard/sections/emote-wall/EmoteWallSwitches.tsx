// The wall's own settings above its rules: on or off, whether only the first
// rule that matches runs, and how many items may be on screen at once.
import { type EmoteWallSettings } from "../../../lib/emoteWall";
import { useI18n } from "../../../lib/i18n";
import { NumberBox } from "../../../components/form/NumberBox";
import { MAX_ACTIVE, type Problem } from "./ruleCheck";

export function EmoteWallSwitches({
  form,
  problem,
  onChange: setForm,
}: {
  form: EmoteWallSettings;
  problem: Problem | null;
  onChange: (next: EmoteWallSettings) => void;
}) {
  const { t } = useI18n();
  return (
    <div className="kv-emote-row">
      <label className="kv-check">
        <input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
        {t("emoteWall.enabled")}
      </label>
      <label className="kv-check">
        <input type="checkbox" checked={form.firstMatch} onChange={(e) => setForm({ ...form, firstMatch: e.target.checked })} />
        {t("emoteWall.firstMatch")}
      </label>
      <NumberBox
        label={t("emoteWall.maxActive")}
        value={form.maxActive}
        min={MAX_ACTIVE.min}
        max={MAX_ACTIVE.max}
        step={1}
        integer
        invalid={problem?.field === "maxActive"}
        onChange={(maxActive) => setForm({ ...form, maxActive })}
      />
    </div>
  );
}
