// The multipliers of the timer rule: each one's key (a source, a kind of
// event, both or neither) and factor.
import { useI18n } from "../../../lib/i18n";
import { eventTypeName, sourceName } from "../../../lib/words";
import { joinMultiplierKey, MULTIPLIER_SOURCES, MULTIPLIER_TYPES, splitMultiplierKey, type RuleForm } from "./timerRuleForm";

type Multiplier = RuleForm["multipliers"][number];

function MultiplierKeyPicker({ value, onChange }: { value: string; onChange: (key: string) => void }) {
  const { t } = useI18n();
  const parts = splitMultiplierKey(value);
  // A key saved some other way (by hand or by an older version) stays as it is until changed.
  const custom = parts === null;
  const source = parts?.source ?? "";
  const type = parts?.type ?? "";
  return (
    <>
      <select
        aria-label={t("dash.mult.source")}
        value={custom ? "\u0000" : source}
        onChange={(e) => onChange(joinMultiplierKey(e.target.value, type))}
      >
        {custom && <option value={"\u0000"}>{t("dash.mult.custom")}</option>}
        <option value="">{t("dash.mult.anySource")}</option>
        {MULTIPLIER_SOURCES.map((key) => (
          <option key={key} value={key}>
            {sourceName(t, key)}
          </option>
        ))}
      </select>
      <select
        aria-label={t("dash.mult.type")}
        value={custom ? "\u0000" : type}
        onChange={(e) => onChange(joinMultiplierKey(custom ? "" : source, e.target.value))}
      >
        {custom && <option value={"\u0000"}>{t("dash.mult.custom")}</option>}
        <option value="">{t("dash.mult.anyType")}</option>
        {MULTIPLIER_TYPES.map((key) => (
          <option key={key} value={key}>
            {eventTypeName(t, key)}
          </option>
        ))}
      </select>
    </>
  );
}

export function TimerMultiplierFieldset({ multipliers, onChange }: { multipliers: Multiplier[]; onChange: (next: Multiplier[]) => void }) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("rules.multipliers")}</legend>
      <p className="kv-hint">{t("dash.mult.hint")}</p>
      {multipliers.map((m, index) => (
        <div className="kv-row" key={index}>
          <MultiplierKeyPicker value={m.key} onChange={(key) => onChange(multipliers.map((x, i) => (i === index ? { ...x, key } : x)))} />
          <input
            aria-label={t("rules.multiplierValue")}
            inputMode="decimal"
            placeholder="1.5"
            value={m.value}
            onChange={(e) => onChange(multipliers.map((x, i) => (i === index ? { ...x, value: e.target.value } : x)))}
          />
          <button
            type="button"
            className="kv-btn kv-btn--ghost kv-btn--small"
            onClick={() => onChange(multipliers.filter((_, i) => i !== index))}
          >
            {t("common.delete")}
          </button>
        </div>
      ))}
      <button
        type="button"
        className="kv-btn kv-btn--ghost kv-btn--small"
        onClick={() => onChange([...multipliers, { key: "default", value: "1" }])}
      >
        {t("common.add")}
      </button>
    </fieldset>
  );
}
