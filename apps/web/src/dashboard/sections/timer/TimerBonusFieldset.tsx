// The bonuses of the timer rule: from a threshold, so many seconds more.
import { useI18n } from "../../../lib/i18n";
import { VndField } from "../../VndField";
import { type RuleForm } from "./timerRuleForm";

type Bonus = RuleForm["bonuses"][number];

export function TimerBonusFieldset({ bonuses, onChange }: { bonuses: Bonus[]; onChange: (next: Bonus[]) => void }) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("rules.bonuses")}</legend>
      {bonuses.map((b, index) => (
        <div className="kv-row" key={index}>
          <VndField
            labelHidden
            kind="nonNegative"
            label={t("rules.bonusThreshold")}
            placeholder="100.000"
            value={b.thresholdVnd}
            onChange={(text) => onChange(bonuses.map((x, i) => (i === index ? { ...x, thresholdVnd: text } : x)))}
          />
          <input
            aria-label={t("rules.bonusSeconds")}
            inputMode="numeric"
            placeholder="60"
            value={b.bonusSeconds}
            onChange={(e) => onChange(bonuses.map((x, i) => (i === index ? { ...x, bonusSeconds: e.target.value } : x)))}
          />
          <button
            type="button"
            className="kv-btn kv-btn--ghost kv-btn--small"
            onClick={() => onChange(bonuses.filter((_, i) => i !== index))}
          >
            {t("common.delete")}
          </button>
        </div>
      ))}
      <button
        type="button"
        className="kv-btn kv-btn--ghost kv-btn--small"
        onClick={() => onChange([...bonuses, { thresholdVnd: "", bonusSeconds: "" }])}
      >
        {t("common.add")}
      </button>
    </fieldset>
  );
}
