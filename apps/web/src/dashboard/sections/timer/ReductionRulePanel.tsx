import { saying } from "../../../lib/routeFailure";
import { REDUCTION_RULE } from "../../../generated/documentRules";
import { api } from "../../../lib/endpoints";
import { useI18n, type MessageKey, type Translate } from "../../../lib/i18n";
import { type ReductionRuleConfig } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { problemOf, useChecks } from "../../checks";
import { Checked } from "../../CheckedField";
import { boundedText, nonNegativeWhole } from "../../forms";
import { useRuleText } from "../../../components/form/RuleText";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { SaveButton } from "../../SaveButton";
import { RateFields } from "./RateFields";
import { rateProblems, rateValues } from "./timerRuleForm";

const DEFAULT_REDUCTION: ReductionRuleConfig = REDUCTION_RULE.defaults;
const PATTERN = REDUCTION_RULE.rule.pattern;

type ReductionForm = Omit<ReductionRuleConfig, "secondsPerUnit"> & { secondsPerUnit: string };

const patternText = (form: ReductionForm, t: Translate) => boundedText(form.pattern, t("reduction.pattern"), PATTERN.min, PATTERN.max, t);

/** The rule as it is sent, or the sentence that refuses the form. */
function reductionRule(form: ReductionForm, t: Translate): ReductionRuleConfig {
  const pattern = patternText(form, t);
  if (form.sameAsTimerRule)
    return {
      ...form,
      pattern,
      vndPerUnit: form.vndPerUnit.trim(),
      secondsPerUnit: nonNegativeWhole(form.secondsPerUnit, t("rules.secondsPerUnit"), t),
    };
  return { ...form, pattern, ...rateValues(form, t) };
}

export function ReductionRulePanel({ rule, onSaved }: { rule?: ReductionRuleConfig; onSaved: () => void }) {
  const { t } = useI18n();
  const action = useAction();
  const base = rule ?? DEFAULT_REDUCTION;
  const source: ReductionForm = { ...base, secondsPerUnit: String(base.secondsPerUnit) };
  const [form, setForm, discard, newer] = useDraft<ReductionForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);
  // The rate's own boxes are hidden while the timer rule's rate is used.
  const rate = form.sameAsTimerRule ? { vndPerUnit: null, secondsPerUnit: null } : rateProblems(form, t);
  const checks = useChecks({ pattern: problemOf(() => patternText(form, t)), ...rate }, { whole: problemOf(() => reductionRule(form, t)) });
  // The pattern box holds no more than the rule takes, counted as the program counts it.
  const patternBox = useRuleText(PATTERN, form.pattern, (pattern) => {
    checks.touch("pattern");
    setForm({ ...form, pattern });
  });

  const save = () =>
    action.run(async () => {
      const body = reductionRule(form, t);
      if (!(await mayOverwrite())) return;
      await api.putReductionRule(body);
      discard();
      onSaved();
      return saying("common.saved");
    });

  const check = (key: "enabled" | "sameAsTimerRule" | "caseSensitive", label: MessageKey) => (
    <label className="kv-check">
      <input type="checkbox" checked={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.checked })} />
      {t(label)}
    </label>
  );

  return (
    <section className="kv-card" aria-labelledby="kv-reduction-heading">
      <h2 id="kv-reduction-heading">{t("reduction.heading")}</h2>
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      <form
        className="kv-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          checks.press(() => void save());
        }}
      >
        {check("enabled", "reduction.enabled")}
        <Checked label={t("reduction.pattern")} problem={checks.said.pattern} note={patternBox.note}>
          {(box) => <input {...box} value={form.pattern} onChange={patternBox.onChange} />}
        </Checked>
        {check("caseSensitive", "reduction.caseSensitive")}
        {check("sameAsTimerRule", "reduction.sameAsTimerRule")}
        {!form.sameAsTimerRule && (
          <RateFields
            form={form}
            said={checks.said}
            onChange={(next, typed) => {
              checks.touch(typed);
              setForm({ ...form, ...next });
            }}
          />
        )}
        <SaveButton action={action} label={t("reduction.save")} blocked={checks.blocked} />
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
