import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { groupDecimalText } from "../../../lib/money";
import { type TimerRuleConfig } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { RateFields } from "./RateFields";
import { TimerBonusFieldset } from "./TimerBonusFieldset";
import { TimerMultiplierFieldset } from "./TimerMultiplierFieldset";
import { formToRule, ruleToForm, type RuleForm } from "./timerRuleForm";

export function TimerRulePanel({ rule, onSaved }: { rule?: TimerRuleConfig; onSaved: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const source = ruleToForm(rule);
  const [form, setForm, discard, newer] = useDraft<RuleForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);
  const save = () =>
    action.run(async () => {
      const body = formToRule(form, t);
      if (!(await mayOverwrite())) return;
      await api.putRule(body);
      discard();
      onSaved();
      return t("common.saved");
    });

  return (
    <section className="kv-card" aria-labelledby="kv-rule-heading">
      <h2 id="kv-rule-heading">{t("rules.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      {rule && (
        <p className="kv-muted">{t("rules.summary", { vnd: groupDecimalText(rule.vndPerUnit, language), seconds: rule.secondsPerUnit })}</p>
      )}
      <form
        className="kv-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <RateFields form={form} onChange={(rate) => setForm({ ...form, ...rate })} />

        <TimerMultiplierFieldset multipliers={form.multipliers} onChange={(multipliers) => setForm({ ...form, multipliers })} />

        <TimerBonusFieldset bonuses={form.bonuses} onChange={(bonuses) => setForm({ ...form, bonuses })} />
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("rules.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
