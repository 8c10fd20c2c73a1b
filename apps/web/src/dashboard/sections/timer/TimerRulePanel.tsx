import { saying } from "../../../lib/routeFailure";
import { api } from "../../../lib/endpoints";
import { useI18n } from "../../../lib/i18n";
import { groupDecimalText } from "../../../lib/money";
import { type TimerRuleConfig } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { RateFields } from "./RateFields";
import { TimerBonusFieldset } from "./TimerBonusFieldset";
import { TimerMultiplierFieldset } from "./TimerMultiplierFieldset";
import { formToRule, rateProblems, ruleToForm, type RuleForm } from "./timerRuleForm";
import { problemOf, useChecks } from "../../checks";
import { SaveButton } from "../../SaveButton";

export function TimerRulePanel({ rule, onSaved }: { rule?: TimerRuleConfig; onSaved: () => void }) {
  const { t, language } = useI18n();
  const action = useAction();
  const source = ruleToForm(rule);
  const [form, setForm, discard, newer] = useDraft<RuleForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);
  // A multiplier or a bonus that does not read has no sentence beside it:
  // the greyed save names it after a press.
  const checks = useChecks(rateProblems(form, t), { whole: problemOf(() => formToRule(form, t)) });
  const save = () =>
    action.run(async () => {
      const body = formToRule(form, t);
      if (!(await mayOverwrite())) return;
      await api.putRule(body);
      discard();
      onSaved();
      return saying("common.saved");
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
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          checks.press(() => void save());
        }}
      >
        <RateFields
          form={form}
          said={checks.said}
          onChange={(rate, typed) => {
            checks.touch(typed);
            setForm({ ...form, ...rate });
          }}
        />

        <TimerMultiplierFieldset multipliers={form.multipliers} onChange={(multipliers) => setForm({ ...form, multipliers })} />

        <TimerBonusFieldset bonuses={form.bonuses} onChange={(bonuses) => setForm({ ...form, bonuses })} />
        <SaveButton action={action} label={t("rules.save")} blocked={checks.blocked} />
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
