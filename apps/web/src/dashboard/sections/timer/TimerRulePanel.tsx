import { api } from "../../../lib/endpoints";
import { useI18n, type Translate } from "../../../lib/i18n";
import { groupDecimalText } from "../../../lib/money";
import { type TimerRuleConfig } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { factor, nonNegativeWhole } from "../../forms";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { readVnd, VndField } from "../../VndField";
import { eventTypeName, sourceName } from "../../../lib/words";

// Multiplier keys are matched against the event's "source:type", its type,
// its source, then "default"; the form builds them from two choices.
const MULTIPLIER_SOURCES = ["youtube_web", "youtube", "streamelements", "streamlabs", "onecomme", "gank", "zypage", "wescan", "manual"];
const MULTIPLIER_TYPES = ["donation", "donate_music", "super_chat", "super_sticker", "membership", "gift_membership"];

export function splitMultiplierKey(key: string): { source: string; type: string } | null {
  if (key === "default") return { source: "", type: "" };
  const [first, second, ...rest] = key.split(":");
  if (rest.length > 0) return null;
  if (second !== undefined)
    return MULTIPLIER_SOURCES.includes(first) && MULTIPLIER_TYPES.includes(second) ? { source: first, type: second } : null;
  if (MULTIPLIER_TYPES.includes(first)) return { source: "", type: first };
  if (MULTIPLIER_SOURCES.includes(first)) return { source: first, type: "" };
  return null;
}

export function joinMultiplierKey(source: string, type: string): string {
  if (source && type) return `${source}:${type}`;
  return source || type || "default";
}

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

interface RuleForm {
  vndPerUnit: string;
  secondsPerUnit: string;
  multipliers: { key: string; value: string }[];
  bonuses: { thresholdVnd: string; bonusSeconds: string }[];
}

function ruleToForm(rule: TimerRuleConfig | undefined): RuleForm {
  return {
    vndPerUnit: rule?.vndPerUnit ?? "10000",
    secondsPerUnit: String(rule?.secondsPerUnit ?? 60),
    multipliers: Object.entries(rule?.multipliers ?? {}).map(([key, value]) => ({ key, value })),
    bonuses: (rule?.bonuses ?? []).map((b) => ({ thresholdVnd: b.thresholdVnd, bonusSeconds: String(b.bonusSeconds) })),
  };
}

export function formToRule(form: RuleForm, t: Translate): TimerRuleConfig {
  const rule: TimerRuleConfig = {
    vndPerUnit: readVnd(form.vndPerUnit, "positive", t("rules.vndPerUnit"), t),
    secondsPerUnit: nonNegativeWhole(form.secondsPerUnit, t("rules.secondsPerUnit"), t),
  };
  const multipliers = form.multipliers.filter((m) => m.key.trim() !== "");
  if (multipliers.length > 0) {
    rule.multipliers = Object.fromEntries(multipliers.map((m) => [m.key.trim(), factor(m.value, t("rules.multiplierValue"), t)]));
  }
  if (form.bonuses.length > 0) {
    rule.bonuses = form.bonuses.map((b) => ({
      thresholdVnd: readVnd(b.thresholdVnd, "nonNegative", t("rules.bonusThreshold"), t),
      bonusSeconds: nonNegativeWhole(b.bonusSeconds, t("rules.bonusSeconds"), t),
    }));
  }
  return rule;
}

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

        <fieldset className="kv-fieldset">
          <legend>{t("rules.multipliers")}</legend>
          <p className="kv-hint">{t("dash.mult.hint")}</p>
          {form.multipliers.map((m, index) => (
            <div className="kv-row" key={index}>
              <MultiplierKeyPicker
                value={m.key}
                onChange={(key) => setForm({ ...form, multipliers: form.multipliers.map((x, i) => (i === index ? { ...x, key } : x)) })}
              />
              <input
                aria-label={t("rules.multiplierValue")}
                inputMode="decimal"
                placeholder="1.5"
                value={m.value}
                onChange={(e) =>
                  setForm({ ...form, multipliers: form.multipliers.map((x, i) => (i === index ? { ...x, value: e.target.value } : x)) })
                }
              />
              <button
                type="button"
                className="kv-btn kv-btn--ghost kv-btn--small"
                onClick={() => setForm({ ...form, multipliers: form.multipliers.filter((_, i) => i !== index) })}
              >
                {t("common.delete")}
              </button>
            </div>
          ))}
          <button
            type="button"
            className="kv-btn kv-btn--ghost kv-btn--small"
            onClick={() => setForm({ ...form, multipliers: [...form.multipliers, { key: "default", value: "1" }] })}
          >
            {t("common.add")}
          </button>
        </fieldset>

        <fieldset className="kv-fieldset">
          <legend>{t("rules.bonuses")}</legend>
          {form.bonuses.map((b, index) => (
            <div className="kv-row" key={index}>
              <VndField
                labelHidden
                kind="nonNegative"
                label={t("rules.bonusThreshold")}
                placeholder="100.000"
                value={b.thresholdVnd}
                onChange={(text) =>
                  setForm({ ...form, bonuses: form.bonuses.map((x, i) => (i === index ? { ...x, thresholdVnd: text } : x)) })
                }
              />
              <input
                aria-label={t("rules.bonusSeconds")}
                inputMode="numeric"
                placeholder="60"
                value={b.bonusSeconds}
                onChange={(e) =>
                  setForm({ ...form, bonuses: form.bonuses.map((x, i) => (i === index ? { ...x, bonusSeconds: e.target.value } : x)) })
                }
              />
              <button
                type="button"
                className="kv-btn kv-btn--ghost kv-btn--small"
                onClick={() => setForm({ ...form, bonuses: form.bonuses.filter((_, i) => i !== index) })}
              >
                {t("common.delete")}
              </button>
            </div>
          ))}
          <button
            type="button"
            className="kv-btn kv-btn--ghost kv-btn--small"
            onClick={() => setForm({ ...form, bonuses: [...form.bonuses, { thresholdVnd: "", bonusSeconds: "" }] })}
          >
            {t("common.add")}
          </button>
        </fieldset>
        <button type="submit" className="kv-btn kv-btn--primary" disabled={action.busy}>
          {t("rules.save")}
        </button>
      </form>
      <ActionStatus action={action} />
    </section>
  );
}

export interface Rate {
  vndPerUnit: string;
  secondsPerUnit: string;
}

/** The two numbers of a conversion rate, shared by the timer and reduction rules. */
export function RateFields({ form, onChange }: { form: Rate; onChange: (rate: Rate) => void }) {
  const { t } = useI18n();
  return (
    <>
      <VndField
        kind="positive"
        label={t("rules.vndPerUnit")}
        required
        value={form.vndPerUnit}
        onChange={(text) => onChange({ ...form, vndPerUnit: text })}
      />
      <Field
        label={t("rules.secondsPerUnit")}
        inputMode="numeric"
        required
        value={form.secondsPerUnit}
        onChange={(e) => onChange({ ...form, secondsPerUnit: e.target.value })}
      />
    </>
  );
}
