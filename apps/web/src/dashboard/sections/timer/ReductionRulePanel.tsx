import { REDUCTION_RULE } from "../../../generated/documentRules";
import { api } from "../../../lib/endpoints";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { type ReductionRuleConfig } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { boundedText, nonNegativeWhole } from "../../forms";
import { RuleText } from "../../../components/form/RuleText";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { readVnd } from "../../VndField";
import { RateFields } from "./RateFields";

const DEFAULT_REDUCTION: ReductionRuleConfig = REDUCTION_RULE.defaults;
const PATTERN = REDUCTION_RULE.rule.pattern;

type ReductionForm = Omit<ReductionRuleConfig, "secondsPerUnit"> & { secondsPerUnit: string };

export function ReductionRulePanel({ rule, onSaved }: { rule?: ReductionRuleConfig; onSaved: () => void }) {
  const { t } = useI18n();
  const action = useAction();
  const base = rule ?? DEFAULT_REDUCTION;
  const source: ReductionForm = { ...base, secondsPerUnit: String(base.secondsPerUnit) };
  const [form, setForm, discard, newer] = useDraft<ReductionForm>(source, source);
  const mayOverwrite = useOverwriteCheck(newer);

  const save = () =>
    action.run(async () => {
      const body: ReductionRuleConfig = {
        ...form,
        pattern: boundedText(form.pattern, t("reduction.pattern"), PATTERN.min, PATTERN.max, t),
        vndPerUnit: form.sameAsTimerRule ? form.vndPerUnit.trim() : readVnd(form.vndPerUnit, "positive", t("rules.vndPerUnit"), t),
        secondsPerUnit: nonNegativeWhole(form.secondsPerUnit, t("rules.secondsPerUnit"), t),
      };
      if (!(await mayOverwrite())) return;
      await api.putReductionRule(body);
      discard();
      onSaved();
      return t("common.saved");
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
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {check("enabled", "reduction.enabled")}
        <RuleText
          label={t("reduction.pattern")}
          required
          rule={PATTERN}
          value={form.pattern}
          onChange={(pattern) => setForm({ ...form, pattern })}
        />
        {check("caseSensitive", "reduction.caseSensitive")}
        {check("sameAsTimerRule", "reduction.sameAsTimerRule")}
        {!form.sameAsTimerRule && <RateFields form={form} onChange={(rate) => setForm({ ...form, ...rate })} />}
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("reduction.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}
